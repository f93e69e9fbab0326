"""beta control: a cooling schedule until chi2 brackets its target, then a root find inside the bracket.

:class:`BetaController` takes chi2 of models settled at each beta and gives
the next beta; it is a pure policy (numbers in, decisions out), tested from
tables of chi2 histories. :func:`settled` says when a model counts as
settled at its beta.
"""

from __future__ import annotations

import math
from typing import List, Optional, Tuple

#: chi2 of the result lies within this fraction of the target when beta is found automatically.
TARGET_BAND = 0.05
#: Each secant step stays this fraction of the bracket's width inside it, so that every step shrinks it.
BRACKET_MARGIN = 0.1
#: chi2 above the band has stalled when this many coolings ...
STALL_COOLINGS = 4
#: ... brought it down by less than this fraction.
STALL_PROGRESS = 0.01
#: beta's factor per change while IRLS keeps chi2 at the target (gentler than the L2 schedule's cooling).
IRLS_BETA_COOLING = 1.5


class BetaController:
    """beta for chi2 at the target: a cooling schedule until the target is bracketed, then a root find.

    :meth:`update` takes chi2 of a model settled at the current beta and
    returns the next beta: divided by ``cooling`` while chi2 is above the
    band, multiplied by it while below, and, once one beta too smooth and one
    that overfits are known, the secant in (log beta, log chi2) kept inside
    that bracket (:func:`secant_in_bracket`). :meth:`stalled_above` says
    when chi2 stopped falling above the band (the target is out of reach);
    :meth:`crossed` when a reading of a model that has not settled may enter
    the bracket already. :meth:`forget` drops the bracket when the
    regularisation changes (an IRLS reweighting), since the curve chi2(beta)
    changes with it.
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
            self.beta = math.exp(secant_in_bracket(self.above, self.below, math.log(self.target)))
        elif self.below is None:
            self.beta /= self.cooling
        else:
            self.beta *= self.cooling
        self.lowering = self.beta < previous
        return self.beta

    def stalled_above(self) -> bool:
        """chi2 stopped falling above the band: four coolings without 1 % of progress, no bracket."""
        c = self.chi2_at_cooling
        return (self.below is None and len(c) >= STALL_COOLINGS
                and c[-1] > (1 - STALL_PROGRESS) * c[-STALL_COOLINGS])

    def forget(self) -> None:
        self.above = self.below = None
        self.chi2_at_cooling = []


def secant_in_bracket(above, below, log_target: float) -> float:
    """log beta where the line through the bracket's (log beta, log chi2) meets the target.

    Kept within the middle 80 % of the bracket (``BRACKET_MARGIN`` off each
    end), so that every step shrinks it.
    """
    (b_hi, c_hi), (b_lo, c_lo) = above, below
    if c_hi == c_lo:
        x = 0.5 * (b_hi + b_lo)
    else:
        x = b_lo + (log_target - c_lo) * (b_hi - b_lo) / (c_hi - c_lo)
    lo, hi = min(b_hi, b_lo), max(b_hi, b_lo)
    margin = BRACKET_MARGIN * (hi - lo)
    return min(max(x, lo + margin), hi - margin)


_secant_in_bracket = secant_in_bracket


def settled(pg: float, pg0: float, accepted: bool, steps_at_beta: int, settle: float,
            max_steps_at_beta: int) -> bool:
    """Has the model settled at this beta: gradient down to ``settle`` of its first, no step, or enough steps?"""
    return pg <= settle * pg0 or not accepted or steps_at_beta >= max_steps_at_beta


def fixed_beta_done(pg: float, pg0: float, tolerance: float) -> bool:
    """A fixed-beta solve is done when the projected gradient is down to ``tolerance`` of its first."""
    return pg <= tolerance * pg0 or pg == 0
