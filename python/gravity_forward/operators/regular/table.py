"""Kernel tables of regular meshes, and their batches of forward products.

Orderings used throughout:

* a model is shaped ``(nz, ny, nx)``; flattened in C order it is in cell
  index order, ``col = cz*nx*ny + cy*nx + cx``;
* data are shaped ``(ny, nx)``; flattened in C order they are in observation
  index order, ``row = oy*nx + ox``;
* the kernel table is shaped ``(2nx-1, 2ny-1, nz)``: ``table[i + nx-1, j + ny-1, k]``
  is the response of a cell i cells along x, j cells along y from a point,
  in layer k; the sensitivity matrix reads ``A(row, col) = table entry
  (ox - cx, oy - cy, cz)``.

Coordinates are real: x easting, y northing, z depth below elevation 0
(growing downward). Column (ox, oy) is centred at (x0 + (ox+0.5)dx,
y0 + (oy+0.5)dy) for the mesh's ``origin`` (x0, y0); layer cz spans depths
cz*dz - top to (cz+1)*dz - top below the top face at elevation ``top``; every
observation point lies at elevation top + height. With the defaults (origin
(0, 0), top 0) the mesh's corner is at the origin and its top face at depth 0.

Units: the mesh's ``unit`` (km or m) and ``density_unit`` (kg/m^3 or g/cm^3)
set :attr:`Mesh.data_factor`, by which the kernel table scales the library's
values (exactly 1, no change, for km with kg/m^3 and m with g/cm^3), so that
every product of the table is in mGal.
"""

from __future__ import annotations

import mmap
import os
import sys
import threading
from typing import Callable, Optional, Tuple

import numpy as np

from ...errors import InvalidInputError
from ...meshes.regular import Mesh, SingleValues, table_entries  # noqa: F401 - also this module's names
from ...meshes.units import (_DENSITY_FACTOR, _LENGTH_FACTOR, DENSITY_UNITS, LENGTH_UNITS,  # noqa: F401
                             density_unit, length_unit, unlikely_density)
from ...runtime import checks as chk
from ...runtime.cancel import call_interruptibly, run_tasks
from ...runtime.library import float_pointer, lib
from . import fill as _fill
from . import sums as operators
from ..constants import _TABLE_SCALE, GRAVITATIONAL_CONSTANTS, constant_key  # noqa: F401

__all__ = ["Mesh", "KernelTable", "model_array", "model_shape_check", "SingleValues", "LENGTH_UNITS", "DENSITY_UNITS",
           "KERNELS", "GRAVITATIONAL_CONSTANTS"]

#: The two kernels. "accurate": every entry within 1 ulp of the exact
#: attraction of its cell (the second library's accurate table). "formula":
#: the corner-term formula in single precision, the nine exports' defined bits,
#: which lose their digits a few tens of cells from the point.
KERNELS = ("accurate", "formula")


def peak_index(values) -> int:
    """Flat index of the largest value, NaN left out; -1 when every value is NaN.

    Values within 1e-9 of the largest's size count as tied and the first in
    index order is named, so that results differing only in their last bits
    (another vector width, another machine) name the same cell.
    """
    raw = np.asarray(values, dtype=np.float64).reshape(-1)
    missing = np.isnan(raw)
    if raw.size == 0 or missing.all():
        return -1
    flat = np.where(missing, -np.inf, raw)
    top = float(flat.max())
    near = flat >= top - 1e-9 * abs(top) if np.isfinite(top) else flat == top
    return int(np.flatnonzero(near)[0])


