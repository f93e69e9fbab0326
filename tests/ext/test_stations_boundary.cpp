// The stations exports at their boundary: sizes widened before arithmetic,
// -1 for every count that describes no mesh, a status for every call, and
// overlapping arrays refused with nothing written.
#include <gtest/gtest.h>

#include <vector>

#include "gravity_forward_ext.h"

namespace {

struct Mesh {
  std::vector<double> xn{0, 3, 4, 4.5, 5, 6, 9}, yn{0, 2, 3, 4, 6}, zn{1, 0.5, -0.2, -1.5};
  int nx = 6, ny = 4, nz = 3;
  std::vector<double> stations{2.0, 1.0, 1.5, 4.5, 3.0, 1.0, 4.0, 3.0, 0.0, 50.0, -20.0, 4.0};
  int cells() const { return nx * ny * nz; }
};

TEST(StationsBoundary, WorkLengthWidensAndRefusesWhatDoesNotFit) {
  // The layout for (2147483646, 1, 1): 2(nx+ny+nz) + nx + 1 + 3(nx+1)(ny+1), and the
  // flags (3(nx+1)(ny+1) + 2 nx ny) / 8 + 1, in 64-bit arithmetic.
  EXPECT_EQ(gf_stations_work_length(2147483646, 1, 1), 21474836472LL);
  EXPECT_EQ(gf_stations_work_length(1, 2147483646, 1), 2LL * 2147483648LL + 2 + 6LL * 2147483647LL +
                                                           (6LL * 2147483647LL + 2LL * 2147483646LL) / 8 + 1);
  const int refused[][3] = {{1, 1, 2147483647}, {2147483647, 1, 1}, {1, 2147483647, 1}, {0, 1, 1},
                            {1, -1, 1},         {65536, 65536, 1},  {46341, 46341, 1},  {2, 2, 1073741824}};
  for (const auto &c : refused) EXPECT_EQ(gf_stations_work_length(c[0], c[1], c[2]), -1) << c[0] << " " << c[1] << " " << c[2];
  EXPECT_EQ(gf_stations_work_length(1, 1, 2147483646), 2LL * 2147483648LL + 2 + 12 + (12 + 2) / 8 + 1);
}

TEST(StationsBoundary, FarTableLengthCountsDistinctWidths) {
  // 400 faces of three widths in a shuffled order, 2 and 1 widths on the others.
  std::vector<double> xn{0.0};
  for (int i = 0; i < 400; ++i) xn.push_back(xn.back() + ((i * 7) % 3 + 1) * 0.5);
  const std::vector<double> yn{0, 1, 3, 4}, zn{0, -2};
  const long long header_and_classes = gf_stations_far_table_length(xn.data(), yn.data(), zn.data(), 400, 3, 1) -
                                       3 * 2 * 1 * 84LL;
  EXPECT_EQ(header_and_classes, 7 + 2 * (400 + 3 + 1));
  std::vector<double> far(gf_stations_far_table_length(xn.data(), yn.data(), zn.data(), 400, 3, 1));
  EXPECT_EQ(gf_stations_far_table(xn.data(), yn.data(), zn.data(), 400, 3, 1, far.data()), 0);
  EXPECT_EQ(far[4], 3.0);
  EXPECT_EQ(far[5], 2.0);
  EXPECT_EQ(far[6], 1.0);
  // Classes in the order the widths first occur.
  EXPECT_EQ(far[7], 0.0);
  EXPECT_EQ(far[8], 1.0);
  EXPECT_EQ(far[9], 2.0);
}

TEST(StationsBoundary, OverlappingArraysAreRefusedAndCallsSayWhy) {
  Mesh s;
  const long long work_length = gf_stations_work_length(s.nx, s.ny, s.nz);
  const double marker = -123.0;
  // One buffer holding work, then the model and the data after it: a model inside work is refused.
  std::vector<double> buffer(work_length + s.cells() + 4, marker);
  double *work = buffer.data(), *model = work + work_length, *data = model + s.cells();
  for (int c = 0; c < s.cells(); ++c) model[c] = 0.1 * ((c * 7) % 11) - 0.4;
  auto forward = [&](const double *m, double *d, double *w) {
    return gf_stations_forward(s.xn.data(), s.yn.data(), s.zn.data(), s.nx, s.ny, s.nz, nullptr, nullptr, m,
                               s.stations.data(), 0, 4, 0.00667, d, w);
  };
  ASSERT_EQ(forward(model, data, work), 0);
  const std::vector<double> want(data, data + 4);
  std::vector<double> work2(work_length);
  EXPECT_EQ(forward(work + 10, data, work), -1);  // model inside work
  EXPECT_EQ(forward(model, model + 3, work2.data()), -1);  // data inside the model
  EXPECT_EQ(forward(model, work + 5, work), -1);  // data inside work
  std::vector<double> stations_copy = s.stations;
  EXPECT_EQ(gf_stations_forward(s.xn.data(), s.yn.data(), s.zn.data(), s.nx, s.ny, s.nz, nullptr, nullptr, model,
                                stations_copy.data(), 0, 4, 0.00667, stations_copy.data() + 4, work2.data()),
            -1);  // data on the stations
  EXPECT_EQ(stations_copy, s.stations);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(data[k], want[k]);
  // Data that only touch the stations' end are fine: ranges that meet in no byte.
  std::vector<double> joint(12 + 4);
  for (int k = 0; k < 12; ++k) joint[k] = s.stations[k];
  EXPECT_EQ(gf_stations_forward(s.xn.data(), s.yn.data(), s.zn.data(), s.nx, s.ny, s.nz, nullptr, nullptr, model,
                                joint.data(), 0, 4, 0.00667, joint.data() + 12, work2.data()),
            0);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(joint[12 + k], want[k]);
  // The adjoint and the diagonal: output on the data, on a face array, on work.
  std::vector<double> out(s.cells(), marker), w{1, -2, 0.5, 3};
  EXPECT_EQ(gf_stations_adjoint(s.xn.data(), s.yn.data(), s.zn.data(), s.nx, s.ny, s.nz, nullptr, nullptr,
                                s.stations.data(), 4, out.data() + 2, 0, s.nz, 0, s.ny, 0.00667, out.data(),
                                work2.data()),
            -1);
  std::vector<double> xn_copy = s.xn;
  std::vector<double> big(s.cells() + 8);
  for (int k = 0; k < 7; ++k) big[k] = s.xn[k];
  EXPECT_EQ(gf_stations_diagonal(big.data(), s.yn.data(), s.zn.data(), s.nx, s.ny, s.nz, nullptr, nullptr,
                                 s.stations.data(), 4, 0, s.nz, 0, s.ny, 0.00667, big.data() + 1, work2.data()),
            -1);
  EXPECT_EQ(gf_stations_diagonal(s.xn.data(), s.yn.data(), s.zn.data(), s.nx, s.ny, s.nz, nullptr, nullptr,
                                 s.stations.data(), 4, 0, s.nz, 0, s.ny, 0.00667, work2.data() + 1, work2.data()),
            -1);
  for (double v : out) EXPECT_EQ(v, marker);
  EXPECT_EQ(gf_stations_adjoint(s.xn.data(), s.yn.data(), s.zn.data(), s.nx, s.ny, s.nz, nullptr, nullptr,
                                s.stations.data(), 4, w.data(), 0, s.nz, 0, s.ny, 0.00667, out.data(), work2.data()),
            0);
  // Matrix rows over the work; the far table over a face array.
  std::vector<float> rows(4 * s.cells());
  std::vector<double> rows_in_work(work_length + 4 * s.cells());
  EXPECT_EQ(gf_stations_matrix_rows(s.xn.data(), s.yn.data(), s.zn.data(), s.nx, s.ny, s.nz, nullptr, nullptr,
                                    s.stations.data(), 0, 4, 0.00667,
                                    reinterpret_cast<float *>(rows_in_work.data() + 3), rows_in_work.data()),
            -1);
  EXPECT_EQ(gf_stations_matrix_rows(s.xn.data(), s.yn.data(), s.zn.data(), s.nx, s.ny, s.nz, nullptr, nullptr,
                                    s.stations.data(), 0, 4, 0.00667, rows.data(), work2.data()),
            0);
  const long long far_length = gf_stations_far_table_length(s.xn.data(), s.yn.data(), s.zn.data(), s.nx, s.ny, s.nz);
  std::vector<double> far_over_faces(far_length + 8);
  for (int k = 0; k < 7; ++k) far_over_faces[k] = s.xn[k];
  EXPECT_EQ(gf_stations_far_table(far_over_faces.data(), s.yn.data(), s.zn.data(), s.nx, s.ny, s.nz,
                                  far_over_faces.data() + 1),
            -1);
  for (int k = 0; k < 7; ++k) EXPECT_EQ(far_over_faces[k], s.xn[k]);
  // Refusals for what was refused before now say so.
  EXPECT_EQ(forward(nullptr, data, work2.data()), -1);
  EXPECT_EQ(gf_stations_forward(s.xn.data(), s.yn.data(), s.zn.data(), s.nx, s.ny, s.nz, nullptr, nullptr, model,
                                s.stations.data(), 3, 2, 0.00667, data, work2.data()),
            -1);
}

}  // namespace

