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
  # The profiles cost about what boxes of as many cells do, and bound less
  # tightly: they are worked out only where the boxes are not.
  bins <- pmin(sizes, profile_bins)
  allowance <- max(member_bounds_always, member_bounds_share * exact_way_seconds(sizes, n_coords, FALSE))
  with_profiles <- sum(bins)^2 * cost_profile_cell <= allowance &&
    box_cells_per_group(k, n_coords, allowance) < 2L
  upper <- lower <- profile_upper <- profile_lower <- matrix(0, k, k)
  for (j in seq_len(k)) {
    d <- euclidean_norms(lapply(seq_len(n_coords), function(cc) block[, cc] - reps[j, cc]), length(rows))
    near <- pmax((d * (1 - relative) - radii[j]) * (1 - 4 * unit_roundoff), 0)
    far <- (d * (1 + relative) + radii[j]) * (1 + 4 * unit_roundoff)
    high <- term_upper(exponent_lower(squared_distance_lower(near, n_coords), twice))
    low <- term_lower(exponent_upper(squared_distance_upper(far, n_coords), twice))
    upper[present, j] <- rowsum(high, group, reorder = TRUE) * sizes[j]
    lower[present, j] <- rowsum(low, group, reorder = TRUE) * sizes[j]
    if (with_profiles && sizes[j] > 0) {
      profile <- profile_column(d, group, j, k, relative, n_coords, twice)
      profile_upper[, j] <- profile$upper
      profile_lower[, j] <- profile$lower
    }
    if (j %% 64L == 0L) let_interrupts_in()
  }
  # The routine's N = n_i n_j additions, and the members' sums' n_i and the
  # product's one, in either direction; for the profiles, their two sums of
  # at most `profile_bins` terms each and two products.
  pairs <- outer(sizes, sizes)
  summed <- matrix(sizes, k, k)
  upper <- upper * exp((pairs + summed + 4) * unit_roundoff) * (1 + 8 * unit_roundoff)
  lower <- pmax(lower * (1 - (pairs + summed + 8) * unit_roundoff), 0)
  if (with_profiles) {
    depth <- pairs + 2 * profile_bins + 8
    upper <- pmin(upper, profile_upper * exp(depth * unit_roundoff) * (1 + 8 * unit_roundoff), na.rm = TRUE)
    lower <- pmax(lower, pmax(profile_lower * (1 - (depth + 4) * unit_roundoff), 0), na.rm = TRUE)
  }
  list(upper = pmin(upper, t(upper), na.rm = TRUE), lower = pmax(lower, t(lower), na.rm = TRUE))
}

# The distance profiles: with every member's distance to group j's
# representative, each group's members are cut, in order of that distance,
# into at most `profile_bins` runs of nearly equal counts, each run known by
# its least and largest distance (widened as distances, as above). For a
# run alpha of group i (distances in [a_lo, a_hi]) and a run beta of group
# j's own members (in [r_lo, r_hi]), every pair a, b lies between
#   max(0, a_lo - r_hi, r_lo - a_hi)   and   a_hi + r_hi
# apart (the triangle inequality through j's representative, both ways),
# so entry [i, j] lies between the sums over the run pairs of
# n_alpha n_beta w(far) and n_alpha n_beta w(near). Only the runs' counts
# and ends enter: k^2 runs^2 terms, whatever the group sizes. A run holding
# a distance without a value (a missing coordinate, or an infinity less
# itself) gives NaN, which the caller passes over.
profile_bins <- 16L
cost_profile_cell <- 1e-7
profile_column <- function(d, group, j, k, relative, n_coords, twice) {
  u <- unit_roundoff
  by_distance <- order(group, d, na.last = TRUE)
  g <- group[by_distance]
  sorted <- d[by_distance]
  size <- tabulate(g, k)
  rank <- seq_along(g) - c(0L, cumsum(size))[g]
  bin_of <- ceiling(rank * pmin(size, profile_bins)[g] / size[g])
  run <- cumsum(c(TRUE, g[-1L] != g[-length(g)] | bin_of[-1L] != bin_of[-length(g)]))
  first <- !duplicated(run)
  last <- !duplicated(run, fromLast = TRUE)
  # NaN sorts last in a group, so a run that holds one ends with it.
  runs <- list(group = g[first], lo = sorted[first] * (1 - relative), hi = sorted[last] * (1 + relative),
               count = as.double(tabulate(run)))
  own <- runs$group == j
  r_lo <- runs$lo[own]
  r_hi <- runs$hi[own]
  r_count <- runs$count[own]
  near <- pmax(outer(runs$lo, r_hi, "-") * (1 - 4 * u), outer(runs$hi, r_lo, function(a, r) (r - a) * (1 - 4 * u)), 0)
  far <- outer(runs$hi, r_hi, "+") * (1 + 4 * u)
  high <- term_upper(exponent_lower(squared_distance_lower(near, n_coords), twice))
  low <- term_lower(exponent_upper(squared_distance_upper(far, n_coords), twice))
  # Over j's runs in order, by plain additions (no library product, whose
  # order and fused steps would vary from machine to machine).
  high_sum <- low_sum <- numeric(nrow(high))
  for (b in seq_along(r_count)) {
    high_sum <- high_sum + high[, b] * r_count[b]
    low_sum <- low_sum + low[, b] * r_count[b]
  }
  upper <- lower <- numeric(k)
  present <- sort(unique(runs$group))
  upper[present] <- rowsum(runs$count * high_sum, runs$group, reorder = TRUE)
  lower[present] <- rowsum(runs$count * low_sum, runs$group, reorder = TRUE)
  list(upper = upper, lower = lower)
}
