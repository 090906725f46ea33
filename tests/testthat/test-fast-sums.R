# The tolerance mode's expansion against the package's exact call: every
# guarantee on mixtures where it is used, on the shapes where its bounds are
# fragile, and the cases where it falls back to the exact way.

mixture_case <- function(n, m, k, kernel_factor, seed = 1) {
  set.seed(seed)
  centres <- matrix(rnorm(6 * m, sd = 2), 6, m)
  x <- scale(centres[sample(6, n, TRUE), , drop = FALSE] + matrix(rnorm(n * m), n, m))
  list(points = x, groups = stats::kmeans(x, k, iter.max = 50)$cluster, kernel_factor = kernel_factor,
       shape = "mixture")
}

# At these sizes the exact sums are cheaper; the expansion is made to run,
# the cheaper of the two or the one named.
expanding <- function(code, expansion = NULL) {
  old <- options(Varnholt.expand_always = TRUE, Varnholt.expansion = expansion)
  on.exit(options(old))
  force(code)
}

test_that("on overlapping groups the expansion keeps every guarantee of the tolerance", {
  cases <- list(
    "2 coordinates, 8 groups" = mixture_case(3000, 2, 8, 0.5),
    "2 coordinates, narrow kernel" = mixture_case(3000, 2, 8, 8),
    "1 coordinate, 5 groups" = mixture_case(3000, 1, 5, 2),
    "3 coordinates, 6 groups" = mixture_case(2000, 3, 6, 0.25)
  )
  for (name in names(cases)) {
    for (tolerance in c(1e-6, 1e-3)) {
      got <- expanding(fast_check(cases[[name]], tolerance))
      expect_identical(got$failed, character(), label = paste(name, tolerance))
      expect_true(got$expanded, label = paste(name, tolerance))
    }
  }
})

test_that("each of the two expansions keeps the guarantees where it is the one run", {
  cases <- list(
    "tensor, 2 coordinates" = list(mixture_case(3000, 2, 8, 0.5), "tensor"),
    "tensor, 1 coordinate" = list(mixture_case(3000, 1, 5, 2), "tensor"),
    "tensor, narrow kernel" = list(mixture_case(2000, 2, 6, 8), "tensor"),
    "offsets, 2 coordinates" = list(mixture_case(3000, 2, 8, 0.5), "offsets")
  )
  for (name in names(cases)) {
    case <- cases[[name]][[1L]]
    expansion <- cases[[name]][[2L]]
    grouping <- read_grouping(case$points, case$groups, "nearest_to_mean", "error")
    fast <- expanding(fast_sums(grouping, case$kernel_factor, 1e-6, TRUE, 1e12), expansion)
    expect_identical(fast$method, expansion, label = name)
    got <- expanding(fast_check(case, 1e-6), expansion)
    expect_identical(got$failed, character(), label = name)
  }
})

test_that("the expansion gives the same bits on every call and under a plan of workers", {
  case <- mixture_case(2000, 2, 6, 0.5, seed = 4)
  run <- function() expanding(Varnholt::conductance(case$points, case$groups, 0.5, tolerance = 1e-6))
  before <- getOption("matprod")
  first <- run()
  # R's own matrix products for the call, the user's choice restored.
  expect_identical(getOption("matprod"), before)
  expect_identical(run(), first)
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(run(), first)
})

test_that("where no certified sum pays or certifies, the tolerance's cut-off decides", {
  cases <- list(
    "few points" = list(mixture_case(600, 2, 4, 0.5), 1e-6),
    "tighter than the direct sums' own error" = list(mixture_case(4500, 6, 5, 0.5), 1e-13),
    "kernel factor 0" = list(mixture_case(1000, 2, 4, 0), 1e-6),
    "tolerance 0" = list(mixture_case(1000, 2, 4, 0.5), 0)
  )
  for (name in names(cases)) {
    case <- cases[[name]][[1L]]
    tolerance <- cases[[name]][[2L]]
    got <- edge_sums(case$points, case$groups, case$kernel_factor, tolerance = tolerance)
    # The cut-off's own result, bit for bit.
    scale <- attr(got, "cutoff_scale")
    expect_false(is.null(scale), label = name)
    want <- edge_sums(case$points, case$groups, case$kernel_factor, cutoff_scale = scale, bounds = TRUE)
    expect_identical(unclass(got)[, ], unclass(want)[, ], label = name)
  }
})

