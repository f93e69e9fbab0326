// The corner-term lines both stations engines' width tests run: lanes that meet
// every branch (zero, negative and positive x, y and z of either sign and
// zero, a tail of every length), and a bitwise comparison of doubles.
#ifndef GRAVITY_FORWARD_TESTS_LINE_FIXTURE_H
#define GRAVITY_FORWARD_TESTS_LINE_FIXTURE_H

#include <string.h>

#include <vector>

namespace gravity_forward_test {

inline bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

struct BranchLines {
  std::vector<double> x;
  std::vector<double> ys{0.0, 0.25, -0.25, 2.0, -7.5, 1e-9};
  std::vector<double> zs{0.0, 0.5, -0.5, 3.0, -40.0};
  BranchLines() {
    for (int i = -9; i <= 9; ++i) x.push_back(i * 0.37);
    x.insert(x.end(), {0.0, -0.0, 1e-12, -3e5});
  }
};

}  // namespace gravity_forward_test

#endif
