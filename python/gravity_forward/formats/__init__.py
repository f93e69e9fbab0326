"""Files users hold: meshes, models and data in the formats of the field, chosen by extension.

The one table of formats is :mod:`gravity_forward.formats.table` (what each
suffix holds, whether it carries its mesh or its stations, its readers and
writers); the suffix lists below and every subcommand's come from it.
Stations anywhere (``.obs``, ``.csv``, ``.npy``, ``.nc`` with coordinates per
station) are read by :mod:`gravity_forward.survey`.

========================  ======  =======  ====  ==========================================
extension                 mesh    model    data  notes
========================  ======  =======  ====  ==========================================
``.msh``                  yes                    UBC-GIF tensor mesh (metres by convention)
``.den``, ``.mod``                yes            UBC-GIF model (g/cm^3 by convention)
``.obs``                                   yes   GRAV3D observations at the mesh's points
``.nc``                   yes     yes      yes   netCDF through xarray; carries its mesh
``.vtr``, ``.vti``        yes     yes            VTK grids for ParaView; carry their mesh
``.npy``                          yes      yes   numpy arrays in the package's orderings
``.csv``                                   yes   observation, x, y, value
other (``.txt``, ...)             yes            numbers in cell index order, or UBC order
========================  ======  =======  ====  ==========================================

A text model (any other extension) is read in cell index order, or in UBC
order with ``order="ubc"``; the command line refuses one beside a UBC
``.msh`` mesh unless its order is stated (``--model-order``) or its header,
as this package writes it, names it.

:func:`load_model` and :func:`load_data` return the mesh that goes with what
they read: the file's own for the formats that carry one (refused when it
differs from a mesh given), else the mesh given, with the density unit of
the values read.
"""

from __future__ import annotations

from pathlib import Path
from typing import Optional, Tuple

import numpy as np

from ..core import Mesh, density_unit as _density_unit, model_array
from ..errors import InvalidInputError
from ._common import FileFormatError, convert_density, mesh_in_unit, output_file
from .netcdf import mesh_of, read_netcdf, to_xarray_data, to_xarray_model, write_netcdf
from .ubc import read_obs, read_ubc_mesh, read_ubc_model, write_obs, write_ubc_mesh, write_ubc_model
from .table import FORMATS, FormatRecord, record_of, suffixes
from .vtk import VTK_SUFFIXES, read_vtk, write_vtk

__all__ = [
    "load_mesh", "save_mesh", "load_model", "save_model", "load_data", "save_data", "check_same_mesh",
    "read_ubc_mesh", "write_ubc_mesh", "read_ubc_model", "write_ubc_model", "read_obs", "write_obs",
    "to_xarray_data", "to_xarray_model", "mesh_of", "read_netcdf", "write_netcdf", "read_vtk", "write_vtk",
    "mesh_in_unit", "convert_density", "FileFormatError",
    "MESH_SUFFIXES", "MODEL_SUFFIXES", "DATA_SUFFIXES", "UBC_MODEL_SUFFIXES", "MODEL_ORDERS",
    "is_text_model", "declared_model_order", "FORMATS", "FormatRecord", "record_of", "suffixes",
]

# How the values of a text model file run: "ubc" with the vertical index
# fastest from the top down, then easting, then northing; "package" in cell
# index order (x fastest, layer 0 on top).
MODEL_ORDERS = ("ubc", "package")
# The words this package's text writers put in the header of a model file.
_PACKAGE_ORDER_HEADER = "cell index order"

# The suffixes each kind of file takes, from the one format table (table.py).
UBC_MODEL_SUFFIXES = record_of("a.den").suffixes
MESH_SUFFIXES = suffixes("mesh")
MODEL_SUFFIXES = suffixes("model", text=True)
DATA_SUFFIXES = suffixes("data")
UBC_DENSITY = "g/cm^3"
UBC_LENGTH = "m"


def _suffix(path: Path, allowed, what: str) -> str:
    s = path.suffix.lower()
    if s not in allowed:
        raise InvalidInputError(f"{path}: unknown {what} file type '{path.suffix or '(none)'}'; "
                                f"expected {', '.join(allowed)}")
    return s


def is_text_model(path) -> bool:
    """Whether ``load_model`` reads ``path`` as numbers in text (no format of its own)."""
    return record_of(path) is None


