conductance <- function(points, groups, kernel_factor, cutoff_scale = Inf, betaa = 4,
                        representatives = "nearest_to_mean", missing = "error",
                        tolerance = NULL) {
  kernel_factor <- check_nonnegative_number(kernel_factor, "kernel_factor", finite = TRUE)
  betaa <- check_nonnegative_number(betaa, "betaa")
  if (is.null(tolerance)) {
    cutoff_scale <- check_nonnegative_number(cutoff_scale, "cutoff_scale")
  } else {
    check_tolerance_mode(tolerance, base::missing(cutoff_scale), betaa)
  }
  grouping <- read_grouping(points, groups, representatives, missing)
  check_partition(grouping$members)
  inside_calls <- lapply(grouping$members, inside_weight_calls, points = grouping$points,
                         kernel_factor = kernel_factor)
  computed <- sums_with_bounds(grouping, kernel_factor, cutoff_scale, betaa, TRUE, tolerance,
                               more_calls = unlist(inside_calls, recursive = FALSE))
  results <- computed$more_results
  calls_of_group <- rep.int(seq_along(inside_calls), lengths(inside_calls))
  inside <- vapply(seq_along(inside_calls), function(g) {
    inside_weight_from(results[calls_of_group == g], length(grouping$members[[g]]))
  }, 0)
  conductance_table(computed$sums, inside, lengths(grouping$members), grouping$labels)
}

# No row in two groups, nor twice in one: the groups are a partition of the
# points they hold.
check_partition <- function(members) {
  rows <- unlist(members, use.names = FALSE)
  repeated <- anyDuplicated(rows)
  if (repeated == 0L) return(invisible())
  row <- rows[[repeated]]
  owner <- rep.int(seq_along(members), lengths(members))
  holders <- unique(owner[rows == row])
  where <- if (length(holders) == 1L) sprintf("twice in `groups[[%d]]`", holders)
           else sprintf("in `groups[[%d]]` and `groups[[%d]]`", holders[1L], holders[2L])
  stop_argument("groups", "be a partition, each row in one group at most once",
                sprintf("row %d %s", row, where))
}

# The weight of the ordered pairs of distinct members of one group, from the
# routine alone and without an n x n matrix. The members are cut into p
# parts of consecutive members, sizes as equal as can be, p = min(ceiling(n /
# 110), 1024): small enough parts that the routine computes each term of a
# pair of parts once for both of its entries, and never more than 1024^2
# cross sums held. Then
#   D_a    = the routine's entry [1, 2] for part a paired with itself: every
#            ordered pair of its members, each point with itself included,
#            over the first copy's members in order and, inside that, the
#            second's;
#   C[a,b] = the routine's entry [a, b] for the p parts (a != b);
#   R_a    = C[a, 1] + C[a, 2] + ... + C[a, p], in that order (C[a, a] = 0);
#   all    = D_1 + ... + D_p + R_1 + ... + R_p, from 0 in that order;
# and the inside weight is all - n, each point's weight with itself being
# exactly 1 (NaN for a point with an NA, NaN or infinite coordinate).
inside_part_size <- 110L
inside_max_parts <- 1024L

# The routine calls that give one group's inside weight: each part paired
# with itself, then (with more than one part) the parts together. Each call
# carries only its own rows, renumbered: only the coordinates enter the
# sums, so the bits are those of the rows in place.
inside_weight_calls <- function(members, points, kernel_factor) {
  n <- length(members)
  if (n == 0L) return(list())
  p <- min(ceiling(n / inside_part_size), inside_max_parts)
  ends <- floor(seq_len(p) * n / p)
  starts <- c(1, ends[-p] + 1)
  routine_call <- function(rows, group_list) {
    list(points = points[rows, , drop = FALSE], group_list = group_list,
         kernel_factor = kernel_factor, cutoff_scale = Inf, betaa = 4)
  }
  calls <- .mapply(function(from, to) {
    part <- list(1L, seq_len(to - from + 1L))
    routine_call(members[from:to], list(part, part))
  }, list(starts, ends), NULL)
  if (p > 1L) {
    parts <- .mapply(function(from, to) list(as.integer(from), as.integer(from):as.integer(to)),
                     list(starts, ends), NULL)
    calls[[p + 1L]] <- routine_call(members, parts)
  }
  calls
}

# The inside weight from the results of those calls, in the order stated
# above.
inside_weight_from <- function(results, n) {
  if (n == 0L) return(0)
  p <- length(results) - (length(results) > 1L)
  all <- 0
  for (a in seq_len(p)) all <- all + results[[a]][1L, 2L]
  if (p > 1L) {
    cross <- results[[p + 1L]]
    by_row <- numeric(p)
    for (b in seq_len(p)) by_row <- by_row + cross[, b]
    for (a in seq_len(p)) all <- all + by_row[[a]]
  }
  all - n
}

inside_weight <- function(members, points, kernel_factor) {
  inside_weight_from(run_routine_calls(inside_weight_calls(members, points, kernel_factor)), length(members))
}

# One row per group. cut is the row sum of the edge-sum matrix, over the
# columns in order; the total volume is summed over the groups in order.
conductance_table <- function(sums, inside, sizes, labels) {
  k <- length(sizes)
  bound <- attr(sums, "error_bound")
  cut <- numeric(k)
  slack <- numeric(k)
  for (j in seq_len(k)) {
    cut <- cut + sums[, j]
    slack <- slack + bound[, j]
  }
  volume <- inside + cut
  total <- 0
  for (v in volume) total <- total + v
  conductance <- cut / pmin(volume, total - volume)

  # Bounds from the entries' bounds (the inside weights are exact), each end
  # widened by a few ulps for the arithmetic here. A conductance is at most
  # 1 (a group's cut is part of its volume, and of every other group's).
  out <- 1 + 4 * (k + 2) * ulp
  cut_low <- pmax(0, cut - slack) / out
  cut_high <- (cut + slack) * out
  volume_low <- inside + cut_low
  volume_high <- inside + cut_high
  total_low <- sum(volume_low) / out
  total_high <- sum(volume_high) * out
  low <- cut_low / pmin(volume_high, total_high - volume_low) / out
  high <- cut_high / pmax(0, pmin(volume_low, total_low - volume_high)) * out
  if (all(slack == 0)) low <- high <- conductance
  result <- data.frame(size = sizes, inside = inside, cut = cut, volume = volume,
                       conductance = conductance, cut_ratio = cut / volume,
                       conductance_lower = pmin(low, conductance),
                       conductance_upper = pmin(pmax(high, conductance), pmax(1, conductance)),
                       row.names = labels, check.names = FALSE)
  normalized <- 0
  for (r in result$cut_ratio) normalized <- normalized + r
  attr(result, "edge_sums") <- sums
  attr(result, "largest_conductance") <- if (k > 0L) max(conductance) else NA_real_
  attr(result, "normalized_cut") <- normalized
  if (!is.null(attr(sums, "cutoff_scale"))) attr(result, "cutoff_scale") <- attr(sums, "cutoff_scale")
  class(result) <- c("varnholt_conductance", "data.frame")
  result
}
