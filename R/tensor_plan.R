# The tensor expansion's plan: its box side and order, chosen before its
# moments are computed. A worst-case truncation bound from the boxes'
# counts picks the side and a first order; the bound from the absolute
# moments the boxes hold (truncation_bounds()) then lowers the order while
# it fits. Each step is costed to the planning's account before it runs.

# The largest (G p) x (G p) matrix of one coordinate the tensor expansion
# holds; what it holds at once beside the k x k matrices is also kept
# within held_doubles() (R/work_estimates.R).
tensor_max_kernel <- 2^24

# The tensor expansion's box side and order: for each of two sides near the
# kernel's width, the smallest p whose worst-case truncation bound takes at
# most half of every budget; the side of the smaller estimated time
# (seconds), then p lowered while the bound from the moments held fits. NULL
# when it cannot cost under `ceiling`, a promise not forced when the cost is
# under `quick_ceiling`, when what it would hold passes held_doubles(), or
# when the account cannot pay for its planning (each step costed first).
tensor_plan <- function(x, group, k, c2, cut_budget, inside_budget, with_inside, ceiling = Inf,
                        quick_ceiling = ceiling, account = planning_account(Inf, Inf, function() Inf, TRUE)) {
  n <- nrow(x)
  m <- ncol(x)
  sides <- box_sides(c2, 1, c(-1, 0))
  grids <- lapply(sides, function(h) tensor_count_grid(x, group, k, h))
  held <- !vapply(grids, is.null, NA)
  if (!any(held)) return(NULL)
  # What no order from 4 on could avoid, known before the forms: more held
  # than held_doubles() on both grids, or a time over both ceilings even at
  # the order 2 the moments' bound may end at.
  spans <- lapply(grids[held], `[[`, "span")
  if (all(vapply(spans, function(span) tensor_held_doubles(span, 4L, k, m) > held_doubles(n, m, k), NA))) return(NULL)
  least <- min(vapply(grids[held], function(grid) tensor_cost(n, m, k, grid$span, 2L, grid$counts), 0))
  if (least > quick_ceiling && least > ceiling) return(NULL)
  search <- sum(vapply(spans, tensor_search_seconds, 0, k = k, m = m))
  if (!may_spend(account, search)) return(NULL)
  limits <- list(cut = cut_budget, inside = inside_budget, with_inside = with_inside)
  candidates <- list()
  for (which in seq_along(sides)[held]) {
    candidate <- tensor_side_candidate(grids[[which]], sides[which], n, k, m, c2, limits)
    if (!is.null(candidate)) candidates[[length(candidates) + 1L]] <- candidate
  }
  rm(grids)
  if (length(candidates) == 0L) return(NULL)
  best <- candidates[[which.min(vapply(candidates, `[[`, 0, "cost"))]]
  # Not worth the moments' bound when even a much lower order would not pay.
  lowest_cost <- tensor_cost(n, m, k, best$span, max(2, best$p - 6), best$counts)
  if (lowest_cost > quick_ceiling && lowest_cost > ceiling) return(NULL)
  lowered_tensor_order(x, group, k, c2, best, limits, account)
}

# The boxes' counts on the grid of side h, or NULL where that grid cannot
# be made or has more than 4096 boxes.
tensor_count_grid <- function(x, group, k, h) {
  if (!usable_side(h)) return(NULL)
  grid <- grid_moments(x, group, k, h, 0L)
  if (is.null(grid) || prod(grid$span * 1) > 4096) NULL else grid
}

# Whether the k x k bounds `total` take at most 1 / share of each row's
# budget (the diagonal left out) and, with the inside weights, of each
# inside weight's.
fits_limits <- function(total, share, limits) {
  off <- total
  diag(off) <- 0
  fits <- isTRUE(all(rowSums(off) <= limits$cut / share))
  if (limits$with_inside) fits <- fits && isTRUE(all(diag(total) <= limits$inside / share))
  fits
}

# The first order from the worst-case bound on the grid of side h, with
# its estimated time, or NULL where none up to 40 fits or its matrices
# would pass tensor_max_kernel.
tensor_side_candidate <- function(grid, h, n, k, m, c2, limits) {
  span <- grid$span
  counts <- grid$counts
  forms <- lapply(seq_len(m), function(cc) worst_case_factors(span[cc], h, c2))
  shapes <- if (m == 1L) list(list(parts = "half", power = 1)) else
    list(list(parts = c("half", "weight"), power = 1), list(parts = c("weight", "half"), power = 1),
         list(parts = c("half", "half"), power = 2))
  shape_forms <- lapply(shapes, function(s) count_form(counts, forms, s$parts))
  rho <- 1.1 * exp((4:40) * log(sqrt(2 * c2) * h) - lgamma((4:40) + 1) / 2)
  chosen <- first_fitting_order(rho, function(rho) fits_at_factor(rho, shapes, shape_forms, k, limits)) + 3L
  rm(shape_forms)
  if (is.na(chosen) || max(span * chosen)^2 > tensor_max_kernel) return(NULL)
  list(h = h, p = chosen, span = span, counts = counts, cost = tensor_cost(n, m, k, span, chosen, counts))
}

# One coordinate's factors of the worst-case bound: the weight bound
# between boxes, and its square root.
worst_case_factors <- function(G, h, c2) {
  nearest <- box_shifts(G, h)$nearest
  list(weight = toeplitz_of(exp(-c2 * nearest^2) * 1.01, G), half = toeplitz_of(exp(-c2 * nearest^2 / 2) * 1.01, G))
}

