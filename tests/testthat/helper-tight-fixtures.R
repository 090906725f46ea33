# Fixtures on which one bound at a time is nearly met, and what each is held
# to against the package's own exact call (within its rounding of the real
# values, which the bounds hold) or against the real values themselves. On mixtures the real error sits
# far inside the bounds, so that a bound made short or loose still passes;
# here the points are placed where the bound's own worst case happens.

# The tolerance mode's certified sums with one method forced (NULL: the
# cheapest), paying or not.
with_tight_method <- function(code, method = NULL) {
  old <- options(Varnholt.expand_always = TRUE, Varnholt.expansion = method)
  on.exit(options(old))
  force(code)
}

# Whether |a - e| <= bound in real arithmetic: a - e is split into its
# rounded value s and the rounding error (two-sum, exact in IEEE double), so
# that a bound short of the real difference by less than its rounding is
# seen. Where |s| equals the bound, the error's sign decides.
real_difference_within <- function(a, e, bound) {
  s <- a - e
  v <- s - a
  rounding <- (a - (s - v)) + (-e - v)
  within <- abs(s) < bound | (abs(s) == bound & sign(s) * rounding <= 0)
  within & !is.na(within)
}

plain_matrix <- function(m) {
  m <- unclass(m)
  attributes(m) <- list(dim = dim(m))
  m
}

row_totals <- function(m) {
  totals <- numeric(nrow(m))
  for (j in seq_len(ncol(m))) totals <- totals + m[, j]
  totals
}

# Where two figures' bounds hold the real values, the exact call's results
# are within their own rounding of them: what the certified sums are held to
# against the exact call is their bound plus that rounding.
exact_entry_rounding <- function(exact, sizes, n_coords, twice) {
  pairs <- outer(as.double(sizes), as.double(sizes))
  Varnholt:::exact_rounding_bound(exact, pairs, pairs, n_coords, twice)
}

# The certified sums of `fast_sums()` (NULL where it falls back) against the
# exact call: which guarantees failed, how near the bounds came to the real
# errors (the largest error / bound over the entries and over the inside
# weights), and the inside weights' errors with their signs. The
# certificate is that every row's bounds, and every inside weight's, stay
# within the tolerance of the exact value: the promise the check makes from
# lower bounds.
certified_against_exact <- function(points, groups, kernel_factor, tolerance, method = NULL,
                                    with_inside = TRUE) {
  grouping <- Varnholt:::read_grouping(points, groups, "nearest_to_mean", "error")
  fast <- with_tight_method(Varnholt:::fast_sums(grouping, kernel_factor, tolerance, with_inside, 1e15), method)
  if (is.null(fast)) return(NULL)
  exact <- plain_matrix(edge_sums(points, groups, kernel_factor, Inf))
  sums <- plain_matrix(fast$sums)
  bound <- plain_matrix(fast$bound)
  off <- row(exact) != col(exact)
  sizes <- lengths(grouping$members)
  m <- ncol(grouping$points)
  rounding <- exact_entry_rounding(exact, sizes, m, 2 * kernel_factor)
  failed <- character()
  if (!all(fast$lower[off] - rounding[off] <= exact[off] & exact[off] <= fast$upper[off] + rounding[off])) {
    failed <- c(failed, "entry intervals")
  }
  if (!all(real_difference_within(sums[off], exact[off], bound[off] + rounding[off]))) failed <- c(failed, "entry bounds")
  cut <- row_totals(exact)
  cut_rounding <- row_totals(rounding * off)
  if (!all(abs(row_totals(sums) - cut) <= tolerance * (cut + cut_rounding) + cut_rounding)) failed <- c(failed, "cuts")
  if (!all(row_totals(bound) <= tolerance * (cut + cut_rounding))) failed <- c(failed, "certificate of the cuts")
  err <- abs(sums - exact)[off]
  result <- list(method = fast$method, failed = failed,
                 entry_tightness = max(ifelse(bound[off] > 0, err / bound[off], 0)), inside_tightness = NA)
  if (with_inside) {
    inside <- Varnholt::conductance(points, groups, kernel_factor)$inside
    inside_rounding <- Varnholt:::inside_rounding_bound(inside, sizes, m, 2 * kernel_factor)
    inside_bound <- pmax(fast$inside_upper - fast$inside, fast$inside - fast$inside_lower)
    if (!all(fast$inside_lower - inside_rounding <= inside & inside <= fast$inside_upper + inside_rounding)) {
      result$failed <- c(result$failed, "inside intervals")
    }
    if (!all(abs(fast$inside - inside) <= tolerance * (inside + inside_rounding) + inside_rounding)) {
      result$failed <- c(result$failed, "inside weights")
    }
    if (!all(inside_bound <= tolerance * (inside + inside_rounding))) {
      result$failed <- c(result$failed, "certificate of the inside weights")
    }
  result$inside_tightness <- max(abs(fast$inside - inside) / inside_bound)
    result$inside_error <- fast$inside - inside
  }
  result
}

