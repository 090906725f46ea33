# Every reported bound and interval against the real-number value of the
# definition (helper-real-oracle.R), not against the package's own exact
# call: error bounds hold |reported - real|, intervals hold the real value,
# a tolerance is relative to the real value (wherever that is at least the
# smallest normal double, helper-real-oracle.R).

# Small fixtures, each where some bound is fragile. `scale` is the points'
# unit (the cut-off scales are taken in it); `normal` says every weight and
# entry is a normal double, where the exact call is within a few ulps of the
# real value.
real_value_cases <- local({
  with_seed <- function(seed, code) {
    set.seed(seed)
    code
  }
  sizes_1_3_26 <- with_seed(1, list(
    points = matrix(c(0.3, rnorm(3, 1.5, 0.3), rnorm(26, -1, 0.7)), ncol = 1),
    labels = rep(1:3, c(1, 3, 26)), kernel_factor = 0.5, scale = 1, normal = TRUE))
  one_member_groups <- with_seed(2, list(
    points = matrix(rnorm(28, sd = 1.5), 14, 2),
    labels = c(1:4, rep(5L, 5), rep(6L, 5)), kernel_factor = 1, scale = 1, normal = TRUE))
  three_coordinates <- with_seed(3, {
    centres <- matrix(rnorm(9, sd = 2), 3, 3)
    owner <- rep(1:3, c(2, 7, 15))
    list(points = centres[owner, ] + matrix(rnorm(72, sd = 0.6), 24, 3), labels = owner,
         kernel_factor = 0.25, scale = 1, normal = TRUE)
  })
  # Weights within 1e-13 of 1, and a group of copies (weights exactly 1):
  # no approximation at all, the summation's rounding is the whole error.
  close_groups <- with_seed(4, list(
    points = rbind(matrix(1 + runif(60, 0, 1e-7), 30, 2), matrix(1, 5, 2)),
    labels = rep(1:3, c(15, 15, 5)), kernel_factor = 0.5, scale = 1, normal = TRUE))
  # Across groups 1 and 2 the exponents run from about 690 to 745: weights
  # near the smallest normal double, subnormal, and past exp()'s overflow.
  underflow_1d <- with_seed(5, list(
    points = matrix(c(runif(10, 0, 0.2), 26.4 + runif(8, 0, 0.9), 13 + runif(5)), ncol = 1),
    labels = rep(1:3, c(10, 8, 5)), kernel_factor = 0.5, scale = 1, normal = FALSE))
  underflow_2d <- with_seed(6, list(
    points = rbind(matrix(rnorm(16, sd = 0.01), 8, 2), cbind(2 + rnorm(6, sd = 0.01), rnorm(6, sd = 0.01))),
    labels = rep(1:2, c(8, 6)), kernel_factor = 90, scale = 1, normal = FALSE))
  rescaled <- function(case, s) {
    case$points <- case$points * s
    case$kernel_factor <- case$kernel_factor / s^2
    case$scale <- s
    case
  }
  list("1 coordinate, sizes 1, 3 and 26" = sizes_1_3_26,
       "2 coordinates, one-member groups" = one_member_groups,
       "3 coordinates, sizes 2, 7 and 15" = three_coordinates,
       "close groups and copies" = close_groups,
       "exponents 690 to 745, 1 coordinate" = underflow_1d,
       "exponents 690 to 750, 2 coordinates" = underflow_2d,
       "3 coordinates at scale 1e-150" = rescaled(three_coordinates, 1e-150),
       "one-member groups at scale 1e150" = rescaled(one_member_groups, 1e150))
})

real_value_of <- local({
  cache <- list()
  function(name) {
    if (is.null(cache[[name]])) {
      case <- real_value_cases[[name]]
      cache[[name]] <<- real_figures(case$points, real_members_of(case$labels), case$kernel_factor)
    }
    cache[[name]]
  }
})

methods_for <- function(m) {
  methods <- list("cheapest" = NULL, "tensor" = "tensor", "offsets" = "offsets", "direct" = "direct",
                  "cut-off" = "cut-off")
  if (m > 2L) methods$tensor <- NULL
  methods
}

# The checks on one edge-sum matrix with its bounds, and on its entries'
# intervals: a named list of logical vectors over the off-diagonal entries.
edge_sum_checks <- function(reported, lower, upper, real, tolerance = NULL) {
  k <- nrow(reported)
  off <- real_off_diagonal(k)
  checks <- list(
    error_bound = real_in_bound(unclass(reported)[off], attr(reported, "error_bound")[off], real$sums[off]),
    intervals = real_in_interval(lower[off], upper[off], real$sums[off]))
  if (!is.null(tolerance)) checks$cut <- real_in_tolerance(real_row_cuts(reported), real$cut, tolerance,
                                                           uncertified_floor(reported))
  checks
}