def model_shape_check(mesh: Mesh, shape, *, batch: bool = False) -> None:
    """Raise the error :func:`model_array` gives for a model (or batch) of this shape.

    Only the shape is looked at, so that a batch held elsewhere (a file, a
    cluster) is checked before any of it is read.
    """
    m = mesh
    name = "models" if batch else "model"
    shape = tuple(shape)
    n = m.n_cells
    if batch:
        ok = (len(shape) == 4 and shape[1:] == m.model_shape) or (len(shape) == 2 and shape[1] == n)
        expected = (f"(m, {m.nz}, {m.ny}, {m.nx}) or (m, {n}) for a batch of m models on "
                    f"this {m.nx} x {m.ny} x {m.nz} mesh")
    else:
        ok = (len(shape) == 3 and shape == m.model_shape) or (len(shape) == 1 and shape[0] == n)
        expected = (f"({m.nz}, {m.ny}, {m.nx}) as (nz, ny, nx) or ({n},) in cell index order for "
                    f"this {m.nx} x {m.ny} x {m.nz} mesh")
    if not ok:
        raise InvalidInputError(f"{name} has shape {chk.shape_text(shape)}; expected {expected}")


def model_array(mesh: Mesh, model, *, batch: bool = False, finite: bool = True) -> np.ndarray:
    """Check a model (or a batch) against ``mesh``; return it flat, contiguous float32.

    One model: shaped (nz, ny, nx) or flat (nx*ny*nz,), returned (nx*ny*nz,).
    A batch: (m, nz, ny, nx) or (m, nx*ny*nz), returned (m, nx*ny*nz).
    ``finite=False`` leaves out the check for infinities and NaN (for a caller
    that checks the values itself, as forward_batch does in its tasks).
    """
    arr = chk.float32_array("models" if batch else "model", model, finite=finite)
    model_shape_check(mesh, arr.shape, batch=batch)
    n = mesh.n_cells
    return arr.reshape(-1, n) if batch else arr.reshape(n)


# A task of a batch carries at least about this many multiply-adds (about two
# milliseconds), so that the Python of a task (about 5-9 us on one thread, more
# while 15 threads queue for the interpreter lock) stays small beside it (at a
# quarter of this, 2048 models of 30 x 30 x 5 ran 3.7 x on 15 threads instead
# of 9.5 x), and Ctrl-C still stops a batch at once.
_BATCH_TASK_WORK = 6.0e7


class _NonFiniteModels(Exception):
    """A task of a batch found infinities or NaN among its models."""


