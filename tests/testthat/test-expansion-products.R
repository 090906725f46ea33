# The tolerance mode's native products, each against a plain-R loop doing
# the same roundings in the same order (helper-expansion-oracle.R).

# Values of mixed sign and magnitude, so that products and sums round.
mixed_values <- function(n, spread = 20) stats::rnorm(n) * 2^sample(-spread:spread, n, TRUE)

test_that("per-cell cross products are the row-ordered sums for every width and cell shape", {
  set.seed(11)
  # ends: leading and repeated ends are empty cells; trailing rows past the
  # last end belong to no cell.
  cases <- list(
    list(n = 45, left = 1, right = 1, ends = c(0, 1, 1, 3, 6, 10, 15, 21, 28, 36, 45)),
    list(n = 45, left = 2, right = 3, ends = c(1, 2, 2, 2, 11, 20, 44)),
    list(n = 30, left = 3, right = 2, ends = c(0, 0, 9, 9, 17, 24)),
    list(n = 20, left = 4, right = 1, ends = c(4, 5, 13, 20)),
    list(n = 20, left = 5, right = 4, ends = c(1, 8, 8, 20)),
    list(n = 16, left = 6, right = 2, ends = c(6, 7, 16)),
    list(n = 16, left = 7, right = 3, ends = c(0, 7, 9)),
    list(n = 18, left = 8, right = 1, ends = c(8, 9, 18)),
    list(n = 20, left = 9, right = 5, ends = c(9, 10, 10, 19)),
    list(n = 3, left = 0, right = 2, ends = c(1, 3)),
    list(n = 5, left = 3, right = 2, ends = integer()),
    list(n = 0, left = 2, right = 2, ends = c(0, 0))
  )
  for (case in cases) {
    left <- matrix(mixed_values(case$n * case$left), case$n, case$left)
    right <- matrix(mixed_values(case$n * case$right), case$n, case$right)
    ends <- as.integer(case$ends)
    expect_exact(cell_cross_products(left, right, ends),
                 oracle_cell_cross_products(left, right, ends),
                 label = sprintf("%d x %d by %d, ends %s", case$n, case$left, case$right,
                                 paste(ends, collapse = " ")))
  }
})

test_that("per-cell cross products are crossprod() of each cell's rows", {
  set.seed(12)
  left <- matrix(stats::rnorm(60), 20, 3)
  right <- matrix(stats::rnorm(40), 20, 2)
  ends <- c(0L, 7L, 8L, 20L)
  got <- cell_cross_products(left, right, ends)
  expect_identical(dim(got), c(3L, 2L, 4L))
  expect_identical(got[, , 1], matrix(0, 3, 2))
  begin <- 1L
  for (cc in seq_along(ends)[-1]) {
    rows <- begin + seq_len(ends[cc] - begin + 1L) - 1L
    expect_equal(got[, , cc], crossprod(left[rows, , drop = FALSE], right[rows, , drop = FALSE]),
                 tolerance = 1e-13)
    begin <- ends[cc] + 1L
  }
})

