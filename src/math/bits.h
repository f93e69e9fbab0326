// The bits of a float or a double and back: the one place that reads a
// floating-point value's representation (by memcpy, which compilers turn
// into a register move).
#ifndef GRAVITY_FORWARD_MATH_BITS_H
#define GRAVITY_FORWARD_MATH_BITS_H

#include <stdint.h>
#include <string.h>

namespace gravity_forward {

inline uint32_t bits_of(float f) {
  uint32_t b;
  memcpy(&b, &f, sizeof b);
  return b;
}
inline uint64_t bits_of(double d) {
  uint64_t b;
  memcpy(&b, &d, sizeof b);
  return b;
}
inline float float_of(uint32_t b) {
  float f;
  memcpy(&f, &b, sizeof f);
  return f;
}
inline double double_of(uint64_t b) {
  double d;
  memcpy(&d, &b, sizeof d);
  return d;
}

}  // namespace gravity_forward

#endif
