// The corner term along a line of nodes, over the primitives V of one vector
// width (math/simd_<width>.h), included inside that width's instruction-set
// region. Every lane performs stations_corner's double operations in its
// order (stations.cpp, with the logarithm and arctangent of
// stations_math.h); its selections become blends between values computed
// the same way.

// The logarithm's steps for one vector (stations_math.h): the reduction
// (e, f, s and the series' first coefficient), a series step, the value.
template <class V>
struct LogLane {
  typedef typename V::vd vd;
  vd e, f, s, q;
  GF_ALWAYS_INLINE void reduce(vd a) {
    namespace sm = stations_math;
    const vd x = V::d_max(a, V::d_set(sm::kLeastNormal));
    vd en = V::d_exponent_field(x);
    vd m = V::d_significand(x);
    const auto high = V::d_gt(m, V::d_set(sm::kSqrt2));
    m = V::d_blend(high, m, V::d_mul(m, V::d_set(0.5)));
    en = V::d_blend(high, en, V::d_add(en, V::d_set(1.0)));
    e = V::d_sub(en, V::d_set(sm::kExponentBias));
    f = V::d_div(V::d_sub(m, V::d_set(1.0)), V::d_add(m, V::d_set(1.0)));
    s = V::d_mul(f, f);
    q = V::d_set(sm::log_coefficient(sm::kLogTerms - 1));
  }
  GF_ALWAYS_INLINE void step(int k) { q = V::d_add(V::d_mul(q, s), V::d_set(stations_math::log_coefficient(k))); }
  GF_ALWAYS_INLINE vd value() const {
    namespace sm = stations_math;
    const vd t = V::d_add(f, f);
    const vd lm = V::d_add(t, V::d_mul(V::d_mul(t, s), q));
    return V::d_add(V::d_mul(e, V::d_set(sm::kLn2Hi)), V::d_add(V::d_mul(e, V::d_set(sm::kLn2Lo)), lm));
  }
};

// The logarithm of every lane of the N vectors a[0..N), in place. The N
// evaluations are independent and written step by step across them, so that
// their long chains of dependent operations interleave.
template <class V, int N>
GF_ALWAYS_INLINE void lanewise_log(typename V::vd *a) {
  LogLane<V> l[N];
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) l[n].reduce(a[n]);
  for (int k = stations_math::kLogTerms - 2; k >= 0; --k)
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n) l[n].step(k);
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) a[n] = l[n].value();
}

// The arctangent's range of each lane of t >= 0: the centre c, the base
// atan(c) as hi + lo, and whether t lies beyond the last split (the range
// about infinity, where c is not used). Range r + 1 where t > kAtanSplit[r],
// the highest such r: blends written range by range.
template <class V>
struct AtanRange {
  typedef typename V::vd vd;
  static GF_ALWAYS_INLINE void pick(vd t, vd *c, vd *h, vd *l, typename V::dmask *infinite) {
    namespace sm = stations_math;
    vd cc = V::d_set(0.0), hh = cc, ll = cc;
    *infinite = V::d_gt(t, V::d_set(sm::kAtanSplit[sm::kAtanRanges - 1]));
    for (int r = 0; r + 1 < sm::kAtanRanges; ++r) {
      const auto beyond = V::d_gt(t, V::d_set(sm::kAtanSplit[r]));
      cc = V::d_blend(beyond, cc, V::d_set(sm::kAtanCentre[r + 1]));
      hh = V::d_blend(beyond, hh, V::d_set(sm::kAtanBaseHi[r + 1]));
      ll = V::d_blend(beyond, ll, V::d_set(sm::kAtanBaseLo[r + 1]));
    }
    *c = cc;
    *h = V::d_blend(*infinite, hh, V::d_set(sm::kAtanBaseHi[sm::kAtanRanges]));
    *l = V::d_blend(*infinite, ll, V::d_set(sm::kAtanBaseLo[sm::kAtanRanges]));
  }
};

