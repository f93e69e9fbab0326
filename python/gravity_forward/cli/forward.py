"""``demo``, ``forward``, ``adjoint`` and ``table``: the products of a model or of data.

On a regular mesh with gridded data the kernel table computes them; with
``--stations`` the stations operator (:mod:`.stations`).
"""

from __future__ import annotations

import time
from pathlib import Path

import numpy as np

from ..fileio import write_array, write_data, write_table
from ..meshes import Mesh
from ..operators.regular.table import peak_index
from . import products as _products
from .common import (DEMO_CELL, DEMO_DENSITY, DEMO_HEIGHT, UsageError, check_finite, check_output, check_suffix,
                     constant_note, demo_model, grid_components_data, grid_components_operator,
                     gridded_products_only, mesh_from, model_order, note, refuse_input_as_output, table_from)
from .requests import AdjointRequest, DemoRequest, ForwardRequest, TableRequest

DEMO_FILES = ("anomaly.npy", "anomaly.csv", "model.npy", "anomaly.png")


def cmd_demo(req: DemoRequest) -> int:
    from .._atomic import check_output_folder, output_set
    check_output_folder(req.out, DEMO_FILES, replace=req.replace)
    mesh = Mesh(*req.cells, DEMO_CELL, DEMO_CELL, DEMO_CELL, DEMO_HEIGHT)
    model, (x0, x1, y0, y1, z0, z1) = demo_model(mesh)
    t0 = time.perf_counter()
    table = table_from(req.products, mesh)
    t1 = time.perf_counter()
    data = table.forward(model)
    t2 = time.perf_counter()
    check_finite(data, "anomaly", req.allow_non_finite)
    oy, ox = np.unravel_index(peak_index(data), data.shape)
    row = mesh.observation_index(int(ox), int(oy))
    print(f"mesh: {mesh.describe('km')}")
    print(f"block: cells x {x0}-{x1}, y {y0}-{y1}, layers {z0}-{z1}, density contrast {DEMO_DENSITY:g} kg/m^3")
    print(f"kernel table ({table.kernel}): {table.flat.size} entries filled in {1e3 * (t1 - t0):.1f} ms"
          f"{constant_note(req.products.gravitational_constant)}")
    print(f"forward product: {mesh.n_observations} points x {mesh.n_cells} cells in {1e3 * (t2 - t1):.1f} ms")
    print(f"whole job: {1e3 * (t2 - t0):.1f} ms (kernel table and forward product)")
    print(f"peak anomaly: {data[oy, ox]:.6f} mGal at observation {row} (column x {ox}, y {oy}; "
          f"x = {mesh.x[ox]:.3f} km, y = {mesh.y[oy]:.3f} km)")
    # One run's files: a map of an earlier run is not left beside data it does not show.
    with output_set(req.out, DEMO_FILES, replace=req.replace) as out:
        written = [write_data(out / "anomaly.npy", mesh, data), write_data(out / "anomaly.csv", mesh, data)]
        written.append(write_array(out / "model.npy", model))
        if not req.no_plot:
            from ..plot import MissingDependencyError, plot_map
            try:
                plot_map(mesh, data, out / "anomaly.png", model=model, section_y=int(oy),  # through the peak
                         title=f"Buried block, {DEMO_DENSITY:g} kg/m³ — mesh {mesh.describe('km')}")
                written.append(out / "anomaly.png")
            except MissingDependencyError as exc:
                note(f"warning: no map written: {exc}")
    print("wrote: " + ", ".join(str(req.out / p.name) for p in written))
    return 0


