test_that("row maxima equal the strict running maximum of each row", {
  set.seed(3)
  with_ties <- matrix(sample(c(-1, 0, 1, 2), 60, replace = TRUE), 6, 10)
  with_na <- with_ties
  with_na[sample(60, 12)] <- NA
  fixtures <- list(
    "random" = matrix(rnorm(7 * 13), 7, 13),
    "ties" = with_ties,
    "NA and NaN scattered" = replace(with_na, c(3, 20), NaN),
    "one column" = matrix(c(3, NaN, -1), 3, 1),
    "one row" = matrix(c(1, 5, 5, -Inf), 1),
    "zero rows" = matrix(0, 0, 4),
    "rows but no columns" = matrix(0, 3, 0),
    "integer" = matrix(c(1L, NA, 5L, 2L, 7L, -3L), 3),
    "logical" = matrix(c(TRUE, FALSE, NA, NA, TRUE, FALSE), 3),
    "infinities" = matrix(c(-Inf, Inf, -Inf, -Inf), 2)
  )
  for (name in names(fixtures)) {
    expect_exact(maximum_of_rows_call(fixtures[[name]]), oracle_row_maxima(fixtures[[name]]),
                     label = name)
  }
})

test_that("rows across several blocks and columns across several bands", {
  set.seed(4)
  m <- matrix(sample(c(-2, -1, 0, -0, 1, 2, NA, NaN, Inf), 2100 * 35, replace = TRUE), 2100, 35)
  expect_exact(maximum_of_rows_call(m), oracle_row_maxima(m))
  expect_exact(maximum_of_rows_call(m[, 1:17]), oracle_row_maxima(m[, 1:17]))
})

test_that("NaN in column 0 sticks, later NaN never wins, and the earliest zero wins", {
  m <- rbind(c(NaN, 1, 2), c(1, NaN, 2), c(3, NaN, 2), c(NA, 4, 5))
  expect_exact(maximum_of_rows_call(m), c(NaN, 2, 3, NA))
  zeros <- maximum_of_rows_call(rbind(c(-0, 0), c(0, -0)))
  expect_exact(1 / zeros, c(-Inf, Inf))
})

test_that("the result is a plain double vector and a zero-column row gives -Inf", {
  m <- matrix(1:6, 2, dimnames = list(c("a", "b"), NULL))
  out <- maximum_of_rows_call(m)
  expect_exact(attributes(out), NULL)
  expect_exact(out, c(5, 6))
  expect_exact(maximum_of_rows_call(matrix(0, 2, 0)), c(-Inf, -Inf))
  expect_exact(maximum_of_rows_call(matrix(0, 0, 0)), numeric())
})

# Every ordered pair of these values, one pair to a row; `shift` turns the
# pairs past the rows, so that over the shifts each pair meets each row, and
# every 64 rows the pairs move on by one more row, so that in a tall matrix
# each pair also falls at every position within a run of 16 rows.
special_values <- c(-1, -0, 0, 1, NA, NaN, Inf, -Inf)
special_pairs <- as.matrix(expand.grid(first = special_values, later = special_values))

# n x k, the pair of row r in columns `at`, -Inf (which never wins) elsewhere.
pair_fixture <- function(n, k, at, shift = 0) {
  r <- seq_len(n) - 1
  pair <- (r + r %/% 64 + shift) %% nrow(special_pairs) + 1
  m <- matrix(-Inf, n, k)
  m[, at[1]] <- special_pairs[pair, 1]
  m[, at[2]] <- special_pairs[pair, 2]
  m
}

# identical() takes -0 for 0; the reciprocals tell them apart.
expect_exact_signed <- function(object, expected, label) {
  expect_exact(object, expected, label = label)
  expect_exact(1 / object, 1 / expected, label = paste(label, "(sign of zero)"))
}

test_that("NA, NaN, signed zeros and infinities keep the rule at every row position", {
  # Row counts around each vector width, a whole run of rows and the rows a
  # run leaves over; columns: the pair first and second, apart with a
  # neutral first column, and across columns 16 and 17.
  placements <- list(
    "columns 1 and 2" = list(k = 2, at = c(1, 2)),
    "columns 2 and 5" = list(k = 5, at = c(2, 5)),
    "columns 1 and 18" = list(k = 18, at = c(1, 18)),
    "columns 16 and 17" = list(k = 18, at = c(16, 17))
  )
  for (n in c(1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33)) {
    for (place in names(placements)) {
      p <- placements[[place]]
      for (shift in seq(0, 63, by = max(1, n))) {
        m <- pair_fixture(n, p$k, p$at, shift)
        expect_exact_signed(maximum_of_rows_call(m), oracle_row_maxima(m),
                            label = sprintf("%d rows, %s, shift %d", n, place, shift))
      }
    }
  }
})

test_that("tall matrices keep the rule in every run of rows and past each block of rows", {
  cases <- list(
    list(n = 100, k = 3, at = c(1, 3)),
    list(n = 1025, k = 2, at = c(1, 2)),
    list(n = 2047, k = 4, at = c(2, 3)),
    list(n = 2049, k = 2, at = c(1, 2)),
    list(n = 2100, k = 18, at = c(1, 17)),
    list(n = 2100, k = 18, at = c(16, 18)),
    list(n = 16384 + 57, k = 18, at = c(1, 17)),
    list(n = 16384 + 57, k = 33, at = c(17, 33))
  )
  for (case in cases) {
    m <- pair_fixture(case$n, case$k, case$at)
    expect_exact_signed(maximum_of_rows_call(m), oracle_row_maxima(m),
                        label = sprintf("%d x %d, pair in columns %d and %d",
                                        case$n, case$k, case$at[1], case$at[2]))
  }
})

test_that("wide matrices of few rows fold every column in order", {
  set.seed(5)
  for (n in c(1, 3, 9, 17, 40)) {
    m <- matrix(sample(c(-2, -1, -0, 0), n * 300, replace = TRUE), n, 300)
    m[sample(n * 300, n * 30)] <- sample(c(NA, NaN), n * 30, replace = TRUE)
    m[seq(1, n, by = 3), 1] <- rep_len(c(NaN, NA), length(seq(1, n, by = 3)))
    expect_exact_signed(maximum_of_rows_call(m), oracle_row_maxima(m),
                        label = sprintf("%d x 300", n))
  }
})
