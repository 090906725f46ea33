# The per-offset expansion: each entry (and inside weight) as the sum over
# the box offsets of the weighed plan (R/offset_weighing.R) of the cell
# pairs' truncated series, p-term products of the cells' moments, each
# pair's error relative to its own weight; an offset of order 0 adds only
# its weight's bound. ARCHITECTURE.md ("The expansion, step by step")
# derives every bound used here, rounding included.
#
# With c = 2 * kernel_factor, box centres z_A, z_B (exact grid points),
# alpha = a - z_A, beta = b - z_B and delta = z_A - z_B,
#   exp(-c |a - b|^2) = v_A(a) v_B(b) exp(2c alpha . beta),
#   v_A(a) = exp(-c (|delta|^2 / 2 + |alpha|^2 + 2 delta . alpha)),
#   v_B(b) = exp(-c (|delta|^2 / 2 + |beta|^2 - 2 delta . beta)),
# and exp(2c alpha . beta) truncated at total degree < p is
# sum over |g| < p of (2c)^|g| / g! alpha^g beta^g, whose error is at most
# X^p / p! e^X times exp(2c alpha . beta), X = 2c |alpha| |beta|: relative to
# the pair's own weight.

# Each entry and inside weight with its error bound (truncation, rounding,
# the disc's outside, the additions), or NULL where some pair's ratio
# reaches 1/2. The k x k sums are added into here, in place.
per_offset_expansion <- function(grid, weighed, budgets, c2) {
  u <- unit_roundoff
  k <- grid$k
  offsets <- weighed$offsets
  orders <- weighed$orders
  table <- weighed$table
  coef <- table$scale * c2^table$degree
  sums <- err <- magnitude <- matrix(0, k, k)
  inside <- inside_err <- inside_magnitude <- numeric(k)
  n_pair_values <- 0
  batches <- moment_batches(2 * weighed$P * grid$n_cells, held_doubles(grid$n, grid$m, k))
  current <- 0L
  for (index in seq_len(weighed$n_offsets)) {
    o <- offsets[index, ]
    p <- orders[index]
    if (p == 0L) {
      w <- split_diagonal(offset_weight(grid, o, c2), k)
      inside_err[w$diagonal$at] <- inside_err[w$diagonal$at] + w$diagonal$value
      err[w$off$at] <- err[w$off$at] + w$off$value
      next
    }
    if (batches$of[index] != current) {
      current <- batches$of[index]
      batch <- batches$of == current
      moments <- NULL
      moments <- offset_moments(grid$alpha, grid$q, grid$cell, grid$cell_size, offsets[batch, , drop = FALSE],
                                orders[batch], table, c2, grid$h)
      batch_index <- cumsum(batch)
    }
    series <- offset_series(grid, o, p, table, coef, moments, batch_index[index], c2)
    totals <- offset_totals(grid, o, function(a, b) pair_series_values(a, b, series))
    if (is.null(totals)) return(NULL)
    n_pair_values <- n_pair_values + weighed$pairs[index]
    entries <- lapply(totals, function(part) split_diagonal(if (series$centred) part else mirrored(part, k), k))
    rm(totals)
    e <- entries$value
    inside[e$diagonal$at] <- inside[e$diagonal$at] + e$diagonal$value
    sums[e$off$at] <- sums[e$off$at] + e$off$value
    e <- entries$err
    inside_err[e$diagonal$at] <- inside_err[e$diagonal$at] + e$diagonal$value
    err[e$off$at] <- err[e$off$at] + e$off$value
    e <- entries$abs
    inside_magnitude[e$diagonal$at] <- inside_magnitude[e$diagonal$at] + e$diagonal$value
    magnitude[e$off$at] <- magnitude[e$off$at] + e$off$value
  }
  # What lies beyond the disc, and the additions of the pair values into the
  # entries (any order, every value through at most as many roundings as
  # there were values and offsets).
  zero <- beyond_bound(grid, weighed$reach2, c2, budgets$size_pairs)
  aggregation <- (n_pair_values + 2 * weighed$n_offsets + 8) * u * 1.01
  err <- (err + magnitude * aggregation + zero) * (1 + 16 * u)
  inside_err <- (inside_err + inside_magnitude * aggregation + diag(zero)) * (1 + 16 * u)
  list(sums = sums, err = err, inside = inside, inside_err = inside_err)
}

