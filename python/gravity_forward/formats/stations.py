"""Stations and their data in CSV, numpy ``.npy`` and netCDF ``.nc`` files (GRAV3D ``.obs`` and
GG3D files are in :mod:`.ubc` and :mod:`.gg3d`).

Every reader returns :class:`~gravity_forward.formats.Observations`: points (n, 3) float64 of
(easting, northing, elevation), and the data and uncertainty per station where the file holds
them, with the components they are of (gx, gy, gz in mGal; gxx ... gzz in Eötvös).

* ``.csv``: a header naming the columns (``easting`` or ``x``, ``northing`` or ``y``,
  ``elevation`` or ``z``; a column per component, ``gz`` also as ``data``, ``value`` or
  ``datum``; uncertainties as ``sigma_<component>`` or, for one component, ``sigma``
  (``uncertainty``, ``std``)), then one line per station. Columns are taken by their names,
  in any order.
* ``.npy``: an (n, 3), (n, 4) or (n, 5) array: easting, northing, elevation[, gz[, sigma]].
* ``.nc``: variables ``easting``, ``northing``, ``elevation`` and a variable per component
  (``gz`` also as ``data``) with ``sigma_<component>`` (or ``sigma``) along one dimension; the
  ``units`` attributes are read (coordinates in m or km, data in any unit of gravity or of its
  gradient) and unknown units refused.
"""

from __future__ import annotations

from pathlib import Path
from typing import Optional, Sequence

import numpy as np

from ..errors import InvalidInputError
from ._common import (ACCELERATION_IN_MGAL, GRADIENT_IN_EOTVOS, LENGTH_UNITS_IN_M, FileFormatError, Observations,
                      check_declared_size, check_input, output_file, output_text, read_lines, unit_factor)

__all__ = ["read_csv_stations", "read_npy_stations", "read_netcdf_stations", "write_station_table",
           "station_array", "COMPONENTS", "component_unit"]

COMPONENTS = ("gx", "gy", "gz", "gxx", "gxy", "gxz", "gyy", "gyz", "gzz")
_AXES = {"easting": 0, "x": 0, "northing": 1, "y": 1, "elevation": 2, "z": 2}
_GZ = ("data", "value", "datum")
_SIGMA = ("sigma", "uncertainty", "std")


def component_unit(component: str) -> str:
    """mGal for the attraction, Eötvös for its gradient."""
    return "mGal" if len(component) == 2 else "Eotvos"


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
        raise InvalidInputError(f"station {k + 1} has a coordinate that is not finite: {arr[k].tolist()}")
    return np.ascontiguousarray(arr)


def _column_name(header: str):
    """(kind, component) of a column header: ("axis", 0..2), ("data", c), ("sigma", c or None)."""
    h = header.strip().lower()
    if h in _AXES:
        return "axis", _AXES[h]
    if h in _GZ:
        return "data", "gz"
    if h in COMPONENTS:
        return "data", h
    if h in _SIGMA:
        return "sigma", None
    for s in _SIGMA:
        for c in COMPONENTS:
            if h in (f"{s}_{c}", f"{c}_{s}"):
                return "sigma", c
    return None


def _finished(path, points, data, sigma, components, lines=None) -> Observations:
    """Observations from columns, every value checked: finite coordinates and data, uncertainties zero
    or positive (zeros are refused only where they divide)."""
    where = (lambda k: int(lines[k])) if lines is not None else (lambda k: None)
    for what, values in (("coordinate", points), ("datum", data), ("uncertainty", sigma)):
        if values is None:
            continue
        bad = ~np.isfinite(values).reshape(len(values), -1).all(axis=1)
        if bad.any():
            k = int(np.argmax(bad))
            raise FileFormatError(path, f"station {k + 1} has a {what} that is not a finite number "
                                  f"({np.ravel(values[k]).tolist()})", where(k))
    if sigma is not None and (sigma < 0).any():
        k = int(np.argmax((sigma < 0).reshape(len(sigma), -1).any(axis=1)))
        raise FileFormatError(path, f"station {k + 1} has uncertainty {np.ravel(sigma[k]).tolist()}; an "
                              "uncertainty must be zero or positive", where(k))
    one = len(components) == 1
    if data is not None and one:
        data = np.ascontiguousarray(data.reshape(-1))
    if sigma is not None and one:
        sigma = np.ascontiguousarray(sigma.reshape(-1))
    return Observations(np.ascontiguousarray(points, dtype=np.float64), data, sigma, tuple(components))


