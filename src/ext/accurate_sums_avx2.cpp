// The accurate sums' kernel at the avx2 width (tile: 6 rows by 2 vectors).
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "dispatch/target.h"
#include "ext/accurate_sums.h"

// Builds the shared kernel templates for AVX2 and exposes them as plain functions; the templates
// have internal linkage, so each width's unit keeps its own copy and the linker cannot merge them.
GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_AVX2)
#include "math/simd_avx2.h"
#include "ext/accurate_sums_kernel.h"

namespace gravity_forward_ext {
namespace {

struct Avx2SumTiles : gravity_forward::Avx2 {
  // A full tile keeps 6 * 2 = 12 sums, 2 table vectors and one broadcast value live, 15 of the 16
  // vector registers.
  static constexpr int kMaxB = 2;
  static constexpr int kMaxG = 6;
};

}  // namespace

int accurate_tile_rows_avx2() { return Avx2SumTiles::kMaxG; }

int accurate_sum_layer_avx2(const SumLayer &layer) { return sum_layer<Avx2SumTiles>(layer); }

void accurate_mark_blocks_avx2(const float *model, int nx, int ny, unsigned char *blocks,
                           unsigned char *rows, int *bounds) {
  mark_blocks_at<Avx2SumTiles>(model, nx, ny, blocks, rows, bounds);
}

bool accurate_all_finite_avx2(const float *v, int64_t n) { return all_finite_at<Avx2SumTiles>(v, n); }

}  // namespace gravity_forward_ext
GRAVITY_FORWARD_TARGET_END
