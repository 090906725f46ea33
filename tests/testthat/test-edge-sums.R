# Six points in three clumps. Rows 3 and 5 are equally far from their mean
# (5.5, 5), a tie; row 2 is the mean of rows 1, 2 and 4.
pts <- rbind(c(0, 0), c(1, 0), c(5, 5), c(2, 0), c(6, 5), c(9, 9))
int_labels <- c(2L, 2L, 1L, 2L, 1L, 3L)
by_mean <- list(group_of(3, c(3, 5)), group_of(2, c(1, 2, 4)), group_of(6, 6))

# The direct .Call on a group set written out by hand, with the dimnames
# edge_sums() is to add; cut-off 1 * 4 puts some pairs on each side. Values
# are compared with expect_exact() (helper-oracle.R), which tells NA from NaN.
expected_sums <- function(groups, labels, points = pts, kernel_factor = 0.5,
                          cutoff_scale = 1, betaa = 4) {
  m <- .Call("conductance_computation", group_set_of(groups, cutoff_scale), points,
             kernel_factor, betaa, PACKAGE = "Varnholt")
  dimnames(m) <- list(labels, labels)
  m
}

case <- function(groups, expected, labels, representatives = "nearest_to_mean", points = pts,
                 missing = "error") {
  list(groups = groups, representatives = representatives, points = points,
       expected = expected, labels = labels, missing = missing)
}

edge_sum_cases <- list(
  "integer labels, mean with a tie" = case(int_labels, by_mean, c("1", "2", "3")),
  "double labels" = case(as.double(int_labels), by_mean, c("1", "2", "3")),
  "character labels" = case(c("b", "b", "a", "b", "a", "c"), by_mean, c("a", "b", "c")),
  "integer labels sort as numbers" =
    case(c(10L, 10L, 9L, 10L, 9L, 11L), by_mean, c("9", "10", "11")),
  "character labels sort as strings" =
    case(c("9", "9", "10", "9", "10", "11"),
         list(group_of(3, c(3, 5)), group_of(6, 6), group_of(2, c(1, 2, 4))), c("10", "11", "9")),
  "factor with an unused level, levels not sorted" =
    case(factor(c("b", "b", "a", "b", "a", "c"), levels = c("c", "unused", "b", "a")),
         list(group_of(6, 6), group_of(2, c(1, 2, 4)), group_of(3, c(3, 5))), c("c", "b", "a")),
  "labels with NA, a tie at the mean of rows 1 and 4" =
    case(c(2L, NA, 1L, 2L, 1L, NA), list(group_of(3, c(3, 5)), group_of(1, c(1, 4))), c("1", "2")),
  "logical labels with NA" =
    case(c(TRUE, TRUE, FALSE, TRUE, FALSE, NA),
         list(group_of(3, c(3, 5)), group_of(2, c(1, 2, 4))), c("FALSE", "TRUE")),
  "named list of integer rows, members in the order given" =
    case(list(a = c(5L, 3L), b = c(4L, 1L, 2L)),
         list(group_of(5, c(5, 3)), group_of(2, c(4, 1, 2))), c("a", "b")),
  "unnamed list of whole doubles" =
    case(list(c(5, 3), c(4, 1, 2), 6), list(group_of(5, c(5, 3)), group_of(2, c(4, 1, 2)), group_of(6, 6)),
         c("1", "2", "3")),
  "list with repeated members" =
    case(list(c(1L, 1L, 4L), 3L), list(group_of(1, c(1, 1, 4)), group_of(3, 3)), c("1", "2")),
  "empty group with explicit representatives" =
    case(list(x = integer(), y = c(1, 2)), list(group_of(6, integer()), group_of(1, c(1, 2))),
         c("x", "y"), representatives = c(6, 1)),
  "first member" =
    case(int_labels, list(group_of(3, c(3, 5)), group_of(1, c(1, 2, 4)), group_of(6, 6)),
         c("1", "2", "3"), representatives = "first"),
  "first member of a list in the order given" =
    case(list(c(4, 1), 6:5), list(group_of(4, c(4, 1)), group_of(6, c(6, 5))), c("1", "2"),
         representatives = "first"),
  "explicit representatives that are not members" =
    case(int_labels, list(group_of(6, c(3, 5)), group_of(3, c(1, 2, 4)), group_of(1, 6)),
         c("1", "2", "3"), representatives = c(6L, 3L, 1L)),
  "data frame points" =
    case(int_labels, by_mean, c("1", "2", "3"), points = as.data.frame(pts)),
  "integer points" =
    case(int_labels, by_mean, c("1", "2", "3"), points = matrix(as.integer(pts), 6)),
  # The mean of a group holding Inf is Inf: that member's distance is NaN and
  # loses to the others' Inf, which tie, so the first of those wins.
  "a NaN distance never wins" =
    case(c(1L, 1L, 1L, 2L, 2L, 2L), list(group_of(2, 1:3), group_of(5, 4:6)), c("1", "2"),
         points = replace(pts, 1, Inf), missing = "propagate"),
  # Rows 2 and 4 miss a coordinate: each mean is taken over the other two
  # members, which tie, and the NaN distances lose.
  "missing coordinates propagated: the mean of the complete members" =
    case(c(1L, 1L, 1L, 2L, 2L, 2L), list(group_of(1, 1:3), group_of(5, 4:6)), c("1", "2"),
         points = replace(pts, c(2, 4), NaN), missing = "propagate"),
  "every member missing a coordinate takes the first member" =
    case(c(2L, 2L, 1L, 2L, 1L, 3L), list(group_of(3, c(3, 5)), group_of(1, c(1, 2, 4)), group_of(6, 6)),
         c("1", "2", "3"), points = replace(pts, c(1, 2, 4), c(NA, NaN, NA)), missing = "propagate"),
  "points without coordinates: every distance 0, the first member" =
    case(int_labels, list(group_of(3, c(3, 5)), group_of(1, c(1, 2, 4)), group_of(6, 6)), c("1", "2", "3"),
         points = matrix(0, 6, 0)),
  "missing coordinates only in rows no group uses" =
    case(c(2L, 2L, 1L, NA, 1L, NA), list(group_of(3, c(3, 5)), group_of(1, c(1, 2))), c("1", "2"),
         points = replace(pts, c(4, 6, 12), NA))
)

