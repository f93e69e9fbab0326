"""xarray DataArrays and netCDF files of data and models that carry their mesh.

Data are ``(northing, easting)`` (a batch ``(model, northing, easting)``) in
mGal with the coordinates of the observation points; models are ``(depth,
northing, easting)`` with the coordinates of the cell centres, depth below
elevation 0 and an ``elevation`` coordinate beside it. Both carry their mesh
as attributes (``mesh_nx`` ... ``mesh_density_unit``), so a file read back
gives the mesh it was made on. xarray and netCDF4 are optional: without them
these functions say what to install.
"""

from __future__ import annotations

from pathlib import Path
from typing import Optional, Tuple

import numpy as np

from ..core import Mesh, model_array
from ..errors import InvalidInputError, MissingDependencyError
from ._common import FileFormatError, output_file

__all__ = ["to_xarray_data", "to_xarray_model", "mesh_of", "write_netcdf", "read_netcdf",
           "DATA_NAME", "MODEL_NAME"]

DATA_NAME = "gravity_anomaly"
MODEL_NAME = "density"
CONTENT = "gravity_forward_content"
_MESH_FIELDS = ("nx", "ny", "nz", "dx", "dy", "dz", "height")


def _quiet_import(name: str):
    # netCDF4's compiled modules warn at import about numpy's object sizes, a
    # harmless build artefact that would otherwise reach the user.
    import importlib
    import warnings
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="numpy.ndarray size changed")
        warnings.filterwarnings("ignore", message="numpy.dtype size changed")
        return importlib.import_module(name)


def _xarray():
    try:
        xarray = _quiet_import("xarray")
    except ImportError:
        raise MissingDependencyError(
            "xarray data and netCDF files need xarray and netCDF4: install them with 'apt-get install "
            "python3-xarray python3-netcdf4' for /usr/bin/python3") from None
    return xarray


def _netcdf_engine():
    try:
        _quiet_import("netCDF4")
    except ImportError:
        raise MissingDependencyError(
            "netCDF files need netCDF4: install it with 'apt-get install python3-netcdf4' "
            "for /usr/bin/python3") from None
    return "netcdf4"


def mesh_attributes(mesh: Mesh, kernel: Optional[str] = None) -> dict:
    """The mesh as flat attributes of a DataArray or a netCDF variable."""
    attrs = {f"mesh_{name}": getattr(mesh, name) for name in _MESH_FIELDS}
    attrs.update(mesh_origin_easting=mesh.origin[0], mesh_origin_northing=mesh.origin[1], mesh_top=mesh.top,
                 mesh_length_unit=mesh.unit, mesh_density_unit=mesh.density_unit)
    if kernel is not None:
        attrs["kernel"] = kernel
    return attrs


def mesh_of(obj, *, source="the array") -> Mesh:
    """The mesh carried by a DataArray (or a Dataset's variable) written by this package."""
    attrs = obj.attrs
    missing = [f"mesh_{n}" for n in _MESH_FIELDS if f"mesh_{n}" not in attrs]
    if missing:
        raise InvalidInputError(f"{source} carries no mesh (no attribute {missing[0]}); expected a data or "
                                "model file written by this package, or give the mesh")

    def get(name, default=None):
        v = attrs.get(name, default)
        return v.item() if isinstance(v, np.generic) else v

    try:
        return Mesh(*(get(f"mesh_{n}") for n in _MESH_FIELDS),
                    origin=(get("mesh_origin_easting", 0.0), get("mesh_origin_northing", 0.0)),
                    top=get("mesh_top", 0.0), unit=get("mesh_length_unit", "km"),
                    density_unit=get("mesh_density_unit", "kg/m^3"))
    except InvalidInputError as exc:
        raise InvalidInputError(f"{source}: its mesh attributes are not a mesh: {exc}") from None


def to_xarray_data(mesh: Mesh, data, *, kernel: Optional[str] = None):
    """Data (ny, nx), or a batch (m, ny, nx), as an ``xarray.DataArray`` in mGal with coordinates."""
    xr = _xarray()
    data = np.asarray(data)
    if data.dtype.kind not in "iuf":
        raise InvalidInputError(f"data must be real numbers, got dtype {data.dtype}")
    if data.shape[-2:] != mesh.data_shape or data.ndim not in (2, 3):
        raise InvalidInputError(f"data has shape {data.shape}; expected ({mesh.ny}, {mesh.nx}) as "
                                f"(northing, easting), or (m, {mesh.ny}, {mesh.nx}) for a batch")
    u = mesh.unit
    coords = {
        "easting": ("easting", mesh.x, {"units": u, "long_name": "easting of the observation points", "axis": "X"}),
        "northing": ("northing", mesh.y,
                     {"units": u, "long_name": "northing of the observation points", "axis": "Y"}),
        "elevation": ((), mesh.observation_elevation,
                      {"units": u, "long_name": "elevation of the observation points", "positive": "up"}),
    }
    dims = ("northing", "easting")
    if data.ndim == 3:
        dims = ("model",) + dims
        coords["model"] = ("model", np.arange(data.shape[0]), {"long_name": "index of the model in the batch"})
    attrs = {"units": "mGal", "long_name": "gravity anomaly g_z (positive down)", CONTENT: "data"}
    attrs.update(mesh_attributes(mesh, kernel))
    return xr.DataArray(data, dims=dims, coords=coords, name=DATA_NAME, attrs=attrs)