test_that("grid moments are the row-ordered sums per box and group", {
  set.seed(13)
  edge_points <- function(h, boxes) boxes * h
  cases <- list(
    # one coordinate, one group: every order, points on box edges and below 0
    list(x = matrix(c(edge_points(1, -3:3), -0.25, 0.75, 2.5, -2.999), ncol = 1),
         group = rep(1L, 11), k = 1, h = 1, p = 1:7, powers = c(0L, 3L)),
    # one coordinate, three groups, one of them held by no point
    list(x = matrix(mixed_values(23, 2), ncol = 1), group = sample(c(1L, 3L), 23, TRUE),
         k = 3, h = 0.5, p = c(1L, 4L, 7L), powers = 5L),
    # two coordinates, groups and boxes some of them empty, one-point cells
    list(x = cbind(c(mixed_values(19, 3), -4, 4), c(mixed_values(19, 2), 3, -3)),
         group = c(sample(1:2, 19, TRUE), 1L, 2L), k = 2, h = 2, p = 1:7, powers = c(0L, 4L)),
    # one cell of more rows than the kernel forms its powers in at a time
    list(x = cbind(stats::runif(150, 0, 0.125), stats::runif(150, -0.125, 0)),
         group = rep(1:2, c(140, 10)), k = 2, h = 0.125, p = c(1L, 3L, 9L), powers = 6L),
    # tiny scale, powers falling into subnormals and to zero
    list(x = cbind(c(3.3, -1.7, 0.23, -7.1) * 2^-518, c(1.1, 1.5, -2.35, 0) * 2^-518),
         group = c(1L, 1L, 2L, 2L), k = 2, h = 2^-519, p = c(2L, 5L), powers = 4L),
    # huge scale, finite throughout
    list(x = cbind(c(3.3, -1.7, 0.2) * 2^200, c(-5.1, 0.6, 2.5) * 2^200),
         group = c(1L, 1L, 1L), k = 1, h = 2^200, p = c(2L, 3L), powers = 3L),
    # boxes far from 0, just inside the grid's range
    list(x = cbind(c(2^40 - 1, 2^40 - 0.75, 2^40 - 0.25)), group = c(1L, 1L, 1L), k = 1,
         h = 1, p = 3L, powers = 2L)
  )
  for (case in cases) {
    for (p in case$p) {
      for (powers in case$powers) {
        expect_exact(grid_moments(case$x, case$group, case$k, case$h, p, powers),
                     oracle_grid_moments(case$x, case$group, case$k, case$h, p, powers),
                     label = sprintf("%d x %d points, h = %g, p = %d, powers = %d", nrow(case$x),
                                     ncol(case$x), case$h, p, powers))
      }
    }
  }
})

test_that("grid moments count the points per box and measure the largest offset", {
  x <- cbind(c(-1, -0.5, 0, 0.5, 1.75), c(0, 0, 0, 0.9, 1))
  got <- grid_moments(x, c(1L, 2L, 1L, 1L, 2L), 2L, 1, 0L)
  expect_identical(got$low, c(-1, 0))
  expect_identical(got$span, c(3L, 2L))
  expected <- array(0, c(3, 2, 2))
  expected[1, 1, 1] <- 1
  expected[1, 1, 2] <- 1
  expected[2, 1, 1] <- 2
  expected[3, 2, 2] <- 1
  expect_identical(got$counts, expected)
  expect_null(got$moments)
  expect_null(got$absolute)
  expect_identical(got$largest, 0.5)
})

test_that("grid moments are NULL for boxes too far from 0 or grids of too many cells", {
  fine <- function(...) expect_type(grid_moments(...), "list")
  # A box 2^40 sides from 0 or more, in either coordinate, on either side.
  expect_null(grid_moments(matrix(2^41 * 0.25), 1L, 1L, 0.25, 2L))
  expect_null(grid_moments(matrix(c(0, 2^40 * 4), 2), 1:2, 2L, 4, 0L))
  expect_null(grid_moments(matrix(-2^40), 1L, 1L, 1, 1L))
  expect_null(grid_moments(cbind(c(0, 1), c(0, -2^40 - 0.5)), c(1L, 1L), 1L, 1, 2L))
  expect_null(grid_moments(matrix(1), 1L, 1L, 2^-1074, 1L))
  fine(matrix(-2^40 + 1), 1L, 1L, 1, 1L)
  # More than 2^22 cells, counting the groups.
  fine(matrix(c(0, 2^22 - 1)), c(1L, 1L), 1L, 1, 0L)
  expect_null(grid_moments(matrix(c(0, 2^22)), c(1L, 1L), 1L, 1, 0L))
  expect_null(grid_moments(matrix(c(0, 2^21)), c(1L, 1L), 2L, 1, 0L))
  expect_null(grid_moments(cbind(c(0, 2^11), c(0, 2^11 - 1)), c(1L, 1L), 1L, 1, 0L))
  # More moments, or absolute sums, than the grid may hold.
  expect_null(grid_moments(cbind(c(0, 16), c(0, 0)), c(1L, 1L), 1L, 1, 4096L))
  expect_null(grid_moments(matrix(c(0, 65536)), c(1L, 1L), 1L, 1, 0L, 4096L))
})

