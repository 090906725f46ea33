# Several groupings of the same points judged together. Every grouping is a
# union of cells of the common refinement (the distinct combinations of
# labels a point has across the groupings), so one conductance() call on the
# cells gives every grouping's figures: a group's inside weight is its cells'
# inside weights plus the edge sums between its cells, its cut the edge sums
# from its cells to the cells outside it.

compare_groupings <- function(points, groupings, kernel_factor, ..., tolerance = NULL,
                              cutoff_scale = Inf, representatives = "nearest_to_mean",
                              missing = "error") {
  check_dots_empty("compare_groupings", "kernel_factor", ...)
  kernel_factor <- check_nonnegative_number(kernel_factor, "kernel_factor", finite = TRUE)
  if (is.null(tolerance)) {
    cutoff_scale <- check_nonnegative_number(cutoff_scale, "cutoff_scale")
  } else {
    check_tolerance_mode(tolerance, base::missing(cutoff_scale), 4)
  }
  if (!is_representative_rule(representatives)) {
    stop_argument("representatives",
                  paste("be \"nearest_to_mean\" or \"first\" (row numbers are given per group,",
                        "and the groups differ between groupings)"),
                  describe_value(representatives))
  }
  missing <- check_choice(missing, "missing", c("error", "propagate"))
  points <- as_point_matrix(points, "points")
  read <- read_groupings(groupings, attr(points, "dim")[[1L]], rownames(points))

  cells <- refinement_cells(read$codes)
  cell_count <- attr(cells, "count")
  group_counts <- lengths(read$labels)
  used <- sum(!is.na(cells))
  call_conductance <- function(labels) {
    if (is.null(tolerance)) {
      conductance(points, labels, kernel_factor, cutoff_scale = cutoff_scale,
                  representatives = representatives, missing = missing)
    } else {
      conductance(points, labels, kernel_factor, representatives = representatives,
                  missing = missing, tolerance = tolerance)
    }
  }

  if (refinement_pays(used, cell_count, group_counts) &&
      (is.null(tolerance) || tolerance_refinement_pays(points, cells, read$codes, kernel_factor, tolerance))) {
    on_cells <- call_conductance(cells)
    first_rows <- attr(cells, "first_rows")
    # A grouping's figures sum the cells' in another order than its own
    # call would: in tolerance mode they are given with their intervals
    # even where nothing was approximated.
    bounded <- !is.null(tolerance) || any(attr(attr(on_cells, "edge_sums"), "approximated"))
    judged <- .mapply(function(codes, labels) {
      grouping_from_cells(on_cells, codes[first_rows], labels, used, ncol(points))
    }, list(read$codes, read$labels), NULL)
    tables <- lapply(judged, `[[`, "table")
    bounds <- lapply(judged, `[[`, "bounds")
    computed_by <- "common refinement"
    chosen_scale <- if (is.null(tolerance)) NULL else chosen_cutoff_scale(on_cells)
  } else {
    tables <- lapply(read$columns, call_conductance)
    bounds <- lapply(tables, grouping_figure_bounds)
    bounded <- !is.null(tolerance) || any(vapply(tables, function(t) any(attr(attr(t, "edge_sums"), "approximated")), NA))
    computed_by <- "one call per grouping"
    chosen_scale <- if (is.null(tolerance)) NULL else vapply(tables, chosen_cutoff_scale, 0)
  }
  names(tables) <- read$names

  result <- data.frame(grouping = read$names, groups = group_counts,
                       largest_conductance = vapply(tables, attr, 0, "largest_conductance"),
                       normalized_cut = vapply(tables, attr, 0, "normalized_cut"),
                       row.names = NULL, stringsAsFactors = FALSE)
  if (bounded) {
    bounds <- do.call(rbind, bounds)
    result$largest_conductance_lower <- bounds[, "largest_lower"]
    result$largest_conductance_upper <- bounds[, "largest_upper"]
    result$normalized_cut_lower <- bounds[, "normalized_lower"]
    result$normalized_cut_upper <- bounds[, "normalized_upper"]
  }
  rownames(result) <- NULL
  attr(result, "tables") <- tables
  attr(result, "cells") <- cell_count
  attr(result, "computed_by") <- computed_by
  if (!is.null(chosen_scale)) {
    if (length(chosen_scale) > 1L) names(chosen_scale) <- read$names
    attr(result, "cutoff_scale") <- chosen_scale
  }
  class(result) <- c("varnholt_comparison", "data.frame")
  result
}

