# The chunks of a split call on the plan's workers: one future a chunk,
# launched as a worker falls free, each chunk's worker checked, lost,
# refused and silent workers' chunks run again elsewhere, progress told.
# The steps share one environment of state (chunk_run()).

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
  run <- chunk_run(chunks, payload_of, progress, workers, task_costs)
  # Futures still out when the call ends (or stops) are collected by a later
  # call, so that their workers count as free again once they are.
  on.exit({
    keep_pending(c(lapply(run$running, `[[`, "future"), unfinished(run$parked)))
    worker_checks$last_call <- run$counts
  }, add = TRUE)
  seen <- function(p) if (identical(p$type, "update") && is.numeric(p$amount)) run$told <- run$told + sum(p$amount)
  while (!all(run$done)) {
    launch_onto_free_workers(run)
    if (length(run$queue) && no_worker_can_take(run)) {
      for (ts in run$queue) run_here(run, ts)
      run$queue <- list()
      next
    }
    if (!length(run$running)) break
    j <- withCallingHandlers(finished_among(lapply(run$running, `[[`, "future"), seq_along(run$running)),
                             progression = seen)
    if (length(j)) take_finished(run, j, seen) else back_up_silent(run)
  }
  # Nothing should be left; should anything be, it is done here.
  if (!all(run$done)) {
    run$counts[["net"]] <- sum(!run$done)
    run_here(run, which(!run$done))
  }
  list(results = run$results, foreign = run$foreign, counts = run$counts)
}

# The state of one run of chunks, shared by its steps below.
chunk_run <- function(chunks, payload_of, progress, workers, task_costs) {
  run <- new.env(parent = emptyenv())
  n_tasks <- length(task_costs)
  run$runner <- chunk_runner()
  run$expected <- expected_bits()
  run$payload_of <- payload_of
  run$progress <- progress
  run$task_costs <- task_costs
  run$units <- progress_units(task_costs)
  run$results <- vector("list", n_tasks)
  run$done <- logical(n_tasks)
  run$rerun <- logical(n_tasks)
  run$foreign <- rep(NA_character_, n_tasks)
  run$told <- 0
  run$counts <- c(lost = 0L, refused = 0L, silent = 0L, rerun = 0L, net = 0L)
  run$queue <- chunks
  run$running <- list()
  run$parked <- list()
  run$capacity <- workers
  run$paces <- numeric()
  run
}

elapsed_now <- function() proc.time()[["elapsed"]]

# A free worker is waited for here rather than inside future(), which
# would collect a finished future's value under a handler that drops
# errors (a time limit reached there would be lost and the call would run
# to its end), and which would hand out a lost worker again.
launch_onto_free_workers <- function(run) {
  while (length(run$queue) && length(run$running) + length(run$parked) < run$capacity) {
    slot <- launch_chunk(run, run$queue[[1L]])
    if (is.null(slot)) {
      # The worker it went to cannot be reached: one fewer for this call.
      run$capacity <- run$capacity - 1L
      run$counts[["lost"]] <- run$counts[["lost"]] + 1L
      next
    }
    run$queue <- run$queue[-1L]
    run$running[[length(run$running) + 1L]] <- slot
  }
}

# No worker will take the queue: none runs a chunk, or every one is held
# or silent.
no_worker_can_take <- function(run) {
  length(run$running) == 0L ||
    (length(run$running) + length(run$parked) >= run$capacity && all(vapply(run$running, `[[`, NA, "backed_up")))
}

launch_chunk <- function(run, ts) {
  payload <- lapply(run$payload_of(ts), function(piece) {
    piece$units <- ifelse(run$rerun[piece$tasks], 0, run$units[piece$tasks])
    piece
  })
  f <- tryCatch(future::future(bquote(.(run$runner)(.(payload), .(run$progress), .(run$expected))),
                               substitute = FALSE, globals = FALSE, packages = "Varnholt"),
                FutureError = function(e) NULL)
  if (is.null(f)) return(NULL)
  cost <- sum(run$task_costs[ts]) + cost_future_worker + cost_future_main
  list(future = f, tasks = ts[unlist(lapply(payload, `[[`, "tasks"), use.names = FALSE)],
       started = elapsed_now(), cost = cost, backed_up = FALSE)
}

