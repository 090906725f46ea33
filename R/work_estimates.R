# What a routine call will cost, judged before anything is sent to a
# worker. A pair of groups beyond the cut-off costs one exponential, a pair
# summed exactly n_i * n_j of them. Each group's size and representative is
# read once (with_sizes_and_representatives()); the work is first bounded
# without sampling (cost_upper_bound()), then estimated from a few
# representatives' distance rows (first_look_cost()) and, for a call worth
# splitting, from as many rows as the planning may afford
# (estimate_call_cost(), the table of unit costs the designs are weighed on).
# The constants are seconds measured on the routine and on future's trips;
# only their ratios matter much.

# Seconds per exact term (an exp, a division, an addition) and per
# coordinate of its distance: the one model of the exact way's sums, for
# the split calls' plans and the tolerance mode's choices alike, measured on
# the routine (bench/README.md, "The cost model"); seconds per pair beyond
# the cut-off and per coordinate.
cost_exact_term <- 6e-9
cost_exact_coordinate <- 2.5e-10
cost_cutoff_pair <- 8e-9
cost_cutoff_coordinate <- 3e-10
# What work costs beyond its sums: the trip of a future there and back (on
# the main process and on the worker), a routine call and its progress
# signal, and each byte sent.
cost_future_main <- 1.5e-2
cost_future_worker <- 1e-2
cost_task <- 1e-3
cost_byte <- 1.5e-9
cost_byte_main <- 1.5e-9
# The planning's own distances, per entry and per coordinate, and the share
# of the estimated work it may take.
cost_planning_entry <- 3e-8
cost_planning_coordinate <- 1.4e-8
planning_share <- 0.02
# Groups are gathered into at most this many units before blocks are made,
# which bounds the planning work whatever the number of groups.
max_planning_units <- 400L

# Each group's member count and representative, read once (one pass over
# the groups costs about as much as a small call's sums). Groups the routine
# could not read as lists get neither, and their call is never split.
with_sizes_and_representatives <- function(call) {
  read <- tryCatch({
    groups <- call$group_list
    if (is.list(groups) && all(lengths(groups) == 2L)) {
      # Flattened, the elements alternate representative, members. A group
      # that is no list is misread here, but only ever costed: rows_are_plain()
      # keeps its call whole.
      flat <- unlist(groups, recursive = FALSE, use.names = FALSE)
      firsts <- flat[c(TRUE, FALSE)]
      sizes <- as.double(lengths(flat[c(FALSE, TRUE)]))
    } else {
      firsts <- lapply(groups, .subset2, 1L)
      sizes <- as.double(lengths(lapply(groups, .subset2, 2L)))
    }
    reps <- if (all(lengths(firsts) == 1L)) unlist(firsts, use.names = FALSE) else vapply(firsts, `[`, 0, 1L)
    if (length(reps) != length(call$group_list) || !is.numeric(reps)) stop("unreadable groups")
    list(sizes = sizes, reps = reps)
  }, error = function(e) NULL)
  call$readable <- !is.null(read) && is.matrix(call$points)
  call$sizes <- if (call$readable) read$sizes else numeric(length(call$group_list))
  call$reps <- if (call$readable) read$reps else rep(NA_integer_, length(call$group_list))
  call
}

exact_term_seconds <- function(n_coords) cost_exact_term + n_coords * cost_exact_coordinate
cutoff_pair_cost <- function(n_coords) cost_cutoff_pair + n_coords * cost_cutoff_coordinate

n_coords_of <- function(points) {
  d <- ncol(points)
  if (is.null(d)) 0L else d
}

# What the call costs at most: every pair counted as an exponential and,
# unless the line of cells below rules it out, summed exactly too.
cost_upper_bound <- function(call) {
  n <- call$sizes
  k <- length(n)
  d <- n_coords_of(call$points)
  near_terms_bound(call) * exact_term_seconds(d) + k * (k - 1) * cutoff_pair_cost(d)
}

