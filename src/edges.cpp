// Clang honours this pragma unless a later -ffp-contract=fast overrides it;
// GCC ignores it (and warns about it) and gets -ffp-contract=off from
// configure. Neither is relied on: the sums are formed by add_to(), which
// no product can be fused into.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#include "routines.h"
#include "exact_arithmetic.h"
#include "host.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>


#if defined(__SSE2__)
#include <immintrin.h>
#endif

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

// Work since the last check for a user interrupt, in coordinate differences;
// an exponential counts as exp_work of them. 2^22 of them take a few
// milliseconds, so an interrupt or a time limit is seen well within 0.1 s at
// a cost that does not show. Native callers of compute_sum_of_edges get no
// checks: the longjmp of an interrupt would cross their frames.
struct interrupt_meter {
  bool enabled;
  R_xlen_t work;
};

constexpr R_xlen_t interrupt_interval = R_xlen_t(1) << 22;
constexpr R_xlen_t exp_work = 32;

// R_CheckUserInterrupt leaves by longjmp when the user interrupts or a time
// limit has passed; every frame it can cross holds trivially destructible
// values only (asserted on the scratch below).
void add_work(interrupt_meter& meter, R_xlen_t work) {
  meter.work += work;
  if (meter.work < interrupt_interval) return;
  meter.work = 0;
  if (meter.enabled) R_CheckUserInterrupt();
}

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

// ---- The fast paths. Each exact term is 1.0 / exp(S * (2 * kernel_factor))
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

// Stack scratch, in doubles: coordinates of a block of members, the terms of
// a pair of groups, a row group's coordinates, and the representatives of a
// tile of groups.
constexpr R_xlen_t gathered_capacity = 12288;
constexpr R_xlen_t term_capacity = 12288;
constexpr R_xlen_t representative_capacity = 4096;
constexpr R_xlen_t tile_capacity = 512;

// Coordinates one point can have and still fill a lane group of the block;
// a row group of eight is kept up to an eighth of that, single rows beyond.
constexpr R_xlen_t point_capacity = gathered_capacity / lanes;

// One arena for the terms of a pair and the gathered block: split in two
// fixed halves for a pair summed in pieces, and as the pair needs for a pair
// whose terms are all kept, so that a long block of the second group can
// stay whole.
constexpr R_xlen_t arena_capacity = term_capacity + gathered_capacity;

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

// Blocks start on a cache line, so that no lane group's load straddles two.
struct member_scratch {
  alignas(64) double arena[arena_capacity];
  double* terms;
  double* gathered;
  alignas(64) double rows[point_capacity];
  interrupt_meter meter;
  // The first group's row groups, kept at the end of the arena while pairs
  // share that group (cached_members is null when none are kept).
  const int* cached_members;
  R_xlen_t cached_count;
  // The next exact pair's second group, whose coordinates are prefetched
  // while this pair's distances are summed: a gather reads one line of the
  // matrix for each member and coordinate.
  prefetch_cursor upcoming;
  // An exact pair whose terms wait at the start of the arena for their
  // column-order sum, to be taken beside the next pair's sum or beside the
  // gather of its block (pending_out is null when none waits).
  group_view pending_a;
  group_view pending_b;
  double* pending_out;

  void start(bool interruptible) {
    meter = interrupt_meter{interruptible, 0};
    upcoming.members = nullptr;
    pending_out = nullptr;
    split_in_halves();
  }
  void split_in_halves() {
    terms = arena;
    gathered = arena + term_capacity;
    cached_members = nullptr;
  }
};

struct scratch : member_scratch {
  alignas(64) double representatives[representative_capacity];
  alignas(64) double representative_distances[tile_capacity];
  unsigned char cut_off[tile_capacity];
  group_view views[tile_capacity];
  int representative_rows[tile_capacity];
};

constexpr std::size_t scratch_limit_bytes = 256 * 1024;
static_assert(sizeof(scratch) <= scratch_limit_bytes,
              "stack scratch must stay within 256 KiB");
