"""Density models from gravity data: a bounded, regularised least-squares inversion.

:func:`invert` minimises

    phi(m) = ||(A m - d) / sigma||^2 + beta * phi_m(m)

    phi_m(m) = alpha_s ||w (m - m_ref)||^2
             + alpha_x ||w_x D_x m||^2 + alpha_y ||w_y D_y m||^2 + alpha_z ||w_z D_z m||^2

over models m with lower <= m <= upper, where A is the sensitivity matrix of a
kernel table (used only through its forward and adjoint products, never
formed), d the data, sigma their standard deviations, w the cell weights
(sensitivity or depth weighting), D_x, D_y and D_z the differences between
neighbouring cells along each axis, and w_x, w_y, w_z the cell weights averaged
onto the faces between those neighbours. The first term is chi2; beta is
chosen so that chi2 of the result lies within 5 % of its target (by default
the number of data).

Method (all in float64 numpy, no random state, no threads of its own, so the
same inputs give the same bits on every run):

* each iteration is one projected Gauss-Newton step: the variables held at a
  bound by the gradient are fixed, the Newton system of the quadratic
  objective is solved on the others by conjugate gradients preconditioned by
  its diagonal, and the step is projected onto the bounds with a backtracking
  (Armijo) line search. Bounds therefore hold exactly at every iterate;
* beta starts at ``beta0_ratio`` times the ratio of the data term's curvature
  to the model term's along the first steepest-descent direction of the
  misfit, and is lowered by
  ``cooling`` once the model has settled at each beta (cooling schedule,
  warm-started: each solve starts from the last model, which is cheap).
  As soon as chi2 falls below the 5 % band, the last two betas bracket
  the target and beta is found by a root find in log beta (secant steps in
  log chi2 against log beta, kept inside the bracket), because a fixed
  schedule alone can step over a band of 10 % in one cooling.

What a result guarantees: the bounds exactly; ``predicted`` is the forward
product of exactly the returned model; ``chi2`` is the float64 sum over those
values (numpy's pairwise sum of positive terms, each rounded five times: a
relative rounding error of a few tens of 2^-53 at most); with
an automatic beta and ``converged``, chi2 within 5 % of the target. Against
the same solve on the dense float64 matrix, FFT products give a model within
1e-6 of its peak and the exact single-precision products within 1e-3 (tested
on a small mesh; the iterates take the same steps).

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
from typing import Callable, List, Optional, Tuple

import numpy as np

from .errors import InvalidInputError, InvalidTypeError

__all__ = ["invert", "InversionResult", "Iteration", "InversionInterrupted", "Objective", "ModelObjective",
           "difference", "difference_adjoint", "depth_weights", "sensitivity_weights"]

#: chi2 of the result lies within this fraction of the target when beta is found automatically.
TARGET_BAND = 0.05
METHODS = ("accurate", "float32", "fft", "auto", "exact")
WEIGHTINGS = ("sensitivity", "depth", "none")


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
    """One projected Gauss-Newton step: its chi2, model objective and beta, and what it cost."""

    iteration: int
    chi2: float
    phi_m: float
    beta: float
    cg_iterations: int
    step: float
    forward_products: int
    adjoint_products: int
    seconds: float


@dataclass
class InversionResult:
    """What :func:`invert` found.

    ``model`` (nz, ny, nx) float64 lies within the bounds; ``predicted`` (ny, nx)
    is the forward product of exactly that model (the values the table's
    product returned); ``chi2`` is the sum of ((predicted - data) / noise)^2.
    ``history`` has one :class:`Iteration` per step. ``converged`` says whether
    the stopping rule was met (chi2 within 5 % of ``target`` for an
    automatic beta, or a settled model for a fixed beta); ``message`` says
    why it stopped. ``products`` counts forward and adjoint products.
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

    def summary(self) -> dict:
        """The figures of the result as plain Python values (for JSON)."""
        return {
            "chi2": self.chi2, "target": self.target, "chi2_over_target": self.chi2 / self.target,
            "beta": self.beta, "phi_m": self.phi_m, "iterations": self.iterations,
            "converged": self.converged, "interrupted": self.interrupted, "message": self.message,
            "products": dict(self.products), "seconds": self.seconds, "method": self.method,
            "kernel": self.kernel,
            "model_min": float(self.model.min()), "model_max": float(self.model.max()),
            "history": [asdict(h) for h in self.history],
        }