# The terms of the ordered pairs that may be summed exactly, from the
# representatives' first coordinate alone: on a line of cells as wide as the
# cut-off distance, two representatives two or more cells apart are farther
# apart than it (up to rounding at the boundary). A group is counted with
# the members of its cell and of the two beside it; one whose representative
# has a coordinate that is not finite may be near anyone (a NaN distance is
# summed exactly). Counting only, so that calls of thousands of groups far
# apart are judged small in a fraction of the sampled look's time.
near_terms_bound <- function(call) {
  n <- call$sizes
  all_pairs <- sum(n)^2 - sum(n^2)
  cutoff <- call$cutoff_scale * call$betaa
  if (length(n) < 3L || !call$readable || n_coords_of(call$points) == 0L || !isTRUE(cutoff > 0 && cutoff < Inf)) {
    return(all_pairs)
  }
  coords <- representative_coordinates(call)
  on_line <- is.finite(rowSums(coords))
  if (!any(on_line)) return(all_pairs)
  n_on <- n[on_line]
  x <- coords[on_line, 1L]
  position <- floor((x - min(x)) / cutoff)
  # A line of cells many times longer than there are groups, or more members
  # than a table should be built for, and the sampled look judges instead.
  if (!(max(position) < 16 * length(n) + 1024) || sum(n_on) > 1e7) return(all_pairs)
  cell <- as.integer(position) + 2L
  members <- tabulate(rep.int(cell, n_on), max(cell) + 1L)
  near <- sum(n_on * (members[cell - 1L] + members[cell] + members[cell + 1L])) - sum(n_on^2)
  all_pairs - (sum(n_on)^2 - sum(n_on^2)) + near
}

# How many representatives' distance rows the planning may compute so that
# it costs at most planning_share of the work.
planning_rows <- function(call, total) {
  k <- length(call$group_list)
  per_row <- k * (cost_planning_entry + n_coords_of(call$points) * cost_planning_coordinate)
  as.integer(max(8, min(k, floor(planning_share * total / max(per_row, 1e-12)))))
}

# Groups 1..k in `units` runs of consecutive groups: each group's run, the
# runs' sizes, and the group in the middle of each run, whose
# representative's distances stand for the run.
sampled_runs <- function(k, units) {
  if (units == k) return(list(unit_of_group = seq_len(k), counts = rep(1L, k), rows = seq_len(k)))
  unit_of_group <- as.integer(ceiling(seq_len(k) * units / k))
  ends <- cumsum(tabulate(unit_of_group, units))
  counts <- diff(c(0L, ends))
  list(unit_of_group = unit_of_group, counts = counts, rows = ends - counts %/% 2L)
}

# The representatives' coordinates as doubles, a row a group; NA for a
# representative outside the matrix.
representative_coordinates <- function(call) {
  reps <- suppressWarnings(as.integer(call$reps))
  reps[is.na(reps) | reps < 1L | reps > nrow(call$points)] <- NA_integer_
  coords <- call$points[reps, , drop = FALSE]
  storage.mode(coords) <- "double"
  coords
}

# The estimated cost of all pairs from a few representatives' distance
# rows, each row standing for a run of consecutive groups: the sum that
# estimate_call_cost() would give for as many rows, without its table of
# unit costs. It decides whether work that is not split costs any more than
# its one routine call (about half the table's time on 3,000 groups).
first_look_cost <- function(call, sampled_rows) {
  k <- length(call$group_list)
  if (k < 2L || !call$readable) return(0)
  d <- n_coords_of(call$points)
  n <- call$sizes
  if (k == 2L && sampled_rows >= 2L) {
    # What the general case below gives for two groups, at a fraction of
    # its cost (conductance() makes hundreds of such calls).
    coords <- representative_coordinates(call)
    beyond <- sqrt(sum((coords[1L, ] - coords[2L, ])^2)) > call$cutoff_scale * call$betaa
    return(if (isTRUE(beyond)) 2 * cutoff_pair_cost(d) else 2 * n[[1L]] * n[[2L]] * exact_term_seconds(d))
  }
  units <- as.integer(min(k, sampled_rows))
  runs <- sampled_runs(k, units)
  rows <- runs$rows
  counts <- runs$counts
  unit_members <- diff(c(0, cumsum(n)[cumsum(counts)]))
  # Coordinates down the columns, one group a column: a row's distances to
  # every group are one recycled difference.
  coords <- t(representative_coordinates(call))
  exact <- vapply(rows, function(r) !(sqrt(colSums((coords - coords[, r])^2)) > call$cutoff_scale * call$betaa),
                  logical(k))
  dim(exact) <- c(k, units)
  exact[is.na(exact)] <- TRUE
  exact[cbind(rows, seq_len(units))] <- FALSE
  beyond <- k - 1L - colSums(exact)
  sum(unit_members * colSums(exact * n)) * exact_term_seconds(d) + sum(counts * beyond) * cutoff_pair_cost(d)
}