# Whether the worst-case bound at the factor rho, the shapes' forms times
# rho to their powers, fits half of the budgets.
fits_at_factor <- function(rho, shapes, shape_forms, k, limits) {
  total <- matrix(0, k, k)
  for (s in seq_along(shapes)) total <- total + rho^shapes[[s]]$power * shape_forms[[s]]
  let_interrupts_in()
  fits_limits(total, 2, limits)
}

# From the chosen side and order, p lowered while the bound from the
# moments held still fits: the plan, or NULL.
lowered_tensor_order <- function(x, group, k, c2, best, limits, account) {
  n <- nrow(x)
  m <- ncol(x)
  h <- best$h
  chosen <- best$p
  span <- best$span
  if (tensor_held_doubles(span, chosen, k, m) > held_doubles(n, m, k)) return(NULL)
  if (!may_spend(account, tensor_bound_seconds(n, span, chosen, k, m, 1L))) return(NULL)
  bound_of <- truncation_bounds(x, group, k, c2, h, chosen)
  if (is.null(bound_of)) return(NULL)
  p <- NA
  for (q in chosen:2) {
    if (q < chosen && !may_spend(account, tensor_bound_seconds(n, span, q, k, m, 0L))) return(NULL)
    total <- bound_of(q)
    if (!fits_limits(total, 2, limits)) break
    p <- q
    truncation <- total
  }
  if (is.na(p)) return(NULL)
  list(h = h, p = p, cost = tensor_cost(n, m, k, span, p, best$counts) + tensor_finish_seconds(span, k, m),
       truncation = truncation)
}

# The first of the orders 4, 5, ... (as positions in `rho`, each order's
# bound factor) whose factor passes `fits_at`, NA if none. A bound grows
# with its factor (non-negative forms times a factor or its square, summed),
# so the factors that fit are those up to some value: that value is found
# by halving among the factors, sorted, and the first order at or below it
# is the one a search in increasing order would stop at.
first_fitting_order <- function(rho, fits_at) {
  if (anyNA(rho)) {
    for (i in seq_along(rho)) if (fits_at(rho[i])) return(i)
    return(NA_integer_)
  }
  values <- sort(unique(rho))
  if (!fits_at(values[1L])) return(NA_integer_)
  low <- 1L
  high <- length(values) + 1L
  while (high - low > 1L) {
    middle <- (low + high) %/% 2L
    if (fits_at(values[middle])) low <- middle else high <- middle
  }
  which(rho <= values[low])[1L]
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
  near <- lapply(seq_len(m), function(cc) truncation_factors(span[cc], h, c2))
  spread <- lapply(seq_len(m), function(cc) spread_moments(absolute[[cc]], span, k, p_max, cc))
  # The two-coordinate term, the same for every p.
  both <- if (m == 2L) {
    bilinear_form(grid$counts, grid$counts, lapply(seq_len(m), function(dd) toeplitz_of(near[[dd]]$half, span[dd])))
  }
  held <- list(span = span, k = k, m = m, c2 = c2, h = h, near = near, spread = spread, both = both)
  function(p) truncation_bound_at(held, p)
}

# One coordinate's factors of the truncation bound: the weight bound
# between boxes (as a matrix) and exp(-c d^2 / 2) per shift.
truncation_factors <- function(G, h, c2) {
  u <- unit_roundoff
  nearest <- box_shifts(G, h)$nearest
  list(weight = toeplitz_of(exp(-c2 * (nearest * nearest) * (1 - 4 * u)) * (1 + 8 * u) + absolute_slack, G),
       half = exp(-c2 * (nearest * nearest) / 2 * (1 - 4 * u)) * (1 + 8 * u) + absolute_slack)
}

# Coordinate cc's absolute moments with their power index beside that
# coordinate's box index (box fastest), so that the powers up to p are a
# leading slice.
spread_moments <- function(absolute, span, k, p_max, cc) {
  m <- length(span)
  A <- aperm(array(absolute, c(span, k, p_max + 1L)), append(seq_len(m + 1L), m + 2L, after = cc))
  dims <- c(span, k)
  dims[cc] <- (p_max + 1L) * span[cc]
  array(A, dims)
}

# The i-th absolute moments of coordinate cc (G boxes) from its spread.
power_slice <- function(spread, i, G, m, cc) {
  rows <- i * G + seq_len(G)
  if (m == 1L) spread[rows, , drop = FALSE] else if (cc == 1L) {
    spread[rows, , , drop = FALSE]
  } else {
    spread[, rows, , drop = FALSE]
  }
}

# The truncation bound at order p from what truncation_bounds() holds.
truncation_bound_at <- function(held, p) {
  u <- unit_roundoff
  span <- held$span
  k <- held$k
  m <- held$m
  rho <- 1.09 * exp((p / 2) * log(2 * held$c2) - lgamma(p + 1) / 2) * (1 + 1e-9)
  binom <- choose(p, 0:p)
  total <- matrix(0, k, k)
  for (cc in seq_len(m)) {
    G <- span[cc]
    # Sum over i of choose(p, i) times the form of the targets' i-th
    # absolute moments with the sources' (p - i)-th, through exp(-c d^2 / 2)
    # in this coordinate and the weight bound in the other.
    kernels <- lapply(seq_len(m), function(dd) held$near[[dd]]$weight)
    kernels[[cc]] <- toeplitz_of(held$near[[cc]]$half, G)
    form <- matrix(0, k, k)
    for (i in 0:p) {
      form <- form + binom[i + 1L] * bilinear_form(power_slice(held$spread[[cc]], i, G, m, cc),
                                                   power_slice(held$spread[[cc]], p - i, G, m, cc), kernels)
    }
    total <- total + rho * form
  }
  if (m == 2L) total <- total + (rho * held$h^p)^2 * held$both
  total * (1 + 4 * ((p + 1) * sum(span) + prod(span) * (p + 1) + 32) * u)
}
