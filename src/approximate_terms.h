// The tolerance mode's direct sums: every pair's weight from an exponential
// of bounded relative error (a reduction by ln 2 and a Taylor polynomial of
// degree 9), summed in four lanes in a fixed order, so that the bits depend
// on the inputs alone, whatever the build or the processor. ARCHITECTURE.md
// ("The direct sums, step by step") bounds every rounding. No R API.
#ifndef VARNHOLT_APPROXIMATE_TERMS_H
#define VARNHOLT_APPROXIMATE_TERMS_H

#include "exact_arithmetic.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// exp(-e) is computed for e < direct_exponent_cut only; beyond it the
// weight is below 2^-1009 and counts as 0. Below the cut k = round(e / ln 2)
// is at most 1010, so 2^-k and the result are normal doubles.
constexpr double direct_exponent_cut = 700.0;
// fl(1 / ln 2); 1.5 * 2^52, whose sum with a number below 2^51 in magnitude
// is that number rounded to an integer, held in the low bits.
constexpr double inverse_ln2 = 1.4426950408889634;
constexpr double rounding_shift = 6755399441055744.0;
// ln 2 to 32 significant bits, so that k * ln2_high is exact for k < 2^21,
// and the double nearest ln 2 - ln2_high.
constexpr double ln2_high = 0x1.62e42feep-1;
constexpr double ln2_low = 0x1.a39ef35793c76p-33;
constexpr int direct_degree = 9;
// The double nearest 1 / i!, i = 0 .. 9 (each i! is exact).
constexpr double inverse_factorial[direct_degree + 1] = {
    1.0, 1.0, 1.0 / 2.0, 1.0 / 6.0, 1.0 / 24.0, 1.0 / 120.0, 1.0 / 720.0,
    1.0 / 5040.0, 1.0 / 40320.0, 1.0 / 362880.0};

#if defined(__GNUC__)
// Unsigned, so that the shifts are defined in the lanes past the cut too,
// whose values are masked off.
typedef unsigned long long uint64_pair __attribute__((vector_size(2 * sizeof(long long))));
typedef unsigned long long uint64_quad __attribute__((vector_size(4 * sizeof(long long))));
template <typename V> struct integer_lanes;
template <> struct integer_lanes<double_pair> { typedef uint64_pair type; };
template <> struct integer_lanes<double_quad> { typedef uint64_quad type; };

template <typename V>
VARNHOLT_INLINE void splat(V& v, double value) {
  for (std::size_t lane = 0; lane < sizeof(V) / sizeof(double); ++lane) v[lane] = value;
}

// Lane by lane what approximate_weight() does to one exponent: e becomes
// its weight.
template <typename V>
VARNHOLT_INLINE void approximate_weights(V& e) {
  typedef typename integer_lanes<V>::type I;
  V constant;
  splat(constant, inverse_ln2);
  V shifted = e;
  multiply_lanes_by(shifted, constant);
  splat(constant, rounding_shift);
  const I shift_bits = (I) constant;
  add_lanes_to(shifted, constant);
  V k = shifted;
  add_lanes_to(k, -constant);
  splat(constant, ln2_high);
  V r = k;
  multiply_lanes_by(r, constant);
  add_lanes_to(r, -e);
  splat(constant, ln2_low);
  V low = k;
  multiply_lanes_by(low, constant);
  add_lanes_to(r, low);
  V p;
  splat(p, inverse_factorial[direct_degree]);
#pragma GCC unroll 16
  for (int i = direct_degree - 1; i >= 0; --i) {
    multiply_lanes_by(p, r);
    splat(constant, inverse_factorial[i]);
    add_lanes_to(p, constant);
  }
  const I exponent = (I) shifted - shift_bits;
  I scale = exponent;
  for (std::size_t lane = 0; lane < sizeof(V) / sizeof(double); ++lane) scale[lane] = 1023;
  scale = (scale - exponent) << 52;
  multiply_lanes_by(p, (V) scale);
  splat(constant, direct_exponent_cut);
  const I kept = (I) (e < constant);
  e = (V) ((I) p & kept);
}
#endif

