// Run-time choice of vector width. The CPU is asked afresh on every call
// (cpuid and xgetbv cost well under a microsecond), so the library keeps no
// cached state. A width is usable only when the CPU has the instructions and
// the operating system saves the wider registers.
#ifndef GRAVITY_FORWARD_CPU_FEATURES_H
#define GRAVITY_FORWARD_CPU_FEATURES_H

#include <cpuid.h>
#include <stdint.h>

namespace gravity_forward {

enum class SimdLevel : int { kSse2 = 0, kAvx2 = 1, kAvx512 = 2 };

inline uint64_t read_xcr0() {
  uint32_t lo = 0;
  uint32_t hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

// Widest level usable here. AVX-512 means F, DQ, BW and VL together.
inline SimdLevel detect_simd_level() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return SimdLevel::kSse2;
  const bool osxsave = (c >> 27) & 1u;
  const bool avx = (c >> 28) & 1u;
  if (!osxsave || !avx) return SimdLevel::kSse2;
  const uint64_t xcr0 = read_xcr0();
  if ((xcr0 & 0x6u) != 0x6u) return SimdLevel::kSse2;  // XMM and YMM state
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return SimdLevel::kSse2;
  const bool avx2 = (b >> 5) & 1u;
  if (!avx2) return SimdLevel::kSse2;
  const bool avx512 = ((b >> 16) & 1u) && ((b >> 17) & 1u) && ((b >> 30) & 1u) &&
                      ((b >> 31) & 1u);                  // F, DQ, BW, VL
  const bool zmm_state = (xcr0 & 0xE6u) == 0xE6u;         // opmask and ZMM state
  return (avx512 && zmm_state) ? SimdLevel::kAvx512 : SimdLevel::kAvx2;
}

}  // namespace gravity_forward

#endif
