// The row-maxima kernels: running maxima of rows side by side in vector
// lanes, the walk over columns and bands, and the run-time choice of
// instruction set. Plain C++ on a column-major array, apart from R_NegInf
// and the interrupt check between bands, marked where it is.
#ifndef VARNHOLT_ROW_MAXIMA_LANES_H
#define VARNHOLT_ROW_MAXIMA_LANES_H

#include "routines.h"
#include "exact_arithmetic.h"

#include <cstring>

namespace {

// Each row's maximum runs through its columns in order with the strict
// comparison m = e > m ? e : m: a NaN in column 0 stays, a later NaN never
// wins, and the earliest of equal values (or of -0.0 and +0.0) is kept.
//
// Storage is column-major, so a column holds neighbouring rows side by side:
// the maxima of several rows sit in the lanes of one vector, and each lane
// still sees its row's columns in order. Rows never meet columns of other
// rows, so the lane width changes nothing in the bits.
//
// The greater-than select on whole vectors is what x86's MAXPD computes with
// the entry as first operand (dest = src1 > src2 ? src1 : src2, NaN and
// signed zeros included), and that is the instruction the compilers emit for
// it; where no such instruction exists (ARM's FMAX treats NaN and zeros
// otherwise) they emit a compare and a bit-select, which is the definition
// itself.

// Rows taken at once: their maxima stay in registers while a band of columns
// goes by (two AVX-512, four AVX2 or eight SSE2 registers).
constexpr R_xlen_t chunk_rows = 16;

// Up to this many rows, the maxima of all rows together stay in L1 and the
// matrix is walked one column after the other, which reads it as a single
// sequential stream. Beyond it, a chunk of rows takes a band of columns at a
// time: the memory is read as one stream per column of the band, and the
// maxima of a block of rows stay in L2 between bands.
constexpr R_xlen_t stream_rows_limit = 2048;
constexpr R_xlen_t column_band = 16;
constexpr R_xlen_t row_block = 16384;

// Below this many rows a column holds too little to hide the latency of
// taking the maxima through memory from one column to the next, so they stay
// in registers over a band of columns; a long one, since a band of so few
// rows is a short read and its set-up would otherwise weigh, but one whose
// entries (read once for each width the rows are taken in) stay in L1.
constexpr R_xlen_t stream_rows_min = 32;
constexpr R_xlen_t few_rows_band = 256;
constexpr R_xlen_t few_rows_window = 2048;

// Entries read between two checks for a user interrupt: a few milliseconds
// of work. The check may leave by longjmp; the frames it crosses hold plain
// values only.
constexpr R_xlen_t interrupt_interval = R_xlen_t(1) << 22;

// Vectors wider than one register are not used: GCC takes their selects
// apart lane by lane.
#if defined(__GNUC__)
// The next narrower width, for the rows a chunk leaves over.
template <typename V> struct narrower;
template <> struct narrower<double_oct> { typedef double_quad type; };
template <> struct narrower<double_quad> { typedef double_pair type; };
template <> struct narrower<double_pair> { typedef double type; };
#endif

// Loads and stores of one vector; a double goes through a plain access,
// which GCC turns into MAXSD where a copied one would leave it a branch.
template <typename V>
VARNHOLT_INLINE void load(V& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}
template <>
VARNHOLT_INLINE void load<double>(double& v, const double* p) {
  v = *p;
}
template <typename V>
VARNHOLT_INLINE void store(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}
template <>
VARNHOLT_INLINE void store<double>(double* p, const double& v) {
  *p = v;
}

// Rows [i, i + K lanes-of-V) over columns [j0, j1); j0 == 0 starts their
// maxima at column 0, any other band continues the maxima already stored.
template <typename V, int K>
VARNHOLT_INLINE void fold_rows(const double* x, R_xlen_t n_rows, R_xlen_t i,
                               R_xlen_t j0, R_xlen_t j1, double* maxima) {
  constexpr int width = sizeof(V) / sizeof(double);
  V m[K];
  const double* start = j0 == 0 ? x + i : maxima + i;
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) load(m[k], start + k * width);
  for (R_xlen_t j = j0 == 0 ? 1 : j0; j < j1; ++j) {
    const double* column = x + (j * n_rows + i);
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) {
      V e;
      load(e, column + k * width);
      m[k] = e > m[k] ? e : m[k];
    }
  }
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) store(maxima + i + k * width, m[k]);
}

// The rows [i, i1) that whole chunks leave over, fewer than a chunk: one
// vector of V at a time, then narrower ones.
template <typename V>
VARNHOLT_INLINE void fold_rest(const double* x, R_xlen_t n_rows, R_xlen_t i,
                               R_xlen_t i1, R_xlen_t j0, R_xlen_t j1,
                               double* maxima) {
  constexpr R_xlen_t width = sizeof(V) / sizeof(double);
  for (; i1 - i >= width; i += width) fold_rows<V, 1>(x, n_rows, i, j0, j1, maxima);
#if defined(__GNUC__)
  if constexpr (width > 1) {
    fold_rest<typename narrower<V>::type>(x, n_rows, i, i1, j0, j1, maxima);
  }
#endif
}

