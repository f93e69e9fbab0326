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

import contextlib
from pathlib import Path
from typing import Optional, Tuple

import numpy as np

from ..meshes import Mesh
from ..operators.regular.table import model_array
from ..errors import InvalidInputError, MissingDependencyError
from ._common import (ACCELERATION_IN_MGAL, DENSITY_IN_KG_M3, DENSITY_UNITS_IN_KG_M3, LENGTH_IN_M,
                      LENGTH_UNITS_IN_M, FileFormatError, check_declared_size, check_input, output_file, unit_factor)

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


def _data_in_mgal(path, name: str, attrs, default: str = "mGal") -> float:
    """The factor from a data variable's ``units`` to mGal; an unknown unit is refused, naming it."""
    units = attrs.get("units", default)
    try:
        return unit_factor(units, ACCELERATION_IN_MGAL)
    except KeyError:
        raise FileFormatError(path, f"'{name}' is in '{units}' (its units attribute), not a unit of gravity "
                              "this package knows: expected mGal, uGal, Gal, m/s^2, um/s^2 (g.u.) "
                              "or nm/s^2") from None


def _density_factor(path, name: str, attrs, mesh: Mesh) -> float:
    """The factor from a model variable's ``units`` to the mesh's density unit; unknown units are refused."""
    units = attrs.get("units", mesh.density_unit)
    try:
        kg_m3 = unit_factor(units, DENSITY_UNITS_IN_KG_M3)
    except KeyError:
        raise FileFormatError(path, f"'{name}' is in '{units}' (its units attribute), not a density unit "
                              "this package knows: expected kg/m^3 or g/cm^3") from None
    return kg_m3 / DENSITY_IN_KG_M3[mesh.density_unit]


def _scaled(values: np.ndarray, factor: float, dtype) -> np.ndarray:
    """Values times a unit factor, rounded once to ``dtype``; untouched when the factor is 1."""
    if factor == 1.0:
        return np.ascontiguousarray(values, dtype=dtype)
    return np.ascontiguousarray(np.asarray(values, dtype=np.float64) * factor, dtype=dtype)


class _Header:
    """What a netCDF file declares, read without its values: variables' dims, shapes and attributes."""

    def __init__(self, path: Path):
        nc4 = _quiet_import("netCDF4")
        self.size = path.stat().st_size
        self.variables = {}
        with nc4.Dataset(path, "r") as ds:
            for name, var in ds.variables.items():
                dtype = var.dtype if isinstance(var.dtype, np.dtype) else np.dtype(object)
                self.variables[name] = (tuple(var.dimensions), tuple(int(n) for n in var.shape),
                                        {k: var.getncattr(k) for k in var.ncattrs()}, dtype)

    def data_variables(self):
        """The variables that are neither a dimension's coordinates nor named as another's coordinates."""
        coords = set()
        for dims, _, attrs, _ in self.variables.values():
            coords.update(dims)
            coords.update(str(attrs.get("coordinates", "")).split())
        return [name for name in self.variables if name not in coords]

    def dims(self, name):
        return self.variables[name][0]

    def shape(self, name):
        return self.variables[name][1]

    def attrs(self, name):
        return self.variables[name][2]

    def others(self, name):
        """Variables not needed to read ``name``: those on a dimension it does not have."""
        dims = set(self.dims(name))
        return [v for v, (d, *_rest) in self.variables.items() if v != name and not set(d) <= dims]

    def check_fits(self, path, name) -> None:
        """Refuse a variable too large to be in the file, or to fit in memory, before it is loaded."""
        _, shape, _, dtype = self.variables[name]
        check_declared_size(path, f"'{name}'", shape, dtype.itemsize, self.size)


class _Attrs:
    def __init__(self, attrs):
        self.attrs = attrs


