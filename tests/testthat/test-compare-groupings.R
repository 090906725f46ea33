# compare_groupings(): each grouping's figures and table against
# conductance() on that grouping, the bounds against the exact calls, the
# errors, the plots and printing.

# Elementwise relative agreement (an exact 0 must be matched by 0).
expect_relatively <- function(object, expected, tolerance = 1e-12, label = "") {
  object <- as.vector(object)
  expected <- as.vector(expected)
  expect_identical(length(object), length(expected), label = label)
  gap <- abs(object - expected)
  scale <- abs(expected)
  far <- which(!(gap <= tolerance * scale))
  expect(length(far) == 0L, sprintf("%s: %d of %d differ by more than %g relative, first [%d] %s against %s",
                                    label, length(far), length(expected), tolerance, far[1L],
                                    format(object[far[1L]], digits = 17), format(expected[far[1L]], digits = 17)))
}

table_columns <- c("size", "inside", "cut", "volume", "conductance", "cut_ratio")

expect_agrees_with_conductance <- function(comparison, points, groupings, kernel_factor, label) {
  tables <- attr(comparison, "tables")
  expect_identical(names(tables), comparison$grouping, label = label)
  for (j in seq_along(groupings)) {
    want <- Varnholt::conductance(points, groupings[[j]], kernel_factor)
    got <- tables[[j]]
    where <- paste(label, names(groupings)[j])
    expect_identical(rownames(got), rownames(want), label = where)
    expect_identical(names(got), names(want), label = where)
    expect_s3_class(got, c("varnholt_conductance", "data.frame"), exact = TRUE)
    for (column in table_columns) expect_relatively(got[[column]], want[[column]], label = paste(where, column))
    expect_relatively(attr(got, "edge_sums"), attr(want, "edge_sums"), label = paste(where, "edge sums"))
    expect_identical(dimnames(attr(got, "edge_sums")), dimnames(attr(want, "edge_sums")), label = where)
    expect_relatively(comparison$largest_conductance[j], attr(want, "largest_conductance"), label = where)
    expect_relatively(comparison$normalized_cut[j], attr(want, "normalized_cut"), label = where)
    expect_identical(comparison$groups[j], nrow(want), label = where)
  }
}

iris_points <- scale(as.matrix(iris[, 1:4]))

# Sixty clumps of six points spread over a plane: most pairs of clumps are
# far apart, so a cut-off approximates many of them. The groupings join
# neighbouring clumps (cutree() of the clumps' centres) or cut the plane
# by k-means, not nested.
spread_clumps <- local({
  set.seed(5)
  k <- 60
  centres <- matrix(runif(k * 2, 0, 30), k)
  owner <- rep(seq_len(k), each = 6)
  x <- centres[owner, ] + matrix(rnorm(k * 12, sd = 0.4), ncol = 2)
  joined <- cutree(hclust(dist(centres), "average"), k = c(4, 9, 20))[owner, ]
  colnames(joined) <- paste0("joined_", colnames(joined))
  cut_by_means <- sapply(c(3, 5, 7), function(k) kmeans(x, k, nstart = 3)$cluster)
  colnames(cut_by_means) <- paste0("means_", c(3, 5, 7))
  list(points = x, groupings = cbind(joined, cut_by_means))
})

