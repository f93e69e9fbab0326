"""Files users hold: meshes, models, data, stations, topography and active cells in the formats
of the field, each recognised by its content, its suffix deciding only where the content cannot.

The one table of formats is :mod:`gravity_forward.formats.table` (``FORMATS``): each record has
its suffixes, a content test and its readers and writers by kind. :func:`read` and :func:`write`
dispatch through it, and so do the loaders of the first API (:func:`load_mesh`,
:func:`load_model`, :func:`load_data`, :func:`save_mesh`, :func:`save_model`, :func:`save_data`,
:func:`read_observations`).

========================  ======  =======  ====  ========  ==========================================
format (by content)       mesh    model    data  stations  notes
========================  ======  =======  ====  ========  ==========================================
UBC-GIF mesh              yes                              ``.msh``, ``.mesh``, any widths (``n*w``)
UBC-GIF model                     yes                      ``.den``, ``.mod``; -99999 / ``nan`` air
GRAV3D points                              yes   yes       ``.obs``, ``.dat``, ``.grv``, ``.loc``,
                                                           ``.pre``; ``.topo`` topography
GG3D gradiometry                                 yes       ``.gg``: datacomp= header, tensor
netCDF                    yes     yes      yes   yes       ``.nc``; carries its mesh or stations
VTK grids                 yes     yes                      ``.vtr``, ``.vti``; carry their mesh
numpy                             yes      yes   yes       ``.npy`` in the package's orderings
CSV                                        yes   yes       ``.csv`` with a named header
text                              yes                      numbers in cell index order, or UBC order
========================  ======  =======  ====  ========  ==========================================

A text model (one value per line, of a suffix other than ``.den``/``.mod``) is read in cell
index order, or in UBC order with ``order="ubc"``; the command line refuses one beside a UBC
``.msh`` mesh unless its order is stated (``--model-order``) or its header, as this package
writes it, names it.
"""

from __future__ import annotations

from pathlib import Path
from typing import Optional, Tuple

import numpy as np

from ..meshes import Mesh, density_unit as _density_unit
from ..errors import InvalidInputError
from . import table as _table
from ._common import (FileFormatError, Observations, check_uncertainty, convert_density, density_factor,
                      mesh_in_unit)
from ._kinds import DataRead, ModelRead
from .gg3d import read_gg3d, write_gg3d
from .netcdf import mesh_of, read_netcdf, to_xarray_data, to_xarray_model, write_netcdf
from .stations import COMPONENTS
from .table import FORMATS, KINDS, FormatRecord, identify, read, record_of, suffixes, write
from .ubc import (AIR_MARKERS, INACTIVE, read_active_cells, read_obs, read_tensor_mesh,
                  read_tensor_model, read_topography, read_ubc_mesh, read_ubc_model, write_active_cells, write_obs,
                  write_observations, write_tensor_mesh, write_tensor_model, write_topography, write_ubc_mesh,
                  write_ubc_model)
from .vtk import VTK_SUFFIXES, read_vtk, write_vtk  # noqa: F401 - VTK_SUFFIXES: the command line's

__all__ = [
    "is_ubc_mesh",
    "load_mesh", "save_mesh", "load_model", "save_model", "load_data", "save_data", "check_same_mesh",
    "read_ubc_mesh", "write_ubc_mesh", "read_ubc_model", "write_ubc_model", "read_obs", "write_obs",
    "to_xarray_data", "to_xarray_model", "mesh_of", "read_netcdf", "write_netcdf", "read_vtk", "write_vtk",
    "mesh_in_unit", "convert_density", "FileFormatError",
    "MESH_SUFFIXES", "MODEL_SUFFIXES", "DATA_SUFFIXES", "UBC_MODEL_SUFFIXES", "MODEL_ORDERS",
    "is_text_model", "declared_model_order", "FORMATS", "FormatRecord", "record_of", "suffixes",
    "read", "write", "identify", "KINDS", "Observations", "ModelRead", "DataRead", "read_observations",
    "write_observations", "read_tensor_mesh", "read_tensor_model", "read_topography", "write_topography",
    "read_active_cells", "write_active_cells", "write_tensor_mesh", "write_tensor_model", "read_gg3d", "write_gg3d", "check_uncertainty",
    "density_factor", "INACTIVE", "AIR_MARKERS", "COMPONENTS",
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


def is_text_model(path) -> bool:
    """Whether ``load_model`` reads ``path`` as numbers in text (no format of its own): by its content
    when it can be read (one value per line, not named .den/.mod), else by its suffix."""
    try:
        return _table.choose(Path(path), "model") is _table.TEXT_MODEL
    except InvalidInputError:
        pass
    record = record_of(path)
    return record is None or "model" not in record.readers


def is_ubc_mesh(path) -> bool:
    """Whether ``path`` is read as a UBC-GIF mesh file (a file without an observation height): by its
    content whatever its name (``.msh``, ``.mesh``, ``.txt``), else by its suffix."""
    path = Path(path)
    try:
        return _table.choose(path, "mesh").name == "ubc-mesh"
    except InvalidInputError:
        return path.suffix.lower() in (".msh", ".mesh")


def declared_model_order(path) -> Optional[str]:
    """The order a text model file's leading comments state ("package" as this package writes it), or None."""
    from ._common import open_input
    try:
        with open_input(path, "a model file") as f:
            head = f.read(4096).decode("utf-8-sig", errors="replace").splitlines()
    except (OSError, InvalidInputError):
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
              density_unit: Optional[str] = None):
    """A regular mesh from a UBC-GIF mesh file (with ``height``), or the mesh a ``.nc``/``.vtr``/``.vti``
    file carries (a tensor mesh where its widths differ).

    ``height`` replaces the carried height; ``unit`` and ``density_unit``
    state a ``.msh`` file's units (metres and g/cm^3 by default) and must
    agree with a carried mesh's length unit.
    """
    path = Path(path)
    record = _table.choose(path, "mesh")
    if not record.carries_mesh:
        return record.reader("mesh")(path, regular=True, height=0.0 if height is None else height,
                                     unit=unit or UBC_LENGTH, density_unit=density_unit or UBC_DENSITY)
    mesh = record.reader("mesh")(path)
    if unit is not None and unit != mesh.unit:
        raise InvalidInputError(f"{path}: its mesh is in {mesh.unit}, not {unit}")
    changes = {}
    if height is not None and isinstance(mesh, Mesh):
        changes["height"] = height
    if density_unit is not None:
        changes["density_unit"] = density_unit
    return mesh.replace(**changes) if changes else mesh


