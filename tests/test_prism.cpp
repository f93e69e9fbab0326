// Prism gravity through the exported functions: the corner term, its
// differencing over the eight corners, and the mesh cell response.
#include <gravity_forward.h>
#include <gtest/gtest.h>

#include "float_bits.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Reference values are given to about six significant digits; the last digit
// may move with the mathematical library, so agreement to 1e-5 relative is
// what is asserted.
void expect_close(float expected, float actual, double relative = 1e-5) {
  // NaN is tested first because it compares unequal even to itself, so both comparisons below
  // would fail on it.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << actual;
  } else if (std::isinf(expected) || expected == 0.0f) {
    // A relative tolerance has no meaning here: it is zero for an expected 0 and infinite for an
    // infinity. Equality accepts a zero of either sign.
    EXPECT_EQ(expected, actual);
  } else {
    EXPECT_NEAR(expected, actual, std::fabs(expected) * relative) << "expected " << expected;
  }
}

// The observation point comes first and the corner second, in the argument order of gbox1.
struct CornerCase {
  float x0, y0, z0, xc, yc, zc, expected;
};

TEST(CornerTerm, ValueTable) {
  // The special rows come from the logarithms. With corner (0, 1, 0), R is 1 and the y offset -1,
  // so the logarithm of 0 is multiplied by an x offset of 0, which is NaN. At 4096 the root of
  // 4096² + 0.000002 rounds to 4096 in float, so R plus the offset is again 0, but the other
  // factor is now 0.001 in size: the result is infinite, with a sign that follows that factor.
  const CornerCase cases[] = {
      {0, 0, 0, 1, 1, 1, -0.000668414f},
      {1, 1, 1, 0, 0, 0, -0.00991500f},
      {0, 0, 0, 1, 2, 3, 0.0206832f},
      {0, 0, 0, 1, 2, -3, 0.0206832f},
      {0, 0, -1.5f, 0.5f, 0.5f, 0.5f, 0.00400838f},
      {0, 0, 0, 1, 2, 0, -0.00680183f},
      {0, 0, 0, 0, 0, 1, 0.0f},
      {0, 0, 0, 0, 1, 0, kNaN},
      {0, 0, 0, 0, 0, 0, kNaN},
      {0, 0, 0, 0.001f, 4096, 0.001f, -kInf},
      {0, 0, 0, -0.001f, 4096, 0.001f, kInf},
      {0, 0, 0, 4096, 0.001f, 0.001f, -kInf},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "corner (" << c.xc << ", " << c.yc << ", " << c.zc
                                    << ") from (" << c.x0 << ", " << c.y0 << ", " << c.z0 << ")");
    expect_close(c.expected, gbox1(c.x0, c.y0, c.z0, c.xc, c.yc, c.zc));
  }
}

TEST(CornerTerm, NaNArgumentGivesNaN) {
  EXPECT_TRUE(std::isnan(gbox1(kNaN, 0, 0, 1, 2, 3)));
  EXPECT_TRUE(std::isnan(gbox1(0, 0, 0, 1, 2, kNaN)));
}

// The bits can only agree if the two logarithm terms are treated alike, including the order in
// which they are rounded and added. No zc equals the point's depth of -1.5, so R stays larger than
// either horizontal offset and the logarithms stay finite.
TEST(CornerTerm, ExchangingXAndYKeepsEveryBit) {
  const float values[] = {-7.5f, -1.0f, -0.3f, 0.0f, 0.25f, 1.0f, 2.0f, 13.0f};
  for (float x0 : values)
    for (float y0 : values)
      for (float xc : values)
        for (float yc : values)
          for (float zc : {-2.0f, 0.5f, 3.0f}) {
            const float a = gbox1(x0, y0, -1.5f, xc, yc, zc);
            const float b = gbox1(y0, x0, -1.5f, yc, xc, zc);
            // A fatal assertion stops at the first mismatch instead of reporting up to 12288
            // combinations.
            ASSERT_EQ(bits(a), bits(b)) << x0 << ' ' << y0 << ' ' << xc << ' ' << yc << ' ' << zc;
          }
}

