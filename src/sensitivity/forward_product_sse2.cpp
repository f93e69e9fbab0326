// The forward product on 4-lane SSE2 vectors, the x86-64 baseline.
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "dispatch/target.h"
#include "math/bits.h"
#include "sensitivity/forward_product.h"

GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_SSE2)
#include "math/simd_sse2.h"
#include "sensitivity/forward_product_kernel.h"

namespace gravity_forward {
namespace {

// The tile of the product along x: at most kMaxG rows by kMaxB vectors
// (3 x 3 sums + 3 line vectors + 1 broadcast and the copy that the
// two-operand multiply needs: 14 of 16 registers).
struct Sse2Tiles : Sse2 {
  static constexpr int kMaxB = 3;
  static constexpr int kMaxG = 3;
};

}  // namespace

int forward_product_sse2(const float *table, const float *model, float *data, int nx, int ny,
                         int nz, int oy_begin, int oy_end, ZeroColumns zeros) {
  const bool leave_out = zeros == ZeroColumns::kLeaveOut;
  return forward_product_at_width<Sse2Tiles>(table, model, data, nx, ny, nz, oy_begin, oy_end,
                                             leave_out)
             ? Sse2::kLanes
             : 0;
}

}  // namespace gravity_forward
GRAVITY_FORWARD_TARGET_END
