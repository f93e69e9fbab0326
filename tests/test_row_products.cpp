// The second library's row ranges: any split of one product's rows gives the
// bits of the whole product, and the adjoint rows give the ascending
// single-precision sum over observations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "float_bits.h"
#include "mesh_counts.h"
#include "gravity_forward.h"
#include "gravity_forward_ext.h"

namespace {

using Mesh = MeshCounts;

// The sizes passed to forward_va are fixed, so a table depends on the mesh counts alone and the
// tests that call this can share one recipe.
std::vector<float> filled_table(const Mesh &m) {
  std::vector<float> t(m.table());
  forward_va(t.data(), m.nx, m.ny, m.nz, 0.1f, 0.2f, 0.15f, 0.05f);
  return t;
}

// Values of mixed magnitude and sign, with runs of zeros of both signs.
std::vector<float> values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(n);
  for (size_t k = 0; k < n; ++k) {
    // The remainder minus 3 wraps in unsigned arithmetic, and the cast to int brings it back to
    // -3..3, so the scale runs from 0.001 to 1000. Such a spread makes rounding depend on the
    // order of the additions.
    v[k] = normal(rng) * std::pow(10.0f, float(int(rng() % 7) - 3));
    if (rng() % 5 == 0) v[k] = (rng() % 2) ? 0.0f : -0.0f;
  }
  return v;
}

// A^T d as defined: per cell, over observations ascending, p = entry * d and
// sum = p + sum in single precision from +0.0.
std::vector<float> literal_adjoint(const std::vector<float> &table, const std::vector<float> &d,
                                   const Mesh &m) {
  std::vector<float> out(m.cells());
  for (int cz = 0; cz < m.nz; ++cz)
    for (int cy = 0; cy < m.ny; ++cy)
      for (int cx = 0; cx < m.nx; ++cx) {
        // volatile makes the product and the sum separate stored floats, which keeps the compiler
        // from fusing them into one multiply-add or reordering the loop. Either could change the
        // last bits of the reference.
        volatile float sum = 0.0f;
        for (int oy = 0; oy < m.ny; ++oy)
          for (int ox = 0; ox < m.nx; ++ox) {
            // The x offset varies slowest, then the y offset, then the layer. Adding nx - 1 and ny
            // - 1 keeps the offsets from going negative. On the 5x3x2 mesh, cell (1, 2, 1) seen
            // from observation (3, 0) gives (6 * 5 + 0) * 2 + 1 = 61 of 90 entries.
            const size_t index =
                (size_t(ox - cx + m.nx - 1) * (2 * m.ny - 1) + (oy - cy + m.ny - 1)) * m.nz + cz;
            volatile float p = table[index] * d[size_t(oy) * m.nx + ox];
            sum = p + sum;
          }
        out[(size_t(cz) * m.ny + cy) * m.nx + cx] = sum;
      }
  return out;
}

// The shapes include a single column, a single row, odd counts that leave remainders, and one very
// long row. The last has 8400 cells, which the adjoint test skips.
const Mesh kMeshes[] = {{5, 3, 2}, {1, 7, 3}, {9, 1, 2}, {13, 11, 3}, {33, 17, 2}, {4200, 2, 1}};

TEST(RowProducts, EverySplitOfTheForwardRowsGivesTheWholeProduct) {
  for (const Mesh &m : kMeshes) {
    const std::vector<float> table = filled_table(m), model = values(m.cells(), m.nx + m.ny);
    std::vector<float> whole(m.points());
    AplusS(table.data(), model.data(), whole.data(), m.nx, m.ny, m.nz);
    // The last block is cut at ny: 11 rows in steps of 3 end with rows 9 and 10. A step of ny or
    // more covers the rows in one call.
    for (int step : {1, 2, 3, 5, m.ny}) {
      // NaN marks rows that no call has filled, so a gap between blocks shows up in the
      // comparison.
      std::vector<float> split(m.points(), std::numeric_limits<float>::quiet_NaN());
      for (int oy = 0; oy < m.ny; oy += step)
        gf_forward_rows(table.data(), model.data(), split.data(), m.nx, m.ny, m.nz, oy,
                        oy + step < m.ny ? oy + step : m.ny);
      EXPECT_TRUE(same_bits(whole, split)) << m.nx << "x" << m.ny << "x" << m.nz << " step " << step;
    }
  }
}