# What the series of offset o at order p needs of its cell pairs: both
# cells' moments (the `at`-th of the batch's), the coefficients, the bound
# on the exponent phi for the rounding, and for o = 0 each cell's own
# pairs' series, which are taken out.
offset_series <- function(grid, o, p, table, coef, moments, at, c2) {
  r_max <- grid$r_max
  delta <- o * grid$h
  delta2 <- sum(delta * delta)
  centred <- all(o == 0)
  moments_a <- t(moments$plus[[at]])
  moments_b <- if (centred) moments_a else t(moments$minus[[at]])
  phi_bound <- if (centred) c2 * r_max^2 else c2 * (delta2 / 2 + r_max^2 + 2 * sqrt(delta2) * r_max)
  list(p = p, terms = sum(table$degree < p), coef = coef, centred = centred, moments_a = moments_a,
       moments_b = moments_b, phi_bound = phi_bound, c2 = c2, m = grid$m, cell_size = grid$cell_size,
       cell_radius = grid$cell_radius, diagonal = if (centred) own_pair_series(grid, c2, p))
}

# A cell against itself: its own pairs (a, a) enter the series with the
# value exp(-2c |alpha|^2) T_p(2c |alpha|^2); per cell their sum, taken
# out so that only distinct pairs remain.
own_pair_series <- function(grid, c2, p) {
  n <- grid$n
  y <- 2 * c2 * grid$q
  series <- numeric(n)
  term <- rep(1, n)
  for (i in seq_len(p)) {
    series <- series + term
    term <- term * y / i
  }
  rowsum(exp(-y) * series, grid$cell, reorder = TRUE)[, 1L]
}

# The cell pairs a, b's series of `series` (offset_series()), each with its
# error bound and magnitude; NULL where some pair's ratio reaches 1/2. A
# one-member cell has no pair with itself.
pair_series_values <- function(a, b, series) {
  u <- unit_roundoff
  m <- series$m
  p <- series$p
  c2 <- series$c2
  terms <- series$terms
  cell_size <- series$cell_size
  cell_radius <- series$cell_radius
  coef <- series$coef
  moments_a <- series$moments_a
  moments_b <- series$moments_b
  value <- numeric(length(a))
  for (g in seq_len(terms)) value <- value + coef[g] * (moments_a[a, g] * moments_b[b, g])
  self <- a == b
  lone <- self & cell_size[a] == 1L
  if (any(self)) {
    value[self] <- value[self] - series$diagonal[a[self]]
    value[lone] <- 0
  }
  X <- 2 * c2 * cell_radius[a] * cell_radius[b] * (1 + 4 * u)
  # A pair's term carries both cells' moment sums (n_A and n_B terms).
  path <- as.double(cell_size[a]) + cell_size[b] + terms + 2 * p + 4 * m + 40
  delta_phi <- (2 * m + 12) * u * series$phi_bound
  # (1 + a) exp(b) - 1 <= expm1(a + b), taken with expm1(): 1 + a itself
  # would round to the grid of doubles near 1, losing what a is.
  rounding_ratio <- expm1(path * u * 1.01 + 2 * delta_phi) * (1 + 4 * u) * exp(2 * X) * (1 + 16 * u)
  ratio <- truncation_ratio(X, p) + rounding_ratio
  if (!isTRUE(all(ratio < 0.5))) return(NULL)
  # The rounding of a self pair is relative to all its pairs, its own
  # (n_A of weight 1) included.
  truncation_part <- abs(value) / (1 - ratio) * ratio
  if (any(self)) truncation_part[self] <- truncation_part[self] +
    rounding_ratio[self] * cell_size[a[self]] * 2 * (1 + 16 * u)
  truncation_part[lone] <- 0
  list(value = value, err = truncation_part, abs = abs(value))
}

# Consecutive offsets whose moments together fit what may be held, each
# batch computed when the per-offset expansion reaches it: each offset's
# batch.
moment_batches <- function(sizes, allowed) {
  of <- integer(length(sizes))
  batch <- 1L
  held <- 0
  for (i in seq_along(sizes)) {
    if (held > 0 && held + sizes[i] > allowed) {
      batch <- batch + 1L
      held <- 0
    }
    of[i] <- batch
    held <- held + sizes[i]
  }
  list(of = of)
}

