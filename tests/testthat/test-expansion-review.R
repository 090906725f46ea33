# Faults found in a review of the expansions' native sums.

# grid_moments() reports a grid whose moments would pass 2^28 values as
# NULL. tensor_plan() only keeps the grid's cells (boxes x groups) under
# 2^22, so in two coordinates the moments of order p can still be too many
# (cells p^2 > 2^28 from p = 9 on): the tensor expansion must then give up,
# as it does for every other grid it cannot use, and let the call fall back.
test_that("the tensor expansion gives up, without an error, on a grid whose moments are too many", {
  boxes <- as.matrix(expand.grid(0:63 + 0.5, 0:63 + 0.5))
  k <- 50L
  group <- rep_len(seq_len(k), nrow(boxes))
  # Within the plan's limits: 4096 boxes, 204800 cells.
  counted <- grid_moments(boxes, group, k, 1, 0L)
  expect_false(is.null(counted))
  expect_identical(counted$span, c(64L, 64L))
  # Order 40 (the plan's largest): 204800 * 40^2 moments.
  expect_null(grid_moments(boxes, group, k, 1, 40L))
  expect_null(tensor_expansion(boxes, group, k, 1, 1, 40L, matrix(0, k, k)))
})
