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
# The largest (G p) x (G p) matrix of one coordinate the tensor expansion
# holds, and the most moments the offsets' expansion computes; what either
# holds at once beside the k x k matrices is also kept within
# held_doubles() (R/work_estimates.R).
tensor_max_kernel <- 2^24
offsets_max_moments <- 2^25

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

# For the tests and benchmarks: the expansion wherever it certifies, paying
# or not, and one of the methods ("tensor", "offsets" or "direct") forced,
# or "cut-off" for none.
expand_always <- function() isTRUE(getOption("Varnholt.expand_always"))
forced_expansion <- function() {
  choice <- getOption("Varnholt.expansion")
  if (is.character(choice) && length(choice) == 1L) choice else ""
}

# A long stretch of R code looks for an interrupt (and a time limit) here:
# R itself looks only once in many calls, however long each takes.
let_interrupts_in <- function() Sys.sleep(0)

# The tolerance mode's certified sums, or NULL for the exact way: an
# expansion (one to three coordinates) where it is the cheapest, else the
# direct sums (direct_sums.R) where they pay. `exact_terms` is what the
# exact way would sum (the cut-off's choice included), for the cost
# comparison: a promise, forced only when the inside weights, which the
# exact way always sums, or the sum of all pairs do not settle it. The
# planning is costed before it runs and may take a tenth of the exact
# way's time (an account, R/work_estimates.R), so that a call that falls
# back costs at most 1.1 times that way. `near_bound`, when the caller has
# it, is mean_bound_entries() of the grouping, not computed again.
fast_sums <- function(grouping, kernel_factor, tolerance, with_inside, exact_terms, near_bound = NULL) {
  if (!fast_may_pay(grouping, kernel_factor, tolerance)) return(NULL)
  forced <- forced_expansion()
  if (forced == "cut-off") return(NULL)
  members <- grouping$members
  sizes <- lengths(members)
  k <- length(members)
  m <- ncol(grouping$points)
  n <- sum(as.double(sizes))
  rows <- unlist(members, use.names = FALSE)
  group <- rep.int(seq_len(k), sizes)
  x <- grouping$points[rows, , drop = FALSE]
  if (!is.double(x)) storage.mode(x) <- "double"
  if (!all(is.finite(x))) return(NULL)
  direct_cost <- if (direct_applies(x, kernel_factor) && !(forced %in% c("tensor", "offsets"))) {
    direct_sums_cost(sizes, m)
  } else Inf
  inside_terms <- if (with_inside) sum(as.double(sizes)^2) / 2 else 0
  all_terms <- ((n * n - sum(as.double(sizes)^2)) / 2 + inside_terms) * (1 + 1e-9)
  account <- planning_account(inside_terms * 7e-9, all_terms * 7e-9, function() exact_terms * 7e-9,
                              expand_always() || forced %in% c("tensor", "offsets", "direct"),
                              exact_way_finding_seconds(n, k, with_inside))
  # An expansion is planned only where that alone costs less than the direct
  # sums (which certify any tolerance above about 1e-10) and fits the account.
  expansions <- m <= fast_max_coords && forced != "direct"
  if (expansions && !account$unlimited) {
    floor_cost <- expansion_floor_seconds(n, k, m)
    expansions <- !(floor_cost >= direct_cost && tolerance > 1e-10) && may_spend(account, floor_cost)
  }
  if (expansions) {
    fast <- expansion_sums(grouping, x, group, kernel_factor, tolerance, with_inside, account, direct_cost,
                           near_bound)
    if (!is.null(fast) || !is.finite(direct_cost)) return(fast)
  }
  if (!is.finite(direct_cost)) return(NULL)
  # Finding out the exact way's time is worth it only if the direct sums
  # could then pay for it.
  finding <- if (account$known) 0 else account$knowing
  pays <- expand_always() || forced == "direct" || direct_cost < 0.5 * inside_terms * exact_term_seconds(m) ||
    (direct_cost + finding < 0.5 * all_terms * exact_term_seconds(m) && account$exact() > 0 &&
       direct_cost < 0.5 * exact_terms * exact_term_seconds(m))
  if (!pays) return(NULL)
  direct_sums(x, sizes, kernel_factor, tolerance, with_inside)
}

