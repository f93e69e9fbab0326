// The exported entry points of the second library, with C linkage. Each one
// is a thin call into its unit; this is the only unit of the library that
// gives a symbol default visibility.
#include "gravity_forward_ext.h"

#include <math.h>
#include <string.h>

#include "ext/accurate_sums.h"
#include "ext/accurate_table.h"
#include "ext/batch_products.h"
#include "ext/components.h"
#include "ext/row_products.h"
#include "ext/stations.h"
#include "ext/text_numbers.h"
#include "dispatch/cpu_features.h"
#include "kernel_fill/kernel_fill.h"
#include "sensitivity/sensitivity.h"

#include <initializer_list>

// Wraps the library's computing units in C functions that a host can load by symbol name. The
// table and row-product calls return void and leave a refusal silent, while the stations,
// components and matrix calls check their arguments, turn every array into a byte range and refuse
// if an output meets an input. Those checks share a few helpers: mesh_spans validates the mesh and
// sizes its arrays, and overlapping compares the ranges. Scratch memory belongs to the caller, who
// asks a length function first, allocates, then passes the buffer in. Ranges of rows, stations or
// blocks let one job be split over several calls.
#define GF_EXPORT extern "C" __attribute__((visibility("default")))

namespace ext = gravity_forward_ext;

GF_EXPORT void gf_accurate_table(float *table, int nx, int ny, int nz, float dx, float dy,
                                 float dz, float height) {
  // Same call as gf_accurate_table_scaled with the scale fixed to kDefaultScale, so the two agree
  // when that value is passed.
  ext::accurate_table(table, nx, ny, nz, dx, dy, dz, height, ext::kDefaultScale);
}

GF_EXPORT void gf_accurate_table_scaled(float *table, int nx, int ny, int nz, float dx,
                                        float dy, float dz, float height, double scale) {
  ext::accurate_table(table, nx, ny, nz, dx, dy, dz, height, scale);
}

GF_EXPORT void gf_accurate_table_part(float *part, int nx, int ny, int nz, float dx, float dy,
                                      float dz, float height, double scale, int x_begin,
                                      int x_end, int k_begin, int k_end) {
  // The vector level is detected here on each call and handed down.
  ext::accurate_table_part_at(gravity_forward::detect_simd_level(), part, nx, ny, nz, dx, dy, dz,
                              height, scale, x_begin, x_end, k_begin, k_end);
}

GF_EXPORT void gf_formula_table_part(float *part, int nx, int ny, int nz, float dx, float dy,
                                     float dz, float height, int x_begin, int x_end, int k_begin,
                                     int k_end) {
  // There is no status to return, so a refused range leaves part untouched and the caller is not
  // told.
  if (!ext::table_part_is_valid(part, nx, ny, nz, x_begin, x_end, k_begin, k_end)) return;
  const gravity_forward::SimdLevel level = gravity_forward::detect_simd_level();
  // The offsets -i (x_begin <= i < x_end, i > 0), then +i: two runs of slabs.
  const int negative_end = x_begin > 0 ? 1 - x_begin : 0;
  // With x_begin = 2 and x_end = 5 this run covers offsets -4, -3, -2 and the next covers 2, 3, 4.
  // With x_begin = 0 and x_end = 3 it covers -2, -1 and the next 0, 1, 2. Offset 0 has no negative
  // twin, so negative_end stops at 0 and the slab is filled once.
  gravity_forward::fill_kernel_part_at(level, part, nx, ny, 1 - x_end, negative_end, k_begin,
                                       k_end, dx, dy, dz, height);
  gravity_forward::fill_kernel_part_at(level, part, nx, ny, x_begin, x_end, k_begin, k_end, dx,
                                       dy, dz, height);
}

// Rows are stored at data[oy * nx + ox], so callers splitting the lines pass the same data pointer
// and different ranges. With nz <= 0 the rows are set to +0.0 without reading table or model.
// Overlapping arrays make the call return with nothing written.
GF_EXPORT void gf_forward_rows(const float *table, const float *model, float *data, int nx,
                               int ny, int nz, int oy_begin, int oy_end) {
  gravity_forward_ext::forward_rows(table, model, data, nx, ny, nz, oy_begin, oy_end);
}

