// The accurate fill, 2 entries at a time, for any x86-64 (SSE2).
// Beyond math.h and the intrinsics (which are never emitted out of line),
// this unit includes nothing with inline functions of its own, so no code
// built for a wider unit can stand in for another's.
#include <immintrin.h>
#include <math.h>

#include "ext/accurate_expansion.h"

namespace gravity_forward_ext {
namespace {

typedef double Vec __attribute__((vector_size(16)));

inline Vec vsqrt(Vec v) { return reinterpret_cast<Vec>(_mm_sqrt_pd(reinterpret_cast<__m128d>(v))); }

#include "accurate_fill_body.inc"

}  // namespace

void accurate_fill_sse2(const FillSetup &s, float *table) { fill_columns(s, table); }

}  // namespace gravity_forward_ext
