# From what a user holds to what the edge-sum routine reads: the point matrix,
# each group's members and label, and each group's representative. Every
# check runs here, before the routine is called.

read_grouping <- function(points, groups, representatives, missing) {
  missing <- check_choice(missing, "missing", c("error", "propagate"))
  points <- as_point_matrix(points, "points")
  n_rows <- attr(points, "dim")[[1L]]
  if (is.pairlist(groups) && !is.null(groups)) groups <- as.list(groups)
  grouping <- if (is.list(groups) && !is.object(groups)) {
    groups_from_row_lists(groups, n_rows)
  } else {
    groups_from_labels(groups, n_rows, rownames(points))
  }
  members <- grouping$members
  chosen <- if (is_representative_rule(representatives)) NULL else
    representatives_given(representatives, length(members), n_rows)
  refuse_missing <- missing == "error"
  # The nearest-to-mean rule reads every member's row anyway, and checks
  # them there.
  if (refuse_missing && !identical(representatives, "nearest_to_mean")) {
    check_no_missing(points, members, chosen)
  }
  gathered <- NULL
  if (is.null(chosen)) {
    by_rule <- representatives_by_rule(representatives, points, members, refuse_missing)
    chosen <- by_rule$representatives
    gathered <- by_rule$gathered
  }
  list(points = points, members = members, labels = grouping$labels, representatives = chosen,
       gathered = gathered)
}

# The list of groups the routine reads: list(representative, members) each.
group_list_of <- function(grouping) {
  .mapply(list, list(grouping$representatives, grouping$members), NULL)
}

# What the edge-sum routine is handed: the members' rows as the default
# representatives gathered them, with the groups renumbered into them, or
# else the points and groups as read.
routine_input_of <- function(grouping) {
  gathered <- grouping$gathered
  if (is.null(gathered)) return(list(points = grouping$points, group_list = group_list_of(grouping)))
  list(points = gathered$points, group_list = group_list_of(gathered))
}

# One label per row; NA is no group. Groups come in the order of the factor's
# levels (unused ones dropped) or of sort(unique(labels)); members in row order.
# Labels named by row (cutree() names them so) must be named as the rows of
# `points` when those are named too: a reordered label vector would otherwise
# be read by position.
groups_from_labels <- function(labels, n_rows, row_names) {
  if (is.object(labels) && !is.factor(labels) ||
      !(is.factor(labels) || is.character(labels) || is.numeric(labels) || is.logical(labels))) {
    stop_argument("groups", paste0("be a vector of labels (integer, double, character, logical or factor), ",
                                   "one per row of `points`, or a list of row-number vectors"),
                  paste0(describe_value(labels), where_the_labels_are(labels)))
  }
  if (length(labels) != n_rows) {
    stop_argument("groups", sprintf("have one label per row of `points` (%d)", n_rows),
                  format(length(labels)))
  }
  label_names <- names(labels)
  if (!is.null(label_names) && !is.null(row_names) && !identical(label_names, row_names)) {
    i <- which(is.na(label_names) | is.na(row_names) | label_names != row_names)[1L]
    stop_argument("groups", paste("be named as the rows of `points` when both carry names",
                                  "(reorder it with `groups[rownames(points)]`)"),
                  sprintf("the label named \"%s\" at row %d, named \"%s\"", label_names[i], i, row_names[i]))
  }
  coded <- label_codes(labels)
  codes <- coded$codes
  group_labels <- coded$labels
  # codes are already 1..k: a factor built by hand spares split() a second
  # sort of every row.
  by_group <- structure(codes, levels = as.character(seq_along(group_labels)), class = "factor")
  list(members = unname(split(seq_len(n_rows), by_group)), labels = group_labels)
}

# Codes 1..k of a label vector, NA for no group, and the groups' names: a
# factor's levels that occur, in level order (a level that is itself NA, from
# addNA(), is no group, as an NA label is not); other labels in
# sort(unique()) order, named by group_names().
label_codes <- function(labels) {
  if (is.factor(labels)) {
    codes <- as.integer(labels)
    codes[is.na(levels(labels))[codes]] <- NA_integer_
    used <- which(tabulate(codes, nlevels(labels)) > 0L)
    return(list(codes = match(codes, used), labels = levels(labels)[used]))
  }
  labels <- unname(labels)
  codes <- dense_integer_codes(labels)
  if (is.null(codes)) {
    values <- sort(unique(labels))
    codes <- match(labels, values)
  } else {
    values <- attr(codes, "values")
    attr(codes, "values") <- NULL
  }
  list(codes = codes, labels = group_names(values))
}

