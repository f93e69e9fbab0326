// Throughput of the forward product data = A * model: the literal path, the
// vector path at every width this CPU has, the core's peak of separate
// single-precision multiplies and adds at each width, and a dense
// matrix-vector product (one-thread OpenBLAS sgemv) over the formed matrix.
//
// Every product benchmark reports "elements": matrix elements (one multiply
// and one add each) per second. bench/forward_product_ratios.py turns one run
// into the table of ratios.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "dispatch/cpu_features.h"
#include "sensitivity/forward_product.h"
#include "sensitivity/sensitivity.h"

extern "C" void openblas_set_num_threads(int);

namespace gf = gravity_forward;

namespace {

struct Mesh {
  int nx, ny, nz;
  int64_t rows() const { return int64_t(nx) * ny; }
  int64_t columns() const { return int64_t(nx) * ny * nz; }
  int64_t elements() const { return rows() * columns(); }
  size_t table_length() const { return size_t(2 * nx - 1) * (2 * ny - 1) * nz; }
};

// Square meshes from ensemble size to large, and narrow ones (a single
// column of cells and a strip a few cells wide), whose rows fill few lanes.
const Mesh kMeshes[] = {{20, 20, 5}, {50, 50, 10}, {100, 100, 10}, {200, 200, 5},
                        {1, 1000, 5}, {4, 250, 5}};

std::vector<float> random_table(const Mesh &m) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(0.0f, 0.003f);
  std::vector<float> t(m.table_length());
  for (auto &x : t) x = u(rng);
  return t;
}

std::vector<float> random_model(const Mesh &m) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-500.0f, 500.0f);
  std::vector<float> v(size_t(m.columns()));
  for (auto &x : v) x = u(rng);
  return v;
}

std::string mesh_name(const Mesh &m) {
  return std::to_string(m.nx) + "x" + std::to_string(m.ny) + "x" + std::to_string(m.nz);
}

void set_counters(benchmark::State &state, const Mesh &m, int64_t elements_per_call,
                  double bytes) {
  state.counters["elements"] = benchmark::Counter(
      double(elements_per_call), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = bytes;
  state.SetLabel(std::to_string(m.nx) + "x" + std::to_string(m.ny) + "x" +
                 std::to_string(m.nz));
}

// The literal product, row by row through the element lookup. On the large
// meshes a call takes minutes, so only the first rows are timed there: each
// element costs the same whatever its row, and these rows run exactly the
// loop of forward_product_literal.
void literal_rows(const float *table, const float *model, float *data, int nx, int ny, int nz,
                  int rows) {
  const int columns = (nx * ny) * nz;
  for (int row = 0; row < rows; ++row) {
    float sum = 0.0f;
    for (int col = 0; col < columns; ++col) {
      const float a = gf::kernel_lookup_unchecked(row, col, table, nx, ny, nz);
      const float p = model[col] * a;
      sum = p + sum;
    }
    data[row] = sum;
  }
}

void BM_Literal(benchmark::State &state, Mesh m) {
  const auto table = random_table(m);
  const auto model = random_model(m);
  std::vector<float> data(size_t(m.rows()));
  const bool whole = m.elements() <= 100000000;
  const int rows = whole ? int(m.rows()) : 40;
  for (auto _ : state) {
    if (whole)
      gf::forward_product_literal(table.data(), model.data(), data.data(), m.nx, m.ny, m.nz);
    else
      literal_rows(table.data(), model.data(), data.data(), m.nx, m.ny, m.nz, rows);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, m, int64_t(rows) * m.columns(), double(m.table_length()) * 4);
}

void BM_Vector(benchmark::State &state, Mesh m, gf::SimdLevel level) {
  if (!gf::simd_level_available(level)) {
    state.SkipWithError("width not available on this CPU");
    return;
  }
  const auto table = random_table(m);
  const auto model = random_model(m);
  std::vector<float> data(size_t(m.rows()));
  for (auto _ : state) {
    gf::forward_product_at(level, table.data(), model.data(), data.data(), m.nx, m.ny, m.nz, 0,
                           m.ny);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, m, m.elements(), double(m.table_length()) * 4);
}

// The same product as a dense matrix-vector product: A formed in memory
// (rows x columns floats), then one-thread sgemv.
void BM_Sgemv(benchmark::State &state, Mesh m) {
  const double bytes = double(m.elements()) * 4;
  if (bytes > 8.0e9) {
    state.SkipWithError("dense matrix does not fit in memory");
    return;
  }
  openblas_set_num_threads(1);
  const auto table = random_table(m);
  const auto model = random_model(m);
  const int rows = int(m.rows()), columns = int(m.columns());
  std::vector<float> a(size_t(m.elements()));
  for (int row = 0; row < rows; ++row)
    for (int col = 0; col < columns; ++col)
      a[size_t(row) * columns + col] =
          gf::kernel_lookup_unchecked(row, col, table.data(), m.nx, m.ny, m.nz);
  std::vector<float> data(static_cast<size_t>(rows));
  for (auto _ : state) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, rows, columns, 1.0f, a.data(), columns,
                model.data(), 1, 0.0f, data.data(), 1);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, m, m.elements(), bytes);
}

