"""The ``invert`` and ``invert-demo`` subcommands of the command line."""

from __future__ import annotations

import contextlib
import json
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from ..errors import GravityForwardError
from .common import (DEMO_CELL, DEMO_DENSITY, DEMO_HEIGHT, INTERRUPTED, TERMINATED, Terminated, UsageError,
                     constant_note, demo_model, gridded_products_only, mesh_from, model_order, note,
                     refuse_input_as_output, table_from, warn)
from .names import DEMO_BOUNDS, DEMO_NOISE, DEMO_SEED  # noqa: F401 - the demo's, as tools and benchmarks read them
from .options import value_or_file

if TYPE_CHECKING:
    from .requests import InvertDemoRequest, InvertRequest


class ComponentNoise(tuple):
    """--noise with one sigma per component, in the order of --components (mGal or Eotvos, each its own)."""

    def sigma(self, shape) -> np.ndarray:
        """The sigma of every datum of data stacked (k, ...) in ``shape``."""
        values = np.asarray(self, dtype=np.float64).reshape((len(self),) + (1,) * (len(shape) - 1))
        return np.array(np.broadcast_to(values, shape))


def _noise_words(words, components=("gz",)):
    """--noise as given: SIGMA, FILE, REL% or REL% FLOOR (a relative part and a floor in mGal); with several
    components, also one SIGMA per component in their order.

    Returns a number, a Path, a tuple (relative, floor) or a :class:`ComponentNoise`.
    """
    if words is None:
        return None
    k = len(components)
    if k > 1 and len(words) > 1:
        if len(words) != k:
            raise UsageError(f"--noise: {len(words)} values for the {k} components {' '.join(components)}; expected "
                             f"one sigma per component in the order of --components ({k} values), or one value")
        values = []
        for c, text in zip(components, words):
            unit = "mGal" if len(c) == 2 else "Eotvos"
            try:
                v = float(text)
            except ValueError:
                raise UsageError(f"--noise: {text!r} for {c} is not a sigma in {unit}; with several components "
                                 "--noise takes one number per component") from None
            if not (np.isfinite(v) and v > 0):
                raise UsageError(f"--noise: the sigma of {c} must be above 0 {unit}, got {text!r}")
            values.append(v)
        return ComponentNoise(values)
    if len(words) > 2:
        raise UsageError(f"--noise takes SIGMA, FILE, REL% or REL% FLOOR, got {len(words)} values")

    def fraction(text):
        t = text.strip()
        try:
            v = float(t[:-1]) / 100.0 if t.endswith("%") else float(t)
        except ValueError:
            raise UsageError(f"--noise: {text!r} is not a relative noise; expected a percentage like 2% "
                             "or a fraction like 0.02") from None
        if not (np.isfinite(v) and v >= 0):
            raise UsageError(f"--noise: the relative noise must be zero or more, got {text!r}")
        return v

    if len(words) == 2:
        try:
            floor = float(words[1])
        except ValueError:
            raise UsageError(f"--noise: the floor {words[1]!r} is not a number of mGal") from None
        if not (np.isfinite(floor) and floor >= 0):
            raise UsageError(f"--noise: the floor must be zero or more mGal, got {words[1]!r}")
        return (fraction(words[0]), floor)
    text = words[0]
    if text.strip().endswith("%"):
        return (fraction(text), 0.0)
    return value_or_file(text)


def _read_data(path, mesh):
    from ..formats import load_data
    return np.asarray(load_data(path, mesh)[0], dtype=np.float64)


def _carried_sigma(path: Path, mesh):
    """The standard deviations a data file carries: a GRAV3D sigma column or a netCDF 'sigma' variable."""
    s = path.suffix.lower()
    if s == ".obs":
        from ..formats import read_obs
        return read_obs(path, mesh)[1]
    if s == ".nc":
        from ..formats.netcdf import _netcdf_engine, _xarray
        xr = _xarray()
        with xr.open_dataset(path, engine=_netcdf_engine()) as ds:
            for name in SIGMA_VARIABLES:
                if name in ds.data_vars:
                    values = np.asarray(ds[name].values, dtype=np.float64)
                    if values.shape != mesh.data_shape:
                        raise GravityForwardError(f"{path}: its '{name}' variable has shape {values.shape}; "
                                                  f"expected the data's {mesh.data_shape}")
                    return values
    return None


#: netCDF variables read as the data's standard deviations, in mGal.
SIGMA_VARIABLES = ("sigma", "uncertainty")


