# The direct sums of every pair's approximate weight, each against the
# plain-R loop of helper-direct-oracle.R doing the same roundings in the same
# order: the vector lanes and the scalar tail must give the same bits.

direct_pair_sums <- function(x, ends, c2) {
  .Call("direct_pair_sums", x, ends, c2, PACKAGE = "Varnholt")
}

# Pairs per entry: n_g n_h off the diagonal, n_g (n_g - 1) / 2 on it.
direct_pair_counts <- function(sizes) {
  counts <- outer(as.double(sizes), as.double(sizes))
  diag(counts) <- sizes * (sizes - 1) / 2
  counts
}

test_that("direct sums are the fixed-order sums for every group size, tail and coordinate count", {
  set.seed(21)
  # Groups of 0 .. 9 and 37 rows leave every tail of 0 .. 3 partners after
  # the blocks of four, on and off the diagonal; empty groups first, inside
  # and last.
  layouts <- list(
    c(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 37),
    c(37, 9, 1, 0, 6, 0),
    c(11),
    c(0, 0)
  )
  for (sizes in layouts) {
    ends <- as.integer(cumsum(sizes))
    n <- sum(sizes)
    for (m in c(0, 1, 2, 3, 4, 6)) {
      x <- matrix(stats::rnorm(n * m) * 2^sample(-2:2, n * m, TRUE), n, m)
      # 0.3 keeps most weights well inside (0, 1); at 40 many exponents pass
      # the cut, so zero and nonzero weights share a block of four.
      for (c2 in c(0.3, 40)) {
        expect_exact(direct_pair_sums(x, ends, c2), oracle_direct_pair_sums(x, ends, c2),
                     label = sprintf("groups of %s rows, %d coordinates, c2 = %g",
                                     paste(sizes, collapse = " "), m, c2))
      }
    }
  }
})

