# The bounds and the conductance table where arithmetic is fragile: cases
# where a subtraction would cancel, where a bound is tight, where a value
# overflows or underflows, each checked against the package's own exact call;
# then a seeded adversary over such shapes.

exact_table <- function(x, g, kernel_factor, ...) Varnholt::conductance(x, g, kernel_factor, ...)

interval_holds <- function(bounded, exact) {
  known <- !is.na(exact$conductance)
  all(bounded$conductance_lower[known] <= exact$conductance[known] &
        exact$conductance[known] <= bounded$conductance_upper[known])
}

test_that("a group tiny beside the rest keeps its conductance, and none exceeds 1", {
  cases <- list(
    "faithful and an outlier far off" = list(rbind(scale(faithful), c(8, 8)), 0.5),
    "faithful and an outlier near" = list(rbind(scale(faithful), c(4.5, 4.5)), 0.5),
    "three points on a line" = list(matrix(c(0, 0.1, 3.5)), 1.5)
  )
  for (name in names(cases)) {
    x <- cases[[name]][[1]]
    kernel_factor <- cases[[name]][[2]]
    g <- if (nrow(x) == 3) c(1, 1, 2) else cutree(hclust(dist(x), "single"), 2)
    exact <- exact_table(x, g, kernel_factor)
    expect_true(all(is.finite(exact$conductance) & exact$conductance <= 1), label = name)
    # The lone point's whole volume is its cut.
    expect_identical(exact$conductance[2], 1, label = name)
    # Each group's rest is the other's volume, summed from its own terms.
    expect_equal(exact$conductance[1], exact$cut[1] / min(exact$volume[1], exact$volume[2]), label = name)
    for (cutoff in c(0, 0.3)) {
      bounded <- exact_table(x, g, kernel_factor, cutoff_scale = cutoff)
      expect_true(interval_holds(bounded, exact), label = paste(name, cutoff))
      expect_true(all(bounded$conductance_upper <= 1), label = paste(name, cutoff))
    }
  }
})

# The weight of distinct pairs as plain R sums every pair of each group.
plain_table <- function(x, g, kernel_factor) {
  x <- as.matrix(x)
  w <- exp(-2 * kernel_factor * as.matrix(dist(x))^2)
  diag(w) <- 0
  members <- split(seq_len(nrow(x)), g)
  inside <- vapply(members, function(m) sum(w[m, m]), 0)
  cut <- vapply(members, function(m) sum(w[m, -m]), 0)
  volume <- inside + cut
  rest <- vapply(seq_along(members), function(i) sum(volume[-i]), 0)
  list(inside = unname(inside), cut = unname(cut), conductance = unname(pmin(cut / pmin(volume, rest), 1)))
}

test_that("conductance() agrees with a plain sum of distinct pairs on real data", {
  data <- list(iris = iris[, 1:4], faithful = faithful, quakes = quakes[, 1:4], USArrests = USArrests,
               mtcars = mtcars, outlier = rbind(scale(faithful), c(8, 8)))
  for (name in names(data)) {
    x <- scale(as.matrix(data[[name]]))
    for (kernel_factor in c(0.5, 2)) {
      g <- cutree(hclust(dist(x)), 5)
      got <- exact_table(x, g, kernel_factor)
      want <- plain_table(x, g, kernel_factor)
      for (column in names(want)) {
        expect_equal(got[[column]], want[[column]], tolerance = 1e-12, label = paste(name, kernel_factor, column))
      }
    }
  }
})

test_that("inside weights sum distinct pairs only, in parts of every size", {
  # 2 exp(-49), not 2 + 2 exp(-49) - 2.
  expect_identical(exact_table(cbind(c(0, 7, 30), 0), c(1, 1, 2), 0.5)$inside, c(2 / exp(49), 0))
  # Part boundaries: 110 members make one part, 111 two, 220 two, 221 three.
  set.seed(3)
  x <- matrix(rnorm(2 * 232), ncol = 2)
  for (n in c(110, 111, 220, 221)) {
    g <- c(rep(1, n), rep(2, nrow(x) - n))
    got <- exact_table(x, g, 0.5)$inside[1]
    expect_identical(got, oracle_inside_weight(x, seq_len(n), 0.5), label = n)
  }
  # An infinite coordinate weighs 0 against finite points, as the definition says.
  y <- rbind(c(0, 0), c(0.5, 0), c(Inf, 0), c(3, 3))
  got <- exact_table(y, c(1, 1, 1, 2), 0.5, missing = "propagate")
  expect_identical(got$inside[1], 2 / exp(0.25))
})

