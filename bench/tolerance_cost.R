# What asking for less costs: conductance(tolerance = t) against the exact
# call on the same data, for k from 2 to 3,000 groups, and the cases where
# the tolerance mode's planning used to cost more than it saved. Each
# workload's calls alternate in this one process, each timed after a
# collection; the medians of the rounds, and their ratios (the machine is
# shared: quote ratios from one run). Printed per workload: the exact call,
# the tolerance call, and the tolerance call with its certified sums
# switched off (its cut-off path: the tolerance's own cut-off, chosen from
# the bounds, and the routine's sums), the method the tolerance mode chose,
# and the ratios tolerance / exact and tolerance / cut-off path. The
# tolerance mode's own planning is the difference between its call and its
# cut-off path where it falls back. Run from the root of the tree with the
# package installed: Rscript bench/tolerance_cost.R [lib] [--quick]
# (--quick: one round, k up to 1,000). About 5 minutes.
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])
source(file.path(dirname(script), "tolerance_helpers.R"))
setup <- timing_setup()
quick <- setup$quick
rounds <- setup$rounds
cut_off_path <- function(f) function() {
  old <- options(Varnholt.expansion = "cut-off")
  on.exit(options(old))
  f()
}
compare <- function(name, exact, tolerant) {
  calls <- list(exact = exact, tolerance = tolerant, cut_off = cut_off_path(tolerant))
  times <- matrix(NA_real_, rounds, 3L)
  for (r in seq_len(rounds)) {
    ordering <- if (r %% 2L == 1L) 1:3 else 3:1
    for (i in ordering) times[r, i] <- seconds(calls[[i]])
  }
  t <- apply(times, 2L, median)
  cat(sprintf("%-40s exact %7.3f s  tolerance %7.3f s  cut-off path %7.3f s  %-8s  %5.2fx exact  %5.2fx cut-off path\n",
              name, t[1L], t[2L], t[3L], method_of(tolerant), t[2L] / t[1L], t[2L] / t[3L]))
}

# The vignette's plane: 300 groups of 30 to 50 points, sigma = 0.5.
set.seed(3)
k <- 300
centres <- matrix(runif(2 * k, 0, 40), ncol = 2)
label <- rep(seq_len(k), sample(30:50, k, replace = TRUE))
plane <- centres[label, ] + matrix(rnorm(2 * length(label), sd = 0.5), ncol = 2)
cat("The vignette's plane, 300 groups, t = 1e-6\n")
compare("edge_sums()", function() edge_sums(plane, label, 1, cutoff_scale = Inf),
        function() edge_sums(plane, label, 1, tolerance = 1e-6))
compare("conductance()", function() conductance(plane, label, 1),
        function() conductance(plane, label, 1, tolerance = 1e-6))

cat("\n20,000 points in 2 coordinates, kernel factor 0.5, t = 1e-6, conductance()\n")
x <- mixture(20000, 2)
for (k in c(2, 10, 30, 100, 300, 1000, if (!quick) 3000)) {
  g <- grouped(x, k)
  compare(sprintf("k = %d", k), function() conductance(x, g, 0.5), function() conductance(x, g, 0.5, tolerance = 1e-6))
}

cat("\n500 groups in 2 coordinates, about the smallest certified call, t = 1e-6\n")
for (n in c(3999, 4200)) {
  x <- mixture(n, 2)
  g <- grouped(x, 500)
  compare(sprintf("%d points", n), function() conductance(x, g, 0.5), function() conductance(x, g, 0.5, tolerance = 1e-6))
}

cat("\n7,500 points in 3 coordinates, kernel factor 1, t = 0.01\n")
x <- mixture(7500, 3)
for (k in c(300, 1000)) {
  g <- grouped(x, k)
  compare(sprintf("k = %d", k), function() conductance(x, g, 1), function() conductance(x, g, 1, tolerance = 0.01))
}

# compare_groupings() in tolerance mode against a loop of conductance()
# calls, one per grouping (what it does when its cells do not pay).
cat("\n50,000 points in 2 coordinates, 14 k-means groupings (k = 2..15), kernel factor 1, t = 1e-6\n")
y <- mixture(50000, 2, seed = 5)
km <- sapply(2:15, function(k) grouped(y, k, seed = k))
loop <- function() for (j in seq_len(ncol(km))) conductance(y, km[, j], 1, tolerance = 1e-6)
whole <- function() compare_groupings(y, km, 1, tolerance = 1e-6)
times <- matrix(NA_real_, rounds, 2L)
for (r in seq_len(rounds)) {
  times[r, 1L] <- seconds(whole)
  times[r, 2L] <- seconds(loop)
}
t <- apply(times, 2L, median)
comparison <- whole()
cat(sprintf("%-40s compare_groupings() %.3f s (%d cells, %s)  loop %.3f s  %5.2fx the loop\n", "", t[1L],
            attr(comparison, "cells"), attr(comparison, "computed_by"), t[2L], t[1L] / t[2L]))
# What compare_groupings() would choose by the tolerance mode's estimates
# (tolerance_refinement_pays(), R/work_estimates.R), and what deciding costs.
cells <- as.integer(interaction(as.data.frame(km), drop = TRUE))
codes <- lapply(seq_len(ncol(km)), function(j) km[, j])
deciding <- seconds(function() pays <<- Varnholt:::tolerance_refinement_pays(y, cells, codes, 1, 1e-6))
cat(sprintf("%-40s by the estimates: %s (deciding took %.4f s)\n", "",
            if (pays) "one call on the cells" else "one call per grouping", deciding))
