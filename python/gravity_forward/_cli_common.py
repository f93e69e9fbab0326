"""What the command line's subcommand modules share: argument types, the mesh
and kernel table from the options, output checks and messages. Every
subcommand module imports these from here (none imports another's names)."""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import Optional

import numpy as np

from .core import GRAVITATIONAL_CONSTANTS, KERNELS, KernelTable, Mesh
from .errors import GravityForwardError

PROG = "gravity-forward"

DEMO_MESH = (50, 50, 10)
DEMO_CELL = 0.1
DEMO_HEIGHT = 0.05
DEMO_DENSITY = 300.0


class UsageError(GravityForwardError):
    """A mistake on the command line that argparse cannot see."""


class NonFiniteResultError(GravityForwardError):
    """A result holds infinities or NaN and --allow-non-finite was not given."""


EXIT_NON_FINITE = 3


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
    from .core import length_unit
    try:
        return length_unit(text)
    except GravityForwardError:
        raise argparse.ArgumentTypeError(f"expected km or m, got '{text}'") from None


def density_unit_arg(text: str) -> str:
    """A density unit in any spelling that ``Mesh`` takes (kg/m3, kg/m³, g/cc, ...)."""
    from .core import density_unit
    try:
        return density_unit(text)
    except GravityForwardError:
        raise argparse.ArgumentTypeError(f"expected kg/m^3 or g/cm^3 (or kg/m3, g/cm3, g/cc), "
                                         f"got '{text}'") from None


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
    g.add_argument("--gravitational-constant", choices=tuple(GRAVITATIONAL_CONSTANTS),
                   default="library",
                   help="library: G = 6.67e-11 (default, as the library); codata2018: "
                   "G = 6.67430e-11, 6.4e-4 larger, as other software uses")


def table_from(args, mesh: Mesh) -> KernelTable:
    return KernelTable(mesh, kernel=args.kernel, gravitational_constant=args.gravitational_constant)


def mesh_from(args, carriers=(), required: bool = True) -> Optional[Mesh]:
    """The mesh the options give; else the one the first carrier file (.nc, .vtr, .vti) holds.

    Observation points below the top face would sit inside the top layer of
    cells, where the regular mesh's kernel table does not hold: refused.
    """
    mesh = mesh_from_options(args, carriers, required)
    if mesh is not None and mesh.height < 0:
        where = "--height" if getattr(args, "height", None) is not None else "the file's mesh height"
        raise UsageError(f"{where} {mesh.height:g} {mesh.unit} puts the observation points inside the top "
                         "layer of cells; give a height above the mesh's top face, 0 or more")
    return mesh


def mesh_from_options(args, carriers, required: bool) -> Optional[Mesh]:
    from .formats import load_mesh
    explicit = [f"--{n}" for n in ("cells", "size", "origin", "top") if getattr(args, n) is not None]
    if args.mesh is not None:
        if explicit:
            raise UsageError(f"give the mesh either as --mesh FILE or with --cells and --size, not both "
                             f"(got --mesh and {explicit[0]})")
        if args.mesh.suffix.lower() == ".msh" and args.height is None:
            raise UsageError(f"--height is needed with {args.mesh}: a UBC-GIF mesh file has no "
                             "observation height")
        return load_mesh(args.mesh, height=args.height, unit=args.unit, density_unit=args.density_unit)
    if not explicit:
        for path in carriers:
            if path is not None and path.suffix.lower() in (".nc", ".vtr", ".vti"):
                return load_mesh(path, height=args.height, unit=args.unit, density_unit=args.density_unit)
        if not required:
            return None
    missing = [f"--{n}" for n in ("cells", "size", "height") if getattr(args, n) is None]
    if missing:
        raise UsageError(f"the following arguments are required: {', '.join(missing)} "
                         "(or give the mesh as --mesh FILE)")
    if len(args.size) not in (1, 3):
        raise UsageError(f"--size takes one value (cubic cells) or three (DX DY DZ), got {len(args.size)}")
    dx, dy, dz = args.size * 3 if len(args.size) == 1 else args.size
    nx, ny, nz = args.cells
    return Mesh(nx, ny, nz, dx, dy, dz, args.height, origin=tuple(args.origin or (0.0, 0.0)),
                top=0.0 if args.top is None else args.top, unit=args.unit or "km",
                density_unit=args.density_unit or "kg/m^3")


def non_finite_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--allow-non-finite", action="store_true",
                   help="write results that hold infinities or NaN (with a warning) instead of "
                   f"refusing them with exit status {EXIT_NON_FINITE}")


def check_finite(values: np.ndarray, what: str, args) -> None:
    """Refuse a result with non-finite values unless the user accepted them."""
    bad = int(np.count_nonzero(~np.isfinite(values)))
    if not bad:
        return
    text = f"{bad} of {values.size} values of the {what} are not finite (infinity or NaN)"
    if getattr(args, "allow_non_finite", False):
        note(f"warning: {text}; written as asked by --allow-non-finite")
        return
    raise NonFiniteResultError(f"{text}; nothing written (--allow-non-finite writes them)")


def same_file(a: Path, b: Path) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:  # one of them does not exist (yet)
        return a.resolve() == b.resolve()


def check_output(out: Path) -> None:
    """Refuse, before any work, an output path that is a pipe, a device, a folder: not a regular file."""
    from ._atomic import check_output_target
    check_output_target(out)


def refuse_input_as_output(out: Path, **inputs) -> None:
    """Refuse an output path that names one of the inputs (the input would be lost) or no regular file."""
    check_output(out)
    for option, path in inputs.items():
        if path is not None and same_file(out, path):
            given = "the data file" if option == "data" else f"the file given with --{option}"
            raise UsageError(f"--out {out} is {given}; write to another file so that the input is kept")


def check_suffix(path: Path, allowed, what: str) -> None:
    if path.suffix.lower() not in allowed:
        raise UsageError(f"{path}: unknown {what} file type '{path.suffix or '(none)'}'; "
                         f"expected {' or '.join(allowed)}")


def note(text: str) -> None:
    print(f"{PROG}: {text}", file=sys.stderr)


def demo_model(mesh: Mesh):
    """The demo's block: the middle fifth of the mesh across, layers from 1/5 to 3/5 of its depth."""
    def span(n, a, b):
        lo = n * a // 5
        return lo, max(lo, n * b // 5 - 1)
    (x0, x1), (y0, y1), (z0, z1) = span(mesh.nx, 2, 3), span(mesh.ny, 2, 3), span(mesh.nz, 1, 3)
    model = mesh.zeros()
    model[z0:z1 + 1, y0:y1 + 1, x0:x1 + 1] = DEMO_DENSITY
    return model, (x0, x1, y0, y1, z0, z1)
