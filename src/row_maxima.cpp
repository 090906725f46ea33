// The .Call entry maximum_of_rows: the matrix checked (host.h), the result
// allocated, and the kernels of row_maxima_lanes.h run over it.

#include "routines.h"
#include "exact_arithmetic.h"
#include "host.h"
#include "row_maxima_lanes.h"

extern "C" SEXP maximum_of_rows(SEXP matrix) {
  SEXP values = PROTECT(Rf_coerceVector(matrix, REALSXP));
  const matrix_shape shape =
      checked_matrix_shape(values, Rf_getAttrib(values, R_DimSymbol), "matrix");
  SEXP maxima = PROTECT(Rf_allocVector(REALSXP, shape.rows));
  prefer_huge_pages(REAL(maxima), shape.rows);
  row_maxima(REAL(values), shape.rows, shape.cols, REAL(maxima));
  UNPROTECT(2);
  return maxima;
}
