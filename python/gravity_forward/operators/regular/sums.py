"""Products with the sensitivity matrix and its transpose, and the operator they make.

Everything here works from a :class:`~gravity_forward.core.KernelTable` and
never forms the matrix ``A`` (nx*ny rows, nx*ny*nz columns):

* :func:`forward` ``A m`` and :func:`adjoint` ``A^T d``, each by one of

  - ``"accurate"`` (the default): float32 products (each exact in double
    before its rounding) summed in float32 over blocks of 16 cell columns
    (observations for the adjoint), each block's sum carried into a float64
    sum, in a fixed order. Every element is within 9.6e-7 of the sum of its
    terms' magnitudes of the exact sum: for positive models (uniform,
    background and body, thin layers) within 9.6e-7 of the element itself,
    and in tests within 1e-6 of the peak of a float64 sum of the same table
    for every model class from 10 to 1000 cells across (docs/accuracy.md).
    Model and data are rounded to float32 first. The work is split by rows
    and every row is summed whole by one thread: the same bits at every
    thread count. Result float64. Needs the second library; where it is
    missing, ``"fft"`` stands in.
  - ``"float32"``: single precision with the bits the library defines
    (AplusS). The forward product adds, for each observation, model value
    times element over the cells in ascending cell index order. The adjoint
    adds, for each cell, element times data value over the observations in
    ascending observation index order; each product and each sum is rounded
    to single precision and every sum starts at +0.0. One layer of ``A^T``
    is a forward product with one layer over that layer's table mirrored in
    x and y, so the adjoint runs on the same product kernel. The running
    float32 sum rounds away the far cells' small terms: on a uniform model
    200 cells across it is off by 1e-3 of the peak. Result float32.
    ``"exact"`` is its older name, kept for callers that rely on these bits
    (it warns: the sum is not exact).
  - ``"fft"``: each layer of the table zero-embedded in a grid of at least
    (2ny-1) x (2nx-1) and transformed once (kept for the table); a product
    is then one real 2-D FFT per layer and an inverse, in float64, on every
    core (:mod:`gravity_forward._fft`). Error: within 1e-9 of the largest
    value of the float64 dense product with the same float32 table (tested);
    with ``spectrum="complex64"`` (half the memory) within 1e-6. Result float64.
  - ``"auto"``: ``"accurate"`` on meshes of fewer than :data:`FFT_CROSSOVER`
    observation points, ``"fft"`` on larger ones (measured, see
    docs/operators.md); ``"accurate"`` too where the table holds infinite or
    NaN entries, which a transform would spread to every point (``"fft"``
    refuses such a table).

* :func:`sensitivity_diagonal`: ``diag(A^T A)`` per cell, in float64;
* :func:`linear_operator`: a ``scipy.sparse.linalg.LinearOperator`` over
  flat vectors (scipy is imported only here);
* :func:`dense_matrix`: ``A`` itself, for small meshes and checks.

Orderings are the library's: a model is (nz, ny, nx) or flat in cell index
order ``col = cz*nx*ny + cy*nx + cx``; data are (ny, nx) or flat in
observation index order ``row = oy*nx + ox``.
"""

from __future__ import annotations

import heapq
import math
import threading
import warnings
from typing import Callable, List, Optional, Sequence

import numpy as np

from ...runtime import checks as chk
from ...runtime.cancel import run_task_list
from ...runtime.checks import cpu_count, thread_count  # noqa: F401 - names of this module too
from ...runtime.library import double_pointer, float_pointer, lib
from ...errors import InsufficientMemoryError, InvalidInputError

__all__ = ["METHODS", "FFT_CROSSOVER", "DEFAULT_FFT_WORK", "forward", "adjoint", "sensitivity_diagonal",
           "linear_operator", "dense_matrix", "fft_memory", "resolve_method", "cpu_count"]

METHODS = ("accurate", "float32", "fft", "auto", "exact")

