// Sampled check of the library's logarithm and arctangent for the normal
// test run: every 97th float bit pattern (44 million inputs), the special
// values, every listed hard case and its neighbours, at the scalar form and
// at every vector width the CPU supports. The full 2^32 check is
// exhaustive_math (CTest label "exhaustive").
#include <gtest/gtest.h>

#include <mpfr.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "math_arrays.h"
#include "reference.h"

using namespace gravity_forward;
using namespace gravity_forward::testing_math;

namespace {

// Wrong results of scalar and vector forms against the reference, and
// vector lanes whose bits differ from the scalar form.
struct Tally {
  uint64_t wrong = 0;
  uint64_t differ = 0;
};

Tally check_inputs(Func f, const std::vector<float> &inputs) {
  std::vector<float> in(inputs);
  while (in.size() % 16) in.push_back(in.back());
  std::vector<float> scalar(in.size()), vec(in.size());
  apply_scalar(f, in.data(), scalar.data(), in.size());
  Tally t;
  Reference ref(false);
  for (size_t n = 0; n < in.size(); ++n) t.wrong += !same_result(scalar[n], ref(f, in[n]));
  for (int w = 0; w < usable_widths(); ++w) {
    apply_width(w, f, in.data(), vec.data(), in.size());
    for (size_t n = 0; n < in.size(); ++n)
      t.differ += crmath::bits_of(vec[n]) != crmath::bits_of(scalar[n]);
  }
  return t;
}

Tally check_strided(Func f, uint32_t stride) {
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::atomic<uint64_t> wrong{0}, differ{0};
  std::vector<std::thread> pool;
  const uint64_t per = (uint64_t(1) << 32) / threads;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<float> in;
      const uint64_t end = t + 1 == threads ? (uint64_t(1) << 32) : per * (t + 1);
      uint64_t b = ((per * t + stride - 1) / stride) * stride;
      for (; b < end; b += stride) {
        in.push_back(crmath::float_of(uint32_t(b)));
        if (in.size() == 1 << 16) {
          const Tally r = check_inputs(f, in);
          wrong += r.wrong;
          differ += r.differ;
          in.clear();
        }
      }
      if (!in.empty()) {
        const Tally r = check_inputs(f, in);
        wrong += r.wrong;
        differ += r.differ;
      }
    });
  }
  for (auto &th : pool) th.join();
  return {wrong.load(), differ.load()};
}

template <int N>
std::vector<float> around_hard_cases(const crmath::HardCase (&list)[N]) {
  std::vector<float> in;
  for (const auto &h : list) {
    if (h.input == 0xFFFFFFFFu) continue;
    for (int d = -8; d <= 8; ++d) {
      in.push_back(crmath::float_of(h.input + d));
      in.push_back(-crmath::float_of(h.input + d));
    }
  }
  return in;
}

TEST(CorrectlyRoundedMath, StridedSampleHasNoMisroundedResult) {
  for (Func f : {Func::kLog, Func::kAtan}) {
    const Tally t = check_strided(f, 97);
    EXPECT_EQ(0u, t.wrong) << func_name(f);
    EXPECT_EQ(0u, t.differ) << func_name(f) << ": vector lanes differ from scalar";
  }
}

TEST(CorrectlyRoundedMath, HardCasesAndTheirNeighbours) {
  const struct {
    Func f;
    std::vector<float> in;
  } cases[] = {{Func::kLog, around_hard_cases(crmath::kLogHardCases)},
               {Func::kAtan, around_hard_cases(crmath::kAtanHardCases)}};
  for (const auto &c : cases) {
    ASSERT_FALSE(c.in.empty());
    const Tally t = check_inputs(c.f, c.in);
    EXPECT_EQ(0u, t.wrong) << func_name(c.f);
    EXPECT_EQ(0u, t.differ) << func_name(c.f);
  }
  // The list entries themselves: the correct float differs from the plain
  // rounding of the double evaluation.
  for (const auto &h : crmath::kLogHardCases) {
    EXPECT_EQ(h.result, crmath::bits_of(crmath::log_cr(crmath::float_of(h.input))));
    EXPECT_NE(h.result, crmath::bits_of(float(crmath::log_kernel(crmath::float_of(h.input)))));
  }
  for (const auto &h : crmath::kAtanHardCases) {
    EXPECT_EQ(h.result, crmath::bits_of(crmath::atan_cr(crmath::float_of(h.input))));
    EXPECT_NE(h.result, crmath::bits_of(float(crmath::atan_kernel(crmath::float_of(h.input)))));
  }
}

