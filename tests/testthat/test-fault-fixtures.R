# Fixtures aimed at two faults the other files let through: a cut-off test
# that sends a distance exactly on the cut-off to the approximation when it
# is taken several pairs at a time, and an exponent S * (2 * kernel_factor)
# formed with its operands the other way round, which only a NaN payload
# shows. Every expectation is R's own arithmetic, through the oracle.

# Representatives (rows 1..k) on an integer grid, so that many distances
# between them are exact integers, and members a little off their
# representative, so that the exact sum and the approximation of a pair
# never agree.
grid_fixture <- function(seed, k, n_coords, side) {
  set.seed(seed)
  reps <- matrix(sample(0:side, k * n_coords, replace = TRUE), k, n_coords)
  offsets <- matrix(c(0.25, -0.5, 0.125, 0.375, -0.25, 0.5)[seq_len(3 * n_coords)],
                    3, n_coords, byrow = TRUE)
  members <- reps[rep(seq_len(k), each = 3), , drop = FALSE] +
    offsets[rep(1:3, k), , drop = FALSE]
  points <- rbind(reps, members)
  groups <- lapply(seq_len(k), function(g) group_of(g, k + 3 * (g - 1) + 1:3))
  list(points = points, groups = groups)
}

# Row i of the matrix has its cut-off tests taken from pair (i, i + 1) on,
# `width` at a time, and the pairs that do not fill a vector one at a time.
# The positions within a vector of the pairs whose distance is the cut-off.
tie_lanes <- function(f, cutoff, width) {
  k <- length(f$groups)
  lanes <- integer()
  for (i in seq_len(k - 1)) {
    first <- i + 1
    whole <- (k - first + 1) %/% width * width
    for (j in first:k) {
      at <- j - first
      if (at < whole && sqrt(oracle_squared_distance(f$points, i, j)) == cutoff) {
        lanes <- c(lanes, as.integer(at %% width))
      }
    }
  }
  lanes
}

test_that("a representative exactly on the cut-off is summed exactly in every lane of the vector test", {
  cases <- list(
    # distances 3 along a line, cut-off 0.75 * 4
    "one coordinate" = list(f = grid_fixture(31, 24, 1, 9), cutoff_scale = 0.75, betaa = 4),
    # distances 5 from (3, 4), (4, 3) and (5, 0) steps, cut-off 1.25 * 4
    "two coordinates" = list(f = grid_fixture(32, 30, 2, 8), cutoff_scale = 1.25, betaa = 4),
    # the cut-off from a betaa other than 4: 2 * 1.5
    "betaa 2" = list(f = grid_fixture(33, 20, 1, 7), cutoff_scale = 1.5, betaa = 2))
  for (name in names(cases)) {
    case <- cases[[name]]
    cutoff <- case$cutoff_scale * case$betaa
    # The fixture puts ties in every lane of the four- and two-wide tests.
    for (width in c(4, 2)) {
      expect_exact(sort(unique(tie_lanes(case$f, cutoff, width))), seq_len(width) - 1L,
                   label = sprintf("%s: lanes of the ties, %d wide", name, width))
    }
    gs <- group_set_of(case$f$groups, case$cutoff_scale)
    capture.output(m <- conductance(gs, case$f$points, 0.5, case$betaa))
    expect_exact(m, oracle_conductance(gs, case$f$points, 0.5, case$betaa), label = name)
  }
})

# A NaN kernel factor makes every exponent NaN; against the NA of a member's
# coordinate (or an NA kernel factor against a NaN coordinate) the product
# keeps one operand's payload, and the first term of a sum decides the sum's.
odd_points <- function(seed, n_coords, rows, value) {
  set.seed(seed)
  x <- matrix(rnorm(6 * n_coords), 6, n_coords)
  x[rows, n_coords] <- value
  x
}
two_groups_of_three <- list(group_of(1, c(1, 2, 3)), group_of(4, c(4, 5, 6)))

test_that("a NaN kernel factor against an NA coordinate keeps the payload of the definition's product", {
  # 2000 coordinates leave no room for a block of the second group, so every
  # term is formed one at a time; two coordinates take the vector loop, and
  # the mirrored terms of the column-order sum one at a time.
  cases <- list(
    "NA in the first group's first member" = list(x = odd_points(41, 2, 1, NA), kernel_factor = NaN),
    "NA in the second group's first member" = list(x = odd_points(42, 2, 4, NA), kernel_factor = NaN),
    "NA in the first member of each" = list(x = odd_points(43, 2, c(1, 4), NA), kernel_factor = NaN),
    "NA in later members" = list(x = odd_points(44, 2, c(2, 6), NA), kernel_factor = NaN),
    "NaN coordinate, NA kernel factor" = list(x = odd_points(45, 2, c(1, 5), NaN), kernel_factor = NA),
    "2000 coordinates, NA in the first group" = list(x = odd_points(46, 2000, 1, NA), kernel_factor = NaN),
    "2000 coordinates, NA in the second group" = list(x = odd_points(47, 2000, 4, NA), kernel_factor = NaN))
  gs <- group_set_of(two_groups_of_three, 1)
  for (name in names(cases)) {
    x <- cases[[name]]$x
    kernel_factor <- cases[[name]]$kernel_factor
    expect_exact(conductance(gs, x, kernel_factor), oracle_conductance(gs, x, kernel_factor, 4),
                 label = name)
    for (pair in list(c(1, 2), c(2, 1))) {
      expect_exact(sum_of_edges(x, two_groups_of_three, pair[1] - 1, pair[2] - 1, 1, kernel_factor),
                   oracle_edge_sum(x, two_groups_of_three, pair[1], pair[2], 1, kernel_factor, 4),
                   label = sprintf("%s, pair (%d, %d) for native callers", name, pair[1], pair[2]))
    }
  }
})