# ---------------------------------------------------------------------------
# Regularisation operators.

def _dot(a: np.ndarray, b: np.ndarray) -> float:
    """Inner product by numpy's pairwise sum: the same bits whatever BLAS and its threads do."""
    return float(np.add.reduce((a * b).ravel()))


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
    lo = [slice(None)] * len(shape)
    hi = [slice(None)] * len(shape)
    lo[axis], hi[axis] = slice(0, -1), slice(1, None)
    out[tuple(hi)] += g
    out[tuple(lo)] -= g
    return out


def _face_average(w: np.ndarray, axis: int) -> np.ndarray:
    lo = [slice(None)] * w.ndim
    hi = [slice(None)] * w.ndim
    lo[axis], hi[axis] = slice(0, -1), slice(1, None)
    return 0.5 * (w[tuple(lo)] + w[tuple(hi)])


class ModelObjective:
    """phi_m(m) = alpha_s ||w (m - m_ref)||^2 + sum over x, y, z of alpha ||w_face D m||^2.

    ``weights`` w (nz, ny, nx) are the cell weights; the face weights are
    their averages over the two cells each difference joins. ``alpha`` is
    (alpha_s, alpha_x, alpha_y, alpha_z).
    """

    AXES = (("x", 2), ("y", 1), ("z", 0))

    def __init__(self, weights: np.ndarray, alpha, reference: np.ndarray):
        self.weights = np.asarray(weights, dtype=np.float64)
        self.alpha = tuple(float(a) for a in alpha)
        self.reference = np.asarray(reference, dtype=np.float64)
        self._w2 = self.weights ** 2
        self._faces = []  # (alpha, axis, squared face weights) of the smoothness terms in use
        for (name, axis), a in zip(self.AXES, self.alpha[1:]):
            if a > 0 and self.weights.shape[axis] > 1:
                self._faces.append((a, axis, _face_average(self.weights, axis) ** 2))

    @property
    def empty(self) -> bool:
        return self.alpha[0] == 0 and not self._faces

    def value(self, m: np.ndarray) -> float:
        r = m - self.reference
        total = self.alpha[0] * _dot(self._w2 * r, r) if self.alpha[0] else 0.0
        for a, axis, f2 in self._faces:
            dm = difference(m, axis)
            total += a * _dot(f2 * dm, dm)
        return total

    def apply(self, v: np.ndarray) -> np.ndarray:
        """R v, where phi_m(m) = (m - ...)^T R (m - ...): the model term's Hessian over two."""
        out = self.alpha[0] * self._w2 * v
        for a, axis, f2 in self._faces:
            out += a * difference_adjoint(f2 * difference(v, axis), axis)
        return out

    def gradient(self, m: np.ndarray) -> np.ndarray:
        """Gradient of phi_m at m: 2 (R m - alpha_s w^2 m_ref)."""
        return 2.0 * (self.apply(m) - self.alpha[0] * self._w2 * self.reference)

    def diagonal(self) -> np.ndarray:
        """diag(R): per cell, alpha_s w^2 plus alpha times the squared weights of its faces."""
        out = self.alpha[0] * self._w2
        for a, axis, f2 in self._faces:
            lo = [slice(None)] * 3
            hi = [slice(None)] * 3
            lo[axis], hi[axis] = slice(0, -1), slice(1, None)
            out[tuple(lo)] += a * f2
            out[tuple(hi)] += a * f2
        return out


def depth_weights(mesh, exponent: float = 2.0, offset: Optional[float] = None) -> np.ndarray:
    """Depth weighting w = (z + z0)^(-exponent/2), largest weight 1, shaped (nz, ny, nx).

    z is the depth of a cell's centre below the mesh's top face; z0 defaults
    to the height of the observation points, so that z + z0 is the distance
    from the observation level down to the cell's centre. With the exponent
    2 (gravity's fall-off with distance), w^2 then follows the attraction of
    a cell on the axis below a point: at a height of half a cell, to within
    6 % over ten layers of cubic cells (and better at greater heights).
    """
    z0 = mesh.height if offset is None else float(offset)
    depth = mesh.z + z0
    if not np.all(depth > 0):
        raise InvalidInputError(f"depth weighting needs z + z0 > 0 in every layer; z0 = {z0!r} "
                                f"gives {float(depth.min())!r} in the top layer")
    w = depth ** (-0.5 * exponent)
    w = w / w.max()
    return np.broadcast_to(w[:, None, None], mesh.model_shape).astype(np.float64)


