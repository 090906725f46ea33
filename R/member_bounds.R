# Bounds on every exact entry from each member's own distance to the other
# group's representative, tighter than the radii's where groups are wide
# beside their distance. For a member a of group i at distance d_a from
# group j's representative, every member b of j lies within r_j of that
# representative, so |a - b| is within [max(0, d_a - r_j), d_a + r_j], and
#   sum_a n_j w(d_a + r_j) <= entry [i, j] <= sum_a n_j w(max(0, d_a - r_j)):
# only r_j enters, not r_i + r_j. The entry [i, j] is also [j, i] summed in
# another order, so the members of j against i's representative bound it
# too, and the tighter of the two ends is kept. The rounding follows the
# radii's bounds step by step (ARCHITECTURE.md, "The bounds, step by
# step"), with the n_i additions of the members' sums on top. This needs
# n x k distances, about 150 ns each: they are worked out where that costs
# a few milliseconds at most, or a small share of the exact way's sums.
member_bounds_always <- 0.005
member_bounds_share <- 0.03
member_envelopes <- function(points, grouping, radii, twice) {
  members <- grouping$members
  k <- length(members)
  sizes <- as.double(lengths(members))
  n <- sum(sizes)
  n_coords <- ncol(points)
  if (k < 2L || n == 0) return(NULL)
  cost <- n * k * 1.5e-7
  if (cost > member_bounds_always &&
      cost > member_bounds_share * exact_way_seconds(sizes, n_coords, FALSE)) return(NULL)
  rows <- unlist(members, use.names = FALSE)
  group <- rep.int(seq_len(k), lengths(members))
  present <- sort(unique(group))
  block <- points[rows, , drop = FALSE]
  if (!is.double(block)) storage.mode(block) <- "double"
  reps <- points[grouping$representatives, , drop = FALSE]
  if (!is.double(reps)) storage.mode(reps) <- "double"
  relative <- (n_coords + 8) * unit_roundoff
  upper <- lower <- matrix(0, k, k)
  for (j in seq_len(k)) {
    d <- euclidean_norms(lapply(seq_len(n_coords), function(cc) block[, cc] - reps[j, cc]), length(rows))
    near <- pmax((d * (1 - relative) - radii[j]) * (1 - 4 * unit_roundoff), 0)
    far <- (d * (1 + relative) + radii[j]) * (1 + 4 * unit_roundoff)
    high <- term_upper(exponent_lower(squared_distance_lower(near, n_coords), twice))
    low <- term_lower(exponent_upper(squared_distance_upper(far, n_coords), twice))
    upper[present, j] <- rowsum(high, group, reorder = TRUE) * sizes[j]
    lower[present, j] <- rowsum(low, group, reorder = TRUE) * sizes[j]
    if (j %% 64L == 0L) let_interrupts_in()
  }
  # The routine's N = n_i n_j additions, and the members' sums' n_i and the
  # product's one, in either direction.
  pairs <- outer(sizes, sizes)
  summed <- matrix(sizes, k, k)
  upper <- upper * exp((pairs + summed + 4) * unit_roundoff) * (1 + 8 * unit_roundoff)
  lower <- pmax(lower * (1 - (pairs + summed + 8) * unit_roundoff), 0)
  list(upper = pmin(upper, t(upper)), lower = pmax(lower, t(lower)))
}
