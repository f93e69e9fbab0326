// The run-time choice of vector width: the width found is the one that the
// compiler's own CPU checks report, each width's entry point runs that
// width's code, the library's paths run the widest width, and a width that
// the setting GRAVITY_FORWARD_REQUIRE_WIDTH requires is present.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_fill/kernel_fill.h"
#include "sensitivity/forward_product.h"
#include "sensitivity/sensitivity.h"
#include "widths.h"

namespace gf = gravity_forward;

namespace {

// The widest width by the compiler's CPU builtins, which read cpuid and the
// operating system's saved register state on their own.
gf::SimdLevel level_by_compiler() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
    return gf::SimdLevel::kAvx512;
  if (__builtin_cpu_supports("avx2")) return gf::SimdLevel::kAvx2;
  return gf::SimdLevel::kSse2;
}

TEST(Dispatch, WidestWidthIsTheOneTheCpuReports) {
  EXPECT_STREQ(gf::simd_level_name(level_by_compiler()),
               gf::simd_level_name(gf::detect_simd_level()));
}

TEST(Dispatch, RequiredWidthIsPresent) {
  const int required = required_width();
  if (required < 0) GTEST_SKIP() << "GRAVITY_FORWARD_REQUIRE_WIDTH is not set";
  EXPECT_LE(required, static_cast<int>(gf::detect_simd_level()))
      << "this CPU's widest width is " << gf::simd_level_name(gf::detect_simd_level());
}

// Each width's product and fills report the lanes of the code that ran, so
// that a choice that reaches another width's code shows, though the bits
// are the same.
TEST(Dispatch, EachWidthRunsItsOwnCode) {
  const int nx = 9, ny = 4, nz = 2;
  std::vector<float> table(size_t(gf::kernel_table_length(nx, ny, nz)), 0.5f);
  std::vector<float> model(size_t(nx) * ny * nz, 1.0f), data(size_t(nx) * ny);
  for (gf::SimdLevel level : kAllWidths) {
    if (!width_runs_here(level)) continue;
    const int lanes = gf::simd_lanes(level);
    const char *name = gf::simd_level_name(level);
    EXPECT_EQ(lanes, gf::forward_product_at(level, table.data(), model.data(), data.data(), nx,
                                            ny, nz, 0, ny))
        << name;
    EXPECT_EQ(lanes, gf::forward_product_at(level, table.data(), model.data(), data.data(), nx,
                                            ny, nz, 1, 3, gf::ZeroColumns::kCompute))
        << name;
    EXPECT_EQ(lanes, gf::fill_kernel_entries_per_entry_at(level, table.data(), nx, ny, nz, 1, 1,
                                                          1, 1))
        << name;
    EXPECT_EQ(lanes, gf::fill_kernel_entries_shared_at(level, table.data(), nx, ny, nz, 1, 1, 1,
                                                       1))
        << name;
  }
}

// What the exports run: the widest width, or the row path for a row too
// long for the line buffer.
TEST(Dispatch, TheLibraryRunsTheWidestWidth) {
  const int widest = gf::simd_lanes(level_by_compiler());
  struct Case {
    int nx, ny, nz, lanes;
  };
  const Case cases[] = {{9, 4, 2, widest}, {1, 30, 1, widest}, {5000, 1, 1, 1}};
  for (const Case &c : cases) {
    std::vector<float> table(size_t(gf::kernel_table_length(c.nx, c.ny, c.nz)), 0.5f);
    std::vector<float> model(size_t(c.nx) * c.ny * c.nz, 1.0f), data(size_t(c.nx) * c.ny);
    EXPECT_EQ(c.lanes, gf::forward_product_row_range(table.data(), model.data(), data.data(),
                                                     c.nx, c.ny, c.nz, 0, c.ny))
        << c.nx << " x " << c.ny << " x " << c.nz;
  }
  std::vector<float> table(size_t(gf::kernel_table_length(6, 5, 3)));
  for (float size : {1.0f, __builtin_inff()})  // shared and per-entry fill
    EXPECT_EQ(widest, gf::fill_kernel_entries(table.data(), 6, 5, 3, size, 1, 1, 1)) << size;
}

}  // namespace
