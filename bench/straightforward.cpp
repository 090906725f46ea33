// The definition written straight down, as the benchmark's baseline: one call
// per ordered pair of groups, every squared distance read with a stride of
// n_points, row maxima walked row by row. No checks: the benchmark feeds it
// valid input only. Built by bench/run.R with R CMD SHLIB.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// p and q are 1-based row numbers as R stores them, and data is column-major, so one point's
// coordinates lie n_points doubles apart. With no coordinates the result is 0.
double squared_distance(const double* data, R_xlen_t n_points, R_xlen_t n_coords,
                        int p, int q) {
  double sum = 0.0;
  for (R_xlen_t c = 0; c < n_coords; ++c) {
    // With n_points = 100, p = 3 and c = 2 this reads data[202]. The R_xlen_t arithmetic keeps the
    // offset from overflowing int on large matrices.
    const double diff = data[(p - 1) + c * n_points] - data[(q - 1) + c * n_points];
    const double square = diff * diff;
    sum += square;
  }
  return sum;
}

// first and second are 0-based positions in groups. Each group is a list whose element 0 holds the
// representative's row number and element 1 the members' row numbers, both as integer vectors,
// since INTEGER() converts nothing.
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
  // Strictly greater: a distance equal to the limit, or a NaN, takes the pairwise sum below.
  if (std::sqrt(s_rep) > cutoff_scale * betaa) {
    // Each of the n_a * n_b pairs is given the representatives' weight, so groups of 3 and 4
    // members yield 12 / exp(...). The product is formed in double because two int counts could
    // overflow.
    sum = (static_cast<double>(n_a) * static_cast<double>(n_b)) /
          std::exp(s_rep * (2 * kernel_factor));
  } else {
    // An empty group on either side leaves the sum at 0.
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

// group_set holds the cutoff scale in element 0 and the list of groups in element 2. Entries (i,
// j) and (j, i) are computed separately, and the diagonal is set to 0 without a call.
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
      // The cast widens before multiplying: with k = 50000 the last column starts near 2.5e9, past
      // the int range.
      out[i + static_cast<R_xlen_t>(j) * k] =
          i == j ? 0.0
                 : sum_of_edges(REAL(x), n_points, n_coords, cutoff_scale, groups,
                                i, j, kernel, beta);
    }
  }
  // Must equal the number of PROTECT calls above: set, x, kf, be, dim, groups and result.
  UNPROTECT(7);
  return result;
}

// Needs at least one column, because column 0 seeds each maximum.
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
      // False when either side is NaN, so a NaN in column 0 stays as the maximum while one in a
      // later column is passed over.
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
    // Arguments grow from 0 in steps of 1e-7, reaching 1 at i = 10000000.
    sum += 1.0 / std::exp(static_cast<double>(i) * 1e-7);
  }
  return Rf_ScalarReal(sum);
}