def read_npy_stations(path) -> Observations:
    """Stations from an (n, 3..5) ``.npy`` array: easting, northing, elevation[, gz[, sigma]]."""
    from .arrays import load_npy
    path = Path(path)
    values = load_npy(path)
    if values.dtype.kind not in "iuf":
        raise FileFormatError(path, f"holds values of dtype {values.dtype}; expected real numbers")
    values = np.asarray(values, dtype=np.float64)
    if values.ndim != 2 or values.shape[1] not in (3, 4, 5) or values.shape[0] == 0:
        raise FileFormatError(path, f"holds an array of shape {values.shape}; expected (n, 3), (n, 4) or "
                              "(n, 5): easting, northing, elevation[, data[, sigma]]")
    data = values[:, 3] if values.shape[1] > 3 else None
    sigma = values[:, 4] if values.shape[1] > 4 else None
    return _finished(path, values[:, :3], data, sigma, ("gz",))


def read_csv_stations(path) -> Observations:
    """Stations from a CSV file whose header names its columns (in any order)."""
    path = Path(path)
    rows = [(n, line) for n, line in enumerate(read_lines(path, "a CSV file of stations"), start=1) if line.strip()]
    if not rows:
        raise FileFormatError(path, "empty file; expected a header 'easting,northing,elevation[,gz[,sigma]]'")
    header = [h.strip() for h in rows[0][1].split(",")]
    kinds = [_column_name(h) for h in header]
    if None in kinds:
        unknown = header[kinds.index(None)]
        raise FileFormatError(path, f"column '{unknown}' is not one of easting, northing, elevation (or x, y, z), "
                              f"a component ({', '.join(COMPONENTS)}; gz also as data) or its sigma", rows[0][0])
    if len(set(kinds)) != len(kinds):
        raise FileFormatError(path, "the header names a column twice", rows[0][0])
    axes = [kinds.index(("axis", a)) if ("axis", a) in kinds else None for a in range(3)]
    if None in axes:
        raise FileFormatError(path, "the header must name easting, northing and elevation columns", rows[0][0])
    components = [c for kind, c in kinds if kind == "data"]
    sigmas = {c: i for i, (kind, c) in enumerate(kinds) if kind == "sigma"}
    if None in sigmas:
        if len(components) != 1:
            raise FileFormatError(path, "a 'sigma' column belongs to one data column; name each component's as "
                                  "sigma_<component>", rows[0][0])
        sigmas[components[0]] = sigmas.pop(None)
    stray = [c for c in sigmas if c not in components]
    if stray:
        raise FileFormatError(path, f"a sigma column for {stray[0]}, which has no data column", rows[0][0])
    if sigmas and set(sigmas) != set(components):
        raise FileFormatError(path, "every component needs its sigma column, or none has one", rows[0][0])
    values = np.empty((len(rows) - 1, len(header)))
    for k, (n, line) in enumerate(rows[1:]):
        cells = line.split(",")
        if len(cells) != len(header):
            raise FileFormatError(path, f"{len(cells)} values where the header has {len(header)}", n)
        for column, cell in enumerate(cells):
            try:
                values[k, column] = float(cell)
            except ValueError:
                raise FileFormatError(path, f"'{cell.strip()}' is not a number", n) from None
    if not len(values):
        raise FileFormatError(path, "holds no station", rows[0][0])
    lines = np.array([n for n, _ in rows[1:]])
    columns = [kinds.index(("data", c)) for c in components]
    data = values[:, columns] if components else None
    sigma = values[:, [sigmas[c] for c in components]] if sigmas else None
    return _finished(path, values[:, axes], data, sigma, tuple(components) or ("gz",), lines)


# netCDF station files.
_NC_FILL = None