# The expansions, or NULL where neither pays (against the exact way and the
# direct sums' cost, planning included) or certifies the tolerance.
expansion_sums <- function(grouping, x, group, kernel_factor, tolerance, with_inside, account, direct_cost,
                           near_bound = NULL) {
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
  grid <- cell_grid(x, group, k, h)
  if (is.null(grid)) return(NULL)
  near <- as.matrix(expand.grid(rep(list(-1:1), m)))
  near_pairs <- sum(vapply(seq_len(nrow(near)), function(r) offset_pair_count(grid, near[r, ]), 0))
  if (!may_spend(account, near_pairs * cost_bound_pair + nrow(near) * cost_offset)) return(NULL)
  size_pairs <- outer(as.double(sizes), as.double(sizes))
  lower_entry <- near_lower_bounds(grid, near, c2)
  depth <- size_pairs
  diag(depth) <- inside_depth(sizes)
  lower_entry <- pmax(lower_entry * (1 - (depth + 8) * u), 0)
  rm(depth)
  jensen <- if (is.null(near_bound)) mean_bound_entries(points, grouping, kernel_factor) else near_bound
  let_interrupts_in()
  cut_lower_entry <- pmax(lower_entry, jensen)
  rm(jensen)
  diag(cut_lower_entry) <- 0
  rounding <- row_sum_rounding(k)
  margin <- tolerance_margin(tolerance, k)
  cut_low <- row_sums_in_order(cut_lower_entry) * (1 - rounding)
  inside_low <- diag(lower_entry)
  rm(lower_entry)
  cut_budget <- margin * cut_low
  inside_budget <- if (with_inside) margin * inside_low else rep(Inf, k)
  # A group of one member has no inside pairs: its weight, exactly 0, is
  # certified as such (certified_entries()) and needs no budget.
  inside_budget[sizes == 1L] <- Inf
  if (!isTRUE(all(cut_budget > 0)) || !isTRUE(all(inside_budget > 0))) return(NULL)
  budgets <- list(cut = cut_budget, inside = inside_budget, size_pairs = size_pairs)

  # Two expansions: the tensor one (one or two coordinates) and the one per
  # box offset; the cheaper by their cost models, where it pays. The offsets
  # are weighed in full only where the tensor expansion is not cheaper than
  # their floor (o = 0 and the unit offsets alone).
  weighed <- NULL
  all_offsets <- function() {
    if (is.null(weighed)) weighed <<- weigh_offsets(grid, budgets, c2, account)
    weighed
  }
  offsets_floor <- weigh_offsets(grid, budgets, c2, account, nearest = TRUE)$cost
  pays <- function(cost) {
    is.finite(cost) && cost < direct_cost &&
      (cost < 0.5 * account$floor || (cost < 0.5 * account$ceiling && cost < 0.5 * account$exact()))
  }
  unlimited <- expand_always() || forced_expansion() == "tensor"
  quick_ceiling <- if (unlimited) Inf else min(offsets_floor, 0.5 * account$floor, direct_cost)
  plan <- if (m <= 2L && forced_expansion() != "offsets") {
    tensor_plan(x, group, k, c2, cut_budget, inside_budget, with_inside,
                if (unlimited) Inf else min(all_offsets()$cost, 0.5 * account$exact(), direct_cost), quick_ceiling,
                account)
  }
  tensor_cost <- if (is.null(plan)) Inf else plan$cost
  offsets_cost <- if (tensor_cost <= offsets_floor) offsets_floor else all_offsets()$cost
  if (!pays(min(tensor_cost, offsets_cost)) && !expand_always()) return(NULL)
  tensor <- NULL
  if (is.finite(tensor_cost) && (tensor_cost <= offsets_cost || forced_expansion() == "tensor")) {
    tensor <- tensor_expansion(x, group, k, c2, plan$h, plan$p, plan$truncation)
  }
  if (is.null(tensor)) {
    weighed <- all_offsets()
    if (!is.finite(weighed$cost) || !(pays(weighed$cost) || expand_always())) return(NULL)
    expanded <- offsets_expansion(grid, weighed, budgets, c2)
    if (is.null(expanded)) return(NULL)
    orders <- weighed$orders
    n_offsets <- weighed$n_offsets
    P <- weighed$P
  } else {
    expanded <- tensor
    orders <- tensor$p
    n_offsets <- 0L
    P <- tensor$p^m
  }
  sums <- expanded$sums
  diag(sums) <- 0
  err <- expanded$err
  diag(err) <- 0
  certified <- certified_entries(sums, err, expanded$inside, expanded$inside_err, sizes, m, tolerance, with_inside,
                                 cut_lower_entry, inside_low)
  if (is.null(certified)) return(NULL)
  c(certified, list(box_side = if (is.null(tensor)) h else tensor$h, orders = orders, n_offsets = n_offsets,
                    moment_columns = sum(P), method = if (is.null(tensor)) "offsets" else "tensor"))
}