def _read_noise(value, mesh, data_path=None):
    """sigma per datum, a number, or (relative, floor); None: what the data file carries."""
    if value is None:
        sigma = None if data_path is None else _carried_sigma(Path(data_path), mesh)
        if sigma is None:
            raise UsageError(f"{data_path}: carries no sigma (a GRAV3D fifth column or a netCDF 'sigma' "
                             "variable); give --noise SIGMA, --noise FILE or --noise REL% FLOOR")
        return sigma
    if isinstance(value, Path):
        return _read_data(value, mesh)
    return value


def _read_reference(value, mesh, req: InvertRequest):
    """A reference model read in its file's own order and converted to the mesh's density unit."""
    from ..formats import convert_density, load_model
    if isinstance(value, Path):
        model, found = load_model(value, mesh, density_unit=req.mesh.density_unit,
                                  order=model_order(req.model_order, req.mesh.mesh, value))
        model = convert_density(model, found.density_unit, mesh.density_unit)
        return np.asarray(model, dtype=np.float64).reshape(mesh.model_shape)
    return value


class GriddedSurvey:
    """Gridded data on a regular mesh, seen through a kernel table: what the inversion needs of a survey.

    A survey supplies ``mesh`` and ``op`` (the operator ``gf.invert`` takes),
    ``heading`` (a line printed before the run, or None) and the writers of
    its results for that mesh: ``result_files`` (the model and the
    predicted data) and ``pictures``, each writing into the staging folder and returning the
    names written, and ``mesh_record`` for summary.json. The stations
    path (``stations.StationSurvey``) supplies the same.
    """

    heading = None
    products = None  # what the operator says of its products, for summary.json (the stations path's)
    active = None    # every cell of a regular mesh is an unknown

    def __init__(self, mesh, table, ubc_mesh: bool = False):
        self.mesh, self.op, self.ubc_mesh = mesh, table, ubc_mesh

    def result_files(self, stage: Path, model, data, predicted, sigma) -> list:
        written = []
        for name, array in (("model.npy", model), ("predicted.npy", predicted),
                            ("residual.npy", np.asarray(data) - predicted)):
            with _atomic_output(stage / name) as f:
                np.save(f, array)
            written.append(name)
        return written + _write_model_files(stage, self.mesh, model, self.ubc_mesh)

    def mesh_record(self) -> dict:
        m = self.mesh
        return dict(nx=m.nx, ny=m.ny, nz=m.nz, dx=m.dx, dy=m.dy, dz=m.dz, height=m.height,
                    origin=list(m.origin), top=m.top, unit=m.unit, density_unit=m.density_unit)

    def pictures(self, stage: Path, data, result, bounds, true_model) -> list:
        from .. import inversion_plots as pl
        m, unit = self.mesh, self.mesh.unit
        with _atomic_output(stage / "data.png") as f:
            pl.plot_data_fit(m, data, result.predicted, result.noise, f, chi2=result.chi2,
                             target=result.target, unit=unit)
        with _atomic_output(stage / "model.png") as f:
            pl.plot_model(m, result.model, f, true_model=true_model, unit=unit, bounds=bounds)
        return ["data.png", "model.png"]


class GriddedComponentsSurvey(GriddedSurvey):
    """Gridded data of several components on a regular mesh (the components' kernel tables stacked): the
    model files as for gz, the predicted data as ``predicted.csv`` at the grid's points (a column per
    component, with the sigma used) and ``residual.csv``, as the stations path writes them."""

    def __init__(self, mesh, op, ubc_mesh: bool = False):
        super().__init__(mesh, op, ubc_mesh)
        self.components = tuple(op.components)
        self.products = op.describe()
        self.heading = f"invert: {', '.join(self.components)} on {mesh.describe()}\nproducts: {self.products}"
        self.points = op.survey.points * (1000.0 if mesh.unit == "km" else 1.0)   # station files hold metres

    def result_files(self, stage: Path, model, data, predicted, sigma) -> list:
        from .. import formats
        from .stations import unstacked, write_residuals
        written = []
        with _atomic_output(stage / "model.npy") as f:
            np.save(f, model)
        sigma = np.broadcast_to(np.asarray(sigma, dtype=np.float64), np.shape(predicted))
        formats.write(stage / "predicted.csv", "stations", self.points, data=unstacked(predicted, self.components),
                      uncertainty=unstacked(sigma, self.components), components=self.components)
        write_residuals(stage / "residual.csv", self.points, data, predicted, sigma, self.components)
        written += ["model.npy", "predicted.csv", "residual.csv"]
        return written + _write_model_files(stage, self.mesh, model, self.ubc_mesh)

    def pictures(self, stage: Path, data, result, bounds, true_model) -> list:
        from .. import inversion_plots as pl
        from ..plots.survey import plot_components
        from .stations import unstacked
        m = self.mesh
        with _atomic_output(stage / "model.png") as f:
            pl.plot_model(m, result.model, f, true_model=true_model, unit=m.unit, bounds=bounds)
        figure = plot_components(self.points, unstacked(result.predicted, self.components), self.components,
                                 title="Predicted data")
        with _atomic_output(stage / "predicted.png") as f:
            figure.savefig(f, format="png")
        return ["model.png", "predicted.png"]