// exp(-e) for e >= 0 not NaN: with k = round(e / ln 2) (from the rounded
// e / ln 2) and r = (k ln2_high - e) + k ln2_low, the Taylor polynomial of
// exp at r by Horner's rule, times 2^-k; 0 from the cut on.
template <bool vex>
VARNHOLT_INLINE double approximate_weight(double e) {
  double shifted = multiply_in_order<vex>(e, inverse_ln2);
  add_to<vex>(shifted, rounding_shift);
  double k = shifted;
  add_to<vex>(k, -rounding_shift);
  double r = multiply_in_order<vex>(k, ln2_high);
  add_to<vex>(r, -e);
  add_to<vex>(r, multiply_in_order<vex>(k, ln2_low));
  double p = inverse_factorial[direct_degree];
#pragma GCC unroll 16
  for (int i = direct_degree - 1; i >= 0; --i) {
    p = multiply_in_order<vex>(p, r);
    add_to<vex>(p, inverse_factorial[i]);
  }
  if (!(e < direct_exponent_cut)) return 0.0;
  std::int64_t shifted_bits, shift_bits;
  std::memcpy(&shifted_bits, &shifted, sizeof shifted);
  std::memcpy(&shift_bits, &rounding_shift, sizeof rounding_shift);
  const std::int64_t scale_bits = (1023 - (shifted_bits - shift_bits)) * (std::int64_t(1) << 52);
  double scale;
  std::memcpy(&scale, &scale_bits, sizeof scale);
  return multiply_in_order<vex>(p, scale);
}

// The exponent of the pair (a, b): c2 times the sum in coordinate order of
// (x_a - x_b)^2, from 0. point holds a's coordinates, each four times.
template <bool vex>
VARNHOLT_INLINE double direct_exponent(const double* point, const double* x, std::ptrdiff_t n,
                                       std::ptrdiff_t m, std::ptrdiff_t b, double c2) {
  double s = 0.0;
  for (std::ptrdiff_t c = 0; c < m; ++c) {
    double diff = point[4 * c];
    add_to<vex>(diff, -x[b + c * n]);
    add_to<vex>(s, multiply_in_order<vex>(diff, diff));
  }
  return multiply_in_order<vex>(s, c2);
}

// entry += the sum over the rows a in [a0, a1), in increasing a, of the
// approximate weights of (a, b) for b in [b0, b1), or in [a + 1, b1) when
// `after`. A row's weights go to four lane sums (lane l takes b0 + l,
// b0 + 4 + l, ...), then (l0 + l1) + (l2 + l3); V is two or four lanes of
// one register, or double for the scalar code alone. x is n x m,
// column-major, M is m when it is known at compile time (0 otherwise);
// point is scratch of 4 m doubles.
template <typename V, bool vex, int M>
VARNHOLT_INLINE void add_direct_rows_of(const double* x, std::ptrdiff_t n, std::ptrdiff_t m_run,
                                        std::ptrdiff_t a0, std::ptrdiff_t a1, std::ptrdiff_t b0,
                                        std::ptrdiff_t b1, bool after, double c2, double* entry,
                                        double* point) {
  const std::ptrdiff_t m = M > 0 ? M : m_run;
  for (std::ptrdiff_t a = a0; a < a1; ++a) {
    // Each coordinate of a four times, one lane group's worth.
    for (std::ptrdiff_t c = 0; c < m; ++c) {
      for (std::ptrdiff_t l = 0; l < 4; ++l) point[4 * c + l] = x[a + c * n];
    }
    const std::ptrdiff_t first = after ? a + 1 : b0;
    double lane[4] = {0.0, 0.0, 0.0, 0.0};
    std::ptrdiff_t b = first;
#if defined(__GNUC__)
    if constexpr (sizeof(V) > sizeof(double)) {
      constexpr std::ptrdiff_t width = sizeof(V) / sizeof(double);
      constexpr std::ptrdiff_t parts = 4 / width;
      V acc[parts];
      for (std::ptrdiff_t g = 0; g < parts; ++g) splat(acc[g], 0.0);
      V scale;
      splat(scale, c2);
      for (; b + 4 <= b1; b += 4) {
        for (std::ptrdiff_t g = 0; g < parts; ++g) {
          V s;
          splat(s, 0.0);
          for (std::ptrdiff_t c = 0; c < m; ++c) {
            V other, diff;
            std::memcpy(&other, x + c * n + b + g * width, sizeof other);
            std::memcpy(&diff, point + 4 * c, sizeof diff);
            add_lanes_to(diff, -other);
            multiply_lanes_by(diff, diff);
            add_lanes_to(s, diff);
          }
          multiply_lanes_by(s, scale);
          approximate_weights(s);
          add_lanes_to(acc[g], s);
        }
      }
      std::memcpy(lane, acc, sizeof lane);
    } else
#endif
    {
      for (; b + 4 <= b1; b += 4) {
        for (std::ptrdiff_t l = 0; l < 4; ++l) {
          add_to<vex>(lane[l], approximate_weight<vex>(direct_exponent<vex>(point, x, n, m, b + l, c2)));
        }
      }
    }
    for (std::ptrdiff_t l = 0; b + l < b1; ++l) {
      add_to<vex>(lane[l], approximate_weight<vex>(direct_exponent<vex>(point, x, n, m, b + l, c2)));
    }
    double total = lane[0];
    add_to<vex>(total, lane[1]);
    double right = lane[2];
    add_to<vex>(right, lane[3]);
    add_to<vex>(total, right);
    add_to<vex>(*entry, total);
  }
}

