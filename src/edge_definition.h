// The meaning every fast path must equal: the views of the points and the
// groups, the squared distance, the weight of an edge, the approximation of a
// cut-off pair and the plain exact sum. Plain C++ on plain values; only the
// exact sum's add_work() (interrupt_meter.h) calls into R.
#ifndef VARNHOLT_EDGE_DEFINITION_H
#define VARNHOLT_EDGE_DEFINITION_H

#include "routines.h"
#include "exact_arithmetic.h"
#include "interrupt_meter.h"

#include <cmath>

namespace {

// Column-major n_points x n_coords doubles; coordinate c of the point with
// 1-based row number p is at data[(p - 1) + c * n_points].
struct point_matrix {
  const double* data;
  R_xlen_t n_points;
  R_xlen_t n_coords;
};

struct group_view {
  int representative;
  const int* members;
  R_xlen_t n_members;
};

// In the interrupt meter's work an exponential counts as exp_work coordinate
// differences.
constexpr R_xlen_t exp_work = 32;

// Squared distance, summed in coordinate order; p is the point of the first
// group. (p - q) and (q - p) square to the same double, so S(p, q) == S(q, p).
double squared_distance(const point_matrix& x, int p, int q) {
  const double* xp = x.data + (p - 1);
  const double* xq = x.data + (q - 1);
  double sum = 0.0;
  for (R_xlen_t c = 0; c < x.n_coords; ++c) {
    const R_xlen_t at = c * x.n_points;
    const double diff = xp[at] - xq[at];
    add_to(sum, diff * diff);
  }
  return sum;
}

// Strict, so a NaN distance or cut-off sends the pair to the exact sum.
bool is_cut_off(double representatives_squared_distance, double cutoff) {
  return std::sqrt(representatives_squared_distance) > cutoff;
}

// numerator / std::exp(exponent), for a numerator that is finite and not
// negative (1, or a product of member counts). exp overflows to +Inf for
// every exponent from 710 on (ln DBL_MAX is 709.78...), whatever the C
// library, and the quotient is then +0.0; there the call is skipped, since
// the library's overflow path is several times slower than its usual one.
constexpr double exp_overflows_from = 710.0;

VARNHOLT_INLINE double divided_by_exp(double numerator, double exponent) {
  if (exponent >= exp_overflows_from) return 0.0;
  return numerator / std::exp(exponent);
}

// Every member placed at its representative.
double approximate_sum(const group_view& a, const group_view& b,
                       double representatives_squared_distance,
                       double twice_kernel_factor) {
  const double pairs = static_cast<double>(a.n_members) *
                       static_cast<double>(b.n_members);
  const double exponent =
      multiply_in_order(representatives_squared_distance, twice_kernel_factor);
  return divided_by_exp(pairs, exponent);
}

double edge_weight(const point_matrix& x, int p, int q,
                   double twice_kernel_factor) {
  const double exponent =
      multiply_in_order(squared_distance(x, p, q), twice_kernel_factor);
  return divided_by_exp(1.0, exponent);
}

// Members of a outside, members of b inside, each in stored order.
double exact_sum(const point_matrix& x, const group_view& a,
                 const group_view& b, double twice_kernel_factor,
                 interrupt_meter& meter) {
  double sum = 0.0;
  for (R_xlen_t i = 0; i < a.n_members; ++i) {
    for (R_xlen_t j = 0; j < b.n_members; ++j) {
      add_to(sum, edge_weight(x, a.members[i], b.members[j], twice_kernel_factor));
    }
    add_work(meter, b.n_members * (x.n_coords + exp_work));
  }
  return sum;
}

}  // namespace

#endif
