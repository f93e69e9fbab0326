// The instruction-set region of a unit of one vector width. Every vector
// unit is written the same way:
//
//   #include "..."                         shared headers: baseline code
//   GRAVITY_FORWARD_TARGET_BEGIN("avx2")
//   #include "math/simd_avx2.h"            the width's primitives (struct Avx2)
//   #include "<subsystem>/..._vector.h"    templates over the primitives
//   ... entry points, instantiated for Avx2 ...
//   GRAVITY_FORWARD_TARGET_END
//
// Every function defined inside the region is compiled for the instruction
// set (fused multiply-add is never requested), and everything defined there
// has internal linkage (anonymous namespaces), so that no code of a wider
// set can stand in for the baseline copy of an inline function: headers
// shared with baseline code are included before the region. The entry
// points run only when the CPU has the set (dispatch/cpu_features.h), and
// each width's code computes every lane with the operations, order and
// roundings of the scalar code, so every width gives the same bits.
#ifndef GRAVITY_FORWARD_DISPATCH_TARGET_H
#define GRAVITY_FORWARD_DISPATCH_TARGET_H

#define GRAVITY_FORWARD_PRAGMA(...) _Pragma(#__VA_ARGS__)

// GCC takes the instruction set for the functions that follow its pragma;
// clang applies the attribute to every function defined below its push.
#if defined(__clang__)
#define GRAVITY_FORWARD_TARGET_BEGIN(isa) \
  GRAVITY_FORWARD_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define GRAVITY_FORWARD_TARGET_END GRAVITY_FORWARD_PRAGMA(clang attribute pop)
#else
#define GRAVITY_FORWARD_TARGET_BEGIN(isa) \
  GRAVITY_FORWARD_PRAGMA(GCC push_options) GRAVITY_FORWARD_PRAGMA(GCC target(isa))
#define GRAVITY_FORWARD_TARGET_END GRAVITY_FORWARD_PRAGMA(GCC pop_options)
#endif

// Small functions of the vector code, inlined wherever they are used (the
// primitives must be: an intrinsic is only usable inside its region).
#define GF_ALWAYS_INLINE inline __attribute__((always_inline))

// The instruction sets of the three widths (SSE2 is the x86-64 baseline).
#define GRAVITY_FORWARD_ISA_SSE2 "sse2"
#define GRAVITY_FORWARD_ISA_AVX2 "avx2"
#define GRAVITY_FORWARD_ISA_AVX512 "avx512f,avx512dq,avx512bw,avx512vl"

#endif
