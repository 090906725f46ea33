# What the tolerance mode's benchmarks share: their arguments ([lib]
# [--quick]: the package's library, one round), their data (a standardised
# mixture of six Gaussian blobs, grouped by kmeans()), a timer that starts
# after a collection, and the method a call ran, read off the certified
# sums' own result.
timing_setup <- function(args = commandArgs(TRUE)) {
  quick <- "--quick" %in% args
  args <- setdiff(args, "--quick")
  if (length(args) > 0) .libPaths(c(args[1], .libPaths()))
  suppressPackageStartupMessages(library(Varnholt))
  list(quick = quick, rounds = if (quick) 1L else 3L)
}
mixture <- function(n, m, seed = 1) {
  set.seed(seed)
  centres <- matrix(rnorm(6 * m, sd = 2), 6, m)
  scale(centres[sample(6, n, TRUE), , drop = FALSE] + matrix(rnorm(n * m), n, m))
}
grouped <- function(x, k, seed = 2, iter.max = 30) {
  set.seed(seed)
  suppressWarnings(kmeans(x, k, iter.max = iter.max))$cluster
}
seconds <- function(f) {
  gc(FALSE)
  started <- proc.time()[[3]]
  f()
  proc.time()[[3]] - started
}
method_of <- function(f) {
  method <- "cut-off"
  certified <- Varnholt:::fast_sums
  assignInNamespace("fast_sums", function(...) {
    result <- certified(...)
    if (!is.null(result)) method <<- result$method
    result
  }, "Varnholt")
  on.exit(assignInNamespace("fast_sums", certified, "Varnholt"))
  f()
  method
}
