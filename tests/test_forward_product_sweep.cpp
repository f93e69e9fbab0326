// The forward product against the literal ascending sum over mesh widths that
// cross every internal boundary of the vector product: the vector widths, the
// chunks of up to 64 cell columns that the zero-cell summary marks (one
// column per chunk up to nx = 64, 64 columns per chunk from nx = 4033 on),
// the block of lines gathered together, and the capacity of the stack line
// buffer (nx near 4096, beyond which the row path takes over). Finite
// tables, so that the paths that leave zero columns out are taken, and
// models with zeros laid out in chunks, lines and layers.
#include <gtest/gtest.h>

#include "float_bits.h"
#include "widths.h"

#include <gravity_forward.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "product_cases.h"

namespace gf = gravity_forward;
using namespace product_cases;

namespace {

const Mesh kMeshes[] = {
    // Vector widths and their multiples.
    {1, 3, 2}, {3, 3, 2}, {4, 3, 2}, {5, 3, 2}, {7, 2, 2}, {8, 2, 2}, {9, 2, 2},
    {15, 2, 2}, {16, 2, 2}, {17, 2, 2}, {24, 2, 1}, {25, 2, 1}, {47, 2, 1}, {48, 2, 1},
    {49, 2, 1},
    // One column per chunk up to 64, then two, three, ... 64 columns per chunk.
    {63, 2, 2}, {64, 2, 2}, {65, 2, 2}, {128, 2, 1}, {129, 2, 1}, {192, 1, 2}, {193, 1, 2},
    {2048, 1, 1}, {2049, 1, 1}, {4032, 1, 2}, {4033, 1, 2}, {4034, 1, 1}, {4064, 1, 1},
    {4095, 1, 1}, {4096, 1, 2},
    // The line buffer's capacity: beyond it the row path.
    {4097, 1, 1}, {4100, 1, 1},
    // Lines gathered in blocks: 15, 17 and 33 lines of a short row, blocks of
    // a few lines of a long row.
    {6, 8, 2}, {6, 9, 2}, {10, 17, 1}, {300, 7, 1}, {300, 8, 1}, {1000, 3, 1}, {2100, 2, 1},
    // Two wide lines: the case whose every row came out +0.0.
    {4033, 2, 2},
};

// Models, each a function of the mesh and a random stream.
enum class Model { kOnes, kZeroRuns, kFarCorner };

std::vector<float> make_model(Model kind, const Mesh &m, std::mt19937 &rng) {
  std::vector<float> v(m.cells(), 0.0f);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  switch (kind) {
    case Model::kOnes:
      for (auto &x : v) x = 1.0f;
      break;
    case Model::kZeroRuns: {
      // Runs of zeros of both signs, some longer than a chunk; the first
      // layer of a layered mesh and every third line left empty.
      std::geometric_distribution<int> run(m.nx > 64 ? 1.0 / (m.nx / 16 + 1) : 0.3);
      size_t n = 0;
      bool zero = rng() & 1;
      while (n < v.size()) {
        const size_t end = std::min(v.size(), n + 1 + run(rng));
        for (; n < end; ++n) v[n] = zero ? ((rng() & 1) ? -0.0f : 0.0f) : value(rng);
        zero = !zero;
      }
      for (int cz = 0; cz < m.nz; ++cz)
        for (int cy = 0; cy < m.ny; ++cy)
          if ((cz == 0 && m.nz > 1) || (cy % 3 == 2))
            for (int cx = 0; cx < m.nx; ++cx) v[(size_t(cz) * m.ny + cy) * m.nx + cx] = -0.0f;
      break;
    }
    case Model::kFarCorner:
      // One non-zero cell, in the last chunk of the last line and layer.
      v.back() = value(rng);
      break;
  }
  return v;
}

const char *model_name(Model kind) {
  return kind == Model::kOnes ? "ones" : kind == Model::kZeroRuns ? "zero runs" : "far corner";
}

// The literal ascending sum of one row, each element looked up afresh.
float literal_row(const std::vector<float> &table, const std::vector<float> &model,
                  const Mesh &m, int row) {
  const int columns = static_cast<int>(m.cells());
  float sum = 0.0f;
  for (int col = 0; col < columns; ++col) {
    const float p = model[col] * gf::kernel_lookup_unchecked(row, col, table.data(), m.nx, m.ny,
                                                             m.nz);
    sum = p + sum;
  }
  return sum;
}

// Rows checked against the literal sum: all of a small mesh; of a wide one,
// the first and last 72 of each line and one in 61 between them (61 is prime
// to every vector width and to 64, so the sample meets every lane and every
// place within a chunk).
std::vector<int> checked_rows(const Mesh &m) {
  std::vector<int> rows;
  const bool all = m.rows() * m.cells() <= (size_t(1) << 22);
  for (int oy = 0; oy < m.ny; ++oy)
    for (int ox = 0; ox < m.nx; ++ox)
      if (all || ox < 72 || ox >= m.nx - 72 || ox % 61 == oy % 61) rows.push_back(oy * m.nx + ox);
  return rows;
}

TEST(ForwardProductSweep, EveryWidthEqualsTheLiteralSumAcrossInternalBoundaries) {
  std::mt19937 rng(4033);
  std::uniform_real_distribution<float> entry(0.25f, 1.75f);
  for (const Mesh &m : kMeshes) {
    const auto rows = checked_rows(m);
    // Finite tables: all ones with a model of ones, where every row's sum is
    // exactly the number of cells, and random tables with every model.
    for (int random_table = 0; random_table < 2; ++random_table) {
      std::vector<float> table(m.table_length(), 1.0f);
      if (random_table)
        for (auto &x : table) x = entry(rng);
      for (Model kind : {Model::kOnes, Model::kZeroRuns, Model::kFarCorner}) {
        if (!random_table && kind != Model::kOnes) continue;
        const auto model = make_model(kind, m, rng);
        std::vector<float> expected(m.rows(), static_cast<float>(m.cells()));
        if (random_table)
          for (int row : rows) expected[row] = literal_row(table, model, m, row);
        const auto agrees = [&](const std::vector<float> &data) -> ::testing::AssertionResult {
          for (int row : rows)
            if (!same_result(expected[row], data[row]))
              return ::testing::AssertionFailure()
                     << "row " << row << ": " << data[row] << " in place of " << expected[row];
          return ::testing::AssertionSuccess();
        };
        const std::string what = std::to_string(m.nx) + "x" + std::to_string(m.ny) + "x" +
                                 std::to_string(m.nz) + ", " +
                                 (random_table ? "random" : "unit") + " table, " +
                                 model_name(kind) + " model";
        for (const Width &w : kWidths) {
          if (!width_runs_here(w.level)) continue;
          std::vector<float> data(m.rows(), -7.0f);
          if (!w.product(table.data(), model.data(), data.data(), m)) {
            // Only a line too long for the buffer is refused, untouched.
            EXPECT_GT(m.nx, 4096) << what << " at " << w.name;
            EXPECT_EQ(-7.0f, data[0]);
            continue;
          }
          EXPECT_TRUE(agrees(data)) << what << " at " << w.name;
        }
        std::vector<float> exported(m.rows(), -7.0f);
        AplusS(table.data(), model.data(), exported.data(), m.nx, m.ny, m.nz);
        EXPECT_TRUE(agrees(exported)) << what << " through AplusS";
      }
    }
  }
}

}  // namespace
