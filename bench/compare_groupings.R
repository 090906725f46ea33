# compare_groupings() against conductance(), with the installed Varnholt.
# Run from the repository root after installing the package:
#
#   Rscript bench/compare_groupings.R
#
# Workloads:
#   - 6,000 points, the 19 groupings of cutree(k = 2:20), against one
#     conductance() call on the finest cut (k = 20): target at most 1.5x;
#   - 20,000 points, six k-means groupings (k = 3..8, not nested), against
#     one conductance() call on the k = 8 grouping: target at most 2.5x;
#   - 6,000 points whose refinement has thousands of cells, where
#     compare_groupings() calls conductance() once per grouping, against
#     those calls themselves and against one call on the cells.
# Each workload alternates the calls in this one process, each call timed
# after a garbage collection; the ratio is of the best times of the
# rounds, the machine being shared. Quote ratios from one run.

suppressPackageStartupMessages(library(Varnholt))

elapsed <- function(f) {
  gc(FALSE)
  start <- Sys.time()
  value <- f()
  list(seconds = as.double(Sys.time()) - as.double(start), value = value)
}

best_of <- function(fs, rounds = 3L) {
  times <- matrix(NA_real_, rounds, length(fs), dimnames = list(NULL, names(fs)))
  for (r in seq_len(rounds)) {
    ordering <- if (r %% 2L == 1L) seq_along(fs) else rev(seq_along(fs))
    for (i in ordering) times[r, i] <- elapsed(fs[[i]])$seconds
  }
  apply(times, 2, min)
}

report <- function(name, times, target = NULL) {
  ratio <- times[[1L]] / times[[2L]]
  cat(sprintf("%s\n  %s %.3f s, %s %.3f s: ratio %.2f%s\n", name, names(times)[1L], times[[1L]],
              names(times)[2L], times[[2L]], ratio,
              if (is.null(target)) "" else sprintf(" (target at most %.1f)", target)))
  if (length(times) > 2L) {
    for (i in 3:length(times)) {
      cat(sprintf("  %s %.3f s: compare_groupings() / this = %.2f\n", names(times)[i], times[[i]],
                  times[[1L]] / times[[i]]))
    }
  }
}

kernel_factor <- 0.5

# Twenty clumps in four coordinates, cut by Ward's method.
set.seed(1)
n <- 6000
centres <- matrix(runif(20 * 4, 0, 6), 20)
x <- centres[sample(20, n, TRUE), ] + matrix(rnorm(n * 4, sd = 0.6), n)
tree <- hclust(dist(x), "ward.D2")
cuts <- cutree(tree, k = 2:20)
comparison <- compare_groupings(x, cuts, kernel_factor)
stopifnot(attr(comparison, "cells") == 20L)
report("6000 points, cutree(k = 2:20) against conductance() on k = 20",
       best_of(list(compare_groupings = function() compare_groupings(x, cuts, kernel_factor),
                    conductance_k20 = function() conductance(x, cuts[, "20"], kernel_factor))),
       target = 1.5)
rm(tree)

# One cloud in two coordinates: k-means groupings cut it differently for
# each k, so their refinement has many cells.
set.seed(2)
n <- 20000
y <- matrix(rnorm(n * 2), n)
means <- sapply(3:8, function(k) kmeans(y, k, nstart = 2, iter.max = 100)$cluster)
colnames(means) <- paste0("k", 3:8)
comparison <- compare_groupings(y, means, kernel_factor)
cat(sprintf("\n(k-means: %d cells in the common refinement)\n", attr(comparison, "cells")))
report("20000 points, six k-means groupings against conductance() on k = 8",
       best_of(list(compare_groupings = function() compare_groupings(y, means, kernel_factor),
                    conductance_k8 = function() conductance(y, means[, "k8"], kernel_factor))),
       target = 2.5)

# Groupings whose cells are nearly the points: one call per grouping.
set.seed(3)
n <- 6000
z <- matrix(rnorm(n * 2), n)
fine <- sapply(1:4, function(s) { set.seed(s); kmeans(z, 300, iter.max = 5)$cluster })
cells <- attr(compare_groupings(z, fine, kernel_factor), "cells")
cat(sprintf("\n(four 300-group k-means groupings: %d cells, computed by %s)\n", cells,
            attr(compare_groupings(z, fine, kernel_factor), "computed_by")))
cell_labels <- as.integer(interaction(as.data.frame(fine), drop = TRUE))
report("6000 points, four k-means groupings of 300 groups",
       best_of(list(compare_groupings = function() compare_groupings(z, fine, kernel_factor),
                    conductance_each = function() for (j in 1:4) conductance(z, fine[, j], kernel_factor),
                    conductance_on_cells = function() conductance(z, cell_labels, kernel_factor)),
               rounds = 2L))
