"""Density models from gravity data: a bounded, regularised least-squares inversion.

:func:`invert` minimises

    phi(m) = ||(A m - d) / sigma||^2 + beta * phi_m(m)

    phi_m(m) = alpha_s ||w r_s (m - m_ref)||^2
             + alpha_x ||w_x r_x G_x m||^2 + alpha_y ||w_y r_y G_y m||^2 + alpha_z ||w_z r_z G_z m||^2

over the active cells' models m with lower <= m <= upper, where A is the
operator (a kernel table or any operator with ``forward``, ``adjoint`` and
``sensitivity_diagonal``, used only through them, never formed), d the data,
sigma their standard deviations, w the cell weights (sensitivity or depth
weighting), G_x, G_y and G_z the differences between neighbouring active
cells along each axis (scaled by the smallest width over the distance of the
two centres, so plain differences on a regular mesh), and w_x, w_y, w_z the
cell weights averaged onto the faces between those neighbours. r_s ... r_z
are 1 for the default L2 norms; for compact norms (p < 2) they are the
reweighting of iteratively reweighted least squares (IRLS, below). The first
term is chi2; beta is chosen so that chi2 of the result lies within 5 % of
its target (by default the number of data).

Method (all in float64 numpy, no random state, no threads of its own, so the
same inputs give the same bits on every run):

* each iteration is one projected Gauss-Newton step (:func:`gauss_newton_step`):
  the variables held at a bound by the gradient are fixed, the Newton system
  of the quadratic objective is solved on the others by conjugate gradients
  preconditioned by its diagonal, and the step is projected onto the bounds
  with a backtracking (Armijo) line search. Bounds therefore hold exactly at
  every iterate, and every accepted step lowers phi;
* beta is set by a :class:`BetaController`: it starts at ``beta0_ratio``
  times the ratio of the data term's curvature to the model term's along the
  first steepest-descent direction of the misfit, and is lowered by
  ``cooling`` once the model has settled at each beta (warm-started: each
  solve starts from the last model, which is cheap). As soon as chi2 crosses
  the 5 % band, the last two betas bracket the target and beta is found by a
  root find in log beta (secant steps in log chi2 against log beta, kept
  inside the bracket), because a fixed schedule alone can step over a band
  of 10 % in one cooling;
* compact norms start from that L2 model at the target misfit: each IRLS
  iteration computes r = s / (f^2 + eps^2)^(1 - p/2) from the current model
  (f the model's deviation from the reference, or its differences), lowers
  eps by ``epsilon_cooling`` towards its floor, and solves again with beta
  kept at the target misfit; they stop when eps is at its floor and the
  model changes by less than ``irls_tolerance`` from one to the next.

What a result guarantees: the bounds exactly; ``predicted`` is the forward
product of exactly the returned model; ``chi2`` is the float64 sum over those
values (numpy's pairwise sum of positive terms, each rounded five times: a
relative rounding error of a few tens of 2^-53 at most); with an automatic
beta and ``converged``, chi2 within 5 % of the target. Against the same solve
on the dense float64 matrix, FFT products give a model within 1e-6 of its
peak, the accurate and the single-precision products within 1e-3 (tested on a small
mesh; the iterates take the same steps).

Products per iteration: one forward (the line-search point, which becomes the
next iterate) and one adjoint (its gradient), plus one of each per
conjugate-gradient step. The gradient is kept as its data and model parts, so
a change of beta costs no product.
"""

from __future__ import annotations

import math
import numbers
import sys
import time
from dataclasses import asdict, dataclass, field
from typing import Callable, List, Optional, Sequence, Tuple

import numpy as np

from ._inversion_names import METHODS, TERMS, WEIGHTINGS  # noqa: F401 (part of this module's names)
from .core import peak_index
from .errors import InvalidInputError, InvalidTypeError

__all__ = ["invert", "InversionResult", "Iteration", "InversionInterrupted", "Objective", "ModelObjective",
           "BetaController", "gauss_newton_step", "difference", "difference_adjoint", "depth_weights",
           "sensitivity_weights", "relative_noise", "lp_weights", "model_summary", "describe_summary"]

#: chi2 of the result lies within this fraction of the target when beta is found automatically.
TARGET_BAND = 0.05


class InversionInterrupted(KeyboardInterrupt):
    """Ctrl-C stopped :func:`invert`; :attr:`result` holds the last complete iterate.

    A subclass of KeyboardInterrupt, so a script that does not look for it
    still stops as it would on any Ctrl-C.
    """

    def __init__(self, result: "InversionResult"):
        super().__init__(f"inversion interrupted after {result.iterations} complete iteration(s)")
        self.result = result


@dataclass
class Iteration:
    """One projected Gauss-Newton step: its chi2, model objective and beta, and what it cost.

    ``objective_before`` and ``objective`` are phi = chi2 + beta phi_m at the
    start and at the end of the step, both with this step's beta and
    regularisation (an accepted step has ``step`` > 0 and a lower
    ``objective``). ``irls`` is the IRLS iteration the step belongs to (0:
    the L2 solve) and ``epsilon`` the thresholds (s, x, y, z) of that
    iteration, None in the L2 solve.
    """

    iteration: int
    chi2: float
    phi_m: float
    beta: float
    cg_iterations: int
    step: float
    forward_products: int
    adjoint_products: int
    seconds: float
    objective_before: float = math.nan
    objective: float = math.nan
    irls: int = 0
    epsilon: Optional[Tuple[Optional[float], ...]] = None


@dataclass
class InversionResult:
    """What :func:`invert` found.

    ``model`` (nz, ny, nx) float64 lies within the bounds (0 on inactive
    cells); ``predicted`` (the operator's data shape) is the forward product
    of exactly that model; ``chi2`` is the sum of ((predicted - data) /
    noise)^2. ``history`` has one :class:`Iteration` per step. ``converged``
    says whether the stopping rule was met (chi2 within 5 % of ``target``
    for an automatic beta, or a settled model for a fixed beta, and for
    compact norms the IRLS stopping rule as well); ``message`` says why it
    stopped. ``products`` counts forward and adjoint products. With compact
    norms, ``l2_model`` is the L2 model at the target misfit that IRLS
    started from, and ``irls_iterations`` counts the reweightings.
    """

    model: np.ndarray = field(repr=False)
    predicted: np.ndarray = field(repr=False)
    chi2: float
    target: float
    beta: float
    phi_m: float
    history: List[Iteration] = field(repr=False)
    iterations: int
    converged: bool
    message: str
    interrupted: bool
    products: dict
    seconds: float
    weights: np.ndarray = field(repr=False)
    method: str = "auto"
    kernel: Optional[str] = None
    norms: Tuple[float, float, float, float] = (2.0, 2.0, 2.0, 2.0)
    irls_iterations: int = 0
    l2_model: Optional[np.ndarray] = field(default=None, repr=False)
    noise: Optional[np.ndarray] = field(default=None, repr=False)

    def summary(self) -> dict:
        """The figures of the result as plain Python values (for JSON)."""
        return {
            "chi2": self.chi2, "target": self.target, "chi2_over_target": self.chi2 / self.target,
            "beta": self.beta, "phi_m": self.phi_m, "iterations": self.iterations,
            "converged": self.converged, "interrupted": self.interrupted, "message": self.message,
            "products": dict(self.products), "seconds": self.seconds, "method": self.method,
            "kernel": self.kernel, "norms": list(self.norms), "irls_iterations": self.irls_iterations,
            "model_min": float(self.model.min()), "model_max": float(self.model.max()),
            "history": [asdict(h) for h in self.history],
        }