// Each call first fills work with the mirror of layer cz, then runs a one-layer forward product
// over it. Calls running at the same time therefore need separate work buffers. The cells land in
// model + cz * nx * ny, so model is the whole array, not the layer.
GF_EXPORT void gf_adjoint_rows(const float *table, const float *data, float *model, int nx,
                               int ny, int nz, int cz, int cy_begin, int cy_end, float *work) {
  gravity_forward_ext::adjoint_rows(table, data, model, nx, ny, nz, cz, cy_begin, cy_end, work);
}

// One work buffer serves all the layers in turn, since each layer's mirror replaces the one
// before. Splitting by layers builds each mirror once, while splitting one layer by cell lines
// with gf_adjoint_rows builds it again in every call.
GF_EXPORT void gf_adjoint_layers(const float *table, const float *data, float *model, int nx,
                                 int ny, int nz, int cz_begin, int cz_end, float *work) {
  gravity_forward_ext::adjoint_layers(table, data, model, nx, ny, nz, cz_begin, cz_end, work);
}

GF_EXPORT void gf_mirrored_layer(const float *table, int nx, int ny, int nz, int cz,
                                 float *out) {
  // The function called below does no checks of its own, so null pointers, mesh size and layer
  // index have to be settled here. Without the cz test the read would step into another slot's
  // entries or out of the table.
  if (table == nullptr || out == nullptr || !gravity_forward::mesh_is_addressable(nx, ny, nz) ||
      cz < 0 || cz >= nz)
    return;
  gravity_forward_ext::mirrored_layer(table, nx, ny, nz, cz, out);
}

// Stations anywhere over a tensor mesh (ext/stations.h). Each call returns 0
// when it ran and -1 when it refused and wrote nothing.
namespace {

// An empty range passes. No upper limit can be tested, because the callers using this receive no
// station count: s_end must not exceed the stations really present.
bool station_range_ok(int begin, int end) { return 0 <= begin && begin <= end; }

// Limits on layers k and lines j; x has no range because a block spans all nx cells. Empty blocks
// pass.
bool block_ok(const ext::StationsMesh &m, int k_begin, int k_end, int j_begin, int j_end) {
  return 0 <= k_begin && k_begin <= k_end && k_end <= m.nz && 0 <= j_begin && j_begin <= j_end &&
         j_end <= m.ny;
}

constexpr int kWidestWidth = 2;  // replaced by the widest the CPU has

// A range of bytes a call reads or writes (empty for a null pointer).
struct Span {
  const void *p;
  // Zero or less counts as an empty range in spans_meet.
  int64_t bytes;
};

// Ranges are half open, so arrays that merely touch do not meet: 16 bytes from address 100 end at
// 116, and a range starting at 116 gives 116 < 116, which is false.
bool spans_meet(const Span &a, const Span &b) {
  if (a.p == nullptr || b.p == nullptr || a.bytes <= 0 || b.bytes <= 0) return false;
  // Compared as integers because ordering pointers into unrelated arrays with < has no specified
  // result in C++.
  const uintptr_t a0 = reinterpret_cast<uintptr_t>(a.p), b0 = reinterpret_cast<uintptr_t>(b.p);
  return a0 < b0 + static_cast<uintptr_t>(b.bytes) && b0 < a0 + static_cast<uintptr_t>(a.bytes);
}

// Whether the arrays a call writes meet each other or an array it reads:
// such a call would read its own partial results.
bool overlapping(std::initializer_list<Span> written, std::initializer_list<Span> read) {
  // Two read arrays are never compared with each other, so inputs may share memory.
  for (const Span *w = written.begin(); w != written.end(); ++w) {
    // Starting at w + 1 tests each pair of outputs once and keeps an output from being compared
    // with itself.
    for (const Span *v = w + 1; v != written.end(); ++v)
      if (spans_meet(*w, *v)) return true;
    for (const Span &r : read)
      if (spans_meet(*w, r)) return true;
  }
  return false;
}

// The mesh arrays every call reads: faces, active flags, far table.
struct MeshSpans {
  Span xn, yn, zn, active, far;
  // nx * ny * nz, the element count of a full model and of the active flags.
  int64_t cells;
  // False until every check in mesh_spans has passed; the spans and cells mean nothing before
  // that, so callers test it first.
  bool ok;
};

// Validates the mesh and the far table before any size is formed from them. On refusal the zeroed
// result comes back with ok false. The components calls pass a null far table and leave s.far out
// of their comparisons.
MeshSpans mesh_spans(const ext::StationsMesh &m, const double *far) {
  MeshSpans s{};
  if (!ext::stations_mesh_ok(m) || !ext::stations_far_table_ok(m, far)) return s;
  const int64_t far_length = ext::stations_far_table_extent(m, far);
  if (far_length < 0) return s;
  // Widening nx first makes the whole product 64-bit; three ints multiplied as ints could
  // overflow.
  s.cells = int64_t{m.nx} * m.ny * m.nz;
  // n cells have n + 1 faces of 8 bytes each: nx = 4 gives 40 bytes.
  s.xn = Span{m.xn, 8 * (int64_t{m.nx} + 1)};
  s.yn = Span{m.yn, 8 * (int64_t{m.ny} + 1)};
  s.zn = Span{m.zn, 8 * (int64_t{m.nz} + 1)};
  // One byte per cell. The flags are optional, and a null pointer yields an empty span that meets
  // nothing.
  s.active = Span{m.active, m.active ? s.cells : 0};
  s.far = Span{far, 8 * far_length};
  s.ok = true;
  return s;
}

// Call only after mesh_spans reported ok, so that the length comes from an accepted mesh. The
// callers rely on || stopping at !s.ok for this.
Span work_span(const ext::StationsMesh &m, const double *work) {
  return Span{work, 8 * ext::stations_work_length(m.nx, m.ny, m.nz)};
}

}  // namespace

