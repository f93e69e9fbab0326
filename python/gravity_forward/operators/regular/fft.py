"""The FFT products: the table's layers as 2-D convolution kernels, in float64, on every core.

Layer k of the table, as a grid over (y offset, x offset), is zero-embedded
in a grid of Ly x Lx >= (2ny-1) x (2nx-1) points and transformed once (real
input, half spectrum); a forward product is then, per layer, one real 2-D
transform of the model layer, a multiply by the layer's spectrum and a sum
over layers, and one inverse transform in the end. Every point of the
circular convolution that is read is free of wrap-around, so the result is
the dense product up to the transforms' rounding.

Where the time goes, and what is done about it:

* the transforms: scipy.fft (pocketfft) on real input, with ``workers`` on
  every core, writing into arrays kept with the spectrum (a fresh batch
  of spectra cost its page faults and its release every call); the
  forward transforms along x only the model's rows, the other rows being
  kept as the transform of a zero row; numpy.fft where scipy is missing
  (one core);
* the table's layers: gathered from the table's layout (layer fastest) a
  tile of x offsets at a time on every core, into a padded grid that is
  zeroed once, so that no strided copy of the whole table is made;
* the model's layers: copied into padded grids that are zeroed once and
  kept with the transforms, so a product does no zero-fill;
* the multiply and the sum over layers: split by rows of the spectrum over
  the cores, a fixed chunk of rows per call, each chunk summed while it is
  in the cache (numpy releases the GIL in both); a batch's multiply runs
  with the next batch's copy in one run of the task runner.

At 400 x 400 x 30 on 15 threads the row steps run at memory speed (the
machine's memory gives about 1.6 times one thread's bandwidth from four
threads on), so they, not the transforms, bound the thread scaling.

Accuracy: the products are within 1e-9 of the largest value of the float64
dense product over the same float32 table (tested); with the spectrum kept
in complex64 (``spectrum="complex64"``, half the memory), within 1e-6 of it
(tested; measured 1.3e-8 on random models up to 200 x 200 x 20: each
spectral value is rounded once to 2^-24 of itself, and those errors, of
random sign, add up over the layers and frequencies roughly as a square
root, so the bound keeps a wide margin for larger meshes).

The streamed forward (:func:`forward_streamed`) never holds the table or
its spectrum whole: it fills one layer of the table (on every core, with
the table's bits), transforms it, adds its product to the running sum and
drops it, so its memory is a few grids whatever the number of layers.
"""

from __future__ import annotations

import os
import threading
import weakref
from typing import Optional

import numpy as np

from ...errors import InsufficientMemoryError, InvalidInputError

#: Spectrum types the FFT products keep: complex128 (the default) or
#: complex64 (half the memory, within 1e-6 of the peak).
SPECTRA = ("complex128", "complex64")

# Bytes of padded float64 grid a batch of layers takes at most: small grids
# go many layers to a transform call, large ones one or two.
_BATCH_BYTES = 1 << 26
# Rows of the spectrum per multiply-and-sum call (and per task, at least):
# on 15 threads chunks of 16 rows (of 13 layers of 800 x 401 values) took
# twice as long as chunks of 32, their many short calls queueing on the
# GIL; below _SMALL_GRID points the gather stays on the caller's thread.
_ROWS_PER_TASK = 32
_SMALL_GRID = 1 << 16
# Values (complex or real) a thread of the row-split steps gets at least.
# These steps run at memory speed, and waking a helper costs tens of
# microseconds, far more on a loaded machine: measured on 15 cores, the
# multiply of 200 x 101 x 10 values took 0.6 ms on one thread and 2.7 ms
# split over 15; split over 4 it only gains from about 1.6 million values.
_VALUES_PER_THREAD = 400_000
# Grid points per worker of a transform call (all its layers together): at
# 200 x 200 x 10 points more workers than three gained nothing.
_POINTS_PER_WORKER = 1 << 17
# x offsets per gather tile: a tile of the table (tile x (2ny-1) x layers
# floats) stays in the cache while it is transposed.
_GATHER_TILE = 32
_GATHER_LAYERS = 16