# Wide kernels in three coordinates and many coordinates: no expansion pays,
# the direct sums do.
test_that("where no expansion pays the direct sums keep every guarantee of the tolerance", {
  cases <- list(
    "6 coordinates, chosen" = list(mixture_case(4500, 6, 5, 0.5), NULL),
    "3 coordinates, wide kernel" = list(mixture_case(2000, 3, 6, 1), "direct"),
    "1 coordinate" = list(mixture_case(1500, 1, 4, 2), "direct"),
    "2 coordinates, narrow kernel" = list(mixture_case(1500, 2, 5, 8), "direct")
  )
  for (name in names(cases)) {
    case <- cases[[name]][[1L]]
    forced <- cases[[name]][[2L]]
    grouping <- read_grouping(case$points, case$groups, "nearest_to_mean", "error")
    run <- function(code) if (is.null(forced)) code else expanding(code, forced)
    fast <- run(fast_sums(grouping, case$kernel_factor, 1e-6, TRUE, 1e12))
    expect_identical(fast$method, "direct", label = name)
    for (tolerance in c(1e-9, 1e-6, 1e-3)) {
      got <- run(fast_check(case, tolerance))
      expect_identical(got$failed, character(), label = paste(name, tolerance))
      expect_true(got$expanded, label = paste(name, tolerance))
    }
  }
  # Its own error is far inside the tolerance: every interval is narrow.
  case <- cases[[1L]][[1L]]
  got <- Varnholt::conductance(case$points, case$groups, case$kernel_factor, tolerance = 1e-6)
  expect_true(all(got$conductance_upper - got$conductance_lower <= 1e-8 * got$conductance))
})

test_that("the bounds hold in a seeded search over fragile shapes and kernel factors from 1e-6 to 1e6", {
  used <- 0
  for (seed in 1:8) {
    case <- fast_case(seed, n = 1500L)
    # Odd seeds the tensor expansion wherever it applies, even the cheaper;
    # every third the direct sums.
    got <- expanding(fast_check(case, 1e-6), if (seed %% 3L == 0L) "direct" else if (seed %% 2L == 1L) "tensor")
    used <- used + got$expanded
    expect_identical(got$failed, character(),
                     label = sprintf("seed %d (%s, kernel factor %g)", seed, case$shape, case$kernel_factor))
  }
  # The search reaches the expansion, not only the fallback.
  expect_gt(used, 4)
})

# Far from unit scale the expansions' bounds overflow or underflow to NaN:
# a NaN never fits, and the call falls back instead of stopping.
test_that("coordinates far from unit scale fall back rather than fail", {
  set.seed(1)
  x <- matrix(rnorm(200), 200, 1)
  g <- rep(1:2, each = 100)
  for (expansion in c("offsets", "tensor", "direct")) {
    old <- options(Varnholt.expand_always = TRUE, Varnholt.expansion = expansion)
    for (s in c(1e50, 1e-50)) {
      got <- Varnholt::conductance(x * s, g, 1 / s^2, tolerance = 1e-6)
      exact <- Varnholt::conductance(x * s, g, 1 / s^2)
      expect_true(all(abs(got$cut - exact$cut) <= 1e-6 * exact$cut), label = paste(expansion, s))
      # Both intervals hold the real conductance.
      expect_true(all(got$conductance_lower <= exact$conductance_upper & exact$conductance_lower <= got$conductance_upper),
                  label = paste(expansion, s))
    }
    options(old)
  }
})

# The direct sums' exponential where its error is largest: reduced
# arguments near +-ln(2) / 2, at every scale 2^-k it reaches, and the cut.
test_that("the direct sums' exponential keeps within its stated relative error", {
  weight_of <- function(e) {
    d <- sqrt(e)
    c(.Call("direct_pair_sums", matrix(c(0, d), 2, 1), c(1L, 2L), 1, PACKAGE = "Varnholt")[1L, 2L], d * d)
  }
  set.seed(7)
  half <- log(2) / 2
  exponents <- c(outer(c(-1, 1) * half, 0:1009 * log(2), "+"), runif(2000, 0, 700), 2^-(1:60))
  exponents <- pmax(c(exponents, exponents * (1 + 1e-15), exponents * (1 - 1e-15)), 0)
  worst <- 0
  for (e in exponents) {
    got <- weight_of(e)
    if (!(got[2] < 700)) next
    ratio <- abs(got[1] / exp(-got[2]) - 1)
    worst <- max(worst, ratio)
  }
  # exp() itself is within an ulp of the real value.
  expect_lt(worst + 2 * .Machine$double.eps, Varnholt:::direct_exp_ratio)
  # The reduction's rounding reaches the bound's scale: not far from tight.
  expect_gt(worst, Varnholt:::direct_exp_ratio / 10)
  # From the cut on a weight counts as 0; just below, it is a normal double.
  expect_identical(weight_of(700)[1], 0)
  below <- weight_of(699.9999)
  expect_true(below[1] >= 2^-1022 && abs(below[1] / exp(-below[2]) - 1) < Varnholt:::direct_exp_ratio)
})