# The grid of boxes of side h and its cells, one group in one box, numbered
# by box, then group: each point's offset alpha from its box's centre and
# |alpha|^2, each cell's box, group, size and radius r_A (the largest
# computed |alpha| widened by (m + 10) u), and the occupied boxes with their
# first cell and number of cells. NULL for a grid too large to number.
cell_grid <- function(x, group, k, h) {
  u <- unit_roundoff
  n <- nrow(x)
  m <- ncol(x)
  j <- floor(x / h)
  if (!all(abs(j) < 2^40)) return(NULL)
  low <- apply(j, 2L, min)
  span <- apply(j, 2L, max) - low + 1
  if (prod(span) > 2^50) return(NULL)
  stride <- cumprod(c(1, span[-m]))
  box <- as.vector((j - rep(low, each = n)) %*% stride)
  alpha <- x - (j + 0.5) * h
  q <- numeric(n)
  for (cc in seq_len(m)) q <- q + alpha[, cc] * alpha[, cc]
  cell_key <- box * k + (group - 1)
  cell_keys <- sort(unique(cell_key))
  cell <- match(cell_key, cell_keys)
  n_cells <- length(cell_keys)
  cell_box <- cell_keys %/% k
  boxes <- sort(unique(cell_box))
  box_coords <- matrix(0, length(boxes), m)
  rest <- boxes
  for (cc in seq_len(m)) {
    box_coords[, cc] <- rest %% span[cc]
    rest <- rest %/% span[cc]
  }
  cell_radius <- sqrt(vapply(split(q, cell), max, 0)) * (1 + (m + 10) * u)
  cell_group <- as.integer(cell_keys %% k) + 1L
  list(n = n, m = m, k = k, h = h, span = span, stride = stride, alpha = alpha, q = q, cell = cell,
       n_cells = n_cells, cell_group = cell_group, cell_size = tabulate(cell, n_cells),
       cell_radius = cell_radius, r_max = max(cell_radius), boxes = boxes, first_cell = match(boxes, cell_box),
       cells_in_box = tabulate(match(cell_box, boxes), length(boxes)), box_coords = box_coords,
       cell_box = match(cell_box, boxes), cells_by_group = order(cell_group),
       group_end = cumsum(tabulate(cell_group, k)))
}

# The cell pairs at box offset o (box of A minus box of B), box by box: for
# each box whose partner box is occupied, the first cells of both, the
# partner's number of cells and the box's pairs.
offset_partners <- function(grid, o) {
  boxes <- grid$box_coords
  partner <- boxes - rep(o, each = nrow(boxes))
  inside_grid <- rowSums(partner < 0 | partner >= rep(grid$span, each = nrow(partner))) == 0
  b <- match(as.vector(partner %*% grid$stride), grid$boxes)
  b[!inside_grid] <- NA
  a_box <- which(!is.na(b))
  b <- b[a_box]
  nb <- grid$cells_in_box[b]
  list(a_box = a_box, b_first = grid$first_cell[b], nb = nb, times = as.double(grid$cells_in_box[a_box]) * nb)
}
offset_pair_count <- function(grid, o) sum(offset_partners(grid, o)$times)

# At most about this many cell pairs are held at once (the tests take a
# few, to reach every way through the blocks).
pair_block_size <- function() {
  size <- getOption("Varnholt.pair_block")
  if (is.numeric(size) && length(size) == 1L && size >= 1) size else 65536
}

