// The forward product on 8-lane AVX2 vectors.
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "dispatch/target.h"
#include "math/bits.h"
#include "sensitivity/forward_product.h"

GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_AVX2)
#include "math/simd_avx2.h"
#include "sensitivity/forward_product_kernel.h"

namespace gravity_forward {
namespace {

// The tile of the product along x: at most kMaxG rows by kMaxB vectors
// (6 x 2 sums + 2 line vectors + 1 broadcast: 15 of 16 registers; a taller
// tile of two vectors beats a 3 x 3 one on rows of 5 to 8 vectors).
struct Avx2Tiles : Avx2 {
  static constexpr int kMaxB = 2;
  static constexpr int kMaxG = 6;
};

}  // namespace

int forward_product_avx2(const float *table, const float *model, float *data, int nx, int ny,
                         int nz, int oy_begin, int oy_end, ZeroColumns zeros) {
  const bool leave_out = zeros == ZeroColumns::kLeaveOut;
  return forward_product_at_width<Avx2Tiles>(table, model, data, nx, ny, nz, oy_begin, oy_end,
                                             leave_out)
             ? Avx2::kLanes
             : 0;
}

}  // namespace gravity_forward
GRAVITY_FORWARD_TARGET_END