def _batch_edges(mesh, count: int, threads: int) -> list:
    """Where a batch's tasks begin and end: model n of task t lies in edges[t] <= n < edges[t + 1].

    As many tasks as keep each at _BATCH_TASK_WORK, rounded up to a multiple
    of ``threads`` (no thread idles in a last, short round) and at most one
    model each; the models shared out as evenly as they go.
    """
    per_model = float(mesh.n_observations) * mesh.n_cells
    wanted = int(count * per_model // _BATCH_TASK_WORK)
    tasks = min(count, threads * max(1, -(-wanted // threads)))
    return [count * t // tasks for t in range(tasks + 1)] if count > 0 else [0]


def _progress_wanted(progress: Optional[bool], total: int) -> bool:
    if progress is not None:
        return bool(progress)
    try:
        return total > 1 and sys.stderr is not None and sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


_address_products: dict = {}


def _address_product(library):
    """The library's ``AplusS`` with addresses for its three arrays, one prototype per loaded library."""
    import ctypes

    call = _address_products.get(id(library))
    if call is None or call[0] is not library:
        i32, address = ctypes.c_int32, ctypes.c_void_p
        fn = ctypes.CFUNCTYPE(None, address, address, address, i32, i32, i32)(
            ctypes.cast(library.AplusS, address).value)
        call = _address_products[id(library)] = (library, fn)
    return call[1]


# Library calls with more work than this (in multiply-adds of a product, or a
# 64th of it in table entries, each of which costs far more) run on a worker
# thread, so that Ctrl-C is not held up by them (_cancel.py);
# smaller ones, of a few milliseconds at most, run on the caller's thread.
_INTERRUPTIBLE_WORK = 1 << 24


# Tables below this many bytes are sealed as an immutable copy; larger ones in
# a memory file (no second copy at any time, one file descriptor per table).
_SEAL_BY_COPY_BELOW = 16 << 20


def _sealed_floats(length: int, fill: Callable[[np.ndarray], None]) -> np.ndarray:
    """``length`` float32 values written by ``fill(array)``, returned in memory that cannot be written.

    The returned array, and every view of it, cannot be made writable, and its
    memory cannot be changed through any Python object: small tables are
    copied into an immutable ``bytes`` object; large ones are written into a
    shared memory file that is then mapped read-only with no writable mapping
    left (where memory files are unavailable, or cannot be sized under a
    file-size limit, they are copied too).
    """
    nbytes = length * 4
    fd = -1
    if nbytes >= _SEAL_BY_COPY_BELOW:
        try:
            fd = os.memfd_create("gravity-forward-kernel-table", os.MFD_CLOEXEC)
            os.ftruncate(fd, nbytes)
            writer = mmap.mmap(fd, nbytes)
        except (AttributeError, OSError):
            if fd >= 0:
                os.close(fd)
            fd = -1
    if fd < 0:
        values = np.empty(length, dtype=np.float32)
        fill(values)
        return np.frombuffer(values.tobytes(), dtype=np.float32)
    try:
        values = np.frombuffer(writer, dtype=np.float32)
        fill(values)
        del values
        writer.close()
        reader = mmap.mmap(fd, nbytes, access=mmap.ACCESS_READ)
    finally:
        os.close(fd)
    return np.frombuffer(reader, dtype=np.float32)


class KernelTable:
    """The kernel table of one mesh, filled once and read by every product.

    ``KernelTable(mesh)`` fills the table through the library. The values are
    in :attr:`array`, a float32 array shaped ``(2nx-1, 2ny-1, nz)`` held in
    read-only memory: neither it nor any view of it can be made writable, so
    the count of non-finite entries found at filling stays true. The table
    belongs to its mesh: :attr:`mesh` cannot be reassigned, and every call
    into the library passes the counts the table was filled for.

    ``kernel="accurate"`` (the default): every entry within 1 ulp of the exact
    attraction of its cell, for the single-precision sizes and height of the
    mesh, height 0 or above (docs/accuracy.md; a negative height, a point
    inside the mesh, gets the same arithmetic without that bound).
    ``kernel="formula"``: the library's corner-term formula in single
    precision, bit-identical to ``forward_va``, but with entries that lose
    their digits a few tens of cells from the point. The table remembers its
    :attr:`kernel` and :attr:`gravitational_constant`.

    ``gravitational_constant="library"`` (the default) scales by 6.67e-11, as
    both kernels of the library do; ``"codata2018"`` by 6.67430e-11,
    ``"codata2010"`` by 6.67384e-11, a number by itself (in m^3 kg^-1 s^-2;
    :mod:`gravity_forward.operators.constants`). The
    accurate kernel applies it before its one rounding; the formula kernel's
    float32 entries are rescaled in double and rounded again, so they are then
    no longer the library's bits.

    Entries are in mGal per unit of the mesh's density unit, for lengths in
    its unit: the factor ``mesh.data_factor`` (exactly 1 for km with kg/m^3,
    the default, and m with g/cm^3; 1000 or 0.001 for the other two pairs)
    joins the gravitational constant's scale, so that every product of the
    table is in mGal; with a factor of 1 nothing changes.

    ``threads``: threads for the fill (None: every core). The table is filled
    in parts, each with the bits of the whole, so it is the same at every
    thread count.
    """

    def __init__(self, mesh: Mesh, *, kernel: str = "accurate",
                 gravitational_constant="library", warn: bool = True,
                 threads: Optional[int] = None):
        if not isinstance(mesh, Mesh):
            if getattr(mesh, "is_regular", False):
                raise chk.InvalidTypeError(
                    "a kernel table is filled for a regular Mesh and its observation height: use "
                    "KernelTable(mesh.regular(height)), or make_operator(mesh, Survey.grid(mesh, height))")
            raise chk.InvalidTypeError(f"mesh must be a Mesh, got {chk._describe(mesh)}")
        if not isinstance(kernel, str) or kernel not in KERNELS:
            raise InvalidInputError(
                f"kernel must be 'accurate' or 'formula', got {kernel!r}")
        gravitational_constant = constant_key(gravitational_constant)
        if not mesh.table_fits:
            entries = table_entries(mesh.nx, mesh.ny, mesh.nz)
            raise InvalidInputError(
                f"counts nx={mesh.nx}, ny={mesh.ny}, nz={mesh.nz} give a kernel table of {entries} "
                f"entries, more than a 32-bit index can address ({chk.INT32_MAX}): use "
                "gravity_forward.forward_streamed (forward --stream), which fills it a layer at a time")
        self._mesh = mesh
        self._counts = (mesh.nx, mesh.ny, mesh.nz)
        self.kernel = kernel
        self.gravitational_constant = gravitational_constant
        length = mesh.table_shape[0] * mesh.table_shape[1] * mesh.nz
        dx, dy, dz, height = (float(v) for v in mesh.single)  # exact: already single precision
        factor = mesh.data_factor

        counted = []  # the entries that are not finite, when the fill counted them

        def fill(values):
            if kernel == "formula" and (length <= _fill.SMALL_FILL or not _fill.parts_available()):
                # The formula kernel needs no second library: one call, on a
                # worker thread when long, so that Ctrl-C is not held up.
                call = call_interruptibly if length > _INTERRUPTIBLE_WORK // 64 else (lambda f, *a: f(*a))
                call(lib().forward_va, float_pointer(values), mesh.nx, mesh.ny, mesh.nz, dx, dy, dz, height)
            else:
                # On every core, in parts with the bits of the whole table.
                counted.append(_fill.fill_table(values, mesh, kernel,
                                                _TABLE_SCALE[gravitational_constant] * factor, threads))
            if kernel == "formula":
                ratio = _TABLE_SCALE[gravitational_constant] / _TABLE_SCALE["library"] * factor
                if ratio != 1.0:
                    values[:] = (values.astype(np.float64) * ratio).astype(np.float32)
                    counted.clear()  # the rescale may overflow

        self._flat = _sealed_floats(length, fill)
        self.non_finite = counted[0] if counted else int(np.count_nonzero(~np.isfinite(self._flat)))
        if warn and self.non_finite:
            chk.warn_non_finite(self._flat, stacklevel=3)

    def __repr__(self):
        extra = "" if self.gravitational_constant == "library" else \
            f", gravitational_constant={self.gravitational_constant!r}"
        return f"KernelTable({self.mesh!r}, kernel={self.kernel!r}{extra})"

    # Pickling and copying keep the table in read-only memory.
    def __getstate__(self):
        state = self.__dict__.copy()
        state["_flat"] = np.array(self._flat)
        return state

    def __setstate__(self, state):
        values = chk.c_array(state.pop("_flat"), np.float32)
        self.__dict__.update(state)
        self._flat = _sealed_floats(values.size, lambda v: np.copyto(v, values))
        self._library_counts()  # the values fit the counts

    @property
    def mesh(self) -> Mesh:
        """The mesh the table was filled for (fixed: fill a new table for another mesh)."""
        return self._mesh

    @mesh.setter
    def mesh(self, _value):
        raise AttributeError("a kernel table belongs to the mesh it was filled for and its mesh cannot be "
                             "changed; fill a table for the other mesh with KernelTable(mesh)")

    def _library_counts(self, model_flat: Optional[np.ndarray] = None,
                        out_flat: Optional[np.ndarray] = None) -> Tuple[int, int, int]:
        """The counts for a library call, after checking every array against them."""
        nx, ny, nz = self._counts
        lengths = [(self._flat, (2 * nx - 1) * (2 * ny - 1) * nz, "table")]
        if model_flat is not None:
            lengths.append((model_flat, nx * ny * nz, "model"))
        if out_flat is not None:
            lengths.append((out_flat, nx * ny, "data"))
        for array, length, what in lengths:
            if array.dtype != np.float32 or array.size != length or not array.flags.c_contiguous:
                raise InvalidInputError(f"{what} array of {array.size} {array.dtype} values does not fit "
                                        f"the {nx} x {ny} x {nz} mesh of this table ({length} float32 values)")
        return nx, ny, nz

    @property
    def array(self) -> np.ndarray:
        """The table, shaped (2nx-1, 2ny-1, nz); index ``[i + nx-1, j + ny-1, k]``."""
        return self._flat.reshape(self.mesh.table_shape)

    @property
    def flat(self) -> np.ndarray:
        """The table as the library holds it, (2nx-1)(2ny-1)nz floats."""
        return self._flat

    def entry(self, i, j, k) -> float:
        """Entry (i, j, k): the response of a cell i cells along x, j along y, in layer k."""
        m = self.mesh
        i, j, k = chk.whole_number("i", i), chk.whole_number("j", j), chk.whole_number("k", k)
        for name, v, lo, hi in (("i", i, 1 - m.nx, m.nx - 1), ("j", j, 1 - m.ny, m.ny - 1),
                                ("k", k, 0, m.nz - 1)):
            if not lo <= v <= hi:
                raise InvalidInputError(f"{name} must lie in {lo}..{hi} for this mesh, got {v}")
        return float(self.array[i + m.nx - 1, j + m.ny - 1, k])

    def element(self, row, col) -> float:
        """Element A(row, col) of the sensitivity matrix, as the library's lookup reads it."""
        m = self.mesh
        row, col = chk.whole_number("row", row), chk.whole_number("col", col)
        if not 0 <= row < m.n_observations:
            raise InvalidInputError(f"row must be an observation index in 0..{m.n_observations - 1}, got {row}")
        if not 0 <= col < m.n_cells:
            raise InvalidInputError(f"col must be a cell index in 0..{m.n_cells - 1}, got {col}")
        return float(lib().getAij(row, col, float_pointer(self._flat), *self._library_counts()))

    def column(self, cx, cy, cz) -> np.ndarray:
        """Column of A for cell (cx, cy, cz), shaped (ny, nx): the data of a unit cell.

        It is the table's layer cz read mirrored: data[oy, ox] = entry (ox-cx, oy-cy, cz).
        """
        m = self.mesh
        cx, cy, cz = (chk.whole_number(n, v) for n, v in (("cx", cx), ("cy", cy), ("cz", cz)))
        for name, v, n in (("cx", cx, m.nx), ("cy", cy, m.ny), ("cz", cz, m.nz)):
            if not 0 <= v < n:
                raise InvalidInputError(f"{name} must lie in 0..{n - 1}, got {v}")
        layer = self.array[:, :, cz]  # [i + nx-1, j + ny-1]
        i = np.arange(m.nx) - cx + m.nx - 1
        j = np.arange(m.ny) - cy + m.ny - 1
        return layer[np.ix_(i, j)].T.copy()

    # Forward products.
    def _model(self, model, *, batch: bool) -> np.ndarray:
        return model_array(self.mesh, model, batch=batch)

    def _product(self, model_flat: np.ndarray, out_flat: np.ndarray) -> None:
        counts = self._library_counts(model_flat, out_flat)
        if not out_flat.flags.writeable:
            raise InvalidInputError("data array is read-only")
        lib().AplusS(float_pointer(self._flat), float_pointer(model_flat), float_pointer(out_flat),
                     *counts)

    def forward(self, model, *, method: Optional[str] = None, threads: Optional[int] = None,
                progress: Optional[bool] = None, spectrum: str = "complex128") -> np.ndarray:
        """Data (ny, nx) in mGal of a model shaped (nz, ny, nx) or flat in cell index order.

        ``method``: "accurate" (the default: float64, within 9.6e-7 of the
        sum of the terms' magnitudes, the same bits at every thread count;
        left out, on meshes of about 10^8 cells and more, where the sum
        would take minutes, "fft" stands in: operators.DEFAULT_FFT_WORK),
        "float32" (the library's bit-defined single-precision sum, AplusS;
        "exact" is its older name), "fft" (float64, within 1e-9 of the peak
        of the float64 product) or "auto" (by mesh size). ``threads``: None
        for every core. ``progress``: a bar on stderr for work over a second
        (None: when stderr is a terminal). ``spectrum``: what "fft" keeps of
        the table, "complex128" or "complex64" (half the memory, within 1e-6
        of the peak). See :mod:`gravity_forward.operators`.
        """
        return operators.forward(self, model, method=method, threads=threads, progress=progress,
                                 spectrum=spectrum)

    def adjoint(self, data, *, method: Optional[str] = None, threads: Optional[int] = None,
                progress: Optional[bool] = None, spectrum: str = "complex128") -> np.ndarray:
        """A^T data, shaped (nz, ny, nx), of data shaped (ny, nx) or flat in observation index order.

        "accurate" (the default) and "fft" give float64; "float32" gives
        float32: for each cell the ascending sum over the observations of
        element times data value, each product and sum rounded to single
        precision from +0.0. Arguments as for :meth:`forward`.
        """
        return operators.adjoint(self, data, method=method, threads=threads, progress=progress,
                                 spectrum=spectrum)

    def operator(self, method: str = "auto", *, threads: Optional[int] = None):
        """A as a ``scipy.sparse.linalg.LinearOperator`` (nx*ny, nx*ny*nz) over flat vectors."""
        return operators.linear_operator(self, method, threads=threads)

    def sensitivity_diagonal(self) -> np.ndarray:
        """diag(A^T A) per cell, (nz, ny, nx) float64, without forming A."""
        return operators.sensitivity_diagonal(self)

    def dense_matrix(self, *, dtype=np.float64, limit_bytes: Optional[int] = None,
                     threads: Optional[int] = None) -> np.ndarray:
        """The sensitivity matrix A, (nx*ny, nx*ny*nz), for small meshes (:func:`operators.dense_matrix`)."""
        return operators.dense_matrix(self, dtype=dtype, limit_bytes=limit_bytes)

    def as_operator(self, survey=None, *, active=None, method="auto", threads: Optional[int] = None):
        """This table as an :class:`~gravity_forward.operators.base.Operator` with its method chosen now."""
        from .operator import TableOperator
        return TableOperator(self, survey, active=active, method=method, threads=threads)

    def forward_batch(self, models, *, method: str = "accurate", threads: Optional[int] = None,
                      progress: Optional[bool] = None) -> np.ndarray:
        """Data (m, ny, nx) of a stack of m models, computed on several threads.

        The models go to the library in chunks, one call per chunk, each model
        computed on its own, so the result is bit-identical to calling
        :meth:`forward` on each with the same ``method``, at every thread
        count: "accurate" (the default, float64) or "float32" (the library's
        bits, float32; "exact" is its older name). ``threads`` defaults to the
        number of CPUs; ``progress`` defaults to a bar on stderr, counting
        models, when it is a terminal. Ctrl-C stops the batch at once: no
        further chunk starts and KeyboardInterrupt is raised
        (``gravity_forward._cancel``).
        """
        if method not in ("accurate", "float32", "exact"):
            raise InvalidInputError(f"method must be 'accurate' or 'float32' for a batch, got {method!r}")
        method = operators.resolve_method(self.mesh, method, self)
        stack = model_array(self.mesh, models, batch=True, finite=False)  # the values: in the tasks
        if threads is None:
            threads = chk.cpu_count()  # the cores this process may run on
        else:
            threads = chk.whole_number("threads", threads)
            if threads < 1:
                raise InvalidInputError(f"threads must be at least 1, got {threads}")
        return self._forward_chunks(stack, method, threads, progress, _batch_edges(self.mesh, len(stack), threads))

    def _forward_chunks(self, stack: np.ndarray, method: str, threads: int, progress: Optional[bool],
                        edges: list) -> np.ndarray:
        """forward_batch's run: task t computes models edges[t] to edges[t + 1] in one library call."""
        count = stack.shape[0]
        accurate = method != "float32"
        out = np.empty((count, self.mesh.n_observations), dtype=np.float64 if accurate else np.float32)
        product = self._batch_accurate(stack, out, method) if accurate else self._batch_product(stack, out)

        def task(t):
            # Each task checks its own models, so that the check of a batch is shared out
            # too (on one thread it would bound small meshes' batches); max and min
            # are finite only when every value is (NaN propagates through both).
            begin, end = edges[t], edges[t + 1]
            part = stack[begin:end]
            if not (np.isfinite(part.max()) and np.isfinite(part.min())):
                raise _NonFiniteModels()
            product(begin, end)

        try:
            run_tasks(task, len(edges) - 1, threads=threads, label="forward",
                      progress=_progress_wanted(progress, count), unit="model",
                      sizes=[edges[t + 1] - edges[t] for t in range(len(edges) - 1)])
        except _NonFiniteModels:
            chk.float32_array("models", stack)  # raises the error that names the values of the whole batch
            raise
        return out.reshape((count,) + self.mesh.data_shape)

    def _batch_accurate(self, stack: np.ndarray, out: np.ndarray, method: str):
        """A function of (begin, end) that computes ``out[n] = A stack[n]`` for n in that range.

        By ``method`` ("accurate", or "fft" where the second library is
        missing), float64; one library call per range (gf_forward_batch_accurate).
        """
        if not (stack.flags.c_contiguous and out.flags.c_contiguous and out.flags.writeable):
            raise InvalidInputError("a batch needs C-contiguous model and writable data arrays")
        if method == "fft":  # the stand-in where the second library is missing
            def product(begin, end):
                for n in range(begin, end):
                    out[n] = operators.forward_fft(self, stack[n].astype(np.float64), 1)
            return product
        nx, ny, nz = self._library_counts(stack[0]) if len(stack) else self._library_counts()
        ext = operators._ext_library()
        length = operators._accurate_work(ext, nx, ny)
        call = ext.gf_forward_batch_accurate
        table = self._flat.ctypes.data
        models, model_stride = stack.ctypes.data, stack.strides[0]
        data, data_stride = out.ctypes.data, out.strides[0]
        arrays = (self._flat, stack, out)
        scratch = threading.local()

        def product(begin, end, _arrays=arrays):
            # The function holds the arrays whose addresses it passes: a call still
            # running after an interrupt has unwound the batch writes into live memory.
            work = getattr(scratch, "work", None)
            if work is None:
                work = scratch.work = np.empty(length, dtype=np.float32)  # one per thread
            call(table, models + begin * model_stride, data + begin * data_stride, end - begin, nx, ny, nz,
                 work.ctypes.data)

        return product

    def _batch_product(self, stack: np.ndarray, out: np.ndarray):
        """A function of (begin, end) that computes ``out[n] = A stack[n]`` for n in that range, float32.

        One call of the second library's gf_forward_batch per range (AplusS's
        bits for every model); where that library is missing, AplusS itself
        for each model, through a prototype that takes plain addresses (about
        2 us of Python a model instead of about 9 us for three ndarray
        pointers). ``stack`` and ``out`` are C-contiguous (m, cells) and
        (m, points) float32 arrays; the function keeps them alive.
        """
        nx, ny, nz = self._library_counts(stack[0], out[0]) if len(stack) else self._library_counts()
        if not (stack.flags.c_contiguous and out.flags.c_contiguous and out.flags.writeable):
            raise InvalidInputError("a batch needs C-contiguous model and writable data arrays")
        table = self._flat.ctypes.data
        models, model_stride = stack.ctypes.data, stack.strides[0]
        data, data_stride = out.ctypes.data, out.strides[0]
        arrays = (self._flat, stack, out)
        ext = operators._ext_library()
        if ext is not None:
            call = ext.gf_forward_batch

            def product(begin, end, _arrays=arrays):
                call(table, models + begin * model_stride, data + begin * data_stride, end - begin, nx, ny, nz)
        else:
            call = _address_product(lib())

            def product(begin, end, _arrays=arrays):
                for n in range(begin, end):
                    call(table, models + n * model_stride, data + n * data_stride, nx, ny, nz)

        return product
