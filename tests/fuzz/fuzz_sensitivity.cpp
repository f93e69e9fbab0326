// Fuzz harness for the sensitivity operator: kernel table fill, element
// lookup and forward product, with small random counts (zero and negative
// included, and now and then a count near the 32-bit limits), random table
// and model contents (NaN, infinities and signed zeros included), null
// pointers and a data vector that is the model vector.
//
// Every array is allocated to exactly the length its counts describe, between
// guard zones (poisoned under AddressSanitizer, canaries otherwise), so that
// any access outside an array is caught. On meshes inside the contract the
// dispatching forward product must equal the literal one bit for bit; outside
// it every call must give the result documented in gravity_forward.h.
#include <gravity_forward.h>

#include <vector>

#include "fuzz_support.h"
#include "sensitivity/sensitivity.h"

namespace {

using fuzz::bits;
using fuzz::fail;
using fuzz::GuardedArray;

namespace gf = gravity_forward;

// Largest arrays and products the harness runs; bigger meshes inside the
// contract are skipped, since they only cost time.
constexpr int64_t kMaxLength = 4096;
constexpr int64_t kMaxProductWork = 1 << 20;
constexpr int64_t kInt32Max = 2147483647;

constexpr uint32_t kUntouched = 0x7fc5a5a5u;  // quiet NaN with a payload

struct Mesh {
  int nx, ny, nz;
  bool counts_positive() const { return nx > 0 && ny > 0 && nz > 0; }
  int64_t rows() const { return static_cast<int64_t>(nx) * ny; }
  // Lengths in 128 bits: three counts near 2^31 overflow even 64 bits.
  __int128 table_length() const {
    return static_cast<__int128>(2 * static_cast<int64_t>(nx) - 1) *
           (2 * static_cast<int64_t>(ny) - 1) * nz;
  }
  __int128 model_length() const { return static_cast<__int128>(rows()) * nz; }
  bool addressable() const {
    return counts_positive() && table_length() <= kInt32Max && model_length() <= kInt32Max;
  }
};

// Same bits, or both NaN: IEEE 754 leaves the sign and payload of a NaN
// result open, and the compiler may commute the operands of a sum.
bool same_value(float a, float b) { return bits(a) == bits(b) || (a != a && b != b); }

bool is_quiet_nan(float v) { return (bits(v) & 0x7fc00000u) == 0x7fc00000u; }

void fill_untouched(GuardedArray &a) {
  for (size_t i = 0; i < a.size(); ++i) a[i] = fuzz::from_bits(kUntouched);
}

bool all_untouched(const GuardedArray &a) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (bits(a[i]) != kUntouched) return false;
  }
  return true;
}

void check_guards(const GuardedArray &a, const char *what) {
  if (!a.guards_intact()) fail(what);
}

// Entry (ox - cx, oy - cy, cz) of the table, the index formed in 64 bits.
int64_t element_index(const Mesh &m, int64_t row, int64_t col) {
  const int64_t plane = m.rows();
  const int64_t cz = col / plane, cy = (col % plane) / m.nx, cx = col % m.nx;
  const int64_t ox = row % m.nx, oy = row / m.nx;
  return ((ox - cx + m.nx - 1) * (2 * static_cast<int64_t>(m.ny) - 1) +
          (oy - cy + m.ny - 1)) *
             m.nz +
         cz;
}

// A row or column index: mostly around the valid range [0, n), sometimes
// far outside it.
int pick_index(fuzz::Reader &in, int64_t n) {
  const uint8_t tag = in.byte();
  if (tag < 232) {
    const int64_t span = (n < 200 ? n : 200) + 4;
    const int64_t base = tag < 200 ? -2 : n - 2;
    return static_cast<int>(base + static_cast<int64_t>(in.byte()) % span);
  }
  return in.any_int();
}

void check_fill(fuzz::Reader &in, const Mesh &m, bool null_table) {
  const float dx = in.real(), dy = in.real(), dz = in.real(), height = in.real();
  if (null_table) {
    forward_va(nullptr, m.nx, m.ny, m.nz, dx, dy, dz, height);
    return;
  }
  if (!m.addressable()) {
    // Nothing may be written: give it no room at all.
    GuardedArray none(0);
    forward_va(none.data(), m.nx, m.ny, m.nz, dx, dy, dz, height);
    check_guards(none, "forward_va wrote outside the contract");
    return;
  }
  if (m.table_length() > kMaxLength) return;
  GuardedArray table(static_cast<size_t>(m.table_length()));
  fill_untouched(table);
  forward_va(table.data(), m.nx, m.ny, m.nz, dx, dy, dz, height);
  check_guards(table, "forward_va wrote outside the table");
  size_t n = 0;
  for (int i = 1 - m.nx; i < m.nx; ++i) {
    for (int j = 1 - m.ny; j < m.ny; ++j) {
      for (int k = 0; k < m.nz; ++k, ++n) {
        const float expected = gbox5_va(i, j, k, m.nx, m.ny, m.nz, dx, dy, dz, height);
        if (!same_value(table[n], expected)) fail("forward_va entry", bits(table[n]), bits(expected));
      }
    }
  }
}