def _gridded_components_inputs(req):
    """``invert --components`` on a regular mesh's grid: (survey, data (k, ny, nx), noise, reference)."""
    from . import stations
    from .common import grid_components_data, grid_components_operator
    gridded_products_only(req.products, components=True)
    mesh = mesh_from(req.mesh)
    components, data, sigma = grid_components_data(mesh, req.data, req.products)
    if isinstance(req.noise, ComponentNoise):
        noise = req.noise.sigma(data.shape)
    else:
        noise = stations._station_noise(req, sigma, components)
    reference = None if req.reference is None else _read_reference(req.reference, mesh, req)
    op = grid_components_operator(mesh, req.products, components)
    survey = GriddedComponentsSurvey(mesh, op, ubc_mesh=req.mesh.is_ubc_file)
    return survey, data, noise, reference


def _atomic_output(path: Path):
    from .._atomic import atomic_output  # a file that fails part way leaves nothing in the set
    return atomic_output(path)


def _invert_options(req) -> dict:
    """The inversion's keywords from a request (the products' choices are the operator's, made before)."""
    inv = req.inversion
    return dict(weighting=inv.weighting, alpha=tuple(inv.alpha), norms=None if inv.norms is None else tuple(inv.norms),
                target=inv.target, method=req.products.method or "auto", max_iterations=inv.max_iterations,
                beta=inv.beta, threads=req.products.threads, depth_z0=inv.depth_z0,
                warn=False)  # the command prints the recovered model's checks itself


def _run(req, survey, data, noise, *, bounds, reference, true_model=None):
    """Invert, then write every output; returns (result, files written, exit status)."""
    from .._atomic import check_output_folder
    from ..inversion import InversionInterrupted, invert
    out = Path(req.out)
    check_output_folder(out, OUTPUT_FILES, replace=req.replace)
    options = _invert_options(req)
    # The folder first, so that one that cannot be made fails before the work, not after it.
    created = not out.exists()
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise GravityForwardError(f"{exc.filename or out}: cannot be written ({exc.strerror or exc})") from None
    status = 0
    try:
        result = invert(survey.op, data, noise, bounds=bounds, reference=reference, **options)
    except InversionInterrupted as stop:
        # SIGTERM reaches the inversion as the KeyboardInterrupt it stops on.
        result, status = stop.result, (TERMINATED if isinstance(stop.__context__, Terminated) else INTERRUPTED)
    except BaseException:
        if created:
            with contextlib.suppress(OSError):
                out.rmdir()  # only if still empty
        raise
    written = write_outputs(out, survey, data, result, req, true_model=true_model, bounds=bounds,
                            terminated=status == TERMINATED)
    return result, written, status


def write_outputs(out: Path, survey, data, result, req, *, true_model=None, bounds=None, terminated=False):
    """The model, the predicted data, summary.json and the pictures, as one set.

    The set replaces the one an earlier run left in ``out`` as a whole: the
    files are made aside and moved in together once all are complete, and
    members this run does not write (the pictures with --no-plot, the files
    of the other kind of survey) are removed; a run that fails leaves the
    earlier set as it was. Other files in ``out`` are left alone.
    """
    from .._atomic import output_set
    try:
        with output_set(out, OUTPUT_FILES, complete=not result.interrupted, replace=req.replace) as stage:
            names = _write_outputs(stage, survey, data, result, req, true_model, bounds, terminated)
    except OSError as exc:
        where = exc.filename or out
        raise GravityForwardError(f"{where}: cannot be written ({exc.strerror or exc})") from None
    return [stage.destination / name for name in names]


