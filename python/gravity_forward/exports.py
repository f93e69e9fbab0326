"""The nine exports of the library under their own names, with the C behaviour.

This thin layer passes its arguments straight to the library: floats are
rounded to single precision, results come back unchanged, infinities and NaN
pass through, and counts of zero or less do what the library does with them
(nothing is filled, every element of a data vector is set to +0.0 when there
are no layers, and so on).

It only refuses what the library cannot be given safely or at all: an int
outside the 32-bit range, a value that is not a number, or an array that is
not a contiguous float32 numpy array (or ctypes float array) long enough for
the counts, or not writable where the library writes.
"""

from __future__ import annotations

import ctypes

import numpy as np

from .runtime import checks as chk
from .runtime.library import float_pointer, lib
from .errors import InvalidInputError, InvalidTypeError

__all__ = ["gbox1", "gbox2", "gbox3", "gbox4", "gbox5_va", "forward_va", "getAij", "AplusS",
           "test_function"]


def _floats(names, values):
    return [chk.real(n, v) for n, v in zip(names, values)]


def _float_array(name: str, array, length: int, *, writable: bool) -> np.ndarray:
    if isinstance(array, ctypes.Array):
        if array._type_ is not ctypes.c_float:
            raise InvalidTypeError(f"{name} must be an array of C floats, got an array of "
                                   f"{array._type_.__name__}")
        array = np.ctypeslib.as_array(array)
    chk.refuse_masked(name, array)
    if not isinstance(array, np.ndarray):
        raise InvalidTypeError(f"{name} must be a float32 numpy array (or ctypes float array), "
                               f"got {type(array).__name__}")
    if array.dtype != np.float32:
        raise InvalidTypeError(f"{name} must have dtype float32, got {array.dtype}")
    if not array.flags.c_contiguous:
        raise InvalidInputError(f"{name} must be C-contiguous")
    if writable and not array.flags.writeable:
        raise InvalidInputError(f"{name} is written by the library but the array is read-only")
    if array.size < length:
        raise InvalidInputError(f"{name} has {array.size} floats, the counts need at least {length}")
    return array


def _counts(nx, ny, nz):
    return chk.int32("nx", nx), chk.int32("ny", ny), chk.int32("nz", nz)


def _table_length(nx: int, ny: int, nz: int) -> int:
    if nx < 1 or ny < 1 or nz < 1:
        return 0
    return (2 * nx - 1) * (2 * ny - 1) * nz


def gbox1(x0, y0, z0, xc, yc, zc) -> float:
    """Corner term at corner (xc, yc, zc) seen from (x0, y0, z0)."""
    return lib().gbox1(*_floats(("x0", "y0", "z0", "xc", "yc", "zc"), (x0, y0, z0, xc, yc, zc)))


def gbox2(x0, y0, z0, x1, x2, yc, zc) -> float:
    """Corner term differenced over x: gbox1 at x2 minus gbox1 at x1."""
    return lib().gbox2(*_floats(("x0", "y0", "z0", "x1", "x2", "yc", "zc"),
                                (x0, y0, z0, x1, x2, yc, zc)))


def gbox3(x0, y0, z0, x1, x2, y1, y2, zc) -> float:
    """gbox2 differenced over y: at y2 minus at y1."""
    return lib().gbox3(*_floats(("x0", "y0", "z0", "x1", "x2", "y1", "y2", "zc"),
                                (x0, y0, z0, x1, x2, y1, y2, zc)))


def gbox4(x0, y0, z0, x2, x1, y2, y1, z2, z1) -> float:
    """Attraction at unit density of the prism x1..x2, y1..y2, z1..z2 (larger bound first)."""
    return lib().gbox4(*_floats(("x0", "y0", "z0", "x2", "x1", "y2", "y1", "z2", "z1"),
                                (x0, y0, z0, x2, x1, y2, y1, z2, z1)))


def gbox5_va(i, j, k, nx, ny, nz, dx, dy, dz, height) -> float:
    """Response of the cell at x offset i, y offset j and layer k; nx, ny, nz are not read."""
    ints = [chk.int32(n, v) for n, v in zip(("i", "j", "k", "nx", "ny", "nz"), (i, j, k, nx, ny, nz))]
    return lib().gbox5_va(*ints, *_floats(("dx", "dy", "dz", "height"), (dx, dy, dz, height)))


def forward_va(table, nx, ny, nz, dx, dy, dz, height) -> None:
    """Fill ``table`` (float32, (2nx-1)(2ny-1)nz elements) with the kernel table."""
    nx, ny, nz = _counts(nx, ny, nz)
    sizes = _floats(("dx", "dy", "dz", "height"), (dx, dy, dz, height))
    arr = _float_array("table", table, _table_length(nx, ny, nz), writable=True)
    lib().forward_va(float_pointer(arr), nx, ny, nz, *sizes)


def getAij(row, col, table, nx, ny, nz) -> float:
    """Element A(row, col) of the sensitivity matrix, read from ``table``."""
    row, col = chk.int32("row", row), chk.int32("col", col)
    nx, ny, nz = _counts(nx, ny, nz)
    arr = _float_array("table", table, _table_length(nx, ny, nz), writable=False)
    return lib().getAij(row, col, float_pointer(arr), nx, ny, nz)


def AplusS(table, model, data, nx, ny, nz) -> None:
    """Forward product: fill ``data`` (nx*ny floats) with A times ``model`` (nx*ny*nz floats)."""
    nx, ny, nz = _counts(nx, ny, nz)
    rows = nx * ny if nx >= 1 and ny >= 1 else 0
    cols = rows * nz if nz >= 1 else 0
    t = _float_array("table", table, _table_length(nx, ny, nz) if rows else 0, writable=False)
    m = _float_array("model", model, cols, writable=False)
    d = _float_array("data", data, rows, writable=True)
    lib().AplusS(float_pointer(t), float_pointer(m), float_pointer(d), nx, ny, nz)


def test_function(value) -> int:
    """Probe: value + value in 32-bit two's complement."""
    return lib().test_function(chk.int32("value", value))


# Not a test for pytest to collect.
test_function.__test__ = False
