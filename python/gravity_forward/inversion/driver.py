"""The driver: :func:`invert` checks its arguments, sets the weights, and runs the loops that join the
Gauss-Newton step, beta control and IRLS with their stopping tests."""

from __future__ import annotations

import numbers
import sys
import time
import warnings
from dataclasses import dataclass
from typing import Callable, List, Optional, Tuple

import numpy as np

from .._inversion_names import METHODS, WEIGHTINGS
from ..errors import InvalidInputError
from .arguments import _array, _bounds, _epsilon, _norms, _real, _whole_number
from .beta import IRLS_BETA_COOLING, TARGET_BAND, BetaController, fixed_beta_done, settled
from .irls import _irls, _IrlsSettings
from .misfit import CountedOperator, Objective, finite_first_misfit, noise_of, operator_view
from .regularisation import ModelObjective, _dot
from .result import InversionInterrupted, InversionResult, Iteration
from .solver import _Box, _State, _state, _StepReport, gauss_newton_step
from .weights import _widths, depth_weights, sensitivity_weights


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
        if fixed_beta_done(pg, pg0, run.settings.tolerance):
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
        if not (settled(pg, pg0, report.accepted, steps_at_beta, settle, patience)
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


def _unregularised(ok: bool, message: str, chi2: float, target: float) -> Tuple[bool, str]:
    """What an unregularised fit (alpha all 0) reached: converged only with chi2 in the target band."""
    lower, upper = (1 - TARGET_BAND) * target, (1 + TARGET_BAND) * target
    if chi2 < lower:
        return False, (f"alpha is all 0, an unregularised least-squares fit: chi2 {chi2:.6g} is below the "
                       f"target {target:.6g} (ratio {chi2 / target:.3g}), so the model fits the noise; give "
                       f"alpha above 0 for a model at the target misfit ({message})")
    if chi2 > upper:
        return False, (f"alpha is all 0, an unregularised least-squares fit: chi2 {chi2:.6g} stays above the "
                       f"target {target:.6g} ({message})")
    return ok, f"alpha is all 0, an unregularised least-squares fit: chi2 {chi2:.6g} is within " \
               f"{100 * TARGET_BAND:g} % of the target {target:.6g} ({message})"


_warned = set()


def _depth_z0(depth_z0, depth_offset):
    if depth_offset is not None:
        if "depth_offset" not in _warned:
            _warned.add("depth_offset")
            warnings.warn("invert(depth_offset=...) is now depth_z0=...", DeprecationWarning, stacklevel=3)
        if depth_z0 is not None:
            raise InvalidInputError("give depth_z0 only (depth_offset is its older name)")
        depth_z0 = depth_offset
    return None if depth_z0 is None else _real("depth_z0", depth_z0)


def invert(table, data, noise=None, *, bounds=None, reference=None, weighting="sensitivity",
           alpha=(1.0, 1.0, 1.0, 1.0), norms=None, target=None, method="auto", max_iterations=None,
           progress=None, beta=None, beta0_ratio=1.0, cooling=4.0, cg_iterations=30,
           cg_tolerance=1e-3, tolerance=1e-4, depth_exponent=2.0, depth_z0=None, depth_offset=None,
           initial=None, max_steps_at_beta=8, threads=None, epsilon=None, epsilon_cooling=1.5,
           epsilon_floor=0.01, max_irls_iterations=30, irls_tolerance=0.01, irls_steps=3, warn=True
           ) -> InversionResult:
    """Recover a density model (nz, ny, nx) from ``data`` observed through ``table``.

    table
        The operator (``gravity_forward.operators.base.Operator``: ``mesh``,
        ``active``, ``survey``, ``data_shape``, ``model_shape``,
        ``components``, ``forward``, ``adjoint``, ``sensitivity_diagonal``,
        ``describe``), or a :class:`~gravity_forward.KernelTable`. Only its
        products are used. ``active`` (bool (nz, ny, nx), or None): inactive
        cells are not unknowns, are left out of the regularisation and come
        back 0. With several ``components`` the data are stacked along the
        leading axis of ``data_shape`` and each component's chi2 is reported
        (``result.chi2_components``).
    noise
        Standard deviation of the data: a positive number, an array of the
        data's shape, or a tuple ``(relative, floor)``: ``(0.02, 0.01)`` is
        2 % of |d| plus 0.01 mGal per datum; with several components, a
        dict of component name to any of these; None: the uncertainties
        the operator's survey carries.
    bounds
        ``(lower, upper)``, each a number, an (nz, ny, nx) array or None;
        every iterate and the result lie within them exactly.
    reference
        m_ref of the smallness term: a number or an (nz, ny, nx) array (default 0).
        The first model is the reference (or ``initial``) moved into the bounds.
    weighting
        ``"sensitivity"`` (w = diag(A^T A)^(1/4), the default; see
        :func:`sensitivity_weights`), ``"depth"`` (w = (z + z0)^(-b/2), b =
        ``depth_exponent``, z the depth below the ground of each column, z0
        = ``depth_z0``, by default the stations' mean height above the
        ground; see :func:`depth_weights`), ``"none"``, or an (nz, ny, nx)
        array of weights. ``depth_offset`` is ``depth_z0``'s older name.
    alpha
        (alpha_s, alpha_x, alpha_y, alpha_z): weights of smallness and of the
        smoothness along x, y and z. All zero gives an unregularised
        (bounded) least-squares fit, converged only if its chi2 lies in the
        target band (an unregularised fit usually fits the noise).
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
    warn
        Whether the recovered model's implausible contrasts (no rock's, or
        none a gravimeter shows: data in µGal or Gal) are issued once as a
        :class:`~gravity_forward.surveys.sanity.SanityWarning`; False for a
        caller that prints its own (the command line).

    Ctrl-C raises :class:`InversionInterrupted`, whose ``result`` is the
    last complete iterate.
    """
    t_start = time.perf_counter()
    if method not in METHODS:
        raise InvalidInputError(f"method must be one of {', '.join(METHODS)}, got {method!r}")
    if threads is not None and (isinstance(threads, bool) or not isinstance(threads, (numbers.Integral, np.integer))
                                or threads < 1):
        raise InvalidInputError(f"threads must be None or a whole number of at least 1, got {threads!r}")
    view = operator_view(table, method)
    op = CountedOperator(view, threads)
    mesh, shape, dshape, active = view.mesh, op.shape, op.data_shape, op.active
    data_what = "(ny, nx)" if len(dshape) == 2 and len(view.components) == 1 else \
        ("(n_stations,)" if len(dshape) == 1 else f"{dshape}")
    d = _array("data", data, dshape, what=data_what, allow_scalar=False)
    sigma = noise_of(noise, d, view, data_what)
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
    z0 = _depth_z0(depth_z0, depth_offset)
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

    # diag(A^T A), once: the sensitivity weights and the conjugate-gradient preconditioner.
    # Several components (in other units): each datum weighed by its noise, diag(A^T W^2 A) with W = 1/sigma,
    # which the operators of several components take.
    weighed = len(view.components) > 1
    sdiag = np.asarray(view.sensitivity_diagonal(threads=threads, progress=False, weights=1.0 / sigma) if weighed
                       else view.sensitivity_diagonal(threads=threads, progress=False),
                       dtype=np.float64).reshape(shape)
    if active is not None:
        sdiag = np.where(active, sdiag, 0.0)
    if not np.all(np.isfinite(sdiag)):
        raise InvalidInputError(f"the operator's sensitivity diagonal has {int(np.count_nonzero(~np.isfinite(sdiag)))}"
                                f" entries that are not finite: its products hold infinities or NaN "
                                f"({view.describe()}); an inversion needs finite products (a kernel table of "
                                "kernel='accurate' gives them)")
    w = _cell_weights(weighting, view, sdiag, active, depth_exponent, z0, shape)
    reg = ModelObjective(w, alpha, m_ref, active=active, widths=_widths(mesh))
    if reg.empty:
        fixed_beta = 0.0
    problem = Objective(op, d, sigma, reg)
    # Preconditioner: the diagonal of the data term's Hessian, with the noise
    # taken as its mean inverse variance when it varies (only a preconditioner).
    data_diag = 2.0 * sdiag if weighed else 2.0 * float(problem.inv_var.mean()) * sdiag

    start = m_ref if initial is None else _array("initial", initial, shape, what="(nz, ny, nx)")
    with np.errstate(over="ignore"):   # an overflow is refused just below, in one line
        s = _state(problem, np.clip(start, lo, hi), check=lambda chi2: finite_first_misfit(chi2, sigma))
    settings = _Settings(target, fixed_beta, max_iterations, cg_iterations, cg_tolerance, tolerance,
                         _whole_number("max_steps_at_beta", max_steps_at_beta))
    run = _Run(problem, box, data_diag, settings, show, t_start)
    b0 = fixed_beta if fixed_beta is not None else _first_beta(problem, s, beta0_ratio)
    run.keep(s, b0)
    l2_model = None

    def result(converged: bool, message: str, interrupted: bool = False) -> InversionResult:
        s_, beta_ = run.latest
        if reg.empty and not interrupted:
            converged, message = _unregularised(converged, message, s_.chi2, target)
        if warn and not interrupted:
            from ..surveys import sanity
            sanity.emit(sanity.result_warnings(mesh, s_.m, active))
        return InversionResult(
            model=s_.m.copy(), predicted=s_.pred.copy(), chi2=s_.chi2, target=target, beta=beta_,
            phi_m=s_.phi_m, history=list(run.history), iterations=len(run.history), converged=converged,
            message=message, interrupted=interrupted,
            products={"forward": problem.forward_count, "adjoint": problem.adjoint_count},
            seconds=time.perf_counter() - t_start, weights=w, method=method,
            kernel=view.kernel, norms=p, irls_iterations=run.irls,
            l2_model=l2_model, noise=sigma, chi2_components=problem.chi2_by_component(s_.pred),
            operator=view.describe())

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


def _cell_weights(weighting, view, sdiag, active, depth_exponent, z0, shape) -> np.ndarray:
    if isinstance(weighting, str):
        if weighting not in WEIGHTINGS:
            raise InvalidInputError(f"weighting must be one of {', '.join(WEIGHTINGS)} or an array, "
                                    f"got {weighting!r}")
        if weighting == "sensitivity":
            return sensitivity_weights(view, sdiag, active=active)
        if weighting == "depth":
            survey = view.survey
            return depth_weights(view.mesh, _real("depth_exponent", depth_exponent), z0,
                                 stations=survey.points, active=active, grid_height=survey.grid_height)
        return np.ones(shape) if active is None else active.astype(np.float64)
    w = _array("weighting", weighting, shape, what="(nz, ny, nx) of cell weights", allow_scalar=False)
    if not np.all(w >= 0):
        raise InvalidInputError("weighting must hold weights of zero or more")
    return w if active is None else np.where(active, w, 0.0)
