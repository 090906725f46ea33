# Needs about 18 GB of memory and a minute, so it runs only when asked:
#   VARNHOLT_LARGE_TESTS=true bash tools/run-tests
test_that("a matrix with more than 2^31 entries is indexed in full", {
  skip_if_not(identical(Sys.getenv("VARNHOLT_LARGE_TESTS"), "true"),
              "set VARNHOLT_LARGE_TESTS=true to run (about 18 GB)")
  n_cols <- 2^30 + 1
  x <- matrix(0, 2, n_cols)
  x[1, n_cols] <- 3
  x[2, n_cols] <- -1
  expect_exact(maximum_of_rows_call(x), c(3, 0))
  # The rows differ only in their last coordinate, past entry 2^31: S = 16.
  gs <- group_set_of(list(group_of(1, 1), group_of(2, 2)))
  expect_exact(conductance(gs, x), matrix(c(0, 1, 1, 0) / exp(16), 2))
})
