## Edge sums between groups of generated points, and row maxima.
library(Varnholt)

set.seed(42)
n_groups <- 4
centres <- matrix(c(0, 0,  1, 0,  0, 1,  8, 8), ncol = 2, byrow = TRUE)
owner <- rep(seq_len(n_groups), each = 25)
points <- centres[owner, ] + matrix(rnorm(2 * length(owner), sd = 0.3), ncol = 2)

## A group: list(representative row number, member row numbers), both integer.
groups <- lapply(seq_len(n_groups), function(g) {
  members <- which(owner == g)
  list(members[1L], members)
})

## The group set: [[1]] the cut-off scale, [[3]] the groups; [[2]] and [[4]]
## are not read by this computation.
group_set <- list(0.5, 0L, groups, 0L)

## Groups whose representatives are farther apart than 0.5 * 4 = 2 are
## approximated from their representatives; the others are summed exactly.
edge_sums <- .Call("conductance_computation", group_set, points, 0.5, 4,
                   PACKAGE = "Varnholt")
print(signif(edge_sums, 4))

## The conductance of each group, from the same kernel: the weight of the
## edges leaving it over all the weight at its members.
within <- vapply(groups, function(g) {
  d <- as.matrix(dist(points[g[[2]], ]))
  sum(exp(-d^2))
}, numeric(1))
cut <- rowSums(edge_sums)
print(signif(cut / (cut + within), 4))

## Row maxima: the largest entry of each row.
print(.Call("maximum_of_rows", edge_sums, PACKAGE = "Varnholt"))
