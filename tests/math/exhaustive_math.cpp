// Every one of the 2^32 float inputs of the library's logarithm and
// arctangent, at every vector width this CPU supports, against a correctly
// rounded reference (reference.h), in parallel on all cores.
//
//   exhaustive_math [--mpfr] [--threads N]
//
// --mpfr settles every input with MPFR instead of only those near a
// midpoint (slower). Prints, per function, the number of incorrectly rounded
// results of the scalar form and of each vector form, and the number of
// lanes whose bits differ from the scalar form; exits non-zero unless all
// are zero.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "math_arrays.h"
#include "reference.h"

using namespace gravity_forward;
using namespace gravity_forward::testing_math;

namespace {

constexpr uint64_t kBlock = 1 << 16;
constexpr uint64_t kInputs = uint64_t(1) << 32;

struct Counts {
  std::atomic<uint64_t> wrong[4];     // scalar, sse2, avx2, avx512 vs the reference
  std::atomic<uint64_t> differ[3];    // each width vs the scalar bits
  std::atomic<uint64_t> first_wrong;  // smallest failing input bits + 1, or 0
};

void run(Func f, bool all_mpfr, unsigned threads, int widths, Counts &c) {
  for (auto &w : c.wrong) w = 0;
  for (auto &d : c.differ) d = 0;
  c.first_wrong = 0;
  std::atomic<uint64_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      Reference ref(all_mpfr);
      std::vector<float> in(kBlock), scalar(kBlock), vec(kBlock);
      for (;;) {
        const uint64_t start = next.fetch_add(kBlock);
        if (start >= kInputs) break;
        for (uint64_t n = 0; n < kBlock; ++n) in[n] = crmath::float_of(uint32_t(start + n));
        apply_scalar(f, in.data(), scalar.data(), kBlock);
        uint64_t wrong = 0;
        std::vector<uint8_t> bad(kBlock, 0);
        for (uint64_t n = 0; n < kBlock; ++n) {
          if (!same_result(scalar[n], ref(f, in[n]))) {
            ++wrong;
            bad[n] = 1;
            uint64_t expected = 0;
            c.first_wrong.compare_exchange_strong(expected, start + n + 1);
          }
        }
        c.wrong[0] += wrong;
        for (int w = 0; w < widths; ++w) {
          apply_width(w, f, in.data(), vec.data(), kBlock);
          uint64_t differ = 0, vwrong = 0;
          for (uint64_t n = 0; n < kBlock; ++n) {
            const bool same_bits = crmath::bits_of(vec[n]) == crmath::bits_of(scalar[n]);
            differ += !same_bits;
            // A lane is wrong when it differs from a correct scalar result
            // or repeats a wrong one.
            vwrong += same_bits ? bad[n] : !same_result(vec[n], ref(f, in[n]));
          }
          c.differ[w] += differ;
          c.wrong[w + 1] += vwrong;
        }
      }
    });
  }
  for (auto &th : pool) th.join();
}

}  // namespace

int main(int argc, char **argv) {
  bool all_mpfr = false;
  unsigned threads = std::thread::hardware_concurrency();
  for (int a = 1; a < argc; ++a) {
    if (!strcmp(argv[a], "--mpfr")) all_mpfr = true;
    else if (!strcmp(argv[a], "--threads") && a + 1 < argc) threads = unsigned(atoi(argv[++a]));
  }
  if (threads == 0) threads = 1;
  const int widths = usable_widths();
  printf("exhaustive check: 2^32 inputs, %u threads, reference %s, widths:", threads,
         all_mpfr ? "MPFR for every input" : "x87 long double + MPFR near midpoints");
  for (int w = 0; w < widths; ++w) printf(" %s", width_name(w));
  printf("\n");
  bool ok = true;
  for (Func f : {Func::kLog, Func::kAtan}) {
    Counts c;
    const auto t0 = std::chrono::steady_clock::now();
    run(f, all_mpfr, threads, widths, c);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%-4s  incorrectly rounded: scalar %llu", func_name(f),
           (unsigned long long)c.wrong[0].load());
    for (int w = 0; w < widths; ++w)
      printf(", %s %llu", width_name(w), (unsigned long long)c.wrong[w + 1].load());
    printf("; lanes differing from scalar:");
    for (int w = 0; w < widths; ++w)
      printf(" %s %llu", width_name(w), (unsigned long long)c.differ[w].load());
    printf("  (%.1f s)\n", secs);
    if (c.first_wrong) printf("      first wrong input bits: 0x%08llX\n",
                              (unsigned long long)(c.first_wrong - 1));
    for (int w = 0; w <= widths; ++w) ok = ok && c.wrong[w] == 0;
    for (int w = 0; w < widths; ++w) ok = ok && c.differ[w] == 0;
  }
  printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
