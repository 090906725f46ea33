## Edge sums between kmeans groups of generated points, the conductance of
## each group, and row maxima.
library(Varnholt)

set.seed(42)
centres <- cbind(c(0, 1, 0, 8), c(0, 0, 1, 8))
points <- centres[rep(1:4, each = 25), ] + matrix(rnorm(200, sd = 0.3), ncol = 2)
groups <- kmeans(points, centers = 4, nstart = 5)$cluster

## An edge between two points at distance d weighs
## 1 / exp(2 * kernel_factor * d^2); kernel_factor = 1 / (4 * sigma^2) makes
## it the Gaussian exp(-d^2 / (2 * sigma^2)), here with sigma = 1 / sqrt(2).
## Pairs of groups whose representatives are farther apart than
## cutoff_scale * 4 = 2 are approximated from the representatives; the others
## are summed over every pair of members.
kernel_factor <- 0.5
sums <- edge_sums(points, groups, kernel_factor = kernel_factor, cutoff_scale = 0.5,
                  bounds = TRUE)
print(signif(sums[, ], 4))

## Which entries took the approximation, and how far each can be from its
## real value (for an entry summed exactly, its rounding).
print(attr(sums, "approximated"))
print(signif(attr(sums, "error_bound"), 2))

## The largest edge sum from each group to another group.
print(signif(row_maxima(sums), 4))

## Conductance: the share of the weight at a group's members that leaves the
## group, cut / min(volume, total volume - volume), with bounds that hold
## the real value while a cut-off approximates some sums.
table <- conductance(points, groups, kernel_factor = kernel_factor, cutoff_scale = 0.5)
print(signif(table, 4))
print(c(largest_conductance = attr(table, "largest_conductance"),
        normalized_cut = attr(table, "normalized_cut")))

## The cut-off chosen so that every group's cut is within 1e-6 (relative)
## of its real value. Group 1's cut is so small that the approximation above
## put its conductance orders of magnitude off; to hold it within 1e-6 the
## chosen cut-off is past every distance between representatives, and every
## pair is summed exactly.
chosen <- conductance(points, groups, kernel_factor = kernel_factor, tolerance = 1e-6)
print(attr(chosen, "cutoff_scale"))
print(signif(chosen[, c("conductance", "conductance_lower", "conductance_upper")], 4))