def _gridded_data(path: Path, header: _Header, mesh: Mesh, open_dataset) -> np.ndarray:
    """Data from a netCDF file of another origin: one 2-D variable on the mesh's observation points."""
    grids = [name for name in header.data_variables() if len(header.dims(name)) == 2]
    if len(grids) != 1:
        found = ", ".join(map(str, grids)) or "none"
        raise FileFormatError(path, "carries no mesh and is not one gridded data set: expected one 2-D "
                              f"variable on (northing, easting), found {found}")
    name = grids[0]
    factor = _data_in_mgal(path, name, header.attrs(name))
    dims = [str(d).lower() for d in header.dims(name)]
    transposed = dims[0] in _EAST and dims[1] in _NORTH
    if transposed:
        dims.reverse()
    if not (dims[0] in _NORTH and dims[1] in _EAST):
        raise FileFormatError(path, f"'{name}' has dims ({', '.join(map(str, header.dims(name)))}); expected "
                              "(northing, easting) or (y, x)")
    shape = header.shape(name)[::-1] if transposed else header.shape(name)
    if shape != mesh.data_shape:
        raise FileFormatError(path, f"'{name}' holds {shape[0]} x {shape[1]} points (northing x easting); the "
                              f"{mesh.nx} x {mesh.ny} mesh has {mesh.ny} x {mesh.nx} observation points")
    header.check_fits(path, name)
    with open_dataset(header.others(name)) as ds:
        array = ds[name]
        if transposed:
            array = array.transpose()
        values = np.asarray(array.values, dtype=np.float64) * factor
        tol = 1e-3 * min(mesh.dx, mesh.dy)
        for axis, (dim, expected) in enumerate(zip(array.dims, (mesh.y, mesh.x))):
            if dim not in array.coords:
                raise FileFormatError(path, f"'{name}' has no {dim} coordinates to place its points")
            coord = array.coords[dim]
            got = np.asarray(coord.values, dtype=np.float64)
            units = coord.attrs.get("units", mesh.unit)
            try:
                got = got * unit_factor(units, LENGTH_UNITS_IN_M) / LENGTH_IN_M[mesh.unit]
            except KeyError:
                raise FileFormatError(path, f"its {dim} coordinates are in '{units}' (their units attribute); "
                                      "expected m or km") from None
            if got.size > 1 and got[0] > got[-1]:  # grids often run north to south
                got, values = got[::-1], np.flip(values, axis=axis)
            if got.shape != expected.shape or np.max(np.abs(got - expected), initial=0.0) > tol:
                raise FileFormatError(
                    path, f"its {dim} coordinates ({got.size} from {got[0]:.10g} to {got[-1]:.10g}) are not "
                    f"those of the mesh's observation points ({expected.size} from {expected[0]:.10g} to "
                    f"{expected[-1]:.10g} {mesh.unit})")
    return np.ascontiguousarray(values)


