# The tolerance mode's expansion: every entry of the edge-sum matrix (and
# every group's inside weight) from a two-sided Taylor expansion about the
# centres of a grid of boxes, with a certified error bound that is relative
# to each pair's own weight, so that a relative tolerance needs no more than
# cheap lower bounds. ARCHITECTURE.md ("The expansion, step by step") derives
# every bound used here, rounding included. fast_sums() returns NULL where
# the expansion does not pay or cannot certify the tolerance; the caller then
# goes the exact way.
#
# With c = 2 * kernel_factor, box centres z_A, z_B (exact grid points),
# alpha = a - z_A, beta = b - z_B and delta = z_A - z_B,
#   exp(-c |a - b|^2) = v_A(a) v_B(b) exp(2c alpha . beta),
#   v_A(a) = exp(-c (|delta|^2 / 2 + |alpha|^2 + 2 delta . alpha)),
#   v_B(b) = exp(-c (|delta|^2 / 2 + |beta|^2 - 2 delta . beta)),
# and exp(2c alpha . beta) truncated at total degree < p is
# sum over |g| < p of (2c)^|g| / g! alpha^g beta^g, whose error is at most
# X^p / p! e^X times exp(2c alpha . beta), X = 2c |alpha| |beta|: relative to
# the pair's own weight. A pair of cells then costs p-term moment sums.

fast_min_points <- 4000L
fast_max_coords <- 3L
fast_max_order <- 24L
# The most doubles the expansions hold at once: the offsets' moments of all
# cells, and one coordinate's (G p) x (G p) matrix of the tensor expansion.
offsets_max_moments <- 2^25
tensor_max_kernel <- 2^24

# Multi-indices of total degree < p in m coordinates, by degree: each row's
# parent (the index with one less in coordinate `along`), its degree and
# (2c)^|g| / g! without c.
monomial_table <- function(m, p) {
  exponents <- matrix(0L, 1L, m)
  parent <- 0L
  along <- 0L
  if (p >= 2L) {
    last <- 1L
    for (degree in seq_len(p - 1L)) {
      previous <- which(rowSums(exponents) == degree - 1L)
      for (row in previous) {
        # Each index once: raise only coordinates at or after the last raised one.
        first <- if (row == 1L) 1L else max(which(exponents[row, ] > 0L))
        for (k in first:m) {
          e <- exponents[row, ]
          e[k] <- e[k] + 1L
          exponents <- rbind(exponents, e)
          parent <- c(parent, row)
          along <- c(along, k)
        }
      }
    }
  }
  degree <- rowSums(exponents)
  factorials <- apply(exponents, 1L, function(e) prod(factorial(e)))
  list(exponents = unname(exponents), parent = parent, along = along, degree = degree,
       scale = 2^degree / factorials)
}

# The relative truncation error of the expansion at order p for X = 2c r_A r_B.
truncation_ratio <- function(X, p) {
  if (p == 0L) return(rep(Inf, length(X)))
  exp(p * log(X) - lgamma(p + 1) + X) * (1 + 16 * unit_roundoff)
}

# The package's exact call's own distance from the real sum of a group pair:
# each term within exp(760 (m + 4) u) of the real weight (the exponent's
# rounding, relative, for any term above 2^-1076; an absolute 2^-1000 below),
# and its sums of non-negative terms each term through at most `depth`
# roundings.
exact_call_slack <- function(depth, n_coords) {
  (exp((depth + 8 + 760 * (n_coords + 4)) * unit_roundoff) - 1) * (1 + 16 * unit_roundoff)
}

# The rounding depth of the exact inside weight: a part's pair (one term), its
# row of at most 110 columns, the parts' cross sums of at most 110^2 terms,
# then every row of every matrix into one total.
inside_depth <- function(size) {
  parts <- pmin(ceiling(size / inside_part_size), inside_max_parts)
  inside_part_size^2 + 2 * inside_part_size + size + 2 * parts^2 + 16
}

# Few points, a kernel factor of 0 or a tolerance of 0: the exact way,
# decided before anything is computed.
fast_may_pay <- function(grouping, kernel_factor, tolerance) {
  m <- ncol(grouping$points)
  m >= 1L && length(grouping$members) >= 2L && kernel_factor > 0 &&
    tolerance > 0 && (sum(as.double(lengths(grouping$members))) >= fast_min_points || expand_always())
}

# For the tests: the expansion wherever it certifies, paying or not, and
# one of the methods ("tensor", "offsets" or "direct") forced.
expand_always <- function() isTRUE(getOption("Varnholt.expand_always"))
forced_expansion <- function() {
  choice <- getOption("Varnholt.expansion")
  if (is.character(choice) && length(choice) == 1L) choice else ""
}