static_assert(tile_capacity % lanes == 0 && gathered_capacity % lanes == 0,
              "blocks hold whole lane groups");
static_assert(point_capacity % row_group == 0, "row groups fill the buffer");
static_assert(std::is_trivially_destructible<scratch>::value,
              "an interrupt may longjmp over the scratch");

R_xlen_t round_up_to_lanes(R_xlen_t n) { return (n + lanes - 1) / lanes * lanes; }

// How many members' coordinates fit in one gathered block (a multiple of
// lanes), or 0 when not even one lane group fits.
R_xlen_t block_width_limit(R_xlen_t n_coords) {
  if (n_coords <= 0) return gathered_capacity;
  return gathered_capacity / n_coords / lanes * lanes;
}

// Rows of the first group held together: row_group when their coordinates
// fit the buffer, else one.
R_xlen_t rows_held(R_xlen_t n_coords) {
  return n_coords <= point_capacity / row_group ? row_group : 1;
}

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

// out[r * out_stride + l] = S(p_rows[r], lane l of the gathered block) *
// twice_kernel_factor, the exponent of the term, for r < n_rows and l < count.
// The rows' coordinates come from kept row groups when `kept` is not null.
void block_exponents(const point_matrix& x, const int* p_rows, R_xlen_t n_rows,
                     const double* kept, const double* block, R_xlen_t width,
                     R_xlen_t count, double twice_kernel_factor, double* out,
                     R_xlen_t out_stride, member_scratch& s) {
  const R_xlen_t held = rows_held(x.n_coords);
  for (R_xlen_t r0 = 0; r0 < n_rows; r0 += held) {
    const R_xlen_t rows = n_rows - r0 < held ? n_rows - r0 : held;
    const double* coordinates = kept + r0 * x.n_coords;
    if (kept == nullptr) {
      copy_rows(x, p_rows + r0, rows, held, s.rows);
      coordinates = s.rows;
    }
    const distance_job job = {coordinates, held,  rows,
                              x.n_coords,  block, width,
                              0,           count, out + r0 * out_stride,
                              out_stride,  true,  twice_kernel_factor,
                              &s.upcoming};
    squared_distances(job);
    add_work(s.meter, rows * count * (x.n_coords + exp_work));
  }
}

// Turns exponents into weights in place and adds them, in order, to sum; the
// additions run alongside the exponentials.
double weigh_and_sum(double* terms, R_xlen_t n, double sum) {
  for (R_xlen_t t = 0; t < n; ++t) {
    const double weight = divided_by_exp(1.0, terms[t]);
    terms[t] = weight;
    add_to(sum, weight);
  }
  return sum;
}

// s.terms[r * q.n_members + j] = the exponent of the term of p_rows[r] and
// member j of q, for r < rows, gathering q `limit` members at a time unless
// it is already gathered whole.
void fill_exponents(const point_matrix& x, const int* p_rows, R_xlen_t rows,
                    const double* kept, const group_view& q, R_xlen_t limit,
                    bool q_gathered, double twice_kernel_factor,
                    member_scratch& s) {
  for (R_xlen_t j0 = 0; j0 < q.n_members; j0 += limit) {
    const R_xlen_t count = q.n_members - j0 < limit ? q.n_members - j0 : limit;
    const R_xlen_t width = round_up_to_lanes(count);
    if (!q_gathered) gather_rows(x, q.members + j0, count, width, s.gathered);
    block_exponents(x, p_rows, rows, kept, s.gathered, width, count,
                    twice_kernel_factor, s.terms + j0, q.n_members, s);
  }
}

