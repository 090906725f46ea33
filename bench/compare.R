# Two builds of the package's shared library, timed in one process with their
# calls interleaved, so that the machine's noise falls on both alike. For
# checking that a change costs nothing:
#
#   Rscript bench/compare.R before/Varnholt.so after/Varnholt.so
#
# where each file is libs/Varnholt.so of an installed copy. Prints the median
# time of each workload under each build, the ratio before / after of the
# medians and the median of the ratios within each round (above 1: the second
# build is faster; the latter is the steadier figure on a machine whose speed
# drifts), and stops if the results differ.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2) stop("usage: Rscript bench/compare.R before.so after.so", call. = FALSE)
builds <- setNames(lapply(seq_along(args), function(i) {
  # A copy under its own name, so that both load side by side.
  copy <- file.path(tempdir(), sprintf("build%d.so", i))
  file.copy(args[i], copy, overwrite = TRUE)
  dll <- dyn.load(copy)
  list(edges = getNativeSymbolInfo("conductance_computation", dll)$address,
       maxima = getNativeSymbolInfo("maximum_of_rows", dll)$address)
}), c("before", "after"))

bench_dir <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  if (length(file)) dirname(normalizePath(file)) else "bench"
})
source(file.path(bench_dir, "workloads.R"))
large <- clustered(4, 200000, 4, 100, 2000, 3, 1e6)
large$group_set[[3]] <- large$group_set[[3]][1:5]
edge_workloads <- list(
  "exact-heavy" = clustered(1, 8000, 4, 80, 100, 2, 1e6),
  "cut-off-heavy" = clustered(2, 9000, 3, 3000, 3, 400, 2),
  "high dimension, 64 coords" = clustered(3, 10000, 64, 20, 100, 4, 1e6),
  "high dimension, 128 coords" = clustered(3, 10000, 128, 20, 100, 4, 1e6),
  "large groups" = large)
set.seed(5)
wide <- matrix(rnorm(500 * 40000), 500)
set.seed(6)
tall <- matrix(rnorm(2e6 * 10), ncol = 10)

run <- c(lapply(edge_workloads, function(w) {
  force(w)
  function(b) .Call(b$edges, w$group_set, w$points, 0.5, 4)
}), list(
  # A pass takes milliseconds: twenty to a timing.
  "row maxima, wide" = function(b) for (i in 1:20) .Call(b$maxima, wide),
  "row maxima, tall" = function(b) for (i in 1:20) .Call(b$maxima, tall)))

for (name in names(run)) {
  if (!identical(run[[name]](builds$before), run[[name]](builds$after))) {
    stop("the two builds give different results for ", name, call. = FALSE)
  }
}
rounds <- 15
times <- array(NA_real_, c(rounds, length(run), 2), list(NULL, names(run), names(builds)))
for (r in seq_len(rounds)) {
  for (name in names(run)) {
    for (b in if (r %% 2 == 1) names(builds) else rev(names(builds))) {
      start <- Sys.time()
      run[[name]](builds[[b]])
      times[r, name, b] <- as.numeric(Sys.time() - start, units = "secs")
    }
  }
}
medians <- apply(times, c(2, 3), median)
per_round <- apply(times[, , "before", drop = FALSE] / times[, , "after", drop = FALSE], 2, median)
cat(sprintf("%d interleaved rounds, medians in seconds; ratio = before / after\n\n", rounds))
cat("| workload | before s | after s | ratio of medians | median ratio within a round |\n|---|---|---|---|---|\n")
for (name in names(run)) {
  cat(sprintf("| %s | %.4g | %.4g | %.2f | %.3f |\n", name, medians[name, "before"], medians[name, "after"],
              medians[name, "before"] / medians[name, "after"], per_round[[name]]))
}
