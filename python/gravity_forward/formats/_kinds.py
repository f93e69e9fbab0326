"""The functions the format table names: each format's content test, and its readers and writers
with one calling convention per kind (``reader(path, **options)``, ``writer(path, obj, **options)``)."""

from __future__ import annotations

import re
from pathlib import Path
from typing import NamedTuple, Optional

import numpy as np

from ..meshes import Mesh, density_unit as _density_unit
from ..errors import InvalidInputError
from ._common import Observations, convert_density
from .ubc import INACTIVE, text_kind

UBC_DENSITY = "g/cm^3"


class ModelRead(NamedTuple):
    """A model as read: values (nz, ny, nx) float64 in the mesh's density unit, NaN on air; its mesh."""

    values: np.ndarray
    mesh: object


class DataRead(NamedTuple):
    """Gridded data as read: values (ny, nx) (a batch (m, ny, nx)) in mGal; the mesh."""

    values: np.ndarray
    mesh: object


# Content tests: (path, head bytes) -> bool.
def is_ubc_mesh(path, head) -> bool:
    return text_kind(head) == "mesh"


def is_values(path, head) -> bool:
    return text_kind(head) == "values"


def is_points(path, head) -> bool:
    return text_kind(head) in ("points", "rows")


def is_text(path, head) -> bool:
    return text_kind(head) in ("values", "rows")


def is_gg3d(path, head) -> bool:
    return text_kind(head) == "gg3d"


def is_gmsh(path, head) -> bool:
    return text_kind(head) == "gmsh"


def is_npy(path, head) -> bool:
    return head.startswith(b"\x93NUMPY")


def is_netcdf(path, head) -> bool:
    return head[:4] in (b"CDF\x01", b"CDF\x02", b"CDF\x05") or head.startswith(b"\x89HDF\r\n\x1a\n")


def is_vtk(path, head) -> bool:
    start = head[:512].lstrip(b"\xef\xbb\xbf \t\r\n")
    return start.startswith((b"<?xml", b"<VTKFile")) and b"<VTKFile" in head[:1024]


def is_csv(path, head) -> bool:
    if b"\x00" in head or text_kind(head) is not None:
        return False
    first = head.decode("utf-8-sig", errors="replace").lstrip().split("\n", 1)[0]
    return "," in first and any(c.isalpha() for c in first)


def _tensor(mesh) -> bool:
    return mesh is not None and not isinstance(mesh, Mesh)


def _need_mesh(path, mesh, what="model"):
    if mesh is None:
        raise InvalidInputError(f"{path}: a {Path(path).suffix or 'text'} {what} file carries no mesh; give the mesh")
    return mesh


# Meshes.
def ubc_mesh(path, *, regular: bool = False, height: Optional[float] = None, unit: str = "m",
             density_unit: str = UBC_DENSITY):
    """A UBC-GIF mesh file: a TensorMesh of any widths; with ``regular`` (or a ``height``) the regular
    :class:`Mesh` of equal cells, observed ``height`` above its top face."""
    from .ubc import read_tensor_mesh, read_ubc_mesh
    if regular or height is not None:
        return read_ubc_mesh(path, height=0.0 if height is None else height, unit=unit, density_unit=density_unit)
    return read_tensor_mesh(path, unit=unit, density_unit=density_unit)


def netcdf_mesh(path, **_):
    from .netcdf import read_netcdf
    return read_netcdf(path)[2]


def vtk_mesh(path, **_):
    from .vtk import read_vtk
    return read_vtk(path)[1]


# Models.
def _stated(density_unit):
    return _density_unit(density_unit) if density_unit is not None else None


def ubc_model(path, *, mesh=None, density_unit: Optional[str] = None, air: Optional[float] = INACTIVE,
              order: Optional[str] = None, keep_air: bool = True, **_) -> ModelRead:
    """A UBC-GIF model (the one text model reader): float64, NaN on air (``air`` and ``nan``), in the
    unit stated (g/cm^3 by the format's convention) converted to the mesh's. Without ``keep_air``
    (a regular mesh whose every cell takes part) an air cell is refused, naming its line."""
    from .ubc import read_model_values, read_ubc_model
    mesh = _need_mesh(path, mesh)
    if order == "package":
        raise InvalidInputError(f"{path}: a {Path(path).suffix} file is a UBC-GIF model, in UBC order; leave out "
                                "the package order, or name the file .txt")
    unit = _stated(density_unit) or UBC_DENSITY
    if not keep_air:
        return ModelRead(read_ubc_model(path, mesh, density_unit=unit, air=air), mesh)
    values = read_model_values(path, mesh.shape, air=air, order="ubc")
    return ModelRead(convert_density(values, unit, mesh.density_unit, dtype=np.float64), mesh)


