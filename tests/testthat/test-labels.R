# How label vectors become groups and their names, the same in edge_sums(),
# conductance() and compare_groupings(): each checked against the same call
# on a factor that spells out the grouping meant.

# Labels as the factor whose levels are the expected names, in group order.
as_named_factor <- function(labels, names) {
  values <- sort(unique(labels))
  factor(names[match(labels, values)], levels = names)
}

test_that("distinct doubles that print alike name distinct groups, each name reading back as its value", {
  x <- matrix(c(0, 0.1, 1, 1.1, 2, 2.1, 3.5), ncol = 1)
  alike <- c(0.1 + 0.2, 0.3, 0.1 + 0.2, 0.3, 1, 1, 1 + 2^-52)
  names <- c("0.3", "0.30000000000000004", "1", "1.0000000000000002")
  expect_identical(as.double(names), sort(unique(alike)))
  spelt <- as_named_factor(alike, names)
  expect_identical(edge_sums(x, alike, 0.5, Inf), edge_sums(x, spelt, 0.5, Inf))
  expect_identical(Varnholt::conductance(x, alike, 0.5), Varnholt::conductance(x, spelt, 0.5))
  expect_identical(rownames(Varnholt::conductance(x, alike, 0.5)), names)
  # Both ways compare_groupings() can take.
  other <- c(1, 1, 1, 1, 2, 2, 2)
  nested <- compare_groupings(x, list(a = alike, b = other), 0.5)
  expect_identical(attr(nested, "computed_by"), "common refinement")
  expect_identical(nested, compare_groupings(x, list(a = spelt, b = other), 0.5))
  set.seed(2)
  y <- matrix(rnorm(400), ncol = 2)
  many <- sample(rep_len(c(alike, 1:20 / 7), 200))
  values <- sort(unique(many))
  names_many <- as.character(values)
  names_many[match(as.double(names), values)] <- names
  crossed <- list(a = many, b = sample(20, 200, replace = TRUE))
  apart <- compare_groupings(y, crossed, 0.5)
  expect_identical(attr(apart, "computed_by"), "one call per grouping")
  spelt_many <- as_named_factor(many, names_many)
  expect_identical(apart, compare_groupings(y, list(a = spelt_many, b = crossed$b), 0.5))
  expect_identical(anyDuplicated(rownames(attr(apart, "tables")$a)), 0L)
})

test_that("ordinary labels keep the names as.character() gives them", {
  cases <- list(
    "dense integers" = c(3L, 1L, 3L, 2L, NA, 1L),
    "sparse integers" = c(1L, 1000000L, 1L, -5L, 1000000L, NA),
    "doubles" = c(2.5, 1, 2.5, 1 / 3, NaN, 1),
    "whole doubles in scientific notation" = c(1e5, 2e5, 1e5, 1e-20, 2e5, 1e-20),
    "character" = c("b", "a", "b", "", NA, "a"),
    "logical" = c(TRUE, FALSE, NA, TRUE, FALSE, FALSE)
  )
  x <- matrix(1:6, ncol = 1)
  for (name in names(cases)) {
    labels <- cases[[name]]
    expect_identical(rownames(edge_sums(x, labels, 0.5, Inf)), as.character(sort(unique(labels))), label = name)
  }
  f <- factor(c("b", "a", "b", "c", NA, "a"), levels = c("c", "unused", "b", "a"))
  expect_identical(rownames(edge_sums(x, f, 0.5, Inf)), c("c", "b", "a"))
})

test_that("an addNA() level is no group in compare_groupings(), as in conductance()", {
  set.seed(3)
  x <- matrix(rnorm(80), ncol = 2)
  coarse <- rep(c("a", "b", NA, "a"), 10)
  fine <- paste0(coarse, rep(1:2, each = 20))
  fine[is.na(coarse)] <- NA
  with_level <- list(coarse = addNA(factor(coarse)), fine = addNA(factor(fine)))
  plain <- list(coarse = factor(coarse), fine = factor(fine))
  one <- compare_groupings(x, with_level["coarse"], 0.5)
  expect_identical(one$groups, 2L)
  expect_identical(one, compare_groupings(x, plain["coarse"], 0.5))
  two <- compare_groupings(x, with_level, 0.5)
  expect_identical(attr(two, "computed_by"), "common refinement")
  expect_identical(two, compare_groupings(x, plain, 0.5))
  expect_identical(two$groups, c(2L, 4L))
  # Rows NA in one grouping and an addNA() level in the other are the same rows.
  expect_identical(compare_groupings(x, list(coarse = coarse, fine = with_level$fine), 0.5), two)
})

test_that("conductance() refuses a list whose names cannot name its rows; edge_sums() keeps them", {
  x <- matrix(c(0, 0.1, 1, 1.1, 2), ncol = 1)
  cases <- list(
    list(list(a = 1:2, a = 3:4), "not \"a\" for `groups\\[\\[1\\]\\]` and `groups\\[\\[2\\]\\]`$"),
    list(setNames(list(3L, 1:2, 4:5), c("", "a", "")), "not \"\" for `groups\\[\\[1\\]\\]` and `groups\\[\\[3\\]\\]`$"),
    list(setNames(list(1:2, 3:4), c("a", NA)), "not NA for `groups\\[\\[2\\]\\]`$")
  )
  for (case in cases) {
    expect_error(Varnholt::conductance(x, case[[1]], 0.5),
                 paste0("^`groups` must have a name for every group, distinct \\(they name the rows of the table\\), ",
                        case[[2]]))
  }
  expect_identical(rownames(edge_sums(x, list(a = 1:2, a = 3:4), 0.5, Inf)), c("a", "a"))
  expect_identical(rownames(Varnholt::conductance(x, list(a = 1:2, 3:4), 0.5)), c("a", ""))
})
