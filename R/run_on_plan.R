# Edge sums spread over the workers of the user's future plan: every routine
# call of edge_sums() and conductance() goes through
# routine_calls_over_plan(). A split never changes a result (see
# R/split_designs.R); it only decides which calls run where. Work too small
# to repay the trip to the workers (R/work_estimates.R), and every call under
# a plan of one worker, is one routine call. Otherwise each chunk of tasks
# (R/chunk_payloads.R) is one future, launched as a worker falls free. A
# split call signals progress through progressr once a task; the user's
# handlers decide whether anything shows. An interrupt or a time limit ends
# the call at once; the workers finish the chunk they hold.

# A split must promise to take at most this share of the single call's time.
split_gain_required <- 0.8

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

# The socket to the worker that runs a cluster future (multisession and
# cluster plans), or NULL for any other kind of future. future offers no
# public way to it, so this is the one place that reads its private fields:
# a ClusterFuture is an environment holding `node` (the number of the node
# running it) and the cluster, a list of nodes, as `workers` (future 1.31)
# or as `workers` of its `backend` environment (future 1.80); a socket node
# keeps its connection in `$con`. Should future move them again, this
# returns NULL and finished_among() asks every busy worker each millisecond:
# the results stay the same, a split call only gets slower, so
# test-worker-socket.R fails to say so.
worker_socket <- function(f) {
  if (!inherits(f, "ClusterFuture")) return(NULL)
  workers <- get0("workers", envir = f, inherits = FALSE)
  backend <- get0("backend", envir = f, inherits = FALSE)
  if (is.null(workers) && is.environment(backend)) workers <- get0("workers", envir = backend, inherits = FALSE)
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
