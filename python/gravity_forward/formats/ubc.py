"""UBC-GIF and GRAV3D text files: the 3-D tensor mesh, the model, the active cells, topography and
the observations.

Mesh file (``.msh``)::

    nx ny nz                      ! counts east, north, vertical
    x0 y0 z0                      ! south-west top corner: easting, northing, elevation
    dx dx ...                     ! cell widths east  (``n*w`` is n widths w)
    dy dy ...                     ! cell widths north
    dz dz ...                     ! cell widths from the top down

Model file (``.den``, ``.mod``): one value per line, the vertical index
fastest from the top down, then easting, then northing; ``-99999`` (or
another marker given as ``air=``) and ``nan`` mark air (inactive) cells.
Active-cells file: the same order, 1 active, 0 inactive air, -1 inactive
but kept. Topography: a count line, then ``x y z`` lines. Observations:
a count line (which may be missing), then ``x y z [datum [sigma]]`` per
station, z an elevation and the datum in mGal positive down.

By the format's convention lengths are in metres and densities in g/cm^3;
these are the defaults here, and each function takes the file's unit to use
another. Text after ``!`` is a comment. Every file is recognised by its
content (:func:`text_kind`), whatever its suffix.
"""

from __future__ import annotations

import ctypes
import warnings
from pathlib import Path
from typing import List, NamedTuple, Optional, Tuple

import numpy as np

from ..runtime import checks as chk
from ..meshes import Mesh, length_unit
from ..errors import GravityForwardWarning, InvalidInputError, LibraryError
from ._common import (FileFormatError, Observations, check_declared_size, content_lines, convert_density,
                      format_float, format_single, mesh_in_unit, number, output_text, read_lines, read_text,
                      whole)

__all__ = ["read_ubc_mesh", "write_ubc_mesh", "read_ubc_model", "write_ubc_model", "read_obs", "write_obs",
           "read_tensor_mesh", "read_tensor_model", "write_tensor_model", "read_model_values",
           "read_active_cells", "write_active_cells", "read_topography", "write_topography",
           "read_observations", "write_observations", "text_kind", "INACTIVE", "AIR_MARKERS"]

# The value these model files use for an inactive (air) cell.
INACTIVE = -99999.0
# Values files of the field use to mark air: a model that holds one and is not read with it as
# ``air`` gets a warning naming it (no density contrast is -100 g/cm^3).
AIR_MARKERS = (-99999.0, -9999.0, -999.0, -100.0, -1e30, 1e30, -1e20, -1e38, 99999.0)


# What a text file of the field is, from its first lines.
def _head_rows(head: bytes, limit: int = 40) -> Optional[List[List[str]]]:
    """The tokens of the first content lines of a text head (``!`` and ``#`` comments dropped),
    the last line dropped when the head may have cut it; None for a binary head."""
    if b"\x00" in head:
        return None
    text = head.decode("utf-8-sig", errors="replace")
    lines = text.splitlines()
    if lines and not text.endswith(("\n", "\r")) and len(head) >= HEAD_BYTES:
        lines = lines[:-1]
    rows = []
    for line in lines:
        body = line.split("!", 1)[0].split("#", 1)[0].split()
        if body:
            rows.append(body)
            if len(rows) >= limit:
                break
    return rows


HEAD_BYTES = 1 << 16


def _is_number(token: str) -> bool:
    try:
        float(token)
    except ValueError:
        return False
    return True


def _is_width(token: str) -> bool:
    n, star, w = token.partition("*")
    return _is_number(w) and n.isdigit() if star else _is_number(n)