test_that("direct sums keep their bits at the extremes of the exponent and the coordinates", {
  set.seed(22)
  below_one <- 1 - 2^-53
  above_one <- 1 + 2^-52
  random <- matrix(stats::rnorm(54), 18, 3)
  close <- cbind(sort(stats::runif(41, 0, 0.05)), stats::runif(41, 0, 0.01))
  tiny <- 2^-1074
  at_cut <- cbind(c(0, -0, 0, 1, below_one, above_one, -1, -below_one, -above_one, below_one,
                    -1, 1))
  cases <- list(
    list(label = "c2 = 0", x = random, sizes = c(5, 0, 9, 4), c2 = 0, ones = TRUE),
    list(label = "c2 = -0", x = random, sizes = c(5, 0, 9, 4), c2 = -0, ones = TRUE),
    list(label = "c2 = 1e-300", x = random, sizes = c(7, 11), c2 = 1e-300),
    list(label = "c2 = 1e6, exponents from 0 past the cut", x = close, sizes = c(13, 28),
         c2 = 1e6),
    list(label = "c2 = 1e6, one coordinate", x = close[, 1, drop = FALSE], sizes = c(41),
         c2 = 1e6),
    # Offsets of j 2^-500: exponents j^2, the last ones past the cut.
    list(label = "c2 = 2^1000, coordinates of order 2^-500",
         x = cbind(c(0:9, 20, 26, 27, 30) * 2^-500), sizes = c(6, 8), c2 = 2^1000),
    list(label = "c2 = 2^1000, identical points and signed zeros",
         x = cbind(c(0, -0, 0, -0, 0, -0, 0), rep(3.75, 7), c(-0, -0, 0, 0, -0, 0, 0)),
         sizes = c(3, 4), c2 = 2^1000, ones = TRUE),
    list(label = "subnormal coordinates and differences, c2 = 2^1000",
         x = cbind(c(0, tiny, -tiny, 3 * tiny, 2^-1022, 2^-1022 + tiny, -2^-1022, 5 * tiny,
                     2^-1030),
                   c(-0, 0, tiny, 2^-1040, -2^-1050, 7 * tiny, 0, -tiny, 2^-1022)),
         sizes = c(4, 5), c2 = 2^1000, ones = TRUE),
    list(label = "subnormal differences, c2 = 1",
         x = cbind(c(2^-1022, 2^-1022 + tiny, 2^-1022 + 9 * tiny, -tiny, 0)), sizes = c(2, 3),
         c2 = 1, ones = TRUE),
    # Three points at 0 against nine at squared distances 1 - 2^-52, 1 and
    # 1 + 2^-51: with c2 near 700 every kept weight is about exp(-700), so
    # the entry counts the exponents below the cut (near_cut per row of the
    # first group), in the blocks of four and the tail alike.
    list(label = "exponents at the cut, c2 = 700", x = at_cut, sizes = c(3, 9), c2 = 700,
         near_cut = 3),
    list(label = "exponents at the cut, c2 just below 700", x = at_cut, sizes = c(3, 9),
         c2 = 700 * below_one, near_cut = 7),
    list(label = "exponents at the cut, c2 just above 700", x = at_cut, sizes = c(3, 9),
         c2 = 700 * above_one, near_cut = 0),
    # Squared distances of 2 - 2^-52 (kept) and 2 (dropped), the rounding of
    # the sum over three coordinates deciding.
    list(label = "exponents at the cut in three coordinates, c2 = 350",
         x = rbind(c(0, 0, 0), c(-0, 0, 0), c(1, 1, 0), c(below_one, 1, 0), c(1, 0, 1),
                   c(0, below_one, 1), c(2^-27, 1, 1), c(1, 2^-27, below_one)),
         sizes = c(2, 6), c2 = 350, near_cut = 3),
    # Coordinates up to 2^500 in magnitude: squares up to 6 2^1002, finite.
    list(label = "coordinates near 2^500, c2 = 2^-1000",
         x = cbind(c(2^500, -2^500, 2^500 * below_one, 0, 2^499, -2^500, 2^500)),
         sizes = c(3, 4), c2 = 2^-1000),
    list(label = "coordinates near 2^500, c2 = 1e-300",
         x = cbind(c(2^500, -2^500, 2^500 * below_one, 0, 2^499), c(-2^500, 2^500, 0, 2^500, 0)),
         sizes = c(2, 3), c2 = 1e-300),
    list(label = "coordinates at 2^500 in six coordinates, c2 = 2^1000 (infinite exponents)",
         x = matrix(c(2^500, -2^500, 2^500, -2^500, 2^500)[c(1:5, 5:1, 2:5, 1, 1:5, 5:1, 2:5, 1)],
                    5, 6),
         sizes = c(2, 3), c2 = 2^1000),
    list(label = "coordinates at 2^500 in six coordinates, c2 = 2^-1006",
         x = matrix(c(2^500, -2^500, 2^500, -2^500, 0)[c(1:5, 5:1, 2:5, 1, 1:5, 5:1, 2:5, 1)],
                    5, 6),
         sizes = c(5), c2 = 2^-1006)
  )
  for (case in cases) {
    ends <- as.integer(cumsum(case$sizes))
    got <- direct_pair_sums(case$x, ends, case$c2)
    expect_exact(got, oracle_direct_pair_sums(case$x, ends, case$c2), label = case$label)
    if (isTRUE(case$ones)) {
      expect_exact(got, direct_pair_counts(case$sizes), label = paste(case$label, "(all weights 1)"))
    }
    if (!is.null(case$near_cut)) {
      expect_equal(got[1, 2], case$sizes[1] * case$near_cut * exp(-700), tolerance = 1e-12,
                   label = paste(case$label, "(weights kept below the cut)"))
    }
  }
  # The cut itself, on one pair: e = 700 weighs 0, the double below it
  # about exp(-700), a normal number.
  pair <- matrix(c(0, 1))
  expect_identical(direct_pair_sums(pair, 2L, 700)[1, 1], 0)
  expect_identical(direct_pair_sums(pair, 2L, 700 * above_one)[1, 1], 0)
  just_below <- direct_pair_sums(pair, 2L, 700 * below_one)[1, 1]
  expect_lt(abs(just_below / exp(-700 * below_one) - 1), 1e-14)
})

test_that("direct sums over groups done in several blocks of rows are the fixed-order sums", {
  set.seed(23)
  # With 400 coordinates the 150-row group is done against itself in blocks
  # of 68 rows; the result must not depend on where they end.
  sizes <- c(150, 40)
  ends <- as.integer(cumsum(sizes))
  x <- matrix(stats::rnorm(190 * 400, sd = 0.05), 190, 400)
  expect_exact(direct_pair_sums(x, ends, 0.25), oracle_direct_pair_sums(x, ends, 0.25))
})

test_that("direct sums are the sums of exp(-c2 d^2) over the pairs, each unordered pair once", {
  set.seed(24)
  sizes <- c(71, 0, 1, 128)
  group <- rep(seq_along(sizes), sizes)
  x <- matrix(stats::runif(600), 200, 3)
  c2 <- 4
  d2 <- outer(x[, 1], x[, 1], "-")^2 + outer(x[, 2], x[, 2], "-")^2 +
    outer(x[, 3], x[, 3], "-")^2
  w <- exp(-c2 * d2)
  expected <- matrix(0, 4, 4)
  for (g in seq_along(sizes)) {
    for (h in seq_along(sizes)) {
      block <- w[group == g, group == h, drop = FALSE]
      expected[g, h] <- if (g == h) sum(block[upper.tri(block)]) else sum(block)
    }
  }
  got <- direct_pair_sums(x, as.integer(cumsum(sizes)), c2)
  expect_identical(got, t(got))
  expect_true(all(abs(got - expected) <= 1e-10 * expected), label = "every entry within 1e-10")
  expect_identical(got[2, ], numeric(4))
  expect_identical(got[3, 3], 0)
})