# Each active offset's moments of the cells, as terms x cells matrices:
# plus[[o]][g, A] = sum over a in A of exp(-c (|delta|^2 / 2 + |alpha|^2 +
# 2 delta . alpha)) alpha^g, minus[[o]] with -delta, for the rows of
# `offsets`. Offsets of one order share a pass: per chunk of cells the
# weights of all of them at once, then per cell crossprod(monomials,
# weights), summed in row order over the cell (so that neither the chunks
# nor the offsets computed together move a bit).
offset_moments <- function(alpha, q, cell, cell_size, offsets, orders, table, c2, h) {
  n_cells <- length(cell_size)
  sorted <- order(cell)
  alpha <- alpha[sorted, , drop = FALSE]
  q <- q[sorted]
  cell_end <- cumsum(as.double(cell_size))
  cell_begin <- cell_end - cell_size
  plus <- minus <- vector("list", nrow(offsets))
  active <- which(orders > 0L)
  if (length(active) == 0L) return(list(plus = plus, minus = minus))
  order_values <- sort(unique(orders[active]), decreasing = TRUE)
  terms_of <- vapply(order_values, function(p) sum(table$degree < p), 0)
  n_mono <- max(terms_of)
  for (s in active) plus[[s]] <- minus[[s]] <- matrix(0, sum(table$degree < orders[s]), n_cells)
  # Chunks of whole cells whose monomials and weights take about 2^21 doubles.
  widest <- max(tabulate(match(orders[active], order_values)))
  chunk_points <- max(256, floor(2^21 / (n_mono + 2 * widest)))
  chunk_of <- floor(cell_begin / chunk_points)
  for (chunk in unique(chunk_of)) {
    in_chunk <- which(chunk_of == chunk)
    first_row <- cell_begin[in_chunk[1L]]
    rows <- seq.int(first_row + 1, cell_end[in_chunk[length(in_chunk)]])
    al <- alpha[rows, , drop = FALSE]
    qq <- q[rows]
    mono <- chunk_monomials(al, table, n_mono)
    for (v in seq_along(order_values)) {
      same <- active[orders[active] == order_values[v]]
      n_same <- length(same)
      weight <- offset_weights(al, qq, offsets[same, , drop = FALSE], c2, h)
      both <- cell_cross_products(mono[, seq_len(terms_of[v]), drop = FALSE], weight,
                                  cell_end[in_chunk] - first_row)
      for (s in seq_len(n_same)) {
        plus[[same[s]]][, in_chunk] <- both[, s, , drop = FALSE]
        minus[[same[s]]][, in_chunk] <- both[, n_same + s, , drop = FALSE]
      }
      let_interrupts_in()
    }
  }
  list(plus = plus, minus = minus)
}

# The monomials alpha^g of a chunk's points, one column per row of `table`
# up to n_mono, each from its parent's.
chunk_monomials <- function(al, table, n_mono) {
  mono <- matrix(1, nrow(al), n_mono)
  for (g in seq_len(n_mono)[-1L]) mono[, g] <- mono[, table$parent[g]] * al[, table$along[g]]
  mono
}

# A chunk's points' weights for each offset of `offsets` (boxes of side h):
# columns 1..n the weights with +delta, then those with -delta.
offset_weights <- function(al, qq, offsets, c2, h) {
  m <- ncol(al)
  n_rows <- length(qq)
  n_same <- nrow(offsets)
  weight <- matrix(0, n_rows, 2L * n_same)
  for (s in seq_len(n_same)) {
    delta <- offsets[s, ] * h
    if (all(delta == 0)) {
      weight[, s] <- weight[, n_same + s] <- exp(-c2 * qq)
      next
    }
    along <- numeric(n_rows)
    for (cc in seq_len(m)) if (delta[cc] != 0) along <- along + delta[cc] * al[, cc]
    half <- sum(delta * delta) / 2
    weight[, s] <- exp(-c2 * ((half + qq) + 2 * along))
    weight[, n_same + s] <- exp(-c2 * ((half + qq) - 2 * along))
  }
  weight
}

# The native fixed-order products (by name: they are exported, not
# registered). Per cell of consecutive rows, crossprod(left[rows, ],
# right[rows, ]) summed in row order, as a n_left x n_right x cells array.
cell_cross_products <- function(left, right, ends) {
  .Call("cell_cross_products", left, right, as.integer(ends), PACKAGE = "Varnholt")
}