# A tolerance below what a row's exact sums can certify (their rounding, or
# weights that underflow) leaves that row summed exactly, within its
# entries' bounds: the floor of its promise. A row with an approximated
# entry has none.
uncertified_floor <- function(reported) {
  bound <- attr(reported, "error_bound")
  floor <- real_row_cuts(bound) * (1 + 1e-12)
  floor[rowSums(attr(reported, "approximated")) > 0] <- 0
  floor
}

table_checks <- function(table, real, tolerance = NULL) {
  checks <- list(conductance = real_in_interval(table$conductance_lower, table$conductance_upper,
                                                real$conductance))
  inside_bound <- attr(table, "inside_error_bound")
  if (!is.null(inside_bound)) checks$inside_bound <- real_in_bound(table$inside, inside_bound, real$inside)
  if (!is.null(tolerance)) {
    checks$cut <- real_in_tolerance(table$cut, real$cut, tolerance, uncertified_floor(attr(table, "edge_sums")))
    # The cut-off way sums the inside weights exactly: their rounding is
    # their floor.
    exact_inside <- !is.null(attr(table, "cutoff_scale"))
    checks$inside <- real_in_tolerance(table$inside, real$inside, tolerance,
                                       if (exact_inside) inside_bound * (1 + 1e-12) else 0)
  }
  checks
}

expect_checks <- function(checks, label) {
  for (what in names(checks)) {
    ok <- checks[[what]]
    expect(all(ok), sprintf("%s: %s fails at %d of %d places, first %s", label, what, sum(!ok), length(ok),
                            attr(ok, "first")))
  }
}

test_that("the oracle agrees with the exact call where every weight is a normal double", {
  skip_if_not_installed("Rmpfr")
  for (name in names(real_value_cases)) {
    case <- real_value_cases[[name]]
    if (!case$normal) next
    real <- real_value_of(name)
    groups <- real_members_of(case$labels)
    exact <- real_plain_entries(edge_sums(case$points, groups, case$kernel_factor, Inf))
    oracle <- matrix(Rmpfr::asNumeric(real$sums), nrow(exact))
    expect_true(all(abs(oracle - exact) <= 1e-12 * oracle), label = name)
    expect_identical(diag(oracle), numeric(nrow(exact)), label = name)
    inside <- Varnholt::conductance(case$points, groups, case$kernel_factor)$inside
    expect_true(all(abs(Rmpfr::asNumeric(real$inside) - inside) <= 1e-12 * inside), label = name)
  }
})

test_that("the exact call's and the cut-off way's bounds hold the real entries", {
  skip_if_not_installed("Rmpfr")
  for (name in names(real_value_cases)) {
    case <- real_value_cases[[name]]
    real <- real_value_of(name)
    groups <- real_members_of(case$labels)
    grouping <- Varnholt:::read_grouping(case$points, groups, "nearest_to_mean", "error")
    for (scale in c(Inf, 1, 0.25, 0) * case$scale) {
      got <- edge_sums(case$points, groups, case$kernel_factor, scale, bounds = TRUE)
      bounded <- Varnholt:::sums_with_bounds(grouping, case$kernel_factor, scale, 4, TRUE, NULL)
      expect_checks(edge_sum_checks(got, bounded$lower, bounded$upper, real),
                    sprintf("%s, cutoff_scale %s", name, format(scale)))
    }
  }
})

test_that("the tolerance mode's bounds and cuts hold against the real values, each method forced", {
  skip_if_not_installed("Rmpfr")
  ran <- character()
  for (name in names(real_value_cases)) {
    case <- real_value_cases[[name]]
    real <- real_value_of(name)
    groups <- real_members_of(case$labels)
    grouping <- Varnholt:::read_grouping(case$points, groups, "nearest_to_mean", "error")
    methods <- methods_for(ncol(case$points))
    for (method in names(methods)) {
      fast <- with_certified_method(Varnholt:::fast_sums(grouping, case$kernel_factor, 1e-7, FALSE, 1e15),
                                    methods[[method]])
      ran <- c(ran, fast$method)
      for (tolerance in c(1e-2, 1e-7)) {
        label <- sprintf("%s, %s, tolerance %s", name, method, format(tolerance))
        with_certified_method({
          got <- edge_sums(case$points, groups, case$kernel_factor, tolerance = tolerance)
          bounded <- Varnholt:::sums_with_bounds(grouping, case$kernel_factor, NULL, 4, FALSE, tolerance)
        }, methods[[method]])
        expect_checks(edge_sum_checks(got, bounded$lower, bounded$upper, real, tolerance), label)
      }
    }
  }
  # The fixtures reach every certified method, not only the cut-off way.
  expect_true(all(c("tensor", "offsets", "direct") %in% ran))
})

