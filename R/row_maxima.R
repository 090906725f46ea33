row_maxima <- function(x) {
  x <- as_point_matrix(x, "x")
  maxima <- .Call(C_maximum_of_rows, x)
  # As rowSums(): the row names of the matrix, or of as.matrix() of a data
  # frame (which has none when the data frame's row names are automatic).
  names(maxima) <- rownames(x)
  maxima
}