// Rows [i0, i1) over columns [j0, j1): whole chunks, then the rest.
template <typename V>
VARNHOLT_INLINE void fold_band(const double* x, R_xlen_t n_rows, R_xlen_t i0,
                               R_xlen_t i1, R_xlen_t j0, R_xlen_t j1,
                               double* maxima) {
  constexpr int per_chunk = chunk_rows / (sizeof(V) / sizeof(double));
  R_xlen_t i = i0;
  for (; i1 - i >= chunk_rows; i += chunk_rows) {
    fold_rows<V, per_chunk>(x, n_rows, i, j0, j1, maxima);
  }
  fold_rest<V>(x, n_rows, i, i1, j0, j1, maxima);
}

template <typename V>
VARNHOLT_INLINE void row_maxima_with(const double* x, R_xlen_t n_rows,
                                     R_xlen_t n_cols, double* maxima) {
  const bool streamed = n_rows >= stream_rows_min && n_rows <= stream_rows_limit;
  if (n_rows == 0) return;
  R_xlen_t band = column_band;
  if (streamed) {
    band = 1;
  } else if (n_rows < stream_rows_min) {
    const R_xlen_t fitting = few_rows_window / n_rows;
    band = fitting > few_rows_band ? few_rows_band
           : fitting < column_band ? column_band : fitting;
  }
  const R_xlen_t block = n_cols <= band ? n_rows : row_block;
  R_xlen_t since_check = 0;
  for (R_xlen_t i0 = 0; i0 < n_rows; i0 += block) {
    const R_xlen_t i1 = n_rows - i0 < block ? n_rows : i0 + block;
    for (R_xlen_t j0 = 0; j0 < n_cols; j0 += band) {
      const R_xlen_t j1 = n_cols - j0 < band ? n_cols : j0 + band;
      since_check += (i1 - i0) * (j1 - j0);
      if (since_check >= interrupt_interval) {
        since_check = 0;
        R_CheckUserInterrupt();  // the one call into R, see interrupt_interval
      }
      fold_band<V>(x, n_rows, i0, i1, j0, j1, maxima);
    }
  }
}

// On x86-64 with GCC the walk is also built for AVX2 and AVX-512F and chosen
// by what the CPU has; the select is the same element-wise operation in
// every width, so all builds give the same bits. Where a row's maximum runs
// through a long chain (very few rows), the speed of the short inner loops
// moved with where they fell against the processor's fetch blocks, so each
// walk starts on a cache line wherever the linker puts the rest.
#if defined(__GNUC__)
#define VARNHOLT_LINE_ALIGNED __attribute__((aligned(64)))
#else
#define VARNHOLT_LINE_ALIGNED
#endif
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(VARNHOLT_BASELINE_ONLY)
#if !defined(__AVX512F__) && !defined(VARNHOLT_NO_AVX512)
#define VARNHOLT_AVX512_DISPATCH 1
__attribute__((target("avx512f"))) VARNHOLT_LINE_ALIGNED void row_maxima_avx512(
    const double* x, R_xlen_t n_rows, R_xlen_t n_cols, double* maxima) {
  row_maxima_with<double_oct>(x, n_rows, n_cols, maxima);
}
#endif
#if !defined(__AVX2__)
#define VARNHOLT_AVX2_DISPATCH 1
__attribute__((target("avx2"))) VARNHOLT_LINE_ALIGNED void row_maxima_avx2(
    const double* x, R_xlen_t n_rows, R_xlen_t n_cols, double* maxima) {
  row_maxima_with<double_quad>(x, n_rows, n_cols, maxima);
}
#endif
#endif

VARNHOLT_LINE_ALIGNED void row_maxima(const double* x, R_xlen_t n_rows,
                                      R_xlen_t n_cols, double* maxima) {
  if (n_cols == 0) {
    for (R_xlen_t i = 0; i < n_rows; ++i) maxima[i] = R_NegInf;
    return;
  }
#if defined(VARNHOLT_AVX512_DISPATCH)
  if (__builtin_cpu_supports("avx512f")) {
    row_maxima_avx512(x, n_rows, n_cols, maxima);
    return;
  }
#endif
#if defined(VARNHOLT_AVX2_DISPATCH)
  if (__builtin_cpu_supports("avx2")) {
    row_maxima_avx2(x, n_rows, n_cols, maxima);
    return;
  }
#endif
  row_maxima_with<baseline_vector>(x, n_rows, n_cols, maxima);
}

}  // namespace

#endif
