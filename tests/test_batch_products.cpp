// The batch entry points: every model of a batch gets the bits of its own
// one-model call, and a batch outside the contract writes nothing at all.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "float_bits.h"
#include "mesh_counts.h"
#include "gravity_forward.h"
#include "gravity_forward_ext.h"

namespace {

using Mesh = MeshCounts;

std::vector<float> table_of(const Mesh &m) {
  std::vector<float> t(m.table());
  gf_accurate_table(t.data(), m.nx, m.ny, m.nz, 0.1f, 0.12f, 0.08f, 0.03f);
  return t;
}

// Models of mixed magnitude and sign with zeros of both signs; model 1 of a
// batch is all zeros and model 2 holds an infinity, so that neighbours of
// every kind follow one another.
std::vector<float> batch_of(const Mesh &m, int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(m.cells() * count);
  for (size_t k = 0; k < v.size(); ++k) {
    v[k] = normal(rng) * std::pow(10.0f, float(int(rng() % 5) - 2));
    if (rng() % 4 == 0) v[k] = (rng() % 2) ? 0.0f : -0.0f;
  }
  if (count > 1) std::fill(v.begin() + m.cells(), v.begin() + 2 * m.cells(), 0.0f);
  if (count > 2) v[2 * m.cells() + m.cells() / 2] = std::numeric_limits<float>::infinity();
  return v;
}

bool same_doubles(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(BatchProducts, EveryModelGetsTheBitsOfItsOwnCall) {
  // Narrower and wider than a vector and than a block of 16 columns, and
  // lines too long for the vector kernels' buffer (the row path).
  for (const Mesh &m : {Mesh{1, 1, 1}, Mesh{5, 3, 2}, Mesh{17, 9, 3}, Mesh{40, 33, 2}, Mesh{4200, 2, 1}}) {
    SCOPED_TRACE(::testing::Message() << m.nx << "x" << m.ny << "x" << m.nz);
    const std::vector<float> table = table_of(m);
    std::vector<float> work(size_t(gf_accurate_sum_work(m.nx, m.ny)));
    for (int count : {1, 4}) {
      const std::vector<float> models = batch_of(m, count, unsigned(m.nx * 31 + count));
      std::vector<float> one(m.points() * count), batch(m.points() * count, -1.0f);
      std::vector<double> one64(m.points() * count), batch64(m.points() * count, -1.0);
      for (int n = 0; n < count; ++n) {
        AplusS(table.data(), models.data() + n * m.cells(), one.data() + n * m.points(), m.nx,
               m.ny, m.nz);
        gf_forward_rows_accurate(table.data(), models.data() + n * m.cells(),
                                 one64.data() + n * m.points(), m.nx, m.ny, m.nz, 0, m.ny,
                                 work.data());
      }
      gf_forward_batch(table.data(), models.data(), batch.data(), count, m.nx, m.ny, m.nz);
      gf_forward_batch_accurate(table.data(), models.data(), batch64.data(), count, m.nx, m.ny,
                                m.nz, work.data());
      EXPECT_TRUE(same_bits(one, batch)) << "count " << count;
      EXPECT_TRUE(same_doubles(one64, batch64)) << "count " << count;
    }
  }
}

TEST(BatchProducts, ModelsMayShareMemoryWithTheTableAndEachOther) {
  // Read-only arrays may overlap: here model 1 starts inside model 0 and the
  // models lie within the table's memory.
  const Mesh m{6, 5, 2};
  const std::vector<float> table = table_of(m);
  const float *models = table.data() + 3;
  const float *second = models + m.cells();
  std::vector<float> work(size_t(gf_accurate_sum_work(m.nx, m.ny)));
  std::vector<float> expected(2 * m.points()), got(2 * m.points());
  std::vector<double> expected64(2 * m.points()), got64(2 * m.points());
  for (int n = 0; n < 2; ++n) {
    AplusS(table.data(), n ? second : models, expected.data() + n * m.points(), m.nx, m.ny, m.nz);
    gf_forward_rows_accurate(table.data(), n ? second : models, expected64.data() + n * m.points(),
                             m.nx, m.ny, m.nz, 0, m.ny, work.data());
  }
  gf_forward_batch(table.data(), models, got.data(), 2, m.nx, m.ny, m.nz);
  gf_forward_batch_accurate(table.data(), models, got64.data(), 2, m.nx, m.ny, m.nz, work.data());
  EXPECT_TRUE(same_bits(expected, got));
  EXPECT_TRUE(same_doubles(expected64, got64));
}

TEST(BatchProducts, ArgumentsOutsideTheContractWriteNothing) {
  const Mesh m{6, 5, 2};
  const int count = 3;
  const std::vector<float> table = table_of(m);
  // One arena holds models, data and work, so that the cases can make any
  // of them overlap; data sit at arena[data_at ..], the models at the start.
  const size_t models_floats = count * m.cells();
  const size_t data_at = models_floats + 64;
  const size_t work_at = data_at + 2 * count * m.points() + 64;  // room for float64 data
  const size_t work_floats = size_t(gf_accurate_sum_work(m.nx, m.ny));
  std::vector<float> arena(work_at + work_floats + 64, 0.0f);
  const std::vector<float> models = batch_of(m, count, 5);
  const float guard = -7.0f;
  const auto reset = [&] {
    std::copy(models.begin(), models.end(), arena.begin());
    std::fill(arena.begin() + models_floats, arena.end(), guard);
  };
  const auto untouched = [&] {
    for (size_t k = 0; k < models_floats; ++k)
      if (bits(arena[k]) != bits(models[k])) return false;
    for (size_t k = models_floats; k < arena.size(); ++k)
      if (bits(arena[k]) != bits(guard)) return false;
    return true;
  };
  float *a = arena.data();
  struct Case {
    const char *what;
    int count, nx, ny, nz;
    const float *table, *models;
    float *data, *work;
  };
  const Case cases[] = {
      {"count 0", 0, m.nx, m.ny, m.nz, table.data(), a, a + data_at, a + work_at},
      {"negative count", -1, m.nx, m.ny, m.nz, table.data(), a, a + data_at, a + work_at},
      {"INT_MIN count", INT_MIN, m.nx, m.ny, m.nz, table.data(), a, a + data_at, a + work_at},
      {"zero layers", count, m.nx, m.ny, 0, table.data(), a, a + data_at, a + work_at},
      {"negative nx", count, -m.nx, m.ny, m.nz, table.data(), a, a + data_at, a + work_at},
      {"unaddressable", count, 40000, 40000, 1, table.data(), a, a + data_at, a + work_at},
      {"every count INT_MAX", INT_MAX, INT_MAX, INT_MAX, INT_MAX, table.data(), a, a + data_at,
       a + work_at},
      {"null table", count, m.nx, m.ny, m.nz, nullptr, a, a + data_at, a + work_at},
      {"null models", count, m.nx, m.ny, m.nz, table.data(), nullptr, a + data_at, a + work_at},
      {"null work", count, m.nx, m.ny, m.nz, table.data(), a, a + data_at, nullptr},
      // The first model's data would overwrite the end of the last model,
      // which no one model's own arrays show.
      {"data over another model", count, m.nx, m.ny, m.nz, table.data(), a, a + models_floats - 1,
       a + work_at},
      {"data over the table", count, m.nx, m.ny, m.nz, a, models.data(), a + 100, a + work_at},
      {"work over the last data", count, m.nx, m.ny, m.nz, table.data(), a, a + data_at,
       a + data_at + 2 * count * m.points() - 1},
      {"work over a model", count, m.nx, m.ny, m.nz, table.data(), a, a + data_at, a + 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    gf_forward_batch_accurate(c.table, c.models, reinterpret_cast<double *>(c.data), c.count, c.nx,
                              c.ny, c.nz, c.work);
    EXPECT_TRUE(untouched());
    if (std::strstr(c.what, "work") != nullptr) continue;  // gf_forward_batch takes none
    reset();
    gf_forward_batch(c.table, c.models, c.data, c.count, c.nx, c.ny, c.nz);
    EXPECT_TRUE(untouched());
  }
  // The data just past the models and the work just past the data are fine.
  reset();
  gf_forward_batch_accurate(table.data(), a, reinterpret_cast<double *>(a + models_floats),
                            count, m.nx, m.ny, m.nz, a + models_floats + 2 * count * m.points());
  EXPECT_NE(bits(arena[models_floats + 2 * count * m.points() - 1]), bits(guard));
}

}  // namespace
