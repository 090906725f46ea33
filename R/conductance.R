conductance <- function(points, groups, kernel_factor, ..., cutoff_scale = Inf, betaa = 4,
                        representatives = "nearest_to_mean", missing = "error",
                        tolerance = NULL) {
  check_dots_empty("conductance", "kernel_factor", ...)
  kernel_factor <- check_nonnegative_number(kernel_factor, "kernel_factor", finite = TRUE)
  betaa <- check_nonnegative_number(betaa, "betaa")
  if (is.null(tolerance)) {
    cutoff_scale <- check_nonnegative_number(cutoff_scale, "cutoff_scale")
  } else {
    check_tolerance_mode(tolerance, base::missing(cutoff_scale), betaa)
  }
  grouping <- read_grouping(points, groups, representatives, missing)
  check_partition(grouping$members)
  check_distinct_labels(grouping$labels)
  k <- length(grouping$members)
  if (k < 2L) {
    stop_argument("groups", "hold two groups or more (a conductance weighs a group against the rest)",
                  sprintf("%d %s", k, if (k == 1L) "group" else "groups"))
  }
  choice <- NULL
  if (!is.null(tolerance)) {
    choice <- tolerance_cutoff_choice(grouping, kernel_factor, tolerance, TRUE)
    fast <- fast_sums(grouping, kernel_factor, tolerance, TRUE,
                      tolerance_exact_terms(grouping, kernel_factor, tolerance, choice), choice$near_bound())
    if (!is.null(fast)) {
      table <- conductance_table(expanded_sums(fast, grouping$labels), fast$inside, lengths(grouping$members),
                                 grouping$labels, fast$inside_lower, fast$inside_upper)
      return(finished_table(table, grouping, kernel_factor, TRUE))
    }
  }
  inside_calls <- lapply(grouping$members, inside_weight_calls, points = grouping$points,
                         kernel_factor = kernel_factor)
  computed <- sums_with_bounds(grouping, kernel_factor, cutoff_scale, betaa, TRUE, tolerance,
                               more_calls = unlist(inside_calls, recursive = FALSE), choice = choice)
  results <- computed$more_results
  calls_of_group <- rep.int(seq_along(inside_calls), lengths(inside_calls))
  inside <- vapply(seq_along(inside_calls), function(g) inside_weight_from(results[calls_of_group == g]), 0)
  sizes <- lengths(grouping$members)
  rounding <- inside_rounding_bound(inside, sizes, ncol(grouping$points), 2 * kernel_factor)
  inside_low <- pmax((inside - rounding) * (1 - 4 * unit_roundoff), 0)
  inside_high <- (inside + rounding) * (1 + 4 * unit_roundoff)
  # An exact 0 * Inf, NaN, in a group of finite coordinates stands for real
  # weights in [0, 1] (see add_bounds()).
  valued <- is.na(inside)
  if (any(valued)) {
    valued <- valued & groups_finite(grouping$points, grouping$members)
    inside_low[valued] <- 0
    inside_high[valued] <- as.double(sizes[valued]) * (sizes[valued] - 1)
  }
  table <- conductance_table(computed, inside, sizes, grouping$labels, inside_low, inside_high)
  # Workers accepted with other bits may have computed an inside weight as
  # well as edge sums: the table says so for either.
  foreign <- unique(unlist(lapply(c(list(computed$sums), results), attr, "foreign_bits")))
  if (length(foreign) > 0L) attr(table, "foreign_bits") <- foreign
  finished_table(table, grouping, kernel_factor, !is.null(tolerance))
}

