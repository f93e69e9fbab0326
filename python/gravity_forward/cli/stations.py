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

import time
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from ..errors import InvalidInputError
from ..surveys import sanity
from .common import (UsageError, air_cells, check_finite, constant_note, note,
                     refuse_input_as_output, same_file, tensor_mesh_from, warn)
from .names import DEFAULT_AIR

if TYPE_CHECKING:
    from .requests import AdjointRequest, Air, ForwardRequest, InvertRequest, Products

MODEL_OUT_SUFFIXES = (".npy", ".den", ".mod", ".txt", ".vtr", ".nc")
UBC_MODELS = (".den", ".mod")


def refuse_air_options(air: Air) -> None:
    """Air cells are a mesh's with stations anywhere: refused on gridded data over a regular mesh."""
    if air.topography is not None:
        raise UsageError("--topography goes with --stations (stations anywhere over a mesh with air cells)")
    if air.given:
        raise UsageError(f"{air.given[0]} goes with --stations (stations anywhere over a mesh with air cells)")


def _check_out(path: Path, allowed, what: str) -> None:
    if path.suffix.lower() not in allowed:
        raise InvalidInputError(f"{path}: unknown {what} file type '{path.suffix or '(none)'}'; expected "
                                f"{', '.join(allowed)}")


def _check_plot(req) -> None:
    if req.plot is None:
        return
    _check_out(req.plot, (".png",), "picture")
    if same_file(req.plot, req.out):
        raise InvalidInputError(f"--plot {req.plot} is the --out file; give the picture a name of its own")
    refuse_input_as_output(req.plot, model=getattr(req, "model", None), mesh=req.mesh.mesh, stations=req.stations,
                           data=getattr(req, "data", None), topography=req.air.topography,
                           active_cells=req.air.active_cells)


def read_model(path: Path, mesh, air: float = DEFAULT_AIR, order=None):
    """A model on a tensor mesh through the format table, air kept: NaN on cells the file or ``air`` marks."""
    from .. import formats
    return formats.read(path, "model", mesh=mesh, air=air, order=order).values


# Stations all farther than this many times the mesh's width from its footprint
# belong to another place (another mesh, or coordinates in another system).
_ANOTHER_PLACE = 10.0


def components_of(products: Products, obs, source: Path):
    """The components of a run, and the file's data and uncertainties of them stacked (k, n) (None where the
    file has none): those --components names, in its order, taken from the file's columns; else the file's
    own (a header that names them), else gz."""
    given = tuple(obs.components or ("gz",))
    wanted = products.components or (given if obs.data is not None else ("gz",))

    def stacked(values):
        if values is None:
            return None
        table = np.asarray(values, dtype=np.float64).reshape(len(obs.points), -1)
        missing = [c for c in wanted if c not in given]
        if missing:
            raise UsageError(f"{source}: holds {', '.join(given)}, not {', '.join(missing)} (--components)")
        return table[:, [given.index(c) for c in wanted]].T
    return wanted, stacked(obs.data), stacked(obs.uncertainty)


def unstacked(values, components):
    """Stacked data (k, n) (or (n,) for one component) as a station file's columns: (n,) or (n, k)."""
    values = np.asarray(values, dtype=np.float64)
    return values.reshape(-1) if len(components) == 1 else values.reshape(len(components), -1).T


def station_operator(products: Products, air: Air, mesh, stations, active, source: Path, components=None):
    """The operator of a request's stations (:func:`gravity_forward.operators.make_operator`): its constant,
    components, matrix choice, threads and stations in the ground; stations all far off the mesh refused."""
    from ..operators import make_operator
    from ..surveys import Survey
    components = tuple(components or products.wanted)
    op = make_operator(mesh, Survey.stations(stations, components=components), active=active,
                       matrix=products.matrix, components=components,
                       gravitational_constant=products.gravitational_constant, threads=products.threads,
                       stations_in_ground=air.stations_in_ground, warn=False)  # the command prints its own
    width = max(mesh.extent[0], mesh.extent[1])
    nearest = float(op.outside_distances().min())
    if nearest > _ANOTHER_PLACE * width:
        raise InvalidInputError(f"{source}: every station lies {nearest:.6g} {mesh.unit} or more outside the "
                                f"mesh's footprint ({width:.6g} {mesh.unit} across): stations for another mesh, or "
                                "coordinates in another system?")
    return op


