// The forward product on 16-lane AVX-512 vectors.
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "dispatch/target.h"
#include "math/bits.h"
#include "sensitivity/forward_product.h"

GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_AVX512)
#include "math/simd_avx512.h"
#include "sensitivity/forward_product_kernel.h"

namespace gravity_forward {
namespace {

// The tile of the product along x: at most kMaxG rows by kMaxB vectors
// (4 x 5 sums + 4 line vectors + 1 broadcast: 25 of 32 registers).
struct Avx512Tiles : Avx512 {
  static constexpr int kMaxB = 4;
  static constexpr int kMaxG = 5;
};

}  // namespace

int forward_product_avx512(const float *table, const float *model, float *data, int nx, int ny,
                           int nz, int oy_begin, int oy_end, ZeroColumns zeros) {
  const bool leave_out = zeros == ZeroColumns::kLeaveOut;
  return forward_product_at_width<Avx512Tiles>(table, model, data, nx, ny, nz, oy_begin, oy_end,
                                               leave_out)
             ? Avx512::kLanes
             : 0;
}

}  // namespace gravity_forward
GRAVITY_FORWARD_TARGET_END
