"""Surveys as they are measured: tensor meshes with padding, air cells under
topography, and stations anywhere with their own elevations.

* :class:`TensorMesh`: widths per axis, origin, top (a regular :class:`Mesh`
  is the case of equal widths);
* :class:`SurveyOperator`: forward, adjoint, sensitivity diagonal and a scipy
  operator for any stations over any tensor mesh with active cells;
* files: :func:`read_tensor_mesh`, :func:`read_tensor_model` (-99999 is
  air), :func:`read_topography`, :func:`read_stations` (``.obs``, ``.csv``,
  ``.npy``, ``.nc``) and their writers;
* :func:`forward_files`: the data at the stations of an observation file, of
  a model on a UBC mesh, in one call.
"""

from ..meshes.tensor import TensorMesh, as_tensor_mesh
from ..operators.stations.operator import SurveyOperator
from .stations import STATION_SUFFIXES, read_stations, station_array, station_input, write_station_data
from .topography import active_from_model, active_from_topography, surface_at
from .ubc import (INACTIVE, Observations, read_observations, read_tensor_mesh, read_tensor_model, read_topography,
                  write_observations, write_tensor_mesh, write_tensor_model)

__all__ = ["TensorMesh", "as_tensor_mesh", "SurveyOperator", "read_stations", "write_station_data",
           "station_array", "station_input", "STATION_SUFFIXES", "active_from_model", "active_from_topography", "surface_at",
           "INACTIVE", "Observations", "read_observations", "read_tensor_mesh", "read_tensor_model",
           "read_topography", "write_observations", "write_tensor_mesh", "write_tensor_model",
           "forward_files", "survey_from_files"]


def survey_from_files(mesh_path, stations_path, *, model_path=None, topography_path=None, **options):
    """(operator, model or None, observations) from a UBC mesh, a station file and, optionally, a
    UBC model (its -99999 cells are air) and a topography file (cells above it are air).

    ``stations_path`` may also be stations in memory, in any form :class:`SurveyOperator` takes;
    the observations returned are then None.
    """
    import os

    import numpy as np

    mesh = read_tensor_mesh(mesh_path)
    model = read_tensor_model(model_path, mesh) if model_path is not None else None
    active = active_from_model(model) if model is not None else None
    if topography_path is not None:
        below = active_from_topography(mesh, read_topography(topography_path))
        active = below if active is None else np.logical_and(active, below)
    if isinstance(stations_path, (str, os.PathLike)):
        obs = read_stations(stations_path)
        return SurveyOperator(mesh, obs.stations, active=active, **options), model, obs
    return SurveyOperator(mesh, stations_path, active=active, **options), model, None


def forward_files(mesh_path, model_path, stations_path, *, topography_path=None, **options):
    """Predicted data in mGal of the UBC model on the UBC mesh at the stations of ``stations_path``: (n,)
    for a station file; for stations in memory (an (n, 3) array, a tuple of coordinate arrays, an xarray
    Dataset/DataArray) in their shape, as :meth:`SurveyOperator.forward` gives them."""
    op, model, _ = survey_from_files(mesh_path, stations_path, model_path=model_path,
                                     topography_path=topography_path, **options)
    return op.forward(model)