def _fill_values(dtype):
    try:
        import netCDF4
        return netCDF4.default_fillvals.get(np.dtype(dtype).str[1:])
    except ImportError:  # pragma: no cover - netCDF4 is imported before this
        return None


def _nc_values(path, ds, name: str, factor_of, n_expected):
    var = ds.variables[name]
    if len(var.dimensions) != 1:
        raise FileFormatError(path, f"'{name}' has dims ({', '.join(var.dimensions)}); a station file holds "
                              "every variable along one dimension")
    var.set_auto_mask(True)
    raw = var[:]
    mask = np.ma.getmaskarray(raw)
    values = np.ma.getdata(raw).astype(np.float64)
    fill = _fill_values(var.dtype)
    if fill is not None:
        mask = mask | (values == fill)
    if mask.any():
        k = int(np.argmax(mask))
        raise FileFormatError(path, f"'{name}' of station {k + 1} is the file's fill value (no value written)")
    units = getattr(var, "units", None)
    return values * factor_of(name, units)


def read_netcdf_stations(path, *, unit: str = "m") -> Observations:
    """Stations from a netCDF file: coordinates converted to ``unit`` from their ``units`` attribute
    (m or km; none: ``unit``), data to mGal or Eötvös; sizes checked before anything is read."""
    from .netcdf import _quiet_import
    from ..meshes import length_unit
    path = Path(path)
    unit = length_unit(unit)
    nc4 = _quiet_import("netCDF4")
    check_input(path, "a netCDF file of stations")
    try:
        ds = nc4.Dataset(path, "r")
    except (OSError, ValueError) as exc:
        raise FileFormatError(path, f"cannot be read as netCDF ({exc})") from None
    with ds:
        names = set(ds.variables)
        missing = [v for v in ("easting", "northing", "elevation") if v not in names]
        if missing:
            raise FileFormatError(path, f"has no variable {missing[0]!r}; a station file holds easting, "
                                  "northing, elevation (and a variable per component) along one dimension")
        components = [c for c in COMPONENTS if c in names] or (["gz"] if "data" in names else [])
        data_names = ["data" if c == "gz" and "gz" not in names else c for c in components]
        sigma_names = []
        for c in components:
            for s in (f"sigma_{c}", f"{c}_sigma") + (("sigma",) if len(components) == 1 else ()):
                if s in names:
                    sigma_names.append(s)
                    break
        if sigma_names and len(sigma_names) != len(components):
            raise FileFormatError(path, "every component needs its sigma variable, or none has one")
        wanted = ["easting", "northing", "elevation"] + data_names + sigma_names
        lengths = {int(ds.variables[v].size) for v in wanted}
        if len(lengths) != 1:
            raise FileFormatError(path, "its station variables have different lengths")
        n = lengths.pop()
        if n == 0:
            raise FileFormatError(path, "holds no station")
        check_declared_size(path, "its station variables", (n, len(wanted)), 8, path.stat().st_size)

        def factor_of(name, units):
            if name in ("easting", "northing", "elevation"):
                if units is None:
                    return 1.0
                try:
                    return unit_factor(units, LENGTH_UNITS_IN_M) / LENGTH_UNITS_IN_M[unit]
                except KeyError:
                    raise FileFormatError(path, f"'{name}' is in '{units}' (its units attribute); expected m or "
                                          "km") from None
            c = next(c for c, d, s in zip(components, data_names, sigma_names + [None] * len(components))
                     if name in (d, s))
            table, expected = ((ACCELERATION_IN_MGAL, "mGal, uGal, Gal, m/s^2, um/s^2 (g.u.) or nm/s^2")
                               if len(c) == 2 else (GRADIENT_IN_EOTVOS, "Eotvos (E) or s^-2"))
            if units is None:
                units = component_unit(c)
            try:
                return unit_factor(units, table)
            except KeyError:
                raise FileFormatError(path, f"'{name}' is in '{units}' (its units attribute), not a unit of "
                                      f"{c} this package knows: expected {expected}") from None

        points = np.stack([_nc_values(path, ds, v, factor_of, n) for v in ("easting", "northing", "elevation")],
                          axis=1)
        data = (np.stack([_nc_values(path, ds, v, factor_of, n) for v in data_names], axis=1)
                if data_names else None)
        sigma = (np.stack([_nc_values(path, ds, v, factor_of, n) for v in sigma_names], axis=1)
                 if sigma_names else None)
    return _finished(path, points, data, sigma, tuple(components) or ("gz",))


