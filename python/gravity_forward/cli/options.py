"""The command line's options: argument types and the option groups of every subcommand.

Kept apart from the subcommands' modules and free of numpy, so that building
the parser (``--help``, or a mistake on the command line) loads no more than
it needs; the choices come from :mod:`.names`.
"""

from __future__ import annotations

import argparse
import os
from pathlib import Path

from ..errors import GravityForwardError
from ..runtime.threads import threads_argument
from .names import (ACTIVE_RULES, COMPONENTS, DEFAULT_AIR, DEMO_BOUNDS, DEMO_MESH, DEMO_NOISE, DEMO_SEED,
                    EXIT_NON_FINITE, FFT_CROSSOVER, GRAVITATIONAL_CONSTANT_NAMES, INVERSION_METHODS, KERNELS,
                    MATRIX_CHOICES, MODEL_ORDERS, PRODUCT_METHODS, STATIONS_IN_GROUND, WEIGHTINGS)


class Parser(argparse.ArgumentParser):
    def error(self, message):  # one line, no usage block
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def whole(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got '{text}'") from None
    return v


def at_least_one(text: str) -> int:
    v = whole(text)
    if v < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 1, got '{text}'")
    return v


def number(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got '{text}'") from None


def length_unit_arg(text: str) -> str:
    from ..meshes.units import length_unit
    try:
        return length_unit(text)
    except GravityForwardError:
        raise argparse.ArgumentTypeError(f"expected km or m, got '{text}'") from None


def density_unit_arg(text: str) -> str:
    """A density unit in any spelling that ``Mesh`` takes (kg/m3, kg/m³, g/cc, ...)."""
    from ..meshes.units import density_unit
    try:
        return density_unit(text)
    except GravityForwardError:
        raise argparse.ArgumentTypeError(f"expected kg/m^3 or g/cm^3 (or kg/m3, g/cm3, g/cc), "
                                         f"got '{text}'") from None


#: Values of G in SI units that a number given for it must lie between: a number outside is a
#: mistake of units or exponent (6.674 for 6.674e-11), never another constant.
G_PLAUSIBLE = (6.0e-11, 7.0e-11)


def gravitational_constant_arg(text: str):
    """A name of the constant (kept as the name: the library knows its value), or G in SI units."""
    name = text.strip().lower()
    if name in GRAVITATIONAL_CONSTANT_NAMES:
        return name
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected {', '.join(GRAVITATIONAL_CONSTANT_NAMES)} or a number "
                                         f"in m^3 kg^-1 s^-2 (e.g. 6.67384e-11), got '{text}'") from None
    if not (G_PLAUSIBLE[0] <= value <= G_PLAUSIBLE[1]):
        raise argparse.ArgumentTypeError(f"{text} is not the gravitational constant in m^3 kg^-1 s^-2; expected "
                                         f"a number between {G_PLAUSIBLE[0]:g} and {G_PLAUSIBLE[1]:g} "
                                         "(e.g. 6.67384e-11), or a name: "
                                         f"{', '.join(GRAVITATIONAL_CONSTANT_NAMES)}")
    return value


def air_value_arg(text: str) -> float:
    v = number(text)
    if v != v:
        raise argparse.ArgumentTypeError("NaN is air always; --air names another marker, e.g. -100")
    return v



def value_or_file(text: str):
    """A number, or else the path of a file."""
    try:
        return float(text)
    except ValueError:
        return Path(text)


# The option groups.


def mesh_options(p: argparse.ArgumentParser, required: bool = True) -> None:
    g = p.add_argument_group("mesh", "the mesh: --mesh FILE, or --cells, --size and --height" +
                             ("" if required else "; left out, the mesh a .nc or VTK file carries"))
    g.add_argument("--mesh", type=Path, metavar="FILE",
                   help="mesh from a file: .msh (UBC-GIF, metres and g/cm^3 unless --unit/--density-unit "
                   "say otherwise; needs --height), or a .nc or .vtr/.vti file that carries its mesh")
    g.add_argument("--cells", nargs=3, type=whole, metavar=("NX", "NY", "NZ"),
                   help="number of cells along x (east), along y (north), and of layers")
    g.add_argument("--size", nargs="+", type=number, metavar="D",
                   help="cell size: DX DY DZ, or one value for cubic cells")
    g.add_argument("--height", type=number,
                   help="height of the observation points above the mesh's top face (0 or more)")
    g.add_argument("--origin", nargs=2, type=number, metavar=("X0", "Y0"),
                   help="easting and northing of the mesh's south-west corner (default 0 0)")
    g.add_argument("--top", type=number, metavar="Z", help="elevation of the mesh's top face (default 0)")
    g.add_argument("--unit", type=length_unit_arg, metavar="{km,m}",
                   help="length unit of the mesh (default km; m for a .msh file)")
    g.add_argument("--density-unit", type=density_unit_arg, metavar="{kg/m^3,g/cm^3}",
                   help="unit of the model values (default kg/m^3; g/cm^3 for UBC-GIF files); "
                   "data are mGal either way")


def table_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("kernel table")
    g.add_argument("--kernel", choices=KERNELS, default="accurate",
                   help="accurate: every table entry within 1 ulp of the exact cell attraction "
                   "(default); formula: the library's bit-defined single-precision formula, "
                   "which loses digits a few tens of cells from a point")
    g.add_argument("--gravitational-constant", type=gravitational_constant_arg, default="library",
                   metavar="{library,codata2018,codata2010,G}",
                   help="library: G = 6.67e-11 (default, as the library); codata2018: G = 6.67430e-11, "
                   "6.4e-4 larger, as other software uses; codata2010: G = 6.67384e-11, as GRAV3D's files "
                   "were computed; or G itself in m^3 kg^-1 s^-2 (e.g. 6.672e-11)")


def components_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--components", nargs="+", choices=COMPONENTS, default=None, metavar="C",
                   help="components of the field, any of gx gy gz (mGal) gxx gxy gxz gyy gyz gzz (Eotvos), "
                   "in the order given (default gz, or those a station file's header names); frame x east, y north, "
                   "z down")


