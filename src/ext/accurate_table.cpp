// Accurate kernel table: per-table setup, the near-field methods (closed form,
// sheet and line integrals), the far-field expansion of one entry for tests,
// and the run-time choice of width.
#include "ext/accurate_table.h"

#include <math.h>

#define GF_ACCURATE_EXPANSION_TERMS
#include "ext/accurate_expansion.h"
#include "prism/corner_terms.h"
#include "dispatch/cpu_features.h"
#include "sensitivity/sensitivity.h"

namespace gravity_forward_ext {
namespace {

constexpr double kHalfPi = 1.5707963267948966;  // the double nearest pi/2

// ln(t + r) in the form that does not cancel (prism/corner_terms.h).
double log_t_plus_r(double t, double r, double o2) {
  return gravity_forward::log_t_plus_r<gravity_forward::LibmDoubleMath>(t, r, o2);
}

// Corner term of the vertical attraction (prism/corner_terms.h), over libm.
double corner(double x, double y, double z) {
  return gravity_forward::vertical_corner_term<gravity_forward::LibmDoubleMath>(x, y, z);
}

// Attraction of a horizontal sheet: the derivative of the corner term along
// the depth, atan(x y / (z r)), differenced over the four corners (x innermost).
// Where |x y| > z r the arctangent is taken as sign(x y) pi/2 - atan(z r / (x y)):
// the quarter turns then add up exactly (as a whole count) and only the small
// remainders are rounded, so a thin sheet away from the point's vertical,
// whose quarter turns cancel, keeps its digits.
double sheet(const double x[2], const double y[2], double z) {
  int quarters = 0;
  double small_edge[2];
  for (int b = 0; b < 2; ++b) {
    double v[2];
    for (int a = 0; a < 2; ++a) {
      const double r = sqrt((x[a] * x[a] + y[b] * y[b]) + z * z);
      const double xy = x[a] * y[b], zr = z * r;
      if (fabs(xy) > zr) {
        const int sign = (xy > 0) ? 1 : -1;
        quarters += (a == b ? sign : -sign);  // the corner's sign in the sum: + for a == b
        v[a] = -atan(zr / xy);
      } else {
        v[a] = atan(xy / zr);
      }
    }
    small_edge[b] = v[1] - v[0];
  }
  return quarters * kHalfPi + (small_edge[1] - small_edge[0]);
}

// The corner term differenced across x, corner(x2, y, z) - corner(x1, y, z)
// for 0 <= x1 < x2, with every part formed from the width w = x2 - x1 and
// r2 - r1 = w (x2 + x1) / (r1 + r2) (both exact or nearly so, for bounds
// exact in double), so that nothing cancels across the width:
//   z [atan(x2 y / (z r2)) - atan(x1 y / (z r1))] as one arctangent (the two
//     have the same sign, so the tangent of their difference has the
//     denominator z^2 r1 r2 + x1 x2 y^2 > 0), with
//     x2 r1 - x1 r2 = o w (x2 + x1) / (x2 r1 + x1 r2), o = y^2 + z^2;
//   x2 ln(y + r2) - x1 ln(y + r1) = w ln(y + r2) + x1 log1p((r2 - r1) / (y + r1));
//   y [ln(x2 + r2) - ln(x1 + r1)] = y log1p((w + r2 - r1) / (x1 + r1)).
// Each part is within a few rounding errors of itself; the parts are of the
// order of w times the logarithm of the corner's distance, and the first
// two cancel the third only to first order in w.
double corner_across_x(double x1, double x2, double y, double z) {
  const double o = y * y + z * z;
  const double r1 = sqrt(x1 * x1 + o), r2 = sqrt(x2 * x2 + o);
  const double w = x2 - x1, sum = x2 + x1;
  const double dr = w * sum / (r1 + r2);
  double t = 0.0;
  if (z != 0 && y != 0) {
    const double cross = o * w * sum / (x2 * r1 + x1 * r2);
    t = z * atan2(y * z * cross, z * z * r1 * r2 + x1 * x2 * y * y);
  }
  double lx = w * log_t_plus_r(y, r2, x2 * x2 + z * z);
  if (x1 != 0) {
    const double y_plus_r1 = y >= 0 ? y + r1 : (x1 * x1 + z * z) / (r1 - y);
    lx += x1 * log1p(dr / y_plus_r1);
  }
  const double ly = y != 0 ? y * log1p((w + dr) / (x1 + r1)) : 0.0;
  return (t - lx) - ly;
}

// The cell between x1 and x2 (0 <= x1 < x2) by the corner sum whose x
// difference is corner_across_x, then differenced over y and z.
double cell_across_x(double x1, double x2, const double y[2], const double z[2]) {
  double face[2];
  for (int c = 0; c < 2; ++c) {
    double edge[2];
    for (int b = 0; b < 2; ++b) edge[b] = corner_across_x(x1, x2, y[b], z[c]);
    face[c] = edge[1] - edge[0];
  }
  return face[1] - face[0];
}

// A cell thin along x at any place: mirrored onto x >= 0 (the attraction is
// even in x), a cell across x = 0 split there.
double thin_x_cell(const double x[2], const double y[2], const double z[2]) {
  if (x[0] >= 0) return cell_across_x(x[0], x[1], y, z);
  if (x[1] <= 0) return cell_across_x(-x[1], -x[0], y, z);
  return cell_across_x(0.0, x[1], y, z) + cell_across_x(0.0, -x[0], y, z);
}

// Distance from 0 to the interval [lo, hi].
double gap(double lo, double hi) { return lo > 0 ? lo : (hi < 0 ? -hi : 0.0); }

// Attraction of the depth-z/r^3 kernel integrated exactly along the long axis
// `axis` of the cell (bounds b[axis][0..1]), at a point (u, v) of the cross
// section (the other two coordinates, in axis order), in forms without
// cancellation.
double line_density(const double b[3][2], int axis, double u, double v) {
  if (axis == 2) {  // along the depth: 1/r1 - 1/r2
    const double p2 = u * u + v * v;
    const double z1 = b[2][0], z2 = b[2][1];
    const double r1 = sqrt(p2 + z1 * z1), r2 = sqrt(p2 + z2 * z2);
    return (z2 - z1) * (z2 + z1) / (r1 * r2 * (r1 + r2));
  }
  // Along x or y, with w the other horizontal coordinate and z = v the depth:
  // (z / rho^2) [t / r] between the bounds, rho^2 = w^2 + z^2.
  const double w = u, z = v;
  double t1 = b[axis][0], t2 = b[axis][1];
  if (t2 <= 0) {  // mirror onto the positive side
    const double m = t1;
    t1 = -t2;
    t2 = -m;
  }
  const double rho2 = w * w + z * z;
  const double r1 = sqrt(rho2 + t1 * t1), r2 = sqrt(rho2 + t2 * t2);
  if (t1 >= 0) return z * (t2 - t1) * (t2 + t1) / (r1 * r2 * (t2 * r1 + t1 * r2));
  return z / rho2 * (t2 / r2 - t1 / r1);
}

// The cell as its line densities integrated over the cross section by the
// Gauss-Legendre rule in each cross axis.
double line_cell(const double b[3][2], int axis) {
  const int ua = axis == 0 ? 1 : 0, va = axis == 2 ? 1 : 2;
  const double um = 0.5 * (b[ua][0] + b[ua][1]), uh = 0.5 * (b[ua][1] - b[ua][0]);
  const double vm = 0.5 * (b[va][0] + b[va][1]), vh = 0.5 * (b[va][1] - b[va][0]);
  double sum = 0.0;
  for (int p = 0; p < GF_ACCURATE_GAUSS_POINTS; ++p) {
    double inner = 0.0;
    for (int q = 0; q < GF_ACCURATE_GAUSS_POINTS; ++q)
      inner += kGaussWeight[q] * line_density(b, axis, um + uh * kGaussNode[p],
                                              vm + vh * kGaussNode[q]);
    sum += kGaussWeight[p] * inner;
  }
  return uh * vh * sum;
}

}  // namespace

double closed_form_cell(int i, int j, int k, double dx, double dy, double dz, double height) {
  // Bounds relative to the point, exact in double for sizes of 24 significant
  // bits and the offsets that reach this path (i dx has at most 24 + 31
  // significant bits only far away).
  const double hx = 0.5 * dx, hy = 0.5 * dy;
  const double x[2] = {i * static_cast<double>(dx) - hx, i * static_cast<double>(dx) + hx};
  const double y[2] = {j * static_cast<double>(dy) - hy, j * static_cast<double>(dy) + hy};
  const double z[2] = {height + k * static_cast<double>(dz),
                       height + (k + 1) * static_cast<double>(dz)};
  // A needle or a tall cell (one size at least 8 times both others) at least
  // twice its larger cross size from the point: the corner sum would cancel
  // by the square of the distance over the cross sizes. Integrated exactly
  // along the long axis, the line density is analytic over the cross section
  // out to about the point's distance from the cell (its singularities are
  // where a distance from the point to the cell's ends vanishes), which the
  // 8 x 8 Gauss-Legendre rule then resolves like 8^-16.
  {
    const double size[3] = {dx, dy, dz};
    const double b[3][2] = {{x[0], x[1]}, {y[0], y[1]}, {z[0], z[1]}};
    for (int axis = 0; axis < 3; ++axis) {
      const int ua = axis == 0 ? 1 : 0, va = axis == 2 ? 1 : 2;
      const double cross = size[ua] > size[va] ? size[ua] : size[va];
      if (size[axis] < 8.0 * cross) continue;
      const double gu = gap(b[ua][0], b[ua][1]), gv = gap(b[va][0], b[va][1]);
      const double gl = gap(b[axis][0], b[axis][1]);
      if ((gu * gu + gv * gv) + gl * gl >= 4.0 * cross * cross) return line_cell(b, axis);
    }
  }
  // A flat cell (at most a quarter as thick as it is wide): its attraction is
  // the integral of the sheet attraction across its thickness, taken by the
  // Gauss-Legendre rule. Seen from the sheet's plane, the sheet attraction
  // is analytic within min(dx, dy)/2 >= 2 dz of every node (its corners lie
  // at least half a cell from the point's vertical), so the rule converges
  // like 8^-16 and the four-corner sum of arctangents cancels only by the
  // square of the distance in cells. The corner sum would cancel once more,
  // by the distance over dz.
  if (4.0 * dz <= dx && 4.0 * dz <= dy) {
    const double mid = 0.5 * (z[0] + z[1]), half = 0.5 * dz;
    double sum = 0.0;
    for (int q = 0; q < GF_ACCURATE_GAUSS_POINTS; ++q)
      sum += kGaussWeight[q] * sheet(x, y, mid + half * kGaussNode[q]);
    return half * sum;
  }
  // A cell thin along x or y (at most a quarter of its largest other size):
  // the corner sum would cancel by the distance over the thin size before
  // the differences over the other two sizes; differenced across the thin
  // size in closed form (thin_x_cell; the attraction is symmetric in x and
  // y), only those two cancel, by the square of the distance over them.
  // This holds at every distance, the point on the cell's faces included.
  if (dx <= dy && 4.0 * dx <= fmax(dy, dz)) return thin_x_cell(x, y, z);
  if (dy < dx && 4.0 * dy <= fmax(dx, dz)) return thin_x_cell(y, x, z);
  // Differenced over x innermost, then y, then z.
  double face[2];
  for (int c = 0; c < 2; ++c) {
    double edge[2];
    for (int b = 0; b < 2; ++b) edge[b] = corner(x[1], y[b], z[c]) - corner(x[0], y[b], z[c]);
    face[c] = edge[1] - edge[0];
  }
  return face[1] - face[0];
}

void make_fill_setup(FillSetup *s, int nx, int ny, int nz, float dx, float dy, float dz,
                     float height, double scale) {
  // The attraction of a cell at unit density grows as its lengths: lengths
  // far from 1 (the largest beyond 2^40 or below 2^-40) are brought near 1
  // by a power of two, exactly (in double, where no size underflows), and
  // the scale takes the power back, so that the coefficients below (up to
  // the sixth power of a size squared) neither overflow nor underflow.
  // Lengths within those limits are left as given.
  const float largest = fmaxf(fmaxf(dx, dy), fmaxf(dz, height));
  int e = 0;
  if (isfinite(largest) && largest > 0 && (largest > 0x1p40f || largest < 0x1p-40f))
    e = ilogbf(largest);
  s->dx = ldexp(static_cast<double>(dx), -e);
  s->dy = ldexp(static_cast<double>(dy), -e);
  s->dz = ldexp(static_cast<double>(dz), -e);
  s->height = ldexp(static_cast<double>(height), -e);
  s->scale = ldexp(scale, e);
  s->nx = nx;
  s->ny = ny;
  s->nz = nz;
  s->scaled_volume = s->scale * (s->dx * s->dy * s->dz);
  const double a2 = 0.25 * s->dx * s->dx, b2 = 0.25 * s->dy * s->dy, c2 = 0.25 * s->dz * s->dz;
  s->half_diag2 = (a2 + b2) + c2;
  for (int n = 0; n <= kMaxOrder; ++n)
    for (int a = 0; a <= kMaxOrder; ++a)
      for (int b = 0; b <= kMaxOrder; ++b) s->q[n][a][b] = 0.0;
  for (const ExpansionTerm &t : kExpansionTerms) {
    double m = t.c;
    for (int e = 0; e < t.p; ++e) m *= a2;
    for (int e = 0; e < t.q; ++e) m *= b2;
    for (int e = 0; e < t.s; ++e) m *= c2;
    s->q[t.p + t.q + t.s][t.alpha][t.beta] += m;
  }
}

double closed_form_entry(int i, int j, int k, float dx, float dy, float dz, float height) {
  return closed_form_cell(i, j, k, dx, dy, dz, height);
}

double expansion_entry(int i, int j, int k, float dx, float dy, float dz, float height,
                       int order) {
  FillSetup s;
  make_fill_setup(&s, 1, 1, 1, dx, dy, dz, height, 1.0);
  const double cx = i * s.dx, cy = j * s.dy;
  const double cz = s.height + (k + 0.5) * s.dz;
  const double ch2 = cx * cx + cy * cy, r2 = ch2 + cz * cz;
  if (order < 0) order = expansion_order(s, ch2, r2);
  if (order > kMaxOrder) order = kMaxOrder;
  // The same polynomial as the fill's, summed term by term.
  const double sq = 1.0 / r2, s2 = sq * sq;
  const double cu = cx * cx * s2, cv = cy * cy * s2, ct = cz * cz * s2;
  double acc = 0.0;
  for (int n = order; n >= 0; --n)
    for (int a = 0; a <= n; ++a)
      for (int b = 0; a + b <= n; ++b)
        acc += s.q[n][a][b] * pow(cu, a) * pow(cv, b) * pow(ct, n - a - b);
  return s.scaled_volume * cz * sq * sqrt(sq) * acc;
}

int accurate_table_at(SimdLevel level, float *table, int nx, int ny, int nz, float dx,
                      float dy, float dz, float height, double scale) {
  // Nothing to write, or no array that 32-bit indices can address (as
  // forward_va, with the same check): write nothing.
  if (table == nullptr || !gravity_forward::mesh_is_addressable(nx, ny, nz)) return 0;
  FillSetup s;
  make_fill_setup(&s, nx, ny, nz, dx, dy, dz, height, scale);
  switch (level) {
    case SimdLevel::kAvx512:
      return accurate_fill_avx512(s, table);
    case SimdLevel::kAvx2:
      return accurate_fill_avx2(s, table);
    case SimdLevel::kSse2:
      break;
  }
  return accurate_fill_sse2(s, table);
}

int accurate_table_part_at(SimdLevel level, float *part, int nx, int ny, int nz, float dx,
                           float dy, float dz, float height, double scale, int x_begin, int x_end,
                           int k_begin, int k_end) {
  if (!table_part_is_valid(part, nx, ny, nz, x_begin, x_end, k_begin, k_end)) return 0;
  FillSetup s;
  make_fill_setup(&s, nx, ny, nz, dx, dy, dz, height, scale);
  switch (level) {
    case SimdLevel::kAvx512:
      return accurate_fill_part_avx512(s, part, x_begin, x_end, k_begin, k_end);
    case SimdLevel::kAvx2:
      return accurate_fill_part_avx2(s, part, x_begin, x_end, k_begin, k_end);
    case SimdLevel::kSse2:
      break;
  }
  return accurate_fill_part_sse2(s, part, x_begin, x_end, k_begin, k_end);
}

int accurate_column_at(SimdLevel level, float *out, int i, int j, int64_t k_first,
                       int64_t k_end, int nx, int ny, int nz, float dx, float dy, float dz,
                       float height, double scale) {
  FillSetup s;
  make_fill_setup(&s, nx, ny, nz, dx, dy, dz, height, scale);
  switch (level) {
    case SimdLevel::kAvx512:
      return accurate_fill_column_avx512(s, i, j, k_first, k_end, out);
    case SimdLevel::kAvx2:
      return accurate_fill_column_avx2(s, i, j, k_first, k_end, out);
    case SimdLevel::kSse2:
      break;
  }
  return accurate_fill_column_sse2(s, i, j, k_first, k_end, out);
}

int accurate_table(float *table, int nx, int ny, int nz, float dx, float dy, float dz,
                   float height, double scale) {
  return accurate_table_at(gravity_forward::detect_simd_level(), table, nx, ny, nz, dx, dy, dz,
                           height, scale);
}

}  // namespace gravity_forward_ext
