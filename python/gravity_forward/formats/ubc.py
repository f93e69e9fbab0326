"""UBC-GIF text files: the 3-D tensor mesh, the model, and the GRAV3D observations.

Mesh file (``.msh``)::

    nx ny nz                      ! counts east, north, vertical
    x0 y0 z0                      ! south-west top corner: easting, northing, elevation
    dx dx ...                     ! cell widths east  (``n*w`` is n widths w)
    dy dy ...                     ! cell widths north
    dz dz ...                     ! cell widths from the top down

Model file (``.den``, ``.mod``): one value per line, the vertical index
fastest from the top down, then easting, then northing. Observation file
(``.obs``): a count, then ``x y z value [sigma]`` per point, z an elevation
and the value positive down.

By the format's convention lengths are in metres and densities in g/cm^3;
these are the defaults here, and each function takes the file's unit to use
another. Text after ``!`` is a comment. This package's meshes have equal
cells: a mesh with unequal widths is refused, naming the line.
"""

from __future__ import annotations

from pathlib import Path
from typing import List, NamedTuple, Optional, Tuple

import numpy as np

from ..core import Mesh, length_unit
from ..errors import InvalidInputError
from ._common import (FileFormatError, content_lines, convert_density, format_float, format_single,
                      mesh_in_unit, number, output_text, read_lines, whole)

__all__ = ["read_ubc_mesh", "write_ubc_mesh", "read_ubc_model", "write_ubc_model", "read_obs", "write_obs"]

# The value these model files use for an inactive (air) cell.
INACTIVE = -99999.0


# Mesh files.
def _width_runs(path, rows, start: int, count: int, axis: str):
    """Read ``count`` widths from the content lines ``rows[start:]``; returns (runs, next row).

    A width is a number or ``n*w``; an axis may run over several lines but
    always starts on a new one. Repeats are kept as (n, w, line) runs and
    checked against ``count`` as they come, never expanded: ``200000000*10``
    costs nothing before it is refused.
    """
    runs, total, i = [], 0, start
    while total < count:
        if i >= len(rows):
            line = rows[-1][0] if rows else None
            raise FileFormatError(path, f"the file ends after {total} of the {count} cell widths "
                                  f"{axis}", line)
        line, tokens = rows[i]
        for token in tokens:
            if "*" in token:
                n_text, _, w_text = token.partition("*")
                n = whole(path, line, n_text, f"a repeat count in '{token}'")
                if n < 1:
                    raise FileFormatError(path, f"'{token}': the repeat count must be at least 1", line)
                w = number(path, line, w_text, f"a cell width in '{token}'")
            else:
                n, w = 1, number(path, line, token, "a cell width")
            if w <= 0:
                raise FileFormatError(path, f"cell width {token} {axis} is not positive", line)
            total += n
            runs.append((n, w, line))
        if total > count:
            raise FileFormatError(path, f"{total} cell widths {axis} up to here; the first line "
                                  f"gives {count}", line)
        i += 1
    return runs, i


class MeshLayout(NamedTuple):
    """A UBC-GIF mesh file as written: counts, south-west top corner and each axis's width runs."""

    counts: Tuple[int, int, int]
    corner: Tuple[float, float, float]   # easting, northing, elevation of the top face
    runs: Tuple[list, list, list]        # (n, width, line) per axis: east, north, vertical


def read_mesh_layout(path) -> MeshLayout:
    """Parse a UBC-GIF mesh file of any widths, every count checked before anything is expanded."""
    path = Path(path)
    rows = list(content_lines(read_lines(path, "a UBC-GIF mesh file")))
    if not rows:
        raise FileFormatError(path, "empty file; expected a UBC-GIF mesh (counts, corner, cell widths)")
    line, tokens = rows[0]
    if len(tokens) != 3:
        raise FileFormatError(path, f"expected the three cell counts 'nx ny nz', got '{' '.join(tokens)}'", line)
    counts = [whole(path, line, t, "a cell count") for t in tokens]
    if min(counts) < 1:
        raise FileFormatError(path, f"cell counts must be at least 1, got {' '.join(tokens)}", line)
    if len(rows) < 2:
        raise FileFormatError(path, "the file ends after the counts; expected the south-west top corner "
                              "'x0 y0 z0'", line)
    line, tokens = rows[1]
    if len(tokens) != 3:
        raise FileFormatError(path, "expected the south-west top corner 'x0 y0 z0' (easting, northing, "
                              f"elevation), got '{' '.join(tokens)}'", line)
    corner = tuple(number(path, line, t, "a coordinate") for t in tokens)
    runs, i = [], 2
    for count, axis in zip(counts, ("east", "north", "vertical")):
        r, i = _width_runs(path, rows, i, count, axis)
        runs.append(r)
    if i < len(rows):
        line, tokens = rows[i]
        raise FileFormatError(path, f"unexpected '{' '.join(tokens)}' after the vertical cell widths", line)
    return MeshLayout(tuple(counts), corner, tuple(runs))


