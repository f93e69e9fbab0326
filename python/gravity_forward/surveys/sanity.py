"""Checks that catch the probable mistakes behind numbers that are valid but wrong.

Each check takes the data it looks at and returns ``None`` or a one-line
message naming the probable mistake and the way out (the command line
prints it as a warning; :func:`emit` issues it as a :class:`SanityWarning`
in Python). Only a layout that cannot be meant, a flat UBC-order array with
its air markers (:func:`refuse_flat_ubc_model`), is refused outright.

The limits and why:

* density contrasts: no rock differs from its surroundings by more than about
  5 g/cm^3 (5000 kg/m^3), and a largest contrast below 1 kg/m^3 (0.001
  g/cm^3) gives anomalies below any gravimeter's noise: beyond either, the
  values are nearly always in the other unit (a factor 1000);
* data: anomalies above 10,000 mGal (1 % of the Earth's field) are not
  anomalies (total gravity, or µGal read as mGal), and a largest anomaly
  below 1e-5 mGal (a hundredth of the finest gravimeter's resolution of
  about 1 µGal) is no measurement (m/s^2 or Gal read as mGal). The limit
  stays well below the field's own small synthetic files (a GRAV3D forward
  of a block and a sphere on a hill peaks at 0.0013 mGal);
* lengths: no projected coordinate on Earth exceeds 20,000 km (UTM
  northings stay below 10,000 km), so a km mesh beyond it holds metres.
"""

from __future__ import annotations

import warnings
from typing import Iterable, Optional

import numpy as np

from ..errors import GravityForwardWarning, InvalidInputError
from ..meshes.units import _LARGEST_LIKELY_CONTRAST
from .messages import coordinate_format, station_label

__all__ = ["SanityWarning", "emit", "input_warnings", "result_warnings", "density_plausibility", "data_plausibility", "air_marker_suspect",
           "model_warnings", "refuse_flat_ubc_model", "length_unit_plausibility", "stations_below_mesh",
           "surface_above_mesh", "body_above_surface", "stations_far_from_mesh", "operator_warnings",
           "forward_model_warnings", "check_operator", "check_model", "UBC_AIR", "DENSITY_RANGE", "DATA_RANGE_MGAL"]

UBC_AIR = -99999.0
# Plausible largest |contrast| per unit: (smallest, largest), the largest the meshes' own check of densities.
DENSITY_RANGE = {"g/cm^3": (1e-3, _LARGEST_LIKELY_CONTRAST["g/cm^3"]),
                 "kg/m^3": (1.0, _LARGEST_LIKELY_CONTRAST["kg/m^3"])}
# Plausible largest |anomaly| in mGal.
DATA_RANGE_MGAL = (1e-5, 1e4)
# No projected coordinate on Earth reaches this many km.
_LARGEST_KM = 2.0e4
# Stations farther from the mesh than this many times its largest extent hold lengths in another unit.
_FARTHEST_SIZES = 10.0
# A value held by at least this share of the cells, beyond any rock's contrast, is an air marker.
_MARKER_SHARE = 0.01
_OTHER_UNIT = {"g/cm^3": "kg/m^3", "kg/m^3": "g/cm^3"}


class SanityWarning(GravityForwardWarning):
    """A value that is valid but most likely a mistake (the message names which); a UserWarning, printed by
    the command line as a warning line of its own."""


def emit(messages: Iterable[Optional[str]], stacklevel: Optional[int] = None) -> list:
    """Issue each message that is not None as a :class:`SanityWarning`; returns those issued.

    ``stacklevel`` None points the warning at the first caller outside this
    package (the user's line that made the operator or ran the forward).
    """
    out = [m for m in messages if m]
    if out and stacklevel is None:
        stacklevel = _outside_level()
    for m in out:
        warnings.warn(m, SanityWarning, stacklevel=stacklevel)
    return out


def _outside_level() -> int:
    """The stacklevel, counted from :func:`emit`, of the first frame outside the package."""
    import os
    import sys
    package = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep
    frame, level = sys._getframe(2), 2  # level 1 is emit itself
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(package):
        frame, level = frame.f_back, level + 1
    return level


def _peak(values) -> float:
    v = np.asarray(values, dtype=np.float64)
    v = v[np.isfinite(v)]
    return float(np.max(np.abs(v))) if v.size else 0.0


