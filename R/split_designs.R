# How a call is cut into tasks, and the tasks into chunks. Entry (i, j) of
# the routine's matrix depends only on groups i and j, so a call on a subset
# of the groups gives the same bits for every pair inside it. The groups are
# gathered into blocks, and the tasks are unions of blocks laid out so that
# every two blocks meet in exactly one task: the lines of a projective plane
# of order q (q^2 + q + 1 blocks, q + 1 on a line), or all pairs of blocks.
# Only the pairs inside a block are computed more than once, and none at all
# when every block holds a single group. The design kept is the one the cost
# model (R/work_estimates.R) says ends soonest; its tasks then go into chunks
# of decreasing size (guided_chunks()), one future a chunk.

# Each chunk of tasks (one future) holds this share of the work not yet
# given out, divided among the workers.
guided_share <- 1

# Splits one call into tasks (group index vectors with estimated costs), or
# returns NULL when no design beats the single call.
plan_call <- function(estimate, call, workers, scheme = NULL) {
  m <- nrow(estimate$unit_costs)
  designs <- if (!is.null(scheme)) list(scheme) else candidate_designs(m, max(64L, 16L * workers))
  per_group <- bytes_per_group(call)
  best <- NULL
  # Units are runs of consecutive groups, so a task's groups come out in order.
  groups_of_unit <- split(seq_along(estimate$unit_of_group), estimate$unit_of_group)
  for (design in designs) {
    laid <- lay_out(design, estimate$unit_costs)
    groups <- lapply(laid$units, function(u) unlist(groups_of_unit[u], use.names = FALSE))
    costs <- laid$costs + cost_task + cost_byte * per_group * lengths(groups)
    chunk_costs <- vapply(split(costs, guided_chunks(costs, workers)), sum, 0)
    finish <- longest_first_finish(chunk_costs + cost_future_worker + cost_future_main, workers)
    # The main process serialises every byte before a worker can start.
    seconds <- max(finish) + min(length(chunk_costs), workers) * cost_future_main +
      cost_byte_main * per_group * sum(lengths(groups))
    if (is.null(best) || seconds < best$seconds) {
      best <- list(groups = groups, costs = laid$costs, seconds = seconds)
    }
  }
  lapply(seq_along(best$groups), function(t) list(groups = best$groups[[t]], cost = best$costs[[t]]))
}

# Designs worth weighing for `units` units and at most `max_tasks` tasks:
# planes of prime order (and order 1, the triangle), up to the first whose
# blocks outnumber the units, and all pairs of up to as many blocks as units.
candidate_designs <- function(units, max_tasks) {
  orders <- c(1L, 2L, 3L, 5L, 7L, 11L, 13L)
  orders <- orders[orders^2 + orders + 1 <= max_tasks]
  first_enough <- which(orders^2 + orders + 1 >= units)
  if (length(first_enough)) orders <- orders[seq_len(first_enough[1L])]
  planes <- lapply(orders, function(q) list(type = "plane", q = q))
  blocks <- c(3L, 4L, 5L, 6L, 8L, 10L, 12L, 15L, 20L, 25L, 30L)
  blocks <- blocks[blocks <= units & blocks * (blocks - 1) / 2 <= max_tasks]
  pairs <- lapply(blocks, function(b) list(type = "pairs", blocks = b))
  c(planes, pairs)
}

# Lines of the design as vectors of block numbers, and the block count.
design_lines <- function(design) {
  if (identical(design$type, "pairs")) {
    b <- as.integer(design$blocks)
    pairs <- utils::combn(b, 2L)
    return(list(blocks = b, lines = lapply(seq_len(ncol(pairs)), function(i) pairs[, i])))
  }
  q <- as.integer(design$q)
  if (q == 1L) return(list(blocks = 3L, lines = list(c(1L, 2L), c(1L, 3L), c(2L, 3L))))
  # Points and lines of the plane over the integers mod the prime q, in
  # normalised homogeneous coordinates; a point lies on a line when their
  # dot product vanishes.
  pts <- rbind(as.matrix(expand.grid(a = 1L, b = 0:(q - 1L), c = 0:(q - 1L))),
               cbind(0L, 1L, 0:(q - 1L)), c(0L, 0L, 1L))
  on <- (pts %*% t(pts)) %% q == 0
  list(blocks = nrow(pts), lines = lapply(seq_len(nrow(pts)), function(l) which(on[, l])))
}

