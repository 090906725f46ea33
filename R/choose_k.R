# The number of groups, chosen by judging each k's largest conductance
# against reference sets: points drawn without groups over the data's box,
# clustered the same way. Below the references at k, the data's groups are
# better separated than chance; a rise from k to k + 1 well beyond the
# references' own rise says the (k + 1)-th group cut a real group in two.
# That rise is the eigengap seen through a grouping (the k-way Cheeger
# inequalities tie the best largest conductance at k to the graph's k-th
# eigenvalue). The references, the kernel and the plan's workers are in
# R/reference_sets.R.

choose_k <- function(points, cluster, k = 2:10, kernel_factor, ..., references = 20,
                     reference_box = "principal_components", rule = "rise", tolerance = NULL) {
  check_dots_empty("choose_k", "kernel_factor", ...)
  points <- as_point_matrix(points, "points")
  if (anyNA(points) || !all(is.finite(points))) {
    stop_argument("points", "have finite coordinates (the reference sets are drawn over their box)",
                  "one with NA, NaN or an infinite value")
  }
  n <- nrow(points)
  k <- check_k_range(k, n)
  references <- check_reference_count(references)
  reference_box <- check_choice(reference_box, "reference_box", c("principal_components", "coordinates"))
  rule <- check_choice(rule, "rule", c("rise", "last_below"))
  how <- read_cluster_argument(cluster, n)
  if (!is.null(tolerance)) tolerance <- check_choice_tolerance(tolerance)
  if (base::missing(kernel_factor)) {
    kernel_factor <- kernel_from_data(points)
    kernel_source <- sprintf("from the data: 1 / (4 sigma^2), sigma the median distance to the %dth nearest point",
                             kernel_neighbour)
  } else {
    kernel_factor <- check_nonnegative_number(kernel_factor, "kernel_factor", finite = TRUE)
    kernel_source <- "given"
  }
  judged <- c(k, max(k) + 1L)
  seeds <- task_seeds(references + 1L)
  data_run <- with_seed(seeds[[1L]], figures_of_grouping(points, how, judged, kernel_factor, tolerance))
  box <- reference_box_of(points, reference_box)
  reference_runs <- reference_figures_over_plan(seeds[-1L], box, how, judged, kernel_factor, tolerance)
  reference_matrix <- vapply(reference_runs, `[[`, numeric(length(judged)), "figure")
  result <- rule_table(judged, data_run$figure, matrix(reference_matrix, nrow = length(judged)), rule)
  attr(result, "kernel_factor") <- kernel_factor
  attr(result, "kernel_source") <- kernel_source
  attr(result, "references") <- references
  attr(result, "reference_box") <- reference_box
  attr(result, "reference_figures") <- matrix(reference_matrix, nrow = length(judged),
                                              dimnames = list(judged, NULL))
  attr(result, "comparison") <- data_run$comparison
  class(result) <- c("varnholt_choice", "data.frame")
  result
}

# k: whole numbers, consecutive and increasing, from 2, the last with room
# for one more group among the points (its rise needs k + 1).
check_k_range <- function(k, n) {
  expected <- "be consecutive whole numbers from 2 up, such as 2:10"
  if (!is.numeric(k) || is.object(k) || length(k) < 1L || anyNA(k) || any(k != trunc(k))) {
    stop_argument("k", expected, describe_value(k))
  }
  k <- as.integer(k)
  if (k[[1L]] < 2L || any(diff(k) != 1L)) stop_argument("k", expected, describe_value(k))
  if (max(k) + 1L > n) {
    stop_argument("k", sprintf("end below the number of points (%d): the rise at k needs k + 1 groups", n),
                  sprintf("a last value of %d", max(k)))
  }
  k
}

check_reference_count <- function(references) {
  if (!is.numeric(references) || length(references) != 1L || is.na(references) ||
      references != trunc(references) || references < 2 || references > 1e4) {
    stop_argument("references", "be a whole number of reference sets from 2 to 10000", describe_value(references))
  }
  as.integer(references)
}

check_choice_tolerance <- function(tolerance) {
  if (!is.numeric(tolerance) || length(tolerance) != 1L || is.na(tolerance) || tolerance <= 0 ||
      tolerance >= 1) {
    stop_argument("tolerance", "be NULL or a number between 0 and 1", describe_value(tolerance))
  }
  as.double(tolerance)
}