def density_plausibility(values, density_unit: str, *, recovered: bool = False) -> Optional[str]:
    """Whether the largest |contrast| of ``values`` (air left out by the caller) fits ``density_unit``.

    ``recovered``: the values are an inversion's result, so the data's unit
    is the probable mistake rather than the model's.
    """
    lo, hi = DENSITY_RANGE[density_unit]
    peak = _peak(values)
    other = _OTHER_UNIT[density_unit]
    what = "the recovered model reaches" if recovered else "the model's contrasts reach"
    if peak > hi:
        if recovered:
            return (f"{what} {peak:.4g} {density_unit}, beyond any rock's contrast ({hi:g} {density_unit}): "
                    "are the data in µGal rather than mGal, or the lengths in another unit?")
        return (f"{what} {peak:.4g} {density_unit}, beyond any rock's contrast ({hi:g} {density_unit}): the "
                f"values look like {other} (density unit {other} if so; no density check if they are right)")
    if 0 < peak < lo:
        if recovered:
            return (f"{what} only {peak:.4g} {density_unit}, below any contrast that gives a measurable "
                    f"anomaly ({lo:g} {density_unit}): are the data in Gal or m/s^2 rather than mGal?")
        return (f"{what} only {peak:.4g} {density_unit}, below any contrast that gives a measurable anomaly "
                f"({lo:g} {density_unit}): the values look like {other} (density unit {other} if so)")
    return None


def data_plausibility(data, *, what: str = "the data") -> Optional[str]:
    """Whether the largest |value| of ``data`` (mGal) is an anomaly a gravimeter measures."""
    lo, hi = DATA_RANGE_MGAL
    peak = _peak(data)
    if peak > hi:
        return (f"{what} reach {peak:.6g} mGal, beyond any anomaly ({hi:g} mGal): values in µGal, or total "
                "gravity rather than an anomaly?")
    if 0 < peak < lo:
        return (f"{what} reach only {peak:.4g} mGal, a hundredth of any gravimeter's resolution or less "
                f"({lo:g} mGal): values in m/s^2 or Gal rather than mGal?")
    return None


def air_marker_suspect(values, density_unit: str, air: float = UBC_AIR) -> Optional[float]:
    """A value that looks like an air marker other than ``air``: the model's most negative value when it is
    held by at least 1 % of the cells and lies beyond any rock's contrast (-100 in g/cm^3, an older
    convention); None when there is none."""
    v = np.asarray(values, dtype=np.float64)
    v = v[np.isfinite(v) & (v != air) & (v != UBC_AIR)]
    if v.size == 0:
        return None
    low = float(v.min())
    if low >= -DENSITY_RANGE[density_unit][1]:
        return None
    if np.count_nonzero(v == low) < max(2, _MARKER_SHARE * np.asarray(values).size):
        return None
    return low


def model_warnings(model, density_unit: str, *, air: float = UBC_AIR, recovered: bool = False,
                   markers: bool = True) -> list:
    """The messages for a model: an air marker it seems to use (with ``markers``), then the scale of its
    other values (a suspected marker's cells left out, so that the unit is not blamed for them)."""
    v = np.asarray(model, dtype=np.float64)
    keep = np.isfinite(v) & (v != air) & (v != UBC_AIR)
    out = []
    marker = None if recovered else air_marker_suspect(v, density_unit, air)
    if marker is not None and not markers:
        keep &= v != marker
    elif marker is not None:
        count = int(np.count_nonzero(v == marker))
        out.append(f"{count} cells hold {marker:g} {density_unit}, a value that looks like an air marker (as "
                   f"-100 in older models): give it as the air value (air={marker:g}, --air {marker:g}) if so; "
                   "it is computed as a density")
        keep &= v != marker
    message = density_plausibility(v[keep], density_unit, recovered=recovered)
    if message:
        out.append(message)
    return out