# ---------------------------------------------------------------------------
# Regularisation operators.

def _dot(a: np.ndarray, b: np.ndarray) -> float:
    """Inner product by numpy's pairwise sum: the same bits whatever BLAS and its threads do."""
    return float(np.add.reduce((a * b).ravel()))


def _sides(ndim: int, axis: int):
    """Index tuples of the lower and the upper cell of each neighbouring pair along ``axis``."""
    lo = [slice(None)] * ndim
    hi = [slice(None)] * ndim
    lo[axis], hi[axis] = slice(0, -1), slice(1, None)
    return tuple(lo), tuple(hi)


def difference(m: np.ndarray, axis: int) -> np.ndarray:
    """D m along ``axis`` of an (nz, ny, nx) array: m[i+1] - m[i] between neighbouring cells.

    Plain differences, not divided by the cell size, so that the smoothness
    terms weigh like the smallness term whatever the length unit. axis 0 is
    z (down), 1 is y, 2 is x; the result has one fewer entry along ``axis``.
    """
    return np.diff(m, axis=axis)


def difference_adjoint(g: np.ndarray, axis: int) -> np.ndarray:
    """D^T g: the transpose of :func:`difference`, back onto the cells."""
    shape = list(g.shape)
    shape[axis] += 1
    out = np.zeros(shape, dtype=np.float64)
    lo, hi = _sides(len(shape), axis)
    out[hi] += g
    out[lo] -= g
    return out


def _face_average(w: np.ndarray, axis: int) -> np.ndarray:
    lo, hi = _sides(w.ndim, axis)
    return 0.5 * (w[lo] + w[hi])


def _centre_spacing_factor(widths: Optional[np.ndarray], axis: int, ndim: int = 3) -> np.ndarray:
    """(smallest width / distance of the two centres) per face along ``axis``, broadcastable.

    1 on a regular mesh, so the differences there are plain; on a mesh with
    padding the differences become gradients in units of the smallest cell.
    """
    if widths is None or widths.size < 2:
        return np.ones(())
    h = np.asarray(widths, dtype=np.float64)
    spacing = 0.5 * (h[:-1] + h[1:])
    factor = float(h.min()) / spacing
    shape = [1] * ndim
    shape[axis] = factor.size
    return factor.reshape(shape)


class ModelObjective:
    """phi_m(m) = alpha_s ||w (m - m_ref)||^2 + sum over x, y, z of alpha ||w_face G m||^2.

    ``weights`` w (nz, ny, nx) are the cell weights; the face weights are
    their averages over the two cells each difference joins. ``alpha`` is
    (alpha_s, alpha_x, alpha_y, alpha_z). ``active`` (bool, (nz, ny, nx))
    leaves inactive cells out of every term, and the faces of an inactive
    cell out of the smoothness terms; ``widths`` (hz, hy, hx) scale each
    difference by the smallest width over the distance of the two centres
    (1 on a regular mesh). :meth:`reweight` multiplies each term's entries by
    IRLS weights.
    """

    AXES = (("x", 2), ("y", 1), ("z", 0))

    def __init__(self, weights: np.ndarray, alpha, reference: np.ndarray, *,
                 active: Optional[np.ndarray] = None, widths: Optional[Sequence[np.ndarray]] = None):
        self.weights = np.asarray(weights, dtype=np.float64)
        self.alpha = tuple(float(a) for a in alpha)
        self.reference = np.asarray(reference, dtype=np.float64)
        shape = self.weights.shape
        self.active = None if active is None else np.asarray(active, dtype=bool)
        on = np.ones(shape) if self.active is None else self.active.astype(np.float64)
        self._on = on
        self._w2 = self.weights ** 2 * on
        # (alpha, axis, squared face weights times the spacing factor) of the smoothness terms in use
        self._faces = []
        for (name, axis), a in zip(self.AXES, self.alpha[1:]):
            if a > 0 and shape[axis] > 1:
                lo, hi = _sides(len(shape), axis)
                both = on[lo] * on[hi]
                scale = _centre_spacing_factor(None if widths is None else widths[axis], axis)
                f2 = _face_average(self.weights, axis) ** 2 * scale ** 2 * both
                self._faces.append((a, axis, f2))
        self._scale = {axis: _centre_spacing_factor(None if widths is None else widths[axis], axis)
                       for _, axis in self.AXES}
        self.irls = {t: None for t in TERMS}   # IRLS multipliers of each term, None for 1
        self._combine()

    def _combine(self) -> None:
        """The coefficient of each entry of each term: alpha times squared weight times IRLS weight."""
        r = self.irls["s"]
        self._cs = self.alpha[0] * self._w2 * (1.0 if r is None else r)
        self._cf = []
        for a, axis, f2 in self._faces:
            r = self.irls[TERMS[3 - axis]]
            self._cf.append((axis, a * f2 * (1.0 if r is None else r)))
        self._buffers = {}

    @property
    def empty(self) -> bool:
        return self.alpha[0] == 0 and not self._faces

    def terms(self, m: np.ndarray) -> dict:
        """The unweighted entries f of each term in use: m - m_ref, and the scaled differences G m.

        These are what compact norms measure; cells and faces outside the
        active set are zero.
        """
        out = {}
        if self.alpha[0]:
            out["s"] = (m - self.reference) * self._on
        for a, axis, f2 in self._faces:
            lo, hi = _sides(m.ndim, axis)
            out[TERMS[3 - axis]] = (m[hi] - m[lo]) * self._scale[axis] * (f2 > 0)
        return out

    def reweight(self, multipliers: dict) -> None:
        """Set the IRLS multipliers r of the terms named in ``multipliers`` (None: back to 1)."""
        for t, r in multipliers.items():
            self.irls[t] = None if r is None else np.asarray(r, dtype=np.float64)
        self._combine()

    def _difference(self, v: np.ndarray, axis: int) -> np.ndarray:
        buf = self._buffers.get(axis)
        lo, hi = _sides(v.ndim, axis)
        if buf is None or buf.shape != v[hi].shape:
            buf = self._buffers[axis] = np.empty(v[hi].shape)
        return np.subtract(v[hi], v[lo], out=buf)

    def value(self, m: np.ndarray) -> float:
        total = 0.0
        if self.alpha[0]:
            r = m - self.reference
            total += _dot(self._cs * r, r)
        for axis, c in self._cf:
            dm = self._difference(m, axis)
            total += _dot(c * dm, dm)
        return total

    def apply(self, v: np.ndarray) -> np.ndarray:
        """R v, where phi_m(m) = (m - ...)^T R (m - ...): the model term's Hessian over two."""
        out = self._cs * v
        for axis, c in self._cf:
            d = self._difference(v, axis)
            d *= c
            lo, hi = _sides(v.ndim, axis)
            out[hi] += d
            out[lo] -= d
        return out

    def gradient(self, m: np.ndarray) -> np.ndarray:
        """Gradient of phi_m at m: 2 (R m - alpha_s w^2 r_s m_ref)."""
        return 2.0 * (self.apply(m) - self._cs * self.reference)

    def diagonal(self) -> np.ndarray:
        """diag(R): per cell, its smallness coefficient plus the coefficients of its faces."""
        out = np.array(self._cs, dtype=np.float64) * np.ones(self.weights.shape)
        for axis, c in self._cf:
            lo, hi = _sides(out.ndim, axis)
            out[lo] += c
            out[hi] += c
        return out


