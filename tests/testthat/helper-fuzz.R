# Random mutations of valid inputs, for the fuzz tests. Everything is drawn
# from the R session's generator, so a seed fixes the cases.

fuzz_odd_values <- list(
  NULL, NA, NA_integer_, NA_real_, NaN, Inf, -Inf, 0, -0, 5e-324, 1e308, -1e308,
  0L, 1L, 2L, 7L, -1L, .Machine$integer.max, -.Machine$integer.max,
  TRUE, FALSE, "a", c("1", "2"), character(), integer(), numeric(), logical(),
  list(), list(NULL), list(1L), list(1L, 1:2), list(list(1L, 1:2)), list(1, 2),
  1:3, c(1.5, 2), c(NA, 1L), c(2L, NA), factor(c("a", "b")), data.frame(a = 1:2),
  matrix(1:4, 2), matrix(0, 0, 2), matrix(0, 2, 0), matrix(NaN, 3, 2),
  array(1, c(2, 2, 0)), array(1, 3), array(as.double(1:8), c(2, 2, 2)),
  1i, as.raw(1:2), sum, quote(x), quote(f(x)), expression(1), globalenv(),
  seq_len(100), rep(NA_integer_, 3)
)

fuzz_row_numbers <- function(n_points) {
  c(0L, -1L, 1L, n_points, n_points + 1L, NA_integer_, .Machine$integer.max,
    -.Machine$integer.max)
}

# Paths (vectors of positions) to every node of a nested list.
fuzz_paths <- function(x, prefix = integer()) {
  paths <- list(prefix)
  if (is.list(x) && !is.data.frame(x)) {
    for (i in seq_along(x)) paths <- c(paths, fuzz_paths(x[[i]], c(prefix, i)))
  }
  paths
}

fuzz_get <- function(x, path) {
  for (i in path) x <- x[[i]]
  x
}

fuzz_set <- function(x, path, value) {
  if (length(path) == 0) return(value)
  if (length(path) == 1) {
    x[path] <- list(value)
    return(x)
  }
  x[path[1]] <- list(fuzz_set(x[[path[1]]], path[-1], value))
  x
}

fuzz_pick <- function(values) values[[sample.int(length(values), 1)]]

# One mutation of the node at a random path; with within = TRUE the list x
# itself is kept and only what it holds is mutated.
fuzz_mutate <- function(x, n_points, within = FALSE) {
  paths <- fuzz_paths(x)
  if (within) paths <- paths[-1]
  path <- paths[[sample.int(length(paths), 1)]]
  node <- fuzz_get(x, path)
  kind <- sample(c("odd", "odd", "entry", "drop", "append", "numbers"), 1)
  if (kind == "entry" && is.integer(node) && length(node) > 0) {
    node[sample.int(length(node), 1)] <- fuzz_pick(as.list(fuzz_row_numbers(n_points)))
  } else if (kind == "drop" && is.list(node) && length(node) > 0) {
    node <- node[-sample.int(length(node), 1)]
  } else if (kind == "append" && is.list(node)) {
    node <- c(node, list(fuzz_pick(fuzz_odd_values)))
  } else if (kind == "numbers" && is.double(node) && length(node) > 0) {
    node[sample.int(length(node), 1)] <- fuzz_pick(list(NaN, Inf, -Inf, 1e308, -1e308, 0, NA))
  } else {
    node <- fuzz_pick(fuzz_odd_values)
  }
  fuzz_set(x, path, node)
}

fuzz_valid_conductance_args <- function() {
  # Now and then enough points that the matrix lives outside R's pools of
  # small vectors, where the sanitizer sees an overrun.
  n_points <- sample(c(1:6, 40L), 1)
  n_coords <- sample(0:3, 1)
  points <- matrix(round(rnorm(n_points * n_coords), 1), n_points, n_coords)
  k <- sample(0:4, 1)
  groups <- lapply(seq_len(k), function(g) {
    list(sample(n_points, 1), sample(n_points, sample(0:4, 1), replace = TRUE))
  })
  list(group_set = list(sample(c(0.1, 0.5, 2), 1), 0L, groups, 0L), points = points,
       kernel_factor = 0.5, betaa = sample(c(4, 4, 2), 1))
}

# The value a call returned, or the error it raised; notices and coercion
# warnings are swallowed.
fuzz_outcome <- function(expr) {
  out <- NULL
  capture.output(out <- tryCatch(suppressWarnings(expr), error = function(e) e))
  out
}

fuzz_is_square_result <- function(res, group_set) {
  k <- tryCatch(length(as.list(group_set)[[3]]), error = function(e) NA_integer_)
  is.double(res) && is.matrix(res) && nrow(res) == ncol(res) &&
    identical(attributes(res), list(dim = dim(res))) &&
    all(diag(res) == 0) && (is.na(k) || nrow(res) == k)
}
