# The bounds where they are nearly met: each fixture puts the points where
# one bound's worst case happens (helper-tight-fixtures.R), so that a bound
# made short fails its guarantee there and a bound made loose fails its
# nearness. Every check is against the package's own exact call.

expect_certified <- function(got, label, method = NULL) {
  expect_false(is.null(got), label = paste(label, "is certified"))
  if (is.null(got)) return(invisible())
  expect_identical(got$failed, character(), label = label)
  if (!is.null(method)) expect_identical(got$method, method, label = label)
}

test_that("on points at a corner of their boxes the truncation bound is nearly met and holds", {
  for (seed in 1:2) {
    case <- corner_lattice(seed)
    for (tolerance in c(1e-3, 1e-6)) {
      label <- sprintf("seed %d, tolerance %g", seed, tolerance)
      got <- certified_against_exact(case$points, case$groups, case$kernel_factor, tolerance, "offsets")
      expect_certified(got, label, "offsets")
      # The inside weights' error is all truncation: a good share of its bound.
      expect_gt(got$inside_tightness, 0.1, label = label)
    }
  }
})

test_that("a pair at opposite corners of neighbouring boxes errs by nearly its bound, on either side", {
  # Each group one pair, alone in boxes 0 and 1 at their outer corners:
  # 2c alpha . beta = -X, where the Taylor remainder of exp(-X) is all of
  # X^p / p! e^X but the last factor, and its sign turns with p's parity.
  x <- matrix(c(0, 2 - 2^-20, 4, 6 - 2^-20), ncol = 1)
  g <- c(1, 1, 2, 2)
  side <- numeric()
  for (tolerance in 10^-seq(2, 6, by = 0.5)) {
    label <- sprintf("tolerance %g", tolerance)
    got <- certified_against_exact(x, g, 0.5, tolerance, "offsets")
    expect_certified(got, label, "offsets")
    expect_gt(got$inside_tightness, 0.8, label = label)
    side <- c(side, sign(got$inside_error))
  }
  # Both ends of the inside weight's interval were nearly reached.
  expect_setequal(side, c(-1, 1))
})

test_that("a group whose members are each alone in a box gets no inside weight from nowhere", {
  # Members 10 box sides apart, each at its box's centre, weigh exp(-100)
  # against one another: the near cells bound their inside weights by 0, and
  # the budget of a tolerance is then 0. A certified answer must still hold.
  j <- 0:49
  x <- matrix(c(0.5 + 10 * j, 1.5 + 10 * j), ncol = 1)
  g <- rep(1:2, each = 50)
  exact <- Varnholt::conductance(x, g, 0.5)
  for (method in c("offsets", "tensor")) {
    for (tolerance in c(1e-3, 1e-6)) {
      label <- paste(method, tolerance)
      got <- certified_against_exact(x, g, 0.5, tolerance, method)
      if (!is.null(got)) expect_identical(got$failed, character(), label = label)
      table <- with_tight_method(Varnholt::conductance(x, g, 0.5, tolerance = tolerance), method)
      expect_true(all(abs(table$inside - exact$inside) <= tolerance * exact$inside), label = label)
      expect_true(all(abs(table$cut - exact$cut) <= tolerance * exact$cut), label = label)
    }
  }
})

test_that("where the lower bounds are nearly the sums, each offset keeps to its share of the budget", {
  # Ten points at each centre of a 4 x 4 block of boxes, two such blocks side
  # by side: the near cells' lower bounds miss only the far offsets of an
  # inside weight, and offsets of one length (1,2), (2,1), (2,-1), (1,-2) weigh
  # alike. Whatever the tolerance, the bounded zeros and the rest fit.
  block <- as.matrix(expand.grid(0:3, 0:3)) + 0.5
  x <- rbind(block[rep(1:16, each = 10), ], (block + cbind(rep(4, 16), 0))[rep(1:16, each = 10), ])
  g <- rep(1:2, each = 160)
  grouping <- Varnholt:::read_grouping(x, g, "nearest_to_mean", "error")
  tolerances <- 10^-seq(1.2, 6.4, by = 0.1)
  certified <- vapply(tolerances, function(tolerance) {
    !is.null(with_tight_method(Varnholt:::fast_sums(grouping, 0.5, tolerance, TRUE, 1e15), "offsets"))
  }, NA)
  expect_identical(signif(tolerances[!certified], 3), numeric())
  for (tolerance in c(0.05, 1e-5)) {
    expect_certified(certified_against_exact(x, g, 0.5, tolerance, "offsets"), paste("blocks", tolerance))
  }
})