# The cut-off scale a tolerance call chose; NA where certified sums (an
# expansion or the direct sums) gave every entry and no cut-off was chosen,
# and the table then carries none.
chosen_cutoff_scale <- function(table) {
  scale <- attr(table, "cutoff_scale")
  if (is.null(scale)) NA_real_ else scale
}

# What a `groupings` argument holds, read once: per grouping its codes (1..k
# in the order conductance() puts its groups, NA for no group), its group
# labels, its name and its label vector as given. Rows NA in every grouping
# are left out; any other NA pattern is an error naming the column.
read_groupings <- function(groupings, n_rows, row_names) {
  expected <- "be a matrix or data frame of label columns, one per grouping, or a list of label vectors"
  if (is.data.frame(groupings)) {
    label_names <- if (.row_names_info(groupings) > 0L) rownames(groupings) else NULL
    columns <- as.list(groupings)
    names(columns) <- names(groupings)
    columns <- lapply(columns, function(column) { names(column) <- label_names; column })
  } else if (is.matrix(groupings) && !is.object(groupings) && is.atomic(groupings)) {
    columns <- lapply(seq_len(ncol(groupings)), function(j) groupings[, j])
    names(columns) <- colnames(groupings)
  } else if (is.list(groupings) && !is.object(groupings)) {
    columns <- groupings
  } else {
    stop_argument("groupings", expected, describe_value(groupings))
  }
  if (length(columns) == 0L) stop_argument("groupings", paste(expected, "(at least one)"), "none")
  given <- names(columns)
  if (is.null(given)) given <- character(length(columns))
  given[is.na(given) | !nzchar(given)] <- as.character(which(is.na(given) | !nzchar(given)))
  where <- function(j) {
    if (given[[j]] == as.character(j)) sprintf("column %d", j) else sprintf("column %d (`%s`)", j, given[[j]])
  }

  codes <- vector("list", length(columns))
  labels <- vector("list", length(columns))
  missing_rows <- NULL
  for (j in seq_along(columns)) {
    column <- columns[[j]]
    if (is.object(column) && !is.factor(column) || is.list(column) ||
        !(is.factor(column) || is.character(column) || is.numeric(column) || is.logical(column)) ||
        length(dim(column)) > 1L) {
      stop_argument("groupings", paste0(expected, ", each of labels (integer, double, character, ",
                                        "logical or factor)"),
                    sprintf("%s, %s%s", where(j), describe_value(column), where_the_labels_are(column)))
    }
    if (length(column) != n_rows) {
      stop_argument("groupings", sprintf("have one label per row of `points` (%d) in every grouping", n_rows),
                    sprintf("%s with %d", where(j), length(column)))
    }
    label_names <- names(column)
    if (!is.null(label_names) && !is.null(row_names) && !identical(label_names, row_names)) {
      i <- which(is.na(label_names) | is.na(row_names) | label_names != row_names)[1L]
      stop_argument("groupings", "be named as the rows of `points` when both carry names",
                    sprintf("%s, the label named \"%s\" at row %d, named \"%s\"", where(j),
                            label_names[i], i, row_names[i]))
    }
    coded <- label_codes(column)
    absent <- is.na(coded$codes)
    if (is.null(missing_rows)) {
      missing_rows <- absent
    } else if (!identical(absent, missing_rows)) {
      i <- which(absent != missing_rows)[1L]
      stop_argument("groupings", paste("have NA in the same rows in every grouping (a row NA in every",
                                       "grouping is left out)"),
                    sprintf("%s, %s at row %d where %s %s", where(j),
                            if (absent[i]) "NA" else "a label", i, where(1L),
                            if (absent[i]) "has a label" else "has NA"))
    }
    if (length(coded$labels) < 2L) {
      stop_argument("groupings", "have at least two groups in every grouping",
                    sprintf("%s, %s", where(j), if (length(coded$labels) == 0L) "no group" else
                      sprintf("one group (\"%s\")", coded$labels)))
    }
    codes[[j]] <- coded$codes
    labels[[j]] <- coded$labels
    columns[[j]] <- unname(column)
  }
  list(codes = codes, labels = labels, names = given, columns = unname(columns))
}

