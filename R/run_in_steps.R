# Long work under a plan of one worker, run here in steps with progress,
# and the units in which every split call tells its progress. A step is a
# task of the kind a split call sends to a worker (R/split_designs.R,
# R/chunk_payloads.R), so the bits are the one routine call's.

# Under a plan of one worker: a call estimated to take a while runs here in
# steps, tasks on subsets of its groups one after another, so that progress
# moves with the work (the bits are the one call's, see R/split_designs.R).
# Shorter work, and work whose steps would repeat much of it, is one call.
calls_in_steps <- function(calls, one_by_one, min_seconds = getOption("Varnholt.progress_min_seconds", 2)) {
  if (!all_pairs_at_least(calls, min_seconds) || !requireNamespace("progressr", quietly = TRUE)) {
    return(one_by_one())
  }
  calls <- lapply(calls, with_sizes_and_representatives)
  if (sum(vapply(calls, cost_upper_bound, 0)) < min_seconds) return(one_by_one())
  first_looks <- vapply(calls, first_look_cost, 0, sampled_rows = 8L)
  total <- sum(first_looks)
  if (total < min_seconds) return(one_by_one())
  hint_long_call(total)
  tasks <- list()
  for (ci in seq_along(calls)) {
    call <- calls[[ci]]
    # Only a call that holds a step's share of the work is worth planning:
    # conductance() sends thousands of small inside-weight calls beside its
    # one large call, and planning each of them cost far more than its sums.
    parts <- NULL
    if (first_looks[[ci]] >= total / most_steps && length(call$group_list) >= 3L && call$readable &&
        rows_are_plain(call)) {
      estimate <- estimate_call_cost(call, min(length(call$group_list), max_steps_sampled))
      parts <- steps_of_call(estimate, call)
      if (is.null(parts)) parts <- list(list(groups = NULL, cost = estimate$total))
    }
    if (is.null(parts)) parts <- list(list(groups = NULL, cost = first_looks[[ci]]))
    for (part in parts) tasks[[length(tasks) + 1L]] <- list(call = ci, groups = part$groups, cost = part$cost)
  }
  progress <- progressr::progressor(steps = 1000)
  units <- progress_units(vapply(tasks, `[[`, 0, "cost"))
  results <- vector("list", length(tasks))
  for (t in seq_along(tasks)) {
    task <- tasks[[t]]
    results[t] <- if (is.null(task$groups)) list(run_routine_call(calls[[task$call]])) else
      run_chunk(chunk_payload(calls, tasks[t]))
    if (units[[t]] > 0) progress(amount = units[[t]])
  }
  assemble_results(calls, tasks, results)
}

# At most this many steps to a call; a call of up to max_steps_sampled
# groups is planned from every group's distances, so that its steps can be
# single groups, which repeat no pair.
most_steps <- 64L
max_steps_sampled <- 64L

# Whether every pair of points of the calls summed exactly, at the cheapest
# a term can cost, reaches `seconds`: a test of sizes alone, so that short
# calls pay for nothing more.
all_pairs_at_least <- function(calls, seconds) {
  pairs <- vapply(calls, function(call) {
    members <- sum(vapply(call$group_list, function(g) if (is.list(g) && length(g) >= 2L) length(g[[2L]]) else 0L, 0L))
    as.double(members)^2
  }, 0)
  sum(pairs) * exact_term_seconds(0) >= seconds
}

# The steps of one call run here: of the designs, the one with the most
# tasks whose repeated pairs (those inside a block) add at most 5% to the
# call's cost; NULL when none does.
steps_of_call <- function(estimate, call, max_steps = most_steps, extra = 0.05) {
  groups_of_unit <- split(seq_along(estimate$unit_of_group), estimate$unit_of_group)
  best <- NULL
  for (design in candidate_designs(nrow(estimate$unit_costs), max_steps)) {
    laid <- lay_out(design, estimate$unit_costs)
    if (sum(laid$costs) > (1 + extra) * estimate$total) next
    if (is.null(best) || length(laid$units) > length(best$units)) best <- laid
  }
  if (is.null(best)) return(NULL)
  lapply(seq_along(best$units), function(t) {
    list(groups = unlist(groups_of_unit[best$units[[t]]], use.names = FALSE), cost = best$costs[[t]])
  })
}

# Once a session, in an interactive one: a call estimated to take more than
# a minute in one process says how to see its progress and how to shorten
# it. options(Varnholt.hint = FALSE) keeps it quiet.
hint_long_call <- function(seconds) {
  if (seconds < 60 || !interactive() || !isTRUE(getOption("Varnholt.hint", TRUE)) ||
      isTRUE(worker_checks$hinted)) {
    return(invisible())
  }
  worker_checks$hinted <- TRUE
  message(sprintf(paste0("Varnholt: this call is estimated to take about %.0f minutes in one process. ",
                         "progressr::handlers(global = TRUE) shows its progress; a future plan of several ",
                         "workers (future::plan(future::multisession)) shares it out; `tolerance =` trades ",
                         "exact sums for certified bounds. options(Varnholt.hint = FALSE) silences this note."),
                  seconds / 60))
}

# Whole units of progress for each task, in proportion to its estimated
# cost, adding up to 1000 whatever the number of tasks: the progress bar
# moves with the work, not with the count of tasks.
progress_units <- function(costs) {
  total <- sum(costs)
  shares <- if (is.finite(total) && total > 0) cumsum(costs) / total else seq_along(costs) / length(costs)
  diff(c(0, round(1000 * shares)))
}