#ifdef GRAVITY_FORWARD_MATH_SIMD_AVX512_H
// At AVX-512 the same values by table: the range number (the count of
// splits below t, 0..kAtanRanges) looked up in two-register tables, in place
// of three chains of blends (12 % of a gz node measured, the same bits).
template <>
struct AtanRange<gravity_forward::Avx512> {
  typedef __m512d vd;
  static GF_ALWAYS_INLINE void pick(vd t, vd *c, vd *h, vd *l, __mmask8 *infinite) {
    namespace sm = stations_math;
    static_assert(sm::kAtanRanges == 8, "nine ranges fill two registers' tables");
    alignas(64) static const double centre[16] = {
        sm::kAtanCentre[0], sm::kAtanCentre[1], sm::kAtanCentre[2], sm::kAtanCentre[3], sm::kAtanCentre[4],
        sm::kAtanCentre[5], sm::kAtanCentre[6], sm::kAtanCentre[7], sm::kAtanCentre[7]};
    alignas(64) static const double base_hi[16] = {
        sm::kAtanBaseHi[0], sm::kAtanBaseHi[1], sm::kAtanBaseHi[2], sm::kAtanBaseHi[3], sm::kAtanBaseHi[4],
        sm::kAtanBaseHi[5], sm::kAtanBaseHi[6], sm::kAtanBaseHi[7], sm::kAtanBaseHi[8]};
    alignas(64) static const double base_lo[16] = {
        sm::kAtanBaseLo[0], sm::kAtanBaseLo[1], sm::kAtanBaseLo[2], sm::kAtanBaseLo[3], sm::kAtanBaseLo[4],
        sm::kAtanBaseLo[5], sm::kAtanBaseLo[6], sm::kAtanBaseLo[7], sm::kAtanBaseLo[8]};
    __m512i range = _mm512_setzero_si512();
    const __m512i one = _mm512_set1_epi64(1);
    for (int r = 0; r < sm::kAtanRanges; ++r)
      range = _mm512_mask_add_epi64(range, _mm512_cmp_pd_mask(t, _mm512_set1_pd(sm::kAtanSplit[r]), _CMP_GT_OQ),
                                    range, one);
    *infinite = _mm512_cmp_pd_mask(t, _mm512_set1_pd(sm::kAtanSplit[sm::kAtanRanges - 1]), _CMP_GT_OQ);
    *c = _mm512_permutex2var_pd(_mm512_load_pd(centre), range, _mm512_load_pd(centre + 8));
    *h = _mm512_permutex2var_pd(_mm512_load_pd(base_hi), range, _mm512_load_pd(base_hi + 8));
    *l = _mm512_permutex2var_pd(_mm512_load_pd(base_lo), range, _mm512_load_pd(base_lo + 8));
  }
};
#endif

// The arctangent's steps for one vector, likewise.
template <class V>
struct AtanLane {
  typedef typename V::vd vd;
  vd u, s, q, hi, lo;
  GF_ALWAYS_INLINE void reduce(vd a) {
    namespace sm = stations_math;
    const vd zero = V::d_set(0.0), one = V::d_set(1.0);
    const vd t = V::d_max(a, V::d_sub(zero, a));
    // The range's centre c and base picked first, then (t - c) / (1 + t c)
    // once: range 0 (c = 0) gives t / 1 exactly, so every lane gets the bits
    // of the reduction written range by range.
    vd c;
    typename V::dmask infinite;
    AtanRange<V>::pick(t, &c, &hi, &lo, &infinite);
    const vd num = V::d_blend(infinite, V::d_sub(t, c), V::d_set(-1.0));
    const vd den = V::d_blend(infinite, V::d_add(one, V::d_mul(t, c)), t);
    u = V::d_div(num, den);
    s = V::d_mul(u, u);
    q = V::d_set(sm::atan_coefficient(sm::kAtanTerms - 1));
  }
  GF_ALWAYS_INLINE void step(int k) { q = V::d_add(V::d_mul(q, s), V::d_set(stations_math::atan_coefficient(k))); }
  GF_ALWAYS_INLINE vd value(vd a) const {
    const vd zero = V::d_set(0.0);
    const vd r = V::d_add(hi, V::d_add(V::d_add(lo, V::d_mul(V::d_mul(u, s), q)), u));
    return V::d_blend(V::d_gt(zero, a), r, V::d_sub(zero, r));
  }
};

// The arctangent of every lane of the N vectors a[0..N), in place, interleaved likewise.
template <class V, int N>
GF_ALWAYS_INLINE void lanewise_atan(typename V::vd *a) {
  AtanLane<V> t[N];
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) t[n].reduce(a[n]);
  for (int k = stations_math::kAtanTerms - 2; k >= 0; --k)
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n) t[n].step(k);
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) a[n] = t[n].value(a[n]);
}