// Peak of separate multiplies and adds: 8 independent sums in registers,
// each step one rounded multiply and one rounded add per lane, no memory
// access (the empty asm makes every multiply a fresh one). "elements" counts
// one multiply plus one add per lane.
#define GF_PEAK_LOOP(R, SET1, MUL, ADD, LANES, CONSTRAINT)             \
  R acc[8], x[4];                                                       \
  for (int k = 0; k < 8; ++k) acc[k] = SET1(0.0f);                      \
  for (int k = 0; k < 4; ++k) x[k] = SET1(1.0e-7f * float(k + 1));      \
  const R y = SET1(0.999f);                                             \
  for (int64_t s = 0; s < steps; ++s) {                                 \
    _Pragma("GCC unroll 8") for (int k = 0; k < 8; ++k) {               \
      acc[k] = ADD(MUL(x[k & 3], y), acc[k]);                           \
      __asm__("" : "+" CONSTRAINT(x[k & 3]));                           \
    }                                                                   \
  }                                                                     \
  for (int k = 1; k < 8; ++k) acc[0] = ADD(acc[0], acc[k]);             \
  benchmark::DoNotOptimize(acc[0]);                                     \
  return steps * 8 * LANES;

int64_t peak_sse2(int64_t steps) {
  GF_PEAK_LOOP(__m128, _mm_set1_ps, _mm_mul_ps, _mm_add_ps, 4, "x")
}
__attribute__((target("avx2"))) int64_t peak_avx2(int64_t steps) {
  GF_PEAK_LOOP(__m256, _mm256_set1_ps, _mm256_mul_ps, _mm256_add_ps, 8, "x")
}
__attribute__((target("avx512f"))) int64_t peak_avx512(int64_t steps) {
  GF_PEAK_LOOP(__m512, _mm512_set1_ps, _mm512_mul_ps, _mm512_add_ps, 16, "v")
}

void BM_Peak(benchmark::State &state, gf::SimdLevel level, int64_t (*loop)(int64_t)) {
  if (!gf::simd_level_available(level)) {
    state.SkipWithError("width not available on this CPU");
    return;
  }
  const int64_t steps = 1 << 20;
  int64_t per_call = 0;
  for (auto _ : state) per_call = loop(steps);
  state.counters["elements"] =
      benchmark::Counter(double(per_call), benchmark::Counter::kIsIterationInvariantRate);
}

// Times two calls made one after the other in every iteration, so that both
// see the same load of this shared machine, and returns the median time of
// each in milliseconds.
template <class First, class Second>
std::pair<double, double> alternate(benchmark::State &state, First first, Second second) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> a, b;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    first();
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    second();
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    a.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    b.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const auto median = [](std::vector<double> &v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  return {median(a), median(b)};
}