def sensitivity_weights(table, diagonal=None) -> np.ndarray:
    """Sensitivity weighting w = sqrt(diag(A^T A)), largest weight 1, shaped (nz, ny, nx).

    ``diagonal`` is diag(A^T A) if already at hand, else the table's
    ``sensitivity_diagonal()`` is called.
    """
    if diagonal is None:
        diagonal = table.sensitivity_diagonal()
    diag = np.asarray(diagonal, dtype=np.float64).reshape(table.mesh.model_shape)
    if not np.all(np.isfinite(diag)):
        raise InvalidInputError("the sensitivity diagonal has values that are not finite; the kernel "
                                "table holds infinities or NaN")
    w = np.sqrt(diag)
    top = float(w.max())
    return w / top if top > 0 else np.ones_like(w)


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
# The solver.

class _Operator:
    """Forward and adjoint products of a table in float64, counted."""

    def __init__(self, table, method: str, threads: Optional[int] = None):
        self.table = table
        self.kw = dict(method=method, progress=False)
        if threads is not None:
            self.kw["threads"] = threads
        self.forward_count = self.adjoint_count = 0

    def forward(self, m: np.ndarray) -> np.ndarray:
        self.forward_count += 1
        return np.asarray(self.table.forward(m, **self.kw), dtype=np.float64)

    def adjoint(self, r: np.ndarray) -> np.ndarray:
        self.adjoint_count += 1
        return np.asarray(self.table.adjoint(r, **self.kw), dtype=np.float64)


class Objective:
    """phi(m) = chi2(m) + beta phi_m(m) of one inversion, its gradient and its Hessian products.

    chi2(m) = ||(A m - d) / sigma||^2 through the table's products (counted
    in ``forward_count`` and ``adjoint_count``); phi_m a :class:`ModelObjective`.
    """

    def __init__(self, table, data: np.ndarray, noise: np.ndarray, model_objective: ModelObjective,
                 method: str = "auto", threads: Optional[int] = None):
        self.op = _Operator(table, method, threads)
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
        return 2.0 * self.op.adjoint(self.op.forward(v) * self.inv_var) + 2.0 * beta * self.reg.apply(v)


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
        print(f"iteration {it.iteration:3d}: chi2 {it.chi2:.6g} (target {target:.6g}, "
              f"ratio {it.chi2 / target:.3f}), beta {it.beta:.4g}, phi_m {it.phi_m:.4g}, "
              f"{it.cg_iterations} CG steps, {it.seconds:.1f} s", file=sys.stderr, flush=True)
    return show