# The tolerance mode's certified sums, or NULL for the exact way: an
# expansion (one to three coordinates) where it is the cheapest, else the
# direct sums (direct_sums.R) where they pay. `exact_terms` is what the
# exact way would sum (the cut-off's choice included), for the cost
# comparison: a promise, forced only when the inside weights, which the
# exact way always sums, do not settle it.
fast_sums <- function(grouping, kernel_factor, tolerance, with_inside, exact_terms) {
  if (!fast_may_pay(grouping, kernel_factor, tolerance)) return(NULL)
  members <- grouping$members
  sizes <- lengths(members)
  k <- length(members)
  m <- ncol(grouping$points)
  rows <- unlist(members, use.names = FALSE)
  group <- rep.int(seq_len(k), sizes)
  x <- grouping$points[rows, , drop = FALSE]
  if (!is.double(x)) storage.mode(x) <- "double"
  if (!all(is.finite(x))) return(NULL)
  forced <- forced_expansion()
  direct_cost <- if (direct_applies(x, kernel_factor) && !(forced %in% c("tensor", "offsets"))) {
    direct_sums_cost(sizes, m)
  } else Inf
  inside_terms <- if (with_inside) sum(as.double(sizes)^2) / 2 else 0
  exact_floor <- inside_terms * 7e-9
  if (m <= fast_max_coords && forced != "direct") {
    fast <- expansion_sums(grouping, x, group, kernel_factor, tolerance, with_inside, exact_terms,
                           exact_floor, direct_cost)
    if (!is.null(fast) || !is.finite(direct_cost)) return(fast)
  }
  if (!is.finite(direct_cost)) return(NULL)
  pays <- expand_always() || forced == "direct" || direct_cost < 0.5 * inside_terms * exact_term_seconds(m) ||
    direct_cost < 0.5 * exact_terms * exact_term_seconds(m)
  if (!pays) return(NULL)
  direct_sums(x, sizes, kernel_factor, tolerance, with_inside)
}