TEST(CornerTerm, EightCornersOfTheUnitCubeSumToItsAttraction) {
  struct Corner {
    float xc, yc, zc;
    int sign;
    float term;
  };
  // The sign is the product of one sign per axis, plus for the upper bound and minus for the
  // lower: (0.5, -0.5, -0.5) has two minuses and counts +1.
  const Corner corners[] = {
      {0.5f, 0.5f, 0.5f, +1, 0.00400838f},    {0.5f, 0.5f, -0.5f, -1, -0.000804253f},
      {0.5f, -0.5f, 0.5f, -1, 0.000817099f},  {0.5f, -0.5f, -0.5f, +1, 0.00154844f},
      {-0.5f, 0.5f, 0.5f, -1, 0.000817099f},  {-0.5f, 0.5f, -0.5f, +1, 0.00154844f},
      {-0.5f, -0.5f, 0.5f, +1, -0.00564257f}, {-0.5f, -0.5f, -0.5f, -1, -0.00229262f},
  };
  // Adding in double keeps the running sum from contributing float rounding of its own to that of
  // the eight terms.
  double sum = 0.0;
  for (const auto &c : corners) {
    const float term = gbox1(0, 0, -1.5f, c.xc, c.yc, c.zc);
    expect_close(c.term, term);
    sum += c.sign * static_cast<double>(term);
  }
  EXPECT_NEAR(0.00292535, sum, 1e-8);
}

// gbox4 takes each pair upper bound first, while gbox2 and gbox3 take the lower one first. The
// rows check each other: the gbox3 values for the two z faces differ by -0.00326840 + 0.00619375 =
// 0.00292535, the gbox4 value of the first row. Positive z points down, so a point at z = 1.5,
// below the cube, gets the negative of that value.
TEST(PrismAttraction, ValueTable) {
  // Unit cube centred at the origin, seen from various points.
  expect_close(0.00292535f, gbox4(0, 0, -1.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f));
  expect_close(-0.00326840f, gbox3(0, 0, -1.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f));
  expect_close(-0.00619375f, gbox3(0, 0, -1.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f));
  expect_close(0.00319128f, gbox2(0, 0, -1.5f, -0.5f, 0.5f, 0.5f, 0.5f));
  expect_close(-0.00292535f, gbox4(0, 0, 1.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f));
  // The wider tolerances here and below allow for reference values given to only four digits.
  expect_close(0.0006265f, gbox4(2, 0.3f, -1.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f), 1e-4);
  expect_close(-0.0001572f, gbox4(2, 0.3f, 0.2f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f), 1e-3);
  expect_close(0.0173213f, gbox4(0, 0, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f));
  // Scaling every length by 10 scales the attraction by 10, so this is the first row's 0.00292535
  // times ten, cut to 0.02925.
  expect_close(0.02925f, gbox4(0, 0, -15, 5, -5, 5, -5, 5, -5), 2e-4);
}

// Each function must be the float difference of two results of the one below it: gbox4 over z,
// gbox3 over y, gbox2 over x, always upper bound minus lower. Bit equality holds only while every
// level rounds to float before the next subtraction; keeping intermediate differences in double
// could change the last bits.
TEST(PrismAttraction, FaceDifferencesComposeTheAttraction) {
  const float bottom = gbox3(0, 0, -1.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f);
  const float top = gbox3(0, 0, -1.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f);
  EXPECT_EQ(bits(bottom - top), bits(gbox4(0, 0, -1.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f)));
  const float upper = gbox2(0, 0, -1.5f, -0.5f, 0.5f, 0.5f, 0.5f);
  const float lower = gbox2(0, 0, -1.5f, -0.5f, 0.5f, -0.5f, 0.5f);
  EXPECT_EQ(bits(upper - lower), bits(bottom));
  EXPECT_EQ(bits(gbox1(0, 0, -1.5f, 0.5f, 0.5f, 0.5f) - gbox1(0, 0, -1.5f, -0.5f, 0.5f, 0.5f)),
            bits(upper));
}