// The arctangent of t[0..N) and the logarithm of l[0..M) at once, their
// series steps interleaved: more independent chains in flight than either
// alone gives (7 % of a gz node measured), each lane's operations those of
// lanewise_atan and lanewise_log.
template <class V, int N, int M>
GF_ALWAYS_INLINE void lanewise_atan_log(typename V::vd *t, typename V::vd *l) {
  namespace sm = stations_math;
  static_assert(sm::kLogTerms >= sm::kAtanTerms, "the logarithm's series is the longer");
  LogLane<V> lg[M];
  AtanLane<V> at[N];
#pragma GCC unroll 8
  for (int m = 0; m < M; ++m) lg[m].reduce(l[m]);
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) at[n].reduce(t[n]);
  for (int k = sm::kLogTerms - 2; k >= 0; --k) {
#pragma GCC unroll 8
    for (int m = 0; m < M; ++m) lg[m].step(k);
    if (k <= sm::kAtanTerms - 2)
#pragma GCC unroll 4
      for (int n = 0; n < N; ++n) at[n].step(k);
  }
#pragma GCC unroll 8
  for (int m = 0; m < M; ++m) l[m] = lg[m].value();
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) t[n] = at[n].value(t[n]);
}

// N vectors of corners (x lanes) at y, z.
template <class V, int N>
GF_ALWAYS_INLINE void corner_lanes(const typename V::vd *x, double y, double z, typename V::vd *out) {
  typedef typename V::vd vd;
  const vd zero = V::d_set(0.0);
  const vd vy = V::d_set(y), vz = V::d_set(z);
  const double y2 = y * y, z2 = z * z;
  vd r[N], t[N], arg_y[N], arg_x[N];
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) {
    const vd x2 = V::d_mul(x[n], x[n]);
    r[n] = V::d_sqrt(V::d_add(V::d_add(x2, V::d_set(y2)), V::d_set(z2)));
    t[n] = V::d_div(V::d_mul(x[n], vy), V::d_mul(vz, r[n]));
    // ln(y + r) in the form by the sign of y (one for every lane), ln(x + r)
    // in the form by the sign of each lane's x.
    arg_y[n] = y >= 0 ? V::d_add(vy, r[n]) : V::d_div(V::d_add(x2, V::d_set(z2)), V::d_sub(r[n], vy));
    arg_x[n] = V::d_blend(V::d_gt(zero, x[n]), V::d_add(x[n], r[n]),
                          V::d_div(V::d_set(y2 + z2), V::d_sub(r[n], x[n])));
  }
  if (z != 0) lanewise_atan<V, N>(t);
  lanewise_log<V, N>(arg_y);
  if (y != 0) lanewise_log<V, N>(arg_x);
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) {
    const vd tz = z != 0 ? V::d_mul(vz, t[n]) : zero;
    const auto x_nonzero = V::d_gt(V::d_max(x[n], V::d_sub(zero, x[n])), zero);
    const vd lx = V::d_blend(x_nonzero, zero, V::d_mul(x[n], arg_y[n]));
    const vd ly = y != 0 ? V::d_mul(vy, arg_x[n]) : zero;
    out[n] = V::d_sub(V::d_sub(tz, lx), ly);
  }
}

template <class V>
GF_ALWAYS_INLINE void corner_line(const double *x, int n, double y, double z, double *out) {
  constexpr int W = V::kHalfLanes;
  typedef typename V::vd vd;
  int i = 0;
  for (; i + 2 * W <= n; i += 2 * W) {
    const vd in[2] = {V::d_load(x + i), V::d_load(x + i + W)};
    vd res[2];
    corner_lanes<V, 2>(in, y, z, res);
    V::d_store(out + i, res[0]);
    V::d_store(out + i + W, res[1]);
  }
  for (; i < n; i += W) {
    double in[W], res[W];
    for (int l = 0; l < W; ++l) in[l] = i + l < n ? x[i + l] : x[n - 1];
    const vd v = V::d_load(in);
    vd r;
    corner_lanes<V, 1>(&v, y, z, &r);
    V::d_store(res, r);
    for (int l = 0; l < W && i + l < n; ++l) out[i + l] = res[l];
  }
}