TEST(RowProducts, AdjointRowsAreTheAscendingSumOverObservations) {
  for (const Mesh &m : kMeshes) {
    if (m.cells() > 5000) continue;  // the literal sum is quadratic
    std::vector<float> table = filled_table(m);
    const std::vector<float> data = values(m.points(), 3 * m.nx + m.nz);
    for (int special = 0; special < 2; ++special) {
      // The second pass changes the table in place. In the meshes run here the middle entry is the
      // zero offset of layer 1: for 5x3x2, entry 45 = 22 * 2 + 1. An infinity that meets a zero in
      // the data also gives NaN.
      if (special) {  // non-finite entries, as a far, low mesh gives them
        table[0] = std::numeric_limits<float>::infinity();
        table[table.size() / 2] = std::numeric_limits<float>::quiet_NaN();
        table[table.size() - 1] = -std::numeric_limits<float>::infinity();
      }
      const std::vector<float> expected = literal_adjoint(table, data, m);
      // The 7.0 fill shows whether the rows are overwritten or added to what was there. work holds
      // one table layer and is reused with its old contents, so results must not depend on them.
      std::vector<float> got(m.cells(), 7.0f), work(size_t(2 * m.nx - 1) * (2 * m.ny - 1));
      for (int cz = 0; cz < m.nz; ++cz)
        for (int cy = 0; cy < m.ny; cy += 2)
          gf_adjoint_rows(table.data(), data.data(), got.data(), m.nx, m.ny, m.nz, cz, cy,
                          cy + 2 < m.ny ? cy + 2 : m.ny, work.data());
      EXPECT_TRUE(same_bits(expected, got)) << m.nx << "x" << m.ny << "x" << m.nz;
      std::vector<float> layers(m.cells(), 7.0f);
      gf_adjoint_layers(table.data(), data.data(), layers.data(), m.nx, m.ny, m.nz, 0, m.nz,
                        work.data());
      EXPECT_TRUE(same_bits(expected, layers));
      // The same layer through AplusS over the mirrored layer.
      for (int cz = 0; cz < m.nz; ++cz) {
        // The forward product looks up observation minus cell, while the adjoint swaps the two
        // roles. Negating both offsets of a layer therefore turns the adjoint into a forward
        // product with the data as a one-layer model.
        gf_mirrored_layer(table.data(), m.nx, m.ny, m.nz, cz, work.data());
        std::vector<float> layer(m.points());
        AplusS(work.data(), data.data(), layer.data(), m.nx, m.ny, 1);
        // Output is stored layer after layer, so layer cz is one contiguous slice.
        std::vector<float> want(expected.begin() + cz * m.points(),
                                expected.begin() + (cz + 1) * m.points());
        EXPECT_TRUE(same_bits(want, layer));
      }
    }
  }
}