def cmd_forward(req: ForwardRequest) -> int:
    from . import stations
    if req.stations is not None:
        refuse_input_as_output(req.out, model=req.model, mesh=req.mesh.mesh, stations=req.stations,
                               topography=req.air.topography, active_cells=req.air.active_cells)
        return stations.forward(req)
    stations.refuse_air_options(req.air)
    components = req.products.wanted
    gridded_products_only(req.products, components=True)
    from .. import formats
    from ..formats import DATA_SUFFIXES as OUT_SUFFIXES, load_model, save_data
    suffixes = OUT_SUFFIXES if components == ("gz",) else formats.suffixes("stations")
    check_suffix(req.out, suffixes, "data")
    refuse_input_as_output(req.out, model=req.model, mesh=req.mesh.mesh)
    order = model_order(req.model_order, req.mesh.mesh, req.model)
    mesh = mesh_from(req.mesh, carriers=[req.model])
    products = req.products
    _products.check_libraries(products.kernel)  # before any input is read: a missing library fails at once
    if req.cluster.wanted and req.stream:
        raise UsageError("--stream runs on this machine only; leave out --stream, or --scheduler and --workers")
    streamed = (not req.cluster.wanted and components == ("gz",)
                and _products.stream_wanted(req.stream, products.method, mesh))
    # A .npy model streamed is mapped and read a layer at a time, never whole.
    model = _products.mapped_model(req.model, mesh) if streamed and order != "ubc" else None
    if model is None:
        model, mesh = load_model(req.model, mesh, density_unit=req.mesh.density_unit, batch=True, order=order)
        if not req.no_density_check:
            warn_if_unlikely_density(req.model, model, mesh.density_unit)
    batch = model.ndim == 4
    if components != ("gz",):
        return forward_components(req, mesh, model, batch)
    from . import distributed
    t0 = time.perf_counter()
    if req.cluster.wanted:
        data = distributed.forward(req.cluster, products, req.model, mesh, model, batch)
        kernel = products.kernel
        t1 = t0
    elif streamed:
        peaks = [] if isinstance(model, np.memmap) and not req.no_density_check else None
        data = _products.forward_streamed(products, mesh, model, batch, peaks=peaks)
        if peaks:  # the mapped model's densities, checked as its layers were read
            warn_if_unlikely_density(req.model, np.array([max(peaks)]), mesh.density_unit)
        kernel = products.kernel
        t1 = None
    else:
        table = table_from(products, mesh)
        kernel = getattr(table, "kernel", "formula")
        t1 = time.perf_counter()
        data = _products.forward_models(table, model, batch, products)
    t2 = time.perf_counter()
    check_finite(data, "data", req.allow_non_finite)
    save_data(req.out, mesh, data, kernel=kernel)
    what = f"{data.shape[0]} models" if batch else "1 model"
    took = (f"{t2 - t0:.3f} s, streamed layer by layer" if t1 is None else
            f"{t2 - t0:.3f} s on the cluster" if t1 == t0 else
            f"{t2 - t0:.3f} s: kernel table {t1 - t0:.3f} s, forward product {t2 - t1:.3f} s")
    print(f"{what} on {mesh.describe()}: data written to {req.out} ({took}"
          f"{constant_note(products.gravitational_constant)})")
    print(data_range(mesh, data, batch))
    return 0


def forward_components(req: ForwardRequest, mesh: Mesh, model, batch: bool) -> int:
    """``forward --components`` on a regular mesh: each component's kernel table over the grid of column
    centres; the data written as stations (the grid's points, in metres) with a column per component."""
    from .. import formats
    if batch or req.cluster.wanted or req.stream:
        raise UsageError("--components computes one model on this machine: leave out the batch, --stream, "
                         "--scheduler and --workers")
    components = req.products.wanted
    t0 = time.perf_counter()
    op = grid_components_operator(mesh, req.products, components)
    survey = op.survey
    data = np.asarray(op.forward(model, progress=req.products.progress), dtype=np.float64)
    elapsed = time.perf_counter() - t0
    check_finite(data, "data", req.allow_non_finite)
    stacked = data.reshape(len(components), -1)
    metres = survey.points * (1000.0 if mesh.unit == "km" else 1.0)   # station files hold metres
    formats.write(req.out, "stations", metres, data=stacked, components=components)
    print(f"1 model on {mesh.describe()}: {', '.join(components)} at {survey.n_stations} points written to "
          f"{req.out} ({elapsed:.3f} s: {op.describe()})")
    return 0


def warn_if_unlikely_density(path: Path, model: np.ndarray, unit: str) -> None:
    from ..meshes.units import unlikely_density
    text = unlikely_density(model, unit)
    if text is None:
        return
    fix = ("if they are in kg/m^3, say so with --density-unit kg/m^3 (or convert the file)"
           if unit == "g/cm^3" else "if not, correct the model")
    note(f"warning: {path}: {text}; {fix}; if they are right, --no-density-check silences this")


