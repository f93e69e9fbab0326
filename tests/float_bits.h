// Float results as bits, and their bit-for-bit comparison in the tests.
// A NaN's sign and payload are not part of a result: IEEE 754 leaves them
// open for arithmetic, and a compiler may swap the operands of a commutative
// operation, which picks the other NaN. So two NaNs match each other; every
// other value, signed zeros included, must have the same bits.
#ifndef GRAVITY_FORWARD_TESTS_FLOAT_BITS_H
#define GRAVITY_FORWARD_TESTS_FLOAT_BITS_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "math/bits.h"

inline uint32_t bits(float v) { return gravity_forward::bits_of(v); }

inline bool same_result(float expected, float actual) {
  if (expected != expected && actual != actual) return true;
  return bits(expected) == bits(actual);
}

// Element-wise same_result, naming the first element that differs.
inline ::testing::AssertionResult same_bits(const std::vector<float> &expected,
                                            const std::vector<float> &actual) {
  if (expected.size() != actual.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (size_t n = 0; n < expected.size(); ++n)
    if (!same_result(expected[n], actual[n]))
      return ::testing::AssertionFailure()
             << "element " << n << ": " << expected[n] << " (0x" << std::hex << bits(expected[n])
             << ") vs " << actual[n] << " (0x" << bits(actual[n]) << std::dec << ")";
  return ::testing::AssertionSuccess();
}

#endif
