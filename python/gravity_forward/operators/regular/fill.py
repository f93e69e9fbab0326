"""Filling kernel tables on every core: whole tables, or a few layers at a time.

The second library fills any part of a table (a range of |x offset| and a
range of layers) with the bits the whole table has, so a fill is split into
ranges of x offsets, one library call each, on the package's task runner.
Every split gives the same bits, so the table does not depend on the thread
count.
"""

from __future__ import annotations

from typing import Optional

import numpy as np

from ...runtime.library import ext_lib, float_pointer

# Table entries below which a fill is one call on the caller's thread (about
# a millisecond of work), and entries each further thread must have to pay
# for its start.
SMALL_FILL = 1 << 16
_THREAD_FILL = 1 << 15
# Ranges per thread, so that the near-field ranges (dearer per entry) even out.
_RANGES_PER_THREAD = 4


def parts_available() -> bool:
    """Whether the second library (with its part fills) can be loaded."""
    try:
        ext_lib()
    except OSError:  # the library errors are OSErrors
        return False
    return True


def fill_threads(entries: int, threads: int) -> int:
    """Threads worth using to fill ``entries`` table entries."""
    if entries <= SMALL_FILL:
        return 1
    return max(1, min(threads, entries // _THREAD_FILL))


def x_ranges(nx: int, pieces: int):
    """[0, nx) cut into up to ``pieces`` ranges of |x offset| with about equal numbers of entries.

    Offset 0 has one slab of the table and every other offset two, so the
    cuts fall at equal shares of 2*nx - 1 slabs.
    """
    pieces = max(1, min(nx, pieces))
    slabs = 2 * nx - 1
    # Offsets below e hold 2e - 1 slabs.
    cuts = {min(nx, max(1, round((p * slabs / pieces + 1) / 2))) for p in range(1, pieces)}
    edges = sorted(cuts | {0, nx})
    return [(a, b) for a, b in zip(edges, edges[1:]) if b > a]


def _non_finite(values: np.ndarray) -> int:
    """Entries of ``values`` that are infinite or NaN: a float64 sum first (one pass, no GIL held), as a
    sum of float32 entries is finite exactly when all of them are."""
    values = values.reshape(-1)
    with np.errstate(invalid="ignore", over="ignore"):  # inf - inf: NaN, counted below
        total = np.add.reduce(values, dtype=np.float64)
    if np.isfinite(total):
        return 0
    return int(np.count_nonzero(~np.isfinite(values)))


def _part_slabs(out: np.ndarray, nx: int, a: int, b: int):
    """The two runs of ``out`` (one table of 2nx-1 slabs) that the x offsets -b+1 .. -a and a .. b-1 fill."""
    slabs = out.reshape(2 * nx - 1, -1)
    runs = [slabs[nx - 1 + a:nx - 1 + b]]
    if b > 1:
        runs.append(slabs[nx - b:nx - max(a, 1)])
    return runs


def fill_layers(out: np.ndarray, mesh, kernel: str, scale: float, k_begin: int, k_end: int,
                threads: int, *, run=None) -> int:
    """Layers ``k_begin`` .. ``k_end - 1`` of the mesh's kernel table into ``out`` (float32, C order).

    ``out`` holds (2nx-1)(2ny-1)(k_end - k_begin) floats in the table layout
    for that many layers. ``kernel`` "accurate" is scaled by ``scale`` before
    its one rounding; "formula" gives forward_va's bits, which the caller
    rescales if it wants another scale. ``run(tasks, threads)`` runs the
    calls (default: the package's task runner). Returns the count of
    entries that are not finite, counted by each range while it is in the
    cache (a pass over the table afterwards took longer than the fill on
    every core).
    """
    nx, ny, nz = mesh.nx, mesh.ny, mesh.nz
    dx, dy, dz, height = (float(v) for v in mesh.single)
    layers = k_end - k_begin
    entries = (2 * nx - 1) * (2 * ny - 1) * layers
    if out.dtype != np.float32 or out.size != entries or not out.flags.c_contiguous:
        raise ValueError("fill_layers: out does not hold the part's entries")  # a caller's fault
    ext = ext_lib()
    pointer = float_pointer(out)
    if kernel == "formula":
        def call(a, b):
            ext.gf_formula_table_part(pointer, nx, ny, nz, dx, dy, dz, height, a, b, k_begin, k_end)
    else:
        def call(a, b):
            ext.gf_accurate_table_part(pointer, nx, ny, nz, dx, dy, dz, height, scale, a, b,
                                       k_begin, k_end)
    threads = fill_threads(entries, threads)
    if entries <= SMALL_FILL and run is None:
        call(0, nx)  # about a millisecond: on the caller's thread
        return _non_finite(out)
    ranges = x_ranges(nx, threads * _RANGES_PER_THREAD)
    counts = [0] * len(ranges)

    def fill(n, a, b):
        call(a, b)
        counts[n] = sum(_non_finite(run_) for run_ in _part_slabs(out, nx, a, b))
    if run is None:
        from ...runtime.cancel import run_tasks

        def run(tasks, count):
            run_tasks(lambda n: tasks[n](), len(tasks), threads=count)

    # Each task holds ``out``: a range still running after Ctrl-C writes into live memory.
    # On one thread too the ranges run on a helper, so that Ctrl-C stops between them.
    tasks = [lambda n=n, a=a, b=b, _keep=out: fill(n, a, b) for n, (a, b) in enumerate(ranges)]
    run(tasks, threads)
    return sum(counts)


def fill_table(out: np.ndarray, mesh, kernel: str, scale: float, threads: Optional[int]) -> int:
    """The whole kernel table of ``mesh`` into ``out``; see :func:`fill_layers`. Returns the count of
    entries that are not finite."""
    from ...runtime.checks import thread_count
    return fill_layers(out, mesh, kernel, scale, 0, mesh.nz, thread_count(threads))
