test_that("row maxima equal the strict running maximum of each row", {
  set.seed(3)
  with_ties <- matrix(sample(c(-1, 0, 1, 2), 60, replace = TRUE), 6, 10)
  with_na <- with_ties
  with_na[sample(60, 12)] <- NA
  fixtures <- list(
    "random" = matrix(rnorm(7 * 13), 7, 13),
    "ties" = with_ties,
    "NA and NaN scattered" = replace(with_na, c(3, 20), NaN),
    "one column" = matrix(c(3, NaN, -1), 3, 1),
    "one row" = matrix(c(1, 5, 5, -Inf), 1),
    "zero rows" = matrix(0, 0, 4),
    "rows but no columns" = matrix(0, 3, 0),
    "integer" = matrix(c(1L, NA, 5L, 2L, 7L, -3L), 3),
    "logical" = matrix(c(TRUE, FALSE, NA, NA, TRUE, FALSE), 3),
    "infinities" = matrix(c(-Inf, Inf, -Inf, -Inf), 2)
  )
  for (name in names(fixtures)) {
    expect_exact(maximum_of_rows_call(fixtures[[name]]), oracle_row_maxima(fixtures[[name]]),
                     label = name)
  }
})

test_that("rows across several blocks and columns across several bands", {
  set.seed(4)
  m <- matrix(sample(c(-2, -1, 0, -0, 1, 2, NA, NaN, Inf), 2100 * 35, replace = TRUE), 2100, 35)
  expect_exact(maximum_of_rows_call(m), oracle_row_maxima(m))
  expect_exact(maximum_of_rows_call(m[, 1:17]), oracle_row_maxima(m[, 1:17]))
})

test_that("NaN in column 0 sticks, later NaN never wins, and the earliest zero wins", {
  m <- rbind(c(NaN, 1, 2), c(1, NaN, 2), c(3, NaN, 2), c(NA, 4, 5))
  expect_exact(maximum_of_rows_call(m), c(NaN, 2, 3, NA))
  zeros <- maximum_of_rows_call(rbind(c(-0, 0), c(0, -0)))
  expect_exact(1 / zeros, c(-Inf, Inf))
})

test_that("the result is a plain double vector and a zero-column row gives -Inf", {
  m <- matrix(1:6, 2, dimnames = list(c("a", "b"), NULL))
  out <- maximum_of_rows_call(m)
  expect_exact(attributes(out), NULL)
  expect_exact(out, c(5, 6))
  expect_exact(maximum_of_rows_call(matrix(0, 2, 0)), c(-Inf, -Inf))
  expect_exact(maximum_of_rows_call(matrix(0, 0, 0)), numeric())
})
