edge_sums <- function(points, groups, kernel_factor, cutoff_scale, betaa = 4,
                      representatives = "nearest_to_mean") {
  points <- as_point_matrix(points, "points")
  kernel_factor <- check_single_number(kernel_factor, "kernel_factor")
  cutoff_scale <- check_single_number(cutoff_scale, "cutoff_scale")
  betaa <- check_single_number(betaa, "betaa")
  n_rows <- nrow(points)

  grouping <- if (is.list(groups) && !is.object(groups)) {
    groups_from_row_lists(groups, n_rows)
  } else {
    groups_from_labels(groups, n_rows)
  }
  chosen <- choose_representatives(representatives, points, grouping$members)
  group_list <- mapply(function(representative, members) list(representative, members),
                       chosen, grouping$members, SIMPLIFY = FALSE, USE.NAMES = FALSE)

  sums <- .Call(C_conductance_computation, list(cutoff_scale, 0L, group_list, 0L),
                points, kernel_factor, betaa)
  dimnames(sums) <- list(grouping$labels, grouping$labels)
  sums
}

# One label per row; NA is no group. Groups come in the order of the factor's
# levels (unused ones dropped) or of sort(unique(labels)); members in row order.
groups_from_labels <- function(labels, n_rows) {
  if (!(is.factor(labels) || is.character(labels) || is.numeric(labels) || is.logical(labels))) {
    stop_argument("groups", paste("be a vector of labels (integer, double, character, logical or factor),",
                                  "one per row of `points`, or a list of row-number vectors"),
                  describe_value(labels))
  }
  if (length(labels) != n_rows) {
    stop_argument("groups", sprintf("have one label per row of `points` (%d)", n_rows),
                  format(length(labels)))
  }
  if (is.factor(labels)) {
    codes <- as.integer(labels)
    used <- which(tabulate(codes, nlevels(labels)) > 0L)
    group_labels <- levels(labels)[used]
    codes <- match(codes, used)
  } else {
    values <- sort(unique(labels))
    codes <- match(labels, values)
    group_labels <- as.character(values)
  }
  # codes are already 1..k: a factor built by hand spares split() a second
  # sort of every row.
  by_group <- structure(codes, levels = as.character(seq_along(group_labels)), class = "factor")
  list(members = unname(split(seq_len(n_rows), by_group)), labels = group_labels)
}

# A list of row-number vectors, one per group, members in the order given;
# labels are the list's names, or "1".."k" when it has none.
groups_from_row_lists <- function(groups, n_rows) {
  numeric_group <- vapply(groups, is.numeric, NA)
  if (!all(numeric_group)) {
    g <- which(!numeric_group)[1L]
    stop_argument(sprintf("groups[[%d]]", g), "be a vector of row numbers (integer or whole double)",
                  describe_value(groups[[g]]))
  }
  sizes <- lengths(groups)
  starts <- cumsum(c(0L, sizes))
  check_row_numbers(unlist(groups, use.names = FALSE), n_rows, function(i) {
    g <- max(which(starts < i))
    list(arg = sprintf("groups[[%d]]", g), position = i - starts[g])
  })
  labels <- names(groups)
  if (is.null(labels)) labels <- as.character(seq_along(groups))
  list(members = unname(lapply(groups, as.integer)), labels = labels)
}

choose_representatives <- function(representatives, points, members) {
  k <- length(members)
  choices <- c("nearest_to_mean", "first")
  if (is.character(representatives) && length(representatives) == 1L &&
      representatives %in% choices) {
    empty <- which(lengths(members) == 0L)
    if (length(empty) > 0L) {
      stop_argument("representatives", "be a vector of row numbers when a group has no members",
                    sprintf("%s with `groups[[%d]]` empty", describe_value(representatives), empty[1L]))
    }
    if (representatives == "first") return(vapply(members, function(m) m[1L], 1L))
    return(nearest_to_mean(points, members))
  }
  if (!is.numeric(representatives)) {
    stop_argument("representatives",
                  "be \"nearest_to_mean\", \"first\" or a vector of row numbers, one per group",
                  describe_value(representatives))
  }
  if (length(representatives) != k) {
    stop_argument("representatives", sprintf("have one row number per group (%d)", k),
                  format(length(representatives)))
  }
  check_row_numbers(representatives, nrow(points),
                    function(i) list(arg = "representatives", position = i))
  as.integer(representatives)
}

# The member nearest the mean of its group's members: the mean by colMeans(),
# the squared distance summed over the coordinates in order in double, ties
# to the first member. which.min() skips NaN, so a NaN distance loses unless
# every distance is NaN, and then the first member is taken.
nearest_to_mean <- function(points, members) {
  vapply(members, function(m) {
    block <- points[m, , drop = FALSE]
    centre <- colMeans(block)
    squared <- numeric(length(m))
    for (cc in seq_along(centre)) {
      d <- block[, cc] - centre[[cc]]
      squared <- squared + d * d
    }
    best <- which.min(squared)
    if (length(best) == 0L) m[1L] else m[best]
  }, 1L)
}