# The estimated cost of the pairs, gathered into units. With a distance row
# for every group the units are the groups; otherwise they are runs of
# consecutive groups, each judged by the row of its middle group.
# unit_costs[u, v] is the cost of the pairs from unit u to unit v (u's inner
# pairs on the diagonal); `total` their sum.
estimate_call_cost <- function(call, sampled_rows) {
  groups <- call$group_list
  k <- length(groups)
  d <- n_coords_of(call$points)
  n <- call$sizes
  units <- as.integer(min(k, sampled_rows, max_planning_units))
  if (k < 2L || !call$readable) {
    return(list(total = 0, sampled_rows = k, unit_of_group = rep(1L, k), unit_costs = matrix(0, 1L, 1L)))
  }
  runs <- sampled_runs(k, units)
  unit_of_group <- runs$unit_of_group
  rows <- runs$rows
  # The exact part scales with the unit's members, the cut-off part with its groups.
  unit_members <- if (units == k) n else as.vector(rowsum(n, unit_of_group, reorder = TRUE))
  group_scale <- if (units == k) rep(1, k) else runs$counts
  coords <- representative_coordinates(call)
  cutoff <- call$cutoff_scale * call$betaa
  unit_costs <- matrix(0, units, units)
  slice <- max(1L, floor(1e6 / k))
  for (start in seq(1L, units, by = slice)) {
    at <- start:min(units, start + slice - 1L)
    s <- matrix(0, length(at), k)
    for (cc in seq_len(d)) s <- s + outer(coords[rows[at], cc], coords[, cc], `-`)^2
    exact <- !(sqrt(s) > cutoff)
    exact[is.na(exact)] <- TRUE
    costs <- exact * (outer(unit_members[at], n) * exact_term_seconds(d)) +
      (!exact) * (group_scale[at] * cutoff_pair_cost(d))
    costs[cbind(seq_along(at), rows[at])] <- 0
    unit_costs[at, ] <- t(rowsum(t(costs), unit_of_group, reorder = TRUE))
  }
  list(total = sum(unit_costs), sampled_rows = units, unit_of_group = unit_of_group, unit_costs = unit_costs)
}

task_overhead <- function(call, groups) {
  k <- if (is.null(groups)) length(call$group_list) else length(groups)
  cost_task + cost_byte * bytes_per_group(call) * k
}

# The tolerance mode's cost model: seconds for the exact way, for each of
# its certified methods and for the planning that chooses among them,
# measured on one core (bench/tolerance_cost.R); only their ratios matter
# much. The planning is costed before each step and may take a tenth of
# the exact way's time, so that a call that falls back after it costs at
# most 1.1 times that way.
tolerance_planning_share <- 0.1
# One pass of R's arithmetic over a vector, per element; per cell pair of
# the lower bounds and of the weighing; per box and offset; per product of
# a bilinear form; per point of the grid of cells.
cost_entry_pass <- 2e-9
cost_bound_pair <- 2.5e-7
cost_weigh_pair <- 5e-7
cost_box_offset <- 1e-7
cost_form_product <- 0.3e-9
cost_cell_point <- 1e-7
# Per offset summed on its own (its partner boxes, its entries' k-vectors),
# and per offset weighed with others.
cost_offset <- 2e-4
cost_weigh_offset <- 3e-5
# Passes over the k x k matrices that every expansion makes (lower bounds,
# budgets, the check) and that the direct sums make (their bounds, the
# check).
expansion_entry_passes <- 150
direct_entry_passes <- 110

# Seconds for the direct sums (in m coordinates, both orders of a pair from
# one term).
direct_sums_cost <- function(sizes, m) {
  n <- sum(as.double(sizes))
  n * n / 2 * (1.5 + 0.1 * m) * 1e-9 + 1e-3 + length(sizes)^2 * direct_entry_passes * cost_entry_pass
}

