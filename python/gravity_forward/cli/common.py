"""What the command line's subcommand modules share: argument types, the option
groups, the mesh and the operator from a request, output checks and messages.
Every subcommand module imports these from here (none imports another's names)."""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import TYPE_CHECKING, Optional

import numpy as np

from ..meshes import Mesh
from ..operators.regular.table import KERNELS, KernelTable
from ..errors import GravityForwardError
from .names import (ACTIVE_RULES, COMPONENTS, DEFAULT_AIR, GRAVITATIONAL_CONSTANT_NAMES, MATRIX_CHOICES,
                    STATIONS_IN_GROUND)

if TYPE_CHECKING:
    from .requests import Air, MeshSpec, Products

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

INTERRUPTED, TERMINATED = 130, 143


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised like Ctrl-C so that the same clean-up runs."""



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


def describe_constant(constant) -> str:
    """The constant as a summary names it: 'G = 6.67384e-11 (codata2010)' or 'G = 6.672e-11'."""
    if isinstance(constant, str):
        from ..operators.constants import GRAVITATIONAL_CONSTANTS
        value = GRAVITATIONAL_CONSTANTS.get(constant, {"codata2010": 6.67384e-11}.get(constant))
        return f"G = {value:.6g} ({constant})" if value is not None else f"G {constant}"
    return f"G = {constant:.6g}"


def constant_note(constant) -> str:
    """'; G = ...' for a summary line when the constant is not the library's (whose lines stay as they were)."""
    return "" if constant == "library" else f"; {describe_constant(constant)}"


def components_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--components", nargs="+", choices=COMPONENTS, default=None, metavar="C",
                   help="components of the field, any of gx gy gz (mGal) gxx gxy gxz gyy gyz gzz (Eotvos), "
                   "in the order given (default gz, or those a station file's header names); frame x east, y north, "
                   "z down")


def matrix_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--matrix", choices=MATRIX_CHOICES, default="auto",
                   help="auto: form the sensitivity matrix once when it fits in memory, else products "
                   "without it (default); always: form it (refused when it does not fit); never: matrix-free")


def threads_arg(text: str) -> int:
    """A thread count: 1 or more, and at most four times this machine's cores (more only slows it down)."""
    v = at_least_one(text)
    cores = os.cpu_count() or 1
    if v > 4 * cores:
        raise argparse.ArgumentTypeError(f"expected a thread count from 1 to {4 * cores} (4 x this machine's "
                                         f"{cores} cores), got '{text}'")
    return v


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


def air_value_arg(text: str) -> float:
    v = number(text)
    if v != v:
        raise argparse.ArgumentTypeError("NaN is air always; --air names another marker, e.g. -100")
    return v


def table_from(products: Products, mesh: Mesh) -> KernelTable:
    return KernelTable(mesh, kernel=products.kernel, gravitational_constant=products.gravitational_constant)


def mesh_from(spec: MeshSpec, carriers=(), required: bool = True) -> Optional[Mesh]:
    """The mesh the options give; else the one the first carrier file (.nc, .vtr, .vti) holds.

    Observation points below the top face would sit inside the top layer of
    cells, where the regular mesh's kernel table does not hold: refused.
    """
    mesh = mesh_from_options(spec, carriers, required)
    if mesh is not None and not isinstance(mesh, Mesh):
        held = next((p for p in carriers if p is not None and p.suffix.lower() in CARRIERS), None)
        raise UsageError(f"{held}: carries a mesh of cells of unequal widths (padding): its data are "
                         "computed at stations (--stations FILE); convert and plot take it as it is")
    if mesh is not None and mesh.height < 0:
        where = "--height" if spec.height is not None else "the file's mesh height"
        raise UsageError(f"{where} {mesh.height:g} {mesh.unit} puts the observation points inside the top "
                         "layer of cells; give a height above the mesh's top face, 0 or more")
    return mesh


def mesh_from_options(spec: MeshSpec, carriers, required: bool) -> Optional[Mesh]:
    from ..formats import load_mesh
    explicit = spec.explicit
    if spec.mesh is not None:
        if explicit:
            raise UsageError(f"give the mesh either as --mesh FILE or with --cells and --size, not both "
                             f"(got --mesh and {explicit[0]})")
        if spec.mesh.suffix.lower() == ".msh" and spec.height is None:
            raise UsageError(f"--height is needed with {spec.mesh}: a UBC-GIF mesh file has no "
                             "observation height")
        return load_mesh(spec.mesh, height=spec.height, unit=spec.unit, density_unit=spec.density_unit)
    if not explicit:
        for path in carriers:
            if path is not None and path.suffix.lower() in CARRIERS:
                return load_mesh(path, height=spec.height, unit=spec.unit, density_unit=spec.density_unit)
        if not required:
            return None
    missing = [f"--{n}" for n in ("cells", "size", "height") if getattr(spec, n) is None]
    if missing:
        raise UsageError(f"the following arguments are required: {', '.join(missing)} "
                         "(or give the mesh as --mesh FILE)")
    if len(spec.size) not in (1, 3):
        raise UsageError(f"--size takes one value (cubic cells) or three (DX DY DZ), got {len(spec.size)}")
    dx, dy, dz = tuple(spec.size) * 3 if len(spec.size) == 1 else spec.size
    nx, ny, nz = spec.cells
    return Mesh(nx, ny, nz, dx, dy, dz, spec.height, origin=tuple(spec.origin or (0.0, 0.0)),
                top=0.0 if spec.top is None else spec.top, unit=spec.unit or "km",
                density_unit=spec.density_unit or "kg/m^3")


