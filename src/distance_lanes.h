// The distance loop and what feeds it: the distance job, the lane kernels
// and their run-time choice of instruction set, the cut-off flags, gathering
// and copying rows into blocks, and the prefetch cursor. Pure C++ on the
// views of edge_definition.h; nothing here calls R.
#ifndef VARNHOLT_DISTANCE_LANES_H
#define VARNHOLT_DISTANCE_LANES_H

#include "edge_definition.h"

#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

// The fast paths: each exact term is 1.0 / exp(S * (2 * kernel_factor))
// with S summed in coordinate order, and each entry is accumulated in its own
// order, exactly as exact_sum() does; what changes is how often a term is
// computed and where its coordinates are read from.

// Points of the second group whose distances are computed side by side; each
// lane keeps its own accumulator, so vectorising across lanes leaves every
// sum's order alone.
constexpr R_xlen_t lanes = 8;

// Points of the first group taken together against each lane group, so that
// each coordinate loaded from the block serves that many distances.
constexpr R_xlen_t row_group = 8;

// The lines of a group's coordinates, prefetched in the order gather_rows()
// reads them (members is null once all are). The hint asks for every cache
// level: the gather then finds the lines at least in the second level, where
// the second-level hint alone left it waiting on memory on x86-64.
struct prefetch_cursor {
  const int* members;
  R_xlen_t count;
  const double* column;
  R_xlen_t n_points;
  R_xlen_t member;
  R_xlen_t columns_left;

  VARNHOLT_INLINE void step() {
#if defined(__GNUC__)
    __builtin_prefetch(column + (members[member] - 1), 0, 3);
#endif
    if (++member < count) return;
    member = 0;
    if (--columns_left <= 0) {
      members = nullptr;
      return;
    }
    column += n_points;
  }
};

// A cursor over every line of q's coordinates, or an empty one when there
// are none.
prefetch_cursor lines_of(const point_matrix& x, const group_view& q) {
  if (q.n_members <= 0 || x.n_coords <= 0) return prefetch_cursor{};
  return prefetch_cursor{q.members, q.n_members, x.data, x.n_points, 0, x.n_coords};
}

R_xlen_t round_up_to_lanes(R_xlen_t n) { return (n + lanes - 1) / lanes * lanes; }

// Copies the coordinates of rows[0 .. count) into a coordinate-major block
// whose rows hold `width` entries; the padding lanes are zero.
void gather_rows(const point_matrix& x, const int* rows, R_xlen_t count,
                 R_xlen_t width, double* block) {
  for (R_xlen_t c = 0; c < x.n_coords; ++c) {
    const double* column = x.data + c * x.n_points;
    double* out = block + c * width;
    for (R_xlen_t l = 0; l < count; ++l) out[l] = column[rows[l] - 1];
    for (R_xlen_t l = count; l < width; ++l) out[l] = 0.0;
  }
}

// Distances from points of the first group (a block of `held` points,
// coordinate-major, `held` to a coordinate) to lane groups of the second
// group's gathered block. Every operation on the accumulators is the IEEE
// one, element by element, with the first group's point as the first operand
// of each difference.
struct distance_job {
  const double* rows;      // rows[c * held + r]
  R_xlen_t held;           // row_group or 1
  R_xlen_t n_rows;         // points of the first group, <= held
  R_xlen_t n_coords;
  const double* block;     // block[c * width + l]
  R_xlen_t width;
  R_xlen_t first_lane;     // a multiple of lanes
  R_xlen_t count;          // lanes first_lane .. count - 1 are wanted
  double* out;             // out[r * out_stride + l] for lane l
  R_xlen_t out_stride;
  bool scaled;             // store S * factor, the exponent, instead of S
  double factor;
  prefetch_cursor* prefetch;  // lines to prefetch beside the sums, or null
};

#if defined(__GNUC__)
// R points against the L lanes from first_lane: R * L sums in registers,
// stored at to[r * to_stride + l] for r < R. When prefetching, two lines go
// beside each coordinate's additions: a few misses stay in flight while the
// adders are busy, where a burst of them stalled the loop until memory
// answered.
template <typename V, int R, int L, bool prefetching>
VARNHOLT_INLINE void rows_by_lanes(const distance_job& job, R_xlen_t first_row,
                                   R_xlen_t first_lane, double* to,
                                   R_xlen_t to_stride) {
  constexpr int per_vector = sizeof(V) / sizeof(double);
  constexpr int n_vectors = L / per_vector;
  constexpr int n_acc = R * n_vectors;
  V acc[n_acc];
#pragma GCC unroll 32
  for (int a = 0; a < n_acc; ++a) acc[a] = V{};
  const double* xr = job.rows + first_row;
  const double* qc = job.block + first_lane;
  prefetch_cursor upcoming{};
  if (prefetching) upcoming = *job.prefetch;
  for (R_xlen_t c = 0; c < job.n_coords; ++c) {
    if (prefetching && upcoming.members != nullptr) {
      upcoming.step();
      if (upcoming.members != nullptr) upcoming.step();
    }
    V q[n_vectors];
#pragma GCC unroll 16
    for (int v = 0; v < n_vectors; ++v) {
      std::memcpy(&q[v], qc + v * per_vector, sizeof(V));
    }
#pragma GCC unroll 32
    for (int a = 0; a < n_acc; ++a) {
      const V d = xr[a / n_vectors] - q[a % n_vectors];
      add_lanes_to(acc[a], d * d);
    }
    xr += job.held;
    qc += job.width;
  }
  if (prefetching) *job.prefetch = upcoming;
  if (job.scaled) {
    const V factor = V{} + job.factor;
#pragma GCC unroll 32
    for (int a = 0; a < n_acc; ++a) multiply_lanes_by(acc[a], factor);
  }
#pragma GCC unroll 32
  for (int a = 0; a < n_acc; ++a) {
    std::memcpy(to + (a / n_vectors) * to_stride + (a % n_vectors) * per_vector,
                &acc[a], sizeof(V));
  }
}

