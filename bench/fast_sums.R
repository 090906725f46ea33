# The tolerance mode's expansion against the exact call on the same data:
# standardised mixtures grouped by kmeans(), as ratios from one run (the
# machine is shared). Run from the root of the tree with the package
# installed: Rscript bench/fast_sums.R [lib]
args <- commandArgs(TRUE)
if (length(args) > 0) .libPaths(c(args[1], .libPaths()))
library(Varnholt)
mixture <- function(n, m, seed = 1) {
  set.seed(seed)
  centres <- matrix(rnorm(6 * m, sd = 2), 6, m)
  scale(centres[sample(6, n, TRUE), , drop = FALSE] + matrix(rnorm(n * m), n, m))
}
seconds <- function(expr) { t0 <- proc.time()[[3]]; force(expr); proc.time()[[3]] - t0 }
workloads <- list(
  list(name = "2 coords, 40,000 points, 8 groups", n = 40000, m = 2, k = 8, kf = 0.5),
  list(name = "2 coords, kernel factor 8", n = 40000, m = 2, k = 8, kf = 8),
  list(name = "3 coords, 10 groups, kernel factor 1", n = 40000, m = 3, k = 10, kf = 1),
  list(name = "6 coords", n = 20000, m = 6, k = 8, kf = 0.5)
)
tolerance <- 1e-6
for (w in workloads) {
  x <- mixture(w$n, w$m)
  set.seed(2)
  g <- kmeans(x, w$k, iter.max = 50)$cluster
  exact_time <- seconds(exact <- conductance(x, g, w$kf))
  fast_time <- seconds(fast <- conductance(x, g, w$kf, tolerance = tolerance))
  expanded <- is.null(attr(fast, "cutoff_scale"))
  width <- max((fast$conductance_upper - fast$conductance_lower) / exact$conductance)
  held <- all(fast$conductance_lower <= exact$conductance & exact$conductance <= fast$conductance_upper)
  cat(sprintf("%-40s exact %7.2f s  tolerance %7.2f s  %6.1fx  %s  width %.2g t  bracketed %s\n",
              w$name, exact_time, fast_time, exact_time / fast_time,
              if (expanded) "expansion" else "cut-off", width / tolerance, held))
}
# Linear cost: 400,000 against 40,000 points (the exact time extrapolated
# from the 40,000-point one as n^2).
x <- mixture(40000, 2); set.seed(2); g <- kmeans(x, 8, iter.max = 50)$cluster
small <- seconds(conductance(x, g, 0.5, tolerance = tolerance))
x <- mixture(400000, 2); set.seed(2); g <- kmeans(x, 8, iter.max = 50)$cluster
large <- seconds(conductance(x, g, 0.5, tolerance = tolerance))
cat(sprintf("400,000 / 40,000 points: %.1fx the time (exact sums: 100x)\n", large / small))
