#!/usr/bin/python3
"""Forward and adjoint products by every method, timed in one run; ratios and a log-log plot.

Usage:
    PYTHONPATH=python GRAVITY_FORWARD_LIBRARY=build/libgravity_forward.so \\
        /usr/bin/python3 bench/operators_bench.py [--repeat 5] [--plot docs/operators_time.png]
        [--meshes 50x50x10,100x100x10,...] [--dense-limit-mb 4200]

Methods, each timed as the median of --repeat calls on the same table and
vectors (random normal values, no zero cells):

* exact/1: the float32 sum (method "float32", once called "exact") on one thread;
* exact/all: the float32 sum on every core (same bits);
* fft: the FFT product (its one-time table transform is timed apart, as "fft setup");
* dense: numpy's float32 matrix-vector product over the formed matrix, where
  it fits --dense-limit-mb (default 4200: up to 100 x 100 x 10; the time to
  form it is not counted).

Ratios are to exact/1 of the same product and mesh, all from this run. The
crossover meshes (10 x 10 to 48 x 48, 10 layers) are timed as well, for the
plot and for the size from which method="auto" takes the FFT.
"""
import argparse
import json
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import gravity_forward as gf  # noqa: E402
from gravity_forward import operators as op  # noqa: E402

MAIN_MESHES = "50x50x10,100x100x10,200x200x20,400x400x30"
CROSSOVER_MESHES = "10x10x10,16x16x10,24x24x10,32x32x10,40x40x10,48x48x10,64x64x10"


