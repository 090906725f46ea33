# How often an internal function runs during `expr`.
calls_of <- function(name, expr) {
  ns <- asNamespace("Varnholt")
  original <- get(name, ns)
  count <- 0L
  counted <- function(...) {
    count <<- count + 1L
    original(...)
  }
  utils::assignInNamespace(name, counted, "Varnholt")
  on.exit(utils::assignInNamespace(name, original, "Varnholt"))
  force(expr)
  count
}

many_small_groups <- function(n, k, m = 2, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * m), n, m)
  list(x = x, g = sample(rep_len(seq_len(k), n)))
}

# Where the bounds of a tolerance's cut-off would cost more than the exact
# way's sums (hundreds of groups of a few points), the call sums every
# pair: the exact call's bits, nothing approximated, no envelope computed.
test_that("with many small groups a tolerance call is the exact call, without working out a cut-off", {
  cases <- list(list(n = 2400, k = 600, m = 2, tolerance = 1e-6),
                list(n = 4200, k = 500, m = 2, tolerance = 1e-6),
                list(n = 4500, k = 900, m = 3, tolerance = 0.01))
  for (case in cases) {
    d <- many_small_groups(case$n, case$k, case$m)
    label <- sprintf("%d points, %d groups", case$n, case$k)
    got <- NULL
    envelopes <- calls_of("entry_envelopes", got <- edge_sums(d$x, d$g, 0.5, tolerance = case$tolerance))
    expect_identical(envelopes, 0L, label = label)
    exact <- edge_sums(d$x, d$g, 0.5, cutoff_scale = Inf, bounds = TRUE)
    expect_identical(as.vector(got), as.vector(exact), label = label)
    expect_identical(attr(got, "cutoff_scale"), Inf, label = label)
    expect_false(any(attr(got, "approximated")), label = label)
    # Every entry summed exactly: its bound is its rounding.
    expect_identical(attr(got, "error_bound"), attr(exact, "error_bound"), label = label)

    table <- NULL
    envelopes <- calls_of("entry_envelopes", table <- Varnholt::conductance(d$x, d$g, 0.5, tolerance = case$tolerance))
    expect_identical(envelopes, 0L, label = label)
    exact_table <- Varnholt::conductance(d$x, d$g, 0.5)
    for (column in c("inside", "cut", "volume", "conductance", "conductance_lower", "conductance_upper")) {
      expect_identical(table[[column]], exact_table[[column]], label = paste(label, column))
    }
  }
})

# A call that works out its cut-off does so once, however many of the
# tolerance mode's steps ask for it; an exact call needs no envelope.
test_that("a cut-off is worked out at most once a call, and the exact call's bounds need none", {
  set.seed(4)
  centres <- matrix(runif(2 * 60, 0, 30), ncol = 2)
  owner <- rep(seq_len(60), each = 80)
  x <- centres[owner, ] + matrix(rnorm(2 * length(owner), sd = 0.5), ncol = 2)
  for (f in list(function() Varnholt::conductance(x, owner, 1, tolerance = 1e-6),
                 function() edge_sums(x, owner, 1, tolerance = 1e-6),
                 function() compare_groupings(x, cbind(owner, (owner + 1) %/% 2), 1, tolerance = 1e-6))) {
    expect_lte(calls_of("entry_envelopes", f()), 1L)
    expect_lte(calls_of("mean_bound_entries", f()), 1L)
  }
  expect_identical(calls_of("entry_envelopes", Varnholt::conductance(x, owner, 1)), 0L)
  expect_identical(calls_of("entry_envelopes", edge_sums(x, owner, 1, Inf, bounds = TRUE)), 0L)
  expect_identical(calls_of("entry_envelopes", edge_sums(x, owner, 1, 2, bounds = TRUE)), 1L)
})

# Under the sequential plan a long call runs in steps; only a call holding
# a step's share of the work is planned, not each of conductance()'s small
# inside-weight calls beside it, and the bits stay the exact call's.
test_that("in steps, conductance() plans its edge-sum call alone", {
  skip_if_not_installed("progressr")
  d <- many_small_groups(3000, 30)
  old <- options(Varnholt.progress_min_seconds = 0)
  on.exit(options(old))
  got <- NULL
  planned <- calls_of("steps_of_call", got <- Varnholt::conductance(d$x, d$g, 0.5))
  expect_identical(planned, 1L)
  options(Varnholt.progress_min_seconds = Inf)
  expect_identical(got, Varnholt::conductance(d$x, d$g, 0.5))
})