# An offset's entries are sums over its cell pairs held sparsely, taken in
# blocks of whole groups (a group with more pairs than a block in runs of
# its cells, its sums carried from run to run): wherever the blocks fall,
# every sum is taken in the same order, so the bits do not move.
test_that("the offsets' sums do not depend on how their cell pairs are cut into blocks", {
  cases <- list("1 coordinate" = mixture_case(1500, 1, 30, 2), "2 coordinates" = mixture_case(1500, 2, 30, 4),
                "3 coordinates" = mixture_case(2000, 3, 6, 0.25))
  for (name in names(cases)) {
    case <- cases[[name]]
    grouping <- read_grouping(case$points, case$groups, "nearest_to_mean", "error")
    run <- function(block) {
      old <- options(Varnholt.pair_block = block)
      on.exit(options(old))
      expanding(fast_sums(grouping, case$kernel_factor, 1e-6, TRUE, 1e12), "offsets")
    }
    whole <- run(NULL)
    expect_identical(whole$method, "offsets", label = name)
    for (block in c(3, 50)) expect_identical(run(block), whole, label = paste(name, "in blocks of", block))
  }
  # The sums in order against rowsum(), from 0 and carried on from a start.
  set.seed(3)
  values <- c(rnorm(300), NaN, Inf, -0, NA, 1e300, -1e300)
  code <- sample(40L, length(values), TRUE)
  expect_identical(sums_in_order(values, code, 45L),
                   { want <- numeric(45); want[sort(unique(code))] <- rowsum(values, code)[, 1L]; want })
  from <- rnorm(45)
  expect_identical(sums_in_order(values, code, 45L, from),
                   unname(rowsum(c(from, values), c(seq_len(45), code))[, 1L]))
})

# Memory of order n + k^2: nothing per box offset may hold a k x k matrix.
# Counted as the allocations of k x k doubles while the offsets' expansion
# plans and sums (R's own record, where R keeps one): the same number
# whether the disc holds 51 offsets or 81.
test_that("the offsets' expansion makes a fixed number of k x k matrices, whatever its offsets", {
  skip_if_not(capabilities("profmem"))
  case <- mixture_case(3000, 2, 60, 8)
  grouping <- read_grouping(case$points, case$groups, "nearest_to_mean", "error")
  k <- length(grouping$members)
  counted <- lapply(c(1e-3, 1e-9), function(tolerance) {
    log <- tempfile()
    on.exit(unlink(log))
    Rprofmem(log, threshold = 8 * k^2)
    fast <- expanding(fast_sums(grouping, case$kernel_factor, tolerance, TRUE, 1e12), "offsets")
    Rprofmem(NULL)
    bytes <- suppressWarnings(as.numeric(sub(" :.*", "", readLines(log))))
    list(offsets = fast$n_offsets, matrices = sum(bytes >= 8 * k^2 & bytes <= 8 * k^2 + 64, na.rm = TRUE))
  })
  offsets <- vapply(counted, `[[`, 0, "offsets")
  matrices <- vapply(counted, `[[`, 0, "matrices")
  expect_gt(offsets[2] - offsets[1], 20)
  expect_lt(matrices[2] - matrices[1], 3)
})

# The tensor expansion's moments are boxes x p^2 x k values: with many
# groups they would pass what a call may hold beside its k x k matrices,
# and it gives up (another method or the cut-off runs) instead.
test_that("with many groups the tensor expansion gives up rather than hold its moments", {
  case <- mixture_case(4500, 2, 400, 0.5)
  grouping <- read_grouping(case$points, case$groups, "nearest_to_mean", "error")
  fast <- expanding(fast_sums(grouping, case$kernel_factor, 1e-6, TRUE, 1e12), "tensor")
  expect_false(identical(fast$method, "tensor"))
  few <- mixture_case(4500, 2, 8, 0.5)
  grouping <- read_grouping(few$points, few$groups, "nearest_to_mean", "error")
  expect_identical(expanding(fast_sums(grouping, few$kernel_factor, 1e-6, TRUE, 1e12), "tensor")$method, "tensor")
})

