"""Kernel-table products of the components against gz's, in one run (ratios only).

Run: PYTHONPATH=python /usr/bin/python3 bench/components_table_bench.py [--mesh 128x128x48]
"""
import argparse
import time

import numpy as np

import gravity_forward as gf
from gravity_forward.operators import make_operator

p = argparse.ArgumentParser()
p.add_argument("--mesh", default="128x128x48")
p.add_argument("--repeat", type=int, default=5)
a = p.parse_args()
nx, ny, nz = (int(v) for v in a.mesh.split("x"))
mesh = gf.Mesh(nx, ny, nz, 25.0, 25.0, 25.0, 10.0, unit="m", density_unit="g/cm^3")
model = np.random.default_rng(0).normal(size=mesh.model_shape)


def best(f):
    f()
    times = []
    for _ in range(a.repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


gz = make_operator(mesh, None, method="fft")
data = gz.forward(model)
t_gz = best(lambda: gz.forward(model))
t_gz_adj = best(lambda: gz.adjoint(data))
print(f"{a.mesh}: gz kernel table, method {gz.method!r}: forward {t_gz:.3f} s, adjoint {t_gz_adj:.3f} s")
for comps in (("gz",), ("gzz",), ("gx",), ("gz", "gzz"), ("gxx", "gxy", "gxz", "gyy", "gyz", "gzz"),
              ("gx", "gy", "gz", "gxx", "gxy", "gxz", "gyy", "gyz", "gzz")):
    op = make_operator(mesh, None, components=comps)
    t0 = time.perf_counter()
    op.forward(model)                     # fills the tables and their spectra
    t_fill = time.perf_counter() - t0
    d = op.forward(model)
    tf, ta = best(lambda: op.forward(model)), best(lambda: op.adjoint(d))
    # gz again beside each set, so that a shared machine's load shifts both sides of the ratio alike
    t_gz = min(t_gz, best(lambda: gz.forward(model)))
    t_gz_adj = min(t_gz_adj, best(lambda: gz.adjoint(data)))
    print(f"{'+'.join(comps):>40}: first {t_fill:.2f} s; forward {tf:.3f} s ({tf / t_gz / len(comps):.2f}x gz's "
          f"per component), adjoint {ta:.3f} s ({ta / t_gz_adj / len(comps):.2f}x)")