test_that("malformed input to the direct sums is an R error naming the argument", {
  x0 <- matrix(as.double(1:8), 4, 2)
  sums <- function(x = x0, ends = c(2L, 4L), c2 = 0.5) direct_pair_sums(x, ends, c2)
  cases <- list(
    list(quote(sums(x = matrix(1:8, 4, 2))), "x"),
    list(quote(sums(x = matrix(TRUE, 4, 2))), "x"),
    list(quote(sums(x = matrix("a", 4, 2))), "x"),
    list(quote(sums(x = matrix(1i, 4, 2))), "x"),
    list(quote(sums(x = as.double(1:4))), "x"),
    list(quote(sums(x = list(1, 2, 3, 4))), "x"),
    list(quote(sums(x = NULL)), "x"),
    list(quote(sums(x = array(0, c(4, 2, 0)))), "x"),
    list(quote(sums(x = replace(x0, 3, NA))), "x"),
    list(quote(sums(x = replace(x0, 5, NaN))), "x"),
    list(quote(sums(x = replace(x0, 8, Inf))), "x"),
    list(quote(sums(x = replace(x0, 1, -Inf))), "x"),
    list(quote(sums(x = replace(x0, 6, 2^501))), "x"),
    # So many coordinates at 2^500 would overflow the squared distance.
    list(quote(sums(x = matrix(0, 2, 2^20 + 1), ends = 2L)), "x"),
    list(quote(sums(x = replace(x0, 2, -2^500 * (1 + 2^-52)))), "x"),
    list(quote(sums(ends = c(2, 4))), "ends"),
    list(quote(sums(ends = integer())), "ends"),
    list(quote(sums(ends = NULL)), "ends"),
    list(quote(sums(ends = c(3L, 2L, 4L))), "ends"),
    list(quote(sums(ends = c(-1L, 4L))), "ends"),
    list(quote(sums(ends = c(2L, 5L))), "ends"),
    list(quote(sums(ends = c(5L, 4L))), "ends"),
    list(quote(sums(ends = c(1L, 3L))), "ends"),
    list(quote(sums(ends = c(2L, NA))), "ends"),
    list(quote(sums(ends = c(NA, 4L))), "ends"),
    list(quote(sums(x = matrix(0, 0, 1), ends = integer(46341))), "ends"),
    list(quote(sums(c2 = 1L)), "c2"),
    list(quote(sums(c2 = TRUE)), "c2"),
    list(quote(sums(c2 = "1")), "c2"),
    list(quote(sums(c2 = NULL)), "c2"),
    list(quote(sums(c2 = numeric())), "c2"),
    list(quote(sums(c2 = c(0.5, 0.5))), "c2"),
    list(quote(sums(c2 = NA_real_)), "c2"),
    list(quote(sums(c2 = NaN)), "c2"),
    list(quote(sums(c2 = -1)), "c2"),
    list(quote(sums(c2 = -2^-1074)), "c2"),
    list(quote(sums(c2 = Inf)), "c2"),
    list(quote(sums(c2 = -Inf)), "c2"),
    list(quote(sums(c2 = 2^1001)), "c2"),
    list(quote(sums(c2 = 2^1000 * (1 + 2^-52))), "c2")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), paste0("^", case[[2]], ": "), label = deparse(case[[1]]))
  }
  # The limits themselves are accepted.
  edge <- replace(x0, c(2, 6), c(-2^500, 2^500))
  expect_exact(sums(x = edge, c2 = 2^1000), oracle_direct_pair_sums(edge, c(2L, 4L), 2^1000))
  expect_exact(sums(x = matrix(0, 0, 1), ends = integer(3)), matrix(0, 3, 3))
})

test_that("direct sums survive a garbage collection at every allocation", {
  set.seed(25)
  x <- matrix(stats::rnorm(14), 7, 2)
  ends <- c(3L, 3L, 7L)
  expected <- oracle_direct_pair_sums(x, ends, 0.8)
  got <- with_gctorture(.Call("direct_pair_sums", x, ends, 0.8, PACKAGE = "Varnholt"))
  failed <- tryCatch(with_gctorture(.Call("direct_pair_sums", x, c(3L, 2L, 7L), 0.8,
                                          PACKAGE = "Varnholt")), error = conditionMessage)
  expect_exact(got, expected)
  expect_match(failed, "^ends")
})
