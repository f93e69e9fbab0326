"""Which cells carry mass and which are unknowns: one air rule for every subcommand and for Python.

:func:`active_cells` combines, the same way wherever a model meets a mesh:

* the model's markers: NaN, the UBC marker -99999 and the ``air`` value
  given (-100 in older models) are air;
* a topography surface: cells above it are air, by the rule of
  :mod:`.topography` (``"top"``, the default: a cell is active when its top
  face lies at or below the surface at all four corners of its column;
  ``"centre"``: when its centre lies below the surface at the column's
  centre);
* an active-cells file (one value per cell): 1 active; 0 inactive air, with
  no mass; -1 inactive but kept: its value stays in the forward (from the
  model, or in an inversion from the reference model) and is not inverted
  for. A bool array is read as 1 (True) and 0 (False).

A cell is air when any source says so. Of the others, a cell is *kept* when
the active-cells file says -1, and *active* (an unknown) otherwise.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import NamedTuple, Optional

import numpy as np

from ..errors import InvalidInputError
from . import sanity
from .messages import coordinate_format, station_label
from .topography import RULES, active_from_topography, column_surface, topography_points

__all__ = ["ActiveCells", "active_cells", "active_from_model", "check_active", "stations_in_ground",
           "BelowSurface", "stations_below_surface", "cells_holding_stations", "discretised_surface", "RULES"]


def _tensor(mesh):
    from ..meshes.tensor import as_tensor_mesh
    return as_tensor_mesh(mesh)


@dataclass(frozen=True, eq=False)
class ActiveCells:
    """The cells of a mesh by their part in a forward and an inversion.

    ``active``: bool (nz, ny, nx), the unknowns (carry mass, inverted for);
    ``kept``: bool (nz, ny, nx), inactive cells whose value stays in the
    forward; ``air``: bool (nz, ny, nx), cells with no mass. Every cell is in
    exactly one of the three. ``warnings``: messages naming probable mistakes
    (a surface above the whole mesh, a model whose body lies in the air, a
    value that looks like an air marker). ``rule``: the topography rule used.
    """

    active: np.ndarray
    kept: np.ndarray
    air: np.ndarray
    rule: str = "top"
    warnings: tuple = field(default=())

    @property
    def mass(self) -> np.ndarray:
        """Cells that carry mass in a forward: active or kept."""
        return ~self.air

    @property
    def operator_active(self) -> Optional[np.ndarray]:
        """``active`` as operators take it: None when every cell is active."""
        return None if self.active.all() else self.active

    @property
    def mass_or_none(self) -> Optional[np.ndarray]:
        """``mass`` as a forward's operator takes it: None when every cell carries mass."""
        return None if not self.air.any() else self.mass

    def forward_model(self, model) -> np.ndarray:
        """``model`` (nz, ny, nx) as a forward over every cell computes it: 0 on air (markers and NaN too)."""
        m = np.asarray(model, dtype=np.float64)
        return np.where(self.air, 0.0, m)

    def fixed_model(self, reference) -> np.ndarray:
        """The kept cells' values from ``reference`` (a scalar or (nz, ny, nx)), 0 elsewhere: the part of an
        inversion's forward that is not inverted for."""
        ref = np.broadcast_to(np.asarray(reference, dtype=np.float64), self.active.shape)
        return np.where(self.kept, ref, 0.0)

    def describe(self) -> str:
        n = self.active.size
        text = f"{int(self.active.sum())} of {n} cells active"
        if self.kept.any():
            text += f", {int(self.kept.sum())} kept fixed"
        return text + f", {int(self.air.sum())} air"


def _read(path, kind: str, mesh):
    from .. import formats
    reader = getattr(formats, "read", None)
    if reader is not None:
        return reader(path, kind, mesh=mesh) if kind == "active_cells" else reader(path, kind)
    if kind == "topography":
        from ..survey import read_topography
        return read_topography(path)
    raise InvalidInputError(f"{path}: active-cells files are read by gravity_forward.formats.read, which this "
                            "build lacks; give the values as an (nz, ny, nx) array")


def _file_values(mesh, values) -> np.ndarray:
    """An active-cells array (nz, ny, nx) of 1, 0, -1 (or bool), checked."""
    arr = np.asarray(values)
    if arr.shape != mesh.shape:
        raise InvalidInputError(f"the active cells have shape {arr.shape}; expected {mesh.shape} (nz, ny, nx) "
                                "for this mesh")
    if arr.dtype == bool:
        return arr.astype(np.int8)
    try:
        v = arr.astype(np.float64)
    except (TypeError, ValueError):
        raise InvalidInputError("the active cells must be numbers 1, 0 or -1") from None
    bad = ~np.isin(v, (1.0, 0.0, -1.0))
    if bad.any():
        k = np.unravel_index(int(np.argmax(bad)), mesh.shape)
        raise InvalidInputError(f"the active cells hold {v[k]!r} at layer {k[0]}, row {k[1]}, column {k[2]}; "
                                "expected 1 (active), 0 (air) or -1 (kept fixed)")
    return v.astype(np.int8)