run_here <- function(run, ts) {
  ts <- ts[!run$done[ts]]
  if (!length(ts)) return()
  payload <- run$payload_of(ts)
  record_results(run, ts[unlist(lapply(payload, `[[`, "tasks"), use.names = FALSE)], run_chunk(payload))
}

# The first result of a task is kept; progress catches up with the tasks
# done for whatever the workers' own signals did not tell.
record_results <- function(run, ts, ran, by = NULL) {
  fresh <- !run$done[ts]
  run$results[ts[fresh]] <- ran[fresh]
  run$done[ts[fresh]] <- TRUE
  if (!is.null(by)) run$foreign[ts[fresh]] <- by
  behind <- sum(run$units[run$done]) - run$told
  if (behind > 0) {
    run$told <- run$told + behind
    run$progress(amount = behind)
  }
}

# Tasks not yet done go back to the front of the queue, re-chunked for the
# workers left; their second run tells no progress of its own.
requeue_tasks <- function(run, ts) {
  ts <- ts[!run$done[ts]]
  if (!length(ts)) return()
  run$counts[["rerun"]] <- run$counts[["rerun"]] + length(ts)
  run$rerun[ts] <- TRUE
  parts <- unname(split(ts, guided_chunks(run$task_costs[ts], max(1L, run$capacity - length(run$parked)))))
  run$queue <- c(parts, run$queue)
}

# The chunk of running future `j`, finished: its results, or its worker
# lost, or refused for its bits.
take_finished <- function(run, j, seen) {
  slot <- run$running[[j]]
  run$running <- run$running[-j]
  outcome <- if (isTRUE(attr(j, "lost"))) list(kind = "lost") else
    withCallingHandlers(chunk_outcome(slot$future), progression = seen)
  if (identical(outcome$kind, "lost")) {
    run$capacity <- run$capacity - 1L
    run$counts[["lost"]] <- run$counts[["lost"]] + 1L
    requeue_tasks(run, slot$tasks)
  } else if (!worker_admitted(outcome$value$verdict, worker_host(slot$future))) {
    # Onto the worker just freed, the only free one: nothing else was
    # collected since the last launch.
    run$counts[["refused"]] <- run$counts[["refused"]] + 1L
    hold <- tryCatch(future::future(NULL, substitute = FALSE, globals = FALSE), FutureError = function(e) NULL)
    if (is.null(hold)) run$capacity <- run$capacity - 1L else run$parked[[length(run$parked) + 1L]] <- hold
    requeue_tasks(run, slot$tasks)
  } else {
    verdict <- outcome$value$verdict
    record_results(run, slot$tasks, outcome$value$results,
                   by = if (length(verdict$differs)) worker_label(verdict, worker_host(slot$future)))
    run$paces <- c(run$paces, (elapsed_now() - slot$started) / slot$cost)
  }
}

# Silent too long: a socket worker's tasks run again once nothing else
# waits (a scheduler's job may wait in its queue, so only socket workers).
back_up_silent <- function(run) {
  if (length(run$queue) || !length(run$paces)) return()
  now <- elapsed_now()
  pace <- sort(run$paces)[ceiling(length(run$paces) / 2)]
  late <- vapply(run$running, function(s) {
    !s$backed_up && now - s$started > 0.5 + 2 * pace * s$cost && !is.null(worker_socket(s$future))
  }, NA)
  if (!any(late)) return()
  s <- which(late)[1L]
  run$running[[s]]$backed_up <- TRUE
  run$counts[["silent"]] <- run$counts[["silent"]] + 1L
  requeue_tasks(run, run$running[[s]]$tasks)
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