// Every exponent the definition meets, once per unordered pair of groups and
// in its order: what no evaluation of the workload can avoid computing.
extern "C" SEXP workload_exponents(SEXP group_set, SEXP points, SEXP kernel_factor,
                                   SEXP betaa) {
  // Two passes over the pairs i < j: the first stores representative distances and counts the
  // exponents, the second fills a vector of exactly that length. Both must apply the same cutoff
  // test, or the writes would not match the allocation.
  SEXP x = PROTECT(Rf_coerceVector(points, REALSXP));
  const double factor = 2 * Rf_asReal(kernel_factor);
  const double limit = Rf_asReal(VECTOR_ELT(group_set, 0)) * Rf_asReal(betaa);
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  const int n_points = INTEGER(dim)[0];
  const int n_coords = INTEGER(dim)[1];
  const double* data = REAL(x);
  SEXP groups = VECTOR_ELT(group_set, 2);
  const int k = Rf_length(groups);
  std::vector<double> rep_distance;
  // Four groups make 4 * 3 / 2 = 6 pairs. The conditional keeps -1 out of the unsigned product
  // when k is 0.
  rep_distance.reserve(static_cast<size_t>(k) * (k > 0 ? k - 1 : 0) / 2);
  R_xlen_t count = 0;
  for (int i = 0; i < k; ++i) {
    for (int j = i + 1; j < k; ++j) {
      SEXP a = VECTOR_ELT(groups, i);
      SEXP b = VECTOR_ELT(groups, j);
      const double s = squared_distance(data, n_points, n_coords, INTEGER(VECTOR_ELT(a, 0))[0],
                                        INTEGER(VECTOR_ELT(b, 0))[0]);
      rep_distance.push_back(s);
      // A cut-off pair needs one exponent, any other one per pair of members.
      count += std::sqrt(s) > limit ? 1
                                    : static_cast<R_xlen_t>(Rf_length(VECTOR_ELT(a, 1))) *
                                          Rf_length(VECTOR_ELT(b, 1));
    }
  }
  SEXP result = PROTECT(Rf_allocVector(REALSXP, count));
  double* out = REAL(result);
  size_t pair = 0;
  for (int i = 0; i < k; ++i) {
    // pair advances in the loop header, so the continue below still moves it on in step with the
    // push_back order.
    for (int j = i + 1; j < k; ++j, ++pair) {
      const double s_rep = rep_distance[pair];
      if (std::sqrt(s_rep) > limit) {
        *out++ = s_rep * factor;
        continue;
      }
      SEXP a = VECTOR_ELT(VECTOR_ELT(groups, i), 1);
      SEXP b = VECTOR_ELT(VECTOR_ELT(groups, j), 1);
      const int* members_a = INTEGER(a);
      const int* members_b = INTEGER(b);
      const int n_a = Rf_length(a);
      const int n_b = Rf_length(b);
      for (int p = 0; p < n_a; ++p) {
        for (int q = 0; q < n_b; ++q) {
          *out++ = squared_distance(data, n_points, n_coords, members_a[p], members_b[q]) * factor;
        }
      }
    }
  }
  UNPROTECT(2);
  return result;
}

// One dependent chain, as a sum of terms is.
extern "C" SEXP exp_sum(SEXP exponents) {
  // Read without coercion, so the argument must already be a double vector.
  const double* e = REAL(exponents);
  const R_xlen_t n = XLENGTH(exponents);
  double sum = 0.0;
  for (R_xlen_t i = 0; i < n; ++i) {
    // A cut-off pair adds a single term here, without its n_a * n_b multiplier, so the total is
    // not the sum of the conductances.
    sum += 1.0 / std::exp(e[i]);
  }
  return Rf_ScalarReal(sum);
}

// Each word read once and folded into independent vector accumulators, so
// that only the memory system sets the pace.
extern "C" SEXP streaming_read(SEXP matrix) {
  typedef std::uint64_t words __attribute__((vector_size(16)));
  const double* v = REAL(matrix);
  const R_xlen_t n = XLENGTH(matrix);
  words acc0 = {0, 0}, acc1 = {0, 0}, acc2 = {0, 0}, acc3 = {0, 0};
  R_xlen_t i = 0;
  // Eight doubles a pass, two to each accumulator; of 20 elements, 16 go here and 4 to the scalar
  // loop below.
  for (; i + 8 <= n; i += 8) {
    words w0, w1, w2, w3;
    // memcpy reads the doubles' bits as integers without breaking aliasing rules or requiring
    // 16-byte alignment.
    std::memcpy(&w0, v + i, sizeof w0);
    std::memcpy(&w1, v + i + 2, sizeof w1);
    std::memcpy(&w2, v + i + 4, sizeof w2);
    std::memcpy(&w3, v + i + 6, sizeof w3);
    acc0 ^= w0;
    acc1 ^= w1;
    acc2 ^= w2;
    acc3 ^= w3;
  }
  // XOR gives the same result in any grouping, so merging the accumulators only at the end changes
  // nothing.
  acc0 ^= acc1 ^ acc2 ^ acc3;
  std::uint64_t folded = acc0[0] ^ acc0[1];
  for (; i < n; ++i) {
    std::uint64_t w;
    std::memcpy(&w, v + i, sizeof w);
    folded ^= w;
  }
  // Returning a value that depends on every word keeps the reads from being optimised away. The
  // conversion may round, as a double holds only 53 significant bits.
  return Rf_ScalarReal(static_cast<double>(folded));
}
