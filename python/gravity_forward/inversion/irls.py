"""Compact norms by iteratively reweighted least squares (IRLS), from the L2 model at the target misfit.

Each IRLS iteration computes r = s / (f^2 + eps^2)^(1 - p/2) from the current
model (f the model's deviation from the reference, or its differences),
solves again with chi2 kept at the target, and lowers eps by
``epsilon_cooling`` towards its floor. :class:`EpsilonSchedule` is the
policy (eps per term, when it is at its floor, when IRLS is done), tested
from tables of histories.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Dict, Optional, Tuple

import numpy as np

from .._inversion_names import TERMS
from .regularisation import ModelObjective, _dot, lp_weights
from .solver import _reweighted

#: eps counts as at its floor within this relative rounding.
FLOOR_ROUNDING = 1e-12


@dataclass
class _IrlsSettings:
    norms: Tuple[float, float, float, float]
    epsilon: Optional[Tuple[Optional[float], ...]]
    epsilon_cooling: float
    epsilon_floor: float
    max_irls_iterations: int
    irls_tolerance: float
    irls_steps: int


class EpsilonSchedule:
    """eps of each compact term: from ``first``, divided by ``cooling`` per reweighting, down to ``floor`` x first.

    :meth:`done` is the stopping rule: eps at its floor (for the
    reweighting just solved), the solve at its goal, and the model changed
    by less than ``tolerance``.
    """

    def __init__(self, first: Dict[str, float], cooling: float, floor: float, tolerance: float):
        self.first = dict(first)
        self.eps = dict(first)
        self.cooling, self.floor, self.tolerance = cooling, floor, tolerance

    def at_floor(self) -> bool:
        return all(self.eps[t] <= self.floor * self.first[t] * (1 + FLOOR_ROUNDING) for t in self.eps)

    def cool(self) -> None:
        for t in self.eps:
            self.eps[t] = max(self.eps[t] / self.cooling, self.floor * self.first[t])

    def done(self, at_floor: bool, reached: bool, change: float) -> bool:
        return at_floor and reached and change < self.tolerance


def _model_change(new: np.ndarray, old: np.ndarray) -> float:
    """||new - old|| / ||new||: how much one IRLS iteration changed the model."""
    size = math.sqrt(_dot(new, new))
    d = new - old
    return math.sqrt(_dot(d, d)) / size if size > 0 else 0.0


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


def _irls(run, s, solve, irls: _IrlsSettings):
    """Compact norms by IRLS from the L2 model ``s``: (state, converged, message); ``run.irls`` counts them.

    Each iteration reweights every compact term from the current model with
    its eps, takes at most ``irls_steps`` Gauss-Newton steps through
    ``solve(state, max_steps)``, which keeps chi2 at the target (or beta
    fixed), and lowers eps (:class:`EpsilonSchedule`). It stops when eps is
    at its floor, the solve reached its goal and the model changed by less
    than ``irls_tolerance``.
    """
    reg = run.problem.reg
    first = _first_thresholds(reg, s.m, irls.norms, irls.epsilon)
    if not first:
        return s, True, ""
    schedule = EpsilonSchedule(first, irls.epsilon_cooling, irls.epsilon_floor, irls.irls_tolerance)
    reached, message = True, ""
    for j in range(1, irls.max_irls_iterations + 1):
        if run.steps_left <= 0:
            return s, False, (f"stopped after {run.settings.max_iterations} iterations, in IRLS iteration "
                              f"{j}")
        at_floor = schedule.at_floor()
        eps = schedule.eps
        terms = reg.terms(s.m)
        reg.reweight({t: lp_weights(terms[t], irls.norms[TERMS.index(t)], eps[t]) for t in eps})
        run.irls = j
        run.epsilon = tuple(eps.get(t) for t in TERMS)
        s = _reweighted(run.problem, s)
        before = s.m
        s, reached, message = solve(s, irls.irls_steps)
        change = _model_change(s.m, before)
        if schedule.done(at_floor, reached, change):
            return s, True, (f"IRLS converged after {j} iterations (the last changed the model by "
                             f"{change:.2g}); {message}")
        schedule.cool()
    if not reached:  # the last reweighting settles at the target, however many steps that takes
        s, reached, message = solve(s, None)
    return s, False, (f"IRLS stopped after {irls.max_irls_iterations} iterations before the model "
                      f"stopped changing; {message}")