void check_lookup(fuzz::Reader &in, const Mesh &m, const GuardedArray &table,
                  bool null_table) {
  const int64_t rows = m.nx > 0 && m.ny > 0 ? m.rows() : 0;
  const int64_t cols = m.addressable() ? static_cast<int64_t>(m.model_length()) : kInt32Max;
  const int lookups = 1 + in.byte() % 8;
  for (int n = 0; n < lookups; ++n) {
    const int row = pick_index(in, rows);
    const int col = pick_index(in, cols);
    const bool valid =
        !null_table && m.addressable() && row >= 0 && row < rows && col >= 0 && col < cols;
    // A mesh too large for the harness to allocate has no table to read.
    if (valid && table.size() == 0) continue;
    const float got = getAij(row, col, null_table ? nullptr : table.data(), m.nx, m.ny, m.nz);
    if (!valid) {
      if (!is_quiet_nan(got)) fail("getAij outside the contract is not a quiet NaN", bits(got));
      continue;
    }
    const int64_t index = element_index(m, row, col);
    if (index < 0 || index >= static_cast<int64_t>(table.size())) {
      fail("getAij index formula", static_cast<uint32_t>(index));
    }
    if (bits(got) != bits(table[static_cast<size_t>(index)])) {
      fail("getAij element", bits(got), bits(table[static_cast<size_t>(index)]));
    }
  }
}

void check_product(fuzz::Reader &in, const Mesh &m, const GuardedArray &table,
                   bool null_table) {
  const uint8_t flags = in.byte();
  const bool null_model = (flags & 0x07) == 1;
  const bool null_data = (flags & 0x07) == 2;
  const bool aliased = (flags & 0x18) == 0x08;
  const float *t = null_table ? nullptr : table.data();

  if (m.nx <= 0 || m.ny <= 0 || null_data || m.rows() > kInt32Max) {
    // Nothing is read or written.
    GuardedArray none(0);
    AplusS(t, null_model ? nullptr : none.data(), null_data ? nullptr : none.data(), m.nx,
           m.ny, m.nz);
    check_guards(none, "AplusS wrote with no row");
    return;
  }
  if (m.rows() > kMaxLength) return;
  const size_t rows = static_cast<size_t>(m.rows());

  if (m.nz <= 0) {
    // No column: every data element becomes +0.0; table and model unread.
    GuardedArray none(0);
    GuardedArray data(rows);
    fill_untouched(data);
    AplusS(null_table ? nullptr : none.data(), null_model ? nullptr : none.data(), data.data(),
           m.nx, m.ny, m.nz);
    check_guards(data, "AplusS with no layer wrote outside data");
    for (size_t r = 0; r < rows; ++r) {
      if (bits(data[r]) != 0) fail("AplusS with no layer: element not +0.0", bits(data[r]));
    }
    return;
  }

  if (null_table || null_model || !m.addressable()) {
    GuardedArray none(0);
    GuardedArray data(rows);
    fill_untouched(data);
    AplusS(t, null_model ? nullptr : none.data(), data.data(), m.nx, m.ny, m.nz);
    check_guards(data, "AplusS outside the contract wrote outside data");
    if (!all_untouched(data)) fail("AplusS outside the contract wrote data");
    return;
  }

  const int64_t columns = static_cast<int64_t>(m.model_length());
  if (m.table_length() > kMaxLength || columns > kMaxLength ||
      m.rows() * columns > kMaxProductWork) {
    return;
  }
  std::vector<float> values(static_cast<size_t>(columns));
  for (float &v : values) v = in.real();

  GuardedArray model(static_cast<size_t>(columns));
  GuardedArray reference_model(static_cast<size_t>(columns));
  for (size_t c = 0; c < values.size(); ++c) model[c] = reference_model[c] = values[c];
  GuardedArray data(aliased ? 0 : rows);
  GuardedArray reference(aliased ? 0 : rows);
  fill_untouched(data);
  float *out = aliased ? model.data() : data.data();
  float *reference_out = aliased ? reference_model.data() : reference.data();

  gf::forward_product_literal(table.data(), reference_model.data(), reference_out, m.nx,
                              m.ny, m.nz);
  gf::forward_product(table.data(), model.data(), out, m.nx, m.ny, m.nz);
  check_guards(table, "forward product touched outside the table");
  check_guards(model, "forward product touched outside the model");
  check_guards(data, "forward product touched outside data");
  for (size_t r = 0; r < rows; ++r) {
    if (!same_value(out[r], reference_out[r])) {
      fail("forward product differs from the literal one", bits(out[r]),
           bits(reference_out[r]));
    }
  }
  for (size_t c = rows; aliased && c < values.size(); ++c) {
    if (bits(model[c]) != bits(values[c])) fail("aliased product wrote beyond data");
  }
  if (aliased) return;

  // The export is the same product.
  GuardedArray exported(rows);
  AplusS(table.data(), model.data(), exported.data(), m.nx, m.ny, m.nz);
  for (size_t r = 0; r < rows; ++r) {
    if (bits(exported[r]) != bits(out[r])) fail("AplusS differs", bits(exported[r]), bits(out[r]));
  }
  for (size_t c = 0; c < values.size(); ++c) {
    if (bits(model[c]) != bits(values[c])) fail("forward product wrote the model");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  fuzz::Reader in(bytes, size);
  const Mesh m{in.count(-2, 6), in.count(-2, 6), in.count(-2, 4)};
  const uint8_t mode = in.byte();
  const bool null_table = (mode & 0x0f) == 1;

  check_fill(in, m, null_table);

  // The table read by the lookup and the product: exactly as long as the
  // counts say (none at all outside the contract), holding either a filled
  // kernel table or arbitrary values.
  const size_t table_length =
      m.addressable() && m.table_length() <= kMaxLength ? static_cast<size_t>(m.table_length()) : 0;
  GuardedArray table(table_length);
  if (mode & 0x10) {
    const float dx = in.real(), dy = in.real(), dz = in.real(), height = in.real();
    if (table_length > 0) forward_va(table.data(), m.nx, m.ny, m.nz, dx, dy, dz, height);
  } else {
    for (size_t n = 0; n < table_length; ++n) table[n] = in.real();
  }

  check_lookup(in, m, table, null_table);
  check_product(in, m, table, null_table);
  check_guards(table, "table guards");
  return 0;
}
