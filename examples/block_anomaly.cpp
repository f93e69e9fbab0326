// Gravity anomaly of a buried block: a 50 x 50 x 10 mesh of 0.1 km cells,
// observed 0.05 km above its top face, with a density contrast of 300 kg/m^3
// in cells x 20-29, y 20-29 and layers 2-5. Lengths in km and densities in
// kg/m^3 give the anomaly in mGal.
//
// The kernel table is the accurate one of the second library and the product
// its accurate float64 sum, as in the Python package and './gravity-forward
// demo', which prints the same peak. AplusS sums the same table in single
// precision (a peak in the sixth digit away); the nine exports' formula
// kernel, forward_va, takes the same arguments and gives a peak about 1e-4
// away, one column off.
#include <gravity_forward.h>
#include <gravity_forward_ext.h>

#include <chrono>
#include <cstdio>
#include <vector>

int main() {
  const int nx = 50, ny = 50, nz = 10;
  const float dx = 0.1f, dy = 0.1f, dz = 0.1f, height = 0.05f;

  std::vector<float> table(static_cast<size_t>(2 * nx - 1) * (2 * ny - 1) * nz);
  std::vector<float> model(static_cast<size_t>(nx) * ny * nz, 0.0f);
  std::vector<double> data(static_cast<size_t>(nx) * ny);
  std::vector<float> work(static_cast<size_t>(gf_accurate_sum_work(nx, ny)));

  for (int cz = 2; cz <= 5; ++cz)
    for (int cy = 20; cy <= 29; ++cy)
      for (int cx = 20; cx <= 29; ++cx) model[cz * nx * ny + cy * nx + cx] = 300.0f;

  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  gf_accurate_table(table.data(), nx, ny, nz, dx, dy, dz, height);
  const auto t1 = clock::now();
  // One call over every observation line; a threaded host splits the lines,
  // each thread with its own work.
  gf_forward_rows_accurate(table.data(), model.data(), data.data(), nx, ny, nz, 0, ny,
                           work.data());
  const auto t2 = clock::now();

  int peak = 0;
  for (int row = 1; row < nx * ny; ++row)
    if (data[row] > data[peak]) peak = row;
  const int ox = peak % nx, oy = peak / nx;

  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("mesh: %d x %d x %d cells of %.2f x %.2f x %.2f km, observed %.2f km above the top\n",
              nx, ny, nz, dx, dy, dz, height);
  std::printf("block: cells x 20-29, y 20-29, layers 2-5, density contrast 300 kg/m^3\n");
  std::printf("kernel table (accurate): %zu entries in %.1f ms; forward product: %.1f ms; whole job: %.1f ms\n",
              table.size(), ms(t1 - t0), ms(t2 - t1), ms(t2 - t0));
  // The observation point sits over the centre of its column, half a cell in.
  std::printf("peak anomaly: %.6f mGal at observation %d (column x %d, y %d; x = %.3f km, y = %.3f km)\n",
              data[peak], peak, ox, oy, (ox + 0.5) * dx, (oy + 0.5) * dy);
  return 0;
}
