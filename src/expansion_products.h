// The sums the tolerance mode's expansions are built from, each in a fixed
// order of additions so that its bits depend on the inputs alone: per cell
// of consecutive rows, the cross products of two row-indexed matrices and
// the products of powers of one or two coordinates; the bilinear form of two
// grids of moments through one matrix per coordinate; the listing of points
// by cell of a grid of boxes. No R API.
#ifndef VARNHOLT_EXPANSION_PRODUCTS_H
#define VARNHOLT_EXPANSION_PRODUCTS_H

#include "exact_arithmetic.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

// acc[i] = acc[i] + x[i] * y for i < len, every element through one rounded
// product and one rounded sum whatever the vector width V (a GCC vector of
// doubles, or double itself); vex says whether the code around is AVX.
template <typename V, bool vex>
VARNHOLT_INLINE void add_scaled(double* acc, const double* x, double y,
                                std::ptrdiff_t len) {
  std::ptrdiff_t i = 0;
  if constexpr (sizeof(V) > sizeof(double)) {
    constexpr std::ptrdiff_t width = sizeof(V) / sizeof(double);
    V scale;
    for (std::ptrdiff_t lane = 0; lane < width; ++lane) scale[lane] = y;
    for (; i + width <= len; i += width) {
      V product, sum;
      std::memcpy(&product, x + i, sizeof product);
      std::memcpy(&sum, acc + i, sizeof sum);
      multiply_lanes_by(product, scale);
      add_lanes_to(sum, product);
      std::memcpy(acc + i, &sum, sizeof sum);
    }
  }
  for (; i < len; ++i) add_to<vex>(acc[i], multiply_in_order<vex>(x[i], y));
}

// out[t, w, c] = sum over the rows r of cell c, in increasing r, of
// left[r, t] * right[r, w]; cell c is rows ends[c - 1] .. ends[c] - 1 (the
// first from row 0). left is n x n_left, right n x n_right, column-major;
// out is n_left x n_right x n_cells, zeroed by the caller; row is scratch of
// n_left doubles.
template <typename V, bool vex>
VARNHOLT_INLINE void sum_cell_cross_products_with(const double* left, std::ptrdiff_t n,
                                std::ptrdiff_t n_left, const double* right,
                                std::ptrdiff_t n_right, const int* ends,
                                std::ptrdiff_t n_cells, double* out,
                                double* row) {
  std::ptrdiff_t begin = 0;
  const std::ptrdiff_t block = n_left * n_right;
  for (std::ptrdiff_t c = 0; c < n_cells; ++c) {
    const std::ptrdiff_t end = ends[c];
    double* acc = out + c * block;
    for (std::ptrdiff_t r = begin; r < end; ++r) {
      for (std::ptrdiff_t t = 0; t < n_left; ++t) row[t] = left[r + t * n];
      for (std::ptrdiff_t w = 0; w < n_right; ++w) {
        add_scaled<V, vex>(acc + w * n_left, row, right[r + w * n], n_left);
      }
    }
    begin = end;
  }
}

// out[i, l, c] = sum over the rows r of cell c, in increasing r, of
// P(first[r])[i] * P(second[r])[l], i, l < p (l = 0 alone when there is no
// second), where P(v)[0] = 1 and P(v)[i] = P(v)[i - 1] * v, divided by i
// when `scaled` (v^i / i!). Cells as in sum_cell_cross_products(); out is
// p x p_second x n_cells, zeroed by the caller; powers is scratch of
// 2 p power_block doubles. The powers of a block of rows are formed first,
// power by power across the rows (independent chains, so the divisions
// overlap), then added row by row.
constexpr std::ptrdiff_t power_block = 64;