// The reduction tables are what the reductions rely on: every reciprocal
// has at most 28 significant bits (so m inv is exact for a 24-bit m) and
// takes each end of its sub-interval to within 2^-6 of 1 (so m inv - 1 is
// exact and inside the fitted range); the one for the sub-interval that
// contains 1 is 1 with logarithm 0; the logarithms and arctangents are the
// doubles nearest the exact values (MPFR).
TEST(CorrectlyRoundedMath, ReductionTablesHoldWhatTheReductionsNeed) {
  mpfr_t a, b;
  mpfr_init2(a, 200);
  mpfr_init2(b, 53);
  constexpr int kLogEntries = sizeof crmath::kLogInv / sizeof crmath::kLogInv[0];
  constexpr uint32_t kStep = uint32_t(1) << crmath::kLogIndexShift;
  static_assert(kLogEntries == int(crmath::kLogIndexMask) + 1, "one entry per index");
  int entries_at_one = 0;
  for (int k = 0; k < kLogEntries; ++k) {
    const double inv = crmath::kLogInv[k];
    EXPECT_EQ(0u, crmath::bits_of(inv) & ((uint64_t(1) << 24) - 1)) << k;
    const float ends[2] = {crmath::float_of(crmath::kLogLowBits + k * kStep),
                           crmath::float_of(crmath::kLogLowBits + (k + 1) * kStep - 1)};
    for (float m : ends) {
      const double r = double(m) * inv - 1.0;
      EXPECT_LE(std::fabs(r), 0x1p-6) << k;
    }
    if (ends[0] <= 1.0f && 1.0f <= ends[1]) {
      ++entries_at_one;
      EXPECT_EQ(1.0, inv);
      EXPECT_EQ(0u, crmath::bits_of(crmath::kLogMinusLogInv[k]));
    }
    mpfr_set_d(a, inv, MPFR_RNDN);
    mpfr_log(a, a, MPFR_RNDN);
    mpfr_neg(a, a, MPFR_RNDN);
    mpfr_set(b, a, MPFR_RNDN);
    EXPECT_EQ(mpfr_get_d(b, MPFR_RNDN), crmath::kLogMinusLogInv[k]) << k;
  }
  EXPECT_EQ(1, entries_at_one);
  constexpr int kAtanEntries = sizeof crmath::kAtanBase / sizeof crmath::kAtanBase[0];
  static_assert(kAtanEntries == int(crmath::kAtanSteps), "one entry per breakpoint");
  for (int k = 0; k < kAtanEntries; ++k) {
    mpfr_set_d(a, k / double(crmath::kAtanSteps), MPFR_RNDN);
    mpfr_atan(a, a, MPFR_RNDN);
    mpfr_set(b, a, MPFR_RNDN);
    EXPECT_EQ(mpfr_get_d(b, MPFR_RNDN), crmath::kAtanBase[k]) << k;
  }
  mpfr_clear(a);
  mpfr_clear(b);
}

TEST(CorrectlyRoundedMath, SpecialValues) {
  const float inf = __builtin_inff();
  const float nan = __builtin_nanf("");
  const float tiny = crmath::float_of(1u);  // smallest subnormal
  const struct {
    Func f;
    float x;
    uint32_t expected;  // result bits; 0xFFFFFFFF: any NaN
  } cases[] = {
      {Func::kLog, 0.0f, 0xFF800000u},        {Func::kLog, -0.0f, 0xFF800000u},
      {Func::kLog, inf, 0x7F800000u},         {Func::kLog, -inf, 0xFFFFFFFFu},
      {Func::kLog, -1.0f, 0xFFFFFFFFu},       {Func::kLog, -tiny, 0xFFFFFFFFu},
      {Func::kLog, nan, 0xFFFFFFFFu},         {Func::kLog, 1.0f, 0x00000000u},
      {Func::kLog, tiny, 0xC2CE8ED0u},        // ln 2^-149 = -103.27893
      {Func::kLog, 0x1.fffffep127f, 0x42B17218u},  // 88.72284
      {Func::kAtan, 0.0f, 0x00000000u},       {Func::kAtan, -0.0f, 0x80000000u},
      {Func::kAtan, inf, 0x3FC90FDBu},        {Func::kAtan, -inf, 0xBFC90FDBu},
      {Func::kAtan, nan, 0xFFFFFFFFu},        {Func::kAtan, tiny, 0x00000001u},
      {Func::kAtan, -tiny, 0x80000001u},      {Func::kAtan, 1.0f, 0x3F490FDBu},
  };
  for (const auto &c : cases) {
    std::vector<float> in(16, c.x), out(16);
    apply_scalar(c.f, in.data(), out.data(), 16);
    for (int w = -1; w < usable_widths(); ++w) {
      if (w >= 0) apply_width(w, c.f, in.data(), out.data(), 16);
      const float r = out[0];
      if (c.expected == 0xFFFFFFFFu) {
        EXPECT_TRUE(r != r) << func_name(c.f) << "(" << c.x << ") width " << w;
      } else {
        EXPECT_EQ(c.expected, crmath::bits_of(r)) << func_name(c.f) << "(" << c.x << ") width " << w;
      }
    }
  }
}

}  // namespace
