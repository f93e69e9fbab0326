"""A summed forward's row split on its own: the ranges in whole tiles against even ranges, and table.forward.

For a mesh NXxNYxNZ, the observation lines are cut into the ranges the
forward would use on k threads (whole tiles of the kernel's rows,
operators._split_rows) and, for comparison, into one even range per thread
whose edges fall anywhere (the split before: at 200 lines on 15 threads,
ranges of 13 or 14 lines, which end in a short tile of 3 or 4 rows). Each round runs the tiled ranges one after another on
one thread, then each split on k plain threads (ctypes calls, which release
the GIL: no task runner, no progress, no numpy), and ``table.forward`` on k
threads, alternately, so that all see the same load. Printed: best
milliseconds of each and speed-ups over the one thread, for k = 2, 4, 8 and
every core: tiled against even is what the alignment gains, table.forward
against tiled what the task runner and the Python around it cost.

    GRAVITY_FORWARD_LIBRARY=build/libgravity_forward.so.1 \\
    GRAVITY_FORWARD_EXT_LIBRARY=build/libgravity_forward_ext.so.1 PYTHONPATH=python \\
        /usr/bin/python3 bench/split_scaling.py 200x200x20 [--method accurate|float32] [--rounds 5]
            [--lengths 15,13,10,5,3]

With --lengths, only the one-thread cost of ranges: the whole product cut
into ranges of each length, run one after another, over one range.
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


def on_threads(run, ranges, k):
    """Seconds to run every range on k plain threads, each taking the next range as the task runner does."""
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
    return time.perf_counter() - t0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("size", nargs="?", default="200x200x20")
    p.add_argument("--method", choices=("accurate", "float32"), default="accurate")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--lengths", default=None, help="instead: the whole product in ranges of each of "
                   "these lengths, one after another on one thread, against one range (e.g. 15,13,10,5,3)")
    args = p.parse_args()
    shape = tuple(int(v) for v in args.size.lower().split("x"))
    mesh = gf.Mesh(*shape, 0.1, 0.1, 0.1, 0.05)
    table = gf.KernelTable(mesh)
    model = np.random.default_rng(1).random(mesh.n_cells).astype(np.float32)
    ext = op._ext_library()
    nx, ny, nz = mesh.nx, mesh.ny, mesh.nz
    tp, mp = float_pointer(table.flat), float_pointer(model)
    if args.method == "accurate":
        out = np.empty(mesh.n_observations)
        dp = double_pointer(out)
        length = op._accurate_work(ext, nx, ny)

        def run(r):
            scratch = np.empty(length, dtype=np.float32)
            ext.gf_forward_rows_accurate(tp, mp, dp, nx, ny, nz, r.start, r.stop, float_pointer(scratch))
    else:
        out = np.empty(mesh.n_observations, dtype=np.float32)
        dp = float_pointer(out)

        def run(r):
            ext.gf_forward_rows(tp, mp, dp, nx, ny, nz, r.start, r.stop)

    if args.lengths:
        lengths = [ny] + [int(v) for v in args.lengths.split(",")]
        best = {n: float("inf") for n in lengths}
        for _ in range(args.rounds):
            for n in lengths:
                t0 = time.perf_counter()
                for start in range(0, ny, n):
                    run(range(start, min(ny, start + n)))
                best[n] = min(best[n], time.perf_counter() - t0)
        print(f"{args.size}: {args.method} forward on one thread in ranges of n lines, tiles of "
              f"{op._tile_rows()} rows, load {os.getloadavg()[0]:.1f}; time over one range:")
        for n in lengths[1:]:
            print(f"  {n:4d} lines: {best[n] * 1e3:8.1f} ms, {best[n] / best[ny]:.3f}")
        print(f"  load at the end {os.getloadavg()[0]:.1f}")
        return
    cores = op.cpu_count()
    print(f"{args.size}: {args.method} forward, tiles of {op._tile_rows()} rows, {cores} cores, "
          f"load {os.getloadavg()[0]:.1f}")
    for k in sorted({2, 4, 8, cores}):
        tiled = op._split_rows(ny, float(nx) * mesh.n_cells, 1, k)
        even = op._row_ranges(ny, k)
        one, many, loose, product = [], [], [], []
        for _ in range(args.rounds):
            t0 = time.perf_counter()
            for r in tiled:
                run(r)
            one.append(time.perf_counter() - t0)
            many.append(on_threads(run, tiled, k))
            loose.append(on_threads(run, even, k))
            t0 = time.perf_counter()
            table.forward(model, method=args.method, threads=k, progress=False)
            product.append(time.perf_counter() - t0)
        base = min(one)
        print(f"  {k:2d} threads, {len(tiled):3d} ranges (longest {max(map(len, tiled))}): one thread "
              f"{base * 1e3:7.1f} ms; on {k}: tiled {min(many) * 1e3:7.1f} ms ({base / min(many):5.2f} x), "
              f"even {min(loose) * 1e3:7.1f} ms ({base / min(loose):5.2f} x), table.forward "
              f"{min(product) * 1e3:7.1f} ms ({base / min(product):5.2f} x)", flush=True)
    print(f"  load at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
