"""Stations given in memory (arrays, coordinate tuples, xarray objects), as the operators take them.

The station files (GRAV3D ``.obs``, GG3D, CSV, numpy ``.npy``, netCDF ``.nc``) are read and written
by :mod:`gravity_forward.formats` through its one table: ``formats.read(path, "stations")``;
:func:`read_stations` and :func:`write_station_data` here are those calls under their first names.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from ..errors import InvalidInputError
from ..formats._common import Observations
from ..formats.stations import station_array
from ..formats.table import suffixes as _suffixes

__all__ = ["STATION_SUFFIXES", "read_stations", "write_station_data", "station_array", "station_input",
           "StationInput", "Observations"]

STATION_SUFFIXES = _suffixes("stations")


def read_stations(path, **options) -> Observations:
    """Stations (and data, uncertainty where present) from any station file, recognised by its content."""
    from .. import formats
    return formats.read(path, "stations", **options)


def write_station_data(path, stations, data, sigma=None, **options) -> Path:
    """Write stations with their data (mGal) and, when given, sigma, in the format of the suffix."""
    from .. import formats
    return formats.write(path, "stations", stations, data=data, uncertainty=sigma, **options)


_AXES = ("easting", "northing", "elevation")


class StationInput(tuple):
    """Stations given in memory, as the operator keeps them: ``points`` (n, 3), the ``shape`` the data
    come back in, and for an xarray input the ``template`` DataArray whose dimensions and
    coordinates the data carry (None otherwise)."""

    __slots__ = ()
    points = property(lambda self: self[0])
    shape = property(lambda self: self[1])
    template = property(lambda self: self[2])

    def shaped(self, values: np.ndarray):
        """Data (n,) in the stations' shape; a DataArray on the stations' coordinates for xarray input."""
        values = values.reshape(self.shape)
        if self.template is None:
            return values
        t = self.template
        out = t.copy(data=values)
        out.name = "gz"
        out.attrs = {"units": "mGal", "long_name": "vertical gravity anomaly (positive down)"}
        return out


def _is_xarray(value) -> bool:
    # Checked by the type's module, so that xarray is imported only when the caller already has it.
    return type(value).__module__.split(".")[0] == "xarray" and hasattr(value, "coords")


def _xarray_stations(value) -> StationInput:
    import xarray as xr
    where = value.variables if isinstance(value, xr.Dataset) else value.coords
    missing = [a for a in _AXES if a not in where]
    if missing:
        kind = "Dataset" if isinstance(value, xr.Dataset) else "DataArray"
        raise InvalidInputError(f"the stations' xarray {kind} has no {missing[0]!r}; expected easting, northing "
                                "and elevation coordinates (or variables)")
    axes = [value[a] for a in _AXES]
    if isinstance(value, xr.DataArray):
        template, *axes = xr.broadcast(value, *axes)
    else:
        axes = list(xr.broadcast(*axes))
        template = axes[0]
    template = xr.DataArray(np.zeros(template.shape), dims=template.dims, coords=template.coords)
    template = template.assign_coords({a: v for a, v in zip(_AXES, axes) if a not in template.coords})
    points = station_array(np.stack([np.asarray(v.values, dtype=np.float64).reshape(-1) for v in axes], axis=1))
    return StationInput((points, tuple(template.shape), template))


def station_input(stations) -> StationInput:
    """Stations in any of the forms the operator takes, with the shape their data come back in.

    * an (n, 3) array of easting, northing, elevation: data (n,);
    * a tuple ``(easting, northing, elevation)`` of arrays of one shape (or
      shapes that broadcast, such as one elevation for a grid): data in that shape;
    * an xarray Dataset or DataArray with easting, northing and elevation
      coordinates (or Dataset variables): data as a DataArray on those coordinates.

    A tuple of three is always read as the three coordinates, never as three stations.
    """
    if _is_xarray(stations):
        return _xarray_stations(stations)
    if isinstance(stations, tuple) and len(stations) == 3:
        try:
            axes = np.broadcast_arrays(*(np.asarray(c, dtype=np.float64) for c in stations))
        except (TypeError, ValueError):
            shapes = ", ".join(str(np.shape(c)) for c in stations)
            raise InvalidInputError(f"stations (easting, northing, elevation) have shapes {shapes} that do not "
                                    "match; expected arrays of one shape") from None
        shape = axes[0].shape
        points = station_array(np.stack([a.reshape(-1) for a in axes], axis=1))
        return StationInput((points, shape, None))
    points = station_array(stations)
    return StationInput((points, (len(points),), None))
