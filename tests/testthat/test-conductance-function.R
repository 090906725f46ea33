# conductance(), the bounds edge_sums() attaches, and the cut-off chosen from
# a tolerance. (The suite's own conductance() is the .Call helper, hence the
# package prefix.)

pts <- rbind(c(0, 0), c(1, 0), c(5, 5), c(2, 0), c(6, 5), c(9, 9))
int_labels <- c(2L, 2L, 1L, 2L, 1L, 3L)

# Two tight clumps and a loose one, 250 points in all: the loose group has
# more than 110 members, so its inside weight goes through parts.
clumps <- local({
  set.seed(11)
  x <- rbind(matrix(rnorm(60, sd = 0.3), 30), matrix(rnorm(40, 3, 0.3), 20),
             matrix(rnorm(400, c(0, 6), 1), 200, byrow = TRUE))
  list(points = x, labels = rep(c("a", "b", "c"), c(30, 20, 200)))
})

test_that("conductance() is the table of the edge sums and the inside weights the oracle sums", {
  cases <- list(
    "exact, labels" = list(clumps$points, clumps$labels, 0.5, Inf, "nearest_to_mean"),
    "cut-off, labels" = list(clumps$points, clumps$labels, 0.5, 0.5, "nearest_to_mean"),
    "a list with members out of order, a group of one" =
      list(pts, list(p = c(4L, 1L, 2L), q = c(3L, 5L), r = 6L), 0.25, 1, "first"),
    "kernel factor 0: every weight 1" = list(pts, int_labels, 0, Inf, "first")
  )
  for (name in names(cases)) {
    cc <- cases[[name]]
    got <- Varnholt::conductance(cc[[1]], cc[[2]], cc[[3]], cutoff_scale = cc[[4]], representatives = cc[[5]])
    sums <- edge_sums(cc[[1]], cc[[2]], cc[[3]], cc[[4]], representatives = cc[[5]], bounds = TRUE)
    members <- if (is.list(cc[[2]])) cc[[2]] else split(seq_len(nrow(cc[[1]])), cc[[2]])
    inside <- vapply(members, function(m) oracle_inside_weight(cc[[1]], m, cc[[3]]), 0)
    want <- oracle_conductance_table(unclass(sums), unname(inside), unname(lengths(members)))
    for (column in names(want)) {
      expect_exact(got[[column]], want[[column]], label = paste(name, column))
    }
    expect_identical(rownames(got), rownames(sums), label = name)
    expect_identical(attr(got, "edge_sums"), sums, label = name)
    expect_exact(attr(got, "normalized_cut"), Reduce(`+`, want$cut_ratio, 0), label = name)
    expect_identical(attr(got, "largest_conductance"), max(want$conductance), label = name)
  }
  # With every weight 1 the inside weight is n (n - 1) exactly.
  ones <- Varnholt::conductance(pts, int_labels, 0)
  expect_identical(ones$inside, c(2, 6, 0))
})

test_that("a group paired with itself through parts gives its pairs' weight as dist() does", {
  datasets <- list(iris = iris[, 1:4], faithful = faithful, quakes = quakes[, 1:4], USArrests = USArrests)
  for (name in names(datasets)) {
    x <- scale(as.matrix(datasets[[name]]))
    labels <- kmeans(x, 3, nstart = 3)$cluster
    got <- Varnholt::conductance(x, labels, 0.5)
    plain <- vapply(split(seq_len(nrow(x)), labels), function(m) {
      if (length(m) < 2) return(0)
      2 * sum(exp(-2 * 0.5 * as.vector(dist(x[m, , drop = FALSE]))^2))
    }, 0)
    expect_equal(got$inside, unname(plain), tolerance = 1e-12, label = name)
    cut <- rowSums(edge_sums(x, labels, 0.5, Inf))
    expect_equal(got$cut, unname(cut), tolerance = 1e-12, label = name)
  }
})

test_that("the partition, the NA label and unused levels", {
  expect_error(Varnholt::conductance(pts, list(1:3, 3:4), 0.5),
               "^`groups` must be a partition, each row in one group at most once, not row 3 in `groups\\[\\[1\\]\\]` and `groups\\[\\[2\\]\\]`$")
  expect_error(Varnholt::conductance(pts, list(c(1L, 2L, 1L)), 0.5), "not row 1 twice in `groups\\[\\[1\\]\\]`$")
  # A label of NA leaves a point out of the graph; an unused level is no group.
  f <- factor(c("x", "x", NA, "y", "y", "x"), levels = c("x", "unused", "y"))
  got <- Varnholt::conductance(pts, f, 0.5)
  expect_identical(rownames(got), c("x", "y"))
  expect_identical(got, Varnholt::conductance(pts[-3, ], c("x", "x", "y", "y", "x"), 0.5))
  expect_error(Varnholt::conductance(pts, rep(NA, 6), 0.5), "^`groups` must hold two groups or more .*, not 0 groups$")
})

test_that("NaN coordinates propagate into the inside weight when asked", {
  x <- replace(pts, 2, NaN)
  expect_error(Varnholt::conductance(x, int_labels, 0.5), "not NaN at row 2, column 1")
  got <- Varnholt::conductance(x, int_labels, 0.5, missing = "propagate")
  expect_exact(got$inside[2], NaN)
  expect_exact(got$inside[c(1, 3)], Varnholt::conductance(pts, int_labels, 0.5)$inside[c(1, 3)])
})

