# choose_k(): its arguments, its repeatability from R's generator, the same
# result under a plan of workers, the rule against a hand computation from
# the table's own figures, and what its plot draws.

set.seed(11)
three_blobs <- rbind(matrix(stats::rnorm(80), ncol = 2), matrix(stats::rnorm(80, 6), ncol = 2),
                     cbind(stats::rnorm(40), stats::rnorm(40, 7)))
kmeans_labels <- function(points, k) stats::kmeans(points, k, nstart = 3)

test_that("bad arguments are refused, naming the argument", {
  cases <- list(
    list(call = quote(choose_k(three_blobs, "kmeans")), arg = "cluster"),
    list(call = quote(choose_k(three_blobs, hclust(dist(three_blobs[1:10, ])))), arg = "cluster"),
    list(call = quote(choose_k(three_blobs, function(p, k) 1:3)), arg = "cluster"),
    list(call = quote(choose_k(three_blobs, function(p, k) rep(1, nrow(p)))), arg = "cluster"),
    list(call = quote(choose_k(three_blobs, kmeans_labels, k = c(2, 4))), arg = "k"),
    list(call = quote(choose_k(three_blobs, kmeans_labels, k = 1:3)), arg = "k"),
    list(call = quote(choose_k(three_blobs, kmeans_labels, k = 2:120)), arg = "k"),
    list(call = quote(choose_k(three_blobs, kmeans_labels, kernel_factor = -1)), arg = "kernel_factor"),
    list(call = quote(choose_k(three_blobs, kmeans_labels, references = 1)), arg = "references"),
    list(call = quote(choose_k(three_blobs, kmeans_labels, reference_box = "sphere")), arg = "reference_box"),
    list(call = quote(choose_k(three_blobs, kmeans_labels, rule = "elbow")), arg = "rule"),
    list(call = quote(choose_k(three_blobs, kmeans_labels, tolerance = 2)), arg = "tolerance"),
    list(call = quote(choose_k(three_blobs, kmeans_labels, 2:4, 1, 5)), arg = "..."),
    list(call = quote(choose_k(replace(three_blobs, 7, NA), kmeans_labels)), arg = "points"),
    list(call = quote(choose_k(matrix(0, 20, 2), kmeans_labels, k = 2:3)), arg = "kernel_factor"))
  for (case in cases) {
    expect_error(eval(case$call), sprintf("`%s` must", case$arg), fixed = TRUE, label = deparse(case$call))
  }
})

test_that("the table holds the rule's figures and the rule picks from them", {
  set.seed(5)
  chosen <- choose_k(three_blobs, kmeans_labels, k = 2:6, references = 6)
  reference <- attr(chosen, "reference_figures")
  expect_identical(dim(reference), c(6L, 6L))
  after <- attr(chosen, "next_figure")
  figure <- c(chosen$largest_conductance, after[["largest_conductance"]])
  # The data's figures are compare_groupings() of its own labels.
  expect_identical(attr(chosen, "comparison")$largest_conductance, figure)
  mean_of <- function(v) { s <- 0; for (e in v) s <- s + e; s / length(v) }
  for (j in 1:5) {
    expect_equal(chosen$reference_mean[j], mean_of(reference[j, ]), tolerance = 1e-14)
    expect_equal(chosen$gap[j], mean_of(reference[j, ]) - figure[j], tolerance = 1e-12)
    expect_equal(chosen$rise[j], (figure[j + 1] - figure[j]) - mean_of(reference[j + 1, ] - reference[j, ]),
                 tolerance = 1e-12)
    expect_equal(chosen$reference_se[j], sd(reference[j, ]) * sqrt(1 + 1 / 6), tolerance = 1e-12)
  }
  below <- which(chosen$gap > 0)
  expect_identical(attr(chosen, "chosen_k"), chosen$k[below[which.max(chosen$rise[below])]])
  expect_identical(attr(chosen, "chosen_k"), 3L)
  # The other rule on the same seed: the largest k below the references.
  set.seed(5)
  last <- choose_k(three_blobs, kmeans_labels, k = 2:6, references = 6, rule = "last_below")
  expect_identical(attr(last, "chosen_k"), max(last$k[last$gap > 0]))
  expect_identical(last$gap, chosen$gap)
  # No k below the references: none chosen, and print says so.
  flat <- Varnholt:::rule_table(2:4, c(0.5, 0.6, 0.7), matrix(c(0.1, 0.2, 0.3), 3, 4), "rise")
  expect_identical(attr(flat, "chosen_k"), NA_integer_)
  # A given kernel is used as given; the data's kernel follows its rule.
  expect_match(attr(chosen, "kernel_source"), "from the data")
  neighbour <- apply(as.matrix(dist(three_blobs)), 1, function(d) sort(d)[6])
  expect_equal(attr(chosen, "kernel_factor"), 1 / (4 * median(neighbour)^2), tolerance = 1e-12)
  given <- choose_k(three_blobs, kmeans_labels, k = 2:3, kernel_factor = 0.5, references = 2)
  expect_identical(attr(given, "kernel_factor"), 0.5)
  expect_output(print(chosen), "Chosen k: 3")
})

