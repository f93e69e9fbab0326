#!/usr/bin/python3
"""Stations anywhere: the survey operator against a numba float64 direct sum, timed in one run.

Usage:
    PYTHONPATH=python /usr/bin/python3 bench/survey_bench.py [--stations 2000] [--mesh 64x64x32]
        [--repeat 3] [--threads N]

The case: scattered stations at their own elevations 5 to 105 m above a mesh
of 25 m cells (64 x 64 x 32, 131 k cells by default), a random model. The
reference is the field's usual direct sum: for each station (numba prange
over stations) and each prism the closed form at its 8 corners, in float64.
Both run on the same cores. Printed: the median time of each, the ratios,
the agreement of the two, and the share of the machine's float64 peak that
the survey operator's arithmetic reaches (operations counted per corner
term; peak measured here by a numpy float64 matrix product over all cores).

numba is a benchmark-only package (python3-numba); without it the script
times the survey operator alone.
"""
import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

from gravity_forward import survey as sv  # noqa: E402
from gravity_forward.operators import cpu_count  # noqa: E402


def numba_sums():
    try:
        import numba
    except ImportError:
        return None
    from numba import njit, prange

    @njit(inline="always")
    def corner(x, y, z):
        r = np.sqrt(x * x + y * y + z * z)
        t = z * np.arctan(x * y / (z * r)) if z != 0.0 else 0.0
        lx = x * np.log(y + r) if x != 0.0 and y + r > 0.0 else 0.0
        ly = y * np.log(x + r) if y != 0.0 and x + r > 0.0 else 0.0
        return t - lx - ly

    @njit(parallel=True)
    def forward(xn, yn, zn, model, stations, scale):
        n = stations.shape[0]
        out = np.zeros(n)
        nz, ny, nx = model.shape
        for s in prange(n):
            xs, ys, es = stations[s, 0], stations[s, 1], stations[s, 2]
            acc = 0.0
            for k in range(nz):
                z1, z2 = es - zn[k], es - zn[k + 1]
                for j in range(ny):
                    y1, y2 = yn[j] - ys, yn[j + 1] - ys
                    for i in range(nx):
                        x1, x2 = xn[i] - xs, xn[i + 1] - xs
                        g = (corner(x2, y2, z2) - corner(x1, y2, z2) - corner(x2, y1, z2) + corner(x1, y1, z2)
                             - corner(x2, y2, z1) + corner(x1, y2, z1) + corner(x2, y1, z1) - corner(x1, y1, z1))
                        acc += g * model[k, j, i]
            out[s] = scale * acc
        return out

    @njit(parallel=True)
    def adjoint(xn, yn, zn, data, stations, scale, nz, ny, nx):
        # The field's way for A^T d: the same prism sums, parallel over cells (layers).
        out = np.zeros((nz, ny, nx))
        n = stations.shape[0]
        for k in prange(nz):
            for s in range(n):
                xs, ys, es = stations[s, 0], stations[s, 1], stations[s, 2]
                z1, z2 = es - zn[k], es - zn[k + 1]
                w = scale * data[s]
                for j in range(ny):
                    y1, y2 = yn[j] - ys, yn[j + 1] - ys
                    for i in range(nx):
                        x1, x2 = xn[i] - xs, xn[i + 1] - xs
                        g = (corner(x2, y2, z2) - corner(x1, y2, z2) - corner(x2, y1, z2) + corner(x1, y1, z2)
                             - corner(x2, y2, z1) + corner(x1, y2, z1) + corner(x2, y1, z1) - corner(x1, y1, z1))
                        out[k, j, i] += g * w
        return out

    numba.set_num_threads(cpu_count())
    return forward, adjoint


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return float(np.median(times)), result


def float64_peak(threads):
    a = np.random.default_rng(0).normal(size=(3000, 3000))
    a @ a
    t = time.perf_counter()
    a @ a
    return 2 * 3000 ** 3 / (time.perf_counter() - t)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--stations", type=int, default=2000)
    p.add_argument("--mesh", default="64x64x32")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--threads", type=int, default=None)
    a = p.parse_args()
    nx, ny, nz = (int(v) for v in a.mesh.split("x"))
    mesh = sv.TensorMesh([0.025] * nx, [0.025] * ny, [0.025] * nz, top=0.0, unit="km")
    rng = np.random.default_rng(1)
    xe, ye = mesh.x_edges, mesh.y_edges
    stations = np.c_[rng.uniform(xe[0], xe[-1], a.stations), rng.uniform(ye[0], ye[-1], a.stations),
                     rng.uniform(0.005, 0.105, a.stations)]
    model = rng.normal(0.0, 200.0, mesh.shape)
    data_in = rng.normal(size=a.stations)
    op = sv.SurveyOperator(mesh, stations)
    threads = a.threads or cpu_count()
    print(f"{a.stations} scattered stations over {nx} x {ny} x {nz} = {mesh.n_cells} cells, {threads} threads")
    t_fwd, d = median_time(lambda: op.forward(model, threads=threads), a.repeat)
    t_adj, back = median_time(lambda: op.adjoint(data_in, threads=threads), a.repeat)
    print(f"survey operator: forward {t_fwd:.3f} s, adjoint {t_adj:.3f} s")
    nodes = (nx + 1) * (ny + 1) * (nz + 1)
    # Double operations of one corner term as src/ext/stations_lines.h writes
    # them: 2 logarithms of 34 (reduction 10, 9 Horner steps of 2, 6 to
    # finish), an arctangent of 66 (reduction 20, 20 Horner steps, 6) and 21
    # for the rest (squares, square root, four quotients, products, blends).
    flops = a.stations * nodes * (2 * 34 + 66 + 21)
    peak = float64_peak(threads)
    print(f"float64 peak measured (numpy matrix product, with fused multiply-adds): {peak / 1e9:.0f} GFLOP/s; "
          f"forward reaches {100 * flops / t_fwd / peak:.1f} % of it ({flops / t_fwd / 1e9:.1f} GFLOP/s counted; "
          "without fused multiply-adds, which the numeric flags forbid, half that peak is the ceiling)")
    sums = numba_sums()
    if sums is None:
        print("numba not installed (apt-get install python3-numba): no reference timed")
        return
    forward, adjoint = sums
    scale = 0.00667 * mesh.data_factor
    xn, yn, zn = mesh.x_edges, mesh.y_edges, mesh.elevation_edges
    forward(xn, yn, zn, model[:1, :2, :2].copy(), stations[:2], scale)           # compile
    adjoint(xn, yn, zn, data_in[:2], stations[:2], scale, 1, 2, 2)
    t_nb, d_nb = median_time(lambda: forward(xn, yn, zn, model, stations, scale), max(1, a.repeat - 1))
    t_nba, back_nb = median_time(lambda: adjoint(xn, yn, zn, data_in, stations, scale, nz, ny, nx),
                                 max(1, a.repeat - 1))
    print(f"numba direct sum (8 corners per prism, prange): forward {t_nb:.3f} s, adjoint {t_nba:.3f} s")
    print(f"ratio: forward {t_nb / t_fwd:.1f}x, adjoint {t_nba / t_adj:.1f}x faster")
    print(f"agreement: forward {np.abs(d - d_nb).max() / np.abs(d_nb).max():.1e} of the peak, adjoint "
          f"{np.abs(back - back_nb).max() / np.abs(back_nb).max():.1e}")


if __name__ == "__main__":
    main()