def median_time(fn, repeat, budget):
    """Median of up to ``repeat`` calls, fewer when one call takes more than budget/repeat."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        if sum(times) > budget and len(times) >= 1:
            break
    return float(np.median(times)), len(times)


def bench_mesh(shape, repeat, dense_limit, budget):
    nx, ny, nz = shape
    table = gf.KernelTable(gf.Mesh(nx, ny, nz, 0.1, 0.1, 0.1, 0.05))
    rng = np.random.default_rng(1)
    model = rng.normal(0, 300, table.mesh.model_shape).astype(np.float32)
    data = rng.normal(0, 1, table.mesh.data_shape).astype(np.float32)
    row = {"mesh": f"{nx}x{ny}x{nz}", "cells": nx * ny * nz, "points": nx * ny}
    t0 = time.perf_counter()
    table.forward(model, method="fft")
    row["fft setup"] = time.perf_counter() - t0
    row["fft MB"] = op.fft_memory(table.mesh) / 2 ** 20
    for product, call, vector in (("forward", table.forward, model), ("adjoint", table.adjoint, data)):
        for name, kw in (("exact/1", dict(method="float32", threads=1)),
                         ("exact/all", dict(method="float32", threads=None)),
                         ("fft", dict(method="fft", threads=None))):
            row[f"{product} {name}"], row[f"{product} {name} n"] = median_time(
                lambda: call(vector, progress=False, **kw), repeat, budget)
    need = table.mesh.n_observations * table.mesh.n_cells * 4
    if need <= dense_limit:
        a = op.dense_matrix(table, dtype=np.float32)
        m, d = model.ravel(), data.ravel()
        row["forward dense"], _ = median_time(lambda: a @ m, repeat, budget)
        row["adjoint dense"], _ = median_time(lambda: d @ a, repeat, budget)
        del a
    return row


def scaling(shape, repeat, budget):
    """Exact products at 1, 2, 4, ... threads up to every core.

    For each: the median wall time, the speed-up and its share of linear,
    and the work share: one thread's CPU time over the CPU time of all the
    threads (process time, median). The work share is what the split itself
    costs (shorter ranges, caches shared by more threads); the share of
    linear adds what the other processes on the machine take away.
    """
    nx, ny, nz = shape
    table = gf.KernelTable(gf.Mesh(nx, ny, nz, 0.1, 0.1, 0.1, 0.05))
    rng = np.random.default_rng(2)
    model = rng.normal(0, 300, table.mesh.model_shape).astype(np.float32)
    data = rng.normal(0, 1, table.mesh.data_shape).astype(np.float32)
    counts = [1]
    while counts[-1] * 2 <= op.cpu_count():
        counts.append(counts[-1] * 2)
    if counts[-1] != op.cpu_count():
        counts.append(op.cpu_count())
    lines = [f"Exact products on {nx}x{ny}x{nz} by thread count (median of {repeat}; same bits at every count):",
             "| threads | forward | speed-up | share of linear | work share | adjoint | speed-up | "
             "share of linear | work share |",
             "|---|---|---|---|---|---|---|---|---|"]
    base, base_cpu = {}, {}
    for n in counts:
        cells = []
        for product, call, vector in (("forward", table.forward, model), ("adjoint", table.adjoint, data)):
            walls, cpus = [], []
            for _ in range(repeat):
                w0, c0 = time.perf_counter(), time.process_time()
                call(vector, threads=n, progress=False)
                walls.append(time.perf_counter() - w0)
                cpus.append(time.process_time() - c0)
                if sum(walls) > budget:
                    break
            t, cpu = float(np.median(walls)), float(np.median(cpus))
            base.setdefault(product, t)
            base_cpu.setdefault(product, cpu)
            cells.append(f"{fmt_time(t)} | {base[product] / t:.2f} | {base[product] / t / n:.2f} | "
                         f"{base_cpu[product] / cpu:.2f}")
        lines.append(f"| {n} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def parse(meshes):
    return [tuple(int(v) for v in m.split("x")) for m in meshes.split(",") if m]


def fmt_time(t):
    if t is None:
        return "-"
    return f"{t * 1e3:.2f} ms" if t < 1 else f"{t:.2f} s"


def table_text(rows):
    lines = []
    for product in ("forward", "adjoint"):
        head = (f"| {product} | exact 1 core | exact {op.cpu_count()} cores | speed-up | per core | fft | "
                "fft x exact/1 | dense numpy | dense x exact/1 |")
        lines += [head, "|" + "---|" * (head.count("|") - 1)]
        for r in rows:
            one, allc, fft = (r[f"{product} {k}"] for k in ("exact/1", "exact/all", "fft"))
            dense = r.get(f"{product} dense")
            lines.append(
                f"| {r['mesh']} | {fmt_time(one)} | {fmt_time(allc)} | {one / allc:.1f} | "
                f"{one / allc / op.cpu_count():.2f} | {fmt_time(fft)} | {one / fft:.1f} | {fmt_time(dense)} | "
                + (f"{one / dense:.2f} |" if dense else "- |"))
        lines.append("")
    return "\n".join(lines)


def plot(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    rows = sorted(rows, key=lambda r: r["cells"])
    cells = np.array([r["cells"] for r in rows])
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.5), sharey=True)
    styles = {"exact/1": ("o-", "exact, 1 core"), "exact/all": ("s-", f"exact, {op.cpu_count()} cores"),
              "fft": ("^-", "fft"), "dense": ("x--", "dense numpy (float32)")}
    for ax, product in zip(axes, ("forward", "adjoint")):
        for key, (style, label) in styles.items():
            t = np.array([r.get(f"{product} {key}", np.nan) for r in rows], dtype=float)
            ok = np.isfinite(t)
            if ok.any():
                ax.loglog(cells[ok], t[ok], style, label=label)
        crossover = op.FFT_CROSSOVER * 10  # cells of a 10-layer mesh at the crossover
        ax.axvline(crossover, color="grey", linestyle=":", label=f"auto: fft from {op.FFT_CROSSOVER} points (10 layers)")
        ax.set_title(f"{product} product")
        ax.set_xlabel("cells (nx * ny * nz)")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("time per product (s), median")
    axes[0].legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    return path


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--meshes", default=MAIN_MESHES)
    p.add_argument("--crossover-meshes", default=CROSSOVER_MESHES)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--budget", type=float, default=60.0, help="seconds per method and mesh at most")
    p.add_argument("--dense-limit-mb", type=float, default=4200.0)
    p.add_argument("--scaling-mesh", default="200x200x20", help="mesh of the thread-count series ('' for none)")
    p.add_argument("--plot", help="write the log-log plot here (PNG)")
    p.add_argument("--json", help="write every figure here")
    p.add_argument("--plot-only", metavar="JSON", help="only draw --plot from the figures of an earlier --json")
    args = p.parse_args()
    if args.plot_only:
        with open(args.plot_only) as f:
            print(f"plot: {plot(json.load(f), args.plot)}")
        return
    rows = []
    for shape in parse(args.crossover_meshes) + parse(args.meshes):
        r = bench_mesh(shape, args.repeat, args.dense_limit_mb * 2 ** 20, args.budget)
        rows.append(r)
        print(f"{r['mesh']}: forward exact/1 {fmt_time(r['forward exact/1'])}, exact/all "
              f"{fmt_time(r['forward exact/all'])}, fft {fmt_time(r['forward fft'])}; adjoint exact/1 "
              f"{fmt_time(r['adjoint exact/1'])}, exact/all {fmt_time(r['adjoint exact/all'])}, fft "
              f"{fmt_time(r['adjoint fft'])}", file=sys.stderr, flush=True)
    main_names = {f"{a}x{b}x{c}" for a, b, c in parse(args.meshes)}
    print(f"cores: {op.cpu_count()}; load average before the run: {os.getloadavg()[0]:.1f}")
    print(table_text([r for r in rows if r["mesh"] in main_names]))
    print("Crossover meshes (10 layers): time of exact on one core / fft, and exact on every core / fft")
    print("| mesh | points | forward exact/1 / fft | forward exact/all / fft | adjoint exact/1 / fft | "
          "adjoint exact/all / fft |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        if r["mesh"] in main_names:
            continue
        print(f"| {r['mesh']} | {r['points']} | {r['forward exact/1'] / r['forward fft']:.2f} | "
              f"{r['forward exact/all'] / r['forward fft']:.2f} | {r['adjoint exact/1'] / r['adjoint fft']:.2f} | "
              f"{r['adjoint exact/all'] / r['adjoint fft']:.2f} |")
    print("\nFFT setup (once per table) and cached transform size:")
    for r in rows:
        if r["mesh"] in main_names:
            print(f"  {r['mesh']}: {fmt_time(r['fft setup'])}, {r['fft MB']:.1f} MiB")
    if args.scaling_mesh:
        print()
        print(scaling(parse(args.scaling_mesh)[0], args.repeat, args.budget))
    print(f"load average after the run: {os.getloadavg()[0]:.1f}")
    if args.plot:
        print(f"\nplot: {plot(rows, args.plot)}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