# Per entry the sums over the cell pairs at offset o of the values that
# `values_of(a, b)` gives for cell numbers a, b (a list of vectors, one per
# quantity; NULL stops it all, and NULL is returned). An entry [g, h] has
# at most one pair a box, and its sum is taken in the order of the boxes,
# whatever the pairs around it. So the pairs are taken in blocks of whole
# groups g (the cells of g in box order, each against its partner box's
# cells), a block's totals are the entries' whole sums, and a group with
# more pairs than a block is taken in runs of its cells, each entry's sum
# carried from run to run (added first). Looks for an interrupt between
# blocks. Returns per quantity the totals held sparsely: `at` the entry's
# position in the k x k matrix (row: the group of a, column: that of b).
offset_totals <- function(grid, o, values_of) {
  k <- grid$k
  partners <- offset_partners(grid, o)
  nb_box <- b_first_box <- integer(length(grid$boxes))
  nb_box[partners$a_box] <- partners$nb
  b_first_box[partners$a_box] <- partners$b_first
  cells <- grid$cells_by_group
  nb <- nb_box[grid$cell_box[cells]]
  b_first <- b_first_box[grid$cell_box[cells]]
  before <- c(0, cumsum(as.double(nb)))
  group_end <- grid$group_end
  reached <- before[group_end + 1L]
  block_size <- pair_block_size()
  out <- list()
  add <- function(totals) for (name in names(totals)) out[[name]][[length(out[[name]]) + 1L]] <<- totals[[name]]
  pairs_of <- function(from, to) {
    a <- rep.int(cells[from:to], nb[from:to])
    list(a = a, b = rep.int(b_first[from:to], nb[from:to]) + sequence(nb[from:to]) - 1L)
  }
  first_group <- 1L
  while (first_group <= k) {
    start <- if (first_group == 1L) 0 else reached[first_group - 1L]
    last_group <- max(first_group, findInterval(start + block_size, reached))
    first_cell <- if (first_group == 1L) 1L else group_end[first_group - 1L] + 1L
    if (last_group > first_group || reached[first_group] - start <= block_size) {
      if (reached[last_group] > start) {
        pairs <- pairs_of(first_cell, group_end[last_group])
        values <- values_of(pairs$a, pairs$b)
        if (is.null(values)) return(NULL)
        at <- entry_of(grid, pairs$a, pairs$b)
        entries <- unique(at)
        code <- match(at, entries)
        add(lapply(values, function(v) list(at = entries, value = sums_in_order(v, code, length(entries)))))
      }
    } else {
      # One group, run by run of its cells.
      carried <- NULL
      touched <- logical(k)
      from <- first_cell
      while (from <= group_end[first_group]) {
        to <- max(from, findInterval(before[from] + block_size, before) - 1L)
        to <- min(to, group_end[first_group])
        pairs <- pairs_of(from, to)
        values <- values_of(pairs$a, pairs$b)
        if (is.null(values)) return(NULL)
        if (is.null(carried)) carried <- lapply(values, function(v) numeric(k))
        column <- grid$cell_group[pairs$b]
        for (name in names(values)) carried[[name]] <- sums_in_order(values[[name]], column, k, carried[[name]])
        touched[column] <- TRUE
        from <- to + 1L
        let_interrupts_in()
      }
      columns <- which(touched)
      add(lapply(carried, function(v) list(at = first_group + (columns - 1) * k, value = v[columns])))
    }
    first_group <- last_group + 1L
    let_interrupts_in()
  }
  lapply(out, function(parts) {
    list(at = unlist(lapply(parts, `[[`, "at"), use.names = FALSE),
         value = unlist(lapply(parts, `[[`, "value"), use.names = FALSE))
  })
}

entry_of <- function(grid, a, b) grid$cell_group[a] + (grid$cell_group[b] - 1) * grid$k

# The sums offset_totals() gives, for each of several offsets (the rows of
# `offsets`, with `pairs` cell pairs each): `values_of(a, b, r)` is told
# each pair's offset r too. Offsets whose pairs together fit a block are
# taken at once, each offset's pairs in box order, so that each entry of
# each offset is summed as before; an offset with more pairs alone. Per
# quantity `offset` (the row), `at` and `value`, the offsets in order.
offsets_totals <- function(grid, offsets, pairs, values_of) {
  k2 <- as.double(grid$k)^2
  block_size <- pair_block_size()
  parts <- list()
  first <- 1L
  while (first <= nrow(offsets)) {
    last <- first
    while (last < nrow(offsets) && sum(pairs[first:(last + 1L)]) <= block_size) last <- last + 1L
    if (last == first) {
      totals <- offset_totals(grid, offsets[first, ], function(a, b) values_of(a, b, rep.int(first, length(a))))
      if (is.null(totals)) return(NULL)
      totals <- lapply(totals, function(t) list(offset = rep.int(first, length(t$at)), at = t$at, value = t$value))
    } else {
      batch <- lapply(first:last, function(r) {
        partners <- offset_partners(grid, offsets[r, ])
        nb <- b_first <- integer(length(grid$boxes))
        nb[partners$a_box] <- partners$nb
        b_first[partners$a_box] <- partners$b_first
        nb <- nb[grid$cell_box]
        list(a = rep.int(seq_len(grid$n_cells), nb), b = rep.int(b_first[grid$cell_box], nb) + sequence(nb) - 1L,
             r = rep.int(r, sum(nb)))
      })
      a <- unlist(lapply(batch, `[[`, "a"), use.names = FALSE)
      b <- unlist(lapply(batch, `[[`, "b"), use.names = FALSE)
      r <- unlist(lapply(batch, `[[`, "r"), use.names = FALSE)
      rm(batch)
      values <- values_of(a, b, r)
      if (is.null(values)) return(NULL)
      key <- (r - first) * k2 + entry_of(grid, a, b)
      entries <- unique(key)
      code <- match(key, entries)
      totals <- lapply(values, function(v) {
        list(offset = first + (entries - 1) %/% k2, at = (entries - 1) %% k2 + 1,
             value = sums_in_order(v, code, length(entries)))
      })
    }
    parts[[length(parts) + 1L]] <- totals
    first <- last + 1L
    let_interrupts_in()
  }
  names <- names(parts[[1L]])
  sapply(names, function(name) {
    lapply(c(offset = "offset", at = "at", value = "value"), function(field) {
      unlist(lapply(parts, function(part) part[[name]][[field]]), use.names = FALSE)
    })
  }, simplify = FALSE)
}

