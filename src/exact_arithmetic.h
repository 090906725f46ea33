// The arithmetic every kernel is built from: the refusal of value-changing
// flags, and additions and products written as instructions in a fixed
// operand order. No R API.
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

// Two things a compiler may do to `sum += x * y` change its bits:
// - contract it into a fused multiply-add, which rounds once instead of
//   twice. -ffp-contract=off forbids that, but a user's later
//   -ffp-contract=fast wins over it, and clang then ignores the
//   FP_CONTRACT pragma too;
// - swap the operands of + or *. They commute for every value but NaN: when
//   both are NaN, x86-64 returns the first operand's payload, so NA + NaN is
//   NA while NaN + NA is NaN, and R tells the two apart. 64-bit ARM returns a
//   signalling NaN (R's NA is one until an operation quiets it) before a
//   quiet one, and the first operand when both are of a kind.
// So where the sums and the exponents are formed the instruction is written
// out, the one the compiler would have chosen: an operand of an asm cannot
// be fused into it, and the asm fixes which operand comes first. Elsewhere
// (other processors) the operands are kept in a volatile, which at least
// forbids the fusing.
#if defined(__GNUC__) && defined(__x86_64__)
#define VARNHOLT_ORDERED_X86 1
#elif defined(__GNUC__) && defined(__aarch64__)
#define VARNHOLT_ORDERED_ARM 1
#endif

#if defined(__GNUC__)
#define VARNHOLT_INLINE inline __attribute__((always_inline))
#define VARNHOLT_NOINLINE __attribute__((noinline))
#define VARNHOLT_LIKELY(condition) __builtin_expect(!!(condition), 1)
#else
#define VARNHOLT_INLINE inline
#define VARNHOLT_NOINLINE
#define VARNHOLT_LIKELY(condition) (condition)
#endif

// GCC vectors of doubles, and the widest one register of the baseline build
// holds; code built for a wider instruction set inside it names its own.
#if defined(__GNUC__)
typedef double double_pair __attribute__((vector_size(2 * sizeof(double))));
typedef double double_quad __attribute__((vector_size(4 * sizeof(double))));
typedef double double_oct __attribute__((vector_size(8 * sizeof(double))));
#if defined(__AVX512F__)
typedef double_oct baseline_vector;
#elif defined(__AVX__)
typedef double_quad baseline_vector;
#else
typedef double_pair baseline_vector;
#endif
#else
typedef double baseline_vector;
#endif

// Whether the surrounding code uses VEX (AVX) encodings; code built for
// AVX2 inside a baseline build passes true itself, since mixing the two
// encodings is slow on some processors.
#if defined(__AVX__)
constexpr bool vex_encoded = true;
#else
constexpr bool vex_encoded = false;
#endif

// sum = sum + x, with sum as the first operand.
template <bool vex = vex_encoded>
VARNHOLT_INLINE void add_to(double& sum, double x) {
#if defined(VARNHOLT_ORDERED_X86)
  if constexpr (vex) {
    __asm__("{vaddsd %1, %0, %0|vaddsd %0, %0, %1}" : "+x"(sum) : "x"(x));
  } else {
    __asm__("{addsd %1, %0|addsd %0, %1}" : "+x"(sum) : "x"(x));
  }
#elif defined(VARNHOLT_ORDERED_ARM)
  __asm__("fadd %d0, %d1, %d2" : "=w"(sum) : "w"(sum), "w"(x));
#else
  volatile double kept = x;
  sum += kept;
#endif
}

// a * b, with a as the first operand.
template <bool vex = vex_encoded>
VARNHOLT_INLINE double multiply_in_order(double a, double b) {
#if defined(VARNHOLT_ORDERED_X86)
  if constexpr (vex) {
    __asm__("{vmulsd %2, %1, %0|vmulsd %0, %1, %2}" : "=x"(a) : "x"(a), "x"(b));
  } else {
    __asm__("{mulsd %1, %0|mulsd %0, %1}" : "+x"(a) : "x"(b));
  }
  return a;
#elif defined(VARNHOLT_ORDERED_ARM)
  __asm__("fmul %d0, %d1, %d2" : "=w"(a) : "w"(a), "w"(b));
  return a;
#else
  volatile double kept = b;
  return a * kept;
#endif
}

// sum = sum + x element by element, for a GCC vector of doubles that fits
// one register of the function it is inlined into (32 bytes: AVX only; 64
// bytes: AVX-512 only).
template <typename V>
VARNHOLT_INLINE void add_lanes_to(V& sum, const V& x) {
#if defined(VARNHOLT_ORDERED_X86)
  if constexpr (sizeof(V) == 64) {
    __asm__("{vaddpd %1, %0, %0|vaddpd %0, %0, %1}" : "+v"(sum) : "v"(x));
  } else if constexpr (vex_encoded || sizeof(V) == 32) {
    __asm__("{vaddpd %1, %0, %0|vaddpd %0, %0, %1}" : "+x"(sum) : "x"(x));
  } else {
    __asm__("{addpd %1, %0|addpd %0, %1}" : "+x"(sum) : "x"(x));
  }
#elif defined(VARNHOLT_ORDERED_ARM)
  __asm__("fadd %0.2d, %1.2d, %2.2d" : "=w"(sum) : "w"(sum), "w"(x));
#else
  volatile V kept = x;
  sum += kept;
#endif
}

// a = a * b element by element, with a as the first operand; the same
// vectors as add_lanes_to().
template <typename V>
VARNHOLT_INLINE void multiply_lanes_by(V& a, const V& b) {
#if defined(VARNHOLT_ORDERED_X86)
  if constexpr (sizeof(V) == 64) {
    __asm__("{vmulpd %2, %1, %0|vmulpd %0, %1, %2}" : "=v"(a) : "v"(a), "v"(b));
  } else if constexpr (vex_encoded || sizeof(V) == 32) {
    __asm__("{vmulpd %2, %1, %0|vmulpd %0, %1, %2}" : "=x"(a) : "x"(a), "x"(b));
  } else {
    __asm__("{mulpd %1, %0|mulpd %0, %1}" : "+x"(a) : "x"(b));
  }
#elif defined(VARNHOLT_ORDERED_ARM)
  __asm__("fmul %0.2d, %1.2d, %2.2d" : "=w"(a) : "w"(a), "w"(b));
#else
  volatile V kept = b;
  a *= kept;
#endif
}


#endif