# The expansions, or NULL where neither pays (against the exact way and the
# direct sums' cost) or certifies the tolerance.
expansion_sums <- function(grouping, x, group, kernel_factor, tolerance, with_inside, exact_terms,
                           exact_floor, direct_cost) {
  points <- grouping$points
  members <- grouping$members
  k <- length(members)
  m <- ncol(points)
  sizes <- lengths(members)
  n <- sum(sizes)
  u <- unit_roundoff
  c2 <- 2 * kernel_factor
  # Boxes of a power-of-two side near 0.8 kernel widths: x / h and the
  # centres (j + 1/2) h are then exact.
  sigma <- 1 / sqrt(c2)
  h <- 2^floor(log2(1.6 * sigma))
  if (!is.finite(h) || h == 0) return(NULL)
  j <- floor(x / h)
  if (!all(abs(j) < 2^40)) return(NULL)
  low <- apply(j, 2L, min)
  span <- apply(j, 2L, max) - low + 1
  if (prod(span) > 2^50) return(NULL)
  stride <- cumprod(c(1, span[-m]))
  box <- as.vector((j - rep(low, each = n)) %*% stride)
  centre <- (j + 0.5) * h
  alpha <- x - centre
  q <- numeric(n)
  for (cc in seq_len(m)) q <- q + alpha[, cc] * alpha[, cc]
  # Cells: one group in one box, numbered by box, then group.
  cell_key <- box * k + (group - 1)
  cell_keys <- sort(unique(cell_key))
  cell <- match(cell_key, cell_keys)
  n_cells <- length(cell_keys)
  cell_box <- cell_keys %/% k
  cell_group <- as.integer(cell_keys %% k) + 1L
  cell_size <- tabulate(cell, n_cells)
  cell_radius <- sqrt(vapply(split(q, cell), max, 0)) * (1 + (m + 10) * u)
  r_max <- max(cell_radius)
  X_max <- 2 * c2 * r_max * r_max * (1 + 4 * u)
  boxes <- sort(unique(cell_box))
  first_cell <- match(boxes, cell_box)
  cells_in_box <- tabulate(match(cell_box, boxes), length(boxes))
  box_coords <- matrix(0, length(boxes), m)
  rest <- boxes
  for (cc in seq_len(m)) {
    box_coords[, cc] <- rest %% span[cc]
    rest <- rest %/% span[cc]
  }

  # Every ordered pair of cells at box offset o (box of A minus box of B).
  cell_pairs_at <- function(o) {
    partner <- box_coords - rep(o, each = nrow(box_coords))
    inside_grid <- rowSums(partner < 0 | partner >= rep(span, each = nrow(partner))) == 0
    partner_key <- as.vector(partner %*% stride)
    b <- match(partner_key, boxes)
    b[!inside_grid] <- NA
    a_box <- which(!is.na(b))
    if (length(a_box) == 0L) return(list(a = integer(), b = integer()))
    b <- b[a_box]
    na <- cells_in_box[a_box]
    nb <- cells_in_box[b]
    times <- na * nb
    a_first <- rep(first_cell[a_box], times)
    b_first <- rep(first_cell[b], times)
    within <- sequence(times) - 1L
    nb_rep <- rep(nb, times)
    list(a = a_first + within %/% nb_rep, b = b_first + within %% nb_rep)
  }
  pair_key <- function(a, b) (cell_group[a] - 1L) * k + cell_group[b]
  by_entry <- function(values, a, b) {
    entry <- numeric(k * k)
    if (length(values) == 0L) return(matrix(entry, k, k, byrow = TRUE))
    keys <- pair_key(a, b)
    totals <- rowsum(values, keys, reorder = TRUE)
    entry[as.integer(rownames(totals))] <- totals[, 1L]
    matrix(entry, k, k, byrow = TRUE)
  }
  twice <- c2
  bound_term_upper <- function(d) term_upper(exponent_lower(squared_distance_lower(d, m), twice))
  bound_term_lower <- function(d) term_lower(exponent_upper(squared_distance_upper(d, m), twice))

  # Offsets: o = 0 and one of each pair o, -o (the first nonzero coordinate
  # positive), within a disc grown until what lies beyond is a bounded zero.
  near <- as.matrix(expand.grid(rep(list(-1:1), m)))
  size_pairs <- outer(as.double(sizes), as.double(sizes))
  # Lower bounds of the exact call's entries from the near cells: every pair
  # of cells A, B is at most |delta| + r_A + r_B apart; a cell against itself
  # has n_A (n_A - 1) distinct pairs. The real lower bounds are added (cell
  # pairs in a fixed order), then shrunk by the exact call's own additions.
  lower_entry <- matrix(0, k, k)
  n_near_pairs <- 0
  for (r in seq_len(nrow(near))) {
    o <- near[r, ]
    pairs <- cell_pairs_at(o)
    if (length(pairs$a) == 0L) next
    distance <- sqrt(sum((o * h)^2)) * (1 + (m + 8) * u) + cell_radius[pairs$a] + cell_radius[pairs$b]
    count <- as.double(cell_size[pairs$a]) * cell_size[pairs$b]
    same <- pairs$a == pairs$b
    count[same] <- count[same] - cell_size[pairs$a][same]
    lower_entry <- lower_entry + by_entry(count * bound_term_lower(distance * (1 + 4 * u)), pairs$a, pairs$b)
    n_near_pairs <- n_near_pairs + length(count)
  }
  lower_entry <- lower_entry * (1 - (n_near_pairs + 16) * u)
  depth <- size_pairs
  diag(depth) <- inside_depth(sizes)
  lower_entry <- pmax(lower_entry * (1 - (depth + 8) * u), 0)
  jensen <- mean_bound_entries(points, grouping, kernel_factor)
  cut_lower_entry <- pmax(lower_entry, jensen)
  diag(cut_lower_entry) <- 0
  rounding <- row_sum_rounding(k)
  margin <- tolerance_margin(tolerance, k)
  cut_low <- row_sums_in_order(cut_lower_entry) * (1 - rounding)
  inside_low <- diag(lower_entry)
  cut_budget <- margin * cut_low
  inside_budget <- if (with_inside) margin * inside_low else rep(Inf, k)
  if (!isTRUE(all(cut_budget > 0)) || !isTRUE(all(inside_budget > 0))) return(NULL)

  # Two expansions: the tensor one (one or two coordinates) and the one per
  # box offset; the cheaper by their cost models, where it pays.
  # The reach: beyond a disc of radius R (in boxes) every pair is at least
  # h sqrt(floor(R^2) + 1) - 2 r_max apart; its weight is a bounded zero
  # taking at most a quarter of each budget.
  beyond_bound <- function(R2) {
    d <- pmax(h * sqrt(R2 + 1) * (1 - (m + 8) * u) - 2 * r_max * (1 + 4 * u), 0) * (1 - 4 * u)
    entry_upper(size_pairs, bound_term_upper(d))
  }
  # The offsets within the reach, their pairs, weights and orders, and the
  # cost model's time (Inf where some order would pass fast_max_order).
  # `nearest`: only o = 0 and the unit offsets, which every reach holds,
  # each with the share it would have if they were all: their orders are
  # then at most their orders in the whole, and the time a floor of its.
  weigh_offsets <- function(nearest = FALSE) {
    none <- list(cost = Inf)
    reach2 <- 1
    while (!nearest) {
      zero <- beyond_bound(reach2)
      if (isTRUE(all(row_sums_in_order(zero) - diag(zero) <= cut_budget / 4)) &&
          isTRUE(all(diag(zero) <= inside_budget / 4))) break
      reach2 <- reach2 + 1
      if (reach2 > 4096) return(none)
    }
    span_reach <- floor(sqrt(reach2))
    grid <- as.matrix(expand.grid(rep(list(-span_reach:span_reach), m)))
    grid <- grid[rowSums(grid * grid) <= reach2, , drop = FALSE]
    leading <- apply(grid, 1L, function(o) { nz <- o[o != 0]; length(nz) == 0L || nz[1L] > 0 })
    grid <- grid[leading, , drop = FALSE]
    grid <- grid[order(rowSums(grid * grid)), , drop = FALSE]

    # Each offset's pairs, the bound on their weight, and its order: the
    # smallest p whose truncation takes no more than its share of half of
    # each budget (an offset whose whole weight fits its share is a bounded
    # zero).
    offsets <- lapply(seq_len(nrow(grid)), function(r) {
      o <- grid[r, ]
      pairs <- cell_pairs_at(o)
      if (length(pairs$a) == 0L) return(NULL)
      centre_distance <- sqrt(sum((o * h)^2))
      d <- pmax(centre_distance * (1 - (m + 8) * u) - (cell_radius[pairs$a] + cell_radius[pairs$b]) * (1 + 4 * u), 0) *
        (1 - 4 * u)
      count <- as.double(cell_size[pairs$a]) * cell_size[pairs$b]
      weight <- by_entry(entry_upper(count, bound_term_upper(d)), pairs$a, pairs$b)
      if (any(o != 0)) weight <- weight + t(weight)
      list(o = o, pairs = pairs, weight = weight)
    })
    offsets <- Filter(Negate(is.null), offsets)
    n_offsets <- length(offsets)
    share_cut <- cut_budget / 2 / n_offsets
    share_inside <- inside_budget / 2 / n_offsets
    orders <- vapply(offsets, function(off) {
      w <- off$weight
      row_weight <- row_sums_in_order(w) - diag(w)
      allowed <- min(share_cut / row_weight, share_inside / diag(w), na.rm = TRUE)
      if (allowed >= 1) return(0L)
      for (p in seq_len(fast_max_order)) {
        if (truncation_ratio(X_max, p) <= min(allowed, 0.25)) return(p)
      }
      NA_integer_
    }, 0L)
    if (anyNA(orders)) return(none)

    # The cost model against the exact way: per point and offset two
    # exponentials and two passes of p-term moments; per exact term ~7 ns.
    table <- monomial_table(m, max(orders, 1L))
    P <- vapply(orders, function(p) sum(table$degree < p), 0)
    # Every offset's moments are held at once, both signs, for every cell.
    if (2 * sum(P) * n_cells > offsets_max_moments) return(none)
    list(cost = 2 * n * sum(P * 3e-9 + (P > 0) * 2e-8) + 5e-3, offsets = offsets, orders = orders,
         n_offsets = n_offsets, table = table, P = P, reach2 = reach2)
  }
  weighed <- NULL
  all_offsets <- function() {
    if (is.null(weighed)) weighed <<- weigh_offsets()
    weighed
  }
  offsets_floor <- weigh_offsets(nearest = TRUE)$cost
  # exact_terms is a promise, costly to force: the inside weights alone,
  # always summed exactly, often settle the comparison.
  exact_cost <- function() max(exact_floor, exact_terms * 7e-9)
  pays <- function(cost) {
    is.finite(cost) && cost < direct_cost && (cost < 0.5 * exact_floor || cost < 0.5 * exact_cost())
  }
  unlimited <- expand_always() || forced_expansion() == "tensor"
  quick_ceiling <- if (unlimited) Inf else min(offsets_floor, 0.5 * exact_floor, direct_cost)
  plan <- if (m <= 2L && forced_expansion() != "offsets") {
    tensor_plan(x, group, k, c2, cut_budget, inside_budget, with_inside,
                if (unlimited) Inf else min(all_offsets()$cost, 0.5 * exact_cost(), direct_cost), quick_ceiling)
  }
  tensor_cost <- if (is.null(plan)) Inf else plan$cost
  # The offsets are weighed in full only where the tensor expansion is not
  # cheaper than their floor.
  offsets_cost <- if (tensor_cost <= offsets_floor) offsets_floor else all_offsets()$cost
  if (!pays(min(tensor_cost, offsets_cost)) && !expand_always()) return(NULL)
  tensor <- NULL
  if (is.finite(tensor_cost) && (tensor_cost <= offsets_cost || forced_expansion() == "tensor")) {
    tensor <- tensor_expansion(x, group, k, c2, plan$h, plan$p, plan$truncation)
  }
  if (is.null(tensor)) {
  weighed <- all_offsets()
  if (!is.finite(weighed$cost) || !(pays(weighed$cost) || expand_always())) return(NULL)
  offsets <- weighed$offsets
  orders <- weighed$orders
  n_offsets <- weighed$n_offsets
  table <- weighed$table
  P <- weighed$P
  reach2 <- weighed$reach2

  # Every offset's moments, computed once, cell by cell: the points sorted
  # by cell, in chunks of whole cells, the monomials alpha^g (each from its
  # parent times one coordinate) against each offset's two weights by one
  # small cross product per cell and order, R's own (a fixed order, whatever
  # BLAS is loaded).
  moments <- offset_moments(alpha, q, cell, cell_size, offsets, orders, table, c2, h)
  coef <- table$scale * c2^table$degree
  sums <- matrix(0, k, k)
  inside <- numeric(k)
  err <- matrix(0, k, k)
  inside_err <- numeric(k)
  magnitude <- matrix(0, k, k)
  inside_magnitude <- numeric(k)
  n_pair_values <- 0
  for (index in seq_len(n_offsets)) {
    off <- offsets[[index]]
    p <- orders[index]
    a <- off$pairs$a
    b <- off$pairs$b
    count <- as.double(cell_size[a]) * cell_size[b]
    zero_part <- p == 0L
    if (zero_part) {
      w <- off$weight
      inside_err <- inside_err + diag(w)
      diag(w) <- 0
      err <- err + w
      next
    }
    o <- off$o
    delta <- o * h
    delta2 <- sum(delta * delta)
    terms <- sum(table$degree < p)
    moments_a <- t(moments$plus[[index]])
    moments_b <- if (all(o == 0)) moments_a else t(moments$minus[[index]])
    phi_bound <- if (all(o == 0)) c2 * r_max^2 else c2 * (delta2 / 2 + r_max^2 + 2 * sqrt(delta2) * r_max)
    value <- numeric(length(a))
    for (g in seq_len(terms)) value <- value + coef[g] * (moments_a[a, g] * moments_b[b, g])
    self <- a == b
    if (any(self)) {
      # A cell against itself: its own pairs (a, a) enter the series with the
      # value exp(-2c |alpha|^2) T_p(2c |alpha|^2); they are taken out, so that
      # only distinct pairs remain; a one-member cell has none.
      y <- 2 * c2 * q
      series <- numeric(n)
      term <- rep(1, n)
      for (i in seq_len(p)) {
        series <- series + term
        term <- term * y / i
      }
      diagonal <- rowsum(exp(-y) * series, cell, reorder = TRUE)[, 1L]
      value[self] <- value[self] - diagonal[a[self]]
      value[self & cell_size[a] == 1L] <- 0
    }
    X <- 2 * c2 * cell_radius[a] * cell_radius[b] * (1 + 4 * u)
    # A pair's term carries both cells' moment sums (n_A and n_B terms).
    path <- as.double(cell_size[a]) + cell_size[b] + terms + 2 * p + 4 * m + 40
    delta_phi <- (2 * m + 12) * u * phi_bound
    rounding_ratio <- ((1 + path * u * 1.01) * exp(2 * delta_phi) - 1) * exp(2 * X) * (1 + 16 * u)
    ratio <- truncation_ratio(X, p) + rounding_ratio
    if (!isTRUE(all(ratio < 0.5))) return(NULL)
    # The rounding of a self pair is relative to all its pairs, its own
    # (n_A of weight 1) included.
    truncation_part <- abs(value) / (1 - ratio) * ratio
    if (any(self)) truncation_part[self] <- truncation_part[self] +
      rounding_ratio[self] * cell_size[a[self]] * 2 * (1 + 16 * u)
    truncation_part[self & cell_size[a] == 1L] <- 0
    entry_value <- by_entry(value, a, b)
    entry_err <- by_entry(truncation_part, a, b)
    entry_abs <- by_entry(abs(value), a, b)
    n_pair_values <- n_pair_values + length(value)
    if (any(o != 0)) {
      entry_value <- entry_value + t(entry_value)
      entry_err <- entry_err + t(entry_err)
      entry_abs <- entry_abs + t(entry_abs)
    }
    inside <- inside + diag(entry_value)
    inside_err <- inside_err + diag(entry_err)
    inside_magnitude <- inside_magnitude + diag(entry_abs)
    diag(entry_value) <- diag(entry_err) <- diag(entry_abs) <- 0
    sums <- sums + entry_value
    err <- err + entry_err
    magnitude <- magnitude + entry_abs
  }
  # What lies beyond the disc, the additions of the pair values into the
  # entries (any order, every value through at most as many roundings as
  # there were values and offsets), and the exact call's own rounding.
  zero <- beyond_bound(reach2)
  aggregation <- (n_pair_values + 2 * n_offsets + 8) * u * 1.01
  err <- (err + magnitude * aggregation + zero) * (1 + 16 * u)
  diag(err) <- 0
  inside_err <- (inside_err + inside_magnitude * aggregation + diag(zero)) * (1 + 16 * u)
  } else {
    sums <- tensor$sums
    diag(sums) <- 0
    err <- tensor$err
    diag(err) <- 0
    inside <- tensor$inside
    inside_err <- tensor$inside_err
    h <- tensor$h
    orders <- tensor$p
    n_offsets <- 0L
    P <- tensor$p^m
  }
  certified <- certified_entries(sums, err, inside, inside_err, sizes, m, tolerance, with_inside,
                                 cut_lower_entry, inside_low)
  if (is.null(certified)) return(NULL)
  c(certified, list(box_side = h, orders = orders, n_offsets = n_offsets, moment_columns = sum(P),
                    method = if (is.null(tensor)) "offsets" else "tensor"))
}

