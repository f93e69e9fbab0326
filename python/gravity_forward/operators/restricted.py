"""Products of a formed sensitivity matrix over some of its cells: what a bounded inversion's inner solve needs.

A projected Gauss-Newton step solves its system on the cells that are free to
move; the others hold p = 0 and their entries of H p are dropped. So every
product of its conjugate gradients is ``A (m * 1_F)`` or ``1_F * (A^T d)``
for one free set F. Over a formed matrix those are products with the
columns of F alone, gathered once per step into a matrix of their own: a
bounded inversion holds half to nine tenths of its cells at a bound after
its first steps, and each product then reads that much less memory (the
products are memory-bound). Each element of the result is a float64 dot
product over the same float64 elements, in BLAS's order: within 1e-13 of
the peak of the full product, whose terms off F are zeros.

:meth:`gravity_forward.operators.base.OperatorBase.restricted` gives the
operator itself (its products over every cell) where no matrix is formed.
"""

from __future__ import annotations

import threading
from typing import Callable, Optional

import numpy as np

# A restriction pays when the free cells are at most this share of the
# matrix's columns: gathering them reads the whole matrix once (as long as
# two to eight full products, measured inside inversions), and a step makes
# twenty to sixty products.
RESTRICT_SHARE = 0.8
# The columns gathered for one step serve the next while its free cells are
# among them and fill at least this share of them (the others are set to 0):
# free sets change little from step to step, and a gather costs a few products.
REUSE_SHARE = 0.8


def _runs(columns: np.ndarray) -> np.ndarray:
    """Ascending column indices as runs of consecutive ones: (count, 2) int64 rows (start, length)."""
    if columns.size == 0:
        return np.zeros((0, 2), dtype=np.int64)
    breaks = np.flatnonzero(np.diff(columns) != 1) + 1
    starts = np.concatenate([[0], breaks])
    lengths = np.diff(np.concatenate([starts, [columns.size]]))
    return np.ascontiguousarray(np.column_stack([columns[starts], lengths]), dtype=np.int64)