// Counted in doubles, not bytes; work_span multiplies by 8. It depends on the mesh size alone, so
// one buffer fits any station range, but each concurrent call needs its own.
GF_EXPORT long long gf_stations_work_length(int nx, int ny, int nz) {
  return ext::stations_work_length(nx, ny, nz);
}

// Length in doubles, negative when the mesh is refused; test the sign before allocating. No active
// flags are taken, so one table fits any choice of active cells on the same mesh.
GF_EXPORT long long gf_stations_far_table_length(const double *xn, const double *yn, const double *zn,
                                               int nx, int ny, int nz) {
  return ext::stations_far_table_length(ext::StationsMesh{xn, yn, zn, nx, ny, nz, nullptr});
}

// Order of use: ask gf_stations_far_table_length, allocate that many doubles, fill them here, then
// pass the table as far to the stations calls with the same faces.
GF_EXPORT int gf_stations_far_table(const double *xn, const double *yn, const double *zn, int nx, int ny,
                                    int nz, double *far) {
  const ext::StationsMesh m{xn, yn, zn, nx, ny, nz, nullptr};
  // A null far takes the same exit as a refused mesh, before any byte count is formed.
  const int64_t length = far == nullptr ? -1 : ext::stations_far_table_length(m);
  if (length < 0) return -1;
  const Span out{far, 8 * length};
  // The spans are built by hand because far is the output here, whereas mesh_spans treats it as an
  // input to validate.
  if (overlapping({out}, {Span{xn, 8 * (int64_t{nx} + 1)}, Span{yn, 8 * (int64_t{ny} + 1)},
                          Span{zn, 8 * (int64_t{nz} + 1)}}))
    return -1;
  return ext::stations_far_table(m, far) ? 0 : -1;
}

