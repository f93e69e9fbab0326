// The accurate fill, 4 entries at a time, built for avx2 (see CMakeLists.txt).
// This unit includes nothing with inline functions of its own beyond math.h,
// so that no code built for a wider unit can stand in for another's.
#include <math.h>

#include "accurate_expansion.h"

namespace gravity_forward_ext {
namespace {
#include "accurate_fill_body.inc"
}  // namespace

void accurate_fill_avx2(const FillSetup &s, float *table) { fill_columns<4>(s, table); }

}  // namespace gravity_forward_ext