test_that("an entry's bound holds when members lie on the line between the representatives", {
  u <- c(0.6, 0.8)
  x <- rbind(c(0, 0), 0.05 * u, 0.05 * u, 100 * u)
  exact <- edge_sums(x, list(1L, 2:3), 1e4, Inf, representatives = c(1, 4))
  bounded <- edge_sums(x, list(1L, 2:3), 1e4, 12.5, representatives = c(1, 4), bounds = TRUE)
  expect_true(attr(bounded, "approximated")[1, 2])
  expect_lte(abs(bounded[1, 2] - exact[1, 2]), attr(bounded, "error_bound")[1, 2])
  expect_gt(exact[1, 2], 0)
})

test_that("overflowing distances, underflowing cuts and infinite coordinates give bounds that hold", {
  set.seed(8)
  base <- rbind(matrix(rnorm(20), 10), matrix(rnorm(20, 6), 10), matrix(rnorm(10, 12), 5))
  g <- rep(1:3, c(10, 10, 5))
  cases <- list(
    # Squared distances overflow; the kernel factor keeps weights visible.
    "coordinates near 1e154" = list(base * 1e154, 1e-308 * 0.5),
    # Every approximated cut underflows to 0 while the exact ones do not.
    "cuts that underflow" = list(base, 12),
    "coordinates near 1e-160" = list(base * 1e-160, 0.5e320)
  )
  for (name in names(cases)) {
    x <- cases[[name]][[1]]
    kernel_factor <- cases[[name]][[2]]
    if (!is.finite(kernel_factor)) next
    exact <- edge_sums(x, g, kernel_factor, Inf)
    for (cutoff in c(0, Inf)) {
      bounded <- edge_sums(x, g, kernel_factor, cutoff, bounds = TRUE)
      expect_true(all(is.finite(attr(bounded, "error_bound"))), label = name)
      expect_true(all(abs(bounded - exact) <= attr(bounded, "error_bound")), label = name)
    }
    table <- exact_table(x, g, kernel_factor, cutoff_scale = 0)
    expect_false(anyNA(table$conductance_lower) || anyNA(table$conductance_upper), label = name)
    expect_true(interval_holds(table, exact_table(x, g, kernel_factor)), label = name)
  }
  # Under missing = "error" an infinite coordinate is refused by row and
  # column; carried along, it leaves the bounds defined.
  y <- replace(base, 3, Inf)
  expect_error(exact_table(y, g, 0.5), "^`points` must have finite coordinates .*not Inf at row 3, column 1;")
  expect_error(edge_sums(y, g, 0.5, 0), "not Inf at row 3, column 1;")
  got <- exact_table(y, g, 0.5, cutoff_scale = 0, missing = "propagate")
  expect_s3_class(got, "data.frame")
  z <- replace(base, 3, NaN)
  expect_no_error(exact_table(z, g, 0.5, cutoff_scale = 0.5, missing = "propagate"))
  expect_no_error(exact_table(z, g, 0.5, tolerance = 1e-3, missing = "propagate"))
})

test_that("a conductance interval stays below the exact value when the slack nears the cut", {
  # Two far groups: the bound on the approximated cut is almost the cut itself.
  x <- rbind(c(0, 0), c(0.3, 0), c(10, 0), c(10.2, 0.1))
  g <- c(1, 1, 2, 2)
  for (kernel_factor in c(0.18, 0.2, 0.3)) {
    exact <- exact_table(x, g, kernel_factor)
    bounded <- exact_table(x, g, kernel_factor, cutoff_scale = 0)
    expect_true(interval_holds(bounded, exact), label = kernel_factor)
    expect_true(all(bounded$conductance_lower <= bounded$conductance &
                      bounded$conductance <= bounded$conductance_upper), label = kernel_factor)
  }
})