test_that("the bilinear form is the fixed-order sum for every kernel size and cut-short column", {
  set.seed(14)
  cases <- list(
    list(d1 = 1, d2 = 1, kt = 1, ks = 1),
    list(d1 = 2, d2 = 3, kt = 2, ks = 3),
    list(d1 = 3, d2 = 2, kt = 3, ks = 2),
    list(d1 = 4, d2 = 4, kt = 1, ks = 2),
    list(d1 = 5, d2 = 1, kt = 2, ks = 2),
    list(d1 = 6, d2 = 2, kt = 2, ks = 1),
    list(d1 = 7, d2 = 3, kt = 3, ks = 3),
    list(d1 = 8, d2 = 5, kt = 2, ks = 2),
    list(d1 = 9, d2 = 9, kt = 2, ks = 3)
  )
  for (case in cases) {
    d1 <- case$d1
    d2 <- case$d2
    target <- array(mixed_values(d1 * d2 * case$kt), c(d1, d2, case$kt))
    source <- array(mixed_values(d1 * d2 * case$ks), c(d1, d2, case$ks))
    K1 <- matrix(mixed_values(d1 * d1, 10), d1, d1)
    K2 <- matrix(mixed_values(d2 * d2, 10), d2, d2)
    used <- list(
      full = list(rep(d1, d1), rep(d2, d2)),
      cut = list(sample(0:d1, d1, TRUE), sample(0:d2, d2, TRUE)),
      triangular = list(d1:1, rev(seq_len(d2))),
      none = list(rep(0L, d1), rep(d2, d2))
    )
    for (form in names(used)) {
      used1 <- as.integer(used[[form]][[1]])
      used2 <- as.integer(used[[form]][[2]])
      expect_exact(.Call("bilinear_form_2d", target, source, K1, used1, K2, used2,
                         PACKAGE = "Varnholt"),
                   oracle_bilinear_form_2d(target, source, K1, used1, K2, used2),
                   label = sprintf("%d x %d kernels, %d x %d groups, %s columns", d1, d2,
                                   case$kt, case$ks, form))
    }
  }
})

test_that("the bilinear form is the kernels' sum with the cut-short entries as zeros", {
  set.seed(15)
  target <- array(stats::rnorm(24), c(4, 3, 2))
  source <- array(stats::rnorm(36), c(4, 3, 3))
  K1 <- matrix(stats::rnorm(16), 4, 4)
  K2 <- matrix(stats::rnorm(9), 3, 3)
  used1 <- c(4L, 0L, 2L, 3L)
  used2 <- c(1L, 3L, 0L)
  zeroed <- function(K, used) {
    for (j in seq_len(ncol(K))) K[seq_len(nrow(K)) > used[j], j] <- 0
    K
  }
  expected <- crossprod(matrix(target, 12), kronecker(zeroed(K2, used2), zeroed(K1, used1)) %*%
                          matrix(source, 12))
  expect_equal(.Call("bilinear_form_2d", target, source, K1, used1, K2, used2,
                     PACKAGE = "Varnholt"), expected, tolerance = 1e-13)
})