def lp_weights(f: np.ndarray, p: float, epsilon: float) -> np.ndarray:
    """IRLS weights r of an Lp norm at entries f: r = s / (f^2 + eps^2)^(1 - p/2).

    sum r f^2 then stands in for sum |f|^p near f, which makes the weighted
    least-squares problem a step of IRLS for the Lp norm; eps keeps r finite
    where f = 0. The scale s makes the largest slope of the reweighted term
    over |f| <= max|f| (at max|f| for p >= 1, at eps / sqrt(1 - p) for p < 1)
    equal to that of the L2 term, max|f|, so the regularisation keeps its
    weight against the misfit as eps falls.
    """
    f = np.asarray(f, dtype=np.float64)
    fmax = float(np.abs(f).max()) if f.size else 0.0
    if p >= 2 or fmax == 0:
        return np.ones_like(f)
    e2 = epsilon * epsilon
    knee = fmax if p >= 1 else min(fmax, epsilon / math.sqrt(1.0 - p))
    slope = knee / (knee * knee + e2) ** (1.0 - 0.5 * p)
    return (fmax / slope) / (f * f + e2) ** (1.0 - 0.5 * p)


def _layer_centres(hz: np.ndarray) -> np.ndarray:
    """Depth of each layer's centre below the top face, from the layer thicknesses."""
    hz = np.asarray(hz, dtype=np.float64)
    return np.cumsum(hz) - 0.5 * hz


def _widths(mesh) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(hz, hy, hx) of a mesh: its own width lists, or its regular cell sizes."""
    out = []
    for name, n, d in (("hz", "nz", "dz"), ("hy", "ny", "dy"), ("hx", "nx", "dx")):
        h = getattr(mesh, name, None)
        out.append(np.asarray(h, dtype=np.float64) if h is not None
                   else np.full(getattr(mesh, n), float(getattr(mesh, d))))
    return tuple(out)


def _shape_of(mesh) -> Tuple[int, int, int]:
    shape = getattr(mesh, "shape", None) or getattr(mesh, "model_shape", None)
    return tuple(int(n) for n in shape)


def observation_height(mesh, stations=None) -> float:
    """Height of the observations above the mesh's top face: the mean over the stations, if any."""
    if stations is None:
        return float(mesh.height)
    elevation = np.asarray(stations, dtype=np.float64)[:, 2]
    return float(elevation.mean()) - float(mesh.top)


def depth_weights(mesh, exponent: float = 2.0, offset: Optional[float] = None, *, stations=None,
                  active: Optional[np.ndarray] = None) -> np.ndarray:
    """Depth weighting w = (z + z0)^(-exponent/2), largest weight 1, shaped (nz, ny, nx).

    The weighting of Li and Oldenburg (1996, 1998): the model objective holds
    w^2 = (z + z0)^(-beta), and for gravity beta = 2 (``exponent``), the fall
    of a cell's attraction with its depth below the observations. z is the
    depth of a cell's centre below the mesh's top face; z0 defaults to the
    height of the observations above the top face (their mean, for stations
    anywhere), so that z + z0 is the distance from the observation level down
    to the cell's centre. w^2 then follows the attraction of a cell on the
    axis below a point: at a height of half a cell, to within 6 % over ten
    layers of cubic cells (and better at greater heights).
    """
    hz, _, _ = _widths(mesh)
    shape = _shape_of(mesh)
    z0 = observation_height(mesh, stations) if offset is None else float(offset)
    depth = _layer_centres(hz) + z0
    if not np.all(depth > 0):
        raise InvalidInputError(f"depth weighting needs z + z0 > 0 in every layer (z the depth of the "
                                f"layer's centre below the top face); z0 = {z0!r} gives "
                                f"{float(depth.min())!r} in layer {int(np.argmin(depth))}")
    w = depth ** (-0.5 * exponent)
    w = np.broadcast_to(w[:, None, None], shape).astype(np.float64)
    if active is not None:
        w = np.where(active, w, 0.0)
    top = float(w.max())
    return w / top if top > 0 else w


def sensitivity_weights(table, diagonal=None, *, active: Optional[np.ndarray] = None) -> np.ndarray:
    """Sensitivity weighting w = diag(A^T A)^(1/4), largest weight 1, shaped (nz, ny, nx).

    The model objective then holds w^2 = sqrt(diag(A^T A)), each cell's
    root-mean-square sensitivity: the usual sensitivity weighting of the field
    (cells weighed by how strongly all the data see them). ``diagonal`` is
    diag(A^T A) if already at hand, else the operator's
    ``sensitivity_diagonal()`` is called. Inactive cells get 0.
    """
    if diagonal is None:
        diagonal = table.sensitivity_diagonal()
    shape = _shape_of(table.mesh)
    diag = np.asarray(diagonal, dtype=np.float64).reshape(shape)
    if active is not None:
        diag = np.where(active, diag, 0.0)
    if not np.all(np.isfinite(diag)):
        raise InvalidInputError("the sensitivity diagonal has values that are not finite; the kernel "
                                "table holds infinities or NaN")
    if np.any(diag < 0):
        raise InvalidInputError("the sensitivity diagonal has negative values; diag(A^T A) cannot")
    w = np.sqrt(np.sqrt(diag))
    top = float(w.max())
    if top == 0:
        return np.ones(shape) if active is None else active.astype(np.float64)
    return w / top


def relative_noise(data: np.ndarray, relative: float, floor: float) -> np.ndarray:
    """sigma = relative |d| + floor per datum: the usual way to state the noise of gravity data."""
    return relative * np.abs(np.asarray(data, dtype=np.float64)) + floor


# ---------------------------------------------------------------------------
# Argument checks.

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


# ---------------------------------------------------------------------------
# The operator and the objective.

def _is_kernel_table(op) -> bool:
    from .core import KernelTable
    return isinstance(op, KernelTable)


class _Operator:
    """Forward and adjoint products of an operator in float64, counted.

    A kernel table gets the product ``method`` and ``threads``; any other
    operator is called with the model or the data alone.
    """

    def __init__(self, table, method: str = "auto", threads: Optional[int] = None):
        self.table = table
        self.mesh = table.mesh
        self.shape = _shape_of(self.mesh)
        data_shape = getattr(table, "data_shape", None)
        self.data_shape = tuple(data_shape) if data_shape is not None else tuple(self.mesh.data_shape)
        active = getattr(table, "active", None)
        self.active = None if active is None else np.asarray(active, dtype=bool).reshape(self.shape)
        self.kw = {}
        if _is_kernel_table(table):
            self.kw = dict(method=method, progress=False)
            if threads is not None:
                self.kw["threads"] = threads
        self.forward_count = self.adjoint_count = 0

    def forward(self, m: np.ndarray) -> np.ndarray:
        self.forward_count += 1
        return np.asarray(self.table.forward(m, **self.kw), dtype=np.float64).reshape(self.data_shape)

    def adjoint(self, r: np.ndarray) -> np.ndarray:
        self.adjoint_count += 1
        out = np.asarray(self.table.adjoint(r, **self.kw), dtype=np.float64).reshape(self.shape)
        if self.active is not None:
            out = np.where(self.active, out, 0.0)
        return out


