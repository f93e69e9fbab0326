#!/usr/bin/python3
"""Summed products (accurate and float32) by thread count, beside the machine's own bound, in one run.

Usage:
    GRAVITY_FORWARD_LIBRARY=build/libgravity_forward.so.1 \\
    GRAVITY_FORWARD_EXT_LIBRARY=build/libgravity_forward_ext.so.1 \\
        /usr/bin/python3 bench/product_scaling.py [--mesh 200x200x20] [--threads 1,2,4,8,15]
            [--repeat 3] [--methods accurate,float32] [--batch 256] [--peak build/bench/peak_rate]
            [--width avx512] [--peak-seconds 0.3] [--forced]

Each round takes the thread counts in turn and, at each count, runs the
peak program (bench/peak_rate.cpp: a
register-only multiply-add loop of the products' tile at --width, the widest
the CPU has by default, which is the products' own) on as many threads and then calls every product once, so
that the machine's load falls on all alike. Printed, from the best of
--repeat rounds (each timing the mean of as many calls as fill 20 ms):
each product's seconds on the first count, and at every
count its speed-up over that, the share of linear, and the share of the
peak loop's own speed-up at that count ("of machine"); the peak loop's rate
per thread and speed-up. With --batch M also M models of 60 x 60 x 10
through forward_batch (none with --batch 0). The load average is printed
before and after.
"""
import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import gravity_forward as gf  # noqa: E402
import peak as peak_loop  # noqa: E402  (bench/peak.py)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mesh", default="200x200x20")
    ap.add_argument("--threads", default="1,2,4,8,15")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--batch", type=int, default=256)
    ap.add_argument("--methods", default="accurate,float32", help="product methods, comma-separated")
    ap.add_argument("--peak", default=None, help="the peak program (default: build/bench/peak_rate)")
    ap.add_argument("--width", default=None, help="the peak loop's width, sse2, avx2 or avx512 "
                    "(default: the widest the CPU has, as the products take)")
    ap.add_argument("--peak-seconds", type=float, default=0.3)
    ap.add_argument("--forced", action="store_true", help="every count as given, the products split "
                    "however small (not the threads chosen by the work): what the thresholds decide")
    args = ap.parse_args()
    if args.forced:
        from gravity_forward import operators
        operators._SMALL_WORK, operators._THREAD_WORK = 0.0, 1e-9
    nx, ny, nz = (int(v) for v in args.mesh.split("x"))
    counts = [int(v) for v in args.threads.split(",")]
    program = peak_loop.find_program(args.peak)
    if program is None:
        sys.exit("product_scaling: no peak program found; build bench/peak_rate or give --peak")
    table = gf.KernelTable(gf.Mesh(nx, ny, nz, 0.05, 0.05, 0.05, 0.01))
    rng = np.random.default_rng(0)
    model = rng.normal(0, 300, table.mesh.model_shape).astype(np.float32)
    data = rng.normal(0, 1, table.mesh.data_shape).astype(np.float32)
    jobs = {}
    for method in args.methods.split(","):
        jobs[f"{method} forward"] = lambda th, m=method: table.forward(model, method=m, threads=th, progress=False)
        jobs[f"{method} adjoint"] = lambda th, m=method: table.adjoint(data, method=m, threads=th, progress=False)
        if args.batch > 0:
            small = gf.KernelTable(gf.Mesh(60, 60, 10, 0.1, 0.1, 0.1, 0.05))
            models = rng.normal(0, 300, (args.batch,) + small.mesh.model_shape).astype(np.float32)
            jobs[f"{method} batch 60x60x10"] = lambda th, m=method, s=small, ms=models: s.forward_batch(
                ms, method=m, threads=th, progress=False)
    print(f"{nx} x {ny} x {nz}" + (f"; batch of {args.batch} models of 60 x 60 x 10" if args.batch else "")
          + f"; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs; best of {args.repeat} "
          "rounds, counts in turn, the peak loop before the products at each count", flush=True)
    best = {name: {c: float("inf") for c in counts} for name in jobs}
    peak = {c: 0.0 for c in counts}
    width = "?"
    # Calls per timing: enough for 20 ms, so that products of a fraction of a
    # millisecond are timed over many calls.
    calls = {}
    for name, job in jobs.items():
        job(counts[-1])  # warm up
        t0 = time.perf_counter()
        job(counts[0])
        calls[name] = max(1, int(0.02 / (time.perf_counter() - t0)))
    for _ in range(args.repeat):
        for c in counts:
            width, rate = peak_loop.rate(program, c, args.peak_seconds, args.width)
            peak[c] = max(peak[c], rate)
            for name, job in jobs.items():
                if calls[name] > 1:
                    job(c)  # the first call after the peak program is slower by about 0.4 ms
                t0 = time.perf_counter()
                for _ in range(calls[name]):
                    job(c)
                best[name][c] = min(best[name][c], (time.perf_counter() - t0) / calls[name])
    first = counts[0]
    machine = {c: peak[c] / peak[first] for c in counts}
    print(f"peak loop: {width}; {peak[first] / first:.1f} G multiply-adds/s per thread on {first}")
    head = " ".join(f"{c:>3d} thr: x / lin / mach" for c in counts[1:])
    print(f"{'':26s} {first:>3d} thr s    {head}")
    for name, row in best.items():
        one = row[first]
        cells = " ".join(f"{one / row[c]:12.2f} {one / row[c] / c * first:5.2f} "
                         f"{one / row[c] / machine[c]:5.2f}" for c in counts[1:])
        print(f"{name:26s} {one:9.6f}  {cells}")
    cells = " ".join(f"{machine[c]:12.2f} {machine[c] / c * first:5.2f} {1.0:5.2f}" for c in counts[1:])
    print(f"{'peak loop (' + width.split(',')[0] + ')':26s} {'':11s}  {cells}")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
