#include "routines.h"
#include "host.h"

#include <cstring>

namespace {

// Column by column, so memory is read in order; each row still sees its
// entries in column order with the same strict comparison, so a NaN in
// column 0 stays, a later NaN never wins, and the earliest of equal values
// (or of -0.0 and +0.0) is kept.
void row_maxima(const double* x, R_xlen_t n_rows, R_xlen_t n_cols,
                double* maxima) {
  if (n_cols == 0) {
    for (R_xlen_t i = 0; i < n_rows; ++i) maxima[i] = R_NegInf;
    return;
  }
  if (n_rows == 0) return;
  std::memcpy(maxima, x, static_cast<std::size_t>(n_rows) * sizeof(double));
  for (R_xlen_t j = 1; j < n_cols; ++j) {
    const double* column = x + j * n_rows;
    for (R_xlen_t i = 0; i < n_rows; ++i) {
      if (column[i] > maxima[i]) maxima[i] = column[i];
    }
  }
}

}  // namespace

extern "C" SEXP maximum_of_rows(SEXP matrix) {
  SEXP values = PROTECT(Rf_coerceVector(matrix, REALSXP));
  const matrix_shape shape =
      checked_matrix_shape(values, Rf_getAttrib(values, R_DimSymbol), "matrix");
  SEXP maxima = PROTECT(Rf_allocVector(REALSXP, shape.rows));
  row_maxima(REAL(values), shape.rows, shape.cols, REAL(maxima));
  UNPROTECT(2);
  return maxima;
}
