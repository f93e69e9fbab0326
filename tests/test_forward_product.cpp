// The vector forward product against the literal ascending sum, bit for bit,
// at every vector width this CPU has, and the choice of path.
#include <gtest/gtest.h>

#include "float_bits.h"
#include "widths.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <algorithm>
#include <limits>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "product_cases.h"

namespace gf = gravity_forward;
using namespace product_cases;

namespace {

const float kDenormal = std::numeric_limits<float>::denorm_min();

// Shapes of every kind: single cells, single lines along x and y, one layer,
// rows narrower than one vector, rows of one vector plus a lane, rows that
// need several tiles, and a few squarer ones.
const Mesh kMeshes[] = {
    {1, 1, 1},  {1, 1, 4},  {1, 9, 3},  {9, 1, 2},  {2, 2, 2},  {3, 1, 1},
    {5, 4, 1},  {4, 5, 3},  {7, 7, 2},  {8, 3, 2},  {15, 6, 1}, {16, 2, 2},
    {17, 3, 2}, {31, 4, 1}, {33, 5, 2}, {47, 3, 2}, {64, 2, 2}, {65, 3, 1},
    {100, 2, 2}, {131, 3, 1}, {2, 40, 2}, {23, 19, 3}, {40, 30, 2},
    // Narrow meshes, whose lanes run along y: one and a few columns, and
    // tall enough for several chunks of rows and blocks of cell rows at
    // some width.
    {1, 40, 3}, {3, 50, 2}, {4, 520, 1}, {7, 350, 1}, {2, 1030, 1},
};

// Kinds of values drawn into tables and models.
enum class Values {
  kFinite,     // ordinary magnitudes of both signs, signed zeros, denormals
  kInfinite,   // as kFinite, with a few infinities of both signs
  kNaN,        // as kFinite, with a few NaN
};

std::vector<float> random_values(size_t n, Values kind, std::mt19937 &rng) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::uniform_int_distribution<int> pick(0, 999);
  std::vector<float> v(n);
  for (auto &x : v) {
    const int p = pick(rng);
    if (p < 30) {
      x = (p & 1) ? -0.0f : 0.0f;
    } else if (p < 50) {
      x = (p & 1) ? -kDenormal * float(p) : kDenormal * float(p);
    } else if (p < 53 && kind == Values::kInfinite) {
      x = (p & 1) ? -kInf : kInf;
    } else if (p < 52 && kind == Values::kNaN) {
      x = kNaN;
    } else {
      x = std::ldexp(uniform(rng), exponent(rng));
    }
  }
  return v;
}

std::string describe(const Mesh &m, const char *what) { return m.name() + " " + what; }

// Every width, leaving zero columns out or computing them all.
std::vector<Width> all_widths() {
  std::vector<Width> w(std::begin(kWidths), std::end(kWidths));
  w.insert(w.end(), std::begin(kWidthsEveryColumn), std::end(kWidthsEveryColumn));
  return w;
}

class EveryWidth : public ::testing::TestWithParam<Width> {
 protected:
  void SetUp() override {
    if (!width_runs_here(GetParam().level))
      GTEST_SKIP() << GetParam().name << " is not available on this CPU";
  }
};

TEST_P(EveryWidth, EqualsTheLiteralSumOnEveryMeshShape) {
  struct Case {
    Values table, model;
    const char *what;
  };
  const Case cases[] = {
      {Values::kFinite, Values::kFinite, "finite"},
      {Values::kInfinite, Values::kFinite, "infinite table entries"},
      {Values::kFinite, Values::kInfinite, "infinite model values"},
      {Values::kNaN, Values::kFinite, "NaN table entries"},
      {Values::kFinite, Values::kNaN, "NaN model values"},
  };
  std::mt19937 rng(20240611);
  for (const Mesh &m : kMeshes) {
    for (const Case &c : cases) {
      const auto table = random_values(m.table_length(), c.table, rng);
      const auto model = random_values(m.cells(), c.model, rng);
      std::vector<float> data(m.rows(), kNaN);
      ASSERT_TRUE(GetParam().product(table.data(), model.data(), data.data(), m));
      EXPECT_TRUE(same_bits(literal(table, model, m), data)) << describe(m, c.what);
    }
  }
}

// Sums that cancel: the order of the adds decides every bit.
TEST_P(EveryWidth, KeepsTheAscendingOrderWhereOrderDecidesTheResult) {
  const Mesh meshes[] = {{3, 1, 1}, {19, 2, 3}, {40, 3, 2}};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> sign(0, 1);
  for (const Mesh &m : meshes) {
    std::vector<float> table(m.table_length(), 1.0f);
    std::vector<float> model(m.cells());
    for (size_t n = 0; n < model.size(); ++n)
      model[n] = (n % 3 == 0) ? 1.0f : (sign(rng) ? 1.0e8f : -1.0e8f);
    std::vector<float> data(m.rows(), kNaN);
    ASSERT_TRUE(GetParam().product(table.data(), model.data(), data.data(), m));
    EXPECT_TRUE(same_bits(literal(table, model, m), data)) << describe(m, "cancelling");
  }
}