def _marked_air(values: np.ndarray, air: float) -> np.ndarray:
    """The cells a model marks as air: NaN, the UBC marker and the ``air`` value."""
    return np.isnan(values) | (values == sanity.UBC_AIR) | (values == float(air))


def _model_air(mesh, model, air) -> np.ndarray:
    sanity.refuse_flat_ubc_model(model, mesh)
    m = np.asarray(model, dtype=np.float64)
    if m.shape != mesh.shape:
        raise InvalidInputError(f"the model has shape {m.shape}; expected {mesh.shape} (nz, ny, nx) for this mesh")
    return _marked_air(m, air)


def active_cells(mesh, *, model=None, air: float = sanity.UBC_AIR, topography=None, active_file=None,
                 rule: str = "top", warn: bool = True) -> ActiveCells:
    """The active, kept and air cells of ``mesh`` from every source given (see the module's text).

    ``model`` (nz, ny, nx): its NaN, -99999 and ``air`` values are air;
    ``topography``: (n, 3) points x y z or a topography file's path;
    ``active_file``: (nz, ny, nx) of 1/0/-1 (or bool), or an active-cells
    file's path; ``rule``: "top" or "centre" for the topography. With
    ``warn`` the messages of :attr:`ActiveCells.warnings` are also issued as
    :class:`~gravity_forward.surveys.sanity.SanityWarning` (the command line
    prints them itself). Refused with one line: a surface that leaves no
    active cell or misses the mesh, active-cells values other than 1/0/-1,
    shapes that do not fit, a flat UBC-order model with its -99999.
    """
    mesh = _tensor(mesh)
    if rule not in RULES:
        raise InvalidInputError(f"the active-cell rule must be one of {', '.join(map(repr, RULES))}, got {rule!r}")
    try:
        air = float(air)
    except (TypeError, ValueError):
        raise InvalidInputError(f"the air value must be a number, got {air!r}") from None
    messages = []
    no_mass = np.zeros(mesh.shape, dtype=bool)
    if model is not None:
        no_mass |= _model_air(mesh, model, air)
        if sanity.air_marker_suspect(np.asarray(model, dtype=np.float64), mesh.density_unit, air) is not None:
            messages.append(sanity.model_warnings(model, mesh.density_unit, air=air)[0])
    if topography is not None:
        if isinstance(topography, (str, os.PathLike)):
            topography = _read(topography, "topography", mesh)
        points = topography_points(topography)
        surface = column_surface(mesh, points, rule)
        under = active_from_topography(mesh, points, rule, surface=surface)
        messages.append(sanity.surface_above_mesh(mesh, surface))
        if model is not None:
            messages.append(sanity.body_above_surface(np.where(no_mass, 0.0, np.asarray(model, dtype=float)),
                                                      under, air=air))
        no_mass |= ~under
    kept = np.zeros(mesh.shape, dtype=bool)
    if active_file is not None:
        if isinstance(active_file, (str, os.PathLike)):
            active_file = _read(active_file, "active_cells", mesh)
        values = _file_values(mesh, active_file)
        no_mass |= values == 0
        kept = (values == -1) & ~no_mass
    active = ~no_mass & ~kept
    if not active.any():
        raise InvalidInputError("no cell is left active: the model's air, the topography and the active cells "
                                "together mark every cell as air or fixed")
    messages = tuple(m for m in messages if m)
    if warn:
        sanity.emit(messages)
    for a in (active, kept, no_mass):
        a.setflags(write=False)
    return ActiveCells(active=active, kept=kept, air=no_mass, rule=rule, warnings=messages)


def active_from_model(model, air: float = sanity.UBC_AIR) -> Optional[np.ndarray]:
    """The active cells that a model marks (NaN, -99999 and ``air`` are air); None when every cell is active."""
    no_mass = _marked_air(np.asarray(model, dtype=np.float64), air)
    if not no_mass.any():
        return None
    active = ~no_mass
    active.setflags(write=False)
    return active


def check_active(mesh, active) -> Optional[np.ndarray]:
    """``active`` checked against the mesh: None, or a read-only bool (nz, ny, nx) copy."""
    if active is None:
        return None
    arr = np.asarray(active)
    if arr.dtype != bool:
        raise InvalidInputError(f"active must be a bool array, got {arr.dtype}")
    if arr.size == mesh.n_cells and arr.ndim == 1:
        arr = arr.reshape(mesh.shape)
    if arr.shape != mesh.shape:
        raise InvalidInputError(f"active has shape {arr.shape}; expected {mesh.shape} (nz, ny, nx) for this mesh")
    if not arr.any():
        raise InvalidInputError("active marks no cell: every cell would carry no mass")
    out = np.array(arr, dtype=bool)
    out.setflags(write=False)
    return out


