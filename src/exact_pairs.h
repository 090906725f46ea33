// Both entries of an exact pair from one block of terms: the capacities of
// the stack scratch and its arena, the term block, the column-order sums and
// exact_pair(), the scheduler of a pair's work. Calls the distance loop and
// the definition; reaches R only through add_work()'s interrupt check.
#ifndef VARNHOLT_EXACT_PAIRS_H
#define VARNHOLT_EXACT_PAIRS_H

#include "edge_definition.h"
#include "distance_lanes.h"

#include <cmath>
#include <cstddef>
#include <type_traits>

namespace {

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
// hold a NaN in one coordinate the difference can carry the first operand's
// payload (on x86-64 NA - NaN is NA, NaN - NA is NaN), so a NaN term of
// (b, a) is computed afresh with b's member first.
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

}  // namespace

#endif
