// The prism gravity functions over a choice of logarithm and arctangent.
// `Math` supplies static float log(float) and float atan(float). The library
// itself always uses LibraryMath, its own correctly rounded functions; other
// policies exist only for benchmarks and tests that compare against them.
#ifndef GRAVITY_FORWARD_PRISM_IMPL_H
#define GRAVITY_FORWARD_PRISM_IMPL_H

#include <math.h>

#include "math/cr_math.h"
#include "prism/prism.h"

namespace gravity_forward {

// The library's own correctly rounded logarithm and arctangent.
struct LibraryMath {
  static float log(float x) { return crmath::log_cr(x); }
  static float atan(float x) { return crmath::atan_cr(x); }
};

// Corner term; see corner_term in prism.h. The grouping fixes the rounding.
// The closed form and its sources: prism/corner_terms.h. This float
// evaluation stays its own (the nine exports' bits are defined by it).
template <class Math>
inline float corner_term_with(float x0, float y0, float z0, float xc, float yc, float zc) {
  const float x = x0 - xc;
  const float y = y0 - yc;
  const float z = z0 - zc;
  const float r = sqrtf((x * x + y * y) + z * z);
  const float a = (-x) * Math::log(fabsf(r + y));
  const float b = a - y * Math::log(fabsf(r + x));
  const float q = (x * y) / (z * r);
  const float t = z * Math::atan(q);
  const float s = t + b;
  return static_cast<float>(static_cast<double>(s) * kCornerScale);
}

template <class Math>
inline float edge_difference_with(float x0, float y0, float z0, float x1, float x2, float yc,
                                  float zc) {
  const float upper = corner_term_with<Math>(x0, y0, z0, x2, yc, zc);
  const float lower = corner_term_with<Math>(x0, y0, z0, x1, yc, zc);
  return upper - lower;
}

template <class Math>
inline float face_difference_with(float x0, float y0, float z0, float x1, float x2, float y1,
                                  float y2, float zc) {
  const float upper = edge_difference_with<Math>(x0, y0, z0, x1, x2, y2, zc);
  const float lower = edge_difference_with<Math>(x0, y0, z0, x1, x2, y1, zc);
  return upper - lower;
}

template <class Math>
inline float prism_attraction_with(float x0, float y0, float z0, float x2, float x1, float y2,
                                   float y1, float z2, float z1) {
  const float bottom = face_difference_with<Math>(x0, y0, z0, x1, x2, y1, y2, z2);
  const float top = face_difference_with<Math>(x0, y0, z0, x1, x2, y1, y2, z1);
  return bottom - top;
}

// Centre plus or minus half a cell size, in double, rounded once to float.
inline float cell_upper_bound(float centre, float size) {
  return static_cast<float>(static_cast<double>(centre) + static_cast<double>(size) * kHalf);
}
inline float cell_lower_bound(float centre, float size) {
  return static_cast<float>(static_cast<double>(centre) - static_cast<double>(size) * kHalf);
}

// Depth of the observation point: height above the mesh's top face.
inline float observation_depth(float dz, float height) {
  return static_cast<float>(static_cast<double>(-height) - static_cast<double>(dz) * kHalf);
}

template <class Math>
inline float cell_response_with(int i, int j, int k, float dx, float dy, float dz,
                                float height) {
  const float x0 = 0.0f;
  const float y0 = 0.0f;
  const float z0 = observation_depth(dz, height);
  const float xc = static_cast<float>(i) * dx;
  const float yc = static_cast<float>(j) * dy;
  const float zc = static_cast<float>(k) * dz;
  const float x2 = cell_upper_bound(xc, dx);
  const float x1 = cell_lower_bound(xc, dx);
  const float y2 = cell_upper_bound(yc, dy);
  const float y1 = cell_lower_bound(yc, dy);
  const float z2 = cell_upper_bound(zc, dz);
  const float z1 = cell_lower_bound(zc, dz);
  return prism_attraction_with<Math>(x0, y0, z0, x2, x1, y2, y1, z2, z1);
}

}  // namespace gravity_forward

#endif