test_that("the tolerance mode chooses the smallest representatives' distance that fits", {
  set.seed(5)
  k <- 40
  centres <- matrix(runif(k * 2, 0, 30), k)
  owner <- rep(seq_len(k), each = 5)
  x <- centres[owner, ] + matrix(rnorm(k * 10, sd = 0.3), ncol = 2)
  for (tolerance in c(1e-9, 1e-6, 1e-3)) {
    grouping <- Varnholt:::read_grouping(x, owner, "nearest_to_mean", "error")
    envelope <- Varnholt:::entry_envelopes(grouping$points, grouping, 0.5)
    near <- Varnholt:::mean_bound_entries(grouping$points, grouping, 0.5)
    got <- edge_sums(x, owner, 0.5, tolerance = tolerance)
    cutoff <- attr(got, "cutoff_scale") * 4
    candidates <- sort(unique(c(0, envelope$distance[row(envelope$distance) != col(envelope$distance)])))
    expect_true(cutoff %in% candidates, label = tolerance)
    expect_true(Varnholt:::fits_tolerance(envelope, near, tolerance, cutoff), label = tolerance)
    below <- candidates[candidates < cutoff]
    if (length(below) > 0) {
      expect_false(Varnholt:::fits_tolerance(envelope, near, tolerance, max(below)), label = tolerance)
    }
    exact <- edge_sums(x, owner, 0.5, Inf)
    expect_true(all(abs(rowSums(got) - rowSums(exact)) <= tolerance * rowSums(exact)), label = tolerance)
  }
})

test_that("the lower bound from the groups' means holds, also with an empty group", {
  set.seed(2)
  x <- rbind(matrix(rnorm(40), 20), matrix(rnorm(40, 1.5), 20))
  groups <- list(a = 1:20, b = 21:40, none = integer())
  for (kernel_factor in c(0.01, 0.5, 4)) {
    grouping <- Varnholt:::read_grouping(x, groups, c(1, 21, 5), "error")
    near <- Varnholt:::mean_bound_entries(grouping$points, grouping, kernel_factor)
    exact <- unclass(edge_sums(x, groups, kernel_factor, Inf, representatives = c(1, 21, 5)))
    off <- row(exact) != col(exact)
    expect_true(all(near[off] <= exact[off]), label = kernel_factor)
  }
  # Close to the entry for overlapping groups under a wide kernel, where the
  # radii's bound is near 0.
  expect_gt(near_wide <- Varnholt:::mean_bound_entries(x, Varnholt:::read_grouping(x, groups, c(1, 21, 5), "error"), 0.01)[1, 2],
            0.95 * edge_sums(x, groups, 0.01, Inf, representatives = c(1, 21, 5))[1, 2])
  got <- edge_sums(x, groups, 0.5, tolerance = 1e-3, representatives = c(1, 21, 5))
  expect_identical(dim(got), c(3L, 3L))
})

test_that("labels, group counts and optional arguments given by position", {
  x <- matrix(c(0, 1, 3, 4, 9), 5)
  f <- addNA(factor(c("a", "a", "b", NA, "b")))
  expect_identical(exact_table(x, f, 0.5), exact_table(x[-4, , drop = FALSE], c("a", "a", "b", "b"), 0.5))
  expect_identical(rownames(edge_sums(x, f, 0.5, Inf)), c("a", "b"))
  cases <- list(
    list(quote(Varnholt::conductance(x, rep(1, 5), 0.5)), "^`groups` must hold two groups or more .*, not 1 group$"),
    list(quote(Varnholt::conductance(x, c(1, 1, 2, 2, 2), 0.5, 1e-6)),
         "^`\\.\\.\\.` must be empty: the arguments after `kernel_factor` are given by name .*`tolerance = `\\), not `1e-06` given by position$"),
    list(quote(edge_sums(x, c(1, 1, 2, 2, 2), 0.5, 1, 4)), "after `cutoff_scale` are given by name .*not `4` given by position$"),
    list(quote(edge_sums(x, c(1, 1, 2, 2, 2), 0.5, 1, tol = 1e-3)), "^`\\.\\.\\.` must be empty, not `tol = 0.001`: `edge_sums\\(\\)` has no argument `tol`$")
  )
  for (cc in cases) expect_error(eval(cc[[1]]), cc[[2]], label = deparse(cc[[1]]))
})

test_that("a seeded adversary finds no bound short", {
  n <- as.integer(Sys.getenv("VARNHOLT_BOUND_SEARCH", "150"))
  for (seed in seq_len(n)) {
    case <- bound_search_case(seed)
    result <- bound_search_check(case)
    expect_true(result$held, label = sprintf("seed %d (%s)", seed, case$shape))
  }
})