def declared_model_order(path) -> Optional[str]:
    """The order a text model file's leading comments state ("package" as this package writes it), or None."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            head = f.read(4096).splitlines()
    except OSError:
        return None
    for line in head:
        text = line.strip()
        if not text:
            continue
        if not text.startswith("#"):
            return None
        if _PACKAGE_ORDER_HEADER in text:
            return "package"
    return None


def check_same_mesh(path, found: Mesh, given: Optional[Mesh]) -> None:
    """Refuse a file whose mesh is not the mesh given."""
    if given is None:
        return
    diff = found.differences(given)
    if diff:
        raise InvalidInputError(f"{path}: made on another mesh than the one given ({'; '.join(diff)}); "
                                "give the matching mesh, or leave the mesh out to use the file's")


def load_mesh(path, *, height: Optional[float] = None, unit: Optional[str] = None,
              density_unit: Optional[str] = None) -> Mesh:
    """A mesh from a ``.msh`` file (with ``height``), or the mesh a ``.nc``/``.vtr``/``.vti`` file carries.

    ``height`` replaces the carried height; ``unit`` and ``density_unit``
    state a ``.msh`` file's units (metres and g/cm^3 by default) and must
    agree with a carried mesh's length unit.
    """
    path = Path(path)
    s = _suffix(path, MESH_SUFFIXES, "mesh")
    if s == ".msh":
        return read_ubc_mesh(path, height=0.0 if height is None else height, unit=unit or UBC_LENGTH,
                             density_unit=density_unit or UBC_DENSITY)
    mesh = read_netcdf(path)[2] if s == ".nc" else read_vtk(path)[1]
    if unit is not None and unit != mesh.unit:
        raise InvalidInputError(f"{path}: its mesh is in {mesh.unit}, not {unit}")
    changes = {}
    if height is not None:
        changes["height"] = height
    if density_unit is not None:
        changes["density_unit"] = density_unit
    return mesh.replace(**changes) if changes else mesh


def save_mesh(path, mesh: Mesh) -> Path:
    """Write ``mesh`` as a UBC-GIF ``.msh`` file (in metres)."""
    path = Path(path)
    _suffix(path, (".msh",), "mesh")
    return write_ubc_mesh(path, mesh)


def load_model(path, mesh: Optional[Mesh] = None, *, density_unit: Optional[str] = None,
               batch: bool = False, order: Optional[str] = None) -> Tuple[np.ndarray, Mesh]:
    """Read a model (nz, ny, nx) float32; returns (model, its mesh).

    A file that carries its mesh is refused when that mesh is not ``mesh``
    (the observation height aside: the mesh given sets it).

    ``density_unit`` states the unit of the file's values where the file
    does not (UBC files default to g/cm^3, numpy and text files to the
    mesh's); a file that carries its unit must agree. With ``batch`` a
    ``.npy`` or text file may hold a batch (m, nz, ny, nx).

    ``order`` is the order of a text model's values: ``"package"`` (cell
    index order, the default) or ``"ubc"`` (read as a UBC-GIF model file,
    g/cm^3 unless ``density_unit`` says otherwise). A format with an order
    of its own is refused when ``order`` contradicts it.
    """
    path = Path(path)
    s = path.suffix.lower()  # any other extension: numbers as text, in cell index order
    stated = _density_unit(density_unit) if density_unit is not None else None
    if order is not None and order not in MODEL_ORDERS:
        raise InvalidInputError(f"model order must be one of {', '.join(MODEL_ORDERS)}, got {order!r}")
    if order == "package" and s in UBC_MODEL_SUFFIXES:
        raise InvalidInputError(f"{path}: a {s} file is a UBC-GIF model, in UBC order; leave out the "
                                "package order, or name the file .txt")
    if order == "ubc" and not is_text_model(path) and s not in UBC_MODEL_SUFFIXES:
        raise InvalidInputError(f"{path}: a {s} file keeps its values in an order of its own; the UBC "
                                "order applies to text model files")
    if s in (".nc",) + VTK_SUFFIXES:
        model, found = (read_netcdf(path, kind="model", mesh=mesh)[1:3] if s == ".nc" else read_vtk(path))
        if mesh is not None:  # a model does not depend on the observation height
            check_same_mesh(path, found.replace(height=mesh.height), mesh)
        if stated is not None and stated != found.density_unit:
            raise InvalidInputError(f"{path}: its values are in {found.density_unit}, not {stated}")
        if mesh is not None:
            found = mesh.replace(density_unit=found.density_unit)
        return model, found
    if mesh is None:
        raise InvalidInputError(f"{path}: a {s or 'text'} model file carries no mesh; give the mesh")
    if s in UBC_MODEL_SUFFIXES or order == "ubc":
        unit = stated or UBC_DENSITY
        mesh = mesh.replace(density_unit=unit)
        return read_ubc_model(path, mesh, density_unit=unit), mesh
    if s in (".msh", ".obs", ".csv"):
        held = "a mesh, not a model: give it as the mesh" if s == ".msh" else "data, not a model"
        raise InvalidInputError(f"{path}: a {s} file holds {held}; a model is read from "
                                f"{', '.join(MODEL_SUFFIXES)}")
    from ..fileio import read_model
    mesh = mesh.replace(density_unit=stated) if stated else mesh
    model, is_batch = read_model(path, mesh)
    if is_batch and not batch:
        raise InvalidInputError(f"{path}: holds a batch of {model.shape[0]} models; expected one model")
    return model, mesh


def save_model(path, mesh: Mesh, model, *, density_unit: Optional[str] = None) -> Path:
    """Write a model (nz, ny, nx) in the mesh's density unit, in the format the extension names.

    UBC files are written in ``density_unit`` (g/cm^3 by default), converted
    from the mesh's; the other formats keep the mesh's unit.
    """
    path = Path(path)
    s = _suffix(path, MODEL_SUFFIXES, "model")
    values = model_array(mesh, model).reshape(mesh.model_shape)
    if s == ".nc":
        return write_netcdf(path, to_xarray_model(mesh, values))
    if s in VTK_SUFFIXES:
        return write_vtk(path, mesh, values)
    if s in UBC_MODEL_SUFFIXES:
        return write_ubc_model(path, mesh, values, density_unit=density_unit or UBC_DENSITY)
    if density_unit is not None and _density_unit(density_unit) != mesh.density_unit:
        values = convert_density(values, mesh.density_unit, density_unit)
    if s == ".npy":
        with output_file(path) as f:
            np.save(f, values)
        return path
    from ._common import format_single, output_text
    with output_text(path) as f:  # text: one value per line in cell index order
        f.write(f"# density contrast [{density_unit or mesh.density_unit}], cell index order "
                f"(x fastest, layer 0 on top), {mesh.nx} x {mesh.ny} x {mesh.nz} cells\n")
        f.write("\n".join(format_single(values)) + "\n")
    return path


def load_data(path, mesh: Optional[Mesh] = None, *, index: Optional[int] = None,
              unit: Optional[str] = None) -> Tuple[np.ndarray, Mesh]:
    """Read data in mGal; returns ((ny, nx) data, or (m, ny, nx) for a batch with no ``index``; mesh).

    ``unit`` is the length unit of a ``.obs`` file's coordinates (metres by default).
    """
    path = Path(path)
    s = _suffix(path, DATA_SUFFIXES, "data")
    if s == ".nc":
        _, data, found, _ = read_netcdf(path, kind="data", mesh=mesh)
        check_same_mesh(path, found, mesh)
        if index is not None:
            if data.ndim == 3:
                if not 0 <= index < data.shape[0]:
                    raise InvalidInputError(f"{path}: holds a batch of {data.shape[0]} data sets; the index "
                                            f"must lie in 0..{data.shape[0] - 1}, got {index}")
                data = data[index]
            elif index != 0:
                raise InvalidInputError(f"{path}: holds one data set; the index must be 0, got {index}")
        return data, (found if mesh is None else mesh)
    if mesh is None:
        raise InvalidInputError(f"{path}: a {s} data file carries no mesh; give the mesh")
    if s == ".obs":
        if index not in (None, 0):
            raise InvalidInputError(f"{path}: holds one data set; the index must be 0, got {index}")
        return read_obs(path, mesh, unit=unit or UBC_LENGTH)[0], mesh
    from ..fileio import read_data
    return read_data(path, mesh, index=index), mesh


def save_data(path, mesh: Mesh, data, *, kernel: Optional[str] = None, unit: Optional[str] = None) -> Path:
    """Write data (ny, nx), or a batch (m, ny, nx), in the format the extension names.

    ``kernel`` is recorded in a netCDF file; ``unit`` is the length unit of a
    ``.obs`` file's coordinates (metres by default).
    """
    path = Path(path)
    s = _suffix(path, DATA_SUFFIXES, "data")
    if s == ".nc":
        return write_netcdf(path, to_xarray_data(mesh, data, kernel=kernel))
    if s == ".obs":
        if np.ndim(data) == 3:
            raise InvalidInputError(f"{path}: an observation file holds one data set, got a batch of "
                                    f"{np.shape(data)[0]}; write the batch as .nc, .npy or .csv")
        return write_obs(path, mesh, data, unit=unit or UBC_LENGTH)
    from ..fileio import write_data
    return write_data(path, mesh, data)
