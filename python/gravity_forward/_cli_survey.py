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

from ._cli_common import check_finite, mesh_from, refuse_input_as_output, same_file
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
    op = SurveyOperator(mesh, stations, active=active,
                        gravitational_constant=getattr(args, "gravitational_constant", "library"))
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
# invert on stations anywhere.

INVERT_FILES = ("model.den", "model.npy", "model.nc", "model.vtr", "predicted.obs", "section.png", "predicted.png")


def add_invert_options(inv: argparse.ArgumentParser) -> None:
    """--topography on ``invert``, and the survey path ahead of the gridded one."""
    inv.add_argument("--topography", type=Path, metavar="FILE",
                     help="GRAV3D topography file: cells above the surface are air (inactive, not unknowns); with "
                     "it, or with a UBC mesh and no --height, --data is a file of stations anywhere (.obs with "
                     "its datum and sigma columns, .csv, .npy, .nc)")
    gridded = inv.get_default("run")

    def run(args):
        return invert(args) if wants_invert(args) else gridded(args)
    inv.set_defaults(run=run)


def wants_invert(args) -> bool:
    """Stations anywhere: a topography file, or a UBC mesh given without an observation height."""
    if getattr(args, "topography", None) is not None:
        return True
    mesh = getattr(args, "mesh", None)
    return mesh is not None and mesh.suffix.lower() == ".msh" and getattr(args, "height", None) is None


def _noise(args, obs):
    """The data's standard deviation: --noise (SIGMA, or REL% [FLOOR]), else the station file's sigma column."""
    value = getattr(args, "noise", None)
    words = [str(v) for v in value] if isinstance(value, (list, tuple)) else ([] if value is None else [str(value)])
    if not words:
        if obs.sigma is None:
            raise InvalidInputError(f"{args.data}: carries no sigma column; give --noise SIGMA (mGal) or "
                                    "--noise REL% [FLOOR]")
        return obs.sigma

    def number(text):
        try:
            v = float(text)
        except ValueError:
            raise InvalidInputError(f"--noise {' '.join(words)}: with stations anywhere, give SIGMA (mGal) or "
                                    "REL% [FLOOR], or leave it out to use the station file's sigma") from None
        if not v >= 0 or v == float("inf"):
            raise InvalidInputError(f"--noise {' '.join(words)}: expected numbers of at least 0")
        return v
    if len(words) == 1 and not words[0].endswith("%"):
        return number(words[0])
    if len(words) in (1, 2) and words[0].endswith("%"):
        return (number(words[0][:-1]) / 100.0, number(words[1]) if len(words) == 2 else 0.0)
    return number("not a number")


def inversion_takes_operators() -> bool:
    """Whether ``gf.invert`` takes a survey operator (an inversion of one station over one cell tells)."""
    import gravity_forward as gf
    from .survey import SurveyOperator, TensorMesh
    op = SurveyOperator(TensorMesh([1.0], [1.0], [1.0]), [[0.5, 0.5, 1.0]])
    try:
        gf.invert(op, np.array([0.001]), 1.0, max_iterations=1, progress=False)
    except (AttributeError, TypeError):
        return False
    return True


def invert(args) -> int:
    """``invert`` on stations anywhere over a mesh of any widths, with air cells."""
    import gravity_forward as gf
    if not inversion_takes_operators():
        raise InvalidInputError("this build's inversion takes regular meshes with gridded data only: give a "
                                "regular mesh with --height (no --topography)")
    from .survey import read_stations, write_station_data, write_tensor_model
    from .survey.grids import write_tensor_netcdf, write_tensor_vtr
    from .survey.plots import plot_section, plot_stations
    out = Path(args.out)
    mesh = _mesh(args)
    obs = read_stations(args.data)
    if obs.data is None:
        raise InvalidInputError(f"{args.data}: holds no data column (x y z datum [sigma])")
    noise = _noise(args, obs)
    args.stations = args.data
    op = _operator(args, mesh, obs.stations, _active(args, mesh))
    for name in INVERT_FILES:
        refuse_input_as_output(out / name, data=args.data, mesh=args.mesh, topography=args.topography)
    bounds = tuple(args.bounds) if getattr(args, "bounds", None) is not None else None
    t0 = time.perf_counter()
    result = gf.invert(op, obs.data, noise, bounds=bounds, alpha=tuple(args.alpha), target=args.target,
                       beta=args.beta, max_iterations=args.max_iterations, progress=getattr(args, "progress", None))
    elapsed = time.perf_counter() - t0
    model = np.asarray(result.model, dtype=np.float64)
    out.mkdir(parents=True, exist_ok=True)
    air = None if op.active is None else ~op.active
    write_tensor_model(out / "model.den", mesh, model, active=op.active, density_unit=mesh.density_unit)
    from .fileio import write_array
    write_array(out / "model.npy", model if air is None else np.where(air, np.nan, model))
    written = ["model.den", "model.npy"]
    for name, writer in (("model.nc", write_tensor_netcdf), ("model.vtr", write_tensor_vtr)):
        try:
            writer(out / name, mesh, model, active=op.active)
            written.append(name)
        except gf.MissingDependencyError as exc:
            from ._cli_common import note
            note(f"{name} not written: {exc}")
    if isinstance(noise, tuple):  # a relative part and a floor
        sigma = noise[0] * np.abs(obs.data) + noise[1]
    else:
        sigma = np.broadcast_to(np.asarray(noise, dtype=np.float64), obs.data.shape)
    write_station_data(out / "predicted.obs", obs.stations, result.predicted, sigma)
    written.append("predicted.obs")
    if not getattr(args, "no_plot", False):
        plot_section(mesh, model, out / "section.png", active=op.active, stations=obs.stations,
                     title=f"Recovered model ({mesh.density_unit}), cells at their true widths")
        plot_stations(mesh, obs.stations, result.predicted, out / "predicted.png",
                      title=f"Predicted data at {op.n_stations} stations")
        written += ["section.png", "predicted.png"]
    peak = int(np.argmax(np.where(air, -np.inf, model) if air is not None else model))
    k, j, i = np.unravel_index(peak, mesh.shape)
    print(f"invert: {_summary(op)}")
    print(f"chi2 {result.chi2:.6g} against the target {result.target:.6g}, {result.iterations} iterations, "
          f"{elapsed:.2f} s; " + ("converged" if result.converged else "not converged") + f": {result.message}")
    print(f"peak {model[k, j, i]:.4g} {mesh.density_unit} at easting {mesh.x[i]:.10g}, northing {mesh.y[j]:.10g}, "
          f"elevation {mesh.elevations[k]:.10g} {mesh.unit}")
    print(f"written to {out}: {', '.join(written)}")
    return 0
