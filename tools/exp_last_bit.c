/* Preloaded (LD_PRELOAD) into a worker of tools/check-cluster: the C library's
   exp, with the last bit of the result flipped for about one argument in
   eight, as another C library or processor may round differently. Results
   that are 0, infinite or NaN are left as they are. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

static double (*real_exp)(double);

double exp(double x) {
  if (!real_exp) real_exp = (double (*)(double)) dlsym(RTLD_NEXT, "exp");
  double y = real_exp(x);
  uint64_t xb, yb;
  memcpy(&xb, &x, sizeof xb);
  memcpy(&yb, &y, sizeof yb);
  int finite_nonzero = (yb & 0x7ff0000000000000ULL) != 0x7ff0000000000000ULL && (yb << 1) != 0;
  if (finite_nonzero && ((xb >> 17) & 7) == 5) {
    yb ^= 1;
    memcpy(&y, &yb, sizeof y);
  }
  return y;
}
