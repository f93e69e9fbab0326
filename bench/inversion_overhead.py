"""The inversion's own cost beyond its products: a whole `invert` against the same products done alone.

The operator is a dense float64 matrix behind the operator interface (numpy's matmul, OpenBLAS on
every core with its best kernel: OPENBLAS_CORETYPE is unset for this process), so that the
products are as fast as a capable user would make them, and anything else the inversion does
(regularisation, conjugate-gradient vectors, line search, weights, bookkeeping) shows. The case is
invert-demo's block at each mesh size given (2 % noise, bounds [0, 400]); each size runs an L2 and a
compact (0 1 1 2) inversion. Printed per run: iterations, products, seconds of the whole `invert`,
seconds of its products (timed inside the operator), seconds of the same number of forward and
adjoint products run alone in a loop, and the ratios whole / alone and whole / in-run products,
all measured in this one run.

    GRAVITY_FORWARD_LIBRARY=build/libgravity_forward.so.1 PYTHONPATH=python \\
        /usr/bin/python3 bench/inversion_overhead.py 45x45x12
"""

from __future__ import annotations

import os
import sys

if "OPENBLAS_CORETYPE" in os.environ:   # BLAS at its best: let OpenBLAS pick its own kernel
    env = {k: v for k, v in os.environ.items() if k != "OPENBLAS_CORETYPE"}
    os.execve(sys.executable, [sys.executable, *sys.argv], env)

import argparse  # noqa: E402
import time  # noqa: E402
from types import SimpleNamespace  # noqa: E402

import numpy as np  # noqa: E402

import gravity_forward as gf  # noqa: E402
from gravity_forward import operators  # noqa: E402
from gravity_forward.cli import DEMO_CELL, DEMO_HEIGHT, demo_model  # noqa: E402
from gravity_forward.inversion import invert  # noqa: E402
from gravity_forward._cli_invert import DEMO_BOUNDS, DEMO_NOISE, DEMO_SEED  # noqa: E402


class DenseOperator:
    """The operator interface over a formed float64 matrix: products by numpy's matmul, timed."""

    active = None
    method = "matrix"
    components = ("gz",)

    def __init__(self, mesh, matrix):
        self.mesh, self.matrix = mesh, matrix
        self.data_shape, self.model_shape = tuple(mesh.data_shape), tuple(mesh.model_shape)
        points = mesh.observation_points().reshape(-1, 3)
        self.survey = SimpleNamespace(points=points, grid_height=mesh.height, uncertainty=None, components=("gz",))
        self.seconds = 0.0

    def forward(self, model, *, threads=None, progress=None):
        t0 = time.perf_counter()
        out = self.matrix @ np.asarray(model, np.float64).ravel()
        self.seconds += time.perf_counter() - t0
        return out.reshape(self.data_shape)

    def adjoint(self, data, *, threads=None, progress=None):
        t0 = time.perf_counter()
        out = np.asarray(data, np.float64).ravel() @ self.matrix
        self.seconds += time.perf_counter() - t0
        return out.reshape(self.model_shape)

    def sensitivity_diagonal(self, *, threads=None, progress=None):
        t0 = time.perf_counter()
        out = np.einsum("ij,ij->j", self.matrix, self.matrix).reshape(self.model_shape)
        self.seconds += time.perf_counter() - t0
        return out

    def dense_matrix(self, *, limit_bytes=None, threads=None):
        return self.matrix

    def describe(self):
        return f"dense float64 matrix {self.matrix.shape[0]} x {self.matrix.shape[1]} (numpy matmul)"


def products_alone(op, forward: int, adjoint: int) -> float:
    """Seconds of ``forward`` and ``adjoint`` products with fresh vectors, nothing else."""
    rng = np.random.default_rng(1)
    m = rng.normal(size=op.model_shape)
    d = rng.normal(size=op.data_shape)
    t0 = time.perf_counter()
    for _ in range(forward):
        op.matrix @ m.ravel()
    for _ in range(adjoint):
        d.ravel() @ op.matrix
    op.sensitivity_diagonal()
    return time.perf_counter() - t0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("sizes", nargs="*", default=["45x45x12"], help="meshes NXxNYxNZ (data: NX*NY)")
    args = p.parse_args()
    print(f"cores: {operators.cpu_count()} (shared machine: other work may run at the same time); "
          f"OPENBLAS_CORETYPE {'unset' if 'OPENBLAS_CORETYPE' not in os.environ else 'set'}")
    for text in args.sizes:
        shape = tuple(int(v) for v in text.lower().split("x"))
        mesh = gf.Mesh(*shape, DEMO_CELL, DEMO_CELL, DEMO_CELL, DEMO_HEIGHT)
        table = gf.KernelTable(mesh)
        model, _ = demo_model(mesh)
        clean = np.asarray(table.forward(model, progress=False), dtype=np.float64)
        sigma = DEMO_NOISE * float(np.abs(clean).max())
        data = clean + np.random.default_rng(DEMO_SEED).normal(0.0, sigma, clean.shape)
        matrix = np.ascontiguousarray(operators.dense_matrix(table, dtype=np.float64))
        print(f"\n{mesh.n_observations:,} data x {mesh.n_cells:,} cells ({matrix.nbytes / 2**20:,.0f} MiB float64)")
        print(f"  {'norms':<10} {'iter':>5} {'forward':>8} {'adjoint':>8} {'invert s':>9} {'products s':>11} "
              f"{'alone s':>8} {'invert/alone':>13} {'invert/products':>16}")
        for label, norms in (("L2", None), ("0 1 1 2", (0, 1, 1, 2))):
            op = DenseOperator(mesh, matrix)
            products_alone(op, 3, 3)   # BLAS's threads and the matrix's pages warm
            t0 = time.perf_counter()
            r = invert(op, data, sigma, bounds=DEMO_BOUNDS, norms=norms, progress=False)
            whole = time.perf_counter() - t0
            # the same products alone, once just after: the load of a shared machine moves both alike
            alone = products_alone(op, r.products["forward"], r.products["adjoint"])
            print(f"  {label:<10} {r.iterations:5d} {r.products['forward']:8d} {r.products['adjoint']:8d} "
                  f"{whole:9.2f} {op.seconds:11.2f} {alone:8.2f} {whole / alone:12.2f}x "
                  f"{whole / op.seconds:15.2f}x", flush=True)


if __name__ == "__main__":
    main()