// exact_sum(x, p, q) from gathered blocks of q's members. When a row of
// terms fits the term scratch, the terms of as many rows of p as fit are
// computed together, each block of q gathered once per such tile of rows (once
// in all when q fits one block); a longer row is summed block by block.
double gathered_exact_sum(const point_matrix& x, const group_view& p,
                          const group_view& q, double twice_kernel_factor,
                          member_scratch& s) {
  const R_xlen_t limit = block_width_limit(x.n_coords);
  if (limit == 0) return exact_sum(x, p, q, twice_kernel_factor, s.meter);
  double sum = 0.0;
  if (q.n_members == 0) return sum;
  if (q.n_members <= term_capacity) {
    R_xlen_t tile_rows = term_capacity / q.n_members;
    if (tile_rows > row_group) tile_rows = tile_rows / row_group * row_group;
    const bool resident = q.n_members <= limit;
    if (resident) gather_group(x, q, s.gathered);
    for (R_xlen_t i0 = 0; i0 < p.n_members; i0 += tile_rows) {
      const R_xlen_t rows = p.n_members - i0 < tile_rows ? p.n_members - i0 : tile_rows;
      fill_exponents(x, p.members + i0, rows, nullptr, q, limit, resident,
                     twice_kernel_factor, s);
      sum = weigh_and_sum(s.terms, rows * q.n_members, sum);
    }
    return sum;
  }
  for (R_xlen_t i = 0; i < p.n_members; ++i) {
    for (R_xlen_t j0 = 0; j0 < q.n_members; j0 += limit) {
      const R_xlen_t count = q.n_members - j0 < limit ? q.n_members - j0 : limit;
      const R_xlen_t width = round_up_to_lanes(count);
      gather_rows(x, q.members + j0, count, width, s.gathered);
      block_exponents(x, p.members + i, 1, nullptr, s.gathered, width, count,
                      twice_kernel_factor, s.terms, count, s);
      sum = weigh_and_sum(s.terms, count, sum);
    }
  }
  return sum;
}

// The mirror of a term: the same double unless it is NaN. When both points
// hold a NaN in one coordinate the difference carries the first operand's
// payload (NA - NaN is NA, NaN - NA is NaN), so a NaN term of (b, a) is
// computed afresh with b's member first.
VARNHOLT_INLINE double mirror_term(const point_matrix& x, double term,
                                   int a_row, int b_row,
                                   double twice_kernel_factor) {
  if (VARNHOLT_LIKELY(!std::isnan(term))) return term;
  return edge_weight(x, b_row, a_row, twice_kernel_factor);
}

// The (b, a) sum of a pair from its terms in (a, b) order: column by column.
double column_order_sum(const point_matrix& x, const double* terms,
                        const group_view& a, const group_view& b,
                        double twice_kernel_factor) {
  double sum = 0.0;
  for (R_xlen_t j = 0; j < b.n_members; ++j) {
    for (R_xlen_t i = 0; i < a.n_members; ++i) {
      add_to(sum, mirror_term(x, terms[i * b.n_members + j], a.members[i],
                              b.members[j], twice_kernel_factor));
    }
  }
  return sum;
}

