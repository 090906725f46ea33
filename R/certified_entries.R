# What every method of the tolerance mode is held to. Before a method runs:
# lower bounds of the real entries from the near cells, and from them each
# row's and each inside weight's budget. After: each entry's interval and
# error bound, both about the real sums, and the check that they fit the
# tolerance; a method whose bounds do not fit gives way (NULL), never a
# looser promise.

# The relative truncation error of the per-offset expansion at order p for
# X = 2c r_A r_B.
truncation_ratio <- function(X, p) {
  if (p == 0L) return(rep(Inf, length(X)))
  exp(p * log(X) - lgamma(p + 1) + X) * (1 + 16 * unit_roundoff)
}

# The package's exact call's own distance from the real sum of a group pair:
# each term within exp(760 (m + 4) u) of the real weight (the exponent's
# rounding, relative, for any term above 2^-1076; an absolute 2^-1000 below),
# and its sums of non-negative terms each term through at most `depth`
# roundings: the result lies within a factor exp(X) of the real sum,
# X = (depth + 8 + 760 (m + 4)) u, give or take 2^-1000 a term.
exact_call_slack <- function(depth, n_coords) {
  # expm1(), not exp() - 1: exp(X) near 1 rounds to the grid there, which
  # can lose X^2 / 2.
  expm1((depth + 8 + 760 * (n_coords + 4)) * unit_roundoff) * (1 + 16 * unit_roundoff)
}

# A bound on |value - real| for the exact call's `value` of a sum of `pairs`
# terms added `depth` deep, at twice = 2 * kernel_factor. With
# s = exact_call_slack() >= exp(X) - 1 and a = pairs w_lost, value lies in
# [real exp(-X) - a, real exp(X) + a], so |value - real| <= s real + a, and
# real <= (value + a)(1 + s).
exact_rounding_bound <- function(value, depth, pairs, n_coords, twice) {
  u <- unit_roundoff
  s <- exact_call_slack(depth, n_coords)
  a <- pairs * lost_term_weight(twice, n_coords)
  (s * (value + a) * (1 + s) * (1 + 4 * u) + a) * (1 + 8 * u)
}

# The most weight the exact call can lose on one term, beside its relative
# rounding: 2^-1000 for a subnormal term; where a squared distance
# overflows, the routine's term is 0 while the real weight is at most
# w(largest double (1 - (m + 8)u)), which a tiny kernel factor leaves near
# 1; and where twice itself is Inf, every term is 0 or NaN while a real
# weight may be up to 1. At twice = 0 an overflowed square gives 0 * Inf,
# NaN, not a lost term: every other term is the real weight 1.
lost_term_weight <- function(twice, n_coords) {
  if (twice == 0) return(absolute_slack)
  if (!(twice < Inf)) return(1)
  over <- term_upper(twice * .Machine$double.xmax * (1 - (n_coords + 8) * unit_roundoff))
  max(absolute_slack, over)
}

# The rounding depth of the exact inside weight: a part's pair (one term), its
# row of at most 110 columns, the parts' cross sums of at most 110^2 terms,
# then every row of every matrix into one total.
inside_depth <- function(size) {
  parts <- pmin(ceiling(size / inside_part_size), inside_max_parts)
  inside_part_size^2 + 2 * inside_part_size + size + 2 * parts^2 + 16
}

# The lower bounds and budgets of the per-offset and tensor expansions, or
# NULL where the account cannot pay for them or some budget is 0: each
# entry's lower bound from the near cells (of the real sum), raised to
# Jensen's bound (`near_bound` when the caller has it) for the cut; each row's budget the tolerance's margin of its lower
# row sum, each inside weight's of its lower bound.
entry_budgets <- function(grid, grouping, kernel_factor, tolerance, with_inside, account, near_bound) {
  u <- unit_roundoff
  m <- grid$m
  k <- grid$k
  sizes <- lengths(grouping$members)
  c2 <- 2 * kernel_factor
  near <- as.matrix(expand.grid(rep(list(-1:1), m)))
  near_pairs <- sum(vapply(seq_len(nrow(near)), function(r) offset_pair_count(grid, near[r, ]), 0))
  if (!may_spend(account, near_pairs * cost_bound_pair + nrow(near) * cost_offset)) return(NULL)
  size_pairs <- outer(as.double(sizes), as.double(sizes))
  lower_entry <- near_lower_bounds(grid, near, c2)
  jensen <- if (is.null(near_bound)) mean_bound_entries(grouping$points, grouping, kernel_factor) else near_bound
  let_interrupts_in()
  cut_lower_entry <- pmax(lower_entry, jensen)
  rm(jensen)
  diag(cut_lower_entry) <- 0
  rounding <- row_sum_rounding(k)
  margin <- tolerance_margin(tolerance, k)
  cut_low <- row_sums_in_order(cut_lower_entry) * (1 - rounding)
  inside_low <- diag(lower_entry)
  rm(lower_entry)
  cut_budget <- margin * cut_low
  inside_budget <- if (with_inside) margin * inside_low else rep(Inf, k)
  # A group of one member has no inside pairs: its weight, exactly 0, is
  # certified as such (certified_entries()) and needs no budget.
  inside_budget[sizes == 1L] <- Inf
  if (!isTRUE(all(cut_budget > 0)) || !isTRUE(all(inside_budget > 0))) return(NULL)
  list(cut_lower_entry = cut_lower_entry, inside_low = inside_low,
       budgets = list(cut = cut_budget, inside = inside_budget, size_pairs = size_pairs))
}

