// The tolerance mode's native entries, reached from R by name: the
// expansions' sums (cell_cross_products, grid_moments, bilinear_form_2d) over
// the kernels of expansion_products.h, and the direct sums (direct_pair_sums)
// over those of approximate_terms.h. Exported and not registered, so that the
// registration table stays the two routines'. Each binding checks every shape
// and index (host.h) before its kernel runs; once it runs, only add_work()'s
// interrupt check (interrupt_meter.h) calls into R.

// Clang honours this pragma unless a later -ffp-contract=fast overrides it;
// GCC ignores it (and warns about it) and gets -ffp-contract=off from
// configure. Neither is relied on: the sums are formed by add_to() and the
// lanes' operations, which no product can be fused into.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#include "routines.h"
#include "exact_arithmetic.h"
#include "host.h"
#include "interrupt_meter.h"
#include "expansion_products.h"
#include "approximate_terms.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

matrix_shape checked_double_matrix(SEXP matrix, const char* name) {
  if (TYPEOF(matrix) != REALSXP) Rf_error("%s: a double matrix is needed", name);
  return checked_matrix_shape(matrix, Rf_getAttrib(matrix, R_DimSymbol), name);
}

// A vector of n integers from `least` to `most`, nondecreasing when asked.
void check_counts(SEXP counts, R_xlen_t n, R_xlen_t least, R_xlen_t most, bool nondecreasing,
                  const char* name) {
  if (TYPEOF(counts) != INTSXP || XLENGTH(counts) != n) {
    Rf_error("%s: an integer vector of length %lld is needed", name, (long long) n);
  }
  const int* values = INTEGER(counts);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (values[i] < least || values[i] > most ||
        (nondecreasing && i > 0 && values[i] < values[i - 1])) {
      Rf_error("%s: entry %lld is %d, outside %lld..%lld%s", name, (long long) i + 1, values[i],
               (long long) least, (long long) most, nondecreasing ? " or below the one before" : "");
    }
  }
}

}  // namespace

extern "C" SEXP cell_cross_products(SEXP left, SEXP right, SEXP ends) {
  const matrix_shape l = checked_double_matrix(left, "left");
  const matrix_shape r = checked_double_matrix(right, "right");
  if (l.rows != r.rows) Rf_error("right: %lld rows are needed, as left has", (long long) l.rows);
  if (TYPEOF(ends) != INTSXP) Rf_error("ends: an integer vector is needed");
  const R_xlen_t n_cells = XLENGTH(ends);
  check_counts(ends, n_cells, 0, l.rows, true, "ends");
  if (n_cells > INT_MAX) Rf_error("ends: at most %d cells", INT_MAX);
  const R_xlen_t block = l.cols * r.cols;
  if (block > 0 && n_cells > R_XLEN_T_MAX / block) Rf_error("ends: the result would be too long");
  SEXP out = PROTECT(Rf_allocVector(REALSXP, block * n_cells));
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 3));
  INTEGER(dim)[0] = static_cast<int>(l.cols);
  INTEGER(dim)[1] = static_cast<int>(r.cols);
  INTEGER(dim)[2] = static_cast<int>(n_cells);
  Rf_setAttrib(out, R_DimSymbol, dim);
  double* row = reinterpret_cast<double*>(R_alloc(l.cols > 0 ? l.cols : 1, sizeof(double)));
  std::memset(REAL(out), 0, sizeof(double) * static_cast<std::size_t>(XLENGTH(out)));
  sum_cell_cross_products(REAL(left), l.rows, l.cols, REAL(right), r.cols, INTEGER(ends),
                      n_cells, REAL(out), row);
  UNPROTECT(2);
  return out;
}