template <typename V, bool vex>
VARNHOLT_INLINE void add_direct_rows_with(const double* x, std::ptrdiff_t n, std::ptrdiff_t m,
                                          std::ptrdiff_t a0, std::ptrdiff_t a1, std::ptrdiff_t b0,
                                          std::ptrdiff_t b1, bool after, double c2, double* entry,
                                          double* point) {
  switch (m) {
    case 1: add_direct_rows_of<V, vex, 1>(x, n, m, a0, a1, b0, b1, after, c2, entry, point); break;
    case 2: add_direct_rows_of<V, vex, 2>(x, n, m, a0, a1, b0, b1, after, c2, entry, point); break;
    case 3: add_direct_rows_of<V, vex, 3>(x, n, m, a0, a1, b0, b1, after, c2, entry, point); break;
    default: add_direct_rows_of<V, vex, 0>(x, n, m, a0, a1, b0, b1, after, c2, entry, point);
  }
}

// Built for the baseline (two lanes to a register without AVX, four with
// it) and, on x86-64 with GCC, for AVX2, chosen at run time; every lane
// rounds as the scalar code does, so each gives the same bits.
#if defined(__GNUC__) && defined(__AVX__)
typedef double_quad direct_vector;
#elif defined(__GNUC__)
typedef double_pair direct_vector;
#else
typedef double direct_vector;
#endif

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(__AVX2__) && !defined(VARNHOLT_BASELINE_ONLY)
__attribute__((target("avx2"))) void add_direct_rows_avx2(
    const double* x, std::ptrdiff_t n, std::ptrdiff_t m, std::ptrdiff_t a0, std::ptrdiff_t a1,
    std::ptrdiff_t b0, std::ptrdiff_t b1, bool after, double c2, double* entry, double* point) {
  add_direct_rows_with<double_quad, true>(x, n, m, a0, a1, b0, b1, after, c2, entry, point);
}
inline void add_direct_rows(const double* x, std::ptrdiff_t n, std::ptrdiff_t m,
                            std::ptrdiff_t a0, std::ptrdiff_t a1, std::ptrdiff_t b0,
                            std::ptrdiff_t b1, bool after, double c2, double* entry,
                            double* point) {
  if (__builtin_cpu_supports("avx2")) {
    add_direct_rows_avx2(x, n, m, a0, a1, b0, b1, after, c2, entry, point);
  } else {
    add_direct_rows_with<direct_vector, vex_encoded>(x, n, m, a0, a1, b0, b1, after, c2, entry,
                                                     point);
  }
}
#else
inline void add_direct_rows(const double* x, std::ptrdiff_t n, std::ptrdiff_t m,
                            std::ptrdiff_t a0, std::ptrdiff_t a1, std::ptrdiff_t b0,
                            std::ptrdiff_t b1, bool after, double c2, double* entry,
                            double* point) {
  add_direct_rows_with<direct_vector, vex_encoded>(x, n, m, a0, a1, b0, b1, after, c2, entry,
                                                   point);
}
#endif

}  // namespace

#endif
