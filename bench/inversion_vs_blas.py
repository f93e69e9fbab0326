#!/usr/bin/python3
"""A default inversion of scattered stations against its own products done by dense BLAS.

    /usr/bin/python3 bench/inversion_vs_blas.py [--quick] [--threads N] [--no-cli]

The case is bench/stations_reference.py's ``small`` one: 2000 stations
scattered over the core of a padded 53 x 53 x 22 mesh with a hill, about
46,000 active cells, observing a block of +0.3 g/cm^3 with 2 % + 0.002 mGal
of Gaussian noise (seeded). It is inverted with the package's defaults and
that noise, bounds 0 to 0.5 g/cm^3, through ``gf.invert`` and through the
whole process ``./gravity-forward invert --mesh --data --topography --bounds
--out`` (the noise as the file's sigma column; start-up, reading, the
inversion, the files and pictures it writes: all of it). Where the stations operator has ``matrix=`` (the matrix
formed once, products by BLAS) each of "auto" and "never" is run.

The reference: the same number of forward and adjoint products as the
inversion made (A m and A^T d, one at a time, as the solver needs them) on a
dense (stations x active cells) matrix by numpy's BLAS at its best, in float32
and in float64: a subprocess with OPENBLAS_CORETYPE unset (OpenBLAS picks its
own kernel for this CPU) and OPENBLAS_NUM_THREADS set to the thread count.
Printed: each inversion's seconds, iterations, products and chi2, the
reference's seconds, and the ratio inversion / reference (the target: 2 or
less, everything included).
"""
from __future__ import annotations

import argparse
import inspect
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(HERE))

import gravity_forward as gf  # noqa: E402
from gravity_forward import survey as sv  # noqa: E402
from gravity_forward.runtime.checks import thread_count  # noqa: E402

from stations_reference import CASES, QUICK, padded_case  # noqa: E402

NOISE = (0.02, 0.002)
BOUNDS = (0.0, 0.5)

BLAS_CHILD = r"""
import sys, time, json
import numpy as np
rows, cols, n_fwd, n_adj = (int(v) for v in sys.argv[1:5])
out = {}
rng = np.random.default_rng(0)
for dtype in ("float32", "float64"):
    a = rng.standard_normal((rows, cols), dtype=np.float64).astype(dtype)
    m = rng.standard_normal(cols).astype(dtype)
    d = rng.standard_normal(rows).astype(dtype)
    a @ m; d @ a                                     # OpenBLAS's threads started
    best = None
    for _ in range(2):
        t0 = time.perf_counter()
        for _ in range(n_fwd):
            a @ m
        for _ in range(n_adj):
            d @ a
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    out[dtype] = best
    del a
try:
    from numpy.core._multiarray_umath import __cpu_features__ as f
    out["cpu"] = "AVX512F" if f.get("AVX512F") else "AVX2" if f.get("AVX2") else "other"
except Exception:
    out["cpu"] = "?"
print(json.dumps(out))
"""


def blas_products(rows, cols, n_fwd, n_adj, threads):
    """Seconds of n_fwd + n_adj dense products by numpy's BLAS, float32 and float64, in a clean process."""
    env = {k: v for k, v in os.environ.items() if k != "OPENBLAS_CORETYPE"}
    env["OPENBLAS_NUM_THREADS"] = str(threads)
    run = subprocess.run([sys.executable, "-c", BLAS_CHILD, str(rows), str(cols), str(n_fwd), str(n_adj)],
                         env=env, capture_output=True, text=True, check=True)
    return json.loads(run.stdout.strip().splitlines()[-1])


def write_inputs(folder: Path, mesh, topo, stations, data, sigma):
    sv.write_tensor_mesh(folder / "mesh.msh", mesh)
    with open(folder / "topo.txt", "w") as f:
        f.write(f"{len(topo)}\n")
        for x, y, z in topo:
            f.write(f"{x!r} {y!r} {z!r}\n")
    sv.write_observations(folder / "observed.obs", stations, data, sigma)


def matrix_options():
    """The values of the stations operator's ``matrix=`` where it has one, else None."""
    try:
        from gravity_forward.operators import make_operator
    except ImportError:
        return None
    if "matrix" not in inspect.signature(make_operator).parameters:
        return None
    return ("auto", "never")


def stations_operator(mesh, stations, active, matrix):
    if matrix is None:
        return sv.SurveyOperator(mesh, stations, active=active)
    from gravity_forward.operators import make_operator
    from gravity_forward.surveys import Survey
    return make_operator(mesh, Survey.stations(stations), active=active, matrix=matrix)