test_that("where the exact call's own rounding is most of its error, the intervals hold the real sums", {
  skip_if_not_installed("Rmpfr")
  # 110 copies at each of two box centres per group: each entry, and each
  # cross-part sum of the exact inside weights, is a run of 12,100 or more
  # equal terms, which the exact call rounds by thousands of units, more than
  # the expansions' own error bounds: the intervals hold the real sums, and
  # somewhere the exact call's result lies outside them.
  held_to_real <- function(case, tolerance, method, label) {
    grouping <- Varnholt:::read_grouping(case$points, case$groups, "nearest_to_mean", "error")
    fast <- with_tight_method(Varnholt:::fast_sums(grouping, case$kernel_factor, tolerance, TRUE, 1e15), method)
    expect_false(is.null(fast), label = label)
    if (is.null(fast)) return(FALSE)
    expect_identical(fast$method, method, label = label)
    real <- real_of_copies(case)
    off <- row(fast$sums) != col(fast$sums)
    mp <- function(v) Rmpfr::mpfr(v, 200)
    entries <- real$entries[off]
    expect_true(all(mp(fast$lower[off]) <= entries & entries <= mp(fast$upper[off])), label = paste(label, "entries"))
    expect_true(all(abs(mp(plain_matrix(fast$sums)[off]) - entries) <= mp(plain_matrix(fast$bound)[off])),
                label = paste(label, "bounds"))
    expect_true(all(mp(fast$inside_lower) <= real$inside & real$inside <= mp(fast$inside_upper)),
                label = paste(label, "inside weights"))
    cut <- mp(numeric(nrow(fast$sums)))
    for (j in seq_len(ncol(fast$sums))) cut <- cut + real$entries[, j]
    expect_true(all(abs(mp(row_totals(plain_matrix(fast$sums))) - cut) <= tolerance * cut), label = paste(label, "cuts"))
    exact <- plain_matrix(edge_sums(case$points, case$groups, case$kernel_factor, Inf))
    inside <- Varnholt::conductance(case$points, case$groups, case$kernel_factor)$inside
    any(exact[off] < fast$lower[off] | exact[off] > fast$upper[off]) ||
      any(inside < fast$inside_lower | inside > fast$inside_upper)
  }
  outside <- logical()
  for (kernel_factor in c(0.5, 0.37)) {
    case <- centred_copies(c(0.5, 1.5, 4.5, 5.5), 110, c(1, 1, 2, 2), kernel_factor)
    for (method in c("offsets", "tensor")) {
      outside[paste(method, kernel_factor)] <- held_to_real(case, 1e-9, method, paste(method, kernel_factor))
    }
  }
  # Two groups of 2000 copies: the exact entry sums 4 million equal terms,
  # 2.8e-11 off their real sum, twice what the direct sums' exponential may
  # err by.
  outside["direct"] <- held_to_real(centred_copies(c(0.5, 2.5), 2000, 1:2), 1e-6, "direct", "direct sums")
  expect_true(any(outside))
})

test_that("an offset's bounded zero inside the reach counts in the bounds of its entries", {
  # All points at box centres (no truncation); groups 1-2 and 3-4 in pairs of
  # neighbours, 4 box sides apart, and a far pair 8 sides apart whose small
  # cuts stretch the reach past the offsets of 5 and 6: those offsets weigh
  # less than their share and become zeros, the nearest pairs they hold
  # being the whole of entries (1, 3) and (2, 4).
  x <- matrix(rep(c(0.5, 1.5, 5.5, 6.5, 200.5, 208.5), each = 20), ncol = 1)
  g <- rep(1:6, each = 20)
  for (tolerance in c(1e-3, 1e-6)) {
    got <- certified_against_exact(x, g, 0.5, tolerance, "offsets", with_inside = FALSE)
    expect_certified(got, paste("zeros", tolerance), "offsets")
    # Nearly met: a zero's bound is its pairs' weight bound, the pairs at box centres.
    expect_gt(got$entry_tightness, 0.5)
  }
})

test_that("unforced, the direct sums are chosen where no expansion pays in three coordinates, and hold", {
  set.seed(11)
  centres <- matrix(rnorm(18, sd = 2), 6, 3)
  x <- scale(centres[sample(6, 4500, TRUE), ] + matrix(rnorm(4500 * 3), ncol = 3))
  g <- stats::kmeans(x, 5, iter.max = 50)$cluster
  grouping <- Varnholt:::read_grouping(x, g, "nearest_to_mean", "error")
  exact_terms <- Varnholt:::tolerance_exact_terms(grouping, 0.5, 1e-6)
  fast <- Varnholt:::fast_sums(grouping, 0.5, 1e-6, TRUE, exact_terms)
  expect_identical(fast$method, "direct")
  exact <- Varnholt::conductance(x, g, 0.5)
  got <- Varnholt::conductance(x, g, 0.5, tolerance = 1e-6)
  expect_null(attr(got, "cutoff_scale"))
  expect_true(all(abs(got$cut - exact$cut) <= 1e-6 * exact$cut))
  expect_true(all(abs(got$inside - exact$inside) <= 1e-6 * exact$inside))
  # Both intervals hold the real conductance.
  expect_true(all(got$conductance_lower <= exact$conductance_upper & exact$conductance_lower <= got$conductance_upper))
})

