test_that("row_maxima() returns the routine's values, named as rowSums() names them", {
  m <- rbind(c(NaN, 1, 2), c(1, NaN, 2), c(-0, 0, -1), c(NA, NaN, 0))
  named <- m
  rownames(named) <- c("a", "b", "c", "d")
  frame <- data.frame(u = c(1L, NA, 5L), v = c(2, 7, -Inf))
  framed <- data.frame(u = 1:2, v = c(3, 0), row.names = c("p", "q"))
  cases <- list(
    "no row names" = list(m, NULL),
    "row names" = list(named, c("a", "b", "c", "d")),
    "column names only" = list(matrix(1:4, 2, dimnames = list(NULL, c("x", "y"))), NULL),
    "integer" = list(matrix(c(1L, NA, 5L, 2L, 7L, -3L), 3), NULL),
    "logical" = list(matrix(c(TRUE, FALSE, NA, NA, TRUE, FALSE), 3), NULL),
    "no columns" = list(matrix(0, 2, 0, dimnames = list(c("r", "s"), NULL)), c("r", "s")),
    "no rows" = list(matrix(0, 0, 3), NULL),
    "data frame, automatic row names" = list(frame, names(rowSums(frame))),
    "data frame, row names" = list(framed, c("p", "q"))
  )
  for (name in names(cases)) {
    x <- cases[[name]][[1]]
    expected <- maximum_of_rows_call(as.matrix(x))
    names(expected) <- cases[[name]][[2]]
    expect_exact(row_maxima(x), expected, label = name)
    if (nrow(x) > 0) expect_identical(names(row_maxima(x)), names(rowSums(x)), label = name)
  }
})

test_that("the NaN and signed-zero rules come through", {
  got <- row_maxima(rbind(a = c(NaN, 1, 2), b = c(1, NaN, 2), c = c(-0, 0, -1), d = c(NA, NaN, 3)))
  expect_exact(got, c(a = NaN, b = 2, c = -0, d = NA))
  expect_identical(1 / got[["c"]], -Inf)
})

test_that("anything but a numeric matrix or data frame is an error naming `x`", {
  cases <- list(
    "vector" = list(1:3, "not an integer vector of length 3$"),
    "character matrix" = list(matrix("a", 2, 2), "not a character matrix 2 x 2$"),
    "list" = list(list(1, 2), "not a list of length 2$"),
    "NULL" = list(NULL, "not NULL$"),
    "3-d array" = list(array(0, c(2, 2, 2)), "not a double array 2 x 2 x 2$"),
    "data frame with a character column" = list(data.frame(a = 1, b = "z"),
                                                "have numeric columns only, not column 2 \\(`b`\\)")
  )
  for (name in names(cases)) {
    expect_error(row_maxima(cases[[name]][[1]]), paste0("^`x` must .*", cases[[name]][[2]]), label = name)
  }
})
