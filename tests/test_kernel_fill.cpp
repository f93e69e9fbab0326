// The kernel table filled across vector lanes, at every width this CPU
// supports, holds in every entry the bits of that entry's own scalar cell
// response (any NaN for a NaN), over meshes and geometries that include the
// degenerate ones.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "gravity_forward.h"
#include "kernel_fill/kernel_fill.h"
#include "float_bits.h"
#include "widths.h"

using namespace gravity_forward;

namespace {

struct Geometry {
  int nx, ny, nz;
  float dx, dy, dz, height;
  const char *what;
};

const Geometry kGeometries[] = {
    {1, 1, 1, 1, 1, 1, 1, "one entry"},
    {3, 2, 2, 1, 1, 1, 1, "30 entries: not a multiple of any width"},
    {2, 2, 2, 1, 1, 1, 1, "18 entries of the unit mesh"},
    {7, 5, 3, 0.1f, 0.1f, 0.1f, 0.25f, "dx = 0.1: bounds of neighbours differ"},
    {6, 6, 4, 1, 1, 1, 0, "height 0: top corners at the point's depth"},
    {5, 4, 3, 1, 1, 1, -1, "negative height: point on a bottom face"},
    {5, 4, 3, 1, 1, 1, -0.5f, "point at cell centres"},
    {4, 4, 2, 0, 1, 1, 1, "zero dx"},
    {4, 4, 2, 1, 1, 0, 1, "zero dz"},
    {4, 3, 2, 0, 0, 0, 0, "all sizes and height zero: NaN"},
    {3, 3, 2, 2, 1, 0.5f, 1, "unequal cell sizes"},
    {9, 2, 1, 1000, 1, 1, 1, "huge x offsets: R + X rounds to 0"},
    {2, 9, 1, 1, 4096, 1, 1, "huge y offsets"},
    {3, 3, 2, 3e37f, 3e37f, 3e37f, 1, "overflowing squares: inf and NaN"},
    {2, 2, 2, __builtin_inff(), 1, 1, 1, "infinite dx"},
    {2, 2, 2, 1, 1, 1, __builtin_nanf(""), "NaN height"},
    {50, 3, 20, 1, 1, 1, 1, "long rows, 20 layers"},
    {3, 1, 37, 0.5f, 2, 0.25f, 3, "many thin layers"},
    // Bounds of neighbours coincide fully, partly or not at all.
    {6, 7, 5, 0.5f, 0.5f, 0.5f, 1, "dx = dy = dz = 0.5: every bound shared"},
    {5, 6, 4, 2, 2, 2, 0.5f, "dx = dy = dz = 2: every bound shared"},
    {8, 6, 9, 0.1f, 0.1f, 0.1f, 0.05f, "size 0.1: some bounds shared"},
    {6, 8, 7, 0.05f, 0.05f, 0.05f, 1, "size 0.05: some bounds shared"},
    {7, 7, 6, 0.3f, 0.3f, 0.3f, 0.2f, "size 0.3: some bounds shared"},
    {5, 5, 5, 1.0f / 3, 0.7f, 1.1f, 0.4f, "unequal sizes, some bounds shared"},
    {5, 6, 4, -1, -0.5f, 0.1f, 1, "negative sizes"},
    {6, 5, 4, 16777216.0f, 1.2345679f, 1e8f, 1, "sizes 2^24, 1.2345679 and 1e8"},
    {6, 6, 3, 1.0000001f, 0.99999994f, 3.0000002f, 1, "sizes just off integers"},
    {4, 4, 3, 1e-40f, 1e-40f, 1e-40f, 1e-40f, "subnormal sizes"},
    // Shapes: one entry per axis, one row, one column.
    {1, 1, 1, 0.1f, 0.1f, 0.1f, 1, "one entry, size 0.1"},
    {1, 17, 1, 1, 1, 1, 1, "1 x n"},
    {17, 1, 1, 1, 1, 1, 1, "n x 1"},
    {1, 1, 60, 0.5f, 0.5f, 0.5f, 1, "one column of 60 layers"},
    // More cells than one block of shared corner terms along y, along z, or
    // both, so that the edges between blocks are crossed.
    {2, 700, 1, 1, 1, 1, 1, "1399 y offsets, one layer"},
    {2, 300, 3, 0.1f, 0.1f, 0.1f, 1, "599 y offsets, three layers, size 0.1"},
    {2, 40, 100, 1, 1, 1, 1, "79 y offsets, 100 layers"},
    {2, 3, 1100, 1, 1, 1, 1, "1100 layers: more than one block along z"},
    {3, 30, 70, 0.1f, 0.1f, 0.1f, 0.5f, "59 x 70, size 0.1"},
    {2, 600, 2, 1, 1, 0, 1, "zero dz: one z bound per block"},
};

TEST(KernelFill, EveryWidthGivesEachEntryTheBitsOfItsOwnScalarCall) {
  for (const Geometry &g : kGeometries) {
    const int n = static_cast<int>(kernel_table_length(g.nx, g.ny, g.nz));
    std::vector<float> scalar(n);
    for (int i = 1 - g.nx; i < g.nx; ++i)
      for (int j = 1 - g.ny; j < g.ny; ++j)
        for (int k = 0; k < g.nz; ++k)
          scalar[kernel_index(i, j, k, g.nx, g.ny, g.nz)] =
              gbox5_va(i, j, k, g.nx, g.ny, g.nz, g.dx, g.dy, g.dz, g.height);
    std::vector<float> filled(n);
    fill_kernel_entries_scalar(filled.data(), g.nx, g.ny, g.nz, g.dx, g.dy, g.dz, g.height);
    for (int e = 0; e < n; ++e)
      ASSERT_TRUE(same_result(scalar[e], filled[e])) << g.what << " scalar fill, entry " << e;
    for (SimdLevel level : kAllWidths) {
      if (!width_runs_here(level)) continue;
      std::vector<float> table(n + 16, -1234.5f);  // the tail must stay untouched
      fill_kernel_entries_at(level, table.data(), g.nx, g.ny, g.nz, g.dx, g.dy, g.dz, g.height);
      for (int e = 0; e < n; ++e)
        ASSERT_TRUE(same_result(scalar[e], table[e]))
            << g.what << ", width " << static_cast<int>(level) << ", entry " << e;
      for (int e = n; e < n + 16; ++e) ASSERT_EQ(-1234.5f, table[e]) << g.what;
      // Each way of filling, whether or not the choice above took it.
      for (bool shared : {false, true}) {
        std::vector<float> way(n + 16, -1234.5f);
        if (shared) {
          fill_kernel_entries_shared_at(level, way.data(), g.nx, g.ny, g.nz, g.dx, g.dy, g.dz,
                                        g.height);
        } else {
          fill_kernel_entries_per_entry_at(level, way.data(), g.nx, g.ny, g.nz, g.dx, g.dy,
                                           g.dz, g.height);
        }
        for (int e = 0; e < n; ++e)
          ASSERT_TRUE(same_result(scalar[e], way[e]))
              << g.what << (shared ? ", shared" : ", per entry") << " fill, width "
              << static_cast<int>(level) << ", entry " << e;
        for (int e = n; e < n + 16; ++e) ASSERT_EQ(-1234.5f, way[e]) << g.what;
      }
    }
  }
}

// The per-entry fill's index arithmetic at the top of the addressable range:
// the last batches of tables of up to 2^31 - 1 entries, filled through the
// same code as the whole table (its index then passes 2^31 - 16), without
// the 8 GiB table. A start inside a small table checks where the fill of a
// part begins.
TEST(KernelFill, PerEntryFillReachesTheLastEntriesOfTheLargestTables) {
  struct Mesh {
    int nx, ny, nz;
  };
  const Mesh meshes[] = {
      {1 << 30, 1, 1}, {1, 1 << 30, 1}, {1, 1, 2147483647}, {3, 3, 85899345}, {4, 5, 2}};
  const float dx = 0.001f, dy = 0.002f, dz = 1.0f, height = 1.0f;
  const SimdLevel widest = detect_simd_level();
  for (const Mesh &m : meshes) {
    const int64_t total = kernel_table_length(m.nx, m.ny, m.nz);
    ASSERT_LE(total, int64_t(2147483647));
    // A multiple of every width: the batches fall as in the whole fill.
    const int64_t first = total < 64 ? 16 : (total - 1) / 16 * 16 - 32;
    const int count = static_cast<int>(total - first);
    std::vector<float> expected(count);
    for (int n = 0; n < count; ++n) {
      const int64_t index = first + n;
      const int k = static_cast<int>(index % m.nz);
      const int j = static_cast<int>(index / m.nz % (2 * int64_t(m.ny) - 1)) + 1 - m.ny;
      const int i = static_cast<int>(index / m.nz / (2 * int64_t(m.ny) - 1)) + 1 - m.nx;
      ASSERT_EQ(index, kernel_index(i, j, k, m.nx, m.ny, m.nz));
      expected[n] = gbox5_va(i, j, k, m.nx, m.ny, m.nz, dx, dy, dz, height);
    }
    for (SimdLevel level : {SimdLevel::kSse2, SimdLevel::kAvx2, SimdLevel::kAvx512}) {
      if (static_cast<int>(level) > static_cast<int>(widest)) continue;
      std::vector<float> tail(count + 16, -1234.5f);
      fill_kernel_entries_from_at(level, tail.data(), first, m.nx, m.ny, m.nz, dx, dy, dz,
                                  height);
      for (int n = 0; n < count; ++n)
        ASSERT_TRUE(same_result(expected[n], tail[n]))
            << m.nx << " x " << m.ny << " x " << m.nz << ", width " << static_cast<int>(level)
            << ", entry " << first + n;
      for (int n = count; n < count + 16; ++n) ASSERT_EQ(-1234.5f, tail[n]);
    }
  }
}

TEST(KernelFill, DegenerateGeometriesReallyReachInfinityAndNaN) {
  // Guards the table above: the degenerate rows exercise non-finite lanes.
  std::vector<float> t(static_cast<size_t>(kernel_table_length(3, 3, 2)));
  forward_va(t.data(), 3, 3, 2, 3e37f, 3e37f, 3e37f, 1);
  int nonfinite = 0;
  for (float v : t) nonfinite += !isfinite(v);
  EXPECT_GT(nonfinite, 0);
  std::vector<float> u(static_cast<size_t>(kernel_table_length(4, 3, 2)));
  forward_va(u.data(), 4, 3, 2, 0, 0, 0, 0);
  EXPECT_TRUE(isnan(u[0]));
}

TEST(KernelFill, LargeGeometriesCrossBlocksOfSharedCornerTerms) {
  // Guards the table above: its large meshes need several blocks along y,
  // along z, or both. The first block's cells along each axis:
  struct Case {
    int ny, nz;
    float dy, dz;
    bool y_split, z_split;
  };
  const Case cases[] = {
      {700, 1, 1, 1, true, false},         {300, 3, 0.1f, 0.1f, true, false},
      {40, 100, 1, 1, true, true},         {3, 1100, 1, 1, false, true},
      {30, 70, 0.1f, 0.1f, true, true},    {600, 2, 1, 0, true, false},
  };
  for (const Case &c : cases) {
    BlockBounds zb, yb;
    zb.collect(0, c.nz - 1, c.dz, kSharedBlockCells, shared_block_z_values(c.ny));
    yb.collect(1 - c.ny, c.ny - 1, c.dy, kSharedBlockCells, shared_block_y_values(zb.count));
    EXPECT_EQ(c.z_split, zb.cells < c.nz) << c.ny << " x " << c.nz;
    EXPECT_EQ(c.y_split, yb.cells < 2 * c.ny - 1) << c.ny << " x " << c.nz;
    EXPECT_LE(yb.count * zb.count, kSharedPlanePoints);
  }
}

// The block sizes of the shared fill stay defined for the widest y axis an
// addressable table can have (ny = 2^30 with nx = nz = 1).
TEST(KernelFill, SharedBlockSizesHoldForTheWidestYAxis) {
  EXPECT_EQ(kSharedPlanePoints / 32, shared_block_z_values(1 << 30));
  EXPECT_EQ(kSharedPlanePoints / 32, shared_block_z_values(16));
  EXPECT_EQ(kSharedPlanePoints / 2, shared_block_z_values(1));
}

TEST(KernelFill, SharedCornerTermsAreTakenWhenTheyPay) {
  struct Case {
    int nx, ny, nz;
    float dx, dy, dz, height;
    int lanes;
    bool shared;
  };
  const Case cases[] = {
      {20, 20, 10, 1, 1, 1, 1, 16, true},
      {20, 20, 10, 0.5f, 0.5f, 0.5f, 0, 8, true},
      {20, 20, 10, 2, 2, 2, -1, 4, true},
      {20, 20, 10, 0.1f, 0.1f, 0.1f, 1, 16, true},
      {1, 1, 1, 1, 1, 1, 1, 16, true},  // two planes of one vector, not eight
      {3, 1, 37, 0.5f, 2, 0.25f, 3, 16, true},
      // A single row: planes of four corner terms fill few lanes.
      {50, 1, 1, 1, 1, 1, 1, 16, false},
      {50, 1, 1, 0.3f, 0.3f, 0.3f, 1, 4, false},
      // Non-finite sizes or height: every corner term its own.
      {20, 20, 10, __builtin_inff(), 1, 1, 1, 16, false},
      {20, 20, 10, 1, 1, __builtin_nanf(""), 1, 16, false},
      {20, 20, 10, 1, 1, 1, -__builtin_inff(), 16, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.shared, shared_corners_pay(c.nx, c.ny, c.nz, c.dx, c.dy, c.dz, c.height,
                                           c.lanes))
        << c.nx << " x " << c.ny << " x " << c.nz << ", " << c.dx << " " << c.dy << " "
        << c.dz << " " << c.height << ", " << c.lanes << " lanes";
}

// A part of the table (a run of x offsets and of layers, into a table of
// that many layers) holds, at every width and by either way of filling, the
// bits the whole table has there, and nothing of the part outside its x
// offsets is written: the parts a host fills on its threads, or layer by
// layer, make the one-call table.
TEST(KernelFill, EveryPartHasTheBitsOfTheWholeTable) {
  for (const Geometry &g : kGeometries) {
    if (kernel_table_length(g.nx, g.ny, g.nz) > 20000) continue;  // the cuts below are per entry
    std::vector<float> whole(static_cast<size_t>(kernel_table_length(g.nx, g.ny, g.nz)));
    fill_kernel_entries_scalar(whole.data(), g.nx, g.ny, g.nz, g.dx, g.dy, g.dz, g.height);
    const int k_cuts[][2] = {{0, g.nz}, {0, 1}, {g.nz - 1, g.nz}, {g.nz / 2, g.nz}};
    const int i_cuts[][2] = {{1 - g.nx, g.nx}, {1 - g.nx, 1}, {0, g.nx}, {g.nx - 1, g.nx}};
    for (SimdLevel level : kAllWidths) {
      if (!width_runs_here(level)) continue;
      for (const auto &kc : k_cuts) {
        const int layers = kc[1] - kc[0];
        if (layers <= 0) continue;
        for (const auto &ic : i_cuts) {
          for (bool shared : {false, true}) {
            std::vector<float> part(static_cast<size_t>(kernel_table_length(g.nx, g.ny, layers)),
                                    -1234.5f);
            if (level == SimdLevel::kAvx512) {
              fill_kernel_part_avx512(part.data(), g.nx, g.ny, ic[0], ic[1], kc[0], kc[1], g.dx,
                                      g.dy, g.dz, g.height, shared);
            } else if (level == SimdLevel::kAvx2) {
              fill_kernel_part_avx2(part.data(), g.nx, g.ny, ic[0], ic[1], kc[0], kc[1], g.dx,
                                    g.dy, g.dz, g.height, shared);
            } else {
              fill_kernel_part_sse2(part.data(), g.nx, g.ny, ic[0], ic[1], kc[0], kc[1], g.dx,
                                    g.dy, g.dz, g.height, shared);
            }
            for (int i = 1 - g.nx; i < g.nx; ++i)
              for (int j = 1 - g.ny; j < g.ny; ++j)
                for (int k = kc[0]; k < kc[1]; ++k) {
                  const float got = part[kernel_index(i, j, k - kc[0], g.nx, g.ny, layers)];
                  if (i >= ic[0] && i < ic[1]) {
                    ASSERT_TRUE(same_result(whole[kernel_index(i, j, k, g.nx, g.ny, g.nz)], got))
                        << g.what << ", width " << static_cast<int>(level) << ", i " << i
                        << ", j " << j << ", k " << k << (shared ? ", shared" : ", per entry");
                  } else {
                    ASSERT_EQ(-1234.5f, got) << g.what << ": written outside the part";
                  }
                }
          }
        }
      }
    }
  }
}

TEST(KernelFill, ForwardVaUsesTheVectorFill) {
  const int nx = 20, ny = 20, nz = 20;
  std::vector<float> a(static_cast<size_t>(kernel_table_length(nx, ny, nz)));
  std::vector<float> b(a.size());
  forward_va(a.data(), nx, ny, nz, 1, 1, 1, 1);
  fill_kernel_entries_at(detect_simd_level(), b.data(), nx, ny, nz, 1, 1, 1, 1);
  EXPECT_EQ(0, memcmp(a.data(), b.data(), a.size() * sizeof(float)));
}

}  // namespace