def non_finite_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--allow-non-finite", action="store_true",
                   help="write results that hold infinities or NaN (with a warning) instead of "
                   f"refusing them with exit status {EXIT_NON_FINITE}")


def check_finite(values: np.ndarray, what: str, allow: bool = False) -> None:
    """Refuse a result with non-finite values unless the user accepted them."""
    bad = int(np.count_nonzero(~np.isfinite(values)))
    if not bad:
        return
    text = f"{bad} of {values.size} values of the {what} are not finite (infinity or NaN)"
    if allow:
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
    from .._atomic import check_output_target
    check_output_target(out)


def refuse_input_as_output(out: Path, **inputs) -> None:
    """Refuse an output path that names one of the inputs (the input would be lost) or no regular file."""
    check_output(out)
    for option, path in inputs.items():
        if path is not None and same_file(out, path):
            given = "the data file" if option == "data" else f"the file given with --{option.replace('_', '-')}"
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


def model_order_option(p: argparse.ArgumentParser) -> None:
    from ..formats import MODEL_ORDERS
    p.add_argument("--model-order", choices=MODEL_ORDERS,
                   help="order of the values of a text model file (.txt, .dat, ...): ubc, the vertical "
                   "index fastest from the top down, then easting, then northing, in g/cm^3 as a .den "
                   "file; or package, cell index order (x fastest, layer 0 on top). Needed beside a "
                   "UBC-GIF .msh mesh unless the file's header names its order; else package")


def model_order(stated: Optional[str], mesh: Optional[Path], path: Optional[Path]) -> Optional[str]:
    """The order to read a model file in: the one stated, or the file's own; refused where it is unknown.

    A text model beside a UBC-GIF mesh may well be a UBC model file under
    another name (the vertical index fastest) or this package's cell index
    order: read in the wrong one it gives a plausible, wrong model.
    """
    from ..formats import declared_model_order, is_text_model
    if stated is not None or path is None or not path.is_file() or not is_text_model(path):
        return stated
    if mesh is None or mesh.suffix.lower() != ".msh":
        return None
    declared = declared_model_order(path)
    if declared is None:
        raise UsageError(f"{path}: a text model beside the UBC-GIF mesh {mesh} may be in UBC order (the "
                         "vertical index fastest, from the top down) or in this package's cell index order "
                         "(x fastest); say which with --model-order ubc or --model-order package "
                         "(or name a UBC model file .den)")
    return declared


def not_available(option: str, what: str) -> UsageError:
    return UsageError(f"{option}: {what} is not available yet in this build of the package")


#: Files that carry their mesh.
CARRIERS = (".nc", ".vtr", ".vti")


def tensor_mesh_of(spec: MeshSpec, carriers=()):
    """The mesh of cells of any widths a model lives on, when no regular mesh can hold it or none is
    needed: a UBC mesh file given without an observation height or of unequal widths, or (no mesh
    options given) a carrier file's mesh of unequal widths. None otherwise: the regular path."""
    from ..meshes import TensorMesh
    if spec.is_ubc_file:
        mesh = tensor_mesh_from(spec, height_refused=False)
        return mesh if spec.height is None or not mesh.is_regular else None
    if spec.given:
        return None
    from ..formats import load_mesh
    for path in carriers:
        if path is not None and path.suffix.lower() in CARRIERS and path.is_file():
            mesh = load_mesh(path, unit=spec.unit, density_unit=spec.density_unit)
            return mesh if isinstance(mesh, TensorMesh) and not mesh.is_regular else None
    return None


def tensor_mesh_from(spec: MeshSpec, *, required: bool = True, height_refused: bool = True, carriers=()):
    """The mesh for stations anywhere: a UBC-GIF .msh of any widths, the mesh a carrier file in
    ``carriers`` holds (no mesh options given), or the regular options as a tensor mesh.

    The regular options' observation height has no use with stations (each has
    its own elevation); None when no mesh is given and none is required.
    """
    from dataclasses import replace

    from .. import formats
    from ..meshes import TensorMesh
    if spec.is_ubc_file:
        if height_refused and spec.height is not None:
            raise UsageError("--height does not go with --stations: each station has its own elevation")
        return formats.read(spec.mesh, "mesh", unit=spec.unit or "m", density_unit=spec.density_unit or "g/cm^3")
    if not spec.given:
        for path in carriers:  # a model file that carries its mesh
            if path is not None and path.suffix.lower() in CARRIERS and path.is_file():
                mesh = formats.load_mesh(path, unit=spec.unit, density_unit=spec.density_unit)
                return TensorMesh.from_mesh(mesh) if isinstance(mesh, Mesh) else mesh
    if not required and not spec.given:
        return None
    if spec.height is None:
        spec = replace(spec, height=0.0)
    return TensorMesh.from_mesh(mesh_from_options(spec, (), True))


def air_cells(air: Air, mesh, model=None):
    """The one air rule of every subcommand (:func:`gravity_forward.surveys.active.active_cells`): the
    active, kept and air cells from the model's markers (NaN, -99999, --air), the topography (by
    --active-rule) and an active-cells file; its warnings printed as the command's."""
    from ..surveys.active import active_cells
    cells = active_cells(mesh, model=model, air=air.air, topography=air.topography, active_file=air.active_cells,
                         rule=air.active_rule, warn=False)
    warn(cells.warnings)
    return cells


def warn(messages) -> None:
    """The library's messages of probable mistakes, each as a warning line of the command."""
    for text in messages:
        if text:
            note(f"warning: {text}")
