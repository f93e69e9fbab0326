// Products for stations anywhere: the per-station passes over the cells (far
// field, node box, closed form), the scalar twin of the vector lines, and the
// run-time choice of width. Method and error: stations.h.
#include "ext/stations.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#define GF_ACCURATE_EXPANSION_TERMS
#include "dispatch/cpu_features.h"
#include "ext/accurate_expansion.h"
#include "ext/stations_math.h"
#include "prism/corner_terms.h"

namespace gravity_forward_ext {

namespace sm = stations_math;

double stations_log(double a) {
  a = a > sm::kLeastNormal ? a : sm::kLeastNormal;
  uint64_t bits;
  memcpy(&bits, &a, sizeof bits);
  const uint64_t e_bits = (bits >> 52) | 0x4330000000000000ULL;
  const uint64_t m_bits = (bits & 0x000FFFFFFFFFFFFFULL) | 0x3FF0000000000000ULL;
  double e, m;
  memcpy(&e, &e_bits, sizeof e);
  memcpy(&m, &m_bits, sizeof m);
  e = e - 4503599627370496.0;  // the biased exponent field, exactly
  if (m > sm::kSqrt2) {
    m = m * 0.5;
    e = e + 1.0;
  }
  e = e - sm::kExponentBias;
  const double f = (m - 1.0) / (m + 1.0);
  const double s = f * f;
  double q = sm::log_coefficient(sm::kLogTerms - 1);
  for (int k = sm::kLogTerms - 2; k >= 0; --k) q = q * s + sm::log_coefficient(k);
  const double t = f + f;
  const double lm = t + (t * s) * q;
  return e * sm::kLn2Hi + (e * sm::kLn2Lo + lm);
}

double stations_atan(double a) {
  const double t = a > 0.0 - a ? a : 0.0 - a;
  double num = t, den = 1.0, hi = 0.0, lo = 0.0;
  for (int r = 0; r < sm::kAtanRanges; ++r) {
    if (t > sm::kAtanSplit[r]) {
      const bool last = r + 1 == sm::kAtanRanges;
      num = last ? -1.0 : t - sm::kAtanCentre[r + 1];
      den = last ? t : 1.0 + t * sm::kAtanCentre[r + 1];
      hi = sm::kAtanBaseHi[r + 1];
      lo = sm::kAtanBaseLo[r + 1];
    }
  }
  const double u = num / den;
  const double s = u * u;
  double q = sm::atan_coefficient(sm::kAtanTerms - 1);
  for (int k = sm::kAtanTerms - 2; k >= 0; --k) q = q * s + sm::atan_coefficient(k);
  const double r = hi + ((lo + (u * s) * q) + u);
  return 0.0 > a ? 0.0 - r : r;
}

namespace {
struct StationsDoubleMath {
  static double log(double a) { return stations_log(a); }
  static double atan(double a) { return stations_atan(a); }
};
}  // namespace

// The corner term of prism/corner_terms.h over the stations' own logarithm
// and arctangent, which the vector lines (stations_lines.h) repeat lane by lane.
double stations_corner(double x, double y, double z) {
  return gravity_forward::vertical_corner_term<StationsDoubleMath>(x, y, z);
}

// Lowest far-field order whose bound holds for a cell of half diagonal^2 h2
// at horizontal distance^2 ch2 and distance^2 r2 from the station; -1: none
// (the closed form).
int stations_far_order(double h2, double ch2, double r2, int top) {
  // key = h2 / distance^2 <= limit, without the division.
  const bool beside = 4.0 * ch2 >= r2;
  const double d2 = beside ? ch2 : r2;
  const double *limit = beside ? kBesideLimit : kBelowLimit;
  if (h2 > limit[top] * d2) return -1;
  for (int n = 0; n < top; ++n)
    if (h2 <= limit[n] * d2) return n;
  return top;
}

namespace {

typedef void (*CornerLine)(const double *, int, double, double, double *);

void corner_line_scalar(const double *x, int n, double y, double z, double *out) {
  for (int i = 0; i < n; ++i) out[i] = stations_corner(x[i], y, z);
}

CornerLine corner_line_for(int width) {
  if (width < 0) return corner_line_scalar;
  const int have = static_cast<int>(gravity_forward::detect_simd_level());
  if (width > have) width = have;
  switch (width) {
    case 2: return stations_corner_line_avx512;
    case 1: return stations_corner_line_avx2;
    default: return stations_corner_line_sse2;
  }
}

// The far-field coefficients by order: q[n][alpha][beta] for a cell of half
// sizes squared a2, b2, c2 (as make_fill_setup forms them).
struct FarCoefficients {
  double q[kStationsFarOrder + 1][kStationsFarOrder + 1][kStationsFarOrder + 1];
};

void far_coefficients(double a2, double b2, double c2, FarCoefficients *f) {
  for (auto &plane : f->q)
    for (auto &line : plane)
      for (double &v : line) v = 0.0;
  for (const ExpansionTerm &t : kExpansionTerms) {  // listed by ascending order
    const int n = t.p + t.q + t.s;
    if (n > kStationsFarOrder) break;
    double m = t.c;
    for (int e = 0; e < t.p; ++e) m *= a2;
    for (int e = 0; e < t.q; ++e) m *= b2;
    for (int e = 0; e < t.s; ++e) m *= c2;
    f->q[n][t.alpha][t.beta] += m;
  }
}

double ipow(double x, int e) {
  double p = 1.0;
  for (int k = 0; k < e; ++k) p *= x;
  return p;
}

// The expansion to `order` of a cell of volume vol centred (x, y) from the
// station and z below it: vol z / r^3 * sum_n Q_n(x^2/r^4, y^2/r^4, z^2/r^4).
double far_value(int order, double vol, double a2, double b2, double c2, double x, double y,
                 double z, double r2) {
  const double sq = 1.0 / r2;
  double acc = 1.0;
  if (order > 0) {
    FarCoefficients f;
    far_coefficients(a2, b2, c2, &f);
    const double s2 = sq * sq;
    const double cu = x * x * s2, cv = y * y * s2, ct = z * z * s2;
    acc = 0.0;
    for (int n = order; n >= 0; --n)
      for (int a = 0; a <= n; ++a)
        for (int b = 0; a + b <= n; ++b)
          acc += f.q[n][a][b] * ipow(cu, a) * ipow(cv, b) * ipow(ct, n - a - b);
  }
  return vol * z * sq * sqrt(sq) * acc;
}

// The far-field table: per distinct cell shape the coefficients q[n][a][b]
// of every order up to kMaxOrder, 84 doubles, (n, a, b) at
// n(n+1)(n+2)/6 + a(2n+3-a)/2 + b.
constexpr int kShapeCoefficients = 84;
constexpr double kFarTableMark = 20261218.0;  // first value of a table made by stations_far_table
constexpr int kFarTableHeader = 7;

constexpr int coefficient_at(int n, int a, int b) {
  return n * (n + 1) * (n + 2) / 6 + a * (2 * n + 3 - a) / 2 + b;
}

// Distinct widths of one axis: class[i] of each cell, the widths in out; returns the count.
double width_at(const double *faces, int i, bool increasing) {
  return increasing ? faces[i + 1] - faces[i] : faces[i] - faces[i + 1];
}

// Each cell's width class, numbered in the order the widths first occur, and
// the distinct widths in that order: out[classes[i]] is cell i's width. By
// sorting the cells by (width, index): O(n log n) time and n ints of scratch
// (a scan of the widths seen so far is quadratic). -1 when the scratch cannot
// be had.
// Scratch from malloc: this library needs only libc and libm, not operator new.
struct Scratch {
  void *p;
  explicit Scratch(size_t bytes) : p(malloc(bytes)) {}
  ~Scratch() { free(p); }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
};

int width_classes(const double *faces, int n, bool increasing, double *classes, double *out) {
  Scratch scratch(sizeof(int) * static_cast<size_t>(n));
  int *order = static_cast<int *>(scratch.p);
  if (order == nullptr) return -1;
  for (int i = 0; i < n; ++i) order[i] = i;
  std::sort(order, order + n, [faces, increasing](int a, int b) {
    const double wa = width_at(faces, a, increasing), wb = width_at(faces, b, increasing);
    return wa < wb || (wa == wb && a < b);
  });
  // Each group of equal widths: its first cell marked -1, the others its index.
  for (int g = 0; g < n;) {
    const int head = order[g];
    const double w = width_at(faces, head, increasing);
    classes[head] = -1;
    for (++g; g < n && width_at(faces, order[g], increasing) == w; ++g) classes[order[g]] = head;
  }
  int count = 0;
  for (int i = 0; i < n; ++i) {
    if (classes[i] < 0) {
      out[count] = width_at(faces, i, increasing);
      classes[i] = count++;
    } else {
      classes[i] = classes[static_cast<int>(classes[i])];  // its head comes first: numbered already
    }
  }
  return count;
}

// Distinct widths of one axis, by sorting a copy: O(n log n); -1 without memory.
int64_t distinct_widths(const double *faces, int n, bool increasing) {
  Scratch scratch(sizeof(double) * static_cast<size_t>(n));
  double *w = static_cast<double *>(scratch.p);
  if (w == nullptr) return -1;
  for (int i = 0; i < n; ++i) w[i] = width_at(faces, i, increasing);
  std::sort(w, w + n);
  return std::unique(w, w + n) - w;
}

// The expansion to `order` from a shape's coefficients: vol z / r^3 times the
// nested Horner sum over U = x^2/r^4, V = y^2/r^4, T = z^2/r^4.
double far_value_from(const double *q, int order, double vol, double x, double y, double z, double r2) {
  const double sq = 1.0 / r2, s2 = sq * sq;
  const double cu = x * x * s2, cv = y * y * s2, ct = z * z * s2;
  double acc = 0.0;
  for (int a = order; a >= 0; --a) {
    double pa = 0.0;
    for (int b = order - a; b >= 0; --b) {
      double pb = 0.0;
      for (int g = order - a - b; g >= 0; --g) pb = pb * ct + q[coefficient_at(a + b + g, a, b)];
      pa = pa * cv + pb;
    }
    acc = acc * cu + pa;
  }
  return vol * z * sq * sqrt(sq) * acc;
}

// The mesh's per-axis values and the node box, laid out in the caller's work.
struct Context {
  const StationsMesh &m;
  CornerLine line;
  const double *cx, *cy, *cz;   // centres: easting, northing, elevation
  const double *wx, *wy, *wz;   // widths
  double *xoff;                 // nx + 1 node offsets from the station
  double *nodes;                // corner terms of the node box
  unsigned char *needed;        // which nodes the near cells use (cleared after each station)
  unsigned char *near;          // which cells are near (cleared after each station)
  const double *far;            // far-field table (null: orders up to kStationsFarOrder)
  int top_order;
  double min_hx2;               // the smallest (width / 2)^2 along x
};

Context make_context(const StationsMesh &m, int width, double *work, const double *far) {
  double *p = work;
  double *cx = p; p += m.nx;
  double *cy = p; p += m.ny;
  double *cz = p; p += m.nz;
  double *wx = p; p += m.nx;
  double *wy = p; p += m.ny;
  double *wz = p; p += m.nz;
  double *xoff = p; p += m.nx + 1;
  for (int i = 0; i < m.nx; ++i) cx[i] = 0.5 * (m.xn[i] + m.xn[i + 1]), wx[i] = m.xn[i + 1] - m.xn[i];
  for (int j = 0; j < m.ny; ++j) cy[j] = 0.5 * (m.yn[j] + m.yn[j + 1]), wy[j] = m.yn[j + 1] - m.yn[j];
  for (int k = 0; k < m.nz; ++k) cz[k] = 0.5 * (m.zn[k] + m.zn[k + 1]), wz[k] = m.zn[k] - m.zn[k + 1];
  const int64_t n_nodes = 3 * static_cast<int64_t>(m.nx + 1) * (m.ny + 1);  // three node layers
  double *nodes = p;
  unsigned char *needed = reinterpret_cast<unsigned char *>(p + n_nodes);
  unsigned char *near = needed + n_nodes;                                  // two cell layers
  for (int64_t n = 0; n < n_nodes; ++n) needed[n] = 0;
  for (int64_t n = 0; n < 2 * static_cast<int64_t>(m.nx) * m.ny; ++n) near[n] = 0;
  double min_hx2 = 0.25 * wx[0] * wx[0];
  for (int i = 1; i < m.nx; ++i) min_hx2 = 0.25 * wx[i] * wx[i] < min_hx2 ? 0.25 * wx[i] * wx[i] : min_hx2;
  return Context{m, corner_line_for(width), cx, cy, cz, wx, wy, wz, xoff, nodes, needed, near, far,
                 far ? kStationsTableOrder : kStationsFarOrder, min_hx2};
}

// The first index of the increasing values v[0..n) that is not below x (n if none).
ptrdiff_t lower_bound_of(const double *v, int n, double x) {
  ptrdiff_t lo = 0, hi = n;
  while (lo < hi) {
    const ptrdiff_t mid = (lo + hi) / 2;
    if (v[mid] < x)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

const double *far_shape(const Context &c, int i, int j, int k) {
  const double *t = c.far;
  const int nx = c.m.nx, ny = c.m.ny, nz = c.m.nz;
  const int nuy = static_cast<int>(t[5]), nuz = static_cast<int>(t[6]);
  const int cx = static_cast<int>(t[kFarTableHeader + i]);
  const int cy = static_cast<int>(t[kFarTableHeader + nx + j]);
  const int cz = static_cast<int>(t[kFarTableHeader + nx + ny + k]);
  return t + kFarTableHeader + 2 * (nx + ny + nz) +
         (static_cast<ptrdiff_t>(cx * nuy + cy) * nuz + cz) * kShapeCoefficients;
}

// One station over the cells of layers kb..ke-1, rows jb..je-1: visit(c, g)
// once for every cell not skipped, g its attraction at unit density (before
// the scale); far cells first, then near ones, each in cell index order.
// One layer's cells for one station: the far ones visited, the near ones
// marked in `near` (the layer's cells) with the nodes they use in `top` and
// `bottom` (the layer's upper and lower node layers). Returns whether any
// cell is near, with the rows jlo..jhi and columns ilo..ihi that hold them.
template <class Skip, class Visit>
bool layer_far_cells(const Context &c, const double *station, int k, int jb, int je, Skip &skip,
                     Visit &visit, unsigned char *near, unsigned char *top, unsigned char *bottom,
                     int bounds[4]) {
  const StationsMesh &m = c.m;
  const double xs = station[0], ys = station[1], es = station[2];
  const ptrdiff_t nxn = m.nx + 1;
  const double z = es - c.cz[k], hz2 = 0.25 * c.wz[k] * c.wz[k];
  int i0 = m.nx, i1 = -1, j0 = m.ny, j1 = -1;
  const double limit = kBelowLimit[c.top_order] > kBesideLimit[c.top_order] ? kBelowLimit[c.top_order]
                                                                             : kBesideLimit[c.top_order];
  for (int j = jb; j < je; ++j) {
    const double y = c.cy[j] - ys, hy2 = 0.25 * c.wy[j] * c.wy[j];
    const int64_t row = (static_cast<int64_t>(k) * m.ny + j) * m.nx;
    unsigned char *near_row = near + static_cast<ptrdiff_t>(j) * m.nx;
    unsigned char *t0 = top + j * nxn, *t1 = t0 + nxn, *b0 = bottom + j * nxn, *b1 = b0 + nxn;
    // Cells of the row closer than the distance at which even the smallest
    // half diagonal would allow the far field (the largest switch point) are
    // near without a test: the run ia..ib-1 about the station's easting.
    const double reach2 = ((c.min_hx2 + hy2) + hz2) / limit - (y * y + z * z);
    int ia = 0, ib = 0;
    if (reach2 > 0) {
      const double reach = sqrt(reach2);
      ia = static_cast<int>(lower_bound_of(c.cx, m.nx, xs - reach));
      ib = static_cast<int>(lower_bound_of(c.cx, m.nx, xs + reach));
    }
    auto tested = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        if (skip(row + i)) continue;
        const double x = c.cx[i] - xs, hx2 = 0.25 * c.wx[i] * c.wx[i];
        const double ch2 = x * x + y * y, r2 = ch2 + z * z;
        const int order = stations_far_order((hx2 + hy2) + hz2, ch2, r2, c.top_order);
        if (order >= 0) {
          const double vol = (c.wx[i] * c.wy[j]) * c.wz[k];
          visit(row + i, c.far ? far_value_from(far_shape(c, i, j, k), order, vol, x, y, z, r2)
                               : far_value(order, vol, hx2, hy2, hz2, x, y, z, r2));
          continue;
        }
        near_row[i] = 1;
        t0[i] = t0[i + 1] = t1[i] = t1[i + 1] = 1;
        b0[i] = b0[i + 1] = b1[i] = b1[i + 1] = 1;
        i0 = i < i0 ? i : i0, i1 = i > i1 ? i : i1;
        j0 = j < j0 ? j : j0, j1 = j > j1 ? j : j1;
      }
    };
    tested(0, ia);
    // The run, cells not skipped marked in runs at once.
    for (int a = ia; a < ib;) {
      if (skip(row + a)) {
        ++a;
        continue;
      }
      int b = a + 1;
      while (b < ib && !skip(row + b)) ++b;
      memset(near_row + a, 1, b - a);
      memset(t0 + a, 1, b - a + 1), memset(t1 + a, 1, b - a + 1);
      memset(b0 + a, 1, b - a + 1), memset(b1 + a, 1, b - a + 1);
      i0 = a < i0 ? a : i0, i1 = b - 1 > i1 ? b - 1 : i1;
      j0 = j < j0 ? j : j0, j1 = j > j1 ? j : j1;
      a = b;
    }
    tested(ib, m.nx);
  }
  bounds[0] = i0, bounds[1] = i1, bounds[2] = j0, bounds[3] = j1;
  return i1 >= 0;
}

// The corner terms of node layer k where `needed` marks them, run by run
// along each node line of rows j0..j1+1 and columns i0..i1+1; the marks are
// cleared.
void node_layer(const Context &c, const double *station, int k, const int box[4], unsigned char *needed,
                double *out) {
  const StationsMesh &m = c.m;
  const double xs = station[0], ys = station[1], es = station[2];
  const ptrdiff_t nxn = m.nx + 1;
  const int i0 = box[0], ni = box[1] - box[0] + 2;
  for (int i = 0; i < ni; ++i) c.xoff[i] = m.xn[i0 + i] - xs;
  const double z = es - m.zn[k];
  for (int j = box[2]; j <= box[3] + 1; ++j) {
    const ptrdiff_t line = j * nxn + i0;
    const double y = m.yn[j] - ys;
    for (int a = 0; a < ni;) {
      if (!needed[line + a]) {
        ++a;
        continue;
      }
      int b = a + 1;
      while (b < ni && needed[line + b]) ++b;
      c.line(c.xoff + a, b - a, y, z, out + line + a);
      for (int e = a; e < b; ++e) needed[line + e] = 0;
      a = b;
    }
  }
}

void merge_box(int into[4], const int box[4]) {
  into[0] = box[0] < into[0] ? box[0] : into[0];
  into[1] = box[1] > into[1] ? box[1] : into[1];
  into[2] = box[2] < into[2] ? box[2] : into[2];
  into[3] = box[3] > into[3] ? box[3] : into[3];
}

// One station over the cells of layers kb..ke-1, rows jb..je-1: visit(c, g)
// once for every cell not skipped, g its attraction at unit density (before
// the scale). Layer by layer, so that only three node layers are held: the
// far cells of a layer are visited when it is reached, its near cells once
// the node layer below it is known (which the next layer's cells share).
template <class Skip, class Visit>
void station_pass(const Context &c, const double *station, int kb, int ke, int jb, int je,
                  Skip skip, Visit visit) {
  const StationsMesh &m = c.m;
  const ptrdiff_t layer_nodes = static_cast<ptrdiff_t>(m.nx + 1) * (m.ny + 1);
  const ptrdiff_t layer_cells = static_cast<ptrdiff_t>(m.nx) * m.ny;
  // Three node layers rotate (values and marks); two layers of near-cell marks.
  double *values[3] = {c.nodes, c.nodes + layer_nodes, c.nodes + 2 * layer_nodes};
  unsigned char *marks[3] = {c.needed, c.needed + layer_nodes, c.needed + 2 * layer_nodes};
  unsigned char *near[2] = {c.near, c.near + layer_cells};
  int box[2][4], node_box[3][4];
  const int empty[4] = {m.nx, -1, m.ny, -1};
  for (auto &b : node_box)
    for (int e = 0; e < 4; ++e) b[e] = empty[e];
  // Layer kb: its cells, then its upper node layer.
  bool any[2];
  any[0] = layer_far_cells(c, station, kb, jb, je, skip, visit, near[0], marks[0], marks[1], box[0]);
  if (any[0]) {
    merge_box(node_box[0], box[0]);
    merge_box(node_box[1], box[0]);
    node_layer(c, station, kb, node_box[0], marks[0], values[0]);
  }
  for (int k = kb; k < ke; ++k) {
    const int now = (k - kb) % 2, next = 1 - now;
    const int upper = (k - kb) % 3, lower = (k - kb + 1) % 3, below = (k - kb + 2) % 3;
    // The next layer's cells mark what they need of the shared node layer k + 1.
    any[next] = false;
    if (k + 1 < ke) {
      for (int e = 0; e < 4; ++e) node_box[below][e] = empty[e];
      any[next] = layer_far_cells(c, station, k + 1, jb, je, skip, visit, near[next], marks[lower],
                                  marks[below], box[next]);
      if (any[next]) {
        merge_box(node_box[lower], box[next]);
        merge_box(node_box[below], box[next]);
      }
    }
    if (node_box[lower][1] >= 0) node_layer(c, station, k + 1, node_box[lower], marks[lower], values[lower]);
    for (int e = 0; e < 4; ++e) node_box[upper][e] = empty[e];
    if (!any[now]) continue;
    // Layer k's near cells, differenced over x innermost, then y (south to
    // north), then depth (top face to bottom face).
    const ptrdiff_t nxn = m.nx + 1;
    for (int j = box[now][2]; j <= box[now][3]; ++j) {
      const int64_t row = (static_cast<int64_t>(k) * m.ny + j) * m.nx;
      unsigned char *near_row = near[now] + static_cast<ptrdiff_t>(j) * m.nx;
      const double *n00 = values[upper] + j * nxn, *n01 = n00 + nxn;
      const double *n10 = values[lower] + j * nxn, *n11 = n10 + nxn;
      for (int i = box[now][0]; i <= box[now][1]; ++i) {
        if (!near_row[i]) continue;
        near_row[i] = 0;
        const double top = (n01[i + 1] - n01[i]) - (n00[i + 1] - n00[i]);
        const double bottom = (n11[i + 1] - n11[i]) - (n10[i + 1] - n10[i]);
        visit(row + i, bottom - top);
      }
    }
  }
}

bool monotone(const double *v, int n, bool increasing) {
  for (int i = 0; i <= n; ++i)
    if (!isfinite(v[i])) return false;
  for (int i = 0; i < n; ++i)
    if (increasing ? !(v[i + 1] > v[i]) : !(v[i + 1] < v[i])) return false;
  return true;
}

}  // namespace

int64_t stations_far_table_length(const StationsMesh &m) {
  if (!stations_mesh_ok(m)) return -1;
  // Distinct widths, counted as the table will find them (equal doubles).
  int64_t shapes = 1;
  const double *faces[3] = {m.xn, m.yn, m.zn};
  const int counts[3] = {m.nx, m.ny, m.nz};
  for (int axis = 0; axis < 3; ++axis) {
    const int64_t distinct = distinct_widths(faces[axis], counts[axis], axis < 2);
    if (distinct < 0) return -1;
    shapes *= distinct;
    if (shapes > (int64_t{1} << 24)) return -1;
  }
  return kFarTableHeader + 2 * (int64_t{m.nx} + m.ny + m.nz) + shapes * kShapeCoefficients;
}

bool stations_far_table(const StationsMesh &m, double *far) {
  // Layout: the header, each cell's width class per axis, the distinct
  // widths (room for nx + ny + nz), then the coefficients shape by shape.
  const int64_t cells = int64_t{m.nx} + m.ny + m.nz;
  double *classes = far + kFarTableHeader;
  double *ux = classes + cells;
  const int nux = width_classes(m.xn, m.nx, true, classes, ux);
  if (nux < 0) return false;
  double *uy = ux + nux;
  const int nuy = width_classes(m.yn, m.ny, true, classes + m.nx, uy);
  if (nuy < 0) return false;
  double *uz = uy + nuy;
  const int nuz = width_classes(m.zn, m.nz, false, classes + m.nx + m.ny, uz);
  if (nuz < 0) return false;
  double *tables = classes + 2 * cells;
  for (int a = 0; a < nux; ++a)
    for (int b = 0; b < nuy; ++b)
      for (int g = 0; g < nuz; ++g) {
        const double a2 = 0.25 * ux[a] * ux[a], b2 = 0.25 * uy[b] * uy[b], c2 = 0.25 * uz[g] * uz[g];
        double *q = tables + (static_cast<ptrdiff_t>(a * nuy + b) * nuz + g) * kShapeCoefficients;
        for (int n = 0; n < kShapeCoefficients; ++n) q[n] = 0.0;
        for (const ExpansionTerm &t : kExpansionTerms) {
          double v = t.c;
          for (int e = 0; e < t.p; ++e) v *= a2;
          for (int e = 0; e < t.q; ++e) v *= b2;
          for (int e = 0; e < t.s; ++e) v *= c2;
          q[coefficient_at(t.p + t.q + t.s, t.alpha, t.beta)] += v;
        }
      }
  far[0] = kFarTableMark;
  far[1] = m.nx, far[2] = m.ny, far[3] = m.nz;
  far[4] = nux, far[5] = nuy, far[6] = nuz;
  return true;
}

bool stations_far_table_ok(const StationsMesh &m, const double *far) {
  if (far == nullptr) return true;
  if (far[0] != kFarTableMark || far[1] != m.nx || far[2] != m.ny || far[3] != m.nz) return false;
  const double limits[3] = {far[4], far[5], far[6]};
  const int counts[3] = {m.nx, m.ny, m.nz};
  const double *classes = far + kFarTableHeader;
  for (int axis = 0; axis < 3; ++axis) {
    for (int i = 0; i < counts[axis]; ++i, ++classes)
      if (!(*classes >= 0 && *classes < limits[axis])) return false;
  }
  return true;
}

int64_t stations_far_table_extent(const StationsMesh &m, const double *far) {
  if (far == nullptr) return 0;
  int64_t shapes = 1;
  for (int a = 4; a < 7; ++a) {
    if (!(far[a] >= 1 && far[a] <= (1 << 24))) return -1;  // not a table this unit made
    shapes *= static_cast<int64_t>(far[a]);
  }
  if (shapes > (int64_t{1} << 24)) return -1;
  return kFarTableHeader + 2 * (int64_t{m.nx} + m.ny + m.nz) + shapes * kShapeCoefficients;
}

void stations_corner_line_at(int width, const double *x, int n, double y, double z, double *out) {
  corner_line_for(width)(x, n, y, z, out);
}

int64_t stations_work_length(int nx, int ny, int nz) {
  // Every count widened before any arithmetic. No mesh: a count below 1, a
  // face count (count + 1) past an int, or more than 2^31 - 1 cells.
  const int64_t x = nx, y = ny, z = nz, most = 2147483647LL;
  if (x <= 0 || y <= 0 || z <= 0 || x + 1 > most || y + 1 > most || z + 1 > most) return -1;
  if (x * y > most || x * y * z > most) return -1;
  // Per-axis values, the node offsets, three node layers of corner terms,
  // then a byte per node of those layers and per cell of two layers.
  const int64_t nodes = 3 * (x + 1) * (y + 1);
  return 2 * (x + y + z) + x + 1 + nodes + (nodes + 2 * x * y) / 8 + 1;
}

bool stations_mesh_ok(const StationsMesh &m) {
  if (m.xn == nullptr || m.yn == nullptr || m.zn == nullptr) return false;
  if (stations_work_length(m.nx, m.ny, m.nz) < 0) return false;
  return monotone(m.xn, m.nx, true) && monotone(m.yn, m.ny, true) && monotone(m.zn, m.nz, false);
}

void stations_forward(int width, const StationsMesh &m, const double *far, const double *model,
                      const double *stations, int s_begin, int s_end, double scale,
                      double *data, double *work) {
  const Context c = make_context(m, width, work, far);
  const unsigned char *active = m.active;
  auto skip = [model, active](int64_t cell) {
    return model[cell] == 0 || (active != nullptr && !active[cell]);
  };
  for (int s = s_begin; s < s_end; ++s) {
    double sum = 0.0;
    station_pass(c, stations + 3 * static_cast<ptrdiff_t>(s), 0, m.nz, 0, m.ny, skip,
                 [&sum, model, scale](int64_t cell, double g) { sum += (scale * g) * model[cell]; });
    data[s] = sum;
  }
}

void stations_transpose(int width, const StationsMesh &m, const double *far, const double *stations,
                        int n_stations,
                        const double *weights, int mode, int k_begin, int k_end, int j_begin,
                        int j_end, double scale, double *out, double *work) {
  const Context c = make_context(m, width, work, far);
  for (int k = k_begin; k < k_end; ++k)
    for (int j = j_begin; j < j_end; ++j)
      for (int i = 0; i < m.nx; ++i) out[(static_cast<int64_t>(k) * m.ny + j) * m.nx + i] = 0.0;
  const unsigned char *active = m.active;
  auto skip = [active](int64_t cell) { return active != nullptr && !active[cell]; };
  for (int s = 0; s < n_stations; ++s) {
    const double *station = stations + 3 * static_cast<ptrdiff_t>(s);
    if (mode == 1) {
      station_pass(c, station, k_begin, k_end, j_begin, j_end, skip, [out, scale](int64_t cell, double g) {
        const double e = scale * g;
        out[cell] += e * e;
      });
    } else {
      const double w = weights[s];
      if (w == 0) continue;
      station_pass(c, station, k_begin, k_end, j_begin, j_end, skip,
                   [out, scale, w](int64_t cell, double g) { out[cell] += (scale * g) * w; });
    }
  }
}

void stations_matrix_rows(int width, const StationsMesh &m, const double *far, const double *stations,
                          int s_begin,
                          int s_end, double scale, float *rows, double *work) {
  const Context c = make_context(m, width, work, far);
  const int64_t cells = static_cast<int64_t>(m.nx) * m.ny * m.nz;
  const unsigned char *active = m.active;
  auto skip = [active](int64_t cell) { return active != nullptr && !active[cell]; };
  for (int s = s_begin; s < s_end; ++s) {
    float *row = rows + (s - s_begin) * cells;
    for (int64_t n = 0; n < cells; ++n) row[n] = 0.0f;
    station_pass(c, stations + 3 * static_cast<ptrdiff_t>(s), 0, m.nz, 0, m.ny, skip,
                 [row, scale](int64_t cell, double g) { row[cell] = static_cast<float>(scale * g); });
  }
}

}  // namespace gravity_forward_ext
