"""``plot`` and ``convert``: maps of data (and models), and files from one format to another."""

from __future__ import annotations

from pathlib import Path


from ..errors import GravityForwardError
from . import station_plot
from .common import (UsageError, check_output, check_suffix, mesh_from, model_order, note, refuse_input_as_output,
                     same_file, tensor_mesh_of)
from .requests import ConvertRequest, PlotRequest


def cmd_plot(req: PlotRequest) -> int:
    check_suffix(req.out, (".png",), "map")
    refuse_input_as_output(req.out, data=req.data, model=req.model, mesh=req.mesh.mesh,
                           topography=req.air.topography)
    if req.model is not None:
        mesh = tensor_mesh_of(req.mesh, [req.model])
        if mesh is not None:
            return station_plot.plot_model(req, mesh)
    if station_plot.wanted(req):
        return station_plot.plot(req)
    from ..formats import load_data, load_model
    from ..plot import plot_map
    order = model_order(req.model_order, req.mesh.mesh, req.model)
    try:
        _refuse_model_as_data(req.data)
        given = mesh_from(req.mesh, carriers=[req.data, req.model])
        data, mesh = load_data(req.data, given, index=req.index)
    except GravityForwardError:   # not gridded data: stations anywhere, mapped where they stand
        done = station_plot.instead_of(req)
        if done is None:
            raise
        return done
    model = None
    if req.model is not None:
        model, mesh = load_model(req.model, mesh, density_unit=req.mesh.density_unit, order=order)
    elif req.layer is not None or req.section_y is not None:
        raise UsageError("--layer and --section-y need --model")
    if data.ndim == 3:  # a batch in a netCDF file, no --index: its first data set
        data = data[0]
    plot_map(mesh, data, path=req.out, model=model, layer=req.layer, section_y=req.section_y,
             title=req.title, stations=True if req.stations else None)
    print(f"map written to {req.out}")
    return 0


def _refuse_model_as_data(path: Path) -> None:
    """A model file given where data are expected: say so, and where it goes."""
    from ..formats import UBC_MODEL_SUFFIXES, VTK_SUFFIXES, read_netcdf
    suffix = path.suffix.lower()
    if suffix == ".nc":
        holds_model = path.is_file() and read_netcdf(path)[0] == "model"
    else:
        holds_model = suffix in UBC_MODEL_SUFFIXES + VTK_SUFFIXES  # files that hold only models
    if holds_model:
        raise UsageError(f"{path} holds a density model (nz, ny, nx), not data: give it with --model "
                         f"beside a data file ('plot DATA --model {path} --out MAP.png'), or compute its "
                         f"data first ('forward --model {path} --out DATA.nc')")


def _kind_of(path: Path, out: Path) -> str:
    """What a convert input holds: 'model' or 'data'."""
    from ..formats import read_netcdf
    s, o = path.suffix.lower(), out.suffix.lower()
    if s in (".den", ".mod", ".vtr", ".vti", ".txt"):
        return "model"
    if s in (".obs", ".csv") or o in (".obs", ".csv"):
        return "data"
    if s == ".nc":
        return read_netcdf(path)[0]
    if s == ".npy" and o in (".nc", ".npy"):
        from ..fileio import _load_npy
        return "data" if _load_npy(path).ndim == 2 else "model"
    return "model"


