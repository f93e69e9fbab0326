// The machine's own bound on the summed products' thread scaling: a
// register-only multiply-add loop at one vector width on k threads for a
// given time, printing the rate.
//
//   build/bench/peak_rate [--width sse2|avx2|avx512] [--threads K] [--seconds S]
//
// Width: the widest the CPU has by default (the products' own choice,
// dispatch/cpu_features.h), else the one named; a width the CPU lacks is
// refused.
//
// How the loop relates to the products' inner loop. Per cell column, a tile
// of the products' kernels (sensitivity/forward_product_kernel.h and
// ext/accurate_sums_kernel.h; G rows by B vectors, 3 x 3 at sse2, 6 x 2 at
// avx2, 6 x 4 at avx512) does G * B rounded multiplies, each followed by a
// rounded add (never fused) into one of G * B independent float32 sums,
// from B vectors of a table line and one broadcast model value per row.
// This loop does the same: the same tile, the same primitives
// (math/simd_<width>.h), the same chains, with the line vectors and the
// broadcast kept in registers (made opaque to the compiler each step, so
// the multiplies are redone). It leaves out what the products add: the
// loads of the lines and the model, gathering table lines, the float32
// blocks' carries into float64 and the Python around the calls. Its rate on
// k threads over its rate on one is what the machine allows a product of
// that width (clock drop with more busy cores, a shared host); a product's
// speed-up over that is its share of the machine bound.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "dispatch/cpu_features.h"
#include "dispatch/target.h"
#include "timing.h"

namespace {

using gravity_forward::SimdLevel;

// Steps between two looks at the stop flag.
constexpr int kSteps = 4096;

struct Shape {
  int rows, vectors, lanes;
};

}  // namespace

// One width's loop: G x B sums, B line vectors, one broadcast. Returns the
// steps done; the sums go to sink so that nothing is left out.
#define PEAK_LOOP(V, G, B)                                                         \
  uint64_t peak_loop(const std::atomic<bool> &go, const std::atomic<bool> &stop,  \
                     float *sink) {                                                \
    typedef typename V::vf vf;                                                     \
    vf acc[G][B], line[B];                                                         \
    vf m = V::f_set(0.5f);                                                         \
    for (int b = 0; b < B; ++b) line[b] = V::f_set(1e-9f * static_cast<float>(b + 1)); \
    for (int g = 0; g < G; ++g)                                                    \
      for (int b = 0; b < B; ++b) acc[g][b] = V::f_set(0.0f);                      \
    while (!go.load(std::memory_order_acquire)) {                                  \
    }                                                                              \
    uint64_t steps = 0;                                                            \
    while (!stop.load(std::memory_order_relaxed)) {                                \
      for (int n = 0; n < kSteps; ++n) {                                           \
        _Pragma("GCC unroll 8") for (int b = 0; b < B; ++b)                        \
            __asm__ volatile("" : "+v"(line[b]));                                  \
        _Pragma("GCC unroll 8") for (int g = 0; g < G; ++g) {                      \
          __asm__ volatile("" : "+v"(m));                                          \
          _Pragma("GCC unroll 8") for (int b = 0; b < B; ++b)                      \
              acc[g][b] = V::f_add(V::f_mul(m, line[b]), acc[g][b]);               \
        }                                                                          \
      }                                                                            \
      steps += kSteps;                                                             \
    }                                                                              \
    float total = 0.0f;                                                            \
    for (int g = 0; g < G; ++g)                                                    \
      for (int b = 0; b < B; ++b) {                                                \
        float lanes[V::kLanes];                                                    \
        V::f_store(lanes, acc[g][b]);                                              \
        total += lanes[0];                                                         \
      }                                                                            \
    *sink = total;                                                                 \
    return steps;                                                                  \
  }

GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_SSE2)
#include "math/simd_sse2.h"
namespace at_sse2 {
constexpr Shape kShape = {3, 3, gravity_forward::Sse2::kLanes};
PEAK_LOOP(gravity_forward::Sse2, 3, 3)
}  // namespace at_sse2
GRAVITY_FORWARD_TARGET_END

GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_AVX2)
#include "math/simd_avx2.h"
namespace at_avx2 {
constexpr Shape kShape = {6, 2, gravity_forward::Avx2::kLanes};
PEAK_LOOP(gravity_forward::Avx2, 6, 2)
}  // namespace at_avx2
GRAVITY_FORWARD_TARGET_END

GRAVITY_FORWARD_TARGET_BEGIN(GRAVITY_FORWARD_ISA_AVX512)
#include "math/simd_avx512.h"
namespace at_avx512 {
constexpr Shape kShape = {6, 4, gravity_forward::Avx512::kLanes};
PEAK_LOOP(gravity_forward::Avx512, 6, 4)
}  // namespace at_avx512
GRAVITY_FORWARD_TARGET_END

namespace {

typedef uint64_t (*Loop)(const std::atomic<bool> &, const std::atomic<bool> &, float *);

int usage(const char *why) {
  fprintf(stderr, "peak_rate: %s\nusage: peak_rate [--width sse2|avx2|avx512] [--threads K] "
          "[--seconds S]\n", why);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  SimdLevel level = gravity_forward::detect_simd_level();
  int threads = 1;
  double seconds = 0.5;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (i + 1 >= argc) return usage("each option takes a value");
    const char *value = argv[++i];
    if (strcmp(arg, "--width") == 0) {
      bool known = false;
      for (SimdLevel l : {SimdLevel::kSse2, SimdLevel::kAvx2, SimdLevel::kAvx512})
        if (strcmp(value, gravity_forward::simd_level_name(l)) == 0) {
          level = l;
          known = true;
        }
      if (!known) return usage("the width is one of sse2, avx2, avx512");
      if (!gravity_forward::simd_level_available(level)) {
        fprintf(stderr, "peak_rate: this CPU has no %s\n", value);
        return 2;
      }
    } else if (strcmp(arg, "--threads") == 0) {
      threads = atoi(value);
      if (threads < 1 || threads > 1024) return usage("threads is from 1 to 1024");
    } else if (strcmp(arg, "--seconds") == 0) {
      seconds = atof(value);
      if (!(seconds > 0.0 && seconds <= 600.0)) return usage("seconds is above 0, at most 600");
    } else {
      return usage("unknown option");
    }
  }
  Loop loop = at_sse2::peak_loop;
  Shape shape = at_sse2::kShape;
  if (level == SimdLevel::kAvx512) {
    loop = at_avx512::peak_loop;
    shape = at_avx512::kShape;
  } else if (level == SimdLevel::kAvx2) {
    loop = at_avx2::peak_loop;
    shape = at_avx2::kShape;
  }
  std::atomic<bool> go(false), stop(false);
  std::vector<uint64_t> steps(threads);
  std::vector<float> sinks(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] { steps[t] = loop(go, stop, &sinks[t]); });
  const double t0 = now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true, std::memory_order_relaxed);
  for (std::thread &w : workers) w.join();
  const double elapsed = now() - t0;
  uint64_t total = 0;
  for (uint64_t s : steps) total += s;
  const double per_step = static_cast<double>(shape.rows) * shape.vectors * shape.lanes;
  const double rate = static_cast<double>(total) * per_step / elapsed / 1e9;
  float check = 0.0f;
  for (float s : sinks) check += s;
  printf("width %s tile %dx%d threads %d seconds %.3f rate %.2f G multiply-adds/s, "
         "%.2f per thread (sums %g)\n",
         gravity_forward::simd_level_name(level), shape.rows, shape.vectors, threads, elapsed,
         rate, rate / threads, static_cast<double>(check));
  return 0;
}