# Per code 1..n_codes, `from` plus the values of that code added one by one
# in their order, in double: what rowsum() gives (from 0), without its
# names. Round r adds each code's r-th value.
sums_in_order <- function(values, code, n_codes, from = numeric(n_codes)) {
  by_code <- order(code)
  counts <- tabulate(code, n_codes)
  start <- cumsum(c(1L, counts[-n_codes]))
  total <- from
  has <- which(counts > 0L)
  r <- 0L
  while (length(has) > 0L) {
    total[has] <- total[has] + values[by_code[start[has] + r]]
    r <- r + 1L
    has <- has[counts[has] > r]
  }
  total
}

# Consecutive offsets whose entries (at most their pairs) and k-vectors
# take about 2^18 values together: what is held of them at once.
offset_runs <- function(pairs, k) {
  runs <- list()
  first <- 1L
  while (first <= length(pairs)) {
    held <- cumsum(pairs[first:length(pairs)] + k)
    last <- first - 1L + max(1L, sum(held <= 2^18))
    runs[[length(runs) + 1L]] <- first:last
    first <- last + 1L
  }
  runs
}

# Batched totals with their mirror added within each offset whose `flip` is
# TRUE, entry [g, h] + entry [h, g] as the dense matrix plus its transpose
# gives it (an absent entry 0, so that an entry whose mirror is absent is 0
# plus its mirror's value); the others as they are.
mirrored_offsets <- function(totals, k, flip) {
  k2 <- as.double(k)^2
  turned <- flip[totals$offset]
  at <- totals$at
  key <- (totals$offset - 1) * k2 + at
  mirror_key <- (totals$offset - 1) * k2 + ((at - 1) %% k) * k + (at - 1) %/% k + 1
  rm(at)
  mirror <- match(mirror_key, key)
  other <- totals$value[mirror]
  other[is.na(other)] <- 0
  value <- totals$value
  value[turned] <- value[turned] + other[turned]
  rm(other)
  absent <- turned & is.na(mirror)
  offset <- c(totals$offset, totals$offset[absent])
  list(offset = offset, at = c(key, mirror_key[absent]) - (offset - 1) * k2,
       value = c(value, 0 + totals$value[absent]))
}

# The totals of one offset with their mirror added, as mirrored_offsets();
# with many entries through one dense vector instead, which holds each
# absent entry as 0.
mirrored <- function(totals, k) {
  if (length(totals$at) <= k * k / 4) {
    both <- mirrored_offsets(list(offset = rep.int(1, length(totals$at)), at = totals$at, value = totals$value),
                             k, TRUE)
    return(list(at = both$at, value = both$value))
  }
  mirror <- function(at) ((at - 1) %% k) * k + (at - 1) %/% k + 1
  dense <- numeric(k * k)
  dense[totals$at] <- totals$value
  reached <- logical(k * k)
  reached[totals$at] <- TRUE
  reached[mirror(totals$at)] <- TRUE
  at <- which(reached)
  rm(reached)
  list(at = at, value = dense[at] + dense[mirror(at)])
}

# Sparse totals are added into a dense k x k matrix in place (`m[at] <-
# m[at] + value`, in the function that holds it, so that nothing is
# copied): what adding the dense matrix of the totals would give, each
# absent entry adding 0. The diagonal's totals, split off, go to vectors.
split_diagonal <- function(totals, k) {
  on <- (totals$at - 1) %% k == (totals$at - 1) %/% k
  list(off = list(at = totals$at[!on], value = totals$value[!on]),
       diagonal = list(at = (totals$at[on] - 1) %% k + 1, value = totals$value[on]))
}

