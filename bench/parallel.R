# Edge sums on one core against edge sums spread over a multisession plan of
# w = min(15, cores) workers, with the installed Varnholt. Run from the
# repository root after installing the package:
#
#   Rscript bench/parallel.R           # all workloads
#   Rscript bench/parallel.R --quick   # without the 200,000-point workload
#   Rscript bench/parallel.R --no-delay  # the plan's sockets without Nagle's
#                                        # algorithm on this side too
#
# Sequential is one routine call; parallel is the same call spread over the
# plan. Each workload alternates the two in this one process, each call timed
# alone after a garbage collection. The large workloads' speed-up is the
# median of three alternations' ratios, and its target a share of the
# machine's ceiling measured in the same run (0.85 of it for the edge-sum
# workloads, 0.7 for conductance()); the small and cut-off-heavy calls must
# stay at 0.95x of sequential or better, from the best times of many
# alternations, the machine being shared.
# Results must be identical() to the single routine call.

suppressPackageStartupMessages({
  library(Varnholt)
  library(future)
})
if (!requireNamespace("progressr", quietly = TRUE)) stop("bench/parallel.R needs progressr")
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
no_delay <- "--no-delay" %in% commandArgs(trailingOnly = TRUE)
bench_dir <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  if (length(file)) dirname(normalizePath(file)) else "bench"
})
source(file.path(bench_dir, "workloads.R"))

workers <- min(15L, parallelly::availableCores())

as_call <- function(w) {
  groups <- lapply(w$group_set[[3]], function(g) list(as.integer(g[[1]][1]), as.integer(g[[2]])))
  list(points = w$points, group_list = groups, kernel_factor = 0.5,
       cutoff_scale = w$group_set[[1]], betaa = 4)
}

workloads <- list(
  list(name = "exact-heavy, 50000 pts, 4 coords, 20 groups", of_ceiling = 0.85,
       make = function() clustered(11, 50000, 4, 20, 2500, 2, 1e6)),
  # Summed exactly throughout, 4e10 terms would take minutes: about one pair
  # in ten is within the cut-off here, and those are summed exactly.
  list(name = "mostly exact work, 200000 pts, 4 coords, 100 groups", of_ceiling = 0.85, skip = quick,
       make = function() clustered(12, 200000, 4, 100, 2000, 8, 0.75)),
  list(name = "cut-off-heavy, 9000 pts, 3 coords, 3000 groups", of_sequential = 0.95,
       make = function() clustered(2, 9000, 3, 3000, 3, 400, 2)),
  list(name = "small, 2000 pts, 4 coords, 20 groups", of_sequential = 0.95,
       make = function() clustered(13, 2000, 4, 20, 100, 2, 1e6))
)

# Seconds per call of f, over `times` calls in a row (short calls are timed
# in batches, the clock ticking in milliseconds), and the first call's value.
elapsed <- function(f, times = 1L) {
  gc(FALSE)
  t <- proc.time()[["elapsed"]]
  value <- f()
  for (i in seq_len(times - 1L)) f()
  list(seconds = (proc.time()[["elapsed"]] - t) / times, value = value)
}

# The best times of `repeats` alternations of the two ways, which goes first
# alternating so that neither gains from its place, and the median of the
# alternations' ratios; their results must be identical.
best_of_alternations <- function(single, spread, repeats, batch, name) {
  seq_times <- par_times <- numeric()
  for (r in seq_len(repeats)) {
    if (r %% 2 == 1) {
      s <- elapsed(single, batch)
      p <- elapsed(spread, batch)
    } else {
      p <- elapsed(spread, batch)
      s <- elapsed(single, batch)
    }
    if (!identical(s$value, p$value)) stop(name, ": results are not identical")
    seq_times <- c(seq_times, s$seconds)
    par_times <- c(par_times, p$seconds)
  }
  c(sequential = min(seq_times), parallel = min(par_times), median_ratio = median(seq_times / par_times))
}

# A row of the table. A large workload's speed-up is the median of its
# alternations' ratios, against a share of the ceiling; a small one's the
# ratio of the best times, against a share of sequential.
result_row <- function(name, best, of_ceiling = NULL, of_sequential = NULL) {
  large <- !is.null(of_ceiling)
  ratio <- if (large) best[["median_ratio"]] else best[["sequential"]] / best[["parallel"]]
  target <- if (large) of_ceiling * ceiling_ratio else of_sequential
  data.frame(workload = name, sequential_s = signif(best[["sequential"]], 3),
             parallel_s = signif(best[["parallel"]], 3), ratio = round(ratio, 2),
             of_ceiling = if (large) round(ratio / ceiling_ratio, 2) else NA,
             target = if (large) sprintf("%.2f (%.2f x ceiling)", target, of_ceiling) else
               sprintf("%.2f (x sequential)", target),
             met = isTRUE(ratio >= target), identical = TRUE)
}