test_that("each grouping agrees with conductance() on it to 1e-12 relative", {
  set.seed(1)
  tree <- hclust(dist(iris_points), "ward.D2")
  nested <- cutree(tree, k = 2:12)
  means <- sapply(3:6, function(k) kmeans(iris_points, k, nstart = 5)$cluster)
  colnames(means) <- paste0("k", 3:6)
  quake_points <- scale(as.matrix(quakes[, 1:3]))
  quake_means <- lapply(setNames(2:5, paste0("q", 2:5)), function(k) kmeans(quake_points, k, nstart = 3)$cluster)
  cases <- list(
    "iris, species and k-means" = list(iris_points, list(species = iris$Species, means = means[, "k3"]), 0.5),
    "iris, nested cutree" = list(iris_points, nested, 0.5),
    "iris, k-means not nested" = list(iris_points, means, 2),
    "quakes, k-means" = list(quake_points, quake_means, 0.5),
    "clumps" = list(spread_clumps$points, spread_clumps$groupings, 0.5)
  )
  for (name in names(cases)) {
    cc <- cases[[name]]
    got <- compare_groupings(cc[[1]], cc[[2]], cc[[3]])
    groupings <- if (is.matrix(cc[[2]])) as.data.frame(cc[[2]], optional = TRUE) else cc[[2]]
    expect_identical(attr(got, "computed_by"), "common refinement", label = name)
    expect_identical(names(got), c("grouping", "groups", "largest_conductance", "normalized_cut"), label = name)
    expect_agrees_with_conductance(got, cc[[1]], groupings, cc[[3]], name)
  }
  # cutree(k = 2:12): the cells are the finest cut's groups.
  expect_identical(attr(compare_groupings(iris_points, nested, 0.5), "cells"), 12L)
})

test_that("with a cut-off or a tolerance the bounds hold every grouping's exact figures", {
  x <- spread_clumps$points
  groupings <- as.data.frame(spread_clumps$groupings)
  for (kernel_factor in c(0.5, 2)) {
    exact <- compare_groupings(x, groupings, kernel_factor)
    exact_tables <- attr(exact, "tables")
    settings <- list(list(cutoff_scale = 0), list(cutoff_scale = 0.5), list(cutoff_scale = 1.5),
                     list(tolerance = 1e-3), list(tolerance = 1e-8))
    for (setting in settings) {
      label <- sprintf("kernel factor %g, %s %g", kernel_factor, names(setting), setting[[1]])
      got <- do.call(compare_groupings, c(list(x, groupings, kernel_factor), setting))
      expect_true(all(c("largest_conductance_lower", "largest_conductance_upper",
                        "normalized_cut_lower", "normalized_cut_upper") %in% names(got)), label = label)
      for (j in seq_along(groupings)) {
        want <- Varnholt::conductance(x, groupings[[j]], kernel_factor)
        where <- paste(label, names(groupings)[j])
        expect_true(got$largest_conductance_lower[j] <= attr(want, "largest_conductance") &&
                      attr(want, "largest_conductance") <= got$largest_conductance_upper[j], label = where)
        expect_true(got$normalized_cut_lower[j] <= attr(want, "normalized_cut") &&
                      attr(want, "normalized_cut") <= got$normalized_cut_upper[j], label = where)
        table <- attr(got, "tables")[[j]]
        expect_true(all(table$conductance_lower <= want$conductance &
                          want$conductance <= table$conductance_upper), label = where)
        sums <- attr(table, "edge_sums")
        expect_true(all(abs(sums - attr(want, "edge_sums")) <= attr(sums, "error_bound")), label = where)
      }
      # The approximation is decided on the cells: the refinement's own call.
      if (!is.null(setting$tolerance)) {
        cells <- interaction(groupings, drop = TRUE, lex.order = TRUE)
        on_cells <- Varnholt::conductance(x, as.integer(cells), kernel_factor, tolerance = setting$tolerance)
        expect_identical(attr(got, "cutoff_scale"), attr(on_cells, "cutoff_scale"), label = label)
      }
    }
  }
  # With a cut-off distance of 16 only clumps far apart are approximated,
  # and the intervals pin the figures.
  got <- compare_groupings(x, groupings, 0.5, cutoff_scale = 4)
  expect_true(any(attr(attr(got, "tables")$joined_20, "edge_sums") |> attr("approximated")))
  expect_true(all(got$largest_conductance_upper - got$largest_conductance_lower < 1e-9 * got$largest_conductance))
  expect_true(all(got$normalized_cut_upper - got$normalized_cut_lower < 1e-9 * got$normalized_cut))
  expect_false(any(c("largest_conductance_lower", "normalized_cut_upper") %in%
                     names(compare_groupings(x, groupings, 0.5))))
})