test_that("each form of groups and representatives gives the .Call result on the group set it describes", {
  for (name in names(edge_sum_cases)) {
    cc <- edge_sum_cases[[name]]
    got <- edge_sums(cc$points, cc$groups, 0.5, 1, representatives = cc$representatives,
                     missing = cc$missing)
    expect_exact(got, expected_sums(cc$expected, cc$labels, as.matrix(cc$points)), label = name)
  }
})

test_that("the scalars reach the routine, infinities included", {
  groups <- list(group_of(1, c(1, 2, 4)), group_of(3, c(3, 5, 6)))
  labels <- c(1L, 1L, 2L, 1L, 2L, 2L)
  scalars <- list(list(0.3, 2, 4), list(2L, 1L, 4L), list(0.5, Inf, 4), list(0.5, 1, Inf),
                  list(0, 0, 4), list(0.5, 0, Inf), list(0.5, 2.5, 3), list(0.5, 1e-310, 2))
  for (s in scalars) {
    capture.output(expected <- expected_sums(groups, c("1", "2"), pts, s[[1]], s[[2]], s[[3]]))
    got <- suppressMessages(edge_sums(pts, labels, s[[1]], s[[2]], betaa = s[[3]], representatives = c(1, 3)))
    expect_exact(got, expected, label = deparse(s))
  }
})

test_that("kmeans labels on generated points: groups in label order, mean representatives", {
  set.seed(7)
  x <- matrix(rnorm(600), 200, 3) + rep(c(0, 4), each = 100)
  labels <- kmeans(x, 12, nstart = 2)$cluster
  # The grouping written out with plain loops over the rows.
  groups <- list()
  for (g in 1:12) {
    members <- integer()
    for (r in seq_len(nrow(x))) if (labels[r] == g) members <- c(members, r)
    groups[[g]] <- group_of(oracle_nearest_to_mean(x, members), members)
  }
  got <- edge_sums(x, labels, 0.5, 0.6)
  expect_exact(got, expected_sums(groups, as.character(1:12), x, 0.5, 0.6))
  expect_exact(edge_sums(x, split(seq_len(200), labels), 0.5, 0.6), got)
  expect_exact(edge_sums(x, factor(labels), 0.5, 0.6), got)
})

