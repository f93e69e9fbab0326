// The accurate sums' kernel at the sse2 width (tile: 3 rows by 3 vectors).
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "dispatch/target.h"
#include "ext/accurate_sums.h"

// Runs the accurate sums on 4-float vectors: the templates do the work, and the struct below adds
// only the tile's shape to the width's primitives.
GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_SSE2)
#include "math/simd_sse2.h"
#include "ext/accurate_sums_kernel.h"

namespace gravity_forward_ext {
namespace {

struct Sse2SumTiles : gravity_forward::Sse2 {
  static constexpr int kMaxB = 3;
  // Seven rows run as groups of 3, 3 and 1; sum_layer requires at most kSumTileRows.
  static constexpr int kMaxG = 3;
};

}  // namespace

int accurate_tile_rows_sse2() { return Sse2SumTiles::kMaxG; }

int accurate_sum_layer_sse2(const SumLayer &layer) { return sum_layer<Sse2SumTiles>(layer); }

void accurate_mark_blocks_sse2(const float *model, int nx, int ny, unsigned char *blocks,
                           unsigned char *rows, int *bounds) {
  mark_blocks_at<Sse2SumTiles>(model, nx, ny, blocks, rows, bounds);
}

// True for n = 0; 16 floats go per step, any remainder one by one.
bool accurate_all_finite_sse2(const float *v, int64_t n) { return all_finite_at<Sse2SumTiles>(v, n); }

}  // namespace gravity_forward_ext
GRAVITY_FORWARD_TARGET_END