test_that("thousands of cells go one conductance() call per grouping, with the same tables", {
  set.seed(4)
  x <- matrix(rnorm(800), ncol = 2)
  groupings <- lapply(c(a = 1, b = 2, c = 3), function(s) sample(40, 400, replace = TRUE))
  got <- compare_groupings(x, groupings, 0.5)
  expect_identical(attr(got, "computed_by"), "one call per grouping")
  expect_gt(attr(got, "cells"), 300L)
  for (name in names(groupings)) {
    expect_identical(attr(got, "tables")[[name]], Varnholt::conductance(x, groupings[[name]], 0.5), label = name)
  }
  approx <- compare_groupings(x, groupings, 0.5, cutoff_scale = 0.2)
  for (j in seq_along(groupings)) {
    want <- Varnholt::conductance(x, groupings[[j]], 0.5)
    expect_true(approx$normalized_cut_lower[j] <= attr(want, "normalized_cut") &&
                  attr(want, "normalized_cut") <= approx$normalized_cut_upper[j])
    expect_true(approx$largest_conductance_lower[j] <= attr(want, "largest_conductance") &&
                  attr(want, "largest_conductance") <= approx$largest_conductance_upper[j])
  }
  expect_identical(names(attr(compare_groupings(x, groupings, 0.5, tolerance = 1e-3), "cutoff_scale")),
                   names(groupings))
})

test_that("in tolerance mode each call's chosen cut-off scale is given, NA where certified sums chose none", {
  set.seed(6)
  x <- matrix(runif(400), ncol = 2)
  crossed <- list(a = sample(20, 200, replace = TRUE), b = sample(20, 200, replace = TRUE))
  nested <- list(a = crossed$a, b = (crossed$a - 1) %/% 5)
  for (forced in c(FALSE, TRUE)) {
    # Certified sums wherever they certify, however few the points.
    old <- options(Varnholt.expand_always = forced)
    for (groupings in list(crossed, nested)) {
      got <- compare_groupings(x, groupings, 2, tolerance = 1e-3)
      by_grouping <- attr(got, "computed_by") == "one call per grouping"
      label <- paste(attr(got, "computed_by"), if (forced) "forced" else "")
      calls <- if (by_grouping) {
        lapply(groupings, function(g) Varnholt::conductance(x, g, 2, tolerance = 1e-3))
      } else {
        cells <- interaction(groupings, drop = TRUE, lex.order = TRUE)
        list(Varnholt::conductance(x, as.integer(cells), 2, tolerance = 1e-3))
      }
      expect_identical(unname(vapply(calls, function(t) is.null(attr(t, "cutoff_scale")), NA)), rep(forced, length(calls)),
                       label = label)
      want <- vapply(calls, function(t) if (is.null(attr(t, "cutoff_scale"))) NA_real_ else attr(t, "cutoff_scale"), 0)
      if (!by_grouping) want <- unname(want)
      expect_identical(attr(got, "cutoff_scale"), want, label = label)
    }
    options(old)
  }
})

test_that("rows NA in every grouping are left out; names and label kinds are read as conductance() reads them", {
  labels <- list(first = c(NA, "b", "a", "a", NA, "b", "b", "a"),
                 second = factor(c(NA, 1, 2, 2, NA, 2, 1, 1), levels = 3:1))
  x <- matrix(c(0, 1, 0.2, 0.3, 9, 1.1, 1.3, 0.1, 0, 0.5, 0.1, 0.2, 9, 0.4, 0.6, 0), ncol = 2)
  got <- compare_groupings(x, labels, 0.5)
  kept <- !is.na(labels$first)
  without <- compare_groupings(x[kept, ], lapply(labels, `[`, kept), 0.5)
  expect_identical(got$largest_conductance, without$largest_conductance)
  expect_identical(lapply(attr(got, "tables"), rownames), list(first = c("a", "b"), second = c("2", "1")))
  expect_agrees_with_conductance(got, x, labels, 0.5, "NA rows")
  # Unnamed columns are named by position; a matrix from cutree() by its
  # column names, its rows' names checked against the points'.
  expect_identical(compare_groupings(x, unname(labels), 0.5)$grouping, c("1", "2"))
  named <- `rownames<-`(x, letters[1:8])
  tree_cuts <- cutree(hclust(dist(named)), k = 2:3)
  expect_identical(compare_groupings(named, tree_cuts, 0.5)$grouping, c("2", "3"))
})

