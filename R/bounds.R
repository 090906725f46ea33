# Certified bounds on the cut-off approximation, and the cut-off a tolerance
# chooses. Every interval here holds both the real-number entry of the
# definition and the package's own exact entry (the routine's sum of n_i n_j
# rounded terms): each rounding step of the routine and of this file is
# covered on the side that holds both, as ARCHITECTURE.md ("The bounds, step
# by step") writes out. In short:
#   - distances are computed with a power-of-two scale, so they neither
#     overflow nor underflow, and carry a relative error of at most
#     (coordinates + 4) units of rounding; every widening below is applied to
#     a distance, never to a difference of distances;
#   - rounding is monotone: where the routine rounds the same operation of a
#     larger operand, this file's rounded value stays on the right side
#     without widening (the exponent from a squared distance, say);
#   - one term's subnormal and overflow effects are covered by an absolute
#     2^-1000, and a sum of N non-negative terms by (1 + u)^N <= exp(N u)
#     above and (1 - u)^N >= 1 - N u below.

unit_roundoff <- 2^-53
ulp <- .Machine$double.eps
absolute_slack <- 2^-1000
tiny_squared <- 2^-900

# Squared distances between the representatives, summed over the coordinates
# in order with group i's point first: the routine's own cut-off test.
representative_squared_distances <- function(points, representatives) {
  r <- points[representatives, , drop = FALSE]
  if (!is.double(r)) storage.mode(r) <- "double"
  k <- length(representatives)
  squared <- matrix(0, k, k)
  for (cc in seq_len(ncol(r))) {
    d <- outer(r[, cc], r[, cc], "-")
    squared <- squared + d * d
  }
  squared
}

# Euclidean norms from a list of coordinate differences (vectors or matrices
# of one shape): each norm is scaled by a power of two near its largest
# difference before squaring, so that it neither overflows nor underflows.
# Its relative error is at most (coordinates + 4) u; NaN stays NaN.
euclidean_norms <- function(differences, shape) {
  if (length(differences) == 0L) return(array(0, shape))
  big <- abs(differences[[1L]])
  for (d in differences[-1L]) big <- pmax(big, abs(d))
  # log2() of a difference within 4e-14 of the largest double rounds to
  # 1024, whose power of two is Inf.
  scale <- 2^pmin(floor(log2(big)), 1023)
  scale[!(big > 0 & big < Inf)] <- 1
  sum_of_squares <- 0
  for (d in differences) {
    scaled <- d / scale
    sum_of_squares <- sum_of_squares + scaled * scaled
  }
  norms <- sqrt(sum_of_squares) * scale
  norms[which(big == Inf)] <- Inf
  array(norms, shape)
}

representative_distances <- function(points, representatives) {
  r <- points[representatives, , drop = FALSE]
  if (!is.double(r)) storage.mode(r) <- "double"
  k <- length(representatives)
  euclidean_norms(lapply(seq_len(ncol(r)), function(cc) outer(r[, cc], r[, cc], "-")), c(k, k))
}

# The largest distance from each group's representative to its members (0
# for an empty group; NaN when a member or the representative misses a
# coordinate).
group_radii <- function(points, members, representatives) {
  k <- length(members)
  sizes <- lengths(members)
  rows <- unlist(members, use.names = FALSE)
  if (length(rows) == 0L) return(numeric(k))
  centre <- rep.int(representatives, sizes)
  coordinates <- seq_len(ncol(points))
  distance <- euclidean_norms(lapply(coordinates, function(cc) {
    as.double(points[rows, cc]) - as.double(points[centre, cc])
  }), length(rows))
  # Infinities of one sign differ by NaN, yet the member's terms are 0
  # against finite points (or NaN, which no bound need hold): an infinite
  # radius holds. Only a missing coordinate makes the radius NaN.
  missing_coordinate <- Reduce(`|`, lapply(coordinates, function(cc) {
    is.na(points[rows, cc]) | is.na(points[centre, cc])
  }), logical(length(rows)))
  distance[is.na(distance) & !missing_coordinate] <- Inf
  group <- rep.int(seq_len(k), sizes)
  # NaN first, so that a group holding one reports it.
  distance[is.na(distance)] <- NaN
  by_size <- order(group, -distance, method = "radix", na.last = FALSE)
  largest <- by_size[!duplicated(group[by_size])]
  radii <- numeric(k)
  radii[group[largest]] <- distance[largest]
  radii
}