TEST(StationsBoundary, MatrixColumnRunsGatherRowsAndRefuseBadRunsWritingNothing) {
  // A 3 x 7 matrix, columns {1, 2, 5} as runs (1, 2), (5, 1); rows 1..2 of the output only.
  std::vector<double> a(21);
  for (int i = 0; i < 21; ++i) a[i] = i + 0.5;
  const long long runs[] = {1, 2, 5, 1};
  std::vector<double> out(9, -1.0);
  ASSERT_EQ(gf_matrix_column_runs(a.data(), 7, 1, 3, runs, 2, 3, out.data()), 0);
  const std::vector<double> want{-1, -1, -1, 8.5, 9.5, 12.5, 15.5, 16.5, 19.5};
  EXPECT_EQ(out, want);
  const long long descending[] = {5, 1, 1, 2}, overlapping[] = {1, 2, 2, 1}, beyond[] = {6, 2},
                  empty_run[] = {1, 0};
  struct Case {
    const double *matrix;
    long long columns, r0, r1;
    const long long *runs;
    long long count, width;
    double *out;
  } refused[] = {{a.data(), 7, 0, 3, descending, 2, 3, out.data()},  {a.data(), 7, 0, 3, overlapping, 2, 3, out.data()},
                 {a.data(), 7, 0, 3, beyond, 1, 2, out.data()},      {a.data(), 7, 0, 3, empty_run, 1, 0, out.data()},
                 {a.data(), 7, 0, 3, runs, 2, 4, out.data()},        {a.data(), 7, 2, 1, runs, 2, 3, out.data()},
                 {a.data(), 0, 0, 3, runs, 2, 3, out.data()},        {nullptr, 7, 0, 3, runs, 2, 3, out.data()},
                 {a.data(), 7, 0, 3, runs, 2, 3, a.data() + 4},      {a.data(), 7, 0, 1LL << 61, runs, 2, 3, out.data()}};
  for (const auto &c : refused) {
    std::vector<double> before(out);
    EXPECT_EQ(gf_matrix_column_runs(c.matrix, c.columns, c.r0, c.r1, c.runs, c.count, c.width, c.out), -1);
    EXPECT_EQ(out, before);
  }
}