test_that("bad groupings and arguments end in an error naming them", {
  x <- iris_points
  species <- iris$Species
  cases <- list(
    list(quote(compare_groupings(x, list(a = species[-1]), 0.5)),
         "^`groupings` must have one label per row of `points` \\(150\\) in every grouping, not column 1 \\(`a`\\) with 149$"),
    list(quote(compare_groupings(x, list(species, kmeans(x, 3)), 0.5)),
         "^`groupings` must be .*, each of labels .*, not column 2, an object of class \"kmeans\" of length 9; the labels are its `\\$cluster`$"),
    list(quote(compare_groupings(x, data.frame(s = species, when = Sys.Date() + 1:150), 0.5)),
         "not column 2 \\(`when`\\), an object of class \"Date\" of length 150$"),
    list(quote(compare_groupings(x, list(s = species, m = matrix(1:300, 150)), 0.5)),
         "not column 2 \\(`m`\\), an integer matrix 150 x 2$"),
    list(quote(compare_groupings(x, as.integer(species), 0.5)),
         "^`groupings` must be a matrix or data frame of label columns, one per grouping, or a list of label vectors, not an integer vector of length 150$"),
    list(quote(compare_groupings(x, list(), 0.5)), "\\(at least one\\), not none$"),
    list(quote(compare_groupings(x, list(s = species, t = replace(species, 7, NA)), 0.5)),
         "^`groupings` must have NA in the same rows in every grouping \\(a row NA in every grouping is left out\\), not column 2 \\(`t`\\), NA at row 7 where column 1 \\(`s`\\) has a label$"),
    list(quote(compare_groupings(x, list(s = replace(species, 7, NA), t = species), 0.5)),
         "not column 2 \\(`t`\\), a label at row 7 where column 1 \\(`s`\\) has NA$"),
    list(quote(compare_groupings(x, list(s = species, one = rep("all", 150)), 0.5)),
         "^`groupings` must have at least two groups in every grouping, not column 2 \\(`one`\\), one group \\(\"all\"\\)$"),
    list(quote(compare_groupings(x, list(s = species, none = rep(NA, 150)), 0.5)),
         "not column 2 \\(`none`\\), NA at row 1 where column 1 \\(`s`\\) has a label$"),
    list(quote(compare_groupings(`rownames<-`(x, 150:1), cutree(hclust(dist(`rownames<-`(x, 1:150))), 2:3), 0.5)),
         "^`groupings` must be named as the rows of `points` when both carry names, not column 1 \\(`2`\\), the label named \"1\" at row 1, named \"150\"$"),
    list(quote(compare_groupings(x, list(species), 0.5, cutof_scale = 1)),
         "^`\\.\\.\\.` must be empty, not `cutof_scale = 1`: `compare_groupings\\(\\)` has no argument `cutof_scale`$"),
    list(quote(compare_groupings(x, list(species), 0.5, 1)),
         "after `kernel_factor` are given by name .*, not `1` given by position$"),
    list(quote(compare_groupings(x, list(species), 0.5, betaa = 2)), "not `betaa = 2`: `compare_groupings\\(\\)` has no argument `betaa`$"),
    list(quote(compare_groupings(x, list(species), 0.5, representatives = c(1, 51, 101))),
         "^`representatives` must be \"nearest_to_mean\" or \"first\" \\(row numbers are given per group, and the groups differ between groupings\\), not a double vector of length 3$"),
    list(quote(compare_groupings(x, list(species), 0.5, tolerance = 1e-6, cutoff_scale = 1)),
         "^`cutoff_scale` must be left out when `tolerance` chooses the cut-off$"),
    list(quote(compare_groupings(x, list(species), -1)), "^`kernel_factor` must be a finite number, 0 or more, not -1$"),
    list(quote(compare_groupings(x, list(species), 0.5, missing = "drop")), "^`missing` must be one of"),
    list(quote(compare_groupings(replace(x, 3, NA), list(species), 0.5)), "^`points` must have finite coordinates")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
  }
})