class Objective:
    """phi(m) = chi2(m) + beta phi_m(m) of one inversion, its gradient and its Hessian products.

    chi2(m) = ||(A m - d) / sigma||^2 through the operator's products
    (counted in ``forward_count`` and ``adjoint_count``); phi_m a
    :class:`ModelObjective`. ``table`` is the operator (or its counted
    wrapper, which is then shared).
    """

    def __init__(self, table, data: np.ndarray, noise: np.ndarray, model_objective: ModelObjective,
                 method: str = "auto", threads: Optional[int] = None):
        self.op = table if isinstance(table, _Operator) else _Operator(table, method, threads)
        self.data = np.asarray(data, dtype=np.float64)
        self.inv_var = 1.0 / np.asarray(noise, dtype=np.float64) ** 2
        self.reg = model_objective

    @property
    def forward_count(self) -> int:
        return self.op.forward_count

    @property
    def adjoint_count(self) -> int:
        return self.op.adjoint_count

    def predict(self, m: np.ndarray) -> Tuple[np.ndarray, float]:
        """(A m, chi2 of m): one forward product."""
        pred = self.op.forward(m)
        r = pred - self.data
        return pred, _dot(r * self.inv_var, r)

    def data_gradient(self, pred: np.ndarray) -> np.ndarray:
        """Gradient of chi2 where A m = pred: 2 A^T ((pred - d) / sigma^2); one adjoint product."""
        return 2.0 * self.op.adjoint((pred - self.data) * self.inv_var)

    def value(self, m: np.ndarray, beta: float) -> float:
        return self.predict(m)[1] + beta * self.reg.value(m)

    def gradient(self, m: np.ndarray, beta: float) -> np.ndarray:
        return self.data_gradient(self.predict(m)[0]) + beta * self.reg.gradient(m)

    def hessian_apply(self, v: np.ndarray, beta: float) -> np.ndarray:
        """H v = 2 A^T (A v / sigma^2) + 2 beta R v: one forward and one adjoint product."""
        hv = self.op.adjoint(self.op.forward(v) * self.inv_var) + beta * self.reg.apply(v)
        hv *= 2.0
        return hv


@dataclass
class _State:
    """An iterate and what is known about it: its data, chi2, phi_m and the two parts of the gradient."""

    m: np.ndarray
    pred: np.ndarray
    chi2: float
    phi_m: float
    g_data: np.ndarray
    g_model: np.ndarray

    def objective(self, beta: float) -> float:
        return self.chi2 + beta * self.phi_m

    def gradient(self, beta: float) -> np.ndarray:
        return self.g_data + beta * self.g_model


def _state(problem: Objective, m: np.ndarray) -> _State:
    pred, chi2 = problem.predict(m)
    return _State(m, pred, chi2, problem.reg.value(m), problem.data_gradient(pred), problem.reg.gradient(m))


def _reweighted(problem: Objective, s: _State) -> _State:
    """The same iterate after the regularisation changed: phi_m and its gradient again, no product."""
    return _State(s.m, s.pred, s.chi2, problem.reg.value(s.m), s.g_data, problem.reg.gradient(s.m))


# ---------------------------------------------------------------------------
# One projected Gauss-Newton step.

@dataclass
class _Box:
    """The bounds, and the cells that are unknowns (active and not pinned by lower == upper)."""

    lower: np.ndarray
    upper: np.ndarray
    unknown: np.ndarray

    def free(self, m: np.ndarray, g: np.ndarray) -> np.ndarray:
        """Cells the step may move: unknowns not held at a bound by the gradient."""
        held = ((m <= self.lower) & (g > 0)) | ((m >= self.upper) & (g < 0))
        return self.unknown & ~held

    def projected_gradient_norm(self, m: np.ndarray, g: np.ndarray) -> float:
        pg = np.where(self.free(m, g), g, 0.0)
        return math.sqrt(_dot(pg, pg))


@dataclass
class _StepReport:
    accepted: bool
    step: float
    cg_steps: int
    objective_before: float
    objective: float


def gauss_newton_step(problem: Objective, s: _State, beta: float, box: _Box, diagonal: np.ndarray,
                      cg_iterations: int, cg_tolerance: float) -> Tuple[_State, _StepReport]:
    """One projected Gauss-Newton step from ``s`` at ``beta``: the next state and what the step did.

    The cells held at a bound are fixed, H p = -g is solved on the others by
    preconditioned conjugate gradients (``diagonal`` is diag(H)), and the
    step is halved from 1 until the projected point lowers phi by the Armijo
    rule (at most 12 halvings). A step that finds no such point is not
    taken: the state comes back unchanged.
    """
    g = s.gradient(beta)
    free = box.free(s.m, g)
    p, cg_steps = _pcg(problem, beta, -np.where(free, g, 0.0), free, diagonal, cg_iterations, cg_tolerance)
    phi = s.objective(beta)
    t = 1.0
    for _ in range(12):
        m_t = np.clip(s.m + t * p, box.lower, box.upper)
        pred_t, chi2_t = problem.predict(m_t)
        phi_m_t = problem.reg.value(m_t)
        phi_t = chi2_t + beta * phi_m_t
        if phi_t <= phi + 1e-4 * _dot(g, m_t - s.m) and phi_t < phi:
            new = _State(m_t, pred_t, chi2_t, phi_m_t, problem.data_gradient(pred_t),
                         problem.reg.gradient(m_t))
            return new, _StepReport(True, t, cg_steps, phi, phi_t)
        t *= 0.5
    return s, _StepReport(False, 0.0, cg_steps, phi, phi)


def _pcg(problem: Objective, beta: float, rhs, free, diag, max_steps: int, tol: float):
    """Solve H p = rhs on the free cells by preconditioned conjugate gradients.

    H is the objective's Hessian restricted to the free cells; the cells held
    at a bound get p = 0. Stops when the residual falls to ``tol`` times its
    first value. Returns (p, number of steps).
    """
    mask = free.astype(np.float64)
    # Jacobi preconditioner; plain CG where the diagonal is not known on every free cell.
    pre = np.divide(mask, diag, out=np.zeros_like(mask), where=free) if np.all(diag[free] > 0) else mask
    x = np.zeros_like(rhs)
    r = rhs * mask
    r0 = math.sqrt(_dot(r, r))
    if r0 == 0:
        return x, 0
    z = pre * r
    p = z.copy()
    rz = _dot(r, z)
    for step in range(1, max_steps + 1):
        hp = problem.hessian_apply(p, beta)
        hp *= mask
        php = _dot(p, hp)
        if php <= 0:
            return x, step
        a = rz / php
        x += a * p
        r -= a * hp
        if math.sqrt(_dot(r, r)) <= tol * r0:
            return x, step
        np.multiply(pre, r, out=z)
        rz_new = _dot(r, z)
        p *= rz_new / rz
        p += z
        rz = rz_new
    return x, max_steps


# ---------------------------------------------------------------------------
# beta.