test_that("mean representatives of long and short rows, listed in row order or not, are the oracle's", {
  # Every pair is approximated at cut-off 0, so each entry is a function of
  # its two representatives alone.
  shapes <- list(
    "labels, 300 rows of 40" = list(rows = 300, coords = 40, shuffled = FALSE),
    "shuffled row lists, 300 rows of 40" = list(rows = 300, coords = 40, shuffled = TRUE),
    "labels, 60 rows of 40" = list(rows = 60, coords = 40, shuffled = FALSE),
    "labels, 60 rows of 12" = list(rows = 60, coords = 12, shuffled = FALSE),
    "shuffled row lists, 60 rows of 12" = list(rows = 60, coords = 12, shuffled = TRUE)
  )
  set.seed(11)
  for (name in names(shapes)) {
    s <- shapes[[name]]
    x <- matrix(rnorm(s$rows * s$coords), s$rows, s$coords)
    labels <- sample(rep_len(1:5, s$rows))
    members <- split(seq_len(s$rows), labels)
    if (s$shuffled) members <- lapply(members, function(m) m[sample.int(length(m))])
    groups <- lapply(members, function(m) group_of(oracle_nearest_to_mean(x, m), m))
    expected <- expected_sums(unname(groups), names(members), x, 0.5, 0)
    expect_exact(edge_sums(x, if (s$shuffled) members else labels, 0.5, 0), expected, label = name)
  }
})

test_that("no groups give a 0 x 0 matrix with empty dimnames", {
  empty <- structure(matrix(numeric(), 0, 0), dimnames = list(character(), character()))
  expect_identical(edge_sums(pts, rep(NA_integer_, 6), 0.5, 1), empty)
  expect_identical(edge_sums(pts, rep(NA, 6), 0.5, 1), empty)
  expect_identical(edge_sums(pts, list(), 0.5, 1), empty)
  expect_identical(edge_sums(pts[0, , drop = FALSE], character(), 0.5, 1), empty)
})

test_that("a betaa other than 4 is told by a message, never printed, and the cut-off is the routine's", {
  expect_silent(edge_sums(pts, int_labels, 0.5, 1))
  expect_silent(edge_sums(pts, int_labels, 0.5, 1, betaa = 4L))
  printed <- capture.output(
    expect_message(m <- edge_sums(pts, int_labels, 0.5, 1, betaa = 2), "^betaa = 2: the cut-off distance is cutoff_scale \\* 2")
  )
  expect_identical(printed, character())
  capture.output(expected <- expected_sums(by_mean, c("1", "2", "3"), betaa = 2))
  expect_exact(m, expected)
  # A cut-off whose quarter is subnormal goes to the routine as given.
  expect_identical(capture.output(tiny <- suppressMessages(edge_sums(pts, int_labels, 0.5, 1e-320, betaa = 3))),
                   character())
  capture.output(expected <- expected_sums(by_mean, c("1", "2", "3"), cutoff_scale = 1e-320, betaa = 3))
  expect_exact(tiny, expected)
})

# Cut-off scales placed on a representatives' distance over betaa, and a
# rounding either side of it: the R function must hand the routine the
# cut-off cutoff_scale * betaa unrounded, so each pair lands on the side the
# routine's own test puts it.
test_that("a cut-off on a representatives' distance takes the branch the routine takes", {
  x <- rbind(c(0, 0), c(3, 0), c(0, 1e-300), c(0, 4e-300))
  for (rows in list(1:2, 3:4)) {
    for (betaa in c(4, 3, 0.1, 7)) {
      distance <- sqrt(oracle_squared_distance(x, rows[1], rows[2]))
      for (cutoff in distance / betaa * (1 + c(-2, 0, 2) * 2^-53)) {
        capture.output(expected <- expected_sums(list(group_of(rows[1], rows[1]), group_of(rows[2], rows[2])),
                                                 c("1", "2"), x, 0.5, cutoff, betaa))
        got <- suppressMessages(edge_sums(x, as.list(rows), 0.5, cutoff, betaa = betaa, representatives = rows))
        expect_exact(got, expected, label = sprintf("rows %d, %d, betaa %g, cut-off scale %a", rows[1], rows[2], betaa, cutoff))
      }
    }
  }
})