template <typename V, bool vex>
VARNHOLT_INLINE void sum_cell_powers_with(const double* first, const double* second,
                                          const int* ends, std::ptrdiff_t n_cells,
                                          std::ptrdiff_t p, std::ptrdiff_t p_second,
                                          bool scaled, double* out, double* powers) {
  double* left = powers;
  double* right = powers + p * power_block;
  std::ptrdiff_t begin = 0;
  for (std::ptrdiff_t c = 0; c < n_cells; ++c) {
    const std::ptrdiff_t end = ends[c];
    double* acc = out + c * p * p_second;
    for (std::ptrdiff_t r0 = begin; r0 < end; r0 += power_block) {
      const std::ptrdiff_t rows = end - r0 < power_block ? end - r0 : power_block;
      for (std::ptrdiff_t r = 0; r < rows; ++r) left[r * p] = right[r * p] = 1.0;
      for (std::ptrdiff_t i = 1; i < p; ++i) {
        for (std::ptrdiff_t r = 0; r < rows; ++r) {
          double v = multiply_in_order<vex>(left[r * p + i - 1], first[r0 + r]);
          if (scaled) v /= static_cast<double>(i);
          left[r * p + i] = v;
        }
      }
      for (std::ptrdiff_t l = 1; l < p_second; ++l) {
        for (std::ptrdiff_t r = 0; r < rows; ++r) {
          double v = multiply_in_order<vex>(right[r * p + l - 1], second[r0 + r]);
          if (scaled) v /= static_cast<double>(l);
          right[r * p + l] = v;
        }
      }
      for (std::ptrdiff_t r = 0; r < rows; ++r) {
        for (std::ptrdiff_t l = 0; l < p_second; ++l) {
          add_scaled<V, vex>(acc + l * p, left + r * p, right[r * p + l], p);
        }
      }
    }
    begin = end;
  }
}

// out[g, h] = sum over a, b of target[a, g] source[b, h] K1[a_1, b_1]
// K2[a_2, b_2] for arrays laid out (index_1, index_2, group), column j of Kc
// zero from row used_c[j] on. Per source group: T = K1 S_h, U = T K2^T,
// each sum in increasing inner index, then out[g, h] the sum over (a_1,
// a_2) in column-major order of target[a, g] U[a]. out is kt x ks; t and u
// are scratch of d1 d2 doubles.
template <typename V, bool vex>
VARNHOLT_INLINE void bilinear_form_2d_with(const double* target, std::ptrdiff_t kt,
                                           const double* source, std::ptrdiff_t ks,
                                           const double* k1, const int* used1, std::ptrdiff_t d1,
                                           const double* k2, const int* used2, std::ptrdiff_t d2,
                                           double* out, double* t, double* u) {
  const std::ptrdiff_t block = d1 * d2;
  for (std::ptrdiff_t h = 0; h < ks; ++h) {
    const double* s = source + h * block;
    for (std::ptrdiff_t i = 0; i < block; ++i) t[i] = 0.0;
    for (std::ptrdiff_t y = 0; y < d2; ++y) {
      for (std::ptrdiff_t j = 0; j < d1; ++j) {
        add_scaled<V, vex>(t + y * d1, k1 + j * d1, s[j + y * d1], used1[j]);
      }
    }
    for (std::ptrdiff_t i = 0; i < block; ++i) u[i] = 0.0;
    for (std::ptrdiff_t y = 0; y < d2; ++y) {
      for (std::ptrdiff_t b = 0; b < used2[y]; ++b) {
        add_scaled<V, vex>(u + b * d1, t + y * d1, k2[b + y * d2], d1);
      }
    }
    for (std::ptrdiff_t g = 0; g < kt; ++g) {
      const double* a = target + g * block;
      double sum = 0.0;
      for (std::ptrdiff_t i = 0; i < block; ++i) add_to<vex>(sum, multiply_in_order<vex>(a[i], u[i]));
      out[g + h * kt] = sum;
    }
  }
}

// A grid of boxes of side h (a power of two, so that x / h and the centres
// (j + 1/2) h are exact): box j = floor(x / h) per coordinate, numbered from
// the lowest held. grid_extent() finds low and span per coordinate, false
// when a box is 2^40 or more from 0. x is n x m, column-major, finite.
inline bool grid_extent(const double* x, std::ptrdiff_t n, std::ptrdiff_t m,
                        double h, double* low, double* span) {
  for (std::ptrdiff_t c = 0; c < m; ++c) {
    double lowest = 0, highest = 0;
    for (std::ptrdiff_t r = 0; r < n; ++r) {
      const double j = std::floor(x[r + c * n] / h);
      if (!(std::fabs(j) < 1099511627776.0)) return false;
      if (r == 0 || j < lowest) lowest = j;
      if (r == 0 || j > highest) highest = j;
    }
    low[c] = lowest;
    span[c] = highest - lowest + 1;
  }
  return true;
}