# Each entry's interval and error bound from an approximation `sums` (its
# diagonal unused) within `err` of the real sums, and `inside` within
# `inside_err` of the real inside weights: widened by the exact call's own
# distance from the real sums, so that they bound the exact call's results.
# NULL unless the promise holds: each row's bounds within the tolerance of
# a lower bound of its exact row sum (the larger of the interval's and
# `cut_lower_entry`), each inside weight's likewise.
certified_entries <- function(sums, err, inside, inside_err, sizes, m, tolerance, with_inside,
                              cut_lower_entry, inside_low) {
  u <- unit_roundoff
  k <- length(sizes)
  rounding <- row_sum_rounding(k)
  margin <- tolerance_margin(tolerance, k)
  size_pairs <- outer(as.double(sizes), as.double(sizes))
  entry_slack <- exact_call_slack(size_pairs, m)
  upper_real <- (sums + err) * (1 + 4 * u)
  bound <- (err + entry_slack * upper_real + size_pairs * absolute_slack) * (1 + 8 * u)
  diag(bound) <- 0
  inside_slack <- exact_call_slack(inside_depth(sizes), m)
  inside_bound <- (inside_err + inside_slack * (inside + inside_err) * (1 + 4 * u) +
                     as.double(sizes)^2 * absolute_slack) * (1 + 8 * u)
  lower <- pmax((sums - bound) * (1 - 4 * u), 0)
  upper <- (sums + bound) * (1 + 4 * u)
  diag(lower) <- diag(upper) <- 0
  inside_lower <- pmax((inside - inside_bound) * (1 - 4 * u), 0)
  inside_upper <- (inside + inside_bound) * (1 + 4 * u)
  row_low <- row_sums_in_order(pmax(lower, cut_lower_entry)) * (1 - rounding)
  fits <- row_sums_in_order(bound) * (1 + rounding) <= margin * row_low
  if (with_inside) fits <- fits & inside_bound * (1 + rounding) <= margin * pmax(inside_lower, inside_low)
  if (!isTRUE(all(fits))) return(NULL)
  diag(sums) <- 0
  list(sums = sums, lower = lower, upper = upper, bound = bound, inside = inside,
       inside_lower = inside_lower, inside_upper = inside_upper)
}