// Station s reads its three coordinates from stations + 3 * s and writes data[s]. The pointers
// stay those of the full arrays, so disjoint station ranges can go to different threads, each with
// its own work.
GF_EXPORT int gf_stations_forward(const double *xn, const double *yn, const double *zn, int nx,
                                  int ny, int nz, const unsigned char *active, const double *far,
                                  const double *model, const double *stations, int s_begin,
                                  int s_end, double scale, double *data, double *work) {
  const ext::StationsMesh m{xn, yn, zn, nx, ny, nz, active};
  if (model == nullptr || stations == nullptr || data == nullptr || work == nullptr ||
      !station_range_ok(s_begin, s_end))
    return -1;
  const MeshSpans s = mesh_spans(m, far);
  // The output span covers just this call's stations: s_begin = 10 and s_end = 14 give 32 bytes
  // from data + 10. The station span runs from index 0 to s_end at 24 bytes each, so an output
  // over earlier, unused stations is refused too.
  if (!s.ok || overlapping({Span{data + s_begin, 8 * (int64_t{s_end} - s_begin)}, work_span(m, work)},
                           {s.xn, s.yn, s.zn, s.active, s.far, Span{model, 8 * s.cells},
                            Span{stations, 24 * int64_t{s_end}}}))
    return -1;
  ext::stations_forward(kWidestWidth, m, far, model, stations, s_begin, s_end, scale, data, work);
  return 0;
}

// All stations are read for one block of cells, the opposite split to gf_stations_forward, which
// takes all cells for a range of stations.
GF_EXPORT int gf_stations_adjoint(const double *xn, const double *yn, const double *zn, int nx,
                                  int ny, int nz, const unsigned char *active, const double *far,
                                  const double *stations, int n_stations, const double *data,
                                  int k_begin, int k_end, int j_begin, int j_end, double scale,
                                  double *model, double *work) {
  const ext::StationsMesh m{xn, yn, zn, nx, ny, nz, active};
  if (stations == nullptr || data == nullptr || model == nullptr || work == nullptr || n_stations < 0)
    return -1;
  const MeshSpans s = mesh_spans(m, far);
  // The whole model is compared, not just the block, so an input lying in another block's cells is
  // refused as well. block_ok uses the mesh counts, hence its place after s.ok.
  if (!s.ok || !block_ok(m, k_begin, k_end, j_begin, j_end) ||
      overlapping({Span{model, 8 * s.cells}, work_span(m, work)},
                  {s.xn, s.yn, s.zn, s.active, s.far, Span{stations, 24 * int64_t{n_stations}},
                   Span{data, 8 * int64_t{n_stations}}}))
    return -1;
  ext::stations_transpose(kWidestWidth, m, far, stations, n_stations, data, 0, k_begin, k_end, j_begin,
                          j_end, scale, model, work);
  return 0;
}

// Shares stations_transpose with the adjoint: no data array is passed, and the argument after it
// is 1 instead of 0.
GF_EXPORT int gf_stations_diagonal(const double *xn, const double *yn, const double *zn, int nx,
                                   int ny, int nz, const unsigned char *active, const double *far,
                                   const double *stations, int n_stations, int k_begin,
                                   int k_end, int j_begin, int j_end, double scale, double *out,
                                   double *work) {
  const ext::StationsMesh m{xn, yn, zn, nx, ny, nz, active};
  if (stations == nullptr || out == nullptr || work == nullptr || n_stations < 0) return -1;
  const MeshSpans s = mesh_spans(m, far);
  if (!s.ok || !block_ok(m, k_begin, k_end, j_begin, j_end) ||
      overlapping({Span{out, 8 * s.cells}, work_span(m, work)},
                  {s.xn, s.yn, s.zn, s.active, s.far, Span{stations, 24 * int64_t{n_stations}}}))
    return -1;
  ext::stations_transpose(kWidestWidth, m, far, stations, n_stations, nullptr, 1, k_begin, k_end,
                          j_begin, j_end, scale, out, work);
  return 0;
}

