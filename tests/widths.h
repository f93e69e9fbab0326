// The vector widths that the tests run on this machine, and the setting
// that makes a missing width a failure instead of a skip:
//   GRAVITY_FORWARD_REQUIRE_WIDTH=sse2|avx2|avx512
// says that this machine has that width (and so every narrower one), as a
// CI machine of a known class does; then a test that would skip a width
// because the CPU lacks it fails.
#ifndef GRAVITY_FORWARD_TESTS_WIDTHS_H
#define GRAVITY_FORWARD_TESTS_WIDTHS_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "dispatch/cpu_features.h"

constexpr gravity_forward::SimdLevel kAllWidths[] = {gravity_forward::SimdLevel::kSse2,
                                                     gravity_forward::SimdLevel::kAvx2,
                                                     gravity_forward::SimdLevel::kAvx512};

// The width that GRAVITY_FORWARD_REQUIRE_WIDTH names, -1 when it is unset;
// a value that names no width is a failure of the calling test.
inline int required_width() {
  const char *value = std::getenv("GRAVITY_FORWARD_REQUIRE_WIDTH");
  if (value == nullptr || *value == '\0') return -1;
  for (gravity_forward::SimdLevel level : kAllWidths)
    if (std::strcmp(value, gravity_forward::simd_level_name(level)) == 0)
      return static_cast<int>(level);
  ADD_FAILURE() << "GRAVITY_FORWARD_REQUIRE_WIDTH=" << value
                << " names no width; expected sse2, avx2 or avx512";
  return -1;
}

// True when this CPU runs `level`. When it does not, but the setting above
// requires it, the calling test fails.
inline bool width_runs_here(gravity_forward::SimdLevel level) {
  if (gravity_forward::simd_level_available(level)) return true;
  if (static_cast<int>(level) <= required_width())
    ADD_FAILURE() << gravity_forward::simd_level_name(level)
                  << " is required by GRAVITY_FORWARD_REQUIRE_WIDTH but this CPU lacks it";
  return false;
}

#endif