// Rows [first_row, first_row + R) against the L lanes from first_lane, into
// job.out: straight there when all R rows and all lanes are wanted, through
// a tile otherwise.
template <typename V, int R, int L>
VARNHOLT_INLINE void rows_into_out(const distance_job& job, R_xlen_t first_row,
                                   R_xlen_t first_lane) {
  double* out = job.out + first_row * job.out_stride + (first_lane - job.first_lane);
  const R_xlen_t n = job.count - first_lane < L ? job.count - first_lane : L;
  const R_xlen_t rows = job.n_rows - first_row < R ? job.n_rows - first_row : R;
  const bool prefetching =
      job.prefetch != nullptr && job.prefetch->members != nullptr;
  if (n == L && rows == R) {
    if (prefetching) {
      rows_by_lanes<V, R, L, true>(job, first_row, first_lane, out, job.out_stride);
    } else {
      rows_by_lanes<V, R, L, false>(job, first_row, first_lane, out, job.out_stride);
    }
    return;
  }
  double tile[R][L];
  if (prefetching) {
    rows_by_lanes<V, R, L, true>(job, first_row, first_lane, &tile[0][0], L);
  } else {
    rows_by_lanes<V, R, L, false>(job, first_row, first_lane, &tile[0][0], L);
  }
  for (R_xlen_t r = 0; r < rows; ++r) {
    for (R_xlen_t l = 0; l < n; ++l) out[r * job.out_stride + l] = tile[r][l];
  }
}

// Rows taken at once by one call of rows_by_lanes: as many as leave
// registers for the loads (16 vector registers, 32 with AVX-512).
template <typename V>
constexpr int rows_per_pass() {
  return sizeof(V) == 64 ? 8 : sizeof(V) == 32 ? 4 : 2;
}

// The rows left from first_row, R at most, with the fewest R / 2^n points
// that cover them, so that little is spent on padding rows.
template <typename V, int R, int L>
VARNHOLT_INLINE void last_rows_into_out(const distance_job& job,
                                        R_xlen_t first_row,
                                        R_xlen_t first_lane) {
  if constexpr (R > 1) {
    if (job.n_rows - first_row <= R / 2) {
      last_rows_into_out<V, R / 2, L>(job, first_row, first_lane);
      return;
    }
  }
  rows_into_out<V, R, L>(job, first_row, first_lane);
}

template <typename V, int L>
VARNHOLT_INLINE void lane_group_distances(const distance_job& job,
                                          R_xlen_t first_lane) {
  constexpr int R = rows_per_pass<V>();
  R_xlen_t r0 = 0;
  for (; job.n_rows - r0 >= R; r0 += R) rows_into_out<V, R, L>(job, r0, first_lane);
  if (r0 < job.n_rows) last_rows_into_out<V, R, L>(job, r0, first_lane);
}

// With AVX-512, two lane groups at a time where the block has both: each
// point's coordinate, broadcast to a register, then serves sixteen lanes.
template <typename V>
VARNHOLT_INLINE void squared_distances_with(const distance_job& job) {
  R_xlen_t l0 = job.first_lane;
  if constexpr (sizeof(V) == 64) {
    for (; l0 < job.count && job.width - l0 >= 2 * lanes; l0 += 2 * lanes) {
      lane_group_distances<V, 2 * lanes>(job, l0);
    }
  }
  for (; l0 < job.count; l0 += lanes) lane_group_distances<V, lanes>(job, l0);
}
#else
template <typename V>
inline void lane_group_distances(const distance_job& job, R_xlen_t first_lane) {
  const R_xlen_t n = job.count - first_lane < lanes ? job.count - first_lane : lanes;
  double* out = job.out + (first_lane - job.first_lane);
  for (R_xlen_t r = 0; r < job.n_rows; ++r) {
    double acc[lanes];
    for (R_xlen_t l = 0; l < lanes; ++l) acc[l] = 0.0;
    for (R_xlen_t c = 0; c < job.n_coords; ++c) {
      const double xc = job.rows[c * job.held + r];
      const double* qc = job.block + c * job.width + first_lane;
      for (R_xlen_t l = 0; l < lanes; ++l) {
        const double diff = xc - qc[l];
        add_to(acc[l], diff * diff);
      }
    }
    for (R_xlen_t l = 0; l < n; ++l) {
      out[r * job.out_stride + l] =
          job.scaled ? multiply_in_order(acc[l], job.factor) : acc[l];
    }
  }
}