# The cell of each row (NA where the row is in no group): cells numbered in
# the lexicographic order of their codes across the groupings, the first
# grouping first. Attributes: the count of cells and each cell's first row.
refinement_cells <- function(codes) {
  cell <- codes[[1L]]
  for (j in seq_along(codes)[-1L]) {
    k <- max(codes[[j]], 0L, na.rm = TRUE)
    combined <- (as.double(cell) - 1) * k + codes[[j]]
    cell <- match(combined, sort(unique(combined)))
  }
  count <- max(cell, 0L, na.rm = TRUE)
  structure(cell, count = count, first_rows = match(seq_len(count), cell))
}

# Whether one call on the cells costs less than one call per grouping. The
# costs are in units of one exact pair of points (about 8 ns on the
# development machine): each call sums about n^2 / 2 pairs; each pair of
# groups (or cells) of a call costs about 60 units in the bounds and the
# routine; reading each grouping off the cells' k x k matrix about half a
# unit per entry. Past 4096 cells, more than any grouping's own groups, the
# k x k matrices alone would outgrow what the groupings need, and the calls
# go one per grouping.
refinement_pays <- function(n, cells, group_counts) {
  pairs <- as.double(n)^2 / 2
  per_group_pair <- 60
  per_entry_read <- 0.5
  if (cells > max(4096, group_counts)) return(FALSE)
  on_cells <- pairs + per_group_pair * as.double(cells)^2 +
    per_entry_read * length(group_counts) * as.double(cells)^2
  one_each <- length(group_counts) * pairs + per_group_pair * sum(as.double(group_counts)^2)
  on_cells <= one_each
}

ulp <- .Machine$double.eps

# Sum over the groups of each cell's values, in cell order from 0: the rows
# of a cells x anything matrix (rowsum() adds in double, in row order).
by_group <- function(values, map) {
  summed <- rowsum(values, map, reorder = TRUE)
  attributes(summed) <- list(dim = dim(summed))
  summed
}

# The k x k matrix of a grouping from a cells x cells one: entry [G, H] sums,
# over the cells d of H in order, the sums over the cells c of G in order of
# [c, d].
aggregate_cells <- function(m, map) {
  plain <- m
  attributes(plain) <- list(dim = dim(m))
  t(by_group(t(by_group(plain, map)), map))
}

# For each position, the sum of the other positions' values in order from 0.
sum_of_others <- function(values) {
  k <- length(values)
  acc <- numeric(k)
  for (h in seq_len(k)) {
    add <- rep.int(values[[h]], k)
    add[[h]] <- 0
    acc <- acc + add
  }
  acc
}

# The row sums of a square matrix without its diagonal, over the columns in
# order from 0.
off_diagonal_row_sums <- function(m) {
  k <- nrow(m)
  acc <- numeric(k)
  for (h in seq_len(k)) {
    column <- m[, h]
    column[[h]] <- 0
    acc <- acc + column
  }
  acc
}

