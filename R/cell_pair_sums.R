# Sums over the cell pairs at a box offset, per entry of the k x k matrix,
# held sparsely. Each entry's sum is taken in the order of the boxes,
# whatever else is summed beside it, so that neither the blocks of pairs a
# call holds at once nor the offsets batched together move a bit. The
# shared lower bounds and the per-offset expansion sum through here.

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
  cells <- grid$cells_by_group
  partners <- cell_partners(grid, o, cells)
  layout <- list(cells = cells, nb = partners$nb, b_first = partners$b_first)
  before <- c(0, cumsum(as.double(layout$nb)))
  group_end <- grid$group_end
  reached <- before[group_end + 1L]
  block_size <- pair_block_size()
  blocks <- list()
  first_group <- 1L
  while (first_group <= k) {
    start <- if (first_group == 1L) 0 else reached[first_group - 1L]
    last_group <- max(first_group, findInterval(start + block_size, reached))
    first_cell <- if (first_group == 1L) 1L else group_end[first_group - 1L] + 1L
    totals <- list()
    if (last_group > first_group || reached[first_group] - start <= block_size) {
      if (reached[last_group] > start) {
        totals <- block_totals(grid, layout, first_cell, group_end[last_group], values_of)
      }
    } else {
      totals <- group_run_totals(grid, layout, before, first_group, first_cell, values_of, block_size)
    }
    if (is.null(totals)) return(NULL)
    if (length(totals) > 0L) blocks[[length(blocks) + 1L]] <- totals
    first_group <- last_group + 1L
    let_interrupts_in()
  }
  joined_totals(blocks)
}

# The cell pairs of the cells from..to of `layout` (cells in group order,
# each with its partner box's first cell and number of cells), each cell
# against its partner box's cells in turn.
pairs_of_cells <- function(layout, from, to) {
  nb <- layout$nb[from:to]
  a <- rep.int(layout$cells[from:to], nb)
  list(a = a, b = rep.int(layout$b_first[from:to], nb) + sequence(nb) - 1L)
}

# One block of whole groups (its cells from..to): each entry's whole sum.
block_totals <- function(grid, layout, from, to, values_of) {
  pairs <- pairs_of_cells(layout, from, to)
  values <- values_of(pairs$a, pairs$b)
  if (is.null(values)) return(NULL)
  at <- entry_of(grid, pairs$a, pairs$b)
  entries <- unique(at)
  code <- match(at, entries)
  lapply(values, function(v) list(at = entries, value = sums_in_order(v, code, length(entries))))
}

# One group with more pairs than a block, from its cell `from` on, run by
# run of its cells: each entry's sum carried from run to run.
group_run_totals <- function(grid, layout, before, group, from, values_of, block_size) {
  k <- grid$k
  last_cell <- grid$group_end[group]
  carried <- NULL
  touched <- logical(k)
  while (from <= last_cell) {
    to <- max(from, findInterval(before[from] + block_size, before) - 1L)
    to <- min(to, last_cell)
    pairs <- pairs_of_cells(layout, from, to)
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
  lapply(carried, function(v) list(at = group + (columns - 1) * k, value = v[columns]))
}

# The blocks' totals joined per quantity, the blocks in order.
joined_totals <- function(blocks) {
  if (length(blocks) == 0L) return(list())
  quantities <- names(blocks[[1L]])
  joined <- lapply(quantities, function(name) {
    parts <- lapply(blocks, `[[`, name)
    list(at = unlist(lapply(parts, `[[`, "at"), use.names = FALSE),
         value = unlist(lapply(parts, `[[`, "value"), use.names = FALSE))
  })
  names(joined) <- quantities
  joined
}

# The sums offset_totals() gives, for each of several offsets (the rows of
# `offsets`, with `pairs` cell pairs each): `values_of(a, b, r)` is told
# each pair's offset r too. Offsets whose pairs together fit a block are
# taken at once, each offset's pairs in box order, so that each entry of
# each offset is summed as before; an offset with more pairs alone. Per
# quantity `offset` (the row), `at` and `value`, the offsets in order.
offsets_totals <- function(grid, offsets, pairs, values_of) {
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
      totals <- batched_offset_totals(grid, offsets, first, last, values_of)
      if (is.null(totals)) return(NULL)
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

# The offsets first..last at once, each one's pairs cell by cell.
batched_offset_totals <- function(grid, offsets, first, last, values_of) {
  k2 <- as.double(grid$k)^2
  batch <- lapply(first:last, function(r) offset_cell_pairs(grid, offsets[r, ], r))
  a <- unlist(lapply(batch, `[[`, "a"), use.names = FALSE)
  b <- unlist(lapply(batch, `[[`, "b"), use.names = FALSE)
  r <- unlist(lapply(batch, `[[`, "r"), use.names = FALSE)
  rm(batch)
  values <- values_of(a, b, r)
  if (is.null(values)) return(NULL)
  key <- (r - first) * k2 + entry_of(grid, a, b)
  entries <- unique(key)
  code <- match(key, entries)
  lapply(values, function(v) {
    list(offset = first + (entries - 1) %/% k2, at = (entries - 1) %% k2 + 1,
         value = sums_in_order(v, code, length(entries)))
  })
}

# Every cell's pairs at offset o, in cell order, each marked with the
# offset's number r.
offset_cell_pairs <- function(grid, o, r) {
  partners <- cell_partners(grid, o, seq_len(grid$n_cells))
  nb <- partners$nb
  list(a = rep.int(seq_len(grid$n_cells), nb), b = rep.int(partners$b_first, nb) + sequence(nb) - 1L,
       r = rep.int(r, sum(nb)))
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
  dense <- numeric(k * k)
  dense[totals$at] <- totals$value
  reached <- logical(k * k)
  reached[totals$at] <- TRUE
  reached[mirror_entry(totals$at, k)] <- TRUE
  at <- which(reached)
  rm(reached)
  list(at = at, value = dense[at] + dense[mirror_entry(at, k)])
}
mirror_entry <- function(at, k) ((at - 1) %% k) * k + (at - 1) %/% k + 1

# Sparse totals are added into a dense k x k matrix in place (`m[at] <-
# m[at] + value`, in the function that holds it, so that nothing is
# copied): what adding the dense matrix of the totals would give, each
# absent entry adding 0. The diagonal's totals, split off, go to vectors.
split_diagonal <- function(totals, k) {
  on <- (totals$at - 1) %% k == (totals$at - 1) %/% k
  list(off = list(at = totals$at[!on], value = totals$value[!on]),
       diagonal = list(at = (totals$at[on] - 1) %% k + 1, value = totals$value[on]))
}
