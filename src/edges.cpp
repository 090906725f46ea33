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

// Every member placed at its representative.
double approximate_sum(const group_view& a, const group_view& b,
                       double representatives_squared_distance,
                       double twice_kernel_factor) {
  const double pairs = static_cast<double>(a.n_members) *
                       static_cast<double>(b.n_members);
  const double exponent =
      multiply_in_order(representatives_squared_distance, twice_kernel_factor);
  return pairs / std::exp(exponent);
}

double edge_weight(const point_matrix& x, int p, int q,
                   double twice_kernel_factor) {
  const double exponent =
      multiply_in_order(squared_distance(x, p, q), twice_kernel_factor);
  return 1.0 / std::exp(exponent);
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

// Points whose distances are computed side by side; each lane keeps its own
// accumulator, so vectorising across lanes leaves every sum's order alone.
constexpr R_xlen_t lanes = 8;

// Stack scratch, in doubles: coordinates of a block of members, the terms of
// a pair of groups, and the representatives of a tile of groups.
constexpr R_xlen_t gathered_capacity = 12288;
constexpr R_xlen_t term_capacity = 12288;
constexpr R_xlen_t representative_capacity = 4096;
constexpr R_xlen_t tile_capacity = 512;

constexpr R_xlen_t point_capacity = gathered_capacity / lanes;

struct member_scratch {
  double gathered[gathered_capacity];
  double terms[term_capacity];
  double point[point_capacity];
  interrupt_meter meter;
};

struct scratch : member_scratch {
  double representatives[representative_capacity];
  double representative_distances[tile_capacity];
  group_view views[tile_capacity];
  int representative_rows[tile_capacity];
};

constexpr std::size_t scratch_limit_bytes = 256 * 1024;
static_assert(sizeof(scratch) <= scratch_limit_bytes,
              "stack scratch must stay within 256 KiB");
static_assert(tile_capacity % lanes == 0 && gathered_capacity % lanes == 0,
              "blocks hold whole lane groups");
static_assert(std::is_trivially_destructible<scratch>::value,
              "an interrupt may longjmp over the scratch");

R_xlen_t round_up_to_lanes(R_xlen_t n) { return (n + lanes - 1) / lanes * lanes; }

// How many members' coordinates fit in one gathered block (a multiple of
// lanes), or 0 when not even one lane group fits.
R_xlen_t block_width_limit(R_xlen_t n_coords) {
  if (n_coords <= 0) return gathered_capacity;
  return gathered_capacity / n_coords / lanes * lanes;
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

// Coordinates of point p (1-based row), made contiguous.
void copy_point(const point_matrix& x, int p, double* point) {
  const double* xp = x.data + (p - 1);
  for (R_xlen_t c = 0; c < x.n_coords; ++c) point[c] = xp[c * x.n_points];
}

// Squared distances from a point to the lanes first_lane .. first_lane +
// lanes - 1 of a gathered block. The accumulators are short vectors V held
// in registers; every operation on them is the IEEE one, element by element,
// with the point as the first operand of each difference.
#if defined(__GNUC__)
typedef double double_pair __attribute__((vector_size(2 * sizeof(double))));
typedef double double_quad __attribute__((vector_size(4 * sizeof(double))));

// The widest vector one register of the baseline build holds.
#if defined(__AVX__)
typedef double_quad baseline_vector;
#else
typedef double_pair baseline_vector;
#endif

template <typename V>
VARNHOLT_INLINE void lane_squared_distances(const double* point,
                                            R_xlen_t n_coords,
                                            const double* block,
                                            R_xlen_t width, R_xlen_t first_lane,
                                            double* out) {
  constexpr int per_vector = sizeof(V) / sizeof(double);
  constexpr int n_vectors = lanes / per_vector;
  V acc[n_vectors];
#pragma GCC unroll 4
  for (int v = 0; v < n_vectors; ++v) acc[v] = V{};
  for (R_xlen_t c = 0; c < n_coords; ++c) {
    const double xc = point[c];
    const double* qc = block + c * width + first_lane;
#pragma GCC unroll 4
    for (int v = 0; v < n_vectors; ++v) {
      V q;
      std::memcpy(&q, qc + v * per_vector, sizeof q);
      const V d = xc - q;
      add_lanes_to(acc[v], d * d);
    }
  }
  std::memcpy(out, acc, sizeof acc);
}
#else
typedef double baseline_vector;

template <typename V>
inline void lane_squared_distances(const double* point, R_xlen_t n_coords,
                                   const double* block, R_xlen_t width,
                                   R_xlen_t first_lane, double* out) {
  double acc[lanes];
  for (R_xlen_t l = 0; l < lanes; ++l) acc[l] = 0.0;
  for (R_xlen_t c = 0; c < n_coords; ++c) {
    const double xc = point[c];
    const double* qc = block + c * width + first_lane;
    for (R_xlen_t l = 0; l < lanes; ++l) {
      const double diff = xc - qc[l];
      add_to(acc[l], diff * diff);
    }
  }
  for (R_xlen_t l = 0; l < lanes; ++l) out[l] = acc[l];
}
#endif

// terms[l] = weight between the point and lane l of the block, for l < count.
template <typename V>
VARNHOLT_INLINE void row_terms_with(const double* point, R_xlen_t n_coords,
                                    const double* block, R_xlen_t width,
                                    R_xlen_t count, double twice_kernel_factor,
                                    double* terms) {
  double distances[lanes];
  for (R_xlen_t l0 = 0; l0 < count; l0 += lanes) {
    lane_squared_distances<V>(point, n_coords, block, width, l0, distances);
    const R_xlen_t n = count - l0 < lanes ? count - l0 : lanes;
    for (R_xlen_t l = 0; l < n; ++l) {
      const double exponent = multiply_in_order<vex_encoded || sizeof(V) == 32>(
          distances[l], twice_kernel_factor);
      terms[l0 + l] = 1.0 / std::exp(exponent);
    }
  }
}

// On x86-64 with GCC the distance loop is also built for AVX2, four lanes to
// a register, and chosen when the CPU has it. AVX2 alone brings no fused
// multiply-add, and the element-wise operations round as SSE2's do, so both
// builds give the same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(__AVX2__) && !defined(VARNHOLT_BASELINE_ONLY)
#define VARNHOLT_AVX2_DISPATCH 1
__attribute__((target("avx2"))) void row_terms_avx2(
    const double* point, R_xlen_t n_coords, const double* block,
    R_xlen_t width, R_xlen_t count, double twice_kernel_factor,
    double* terms) {
  row_terms_with<double_quad>(point, n_coords, block, width, count,
                              twice_kernel_factor, terms);
}
#endif

void row_terms(const double* point, R_xlen_t n_coords, const double* block,
               R_xlen_t width, R_xlen_t count, double twice_kernel_factor,
               double* terms) {
#if defined(VARNHOLT_AVX2_DISPATCH)
  if (__builtin_cpu_supports("avx2")) {
    row_terms_avx2(point, n_coords, block, width, count, twice_kernel_factor,
                   terms);
    return;
  }
#endif
  row_terms_with<baseline_vector>(point, n_coords, block, width, count,
                                  twice_kernel_factor, terms);
}

double sum_in_order(const double* terms, R_xlen_t n, double sum) {
  for (R_xlen_t t = 0; t < n; ++t) add_to(sum, terms[t]);
  return sum;
}

// s.terms[r * q.n_members + j] = weight between p_rows[r] and member j of q,
// for r < rows, gathering q `limit` members at a time.
void fill_terms(const point_matrix& x, const int* p_rows, R_xlen_t rows,
                const group_view& q, R_xlen_t limit, double twice_kernel_factor,
                member_scratch& s) {
  for (R_xlen_t j0 = 0; j0 < q.n_members; j0 += limit) {
    const R_xlen_t count = q.n_members - j0 < limit ? q.n_members - j0 : limit;
    const R_xlen_t width = round_up_to_lanes(count);
    gather_rows(x, q.members + j0, count, width, s.gathered);
    for (R_xlen_t r = 0; r < rows; ++r) {
      copy_point(x, p_rows[r], s.point);
      row_terms(s.point, x.n_coords, s.gathered, width, count,
                twice_kernel_factor, s.terms + r * q.n_members + j0);
      add_work(s.meter, count * (x.n_coords + exp_work));
    }
  }
}

// exact_sum(x, p, q) from gathered blocks of q's members. When q fits one
// block it is gathered once. Otherwise, when a row of terms fits the term
// scratch, the terms of as many rows of p as fit are kept, so each block of q
// is gathered once per such tile of rows; a longer row is summed block by
// block as it goes.
double gathered_exact_sum(const point_matrix& x, const group_view& p,
                          const group_view& q, double twice_kernel_factor,
                          member_scratch& s) {
  const R_xlen_t limit = block_width_limit(x.n_coords);
  if (limit == 0) return exact_sum(x, p, q, twice_kernel_factor, s.meter);
  double sum = 0.0;
  if (q.n_members > limit && q.n_members <= term_capacity) {
    const R_xlen_t tile_rows = term_capacity / q.n_members;
    for (R_xlen_t i0 = 0; i0 < p.n_members; i0 += tile_rows) {
      const R_xlen_t rows = p.n_members - i0 < tile_rows ? p.n_members - i0 : tile_rows;
      fill_terms(x, p.members + i0, rows, q, limit, twice_kernel_factor, s);
      sum = sum_in_order(s.terms, rows * q.n_members, sum);
    }
    return sum;
  }
  const bool resident = q.n_members <= limit;
  for (R_xlen_t i = 0; i < p.n_members; ++i) {
    copy_point(x, p.members[i], s.point);
    for (R_xlen_t j0 = 0; j0 < q.n_members; j0 += limit) {
      const R_xlen_t count = q.n_members - j0 < limit ? q.n_members - j0 : limit;
      const R_xlen_t width = round_up_to_lanes(count);
      if (!resident || i == 0) {
        gather_rows(x, q.members + j0, count, width, s.gathered);
      }
      row_terms(s.point, x.n_coords, s.gathered, width, count,
                twice_kernel_factor, s.terms);
      sum = sum_in_order(s.terms, count, sum);
      add_work(s.meter, count * (x.n_coords + exp_work));
    }
  }
  return sum;
}

// Both entries of an exact pair. When the block of terms fits, each term of
// (a, b) is computed once; (a, b) then sums it row by row and (b, a) column
// by column, each in its own order. A term's mirror is the same double, as
// (p - q) and (q - p) square alike, unless the term is NaN: when both points
// hold a NaN in one coordinate the difference carries the first operand's
// payload (NA - NaN is NA, NaN - NA is NaN), so a NaN term of (b, a) is
// computed afresh with b's member first.
void exact_pair(const point_matrix& x, const group_view& a, const group_view& b,
                double twice_kernel_factor, member_scratch& s, double* sum_ab,
                double* sum_ba) {
  const R_xlen_t n_a = a.n_members;
  const R_xlen_t n_b = b.n_members;
  if (n_a > 0 && n_b > term_capacity / n_a) {
    *sum_ab = gathered_exact_sum(x, a, b, twice_kernel_factor, s);
    *sum_ba = gathered_exact_sum(x, b, a, twice_kernel_factor, s);
    return;
  }
  const R_xlen_t limit = block_width_limit(x.n_coords);
  if (limit > 0) {
    fill_terms(x, a.members, n_a, b, limit, twice_kernel_factor, s);
  } else {
    for (R_xlen_t i = 0; i < n_a; ++i) {
      for (R_xlen_t j = 0; j < n_b; ++j) {
        s.terms[i * n_b + j] =
            edge_weight(x, a.members[i], b.members[j], twice_kernel_factor);
      }
      add_work(s.meter, n_b * (x.n_coords + exp_work));
    }
  }
  // Row by row for (a, b) and column by column for (b, a), in one pass so
  // that the two chains of additions overlap.
  double row_sum = 0.0;
  double column_sum = 0.0;
  R_xlen_t column = 0;
  R_xlen_t column_row = 0;
  const R_xlen_t n_terms = n_a * n_b;
  for (R_xlen_t t = 0; t < n_terms; ++t) {
    add_to(row_sum, s.terms[t]);
    double mirror = s.terms[column_row * n_b + column];
    if (std::isnan(mirror)) {
      mirror = edge_weight(x, b.members[column], a.members[column_row],
                           twice_kernel_factor);
    }
    add_to(column_sum, mirror);
    if (++column_row == n_a) {
      column_row = 0;
      ++column;
    }
  }
  *sum_ab = row_sum;
  *sum_ba = column_sum;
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
  s.meter = interrupt_meter{true, 0};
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
        copy_point(x, a.representative, s.point);
        for (R_xlen_t l0 = first / lanes * lanes; l0 < n; l0 += lanes) {
          lane_squared_distances<baseline_vector>(
              s.point, x.n_coords, s.representatives, width, l0,
              s.representative_distances + l0);
        }
      } else {
        for (R_xlen_t g = first; g < n; ++g) {
          s.representative_distances[g] =
              squared_distance(x, a.representative, s.views[g].representative);
        }
      }
      for (R_xlen_t g = first; g < n; ++g) {
        const R_xlen_t j = t0 + g;
        const group_view& b = s.views[g];
        const double s_rep = s.representative_distances[g];
        double* sum_ij = sums + i + j * k;
        double* sum_ji = sums + j + i * k;
        if (is_cut_off(s_rep, cutoff)) {
          *sum_ij = approximate_sum(a, b, s_rep, twice_kernel_factor);
          *sum_ji = *sum_ij;
        } else {
          exact_pair(x, a, b, twice_kernel_factor, s, sum_ij, sum_ji);
        }
      }
      add_work(s.meter, (n - first) * (x.n_coords + exp_work));
    }
  }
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
    s.meter = interrupt_meter{false, 0};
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
  fill_edge_sums(x, groups, k, cutoff_scale * betaa_value, 2 * kernel_value,
                 REAL(result));
  UNPROTECT(7);
  return result;
}
