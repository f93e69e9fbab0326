"""Where the tensor meshes' VTK and netCDF writers were first: the one writer of each format
(:func:`gravity_forward.formats.vtk.write_vtk`, :func:`gravity_forward.formats.netcdf.write_model_netcdf`)
takes any mesh now."""

from pathlib import Path
from typing import Optional

import numpy as np

from ..errors import InvalidInputError

__all__ = ["write_tensor_vtr", "write_tensor_netcdf", "write_tensor_model_file", "TENSOR_MODEL_SUFFIXES"]

TENSOR_MODEL_SUFFIXES = (".vtr", ".nc")


def write_tensor_vtr(path, mesh, model, *, active=None) -> Path:
    """Write a model (nz, ny, nx) as a VTK rectilinear grid at the mesh's faces; air (inactive or NaN) is NaN."""
    from ..formats.vtk import write_vtk
    from .mesh import as_tensor_mesh
    if Path(path).suffix.lower() != ".vtr":
        raise InvalidInputError(f"{path}: a tensor mesh's model is written as .vtr (a rectilinear grid)")
    return write_vtk(path, as_tensor_mesh(mesh), model, active=active)


def write_tensor_netcdf(path, mesh, model, *, active=None) -> Path:
    """Write a model (nz, ny, nx) as netCDF with the cell faces as ``*_edges`` variables, NaN on air."""
    from ..formats.netcdf import write_tensor_netcdf as write
    from .mesh import as_tensor_mesh
    if Path(path).suffix.lower() != ".nc":
        raise InvalidInputError(f"{path}: expected a .nc file")
    return write(path, as_tensor_mesh(mesh), model, active=active)


def write_tensor_model_file(path, mesh, model, *, active: Optional[np.ndarray] = None) -> Path:
    """A model in the format the suffix names: .vtr or .nc."""
    s = Path(path).suffix.lower()
    if s == ".vtr":
        return write_tensor_vtr(path, mesh, model, active=active)
    if s == ".nc":
        return write_tensor_netcdf(path, mesh, model, active=active)
    raise InvalidInputError(f"{path}: unknown model file type '{Path(path).suffix or '(none)'}'; expected "
                            f"{', '.join(TENSOR_MODEL_SUFFIXES)}")
