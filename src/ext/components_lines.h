// The corner terms of any set of field components along a line of nodes,
// over the primitives V of one vector width, included after stations_lines.h
// (its lanewise logarithm and arctangent) inside that width's region, and in
// components.cpp over the scalar lanes, which makes the scalar twin: the same
// operations in the same order, so every width gives the twin's bits.
// The forms are those of prism/corner_terms.h; the vertical attraction's
// operations are stations_corner's.

// Component bits (ext/components.h): gx gy gz gxx gxy gxz gyy gyz gzz.
template <class V, int N>
GF_ALWAYS_INLINE void component_lanes(const typename V::vd *x, double y, double z, unsigned mask,
                                      typename V::vd (*out)[N]) {
  typedef typename V::vd vd;
  const vd zero = V::d_set(0.0), one = V::d_set(1.0);
  const vd vy = V::d_set(y), vz = V::d_set(z);
  const double y2 = y * y, z2 = z * z;
  // Which arctangents (a) and logarithms (l) of x, y, z the components use.
  const bool ax = mask & 0x009, ay = mask & 0x042, az = mask & 0x104;
  const bool lx = mask & 0x086, ly = mask & 0x025, lz = mask & 0x013;
  vd x2[N], r[N], tx[N], ty[N], tz[N], lnx[N], lny[N], lnz[N];
  typename V::dmask xnz[N];
  const double yz = y * z;
  const double oxn = y2 + z2;
  const double ox = oxn > 0.0 ? oxn : 1.0;
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) {
    tx[n] = ty[n] = tz[n] = lnx[n] = lny[n] = lnz[n] = zero;  // (only the mask's are used)
    x2[n] = V::d_mul(x[n], x[n]);
    r[n] = V::d_sqrt(V::d_add(V::d_add(x2[n], V::d_set(y2)), V::d_set(z2)));
    xnz[n] = V::d_gt(V::d_max(x[n], V::d_sub(zero, x[n])), zero);
    // atan(n / d): 0 where n is 0; d = +0 gives the quarter turn of n's sign.
    if (az) {
      const vd num = V::d_mul(x[n], vy);
      const vd q = V::d_div(num, V::d_add(V::d_mul(vz, r[n]), zero));
      tz[n] = V::d_blend(V::d_gt(V::d_max(num, V::d_sub(zero, num)), zero), zero, q);
    }
    if (ax) tx[n] = yz != 0 ? V::d_div(V::d_set(yz), V::d_add(V::d_mul(x[n], r[n]), zero)) : zero;
    if (ay) {
      const vd num = V::d_mul(x[n], vz);
      const vd q = V::d_div(num, V::d_add(V::d_mul(vy, r[n]), zero));
      ty[n] = V::d_blend(V::d_gt(V::d_max(num, V::d_sub(zero, num)), zero), zero, q);
    }
    // ln(t + r) in the form by the sign of t; the other two squares taken as
    // 1 where they vanish (corner_terms.h).
    if (lx)
      lnx[n] = V::d_blend(V::d_gt(zero, x[n]), V::d_add(x[n], r[n]),
                         V::d_div(V::d_set(ox), V::d_sub(r[n], x[n])));
    if (ly) {
      if (y >= 0) {
        lny[n] = V::d_add(vy, r[n]);
      } else {
        const vd o = V::d_add(x2[n], V::d_set(z2));
        lny[n] = V::d_div(V::d_blend(V::d_gt(o, zero), one, o), V::d_sub(r[n], vy));
      }
    }
    if (lz) {
      if (z >= 0) {
        lnz[n] = V::d_add(vz, r[n]);
      } else {
        const vd o = V::d_add(x2[n], V::d_set(y2));
        lnz[n] = V::d_div(V::d_blend(V::d_gt(o, zero), one, o), V::d_sub(r[n], vz));
      }
    }
  }
  if (ax) lanewise_atan<V, N>(tx);
  if (ay) lanewise_atan<V, N>(ty);
  if (az) lanewise_atan<V, N>(tz);
  if (lx) lanewise_log<V, N>(lnx);  // now ln(x + r)
  if (ly) lanewise_log<V, N>(lny);  // ln(y + r)
  if (lz) lanewise_log<V, N>(lnz);  // ln(z + r)
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) {
    const auto x_nonzero = xnz[n];
    if (mask & 0x001) {  // gx: x atan(yz/(xr)) - y ln(z + r) - z ln(y + r)
      const vd a = V::d_blend(x_nonzero, zero, V::d_mul(x[n], tx[n]));
      const vd b = y != 0 ? V::d_mul(vy, lnz[n]) : zero;
      const vd c = z != 0 ? V::d_mul(vz, lny[n]) : zero;
      out[0][n] = V::d_sub(V::d_sub(a, b), c);
    }
    if (mask & 0x002) {  // gy: y atan(xz/(yr)) - z ln(x + r) - x ln(z + r)
      const vd a = y != 0 ? V::d_mul(vy, ty[n]) : zero;
      const vd b = z != 0 ? V::d_mul(vz, lnx[n]) : zero;
      const vd c = V::d_blend(x_nonzero, zero, V::d_mul(x[n], lnz[n]));
      out[1][n] = V::d_sub(V::d_sub(a, b), c);
    }
    if (mask & 0x004) {  // gz: z atan(xy/(zr)) - x ln(y + r) - y ln(x + r)
      const vd a = z != 0 ? V::d_mul(vz, tz[n]) : zero;
      const vd b = V::d_blend(x_nonzero, zero, V::d_mul(x[n], lny[n]));
      const vd c = y != 0 ? V::d_mul(vy, lnx[n]) : zero;
      out[2][n] = V::d_sub(V::d_sub(a, b), c);
    }
    if (mask & 0x008) out[3][n] = V::d_sub(zero, tx[n]);  // gxx
    if (mask & 0x010) out[4][n] = lnz[n];                  // gxy
    if (mask & 0x020) out[5][n] = lny[n];                  // gxz
    if (mask & 0x040) out[6][n] = V::d_sub(zero, ty[n]);  // gyy
    if (mask & 0x080) out[7][n] = lnx[n];                  // gyz
    if (mask & 0x100) out[8][n] = V::d_sub(zero, tz[n]);  // gzz
  }
}

