// Bit-for-bit comparison of results. A NaN's sign and payload are not part of
// a result: IEEE 754 leaves them open for arithmetic, and a compiler may swap
// the operands of a commutative operation, which picks the other NaN. So two
// NaNs match each other; every other value, signed zeros included, must have
// the same bits.
#ifndef GRAVITY_FORWARD_TESTS_SAME_RESULT_H
#define GRAVITY_FORWARD_TESTS_SAME_RESULT_H

#include <cstdint>
#include <cstring>

inline bool same_result(float expected, float actual) {
  if (expected != expected && actual != actual) return true;
  uint32_t a, b;
  std::memcpy(&a, &expected, sizeof a);
  std::memcpy(&b, &actual, sizeof b);
  return a == b;
}

#endif
