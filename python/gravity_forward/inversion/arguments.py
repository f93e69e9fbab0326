"""Checks of the inversion's arguments: one-line errors saying what is wrong and what was expected."""

from __future__ import annotations

import math
import numbers
from typing import Optional, Tuple

import numpy as np

from .._inversion_names import TERMS
from ..errors import InvalidInputError, InvalidTypeError


def _real(name: str, value, *, positive=False, non_negative=False) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, np.floating, np.integer)):
        raise InvalidTypeError(f"{name} must be a real number, got {value!r} ({type(value).__name__})")
    v = float(value)
    if not math.isfinite(v):
        raise InvalidInputError(f"{name} must be a finite number, got {v!r}")
    if positive and v <= 0:
        raise InvalidInputError(f"{name} must be positive, got {v!r}")
    if non_negative and v < 0:
        raise InvalidInputError(f"{name} must be zero or positive, got {v!r}")
    return v


def _array(name: str, value, shape, *, what: str, finite=True, allow_scalar=True) -> np.ndarray:
    if isinstance(value, (str, bytes)):
        raise InvalidTypeError(f"{name} must be a number or an array of numbers, got {value!r}")
    try:
        arr = np.asarray(value)
    except (ValueError, TypeError) as exc:
        raise InvalidInputError(f"{name} cannot be read as an array of numbers: {exc}") from None
    if arr.dtype.kind not in "iuf":
        kind = "complex numbers" if arr.dtype.kind == "c" else f"dtype {arr.dtype}"
        raise InvalidTypeError(f"{name} must hold real numbers, got {kind}")
    arr = arr.astype(np.float64)
    n = int(np.prod(shape))
    if arr.ndim == 0 and allow_scalar:
        arr = np.full(shape, float(arr))
    elif arr.shape == tuple(shape):
        arr = arr.copy()
    elif arr.ndim == 1 and arr.size == n:
        arr = arr.reshape(shape)
    else:
        scalar = "a number, " if allow_scalar else ""
        raise InvalidInputError(f"{name} has shape {tuple(arr.shape)}; expected {scalar}{tuple(shape)} "
                                f"{what} or ({n},) flat")
    if finite and not np.all(np.isfinite(arr)):
        raise InvalidInputError(f"{name} has {int(np.count_nonzero(~np.isfinite(arr)))} value(s) that "
                                "are not finite (NaN or infinity)")
    return arr


def _bounds(bounds, shape) -> Tuple[np.ndarray, np.ndarray]:
    if bounds is None:
        return np.full(shape, -np.inf), np.full(shape, np.inf)
    try:
        lo, hi = bounds
    except (TypeError, ValueError):
        raise InvalidInputError(f"bounds must be a pair (lower, upper), got {bounds!r}") from None
    lo = _array("lower bound", -np.inf if lo is None else lo, shape, what="(nz, ny, nx)", finite=False)
    hi = _array("upper bound", np.inf if hi is None else hi, shape, what="(nz, ny, nx)", finite=False)
    if np.isnan(lo).any() or np.isnan(hi).any():
        raise InvalidInputError("bounds must not be NaN")
    if np.isposinf(lo).any() or np.isneginf(hi).any():
        raise InvalidInputError("a lower bound of +inf or an upper bound of -inf leaves no model")
    bad = lo > hi
    if bad.any():
        i = int(np.flatnonzero(bad.ravel())[0])
        raise InvalidInputError(f"bounds are reversed: lower {lo.flat[i]!r} > upper {hi.flat[i]!r} "
                                f"(at cell index {i}); expected lower <= upper")
    return lo, hi


def _norms(norms) -> Tuple[float, float, float, float]:
    if norms is None:
        return (2.0, 2.0, 2.0, 2.0)
    if isinstance(norms, (numbers.Real, np.floating, np.integer)) and not isinstance(norms, bool):
        norms = (norms,) * 4
    try:
        norms = tuple(norms)
    except TypeError:
        raise InvalidTypeError(f"norms must be four numbers (p_s, p_x, p_y, p_z), got {norms!r}") from None
    if len(norms) != 4:
        raise InvalidInputError(f"norms must be four numbers (p_s, p_x, p_y, p_z), got {len(norms)}")
    out = tuple(_real(f"p_{t}", p) for t, p in zip(TERMS, norms))
    for t, p in zip(TERMS, out):
        if not 0 <= p <= 2:
            raise InvalidInputError(f"p_{t} must be between 0 and 2, got {p!r}")
    return out


def _epsilon(epsilon) -> Optional[Tuple[Optional[float], ...]]:
    if epsilon is None:
        return None
    try:
        values = tuple(epsilon)
    except TypeError:
        values = (epsilon,) * 4
    if len(values) != 4:
        raise InvalidInputError(f"epsilon must be four thresholds (s, x, y, z) or None, got {len(values)}")
    return tuple(None if v is None else _real(f"epsilon_{t}", v, positive=True) for t, v in zip(TERMS, values))


def _whole_number(name: str, v, least: int = 1) -> int:
    if isinstance(v, bool) or not isinstance(v, (numbers.Integral, np.integer)) or v < least:
        raise InvalidInputError(f"{name} must be a whole number of at least {least}, got {v!r}")
    return int(v)