# The distance whose direct weight is relatively farthest from exp(): an
# exponent from 50 to 700 whose reduced argument is nearest +-ln(2) / 2.
worst_direct_exponent <- function() {
  half <- log(2) / 2
  candidates <- outer(c(-1, 1) * half, 0:1009 * log(2), "+")
  candidates <- c(outer(candidates[candidates > 50 & candidates < 700], c(1, 1 + 1e-15, 1 - 1e-15)))
  distances <- sqrt(candidates)
  exponents <- distances * distances
  weights <- vapply(distances, function(d) {
    .Call("direct_pair_sums", matrix(c(0, d), 2, 1), c(1L, 2L), 1, PACKAGE = "Varnholt")[1L, 2L]
  }, 0)
  error <- abs(weights / exp(-exponents) - 1)
  list(distance = distances[which.max(error)], error = max(error))
}

test_that("the direct sums' bound is nearly met where their exponential errs most, and holds", {
  worst <- worst_direct_exponent()
  expect_gt(worst$error, 0.6 * Varnholt:::direct_exp_ratio)
  # Two points a group, the worst distance apart, and the nearest pair
  # across the groups too: every other pair weighs exp(-3e) of these or less.
  d <- worst$distance
  x <- matrix(c(0, d, 2 * d, 3 * d), ncol = 1)
  g <- c(1, 1, 2, 2)
  got <- certified_against_exact(x, g, 0.5, 1e-9, "direct")
  expect_certified(got, "worst exponent", "direct")
  expect_gt(got$entry_tightness, 0.25)
  expect_gt(got$inside_tightness, 0.25)
})

test_that("an approximation far above a nearly exact lower end is within its error bound to the last bit", {
  # One member each, represented from outside at the near side: the
  # approximation n w(D) is above 1/2, the exact entry w(D + 2r) tiny and
  # within a few hundred units of rounding of the interval's lower end, so
  # the bound A - lower is the real error to within A's last bit.
  set.seed(3)
  for (i in 1:24) {
    D <- stats::runif(1, 0.5, 2)
    r <- D * stats::runif(1, 1.5, 3)
    kernel_factor <- stats::runif(1, 0.1, 0.3) / D^2
    x <- matrix(c(0, -r, D, D + r), ncol = 1)
    got <- edge_sums(x, list(2L, 4L), kernel_factor, 0, representatives = c(1, 3), bounds = TRUE)
    exact <- edge_sums(x, list(2L, 4L), kernel_factor, Inf, representatives = c(1, 3))
    expect_true(attr(got, "approximated")[1, 2])
    held <- real_difference_within(got[1, 2], exact[1, 2], attr(got, "error_bound")[1, 2])
    expect_true(held, label = sprintf("D = %.17g, r = %.17g, kernel factor %.17g", D, r, kernel_factor))
  }
})

test_that("a tolerance below the rounding of the row sums leaves nothing to approximate", {
  # Two pairs of neighbouring groups 12 apart: the far entries weigh about
  # exp(-144) of the near ones, far below any positive budget, yet the row
  # sums' own rounding may take all of a tolerance under 4 (k + 2) u.
  set.seed(2)
  centres <- rbind(c(0, 0), c(1.5, 0), c(12, 0), c(13.5, 0))
  x <- centres[rep(1:4, each = 6), ] + matrix(stats::rnorm(48, sd = 0.2), ncol = 2)
  g <- rep(1:4, each = 6)
  exact <- edge_sums(x, g, 0.5, Inf)
  for (tolerance in c(1e-16, 2e-15)) {
    got <- edge_sums(x, g, 0.5, tolerance = tolerance)
    expect_false(any(attr(got, "approximated")), label = tolerance)
    expect_identical(unclass(got)[, ], unclass(exact)[, ], label = tolerance)
  }
  # So may the exact entries' own rounding, about 5e-13 here, which the
  # tolerance holds beside the approximations' bounds. Above both, the far
  # entries are approximated, and the row sums keep within it.
  got <- edge_sums(x, g, 0.5, tolerance = 1e-13)
  expect_false(any(attr(got, "approximated")))
  got <- edge_sums(x, g, 0.5, tolerance = 2e-12)
  expect_true(any(attr(got, "approximated")))
  expect_true(all(abs(rowSums(got) - rowSums(exact)) <= 2e-12 * rowSums(exact)))
})