class BetaController:
    """beta for chi2 at the target: a cooling schedule until the target is bracketed, then a root find.

    :meth:`update` takes chi2 of a model settled at the current beta and
    returns the next beta: divided by ``cooling`` while chi2 is above the
    band, multiplied by it while below, and, once one beta too smooth and one
    that overfits are known, the secant in (log beta, log chi2) kept inside
    that bracket (:func:`_secant_in_bracket`). :meth:`forget` drops the
    bracket when the regularisation changes (an IRLS reweighting), since the
    curve chi2(beta) changes with it.
    """

    def __init__(self, beta: float, target: float, cooling: float, band: float = TARGET_BAND):
        self.beta = beta
        self.target = target
        self.cooling = cooling
        self.upper, self.lower = (1 + band) * target, (1 - band) * target
        self.above: Optional[Tuple[float, float]] = None  # (log beta, log chi2) of the smallest beta too smooth
        self.below: Optional[Tuple[float, float]] = None  # ... of the largest beta that overfits
        self.lowering = True                               # the direction of the last change
        self.chi2_at_cooling: List[float] = []

    def in_band(self, chi2: float) -> bool:
        return self.lower <= chi2 <= self.upper

    def crossed(self, chi2: float) -> bool:
        """Has chi2 crossed the band in the direction the last change of beta sends it?

        A model that has not settled still moves chi2 the way the last
        change of beta sent it (down after lowering beta, up after raising
        it): a crossing of the band in that direction is already certain,
        any other reading is not.
        """
        return chi2 < self.lower if self.lowering else chi2 > self.upper

    def update(self, chi2: float) -> float:
        point = (math.log(self.beta), math.log(max(chi2, 1e-300)))
        if chi2 > self.upper:
            self.above = point
            self.chi2_at_cooling.append(chi2)
        else:
            self.below = point
        previous = self.beta
        if self.above is not None and self.below is not None:
            self.beta = math.exp(_secant_in_bracket(self.above, self.below, math.log(self.target)))
        elif self.below is None:
            self.beta /= self.cooling
        else:
            self.beta *= self.cooling
        self.lowering = self.beta < previous
        return self.beta

    def stalled_above(self) -> bool:
        """chi2 stopped falling above the band: four coolings without 1 % of progress, no bracket."""
        c = self.chi2_at_cooling
        return self.below is None and len(c) >= 4 and c[-1] > 0.99 * c[-4]

    def forget(self) -> None:
        self.above = self.below = None
        self.chi2_at_cooling = []


def _secant_in_bracket(above, below, log_target: float) -> float:
    """log beta where the line through the bracket's (log beta, log chi2) meets the target.

    Kept within the middle 80 % of the bracket, so that every step shrinks it.
    """
    (b_hi, c_hi), (b_lo, c_lo) = above, below
    if c_hi == c_lo:
        x = 0.5 * (b_hi + b_lo)
    else:
        x = b_lo + (log_target - c_lo) * (b_hi - b_lo) / (c_hi - c_lo)
    lo, hi = min(b_hi, b_lo), max(b_hi, b_lo)
    margin = 0.1 * (hi - lo)
    return min(max(x, lo + margin), hi - margin)


# ---------------------------------------------------------------------------
# Stopping tests.

def _settled(pg: float, pg0: float, accepted: bool, steps_at_beta: int, settle: float,
             max_steps_at_beta: int) -> bool:
    """Has the model settled at this beta: gradient down to ``settle`` of its first, no step, or enough steps?"""
    return pg <= settle * pg0 or not accepted or steps_at_beta >= max_steps_at_beta


def _fixed_beta_done(pg: float, pg0: float, tolerance: float) -> bool:
    """A fixed-beta solve is done when the projected gradient is down to ``tolerance`` of its first."""
    return pg <= tolerance * pg0 or pg == 0


def _model_change(new: np.ndarray, old: np.ndarray) -> float:
    """||new - old|| / ||new||: how much one IRLS iteration changed the model."""
    size = math.sqrt(_dot(new, new))
    d = new - old
    return math.sqrt(_dot(d, d)) / size if size > 0 else 0.0


# ---------------------------------------------------------------------------
# The solve.

@dataclass
class _Settings:
    target: float
    fixed_beta: Optional[float]
    max_iterations: int
    cg_iterations: int
    cg_tolerance: float
    tolerance: float
    max_steps_at_beta: int


class _Run:
    """The iterates of one inversion: history, the last complete iterate, the products' counters.

    ``latest`` is replaced in one assignment, so that Ctrl-C never splits it.
    """

    def __init__(self, problem: Objective, box: _Box, data_diag: np.ndarray, settings: _Settings, show,
                 t_start: float):
        self.problem, self.box, self.data_diag, self.settings = problem, box, data_diag, settings
        self.show = show
        self.t_start = t_start
        self.history: List[Iteration] = []
        self.latest: Optional[Tuple[_State, float]] = None
        self.irls = 0
        self.epsilon: Optional[Tuple[Optional[float], ...]] = None

    @property
    def steps_left(self) -> int:
        return self.settings.max_iterations - len(self.history)

    def keep(self, s: _State, beta: float) -> None:
        self.latest = (s, beta)

    def step(self, s: _State, beta: float) -> Tuple[_State, _StepReport]:
        """One Gauss-Newton step, recorded in the history and shown."""
        st = self.settings
        diagonal = self.data_diag + beta * 2.0 * self.problem.reg.diagonal()
        new, report = gauss_newton_step(self.problem, s, beta, self.box, diagonal, st.cg_iterations,
                                        st.cg_tolerance)
        it = Iteration(len(self.history) + 1, new.chi2, new.phi_m, beta, report.cg_steps, report.step,
                       self.problem.forward_count, self.problem.adjoint_count,
                       time.perf_counter() - self.t_start, report.objective_before, report.objective,
                       self.irls, self.epsilon)
        self.history.append(it)
        self.keep(new, beta)
        if self.show:
            self.show(it, st.target)
        return new, report


def _solve_at_fixed_beta(run: _Run, s: _State, beta: float, max_steps: Optional[int] = None
                         ) -> Tuple[_State, bool, str]:
    """Gauss-Newton steps at one beta until the model settles: (state, settled, message)."""
    pg0, stalls, taken = None, 0, 0
    while run.steps_left > 0 and (max_steps is None or taken < max_steps):
        taken += 1
        if pg0 is None:
            pg0 = run.box.projected_gradient_norm(s.m, s.gradient(beta))
        s, report = run.step(s, beta)
        stalls = 0 if report.accepted else stalls + 1
        pg = run.box.projected_gradient_norm(s.m, s.gradient(beta))
        if _fixed_beta_done(pg, pg0, run.settings.tolerance):
            drop = f" (projected gradient {pg / pg0:.2g} of the first)" if pg0 > 0 else ""
            return s, True, f"the model settled at beta {beta:.6g}{drop}"
        if stalls >= 2:
            return s, False, "no step lowers the objective any more"
    if max_steps is not None and taken >= max_steps:
        return s, False, f"not settled after {taken} steps at beta {beta:.6g}"
    return s, False, (f"stopped after {run.settings.max_iterations} iterations before the model settled "
                      f"at beta {beta:.6g}")


def _solve_to_target(run: _Run, s: _State, beta: BetaController, max_steps: Optional[int] = None,
                     max_steps_at_beta: Optional[int] = None) -> Tuple[_State, bool, str]:
    """Gauss-Newton steps with beta chosen until chi2 is within the band: (state, reached, message).

    ``max_steps`` bounds the steps of this call (an IRLS iteration takes a
    few); without it the run's ``max_iterations`` does.
    """
    st = run.settings
    settle = max(st.tolerance, 10 * st.cg_tolerance)
    patience = st.max_steps_at_beta if max_steps_at_beta is None else max_steps_at_beta
    steps_at_beta, pg0, taken = 0, None, 0
    while run.steps_left > 0 and (max_steps is None or taken < max_steps):
        if pg0 is None:
            pg0 = run.box.projected_gradient_norm(s.m, s.gradient(beta.beta))
        s, report = run.step(s, beta.beta)
        taken += 1
        steps_at_beta += 1
        if beta.in_band(s.chi2):
            return s, True, (f"chi2 {s.chi2:.6g} is within {100 * TARGET_BAND:g} % of the target "
                             f"{st.target:.6g}")
        pg = run.box.projected_gradient_norm(s.m, s.gradient(beta.beta))
        if not (_settled(pg, pg0, report.accepted, steps_at_beta, settle, patience)
                or beta.crossed(s.chi2)):
            continue
        beta.update(s.chi2)
        if beta.stalled_above():
            return s, False, (f"chi2 stopped falling at {s.chi2:.6g}, above the target {st.target:.6g}: the "
                              f"bounds or the noise do not let the model fit the data that closely")
        steps_at_beta, pg0 = 0, None
    if max_steps is not None and taken >= max_steps:
        return s, False, f"chi2 {s.chi2:.6g} after {taken} steps, against the target {st.target:.6g}"
    return s, False, f"stopped after {st.max_iterations} iterations with chi2 {s.chi2:.6g} against the " \
                     f"target {st.target:.6g}"