# Never much slower for asking for less: the planning is costed before it
# runs and may take a tenth of the exact way's time. With 500 groups of
# about 8 points the exact way costs less than the expansions' passes over
# the 500 x 500 matrices would: the call goes the cut-off way before any
# grid of cells is made or any pair summed, with the cut-off way's bits.
test_that("a call whose planning would cost more than it can save falls back before planning", {
  case <- mixture_case(4200, 2, 500, 0.5)
  seen <- new.env()
  quietly <- function(code) invisible(utils::capture.output(suppressMessages(code)))
  for (name in c("cell_grid", "direct_sums")) {
    quietly(trace(name, tracer = bquote(assign(.(name), TRUE, envir = .(seen))), where = asNamespace("Varnholt"),
                  print = FALSE))
  }
  on.exit(for (name in c("cell_grid", "direct_sums")) quietly(untrace(name, where = asNamespace("Varnholt"))))
  got <- Varnholt::conductance(case$points, case$groups, case$kernel_factor, tolerance = 1e-6)
  expect_identical(ls(seen), character())
  old <- options(Varnholt.expansion = "cut-off")
  want <- Varnholt::conductance(case$points, case$groups, case$kernel_factor, tolerance = 1e-6)
  options(old)
  expect_identical(got, want)
  # Where the sums pay the same planning runs.
  fast <- mixture_case(20000, 2, 10, 0.5)
  got <- Varnholt::conductance(fast$points, fast$groups, fast$kernel_factor, tolerance = 1e-6)
  expect_true(exists("cell_grid", envir = seen))
  expect_null(attr(got, "cutoff_scale"))
})

# A group of one member has no pairs: its inside weight is exactly 0 in the
# exact call. It used to take a budget of 0 and send every such call the
# exact way; now it is certified as 0 and the rest as before.
test_that("groups of one member are certified, their inside weight exactly 0", {
  case <- mixture_case(3000, 2, 8, 0.5)
  case$groups[c(5, 17)] <- c(9L, 10L)
  for (expansion in c("tensor", "offsets", "direct")) {
    got <- expanding(fast_check(case, 1e-6), expansion)
    expect_identical(got$failed, character(), label = expansion)
    expect_true(got$expanded, label = expansion)
  }
  grouping <- read_grouping(case$points, case$groups, "nearest_to_mean", "error")
  lone <- match(c("9", "10"), grouping$labels)
  for (expansion in c("tensor", "offsets", "direct")) {
    fast <- expanding(fast_sums(grouping, case$kernel_factor, 1e-6, TRUE, 1e12), expansion)
    expect_identical(fast$method, expansion)
    expect_identical(c(fast$inside[lone], fast$inside_lower[lone], fast$inside_upper[lone]), numeric(6),
                     label = expansion)
  }
})

# Far-apart groups whose entries are tiny beside the tensor expansion's
# terms of either sign: the expansion can leave a sum of positive weights
# below 0. It is reported as at least 0, and its bound still holds.
test_that("the tensor expansion reports no entry below 0, and its bounds still hold", {
  old <- options(Varnholt.expansion = "tensor", Varnholt.expand_always = TRUE)
  on.exit(options(old))
  for (seed in c(8, 20)) {
    set.seed(seed)
    k <- sample(2:8, 1)
    n <- sample(c(4000, 6000), 1)
    m <- sample(1:2, 1)
    spread <- runif(1, 4, 30)
    centres <- matrix(runif(m * k, 0, spread), k)
    g <- sample(k, n, TRUE)
    x <- centres[g, , drop = FALSE] + matrix(rnorm(m * n, sd = runif(1, 0.1, 1)), ncol = m)
    kernel_factor <- exp(runif(1, log(0.1), log(4)))
    tolerance <- 10^runif(1, -4, -0.3)
    grouping <- Varnholt:::read_grouping(x, g, "nearest_to_mean", "error")
    fast <- Varnholt:::fast_sums(grouping, kernel_factor, tolerance, TRUE, 1e12)
    expect_identical(fast$method, "tensor", label = seed)
    expect_true(all(fast$sums >= 0) && all(fast$inside >= 0), label = seed)
    got <- edge_sums(x, g, kernel_factor, tolerance = tolerance)
    exact <- edge_sums(x, g, kernel_factor, Inf, bounds = TRUE)
    expect_true(all(got >= 0), label = seed)
    expect_true(all(abs(got - exact) <= attr(got, "error_bound") + attr(exact, "error_bound")), label = seed)
  }
})
