# Fixtures from an adversarial review of the bounds: inputs where one
# widening is all that keeps an interval around the exact entry, and inputs
# where a non-finite intermediate once made a bound NaN, a tolerance unmet or
# a conductance interval NaN. Each is checked against the package's own
# exact call.

# The intervals conductance() runs its table on: each entry's [lower, upper]
# (the entry itself where it was summed exactly).
entry_intervals <- function(x, groups, representatives, kernel_factor, cutoff_scale = 0, missing = "error") {
  grouping <- Varnholt:::read_grouping(x, groups, representatives, missing)
  Varnholt:::sums_with_bounds(grouping, kernel_factor, cutoff_scale, 4, TRUE, NULL)
}

# Squares just above or just below half an ulp of 1: after a leading 1, each
# one rounds the running sum up, or down, by almost a whole unit of rounding,
# so that over 40 coordinates two nearly equal squared distances come out
# 78 units apart. A distance then carries almost all the error its widening
# allows, and only that widening keeps the interval around the exact entry.
rounding_up <- sqrt(2^-53 * (1 + 2^-40))
rounding_down <- sqrt(2^-53 * (1 - 2^-40))
leading_one <- function(tail, m = 40) c(1, rep(tail, m - 1))

test_that("each distance's widening is needed where its rounding is largest", {
  m <- 40
  cases <- list(
    # Group 1 = {a}, represented from outside by r: D = |r| rounds 39 units
    # up, |a| as the routine sums it 39 down, the radius |a - r| is 1e-19.
    # Without the widening of D the near end passes |a| and the upper end
    # falls short of the exact entry.
    "near end, the representatives' distance rounded up" = list(
      x = rbind(rep(0, m), leading_one(rounding_up), leading_one(rounding_down)),
      groups = list(3L, 1L), representatives = c(2, 1), side = "upper"),
    # Group 1 = {a}, represented from the origin, against b close to it: the
    # radius |a| rounds 39 units down, |a - b| as the routine sums it 39 up.
    # The groups overlap, so D gives no room: without the widening of the
    # radius the far end falls short of |a - b| and the lower end passes the
    # exact entry.
    "far end, a radius rounded down" = list(
      x = rbind(rep(0, m), leading_one(rounding_down), c(0, rep(-2^-66, m - 1))),
      groups = list(2L, 3L), representatives = c(1, 3), side = "lower")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    for (kernel_factor in c(50, 300)) {
      exact <- edge_sums(case$x, case$groups, kernel_factor, Inf, representatives = case$representatives)
      got <- entry_intervals(case$x, case$groups, case$representatives, kernel_factor)
      label <- paste(name, kernel_factor)
      expect_true(all(got$lower <= exact & exact <= got$upper), label = label)
      # The interval is tight on that side: a few hundred units of rounding
      # in the exponent, not more.
      slack <- if (case$side == "upper") got$upper[1, 2] / exact[1, 2] - 1 else 1 - got$lower[1, 2] / exact[1, 2]
      expect_lt(slack, 3e-11, label = label)
    }
  }
  # The near end's shortfall reaches the conductance interval when a group's
  # volume is its inside weight: a doubled member and a far group.
  far_away <- c(1e6, rep(0, m - 1))
  x <- rbind(rep(0, m), leading_one(rounding_up), leading_one(rounding_down), leading_one(rounding_down),
             far_away, far_away)
  groups <- list(3:4, 1L, 5:6)
  exact <- Varnholt::conductance(x, groups, 300, representatives = c(2, 1, 5))
  bounded <- Varnholt::conductance(x, groups, 300, cutoff_scale = 0, representatives = c(2, 1, 5))
  expect_true(all(bounded$conductance_lower <= exact$conductance & exact$conductance <= bounded$conductance_upper))
})

