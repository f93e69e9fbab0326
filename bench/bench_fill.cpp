// Kernel table fill: entries per second of the scalar fill on the C
// library's logf/atanf, the scalar fill on the library's own functions, and
// the vector fill at each width this CPU supports, for 50 x 50 x 20 and
// 200 x 200 x 20 meshes of unit cells at height 1.
#include <benchmark/benchmark.h>

#include <vector>

#include "kernel_fill.h"
#include "libm_math.h"

using namespace gravity_forward;

namespace {

enum Variant { kLibmScalar, kScalar, kSse2, kAvx2, kAvx512 };

void fill(Variant v, float *t, int n, int nz) {
  switch (v) {
    case kLibmScalar:
      fill_kernel_entries_scalar_with<LibmMath>(t, n, n, nz, 1, 1, 1, 1);
      break;
    case kScalar:
      fill_kernel_entries_scalar(t, n, n, nz, 1, 1, 1, 1);
      break;
    case kSse2:
      fill_kernel_entries_at(SimdLevel::kSse2, t, n, n, nz, 1, 1, 1, 1);
      break;
    case kAvx2:
      fill_kernel_entries_at(SimdLevel::kAvx2, t, n, n, nz, 1, 1, 1, 1);
      break;
    case kAvx512:
      fill_kernel_entries_at(SimdLevel::kAvx512, t, n, n, nz, 1, 1, 1, 1);
      break;
  }
}

void BM_Fill(benchmark::State &state, Variant v) {
  const int n = static_cast<int>(state.range(0));
  const int nz = static_cast<int>(state.range(1));
  const SimdLevel need = v == kAvx512 ? SimdLevel::kAvx512
                         : v == kAvx2 ? SimdLevel::kAvx2
                                      : SimdLevel::kSse2;
  if (static_cast<int>(detect_simd_level()) < static_cast<int>(need)) {
    state.SkipWithError("width not supported by this CPU");
    return;
  }
  std::vector<float> table(static_cast<size_t>(kernel_table_length(n, n, nz)));
  for (auto _ : state) {
    fill(v, table.data(), n, nz);
    benchmark::DoNotOptimize(table.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(table.size()));
}

void meshes(benchmark::internal::Benchmark *b) {
  b->Args({50, 20})->Args({200, 20})->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

BENCHMARK_CAPTURE(BM_Fill, libm_scalar, kLibmScalar)->Apply(meshes);
BENCHMARK_CAPTURE(BM_Fill, scalar, kScalar)->Apply(meshes);
BENCHMARK_CAPTURE(BM_Fill, sse2, kSse2)->Apply(meshes);
BENCHMARK_CAPTURE(BM_Fill, avx2, kAvx2)->Apply(meshes);
BENCHMARK_CAPTURE(BM_Fill, avx512, kAvx512)->Apply(meshes);

}  // namespace

BENCHMARK_MAIN();