# Each widening stands for a rounding of the routine's; a bound whose
# widening went missing can still hold on most inputs, so each step is held
# to the rounding it covers, on inputs where that rounding is the largest.
test_that("every step of the bounds covers the rounding it stands for", {
  u <- 2^-53
  set.seed(4)
  d <- c(runif(50, 0.1, 10), 1, 2^-400, 3e150)
  m <- 3
  # The routine's squared distance can be (m + 2) roundings off either way.
  expect_true(all(Varnholt:::squared_distance_lower(d, m) <= d * d * (1 - (m + 2) * u)))
  expect_true(all(Varnholt:::squared_distance_upper(d, m) >= d * d * (1 + (m + 2) * u)))
  # A term: exp within an ulp and a division, and a result that underflows.
  e <- c(runif(50, 0, 700), 0, 744, 760)
  expect_true(all(Varnholt:::term_upper(e) >= exp(-e) * (1 + 3 * u) + 2^-1074))
  expect_true(all(Varnholt:::term_lower(e) <= pmax(exp(-e) * (1 - 3 * u) - 2^-1074, 0)))
  # N terms summed: each addition rounds.
  n <- c(1, 2, 1e3, 1e8)
  expect_true(all(Varnholt:::entry_upper(n, 0.5) >= n * 0.5 * (1 + (n - 1) * u)))
  expect_true(all(Varnholt:::entry_lower(n, 0.5) <= n * 0.5 * (1 - (n - 1) * u)))
  # Distances: a scaled norm is within (m + 4) u of the exact value, which
  # for 3-4-5 and 5-12-13 triples is known.
  legs <- list(c(3, 4), c(5, 12), c(3e200, 4e200), c(3e-200, 4e-200))
  hyp <- c(5, 13, 5e200, 5e-200)
  got <- vapply(legs, function(l) Varnholt:::euclidean_norms(as.list(l), 1L), 0)
  expect_true(all(abs(got - hyp) <= 6 * u * hyp))
  # The near end of an interval: a member on the line at the far side of
  # its group, so that D - r is the pair's distance, with D and r rounded.
  for (seed in 1:40) {
    set.seed(seed)
    v <- rnorm(2)
    v <- v / sqrt(sum(v^2))
    r <- runif(1, 0.5, 0.999)
    x <- rbind(c(0, 0), -r * v, v)      # rep of group 1, its member, group 2
    envelope <- Varnholt:::entry_envelopes(x, list(members = list(2L, 3L), representatives = c(1L, 3L)), 200)
    # The member pair is 1 + r apart, whatever the rounding of D and r.
    exact <- edge_sums(x, list(2L, 3L), 200, Inf, representatives = c(1, 3))[1, 2]
    expect_lte(envelope$lower[1, 2], exact)
    near_pair <- rbind(c(0, 0), (1 - r) * v, v)   # member toward group 2
    envelope <- Varnholt:::entry_envelopes(near_pair, list(members = list(2L, 3L), representatives = c(1L, 3L)), 200)
    exact <- edge_sums(near_pair, list(2L, 3L), 200, Inf, representatives = c(1, 3))[1, 2]
    expect_gte(envelope$upper[1, 2], exact)
  }
})

test_that("the cut-off's tie and a NaN reach the bounds as the routine has them", {
  # The representatives are 5 apart, the cut-off is 5: the routine sums exactly.
  x <- rbind(c(0, 0), c(0.1, 0), c(3, 4), c(3, 4.1))
  m <- edge_sums(x, c(1, 1, 2, 2), 0.5, 1.25, representatives = "first", bounds = TRUE)
  expect_false(any(attr(m, "approximated")))
  exact <- edge_sums(x, c(1, 1, 2, 2), 0.5, Inf, representatives = "first", bounds = TRUE)
  expect_identical(attr(m, "error_bound"), attr(exact, "error_bound"))
  m <- edge_sums(x, c(1, 1, 2, 2), 0.5, 1.25 * (1 - 2^-52), representatives = "first", bounds = TRUE)
  expect_true(attr(m, "approximated")[1, 2])
  # A member with a NaN coordinate makes its entries NaN, and their bounds.
  y <- replace(x, 2, NaN)
  m <- edge_sums(y, c(1, 1, 2, 2), 0.5, 0, representatives = "first", missing = "propagate", bounds = TRUE)
  expect_true(is.nan(attr(m, "error_bound")[1, 2]) && is.nan(attr(m, "error_bound")[2, 1]))
  table <- exact_table(y, c(1, 1, 2, 2), 0.5, cutoff_scale = 0, representatives = "first", missing = "propagate")
  expect_true(all(is.na(table$conductance_lower)))
})

