# Attacks on the bounds about the real sums: fixtures where a rounding step
# or an overflow of the exact call leaves the real value outside its
# interval, and seeded searches where the bounds are tight.

# A check of helper-real-oracle.R, its first failing place in the label.
expect_real <- function(ok, label = "") expect_true(all(ok), label = paste(label, attr(ok, "first")))

attack_envelope <- function(x, groups, kernel_factor, representatives = "nearest_to_mean") {
  grouping <- Varnholt:::read_grouping(x, groups, representatives, "error")
  Varnholt:::entry_envelopes(grouping$points, grouping, kernel_factor)
}

# Squared distances past the largest double make the exact call's terms 0,
# while under a kernel factor as small as 1e-310 the real weights of those
# pairs are exp(-1.6) and more. Each ulp-scaled interval then misses the
# real value by far.
test_that("pairs whose squared distance overflows keep their real weight inside the bounds", {
  skip_if_not_installed("Rmpfr")
  x <- matrix(c(0, 0.1e155, 1e155, 1.1e155), ncol = 1)
  g <- c(1, 1, 2, 2)
  kernel_factor <- 1e-310
  real <- real_figures(x, real_members_of(g), kernel_factor)
  envelope <- attack_envelope(x, g, kernel_factor)
  expect_real(real_in_interval(envelope$lower[1, 2], envelope$upper[1, 2], real$sums[1, 2]))
  exact <- edge_sums(x, g, kernel_factor, Inf, bounds = TRUE)
  expect_real(real_in_bound(real_plain_entries(exact)[1, 2], attr(exact, "error_bound")[1, 2],
                                real$sums[1, 2]))
  for (cutoff in c(Inf, 0)) {
    table <- Varnholt::conductance(x, g, kernel_factor, cutoff_scale = cutoff)
    expect_real(real_in_interval(table$conductance_lower, table$conductance_upper, real$conductance),
                label = cutoff)
  }
  table <- Varnholt::conductance(x, g, kernel_factor, tolerance = 1e-3)
  expect_real(real_in_interval(table$conductance_lower, table$conductance_upper, real$conductance))
})

# 2 * kernel_factor overflows to Inf for a kernel factor above half the
# largest double: the exact call's terms are 0 (or NaN at coincident
# points), yet points 1e-154 apart weigh exp(-2) and more.
test_that("an exact entry's error bound holds the real entry when twice the kernel factor overflows", {
  skip_if_not_installed("Rmpfr")
  x <- matrix(c(0, 0.1e-154, 1e-154, 1.1e-154), ncol = 1)
  g <- c(1, 1, 2, 2)
  real <- real_figures(x, real_members_of(g), 1e308)
  for (call in list(edge_sums(x, g, 1e308, Inf, bounds = TRUE), edge_sums(x, g, 1e308, tolerance = 1e-3))) {
    expect_real(real_in_bound(real_plain_entries(call)[1, 2], attr(call, "error_bound")[1, 2],
                                  real$sums[1, 2]))
  }
})

# The exact call's slack is to be at least exp(X) - 1; exp(X) rounded to a
# double near 1 loses X^2 / 2 and up to an ulp of 1, which a factor
# (1 + 16u) cannot give back when X is a few thousand u.
test_that("the exact call's slack is at least exp(X) - 1", {
  skip_if_not_installed("Rmpfr")
  cases <- expand.grid(depth = c(1, 4, 100, 1e4, 1e8), n_coords = c(1, 3, 40))
  X <- real_of(cases$depth + 8 + 760 * (cases$n_coords + 4)) * real_of(2^-53)
  slack <- Varnholt:::exact_call_slack(cases$depth, cases$n_coords)
  short <- which(!as.logical(real_of(slack) >= exp(X) - 1))
  expect_identical(short, integer(), label = sprintf("cases short (depth %s)", toString(cases$depth[short])))
})