// The cells of the grid, one per box and group: cell index box_1 + span_1
// (box_2 + span_2 (group - 1)) in two coordinates (box_1 + span_1 (group -
// 1) in one). The points are counted per cell and listed cell by cell, in
// row order within a cell: cell c holds listed positions start[c] to
// start[c + 1] - 1, and sorted_alpha (n x m) their offsets x - (j + 1/2) h
// from their boxes' centres. Returns the largest |alpha| / h. Scratch:
// cell (n), cursor (n_cells).
inline double list_grid_cells(const double* x, std::ptrdiff_t n, std::ptrdiff_t m,
                              double h, const double* low, const double* span,
                              const int* group, std::ptrdiff_t n_cells,
                              double* counts, int* start, double* sorted_alpha,
                              int* cell, int* cursor) {
  for (std::ptrdiff_t r = 0; r < n; ++r) {
    std::ptrdiff_t index = group[r] - 1;
    for (std::ptrdiff_t c = m - 1; c >= 0; --c) {
      const double j = std::floor(x[r + c * n] / h);
      index = index * static_cast<std::ptrdiff_t>(span[c]) +
              static_cast<std::ptrdiff_t>(j - low[c]);
    }
    cell[r] = static_cast<int>(index);
  }
  for (std::ptrdiff_t c = 0; c <= n_cells; ++c) start[c] = 0;
  for (std::ptrdiff_t r = 0; r < n; ++r) ++start[cell[r] + 1];
  for (std::ptrdiff_t c = 0; c < n_cells; ++c) {
    counts[c] = start[c + 1];
    start[c + 1] += start[c];
    cursor[c] = start[c];
  }
  double largest = 0;
  for (std::ptrdiff_t r = 0; r < n; ++r) {
    const std::ptrdiff_t at = cursor[cell[r]]++;
    for (std::ptrdiff_t c = 0; c < m; ++c) {
      const double v = x[r + c * n];
      // The centre (j + 1/2) h is exact; its product written out all the
      // same, so that no flag can fuse it into the subtraction.
      const double a = v - multiply_in_order(std::floor(v / h) + 0.5, h);
      sorted_alpha[at + c * n] = a;
      if (std::fabs(a) / h > largest) largest = std::fabs(a) / h;
    }
  }
  return largest;
}

// Each kernel built for the baseline and, on x86-64 with GCC, for AVX2 (four
// lanes to a register), the widest the CPU has chosen at the call. The
// lanes round element by element as the scalar code does, so every build
// gives the same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(__AVX2__) && !defined(VARNHOLT_BASELINE_ONLY)
#define VARNHOLT_PRODUCTS_AVX2 1
#define VARNHOLT_PRODUCT_KERNEL(name, parameters, arguments)            \
  __attribute__((target("avx2"))) void name##_avx2 parameters {         \
    name##_with<double_quad, true> arguments;                           \
  }                                                                     \
  inline void name parameters {                                         \
    if (__builtin_cpu_supports("avx2")) {                               \
      name##_avx2 arguments;                                            \
    } else {                                                            \
      name##_with<baseline_vector, vex_encoded> arguments;              \
    }                                                                   \
  }
#else
#define VARNHOLT_PRODUCT_KERNEL(name, parameters, arguments) \
  inline void name parameters { name##_with<baseline_vector, vex_encoded> arguments; }
#endif

VARNHOLT_PRODUCT_KERNEL(sum_cell_cross_products,
                        (const double* left, std::ptrdiff_t n, std::ptrdiff_t n_left,
                         const double* right, std::ptrdiff_t n_right, const int* ends,
                         std::ptrdiff_t n_cells, double* out, double* row),
                        (left, n, n_left, right, n_right, ends, n_cells, out, row))
VARNHOLT_PRODUCT_KERNEL(bilinear_form_2d,
                        (const double* target, std::ptrdiff_t kt, const double* source,
                         std::ptrdiff_t ks, const double* k1, const int* used1, std::ptrdiff_t d1,
                         const double* k2, const int* used2, std::ptrdiff_t d2, double* out,
                         double* t, double* u),
                        (target, kt, source, ks, k1, used1, d1, k2, used2, d2, out, t, u))
VARNHOLT_PRODUCT_KERNEL(sum_cell_powers,
                        (const double* first, const double* second, const int* ends,
                         std::ptrdiff_t n_cells, std::ptrdiff_t p, std::ptrdiff_t p_second,
                         bool scaled, double* out, double* powers),
                        (first, second, ends, n_cells, p, p_second, scaled, out, powers))

}  // namespace

#endif
