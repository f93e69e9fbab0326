"""Kept for the names it had: survey pictures now live in :mod:`gravity_forward.plots.survey`."""

from ..plots.survey import *  # noqa: F401,F403
from ..plots.survey import plot_section, plot_stations  # noqa: F401