def cmd_convert(req: ConvertRequest) -> int:
    from .. import formats as fm
    src, dst = req.input, req.output
    for given_path in (src, req.mesh.mesh):
        if given_path is not None and same_file(dst, given_path):
            raise UsageError(f"{dst}: the output is the input {given_path}; write to another file so that "
                             "the input is kept")
    out_suffix = dst.suffix.lower()
    allowed = tuple(dict.fromkeys(fm.MODEL_SUFFIXES + fm.DATA_SUFFIXES + (".msh",)))
    check_output(dst)
    if _station_file(src) and (not req.mesh.given or (req.mesh.is_ubc_file and req.mesh.height is None)):
        return convert_stations(req)
    if _kind_of(src, dst) == "model":
        mesh = tensor_mesh_of(req.mesh, [src])
        if mesh is not None:
            return convert_on_tensor_mesh(req, mesh)
    check_suffix(dst, allowed, "output")
    given = mesh_from(req.mesh, carriers=[src])
    if out_suffix == ".msh":
        fm.save_mesh(dst, given)
        print(f"mesh {given.describe()} written to {dst}")
        return 0
    kind = _kind_of(src, dst)
    if kind == "data":
        if out_suffix not in fm.DATA_SUFFIXES:
            raise UsageError(f"{src} holds data; data are written as {', '.join(fm.DATA_SUFFIXES)}, "
                             f"not '{dst.suffix}'")
        data, mesh = fm.load_data(src, given)  # .obs coordinates in metres, the format's convention
        sigma = fm.read_obs(src, mesh)[1] if src.suffix.lower() == ".obs" else None
        if sigma is not None and out_suffix == ".obs":
            fm.write_obs(dst, mesh, data, sigma=sigma)
        else:
            fm.save_data(dst, mesh, data)
            if sigma is not None:
                note(f"warning: the sigma column of {src} is not carried into {dst} (a {out_suffix} data file "
                      "holds no sigma); convert to .obs to keep it")
        what = f"{data.shape[0]} data sets" if data.ndim == 3 else "data"
        print(f"{what} on {mesh.describe()}: written to {dst}")
        return 0
    if out_suffix not in fm.MODEL_SUFFIXES:
        raise UsageError(f"{src} holds a model; a model is written as {', '.join(fm.MODEL_SUFFIXES)}, "
                         f"not '{dst.suffix}'")
    model, mesh = fm.load_model(src, given, density_unit=req.mesh.density_unit,
                                order=model_order(req.model_order, req.mesh.mesh, src))
    fm.save_model(dst, mesh, model)
    unit = fm.UBC_DENSITY if out_suffix in fm.UBC_MODEL_SUFFIXES else mesh.density_unit
    print(f"model on {mesh.describe()}: written to {dst} (densities in {unit})")
    return 0


# ----------------------------------------------------------------------------
# Meshes of any widths (padding) and station files: through the tensor mesh and the station readers.


def _station_file(path: Path) -> bool:
    """A file of stations anywhere by its suffix, when no mesh says it holds gridded data."""
    from ..formats import suffixes
    return path.suffix.lower() in suffixes("stations") and path.suffix.lower() not in (".nc", ".npy")


def convert_on_tensor_mesh(req: ConvertRequest, mesh) -> int:
    """A model on a mesh of any widths, air kept: .den/.mod (-99999 on air), .npy, .nc, .vtr (NaN on air), .txt."""
    from .common import air_cells
    from .stations import MODEL_OUT_SUFFIXES, read_model, write_model_file
    src, dst = req.input, req.output
    if dst.suffix.lower() == ".msh":
        raise UsageError(f"{dst}: the mesh is {req.mesh.mesh} already; copy it (a .msh output is written from "
                         "a regular mesh's options)")
    check_suffix(dst, MODEL_OUT_SUFFIXES, "model output")
    model = read_model(src, mesh, req.air.air, req.model_order)
    cells = air_cells(req.air, mesh, model)
    write_model_file(dst, mesh, model, cells.mass_or_none)
    air = int(cells.air.sum())
    unit = "g/cm^3" if dst.suffix.lower() in (".den", ".mod") else mesh.density_unit
    print(f"model on {mesh.describe()}: written to {dst} (densities in {unit}"
          f"{f'; {air} of {mesh.n_cells} cells air' if air else ''})")
    return 0


def convert_stations(req: ConvertRequest) -> int:
    """A station file to another station format: positions, data and sigma as they are."""
    from .. import formats
    src, dst = req.input, req.output
    check_suffix(dst, formats.suffixes("stations"), "station")
    obs = formats.read(src, "stations")
    formats.write(dst, "stations", obs)
    what = "data" if tuple(obs.components) == ("gz",) else f"{', '.join(obs.components)} data"
    held = "" if obs.data is None else f" with their {what}{' and uncertainties' if obs.sigma is not None else ''}"
    print(f"{len(obs.points)} stations{held}: written to {dst}")
    return 0
