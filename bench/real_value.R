# Tolerances about the real sums at a million and ten million points in 2
# coordinates (t = 1e-6, where the exact call's own rounding, about
# n_g n_h u, reaches the tolerance), and one entry and one inside weight of
# the million checked against the exact call restricted to their groups.
# Run from the root of the tree with the package installed:
#   Rscript bench/real_value.R [lib] [--quick]   (--quick: the million only)
# About 2 minutes, 3 GB at ten million points.
source("bench/tolerance_helpers.R")
setup <- timing_setup()
tolerance <- 1e-6
# kmeans() on a sample, every point then given its nearest centre: a
# grouping of ten million points in seconds.
nearest_centre_groups <- function(x, k) {
  set.seed(2)
  centres <- suppressWarnings(kmeans(x[sample(nrow(x), 20000), ], k, iter.max = 50))$centers
  nearest <- rep(1L, nrow(x))
  best <- (x[, 1] - centres[1, 1])^2 + (x[, 2] - centres[1, 2])^2
  for (j in 2:k) {
    d <- (x[, 1] - centres[j, 1])^2 + (x[, 2] - centres[j, 2])^2
    nearest[d < best] <- j
    best <- pmin(best, d)
  }
  nearest
}
invisible(conductance(mixture(2000, 2), rep(1:4, 500), 0.5, tolerance = tolerance))

x <- mixture(1e6, 2)
g <- nearest_centre_groups(x, 8)
figures <- NULL
time <- seconds(function() figures <<- conductance(x, g, 0.5, tolerance = tolerance))
method <- method_of(function() conductance(x, g, 0.5, tolerance = tolerance))
widest <- max((figures$conductance_upper - figures$conductance_lower) / figures$conductance)
cat(sprintf("1,000,000 points, t = %g: %.2f s, %s, widest conductance interval %.2g t\n",
            tolerance, time, method, widest / tolerance))

# The entry between the two smallest groups and the smallest group's inside
# weight: the exact call on those groups alone gives the same bits as on
# all of them, and lies within its own rounding of the real value, which
# the tolerance call's interval holds.
sums <- NULL
invisible(seconds(function() sums <<- edge_sums(x, g, 0.5, tolerance = tolerance)))
sizes <- tabulate(g, 8)
pair <- order(sizes)[1:2]
alone <- ifelse(g %in% pair, g, NA)
exact_seconds <- seconds(function() exact <<- edge_sums(x, alone, 0.5, Inf)[as.character(pair[1]), as.character(pair[2])])
entry <- sums[pair[1], pair[2]]
bound <- attr(sums, "error_bound")[pair[1], pair[2]]
rounding <- Varnholt:::exact_rounding_bound(exact, prod(as.double(sizes[pair])), prod(as.double(sizes[pair])), 2, 1)
cat(sprintf(paste("entry [%d, %d] (%d x %d members): tolerance value - exact %.2g t; its bound %.2g t;",
                  "the exact call's own rounding bound %.2g t; held within both: %s (exact call %.0f s)\n"),
            pair[1], pair[2], sizes[pair[1]], sizes[pair[2]], (entry - exact) / exact / tolerance,
            bound / entry / tolerance, rounding / exact / tolerance, abs(entry - exact) <= bound + rounding,
            exact_seconds))
smallest <- pair[1]
inside <- Varnholt:::inside_weight(which(g == smallest), x, 0.5)
inside_rounding <- Varnholt:::inside_rounding_bound(inside, sizes[smallest], 2, 1)
got <- figures$inside[smallest]
inside_bound <- attr(figures, "inside_error_bound")[smallest]
cat(sprintf("inside weight of group %d: tolerance value - exact %.2g t; its bound %.2g t; held: %s\n",
            smallest, (got - inside) / inside / tolerance, inside_bound / got / tolerance,
            abs(got - inside) <= inside_bound + inside_rounding))

if (!setup$quick) {
  rm(x, g, figures, sums, alone)
  x <- mixture(1e7, 2)
  g <- nearest_centre_groups(x, 8)
  time <- seconds(function() figures <<- conductance(x, g, 0.5, tolerance = tolerance))
  widest <- max((figures$conductance_upper - figures$conductance_lower) / figures$conductance)
  cat(sprintf("10,000,000 points, t = %g: %.2f s, widest conductance interval %.2g t\n", tolerance, time,
              widest / tolerance))
}