// Rounding to nearest is symmetric, so b - a is exactly the negative of a - b, and this carries
// through the later differences. Swapping two pairs negates twice and restores the original bits.
// The exception is a difference of zero, which is +0 in both orders, so these points and bounds
// must give nonzero results.
TEST(PrismAttraction, SwappedBoundPairsNegateExactly) {
  const float points[][3] = {{0, 0, -1.5f}, {2, 0.3f, -1.5f}, {2, 0.3f, 0.2f}, {-3, 7, -0.01f},
                             {0.1f, -0.2f, 5}};
  const float b[6] = {0.5f, -0.5f, 0.75f, -0.25f, 1.5f, 0.5f};  // x2 x1 y2 y1 z2 z1
  for (const auto &p : points) {
    const float base = gbox4(p[0], p[1], p[2], b[0], b[1], b[2], b[3], b[4], b[5]);
    const float sx = gbox4(p[0], p[1], p[2], b[1], b[0], b[2], b[3], b[4], b[5]);
    const float sy = gbox4(p[0], p[1], p[2], b[0], b[1], b[3], b[2], b[4], b[5]);
    const float sz = gbox4(p[0], p[1], p[2], b[0], b[1], b[2], b[3], b[5], b[4]);
    const float sxy = gbox4(p[0], p[1], p[2], b[1], b[0], b[3], b[2], b[4], b[5]);
    EXPECT_EQ(bits(-base), bits(sx));
    EXPECT_EQ(bits(-base), bits(sy));
    EXPECT_EQ(bits(-base), bits(sz));
    EXPECT_EQ(bits(base), bits(sxy));
    EXPECT_EQ(bits(-gbox2(p[0], p[1], p[2], b[1], b[0], b[2], b[4])),
              bits(gbox2(p[0], p[1], p[2], b[0], b[1], b[2], b[4])));
    EXPECT_EQ(bits(-gbox3(p[0], p[1], p[2], b[1], b[0], b[3], b[2], b[4])),
              bits(gbox3(p[0], p[1], p[2], b[1], b[0], b[2], b[3], b[4])));
  }
  // All three pairs in the order of gbox2 give the attraction negated.
  EXPECT_EQ(bits(-gbox4(0, 0, -1.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f)),
            bits(gbox4(0, 0, -1.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f)));
}

// Equal finite terms subtract to +0, and +0 minus +0 remains +0 through the outer differences.
// Comparing bits matters because an ordinary comparison would also accept -0.
TEST(PrismAttraction, EqualBoundsGivePositiveZero) {
  const float zero_x = gbox4(0, 0, -1.5f, 0.5f, 0.5f, 0.5f, -0.5f, 0.5f, -0.5f);
  const float zero_y = gbox4(0, 0, -1.5f, 0.5f, -0.5f, -0.5f, -0.5f, 0.5f, -0.5f);
  const float zero_z = gbox4(0, 0, -1.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.25f, 0.25f);
  EXPECT_EQ(bits(0.0f), bits(zero_x));
  EXPECT_EQ(bits(0.0f), bits(zero_y));
  EXPECT_EQ(bits(0.0f), bits(zero_z));
}

// The corner terms are far larger than their combined result, so the subtractions cancel most of
// the digits; hence the 2 percent tolerance. The reference agrees with a point mass 10 away and
// 1.5 down: 0.00667 * 1.5 / 102.25^1.5 is about 9.677e-6.
TEST(PrismAttraction, FarPrismKeepsOnlyItsFirstDigits) {
  const float far = gbox4(0, 0, -1.5f, 10.5f, 9.5f, 0.5f, -0.5f, 0.5f, -0.5f);
  EXPECT_NEAR(9.6764e-6, far, 9.6764e-6 * 0.02);
}

// The tolerance is kept per row because the reference values carry different numbers of digits.
struct CellCase {
  int i, j, k;
  float dx, dy, dz, height, expected;
  double relative;
};

