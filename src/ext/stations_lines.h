// The corner term along a line of nodes, over the primitives V of one vector
// width (math/simd_<width>.h), included inside that width's instruction-set
// region. Every lane performs stations_corner's double operations in its
// order (stations.cpp, with the logarithm and arctangent of
// stations_math.h); its selections become blends between values computed
// the same way.

template <class V>
GF_ALWAYS_INLINE typename V::vd lanewise_log(typename V::vd a) {
  namespace sm = stations_math;
  typedef typename V::vd vd;
  a = V::d_max(a, V::d_set(sm::kLeastNormal));
  vd e = V::d_exponent_field(a);
  vd m = V::d_significand(a);
  const auto high = V::d_gt(m, V::d_set(sm::kSqrt2));
  m = V::d_blend(high, m, V::d_mul(m, V::d_set(0.5)));
  e = V::d_blend(high, e, V::d_add(e, V::d_set(1.0)));
  e = V::d_sub(e, V::d_set(sm::kExponentBias));
  const vd f = V::d_div(V::d_sub(m, V::d_set(1.0)), V::d_add(m, V::d_set(1.0)));
  const vd s = V::d_mul(f, f);
  vd q = V::d_set(sm::log_coefficient(sm::kLogTerms - 1));
  for (int k = sm::kLogTerms - 2; k >= 0; --k)
    q = V::d_add(V::d_mul(q, s), V::d_set(sm::log_coefficient(k)));
  const vd t = V::d_add(f, f);
  const vd lm = V::d_add(t, V::d_mul(V::d_mul(t, s), q));
  return V::d_add(V::d_mul(e, V::d_set(sm::kLn2Hi)), V::d_add(V::d_mul(e, V::d_set(sm::kLn2Lo)), lm));
}

template <class V>
GF_ALWAYS_INLINE typename V::vd lanewise_atan(typename V::vd a) {
  namespace sm = stations_math;
  typedef typename V::vd vd;
  const vd zero = V::d_set(0.0), one = V::d_set(1.0);
  const vd t = V::d_max(a, V::d_sub(zero, a));
  vd num = t, den = one, hi = zero, lo = zero;
  const vd nums[3] = {V::d_sub(t, one), V::d_sub(t, V::d_set(1.5)), V::d_set(-1.0)};
  const vd dens[3] = {V::d_add(t, one), V::d_add(one, V::d_mul(V::d_set(1.5), t)), t};
  for (int r = 0; r < 3; ++r) {
    const auto beyond = V::d_gt(t, V::d_set(sm::kAtanSplit[r]));
    num = V::d_blend(beyond, num, nums[r]);
    den = V::d_blend(beyond, den, dens[r]);
    hi = V::d_blend(beyond, hi, V::d_set(sm::kAtanBaseHi[r + 1]));
    lo = V::d_blend(beyond, lo, V::d_set(sm::kAtanBaseLo[r + 1]));
  }
  const vd u = V::d_div(num, den);
  const vd s = V::d_mul(u, u);
  vd q = V::d_set(sm::atan_coefficient(sm::kAtanTerms - 1));
  for (int k = sm::kAtanTerms - 2; k >= 0; --k)
    q = V::d_add(V::d_mul(q, s), V::d_set(sm::atan_coefficient(k)));
  const vd r = V::d_add(hi, V::d_add(V::d_add(lo, V::d_mul(V::d_mul(u, s), q)), u));
  return V::d_blend(V::d_gt(zero, a), r, V::d_sub(zero, r));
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
