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

``--stations N`` adds scattered stations over a padded tensor mesh, through the package's own
operator (``make_operator``, its matrix chosen by itself): the whole `invert` against forming that
operator's matrix once plus the same number of products by BLAS on it.

    GRAVITY_FORWARD_LIBRARY=build/libgravity_forward.so.1 PYTHONPATH=python \\
        /usr/bin/python3 bench/inversion_overhead.py 45x45x12 --stations 2000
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
from gravity_forward import operators
from gravity_forward.operators.base import OperatorBase  # noqa: E402
from gravity_forward.cli import DEMO_CELL, DEMO_HEIGHT, demo_model  # noqa: E402
from gravity_forward.inversion import invert  # noqa: E402
from gravity_forward.cli.invert import DEMO_BOUNDS, DEMO_NOISE, DEMO_SEED  # noqa: E402


class DenseOperator(OperatorBase):
    """The operator interface over a formed float64 matrix: products by numpy's matmul, timed."""

    active = None
    gravitational_constant = 6.67e-11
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


def padded_mesh():
    """40 x 40 core cells of 25 m, 4 padding cells each side growing by 1.4, 20 layers: 46,080 cells."""
    from gravity_forward.meshes import TensorMesh
    pad = 25.0 * 1.4 ** np.arange(1, 5)
    h = np.concatenate([pad[::-1], np.full(40, 25.0), pad])
    hz = np.concatenate([np.full(12, 25.0), 25.0 * 1.3 ** np.arange(1, 9)])
    return TensorMesh(h, h, hz, origin=(0.0, 0.0), top=1000.0, unit="m", density_unit="g/cm^3")


def stations_run(n: int):
    from gravity_forward.operators import make_operator
    from gravity_forward.surveys import Survey
    mesh = padded_mesh()
    rng = np.random.default_rng(7)
    x0 = float(mesh.hx[:4].sum())
    points = np.column_stack([rng.uniform(x0, x0 + 1000.0, n), rng.uniform(x0, x0 + 1000.0, n),
                              1000.0 + rng.uniform(1.0, 20.0, n)])
    model = np.zeros(mesh.shape)
    model[4:9, 18:26, 14:22] = 0.3
    truth = make_operator(mesh, Survey.stations(points), matrix="never")
    clean = truth.forward(model)
    sigma = 0.02 * float(np.abs(clean).max())
    data = clean + rng.normal(0.0, sigma, clean.shape)
    print(f"\n{n:,} scattered stations x {mesh.n_cells:,} cells of a padded mesh")
    for label, norms in (("L2", None), ("0 1 1 2", (0, 1, 1, 2))):
        op = make_operator(mesh, Survey.stations(points))
        t0 = time.perf_counter()
        r = invert(op, data, sigma, bounds=(0.0, 1.0), norms=norms, progress=False)
        whole = time.perf_counter() - t0
        t0 = time.perf_counter()
        matrix = np.ascontiguousarray(op.dense_matrix(), dtype=np.float64)
        form = time.perf_counter() - t0
        dense = SimpleNamespace(matrix=matrix, model_shape=mesh.shape, data_shape=(n,),
                                sensitivity_diagonal=lambda: np.einsum("ij,ij->j", matrix, matrix))
        alone = products_alone(dense, r.products["forward"], r.products["adjoint"])
        print(f"  {label:<10} {r.iterations:5d} {r.products['forward']:8d} {r.products['adjoint']:8d} "
              f"invert {whole:7.2f} s; forming the matrix {form:5.2f} s + its products by BLAS {alone:6.2f} s: "
              f"{whole / (form + alone):5.2f}x  [{op.describe()}]", flush=True)
        del matrix, dense


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("sizes", nargs="*", default=["45x45x12"], help="meshes NXxNYxNZ (data: NX*NY)")
    p.add_argument("--stations", type=int, default=0, help="also N scattered stations over a padded mesh")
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
    if args.stations:
        stations_run(args.stations)


if __name__ == "__main__":
    main()
