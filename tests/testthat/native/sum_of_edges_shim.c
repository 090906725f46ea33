/* Calls the exported compute_sum_of_edges as a native caller would, through
   its address, so its checks and results can be tested from R. */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

typedef double (*sum_of_edges_fn)(const double*, int, int, double, SEXP, int,
                                  int, double, double);

SEXP call_sum_of_edges(SEXP address, SEXP points, SEXP cutoff_scale,
                       SEXP groups, SEXP first, SEXP second,
                       SEXP kernel_factor, SEXP betaa) {
  sum_of_edges_fn f = (sum_of_edges_fn) R_ExternalPtrAddrFn(address);
  SEXP dim = Rf_getAttrib(points, R_DimSymbol);
  double sum = f(REAL(points), INTEGER(dim)[0], INTEGER(dim)[1],
                 Rf_asReal(cutoff_scale), groups, Rf_asInteger(first),
                 Rf_asInteger(second), Rf_asReal(kernel_factor),
                 Rf_asReal(betaa));
  return Rf_ScalarReal(sum);
}
