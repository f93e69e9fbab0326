// The accurate fill at its internal switches and limits: counts that the
// size check refuses (products that overflow 64 bits among them), the last
// entries of the longest columns and of the widest tables (the layer counter
// passes 2^31 - 1 on the way) at every width, the batches of layers at
// every length around each width's, the switch between the beside and the
// below key, the mirrored copies at the edges of the table, and sizes and
// heights outside the bound's domain. Values are checked against MPFR where
// the bound applies.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "exact_cell.h"
#include "ext/accurate_expansion.h"
#include "ext/accurate_table.h"
#include "gravity_forward_ext.h"
#include "widths.h"

namespace ext = gravity_forward_ext;
using gravity_forward::SimdLevel;
using gravity_forward_test::ExactCell;

namespace {

constexpr float kMark = -1234.5f;

bool same_result(float a, float b) {
  return memcmp(&a, &b, sizeof a) == 0 || (isnan(a) && isnan(b));
}

// Counts that describe no table 32-bit indices can address: nothing is
// written, however the length overflows (nx and ny of 1.6e9 each overflow
// the 64-bit product of the two widths).
TEST(AccurateLimits, CountsBeyondTheIndexRangeWriteNothing) {
  const int cases[][3] = {
      {1600000000, 1600000000, 1}, {INT_MAX, INT_MAX, 4}, {INT_MAX, INT_MAX, INT_MAX},
      {(1 << 30) + 1, 1, 1},       {1, (1 << 30) + 1, 1}, {2, 2, 238609295},
      {3, 1431655766, 1},          {0, 5, 5},             {5, -1, 5},
      {5, 5, INT_MIN},             {INT_MIN, INT_MIN, 1},
  };
  std::vector<float> marked(64, kMark);
  for (const auto &c : cases) {
    EXPECT_EQ(0, ext::accurate_table(marked.data(), c[0], c[1], c[2], 1, 1, 1, 1, 0.00667))
        << c[0] << " x " << c[1] << " x " << c[2];
    gf_accurate_table(marked.data(), c[0], c[1], c[2], 1, 1, 1, 1);
    gf_accurate_table_scaled(marked.data(), c[0], c[1], c[2], 1, 1, 1, 1, 2.0);
  }
  for (float v : marked) ASSERT_EQ(kMark, v);
}

// The last entries of tables of 2^31 - 1 entries (and one of 3 x 3 x nz just
// under it), through the fill's own column code at every width, without
// the 8 GiB table: each within 1 ulp of MPFR, the same bits at every width,
// nothing written past the column's end.
TEST(AccurateLimits, LastEntriesOfTheLargestTables) {
  struct Case {
    int nx, ny, nz, i, j;
    float dx, dy, dz, height;
  };
  const Case cases[] = {
      {1, 1, INT_MAX, 0, 0, 1, 1, 1, 0},
      {1, 1, INT_MAX, 0, 0, 1e-6f, 1, 1e-3f, 0},
      {3, 3, 238609294, 2, 2, 1, 1, 1, 0.5f},
      {1 << 30, 1, 1, (1 << 30) - 1, 0, 1, 1, 1, 0},
      {1, 1 << 30, 1, 0, (1 << 30) - 1, 0.001f, 0.002f, 1, 1},
  };
  ExactCell exact;
  for (const Case &c : cases) {
    const int64_t count = c.nz < 40 ? c.nz : 40;
    const int64_t first = static_cast<int64_t>(c.nz) - count;
    std::vector<float> reference;
    for (SimdLevel level : kAllWidths) {
      if (!width_runs_here(level)) continue;
      std::vector<float> tail(count + 16, kMark);
      ext::accurate_column_at(level, tail.data(), c.i, c.j, first, c.nz, c.nx, c.ny, c.nz, c.dx,
                              c.dy, c.dz, c.height, ext::kDefaultScale);
      for (int64_t n = count; n < count + 16; ++n) ASSERT_EQ(kMark, tail[n]);
      tail.resize(count);
      if (reference.empty()) {
        reference = tail;
        for (int64_t n = 0; n < count; ++n) {
          exact.compute(c.i, c.j, static_cast<int>(first + n), c.dx, c.dy, c.dz, c.height,
                        ext::kDefaultScale);
          EXPECT_LE(exact.ulps(tail[n]), 1.0) << c.nx << " x " << c.ny << " x " << c.nz
                                              << ", layer " << first + n;
        }
      }
      EXPECT_EQ(0, memcmp(reference.data(), tail.data(), count * sizeof(float)))
          << c.nx << " x " << c.ny << " x " << c.nz << " at "
          << gravity_forward::simd_level_name(level);
    }
  }
}

// Columns of every length from 1 to 19 layers, and parts of a column that
// start anywhere in a batch, give each entry the bits of the whole table at
// SSE2 (2 lanes), whatever the width: the lanes past a column's end never
// reach a stored entry.
TEST(AccurateLimits, EveryColumnLengthAndStartGivesTheSameBits) {
  const int nx = 3, ny = 2;
  for (int nz = 1; nz <= 19; ++nz) {
    std::vector<float> whole(static_cast<size_t>(2 * nx - 1) * (2 * ny - 1) * nz);
    ext::accurate_table_at(SimdLevel::kSse2, whole.data(), nx, ny, nz, 0.5f, 0.25f, 0.1f, 0.05f,
                           ext::kDefaultScale);
    for (SimdLevel level : kAllWidths) {
      if (!width_runs_here(level)) continue;
      for (int first = 0; first < nz; ++first) {
        std::vector<float> part(nz - first + 1, kMark);
        ext::accurate_column_at(level, part.data(), 2, 1, first, nz, nx, ny, nz, 0.5f, 0.25f,
                                0.1f, 0.05f, ext::kDefaultScale);
        ASSERT_EQ(kMark, part[nz - first]);
        const size_t at = ((2 + nx - 1) * (2 * ny - 1) + (1 + ny - 1)) * static_cast<size_t>(nz);
        ASSERT_EQ(0, memcmp(&whole[at + first], part.data(), (nz - first) * sizeof(float)))
            << "nz " << nz << " from " << first << " at "
            << gravity_forward::simd_level_name(level);
      }
    }
  }
}

// The fill takes its key from the horizontal distance when the cell is at
// least half as far beside the point as it is away (4 ch^2 >= r^2), from the
// distance otherwise; the entries closest to that switch, on both sides,
// within 1 ulp.
TEST(AccurateLimits, BothSidesOfTheBesideSwitchWithinOneUlp) {
  const float sizes[][4] = {{1, 1, 1, 0}, {0.1f, 0.1f, 0.1f, 0.05f}, {1, 2, 0.5f, 3}};
  ExactCell exact;
  for (const auto &sz : sizes) {
    const int nx = 60, ny = 60, nz = 60;
    std::vector<float> table(static_cast<size_t>(2 * nx - 1) * (2 * ny - 1) * nz);
    gf_accurate_table(table.data(), nx, ny, nz, sz[0], sz[1], sz[2], sz[3]);
    int checked[2] = {0, 0};
    for (int i = 0; i < nx; i += 2)
      for (int j = 0; j < ny; j += 3)
        for (int k = 0; k < nz; ++k) {
          const double cx = i * double(sz[0]), cy = j * double(sz[1]);
          const double cz = sz[3] + (k + 0.5) * sz[2];
          const double ch2 = cx * cx + cy * cy, r2 = ch2 + cz * cz;
          if (fabs(4 * ch2 / r2 - 1) > 0.02) continue;
          ++checked[4 * ch2 >= r2];
          exact.compute(i, j, k, sz[0], sz[1], sz[2], sz[3], ext::kDefaultScale);
          const size_t at = ((i + nx - 1) * size_t(2 * ny - 1) + (j + ny - 1)) * nz + k;
          EXPECT_LE(exact.ulps(table[at]), 1.0) << i << ", " << j << ", " << k;
        }
    EXPECT_GT(checked[0], 5);
    EXPECT_GT(checked[1], 5);
  }
}

// Every mirrored entry has the bits of its offset with i, j >= 0, along the
// edges of the table (i or j zero, the largest offsets) too, for a line, a
// single column and a full mesh.
TEST(AccurateLimits, MirroredEntriesHaveTheSameBits) {
  const int meshes[][3] = {{1, 1, 3}, {5, 1, 2}, {1, 4, 2}, {6, 5, 3}};
  for (const auto &m : meshes) {
    const int nx = m[0], ny = m[1], nz = m[2];
    std::vector<float> t(static_cast<size_t>(2 * nx - 1) * (2 * ny - 1) * nz, kMark);
    gf_accurate_table(t.data(), nx, ny, nz, 0.3f, 0.7f, 0.2f, 0.1f);
    auto at = [&](int i, int j, int k) {
      return t[((i + nx - 1) * size_t(2 * ny - 1) + (j + ny - 1)) * nz + k];
    };
    for (int i = 1 - nx; i < nx; ++i)
      for (int j = 1 - ny; j < ny; ++j)
        for (int k = 0; k < nz; ++k) {
          ASSERT_NE(kMark, at(i, j, k));
          ASSERT_TRUE(same_result(at(abs(i), abs(j), k), at(i, j, k))) << i << ", " << j;
        }
  }
}

// Lengths far from 1 (the fill's coefficients hold up to the sixth power
// of a size squared: a depth of 2^105 overflowed them to NaN; sizes of
// 1e-30 would underflow them): every entry of small tables within 1 ulp.
TEST(AccurateLimits, LengthsFarFromOneWithinOneUlp) {
  const float cases[][4] = {{0x1.c5p+3f, 0x1.13p+12f, 0x1.00144p+105f, 0x1.64p+27f},
                            {1e30f, 1e30f, 1e30f, 0},
                            {1e-30f, 1e-30f, 1e-30f, 0},
                            {1e-30f, 2e-30f, 1e-31f, 1e-30f},
                            {1e-36f, 1e-36f, 1e-36f, 1e-20f},
                            {1, 1, 1, 1e30f},
                            {1e20f, 1e-5f, 1e20f, 0}};
  const int nx = 7, ny = 6, nz = 9;
  ExactCell exact;
  for (const auto &c : cases) {
    std::vector<float> t(static_cast<size_t>(2 * nx - 1) * (2 * ny - 1) * nz);
    gf_accurate_table(t.data(), nx, ny, nz, c[0], c[1], c[2], c[3]);
    double worst = 0;
    for (int i = 0; i < nx; ++i)
      for (int j = 0; j < ny; ++j)
        for (int k = 0; k < nz; ++k) {
          exact.compute(i, j, k, c[0], c[1], c[2], c[3], ext::kDefaultScale);
          const float got = t[((i + nx - 1) * size_t(2 * ny - 1) + (j + ny - 1)) * nz + k];
          worst = std::max(worst, exact.ulps(got));
        }
    EXPECT_LE(worst, 1.0) << c[0] << " x " << c[1] << " x " << c[2] << ", height " << c[3];
  }
}

// Sizes and heights outside the bound's domain (zero, negative, subnormal,
// huge, infinite, NaN): every entry written, nothing past the table, no
// trap; a NaN gives NaN everywhere.
TEST(AccurateLimits, SizesOutsideTheDomainStayInsideTheTable) {
  const float inf = INFINITY, nan = NAN;
  const float cases[][4] = {{0, 1, 1, 1},       {1, 1, 0, 0},         {-1, 1, 1, 1},
                            {1, 1, 1, -0.5f},   {1e-45f, 1, 1, 0},    {3e38f, 1, 1, 1},
                            {1, 1, 3e38f, 0},   {inf, 1, 1, 1},       {1, 1, 1, inf},
                            {nan, 1, 1, 1},     {1, 1, 1, nan},       {1e-30f, 1e-30f, 1e-30f, 0}};
  const int nx = 4, ny = 3, nz = 5;
  const size_t n = static_cast<size_t>(2 * nx - 1) * (2 * ny - 1) * nz;
  for (const auto &c : cases) {
    std::vector<float> t(n + 8, kMark);
    gf_accurate_table(t.data(), nx, ny, nz, c[0], c[1], c[2], c[3]);
    for (size_t e = n; e < n + 8; ++e) ASSERT_EQ(kMark, t[e]);
    for (size_t e = 0; e < n; ++e) {
      ASSERT_NE(kMark, t[e]) << e;
      if (isnan(c[0]) || isnan(c[3])) ASSERT_TRUE(isnan(t[e])) << e;
    }
  }
}

}  // namespace
