"""The solver: one projected Gauss-Newton step, its conjugate-gradient solve, and the bounds.

Each step fixes the cells held at a bound by the gradient, solves the Newton
system of the quadratic objective on the others by conjugate gradients
preconditioned by its diagonal, and projects the step onto the bounds with a
backtracking (Armijo) line search. Bounds hold exactly at every iterate, and
every accepted step lowers phi.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Tuple

import numpy as np

from .misfit import Objective
from .regularisation import _dot

#: Halvings of the step the line search tries before it gives up.
LINE_SEARCH_HALVINGS = 12
#: Armijo's sufficient-decrease fraction.
ARMIJO = 1e-4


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


def _state(problem: Objective, m: np.ndarray, check=None) -> _State:
    """The state at ``m``; ``check(chi2)`` runs before the gradient's adjoint product."""
    pred, chi2 = problem.predict(m)
    if check is not None:
        check(chi2)
    return _State(m, pred, chi2, problem.reg.value(m), problem.data_gradient(pred), problem.reg.gradient(m))


def _reweighted(problem: Objective, s: _State) -> _State:
    """The same iterate after the regularisation changed: phi_m and its gradient again, no product."""
    return _State(s.m, s.pred, s.chi2, problem.reg.value(s.m), s.g_data, problem.reg.gradient(s.m))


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
    for _ in range(LINE_SEARCH_HALVINGS):
        m_t = np.clip(s.m + t * p, box.lower, box.upper)
        pred_t, chi2_t = problem.predict(m_t)
        phi_m_t = problem.reg.value(m_t)
        phi_t = chi2_t + beta * phi_m_t
        if phi_t <= phi + ARMIJO * _dot(g, m_t - s.m) and phi_t < phi:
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
    # p stays 0 off the free cells, and H p is kept on them only: the products over the free cells alone
    # where the objective can restrict them.
    on = getattr(problem, "hessian_on", None)
    apply = problem.hessian_apply if on is None else on(free)
    for step in range(1, max_steps + 1):
        hp = apply(p, beta)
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