def summary(op, products: Products, cells=None) -> str:
    """What ran, for the line a stations subcommand prints: the stations, the mesh, its active (and kept)
    cells, G, and the stations below the discretised ground and by how much at most."""
    from ..surveys.active import stations_below_surface
    m = op.mesh
    n_active = m.n_cells if op.active is None else int(op.active.sum())
    kept = 0 if cells is None else int(cells.kept.sum())
    if kept:
        n_active = int(cells.active.sum())
    comps = tuple(op.components)
    text = (f"{op.describe_stations()} over {m.describe()} ({n_active} of {m.n_cells} cells active"
            f"{f', {kept} kept fixed' if kept else ''}{constant_note(products.gravitational_constant)})"
            f"{'' if comps == ('gz',) else '; components ' + ', '.join(comps)}")
    mass = None if cells is None else cells.mass_or_none
    below = stations_below_surface(m, op.active if mass is None else mass, op.stations)
    return text + (f"; {below.describe(m)}" if below.count else "")


def products_line(op, products: Products) -> str:
    """Which products an inversion runs and why, in words that do not change from one run to the next
    (the operator's own :meth:`describe`, with the memory it found, goes to summary.json)."""
    choice = f"--matrix {products.matrix}"
    if op.method == "matrix":
        from ..operators.regular.fft import mib
        n_active = op.mesh.n_cells if op.active is None else int(np.count_nonzero(op.active))
        n = int(np.prod(op.data_shape))
        size = mib(8.0 * len(op.components) * n * n_active)
        why = "" if products.matrix == "always" else ": it fits in memory"
        rows = n if len(op.components) == 1 else f"{len(op.components)} x {n}"
        return (f"the sensitivity matrix, {rows} x {n_active} float64 ({size}), formed once and applied "
                f"by BLAS ({choice}{why})")
    if op.method != "stations":
        return f"{op.method} ({choice})"
    why = "" if products.matrix == "never" else ": the matrix would not fit in memory"
    return f"matrix-free sums ({choice}{why})"


def forward(req: ForwardRequest) -> int:
    """``forward --stations``: data at the stations of a model on the mesh (its air cells and the
    topography's by the one air rule; cells kept fixed by an active-cells file carry their mass)."""
    from .. import formats
    if req.cluster.wanted:
        raise UsageError("--scheduler and --workers run batches of gridded data; leave them out with --stations")
    _check_out(req.out, formats.suffixes("stations"), "data")
    _check_plot(req)
    mesh = tensor_mesh_from(req.mesh, carriers=[req.model])
    model = read_model(req.model, mesh, req.air.air, req.model_order)
    cells = air_cells(req.air, mesh, model)
    mass = cells.forward_model(model)
    obs = formats.read(req.stations, "stations")
    warn(sanity.input_warnings(mesh, model=None if req.no_density_check else mass, air=req.air.air,
                               stations=obs.stations))
    components = req.products.components or tuple(obs.components or ("gz",))
    op = station_operator(req.products, req.air, mesh, obs.stations, cells.mass_or_none, req.stations, components)
    t0 = time.perf_counter()
    data = op.forward(mass, threads=req.products.threads, progress=req.products.progress)
    elapsed = time.perf_counter() - t0
    check_finite(data, "data", req.allow_non_finite)
    formats.write(req.out, "stations", obs.points, data=unstacked(data, components), components=components)
    if req.plot is not None:
        from ..plots.survey import plot_components, plot_stations
        if len(components) == 1:
            plot_stations(mesh, obs.stations, data, req.plot,
                          title=f"Forward of {req.model.name} at {len(obs.points)} stations")
        else:
            plot_components(obs.stations, unstacked(data, components), components, req.plot, mesh=mesh)
    print(f"forward of {req.model}: {summary(op, req.products, cells)}; data written to {req.out} ({elapsed:.3f} s)")
    return 0