test_that("a seeded call repeats, a tree's references are clustered by its method, the plan changes nothing", {
  set.seed(9)
  first <- choose_k(three_blobs, kmeans_labels, k = 2:5, references = 4)
  after_first <- stats::runif(1)
  set.seed(9)
  again <- choose_k(three_blobs, kmeans_labels, k = 2:5, references = 4)
  expect_identical(again, first)
  # The generator moves on as it would have, and by as much.
  expect_identical(stats::runif(1), after_first)
  set.seed(9)
  other_seed_draws <- choose_k(three_blobs, kmeans_labels, k = 2:5, references = 4, reference_box = "coordinates")
  expect_false(identical(other_seed_draws$reference_mean, first$reference_mean))

  tree <- hclust(dist(three_blobs), "single")
  set.seed(2)
  by_tree <- choose_k(three_blobs, tree, k = 2:4, references = 3, kernel_factor = 1)
  set.seed(2)
  by_function <- choose_k(three_blobs, function(p, k) cutree(hclust(dist(p), "single"), k), k = 2:4,
                          references = 3, kernel_factor = 1)
  attr(by_function, "comparison") <- attr(by_tree, "comparison") <- NULL
  expect_identical(by_tree, by_function)

  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  global <- 3  # a cluster function's own globals travel to the workers
  with_global <- function(points, k) stats::kmeans(points, k, nstart = global)
  set.seed(9)
  on_plan <- choose_k(three_blobs, with_global, k = 2:5, references = 4)
  expect_identical(on_plan, first)
  expect_identical(stats::runif(1), after_first)
})


test_that("the plot draws the data, the references' band, the chosen k and the rule", {
  set.seed(5)
  chosen <- choose_k(three_blobs, kmeans_labels, k = 2:6, references = 6)
  calls <- drawn_calls(plot(chosen))
  k <- 2:7
  figure <- c(chosen$largest_conductance, attr(chosen, "next_figure")[["largest_conductance"]])
  mean_line <- c(chosen$reference_mean, attr(chosen, "next_figure")[["reference_mean"]])
  se <- c(chosen$reference_se, chosen$reference_se[5])
  band <- calls_named(calls, "C_polygon")
  expect_length(band, 1L)
  expect_identical(band[[1L]]$args[[1L]], as.double(c(k, rev(k))))
  expect_equal(band[[1L]]$args[[2L]], c(mean_line - se, rev(mean_line + se)))
  lines_y <- lapply(calls_named(calls, "C_plotXY"), function(call) call$args[[1L]]$y)
  expect_true(any(vapply(lines_y, identical, NA, figure)))
  expect_true(any(vapply(lines_y, identical, NA, mean_line)))
  # The chosen k: a filled point on the data's line and a vertical line.
  expect_true(any(vapply(lines_y, identical, NA, figure[k == 3])))
  verticals <- calls_named(calls, "C_abline")
  expect_true(any(vapply(verticals, function(call) isTRUE(all.equal(call$args[[4L]], 3)), NA)))
  words <- unlist(lapply(calls_named(calls, "C_text"), function(call) Filter(is.character, call$args)))
  expect_true(any(grepl("chosen k = 3: the k below the references whose rise", words)))
  expect_true(any(grepl("references: mean, 1 SE band (6 sets)", words, fixed = TRUE)))
  # On a log axis, with a user's ylim, the band's lower edge stays on the axis.
  calls <- drawn_calls(plot(chosen, log = "y", ylim = c(1e-3, 1)))
  expect_true(all(calls_named(calls, "C_polygon")[[1L]]$args[[2L]] >= 1e-3 * (1 - 1e-12)))
  expect_error(plot(chosen, log = "x"), "^`log` must")
})
