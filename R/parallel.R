# Edge sums spread over the workers of the user's future plan.
#
# Entry (i, j) of the routine's matrix depends only on groups i and j, so a
# call on a subset of the groups gives the same bits for every pair inside
# it. A split therefore never changes a result; it only decides which calls
# run where. The groups are gathered into blocks, and the tasks are unions of
# blocks laid out so that every two blocks meet in exactly one task: the
# lines of a projective plane of order q (q^2 + q + 1 blocks, q + 1 on a
# line), or all pairs of blocks. Only the pairs inside a block are computed
# more than once, and none at all when every block holds a single group.
#
# The plan is chosen from an estimate of each pair's cost made from the
# representatives: a pair beyond the cut-off costs one exponential, a pair
# summed exactly n_i * n_j of them. Work too small to repay the trip to the
# workers, and every call under a plan of one worker, is one routine call.
# A split call signals progress through progressr once a task; the user's
# handlers decide whether anything shows. An interrupt or a time limit ends
# the call at once; the workers finish the chunk they hold.

# Seconds per exact term (an exp, a division, an addition) and per
# coordinate of its distance; seconds per pair beyond the cut-off and per
# coordinate; measured on the routine, only their ratios matter much.
cost_exact_term <- 8e-9
cost_exact_coordinate <- 2.4e-10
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
# Each chunk of tasks (one future) holds this share of the work not yet
# given out, divided among the workers.
guided_share <- 1
# The planning's own distances, per entry and per coordinate, and the share
# of the estimated work it may take.
cost_planning_entry <- 3e-8
cost_planning_coordinate <- 1.4e-8
planning_share <- 0.02
# A split must promise to take at most this share of the single call's time.
split_gain_required <- 0.8
# Groups are gathered into at most this many units before blocks are made,
# which bounds the planning work whatever the number of groups.
max_planning_units <- 400L

edge_sums_over_plan <- function(points, group_list, kernel_factor, cutoff_scale, betaa,
                                min_seconds = getOption("Varnholt.split_min_seconds", 0.25),
                                scheme = NULL) {
  call <- list(points = points, group_list = group_list, kernel_factor = kernel_factor,
               cutoff_scale = cutoff_scale, betaa = betaa)
  routine_calls_over_plan(list(call), min_seconds = min_seconds, scheme = scheme)[[1L]]
}