def text_kind(head: bytes) -> Optional[str]:
    """What a UBC-GIF/GRAV3D text file holds, from its first bytes: ``"mesh"`` (counts, corner,
    widths), ``"gg3d"`` (a ``datacomp=`` header), ``"points"`` (a count line, then x y z [values]
    per line: observations, stations or topography), ``"rows"`` (four or five numbers a line: GRAV3D
    points without their count line, or a text model's batch), ``"values"`` (one number a
    line: a model or active cells), ``"gmsh"`` (another program's mesh), or None."""
    if head.lstrip().startswith(b"$MeshFormat"):
        return "gmsh"
    limit = 40
    rows = _head_rows(head, limit)
    if not rows:
        return None
    # The head holds every content line of the file: a mesh must then end with its last widths.
    everything = len(head) < HEAD_BYTES and len(rows) < limit
    first = rows[0]
    if first[0].lower().startswith("datacomp"):
        return "gg3d"
    if not all(_is_number(t) or (k >= 2 and _is_width(t)) for k, row in enumerate(rows) for t in row):
        return None
    if (len(first) == 3 and all(t.isdigit() and int(t) > 0 for t in first) and len(rows) >= 2
            and len(rows[1]) == 3 and all(len(r) > 0 and all(_is_width(t) for t in r) for r in rows[2:])
            and _widths_fit(rows, everything)):
        return "mesh"
    if any("*" in t for row in rows for t in row):
        return None
    if len(first) == 1 and first[0].lstrip("+").isdigit() and len(rows) > 1 and 3 <= len(rows[1]) <= 5:
        return "points"
    if all(len(r) == 1 for r in rows):
        return "values"
    # Without a count line: x y z datum [sigma] on two lines or more, which a text model of one model a
    # line could also be ("rows": the suffix, else the kind asked for, decides). Three numbers a line are
    # left to the suffix.
    if len(rows) > 1 and all(4 <= len(r) <= 5 for r in rows) and len({len(r) for r in rows}) == 1:
        return "rows"
    return None


def _widths_fit(rows, everything: bool = False) -> bool:
    """Whether the width lines of a mesh head add up to its counts (a points file with three whole
    numbers first seldom does); a head that stops early fits as far as it goes, unless it is
    ``everything`` the file holds (x y z points of whole numbers, without a count line, stop early)."""
    counts = [int(t) for t in rows[0]]
    axis, total = 0, 0
    for row in rows[2:]:
        for t in row:
            n, star, _ = t.partition("*")
            total += int(n) if star else 1
        if total > counts[axis]:
            return False
        if total == counts[axis]:
            axis, total = axis + 1, 0
            if axis == 3:
                return row is rows[-1]
    return not everything


def describe_kind(kind: str) -> str:
    return {"mesh": "a UBC-GIF mesh (counts, corner, cell widths)",
            "gg3d": "gravity gradiometry data (a GG3D file with a datacomp= header)",
            "points": "points (x y z [values] per line: observations, stations or topography)",
            "values": "one value per line (a UBC-GIF model or active-cells file)",
            "gmsh": "a gmsh mesh (another program's unstructured mesh)"}.get(kind, "an unknown kind of file")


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
    cells = counts[0] * counts[1] * counts[2]
    if cells > chk.INT32_MAX:
        raise FileFormatError(path, f"{' x '.join(tokens)} cells are more than a 32-bit index can address "
                              f"({chk.INT32_MAX})", line)
    # The widths as arrays, before any run is expanded.
    check_declared_size(path, "its cell widths", (sum(counts),), 8, path.stat().st_size)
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
    to be used with it. Meshes of any widths are read by :func:`read_tensor_mesh`.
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


def read_tensor_mesh(path, *, unit: str = "m", density_unit: str = "g/cm^3"):
    """A UBC-GIF mesh file of any widths as a :class:`~gravity_forward.survey.TensorMesh`."""
    from ..meshes import TensorMesh
    path = Path(path)
    layout = read_mesh_layout(path)
    # The counts were checked against the file before any run is expanded.
    widths = [np.repeat([w for _, w, _ in runs], [n for n, _, _ in runs]) for runs in layout.runs]
    x0, y0, z0 = layout.corner
    try:
        return TensorMesh(*widths, origin=(x0, y0), top=z0, unit=unit, density_unit=density_unit)
    except InvalidInputError as exc:
        raise InvalidInputError(f"{path}: {exc}") from None


def _runs_text(h) -> str:
    """Widths with runs of equal values as ``n*w``."""
    out, k = [], 0
    while k < len(h):
        n = 1
        while k + n < len(h) and h[k + n] == h[k]:
            n += 1
        out.append(f"{n}*{format_float(h[k])}" if n > 1 else format_float(h[k]))
        k += n
    return " ".join(out)


