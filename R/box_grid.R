# The grid of boxes the per-offset and tensor expansions stand on: boxes of a power-of-two side,
# so that x / h and the centres (j + 1/2) h are exact and every offset from
# a centre is the point's own rounding; the cells (one group in one box)
# and, per box offset, which cells face which. The per-offset expansion and
# the shared lower bounds read the cells; the tensor expansion reads the
# boxes' moments (grid_moments()) and the boxes' shifts per coordinate.

# Box sides, the power of two at or under `widths` times sigma = 1 /
# sqrt(c2) and `steps` doublings from it: the per-offset expansion's one
# side near 0.8 kernel widths (widths 1.6), the tensor expansion's two
# under sigma (steps -1 and 0). A side is of use only where finite and
# nonzero (usable_side()).
box_sides <- function(c2, widths, steps = 0) {
  sigma <- 1 / sqrt(c2)
  2^(floor(log2(widths * sigma)) + steps)
}
usable_side <- function(h) is.finite(h) && h != 0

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

# For each of `cells`, its partner box's number of cells at offset o and the
# first of them (0 and 0 where that box is empty or off the grid): cell a
# meets the cells b_first, ..., b_first + nb - 1.
cell_partners <- function(grid, o, cells) {
  partners <- offset_partners(grid, o)
  nb_box <- b_first_box <- integer(length(grid$boxes))
  nb_box[partners$a_box] <- partners$nb
  b_first_box[partners$a_box] <- partners$b_first
  box <- grid$cell_box[cells]
  list(nb = nb_box[box], b_first = b_first_box[box])
}

# A cell pair's entry: its position in the k x k matrix (row: the group of
# a, column: that of b).
entry_of <- function(grid, a, b) grid$cell_group[a] + (grid$cell_group[b] - 1) * grid$k

# One coordinate of a grid of G boxes of side h: the box shifts a - b from
# -(G - 1) to G - 1, and how far apart at least two points of boxes that
# far apart are.
box_shifts <- function(G, h) {
  shifts <- seq.int(-(G - 1L), G - 1L)
  list(shifts = shifts, nearest = pmax(abs(shifts) - 1, 0) * h)
}

# The G x G matrix of a function of the box shift a - b, v holding its
# values at shifts -(G - 1) .. G - 1.
toeplitz_of <- function(v, G) matrix(v[outer(seq_len(G), seq_len(G), "-") + G], G, G)

# Per box of side h (a power of two) and group: the points' count, the sums
# in row order of their offsets' powers from the box's centre (order p, see
# tensor_expansion()) and of their absolute values' powers (`powers` of
# them). NULL where a box lies 2^40 sides from 0 or more, or the grid is
# too large. A native routine, called by name (exported, not registered).
grid_moments <- function(x, group, k, h, p, powers = 0L) {
  .Call("grid_moments", x, as.integer(group), as.integer(k), as.double(h), as.integer(p),
        as.integer(powers), PACKAGE = "Varnholt")
}
