"""UBC-GIF and GRAV3D files of real surveys: tensor meshes of any widths,
models with air cells, topography and observation files of scattered stations.

* Mesh (``.msh``): ``nx ny nz``, the south-west top corner ``x0 y0 z0``, then
  the widths east, north and from the top down (``n*w`` is n widths w).
* Model (``.den``, ``.mod``): one value per cell, the vertical index fastest
  from the top down, then easting, then northing; ``-99999`` marks an air
  (inactive) cell, read as NaN.
* Topography (GRAV3D): a count line, then ``x y z`` lines (z an elevation).
* Observations (``.obs``): a count line, then ``x y z [datum [sigma]]`` lines,
  z an elevation, the datum in mGal positive down.

Text after ``!`` is a comment. Lengths are in the file's unit (metres by the
format's convention), model values in g/cm^3 by the format's convention.
"""

from __future__ import annotations

from pathlib import Path
from typing import NamedTuple, Optional

import numpy as np

from ..errors import InvalidInputError
from ..core import density_unit as _density_unit
from ..formats._common import (DENSITY_IN_KG_M3, FileFormatError, content_lines, format_float, number,
                               output_text, read_lines, whole)
from ..formats.ubc import read_mesh_layout
from .mesh import TensorMesh

__all__ = ["INACTIVE", "read_tensor_mesh", "write_tensor_mesh", "read_tensor_model", "write_tensor_model",
           "read_topography", "read_observations", "write_observations", "Observations"]

#: The value UBC model files use for an inactive (air) cell.
INACTIVE = -99999.0


def convert_density(values, from_unit: str, to_unit: str) -> np.ndarray:
    """Model values from one density unit to another, in float64 (NaN stays NaN)."""
    values = np.asarray(values, dtype=np.float64)
    f = DENSITY_IN_KG_M3[_density_unit(from_unit)] / DENSITY_IN_KG_M3[_density_unit(to_unit)]
    return values if f == 1.0 else values * f


def read_tensor_mesh(path, *, unit: str = "m", density_unit: str = "g/cm^3") -> TensorMesh:
    """A UBC-GIF mesh file of any widths as a :class:`TensorMesh`."""
    path = Path(path)
    layout = read_mesh_layout(path)
    # The counts were checked against the file before any run is expanded.
    widths = [np.repeat([w for _, w, _ in runs], [n for n, _, _ in runs]) for runs in layout.runs]
    x0, y0, z0 = layout.corner
    try:
        return TensorMesh(*widths, origin=(x0, y0), top=z0, unit=unit, density_unit=density_unit)
    except InvalidInputError as exc:
        raise InvalidInputError(f"{path}: {exc}") from None


def _width_runs(h) -> str:
    """Widths with runs of equal values as ``n*w``."""
    out, k = [], 0
    while k < len(h):
        n = 1
        while k + n < len(h) and h[k + n] == h[k]:
            n += 1
        out.append(f"{n}*{format_float(h[k])}" if n > 1 else format_float(h[k]))
        k += n
    return " ".join(out)


def write_tensor_mesh(path, mesh: TensorMesh) -> Path:
    """Write a tensor mesh as a UBC-GIF mesh file (in the mesh's own length unit)."""
    with output_text(path) as f:
        f.write(f"{mesh.nx} {mesh.ny} {mesh.nz}\n")
        f.write(f"{format_float(mesh.origin[0])} {format_float(mesh.origin[1])} {format_float(mesh.top)}\n")
        for h in (mesh.hx, mesh.hy, mesh.hz):
            f.write(_width_runs(h) + "\n")
    return Path(path)


def read_tensor_model(path, mesh: TensorMesh, *, density_unit: str = "g/cm^3") -> np.ndarray:
    """A UBC-GIF model for ``mesh``: (nz, ny, nx) float64 in the mesh's density unit, NaN on air cells."""
    path = Path(path)
    values = []
    for line, tokens in content_lines(read_lines(path, "a UBC-GIF model file")):
        for token in tokens:
            values.append(number(path, line, token, "a model value"))
    n = mesh.n_cells
    if len(values) != n:
        raise FileFormatError(path, f"holds {len(values)} values; expected {n}, one per cell of the "
                              f"{mesh.nx} x {mesh.ny} x {mesh.nz} mesh: a model for another mesh?")
    flat = np.asarray(values, dtype=np.float64)
    flat[flat == INACTIVE] = np.nan
    model = np.ascontiguousarray(flat.reshape(mesh.ny, mesh.nx, mesh.nz).transpose(2, 0, 1))
    return convert_density(model, density_unit, mesh.density_unit)


