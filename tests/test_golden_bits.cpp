// The nine exports against golden_bits.txt: result bits of a fixed workload
// evaluated once outside the library (tests/golden/make_golden_bits.py, numpy
// float32 arithmetic in the defined order and mpmath for the logarithm and
// arctangent). Every other test compares the library with itself; this one
// fails on a change that moves every path alike, such as a rounding step
// done in float instead of double.
#include <gravity_forward.h>
#include <gtest/gtest.h>

#include "float_bits.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifndef GOLDEN_BITS_FILE
#error "GOLDEN_BITS_FILE must name the golden file"
#endif

namespace {

// The word is read as a 32-bit pattern and copied bytewise into the float, so signed zeros,
// infinities and NaNs arrive exactly: "3f800000" becomes 1.0f with no decimal rounding on the way.
float from_hex(const std::string &word) {
  const uint32_t b = static_cast<uint32_t>(std::stoul(word, nullptr, 16));
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Arguments and results stay text because only the export's name and the word's position tell
// whether a word is a decimal integer or the hex bits of a float.
struct Case {
  int line;
  std::string name;
  std::vector<std::string> args, results;
};

// A file that cannot be opened yields no cases, since the first getline fails; the caller's check
// on the size turns that into a failure.
std::vector<Case> read_cases() {
  std::ifstream in(GOLDEN_BITS_FILE);
  std::vector<Case> cases;
  std::string text;
  // The count advances on skipped blank and comment lines too, so it matches the position in the
  // golden file.
  for (int line = 1; std::getline(in, text); ++line) {
    if (text.empty() || text[0] == '#') continue;
    std::istringstream words(text);
    Case c{line, "", {}, {}};
    words >> c.name;
    bool after = false;
    // Only a colon standing alone between spaces switches from arguments to results: "gbox1 a b :
    // c" gives two arguments and one result.
    for (std::string w; words >> w;) {
      if (w == ":") {
        after = true;
        continue;
      }
      (after ? c.results : c.args).push_back(w);
    }
    cases.push_back(c);
  }
  return cases;
}

TEST(GoldenBits, EveryExportGivesTheIndependentlyEvaluatedBits) {
  const auto cases = read_cases();
  ASSERT_GT(cases.size(), 100u) << "cannot read " << GOLDEN_BITS_FILE;
  std::map<std::string, int> seen;
  // getAij and AplusS lines read this table, so their order after the matching forward_va line in
  // the golden file matters.
  std::vector<float> table;  // of the latest forward_va line
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "golden_bits.txt line " << c.line << ": " << c.name);
    ++seen[c.name];
    // at() throws on a line with too few words instead of reading past the end.
    const auto f = [&](size_t n) { return from_hex(c.args.at(n)); };
    const auto i = [&](size_t n) { return std::stoi(c.args.at(n)); };
    std::vector<float> expected;
    for (const auto &r : c.results) expected.push_back(from_hex(r));
    if (c.name == "test_function") {
      EXPECT_EQ(std::stoi(c.results.at(0)), test_function(i(0)));
    } else if (c.name == "gbox1") {
      EXPECT_TRUE(same_bits(expected, {gbox1(f(0), f(1), f(2), f(3), f(4), f(5))}));
    } else if (c.name == "gbox2") {
      EXPECT_TRUE(same_bits(expected, {gbox2(f(0), f(1), f(2), f(3), f(4), f(5), f(6))}));
    } else if (c.name == "gbox3") {
      EXPECT_TRUE(
          same_bits(expected, {gbox3(f(0), f(1), f(2), f(3), f(4), f(5), f(6), f(7))}));
    } else if (c.name == "gbox4") {
      EXPECT_TRUE(same_bits(
          expected, {gbox4(f(0), f(1), f(2), f(3), f(4), f(5), f(6), f(7), f(8))}));
    } else if (c.name == "gbox5_va") {
      EXPECT_TRUE(same_bits(
          expected, {gbox5_va(i(0), i(1), i(2), i(3), i(4), i(5), f(6), f(7), f(8), f(9))}));
    } else if (c.name == "forward_va") {
      // The result count sets the table's size, so the line must list every entry. An entry left
      // unwritten shows up as -1.
      table.assign(expected.size(), -1.0f);
      forward_va(table.data(), i(0), i(1), i(2), f(3), f(4), f(5), f(6));
      EXPECT_TRUE(same_bits(expected, table));
    } else if (c.name == "getAij") {
      EXPECT_TRUE(
          same_bits(expected, {getAij(i(0), i(1), table.data(), i(2), i(3), i(4))}));
    } else if (c.name == "AplusS") {
      std::vector<float> model;
      // The model values follow the three counts, hence the start at 3.
      for (size_t n = 3; n < c.args.size(); ++n) model.push_back(f(n));
      std::vector<float> data(expected.size(), -1.0f);
      AplusS(table.data(), model.data(), data.data(), i(0), i(1), i(2));
      EXPECT_TRUE(same_bits(expected, data));
    } else {
      ADD_FAILURE() << "unknown export";
    }
  }
  // Without this check an export missing from the golden file would pass unnoticed.
  for (const char *name : {"test_function", "gbox1", "gbox2", "gbox3", "gbox4", "gbox5_va",
                           "forward_va", "getAij", "AplusS"})
    EXPECT_GT(seen[name], 0) << name << " has no golden case";
}

}  // namespace