# A grouping's conductance() table read off the table of its cells, and the
# bounds of its two figures; `map` is the group code of each cell.
grouping_from_cells <- function(on_cells, map, labels, n_used, n_coords) {
  k <- length(labels)
  cell_sums <- attr(on_cells, "edge_sums")
  sums <- aggregate_cells(cell_sums, map)
  inside <- as.vector(by_group(matrix(on_cells$inside), map)) + diag(sums)
  cut <- off_diagonal_row_sums(sums)
  sizes <- as.vector(by_group(matrix(on_cells$size), map))
  volume <- inside + cut
  rest <- sum_of_others(volume)
  conductance <- pmin(cut / pmin(volume, rest), 1)
  cut_ratio <- cut / volume
  normalized <- 0
  for (r in cut_ratio) normalized <- normalized + r

  cell_count <- tabulate(map, k)
  # The cells' bounds hold their real figures, whose sums are the
  # grouping's real figures. Each figure here also sums the same kernel
  # terms as conductance() on the grouping, in another order: a sum of N
  # non-negative terms in any order is within (N - 1) half-ulps of the sum
  # of its terms, relative, and each term within its exponent's rounding
  # of the real weight, so `widen` (N the group's pairs of points, with
  # those of its cells' sums) keeps that call's figures in the intervals
  # too.
  widen <- (2 * as.double(sizes) * n_used + 2 * as.double(cell_count) * nrow(cell_sums) + 32) * ulp +
    2 * exact_call_slack(0, n_coords)
  slack <- aggregate_cells(attr(cell_sums, "error_bound"), map)
  # An entry's bound covers its summation order too, so it is not 0
  # where no cell pair in it was approximated.
  entry_widen <- outer(widen, widen, pmax)
  error_bound <- slack * (1 + entry_widen) + entry_widen * sums
  flagged <- aggregate_cells(attr(cell_sums, "approximated") * 1, map) > 0
  # The cells' inside weights are certified sums too, under the tolerance
  # mode's expansions and direct sums: their bounds add to the groups'.
  inside_slack <- diag(slack) + as.vector(by_group(matrix(inside_error_bound(on_cells)), map))
  intervals <- figure_intervals(cut, off_diagonal_row_sums(slack), inside, inside_slack,
                                widen * (inside + inside_slack), widen)
  # A conductance of 0 / 0 (NaN) has nothing to widen towards: the
  # intervals' own ends hold the real value.
  lower <- ifelse(is.na(conductance), intervals$conductance_lower, pmin(intervals$conductance_lower, conductance))
  upper <- ifelse(is.na(conductance), intervals$conductance_upper, pmax(intervals$conductance_upper, conductance))
  bounds <- figure_bounds(lower, upper, intervals)
  # The weight between a group's own cells is part of its inside weight: the
  # table's edge sums, like conductance()'s, have 0 on the diagonal.
  diag(sums) <- 0
  diag(error_bound) <- 0
  diag(flagged) <- FALSE
  dimnames(sums) <- dimnames(error_bound) <- dimnames(flagged) <- list(labels, labels)
  attr(sums, "approximated") <- flagged
  attr(sums, "error_bound") <- error_bound
  if (!is.null(attr(cell_sums, "cutoff_scale"))) attr(sums, "cutoff_scale") <- attr(cell_sums, "cutoff_scale")
  result <- data.frame(size = sizes, inside = inside, cut = cut, volume = volume,
                       conductance = conductance, cut_ratio = cut_ratio,
                       conductance_lower = lower, conductance_upper = upper,
                       row.names = labels, check.names = FALSE)
  attr(result, "edge_sums") <- sums
  attr(result, "largest_conductance") <- max(conductance)
  attr(result, "normalized_cut") <- normalized
  if (!is.null(attr(on_cells, "cutoff_scale"))) attr(result, "cutoff_scale") <- attr(on_cells, "cutoff_scale")
  class(result) <- c("varnholt_conductance", "data.frame")
  list(table = result, bounds = bounds)
}