# Random fixtures with every pair approximated (cut-off 0) and the exact
# result beside them: the bound must hold for every entry, rounding included.
test_that("every approximated entry lies within its bound of the exact entry", {
  for (seed in 1:12) {
    f <- random_fixture(seed, 60 + seed * 7, 1 + seed %% 4, 3 + seed %% 5, spread = 1 + seed %% 3)
    members <- lapply(f$groups, `[[`, 2)
    for (kernel_factor in c(0.05, 0.5, 3)) {
      exact <- edge_sums(f$points, members, kernel_factor, Inf)
      approx <- edge_sums(f$points, members, kernel_factor, 0, bounds = TRUE)
      off <- row(exact) != col(exact)
      expect_identical(unname(attr(approx, "approximated")), off, label = paste(seed, kernel_factor))
      holds <- abs(approx - exact) <= attr(approx, "error_bound")
      expect_true(all(holds), label = sprintf("seed %d, kernel factor %g", seed, kernel_factor))
    }
  }
})

test_that("exact entries have bound 0 and the attributes are labelled", {
  m <- edge_sums(pts, int_labels, 0.5, 1, bounds = TRUE)
  expect_identical(attr(m, "error_bound")[!attr(m, "approximated")], rep(0, sum(!attr(m, "approximated"))))
  expect_identical(dimnames(attr(m, "approximated")), dimnames(m))
  expect_identical(attr(m, "approximated"), sqrt(outer(c(3, 2, 6), c(3, 2, 6), function(a, b)
    (pts[a, 1] - pts[b, 1])^2 + (pts[a, 2] - pts[b, 2])^2)) > 4, ignore_attr = TRUE)
  expect_null(attr(edge_sums(pts, int_labels, 0.5, 1), "error_bound"))
})

# Many small groups spread over a plane: most pairs are far apart.
small_groups <- local({
  set.seed(5)
  k <- 60
  centres <- matrix(runif(k * 2, 0, 30), k)
  owner <- rep(seq_len(k), each = 6)
  list(points = centres[owner, ] + matrix(rnorm(k * 12, sd = 0.3), ncol = 2), labels = owner)
})

test_that("a tolerance chooses a cut-off that holds every group's cut within it", {
  for (tolerance in c(1e-3, 1e-6, 1e-10)) {
    for (kernel_factor in c(0.5, 2)) {
      x <- small_groups$points
      exact <- edge_sums(x, small_groups$labels, kernel_factor, Inf)
      got <- edge_sums(x, small_groups$labels, kernel_factor, tolerance = tolerance)
      scale <- attr(got, "cutoff_scale")
      label <- sprintf("tolerance %g, kernel factor %g", tolerance, kernel_factor)
      expect_identical(unclass(got)[seq_along(got)], unclass(edge_sums(x, small_groups$labels, kernel_factor, scale))[seq_along(got)], label = label)
      expect_true(all(abs(rowSums(got) - rowSums(exact)) <= tolerance * rowSums(exact)), label = label)
      expect_gt(mean(attr(got, "approximated")[row(got) != col(got)]), 0.5)
    }
  }
  table <- Varnholt::conductance(small_groups$points, small_groups$labels, 0.5, tolerance = 1e-6)
  expect_identical(attr(table, "cutoff_scale"), attr(attr(table, "edge_sums"), "cutoff_scale"))
  expect_true(all(table$conductance_lower <= table$conductance & table$conductance <= table$conductance_upper))
})

test_that("conductance bounds hold the exact conductance", {
  x <- small_groups$points
  exact <- Varnholt::conductance(x, small_groups$labels, 0.5)
  for (cutoff in c(0.5, 1, 2)) {
    got <- Varnholt::conductance(x, small_groups$labels, 0.5, cutoff_scale = cutoff)
    expect_true(all(got$conductance_lower <= exact$conductance & exact$conductance <= got$conductance_upper),
                label = sprintf("cut-off scale %g", cutoff))
  }
  # The exact call's own intervals are its rounding: a few hundred units
  # of it, never none.
  expect_true(all(exact$conductance_lower < exact$conductance & exact$conductance < exact$conductance_upper))
  expect_true(all(exact$conductance_upper - exact$conductance_lower <= 1e-10 * exact$conductance))
})

test_that("bad tolerance and cut-off arguments end in an error naming them", {
  cases <- list(
    list(quote(edge_sums(pts, int_labels, 0.5, 1, tolerance = 1e-6)), "^`cutoff_scale` must be left out when `tolerance` chooses the cut-off$"),
    list(quote(edge_sums(pts, int_labels, 0.5)), "^`cutoff_scale` must be given, or else `tolerance`$"),
    list(quote(edge_sums(pts, int_labels, 0.5, tolerance = -1)), "^`tolerance` must be a single finite number, 0 or more, not -1$"),
    list(quote(edge_sums(pts, int_labels, 0.5, tolerance = NA)), "^`tolerance` must be a single finite number"),
    list(quote(edge_sums(pts, int_labels, 0.5, tolerance = 1e-3, betaa = 2)), "^`betaa` must be 4 when `tolerance` chooses the cut-off, not 2$"),
    list(quote(edge_sums(pts, int_labels, 0.5, 1, bounds = NA)), "^`bounds` must be TRUE or FALSE, not NA$"),
    list(quote(Varnholt::conductance(pts, int_labels, -1)), "^`kernel_factor` must be a finite number, 0 or more, not -1$"),
    list(quote(Varnholt::conductance(pts, int_labels, 0.5, cutoff_scale = 2, tolerance = 1e-3)), "^`cutoff_scale` must be left out")
  )
  for (cc in cases) expect_error(eval(cc[[1]]), cc[[2]], label = deparse(cc[[1]]))
})