TEST_P(EveryWidth, RefusesARowTooLongForItsLineBuffer) {
  const Mesh m{5000, 1, 1};
  std::vector<float> table(m.table_length(), 1.0f), model(m.cells(), 1.0f);
  std::vector<float> data(m.rows(), kNaN);
  EXPECT_FALSE(GetParam().product(table.data(), model.data(), data.data(), m));
  EXPECT_TRUE(std::isnan(data[0]));
}

// Rows oy_begin..oy_end - 1 computed alone: every split of the rows, over
// dense models, a compact body in signed zeros (rows, lines and x offsets
// left out) and a table with a NaN (lines checked as they are gathered),
// gives those rows the whole product's bits and writes no other row.
using RowRange = std::function<bool(const float *, const float *, float *, const Mesh &, int,
                                    int)>;

void check_every_split(const RowRange &product) {
  const Mesh meshes[] = {{1, 9, 3}, {9, 1, 2}, {17, 6, 2}, {40, 11, 2}, {5, 23, 1}};
  std::mt19937 rng(1789);
  for (const Mesh &m : meshes) {
    for (int kind = 0; kind < 3; ++kind) {
      auto table = random_values(m.table_length(), Values::kFinite, rng);
      auto model = random_values(m.cells(), Values::kFinite, rng);
      if (kind == 1) {
        for (size_t n = 0; n < model.size(); ++n) {
          const size_t cx = n % m.nx, cy = n / m.nx % m.ny;
          if (2 * cx < size_t(m.nx) - 1 || 3 * cy < size_t(m.ny) || 3 * cy > size_t(2 * m.ny))
            model[n] = (n & 1) ? -0.0f : 0.0f;
        }
      }
      if (kind == 2) table[table.size() / 3] = kNaN;
      const auto whole = literal(table, model, m);
      for (int begin = 0; begin < m.ny; ++begin)
        for (int end = begin + 1; end <= m.ny; ++end) {
          std::vector<float> data(m.rows(), -7.0f), expected(m.rows(), -7.0f);
          std::copy(whole.begin() + size_t(begin) * m.nx, whole.begin() + size_t(end) * m.nx,
                    expected.begin() + size_t(begin) * m.nx);
          ASSERT_TRUE(product(table.data(), model.data(), data.data(), m, begin, end));
          EXPECT_TRUE(same_bits(expected, data))
              << describe(m, "model kind ") << kind << ", rows " << begin << ".." << end - 1;
        }
    }
  }
}

TEST_P(EveryWidth, EverySplitOfTheRowsGivesTheWholeProduct) {
  const Width w = GetParam();
  check_every_split([&](const float *t, const float *mo, float *d, const Mesh &m, int b, int e) {
    return w.product(t, mo, d, m, b, e);
  });
}