# Observation points (nx*ny) from which "auto" takes the FFT product. Below
# it the summed products are faster on one core of the machine class it was
# measured on (16-vCPU AMD EPYC, Zen 4 with AVX-512); docs/operators.md has the figures.
FFT_CROSSOVER = 1024

# Multiply-adds (observations x cells) from which the products' default takes
# the FFT product in place of the accurate sum: 10^13 is about 20 s of the
# sum on 15 cores and a few minutes on one (1000 x 1000 x 100, 10^14, would
# take over ten minutes; its FFT product takes two seconds).
DEFAULT_FFT_WORK = 1e13

# Multiply-adds a single task of the exact products works through (about
# half a second on one core), so that the progress bar moves; ranges are not
# cut below _SHORTEST_RANGE lines for that, since short ranges cost more per
# element. Ctrl-C does not wait for tasks: see run_tasks.
_TASK_WORK = 2.0e10
_SHORTEST_RANGE = 24
# A range of whole tiles of r observation lines costs about (r + _RANGE_COST) / r
# times the whole product's time per line: the lines gathered for each range
# (measured at 200 x 200 x 20, one thread, ranges of 5 to 50 lines).
_RANGE_COST = 1.0
# Products smaller than this run as one library call on the caller's thread,
# and each further thread needs this much work to pay for itself.
_SMALL_WORK = 3.0e7
_THREAD_WORK = 1.5e7
# Multiply-adds a task of a split product holds at least (about 0.2 ms on one
# core): a task costs its hand-over, the interpreter lock after its call and,
# in the accurate adjoint, a pass over the whole table (whether it is all
# finite), so adjoint layers are grouped into tasks to reach it.
_TASK_FLOOR = 1.0e7


# ----------------------------------------------------------------------------
# Arguments.

def resolve_method(mesh, method, table=None) -> str:
    """The product method that ``method`` stands for on ``mesh`` (and ``table``).

    One of "accurate", "float32" or "fft"; "exact" is the older name of
    "float32" (with a DeprecationWarning). None, the default of the
    products, is "accurate", except on meshes whose sum would take minutes
    (:data:`DEFAULT_FFT_WORK` multiply-adds and more, about 10^8 cells), where
    the FFT product, within 1e-9 of the peak and seconds long, stands in
    (not for a table with non-finite entries, which it refuses).
    """
    if method is None:
        big = float(mesh.n_observations) * mesh.n_cells >= DEFAULT_FFT_WORK
        method = "fft" if big and (table is None or not _non_finite(table)) else "accurate"
    if not isinstance(method, str) or method not in METHODS:
        raise InvalidInputError(f"method must be one of {', '.join(repr(m) for m in METHODS)}, "
                                f"got {method!r}")
    if method == "exact":
        warnings.warn("method='exact' is the float32 sum with the library's bits, which is not exact: "
                      "it is now called method='float32'; the default, method='accurate', is within "
                      "1e-6 of the float64 sum", DeprecationWarning, stacklevel=3)
        return "float32"
    bad = _non_finite(table) if table is not None and method in ("fft", "auto") else 0
    if method == "auto":
        method = "fft" if mesh.n_observations >= FFT_CROSSOVER and not bad else "accurate"
    if method == "fft" and bad:
        raise InvalidInputError(
            f"the kernel table has {bad} entries that are not finite (infinity or NaN); an FFT product "
            "would spread them to every point: use method='accurate', which keeps them to the sums "
            "that meet them")
    if method == "accurate" and _ext_library() is None:
        # Without the second library the FFT gives float64 sums as close.
        if table is not None and _non_finite(table):
            raise InvalidInputError(
                "method='accurate' needs the second library (libgravity_forward_ext.so), which was "
                "not found, and the table has entries that are not finite, which the FFT stand-in "
                "refuses; build the library, or use method='float32'")
        return "fft"
    return method


def _non_finite(table) -> int:
    count = getattr(table, "non_finite", None)
    return int(np.count_nonzero(~np.isfinite(table.flat))) if count is None else int(count)


