"""What the command line's subcommand modules share: the mesh, the operator and the air cells from
a request, output checks and messages. Every subcommand module imports these from here (none
imports another's names); the options are :mod:`.options`'."""

from __future__ import annotations

import os
from pathlib import Path
from typing import TYPE_CHECKING, Optional

import numpy as np

from ..meshes import Mesh
from ..operators.regular.table import KernelTable
from .names import DEMO_CELL, DEMO_DENSITY, DEMO_HEIGHT, DEMO_MESH, EXIT_NON_FINITE, PROG  # noqa: F401
from .status import INTERRUPTED, TERMINATED, NonFiniteResultError, Terminated, UsageError, note  # noqa: F401

if TYPE_CHECKING:
    from .requests import Air, MeshSpec, Products


def constant_note(constant) -> str:
    """'; G = ...' for a summary line when the constant is not the library's (whose lines stay as they were)."""
    from ..operators.constants import describe_constant
    return "" if constant == "library" else f"; {describe_constant(constant)}"


def table_from(products: Products, mesh: Mesh) -> KernelTable:
    return KernelTable(mesh, kernel=products.kernel, gravitational_constant=products.gravitational_constant)


def mesh_from(mesh_spec: MeshSpec, carriers=(), required: bool = True) -> Optional[Mesh]:
    """The mesh the options give; else the one the first carrier file (.nc, .vtr, .vti) holds.

    Observation points below the top face would sit inside the top layer of
    cells, where the regular mesh's kernel table does not hold: refused.
    """
    mesh = mesh_from_options(mesh_spec, carriers, required)
    if mesh is not None and not isinstance(mesh, Mesh):
        held = next((p for p in carriers if p is not None and p.suffix.lower() in CARRIERS), None)
        raise UsageError(f"{held}: carries a mesh of cells of unequal widths (padding): its data are "
                         "computed at stations (--stations FILE); convert and plot take it as it is")
    if mesh is not None and mesh.height < 0:
        where = "--height" if mesh_spec.height is not None else "the file's mesh height"
        raise UsageError(f"{where} {mesh.height:g} {mesh.unit} puts the observation points inside the top "
                         "layer of cells; give a height above the mesh's top face, 0 or more")
    return mesh


def mesh_from_options(mesh_spec: MeshSpec, carriers, required: bool) -> Optional[Mesh]:
    from ..formats import load_mesh
    explicit = mesh_spec.explicit
    if mesh_spec.mesh is not None:
        if explicit:
            raise UsageError(f"give the mesh either as --mesh FILE or with --cells and --size, not both "
                             f"(got --mesh and {explicit[0]})")
        if mesh_spec.is_ubc_file and mesh_spec.height is None:
            raise UsageError(f"--height is needed with {mesh_spec.mesh}: a UBC-GIF mesh file has no "
                             "observation height")
        return load_mesh(mesh_spec.mesh, height=mesh_spec.height, unit=mesh_spec.unit, density_unit=mesh_spec.density_unit)
    if not explicit:
        for path in carriers:
            if path is not None and path.suffix.lower() in CARRIERS:
                return load_mesh(path, height=mesh_spec.height, unit=mesh_spec.unit, density_unit=mesh_spec.density_unit)
        if not required:
            return None
    missing = [f"--{n}" for n in ("cells", "size", "height") if getattr(mesh_spec, n) is None]
    if missing:
        raise UsageError(f"the following arguments are required: {', '.join(missing)} "
                         "(or give the mesh as --mesh FILE)")
    if len(mesh_spec.size) not in (1, 3):
        raise UsageError(f"--size takes one value (cubic cells) or three (DX DY DZ), got {len(mesh_spec.size)}")
    dx, dy, dz = tuple(mesh_spec.size) * 3 if len(mesh_spec.size) == 1 else mesh_spec.size
    nx, ny, nz = mesh_spec.cells
    return Mesh(nx, ny, nz, dx, dy, dz, mesh_spec.height, origin=tuple(mesh_spec.origin or (0.0, 0.0)),
                top=0.0 if mesh_spec.top is None else mesh_spec.top, unit=mesh_spec.unit or "km",
                density_unit=mesh_spec.density_unit or "kg/m^3")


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


