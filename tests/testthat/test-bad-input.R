x3 <- matrix(c(0, 1, 3, 0, 0, 0), 3, 2)
ok_group <- group_of(1, 1:2)
with_group <- function(g) group_set_of(list(ok_group, g))

# Each case: the call, and the pattern its R error must match.
bad_conductance <- list(
  "representative row 0" = list(with_group(group_of(0, 1)), "group_set\\[\\[3\\]\\]\\[\\[2\\]\\]\\[\\[1\\]\\]\\[1\\]: row number 0 is outside 1..3"),
  "representative past the last row" = list(with_group(group_of(4, 1)), "\\[\\[2\\]\\]\\[\\[1\\]\\]\\[1\\]: row number 4 is outside 1..3, the rows of 'points'"),
  "representative NA" = list(with_group(group_of(NA, 1)), "\\[\\[1\\]\\]\\[1\\]: row number NA is outside"),
  "member past the last row" = list(with_group(group_of(1, c(1, 2, 7))), "\\[\\[2\\]\\]\\[\\[2\\]\\]\\[3\\]: row number 7 is outside"),
  "member NA" = list(with_group(group_of(1, c(NA, 1))), "\\[\\[2\\]\\]\\[\\[2\\]\\]\\[1\\]: row number NA"),
  "member negative" = list(with_group(group_of(1, -1)), "row number -1 is outside"),
  "member in a group no pair reads" = list(group_set_of(list(group_of(1, 5))), "\\[\\[1\\]\\]\\[\\[2\\]\\]\\[1\\]: row number 5"),
  "group of one element" = list(with_group(list(1L)), "group_set\\[\\[3\\]\\]\\[\\[2\\]\\]: a group must be a list of at least two elements.*length 1"),
  "group not a list" = list(with_group(1:2), "\\[\\[2\\]\\]: a group must be a list.*not a integer"),
  "group NULL" = list(with_group(NULL), "\\[\\[2\\]\\]: a group must be a list.*NULL"),
  "empty representative vector" = list(with_group(list(integer(), 1L)), "\\[\\[2\\]\\]\\[\\[1\\]\\]: the representative's row number is missing"),
  "double representative" = list(with_group(list(1, 1L)), "^group_set\\[\\[3\\]\\]\\[\\[2\\]\\]\\[\\[1\\]\\]: row numbers must be an integer vector \\(1:3, as.integer\\(x\\)\\), not double$"),
  "double members" = list(with_group(list(1L, c(1, 2))), "^group_set\\[\\[3\\]\\]\\[\\[2\\]\\]\\[\\[2\\]\\]: row numbers must be an integer vector .*, not double$"),
  "character members" = list(with_group(list(1L, "2")), "\\[\\[2\\]\\]\\[\\[2\\]\\]: row numbers must be an integer vector .*, not character$"),
  "members NULL" = list(with_group(list(1L, NULL)), "\\[\\[2\\]\\]\\[\\[2\\]\\]: row numbers must be an integer vector .*, not NULL$"),
  "group set too short" = list(list(1, 0L), "group_set: a list holding .* not one of length 2"),
  "group set NULL" = list(NULL, "not one of length 0"),
  "empty cut-off scale" = list(list(numeric(), 0L, list(ok_group), 0L), "group_set\\[\\[1\\]\\]: a value is needed, not an empty vector"),
  "integer cut-off scale" = list(list(1L, 0L, list(ok_group), 0L), "^group_set\\[\\[1\\]\\]: the cut-off scale must be a double vector \\(0.5, as.double\\(x\\)\\), not integer$"),
  "the list of groups passed as the group set" = list(list(ok_group, ok_group, ok_group), "^group_set\\[\\[1\\]\\]: the cut-off scale must be a double vector .*, not list; a group set is list\\(cutoff_scale, 0L, groups, 0L\\)"),
  "groups not a list" = list(list(1, 0L, 1:2, 0L), "^group_set\\[\\[3\\]\\]: the groups must be a list of groups, not integer$")
)

test_that("bad groups and group sets end in an R error naming the object", {
  for (name in names(bad_conductance)) {
    case <- bad_conductance[[name]]
    expect_error(conductance(case[[1]], x3), case[[2]], label = name)
  }
})

test_that("bad points and scalars end in an R error", {
  gs <- group_set_of(list(ok_group))
  cases <- list(
    "points without dim" = list(quote(conductance(gs, c(0, 1, 3))), "points: a matrix is needed, with a dim attribute of at least two entries"),
    "points with one extent" = list(quote(conductance(gs, array(c(0, 1, 3), 3))), "points: a matrix is needed"),
    "points as an empty 3-d array" = list(quote(conductance(gs, array(0, c(3, 2, 0)))), "points: its dim attribute promises 3 x 2 entries but it holds 0"),
    "empty kernel factor" = list(quote(conductance(gs, x3, numeric())), "kernel_factor: a value is needed"),
    "NULL kernel factor" = list(quote(conductance(gs, x3, NULL)), "kernel_factor: a value is needed"),
    "empty betaa" = list(quote(conductance(gs, x3, 0.5, logical())), "betaa: a value is needed"),
    "function as points (R's own check)" = list(quote(conductance(gs, sum)), "cannot be coerced|cannot coerce"),
    "row maxima of a vector" = list(quote(maximum_of_rows_call(1:3)), "matrix: a matrix is needed"),
    "row maxima of an empty 3-d array" = list(quote(maximum_of_rows_call(array(0, c(2, 2, 0)))), "matrix: its dim attribute promises 2 x 2 entries but it holds 0"),
    "row maxima of NULL" = list(quote(maximum_of_rows_call(NULL)), "matrix: a matrix is needed")
  )
  for (name in names(cases)) {
    expect_error(eval(cases[[name]][[1]]), cases[[name]][[2]], label = name)
  }
})

test_that("a 3-d array with room for its rows and columns is read as its first slice", {
  a <- array(c(0, 1, 3, 0, 0, 0, 7, 7, 7, 7, 7, 7), c(3, 2, 2))
  gs <- group_set_of(list(group_of(1, 1:2), group_of(3, 3)))
  expect_exact(conductance(gs, a), conductance(gs, a[, , 1]))
  expect_exact(maximum_of_rows_call(a), c(0, 1, 3))
})