def to_xarray_model(mesh: Mesh, model):
    """A model (nz, ny, nx) as an ``xarray.DataArray`` (depth, northing, easting) at the cell centres."""
    xr = _xarray()
    values = model_array(mesh, model).reshape(mesh.model_shape)
    u = mesh.unit
    coords = {
        "easting": ("easting", mesh.x, {"units": u, "long_name": "easting of the cell centres", "axis": "X"}),
        "northing": ("northing", mesh.y, {"units": u, "long_name": "northing of the cell centres", "axis": "Y"}),
        "depth": ("depth", mesh.z, {"units": u, "long_name": "depth of the cell centres below elevation 0",
                                    "positive": "down", "axis": "Z"}),
        "elevation": ("depth", -mesh.z, {"units": u, "long_name": "elevation of the cell centres",
                                         "positive": "up"}),
    }
    attrs = {"units": mesh.density_unit, "long_name": "density contrast", CONTENT: "model"}
    attrs.update(mesh_attributes(mesh))
    return xr.DataArray(values, dims=("depth", "northing", "easting"), coords=coords, name=MODEL_NAME,
                        attrs=attrs)


def _netcdf_bytes(array) -> bytes:
    """A netCDF-4 file of ``array``, its coordinates and their attributes, made in memory."""
    nc4 = _quiet_import("netCDF4")
    # The file image grows in steps of the size given: about the size of the values.
    size = array.nbytes + sum(c.nbytes for c in array.coords.values()) + (1 << 15)
    ds = nc4.Dataset(f"{array.name}.nc", mode="w", format="NETCDF4", memory=size)
    try:
        for dim, size in zip(array.dims, array.shape):
            ds.createDimension(dim, size)
        for name, coord in array.coords.items():
            var = ds.createVariable(name, coord.dtype, coord.dims, fill_value=False)
            var[...] = coord.values
            var.setncatts(coord.attrs)
        var = ds.createVariable(array.name, array.dtype, array.dims, fill_value=False)
        var[...] = array.values
        attrs = dict(array.attrs)
        others = [n for n in array.coords if n not in array.dims]
        if others:
            attrs["coordinates"] = " ".join(others)
        var.setncatts(attrs)
        ds.setncatts({CONTENT: array.attrs.get(CONTENT, ""),
                      "title": "gravity anomaly" if array.name == DATA_NAME else "density model"})
    except BaseException:
        ds.close()
        raise
    return bytes(ds.close())


def write_netcdf(path, array) -> Path:
    """Write a DataArray made by :func:`to_xarray_data` or :func:`to_xarray_model` to a netCDF file."""
    _xarray()
    _netcdf_engine()
    path = Path(path)
    content = _netcdf_bytes(array)
    with output_file(path) as f:
        f.write(content)
    return path


def _check_coordinates(path, array, mesh: Mesh) -> None:
    """A hand-edited file whose coordinates disagree with its own mesh attributes is refused."""
    tol = 1e-6 * min(mesh.dx, mesh.dy, mesh.dz)
    for name, expected in (("easting", mesh.x), ("northing", mesh.y), ("depth", mesh.z)):
        if name in array.coords:
            got = np.asarray(array.coords[name].values, dtype=np.float64)
            if got.shape != expected.shape or np.max(np.abs(got - expected), initial=0.0) > tol:
                raise FileFormatError(path, f"its {name} coordinates are not those of the mesh its "
                                      "attributes describe")


_NORTH = {"northing", "north", "y"}
_EAST = {"easting", "east", "x"}
_LENGTHS = {"m": 1.0, "metre": 1.0, "metres": 1.0, "meter": 1.0, "meters": 1.0,
            "km": 1000.0, "kilometre": 1000.0, "kilometres": 1000.0, "kilometer": 1000.0, "kilometers": 1000.0}
_MGAL = {"mgal", "milligal", "milligals"}