def cli_has_matrix() -> bool:
    run = subprocess.run([str(ROOT / "gravity-forward"), "invert", "--help"], capture_output=True, text=True)
    return "--matrix" in run.stdout


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="a small mesh: a smoke run of seconds")
    p.add_argument("--threads", type=int, default=None)
    p.add_argument("--no-cli", action="store_true", help="leave out the command-line process")
    args = p.parse_args()
    threads = thread_count(args.threads)
    load = os.getloadavg()
    print(f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; {os.cpu_count()} cores; threads {threads}")
    mesh, active, _, stations, topo = padded_case(*(QUICK if args.quick else CASES)["small"])
    n_active = int(active.sum())
    true = np.zeros(mesh.shape)
    z = mesh.elevations[:, None, None]
    x, y = mesh.x[None, None, :], mesh.y[None, :, None]
    span = (mesh.x_edges[-1] - mesh.x_edges[0]) / 8
    true[(z < 1050) & (z > 900) & (np.abs(x - 500000 - 2 * span) < span / 2) & (np.abs(y - 6000000 - span) < span / 2)] = 0.3
    true = np.where(active, true, 0.0)
    clean = sv.SurveyOperator(mesh, stations, active=active).forward(true, threads=threads)
    sigma = NOISE[0] * np.abs(clean) + NOISE[1]
    data = clean + np.random.default_rng(11).normal(0.0, sigma)
    print(f"{len(stations)} stations over {mesh.nx} x {mesh.ny} x {mesh.nz} = {mesh.n_cells:,} cells "
          f"({n_active:,} active); noise {NOISE[0]:.0%} + {NOISE[1]} mGal, bounds {BOUNDS}")

    runs = []   # (label, seconds, forward products, adjoint products, iterations, chi2/target)
    options = matrix_options()
    for matrix in options or (None,):
        op = stations_operator(mesh, stations, active, matrix)
        t0 = time.perf_counter()
        r = gf.invert(op, data, sigma, bounds=BOUNDS, threads=threads, progress=False)
        seconds = time.perf_counter() - t0
        label = "gf.invert" + (f", matrix={matrix}" if matrix else "")
        runs.append((label, seconds, r.products["forward"], r.products["adjoint"], r.iterations, r.chi2 / r.target))
        print(f"  {label}: {seconds:.2f} s", flush=True)
    if options is None:
        print("  (the stations operator has no matrix= here: today's matrix-free products)")

    if not args.no_cli:
        folder = Path(tempfile.mkdtemp(prefix="inversion_vs_blas_"))
        try:
            write_inputs(folder, mesh, topo, stations, data, sigma)
            base = [str(ROOT / "gravity-forward"), "invert", "--mesh", str(folder / "mesh.msh"),
                    "--data", str(folder / "observed.obs"), "--topography", str(folder / "topo.txt"),
                    "--bounds", *(str(b) for b in BOUNDS), "--threads", str(threads)]
            subprocess.run([str(ROOT / "gravity-forward"), "--help"], check=True, capture_output=True)
            for matrix in (("auto", "never") if cli_has_matrix() else (None,)):
                out = folder / f"out_{matrix}"
                command = base + ["--out", str(out)] + (["--matrix", matrix] if matrix else [])
                t0 = time.perf_counter()
                run = subprocess.run(command, capture_output=True, text=True)
                seconds = time.perf_counter() - t0
                if run.returncode:
                    raise RuntimeError(f"{' '.join(command)} failed: {run.stderr.strip()}")
                summary = json.loads((out / "summary.json").read_text())
                products = summary.get("products", {})
                label = "./gravity-forward invert" + (f" --matrix {matrix}" if matrix else "")
                runs.append((label, seconds, products.get("forward", 0), products.get("adjoint", 0),
                             summary.get("iterations", 0), summary.get("chi2", np.nan) / summary.get("target", np.nan)))
                inside = summary.get("seconds", summary.get("time"))
                print(f"  {label}: {seconds:.2f} s, the whole process with its pictures (the inversion itself "
                      f"{inside:.2f} s by its summary)", flush=True)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    print(f"\n{'inversion':<38}{'seconds':>9}{'iter':>6}{'fwd':>6}{'adj':>6}{'chi2/tgt':>9}"
          f"{'BLAS f32':>10}{'ratio':>8}{'BLAS f64':>10}{'ratio':>8}")
    best = {}
    for _, _, n_f, n_a, _, _ in runs:   # BLAS at its best: each count's best of two clean processes
        if (n_f, n_a) not in best:
            two = [blas_products(len(stations), n_active, n_f, n_a, threads) for _ in range(2)]
            best[n_f, n_a] = {k: min(t[k] for t in two) if k != "cpu" else two[0][k] for k in two[0]}
            print(f"  BLAS, {n_f} + {n_a} products, two processes: float32 "
                  + " / ".join(f"{t['float32']:.3f}" for t in two) + " s, float64 "
                  + " / ".join(f"{t['float64']:.3f}" for t in two) + " s", flush=True)
    for label, seconds, n_f, n_a, iters, ratio in runs:
        blas = best[n_f, n_a]
        print(f"{label:<38}{seconds:9.2f}{iters:6d}{n_f:6d}{n_a:6d}{ratio:9.3f}{blas['float32']:9.3f}s"
              f"{seconds / blas['float32']:7.1f}x{blas['float64']:9.3f}s{seconds / blas['float64']:7.1f}x", flush=True)
    print(f"(BLAS: numpy's, OPENBLAS_CORETYPE unset, {threads} threads, CPU features {blas['cpu']}; the same "
          "number of A m and A^T d products on a dense stations x active-cells matrix, best of 4 in two processes; "
          "ratio = inversion / BLAS products, target at most 2)")
    load = os.getloadavg()
    print(f"load average at the end {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")


if __name__ == "__main__":
    main()
