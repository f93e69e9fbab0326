"""Stations and their data in the files users hold: GRAV3D ``.obs``, CSV,
numpy ``.npy`` and netCDF ``.nc``.

Every reader returns :class:`~gravity_forward.survey.ubc.Observations`:
stations (n, 3) float64 of (easting, northing, elevation) in the mesh's
length unit, and the datum (mGal) and sigma per station where the file holds
them.

* ``.obs``: a count line, then ``x y z [datum [sigma]]`` lines (``!`` comments).
* ``.csv``: a header naming the columns (``easting`` or ``x``, ``northing`` or
  ``y``, ``elevation`` or ``z``, optionally ``data`` (also ``gz``, ``value``)
  and ``sigma`` (also ``uncertainty``)), then one line per station.
* ``.npy``: an (n, 3), (n, 4) or (n, 5) array in that column order.
* ``.nc``: variables ``easting``, ``northing``, ``elevation`` (and ``data``,
  ``sigma``) along one dimension.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from ..errors import InvalidInputError
from ..formats._common import FileFormatError, output_file, output_text, read_lines
from ..formats.table import suffixes as _suffixes
from .ubc import Observations, read_observations, write_observations

__all__ = ["STATION_SUFFIXES", "read_stations", "write_station_data", "station_array", "station_input",
           "StationInput"]

STATION_SUFFIXES = _suffixes("stations")

_CSV_NAMES = {
    "easting": 0, "x": 0, "northing": 1, "y": 1, "elevation": 2, "z": 2,
    "data": 3, "gz": 3, "value": 3, "datum": 3, "sigma": 4, "uncertainty": 4, "std": 4,
}


def station_array(stations) -> np.ndarray:
    """Stations as a C-contiguous (n, 3) float64 array of finite values."""
    try:
        arr = np.array(stations, dtype=np.float64)
    except (TypeError, ValueError):
        raise InvalidInputError("stations must be an (n, 3) array of easting, northing, elevation") from None
    if arr.ndim == 1 and arr.size == 3:
        arr = arr.reshape(1, 3)
    if arr.ndim != 2 or arr.shape[1] != 3 or arr.shape[0] == 0:
        raise InvalidInputError(f"stations have shape {arr.shape}; expected (n, 3): easting, northing, "
                                "elevation of each station")
    bad = ~np.isfinite(arr).all(axis=1)
    if bad.any():
        k = int(np.argmax(bad))
        raise InvalidInputError(f"station {k} has a coordinate that is not finite: {arr[k].tolist()}")
    return np.ascontiguousarray(arr)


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


def _suffix(path: Path) -> str:
    s = path.suffix.lower()
    if s not in STATION_SUFFIXES:
        raise InvalidInputError(f"{path}: unknown station file type '{path.suffix or '(none)'}'; expected "
                                f"{', '.join(STATION_SUFFIXES)}")
    return s


def _from_columns(path, values: np.ndarray) -> Observations:
    if values.ndim != 2 or values.shape[1] not in (3, 4, 5) or values.shape[0] == 0:
        raise FileFormatError(path, f"holds an array of shape {values.shape}; expected (n, 3), (n, 4) or "
                              "(n, 5): easting, northing, elevation[, data[, sigma]]")
    if not np.isfinite(values).all():
        k = int(np.argmax(~np.isfinite(values).all(axis=1)))
        raise FileFormatError(path, f"station {k} has a value that is not finite")
    stations = np.ascontiguousarray(values[:, :3], dtype=np.float64)
    data = np.ascontiguousarray(values[:, 3], dtype=np.float64) if values.shape[1] > 3 else None
    sigma = np.ascontiguousarray(values[:, 4], dtype=np.float64) if values.shape[1] > 4 else None
    if sigma is not None and not (sigma > 0).all():
        raise FileFormatError(path, "every sigma must be positive")
    return Observations(stations, data, sigma)


def _read_csv(path: Path) -> Observations:
    lines = [line for line in read_lines(path, "a CSV file of stations") if line.strip()]
    if not lines:
        raise FileFormatError(path, "empty file; expected a header 'easting,northing,elevation[,data[,sigma]]'")
    header = [h.strip().lower() for h in lines[0].split(",")]
    order = [_CSV_NAMES.get(h) for h in header]
    if None in order:
        unknown = header[order.index(None)]
        raise FileFormatError(path, f"column '{unknown}' is not one of easting, northing, elevation, data, sigma "
                              "(or x, y, z)", 1)
    if sorted(order[:3]) != [0, 1, 2] and not {0, 1, 2} <= set(order):
        raise FileFormatError(path, "the header must name easting, northing and elevation columns", 1)
    if len(set(order)) != len(order):
        raise FileFormatError(path, "the header names a column twice", 1)
    values = np.empty((len(lines) - 1, max(order) + 1))
    values[:] = np.nan
    for n, line in enumerate(lines[1:], start=2):
        cells = line.split(",")
        if len(cells) != len(order):
            raise FileFormatError(path, f"{len(cells)} values where the header has {len(order)}", n)
        for cell, column in zip(cells, order):
            try:
                values[n - 2, column] = float(cell)
            except ValueError:
                raise FileFormatError(path, f"'{cell.strip()}' is not a number", n) from None
    if values.shape[1] == 5 and np.isnan(values[:, 3]).all():
        raise FileFormatError(path, "a sigma column needs a data column", 1)
    return _from_columns(path, values)


def _read_netcdf(path: Path) -> Observations:
    from ..formats.netcdf import _xarray  # noqa: PLC0415 - netCDF support loads only when used
    xr = _xarray()
    try:
        with xr.open_dataset(path) as ds:
            missing = [v for v in ("easting", "northing", "elevation") if v not in ds.variables]
            if missing:
                raise FileFormatError(path, f"has no variable {missing[0]!r}; a station file holds easting, "
                                      "northing, elevation (and data, sigma) along one dimension")
            columns = [np.asarray(ds[v].values, dtype=np.float64).reshape(-1)
                       for v in ("easting", "northing", "elevation")]
            for v in ("data", "sigma"):
                if v in ds.variables:
                    columns.append(np.asarray(ds[v].values, dtype=np.float64).reshape(-1))
                else:
                    break
    except (OSError, ValueError) as exc:
        raise FileFormatError(path, f"cannot be read as netCDF ({exc})") from None
    if len({c.size for c in columns}) != 1:
        raise FileFormatError(path, "its station variables have different lengths")
    return _from_columns(path, np.stack(columns, axis=1))


def read_stations(path) -> Observations:
    """Stations (and data, sigma where present) from a ``.obs``, ``.csv``, ``.npy`` or ``.nc`` file."""
    path = Path(path)
    s = _suffix(path)
    if s != ".obs" and not path.is_file():
        raise InvalidInputError(f"{path}: no such file")
    if s == ".obs":
        return read_observations(path)
    if s == ".csv":
        return _read_csv(path)
    if s == ".npy":
        try:
            values = np.load(path, allow_pickle=False)
        except (OSError, ValueError) as exc:
            raise FileFormatError(path, f"cannot be read as a numpy array ({exc})") from None
        return _from_columns(path, np.asarray(values, dtype=np.float64))
    return _read_netcdf(path)


def write_station_data(path, stations, data, sigma=None) -> Path:
    """Write stations with their data (mGal) and, when given, sigma, in the format of the suffix."""
    path = Path(path)
    s = _suffix(path)
    stations = station_array(stations)
    data = np.asarray(data, dtype=np.float64).reshape(-1)
    if data.size != len(stations):
        raise InvalidInputError(f"{data.size} data for {len(stations)} stations")
    columns = [stations, data[:, None]]
    if sigma is not None:
        sigma = np.asarray(sigma, dtype=np.float64).reshape(-1, 1)
        columns.append(sigma)
    table = np.hstack(columns)
    if s == ".obs":
        return write_observations(path, stations, data, None if sigma is None else sigma[:, 0])
    if s == ".npy":
        with output_file(path) as f:
            np.save(f, table, allow_pickle=False)
        return path
    if s == ".csv":
        names = ["easting", "northing", "elevation", "data"] + (["sigma"] if sigma is not None else [])
        with output_text(path) as f:
            f.write(",".join(names) + "\n")
            for row in table:
                f.write(",".join(repr(float(v)) for v in row) + "\n")
        return path
    from ..formats.netcdf import _netcdf_engine, _xarray  # noqa: PLC0415
    xr = _xarray()
    engine = _netcdf_engine()
    variables = {name: ("station", table[:, k]) for k, name in
                 enumerate(["easting", "northing", "elevation", "data", "sigma"][:table.shape[1]])}
    ds = xr.Dataset(variables)
    ds["data"].attrs["units"] = "mGal"
    from .._atomic import atomic_path
    with atomic_path(path) as tmp:
        ds.to_netcdf(tmp, engine=engine)
    return path
