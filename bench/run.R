# Benchmark of the installed Varnholt against a straightforward build of the
# definition (bench/straightforward.cpp) and, where it fits in memory, the
# pure-R way. Run from the repository root after installing the package:
#
#   Rscript bench/run.R            # all workloads, 7 alternating runs each
#   Rscript bench/run.R --quick    # smaller inputs, 3 runs
#   Rscript bench/run.R --parallel # and then bench/parallel.R's table
#                                  # (--no-delay passed on to it)
#
# Times are medians of alternating runs in this one process; quote the ratios.
# exp calls are counted in a second R process with bench/exp_counter.c
# preloaded, so the counting never touches the timed runs.

suppressPackageStartupMessages(library(Varnholt))
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
counting <- "--count-exp" %in% args
bench_dir <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  if (length(file)) dirname(normalizePath(file)) else "bench"
})
build_dir <- Sys.getenv("VARNHOLT_BENCH_BUILD", "")
if (!nzchar(build_dir)) build_dir <- file.path(tempdir(), "bench-build")
dir.create(build_dir, showWarnings = FALSE, recursive = TRUE)

r_cmd <- function(...) {
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", ...), stdout = TRUE, stderr = TRUE)
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) stop(paste(out, collapse = "\n"))
  out
}

straightforward_so <- file.path(build_dir, paste0("straightforward", .Platform$dynlib.ext))
counter_so <- file.path(build_dir, "exp_counter.so")
if (!counting) {
  file.copy(file.path(bench_dir, "straightforward.cpp"), build_dir, overwrite = TRUE)
  writeLines("PKG_CXXFLAGS = -ffp-contract=off", file.path(build_dir, "Makevars"))
  old <- setwd(build_dir)
  r_cmd("SHLIB", "straightforward.cpp")
  cc <- strsplit(trimws(r_cmd("config", "CC")), " ")[[1]]
  out <- system2(cc[1], c(cc[-1], "-O2", "-fPIC", "-shared", "-o", counter_so,
                          shQuote(file.path(bench_dir, "exp_counter.c")), "-ldl"),
                 stdout = TRUE, stderr = TRUE)
  setwd(old)
}
dll <- dyn.load(straightforward_so)

# ---- Workloads -------------------------------------------------------------

scale <- if (quick) 0.5 else 1

source(file.path(bench_dir, "workloads.R"))

edge_workloads <- list(
  "1 exact-heavy (8000 pts, 4 coords, 80 groups)" =
    function() clustered(1, round(8000 * scale), 4, 80, 100 * scale, 2, 1e6),
  "2 cut-off-heavy (9000 pts, 3 coords, 3000 groups)" =
    function() clustered(2, round(9000 * scale), 3, round(3000 * scale), 3, 400, 2),
  "3a high dimension (10000 pts, 64 coords, 20 groups)" =
    function() clustered(3, round(10000 * scale), 64, 20, 100 * scale, 4, 1e6),
  "3b high dimension (10000 pts, 128 coords, 20 groups)" =
    function() clustered(3, round(10000 * scale), 128, 20, 100 * scale, 4, 1e6),
  "4 large groups (200000 pts, 4 coords, 5 x 2000)" =
    function() {
      w <- clustered(4, round(200000 * scale), 4, 100, 2000 * scale, 3, 1e6)
      w$group_set[[3]] <- w$group_set[[3]][1:5]
      w
    }
)

matrix_workloads <- list(
  "5 row maxima, wide (500 x 40000)" = function() {
    set.seed(5); matrix(rnorm(500 * 40000 * scale), 500)
  },
  "5 row maxima, tall (2000000 x 10)" = function() {
    set.seed(6); matrix(rnorm(2e6 * 10 * scale), ncol = 10)
  }
)

# ---- Contenders --------------------------------------------------------------

