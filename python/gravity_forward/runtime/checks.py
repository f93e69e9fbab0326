"""Argument checks shared by the thin layer and the numpy layer.

Every check names the argument, says what it got and what was expected, and
runs before any call into the library.
"""

from __future__ import annotations

import numbers
import warnings
from typing import Optional

import numpy as np

from ..errors import InvalidInputError, InvalidTypeError

INT32_MIN = -(2 ** 31)
INT32_MAX = 2 ** 31 - 1


def _describe(value) -> str:
    text = repr(value)
    if len(text) > 60:
        text = text[:57] + "..."
    return f"{text} ({type(value).__name__})"


def whole_number(name: str, value) -> int:
    """``value`` as a Python int; rejects floats, bools, strings and the like."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Integral, np.integer)):
        raise InvalidTypeError(f"{name} must be a whole number, got {_describe(value)}")
    return int(value)


def int32(name: str, value) -> int:
    """A whole number that fits a 32-bit signed int."""
    v = whole_number(name, value)
    if not INT32_MIN <= v <= INT32_MAX:
        raise InvalidInputError(f"{name} must fit a 32-bit signed integer "
                                f"({INT32_MIN} to {INT32_MAX}), got {v}")
    return v


def count(name: str, value) -> int:
    """A mesh count: a whole number of at least 1 that fits a 32-bit int."""
    v = int32(name, value)
    if v < 1:
        raise InvalidInputError(f"{name} must be a positive number of cells, got {v}")
    return v


def real(name: str, value) -> float:
    """A real number, rounded to single precision; returned as a Python float."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, np.floating, np.integer)):
        if isinstance(value, (numbers.Complex, np.complexfloating)):
            raise InvalidTypeError(f"{name} must be a real number, got complex {_describe(value)}")
        raise InvalidTypeError(f"{name} must be a real number, got {_describe(value)}")
    v = float(value)
    with np.errstate(over="ignore"):
        single = np.float32(v)
    if np.isfinite(v) and not np.isfinite(single):
        raise InvalidInputError(f"{name} = {v!r} is beyond the single-precision range (about 3.4e38)")
    return float(single)


def finite_real(name: str, value) -> float:
    v = real(name, value)
    if not np.isfinite(v):
        raise InvalidInputError(f"{name} must be a finite number, got {v!r}")
    return v


def finite_float(name: str, value) -> float:
    """A finite real number kept in double precision (a coordinate, not a library argument)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, np.floating, np.integer)):
        raise InvalidTypeError(f"{name} must be a real number, got {_describe(value)}")
    v = float(value)
    if not np.isfinite(v):
        raise InvalidInputError(f"{name} must be a finite number, got {v!r}")
    return v


def cell_size(name: str, value) -> float:
    original = value
    v = finite_real(name, value)
    if v <= 0.0:
        if v == 0.0 and float(original) != 0.0:
            raise InvalidInputError(f"{name} = {float(original)!r} rounds to zero in single precision; "
                                    "expected a positive cell size")
        raise InvalidInputError(f"{name} must be a positive cell size, got {v!r}")
    return v


def real_array(name: str, value) -> np.ndarray:
    """Array-like data as a numpy array of integers or floats, not yet converted.

    Strings, masked arrays, booleans, complex numbers and objects are refused
    with a message naming ``name``: the checks every numeric input of the
    package shares, whatever precision it is then converted to.
    """
    if isinstance(value, (str, bytes)):
        raise InvalidTypeError(f"{name} must be an array of numbers, got {_describe(value)}")
    refuse_masked(name, value)
    try:
        arr = np.asarray(value)
    except (ValueError, TypeError) as exc:
        raise InvalidInputError(f"{name} cannot be read as an array of numbers: {exc}") from None
    kind = arr.dtype.kind
    if kind == "c":
        raise InvalidTypeError(f"{name} must hold real numbers, got complex data (dtype {arr.dtype})")
    if kind not in "iuf":
        what = {"b": "booleans", "U": "strings", "S": "bytes", "O": "Python objects"}.get(kind, f"dtype {arr.dtype}")
        raise InvalidTypeError(f"{name} must hold real numbers (integers or floats), got {what}")
    return arr


def c_array(arr, dtype) -> np.ndarray:
    """``arr`` as a C-contiguous, aligned array of ``dtype``, copied only when needed.

    ``np.ascontiguousarray`` keeps an unaligned array (one unpickled from a
    byte buffer, or made by ``np.frombuffer`` at an odd offset) as it is, and
    the library reads its arrays as aligned floats.
    """
    return np.require(arr, dtype=dtype, requirements=("C_CONTIGUOUS", "ALIGNED"))


def float32_array(name: str, value, *, finite: bool = True) -> np.ndarray:
    """Convert array-like numeric data, once, to a C-contiguous float32 array.

    Integers and floats of any width are accepted; booleans, complex numbers,
    strings and objects are not. Values beyond the single-precision range are
    rejected rather than turned into infinities, and with ``finite`` so are
    infinities and NaN.
    """
    arr = real_array(name, value)
    kind = arr.dtype.kind
    if kind == "f" and arr.dtype != np.float32:
        with np.errstate(over="ignore", invalid="ignore"):
            out = c_array(arr, np.float32)
        overflow = np.isfinite(arr) & ~np.isfinite(out)
        if overflow.any():
            first = arr.flat[int(np.flatnonzero(overflow.ravel())[0])]
            raise InvalidInputError(f"{name} has {int(overflow.sum())} value(s) beyond the single-precision "
                                    f"range (about 3.4e38), for example {float(first)!r}")
    else:
        out = c_array(arr, np.float32)
    out = out.reshape(arr.shape)  # a 0-d input stays 0-d, so that its shape is reported as given
    if finite and kind == "f":
        bad = ~np.isfinite(out)
        if bad.any():
            raise InvalidInputError(f"{name} has {int(bad.sum())} value(s) that are not finite (NaN or "
                                    "infinity); expected finite numbers")
    return out


def refuse_masked(name: str, value) -> None:
    """A masked array is refused: the library would read the values under the mask."""
    if isinstance(value, np.ma.MaskedArray):
        raise InvalidTypeError(
            f"{name} is a masked array, and the library has no use for a mask (it would read the "
            f"values under it); expected a plain array: pass {name}.filled(value) with the value that "
            "masked cells should take, for example 0.0")


def shape_text(shape) -> str:
    return "(" + ", ".join(str(s) for s in shape) + ("," if len(shape) == 1 else "") + ")"


def warn_non_finite(table: np.ndarray, stacklevel: int = 3) -> Optional[int]:
    from ..errors import NonFiniteTableWarning

    bad = int(np.count_nonzero(~np.isfinite(table)))
    if bad:
        warnings.warn(
            f"the kernel table has {bad} of {table.size} entries that are not finite (infinity or NaN): "
            "the prism formula breaks down for cells thousands of cells from a point at a low height; "
            "a greater height moves this limit out",
            NonFiniteTableWarning, stacklevel=stacklevel)
    return bad


def cpu_count() -> int:
    """Cores this process may run on."""
    from .threads import usable_cores
    return usable_cores()


def thread_count(threads) -> int:
    """``threads`` checked (a whole number from 1 to :func:`.threads.max_threads`): None means every core
    this process may use."""
    from .threads import check_threads
    if threads is None:
        return cpu_count()
    return check_threads(whole_number("threads", threads))
