"""The command line: ``gravity-forward`` / ``python -m gravity_forward``.

Subcommands: demo, forward, adjoint, table, plot, convert, info, invert, invert-demo. Every failure
is one line on stderr, never a traceback. Exit status: 2 for mistakes in the
input; 1 for a missing library or optional package (saying what to install or
build) and for running out of memory; 3 for results that are not finite
(infinity or NaN), which are not written unless --allow-non-finite is given. A
closed standard output (``demo | head -1``) is not an error: the job goes on
and ends quietly. Ctrl-C (SIGINT) or SIGTERM stops a command within about a
second with one line and status 130 (143 for SIGTERM), and leaves no partial
output file; a SIGINT that the command was started ignoring (a background job
of a script) stays ignored.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading
import time
import warnings
from pathlib import Path
from typing import List, Optional

import numpy as np

from . import __version__, _cli_operators, _cli_station_plot
from .core import Mesh, peak_index
from .errors import GravityForwardError, LibraryError
from .fileio import write_array, write_data, write_table

from ._cli_common import (  # noqa: F401  (the shared helpers, under the names this module has used)
    PROG, DEMO_MESH, DEMO_CELL, DEMO_HEIGHT, DEMO_DENSITY, UsageError, NonFiniteResultError, EXIT_NON_FINITE,
    demo_model, Parser as _Parser, whole as _whole, at_least_one as _at_least_one, mesh_options as _mesh_options,
    table_options as _table_options, table_from as _table_from, mesh_from as _mesh_from,
    non_finite_option as _non_finite_option, check_finite as _check_finite, same_file as _same_file,
    check_output as _check_output, refuse_input_as_output as _refuse_input_as_output,
    check_suffix as _check_suffix, note as _note, model_order_option as _model_order_option,
    model_order as _model_order, INTERRUPTED, TERMINATED, Terminated as _Terminated)



def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Gravity forward modelling on regular prism meshes: "
                     "accurate kernel tables, bit-defined single-precision products. Lengths in km with densities in kg/m^3 (or m with g/cm^3) give mGal.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    parser.add_argument("--library", metavar="PATH", help="shared library to load (default: search)")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    demo = sub.add_parser("demo", help="buried block example: anomaly map and data files",
                          description="Gravity anomaly of a block of density contrast 300 kg/m^3 in a "
                          "50 x 50 x 10 mesh of 0.1 km cells observed 0.05 km above its top (cells "
                          "x 20-29, y 20-29, layers 2-5). Writes anomaly.npy, anomaly.csv, model.npy "
                          "and anomaly.png.")
    demo.add_argument("--out", type=Path, default=Path("out/demo"), help="output folder (default: out/demo)")
    demo.add_argument("--cells", nargs=3, type=_whole, metavar=("NX", "NY", "NZ"),
                      default=list(DEMO_MESH), help="another mesh size; the block keeps its proportions")
    demo.add_argument("--no-plot", action="store_true", help="skip the map")
    _table_options(demo)
    _non_finite_option(demo)

    fwd = sub.add_parser("forward", help="data of a model file (or a batch of models)",
                         description="Forward product: model values in cell index order "
                         "(col = cz*nx*ny + cy*nx + cx) to data in observation index order "
                         "(row = oy*nx + ox).")
    _mesh_options(fwd, required=False)
    fwd.add_argument("--model", type=Path, required=True,
                     help=".den/.mod (UBC-GIF), .nc, .vtr/.vti, .npy (nz,ny,nx), flat, or a batch (m,...); "
                     "or text: values in cell index order, or one model per line (--model-order ubc: "
                     "in UBC order)")
    _model_order_option(fwd)
    fwd.add_argument("--out", type=Path, required=True,
                     help="data file: .nc (with its mesh), .obs (GRAV3D), .csv or .npy")
    _cli_operators.add_product_options(fwd, _at_least_one)
    _cli_operators.add_stream_option(fwd)
    _table_options(fwd)
    from . import _cli_distributed
    _cli_distributed.add_options(fwd)
    from . import _cli_survey
    _cli_survey.add_options(fwd)
    fwd.add_argument("--no-density-check", action="store_true",
                     help="no warning for density contrasts beyond any rock's (above 5 g/cm^3, 5000 kg/m^3)")
    _non_finite_option(fwd)
    adj = _cli_operators.add_adjoint_parser(sub, _mesh_options, _at_least_one)
    _cli_survey.add_options(adj)
    _table_options(adj)
    _non_finite_option(adj)

    tab = sub.add_parser("table", help="fill and save the kernel table",
                         description="Kernel table, shape (2nx-1, 2ny-1, nz): entry (i, j, k) is the "
                         "response of a cell i cells along x and j along y from a point, in layer k.")
    _mesh_options(tab)
    tab.add_argument("--out", type=Path, required=True, help="table file: .npy or .csv")
    _table_options(tab)
    _non_finite_option(tab)

    plt = sub.add_parser("plot", help="map of a data file or of a station file",
                         description="PNG map of a data file, optionally with a depth slice or a section "
                         "of the model beside it; or of a station file (stations anywhere), in real "
                         "coordinates, with the mesh's footprint when a mesh is given.")
    plt.add_argument("data", type=Path, help="data file as written by 'forward': .nc (carries its mesh: "
                     "no mesh options needed), .obs, .csv or .npy; or a station file of those types")
    _mesh_options(plt, required=False)
    plt.add_argument("--out", type=Path, required=True, help="map file (.png)")
    plt.add_argument("--model", type=Path, help="model file to show beside the map")
    _model_order_option(plt)
    view = plt.add_mutually_exclusive_group()
    view.add_argument("--layer", type=int, help="depth slice of the model at this layer")
    view.add_argument("--section-y", type=int, metavar="ROW",
                      help="vertical section of the model along x at this row of cells")
    plt.add_argument("--index", type=int, default=None,
                     help="which data set of a batch file (default 0; needed when a batch has as "
                     "many data sets as the mesh has layers, to tell it from a model)")
    plt.add_argument("--title", help="title instead of the mesh description")
    plt.add_argument("--stations", action="store_true",
                     help="mark every observation point (by default only when there are at most 900)")
    _cli_station_plot.add_options(plt)

    conv = sub.add_parser("convert", help="a model (or data, or a mesh) from one file format to another",
                          description="Converts by extension: models between .nc, .den/.mod (UBC-GIF, "
                          "g/cm^3), .vtr/.vti (VTK, for ParaView), .npy and text; data between .nc, .obs, "
                          ".csv and .npy; OUT .msh writes the mesh. A .nc or VTK input carries its mesh; "
                          "other inputs need the mesh options.")
    conv.add_argument("input", type=Path, metavar="IN", help="file to read")
    conv.add_argument("output", type=Path, metavar="OUT", help="file to write; its extension names the format")
    _mesh_options(conv, required=False)
    _model_order_option(conv)

    sub.add_parser("info", help="where the library is and whether it passes the probe")
    from ._cli_invert import add_parsers as add_invert_parsers
    add_invert_parsers(sub)
    return parser


DEMO_FILES = ("anomaly.npy", "anomaly.csv", "model.npy", "anomaly.png")


def cmd_demo(args) -> int:
    from ._atomic import check_output_folder, output_set
    check_output_folder(args.out, DEMO_FILES)
    mesh = Mesh(*args.cells, DEMO_CELL, DEMO_CELL, DEMO_CELL, DEMO_HEIGHT)
    model, (x0, x1, y0, y1, z0, z1) = demo_model(mesh)
    t0 = time.perf_counter()
    table = _table_from(args, mesh)
    t1 = time.perf_counter()
    data = table.forward(model)
    t2 = time.perf_counter()
    _check_finite(data, "anomaly", args)
    oy, ox = np.unravel_index(peak_index(data), data.shape)
    row = mesh.observation_index(int(ox), int(oy))
    print(f"mesh: {mesh.describe('km')}")
    print(f"block: cells x {x0}-{x1}, y {y0}-{y1}, layers {z0}-{z1}, density contrast {DEMO_DENSITY:g} kg/m^3")
    print(f"kernel table ({table.kernel}): {table.flat.size} entries filled in {1e3 * (t1 - t0):.1f} ms")
    print(f"forward product: {mesh.n_observations} points x {mesh.n_cells} cells in {1e3 * (t2 - t1):.1f} ms")
    print(f"whole job: {1e3 * (t2 - t0):.1f} ms (kernel table and forward product)")
    print(f"peak anomaly: {data[oy, ox]:.6f} mGal at observation {row} (column x {ox}, y {oy}; "
          f"x = {mesh.x[ox]:.3f} km, y = {mesh.y[oy]:.3f} km)")
    # One run's files: a map of an earlier run is not left beside data it does not show.
    with output_set(args.out, DEMO_FILES) as out:
        written = [write_data(out / "anomaly.npy", mesh, data), write_data(out / "anomaly.csv", mesh, data)]
        written.append(write_array(out / "model.npy", model))
        if not args.no_plot:
            from .plot import MissingDependencyError, plot_map
            try:
                plot_map(mesh, data, out / "anomaly.png", model=model, section_y=int(oy),  # through the peak
                         title=f"Buried block, {DEMO_DENSITY:g} kg/m³ — mesh {mesh.describe('km')}")
                written.append(out / "anomaly.png")
            except MissingDependencyError as exc:
                _note(f"warning: no map written: {exc}")
    print("wrote: " + ", ".join(str(args.out / p.name) for p in written))
    return 0


def _kernel_name(table) -> str:
    return getattr(table, "kernel", "formula")


def cmd_forward(args) -> int:
    from . import _cli_survey
    if _cli_survey.wanted(args):
        _refuse_input_as_output(args.out, model=args.model, mesh=args.mesh, stations=args.stations,
                                topography=args.topography)
        return _cli_survey.forward(args, None if args.no_density_check else _warn_if_unlikely_density)
    if args.topography is not None:
        raise UsageError("--topography goes with --stations (stations anywhere over a mesh with air cells)")
    from .formats import DATA_SUFFIXES as OUT_SUFFIXES, load_model, save_data
    _check_suffix(args.out, OUT_SUFFIXES, "data")
    _refuse_input_as_output(args.out, model=args.model, mesh=args.mesh)
    order = _model_order(args, args.model)
    mesh = _mesh_from(args, carriers=[args.model])
    _check_libraries(args)  # before any input is read: a missing library fails at once
    from . import _cli_distributed
    distributed = _cli_distributed.wanted(args)
    if distributed and getattr(args, "stream", False):
        raise UsageError("--stream runs on this machine only; leave out --stream, or --scheduler "
                         "and --workers")
    streamed = not distributed and _cli_operators.stream_wanted(args, mesh)
    # A .npy model streamed is mapped and read a layer at a time, never whole.
    model = _cli_operators.mapped_model(args, mesh) if streamed and order != "ubc" else None
    if model is None:
        model, mesh = load_model(args.model, mesh, density_unit=args.density_unit, batch=True, order=order)
        if not args.no_density_check:
            _warn_if_unlikely_density(args.model, model, mesh.density_unit)
    batch = model.ndim == 4
    t0 = time.perf_counter()
    if distributed:
        data = _cli_distributed.forward(args, mesh, model, batch)
        kernel = getattr(args, "kernel", "accurate")
        t1 = t0
    elif streamed:
        peaks = [] if isinstance(model, np.memmap) and not args.no_density_check else None
        data = _cli_operators.forward_streamed(args, mesh, model, batch, peaks=peaks)
        if peaks:  # the mapped model's densities, checked as its layers were read
            _warn_if_unlikely_density(args.model, np.array([max(peaks)]), mesh.density_unit)
        kernel = getattr(args, "kernel", "accurate")
        t1 = None
    else:
        table = _table_from(args, mesh)
        kernel = _kernel_name(table)
        t1 = time.perf_counter()
        data = _cli_operators.forward_models(table, model, batch, args)
    t2 = time.perf_counter()
    _check_finite(data, "data", args)
    save_data(args.out, mesh, data, kernel=kernel)
    what = f"{data.shape[0]} models" if batch else "1 model"
    took = (f"{t2 - t0:.3f} s, streamed layer by layer" if t1 is None else
            f"{t2 - t0:.3f} s on the cluster" if t1 == t0 else
            f"{t2 - t0:.3f} s: kernel table {t1 - t0:.3f} s, forward product {t2 - t1:.3f} s")
    print(f"{what} on {mesh.describe()}: data written to {args.out} ({took})")
    print(_data_range(mesh, data, batch))
    return 0


def _check_libraries(args) -> None:
    """Load the libraries a forward needs (the second one for the accurate kernel), so that a
    missing or wrong one is reported before any input is read."""
    from .runtime.library import ext_lib, lib
    lib()
    if getattr(args, "kernel", "accurate") == "accurate":
        ext_lib()


def _warn_if_unlikely_density(path: Path, model: np.ndarray, unit: str) -> None:
    from .core import unlikely_density
    text = unlikely_density(model, unit)
    if text is None:
        return
    fix = ("if they are in kg/m^3, say so with --density-unit kg/m^3 (or convert the file)"
           if unit == "g/cm^3" else "if not, correct the model")
    _note(f"warning: {path}: {text}; {fix}; if they are right, --no-density-check silences this")


def _data_range(mesh: Mesh, data: np.ndarray, batch: bool) -> str:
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


def cmd_adjoint(args) -> int:
    from . import _cli_survey
    if _cli_survey.wanted(args):
        _refuse_input_as_output(args.out, data=args.data, mesh=args.mesh, stations=args.stations,
                                topography=args.topography)
        return _cli_survey.adjoint(args)
    if args.topography is not None:
        raise UsageError("--topography goes with --stations (stations anywhere over a mesh with air cells)")
    if args.data is None:
        raise UsageError("the following arguments are required: --data (or --stations with a datum column)")
    _refuse_input_as_output(args.out, data=args.data)
    from .formats import load_data
    given = _mesh_from(args, carriers=[args.data])

    def read(path, mesh, index=0):
        return load_data(path, mesh, index=index)[0]
    return _cli_operators.cmd_adjoint(args, lambda _: given, read, _check_finite, _table_from)


def cmd_table(args) -> int:
    from .formats import suffixes
    _check_suffix(args.out, suffixes("table"), "table")
    _check_output(args.out)
    mesh = _mesh_from(args)
    table = _table_from(args, mesh)
    _check_finite(table.flat, "kernel table", args)
    write_table(args.out, table)
    shape = " x ".join(str(s) for s in mesh.table_shape)
    print(f"kernel table {shape} of {mesh.describe()}: written to {args.out}")
    return 0


def cmd_plot(args) -> int:
    _check_suffix(args.out, (".png",), "map")
    _refuse_input_as_output(args.out, data=args.data, model=args.model, mesh=args.mesh,
                            topography=args.topography)
    if _cli_station_plot.wanted(args):
        return _cli_station_plot.plot(args)
    from .formats import load_data, load_model
    from .plot import plot_map
    order = _model_order(args, args.model)
    try:
        _refuse_model_as_data(args.data)
        given = _mesh_from(args, carriers=[args.data, args.model])
        data, mesh = load_data(args.data, given, index=args.index)
    except GravityForwardError:   # not gridded data: stations anywhere, mapped where they stand
        done = _cli_station_plot.instead_of(args)
        if done is None:
            raise
        return done
    model = None
    if args.model is not None:
        model, mesh = load_model(args.model, mesh, density_unit=args.density_unit, order=order)
    elif args.layer is not None or args.section_y is not None:
        raise UsageError("--layer and --section-y need --model")
    if data.ndim == 3:  # a batch in a netCDF file, no --index: its first data set
        data = data[0]
    plot_map(mesh, data, path=args.out, model=model, layer=args.layer, section_y=args.section_y,
             title=args.title, stations=True if args.stations else None)
    print(f"map written to {args.out}")
    return 0


def _refuse_model_as_data(path: Path) -> None:
    """A model file given where data are expected: say so, and where it goes."""
    from .formats import UBC_MODEL_SUFFIXES, VTK_SUFFIXES, read_netcdf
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
    from .formats import read_netcdf
    s, o = path.suffix.lower(), out.suffix.lower()
    if s in (".den", ".mod", ".vtr", ".vti", ".txt"):
        return "model"
    if s in (".obs", ".csv") or o in (".obs", ".csv"):
        return "data"
    if s == ".nc":
        return read_netcdf(path)[0]
    if s == ".npy" and o in (".nc", ".npy"):
        from .fileio import _load_npy
        return "data" if _load_npy(path).ndim == 2 else "model"
    return "model"


def cmd_convert(args) -> int:
    from . import formats as fm
    src, dst = args.input, args.output
    for given_path in (src, args.mesh):
        if given_path is not None and _same_file(dst, given_path):
            raise UsageError(f"{dst}: the output is the input {given_path}; write to another file so that "
                             "the input is kept")
    out_suffix = dst.suffix.lower()
    allowed = tuple(dict.fromkeys(fm.MODEL_SUFFIXES + fm.DATA_SUFFIXES + (".msh",)))
    _check_suffix(dst, allowed, "output")
    _check_output(dst)
    given = _mesh_from(args, carriers=[src])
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
                _note(f"warning: the sigma column of {src} is not carried into {dst} (a {out_suffix} data file "
                      "holds no sigma); convert to .obs to keep it")
        what = f"{data.shape[0]} data sets" if data.ndim == 3 else "data"
        print(f"{what} on {mesh.describe()}: written to {dst}")
        return 0
    if out_suffix not in fm.MODEL_SUFFIXES:
        raise UsageError(f"{src} holds a model; a model is written as {', '.join(fm.MODEL_SUFFIXES)}, "
                         f"not '{dst.suffix}'")
    model, mesh = fm.load_model(src, given, density_unit=args.density_unit, order=_model_order(args, src))
    fm.save_model(dst, mesh, model)
    unit = fm.UBC_DENSITY if out_suffix in fm.UBC_MODEL_SUFFIXES else mesh.density_unit
    print(f"model on {mesh.describe()}: written to {dst} (densities in {unit})")
    return 0


def cmd_info(args) -> int:
    from ._lib import find_ext_library, library_path
    print(f"library: {library_path()} (probe passed)")
    try:
        print(f"accurate kernel library: {find_ext_library()}")
    except LibraryError as exc:
        print(f"accurate kernel library: not found ({exc})")
    return 0


COMMANDS = {"demo": cmd_demo, "forward": cmd_forward, "adjoint": cmd_adjoint, "table": cmd_table,
            "plot": cmd_plot, "convert": cmd_convert, "info": cmd_info}


class _QuietStdout:
    """Standard output that, once its reader has gone (``demo | head -1``),
    sends the rest to /dev/null instead of failing: the job goes on, its files
    are written and it ends with its own status, without a broken-pipe trace."""

    def __init__(self, stream):
        self._stream = stream
        self._dropping = False  # the reader is gone and /dev/null could not take its place

    def __getattr__(self, name):
        return getattr(self._stream, name)

    def _reader_gone(self) -> None:
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            try:
                os.dup2(devnull, self._stream.fileno())
            finally:
                os.close(devnull)
            self._stream.flush()  # what was held back goes to /dev/null
        except (OSError, ValueError):
            self._dropping = True

    def write(self, text):
        if self._dropping:
            return len(text)
        try:
            return self._stream.write(text)
        except BrokenPipeError:
            self._reader_gone()
            return len(text)

    def flush(self):
        if self._dropping:
            return
        try:
            self._stream.flush()
        except BrokenPipeError:
            self._reader_gone()


def _out_of_memory(exc: MemoryError) -> str:
    detail = str(exc).strip()
    return ("out of memory" + (f" ({detail[0].lower() + detail[1:]})" if detail else "")
            + "; a smaller mesh or batch needs less")


def _stop_on_signals():
    """Turn the first SIGINT or SIGTERM into an exception; ignore every later one.

    A SIGINT that the process was started ignoring stays ignored: a shell
    without job control (a script) starts its background jobs so, and a
    Ctrl-C meant for the job in the foreground must not stop them.
    SIGTERM is always handled, so ``kill`` still stops such a job cleanly.

    Returns the previous handlers of the signals it set, or None outside the
    main thread (where Python cannot set handlers).
    """
    if threading.current_thread() is not threading.main_thread():
        return None

    def handler(signum, _frame):
        # From here on the command is stopping: a second Ctrl-C must not cut
        # short the removal of temporary files or print a traceback.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        raise _Terminated() if signum == signal.SIGTERM else KeyboardInterrupt()

    handled = [signal.SIGTERM]
    if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
        handled.append(signal.SIGINT)
    return {s: signal.signal(s, handler) for s in handled}


def main(argv: Optional[List[str]] = None, *, restore_signals: bool = True) -> int:
    """Run the command line; returns the exit status.

    Ctrl-C (SIGINT) and SIGTERM stop the command within about a second, leave
    no partial output file, print one line and return 130 (143 for SIGTERM);
    further signals are ignored while the command stops. An ignored SIGINT
    (a background job of a script) stays ignored. The previous signal
    handlers are put back on return, unless ``restore_signals`` is false and
    the command was stopped by a signal (then the process is about to end,
    see :func:`run`).
    """
    stdout = sys.stdout
    if stdout is not None:  # None when started with stdout closed: print() then writes nothing
        sys.stdout = _QuietStdout(stdout)
    try:
        code = _main(argv, restore_signals)
        if sys.stdout is not None:
            sys.stdout.flush()
        return code
    finally:
        sys.stdout = stdout


def _main(argv: Optional[List[str]], restore_signals: bool) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    from .plot import MissingDependencyError
    previous = _stop_on_signals()
    status = None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            if args.library:
                from ._lib import load_library
                load_library(args.library)
            status = (getattr(args, "run", None) or COMMANDS[args.command])(args)
        except (MissingDependencyError, LibraryError) as exc:
            _note(f"error: {exc}")
            status = 1
        except MemoryError as exc:
            _note(f"{args.command}: error: {_out_of_memory(exc)}")
            status = 1
        except NonFiniteResultError as exc:
            _note(f"{args.command}: error: {exc}")
            status = EXIT_NON_FINITE
        except GravityForwardError as exc:
            _note(f"{args.command}: error: {exc}")
            status = 2
        except KeyboardInterrupt as exc:
            terminated = isinstance(exc, _Terminated)
            _note("terminated" if terminated else "interrupted")
            status = TERMINATED if terminated else INTERRUPTED
        finally:
            for w in caught:
                _show_warning(w)
            if previous is not None and (restore_signals or status not in (INTERRUPTED, TERMINATED)):
                for s, h in previous.items():
                    signal.signal(s, h)
    return status


def _show_warning(w) -> None:
    """The package's own warnings as lines of its own; others as Python shows them.

    A dependency's deprecation notices are for its callers' developers, not
    for the user of this command: they are left out.
    """
    from .errors import GravityForwardWarning
    if issubclass(w.category, GravityForwardWarning):
        _note(f"warning: {w.message}")
    elif not issubclass(w.category, (DeprecationWarning, PendingDeprecationWarning)):
        # One line, as every message: where it comes from, its category and text.
        sys.stderr.write(warnings.formatwarning(w.message, w.category, w.filename, w.lineno, line=""))


def run() -> None:
    """The ``gravity-forward`` program: :func:`main`, then the end of the process.

    After an interrupt, worker threads may still be inside a library call;
    the process ends at once with the status, without waiting for them.
    """
    try:
        status = main(restore_signals=False)
    except KeyboardInterrupt:  # before the handlers were set, or while they were restored
        _note("interrupted")
        status = INTERRUPTED
    if status in (INTERRUPTED, TERMINATED):
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError, AttributeError):
                pass
        os._exit(status)
    sys.exit(status)


if __name__ == "__main__":  # pragma: no cover
    run()
