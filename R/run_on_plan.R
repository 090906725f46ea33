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

# One future a chunk (task numbers), in the order given: each waits for a
# free worker, so the workers take the chunks as they fall free. A chunk's
# payload is made just before its future, so that the first workers start
# while the main process prepares the rest. A chunk travels inside its
# future's expression rather than as a global: future sends each global in
# a round trip of its own that the main process waits for, and on sockets
# left to Nagle's algorithm (those of R's cluster workers here) a message
# often waits 40 ms for the worker's delayed acknowledgement, one of 1 kB
# as often as one of 2 MB; with tens of futures the main process became the
# bottleneck. The expression is sent in one message that nothing waits for.
# The runner's only free names are base's, so nothing is searched for
# globals (a few milliseconds a future, before each worker can start).
#
# Everything here rests on what future documents: future() launches onto
# a free worker or fails with a FutureError, resolved() and value() end in
# a FutureError when the worker is lost, and a launched future holds its
# worker until it is collected. The tasks are pure functions of their
# groups, so any chunk can run again elsewhere with the same bits:
# - a worker whose bits differ (it answers at once, having computed
#   nothing) is held for the rest of the call by a future that does
#   nothing, launched at once onto the one worker just freed, and its
#   tasks go to the others;
# - a worker lost mid-call, or one that a launch cannot reach, counts as
#   gone for the rest of the call and its tasks run again; some versions
#   of future start a new worker in its place, which later calls then use
#   (usable_workers());
# - a socket worker that stays silent far past what its chunk should take
#   (twice the time the chunks done so far took for their estimates, and
#   half a second; a host cut off the network) has its tasks run again once
#   no other chunk is waiting; whichever copy finishes first is taken, and
#   the silent one stays busy for future, so later calls leave it out.
# When no worker is left, the main process runs what remains. Tasks run
# again are re-chunked for the workers left. Progress comes in units of each
# task's estimated cost: from the worker after each task where the backend
# relays its conditions as they come (multisession, cluster), and from here
# as each chunk's results are recorded for whatever was not seen by then
# (a backend that relays nothing, a chunk run again, whose second run tells
# nothing itself), so the bar reaches its end on every plan. Interrupts and time
# limits end the call at once; the workers finish what they hold, and those
# futures are collected by a later call. Returns each task's result, for
# tasks a worker of other bits computed (when the user accepts those) its
# name, and what the call met (`counts`: chunks lost, refused and given up
# on as silent, tasks run again, tasks left to the final net).
run_chunks_on_plan <- function(chunks, payload_of, progress, workers, task_costs) {
  runner <- chunk_runner()
  expected <- expected_bits()
  n_tasks <- length(task_costs)
  results <- vector("list", n_tasks)
  done <- logical(n_tasks)
  foreign <- rep(NA_character_, n_tasks)
  units <- progress_units(task_costs)
  counts <- c(lost = 0L, refused = 0L, silent = 0L, rerun = 0L, net = 0L)
  queue <- chunks
  running <- list()
  parked <- list()
  capacity <- workers
  paces <- numeric()
  clock <- function() proc.time()[["elapsed"]]
  # Futures still out when the call ends (or stops) are collected by a later
  # call, so that their workers count as free again once they are.
  on.exit({
    keep_pending(c(lapply(running, `[[`, "future"), unfinished(parked)))
    worker_checks$last_call <- counts
  }, add = TRUE)

  requeue <- function(ts) {
    ts <- ts[!done[ts]]
    if (!length(ts)) return()
    counts[["rerun"]] <<- counts[["rerun"]] + length(ts)
    rerun[ts] <<- TRUE
    parts <- unname(split(ts, guided_chunks(task_costs[ts], max(1L, capacity - length(parked)))))
    queue <<- c(parts, queue)
  }
  told <- 0
  rerun <- logical(n_tasks)
  seen <- function(p) if (identical(p$type, "update") && is.numeric(p$amount)) told <<- told + sum(p$amount)
  record <- function(ts, ran, by = NULL) {
    fresh <- !done[ts]
    results[ts[fresh]] <<- ran[fresh]
    done[ts[fresh]] <<- TRUE
    if (!is.null(by)) foreign[ts[fresh]] <<- by
    behind <- sum(units[done]) - told
    if (behind > 0) {
      told <<- told + behind
      progress(amount = behind)
    }
  }
  run_here <- function(ts) {
    ts <- ts[!done[ts]]
    if (!length(ts)) return()
    payload <- payload_of(ts)
    record(ts[unlist(lapply(payload, `[[`, "tasks"), use.names = FALSE)], run_chunk(payload))
  }
  launch <- function(ts) {
    payload <- lapply(payload_of(ts), function(piece) {
      piece$units <- ifelse(rerun[piece$tasks], 0, units[piece$tasks])
      piece
    })
    f <- tryCatch(future::future(bquote(.(runner)(.(payload), .(progress), .(expected))), substitute = FALSE,
                                 globals = FALSE, packages = "Varnholt"),
                  FutureError = function(e) NULL)
    if (is.null(f)) return(NULL)
    cost <- sum(task_costs[ts]) + cost_future_worker + cost_future_main
    list(future = f, tasks = ts[unlist(lapply(payload, `[[`, "tasks"), use.names = FALSE)],
         started = clock(), cost = cost, backed_up = FALSE)
  }

  while (!all(done)) {
    # A free worker is waited for here rather than inside future(), which
    # would collect a finished future's value under a handler that drops
    # errors (a time limit reached there would be lost and the call would
    # run to its end), and which would hand out a lost worker again.
    while (length(queue) && length(running) + length(parked) < capacity) {
      slot <- launch(queue[[1L]])
      if (is.null(slot)) {
        # The worker it went to cannot be reached: one fewer for this call.
        capacity <- capacity - 1L
        counts[["lost"]] <- counts[["lost"]] + 1L
        next
      }
      queue <- queue[-1L]
      running[[length(running) + 1L]] <- slot
    }
    stuck <- length(running) == 0L ||
      (length(running) + length(parked) >= capacity && all(vapply(running, `[[`, NA, "backed_up")))
    if (length(queue) && stuck) {
      for (ts in queue) run_here(ts)
      queue <- list()
      next
    }
    if (!length(running)) break

    j <- withCallingHandlers(finished_among(lapply(running, `[[`, "future"), seq_along(running)),
                             progression = seen)
    if (!length(j)) {
      # Silent too long: run its tasks again once nothing else waits.
      now <- clock()
      if (!length(queue) && length(paces)) {
        pace <- sort(paces)[ceiling(length(paces) / 2)]
        # Only socket workers: a scheduler's job may wait in its queue.
        late <- vapply(running, function(s) {
          !s$backed_up && now - s$started > 0.5 + 2 * pace * s$cost && !is.null(worker_socket(s$future))
        }, NA)
        if (any(late)) {
          s <- which(late)[1L]
          running[[s]]$backed_up <- TRUE
          counts[["silent"]] <- counts[["silent"]] + 1L
          requeue(running[[s]]$tasks)
        }
      }
      next
    }
    slot <- running[[j]]
    running <- running[-j]
    outcome <- if (isTRUE(attr(j, "lost"))) list(kind = "lost") else
      withCallingHandlers(chunk_outcome(slot$future), progression = seen)
    if (identical(outcome$kind, "lost")) {
      capacity <- capacity - 1L
      counts[["lost"]] <- counts[["lost"]] + 1L
      requeue(slot$tasks)
    } else if (!worker_admitted(outcome$value$verdict, worker_host(slot$future))) {
      # Onto the worker just freed, the only free one: nothing else was
      # collected since the last launch.
      counts[["refused"]] <- counts[["refused"]] + 1L
      hold <- tryCatch(future::future(NULL, substitute = FALSE, globals = FALSE), FutureError = function(e) NULL)
      if (is.null(hold)) capacity <- capacity - 1L else parked[[length(parked) + 1L]] <- hold
      requeue(slot$tasks)
    } else {
      verdict <- outcome$value$verdict
      record(slot$tasks, outcome$value$results,
             by = if (length(verdict$differs)) worker_label(verdict, worker_host(slot$future)))
      paces <- c(paces, (clock() - slot$started) / slot$cost)
    }
  }
  # Nothing should be left; should anything be, it is done here.
  if (!all(done)) {
    counts[["net"]] <- sum(!done)
    run_here(which(!done))
  }
  list(results = results, foreign = foreign, counts = counts)
}

