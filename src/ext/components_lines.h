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