def refuse_flat_ubc_model(model, mesh) -> None:
    """Refuses a 1-D array of one value per cell holding -99999: a UBC model file read as it stands.

    Its values are in UBC order (down each column first, then east, then
    north), not the (nz, ny, nx) order of a model here, and its -99999 would be
    computed as densities.
    """
    v = np.asarray(model)
    if v.ndim == 1 and v.size == mesh.n_cells and v.dtype.kind == "f" and np.any(v == UBC_AIR):
        raise InvalidInputError(
            f"the model is a flat array of {v.size} values holding -99999 (UBC air): a UBC model file read as it "
            "stands, in UBC order; read it with gravity_forward.formats.load_model (or read(path, 'model', "
            "mesh=mesh)), which gives (nz, ny, nx) with air marked")


def _length_format(mesh):
    """A coordinate in full to the mesh's precision; beyond 1e15 (no place on Earth, a number of 16
    digits or more) in exponent notation."""
    c = coordinate_format(mesh)
    return lambda v: c(v) if abs(float(v)) < 1e15 else f"{float(v):.6e}"


def length_unit_plausibility(mesh, points=None) -> Optional[str]:
    """Whether a km mesh's coordinates (and ``points``' (n, 3)) are km; None on a metre mesh or when they are."""
    if getattr(mesh, "unit", "m") != "km":
        return None
    c = _length_format(mesh)
    x0, y0 = mesh.origin
    where = max((abs(x0), "its origin's easting", x0), (abs(y0), "its origin's northing", y0),
                (abs(mesh.top), "its top", mesh.top))
    if points is not None and len(points):
        p = np.asarray(points, dtype=np.float64)
        k = int(np.argmax(np.abs(p).max(axis=1)))
        far = float(np.abs(p[k]).max())
        where = max(where, (far, f"{station_label(k)}'s coordinates", far))
    if where[0] > _LARGEST_KM:
        return (f"the mesh's lengths are in km, and {where[1]} is {c(where[2])} km, beyond any projected "
                "coordinate on Earth: lengths in metres? (unit='m', --unit m)")
    return None


def stations_below_mesh(mesh, stations) -> Optional[str]:
    """Stations below the mesh's bottom face, most likely elevations given as depths."""
    z = np.asarray(stations, dtype=np.float64)[:, 2]
    below = np.flatnonzero(z < mesh.bottom)
    if below.size == 0:
        return None
    c = coordinate_format(mesh)
    k = int(below[np.argmin(z[below])])
    return (f"{below.size} of {z.size} stations lie below the mesh's bottom face (elevation {c(mesh.bottom)}), "
            f"the lowest {station_label(k)} at elevation {c(z[k])}: elevations given as depths (positive down)?")


def surface_above_mesh(mesh, column_surface) -> Optional[str]:
    """A surface more than the top layer's thickness above the mesh's top face over every column.

    Every cell is then active and the ground's shape lost: a topography in
    another datum, or a mesh whose top does not reach the ground.
    """
    s = np.asarray(column_surface, dtype=np.float64)
    lowest = float(s.min())
    if lowest <= mesh.top + float(mesh.hz[0]):
        return None
    c = coordinate_format(mesh)
    return (f"the topography lies above the mesh's top face ({c(mesh.top)}) over every column (its lowest "
            f"{c(lowest)}): every cell is ground and the surface's shape is lost; a topography in another "
            "datum, or a mesh whose top does not reach the ground?")


def body_above_surface(model, under_surface, *, air: float = UBC_AIR) -> Optional[str]:
    """A model whose every non-zero cell lies above the surface (in air): all its data would be 0."""
    v = np.asarray(model, dtype=np.float64)
    body = np.isfinite(v) & (v != 0) & (v != air) & (v != UBC_AIR)
    if not body.any():
        return None
    under = np.asarray(under_surface, dtype=bool)
    if (body & under).any():
        return None
    return (f"every non-zero cell of the model ({int(body.sum())} cells) lies above the topography, in air: all "
            "data would be 0; a topography in another datum (or in another unit) than the mesh?")


def input_warnings(mesh, *, model=None, air: float = UBC_AIR, stations=None, data=None) -> list:
    """Every message for the inputs of a run: lengths that look like metres on a km mesh, the scale of the
    model's contrasts (its air markers are :func:`~gravity_forward.surveys.active.active_cells`' to
    name), stations below the mesh's bottom, data beyond any anomaly or below any gravimeter's resolution."""
    out = [length_unit_plausibility(mesh, stations)]
    if model is not None:
        out += model_warnings(model, mesh.density_unit, air=air, markers=False)
    if stations is not None and len(stations):
        out.append(stations_below_mesh(mesh, stations))
    if data is not None:
        out.append(data_plausibility(data))
    return [m for m in out if m]