# Both groups on one ray from a representative, each with at most 16
# distinct distances in copies, so that each pair of runs is one distance
# apart and the profiles' ends are the entry up to their widenings; counts
# at the runs' edges (15 to 33 members), exponents near 0, 700 and past
# exp()'s overflow, scales 1e-150 to 1e150.
profile_attack_case <- function(seed) {
  set.seed(seed)
  m <- sample(c(1, 2, 5, 40), 1)
  v <- rnorm(m)
  v <- v / sqrt(sum(v^2))
  n <- sample(c(1, 2, 15, 16, 17, 32, 33), 2, replace = TRUE)
  ray_j <- sample(runif(sample(1:16, 1), 0, 1), n[1], replace = TRUE)
  ray_i <- sample(runif(sample(1:16, 1), 1, 3), n[2], replace = TRUE)
  side <- sample(c(1, -1), 1)   # the same ray (nearest pairs) or opposite rays (farthest)
  x <- rbind(0 * v, outer(ray_j, v), outer(side * ray_i, v))
  groups <- list(c(1L, 1L + seq_len(n[1])), 1L + n[1] + seq_len(n[2]))
  near <- if (side > 0) min(ray_i) - max(ray_j) else min(ray_i) + min(ray_j)
  exponent <- sample(c(1e-6, 0.5, 700, 709, 740, 760), 1)
  scale <- 10^sample(c(0, -150, 150), 1)
  list(points = x * scale, groups = groups, kernel_factor = exponent / (2 * near^2) / scale^2,
       representatives = c(1L, groups[[2]][1]))
}

test_that("a seeded search on rays through a representative finds every exact entry inside its envelope", {
  for (seed in 1:150) {
    case <- profile_attack_case(seed)
    envelope <- attack_envelope(case$points, case$groups, case$kernel_factor, case$representatives)
    exact <- real_plain_entries(edge_sums(case$points, case$groups, case$kernel_factor, Inf,
                                          representatives = case$representatives))
    off <- row(exact) != col(exact)
    expect_true(all(envelope$lower[off] <= exact[off] & exact[off] <= envelope$upper[off]), label = seed)
  }
})

test_that("a seeded search on rays finds the real entries inside their envelopes and error bounds", {
  skip_if_not_installed("Rmpfr")
  for (seed in 1:25) {
    case <- profile_attack_case(seed)
    real <- real_edge_sums(case$points, case$groups, case$kernel_factor)
    off <- real_off_diagonal(2L)
    envelope <- attack_envelope(case$points, case$groups, case$kernel_factor, case$representatives)
    expect_real(real_in_interval(envelope$lower[off], envelope$upper[off], real[off]), label = seed)
    approximated <- edge_sums(case$points, case$groups, case$kernel_factor, 0, bounds = TRUE,
                              representatives = case$representatives)
    expect_real(real_in_bound(real_plain_entries(approximated)[off], attr(approximated, "error_bound")[off],
                                  real[off]), label = seed)
  }
})

# A group whose inside weights are normal and whose cut underflows: scaled
# by its largest weight, an inside one, every cut weight is still 0, and the
# tolerance mode reports a conductance of 0 for a real one of 1 (the first
# fixture) or of 6.5e-25 (the second, where the rest is a group whose inside
# weights underflow too).
test_that("a cut that underflows beside a normal inside weight gives the real conductance", {
  skip_if_not_installed("Rmpfr")
  fixtures <- list(list(x = matrix(c(0, 0.5, 40)), g = c(1, 1, 2)),
                   list(x = matrix(c(0, 27, 55, 55.5)), g = c(1, 1, 2, 2)))
  for (f in fixtures) {
    real <- real_figures(f$x, real_members_of(f$g), 0.5)
    table <- Varnholt::conductance(f$x, f$g, 0.5, tolerance = 1e-3)
    expect_real(real_in_interval(table$conductance_lower, table$conductance_upper, real$conductance))
    expect_real(real_in_tolerance(table$conductance, real$conductance, 1e-9), label = nrow(f$x))
  }
})

# Groups whose every weight underflows, beside groups of normal weights and
# groups whose cut underflows while their inside does not.
test_that("a seeded search on underflowing groups finds every conductance interval holding the real one", {
  skip_if_not_installed("Rmpfr")
  for (seed in 1:12) {
    set.seed(seed)
    k <- sample(2:4, 1)
    sizes <- sample(1:6, k, replace = TRUE)
    spread <- sample(c(0, 0.5, 26.6, 27.3), k, replace = TRUE)
    centres <- cumsum(c(0, sample(c(1, 26.7, 27.2, 40), k - 1, replace = TRUE)))
    owner <- rep(seq_len(k), sizes)
    scale <- 10^sample(c(0, -150, 150), 1)
    x <- matrix(centres[owner] + rnorm(sum(sizes)) * spread[owner], ncol = 1) * scale
    real <- real_figures(x, real_members_of(owner), 0.5 / scale^2)
    for (tolerance in list(NULL, 1e-6)) {
      table <- Varnholt::conductance(x, owner, 0.5 / scale^2, tolerance = tolerance)
      expect_real(real_in_interval(table$conductance_lower, table$conductance_upper, real$conductance),
                  label = sprintf("seed %d, tolerance %s", seed, format(tolerance)))
    }
  }
})