def read_netcdf(path, *, kind: Optional[str] = None,
                mesh: Optional[Mesh] = None) -> Tuple[str, np.ndarray, Mesh, dict]:
    """Read a netCDF data or model file written by this package.

    Returns (kind, values, mesh, attributes): kind ``"data"`` with values
    (ny, nx) or (m, ny, nx) float32 in mGal, or ``"model"`` with values
    (nz, ny, nx) float32 in the mesh's density unit. With ``kind`` given, a
    file of the other kind is refused, saying what it holds. Values in other
    units (their ``units`` attribute: uGal, Gal, m/s^2, ...; g/cm^3 or kg/m^3)
    are converted, rounded once; a unit not known is refused.

    With ``mesh`` given, a file that carries no mesh (gridded data from
    elsewhere) is read as data when it holds one 2-D variable in a unit of
    gravity on (northing, easting) coordinates that are the mesh's
    observation points; its values come back float64. A file's variable is
    checked against the mesh (its own, and the one given) before its values
    are loaded.
    """
    xr = _xarray()
    engine = _netcdf_engine()
    path = Path(path)
    check_input(path, "a netCDF file")
    try:
        header = _Header(path)
    except Exception as exc:  # netCDF4 raises many kinds for a damaged file
        raise InvalidInputError(f"{path}: not a readable netCDF file ({type(exc).__name__}: {exc})") from None

    @contextlib.contextmanager
    def open_dataset(dropped):
        try:
            ds = xr.open_dataset(path, engine=engine, drop_variables=dropped)
        except Exception as exc:
            raise InvalidInputError(f"{path}: not a readable netCDF file ({type(exc).__name__}: {exc})") from None
        with ds:
            try:
                ds.load()
            except MemoryError:
                raise
            except Exception as exc:
                raise InvalidInputError(f"{path}: its values cannot be read ({type(exc).__name__}: {exc})") from None
            yield ds

    if kind in (None, "model") and "easting_edges" in header.variables and MODEL_NAME in header.variables:
        values, own = read_tensor_netcdf(path, header)
        return "model", values, own, dict(header.attrs(MODEL_NAME))

    ours = [name for name in (DATA_NAME, MODEL_NAME)
            if name in header.variables and f"mesh_{_MESH_FIELDS[0]}" in header.attrs(name)]
    if not ours and mesh is not None and kind in (None, "data"):
        return "data", _gridded_data(path, header, mesh, open_dataset), mesh, {}
    if DATA_NAME in header.variables:
        found, name = "data", DATA_NAME
    elif MODEL_NAME in header.variables:
        found, name = "model", MODEL_NAME
    else:
        names = ", ".join(header.data_variables()) or "none"
        raise FileFormatError(path, f"carries no mesh: it holds neither '{DATA_NAME}' (data) nor "
                              f"'{MODEL_NAME}' (a model) written by this package (its variables: {names}); "
                              "give the mesh to read gridded data at its observation points")
    if kind is not None and kind != found:
        what = ("a 3-D density model, not data: give it where a model goes (--model), and a data file here"
                if found == "model" else
                "data (a gravity map), not a model: give it where data go (plot DATA, --data), "
                "and a model file here")
        raise FileFormatError(path, f"holds {what}")
    attrs = header.attrs(name)
    own = mesh_of(_Attrs(attrs), source=str(path))
    # The dims in this package's order; a file whose dims were reordered (easting before northing) is
    # read transposed back, never taken as it lies.
    wanted = ("northing", "easting") if found == "data" else ("depth", "northing", "easting")
    dims = header.dims(name)
    if found == "data" and len(dims) == 3:
        wanted = tuple(d for d in dims if d not in wanted)[:1] + wanted
    if sorted(dims) != sorted(wanted):
        raise FileFormatError(path, f"'{name}' has dims ({', '.join(dims)}); expected ({', '.join(wanted)})")
    shape = tuple(header.shape(name)[dims.index(d)] for d in wanted)
    if found == "data" and shape[-2:] != own.data_shape:
        raise FileFormatError(path, f"data of shape {shape} do not fit its {own.nx} x {own.ny} mesh")
    if found == "model" and shape != own.model_shape:
        raise FileFormatError(path, f"a model of shape {shape} does not fit its mesh "
                              f"{own.model_shape} (nz, ny, nx)")
    if mesh is not None and (own.nx, own.ny, own.nz if found == "model" else 0) != (
            mesh.nx, mesh.ny, mesh.nz if found == "model" else 0):
        raise InvalidInputError(f"{path}: made on another mesh than the one given "
                                f"({'; '.join(own.differences(mesh))}); give the matching mesh, or leave "
                                "the mesh out to use the file's")
    header.check_fits(path, name)
    factor = (_data_in_mgal(path, name, attrs) if found == "data" else _density_factor(path, name, attrs, own))
    with open_dataset(header.others(name)) as ds:
        array = ds[name].transpose(*wanted)
        _check_coordinates(path, array, own)
        _refuse_fill(path, name, array.values)
        values = _scaled(array.values, factor, np.float32)
        attrs = dict(array.attrs)
    if found == "model":
        attrs["units"] = own.density_unit
    elif factor != 1.0:
        attrs["units"] = "mGal"
    return found, values, own, attrs


def _refuse_fill(path, name: str, values: np.ndarray, var=None) -> None:
    """Refuse values that are the file's fill value (its _FillValue, or netCDF's default for the type):
    cells no value was ever written to, which would otherwise be read as densities of about 1e36."""
    fills = []
    if var is not None and "_FillValue" in var.ncattrs():
        fills.append(float(np.asarray(var.getncattr("_FillValue")).ravel()[0]))
    try:
        nc4 = _quiet_import("netCDF4")
        default = nc4.default_fillvals.get(np.dtype(var.dtype if var is not None else values.dtype).str[1:])
    except (ImportError, TypeError):
        default = None
    if default is not None:
        fills.append(float(default))
    for fill in fills:
        hit = values == fill
        if np.any(hit):
            k = tuple(int(i[0]) for i in np.nonzero(hit))
            raise FileFormatError(path, f"'{name}' at {k} is the file's fill value {fill:g}: no value was written "
                                  "there (a file cut short or not finished)")


# Models on tensor meshes (unequal widths): the cell faces as variables beside the centres.
TENSOR_EDGES = ("easting_edges", "northing_edges", "elevation_edges")