def write_model_file(path: Path, mesh, model, active) -> None:
    """A model on the mesh in the format its suffix names (the format table): air, the cells outside
    ``active`` and NaN, as each format marks it (-99999 in UBC files, else NaN)."""
    from .. import formats
    values = np.asarray(model, dtype=np.float64)
    if active is not None:
        values = np.where(active, values, np.nan)
    formats.write(path, "model", values, mesh=mesh, active=active)


def adjoint(req: AdjointRequest) -> int:
    """``adjoint --stations``: A^T d of the data at the stations, as a model on the mesh."""
    from .. import formats
    _check_out(req.out, MODEL_OUT_SUFFIXES, "model")
    _check_plot(req)
    mesh = tensor_mesh_from(req.mesh)
    obs = formats.read(req.stations, "stations")
    held, source = obs, req.stations
    if req.data is not None:
        held, source = formats.read(req.data, "stations"), req.data
        if held.data is None or len(held.points) != len(obs.points):
            raise InvalidInputError(f"{req.data}: expected one datum for each of the {len(obs.stations)} "
                                    f"stations of {req.stations}")
    if held.data is None:
        raise InvalidInputError(f"{req.stations}: holds no data column; give the data with --data FILE or in "
                                "the station file (x y z datum)")
    components, data, _ = components_of(req.products, held, source)
    warn(sanity.input_warnings(mesh, stations=obs.stations, data=data))
    cells = air_cells(req.air, mesh)
    op = station_operator(req.products, req.air, mesh, obs.stations, cells.operator_active, req.stations, components)
    t0 = time.perf_counter()
    model = op.adjoint(data[0] if len(components) == 1 else data, threads=req.products.threads,
                       progress=req.products.progress)
    elapsed = time.perf_counter() - t0
    check_finite(model, "adjoint", req.allow_non_finite)
    write_model_file(req.out, mesh, model, op.active)
    if req.plot is not None:
        from ..plots.survey import plot_section
        plot_section(mesh, model, req.plot, active=op.active, stations=obs.stations)
    print(f"adjoint: {summary(op, req.products, cells)}; {req.out} ({elapsed:.3f} s)")
    return 0


# ----------------------------------------------------------------------------
# invert on stations anywhere: what this survey supplies to the inversion's one flow (invert.py).


def wants_invert(req: InvertRequest) -> bool:
    """Stations anywhere: a topography or active-cells file, or a UBC mesh given without an observation height."""
    if req.air.topography is not None or req.air.active_cells is not None:
        return True
    return req.mesh.is_ubc_file and req.mesh.height is None


def refuse_gridded_only(req: InvertRequest) -> None:
    """Options that choose how a kernel table computes have no meaning for stations anywhere: refused."""
    if req.products.method not in (None, "auto"):
        raise InvalidInputError(f"--method {req.products.method} chooses the products of gridded data on a regular "
                                "mesh; stations anywhere always use the accurate sums: leave --method out")
    if req.products.kernel != "accurate":
        raise InvalidInputError(f"--kernel {req.products.kernel} is the kernel table's; stations anywhere always use "
                                "the accurate sums: leave --kernel out")
    if req.model_order is not None:
        raise InvalidInputError("--model-order is for text models; with stations anywhere the reference model is "
                                "a UBC model (.den, .mod) or .npy")


#: Components by unit: one --noise number cannot be both mGal and Eotvos.
_ATTRACTION = ("gx", "gy", "gz")


