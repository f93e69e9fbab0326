// Prism gravity in single precision. The grouping of every expression below
// fixes the rounding of the result; it must not be rearranged.
#include "prism.h"

#include <math.h>

namespace gravity_forward {

// Evaluates a closed-form expression at the eight corners of a box and combines the values by
// nested differences, along x, then y, then z. cell_response places the box for one grid offset
// and hands its bounds to prism_attraction, which works down to corner_term. No state is kept
// between calls.
float corner_term(float x0, float y0, float z0, float xc, float yc, float zc) {
  const float x = x0 - xc;
  const float y = y0 - yc;
  const float z = z0 - zc;
  const float r = sqrtf((x * x + y * y) + z * z);
  const float a = (-x) * logf(fabsf(r + y));
  const float b = a - y * logf(fabsf(r + x));
  const float q = (x * y) / (z * r);
  const float t = z * atanf(q);
  const float s = t + b;
  // The scaling is done in double, so only the final conversion rounds to float.
  return static_cast<float>(static_cast<double>(s) * kCornerScale);
}

float edge_difference(float x0, float y0, float z0, float x1, float x2, float yc,
                      float zc) {
  const float upper = corner_term(x0, y0, z0, x2, yc, zc);
  const float lower = corner_term(x0, y0, z0, x1, yc, zc);
  return upper - lower;
}

float face_difference(float x0, float y0, float z0, float x1, float x2, float y1,
                      float y2, float zc) {
  // A corner's final sign is plus when an even number of its bounds are lower ones, minus
  // otherwise.
  const float upper = edge_difference(x0, y0, z0, x1, x2, y2, zc);
  const float lower = edge_difference(x0, y0, z0, x1, x2, y1, zc);
  return upper - lower;
}

// Each upper bound comes before its lower one here, the reverse of face_difference; all are
// floats, so the compiler cannot catch a swap.
float prism_attraction(float x0, float y0, float z0, float x2, float x1, float y2,
                       float y1, float z2, float z1) {
  const float bottom = face_difference(x0, y0, z0, x1, x2, y1, y2, z2);
  const float top = face_difference(x0, y0, z0, x1, x2, y1, y2, z1);
  return bottom - top;
}

namespace {

// Centre plus or minus half a cell size, in double, rounded once to float.
inline float upper_bound(float centre, float size) {
  return static_cast<float>(static_cast<double>(centre) +
                            static_cast<double>(size) * kHalf);
}
inline float lower_bound(float centre, float size) {
  return static_cast<float>(static_cast<double>(centre) -
                            static_cast<double>(size) * kHalf);
}

}  // namespace

float cell_response(int i, int j, int k, float dx, float dy, float dz, float height) {
  const float x0 = 0.0f;
  const float y0 = 0.0f;
  // Puts the observation point height beyond the z1 face of layer k = 0: with height 10 and dz 2,
  // z0 is -11 and that face is at -1.
  const float z0 = static_cast<float>(static_cast<double>(-height) -
                                      static_cast<double>(dz) * kHalf);
  // Indices are offsets from the observation point's column and may be negative; i = 3 with dx = 2
  // gives centre 6 and bounds 5 and 7.
  const float xc = static_cast<float>(i) * dx;
  const float yc = static_cast<float>(j) * dy;
  const float zc = static_cast<float>(k) * dz;
  const float x2 = upper_bound(xc, dx);
  const float x1 = lower_bound(xc, dx);
  const float y2 = upper_bound(yc, dy);
  const float y1 = lower_bound(yc, dy);
  const float z2 = upper_bound(zc, dz);
  const float z1 = lower_bound(zc, dz);
  return prism_attraction(x0, y0, z0, x2, x1, y2, y1, z2, z1);
}

}  // namespace gravity_forward
