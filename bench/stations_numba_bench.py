#!/usr/bin/python3
"""The stations' matrix-free products against a node-shared numba float64 sum, in one run.

Usage:
    PYTHONPATH=python /usr/bin/python3 bench/stations_numba_bench.py [--stations 1000] [--mesh 128x128x48]
        [--threads 15] [--repeat 3]

The reference is what a capable user writes once they know the corner terms
are shared: numba, prange over stations, and per station the corner term
z atan(xy/(zr)) - x ln(y+r) - y ln(x+r) once per mesh node, two node layers
at a time (so they stay in cache), differenced into the cells and summed
with the model in float64. Against it, on the same threads (row ranges as
the operators split them): the gz engine (gf_stations_forward, far-field
table), the components pass for gz (gf_components_forward, the closed form
everywhere, vector float64), and the components pass's adjoint
(gf_components_adjoint, split by layers). Printed: median times, ratios and
the agreement of the data. The mesh: 25 m cells with a padding growing by
1.4, stations 5 to 105 m above it.
"""
import argparse
import ctypes
import os
import sys
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
sys.path.insert(0, HERE)

from components_bench import SCALE, TENSOR_SCALE, library, padded_faces, split_run, timed  # noqa: E402


def numba_forward():
    from numba import njit, prange

    @njit(inline="always")
    def corner(x, y, z):
        r = np.sqrt(x * x + y * y + z * z)
        t = z * np.arctan(x * y / (z * r)) if z != 0.0 else 0.0
        if x != 0.0:
            a = y + r if y >= 0.0 else (x * x + z * z) / (r - y)
            lx = x * np.log(a)
        else:
            lx = 0.0
        if y != 0.0:
            b = x + r if x >= 0.0 else (y * y + z * z) / (r - x)
            ly = y * np.log(b)
        else:
            ly = 0.0
        return t - lx - ly

    @njit(parallel=True, fastmath=False)
    def forward(xn, yn, zn, model, stations, scale):
        n = stations.shape[0]
        nz, ny, nx = model.shape
        out = np.zeros(n)
        for s in prange(n):
            xs, ys, es = stations[s, 0], stations[s, 1], stations[s, 2]
            upper = np.empty((ny + 1, nx + 1))
            lower = np.empty((ny + 1, nx + 1))
            z = es - zn[0]
            for j in range(ny + 1):
                for i in range(nx + 1):
                    upper[j, i] = corner(xn[i] - xs, yn[j] - ys, z)
            acc = 0.0
            for k in range(nz):
                z = es - zn[k + 1]
                for j in range(ny + 1):
                    for i in range(nx + 1):
                        lower[j, i] = corner(xn[i] - xs, yn[j] - ys, z)
                for j in range(ny):
                    for i in range(nx):
                        g = ((lower[j + 1, i + 1] - lower[j + 1, i]) - (lower[j, i + 1] - lower[j, i])) - \
                            ((upper[j + 1, i + 1] - upper[j + 1, i]) - (upper[j, i + 1] - upper[j, i]))
                        acc += g * model[k, j, i]
                upper, lower = lower, upper
            out[s] = scale * acc
        return out

    return forward


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stations", type=int, default=1000)
    ap.add_argument("--mesh", default="128x128x48")
    ap.add_argument("--threads", type=int, default=min(15, os.cpu_count() or 1))
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    try:
        import numba
    except ImportError:
        sys.exit("numba (python3-numba) is needed for the reference")
    numba.set_num_threads(a.threads)
    nx, ny, nz = (int(v) for v in a.mesh.split("x"))
    pad = 6
    xn, yn = padded_faces(nx, nx - 2 * pad, pad), padded_faces(ny, ny - 2 * pad, pad)
    zw = [25.0] * (nz - pad) + [25.0 * 1.4 ** (p + 1) for p in range(pad)]
    zn = -np.concatenate([[0.0], np.cumsum(zw)])
    rng = np.random.default_rng(7)
    model = rng.standard_normal(nx * ny * nz)
    half = 0.5 * 25.0 * (nx - 2 * pad)
    n = a.stations
    st = np.column_stack([rng.uniform(-half, half, n), rng.uniform(-half, half, n), rng.uniform(5, 105, n)])
    lib = library()
    lib.gf_components_adjoint.restype = None
    c = ctypes
    lib.gf_components_adjoint.argtypes = [c.c_void_p] * 3 + [c.c_int] * 3 + [c.c_void_p] * 2 + [c.c_int, c.c_uint] + \
        [c.c_void_p] + [c.c_int] * 4 + [c.c_double] * 2 + [c.c_void_p] * 2
    g = (xn.ctypes.data, yn.ctypes.data, zn.ctypes.data, nx, ny, nz)
    far = np.zeros(lib.gf_stations_far_table_length(*g))
    lib.gf_stations_far_table(*g, far.ctypes.data)
    print(f"{n} stations over {nx} x {ny} x {nz} cells (padded), {a.threads} threads")

    ref = numba_forward()
    m3 = model.reshape(nz, ny, nx)
    ref(xn, yn, zn, m3, st[:2].copy(), SCALE)  # compile
    t_ref = timed(a.repeat, lambda: ref(xn, yn, zn, m3, st, SCALE))

    def engine():
        out = np.zeros(n)
        def task(s0, s1):
            work = np.zeros(lib.gf_stations_work_length(nx, ny, nz))
            lib.gf_stations_forward(*g, None, far.ctypes.data, model.ctypes.data, st.ctypes.data, s0, s1, SCALE,
                                    out.ctypes.data, work.ctypes.data)
        split_run(a.threads, n, task)
        return out

    def closed():
        out = np.zeros(n)
        def task(s0, s1):
            work = np.zeros(lib.gf_components_work_length(nx, ny, nz, 4))
            lib.gf_components_forward(*g, None, model.ctypes.data, st.ctypes.data, s0, s1, 4, SCALE, TENSOR_SCALE,
                                      out.ctypes.data, work.ctypes.data)
        split_run(a.threads, n, task)
        return out

    data = rng.standard_normal(n)

    def adjoint():
        out = np.zeros(nx * ny * nz)
        def task(k0, k1):
            work = np.zeros(lib.gf_components_work_length(nx, ny, nz, 4))
            lib.gf_components_adjoint(*g, None, st.ctypes.data, n, 4, data.ctypes.data, k0, k1, 0, ny, SCALE,
                                      TENSOR_SCALE, out.ctypes.data, work.ctypes.data)
        split_run(min(a.threads, nz), nz, task)
        return out

    t_engine = timed(a.repeat, engine)
    t_closed = timed(a.repeat, closed)
    t_adjoint = timed(a.repeat, adjoint)
    want = ref(xn, yn, zn, m3, st, SCALE)
    peak = np.abs(want).max()
    print(f"numba node-shared float64 sum       {t_ref:8.3f} s")
    print(f"gz engine (gf_stations_forward)     {t_engine:8.3f} s   {t_ref / t_engine:5.2f}x numba; "
          f"agreement {np.abs(engine() - want).max() / peak:.1e} of the peak")
    print(f"components pass, gz                 {t_closed:8.3f} s   {t_ref / t_closed:5.2f}x numba; "
          f"agreement {np.abs(closed() - want).max() / peak:.1e} of the peak")
    print(f"components pass, gz adjoint         {t_adjoint:8.3f} s   {t_adjoint / t_closed:5.2f}x its forward "
          f"(split by layers over {min(a.threads, nz)} threads)")


if __name__ == "__main__":
    main()
