# The tolerance mode's direct sums: every pair's weight, each from an
# exponential of certified relative error, each unordered pair once, in a
# fixed order (the routine direct_pair_sums, reached by name). Where the
# kernel is wide against the data, or there are many coordinates, no
# expansion pays, but these cost a fraction of the exact call's terms.
# ARCHITECTURE.md ("The direct sums, step by step") derives the bounds.

# Their cost model, beside the exact call's per coordinate, is in
# R/work_estimates.R (direct_sums_cost(), exact_term_seconds()).

# The routine takes coordinates up to 2^500 in magnitude, at most 2^20 of
# them, and twice the kernel factor up to 2^1000: every square and sum is
# then finite.
direct_applies <- function(x, kernel_factor) {
  ncol(x) <= 2^20 && 2 * kernel_factor <= 2^1000 && (length(x) == 0L || max(abs(x)) <= 2^500)
}

# The approximate exponential's relative error, for a computed exponent e
# below 700 (step 2): the reduced argument's rounding eps_r, Horner's rule
# on degree 9 (gamma_18, from 2 x 9 roundings), the coefficients' own
# rounding and the Taylor remainder, all relative to exp(r) >= exp(-R0).
direct_exp_ratio <- local({
  u <- 2^-53
  R0 <- 0.3466
  eps_r <- 0.6932 * u + 3.5e-23
  gamma18 <- 18 * u / (1 - 18 * u)
  (exp(2 * R0) * (gamma18 * (1 + u) + u + R0^10 / factorial(10)) + expm1(eps_r)) * 1.01
})

# The direct sums with their error bounds about the real sums, or NULL
# where the tolerance is too tight for them. x holds the points sorted by
# group (sizes).
direct_sums <- function(x, sizes, kernel_factor, tolerance, with_inside) {
  u <- unit_roundoff
  k <- length(sizes)
  m <- ncol(x)
  c2 <- 2 * kernel_factor
  # Step 1: each kept term's exponent within a factor exp(+-lambda) of the
  # real one; a dropped term (exponent 700 or more) weighs below 2^-1009.
  lambda <- expm1((m + 3) * u) * 701 * (1 + 4 * u) + (m * c2 + 1) * 2^-1073
  rho_term <- ((1 + direct_exp_ratio) * exp(lambda) - 1) * (1 + 4 * u)
  # No entry's bound is below its terms' own error and its additions' (step
  # 3): where those alone exceed the tolerance in some row, whose least
  # depth is at its smallest other group, nothing is summed.
  ranked <- order(sizes)
  other <- rep(as.double(sizes[ranked[1L]]), k)
  if (k > 1L) other[ranked[1L]] <- sizes[ranked[2L]]
  least_depth <- pmax(sizes + ceiling(other / 4), other + ceiling(sizes / 4)) + 2
  if (any(expm1(least_depth * u) + rho_term >= tolerance_margin(tolerance, k))) return(NULL)
  values <- .Call("direct_pair_sums", x, as.integer(cumsum(sizes)), c2, PACKAGE = "Varnholt")
  sizes <- as.double(sizes)
  # Step 3: a term's additions, its lane's (a quarter of the partner
  # group), the lanes' two, then one per row of the outer group.
  depth <- outer(sizes, ceiling(sizes / 4), "+") + 2
  depth <- pmax(depth, t(depth))
  gamma <- expm1(depth * u) * (1 + 4 * u)
  terms <- outer(sizes, sizes)
  diag(terms) <- sizes * (sizes - 1) / 2
  err <- ((gamma + rho_term) / ((1 - gamma) * (1 - rho_term)) * values + 3 * terms * absolute_slack) *
    (1 + 16 * u)
  inside <- 2 * diag(values)
  inside_err <- 2 * diag(err)
  sums <- values
  diag(sums) <- 0
  diag(err) <- 0
  none <- matrix(0, k, k)
  certified <- certified_entries(sums, err, inside, inside_err, sizes, m, tolerance, with_inside,
                                 none, numeric(k))
  if (is.null(certified)) return(NULL)
  c(certified, list(box_side = NA_real_, orders = 0L, n_offsets = 0L, moment_columns = 0,
                    method = "direct"))
}