package_edges <- function(w) .Call("conductance_computation", w$group_set, w$points, 0.5, 4, PACKAGE = "Varnholt")
r_function_edges <- function(w, labels) edge_sums(w$points, labels, 0.5, w$group_set[[1]])
own_call_edges <- function(w, group_set) .Call("conductance_computation", group_set, w$points, 0.5, 4, PACKAGE = "Varnholt")
# One label per row: the group whose members hold it, NA for rows in none.
labels_of <- function(w) {
  labels <- rep(NA_integer_, nrow(w$points))
  groups <- w$group_set[[3]]
  labels[unlist(lapply(groups, `[[`, 2))] <- rep(seq_along(groups), lengths(lapply(groups, `[[`, 2)))
  labels
}
straight_edges <- function(w) .Call("straightforward_conductance", w$group_set, w$points, 0.5, 4, PACKAGE = "straightforward")

# What an R user would write: all member distances at once with dist(), the
# weights with exp(), sums by group with rowsum(), and the cut-off from the
# representatives. Same quantities, not the same bits.
pure_r_edges <- function(w) {
  groups <- w$group_set[[3]]
  members <- lapply(groups, `[[`, 2)
  owner <- rep(seq_along(groups), lengths(members))
  d <- as.matrix(dist(w$points[unlist(members), , drop = FALSE]))
  weights <- exp(-(d^2) * (2 * 0.5))
  sums <- rowsum(t(rowsum(weights, owner)), owner)
  reps <- vapply(groups, function(g) g[[1]][1], 1L)
  d_rep <- as.matrix(dist(w$points[reps, , drop = FALSE]))
  cut <- d_rep > w$group_set[[1]] * 4
  n <- lengths(members)
  approx <- outer(as.double(n), as.double(n)) / exp(d_rep^2 * (2 * 0.5))
  sums[cut] <- approx[cut]
  diag(sums) <- 0
  sums
}
fits_pure_r <- function(w) sum(lengths(lapply(w$group_set[[3]], `[[`, 2))) <= 10000

package_maxima <- function(m) .Call("maximum_of_rows", m, PACKAGE = "Varnholt")
straight_maxima <- function(m) .Call("straightforward_row_maxima", m, PACKAGE = "straightforward")
pure_r_maxima <- function(m) apply(m, 1, max)

# Floors, timed alongside the contenders: every double of the matrix read once,
# and the C library exp once over each distinct exponent of an edge workload.
read_floor <- function(m) .Call("streaming_read", m, PACKAGE = "straightforward")
workload_exponents <- function(w) .Call("workload_exponents", w$group_set, w$points, 0.5, 4, PACKAGE = "straightforward")
exp_sum <- function(e) .Call("exp_sum", e, PACKAGE = "straightforward")

# ---- Counting exp calls (second process) -----------------------------------

if (counting) {
  dyn.load(counter_so)
  exp_calls <- function(f, w) {
    before <- .C("read_exp_calls", n = double(1))$n
    f(w)
    .C("read_exp_calls", n = double(1))$n - before
  }
  counts <- lapply(edge_workloads, function(make) {
    w <- make()
    c(package = exp_calls(package_edges, w), straightforward = exp_calls(straight_edges, w))
  })
  saveRDS(counts, file.path(build_dir, "exp_counts.rds"))
  quit(save = "no")
}

# ---- Timing ------------------------------------------------------------------

peak_reset <- function() {
  ok <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE,
                 warning = function(e) FALSE)
  if (!ok) return(NA_real_)
  status_kb("VmRSS")
}
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# Alternating runs: each round runs every contender once, in rotating order.
time_contenders <- function(contenders, input, runs) {
  times <- matrix(NA_real_, runs, length(contenders), dimnames = list(NULL, names(contenders)))
  peak <- setNames(rep(NA_real_, length(contenders)), names(contenders))
  for (r in seq_len(runs)) {
    order <- (seq_along(contenders) + r - 2) %% length(contenders) + 1
    for (i in order) {
      invisible(gc(verbose = FALSE))
      base <- peak_reset()
      start <- Sys.time()
      contenders[[i]](input)
      times[r, i] <- as.numeric(Sys.time() - start, units = "secs")
      if (r == 1 && !is.na(base)) peak[i] <- (status_kb("VmHWM") - base) / 1024
    }
  }
  list(median = apply(times, 2, median), peak = peak)
}

