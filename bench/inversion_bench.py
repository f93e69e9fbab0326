"""Time to solution of the inversion: matrix-free products against the same solver on a dense matrix.

The case is the command line's invert-demo (a block of 300 kg/m^3 in the middle fifth of the mesh,
layers from 1/5 to 3/5 of its depth, 0.1 km cells, 2 % Gaussian noise of the peak anomaly with a
fixed seed, bounds [0, 400]), at each mesh size given. Each size is inverted with the kernel
table's products ("auto", "accurate", "float32", "fft") and, where the formed matrix fits in memory, with the dense
products A @ m and A.T @ d of the matrix formed in float32 (BLAS sgemv on every core, numpy's
OpenBLAS); the solver, its settings and its stopping rule are the same. Printed: iterations,
forward and adjoint products, chi2 / target, seconds, the seconds spent outside the products
(the solver's own numpy work), and the ratio of the dense solve (not counting the matrix's
formation) to each matrix-free solve, all measured in this one run.

    GRAVITY_FORWARD_LIBRARY=build/libgravity_forward.so.1 PYTHONPATH=python \\
        /usr/bin/python3 bench/inversion_bench.py 100x100x10
"""

from __future__ import annotations

import argparse
import time
from types import SimpleNamespace

import numpy as np

import gravity_forward as gf
from gravity_forward import operators
from gravity_forward.operators.base import OperatorBase
from gravity_forward.cli import DEMO_CELL, DEMO_HEIGHT, demo_model
from gravity_forward.inversion import invert
from gravity_forward.cli.invert import DEMO_BOUNDS, DEMO_NOISE, DEMO_SEED


class _Agreed(OperatorBase):
    """The operator interface's names for a regular mesh's grid survey (what the inversion reads)."""

    active = None
    gravitational_constant = 6.67e-11
    components = ("gz",)

    def _agreed(self, mesh, method):
        self.mesh, self.method = mesh, method
        self.data_shape, self.model_shape = tuple(mesh.data_shape), tuple(mesh.model_shape)
        points = mesh.observation_points().reshape(-1, 3)
        self.survey = SimpleNamespace(points=points, grid_height=mesh.height, uncertainty=None, components=("gz",))

    def dense_matrix(self, *, limit_bytes=None, threads=None):
        return None

    def describe(self):
        return f"{type(self).__name__} ({self.method})"


class DenseProducts(_Agreed):
    """The same products from the formed float32 matrix (numpy's BLAS sgemv on every core), timed."""

    def __init__(self, table, diagonal):
        self._agreed(table.mesh, "matrix")
        self.matrix = operators.dense_matrix(table, dtype=np.float32)
        self.diagonal = diagonal
        self.seconds = 0.0

    def forward(self, model, *, threads=None, progress=None):
        t0 = time.perf_counter()
        out = (self.matrix @ np.asarray(model, np.float32).ravel()).astype(np.float64)
        self.seconds += time.perf_counter() - t0
        return out.reshape(self.mesh.data_shape)

    def adjoint(self, data, *, threads=None, progress=None):
        t0 = time.perf_counter()
        out = (np.asarray(data, np.float32).ravel() @ self.matrix).astype(np.float64)
        self.seconds += time.perf_counter() - t0
        return out.reshape(self.mesh.model_shape)

    def sensitivity_diagonal(self, *, threads=None, progress=None):
        return self.diagonal


class TimedTable(_Agreed):
    """A kernel table's products, timed (so that the solver's own share can be told apart)."""

    def __init__(self, table, method):
        self.table = table
        self._agreed(table.mesh, method)
        self.seconds = 0.0

    def forward(self, model, *, threads=None, progress=None):
        t0 = time.perf_counter()
        out = self.table.forward(model, method=self.method, progress=False)
        self.seconds += time.perf_counter() - t0
        return out

    def adjoint(self, data, *, threads=None, progress=None):
        t0 = time.perf_counter()
        out = self.table.adjoint(data, method=self.method, progress=False)
        self.seconds += time.perf_counter() - t0
        return out

    def sensitivity_diagonal(self, *, threads=None, progress=None):
        return self.table.sensitivity_diagonal()


def mib(n: float) -> str:
    if n < 2**20:
        return f"{n / 2**10:,.0f} KiB"
    return f"{n / 2**20:,.0f} MiB" if n < 2**30 else f"{n / 2**30:,.1f} GiB"


def case(shape):
    mesh = gf.Mesh(*shape, DEMO_CELL, DEMO_CELL, DEMO_CELL, DEMO_HEIGHT)
    t0 = time.perf_counter()
    table = gf.KernelTable(mesh)
    fill = time.perf_counter() - t0
    model, _ = demo_model(mesh)
    clean = np.asarray(table.forward(model, method="float32", progress=False), dtype=np.float64)
    sigma = DEMO_NOISE * float(np.abs(clean).max())
    data = clean + np.random.default_rng(DEMO_SEED).normal(0.0, sigma, clean.shape)
    return mesh, table, fill, data, sigma


def run(label, products, data, sigma):
    """Seconds of one solve (the operator given, nothing formed in it)."""
    t0 = time.perf_counter()
    r = invert(products, data, sigma, bounds=DEMO_BOUNDS, progress=False)
    seconds = time.perf_counter() - t0
    print(f"  {label:<22} {r.iterations:5d} {r.products['forward']:8d} {r.products['adjoint']:8d} "
          f"{r.chi2 / r.target:9.3f} {'yes' if r.converged else 'no':>5} {seconds:9.2f} "
          f"{seconds - products.seconds:9.2f}", flush=True)
    return seconds


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("sizes", nargs="*", default=["100x100x10"], help="meshes NXxNYxNZ")
    p.add_argument("--methods", nargs="+", default=["auto", "accurate", "float32", "fft"],
                   help="table product methods")
    args = p.parse_args()
    print(f"cores: {operators.cpu_count()} (shared machine: other work may run at the same time)")
    for text in args.sizes:
        shape = tuple(int(v) for v in text.lower().split("x"))
        mesh, table, fill, data, sigma = case(shape)
        dense_bytes = mesh.n_observations * mesh.n_cells * 4
        avail = operators.available_memory()
        print(f"\n{mesh.describe('km')}: {mesh.n_cells:,} cells, {mesh.n_observations:,} data; "
              f"kernel table {mib(table.flat.nbytes)}, dense float32 matrix {mib(dense_bytes)}")
        print(f"  {'products':<22} {'iter':>5} {'forward':>8} {'adjoint':>8} {'chi2/tgt':>9} "
              f"{'conv':>5} {'seconds':>9} {'solver':>9}")
        times = {}
        for method in args.methods:
            times[method] = run(f"table, {method}", TimedTable(table, method), data, sigma)
        print(f"  (filling the {table.kernel} kernel table took {fill:.2f} s, not counted; 'solver' is "
              "the time outside the products)")
        if avail is not None and dense_bytes * 1.3 < avail:
            t0 = time.perf_counter()
            dense = DenseProducts(table, table.sensitivity_diagonal())
            setup = time.perf_counter() - t0
            times["dense"] = run("dense float32 matrix", dense, data, sigma)
            print(f"  (forming the matrix took {setup:.2f} s, not counted)")
            del dense
            for method in args.methods:
                print(f"  dense float32 / table {method}: {times['dense'] / times[method]:.1f}x")
        else:
            print(f"  dense float32 matrix: not run, it needs {mib(dense_bytes)} "
                  f"(available {mib(avail) if avail else 'unknown'})")


if __name__ == "__main__":
    main()
