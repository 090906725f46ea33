# The tolerance mode's expansions against the exact call on the same data:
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
grouped <- function(n, m, k) {
  x <- mixture(n, m)
  set.seed(2)
  list(x = x, g = suppressWarnings(kmeans(x, k, iter.max = 50))$cluster)
}
seconds <- function(expr) { t0 <- proc.time()[[3]]; force(expr); proc.time()[[3]] - t0 }
method_of <- function(x, g, kf, tolerance) {
  fast <- Varnholt:::fast_sums(Varnholt:::read_grouping(x, g, "nearest_to_mean", "error"), kf, tolerance, TRUE,
                               Varnholt:::tolerance_exact_terms(Varnholt:::read_grouping(x, g, "nearest_to_mean", "error"),
                                                                kf, tolerance))
  if (is.null(fast)) "cut-off" else if (fast$method == "direct") "direct" else paste(fast$method, "p", max(fast$orders))
}
# Warm-up: the first call of a process pays for page faults and loading.
invisible(with(grouped(2000, 2, 4), conductance(x, g, 0.5, tolerance = 1e-6)))
workloads <- list(
  list(name = "2 coords, 40,000 points, 8 groups", n = 40000, m = 2, k = 8, kf = 0.5),
  list(name = "2 coords, kernel factor 8", n = 40000, m = 2, k = 8, kf = 8),
  list(name = "3 coords, 10 groups, kernel factor 1", n = 40000, m = 3, k = 10, kf = 1),
  list(name = "6 coords", n = 20000, m = 6, k = 8, kf = 0.5)
)
tolerance <- 1e-6
for (w in workloads) {
  d <- grouped(w$n, w$m, w$k)
  # Three rounds, the two calls alternating, the tolerance call three times
  # a round (a call of a twentieth of a second is at the mercy of the other
  # jobs on the host); the medians.
  times <- matrix(0, 4, 3)
  for (round in 1:3) {
    times[1, round] <- seconds(exact <- conductance(d$x, d$g, w$kf))
    for (i in 2:4) times[i, round] <- seconds(fast <- conductance(d$x, d$g, w$kf, tolerance = tolerance))
  }
  exact_time <- median(times[1, ])
  fast_time <- median(times[2:4, ])
  width <- max((fast$conductance_upper - fast$conductance_lower) / exact$conductance)
  held <- all(fast$conductance_lower <= exact$conductance & exact$conductance <= fast$conductance_upper)
  cat(sprintf("%-38s exact %6.2f s  tolerance %6.3f s  %6.1fx  %-14s width %.2g t  bracketed %s\n",
              w$name, exact_time, fast_time, exact_time / fast_time,
              method_of(d$x, d$g, w$kf, tolerance), width / tolerance, held))
}
# Cost in n: 400,000 against 40,000 points (exact sums: 100x), and a million
# points with the grouping read and checked, at t = 1e-6 and at t = 1e-5.
d <- grouped(40000, 2, 8)
small <- seconds(conductance(d$x, d$g, 0.5, tolerance = tolerance))
d <- grouped(400000, 2, 8)
large <- seconds(conductance(d$x, d$g, 0.5, tolerance = tolerance))
cat(sprintf("400,000 / 40,000 points: %.1fx the time (%.2f s / %.3f s)\n", large / small, large, small))
d <- grouped(1e6, 2, 8)
for (t in c(1e-6, 1e-5)) {
  # Where the expansion cannot certify t, conductance() would sum the pairs
  # the cut-off leaves (about n^2): timed only when it certifies.
  attempt <- seconds(fast <- Varnholt:::fast_sums(Varnholt:::read_grouping(d$x, d$g, "nearest_to_mean", "error"),
                                                  0.5, t, TRUE, 1e15))
  if (is.null(fast)) {
    cat(sprintf("1,000,000 points, t = %g: not certifiable by the certified sums (tried in %.2f s)\n", t, attempt))
  } else {
    million <- seconds(result <- conductance(d$x, d$g, 0.5, tolerance = t))
    cat(sprintf("1,000,000 points, t = %g: %.2f s, %s p %d, widest interval %.2g t\n", t, million, fast$method,
                max(fast$orders), max((result$conductance_upper - result$conductance_lower) / result$conductance_lower) / t))
  }
}