# The planning every expansion makes before either is weighed: the grid of
# cells and the passes over the k x k matrices.
expansion_floor_seconds <- function(n, k, m) {
  n * cost_cell_point + as.double(k)^2 * expansion_entry_passes * cost_entry_pass + 1e-3
}

# The per-offset expansion: per point and active offset two
# exponentials and two passes of p-term moments; per cell pair its p-term
# series and its bounds; the bounded zeros weighed again.
offsets_seconds <- function(n, P, pairs, k) {
  2 * n * sum(P * 1.2e-9 + (P > 0) * 1e-8) + 5e-3 +
    sum(pairs * ifelse(P > 0, P * 8e-9 + 1.6e-6, cost_weigh_pair)) + length(P) * (cost_offset + k * 10 * cost_entry_pass)
}

# A bilinear form of (d1 d2)-value blocks, kt targets against ks sources.
form_seconds <- function(d1, d2, kt, ks) ks * d1 * d2 * (d1 + d2 + kt) * cost_form_product

# The tensor expansion's time in seconds: powers, moments, the bilinear
# forms (half of each matrix is zero) and a cross product per box and group.
tensor_cost <- function(n, m, k, span, p, counts) tensor_seconds(n, m, k, span, p, sum(counts > 0))
tensor_seconds <- function(n, m, k, span, p, cells) {
  conv <- sum(vapply(seq_len(m), function(cc) (span[cc] * p)^2 * prod(span[-cc] * p) * k, 0))
  (2 * n * p^m + n * p * m * 4 + conv + 2 * prod(span) * p^m * k * k) * 0.4e-9 + cells * 1e-6 + 5e-3
}
# Its bounds after the sums: five forms of the counts and passes over k x k.
tensor_finish_seconds <- function(span, k, m) {
  5 * form_seconds(span[1L], if (m == 2L) span[2L] else 1, k, k) + as.double(k)^2 * 30 * cost_entry_pass
}
# Choosing its order on a grid: the forms of the counts, then a search over
# the orders (at most seven looks, each a few passes over k x k).
tensor_search_seconds <- function(span, k, m) {
  (if (m == 1L) 1 else 3) * form_seconds(span[1L], if (m == 2L) span[2L] else 1, k, k) +
    as.double(k)^2 * 7 * 8 * cost_entry_pass + prod(span) * k * cost_entry_pass
}
# The truncation bound at order p from the absolute moments: per coordinate
# p + 1 forms; the `first` time also those moments, their layouts and the
# two-coordinate form.
tensor_bound_seconds <- function(n, span, p, k, m, first) {
  form <- form_seconds(span[1L], if (m == 2L) span[2L] else 1, k, k)
  m * (p + 1) * form + as.double(k)^2 * (p + 6) * cost_entry_pass +
    first * (n * m * (p + 1) * 4e-9 + 6 * m * (p + 1) * prod(span) * k * cost_entry_pass + form)
}
# What the tensor expansion holds beside the k x k matrices: the moments, a
# matrix per coordinate, the absolute moments of its bound in their layouts.
tensor_held_doubles <- function(span, p, k, m) {
  prod(span) * k * max(p^m, 4 * m * (p + 1)) + m * max(span * p)^2
}

# What a tolerance call may hold beside its k x k matrices: a few times
# the points and the k x k matrix, and 64 MB whatever they are.
held_doubles <- function(n, m, k) 2^23 + 8 * (n * m + as.double(k)^2)

