# Points in clustered groups, as the benchmarks use them: k centres spread
# uniformly, points around them, and groups of up to group_size members
# whose first member is the representative.
clustered <- function(seed, n_points, n_coords, k, group_size, spread,
                      cutoff_scale, random_rows = TRUE) {
  set.seed(seed)
  centres <- matrix(runif(k * n_coords, 0, spread), k, n_coords)
  owner <- rep_len(seq_len(k), n_points)
  if (random_rows) owner <- sample(owner)
  x <- centres[owner, , drop = FALSE] + matrix(rnorm(n_points * n_coords, sd = 0.5), n_points)
  groups <- lapply(seq_len(k), function(g) {
    rows <- which(owner == g)
    members <- rows[sample.int(length(rows), min(group_size, length(rows)))]
    list(members[1L], members)
  })
  list(points = x, group_set = list(cutoff_scale, 0L, groups, 0L))
}
