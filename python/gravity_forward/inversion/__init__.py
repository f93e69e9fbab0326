"""Density models from gravity data: a bounded, regularised least-squares inversion.

:func:`invert` minimises

    phi(m) = ||(A m - d) / sigma||^2 + beta * phi_m(m)

    phi_m(m) = alpha_s ||w r_s (m - m_ref)||^2
             + alpha_x ||w_x r_x G_x m||^2 + alpha_y ||w_y r_y G_y m||^2 + alpha_z ||w_z r_z G_z m||^2

over the active cells' models m with lower <= m <= upper, where A is the
operator (the agreed interface ``gravity_forward.operators.base.Operator``,
used only through its products), d the data (stacked over its components),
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

The package's parts, one job each: :mod:`.regularisation` (phi_m and the
IRLS weights), :mod:`.weights` (sensitivity and depth weighting),
:mod:`.misfit` (the operator's counted products, the noise, chi2 by
component), :mod:`.solver` (the Gauss-Newton step, PCG, bounds),
:mod:`.beta` (beta control), :mod:`.irls` (the eps schedule and the IRLS
loop), :mod:`.driver` (:func:`invert`) and :mod:`.result`.

Products per iteration: one forward (the line-search point, which becomes the
next iterate) and one adjoint (its gradient), plus one of each per
conjugate-gradient step. The gradient is kept as its data and model parts, so
a change of beta costs no product.
"""

# The names of the old module (kept importable from here): the package's parts' public names, and the
# constants and helpers other modules and scripts read.
from .._inversion_names import METHODS, TERMS, WEIGHTINGS
from .beta import (BRACKET_MARGIN, IRLS_BETA_COOLING, STALL_COOLINGS, STALL_PROGRESS, TARGET_BAND,
                   BetaController, _secant_in_bracket, secant_in_bracket)  # noqa: F401
from .driver import invert
from .irls import EpsilonSchedule
from .misfit import Objective, relative_noise
from .regularisation import ModelObjective, difference, difference_adjoint, lp_weights
from .result import InversionInterrupted, InversionResult, Iteration, describe_summary, model_summary
from .solver import gauss_newton_step
from .weights import _widths  # noqa: F401 (read by inversion_plots)
from .weights import depth_weights, observation_height, sensitivity_weights

__all__ = ["invert", "InversionResult", "Iteration", "InversionInterrupted", "Objective", "ModelObjective",
           "BetaController", "EpsilonSchedule", "secant_in_bracket", "gauss_newton_step", "difference",
           "difference_adjoint", "depth_weights", "sensitivity_weights", "relative_noise", "lp_weights",
           "model_summary", "describe_summary", "METHODS", "TERMS", "WEIGHTINGS", "TARGET_BAND",
           "BRACKET_MARGIN", "IRLS_BETA_COOLING", "STALL_COOLINGS", "STALL_PROGRESS", "observation_height"]
