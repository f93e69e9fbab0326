#!/usr/bin/python3
"""Bounded inversions of a 500-station survey, L2 and compact, against SimPEG's times on such a case.

    /usr/bin/python3 bench/inversion_vs_simpeg.py [--stations 500] [--threads N] [--simpeg 10.7,19.0]
        [--repeat 2]

The case: ``stations`` stations scattered on the hill of bench/stations_reference.py's
padded 53 x 53 x 22 mesh (about 46,000 active cells), observing a block of
+0.3 g/cm^3 with 2 % + 0.002 mGal of Gaussian noise (seeded), inverted with
the package's defaults, bounds 0 to 0.5 g/cm^3: once with the L2 norms and
once compact (norms 0, 2, 2, 2), each with the operator's ``matrix="auto"``
(the matrix formed once, the inner solves on the free cells' columns) and,
for the record, ``matrix="never"``. Everything from making the operator to
the result is timed, best of ``--repeat``.

SimPEG cannot be installed on this machine (no PyPI), so its side is its
own times on a 500-station case, measured earlier on a 15-core Zen 5 of this
machine class: 10.7 s (L2) and 19 s (compact), its matrix formed in 0.8 s
(``--simpeg``).
Printed: seconds, iterations, products, chi2 / target, the recovered body's
peak and the depth of its largest value against the true block's, and the
ratio SimPEG / package (the aim: 10 or more).
"""
from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))
sys.path.insert(0, str(HERE))

import gravity_forward as gf  # noqa: E402
from gravity_forward.operators import make_operator  # noqa: E402
from gravity_forward.runtime.checks import thread_count  # noqa: E402
from gravity_forward.surveys import Survey  # noqa: E402

from stations_reference import CASES, padded_case  # noqa: E402

NOISE = (0.02, 0.002)
BOUNDS = (0.0, 0.5)


def block_case(n_stations: int):
    core, pad, core_z, pad_z, _ = CASES["small"]
    mesh, active, _, stations, _ = padded_case(core, pad, core_z, pad_z, n_stations)
    z = mesh.elevations[:, None, None]
    x, y = mesh.x[None, None, :], mesh.y[None, :, None]
    span = (mesh.x_edges[-1] - mesh.x_edges[0]) / 8
    true = np.zeros(mesh.shape)
    true[(z < 1050) & (z > 900) & (np.abs(x - 500000 - 2 * span) < span / 2)
         & (np.abs(y - 6000000 - span) < span / 2)] = 0.3
    true = np.where(active, true, 0.0)
    clean = make_operator(mesh, Survey.stations(stations), active=active, matrix="never").forward(true)
    sigma = NOISE[0] * np.abs(clean) + NOISE[1]
    data = clean + np.random.default_rng(11).normal(0.0, sigma)
    return mesh, active, stations, true, data, sigma


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--stations", type=int, default=500)
    p.add_argument("--threads", type=int, default=None)
    p.add_argument("--repeat", type=int, default=2)
    p.add_argument("--simpeg", default="10.7,19.0", help="SimPEG's seconds, L2 and compact")
    args = p.parse_args()
    threads = thread_count(args.threads)
    simpeg = dict(zip(("L2", "compact"), (float(v) for v in args.simpeg.split(","))))
    load = os.getloadavg()
    print(f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; {os.cpu_count()} cores; threads {threads}")
    mesh, active, stations, true, data, sigma = block_case(args.stations)
    depth_true = mesh.elevations[np.argmax(true.max(axis=(1, 2)))]
    print(f"{len(stations)} stations over {mesh.nx} x {mesh.ny} x {mesh.nz} cells ({int(active.sum()):,} active); "
          f"block +0.3 g/cm^3 at elevation {depth_true:.0f} m; noise {NOISE[0]:.0%} + {NOISE[1]} mGal")
    print(f"{'norms':<9}{'matrix':<8}{'seconds':>9}{'iter':>6}{'fwd':>6}{'adj':>6}{'chi2/tgt':>9}"
          f"{'peak':>7}{'z of max':>9}{'SimPEG s':>10}{'ratio':>7}")
    for name, norms in (("L2", None), ("compact", (0, 2, 2, 2))):
        for matrix in ("auto", "never"):
            best, result = None, None
            for _ in range(args.repeat if matrix == "auto" else 1):
                t0 = time.perf_counter()
                op = make_operator(mesh, Survey.stations(stations), active=active, matrix=matrix)
                r = gf.invert(op, data, sigma, bounds=BOUNDS, norms=norms, threads=threads, progress=False)
                seconds = time.perf_counter() - t0
                if best is None or seconds < best:
                    best, result = seconds, r
            k = np.unravel_index(np.argmax(result.model), result.model.shape)[0]
            ratio = simpeg[name] / best
            print(f"{name:<9}{matrix:<8}{best:9.2f}{result.iterations:6d}{result.products['forward']:6d}"
                  f"{result.products['adjoint']:6d}{result.chi2 / result.target:9.3f}{result.model.max():7.3f}"
                  f"{mesh.elevations[k]:9.0f}{simpeg[name]:10.1f}{ratio:6.1f}x", flush=True)
    load = os.getloadavg()
    print(f"(SimPEG: its times on a 500-station case measured earlier on this machine class, not run here; "
          f"ratio = SimPEG / package, aim 10 or more)\nload average at the end {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")


if __name__ == "__main__":
    main()