def _gridded_data(path: Path, ds, mesh: Mesh) -> np.ndarray:
    """Data from a netCDF file of another origin: one 2-D variable on the mesh's observation points."""
    grids = [name for name, v in ds.data_vars.items() if v.ndim == 2]
    if len(grids) != 1:
        found = ", ".join(map(str, grids)) or "none"
        raise FileFormatError(path, "carries no mesh and is not one gridded data set: expected one 2-D "
                              f"variable on (northing, easting), found {found}")
    array = ds[grids[0]]
    units = str(array.attrs.get("units", "mGal"))
    if units.strip().lower() not in _MGAL:
        raise FileFormatError(path, f"'{grids[0]}' is in {units}; expected mGal")
    dims = [str(d).lower() for d in array.dims]
    if dims[0] in _EAST and dims[1] in _NORTH:
        array = array.transpose()
        dims.reverse()
    if not (dims[0] in _NORTH and dims[1] in _EAST):
        raise FileFormatError(path, f"'{grids[0]}' has dims ({', '.join(map(str, array.dims))}); expected "
                              "(northing, easting) or (y, x)")
    values = np.asarray(array.values, dtype=np.float64)
    tol = 1e-3 * min(mesh.dx, mesh.dy)
    for axis, (dim, expected) in enumerate(zip(array.dims, (mesh.y, mesh.x))):
        if dim not in array.coords:
            raise FileFormatError(path, f"'{grids[0]}' has no {dim} coordinates to place its points")
        coord = array.coords[dim]
        got = np.asarray(coord.values, dtype=np.float64)
        unit = str(coord.attrs.get("units", mesh.unit)).strip().lower()
        if unit in _LENGTHS:
            got = got * _LENGTHS[unit] / _LENGTHS[mesh.unit]
        if got.size > 1 and got[0] > got[-1]:  # grids often run north to south
            got, values = got[::-1], np.flip(values, axis=axis)
        if got.shape != expected.shape or np.max(np.abs(got - expected), initial=0.0) > tol:
            raise FileFormatError(
                path, f"its {dim} coordinates ({got.size} from {got[0]:.10g} to {got[-1]:.10g}) are not those "
                f"of the mesh's observation points ({expected.size} from {expected[0]:.10g} to "
                f"{expected[-1]:.10g} {mesh.unit})")
    return np.ascontiguousarray(values)


def read_netcdf(path, *, kind: Optional[str] = None,
                mesh: Optional[Mesh] = None) -> Tuple[str, np.ndarray, Mesh, dict]:
    """Read a netCDF data or model file written by this package.

    Returns (kind, values, mesh, attributes): kind ``"data"`` with values
    (ny, nx) or (m, ny, nx) float32 in mGal, or ``"model"`` with values
    (nz, ny, nx) float32 in the mesh's density unit. With ``kind`` given, a
    file of the other kind is refused, saying what it holds.

    With ``mesh`` given, a file that carries no mesh (gridded data from
    elsewhere) is read as data when it holds one 2-D variable in mGal on
    (northing, easting) coordinates that are the mesh's observation points;
    its values come back float64.
    """
    xr = _xarray()
    engine = _netcdf_engine()
    path = Path(path)
    if not path.exists():
        raise InvalidInputError(f"{path}: no such file")
    if path.is_dir():
        raise InvalidInputError(f"{path}: is a directory, expected a netCDF file")
    try:
        with xr.open_dataset(path, engine=engine) as ds:
            ds.load()
    except Exception as exc:  # netCDF4 and xarray raise many kinds for a damaged file
        raise InvalidInputError(f"{path}: not a readable netCDF file ({type(exc).__name__}: {exc})") from None
    ours = [name for name in (DATA_NAME, MODEL_NAME)
            if name in ds.data_vars and f"mesh_{_MESH_FIELDS[0]}" in ds[name].attrs]
    if not ours and mesh is not None and kind in (None, "data"):
        return "data", _gridded_data(path, ds, mesh), mesh, {}
    if DATA_NAME in ds.data_vars:
        found, array = "data", ds[DATA_NAME]
    elif MODEL_NAME in ds.data_vars:
        found, array = "model", ds[MODEL_NAME]
    else:
        names = ", ".join(map(str, ds.data_vars)) or "none"
        raise FileFormatError(path, f"carries no mesh: it holds neither '{DATA_NAME}' (data) nor "
                              f"'{MODEL_NAME}' (a model) written by this package (its variables: {names}); "
                              "give the mesh to read gridded data at its observation points")
    if kind is not None and kind != found:
        what = ("a 3-D density model, not data" if found == "model" else "data (a gravity map), not a model")
        raise FileFormatError(path, f"holds {what}")
    mesh = mesh_of(array, source=str(path))
    _check_coordinates(path, array, mesh)
    values = np.asarray(array.values)
    if found == "data":
        if values.ndim not in (2, 3) or values.shape[-2:] != mesh.data_shape:
            raise FileFormatError(path, f"data of shape {values.shape} do not fit its {mesh.nx} x {mesh.ny} mesh")
    else:
        if values.shape != mesh.model_shape:
            raise FileFormatError(path, f"a model of shape {values.shape} does not fit its mesh "
                                  f"{mesh.model_shape} (nz, ny, nx)")
        unit = array.attrs.get("units", mesh.density_unit)
        if unit != mesh.density_unit:
            raise FileFormatError(path, f"model values in {unit} but its mesh says {mesh.density_unit}")
    return found, np.ascontiguousarray(values, dtype=np.float32), mesh, dict(array.attrs)
