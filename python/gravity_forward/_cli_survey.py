"""The command line for surveys as measured: ``forward`` and ``adjoint`` with ``--stations``.

The mesh comes from a UBC-GIF ``.msh`` file of any widths (or the regular
mesh options), the model from a UBC model (``-99999`` marks air) or a
``.npy`` array (NaN marks air), the stations from ``.obs``, ``.csv``,
``.npy`` or ``.nc``, and ``--topography`` (a GRAV3D topography file) makes
the cells above the surface air. Results: data at the stations
(``.obs .csv .npy .nc``) or a model (``.npy``, ``.den``/``.mod`` with -99999
on air, ``.txt``).
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import numpy as np

from ._cli_common import check_finite, mesh_from, note, refuse_input_as_output, same_file
from .errors import InvalidInputError

MODEL_OUT_SUFFIXES = (".npy", ".den", ".mod", ".txt", ".vtr", ".nc")
UBC_MODELS = (".den", ".mod")


def add_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("stations anywhere",
                             "stations at their own positions and elevations over a mesh of any widths")
    g.add_argument("--stations", type=Path, metavar="FILE",
                   help="stations: .obs (GRAV3D: count, then x y z [datum [sigma]]), .csv (easting, northing, "
                   "elevation[, data[, sigma]]), .npy (n, 3..5) or .nc; with it --mesh may be a UBC mesh of "
                   "any widths")
    g.add_argument("--topography", type=Path, metavar="FILE",
                   help="GRAV3D topography file (count, then x y z): cells above the surface are air")
    g.add_argument("--plot", type=Path, metavar="PNG",
                   help="with --stations: a map of the result at the stations (forward) or a section of it "
                   "through its largest value (adjoint), in real coordinates")


def wanted(args) -> bool:
    return getattr(args, "stations", None) is not None


def _check_out(path: Path, allowed, what: str) -> None:
    if path.suffix.lower() not in allowed:
        raise InvalidInputError(f"{path}: unknown {what} file type '{path.suffix or '(none)'}'; expected "
                                f"{', '.join(allowed)}")


def _check_plot(args) -> None:
    if args.plot is None:
        return
    _check_out(args.plot, (".png",), "picture")
    if same_file(args.plot, args.out):
        raise InvalidInputError(f"--plot {args.plot} is the --out file; give the picture a name of its own")
    refuse_input_as_output(args.plot, model=getattr(args, "model", None), mesh=args.mesh, stations=args.stations,
                           data=getattr(args, "data", None), topography=args.topography)


def _mesh(args):
    from .survey import TensorMesh, read_tensor_mesh
    if args.mesh is not None and args.mesh.suffix.lower() == ".msh":
        if args.height is not None:
            raise InvalidInputError("--height does not go with --stations: each station has its own elevation")
        return read_tensor_mesh(args.mesh, unit=args.unit or "m", density_unit=args.density_unit or "g/cm^3")
    if args.height is None:
        args.height = 0.0  # the regular options' observation height: unused with stations
    return TensorMesh.from_mesh(mesh_from(args))


def _model(path: Path, mesh):
    from .survey import read_tensor_model
    s = path.suffix.lower()
    if s in UBC_MODELS:
        return read_tensor_model(path, mesh, density_unit=mesh.density_unit)
    if s == ".npy":
        try:
            values = np.load(path, allow_pickle=False)
        except (OSError, ValueError) as exc:
            raise InvalidInputError(f"{path}: cannot be read as a numpy array ({exc})") from None
        values = np.asarray(values, dtype=np.float64)
        if values.shape not in (mesh.shape, (mesh.n_cells,)):
            raise InvalidInputError(f"{path}: holds an array of shape {values.shape}; expected {mesh.shape} "
                                    f"(nz, ny, nx) for the {mesh.nx} x {mesh.ny} x {mesh.nz} mesh: a model for "
                                    "another mesh?")
        return values.reshape(mesh.shape)
    raise InvalidInputError(f"{path}: unknown model file type '{path.suffix or '(none)'}'; with --stations "
                            "expected .den, .mod (UBC-GIF, -99999 for air) or .npy (NaN for air)")


def _active(args, mesh, model=None):
    from .survey import active_from_model, active_from_topography, read_topography
    active = active_from_model(model) if model is not None else None
    if args.topography is not None:
        below = active_from_topography(mesh, read_topography(args.topography))
        active = below if active is None else np.logical_and(active, below)
    return active


# Stations all farther than this many times the mesh's width from its footprint
# belong to another place (another mesh, or coordinates in another system).
_ANOTHER_PLACE = 10.0


def _operator(args, mesh, stations, active):
    from .survey import SurveyOperator
    op = SurveyOperator(mesh, stations, active=active,  # the command checks and prints its own (warn=False)
                        gravitational_constant=getattr(args, "gravitational_constant", "library"), warn=False)
    width = max(mesh.extent[0], mesh.extent[1])
    nearest = float(op.outside_distances().min())
    if nearest > _ANOTHER_PLACE * width:
        raise InvalidInputError(f"{args.stations}: every station lies {nearest:.6g} {mesh.unit} or more outside the "
                                f"mesh's footprint ({width:.6g} {mesh.unit} across): stations for another mesh, or "
                                "coordinates in another system?")
    return op


def _summary(op) -> str:
    m = op.mesh
    n_active = m.n_cells if op.active is None else int(op.active.sum())
    return f"{op.describe_stations()} over {m.describe()} ({n_active} of {m.n_cells} cells active)"


def forward(args, check_density=None) -> int:
    """``forward --stations``: data at the stations of a model on the mesh."""
    from .survey import read_stations, write_station_data
    from .survey.stations import STATION_SUFFIXES
    _check_out(args.out, STATION_SUFFIXES, "data")
    _check_plot(args)
    mesh = _mesh(args)
    model = _model(args.model, mesh)
    if check_density is not None:
        check_density(args.model, np.nan_to_num(model), mesh.density_unit)
    active = _active(args, mesh, model)
    obs = read_stations(args.stations)
    op = _operator(args, mesh, obs.stations, active)
    t0 = time.perf_counter()
    data = op.forward(model if active is None else np.where(active, model, 0.0), threads=args.threads,
                      progress=args.progress)
    elapsed = time.perf_counter() - t0
    check_finite(data, "data", args)
    write_station_data(args.out, obs.stations, data)
    if args.plot is not None:
        from .survey.plots import plot_stations
        plot_stations(mesh, obs.stations, data, args.plot, title=f"Forward of {args.model.name} at {len(data)} stations")
    print(f"forward of {args.model}: {_summary(op)}; data written to {args.out} ({elapsed:.3f} s)")
    return 0


def _write_model(path: Path, mesh, model, active) -> None:
    from ._cli_operators import write_model
    from .survey import write_tensor_model
    s = path.suffix.lower()
    if s in UBC_MODELS:
        write_tensor_model(path, mesh, model, active=active, density_unit=mesh.density_unit)
        return
    if s in (".vtr", ".nc"):
        from .survey.grids import write_tensor_model_file
        write_tensor_model_file(path, mesh, model, active=active)
        return
    write_model(path, mesh, model)


def adjoint(args) -> int:
    """``adjoint --stations``: A^T d of the data at the stations, as a model on the mesh."""
    from .survey import read_stations
    _check_out(args.out, MODEL_OUT_SUFFIXES, "model")
    _check_plot(args)
    mesh = _mesh(args)
    obs = read_stations(args.stations)
    data = obs.data
    if args.data is not None:
        data = read_stations(args.data).data
        if data is None or data.size != len(obs.stations):
            raise InvalidInputError(f"{args.data}: expected one datum for each of the {len(obs.stations)} "
                                    f"stations of {args.stations}")
    if data is None:
        raise InvalidInputError(f"{args.stations}: holds no data column; give the data with --data FILE or in "
                                "the station file (x y z datum)")
    op = _operator(args, mesh, obs.stations, _active(args, mesh))
    t0 = time.perf_counter()
    model = op.adjoint(data, threads=args.threads, progress=args.progress)
    elapsed = time.perf_counter() - t0
    check_finite(model, "adjoint", args)
    _write_model(args.out, mesh, model, op.active)
    if args.plot is not None:
        from .survey.plots import plot_section
        plot_section(mesh, model, args.plot, active=op.active, stations=obs.stations)
    print(f"adjoint: {_summary(op)}; {args.out} ({elapsed:.3f} s)")
    return 0


# ----------------------------------------------------------------------------
# invert on stations anywhere: what this survey supplies to the inversion's one flow (_cli_invert).


def add_invert_options(inv: argparse.ArgumentParser) -> None:
    """--topography on ``invert``."""
    inv.add_argument("--topography", type=Path, metavar="FILE",
                     help="GRAV3D topography file: cells above the surface are air (inactive, not unknowns); with "
                     "it, or with a UBC mesh and no --height, --data is a file of stations anywhere (.obs with "
                     "its datum and sigma columns, .csv, .npy, .nc)")


def wants_invert(args) -> bool:
    """Stations anywhere: a topography file, or a UBC mesh given without an observation height."""
    if getattr(args, "topography", None) is not None:
        return True
    mesh = getattr(args, "mesh", None)
    return mesh is not None and mesh.suffix.lower() == ".msh" and getattr(args, "height", None) is None


def _refuse_gridded_only(args) -> None:
    """Options that choose how a kernel table computes have no meaning for stations anywhere: refused."""
    if args.method != "auto":
        raise InvalidInputError(f"--method {args.method} chooses the products of gridded data on a regular mesh; "
                                "stations anywhere always use the accurate sums: leave --method out")
    if args.kernel != "accurate":
        raise InvalidInputError(f"--kernel {args.kernel} is the kernel table's; stations anywhere always use the "
                                "accurate sums: leave --kernel out")
    if getattr(args, "model_order", None) is not None:
        raise InvalidInputError("--model-order is for text models; with stations anywhere the reference model is "
                                "a UBC model (.den, .mod) or .npy")


def _station_noise(args, obs):
    """--noise as the inversion reads it (SIGMA or (relative, floor)), else the station file's sigma column."""
    if args.noise is None:
        if obs.sigma is None:
            raise InvalidInputError(f"{args.data}: carries no sigma column; give --noise SIGMA (mGal) or "
                                    "--noise REL% [FLOOR]")
        return obs.sigma
    if isinstance(args.noise, Path):
        raise InvalidInputError(f"--noise {args.noise}: with stations anywhere give SIGMA (mGal) or REL% [FLOOR], "
                                "or leave it out to use the station file's sigma column")
    return args.noise


