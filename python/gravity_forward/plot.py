"""Kept for the names it had: maps now live in :mod:`gravity_forward.plots.maps`."""

from .errors import MissingDependencyError  # noqa: F401
from .plots._common import _matplotlib  # noqa: F401
from .plots.maps import (DENSITY_UNITS, STATIONS_SHOWN_UP_TO, _model_panel, _outline, data_label,  # noqa: F401
                         plot_map)
