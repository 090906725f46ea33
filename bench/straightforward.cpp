// The definition written straight down, as the benchmark's baseline: one call
// per ordered pair of groups, every squared distance read with a stride of
// n_points, row maxima walked row by row. No checks: the benchmark feeds it
// valid input only. Built by bench/run.R with R CMD SHLIB.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cmath>

namespace {

double squared_distance(const double* data, R_xlen_t n_points, R_xlen_t n_coords,
                        int p, int q) {
  double sum = 0.0;
  for (R_xlen_t c = 0; c < n_coords; ++c) {
    const double diff = data[(p - 1) + c * n_points] - data[(q - 1) + c * n_points];
    const double square = diff * diff;
    sum += square;
  }
  return sum;
}

double sum_of_edges(const double* data, int n_points, int n_coords,
                    double cutoff_scale, SEXP groups, int first, int second,
                    double kernel_factor, double betaa) {
  SEXP a = PROTECT(VECTOR_ELT(groups, first));
  SEXP b = PROTECT(VECTOR_ELT(groups, second));
  const int rep_a = INTEGER(VECTOR_ELT(a, 0))[0];
  const int rep_b = INTEGER(VECTOR_ELT(b, 0))[0];
  const int* members_a = INTEGER(VECTOR_ELT(a, 1));
  const int* members_b = INTEGER(VECTOR_ELT(b, 1));
  const int n_a = Rf_length(VECTOR_ELT(a, 1));
  const int n_b = Rf_length(VECTOR_ELT(b, 1));
  const double s_rep = squared_distance(data, n_points, n_coords, rep_a, rep_b);
  double sum = 0.0;
  if (std::sqrt(s_rep) > cutoff_scale * betaa) {
    sum = (static_cast<double>(n_a) * static_cast<double>(n_b)) /
          std::exp(s_rep * (2 * kernel_factor));
  } else {
    for (int i = 0; i < n_a; ++i) {
      for (int j = 0; j < n_b; ++j) {
        const double s = squared_distance(data, n_points, n_coords, members_a[i], members_b[j]);
        sum += 1.0 / std::exp(s * (2 * kernel_factor));
      }
    }
  }
  UNPROTECT(2);
  return sum;
}

}  // namespace

extern "C" SEXP straightforward_conductance(SEXP group_set, SEXP points,
                                            SEXP kernel_factor, SEXP betaa) {
  SEXP set = PROTECT(Rf_coerceVector(group_set, VECSXP));
  SEXP x = PROTECT(Rf_coerceVector(points, REALSXP));
  SEXP kf = PROTECT(Rf_coerceVector(kernel_factor, REALSXP));
  SEXP be = PROTECT(Rf_coerceVector(betaa, REALSXP));
  const double kernel = REAL(kf)[0];
  const double beta = REAL(be)[0];
  if (beta != 4.0) Rprintf("       betaa = %f\n", beta);
  SEXP dim = PROTECT(Rf_getAttrib(x, R_DimSymbol));
  const int n_points = INTEGER(dim)[0];
  const int n_coords = INTEGER(dim)[1];
  const double cutoff_scale = REAL(VECTOR_ELT(set, 0))[0];
  SEXP groups = PROTECT(VECTOR_ELT(set, 2));
  const int k = Rf_length(groups);
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, k, k));
  double* out = REAL(result);
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < k; ++j) {
      out[i + static_cast<R_xlen_t>(j) * k] =
          i == j ? 0.0
                 : sum_of_edges(REAL(x), n_points, n_coords, cutoff_scale, groups,
                                i, j, kernel, beta);
    }
  }
  UNPROTECT(7);
  return result;
}

extern "C" SEXP straightforward_row_maxima(SEXP matrix) {
  SEXP x = PROTECT(Rf_coerceVector(matrix, REALSXP));
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  const R_xlen_t nr = INTEGER(dim)[0];
  const R_xlen_t nc = INTEGER(dim)[1];
  SEXP result = PROTECT(Rf_allocVector(REALSXP, nr));
  const double* v = REAL(x);
  double* out = REAL(result);
  for (R_xlen_t i = 0; i < nr; ++i) {
    double m = v[i];
    for (R_xlen_t j = 1; j < nc; ++j) {
      const double e = v[i + j * nr];
      if (e > m) m = e;
    }
    out[i] = m;
  }
  UNPROTECT(2);
  return result;
}

// The C library exp alone over n distinct arguments: the floor of a term.
extern "C" SEXP exp_loop(SEXP n) {
  const R_xlen_t count = static_cast<R_xlen_t>(Rf_asReal(n));
  double sum = 0.0;
  for (R_xlen_t i = 0; i < count; ++i) {
    sum += 1.0 / std::exp(static_cast<double>(i) * 1e-7);
  }
  return Rf_ScalarReal(sum);
}
