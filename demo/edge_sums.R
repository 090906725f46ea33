## Edge sums between kmeans groups of generated points, the conductance of
## each group, and row maxima.
library(Varnholt)

set.seed(42)
centres <- cbind(c(0, 1, 0, 8), c(0, 0, 1, 8))
points <- centres[rep(1:4, each = 25), ] + matrix(rnorm(200, sd = 0.3), ncol = 2)
groups <- kmeans(points, centers = 4, nstart = 5)$cluster

## An edge between two points weighs exp(-2 * kernel_factor * distance^2).
## Pairs of groups whose representatives are farther apart than
## cutoff_scale * 4 = 2 are approximated from the representatives; the others
## are summed over every pair of members.
kernel_factor <- 0.5
sums <- edge_sums(points, groups, kernel_factor = kernel_factor, cutoff_scale = 0.5)
print(signif(sums, 4))

## The largest edge sum from each group to another group.
print(signif(row_maxima(sums), 4))

## Conductance: the fraction of the edge weight at a group's members that
## leaves the group (row sums of the matrix), against the weight between
## pairs of its own members.
inside <- vapply(split(seq_len(nrow(points)), groups), function(m) {
  2 * sum(exp(-2 * kernel_factor * dist(points[m, ])^2))
}, numeric(1))
leaving <- rowSums(sums)
print(round(leaving / (leaving + inside), 4))