def _float64_array(name: str, value, finite: bool = True) -> np.ndarray:
    """Array-like real numbers as a C-contiguous float64 array; finite values only (unless
    ``finite`` is False: a caller that counts them as it reads them).

    float32 arrays are kept as they are (the FFT products widen them a few
    layers at a time, so that no float64 copy of a whole model is made);
    every other kind is converted to float64.
    """
    arr = chk.real_array(name, value)
    kind = arr.dtype.kind
    out = chk.c_array(arr, np.float32 if arr.dtype == np.float32 else np.float64)
    if kind == "f" and finite:
        bad = ~np.isfinite(out)
        if bad.any():
            raise InvalidInputError(f"{name} has {int(bad.sum())} value(s) that are not finite (NaN or "
                                    "infinity); expected finite numbers")
    return out


def _shaped(name: str, arr: np.ndarray, shape, order: str, where: str, *, batch: bool) -> np.ndarray:
    """``arr`` (one array, or a batch along a first axis) checked against ``shape``; returned flat."""
    n = math.prod(shape)
    dims = len(shape)
    axes = "(nz, ny, nx)" if dims == 3 else "(ny, nx)"
    if batch:
        ok = (arr.ndim == dims + 1 and arr.shape[1:] == tuple(shape)) or (arr.ndim == 2 and arr.shape[1] == n)
        expected = f"(m, {', '.join(map(str, shape))}) or (m, {n}) for a batch of m on {where}"
    else:
        ok = (arr.ndim == dims and arr.shape == tuple(shape)) or (arr.ndim == 1 and arr.shape[0] == n)
        expected = f"{chk.shape_text(shape)} as {axes} or ({n},) in {order} order for {where}"
    if not ok:
        raise InvalidInputError(f"{name} has shape {chk.shape_text(arr.shape)}; expected {expected}")
    return arr.reshape(-1, n) if batch else arr.reshape(n)


def data_array(mesh, data, *, batch: bool = False, dtype=np.float32) -> np.ndarray:
    """Data (ny, nx) or flat (nx*ny,) in observation index order, checked; returned flat.

    With ``batch``: (m, ny, nx) or (m, nx*ny), returned (m, nx*ny).
    """
    arr = chk.float32_array("data", data) if dtype == np.float32 else _float64_array("data", data)
    return _shaped("data", arr, mesh.data_shape, "observation index",
                   f"this {mesh.nx} x {mesh.ny} mesh", batch=batch)


def model_array(mesh, model, *, batch: bool = False, dtype=np.float32, finite: bool = True) -> np.ndarray:
    """A model (nz, ny, nx) or flat in cell index order, checked; returned flat. With ``finite``
    False, float64 values that are not finite are left to the caller's product to count."""
    name = "models" if batch else "model"
    arr = chk.float32_array(name, model) if dtype == np.float32 else _float64_array(name, model, finite)
    return _shaped(name, arr, mesh.model_shape, "cell index",
                   f"this {mesh.nx} x {mesh.ny} x {mesh.nz} mesh", batch=batch)


# ----------------------------------------------------------------------------
# Running tasks on threads, with a progress bar and Ctrl-C.

def run_tasks(tasks: Sequence[Callable[[], None]], threads: int, *, label: str = "product",
              progress: Optional[bool] = None, inline: bool = False) -> None:
    """Run every task (a callable) once on up to ``threads`` threads, with a bar named ``label``.

    The package's one task runner (:func:`gravity_forward._cancel.run_tasks`)
    over a list of tasks: Ctrl-C answers within a tenth of a second and no
    further task starts; an exception in a task is raised in the caller;
    inside a task of another run, the tasks stop with that run
    (:class:`~gravity_forward._cancel.Abandoned`). With ``inline`` the tasks
    run one after another on the calling thread.
    """
    run_task_list(tasks, threads, label=label, progress=progress, inline=inline)


