// Kernel table fill: entries per second of the scalar fill on the C
// library's logf/atanf, the scalar fill on the library's own functions, and
// at each width this CPU supports the per-entry vector fill and the fill
// forward_va uses (from shared corner terms where that pays), for
// 50 x 50 x 20 and 200 x 200 x 20 meshes of unit cells and a 200 x 200 x 20
// mesh of cells of size 0.1 (where only some neighbours share bounds), all
// at height 1. The third argument is the cell size in thousandths.
#include <benchmark/benchmark.h>

#include <vector>

#include "kernel_fill/kernel_fill.h"
#include "libm_math.h"

using namespace gravity_forward;

namespace {

enum Variant {
  kLibmScalar,
  kScalar,
  kSse2Entry,
  kAvx2Entry,
  kAvx512Entry,
  kSse2,
  kAvx2,
  kAvx512
};

SimdLevel level_of(Variant v) {
  switch (v) {
    case kAvx512Entry:
    case kAvx512:
      return SimdLevel::kAvx512;
    case kAvx2Entry:
    case kAvx2:
      return SimdLevel::kAvx2;
    default:
      return SimdLevel::kSse2;
  }
}

void fill(Variant v, float *t, int n, int nz, float d) {
  switch (v) {
    case kLibmScalar:
      fill_kernel_entries_scalar_with<LibmMath>(t, n, n, nz, d, d, d, 1);
      break;
    case kScalar:
      fill_kernel_entries_scalar(t, n, n, nz, d, d, d, 1);
      break;
    case kSse2Entry:
    case kAvx2Entry:
    case kAvx512Entry:
      fill_kernel_entries_per_entry_at(level_of(v), t, n, n, nz, d, d, d, 1);
      break;
    case kSse2:
    case kAvx2:
    case kAvx512:
      fill_kernel_entries_at(level_of(v), t, n, n, nz, d, d, d, 1);
      break;
  }
}

void BM_Fill(benchmark::State &state, Variant v) {
  const int n = static_cast<int>(state.range(0));
  const int nz = static_cast<int>(state.range(1));
  const float d = static_cast<float>(state.range(2)) / 1000.0f;
  if (static_cast<int>(detect_simd_level()) < static_cast<int>(level_of(v))) {
    state.SkipWithError("width not supported by this CPU");
    return;
  }
  std::vector<float> table(static_cast<size_t>(kernel_table_length(n, n, nz)));
  for (auto _ : state) {
    fill(v, table.data(), n, nz, d);
    benchmark::DoNotOptimize(table.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(table.size()));
}

void meshes(benchmark::internal::Benchmark *b) {
  b->Args({50, 20, 1000})
      ->Args({200, 20, 1000})
      ->Args({200, 20, 100})
      ->Unit(benchmark::kMillisecond)
      ->MinTime(0.5);
}

BENCHMARK_CAPTURE(BM_Fill, libm_scalar, kLibmScalar)->Apply(meshes);
BENCHMARK_CAPTURE(BM_Fill, scalar, kScalar)->Apply(meshes);
BENCHMARK_CAPTURE(BM_Fill, sse2_per_entry, kSse2Entry)->Apply(meshes);
BENCHMARK_CAPTURE(BM_Fill, avx2_per_entry, kAvx2Entry)->Apply(meshes);
BENCHMARK_CAPTURE(BM_Fill, avx512_per_entry, kAvx512Entry)->Apply(meshes);
BENCHMARK_CAPTURE(BM_Fill, sse2, kSse2)->Apply(meshes);
BENCHMARK_CAPTURE(BM_Fill, avx2, kAvx2)->Apply(meshes);
BENCHMARK_CAPTURE(BM_Fill, avx512, kAvx512)->Apply(meshes);

}  // namespace

BENCHMARK_MAIN();
