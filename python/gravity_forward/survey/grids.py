"""Models on tensor meshes for 3-D viewers and xarray: a VTK ``.vtr``
rectilinear grid at the true cell faces (z up, air cells NaN) and a netCDF
``.nc`` file with the cell centres and faces as coordinates."""

from __future__ import annotations

from pathlib import Path
from typing import Optional

import numpy as np

from ..errors import InvalidInputError
from .mesh import TensorMesh, as_tensor_mesh

__all__ = ["write_tensor_vtr", "write_tensor_netcdf", "TENSOR_MODEL_SUFFIXES"]

TENSOR_MODEL_SUFFIXES = (".vtr", ".nc")


def _values(mesh: TensorMesh, model, active) -> np.ndarray:
    values = np.array(model, dtype=np.float64).reshape(mesh.shape)
    if active is not None:
        values[~np.asarray(active, dtype=bool).reshape(mesh.shape)] = np.nan
    return values


def write_tensor_vtr(path, mesh, model, *, active=None) -> Path:
    """Write a model (nz, ny, nx) as a VTK rectilinear grid at the mesh's faces; air (inactive or NaN) is NaN."""
    from ..formats._common import output_file
    from ..formats.vtk import ARRAY_NAME, _field, _vtk
    mesh = as_tensor_mesh(mesh)
    path = Path(path)
    if path.suffix.lower() != ".vtr":
        raise InvalidInputError(f"{path}: a tensor mesh's model is written as .vtr (a rectilinear grid)")
    values = _values(mesh, model, active)
    core, dm, io, ns = _vtk()
    grid = dm.vtkRectilinearGrid()
    grid.SetDimensions(mesh.nx + 1, mesh.ny + 1, mesh.nz + 1)
    z_up = mesh.elevation_edges[::-1]  # bottom face first
    for setter, coords in ((grid.SetXCoordinates, mesh.x_edges), (grid.SetYCoordinates, mesh.y_edges),
                           (grid.SetZCoordinates, z_up)):
        setter(ns.numpy_to_vtk(np.ascontiguousarray(coords, dtype=np.float64), deep=True))
    cells = ns.numpy_to_vtk(np.ascontiguousarray(values[::-1]).ravel(), deep=True)  # layers bottom first
    cells.SetName(ARRAY_NAME)
    grid.GetCellData().SetScalars(cells)
    fields = grid.GetFieldData()
    fields.AddArray(_field(core, ns, "length_unit", mesh.unit, "text"))
    fields.AddArray(_field(core, ns, "density_unit", mesh.density_unit, "text"))
    writer = io.vtkXMLRectilinearGridWriter()
    writer.SetInputData(grid)
    writer.SetDataModeToBinary()
    writer.WriteToOutputStringOn()
    if writer.Write() != 1:
        raise InvalidInputError(f"{path}: VTK could not make the file")
    with output_file(path) as f:
        f.write(writer.GetOutputString().encode("ascii"))
    return path


def write_tensor_netcdf(path, mesh, model, *, active=None, name: str = "density") -> Path:
    """Write a model (nz, ny, nx) as netCDF: ``density`` over (elevation, northing, easting), NaN on air,
    with the cell faces as ``*_edges`` variables and the units as attributes."""
    from .._atomic import atomic_path
    from ..formats.netcdf import _netcdf_engine, _xarray
    mesh = as_tensor_mesh(mesh)
    path = Path(path)
    if path.suffix.lower() != ".nc":
        raise InvalidInputError(f"{path}: expected a .nc file")
    xr = _xarray()
    engine = _netcdf_engine()
    values = _values(mesh, model, active)
    ds = xr.Dataset(
        {name: (("elevation", "northing", "easting"), values, {"units": mesh.density_unit}),
         "easting_edges": ("easting_face", mesh.x_edges, {"units": mesh.unit}),
         "northing_edges": ("northing_face", mesh.y_edges, {"units": mesh.unit}),
         "elevation_edges": ("elevation_face", mesh.elevation_edges, {"units": mesh.unit})},
        coords={"easting": ("easting", mesh.x, {"units": mesh.unit}),
                "northing": ("northing", mesh.y, {"units": mesh.unit}),
                "elevation": ("elevation", mesh.elevations, {"units": mesh.unit})},
        attrs={"title": "density model on a tensor mesh", "length_unit": mesh.unit,
               "density_unit": mesh.density_unit})
    path.parent.mkdir(parents=True, exist_ok=True)
    with atomic_path(path) as tmp:
        ds.to_netcdf(tmp, engine=engine)
    return path


def write_tensor_model_file(path, mesh, model, *, active: Optional[np.ndarray] = None) -> Path:
    """A model in the format the suffix names: .vtr or .nc (the others: see survey.ubc and the command line)."""
    s = Path(path).suffix.lower()
    if s == ".vtr":
        return write_tensor_vtr(path, mesh, model, active=active)
    if s == ".nc":
        return write_tensor_netcdf(path, mesh, model, active=active)
    raise InvalidInputError(f"{path}: unknown model file type '{Path(path).suffix or '(none)'}'; expected "
                            f"{', '.join(TENSOR_MODEL_SUFFIXES)}")
