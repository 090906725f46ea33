# Seeded random mutations of valid inputs. Every call must return a value of
# the right shape or raise an R error; under tools/check-memory the sanitizer
# and valgrind builds also see that nothing reads outside an object.

test_that("mutated edge-sum calls return a k x k matrix or raise an R error", {
  set.seed(20261220)
  bad <- list()
  for (case in seq_len(3000)) {
    args <- fuzz_valid_conductance_args()
    n_points <- nrow(args$points)
    for (m in seq_len(sample(1:3, 1))) args <- fuzz_mutate(args, n_points, within = TRUE)
    args <- c(args, list(NULL, NULL, NULL, NULL))
    res <- fuzz_outcome(.Call("conductance_computation", args[[1]], args[[2]], args[[3]],
                              args[[4]], PACKAGE = "Varnholt"))
    if (!inherits(res, "error") && !fuzz_is_square_result(res, args[[1]])) {
      bad[[length(bad) + 1]] <- args
    }
  }
  expect_length(bad, 0)
})

test_that("mutated row-maxima calls return one double per row or raise an R error", {
  set.seed(11)
  bad <- list()
  for (case in seq_len(1500)) {
    m <- if (runif(1) < 0.5) {
      matrix(sample(c(-1, 0, 1, NaN, NA, Inf), 12, replace = TRUE), sample(1:4, 1))
    } else {
      fuzz_pick(fuzz_odd_values)
    }
    if (runif(1) < 0.3) m <- fuzz_mutate(list(m), 3, within = TRUE)[[1]]
    res <- fuzz_outcome(.Call("maximum_of_rows", m, PACKAGE = "Varnholt"))
    if (inherits(res, "error")) next
    rows <- tryCatch(dim(m)[1], error = function(e) NA)
    if (!is.double(res) || !is.null(attributes(res)) || (!is.na(rows) && length(res) != rows)) {
      bad[[length(bad) + 1]] <- m
    }
  }
  expect_length(bad, 0)
})

test_that("mutated native calls return one double or raise an R error", {
  set.seed(12)
  bad <- list()
  for (case in seq_len(500)) {
    args <- fuzz_valid_conductance_args()
    n_points <- nrow(args$points)
    groups <- fuzz_mutate(list(args$group_set[[3]]), n_points, within = TRUE)[[1]]
    k <- length(groups)
    first <- fuzz_pick(list(0L, 1L, k - 1L, k, -1L, NA_integer_, .Machine$integer.max))
    second <- sample(c(0L, max(k - 1L, 0L), k), 1)
    res <- fuzz_outcome(sum_of_edges(args$points, groups, first, second,
                                     cutoff_scale = fuzz_pick(list(0.5, -1, NaN, Inf)),
                                     kernel_factor = fuzz_pick(list(0.5, 1e308, NaN, -Inf))))
    if (!inherits(res, "error") && !(is.double(res) && length(res) == 1)) {
      bad[[length(bad) + 1]] <- list(groups, first, second)
    }
  }
  expect_length(bad, 0)
})

# Inputs that once got past a check while the checks were being written, or
# that a planted fault showed the fuzzer needs: a row one past the last, in the
# last column of a matrix large enough for the sanitizer to see; a dim whose
# third extent is zero (its overrun stays inside R's small-vector pool, where
# no memory tool sees it, so only this error shows it); the largest int as a
# row; a position of NA from a native caller.
test_that("cases that once failed stay errors", {
  big <- matrix(0, 40, 3)
  cases <- list(
    list(quote(.Call("conductance_computation", group_set_of(list(group_of(1, 41), group_of(2, 1))),
                     big, 0.5, 4, PACKAGE = "Varnholt")), "row number 41 is outside 1..40"),
    list(quote(.Call("conductance_computation", group_set_of(list(group_of(41, 1), group_of(2, 1))),
                     big, 0.5, 4, PACKAGE = "Varnholt")), "row number 41 is outside 1..40"),
    list(quote(.Call("conductance_computation", group_set_of(list(group_of(1, 1))),
                     array(0, c(40, 3, 0)), 0.5, 4, PACKAGE = "Varnholt")), "promises 40 x 3 entries"),
    list(quote(.Call("maximum_of_rows", array(0, c(40, 3, 0)), PACKAGE = "Varnholt")), "promises 40 x 3 entries"),
    list(quote(.Call("conductance_computation", group_set_of(list(group_of(.Machine$integer.max, 1))),
                     big, 0.5, 4, PACKAGE = "Varnholt")), "row number 2147483647 is outside"),
    list(quote(sum_of_edges(big, list(group_of(1, 1)), NA, 0)), "position NA is outside 0..0")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
})