def data_range(mesh: Mesh, data: np.ndarray, batch: bool) -> str:
    """One line: the smallest and largest value, each with the point (and model) where it is."""
    def where(flat_index: int) -> str:
        n, row = divmod(flat_index, mesh.n_observations)
        oy, ox = divmod(row, mesh.nx)
        model = f"model {n}, " if batch else ""
        return (f"{model}column x {ox}, y {oy}; x = {mesh.x[ox]:.10g} {mesh.unit}, "
                f"y = {mesh.y[oy]:.10g} {mesh.unit}")
    flat = data.reshape(-1)
    if flat.size == 0 or np.isnan(flat).all():
        return "data: no values"
    low, high = peak_index(-flat), peak_index(flat)  # written with --allow-non-finite: NaN left out
    return f"data: min {flat[low]:.6g} mGal ({where(low)}), max {flat[high]:.6g} mGal ({where(high)})"


def cmd_adjoint(req: AdjointRequest) -> int:
    from . import stations
    _products.check_libraries(req.products.kernel, second=req.stations is not None
                              or req.products.method != "float32")   # before any input is read
    if req.stations is not None:
        refuse_input_as_output(req.out, data=req.data, mesh=req.mesh.mesh, stations=req.stations,
                               topography=req.air.topography, active_cells=req.air.active_cells)
        return stations.adjoint(req)
    stations.refuse_air_options(req.air)
    if req.data is None:
        raise UsageError("the following arguments are required: --data (or --stations with a datum column)")
    refuse_input_as_output(req.out, data=req.data)
    if req.products.wanted != ("gz",):
        return adjoint_components(req)
    gridded_products_only(req.products)
    from .. import operators
    from ..errors import InvalidInputError
    from ..formats import load_data
    suffix = req.out.suffix.lower()
    if suffix not in _products.MODEL_SUFFIXES:
        raise InvalidInputError(f"{req.out}: unknown model file type '{req.out.suffix or '(none)'}'; "
                                f"expected {' or '.join(_products.MODEL_SUFFIXES)}")
    mesh = mesh_from(req.mesh, carriers=[req.data])
    data = load_data(req.data, mesh, index=req.index)[0]
    products = req.products
    table = table_from(products, mesh)
    t0 = time.perf_counter()
    model = table.adjoint(data, method=products.method, threads=products.threads, progress=products.progress)
    elapsed = time.perf_counter() - t0
    check_finite(model, "adjoint", req.allow_non_finite)
    _products.write_model(req.out, mesh, model)
    print(f"adjoint of {req.data} on {mesh.describe()} ({operators.resolve_method(mesh, products.method, table)}): "
          f"{req.out} ({elapsed:.3f} s{constant_note(products.gravitational_constant)})")
    return 0


def adjoint_components(req: AdjointRequest) -> int:
    """``adjoint --components`` on a regular mesh: A^T d of gridded data of several components (a station
    file as ``forward --components`` writes it), the components' kernel tables stacked."""
    from ..errors import InvalidInputError
    gridded_products_only(req.products, components=True)
    suffix = req.out.suffix.lower()
    if suffix not in _products.MODEL_SUFFIXES:
        raise InvalidInputError(f"{req.out}: unknown model file type '{req.out.suffix or '(none)'}'; "
                                f"expected {' or '.join(_products.MODEL_SUFFIXES)}")
    mesh = mesh_from(req.mesh)
    components, data, _ = grid_components_data(mesh, req.data, req.products)
    op = grid_components_operator(mesh, req.products, components)
    t0 = time.perf_counter()
    model = op.adjoint(data[0] if len(components) == 1 else data, threads=req.products.threads,
                       progress=req.products.progress)
    elapsed = time.perf_counter() - t0
    check_finite(model, "adjoint", req.allow_non_finite)
    _products.write_model(req.out, mesh, model)
    print(f"adjoint of {req.data} ({', '.join(components)}) on {mesh.describe()}: {req.out} ({elapsed:.3f} s: "
          f"{op.describe()})")
    return 0


def cmd_table(req: TableRequest) -> int:
    from ..formats import suffixes
    check_suffix(req.out, suffixes("table"), "table")
    check_output(req.out)
    mesh = mesh_from(req.mesh)
    table = table_from(req.products, mesh)
    check_finite(table.flat, "kernel table", req.allow_non_finite)
    write_table(req.out, table)
    shape = " x ".join(str(s) for s in mesh.table_shape)
    constant = constant_note(req.products.gravitational_constant)
    print(f"kernel table {shape} of {mesh.describe()}: written to {req.out}" + (f" ({constant[2:]})" if constant else ""))
    return 0