# From a lower (upper) bound on the real distance of every member pair to a
# lower (upper) bound on the squared distance the routine computes for it:
# its differences, squares and additions, at most (coordinates + 2) roundings,
# and m subnormal squares of at most 2^-1075 each, which the floor of
# tiny_squared covers.
# A square that overflows stands for a real one past the largest double:
# it is capped there (less the routine's own rounding), not taken as Inf,
# since a tiny kernel factor gives such a distance a real weight near 1.
squared_distance_lower <- function(distance, n_coords) {
  squared <- distance * distance * (1 - (n_coords + 8) * unit_roundoff)
  squared[which(squared < tiny_squared)] <- 0
  cap <- .Machine$double.xmax * (1 - (n_coords + 8) * unit_roundoff)
  squared[which(squared > cap)] <- cap
  squared
}

squared_distance_upper <- function(distance, n_coords) {
  pmax(distance * distance * (1 + (n_coords + 8) * unit_roundoff), tiny_squared)
}

# The routine's exponent is fl(S * twice) with twice = 2 * kernel_factor
# exact. Rounding is monotone, so fl(bound * twice) is on the bound's side of
# it. With twice = 0 a squared distance that overflowed would give Inf * 0:
# the routine's term is then 1 (or NaN), and the bounds take the side that
# holds, 0 below the exponent and Inf above it. Likewise a kernel factor
# above half the largest double makes twice Inf, and a lower bound of 0 on
# the squared distance 0 * Inf: the routine's exponent is then Inf (or NaN),
# and 0 lies below it.
exponent_lower <- function(squared, twice) {
  exponent <- squared * twice
  if (twice == 0) exponent[which(squared == Inf)] <- 0
  if (twice == Inf) exponent[which(squared == 0)] <- 0
  exponent
}

exponent_upper <- function(squared, twice) {
  exponent <- squared * twice
  if (twice == 0) exponent[which(squared == Inf)] <- Inf
  exponent
}

# One term 1 / exp(e) as the routine rounds it (exp within one ulp, one
# division), bounded from a bound on e: R's exp() is the same C library's,
# also within one ulp; 8 u covers the four roundings, 2^-1000 every subnormal
# result and an exp() that overflowed to a term of 0.
term_upper <- function(exponent) exp(-exponent) * (1 + 8 * unit_roundoff) + absolute_slack
term_lower <- function(exponent) pmax(exp(-exponent) * (1 - 8 * unit_roundoff) - absolute_slack, 0)

# N non-negative terms each within [t_lower, t_upper], summed in any order
# (every partial sum rounded once): the sum lies within N t_lower (1 - u)^N
# and N t_upper (1 + u)^N.
entry_upper <- function(pairs, term) pairs * term * exp(pairs * unit_roundoff) * (1 + 8 * unit_roundoff)
entry_lower <- function(pairs, term) pmax(pairs * term * (1 - (pairs + 8) * unit_roundoff), 0)

