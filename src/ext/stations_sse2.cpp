// The corner term along node lines at the SSE2 width, in the project's vector
// idiom (dispatch/target.h): shared headers first, then the instruction-set
// region with everything of this width in it.
#include <immintrin.h>
#include <math.h>

#include "dispatch/target.h"
#include "ext/components.h"
#include "ext/stations.h"
#include "ext/stations_math.h"

GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_SSE2)
#include "math/simd_sse2.h"

namespace gravity_forward_ext {
namespace {
#include "ext/stations_lines.h"
#include "ext/components_lines.h"
}  // namespace

void stations_corner_line_sse2(const double *x, int n, double y, double z, double *out) {
  corner_line<gravity_forward::Sse2>(x, n, y, z, out);
}

void components_line_sse2(unsigned mask, const double *x, int n, double y, double z,
                        double *const *out) {
  component_line<gravity_forward::Sse2>(mask, x, n, y, z, out);
}

}  // namespace gravity_forward_ext

GRAVITY_FORWARD_TARGET_END