test_that("the one-coordinate and block-triangular bilinear forms match the loop", {
  set.seed(16)
  K <- matrix(mixed_values(49, 10), 7, 7)
  target <- matrix(mixed_values(21), 7, 3)
  source <- matrix(mixed_values(14), 7, 2)
  one <- matrix(1, 1, 1)
  expect_exact(bilinear_form(target, source, list(K)),
               oracle_bilinear_form_2d(target, source, K, rep(7L, 7), one, 1L))
  # Order 3 in blocks of 2: column block l (from 0) reaches the first 3 - l
  # blocks of rows.
  G <- 2L
  p <- 3L
  T6 <- matrix(mixed_values(36, 10), 6, 6)
  K2 <- matrix(mixed_values(4, 10), 2, 2)
  target2 <- array(mixed_values(24), c(6, 2, 2))
  source2 <- array(mixed_values(36), c(6, 2, 3))
  expect_exact(bilinear_form(target2, source2, list(list(T6, G = G, p = p), K2)),
               oracle_bilinear_form_2d(target2, source2, T6, c(6L, 6L, 4L, 4L, 2L, 2L),
                                       K2, c(2L, 2L)))
})

test_that("malformed input to the products is an R error naming the argument", {
  l <- matrix(1, 4, 2)
  r <- matrix(1, 4, 3)
  x <- cbind(c(0, 1, 2), c(1, 0, -1))
  K <- diag(2)
  a <- array(1, c(2, 2, 2))
  products <- function(left = l, right = r, ends = c(2L, 4L)) {
    .Call("cell_cross_products", left, right, ends, PACKAGE = "Varnholt")
  }
  moments <- function(points = x, groups = c(1L, 2L, 1L), k = 2L, side = 0.5, order = 2L,
                      powers = 1L) {
    .Call("grid_moments", points, groups, k, side, order, powers, PACKAGE = "Varnholt")
  }
  form <- function(target = a, source = a, k1 = K, used1 = c(2L, 2L), k2 = K,
                   used2 = c(2L, 1L)) {
    .Call("bilinear_form_2d", target, source, k1, used1, k2, used2, PACKAGE = "Varnholt")
  }
  cases <- list(
    list(quote(products(left = matrix(1L, 4, 2))), "left"),
    list(quote(products(left = c(1, 2, 3, 4))), "left"),
    list(quote(products(right = matrix("a", 4, 3))), "right"),
    list(quote(products(right = matrix(1, 3, 3))), "right"),
    list(quote(products(ends = c(2, 4))), "ends"),
    list(quote(products(ends = NULL)), NA),
    list(quote(products(ends = c(2L, 5L))), "ends"),
    list(quote(products(ends = c(-1L, 4L))), "ends"),
    list(quote(products(ends = c(3L, 2L))), "ends"),
    list(quote(products(ends = c(2L, NA))), "ends"),
    list(quote(products(ends = sum)), NA),
    list(quote(moments(points = matrix(1L, 3, 2))), "points"),
    list(quote(moments(points = 1:3 + 0.5)), "points"),
    list(quote(moments(points = matrix(0, 3, 3))), "points"),
    list(quote(moments(points = matrix(0, 3, 0))), "points"),
    list(quote(moments(points = matrix(0, 0, 2), groups = integer())), "points"),
    list(quote(moments(points = replace(x, 4, NaN))), "points"),
    list(quote(moments(points = replace(x, 2, -Inf))), "points"),
    list(quote(moments(points = replace(x, 6, NA))), "points"),
    list(quote(moments(groups = c(1L, 3L, 1L))), "groups"),
    list(quote(moments(groups = c(1L, 0L, 1L))), "groups"),
    list(quote(moments(groups = c(1L, NA, 1L))), "groups"),
    list(quote(moments(groups = c(1L, 2L))), "groups"),
    list(quote(moments(groups = c(1, 2, 1))), "groups"),
    list(quote(moments(k = 0L)), "n_groups"),
    list(quote(moments(k = NA_integer_)), "n_groups"),
    list(quote(moments(k = 2)), "n_groups"),
    list(quote(moments(k = c(2L, 2L))), "n_groups"),
    list(quote(moments(side = 0)), "side"),
    list(quote(moments(side = -0.5)), "side"),
    list(quote(moments(side = Inf)), "side"),
    list(quote(moments(side = NaN)), "side"),
    list(quote(moments(side = NA_real_)), "side"),
    list(quote(moments(side = 1L)), "side"),
    list(quote(moments(side = c(1, 1))), "side"),
    list(quote(moments(order = -1L)), "order"),
    list(quote(moments(order = 4097L)), "order"),
    list(quote(moments(order = NA_integer_)), "order"),
    list(quote(moments(order = 2)), "order"),
    list(quote(moments(powers = -1L)), "powers"),
    list(quote(moments(powers = 4097L)), "powers"),
    list(quote(moments(powers = integer())), "powers"),
    list(quote(form(k1 = matrix(1, 2, 3))), "k1"),
    list(quote(form(k2 = matrix(1, 1, 2))), "k2"),
    list(quote(form(k1 = matrix(1L, 2, 2))), "k1"),
    list(quote(form(k2 = c(1, 0, 0, 1))), "k2"),
    list(quote(form(k1 = matrix(0, 0, 0), used1 = integer())), "target"),
    list(quote(form(target = array(1L, c(2, 2, 2)))), "target"),
    list(quote(form(source = list(1, 2, 3, 4))), "source"),
    list(quote(form(target = rep(1, 6))), "target"),
    list(quote(form(source = rep(1, 3))), "source"),
    list(quote(form(used1 = c(2L, 3L))), "used1"),
    list(quote(form(used1 = c(-1L, 2L))), "used1"),
    list(quote(form(used1 = c(2L, NA))), "used1"),
    list(quote(form(used1 = 2L)), "used1"),
    list(quote(form(used2 = c(2, 1))), "used2"),
    list(quote(form(used2 = c(2L, 1L, 1L))), "used2")
  )
  for (case in cases) {
    if (is.na(case[[2]])) {
      expect_error(eval(case[[1]]), label = deparse(case[[1]]))
    } else {
      expect_error(eval(case[[1]]), paste0("(^|, )", case[[2]], "[:,]"), label = deparse(case[[1]]))
    }
  }
  # The well-formed calls the table varies succeed.
  expect_identical(dim(products()), c(2L, 3L, 2L))
  expect_type(moments(), "list")
  expect_identical(dim(form()), c(2L, 2L))
})

