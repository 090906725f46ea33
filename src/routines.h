// The library's exported C interface: the two .Call routines, the native
// compute_sum_of_edges, the init function and the tolerance mode's routines.
// Every .cpp includes it first.
#ifndef VARNHOLT_ROUTINES_H
#define VARNHOLT_ROUTINES_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

double compute_sum_of_edges(const double* data, int n_points, int n_coords,
                            double cutoff_scale, SEXP groups, int first,
                            int second, double kernel_factor, double betaa);

SEXP conductance_computation(SEXP group_set, SEXP points, SEXP kernel_factor,
                             SEXP betaa);

SEXP maximum_of_rows(SEXP matrix);

// The tolerance mode's routines (tolerance_sums.cpp), reached from R by name.
SEXP cell_cross_products(SEXP left, SEXP right, SEXP ends);
SEXP bilinear_form_2d(SEXP target, SEXP source, SEXP k1, SEXP used1, SEXP k2, SEXP used2);
SEXP grid_moments(SEXP points, SEXP groups, SEXP n_groups, SEXP side, SEXP order,
                  SEXP powers);
SEXP direct_pair_sums(SEXP x, SEXP ends, SEXP c2);

void R_init_Varnholt(DllInfo* info);

#ifdef __cplusplus
}
#endif

#endif