# Intervals that hold the real figures of the grouping and those of the
# exact call (cutoff_scale = Inf) on it, from each group's cut and inside
# weight, the error bounds on them (which hold the real values), and how far
# the exact call's own arithmetic may put its figures from these: `widen` relative to every cut and inside weight, and
# `inside_spread` more, absolute, on each inside weight. Every end is then
# moved outward for the arithmetic here, and the lower ones held at 0 or
# more. Each conductance is cut / min(inside + cut, rest), rising with the
# cut and falling with the inside weight and the rest: the ends come from
# the ends of the three.
figure_intervals <- function(cut, cut_slack, inside, inside_slack, inside_spread, widen) {
  k <- length(cut)
  down <- 1 - widen
  up <- 1 + widen
  cut_low <- pmax(0, cut * down - cut_slack * up) * down
  cut_high <- (cut + cut_slack) * up * up
  inside_low <- pmax(0, inside * down - inside_spread - inside_slack * up) * down
  inside_high <- (inside + inside_spread + inside_slack * up) * up * up
  step <- 8 * ulp
  volume_low <- (inside_low + cut_low) * (1 - step)
  volume_high <- (inside_high + cut_high) * (1 + step)
  # The rest is the sum of the other groups' volumes; computed as the total
  # less the group's, its rounding is that of the total.
  spread <- (k + 8) * ulp * sum(volume_high)
  rest_low <- pmax(0, sum_of_others(volume_low) * (1 - (k + 8) * ulp) - spread)
  rest_high <- sum_of_others(volume_high) * (1 + (k + 8) * ulp) + spread
  # A ratio that is subnormal is rounded by up to half the least subnormal,
  # which no relative widening covers.
  rising <- function(c, i) ifelse(c == 0, 0, c / (i + c))
  ratio_low <- pmax(rising(cut_low, inside_high) * (1 - step) - 2^-1074, 0)
  ratio_high <- ifelse(cut_high == 0, 0, rising(cut_high, inside_low) * (1 + step) + 2^-1074)
  over_rest_low <- ifelse(cut_low == 0, 0, pmax(cut_low / rest_high * (1 - step) - 2^-1074, 0))
  over_rest_high <- ifelse(cut_high == 0, 0, cut_high / rest_low * (1 + step) + 2^-1074)
  # cut <= min(volume, rest) for the real exact figures, so no conductance
  # exceeds 1 by more than the exact call's own rounding.
  cap <- 1 + 4 * max(widen) + step
  list(conductance_lower = pmax(ratio_low, over_rest_low),
       conductance_upper = pmin(pmax(ratio_high, over_rest_high), cap),
       ratio_lower = ratio_low, ratio_upper = ratio_high)
}

# The bounds of largest_conductance (from the groups' conductance intervals)
# and of normalized_cut (from those of each cut / volume, summed).
figure_bounds <- function(lower, upper, intervals) {
  sum_step <- (length(lower) + 8) * ulp
  c(largest_lower = max(lower), largest_upper = max(upper),
    normalized_lower = sum(intervals$ratio_lower) * (1 - sum_step),
    normalized_upper = sum(intervals$ratio_upper) * (1 + sum_step))
}

# Each inside weight's bound in a conductance() table (0 for a table without).
inside_error_bound <- function(table) {
  bound <- attr(table, "inside_error_bound")
  if (is.null(bound)) numeric(nrow(table)) else bound
}

# The same bounds from a table conductance() returned: its entries' error
# bounds hold the real entries, and so do its inside weights'.
grouping_figure_bounds <- function(table) {
  k <- nrow(table)
  sums <- attr(table, "edge_sums")
  bound <- attr(sums, "error_bound")
  if (is.null(bound)) bound <- matrix(0, k, k)
  # Each group's cut is its row sum of entries (the diagonal is 0); the
  # entries' bounds already hold the real entries.
  cut_slack <- off_diagonal_row_sums(bound)
  widen <- rep.int((k + 16) * ulp, k)
  intervals <- figure_intervals(table$cut, cut_slack, table$inside, inside_error_bound(table), numeric(k), widen)
  figure_bounds(table$conductance_lower, table$conductance_upper, intervals)
}
