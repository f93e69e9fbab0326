#!/usr/bin/python3
"""Every field component for stations anywhere, timed in one run: ratios only.

Usage:
    PYTHONPATH=python /usr/bin/python3 bench/components_bench.py [--stations 400] [--mesh 48x48x24]
        [--threads N] [--repeat 3]

The case: scattered stations 5 to 105 m above a mesh of 25 m cells with a
padding of cells growing by 1.4 on every side but the top, a random model.
Printed, each the median of --repeat runs on the same threads (row ranges
split as the operators split them):

- the forward of gz alone by the gz engine (gf_stations_forward, far-field
  table), of gz alone by the components pass (gf_components_forward, the
  closed form everywhere), and of all nine components in one pass; the
  ratios nine / gz (the aim: at most 3);
- the stacked matrix of gz (float32) formed by gf_stations_matrix on the
  active columns, against today's SurveyOperator.dense_matrix() (rows of
  every cell from gf_stations_matrix_rows), and of all nine.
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

from gravity_forward.runtime.library import find_ext_library  # noqa: E402

SCALE, TENSOR_SCALE = 0.00667, 66.7


def library():
    lib = ctypes.CDLL(str(find_ext_library()))
    d, u, i, f = ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_double
    ll = ctypes.c_longlong
    for name, res, args in [
        ("gf_components_work_length", ll, [i, i, i, u]),
        ("gf_components_forward", None, [d, d, d, i, i, i, d, d, d, i, i, u, f, f, d, d]),
        ("gf_stations_matrix", None, [d, d, d, i, i, i, d, d, i, i, u, f, f, i, d, ll, d]),
        ("gf_stations_work_length", ll, [i, i, i]),
        ("gf_stations_far_table_length", ll, [d, d, d, i, i, i]),
        ("gf_stations_far_table", None, [d, d, d, i, i, i, d]),
        ("gf_stations_forward", None, [d, d, d, i, i, i, d, d, d, d, i, i, f, d, d]),
    ]:
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = res, args
    return lib


def padded_faces(n, core, pad, width=25.0):
    w = [width * 1.4 ** (p + 1) for p in range(pad)][::-1] + [width] * core + [width * 1.4 ** (p + 1) for p in range(pad)]
    return np.concatenate([[0.0], np.cumsum(w)]) - 0.5 * sum(w)


def split_run(threads, n, task):
    edges = [n * p // threads for p in range(threads + 1)]
    ts = [threading.Thread(target=task, args=(edges[p], edges[p + 1])) for p in range(threads) if edges[p + 1] > edges[p]]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


def timed(repeat, fn):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return float(np.median(times))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stations", type=int, default=400)
    ap.add_argument("--mesh", default="48x48x24")
    ap.add_argument("--threads", type=int, default=min(15, os.cpu_count() or 1))
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    nx, ny, nz = (int(v) for v in a.mesh.split("x"))
    pad = 6
    xn = padded_faces(nx, nx - 2 * pad, pad)
    yn = padded_faces(ny, ny - 2 * pad, pad)
    zw = [25.0] * (nz - pad) + [25.0 * 1.4 ** (p + 1) for p in range(pad)]
    zn = -np.concatenate([[0.0], np.cumsum(zw)])
    rng = np.random.default_rng(7)
    model = rng.standard_normal(nx * ny * nz)
    half = 0.5 * 25.0 * (nx - 2 * pad)
    st = np.column_stack([rng.uniform(-half, half, a.stations), rng.uniform(-half, half, a.stations),
                          rng.uniform(5, 105, a.stations)])
    lib = library()
    g = (xn.ctypes.data, yn.ctypes.data, zn.ctypes.data, nx, ny, nz)
    far = np.zeros(lib.gf_stations_far_table_length(*g))
    lib.gf_stations_far_table(*g, far.ctypes.data)
    n = a.stations
    print(f"{n} stations over {nx} x {ny} x {nz} cells (padded), {a.threads} threads")

    def gz_engine():
        out = np.zeros(n)
        def task(s0, s1):
            work = np.zeros(lib.gf_stations_work_length(nx, ny, nz))
            lib.gf_stations_forward(*g, None, far.ctypes.data, model.ctypes.data, st.ctypes.data, s0, s1, SCALE,
                                    out.ctypes.data, work.ctypes.data)
        split_run(a.threads, n, task)
        return out

    def components(mask):
        nc = bin(mask).count("1")
        out = np.zeros(n * nc)
        def task(s0, s1):
            work = np.zeros(lib.gf_components_work_length(nx, ny, nz, mask))
            lib.gf_components_forward(*g, None, model.ctypes.data, st.ctypes.data, s0, s1, mask, SCALE, TENSOR_SCALE,
                                      out.ctypes.data, work.ctypes.data)
        split_run(a.threads, n, task)
        return out

    t_engine = timed(a.repeat, gz_engine)
    t_gz = timed(a.repeat, lambda: components(0x004))
    t_nine = timed(a.repeat, lambda: components(0x1FF))
    agree = np.abs(gz_engine() - components(0x004)).max() / np.abs(gz_engine()).max()
    print(f"forward gz, gz engine (far-field table)   {t_engine:8.3f} s")
    print(f"forward gz, components pass (closed form)  {t_gz:8.3f} s   ({t_gz / t_engine:.2f}x the gz engine; "
          f"agreement {agree:.1e} of the peak)")
    print(f"forward all nine, one pass                 {t_nine:8.3f} s   ({t_nine / t_engine:.2f}x the gz engine, "
          f"{t_nine / t_gz:.2f}x gz by the same pass)")

    cells = nx * ny * nz
    from gravity_forward.meshes.tensor import TensorMesh
    from gravity_forward.operators.stations.operator import SurveyOperator
    mesh = TensorMesh(np.diff(xn), np.diff(yn), -np.diff(zn), origin=(xn[0], yn[0]), top=zn[0])
    op = SurveyOperator(mesh, st)

    def matrix(mask, float32):
        nc = bin(mask).count("1")
        rows = np.zeros((n * nc, cells), dtype=np.float32 if float32 else np.float64)
        def task(s0, s1):
            work = np.zeros(lib.gf_components_work_length(nx, ny, nz, mask))
            lib.gf_stations_matrix(*g, None, st.ctypes.data, s0, s1, mask, SCALE, TENSOR_SCALE, int(float32),
                                   rows[s0 * nc].ctypes.data, cells, work.ctypes.data)
        split_run(a.threads, n, task)
        return rows

    t_dense = timed(a.repeat, lambda: op.dense_matrix(threads=a.threads))
    t_matrix = timed(a.repeat, lambda: matrix(0x004, True))
    t_matrix9 = timed(1, lambda: matrix(0x1FF, True))
    diff = np.abs(op.dense_matrix(threads=a.threads).astype(np.float64) - matrix(0x004, False)).max()
    print(f"matrix gz, SurveyOperator.dense_matrix()   {t_dense:8.3f} s")
    print(f"matrix gz, gf_stations_matrix (float32)    {t_matrix:8.3f} s   ({t_dense / t_matrix:.2f}x faster; largest "
          f"difference {diff:.1e} mGal)")
    print(f"matrix all nine, gf_stations_matrix        {t_matrix9:8.3f} s   ({t_matrix9 / t_matrix:.2f}x gz)")


if __name__ == "__main__":
    main()
