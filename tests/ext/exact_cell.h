// The exact attraction of a mesh cell, from the closed-form corner sum in
// 256-bit MPFR arithmetic on exact bounds: the independent reference of the
// accurate kernel's tests and tools. At 256 bits the cancellation of the
// eight corner terms (at most about 2^60 over the meshes used here) leaves
// far more than double precision.
#ifndef GRAVITY_FORWARD_TESTS_EXACT_CELL_H
#define GRAVITY_FORWARD_TESTS_EXACT_CELL_H

#include <math.h>
#include <mpfr.h>

namespace gravity_forward_test {

class ExactCell {
 public:
  ExactCell() {
    mpfr_t *all[] = {&x_, &y_, &z_, &r_, &t_, &u_, &sum_, &c_[0], &c_[1], &b_[0], &b_[1],
                     &b_[2], &b_[3], &b_[4], &b_[5]};
    for (mpfr_t *v : all) mpfr_init2(*v, kBits);
  }
  ~ExactCell() {
    mpfr_t *all[] = {&x_, &y_, &z_, &r_, &t_, &u_, &sum_, &c_[0], &c_[1], &b_[0], &b_[1],
                     &b_[2], &b_[3], &b_[4], &b_[5]};
    for (mpfr_t *v : all) mpfr_clear(*v);
  }
  ExactCell(const ExactCell &) = delete;
  ExactCell &operator=(const ExactCell &) = delete;

  // Attraction of cell (i, j, k) at unit density times scale, left in value().
  void compute(int i, int j, int k, float dx, float dy, float dz, float height,
               double scale) {
    bound(b_[0], i, dx, -1);  // x1, x2
    bound(b_[1], i, dx, +1);
    bound(b_[2], j, dy, -1);
    bound(b_[3], j, dy, +1);
    mpfr_set_flt(b_[4], dz, MPFR_RNDN);  // z1 = height + k dz, z2 = z1 + dz
    mpfr_mul_si(b_[4], b_[4], k, MPFR_RNDN);
    mpfr_add_d(b_[4], b_[4], height, MPFR_RNDN);
    mpfr_add_d(b_[5], b_[4], dz, MPFR_RNDN);
    mpfr_set_ui(sum_, 0, MPFR_RNDN);
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b)
        for (int c = 0; c < 2; ++c) {
          corner(b_[a], b_[2 + b], b_[4 + c]);
          if (a ^ b ^ c)
            mpfr_add(sum_, sum_, u_, MPFR_RNDN);
          else
            mpfr_sub(sum_, sum_, u_, MPFR_RNDN);
        }
    mpfr_mul_d(sum_, sum_, scale, MPFR_RNDN);
  }

  double value() const { return mpfr_get_d(sum_, MPFR_RNDN); }

  // |got - exact| in units of the last place of a float at the exact value.
  double ulps(float got) {
    if (isnan(got)) return INFINITY;
    mpfr_set_flt(t_, got, MPFR_RNDN);
    mpfr_sub(t_, t_, sum_, MPFR_RNDN);
    const double diff = fabs(mpfr_get_d(t_, MPFR_RNDN));
    const double exact = fabs(value());
    int e = 0;
    frexp(exact, &e);  // exact in [2^(e-1), 2^e)
    double ulp = ldexp(1.0, e - 1 - 23);
    if (ulp < ldexp(1.0, -149)) ulp = ldexp(1.0, -149);
    return diff / ulp;
  }

  // |got / exact - 1|.
  double relative(double got) {
    mpfr_set_d(t_, got, MPFR_RNDN);
    mpfr_sub(t_, t_, sum_, MPFR_RNDN);
    mpfr_div(t_, t_, sum_, MPFR_RNDN);
    return fabs(mpfr_get_d(t_, MPFR_RNDN));
  }

 private:
  static constexpr int kBits = 256;

  // n d + sign d/2, exactly.
  void bound(mpfr_t out, int n, float d, int sign) {
    mpfr_set_flt(out, d, MPFR_RNDN);
    mpfr_mul_si(out, out, 2 * n + sign, MPFR_RNDN);
    mpfr_div_2ui(out, out, 1, MPFR_RNDN);
  }

  // u_ = z atan(x y / (z r)) - x ln(y + r) - y ln(x + r), zero factors giving
  // zero terms.
  void corner(mpfr_t x, mpfr_t y, mpfr_t z) {
    mpfr_sqr(r_, x, MPFR_RNDN);
    mpfr_sqr(t_, y, MPFR_RNDN);
    mpfr_add(r_, r_, t_, MPFR_RNDN);
    mpfr_sqr(t_, z, MPFR_RNDN);
    mpfr_add(r_, r_, t_, MPFR_RNDN);
    mpfr_sqrt(r_, r_, MPFR_RNDN);
    mpfr_set_ui(u_, 0, MPFR_RNDN);
    if (!mpfr_zero_p(z)) {
      mpfr_mul(t_, x, y, MPFR_RNDN);
      mpfr_mul(c_[0], z, r_, MPFR_RNDN);
      mpfr_div(t_, t_, c_[0], MPFR_RNDN);
      mpfr_atan(t_, t_, MPFR_RNDN);
      mpfr_mul(u_, t_, z, MPFR_RNDN);
    }
    log_term(x, y);
    log_term(y, x);
  }

  // u_ -= f ln(t + r)
  void log_term(mpfr_t f, mpfr_t t) {
    if (mpfr_zero_p(f)) return;
    mpfr_add(c_[1], t, r_, MPFR_RNDN);
    mpfr_log(c_[1], c_[1], MPFR_RNDN);
    mpfr_mul(c_[1], c_[1], f, MPFR_RNDN);
    mpfr_sub(u_, u_, c_[1], MPFR_RNDN);
  }

  mpfr_t x_, y_, z_, r_, t_, u_, sum_;
  mpfr_t c_[2];
  mpfr_t b_[6];
};

}  // namespace gravity_forward_test

#endif
