line3 <- matrix(c(0, 1, 3, 0, 0, 0), 3, 2)
two_groups <- list(group_of(1, c(1, 2)), group_of(3, 3))

test_that("the worked example takes the exact branch below the cut-off and the approximation above it", {
  exact <- conductance(group_set_of(two_groups), line3, 0.5, 4)
  approx <- suppressWarnings(capture.output(
    value <- conductance(group_set_of(two_groups), line3, 0.5, 2)))
  expect_exact(exact[1, 2], 1 / exp(9) + 1 / exp(4))
  expect_exact(value[1, 2], 2 / exp(9))
  expect_exact(value[2, 1], 2 / exp(9))
})

# Each fixture: points, groups, cut-off scale, kernel factor, betaa.
fixture <- function(points, groups, cutoff_scale = 1, kernel_factor = 0.5, betaa = 4) {
  list(points = points, group_set = group_set_of(groups, cutoff_scale),
       kernel_factor = kernel_factor, betaa = betaa)
}
on_x_axis <- function(...) cbind(c(...), 0)
clusters <- random_fixture(1, 40, 3, 7, spread = 2)
wide <- random_fixture(2, 25, 9, 4, spread = 1)
with_nan <- line3
with_nan[1, 2] <- NaN
with_inf <- line3
with_inf[3, 1] <- Inf
with_member_nan <- line3
with_member_nan[2, 1] <- NaN
# NA and NaN in the same coordinate: the difference carries the payload of
# its first operand, so S(a, b) is NA where S(b, a) is NaN.
na_nan <- matrix(c(NA, NaN), 2, 1)
mixed_nan <- matrix(c(NA, 1, NaN, 2, NaN, 0, 3, NA, 1, 1, NA, NaN), 6, 2)

fixtures <- list(
  "mixed branches over random clusters" = fixture(clusters$points, clusters$groups, 1.2),
  "every pair exact" = fixture(clusters$points, clusters$groups, 1e6),
  "every pair cut off" = fixture(clusters$points, clusters$groups, -1),
  "nine coordinates" = fixture(wide$points, wide$groups, 0.6, 0.3),
  "distance equal to the cut-off is exact" =
    fixture(rbind(c(0, 0), c(3, 4)), list(group_of(1, 1:2), group_of(2, 2)), 1.25),
  "distance just above the cut-off is cut off" =
    fixture(rbind(c(0, 0), c(3, 4)), list(group_of(1, 1:2), group_of(2, 2)), 1.25 - 2^-52),
  "NaN in a representative goes exact" = fixture(with_nan, two_groups, 0),
  "NaN in a member" = fixture(with_member_nan, two_groups, 10),
  "infinite coordinate" = fixture(with_inf, two_groups, 10),
  "NA against NaN" = fixture(na_nan, list(group_of(1, 1), group_of(2, 2)), 0.5),
  "NA and NaN among several members" =
    fixture(mixed_nan, list(group_of(2, c(1, 2, 6)), group_of(4, c(3, 5, 4)), group_of(1, c(6, 1))), 10),
  "infinite coordinate, cut off" = fixture(with_inf, list(group_of(3, 1), group_of(1, 2:3)), 0),
  "empty groups in both branches" =
    fixture(on_x_axis(0, 1, 9), list(group_of(1, integer()), group_of(2, 1:2),
                                     group_of(3, integer())), 0.5),
  "no coordinates, exact" = fixture(matrix(0, 3, 0), list(group_of(1, 1:3), group_of(2, 2:1))),
  "no coordinates, three groups" =
    fixture(matrix(0, 4, 0), list(group_of(1, 1:3), group_of(2, 2:1), group_of(4, c(4, 1)))),
  "no coordinates, negative cut-off" =
    fixture(matrix(0, 3, 0), list(group_of(1, 1:3), group_of(2, 2:1)), betaa = -1),
  "zero coordinates everywhere" = fixture(matrix(0, 4, 2), list(group_of(1, 1:4), group_of(4, 3))),
  "integer points and scalars" = fixture(matrix(c(0L, 2L, 5L, 1L, 1L, 3L), 3), two_groups, 1, 1L, 4L),
  "huge kernel factor" = fixture(clusters$points, clusters$groups, 1.2, 1e308),
  "negative kernel factor" = fixture(clusters$points, clusters$groups, 1.2, -400),
  "tiny kernel factor" = fixture(clusters$points, clusters$groups, 1.2, 5e-324),
  "zero kernel factor" = fixture(clusters$points, clusters$groups, 1.2, 0),
  "NaN kernel factor" = fixture(clusters$points, clusters$groups, 1.2, NaN),
  "only the first entry of the scalars" = fixture(clusters$points, clusters$groups, 1.2, c(0.5, 9), c(4, -1)),
  "one group" = fixture(line3, two_groups[1]),
  "no groups" = fixture(line3, list())
)