TEST(RowProducts, ArgumentsOutsideTheContractWriteNothing) {
  const Mesh m{5, 4, 2};
  const std::vector<float> table = filled_table(m), model = values(m.cells(), 1);
  const std::vector<float> data = values(m.points(), 2);
  const float marker = -123.0f;
  // out is larger than any result requested below, so a stray write lands in memory that
  // untouched() inspects. 9 * 7 is one table layer for 5x4.
  std::vector<float> out(m.cells() + m.table(), marker), work(size_t(9 * 7), marker);
  const auto untouched = [&] {
    for (float v : out)
      if (bits(v) != bits(marker)) return false;
    return true;
  };
  struct Case { int nx, ny, nz, begin, end; };
  // In order: negative begin, begin past end, end past ny, zero nx, negative ny, and an empty
  // range. The last is well formed but has no rows to write.
  for (const Case &c : {Case{5, 4, 2, -1, 2}, Case{5, 4, 2, 3, 2}, Case{5, 4, 2, 0, 5},
                        Case{0, 4, 2, 0, 1}, Case{5, -1, 2, 0, 1}, Case{5, 4, 2, 2, 2}}) {
    gf_forward_rows(table.data(), model.data(), out.data(), c.nx, c.ny, c.nz, c.begin, c.end);
    gf_adjoint_rows(table.data(), data.data(), out.data(), c.nx, c.ny, c.nz, 0, c.begin, c.end,
                    work.data());
    EXPECT_TRUE(untouched()) << c.nx << " " << c.ny << " " << c.nz << " " << c.begin << " " << c.end;
  }
  gf_forward_rows(nullptr, model.data(), out.data(), 5, 4, 2, 0, 4);
  gf_forward_rows(table.data(), nullptr, out.data(), 5, 4, 2, 0, 4);
  gf_adjoint_rows(table.data(), data.data(), out.data(), 5, 4, 2, 2, 0, 4, work.data());  // cz = nz
  gf_adjoint_rows(table.data(), data.data(), out.data(), 5, 4, 2, -1, 0, 4, work.data());
  gf_adjoint_rows(table.data(), data.data(), out.data(), 5, 4, 2, 0, 0, 4, nullptr);
  gf_mirrored_layer(table.data(), 5, 4, 2, 2, out.data());
  // Layer 1 exists but layer 2 does not, and the whole call must be refused rather than filling
  // the valid part.
  gf_adjoint_layers(table.data(), data.data(), out.data(), 5, 4, 2, 1, 3, work.data());
  gf_adjoint_layers(table.data(), data.data(), out.data(), 5, 4, 2, -1, 1, work.data());
  EXPECT_TRUE(untouched());
  // Overlaps: data within the model, work within the output.
  std::vector<float> both(model);
  // The 20 outputs would occupy elements 3 to 22 of the 40 model values.
  gf_forward_rows(table.data(), both.data(), both.data() + 3, 5, 4, 2, 0, 4);
  EXPECT_TRUE(same_bits(model, both));
  gf_adjoint_rows(table.data(), data.data(), out.data(), 5, 4, 2, 0, 0, 4, out.data() + 10);
  EXPECT_TRUE(untouched());
  // No layer: the rows' sums stay at +0.0.
  gf_forward_rows(table.data(), model.data(), out.data(), 5, 4, 0, 1, 3);
  // Rows 1 and 2 of width 5 are elements 5 to 14. Zero layers is a valid empty sum, so these are
  // written while their neighbours keep the marker.
  for (size_t n = 0; n < out.size(); ++n)
    EXPECT_EQ(bits(out[n]), bits(n >= 5 && n < 15 ? 0.0f : marker)) << n;
}

TEST(RowProductsConcurrency, ThreadsSplittingOneProductGetItsBits) {
  const Mesh m{40, 37, 3};
  const std::vector<float> table = filled_table(m), model = values(m.cells(), 9);
  const std::vector<float> data = values(m.points(), 10);
  std::vector<float> whole(m.points());
  AplusS(table.data(), model.data(), whole.data(), m.nx, m.ny, m.nz);
  std::vector<float> adjoint_whole(m.cells()), work(size_t(2 * m.nx - 1) * (2 * m.ny - 1));
  for (int cz = 0; cz < m.nz; ++cz)
    gf_adjoint_rows(table.data(), data.data(), adjoint_whole.data(), m.nx, m.ny, m.nz, cz, 0, m.ny,
                    work.data());
  for (int threads : {2, 3, 8}) {
    std::vector<float> split(m.points()), adjoint_split(m.cells());
    std::vector<std::thread> pool;
    // t is captured by value because the loop changes it while threads run. The output vectors are
    // shared without a lock, which holds only because the row ranges are disjoint.
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        // One thread's end is the next one's begin, so no row is lost or doubled: 37 rows over 3
        // threads split at 12 and 24.
        const int begin = m.ny * t / threads, end = m.ny * (t + 1) / threads;
        gf_forward_rows(table.data(), model.data(), split.data(), m.nx, m.ny, m.nz, begin, end);
        // The scratch layer must be private to the thread, since concurrent calls would overwrite
        // each other's contents.
        std::vector<float> own(work.size());
        for (int cz = 0; cz < m.nz; ++cz)
          gf_adjoint_rows(table.data(), data.data(), adjoint_split.data(), m.nx, m.ny, m.nz, cz,
                          begin, end, own.data());
      });
    // Joining first makes the threads' writes visible to the comparisons below.
    for (std::thread &t : pool) t.join();
    EXPECT_TRUE(same_bits(whole, split)) << threads;
    EXPECT_TRUE(same_bits(adjoint_whole, adjoint_split)) << threads;
  }
}

}  // namespace