@dataclass
class _IrlsSettings:
    norms: Tuple[float, float, float, float]
    epsilon: Optional[Tuple[Optional[float], ...]]
    epsilon_cooling: float
    epsilon_floor: float
    max_irls_iterations: int
    irls_tolerance: float
    irls_steps: int


def _first_thresholds(reg: ModelObjective, m: np.ndarray, norms, given) -> dict:
    """eps of each compact term at the start of IRLS: the largest |f| of the L2 model, or as given."""
    out = {}
    for t, f in reg.terms(m).items():
        p = norms[TERMS.index(t)]
        if p >= 2:
            continue
        g = None if given is None else given[TERMS.index(t)]
        top = float(np.abs(f).max()) if f.size else 0.0
        out[t] = float(g) if g is not None else top
    return out


def _irls(run: _Run, s: _State, solve, irls: _IrlsSettings) -> Tuple[_State, bool, str]:
    """Compact norms by IRLS from the L2 model ``s``: (state, converged, message); ``run.irls`` counts them.

    Each iteration reweights every compact term from the current model with
    its eps, lowers eps by ``epsilon_cooling`` (not below ``epsilon_floor``
    times its first value) and takes at most ``irls_steps`` Gauss-Newton
    steps through ``solve(state, max_steps)``, which keeps chi2 at the target
    (or beta fixed). It stops when eps is at its floor, the solve reached its
    goal and the model changed by less than ``irls_tolerance``.
    """
    reg = run.problem.reg
    first = _first_thresholds(reg, s.m, irls.norms, irls.epsilon)
    if not first:
        return s, True, ""
    eps = dict(first)
    reached, message = True, ""
    for j in range(1, irls.max_irls_iterations + 1):
        if run.steps_left <= 0:
            return s, False, (f"stopped after {run.settings.max_iterations} iterations, in IRLS iteration "
                              f"{j}")
        at_floor = all(eps[t] <= irls.epsilon_floor * first[t] * (1 + 1e-12) for t in eps)
        terms = reg.terms(s.m)
        reg.reweight({t: lp_weights(terms[t], irls.norms[TERMS.index(t)], eps[t]) for t in eps})
        run.irls = j
        run.epsilon = tuple(eps.get(t) for t in TERMS)
        s = _reweighted(run.problem, s)
        before = s.m
        s, reached, message = solve(s, irls.irls_steps)
        change = _model_change(s.m, before)
        if at_floor and reached and change < irls.irls_tolerance:
            return s, True, (f"IRLS converged after {j} iterations (the last changed the model by "
                             f"{change:.2g}); {message}")
        for t in eps:
            eps[t] = max(eps[t] / irls.epsilon_cooling, irls.epsilon_floor * first[t])
    if not reached:  # the last reweighting settles at the target, however many steps that takes
        s, reached, message = solve(s, None)
    return s, False, (f"IRLS stopped after {irls.max_irls_iterations} iterations before the model "
                      f"stopped changing; {message}")


def _first_beta(problem: Objective, s: _State, beta0_ratio: float) -> float:
    """beta0_ratio times the data term's curvature over the model term's along the misfit's steepest descent."""
    shape = s.m.shape
    v = -s.g_data if np.any(s.g_data) else np.sin(np.arange(1.0, s.m.size + 1) * 12.9898).reshape(shape)
    av = problem.op.forward(v)
    rv = _dot(v, problem.reg.apply(v))
    return beta0_ratio * _dot(av * problem.inv_var, av) / rv if rv > 0 else 1.0


def _progress_printer(progress) -> Optional[Callable[[Iteration, float], None]]:
    if callable(progress):
        return lambda it, target: progress(it)
    if progress is None:
        try:
            progress = sys.stderr is not None and sys.stderr.isatty()
        except (AttributeError, ValueError):
            progress = False
    if not progress:
        return None

    def show(it: Iteration, target: float) -> None:
        irls = f", IRLS {it.irls}" if it.irls else ""
        print(f"iteration {it.iteration:3d}: chi2 {it.chi2:.6g} (target {target:.6g}, "
              f"ratio {it.chi2 / target:.3f}), beta {it.beta:.4g}, phi_m {it.phi_m:.4g}, "
              f"{it.cg_iterations} CG steps{irls}, {it.seconds:.1f} s", file=sys.stderr, flush=True)
    return show


def _noise(noise, d: np.ndarray, dshape, what: str) -> np.ndarray:
    """sigma per datum from a number, an array, or a pair (relative, floor) given as a tuple."""
    if isinstance(noise, tuple) and len(noise) == 2 and all(np.ndim(v) == 0 for v in noise):
        relative = _real("relative noise", noise[0], non_negative=True)
        floor = _real("noise floor", noise[1], non_negative=True)
        sigma = relative_noise(d, relative, floor)
        if not np.all(sigma > 0):
            raise InvalidInputError(f"noise (relative {relative!r}, floor {floor!r}) gives a standard "
                                    "deviation of 0 where a datum is 0; give a floor above 0")
        return sigma
    sigma = _array("noise", noise, dshape, what=f"{what} of standard deviations")
    if not np.all(sigma > 0):
        raise InvalidInputError(f"noise must be positive standard deviations, got a smallest value of "
                                f"{float(sigma.min())!r}")
    return sigma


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