def invert(table, data, noise, *, bounds=None, reference=None, weighting="sensitivity",
           alpha=(1.0, 1.0, 1.0, 1.0), target=None, method="auto", max_iterations=50,
           progress=None, beta=None, beta0_ratio=1.0, cooling=4.0, cg_iterations=30,
           cg_tolerance=1e-3, tolerance=1e-4, depth_exponent=2.0, depth_offset=None,
           initial=None, max_steps_at_beta=8, threads=None) -> InversionResult:
    """Recover a density model (nz, ny, nx) from ``data`` (ny, nx) observed on ``table``'s mesh.

    table
        A :class:`~gravity_forward.KernelTable`; only its ``forward``,
        ``adjoint`` and ``sensitivity_diagonal`` are used (never a matrix).
    noise
        Standard deviation of the data: a positive number or a (ny, nx) array.
    bounds
        ``(lower, upper)``, each a number, an (nz, ny, nx) array or None;
        every iterate and the result lie within them exactly.
    reference
        m_ref of the smallness term: a number or an (nz, ny, nx) array (default 0).
        The first model is the reference (or ``initial``) moved into the bounds.
    weighting
        ``"sensitivity"`` (w = sqrt(diag(A^T A)), the default), ``"depth"``
        (w = (z + z0)^(-b/2), b = ``depth_exponent``, z0 = ``depth_offset``;
        see :func:`depth_weights`), ``"none"``, or an (nz, ny, nx) array of weights.
    alpha
        (alpha_s, alpha_x, alpha_y, alpha_z): weights of smallness and of the
        smoothness along x, y and z. All zero gives an unregularised
        (bounded) least-squares fit.
    target
        chi2 to reach (default: the number of data); beta is chosen so that
        chi2 ends within 5 % of it. ``beta`` = a number fixes beta instead.
    method, threads
        Product method of the table: "accurate", "float32" ("exact" is its
        older name), "fft" or "auto"; threads of
        each product (None: every core). The result has the same bits at
        every thread count.
    max_iterations
        Most Gauss-Newton steps in all; ``cg_iterations`` and
        ``cg_tolerance`` bound each step's conjugate-gradient solve;
        ``tolerance`` is the relative projected gradient at which a model
        counts as settled.
    progress
        One line per iteration on stderr: None (when stderr is a terminal),
        True, False, or a callable that receives each :class:`Iteration`.

    Ctrl-C raises :class:`InversionInterrupted`, whose ``result`` is the
    last complete iterate.
    """
    t_start = time.perf_counter()
    mesh = getattr(table, "mesh", None)
    if mesh is None or not all(callable(getattr(table, n, None)) for n in ("forward", "adjoint")):
        raise InvalidTypeError(f"table must be a KernelTable (with mesh, forward and adjoint), "
                               f"got {type(table).__name__}")
    shape, dshape = mesh.model_shape, mesh.data_shape
    bad = int(getattr(table, "non_finite", 0) or 0)
    if bad:
        raise InvalidInputError(f"the kernel table has {bad} entries that are not finite (infinity or NaN); "
                                "an inversion needs a finite table (kernel='accurate' gives one)")
    d = _array("data", data, dshape, what="(ny, nx)", allow_scalar=False)
    sigma = _array("noise", noise, dshape, what="(ny, nx) of standard deviations")
    if not np.all(sigma > 0):
        raise InvalidInputError(f"noise must be positive standard deviations, got a smallest value of "
                                f"{float(sigma.min())!r}")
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
    n_data = d.size
    target = float(n_data) if target is None else _real("target", target, positive=True)
    if method not in METHODS:
        raise InvalidInputError(f"method must be one of {', '.join(METHODS)}, got {method!r}")
    for name, v in (("max_iterations", max_iterations), ("cg_iterations", cg_iterations)):
        if isinstance(v, bool) or not isinstance(v, (numbers.Integral, np.integer)) or v < 1:
            raise InvalidInputError(f"{name} must be a whole number of at least 1, got {v!r}")
    fixed_beta = None if beta is None else _real("beta", beta, non_negative=True)
    beta0_ratio = _real("beta0_ratio", beta0_ratio, positive=True)
    cooling = _real("cooling", cooling, positive=True)
    if cooling <= 1:
        raise InvalidInputError(f"cooling must be more than 1 (beta is divided by it), got {cooling!r}")
    cg_tolerance = _real("cg_tolerance", cg_tolerance, positive=True)
    tolerance = _real("tolerance", tolerance, positive=True)
    show = _progress_printer(progress)

    # diag(A^T A): the sensitivity weights and the conjugate-gradient preconditioner.
    sdiag = None
    if callable(getattr(table, "sensitivity_diagonal", None)):
        sdiag = np.asarray(table.sensitivity_diagonal(), dtype=np.float64).reshape(shape)
    if isinstance(weighting, str):
        if weighting not in WEIGHTINGS:
            raise InvalidInputError(f"weighting must be one of {', '.join(WEIGHTINGS)} or an array, "
                                    f"got {weighting!r}")
        if weighting == "sensitivity":
            if sdiag is None:
                raise InvalidTypeError("sensitivity weighting needs the table's sensitivity_diagonal()")
            w = sensitivity_weights(table, sdiag)
        elif weighting == "depth":
            w = depth_weights(mesh, _real("depth_exponent", depth_exponent), depth_offset)
        else:
            w = np.ones(shape)
    else:
        w = _array("weighting", weighting, shape, what="(nz, ny, nx) of cell weights", allow_scalar=False)
        if not np.all(w >= 0):
            raise InvalidInputError("weighting must hold weights of zero or more")
    reg = ModelObjective(w, alpha, m_ref)
    if reg.empty:
        fixed_beta = 0.0
    if threads is not None and (isinstance(threads, bool) or not isinstance(threads, (numbers.Integral, np.integer))
                                or threads < 1):
        raise InvalidInputError(f"threads must be None or a whole number of at least 1, got {threads!r}")
    problem = Objective(table, d, sigma, reg, method, threads)
    inv_var = problem.inv_var
    # Preconditioner: the diagonal of the data term's Hessian, with the noise
    # taken as its mean inverse variance when it varies (only a preconditioner).
    data_diag = np.zeros(shape) if sdiag is None else 2.0 * float(inv_var.mean()) * sdiag
    reg_diag = 2.0 * reg.diagonal()

    start = m_ref if initial is None else _array("initial", initial, shape, what="(nz, ny, nx)")
    m = np.clip(start, lo, hi)
    pred, chi2 = problem.predict(m)
    phi_m = reg.value(m)
    g_data = problem.data_gradient(pred)
    g_model = reg.gradient(m)

    if fixed_beta is not None:
        b = fixed_beta
    else:
        # Curvature of the data term over the model term's along the first
        # steepest-descent direction of the data misfit.
        v = -g_data if np.any(g_data) else np.sin(np.arange(1.0, m.size + 1) * 12.9898).reshape(shape)
        av = problem.op.forward(v)
        rv = _dot(v, reg.apply(v))
        b = beta0_ratio * _dot(av * inv_var, av) / rv if rv > 0 else 1.0

    history: List[Iteration] = []
    # The last complete iterate, replaced in one assignment so that Ctrl-C never splits it.
    latest = (m, pred, chi2, phi_m, b, 0)

    def result(converged: bool, message: str, interrupted: bool = False) -> InversionResult:
        m_, pred_, chi2_, phi_m_, beta_, count = latest
        return InversionResult(
            model=m_.copy(), predicted=pred_.copy(), chi2=chi2_, target=target, beta=beta_,
            phi_m=phi_m_, history=history[:count], iterations=count, converged=converged,
            message=message, interrupted=interrupted,
            products={"forward": problem.forward_count, "adjoint": problem.adjoint_count},
            seconds=time.perf_counter() - t_start, weights=w, method=method,
            kernel=getattr(table, "kernel", None))

    upper_band, lower_band = (1 + TARGET_BAND) * target, (1 - TARGET_BAND) * target
    above: Optional[Tuple[float, float]] = None   # (log beta, log chi2) of the smallest beta too smooth
    below: Optional[Tuple[float, float]] = None   # ... of the largest beta that overfits
    steps_at_beta, pg0, stalls = 0, None, 0
    lowering = True  # from the reference, chi2 falls as the model takes shape
    settle = max(tolerance, 10 * cg_tolerance)
    chi2_at_cooling: List[float] = []
    try:
        if fixed_beta is None and chi2 <= upper_band:
            if chi2 >= lower_band:
                return result(True, f"the first model already fits the data to the target: chi2 "
                              f"{chi2:.6g} is within {100 * TARGET_BAND:g} % of {target:.6g}")
            return result(False, f"the first model already fits the data better than the target: chi2 "
                          f"{chi2:.6g} against {target:.6g} (is the noise overstated?)")
        for k in range(1, max_iterations + 1):
            g = g_data + b * g_model
            free = ~(((m <= lo) & (g > 0)) | ((m >= hi) & (g < 0)))
            pg = np.where(free, g, 0.0)
            pg_norm = math.sqrt(_dot(pg, pg))
            if pg0 is None:
                pg0 = pg_norm
            p, cg_steps = _pcg(problem, b, -pg, free, data_diag + b * reg_diag, cg_iterations,
                               cg_tolerance)
            # Projected backtracking line search on the objective.
            phi = chi2 + b * phi_m
            t, accepted = 1.0, False
            for _ in range(12):
                m_t = np.clip(m + t * p, lo, hi)
                step = m_t - m
                pred_t, chi2_t = problem.predict(m_t)
                phi_m_t = reg.value(m_t)
                if chi2_t + b * phi_m_t <= phi + 1e-4 * _dot(g, step):
                    accepted = True
                    break
                t *= 0.5
            if not accepted:
                stalls += 1
                pred_t, chi2_t, phi_m_t, m_t, t = pred, chi2, phi_m, m, 0.0
            else:
                stalls = 0
                g_data = problem.data_gradient(pred_t)
                g_model = reg.gradient(m_t)
            m, pred, chi2, phi_m = m_t, pred_t, chi2_t, phi_m_t
            it = Iteration(k, chi2, phi_m, b, cg_steps, t, problem.forward_count, problem.adjoint_count,
                           time.perf_counter() - t_start)
            history.append(it)
            latest = (m, pred, chi2, phi_m, b, k)
            if show:
                show(it, target)

            # Has the model settled at this beta?
            g = g_data + b * g_model
            free = ~(((m <= lo) & (g > 0)) | ((m >= hi) & (g < 0)))
            pg_new = math.sqrt(_dot(np.where(free, g, 0.0), np.where(free, g, 0.0)))
            steps_at_beta += 1
            settled = pg_new <= settle * pg0 or not accepted or steps_at_beta >= max_steps_at_beta
            if fixed_beta is not None:
                if pg_new <= tolerance * pg0 or pg_new == 0:
                    drop = f" (projected gradient {pg_new / pg0:.2g} of the first)" if pg0 > 0 else ""
                    return result(True, f"the model settled at beta {b:.6g}{drop}")
                if stalls >= 2:
                    return result(False, "no step lowers the objective any more")
                continue
            if lower_band <= chi2 <= upper_band:
                return result(True, f"chi2 {chi2:.6g} is within {100 * TARGET_BAND:g} % of the "
                              f"target {target:.6g}")
            # A model that has not settled still moves chi2 the way the last change of
            # beta sent it (down after lowering beta, up after raising it): a crossing
            # of the band in that direction is already certain, any other reading is not.
            crossed = (chi2 < lower_band) if lowering else (chi2 > upper_band)
            if not (settled or crossed):
                continue
            point = (math.log(b), math.log(max(chi2, 1e-300)))
            if chi2 > upper_band:
                above = point
                chi2_at_cooling.append(chi2)
                if below is None and len(chi2_at_cooling) >= 4 and \
                        chi2_at_cooling[-1] > 0.99 * chi2_at_cooling[-4]:
                    return result(False, f"chi2 stopped falling at {chi2:.6g}, above the target "
                                  f"{target:.6g}: the bounds or the noise do not let the model fit "
                                  f"the data that closely")
            else:
                below = point
            previous = b
            if above is not None and below is not None:
                b = math.exp(_secant_in_bracket(above, below, math.log(target)))
            elif below is None:
                b /= cooling
            else:
                b *= cooling
            lowering = b < previous
            steps_at_beta, pg0 = 0, None
        return result(False, f"stopped after {max_iterations} iterations with chi2 {chi2:.6g} "
                      f"against the target {target:.6g}")
    except KeyboardInterrupt:
        raise InversionInterrupted(result(False, f"interrupted by Ctrl-C after {latest[5]} complete "
                                          "iteration(s); the model is the last complete iterate",
                                          interrupted=True)) from None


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


def _pcg(problem: Objective, beta: float, rhs, free, diag, max_steps: int, tol: float):
    """Solve H p = rhs on the free cells by preconditioned conjugate gradients.

    H is the objective's Hessian restricted to the free cells; the cells held
    at a bound get p = 0. Stops when the residual falls to ``tol`` times its
    first value. Returns (p, number of steps).
    """
    mask = free.astype(np.float64)
    # Jacobi preconditioner; plain CG where the diagonal is not known everywhere.
    pre = mask / diag if np.all(diag > 0) else mask
    x = np.zeros_like(rhs)
    r = rhs * mask
    r0 = math.sqrt(_dot(r, r))
    if r0 == 0:
        return x, 0
    z = pre * r
    p = z.copy()
    rz = _dot(r, z)
    for step in range(1, max_steps + 1):
        hp = problem.hessian_apply(p, beta) * mask
        php = _dot(p, hp)
        if php <= 0:
            return x, step
        a = rz / php
        x += a * p
        r -= a * hp
        if math.sqrt(_dot(r, r)) <= tol * r0:
            return x, step
        z = pre * r
        rz_new = _dot(r, z)
        p = z + (rz_new / rz) * p
        rz = rz_new
    return x, max_steps
