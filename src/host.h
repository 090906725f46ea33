// Checks on R objects shared by the routines, and the huge-page hint for a
// result. They raise R errors, so they are called only from frames that hold
// no C++ object with a destructor.
#ifndef VARNHOLT_HOST_H
#define VARNHOLT_HOST_H

#include "routines.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

struct matrix_shape {
  R_xlen_t rows;
  R_xlen_t cols;
};

// The dim attribute must name at least rows and columns, and promise no more
// entries than the object holds: an array whose later extents are zero has
// none at all, whatever its first two say.
inline matrix_shape checked_matrix_shape(SEXP matrix, SEXP dim,
                                         const char* name) {
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) < 2) {
    Rf_error("%s: a matrix is needed, with a dim attribute of at least two "
             "entries (rows, columns)", name);
  }
  const int* extents = INTEGER(dim);
  if (extents[0] < 0 || extents[1] < 0) {
    Rf_error("%s: the dim attribute has a negative extent", name);
  }
  const matrix_shape shape = {extents[0], extents[1]};
  if (shape.rows > 0 && shape.cols > XLENGTH(matrix) / shape.rows) {
    Rf_error("%s: its dim attribute promises %d x %d entries but it holds %lld",
             name, extents[0], extents[1], (long long) XLENGTH(matrix));
  }
  return shape;
}

// The first entry of a scalar argument; longer vectors are fine.
inline double first_double(SEXP vector, const char* name) {
  if (XLENGTH(vector) < 1) Rf_error("%s: a value is needed, not an empty vector", name);
  return REAL(vector)[0];
}

// A result is written once, entry by entry, and a large one's pages are
// first touched then: one page fault for every 4 KiB, which costs more than
// the writing on some virtual machines. Huge pages make that one per 2 MiB.
// Only a hint, for the whole huge pages inside the vector; nothing else
// changes.
inline void prefer_huge_pages(double* data, R_xlen_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::uintptr_t huge = std::uintptr_t(1) << 21;
  const std::uintptr_t begin =
      (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data + n) & ~(huge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void) data;
  (void) n;
#endif
}

#endif