def invert(table, data, noise, *, bounds=None, reference=None, weighting="sensitivity",
           alpha=(1.0, 1.0, 1.0, 1.0), norms=None, target=None, method="auto", max_iterations=None,
           progress=None, beta=None, beta0_ratio=1.0, cooling=4.0, cg_iterations=30,
           cg_tolerance=1e-3, tolerance=1e-4, depth_exponent=2.0, depth_offset=None,
           initial=None, max_steps_at_beta=8, threads=None, epsilon=None, epsilon_cooling=1.5,
           epsilon_floor=0.01, max_irls_iterations=30, irls_tolerance=0.01, irls_steps=3
           ) -> InversionResult:
    """Recover a density model (nz, ny, nx) from ``data`` observed through ``table``.

    table
        A :class:`~gravity_forward.KernelTable`, or any operator with
        ``mesh``, ``forward``, ``adjoint`` and ``sensitivity_diagonal`` and,
        optionally, ``active`` (bool (nz, ny, nx): inactive cells are not
        unknowns, are left out of the regularisation and come back 0),
        ``data_shape`` and ``stations``. Only its products are used (never a
        matrix); ``method`` and ``threads`` go to a kernel table only.
    noise
        Standard deviation of the data: a positive number, an array of the
        data's shape, or a tuple ``(relative, floor)``: ``(0.02, 0.01)`` is
        2 % of |d| plus 0.01 mGal per datum.
    bounds
        ``(lower, upper)``, each a number, an (nz, ny, nx) array or None;
        every iterate and the result lie within them exactly.
    reference
        m_ref of the smallness term: a number or an (nz, ny, nx) array (default 0).
        The first model is the reference (or ``initial``) moved into the bounds.
    weighting
        ``"sensitivity"`` (w = diag(A^T A)^(1/4), the default; see
        :func:`sensitivity_weights`), ``"depth"`` (w = (z + z0)^(-b/2), b =
        ``depth_exponent``, z0 = ``depth_offset``; see :func:`depth_weights`),
        ``"none"``, or an (nz, ny, nx) array of weights.
    alpha
        (alpha_s, alpha_x, alpha_y, alpha_z): weights of smallness and of the
        smoothness along x, y and z. All zero gives an unregularised
        (bounded) least-squares fit.
    norms
        (p_s, p_x, p_y, p_z), each in [0, 2]: the Lp norm of the smallness
        and of the differences along x, y and z (a number: all four). None or
        all 2 is the L2 inversion; any p < 2 starts IRLS from the L2 model at
        the target misfit. ``epsilon`` (four first thresholds, or None for the
        largest |f| of the L2 model), ``epsilon_cooling``, ``epsilon_floor``
        (the last eps as a fraction of the first), ``max_irls_iterations``,
        ``irls_tolerance`` (relative model change) and ``irls_steps``
        (Gauss-Newton steps per reweighting) steer it.
    target
        chi2 to reach (default: the number of data); beta is chosen so that
        chi2 ends within 5 % of it. ``beta`` = a number fixes beta instead.
    method, threads
        Product method of a kernel table: "accurate", "float32" ("exact" is
        its older name), "fft" or "auto"; threads of each product (None:
        every core). The result has the same bits at every thread count.
    max_iterations
        Most Gauss-Newton steps in all (default 50, and 200 with compact
        norms); ``cg_iterations`` and ``cg_tolerance`` bound each step's
        conjugate-gradient solve; ``tolerance`` is the relative projected
        gradient at which a model counts as settled.
    progress
        One line per iteration on stderr: None (when stderr is a terminal),
        True, False, or a callable that receives each :class:`Iteration`.

    Ctrl-C raises :class:`InversionInterrupted`, whose ``result`` is the
    last complete iterate.
    """
    t_start = time.perf_counter()
    mesh = getattr(table, "mesh", None)
    if mesh is None or not all(callable(getattr(table, n, None)) for n in ("forward", "adjoint")):
        raise InvalidTypeError(f"table must be a KernelTable or an operator with mesh, forward and adjoint, "
                               f"got {type(table).__name__}")
    bad = int(getattr(table, "non_finite", 0) or 0)
    if bad:
        raise InvalidInputError(f"the kernel table has {bad} entries that are not finite (infinity or NaN); "
                                "an inversion needs a finite table (kernel='accurate' gives one)")
    if method not in METHODS:
        raise InvalidInputError(f"method must be one of {', '.join(METHODS)}, got {method!r}")
    if threads is not None and (isinstance(threads, bool) or not isinstance(threads, (numbers.Integral, np.integer))
                                or threads < 1):
        raise InvalidInputError(f"threads must be None or a whole number of at least 1, got {threads!r}")
    op = _Operator(table, method, threads)
    shape, dshape, active = op.shape, op.data_shape, op.active
    data_what = "(ny, nx)" if len(dshape) == 2 else "(n_stations,)"
    d = _array("data", data, dshape, what=data_what, allow_scalar=False)
    sigma = _noise(noise, d, dshape, data_what)
    lo, hi = _bounds(bounds, shape)
    m_ref = _array("reference", 0.0 if reference is None else reference, shape, what="(nz, ny, nx)")
    try:
        alpha = tuple(alpha)
    except TypeError:
        alpha = (alpha,)
    if len(alpha) != 4:
        raise InvalidInputError(f"alpha must be four numbers (alpha_s, alpha_x, alpha_y, alpha_z), "
                                f"got {len(alpha)}")
    alpha = tuple(_real(f"alpha_{s}", a, non_negative=True) for s, a in zip("sxyz", alpha))
    p = _norms(norms)
    compact = any(v < 2 for v in p)
    target = float(d.size) if target is None else _real("target", target, positive=True)
    if max_iterations is None:
        max_iterations = 200 if compact else 50
    max_iterations = _whole_number("max_iterations", max_iterations)
    cg_iterations = _whole_number("cg_iterations", cg_iterations)
    fixed_beta = None if beta is None else _real("beta", beta, non_negative=True)
    beta0_ratio = _real("beta0_ratio", beta0_ratio, positive=True)
    cooling = _real("cooling", cooling, positive=True)
    if cooling <= 1:
        raise InvalidInputError(f"cooling must be more than 1 (beta is divided by it), got {cooling!r}")
    cg_tolerance = _real("cg_tolerance", cg_tolerance, positive=True)
    tolerance = _real("tolerance", tolerance, positive=True)
    irls = _IrlsSettings(p, _epsilon(epsilon), _real("epsilon_cooling", epsilon_cooling, positive=True),
                         _real("epsilon_floor", epsilon_floor, positive=True),
                         _whole_number("max_irls_iterations", max_irls_iterations),
                         _real("irls_tolerance", irls_tolerance, positive=True),
                         _whole_number("irls_steps", irls_steps))
    if irls.epsilon_cooling < 1:
        raise InvalidInputError(f"epsilon_cooling must be 1 or more (eps is divided by it), "
                                f"got {irls.epsilon_cooling!r}")
    if irls.epsilon_floor > 1:
        raise InvalidInputError(f"epsilon_floor must be at most 1 (a fraction of the first eps), "
                                f"got {irls.epsilon_floor!r}")
    show = _progress_printer(progress)

    # Inactive cells are no unknowns: pinned at 0 and out of the regularisation.
    if active is not None:
        lo, hi = np.where(active, lo, 0.0), np.where(active, hi, 0.0)
        m_ref = np.where(active, m_ref, 0.0)
    unknown = lo < hi if active is None else active & (lo < hi)
    box = _Box(lo, hi, unknown)

    # diag(A^T A): the sensitivity weights and the conjugate-gradient preconditioner.
    sdiag = None
    if callable(getattr(table, "sensitivity_diagonal", None)):
        sdiag = np.asarray(table.sensitivity_diagonal(), dtype=np.float64).reshape(shape)
        if active is not None:
            sdiag = np.where(active, sdiag, 0.0)
    w = _cell_weights(weighting, table, mesh, sdiag, active, depth_exponent, depth_offset, shape)
    reg = ModelObjective(w, alpha, m_ref, active=active, widths=_widths(mesh))
    if reg.empty:
        fixed_beta = 0.0
    problem = Objective(op, d, sigma, reg)
    # Preconditioner: the diagonal of the data term's Hessian, with the noise
    # taken as its mean inverse variance when it varies (only a preconditioner).
    data_diag = np.zeros(shape) if sdiag is None else 2.0 * float(problem.inv_var.mean()) * sdiag

    start = m_ref if initial is None else _array("initial", initial, shape, what="(nz, ny, nx)")
    s = _state(problem, np.clip(start, lo, hi))
    settings = _Settings(target, fixed_beta, max_iterations, cg_iterations, cg_tolerance, tolerance,
                         _whole_number("max_steps_at_beta", max_steps_at_beta))
    run = _Run(problem, box, data_diag, settings, show, t_start)
    b0 = fixed_beta if fixed_beta is not None else _first_beta(problem, s, beta0_ratio)
    run.keep(s, b0)
    l2_model = None

    def result(converged: bool, message: str, interrupted: bool = False) -> InversionResult:
        s_, beta_ = run.latest
        return InversionResult(
            model=s_.m.copy(), predicted=s_.pred.copy(), chi2=s_.chi2, target=target, beta=beta_,
            phi_m=s_.phi_m, history=list(run.history), iterations=len(run.history), converged=converged,
            message=message, interrupted=interrupted,
            products={"forward": problem.forward_count, "adjoint": problem.adjoint_count},
            seconds=time.perf_counter() - t_start, weights=w, method=method,
            kernel=getattr(table, "kernel", None), norms=p, irls_iterations=run.irls,
            l2_model=l2_model, noise=sigma)

    try:
        if fixed_beta is not None:
            s, ok, message = _solve_at_fixed_beta(run, s, fixed_beta)

            def solve(state, max_steps):
                return _solve_at_fixed_beta(run, state, fixed_beta, max_steps)
        else:
            controller = BetaController(b0, target, cooling)
            if s.chi2 <= controller.upper:
                if s.chi2 >= controller.lower:
                    return result(True, f"the first model already fits the data to the target: chi2 "
                                  f"{s.chi2:.6g} is within {100 * TARGET_BAND:g} % of {target:.6g}")
                return result(False, f"the first model already fits the data better than the target: chi2 "
                              f"{s.chi2:.6g} against {target:.6g} (is the noise overstated?)")
            s, ok, message = _solve_to_target(run, s, controller)

            carried = [controller.beta]

            def solve(state, max_steps):
                # A reweighting changes chi2(beta): a new bracket, found with gentle steps from the last beta.
                again = BetaController(carried[0], target, IRLS_BETA_COOLING)
                got = _solve_to_target(run, state, again, max_steps, max_steps_at_beta=2)
                carried[0] = again.beta
                return got
        if compact and not reg.empty:
            l2_model = s.m.copy()
            if not ok:
                return result(False, f"{message}; the compact norms were not started, since they start from "
                              "an L2 model at the target misfit")
            s, ok, irls_message = _irls(run, s, solve, irls)
            message = irls_message or message
        return result(ok, message)
    except KeyboardInterrupt:
        raise InversionInterrupted(result(False, f"interrupted by Ctrl-C after {len(run.history)} complete "
                                          "iteration(s); the model is the last complete iterate",
                                          interrupted=True)) from None


