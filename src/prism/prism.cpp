// Prism gravity with the library's own logarithm and arctangent. The arithmetic,
// whose grouping fixes the rounding, is in prism_impl.h.
#include "prism/prism.h"

#include "prism/prism_impl.h"

namespace gravity_forward {

float corner_term(float x0, float y0, float z0, float xc, float yc, float zc) {
  return corner_term_with<LibraryMath>(x0, y0, z0, xc, yc, zc);
}

float edge_difference(float x0, float y0, float z0, float x1, float x2, float yc,
                      float zc) {
  return edge_difference_with<LibraryMath>(x0, y0, z0, x1, x2, yc, zc);
}

float face_difference(float x0, float y0, float z0, float x1, float x2, float y1,
                      float y2, float zc) {
  return face_difference_with<LibraryMath>(x0, y0, z0, x1, x2, y1, y2, zc);
}

float prism_attraction(float x0, float y0, float z0, float x2, float x1, float y2,
                       float y1, float z2, float z1) {
  return prism_attraction_with<LibraryMath>(x0, y0, z0, x2, x1, y2, y1, z2, z1);
}

float cell_response(int i, int j, int k, float dx, float dy, float dz, float height) {
  return cell_response_with<LibraryMath>(i, j, k, dx, dy, dz, height);
}

}  // namespace gravity_forward
