# Groupings for the tolerance mode's expansion, shaped where its bounds are
# fragile, each checked against the package's own exact call.
# `fast_case(seed)` makes one; `fast_check(case, tolerance)` returns what
# failed (an empty vector when every guarantee held) and whether the
# expansion was used.

fast_case <- function(seed, n = 4500L) {
  set.seed(seed)
  m <- sample(1:3, 1)
  kernel_factor <- 10^sample(c(-6, -3, -1, 0, 0, 2, 6), 1)
  shape <- sample(c("mixture", "one-member cells", "box edges", "split boxes"), 1)
  centres <- matrix(rnorm(4 * m, sd = 2), 4, m)
  x <- centres[sample(4, n, TRUE), , drop = FALSE] + matrix(rnorm(n * m), n, m)
  if (shape == "one-member cells") {
    # A dense core and a sparse halo far out: most halo cells hold one point.
    far <- sample(n, n %/% 10)
    x[far, ] <- x[far, ] * 6
  }
  if (shape == "box edges") {
    # Coordinates on multiples of small powers of two: on the boxes' edges
    # whatever side the kernel gives them.
    x <- round(x * 4) / 4
  }
  groups <- if (shape == "split boxes") {
    # Groups by thin slabs across the first coordinate: every box is cut.
    as.integer(cut(x[, 1] + 0.01 * x[, m], 7))
  } else {
    stats::kmeans(x, sample(3:8, 1), iter.max = 30)$cluster
  }
  # The kernel's width is about the data's: the same shapes at every scale.
  list(points = x * sqrt(0.5 / kernel_factor), groups = groups, kernel_factor = kernel_factor, shape = shape)
}

fast_check <- function(case, tolerance) {
  conductance_of <- function(...) Varnholt::conductance(case$points, case$groups, case$kernel_factor, ...)
  exact <- conductance_of()
  fast <- conductance_of(tolerance = tolerance)
  sums <- edge_sums(case$points, case$groups, case$kernel_factor, tolerance = tolerance)
  exact_sums <- unclass(attr(exact, "edge_sums"))
  # Both calls' bounds hold the real figures: the exact call's figures are
  # within their own rounding of them.
  rounding <- attr(attr(exact, "edge_sums"), "error_bound")
  cut_rounding <- row_sums_in_order_of(rounding)
  inside_rounding <- attr(exact, "inside_error_bound")
  failed <- character()
  within <- function(a, b, r) all(abs(a - b) <= tolerance * (b + r) + r)
  if (!within(fast$inside, exact$inside, inside_rounding)) failed <- c(failed, "inside")
  if (!within(fast$cut, exact$cut, cut_rounding)) failed <- c(failed, "cut")
  if (!within(row_sums_in_order_of(sums), exact$cut, cut_rounding)) failed <- c(failed, "row sums")
  bound <- attr(sums, "error_bound")
  if (!all(abs(unclass(sums) - exact_sums) <= bound + rounding)) failed <- c(failed, "error_bound")
  if (!all(fast$conductance_lower <= exact$conductance_upper & exact$conductance_lower <= fast$conductance_upper)) {
    failed <- c(failed, "interval")
  }
  width <- (fast$conductance_upper - fast$conductance_lower) / exact$conductance
  if (!all(width <= 8 * tolerance)) failed <- c(failed, "width")
  list(failed = failed, expanded = is.null(attr(sums, "cutoff_scale")))
}

row_sums_in_order_of <- function(m) {
  sums <- numeric(nrow(m))
  for (j in seq_len(ncol(m))) sums <- sums + unclass(m)[, j]
  sums
}
