# Bounds on every exact entry from boxes about each group's members: each
# group is cut into at most `box_bounds_most` cells by quantiles along its
# two widest coordinates, each cell known by its members' count and the
# least and largest of each coordinate (exact doubles). Two points in cells
# A and B differ in coordinate c by at least max(0, lo_A - hi_B, lo_B - hi_A)
# and at most max(hi_A - lo_B, hi_B - lo_A), so entry [i, j] lies between
# the sums over the cell pairs of n_A n_B w(far) and n_A n_B w(near), near
# and far the norms of those differences. Unlike the distances to one
# representative, this keeps each pair's direction: on groups of a few
# hundred members in four coordinates the bounds come within a few times
# the approximation's error. ARCHITECTURE.md ("The bounds, step by step",
# step 7d) gives the rounding.
box_bounds_most <- 32L
cost_box_cell <- function(n_coords) (2 + n_coords) * 4e-8

# The cells per group the allowance pays for (k^2 cells^2 cell pairs), at
# most box_bounds_most; fewer than 2 is none.
box_cells_per_group <- function(k, n_coords, allowance) {
  min(box_bounds_most, floor(sqrt(allowance / cost_box_cell(n_coords)) / k))
}

box_envelopes <- function(points, grouping, twice, allowance) {
  members <- grouping$members
  k <- length(members)
  sizes <- as.double(lengths(members))
  n_coords <- ncol(points)
  cells_most <- box_cells_per_group(k, n_coords, allowance)
  if (k < 2L || sum(sizes) == 0 || n_coords == 0L || cells_most < 2L) return(NULL)
  rows <- unlist(members, use.names = FALSE)
  block <- points[rows, , drop = FALSE]
  if (!is.double(block)) storage.mode(block) <- "double"
  group <- rep.int(seq_len(k), lengths(members))
  cells <- member_cells(block, group, k, cells_most)
  u <- unit_roundoff
  relative <- (n_coords + 8) * u
  upper <- lower <- matrix(0, k, k)
  present <- sort(unique(cells$group))
  # The other groups' cells in blocks of about half a million cell pairs.
  K <- nrow(cells$lo)
  cell_ends <- cumsum(tabulate(cells$group, k)[present])
  blocks <- split(present, ceiling(cell_ends / max(1, floor(5e5 / K))))
  for (js in blocks) {
    own <- which(cells$group %in% js)
    gaps <- spans <- vector("list", n_coords)
    for (cc in seq_len(n_coords)) {
      lo <- cells$lo[, cc]
      hi <- cells$hi[, cc]
      gaps[[cc]] <- pmax(outer(lo, hi[own], "-") * (1 - 4 * u), outer(hi, lo[own], function(h, l) (l - h) * (1 - 4 * u)), 0)
      spans[[cc]] <- pmax(outer(hi, lo[own], "-"), outer(lo, hi[own], function(l, h) h - l)) * (1 + 4 * u)
    }
    shape <- c(K, length(own))
    near <- euclidean_norms(gaps, shape) * (1 - relative)
    far <- euclidean_norms(spans, shape) * (1 + relative)
    rm(gaps, spans)
    high <- term_upper(exponent_lower(squared_distance_lower(near, n_coords), twice))
    low <- term_lower(exponent_upper(squared_distance_upper(far, n_coords), twice))
    # Over each group's cells by rowsum() (plain additions, not a library
    # product, whose order and fused steps vary from machine to machine):
    # first j's cells for every cell of i, then i's cells.
    count_own <- cells$count[own]
    group_own <- cells$group[own]
    upper[present, js] <- rowsum(t(rowsum(t(high) * count_own, group_own, reorder = TRUE)) * cells$count,
                                 cells$group, reorder = TRUE)
    lower[present, js] <- rowsum(t(rowsum(t(low) * count_own, group_own, reorder = TRUE)) * cells$count,
                                 cells$group, reorder = TRUE)
    let_interrupts_in()
  }
  # The routine's N additions; here two sums of at most box_bounds_most
  # terms each and two products.
  depth <- outer(sizes, sizes) + 2 * box_bounds_most + 8
  list(upper = upper * exp(depth * u) * (1 + 8 * u), lower = pmax(lower * (1 - (depth + 4) * u), 0))
}

# Each group's members cut into at most `most` cells: first into
# floor(sqrt(most)) runs of nearly equal counts along the group's widest
# coordinate, then each run into floor(most / that) likewise along the
# second widest; each cell's
# count and per-coordinate least and largest value. A coordinate with no
# value (NA, NaN) makes its cell's ends NA, which reach the bounds as NaN.
member_cells <- function(block, group, k, most) {
  n_coords <- ncol(block)
  size <- tabulate(group, k)
  per_side <- floor(sqrt(most))
  across <- most %/% per_side
  ranges <- vapply(seq_len(n_coords), function(cc) {
    high <- suppressWarnings(vapply(split(block[, cc], factor(group, levels = seq_len(k))), max, 0))
    low <- suppressWarnings(vapply(split(block[, cc], factor(group, levels = seq_len(k))), min, 0))
    high - low
  }, numeric(k))
  dim(ranges) <- c(k, n_coords)
  ranges[is.na(ranges)] <- -Inf
  widest <- max.col(ranges, ties.method = "first")
  second <- if (n_coords > 1L) {
    max.col(replace(ranges, cbind(seq_len(k), widest), -Inf), ties.method = "first")
  } else widest
  first_runs <- runs_along(block[cbind(seq_along(group), widest[group])], group, pmin(size, per_side))
  # The second cut, within each first run, along the group's second widest
  # coordinate.
  run_key <- (group - 1L) * per_side + first_runs
  run_size <- tabulate(run_key, k * per_side)
  run_cuts <- pmax(1L, pmin(run_size, across))
  second_runs <- runs_along(block[cbind(seq_along(group), second[group])], run_key, run_cuts)
  cell <- (run_key - 1L) * across + second_runs
  ids <- sort(unique(cell))
  at <- match(cell, ids)
  lo <- hi <- matrix(0, length(ids), n_coords)
  for (cc in seq_len(n_coords)) {
    v <- block[, cc]
    lo[, cc] <- suppressWarnings(vapply(split(v, at), min, 0))
    hi[, cc] <- suppressWarnings(vapply(split(v, at), max, 0))
  }
  list(group = group[match(seq_along(ids), at)], count = as.double(tabulate(at, length(ids))), lo = lo, hi = hi)
}

# For each member, its run (1, 2, ...) when the members of its key (sizes
# `cuts` runs each) are ordered by `along` and cut into runs of nearly equal
# counts; missing values go last.
runs_along <- function(along, key, cuts) {
  ordered <- order(key, along, na.last = TRUE)
  sorted_key <- key[ordered]
  size <- tabulate(sorted_key, length(cuts))
  rank <- seq_along(sorted_key) - c(0L, cumsum(size))[sorted_key]
  run <- integer(length(key))
  run[ordered] <- as.integer(ceiling(rank * cuts[sorted_key] / size[sorted_key]))
  run
}
