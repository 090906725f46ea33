# Attacks on the boxes' bounds (box_envelopes()) and on the figures built on
# the entries' intervals: fixtures where an interval is NaN about a real
# value, and seeded searches where the boxes are tight.

expect_real <- function(ok, label = "") expect_true(all(ok), label = paste(label, attr(ok, "first")))

box_attack_grouping <- function(x, groups, representatives = "nearest_to_mean", missing = "error") {
  Varnholt:::read_grouping(x, groups, representatives, missing)
}

# Groups of 1 to 300 members in 1 to 40 coordinates of ranges 1e-4 to 1e4
# apart, at scales 1e-300 to 1e300; points rounded onto a lattice (ties,
# members on the cells' edges) or copied; exponents from 1e-6 past exp()'s
# underflow; now and then an empty group.
box_attack_case <- function(seed) {
  set.seed(seed)
  k <- sample(c(2:5, 12), 1)
  m <- sample(c(1, 2, 3, 7, 40), 1)
  sizes <- sample(c(0, 1, 2, 5, 17, 40, 300), k, replace = TRUE, prob = c(1, 3, 2, 2, 2, 2, 0.4))
  if (k > 5) sizes <- pmin(sizes, 17)
  sizes[1:2] <- pmax(sizes[1:2], 1)
  n <- sum(sizes)
  owner <- rep(seq_len(k), sizes)
  widths <- 10^runif(m, -4, 4)
  scale <- 10^sample(c(0, -150, 150, -300, 300), 1)
  centres <- matrix(rnorm(k * m, sd = 3), k, m)
  x <- centres[owner, , drop = FALSE] + matrix(rnorm(n * m), n, m) * sample(c(0, 0.1, 1, 5), k, TRUE)[owner]
  style <- sample(3, 1)
  if (style == 2) x <- round(x * 2) / 2
  if (style == 3) x <- x[sample(n, replace = TRUE), , drop = FALSE]
  x <- sweep(x, 2, widths, "*") * scale
  near <- sqrt(sum(((centres[1, ] - centres[2, ]) * widths * scale)^2))
  kernel_factor <- sample(c(1e-6, 0.5, 50, 700, 745, 760), 1) / (2 * near^2)
  if (!is.finite(kernel_factor) || kernel_factor > .Machine$double.xmax) kernel_factor <- 0
  groups <- unname(lapply(split(seq_len(n), factor(owner, levels = seq_len(k))), as.integer))
  list(points = x, groups = groups, kernel_factor = kernel_factor,
       representatives = vapply(groups, function(g) if (length(g)) g[1L] else 1L, 1L))
}

test_that("a seeded search finds every exact entry inside the boxes' bounds, many cells or few", {
  for (seed in 1:250) {
    case <- box_attack_case(seed)
    grouping <- box_attack_grouping(case$points, case$groups, case$representatives)
    exact <- real_plain_entries(edge_sums(case$points, case$groups, case$kernel_factor, Inf,
                                          representatives = case$representatives))
    off <- real_off_diagonal(nrow(exact)) & !is.na(exact)
    # An allowance for 32 cells a group, and one for 2.
    for (allowance in c(1e3, 2e-6)) {
      box <- Varnholt:::box_envelopes(grouping$points, grouping, 2 * case$kernel_factor, allowance)
      if (is.null(box)) next
      holds <- (is.na(box$lower) | box$lower <= exact) & (is.na(box$upper) | exact <= box$upper)
      expect_true(all(holds[off]), label = sprintf("seed %d, allowance %g", seed, allowance))
    }
  }
})

# Each cell one point (groups of at most 9 members, an allowance for 32
# cells a group), so that both ends are each cell pair's one weight up
# to the widenings: the real entries against the bounds, at exponents near
# 0, 700 and past underflow, at scales 1e-150 to 1e150.
test_that("a seeded search finds the real entries inside the boxes' bounds where they are tight", {
  skip_if_not_installed("Rmpfr")
  for (seed in 1:30) {
    set.seed(seed)
    m <- sample(c(1, 2, 4), 1)
    sizes <- sample(1:9, 2, replace = TRUE)
    owner <- rep(1:2, sizes)
    x <- matrix(rnorm(sum(sizes) * m), ncol = m) + outer(owner == 2, rep(3, m))
    if (seed %% 3 == 0) x <- round(x * 2) / 2
    scale <- 10^sample(c(0, -150, 150), 1)
    x <- x * scale
    kernel_factor <- sample(c(1e-3, 0.5, 700, 745), 1) / (2 * 9 * m) / scale^2
    groups <- real_members_of(owner)
    grouping <- box_attack_grouping(x, groups)
    box <- Varnholt:::box_envelopes(grouping$points, grouping, 2 * kernel_factor, 1e3)
    real <- real_edge_sums(x, groups, kernel_factor)
    off <- real_off_diagonal(2L)
    expect_real(real_in_interval(box$lower[off], box$upper[off], real[off]), label = seed)
  }
})

