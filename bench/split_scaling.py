"""The accurate forward's row split on its own: the same row ranges on k threads against one thread.

For a mesh NXxNYxNZ, the observation lines are cut into the ranges the
forward would use on k threads; each round runs every range one after
another on one thread, then all of them at once on k plain threads (ctypes
calls, which release the GIL: no task runner, no progress, no numpy), in
alternation with ``table.forward`` on k threads, so that all see the same
load. Printed: best seconds of each, the split's own speed-up and that of
``table.forward``, for k = 2, 4, 8 and every core: the difference is what
the task runner and the Python around it cost.

    GRAVITY_FORWARD_LIBRARY=build/libgravity_forward.so.1 PYTHONPATH=python \\
        /usr/bin/python3 bench/split_scaling.py 200x200x20
"""

from __future__ import annotations

import argparse
import os
import threading
import time

import numpy as np

import gravity_forward as gf
from gravity_forward import operators as op
from gravity_forward._lib import double_pointer, float_pointer


def ranges_for(mesh, threads):
    return op._split_rows(mesh.ny, float(mesh.nx) * mesh.n_cells, 1, threads)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("size", nargs="?", default="200x200x20")
    p.add_argument("--rounds", type=int, default=5)
    args = p.parse_args()
    shape = tuple(int(v) for v in args.size.lower().split("x"))
    mesh = gf.Mesh(*shape, 0.1, 0.1, 0.1, 0.05)
    table = gf.KernelTable(mesh)
    model = np.random.default_rng(1).random(mesh.n_cells).astype(np.float32)
    ext = op._ext_library()
    nx, ny, nz = mesh.nx, mesh.ny, mesh.nz
    out = np.empty(mesh.n_observations)
    length = op._accurate_work(ext, nx, ny)
    tp, mp, dp = float_pointer(table.flat), float_pointer(model), double_pointer(out)

    def run(r):
        scratch = np.empty(length, dtype=np.float32)
        ext.gf_forward_rows_accurate(tp, mp, dp, nx, ny, nz, r.start, r.stop, float_pointer(scratch))

    cores = op.cpu_count()
    print(f"{args.size}: accurate forward, {cores} cores, load {os.getloadavg()[0]:.1f}")
    for k in sorted({2, 4, 8, cores}):
        ranges = ranges_for(mesh, k)
        one, many, product = [], [], []
        for _ in range(args.rounds):
            t0 = time.perf_counter()
            for r in ranges:
                run(r)
            one.append(time.perf_counter() - t0)
            # k threads, each taking the next range, as the task runner does.
            todo = list(reversed(ranges))
            lock = threading.Lock()

            def worker():
                while True:
                    with lock:
                        if not todo:
                            return
                        r = todo.pop()
                    run(r)
            workers = [threading.Thread(target=worker) for _ in range(k)]
            t0 = time.perf_counter()
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            many.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            table.forward(model, method="accurate", threads=k, progress=False)
            product.append(time.perf_counter() - t0)
        print(f"  {k:2d} threads, {len(ranges):3d} ranges: one thread {min(one) * 1e3:8.1f} ms, "
              f"{k} threads {min(many) * 1e3:8.1f} ms, speed-up {min(one) / min(many):5.2f} "
              f"({min(one) / min(many) / k:.2f} of linear); table.forward {min(product) * 1e3:8.1f} ms, "
              f"speed-up {min(one) / min(product):5.2f}", flush=True)
    print(f"  load at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