def _station_noise(req: InvertRequest, sigma, components, n_stations=None):
    """--noise as the inversion reads it (SIGMA, (relative, floor) or a sigma per component), else the
    station file's sigma columns."""
    from .invert import ComponentNoise
    if isinstance(req.noise, ComponentNoise) and n_stations is not None:
        return req.noise.sigma((len(components), n_stations))
    if req.noise is None:
        if sigma is None:
            raise InvalidInputError(f"{req.data}: carries no sigma column; give --noise SIGMA (mGal) or "
                                    "--noise REL% [FLOOR]")
        return sigma
    if len({c in _ATTRACTION for c in components}) > 1:
        raise InvalidInputError(f"--noise: one noise for {', '.join(components)}, which are in mGal and Eotvos; give "
                                "one sigma per component in the order of --components (--noise S1 S2 ...), or "
                                "each component's sigma in the data file's columns (sigma_<component>)")
    if isinstance(req.noise, Path):
        raise InvalidInputError(f"--noise {req.noise}: with stations anywhere give SIGMA (mGal) or REL% [FLOOR], "
                                "or leave it out to use the station file's sigma column")
    return req.noise


def _reference(req: InvertRequest, mesh):
    """--reference: a number, or a model on the mesh, read with its air markers (air_cells takes them as air)."""
    if req.reference is None or not isinstance(req.reference, Path):
        return req.reference, None
    return None, read_model(req.reference, mesh, req.air.air)


class StationSurvey:
    """Stations anywhere over a tensor mesh with air cells, as the inversion's flow takes a survey.

    Models go out on the mesh: ``model.den`` with -99999 on air, ``model.npy``,
    ``model.nc`` and ``model.vtr`` with NaN there; the predicted data as
    ``predicted.obs`` at the stations, with the sigma used, and
    ``residual.csv``: each station's observed and predicted data and their
    difference. Cells an active-cells file keeps fixed (-1) carry the
    reference model's values: their data (``offset``) are taken from the
    observed data before the inversion and added back to what it predicts.
    """

    def __init__(self, req: InvertRequest, mesh, op, stations, cells, fixed=None, offset=None, components=("gz",)):
        self.mesh, self.stations, self.cells, self.components = mesh, stations, cells, tuple(components)
        self.op = op  # invert passes --threads to every product
        self.active = None if cells.mass_or_none is None else cells.mass
        self.fixed, self.offset = fixed, offset
        self.topography = req.air.topography
        self.heading = f"invert: {summary(op, req.products, cells)}\nproducts: {products_line(op, req.products)}"
        self.products = op.describe()

    def _whole(self, model, data, predicted):
        """The model with its kept cells, the data with their part: as the files show them."""
        if self.offset is None:
            return model, data, predicted
        return model + self.fixed, data + self.offset, predicted + self.offset

    def result_files(self, stage: Path, model, data, predicted, sigma) -> list:
        from .. import formats
        from ..errors import MissingDependencyError
        model, data, predicted = self._whole(model, data, predicted)
        written = []
        for name in ("model.den", "model.npy", "model.nc", "model.vtr"):
            try:
                write_model_file(stage / name, self.mesh, model, self.active)
            except (MissingDependencyError, ImportError) as exc:
                note(f"warning: {name} not written: {exc}")
                continue
            written.append(name)
        sigma = np.broadcast_to(np.asarray(sigma, dtype=np.float64), np.shape(predicted))
        # GRAV3D's .obs holds gz; other components go to a table with a column per component.
        name = "predicted.obs" if self.components == ("gz",) else "predicted.csv"
        formats.write(stage / name, "stations", self.stations, data=unstacked(predicted, self.components),
                      uncertainty=unstacked(sigma, self.components), components=self.components)
        write_residuals(stage / "residual.csv", self.stations, data, predicted, sigma, self.components)
        return written + [name, "residual.csv"]

    def mesh_record(self) -> dict:
        m = self.mesh
        record = dict(nx=m.nx, ny=m.ny, nz=m.nz, hx=m.hx.tolist(), hy=m.hy.tolist(), hz=m.hz.tolist(),
                      origin=list(m.origin), top=m.top, unit=m.unit, density_unit=m.density_unit,
                      stations=int(len(self.stations)), active_cells=int(self.cells.active.sum()))
        if self.cells.kept.any():
            record["kept_cells"] = int(self.cells.kept.sum())
        return record

    def pictures(self, stage: Path, data, result, bounds, true_model) -> list:
        from ..plots.survey import plot_body_sections, plot_station_fit, plot_stations
        from .. import formats
        model, data, predicted = self._whole(result.model, data, result.predicted)
        topography = None if self.topography is None else formats.read(self.topography, "topography")
        plot_body_sections(self.mesh, model, stage / "section.png", active=self.active, topography=topography,
                           stations=self.stations, bounds=bounds)
        if self.components == ("gz",):
            plot_station_fit(self.mesh, self.stations, data, predicted, result.noise, stage / "data.png",
                             chi2=result.chi2, target=result.target)
            plot_stations(self.mesh, self.stations, predicted, stage / "predicted.png",
                          title=f"Predicted data at {len(self.stations)} stations")
        else:
            from ..plots.survey import plot_components
            plot_components(self.stations, unstacked(predicted, self.components), self.components,
                            stage / "predicted.png", mesh=self.mesh, title="Predicted data")
            return ["section.png", "predicted.png"]
        return ["section.png", "data.png", "predicted.png"]