# For every ordered pair: the interval [lower, upper] that holds the
# package's exact entry, the approximation n_i n_j w(d) itself, and d as the
# routine computes it for its cut-off test. Group i's radius r_i is the
# largest distance from its representative to a member, so by the triangle
# inequality every member pair lies between max(0, D - r_i - r_j) and
# D + r_i + r_j apart, D the representatives' distance.
entry_envelopes <- function(points, grouping, kernel_factor) {
  n_coords <- ncol(points)
  representatives <- grouping$representatives
  squared <- representative_squared_distances(points, representatives)
  relative <- (n_coords + 8) * unit_roundoff
  between <- representative_distances(points, representatives)
  radii <- group_radii(points, grouping$members, representatives) * (1 + relative)
  between_low <- pmin(between * (1 - relative), .Machine$double.xmax * (1 - relative))
  between_high <- between * (1 + relative)
  reach <- outer(radii, radii, "+") * (1 + 4 * unit_roundoff)
  near <- (between_low - reach) * (1 - 4 * unit_roundoff)
  near <- pmax(near, 0)
  far <- (between_high + reach) * (1 + 4 * unit_roundoff)
  sizes <- as.double(lengths(grouping$members))
  pairs <- outer(sizes, sizes)
  twice <- 2 * kernel_factor
  upper <- entry_upper(pairs, term_upper(exponent_lower(squared_distance_lower(near, n_coords), twice)))
  lower <- entry_lower(pairs, term_lower(exponent_upper(squared_distance_upper(far, n_coords), twice)))
  dim(upper) <- dim(lower) <- dim(squared)
  # A member's distance that has no value (a missing coordinate, or the
  # same infinity as the representative) leaves the radii's end alone.
  allowance <- max(member_bounds_always, member_bounds_share * exact_way_seconds(sizes, n_coords, FALSE))
  for (tighter in list(member_envelopes(points, grouping, radii, twice),
                       box_envelopes(points, grouping, twice, allowance))) {
    if (is.null(tighter)) next
    use <- which(!is.na(tighter$upper))
    upper[use] <- pmin(upper[use], tighter$upper[use])
    use <- which(!is.na(tighter$lower))
    lower[use] <- pmax(lower[use], tighter$lower[use])
  }
  # With no pairs, the real and the exact entry are exactly 0, whatever a
  # radius's NaN times 0 pairs made of the bounds.
  lower[pairs == 0] <- upper[pairs == 0] <- 0
  undefined <- shared_infinities(points, grouping$members)
  if (!is.null(undefined)) lower[undefined] <- upper[undefined] <- NaN
  list(distance = sqrt(squared), approximation = pairs / exp(squared * twice),
       lower = lower, upper = upper, row_rounding = row_exact_rounding(sizes, n_coords, twice))
}

# What the pairs a row sums exactly may put between its cut and the real
# one: each exact entry within s real + a of its real sum
# (exact_rounding_bound()), so in all at most s_max times the real cut plus
# the row's a, s_max at the row's largest entry.
row_exact_rounding <- function(sizes, n_coords, twice) {
  k <- length(sizes)
  if (k < 2L) return(list(relative = numeric(k), absolute = numeric(k)))
  ranked <- order(sizes, decreasing = TRUE)
  largest_other <- rep(sizes[ranked[1L]], k)
  largest_other[ranked[1L]] <- sizes[ranked[2L]]
  list(relative = exact_call_slack(sizes * largest_other, n_coords),
       absolute = sizes * (sum(sizes) - sizes) * lost_term_weight(twice, n_coords) * (1 + 4 * unit_roundoff))
}

# Whether each group's members have every coordinate finite.
groups_finite <- function(points, members) {
  vapply(members, function(rows) all(is.finite(points[rows, , drop = FALSE])), NA)
}

# Which pairs of groups hold members at the same infinity in one coordinate
# (both Inf, or both -Inf), as a k x k logical matrix, or NULL for none:
# their difference Inf - Inf has no value, so neither has the exact entry
# (it is NaN), and no interval can hold it. An infinity against a finite
# coordinate or the opposite infinity is an infinite distance, whose weight
# is 0 (at a kernel factor of 0 the exact call's 0 * Inf is NaN, and the
# radii's bounds hold any weight from 0 to 1 there).
shared_infinities <- function(points, members) {
  # Most points hold no infinity at all, which two passes over them show.
  if (!is.double(points) || length(points) == 0L ||
      !anyNA(points) && all(is.finite(range(points)))) return(NULL)
  rows <- unlist(members, use.names = FALSE)
  block <- points[rows, , drop = FALSE]
  if (!any(is.infinite(block))) return(NULL)
  k <- length(members)
  group <- rep.int(seq_len(k), lengths(members))
  plus <- groups_holding(block, group, k, Inf)
  minus <- groups_holding(block, group, k, -Inf)
  shared <- tcrossprod(plus) + tcrossprod(minus) > 0
  diag(shared) <- FALSE
  shared
}