_HEADER_UNIT = re.compile(r"density contrast \[([^\]]+)\]")
_HEADER_CELLS = re.compile(r"(\d+) x (\d+) x (\d+) cells")


def _text_header(path):
    """(density unit, (nx, ny, nz)) that this package's header of a text model states, each None if not."""
    from ._common import open_input
    with open_input(path, "a model file") as f:
        head = f.read(4096).decode("utf-8-sig", errors="replace")
    unit = cells = None
    for line in head.splitlines():
        text = line.strip()
        if not text:
            continue
        if not text.startswith("#"):
            break
        if "cell index order" in text:
            found = _HEADER_UNIT.search(text)
            if found:
                try:
                    unit = _density_unit(found.group(1).strip())
                except InvalidInputError:
                    raise InvalidInputError(f"{path}: its header states the unit '{found.group(1)}', not a density "
                                            "unit this package knows (kg/m^3 or g/cm^3)") from None
            counts = _HEADER_CELLS.search(text)
            if counts:
                cells = tuple(int(v) for v in counts.groups())
    return unit, cells


def _header_checked(path, mesh, density_unit):
    """The unit a text model's values are in: its header's (checked against ``density_unit`` and its cell
    counts against the mesh's), else ``density_unit``, else None (the mesh's)."""
    unit, cells = _text_header(path)
    if cells is not None and cells != (mesh.nx, mesh.ny, mesh.nz):
        raise InvalidInputError(f"{path}: its header says it holds {' x '.join(map(str, cells))} cells; the mesh has "
                                f"{mesh.nx} x {mesh.ny} x {mesh.nz}: a model for another mesh?")
    stated = _stated(density_unit)
    if unit is not None and stated is not None and unit != stated:
        raise InvalidInputError(f"{path}: its header states its values are in {unit}, not {stated}")
    return unit or stated


def text_model(path, *, mesh=None, density_unit: Optional[str] = None, air: Optional[float] = INACTIVE,
               order: Optional[str] = None, batch: bool = False, keep_air: bool = True, **_) -> ModelRead:
    """Numbers as text: in UBC order with ``order="ubc"`` (as a UBC model), else in cell index order
    (one model, or with ``batch`` one model per line). The header this package writes states the unit
    and the cell counts: the values are taken in that unit, and a mesh of other counts is refused."""
    mesh = _need_mesh(path, mesh)
    if order == "ubc":
        return ubc_model(path, mesh=mesh, density_unit=density_unit, air=air, keep_air=keep_air)
    density_unit = _header_checked(path, mesh, density_unit)
    if _tensor(mesh):
        from .ubc import read_model_values
        values = read_model_values(path, mesh.shape, air=air, order="package")
        return ModelRead(convert_density(values, _stated(density_unit) or mesh.density_unit, mesh.density_unit,
                                         dtype=np.float64), mesh)
    from .arrays import read_model
    stated = _stated(density_unit)
    mesh = mesh.replace(density_unit=stated) if stated else mesh
    model, is_batch = read_model(path, mesh)
    if is_batch and not batch:
        raise InvalidInputError(f"{path}: holds a batch of {model.shape[0]} models; expected one model")
    return ModelRead(model.astype(np.float64), mesh)


def npy_model(path, *, mesh=None, density_unit: Optional[str] = None, order: Optional[str] = None,
              batch: bool = False, **_) -> ModelRead:
    mesh = _need_mesh(path, mesh)
    _own_order(path, order)
    if _tensor(mesh):
        from .arrays import load_npy
        arr = load_npy(path)
        if arr.dtype.kind not in "iuf" or arr.size != mesh.n_cells:
            raise InvalidInputError(f"{path}: holds an array of shape {arr.shape} ({arr.dtype}); expected "
                                    f"{mesh.shape} (nz, ny, nx) real numbers, NaN on air")
        values = np.asarray(arr, dtype=np.float64).reshape(mesh.shape)
        return ModelRead(convert_density(values, _stated(density_unit) or mesh.density_unit, mesh.density_unit,
                                         dtype=np.float64), mesh)
    return text_model(path, mesh=mesh, density_unit=density_unit, batch=batch)


def _own_order(path, order):
    if order == "ubc":
        raise InvalidInputError(f"{path}: a {Path(path).suffix} file keeps its values in an order of its own; the "
                                "UBC order applies to text model files")