// Two pairs' column-order sums, for first groups of the same size: each is
// one chain of dependent additions, so the two are carried side by side in
// the lanes of one vector, each lane in its own order. A term is its own
// mirror unless it is NaN, and a sum of terms (each NaN, +Inf or not
// negative) is NaN only when a term is: a NaN sum is taken again with the
// mirrors.
void column_order_sums(const point_matrix& x, const double* terms_1,
                       const group_view& a_1, const group_view& b_1,
                       const double* terms_2, const group_view& a_2,
                       const group_view& b_2, double twice_kernel_factor,
                       double* sum_1, double* sum_2) {
#if defined(__GNUC__)
  const R_xlen_t n_a = a_1.n_members;
  const R_xlen_t n_1 = b_1.n_members;
  const R_xlen_t n_2 = b_2.n_members;
  const R_xlen_t both = n_1 < n_2 ? n_1 : n_2;
  double_pair sums = {0.0, 0.0};
  for (R_xlen_t j = 0; j < both; ++j) {
    const double* column_1 = terms_1 + j;
    const double* column_2 = terms_2 + j;
    for (R_xlen_t i = 0; i < n_a; ++i) {
      const double_pair terms = {*column_1, *column_2};
      add_lanes_to(sums, terms);
      column_1 += n_1;
      column_2 += n_2;
    }
  }
  double first = sums[0];
  double second = sums[1];
  for (R_xlen_t j = both; j < n_1; ++j) {
    for (R_xlen_t i = 0; i < n_a; ++i) add_to(first, terms_1[i * n_1 + j]);
  }
  for (R_xlen_t j = both; j < n_2; ++j) {
    for (R_xlen_t i = 0; i < n_a; ++i) add_to(second, terms_2[i * n_2 + j]);
  }
  if (std::isnan(first)) {
    first = column_order_sum(x, terms_1, a_1, b_1, twice_kernel_factor);
  }
  if (std::isnan(second)) {
    second = column_order_sum(x, terms_2, a_2, b_2, twice_kernel_factor);
  }
  *sum_1 = first;
  *sum_2 = second;
#else
  *sum_1 = column_order_sum(x, terms_1, a_1, b_1, twice_kernel_factor);
  *sum_2 = column_order_sum(x, terms_2, a_2, b_2, twice_kernel_factor);
#endif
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

// The (b, a) sum of a pair while the next pair's second group is gathered
// into `block`: the sum is one chain of dependent additions, and the
// gather's loads and stores run beside it, one element beside each addition
// until the gather is done. A NaN sum is taken again with the mirrors.
double column_order_sum_gathering(const point_matrix& x, const double* terms,
                                  const group_view& a, const group_view& b,
                                  double twice_kernel_factor,
                                  const group_view& next, double* block) {
  const R_xlen_t n_a = a.n_members;
  const R_xlen_t n_b = b.n_members;
  const R_xlen_t count = next.n_members;
  const R_xlen_t width = round_up_to_lanes(count);
  for (R_xlen_t c = 0; c < x.n_coords; ++c) {
    for (R_xlen_t l = count; l < width; ++l) block[c * width + l] = 0.0;
  }
  gather_cursor gather = {next.members, count, width, x.n_points, x.data, block, 0};
  R_xlen_t left = count * x.n_coords;
  double sum = 0.0;
  for (R_xlen_t j = 0; j < n_b; ++j) {
    const double* term = terms + j;
    R_xlen_t i = 0;
    for (; i < n_a && left > 0; ++i, --left) {
      add_to(sum, *term);
      term += n_b;
      gather.step();
    }
    for (; i < n_a; ++i) {
      add_to(sum, *term);
      term += n_b;
    }
  }
  for (; left > 0; --left) gather.step();
  if (std::isnan(sum)) sum = column_order_sum(x, terms, a, b, twice_kernel_factor);
  return sum;
}

// The waiting pair's column-order sum, taken alone.
void finish_pending(const point_matrix& x, double twice_kernel_factor,
                    member_scratch& s) {
  if (s.pending_out == nullptr) return;
  *s.pending_out = column_order_sum(x, s.arena, s.pending_a, s.pending_b,
                                    twice_kernel_factor);
  s.pending_out = nullptr;
}

// Both entries of an exact pair. When the block of terms fits, each term of
// (a, b) is computed once; (a, b) sums it row by row as it is made and (b, a)
// column by column afterwards, each in its own order. The column-order sum
// waits for the next exact pair, to run beside that pair's work: beside its
// column-order sum when both pairs' terms fit the arena, else beside the
// gather of its block. Out of line, since inlined it crowds the registers of
// the cut-off loop that calls it.
VARNHOLT_NOINLINE void exact_pair(const point_matrix& x, const group_view& a,
                                  const group_view& b,
                                  double twice_kernel_factor, member_scratch& s,
                                  double* sum_ab, double* sum_ba) {
  const R_xlen_t n_a = a.n_members;
  const R_xlen_t n_b = b.n_members;
  if (n_a > 0 && n_b > term_capacity / n_a) {
    finish_pending(x, twice_kernel_factor, s);
    s.split_in_halves();
    s.upcoming.members = nullptr;
    *sum_ab = gathered_exact_sum(x, a, b, twice_kernel_factor, s);
    *sum_ba = gathered_exact_sum(x, b, a, twice_kernel_factor, s);
    return;
  }
  const R_xlen_t n_terms = n_a * n_b;
  R_xlen_t limit = block_width_limit(x.n_coords);
  if (limit > 0) {
    // The terms first, then the block, which may take the rest; a's row
    // groups are kept at the end when all three fit.
    const R_xlen_t terms_size = round_up_to_lanes(n_terms);
    const R_xlen_t held = rows_held(x.n_coords);
    const R_xlen_t kept_size = (n_a + held - 1) / held * held * x.n_coords;
    const R_xlen_t block_size = round_up_to_lanes(n_b) * x.n_coords;
    // A waiting pair's terms stay at the start of the arena. This pair's
    // go after them when both fit and the first groups have one size, and
    // the two column-order sums are then walked together; otherwise this
    // pair's terms take the start, and the waiting sum is taken while this
    // pair's block is gathered when the waiting terms end before the block
    // and the gather is no longer than the sum's chain of additions (a
    // longer gather waits on memory, and the chain holds it back), or else
    // first, alone.
    const bool waits = s.pending_out != nullptr;
    const R_xlen_t pending_terms =
        waits ? s.pending_a.n_members * s.pending_b.n_members : 0;
    const bool pairs_with_pending =
        waits && s.pending_a.n_members == n_a &&
        round_up_to_lanes(pending_terms) + terms_size + block_size +
                kept_size <= arena_capacity;
    const R_xlen_t waiting_size =
        pairs_with_pending ? round_up_to_lanes(pending_terms) : 0;
    const bool keeps_rows =
        waiting_size + terms_size + block_size + kept_size <= arena_capacity;
    const R_xlen_t free_end = arena_capacity - (keeps_rows ? kept_size : 0);
    if (x.n_coords > 0) {
      limit = (free_end - waiting_size - terms_size) / x.n_coords / lanes *
              lanes;
    }
    const bool resident = n_b <= limit;
    const bool gathers_beside_pending =
        waits && !pairs_with_pending && resident &&
        pending_terms <= terms_size && n_b * x.n_coords <= pending_terms;
    if (waits && !pairs_with_pending && !gathers_beside_pending) {
      finish_pending(x, twice_kernel_factor, s);
    }
    s.terms = s.arena + waiting_size;
    s.gathered = s.terms + terms_size;
    const double* kept = nullptr;
    if (keeps_rows) {
      double* rows_at = s.arena + free_end;
      if (s.cached_members != a.members || s.cached_count != n_a) {
        for (R_xlen_t r0 = 0; r0 < n_a; r0 += held) {
          const R_xlen_t rows = n_a - r0 < held ? n_a - r0 : held;
          copy_rows(x, a.members + r0, rows, held, rows_at + r0 * x.n_coords);
        }
        s.cached_members = a.members;
        s.cached_count = n_a;
      }
      kept = rows_at;
    } else {
      s.cached_members = nullptr;
    }
    if (gathers_beside_pending) {
      *s.pending_out = column_order_sum_gathering(
          x, s.arena, s.pending_a, s.pending_b, twice_kernel_factor, b,
          s.gathered);
      s.pending_out = nullptr;
    } else if (resident) {
      gather_group(x, b, s.gathered);
    }
    fill_exponents(x, a.members, n_a, kept, b, limit, resident,
                   twice_kernel_factor, s);
    // What the distance loop left, when the pair has fewer coordinate
    // steps than the next group has lines.
    prefetch_cursor rest = s.upcoming;
    while (rest.members != nullptr) rest.step();
    s.upcoming.members = nullptr;
    *sum_ab = weigh_and_sum(s.terms, n_terms, 0.0);
    if (s.pending_out != nullptr) {
      column_order_sums(x, s.arena, s.pending_a, s.pending_b, s.terms, a, b,
                        twice_kernel_factor, s.pending_out, sum_ba);
      s.pending_out = nullptr;
    } else {
      s.pending_a = a;
      s.pending_b = b;
      s.pending_out = sum_ba;
    }
    return;
  }
  finish_pending(x, twice_kernel_factor, s);
  s.split_in_halves();
  double row_sum = 0.0;
  for (R_xlen_t i = 0; i < n_a; ++i) {
    for (R_xlen_t j = 0; j < n_b; ++j) {
      const double weight =
          edge_weight(x, a.members[i], b.members[j], twice_kernel_factor);
      s.terms[i * n_b + j] = weight;
      add_to(row_sum, weight);
    }
    add_work(s.meter, n_b * (x.n_coords + exp_work));
  }
  *sum_ab = row_sum;
  *sum_ba = column_order_sum(x, s.terms, a, b, twice_kernel_factor);
}

// The group at a position already checked by checked_group(): none of these
// accessors can fail.
group_view group_at(SEXP groups, R_xlen_t position) {
  SEXP group = VECTOR_ELT(groups, position);
  SEXP members = VECTOR_ELT(group, 1);
  return group_view{INTEGER(VECTOR_ELT(group, 0))[0], INTEGER(members),
                    XLENGTH(members)};
}

// The k x k matrix, one unordered pair of groups at a time. Groups are taken
// in tiles whose views and representatives' coordinates are held in scratch;
// every pair (i, j), i < j, is visited once, with j in the current tile.
void fill_edge_sums(const point_matrix& x, SEXP groups, R_xlen_t k,
                    double cutoff, double twice_kernel_factor, double* sums) {
  scratch s;
  s.start(true);
  R_xlen_t tile = tile_capacity;
  bool gather_representatives = true;
  if (x.n_coords > 0) {
    const R_xlen_t fit = representative_capacity / x.n_coords / lanes * lanes;
    if (fit < tile) tile = fit;
    if (tile == 0) {
      tile = tile_capacity;
      gather_representatives = false;
    }
  }
  for (R_xlen_t t0 = 0; t0 < k; t0 += tile) {
    const R_xlen_t t1 = k - t0 < tile ? k : t0 + tile;
    const R_xlen_t n = t1 - t0;
    const R_xlen_t width = round_up_to_lanes(n);
    for (R_xlen_t g = 0; g < n; ++g) {
      s.views[g] = group_at(groups, t0 + g);
      s.representative_rows[g] = s.views[g].representative;
    }
    if (gather_representatives) {
      gather_rows(x, s.representative_rows, n, width, s.representatives);
    }
    for (R_xlen_t i = 0; i + 1 < t1; ++i) {
      const group_view a = i >= t0 ? s.views[i - t0] : group_at(groups, i);
      const R_xlen_t first = (i + 1 > t0 ? i + 1 : t0) - t0;
      if (gather_representatives) {
        copy_rows(x, &a.representative, 1, 1, s.rows);
        const R_xlen_t first_lane = first / lanes * lanes;
        const distance_job job = {s.rows, 1, 1, x.n_coords, s.representatives,
                                  width, first_lane, n,
                                  s.representative_distances + first_lane, 0,
                                  false, 1.0, nullptr};
        squared_distances(job);
      } else {
        for (R_xlen_t g = first; g < n; ++g) {
          s.representative_distances[g] =
              squared_distance(x, a.representative, s.views[g].representative);
        }
      }
      cut_off_flags(s.representative_distances, first, n, cutoff, s.cut_off);
      R_xlen_t following = first;
      for (R_xlen_t g = first; g < n; ++g) {
        const R_xlen_t j = t0 + g;
        const group_view& b = s.views[g];
        const double s_rep = s.representative_distances[g];
        double* sum_ij = sums + i + j * k;
        double* sum_ji = sums + j + i * k;
        if (s.cut_off[g]) {
          *sum_ij = approximate_sum(a, b, s_rep, twice_kernel_factor);
          *sum_ji = *sum_ij;
        } else {
          if (following <= g) {
            following = g + 1;
            while (following < n && s.cut_off[following]) ++following;
          }
          s.upcoming = following < n ? lines_of(x, s.views[following])
                                     : prefetch_cursor{};
          exact_pair(x, a, b, twice_kernel_factor, s, sum_ij, sum_ji);
        }
      }
      add_work(s.meter, (n - first) * (x.n_coords + exp_work));
    }
  }
  finish_pending(x, twice_kernel_factor, s);
  for (R_xlen_t i = 0; i < k; ++i) sums[i + i * k] = 0.0;
}

// ---- Reading and checking the R objects. These raise R errors, so their
// frames hold plain values only.

// How the objects are called in messages: "group_set[[3]]" and "'points'"
// for the .Call routine, "groups" and "'data'" for native callers.
struct object_names {
  const char* groups;
  const char* data;
};

// An int as R prints it: NA_INTEGER is "NA".
void show_int(int value, char (&shown)[16]) {
  if (value == NA_INTEGER) {
    std::snprintf(shown, sizeof shown, "NA");
  } else {
    std::snprintf(shown, sizeof shown, "%d", value);
  }
}

void check_row_numbers(const int* rows, R_xlen_t n, int n_points,
                       const object_names& names, R_xlen_t position,
                       int element) {
  for (R_xlen_t e = 0; e < n; ++e) {
    const int row = rows[e];
    if (row >= 1 && row <= n_points) continue;
    char shown[16];
    show_int(row, shown);
    Rf_error("%s[[%lld]][[%d]][%lld]: row number %s is outside 1..%d, the "
             "rows of %s",
             names.groups, (long long) position + 1, element,
             (long long) e + 1, shown, n_points, names.data);
  }
}

// Row numbers are not coerced here: R code that holds doubles converts them
// itself, having checked that they are whole.
const int* checked_row_vector(SEXP rows, const object_names& names,
                              R_xlen_t position, int element) {
  if (TYPEOF(rows) != INTSXP) {
    Rf_error("%s[[%lld]][[%d]]: row numbers must be an integer vector (1:3, "
             "as.integer(x)), not %s",
             names.groups, (long long) position + 1, element,
             Rf_type2char(TYPEOF(rows)));
  }
  return INTEGER(rows);
}

// A group is a list whose element 1 holds the representative's row number
// and element 2 the members' row numbers. Members are range-checked only
// when asked, since the cut-off branch never reads them.
group_view checked_group(SEXP group, R_xlen_t position, int n_points,
                         const object_names& names, bool check_members) {
  if (TYPEOF(group) != VECSXP || XLENGTH(group) < 2) {
    Rf_error("%s[[%lld]]: a group must be a list of at least two elements "
             "(representative, members), not a %s of length %lld",
             names.groups, (long long) position + 1,
             Rf_type2char(TYPEOF(group)), (long long) Rf_xlength(group));
  }
  SEXP representative = VECTOR_ELT(group, 0);
  SEXP members = VECTOR_ELT(group, 1);
  const int* representative_row =
      checked_row_vector(representative, names, position, 1);
  if (XLENGTH(representative) < 1) {
    Rf_error("%s[[%lld]][[1]]: the representative's row number is missing "
             "(empty vector)",
             names.groups, (long long) position + 1);
  }
  check_row_numbers(representative_row, 1, n_points, names, position, 1);
  const int* member_rows = checked_row_vector(members, names, position, 2);
  const R_xlen_t n_members = XLENGTH(members);
  if (check_members) {
    check_row_numbers(member_rows, n_members, n_points, names, position, 2);
  }
  return group_view{representative_row[0], member_rows, n_members};
}

// A list of groups; NULL and other empty vectors hold none.
void check_group_list(SEXP groups, const char* name) {
  if (TYPEOF(groups) == VECSXP || Rf_xlength(groups) == 0) return;
  Rf_error("%s: the groups must be a list of groups, not %s", name,
           Rf_type2char(TYPEOF(groups)));
}

void check_position(SEXP groups, int position) {
  const R_xlen_t n_groups = Rf_xlength(groups);
  if (position >= 0 && position < n_groups) return;
  char shown[16];
  show_int(position, shown);
  if (n_groups == 0) {
    Rf_error("groups: position %s is outside the list, which is empty", shown);
  }
  Rf_error("groups: position %s is outside 0..%lld, the positions of the list",
           shown, (long long) n_groups - 1);
}

}  // namespace

