/* Preloaded into a separate R process to count calls of the C library exp
   made by each contender; forwards every call to the real exp. */
#define _GNU_SOURCE
#include <dlfcn.h>

static double (*real_exp)(double);
static unsigned long long calls;

double exp(double x) {
  if (!real_exp) real_exp = (double (*)(double)) dlsym(RTLD_NEXT, "exp");
  ++calls;
  return real_exp(x);
}

void read_exp_calls(double* n) { *n = (double) calls; }
