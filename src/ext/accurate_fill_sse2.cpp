// The accurate fill, 2 entries at a time, for any x86-64 (SSE2), in the project's
// vector idiom (dispatch/target.h): shared headers first, then the
// instruction-set region with everything of this width in it.
#include <immintrin.h>
#include <math.h>

#include "dispatch/target.h"
#include "ext/accurate_expansion.h"

GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_SSE2)

namespace gravity_forward_ext {
namespace {

typedef double Vec __attribute__((vector_size(16)));

GF_ALWAYS_INLINE Vec vsqrt(Vec v) {
  return reinterpret_cast<Vec>(_mm_sqrt_pd(reinterpret_cast<__m128d>(v)));
}

#include "accurate_fill_body.inc"

constexpr int kLanes = sizeof(Vec) / sizeof(double);

}  // namespace

int accurate_fill_sse2(const FillSetup &s, float *table) {
  fill_columns(s, table);
  return kLanes;
}

int accurate_fill_part_sse2(const FillSetup &s, float *table, int x_begin, int x_end, int k_begin,
                        int k_end) {
  fill_part(s, table, x_begin, x_end, k_begin, k_end);
  return kLanes;
}

int accurate_fill_column_sse2(const FillSetup &s, int i, int j, int64_t k_first, int64_t k_end,
                             float *out) {
  fill_column(s, i, j, k_first, k_end, &out, 1);
  return kLanes;
}

}  // namespace gravity_forward_ext

GRAVITY_FORWARD_TARGET_END