def _station_major(values: np.ndarray, n: int, components, what: str) -> np.ndarray:
    """(n, k) values, a row per station as the files hold them; the operators' layout (k, n), a row
    per component, is taken too where the shape tells it apart (n != k). A flat array only for one
    component, where no order can be confused."""
    k = len(components)
    if values.size != n * k:
        raise InvalidInputError(f"{values.size} {what} for {n} stations and {k} component(s) ({', '.join(components)})")
    if k == 1:
        return values.reshape(n, 1)
    if values.ndim == 2 and values.shape == (n, k):
        return values
    if values.ndim == 2 and values.shape == (k, n):
        return values.T.copy()
    raise InvalidInputError(f"{what} of shape {values.shape} for {n} stations and {k} components: expected "
                            f"({k}, {n}), a row per component as the operators give them, or ({n}, {k})")


def _columns(stations, data, sigma, components):
    if isinstance(stations, Observations):
        stations, data, sigma, components = stations.points, stations.data, stations.uncertainty, \
            stations.components
    stations = station_array(stations)
    components = tuple(components or ("gz",))
    unknown = [c for c in components if c not in COMPONENTS]
    if unknown:
        raise InvalidInputError(f"unknown component {unknown[0]!r}; expected {', '.join(COMPONENTS)}")
    n, k = len(stations), len(components)
    if data is not None:
        data = _station_major(np.asarray(data, dtype=np.float64), n, components, "data")
    if sigma is not None:
        if data is None:
            raise InvalidInputError("uncertainties without data")
        sigma = _station_major(np.asarray(sigma, dtype=np.float64), n, components, "uncertainties")
    return stations, data, sigma, components


def write_station_table(path, stations, data=None, sigma=None, *, components: Optional[Sequence[str]] = None,
                        unit: str = "m") -> Path:
    """Write stations with their data and uncertainties as ``.csv`` (a column per component, named by
    it, and ``sigma_<component>``), ``.npy`` ((n, 3..5), gz only) or ``.nc`` (a variable per component
    with its units; coordinates in ``unit``)."""
    path = Path(path)
    s = path.suffix.lower()
    stations, data, sigma, components = _columns(stations, data, sigma, components)
    names = ["easting", "northing", "elevation"]
    blocks = [stations]
    if data is not None:
        names += list(components)
        blocks.append(data)
    if sigma is not None:
        names += [f"sigma_{c}" for c in components]
        blocks.append(sigma)
    table = np.hstack(blocks)
    if s == ".npy":
        if components != ("gz",):
            raise InvalidInputError(f"{path}: a .npy station file holds gz only; write {', '.join(components)} "
                                    "to .csv or .nc")
        with output_file(path) as f:
            np.save(f, table, allow_pickle=False)
        return path
    if s == ".csv":
        with output_text(path) as f:
            f.write(",".join(names) + "\n")
            for row in table:
                f.write(",".join(repr(float(v)) for v in row) + "\n")
        return path
    if s != ".nc":
        raise InvalidInputError(f"{path}: unknown station file type '{path.suffix or '(none)'}'; expected "
                                ".csv, .npy or .nc (and .obs, .gg)")
    from .netcdf import _netcdf_engine, _quiet_import
    _netcdf_engine()
    nc4 = _quiet_import("netCDF4")
    size = table.nbytes + (1 << 15)
    ds = nc4.Dataset("stations.nc", mode="w", format="NETCDF4", memory=size)
    try:
        ds.createDimension("station", len(table))
        for k, name in enumerate(names):
            var = ds.createVariable(name, "f8", ("station",), fill_value=False)
            var[:] = table[:, k]
            component = name.split("_", 1)[-1]
            var.units = unit if k < 3 else component_unit(component)
        ds.setncatts({"title": "stations", "components": " ".join(components)})
    except BaseException:
        ds.close()
        raise
    content = bytes(ds.close())
    with output_file(path) as f:
        f.write(content)
    return path