# A group is named as as.character() prints its label. Distinct doubles can
# print alike (0.1 + 0.2 and 0.3 both as "0.3"): each of those is named with
# the fewest significant digits, 15 to 17, that read back as its own value,
# so that no two groups share a name and every name reads back as its value
# (17 digits tell any two doubles apart).
group_names <- function(values) {
  names <- as.character(values)
  if (!is.double(values)) return(names)
  alike <- which(names %in% names[duplicated(names)])
  names[alike] <- vapply(values[alike], digits_that_read_back, "")
  names
}

digits_that_read_back <- function(value) {
  for (digits in 15:16) {
    printed <- sprintf("%.*g", digits, value)
    if (as.double(printed) == value) return(printed)
  }
  sprintf("%.17g", value)
}

# Integer labels spanning no more than twice their count are coded by a
# table of the values present, without hashing: the codes of
# match(labels, sort(unique(labels))), with the sorted values attached.
dense_integer_codes <- function(labels) {
  if (!is.integer(labels) || length(labels) == 0L || all(is.na(labels))) return(NULL)
  span <- range(labels, na.rm = TRUE)
  if (as.double(span[[2L]]) - span[[1L]] >= 2 * length(labels)) return(NULL)
  offset <- labels - span[[1L]] + 1L
  present <- tabulate(offset, span[[2L]] - span[[1L]] + 1L) > 0L
  codes <- cumsum(present)[offset]
  attr(codes, "values") <- which(present) - 1L + span[[1L]]
  codes
}

# Clustering results that hold labels without being labels.
where_the_labels_are <- function(x) {
  if (inherits(x, "kmeans")) return("; the labels are its `$cluster`")
  if (inherits(x, "hclust")) return("; `cutree()` cuts the tree into labels")
  if (inherits(x, "dendrogram")) return("; `cutree(as.hclust(x), k)` cuts it into labels")
  if (inherits(x, "partition")) return("; the labels are its `$clustering`")
  ""
}

# A list of row-number vectors, one per group, members in the order given;
# labels are the list's names, or "1".."k" when it has none.
groups_from_row_lists <- function(groups, n_rows) {
  numeric_group <- vapply(groups, function(g) is.numeric(g) && !is.object(g), NA)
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
  members <- lapply(groups, function(g) if (is.integer(g)) g else as.integer(g))
  attributes(members) <- NULL
  list(members = members, labels = labels)
}

representative_rules <- c("nearest_to_mean", "first")

is_representative_rule <- function(x) {
  is.character(x) && length(x) == 1L && !is.na(x) && x %in% representative_rules
}

representatives_given <- function(representatives, k, n_rows) {
  if (!is.numeric(representatives) || is.object(representatives)) {
    stop_argument("representatives",
                  "be \"nearest_to_mean\", \"first\" or a vector of row numbers, one per group",
                  describe_value(representatives))
  }
  if (length(representatives) != k) {
    stop_argument("representatives", sprintf("have one row number per group (%d)", k),
                  format(length(representatives)))
  }
  check_row_numbers(representatives, n_rows, function(i) list(arg = "representatives", position = i))
  as.integer(representatives)
}

# list(representatives, gathered): the rows a rule chose, and, for the mean
# rule, the members' rows it gathered (see routine_input_of()).
representatives_by_rule <- function(rule, points, members, refuse_missing) {
  empty <- which(lengths(members) == 0L)
  if (length(empty) > 0L) {
    stop_argument("representatives", "be a vector of row numbers when a group has no members",
                  sprintf("%s with `groups[[%d]]` empty", describe_value(rule), empty[1L]))
  }
  if (rule == "first") return(list(representatives = vapply(members, function(m) m[[1L]], 1L)))
  nearest_to_mean(points, members, refuse_missing)
}