def demo_model(mesh: Mesh):
    """The demo's block: the middle fifth of the mesh across, layers from 1/5 to 3/5 of its depth."""
    def span(n, a, b):
        lo = n * a // 5
        return lo, max(lo, n * b // 5 - 1)
    (x0, x1), (y0, y1), (z0, z1) = span(mesh.nx, 2, 3), span(mesh.ny, 2, 3), span(mesh.nz, 1, 3)
    model = mesh.zeros()
    model[z0:z1 + 1, y0:y1 + 1, x0:x1 + 1] = DEMO_DENSITY
    return model, (x0, x1, y0, y1, z0, z1)


def model_order(stated: Optional[str], mesh: Optional[Path], path: Optional[Path]) -> Optional[str]:
    """The order to read a model file in: the one stated, or the file's own; refused where it is unknown.

    A text model beside a UBC-GIF mesh may well be a UBC model file under
    another name (the vertical index fastest) or this package's cell index
    order: read in the wrong one it gives a plausible, wrong model.
    """
    from ..formats import declared_model_order, is_text_model, is_ubc_mesh
    if stated is not None or path is None or not path.is_file() or not is_text_model(path):
        return stated
    if mesh is None or not is_ubc_mesh(mesh):
        return None
    declared = declared_model_order(path)
    if declared is None:
        raise UsageError(f"{path}: a text model beside the UBC-GIF mesh {mesh} may be in UBC order (the "
                         "vertical index fastest, from the top down) or in this package's cell index order "
                         "(x fastest); say which with --model-order ubc or --model-order package "
                         "(or name a UBC model file .den)")
    return declared


#: Files that carry their mesh.
CARRIERS = (".nc", ".vtr", ".vti")


def tensor_mesh_of(mesh_spec: MeshSpec, carriers=()):
    """The mesh of cells of any widths a model lives on, when no regular mesh can hold it or none is
    needed: a UBC mesh file given without an observation height or of unequal widths, or (no mesh
    options given) a carrier file's mesh of unequal widths. None otherwise: the regular path."""
    from ..meshes import TensorMesh
    if mesh_spec.is_ubc_file:
        mesh = tensor_mesh_from(mesh_spec, height_refused=False)
        return mesh if mesh_spec.height is None or not mesh.is_regular else None
    if mesh_spec.given:
        return None
    from ..formats import load_mesh
    for path in carriers:
        if path is not None and path.suffix.lower() in CARRIERS and path.is_file():
            mesh = load_mesh(path, unit=mesh_spec.unit, density_unit=mesh_spec.density_unit)
            return mesh if isinstance(mesh, TensorMesh) and not mesh.is_regular else None
    return None


def tensor_mesh_from(mesh_spec: MeshSpec, *, required: bool = True, height_refused: bool = True, carriers=()):
    """The mesh for stations anywhere: a UBC-GIF .msh of any widths, the mesh a carrier file in
    ``carriers`` holds (no mesh options given), or the regular options as a tensor mesh.

    The regular options' observation height has no use with stations (each has
    its own elevation); None when no mesh is given and none is required.
    """
    from .. import formats
    from ..meshes import TensorMesh
    if mesh_spec.is_ubc_file:
        if height_refused and mesh_spec.height is not None:
            raise UsageError("--height does not go with --stations: each station has its own elevation")
        return formats.read(mesh_spec.mesh, "mesh", unit=mesh_spec.unit or "m", density_unit=mesh_spec.density_unit or "g/cm^3")
    if not mesh_spec.given:
        for path in carriers:  # a model file that carries its mesh
            if path is not None and path.suffix.lower() in CARRIERS and path.is_file():
                mesh = formats.load_mesh(path, unit=mesh_spec.unit, density_unit=mesh_spec.density_unit)
                return TensorMesh.from_mesh(mesh) if isinstance(mesh, Mesh) else mesh
    if not required and not mesh_spec.given:
        return None
    if mesh_spec.height is None:
        mesh_spec = mesh_spec._replace(height=0.0)
    return TensorMesh.from_mesh(mesh_from_options(mesh_spec, (), True))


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


def gridded_products_only(products: Products, components: bool = False) -> None:
    """What a regular mesh's kernel tables cannot do: form a matrix (they need none); components other than
    gz where the subcommand computes gz alone on them (unless ``components``)."""
    if not components and products.wanted != ("gz",):
        raise UsageError(f"--components {' '.join(products.wanted)}: on a regular mesh's grid this subcommand "
                         "computes gz; other components go with --stations (or forward)")
    if products.matrix == "always":
        raise UsageError("--matrix always: a regular mesh's kernel table computes its products without a "
                         "matrix; the matrix is formed for stations anywhere (--stations)")


def grid_components_data(mesh, path, products):
    """A station file of gridded data (as ``forward --components`` writes it: the grid's points over the
    column centres of a regular mesh, in metres, a column per component), read as
    (components, data (k, ny, nx), sigma (k, ny, nx) or None), the points taken in any order; a file
    whose points are not that grid is refused naming the first that is off it."""
    from .. import formats
    from .stations import components_of
    obs = formats.read(path, "stations")
    if obs.data is None:
        raise UsageError(f"{path}: holds no data column (x y z and a column per component)")
    components, data, sigma = components_of(products, obs, path)
    factor = 1000.0 if mesh.unit == "km" else 1.0   # station files hold metres
    pts = np.asarray(obs.points, dtype=np.float64) / factor
    ix = np.rint((pts[:, 0] - mesh.x[0]) / mesh.dx).astype(np.int64) if len(pts) else np.zeros(0, np.int64)
    iy = np.rint((pts[:, 1] - mesh.y[0]) / mesh.dy).astype(np.int64) if len(pts) else np.zeros(0, np.int64)
    inside = (ix >= 0) & (ix < mesh.nx) & (iy >= 0) & (iy < mesh.ny)
    tol = 1e-6 * min(mesh.dx, mesh.dy)
    z = mesh.top + mesh.height
    on = inside.copy()
    on[inside] = ((np.abs(pts[inside, 0] - mesh.x[ix[inside]]) <= tol) & (np.abs(pts[inside, 1] - mesh.y[iy[inside]]) <= tol)
                  & (np.abs(pts[inside, 2] - z) <= tol * max(1.0, abs(z))))
    where = f"the grid over this mesh's {mesh.nx} x {mesh.ny} column centres at height {mesh.height:g} {mesh.unit}"
    if not on.all():
        bad = int(np.flatnonzero(~on)[0])
        from ..surveys.messages import format_point, station_label
        raise UsageError(f"{path}: {station_label(bad)} at {format_point(obs.points[bad])} is off {where}; "
                         "give gridded data as forward --components writes them, or the mesh's stations with "
                         "--stations")
    index = iy * mesh.nx + ix
    if len(index) != mesh.nx * mesh.ny or np.unique(index).size != len(index):
        raise UsageError(f"{path}: {len(index)} stations with {np.unique(index).size} distinct points; expected "
                         f"each of the {mesh.nx * mesh.ny} points of {where} once")

    def ordered(values):
        if values is None:
            return None
        out = np.empty((len(components), mesh.nx * mesh.ny))
        out[:, index] = values
        return out.reshape(len(components), mesh.ny, mesh.nx)
    return components, ordered(data), ordered(sigma)


def grid_components_operator(mesh, products, components):
    """The stacked operator of ``components`` over a regular mesh's grid (each component's kernel table and
    the FFT products), as forward --components makes it."""
    from ..operators import make_operator
    from ..surveys import Survey
    components = tuple(components)
    survey = Survey.grid(mesh, mesh.height, components=components)
    return make_operator(mesh, survey, components=components, kernel=products.kernel,
                         gravitational_constant=products.gravitational_constant, threads=products.threads,
                         warn=False)  # the command prints its own