# `calls`: independent routine calls, each list(points, group_list,
# kernel_factor, cutoff_scale, betaa), by position or by those names. Returns
# their results in order. `min_seconds` is the estimated sequential time below
# which nothing is split (0 splits whatever can be split, for tests);
# `scheme` forces a design: list(type = "plane", q = ) or
# list(type = "pairs", blocks = ).
routine_calls_over_plan <- function(calls, min_seconds = getOption("Varnholt.split_min_seconds", 0.25),
                                    scheme = NULL) {
  calls <- lapply(calls, as_routine_call)
  # A lone call's result goes into its list after it is made. A list made
  # first survives the collection that the result's allocation can set off
  # and, old from then on, keeps the result alive through the minor
  # collections after it: a large result the caller dropped at once waited
  # for a full collection (30 ms with future loaded), call after call.
  one_by_one <- function() {
    if (length(calls) == 1L) return(list(run_routine_call(calls[[1L]])))
    lapply(calls, run_routine_call)
  }
  workers <- plan_workers()
  if (workers <= 1L || length(calls) == 0L) return(one_by_one())
  forced <- min_seconds <= 0
  calls <- lapply(calls, with_sizes_and_representatives)
  # Before any estimate: what every pair summed exactly would cost.
  if (!forced && sum(vapply(calls, cost_upper_bound, 0)) < min_seconds) return(one_by_one())
  if (!requireNamespace("future", quietly = TRUE) ||
      !requireNamespace("progressr", quietly = TRUE)) {
    return(one_by_one())
  }
  # A first look from a few representatives, then one whose own cost stays a
  # small part of the work it plans.
  first_looks <- vapply(calls, first_look_cost, 0, sampled_rows = 8L)
  total <- sum(first_looks)
  if (!forced && total < min_seconds) return(one_by_one())
  # A call of fewer than three groups is never split, and the first look
  # saw each of its groups: its total is all the plan needs of it.
  estimates <- .mapply(function(call, first_look) {
    if (length(call$group_list) < 3L) list(total = first_look) else
      estimate_call_cost(call, planning_rows(call, total))
  }, list(calls, first_looks), NULL)
  total <- sum(vapply(estimates, `[[`, 0, "total"))

  # A call is split when, whole, it would hold up the others; the model then
  # judges whether its parts pay for their trips.
  tasks <- list()
  for (ci in seq_along(calls)) {
    splittable <- length(calls[[ci]]$group_list) >= 3L && calls[[ci]]$readable && rows_are_plain(calls[[ci]]) &&
      (forced || estimates[[ci]]$total > total / workers)
    parts <- if (splittable) plan_call(estimates[[ci]], calls[[ci]], workers, scheme) else NULL
    if (is.null(parts)) parts <- list(list(groups = NULL, cost = estimates[[ci]]$total))
    for (part in parts) {
      bytes <- if (is.null(part$groups)) 8 * length(calls[[ci]]$points) else
        bytes_per_group(calls[[ci]]) * length(part$groups)
      tasks[[length(tasks) + 1L]] <- list(call = ci, groups = part$groups, bytes = bytes,
                                          cost = part$cost + task_overhead(calls[[ci]], part$groups))
    }
  }
  costs <- vapply(tasks, `[[`, 0, "cost")
  chunk_of_task <- guided_chunks(costs, workers)
  chunks <- unname(split(seq_along(tasks), chunk_of_task))
  chunk_costs <- vapply(chunks, function(ts) sum(costs[ts]), 0) + cost_future_worker + cost_future_main
  predicted <- max(longest_first_finish(chunk_costs, workers)) + min(length(chunks), workers) * cost_future_main +
    cost_byte_main * sum(vapply(tasks, `[[`, 0, "bytes"))
  if (!forced && predicted > split_gain_required * total) return(one_by_one())

  # Largest first: each worker takes the next chunk when it is free.
  chunks <- chunks[order(chunk_costs, decreasing = TRUE)]
  # Where future itself waits for a worker, it sleeps between looks a wait
  # that grows by 1% a look (after the half second a first chunk takes, a
  # tenth of a second), and each look asks every busy worker in turn, each
  # for up to 10 ms: with 15 busy workers a look took 150 ms. While this
  # call runs, such a look comes every millisecond, and a busy worker is
  # asked without waiting (as finished_among() asks them too). Options the
  # user set stay as they are.
  waits <- list(future.wait.interval = 1e-3, future.wait.alpha = 1)
  if (is.null(getOption("future.resolved.timeout"))) waits$future.cluster.resolved.timeout <- 0
  waits <- waits[vapply(names(waits), function(o) is.null(getOption(o)), NA)]
  if (length(waits)) {
    old <- options(waits)
    on.exit(options(old), add = TRUE)
  }
  ran <- run_chunks_on_plan(chunks, function(ts) chunk_payload(calls, tasks[ts]),
                            progressr::progressor(steps = length(tasks)), workers)
  task_results <- vector("list", length(tasks))
  for (ch in seq_along(chunks)) task_results[ran$tasks[[ch]]] <- ran$results[[ch]]
  assemble_results(calls, tasks, task_results)
}

as_routine_call <- function(call) {
  if (is.null(names(call))) names(call) <- c("points", "group_list", "kernel_factor", "cutoff_scale", "betaa")
  call
}

run_routine_call <- function(call) {
  edge_sum_routine(call$points, call$group_list, call$kernel_factor, call$cutoff_scale, call$betaa)
}

# Runs on a worker, in the Varnholt namespace: the routine on each task of
# the chunk, a progress signal after each.
run_chunk <- function(payload, progress) {
  out <- list()
  for (piece in payload) {
    for (in_task in piece$task_groups) {
      group_list <- if (is.null(in_task)) piece$group_list else piece$group_list[in_task]
      out[[length(out) + 1L]] <- edge_sum_routine(piece$points, group_list, piece$kernel_factor,
                                                  piece$cutoff_scale, piece$betaa)
      progress()
    }
  }
  out
}

