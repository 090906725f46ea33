# Certified bounds on the cut-off approximation. Group i's radius r_i is the
# largest distance from its representative to a member, so by the triangle
# inequality every member pair of groups i and j lies between
# max(0, d - r_i - r_j) and d + r_i + r_j apart, d the representatives'
# distance; the weight falls with the distance, so the exact entry lies
# between n_i n_j w(d + r_i + r_j) and n_i n_j w(max(0, d - r_i - r_j)).
# Each end is widened for rounding, so that it holds against the package's
# own exact sum: the distances by (coordinates + 8) ulps (the squared
# distances of the sum's terms are rounded at each coordinate), the weight
# by its exponent's ulps (an exponent e carries e ulps into exp), and the
# whole by the summation error of n_i n_j additions of non-negative terms.

ulp <- .Machine$double.eps

# Squared distances between the representatives, summed over the coordinates
# in order with group i's point first, as the routine does.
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

# The largest distance from each group's representative to its members (0
# for an empty group; NaN when a member or the representative misses a
# coordinate).
group_radii <- function(points, members, representatives) {
  k <- length(members)
  sizes <- lengths(members)
  rows <- unlist(members, use.names = FALSE)
  if (length(rows) == 0L) return(numeric(k))
  centre <- rep.int(representatives, sizes)
  squared <- numeric(length(rows))
  for (cc in seq_len(ncol(points))) {
    d <- as.double(points[rows, cc]) - as.double(points[centre, cc])
    squared <- squared + d * d
  }
  distance <- sqrt(squared)
  group <- rep.int(seq_len(k), sizes)
  # NaN first, so that a group holding one reports it.
  distance[is.na(distance)] <- NaN
  by_size <- order(group, -distance, method = "radix", na.last = FALSE)
  largest <- by_size[!duplicated(group[by_size])]
  radii <- numeric(k)
  radii[group[largest]] <- distance[largest]
  radii
}

# For every ordered pair: the interval [lower, upper] that holds the
# package's exact entry, and the approximation n_i n_j w(d) itself.
entry_envelopes <- function(points, grouping, kernel_factor) {
  squared <- representative_squared_distances(points, grouping$representatives)
  distance <- sqrt(squared)
  radii <- group_radii(points, grouping$members, grouping$representatives)
  sizes <- as.double(lengths(grouping$members))
  pairs <- outer(sizes, sizes)
  reach <- outer(radii, radii, "+")
  widen <- (ncol(points) + 8) * ulp
  near <- pmax(distance - reach, 0) * (1 - widen)
  far <- (distance + reach) * (1 + widen)
  twice <- 2 * kernel_factor
  near_exponent <- near * near * twice
  far_exponent <- far * far * twice
  upper <- pairs / exp(near_exponent) * (1 + (near_exponent + 8) * ulp)
  lower <- pairs / exp(far_exponent) * (1 - (far_exponent + 8) * ulp)
  summation <- pairs * ulp
  tiny <- pairs * 2^-1070
  list(distance = distance,
       approximation = pairs / exp(squared * twice),
       lower = pmax(lower - summation * upper - tiny, 0),
       upper = upper * (1 + summation) + tiny)
}

# |approximation - exact entry| can be no more than this.
approximation_error <- function(approximation, envelope) {
  pmax(approximation - envelope$lower, envelope$upper - approximation)
}

# The attributes edge_sums() adds: which entries took the approximation, and
# a bound on each entry's distance from its exact value (0 where exact).
add_bounds <- function(sums, envelope, cutoff) {
  approximated <- envelope$distance > cutoff
  approximated[is.na(approximated)] <- FALSE
  diag(approximated) <- FALSE
  bound <- matrix(0, nrow(sums), ncol(sums))
  bound[approximated] <- approximation_error(sums[approximated], lapply(envelope, `[`, approximated))
  dimnames(approximated) <- dimnames(bound) <- dimnames(sums)
  attr(sums, "approximated") <- approximated
  attr(sums, "error_bound") <- bound
  sums
}