def _reference(args, mesh):
    """--reference: a number, or a model on the mesh (air, -99999 or NaN, is no unknown: read as 0)."""
    if args.reference is None or not isinstance(args.reference, Path):
        return args.reference
    model = _model(args.reference, mesh)
    return np.nan_to_num(model, nan=0.0)


class StationSurvey:
    """Stations anywhere over a tensor mesh with air cells, as the inversion's flow takes a survey.

    Models go out on the mesh: ``model.den`` with -99999 on air, ``model.npy``,
    ``model.nc`` and ``model.vtr`` with NaN there; the predicted data as
    ``predicted.obs`` at the stations, with the sigma used.
    """

    def __init__(self, args, mesh, op, stations):
        self.args, self.mesh, self.stations = args, mesh, stations
        self.op = op  # invert passes --threads to every product
        self.active = op.active
        self.heading = f"invert: {_summary(op)}"

    def result_files(self, stage: Path, model, data, predicted, sigma) -> list:
        from .fileio import write_array
        from .survey import write_tensor_model
        from .survey.grids import write_tensor_netcdf, write_tensor_vtr
        from .plot import MissingDependencyError
        write_tensor_model(stage / "model.den", self.mesh, model, active=self.active,
                           density_unit=self.mesh.density_unit)
        write_array(stage / "model.npy", model if self.active is None else np.where(self.active, model, np.nan))
        written = ["model.den", "model.npy"]
        for name, writer in (("model.nc", write_tensor_netcdf), ("model.vtr", write_tensor_vtr)):
            try:
                writer(stage / name, self.mesh, model, active=self.active)
            except (MissingDependencyError, ImportError) as exc:
                note(f"warning: {name} not written: {exc}")
                continue
            written.append(name)
        from .survey import write_station_data
        write_station_data(stage / "predicted.obs", self.stations, predicted, sigma)
        return written + ["predicted.obs"]

    def mesh_record(self) -> dict:
        m = self.mesh
        return dict(nx=m.nx, ny=m.ny, nz=m.nz, hx=m.hx.tolist(), hy=m.hy.tolist(), hz=m.hz.tolist(),
                    origin=list(m.origin), top=m.top, unit=m.unit, density_unit=m.density_unit,
                    stations=int(len(self.stations)),
                    active_cells=int(m.n_cells if self.active is None else self.active.sum()))

    def pictures(self, stage: Path, data, result, bounds, true_model) -> list:
        from .plots.survey import plot_body_sections, plot_station_fit, plot_stations
        from .survey import read_topography
        topography = None if getattr(self.args, "topography", None) is None else read_topography(self.args.topography)
        plot_body_sections(self.mesh, result.model, stage / "section.png", active=self.active, topography=topography,
                           stations=self.stations, bounds=bounds)
        plot_station_fit(self.mesh, self.stations, data, result.predicted, result.noise, stage / "data.png",
                         chi2=result.chi2, target=result.target)
        plot_stations(self.mesh, self.stations, result.predicted, stage / "predicted.png",
                      title=f"Predicted data at {len(self.stations)} stations")
        return ["section.png", "data.png", "predicted.png"]


def invert_inputs(args):
    """``invert`` on stations anywhere: (survey, data, noise, reference) for the inversion's flow."""
    from .survey import read_stations
    _refuse_gridded_only(args)
    mesh = _mesh(args)
    obs = read_stations(args.data)
    if obs.data is None:
        raise InvalidInputError(f"{args.data}: holds no data column (x y z datum [sigma])")
    noise = _station_noise(args, obs)
    args.stations = args.data
    op = _operator(args, mesh, obs.stations, _active(args, mesh))
    return StationSurvey(args, mesh, op, obs.stations), obs.data, noise, _reference(args, mesh)
