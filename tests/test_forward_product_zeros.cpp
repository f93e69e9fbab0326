// Zero model values that the vector forward product leaves out: the result
// stays bit-identical to the literal sum, also where a left-out column would
// have read an infinite or NaN entry, and next to NaN and infinite model
// values.
#include <gtest/gtest.h>

#include "float_bits.h"
#include "widths.h"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "product_cases.h"

namespace gf = gravity_forward;
using namespace product_cases;

namespace {

// Meshes with one chunk per cell column (nx up to 64), two and three cells
// per chunk, and a single line each way.
const Mesh kMeshes[] = {{1, 1, 1},  {1, 7, 3},   {9, 1, 2},  {17, 5, 3},  {33, 4, 2},
                        {70, 3, 2}, {130, 2, 2}, {6, 21, 2}, {3, 40, 2}, {1, 300, 2}};
// Taller than the rows whose chunk bits are kept on the stack.
const Mesh kTallMesh = {1, 2100, 1};

float signed_zero(std::mt19937 &rng) { return (rng() & 1) ? -0.0f : 0.0f; }
float value(std::mt19937 &rng) {
  return std::uniform_real_distribution<float>(-300.0f, 300.0f)(rng);
}

// Models: zeros of both signs laid out in the ways that are skipped.
using ModelMaker = std::function<std::vector<float>(const Mesh &, std::mt19937 &)>;

struct ModelCase {
  const char *what;
  ModelMaker make;
};

std::vector<float> zeros(const Mesh &m, std::mt19937 &rng) {
  std::vector<float> v(m.cells());
  for (auto &x : v) x = signed_zero(rng);
  return v;
}

const ModelCase kModels[] = {
    {"all zeros", zeros},
    {"compact block",
     [](const Mesh &m, std::mt19937 &rng) {
       auto v = zeros(m, rng);
       for (int cz = m.nz / 3; cz <= m.nz / 2; ++cz)
         for (int cy = m.ny / 3; cy <= m.ny / 2; ++cy)
           for (int cx = m.nx / 3; cx <= m.nx / 2; ++cx) v[m.cell(cx, cy, cz)] = value(rng);
       return v;
     }},
    {"zero first and last layers",
     [](const Mesh &m, std::mt19937 &rng) {
       std::vector<float> v(m.cells());
       for (int cz = 0; cz < m.nz; ++cz)
         for (int cy = 0; cy < m.ny; ++cy)
           for (int cx = 0; cx < m.nx; ++cx)
             v[m.cell(cx, cy, cz)] =
                 (cz == 0 || cz == m.nz - 1) ? signed_zero(rng) : value(rng);
       return v;
     }},
    {"every third line zero",
     [](const Mesh &m, std::mt19937 &rng) {
       std::vector<float> v(m.cells());
       for (int cz = 0; cz < m.nz; ++cz)
         for (int cy = 0; cy < m.ny; ++cy)
           for (int cx = 0; cx < m.nx; ++cx)
             v[m.cell(cx, cy, cz)] = (cy + cz) % 3 == 0 ? signed_zero(rng) : value(rng);
       return v;
     }},
    {"runs of zeros within lines",
     [](const Mesh &m, std::mt19937 &rng) {
       std::vector<float> v(m.cells());
       bool zero = true;
       for (auto &x : v) {
         if (rng() % 7 == 0) zero = !zero;
         x = zero ? signed_zero(rng) : value(rng);
       }
       return v;
     }},
    {"scattered cells",
     [](const Mesh &m, std::mt19937 &rng) {
       auto v = zeros(m, rng);
       for (auto &x : v)
         if (rng() % 50 == 0) x = value(rng);
       return v;
     }},
    {"NaN and infinities next to zeros",
     [](const Mesh &m, std::mt19937 &rng) {
       auto v = zeros(m, rng);
       const int cz = m.nz - 1, cy = m.ny / 2;
       v[m.cell(m.nx / 2, cy, cz)] = kNaN;
       v[m.cell(m.nx - 1, 0, 0)] = -kInf;
       v[m.cell(0, m.ny - 1, cz)] = kInf;
       v[m.cell(m.nx / 3, m.ny / 3, 0)] = value(rng);
       return v;
     }},
};

// Tables: finite, or with a non-finite entry where a left-out column reads
// it. The centre entry of a layer is read by every row (its own cell); the
// far corner (nx-1, ny-1) only by row (nx-1, ny-1) for cell (0, 0).
struct TableCase {
  const char *what;
  std::function<void(std::vector<float> &, const Mesh &, std::mt19937 &)> mark;
};

const TableCase kTables[] = {
    {"finite", [](std::vector<float> &, const Mesh &, std::mt19937 &) {}},
    {"infinite centre entry of the first layer",
     [](std::vector<float> &t, const Mesh &m, std::mt19937 &) { t[m.entry(0, 0, 0)] = kInf; }},
    {"NaN far corner entry of the last layer",
     [](std::vector<float> &t, const Mesh &m, std::mt19937 &) {
       t[m.entry(m.nx - 1, m.ny - 1, m.nz - 1)] = kNaN;
     }},
    {"a few negative infinities",
     [](std::vector<float> &t, const Mesh &, std::mt19937 &rng) {
       for (int n = 0; n < 3; ++n) t[rng() % t.size()] = -kInf;
     }},
};

std::vector<float> random_table(const Mesh &m, std::mt19937 &rng) {
  std::uniform_real_distribution<float> u(-0.003f, 0.003f);
  std::vector<float> t(m.table_length());
  for (auto &x : t) x = u(rng);
  return t;
}

std::string describe(const Mesh &m, const char *model, const char *table) {
  return m.name() + ", " + model + ", " + table;
}

// Every case against the literal sum, at every width this CPU has.
void check_cases(const Mesh *meshes, size_t mesh_count, size_t model_count,
                 size_t table_count) {
  std::mt19937 rng(515);
  for (size_t mi = 0; mi < mesh_count; ++mi) {
    const Mesh &m = meshes[mi];
    for (size_t k = 0; k < model_count; ++k) {
      for (size_t t = 0; t < table_count; ++t) {
        auto table = random_table(m, rng);
        kTables[t].mark(table, m, rng);
        const auto model = kModels[k].make(m, rng);
        const auto expected = literal(table, model, m);
        for (const Width &w : kWidths) {
          if (!width_runs_here(w.level)) continue;
          std::vector<float> data(m.rows(), kNaN);
          ASSERT_TRUE(w.product(table.data(), model.data(), data.data(), m));
          EXPECT_TRUE(same_bits(expected, data))
              << w.name << ", " << describe(m, kModels[k].what, kTables[t].what);
        }
      }
    }
  }
}

void check_all_cases() {
  check_cases(kMeshes, std::size(kMeshes), std::size(kModels), std::size(kTables));
  check_cases(&kTallMesh, 1, 2, 2);  // all zeros and the compact block; finite, infinite
}

TEST(ForwardProductZeros, EqualsTheLiteralSumAtEveryWidth) { check_all_cases(); }

// Rounding toward -infinity makes +0 + -0 = -0, so a left-out -0 product
// would change a zero sum's sign: the product must notice and add them all.
TEST(ForwardProductZeros, EqualsTheLiteralSumWhenRoundingDownward) {
  const int saved = std::fegetround();
  ASSERT_EQ(0, std::fesetround(FE_DOWNWARD));
  check_all_cases();
  std::fesetround(saved);
}

// Compact bodies in a background of signed zeros, with one non-finite entry
// that only zero columns read. Each body leaves out kernel-table lines that
// meet no non-empty model line, rows whose model line lies outside the
// body's lines, and x offsets that only the body's empty chunks would read;
// the entry is placed in each of those in turn (corners and edges of every
// layer), so a product that skipped it would miss the NaN it makes.
struct Body {
  const char *what;
  // Cells x0..x1, y0..y1 of layer z (negative: counted from the end).
  int x0, x1, y0, y1, z;
};

const Body kBodies[] = {
    {"high x end, middle lines", -3, -1, 2, 3, 0},
    {"low x end, last line", 0, 1, -1, -1, -1},
    {"one cell at the first corner", 0, 0, 0, 0, 0},
    {"one cell at the far corner", -1, -1, -1, -1, -1},
    {"middle cells, first line", 3, 5, 0, 0, -1},
};

int from_end(int v, int n) { return v < 0 ? n + v : v < n ? v : n - 1; }

std::vector<float> body_model(const Mesh &m, const Body &b, std::mt19937 &rng) {
  auto v = zeros(m, rng);
  const int z = from_end(b.z, m.nz);
  for (int cy = from_end(b.y0, m.ny); cy <= from_end(b.y1, m.ny); ++cy)
    for (int cx = from_end(b.x0, m.nx); cx <= from_end(b.x1, m.nx); ++cx)
      v[m.cell(cx, cy, z)] = value(rng);
  // A second body in another layer, at the other end of x, so that lines
  // gathered for one layer leave other x offsets behind for the next.
  if (m.nz > 1) {
    const int z2 = (z + 1) % m.nz;
    v[m.cell(m.nx - 1 - from_end(b.x0, m.nx), m.ny / 2, z2)] = value(rng);
  }
  return v;
}

TEST(ForwardProductZeros, FindsNonFiniteEntriesThatOnlyLeftOutColumnsRead) {
  const Mesh meshes[] = {{9, 7, 2}, {17, 12, 3}, {33, 5, 2}, {70, 4, 2}, {130, 2, 2},
                         {64, 3, 1}};
  const float marks[] = {kInf, -kInf, kNaN};
  std::mt19937 rng(77);
  for (const Mesh &m : meshes) {
    const int is[] = {-(m.nx - 1), -(m.nx - 1) + 1, -1, 0, 1, m.nx - 2, m.nx - 1};
    const int js[] = {-(m.ny - 1), -1, 0, 1, m.ny - 1};
    for (const Body &b : kBodies) {
      const auto model = body_model(m, b, rng);
      const auto finite = random_table(m, rng);
      for (int k = 0; k < m.nz; ++k)
        for (int i : is)
          for (int j : js) {
            auto table = finite;
            table[m.entry(i, j, k)] = marks[rng() % std::size(marks)];
            const auto expected = literal(table, model, m);
            for (const Width &w : kWidths) {
              if (!width_runs_here(w.level)) continue;
              std::vector<float> data(m.rows(), -7.0f);
              ASSERT_TRUE(w.product(table.data(), model.data(), data.data(), m));
              EXPECT_TRUE(same_bits(expected, data))
                  << w.name << ", " << describe(m, b.what, "one non-finite entry") << " at ("
                  << i << ", " << j << ", " << k << ")";
            }
          }
      // And the finite table, where all of these are left out.
      const auto expected = literal(finite, model, m);
      for (const Width &w : kWidths) {
        if (!width_runs_here(w.level)) continue;
        std::vector<float> data(m.rows(), kNaN);
        ASSERT_TRUE(w.product(finite.data(), model.data(), data.data(), m));
        EXPECT_TRUE(same_bits(expected, data)) << w.name << ", " << describe(m, b.what, "finite");
      }
    }
  }
}

// Meshes taller than the rows whose chunk bits are kept: an empty layer is
// still left out whole against a finite table, and not when it holds a
// non-finite entry that a zero column reads.
TEST(ForwardProductZeros, LeavesOutEmptyLayersOfTallMeshes) {
  const Mesh m{1, 2050, 2};
  std::mt19937 rng(78);
  auto model = zeros(m, rng);
  model[m.cell(0, 2049, 1)] = 3.0f;
  model[m.cell(0, 100, 1)] = -2.0f;
  const auto finite = random_table(m, rng);
  const int js[] = {-2049, 0, 2049};
  for (int j : js)
    for (int marked = 0; marked < 2; ++marked) {
      auto table = finite;
      if (marked) table[m.entry(0, j, 0)] = j < 0 ? kNaN : kInf;
      const auto expected = literal(table, model, m);
      for (const Width &w : kWidths) {
        if (!width_runs_here(w.level)) continue;
        std::vector<float> data(m.rows(), -7.0f);
        ASSERT_TRUE(w.product(table.data(), model.data(), data.data(), m));
        EXPECT_TRUE(same_bits(expected, data))
            << w.name << ", entry (0, " << j << ", 0) " << (marked ? "non-finite" : "finite");
      }
    }
}

class ZerosAtEveryWidth : public ::testing::TestWithParam<Width> {
 protected:
  void SetUp() override {
    if (!width_runs_here(GetParam().level))
      GTEST_SKIP() << GetParam().name << " is not available on this CPU";
  }
};

TEST_P(ZerosAtEveryWidth, ModelOfZerosGivesPositiveZeros) {
  const Mesh m{20, 6, 3};
  std::mt19937 rng(8);
  const auto table = random_table(m, rng);
  for (float z : {0.0f, -0.0f}) {
    std::vector<float> model(m.cells(), z);
    std::vector<float> data(m.rows(), kNaN);
    ASSERT_TRUE(GetParam().product(table.data(), model.data(), data.data(), m));
    for (float d : data) ASSERT_EQ(0u, bits(d));
  }
}

// The left-out column reads an infinity: 0 * inf is NaN in that row alone.
TEST_P(ZerosAtEveryWidth, ZeroAgainstAnInfiniteEntryGivesNaN) {
  const Mesh m{5, 4, 2};
  std::vector<float> table(m.table_length(), 0.001f);
  table[m.entry(m.nx - 1, m.ny - 1, 1)] = kInf;  // row (4, 3), cell (0, 0, 1)
  std::vector<float> model(m.cells(), 0.0f);
  model[m.cell(2, 2, 0)] = 1.0f;
  std::vector<float> data(m.rows(), -1.0f);
  ASSERT_TRUE(GetParam().product(table.data(), model.data(), data.data(), m));
  for (size_t row = 0; row < m.rows(); ++row) {
    if (row == m.rows() - 1)
      EXPECT_TRUE(std::isnan(data[row]));
    else
      EXPECT_EQ(0.001f, data[row]) << "row " << row;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, ZerosAtEveryWidth, ::testing::ValuesIn(kWidths),
                         [](const ::testing::TestParamInfo<Width> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