// The cell's centre lies k * dz + height + dz / 2 below the point. Layer -1 at height 1 therefore
// equals layer 0 at height 0, both at depth 0.5, and height -1 puts the centre 0.5 above the
// point, which flips the sign. At height -0.5 the point is at the centre and the pulls cancel to
// 0.
TEST(CellResponse, ValueTable) {
  const CellCase cases[] = {
      {0, 0, 0, 1, 1, 1, 1, 0.00292535f, 1e-5},   {0, 0, 1, 1, 1, 1, 1, 0.00106526f, 1e-5},
      {1, 0, 0, 1, 1, 1, 1, 0.0017104f, 1e-4},    {-1, 0, 0, 1, 1, 1, 1, 0.0017104f, 1e-4},
      {0, 1, 0, 1, 1, 1, 1, 0.0017104f, 1e-4},    {0, -1, 0, 1, 1, 1, 1, 0.0017104f, 1e-4},
      {1, 1, 0, 1, 1, 1, 1, 0.0011459f, 1e-4},    {2, -3, 1, 1, 1, 1, 1, 0.000197f, 1e-2},
      {0, 0, 0, 1, 1, 1, 0, 0.0173213f, 1e-5},    {1, 0, 0, 1, 1, 1, 0, 0.0022650f, 1e-4},
      {0, 0, 0, 10, 10, 10, 10, 0.02925f, 2e-4},  {0, 0, 0, 2, 1, 0.5f, 1, 0.0031890f, 1e-4},
      {0, 0, -1, 1, 1, 1, 1, 0.0173213f, 1e-5},   {0, 0, 0, 1, 1, 1, -1, -0.0173213f, 1e-5},
      {0, 0, 0, 1, 1, 1, -0.5f, 0.0f, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "cell (" << c.i << ", " << c.j << ", " << c.k << ") dx "
                                    << c.dx << " dy " << c.dy << " dz " << c.dz << " height "
                                    << c.height);
    const float v = gbox5_va(c.i, c.j, c.k, 4, 4, 4, c.dx, c.dy, c.dz, c.height);
    if (c.expected == 0.0f)
      EXPECT_EQ(0.0f, v);
    else
      EXPECT_NEAR(c.expected, v, std::fabs(c.expected) * c.relative);
  }
}

TEST(CellResponse, IsTheAttractionOfTheCellsPrism) {
  // Cell (2, -1, 3) of 0.1 x 0.2 x 0.3 cells at height 0.05, built by hand.
  const float dx = 0.1f, dy = 0.2f, dz = 0.3f, height = 0.05f;
  // The half size is taken and added in double and rounded to float once, as in up and down below,
  // whereas the cell centres are float products. The bit comparison depends on this order:
  // rounding at another step can move a bound by one unit in the last place.
  const float z0 = static_cast<float>(static_cast<double>(-height) - static_cast<double>(dz) * 0.5);
  const float xc = 2.0f * dx, yc = -1.0f * dy, zc = 3.0f * dz;
  auto up = [](float c, float s) { return static_cast<float>(double(c) + double(s) * 0.5); };
  auto down = [](float c, float s) { return static_cast<float>(double(c) - double(s) * 0.5); };
  const float expected = gbox4(0.0f, 0.0f, z0, up(xc, dx), down(xc, dx), up(yc, dy),
                               down(yc, dy), up(zc, dz), down(zc, dz));
  EXPECT_EQ(bits(expected), bits(gbox5_va(2, -1, 3, 1, 1, 1, dx, dy, dz, height)));
}

// The counts include zero, negative ones and ones too small for the offsets, so gbox5_va must
// neither validate the indices against them nor derive anything from them.
TEST(CellResponse, MeshCountsHaveNoEffect) {
  const int counts[][3] = {{1, 1, 1}, {0, 0, 0}, {-5, 7, 1000}, {50, 50, 10}};
  for (int i = -3; i <= 3; ++i)
    for (int k = 0; k < 3; ++k) {
      const float ref = gbox5_va(i, 2, k, 3, 3, 3, 0.1f, 0.2f, 0.05f, 0.3f);
      for (const auto &n : counts)
        EXPECT_EQ(bits(ref), bits(gbox5_va(i, 2, k, n[0], n[1], n[2], 0.1f, 0.2f, 0.05f, 0.3f)));
    }
}