// Unlike the data of gf_stations_forward, rows starts at station s_begin: its first s.cells floats
// belong to that station. Each row has a column for every cell, active or not.
GF_EXPORT int gf_stations_matrix_rows(const double *xn, const double *yn, const double *zn,
                                      int nx, int ny, int nz, const unsigned char *active,
                                      const double *far, const double *stations, int s_begin, int s_end,
                                      double scale, float *rows, double *work) {
  const ext::StationsMesh m{xn, yn, zn, nx, ny, nz, active};
  if (stations == nullptr || rows == nullptr || work == nullptr || !station_range_ok(s_begin, s_end))
    return -1;
  const MeshSpans s = mesh_spans(m, far);
  // Dividing the limit instead of multiplying the counts keeps the test itself from overflowing,
  // and makes the byte count 4 * stations * cells below fit in 64 bits.
  if (!s.ok || int64_t{s_end} - s_begin > (INT64_MAX / 4) / s.cells) return -1;  // no such array
  if (overlapping({Span{rows, 4 * (int64_t{s_end} - s_begin) * s.cells}, work_span(m, work)},
                           {s.xn, s.yn, s.zn, s.active, s.far, Span{stations, 24 * int64_t{s_end}}}))
    return -1;
  ext::stations_matrix_rows(kWidestWidth, m, far, stations, s_begin, s_end, scale, rows, work);
  return 0;
}

// Every field component for stations anywhere (ext/components.h), with the
// stations functions' refusals and status.
namespace {

// Tests the component mask together with the mesh size: a negative work length means refusal. Has
// to pass before components_work_span, which multiplies that length by 8.
bool components_ok(const ext::StationsMesh &m, unsigned components) {
  return ext::components_work_length(m.nx, m.ny, m.nz, components) >= 0 && ext::stations_mesh_ok(m);
}

// The scratch length depends on the component mask as well as on the mesh, so a buffer sized for
// one mask need not fit another.
Span components_work_span(const ext::StationsMesh &m, unsigned components, const double *work) {
  return Span{work, 8 * ext::components_work_length(m.nx, m.ny, m.nz, components)};
}

}  // namespace

// Length in doubles, negative when the sizes or the mask are refused. Ask again whenever
// components changes.
GF_EXPORT long long gf_components_work_length(int nx, int ny, int nz, unsigned components) {
  return ext::components_work_length(nx, ny, nz, components);
}

// Each station owns a run of component_count(components) doubles in data, starting at that count
// times the station index. data points at station 0 even when s_begin is larger.
GF_EXPORT int gf_components_forward(const double *xn, const double *yn, const double *zn, int nx,
                                    int ny, int nz, const unsigned char *active, const double *model,
                                    const double *stations, int s_begin, int s_end,
                                    unsigned components, double scale, double tensor_scale,
                                    double *data, double *work) {
  const ext::StationsMesh m{xn, yn, zn, nx, ny, nz, active};
  if (model == nullptr || stations == nullptr || data == nullptr || work == nullptr ||
      !station_range_ok(s_begin, s_end) || !components_ok(m, components))
    return -1;
  // No far table is used by the components calls, so null is passed and s.far stays out of the
  // spans below.
  const MeshSpans s = mesh_spans(m, nullptr);
  const int64_t nc = ext::component_count(components);
  // With nc = 3, s_begin = 10 and s_end = 14 the written span starts at data + 30 and holds 3 * 4
  // doubles, 96 bytes.
  if (!s.ok || overlapping({Span{data + nc * s_begin, 8 * nc * (int64_t{s_end} - s_begin)},
                            components_work_span(m, components, work)},
                           {s.xn, s.yn, s.zn, s.active, Span{model, 8 * s.cells}, Span{stations, 24 * int64_t{s_end}}}))
    return -1;
  ext::components_forward(kWidestWidth, m, model, stations, s_begin, s_end, components, scale,
                          tensor_scale, data, work);
  return 0;
}

// data holds nc values for each of the n_stations stations, laid out as gf_components_forward
// writes them for a range starting at 0.
GF_EXPORT int gf_components_adjoint(const double *xn, const double *yn, const double *zn, int nx,
                                    int ny, int nz, const unsigned char *active,
                                    const double *stations, int n_stations, unsigned components,
                                    const double *data, int k_begin, int k_end, int j_begin,
                                    int j_end, double scale, double tensor_scale, double *model,
                                    double *work) {
  const ext::StationsMesh m{xn, yn, zn, nx, ny, nz, active};
  if (stations == nullptr || data == nullptr || model == nullptr || work == nullptr || n_stations < 0 ||
      !components_ok(m, components) || !block_ok(m, k_begin, k_end, j_begin, j_end))
    return -1;
  const MeshSpans s = mesh_spans(m, nullptr);
  const int64_t nc = ext::component_count(components);
  if (!s.ok || overlapping({Span{model, 8 * s.cells}, components_work_span(m, components, work)},
                           {s.xn, s.yn, s.zn, s.active, Span{stations, 24 * int64_t{n_stations}},
                            Span{data, 8 * nc * n_stations}}))
    return -1;
  ext::components_transpose(kWidestWidth, m, stations, n_stations, components, data, 0, k_begin, k_end,
                            j_begin, j_end, scale, tensor_scale, model, work);
  return 0;
}

