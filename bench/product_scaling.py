#!/usr/bin/python3
"""Summed products (accurate and float32) by thread count, called alternately in one run.

Usage:
    GRAVITY_FORWARD_LIBRARY=build/libgravity_forward.so \\
    GRAVITY_FORWARD_EXT_LIBRARY=build/libgravity_forward_ext.so \\
        /usr/bin/python3 bench/product_scaling.py [--mesh 200x200x20] [--threads 1,2,4,8,15] [--repeat 3]
            [--methods accurate,float32,fft] [--batch 0]

For each method and product, the best of --repeat calls at each thread count
(the counts taken in turn, so that the machine's load falls on all alike),
the speed-up over one thread and its share of linear; and the batch of
--batch models of 60 x 60 x 10 through forward_batch the same way (none
with --batch 0). The load
average is printed before and after.
"""
import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import gravity_forward as gf  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mesh", default="200x200x20")
    ap.add_argument("--threads", default="1,2,4,8,15")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--batch", type=int, default=256)
    ap.add_argument("--methods", default="accurate,float32", help="product methods, comma-separated")
    args = ap.parse_args()
    nx, ny, nz = (int(v) for v in args.mesh.split("x"))
    counts = [int(v) for v in args.threads.split(",")]
    table = gf.KernelTable(gf.Mesh(nx, ny, nz, 0.05, 0.05, 0.05, 0.01))
    rng = np.random.default_rng(0)
    model = rng.normal(0, 300, table.mesh.model_shape).astype(np.float32)
    data = rng.normal(0, 1, table.mesh.data_shape).astype(np.float32)
    small = gf.KernelTable(gf.Mesh(60, 60, 10, 0.1, 0.1, 0.1, 0.05))
    models = rng.normal(0, 300, (args.batch,) + small.mesh.model_shape).astype(np.float32)
    jobs = {}
    for method in args.methods.split(","):
        jobs[f"{method} forward"] = lambda th, m=method: table.forward(model, method=m, threads=th, progress=False)
        jobs[f"{method} adjoint"] = lambda th, m=method: table.adjoint(data, method=m, threads=th, progress=False)
        if args.batch > 0:
            jobs[f"{method} batch 60x60x10"] = lambda th, m=method: small.forward_batch(
                models, method=m, threads=th, progress=False)
    print(f"{nx} x {ny} x {nz}; batch of {args.batch} models of 60 x 60 x 10; load average "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs; best of {args.repeat}, counts in turn")
    best = {name: {c: float("inf") for c in counts} for name in jobs}
    for name, job in jobs.items():
        job(counts[-1])  # warm up
        for _ in range(args.repeat):
            for c in counts:
                t0 = time.perf_counter()
                job(c)
                best[name][c] = min(best[name][c], time.perf_counter() - t0)
    head = " ".join(f"{c:>3d} thr s / x / lin" for c in counts)
    print(f"{'':26s} {head}")
    for name, row in best.items():
        one = row[counts[0]]
        cells = " ".join(f"{row[c]:7.4f} {one / row[c]:5.1f} {one / row[c] / c * counts[0]:4.2f}" for c in counts)
        print(f"{name:26s} {cells}")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