bad_edge_sums <- list(
  "points a vector" = list(quote(edge_sums(1:6, int_labels, 0.5, 1)),
                           "^`points` must be a numeric, integer or logical matrix.*not an integer vector of length 6$"),
  "points a character matrix" = list(quote(edge_sums(matrix("a", 6, 2), int_labels, 0.5, 1)),
                                     "^`points` must be .*not a character matrix 6 x 2$"),
  "points a list" = list(quote(edge_sums(list(1, 2), int_labels, 0.5, 1)), "^`points` must .*not a list of length 2$"),
  "points a 3-d array" = list(quote(edge_sums(array(0, c(6, 2, 1)), int_labels, 0.5, 1)),
                              "^`points` must .*not a double array 6 x 2 x 1$"),
  "points a complex matrix" = list(quote(edge_sums(pts + 0i, int_labels, 0.5, 1)), "^`points` must .*complex matrix"),
  "points with a factor column" =
    list(quote(edge_sums(data.frame(u = 1:6, kind = factor(int_labels)), int_labels, 0.5, 1)),
         "^`points` must have numeric columns only, not column 2 \\(`kind`\\), a factor of length 6$"),
  "points with a character column" =
    list(quote(edge_sums(data.frame(u = 1:6, v = letters[1:6]), int_labels, 0.5, 1)),
         "^`points` must have numeric columns only, not column 2 \\(`v`\\), a character vector"),
  "labels one short" = list(quote(edge_sums(pts, int_labels[-1], 0.5, 1)),
                            "^`groups` must have one label per row of `points` \\(6\\), not 5$"),
  "labels a function" = list(quote(edge_sums(pts, sum, 0.5, 1)), "^`groups` must be a vector of labels .*not a function$"),
  "labels a data frame" = list(quote(edge_sums(pts, data.frame(g = int_labels), 0.5, 1)),
                               "^`groups` must be a vector of labels.*not a data frame 6 x 1$"),
  "labels complex" = list(quote(edge_sums(pts, int_labels + 0i, 0.5, 1)), "^`groups` must be .*complex vector"),
  "labels dates" = list(quote(edge_sums(pts, Sys.Date() + int_labels, 0.5, 1)), "^`groups` must be .*class \"Date\""),
  "list element character" = list(quote(edge_sums(pts, list(1:2, "3"), 0.5, 1)),
                                  "^`groups\\[\\[2\\]\\]` must be a vector of row numbers \\(integer or whole double\\), not \"3\"$"),
  "list element factor" = list(quote(edge_sums(pts, list(factor(1:2)), 0.5, 1)), "^`groups\\[\\[1\\]\\]` must be a vector of row numbers.*factor"),
  "list element NULL" = list(quote(edge_sums(pts, list(1:2, NULL), 0.5, 1)), "^`groups\\[\\[2\\]\\]` must .*not NULL$"),
  "list element logical" = list(quote(edge_sums(pts, list(TRUE), 0.5, 1)), "^`groups\\[\\[1\\]\\]` must .*not TRUE$"),
  "fractional row" = list(quote(edge_sums(pts, list(1:2, c(3, 4.5)), 0.5, 1)),
                          "^`groups\\[\\[2\\]\\]` must hold whole row numbers, not 4.5 at position 2$"),
  "nearly whole row" = list(quote(edge_sums(pts, list(3 + 2^-51), 0.5, 1)), "^`groups\\[\\[1\\]\\]` must hold whole row numbers, not 3.0000000000000004"),
  "row 0 after an empty group" = list(quote(edge_sums(pts, list(1:2, integer(), c(3L, 0L)), 0.5, 1)),
                                      "^`groups\\[\\[3\\]\\]` must hold row numbers of `points` \\(1..6\\), not 0 at position 2$"),
  "row past the last" = list(quote(edge_sums(pts, list(7), 0.5, 1)), "^`groups\\[\\[1\\]\\]` must hold row numbers of `points` \\(1..6\\), not 7 at position 1$"),
  "row negative" = list(quote(edge_sums(pts, list(1, -1L), 0.5, 1)), "^`groups\\[\\[2\\]\\]` must hold row numbers .*not -1 at position 1$"),
  "row Inf" = list(quote(edge_sums(pts, list(Inf), 0.5, 1)), "^`groups\\[\\[1\\]\\]` must hold row numbers .*not Inf"),
  "row beyond the integers" = list(quote(edge_sums(pts, list(2^31), 0.5, 1)), "^`groups\\[\\[1\\]\\]` must hold row numbers .*not 2147483648"),
  "row NA" = list(quote(edge_sums(pts, list(1:2, c(3L, NA)), 0.5, 1)), "^`groups\\[\\[2\\]\\]` must hold row numbers .*not NA at position 2$"),
  "row NaN" = list(quote(edge_sums(pts, list(NaN), 0.5, 1)), "^`groups\\[\\[1\\]\\]` must hold row numbers .*not NaN at position 1$"),
  "unknown representatives" = list(quote(edge_sums(pts, int_labels, 0.5, 1, representatives = "mean")),
                                   "^`representatives` must be \"nearest_to_mean\", \"first\" or a vector of row numbers, one per group, not \"mean\"$"),
  "abbreviated representatives" = list(quote(edge_sums(pts, int_labels, 0.5, 1, representatives = "fir")), "^`representatives` must be \"nearest_to_mean\", \"first\""),
  "two representatives strings" = list(quote(edge_sums(pts, int_labels, 0.5, 1, representatives = c("first", "first"))),
                                       "^`representatives` must be \"nearest_to_mean\".*not a character vector of length 2$"),
  "NA representatives string" = list(quote(edge_sums(pts, int_labels, 0.5, 1, representatives = NA_character_)), "^`representatives` must be .*not NA$"),
  "representatives a factor" = list(quote(edge_sums(pts, int_labels, 0.5, 1, representatives = factor(1:3))), "^`representatives` must be .*factor"),
  "representatives too short" = list(quote(edge_sums(pts, int_labels, 0.5, 1, representatives = c(1, 3))),
                                     "^`representatives` must have one row number per group \\(3\\), not 2$"),
  "representatives fractional" = list(quote(edge_sums(pts, int_labels, 0.5, 1, representatives = c(1, 2.5, 3))),
                                      "^`representatives` must hold whole row numbers, not 2.5 at position 2$"),
  "representatives out of range" = list(quote(edge_sums(pts, int_labels, 0.5, 1, representatives = c(1L, 3L, 9L))),
                                        "^`representatives` must hold row numbers of `points` \\(1..6\\), not 9 at position 3$"),
  "representatives NA" = list(quote(edge_sums(pts, int_labels, 0.5, 1, representatives = c(1, NA, 3))), "^`representatives` must hold row numbers .*not NA at position 2$"),
  "empty group, mean" = list(quote(edge_sums(pts, list(a = 1:2, b = integer()), 0.5, 1)),
                             "^`representatives` must be a vector of row numbers when a group has no members, not \"nearest_to_mean\" with `groups\\[\\[2\\]\\]` empty$"),
  "empty group, first" = list(quote(edge_sums(pts, list(numeric(), 3), 0.5, 1, representatives = "first")),
                              "^`representatives` must .*not \"first\" with `groups\\[\\[1\\]\\]` empty$"),
  "kernel factor a string" = list(quote(edge_sums(pts, int_labels, "0.5", 1)), "^`kernel_factor` must be a single number, not \"0.5\"$"),
  "kernel factor of length 2" = list(quote(edge_sums(pts, int_labels, c(0.5, 1), 1)), "^`kernel_factor` must be a single number, not a double vector of length 2$"),
  "kernel factor empty" = list(quote(edge_sums(pts, int_labels, numeric(), 1)), "^`kernel_factor` must be a single number, not a double vector of length 0$"),
  "kernel factor NULL" = list(quote(edge_sums(pts, int_labels, NULL, 1)), "^`kernel_factor` must be a single number, not NULL$"),
  "kernel factor logical" = list(quote(edge_sums(pts, int_labels, TRUE, 1)), "^`kernel_factor` must be a single number, not TRUE$"),
  "kernel factor NA" = list(quote(edge_sums(pts, int_labels, NA, 1)), "^`kernel_factor` must be a single number, not NA$"),
  "kernel factor NaN" = list(quote(edge_sums(pts, int_labels, NaN, 1)), "^`kernel_factor` must be a single number other than NA and NaN, not NaN$"),
  "cut-off scale NA" = list(quote(edge_sums(pts, int_labels, 0.5, NA_real_)), "^`cutoff_scale` must be a single number other than NA and NaN, not NA$"),
  "cut-off scale a list" = list(quote(edge_sums(pts, int_labels, 0.5, list(1))), "^`cutoff_scale` must be a single number, not a list of length 1$"),
  "betaa NA integer" = list(quote(edge_sums(pts, int_labels, 0.5, 1, betaa = NA_integer_)), "^`betaa` must be a single number other than NA and NaN, not NA$"),
  "betaa of length 2" = list(quote(edge_sums(pts, int_labels, 0.5, 1, betaa = c(4, 4))), "^`betaa` must be a single number, not a double vector of length 2$"),
  "kernel factor negative" = list(quote(edge_sums(pts, int_labels, -0.5, 1)), "^`kernel_factor` must be a finite number, 0 or more, not -0.5$"),
  "kernel factor Inf" = list(quote(edge_sums(pts, int_labels, Inf, 1)), "^`kernel_factor` must be a finite number, 0 or more, not Inf$"),
  "cut-off scale negative" = list(quote(edge_sums(pts, int_labels, 0.5, -1)), "^`cutoff_scale` must be a number, 0 or more \\(Inf included\\), not -1$"),
  "cut-off scale -Inf" = list(quote(edge_sums(pts, int_labels, 0.5, -Inf)), "^`cutoff_scale` must be a number, 0 or more .*not -Inf$"),
  "betaa negative" = list(quote(edge_sums(pts, int_labels, 0.5, 1, betaa = -4)), "^`betaa` must be a number, 0 or more .*not -4$"),
  "kernel factor a date" = list(quote(edge_sums(pts, int_labels, Sys.Date(), 1)), "^`kernel_factor` must be a single number, not an object of class \"Date\""),
  # Damaged objects: checked before anything indexes them.
  "points promising more rows than it holds" =
    list(quote(edge_sums(damaged_matrix(as.double(1:4), c(100000000L, 4L)), c(1L, 1L), 0.5, 1)),
         "^`points` must have a dim attribute of two extents, 0 or more, whose product is its length, not dim 100000000 x 4 for 4 values$"),
  "points promising one entry too many" =
    list(quote(edge_sums(damaged_matrix(as.double(1:11), c(6L, 2L)), int_labels, 0.5, 1)), "not dim 6 x 2 for 11 values$"),
  "points with an NA extent" = list(quote(edge_sums(damaged_matrix(as.double(1:12), c(NA, 2L)), int_labels, 0.5, 1)),
                                    "^`points` must have a dim attribute .*not dim NA x 2 for 12 values$"),
  "points with a negative extent" = list(quote(edge_sums(damaged_matrix(as.double(1:12), c(-6L, -2L)), int_labels, 0.5, 1)),
                                         "not dim -6 x -2 for 12 values$"),
  "points with a double dim" = list(quote(edge_sums(damaged_matrix(as.double(1:12), c(6, 2)), int_labels, 0.5, 1)),
                                    "not dim 6 x 2 for 12 values$"),
  "points an S4 object" = list(quote(edge_sums(methods::new("dgeMatrixLike", pts), int_labels, 0.5, 1)), "^`points` must be a numeric"),
  "points a factor matrix" = list(quote(edge_sums(structure(factor(int_labels), dim = c(3L, 2L)), int_labels[1:3], 0.5, 1)),
                                  "^`points` must be a numeric.*not a factor"),
  # Missing coordinates
  "NA coordinate in a member" = list(quote(edge_sums(replace(pts, 8, NA), int_labels, 0.5, 1)),
                                     "^`points` must have finite coordinates in the rows the groups use, not NA at row 2, column 2; `missing = \"propagate\"` carries NA, NaN and Inf into the sums$"),
  "Inf coordinate in a member" = list(quote(edge_sums(replace(pts, 3, -Inf), int_labels, 0.5, 1)),
                                      "not -Inf at row 3, column 1;"),
  "NaN in a named column, first row first" =
    list(quote(edge_sums(structure(replace(pts, c(6, 11), c(NA, NaN)), dimnames = list(NULL, c("u", "v"))), int_labels, 0.5, 1)),
         "not NaN at row 5, column 2 \\(`v`\\);"),
  "NA in a given representative outside the groups" =
    list(quote(edge_sums(replace(pts, 6, NA), list(1:2, 3:4), 0.5, 1, representatives = c(1, 6))), "not NA at row 6, column 1;"),
  "missing not a choice" = list(quote(edge_sums(pts, int_labels, 0.5, 1, missing = "omit")),
                                "^`missing` must be one of \"error\", \"propagate\", not \"omit\"$"),
  "missing TRUE" = list(quote(edge_sums(pts, int_labels, 0.5, 1, missing = TRUE)), "^`missing` must be one of .*not TRUE$"),
  # Names
  "labels named in another order than the rows" =
    list(quote(edge_sums(named_pts, setNames(int_labels, c("b", "a", "c", "d", "e", "f")), 0.5, 1)),
         "^`groups` must be named as the rows of `points` when both carry names \\(reorder it with `groups\\[rownames\\(points\\)\\]`\\), not the label named \"b\" at row 1, named \"a\"$"),
  "labels named by other rows" =
    list(quote(edge_sums(named_pts, setNames(int_labels, 6:1), 0.5, 1)), "not the label named \"6\" at row 1, named \"a\"$"),
  # Clustering results in place of labels
  "a kmeans fit" = list(quote(edge_sums(pts, kmeans(pts, 2), 0.5, 1)),
                        "not an object of class \"kmeans\" of length 9; the labels are its `\\$cluster`$"),
  "an hclust tree" = list(quote(edge_sums(pts, hclust(dist(pts)), 0.5, 1)),
                          "not an object of class \"hclust\" .*; `cutree\\(\\)` cuts the tree into labels$"),
  "a classed list of rows" = list(quote(edge_sums(pts, structure(list(1:2), class = "rows"), 0.5, 1)),
                                  "^`groups` must be a vector of labels.*not an object of class \"rows\""),
  "list element a date" = list(quote(edge_sums(pts, list(Sys.Date()), 0.5, 1)), "^`groups\\[\\[1\\]\\]` must be a vector of row numbers .*class \"Date\""),
  "representatives a date" = list(quote(edge_sums(pts, int_labels, 0.5, 1, representatives = Sys.Date() + 1:3)),
                                  "^`representatives` must be .*class \"Date\"")
)
named_pts <- structure(pts, dimnames = list(letters[1:6], NULL))
methods::setClass("dgeMatrixLike", representation("numeric"))