# Each active offset's moments of the cells, as terms x cells matrices:
# plus[[o]][g, A] = sum over a in A of exp(-c (|delta|^2 / 2 + |alpha|^2 +
# 2 delta . alpha)) alpha^g, minus[[o]] with -delta. Offsets of one order
# share a pass: per chunk of cells the weights of all of them at once, then
# per cell crossprod(monomials, weights), summed in row order over the cell.
offset_moments <- function(alpha, q, cell, cell_size, offsets, orders, table, c2, h,
                           chunk_points = 32768) {
  m <- ncol(alpha)
  n_cells <- length(cell_size)
  sorted <- order(cell)
  alpha <- alpha[sorted, , drop = FALSE]
  q <- q[sorted]
  cell_end <- cumsum(as.double(cell_size))
  cell_begin <- cell_end - cell_size
  plus <- minus <- vector("list", length(offsets))
  active <- which(orders > 0L)
  if (length(active) == 0L) return(list(plus = plus, minus = minus))
  order_values <- sort(unique(orders[active]), decreasing = TRUE)
  terms_of <- vapply(order_values, function(p) sum(table$degree < p), 0)
  n_mono <- max(terms_of)
  stores <- lapply(seq_along(order_values), function(v) {
    list(plus = array(0, c(terms_of[v], sum(orders[active] == order_values[v]), n_cells)),
         minus = array(0, c(terms_of[v], sum(orders[active] == order_values[v]), n_cells)))
  })
  # Chunks of whole cells of about chunk_points points.
  chunk_of <- floor(cell_begin / chunk_points)
  for (chunk in unique(chunk_of)) {
    in_chunk <- which(chunk_of == chunk)
    first_row <- cell_begin[in_chunk[1L]]
    rows <- seq.int(first_row + 1, cell_end[in_chunk[length(in_chunk)]])
    al <- alpha[rows, , drop = FALSE]
    qq <- q[rows]
    n_rows <- length(rows)
    mono <- matrix(1, n_rows, n_mono)
    for (g in seq_len(n_mono)[-1L]) mono[, g] <- mono[, table$parent[g]] * al[, table$along[g]]
    for (v in seq_along(order_values)) {
      same <- active[orders[active] == order_values[v]]
      terms <- terms_of[v]
      n_same <- length(same)
      # Columns 1..n_same the weights with +delta, then those with -delta.
      weight <- matrix(0, n_rows, 2L * n_same)
      for (s in seq_len(n_same)) {
        delta <- offsets[[same[s]]]$o * h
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
      both <- cell_cross_products(mono[, seq_len(terms), drop = FALSE], weight,
                                  cell_end[in_chunk] - first_row)
      stores[[v]]$plus[, , in_chunk] <- both[, seq_len(n_same), , drop = FALSE]
      stores[[v]]$minus[, , in_chunk] <- both[, n_same + seq_len(n_same), , drop = FALSE]
    }
  }
  for (v in seq_along(order_values)) {
    same <- active[orders[active] == order_values[v]]
    for (s in seq_along(same)) {
      plus[[same[s]]] <- matrix(stores[[v]]$plus[, s, ], nrow = terms_of[v])
      minus[[same[s]]] <- matrix(stores[[v]]$minus[, s, ], nrow = terms_of[v])
    }
  }
  list(plus = plus, minus = minus)
}

# The tensor expansion: per coordinate, the Taylor series of exp(-c y^2)
# about each box offset delta_j, truncated at degree < p, with y_j =
# alpha_j - beta_j split by the binomial theorem, so that the sources' and
# targets' moments are those of the boxes alone (once per box and group) and
# an entry is a bilinear form of them through one matrix per coordinate
# (ARCHITECTURE.md, "The expansion, step by step", steps 10-14). Returns the
# entries (target group by row), the inside weights and their error bounds
# against the real sums at the given points, or NULL.
tensor_expansion <- function(x, group, k, c2, h, p, truncation) {
  u <- unit_roundoff
  m <- ncol(x)
  # The moments, laid out (box_1, i_1, ..., box_m, i_m, group): per box and
  # group the sums over its points, in row order, of alpha_1^i / i! times
  # alpha_2^l / l! (of alpha_1^i / i! alone in one coordinate).
  grid <- grid_moments(x, group, k, h, p)
  if (is.null(grid) || !(grid$largest <= 0.5)) return(NULL)
  span <- grid$span
  moments <- grid$moments
  counts <- grid$counts
  key_max <- max(counts)
  old <- options(matprod = "internal")
  on.exit(options(old), add = TRUE)
  # Per coordinate: the derivatives d_n(s h) = f^(n)(s h), f(y) = exp(-c y^2),
  # by f^(n+1) = -2c (y f^(n) + n f^(n-1)), with their rounding e_n.
  coordinate <- lapply(seq_len(m), function(cc) {
    G <- span[cc]
    shifts <- seq.int(-(G - 1L), G - 1L)
    delta <- shifts * h
    exponent <- c2 * (delta * delta)
    d <- e <- matrix(0, length(shifts), p)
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
    if (!all(is.finite(d)) || !all(is.finite(e))) return(NULL)
    # The moments' matrix, indices (box, i) with the box fastest:
    # K[(a, i), (b, l)] = d_{i+l}((a - b) h) (-1)^l, zero unless i + l < p.
    kernel <- matrix(0, G * p, G * p)
    for (l in 0:(p - 1L)) {
      reached <- seq_len((p - l) * G)
      for (b in seq_len(G)) {
        column <- d[seq_len(G) - b + G, seq_len(p - l) + l, drop = FALSE]
        kernel[reached, l * G + b] <- if (l %% 2L == 1L) -column else column
      }
    }
    kernel <- list(kernel, G = G, p = p)
    # The bounds' scalars per shift.
    scale <- h^(0:(p - 1L)) / factorial(0:(p - 1L)) * (1 + 4 * p * u)
    nearest <- pmax(abs(shifts) - 1, 0) * h
    weight_up <- exp(-c2 * (nearest * nearest) * (1 - 4 * u)) * (1 + 8 * u) + absolute_slack
    list(kernel = kernel, weight = toeplitz_of(weight_up, G),
         magnitude = toeplitz_of(as.vector(abs(d) %*% scale) * (1 + 4 * p * u), G),
         rounding = toeplitz_of(as.vector(e %*% scale) * (1 + 4 * p * u), G),
         largest = max(abs(d)) + max(e))
  })
  if (any(vapply(coordinate, is.null, NA))) return(NULL)
  values <- bilinear_form(moments, moments, lapply(coordinate, `[[`, "kernel"))
  if (!all(is.finite(values))) return(NULL)
  # The bounds, as sums over pairs of boxes of products of per-coordinate
  # factors: each a bilinear form of the counts.
  of_counts <- function(parts) bilinear_form(counts, counts, lapply(seq_len(m), function(cc) coordinate[[cc]][[parts[cc]]]))
  subsets <- as.matrix(expand.grid(rep(list(c(FALSE, TRUE)), m)))[-1L, , drop = FALSE]
  mixed <- function(on, off) {
    total <- matrix(0, k, k)
    for (r in seq_len(nrow(subsets))) total <- total + of_counts(ifelse(subsets[r, ], on, off))
    total
  }
  gamma_moment <- (2 * p * m + key_max + 8) * u * 1.01
  gamma_form <- (sum(span * p) + prod(span) * p^m + 8 * m + 8) * u * 1.01
  lambda <- sum(2 * c2 * u * h * h * span) * 1.01
  magnitude <- of_counts(rep("magnitude", m))
  perturbation <- expm1(lambda) * 1.01 * of_counts(rep("weight", m))
  rounding <- mixed("rounding", "magnitude") * (1 + gamma_moment)^2 +
    (2 * gamma_moment + gamma_moment^2 + gamma_form * (1 + gamma_moment)^2) * magnitude
  pairs <- outer(tabulate(group, k), tabulate(group, k))
  underflow <- pairs * 2^-1000 * p^(2 * m) *
    prod(vapply(coordinate, `[[`, 0, "largest")) * max(1, h / 2)^(2 * m * p)
  fudge <- 1 + 4 * (sum(span) + prod(span) + 16) * u
  err <- (truncation + perturbation + rounding + underflow) * fudge * (1 + 16 * u)
  sizes <- tabulate(group, k)
  inside <- diag(values) - sizes
  inside_err <- (diag(err) + 2 * u * abs(diag(values))) * (1 + 4 * u)
  list(sums = values, err = err, inside = inside, inside_err = inside_err, p = p, h = h)
}

# sum over a, b of target[a, g] source[b, h] prod_j K_j[a_j, b_j] for arrays
# laid out (index_1, ..., index_m, group), m = 1 or 2, R's own products.
# A kernel is a matrix, or the tensor expansion's list(K, G, p), whose block
# of rows for i meets only the first p - i blocks of columns.
bilinear_form <- function(target, source, kernels) {
  factors <- lapply(kernels, kernel_matrix)
  if (length(factors) == 1L) factors[[2L]] <- list(matrix(1, 1L, 1L), used = 1L)
  .Call("bilinear_form_2d", target, source, factors[[1L]][[1L]], factors[[1L]]$used,
        factors[[2L]][[1L]], factors[[2L]]$used, PACKAGE = "Varnholt")
}

# The tensor expansion's box side and order: for each of two sides near the
# kernel's width, the smallest p whose worst-case truncation bound takes at
# most half of every budget; the side of the smaller estimated time
# (seconds), then p lowered while the bound from the moments held fits. NULL
# when it cannot cost under `ceiling`, a promise not forced when the cost is
# under `quick_ceiling`.
tensor_plan <- function(x, group, k, c2, cut_budget, inside_budget, with_inside, ceiling = Inf,
                        quick_ceiling = ceiling) {
  n <- nrow(x)
  m <- ncol(x)
  sigma <- 1 / sqrt(c2)
  candidates <- list()
  for (h in 2^(floor(log2(sigma)) + c(-1, 0))) {
    if (!is.finite(h) || h == 0) next
    grid <- grid_moments(x, group, k, h, 0L)
    if (is.null(grid) || prod(grid$span * 1) > 4096) next
    span <- grid$span
    counts <- grid$counts
    forms <- lapply(seq_len(m), function(cc) {
      G <- span[cc]
      shifts <- seq.int(-(G - 1L), G - 1L)
      nearest <- pmax(abs(shifts) - 1, 0) * h
      list(weight = toeplitz_of(exp(-c2 * nearest^2) * 1.01, G), half = toeplitz_of(exp(-c2 * nearest^2 / 2) * 1.01, G))
    })
    of_counts <- function(parts) bilinear_form(counts, counts, lapply(seq_len(m), function(cc) forms[[cc]][[parts[cc]]]))
    shapes <- if (m == 1L) list(list(parts = "half", power = 1)) else
      list(list(parts = c("half", "weight"), power = 1), list(parts = c("weight", "half"), power = 1),
           list(parts = c("half", "half"), power = 2))
    shape_forms <- lapply(shapes, function(s) of_counts(s$parts))
    chosen <- NA
    for (p in 4:40) {
      rho <- 1.1 * exp(p * log(sqrt(2 * c2) * h) - lgamma(p + 1) / 2)
      total <- matrix(0, k, k)
      for (s in seq_along(shapes)) total <- total + rho^shapes[[s]]$power * shape_forms[[s]]
      off <- total
      diag(off) <- 0
      fits <- isTRUE(all(rowSums(off) <= cut_budget / 2))
      if (with_inside) fits <- fits && isTRUE(all(diag(total) <= inside_budget / 2))
      if (fits) { chosen <- p; break }
    }
    if (is.na(chosen) || max(span * chosen)^2 > tensor_max_kernel) next
    candidates[[length(candidates) + 1L]] <- list(h = h, p = chosen, span = span, counts = counts,
                                                  cost = tensor_cost(n, m, k, span, chosen, counts))
  }
  if (length(candidates) == 0L) return(NULL)
  best <- candidates[[which.min(vapply(candidates, `[[`, 0, "cost"))]]
  # Not worth the moments' bound when even a much lower order would not pay.
  lowest_cost <- tensor_cost(n, m, k, best$span, max(2, best$p - 6), best$counts)
  if (lowest_cost > quick_ceiling && lowest_cost > ceiling) return(NULL)
  h <- best$h
  chosen <- best$p
  span <- best$span
  counts <- best$counts
  # Then down from there while the bound from the moments held still fits.
  bound_of <- truncation_bounds(x, group, k, c2, h, chosen)
  if (is.null(bound_of)) return(NULL)
  p <- NA
  for (q in chosen:2) {
    total <- bound_of(q)
    off <- total
    diag(off) <- 0
    fits <- isTRUE(all(rowSums(off) <= cut_budget / 2))
    if (with_inside) fits <- fits && isTRUE(all(diag(total) <= inside_budget / 2))
    if (!fits) break
    p <- q
    truncation <- total
  }
  if (is.na(p)) return(NULL)
  list(h = h, p = p, cost = tensor_cost(n, m, k, span, p, counts), truncation = truncation)
}

# The tensor expansion's time in seconds: powers, moments, the bilinear
# forms (half of each matrix is zero) and a cross product per box and group.
tensor_cost <- function(n, m, k, span, p, counts) {
  conv <- sum(vapply(seq_len(m), function(cc) (span[cc] * p)^2 * prod(span[-cc] * p) * k, 0))
  (2 * n * p^m + n * p * m * 4 + conv + 2 * prod(span) * p^m * k * k) * 0.4e-9 +
    sum(counts > 0) * 1e-6 + 5e-3
}

# Bounds of the tensor expansion's truncation summed over all pairs, from the
# absolute moments the boxes hold: per coordinate the pair's remainder is at
# most 1.09 (2c)^(p/2) / sqrt(p!) |y_j|^p exp(-c d_j^2 / 2), and |y_j|^p <=
# sum_i choose(p, i) |alpha_j|^i |beta_j|^(p - i). Returns a function of p
# (p <= p_max) giving the k x k matrix of bounds, or NULL for a grid too
# large for its moments.
truncation_bounds <- function(x, group, k, c2, h, p_max) {
  u <- unit_roundoff
  m <- ncol(x)
  grid <- grid_moments(x, group, k, h, 0L, p_max + 1L)
  if (is.null(grid)) return(NULL)
  span <- grid$span
  counts <- as.vector(grid$counts)
  slack <- 1 + 2 * (p_max + max(counts) + 8) * u
  absolute <- lapply(grid$absolute, function(sums) sums * slack + counts * absolute_slack)
  near <- lapply(seq_len(m), function(cc) {
    G <- span[cc]
    shifts <- seq.int(-(G - 1L), G - 1L)
    nearest <- pmax(abs(shifts) - 1, 0) * h
    list(weight = toeplitz_of(exp(-c2 * (nearest * nearest) * (1 - 4 * u)) * (1 + 8 * u) + absolute_slack, G),
         half = exp(-c2 * (nearest * nearest) / 2 * (1 - 4 * u)) * (1 + 8 * u) + absolute_slack)
  })
  # Per coordinate the absolute moments with their power index beside that
  # coordinate's box index (box fastest), so that the powers up to p are a
  # leading slice; and the two-coordinate term, the same for every p.
  spread <- lapply(seq_len(m), function(cc) {
    A <- aperm(array(absolute[[cc]], c(span, k, p_max + 1L)), append(seq_len(m + 1L), m + 2L, after = cc))
    dims <- c(span, k)
    dims[cc] <- (p_max + 1L) * span[cc]
    array(A, dims)
  })
  both <- if (m == 2L) {
    bilinear_form(grid$counts, grid$counts, lapply(seq_len(m), function(dd) toeplitz_of(near[[dd]]$half, span[dd])))
  }
  function(p) {
    rho <- 1.09 * exp((p / 2) * log(2 * c2) - lgamma(p + 1) / 2) * (1 + 1e-9)
    binom <- choose(p, 0:p)
    total <- matrix(0, k, k)
    for (cc in seq_len(m)) {
      G <- span[cc]
      power <- function(i) {
        rows <- i * G + seq_len(G)
        if (m == 1L) spread[[cc]][rows, , drop = FALSE] else if (cc == 1L) {
          spread[[cc]][rows, , , drop = FALSE]
        } else {
          spread[[cc]][, rows, , drop = FALSE]
        }
      }
      # Sum over i of choose(p, i) times the form of the targets' i-th
      # absolute moments with the sources' (p - i)-th, through exp(-c d^2 / 2)
      # in this coordinate and the weight bound in the other.
      kernels <- lapply(seq_len(m), function(dd) near[[dd]]$weight)
      kernels[[cc]] <- toeplitz_of(near[[cc]]$half, G)
      form <- matrix(0, k, k)
      for (i in 0:p) form <- form + binom[i + 1L] * bilinear_form(power(i), power(p - i), kernels)
      total <- total + rho * form
    }
    if (m == 2L) total <- total + (rho * h^p)^2 * both
    total * (1 + 4 * ((p + 1) * sum(span) + prod(span) * (p + 1) + 32) * u)
  }
}

# The G x G matrix of a function of the box shift a - b, v holding its
# values at shifts -(G - 1) .. G - 1.
toeplitz_of <- function(v, G) matrix(v[outer(seq_len(G), seq_len(G), "-") + G], G, G)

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

# The native fixed-order products (by name: they are exported, not
# registered). Per cell of consecutive rows, crossprod(left[rows, ],
# right[rows, ]) summed in row order, as a n_left x n_right x cells array.
cell_cross_products <- function(left, right, ends) {
  .Call("cell_cross_products", left, right, as.integer(ends), PACKAGE = "Varnholt")
}

# Per box of side h (a power of two) and group: the points' count, the sums
# in row order of their offsets' powers from the box's centre (order p, see
# tensor_expansion()) and of their absolute values' powers (`powers` of
# them). NULL where a box lies 2^40 sides from 0 or more, or the grid is
# too large.
grid_moments <- function(x, group, k, h, p, powers = 0L) {
  .Call("grid_moments", x, as.integer(group), as.integer(k), as.double(h), as.integer(p),
        as.integer(powers), PACKAGE = "Varnholt")
}