def write_residuals(path: Path, stations, observed, predicted, sigma, components=("gz",)) -> Path:
    """CSV, one station a line as numbered in its file (from 1): its position, then per component the
    observed and predicted data, their difference (observed - predicted) and the sigma used. One component
    (gz) has the columns observed, predicted, residual, sigma; several, each name followed by _<component>."""
    from .._atomic import atomic_output
    k = len(components)
    parts = [np.asarray(v, dtype=np.float64).reshape(k, -1) for v in (observed, predicted)]
    sigma = np.broadcast_to(np.asarray(sigma, dtype=np.float64), np.shape(predicted)).reshape(k, -1)
    names = ["station", "easting", "northing", "elevation"]
    columns = [np.arange(1, parts[0].shape[1] + 1), *np.asarray(stations, dtype=np.float64).T]
    for c in range(k):
        suffix = "" if k == 1 else f"_{components[c]}"
        names += [f"{n}{suffix}" for n in ("observed", "predicted", "residual", "sigma")]
        columns += [parts[0][c], parts[1][c], parts[0][c] - parts[1][c], sigma[c]]
    table = np.column_stack(columns)
    with atomic_output(path, "w") as f:
        f.write(",".join(names) + "\n")
        for row in table:
            f.write(f"{int(row[0])}," + ",".join(repr(float(v)) for v in row[1:]) + "\n")
    return path


def invert_inputs(req: InvertRequest):
    """``invert`` on stations anywhere: (survey, data, noise, reference) for the inversion's flow.

    The air cells by the one rule ``forward`` applies: a reference model's
    markers, the topography and an active-cells file. Cells the file keeps
    fixed carry the reference model's values (0 without one).
    """
    from .. import formats
    refuse_gridded_only(req)
    mesh = tensor_mesh_from(req.mesh)
    obs = formats.read(req.data, "stations")
    if obs.data is None:
        raise InvalidInputError(f"{req.data}: holds no data column (x y z datum [sigma])")
    components, observed, sigma = components_of(req.products, obs, req.data)
    one = len(components) == 1   # one component's data are (n,), several stacked (k, n)
    observed = observed[0] if one else observed
    noise = _station_noise(req, None if sigma is None else (sigma[0] if one else sigma), components,
                           len(obs.points))
    value, model = _reference(req, mesh)
    cells = air_cells(req.air, mesh, model)
    warn(sanity.input_warnings(mesh, stations=obs.stations, data=observed if one else None))
    reference = value if model is None else cells.forward_model(model)
    op = station_operator(req.products, req.air, mesh, obs.stations, cells.operator_active, req.data, components)
    data, fixed, offset = observed, None, None
    if cells.kept.any():
        fixed = cells.fixed_model(0.0 if reference is None else reference)
        whole = station_operator(req.products, req.air, mesh, obs.stations, cells.mass, req.data, components)
        offset = whole.forward(fixed, threads=req.products.threads, progress=False)
        data = observed - offset
    survey = StationSurvey(req, mesh, op, obs.stations, cells, fixed, offset, components)
    return survey, data, noise, reference