// The vector product's share of its width's peak, robust to the load of a
// shared machine: each iteration runs the product and then the peak loop
// over about as many elements, and the share is the median over the
// iterations of the product's rate over the peak loop's rate in the same
// iteration. "share" is that ratio (1 = at the peak).
void BM_Share(benchmark::State &state, Mesh m, gf::SimdLevel level, int64_t (*peak)(int64_t)) {
  if (!gf::simd_level_available(level)) {
    state.SkipWithError("width not available on this CPU");
    return;
  }
  using Clock = std::chrono::steady_clock;
  const auto table = random_table(m);
  const auto model = random_model(m);
  std::vector<float> data(size_t(m.rows()));
  const int64_t per_step = 8 * int64_t(gf::simd_lanes(level));
  const int64_t steps = std::max<int64_t>(1, m.elements() / per_step);
  std::vector<double> shares;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    gf::forward_product_at(level, table.data(), model.data(), data.data(), m.nx, m.ny, m.nz, 0,
                           m.ny);
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    const int64_t peak_elements = peak(steps);
    const auto t2 = Clock::now();
    const double product_s = std::chrono::duration<double>(t1 - t0).count();
    const double peak_s = std::chrono::duration<double>(t2 - t1).count();
    const double product_rate = double(m.elements()) / product_s;
    const double peak_rate = double(peak_elements) / peak_s;
    shares.push_back(product_rate / peak_rate);
  }
  std::sort(shares.begin(), shares.end());
  state.counters["share"] = shares.empty() ? 0.0 : shares[shares.size() / 2];
  state.SetLabel(mesh_name(m));
}

// Models with zero cells through the product that AplusS runs (the widest
// width), each timed alternately with the dense model on the same mesh.
// Compact models are one box of cells centred in x and y from layer nz/5
// down; scattered ones have the same number of non-zero cells at random
// places.
struct ZeroModel {
  const char *name;
  double fraction;  // of the cells that are non-zero
  bool compact;
};

const ZeroModel kZeroModels[] = {
    {"compact_10pct", 0.10, true},     {"scattered_10pct", 0.10, false},
    {"compact_1.6pct", 0.016, true},   {"scattered_1.6pct", 0.016, false},
    {"compact_0.1pct", 0.001, true},   {"scattered_0.1pct", 0.001, false},
};

// Box sides per fraction: 10 %: nx/2 x ny/2 x 0.4 nz; 1.6 % (the block
// example's cells x 20-29, y 20-29, layers 2-5 at 50 x 50 x 10):
// nx/5 x ny/5 x 0.4 nz; 0.1 %: nx/10 x ny/10 x 1 layer.
std::vector<float> zero_model(const Mesh &m, const ZeroModel &z) {
  auto dense = random_model(m);
  std::vector<float> v(dense.size(), 0.0f);
  if (z.compact) {
    int sx = m.nx / 2, sy = m.ny / 2, sz = (2 * m.nz) / 5;
    if (z.fraction < 0.05) sx = m.nx / 5, sy = m.ny / 5;
    if (z.fraction < 0.005) sx = m.nx / 10, sy = m.ny / 10, sz = 1;
    const int x0 = (m.nx - sx) / 2, y0 = (m.ny - sy) / 2, z0 = m.nz / 5;
    for (int cz = z0; cz < z0 + sz; ++cz)
      for (int cy = y0; cy < y0 + sy; ++cy)
        for (int cx = x0; cx < x0 + sx; ++cx) {
          const size_t c = (size_t(cz) * m.ny + cy) * m.nx + cx;
          v[c] = dense[c];
        }
  } else {
    std::mt19937 rng(5);
    std::uniform_int_distribution<size_t> cell(0, v.size() - 1);
    const size_t count = size_t(z.fraction * double(v.size()) + 0.5);
    for (size_t n = 0; n < count;) {
      const size_t c = cell(rng);
      if (v[c] == 0.0f) v[c] = dense[c], ++n;
    }
  }
  return v;
}