# The planning's account: `floor` and `ceiling` bound the exact way's time
# from below and above (the inside weights alone, every pair), `exact()`
# gives it (a promise, forced only when the bounds do not decide, and then
# its own cost, `knowing`, is charged too); nothing is refused when
# `unlimited`.
planning_account <- function(floor, ceiling, exact, unlimited, knowing = 0) {
  account <- list2env(list(floor = floor, ceiling = ceiling, unlimited = unlimited, knowing = knowing,
                           known = FALSE, spent = 0), parent = emptyenv())
  value <- NULL
  account$exact <- function() {
    if (!account$known) {
      value <<- max(floor, exact())
      account$known <- TRUE
      account$spent <- account$spent + knowing
    }
    value
  }
  account
}
# TRUE, and the seconds charged, when the planning so far and `seconds`
# more stay within its share of the exact way's time; the exact way's time
# is found out only when the planning and the finding would fit the share
# of its upper bound.
may_spend <- function(account, seconds) {
  share <- tolerance_planning_share
  ok <- account$unlimited || account$spent + seconds <= share * account$floor
  if (!ok) {
    finding <- if (account$known) 0 else account$knowing
    ok <- account$spent + seconds + finding <= share * account$ceiling &&
      account$spent + seconds + finding <= share * account$exact()
  }
  if (ok) account$spent <- account$spent + seconds
  ok
}
# What finding out the exact way's time costs: in conductance() (with the
# inside weights) the bounds' envelopes of every pair of groups; with them
# at hand, as edge_sums() has them, a count over k x k.
exact_way_finding_seconds <- function(n, k, with_inside) {
  if (with_inside) n * 1e-7 + as.double(k)^2 * 5e-7 else as.double(k)^2 * 2e-8
}

# A conductance() call's time in tolerance mode, estimated before any of it
# runs, for a caller choosing between calls (compare_groupings(): one call
# on the cells of its groupings, or one call per grouping): the cheapest of
# the exact way over every pair, the direct sums and, in one or two
# coordinates, the tensor expansion on the grid of the points' extent at
# the order whose worst-case factor is t / 10, planning included. Rough, but
# alike for every grouping of the same points, which is what the choice
# compares.
tolerance_call_seconds <- function(points, sizes, kernel_factor, tolerance) {
  n <- sum(as.double(sizes))
  k <- length(sizes)
  m <- ncol(points)
  exact <- (n * n / 2) * exact_term_seconds(m) + as.double(k)^2 * cutoff_pair_cost(m)
  if (!(n >= fast_min_points && k >= 2L && m >= 1L && kernel_factor > 0 && tolerance > 0)) return(exact)
  direct <- direct_sums_cost(sizes, m)
  tensor <- Inf
  c2 <- 2 * kernel_factor
  h <- 2^floor(log2(1 / sqrt(c2)))
  if (m <= 2L && is.finite(h) && h > 0 && all(is.finite(points))) {
    span <- vapply(seq_len(m), function(cc) diff(range(floor(points[, cc] / h))) + 1, 0)
    factors <- 1.1 * exp((4:40) * log(sqrt(2 * c2) * h) - lgamma((4:40) + 1) / 2)
    p <- (4:40)[factors <= tolerance / 10][1L]
    if (prod(span) <= 4096 && !is.na(p)) {
      tensor <- tensor_seconds(n, m, k, span, p, min(n, k * prod(span))) + tensor_finish_seconds(span, k, m) +
        tensor_search_seconds(span, k, m)
    }
  }
  min(exact, direct, tensor) + expansion_floor_seconds(n, k, m)
}

# Whether one tolerance-mode conductance() call on the cells of several
# groupings (`cells`, a cell number per row) is estimated to cost no more
# than one call per grouping (`codes`, a group number per row each), for
# compare_groupings(): with many cells the expansions' k^2 work can make
# the one call dearer than all the others together.
tolerance_refinement_pays <- function(points, cells, codes, kernel_factor, tolerance) {
  call_seconds <- function(code) tolerance_call_seconds(points, tabulate(code), kernel_factor, tolerance)
  call_seconds(cells) <= sum(vapply(codes, call_seconds, 0))
}

# The cut-off way's bounds (envelopes, mean bound, the tolerance's spending,
# the intervals): some sixty passes of R's arithmetic over k x k, a sort of
# each row, and the radii and means over the points; and the exact way at
# the routine's terms (bench/tolerance_cost.R). A tolerance's cut-off is
# worked out only where its bounds cost at most the planning's share of the
# exact way.
cutoff_bounds_seconds <- function(n, k) as.double(k)^2 * 2.5e-7 + k * 1e-5 + n * 1.5e-7
exact_way_seconds <- function(sizes, m, with_inside) {
  n <- sum(as.double(sizes))
  k <- length(sizes)
  terms <- (n * n - sum(as.double(sizes)^2)) / 2 + if (with_inside) sum(as.double(sizes)^2) / 2 else 0
  terms * exact_term_seconds(m) + as.double(k)^2 * 1e-8 + if (with_inside) k * 2e-5 else 0
}
