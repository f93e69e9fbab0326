// The accurate sums' kernel at the avx512 width (tile: 6 rows by 4 vectors).
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "dispatch/target.h"
#include "ext/accurate_sums.h"

// Instantiates the layer sum, zero marking and finiteness templates on 16-float vectors, inside
// the target region so that only functions chosen by width carry these instructions.
GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_AVX512)
#include "math/simd_avx512.h"
#include "ext/accurate_sums_kernel.h"

namespace gravity_forward_ext {
namespace {

struct Avx512SumTiles : gravity_forward::Avx512 {
  // For nx = 100 a row takes 7 vectors, which sum_layer splits into segments of 3 and 4; a value
  // above 4 fails the assertion in sum_tile_b.
  static constexpr int kMaxB = 4;
  static constexpr int kMaxG = 6;
};

}  // namespace

int accurate_tile_rows_avx512() { return Avx512SumTiles::kMaxG; }

int accurate_sum_layer_avx512(const SumLayer &layer) { return sum_layer<Avx512SumTiles>(layer); }

void accurate_mark_blocks_avx512(const float *model, int nx, int ny, unsigned char *blocks,
                           unsigned char *rows, int *bounds) {
  mark_blocks_at<Avx512SumTiles>(model, nx, ny, blocks, rows, bounds);
}

bool accurate_all_finite_avx512(const float *v, int64_t n) { return all_finite_at<Avx512SumTiles>(v, n); }

}  // namespace gravity_forward_ext
GRAVITY_FORWARD_TARGET_END