test_that("the products survive a garbage collection at every allocation", {
  set.seed(17)
  left <- matrix(mixed_values(30), 10, 3)
  right <- matrix(mixed_values(20), 10, 2)
  ends <- c(0L, 3L, 10L)
  x <- cbind(mixed_values(9, 2), mixed_values(9, 2))
  group <- c(1L, 2L, 2L, 1L, 1L, 2L, 1L, 2L, 2L)
  target <- array(mixed_values(12), c(3, 2, 2))
  source <- array(mixed_values(18), c(3, 2, 3))
  K1 <- matrix(mixed_values(9), 3, 3)
  K2 <- matrix(mixed_values(4), 2, 2)
  expected <- list(
    products = oracle_cell_cross_products(left, right, ends),
    moments = oracle_grid_moments(x, group, 2L, 0.5, 3L, 2L),
    form = oracle_bilinear_form_2d(target, source, K1, c(3L, 1L, 0L), K2, c(2L, 1L))
  )
  got <- list(
    products = with_gctorture(.Call("cell_cross_products", left, right, ends,
                                    PACKAGE = "Varnholt")),
    moments = with_gctorture(.Call("grid_moments", x, group, 2L, 0.5, 3L, 2L,
                                   PACKAGE = "Varnholt")),
    form = with_gctorture(.Call("bilinear_form_2d", target, source, K1, c(3L, 1L, 0L), K2,
                                c(2L, 1L), PACKAGE = "Varnholt"))
  )
  failed <- tryCatch(with_gctorture(.Call("grid_moments", x, group, 1L, 0.5, 3L, 2L,
                                          PACKAGE = "Varnholt")), error = conditionMessage)
  for (name in names(expected)) expect_exact(got[[name]], expected[[name]], label = name)
  expect_match(failed, "^groups")
})
