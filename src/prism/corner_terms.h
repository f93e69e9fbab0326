// The corner terms of a rectangular prism's attraction and gradient tensor:
// the one statement of the closed form, and the double-precision corner
// term that the stations engine (ext/stations.cpp, ext/components.cpp) and
// the accurate table (ext/accurate_table.cpp) evaluate.
//
// Closed form. Let (x, y, z) be a corner of the prism relative to the
// observation point in the frame x east, y north, z down (z the corner's
// depth below the point), r = sqrt(x^2 + y^2 + z^2). The attraction of a
// prism of unit density, G = 1, towards its mass is the integral of
// (x, y, z)/r^3 over the prism; each component is the signed sum over the
// eight corners (+ for an upper bound, - for a lower one on each axis) of
//   gz: Fz = z atan(x y / (z r)) - x ln(y + r) - y ln(x + r)
//   gx: Fx = x atan(y z / (x r)) - y ln(z + r) - z ln(y + r)
//   gy: Fy = y atan(x z / (y r)) - z ln(x + r) - x ln(z + r)
// and the gradient tensor T_ab = d g_a / d b (b a coordinate of the point,
// so T = -d F_a / d b at each corner) of
//   gxx: -atan(y z / (x r))   gyy: -atan(x z / (y r))   gzz: -atan(x y / (z r))
//   gxy: ln(z + r)            gxz: ln(y + r)            gyz: ln(x + r).
// Sources: D. Nagy, G. Papp and J. Benedek (2000), The gravitational
// potential and its derivatives for the prism, J. Geodesy 74:552-560
// (eqs. for g and the second derivatives); D. Plouff (1976), Gravity and
// magnetic fields of polygonal prisms and application to magnetic terrain
// corrections, Geophysics 41:727-741 (the vertical attraction); X. Li and
// M. Chouteau (1998), Three-dimensional gravity modeling in all space,
// Surveys in Geophysics 19:339-368 (the forms valid at every point,
// inside and outside). The signs were checked against quadrature of
// (x, y, z)/r^3 and central differences of the attraction at 30 digits;
// the trace of T vanishes outside the mass and is -4 pi where the point is
// inside (Poisson), which tests/ext/test_components.cpp checks.
//
// Cancellation-free forms (used everywhere below and in the vector lines):
//   ln(t + r) for t < 0 is ln(o / (r - t)), o the sum of the other two
//   squares, since (t + r)(r - t) = o: no cancellation of t against r.
//   A term with a zero factor (x ln(y + r) at x = 0) is zero, also where its
//   logarithm is not finite (the corner's own edge lines).
//   Gradient terms (no factor): at o = 0 and t < 0 (a node on the point's
//   own axis line, beyond it on the negative side) ln(t + r) is taken as
//   -ln(r - t): the dropped ln(o) is the same at both ends of any edge along
//   that line and cancels in the corner sum, unless the point lies on the
//   edge itself, where that component diverges (callers detect it).
//   An arctangent atan(n / d) with n = 0 is 0; with d = 0 (a face through
//   the point's plane) it is +-pi/2 by the sign of n, d taken as +0: the
//   limit of the field from the west, south and above.
//
// The nine exports of the first library keep their own single-precision
// evaluation (prism/prism_impl.h): it is defined by its float operations in
// their order, with none of the forms above, and sharing this double code
// would change its bits.
#ifndef GRAVITY_FORWARD_PRISM_CORNER_TERMS_H
#define GRAVITY_FORWARD_PRISM_CORNER_TERMS_H

#include <math.h>

namespace gravity_forward {

// ln(t + r), r = sqrt(t^2 + o2), o2 the sum of the other two squares, in the
// form that does not cancel. `Math` supplies static double log(double) and
// atan(double).
template <class Math>
inline double log_t_plus_r(double t, double r, double o2) {
  return t >= 0 ? Math::log(t + r) : Math::log(o2 / (r - t));
}

// The vertical attraction's corner term Fz at (x, y, z), in double
// precision, with the forms above: the grouping fixes the rounding, and
// every caller's vector twin performs the same operations in this order.
template <class Math>
inline double vertical_corner_term(double x, double y, double z) {
  const double x2 = x * x, y2 = y * y, z2 = z * z;
  const double r = sqrt((x2 + y2) + z2);
  const double t = z != 0 ? z * Math::atan(x * y / (z * r)) : 0.0;
  const double lx = x != 0 ? x * log_t_plus_r<Math>(y, r, x2 + z2) : 0.0;
  const double ly = y != 0 ? y * log_t_plus_r<Math>(x, r, y2 + z2) : 0.0;
  return (t - lx) - ly;
}

// libm's logarithm and arctangent (the accurate table's choice).
struct LibmDoubleMath {
  static double log(double a) { return ::log(a); }
  static double atan(double a) { return ::atan(a); }
};

}  // namespace gravity_forward

#endif
