#ifndef VARNHOLT_EXACT_ARITHMETIC_H
#define VARNHOLT_EXACT_ARITHMETIC_H

// The results are the IEEE double evaluation of the sums in a fixed order.
// A user's ~/.R/Makevars comes after the package's flags on the compile line,
// so whatever those flags allow the compiler is checked here, not assumed.

// Value-changing optimisations cannot be undone in the code: they rewrite
// 1.0 / exp(x) as exp(-x), treat NaN comparisons as false branches and drop
// the sign of zero. configure stops with the offending flag named; these
// catch a flag that reached the compiler some other way.
#if defined(__FAST_MATH__)
#error "Varnholt needs exact IEEE double arithmetic, and -ffast-math (or -Ofast) is on: drop it from CXX17FLAGS in ~/.R/Makevars, or install with R_MAKEVARS_USER=/dev/null"
#endif
#if defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "Varnholt needs NaN and Inf handled as IEEE says, and -ffinite-math-only is on: drop it from CXX17FLAGS in ~/.R/Makevars, or install with R_MAKEVARS_USER=/dev/null"
#endif
#if defined(__ASSOCIATIVE_MATH__) || defined(__RECIPROCAL_MATH__) || defined(__NO_SIGNED_ZEROS__)
#error "Varnholt needs exact IEEE double arithmetic, and -funsafe-math-optimizations (or -fassociative-math, -freciprocal-math, -fno-signed-zeros) is on: drop it from CXX17FLAGS in ~/.R/Makevars, or install with R_MAKEVARS_USER=/dev/null"
#endif
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0 && __FLT_EVAL_METHOD__ != -1
#error "Varnholt needs double arithmetic rounded to double, and this build evaluates it in extended precision (for example -mfpmath=387): use SSE2 arithmetic"
#endif

// Contraction of a product into the addition that follows (a fused
// multiply-add) rounds once instead of twice. -ffp-contract=off asks for no
// fusing, but a later -ffp-contract=fast overrides it, and clang then ignores
// the FP_CONTRACT pragma too. A product passed through an empty asm is a
// value the compiler cannot see into, so it cannot be fused, whatever the
// flags; the asm emits no instruction, since the product is already in a
// vector register.
#if defined(__GNUC__) && defined(__x86_64__)
#define VARNHOLT_VECTOR_REGISTER "+x"
#elif defined(__GNUC__) && defined(__aarch64__)
#define VARNHOLT_VECTOR_REGISTER "+w"
#endif

#if defined(__GNUC__)
#define VARNHOLT_INLINE inline __attribute__((always_inline))
#else
#define VARNHOLT_INLINE inline
#endif

// Marks a rounded product as kept apart from any addition. T is double or a
// GCC vector of doubles that fits one register of the function it is
// inlined into.
template <typename T>
VARNHOLT_INLINE void keep_unfused(T& product) {
#if defined(VARNHOLT_VECTOR_REGISTER)
  __asm__("" : VARNHOLT_VECTOR_REGISTER(product));
#elif defined(__GNUC__)
  __asm__("" : "+m"(product));
#else
  (void) product;
#endif
}

#endif
