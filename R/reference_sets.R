# What choose_k() judges the data against: reference sets drawn uniformly
# over a box around the data, each clustered as the data is; the kernel
# from the data when none is given; and the reference sets spread over the
# workers of the user's future plan. Every task draws from a seed of its
# own, taken in order from R's generator, so a call gives the same result
# whichever process runs which task.

# The kernel's width: the median, over up to 1000 points, of the distance to
# the kernel_neighbour-th nearest other point. A kernel as wide as a point's
# few nearest neighbours follows the data's local shape (a moon, a ring)
# where one as wide as the median pairwise distance spans the groups.
kernel_neighbour <- 5L

kernel_from_data <- function(points, sample_size = 1000L) {
  n <- nrow(points)
  m <- min(kernel_neighbour, n - 1L)
  rows <- if (n > sample_size) sort(sample.int(n, sample_size)) else seq_len(n)
  transposed <- t(points)
  neighbour_distance <- vapply(rows, function(i) {
    squares <- colSums((transposed - points[i, ])^2)
    sqrt(sort(squares, partial = m + 1L)[m + 1L])
  }, 0)
  sigma <- stats::median(neighbour_distance)
  if (!is.finite(sigma) || sigma <= 0) {
    stop_argument("kernel_factor", "be given when the points' nearest neighbours coincide (no width to take)",
                  "left out, with a median neighbour distance of 0")
  }
  1 / (4 * sigma^2)
}

# One seed per task from the caller's generator; its kinds go with them, so
# a worker draws as this process would.
task_seeds <- function(count) {
  kinds <- RNGkind()
  lapply(sample.int(.Machine$integer.max, count), function(seed) list(seed = seed, kinds = kinds))
}

# Evaluates `expr` from `seed`, the caller's generator left as it was.
with_seed <- function(seed, expr) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) saved <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", saved, envir = globalenv())
          else rm(list = ".Random.seed", envir = globalenv()))
  set.seed(seed$seed, kind = seed$kinds[1L], normal.kind = seed$kinds[2L], sample.kind = seed$kinds[3L])
  expr
}

# The box: "principal_components" the ranges of the centred data along its
# principal axes (rotated back), "coordinates" the ranges of the coordinates.
reference_box_of <- function(points, shape) {
  centre <- colMeans(points)
  if (shape == "coordinates") {
    axes <- diag(ncol(points))
  } else {
    axes <- svd(sweep(points, 2L, centre), nu = 0L)$v
  }
  along <- sweep(points, 2L, centre) %*% axes
  list(centre = centre, axes = axes, lower = apply(along, 2L, min), upper = apply(along, 2L, max),
       n = nrow(points), names = colnames(points))
}

draw_reference <- function(box) {
  along <- vapply(seq_along(box$lower), function(j) stats::runif(box$n, box$lower[j], box$upper[j]),
                  numeric(box$n))
  drawn <- sweep(matrix(along, box$n) %*% t(box$axes), 2L, box$centre, "+")
  colnames(drawn) <- box$names
  drawn
}

# A tree's references are clustered by hclust() with its method.
reference_figures <- function(seed, box, how, judged, kernel_factor, tolerance) {
  if (is.null(how$fun)) how <- list(method = how$method)
  with_seed(seed, {
    drawn <- draw_reference(box)
    figures_of_grouping(drawn, how, judged, kernel_factor, tolerance)["figure"]
  })
}

# Under a plan of several workers, the reference sets in as many futures as
# there are workers, each a run of consecutive sets; otherwise here, one by
# one. The results are the same either way: a worker whose bits differ from
# this process's (R/worker_checks.R) computes nothing, is named once, and its
# run of sets is done here.
reference_figures_over_plan <- function(seeds, box, how, judged, kernel_factor, tolerance) {
  one <- function(seed) reference_figures(seed, box, how, judged, kernel_factor, tolerance)
  workers <- plan_workers()
  if (workers <= 1L || length(seeds) < 2L) return(lapply(seeds, one))
  runs <- split(seq_along(seeds), cut(seq_along(seeds), min(workers, length(seeds)), labels = FALSE))
  task <- checked_reference_figures
  expected <- expected_bits()
  fun <- how$fun
  method <- how$method
  futures <- lapply(runs, function(run) {
    # Globals found by future itself, so that a cluster function's own
    # globals travel with it.
    future::future(task(seeds[run], expected, box = box, how = list(fun = fun, method = method),
                        judged = judged, kernel_factor = kernel_factor, tolerance = tolerance),
                   packages = "Varnholt", seed = FALSE)
  })
  # The tasks set their own seeds: future would take that for a misuse.
  old <- options(future.rng.onMisuse = "ignore")
  on.exit(options(old))
  figures <- .mapply(function(f, run) {
    got <- future::value(f)
    if (worker_admitted(got$verdict)) got$figures else lapply(seeds[run], one)
  }, list(futures, runs), NULL)
  unlist(figures, recursive = FALSE, use.names = FALSE)
}

# On a worker: its bits against this process's, then its run of reference
# sets unless they differ and the user does not accept that.
checked_reference_figures <- function(seeds, expected, ...) {
  verdict <- worker_verdict(expected)
  if (length(verdict$differs) && !isTRUE(expected$accept)) return(list(verdict = verdict, figures = NULL))
  list(verdict = verdict, figures = lapply(seeds, reference_figures, ...))
}