// out[q][i] for the q-th component of mask (ascending bits) at nodes x[i], i < n.
template <class V>
GF_ALWAYS_INLINE void component_line(unsigned mask, const double *x, int n, double y, double z,
                                     double *const *out) {
  constexpr int W = V::kHalfLanes;
  typedef typename V::vd vd;
  int slot[9], count = 0;
  for (int c = 0; c < 9; ++c) slot[c] = (mask >> c) & 1 ? count++ : -1;
  int i = 0;
  for (; i + 2 * W <= n; i += 2 * W) {
    const vd in[2] = {V::d_load(x + i), V::d_load(x + i + W)};
    vd res[9][2];
    for (auto &pair : res) pair[0] = pair[1] = V::d_set(0.0);  // (only mask's are stored)
    component_lanes<V, 2>(in, y, z, mask, res);
    for (int c = 0; c < 9; ++c)
      if (slot[c] >= 0) {
        V::d_store(out[slot[c]] + i, res[c][0]);
        V::d_store(out[slot[c]] + i + W, res[c][1]);
      }
  }
  for (; i < n; i += W) {
    double in[W], res[W];
    for (int l = 0; l < W; ++l) in[l] = i + l < n ? x[i + l] : x[n - 1];
    const vd v = V::d_load(in);
    vd r[9][1];
    for (auto &one : r) one[0] = V::d_set(0.0);
    component_lanes<V, 1>(&v, y, z, mask, r);
    for (int c = 0; c < 9; ++c)
      if (slot[c] >= 0) {
        V::d_store(res, r[c][0]);
        for (int l = 0; l < W && i + l < n; ++l) out[slot[c]][i + l] = res[l];
      }
  }
}

// One row of cells from its four node lines (n00, n01 the upper layer's
// lines j and j + 1, n10, n11 this layer's), cell[i] = bottom - top with
// top = (n01[i+1] - n01[i]) - (n00[i+1] - n00[i]) and bottom likewise, and
// what the products do with it (components.cpp, RowKind):
//   kTerms:    out[i] = (sc cell) f[i]              (f the counted model)
//   kAdjoint:  out[i] += ((sc cell) w) f[i]         (f 1 or 0; null: 1)
//   kSquaresW: out[i] += (e e) f[i], e = (sc cell) w
//   kSquares:  out[i] += (e e) f[i], e = sc cell
// Lanes and the scalar tail perform the same double operations, so every
// width gives the scalar twin's bits; a null f skips a product by 1.
template <class V>
GF_ALWAYS_INLINE void component_cell_row(int kind, const double *n00, const double *n01, const double *n10,
                                         const double *n11, int nx, double sc, double w, const double *f,
                                         double *out) {
  constexpr int W = V::kHalfLanes;
  typedef typename V::vd vd;
  const vd vsc = V::d_set(sc), vw = V::d_set(w);
  auto cell_at = [&](int i) {
    const vd top = V::d_sub(V::d_sub(V::d_load(n01 + i + 1), V::d_load(n01 + i)),
                            V::d_sub(V::d_load(n00 + i + 1), V::d_load(n00 + i)));
    const vd bottom = V::d_sub(V::d_sub(V::d_load(n11 + i + 1), V::d_load(n11 + i)),
                               V::d_sub(V::d_load(n10 + i + 1), V::d_load(n10 + i)));
    return V::d_sub(bottom, top);
  };
  auto one_cell = [&](int i) {
    const double top = (n01[i + 1] - n01[i]) - (n00[i + 1] - n00[i]);
    const double bottom = (n11[i + 1] - n11[i]) - (n10[i + 1] - n10[i]);
    return bottom - top;
  };
  int i = 0;
  switch (kind) {
    case 0:
      for (; i + W <= nx; i += W) V::d_store(out + i, V::d_mul(V::d_mul(vsc, cell_at(i)), V::d_load(f + i)));
      for (; i < nx; ++i) out[i] = (sc * one_cell(i)) * f[i];
      break;
    case 1:
      for (; i + W <= nx; i += W) {
        vd t = V::d_mul(V::d_mul(vsc, cell_at(i)), vw);
        if (f) t = V::d_mul(t, V::d_load(f + i));
        V::d_store(out + i, V::d_add(V::d_load(out + i), t));
      }
      for (; i < nx; ++i) {
        double t = (sc * one_cell(i)) * w;
        if (f) t = t * f[i];
        out[i] += t;
      }
      break;
    default:
      for (; i + W <= nx; i += W) {
        vd e = V::d_mul(vsc, cell_at(i));
        if (kind == 2) e = V::d_mul(e, vw);
        vd t = V::d_mul(e, e);
        if (f) t = V::d_mul(t, V::d_load(f + i));
        V::d_store(out + i, V::d_add(V::d_load(out + i), t));
      }
      for (; i < nx; ++i) {
        double e = sc * one_cell(i);
        if (kind == 2) e = e * w;
        double t = e * e;
        if (f) t = t * f[i];
        out[i] += t;
      }
      break;
  }
}