def write_ubc_mesh(path, mesh, *, unit: Optional[str] = "m") -> Path:
    """Write any mesh (regular or tensor) as a UBC-GIF mesh file, lengths in ``unit`` (metres by
    the format's convention; None: the mesh's own unit). The file keeps no observation height."""
    unit = length_unit(unit or mesh.unit)
    f = {"km": 1000.0, "m": 1.0}[mesh.unit] / {"km": 1000.0, "m": 1.0}[unit]
    if isinstance(mesh, Mesh):
        m = mesh_in_unit(mesh, unit)
        axes = [f"{n}*{format_float(d)}" for n, d in ((m.nx, m.dx), (m.ny, m.dy), (m.nz, m.dz))]
        x0, y0, top = m.origin[0], m.origin[1], m.top
    else:
        axes = [_runs_text(np.asarray(h) * f if f != 1.0 else h) for h in (mesh.hx, mesh.hy, mesh.hz)]
        x0, y0, top = mesh.origin[0] * f, mesh.origin[1] * f, mesh.top * f
    with output_text(path) as out:
        out.write(f"{mesh.nx} {mesh.ny} {mesh.nz}\n")
        out.write(f"{format_float(x0)} {format_float(y0)} {format_float(top)}\n")
        out.write("\n".join(axes) + "\n")
    return Path(path)


def write_tensor_mesh(path, mesh) -> Path:
    """Write a tensor mesh as a UBC-GIF mesh file in the mesh's own length unit."""
    return write_ubc_mesh(path, mesh, unit=None)


# Model and active-cells files: one value per cell, the vertical index fastest from the top down,
# then easting, then northing.
def _ubc_to_cells(flat: np.ndarray, shape) -> np.ndarray:
    nz, ny, nx = shape
    return np.ascontiguousarray(flat.reshape(ny, nx, nz).transpose(2, 0, 1))


def _cells_to_ubc(values: np.ndarray) -> np.ndarray:
    return values.transpose(1, 2, 0).ravel()


# Texts from this many characters are converted by the second library (smaller ones by numpy), in pieces
# of at least _PIECE characters on several threads.
_COMPILED_FROM = 1 << 16
_PIECE = 1 << 20
_SPACES = (b" ", b"\n", b"\t")