# Lower bounds of the exact call's entries from the near cells: every pair
# of cells A, B is at most |delta| + r_A + r_B apart; a cell against itself
# has n_A (n_A - 1) distinct pairs. The real lower bounds are added (cell
# pairs in a fixed order), then shrunk by their additions.
near_lower_bounds <- function(grid, near, c2) {
  u <- unit_roundoff
  m <- grid$m
  k <- grid$k
  lower_entry <- matrix(0, k, k)
  pairs <- vapply(seq_len(nrow(near)), function(r) offset_pair_count(grid, near[r, ]), 0)
  near <- near[pairs > 0, , drop = FALSE]
  pairs <- pairs[pairs > 0]
  centre <- vapply(seq_len(nrow(near)), function(r) sqrt(sum((near[r, ] * grid$h)^2)) * (1 + (m + 8) * u), 0)
  for (these in offset_runs(pairs, k)) {
    totals <- offsets_totals(grid, near[these, , drop = FALSE], pairs[these], function(a, b, r) {
      distance <- centre[these][r] + grid$cell_radius[a] + grid$cell_radius[b]
      count <- as.double(grid$cell_size[a]) * grid$cell_size[b]
      same <- a == b
      count[same] <- count[same] - grid$cell_size[a][same]
      list(lower = count * term_lower(exponent_upper(squared_distance_upper(distance * (1 + 4 * u), m), c2)))
    })$lower
    # Each entry's totals added offset by offset, in their order.
    at <- unique(totals$at)
    lower_entry[at] <- sums_in_order(totals$value, match(totals$at, at), length(at), lower_entry[at])
  }
  lower_entry * (1 - (sum(pairs) + 16) * u)
}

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

# Per entry the bound on the weight of an offset's pairs, both orders for
# o != 0: n_A n_B t_upper(|delta| - r_A - r_B) summed in pair order.
offset_weight <- function(grid, o, c2) {
  u <- unit_roundoff
  m <- grid$m
  centre_distance <- sqrt(sum((o * grid$h)^2))
  totals <- offset_totals(grid, o, function(a, b) {
    d <- pmax(centre_distance * (1 - (m + 8) * u) - (grid$cell_radius[a] + grid$cell_radius[b]) * (1 + 4 * u), 0) *
      (1 - 4 * u)
    count <- as.double(grid$cell_size[a]) * grid$cell_size[b]
    list(weight = entry_upper(count, term_upper(exponent_lower(squared_distance_lower(d, m), c2))))
  })$weight
  if (any(o != 0)) mirrored(totals, grid$k) else totals
}

# The offsets within the reach, their orders and the cost model's time (Inf
# where some order would pass fast_max_order, or the account cannot pay for
# the weighing). `nearest`: only o = 0 and the unit offsets, which every
# reach holds, each with the share it would have if they were all: their
# orders are then at most their orders in the whole, and the time a floor
# of its. Each offset's order is the smallest p whose truncation takes no
# more than its share of half of each budget (an offset whose whole weight
# fits its share is a bounded zero, p = 0).
weigh_offsets <- function(grid, budgets, c2, account, nearest = FALSE) {
  u <- unit_roundoff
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
  if (!may_spend(account, sum(pairs) * cost_weigh_pair + nrow(offsets) * (cost_weigh_offset + k * 10 * cost_entry_pass))) {
    return(none)
  }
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
      d <- pmax(centre[these][r] * (1 - (m + 8) * u) - (grid$cell_radius[a] + grid$cell_radius[b]) * (1 + 4 * u), 0) *
        (1 - 4 * u)
      count <- as.double(grid$cell_size[a]) * grid$cell_size[b]
      list(weight = entry_upper(count, term_upper(exponent_lower(squared_distance_lower(d, m), c2))))
    })$weight
    w <- mirrored_offsets(w, k, flip[these])
    # Each offset's row sums as row_sums_in_order() adds the columns, and its
    # diagonal.
    row <- (w$at - 1) %% k + 1
    column <- (w$at - 1) %/% k + 1
    by_column <- order(w$offset, column)
    row_weight <- matrix(sums_in_order(w$value[by_column], ((w$offset - 1) * k + row)[by_column], length(these) * k),
                         k)
    own <- matrix(0, k, length(these))
    on <- row == column
    own[cbind(row[on], w$offset[on])] <- w$value[on]
    for (j in seq_along(these)) {
      allowed <- min(share_cut / (row_weight[, j] - own[, j]), share_inside / own[, j], na.rm = TRUE)
      orders[these[j]] <- if (allowed >= 1) 0L else which(ratios <= min(allowed, 0.25))[1L]
    }
    let_interrupts_in()
  }
  if (anyNA(orders)) return(none)
  table <- monomial_table(m, max(orders, 1L))
  P <- vapply(orders, function(p) sum(table$degree < p), 0)
  # An offset's moments, both signs for every cell, are held at once; all
  # of them are at most 2^25 values, computed a batch at a time.
  if (2 * max(P) * grid$n_cells > held_doubles(grid$n, m, k) || 2 * sum(P) * grid$n_cells > offsets_max_moments) {
    return(none)
  }
  list(cost = offsets_seconds(grid$n, P, pairs, k), offsets = offsets, orders = orders, n_offsets = n_offsets,
       table = table, P = P, pairs = pairs, reach2 = reach2)
}

