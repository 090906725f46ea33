// GCC ignores this pragma (and warns about it); configure passes
// -ffp-contract=off to it instead.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#include "routines.h"
#include "host.h"

#include <cmath>
#include <cstdio>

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

// Squared distance, summed in coordinate order; p is the point of the first
// group. (p - q) and (q - p) square to the same double, so S(p, q) == S(q, p).
double squared_distance(const point_matrix& x, int p, int q) {
  const double* xp = x.data + (p - 1);
  const double* xq = x.data + (q - 1);
  double sum = 0.0;
  for (R_xlen_t c = 0; c < x.n_coords; ++c) {
    const R_xlen_t at = c * x.n_points;
    const double diff = xp[at] - xq[at];
    const double square = diff * diff;
    sum += square;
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
  const double exponent = representatives_squared_distance * twice_kernel_factor;
  return pairs / std::exp(exponent);
}

// Members of a outside, members of b inside, each in stored order.
double exact_sum(const point_matrix& x, const group_view& a,
                 const group_view& b, double twice_kernel_factor) {
  double sum = 0.0;
  for (R_xlen_t i = 0; i < a.n_members; ++i) {
    for (R_xlen_t j = 0; j < b.n_members; ++j) {
      const double s = squared_distance(x, a.members[i], b.members[j]);
      const double exponent = s * twice_kernel_factor;
      sum += 1.0 / std::exp(exponent);
    }
  }
  return sum;
}

double edge_sum(const point_matrix& x, const group_view& a,
                const group_view& b, double cutoff,
                double twice_kernel_factor) {
  const double s_rep = squared_distance(x, a.representative, b.representative);
  if (is_cut_off(s_rep, cutoff)) {
    return approximate_sum(a, b, s_rep, twice_kernel_factor);
  }
  return exact_sum(x, a, b, twice_kernel_factor);
}

// ---- Reading and checking the R objects. These raise R errors, so their
// frames hold plain values only.

// How the objects are called in messages: "group_set[[3]]" and "'points'"
// for the .Call routine, "groups" and "'data'" for native callers.
struct object_names {
  const char* groups;
  const char* data;
};

void check_row_numbers(const int* rows, R_xlen_t n, int n_points,
                       const object_names& names, R_xlen_t position,
                       int element) {
  for (R_xlen_t e = 0; e < n; ++e) {
    const int row = rows[e];
    if (row >= 1 && row <= n_points) continue;
    char shown[16];
    if (row == NA_INTEGER) {
      std::snprintf(shown, sizeof shown, "NA");
    } else {
      std::snprintf(shown, sizeof shown, "%d", row);
    }
    Rf_error("%s[[%lld]][[%d]][%lld]: row number %s is outside 1..%d, the "
             "rows of %s",
             names.groups, (long long) position + 1, element,
             (long long) e + 1, shown, n_points, names.data);
  }
}

// A group is a list whose element 1 holds the representative's row number
// and element 2 the members' row numbers. INTEGER() itself rejects vectors
// of another type. Members are range-checked only when asked, since the
// cut-off branch never reads them.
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
  const int* representative_row = INTEGER(representative);
  if (XLENGTH(representative) < 1) {
    Rf_error("%s[[%lld]][[1]]: the representative's row number is missing "
             "(empty vector)",
             names.groups, (long long) position + 1);
  }
  check_row_numbers(representative_row, 1, n_points, names, position, 1);
  const int* member_rows = INTEGER(members);
  const R_xlen_t n_members = XLENGTH(members);
  if (check_members) {
    check_row_numbers(member_rows, n_members, n_points, names, position, 2);
  }
  return group_view{representative_row[0], member_rows, n_members};
}

// The group at a position already checked by checked_group(): nothing here
// can fail.
group_view group_at(SEXP groups, R_xlen_t position) {
  SEXP group = VECTOR_ELT(groups, position);
  SEXP members = VECTOR_ELT(group, 1);
  return group_view{INTEGER(VECTOR_ELT(group, 0))[0], INTEGER(members),
                    XLENGTH(members)};
}

void check_position(SEXP groups, int position) {
  const R_xlen_t n_groups = Rf_xlength(groups);
  if (position >= 0 && position < n_groups) return;
  if (n_groups == 0) {
    Rf_error("groups: position %d is outside the list, which is empty",
             position);
  }
  Rf_error("groups: position %d is outside 0..%lld, the positions of the list",
           position, (long long) n_groups - 1);
}

}  // namespace

extern "C" double compute_sum_of_edges(const double* data, int n_points,
                                       int n_coords, double cutoff_scale,
                                       SEXP groups, int first, int second,
                                       double kernel_factor, double betaa) {
  const object_names names = {"groups", "'data'"};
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
    sum = exact_sum(x, a, b, twice_kernel_factor);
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
  const double cutoff_scale = first_double(VECTOR_ELT(set, 0), "group_set[[1]]");
  SEXP groups = PROTECT(VECTOR_ELT(set, 2));
  const int k = Rf_length(groups);
  const object_names names = {"group_set[[3]]", "'points'"};
  for (int g = 0; g < k; ++g) {
    checked_group(VECTOR_ELT(groups, g), g, static_cast<int>(shape.rows), names,
                  true);
  }
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, k, k));

  const point_matrix x = {REAL(coords), shape.rows, shape.cols};
  const double cutoff = cutoff_scale * betaa_value;
  const double twice_kernel_factor = 2 * kernel_value;
  double* sums = REAL(result);
  for (int i = 0; i < k; ++i) {
    const group_view a = group_at(groups, i);
    for (int j = 0; j < k; ++j) {
      const R_xlen_t at = i + static_cast<R_xlen_t>(j) * k;
      sums[at] = (i == j) ? 0.0
                          : edge_sum(x, a, group_at(groups, j), cutoff,
                                     twice_kernel_factor);
    }
  }
  UNPROTECT(7);
  return result;
}
