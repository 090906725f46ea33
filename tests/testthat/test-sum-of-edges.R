test_that("native callers get the definition for every ordered pair", {
  f <- random_fixture(5, 30, 2, 5, spread = 2)
  for (cutoff_scale in c(0.8, 1e9, -1)) {
    for (a in 1:5) for (b in 1:5) {
      expect_exact(
        sum_of_edges(f$points, f$groups, a - 1, b - 1, cutoff_scale),
        oracle_edge_sum(f$points, f$groups, a, b, cutoff_scale, 0.5, 4),
        label = sprintf("pair (%d, %d), cut-off scale %g", a, b, cutoff_scale))
    }
  }
})

test_that("positions outside the list are refused", {
  f <- random_fixture(5, 10, 2, 3)
  expect_error(sum_of_edges(f$points, f$groups, 3, 0), "position 3 is outside 0..2")
  expect_error(sum_of_edges(f$points, f$groups, 0, -1), "position -1 is outside 0..2")
  expect_error(sum_of_edges(f$points, f$groups, 0, NA), "position NA is outside 0..2")
  expect_error(sum_of_edges(f$points, list(), 0, 0), "position 0 is outside the list, which is empty")
  expect_error(sum_of_edges(f$points, 1:3, 0, 0), "^groups: the groups must be a list of groups, not integer$")
  expect_error(sum_of_edges(f$points, list(list(1L, c(1, 2))), 0, 0),
               "^groups\\[\\[1\\]\\]\\[\\[2\\]\\]: row numbers must be an integer vector")
})

test_that("members are read only when the pair is summed exactly", {
  x <- cbind(c(0, 1, 30), 0)
  groups <- list(group_of(1, c(1, 99)), group_of(3, 3))
  expect_exact(sum_of_edges(x, groups, 0, 1, cutoff_scale = 1), 2 / exp(900))
  expect_error(sum_of_edges(x, groups, 0, 1, cutoff_scale = 100),
               "groups\\[\\[1\\]\\]\\[\\[2\\]\\]\\[2\\]: row number 99 is outside 1..3")
  expect_error(sum_of_edges(x, list(group_of(0, 1), groups[[2]]), 0, 1),
               "groups\\[\\[1\\]\\]\\[\\[1\\]\\]\\[1\\]: row number 0 is outside 1..3")
})