test_that("non-finite intermediates leave the bounds numbers and the tolerance met", {
  big <- 1.7976931348623e308
  cases <- list(
    # log2() of a difference this close to the largest double rounds to
    # 1024: the power-of-two scale must stay finite.
    "a difference near the largest double" = list(
      x = rbind(c(0, 0), c(0, 1), c(big, 0), c(big, 1)), groups = list(1:2, 3:4),
      representatives = c(1, 3), kernel_factor = 0.5, missing = "error"),
    # 2 * kernel_factor is Inf: a squared distance that may be 0 gives 0 * Inf.
    "a kernel factor above half the largest double" = list(
      x = rbind(c(0, 0), c(1, 0), c(0.5, 0), c(3, 0)), groups = list(1:2, 3:4),
      representatives = c(1, 4), kernel_factor = 1e308, missing = "error"),
    # The representative and its member are both at Inf, whose difference is
    # NaN, while the member's terms against finite points are 0.
    "a representative at an infinite coordinate" = list(
      x = rbind(c(0, 0), c(0.5, 0), c(3, 0), c(3.4, 0), c(Inf, 0)), groups = list(1:2, 3:4, 5L),
      representatives = c(1, 3, 5), kernel_factor = 0.5, missing = "propagate")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    run <- function(...) edge_sums(case$x, case$groups, case$kernel_factor, ...,
                                   representatives = case$representatives, missing = case$missing)
    exact <- unclass(run(Inf))
    expect_false(anyNA(exact), label = name)
    bounded <- run(0, bounds = TRUE)
    expect_true(any(attr(bounded, "approximated")), label = name)
    bound <- attr(bounded, "error_bound")
    expect_true(all(is.finite(bound)) && all(abs(bounded - exact) <= bound), label = name)
    got <- entry_intervals(case$x, case$groups, case$representatives, case$kernel_factor, missing = case$missing)
    expect_true(all(got$lower <= exact & exact <= got$upper), label = name)
    for (tolerance in c(1e-6, 0.1)) {
      chosen <- run(tolerance = tolerance)
      expect_true(all(abs(rowSums(chosen) - rowSums(exact)) <= tolerance * rowSums(exact)),
                  label = paste(name, tolerance))
    }
  }
})

test_that("a NaN error bound or budget never fits the tolerance", {
  # Group 3's member misses a coordinate: every row's budget and group 3's
  # errors are NaN. Nothing is then approximated, rather than everything.
  x <- rbind(c(0, 0), c(0.5, 0), c(3, 0), c(3.4, 0), c(NaN, 0))
  g <- c(1, 1, 2, 2, 3)
  got <- edge_sums(x, g, 0.5, tolerance = 1e-6, missing = "propagate", representatives = "first")
  expect_false(any(attr(got, "approximated")))
  grouping <- Varnholt:::read_grouping(x, g, "first", "propagate")
  envelope <- Varnholt:::entry_envelopes(grouping$points, grouping, 0.5)
  near <- Varnholt:::mean_bound_entries(grouping$points, grouping, 0.5)
  expect_false(Varnholt:::fits_tolerance(envelope, near, 1e-6, 0))
})

test_that("a conductance bound is a number wherever the exact conductance is", {
  # Group 1 is far from the others, whose one pair is approximated with a
  # lower bound of 0 (the far end underflows): group 1's rest may be 0 while
  # its cut is exactly 0, and 0 / 0 must not stand for its conductance of 0.
  x <- matrix(c(1000, 1000.1, 0, 20, 15, 30), ncol = 1)
  groups <- list(1:2, 3L, 4L)
  exact <- Varnholt::conductance(x, groups, 0.5, representatives = c(5, 3, 6))
  bounded <- Varnholt::conductance(x, groups, 0.5, cutoff_scale = 5, representatives = c(5, 3, 6))
  expect_identical(exact$conductance[1], 0)
  expect_false(anyNA(bounded$conductance_lower) || anyNA(bounded$conductance_upper))
  expect_true(all(bounded$conductance_lower <= exact$conductance & exact$conductance <= bounded$conductance_upper))
})
