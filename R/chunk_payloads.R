# What a chunk of tasks carries to a worker and what comes back: the groups
# its tasks hold, renumbered into a block of their rows (chunk_payload());
# the routine run on each task there (run_chunk()); and the results written
# back into each call's k x k matrix (assemble_results()). Only coordinates
# enter the sums, so a renumbered call gives the same bits as the original.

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

# Bytes a task sends per group of the call, on average.
bytes_per_group <- function(call) {
  k <- max(1L, length(call$group_list))
  8 * max(1L, n_coords_of(call$points)) * (sum(call$sizes) + k) / k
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

# Runs on a worker, in the Varnholt namespace (or in the main process): the
# routine on each task of the chunk, in order, and after each its units of
# progress when the payload carries them.
run_chunk <- function(payload, progress = NULL) {
  out <- list()
  for (piece in payload) {
    for (t in seq_along(piece$task_groups)) {
      in_task <- piece$task_groups[[t]]
      group_list <- if (is.null(in_task)) piece$group_list else piece$group_list[in_task]
      out[[length(out) + 1L]] <- edge_sum_routine(piece$points, group_list, piece$kernel_factor,
                                                  piece$cutoff_scale, piece$betaa)
      if (!is.null(progress) && length(piece$units) && piece$units[[t]] > 0) progress(amount = piece$units[[t]])
    }
  }
  out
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
