# Conductances whose weights underflow. A weight below exp(-709.78) is 0 in
# double, so a group whose every pair has an exponent past that has a cut
# and a volume of 0 (or a few subnormal digits), and a conductance of NaN
# (or far from its value), though its real conductance is a number. Scaled
# by the group's largest weight, exp(s_i) with s_i its least exponent, its
# weights are exp(-(e - s_i)), the largest 1, and its cut, inside weight
# and volume are numbers again; the conductance, a ratio, needs no scale
# but the rest's, which the other groups' volumes give. The table's own
# cut, inside and volume columns stay the exact sums; only a group's
# conductance, cut ratio and interval are replaced, where the scaled sums
# bound it more tightly.

# Groups whose cut may be this small have weights near or past underflow.
underflow_cut <- 1e-250
# The pairs summed here at most (a few matrices of them are held), about
# 30 ns each in R.
scaled_pairs_limit <- 4e6

# A group's scaled sums over its members' pairs with every grouped point:
# cut (other groups), inside (its own distinct members), each with a bound
# on its distance from the real value times exp(s), and s.
#   - The exponent: the differences, squares and sum of m coordinates, then
#     the product by 2c, each rounded once: within (m + 4) u, relative, of
#     the real exponent E, plus 2c m 2^-1073 for squares that underflow.
#   - s is the least computed exponent (a double, exact); e - s >= 0 is
#     rounded once more, and exp() is within one ulp: each computed term is
#     within a factor exp(eps) (1 + 3u) of exp(-(E - s)), eps the exponent's
#     bound plus u (e - s).
#   - A term past 745 is 0, below 2^-1074 in the scale.
#   - The sum of N terms: N u of its value more.
scaled_group_sums <- function(block, group, g, c2) {
  u <- unit_roundoff
  m <- ncol(block)
  own <- which(group == g)
  n <- nrow(block)
  exponents <- matrix(0, length(own), n)
  for (cc in seq_len(m)) {
    difference <- outer(block[own, cc], block[, cc], "-")
    exponents <- exponents + difference * difference
  }
  # A squared distance past the largest double would leave the exponent
  # unbounded below (with a small enough c): no scaled sums then.
  if (any(exponents == Inf)) return(NULL)
  exponents <- exponents * c2
  # A member against itself is no pair.
  exponents[cbind(seq_along(own), own)] <- NA
  # The cut and the inside weight each in their own scale: one set by the
  # nearer of them would let the other underflow again.
  sums <- function(columns) {
    e <- exponents[, columns, drop = FALSE]
    if (all(is.na(e))) return(list(s = Inf, value = 0, bound = 0))
    s <- min(e, na.rm = TRUE)
    shifted <- e - s
    terms <- exp(-shifted)
    eps <- (m + 4) * u * 1.01 * e * (1 + (m + 6) * u) + c2 * m * 2^-1073 + u * shifted * 1.01
    slack <- terms * expm1(eps + 3 * u)
    N <- sum(!is.na(terms))
    value <- sum(terms, na.rm = TRUE)
    bound <- (sum(slack, na.rm = TRUE) + N * u * value) * (1 + (N + 8) * u) + N * 2^-1074
    list(s = s, value = value, bound = bound)
  }
  cut <- sums(group != g)
  inside <- sums(group == g)
  if (!is.finite(cut$s) && !is.finite(inside$s)) return(NULL)
  list(cut = cut, inside = inside)
}

# Replaces the conductance of each group whose cut is at most
# underflow_cut and whose conductance is NaN or its interval wide, where the
# scaled sums give it, when all such groups' pairs are at most
# scaled_pairs_limit. `volume_low`, `volume_high` bound every group's real
# volume. In tolerance mode (`replace_value`) the conductance and cut ratio
# themselves are replaced; otherwise only their interval.
rescue_underflow <- function(table, grouping, kernel_factor, volume_low, volume_high, replace_value) {
  sums <- attr(table, "edge_sums")
  cut_upper <- (table$cut + row_sums_in_order(attr(sums, "error_bound"))) * (1 + row_sum_rounding(nrow(table)))
  wide <- is.na(table$conductance) |
    !(table$conductance_upper - table$conductance_lower <= 1e-9 * table$conductance_upper)
  targets <- which(wide & !(cut_upper > underflow_cut) & table$size > 0)
  if (length(targets) == 0L || !(kernel_factor > 0)) return(table)
  sizes <- lengths(grouping$members)
  n <- sum(sizes)
  if (sum(as.double(sizes[targets])) * n > scaled_pairs_limit) return(table)
  rows <- unlist(grouping$members, use.names = FALSE)
  block <- grouping$points[rows, , drop = FALSE]
  if (!is.double(block)) storage.mode(block) <- "double"
  if (!all(is.finite(block))) return(table)
  group <- rep.int(seq_along(sizes), sizes)
  c2 <- 2 * kernel_factor
  scaled <- lapply(targets, function(g) scaled_group_sums(block, group, g, c2))
  for (at in seq_along(targets)) {
    g <- targets[at]
    figures <- scaled[[at]]
    if (is.null(figures)) next
    bounds <- scaled_conductance(figures, g, scaled, targets, volume_low, volume_high)
    if (is.null(bounds)) next
    if (replace_value) {
      table$conductance[g] <- bounds$value
      table$cut_ratio[g] <- bounds$cut_ratio
    }
    table$conductance_lower[g] <- min(bounds$lower, table$conductance[g], na.rm = TRUE)
    table$conductance_upper[g] <- max(bounds$upper, table$conductance[g], na.rm = TRUE)
  }
  if (replace_value) {
    attr(table, "largest_conductance") <- max(table$conductance)
    attr(table, "normalized_cut") <- sum_in_order(table$cut_ratio)
  }
  table
}

