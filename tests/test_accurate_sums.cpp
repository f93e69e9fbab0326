// The accurate products: every vector width gives the literal twin's bits,
// each element is within the stated bound of a float64 sum of the same
// terms for every model class, and every row-range entry point writes the
// elements it names and nothing else.
#include <gtest/gtest.h>

#include <cmath>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "ext/accurate_sums.h"
#include "ext/accurate_table.h"
#include "ext/row_products.h"
#include "gravity_forward.h"
#include "gravity_forward_ext.h"
#include "mesh_counts.h"
#include "widths.h"

namespace {

using gravity_forward::SimdLevel;
namespace ext = gravity_forward_ext;

using Mesh = MeshCounts;

std::vector<float> accurate_table(const Mesh &m, float d = 0.1f, float height = 0.05f) {
  std::vector<float> t(m.table());
  ext::accurate_table(t.data(), m.nx, m.ny, m.nz, d, d, d, height, ext::kDefaultScale);
  return t;
}

// Values of mixed magnitude and sign, with zeros of both signs in runs and
// alone, and whole rows of zeros.
std::vector<float> mixed_values(size_t n, int nx, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(n);
  for (size_t k = 0; k < n; ++k) {
    v[k] = normal(rng) * std::pow(10.0f, float(int(rng() % 5) - 2));
    if (rng() % 4 == 0) v[k] = (rng() % 2) ? 0.0f : -0.0f;
    if ((k / nx) % 5 == 3) v[k] = 0.0f;
  }
  return v;
}

std::vector<float> zero_layers_but(size_t layer, int nz, std::vector<float> v) {
  for (size_t k = 0; k < v.size(); ++k)
    if (int(k / layer) != nz / 2) v[k] = -0.0f;
  return v;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The float64 sum of model * entry (or entry * data) over the terms of one
// element, written out here, and the sum of the terms' magnitudes.
struct Reference {
  double sum, magnitude;
};

Reference forward_reference(const std::vector<float> &table, const std::vector<float> &model,
                            const Mesh &m, int ox, int oy) {
  Reference r{0.0, 0.0};
  for (int cz = 0; cz < m.nz; ++cz)
    for (int cy = 0; cy < m.ny; ++cy)
      for (int cx = 0; cx < m.nx; ++cx) {
        const size_t e = (size_t(ox - cx + m.nx - 1) * (2 * m.ny - 1) + (oy - cy + m.ny - 1)) * m.nz + cz;
        const double p = double(table[e]) * double(model[(size_t(cz) * m.ny + cy) * m.nx + cx]);
        r.sum += p;
        r.magnitude += std::fabs(p);
      }
  return r;
}

Reference adjoint_reference(const std::vector<float> &table, const std::vector<float> &data,
                            const Mesh &m, int cx, int cy, int cz) {
  Reference r{0.0, 0.0};
  for (int oy = 0; oy < m.ny; ++oy)
    for (int ox = 0; ox < m.nx; ++ox) {
      const size_t e = (size_t(ox - cx + m.nx - 1) * (2 * m.ny - 1) + (oy - cy + m.ny - 1)) * m.nz + cz;
      const double p = double(table[e]) * double(data[size_t(oy) * m.nx + ox]);
      r.sum += p;
      r.magnitude += std::fabs(p);
    }
  return r;
}

// The stated bound of accurate_sums.h (gamma_16 at 2^-24, with room for the
// float64 carries).
constexpr double kBound = 9.6e-7;

}  // namespace

// The vector kernels against the literal twin, bit for bit, at every width
// this CPU has: meshes narrower and wider than a vector and than a block,
// odd sizes, zeros of both signs, a single non-empty layer, and a table with
// an infinity (where no zero may be left out).
TEST(AccurateSums, EveryWidthGivesTheLiteralTwinsBits) {
  const Mesh meshes[] = {{1, 1, 1}, {1, 9, 2}, {3, 7, 2}, {17, 5, 3}, {50, 9, 2},
                         {33, 33, 1}, {70, 4, 2}, {16, 16, 3}};
  for (const Mesh &m : meshes) {
    std::vector<float> table = accurate_table(m);
    std::vector<float> infinite = table;
    infinite[infinite.size() / 3] = std::numeric_limits<float>::infinity();
    const std::vector<float> dense = mixed_values(m.cells(), m.nx, 7);
    const std::vector<float> one_layer = zero_layers_but(m.points(), m.nz, dense);
    const std::vector<float> data = mixed_values(m.points(), m.nx, 11);
    std::vector<float> work(size_t(ext::sum_work_floats(m.nx, m.ny)));
    struct Case { const char *name; const std::vector<float> *table, *model; };
    const Case cases[] = {{"dense", &table, &dense}, {"one layer", &table, &one_layer},
                          {"infinite entry", &infinite, &dense}};
    for (const Case &c : cases) {
      std::vector<double> literal(m.points()), back_literal(m.cells());
      ext::accurate_sums_literal(false, c.table->data(), c.model->data(), literal.data(), m.nx,
                                 m.ny, m.nz, 0, m.nz, 0, m.ny);
      ext::accurate_sums_literal(true, c.table->data(), data.data(), back_literal.data(), m.nx,
                                 m.ny, m.nz, 0, m.nz, 0, m.ny);
      for (SimdLevel level : kAllWidths) {
        if (!width_runs_here(level)) continue;
        SCOPED_TRACE(testing::Message() << m.nx << "x" << m.ny << "x" << m.nz << " " << c.name
                                        << " " << gravity_forward::simd_level_name(level));
        std::vector<double> out(m.points(), -1.0), back(m.cells(), -1.0);
        ext::forward_rows_accurate(level, c.table->data(), c.model->data(), out.data(), m.nx,
                                   m.ny, m.nz, 0, m.ny, work.data());
        EXPECT_TRUE(same_bits(out, literal));
        ext::adjoint_rows_accurate(level, c.table->data(), data.data(), back.data(), m.nx, m.ny,
                                   m.nz, 0, m.nz, 0, m.ny, work.data());
        EXPECT_TRUE(same_bits(back, back_literal));
        // Every split of the rows gives the same bits.
        std::vector<double> split(m.points(), -1.0);
        for (int oy = 0; oy < m.ny; oy += 2)
          ext::forward_rows_accurate(level, c.table->data(), c.model->data(), split.data(), m.nx,
                                     m.ny, m.nz, oy, std::min(oy + 2, m.ny), work.data());
        EXPECT_TRUE(same_bits(split, literal));
      }
    }
  }
}

// Each element within kBound of the sum of its terms' magnitudes, and within
// 1e-6 of the data's peak, against the float64 sum written above, for the
// model classes and sizes from 10 to 1000 cells across (large meshes:
// sampled rows only).
TEST(AccurateSums, EveryModelClassIsWithinTheBoundOfTheFloat64Sum) {
  struct Size { int n, nz, rows; };  // rows: observation lines checked, spread over the mesh
  const Size sizes[] = {{10, 10, 10}, {50, 10, 50}, {200, 10, 2}, {1000, 1, 1}};
  for (const Size &size : sizes) {
    const Mesh m{size.n, size.n, size.nz};
    const std::vector<float> table = accurate_table(m, 0.1f, 0.05f);
    std::vector<float> work(size_t(ext::sum_work_floats(m.nx, m.ny)));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> signed_unit(-1.0f, 1.0f);
    for (const char *kind : {"uniform", "background + body", "thin layer", "sparse", "dense signed"}) {
      std::vector<float> model(m.cells(), 0.0f);
      for (int cz = 0; cz < m.nz; ++cz)
        for (int cy = 0; cy < m.ny; ++cy)
          for (int cx = 0; cx < m.nx; ++cx) {
            const bool body = cz >= m.nz / 5 && cz < m.nz / 5 + 4 && cy >= 2 * m.ny / 5 &&
                              cy < 3 * m.ny / 5 && cx >= 2 * m.nx / 5 && cx < 3 * m.nx / 5;
            float &v = model[(size_t(cz) * m.ny + cy) * m.nx + cx];
            switch (kind[0]) {
              case 'u': v = 300.0f; break;
              case 'b': v = 2670.0f + (body ? 300.0f : 0.0f); break;
              case 't': v = cz == 0 ? 300.0f : 0.0f; break;
              case 's': v = (cx * 7 + cy * 3 + cz) % 23 == 0 ? 300.0f : 0.0f; break;
              default: v = 600.0f * signed_unit(rng); break;
            }
          }
      std::vector<double> out(m.points());
      std::vector<int> lines;
      for (int k = 0; k < size.rows; ++k) lines.push_back(size.rows == 1 ? m.ny / 2 : k * (m.ny - 1) / (size.rows - 1));
      double peak = 0.0, worst = 0.0, worst_bound = 0.0;
      for (int oy : lines) {
        ext::forward_rows_accurate(SimdLevel::kAvx512, table.data(), model.data(), out.data(), m.nx,
                                   m.ny, m.nz, oy, oy + 1, work.data());
        for (int ox = 0; ox < m.nx; ox += (m.nx > 50 ? 37 : 1)) {
          const Reference r = forward_reference(table, model, m, ox, oy);
          const double error = std::fabs(out[size_t(oy) * m.nx + ox] - r.sum);
          peak = std::max(peak, std::fabs(r.sum));
          worst = std::max(worst, error);
          worst_bound = std::max(worst_bound, error / r.magnitude);
        }
      }
      SCOPED_TRACE(testing::Message() << size.n << " across, " << kind);
      EXPECT_LE(worst_bound, kBound);
      EXPECT_LE(worst, 1e-6 * peak);
    }
  }
}

// The adjoint of uniform data (where the float32 sum loses most) within the
// bound, at 200 across on sampled cells.
TEST(AccurateSums, AdjointOfUniformDataIsWithinTheBound) {
  const Mesh m{200, 200, 3};
  const std::vector<float> table = accurate_table(m);
  const std::vector<float> data(m.points(), 1.0f);
  std::vector<float> work(size_t(ext::sum_work_floats(m.nx, m.ny)));
  std::vector<double> back(m.cells());
  double peak = 0.0, worst = 0.0;
  for (int cz : {0, 2})
    for (int cy : {0, 77, 199}) {
      ext::adjoint_rows_accurate(SimdLevel::kAvx512, table.data(), data.data(), back.data(), m.nx,
                                 m.ny, m.nz, cz, cz + 1, cy, cy + 1, work.data());
      for (int cx : {0, 100, 199}) {
        const Reference r = adjoint_reference(table, data, m, cx, cy, cz);
        const double error = std::fabs(back[(size_t(cz) * m.ny + cy) * m.nx + cx] - r.sum);
        EXPECT_LE(error, kBound * r.magnitude);
        peak = std::max(peak, std::fabs(r.sum));
        worst = std::max(worst, error);
      }
    }
  EXPECT_LE(worst, 1e-6 * peak);
}

// Partial ranges of every row-range entry point, between guard values: the
// named elements get the whole product's bits and every other element keeps
// its guard, bit for bit.
TEST(RowRanges, PartialRangesWriteOnlyTheNamedElements) {
  const Mesh m{9, 7, 4};
  const std::vector<float> table = accurate_table(m);
  const std::vector<float> model = mixed_values(m.cells(), m.nx, 5);
  const std::vector<float> data = mixed_values(m.points(), m.nx, 6);
  std::vector<float> work(size_t(gf_accurate_sum_work(m.nx, m.ny)));
  std::vector<float> mirror(size_t(2 * m.nx - 1) * (2 * m.ny - 1));
  const float guard = std::numeric_limits<float>::quiet_NaN();
  const double guard64 = -12345.678;
  const size_t layer = m.points();
  // Whole products, to compare the named elements against.
  std::vector<float> whole(layer), whole_back(m.cells());
  AplusS(table.data(), model.data(), whole.data(), m.nx, m.ny, m.nz);
  gf_adjoint_layers(table.data(), data.data(), whole_back.data(), m.nx, m.ny, m.nz, 0, m.nz,
                    mirror.data());
  std::vector<double> whole64(layer), whole_back64(m.cells());
  gf_forward_rows_accurate(table.data(), model.data(), whole64.data(), m.nx, m.ny, m.nz, 0, m.ny,
                           work.data());
  gf_adjoint_rows_accurate(table.data(), data.data(), whole_back64.data(), m.nx, m.ny, m.nz, 0,
                           m.nz, 0, m.ny, work.data());
  const auto check = [&](const auto &out, const auto &reference, auto named, auto guard_value,
                         const char *what) {
    SCOPED_TRACE(what);
    for (size_t k = 0; k < out.size(); ++k) {
      if (named(k))
        EXPECT_EQ(std::memcmp(&out[k], &reference[k], sizeof out[k]), 0) << "element " << k;
      else
        EXPECT_EQ(std::memcmp(&out[k], &guard_value, sizeof out[k]), 0) << "element " << k;
    }
  };
  {
    std::vector<float> out(layer, guard);
    gf_forward_rows(table.data(), model.data(), out.data(), m.nx, m.ny, m.nz, 2, 5);
    check(out, whole, [&](size_t k) { return k / m.nx >= 2 && k / m.nx < 5; }, guard, "gf_forward_rows");
  }
  {
    std::vector<double> out(layer, guard64);
    gf_forward_rows_accurate(table.data(), model.data(), out.data(), m.nx, m.ny, m.nz, 2, 5,
                             work.data());
    check(out, whole64, [&](size_t k) { return k / m.nx >= 2 && k / m.nx < 5; }, guard64,
          "gf_forward_rows_accurate");
  }
  {
    std::vector<float> out(m.cells(), guard);
    gf_adjoint_rows(table.data(), data.data(), out.data(), m.nx, m.ny, m.nz, 2, 1, 4, mirror.data());
    check(out, whole_back,
          [&](size_t k) { return k / layer == 2 && (k % layer) / m.nx >= 1 && (k % layer) / m.nx < 4; },
          guard, "gf_adjoint_rows");
  }
  {
    std::vector<float> out(m.cells(), guard);
    gf_adjoint_layers(table.data(), data.data(), out.data(), m.nx, m.ny, m.nz, 1, 3, mirror.data());
    check(out, whole_back, [&](size_t k) { return k / layer >= 1 && k / layer < 3; }, guard,
          "gf_adjoint_layers");
  }
  {
    std::vector<double> out(m.cells(), guard64);
    gf_adjoint_rows_accurate(table.data(), data.data(), out.data(), m.nx, m.ny, m.nz, 1, 3, 2, 6,
                             work.data());
    check(out, whole_back64,
          [&](size_t k) {
            return k / layer >= 1 && k / layer < 3 && (k % layer) / m.nx >= 2 && (k % layer) / m.nx < 6;
          },
          guard64, "gf_adjoint_rows_accurate");
  }
  {
    // The mirror fills exactly its (2nx-1)(2ny-1) floats: guards around it.
    const size_t slots = mirror.size();
    std::vector<float> out(slots + 8, guard);
    gf_mirrored_layer(table.data(), m.nx, m.ny, m.nz, 3, out.data() + 4);
    for (size_t s = 0; s < slots; ++s)
      EXPECT_EQ(std::memcmp(&out[4 + s], &table[(slots - 1 - s) * m.nz + 3], sizeof(float)), 0);
    for (size_t k : {size_t(0), size_t(3), slots + 4, slots + 7})
      EXPECT_EQ(std::memcmp(&out[k], &guard, sizeof(float)), 0) << "guard " << k;
  }
}

// Arguments outside the contract of the accurate row ranges write nothing.
TEST(AccurateSums, ArgumentsOutsideTheContractWriteNothing) {
  const Mesh m{6, 5, 2};
  std::vector<float> table = accurate_table(m);
  const std::vector<float> model = mixed_values(m.cells(), m.nx, 1);
  std::vector<float> work(size_t(gf_accurate_sum_work(m.nx, m.ny)));
  const double guard = 7.0;
  std::vector<double> out(m.cells(), guard);
  const auto untouched = [&]() {
    for (double v : out)
      if (v != guard) return false;
    return true;
  };
  struct Call { const char *what; int nx, ny, nz, begin, end; const float *table, *in; float *work; };
  const Call calls[] = {
      {"range past ny", m.nx, m.ny, m.nz, 0, m.ny + 1, table.data(), model.data(), work.data()},
      {"reversed range", m.nx, m.ny, m.nz, 3, 2, table.data(), model.data(), work.data()},
      {"negative begin", m.nx, m.ny, m.nz, -1, 2, table.data(), model.data(), work.data()},
      {"null table", m.nx, m.ny, m.nz, 0, 2, nullptr, model.data(), work.data()},
      {"null model", m.nx, m.ny, m.nz, 0, 2, table.data(), nullptr, work.data()},
      {"null work", m.nx, m.ny, m.nz, 0, 2, table.data(), model.data(), nullptr},
      {"zero layers", m.nx, m.ny, 0, 0, 2, table.data(), model.data(), work.data()},
      {"unaddressable", 40000, 40000, 1, 0, 2, table.data(), model.data(), work.data()},
      // Counts whose cell count passes 64 bits, refused before any length is formed.
      {"every count INT_MAX", INT_MAX, INT_MAX, INT_MAX, 0, 2, table.data(), model.data(), work.data()},
      {"work over the table", m.nx, m.ny, m.nz, 0, 2, table.data(), model.data(), table.data()},
  };
  for (const Call &c : calls) {
    SCOPED_TRACE(c.what);
    gf_forward_rows_accurate(c.table, c.in, out.data(), c.nx, c.ny, c.nz, c.begin, c.end, c.work);
    EXPECT_TRUE(untouched());
    gf_adjoint_rows_accurate(c.table, c.in, out.data(), c.nx, c.ny, c.nz, 0, 1, c.begin, c.end,
                             c.work);
    EXPECT_TRUE(untouched());
  }
  // A layer range past nz, and output over an input.
  gf_adjoint_rows_accurate(table.data(), model.data(), out.data(), m.nx, m.ny, m.nz, 1, 3, 0, 1,
                           work.data());
  EXPECT_TRUE(untouched());
  std::vector<float> big(table.size() * 3);
  gf_forward_rows_accurate(big.data(), big.data() + table.size(),
                           reinterpret_cast<double *>(big.data() + 2 * table.size() - 4), m.nx,
                           m.ny, m.nz, 0, 1, work.data());
  for (size_t k = 2 * table.size() - 4; k < 2 * table.size(); ++k) EXPECT_EQ(big[k], 0.0f);
  EXPECT_EQ(gf_accurate_sum_work(0, 5), -1);
  EXPECT_EQ(gf_accurate_sum_work(100000, 100000), -1);
  // Counts whose scratch size would overflow 64 bits before the limit check.
  for (auto [nx, ny] : {std::pair{INT_MAX, INT_MAX}, {1600000000, 1600000000}, {INT_MAX, 3}})
    EXPECT_EQ(gf_accurate_sum_work(nx, ny), -1) << nx << " x " << ny;
  EXPECT_GT(gf_accurate_sum_work(1, 1), 0);
}

// The tile height the library reports is that of the widest width here, and
// each width's own (what a host's row split aligns to).
TEST(AccurateSums, TileRowsAreThoseOfTheWidthThatRuns) {
  const SimdLevel have = gravity_forward::detect_simd_level();
  const int expected = have == SimdLevel::kAvx512 ? 6 : have == SimdLevel::kAvx2 ? 6 : 3;
  EXPECT_EQ(gf_sum_tile_rows(), expected);
  EXPECT_EQ(ext::sum_tile_rows(SimdLevel::kSse2), 3);
  if (gravity_forward::simd_level_available(SimdLevel::kAvx2))
    EXPECT_EQ(ext::sum_tile_rows(SimdLevel::kAvx2), 6);
}
