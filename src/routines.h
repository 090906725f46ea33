// The library's exported C interface: the two .Call routines, the native
// compute_sum_of_edges and the init function. Every .cpp includes it first.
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

void R_init_Varnholt(DllInfo* info);

#ifdef __cplusplus
}
#endif

#endif