def result_warnings(mesh, model, active=None) -> list:
    """The messages for a recovered model on ``mesh`` (its active cells only): contrasts beyond any rock's or
    too small to be measured, which point to the data's unit."""
    v = np.asarray(model, dtype=np.float64)
    if active is not None:
        v = v[np.asarray(active, dtype=bool)]
    return model_warnings(v, mesh.density_unit, recovered=True)


def stations_far_from_mesh(mesh, stations) -> Optional[str]:
    """Most stations farther from the mesh than ten times its largest extent: lengths in another unit
    (metres on a km mesh put a survey over a 1 km mesh some 1000 km away, its data 1e6 times too small)."""
    p = np.asarray(stations, dtype=np.float64)
    if p.ndim != 2 or not len(p):
        return None
    lo = np.array([mesh.x_edges[0], mesh.y_edges[0], mesh.bottom])
    hi = np.array([mesh.x_edges[-1], mesh.y_edges[-1], mesh.top])
    size = float(np.max(hi - lo))
    gap = np.sqrt(np.sum(np.maximum(np.maximum(lo - p, p - hi), 0.0) ** 2, axis=1))
    far = np.flatnonzero(gap > _FARTHEST_SIZES * size)
    if size <= 0 or 2 * far.size <= len(p):
        return None
    unit = getattr(mesh, "unit", "m")
    c = _length_format(mesh)
    k = int(far[np.argmin(gap[far])])
    hint = "metres on a km mesh? (unit='m', --unit m)" if unit == "km" else "a mesh or stations in another unit?"
    return (f"{far.size} of {len(p)} stations lie farther from the mesh than ten times its size ({c(size)} {unit}), "
            f"the nearest of them {station_label(k)} {c(gap[k])} {unit} away: their data are next to nothing; "
            f"lengths in another unit than the mesh's: {hint}")


def operator_warnings(mesh, stations) -> list:
    """The messages for an operator's geometry, once when it is made: lengths that look like metres on a
    km mesh, most stations far from the mesh, stations below its bottom face."""
    p = None if stations is None else np.asarray(stations, dtype=np.float64)
    out = [length_unit_plausibility(mesh, p)]
    if p is not None and len(p):
        out += [stations_far_from_mesh(mesh, p), stations_below_mesh(mesh, p)]
    return [m for m in out if m]


def forward_model_warnings(mesh, model, active=None) -> list:
    """The messages for a model reaching a forward product (its cells with mass only): -99999 (UBC air)
    computed as a density, a value that looks like another air marker, contrasts in the other unit."""
    v = np.asarray(model, dtype=np.float64)
    if active is not None and v.size == np.size(active):
        v = v.reshape(np.shape(active))[np.asarray(active, dtype=bool)]
    out = []
    air = int(np.count_nonzero(v == UBC_AIR))
    if air:
        out.append(f"{air} cells with mass hold -99999 (UBC air), computed as a density of -99999 "
                   f"{mesh.density_unit}: mark them air (active=, or read the file with "
                   "gravity_forward.formats.load_model)")
    return out + model_warnings(v, mesh.density_unit)


def check_operator(op, warn: bool = True) -> None:
    """An operator's checks when it is made: its geometry's messages now (``warn``), its first model's at
    its first forward product (:func:`check_model`); ``warn=False`` for a caller printing its own."""
    op._sanity_first_model = bool(warn)
    if warn:
        emit(operator_warnings(op.mesh, op.survey.points))


def check_model(op, model) -> None:
    """A model reaching ``op``'s forward product: a flat UBC file's array refused at every product, the
    model's messages at the first product only (a min/max over the model, then never again)."""
    refuse_flat_ubc_model(model, op.mesh)
    if not getattr(op, "_sanity_first_model", False):
        return
    try:
        values = np.asarray(model, dtype=np.float64)
    except (TypeError, ValueError):
        return  # not numbers: the product refuses it in its own words
    if values.size != op.mesh.n_cells:
        return
    op._sanity_first_model = False
    emit(forward_model_warnings(op.mesh, values, op.active))