def read_ubc_mesh(path, *, height: float = 0.0, unit: str = "m", density_unit: str = "g/cm^3") -> Mesh:
    """Read a UBC-GIF 3-D tensor mesh file of equal cells into a :class:`Mesh`.

    The file has no observation height: ``height`` (above the top face, in
    ``unit``) completes the mesh. ``unit`` is the length unit of the file
    (metres by the format's convention), ``density_unit`` that of the models
    to be used with it. Meshes of unequal widths are read by
    ``gravity_forward.survey.read_tensor_mesh``.
    """
    path = Path(path)
    layout = read_mesh_layout(path)
    sizes = []
    for runs, axis in zip(layout.runs, ("east", "north", "vertical")):
        first = runs[0][1]
        for _, w, line in runs:
            if w != first:
                raise FileFormatError(
                    path, f"cell widths {axis} are not all equal ({format_float(first)} and "
                    f"{format_float(w)}); this package models meshes of equal cells only", line)
        sizes.append(first)
    x0, y0, z0 = layout.corner
    try:
        return Mesh(*layout.counts, *sizes, height, origin=(x0, y0), top=z0, unit=unit,
                    density_unit=density_unit)
    except InvalidInputError as exc:
        raise InvalidInputError(f"{path}: {exc}") from None


def write_ubc_mesh(path, mesh: Mesh, *, unit: str = "m") -> Path:
    """Write ``mesh`` as a UBC-GIF mesh file, lengths in ``unit`` (metres by default).

    The file keeps no observation height; a netCDF file does.
    """
    m = mesh_in_unit(mesh, unit)
    with output_text(path) as f:
        f.write(f"{m.nx} {m.ny} {m.nz}\n")
        f.write(f"{format_float(m.origin[0])} {format_float(m.origin[1])} {format_float(m.top)}\n")
        for n, d in ((m.nx, m.dx), (m.ny, m.dy), (m.nz, m.dz)):
            f.write(f"{n}*{format_float(d)}\n")
    return Path(path)


# Model files.
def _fast_numbers(lines: List[str]) -> Optional[np.ndarray]:
    """All numbers of a file without comments, converted at once; None if any is not a finite number."""
    text = "\n".join(lines)
    if "!" in text:
        return None
    try:
        values = np.array(text.split(), dtype=np.float64)
    except ValueError:
        return None
    return values if np.isfinite(values).all() else None


def read_ubc_model(path, mesh: Mesh, *, density_unit: str = "g/cm^3") -> np.ndarray:
    """Read a UBC-GIF model file for ``mesh``; returns float32 (nz, ny, nx) in the mesh's density unit.

    ``density_unit`` is the unit of the file's values (g/cm^3 by the
    format's convention); they are converted when the mesh states another.
    """
    path = Path(path)
    n = mesh.n_cells
    lines = read_lines(path, "a UBC-GIF model file")
    values = _fast_numbers(lines)
    if values is None or (values == INACTIVE).any():  # find the line to blame
        values = []
        for line, tokens in content_lines(lines):
            for token in tokens:
                v = number(path, line, token, "a model value")
                if v == INACTIVE:
                    raise FileFormatError(path, f"{token} marks an inactive (air) cell; every cell of this "
                                          "package's mesh takes part: give air a density contrast of 0", line)
                values.append(v)
    if len(values) != n:
        raise FileFormatError(path, f"holds {len(values)} values; expected {n}, one per cell of the "
                              f"{mesh.nx} x {mesh.ny} x {mesh.nz} mesh")
    with np.errstate(over="ignore"):
        flat = np.asarray(values, dtype=np.float64)
        if not np.isfinite(flat.astype(np.float32)).all():
            raise FileFormatError(path, "a value is beyond the single-precision range (about 3.4e38)")
    # File order: northing slowest, then easting, then the layers from the top down.
    model = flat.reshape(mesh.ny, mesh.nx, mesh.nz).transpose(2, 0, 1)
    return np.ascontiguousarray(convert_density(model.astype(np.float32), density_unit, mesh.density_unit))


def write_ubc_model(path, mesh: Mesh, model, *, density_unit: str = "g/cm^3") -> Path:
    """Write a model (nz, ny, nx) in the mesh's density unit as a UBC-GIF model file.

    The values are written in ``density_unit`` (g/cm^3 by the format's
    convention), converted from the mesh's when the two differ.
    """
    from ..core import model_array
    values = model_array(mesh, model).reshape(mesh.model_shape)
    values = convert_density(values, mesh.density_unit, density_unit)
    ordered = values.transpose(1, 2, 0).ravel()  # (ny, nx, nz): the vertical index fastest
    with output_text(path) as f:
        f.write("\n".join(format_single(ordered)))
        f.write("\n")
    return Path(path)