template <typename V>
inline void squared_distances_with(const distance_job& job) {
  for (R_xlen_t l0 = job.first_lane; l0 < job.count; l0 += lanes) {
    lane_group_distances<V>(job, l0);
  }
}
#endif

// On x86-64 with GCC the distance loop is also built for AVX2, four lanes to
// a register, and for AVX-512, eight, and the widest the CPU has is chosen.
// Neither brings a fused multiply-add into this code (the sums are written
// out, and nothing else is a product added to), and the element-wise
// operations round as SSE2's do, so every build gives the same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(VARNHOLT_BASELINE_ONLY)
#if !defined(__AVX2__)
#define VARNHOLT_AVX2_DISPATCH 1
__attribute__((target("avx2"))) void squared_distances_avx2(
    const distance_job& job) {
  squared_distances_with<double_quad>(job);
}
#endif
#if !defined(__AVX512F__) && !defined(VARNHOLT_NO_AVX512)
#define VARNHOLT_AVX512_DISPATCH 1
__attribute__((target("avx512f"))) void squared_distances_avx512(
    const distance_job& job) {
  squared_distances_with<double_oct>(job);
}
#endif
#endif

void squared_distances(const distance_job& job) {
#if defined(VARNHOLT_AVX512_DISPATCH)
  if (__builtin_cpu_supports("avx512f")) {
    squared_distances_avx512(job);
    return;
  }
#endif
#if defined(VARNHOLT_AVX2_DISPATCH)
  if (__builtin_cpu_supports("avx2")) {
    squared_distances_avx2(job);
    return;
  }
#endif
  squared_distances_with<baseline_vector>(job);
}

// cut[g] = is_cut_off(distances[g], cutoff) for g in [first, n), four or two
// at a time: the square root is correctly rounded in every form, and the
// comparison is false for NaN in every form.
#if defined(VARNHOLT_AVX2_DISPATCH)
__attribute__((target("avx2"))) void cut_off_flags_avx2(
    const double* distances, R_xlen_t first, R_xlen_t n, double cutoff,
    unsigned char* cut) {
  const __m256d limit = _mm256_set1_pd(cutoff);
  R_xlen_t g = first;
  for (; g + 4 <= n; g += 4) {
    const __m256d root = _mm256_sqrt_pd(_mm256_loadu_pd(distances + g));
    const int mask = _mm256_movemask_pd(_mm256_cmp_pd(root, limit, _CMP_GT_OQ));
    for (int l = 0; l < 4; ++l) cut[g + l] = (mask >> l) & 1;
  }
  for (; g < n; ++g) cut[g] = is_cut_off(distances[g], cutoff);
}
#endif

void cut_off_flags(const double* distances, R_xlen_t first, R_xlen_t n,
                   double cutoff, unsigned char* cut) {
#if defined(VARNHOLT_AVX2_DISPATCH)
  if (__builtin_cpu_supports("avx2")) {
    cut_off_flags_avx2(distances, first, n, cutoff, cut);
    return;
  }
#endif
  R_xlen_t g = first;
#if defined(__SSE2__)
  const __m128d limit = _mm_set1_pd(cutoff);
  for (; g + 2 <= n; g += 2) {
    const __m128d root = _mm_sqrt_pd(_mm_loadu_pd(distances + g));
    const int mask = _mm_movemask_pd(_mm_cmpgt_pd(root, limit));
    cut[g] = mask & 1;
    cut[g + 1] = (mask >> 1) & 1;
  }
#endif
  for (; g < n; ++g) cut[g] = is_cut_off(distances[g], cutoff);
}

// Copies the coordinates of rows[0 .. n_rows) into a block of `held` points
// to a coordinate; unused places are zero.
void copy_rows(const point_matrix& x, const int* rows, R_xlen_t n_rows,
               R_xlen_t held, double* out) {
  for (R_xlen_t r = 0; r < held; ++r) {
    if (r < n_rows) {
      const double* xp = x.data + (rows[r] - 1);
      for (R_xlen_t c = 0; c < x.n_coords; ++c) out[c * held + r] = xp[c * x.n_points];
    } else {
      for (R_xlen_t c = 0; c < x.n_coords; ++c) out[c * held + r] = 0.0;
    }
  }
}

// All of q's members, gathered as one block.
void gather_group(const point_matrix& x, const group_view& q, double* block) {
  gather_rows(x, q.members, q.n_members, round_up_to_lanes(q.n_members), block);
}

// A gather in the order gather_rows() takes it, one coordinate at a time:
// each step copies one member's coordinate into the block.
struct gather_cursor {
  const int* members;
  R_xlen_t count;
  R_xlen_t width;
  R_xlen_t n_points;
  const double* column;
  double* out;
  R_xlen_t member;

  VARNHOLT_INLINE void step() {
    out[member] = column[members[member] - 1];
    if (++member == count) {
      member = 0;
      column += n_points;
      out += width;
    }
  }
};

}  // namespace

#endif