// weights is optional. When given it has the layout of the adjoint's data, one double per station
// and component; when null its span is empty and the null is passed on.
GF_EXPORT int gf_components_diagonal(const double *xn, const double *yn, const double *zn, int nx,
                                     int ny, int nz, const unsigned char *active,
                                     const double *stations, int n_stations, unsigned components,
                                     const double *weights, int k_begin, int k_end, int j_begin,
                                     int j_end, double scale, double tensor_scale, double *out,
                                     double *work) {
  const ext::StationsMesh m{xn, yn, zn, nx, ny, nz, active};
  if (stations == nullptr || out == nullptr || work == nullptr || n_stations < 0 ||
      !components_ok(m, components) || !block_ok(m, k_begin, k_end, j_begin, j_end))
    return -1;
  const MeshSpans s = mesh_spans(m, nullptr);
  const int64_t nc = ext::component_count(components);
  if (!s.ok || overlapping({Span{out, 8 * s.cells}, components_work_span(m, components, work)},
                           {s.xn, s.yn, s.zn, s.active, Span{stations, 24 * int64_t{n_stations}},
                            Span{weights, weights ? 8 * nc * n_stations : 0}}))
    return -1;
  ext::components_transpose(kWidestWidth, m, stations, n_stations, components, weights, 1, k_begin,
                            k_end, j_begin, j_end, scale, tensor_scale, out, work);
  return 0;
}

// Writes one unsigned per station at flags[s]. It needs no scratch and no scale, and model may be
// null, in which case its span is empty.
GF_EXPORT int gf_components_singular(const double *xn, const double *yn, const double *zn, int nx,
                                     int ny, int nz, const unsigned char *active,
                                     const double *model, const double *stations, int s_begin,
                                     int s_end, unsigned components, unsigned *flags) {
  const ext::StationsMesh m{xn, yn, zn, nx, ny, nz, active};
  if (stations == nullptr || flags == nullptr || !station_range_ok(s_begin, s_end) ||
      !components_ok(m, components))
    return -1;
  const MeshSpans s = mesh_spans(m, nullptr);
  if (!s.ok || overlapping({Span{flags + s_begin, 4 * (int64_t{s_end} - s_begin)}},
                           {s.xn, s.yn, s.zn, s.active, Span{model, model ? 8 * s.cells : 0},
                            Span{stations, 24 * int64_t{s_end}}}))
    return -1;
  ext::components_singular(m, model, stations, s_begin, s_end, components, flags);
  return 0;
}

// Dense rows with a column for each active cell only, in contrast to gf_stations_matrix_rows. The
// caller states the column count it allocated for, and the call refuses unless this equals the
// count found in the flags.
GF_EXPORT int gf_stations_matrix(const double *xn, const double *yn, const double *zn, int nx, int ny,
                                 int nz, const unsigned char *active, const double *stations,
                                 int s_begin, int s_end, unsigned components, double scale,
                                 double tensor_scale, int float32, void *rows, long long n_columns,
                                 double *work) {
  const ext::StationsMesh m{xn, yn, zn, nx, ny, nz, active};
  if (stations == nullptr || rows == nullptr || work == nullptr || !station_range_ok(s_begin, s_end) ||
      !components_ok(m, components))
    return -1;
  const MeshSpans s = mesh_spans(m, nullptr);
  if (!s.ok) return -1;
  // Without flags all cells are active and the matrix has s.cells columns.
  long long count = s.cells;
  if (active != nullptr) {
    count = 0;
    // Any nonzero byte counts as active: flags 1, 0, 2, 0 give 2 columns, not 3.
    for (long long c = 0; c < s.cells; ++c) count += active[c] != 0;
  }
  const int64_t nc = ext::component_count(components);
  // Bytes per matrix element. rows is a void pointer, so float32 alone decides how it is laid out.
  const int64_t element = float32 ? 4 : 8;
  // A wrong n_columns would shift every row after the first, so it is refused. For 2 components, 3
  // stations and 5 active cells in float32 the written span is 4 * 2 * 3 * 5 = 120 bytes, starting
  // at rows with station s_begin.
  if (n_columns != count ||
      overlapping({Span{rows, element * nc * (int64_t{s_end} - s_begin) * count},
                   components_work_span(m, components, work)},
                  {s.xn, s.yn, s.zn, s.active, Span{stations, 24 * int64_t{s_end}}}))
    return -1;
  ext::components_matrix(kWidestWidth, m, stations, s_begin, s_end, components, scale, tensor_scale,
                         float32 != 0, rows, n_columns, work);
  return 0;
}

