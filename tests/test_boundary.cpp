// The probe export and the determinism that every export promises.
#include <gravity_forward.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

TEST(Probe, DoublesInTwosComplement) {
  // Doubles beyond the int range wrap modulo 2^32: 1073741824 gives 2^31, which reads back as
  // INT_MIN, and -1073741825 gives -2147483650, which wraps to 2147483646.
  const int cases[][2] = {{21, 42},
                          {0, 0},
                          {-5, -10},
                          {1073741823, 2147483646},
                          {1073741824, INT_MIN},
                          {INT_MAX, -2},
                          {-1073741824, INT_MIN},
                          {-1073741825, 2147483646},
                          {INT_MIN, 0}};
  for (const auto &c : cases) EXPECT_EQ(c[1], test_function(c[0])) << c[0];
}

// One fixed workload through every export, as raw bits.
std::vector<uint32_t> workload() {
  std::vector<float> out;
  out.push_back(gbox1(0.1f, -0.2f, -1.5f, 0.5f, 0.75f, 0.5f));
  out.push_back(gbox2(0, 0, -1.5f, -0.5f, 0.5f, 0.5f, 0.5f));
  out.push_back(gbox3(0, 0, -1.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f));
  out.push_back(gbox4(0, 0, -1.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f));
  out.push_back(gbox5_va(3, -2, 1, 5, 4, 3, 0.1f, 0.1f, 0.1f, 0.05f));
  // For a 5x4x3 mesh the table holds (2*5-1) * (2*4-1) * 3 = 189 entries, the model 60 cells and
  // the data 20 points.
  std::vector<float> table(9 * 7 * 3), model(5 * 4 * 3), data(5 * 4);
  forward_va(table.data(), 5, 4, 3, 0.1f, 0.1f, 0.1f, 0.05f);
  // Runs through seven values from -100 to 125, none of them zero, so every cell contributes to
  // the product.
  for (size_t n = 0; n < model.size(); ++n) model[n] = float(n % 7) * 37.5f - 100.0f;
  AplusS(table.data(), model.data(), data.data(), 5, 4, 3);
  out.push_back(getAij(7, 33, table.data(), 5, 4, 3));
  out.insert(out.end(), table.begin(), table.end());
  out.insert(out.end(), data.begin(), data.end());
  // Comparing words instead of floats tells 0.0 from -0.0 and lets a NaN equal itself.
  std::vector<uint32_t> b(out.size());
  std::memcpy(b.data(), out.data(), out.size() * sizeof(float));
  return b;
}

TEST(Determinism, RepeatedCallsGiveIdenticalBits) {
  const auto first = workload();
  (void)test_function(3);
  (void)gbox5_va(100, 100, 5, 1, 1, 1, 1, 1, 1, 0);
  // The calls in between use other arguments, so state they left behind could show up as changed
  // bits.
  EXPECT_EQ(first, workload());
}

}  // namespace
