# The definitions written out as plain R loops of scalar double arithmetic
# (never sum(), which accumulates in long double): the reference every
# result is compared with by identical().

# identical() tells NA from NaN; expect_identical() of the third edition
# compares through waldo, which does not, so results are compared here.
expect_exact <- function(object, expected, label = NULL) {
  if (identical(object, expected)) return(invisible(succeed()))
  why <- all.equal(object, expected, tolerance = 0)
  if (is.double(object) && is.double(expected) && length(object) == length(expected)) {
    at <- which(!mapply(identical, as.vector(object), as.vector(expected)))
    if (length(at) > 0) {
      at <- utils::head(at, 5)
      why <- c(why, sprintf("[%d] is %s, not %s", at, format(as.vector(object)[at], digits = 17),
                            format(as.vector(expected)[at], digits = 17)))
    }
  }
  fail(paste0(if (is.null(label)) "result" else label, " is not identical to what was expected:\n",
              paste(setdiff(why, "TRUE"), collapse = "\n")))
}

oracle_squared_distance <- function(x, p, q) {
  acc <- 0
  for (cc in seq_len(ncol(x))) {
    d <- x[p, cc] - x[q, cc]
    acc <- acc + d * d
  }
  acc
}

# S from point p to each of the points qs: the coordinates are visited in
# order and every lane is its own scalar accumulator (R's vector arithmetic is
# elementwise double), so this is the scalar loop run for several q at once.
oracle_squared_distances <- function(x, p, qs) {
  acc <- numeric(length(qs))
  for (cc in seq_len(ncol(x))) {
    d <- x[p, cc] - x[qs, cc]
    acc <- acc + d * d
  }
  acc
}

oracle_edge_sum <- function(x, groups, a, b, cutoff_scale, kernel_factor, betaa) {
  ga <- groups[[a]]
  gb <- groups[[b]]
  twice <- 2 * kernel_factor
  s_rep <- oracle_squared_distance(x, ga[[1]][1], gb[[1]][1])
  if (isTRUE(sqrt(s_rep) > cutoff_scale * betaa)) {
    pairs <- as.double(length(ga[[2]])) * as.double(length(gb[[2]]))
    return(pairs / exp(s_rep * twice))
  }
  acc <- 0
  for (p in ga[[2]]) {
    terms <- 1 / exp(oracle_squared_distances(x, p, gb[[2]]) * twice)
    for (term in terms) acc <- acc + term
  }
  acc
}

oracle_conductance <- function(group_set, points, kernel_factor, betaa) {
  x <- points
  storage.mode(x) <- "double"
  kernel_factor <- as.double(kernel_factor)[1]
  betaa <- as.double(betaa)[1]
  groups <- group_set[[3]]
  k <- length(groups)
  out <- matrix(0, k, k)
  for (i in seq_len(k)) {
    for (j in seq_len(k)) {
      if (i != j) {
        out[i, j] <- oracle_edge_sum(x, groups, i, j, group_set[[1]][1],
                                     kernel_factor, betaa)
      }
    }
  }
  out
}

oracle_row_maxima <- function(m) {
  storage.mode(m) <- "double"
  out <- numeric(nrow(m))
  for (i in seq_len(nrow(m))) {
    if (ncol(m) == 0) {
      out[i] <- -Inf
      next
    }
    best <- m[i, 1]
    for (j in seq_len(ncol(m))[-1]) {
      if (isTRUE(m[i, j] > best)) best <- m[i, j]
    }
    out[i] <- best
  }
  out
}

# A group set as the routine reads it: cut-off scale at [[1]], the groups at
# [[3]]; [[2]] and [[4]] are carried but unused.
group_set_of <- function(groups, cutoff_scale = 1) {
  list(as.double(cutoff_scale), 0L, groups, 0L)
}

group_of <- function(representative, members) {
  list(as.integer(representative), as.integer(members))
}

