#include "routines.h"
#include "exact_arithmetic.h"
#include "host.h"

namespace {

// A block of rows at a time, so the block's running maxima stay in cache;
// within the block the columns are taken a band at a time, each row running
// through the band's columns in order with its maximum in a register. Memory
// is read as a few sequential streams, and each row still sees its entries
// in column order with the same strict comparison: a NaN in column 0 stays,
// a later NaN never wins, and the earliest of equal values (or of -0.0 and
// +0.0) is kept.
constexpr R_xlen_t row_block = 1024;
constexpr R_xlen_t column_band = 16;

// Entries read between two checks for a user interrupt: a few milliseconds
// of work. The check may leave by longjmp; the frames it crosses hold plain
// values only.
constexpr R_xlen_t interrupt_interval = R_xlen_t(1) << 22;

// Folds columns [0, band) of a block into its maxima; the first band starts
// each row's maximum at its entry in column 0. Its loop is short enough for
// its speed to depend on where it falls against the processor's fetch
// blocks, so the function starts on a cache line wherever the linker puts
// the rest.
#if defined(__GNUC__)
__attribute__((aligned(64)))
#endif
void max_into(const double* first_column, R_xlen_t n_rows, R_xlen_t rows,
              R_xlen_t band, bool first_band, double* maxima) {
  const R_xlen_t first = first_band ? 1 : 0;
  for (R_xlen_t i = 0; i < rows; ++i) {
    double m = first_band ? first_column[i] : maxima[i];
    for (R_xlen_t j = first; j < band; ++j) {
      const double e = first_column[i + j * n_rows];
      m = e > m ? e : m;
    }
    maxima[i] = m;
  }
}

void row_maxima(const double* x, R_xlen_t n_rows, R_xlen_t n_cols,
                double* maxima) {
  if (n_cols == 0) {
    for (R_xlen_t i = 0; i < n_rows; ++i) maxima[i] = R_NegInf;
    return;
  }
  R_xlen_t since_check = 0;
  for (R_xlen_t i0 = 0; i0 < n_rows; i0 += row_block) {
    const R_xlen_t rows = n_rows - i0 < row_block ? n_rows - i0 : row_block;
    for (R_xlen_t j0 = 0; j0 < n_cols; j0 += column_band) {
      since_check += rows * column_band;
      if (since_check >= interrupt_interval) {
        since_check = 0;
        R_CheckUserInterrupt();
      }
      const double* first_column = x + j0 * n_rows + i0;
      const bool first_band = j0 == 0;
      if (n_cols - j0 >= column_band) {
        max_into(first_column, n_rows, rows, column_band, first_band, maxima + i0);
      } else {
        max_into(first_column, n_rows, rows, n_cols - j0, first_band, maxima + i0);
      }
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
