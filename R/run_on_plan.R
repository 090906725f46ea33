# Edge sums spread over the workers of the user's future plan: every routine
# call of edge_sums() and conductance() goes through
# routine_calls_over_plan(). A split never changes a result (see
# R/split_designs.R); it only decides which calls run where. Work too small
# to repay the trip to the workers (R/work_estimates.R), and every call under
# a plan of one worker, is one routine call. Otherwise each chunk of tasks
# (R/chunk_payloads.R) is one future, launched as a worker falls free. A
# split call signals progress through progressr once a task; the user's
# handlers decide whether anything shows. Each worker's bits are checked
# before it computes (R/worker_checks.R); a chunk whose worker is lost runs
# again elsewhere. An interrupt or a time limit ends the call at once; the
# workers finish the chunk they hold.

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
  if (length(calls) == 0L) return(list())
  if (workers <= 1L) return(calls_in_steps(calls, one_by_one))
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
  # Workers lost or still busy from an earlier call are left out.
  workers <- usable_workers(workers)
  if (workers <= 1L) return(one_by_one())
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
                            progressr::progressor(steps = 1000), workers, costs)
  out <- assemble_results(calls, tasks, ran$results)
  # A result that workers of other bits computed part of (when the user
  # accepts those) names them.
  for (ci in seq_along(out)) {
    by <- ran$foreign[vapply(tasks, `[[`, 0L, "call") == ci]
    by <- sort(unique(by[!is.na(by)]))
    if (length(by)) attr(out[[ci]], "foreign_bits") <- by
  }
  out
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

# How many of the plan's workers a call may use: the free ones. Futures a
# call left behind are collected first when they have finished; a worker
# lost in an earlier call stays counted as busy.
usable_workers <- function(workers) {
  keep_pending(list())
  free <- tryCatch(suppressWarnings(as.numeric(future::nbrOfFreeWorkers())), error = function(e) workers)
  if (length(free) != 1L || is.na(free)) free <- workers
  as.integer(max(0, min(workers, free)))
}

# Futures a call left out are kept with the plan they were launched under,
# and asked again only while that plan is the one in force: a future of an
# earlier plan belongs to workers since stopped, and asking it can make
# future start a worker in the current plan's place (future 1.80 replaces
# the node of that number). Those are dropped unasked. Adds `futures` and
# collects the finished ones.
keep_pending <- function(futures) {
  current <- future::plan("next")
  kept <- if (identical(worker_checks$pending_plan, current)) worker_checks$pending else list()
  worker_checks$pending <- unfinished(c(kept, futures))
  worker_checks$pending_plan <- current
}

# Collects the futures that have finished (their values dropped, their
# conditions not relayed) and returns the others. A future whose worker
# was lost, or whose plan is gone, is dropped and never asked again.
unfinished <- function(futures) {
  keep <- list()
  for (f in futures) {
    finished <- tryCatch(future::resolved(f, timeout = 0), error = function(e) NA)
    if (isTRUE(finished)) {
      tryCatch(future::value(f, stdout = FALSE, signal = FALSE), error = function(e) NULL)
    } else if (isFALSE(finished)) {
      keep[[length(keep) + 1L]] <- f
    }
  }
  keep
}

# What each future runs: run_checked_chunk() looked up on the worker, which
# loads the package there. A function of the namespace sent as it is makes
# every future tens of milliseconds slower to start.
chunk_runner <- function() {
  runner <- function(payload, progress, expected) {
    run <- get("run_checked_chunk", envir = asNamespace("Varnholt"), inherits = FALSE)
    run(payload, progress, expected)
  }
  environment(runner) <- baseenv()
  runner
}