# Two contenders back to back in each round, in alternating order, each
# after a collection: the median of the rounds' ratios, which a slow spell of
# the machine moves less than a ratio of medians.
paired_ratio <- function(first, second, rounds) {
  ratios <- vapply(seq_len(rounds), function(r) {
    pair <- if (r %% 2 == 1) list(first, second) else list(second, first)
    elapsed <- vapply(pair, function(f) {
      # The other's result collected first, so neither pays for it.
      invisible(gc(verbose = FALSE))
      start <- Sys.time()
      f()
      as.numeric(Sys.time() - start, units = "secs")
    }, 1)
    if (r %% 2 == 1) elapsed[1] / elapsed[2] else elapsed[2] / elapsed[1]
  }, 1)
  median(ratios)
}

runs <- if (quick) 3 else 7
cat("Counting exp calls in a second process...\n")
status <- system2(file.path(R.home("bin"), "Rscript"),
                  c(shQuote(file.path(bench_dir, "run.R")), "--count-exp", if (quick) "--quick"),
                  env = c(paste0("LD_PRELOAD=", counter_so), paste0("VARNHOLT_BENCH_BUILD=", build_dir)))
counts <- if (status == 0) readRDS(file.path(build_dir, "exp_counts.rds")) else NULL

# The least of several runs: a floor, on a machine whose other load only adds.
exp_floor_ns <- local({
  n <- 2e7
  t <- min(replicate(7, system.time(.Call("exp_loop", n, PACKAGE = "straightforward"))[["elapsed"]]))
  t / n * 1e9
})

fmt <- function(x, digits = 3) ifelse(is.na(x), "-", formatC(x, digits = digits, format = "fg"))
ratio_fmt <- function(x) if (is.na(x)) "-" else sprintf("%.2fx", x)
rows <- list()
bound_notes <- list()

for (name in names(edge_workloads)) {
  w <- edge_workloads[[name]]()
  got <- package_edges(w)
  same <- identical(got, straight_edges(w))

  groups <- w$group_set[[3]]
  k <- length(groups)
  n <- lengths(lapply(groups, `[[`, 2))
  reps <- vapply(groups, function(g) g[[1]][1], 1L)
  cut <- as.matrix(dist(w$points[reps, , drop = FALSE])) > w$group_set[[1]] * 4
  pairs <- outer(as.double(n), as.double(n))
  upper <- upper.tri(cut)
  distinct <- sum(ifelse(cut[upper], 1, pairs[upper]))

  exponents <- workload_exponents(w)
  stopifnot(length(exponents) == distinct)
  # edge_sums() from a label vector with its default representatives, against
  # the .Call on the very groups it builds.
  labels <- labels_of(w)
  grouping <- Varnholt:::read_grouping(w$points, labels, "nearest_to_mean", "error")
  own_set <- list(w$group_set[[1]], 0L, Varnholt:::group_list_of(grouping), 0L)
  stopifnot(identical(unname(r_function_edges(w, labels)), own_call_edges(w, own_set)))
  # Every approximated entry within its bound of the exact one.
  bounded <- edge_sums(w$points, labels, 0.5, w$group_set[[1]], bounds = TRUE)
  approximated <- attr(bounded, "approximated")
  if (any(approximated)) {
    exact <- edge_sums(w$points, labels, 0.5, Inf)
    error <- abs(bounded - exact)[approximated]
    bound <- attr(bounded, "error_bound")[approximated]
    stopifnot(all(error <= bound))
    bound_notes[[name]] <- sprintf("%s: %d approximated entries, all within their bounds; median bound / error %.3g",
                                   name, sum(approximated), median(bound[error > 0] / error[error > 0]))
  }
  contenders <- list(package = package_edges, straightforward = straight_edges,
                     exp_floor = function(w) exp_sum(exponents))
  if (fits_pure_r(w)) contenders$pure_r <- pure_r_edges
  t <- time_contenders(contenders, w, runs)
  # Up to 320 MB for the large groups.
  rm(exponents, contenders)
  invisible(gc(verbose = FALSE))

  entries <- k * (k - 1)
  cnt <- if (is.null(counts)) c(package = NA, straightforward = NA) else counts[[name]]
  rows[[name]] <- data.frame(
    workload = name, identical = same,
    package_s = t$median[["package"]], straightforward_s = t$median[["straightforward"]],
    pure_r_s = if (fits_pure_r(w)) t$median[["pure_r"]] else NA,
    ratio = t$median[["straightforward"]] / t$median[["package"]],
    exp_per_entry_package = cnt[["package"]] / entries,
    exp_per_entry_straightforward = cnt[["straightforward"]] / entries,
    exp_floor_per_entry = distinct / entries,
    ns_per_distinct_term = t$median[["package"]] / distinct * 1e9,
    exp_share = cnt[["package"]] * exp_floor_ns * 1e-9 / t$median[["package"]],
    exp_floor_s = t$median[["exp_floor"]], package_over_exp_floor = t$median[["package"]] / t$median[["exp_floor"]],
    read_floor_s = NA, package_over_read_floor = NA,
    peak_mb_package = t$peak[["package"]], peak_mb_straightforward = t$peak[["straightforward"]],
    r_function_over_call = paired_ratio(function() r_function_edges(w, labels),
                                        function() own_call_edges(w, own_set), 3 * runs))
}