extern "C" double compute_sum_of_edges(const double* data, int n_points,
                                       int n_coords, double cutoff_scale,
                                       SEXP groups, int first, int second,
                                       double kernel_factor, double betaa) {
  const object_names names = {"groups", "'data'"};
  check_group_list(groups, "groups");
  check_position(groups, first);
  check_position(groups, second);
  SEXP group_a = PROTECT(VECTOR_ELT(groups, first));
  SEXP group_b = PROTECT(VECTOR_ELT(groups, second));
  const group_view a = checked_group(group_a, first, n_points, names, false);
  const group_view b = checked_group(group_b, second, n_points, names, false);

  const point_matrix x = {data, n_points, n_coords};
  const double twice_kernel_factor = 2 * kernel_factor;
  const double s_rep = squared_distance(x, a.representative, b.representative);
  double sum;
  if (is_cut_off(s_rep, cutoff_scale * betaa)) {
    sum = approximate_sum(a, b, s_rep, twice_kernel_factor);
  } else {
    check_row_numbers(a.members, a.n_members, n_points, names, first, 2);
    check_row_numbers(b.members, b.n_members, n_points, names, second, 2);
    member_scratch s;
    s.start(false);
    sum = gathered_exact_sum(x, a, b, twice_kernel_factor, s);
  }
  UNPROTECT(2);
  return sum;
}