test_that("conductance()'s intervals hold the real conductances, exact and in tolerance mode", {
  skip_if_not_installed("Rmpfr")
  for (name in names(real_value_cases)) {
    case <- real_value_cases[[name]]
    real <- real_value_of(name)
    groups <- real_members_of(case$labels)
    conductance_of <- function(...) Varnholt::conductance(case$points, groups, case$kernel_factor, ...)
    expect_checks(table_checks(conductance_of(), real), paste(name, "exact call"))
    expect_checks(table_checks(conductance_of(cutoff_scale = case$scale), real), paste(name, "cut-off way"))
    methods <- methods_for(ncol(case$points))
    for (method in names(methods)) {
      tolerance <- 1e-6
      table <- with_certified_method(conductance_of(tolerance = tolerance), methods[[method]])
      expect_checks(table_checks(table, real, tolerance), sprintf("%s, %s, tolerance %s", name, method, tolerance))
    }
  }
})

# Each grouping's figures in real arithmetic, from its own groups.
real_grouping_figures <- function(points, labels, kernel_factor) {
  real <- real_figures(points, real_members_of(labels), kernel_factor)
  c(real, list(largest = max(real$conductance), normalized = sum(real$cut_ratio)))
}

test_that("compare_groupings()'s intervals hold every grouping's real figures", {
  skip_if_not_installed("Rmpfr")
  for (name in c("1 coordinate, sizes 1, 3 and 26", "3 coordinates, sizes 2, 7 and 15", "close groups and copies",
                 "exponents 690 to 745, 1 coordinate")) {
    case <- real_value_cases[[name]]
    set.seed(11)
    groupings <- list(given = case$labels, merged = pmin(case$labels, 2L),
                      drawn = sample(c(1:3, sample(3, length(case$labels) - 3, TRUE))))
    reals <- lapply(groupings, real_grouping_figures, points = case$points, kernel_factor = case$kernel_factor)
    compare_with <- function(...) compare_groupings(case$points, groupings, case$kernel_factor, ...)
    runs <- list("exact call" = list(), "cut-off way" = list(cutoff_scale = case$scale),
                 "tolerance, cheapest" = list(tolerance = 1e-6, method = NULL),
                 "tolerance, direct" = list(tolerance = 1e-6, method = "direct"),
                 "tolerance, cut-off way" = list(tolerance = 1e-6, method = "cut-off"))
    for (run in names(runs)) {
      arguments <- runs[[run]]
      method <- arguments$method
      arguments$method <- NULL
      got <- with_certified_method(do.call(compare_with, arguments), method)
      label <- sprintf("%s, %s", name, run)
      largest <- do.call(c, lapply(reals, `[[`, "largest"))
      normalized <- do.call(c, lapply(reals, `[[`, "normalized"))
      if (!is.null(got$largest_conductance_lower)) {
        expect_checks(list(
          largest_conductance = real_in_interval(got$largest_conductance_lower, got$largest_conductance_upper,
                                                 largest),
          normalized_cut = real_in_interval(got$normalized_cut_lower, got$normalized_cut_upper, normalized)
        ), label)
      }
      tables <- attr(got, "tables")
      for (g in names(groupings)) {
        expect_checks(table_checks(tables[[g]], reals[[g]]), paste(label, g))
      }
    }
  }
})

# Small random groupings at random scales, kernel factors and tolerances,
# some with the exponents across groups put near exp()'s overflow.
real_search_case <- function(seed) {
  set.seed(seed)
  n <- sample(3:14, 1)
  m <- sample(1:3, 1)
  k <- sample(2:min(4, n), 1)
  labels <- sample(c(seq_len(k), sample(k, n - k, TRUE)))
  centres <- matrix(rnorm(k * m, sd = 2), k, m)
  spread <- 10^runif(1, -6, 0)
  unit <- 10^sample(c(-150, -3, 0, 0, 0, 3, 150), 1)
  points <- (centres[labels, , drop = FALSE] + matrix(rnorm(n * m, sd = spread), n, m)) * unit
  kernel_factor <- 10^runif(1, -1.5, 0.7) / unit^2
  if (runif(1) < 0.4 && m <= 2L) {
    # The median squared distance between the first two groups' members
    # at an exponent of 690 to 750 (in one or two coordinates: in three
    # the per-offset expansion's planning for so narrow a kernel takes
    # seconds).
    a <- points[labels == 1, , drop = FALSE]
    b <- points[labels == 2, , drop = FALSE]
    squared <- outer(seq_len(nrow(a)), seq_len(nrow(b)), Vectorize(function(p, q) sum((a[p, ] - b[q, ])^2)))
    if (stats::median(squared) > 0) kernel_factor <- runif(1, 690, 750) / (2 * stats::median(squared))
  }
  methods <- methods_for(m)
  list(points = points, labels = labels, kernel_factor = kernel_factor, scale = unit,
       cutoff_scale = unit * sample(c(0, 0.1, 0.5, 2), 1), tolerance = sample(c(1e-2, 1e-5, 1e-9), 1),
       method = methods[[sample(length(methods), 1)]])
}