// Gathers chosen columns of a row-major matrix into a narrower one. runs holds run_count pairs of
// first column and length, and width must be the sum of the lengths. Both pointers are those of
// whole matrices, so calls with disjoint row ranges fill separate parts of out.
GF_EXPORT int gf_matrix_column_runs(const double *matrix, long long columns, long long row_begin,
                                    long long row_end, const long long *runs, long long run_count,
                                    long long width, double *out) {
  // The bounds on row_end keep 8 * row_end * columns and 8 * row_end * width within 64 bits, which
  // the offsets and spans below depend on. Width 0 is allowed and is tested apart because it would
  // divide by zero.
  if (matrix == nullptr || runs == nullptr || out == nullptr || columns <= 0 || row_begin < 0 ||
      row_end < row_begin || run_count < 0 || width < 0 || row_end > INT64_MAX / 8 / columns ||
      (width > 0 && row_end > INT64_MAX / 8 / width))
    return -1;
  long long total = 0, last_end = 0;
  for (long long k = 0; k < run_count; ++k) {
    const long long start = runs[2 * k], length = runs[2 * k + 1];
    // Runs must ascend without overlap, though they may touch. last_end starts at 0, so this also
    // rejects a negative start and keeps columns - start from overflowing. Being disjoint and
    // inside the row, the lengths add up to at most columns.
    if (start < last_end || length <= 0 || length > columns - start) return -1;
    last_end = start + length;
    total += length;
  }
  // Only the rows of this call are compared, so another thread's rows do not count. The run list
  // is checked too, because it is read again for each row while out is being written.
  if (total != width ||
      spans_meet(Span{out + row_begin * width, 8 * (row_end - row_begin) * width},
                 Span{matrix + row_begin * columns, 8 * (row_end - row_begin) * columns}) ||
      spans_meet(Span{out + row_begin * width, 8 * (row_end - row_begin) * width},
                 Span{runs, 16 * run_count}))
    return -1;
  for (long long r = row_begin; r < row_end; ++r) {
    const double *row = matrix + r * columns;
    double *o = out + r * width;
    for (long long k = 0; k < run_count; ++k) {
      // Runs are packed side by side: with pairs (2, 3) and (7, 1) and width 4, a row receives
      // columns 2, 3, 4 and 7. memcpy needs separate source and destination, which the span test
      // has established.
      memcpy(o, row + runs[2 * k], 8 * static_cast<size_t>(runs[2 * k + 1]));
      o += runs[2 * k + 1];
    }
  }
  return 0;
}

// Length in doubles, negative for refused sizes. The layer range plays no part, so the same buffer
// serves any k range.
GF_EXPORT long long gf_components_table_work_length(int nx, int ny) {
  return ext::component_table_work_length(nx, ny);
}

