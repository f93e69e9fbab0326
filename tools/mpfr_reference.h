// Correctly rounded single-precision ln and atan from MPFR, the reference
// that the library's own functions are checked against: 24-bit results with
// the exponent range of binary32, subnormals included.
#ifndef GRAVITY_FORWARD_TOOLS_MPFR_REFERENCE_H
#define GRAVITY_FORWARD_TOOLS_MPFR_REFERENCE_H

#include <mpfr.h>

namespace gravity_forward {
namespace reference {

// One per thread: MPFR's exponent range is thread-local in Debian's build.
class Binary32Reference {
 public:
  Binary32Reference() {
    mpfr_set_emin(-148);
    mpfr_set_emax(128);
    mpfr_init2(x_, 24);
    mpfr_init2(y_, 24);
  }
  ~Binary32Reference() {
    mpfr_clear(x_);
    mpfr_clear(y_);
  }
  Binary32Reference(const Binary32Reference &) = delete;
  Binary32Reference &operator=(const Binary32Reference &) = delete;

  float log(float x) {
    mpfr_set_flt(x_, x, MPFR_RNDN);
    const int inexact = mpfr_log(y_, x_, MPFR_RNDN);
    mpfr_subnormalize(y_, inexact, MPFR_RNDN);
    return mpfr_get_flt(y_, MPFR_RNDN);
  }
  float atan(float x) {
    mpfr_set_flt(x_, x, MPFR_RNDN);
    const int inexact = mpfr_atan(y_, x_, MPFR_RNDN);
    mpfr_subnormalize(y_, inexact, MPFR_RNDN);
    return mpfr_get_flt(y_, MPFR_RNDN);
  }

 private:
  mpfr_t x_;
  mpfr_t y_;
};

}  // namespace reference
}  // namespace gravity_forward

#endif
