# The definitions in real arithmetic, as plain R loops over multiple-precision
# numbers (Rmpfr, 160 bits): the reference every bound and interval is held
# to. The coordinates and the kernel factor are taken as the exact doubles
# they are; each mpfr operation then rounds at 2^-160 relative, some 10^31
# times finer than a double's rounding, so that the oracle stands for the
# real value wherever a bound is not met to within that. Reported doubles are
# converted to mpfr (exactly) and compared there: a real value may lie
# between two doubles, and rounding it first would hide a bound short by
# less than an ulp.

real_bits <- 160L

real_of <- function(x) Rmpfr::mpfr(as.double(x), real_bits)

# The weights exp(-2 c |a - b|^2) of every ordered pair of rows, as an n x n
# array in column order (an mpfr vector indexed by row + n (column - 1)),
# 0 for a row with itself: the pair of a member with itself is never an
# edge, while copies of one point in two rows are two members, weighing 1.
real_pair_weights <- function(points, kernel_factor) {
  points <- as.matrix(points)
  n <- nrow(points)
  a <- rep(seq_len(n), times = n)
  b <- rep(seq_len(n), each = n)
  squared <- real_of(numeric(n * n))
  for (cc in seq_len(ncol(points))) {
    column <- real_of(points[, cc])
    d <- column[a] - column[b]
    squared <- squared + d * d
  }
  weights <- exp(-((2 * real_of(kernel_factor)) * squared))
  # mpfr's exponent range reaches about exp(-7e8): a 0 here would be the
  # oracle's underflow, not a real weight.
  if (any(weights == 0)) stop("the oracle's weights underflow: the fixture is out of its range")
  weights[a == b] <- real_of(0)
  weights
}

# The weight of all pairs from the rows `from` to the rows `to`.
real_block_sum <- function(weights, n, from, to) sum(weights[outer(from, (to - 1L) * n, "+")])

# mpfr numbers made one at a time, as one vector (assigning into an mpfr
# vector element by element costs a validity check each time).
real_joined <- function(numbers) do.call(c, numbers)

# k x k, diagonal 0: entry [i, j] the weight of all member pairs across.
real_edge_sums <- function(points, groups, kernel_factor, weights = real_pair_weights(points, kernel_factor)) {
  n <- nrow(as.matrix(points))
  k <- length(groups)
  entries <- list()
  for (j in seq_len(k)) {
    for (i in seq_len(k)) {
      entry <- if (i == j) real_of(0) else real_block_sum(weights, n, groups[[i]], groups[[j]])
      entries[[length(entries) + 1L]] <- entry
    }
  }
  Rmpfr::mpfr2array(real_joined(entries), c(k, k))
}

# Each group's weight over the ordered pairs of distinct members.
real_inside_weights <- function(points, groups, kernel_factor, weights = real_pair_weights(points, kernel_factor)) {
  n <- nrow(as.matrix(points))
  inside <- list()
  for (g in seq_along(groups)) inside[[g]] <- real_block_sum(weights, n, groups[[g]], groups[[g]])
  real_joined(inside)
}

# The table's figures from the real entries and inside weights.
real_conductance_table <- function(sums, inside) {
  k <- length(inside)
  cut <- list()
  for (i in seq_len(k)) cut[[i]] <- sum(sums[i, ])
  cut <- real_joined(cut)
  volume <- inside + cut
  rest <- list()
  for (i in seq_len(k)) rest[[i]] <- sum(volume[-i])
  rest <- real_joined(rest)
  conductance <- Rmpfr::pmin(cut / Rmpfr::pmin(volume, rest), real_of(1))
  list(inside = inside, cut = cut, volume = volume, rest = rest, conductance = conductance,
       cut_ratio = cut / volume)
}

# Everything the checks need about one grouping, in one place.
real_figures <- function(points, groups, kernel_factor, weights = real_pair_weights(points, kernel_factor)) {
  sums <- real_edge_sums(points, groups, kernel_factor, weights)
  inside <- real_inside_weights(points, groups, kernel_factor, weights)
  c(list(sums = sums), real_conductance_table(sums, inside))
}

# Where each check holds, as a logical vector (NA counts as failed), with
# the first failing place described in attr(, "first") for the messages.
real_check <- function(ok, describe) {
  ok <- ok & !is.na(ok)
  if (!all(ok)) attr(ok, "first") <- describe(which(!ok)[1L])
  ok
}

real_shown <- function(x) format(Rmpfr::asNumeric(x), digits = 6)

real_in_interval <- function(lower, upper, real) {
  lower <- as.vector(lower)
  upper <- as.vector(upper)
  real <- as.vector(real)
  real_check(real_of(lower) <= real & real <= real_of(upper), function(at) {
    sprintf("[%d]: interval [%s, %s], real %s less lower %s, upper less real %s", at,
            format(lower[at], digits = 17), format(upper[at], digits = 17), real_shown(real[at]),
            real_shown(real[at] - real_of(lower[at])), real_shown(real_of(upper[at]) - real[at]))
  })
}

# |reported - real| <= bound, the difference taken in mpfr (rounded at
# 2^-160 of itself, never cancelled against the bound).
real_in_bound <- function(reported, bound, real) {
  reported <- as.vector(reported)
  bound <- as.vector(bound)
  real <- as.vector(real)
  real_check(abs(real_of(reported) - real) <= real_of(bound), function(at) {
    sprintf("[%d]: reported %s, bound %s, real less reported %s", at, format(reported[at], digits = 17),
            format(bound[at], digits = 6), real_shown(real[at] - real_of(reported[at])))
  })
}

# |reported - real| <= tolerance * real, where the real value is at least
# the smallest normal double: below it no double need lie within a relative
# tolerance of it (between 0 and 2^-1074 none does).
real_in_tolerance <- function(reported, real, tolerance, floor = 0) {
  reported <- as.vector(reported)
  real <- as.vector(real)
  err <- abs(real_of(reported) - real)
  real_check(err <= real_of(tolerance) * real | err <= real_of(floor) | real < real_of(2^-1022), function(at) {
    sprintf("[%d]: reported %s, real %s, relative error %s, tolerance %s", at, format(reported[at], digits = 17),
            real_shown(real[at]), real_shown(err[at] / real[at]), format(tolerance))
  })
}

# Label vector to the list of members the oracle and the package both take
# (groups in increasing label order, as the package orders integer labels).
real_members_of <- function(labels) unname(split(seq_along(labels), labels))

real_off_diagonal <- function(k) row(diag(k)) != col(diag(k))

# The certified methods forced (NULL: the cheapest that certifies), whether
# they pay or not.
with_certified_method <- function(code, method) {
  old <- options(Varnholt.expand_always = TRUE, Varnholt.expansion = method)
  on.exit(options(old))
  force(code)
}

# A reported matrix's entries without its attributes, and its rows summed
# over the columns in order (each group's cut as the package forms it).
real_plain_entries <- function(m) {
  m <- unclass(m)
  attributes(m) <- list(dim = dim(m))
  m
}

real_row_cuts <- function(m) {
  m <- real_plain_entries(m)
  cuts <- numeric(nrow(m))
  for (j in seq_len(ncol(m))) cuts <- cuts + m[, j]
  cuts
}
