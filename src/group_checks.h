// Reading and checking the groups of the R objects, with the messages that
// name them (the checks on matrices and scalars are host.h's). These raise
// R errors, so their frames hold plain values only.
#ifndef VARNHOLT_GROUP_CHECKS_H
#define VARNHOLT_GROUP_CHECKS_H

#include "edge_definition.h"

#include <cstdio>

namespace {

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

// The group at a position already checked by checked_group(): none of these
// accessors can fail.
group_view group_at(SEXP groups, R_xlen_t position) {
  SEXP group = VECTOR_ELT(groups, position);
  SEXP members = VECTOR_ELT(group, 1);
  return group_view{INTEGER(VECTOR_ELT(group, 0))[0], INTEGER(members),
                    XLENGTH(members)};
}

}  // namespace

#endif
