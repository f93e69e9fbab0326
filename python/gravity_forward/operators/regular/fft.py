"""The FFT products: the table's layers as 2-D convolution kernels, in float64, on every core.

Layer k of the table, as a grid over (y offset, x offset), is zero-embedded
in a grid of Ly x Lx >= (2ny-1) x (2nx-1) points and transformed once (real
input, half spectrum); a forward product is then, per layer, one real 2-D
transform of the model layer, a multiply by the layer's spectrum and a sum
over layers, and one inverse transform in the end. Every point of the
circular convolution that is read is free of wrap-around, so the result is
the dense product up to the transforms' rounding.

How the products run, where the second library is there (src/ext/fft_rows*,
gf_fft_forward_run and gf_fft_adjoint_run in gravity_forward_ext.h):

* the table's layers: gathered from the table's layout (layer fastest) a
  tile of x offsets at a time on every core into padded grids zeroed once,
  transformed by scipy.fft with ``workers``, and kept split (real and
  imaginary parts apart), a block of 8 columns of the half spectrum per
  array, so that each column step reads its kernel as one stream;
* a product is one library call on each thread taking part (the task
  runner's threads, the interpreter lock released), the calls claiming
  the product's work items in order from a shared counter: by blocks of
  16 rows, the real transforms along x (the model's rows, widened and
  counted for values that are not finite on the way; the data's rows; the
  rows back), made by the library's own transform of two real rows at
  once; by blocks of 8 columns, the transforms along y with the multiply
  by the kernel's spectrum and the sum over a batch of layers (the
  adjoint: the conjugate multiply and the inverse), the block in the
  second-level cache. Each item waits for the items it reads from, so a
  batch's columns run beside the next batch's rows;
* the items are fixed by the mesh and every value is made by one item in a
  fixed order, so the bits are the same at every thread count.

Where the library's transform cannot take a length (a prime factor above
13), without the second library, and for the streamed forward, the
arithmetic runs on whole batches: scipy's transforms with ``workers`` and
the multiply and sum by rows on the threads (the library's row steps, or
numpy's; numpy.fft where scipy is missing, one core). Measured:
docs/performance.md.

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

import ctypes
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
# The same for the compiled row steps, whose calls cost no interpreter
# time while they run (measured on 15 cores at 400 x 400 x 30).
_COMPILED_VALUES = 1 << 17
# Tasks a thread of the compiled steps: on a shared machine a thread held
# back holds up the end of each pass; with several tasks a thread the others
# take its share.
_SLACK = 2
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


def _compiled_blocks(rows: int, threads: int, points: int):
    """Row ranges of a compiled row step of ``points`` values: a thread per _COMPILED_VALUES at most,
    up to _SLACK ranges a thread (a thread the machine holds back holds up the others less).

    Any cut gives the same bits there (each value is made alone), so the
    ranges are as even as whole rows go.
    """
    threads = max(1, min(threads, points // _COMPILED_VALUES))
    pieces = max(1, min(_SLACK * threads if threads > 1 else 1, rows))
    edges = [rows * p // pieces for p in range(pieces + 1)]
    return [(a, b) for a, b in zip(edges, edges[1:]) if b > a]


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


# The row steps in the second library (gf_fft_multiply_sum, gf_fft_conj_multiply,
# gf_fft_copy_rows): one call per block, the GIL released for its length.
_rows_lock = threading.Lock()
_rows_lib = None  # the second library, once looked up (False where it is missing)


def _row_steps():
    """The second library with the FFT row steps, or None where it is missing (numpy does them then)."""
    global _rows_lib
    if _rows_lib is None:
        with _rows_lock:
            if _rows_lib is None:
                try:
                    from ...runtime.library import ext_lib
                    lib = ext_lib()
                    lib.gf_fft_multiply_sum, lib.gf_fft_conj_multiply, lib.gf_fft_copy_rows  # present?
                    _rows_lib = lib
                except (ImportError, OSError, AttributeError):
                    _rows_lib = False
    return _rows_lib or None


def _strides(a: np.ndarray, dims: int = 3):
    """(address, layer stride, row stride) of a 3-D view in elements; None unless its rows are contiguous."""
    if a.ndim != dims or a.strides[-1] != a.itemsize:
        return None
    unit = a.itemsize
    if any(st % unit for st in a.strides):
        return None
    return (a.ctypes.data,) + tuple(st // unit for st in a.strides[:-1])


def _c_multiply_sum(lib, acc, spectra, kernel) -> bool:
    """acc (R, C) += sum over l of spectra[l] * kernel[l] ((L, R, C) each) in the second library."""
    s, k, a = _strides(spectra), _strides(kernel), _strides(acc, 2)
    if s is None or k is None or a is None or spectra.dtype != np.complex128 or acc.dtype != np.complex128:
        return False
    layers, rows, columns = spectra.shape
    lib.gf_fft_multiply_sum(s[0], s[1], s[2], k[0], int(kernel.dtype == np.complex64), k[1], k[2],
                            a[0], a[1], layers, rows, columns)
    return True


def _c_conj_multiply(lib, out, data, kernel) -> bool:
    """out[l] = data * conj(kernel[l]) ((R, C) data, (L, R, C) kernel and out) in the second library."""
    d, k, o = _strides(data, 2), _strides(kernel), _strides(out)
    if d is None or k is None or o is None or data.dtype != np.complex128 or out.dtype != np.complex128:
        return False
    layers, rows, columns = out.shape
    lib.gf_fft_conj_multiply(d[0], d[1], k[0], int(kernel.dtype == np.complex64), k[1], k[2],
                             o[0], o[1], o[2], layers, rows, columns)
    return True


def _c_copy(lib, dst, src) -> Optional[int]:
    """dst[...] = src ((L, R, C) float64 and float32 or float64) in the second library: the count
    of values that are not finite, or None where the arrays are not for it."""
    if dst.dtype != np.float64 or src.dtype not in (np.float32, np.float64) or not dst.flags.writeable:
        return None
    d, s = _strides(dst), _strides(src)
    if d is None or s is None or dst.shape != src.shape:
        return None
    if 0 in dst.shape:
        return 0
    layers, rows, columns = dst.shape
    return int(lib.gf_fft_copy_rows(s[0], int(src.dtype == np.float32), s[1], s[2], d[0], d[1], d[2],
                                    layers, rows, columns))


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

    lib = _row_steps()
    if lib is not None:
        # Compiled: each value's products summed over the layers in order,
        # then added; its bits do not depend on the rows of a block. Arrays
        # of another layout (never the products' own) go through numpy.
        def c_task(r0, r1):
            if out is not None:
                done = _c_conj_multiply(lib, out[:, r0:r1], spectra[r0:r1], kernel[:, r0:r1])
            else:
                done = _c_multiply_sum(lib, acc[r0:r1], spectra[:, r0:r1], kernel[:, r0:r1])
            if not done:
                task(r0, r1)
        blocks = _compiled_blocks(rows, threads, spectra.shape[-1] * rows * max(1, kernel.shape[0]))
        return [lambda a=a, b=b: c_task(a, b) for a, b in blocks]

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


def _copy_tasks(dst: np.ndarray, src: np.ndarray, threads: int, bad: Optional[list] = None) -> list:
    """Tasks copying src into dst by rows; with ``bad``, each appends its count of values that are
    not finite (counted as they are copied, on every thread)."""
    lib = _row_steps()
    blocks = (_row_blocks if lib is None else _compiled_blocks)(src.shape[-2], threads, src.size)

    def copy(a, b):
        count = None if lib is None else _c_copy(lib, dst[:, a:b], src[:, a:b])
        if count is None:
            np.copyto(dst[:, a:b], src[:, a:b])
            if bad is not None:
                count = int(np.count_nonzero(~np.isfinite(src[:, a:b])))
        if bad is not None:
            bad.append(count)
    return [lambda a=a, b=b: copy(a, b) for a, b in blocks]


def _converted(block: np.ndarray, dtype, threads: int) -> np.ndarray:
    """``block`` (L, rows, columns) as ``dtype``, converted by rows on the threads."""
    out = np.empty(block.shape, dtype=dtype)
    blocks = _row_blocks(block.shape[-2], threads, block.size)
    _parallel([lambda a=a, b=b: np.copyto(out[:, a:b], block[:, a:b]) for a, b in blocks], threads)
    return out


# ----------------------------------------------------------------------------
# The compiled column steps: the transform along y of blocks of columns with
# the multiply and layer sum (the forward) or the conjugate multiply (the
# adjoint) around it, one library call per block, the block in the cache.

# Columns of a block: 8 complex values, a vector of 8 doubles for each part;
# the call's work (3 x Ly x 16 doubles, 300 KiB at Ly = 800) stays in the
# second-level cache.
_COLUMN_WIDTH = 8


def _radices(n: int) -> Optional[list]:
    """A factorisation of n into radices 4, 2, 3, 5, ..., 16 (None when a prime factor exceeds 16)."""
    out = []
    while n % 4 == 0:
        out.append(4)
        n //= 4
    for p in (2, 3, 5, 7, 11, 13):
        while n % p == 0:
            out.append(p)
            n //= p
    return out if n == 1 else None


def _transform_plan(n: int):
    """The library's complex transform of length n: its radices (intc) and twiddles (float64)."""
    radices = np.array(_radices(n), dtype=np.intc)
    # Twiddles of each stage (sub-length len, radix p): (cos, sin) of
    # 2 pi j u / len for j < len/p, u = 1..p-1, by the C library's cos
    # and sin of the angle made from the integer j u (an error of an
    # ulp or two of each value).
    parts, length = [], n
    for p in radices:
        j = np.arange(length // p)[:, None]
        u = np.arange(1, p)[None, :]
        angle = 2.0 * np.pi * (j * u) / length
        parts.append(np.stack([np.cos(angle), np.sin(angle)], axis=-1).reshape(-1))
        length //= p
    return radices, np.ascontiguousarray(np.concatenate(parts) if parts else np.zeros(2))


class _Columns:
    """The plan of the column transforms of length ``n`` (Ly) over a half spectrum of ``half`` columns."""

    @classmethod
    def of(cls, n: int, half: int) -> Optional["_Columns"]:
        if _row_steps() is None or _radices(n) is None:
            return None
        return cls(n, half)

    def __init__(self, n: int, half: int):
        self.n, self.half, self.width = n, half, _COLUMN_WIDTH
        self.radices, self.twiddles = _transform_plan(n)
        self.starts = list(range(0, half, self.width))

    def widths(self):
        return [min(self.width, self.half - c0) for c0 in self.starts]

    def split(self, block: np.ndarray, threads: int) -> list:
        """The (L, n, half) spectra ``block`` as split (L, n, 2, w) blocks of columns, on the threads."""
        lib = _row_steps()
        count = block.shape[0]
        single = int(block.dtype == np.complex64)
        real = np.float32 if single else np.float64
        parts = [np.empty((count, self.n, 2, w), dtype=real) for w in self.widths()]
        base, item = block.ctypes.data, block.itemsize
        layer, row = block.strides[0] // item, block.strides[1] // item

        def split(j):
            lib.gf_fft_split_block(base + self.starts[j] * item, single, layer, row, parts[j].ctypes.data,
                                   count, self.n, parts[j].shape[-1])
        _parallel([lambda j=j: split(j) for j in range(len(parts))], threads if block.size >= _SMALL_GRID else 1)
        return parts


def _column_threads(threads: int, values: int) -> int:
    """Threads for a product by columns over ``values`` spectrum values: one per _COMPILED_VALUES at
    most (waking a helper costs more than a small product's share)."""
    return max(1, min(threads, values // _COMPILED_VALUES))


# ----------------------------------------------------------------------------
# The whole products in the second library (gf_fft_forward_run,
# gf_fft_adjoint_run): each thread taking part makes one call, which claims
# the product's work items in order (fixed by the mesh) and returns when
# none is left; the calls share a state array (the next item, a stop flag,
# the count of values that are not finite, counters of the items ended). No
# interpreter lock is held while they run.

# How often the watcher of a compiled product looks at the run's stop (an
# outer run abandoned while the calls run), seconds.
_WATCH = 0.05
# Spectrum values (layers x Ly x (Lx/2+1)) below which a product on one
# thread is one call on the caller's thread: a few milliseconds at most, less
# than Ctrl-C waits for anyway, and no hand-over to a helper.
_INLINE_VALUES = 1 << 20


class _Plan(ctypes.Structure):
    """gf_fft_plan (include/gravity_forward_ext.h)."""
    _fields_ = [(name, ctypes.c_longlong) for name in ("nx", "ny", "nz", "ly", "lx", "batch", "width",
                                                         "kernel_single")] + [
        ("radices_y", ctypes.c_void_p), ("stages_y", ctypes.c_longlong), ("twiddles_y", ctypes.c_void_p),
        ("radices_x", ctypes.c_void_p), ("stages_x", ctypes.c_longlong), ("twiddles_x", ctypes.c_void_p),
        ("kernels", ctypes.c_void_p), ("lines0", ctypes.c_void_p), ("lines1", ctypes.c_void_p),
        ("lines2", ctypes.c_void_p),
        ("line_layer", ctypes.c_longlong), ("acc", ctypes.c_void_p)]


def _c_call(function, *args) -> int:
    """One call of a whole product's entry (a seam for the tests)."""
    return function(*args)


def _run_compiled(cache, work, function, args, keep, threads: int) -> int:
    """Run a whole product: ``function(plan, *args, state, work)`` once on each of ``threads``
    threads of the task runner; the count of values that are not finite it met (the forward's model).
    ``keep``: the arrays at the addresses in ``args``, held until every call has ended (after an
    interrupt the calls end in the background).

    One more task watches the run's stop while the calls run (they never
    come back before the end): when it is set (an outer run abandoned, a
    failing call) it sets the state's stop flag, and the calls return at
    their next item or wait. An interrupt in the caller sets the flag too.
    """
    from ...runtime.cancel import Abandoned, current_stop, run_tasks
    plan = work.plan_for(cache)
    state = np.zeros(work.state_length, dtype=np.int64)
    head = (ctypes.addressof(plan),) + tuple(args)
    ly, lx = cache.grid
    if threads <= 1 and cache.mesh.nz * ly * (lx // 2 + 1) < _INLINE_VALUES:
        if _c_call(function, *head, state.ctypes.data, work.scratches(1)[0]) != 0:
            raise RuntimeError("the second library refused the FFT product's plan")
        return int(state[2])
    ended = threading.Event()
    left = [threads]
    lock = threading.Lock()
    head += (state.ctypes.data,)
    scratch = work.scratches(threads)

    def task(n):
        held = keep  # noqa: F841  (alive while any call runs)
        if n == threads:  # the watcher, started last
            stop = current_stop()
            while not ended.wait(_WATCH):
                if stop is not None and stop.is_set():
                    state[1] = 1
                    raise Abandoned()
            return
        try:
            rc = _c_call(function, *head, scratch[n])
            if rc < 0:
                raise RuntimeError("the second library refused the FFT product's plan")
            if rc == 2:
                raise Abandoned()
        except BaseException:
            state[1] = 1
            raise
        finally:
            with lock:
                left[0] -= 1
                if not left[0]:
                    ended.set()
    try:
        run_tasks(task, threads + 1, threads=threads + 1)
    except BaseException:
        state[1] = 1  # the calls still running return at their next item
        raise
    return int(state[2])


def _compiled(cache) -> bool:
    return cache.compiled and _row_steps() is not None


def _forward_compiled(cache, model: np.ndarray, work, threads: int) -> np.ndarray:
    m = cache.mesh
    nx, ny, nz = m.nx, m.ny, m.nz
    if model.dtype not in (np.float32, np.float64):
        model = model.astype(np.float64)
    model = np.ascontiguousarray(model)
    data = np.empty(ny * nx)
    ly, lx = cache.grid
    threads = _column_threads(threads, nz * ly * (lx // 2 + 1))
    lib = _row_steps()
    bad = _run_compiled(cache, work, lib.gf_fft_forward_run,
                        (model.ctypes.data, int(model.dtype == np.float32), data.ctypes.data), (model, data),
                        threads)
    cache.give_work(work)
    if bad:
        raise InvalidInputError(f"model has {bad} value(s) that are not finite (NaN or infinity); "
                                "expected finite numbers")
    return data


def _adjoint_compiled(cache, data_flat: np.ndarray, work, threads: int) -> np.ndarray:
    m = cache.mesh
    nx, ny, nz = m.nx, m.ny, m.nz
    data = np.ascontiguousarray(data_flat, dtype=np.float64)
    out = np.empty(nz * ny * nx)
    ly, lx = cache.grid
    threads = _column_threads(threads, nz * ly * (lx // 2 + 1))
    lib = _row_steps()
    _run_compiled(cache, work, lib.gf_fft_adjoint_run, (data.ctypes.data, out.ctypes.data), (data, out), threads)
    cache.give_work(work)
    return out


# ----------------------------------------------------------------------------
# The kept spectrum of a table.

class FFTCache:
    """The zero-embedded, transformed layers of one kernel table, and the padded grids of its products.

    It holds no reference to the table: once made, :meth:`forward` and
    :meth:`adjoint` need the table no more, so that an operator made for
    the FFT products can keep this and let the float32 table go (at 10^8
    cells, 1.6 GiB beside 3.2 GiB of spectra). Made by :func:`products_of`.
    """

    def forward(self, model_flat: np.ndarray, threads: int) -> np.ndarray:
        """data = A model, float64, flat (see :func:`forward_fft`)."""
        return _forward(self, model_flat, threads)

    def adjoint(self, data_flat: np.ndarray, threads: int) -> np.ndarray:
        """A^T data, float64, flat (see :func:`adjoint_fft`)."""
        return _adjoint(self, data_flat, threads)

    def __init__(self, table, threads: int, spectrum: str = "complex128"):
        mesh = table.mesh
        self.mesh = mesh
        self.spectrum = spectrum
        dtype = spectrum_type(spectrum)
        check_fft_memory(mesh, spectrum=spectrum)
        self.grid = ly, lx = fft_grid(mesh)
        self.batch = _batch(self.grid, mesh.nz)
        # With the compiled column transforms, each batch's spectra are kept
        # split, a block of columns per array (each read as one stream by
        # its task); without them, as the transform returns them.
        self.columns = _Columns.of(ly, lx // 2 + 1)
        # The whole products in the second library where its transform takes
        # both lengths (else the steps in Python below).
        self.rows = _transform_plan(lx) if self.columns is not None and _radices(lx) is not None else None
        self.compiled = self.rows is not None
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
                if not block.flags.c_contiguous:  # numpy's transform (no scipy): the row steps want rows
                    block = np.ascontiguousarray(block)
                block = block if block.dtype == dtype else _converted(block, dtype, threads)
                blocks.append(block if self.columns is None else self.columns.split(block, threads))
                del block
        del stage
        self.blocks = blocks
        if self.compiled:
            self.kernel_addresses = np.array([p.ctypes.data for b in blocks for p in b], dtype=np.uintp)
        self.nbytes = sum(sum(p.nbytes for p in b) if isinstance(b, list) else b.nbytes for b in blocks)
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
        return _Work(self.grid, self.batch, *self._shape, compiled=self.compiled)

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
    forward's sum. For the whole products in the library (``compiled``):
    ``lines``, ``spectra`` and ``lines2``, a batch's rows along x each,
    ``acc``, the plan pointing to them, and each call's work array.
    """

    def __init__(self, grid, batch: int, nx: int, ny: int, compiled: bool = False):
        ly, lx = grid
        half = lx // 2 + 1
        self._scratch = []
        self._scratch_lock = threading.Lock()
        self._plan = None
        if compiled:
            # The whole products in the second library: three arrays of a
            # batch's rows along x (its model rows' transforms, its rows
            # back), taken in turn, and the sum (the adjoint: the data's
            # transform).
            self.lines = np.empty((batch, ny, half), dtype=np.complex128)
            self.spectra = np.empty((batch, ny, half), dtype=np.complex128)
            self.lines2 = np.empty((batch, ny, half), dtype=np.complex128)
            self.acc = np.empty((ly, half), dtype=np.complex128)
            return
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

    def plan_for(self, cache) -> "_Plan":
        """The gf_fft_plan of ``cache``'s whole products on these arrays, made once."""
        if self._plan is None:
            m, cols = cache.mesh, cache.columns
            ly, lx = cache.grid
            rx, tx = cache.rows
            single = int(cache.blocks[0][0].dtype == np.float32)
            plan = _Plan(m.nx, m.ny, m.nz, ly, lx, cache.batch, cols.width, single,
                         cols.radices.ctypes.data, len(cols.radices), cols.twiddles.ctypes.data,
                         rx.ctypes.data, len(rx), tx.ctypes.data, cache.kernel_addresses.ctypes.data,
                         self.lines.ctypes.data, self.spectra.ctypes.data, self.lines2.ctypes.data,
                         self.lines.strides[0] // 16,
                         self.acc.ctypes.data)
            lib = _row_steps()
            self.state_length = int(lib.gf_fft_run_state_length(ctypes.addressof(plan)))
            self.work_length = int(lib.gf_fft_run_work_length(ctypes.addressof(plan)))
            # What the plan points to, alive with these arrays (the calls of an
            # interrupted product may outlive the cache).
            self._keep = (cache.blocks, cache.kernel_addresses, rx, tx, cols.radices, cols.twiddles)
            self._plan = plan
        return self._plan

    def scratches(self, count: int) -> list:
        """Addresses of ``count`` work arrays of the compiled calls, one per call of a product, kept
        (fresh ones would cost their page faults every product)."""
        with self._scratch_lock:
            kept = self._scratch
            while len(kept) < count:
                kept.append(np.empty(self.work_length))
            return [a.ctypes.data for a in kept[:count]]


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


def products_of(table, threads: int, spectrum: str = "complex128") -> FFTCache:
    """The FFT products of ``table`` (its kept spectra, made now if they are not yet), which need the
    table no more: what an operator made for the FFT keeps in place of the table."""
    return cache_of(table, threads, spectrum)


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
    """data = A model by FFT, in float64; flat. The model (float32 or float64) is checked for values
    that are not finite as it is copied into the padded grids (InvalidInputError)."""
    return _forward(cache_of(table, threads, spectrum), model_flat, threads)


def adjoint_fft(table, data_flat: np.ndarray, threads: int, spectrum: str = "complex128") -> np.ndarray:
    """A^T d by FFT, in float64; flat."""
    return _adjoint(cache_of(table, threads, spectrum), data_flat, threads)


def _forward(cache, model_flat: np.ndarray, threads: int) -> np.ndarray:
    m = cache.mesh
    nx, ny, nz = m.nx, m.ny, m.nz
    model = model_flat.reshape(nz, ny, nx)
    work = cache.take_work()
    if _compiled(cache):
        return _forward_compiled(cache, model, work, threads)
    grids, lines, spectra, acc = work.grids, work.lines, work.spectra, work.acc
    bad: list = []  # the model is checked for infinities and NaN as it is copied
    acc.fill(0.0)
    batches = [(k0, min(nz, k0 + cache.batch)) for k0 in range(0, nz, cache.batch)]
    passes = []
    for b, (k0, k1) in enumerate(batches):
        copy = _copy_tasks(grids[:k1 - k0, :, :nx], model[k0:k1], threads, bad)
        if b:
            passes[-1] += copy
        else:
            passes.append(copy)
        count = k1 - k0
        passes.append([lambda count=count: _transform_top(grids[:count], lines[:count], spectra[:count], threads)])
        passes.append(_multiply_sum_tasks(acc, spectra[:count], cache.blocks[b], threads))
    _run_passes(passes, threads)
    return _forward_end(cache, work, bad, nx, ny, threads)


def _forward_end(cache, work, bad: list, nx: int, ny: int, threads: int) -> np.ndarray:
    """The data from the forward's sum of spectra, or the refusal of a model that is not finite."""
    if sum(bad):
        cache.give_work(work)
        raise InvalidInputError(f"model has {sum(bad)} value(s) that are not finite (NaN or infinity); "
                                "expected finite numbers")
    # Observation (ox, oy) is the full convolution at (oy + ny-1, ox + nx-1).
    window = _inverse_window(work.acc, cache.grid, slice(ny - 1, 2 * ny - 1), slice(nx - 1, 2 * nx - 1),
                             threads, real=work.real[0])
    data = np.array(window).reshape(-1)
    cache.give_work(work)
    return data


def _adjoint(cache, data_flat: np.ndarray, threads: int) -> np.ndarray:
    m = cache.mesh
    nx, ny, nz = m.nx, m.ny, m.nz
    work = cache.take_work()
    if _compiled(cache):
        return _adjoint_compiled(cache, data_flat, work, threads)
    out = np.empty((nz, ny, nx))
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
                     progress=None, peaks: Optional[list] = None) -> np.ndarray:
    """data = A model by FFT, one layer of the table at a time; float64, flat.

    The same float32 table entries as ``KernelTable(mesh, kernel=...,
    gravitational_constant=...)`` holds, and the arithmetic of
    :func:`forward_fft`, but the table and its spectrum never exist whole:
    layer by layer the table's entries are filled, transformed, multiplied
    into the running sum and dropped. ``model_flat``: float32 or float64 in
    cell index order, in memory or mapped from a file (:func:`mapped_model`);
    it is read a layer at a time, each layer checked for values that are not
    finite as it is copied, and a mapped layer's pages are let go once read,
    so that the model never needs to be resident whole. With ``peaks``, the
    largest |value| of each layer is appended to it (a caller's check of
    the densities without another pass over the file). A layer of the
    table with entries that are not finite is refused.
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
    half = (1, ly, lx // 2 + 1)
    kernel_spectrum = np.empty(half, dtype=np.complex128)
    model_spectrum = np.empty(half, dtype=np.complex128)
    acc = np.zeros((ly, lx // 2 + 1), dtype=np.complex128)
    bar = Progress("forward (streamed)", nz, progress, unit="layer")
    done = 0
    try:
        for k in range(nz):
            cells = model_grid[:, :ny, :nx]
            found = _copy_layer(cells, model[k], threads)
            _release(model_flat, k * nx * ny, nx * ny)
            if found:
                raise InvalidInputError(f"model has {found} value(s) that are not finite (NaN or infinity) "
                                        f"in layer {k}; expected finite numbers")
            if peaks is not None:
                peaks.append(float(np.abs(cells).max()) if cells.size else 0.0)
            if not cells.any():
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
            _transform(kernel_grid, threads, out=kernel_spectrum)
            _transform(model_grid, threads, out=model_spectrum)
            _multiply_sum(acc, model_spectrum, kernel_spectrum, threads)
            done += 1
            bar.update(done)
    finally:
        bar.close(done)
    del kernel_grid, model_grid, layer, kernel_spectrum, model_spectrum
    window = _inverse_window(acc, (ly, lx), slice(ny - 1, 2 * ny - 1), slice(nx - 1, 2 * nx - 1), threads)
    return np.ascontiguousarray(window).reshape(-1)


def _copy_layer(dst: np.ndarray, layer: np.ndarray, threads: int) -> int:
    """dst (1, ny, nx) = one model layer (ny, nx), widened, by rows on the threads; the count of its
    values that are not finite."""
    found: list = []
    _parallel(_copy_tasks(dst, layer[None], threads, found), threads)
    return sum(found)


def _release(model: np.ndarray, start: int, count: int) -> None:
    """Let the kernel drop the resident pages of values start..start+count of a model mapped from a
    file (read again from the file if ever needed); nothing for a model in memory."""
    import mmap
    base = model
    while base is not None and not isinstance(base, np.memmap):
        base = base.base if isinstance(base, np.ndarray) else None
    raw = getattr(base, "_mmap", None)
    if raw is None or not hasattr(raw, "madvise"):
        return
    begin = model.ctypes.data + start * model.itemsize - np.frombuffer(raw, dtype=np.uint8).ctypes.data
    page = mmap.PAGESIZE
    lo = max(0, begin // page * page)
    hi = min(len(raw), begin + count * model.itemsize)
    if hi > lo:
        raw.madvise(mmap.MADV_DONTNEED, lo, hi - lo)


def mapped_model(path, mesh, *, batch: bool = False) -> Optional[np.ndarray]:
    """A ``.npy`` model of ``mesh`` (float32 or float64, C order; with ``batch`` also a batch
    (m, nz, ny, nx)) mapped read-only for the streamed forward, nothing read but its header; None
    for any other file (to be read whole)."""
    from pathlib import Path
    path = Path(path)
    if path.suffix.lower() != ".npy":
        return None
    try:
        mapped = np.load(path, mmap_mode="r", allow_pickle=False)
    except (OSError, ValueError):
        return None  # the reader of the whole file says what is wrong
    if not isinstance(mapped, np.memmap) or mapped.dtype not in (np.float32, np.float64) \
            or not mapped.flags.c_contiguous:
        return None
    shapes = [mesh.model_shape, (mesh.n_cells,)]
    if batch:
        shapes += [(m,) + mesh.model_shape for m in ([mapped.shape[0]] if mapped.ndim == 4 else [])]
    return mapped if mapped.shape in shapes else None


def stream_wanted(mesh, spectrum: str = "complex128", available: Optional[int] = None) -> bool:
    """Whether a forward on ``mesh`` should stream: the table and its kept spectrum would not fit."""
    if available is None:
        available = available_memory()
    if available is None:
        return False
    table = (2 * mesh.nx - 1) * (2 * mesh.ny - 1) * mesh.nz * 4
    return table + fft_memory(mesh, spectrum) + work_memory(mesh) > available


__all__ = ["SPECTRA", "fft_grid", "fft_memory", "check_fft_memory", "available_memory", "cached_fft_bytes",
           "forward_fft", "adjoint_fft", "products_of", "FFTCache", "forward_streamed", "mapped_model",
           "streamed_memory", "stream_wanted"]
