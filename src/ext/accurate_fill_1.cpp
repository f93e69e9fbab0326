// The accurate fill, 1 entry at a time (any x86-64).
// This unit includes nothing with inline functions of its own beyond math.h,
// so that no code built for a wider unit can stand in for another's.
#include <math.h>

#include "accurate_expansion.h"

namespace gravity_forward_ext {
namespace {
#include "accurate_fill_body.inc"
}  // namespace

void accurate_fill_1(const FillSetup &s, float *table) { fill_columns<1>(s, table); }

}  // namespace gravity_forward_ext
