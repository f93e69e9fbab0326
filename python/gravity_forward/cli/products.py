"""The command line's products on a regular mesh: ``forward --method`` and ``adjoint``.

Both show a progress bar on a terminal for work that runs over about a
second, stop within about a second on Ctrl-C (the command line then exits
130) and write their output file only once it is complete.
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import TYPE_CHECKING, Optional

import numpy as np

from .. import operators
from .._atomic import atomic_output
from ..errors import InvalidInputError
from ..fileio import write_array
from ..meshes import Mesh
from ..operators.regular.table import KernelTable

if TYPE_CHECKING:
    from .requests import Products

MODEL_SUFFIXES = (".npy", ".txt")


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


def check_libraries(kernel: str, *, second: bool = False) -> None:
    """Load the libraries a command needs (the second one for the accurate kernel, or with ``second``:
    stations, components, the accurate sums), so that a missing or wrong one is reported before any
    input is read."""
    from ..runtime.library import ext_lib, lib
    lib()
    if kernel == "accurate" or second:
        ext_lib()


def mapped_model(path: Path, mesh: Mesh) -> Optional[np.ndarray]:
    """The model file mapped for the streamed forward (a float .npy of this mesh), or None: read it whole."""
    from ..operators.regular import fft as _fft
    return _fft.mapped_model(path, mesh, batch=True)


def forward_streamed(products: Products, mesh: Mesh, models: np.ndarray, batch: bool, peaks=None) -> np.ndarray:
    """Data of one model or a batch by the streamed FFT forward, one model after another.

    A mapped model (:func:`mapped_model`) is read a layer at a time and
    checked as it is read; with ``peaks`` (a list) its layers' largest
    |value| are appended there.
    """
    from ..operators.regular import fft as _fft
    threads = operators.thread_count(products.threads)
    stack = models.reshape(-1, mesh.n_cells) if batch else models.reshape(1, -1)
    out = np.empty((len(stack),) + mesh.data_shape)
    for n, model in enumerate(stack):
        flat = model if isinstance(models, np.memmap) else operators.model_array(mesh, model, dtype=np.float64)
        out[n] = _fft.forward_streamed(mesh, flat, kernel=products.kernel,
                                       gravitational_constant=products.gravitational_constant,
                                       threads=threads, progress=products.progress,
                                       peaks=peaks).reshape(mesh.data_shape)
    return out if batch else out[0]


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