# What the machine itself gives: the routine's throughput on w processes at
# once against the best throughput of one process, each process running the
# same exact pair of groups back to back (forked, so nothing of the future
# framework enters). Rounds of one and of w processes alternate; the median
# of the w-process rounds is set against the best one-process round, as the
# sequential times below are the best of their runs. Where w cores at once
# do less than w times the work of one (shared hosts, cores that are
# hyperthreads, a lower clock under load), every speed-up is capped at it.
machine_ceiling <- function(workers, rounds = 4L, seconds = 2) {
  if (.Platform$OS.type != "unix") return(NA_real_)
  set.seed(15)
  x <- matrix(rnorm(12000), 6000, 2)
  group_list <- list(list(1L, 1:3000), list(3001L, 3001:6000))
  task <- function() .Call("conductance_computation", list(1e6, 0L, group_list, 0L), x, 0.5, 4,
                           PACKAGE = "Varnholt")
  throughput <- function(p) {
    rates <- parallel::mclapply(seq_len(p), function(i) {
      done <- 0L
      start <- proc.time()[["elapsed"]]
      while (proc.time()[["elapsed"]] - start < seconds) {
        task()
        done <- done + 1L
      }
      done / (proc.time()[["elapsed"]] - start)
    }, mc.cores = p)
    sum(unlist(rates))
  }
  one <- many <- numeric(rounds)
  for (r in seq_len(rounds)) {
    one[r] <- throughput(1L)
    many[r] <- throughput(workers)
  }
  median(many) / max(one)
}
ceiling_ratio <- machine_ceiling(workers)
cat(sprintf("Machine ceiling: %d processes at once do %.2fx the routine's work of one\n\n",
            workers, ceiling_ratio))

# The workers open their sockets without delay; the main process opens its
# ends with R's socketOptions, which by default leave Nagle's algorithm on.
if (no_delay) options(socketOptions = "no-delay")
plan(multisession, workers = workers)
# Every worker started and the package loaded there before any timing (each
# future holds its worker a moment, so that the next one goes elsewhere).
invisible(value(lapply(seq_len(workers), function(i) future({ loadNamespace("Varnholt"); Sys.sleep(0.2) }))))
rows <- list()
for (w in workloads) {
  if (isTRUE(w$skip)) next
  call <- as_call(w$make())
  single <- function() Varnholt:::edge_sum_routine(call$points, call$group_list, call$kernel_factor,
                                                   call$cutoff_scale, call$betaa)
  spread <- function() Varnholt:::edge_sums_over_plan(call$points, call$group_list, call$kernel_factor,
                                                      call$cutoff_scale, call$betaa)
  # Short calls alternate many times, each timed alone after a collection.
  short <- is.null(w$of_ceiling)
  best <- best_of_alternations(single, spread, if (short) 16L else 3L, if (short) 20L else 1L, w$name)
  rows[[length(rows) + 1L]] <- result_row(w$name, best, w$of_ceiling, w$of_sequential)
  print(rows[[length(rows)]], row.names = FALSE)
}
# conductance() of 5 groups of 10,000 points, every pair exact: the edge
# sums' call and the inside weights' calls spread together. Sequential is the
# same function with splitting turned off.
local({
  w <- clustered(14, 50000, 4, 5, 10000, 0.5, 1e6)
  owner <- integer(nrow(w$points))
  for (g in seq_along(w$group_set[[3]])) owner[w$group_set[[3]][[g]][[2]]] <- g
  single <- function() {
    old <- options(Varnholt.split_min_seconds = Inf)
    on.exit(options(old))
    conductance(w$points, owner, 0.5)
  }
  spread <- function() conductance(w$points, owner, 0.5)
  # Three alternations, as for the edge-sum workloads above.
  best <- best_of_alternations(single, spread, 3L, 1L, "conductance()")
  rows[[length(rows) + 1L]] <<- result_row("conductance(), 5 groups of 10000 pts, every pair exact", best,
                                           of_ceiling = 0.7)
  print(rows[[length(rows)]], row.names = FALSE)
})
plan(sequential)
cat(sprintf("\nw = %d workers (plan(multisession)%s), %d cores; machine ceiling %.2fx (of_ceiling: the speed-up over it; ratio: median of 3 alternations for the large workloads, best times for the small)\n",
            workers, if (no_delay) ", socketOptions = \"no-delay\"" else "", parallelly::availableCores(), ceiling_ratio))
print(do.call(rbind, rows), row.names = FALSE)
