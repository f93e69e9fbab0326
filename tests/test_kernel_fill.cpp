// The kernel table filled across vector lanes, at every width this CPU
// supports, holds in every entry the bits of that entry's own scalar cell
// response (any NaN for a NaN), over meshes and geometries that include the
// degenerate ones.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "gravity_forward.h"
#include "kernel_fill.h"
#include "same_result.h"

using namespace gravity_forward;

namespace {

uint32_t bits(float f) {
  uint32_t b;
  memcpy(&b, &f, sizeof b);
  return b;
}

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
};

TEST(KernelFill, EveryWidthGivesEachEntryTheBitsOfItsOwnScalarCall) {
  const SimdLevel widest = detect_simd_level();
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
    for (SimdLevel level : {SimdLevel::kSse2, SimdLevel::kAvx2, SimdLevel::kAvx512}) {
      if (static_cast<int>(level) > static_cast<int>(widest)) continue;
      std::vector<float> table(n + 16, -1234.5f);  // the tail must stay untouched
      fill_kernel_entries_at(level, table.data(), g.nx, g.ny, g.nz, g.dx, g.dy, g.dz, g.height);
      for (int e = 0; e < n; ++e)
        ASSERT_TRUE(same_result(scalar[e], table[e]))
            << g.what << ", width " << static_cast<int>(level) << ", entry " << e;
      for (int e = n; e < n + 16; ++e) ASSERT_EQ(-1234.5f, table[e]) << g.what;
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

TEST(KernelFill, ForwardVaUsesTheVectorFill) {
  const int nx = 20, ny = 20, nz = 20;
  std::vector<float> a(static_cast<size_t>(kernel_table_length(nx, ny, nz)));
  std::vector<float> b(a.size());
  forward_va(a.data(), nx, ny, nz, 1, 1, 1, 1);
  fill_kernel_entries_at(detect_simd_level(), b.data(), nx, ny, nz, 1, 1, 1, 1);
  EXPECT_EQ(0, memcmp(a.data(), b.data(), a.size() * sizeof(float)));
}

}  // namespace
