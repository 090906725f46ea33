// The edge-sum routines: the .Call entry conductance_computation and the
// native compute_sum_of_edges, and the pair loop over the k x k matrix.
// Read from the top down: R objects and their checks (group_checks.h,
// host.h), the views, the pair loop, then the kernels (exact_pairs.h,
// distance_lanes.h) and the definition they equal (edge_definition.h).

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
#include "edge_definition.h"
#include "distance_lanes.h"
#include "exact_pairs.h"
#include "group_checks.h"

namespace {

// The pair loop, below the entry points.
void fill_edge_sums(const point_matrix& x, SEXP groups, R_xlen_t k,
                    double cutoff, double twice_kernel_factor, double* sums);

}  // namespace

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

namespace {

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

}  // namespace