for (name in names(matrix_workloads)) {
  m <- matrix_workloads[[name]]()
  same <- identical(package_maxima(m), straight_maxima(m))
  # A pass over the matrix takes milliseconds: more runs steady the median.
  t <- time_contenders(list(package = package_maxima, straightforward = straight_maxima,
                            pure_r = pure_r_maxima, read_floor = read_floor), m, 3 * runs)
  rows[[name]] <- data.frame(
    workload = name, identical = same,
    package_s = t$median[["package"]], straightforward_s = t$median[["straightforward"]],
    pure_r_s = t$median[["pure_r"]],
    ratio = t$median[["straightforward"]] / t$median[["package"]],
    exp_per_entry_package = NA, exp_per_entry_straightforward = NA, exp_floor_per_entry = NA,
    ns_per_distinct_term = NA, exp_share = NA, exp_floor_s = NA, package_over_exp_floor = NA,
    read_floor_s = t$median[["read_floor"]], package_over_read_floor = t$median[["package"]] / t$median[["read_floor"]],
    peak_mb_package = t$peak[["package"]], peak_mb_straightforward = t$peak[["straightforward"]],
    r_function_over_call = NA)
}
table <- do.call(rbind, rows)

# Scaling of the package alone: exact-heavy shape, growing k, then growing groups.
scale_time <- function(k, size) {
  w <- clustered(9, max(k * size, 100), 4, k, size, 2, 1e6)
  median(replicate(5, {
    start <- Sys.time()
    package_edges(w)
    as.numeric(Sys.time() - start, units = "secs")
  }))
}
base_k <- scale_time(20, 100)
by_k <- vapply(c(40, 80), function(k) scale_time(k, 100), 1) / base_k
by_size <- vapply(c(200, 400), function(s) scale_time(20, s), 1) / base_k

cat(sprintf("\nVarnholt benchmark: R %s, %d alternating runs per workload, medians%s\n",
            getRversion(), runs, if (quick) " (quick sizes)" else ""))
cat(sprintf("C library exp floor on this machine: %.1f ns per call (1.0 / exp(x), %s)\n",
            exp_floor_ns, "least of 7 runs of 2e7 calls in the straightforward build"))