# With missing = "error", no row that a sum or a representative reads may
# hold NA, NaN or an infinite coordinate (whose pairs would weigh 0 or, with
# another infinity in the same coordinate, NaN): the first such row, and its
# first such column, is named.
check_no_missing <- function(points, members, representatives) {
  if (is.logical(points) || is.integer(points)) {
    if (!anyNA(points)) return(invisible())
  } else if (length(points) == 0L || all(is.finite(range(points)))) {
    return(invisible())
  }
  n_rows <- attr(points, "dim")[[1L]]
  used <- logical(n_rows)
  used[unlist(members, use.names = FALSE)] <- TRUE
  used[representatives] <- TRUE
  holding <- which(rowSums(!is.finite(points)) > 0)
  holding <- holding[used[holding]]
  if (length(holding) == 0L) return(invisible())
  r <- holding[[1L]]
  cc <- which(!is.finite(points[r, ]))[[1L]]
  column <- colnames(points)[cc]
  column <- if (is.null(column) || !nzchar(column)) sprintf("column %d", cc) else sprintf("column %d (`%s`)", cc, column)
  value <- points[r, cc]
  value <- if (is.nan(value)) "NaN" else if (is.na(value)) "NA" else format(value)
  stop_argument("points", "have finite coordinates in the rows the groups use",
                sprintf("%s at row %d, %s; `missing = \"propagate\"` carries NA, NaN and Inf into the sums",
                        value, r, column))
}

# The member nearest the mean of its group: the mean is the sum of the
# members' coordinates in member order, in double, over the count, taken over
# the members without an NA or NaN coordinate; the squared distance is summed
# over the coordinates in order. The smallest distance wins, ties to the
# first member; a NaN distance never wins, unless every one is NaN (as in a
# group whose members all miss a coordinate), and then the first member does.
nearest_to_mean <- function(points, members, refuse_missing) {
  k <- length(members)
  if (k == 0L) return(list(representatives = integer()))
  rows <- unlist(members, use.names = FALSE)
  sizes <- lengths(members)
  group <- rep.int(seq_len(k), sizes)
  block <- points[rows, , drop = FALSE]
  if (!is.double(block)) storage.mode(block) <- "double"
  centre <- rowsum(block, group, reorder = TRUE) / as.double(sizes)
  # A missing coordinate makes its group's centre missing, so the whole
  # block is searched for one only then.
  if (refuse_missing && !all(is.finite(centre))) check_no_missing(points, members, NULL)
  if (anyNA(centre) && anyNA(block)) {
    if (refuse_missing) check_no_missing(points, members, NULL)
    # A zero added to a sum leaves its bits as they are, so the rows that
    # miss a coordinate drop out of the sum and the count alone.
    incomplete <- rowSums(is.na(block)) > 0
    summed <- block
    summed[incomplete, ] <- 0
    centre <- rowsum(summed, group, reorder = TRUE) / as.double(tabulate(group[!incomplete], k))
  }
  n_coords <- ncol(block)
  # Each member's squared distance, summed over the coordinates in order in
  # double. With the groups' members contiguous, a column's centres are laid
  # out by rep.int(). Long columns go one at a time, the difference and its
  # square reusing the memory of the laid-out centres; short ones all at
  # once, summed by rowsum() over the transposed squares, which adds the
  # same terms in the same order.
  squared <- numeric(length(rows))
  if (length(rows) >= 256L || n_coords <= 8L) {
    for (j in seq_len(n_coords)) squared <- squared + (block[, j] - rep.int(centre[, j], sizes))^2
  } else if (n_coords > 0L) {
    squares <- (block - rep.int(as.vector(centre), rep.int(sizes, n_coords)))^2
    squared <- as.vector(rowsum(t(squares), rep.int(1L, n_coords), reorder = FALSE))
  }
  by_distance <- order(group, squared, method = "radix")
  nearest <- by_distance[!duplicated(group[by_distance])]
  # The gathered rows go to the routine too, each group's members and
  # representative renumbered into them: only coordinates enter the sums,
  # so the bits are the same, and the routine reads each group's rows
  # together faster than rows scattered over the whole matrix (a fifth of
  # its time with 128 coordinates).
  by_group <- structure(group, levels = as.character(seq_len(k)), class = "factor")
  list(representatives = rows[nearest],
       gathered = list(points = block, members = unname(split(seq_along(rows), by_group)),
                       representatives = nearest))
}