# The table with the conductances of groups whose weights underflow worked
# out from scaled sums (R/scaled_figures.R): in tolerance mode their values,
# else only their intervals.
finished_table <- function(table, grouping, kernel_factor, tolerance_mode) {
  volume <- attr(table, "volume_interval")
  attr(table, "volume_interval") <- NULL
  rescue_underflow(table, grouping, kernel_factor, volume[, 1L], volume[, 2L], tolerance_mode)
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

# The labels name the table's rows, which a data frame keeps distinct and
# not NA. Labels read from values always are; a list's names may not be.
check_distinct_labels <- function(labels) {
  unnamed <- which(is.na(labels))
  if (length(unnamed) > 0L) {
    stop_argument("groups", "have a name for every group, distinct (they name the rows of the table)",
                  sprintf("NA for `groups[[%d]]`", unnamed[1L]))
  }
  repeated <- anyDuplicated(labels)
  if (repeated == 0L) return(invisible())
  first <- match(labels[[repeated]], labels)
  stop_argument("groups", "have a name for every group, distinct (they name the rows of the table)",
                sprintf("%s for `groups[[%d]]` and `groups[[%d]]`", encodeString(labels[[repeated]], quote = "\""),
                        first, repeated))
}

# The weight of the ordered pairs of distinct members of one group, from the
# routine alone, without an n x n matrix and without ever adding a point's
# pair with itself (which would then have to be taken away again, cancelling
# when the pairs weigh little against n). The members are cut into p parts
# of consecutive members, sizes as equal as can be, p = min(ceiling(n /
# 110), 1024): small enough parts that the routine computes each term of a
# pair of parts once for both of its entries, and never more than 1024^2
# cross sums held. Then
#   P_a[r, c] = the routine's entry [r, c] over the members of part a as
#               one-member groups: the weight of the pair (r, c), 0 for r = c;
#   C[a, b]   = the routine's entry [a, b] for the p parts (a != b);
# and the inside weight is, from 0, each part's rows in order, each row
# summed over its columns in order (P_a[r, 1] + ... + P_a[r, m]), for parts
# 1 to p, then the rows of C likewise (C[a, 1] + ... + C[a, p]), a = 1 to p.
inside_part_size <- 110L
inside_max_parts <- 1024L

# The routine calls that give one group's inside weight: each part as
# one-member groups, then (with more than one part) the parts together. Each
# call carries only its own rows, renumbered: only the coordinates enter the
# sums, so the bits are those of the rows in place.
inside_weight_calls <- function(members, points, kernel_factor) {
  n <- length(members)
  if (n < 2L) return(list())
  p <- min(ceiling(n / inside_part_size), inside_max_parts)
  ends <- floor(seq_len(p) * n / p)
  starts <- c(1, ends[-p] + 1)
  routine_call <- function(rows, group_list) {
    list(points = points[rows, , drop = FALSE], group_list = group_list,
         kernel_factor = kernel_factor, cutoff_scale = Inf, betaa = 4)
  }
  calls <- .mapply(function(from, to) {
    single <- seq_len(to - from + 1L)
    routine_call(members[from:to], .mapply(list, list(single, single), NULL))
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
inside_weight_from <- function(results) {
  all <- 0
  for (matrix in results) {
    by_row <- numeric(nrow(matrix))
    for (b in seq_len(ncol(matrix))) by_row <- by_row + matrix[, b]
    for (v in by_row) all <- all + v
  }
  all
}

# How far the exact inside weight of a group of `size` members may be from
# the real one: its size (size - 1) terms, added inside_depth() deep.
inside_rounding_bound <- function(inside, size, n_coords, twice) {
  size <- as.double(size)
  exact_rounding_bound(inside, inside_depth(size), size * (size - 1), n_coords, twice)
}

inside_weight <- function(members, points, kernel_factor) {
  inside_weight_from(run_routine_calls(inside_weight_calls(members, points, kernel_factor)))
}

# Sums in a stated order, by monotone steps only: a cut is its row of the
# matrix summed over the columns in order; a volume is inside + cut; the rest
# of a group is the sum, in group order, of the other groups' volumes (never
# the total less its own, which cancels when a group is small beside the
# rest); the conductance is cut / min(volume, rest), at most 1 (rounding can
# take the ratio a few ulps past 1 when every weight of the rest is the
# group's cut). Every step is monotone in its inputs, so the same steps run
# on the entries' and inside weights' lower and upper bounds, each step's
# rounding moved outward, give bounds on the real table, which they hold.
row_sums_in_order <- function(m) {
  sums <- numeric(nrow(m))
  for (j in seq_len(ncol(m))) sums <- sums + m[, j]
  sums
}

rest_of_each <- function(volume) {
  k <- length(volume)
  rest <- numeric(k)
  for (j in seq_len(k)) rest <- rest + replace(rep.int(volume[j], k), j, 0)
  rest
}

bounded_conductance <- function(cut, volume, rest) pmin(cut / pmin(volume, rest), 1)

# One row per group; the grouping's figures as attributes. The real cut is
# at most the real rest (the weights are symmetric), so the real
# conductance is at most 1. A sum of k non-negative bounds rounds by at
# most row_sum_rounding(k), relative; a volume or a ratio by one half-ulp.
conductance_table <- function(computed, inside, sizes, labels, inside_low, inside_high) {
  sums <- computed$sums
  k <- length(inside)
  rounding <- row_sum_rounding(k)
  step <- 4 * unit_roundoff
  cut <- row_sums_in_order(sums)
  cut_low <- row_sums_in_order(computed$lower) * (1 - rounding)
  cut_high <- row_sums_in_order(computed$upper) * (1 + rounding)
  volume <- inside + cut
  volume_low <- (inside_low + cut_low) * (1 - step)
  volume_high <- (inside_high + cut_high) * (1 + step)
  conductance <- bounded_conductance(cut, volume, rest_of_each(volume))
  # A ratio that is subnormal is rounded by up to half the least subnormal,
  # which no relative widening covers.
  low <- pmax(bounded_conductance(cut_low, volume_high, rest_of_each(volume_high) * (1 + rounding)) * (1 - step) -
                2^-1074, 0)
  high <- pmin(bounded_conductance(cut_high, volume_low, rest_of_each(volume_low) * (1 - rounding)) *
                 (1 + step) + 2^-1074, 1)
  # A cut whose upper bound is 0 is 0, and so is its conductance (or NaN, with
  # no weight at all), where the steps would divide 0 by a lower bound of 0.
  high[which(cut_high == 0)] <- 0
  result <- data.frame(size = sizes, inside = inside, cut = cut, volume = volume,
                       conductance = conductance, cut_ratio = cut / volume,
                       conductance_lower = low, conductance_upper = high,
                       row.names = labels, check.names = FALSE)
  attr(result, "edge_sums") <- sums
  attr(result, "volume_interval") <- cbind(volume_low, volume_high)
  attr(result, "largest_conductance") <- max(conductance)
  attr(result, "normalized_cut") <- sum_in_order(result$cut_ratio)
  if (!is.null(attr(sums, "cutoff_scale"))) attr(result, "cutoff_scale") <- attr(sums, "cutoff_scale")
  # The inside weights' bounds, for whoever builds on them (compare_groupings()
  # sums cells' inside weights into groups').
  attr(result, "inside_error_bound") <- pmax(inside - inside_low, inside_high - inside) * (1 + 4 * unit_roundoff)
  class(result) <- c("varnholt_conductance", "data.frame")
  result
}