# Gathers the units into the design's blocks, balanced by cost, and places
# the blocks on the design's points so that no line gets far more than its
# share. Returns the units of each task and its estimated cost.
lay_out <- function(design, unit_costs) {
  d <- design_lines(design)
  b <- d$blocks
  m <- nrow(unit_costs)
  weight <- rowSums(unit_costs) + colSums(unit_costs) - diag(unit_costs)
  # Heaviest unit first into the lightest block.
  block_of_unit <- integer(m)
  load <- numeric(b)
  for (u in order(weight, decreasing = TRUE)) {
    to <- which.min(load)
    block_of_unit[u] <- to
    load[to] <- load[to] + weight[u]
  }
  block_costs <- matrix(0, b, b)
  present <- sort(unique(block_of_unit))
  block_costs[present, present] <- rowsum(t(rowsum(unit_costs, block_of_unit, reorder = TRUE)),
                                          block_of_unit, reorder = TRUE)
  block_costs <- t(block_costs)
  n_lines <- length(d$lines)
  incidence <- matrix(0, n_lines, b)
  for (l in seq_len(n_lines)) incidence[l, d$lines[[l]]] <- 1
  # The lines through each point, a row each: as many through every point,
  # in both kinds of design.
  lines_through <- matrix(row(incidence)[incidence > 0], nrow = b, byrow = TRUE)
  through <- seq_len(b)
  # The heaviest line through each point.
  worst_line <- function(line_cost) {
    on <- matrix(line_cost[lines_through], b)
    on[cbind(through, max.col(on, ties.method = "first"))]
  }
  # Heaviest block first onto the free point whose lines stay lightest.
  block_at <- rep(NA_integer_, b)
  line_cost <- numeric(n_lines)
  by_load <- order(load, decreasing = TRUE)
  weighed <- load[by_load] > 0
  for (blk in by_load[weighed]) {
    placed <- !is.na(block_at)
    meet <- numeric(b)
    meet[placed] <- block_costs[blk, block_at[placed]] + block_costs[block_at[placed], blk]
    grown <- line_cost + block_costs[blk, blk] + as.vector(incidence %*% meet)
    worst <- worst_line(grown)
    worst[placed] <- Inf
    p <- which.min(worst)
    block_at[p] <- blk
    line_cost <- line_cost + incidence[, p] * (grown - line_cost)
  }
  # A block of no cost changes no line: the rest go, in turn, to the free
  # points whose heaviest lines are lightest.
  free <- which(is.na(block_at))
  block_at[free[order(worst_line(line_cost)[free])]] <- by_load[!weighed]
  units <- lapply(d$lines, function(points) which(block_of_unit %in% block_at[points]))
  keep <- lengths(units) > 0L
  list(units = units[keep], costs = line_cost[keep])
}

# Longest-first list scheduling of costs onto `bins`: each cost, largest
# first, goes to the bin that is least loaded. Returns the bin of each cost.
longest_first <- function(costs, bins) {
  load <- numeric(bins)
  bin <- integer(length(costs))
  for (i in order(costs, decreasing = TRUE)) {
    b <- which.min(load)
    bin[i] <- b
    load[b] <- load[b] + costs[i]
  }
  bin
}

# Chunk numbers of the tasks, chunks in decreasing size (guided
# self-scheduling). Each chunk takes the next tasks, largest first, until it
# holds guided_share / workers of the work not yet given out, and at least
# the cost of two trips. The workers take the chunks in order as they fall
# free: the large first ones keep the trips few, and the small last ones let
# every worker end at about the same time, however fast each turns out to
# be on a shared host.
guided_chunks <- function(costs, workers) {
  smallest <- 2 * (cost_future_worker + cost_future_main)
  chunk <- integer(length(costs))
  remaining <- sum(costs)
  current <- 0L
  filled <- target <- 0
  for (t in order(costs, decreasing = TRUE)) {
    if (current == 0L || filled >= target) {
      current <- current + 1L
      filled <- 0
      target <- max(smallest, remaining * guided_share / workers)
    }
    chunk[t] <- current
    filled <- filled + costs[t]
    remaining <- remaining - costs[t]
  }
  chunk
}

longest_first_finish <- function(costs, workers) {
  bins <- longest_first(costs, min(workers, length(costs)))
  vapply(split(costs, bins), sum, 0)
}