test_that("the results have their classes, print as data frames and plot on a null device", {
  set.seed(2)
  cuts <- cutree(hclust(dist(iris_points), "ward.D2"), k = 2:6)
  comparison <- compare_groupings(iris_points, cuts, 0.5)
  approx <- compare_groupings(spread_clumps$points, spread_clumps$groupings, 0.5, cutoff_scale = 1)
  table <- Varnholt::conductance(iris_points, iris$Species, 0.5)
  expect_s3_class(comparison, c("varnholt_comparison", "data.frame"), exact = TRUE)
  expect_s3_class(table, c("varnholt_conductance", "data.frame"), exact = TRUE)
  for (object in list(comparison, approx, table)) {
    printed <- capture.output(returned <- withVisible(print(object)))
    plain <- object
    attributes(plain) <- attributes(object)[c("names", "row.names")]
    class(plain) <- "data.frame"
    expect_identical(printed, capture.output(print(plain)))
    expect_false(returned$visible)
    expect_identical(returned$value, object)
    expect_false(any(grepl("attr|edge_sums|tables", printed)))
  }
  pdf(NULL)
  on.exit(dev.off())
  by_names <- compare_groupings(iris_points, list(species = iris$Species, three = cuts[, "3"], other = cuts[, "3"] %% 2 + 1), 0.5)
  for (object in list(comparison, approx, by_names, table, attr(approx, "tables")[[2]], table[, c("size", "conductance")])) {
    expect_identical(plot(object), object)
  }
  expect_error(plot(table[, c("size", "cut")]),
               "^`x` must be a table of conductance\\(\\) with the columns `conductance`, not one without `conductance`$")
  expect_error(plot(comparison[, c("grouping", "groups")]), "not one without `largest_conductance`$")
})

# Two groupings on one refinement, in tolerance mode: one fixture whose
# cells' inside weights come from the per-offset expansion (relative error
# near 1e-4, which the groups' intervals must carry), one whose cells'
# call approximates nothing (the groups' figures then differ from their own
# calls' only by the order of the sums, which the intervals must carry too).
test_that("in tolerance mode every grouping's intervals hold its exact call's figures", {
  old <- options(Varnholt.expansion = "offsets", Varnholt.expand_always = TRUE)
  on.exit(options(old))
  for (seed in c(7, 8)) {
    set.seed(seed)
    sizes <- sort(round(4000 * c(0.8, rexp(4) / 20)), decreasing = TRUE)
    sizes[1] <- 4000 - sum(sizes[-1])
    centres <- matrix(rnorm(10, sd = runif(1, 2, 8)), 5)
    kernel_factor <- exp(runif(1, log(0.05), log(4)))
    g1 <- rep(1:5, sizes)
    x <- centres[g1, ] + matrix(rnorm(8000), ncol = 2)
    g2 <- g1
    big <- which(g1 == 1)
    g2[big[x[big, 1] > median(x[big, 1])]] <- 6
    comparison <- compare_groupings(x, cbind(g1, g2), kernel_factor, tolerance = 0.5)
    expect_identical(attr(comparison, "computed_by"), "common refinement")
    for (j in 1:2) {
      label <- sprintf("seed %d, grouping %d", seed, j)
      table <- attr(comparison, "tables")[[j]]
      exact <- Varnholt::conductance(x, list(g1, g2)[[j]], kernel_factor)
      expect_true(all(table$conductance_lower <= exact$conductance &
                        exact$conductance <= table$conductance_upper), label = label)
      expect_true(comparison$largest_conductance_lower[j] <= max(exact$conductance) &&
                    max(exact$conductance) <= comparison$largest_conductance_upper[j], label = label)
      normalized <- attr(exact, "normalized_cut")
      expect_true(comparison$normalized_cut_lower[j] <= normalized &&
                    normalized <= comparison$normalized_cut_upper[j], label = label)
    }
  }
})