// Fills layers k_begin to k_end of a single component's table in float32, with double scratch. The
// cell sizes are uniform here, in place of the face arrays of the stations calls.
GF_EXPORT int gf_components_table_part(float *part, int nx, int ny, int nz, double dx, double dy,
                                        double dz, double height, unsigned component, double scale,
                                        int k_begin, int k_end, double *work) {
  // A power of two shares no bit with the number below it: 4 & 3 is 0, while 6 & 5 is 4 and is
  // refused. Zero would pass that test, so it is excluded separately.
  const bool one_bit = component != 0 && (component & (component - 1)) == 0 && component <= ext::kGzz;
  // NaN and infinity are refused along with zero and negative sizes.
  auto size_ok = [](double v) { return isfinite(v) && v > 0; };
  if (part == nullptr || work == nullptr || !one_bit || !size_ok(dx) || !size_ok(dy) || !size_ok(dz) ||
      !(isfinite(height) && height >= 0) || ext::component_table_work_length(nx, ny) < 0 ||
      !ext::component_table_ok(nx, ny, nz, k_begin, k_end))
    return -1;
  // Offsets run from -(n - 1) to n - 1, which is 2n - 1 values per axis. For nx = 3, ny = 2 and
  // three layers: 4 * 5 * 3 * 3 = 180 bytes.
  const int64_t part_bytes = 4 * (2 * int64_t{nx} - 1) * (2 * int64_t{ny} - 1) * (k_end - k_begin);
  // There are no input arrays, so the only pair to compare is the table part and the scratch.
  if (overlapping({Span{part, part_bytes}, Span{work, 8 * ext::component_table_work_length(nx, ny)}}, {}))
    return -1;
  ext::component_table_part(kWidestWidth, part, nx, ny, nz, dx, dy, dz, height, component, scale, k_begin,
                            k_end, work);
  return 0;
}

// Passes the same level as the accurate products below, so the answer applies to the width limit
// they run with.
GF_EXPORT int gf_sum_tile_rows(void) {
  return gravity_forward_ext::sum_tile_rows(gravity_forward::SimdLevel::kAvx512);
}

// Counted in floats, negative when the sizes are refused. The accurate row calls size their
// scratch by this same function when they look for overlaps.
GF_EXPORT long long gf_accurate_sum_work(int nx, int ny) {
  return gravity_forward_ext::sum_work_floats(nx, ny);
}

// Takes float inputs and stores doubles. The overlap checks use the full data and model arrays
// even for a short row range, and a refusal writes nothing and is not reported.
GF_EXPORT void gf_forward_rows_accurate(const float *table, const float *model, double *data,
                                        int nx, int ny, int nz, int oy_begin, int oy_end,
                                        float *work) {
  gravity_forward_ext::forward_rows_accurate(gravity_forward::SimdLevel::kAvx512, table, model,
                                             data, nx, ny, nz, oy_begin, oy_end, work);
}

// Takes both a layer range and a line range, so a host can split on either axis; work is one
// buffer per concurrent call.
GF_EXPORT void gf_adjoint_rows_accurate(const float *table, const float *data, double *model,
                                        int nx, int ny, int nz, int cz_begin, int cz_end,
                                        int cy_begin, int cy_end, float *work) {
  gravity_forward_ext::adjoint_rows_accurate(gravity_forward::SimdLevel::kAvx512, table, data,
                                             model, nx, ny, nz, cz_begin, cz_end, cy_begin,
                                             cy_end, work);
}

GF_EXPORT void gf_forward_batch(const float *table, const float *models, float *data, int count,
                                int nx, int ny, int nz) {
  gravity_forward_ext::forward_batch(table, models, data, count, nx, ny, nz);
}

// Unlike gf_forward_batch it stores doubles and needs caller scratch; kAvx512 is passed as the
// vector level.
GF_EXPORT void gf_forward_batch_accurate(const float *table, const float *models, double *data,
                                         int count, int nx, int ny, int nz, float *work) {
  gravity_forward_ext::forward_batch_accurate(gravity_forward::SimdLevel::kAvx512, table, models,
                                              data, count, nx, ny, nz, work);
}

GF_EXPORT long long gf_text_numbers(const char *text, long long length, double *out, long long capacity) {
  // A null out is accepted only together with capacity 0. An empty text with a valid pointer is
  // passed on.
  if (text == nullptr || length < 0 || capacity < 0 || (out == nullptr && capacity != 0)) return -1;
  return ext::text_numbers(text, length, out, capacity);
}