# 1 where group g has a member whose coordinate c is `value`, else 0 (k x m).
groups_holding <- function(block, group, k, value) {
  at <- which(block == value, arr.ind = TRUE)
  held <- matrix(0, k, ncol(block))
  held[cbind(group[at[, 1L]], at[, 2L])] <- 1
  held
}

# |approximation - entry| can be no more than this, for the real entry and
# the exact one, whichever side of the interval the approximation lies on.
approximation_error <- function(approximation, envelope) {
  pmax(approximation - envelope$lower, envelope$upper - approximation) * (1 + 4 * unit_roundoff)
}

# The attributes edge_sums() adds: which entries took the approximation, and
# a bound on each entry's distance from its real value (for an entry summed
# exactly, its rounding). The entries' own intervals, which hold the real
# entry and the reported one, are returned beside the matrix for
# conductance(). With no envelope (NULL) nothing is approximated.
add_bounds <- function(sums, envelope, cutoff, sizes, n_coords, twice, finite_groups) {
  u <- unit_roundoff
  pairs <- outer(as.double(sizes), as.double(sizes))
  values <- unclass(sums)
  attributes(values) <- list(dim = dim(sums))
  bound <- exact_rounding_bound(values, pairs, pairs, n_coords, twice)
  lower <- pmax((values - bound) * (1 - 4 * u), 0)
  upper <- (values + bound) * (1 + 4 * u)
  # The exact call's 0 * Inf (a kernel factor of 0 with a square that
  # overflows, or twice Inf with coincident points) is NaN where every
  # real weight is a number in [0, 1]: between two groups of finite
  # coordinates the interval is then [0, n_i n_j]; its bound stays NaN.
  if (anyNA(values)) {
    finite <- finite_groups()
    valued <- is.na(values) & outer(finite, finite, "&")
    lower[valued] <- 0
    upper[valued] <- pairs[valued]
  }
  diag(bound) <- diag(lower) <- diag(upper) <- 0
  if (is.null(envelope)) {
    approximated <- matrix(FALSE, nrow(sums), ncol(sums))
  } else {
    approximated <- envelope$distance > cutoff
    approximated[is.na(approximated)] <- FALSE
    diag(approximated) <- FALSE
    low <- envelope$lower[approximated]
    high <- envelope$upper[approximated]
    bound[approximated] <- approximation_error(sums[approximated], list(lower = low, upper = high))
    # The interval holds the real and the exact entry; it is widened to the
    # approximation too where that lies outside, so that every figure's
    # interval holds its own value as well (an approximation of NaN, the
    # exact call's where its kernel factor is 0, widens nothing).
    value <- sums[approximated]
    lower[approximated] <- ifelse(is.na(value), low, pmin(low, value))
    upper[approximated] <- ifelse(is.na(value), high, pmax(high, value))
  }
  dimnames(approximated) <- dimnames(bound) <- dimnames(sums)
  attr(sums, "approximated") <- approximated
  attr(sums, "error_bound") <- bound
  list(sums = sums, lower = lower, upper = upper)
}

