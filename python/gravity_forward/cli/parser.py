"""The command line's parser: every subcommand's options, and the request each is read into."""

from __future__ import annotations

import argparse
from pathlib import Path

from .. import __version__
from .names import DEMO_MESH, PROG
from .options import (Parser, adjoint_parser, air_options, cluster_options, invert_parsers, mesh_options,
                      model_order_option, non_finite_option, product_options, station_plot_options, stations_options,
                      stream_option, table_options, whole)


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(prog=PROG, description="Gravity modelling and inversion on prism meshes, regular or with "
                    "padding, at gridded points or at stations anywhere: accurate kernel tables, bit-defined "
                    "single-precision products. Lengths in km with densities in kg/m^3 (or m with g/cm^3) give mGal.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    parser.add_argument("--library", metavar="PATH", help="shared library to load (default: search)")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    sub.required = True

    demo = sub.add_parser("demo", help="buried block example: anomaly map and data files",
                          description="Gravity anomaly of a block of density contrast 300 kg/m^3 in a "
                          "50 x 50 x 10 mesh of 0.1 km cells observed 0.05 km above its top (cells "
                          "x 20-29, y 20-29, layers 2-5). Writes anomaly.npy, anomaly.csv, model.npy "
                          "and anomaly.png.")
    demo.add_argument("--out", type=Path, default=Path("out/demo"), help="output folder (default: out/demo)")
    demo.add_argument("--cells", nargs=3, type=whole, metavar=("NX", "NY", "NZ"),
                      default=list(DEMO_MESH), help="another mesh size; the block keeps its proportions")
    demo.add_argument("--no-plot", action="store_true", help="skip the map")
    demo.add_argument("--replace", action="store_true",
                      help="replace files of the demo's names in --out that an earlier demo did not write")
    table_options(demo)
    non_finite_option(demo)

    fwd = sub.add_parser("forward", help="data of a model file (or a batch of models)",
                         description="Forward product: model values in cell index order "
                         "(col = cz*nx*ny + cy*nx + cx) to data in observation index order "
                         "(row = oy*nx + ox).")
    mesh_options(fwd, required=False)
    fwd.add_argument("--model", type=Path, required=True,
                     help=".den/.mod (UBC-GIF), .nc, .vtr/.vti, .npy (nz,ny,nx), flat, or a batch (m,...); "
                     "or text: values in cell index order, or one model per line (--model-order ubc: "
                     "in UBC order)")
    model_order_option(fwd)
    fwd.add_argument("--out", type=Path, required=True,
                     help="data file: .nc (with its mesh), .obs (GRAV3D), .csv or .npy")
    product_options(fwd)
    stream_option(fwd)
    table_options(fwd)
    cluster_options(fwd)
    stations_options(fwd)
    fwd.add_argument("--no-density-check", action="store_true",
                     help="no warning for density contrasts beyond any rock's (above 5 g/cm^3, 5000 kg/m^3)")
    non_finite_option(fwd)
    adj = adjoint_parser(sub)
    stations_options(adj)
    table_options(adj)
    non_finite_option(adj)

    tab = sub.add_parser("table", help="fill and save the kernel table",
                         description="Kernel table, shape (2nx-1, 2ny-1, nz): entry (i, j, k) is the "
                         "response of a cell i cells along x and j along y from a point, in layer k.")
    mesh_options(tab)
    tab.add_argument("--out", type=Path, required=True, help="table file: .npy or .csv")
    table_options(tab)
    non_finite_option(tab)

    plt = sub.add_parser("plot", help="map of a data file or of a station file",
                         description="PNG map of a data file, optionally with a depth slice or a section "
                         "of the model beside it; or of a station file (stations anywhere), in real "
                         "coordinates, with the mesh's footprint when a mesh is given.")
    plt.add_argument("data", type=Path, help="data file as written by 'forward': .nc (carries its mesh: "
                     "no mesh options needed), .obs, .csv or .npy; or a station file of those types")
    mesh_options(plt, required=False)
    plt.add_argument("--out", type=Path, required=True, help="map file (.png)")
    plt.add_argument("--model", type=Path, help="model file to show beside the map")
    model_order_option(plt)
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
    station_plot_options(plt)
    air_options(plt, topography=False, stations=False, rule=False)

    conv = sub.add_parser("convert", help="a model (or data, or a mesh) from one file format to another",
                          description="Converts by extension: models between .nc, .den/.mod (UBC-GIF, "
                          "g/cm^3), .vtr/.vti (VTK, for ParaView), .npy and text; data between .nc, .obs, "
                          ".csv and .npy; OUT .msh writes the mesh. A .nc or VTK input carries its mesh; "
                          "other inputs need the mesh options.")
    conv.add_argument("input", type=Path, metavar="IN", help="file to read")
    conv.add_argument("output", type=Path, metavar="OUT", help="file to write; its extension names the format")
    mesh_options(conv, required=False)
    model_order_option(conv)
    air_options(conv, topography=False, stations=False, rule=False)

    sub.add_parser("info", help="where the library is and whether it passes the probe")
    invert_parsers(sub)
    return parser


#: Each subcommand: (module, handler, its request class, or the function of the module that reads
#: its request).
#: The handler's module and the requests load only when a subcommand runs.
COMMANDS = {
    "demo": ("forward", "cmd_demo", "DemoRequest"),
    "forward": ("forward", "cmd_forward", "ForwardRequest"),
    "adjoint": ("forward", "cmd_adjoint", "AdjointRequest"),
    "table": ("forward", "cmd_table", "TableRequest"),
    "plot": ("files", "cmd_plot", "PlotRequest"),
    "convert": ("files", "cmd_convert", "ConvertRequest"),
    "info": ("info", "cmd_info", "InfoRequest"),
    "invert": ("invert", "cmd_invert", "invert_request"),
    "invert-demo": ("invert", "cmd_invert_demo", "InvertDemoRequest"),
}


def request_of(namespace):
    """The typed request of the parsed command line: the one place the namespace is read."""
    import importlib

    from . import requests
    module, _, how = COMMANDS[namespace.command]
    if hasattr(requests, how):
        return requests.request_from(getattr(requests, how), namespace)
    return getattr(importlib.import_module(f".{module}", __package__), how)(namespace)