def _row_ranges(rows: int, pieces: int, tile: int = 1) -> List[range]:
    """``rows`` split into ``pieces`` ranges of nearly equal length, each edge a multiple of ``tile``.

    The products' kernels work in tiles of ``tile`` consecutive rows from
    the start of each range, and a short tile costs more per row (a 3-row
    tile of the 5-row kernel about 1.7 times as much): ranges of whole tiles
    leave a short tile only at the last row. At most one range per tile.
    """
    tile = max(1, tile)
    groups = -(-rows // tile)
    pieces = max(1, min(groups, pieces))
    edges = [min(rows, tile * (groups * p // pieces)) for p in range(pieces + 1)]
    return [range(edges[p], edges[p + 1]) for p in range(pieces) if edges[p + 1] > edges[p]]


def _makespan(lengths: Sequence[int], products: int, threads: int) -> float:
    """Rows' worth of time until the last of ``products`` x ranges of ``lengths`` ends on ``threads``.

    Tasks start in order (product by product), each on the thread free
    first, as run_tasks starts them; each range costs _RANGE_COST rows more
    than its length.
    """
    ends = [0.0] * max(1, min(threads, products * len(lengths)))
    for _ in range(products):
        for length in lengths:
            heapq.heapreplace(ends, ends[0] + length + _RANGE_COST)
    return max(ends)


def _pieces(rows: int, work_per_row: float, products: int, threads: int, tile: int = 1) -> int:
    """Row ranges per product, for ``products`` independent products of ``rows`` lines on ``threads``.

    Ranges are whole tiles of ``tile`` rows (_row_ranges). The split taken
    is the one whose tasks end first (_makespan, which counts each range's
    own cost), among those whose tasks are at most _TASK_WORK (so that the
    progress bar moves) unless that would cut ranges below _SHORTEST_RANGE
    lines, and at least _TASK_FLOOR where they can be; of splits that end
    as soon, the most ranges (short tasks even out threads that a shared
    machine runs at unequal speeds).
    """
    tile = max(1, tile)
    groups = -(-rows // tile)
    wish = min(int(np.ceil(rows * work_per_row / _TASK_WORK)), rows // _SHORTEST_RANGE)
    lowest = max(1, min(groups, wish))
    if threads <= 1:
        return lowest
    top = min(groups, max(lowest, int(rows * work_per_row // _TASK_FLOOR)))
    best, best_time = lowest, float("inf")
    for p in range(lowest, top + 1):
        lengths = [len(r) for r in _row_ranges(rows, p, tile)]
        span = _makespan(lengths, products, threads)
        if span <= best_time * (1 + 1e-9):
            best, best_time = p, min(span, best_time)
        if products * p >= 8 * threads:
            break
    return best


def _tile_rows() -> int:
    """Rows of the products' tile at the width that runs here (1 without the second library)."""
    global _tile
    if _tile is None:
        ext = _ext_library()
        _tile = max(1, int(ext.gf_sum_tile_rows())) if ext is not None else 1
    return _tile


_tile: Optional[int] = None


def _adjoint_split(nx: int, ny: int, nz: int, threads: int) -> List[tuple]:
    """(layers, cell lines) of each task of an adjoint, layer group by layer group.

    Layers are grouped so that a task holds at least _TASK_FLOOR (at most
    _TASK_WORK on one thread) while every thread gets a group where there
    are layers enough; where there are fewer groups than threads, the cell
    lines of each are split as well (_pieces).
    """
    layer_work = float(nx) * ny * nx * ny
    if threads <= 1:
        per = min(nz, max(1, int(_TASK_WORK // layer_work)))
    else:
        per = max(1, min(int(_TASK_FLOOR // layer_work), nz // threads))
    count = -(-nz // per)
    edges = [nz * g // count for g in range(count + 1)]
    layers = [range(edges[g], edges[g + 1]) for g in range(count)]
    lines = _split_rows(ny, layer_work * per / ny, count, threads)
    return [(group, r) for group in layers for r in lines]


def _split_rows(rows: int, work_per_row: float, products: int, threads: int) -> List[range]:
    """The row ranges of each of ``products`` products of ``rows`` lines on ``threads`` (_pieces)."""
    tile = _tile_rows()
    return _row_ranges(rows, _pieces(rows, work_per_row, products, threads, tile), tile)


# ----------------------------------------------------------------------------
# The float32 products (method "float32", formerly "exact"), and the
# accurate ones.

_ext_lock = threading.Lock()
_ext = None  # the second library, once looked up (False where it is missing)


def _ext_library():
    """The second library with its row-range products, or None where it is missing."""
    global _ext
    with _ext_lock:
        if _ext is None:
            try:
                from ...runtime.library import ext_lib
                _ext = ext_lib()
                _ext.gf_forward_rows, _ext.gf_adjoint_rows, _ext.gf_adjoint_layers  # present?
            except (ImportError, OSError, AttributeError):
                _ext = False
        return _ext or None


def _forward_rows_function():
    ext = _ext_library()
    return ext.gf_forward_rows if ext is not None else None


def _forward_work(mesh, model_flat: np.ndarray) -> float:
    """Multiply-adds of a forward product that the kernels do, about: the observations times the
    model's cells with mass (the kernels leave zero cells out), so that a compact body takes no more
    threads than its work. The cells with mass are counted in an even sample of at most 4096 (a count
    of all of them cost as much as a small body's product)."""
    n = model_flat.size
    step = max(1, n // 4096)
    sample = model_flat[::step]
    return float(mesh.n_observations) * np.count_nonzero(sample) * (n / max(1, sample.size))


def _threads_for(work: float, threads: int) -> int:
    """Threads worth starting for ``work`` multiply-adds: each needs about half a millisecond of work."""
    return max(1, min(threads, int(work / _THREAD_WORK)))


def _product_tasks(table_flat, model_flat, data_flat, nx, ny, nz, ranges):
    """Tasks that together write data = A model over one kernel table, with the bits of AplusS.

    With the second library's row-range product one task per range of
    observation lines; without it (or with one range) the product is one task.
    """
    rows_fn = _forward_rows_function()
    tp, mp, dp = float_pointer(table_flat), float_pointer(model_flat), float_pointer(data_flat)
    if rows_fn is None or len(ranges) <= 1:
        return [lambda: lib().AplusS(tp, mp, dp, nx, ny, nz)]
    return [lambda r=r: rows_fn(tp, mp, dp, nx, ny, nz, r.start, r.stop) for r in ranges]


def forward_exact(table, model_flat: np.ndarray, threads: int, progress=None) -> np.ndarray:
    """data = A model in single precision with the library's bits; flat float32."""
    m = table.mesh
    out = np.empty(m.n_observations, dtype=np.float32)
    work = _forward_work(m, model_flat)
    small = work <= _SMALL_WORK
    threads = 1 if small else _threads_for(work, threads)
    ranges = [range(m.ny)] if small else _split_rows(m.ny, float(m.nx) * m.n_cells, 1, threads)
    tasks = _product_tasks(table.flat, model_flat, out, m.nx, m.ny, m.nz, ranges)
    run_tasks(tasks, threads, label="forward", progress=progress, inline=small)
    return out


def mirrored_layers(table) -> np.ndarray:
    """Each layer of the table mirrored in x and y, as a one-layer table: (nz, 2nx-1, 2ny-1) float32.

    Layer cz's entry (i, j) is the table's entry (-i, -j, cz), so that a
    forward product with one layer over it gives layer cz of A^T d.
    """
    return np.ascontiguousarray(np.moveaxis(table.array[::-1, ::-1, :], 2, 0))


def adjoint_exact(table, data_flat: np.ndarray, threads: int, progress=None) -> np.ndarray:
    """A^T d in single precision with the bits of the ascending observation sum; flat float32."""
    m = table.mesh
    nx, ny, nz = m.nx, m.ny, m.nz
    out = np.empty(m.n_cells, dtype=np.float32)
    work = float(m.n_observations) * m.n_cells
    small = work <= _SMALL_WORK
    threads = 1 if small else _threads_for(work, threads)
    ext = _ext_library()
    tasks: List[Callable[[], None]] = []
    if ext is None:
        # Without the second library: each layer a forward product over its mirror.
        mirror = mirrored_layers(table).reshape(nz, -1)
        for cz in range(nz):
            tasks.extend(_product_tasks(mirror[cz], data_flat, out[cz * nx * ny:(cz + 1) * nx * ny],
                                        nx, ny, 1, [range(ny)]))
    else:
        tp, dp, op_ = float_pointer(table.flat), float_pointer(data_flat), float_pointer(out)
        mirror_size = (2 * nx - 1) * (2 * ny - 1)
        if small:
            work_buffer = np.empty(mirror_size, dtype=np.float32)
            wp = float_pointer(work_buffer)
            tasks.append(lambda: ext.gf_adjoint_layers(tp, dp, op_, nx, ny, nz, 0, nz, wp))
        else:
            # Each task mirrors its layers, one after another, into a buffer of its own.
            def task(layers, r):
                def run():
                    own = float_pointer(np.empty(mirror_size, dtype=np.float32))
                    for cz in layers:
                        ext.gf_adjoint_rows(tp, dp, op_, nx, ny, nz, cz, r.start, r.stop, own)
                return run
            tasks.extend(task(layers, r) for layers, r in _adjoint_split(nx, ny, nz, threads))
    run_tasks(tasks, threads, label="adjoint", progress=progress, inline=small)
    return out


def _accurate_work(ext, nx: int, ny: int) -> int:
    length = int(ext.gf_accurate_sum_work(nx, ny))
    if length < 0:
        raise InvalidInputError(f"a {nx} x {ny} mesh is too large for the accurate products' scratch")
    return length


def forward_accurate(table, model_flat: np.ndarray, threads: int, progress=None) -> np.ndarray:
    """data = A model by the accurate sums (float32 blocks carried into float64); flat float64."""
    m = table.mesh
    nx, ny, nz = m.nx, m.ny, m.nz
    ext = _ext_library()
    out = np.empty(m.n_observations, dtype=np.float64)
    work = _forward_work(m, model_flat)
    small = work <= _SMALL_WORK
    threads = 1 if small else _threads_for(work, threads)
    ranges = [range(ny)] if small else _split_rows(ny, float(nx) * m.n_cells, 1, threads)
    length = _accurate_work(ext, nx, ny)
    tp, mp, dp = float_pointer(table.flat), float_pointer(model_flat), double_pointer(out)

    def task(r):
        def run():
            scratch = np.empty(length, dtype=np.float32)  # each task its own
            ext.gf_forward_rows_accurate(tp, mp, dp, nx, ny, nz, r.start, r.stop, float_pointer(scratch))
        return run
    run_tasks([task(r) for r in ranges], threads, label="forward",
              progress=progress, inline=small)
    return out


def adjoint_accurate(table, data_flat: np.ndarray, threads: int, progress=None) -> np.ndarray:
    """A^T d by the accurate sums; flat float64."""
    m = table.mesh
    nx, ny, nz = m.nx, m.ny, m.nz
    ext = _ext_library()
    out = np.empty(m.n_cells, dtype=np.float64)
    work = float(m.n_observations) * m.n_cells
    small = work <= _SMALL_WORK
    threads = 1 if small else _threads_for(work, threads)
    length = _accurate_work(ext, nx, ny)
    tp, dp, op_ = float_pointer(table.flat), float_pointer(data_flat), double_pointer(out)

    def task(cz0, cz1, r):
        def run():
            scratch = np.empty(length, dtype=np.float32)
            ext.gf_adjoint_rows_accurate(tp, dp, op_, nx, ny, nz, cz0, cz1, r.start, r.stop,
                                         float_pointer(scratch))
        return run
    if small:
        tasks = [task(0, nz, range(0, ny))]
    else:
        tasks = [task(layers.start, layers.stop, r) for layers, r in _adjoint_split(nx, ny, nz, threads)]
    run_tasks(tasks, threads, label="adjoint", progress=progress, inline=small)
    return out


# ----------------------------------------------------------------------------
# The FFT products (gravity_forward._fft).

from .fft import (SPECTRA, adjoint_fft, available_memory, cached_fft_bytes,  # noqa: E402,F401
                   check_fft_memory, fft_grid, fft_memory, forward_fft, mib as _mib)


# ----------------------------------------------------------------------------
# The public products.

def _spectrum(spectrum) -> str:
    from .fft import spectrum_type
    return spectrum_type(spectrum).name


def forward(table, model, *, method: Optional[str] = None, threads=None, progress=None,
            spectrum: str = "complex128") -> np.ndarray:
    """Data (ny, nx) of a model: float64 for "accurate" and "fft", float32 for "float32".

    ``method`` None: "accurate", or "fft" on the largest meshes (resolve_method).

    ``spectrum``: what the FFT product keeps of the table, "complex128" or
    "complex64" (half the memory, within 1e-6 of the peak in place of 1e-9).
    """
    m = table.mesh
    method = resolve_method(m, method, table)
    spectrum = _spectrum(spectrum)
    threads = thread_count(threads)
    if method == "float32":
        flat = model_array(m, model)
        return forward_exact(table, flat, threads, progress).reshape(m.data_shape)
    if method == "accurate":
        flat = model_array(m, model)
        return forward_accurate(table, flat, threads, progress).reshape(m.data_shape)
    # The FFT product counts the values that are not finite as it reads the
    # model, and refuses it with the same message: no pass of its own here.
    flat = model_array(m, model, dtype=np.float64, finite=False)
    return forward_fft(table, flat, threads, spectrum).reshape(m.data_shape)


def adjoint(table, data, *, method: Optional[str] = None, threads=None, progress=None,
            spectrum: str = "complex128") -> np.ndarray:
    """A^T d, shaped (nz, ny, nx): float64 for "accurate" and "fft", float32 for "float32"."""
    m = table.mesh
    method = resolve_method(m, method, table)
    spectrum = _spectrum(spectrum)
    threads = thread_count(threads)
    if method == "float32":
        flat = data_array(m, data)
        return adjoint_exact(table, flat, threads, progress).reshape(m.model_shape)
    if method == "accurate":
        flat = data_array(m, data)
        return adjoint_accurate(table, flat, threads, progress).reshape(m.model_shape)
    flat = data_array(m, data, dtype=np.float64)
    return adjoint_fft(table, flat, threads, spectrum).reshape(m.model_shape)


def _window_sums(values: np.ndarray, nx: int, ny: int) -> np.ndarray:
    """For each cell (cy, cx): the sum of values[ox - cx + nx-1, oy - cy + ny-1] over every point.

    ``values`` is one layer of squares, (2nx-1, 2ny-1), finite. The window of
    a cell is an nx x ny block of the layer; summed-area sums in float64.
    """
    s = np.zeros((values.shape[0] + 1, values.shape[1] + 1))
    np.cumsum(values, axis=0, out=s[1:, 1:])
    np.cumsum(s[1:, 1:], axis=1, out=s[1:, 1:])
    # Cell cx reads x offset slots nx-1-cx .. 2nx-2-cx, cell cy y slots ny-1-cy .. 2ny-2-cy.
    x0 = nx - 1 - np.arange(nx)
    y0 = ny - 1 - np.arange(ny)
    x1, y1 = x0 + nx, y0 + ny
    sums = (s[np.ix_(x1, y1)] - s[np.ix_(x0, y1)] - s[np.ix_(x1, y0)] + s[np.ix_(x0, y0)])
    return sums.T  # (cy, cx)


def sensitivity_diagonal(table) -> np.ndarray:
    """diag(A^T A): for each cell the sum of its squared elements over all points; (nz, ny, nx) float64.

    Each element is squared in float64 (exactly) and the squares of a cell's
    nx x ny window of the table are added by summed-area differences, so
    the cost is that of the table, not of A. Windows with a NaN entry give
    NaN, windows with an infinite (and no NaN) entry give +inf.
    """
    m = table.mesh
    nx, ny, nz = m.nx, m.ny, m.nz
    out = np.empty(m.model_shape)
    for cz in range(nz):
        layer = table.array[:, :, cz].astype(np.float64)
        finite = np.isfinite(layer)
        squares = np.where(finite, layer, 0.0) ** 2
        out[cz] = _window_sums(squares, nx, ny)
        if not finite.all():
            nan = _window_sums(np.isnan(layer).astype(np.float64), nx, ny) > 0.5
            inf = _window_sums(np.isinf(layer).astype(np.float64), nx, ny) > 0.5
            out[cz][inf] = np.inf
            out[cz][nan] = np.nan
    return out


def dense_matrix(table, *, dtype=np.float64, limit_bytes: Optional[int] = None) -> np.ndarray:
    """The sensitivity matrix A, (nx*ny, nx*ny*nz): element (row, col) is entry (ox-cx, oy-cy, cz).

    Only for small meshes: raises InsufficientMemoryError when the matrix
    would not fit ``limit_bytes`` (default: the memory available).
    """
    m = table.mesh
    nx, ny, nz = m.nx, m.ny, m.nz
    need = m.n_observations * m.n_cells * np.dtype(dtype).itemsize
    if limit_bytes is None:
        limit_bytes = available_memory()
    if limit_bytes is not None and need > limit_bytes:
        raise InsufficientMemoryError(
            f"the dense matrix of this {nx} x {ny} x {nz} mesh needs {_mib(need)}, more than "
            f"the {_mib(limit_bytes)} available; the products never form it")
    # A[(oy, ox), (cz, cy, cx)] = table[ox - cx + nx-1, oy - cy + ny-1, cz], with
    # broadcast index arrays, so that only the matrix itself is allocated.
    ox, oy = np.arange(nx), np.arange(ny)
    i = (ox[None, :, None, None, None] - ox[None, None, None, None, :]) + (nx - 1)
    j = (oy[:, None, None, None, None] - oy[None, None, None, :, None]) + (ny - 1)
    k = np.arange(nz)[None, None, :, None, None]
    table_array = table.array if dtype == np.float32 else table.array.astype(dtype)
    return np.asarray(table_array[i, j, k], dtype=dtype).reshape(m.n_observations, m.n_cells)


# ----------------------------------------------------------------------------
# The scipy operator.

def linear_operator(table, method: str = "auto", *, threads=None):
    """A as a ``scipy.sparse.linalg.LinearOperator`` of shape (nx*ny, nx*ny*nz).

    Vectors are flat, in the library's orderings (model: cell index order;
    data: observation index order). ``matvec`` is the forward product,
    ``rmatvec`` the adjoint, ``matmat``/``rmatmat`` apply them column by
    column. dtype is float32 for "float32", float64 for "accurate" and "fft".
    The operator is the package's one adapter
    (:class:`~gravity_forward.operators.linear.LinearOperatorAdapter`) of the
    table's :class:`~gravity_forward.operators.regular.operator.TableOperator`.
    """
    from .operator import TableOperator
    op = TableOperator(table, method=method)
    try:
        from ..linear import LinearOperatorAdapter
    except ImportError:
        from ...errors import MissingDependencyError
        raise MissingDependencyError("KernelTable.operator needs scipy (apt-get install python3-scipy); "
                                     "the products forward() and adjoint() do not") from None
    return LinearOperatorAdapter(op, threads=thread_count(threads))