# A lower bound of every exact entry that, unlike the radii's, stays close
# to the entry when groups are near. The weight is convex in the squared
# distance, so by Jensen's inequality the sum of the n_i n_j terms is at
# least n_i n_j w(M), M the mean squared distance over the member pairs.
# With c_i any centre of group i (here its computed mean), alpha_a = a - c_i
# and beta_b = b - c_j, the mean is exactly
#   q_i + q_j + |c_i - c_j + mean(alpha) - mean(beta)|^2 - |mean(alpha)|^2 - |mean(beta)|^2
# (q the mean of |alpha|^2 over the group), at most
#   q_i + q_j + (|c_i - c_j| + |mean(alpha)| + |mean(beta)|)^2,
# where the mean offsets are as small as the centre's rounding. The rounding
# of q (n + m roundings of non-negative terms), of the mean offset (each
# coordinate within (n + 2) u of the mean |alpha_c|, whose norm is at most
# sqrt(q)), and of the routine's own squared distances and exponents is
# widened into M; Jensen is applied to the routine's exponents, whose mean
# is at most fl(M twice) (1 + 4u).
mean_bound_entries <- function(points, grouping, kernel_factor) {
  members <- grouping$members
  k <- length(members)
  if (k == 0L) return(matrix(0, 0, 0))
  sizes <- lengths(members)
  n_coords <- ncol(points)
  rows <- unlist(members, use.names = FALSE)
  group <- rep.int(seq_len(k), sizes)
  block <- points[rows, , drop = FALSE]
  if (!is.double(block)) storage.mode(block) <- "double"
  per_group <- function(v) {
    totals <- matrix(0, k, NCOL(v))
    present <- sizes > 0L
    totals[present, ] <- rowsum(v, group, reorder = TRUE)
    totals / pmax(sizes, 1)
  }
  centre <- per_group(block)
  offset <- block - centre[group, , drop = FALSE]
  squared <- numeric(length(rows))
  for (cc in seq_len(n_coords)) squared <- squared + offset[, cc] * offset[, cc]
  q <- as.vector(per_group(squared)) * (1 + (sizes + n_coords + 10) * unit_roundoff) + absolute_slack
  mean_offset <- per_group(offset)
  offset_norm <- euclidean_norms(lapply(seq_len(n_coords), function(cc) mean_offset[, cc]), k)
  shift <- (offset_norm * (1 + (n_coords + 8) * unit_roundoff) +
              (sizes + 4) * unit_roundoff * sqrt(q)) * (1 + 4 * unit_roundoff)
  between <- representative_distances(centre, seq_len(k)) * (1 + (n_coords + 8) * unit_roundoff)
  reach <- between + outer(shift, shift, "+")
  mean_square <- (outer(q, q, "+") + reach * reach) * (1 + 8 * unit_roundoff)
  mean_square <- pmax(mean_square * (1 + (n_coords + 8) * unit_roundoff), tiny_squared)
  twice <- 2 * kernel_factor
  exponent <- pmax(exponent_upper(mean_square, twice) * (1 + 4 * unit_roundoff), absolute_slack)
  pairs <- outer(as.double(sizes), as.double(sizes))
  bound <- entry_lower(pairs, term_lower(exponent))
  # Jensen's inequality needs every term's squared distance and exponent
  # finite: no pair can overflow while the pairs' total is below a quarter of
  # the largest double.
  limit <- .Machine$double.xmax / 4
  bound[which(!(pairs * mean_square < limit & pairs * exponent < limit))] <- 0
  bound[is.na(bound)] <- 0
  dim(bound) <- c(k, k)
  bound
}

# A NaN error bound or budget (a missing coordinate) never fits: R's
# comparison gives NA there, not FALSE.
fits_budget <- function(spent, budget) !is.na(spent) & !is.na(budget) & spent <= budget

# The rounding of a row's sums of k bounds, and the share of the tolerance
# its error bounds may take once that rounding is set aside.
row_sum_rounding <- function(k) 4 * (k + 2) * unit_roundoff
tolerance_margin <- function(tolerance, k) {
  rounding <- row_sum_rounding(k)
  tolerance * (1 - rounding) - rounding
}

sum_in_order <- function(x) {
  total <- 0
  for (v in x) total <- total + v
  total
}
