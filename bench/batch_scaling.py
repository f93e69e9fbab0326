#!/usr/bin/python3
"""Batch speed-up by thread count: one library call per model against one batch call per chunk.

Usage:
    GRAVITY_FORWARD_LIBRARY=build/libgravity_forward.so.1 \\
    GRAVITY_FORWARD_EXT_LIBRARY=build/libgravity_forward_ext.so.1 \\
        flock /tmp/bench.lock /usr/bin/python3 bench/batch_scaling.py [--threads 1,2,4,8,15] [--repeat 3]
            [--meshes 16x16x4:8192,30x30x5:2048,60x60x10:256,100x100x10:45] [--methods accurate,float32]
            [--bound 8:6.3,15:11.5]

For each mesh (with its number of models) and method, two ways of running
the batch on the package's task runner, taken alternately at every thread
count (best of --repeat):

* "per model": one library call per model, as forward_batch made them
  before its chunks (the batch checked on the caller's thread, then
  gf_forward_rows_accurate through ndarray pointers, AplusS through an
  address-only prototype);
* "batch": forward_batch itself, a chunk of models per task, each task
  checking its models and making one gf_forward_batch(_accurate) call.

Each row prints seconds, the speed-up over one thread of the same way and
its share of linear; with --bound, also its share of the machine's own
bound at those thread counts (a register-only loop's speed-up). Then, per
mesh and method, the time of a model on one thread: in a batch call (one
call of the whole batch, no Python per model), in its own library call
(the per-model way less its Python), and the Python of the per-model way
(the same run with calls that return at once); and the speed-up at which
that Python, serialised by the interpreter lock, bounds the per-model way:
(own call + Python) / Python. Both ways give the same bits (checked before
timing). The load average is printed before and after.
"""
import argparse
import os
import sys
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import gravity_forward as gf  # noqa: E402
from gravity_forward import core, operators  # noqa: E402
from gravity_forward._cancel import run_tasks  # noqa: E402
from gravity_forward._lib import double_pointer, float_pointer, lib  # noqa: E402


def per_model(table, stack, method, threads, empty=False):
    """The batch with one library call per model, as forward_batch ran it before its chunks.

    ``empty``: calls that return at once (no rows; nx = 0), for the Python's share alone.
    """
    nx, ny, nz = table.mesh.nx, table.mesh.ny, table.mesh.nz
    stack = table._model(stack, batch=True)  # the whole batch checked on the caller's thread, as then
    count = len(stack)
    if method == "accurate":
        out = np.empty((count, nx * ny), np.float64)
        ext = operators._ext_library()
        length = operators._accurate_work(ext, nx, ny)
        call = ext.gf_forward_rows_accurate
        scratch = threading.local()

        def product(n):
            work = getattr(scratch, "work", None)
            if work is None:
                work = scratch.work = np.empty(length, dtype=np.float32)
            call(float_pointer(table.flat), float_pointer(stack[n]), double_pointer(out[n]), nx, ny, nz,
                 0, 0 if empty else ny, float_pointer(work))
    else:
        out = np.empty((count, nx * ny), np.float32)
        call = core._address_product(lib())
        t, models, data = table.flat.ctypes.data, stack.ctypes.data, out.ctypes.data
        ms, ds = stack.strides[0], out.strides[0]

        width = 0 if empty else nx

        def product(n):
            call(t, models + n * ms, data + n * ds, width, ny, nz)
    run_tasks(product, count, threads=threads)
    return out


def one_call(table, stack, method):
    """The whole batch in one library call on this thread: the library's time alone."""
    nx, ny, nz = table.mesh.nx, table.mesh.ny, table.mesh.nz
    ext = operators._ext_library()
    count = len(stack)
    if method == "accurate":
        out = np.empty((count, nx * ny), np.float64)
        work = np.empty(operators._accurate_work(ext, nx, ny), np.float32)
        ext.gf_forward_batch_accurate(table.flat.ctypes.data, stack.ctypes.data, out.ctypes.data, count,
                                      nx, ny, nz, work.ctypes.data)
    else:
        out = np.empty((count, nx * ny), np.float32)
        ext.gf_forward_batch(table.flat.ctypes.data, stack.ctypes.data, out.ctypes.data, count, nx, ny, nz)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--threads", default="1,2,4,8,15")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--meshes", default="16x16x4:8192,30x30x5:2048,60x60x10:256,100x100x10:45")
    ap.add_argument("--methods", default="accurate,float32")
    ap.add_argument("--bound", default="", help="the machine's bound, e.g. 8:6.3,15:11.5")
    args = ap.parse_args()
    counts = [int(v) for v in args.threads.split(",")]
    bound = {int(k): float(v) for k, v in (p.split(":") for p in args.bound.split(",") if p)}
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs; best of {args.repeat}, "
          "the two ways alternately at each thread count")
    head = " ".join(f"{c:>3d} thr s / x / lin" + (" / mach" if c in bound else "") for c in counts)
    print(f"{'':30s} {head}")
    costs = []
    rng = np.random.default_rng(0)
    for entry in args.meshes.split(","):
        dims, number = entry.split(":")
        nx, ny, nz = (int(v) for v in dims.split("x"))
        table = gf.KernelTable(gf.Mesh(nx, ny, nz, 0.1, 0.1, 0.1, 0.05))
        stack = rng.normal(0, 300, (int(number), table.mesh.n_cells)).astype(np.float32)
        for method in args.methods.split(","):
            ways = {"per model": lambda th: per_model(table, stack, method, th),
                    "batch": lambda th: table.forward_batch(stack, method=method, threads=th, progress=False)}
            reference = one_call(table, stack, method)
            for way in ways.values():  # warm up, and the same bits every way
                got = np.asarray(way(counts[-1])).reshape(reference.shape)
                assert np.array_equal(got.view(np.uint8), reference.view(np.uint8)), method
            times = {name: {c: float("inf") for c in counts} for name in ways}
            library = python = float("inf")
            for r in range(args.repeat):
                for c in counts:
                    # Either way first in turn: a clock that drops under load falls on both alike.
                    for name, way in (list(ways.items()) if r % 2 == 0 else list(ways.items())[::-1]):
                        t0 = time.perf_counter()
                        way(c)
                        times[name][c] = min(times[name][c], time.perf_counter() - t0)
                    if c == 1:
                        t0 = time.perf_counter()
                        one_call(table, stack, method)
                        library = min(library, time.perf_counter() - t0)
                        t0 = time.perf_counter()
                        per_model(table, stack, method, 1, empty=True)
                        python = min(python, time.perf_counter() - t0)
            for name, row in times.items():
                one = row[counts[0]]
                cells = []
                for c in counts:
                    x = one / row[c]
                    cells.append(f"{row[c]:7.4f} {x:5.1f} {x / c * counts[0]:4.2f}"
                                 + (f" {x / bound[c]:4.2f}" if c in bound else ""))
                print(f"{method + ' ' + dims + ' ' + name:30s} {' '.join(cells)}")
            if counts[0] == 1:
                single = times["per model"][1] - python
                costs.append((f"{method} {dims}", library / len(stack), single / len(stack), python / len(stack)))
    if costs:
        print(f"\n{'us a model, one thread':24s} {'batch call':>10s} {'own call':>10s} {'Python':>10s} "
              f"{'GIL bound x':>11s}")
        for name, library, single, python in costs:
            print(f"{name:24s} {library * 1e6:10.1f} {single * 1e6:10.1f} {python * 1e6:10.1f} "
                  f"{(single + python) / python:11.1f}")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