# The interval conductance() runs its table on for each entry: [lower, upper],
# the entry itself where it was summed exactly.
entry_intervals <- function(x, groups, kernel_factor, representatives, cutoff_scale = 0) {
  grouping <- Varnholt:::read_grouping(x, groups, representatives, "propagate")
  Varnholt:::sums_with_bounds(grouping, kernel_factor, cutoff_scale, 4, TRUE, NULL)
}

test_that("an entry with no real value has NaN bounds; one the exact call misses keeps them", {
  # Members of both groups at the same infinity: Inf - Inf leaves their
  # distance, and so the entry, without a value. Opposite infinities are an
  # infinite distance, a weight of 0, and the entry has a value.
  undefined <- list(
    "both at Inf" = rbind(c(0, 0), c(Inf, 0), c(5, 0), c(Inf, 1)),
    "both at -Inf, the second coordinate" = rbind(c(0, 0), c(0, -Inf), c(5, 0), c(1, -Inf)),
    "one group at Inf, the other at Inf and -Inf" = rbind(c(0, 0), c(Inf, 0), c(-Inf, 0), c(Inf, 1), c(5, 0))
  )
  defined <- list("opposite infinities" = rbind(c(0, 0), c(Inf, 0), c(5, 0), c(-Inf, 1)))
  for (name in c(names(undefined), names(defined))) {
    x <- if (name %in% names(defined)) defined[[name]] else undefined[[name]]
    g <- if (nrow(x) == 5L) c(1, 1, 2, 2, 2) else c(1, 1, 2, 2)
    run <- function(...) edge_sums(x, g, 0.5, ..., representatives = "first", missing = "propagate")
    exact <- unclass(run(Inf))
    bounded <- run(0, bounds = TRUE)
    expect_true(attr(bounded, "approximated")[1, 2], label = name)
    got <- entry_intervals(x, g, 0.5, "first")
    exact_conductance <- exact_table(x, g, 0.5, representatives = "first", missing = "propagate")$conductance
    table <- exact_table(x, g, 0.5, cutoff_scale = 0, representatives = "first", missing = "propagate")
    if (name %in% names(defined)) {
      expect_false(anyNA(exact), label = name)
      expect_true(all(abs(bounded - exact) <= attr(bounded, "error_bound")), label = name)
      expect_true(all(got$lower <= exact & exact <= got$upper), label = name)
      expect_true(all(table$conductance_lower <= exact_conductance & exact_conductance <= table$conductance_upper),
                  label = name)
    } else {
      expect_true(is.nan(exact[1, 2]) && is.nan(exact[2, 1]), label = name)
      expect_true(all(is.nan(attr(bounded, "error_bound")[c(2, 3)])), label = name)
      expect_true(all(is.nan(c(got$lower[c(2, 3)], got$upper[c(2, 3)]))), label = name)
      expect_true(all(is.nan(c(table$conductance_lower, table$conductance_upper))), label = name)
      # The tolerance never approximates it: the entry is the exact call's NaN.
      expect_identical(unclass(run(tolerance = 0.1))[1:4], exact[1:4], label = name)
    }
  }
  # The exact call gives NaN where every weight has a real value: with a
  # kernel factor of 0 a squared distance that overflows gives 0 * Inf, and
  # with 2 * kernel_factor past the largest double a pair of coincident
  # points Inf * 0. The intervals hold the real values: every weight 1, so an
  # entry of 4 and a conductance of 4 / 6 (inside weights of 2) in the first.
  neighbours <- list(
    "kernel factor 0, squares that overflow" = list(x = rbind(0, 1, 1e200, 1e200), groups = list(1:2, 3:4),
                                                    kernel_factor = 0, representatives = c(1, 3), entry = 4),
    "kernel factor 0, a finite approximation" = list(x = rbind(0, 1, 1e150, 2e154), groups = list(1:2, 3:4),
                                                     kernel_factor = 0, representatives = c(1, 3), entry = 4),
    "twice the kernel factor Inf, coincident points" = list(x = rbind(0, 0, 0, 0, 1), groups = list(1:2, 3:4),
                                                            kernel_factor = 1e308, representatives = c(1, 5), entry = 4)
  )
  for (name in names(neighbours)) {
    case <- neighbours[[name]]
    exact <- edge_sums(case$x, case$groups, case$kernel_factor, Inf, representatives = case$representatives)
    expect_true(is.nan(exact[1, 2]), label = name)
    got <- entry_intervals(case$x, case$groups, case$kernel_factor, case$representatives)
    expect_true(all(got$lower[c(2, 3)] <= case$entry & case$entry <= got$upper[c(2, 3)]), label = name)
    approximation <- got$sums[c(2, 3)]
    if (all(is.finite(approximation))) {
      expect_true(all(abs(approximation - case$entry) <= attr(got$sums, "error_bound")[c(2, 3)]), label = name)
    }
  }
  table <- exact_table(rbind(0, 1, 1e200, 1e200), c(1, 1, 2, 2), 0, cutoff_scale = 0)
  expect_identical(table$inside, c(2, 2))
  expect_true(all(table$conductance_lower <= 2 / 3 & 2 / 3 <= table$conductance_upper))
  expect_true(all(is.nan(exact_table(rbind(0, 1, 1e200, 1e200), c(1, 1, 2, 2), 0)$conductance)))
})

