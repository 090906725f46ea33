# The per-offset expansion's plan, made before any moment is computed: how
# far from its box a pair may lie before it is a bounded zero (the reach),
# the box offsets within it, each offset's order from the bound on its
# pairs' weight, and what the per-offset expansion would then cost and
# hold. An offset whose whole weight fits its share of the budgets is a
# bounded zero.

# The highest order any offset is given, and the most moments the
# per-offset expansion computes in all; what it holds at once beside the
# k x k matrices is also kept within held_doubles() (R/work_estimates.R).
fast_max_order <- 24L
per_offset_max_moments <- 2^25

# The bound on a pair's weight beyond a reach of R2 (in boxes squared):
# every pair is at least h sqrt(floor(R2) + 1) - 2 r_max apart.
beyond_term <- function(grid, R2, c2) {
  u <- unit_roundoff
  m <- grid$m
  d <- pmax(grid$h * sqrt(R2 + 1) * (1 - (m + 8) * u) - 2 * grid$r_max * (1 + 4 * u), 0) * (1 - 4 * u)
  term_upper(exponent_lower(squared_distance_lower(d, m), c2))
}
beyond_bound <- function(grid, R2, c2, size_pairs) entry_upper(size_pairs, beyond_term(grid, R2, c2))

# The smallest R2 (up to 4096, else NA) whose weight beyond takes at most a
# quarter of each budget: the first R2 for which, with zero =
# beyond_bound(R2), isTRUE(all(row_sums_in_order(zero) - diag(zero) <=
# cut / 4)) && isTRUE(all(diag(zero) <= inside / 4)). That decision is
# taken here without the k x k matrix: a row whose estimate lies farther
# from its budget than the rounding of both (4 (k + 16) u of the row's
# whole sum, twice what it can be, and 2^-1020 for the subnormal range; a
# term is at least 2^-1000) is decided by it, any other summed as
# row_sums_in_order() sums it.
offsets_reach <- function(grid, budgets, c2) {
  u <- unit_roundoff
  k <- grid$k
  size_pairs <- budgets$size_pairs
  scaled <- size_pairs * exp(size_pairs * u) * (1 + 8 * u)
  whole <- rowSums(scaled)
  off <- whole - diag(scaled)
  rm(scaled)
  cut <- budgets$cut / 4
  inside <- budgets$inside / 4
  own <- diag(size_pairs)
  for (R2 in 1:4096) {
    term <- beyond_term(grid, R2, c2)
    estimate <- term * off
    slack <- 4 * (k + 16) * u * (term * whole) + 2^-1020
    if (all(is.finite(estimate)) && all(is.finite(slack))) {
      sure <- estimate + slack < cut
      refuted <- estimate - slack > cut
      fits <- !any(refuted)
      for (i in which(!(sure | refuted))) {
        if (!fits) break
        zero <- entry_upper(size_pairs[i, ], term)
        total <- 0
        for (v in zero) total <- total + v
        fits <- isTRUE(total - zero[i] <= cut[i])
      }
    } else {
      zero <- entry_upper(size_pairs, term)
      fits <- isTRUE(all(row_sums_in_order(zero) - diag(zero) <= cut))
    }
    if (fits && isTRUE(all(entry_upper(own, term) <= inside))) return(R2)
    let_interrupts_in()
  }
  NA_integer_
}

# The offsets within the reach: o = 0 and one of each pair o, -o (the first
# nonzero coordinate positive), by increasing |o|.
offsets_within <- function(reach2, m) {
  span_reach <- floor(sqrt(reach2))
  offsets <- as.matrix(expand.grid(rep(list(-span_reach:span_reach), m)))
  offsets <- offsets[rowSums(offsets * offsets) <= reach2, , drop = FALSE]
  leading <- rep(NA, nrow(offsets))
  for (cc in seq_len(m)) {
    open <- is.na(leading) & offsets[, cc] != 0
    leading[open] <- offsets[open, cc] > 0
  }
  offsets <- offsets[is.na(leading) | leading, , drop = FALSE]
  offsets[order(rowSums(offsets * offsets)), , drop = FALSE]
}

# The upper bound of the weight of all point pairs of cells a, b whose
# centres are at least `centre_distance` apart: n_A n_B t_upper(|delta| -
# r_A - r_B).
pair_weight_upper <- function(grid, centre_distance, a, b, c2) {
  u <- unit_roundoff
  m <- grid$m
  d <- pmax(centre_distance * (1 - (m + 8) * u) - (grid$cell_radius[a] + grid$cell_radius[b]) * (1 + 4 * u), 0) *
    (1 - 4 * u)
  count <- as.double(grid$cell_size[a]) * grid$cell_size[b]
  entry_upper(count, term_upper(exponent_lower(squared_distance_lower(d, m), c2)))
}