test_that("every bad argument ends in an R error naming it", {
  for (name in names(bad_edge_sums)) {
    cc <- bad_edge_sums[[name]]
    expect_error(eval(cc[[1]]), cc[[2]], label = name)
  }
})

test_that("a bad argument stops before the routine prints its notice", {
  expect_identical(capture.output(try(edge_sums(pts, list(9), 0.5, 1, betaa = 2), silent = TRUE)),
                   character())
})

test_that("row_maxima() checks the shape of `x` before reading it", {
  cases <- list(
    "more rows than held" = list(damaged_matrix(as.double(1:4), c(100000000L, 4L)), "not dim 100000000 x 4 for 4 values$"),
    "an NA extent" = list(damaged_matrix(1:6, c(3L, NA)), "not dim 3 x NA for 6 values$"),
    "a negative extent" = list(damaged_matrix(1:6, c(-3L, -2L)), "not dim -3 x -2 for 6 values$")
  )
  for (name in names(cases)) {
    expect_error(row_maxima(cases[[name]][[1]]),
                 paste0("^`x` must have a dim attribute of two extents, 0 or more, whose product is its length, ",
                        cases[[name]][[2]]), label = name)
  }
})

# Objects that pass for a matrix or a list of groups: each is read as the
# plain numbers or rows it holds.
test_that("classed matrices, pairlists and lying dim() methods are read as the numbers they hold", {
  registerS3method("dim", "lying_dim", function(x) c(2L, 6L))
  lying <- structure(pts, class = "lying_dim")
  expected <- expected_sums(by_mean, c("1", "2", "3"))
  cases <- list(
    "an integer matrix classed as dates" = list(structure(matrix(as.integer(pts), 6), class = "Date"), int_labels),
    "a matrix time series" = list(ts(pts), int_labels),
    "a matrix with extra attributes" = list(structure(pts, origin = "lab", units = "m"), int_labels),
    "a dim() method that disagrees with the dim attribute" = list(lying, int_labels),
    "groups as a pairlist" = list(pts, as.pairlist(list(c(3L, 5L), c(1L, 2L, 4L), 6L)))
  )
  for (name in names(cases)) {
    got <- edge_sums(cases[[name]][[1]], cases[[name]][[2]], 0.5, 1)
    expect_exact(unname(got), unname(expected), label = name)
  }
  expect_exact(row_maxima(lying), maximum_of_rows_call(unclass(pts)))
  expect_exact(row_maxima(structure(matrix(1:6, 3), class = "Date")), c(4, 5, 6))
})

