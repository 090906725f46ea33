# The tensor expansion (one or two coordinates): per coordinate, the Taylor
# series of exp(-c y^2) about each box shift, truncated at degree < p, with
# y_j = alpha_j - beta_j split by the binomial theorem, so that the sources'
# and targets' moments are those of the boxes alone (once per box and group)
# and an entry is a bilinear form of them through one matrix per coordinate
# (ARCHITECTURE.md, "The expansion, step by step", steps 10-14). Its box
# side and order come from tensor_plan() (R/tensor_plan.R).

# The entries (target group by row), the inside weights and their error
# bounds against the real sums at the given points, or NULL.
tensor_expansion <- function(x, group, k, c2, h, p, truncation) {
  u <- unit_roundoff
  m <- ncol(x)
  # The moments, laid out (box_1, i_1, ..., box_m, i_m, group): per box and
  # group the sums over its points, in row order, of alpha_1^i / i! times
  # alpha_2^l / l! (of alpha_1^i / i! alone in one coordinate).
  grid <- grid_moments(x, group, k, h, p)
  if (is.null(grid) || !(grid$largest <= 0.5)) return(NULL)
  span <- grid$span
  old <- options(matprod = "internal")
  on.exit(options(old), add = TRUE)
  coordinate <- lapply(seq_len(m), function(cc) coordinate_factors(span[cc], h, c2, p))
  if (any(vapply(coordinate, is.null, NA))) return(NULL)
  values <- bilinear_form(grid$moments, grid$moments, lapply(coordinate, `[[`, "kernel"))
  if (!all(is.finite(values))) return(NULL)
  err <- tensor_error_bounds(grid$counts, coordinate, group, k, c2, h, p, span, truncation)
  sizes <- tabulate(group, k)
  inside <- diag(values) - sizes
  inside_err <- (diag(err) + 2 * u * abs(diag(values))) * (1 + 4 * u)
  list(sums = values, err = err, inside = inside, inside_err = inside_err, p = p, h = h)
}

# One coordinate of G boxes: the moments' matrix and the bounds' scalars
# per shift (as G x G matrices of the shift a - b), or NULL where a
# derivative or its rounding is not finite. Under matprod "internal".
coordinate_factors <- function(G, h, c2, p) {
  u <- unit_roundoff
  layout <- box_shifts(G, h)
  delta <- layout$shifts * h
  derivatives <- kernel_derivatives(delta, c2, p)
  d <- derivatives$d
  e <- derivatives$e
  if (!all(is.finite(d)) || !all(is.finite(e))) return(NULL)
  kernel <- list(derivative_kernel(d, G, p), G = G, p = p)
  scale <- h^(0:(p - 1L)) / factorial(0:(p - 1L)) * (1 + 4 * p * u)
  nearest <- layout$nearest
  weight_up <- exp(-c2 * (nearest * nearest) * (1 - 4 * u)) * (1 + 8 * u) + absolute_slack
  list(kernel = kernel, weight = toeplitz_of(weight_up, G),
       magnitude = toeplitz_of(as.vector(abs(d) %*% scale) * (1 + 4 * p * u), G),
       rounding = toeplitz_of(as.vector(e %*% scale) * (1 + 4 * p * u), G),
       largest = max(abs(d)) + max(e))
}

# The derivatives d_n(delta) = f^(n)(delta), f(y) = exp(-c y^2), n < p, by
# f^(n+1) = -2c (y f^(n) + n f^(n-1)), with their rounding e_n: one row per
# shift delta, one column per n.
kernel_derivatives <- function(delta, c2, p) {
  u <- unit_roundoff
  exponent <- c2 * (delta * delta)
  d <- e <- matrix(0, length(delta), p)
  d[, 1L] <- exp(-exponent)
  e[, 1L] <- d[, 1L] * (exp(2 * u * exponent) * (1 + 8 * u) - 1) * (1 + 8 * u) + absolute_slack
  twice <- 2 * c2
  for (i in seq_len(p - 1L)) {
    previous <- if (i == 1L) 0 else d[, i - 1L]
    previous_e <- if (i == 1L) 0 else e[, i - 1L]
    d[, i + 1L] <- -twice * (delta * d[, i] + (i - 1) * previous)
    e[, i + 1L] <- (twice * (abs(delta) * e[, i] + (i - 1) * previous_e) +
                      4 * u * twice * (abs(delta) * abs(d[, i]) + (i - 1) * abs(previous))) * (1 + 8 * u) +
      4 * absolute_slack
  }
  list(d = d, e = e)
}