test_that("a seeded search over small groupings finds no bound short of the real value", {
  skip_if_not_installed("Rmpfr")
  failed <- list()
  note <- function(checks, seed, what) {
    for (check in names(checks)) {
      if (!all(checks[[check]])) failed[[paste(what, check)]] <<- c(failed[[paste(what, check)]], seed)
    }
  }
  for (seed in 1:200) {
    case <- real_search_case(seed)
    groups <- real_members_of(case$labels)
    real <- real_figures(case$points, groups, case$kernel_factor)
    grouping <- Varnholt:::read_grouping(case$points, groups, "nearest_to_mean", "error")
    for (scale in c(Inf, case$cutoff_scale)) {
      bounded <- Varnholt:::sums_with_bounds(grouping, case$kernel_factor, scale, 4, TRUE, NULL)
      note(edge_sum_checks(bounded$sums, bounded$lower, bounded$upper, real), seed,
           if (scale == Inf) "exact call" else "cut-off way")
    }
    with_certified_method({
      # What edge_sums(tolerance = ) returns is this call's `sums`.
      bounded <- Varnholt:::sums_with_bounds(grouping, case$kernel_factor, NULL, 4, FALSE, case$tolerance)
      note(edge_sum_checks(bounded$sums, bounded$lower, bounded$upper, real, case$tolerance), seed, "tolerance")
      table <- Varnholt::conductance(case$points, groups, case$kernel_factor, tolerance = case$tolerance)
      note(table_checks(table, real, case$tolerance), seed, "conductance, tolerance")
    }, case$method)
    note(table_checks(Varnholt::conductance(case$points, groups, case$kernel_factor), real), seed,
         "conductance, exact call")
  }
  for (what in names(failed)) {
    seeds <- failed[[what]]
    fail(sprintf("%s fails on %d seeds: %s", what, length(seeds),
                 paste(utils::head(seeds, 12), collapse = ", ")))
  }
  succeed()
})

# Every weight past exp(-709.78), which double rounds to 0: the exact call's
# cuts and volumes are 0 and its conductances NaN. Scaled by each group's
# largest weight, the tolerance mode gives the real conductances, and both
# calls' intervals hold them.
test_that("where every weight underflows, the tolerance mode gives the real conductance", {
  skip_if_not_installed("Rmpfr")
  cases <- list(
    list(x = matrix(c(0, 1, 2.02, 3.05, 4.1, 5.2), ncol = 1), g = c(1, 1, 2, 2, 3, 3), exponent = 730),
    list(x = cbind(c(0, 1, 2.02, 3.05, 4.1), c(0, 0.1, 0, 0.1, 0)), g = c(1, 1, 2, 2, 3), exponent = 745),
    list(x = matrix(c(0, 1, 2.02, 3.05, 3.9), ncol = 1) * 1e150, g = c(1, 1, 2, 2, 2), exponent = 712))
  for (case in cases) {
    label <- paste(case$exponent, ncol(case$x), "coordinates")
    nearest <- min(dist(case$x))
    kernel_factor <- case$exponent / (2 * nearest^2)
    real <- real_figures(case$x, real_members_of(case$g), kernel_factor)
    exact <- Varnholt::conductance(case$x, case$g, kernel_factor)
    expect_true(all(is.nan(exact$conductance)), label = label)
    got <- Varnholt::conductance(case$x, case$g, kernel_factor, tolerance = 1e-6)
    expect_checks(list(exact = real_in_interval(exact$conductance_lower, exact$conductance_upper, real$conductance),
                       tolerance = real_in_interval(got$conductance_lower, got$conductance_upper, real$conductance),
                       value = real_in_tolerance(got$conductance, real$conductance, 1e-9)), label)
    expect_true(all(got$conductance_upper - got$conductance_lower <= 1e-9 * got$conductance), label = label)
    expect_identical(attr(got, "largest_conductance"), max(got$conductance), label = label)
  }
})