# The expansion per box offset: each entry and inside weight as the sum over
# the offsets of the cell pairs' series (or their bounded zeros), with its
# error bound (truncation, rounding, the disc's outside, the additions), or
# NULL where some pair's ratio reaches 1/2.
offsets_expansion <- function(grid, weighed, budgets, c2) {
  u <- unit_roundoff
  k <- grid$k
  m <- grid$m
  h <- grid$h
  n <- grid$n
  q <- grid$q
  cell <- grid$cell
  cell_size <- grid$cell_size
  cell_radius <- grid$cell_radius
  r_max <- grid$r_max
  offsets <- weighed$offsets
  orders <- weighed$orders
  table <- weighed$table
  coef <- table$scale * c2^table$degree
  sums <- err <- magnitude <- matrix(0, k, k)
  inside <- inside_err <- inside_magnitude <- numeric(k)
  n_pair_values <- 0
  batches <- moment_batches(2 * weighed$P * grid$n_cells, held_doubles(n, m, k))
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
      moments <- offset_moments(grid$alpha, q, cell, cell_size, offsets[batch, , drop = FALSE], orders[batch],
                                table, c2, h)
      batch_index <- cumsum(batch)
    }
    delta <- o * h
    delta2 <- sum(delta * delta)
    terms <- sum(table$degree < p)
    centred <- all(o == 0)
    moments_a <- t(moments$plus[[batch_index[index]]])
    moments_b <- if (centred) moments_a else t(moments$minus[[batch_index[index]]])
    phi_bound <- if (centred) c2 * r_max^2 else c2 * (delta2 / 2 + r_max^2 + 2 * sqrt(delta2) * r_max)
    if (centred) {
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
    }
    totals <- offset_totals(grid, o, function(a, b) {
      value <- numeric(length(a))
      for (g in seq_len(terms)) value <- value + coef[g] * (moments_a[a, g] * moments_b[b, g])
      self <- a == b
      lone <- self & cell_size[a] == 1L
      if (any(self)) {
        value[self] <- value[self] - diagonal[a[self]]
        value[lone] <- 0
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
      truncation_part[lone] <- 0
      list(value = value, err = truncation_part, abs = abs(value))
    })
    if (is.null(totals)) return(NULL)
    n_pair_values <- n_pair_values + weighed$pairs[index]
    entries <- lapply(totals, function(part) split_diagonal(if (centred) part else mirrored(part, k), k))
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
  # What lies beyond the disc, the additions of the pair values into the
  # entries (any order, every value through at most as many roundings as
  # there were values and offsets), and the exact call's own rounding.
  zero <- beyond_bound(grid, weighed$reach2, c2, budgets$size_pairs)
  aggregation <- (n_pair_values + 2 * weighed$n_offsets + 8) * u * 1.01
  err <- (err + magnitude * aggregation + zero) * (1 + 16 * u)
  inside_err <- (inside_err + inside_magnitude * aggregation + diag(zero)) * (1 + 16 * u)
  list(sums = sums, err = err, inside = inside, inside_err = inside_err)
}

# Consecutive offsets whose moments together fit what may be held, each
# batch computed when the expansion reaches it: each offset's batch.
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