def matrix_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--matrix", choices=MATRIX_CHOICES, default="auto",
                   help="auto: form the sensitivity matrix once when it fits in memory, else products "
                   "without it (default); always: form it (refused when it does not fit); never: matrix-free")


def air_options(p: argparse.ArgumentParser, *, topography: bool = True, stations: bool = True,
                rule: bool = True) -> None:
    """--air, --active-cells, --active-rule, --stations-in-ground (and --topography unless a subcommand has its own)."""
    g = p.add_argument_group("air and active cells",
                             "one rule for every subcommand: a cell is air when the model marks it, when it lies "
                             "above the topography, or when the active-cells file says 0")
    if topography:
        g.add_argument("--topography", type=Path, metavar="FILE",
                       help="GRAV3D topography file (count, then x y z): cells above the surface are air")
    g.add_argument("--air", type=air_value_arg, default=DEFAULT_AIR, metavar="VALUE",
                   help="the model value that marks air cells (default -99999; e.g. -100 for older files); "
                   "NaN is air always")
    if rule:
        g.add_argument("--active-cells", type=Path, metavar="FILE",
                       help="UBC active-cells file, one value per cell in UBC order: 1 active; 0 air (no mass); "
                       "-1 inactive but kept (its value stays in the forward, not inverted for)")
        g.add_argument("--active-rule", choices=ACTIVE_RULES, default="top",
                       help="which cells the topography makes active: top, a cell whose top face lies below the "
                       "surface at its column's four corners (default, as the field's active-cells files); "
                       "centre, a cell whose centre lies below it")
    if stations:
        g.add_argument("--stations-in-ground", choices=STATIONS_IN_GROUND, default="compute",
                       help="stations below the discretised surface, inside active cells: compute their data "
                       "(default; the field there is finite), make each cell that holds one air, or refuse")


def non_finite_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--allow-non-finite", action="store_true",
                   help="write results that hold infinities or NaN (with a warning) instead of "
                   f"refusing them with exit status {EXIT_NON_FINITE}")


def model_order_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--model-order", choices=MODEL_ORDERS,
                   help="order of the values of a text model file (.txt, .dat, ...): ubc, the vertical "
                   "index fastest from the top down, then easting, then northing, in g/cm^3 as a .den "
                   "file; or package, cell index order (x fastest, layer 0 on top). Needed beside a "
                   "UBC-GIF .msh mesh unless the file's header names its order; else package")


def product_options(p: argparse.ArgumentParser) -> None:
    """--method, --threads, --progress, --matrix and --components for a product subcommand."""
    p.add_argument("--method", choices=PRODUCT_METHODS, default=None,
                   help="accurate: float64, within 1e-6 of the float64 sum (default; fft stands in "
                   "on meshes of about 10^8 cells and more, where the sum would take minutes); "
                   "float32: single "
                   "precision with the library's bits (exact is its older name); fft: float64 by "
                   "FFT, within 1e-9 of the peak of the float64 product; auto: fft from "
                   f"{FFT_CROSSOVER} observation points, else accurate")
    p.add_argument("--threads", type=threads_argument, default=None,
                   help="threads for one product or a batch (default: every core); accurate and "
                   "float32 results have the same bits at every thread count")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="progress bar on stderr for work over a second (default: when stderr is a terminal)")
    matrix_option(p)
    components_option(p)