# Every point on the lower corner of its box of side 1 (the side a kernel
# factor of 0.5 gives): alpha = beta = -1/2 for all, so 2c alpha . beta is
# X = 2c r_A r_B itself and the truncation error of each pair is near its
# bound X^p / p! e^X.
corner_lattice <- function(seed, n = 600L, span = 15L) {
  set.seed(seed)
  x <- matrix(as.double(sample(0:span, n, TRUE)), ncol = 1)
  list(points = x, groups = findInterval(x[, 1], c(0, 5, 10)), kernel_factor = 0.5)
}

# Groups of identical points at box centres (side 1 for kernel factors from
# 0.32 to 1.28): no truncation at all, every exact sum a long run
# of equal terms, whose rounding then is most of the error.
centred_copies <- function(locations, copies, groups, kernel_factor = 0.5) {
  list(points = matrix(rep(locations, each = copies), ncol = 1), groups = rep(groups, each = copies),
       kernel_factor = kernel_factor, locations = locations, copies = copies, location_groups = groups)
}

# The real entries and inside weights of centred_copies(), to 200 bits: each
# pair of locations weighs copies^2 exp(-2 c d^2), a location against itself
# copies (copies - 1).
real_of_copies <- function(case) {
  bits <- 200
  g <- case$location_groups
  k <- max(g)
  n <- case$copies
  entries <- Rmpfr::mpfrArray(0, bits, dim = c(k, k))
  inside <- Rmpfr::mpfr(numeric(k), bits)
  for (a in seq_along(g)) {
    for (b in seq_along(g)) {
      d <- Rmpfr::mpfr(case$locations[a], bits) - Rmpfr::mpfr(case$locations[b], bits)
      w <- if (a == b) Rmpfr::mpfr(n * (n - 1), bits) else n^2 * exp(-2 * Rmpfr::mpfr(case$kernel_factor, bits) * d^2)
      if (g[a] == g[b]) inside[g[a]] <- inside[g[a]] + w else entries[g[a], g[b]] <- entries[g[a], g[b]] + w
    }
  }
  list(entries = entries, inside = inside)
}

# One group of `size` members, the first `far` of them at -R and the rest at
# R, and a second group of one point at 0: every pair across is R apart, so
# Jensen's bound from the means is the entry itself up to the rounding it
# widens for. With the far members first, the sum of the squared offsets
# stays in one binade just above a power of two for most of its additions,
# and the far members' offsets sum to just under 2^j (far = 2^j - 1, |R + c|
# from 1 + 1/1022 to 1 + 1/511, c the centre). R was picked among thousands
# of such by how much both that sum and the sum of the offsets lose towards
# the other group: the rounding of q then takes most of its own widening,
# and the mean offset's rounding must be widened for on its own.
opposite_copies <- function(far, size, R) {
  list(points = matrix(c(rep(-R, far), rep(R, size - far), 0), ncol = 1),
       groups = c(rep(1L, size), 2L))
}
