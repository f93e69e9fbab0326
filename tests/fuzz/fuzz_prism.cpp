// Fuzz harness for the prism functions: random floats, every special value
// included, through gbox1 to gbox5_va. Besides running clean under the
// sanitizers, every input must satisfy the exact laws of the corner sum:
//   - swapping one bound pair of gbox4 negates the result bit for bit (a NaN
//     stays a NaN; a +0.0 result stays a zero, +0.0 when the two terms that
//     cancel have the same bits), swapping two pairs restores it;
//   - exchanging x and y (point and corner) gives the same gbox1 bits;
//   - equal bounds on one axis give exactly +0.0 when the corner terms that
//     meet there are finite;
//   - each level is its two calls of the level below, subtracted in order;
//   - gbox5_va does not depend on nx, ny and nz.
#include <gravity_forward.h>

#include "fuzz_support.h"

namespace {

using fuzz::bits;
using fuzz::fail;
using fuzz::is_nan;

constexpr uint32_t kSign = 0x80000000u;

// r2 is r negated by a swapped bound pair.
void check_negated(float r, float r2, const char *what) {
  if (is_nan(r) != is_nan(r2)) fail(what, bits(r), bits(r2));
  if (is_nan(r)) return;
  if (bits(r) == 0) {
    // a - b = +0 in both orders when a and b have the same bits, the usual
    // case; but a corner term can underflow to -0 in the final scaling, and
    // then +0 - (-0) = +0 while -0 - (+0) = -0. Either zero is right.
    if (r2 != 0.0f) fail(what, bits(r), bits(r2));
    return;
  }
  if (bits(r2) != (bits(r) ^ kSign)) fail(what, bits(r), bits(r2));
}

// Same bits, or both NaN. IEEE 754 leaves the sign and payload of a NaN
// result open, and the compiler may commute the operands of an addition or
// fold a negation, so a NaN is compared as a NaN; every other value,
// zeros included, is compared bit for bit.
void check_same(float a, float b, const char *what) {
  if (is_nan(a) && is_nan(b)) return;
  if (bits(a) != bits(b)) fail(what, bits(a), bits(b));
}

bool finite(float v) { return v - v == 0.0f; }

struct Point {
  float x0, y0, z0;
};

// The four corner terms of the face at depth zc.
bool face_terms_finite(const Point &p, float x1, float x2, float y1, float y2, float zc) {
  return finite(gbox1(p.x0, p.y0, p.z0, x1, y1, zc)) &&
         finite(gbox1(p.x0, p.y0, p.z0, x2, y1, zc)) &&
         finite(gbox1(p.x0, p.y0, p.z0, x1, y2, zc)) &&
         finite(gbox1(p.x0, p.y0, p.z0, x2, y2, zc));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Reader in(data, size);
  const Point p{in.real(), in.real(), in.real()};
  const float x2 = in.real(), x1 = in.real();
  const float y2 = in.real(), y1 = in.real();
  const float z2 = in.real(), z1 = in.real();
  const float x0 = p.x0, y0 = p.y0, z0 = p.z0;

  // x/y exchange of the corner term, at two corners.
  check_same(gbox1(x0, y0, z0, x2, y2, z2), gbox1(y0, x0, z0, y2, x2, z2),
             "gbox1 x/y exchange");
  check_same(gbox1(x0, y0, z0, x1, y1, z1), gbox1(y0, x0, z0, y1, x1, z1),
             "gbox1 x/y exchange");

  // The call tree: each level is its two calls of the level below.
  const float e = gbox2(x0, y0, z0, x1, x2, y2, z2);
  check_same(e, gbox1(x0, y0, z0, x2, y2, z2) - gbox1(x0, y0, z0, x1, y2, z2),
                  "gbox2 is gbox1(x2) - gbox1(x1)");
  const float f = gbox3(x0, y0, z0, x1, x2, y1, y2, z2);
  check_same(f, e - gbox2(x0, y0, z0, x1, x2, y1, z2), "gbox3 is gbox2(y2) - gbox2(y1)");
  const float r = gbox4(x0, y0, z0, x2, x1, y2, y1, z2, z1);
  check_same(r, f - gbox3(x0, y0, z0, x1, x2, y1, y2, z1),
                  "gbox4 is gbox3(z2) - gbox3(z1)");
  check_same(r, gbox4(x0, y0, z0, x2, x1, y2, y1, z2, z1), "gbox4 repeatable");

  // Swapped pairs.
  check_negated(r, gbox4(x0, y0, z0, x1, x2, y2, y1, z2, z1), "gbox4 x pair swapped");
  check_negated(r, gbox4(x0, y0, z0, x2, x1, y1, y2, z2, z1), "gbox4 y pair swapped");
  check_negated(r, gbox4(x0, y0, z0, x2, x1, y2, y1, z1, z2), "gbox4 z pair swapped");
  check_negated(e, gbox2(x0, y0, z0, x2, x1, y2, z2), "gbox2 x pair swapped");
  check_negated(f, gbox3(x0, y0, z0, x2, x1, y1, y2, z2), "gbox3 x pair swapped");
  check_negated(f, gbox3(x0, y0, z0, x1, x2, y2, y1, z2), "gbox3 y pair swapped");
  if (r != 0.0f) {
    check_same(r, gbox4(x0, y0, z0, x1, x2, y1, y2, z2, z1), "gbox4 two pairs swapped");
    check_same(r, gbox4(x0, y0, z0, x1, x2, y2, y1, z1, z2), "gbox4 two pairs swapped");
  }

  // Zero thickness on one axis.
  const bool bottom_finite = face_terms_finite(p, x1, x2, y1, y2, z2);
  const bool top_finite = face_terms_finite(p, x1, x2, y1, y2, z1);
  if (bottom_finite && top_finite) {
    check_same(0.0f, gbox4(x0, y0, z0, x2, x2, y2, y1, z2, z1), "gbox4 x1 = x2");
    check_same(0.0f, gbox4(x0, y0, z0, x1, x1, y2, y1, z2, z1), "gbox4 x1 = x2");
    check_same(0.0f, gbox4(x0, y0, z0, x2, x1, y2, y2, z2, z1), "gbox4 y1 = y2");
    check_same(0.0f, gbox4(x0, y0, z0, x2, x1, y1, y1, z2, z1), "gbox4 y1 = y2");
  }
  if (bottom_finite) {
    check_same(0.0f, gbox4(x0, y0, z0, x2, x1, y2, y1, z2, z2), "gbox4 z1 = z2");
    check_same(0.0f, gbox3(x0, y0, z0, x1, x1, y1, y2, z2), "gbox3 x1 = x2");
    check_same(0.0f, gbox3(x0, y0, z0, x1, x2, y2, y2, z2), "gbox3 y1 = y2");
    check_same(0.0f, gbox2(x0, y0, z0, x2, x2, y2, z2), "gbox2 x1 = x2");
  }
  if (top_finite) {
    check_same(0.0f, gbox4(x0, y0, z0, x2, x1, y2, y1, z1, z1), "gbox4 z1 = z2");
  }

  // Mesh cell response: any offsets and layer, any sizes; the counts are
  // never read.
  const int i = in.any_int(), j = in.any_int(), k = in.any_int();
  const float dx = in.real(), dy = in.real(), dz = in.real(), height = in.real();
  const float response = gbox5_va(i, j, k, 1, 1, 1, dx, dy, dz, height);
  const int nx = in.any_int(), ny = in.any_int(), nz = in.any_int();
  check_same(response, gbox5_va(i, j, k, nx, ny, nz, dx, dy, dz, height),
                  "gbox5_va independent of nx, ny, nz");

  // The probe wraps; its result is the low 32 bits of the sum.
  const int v = in.any_int();
  const uint32_t twice = static_cast<uint32_t>(v) * 2u;
  if (static_cast<uint32_t>(test_function(v)) != twice) fail("test_function", v, twice);
  return 0;
}