# Exponents 2 * kernel_factor * S around 710 with S = 1: exp overflows from
# 709.78..., so the terms just below it are subnormal and those above it zero.
overflow_line <- on_x_axis(0, 1, 0.5, 1)
overflow_groups <- list(group_of(1, c(1, 3)), group_of(2, c(2, 4, 3)))
for (kf in c(354.5, 354.89135644669199, 355 - 2^-44, 355, 355 + 2^-44, 1e300, Inf)) {
  fixtures[[sprintf("exponent %.17g, exact", 2 * kf)]] <-
    fixture(overflow_line, overflow_groups, 10, kf)
  fixtures[[sprintf("exponent %.17g, cut off", 2 * kf)]] <-
    fixture(overflow_line, overflow_groups, 0.1, kf)
}

test_that("every entry equals the definition, bit for bit", {
  for (name in names(fixtures)) {
    f <- fixtures[[name]]
    capture.output(got <- conductance(f$group_set, f$points, f$kernel_factor, f$betaa))
    expect_exact(got, oracle_conductance(f$group_set, f$points, f$kernel_factor, f$betaa),
                     label = name)
  }
})

test_that("the fixtures reach both branches, and exact entries differ from their mirror", {
  f <- fixtures[["mixed branches over random clusters"]]
  x <- f$points
  reps <- vapply(f$group_set[[3]], function(g) g[[1]][1], 1L)
  d <- as.matrix(dist(x[reps, ]))
  expect_true(any(d > 1.2 * 4) && any(d[upper.tri(d)] <= 1.2 * 4))
  # Summed in its own order, an exact entry need not equal its mirror: a
  # routine that copied (i, j) into (j, i) would fail the oracle here.
  exact <- fixtures[["every pair exact"]]
  m <- oracle_conductance(exact$group_set, exact$points, exact$kernel_factor, exact$betaa)
  expect_false(identical(m, t(m)))
  expect_exact(conductance(exact$group_set, exact$points), m)
})

test_that("an entry with NA against NaN has the payload of its first group's member minus its second's", {
  gs <- group_set_of(list(group_of(1, 1), group_of(2, 2)), 0.5)
  m <- conductance(gs, na_nan)
  expect_exact(nan_kind(c(m[1, 2], m[2, 1])), c(na_minus_nan, nan_minus_na))
  # More coordinates than the distance loop gathers: the terms are then
  # computed one pair at a time, and still shared between the two entries.
  wide <- matrix(0, 4, 1600)
  wide[1, 5] <- NA
  wide[3, 5] <- NaN
  gs_wide <- group_set_of(list(group_of(1, 1:2), group_of(3, 3:4)), 1e9)
  m_wide <- conductance(gs_wide, wide)
  expect_exact(m_wide, oracle_conductance(gs_wide, wide, 0.5, 4))
  expect_exact(nan_kind(c(m_wide[1, 2], m_wide[2, 1])), c(na_minus_nan, nan_minus_na))
})

test_that("the diagonal is exactly zero, whatever the groups hold", {
  x <- matrix(c(NaN, 1, Inf, 0, 0, 0), 3)
  m <- conductance(group_set_of(list(group_of(1, 1:3), group_of(2, c(2, 2)))), x)
  expect_exact(diag(m), c(0, 0))
  expect_exact(dim(conductance(group_set_of(list()), x)), c(0L, 0L))
})

test_that("the betaa notice is printed exactly when betaa is not 4, once per call", {
  gs <- group_set_of(clusters$groups, 1.2)
  x <- clusters$points
  expect_exact(capture.output(invisible(conductance(gs, x, 0.5, 4))), character())
  expect_exact(capture.output(invisible(conductance(gs, x, 0.5, 4L))), character())
  expect_exact(capture.output(invisible(conductance(gs, x, 0.5, 2))), "       betaa = 2.000000")
  expect_exact(capture.output(invisible(conductance(gs, x, 0.5, -0.1234567))),
                   "       betaa = -0.123457")
  expect_exact(capture.output(invisible(conductance(group_set_of(list()), x, 0.5, 3))),
                   "       betaa = 3.000000")
  for (odd in list(NA, NaN, NA_real_, Inf)) {
    out <- capture.output(invisible(conductance(gs, x, 0.5, odd)))
    expect_length(out, 1)
    expect_match(out, "^       betaa = -?(nan|inf)$")
  }
  # The notice comes before the points are read.
  out <- capture.output(expect_error(conductance(gs, 1:3, 0.5, 5), "dim attribute"))
  expect_exact(out, "       betaa = 5.000000")
})

test_that("a group set with more elements than four, or integers in unused slots, is fine", {
  gs <- c(group_set_of(two_groups), list("extra"))
  gs[[2]] <- "unused"
  expect_exact(conductance(gs, line3), oracle_conductance(gs, line3, 0.5, 4))
})