# Lower bounds of the real entries from the near cells: every pair
# of cells A, B is at most |delta| + r_A + r_B apart; a cell against itself
# has n_A (n_A - 1) distinct pairs. The real lower bounds are added (cell
# pairs in a fixed order), then shrunk by their additions.
near_lower_bounds <- function(grid, near, c2) {
  u <- unit_roundoff
  m <- grid$m
  k <- grid$k
  lower_entry <- matrix(0, k, k)
  pairs <- vapply(seq_len(nrow(near)), function(r) offset_pair_count(grid, near[r, ]), 0)
  near <- near[pairs > 0, , drop = FALSE]
  pairs <- pairs[pairs > 0]
  centre <- vapply(seq_len(nrow(near)), function(r) sqrt(sum((near[r, ] * grid$h)^2)) * (1 + (m + 8) * u), 0)
  for (these in offset_runs(pairs, k)) {
    totals <- offsets_totals(grid, near[these, , drop = FALSE], pairs[these], function(a, b, r) {
      list(lower = pair_weight_lower(grid, centre[these][r], a, b, c2))
    })$lower
    # Each entry's totals added offset by offset, in their order.
    at <- unique(totals$at)
    lower_entry[at] <- sums_in_order(totals$value, match(totals$at, at), length(at), lower_entry[at])
  }
  lower_entry * (1 - (sum(pairs) + 16) * u)
}

# The lower bound of the weight of the distinct point pairs of cells a, b
# whose centres are at most `centre_distance` apart.
pair_weight_lower <- function(grid, centre_distance, a, b, c2) {
  u <- unit_roundoff
  distance <- centre_distance + grid$cell_radius[a] + grid$cell_radius[b]
  count <- as.double(grid$cell_size[a]) * grid$cell_size[b]
  same <- a == b
  count[same] <- count[same] - grid$cell_size[a][same]
  count * term_lower(exponent_upper(squared_distance_upper(distance * (1 + 4 * u), grid$m), c2))
}

# Each entry's interval and error bound from an approximation `sums` (its
# diagonal unused) within `err` of the real sums, and `inside` within
# `inside_err` of the real inside weights, with 2^-1000 a pair more for
# whatever subnormal a method's terms lose. A group of one member has no
# pairs: its inside weight is exactly 0.
# NULL unless the promise holds: each row's bounds within the tolerance of
# a lower bound of its real row sum (the larger of the interval's and
# `cut_lower_entry`), each inside weight's likewise.
certified_entries <- function(sums, err, inside, inside_err, sizes, m, tolerance, with_inside,
                              cut_lower_entry, inside_low) {
  u <- unit_roundoff
  k <- length(sizes)
  rounding <- row_sum_rounding(k)
  margin <- tolerance_margin(tolerance, k)
  size_pairs <- outer(as.double(sizes), as.double(sizes))
  bound <- (err + size_pairs * absolute_slack) * (1 + 8 * u)
  diag(bound) <- 0
  inside_bound <- (inside_err + as.double(sizes)^2 * absolute_slack) * (1 + 8 * u)
  if (with_inside) inside[sizes == 1L] <- inside_bound[sizes == 1L] <- 0
  lower <- pmax((sums - bound) * (1 - 4 * u), 0)
  upper <- (sums + bound) * (1 + 4 * u)
  diag(lower) <- diag(upper) <- 0
  inside_lower <- pmax((inside - inside_bound) * (1 - 4 * u), 0)
  inside_upper <- (inside + inside_bound) * (1 + 4 * u)
  row_low <- row_sums_in_order(pmax(lower, cut_lower_entry)) * (1 - rounding)
  fits <- row_sums_in_order(bound) * (1 + rounding) <= margin * row_low
  if (with_inside) fits <- fits & inside_bound * (1 + rounding) <= margin * pmax(inside_lower, inside_low)
  if (!isTRUE(all(fits))) return(NULL)
  # A sum of positive weights is at least 0, though an expansion's terms of
  # either sign can leave it a little below; moved up to 0 it only comes
  # nearer the exact value, so its bound still holds.
  sums <- pmax(sums, 0)
  inside <- pmax(inside, 0)
  diag(sums) <- 0
  list(sums = sums, lower = lower, upper = upper, bound = bound, inside = inside,
       inside_lower = inside_lower, inside_upper = inside_upper)
}
