// Prism gravity: the corner term of the closed-form vertical attraction of a
// rectangular prism, its differencing over the eight corners, and the
// response of one mesh cell at its observation point.
#ifndef GRAVITY_FORWARD_PRISM_H
#define GRAVITY_FORWARD_PRISM_H

namespace gravity_forward {

// Scale of every corner term: G = 6.67e-11 m^3 kg^-1 s^-2 times 1e5 mGal per
// m/s^2 times 1e3 m per km, so that lengths in km and densities in kg/m^3 give
// milligals. The double nearest 0.00667 has bit pattern 0x3F7B52007DD44135.
inline constexpr double kCornerScale = 0.00667;

// Half a cell size, applied in double precision when cell bounds and the
// observation depth are formed.
inline constexpr double kHalf = 0.5;

// Corner term at corner (xc, yc, zc) from point (x0, y0, z0), with
// X = x0 - xc, Y = y0 - yc, Z = z0 - zc and R = sqrt(X^2 + Y^2 + Z^2):
//   0.00667 * (Z atan(XY / (ZR)) - X ln|R + Y| - Y ln|R + X|).
// Evaluated literally in single precision, one rounding per operation in the
// order written, then scaled once in double. No term is guarded: degenerate
// corners give the IEEE infinities and NaN that the arithmetic produces.
float corner_term(float x0, float y0, float z0, float xc, float yc, float zc);

// Corner term differenced over the x bounds (x2 minus x1).
float edge_difference(float x0, float y0, float z0, float x1, float x2, float yc,
                      float zc);

// Edge difference differenced over the y bounds (y2 minus y1): the signed sum
// over the four corners of the horizontal face at depth zc.
float face_difference(float x0, float y0, float z0, float x1, float x2, float y1,
                      float y2, float zc);

// Vertical attraction of the prism x1..x2, y1..y2, z1..z2 at unit density:
// face at z2 minus face at z1. Bound pairs come larger bound first.
float prism_attraction(float x0, float y0, float z0, float x2, float x1, float y2,
                       float y1, float z2, float z1);

// Response of the cell with x offset i, y offset j and layer k at the
// observation point (0, 0, -height - dz/2) over column (0, 0).
float cell_response(int i, int j, int k, float dx, float dy, float dz, float height);

}  // namespace gravity_forward

#endif
