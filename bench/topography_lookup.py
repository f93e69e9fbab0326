#!/usr/bin/python3
"""Topography lookups off the points' hull: a k-d tree against brute-force nearest points, in one run.

Usage:
    /usr/bin/python3 bench/topography_lookup.py [--points 300000] [--positions 20000]

A LiDAR-like topography over the core of a mesh, looked up at positions
off its hull (the padding columns' corners): the package's lookup
(``surveys.topography.surface_at``: Delaunay inside, ``scipy.spatial.cKDTree``
outside) against the plain brute force of blocks of 4096 positions by every
point (numpy ``argmin`` of squared distances), each in a child process of its
own, which reports its time and its peak memory. The brute force is run only
up to ``--brute-limit`` points (its blocks take 4096 x points x 8 bytes each).
"""
import argparse
import json
import subprocess
import sys
from pathlib import Path

CHILD = r"""
import json, resource, sys, time
import numpy as np
sys.path.insert(0, {python!r})
n, m, how = {n}, {m}, {how!r}
rng = np.random.default_rng(0)
x, y = rng.uniform(0, 1000, n), rng.uniform(0, 1000, n)
pts = np.c_[x, y, 100 + 20 * np.sin(x / 90) * np.cos(y / 70)]
qx, qy = rng.uniform(-600, -10, m), rng.uniform(-600, 1600, m)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
if how == "tree":
    from gravity_forward.surveys.topography import surface_at
    z = surface_at(pts, qx, qy)
else:
    z = np.empty(m)
    for s in range(0, m, 4096):
        d2 = (pts[None, :, 0] - qx[s:s + 4096, None]) ** 2 + (pts[None, :, 1] - qy[s:s + 4096, None]) ** 2
        z[s:s + 4096] = pts[np.argmin(d2, axis=1), 2]
dt = time.perf_counter() - t
print(json.dumps(dict(seconds=dt, peak_mb=(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) / 1024,
                      checksum=float(np.sum(z)))))
"""


def run(how, n, m):
    python = str(Path(__file__).resolve().parents[1] / "python")
    out = subprocess.run([sys.executable, "-c", CHILD.format(python=python, n=n, m=m, how=how)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--points", type=int, nargs="+", default=[30_000, 300_000])
    p.add_argument("--positions", type=int, default=20_000)
    p.add_argument("--brute-limit", type=int, default=60_000)
    a = p.parse_args()
    for n in a.points:
        tree = run("tree", n, a.positions)
        line = (f"{n} points, {a.positions} positions off the hull: k-d tree {tree['seconds']:.2f} s, "
                f"+{tree['peak_mb']:.0f} MB")
        if n <= a.brute_limit:
            brute = run("brute", n, a.positions)
            same = "same elevations" if abs(brute["checksum"] - tree["checksum"]) < 1e-9 * abs(tree["checksum"]) \
                else "DIFFERENT elevations"
            line += (f"; brute force {brute['seconds']:.2f} s, +{brute['peak_mb']:.0f} MB "
                     f"(memory {brute['peak_mb'] / max(tree['peak_mb'], 1):.0f}x, time "
                     f"{brute['seconds'] / tree['seconds']:.1f}x; {same})")
        else:
            line += f"; brute force not run (blocks of {4096 * n * 8 / 1e9:.1f} GB)"
        print(line)


if __name__ == "__main__":
    main()