void BM_Zeros(benchmark::State &state, Mesh m, ZeroModel z) {
  const auto table = random_table(m);
  const auto dense = random_model(m);
  const auto model = zero_model(m, z);
  std::vector<float> data(size_t(m.rows()));
  const auto product = [&](const std::vector<float> &v) {
    return [&, p = v.data()] {
      gf::forward_product(table.data(), p, data.data(), m.nx, m.ny, m.nz);
      benchmark::DoNotOptimize(data.data());
    };
  };
  const auto [dense_ms, model_ms] = alternate(state, product(dense), product(model));
  state.counters["dense_ms"] = dense_ms;
  state.counters["model_ms"] = model_ms;
  state.counters["ratio"] = model_ms > 0 ? dense_ms / model_ms : 0.0;
  state.SetLabel(mesh_name(m));
}

// The price of zero detection on a dense model: the product that AplusS runs
// (widest width, zeros detected) and the same kernel with every column
// computed and no detection, timed alternately. ratio: detect / every column.
void BM_DetectionCost(benchmark::State &state, Mesh m, gf::SimdLevel level) {
  const auto table = random_table(m);
  const auto model = random_model(m);
  std::vector<float> data(size_t(m.rows()));
  const auto [with, without] = alternate(
      state,
      [&] {
        gf::forward_product(table.data(), model.data(), data.data(), m.nx, m.ny, m.nz);
        benchmark::DoNotOptimize(data.data());
      },
      [&] {
        gf::forward_product_at(level, table.data(), model.data(), data.data(), m.nx, m.ny, m.nz,
                               0, m.ny, gf::ZeroColumns::kCompute);
        benchmark::DoNotOptimize(data.data());
      });
  state.counters["detect_ms"] = with;
  state.counters["every_column_ms"] = without;
  state.counters["ratio"] = without > 0 ? with / without : 0.0;
  state.SetLabel(mesh_name(m));
}

struct Width {
  const char *name;
  gf::SimdLevel level;
  int64_t (*peak)(int64_t);
};

const Width kWidths[] = {
    {"sse2", gf::SimdLevel::kSse2, peak_sse2},
    {"avx2", gf::SimdLevel::kAvx2, peak_avx2},
    {"avx512", gf::SimdLevel::kAvx512, peak_avx512},
};

int register_all() {
  for (const Width &w : kWidths)
    benchmark::RegisterBenchmark((std::string("peak/") + w.name).c_str(), BM_Peak, w.level,
                                 w.peak)
        ->Unit(benchmark::kMillisecond);
  for (const Mesh &m : kMeshes) {
    benchmark::RegisterBenchmark(("literal/" + mesh_name(m)).c_str(), BM_Literal, m)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    for (const Width &w : kWidths)
      benchmark::RegisterBenchmark((std::string("vector_") + w.name + "/" + mesh_name(m)).c_str(),
                                   BM_Vector, m, w.level)
          ->Unit(benchmark::kMillisecond);
    for (const Width &w : kWidths)
      benchmark::RegisterBenchmark((std::string("share_") + w.name + "/" + mesh_name(m)).c_str(),
                                   BM_Share, m, w.level, w.peak)
          ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("sgemv/" + mesh_name(m)).c_str(), BM_Sgemv, m)
        ->Unit(benchmark::kMillisecond);
  }
  // The widest width this CPU has, as AplusS chooses it.
  const gf::SimdLevel widest = gf::detect_simd_level();
  for (const Mesh &m : {Mesh{50, 50, 10}, Mesh{100, 100, 10}}) {
    for (const ZeroModel &z : kZeroModels)
      benchmark::RegisterBenchmark(("zeros/" + mesh_name(m) + "/" + z.name).c_str(), BM_Zeros,
                                   m, z)
          ->Unit(benchmark::kMillisecond);
    // Enough pairs for a median that a few per cent show in.
    benchmark::RegisterBenchmark(("detection/" + mesh_name(m)).c_str(), BM_DetectionCost, m,
                                 widest)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
  }
  return 0;
}

const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
