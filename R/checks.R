# Argument checks shared by the exported functions. Every message about a bad
# argument is made by stop_argument(), so they all read the same way:
#   `arg` must <what is expected>, not <what was given>

stop_argument <- function(arg, expected, found = NULL) {
  msg <- sprintf("`%s` must %s", arg, expected)
  if (!is.null(found)) msg <- paste0(msg, ", not ", found)
  stop(msg, call. = FALSE)
}

# A short description of a value for the "not ..." part of a message.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (is.data.frame(x)) return(sprintf("a data frame %d x %d", nrow(x), ncol(x)))
  if (is.factor(x)) return(sprintf("a factor of length %d", length(x)))
  if (!is.null(dim(x))) {
    shape <- if (length(dim(x)) == 2L) "matrix" else "array"
    return(sprintf("%s %s %s", with_article(typeof(x)), shape, paste(dim(x), collapse = " x ")))
  }
  if (is.atomic(x) && length(x) == 1L && !is.object(x)) {
    if (is.character(x) && !is.na(x)) return(encodeString(x, quote = "\""))
    if (is.double(x)) return(format(x, digits = 17))
    return(as.character(x))
  }
  if (is.object(x)) return(sprintf("an object of class \"%s\" of length %d", class(x)[1L], length(x)))
  kind <- if (is.list(x)) "a list" else paste(with_article(typeof(x)), "vector")
  sprintf("%s of length %d", kind, length(x))
}

with_article <- function(word) paste(if (grepl("^[aeiou]", word)) "an" else "a", word)

# Kernel factor, cut-off scale and betaa: one integer or double, not NA or
# NaN (an NA would quietly turn every result or every cut-off test into NaN);
# infinities are numbers and pass.
check_single_number <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L) {
    stop_argument(arg, "be a single number", describe_value(x))
  }
  if (is.na(x)) stop_argument(arg, "be a single number other than NA and NaN", describe_value(x))
  as.double(x)
}

# A numeric, integer or logical matrix as it is, or a data frame of such
# columns through as.matrix(); anything else is refused.
as_point_matrix <- function(x, arg) {
  if (is.data.frame(x)) {
    numeric_column <- vapply(x, function(column) is.numeric(column) || is.logical(column), NA)
    if (!all(numeric_column)) {
      j <- which(!numeric_column)[1L]
      column <- if (nzchar(names(x)[j])) sprintf("column %d (`%s`)", j, names(x)[j]) else sprintf("column %d", j)
      stop_argument(arg, "have numeric columns only",
                    sprintf("%s, %s", column, describe_value(x[[j]])))
    }
    return(as.matrix(x))
  }
  if (!is.matrix(x) || !(is.double(x) || is.integer(x) || is.logical(x))) {
    stop_argument(arg, "be a numeric, integer or logical matrix, or a data frame of numeric columns",
                  describe_value(x))
  }
  x
}

# Row numbers of `points`: integers, or doubles holding whole numbers, all in
# 1..n_rows. `locate(i)` names the argument and position of entry i, so one
# vectorised pass serves a single vector and the concatenated groups alike.
check_row_numbers <- function(rows, n_rows, locate) {
  missing_row <- is.na(rows)
  fractional <- if (is.double(rows)) !missing_row & rows != trunc(rows) else logical(length(rows))
  outside <- !missing_row & (rows < 1 | rows > n_rows)
  bad <- which(missing_row | fractional | outside)
  if (length(bad) == 0L) return(invisible())
  i <- bad[1L]
  where <- locate(i)
  value <- sprintf("%s at position %d", describe_value(rows[[i]]), where$position)
  if (fractional[i]) stop_argument(where$arg, "hold whole row numbers", value)
  stop_argument(where$arg, sprintf("hold row numbers of `points` (1..%d)", n_rows), value)
}