# A lower bound of every exact entry that, unlike the radii's, stays close
# to the entry when groups are near: the weight is convex in the squared
# distance, so by Jensen's inequality an entry is at least n_i n_j w(m_ij),
# m_ij the mean squared distance over its member pairs. With c_i a centre of
# group i (the mean of its members), u_a = |a - c_i| for a member a and
# D = |c_i - c_j|, every pair has S(a, b) <= (u_a + D + u_b)^2, and the mean
# of that over the pairs is
#   q_i + q_j + D^2 + 2 D (m_i + m_j) + 2 m_i m_j,
# q and m the means of u^2 and u over a group: an upper bound of m_ij for
# any centres. Each quantity is non-negative, so widening the result by a
# relative slack covers the rounding of all of them; the exponent is widened
# as the routine's own terms round (each squared distance by (coordinates +
# 1) ulps), and the sum by its n_i n_j additions.
mean_bound_entries <- function(points, grouping, kernel_factor) {
  members <- grouping$members
  k <- length(members)
  sizes <- lengths(members)
  rows <- unlist(members, use.names = FALSE)
  group <- rep.int(seq_len(k), sizes)
  block <- points[rows, , drop = FALSE]
  if (!is.double(block)) storage.mode(block) <- "double"
  centre <- rowsum(block, factor(group, levels = seq_len(k))) / pmax(sizes, 1)
  offset <- block - centre[group, , drop = FALSE]
  squared <- numeric(length(rows))
  for (cc in seq_len(ncol(block))) squared <- squared + offset[, cc] * offset[, cc]
  per_group <- function(v) as.vector(rowsum(v, factor(group, levels = seq_len(k)))) / pmax(sizes, 1)
  q <- per_group(squared)
  m <- per_group(sqrt(squared))
  between <- sqrt(representative_squared_distances(centre, seq_len(k)))
  mean_square <- outer(q, q, "+") + between * between + 2 * between * outer(m, m, "+") + 2 * outer(m, m)
  slack <- 1 + 16 * (max(sizes, 1) + ncol(points) + 16) * ulp
  mean_square <- mean_square * slack
  twice <- 2 * kernel_factor * (1 + (ncol(points) + 4) * ulp)
  exponent <- mean_square * twice
  pairs <- outer(as.double(sizes), as.double(sizes))
  bound <- pairs / exp(exponent) * (1 - (exponent + 8) * ulp) * (1 - pairs * ulp - 8 * ulp) - pairs * 2^-1070
  bound[is.na(bound)] <- 0
  pmax(bound, 0)
}

# The cut-off distance that approximates the most pairs while, for every
# group, the approximated pairs' error bounds add up to no more than
# `tolerance` times a lower bound of its exact cut (the larger of the two
# lower bounds above, for each entry; the rounding of the row sums takes a
# sliver of the tolerance). A group whose cut may be 0 has no budget: all its
# pairs stay exact, which raises the cut-off for all.
cutoff_for_tolerance <- function(envelope, near_bound, tolerance) {
  k <- nrow(envelope$distance)
  if (k < 2L) return(Inf)
  error <- approximation_error(envelope$approximation, envelope)
  lower <- pmax(envelope$lower, near_bound)
  margin <- tolerance - 2 * (k + 1) * ulp * (1 + tolerance)
  cutoff <- 0
  for (i in seq_len(k)) {
    others <- seq_len(k)[-i]
    d <- envelope$distance[i, others]
    keep <- !is.na(d)
    d <- d[keep]
    e <- error[i, others][keep]
    if (length(d) == 0L) next
    budget <- margin * sum(lower[i, others])
    by_distance <- order(d, decreasing = TRUE)
    spent <- cumsum(e[by_distance])
    over <- which(!(spent <= budget))
    if (length(over) > 0L) cutoff <- max(cutoff, d[by_distance[over[1L]]])
  }
  cutoff
}