def _stations(stations) -> np.ndarray:
    try:
        arr = np.asarray(stations, dtype=np.float64)
    except (TypeError, ValueError):
        raise InvalidInputError("stations must be an (n, 3) array of easting, northing, elevation") from None
    if arr.ndim != 2 or arr.shape[1] != 3:
        raise InvalidInputError(f"stations have shape {arr.shape}; expected (n, 3) easting, northing, elevation")
    return arr


def _locate(mesh, stations):
    """Column and layer indices (i, j, k) of each station, and whether it lies over the mesh's footprint."""
    xe, ye, ze = mesh.x_edges, mesh.y_edges, mesh.elevation_edges
    x, y, z = stations[:, 0], stations[:, 1], stations[:, 2]
    i = np.searchsorted(xe, x, side="right") - 1
    j = np.searchsorted(ye, y, side="right") - 1
    k = np.searchsorted(-ze, -z, side="right") - 1          # layers from the top down
    return i, j, k


def stations_in_ground(mesh, active: Optional[np.ndarray], stations: np.ndarray) -> np.ndarray:
    """Indices (from 0) of the stations strictly inside an active cell (inside the ground)."""
    xe, ye, ze = mesh.x_edges, mesh.y_edges, mesh.elevation_edges
    x, y, z = stations[:, 0], stations[:, 1], stations[:, 2]
    i, j, k = _locate(mesh, stations)
    inside = (i >= 0) & (i < mesh.nx) & (j >= 0) & (j < mesh.ny) & (k >= 0) & (k < mesh.nz)
    # Strictly inside: not on a face of the cell.
    ii, jj, kk = (np.clip(v, 0, n - 1) for v, n in ((i, mesh.nx), (j, mesh.ny), (k, mesh.nz)))
    strict = inside & (x > xe[ii]) & (x < xe[ii + 1]) & (y > ye[jj]) & (y < ye[jj + 1]) \
        & (z < ze[kk]) & (z > ze[kk + 1])
    if active is not None:
        strict &= active[kk, jj, ii]
    return np.flatnonzero(strict)


def cells_holding_stations(mesh, stations) -> np.ndarray:
    """Bool (nz, ny, nx): the cells with a station strictly inside (the cells made air when each cell that
    holds a station is to be air)."""
    mesh = _tensor(mesh)
    stations = _stations(stations)
    out = np.zeros(mesh.shape, dtype=bool)
    hit = stations_in_ground(mesh, None, stations)
    if hit.size:
        i, j, k = _locate(mesh, stations[hit])
        out[k, j, i] = True
    return out


def discretised_surface(mesh, mass: Optional[np.ndarray]) -> np.ndarray:
    """Elevation of the discretised ground per column, (ny, nx): the top face of its highest cell with
    mass; the bottom face where a column has none."""
    mesh = _tensor(mesh)
    ze = mesh.elevation_edges
    if mass is None:
        return np.full((mesh.ny, mesh.nx), ze[0])
    mass = np.asarray(mass, dtype=bool)
    return np.where(mass.any(axis=0), ze[np.argmax(mass, axis=0)], ze[-1])


class BelowSurface(NamedTuple):
    """Stations below the discretised ground: their indices (from 0), depths below it, and a summary."""

    indices: np.ndarray
    depths: np.ndarray

    @property
    def count(self) -> int:
        return int(self.indices.size)

    @property
    def deepest(self) -> float:
        """The largest depth below the discretised ground (0 when none is below)."""
        return float(self.depths.max()) if self.depths.size else 0.0

    def describe(self, mesh=None, unit: str = "") -> str:
        """One line for a summary; empty when no station is below."""
        if not self.count:
            return ""
        c = coordinate_format(mesh)
        k = int(self.indices[np.argmax(self.depths)])
        u = f" {unit}" if unit else (f" {mesh.unit}" if mesh is not None else "")
        who = "1 station lies" if self.count == 1 else f"{self.count} stations lie"
        return (f"{who} below the discretised ground, by at most {c(self.deepest)}{u} "
                f"({station_label(k)}); they are computed where they stand")


def stations_below_surface(mesh, mass: Optional[np.ndarray], stations) -> BelowSurface:
    """The stations over the mesh's footprint that lie below the discretised ground (the top face of their
    column's highest cell with mass), and by how much."""
    mesh = _tensor(mesh)
    stations = _stations(stations)
    i, j, _ = _locate(mesh, stations)
    over = (i >= 0) & (i < mesh.nx) & (j >= 0) & (j < mesh.ny)
    ground = discretised_surface(mesh, mass)
    has_mass = np.ones((mesh.ny, mesh.nx), dtype=bool) if mass is None else np.asarray(mass, bool).any(axis=0)
    ii, jj = np.clip(i, 0, mesh.nx - 1), np.clip(j, 0, mesh.ny - 1)
    depth = ground[jj, ii] - stations[:, 2]
    below = over & has_mass[jj, ii] & (depth > 0)
    idx = np.flatnonzero(below)
    return BelowSurface(indices=idx, depths=depth[idx])