// The vertical attraction's corner terms at n nodes (x[i], y[i], z) of any
// lines, y nondecreasing (a layer's node lines in order): component_lanes'
// operations for gz with y a lane value (its selections by y become blends
// between values computed the same way), so every node gets the bits
// component_line gives it. Evaluating a whole layer as one run leaves no
// short tail per node line.
template <class V, int N>
GF_ALWAYS_INLINE void gz_lanes(const typename V::vd *x, const typename V::vd *y, double z, bool any_negative_y,
                               typename V::vd *out) {
  typedef typename V::vd vd;
  const vd zero = V::d_set(0.0), one = V::d_set(1.0);
  const vd vz = V::d_set(z);
  const double z2 = z * z;
  vd x2[N], r[N], tz[N], ln[2 * N];  // ln[n]: ln(x + r), ln[N + n]: ln(y + r)
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) {
    const vd y2 = V::d_mul(y[n], y[n]);
    x2[n] = V::d_mul(x[n], x[n]);
    r[n] = V::d_sqrt(V::d_add(V::d_add(x2[n], y2), V::d_set(z2)));
    const vd num = V::d_mul(x[n], y[n]);
    const vd q = V::d_div(num, V::d_add(V::d_mul(vz, r[n]), zero));
    tz[n] = V::d_blend(V::d_gt(V::d_max(num, V::d_sub(zero, num)), zero), zero, q);
    const vd oxn = V::d_add(y2, V::d_set(z2));
    const vd ox = V::d_blend(V::d_gt(oxn, zero), one, oxn);
    ln[n] = V::d_blend(V::d_gt(zero, x[n]), V::d_add(x[n], r[n]), V::d_div(ox, V::d_sub(r[n], x[n])));
    ln[N + n] = V::d_add(y[n], r[n]);
    if (any_negative_y) {
      const vd o = V::d_add(x2[n], V::d_set(z2));
      ln[N + n] = V::d_blend(V::d_gt(zero, y[n]), ln[N + n],
                             V::d_div(V::d_blend(V::d_gt(o, zero), one, o), V::d_sub(r[n], y[n])));
    }
  }
  lanewise_atan_log<V, N, 2 * N>(tz, ln);
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) {
    const vd a = z != 0 ? V::d_mul(vz, tz[n]) : zero;
    const vd b = V::d_blend(V::d_gt(V::d_max(x[n], V::d_sub(zero, x[n])), zero), zero, V::d_mul(x[n], ln[N + n]));
    const vd c = V::d_blend(V::d_gt(V::d_max(y[n], V::d_sub(zero, y[n])), zero), zero, V::d_mul(y[n], ln[n]));
    out[n] = V::d_sub(V::d_sub(a, b), c);
  }
}

template <class V>
GF_ALWAYS_INLINE void gz_nodes(const double *x, const double *y, int n, double z, double *out) {
  constexpr int W = V::kHalfLanes;
  typedef typename V::vd vd;
  constexpr int G = 4;  // four vectors in flight: their long chains interleave (10 % over two)
  int i = 0;
  for (; i + G * W <= n; i += G * W) {
    vd in[G], iy[G], res[G];
    for (int g = 0; g < G; ++g) in[g] = V::d_load(x + i + g * W), iy[g] = V::d_load(y + i + g * W);
    gz_lanes<V, G>(in, iy, z, y[i] < 0, res);
    for (int g = 0; g < G; ++g) V::d_store(out + i + g * W, res[g]);
  }
  for (; i < n; i += W) {
    double in[W], iy[W], res[W];
    for (int l = 0; l < W; ++l) in[l] = i + l < n ? x[i + l] : x[n - 1], iy[l] = i + l < n ? y[i + l] : y[n - 1];
    const vd v = V::d_load(in), vy = V::d_load(iy);
    vd r;
    gz_lanes<V, 1>(&v, &vy, z, iy[0] < 0, &r);
    V::d_store(res, r);
    for (int l = 0; l < W && i + l < n; ++l) out[i + l] = res[l];
  }
}
