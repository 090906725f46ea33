# Shapes that take the routine past its scratch blocks: groups wider than one
# gathered block, pairs with more terms than are kept, rows longer than the
# term store, more groups than one tile, and more coordinates than a block
# holds. Each is compared with the definition like any other fixture.

spread_groups <- function(seed, n_points, n_coords, sizes, rep_rows = NULL) {
  set.seed(seed)
  x <- matrix(rnorm(n_points * n_coords), n_points, n_coords)
  groups <- lapply(seq_along(sizes), function(g) {
    rep <- if (is.null(rep_rows)) sample(n_points, 1) else rep_rows[g]
    group_of(rep, sample(n_points, sizes[g], replace = sizes[g] > n_points))
  })
  list(points = x, groups = groups)
}

check_against_oracle <- function(f, cutoff_scale, label) {
  gs <- group_set_of(f$groups, cutoff_scale)
  expect_exact(conductance(gs, f$points), oracle_conductance(gs, f$points, 0.5, 4),
                   label = label)
}

test_that("the vector oracle is the scalar definition", {
  f <- spread_groups(1, 20, 7, 1)
  expect_exact(oracle_squared_distances(f$points, 3, c(1, 5, 3, 20)),
                   vapply(c(1, 5, 3, 20), function(q) oracle_squared_distance(f$points, 3, q), 1))
})

test_that("groups wider than a block, and pairs with more terms than are kept", {
  # 100 coordinates: 120 members per block, 12288 terms kept per pair.
  check_against_oracle(spread_groups(2, 400, 100, c(130, 10, 100, 0, 121)), 1e9,
                       "100 coordinates")
})

test_that("row groups and lane groups of every remainder", {
  # Points of the first group are taken eight at a time against lane groups
  # of eight of the second; past 192 coordinates, one at a time.
  sizes <- list(c(1, 7, 9, 0, 16), c(3, 17, 8, 5, 2), c(11, 6, 25, 4, 13))
  for (n_coords in c(1, 4, 192, 193)) {
    for (s in seq_along(sizes)) {
      check_against_oracle(spread_groups(20 + s, 60, n_coords, sizes[[s]]), 1e9,
                           sprintf("%d coordinates, sizes %s", n_coords,
                                   paste(sizes[[s]], collapse = " ")))
    }
  }
})

test_that("a second group longer than half the scratch is kept whole beside the terms", {
  # 128 coordinates: 96 members fill half the scratch; 100 fit beside the
  # 10000 terms of a pair.
  check_against_oracle(spread_groups(8, 300, 128, c(100, 100, 97)), 1e9,
                       "128 coordinates, groups of 100")
})

test_that("the first group's rows are kept between its pairs, and dropped when a pair needs the room", {
  # 64 coordinates: 100 members kept beside 2000 or 3000 terms; 130 members
  # make a pair summed entry by entry, 120 one whose block leaves no room.
  f <- spread_groups(9, 400, 64, c(100, 20, 130, 30, 120, 10, 100))
  check_against_oracle(f, 1e9, "64 coordinates, mixed sizes")
})

test_that("a row of terms longer than the term store", {
  # Two coordinates: 6144 members per block; 13000 members make rows that
  # must be summed block by block, 7000 a row that fits the term store.
  set.seed(3)
  x <- cbind(c(0, 10, -10, rnorm(12997)), c(0, 0, 0, rnorm(12997)))
  groups <- list(group_of(1, c(5, 9, 2)),
                 group_of(2, sample(13000)),
                 group_of(3, sample(13000, 7000)))
  gs <- group_set_of(groups, 3)
  got <- conductance(gs, x)
  expect_exact(got, oracle_conductance(gs, x, 0.5, 4))
  expect_exact(got[2, 3], 13000 * 7000 / exp(400))
})

test_that("more groups than one tile, with both branches", {
  # 128 coordinates: tiles of 32 groups.
  f <- spread_groups(4, 120, 128, sample(0:4, 70, replace = TRUE))
  check_against_oracle(f, 4.1, "70 groups, 128 coordinates")
  reps <- vapply(f$groups, function(g) g[[1]], 1L)
  d <- dist(f$points[reps, ])
  expect_true(any(d > 4.1 * 4) && any(d <= 4.1 * 4))
})

test_that("more coordinates than a block holds", {
  check_against_oracle(spread_groups(5, 12, 1600, c(3, 2, 0, 5)), 1e9, "1600 coordinates")
  check_against_oracle(spread_groups(6, 12, 600, c(3, 2, 0, 5, 9)), 40, "600 coordinates")
  check_against_oracle(spread_groups(7, 200, 1600, c(120, 110)), 1e9,
                       "1600 coordinates, more terms than are kept")
})