def save_mesh(path, mesh) -> Path:
    """Write ``mesh`` (regular or tensor) as a UBC-GIF mesh file (in metres)."""
    return write(path, "mesh", mesh)


def load_model(path, mesh=None, *, density_unit: Optional[str] = None,
               batch: bool = False, order: Optional[str] = None, air: Optional[float] = INACTIVE):
    """Read a model; returns (model, its mesh): on a regular mesh (nz, ny, nx) float32, every cell a
    density; on a tensor mesh float64 with NaN on air (``air``, -99999 by default, and ``nan``).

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
    if order is not None and order not in MODEL_ORDERS:
        raise InvalidInputError(f"model order must be one of {', '.join(MODEL_ORDERS)}, got {order!r}")
    record = _table.choose(path, "model")
    if mesh is None and not record.carries_mesh:
        raise InvalidInputError(f"{path}: a {path.suffix.lower() or 'text'} model file carries no mesh; give the mesh")
    ubc = record.name == "ubc-model" or (record is _table.TEXT_MODEL and order == "ubc")
    if ubc and isinstance(mesh, Mesh):
        # The file's unit (g/cm^3 by the format's convention, else as stated) becomes the mesh's.
        mesh = mesh.replace(density_unit=_density_unit(density_unit) if density_unit else UBC_DENSITY)
    values, found = record.reader("model")(path, mesh=mesh, density_unit=density_unit, batch=batch, order=order,
                                           air=air, keep_air=not isinstance(mesh, Mesh))
    if isinstance(found, Mesh):
        values = np.ascontiguousarray(values, dtype=np.float32)
    return values, found


def save_model(path, mesh, model, *, density_unit: Optional[str] = None, active=None) -> Path:
    """Write a model (nz, ny, nx) in the mesh's density unit, in the format the extension names, on
    any mesh (a tensor mesh's air, NaN or outside ``active``, as each format marks it).

    UBC files are written in ``density_unit`` (g/cm^3 by default), converted
    from the mesh's; the other formats keep the mesh's unit.
    """
    options = {"active": active} if active is not None else {}
    return write(path, "model", model, mesh=mesh, density_unit=density_unit, **options)


def load_data(path, mesh: Optional[Mesh] = None, *, index: Optional[int] = None,
              unit: Optional[str] = None) -> Tuple[np.ndarray, Mesh]:
    """Read data in mGal; returns ((ny, nx) data, or (m, ny, nx) for a batch with no ``index``; mesh).

    ``unit`` is the length unit of a ``.obs`` file's coordinates (metres by default).
    """
    return tuple(read(path, "data", mesh=mesh, index=index, unit=unit))


def save_data(path, mesh: Mesh, data, *, kernel: Optional[str] = None, unit: Optional[str] = None) -> Path:
    """Write data (ny, nx), or a batch (m, ny, nx), in the format the extension names.

    ``kernel`` is recorded in a netCDF file; ``unit`` is the length unit of a
    ``.obs`` file's coordinates (metres by default).
    """
    return write(path, "data", data, mesh=mesh, kernel=kernel, unit=unit)


def read_observations(path, **options) -> Observations:
    """Stations with their data, uncertainty and components from any station file (GRAV3D, GG3D,
    CSV, numpy, netCDF), recognised by its content: ``read(path, "stations")``."""
    return read(path, "stations", **options)