// The tensor expansion's per-cell sums on a grid of boxes of side h (see
// list_grid_cells()): list(low, span, counts, moments, absolute, largest).
// moments (p > 0, one or two coordinates): per box and group the sums in
// row order of alpha_1^i / i! alpha_2^l / l!, i, l < p, laid out (box_1, i,
// box_2, l, group). absolute (powers > 0): per coordinate a cells x powers
// matrix of the sums of |alpha|^i, i < powers. largest: max |alpha| / h.
// NULL when a box lies 2^40 sides from 0 or more, or the grid has more than
// 2^22 cells (or 2^28 moments).
extern "C" SEXP grid_moments(SEXP points, SEXP groups, SEXP n_groups, SEXP side,
                             SEXP order, SEXP powers) {
  const matrix_shape shape = checked_double_matrix(points, "points");
  const R_xlen_t n = shape.rows;
  const R_xlen_t m = shape.cols;
  if (m < 1 || m > 2) Rf_error("points: one or two coordinates are needed");
  if (n < 1) Rf_error("points: at least one point is needed");
  if (TYPEOF(n_groups) != INTSXP || XLENGTH(n_groups) != 1 || INTEGER(n_groups)[0] < 1) {
    Rf_error("n_groups: one positive integer is needed");
  }
  const R_xlen_t k = INTEGER(n_groups)[0];
  check_counts(groups, n, 1, k, false, "groups");
  if (TYPEOF(side) != REALSXP || XLENGTH(side) != 1 || !(REAL(side)[0] > 0) ||
      !std::isfinite(REAL(side)[0])) {
    Rf_error("side: one positive finite number is needed");
  }
  const double h = REAL(side)[0];
  for (int which = 0; which < 2; ++which) {
    SEXP count = which == 0 ? order : powers;
    if (TYPEOF(count) != INTSXP || XLENGTH(count) != 1 || INTEGER(count)[0] < 0 ||
        INTEGER(count)[0] > 4096) {
      Rf_error("%s: one integer from 0 to 4096 is needed", which == 0 ? "order" : "powers");
    }
  }
  const R_xlen_t p = INTEGER(order)[0];
  const R_xlen_t n_powers = INTEGER(powers)[0];
  const double* x = REAL(points);
  for (R_xlen_t i = 0; i < n * m; ++i) {
    if (!std::isfinite(x[i])) Rf_error("points: entry %lld is not finite", (long long) i + 1);
  }
  double low[2], span[2];
  if (!grid_extent(x, n, m, h, low, span)) return R_NilValue;
  double cells = static_cast<double>(k);
  for (R_xlen_t c = 0; c < m; ++c) cells *= span[c];
  double moment_values = cells;
  for (R_xlen_t c = 0; c < m; ++c) moment_values *= static_cast<double>(p);
  if (cells > 4194304.0 || moment_values > 268435456.0 ||
      cells * static_cast<double>(n_powers) > 268435456.0) {
    return R_NilValue;
  }
  const R_xlen_t n_cells = static_cast<R_xlen_t>(cells);

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 6));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 6));
  const char* labels[] = {"low", "span", "counts", "moments", "absolute", "largest"};
  for (int i = 0; i < 6; ++i) SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
  Rf_setAttrib(result, R_NamesSymbol, names);
  SEXP low_out = PROTECT(Rf_allocVector(REALSXP, m));
  SEXP span_out = PROTECT(Rf_allocVector(INTSXP, m));
  for (R_xlen_t c = 0; c < m; ++c) {
    REAL(low_out)[c] = low[c];
    INTEGER(span_out)[c] = static_cast<int>(span[c]);
  }
  SET_VECTOR_ELT(result, 0, low_out);
  SET_VECTOR_ELT(result, 1, span_out);
  SEXP counts = PROTECT(Rf_allocVector(REALSXP, n_cells));
  SEXP count_dim = PROTECT(Rf_allocVector(INTSXP, m + 1));
  for (R_xlen_t c = 0; c < m; ++c) INTEGER(count_dim)[c] = static_cast<int>(span[c]);
  INTEGER(count_dim)[m] = static_cast<int>(k);
  Rf_setAttrib(counts, R_DimSymbol, count_dim);
  SET_VECTOR_ELT(result, 2, counts);
  SEXP moments = R_NilValue;
  if (p > 0) {
    moments = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(moment_values)));
    SEXP moment_dim = PROTECT(Rf_allocVector(INTSXP, 2 * m + 1));
    for (R_xlen_t c = 0; c < m; ++c) {
      INTEGER(moment_dim)[2 * c] = static_cast<int>(span[c]);
      INTEGER(moment_dim)[2 * c + 1] = static_cast<int>(p);
    }
    INTEGER(moment_dim)[2 * m] = static_cast<int>(k);
    Rf_setAttrib(moments, R_DimSymbol, moment_dim);
    SET_VECTOR_ELT(result, 3, moments);
    UNPROTECT(2);
  }
  SEXP absolute = R_NilValue;
  if (n_powers > 0) {
    absolute = PROTECT(Rf_allocVector(VECSXP, m));
    SET_VECTOR_ELT(result, 4, absolute);
    UNPROTECT(1);
    for (R_xlen_t c = 0; c < m; ++c) {
      SET_VECTOR_ELT(absolute, c, Rf_allocMatrix(REALSXP, static_cast<int>(n_cells),
                                                 static_cast<int>(n_powers)));
    }
  }
  SEXP largest = PROTECT(Rf_allocVector(REALSXP, 1));
  SET_VECTOR_ELT(result, 5, largest);
  int* start = reinterpret_cast<int*>(R_alloc(n_cells + 1, sizeof(int)));
  int* cursor = reinterpret_cast<int*>(R_alloc(n_cells, sizeof(int)));
  int* cell = reinterpret_cast<int*>(R_alloc(n, sizeof(int)));
  double* sorted_alpha = reinterpret_cast<double*>(R_alloc(n * m, sizeof(double)));
  double* magnitudes = reinterpret_cast<double*>(R_alloc(n, sizeof(double)));
  const R_xlen_t widest = p > n_powers ? p : n_powers;
  double* scratch = reinterpret_cast<double*>(R_alloc(2 * widest * power_block + 1, sizeof(double)));
  const R_xlen_t held_sums = p * (m == 2 ? p : 1) > n_powers ? p * (m == 2 ? p : 1) : n_powers;
  double* sums = reinterpret_cast<double*>(R_alloc(held_sums + 1, sizeof(double)));

  REAL(largest)[0] = list_grid_cells(x, n, m, h, low, span, INTEGER(groups), n_cells,
                                     REAL(counts), start, sorted_alpha, cell, cursor);
  const R_xlen_t s1 = static_cast<R_xlen_t>(span[0]);
  const R_xlen_t s2 = m == 2 ? static_cast<R_xlen_t>(span[1]) : 1;
  if (p > 0) {
    double* out = REAL(moments);
    std::memset(out, 0, sizeof(double) * static_cast<std::size_t>(XLENGTH(moments)));
    const R_xlen_t p_second = m == 2 ? p : 1;
    for (R_xlen_t c = 0; c < n_cells; ++c) {
      const int held = start[c + 1] - start[c];
      if (held == 0) continue;
      std::memset(sums, 0, sizeof(double) * static_cast<std::size_t>(p * p_second));
      const double* first = sorted_alpha + start[c];
      sum_cell_powers(first, m == 2 ? first + n : first, &held, 1, p, p_second, true, sums,
                      scratch);
      const R_xlen_t b1 = c % s1;
      const R_xlen_t b2 = (c / s1) % s2;
      const R_xlen_t g = c / s1 / s2;
      for (R_xlen_t l = 0; l < p_second; ++l) {
        for (R_xlen_t i = 0; i < p; ++i) {
          out[b1 + s1 * (i + p * (b2 + s2 * (l + p_second * g)))] = sums[i + p * l];
        }
      }
    }
  }
  for (R_xlen_t c = 0; n_powers > 0 && c < m; ++c) {
    double* out = REAL(VECTOR_ELT(absolute, c));
    std::memset(out, 0, sizeof(double) * static_cast<std::size_t>(n_cells * n_powers));
    for (R_xlen_t r = 0; r < n; ++r) magnitudes[r] = std::fabs(sorted_alpha[r + c * n]);
    for (R_xlen_t cc = 0; cc < n_cells; ++cc) {
      const int held = start[cc + 1] - start[cc];
      if (held == 0) continue;
      std::memset(sums, 0, sizeof(double) * static_cast<std::size_t>(n_powers));
      sum_cell_powers(magnitudes + start[cc], magnitudes + start[cc], &held, 1, n_powers, 1,
                      false, sums, scratch);
      for (R_xlen_t i = 0; i < n_powers; ++i) out[cc + n_cells * i] = sums[i];
    }
  }
  UNPROTECT(7);
  return result;
}