# A finished chunk's value, or kind "lost" when its future ended in a
# FutureError: the worker died or its connection broke. A time limit that
# fell while future read the result is re-raised as itself.
chunk_outcome <- function(f) {
  tryCatch(list(kind = "value", value = future::value(f)), FutureError = function(e) {
    if (grepl("time limit", conditionMessage(e))) stop(simpleError(conditionMessage(e)))
    list(kind = "lost")
  })
}

# Which one of the running futures has finished, if any. Asking a busy
# worker costs about a third of a millisecond on the main process, so
# asking all of them in a loop kept the main process busy on a core the
# workers need, and a finished worker waited a sweep or more to be seen. On
# a plan of socket workers (multisession, cluster) the main process sleeps
# until a worker writes to its socket and asks only the workers that
# wrote; elsewhere, and when no worker wrote for 50 ms, it asks them all.
# At most one is returned, and future counts only that one's worker as
# free. A future whose worker was lost counts as finished, with attribute
# "lost" (future may fail to say so in a FutureError).
finished_among <- function(futures, running) {
  sockets <- lapply(futures[running], worker_socket)
  asked <- running
  if (all(vapply(sockets, inherits, NA, what = "sockconn"))) {
    wrote <- socketSelect(sockets, timeout = 0.05)
    if (any(wrote)) asked <- running[wrote]
  } else {
    Sys.sleep(1e-3)
  }
  for (i in asked) {
    finished <- tryCatch(future::resolved(futures[[i]]), error = function(e) {
      if (grepl("time limit", conditionMessage(e))) stop(e)
      structure(TRUE, lost = TRUE)
    })
    if (isTRUE(finished)) return(structure(i, lost = isTRUE(attr(finished, "lost"))))
  }
  integer()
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