def _write_outputs(out: Path, survey, data, result, req, true_model, bounds=None, terminated=False):
    from ..inversion import model_summary
    model = np.asarray(result.model, dtype=np.float64)
    written = survey.result_files(out, model, np.asarray(data, dtype=np.float64), result.predicted, result.noise)
    summary = result.summary()
    summary["model_summary"] = model_summary(survey.mesh, model)
    inv = req.inversion
    summary.update(mesh=survey.mesh_record(), gravitational_constant=req.products.gravitational_constant,
                   weighting=inv.weighting, alpha=list(inv.alpha), time=result.seconds)
    if survey.products:
        summary["operator"] = survey.products  # what ran and why, beside the product counts
    if result.interrupted:
        summary["note"] = (f"stopped by {'SIGTERM' if terminated else 'Ctrl-C'}: the model is the last complete iterate, "
                           f"after {result.iterations} iteration(s)")
    with _atomic_output(out / "summary.json") as f:
        f.write((json.dumps(summary, indent=2) + "\n").encode("utf-8"))
    written.append("summary.json")
    if not inv.no_plot:
        from ..plot import MissingDependencyError
        try:
            written += survey.pictures(out, data, result, bounds, true_model)
            if result.history:
                from .. import inversion_plots as pl
                with _atomic_output(out / "convergence.png") as f:
                    pl.plot_convergence(result.history, result.target, f)
                written.append("convergence.png")
        except MissingDependencyError as exc:
            note(f"warning: no pictures written: {exc}")
    return written


def _write_model_files(out: Path, mesh, model, ubc_mesh: bool) -> list:
    """The model in the mesh's formats beside .npy: .nc and .vtr, and .den beside a UBC-GIF mesh.

    A format whose package is missing is skipped with a warning; the others are written.
    """
    from ..formats import save_model
    names = ["model.nc", "model.vtr"]
    if ubc_mesh:
        names.insert(0, "model.den")
    written = []
    for name in names:
        try:
            save_model(out / name, mesh, model)
        except ImportError as exc:
            note(f"warning: {name} not written: {exc}")
            continue
        written.append(name)
    return written


def _print_model_summary(mesh, model) -> None:
    from ..inversion import describe_summary, model_summary
    for line in describe_summary(model_summary(mesh, model)):
        print(line)


def _report(result, written, status, mesh=None) -> None:
    print(f"chi2 {result.chi2:.6g} against the target {result.target:.6g} (ratio "
          f"{result.chi2 / result.target:.3f}), beta {result.beta:.4g}, {result.iterations} iterations, "
          f"{result.products['forward']} forward and {result.products['adjoint']} adjoint products, "
          f"{result.seconds:.2f} s")
    print(("converged: " if result.converged else "not converged: ") + result.message)
    if len(result.chi2_components) > 1:   # a joint inversion: each component's own share of chi2
        print("chi2 by component: " + ", ".join(f"{c} {v:.6g}" for c, v in result.chi2_components.items()))
    if result.irls_iterations:
        print(f"norms (p_s, p_x, p_y, p_z) = ({', '.join(f'{p:g}' for p in result.norms)}): "
              f"{result.irls_iterations} IRLS iterations from the L2 model at the target")
    if mesh is not None:
        _print_model_summary(mesh, result.model)
    print("wrote: " + ", ".join(str(p) for p in written))
    if status in (INTERRUPTED, TERMINATED):
        note(f"{'terminated' if status == TERMINATED else 'interrupted'}: kept the last complete iterate "
             f"({result.iterations} iteration(s)) in {written[0].parent}")


#: Every file of an inversion's output set, of gridded data and of stations anywhere alike: a run
#: removes the members it did not write, so that a folder never mixes the results of two runs.
OUTPUT_FILES = ("model.npy", "model.den", "model.nc", "model.vtr", "predicted.npy", "residual.npy",
                "predicted.obs", "predicted.csv", "residual.csv", "summary.json", "data.png", "model.png",
                "section.png", "predicted.png", "convergence.png")


def _bounds(bounds):
    if bounds is None:
        return None
    lo, hi = bounds
    if lo > hi:
        raise UsageError(f"--bounds {lo:g} {hi:g} are reversed; expected LO <= HI")
    return (lo, hi)


def invert_request(namespace) -> InvertRequest:
    """The request of ``invert``: the noise words read as a number, a file or a relative part and a floor."""
    from .requests import InvertRequest, request_from
    req = request_from(InvertRequest, namespace)
    return req._replace(noise=_noise_words(None if req.noise is None else list(req.noise), req.products.wanted))


