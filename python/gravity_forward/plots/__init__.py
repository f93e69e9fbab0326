"""Pictures in real coordinates and units, for regular and tensor meshes alike (headless: nothing opens a
window). Every function returns its matplotlib Figure and writes a PNG when given a path or an open file.

* :mod:`.maps`: :func:`plot_map`, data on a regular mesh's grid with a slice or section of the model;
* :mod:`.survey`: :func:`plot_stations`, :func:`plot_section`, :func:`plot_body_sections`,
  :func:`plot_station_fit` and :func:`plot_components` for stations anywhere over tensor meshes;
* :mod:`.inversion`: :func:`plot_data_fit`, :func:`plot_model`, :func:`plot_convergence`.
"""

from .inversion import plot_convergence, plot_data_fit, plot_model
from .maps import plot_map
from .survey import find_bodies, plot_body_sections, plot_components, plot_section, plot_station_fit, plot_stations

__all__ = ["plot_map", "plot_stations", "plot_section", "plot_body_sections", "plot_station_fit", "plot_components",
           "find_bodies", "plot_data_fit", "plot_model", "plot_convergence"]