test_that("native callers get the same sums for large groups", {
  set.seed(7)
  x <- cbind(rnorm(13000), rnorm(13000))
  groups <- list(group_of(1, c(5, 9, 2)), group_of(2, sample(13000)), group_of(3, sample(7000)))
  for (pair in list(c(1, 2), c(2, 1), c(1, 3), c(3, 1))) {
    expect_exact(sum_of_edges(x, groups, pair[1] - 1, pair[2] - 1, 1e9),
                     oracle_edge_sum(x, groups, pair[1], pair[2], 1e9, 0.5, 4),
                     label = paste(pair, collapse = ", "))
  }
})

test_that("consecutive exact pairs have their column-order sums taken together", {
  # Four coordinates: the terms of two pairs fit the scratch together, so a
  # pair's (b, a) sum waits for the next pair with a first group of its size.
  # The sizes give waiting pairs with fewer and with more second-group
  # members than the next, first groups of one size in consecutive rows,
  # a size change that ends the wait, and a pair too large to keep (110 x
  # 120 terms) in the middle; the far group is cut off against the others.
  set.seed(11)
  x <- matrix(rnorm(400 * 4), 400, 4)
  x[391:400, ] <- x[391:400, ] + 1000
  sizes <- c(30, 30, 20, 25, 20, 30, 7, 110, 0, 120, 30, 1)
  groups <- lapply(seq_along(sizes), function(g) group_of(g, sample(390, sizes[g])))
  groups[[9]] <- group_of(391, 392:400)
  check_against_oracle(list(points = x, groups = groups), 2, "mixed sizes")

  # NA in points 1 and 3 and NaN in points 2 and 4, all in coordinate 2: the
  # waiting pair (1, 2) and the next pair (1, 3) both meet NA against NaN,
  # so each has entries that differ in payload where NaN - NA is NaN, and so
  # do (2, 5), which waits alone, and (3, 5).
  y <- x
  y[c(1, 3), 2] <- NA
  y[c(2, 4), 2] <- NaN
  nan_groups <- list(group_of(1, c(1, 5:20)), group_of(2, c(2, 21:30)),
                     group_of(3, c(4, 31:50)), group_of(4, 51:60),
                     group_of(5, c(3, 61:66)))
  gs <- group_set_of(nan_groups, 1e9)
  m <- conductance(gs, y)
  expect_exact(m, oracle_conductance(gs, y, 0.5, 4))
  na_first <- c(m[1, 2], m[1, 3], m[5, 3], m[5, 2])
  nan_first <- c(m[2, 1], m[3, 1], m[3, 5], m[2, 5])
  expect_exact(nan_kind(c(na_first, nan_first)), rep(c(na_minus_nan, nan_minus_na), each = 4))
})

test_that("a waiting column-order sum is taken while the next pair's block is gathered", {
  # 64 coordinates: two pairs of about 90 x 90 terms do not fit the scratch
  # together, so a pair's (b, a) sum waits for the next pair and runs while
  # that pair's second group is gathered, when the gather (members x 64) is
  # no longer than the waiting sum. Groups of 20 and 30 give waiting sums
  # shorter than the next gather, and next pairs with fewer terms than the
  # one waiting, which take the waiting sum first, alone.
  # Points close together keep every term of a sum within a few powers of
  # two of the others, so that a term lost or misplaced changes the bits.
  set.seed(12)
  x <- matrix(rnorm(500 * 64, sd = 0.1), 500, 64)
  sizes <- c(90, 88, 91, 20, 85, 90, 30, 89)
  groups <- lapply(seq_along(sizes), function(g) group_of(g, sample(480, sizes[g])))
  check_against_oracle(list(points = x, groups = groups), 1e9, "64 coordinates")

  # NA in the first members of groups 1 and 3, NaN in those of groups 2 and
  # 5: the waiting sums of (1, 2) and (3, 5), taken beside a gather, start
  # with NaN against NA, which only the mirrored term gets right.
  y <- x
  y[c(groups[[1]][[2]][1], groups[[3]][[2]][1]), 7] <- NA
  y[c(groups[[2]][[2]][1], groups[[5]][[2]][1]), 7] <- NaN
  gs <- group_set_of(groups, 1e9)
  m <- conductance(gs, y)
  expect_exact(m, oracle_conductance(gs, y, 0.5, 4))
  expect_exact(nan_kind(c(m[1, 2], m[3, 5], m[2, 1], m[5, 3])),
               rep(c(na_minus_nan, nan_minus_na), each = 2))
})
