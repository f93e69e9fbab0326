// Run-time choice of vector width. The CPU is asked afresh on every call, so
// the library keeps no cached state; on bare metal cpuid and xgetbv cost well
// under a microsecond, in a virtual machine each cpuid leaves for the host
// (about 4 us each under KVM on a loaded host: a sixth of a 20 x 20 x 5
// product). A width is usable only when the CPU has the instructions and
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

// Widest level usable here. AVX-512 means F, DQ, BW and VL together. Two
// cpuid instructions: leaf 1, which every x86-64 CPU has, and leaf 7, which
// every CPU with AVX and XSAVE has (they come with the XSAVE leaf 13).
inline SimdLevel detect_simd_level() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(1, a, b, c, d);
  const bool osxsave = (c >> 27) & 1u;
  const bool avx = (c >> 28) & 1u;
  if (!osxsave || !avx) return SimdLevel::kSse2;
  const uint64_t xcr0 = read_xcr0();
  if ((xcr0 & 0x6u) != 0x6u) return SimdLevel::kSse2;  // XMM and YMM state
  __cpuid_count(7, 0, a, b, c, d);
  const bool avx2 = (b >> 5) & 1u;
  if (!avx2) return SimdLevel::kSse2;
  const bool avx512 = ((b >> 16) & 1u) && ((b >> 17) & 1u) && ((b >> 30) & 1u) &&
                      ((b >> 31) & 1u);                  // F, DQ, BW, VL
  const bool zmm_state = (xcr0 & 0xE6u) == 0xE6u;         // opmask and ZMM state
  return (avx512 && zmm_state) ? SimdLevel::kAvx512 : SimdLevel::kAvx2;
}

// Whether this CPU can run code of the given width.
inline bool simd_level_available(SimdLevel level) {
  return static_cast<int>(level) <= static_cast<int>(detect_simd_level());
}

// Float lanes of a vector of the given width.
constexpr int simd_lanes(SimdLevel level) {
  return level == SimdLevel::kAvx512 ? 16 : level == SimdLevel::kAvx2 ? 8 : 4;
}

constexpr const char *simd_level_name(SimdLevel level) {
  return level == SimdLevel::kAvx512 ? "avx512" : level == SimdLevel::kAvx2 ? "avx2" : "sse2";
}

}  // namespace gravity_forward

#endif
