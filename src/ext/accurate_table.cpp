// Accurate kernel table: per-table setup, the closed form near the point, the
// far-field expansion of one entry, and the run-time choice of width.
#include "accurate_table.h"

#include <math.h>

#define GF_ACCURATE_EXPANSION_TERMS
#include "accurate_expansion.h"
#include "dispatch/cpu_features.h"

namespace gravity_forward_ext {
namespace {

// ln(t + r) with r = sqrt(t^2 + o2), o2 the sum of the other two squares, in a
// form that does not cancel: for t < 0, t + r = o2 / (r - t).
double log_t_plus_r(double t, double r, double o2) {
  return t >= 0 ? log(t + r) : log(o2 / (r - t));
}

// Corner term of the vertical attraction, corner at (x, y, z) from the point,
// z its depth below the point:
//   z atan(x y / (z r)) - x ln(y + r) - y ln(x + r).
// The terms with a zero factor are zero (also where the logarithm is not
// finite, on the corner's own edge lines).
double corner(double x, double y, double z) {
  const double x2 = x * x, y2 = y * y, z2 = z * z;
  const double r = sqrt((x2 + y2) + z2);
  const double t = z != 0 ? z * atan(x * y / (z * r)) : 0.0;
  const double lx = x != 0 ? x * log_t_plus_r(y, r, x2 + z2) : 0.0;
  const double ly = y != 0 ? y * log_t_plus_r(x, r, y2 + z2) : 0.0;
  return (t - lx) - ly;
}

// Attraction of a horizontal sheet: the derivative of the corner term along
// the depth, atan(x y / (z r)), differenced over the four corners (x innermost).
double sheet(const double x[2], const double y[2], double z) {
  double edge[2];
  for (int b = 0; b < 2; ++b) {
    double v[2];
    for (int a = 0; a < 2; ++a) {
      const double r = sqrt((x[a] * x[a] + y[b] * y[b]) + z * z);
      v[a] = atan(x[a] * y[b] / (z * r));
    }
    edge[b] = v[1] - v[0];
  }
  return edge[1] - edge[0];
}

}  // namespace

double closed_form_cell(int i, int j, int k, float dx, float dy, float dz, float height) {
  // Bounds relative to the point, exact in double for the offsets that reach
  // this path (i dx has at most 24 + 31 significant bits only far away).
  const double hx = 0.5 * dx, hy = 0.5 * dy;
  const double x[2] = {i * static_cast<double>(dx) - hx, i * static_cast<double>(dx) + hx};
  const double y[2] = {j * static_cast<double>(dy) - hy, j * static_cast<double>(dy) + hy};
  const double z[2] = {height + k * static_cast<double>(dz),
                       height + (k + 1) * static_cast<double>(dz)};
  // A flat cell (at most a quarter as thick as it is wide): its attraction is
  // the integral of the sheet attraction across its thickness, taken by the
  // Gauss-Legendre rule. Seen from the sheet's plane, the sheet attraction
  // is analytic within min(dx, dy)/2 >= 2 dz of every node (its corners lie
  // at least half a cell from the point's vertical), so the rule converges
  // like 8^-16 and the four-corner sum of arctangents cancels only by the
  // square of the distance in cells. The corner sum would cancel once more,
  // by the distance over dz.
  if (4.0f * dz <= dx && 4.0f * dz <= dy) {
    const double mid = 0.5 * (z[0] + z[1]), half = 0.5 * dz;
    double sum = 0.0;
    for (int q = 0; q < GF_ACCURATE_GAUSS_POINTS; ++q)
      sum += kGaussWeight[q] * sheet(x, y, mid + half * kGaussNode[q]);
    return half * sum;
  }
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
  s->nx = nx;
  s->ny = ny;
  s->nz = nz;
  s->dx = dx;
  s->dy = dy;
  s->dz = dz;
  s->height = height;
  s->scale = scale;
  s->scaled_volume = scale * (static_cast<double>(dx) * dy * dz);
  const double a2 = 0.25 * dx * dx, b2 = 0.25 * dy * dy, c2 = 0.25 * dz * dz;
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
  const double cx = i * static_cast<double>(dx), cy = j * static_cast<double>(dy);
  const double cz = height + (k + 0.5) * dz;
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

void accurate_table_at(int width, float *table, int nx, int ny, int nz, float dx,
                       float dy, float dz, float height, double scale) {
  if (nx <= 0 || ny <= 0 || nz <= 0) return;
  FillSetup s;
  make_fill_setup(&s, nx, ny, nz, dx, dy, dz, height, scale);
  const int have = static_cast<int>(gravity_forward::detect_simd_level());
  if (width > have) width = have;
  switch (width) {
    case 2:
      accurate_fill_avx512(s, table);
      break;
    case 1:
      accurate_fill_avx2(s, table);
      break;
    default:
      accurate_fill_sse2(s, table);
      break;
  }
}

void accurate_table(float *table, int nx, int ny, int nz, float dx, float dy, float dz,
                    float height, double scale) {
  accurate_table_at(2, table, nx, ny, nz, dx, dy, dz, height, scale);
}

}  // namespace gravity_forward_ext