test_that("labels named as the rows are used, and names on one side only are ignored", {
  expected <- expected_sums(by_mean, c("1", "2", "3"))
  named_labels <- setNames(int_labels, letters[1:6])
  expect_exact(edge_sums(named_pts, named_labels, 0.5, 1), expected)
  expect_exact(edge_sums(pts, setNames(int_labels, 6:1), 0.5, 1), expected)
  expect_exact(edge_sums(named_pts, int_labels, 0.5, 1), expected)
  # cutree() names its labels by the rows it clustered.
  tree_labels <- cutree(hclust(dist(named_pts)), 3)
  expect_identical(names(tree_labels), rownames(named_pts))
  expect_no_error(edge_sums(named_pts, tree_labels, 0.5, 1))
  expect_error(edge_sums(named_pts, rev(tree_labels), 0.5, 1), "named as the rows of `points`")
})

# iris with one missing petal width in versicolor: by default an error naming
# it; propagated, the default representatives stay the nearest members to
# the means of the complete members, and every entry the missing row enters
# exactly is NA, as the oracle computes it.
test_that("missing coordinates are an error, or propagated with representatives from the complete members", {
  x <- as.matrix(iris[, 1:4])
  x[60, 4] <- NA
  species <- iris$Species
  expect_error(edge_sums(x, species, 0.5, 0.5),
               "not NA at row 60, column 4 \\(`Petal.Width`\\)")
  members <- split(seq_len(150), species)
  groups <- lapply(members, function(m) group_of(oracle_nearest_to_mean(x, m), m))
  for (cutoff in c(0.5, Inf)) {
    got <- edge_sums(x, species, 0.5, cutoff, missing = "propagate")
    want <- oracle_conductance(group_set_of(unname(groups), cutoff), x, 0.5, 4)
    dimnames(want) <- list(levels(species), levels(species))
    expect_exact(got, want, label = sprintf("cut-off %g", cutoff))
  }
  # The missing value is not a representative, and the representatives are
  # those of the data without it wherever the group has none missing.
  complete <- as.matrix(iris[, 1:4])
  expect_identical(groups[-2], lapply(members, function(m) group_of(oracle_nearest_to_mean(complete, m), m))[-2])
  expect_false(groups[[2]][[1]] == 60L)
})
