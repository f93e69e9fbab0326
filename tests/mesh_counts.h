// The counts of a regular mesh and the lengths of its arrays, for the tests
// of the products.
#ifndef GRAVITY_FORWARD_TESTS_MESH_COUNTS_H
#define GRAVITY_FORWARD_TESTS_MESH_COUNTS_H

#include <cstddef>

struct MeshCounts {
  int nx, ny, nz;
  size_t table() const { return size_t(2 * nx - 1) * (2 * ny - 1) * nz; }
  size_t cells() const { return size_t(nx) * ny * nz; }
  size_t points() const { return size_t(nx) * ny; }
};

#endif