def stream_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--stream", action="store_true",
                   help="FFT forward one layer of the kernel table at a time, whatever --method says: "
                   "the table and its transform never exist whole, so meshes of 10^9 cells fit in a "
                   "few GiB; float64, within 1e-9 of the peak (default: chosen by itself when the "
                   "table would not fit in memory)")


def adjoint_parser(sub) -> argparse.ArgumentParser:
    adj = sub.add_parser("adjoint", help="adjoint product A^T d of a data file: a model-shaped file",
                         description="Adjoint product: data in observation index order (row = oy*nx + "
                         "ox) to one value per cell in cell index order (col = cz*nx*ny + cy*nx + cx): "
                         "for each cell, the sum over the points of its element times the data value.")
    mesh_options(adj)
    adj.add_argument("--data", type=Path,
                     help="data file as 'forward' writes it: .nc, .obs, .csv or .npy (ny,nx); with "
                     "--stations, a station file whose datum column is used")
    adj.add_argument("--index", type=int, default=0, help="which data set of a batch file (default 0)")
    adj.add_argument("--out", type=Path, required=True,
                     help=".npy shaped (nz, ny, nx), or .txt with one value per line in cell index order")
    product_options(adj)
    return adj


def cluster_options(parser) -> None:
    g = parser.add_argument_group("cluster (needs dask and distributed); with --workers, --threads is "
                                  "the total shared among the worker processes")
    where = g.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run the batch on the Dask cluster of this scheduler (tcp://host:8786)")
    where.add_argument("--workers", type=at_least_one, metavar="N",
                       help="run the batch on a local cluster of N worker processes (loopback only)")
    g.add_argument("--chunk", type=at_least_one, metavar="M", help="models per task (default: chosen "
                   "from the batch and the cluster's threads)")


def stations_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("stations anywhere",
                             "stations at their own positions and elevations over a mesh of any widths")
    g.add_argument("--stations", type=Path, metavar="FILE",
                   help="stations: .obs (GRAV3D: count, then x y z [datum [sigma]]), .csv (easting, northing, "
                   "elevation[, data[, sigma]]), .npy (n, 3..5) or .nc; with it --mesh may be a UBC mesh of "
                   "any widths")
    g.add_argument("--plot", type=Path, metavar="PNG",
                   help="with --stations: a map of the result at the stations (forward) or a section of it "
                   "through its largest value (adjoint), in real coordinates")
    air_options(p)


def station_plot_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("station files",
                             "stations anywhere (.obs, .csv, .npy (n, 3..5), .nc): mapped where they stand; "
                             "the mesh options are optional and outline the mesh's footprint")
    g.add_argument("--topography", type=Path, metavar="FILE",
                   help="GRAV3D topography file (count, then x y z): its surface drawn as contours")
    g.add_argument("--points", action="store_true",
                   help="the stations coloured by their datum, instead of a map triangulated between them")


def invert_parsers(sub) -> None:
    """Register ``invert`` and ``invert-demo`` on the command line's subparsers."""
    inv = sub.add_parser(
        "invert", help="density model from a data file (bounded, regularised inversion)",
        description="Recover a density model from gravity data: minimise chi2 + beta * (smallness + "
        "smoothness along x, y and z) within density bounds, with beta chosen so that chi2 ends within "
        "5 % of its target; --norms below 2 ask for compact bodies. Writes model.npy (and the model as "
        ".nc, .vtr, and .den beside a UBC-GIF mesh), predicted.npy, residual.npy, summary.json and pictures "
        "into --out, replacing the set an earlier run left there (a file of those names that no run wrote is "
        "refused unless --replace). With --topography, --active-cells, or a UBC mesh and no --height, the data "
        "are stations anywhere: the model goes out on the mesh (.den with -99999 on air, .npy, .nc and .vtr "
        "with NaN), the predicted data as predicted.obs (predicted.csv for other components than gz) and each "
        "station's observed, predicted and residual data as residual.csv. Ctrl-C stops at once and keeps the "
        "last complete iterate beside a complete earlier set (exit status 130; 143 for SIGTERM). See "
        "docs/inversion.md.")
    mesh_options(inv)
    table_options(inv)
    inv.add_argument("--data", type=Path, required=True,
                     help="observed data: .obs (GRAV3D, with its sigma column if any), .nc, .csv or .npy (ny, nx); with "
                     "--components on a regular mesh, the grid's station file as forward --components writes it "
                     "(.csv or .nc, a column or variable per component)")
    inv.add_argument("--noise", nargs="+", metavar="SIGMA|FILE|REL% [FLOOR]",
                     help="standard deviation of the data: one number (mGal); a data file; or a relative "
                     "part and a floor, '2%% 0.01' for 2 %% of |d| + 0.01 mGal. Left out: the sigma the "
                     "data file carries (.obs sigma column, netCDF variable 'sigma'). With several "
                     "--components, one sigma per component in their order ('--noise 0.01 1' for gz gzz: "
                     "mGal and Eotvos), or one number for components of one unit")
    air_options(inv, topography=False)
    inv.add_argument("--topography", type=Path, metavar="FILE",
                     help="GRAV3D topography file: cells above the surface are air (inactive, not unknowns); with "
                     "it, with --active-cells, or with a UBC mesh and no --height, --data is a file of stations "
                     "anywhere (.obs with its datum and sigma columns, .csv, .npy, .nc)")
    _inversion_options(inv)
    inv.add_argument("--out", type=Path, required=True, help="output folder")
    _replace_option(inv)

    demo = sub.add_parser(
        "invert-demo", help="built-in example: invert the demo block's noisy data",
        description="The demo block's data (50 x 50 x 10 cells of 0.1 km, 300 kg/m^3) plus Gaussian noise "
        f"of {100 * DEMO_NOISE:g} % of the peak anomaly (seed {DEMO_SEED}), inverted with bounds "
        f"[{DEMO_BOUNDS[0]:g}, {DEMO_BOUNDS[1]:g}]: prints chi2 against the target and where the "
        "recovered body lies, and writes the pictures.")
    demo.add_argument("--cells", nargs=3, type=whole, metavar=("NX", "NY", "NZ"),
                      default=list(DEMO_MESH), help="another mesh size; the block keeps its proportions")
    table_options(demo)
    _inversion_options(demo, demo=True)
    demo.add_argument("--out", type=Path, default=Path("out/invert-demo"),
                      help="output folder (default: out/invert-demo)")
    _replace_option(demo)


def _replace_option(p) -> None:
    p.add_argument("--replace", action="store_true",
                   help="replace files of the output set's names in --out that an earlier run of this "
                   "package did not write (by default such a file is refused, and kept)")


def _inversion_options(p, demo: bool = False) -> None:
    g = p.add_argument_group("inversion")
    if not demo:
        g.add_argument("--bounds", nargs=2, type=number, metavar=("LO", "HI"),
                       help="lower and upper density bounds (default: none)")
        g.add_argument("--reference", type=value_or_file, metavar="VALUE|FILE",
                       help="reference model of the smallness term: a number or a model file in any "
                       "model format, converted to the mesh's density unit (default 0)")
        model_order_option(g)
    g.add_argument("--method", choices=INVERSION_METHODS, default="auto",
                   help="product method: accurate, float32, fft or auto (default auto: fft on large meshes, else accurate)")
    g.add_argument("--threads", type=threads_argument, default=None,
                   help="threads of each product (default: every core; the same bits at any count)")
    matrix_option(g)
    components_option(g)
    g.add_argument("--weighting", choices=WEIGHTINGS, default="sensitivity",
                   help="cell weights: sensitivity (default), depth or none")
    g.add_argument("--depth-z0", type=number, metavar="Z0",
                   help="z0 of depth weighting, w = (z + z0)^(-b/2) with z the depth below each column's ground, "
                   "in the mesh's length unit (default: the stations' mean height above the ground)")
    g.add_argument("--alpha", nargs=4, type=number, metavar=("S", "X", "Y", "Z"), default=[1, 1, 1, 1],
                   help="weights of smallness and smoothness along x, y, z (default 1 1 1 1)")
    g.add_argument("--norms", nargs=4, type=number, metavar=("PS", "PX", "PY", "PZ"), default=None,
                   help="Lp norms of the smallness and of the differences along x, y, z, each in [0, 2] "
                   "(default 2 2 2 2, least squares); below 2 they ask for compact bodies, e.g. 0 1.5 1.5 2")
    g.add_argument("--target", type=number, help="chi2 to reach (default: the number of data)")
    g.add_argument("--beta", type=number, help="a fixed beta instead of one chosen for the target")
    g.add_argument("--max-iterations", type=at_least_one, default=None,
                   help="most Gauss-Newton steps (default 50, and 200 with --norms below 2)")
    g.add_argument("--no-plot", action="store_true", help="skip the pictures")