#: beta's factor per change while IRLS keeps chi2 at the target (gentler than the L2 schedule's cooling).
IRLS_BETA_COOLING = 1.5


def _cell_weights(weighting, table, mesh, sdiag, active, depth_exponent, depth_offset, shape) -> np.ndarray:
    if isinstance(weighting, str):
        if weighting not in WEIGHTINGS:
            raise InvalidInputError(f"weighting must be one of {', '.join(WEIGHTINGS)} or an array, "
                                    f"got {weighting!r}")
        if weighting == "sensitivity":
            if sdiag is None:
                raise InvalidTypeError("sensitivity weighting needs the operator's sensitivity_diagonal()")
            return sensitivity_weights(table, sdiag, active=active)
        if weighting == "depth":
            return depth_weights(mesh, _real("depth_exponent", depth_exponent), depth_offset,
                                 stations=getattr(table, "stations", None), active=active)
        return np.ones(shape) if active is None else active.astype(np.float64)
    w = _array("weighting", weighting, shape, what="(nz, ny, nx) of cell weights", allow_scalar=False)
    if not np.all(w >= 0):
        raise InvalidInputError("weighting must hold weights of zero or more")
    return w if active is None else np.where(active, w, 0.0)


# ---------------------------------------------------------------------------
# What a recovered model holds.

_TO_METRES = {"km": 1e3, "m": 1.0}
_TO_KG_PER_M3 = {"kg/m^3": 1.0, "g/cm^3": 1e3}


def model_summary(mesh, model, *, fraction: float = 0.5) -> dict:
    """The positive and the negative part of a model, as a geophysicist reads a recovered model.

    For each part ("positive", "negative"; None when the model has none):
    ``peak`` (the largest value of that sign, in the mesh's density unit)
    and the cell (x, y, layer) where it lies; ``depth_range``, the depths
    below the top face of the top and the bottom of the layers holding a
    value beyond ``fraction`` of the peak; ``centroid`` (easting,
    northing, depth below the top face) weighted by |density| x volume, in
    the mesh's length unit; and ``excess_mass`` in kg, the sum of density
    times volume over the part.
    """
    hz, hy, hx = _widths(mesh)
    shape = _shape_of(mesh)
    m = np.asarray(model, dtype=np.float64).reshape(shape)
    volume = hz[:, None, None] * hy[None, :, None] * hx[None, None, :]
    z_top = np.concatenate([[0.0], np.cumsum(hz)])
    zc = 0.5 * (z_top[:-1] + z_top[1:])
    x0, y0 = mesh.origin
    xc = x0 + np.cumsum(hx) - 0.5 * hx
    yc = y0 + np.cumsum(hy) - 0.5 * hy
    kg = _TO_METRES[mesh.unit] ** 3 * _TO_KG_PER_M3[mesh.density_unit]
    out = {"unit": mesh.unit, "density_unit": mesh.density_unit}
    for name, sign in (("positive", 1.0), ("negative", -1.0)):
        part = np.where(sign * m > 0, m, 0.0)
        if not part.any():
            out[name] = None
            continue
        k, j, i = np.unravel_index(peak_index(sign * part), shape)
        peak = float(part[k, j, i])
        layers = np.flatnonzero(np.any(sign * part >= fraction * sign * peak, axis=(1, 2)))
        weight = np.abs(part) * volume
        total = float(weight.sum())
        out[name] = {
            "peak": peak, "peak_cell": (int(i), int(j), int(k)),
            "depth_range": (float(z_top[layers[0]]), float(z_top[layers[-1] + 1])),
            "centroid": (float((weight.sum(axis=(0, 1)) * xc).sum() / total),
                         float((weight.sum(axis=(0, 2)) * yc).sum() / total),
                         float((weight.sum(axis=(1, 2)) * zc).sum() / total)),
            "excess_mass": float((part * volume).sum()) * kg,
        }
    return out


def describe_summary(summary: dict, fraction: float = 0.5) -> List[str]:
    """The lines that :func:`model_summary`'s figures print as, one per part."""
    u, du = summary["unit"], summary["density_unit"]
    lines = []
    for name in ("positive", "negative"):
        part = summary[name]
        if part is None:
            lines.append(f"{name} part: none")
            continue
        (x, y, z), (top, bottom) = part["centroid"], part["depth_range"]
        i, j, k = part["peak_cell"]
        places = 1 if u == "m" else 4   # a tenth of a metre
        lines.append(f"{name} part: peak {part['peak']:.4g} {du} at cell x {i}, y {j}, layer {k}; above "
                     f"{100 * fraction:g} % of the peak from {top:.4g} to {bottom:.4g} {u} below the top; "
                     f"centroid ({x:.{places}f}, {y:.{places}f}) at {z:.4g} {u} deep; excess mass "
                     f"{part['excess_mass'] / 1e9:.4g} Mt")
    return lines
