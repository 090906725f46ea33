# Only the .Call runs under torture, with its inputs built beforehand:
# torturing the byte compiler or testthat itself would take minutes.
test_that("results survive a garbage collection at every allocation", {
  x <- matrix(c(0, 1, 3, 0, 0, 0), 3, 2)
  gs <- group_set_of(list(group_of(1, 1:2), group_of(3, 3), group_of(2, 3:1)))
  # Integer points and a compact 1:2 member sequence make the routine
  # allocate while it coerces and reads.
  xi <- matrix(c(0L, 1L, 3L, 0L, 0L, 0L), 3, 2)
  gs_seq <- group_set_of(list(list(1L, 1:2), list(3L, 3L)))
  # Coerced, these are past R's small-vector pools: an object collected too
  # early is then freed memory, which valgrind sees.
  xi_large <- matrix(c(0:19, 19:0), 20, 2)
  gs_large <- group_set_of(list(list(1L, 1:20), list(20L, 20:11)))
  expected_large <- oracle_conductance(gs_large, xi_large, 0.5, 4)
  m_large <- matrix(c(20:1, 1:20, NA), 41, 2)
  m <- matrix(c(1L, NA, 5L, 2L), 2)
  bad <- group_set_of(list(group_of(9, 1)))
  expected <- oracle_conductance(gs, x, 0.5, 4)
  expected_seq <- oracle_conductance(gs_seq, xi, 0.5, 4)

  got <- with_gctorture(.Call("conductance_computation", gs, x, 0.5, 4L, PACKAGE = "Varnholt"))
  got_seq <- with_gctorture(.Call("conductance_computation", gs_seq, xi, 0.5, 4, PACKAGE = "Varnholt"))
  got_large <- with_gctorture(.Call("conductance_computation", gs_large, xi_large, 0.5, 4,
                                    PACKAGE = "Varnholt"))
  maxima <- with_gctorture(.Call("maximum_of_rows", m, PACKAGE = "Varnholt"))
  maxima_large <- with_gctorture(.Call("maximum_of_rows", m_large, PACKAGE = "Varnholt"))
  failed <- tryCatch(with_gctorture(.Call("conductance_computation", bad, x, 0.5, 4, PACKAGE = "Varnholt")),
                     error = conditionMessage)
  expect_exact(got, expected)
  expect_exact(got_seq, expected_seq)
  expect_exact(got_large, expected_large)
  expect_exact(maxima, c(5, NA))
  expect_exact(maxima_large, oracle_row_maxima(m_large))
  expect_match(failed, "row number 9")
})