def cmd_invert(req: InvertRequest) -> int:
    from .._atomic import check_output_folder
    from . import stations
    inputs = dict(data=req.data, noise=req.noise if isinstance(req.noise, Path) else None,
                  reference=req.reference if isinstance(req.reference, Path) else None,
                  mesh=req.mesh.mesh, topography=req.air.topography, active_cells=req.air.active_cells)
    for name in OUTPUT_FILES:
        refuse_input_as_output(Path(req.out) / name, **inputs)
    check_output_folder(Path(req.out), OUTPUT_FILES, replace=req.replace)
    bounds = _bounds(req.bounds)
    from .products import check_libraries
    check_libraries(req.products.kernel, second=True)  # before any input is read: every inversion sums in it
    if stations.wants_invert(req):
        survey, data, noise, reference = stations.invert_inputs(req)
    elif req.products.wanted != ("gz",):
        stations.refuse_air_options(req.air)
        survey, data, noise, reference = _gridded_components_inputs(req)
    else:
        stations.refuse_air_options(req.air)
        gridded_products_only(req.products)
        mesh = mesh_from(req.mesh)
        data = _read_data(req.data, mesh)
        noise = _read_noise(req.noise, mesh, req.data)
        reference = None if req.reference is None else _read_reference(req.reference, mesh, req)
        survey = GriddedSurvey(mesh, table_from(req.products, mesh), ubc_mesh=req.mesh.is_ubc_file)
    if survey.heading:
        print(survey.heading)
    result, written, status = _run(req, survey, data, noise, bounds=bounds, reference=reference)
    _report(result, written, status, survey.mesh)
    from ..surveys import sanity
    warn(sanity.result_warnings(survey.mesh, result.model, survey.active))  # contrasts no rock has, or none can show
    return status


def recovered_body(model: np.ndarray, fraction: float = 0.5):
    """Cell ranges (x0, x1, y0, y1, z0, z1) of the cells above ``fraction`` of the model's maximum."""
    cells = np.argwhere(model >= fraction * float(model.max()))
    (z0, y0, x0), (z1, y1, x1) = cells.min(axis=0), cells.max(axis=0)
    return int(x0), int(x1), int(y0), int(y1), int(z0), int(z1)


def cmd_invert_demo(req: InvertDemoRequest) -> int:
    from .._atomic import check_output_folder
    from ..meshes import Mesh
    from ..operators.regular.table import peak_index
    check_output_folder(Path(req.out), OUTPUT_FILES, replace=req.replace)
    gridded_products_only(req.products)
    mesh = Mesh(*req.cells, DEMO_CELL, DEMO_CELL, DEMO_CELL, DEMO_HEIGHT)
    true_model, (x0, x1, y0, y1, z0, z1) = demo_model(mesh)
    table = table_from(req.products, mesh)
    clean = np.asarray(table.forward(true_model, progress=False), dtype=np.float64)
    sigma = DEMO_NOISE * float(np.abs(clean).max())
    data = clean + np.random.default_rng(DEMO_SEED).normal(0.0, sigma, clean.shape)
    print(f"mesh: {mesh.describe('km')}")
    print(f"true block: cells x {x0}-{x1}, y {y0}-{y1}, layers {z0}-{z1}, {DEMO_DENSITY:g} kg/m^3")
    print(f"data: the block's anomaly plus Gaussian noise of {sigma:.4g} mGal ({100 * DEMO_NOISE:g} % of "
          f"the peak, seed {DEMO_SEED}); bounds [{DEMO_BOUNDS[0]:g}, {DEMO_BOUNDS[1]:g}] kg/m^3"
          f"{constant_note(req.products.gravitational_constant)}")
    result, written, status = _run(req, GriddedSurvey(mesh, table), data, sigma, bounds=DEMO_BOUNDS,
                                   reference=None, true_model=true_model)
    m = result.model
    cz, cy, cx = np.unravel_index(peak_index(m), m.shape)
    bx0, bx1, by0, by1, bz0, bz1 = recovered_body(m)
    depth = (m.sum(axis=(1, 2)) * mesh.z).sum() / m.sum() if m.sum() > 0 else float("nan")
    true_depth = 0.5 * (z0 + z1 + 1) * mesh.dz
    print(f"recovered body: maximum {m.max():.4g} kg/m^3 at cell x {cx}, y {cy}, layer {cz}; cells above "
          f"half the maximum span x {bx0}-{bx1}, y {by0}-{by1}, layers {bz0}-{bz1}; centre of mass at "
          f"depth {depth:.3f} km (true block: {true_depth:.3f} km)")
    _report(result, written, status, mesh)
    return status