# The exact entries of two groups and their envelopes, checking that both
# orders' envelopes hold them.
envelope_holding_exact <- function(x, groups, kernel_factor, reps, label) {
  exact <- unclass(edge_sums(x, groups, kernel_factor, Inf, representatives = reps))
  grouping <- Varnholt:::read_grouping(x, groups, reps, "error")
  envelope <- Varnholt:::entry_envelopes(grouping$points, grouping, kernel_factor)
  for (e in list(c(1, 2), c(2, 1))) {
    expect_true(envelope$lower[e[1], e[2]] <= exact[e[1], e[2]] && exact[e[1], e[2]] <= envelope$upper[e[1], e[2]],
                label = label)
  }
  list(exact = exact, envelope = envelope)
}

# Against a group of copies of one point (radius 0), each member's own
# distance to it is the routine's distance up to rounding: the bounds from
# the members' distances leave the exact entry only their rounding's room,
# in both orders, at every scale and near underflow. The approximation's
# error bound is then the error itself and that room.
test_that("bounds from the members' own distances hold where they are nearly exact, and are that tight", {
  tightest <- Inf
  for (seed in 1:300) {
    set.seed(seed)
    m <- sample(1:5, 1)
    n <- sample(c(1, 2, 5, 40, 300), 1)
    scale <- 10^sample(c(0, 0, -100, 100, 150), 1)
    a <- matrix(rnorm(n * m, sd = runif(1, 0.01, 3)), n, m) + runif(1, 1, 30)
    b <- matrix(rnorm(m), 1, m)
    copies <- sample(1:3, 1)
    x <- rbind(b[rep(1, copies), , drop = FALSE], a) * scale
    groups <- list(seq_len(copies), copies + seq_len(n))
    nearest <- min(rowSums((a - b[rep(1, n), , drop = FALSE])^2))
    kernel_factor <- sample(c(0.3, 5, 50, 300, 700, 740), 1) / (2 * nearest) / scale^2
    reps <- c(1L, copies + sample(n, 1))
    label <- sprintf("seed %d", seed)
    held <- envelope_holding_exact(x, groups, kernel_factor, reps, label)
    exact <- held$exact
    envelope <- held$envelope
    approximate <- edge_sums(x, groups, kernel_factor, 0, bounds = TRUE, representatives = reps)
    error <- abs(unclass(approximate)[1, 2] - exact[1, 2])
    bound <- attr(approximate, "error_bound")[1, 2]
    expect_true(error <= bound, label = label)
    if (exact[1, 2] > 1e-300 && error > 0) tightest <- min(tightest, (bound - error) / (n * copies * exact[1, 2]))
  }
  # The room left is a few thousand roundings of the entry, not the radii's
  # interval (which here spans the group's whole spread).
  expect_lt(tightest, 1e-10)
})