# Points scattered in clusters, and groups drawn from them with members in
# random order and representatives that need not be members.
random_fixture <- function(seed, n_points, n_coords, k, spread = 3) {
  set.seed(seed)
  centres <- matrix(rnorm(k * n_coords, sd = spread), k, n_coords)
  owner <- sample(k, n_points, replace = TRUE)
  points <- centres[owner, , drop = FALSE] +
    matrix(rnorm(n_points * n_coords, sd = 0.5), n_points, n_coords)
  groups <- lapply(seq_len(k), function(g) {
    rows <- which(owner == g)
    members <- rows[sample.int(length(rows))]
    group_of(sample(n_points, 1), members)
  })
  list(points = points, groups = groups)
}

conductance <- function(group_set, points, kernel_factor = 0.5, betaa = 4) {
  .Call("conductance_computation", group_set, points, kernel_factor, betaa,
        PACKAGE = "Varnholt")
}

maximum_of_rows_call <- function(m) .Call("maximum_of_rows", m, PACKAGE = "Varnholt")

with_gctorture <- function(expr) {
  old <- gctorture(TRUE)
  on.exit(gctorture(old), add = TRUE)
  expr
}

# The default representative written out: the mean of the members without an
# NA or NaN coordinate (each coordinate summed in member order, then divided
# by their count), the member with the least squared distance to it, ties to
# the first, a NaN distance losing unless all are NaN (then the first member).
oracle_nearest_to_mean <- function(x, members) {
  storage.mode(x) <- "double"
  complete <- integer()
  for (r in members) if (!anyNA(x[r, ])) complete <- c(complete, r)
  centre <- numeric(ncol(x))
  for (cc in seq_len(ncol(x))) {
    acc <- 0
    for (r in complete) acc <- acc + x[r, cc]
    centre[cc] <- acc / length(complete)
  }
  best <- members[1]
  best_distance <- NaN
  for (r in members) {
    acc <- 0
    for (cc in seq_len(ncol(x))) {
      d <- x[r, cc] - centre[cc]
      acc <- acc + d * d
    }
    if (!is.na(acc) && (is.na(best_distance) || acc < best_distance)) {
      best <- r
      best_distance <- acc
    }
  }
  best
}

# A group's inside weight as conductance() defines it: p = min(ceiling(n /
# 110), 1024) parts of consecutive members; every part paired with itself,
# then the parts' cross sums row by row, all summed from 0 in that order;
# less n, each point's weight with itself being 1.
oracle_inside_weight <- function(x, members, kernel_factor) {
  storage.mode(x) <- "double"
  n <- length(members)
  if (n < 2) return(0)
  p <- min(ceiling(n / 110), 1024)
  ends <- floor(seq_len(p) * n / p)
  starts <- c(1, ends[-p] + 1)
  all <- 0
  # Each part's distinct pairs, row by row, never a point with itself.
  for (a in seq_len(p)) {
    part <- members[starts[a]:ends[a]]
    for (r in part) {
      row <- 0
      for (cc in part) {
        if (cc != r) row <- row + oracle_edge_sum(x, list(group_of(r, r), group_of(cc, cc)), 1, 2, Inf, kernel_factor, 4)
      }
      all <- all + row
    }
  }
  parts <- lapply(seq_len(p), function(a) group_of(members[starts[a]], members[starts[a]:ends[a]]))
  for (a in seq_len(p)) {
    row <- 0
    for (b in seq_len(p)) if (b != a) row <- row + oracle_edge_sum(x, parts, a, b, Inf, kernel_factor, 4)
    all <- all + row
  }
  all
}

# The table conductance() returns, from the edge-sum matrix and the inside
# weights, with plain loops.
oracle_conductance_table <- function(sums, inside, sizes) {
  k <- length(sizes)
  cut <- numeric(k)
  for (i in seq_len(k)) for (j in seq_len(k)) cut[i] <- cut[i] + sums[i, j]
  volume <- inside + cut
  conductance <- numeric(k)
  for (i in seq_len(k)) {
    rest <- 0
    for (j in seq_len(k)) if (j != i) rest <- rest + volume[j]
    conductance[i] <- min(cut[i] / min(volume[i], rest), 1)
  }
  list(size = sizes, inside = inside, cut = cut, volume = volume, conductance = conductance,
       cut_ratio = cut / volume)
}