# GRAV3D observation files.
def _points_tolerance(mesh: Mesh) -> float:
    # Coordinates in such files are often written with a few decimals: a
    # thousandth of the smallest cell size tells a column centre from its neighbours.
    return 1e-3 * min(mesh.dx, mesh.dy, mesh.dz)


def read_obs(path, mesh: Mesh, *, unit: str = "m") -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """Read a GRAV3D observation file whose points are ``mesh``'s observation points.

    Returns (data, sigma), each (ny, nx) float64 in mGal; sigma is None when
    the file has no uncertainty column. ``unit`` is the length unit of the
    file's coordinates (metres by the format's convention). Points may come
    in any order; every observation point must appear once, and a point
    anywhere else is refused.
    """
    path = Path(path)
    m = mesh_in_unit(mesh, length_unit(unit))
    rows = list(content_lines(read_lines(path, "a GRAV3D observation file")))
    if not rows:
        raise FileFormatError(path, "empty file; expected the number of points, then 'x y z value' lines")
    line, tokens = rows[0]
    if len(tokens) != 1:
        raise FileFormatError(path, f"expected the number of points alone, got '{' '.join(tokens)}'", line)
    count = whole(path, line, tokens[0], "the number of points")
    if count != len(rows) - 1:
        raise FileFormatError(path, f"gives {count} points but {len(rows) - 1} point lines follow", line)
    if count != m.n_observations:
        raise FileFormatError(path, f"holds {count} points; the {m.nx} x {m.ny} mesh has "
                              f"{m.n_observations} observation points", line)
    tol = _points_tolerance(m)
    data = np.full(m.data_shape, np.nan)
    sigma = None
    columns = None
    z_obs = m.observation_elevation
    for line, tokens in rows[1:]:
        if len(tokens) not in (4, 5):
            raise FileFormatError(path, f"expected 'x y z value' or 'x y z value sigma', got "
                                  f"{len(tokens)} numbers", line)
        if columns is None:
            columns = len(tokens)
            if columns == 5:
                sigma = np.full(m.data_shape, np.nan)
        elif len(tokens) != columns:
            raise FileFormatError(path, f"{len(tokens)} numbers where the first point line has {columns}", line)
        x, y, z, value, *rest = (number(path, line, t) for t in tokens)
        fx = (x - m.origin[0]) / m.dx - 0.5
        fy = (y - m.origin[1]) / m.dy - 0.5
        ox, oy = int(round(fx)), int(round(fy))
        if not (0 <= ox < m.nx and 0 <= oy < m.ny and abs(fx - ox) * m.dx <= tol
                and abs(fy - oy) * m.dy <= tol and abs(z - z_obs) <= tol):
            raise FileFormatError(
                path, f"point ({tokens[0]}, {tokens[1]}, {tokens[2]}) is not an observation point of the mesh "
                f"(column centres x = {format_float(m.x[0])} + k*{format_float(m.dx)}, y = "
                f"{format_float(m.y[0])} + k*{format_float(m.dy)}, at elevation {format_float(z_obs)} {m.unit})",
                line)
        if not np.isnan(data[oy, ox]):
            raise FileFormatError(path, f"a second value for the point over column ({ox}, {oy})", line)
        data[oy, ox] = value
        if sigma is not None:
            sigma[oy, ox] = rest[0]
    return data, sigma


def write_obs(path, mesh: Mesh, data, *, sigma=None, unit: str = "m") -> Path:
    """Write data (ny, nx) in mGal at the mesh's observation points as a GRAV3D observation file.

    Coordinates are written in ``unit`` (metres by the format's convention),
    elevations up; the points in observation index order. ``sigma`` adds the
    uncertainty column.
    """
    m = mesh_in_unit(mesh, length_unit(unit))
    data = np.asarray(data, dtype=np.float32)
    if data.shape != m.data_shape:
        raise InvalidInputError(f"data has shape {data.shape}; expected {m.data_shape} (ny, nx) for the "
                                f"{m.nx} x {m.ny} mesh (an observation file holds one data set)")
    if sigma is not None:
        sigma = np.asarray(sigma, dtype=np.float32)
        if sigma.shape != m.data_shape:
            raise InvalidInputError(f"sigma has shape {sigma.shape}; expected {m.data_shape} (ny, nx)")
    values = format_single(data)
    sigmas = format_single(sigma) if sigma is not None else None
    z = format_float(m.observation_elevation)
    xs = [format_float(v) for v in m.x]
    ys = [format_float(v) for v in m.y]
    with output_text(path) as f:
        f.write(f"{m.n_observations}\n")
        for row in range(m.n_observations):
            oy, ox = divmod(row, m.nx)
            extra = f" {sigmas[row]}" if sigmas is not None else ""
            f.write(f"{xs[ox]} {ys[oy]} {z} {values[row]}{extra}\n")
    return Path(path)