TEST(ForwardProductRowRange, EverySplitGivesTheWholeProductOnEveryPath) {
  check_every_split([](const float *t, const float *mo, float *d, const Mesh &m, int b, int e) {
    gf::forward_product_row_range(t, mo, d, m.nx, m.ny, m.nz, b, e);
    return true;
  });
  check_every_split([](const float *t, const float *mo, float *d, const Mesh &m, int b, int e) {
    gf::forward_product_rows(t, mo, d, m.nx, m.ny, m.nz, b, e);
    return true;
  });
  // Taller than the lines whose zero chunks are kept, and an empty range.
  const Mesh m{2, 2100, 1};
  std::mt19937 rng(5);
  const auto table = random_values(m.table_length(), Values::kFinite, rng);
  auto model = random_values(m.cells(), Values::kFinite, rng);
  for (size_t n = 0; n < model.size(); ++n)
    if (n % 700 != 3) model[n] = 0.0f;
  const auto whole = literal(table, model, m);
  const int splits[][2] = {{0, 1}, {5, 5}, {1000, 2100}, {2047, 2050}, {2099, 2100}};
  for (const auto &s : splits) {
    std::vector<float> data(m.rows(), -7.0f), expected(m.rows(), -7.0f);
    std::copy(whole.begin() + size_t(s[0]) * m.nx, whole.begin() + size_t(s[1]) * m.nx,
              expected.begin() + size_t(s[0]) * m.nx);
    gf::forward_product_row_range(table.data(), model.data(), data.data(), m.nx, m.ny, m.nz,
                                  s[0], s[1]);
    EXPECT_TRUE(same_bits(expected, data)) << "rows " << s[0] << ".." << s[1] - 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, EveryWidth, ::testing::ValuesIn(all_widths()),
                         [](const ::testing::TestParamInfo<Width> &info) {
                           return std::string(info.param.name);
                         });

TEST(ForwardProductRows, EqualsTheLiteralSum) {
  std::mt19937 rng(99);
  for (const Mesh &m : kMeshes) {
    const auto table = random_values(m.table_length(), Values::kInfinite, rng);
    const auto model = random_values(m.cells(), Values::kFinite, rng);
    std::vector<float> data(m.rows(), kNaN);
    gf::forward_product_rows(table.data(), model.data(), data.data(), m.nx, m.ny, m.nz, 0, m.ny);
    EXPECT_TRUE(same_bits(literal(table, model, m), data)) << describe(m, "rows");
  }
}

// The chosen path: the widest width, or the row path for a mesh whose line
// is too long, and the same bits as the literal sum either way.
TEST(ForwardProductFast, EqualsTheLiteralSumOnEveryPath) {
  std::mt19937 rng(3);
  const Mesh meshes[] = {{1, 1, 1}, {17, 3, 2}, {40, 30, 2}, {4500, 1, 1}};
  for (const Mesh &m : meshes) {
    const auto table = random_values(m.table_length(), Values::kFinite, rng);
    const auto model = random_values(m.cells(), Values::kFinite, rng);
    std::vector<float> data(m.rows(), kNaN);
    gf::forward_product_fast(table.data(), model.data(), data.data(), m.nx, m.ny, m.nz);
    EXPECT_TRUE(same_bits(literal(table, model, m), data)) << describe(m, "fast");
  }
}

// When data shares memory with an input, later rows read what earlier rows
// stored, exactly as in the literal product.
TEST(ForwardProductFast, OverlappingDataIsReadAsStored) {
  {
    const float table[] = {1.0f, 2.0f, 3.0f};
    float both[] = {10.0f, 100.0f};
    gf::forward_product_fast(table, both, both, 2, 1, 1);
    EXPECT_EQ(120.0f, both[0]);
    EXPECT_EQ(560.0f, both[1]);
  }
  struct Case {
    Mesh m;
    bool into_model;  // data inside the model vector, else inside the table
    size_t offset;
  };
  const Case cases[] = {{{5, 3, 2}, true, 0},  {{5, 3, 2}, true, 7},  {{17, 2, 2}, true, 1},
                        {{5, 3, 2}, false, 0}, {{5, 3, 2}, false, 40}, {{17, 2, 1}, false, 3}};
  std::mt19937 rng(11);
  for (const Case &c : cases) {
    const Mesh &m = c.m;
    const auto table0 = random_values(m.table_length(), Values::kFinite, rng);
    const auto model0 = random_values(m.cells(), Values::kFinite, rng);
    auto table_fast = table0, model_fast = model0, table_lit = table0, model_lit = model0;
    float *data_fast = c.into_model ? model_fast.data() + c.offset : table_fast.data() + c.offset;
    float *data_lit = c.into_model ? model_lit.data() + c.offset : table_lit.data() + c.offset;
    ASSERT_TRUE(gf::forward_product_arrays_overlap(table_fast.data(), model_fast.data(),
                                                   data_fast, m.nx, m.ny, m.nz));
    gf::forward_product_fast(table_fast.data(), model_fast.data(), data_fast, m.nx, m.ny, m.nz);
    gf::forward_product_literal(table_lit.data(), model_lit.data(), data_lit, m.nx, m.ny, m.nz);
    EXPECT_TRUE(same_bits(model_lit, model_fast)) << describe(m, "model");
    EXPECT_TRUE(same_bits(table_lit, table_fast)) << describe(m, "table");
  }
}

TEST(ForwardProductFast, OverlapIsTheSharingOfAnyByte) {
  std::vector<float> buffer(100);
  float *b = buffer.data();
  // 2 x 2 x 1 mesh: table 9 floats, model 4, data 4.
  struct Case {
    float *table, *model, *data;
    bool overlap;
  };
  const Case cases[] = {
      {b, b + 20, b + 40, false}, {b, b + 20, b + 9, false},  {b, b + 20, b + 16, false},
      {b, b + 20, b + 24, false}, {b, b + 20, b + 8, true},   {b, b + 20, b + 17, true},
      {b, b + 20, b + 23, true},  {b + 50, b + 20, b + 47, true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.overlap, gf::forward_product_arrays_overlap(c.table, c.model, c.data, 2, 2, 1))
        << "table " << (c.table - b) << ", model " << (c.model - b) << ", data " << (c.data - b);
}

}  // namespace