# The entry between an empty group and any other is exactly 0, whatever the
# other's coordinates; with a missing coordinate beside it the radii's
# NaN * 0 pairs gave [NaN, NaN] about it (and a point at an infinity under
# a kernel factor of 0 the same).
test_that("an entry with an empty group has an envelope holding its 0", {
  x <- matrix(c(NA, 1, 2, 3))
  groups <- list(1:2, integer(0), 3:4)
  grouping <- box_attack_grouping(x, groups, c(1L, 1L, 3L), "propagate")
  envelope <- Varnholt:::entry_envelopes(grouping$points, grouping, 0.5)
  exact <- real_plain_entries(edge_sums(x, groups, 0.5, Inf, representatives = c(1L, 1L, 3L),
                                        missing = "propagate"))
  empty <- cbind(c(1, 3, 2, 2), c(2, 2, 1, 3))
  expect_identical(exact[empty], c(0, 0, 0, 0))
  expect_true(all(envelope$lower[empty] <= 0 & envelope$upper[empty] >= 0))
})

# A group's exact cut and volume of 0 (every weight across underflows, the
# group one point) give a conductance of 0 / 0 = NaN; conductance() gives it
# the interval of its real value 1, while compare_groupings() on the common
# refinement takes pmin(interval, NaN), which is NaN.
test_that("compare_groupings() keeps an interval about a conductance whose exact value is 0 / 0", {
  skip_if_not_installed("Rmpfr")
  x <- matrix(c(0, 0, 40))
  labels <- c(1, 1, 2)
  real <- real_figures(x, real_members_of(labels), 0.5)
  comparison <- compare_groupings(x, cbind(a = labels, b = labels), 0.5)
  expect_identical(attr(comparison, "computed_by"), "common refinement")
  table <- attr(comparison, "tables")$a
  expect_real(real_in_interval(table$conductance_lower, table$conductance_upper, real$conductance))
})

# The exact call's NaN of 0 * Inf, where the real weight is a number: twice
# the kernel factor Inf at coincident members (their real weight 1), and a
# kernel factor of 0 where squares overflow (every real weight 1). The
# envelopes hold those values; the exact sums' bounds and every conductance
# interval are NaN.
test_that("conductance intervals hold the real value where the exact call's terms are 0 * Inf", {
  skip_if_not_installed("Rmpfr")
  labels <- c(1, 1, 2, 2)
  x <- matrix(c(0, 0, 1e-160, 1e-160))
  real <- real_figures(x, real_members_of(labels), 1e308)
  for (cutoff in list(Inf, 0, "tolerance")) {
    table <- if (identical(cutoff, "tolerance")) Varnholt::conductance(x, labels, 1e308, tolerance = 1e-3)
             else Varnholt::conductance(x, labels, 1e308, cutoff_scale = cutoff)
    expect_real(real_in_interval(table$conductance_lower, table$conductance_upper, real$conductance),
                label = cutoff)
  }
  table <- Varnholt::conductance(matrix(c(0, 1e300, 2e300, 3e300)), labels, 0)
  # Every real weight is 1: each group's conductance is 4 / min(6, 6).
  expect_true(all(table$conductance_lower <= 2 / 3 & 2 / 3 <= table$conductance_upper))
})

# Groups whose weights near or past underflow, beside normal ones, in 1 to
# 5 coordinates at scales 1e-150 to 1e150: every conductance interval, of the
# exact call, the cut-off 0 and the tolerance mode, holds the real one, and
# every error bound the real entry.
test_that("a seeded search finds every conductance interval holding the real conductance", {
  skip_if_not_installed("Rmpfr")
  for (seed in 1:40) {
    set.seed(seed)
    k <- sample(2:4, 1)
    m <- sample(c(1, 2, 5), 1)
    sizes <- sample(1:6, k, replace = TRUE)
    owner <- rep(seq_len(k), sizes)
    centres <- cumsum(c(0, sample(c(1, 26.7, 27.2, 40), k - 1, replace = TRUE)))
    spread <- sample(c(0, 1e-3, 0.5, 26.6, 27.3), k, replace = TRUE)
    x <- sweep(matrix(rnorm(sum(sizes) * m), ncol = m) * spread[owner], 2, c(1, rep(0.3, m - 1)), "*")
    x[, 1] <- x[, 1] + centres[owner]
    scale <- 10^sample(c(0, -150, 150), 1)
    kernel_factor <- 0.5 / scale^2
    x <- x * scale
    real <- real_figures(x, real_members_of(owner), kernel_factor)
    off <- real_off_diagonal(k)
    for (cutoff in list(Inf, 0, 1e-3, 1e-9)) {
      table <- if (cutoff %in% c(Inf, 0)) Varnholt::conductance(x, owner, kernel_factor, cutoff_scale = cutoff)
               else Varnholt::conductance(x, owner, kernel_factor, tolerance = cutoff)
      label <- sprintf("seed %d, %g", seed, cutoff)
      expect_real(real_in_interval(table$conductance_lower, table$conductance_upper, real$conductance), label)
      sums <- attr(table, "edge_sums")
      expect_real(real_in_bound(real_plain_entries(sums)[off], attr(sums, "error_bound")[off], real$sums[off]),
                  label)
    }
  }
})