# The moments' matrix, indices (box, i) with the box fastest:
# K[(a, i), (b, l)] = d_{i+l}((a - b) h) (-1)^l, zero unless i + l < p.
derivative_kernel <- function(d, G, p) {
  kernel <- matrix(0, G * p, G * p)
  for (l in 0:(p - 1L)) {
    reached <- seq_len((p - l) * G)
    for (b in seq_len(G)) {
      column <- d[seq_len(G) - b + G, seq_len(p - l) + l, drop = FALSE]
      kernel[reached, l * G + b] <- if (l %% 2L == 1L) -column else column
    }
  }
  kernel
}

# The error bounds, as sums over pairs of boxes of products of
# per-coordinate factors: each a bilinear form of the counts, added to the
# truncation's bound from the plan.
tensor_error_bounds <- function(counts, coordinate, group, k, c2, h, p, span, truncation) {
  u <- unit_roundoff
  m <- length(coordinate)
  key_max <- max(counts)
  gamma_moment <- (2 * p * m + key_max + 8) * u * 1.01
  gamma_form <- (sum(span * p) + prod(span) * p^m + 8 * m + 8) * u * 1.01
  lambda <- sum(2 * c2 * u * h * h * span) * 1.01
  magnitude <- count_form(counts, coordinate, rep("magnitude", m))
  perturbation <- expm1(lambda) * 1.01 * count_form(counts, coordinate, rep("weight", m))
  rounding <- mixed_count_forms(counts, coordinate, k, "rounding", "magnitude") * (1 + gamma_moment)^2 +
    (2 * gamma_moment + gamma_moment^2 + gamma_form * (1 + gamma_moment)^2) * magnitude
  pairs <- outer(tabulate(group, k), tabulate(group, k))
  underflow <- pairs * 2^-1000 * p^(2 * m) *
    prod(vapply(coordinate, `[[`, 0, "largest")) * max(1, h / 2)^(2 * m * p)
  fudge <- 1 + 4 * (sum(span) + prod(span) + 16) * u
  (truncation + perturbation + rounding + underflow) * fudge * (1 + 16 * u)
}

# The bilinear form of the boxes' counts through one factor per coordinate,
# coordinate cc's the one named parts[cc] of factors[[cc]].
count_form <- function(counts, factors, parts) {
  bilinear_form(counts, counts, lapply(seq_along(factors), function(cc) factors[[cc]][[parts[cc]]]))
}

# The sum, over every nonempty set of coordinates, of the count form with
# the factor `on` in those coordinates and `off` in the others.
mixed_count_forms <- function(counts, factors, k, on, off) {
  subsets <- as.matrix(expand.grid(rep(list(c(FALSE, TRUE)), length(factors))))[-1L, , drop = FALSE]
  total <- matrix(0, k, k)
  for (r in seq_len(nrow(subsets))) total <- total + count_form(counts, factors, ifelse(subsets[r, ], on, off))
  total
}

# sum over a, b of target[a, g] source[b, h] prod_j K_j[a_j, b_j] for arrays
# laid out (index_1, ..., index_m, group), m = 1 or 2, R's own products.
# A kernel is a matrix, or the tensor expansion's list(K, G, p), whose block
# of rows for i meets only the first p - i blocks of columns. The routine
# computes each source group's column on its own, so the columns are taken
# in runs of about 2^25 products, with a look for an interrupt between.
bilinear_form <- function(target, source, kernels) {
  factors <- lapply(kernels, kernel_matrix)
  if (length(factors) == 1L) factors[[2L]] <- list(matrix(1, 1L, 1L), used = 1L)
  block <- nrow(factors[[1L]][[1L]]) * nrow(factors[[2L]][[1L]])
  n_source <- length(source) %/% block
  run <- max(1, floor(2^25 / (block * (sqrt(block) * 2 + length(target) / block))))
  if (n_source <= run) return(bilinear_form_2d(target, source, factors))
  out <- matrix(0, length(target) %/% block, n_source)
  for (first in seq.int(1, n_source, by = run)) {
    columns <- first:min(n_source, first + run - 1)
    out[, columns] <- bilinear_form_2d(target, source[((first - 1) * block + 1):(columns[length(columns)] * block)],
                                       factors)
    let_interrupts_in()
  }
  out
}

# The native form over two coordinates' factors (kernel_matrix() of each),
# called by name.
bilinear_form_2d <- function(target, source, factors) {
  .Call("bilinear_form_2d", target, source, factors[[1L]][[1L]], factors[[1L]]$used,
        factors[[2L]][[1L]], factors[[2L]]$used, PACKAGE = "Varnholt")
}

# A kernel as a square matrix and, per column, the rows it reaches: a plain
# matrix reaches all; the tensor expansion's list(K, G, p), whose block of
# rows for i meets only the first p - i blocks of columns, as it is, column
# block l reaching the first p - l blocks of rows.
kernel_matrix <- function(K) {
  if (!is.list(K)) return(list(K, used = rep.int(nrow(K), ncol(K))))
  G <- K$G
  p <- K$p
  list(K[[1L]], used = rep((p - 0:(p - 1L)) * G, each = G))
}