def _carried(path, values, found, mesh, density_unit) -> ModelRead:
    """A model of a file that carries its mesh, checked against the mesh given."""
    stated = _stated(density_unit)
    if stated is not None and stated != found.density_unit:
        raise InvalidInputError(f"{path}: its values are in {found.density_unit}, not {stated}")
    if mesh is not None:
        if isinstance(found, Mesh) and isinstance(mesh, Mesh):
            from . import check_same_mesh  # a model does not depend on the observation height
            check_same_mesh(path, found.replace(height=mesh.height), mesh)
            found = mesh.replace(density_unit=found.density_unit)
        else:
            diff = found.differences(mesh) if hasattr(found, "differences") and type(found) is type(mesh) else \
                (None if found.shape == mesh.shape and np.allclose(found.x_edges, mesh.x_edges)
                 and np.allclose(found.y_edges, mesh.y_edges) else ["another mesh"])
            if diff:
                raise InvalidInputError(f"{path}: made on another mesh than the one given ({'; '.join(diff)}); "
                                        "give the matching mesh, or leave the mesh out to use the file's")
    return ModelRead(np.asarray(values, dtype=np.float64), found)


def netcdf_model(path, *, mesh=None, density_unit: Optional[str] = None, order: Optional[str] = None,
                 **_) -> ModelRead:
    from .netcdf import read_netcdf
    _own_order(path, order)
    _, values, found, _ = read_netcdf(path, kind="model", mesh=mesh if isinstance(mesh, Mesh) else None)
    return _carried(path, values, found, mesh, density_unit)


def vtk_model(path, *, mesh=None, density_unit: Optional[str] = None, order: Optional[str] = None,
              **_) -> ModelRead:
    from .vtk import read_vtk
    _own_order(path, order)
    values, found = read_vtk(path)
    return _carried(path, values, found, mesh, density_unit)


def active_cells(path, *, mesh=None, **_) -> np.ndarray:
    from .ubc import read_active_cells
    return read_active_cells(path, _need_mesh(path, mesh, "active-cells"))


# Gridded data at a regular mesh's points.
def _index(path, data, index):
    if index is None:
        return data
    if data.ndim == 3:
        if not 0 <= index < data.shape[0]:
            raise InvalidInputError(f"{path}: holds a batch of {data.shape[0]} data sets; the index "
                                    f"must lie in 0..{data.shape[0] - 1}, got {index}")
        return data[index]
    if index != 0:
        raise InvalidInputError(f"{path}: holds one data set; the index must be 0, got {index}")
    return data


def _regular(path, mesh):
    mesh = _need_mesh(path, mesh, "data")
    if not isinstance(mesh, Mesh):
        raise InvalidInputError(f"{path}: gridded data lie over a regular mesh's columns; read data at stations "
                                "anywhere as stations")
    return mesh


def grav3d_data(path, *, mesh=None, index=None, unit: Optional[str] = None, **_) -> DataRead:
    from .ubc import read_obs
    mesh = _regular(path, mesh)
    if index not in (None, 0):
        raise InvalidInputError(f"{path}: holds one data set; the index must be 0, got {index}")
    return DataRead(read_obs(path, mesh, unit=unit or "m")[0], mesh)


def array_data(path, *, mesh=None, index=None, **_) -> DataRead:
    from .arrays import read_data
    mesh = _regular(path, mesh)
    return DataRead(read_data(path, mesh, index=index), mesh)


def netcdf_data(path, *, mesh=None, index=None, **_) -> DataRead:
    from . import check_same_mesh
    from .netcdf import read_netcdf
    _, data, found, _ = read_netcdf(path, kind="data", mesh=mesh)
    check_same_mesh(path, found, mesh)
    return DataRead(_index(path, data, index), found if mesh is None else mesh)


# Stations.
def grav3d_stations(path, **_) -> Observations:
    from .ubc import read_observations
    return read_observations(path)


def grav3d_topography(path, **_) -> np.ndarray:
    from .ubc import read_topography
    return read_topography(path)


def csv_stations(path, **_) -> Observations:
    from .stations import read_csv_stations
    return read_csv_stations(path)


def npy_stations(path, **_) -> Observations:
    from .stations import read_npy_stations
    return read_npy_stations(path)


def netcdf_stations(path, *, unit: str = "m", **_) -> Observations:
    from .stations import read_netcdf_stations
    return read_netcdf_stations(path, unit=unit)