cat("Own exp floor: one chain of 1.0 / exp(e) over the workload's distinct exponents, precomputed; read floor: every double of the matrix read once, vectorised; both timed alongside the contenders\n\n")
cat("| workload | identical | package s | straightforward s | pure R s | speed-up | exp/entry package | exp/entry straightforward | exp/entry floor | package ns per distinct term | exp floor ns | exp share of package time | own exp floor s | package / own exp floor | read floor s | package / read floor | peak MB package | peak MB straightforward | edge_sums() / its .Call |\n")
cat("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(table))) {
  r <- table[i, ]
  cat(sprintf("| %s | %s | %s | %s | %s | %sx | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
              r$workload, r$identical, fmt(r$package_s), fmt(r$straightforward_s), fmt(r$pure_r_s),
              formatC(r$ratio, digits = 2, format = "f"), fmt(r$exp_per_entry_package),
              fmt(r$exp_per_entry_straightforward), fmt(r$exp_floor_per_entry),
              fmt(r$ns_per_distinct_term), if (is.na(r$ns_per_distinct_term)) "-" else fmt(exp_floor_ns, 2),
              if (is.na(r$exp_share)) "-" else sprintf("%.0f%%", 100 * r$exp_share),
              fmt(r$exp_floor_s), ratio_fmt(r$package_over_exp_floor),
              fmt(r$read_floor_s), ratio_fmt(r$package_over_read_floor),
              fmt(r$peak_mb_package, 2), fmt(r$peak_mb_straightforward, 2), ratio_fmt(r$r_function_over_call)))
}
cat(sprintf("\nScaling (package, exact-heavy shape, time relative to k = 20 groups of 100): k = 40: %.2fx, k = 80: %.2fx (k^2 predicts 4x, 16x); groups of 200: %.2fx, 400: %.2fx (past the 12,288-term block each entry is summed on its own: 2 x size^2 predicts 8x, 32x)\n",
            by_k[1], by_k[2], by_size[1], by_size[2]))
for (note in bound_notes) cat(note, "\n")

# conductance() against edge_sums() on the same grouping: 5 equal groups,
# every pair exact, so conductance() adds the inside weights alone.
cat("\nconductance() / edge_sums(), 5 equal groups, every pair exact (median ratio of back-to-back rounds):\n")
for (size in if (quick) c(1000, 4000) else c(1000, 10000)) {
  w <- clustered(8, 5 * size, 4, 5, size, 0.5, 1e6)
  owner <- labels_of(w)
  table_of <- conductance(w$points, owner, 0.5)
  stopifnot(identical(attr(table_of, "edge_sums"), edge_sums(w$points, owner, 0.5, Inf, bounds = TRUE)))
  ratio <- paired_ratio(function() conductance(w$points, owner, 0.5),
                        function() edge_sums(w$points, owner, 0.5, Inf), if (size > 2000) 3 else 3 * runs)
  cat(sprintf("  groups of %d: %.2fx\n", size, ratio))
}
local({
  size <- if (quick) 10000 else 40000
  w <- clustered(10, size, 4, 1, size, 0.5, 1e6)
  members <- w$group_set[[3]][[1]][[2]]
  invisible(gc(verbose = FALSE))
  base <- peak_reset()
  start <- Sys.time()
  Varnholt:::inside_weight(members, w$points, 0.5)
  seconds <- as.numeric(Sys.time() - start, units = "secs")
  peak <- if (is.na(base)) NA else (status_kb("VmHWM") - base) / 1024
  cat(sprintf("  one group of %d members, its inside weight: %.1f s, peak memory %s MB (a dist() of it: %.0f MB)\n",
              size, seconds, fmt(peak, 2), size * (size - 1) / 2 * 8 / 2^20))
})

if (!all(table$identical)) {
  cat("MISMATCH: the package and the straightforward build disagree\n")
  quit(status = 1)
}

# Sequential against the workers of a multisession plan, in a process of
# its own so that its plan and workers stay out of the timings above.
if ("--parallel" %in% args) {
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(file.path(bench_dir, "parallel.R")), if (quick) "--quick",
                      if ("--no-delay" %in% args) "--no-delay"))
  if (!identical(status, 0L)) quit(status = 1)
}