def write_tensor_netcdf(path, mesh, model, *, active=None) -> Path:
    """Write a model (nz, ny, nx) on a tensor mesh as netCDF: ``density`` over (elevation, northing,
    easting) in float64, NaN on air (NaN, or outside ``active``), with the cell faces as ``*_edges``
    variables and the units as attributes."""
    _xarray()
    _netcdf_engine()
    nc4 = _quiet_import("netCDF4")
    path = Path(path)
    values = np.array(model, dtype=np.float64).reshape(mesh.shape)
    if active is not None:
        values[~np.asarray(active, dtype=bool).reshape(mesh.shape)] = np.nan
    size = values.nbytes + 16 * (mesh.nx + mesh.ny + mesh.nz) + (1 << 15)
    ds = nc4.Dataset("model.nc", mode="w", format="NETCDF4", memory=size)
    try:
        for dim, centres, faces, name in (("elevation", mesh.elevations, mesh.elevation_edges, "elevation_edges"),
                                          ("northing", mesh.y, mesh.y_edges, "northing_edges"),
                                          ("easting", mesh.x, mesh.x_edges, "easting_edges")):
            ds.createDimension(dim, len(centres))
            ds.createDimension(f"{dim}_face", len(faces))
            var = ds.createVariable(dim, "f8", (dim,), fill_value=False)
            var[:] = centres
            var.units = mesh.unit
            var = ds.createVariable(name, "f8", (f"{dim}_face",), fill_value=False)
            var[:] = faces
            var.units = mesh.unit
        var = ds.createVariable(MODEL_NAME, "f8", ("elevation", "northing", "easting"), fill_value=False)
        var[...] = values
        var.setncatts({"units": mesh.density_unit, "long_name": "density contrast (NaN: air)", CONTENT: "model"})
        ds.setncatts({"title": "density model on a tensor mesh", "length_unit": mesh.unit,
                      "density_unit": mesh.density_unit, CONTENT: "model"})
    except BaseException:
        ds.close()
        raise
    content = bytes(ds.close())
    with output_file(path) as f:
        f.write(content)
    return path


def read_tensor_netcdf(path, header: Optional["_Header"] = None):
    """A model written by :func:`write_tensor_netcdf`: (float64 (nz, ny, nx) in the mesh's density unit
    with NaN air, the TensorMesh of its faces)."""
    from ..meshes import TensorMesh
    path = Path(path)
    header = header or _Header(path)
    dims = header.dims(MODEL_NAME)
    if dims != ("elevation", "northing", "easting"):
        raise FileFormatError(path, f"'{MODEL_NAME}' has dims ({', '.join(dims)}); expected (elevation, northing, "
                              "easting)")
    shape = header.shape(MODEL_NAME)
    for name, n in zip(("elevation_edges", "northing_edges", "easting_edges"), shape):
        if name not in header.variables or header.shape(name) != (n + 1,):
            raise FileFormatError(path, f"its '{name}' are not the {n + 1} faces of its {n} cells")
    header.check_fits(path, MODEL_NAME)
    nc4 = _quiet_import("netCDF4")
    with nc4.Dataset(path, "r") as ds:
        ds.set_auto_mask(False)
        faces = {name: np.asarray(ds.variables[name][:], dtype=np.float64) for name in TENSOR_EDGES}
        values = np.asarray(ds.variables[MODEL_NAME][:], dtype=np.float64)
        attrs = {k: ds.getncattr(k) for k in ds.ncattrs()}
        _refuse_fill(path, MODEL_NAME, values, ds.variables[MODEL_NAME])
    unit = str(header.attrs("easting_edges").get("units", attrs.get("length_unit", "m")))
    # Each axis's faces in their own units attribute, taken to the easting's (the mesh's) unit.
    for name in TENSOR_EDGES[1:]:
        own = header.attrs(name).get("units")
        if own is not None and str(own) != unit:
            try:
                factor = unit_factor(own, LENGTH_UNITS_IN_M) / unit_factor(unit, LENGTH_UNITS_IN_M)
            except KeyError:
                raise FileFormatError(path, f"its '{name}' are in '{own}' and its 'easting_edges' in '{unit}' "
                                      "(their units attributes); expected m or km") from None
            faces[name] = faces[name] * factor
    density = str(header.attrs(MODEL_NAME).get("units", attrs.get("density_unit", "g/cm^3")))
    x, y, z = faces["easting_edges"], faces["northing_edges"], faces["elevation_edges"]
    try:
        mesh = TensorMesh(np.diff(x), np.diff(y), -np.diff(z), origin=(x[0], y[0]), top=z[0],
                          unit=unit, density_unit=density)
    except InvalidInputError as exc:
        raise FileFormatError(path, f"its cell faces are not a mesh: {exc}") from None
    return np.ascontiguousarray(values), mesh


def write_model_netcdf(path, mesh, model, *, active=None) -> Path:
    """The netCDF model writer for any mesh: a regular mesh's model with its whole mesh as
    attributes (float32), a tensor mesh's with its faces (float64, NaN air)."""
    if isinstance(mesh, Mesh):
        return write_netcdf(path, to_xarray_model(mesh, model_array(mesh, model).reshape(mesh.model_shape)))
    return write_tensor_netcdf(path, mesh, model, active=active)