extern "C" SEXP conductance_computation(SEXP group_set, SEXP points,
                                        SEXP kernel_factor, SEXP betaa) {
  SEXP set = PROTECT(Rf_coerceVector(group_set, VECSXP));
  SEXP coords = PROTECT(Rf_coerceVector(points, REALSXP));
  SEXP kernel = PROTECT(Rf_coerceVector(kernel_factor, REALSXP));
  SEXP beta = PROTECT(Rf_coerceVector(betaa, REALSXP));
  const double kernel_value = first_double(kernel, "kernel_factor");
  const double betaa_value = first_double(beta, "betaa");
  if (!(betaa_value == 4.0)) Rprintf("       betaa = %f\n", betaa_value);

  SEXP dim = PROTECT(Rf_getAttrib(coords, R_DimSymbol));
  const matrix_shape shape = checked_matrix_shape(coords, dim, "points");
  if (XLENGTH(set) < 3) {
    Rf_error("group_set: a list holding the cut-off scale at [[1]] and the "
             "groups at [[3]] is needed, not one of length %lld",
             (long long) XLENGTH(set));
  }
  SEXP cutoff_slot = VECTOR_ELT(set, 0);
  if (TYPEOF(cutoff_slot) != REALSXP) {
    Rf_error("group_set[[1]]: the cut-off scale must be a double vector (0.5, "
             "as.double(x)), not %s%s",
             Rf_type2char(TYPEOF(cutoff_slot)),
             TYPEOF(cutoff_slot) == VECSXP
                 ? "; a group set is list(cutoff_scale, 0L, groups, 0L), with "
                   "the list of groups at [[3]]"
                 : "");
  }
  const double cutoff_scale = first_double(cutoff_slot, "group_set[[1]]");
  SEXP groups = PROTECT(VECTOR_ELT(set, 2));
  check_group_list(groups, "group_set[[3]]");
  const int k = Rf_length(groups);
  const object_names names = {"group_set[[3]]", "'points'"};
  for (int g = 0; g < k; ++g) {
    checked_group(VECTOR_ELT(groups, g), g, static_cast<int>(shape.rows), names,
                  true);
  }
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, k, k));

  const point_matrix x = {REAL(coords), shape.rows, shape.cols};
  prefer_huge_pages(REAL(result), XLENGTH(result));
  fill_edge_sums(x, groups, k, cutoff_scale * betaa_value, 2 * kernel_value,
                 REAL(result));
  UNPROTECT(7);
  return result;
}