def _compiled_numbers(text: str) -> Optional[np.ndarray]:
    """Every token of ``text`` converted by the second library's parse (gf_text_numbers: plain decimal
    numbers and nan, each by strtod, as Python's float converts them), in pieces on several threads;
    None where it does not serve (no library, a character beyond ASCII, a token of another form): the
    caller converts the text itself, and names a token at fault."""
    if len(text) < _COMPILED_FROM:
        return None
    try:
        raw = text.encode("ascii")
    except UnicodeEncodeError:
        return None
    try:
        from ..runtime.library import ext_lib
        parse = ext_lib().gf_text_numbers
    except LibraryError:
        return None
    from ..runtime.cancel import run_task_list
    from ..runtime.checks import cpu_count
    # Pieces cut at a space, tab or line feed (looked for within a few kilobytes), so that no token is cut.
    pieces = max(1, min(cpu_count(), len(raw) // _PIECE))
    cuts = [0]
    for p in range(1, pieces):
        start = len(raw) * p // pieces
        found = [i for i in (raw.find(c, start, start + 4096) for c in _SPACES) if i >= 0]
        if found and min(found) > cuts[-1]:
            cuts.append(min(found))
    cuts.append(len(raw))
    spans = [(a, b) for a, b in zip(cuts, cuts[1:]) if b > a]
    base = ctypes.cast(ctypes.c_char_p(raw), ctypes.c_void_p).value
    counts = [int(parse(base + a, b - a, None, 0)) for a, b in spans]
    if not spans or min(counts) < 0:
        return None
    offsets = np.concatenate(([0], np.cumsum(counts)))
    values = np.empty(int(offsets[-1]))
    codes = [0] * len(spans)

    def piece(k):
        def run(_keep=raw):
            a, b = spans[k]
            codes[k] = int(parse(base + a, b - a, values[offsets[k]:].ctypes.data if counts[k] else None,
                                 counts[k]))
        return run
    run_task_list([piece(k) for k in range(len(spans))], len(spans), label=None, progress=False,
                  inline=len(spans) == 1)
    return values if codes == counts else None


def _all_numbers(path, lines: Optional[List[str]], what: str, text: Optional[str] = None) -> np.ndarray:
    """Every number of a file of values (``nan`` allowed), converted at once when it can be, else
    token by token to name the line at fault. ``text``: the file's text, when its lines are not
    split yet (they are only where a value is at fault)."""
    if text is None:
        text = "\n".join(lines)
    if "!" not in text:
        values = _compiled_numbers(text)
        if values is None:
            try:
                values = np.array(text.split(), dtype=np.float64)
            except ValueError:
                values = None
        if values is not None and not np.isinf(values).any():
            return values
    values = []
    for line, tokens in content_lines(text.splitlines() if lines is None else lines):
        for token in tokens:
            values.append(number(path, line, token, what, nan=True))
    return np.asarray(values, dtype=np.float64)


def _values_count(path, values, shape, what: str):
    nz, ny, nx = shape
    n = nx * ny * nz
    if values.size != n:
        raise FileFormatError(path, f"holds {values.size} values; expected {n}, one per cell of the "
                              f"{nx} x {ny} x {nz} mesh: {what} for another mesh?")


def _warn_air_markers(path, flat: np.ndarray, air) -> None:
    """A value the field uses to mark air, left in a model read with another marker: say so once."""
    for marker in AIR_MARKERS:
        if air is not None and marker in (air, INACTIVE):
            continue
        count = int(np.count_nonzero(flat == marker))
        if count:
            cells = "1 cell holds" if count == 1 else f"{count} cells hold"
            warnings.warn(f"{path}: {cells} {format_float(marker)}, a value model files use to mark "
                          f"air (inactive cells), read here as a density; if it marks air, give "
                          f"air={format_float(marker)} (on the command line --air {format_float(marker)})",
                          GravityForwardWarning, stacklevel=3)
            return


def read_model_values(path, shape, *, air: Optional[float] = INACTIVE, order: str = "ubc") -> np.ndarray:
    """The one reader of models as text: (nz, ny, nx) float64 in the file's unit, NaN on air cells.

    ``air`` is the value that marks air (``-99999`` by default, and -99999 stays air beside
    another marker such as -100; None: no marker); ``nan`` is air too. ``order`` is ``"ubc"`` (the vertical index fastest from the top down, then easting, then
    northing) or ``"package"`` (cell index order, x fastest, layer 0 on top). A value that looks
    like another air marker gets a warning naming it as such.
    """
    path = Path(path)
    text = read_text(path, "a model file")
    if "#" in text:  # this package's headers
        flat = _all_numbers(path, [line.split("#", 1)[0] for line in text.splitlines()], "a model value")
    else:  # split into lines only where a value is at fault
        flat = _all_numbers(path, None, "a model value", text=text)
    _values_count(path, flat, shape, "a model")
    if air is not None:  # the UBC marker is air whatever other marker is given (as in the air rule)
        flat[(flat == float(air)) | (flat == INACTIVE)] = np.nan
    _warn_air_markers(path, flat, air)
    if order == "ubc":
        return _ubc_to_cells(flat, shape)
    return np.ascontiguousarray(flat.reshape(shape))


def read_tensor_model(path, mesh, *, density_unit: str = "g/cm^3", air: Optional[float] = INACTIVE,
                      order: str = "ubc") -> np.ndarray:
    """A UBC-GIF model for ``mesh`` (any mesh): (nz, ny, nx) float64 in the mesh's density unit, NaN
    on air cells (``air``, -99999 by default, and ``nan``)."""
    values = read_model_values(path, mesh.shape, air=air, order=order)
    return convert_density(values, density_unit, mesh.density_unit, dtype=np.float64)


def read_ubc_model(path, mesh: Mesh, *, density_unit: str = "g/cm^3", air: Optional[float] = INACTIVE) -> np.ndarray:
    """Read a UBC-GIF model file for a regular ``mesh``; returns float32 (nz, ny, nx) in the mesh's
    density unit, every cell a density (an air marker is refused, naming its line).

    ``density_unit`` is the unit of the file's values (g/cm^3 by the
    format's convention); they are converted when the mesh states another.
    For air kept as NaN and any mesh, see :func:`read_tensor_model`.
    """
    path = Path(path)
    lines = read_lines(path, "a UBC-GIF model file")
    flat = _all_numbers(path, lines, "a model value")
    marked = np.isnan(flat) | (flat == INACTIVE) | (flat == (INACTIVE if air is None else float(air)))
    if marked.any():  # find the line to blame
        k = int(np.argmax(marked))
        for line, tokens in content_lines(lines):
            if k < len(tokens):
                raise FileFormatError(path, f"{tokens[k]} marks an inactive (air) cell; every cell of this "
                                      "package's mesh takes part: give air a density contrast of 0", line)
            k -= len(tokens)
    _values_count(path, flat, mesh.model_shape, "a model")
    _warn_air_markers(path, flat, air)
    with np.errstate(over="ignore"):
        if not np.isfinite(flat.astype(np.float32)).all():
            raise FileFormatError(path, "a value is beyond the single-precision range (about 3.4e38)")
    model = _ubc_to_cells(flat, mesh.model_shape)
    return np.ascontiguousarray(convert_density(model.astype(np.float32), density_unit, mesh.density_unit))


def write_ubc_model(path, mesh, model, *, density_unit: str = "g/cm^3", active=None) -> Path:
    """Write a model (nz, ny, nx) in the mesh's density unit as a UBC-GIF model file.

    The values are written in ``density_unit`` (g/cm^3 by the format's
    convention), converted from the mesh's when the two differ. On a regular
    mesh they keep their float32 digits; on a tensor mesh NaN and cells
    outside ``active`` are written as -99999 (air).
    """
    if isinstance(mesh, Mesh):
        from ..operators.regular.table import model_array
        values = model_array(mesh, model).reshape(mesh.model_shape)
        values = convert_density(values, mesh.density_unit, density_unit)
        with output_text(path) as f:
            f.write("\n".join(format_single(_cells_to_ubc(values))))
            f.write("\n")
        return Path(path)
    return write_tensor_model(path, mesh, model, active=active, density_unit=density_unit)


def write_tensor_model(path, mesh, model, *, active=None, density_unit: str = "g/cm^3") -> Path:
    """Write a model (nz, ny, nx) as a UBC-GIF model file, -99999 on inactive and NaN cells."""
    values = np.array(model, dtype=np.float64).reshape(mesh.shape)
    values = convert_density(values, mesh.density_unit, density_unit, dtype=np.float64)
    air = ~np.isfinite(values)
    if active is not None:
        air |= ~np.asarray(active, dtype=bool).reshape(mesh.shape)
    ordered, air = _cells_to_ubc(values), _cells_to_ubc(air)
    text = [f"{INACTIVE:.0f}" if a else repr(float(v)) for v, a in zip(ordered, air)]
    with output_text(path) as f:
        f.write("\n".join(text))
        f.write("\n")
    return Path(path)


def read_active_cells(path, mesh) -> np.ndarray:
    """A UBC-GIF active-cells file for ``mesh``: int8 (nz, ny, nx) in cell index order, 1 active,
    0 inactive air (no mass), -1 inactive but kept (its value stays in the forward, not inverted for)."""
    path = Path(path)
    lines = read_lines(path, "an active-cells file")
    flat = _all_numbers(path, lines, "an active-cells value (1, 0 or -1)")
    bad = ~np.isin(flat, (1.0, 0.0, -1.0))
    if bad.any():
        k = int(np.argmax(bad))
        for line, tokens in content_lines(lines):
            if k < len(tokens):
                raise FileFormatError(path, f"'{tokens[k]}' is not an active-cells value: 1 active, 0 inactive "
                                      "(air), -1 inactive but kept", line)
            k -= len(tokens)
    _values_count(path, flat, mesh.shape, "active cells")
    return _ubc_to_cells(flat.astype(np.int8), mesh.shape)


def write_active_cells(path, mesh, active) -> Path:
    """Write an active-cells array (nz, ny, nx) of 1, 0, -1 (or booleans) in UBC order."""
    values = np.asarray(active)
    if values.dtype == bool:
        values = values.astype(np.int8)
    values = values.reshape(mesh.shape)
    if not np.isin(values, (1, 0, -1)).all():
        raise InvalidInputError("active cells must be 1 (active), 0 (inactive air) or -1 (inactive but kept)")
    with output_text(path) as f:
        f.write("\n".join(str(int(v)) for v in _cells_to_ubc(values)) + "\n")
    return Path(path)


# Point files: a count line (GRAV3D writes one; some files leave it out), then one point a line.
def _point_rows(path, what: str, widths: tuple, expected: str):
    """(values (n, k) float64, line numbers) of a points file; the count, when there is one, checked
    against the lines before anything is made of them."""
    path = Path(path)
    rows = list(content_lines(read_lines(path, what)))
    if not rows:
        raise FileFormatError(path, f"empty file; expected the number of points, then {expected} lines")
    line, tokens = rows[0]
    if len(tokens) == 1:
        count = whole(path, line, tokens[0], "the number of points")
        if count != len(rows) - 1:
            raise FileFormatError(path, f"gives {count} points but {len(rows) - 1} point lines follow", line)
        rows = rows[1:]
    elif len(tokens) not in widths:
        raise FileFormatError(path, f"expected the number of points alone, got '{' '.join(tokens)}'", line)
    if not rows:
        raise FileFormatError(path, "holds no point", line)
    first = len(rows[0][1])
    for line, tokens in rows:
        if len(tokens) not in widths:
            raise FileFormatError(path, f"expected {expected}, got {len(tokens)} numbers", line)
        if len(tokens) != first:
            raise FileFormatError(path, f"{len(tokens)} numbers where the first point line has {first}", line)
    lines = np.array([line for line, _ in rows], dtype=np.int64)
    try:  # every number at once; token by token only to name the one at fault
        values = np.array([t for _, tokens in rows for t in tokens], dtype=np.float64).reshape(len(rows), first)
    except ValueError:
        values = None
    if values is None or not np.isfinite(values).all():
        values = np.array([[number(path, line, t) for t in tokens] for line, tokens in rows], dtype=np.float64)
    return values, lines


def read_topography(path) -> np.ndarray:
    """A GRAV3D topography file: (n, 3) float64 of (easting, northing, elevation)."""
    return _point_rows(path, "a topography file", (3,), "'x y z'")[0]


def write_topography(path, points) -> Path:
    """Write (n, 3) points as a GRAV3D topography file: a count line, then ``x y z`` lines."""
    points = np.asarray(points, dtype=np.float64)
    if points.ndim != 2 or points.shape[1] != 3:
        raise InvalidInputError(f"topography has shape {points.shape}; expected (n, 3): easting, northing, elevation")
    return _write_points(path, [points[:, 0], points[:, 1], points[:, 2]])


def _uncertainty(path, sigma: np.ndarray, lines) -> np.ndarray:
    """Uncertainties as read: negative ones are refused (never meaningful); zeros are kept, for the
    inversion to refuse where it divides by them."""
    bad = ~(sigma >= 0)
    if bad.any():
        k = int(np.argmax(bad.reshape(len(sigma), -1).any(axis=1)))
        raise FileFormatError(path, f"station {k + 1} has uncertainty {np.ravel(sigma[k]).tolist()}; an "
                              "uncertainty must be zero or positive", int(lines[k]))
    return sigma


def read_observations(path) -> Observations:
    """The one GRAV3D observation reader: stations, and data and uncertainty where the columns are
    there (``x y z [datum [sigma]]``, with or without the count line)."""
    values, lines = _point_rows(path, "a GRAV3D observation file", (3, 4, 5),
                                "'x y z', 'x y z datum' or 'x y z datum sigma'")
    return _observations(path, values, lines)


def _observations(path, values, lines) -> Observations:
    points = np.ascontiguousarray(values[:, :3])
    data = np.ascontiguousarray(values[:, 3]) if values.shape[1] > 3 else None
    sigma = _uncertainty(path, np.ascontiguousarray(values[:, 4]), lines) if values.shape[1] > 4 else None
    return Observations(points, data, sigma, ("gz",))


def _write_points(path, columns, texts=None) -> Path:
    n = len(columns[0])
    if texts is None:
        texts = [[repr(float(v)) for v in c] for c in columns]
    with output_text(path) as f:
        f.write(f"{n}\n")
        for row in zip(*texts):
            f.write(" ".join(row) + "\n")
    return Path(path)


def write_observations(path, stations, data=None, sigma=None) -> Path:
    """Write a GRAV3D observation file: ``x y z [datum [sigma]]`` per station (mGal)."""
    if isinstance(stations, Observations):
        stations, data, sigma = stations.points, stations.data, stations.uncertainty
    stations = np.asarray(stations, dtype=np.float64).reshape(-1, 3)
    columns = [stations[:, 0], stations[:, 1], stations[:, 2]]
    for name, extra in (("data", data), ("sigma", sigma)):
        if extra is not None:
            extra = np.asarray(extra, dtype=np.float64).reshape(-1)
            if extra.size != len(stations):
                raise InvalidInputError(f"{extra.size} {name} for {len(stations)} stations (an observation file "
                                        "holds gz only: one datum per station)")
            columns.append(extra)
    return _write_points(path, columns)


# Observations at a regular mesh's points.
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
    values, lines = _point_rows(path, "a GRAV3D observation file", (4, 5), "'x y z value' or 'x y z value sigma'")
    obs = _observations(path, values, lines)
    if len(values) != m.n_observations:
        raise FileFormatError(path, f"holds {len(values)} points; the {m.nx} x {m.ny} mesh has "
                              f"{m.n_observations} observation points", 1)
    tol = _points_tolerance(m)
    z_obs = m.observation_elevation
    x, y, z = obs.points.T
    fx = (x - m.origin[0]) / m.dx - 0.5
    fy = (y - m.origin[1]) / m.dy - 0.5
    ox, oy = np.rint(fx), np.rint(fy)
    on = ((0 <= ox) & (ox < m.nx) & (0 <= oy) & (oy < m.ny) & (np.abs(fx - ox) * m.dx <= tol)
          & (np.abs(fy - oy) * m.dy <= tol) & (np.abs(z - z_obs) <= tol))
    data = np.full(m.data_shape, np.nan)
    sigma = None if obs.uncertainty is None else np.full(m.data_shape, np.nan)
    seen = np.zeros(m.data_shape, dtype=bool)
    for k in range(len(values)):
        if not on[k]:
            tokens = [format_float(v) for v in obs.points[k]]
            raise FileFormatError(
                path, f"point ({tokens[0]}, {tokens[1]}, {tokens[2]}) is not an observation point of the mesh "
                f"(column centres x = {format_float(m.x[0])} + k*{format_float(m.dx)}, y = "
                f"{format_float(m.y[0])} + k*{format_float(m.dy)}, at elevation {format_float(z_obs)} {m.unit})",
                int(lines[k]))
        i, j = int(oy[k]), int(ox[k])
        if seen[i, j]:
            raise FileFormatError(path, f"a second value for the point over column ({j}, {i})", int(lines[k]))
        seen[i, j] = True
        data[i, j] = obs.data[k]
        if sigma is not None:
            sigma[i, j] = obs.uncertainty[k]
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
    texts = [[format_float(v) for v in np.tile(m.x, m.ny)], [format_float(v) for v in np.repeat(m.y, m.nx)],
             [format_float(m.observation_elevation)] * m.n_observations, format_single(data)]
    if sigma is not None:
        sigma = np.asarray(sigma, dtype=np.float32)
        if sigma.shape != m.data_shape:
            raise InvalidInputError(f"sigma has shape {sigma.shape}; expected {m.data_shape} (ny, nx)")
        texts.append(format_single(sigma))
    return _write_points(path, texts, texts)