extern "C" SEXP bilinear_form_2d(SEXP target, SEXP source, SEXP k1, SEXP used1, SEXP k2,
                                 SEXP used2) {
  const matrix_shape s1 = checked_double_matrix(k1, "k1");
  const matrix_shape s2 = checked_double_matrix(k2, "k2");
  if (s1.rows != s1.cols || s2.rows != s2.cols) Rf_error("k1, k2: square matrices are needed");
  if (TYPEOF(target) != REALSXP || TYPEOF(source) != REALSXP) {
    Rf_error("target, source: double arrays are needed");
  }
  const R_xlen_t block = s1.rows * s2.rows;
  if (block == 0 || XLENGTH(target) % block != 0 || XLENGTH(source) % block != 0) {
    Rf_error("target, source: whole blocks of %lld x %lld values are needed",
             (long long) s1.rows, (long long) s2.rows);
  }
  check_counts(used1, s1.rows, 0, s1.rows, false, "used1");
  check_counts(used2, s2.rows, 0, s2.rows, false, "used2");
  const R_xlen_t kt = XLENGTH(target) / block;
  const R_xlen_t ks = XLENGTH(source) / block;
  if (kt > INT_MAX || ks > INT_MAX) Rf_error("target, source: too many groups");
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(kt), static_cast<int>(ks)));
  double* t = reinterpret_cast<double*>(R_alloc(block, sizeof(double)));
  double* u = reinterpret_cast<double*>(R_alloc(block, sizeof(double)));
  bilinear_form_2d(REAL(target), kt, REAL(source), ks, REAL(k1), INTEGER(used1), s1.rows,
                   REAL(k2), INTEGER(used2), s2.rows, REAL(out), t, u);
  UNPROTECT(1);
  return out;
}

