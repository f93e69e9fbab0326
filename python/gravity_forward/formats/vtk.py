"""Models as VTK XML grids for 3-D viewers (ParaView): ``.vtr`` rectilinear, ``.vti`` image.

The grid's z axis is elevation (up), so a viewer shows the mesh the right
way up: points run from the mesh's bottom face to its top face, and the
model's layers are stored bottom first. The cell array is named
``density``; field arrays keep the observation height and the units, so a
file read back gives the whole mesh. VTK's Python modules (``python3-vtk9``)
are optional: without them these functions say what to install.
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import Optional, Tuple

import numpy as np

from ..meshes import Mesh
from ..operators.regular.table import model_array
from ..errors import InvalidInputError, MissingDependencyError
from ._common import FileFormatError, check_declared_size, check_input, output_file, suffix_of

__all__ = ["write_vtk", "read_vtk", "VTK_SUFFIXES"]

VTK_SUFFIXES = (".vtr", ".vti")
ARRAY_NAME = "density"
GEOMETRY = "mesh_dx_dy_dz_x0_y0_top"  # the mesh's own values, which the grid's points only round
COUNTS = "mesh_nx_ny_nz"  # the cell counts, so that an edited extent that still fits the values shows


def _vtk():
    try:
        from vtkmodules import vtkCommonCore, vtkCommonDataModel, vtkIOXML
        from vtkmodules.util import numpy_support
    except ImportError:
        raise MissingDependencyError(
            "VTK files need VTK's Python modules: install them with 'apt-get install python3-vtk9' "
            "for /usr/bin/python3") from None
    return vtkCommonCore, vtkCommonDataModel, vtkIOXML, numpy_support


def _suffix(path: Path) -> str:
    return suffix_of(path, VTK_SUFFIXES, "VTK")


def _field(core, ns, name, values, kind="float"):
    if kind == "text":
        arr = core.vtkStringArray()
        arr.SetName(name)
        arr.InsertNextValue(values)
        return arr
    arr = ns.numpy_to_vtk(np.asarray(values, dtype=np.float64), deep=True)
    arr.SetName(name)
    return arr


WIDTHS = ("mesh_hx", "mesh_hy", "mesh_hz")  # a tensor mesh's own widths, which its faces only round
TENSOR_PLACE = "mesh_x0_y0_top"


def write_vtk(path, mesh, model, *, active=None) -> Path:
    """Write a model (nz, ny, nx) on any mesh as a VTK ``.vtr`` rectilinear grid (or, for a regular
    mesh, a ``.vti`` image grid). On a tensor mesh air (NaN, or outside ``active``) is NaN."""
    path = Path(path)
    suffix = _suffix(path)
    regular = isinstance(mesh, Mesh)
    if regular:
        values = model_array(mesh, model).reshape(mesh.model_shape)
        z_up = -mesh.z_edges[::-1]  # elevations of the layer faces, bottom face first
    else:
        if suffix == ".vti":
            raise InvalidInputError(f"{path}: a .vti image grid has equal cells; write a tensor mesh's model "
                                    "as .vtr (a rectilinear grid)")
        values = np.array(model, dtype=np.float64).reshape(mesh.shape)
        if active is not None:
            values[~np.asarray(active, dtype=bool).reshape(mesh.shape)] = np.nan
        z_up = mesh.elevation_edges[::-1]
    core, dm, io, ns = _vtk()
    if suffix == ".vtr":
        grid = dm.vtkRectilinearGrid()
        grid.SetDimensions(mesh.nx + 1, mesh.ny + 1, mesh.nz + 1)
        for name, setter, coords in (("x_faces", grid.SetXCoordinates, mesh.x_edges),
                                     ("y_faces", grid.SetYCoordinates, mesh.y_edges),
                                     ("z_faces", grid.SetZCoordinates, z_up)):
            arr = ns.numpy_to_vtk(np.ascontiguousarray(coords, dtype=np.float64), deep=True)
            arr.SetName(name)  # VTK names an unnamed array by its address: identical runs would differ
            setter(arr)
        writer = io.vtkXMLRectilinearGridWriter()
    else:
        grid = dm.vtkImageData()
        grid.SetDimensions(mesh.nx + 1, mesh.ny + 1, mesh.nz + 1)
        grid.SetOrigin(mesh.origin[0], mesh.origin[1], float(z_up[0]))
        grid.SetSpacing(mesh.dx, mesh.dy, mesh.dz)
        writer = io.vtkXMLImageDataWriter()
    # VTK's cell order is x fastest, then y, then z upward: the layers reversed.
    cells = ns.numpy_to_vtk(np.ascontiguousarray(values[::-1]).ravel(), deep=True)
    cells.SetName(ARRAY_NAME)
    grid.GetCellData().SetScalars(cells)
    fields = grid.GetFieldData()
    if regular:
        fields.AddArray(_field(core, ns, "observation_height", [mesh.height]))
        fields.AddArray(_field(core, ns, GEOMETRY, [mesh.dx, mesh.dy, mesh.dz, *mesh.origin, mesh.top]))
    else:
        for name, h in zip(WIDTHS, (mesh.hx, mesh.hy, mesh.hz)):
            fields.AddArray(_field(core, ns, name, h))
        fields.AddArray(_field(core, ns, TENSOR_PLACE, [*mesh.origin, mesh.top]))
    fields.AddArray(_field(core, ns, COUNTS, [mesh.nx, mesh.ny, mesh.nz]))
    fields.AddArray(_field(core, ns, "length_unit", mesh.unit, "text"))
    fields.AddArray(_field(core, ns, "density_unit", mesh.density_unit, "text"))
    writer.SetInputData(grid)
    writer.SetDataModeToBinary()  # base64 inside the XML: text that any XML reader takes
    writer.WriteToOutputStringOn()
    if writer.Write() != 1:
        raise InvalidInputError(f"{path}: VTK could not make the file")
    content = writer.GetOutputString().encode("ascii")
    with output_file(path) as f:
        f.write(content)
    return path


_TAG = re.compile(r"<(ImageData|RectilinearGrid|Piece)\b([^>]*)>")
_ATTRIBUTE = re.compile(r'(\w+)\s*=\s*"([^"]*)"')


def _numbers(path, field: str, text: Optional[str], count: int, kind=float):
    """The ``count`` numbers of an XML attribute, refused naming it when they are not."""
    if text is None:
        return None
    try:
        values = [kind(t) for t in text.split()]
    except ValueError:
        values = []
    if len(values) != count or not all(np.isfinite(values)):
        raise FileFormatError(path, f"its {field} '{text}' is not {count} finite "
                              f"{'whole numbers' if kind is int else 'numbers'}")
    return values


def _check_header(path: Path, grid_type: str):
    """Read the grid's own description from the XML and refuse a file that disagrees with itself.

    Returns the extent (x0, x1, y0, y1, z0, z1) in points. The fields a
    reader would otherwise take on trust: one piece covering the whole
    extent, an image's Origin, a positive Spacing along every axis and a
    Direction that neither mirrors nor turns the grid.
    """
    raw = path.read_bytes()
    text = raw.split(b"<AppendedData", 1)[0].decode("latin-1")
    grid, pieces = None, []
    for match in _TAG.finditer(text):
        attrs = dict(_ATTRIBUTE.findall(match.group(2)))
        if match.group(1) == "Piece":
            pieces.append(attrs)
        elif match.group(1) == grid_type and grid is None:
            grid = attrs
    if grid is None:
        raise FileFormatError(path, f"holds no {grid_type} element")
    whole = _numbers(path, "WholeExtent", grid.get("WholeExtent"), 6, int)
    if whole is None:
        raise FileFormatError(path, f"its {grid_type} has no WholeExtent")
    if any(whole[2 * a + 1] < whole[2 * a] for a in range(3)):
        raise FileFormatError(path, f"its WholeExtent '{grid['WholeExtent']}' runs backwards along an axis")
    if len(pieces) != 1:
        raise FileFormatError(path, f"holds {len(pieces)} pieces; this package reads a grid of one piece")
    piece = _numbers(path, "Piece Extent", pieces[0].get("Extent"), 6, int)
    if piece != whole:
        raise FileFormatError(path, f"its Piece Extent '{pieces[0].get('Extent')}' is not its WholeExtent "
                              f"'{grid['WholeExtent']}': the values would not fill the grid")
    if grid_type == "ImageData":
        _numbers(path, "Origin", grid.get("Origin"), 3)
        spacing = _numbers(path, "Spacing", grid.get("Spacing"), 3)
        if spacing is not None and min(spacing) <= 0:
            raise FileFormatError(path, f"its Spacing '{grid['Spacing']}' is not positive along every axis")
        direction = _numbers(path, "Direction", grid.get("Direction"), 9)
        if direction is not None and not np.allclose(direction, np.eye(3).ravel(), rtol=0, atol=1e-9):
            raise FileFormatError(path, f"its Direction '{grid['Direction']}' mirrors or turns the grid; this "
                                  "package reads grids along east, north and up (Direction 1 0 0 0 1 0 0 0 1)")
    counts = [whole[2 * a + 1] - whole[2 * a] for a in range(3)]
    check_declared_size(path, f"its extent of {' x '.join(map(str, counts))} cells", counts, 8, len(raw))
    return whole


def read_vtk(path) -> Tuple[np.ndarray, Mesh]:
    """Read a ``.vtr`` or ``.vti`` model written by :func:`write_vtk`; returns (model, mesh).

    A file that disagrees with itself (a Direction that mirrors the grid, a
    piece that does not cover its extent, a bad Spacing, coordinates that do
    not increase) is refused, naming the field.
    """
    path = Path(path)
    suffix = _suffix(path)
    core, dm, io, ns = _vtk()
    check_input(path, "a VTK file")
    reader = io.vtkXMLRectilinearGridReader() if suffix == ".vtr" else io.vtkXMLImageDataReader()
    if not reader.CanReadFile(str(path)):
        raise FileFormatError(path, f"not a VTK {'rectilinear' if suffix == '.vtr' else 'image'} grid file")
    extent = _check_header(path, "RectilinearGrid" if suffix == ".vtr" else "ImageData")
    reader.SetFileName(str(path))
    shown = core.vtkObject.GetGlobalWarningDisplay()
    core.vtkObject.GlobalWarningDisplayOff()  # what VTK finds wrong is said once, below
    try:
        reader.Update()
    finally:
        core.vtkObject.SetGlobalWarningDisplay(shown)
    grid = reader.GetOutput()
    nx, ny, nz = (extent[2 * a + 1] - extent[2 * a] for a in range(3))
    if min(nx, ny, nz) < 1:
        raise FileFormatError(path, "holds no cells")
    if tuple(d - 1 for d in grid.GetDimensions()) != (nx, ny, nz):
        raise FileFormatError(path, f"its '{ARRAY_NAME}' values do not fill the {nx} x {ny} x {nz} cells of "
                              "its WholeExtent")
    counts = grid.GetFieldData().GetArray(COUNTS)
    if counts is not None and [counts.GetValue(i) for i in range(counts.GetNumberOfValues())] != [nx, ny, nz]:
        raise FileFormatError(path, f"its WholeExtent gives {nx} x {ny} x {nz} cells, its {COUNTS} "
                              f"{' x '.join(format(counts.GetValue(i), 'g') for i in range(counts.GetNumberOfValues()))}")
    if suffix == ".vtr":
        xs, ys, zs = (ns.vtk_to_numpy(c).astype(np.float64) for c in
                      (grid.GetXCoordinates(), grid.GetYCoordinates(), grid.GetZCoordinates()))
    else:
        (x0, y0, z0), (sx, sy, sz) = grid.GetOrigin(), grid.GetSpacing()
        # Point i of the extent lies at Origin + i * Spacing, also where the extent does not start at 0.
        xs, ys, zs = (o + s * np.arange(extent[2 * a], extent[2 * a + 1] + 1)
                      for a, (o, s) in enumerate(((x0, sx), (y0, sy), (z0, sz))))
    sizes, equal = [], True
    for name, c, n in (("x", xs, nx), ("y", ys, ny), ("z", zs, nz)):
        d = np.diff(c)
        if len(c) != n + 1 or not np.isfinite(c).all() or not (d > 0).all():
            raise FileFormatError(path, f"its {name} coordinates are not {n + 1} finite, increasing values")
        equal = equal and np.allclose(d, d[0], rtol=1e-9, atol=0)
        sizes.append(float((c[-1] - c[0]) / (len(c) - 1)))
    cells = grid.GetCellData().GetArray(ARRAY_NAME)
    if cells is None:
        raise FileFormatError(path, f"has no cell array named '{ARRAY_NAME}'")
    fields = grid.GetFieldData()

    def text(name, default):
        arr = fields.GetAbstractArray(name)
        return arr.GetValue(0) if arr is not None and arr.GetNumberOfValues() else default

    if not equal or fields.GetArray(WIDTHS[0]) is not None:
        return _tensor_model(path, ns, fields, cells, (xs, ys, zs), text)

    height_arr = fields.GetArray("observation_height")
    height = float(height_arr.GetValue(0)) if height_arr is not None else 0.0
    geometry = [*sizes, float(xs[0]), float(ys[0]), float(zs[-1])]
    kept = fields.GetArray(GEOMETRY)
    if kept is not None and kept.GetNumberOfValues() == 6:
        values6 = [float(kept.GetValue(i)) for i in range(6)]
        if np.allclose(values6, geometry, rtol=1e-9, atol=1e-9 * max(sizes)):
            geometry = values6
    dx, dy, dz, x0, y0, top = geometry
    try:
        mesh = Mesh(nx, ny, nz, dx, dy, dz, height, origin=(x0, y0), top=top,
                    unit=text("length_unit", "km"), density_unit=text("density_unit", "kg/m^3"))
    except InvalidInputError as exc:
        raise InvalidInputError(f"{path}: {exc}") from None
    values = ns.vtk_to_numpy(cells)
    if values.size != mesh.n_cells:
        raise FileFormatError(path, f"'{ARRAY_NAME}' has {values.size} values for {mesh.n_cells} cells")
    model = np.ascontiguousarray(values.astype(np.float32).reshape(nz, ny, nx)[::-1])
    return model, mesh


def _tensor_model(path, ns, fields, cells, faces, text):
    """A model on a tensor mesh: (float64 (nz, ny, nx) with NaN air, the TensorMesh), the widths kept
    in the file where they agree with its faces."""
    from ..meshes import TensorMesh
    widths = []
    for name, c in zip(WIDTHS, faces):
        d = np.diff(c)
        if name == "mesh_hz":
            d = d[::-1]  # the faces run bottom up, the widths from the top down
        kept = fields.GetArray(name)
        if kept is not None and kept.GetNumberOfValues() == d.size:
            h = np.array([kept.GetValue(i) for i in range(d.size)], dtype=np.float64)
            if np.allclose(h, d, rtol=1e-9, atol=1e-9 * float(d.max())):
                d = h
        widths.append(d)
    place = [float(faces[0][0]), float(faces[1][0]), float(faces[2][-1])]
    kept = fields.GetArray(TENSOR_PLACE)
    if kept is not None and kept.GetNumberOfValues() == 3:
        values3 = [float(kept.GetValue(i)) for i in range(3)]
        if np.allclose(values3, place, rtol=1e-9, atol=1e-9 * float(max(w.max() for w in widths))):
            place = values3
    try:
        mesh = TensorMesh(*widths, origin=place[:2], top=place[2], unit=text("length_unit", "m"),
                          density_unit=text("density_unit", "g/cm^3"))
    except InvalidInputError as exc:
        raise InvalidInputError(f"{path}: {exc}") from None
    values = ns.vtk_to_numpy(cells)
    if values.size != mesh.n_cells:
        raise FileFormatError(path, f"'{ARRAY_NAME}' has {values.size} values for {mesh.n_cells} cells")
    return np.ascontiguousarray(values.astype(np.float64).reshape(mesh.shape)[::-1]), mesh