# Each entry's interval and error bound from an approximation `sums` (its
# diagonal unused) within `err` of the real sums, and `inside` within
# `inside_err` of the real inside weights: widened by the exact call's own
# distance from the real sums, so that they bound the exact call's results.
# A group of one member has no pairs: its inside weight is exactly 0.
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
  rm(entry_slack, upper_real)
  diag(bound) <- 0
  inside_slack <- exact_call_slack(inside_depth(sizes), m)
  inside_bound <- (inside_err + inside_slack * (inside + inside_err) * (1 + 4 * u) +
                     as.double(sizes)^2 * absolute_slack) * (1 + 8 * u)
  if (with_inside) inside[sizes == 1L] <- inside_bound[sizes == 1L] <- 0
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
# 2 delta . alpha)) alpha^g, minus[[o]] with -delta, for the rows of
# `offsets`. Offsets of one order share a pass: per chunk of cells the
# weights of all of them at once, then per cell crossprod(monomials,
# weights), summed in row order over the cell (so that neither the chunks
# nor the offsets computed together move a bit).
offset_moments <- function(alpha, q, cell, cell_size, offsets, orders, table, c2, h) {
  m <- ncol(alpha)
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
        delta <- offsets[same[s], ] * h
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
      for (s in seq_len(n_same)) {
        plus[[same[s]]][, in_chunk] <- both[, s, , drop = FALSE]
        minus[[same[s]]][, in_chunk] <- both[, n_same + s, , drop = FALSE]
      }
      let_interrupts_in()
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
# of rows for i meets only the first p - i blocks of columns. The routine
# computes each source group's column on its own, so the columns are taken
# in runs of about 2^25 products, with a look for an interrupt between.
bilinear_form <- function(target, source, kernels) {
  factors <- lapply(kernels, kernel_matrix)
  if (length(factors) == 1L) factors[[2L]] <- list(matrix(1, 1L, 1L), used = 1L)
  form <- function(source) {
    .Call("bilinear_form_2d", target, source, factors[[1L]][[1L]], factors[[1L]]$used,
          factors[[2L]][[1L]], factors[[2L]]$used, PACKAGE = "Varnholt")
  }
  block <- nrow(factors[[1L]][[1L]]) * nrow(factors[[2L]][[1L]])
  n_source <- length(source) %/% block
  run <- max(1, floor(2^25 / (block * (sqrt(block) * 2 + length(target) / block))))
  if (n_source <= run) return(form(source))
  out <- matrix(0, length(target) %/% block, n_source)
  for (first in seq.int(1, n_source, by = run)) {
    columns <- first:min(n_source, first + run - 1)
    out[, columns] <- form(source[((first - 1) * block + 1):(columns[length(columns)] * block)])
    let_interrupts_in()
  }
  out
}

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
  sigma <- 1 / sqrt(c2)
  sides <- 2^(floor(log2(sigma)) + c(-1, 0))
  grids <- lapply(sides, function(h) {
    if (!is.finite(h) || h == 0) return(NULL)
    grid <- grid_moments(x, group, k, h, 0L)
    if (is.null(grid) || prod(grid$span * 1) > 4096) NULL else grid
  })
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
  fits_under <- function(total, share) {
    off <- total
    diag(off) <- 0
    fits <- isTRUE(all(rowSums(off) <= cut_budget / share))
    if (with_inside) fits <- fits && isTRUE(all(diag(total) <= inside_budget / share))
    fits
  }
  candidates <- list()
  for (which in seq_along(sides)[held]) {
    h <- sides[which]
    span <- grids[[which]]$span
    counts <- grids[[which]]$counts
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
    fits_at <- function(rho) {
      total <- matrix(0, k, k)
      for (s in seq_along(shapes)) total <- total + rho^shapes[[s]]$power * shape_forms[[s]]
      let_interrupts_in()
      fits_under(total, 2)
    }
    chosen <- first_fitting_order(1.1 * exp((4:40) * log(sqrt(2 * c2) * h) - lgamma((4:40) + 1) / 2), fits_at) + 3L
    rm(shape_forms)
    if (is.na(chosen) || max(span * chosen)^2 > tensor_max_kernel) next
    candidates[[length(candidates) + 1L]] <- list(h = h, p = chosen, span = span, counts = counts,
                                                  cost = tensor_cost(n, m, k, span, chosen, counts))
  }
  rm(grids)
  if (length(candidates) == 0L) return(NULL)
  best <- candidates[[which.min(vapply(candidates, `[[`, 0, "cost"))]]
  # Not worth the moments' bound when even a much lower order would not pay.
  lowest_cost <- tensor_cost(n, m, k, best$span, max(2, best$p - 6), best$counts)
  if (lowest_cost > quick_ceiling && lowest_cost > ceiling) return(NULL)
  h <- best$h
  chosen <- best$p
  span <- best$span
  counts <- best$counts
  if (tensor_held_doubles(span, chosen, k, m) > held_doubles(n, m, k)) return(NULL)
  # Then down from there while the bound from the moments held still fits.
  if (!may_spend(account, tensor_bound_seconds(n, span, chosen, k, m, 1L))) return(NULL)
  bound_of <- truncation_bounds(x, group, k, c2, h, chosen)
  if (is.null(bound_of)) return(NULL)
  p <- NA
  for (q in chosen:2) {
    if (q < chosen && !may_spend(account, tensor_bound_seconds(n, span, q, k, m, 0L))) return(NULL)
    total <- bound_of(q)
    if (!fits_under(total, 2)) break
    p <- q
    truncation <- total
  }
  if (is.na(p)) return(NULL)
  list(h = h, p = p, cost = tensor_cost(n, m, k, span, p, counts) + tensor_finish_seconds(span, k, m),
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