# ----------------------------------------------------------------------------
# Transforms and grids.

def fft_module():
    """scipy.fft (threaded through ``workers``) if present, else numpy.fft."""
    try:
        import scipy.fft as sfft
        return sfft, True
    except ImportError:  # pragma: no cover - scipy is optional
        return np.fft, False


def fast_length(n: int) -> int:
    fft, is_scipy = fft_module()
    if is_scipy:
        return int(fft.next_fast_len(n, real=True))
    length = 1  # numpy: powers of two only
    while length < n:
        length *= 2
    return length


def fft_grid(mesh):
    """(Ly, Lx): the transform grid of a mesh, at least (2ny-1) x (2nx-1)."""
    return fast_length(2 * mesh.ny - 1), fast_length(2 * mesh.nx - 1)


def spectrum_type(spectrum) -> np.dtype:
    if not isinstance(spectrum, str) or spectrum not in SPECTRA:
        raise InvalidInputError(f"spectrum must be 'complex128' or 'complex64', got {spectrum!r}")
    return np.dtype(spectrum)


def _batch(grid, layers: int) -> int:
    """Layers transformed together: as many as fit _BATCH_BYTES of padded grid, at least one."""
    return max(1, min(layers, _BATCH_BYTES // (grid[0] * grid[1] * 8)))


def fft_memory(mesh, spectrum: str = "complex128") -> int:
    """Bytes of the transformed table that the FFT products keep for a kernel table.

    One half spectrum of Ly x (Lx/2 + 1) values per layer, complex128 (16
    bytes) or complex64 (8 bytes).
    """
    ly, lx = fft_grid(mesh)
    return mesh.nz * ly * (lx // 2 + 1) * spectrum_type(spectrum).itemsize


def work_memory(mesh) -> int:
    """Bytes a product needs beside the kept spectrum: a batch's padded rows, their two steps of
    transforms and inverse rows, the adjoint's data grid and its spectrum, and the sum."""
    grid = fft_grid(mesh)
    return _work_bytes(grid, _batch(grid, mesh.nz), mesh.ny)


def available_memory() -> Optional[int]:
    """Bytes of memory available to new allocations (MemAvailable), or None when unknown."""
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):  # pragma: no cover
        return None


def mib(n: float) -> str:
    return f"{n / 2 ** 20:.1f} MiB" if n < 2 ** 30 else f"{n / 2 ** 30:.2f} GiB"


def check_fft_memory(mesh, *, available: Optional[int] = None, spectrum: str = "complex128") -> int:
    """Bytes the FFT products need on ``mesh``; raise InsufficientMemoryError if they will not fit."""
    ly, lx = fft_grid(mesh)
    kept = fft_memory(mesh, spectrum)
    need = kept + work_memory(mesh)
    if available is None:
        available = available_memory()
    if available is not None and need > available:
        raise InsufficientMemoryError(
            f"the FFT product of this {mesh.nx} x {mesh.ny} x {mesh.nz} mesh needs {mib(need)} "
            f"(a kept {ly} x {lx} transform per layer, {mib(kept)}, and its work space), but only "
            f"{mib(available)} are available; use method='accurate', which needs no more than the "
            "table, spectrum='complex64' (half the transforms), or the streamed forward "
            "(forward --stream), which needs neither")
    return need


# ----------------------------------------------------------------------------
# Work on threads.

def _parallel(tasks, threads: int) -> None:
    """Run ``tasks`` (callables) on up to ``threads`` threads; inline when one is enough."""
    if threads <= 1 or len(tasks) <= 1:
        for task in tasks:
            task()
        return
    from ...runtime.cancel import run_tasks
    run_tasks(lambda n: tasks[n](), len(tasks), threads=min(threads, len(tasks)))


def _row_blocks(rows: int, threads: int, points: int):
    """Row ranges splitting a step of ``points`` values: a thread per _VALUES_PER_THREAD at most.

    The cuts fall on multiples of _ROWS_PER_TASK rows, so that a block is a
    whole number of the chunks :func:`_multiply_sum` multiplies one by one.
    """
    pieces = min(threads, rows // _ROWS_PER_TASK, points // _VALUES_PER_THREAD)
    if pieces <= 1:
        return [(0, rows)]
    chunks = -(-rows // _ROWS_PER_TASK)
    edges = [min(rows, chunks * p // pieces * _ROWS_PER_TASK) for p in range(pieces + 1)]
    return [(a, b) for a, b in zip(edges, edges[1:]) if b > a]


def _workers(threads: int, points: int) -> dict:
    """The transforms' ``workers`` for a call over ``points`` grid points: one per _POINTS_PER_WORKER,
    at most ``threads`` (scipy only). A thread of the transforms costs more than a small grid's transform.
    """
    return {"workers": max(1, min(threads, points // _POINTS_PER_WORKER))} if fft_module()[1] else {}


# The transforms scipy.fft's functions make, called with an ``out``: the
# products write into arrays they keep, where a fresh result of a batch
# (tens of MiB) cost its page faults and its release every call, more than
# the transform on many cores. The same calls and normalisations as
# scipy.fft's rfft2, ifft and irfft, so the same bits; those functions where
# the module is not there.
def _pocketfft():
    """scipy.fft's transforms module (imported when first needed, as scipy is), or None."""
    global _pocket
    if _pocket is False:
        try:
            from scipy.fft._pocketfft import pypocketfft as module
        except ImportError:  # pragma: no cover - scipy missing or reorganised
            module = None
        _pocket = module
    return _pocket


_pocket = False


def _transform(grids: np.ndarray, threads: int, out: Optional[np.ndarray] = None) -> np.ndarray:
    """Half spectra (L, Ly, Lx/2+1) of padded real grids (L, Ly, Lx), into ``out`` when given.

    The grids are the caller's, zeroed once and written in their corner
    only: the transforms' own padding (their ``s`` or ``n``) copies the
    whole input on one core each call, which costs more than the transform.
    """
    workers = _workers(threads, grids.size)
    if out is not None and _pocketfft() is not None:
        return _pocket.r2c(grids, (grids.ndim - 2, grids.ndim - 1), True, 0, out, workers.get("workers", 1))
    fft, _ = fft_module()
    spectra = fft.rfft2(grids, axes=(-2, -1), **workers)
    if out is None:
        return spectra
    out[...] = spectra
    return out


def _transform_top(rows: np.ndarray, lines: np.ndarray, out: np.ndarray, threads: int) -> np.ndarray:
    """Half spectra ``out`` (L, Ly, Lx/2+1) of grids (L, Ly, Lx) whose first R rows are ``rows``
    (L, R, Lx) and whose other rows are zero: :func:`_transform`'s bits, without its work on the zero rows.

    The transform along x of every row, then along y of every column:
    ``lines`` (L, Ly, Lx/2+1) holds the first step, its rows from R the
    transform of a zero row, set by the caller once (what the whole-grid
    transform has there, signed zeros and all).
    """
    count, top, lx = rows.shape
    workers = _workers(threads, count * lines.shape[1] * lx).get("workers", 1)
    if _pocketfft() is None:  # pragma: no cover - scipy missing or reorganised
        grids = np.zeros((count, lines.shape[1], lx))
        grids[:, :top] = rows
        return _transform(grids, threads, out=out)
    _pocket.r2c(rows, (2,), True, 0, lines[:, :top], workers)
    return _pocket.c2c(lines, (1,), True, 0, out, workers)


def _inverse_window(spectrum: np.ndarray, grid, rows: slice, columns: slice, threads: int,
                    real: Optional[np.ndarray] = None) -> np.ndarray:
    """The real grid whose half spectrum is ``spectrum`` (Ly, Lx/2+1), at ``rows`` x ``columns`` only.

    The inverse along y on every column, then along x on the wanted rows only.
    With ``real`` (..., rows, Lx), a kept array: ``spectrum`` is overwritten by
    the first step and the second writes into ``real``; a view of it returned.
    """
    kw = _workers(threads, spectrum.size * 2)
    if real is not None and _pocketfft() is not None:
        w = kw.get("workers", 1)
        _pocket.c2c(spectrum, (spectrum.ndim - 2,), False, 2, spectrum, w)
        _pocket.c2r(spectrum[..., rows, :], (spectrum.ndim - 1,), grid[1], False, 2, real, w)
        return real[..., columns]
    fft, _ = fft_module()
    lines = fft.ifft(spectrum, axis=-2, **kw)[..., rows, :]
    full = fft.irfft(lines, n=grid[1], axis=-1, **kw)
    if real is None:
        return full[..., columns]
    real[...] = full
    return real[..., columns]


def _gather_layers(layers_xyk: np.ndarray, out: np.ndarray, threads: int) -> None:
    """out[l, j, i] = layers_xyk[i, j, l], for a (X, Y, L) view of the table's layout.

    Tile by tile of x offsets, so that each tile of the table is read once,
    in its own order, while it is in the cache.
    """
    nxo = layers_xyk.shape[0]
    count = layers_xyk.shape[2]
    nyo = layers_xyk.shape[1]
    tile = _GATHER_TILE

    def task(i0):
        i1 = min(nxo, i0 + tile)
        out[:count, :nyo, i0:i1] = layers_xyk[i0:i1].transpose(2, 1, 0)
    tasks = [lambda i0=i0: task(i0) for i0 in range(0, nxo, tile)]
    _parallel(tasks, threads if layers_xyk.size >= _SMALL_GRID else 1)


def _multiply_sum(acc: Optional[np.ndarray], spectra: np.ndarray, kernel: np.ndarray, threads: int,
                  out: Optional[np.ndarray] = None) -> None:
    """acc += sum over l of spectra[l] * kernel[l]; see :func:`_multiply_sum_tasks`."""
    _parallel(_multiply_sum_tasks(acc, spectra, kernel, threads, out), threads)


def _multiply_sum_tasks(acc: Optional[np.ndarray], spectra: np.ndarray, kernel: np.ndarray, threads: int,
                        out: Optional[np.ndarray] = None) -> list:
    """Tasks making acc += sum over l of spectra[l] * kernel[l].

    With ``out``: out[l] = spectra * conj(kernel[l]) instead. Split by rows of
    the half spectrum into one block per thread, each a few numpy calls over
    all its layers at once (small calls would queue on the GIL). Each value
    is summed over the layers in their order whatever the split, and the
    products are made a chunk of _ROWS_PER_TASK rows per call at fixed rows:
    numpy's complex multiply rounds differently in its loops (some fuse the
    multiply and the add) and picks one by the operands' length, alignment
    and overlap, so a call over a block of another size could give other
    bits. So the result is the same at every thread count.
    """
    rows = spectra.shape[-2]
    chunk = _ROWS_PER_TASK

    def task(r0, r1):
        # Chunk by chunk, the forward's products into a chunk of scratch
        # and summed while they are in the cache.
        products = None if out is not None else np.empty((spectra.shape[0], chunk, spectra.shape[-1]),
                                                         dtype=np.complex128)
        for c0 in range(r0, r1, chunk):
            c1 = min(r1, c0 + chunk)
            if out is not None:
                block = out[:, c0:c1]
                np.conjugate(kernel[:, c0:c1], out=block)
                block *= spectra[c0:c1]
            else:
                block = products[:, :c1 - c0]
                np.multiply(spectra[:, c0:c1], kernel[:, c0:c1], out=block)
                acc[c0:c1] += block.sum(axis=0)
    blocks = _row_blocks(rows, threads, spectra.shape[-1] * rows * max(1, kernel.shape[0]))
    return [lambda a=a, b=b: task(a, b) for a, b in blocks]


def _run_passes(passes, threads: int) -> None:
    """Run lists of tasks one list after the other, in one run of the task runner.

    A task of a pass waits until every task of the pass before has ended: the
    runner starts tasks in order, so those have all started on other threads
    and the wait ends (or the run has stopped, which the wait watches).
    One run instead of one per step, as starting a run on 15 threads costs a
    millisecond or more (a helper woken per thread, each let take the
    interpreter lock), as much as a step. A pass of one task (a transform,
    which has its own workers) keeps the other threads waiting.
    """
    tasks = [task for tasks_of_pass in passes for task in tasks_of_pass]
    widest = max(len(t) for t in passes)
    if threads <= 1 or widest <= 1:
        for task in tasks:
            task()
        return
    from ...runtime.cancel import Abandoned, current_stop, run_tasks
    counts = [len(t) for t in passes]
    done = [0] * len(passes)
    cond = threading.Condition()
    pass_of = [p for p, count in enumerate(counts) for _ in range(count)]

    def task(n):
        p = pass_of[n]
        if p:
            with cond:
                while done[p - 1] < counts[p - 1]:
                    stop = current_stop()
                    if stop is not None and stop.is_set():
                        raise Abandoned()
                    cond.wait(0.05)
        tasks[n]()
        with cond:
            done[p] += 1
            if done[p] == counts[p]:
                cond.notify_all()
    run_tasks(task, len(tasks), threads=min(threads, widest))


def _copy_rows(dst: np.ndarray, src: np.ndarray, threads: int) -> None:
    """dst[...] = src for (L, rows, columns) arrays, widened where they differ, by rows on the threads."""
    _parallel(_copy_tasks(dst, src, threads), threads)


def _copy_tasks(dst: np.ndarray, src: np.ndarray, threads: int) -> list:
    blocks = _row_blocks(src.shape[-2], threads, src.size)
    return [lambda a=a, b=b: np.copyto(dst[:, a:b], src[:, a:b]) for a, b in blocks]


def _converted(block: np.ndarray, dtype, threads: int) -> np.ndarray:
    """``block`` (L, rows, columns) as ``dtype``, converted by rows on the threads."""
    out = np.empty(block.shape, dtype=dtype)
    blocks = _row_blocks(block.shape[-2], threads, block.size)
    _parallel([lambda a=a, b=b: np.copyto(out[:, a:b], block[:, a:b]) for a, b in blocks], threads)
    return out


# ----------------------------------------------------------------------------
# The kept spectrum of a table.

class FFTCache:
    """The zero-embedded, transformed layers of one kernel table, and the padded grids of its products."""

    def __init__(self, table, threads: int, spectrum: str = "complex128"):
        mesh = table.mesh
        dtype = spectrum_type(spectrum)
        check_fft_memory(mesh, spectrum=spectrum)
        self.grid = ly, lx = fft_grid(mesh)
        self.batch = _batch(self.grid, mesh.nz)
        nz = mesh.nz
        grids = np.zeros((self.batch, ly, lx))
        view = table.array  # (2nx-1, 2ny-1, nz), layer fastest
        xo, yo = 2 * mesh.nx - 1, 2 * mesh.ny - 1
        # Layers gathered per pass over the table: 16 floats of each (i, j)
        # are one cache line, so a pass reads the table's lines once for all
        # of them (a pass per batch of transforms would read them again and
        # again); a whole number of transform batches.
        gathered = self.batch * max(1, _GATHER_LAYERS // self.batch)
        stage = np.empty((min(nz, gathered), yo, xo), dtype=np.float32)
        # One block of spectra per batch of layers, as the transform returns
        # it: no copy into one array (whose pages one thread would touch).
        blocks = []
        for g0 in range(0, nz, gathered):
            g1 = min(nz, g0 + gathered)
            _gather_layers(view[:, :, g0:g1], stage, threads)
            for k0 in range(g0, g1, self.batch):
                k1 = min(g1, k0 + self.batch)
                _copy_rows(grids[:k1 - k0, :yo, :xo], stage[k0 - g0:k1 - g0], threads)
                block = _transform(grids[:k1 - k0], threads)
                blocks.append(block if block.dtype == dtype else _converted(block, dtype, threads))
                del block
        del stage
        self.blocks = blocks
        self.nbytes = sum(b.nbytes for b in blocks)
        del grids
        self._shape = (mesh.nx, mesh.ny)
        # The arrays of the products, made once and reused call after call
        # (fresh ones cost their page faults and their release each call);
        # one set per product running at once.
        self._free = []
        self._lock = threading.Lock()

    def take_work(self) -> "_Work":
        with self._lock:
            if self._free:
                return self._free.pop()
        return _Work(self.grid, self.batch, *self._shape)

    def give_work(self, work: "_Work") -> None:
        with self._lock:
            self._free.append(work)


class _Work:
    """The arrays of one FFT product, written in place call after call.

    ``grids``: the model layers' rows padded to Lx, zeroed once (a product
    writes only the model's part); ``lines``: their transforms along x, the
    rows from ny those of a zero row, set once; ``spectra``: the layers'
    transforms, or the adjoint's products; ``real``: the inverse transforms'
    wanted rows; ``data_grid``: the adjoint's data, always at the same place
    of a grid zeroed once; ``data_spectrum`` its transform; ``acc`` the
    forward's sum.
    """

    def __init__(self, grid, batch: int, nx: int, ny: int):
        ly, lx = grid
        half = lx // 2 + 1
        self.grids = np.zeros((batch, ny, lx))
        self.lines = np.empty((batch, ly, half), dtype=np.complex128)
        if _pocketfft() is not None and ly > ny:
            _pocket.r2c(np.zeros((1, lx)), (1,), True, 0, self.lines[0, ny:ny + 1], 1)
            self.lines[:, ny:] = self.lines[0, ny]
        self.spectra = np.empty((batch, ly, half), dtype=np.complex128)
        self.real = np.empty((batch, ny, lx))
        self.data_grid = np.zeros((1, ly, lx))
        self.data_spectrum = np.empty((1, ly, half), dtype=np.complex128)
        self.acc = np.empty((ly, half), dtype=np.complex128)


def _work_bytes(grid, batch: int, ny: int) -> int:
    ly, lx = grid
    half = ly * (lx // 2 + 1) * 16
    return batch * (2 * ny * lx * 8 + 2 * half) + ly * lx * 8 + 2 * half


_cache_lock = threading.Lock()
# Each table's transformed layers, for as long as the table lives. Kept beside
# the table rather than in it, so that a pickled or copied table (sent to
# another process, say) does not carry them.
_caches: "weakref.WeakKeyDictionary" = weakref.WeakKeyDictionary()


def cache_of(table, threads: int, spectrum: str = "complex128") -> FFTCache:
    with _cache_lock:
        caches = _caches.get(table)
        if caches is None:
            caches = _caches[table] = {}
        cache = caches.get(spectrum)
        if cache is None:
            cache = caches[spectrum] = FFTCache(table, threads, spectrum)
        return cache


def cached_fft_bytes(table) -> int:
    """Bytes of FFT transforms kept for ``table`` (0 before its first FFT product)."""
    caches = _caches.get(table)
    return sum(c.nbytes for c in caches.values()) if caches else 0


# ----------------------------------------------------------------------------
# The products.

# Each product is one run of the task runner (:func:`_run_passes`): the
# transforms are tasks of their own, and a batch's row-split step runs with
# the next batch's where they touch different arrays (a batch's multiply
# with the next one's copy, the adjoint's copy of a batch with the next
# one's multiply). After an interrupt the work arrays are not given back: a
# task may still be writing into them.

def forward_fft(table, model_flat: np.ndarray, threads: int, spectrum: str = "complex128") -> np.ndarray:
    """data = A model by FFT, in float64; flat."""
    m = table.mesh
    nx, ny, nz = m.nx, m.ny, m.nz
    cache = cache_of(table, threads, spectrum)
    model = model_flat.reshape(nz, ny, nx)
    work = cache.take_work()
    grids, lines, spectra, acc = work.grids, work.lines, work.spectra, work.acc
    acc.fill(0.0)
    batches = [(k0, min(nz, k0 + cache.batch)) for k0 in range(0, nz, cache.batch)]
    passes = []
    for b, (k0, k1) in enumerate(batches):
        copy = _copy_tasks(grids[:k1 - k0, :, :nx], model[k0:k1], threads)
        if b:
            passes[-1] += copy
        else:
            passes.append(copy)
        count = k1 - k0
        passes.append([lambda count=count: _transform_top(grids[:count], lines[:count], spectra[:count], threads)])
        passes.append(_multiply_sum_tasks(acc, spectra[:count], cache.blocks[b], threads))
    _run_passes(passes, threads)
    # Observation (ox, oy) is the full convolution at (oy + ny-1, ox + nx-1).
    window = _inverse_window(acc, cache.grid, slice(ny - 1, 2 * ny - 1), slice(nx - 1, 2 * nx - 1),
                             threads, real=work.real[0])
    data = np.array(window).reshape(-1)
    cache.give_work(work)
    return data


def adjoint_fft(table, data_flat: np.ndarray, threads: int, spectrum: str = "complex128") -> np.ndarray:
    """A^T d by FFT, in float64; flat."""
    m = table.mesh
    nx, ny, nz = m.nx, m.ny, m.nz
    cache = cache_of(table, threads, spectrum)
    out = np.empty((nz, ny, nx))
    work = cache.take_work()
    # The data placed at (ny-1, nx-1) of the grid: the circular cross-correlation
    # with a layer's kernel then holds cell (cx, cy) at (cy, cx), and the
    # aliases of the wrap-around land where the data are zero.
    work.data_grid[0, ny - 1:2 * ny - 1, nx - 1:2 * nx - 1] = data_flat.reshape(ny, nx)
    spectrum_of_data = work.data_spectrum[0]
    product, real = work.spectra, work.real
    passes = [[lambda: _transform(work.data_grid, threads, out=work.data_spectrum)], []]
    for b, k0 in enumerate(range(0, nz, cache.batch)):
        k1 = min(nz, k0 + cache.batch)
        count = k1 - k0
        passes[-1] += _multiply_sum_tasks(None, spectrum_of_data, cache.blocks[b], threads, out=product[:count])
        passes.append([lambda count=count: _inverse_window(product[:count], cache.grid, slice(0, ny), slice(0, nx),
                                                           threads, real=real[:count])])
        passes.append(_copy_tasks(out[k0:k1], real[:count, :, :nx], threads))
    _run_passes(passes, threads)
    cache.give_work(work)
    return out.reshape(-1)


# ----------------------------------------------------------------------------
# The streamed forward.

def streamed_memory(mesh) -> int:
    """Bytes the streamed forward needs: a layer of the table, two padded grids, three half spectra."""
    ly, lx = fft_grid(mesh)
    return ((2 * mesh.nx - 1) * (2 * mesh.ny - 1) * 4 + 2 * ly * lx * 8
            + 3 * ly * (lx // 2 + 1) * 16 + mesh.n_observations * 8)


def forward_streamed(mesh, model_flat: np.ndarray, *, kernel: str = "accurate",
                     gravitational_constant: str = "library", threads: int = 1,
                     progress=None) -> np.ndarray:
    """data = A model by FFT, one layer of the table at a time; float64, flat.

    The same float32 table entries as ``KernelTable(mesh, kernel=...,
    gravitational_constant=...)`` holds, and the arithmetic of
    :func:`forward_fft`, but the table and its spectrum never exist whole:
    layer by layer the table's entries are filled, transformed, multiplied
    into the running sum and dropped. ``model_flat`` is float64 in cell
    index order. A layer with entries that are not finite is refused.
    """
    from . import fill as _fill
    from ..constants import _TABLE_SCALE
    from ...runtime.progress import Progress
    nx, ny, nz = mesh.nx, mesh.ny, mesh.nz
    if (2 * nx - 1) * (2 * ny - 1) > 2 ** 31 - 1:
        raise InvalidInputError(
            f"one layer of the kernel table of this {nx} x {ny} mesh has {(2 * nx - 1) * (2 * ny - 1)} "
            "entries, more than a 32-bit index can address (2147483647)")
    need = streamed_memory(mesh)
    available = available_memory()
    if available is not None and need > available:
        raise InsufficientMemoryError(
            f"the streamed forward of this {nx} x {ny} x {nz} mesh needs {mib(need)}, but only "
            f"{mib(available)} are available")
    ly, lx = fft_grid(mesh)
    factor = mesh.data_factor
    scale = _TABLE_SCALE[gravitational_constant] * factor
    ratio = _TABLE_SCALE[gravitational_constant] / _TABLE_SCALE["library"] * factor
    model = model_flat.reshape(nz, ny, nx)
    layer = np.empty((2 * nx - 1) * (2 * ny - 1), dtype=np.float32)
    kernel_grid = np.zeros((1, ly, lx))
    model_grid = np.zeros((1, ly, lx))
    acc = np.zeros((ly, lx // 2 + 1), dtype=np.complex128)
    bar = Progress("forward (streamed)", nz, progress, unit="layer")
    done = 0
    try:
        for k in range(nz):
            if not model[k].any():
                done += 1
                bar.update(done)
                continue  # an empty layer adds nothing
            bad = _fill.fill_layers(layer, mesh, kernel, scale, k, k + 1, threads)  # counted by the fill
            if kernel == "formula" and ratio != 1.0:
                layer[:] = (layer.astype(np.float64) * ratio).astype(np.float32)
                bad = int(np.count_nonzero(~np.isfinite(layer)))  # the rescale may overflow
            if bad:
                raise InvalidInputError(
                    f"layer {k} of the kernel table has {bad} entries that are not finite (infinity or "
                    "NaN); an FFT product would spread them to every point: use the exact product")
            _gather_layers(layer.reshape(2 * nx - 1, 2 * ny - 1, 1), kernel_grid, threads)
            kernel_spectrum = _transform(kernel_grid, threads)
            model_grid[0, :ny, :nx] = model[k]
            model_spectrum = _transform(model_grid, threads)
            _multiply_sum(acc, model_spectrum, kernel_spectrum, threads)
            del kernel_spectrum, model_spectrum
            done += 1
            bar.update(done)
    finally:
        bar.close(done)
    del kernel_grid, model_grid, layer
    window = _inverse_window(acc, (ly, lx), slice(ny - 1, 2 * ny - 1), slice(nx - 1, 2 * nx - 1), threads)
    return np.ascontiguousarray(window).reshape(-1)


def stream_wanted(mesh, spectrum: str = "complex128", available: Optional[int] = None) -> bool:
    """Whether a forward on ``mesh`` should stream: the table and its kept spectrum would not fit."""
    if available is None:
        available = available_memory()
    if available is None:
        return False
    table = (2 * mesh.nx - 1) * (2 * mesh.ny - 1) * mesh.nz * 4
    return table + fft_memory(mesh, spectrum) + work_memory(mesh) > available


__all__ = ["SPECTRA", "fft_grid", "fft_memory", "check_fft_memory", "available_memory", "cached_fft_bytes",
           "forward_fft", "adjoint_fft", "forward_streamed", "streamed_memory", "stream_wanted"]