# One future a chunk (task numbers), in the order given: each waits for a
# free worker, so the workers take the chunks as they fall free. A chunk's
# payload is made just before its future, so that the first workers start
# while the main process prepares the rest. Returns each chunk's results
# and the tasks they belong to, in their order. A chunk travels inside its
# future's expression rather than as a global: future sends each global in
# a round trip of its own that the main process waits for, and on sockets
# left to Nagle's algorithm (those of R's cluster workers here) a message
# often waits 40 ms for the worker's delayed acknowledgement, one of 1 kB
# as often as one of 2 MB; with tens of futures the main process became the
# bottleneck. The expression is sent in one message that nothing waits for.
# The runner's only free names are base's, so nothing is searched for
# globals (a few milliseconds a future, before each worker can start).
run_chunks_on_plan <- function(chunks, payload_of, progress, workers) {
  runner <- chunk_runner()
  futures <- tasks <- results <- vector("list", length(chunks))
  running <- integer()
  # A future is dropped once its value is in, and with it its chunk.
  collect <- function(done) {
    for (j in done) {
      results[j] <<- list(future::value(futures[[j]]))
      futures[j] <<- list(NULL)
    }
    running <<- setdiff(running, done)
  }
  for (i in seq_along(chunks)) {
    payload <- payload_of(chunks[[i]])
    tasks[[i]] <- chunks[[i]][unlist(lapply(payload, `[[`, "tasks"), use.names = FALSE)]
    # A free worker is waited for here rather than inside future(), which
    # would collect a finished future's value under a handler that drops
    # errors: a time limit reached there would be lost and the call would
    # run to its end.
    while (length(running) >= workers) collect(finished_among(futures, running))
    futures[[i]] <- future::future(bquote(.(runner)(.(payload), .(progress))), substitute = FALSE,
                                   globals = FALSE, packages = "Varnholt")
    running <- c(running, i)
  }
  while (length(running)) collect(finished_among(futures, running))
  list(results = results, tasks = tasks)
}

# Which of the running futures have finished. Asking a busy worker costs
# about a third of a millisecond on the main process, so asking all of
# them in a loop kept the main process busy on a core the workers need, and
# a finished worker waited a sweep or more to be seen. On a plan of socket
# workers (multisession, cluster) the main process sleeps until a worker
# writes to its socket and asks only the workers that wrote; elsewhere, and
# when no worker wrote for 50 ms, it asks them all.
finished_among <- function(futures, running) {
  sockets <- lapply(futures[running], worker_socket)
  if (all(vapply(sockets, inherits, NA, what = "sockconn"))) {
    wrote <- socketSelect(sockets, timeout = 0.05)
    if (any(wrote)) {
      asked <- running[wrote]
      return(asked[vapply(futures[asked], future::resolved, NA)])
    }
  } else {
    Sys.sleep(1e-3)
  }
  running[vapply(futures[running], future::resolved, NA)]
}

# The socket to the worker that runs a cluster future, or NULL for any
# other kind of future or a layout of its fields this code does not know.
worker_socket <- function(f) {
  if (!inherits(f, "ClusterFuture")) return(NULL)
  workers <- get0("workers", envir = f, inherits = FALSE)
  node <- get0("node", envir = f, inherits = FALSE)
  if (!is.list(workers) || !is.numeric(node) || length(node) != 1L || is.na(node) ||
      node < 1 || node > length(workers) || !is.list(workers[[node]])) {
    return(NULL)
  }
  con <- workers[[node]]$con
  if (inherits(con, "sockconn")) con else NULL
}

# What each future runs: run_chunk() looked up on the worker, which loads
# the package there. A function of the namespace sent as it is makes every
# future tens of milliseconds slower to start.
chunk_runner <- function() {
  runner <- function(payload, progress) {
    run <- get("run_chunk", envir = asNamespace("Varnholt"), inherits = FALSE)
    run(payload, progress)
  }
  environment(runner) <- baseenv()
  runner
}

# The plan's worker count, without loading the future framework when nothing
# can have set a plan.
plan_workers <- function() {
  if (!isNamespaceLoaded("future") && is.null(getOption("future.plan")) &&
      !nzchar(Sys.getenv("R_FUTURE_PLAN"))) {
    return(1L)
  }
  if (!requireNamespace("future", quietly = TRUE)) return(1L)
  if (inherits(future::plan(), "uniprocess")) return(1L)
  workers <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
  if (length(workers) != 1L || is.na(workers) || workers <= 1) return(1L)
  as.integer(min(workers, 256))
}

# Row numbers the renumbering can carry: integer vectors inside the matrix.
# Anything else goes to the routine as it was given, in one call.
rows_are_plain <- function(call) {
  if (!is.matrix(call$points)) return(FALSE)
  n_rows <- nrow(call$points)
  all(vapply(call$group_list, function(g) {
    is.list(g) && length(g) >= 2L && is.integer(g[[1L]]) && length(g[[1L]]) >= 1L &&
      is.integer(g[[2L]]) && !is.na(g[[1L]][1L]) && g[[1L]][1L] >= 1L && g[[1L]][1L] <= n_rows &&
      !anyNA(g[[2L]]) && all(g[[2L]] >= 1L & g[[2L]] <= n_rows)
  }, NA))
}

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


