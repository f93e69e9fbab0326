"""Kept for the names it had: the inversion's pictures now live in :mod:`gravity_forward.plots.inversion`."""

from .plots.inversion import *  # noqa: F401,F403
from .plots.inversion import _colour_scale, _edges, _outline  # noqa: F401
from .plots.inversion import plot_convergence, plot_data_fit, plot_model, slice_layers, vertical_exaggeration  # noqa: F401