# Writers.
def _values(mesh, model, batch=False):
    from ..operators.regular.table import model_array
    return model_array(mesh, model, batch=batch)


def write_ubc_model(path, model, *, mesh, density_unit: Optional[str] = None, active=None, **_) -> Path:
    from .ubc import write_ubc_model as write
    return write(path, mesh, model, density_unit=density_unit or UBC_DENSITY, active=active)


def write_active_cells(path, active, *, mesh, **_) -> Path:
    from .ubc import write_active_cells as write
    return write(path, mesh, active)


def write_netcdf_model(path, model, *, mesh, active=None, **_) -> Path:
    from .netcdf import write_model_netcdf
    return write_model_netcdf(path, mesh, model, active=active)


def write_vtk_model(path, model, *, mesh, active=None, **_) -> Path:
    from .vtk import write_vtk
    return write_vtk(path, mesh, model, active=active)


def _in_unit(mesh, values, density_unit):
    if density_unit is not None and _density_unit(density_unit) != mesh.density_unit:
        return convert_density(values, mesh.density_unit, density_unit,
                               dtype=np.float32 if isinstance(mesh, Mesh) else np.float64)
    return values


def write_npy_model(path, model, *, mesh, density_unit: Optional[str] = None, **_) -> Path:
    from ._common import output_file
    if isinstance(mesh, Mesh):
        values = _values(mesh, model).reshape(mesh.model_shape)
    else:
        values = np.array(model, dtype=np.float64).reshape(mesh.shape)
    with output_file(path) as f:
        np.save(f, _in_unit(mesh, values, density_unit))
    return Path(path)


def write_text_model(path, model, *, mesh, density_unit: Optional[str] = None, **_) -> Path:
    """One value per line in cell index order, under a header that names that order."""
    from ._common import format_float, format_single, output_text
    if isinstance(mesh, Mesh):
        values = _in_unit(mesh, _values(mesh, model).reshape(mesh.model_shape), density_unit)
        texts = format_single(values)
    else:
        values = _in_unit(mesh, np.array(model, dtype=np.float64).reshape(mesh.shape), density_unit)
        texts = ["nan" if v != v else format_float(v) for v in values.ravel().tolist()]
    with output_text(path) as f:  # text: one value per line in cell index order
        f.write(f"# density contrast [{density_unit or mesh.density_unit}], cell index order "
                f"(x fastest, layer 0 on top), {mesh.nx} x {mesh.ny} x {mesh.nz} cells\n")
        f.write("\n".join(texts) + "\n")
    return Path(path)


def write_array_data(path, data, *, mesh, **_) -> Path:
    from .arrays import write_data
    return write_data(path, mesh, data)


def write_netcdf_data(path, data, *, mesh, kernel: Optional[str] = None, **_) -> Path:
    from .netcdf import to_xarray_data, write_netcdf
    return write_netcdf(path, to_xarray_data(mesh, data, kernel=kernel))


def write_grav3d_data(path, data, *, mesh, unit: Optional[str] = None, sigma=None, **_) -> Path:
    from .ubc import write_obs
    if np.ndim(data) == 3:
        raise InvalidInputError(f"{path}: an observation file holds one data set, got a batch of "
                                f"{np.shape(data)[0]}; write the batch as .nc, .npy or .csv")
    return write_obs(path, mesh, data, sigma=sigma, unit=unit or "m")


def _observations(obj, data, uncertainty, components) -> Observations:
    if isinstance(obj, Observations):
        return obj
    return Observations(obj, data, uncertainty, tuple(components or ("gz",)))


def write_grav3d_stations(path, obj, *, data=None, uncertainty=None, components=None, **_) -> Path:
    from .ubc import write_observations
    obs = _observations(obj, data, uncertainty, components)
    if tuple(obs.components) != ("gz",):
        raise InvalidInputError(f"{path}: a GRAV3D observation file holds gz; write {', '.join(obs.components)} "
                                "to .csv, .nc (or the tensor to .gg)")
    return write_observations(path, obs.points, obs.data, obs.uncertainty)


def write_gg3d(path, obj, *, data=None, uncertainty=None, components=None, **_) -> Path:
    from .gg3d import write_gg3d as write
    return write(path, _observations(obj, data, uncertainty, components))


def write_station_table(path, obj, *, data=None, uncertainty=None, components=None, unit: str = "m",
                        **_) -> Path:
    from .stations import write_station_table as write
    obs = _observations(obj, data, uncertainty, components)
    return write(path, obs.points, obs.data, obs.uncertainty, components=obs.components, unit=unit)