# The tolerance at which group 1's first bound equals its budget to the bit,
# or NA: the budget grows with the tolerance, so a bisection, then the
# doubles around its end.
tolerance_at_tie <- function(x, groups, kernel_factor) {
  grouping <- Varnholt:::read_grouping(x, groups, "nearest_to_mean", "error")
  envelope <- Varnholt:::entry_envelopes(grouping$points, grouping, kernel_factor)
  near <- Varnholt:::mean_bound_entries(grouping$points, grouping, kernel_factor)
  first_row <- function(tolerance) Varnholt:::tolerance_spending(envelope, near, tolerance)[[1L]]
  spent <- first_row(1)$spent[1L]
  low <- 0
  high <- 1
  while (first_row(high)$budget < spent) high <- high * 2
  while (high - low > 2 * .Machine$double.eps * high) {
    middle <- (low + high) / 2
    if (first_row(middle)$budget < spent) low <- middle else high <- middle
  }
  for (tolerance in high * (1 + (-8:8) * .Machine$double.eps)) {
    if (first_row(tolerance)$budget == spent) return(tolerance)
  }
  NA
}

test_that("a bound equal to its budget fits, one a rounding over does not", {
  set.seed(1)
  ties <- 0
  for (i in 1:6) {
    x <- rbind(matrix(stats::rnorm(10, sd = 0.02), 5), matrix(stats::rnorm(10, 2, sd = 0.02), 5))
    g <- rep(1:2, each = 5)
    tolerance <- tolerance_at_tie(x, g, 0.5)
    if (is.na(tolerance)) next
    ties <- ties + 1
    at <- edge_sums(x, g, 0.5, tolerance = tolerance)
    below <- edge_sums(x, g, 0.5, tolerance = tolerance * (1 - .Machine$double.eps))
    label <- sprintf("tolerance %.17g", tolerance)
    expect_true(attr(at, "approximated")[1, 2], label = label)
    expect_false(attr(below, "approximated")[1, 2], label = label)
    exact <- edge_sums(x, g, 0.5, Inf)
    expect_true(all(abs(rowSums(at) - rowSums(exact)) <= tolerance * rowSums(exact)), label = label)
  }
  expect_gt(ties, 2)
})

test_that("the lower bound from the groups' means holds far from the origin, and is nearly met", {
  # Copies of one point per group, 10^3 to 10^9 from the origin and about a
  # kernel width apart: the computed means are off by their rounding, which
  # is then larger than the groups' spread, and every pair of the two groups
  # is at the same distance, so Jensen's bound is the entry itself.
  set.seed(5)
  for (i in 1:16) {
    m <- sample(1:3, 1)
    origin <- stats::runif(m, -1, 1) * 10^stats::runif(1, 3, 9)
    D <- stats::runif(1, 0.5, 2)
    direction <- stats::rnorm(m)
    direction <- direction / sqrt(sum(direction^2))
    n <- sample(c(3, 7, 30, 101), 2, TRUE)
    x <- rbind(matrix(origin, n[1], m, byrow = TRUE), matrix(origin + D * direction, n[2], m, byrow = TRUE))
    g <- rep(1:2, n)
    kernel_factor <- stats::runif(1, 0.5, 5) / D^2
    grouping <- Varnholt:::read_grouping(x, g, "nearest_to_mean", "error")
    near <- Varnholt:::mean_bound_entries(grouping$points, grouping, kernel_factor)
    exact <- plain_matrix(edge_sums(x, g, kernel_factor, Inf))
    off <- row(exact) != col(exact)
    label <- sprintf("case %d: %d coordinates, %.3g from the origin", i, m, sqrt(sum(origin^2)))
    expect_true(all(near[off] <= exact[off]), label = label)
    expect_true(all(near[off] >= 0.99 * exact[off]), label = label)
  }
})

test_that("the lower bound from the means holds where its sums of offsets round the wrong way", {
  # The mean offset's rounding, within (n + 2) u of the mean |offset| per
  # coordinate, counts in full here: each fixture's sums of offsets and of
  # their squares lose almost all their additions can (helper-tight-fixtures.R).
  cases <- data.frame(far = c(127L, 255L, 511L), size = c(2500L, 5000L, 10000L),
                      R = c(0.5296510620201389, 0.5288550534879191, 0.5275036101120507))
  for (i in seq_len(nrow(cases))) {
    case <- opposite_copies(cases$far[i], cases$size[i], cases$R[i])
    grouping <- Varnholt:::read_grouping(case$points, case$groups, "nearest_to_mean", "error")
    for (exponent in c(300, 600)) {
      kernel_factor <- exponent / (2 * cases$R[i]^2)
      near <- Varnholt:::mean_bound_entries(grouping$points, grouping, kernel_factor)
      exact <- plain_matrix(edge_sums(case$points, case$groups, kernel_factor, Inf))
      off <- row(exact) != col(exact)
      label <- sprintf("%d of %d members far, exponent %g", cases$far[i], cases$size[i], exponent)
      expect_true(all(near[off] <= exact[off]), label = label)
    }
  }
})