def write_tensor_model(path, mesh: TensorMesh, model, *, active=None, density_unit: str = "g/cm^3") -> Path:
    """Write a model (nz, ny, nx) as a UBC-GIF model file, -99999 on inactive and NaN cells."""
    values = np.array(model, dtype=np.float64).reshape(mesh.shape)
    values = convert_density(values, mesh.density_unit, density_unit)
    air = ~np.isfinite(values)
    if active is not None:
        air |= ~np.asarray(active, dtype=bool).reshape(mesh.shape)
    ordered = values.transpose(1, 2, 0).ravel()
    air = air.transpose(1, 2, 0).ravel()
    text = [f"{INACTIVE:.0f}" if a else repr(float(v)) for v, a in zip(ordered, air)]
    with output_text(path) as f:
        f.write("\n".join(text))
        f.write("\n")
    return Path(path)


def _counted_points(path, what: str, columns: tuple):
    """The point lines of a count-first file: (count line, rows), the count checked against the lines."""
    path = Path(path)
    rows = list(content_lines(read_lines(path, what)))
    if not rows:
        raise FileFormatError(path, f"empty file; expected the number of points, then {columns[0]} lines")
    line, tokens = rows[0]
    if len(tokens) != 1:
        raise FileFormatError(path, f"expected the number of points alone, got '{' '.join(tokens)}'", line)
    count = whole(path, line, tokens[0], "the number of points")
    if count != len(rows) - 1:
        raise FileFormatError(path, f"gives {count} points but {len(rows) - 1} point lines follow", line)
    if count < 1:
        raise FileFormatError(path, "holds no point", line)
    widths = set()
    values = []
    for line, tokens in rows[1:]:
        if len(tokens) not in columns[1]:
            raise FileFormatError(path, f"expected {columns[0]}, got {len(tokens)} numbers", line)
        widths.add(len(tokens))
        if len(widths) > 1:
            raise FileFormatError(path, f"{len(tokens)} numbers where the first point line has "
                                  f"{len(rows[1][1])}", line)
        values.append([number(path, line, t) for t in tokens])
    return np.array(values, dtype=np.float64)


def read_topography(path) -> np.ndarray:
    """A GRAV3D topography file: (n, 3) float64 of (easting, northing, elevation)."""
    return _counted_points(path, "a topography file", ("'x y z'", (3,)))


class Observations(NamedTuple):
    """Stations (n, 3), and the datum and its uncertainty per station (n,) when the file has them."""

    stations: np.ndarray
    data: Optional[np.ndarray]
    sigma: Optional[np.ndarray]


def read_observations(path) -> Observations:
    """A GRAV3D observation file: its stations, and data and sigma where the columns are there."""
    values = _counted_points(path, "a GRAV3D observation file",
                             ("'x y z', 'x y z datum' or 'x y z datum sigma'", (3, 4, 5)))
    stations = np.ascontiguousarray(values[:, :3])
    data = np.ascontiguousarray(values[:, 3]) if values.shape[1] > 3 else None
    sigma = np.ascontiguousarray(values[:, 4]) if values.shape[1] > 4 else None
    if sigma is not None and not (sigma > 0).all():
        k = int(np.argmax(~(sigma > 0)))
        raise FileFormatError(path, f"station {k + 1} has uncertainty {sigma[k]:g}; every sigma must be positive")
    return Observations(stations, data, sigma)


def write_observations(path, stations, data=None, sigma=None) -> Path:
    """Write a GRAV3D observation file: ``x y z [datum [sigma]]`` per station."""
    stations = np.asarray(stations, dtype=np.float64)
    columns = [stations[:, 0], stations[:, 1], stations[:, 2]]
    for extra in (data, sigma):
        if extra is not None:
            columns.append(np.asarray(extra, dtype=np.float64).reshape(-1))
    with output_text(path) as f:
        f.write(f"{len(stations)}\n")
        for row in zip(*columns):
            f.write(" ".join(repr(float(v)) for v in row) + "\n")
    return Path(path)