# Group g's conductance cut / min(volume, rest) from its scaled sums, and
# its interval, in logarithms: a scaled sum is exp(L), L = log(its value) -
# its s, a scaled group's volume the log-sum of its cut's and inside
# weight's (the table's volume bounds for the others), so that no scale
# need hold them all. Each logarithm, difference
# and exponential is moved outward by a few units of its own rounding
# (`log_down()`, `log_up()`): log() and exp() are within an ulp.
scaled_conductance <- function(figures, g, scaled, targets, volume_low, volume_high) {
  u <- unit_roundoff
  k <- length(volume_low)
  logs <- function(part) {
    c(low = log_down(log_down(log(max(part$value - part$bound, 0) * (1 - 4 * u))) - part$s),
      high = log_up(log_up(log((part$value + part$bound) * (1 + 4 * u))) - part$s),
      value = log(part$value) - part$s)
  }
  volume_of <- function(f) {
    cut <- logs(f$cut)
    inside <- logs(f$inside)
    c(low = log_sum_down(c(cut[["low"]], inside[["low"]])), high = log_sum_up(c(cut[["high"]], inside[["high"]])),
      value = log_sum_value(c(cut[["value"]], inside[["value"]])))
  }
  volume <- vapply(seq_len(k), function(j) {
    at <- match(j, targets)
    if (!is.na(at) && !is.null(scaled[[at]])) return(volume_of(scaled[[at]]))
    c(low = log_down(log(volume_low[j])), high = log_up(log(volume_high[j])),
      value = log((volume_low[j] + volume_high[j]) / 2))
  }, c(low = 0, high = 0, value = 0))
  others <- seq_len(k)[-g]
  rest_low <- log_sum_down(volume["low", others])
  rest_high <- log_sum_up(volume["high", others])
  rest <- log_sum_value(volume["value", others])
  cut <- logs(figures$cut)
  if (anyNA(c(rest_low, rest_high, cut, volume[, g]))) return(NULL)
  # exp() of a large negative number is subnormal or 0, rounded by up to
  # half the least subnormal: the ends move out by that as well.
  lower <- min(max(exp(log_down(cut[["low"]] - min(volume["high", g], rest_high))) * (1 - 4 * u) - 2^-1074, 0), 1)
  upper <- min(exp(log_up(cut[["high"]] - min(volume["low", g], rest_low))) * (1 + 4 * u) + 2^-1074, 1)
  list(value = min(exp(cut[["value"]] - min(volume["value", g], rest)), 1),
       cut_ratio = exp(cut[["value"]] - volume["value", g]), lower = lower, upper = upper)
}

log_sum_value <- function(L) {
  M <- max(L)
  if (!is.finite(M)) return(M)
  M + log(sum(exp(L - M)))
}

# A logarithm or a difference of them moved down (up) past its rounding:
# 4 units of its magnitude and 2^-1070; infinities stay.
log_down <- function(x) ifelse(is.infinite(x), x, x - (4 * unit_roundoff * abs(x) + 2^-1070))
log_up <- function(x) ifelse(is.infinite(x), x, x + (4 * unit_roundoff * abs(x) + 2^-1070))

# log(sum(exp(L))) moved down (up): with M the largest, each exp(L - M) is
# at most 1, within an ulp, and their sum of k terms within (k + 2) u.
log_sum_down <- function(L) {
  M <- max(L)
  if (!is.finite(M)) return(M)
  total <- sum(exp(log_down(L - M)) * (1 - 4 * unit_roundoff)) * (1 - (length(L) + 4) * unit_roundoff)
  log_down(M + log_down(log(total)))
}
log_sum_up <- function(L) {
  M <- max(L)
  if (!is.finite(M)) return(M)
  total <- sum(exp(log_up(L - M)) * (1 + 4 * unit_roundoff)) * (1 + (length(L) + 4) * unit_roundoff)
  log_up(M + log_up(log(total)))
}
