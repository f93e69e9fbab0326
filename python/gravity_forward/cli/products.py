"""The command line's products on a regular mesh: ``forward --method`` and ``adjoint``.

Both show a progress bar on a terminal for work that runs over about a
second, stop within about a second on Ctrl-C (the command line then exits
130) and write their output file only once it is complete.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from .. import operators
from .._atomic import atomic_output
from ..meshes import Mesh
from ..operators.regular.table import KernelTable
from ..errors import InvalidInputError
from ..fileio import write_array
from .common import components_option, matrix_option, threads_arg

if TYPE_CHECKING:
    from .requests import Products

MODEL_SUFFIXES = (".npy", ".txt")


def add_product_options(p: argparse.ArgumentParser) -> None:
    """--method, --threads, --progress, --matrix and --components for a product subcommand."""
    p.add_argument("--method", choices=operators.METHODS, default=None,
                   help="accurate: float64, within 1e-6 of the float64 sum (default; fft stands in "
                   "on meshes of about 10^8 cells and more, where the sum would take minutes); "
                   "float32: single "
                   "precision with the library's bits (exact is its older name); fft: float64 by "
                   "FFT, within 1e-9 of the peak of the float64 product; auto: fft from "
                   f"{operators.FFT_CROSSOVER} observation points, else accurate")
    p.add_argument("--threads", type=threads_arg, default=None,
                   help="threads for one product or a batch (default: every core); accurate and "
                   "float32 results have the same bits at every thread count")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="progress bar on stderr for work over a second (default: when stderr is a terminal)")
    matrix_option(p)
    components_option(p)


def add_stream_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--stream", action="store_true",
                   help="FFT forward one layer of the kernel table at a time, whatever --method says: "
                   "the table and its transform never exist whole, so meshes of 10^9 cells fit in a "
                   "few GiB; float64, within 1e-9 of the peak (default: chosen by itself when the "
                   "table would not fit in memory)")


def stream_wanted(stream: bool, method, mesh: Mesh) -> bool:
    """Whether ``forward`` streams: --stream, or a table (with its transform for "fft") that would not fit."""
    from ..operators.regular import fft as _fft
    if stream:
        return True
    if not mesh.table_fits:
        print(f"note: the kernel table of this {mesh.nx} x {mesh.ny} x {mesh.nz} mesh has more entries than "
              "one array holds: streaming it layer by layer by FFT (float64)", file=sys.stderr)
        return True
    available = _fft.available_memory()
    if available is None:
        return False
    table = (2 * mesh.nx - 1) * (2 * mesh.ny - 1) * mesh.nz * 4
    fft = operators.resolve_method(mesh, method) == "fft"
    need = table + (_fft.fft_memory(mesh) + _fft.work_memory(mesh) if fft else 0)
    if need <= available:
        return False
    print(f"note: the kernel table of this {mesh.nx} x {mesh.ny} x {mesh.nz} mesh "
          f"({_fft.mib(table)}{' and its transform' if fft else ''}) would not fit in "
          f"the {_fft.mib(available)} available: streaming it layer by layer by FFT (float64)",
          file=sys.stderr)
    return True


def forward_streamed(products: Products, mesh: Mesh, models: np.ndarray, batch: bool) -> np.ndarray:
    """Data of one model or a batch by the streamed FFT forward, one model after another."""
    from ..operators.regular import fft as _fft
    threads = operators.thread_count(products.threads)
    stack = models.reshape(-1, mesh.n_cells) if batch else models.reshape(1, -1)
    out = np.empty((len(stack),) + mesh.data_shape)
    for n, model in enumerate(stack):
        flat = operators.model_array(mesh, model, dtype=np.float64)
        out[n] = _fft.forward_streamed(mesh, flat, kernel=products.kernel,
                                       gravitational_constant=products.gravitational_constant,
                                       threads=threads, progress=products.progress).reshape(mesh.data_shape)
    return out if batch else out[0]


def add_adjoint_parser(sub, mesh_options) -> argparse.ArgumentParser:
    adj = sub.add_parser("adjoint", help="adjoint product A^T d of a data file: a model-shaped file",
                         description="Adjoint product: data in observation index order (row = oy*nx + "
                         "ox) to one value per cell in cell index order (col = cz*nx*ny + cy*nx + cx): "
                         "for each cell, the sum over the points of its element times the data value.")
    mesh_options(adj)
    adj.add_argument("--data", type=Path,
                     help="data file as 'forward' writes it: .nc, .obs, .csv or .npy (ny,nx); with "
                     "--stations, a station file whose datum column is used")
    adj.add_argument("--index", type=int, default=0, help="which data set of a batch file (default 0)")
    adj.add_argument("--out", type=Path, required=True,
                     help=".npy shaped (nz, ny, nx), or .txt with one value per line in cell index order")
    add_product_options(adj)
    return adj


def forward_models(table: KernelTable, models: np.ndarray, batch: bool, products: Products) -> np.ndarray:
    """Data of one model or a batch, by the chosen method, with progress and Ctrl-C."""
    method, threads, progress = products.method, products.threads, products.progress
    if not batch:
        return table.forward(models, method=method, threads=threads, progress=progress)
    count = models.shape[0]
    mesh = table.mesh
    resolved = operators.resolve_method(mesh, method, table)
    threads = operators.thread_count(threads)
    dtype = np.float32 if resolved == "float32" else np.float64
    out = np.empty((count,) + mesh.data_shape, dtype=dtype)
    stack = models.reshape(count, -1)
    if resolved == "float32":
        stack = operators.model_array(mesh, stack, batch=True)
    work = float(mesh.n_observations) * mesh.n_cells
    if resolved == "float32" and work <= operators._TASK_WORK:
        # Small models: one library call each, spread over the threads.
        def one(n):
            return lambda: table._product(stack[n], out[n].reshape(-1))
        operators.run_tasks([one(n) for n in range(count)], threads, label="forward",
                            progress=progress)
    else:
        # Large models: one after another, each on every thread.
        def one(n):
            return lambda: out.__setitem__(n, table.forward(stack[n], method=resolved, threads=threads,
                                                            progress=False))
        operators.run_tasks([one(n) for n in range(count)], 1, label="forward", progress=progress)
    return out


def write_model(path: Path, mesh: Mesh, model: np.ndarray) -> Path:
    """A model-shaped result: .npy (nz, ny, nx) in its own dtype, or .txt in cell index order."""
    suffix = path.suffix.lower()
    if suffix not in MODEL_SUFFIXES:
        raise InvalidInputError(f"{path}: unknown model file type '{path.suffix or '(none)'}'; "
                                f"expected {' or '.join(MODEL_SUFFIXES)}")
    if suffix == ".npy":
        write_array(path, model)  # written to a temporary file and renamed when complete
        return path
    digits = 9 if model.dtype == np.float32 else 17
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        with atomic_output(path, "w") as f:
            np.savetxt(f, model.reshape(-1), fmt=f"%.{digits}g",
                       header=f"{mesh.nx} x {mesh.ny} x {mesh.nz} cells, one value per line in cell "
                       "index order (col = cz*nx*ny + cy*nx + cx)")
    except OSError as exc:
        raise InvalidInputError(f"{path}: cannot be written ({exc.strerror or exc})") from None
    return path