def _gather(matrix: np.ndarray, columns: np.ndarray, threads: int,
            buffer: Optional[np.ndarray] = None) -> np.ndarray:
    """matrix[:, columns] (ascending columns) as a C-ordered array, by blocks of rows on the threads;
    written into the start of ``buffer`` (float64, flat) where given and large enough.

    The second library copies the columns' runs (free cells lie in runs of
    ten to thirty along x): three to ten times numpy's take, which moves one
    element at a time and does not scale past a few threads.
    """
    from ..runtime.cancel import run_tasks
    rows = matrix.shape[0]
    need = rows * columns.size
    if buffer is not None and buffer.dtype == matrix.dtype and buffer.size >= need:
        out = buffer[:need].reshape(rows, columns.size)
    else:
        out = np.empty((rows, columns.size), dtype=matrix.dtype)
    try:
        from ..runtime.library import ext_lib
        copy = ext_lib().gf_matrix_column_runs if matrix.dtype == np.float64 and matrix.flags.c_contiguous \
            else None
    except (ImportError, OSError, AttributeError):
        copy = None
    pieces = max(1, min(rows, threads, out.size // (1 << 16), 8 if copy is None else threads))
    edges = [rows * p // pieces for p in range(pieces + 1)]
    if copy is None:
        def task(p):
            out[edges[p]:edges[p + 1]] = np.take(matrix[edges[p]:edges[p + 1]], columns, axis=1)
    else:
        runs = _runs(columns)
        codes = []

        def task(p):
            codes.append(copy(matrix.ctypes.data, matrix.shape[1], edges[p], edges[p + 1], runs.ctypes.data,
                              len(runs), columns.size, out.ctypes.data))
    run_tasks(task, pieces, threads=pieces)
    if copy is not None and any(codes):
        raise RuntimeError("the second library refused the columns' runs of a formed matrix")
    return out


class RestrictedMatrix:
    """A over the cells ``keep`` only: forward(m) = A (m on keep, 0 elsewhere), adjoint(d) = A^T d on keep, 0
    elsewhere; in the parent operator's shapes. Valid until the operator's next restriction on the same
    thread, which takes over its columns (its products are refused from then on).

    ``matrix`` (rows, columns) float64, column c the cell ``cells[c]`` (flat
    index); ``to_data`` turns the matrix's rows (one vector) into the parent's
    data, ``to_rows`` the parent's data into them. The columns gathered may
    be more than ``keep`` holds (those of an earlier step, :meth:`serves`):
    the model is taken as 0 on the others and the adjoint set to 0 there.
    """

    def __init__(self, matrix: np.ndarray, cells: np.ndarray, keep: np.ndarray, model_shape,
                 to_data: Callable[[np.ndarray], np.ndarray], to_rows: Callable[[np.ndarray], np.ndarray],
                 threads: int, gathered: Optional["RestrictedMatrix"] = None,
                 replaced: Optional["RestrictedMatrix"] = None):
        self._shape = tuple(model_shape)
        self._size = int(np.prod(self._shape))
        self._to_data, self._to_rows = to_data, to_rows
        self._owner = threading.get_ident()
        if gathered is not None:
            self._cells, self._matrix, self._buffer = gathered._cells, gathered._matrix, gathered._buffer
        else:
            picked = np.flatnonzero(keep.reshape(-1)[cells])
            self._cells = cells[picked]
            # The buffer of the view this one replaces is written over (its pages already mapped: a
            # fresh array of tens of MiB cost more in page faults than the copy); the first holds
            # RESTRICT_SHARE of the matrix, as much as any restriction takes.
            buffer = None if replaced is None else replaced._buffer
            if buffer is None or buffer.size < matrix.shape[0] * picked.size:
                capacity = max(matrix.shape[0] * picked.size, int(RESTRICT_SHARE * matrix.size))
                buffer = np.empty(capacity, dtype=matrix.dtype)
            self._buffer = buffer
            self._matrix = _gather(matrix, picked, threads, buffer)
        kept = keep.reshape(-1)[self._cells]
        self._off = None if kept.all() else np.flatnonzero(~kept)

    def _columns(self) -> np.ndarray:
        if self._matrix is None:
            from ..errors import InvalidInputError
            raise InvalidInputError("these restricted products were replaced by a later restriction of the "
                                    "same operator; ask the operator for a new one")
        return self._matrix

    @property
    def n_columns(self) -> int:
        return self._cells.size

    def serves(self, keep: np.ndarray, wanted: int) -> bool:
        """Whether these columns hold all ``wanted`` cells of ``keep`` that have columns, and those fill
        REUSE_SHARE of them."""
        inside = np.count_nonzero(keep.reshape(-1)[self._cells])
        return inside == wanted and inside >= REUSE_SHARE * self._cells.size

    def forward(self, model, *, threads: Optional[int] = None, progress: Optional[bool] = None) -> np.ndarray:
        x = np.asarray(model, dtype=np.float64).reshape(-1)[self._cells]
        if self._off is not None:
            x[self._off] = 0.0
        return self._to_data(np.ascontiguousarray(self._columns() @ x))

    def adjoint(self, data, *, threads: Optional[int] = None, progress: Optional[bool] = None) -> np.ndarray:
        rows = np.ascontiguousarray(self._to_rows(data), dtype=np.float64).reshape(-1)
        values = self._columns().T @ rows
        if self._off is not None:
            values[self._off] = 0.0
        out = np.zeros(self._size)
        out[self._cells] = values
        return out.reshape(self._shape)


def restriction_of(matrix: Optional[np.ndarray], cells: np.ndarray, keep, model_shape, to_data, to_rows,
                   threads: int, previous: Optional[RestrictedMatrix] = None) -> Optional[RestrictedMatrix]:
    """A :class:`RestrictedMatrix` where ``matrix`` is formed and ``keep`` leaves out enough of its
    columns to pay (:data:`RESTRICT_SHARE`), on the columns of ``previous`` where they serve; else None
    (the caller's full products)."""
    if matrix is None:
        return None
    keep = np.asarray(keep, dtype=bool)
    size = int(np.prod(model_shape))
    if keep.size != size:
        from ..errors import InvalidInputError
        raise InvalidInputError(f"cells to restrict to have {keep.size} entries; expected {size}")
    if previous is not None and previous._owner != threading.get_ident():
        previous = None  # another thread's solve (inversions sharing an operator): left as it is
    wanted = int(np.count_nonzero(keep.reshape(-1)[cells]))
    share = wanted / max(1, cells.size)
    if share > RESTRICT_SHARE:
        return None
    reuse = previous is not None and previous.serves(keep, wanted)
    if not reuse:
        from .regular.fft import available_memory
        available = available_memory()
        if available is not None and RESTRICT_SHARE * matrix.nbytes > available / 2:
            return None  # the columns' copy would crowd the memory: the full products
    view = RestrictedMatrix(matrix, cells, keep, model_shape, to_data, to_rows, threads,
                            gathered=previous if reuse else None, replaced=None if reuse else previous)
    if previous is not None:
        previous._matrix = previous._buffer = None  # its columns are now the new view's (or written over)
    return view


def restrict(owner, matrix: Optional[np.ndarray], cells: np.ndarray, keep, model_shape, to_data, to_rows,
             threads: int):
    """``owner``'s products over the cells ``keep``: a :class:`RestrictedMatrix` of its formed ``matrix``
    where one pays (:func:`restriction_of`), made on the columns or the buffer of the view ``owner`` gave
    before and kept by it for the next; else ``owner`` itself."""
    view = restriction_of(matrix, cells, keep, model_shape, to_data, to_rows, threads,
                          previous=getattr(owner, "_restricted", None))
    if view is None:
        return owner
    owner._restricted = view
    return view