TEST(CellResponse, NearbyCellsArePositiveAndCloseToAPointMass) {
  for (int i = -6; i <= 6; ++i)
    for (int j = -6; j <= 6; ++j)
      for (int k = 0; k < 3; ++k) EXPECT_GT(gbox5_va(i, j, k, 1, 1, 1, 1, 1, 1, 1), 0.0f);
  // Directly below the point: depth below it is k + 1.5 for unit cells at height 1.
  const double ratio1 = gbox5_va(0, 0, 1, 1, 1, 1, 1, 1, 1, 1) / (0.00667 / (2.5 * 2.5));
  // The ratio approaches 1 with depth, as a cube looks more like a point from further away:
  // 0.99818 at depth 2.5 and 0.99982 at 4.5.
  const double ratio3 = gbox5_va(0, 0, 3, 1, 1, 1, 1, 1, 1, 1) / (0.00667 / (4.5 * 4.5));
  EXPECT_NEAR(0.99818, ratio1, 2e-5);
  EXPECT_NEAR(0.99982, ratio3, 2e-5);
}

// A zero size makes two opposite faces coincide, and their finite terms cancel to +0. At height 0
// above the central cell, the flat cell's top corners lie at the point's own depth and in line
// with it, so a term becomes 0 times the logarithm of 0, and NaN survives the subtractions.
TEST(CellResponse, DegenerateCells) {
  EXPECT_EQ(bits(0.0f), bits(gbox5_va(1, 2, 0, 1, 1, 1, 0.0f, 1, 1, 1)));
  EXPECT_EQ(bits(0.0f), bits(gbox5_va(1, 2, 0, 1, 1, 1, 1, 1, 0.0f, 1)));
  EXPECT_TRUE(std::isnan(gbox5_va(0, 0, 0, 1, 1, 1, 0.0f, 1, 1, 0)));
  EXPECT_TRUE(std::isnan(gbox5_va(0, 0, 0, 1, 1, 1, 1, 0.0f, 1, 0)));
}

// Offsets are point minus corner, hence negative for cells on the positive side. From 3072 on, R
// rounds in float to the size of the offset, and R plus the offset is 0. On the negative side the
// two add up, so the logarithm stays finite at the same distance.
TEST(CellResponse, FarCellsMeetTheLogarithmOfZeroOnlyOnThePositiveSide) {
  for (int i : {3072, 4000, 100000}) {
    EXPECT_FALSE(std::isfinite(gbox5_va(i, 0, 0, 1, 1, 1, 1, 1, 1, 1))) << i;
    EXPECT_FALSE(std::isfinite(gbox5_va(0, i, 0, 1, 1, 1, 1, 1, 1, 1))) << i;
    EXPECT_TRUE(std::isfinite(gbox5_va(-i, 0, 0, 1, 1, 1, 1, 1, 1, 1))) << -i;
    EXPECT_TRUE(std::isfinite(gbox5_va(0, -i, 0, 1, 1, 1, 1, 1, 1, 1))) << -i;
  }
  // Together with 3072 above, this pins the edge to a single cell, so a change in how R is rounded
  // is likely to show here.
  EXPECT_TRUE(std::isfinite(gbox5_va(3071, 0, 0, 1, 1, 1, 1, 1, 1, 1)));
  // At offset 10 the response keeps about two digits.
  EXPECT_NEAR(9.6764e-6, gbox5_va(10, 0, 0, 1, 1, 1, 1, 1, 1, 1), 9.6764e-6 * 0.02);
  EXPECT_NEAR(9.6764e-6, gbox5_va(-10, 0, 0, 1, 1, 1, 1, 1, 1, 1), 9.6764e-6 * 0.02);
}

}  // namespace