# Two groups laid on one line through the second group's representative,
# the first beyond the second: each group's members sit at up to 16
# distances along the line, equally many copies at each, so that each run
# of the distance profiles is one distance and every pair of runs one
# distance apart, its near end. The profiles' upper end then leaves the
# exact entry only the rounding's room (the members' and the radii's ends
# span the second group's whole width), and nothing may fall outside.
test_that("the distance profiles hold where each of their runs is one distance, and are that tight", {
  # The boxes, tighter where they run, are left out so that the profiles
  # bound alone.
  most <- Varnholt:::box_bounds_most
  assignInNamespace("box_bounds_most", 0L, "Varnholt")
  on.exit(assignInNamespace("box_bounds_most", most, "Varnholt"))
  loosest <- 0
  for (seed in 1:200) {
    set.seed(seed)
    m <- sample(1:4, 1)
    v <- rnorm(m)
    v <- v / sqrt(sum(v^2))
    runs <- sample(c(1, 3, 16), 2, replace = TRUE)
    copies <- sample(1:6, 2, replace = TRUE)
    width <- runif(1, 0.1, 3)
    near_gap <- runif(1, 0.2, 5)
    along_j <- sort(runif(runs[2], 0, width))
    along_i <- width + near_gap + sort(runif(runs[1], 0, width))
    scale <- 10^sample(c(0, 0, -100, 100, 150), 1)
    line <- function(t) outer(t, v)
    x <- rbind(line(0), line(rep(along_j, each = copies[2])), line(rep(along_i, each = copies[1]))) * scale
    n_j <- runs[2] * copies[2]
    groups <- list(1 + n_j + seq_len(runs[1] * copies[1]), 1 + seq_len(n_j))
    reps <- c(groups[[1]][1], 1L)
    nearest <- (min(along_i) - max(along_j))^2
    kernel_factor <- sample(c(0.3, 5, 50, 300, 700), 1) / (2 * nearest) / scale^2
    label <- sprintf("seed %d", seed)
    held <- envelope_holding_exact(x, groups, kernel_factor, reps, label)
    exact <- held$exact
    envelope <- held$envelope
    if (exact[1, 2] > 1e-300) loosest <- max(loosest, envelope$upper[1, 2] / exact[1, 2] - 1)
  }
  # A few thousand roundings at most: the runs' ends, not the group's width.
  expect_lt(loosest, 1e-9)
})

# Boxes of one point each (groups of at most 16 members, or copies of a few
# points) leave the exact entry only the rounding's room at both ends; with
# many members they must still hold it. Members are drawn at every scale,
# near underflow, with copies and with coordinates of very unequal ranges
# (the cells are cut along the two widest).
test_that("the boxes' bounds hold on every shape of group, and are tight where each box is one point", {
  loosest <- 0
  for (seed in 1:300) {
    set.seed(seed)
    m <- sample(c(1:5, 12), 1)
    k <- sample(2:4, 1)
    few <- seed %% 2 == 0
    sizes <- if (few) sample(1:16, k, replace = TRUE) else sample(c(17, 40, 150), k, replace = TRUE)
    stretch <- 10^runif(m, -2, 2)
    centres <- matrix(rnorm(k * m, sd = 4), k) * rep(stretch, each = k)
    x <- do.call(rbind, lapply(seq_len(k), function(g) {
      p <- matrix(rnorm(sizes[g] * m), sizes[g]) * rep(stretch, each = sizes[g]) * runif(1, 0.05, 1.5)
      if (!few && seed %% 3 == 0) p <- p[sample(min(3, sizes[g]), sizes[g], replace = TRUE), , drop = FALSE]
      sweep(p, 2, centres[g, ], "+")
    }))
    scale <- 10^sample(c(0, 0, -100, 100, 150), 1)
    x <- x * scale
    groups <- rep(seq_len(k), sizes)
    d <- as.matrix(dist(x))
    across <- outer(groups, groups, "!=")
    kernel_factor <- sample(c(0.3, 5, 50, 300, 700, 745), 1) / (2 * min(d[across])^2)
    label <- sprintf("seed %d", seed)
    exact <- unclass(edge_sums(x, groups, kernel_factor, Inf))
    grouping <- Varnholt:::read_grouping(x, groups, "nearest_to_mean", "error")
    envelope <- Varnholt:::entry_envelopes(grouping$points, grouping, kernel_factor)
    off <- row(exact) != col(exact)
    expect_true(all(envelope$lower[off] <= exact[off] & exact[off] <= envelope$upper[off]), label = label)
    if (few) {
      # Far below that, the 2^-1000 a term for subnormal weights dominates.
      known <- off & exact > 1e-250
      if (any(known)) loosest <- max(loosest, envelope$upper[known] / exact[known] - 1,
                                     1 - envelope$lower[known] / exact[known])
    }
  }
  # A few thousand roundings at most.
  expect_lt(loosest, 1e-9)
})