// The tolerance mode's direct sums (approximate_terms.h): x holds the
// points sorted by group, group g being rows ends[g - 1] .. ends[g] - 1 (the
// first from row 0), and c2 is twice the kernel factor. The k x k result:
// for g != h the sum over the pairs of a member of the earlier of the two
// and a member of the later, the earlier's rows outside, in row order; on
// the diagonal the sum over the pairs a < b of a group's own rows, each
// pair once. An interrupt is seen between blocks of rows.
extern "C" SEXP direct_pair_sums(SEXP x, SEXP ends, SEXP c2) {
  const matrix_shape shape = checked_double_matrix(x, "x");
  if (TYPEOF(ends) != INTSXP || XLENGTH(ends) < 1) Rf_error("ends: an integer vector is needed");
  const R_xlen_t k = XLENGTH(ends);
  check_counts(ends, k, 0, shape.rows, true, "ends");
  if (INTEGER(ends)[k - 1] != shape.rows) {
    Rf_error("ends: the last entry must be %lld, the rows of x", (long long) shape.rows);
  }
  if (k > 46340) Rf_error("ends: at most 46340 groups");
  if (TYPEOF(c2) != REALSXP || XLENGTH(c2) != 1 || !(REAL(c2)[0] >= 0) ||
      !(REAL(c2)[0] <= 0x1p1000)) {
    Rf_error("c2: one double from 0 to 2^1000 is needed");
  }
  // At most 2^20 squares of differences up to 2^501 keep their sum finite.
  if (shape.cols > (R_xlen_t(1) << 20)) Rf_error("x: at most 2^20 coordinates");
  const double* data = REAL(x);
  const R_xlen_t values = shape.rows * shape.cols;
  for (R_xlen_t i = 0; i < values; ++i) {
    if (!(std::fabs(data[i]) <= 0x1p500)) {
      Rf_error("x: every coordinate must be finite and at most 2^500 in magnitude (entry %lld is not)",
               (long long) i + 1);
    }
  }
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(k), static_cast<int>(k)));
  double* sums = REAL(out);
  double* point = reinterpret_cast<double*>(R_alloc(4 * (shape.cols > 0 ? shape.cols : 1), sizeof(double)));
  const int* end = INTEGER(ends);
  const double twice = REAL(c2)[0];
  const std::ptrdiff_t n = shape.rows;
  const std::ptrdiff_t m = shape.cols;
  // Rows at a time between interrupt checks: about an interrupt_interval of
  // work, a weight counted as 8 coordinate differences.
  interrupt_meter meter = {true, 0};
  for (R_xlen_t g = 0; g < k; ++g) {
    const std::ptrdiff_t g0 = g == 0 ? 0 : end[g - 1];
    const std::ptrdiff_t g1 = end[g];
    for (R_xlen_t h = g; h < k; ++h) {
      const std::ptrdiff_t h0 = h == 0 ? 0 : end[h - 1];
      const std::ptrdiff_t h1 = end[h];
      double entry = 0.0;
      const std::ptrdiff_t width = (h1 - h0) > 0 ? (h1 - h0) : 1;
      std::ptrdiff_t rows = interrupt_interval / (width * (m + 8));
      if (rows < 1) rows = 1;
      for (std::ptrdiff_t a0 = g0; a0 < g1; a0 += rows) {
        const std::ptrdiff_t a1 = g1 - a0 < rows ? g1 : a0 + rows;
        add_direct_rows(data, n, m, a0, a1, h0, h1, g == h, twice, &entry, point);
        add_work(meter, (a1 - a0) * width * (m + 8));
      }
      sums[g + h * k] = entry;
      sums[h + g * k] = entry;
    }
  }
  UNPROTECT(1);
  return out;
}