exact_term_cost <- function(n_coords) cost_exact_term + n_coords * cost_exact_coordinate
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
  near_terms_bound(call) * exact_term_cost(d) + k * (k - 1) * cutoff_pair_cost(d)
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
    return(if (isTRUE(beyond)) 2 * cutoff_pair_cost(d) else 2 * n[[1L]] * n[[2L]] * exact_term_cost(d))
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
  sum(unit_members * colSums(exact * n)) * exact_term_cost(d) + sum(counts * beyond) * cutoff_pair_cost(d)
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
    costs <- exact * (outer(unit_members[at], n) * exact_term_cost(d)) +
      (!exact) * (group_scale[at] * cutoff_pair_cost(d))
    costs[cbind(seq_along(at), rows[at])] <- 0
    unit_costs[at, ] <- t(rowsum(t(costs), unit_of_group, reorder = TRUE))
  }
  list(total = sum(unit_costs), sampled_rows = units, unit_of_group = unit_of_group, unit_costs = unit_costs)
}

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

# Bytes a task sends per group of the call, on average.
bytes_per_group <- function(call) {
  k <- max(1L, length(call$group_list))
  8 * max(1L, n_coords_of(call$points)) * (sum(call$sizes) + k) / k
}

task_overhead <- function(call, groups) {
  k <- if (is.null(groups)) length(call$group_list) else length(groups)
  cost_task + cost_byte * bytes_per_group(call) * k
}

# What a chunk sends: for each call it touches, the groups its tasks hold,
# each sent once as a block of rows (its representative's, then its
# members' in their order) with the group renumbered into the block, or
# the whole matrix with the groups as they are when the blocks would hold
# half its rows; and each task as positions in that list of groups. Only
# the coordinates enter the sums, so the renumbered calls give the same
# bits; a row in two groups is sent twice, as the cost model counts it.
chunk_payload <- function(calls, tasks) {
  by_call <- split(seq_along(tasks), vapply(tasks, `[[`, 0L, "call"))
  # Tasks in the order run_chunk returns their results.
  lapply(by_call, function(ts) {
    call <- calls[[tasks[[ts[1L]]]$call]]
    piece <- function(points, group_list, task_groups) {
      list(points = points, kernel_factor = call$kernel_factor, cutoff_scale = call$cutoff_scale,
           betaa = call$betaa, group_list = group_list, task_groups = task_groups, tasks = ts)
    }
    whole <- vapply(tasks[ts], function(t) is.null(t$groups), NA)
    if (any(whole)) return(piece(call$points, call$group_list, vector("list", length(ts))))
    groups_of_task <- lapply(tasks[ts], `[[`, "groups")
    used <- sort(unique(unlist(groups_of_task, use.names = FALSE)))
    group_list <- call$group_list[used]
    sizes <- as.integer(call$sizes[used])
    position <- integer(length(call$group_list))
    position[used] <- seq_along(used)
    task_groups <- lapply(groups_of_task, function(g) position[g])
    # Past half the rows, gathering them (a new matrix, and the garbage
    # collections it brings) costs the main process more than sending the
    # matrix as it is.
    if (sum(sizes) + length(used) >= nrow(call$points) / 2) return(piece(call$points, group_list, task_groups))
    rows <- unlist(lapply(group_list, function(g) c(g[[1L]][1L], g[[2L]])), use.names = FALSE)
    first <- cumsum(c(1L, sizes[-length(sizes)] + 1L))
    piece(call$points[rows, , drop = FALSE],
          lapply(seq_along(used), function(u) list(first[u], first[u] + seq_len(sizes[u]))), task_groups)
  })
}

assemble_results <- function(calls, tasks, results) {
  out <- vector("list", length(calls))
  for (t in seq_along(tasks)) {
    ci <- tasks[[t]]$call
    groups <- tasks[[t]]$groups
    if (is.null(groups)) {
      out[[ci]] <- results[[t]]
      next
    }
    if (is.null(out[[ci]])) {
      k <- length(calls[[ci]]$group_list)
      out[[ci]] <- matrix(0, k, k)
    }
    out[[ci]][groups, groups] <- results[[t]]
  }
  out
}
