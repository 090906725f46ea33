# The expansions' native products written out as plain R loops with a running
# double accumulator, in the same order of operations: each product rounded,
# then added. R's scalar arithmetic is IEEE double, so the bits must agree.

# Per cell of consecutive rows (cell c is rows ends[c - 1] + 1 .. ends[c]),
# out[t, w, c] = sum over the cell's rows in increasing order of
# left[r, t] * right[r, w].
oracle_cell_cross_products <- function(left, right, ends) {
  out <- array(0, c(ncol(left), ncol(right), length(ends)))
  begin <- 1L
  for (cc in seq_along(ends)) {
    rows <- seq_len(ends[cc] - begin + 1L) + begin - 1L
    for (t in seq_len(ncol(left))) {
      for (w in seq_len(ncol(right))) {
        acc <- 0
        for (r in rows) acc <- acc + left[r, t] * right[r, w]
        out[t, w, cc] <- acc
      }
    }
    begin <- ends[cc] + 1L
  }
  out
}

# The grid of boxes of side h: box floor(x / h) per coordinate, numbered from
# the lowest held; per box and group the count, the sums in row order of
# alpha_1^i / i! alpha_2^l / l! (each power the one before times alpha, then
# divided by i), and of |alpha|^i (repeated products), alpha the offset from
# the box's centre.
oracle_grid_moments <- function(x, group, k, h, p, powers = 0L) {
  n <- nrow(x)
  m <- ncol(x)
  box <- floor(x / h)
  alpha <- x - (box + 0.5) * h
  low <- apply(box, 2, min)
  span <- as.integer(apply(box, 2, max) - low + 1)
  s2 <- if (m == 2) span[2] else 1L
  cell <- integer(n)
  for (r in seq_len(n)) {
    b2 <- if (m == 2) box[r, 2] - low[2] else 0
    cell[r] <- as.integer((box[r, 1] - low[1]) + span[1] * (b2 + s2 * (group[r] - 1)))
  }
  n_cells <- span[1] * s2 * k
  counts <- array(0, c(span, k))
  for (r in seq_len(n)) counts[cell[r] + 1L] <- counts[cell[r] + 1L] + 1
  scaled_powers <- function(a) {
    out <- numeric(p)
    out[1] <- 1
    for (i in seq_len(p - 1L)) out[i + 1L] <- (out[i] * a) / i
    out
  }
  moments <- NULL
  if (p > 0) {
    p2 <- if (m == 2) p else 1L
    moments <- array(0, if (m == 2) c(span[1], p, span[2], p, k) else c(span[1], p, k))
    rows_of_powers <- function(a) matrix(vapply(a, scaled_powers, numeric(p)), length(a), p,
                                         byrow = TRUE)
    first <- rows_of_powers(alpha[, 1])
    second <- if (m == 2) rows_of_powers(alpha[, 2]) else matrix(1, n, 1)
    for (cc in seq_len(n_cells) - 1L) {
      b1 <- cc %% span[1]
      b2 <- (cc %/% span[1]) %% s2
      g <- cc %/% span[1] %/% s2
      rows <- which(cell == cc)
      for (i in seq_len(p)) {
        for (l in seq_len(p2)) {
          acc <- 0
          for (r in rows) acc <- acc + first[r, i] * second[r, l]
          at <- b1 + span[1] * (i - 1 + p * (b2 + s2 * (l - 1 + p2 * g))) + 1
          moments[at] <- acc
        }
      }
    }
  }
  absolute <- NULL
  if (powers > 0) {
    absolute <- lapply(seq_len(m), function(co) {
      out <- matrix(0, n_cells, powers)
      for (cc in seq_len(n_cells)) {
        for (i in seq_len(powers)) {
          acc <- 0
          for (r in which(cell == cc - 1L)) {
            v <- 1
            for (e in seq_len(i - 1L)) v <- v * abs(alpha[r, co])
            acc <- acc + v
          }
          out[cc, i] <- acc
        }
      }
      out
    })
  }
  largest <- 0
  for (v in abs(alpha) / h) if (v > largest) largest <- v
  list(low = low, span = span, counts = counts, moments = moments, absolute = absolute,
       largest = largest)
}

# out[g, h] = sum over a, b of target[a, g] source[b, h] K1[a1, b1] K2[a2, b2],
# column j of K treated as zero from row used[j] + 1: per source group
# T = K1 S (over j increasing), U = T K2^T (over y increasing), then the sum
# over a in column-major order of target[a, g] U[a].
oracle_bilinear_form_2d <- function(target, source, K1, used1, K2, used2) {
  d1 <- nrow(K1)
  d2 <- nrow(K2)
  block <- d1 * d2
  kt <- length(target) %/% block
  ks <- length(source) %/% block
  out <- matrix(0, kt, ks)
  for (h in seq_len(ks)) {
    S <- matrix(source[(h - 1) * block + seq_len(block)], d1, d2)
    T <- matrix(0, d1, d2)
    for (y in seq_len(d2)) {
      for (j in seq_len(d1)) {
        for (i in seq_len(used1[j])) T[i, y] <- T[i, y] + K1[i, j] * S[j, y]
      }
    }
    U <- matrix(0, d1, d2)
    for (y in seq_len(d2)) {
      for (b in seq_len(used2[y])) {
        for (a in seq_len(d1)) U[a, b] <- U[a, b] + T[a, y] * K2[b, y]
      }
    }
    for (g in seq_len(kt)) {
      acc <- 0
      for (a in seq_len(block)) acc <- acc + target[(g - 1) * block + a] * U[a]
      out[g, h] <- acc
    }
  }
  out
}
