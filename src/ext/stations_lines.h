// The corner term along a line of nodes, over the primitives V of one vector
// width (math/simd_<width>.h), included inside that width's instruction-set
// region. Every lane performs stations_corner's double operations in its
// order; its selections (a zero factor gives a zero term, the logarithm's
// form by the sign of t) become blends between values computed the same way,
// and the logarithms and arctangents are libm's, called lane by lane.

template <class V>
GF_ALWAYS_INLINE typename V::vd lanewise_log(typename V::vd a) {
  double v[V::kHalfLanes];
  V::d_store(v, a);
  for (int l = 0; l < V::kHalfLanes; ++l) v[l] = log(v[l]);
  return V::d_load(v);
}

template <class V>
GF_ALWAYS_INLINE typename V::vd lanewise_atan(typename V::vd a) {
  double v[V::kHalfLanes];
  V::d_store(v, a);
  for (int l = 0; l < V::kHalfLanes; ++l) v[l] = atan(v[l]);
  return V::d_load(v);
}

// One vector of corners (x lanes) at y, z.
template <class V>
GF_ALWAYS_INLINE typename V::vd corner_lanes(typename V::vd x, double y, double z) {
  typedef typename V::vd vd;
  const vd zero = V::d_set(0.0);
  const vd vy = V::d_set(y), vz = V::d_set(z);
  const vd x2 = V::d_mul(x, x);
  const double y2 = y * y, z2 = z * z;
  const vd r = V::d_sqrt(V::d_add(V::d_add(x2, V::d_set(y2)), V::d_set(z2)));
  vd t = zero;
  if (z != 0)
    t = V::d_mul(vz, lanewise_atan<V>(V::d_div(V::d_mul(x, vy), V::d_mul(vz, r))));
  // x ln(y + r), the form by the sign of y (one for every lane).
  const vd o2x = V::d_add(x2, V::d_set(z2));
  const vd arg_y = y >= 0 ? V::d_add(vy, r) : V::d_div(o2x, V::d_sub(r, vy));
  const vd x_nonzero_lx = V::d_mul(x, lanewise_log<V>(arg_y));
  const auto x_nonzero = V::d_gt(V::d_max(x, V::d_sub(zero, x)), zero);
  const vd lx = V::d_blend(x_nonzero, zero, x_nonzero_lx);
  // y ln(x + r), the form by the sign of each lane's x.
  vd ly = zero;
  if (y != 0) {
    const vd o2y = V::d_set(y2 + z2);
    const vd arg_x = V::d_blend(V::d_gt(zero, x), V::d_add(x, r), V::d_div(o2y, V::d_sub(r, x)));
    ly = V::d_mul(vy, lanewise_log<V>(arg_x));
  }
  return V::d_sub(V::d_sub(t, lx), ly);
}

template <class V>
GF_ALWAYS_INLINE void corner_line(const double *x, int n, double y, double z, double *out) {
  constexpr int W = V::kHalfLanes;
  int i = 0;
  for (; i + W <= n; i += W) V::d_store(out + i, corner_lanes<V>(V::d_load(x + i), y, z));
  if (i < n) {
    double in[W], res[W];
    for (int l = 0; l < W; ++l) in[l] = i + l < n ? x[i + l] : x[n - 1];
    V::d_store(res, corner_lanes<V>(V::d_load(in), y, z));
    for (int l = 0; i + l < n; ++l) out[i + l] = res[l];
  }
}
