"""Models as VTK XML grids for 3-D viewers (ParaView): ``.vtr`` rectilinear, ``.vti`` image.

The grid's z axis is elevation (up), so a viewer shows the mesh the right
way up: points run from the mesh's bottom face to its top face, and the
model's layers are stored bottom first. The cell array is named
``density``; field arrays keep the observation height and the units, so a
file read back gives the whole mesh. VTK's Python modules (``python3-vtk9``)
are optional: without them these functions say what to install.
"""

from __future__ import annotations

from pathlib import Path
from typing import Tuple

import numpy as np

from ..core import Mesh, model_array
from ..errors import InvalidInputError, MissingDependencyError
from ._common import FileFormatError, output_file

__all__ = ["write_vtk", "read_vtk", "VTK_SUFFIXES"]

VTK_SUFFIXES = (".vtr", ".vti")
ARRAY_NAME = "density"
GEOMETRY = "mesh_dx_dy_dz_x0_y0_top"  # the mesh's own values, which the grid's points only round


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
    s = path.suffix.lower()
    if s not in VTK_SUFFIXES:
        raise InvalidInputError(f"{path}: unknown VTK file type '{path.suffix or '(none)'}'; "
                                f"expected {' or '.join(VTK_SUFFIXES)}")
    return s


def _field(core, ns, name, values, kind="float"):
    if kind == "text":
        arr = core.vtkStringArray()
        arr.SetName(name)
        arr.InsertNextValue(values)
        return arr
    arr = ns.numpy_to_vtk(np.asarray(values, dtype=np.float64), deep=True)
    arr.SetName(name)
    return arr


def write_vtk(path, mesh: Mesh, model) -> Path:
    """Write a model (nz, ny, nx) as a VTK ``.vtr`` rectilinear grid or ``.vti`` image grid."""
    path = Path(path)
    suffix = _suffix(path)
    values = model_array(mesh, model).reshape(mesh.model_shape)
    core, dm, io, ns = _vtk()
    z_up = -mesh.z_edges[::-1]  # elevations of the layer faces, bottom face first
    if suffix == ".vtr":
        grid = dm.vtkRectilinearGrid()
        grid.SetDimensions(mesh.nx + 1, mesh.ny + 1, mesh.nz + 1)
        for setter, coords in ((grid.SetXCoordinates, mesh.x_edges), (grid.SetYCoordinates, mesh.y_edges),
                               (grid.SetZCoordinates, z_up)):
            setter(ns.numpy_to_vtk(np.ascontiguousarray(coords, dtype=np.float64), deep=True))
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
    fields.AddArray(_field(core, ns, "observation_height", [mesh.height]))
    fields.AddArray(_field(core, ns, GEOMETRY, [mesh.dx, mesh.dy, mesh.dz, *mesh.origin, mesh.top]))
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


def read_vtk(path) -> Tuple[np.ndarray, Mesh]:
    """Read a ``.vtr`` or ``.vti`` model written by :func:`write_vtk`; returns (model, mesh)."""
    path = Path(path)
    suffix = _suffix(path)
    core, dm, io, ns = _vtk()
    if not path.is_file():
        raise InvalidInputError(f"{path}: no such file")
    reader = io.vtkXMLRectilinearGridReader() if suffix == ".vtr" else io.vtkXMLImageDataReader()
    if not reader.CanReadFile(str(path)):
        raise FileFormatError(path, f"not a VTK {'rectilinear' if suffix == '.vtr' else 'image'} grid file")
    reader.SetFileName(str(path))
    reader.Update()
    grid = reader.GetOutput()
    nx, ny, nz = (d - 1 for d in grid.GetDimensions())
    if min(nx, ny, nz) < 1:
        raise FileFormatError(path, "holds no cells")
    if suffix == ".vtr":
        xs, ys, zs = (ns.vtk_to_numpy(c).astype(np.float64) for c in
                      (grid.GetXCoordinates(), grid.GetYCoordinates(), grid.GetZCoordinates()))
    else:
        (x0, y0, z0), (sx, sy, sz) = grid.GetOrigin(), grid.GetSpacing()
        xs, ys, zs = (o + s * np.arange(n + 1) for o, s, n in ((x0, sx, nx), (y0, sy, ny), (z0, sz, nz)))
    sizes = []
    for name, c in (("x", xs), ("y", ys), ("z", zs)):
        d = np.diff(c)
        if not np.allclose(d, d[0], rtol=1e-9, atol=0):
            raise FileFormatError(path, f"its cells are not of equal size along {name}; this package models "
                                  "meshes of equal cells only")
        sizes.append(float((c[-1] - c[0]) / (len(c) - 1)))
    cells = grid.GetCellData().GetArray(ARRAY_NAME)
    if cells is None:
        raise FileFormatError(path, f"has no cell array named '{ARRAY_NAME}'")
    fields = grid.GetFieldData()

    def text(name, default):
        arr = fields.GetAbstractArray(name)
        return arr.GetValue(0) if arr is not None and arr.GetNumberOfValues() else default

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
