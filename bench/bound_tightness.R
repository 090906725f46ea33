# How tight the cut-off's certified bounds are on real data: for iris,
# faithful, quakes and USArrests, scaled and grouped by
# set.seed(1); kmeans(x, 10, nstart = 5), kernel factor 0.5, the median of
# error bound / actual error over the approximated entries at cut-off
# scales 0, 0.5 and 1 (the number of approximated entries in brackets), and
# how many entries tolerance = 1e-3 approximates, beside an oracle's count:
# knowing each approximation's true error, it takes, row by row, the most
# entries whose true errors fit t times the row's cut (the smallest errors
# first). Run from the root of the
# tree with the package installed: Rscript bench/bound_tightness.R [lib].
# A few seconds.
args <- commandArgs(TRUE)
if (length(args) > 0) .libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(Varnholt))
sets <- list(iris = iris[, 1:4], faithful = faithful, quakes = quakes[, 1:4], USArrests = USArrests)
cat(sprintf("%-10s %16s %16s %16s   %s\n", "data", "cutoff_scale 0", "0.5", "1",
            "t = 1e-3 approximates (oracle, share)"))
oracle_count <- function(x, g, exact, tolerance) {
  approximation <- unclass(edge_sums(x, g, 0.5, 0))
  error <- abs(approximation - exact)
  sum(vapply(seq_len(nrow(exact)), function(i) {
    e <- sort(error[i, -i])
    sum(cumsum(e) <= tolerance * sum(exact[i, -i]))
  }, 0L))
}
for (name in names(sets)) {
  x <- scale(as.matrix(sets[[name]]))
  set.seed(1)
  g <- kmeans(x, 10, nstart = 5)$cluster
  exact <- unclass(edge_sums(x, g, 0.5, Inf))
  shown <- vapply(c(0, 0.5, 1), function(scale) {
    approximate <- edge_sums(x, g, 0.5, scale, bounds = TRUE)
    approximated <- attr(approximate, "approximated")
    if (!any(approximated)) return("nothing")
    ratio <- attr(approximate, "error_bound")[approximated] / abs(unclass(approximate) - exact)[approximated]
    sprintf("%.1f (%d)", median(ratio), sum(approximated))
  }, "")
  tolerant <- edge_sums(x, g, 0.5, tolerance = 1e-3)
  taken <- sum(attr(tolerant, "approximated"))
  oracle <- oracle_count(x, g, exact, 1e-3)
  cat(sprintf("%-10s %16s %16s %16s   %d of %d (%d, %.2f)\n", name, shown[1], shown[2], shown[3],
              taken, length(exact) - nrow(exact), oracle, taken / oracle))
}