# `cluster` as what users hold: a function (points, k) returning labels or a
# list with `$cluster`, or the data's hclust() tree, whose references are
# clustered by hclust() with the same method.
read_cluster_argument <- function(cluster, n) {
  if (inherits(cluster, "hclust")) {
    if (length(cluster$order) != n) {
      stop_argument("cluster", sprintf("be a tree of the %d points", n),
                    sprintf("an hclust tree of %d leaves", length(cluster$order)))
    }
    return(list(tree = cluster, method = cluster$method))
  }
  if (!is.function(cluster)) {
    stop_argument("cluster", "be a function (points, k) returning labels, or an hclust() tree of the points",
                  describe_value(cluster))
  }
  list(fun = cluster)
}

# The labels of one k from the cluster function, checked.
labels_from <- function(fun, points, k) {
  made <- fun(points, k)
  if (is.list(made) && !is.null(made$cluster)) made <- made$cluster
  if (!is.atomic(made) || length(made) != nrow(points) || anyNA(made)) {
    stop_argument("cluster", sprintf("return one label per point (%d), or a list whose `$cluster` does",
                                     nrow(points)),
                  sprintf("%s for k = %d", describe_value(made), k))
  }
  if (length(unique(made)) < 2L) {
    stop_argument("cluster", "return two groups or more", sprintf("one group for k = %d", k))
  }
  unname(made)
}

# One grouping per k of `judged`, judged by one compare_groupings() call:
# the cuts of a tree nest, and k-means labels share a common refinement.
figures_of_grouping <- function(points, how, judged, kernel_factor, tolerance) {
  groupings <- if (!is.null(how$fun)) {
    lapply(judged, function(k) labels_from(how$fun, points, k))
  } else {
    tree <- if (is.null(how$tree)) stats::hclust(stats::dist(points), how$method) else how$tree
    cuts <- stats::cutree(tree, judged)
    lapply(seq_along(judged), function(j) unname(cuts[, j]))
  }
  names(groupings) <- judged
  comparison <- if (is.null(tolerance)) {
    compare_groupings(points, groupings, kernel_factor)
  } else {
    compare_groupings(points, groupings, kernel_factor, tolerance = tolerance)
  }
  list(figure = comparison$largest_conductance, comparison = comparison)
}

# The table and the rule. gap = references' mean - the data's figure; rise
# = the data's rise to k + 1 less the references' mean rise, with its
# standard error over the references, sd * sqrt(1 + 1 / B) as the gap
# statistic takes it. "rise": among the k whose gap is above 0, the one of
# the largest rise; "last_below": the largest k whose gap is above 0.
rule_table <- function(judged, figure, reference, rule) {
  B <- ncol(reference)
  inflate <- sqrt(1 + 1 / B)
  shown <- seq_len(length(judged) - 1L)
  reference_rise <- reference[-1L, , drop = FALSE] - reference[-length(judged), , drop = FALSE]
  gap <- rowMeans(reference) - figure
  rise <- diff(figure) - rowMeans(reference_rise)
  result <- data.frame(k = judged[shown], largest_conductance = figure[shown],
                       reference_mean = rowMeans(reference)[shown],
                       reference_se = apply(reference, 1L, stats::sd)[shown] * inflate,
                       gap = gap[shown], rise = rise,
                       rise_se = apply(reference_rise, 1L, stats::sd) * inflate,
                       below = gap[shown] > 0, row.names = NULL)
  candidates <- which(result$below)
  chosen <- if (length(candidates) == 0L) NA_integer_
            else if (rule == "rise") result$k[candidates[which.max(result$rise[candidates])]]
            else result$k[max(candidates)]
  attr(result, "chosen_k") <- chosen
  attr(result, "rule") <- rule
  attr(result, "next_figure") <- c(k = judged[length(judged)], largest_conductance = figure[length(judged)],
                                   reference_mean = mean(reference[length(judged), ]))
  result
}

rule_sentence <- function(rule) {
  switch(rule,
         rise = "the k below the references whose rise to k + 1 most exceeds theirs",
         last_below = "the largest k below the references")
}

print.varnholt_choice <- function(x, ...) {
  chosen <- attr(x, "chosen_k")
  # A subset of the rows or columns keeps the class, not the attributes.
  if (is.null(chosen) || is.null(attr(x, "kernel_source"))) return(print_plain_frame(x, ...))
  cat(sprintf("Chosen k: %s (%s)\n", if (is.na(chosen)) "none: no k is below the references" else chosen,
              rule_sentence(attr(x, "rule"))))
  cat(sprintf("kernel_factor %s (%s); %d reference sets, uniform over the %s box\n",
              format(attr(x, "kernel_factor"), digits = 4), attr(x, "kernel_source"),
              attr(x, "references"),
              if (attr(x, "reference_box") == "principal_components") "principal-component" else "coordinates'"))
  print_plain_frame(x, ...)
}
