// The 32-bit limits of the array lengths: counts whose kernel table would not
// fit a 32-bit index (even where the 64-bit product of the counts overflows)
// describe no mesh and give the documented result, and the largest meshes
// that do fit are indexed exactly up to their last table entry.
#include <gravity_forward.h>
#include <gtest/gtest.h>

#include "float_bits.h"
#include <sys/mman.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const float kMarker = -123.25f;

TEST(IndexLimits, CountsBeyondTheIndexRangeDescribeNoMesh) {
  const int cases[][3] = {
      {INT_MAX, INT_MAX, 4},        // 64-bit products wrap to negative lengths
      {INT_MAX, INT_MAX, INT_MAX},  //
      {INT_MAX, INT_MAX, 1},        //
      {INT_MAX - 1, 3, 1 << 30},    //
      {1 << 30, 1 << 30, 1 << 30},  //
      {46341, 46341, 1},            // model fits, table does not
      {1, (1 << 30) + 1, 1},        // table one width beyond 2^31 - 1
      {(1 << 30) + 1, 1, 1},        //
      {3, 1431655766, 0},           // nx * ny wraps to 2: no layer, yet no row either
      {65536, 65536, 0},            // nx * ny wraps to 0
  };
  for (const auto &c : cases) {
    const int nx = c[0], ny = c[1], nz = c[2];
    SCOPED_TRACE(testing::Message() << nx << " x " << ny << " x " << nz);
    std::vector<float> buffer(64, kMarker);
    forward_va(buffer.data(), nx, ny, nz, 1, 1, 1, 1);
    for (float v : buffer) ASSERT_EQ(bits(kMarker), bits(v));
    EXPECT_TRUE(std::isnan(getAij(0, 0, buffer.data(), nx, ny, nz)));
    EXPECT_TRUE(std::isnan(getAij(1, 1, buffer.data(), nx, ny, nz)));
    const std::vector<float> model(64, 1.0f);
    AplusS(buffer.data(), model.data(), buffer.data(), nx, ny, nz);
    for (float v : buffer) ASSERT_EQ(bits(kMarker), bits(v));
  }
}

// A table of up to 2^31 - 1 floats, reserved but never backed except for the
// pages that are written.
class ReservedTable {
 public:
  explicit ReservedTable(int64_t length) : bytes_(static_cast<size_t>(length) * sizeof(float)) {
    void *p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<float *>(p);
  }
  ~ReservedTable() {
    if (data_ != nullptr) munmap(data_, bytes_);
  }
  float *data() const { return data_; }

 private:
  size_t bytes_;
  float *data_;
};

TEST(IndexLimits, LargestMeshesReachTheirFirstAndLastEntries) {
  struct Case {
    int nx, ny, nz;
    int first_row, first_col;  // element whose entry is index 0
    int last_row, last_col;    // element whose entry is the last index
  };
  const int half = 1 << 30;
  const Case cases[] = {
      // entry (1 - nx, 1 - ny, 0) is index 0; (nx - 1, ny - 1, nz - 1) the last.
      {1, half, 1, 0, half - 1, half - 1, 0},
      {half, 1, 1, 0, half - 1, half - 1, 0},
      {1, 1, INT_MAX, 0, 0, 0, INT_MAX - 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.nx << " x " << c.ny << " x " << c.nz);
    const int64_t length = (2 * int64_t(c.nx) - 1) * (2 * int64_t(c.ny) - 1) * c.nz;
    ASSERT_EQ(int64_t(INT_MAX), length);
    ReservedTable table(length);
    if (table.data() == nullptr) GTEST_SKIP() << "cannot reserve an 8 GiB table";
    table.data()[0] = 1.5f;
    table.data()[length - 1] = 2.5f;
    EXPECT_EQ(1.5f, getAij(c.first_row, c.first_col, table.data(), c.nx, c.ny, c.nz));
    EXPECT_EQ(2.5f, getAij(c.last_row, c.last_col, table.data(), c.nx, c.ny, c.nz));
  }
}

}  // namespace