# Per entry the bound on the weight of an offset's pairs, both orders for
# o != 0, summed in pair order.
offset_weight <- function(grid, o, c2) {
  centre_distance <- sqrt(sum((o * grid$h)^2))
  totals <- offset_totals(grid, o, function(a, b) {
    list(weight = pair_weight_upper(grid, centre_distance, a, b, c2))
  })$weight
  if (any(o != 0)) mirrored(totals, grid$k) else totals
}

# The offsets within the reach, their orders and the cost model's time (Inf
# where some order would pass fast_max_order, or the account cannot pay for
# the weighing). `nearest`: only o = 0 and the unit offsets, which every
# reach holds, each with the share it would have if they were all: their
# orders are then at most their orders in the whole, and the time a floor
# of its.
weigh_offsets <- function(grid, budgets, c2, account, nearest = FALSE) {
  none <- list(cost = Inf)
  k <- grid$k
  m <- grid$m
  reach2 <- if (nearest) 1L else offsets_reach(grid, budgets, c2)
  if (is.na(reach2)) return(none)
  candidates <- offsets_within(reach2, m)
  if (!may_spend(account, nrow(candidates) * (length(grid$boxes) * cost_box_offset + 1e-5))) return(none)
  pairs <- vapply(seq_len(nrow(candidates)), function(r) offset_pair_count(grid, candidates[r, ]), 0)
  offsets <- candidates[pairs > 0, , drop = FALSE]
  pairs <- pairs[pairs > 0]
  weighing_cost <- sum(pairs) * cost_weigh_pair + nrow(offsets) * (cost_weigh_offset + k * 10 * cost_entry_pass)
  if (!may_spend(account, weighing_cost)) return(none)
  orders <- offset_orders(grid, offsets, pairs, budgets, c2)
  if (anyNA(orders)) return(none)
  table <- monomial_table(m, max(orders, 1L))
  P <- vapply(orders, function(p) sum(table$degree < p), 0)
  # An offset's moments, both signs for every cell, are held at once; all
  # of them are at most 2^25 values, computed a batch at a time.
  if (2 * max(P) * grid$n_cells > held_doubles(grid$n, m, k) || 2 * sum(P) * grid$n_cells > per_offset_max_moments) {
    return(none)
  }
  list(cost = offsets_seconds(grid$n, P, pairs, k), offsets = offsets, orders = orders, n_offsets = nrow(offsets),
       table = table, P = P, pairs = pairs, reach2 = reach2)
}

# Each offset's order (NA past fast_max_order): the smallest p whose
# truncation takes no more than the offset's share of half of each budget,
# from the bound on its pairs' weight, the offsets weighed a run at a time.
offset_orders <- function(grid, offsets, pairs, budgets, c2) {
  u <- unit_roundoff
  k <- grid$k
  n_offsets <- nrow(offsets)
  share_cut <- budgets$cut / 2 / n_offsets
  share_inside <- budgets$inside / 2 / n_offsets
  X_max <- 2 * c2 * grid$r_max * grid$r_max * (1 + 4 * u)
  ratios <- vapply(seq_len(fast_max_order), function(p) truncation_ratio(X_max, p), 0)
  orders <- integer(n_offsets)
  centre <- vapply(seq_len(n_offsets), function(r) sqrt(sum((offsets[r, ] * grid$h)^2)), 0)
  flip <- rowSums(offsets != 0) > 0
  for (these in offset_runs(pairs, k)) {
    w <- offsets_totals(grid, offsets[these, , drop = FALSE], pairs[these], function(a, b, r) {
      list(weight = pair_weight_upper(grid, centre[these][r], a, b, c2))
    })$weight
    w <- mirrored_offsets(w, k, flip[these])
    orders[these] <- run_orders(w, length(these), k, ratios, share_cut, share_inside)
    let_interrupts_in()
  }
  orders
}

# The orders of a run of n offsets from their mirrored weight totals: each
# offset's row sums as row_sums_in_order() adds the columns, and its
# diagonal, against its shares.
run_orders <- function(w, n, k, ratios, share_cut, share_inside) {
  row <- (w$at - 1) %% k + 1
  column <- (w$at - 1) %/% k + 1
  by_column <- order(w$offset, column)
  row_weight <- matrix(sums_in_order(w$value[by_column], ((w$offset - 1) * k + row)[by_column], n * k), k)
  own <- matrix(0, k, n)
  on <- row == column
  own[cbind(row[on], w$offset[on])] <- w$value[on]
  vapply(seq_len(n), function(j) {
    allowed <- min(share_cut / (row_weight[, j] - own[, j]), share_inside / own[, j], na.rm = TRUE)
    if (allowed >= 1) 0L else which(ratios <= min(allowed, 0.25))[1L]
  }, 0L)
}

# Multi-indices of total degree < p in m coordinates, by degree: each row's
# parent (the index with one less in coordinate `along`), its degree and
# (2c)^|g| / g! without c.
monomial_table <- function(m, p) {
  exponents <- matrix(0L, 1L, m)
  parent <- 0L
  along <- 0L
  if (p >= 2L) {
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
