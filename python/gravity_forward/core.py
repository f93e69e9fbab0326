"""The numpy layer: meshes, kernel tables and forward products.

Orderings used throughout:

* a model is shaped ``(nz, ny, nx)``; flattened in C order it is in cell
  index order, ``col = cz*nx*ny + cy*nx + cx``;
* data are shaped ``(ny, nx)``; flattened in C order they are in observation
  index order, ``row = oy*nx + ox``;
* the kernel table is shaped ``(2nx-1, 2ny-1, nz)``: ``table[i + nx-1, j + ny-1, k]``
  is the response of a cell i cells along x, j cells along y from a point,
  in layer k; the sensitivity matrix reads ``A(row, col) = table entry
  (ox - cx, oy - cy, cz)``.

Coordinates are real: x easting, y northing, z depth below elevation 0
(growing downward). Column (ox, oy) is centred at (x0 + (ox+0.5)dx,
y0 + (oy+0.5)dy) for the mesh's ``origin`` (x0, y0); layer cz spans depths
cz*dz - top to (cz+1)*dz - top below the top face at elevation ``top``; every
observation point lies at elevation top + height. With the defaults (origin
(0, 0), top 0) the mesh's corner is at the origin and its top face at depth 0.

Units: the mesh's ``unit`` (km or m) and ``density_unit`` (kg/m^3 or g/cm^3)
set :attr:`Mesh.data_factor`, by which the kernel table scales the library's
values (exactly 1, no change, for km with kg/m^3 and m with g/cm^3), so that
every product of the table is in mGal.
"""

from __future__ import annotations

import dataclasses
import mmap
import os
import sys
import threading
from dataclasses import dataclass
from typing import Callable, NamedTuple, Optional, Tuple

import numpy as np

from . import _checks as chk
from . import _fill
from ._cancel import call_interruptibly, run_tasks
from ._lib import float_pointer, lib
from .errors import InvalidInputError

__all__ = ["Mesh", "KernelTable", "model_array", "model_shape_check", "SingleValues", "LENGTH_UNITS", "DENSITY_UNITS",
           "KERNELS", "GRAVITATIONAL_CONSTANTS"]

#: The two kernels. "accurate": every entry within 1 ulp of the exact
#: attraction of its cell (the second library's accurate table). "formula":
#: the corner-term formula in single precision, the nine exports' defined bits,
#: which lose their digits a few tens of cells from the point.
KERNELS = ("accurate", "formula")

#: Gravitational constants in m^3 kg^-1 s^-2 that a table may be scaled by.
#: "library" is the 6.67e-11 of both kernels (0.00667 per unit of the table);
#: "codata2018" the CODATA 2018 value, 6.4e-4 larger, as other software uses.
GRAVITATIONAL_CONSTANTS = {"library": 6.67e-11, "codata2018": 6.67430e-11}
_TABLE_SCALE = {"library": 0.00667, "codata2018": 0.0066743}

LENGTH_UNITS = ("km", "m")
DENSITY_UNITS = ("kg/m^3", "g/cm^3")
_DENSITY_SPELLINGS = {
    "kg/m^3": "kg/m^3", "kg/m3": "kg/m^3", "kg/m³": "kg/m^3", "kg m-3": "kg/m^3", "kg.m-3": "kg/m^3",
    "g/cm^3": "g/cm^3", "g/cm3": "g/cm^3", "g/cm³": "g/cm^3", "g/cc": "g/cm^3", "g cm-3": "g/cm^3",
}
# The library's constant 0.00667 is G in m^3 kg^-1 s^-2 times 1e8: a sum over
# lengths in km and densities in kg/m^3 is in mGal. Lengths in m make every
# response 1000 times larger; densities in g/cm^3 make the values 1000 times smaller.
_LENGTH_FACTOR = {"km": 1.0, "m": 1e-3}
_DENSITY_FACTOR = {"kg/m^3": 1.0, "g/cm^3": 1e3}


def length_unit(value) -> str:
    """``value`` checked as a length unit: ``"km"`` or ``"m"``."""
    if not isinstance(value, str) or value.strip().lower() not in LENGTH_UNITS:
        raise InvalidInputError(f"length unit must be 'km' or 'm', got {value!r}")
    return value.strip().lower()


def density_unit(value) -> str:
    """``value`` checked as a density unit, spelled ``"kg/m^3"`` or ``"g/cm^3"``."""
    key = value.strip().lower().replace(" ", "") if isinstance(value, str) else None
    key = {k.replace(" ", ""): v for k, v in _DENSITY_SPELLINGS.items()}.get(key)
    if key is None:
        raise InvalidInputError(f"density unit must be 'kg/m^3' or 'g/cm^3', got {value!r}")
    return key


def _read_only(values: np.ndarray) -> np.ndarray:
    values.flags.writeable = False
    return values


# No rock is denser than about 5 g/cm^3 more or less than its surroundings: a
# larger contrast is nearly always a model written in another unit (kg/m^3
# values read as g/cm^3 give anomalies a thousand times too large).
_LARGEST_LIKELY_CONTRAST = {"g/cm^3": 5.0, "kg/m^3": 5000.0}


def unlikely_density(model, unit: str) -> Optional[str]:
    """What is unlikely about the density contrasts of ``model`` (in ``unit``), or None.

    Contrasts beyond any rock's (|value| > 5 g/cm^3, or > 5000 kg/m^3) are
    described with the unit mix-up they most likely come from.
    """
    values = np.asarray(model)
    if values.size == 0:
        return None
    unit = density_unit(unit)
    limit = _LARGEST_LIKELY_CONTRAST[unit]
    peak = max(float(values.max()), -float(values.min()))
    if not peak > limit:  # NaN compares false: not a density question
        return None
    text = (f"density contrasts up to {peak:g} {unit}, beyond any rock's (|contrast| above "
            f"{limit:g} {unit})")
    if unit == "g/cm^3":
        return text + ": the values look like kg/m^3"
    return text + ": are the values density contrasts in kg/m^3?"


class SingleValues(NamedTuple):
    """The cell sizes and height as the library computes with them (float32)."""

    dx: np.float32
    dy: np.float32
    dz: np.float32
    height: np.float32


def peak_index(values) -> int:
    """Flat index of the largest value, NaN left out; -1 when every value is NaN.

    Values within 1e-9 of the largest's size count as tied and the first in
    index order is named, so that results differing only in their last bits
    (another vector width, another machine) name the same cell.
    """
    raw = np.asarray(values, dtype=np.float64).reshape(-1)
    missing = np.isnan(raw)
    if raw.size == 0 or missing.all():
        return -1
    flat = np.where(missing, -np.inf, raw)
    top = float(flat.max())
    near = flat >= top - 1e-9 * abs(top) if np.isfinite(top) else flat == top
    return int(np.flatnonzero(near)[0])


def table_entries(nx: int, ny: int, nz: int) -> int:
    """Entries of the kernel table of an nx x ny x nz mesh (or of nz of its layers)."""
    return (2 * nx - 1) * (2 * ny - 1) * nz


@dataclass(frozen=True)
class Mesh:
    """A regular mesh of ``nx`` by ``ny`` by ``nz`` equal prisms, observed at ``height``.

    The mesh keeps the values you gave (``dx=0.1`` stays 0.1); the
    single-precision values the library computes with are :attr:`single`.

    Real coordinates: ``origin`` is the (easting, northing) of the mesh's
    south-west corner and ``top`` the elevation of its top face; the
    observation points lie ``height`` above the top face, at elevation
    ``top + height``. ``unit`` is the length unit of every length (``"km"``
    or ``"m"``), ``density_unit`` that of the model values (``"kg/m^3"`` or
    ``"g/cm^3"``); :meth:`KernelTable.forward` returns mGal for every pair.
    """

    nx: int
    ny: int
    nz: int
    dx: float
    dy: float
    dz: float
    height: float
    origin: Tuple[float, float] = (0.0, 0.0)
    top: float = 0.0
    unit: str = "km"
    density_unit: str = "kg/m^3"

    def __post_init__(self):
        nx, ny, nz = (chk.count(n, getattr(self, n)) for n in ("nx", "ny", "nz"))
        # The whole kernel table may be too large for one array (3000 x 3000 x
        # 110 cells, say): such a mesh is computed by the streamed forward,
        # which fills the table a layer at a time. KernelTable refuses it.
        if nx * ny * nz > chk.INT32_MAX:
            raise InvalidInputError(f"counts nx={nx}, ny={ny}, nz={nz} give {nx * ny * nz} cells, "
                                    f"more than a 32-bit index can address ({chk.INT32_MAX})")
        set_ = object.__setattr__
        for name, value in (("nx", nx), ("ny", ny), ("nz", nz)):
            set_(self, name, value)
        for name in ("dx", "dy", "dz"):
            chk.cell_size(name, getattr(self, name))
            set_(self, name, float(getattr(self, name)))
        chk.finite_real("height", self.height)
        set_(self, "height", float(self.height))
        origin = self.origin
        if isinstance(origin, (str, bytes)) or np.ndim(origin) != 1 or len(origin) != 2:
            raise InvalidInputError(f"origin must be a pair (easting, northing), got {origin!r}")
        set_(self, "origin", (chk.finite_float("origin easting", origin[0]),
                              chk.finite_float("origin northing", origin[1])))
        set_(self, "top", chk.finite_float("top", self.top))
        set_(self, "unit", length_unit(self.unit))
        set_(self, "density_unit", density_unit(self.density_unit))

    @classmethod
    def cubic(cls, nx: int, ny: int, nz: int, size: float, height: float, **where) -> "Mesh":
        """A mesh of cubic cells of edge ``size``; ``where`` takes origin, top and the units."""
        return cls(nx, ny, nz, size, size, size, height, **where)

    def replace(self, **changes) -> "Mesh":
        """This mesh with some of its fields changed (``mesh.replace(height=0.1)``)."""
        return dataclasses.replace(self, **changes)

    # The values the library computes with.
    @property
    def single(self) -> SingleValues:
        """dx, dy, dz and height rounded to single precision, as the library receives them."""
        return SingleValues(*(np.float32(v) for v in (self.dx, self.dy, self.dz, self.height)))

    @property
    def data_factor(self) -> float:
        """What turns the library's values for this mesh's units into mGal.

        Exactly 1 for km with kg/m^3 and for m with g/cm^3; 1000 for km with
        g/cm^3; 0.001 for m with kg/m^3.
        """
        return _LENGTH_FACTOR[self.unit] * _DENSITY_FACTOR[self.density_unit]

    # Sizes and shapes.
    @property
    def n_cells(self) -> int:
        return self.nx * self.ny * self.nz

    @property
    def n_observations(self) -> int:
        return self.nx * self.ny

    @property
    def model_shape(self) -> Tuple[int, int, int]:
        return (self.nz, self.ny, self.nx)

    @property
    def data_shape(self) -> Tuple[int, int]:
        return (self.ny, self.nx)

    @property
    def shape(self) -> Tuple[int, int, int]:
        """(nz, ny, nx), the shape of a model: the same as :attr:`model_shape`."""
        return self.model_shape

    @property
    def hx(self) -> np.ndarray:
        """Width of every column along x (west to east), shape (nx,): all ``dx``."""
        return _read_only(np.full(self.nx, self.dx))

    @property
    def hy(self) -> np.ndarray:
        """Width of every row along y (south to north), shape (ny,): all ``dy``."""
        return _read_only(np.full(self.ny, self.dy))

    @property
    def hz(self) -> np.ndarray:
        """Thickness of every layer, top layer first, shape (nz,): all ``dz``."""
        return _read_only(np.full(self.nz, self.dz))

    @property
    def table_shape(self) -> Tuple[int, int, int]:
        return (2 * self.nx - 1, 2 * self.ny - 1, self.nz)

    @property
    def table_fits(self) -> bool:
        """Whether the whole kernel table fits one array that 32-bit indices address.

        A mesh for which it does not (3000 x 3000 x 110, say) is computed by
        :func:`gravity_forward.forward_streamed`, a layer of the table at a time.
        """
        return table_entries(self.nx, self.ny, self.nz) <= chk.INT32_MAX

    @property
    def extent(self) -> Tuple[float, float, float]:
        """Size of the whole mesh along x, y and z."""
        return (self.nx * self.dx, self.ny * self.dy, self.nz * self.dz)

    # Indices.
    def observation_index(self, ox, oy):
        """Observation index of the point over column (ox, oy): ``oy*nx + ox``."""
        return oy * self.nx + ox

    def cell_index(self, cx, cy, cz):
        """Cell index of cell (cx, cy) in layer cz: ``cz*nx*ny + cy*nx + cx``."""
        return cz * self.nx * self.ny + cy * self.nx + cx

    # Real coordinates: x easting, y northing, z depth below elevation 0
    # (growing downward, so z = -elevation).
    @property
    def x(self) -> np.ndarray:
        """Easting of the column centres, shape (nx,)."""
        return self.origin[0] + (np.arange(self.nx) + 0.5) * self.dx

    @property
    def y(self) -> np.ndarray:
        """Northing of the column centres, shape (ny,)."""
        return self.origin[1] + (np.arange(self.ny) + 0.5) * self.dy

    @property
    def z(self) -> np.ndarray:
        """Depth of the layer centres below elevation 0, shape (nz,); ``-top`` + depth below the top face."""
        return (np.arange(self.nz) + 0.5) * self.dz - self.top

    @property
    def x_edges(self) -> np.ndarray:
        """Easting of the cell faces, shape (nx+1,)."""
        return self.origin[0] + np.arange(self.nx + 1) * self.dx

    @property
    def y_edges(self) -> np.ndarray:
        """Northing of the cell faces, shape (ny+1,)."""
        return self.origin[1] + np.arange(self.ny + 1) * self.dy

    @property
    def z_edges(self) -> np.ndarray:
        """Depth of the layer faces below elevation 0, top face first, shape (nz+1,)."""
        return np.arange(self.nz + 1) * self.dz - self.top

    @property
    def observation_elevation(self) -> float:
        """Elevation of every observation point: ``top + height``."""
        return self.top + self.height

    def observation_points(self) -> np.ndarray:
        """(x, y, z) of every observation point, shape (ny, nx, 3); z = -(top + height)."""
        yy, xx = np.meshgrid(self.y, self.x, indexing="ij")
        return np.stack([xx, yy, np.full_like(xx, -self.observation_elevation)], axis=-1)

    def cell_centres(self) -> np.ndarray:
        """(x, y, z) of every cell centre, shape (nz, ny, nx, 3)."""
        zz, yy, xx = np.meshgrid(self.z, self.y, self.x, indexing="ij")
        return np.stack([xx, yy, zz], axis=-1)

    def zeros(self) -> np.ndarray:
        """An empty model, shaped (nz, ny, nx), float32."""
        return np.zeros(self.model_shape, dtype=np.float32)

    def describe(self, unit: Optional[str] = None) -> str:
        """One line: counts, cell sizes, height and, when set, where the mesh lies."""
        u = self.unit if unit is None else unit
        u = f" {u}" if u else ""
        g = "{:.10g}".format
        text = (f"{self.nx} x {self.ny} x {self.nz} cells of {g(self.dx)} x {g(self.dy)} x {g(self.dz)}{u}, "
                f"observed {g(self.height)}{u} above the top")
        if self.origin != (0.0, 0.0) or self.top != 0.0:
            text += f"; south-west top corner at ({g(self.origin[0])}, {g(self.origin[1])}, {g(self.top)})"
        return text

    def differences(self, other: "Mesh") -> list:
        """What differs between two meshes, as short texts; empty when they are the same mesh.

        Cell sizes and height are compared as the library receives them
        (single precision); origin and top to a millionth of a cell. The
        density unit belongs to models, not to the mesh's geometry, and is
        not compared.
        """
        out = []
        if (self.nx, self.ny, self.nz) != (other.nx, other.ny, other.nz):
            out.append(f"cells {self.nx} x {self.ny} x {self.nz} against {other.nx} x {other.ny} x {other.nz}")
        if self.unit != other.unit:
            out.append(f"length unit {self.unit} against {other.unit}")
            return out
        a, b = self.single, other.single
        for name in ("dx", "dy", "dz", "height"):
            if getattr(a, name) != getattr(b, name):
                out.append(f"{name} {getattr(self, name):g} against {getattr(other, name):g}")
        tol = 1e-6 * min(self.dx, self.dy, self.dz)
        for name, u, v in (("origin easting", self.origin[0], other.origin[0]),
                           ("origin northing", self.origin[1], other.origin[1]), ("top", self.top, other.top)):
            if abs(u - v) > tol:
                out.append(f"{name} {u:g} against {v:g}")
        return out

    def kernel_table(self, **options) -> "KernelTable":
        """Fill and return the kernel table of this mesh (options as :class:`KernelTable`'s)."""
        return KernelTable(self, **options)


def model_shape_check(mesh: Mesh, shape, *, batch: bool = False) -> None:
    """Raise the error :func:`model_array` gives for a model (or batch) of this shape.

    Only the shape is looked at, so that a batch held elsewhere (a file, a
    cluster) is checked before any of it is read.
    """
    m = mesh
    name = "models" if batch else "model"
    shape = tuple(shape)
    n = m.n_cells
    if batch:
        ok = (len(shape) == 4 and shape[1:] == m.model_shape) or (len(shape) == 2 and shape[1] == n)
        expected = (f"(m, {m.nz}, {m.ny}, {m.nx}) or (m, {n}) for a batch of m models on "
                    f"this {m.nx} x {m.ny} x {m.nz} mesh")
    else:
        ok = (len(shape) == 3 and shape == m.model_shape) or (len(shape) == 1 and shape[0] == n)
        expected = (f"({m.nz}, {m.ny}, {m.nx}) as (nz, ny, nx) or ({n},) in cell index order for "
                    f"this {m.nx} x {m.ny} x {m.nz} mesh")
    if not ok:
        raise InvalidInputError(f"{name} has shape {chk.shape_text(shape)}; expected {expected}")


def model_array(mesh: Mesh, model, *, batch: bool = False, finite: bool = True) -> np.ndarray:
    """Check a model (or a batch) against ``mesh``; return it flat, contiguous float32.

    One model: shaped (nz, ny, nx) or flat (nx*ny*nz,), returned (nx*ny*nz,).
    A batch: (m, nz, ny, nx) or (m, nx*ny*nz), returned (m, nx*ny*nz).
    ``finite=False`` leaves out the check for infinities and NaN (for a caller
    that checks the values itself, as forward_batch does in its tasks).
    """
    arr = chk.float32_array("models" if batch else "model", model, finite=finite)
    model_shape_check(mesh, arr.shape, batch=batch)
    n = mesh.n_cells
    return arr.reshape(-1, n) if batch else arr.reshape(n)


# A task of a batch carries at least about this many multiply-adds (about two
# milliseconds), so that the Python of a task (about 5-9 us on one thread, more
# while 15 threads queue for the interpreter lock) stays small beside it (at a
# quarter of this, 2048 models of 30 x 30 x 5 ran 3.7 x on 15 threads instead
# of 9.5 x), and Ctrl-C still stops a batch at once.
_BATCH_TASK_WORK = 6.0e7


class _NonFiniteModels(Exception):
    """A task of a batch found infinities or NaN among its models."""


def _batch_edges(mesh, count: int, threads: int) -> list:
    """Where a batch's tasks begin and end: model n of task t lies in edges[t] <= n < edges[t + 1].

    As many tasks as keep each at _BATCH_TASK_WORK, rounded up to a multiple
    of ``threads`` (no thread idles in a last, short round) and at most one
    model each; the models shared out as evenly as they go.
    """
    per_model = float(mesh.n_observations) * mesh.n_cells
    wanted = int(count * per_model // _BATCH_TASK_WORK)
    tasks = min(count, threads * max(1, -(-wanted // threads)))
    return [count * t // tasks for t in range(tasks + 1)] if count > 0 else [0]


def _progress_wanted(progress: Optional[bool], total: int) -> bool:
    if progress is not None:
        return bool(progress)
    try:
        return total > 1 and sys.stderr is not None and sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


_address_products: dict = {}


def _address_product(library):
    """The library's ``AplusS`` with addresses for its three arrays, one prototype per loaded library."""
    import ctypes

    call = _address_products.get(id(library))
    if call is None or call[0] is not library:
        i32, address = ctypes.c_int32, ctypes.c_void_p
        fn = ctypes.CFUNCTYPE(None, address, address, address, i32, i32, i32)(
            ctypes.cast(library.AplusS, address).value)
        call = _address_products[id(library)] = (library, fn)
    return call[1]


# Library calls with more work than this (in multiply-adds of a product, or a
# 64th of it in table entries, each of which costs far more) run on a worker
# thread, so that Ctrl-C is not held up by them (_cancel.py);
# smaller ones, of a few milliseconds at most, run on the caller's thread.
_INTERRUPTIBLE_WORK = 1 << 24


# Tables below this many bytes are sealed as an immutable copy; larger ones in
# a memory file (no second copy at any time, one file descriptor per table).
_SEAL_BY_COPY_BELOW = 16 << 20


def _sealed_floats(length: int, fill: Callable[[np.ndarray], None]) -> np.ndarray:
    """``length`` float32 values written by ``fill(array)``, returned in memory that cannot be written.

    The returned array, and every view of it, cannot be made writable, and its
    memory cannot be changed through any Python object: small tables are
    copied into an immutable ``bytes`` object; large ones are written into a
    shared memory file that is then mapped read-only with no writable mapping
    left (where memory files are unavailable, or cannot be sized under a
    file-size limit, they are copied too).
    """
    nbytes = length * 4
    fd = -1
    if nbytes >= _SEAL_BY_COPY_BELOW:
        try:
            fd = os.memfd_create("gravity-forward-kernel-table", os.MFD_CLOEXEC)
            os.ftruncate(fd, nbytes)
            writer = mmap.mmap(fd, nbytes)
        except (AttributeError, OSError):
            if fd >= 0:
                os.close(fd)
            fd = -1
    if fd < 0:
        values = np.empty(length, dtype=np.float32)
        fill(values)
        return np.frombuffer(values.tobytes(), dtype=np.float32)
    try:
        values = np.frombuffer(writer, dtype=np.float32)
        fill(values)
        del values
        writer.close()
        reader = mmap.mmap(fd, nbytes, access=mmap.ACCESS_READ)
    finally:
        os.close(fd)
    return np.frombuffer(reader, dtype=np.float32)


class KernelTable:
    """The kernel table of one mesh, filled once and read by every product.

    ``KernelTable(mesh)`` fills the table through the library. The values are
    in :attr:`array`, a float32 array shaped ``(2nx-1, 2ny-1, nz)`` held in
    read-only memory: neither it nor any view of it can be made writable, so
    the count of non-finite entries found at filling stays true. The table
    belongs to its mesh: :attr:`mesh` cannot be reassigned, and every call
    into the library passes the counts the table was filled for.

    ``kernel="accurate"`` (the default): every entry within 1 ulp of the exact
    attraction of its cell, for the single-precision sizes and height of the
    mesh, height 0 or above (docs/accuracy.md; a negative height, a point
    inside the mesh, gets the same arithmetic without that bound).
    ``kernel="formula"``: the library's corner-term formula in single
    precision, bit-identical to ``forward_va``, but with entries that lose
    their digits a few tens of cells from the point. The table remembers its
    :attr:`kernel` and :attr:`gravitational_constant`.

    ``gravitational_constant="library"`` (the default) scales by 6.67e-11, as
    both kernels of the library do; ``"codata2018"`` by 6.67430e-11. The
    accurate kernel applies it before its one rounding; the formula kernel's
    float32 entries are rescaled in double and rounded again, so they are then
    no longer the library's bits.

    Entries are in mGal per unit of the mesh's density unit, for lengths in
    its unit: the factor ``mesh.data_factor`` (exactly 1 for km with kg/m^3,
    the default, and m with g/cm^3; 1000 or 0.001 for the other two pairs)
    joins the gravitational constant's scale, so that every product of the
    table is in mGal; with a factor of 1 nothing changes.

    ``threads``: threads for the fill (None: every core). The table is filled
    in parts, each with the bits of the whole, so it is the same at every
    thread count.
    """

    def __init__(self, mesh: Mesh, *, kernel: str = "accurate",
                 gravitational_constant: str = "library", warn: bool = True,
                 threads: Optional[int] = None):
        if not isinstance(mesh, Mesh):
            raise chk.InvalidTypeError(f"mesh must be a Mesh, got {chk._describe(mesh)}")
        if not isinstance(kernel, str) or kernel not in KERNELS:
            raise InvalidInputError(
                f"kernel must be 'accurate' or 'formula', got {kernel!r}")
        if not isinstance(gravitational_constant, str) or gravitational_constant not in GRAVITATIONAL_CONSTANTS:
            raise InvalidInputError(
                "gravitational_constant must be 'library' (6.67e-11) or 'codata2018' (6.67430e-11), "
                f"got {gravitational_constant!r}")
        if not mesh.table_fits:
            entries = table_entries(mesh.nx, mesh.ny, mesh.nz)
            raise InvalidInputError(
                f"counts nx={mesh.nx}, ny={mesh.ny}, nz={mesh.nz} give a kernel table of {entries} "
                f"entries, more than a 32-bit index can address ({chk.INT32_MAX}): use "
                "gravity_forward.forward_streamed (forward --stream), which fills it a layer at a time")
        self._mesh = mesh
        self._counts = (mesh.nx, mesh.ny, mesh.nz)
        self.kernel = kernel
        self.gravitational_constant = gravitational_constant
        length = mesh.table_shape[0] * mesh.table_shape[1] * mesh.nz
        dx, dy, dz, height = (float(v) for v in mesh.single)  # exact: already single precision
        factor = mesh.data_factor

        counted = []  # the entries that are not finite, when the fill counted them

        def fill(values):
            if kernel == "formula" and (length <= _fill.SMALL_FILL or not _fill.parts_available()):
                # The formula kernel needs no second library: one call, on a
                # worker thread when long, so that Ctrl-C is not held up.
                call = call_interruptibly if length > _INTERRUPTIBLE_WORK // 64 else (lambda f, *a: f(*a))
                call(lib().forward_va, float_pointer(values), mesh.nx, mesh.ny, mesh.nz, dx, dy, dz, height)
            else:
                # On every core, in parts with the bits of the whole table.
                counted.append(_fill.fill_table(values, mesh, kernel,
                                                _TABLE_SCALE[gravitational_constant] * factor, threads))
            if kernel == "formula":
                ratio = _TABLE_SCALE[gravitational_constant] / _TABLE_SCALE["library"] * factor
                if ratio != 1.0:
                    values[:] = (values.astype(np.float64) * ratio).astype(np.float32)
                    counted.clear()  # the rescale may overflow

        self._flat = _sealed_floats(length, fill)
        self.non_finite = counted[0] if counted else int(np.count_nonzero(~np.isfinite(self._flat)))
        if warn and self.non_finite:
            chk.warn_non_finite(self._flat, stacklevel=3)

    def __repr__(self):
        extra = "" if self.gravitational_constant == "library" else \
            f", gravitational_constant={self.gravitational_constant!r}"
        return f"KernelTable({self.mesh!r}, kernel={self.kernel!r}{extra})"

    # Pickling and copying keep the table in read-only memory.
    def __getstate__(self):
        state = self.__dict__.copy()
        state["_flat"] = np.array(self._flat)
        return state

    def __setstate__(self, state):
        values = chk.c_array(state.pop("_flat"), np.float32)
        self.__dict__.update(state)
        self._flat = _sealed_floats(values.size, lambda v: np.copyto(v, values))
        self._library_counts()  # the values fit the counts

    @property
    def mesh(self) -> Mesh:
        """The mesh the table was filled for (fixed: fill a new table for another mesh)."""
        return self._mesh

    @mesh.setter
    def mesh(self, _value):
        raise AttributeError("a kernel table belongs to the mesh it was filled for and its mesh cannot be "
                             "changed; fill a table for the other mesh with KernelTable(mesh)")

    def _library_counts(self, model_flat: Optional[np.ndarray] = None,
                        out_flat: Optional[np.ndarray] = None) -> Tuple[int, int, int]:
        """The counts for a library call, after checking every array against them."""
        nx, ny, nz = self._counts
        lengths = [(self._flat, (2 * nx - 1) * (2 * ny - 1) * nz, "table")]
        if model_flat is not None:
            lengths.append((model_flat, nx * ny * nz, "model"))
        if out_flat is not None:
            lengths.append((out_flat, nx * ny, "data"))
        for array, length, what in lengths:
            if array.dtype != np.float32 or array.size != length or not array.flags.c_contiguous:
                raise InvalidInputError(f"{what} array of {array.size} {array.dtype} values does not fit "
                                        f"the {nx} x {ny} x {nz} mesh of this table ({length} float32 values)")
        return nx, ny, nz

    @property
    def array(self) -> np.ndarray:
        """The table, shaped (2nx-1, 2ny-1, nz); index ``[i + nx-1, j + ny-1, k]``."""
        return self._flat.reshape(self.mesh.table_shape)

    @property
    def flat(self) -> np.ndarray:
        """The table as the library holds it, (2nx-1)(2ny-1)nz floats."""
        return self._flat

    def entry(self, i, j, k) -> float:
        """Entry (i, j, k): the response of a cell i cells along x, j along y, in layer k."""
        m = self.mesh
        i, j, k = chk.whole_number("i", i), chk.whole_number("j", j), chk.whole_number("k", k)
        for name, v, lo, hi in (("i", i, 1 - m.nx, m.nx - 1), ("j", j, 1 - m.ny, m.ny - 1),
                                ("k", k, 0, m.nz - 1)):
            if not lo <= v <= hi:
                raise InvalidInputError(f"{name} must lie in {lo}..{hi} for this mesh, got {v}")
        return float(self.array[i + m.nx - 1, j + m.ny - 1, k])

    def element(self, row, col) -> float:
        """Element A(row, col) of the sensitivity matrix, as the library's lookup reads it."""
        m = self.mesh
        row, col = chk.whole_number("row", row), chk.whole_number("col", col)
        if not 0 <= row < m.n_observations:
            raise InvalidInputError(f"row must be an observation index in 0..{m.n_observations - 1}, got {row}")
        if not 0 <= col < m.n_cells:
            raise InvalidInputError(f"col must be a cell index in 0..{m.n_cells - 1}, got {col}")
        return float(lib().getAij(row, col, float_pointer(self._flat), *self._library_counts()))

    def column(self, cx, cy, cz) -> np.ndarray:
        """Column of A for cell (cx, cy, cz), shaped (ny, nx): the data of a unit cell.

        It is the table's layer cz read mirrored: data[oy, ox] = entry (ox-cx, oy-cy, cz).
        """
        m = self.mesh
        cx, cy, cz = (chk.whole_number(n, v) for n, v in (("cx", cx), ("cy", cy), ("cz", cz)))
        for name, v, n in (("cx", cx, m.nx), ("cy", cy, m.ny), ("cz", cz, m.nz)):
            if not 0 <= v < n:
                raise InvalidInputError(f"{name} must lie in 0..{n - 1}, got {v}")
        layer = self.array[:, :, cz]  # [i + nx-1, j + ny-1]
        i = np.arange(m.nx) - cx + m.nx - 1
        j = np.arange(m.ny) - cy + m.ny - 1
        return layer[np.ix_(i, j)].T.copy()

    # Forward products.
    def _model(self, model, *, batch: bool) -> np.ndarray:
        return model_array(self.mesh, model, batch=batch)

    def _product(self, model_flat: np.ndarray, out_flat: np.ndarray) -> None:
        counts = self._library_counts(model_flat, out_flat)
        if not out_flat.flags.writeable:
            raise InvalidInputError("data array is read-only")
        lib().AplusS(float_pointer(self._flat), float_pointer(model_flat), float_pointer(out_flat),
                     *counts)

    def forward(self, model, *, method: Optional[str] = None, threads: Optional[int] = None,
                progress: Optional[bool] = None, spectrum: str = "complex128") -> np.ndarray:
        """Data (ny, nx) in mGal of a model shaped (nz, ny, nx) or flat in cell index order.

        ``method``: "accurate" (the default: float64, within 9.6e-7 of the
        sum of the terms' magnitudes, the same bits at every thread count;
        left out, on meshes of about 10^8 cells and more, where the sum
        would take minutes, "fft" stands in: operators.DEFAULT_FFT_WORK),
        "float32" (the library's bit-defined single-precision sum, AplusS;
        "exact" is its older name), "fft" (float64, within 1e-9 of the peak
        of the float64 product) or "auto" (by mesh size). ``threads``: None
        for every core. ``progress``: a bar on stderr for work over a second
        (None: when stderr is a terminal). ``spectrum``: what "fft" keeps of
        the table, "complex128" or "complex64" (half the memory, within 1e-6
        of the peak). See :mod:`gravity_forward.operators`.
        """
        from . import operators
        return operators.forward(self, model, method=method, threads=threads, progress=progress,
                                 spectrum=spectrum)

    def adjoint(self, data, *, method: Optional[str] = None, threads: Optional[int] = None,
                progress: Optional[bool] = None, spectrum: str = "complex128") -> np.ndarray:
        """A^T data, shaped (nz, ny, nx), of data shaped (ny, nx) or flat in observation index order.

        "accurate" (the default) and "fft" give float64; "float32" gives
        float32: for each cell the ascending sum over the observations of
        element times data value, each product and sum rounded to single
        precision from +0.0. Arguments as for :meth:`forward`.
        """
        from . import operators
        return operators.adjoint(self, data, method=method, threads=threads, progress=progress,
                                 spectrum=spectrum)

    def operator(self, method: str = "auto", *, threads: Optional[int] = None):
        """A as a ``scipy.sparse.linalg.LinearOperator`` (nx*ny, nx*ny*nz) over flat vectors."""
        from . import operators
        return operators.linear_operator(self, method, threads=threads)

    def sensitivity_diagonal(self) -> np.ndarray:
        """diag(A^T A) per cell, (nz, ny, nx) float64, without forming A."""
        from . import operators
        return operators.sensitivity_diagonal(self)

    def forward_batch(self, models, *, method: str = "accurate", threads: Optional[int] = None,
                      progress: Optional[bool] = None) -> np.ndarray:
        """Data (m, ny, nx) of a stack of m models, computed on several threads.

        The models go to the library in chunks, one call per chunk, each model
        computed on its own, so the result is bit-identical to calling
        :meth:`forward` on each with the same ``method``, at every thread
        count: "accurate" (the default, float64) or "float32" (the library's
        bits, float32; "exact" is its older name). ``threads`` defaults to the
        number of CPUs; ``progress`` defaults to a bar on stderr, counting
        models, when it is a terminal. Ctrl-C stops the batch at once: no
        further chunk starts and KeyboardInterrupt is raised
        (``gravity_forward._cancel``).
        """
        from . import operators
        if method not in ("accurate", "float32", "exact"):
            raise InvalidInputError(f"method must be 'accurate' or 'float32' for a batch, got {method!r}")
        method = operators.resolve_method(self.mesh, method, self)
        stack = model_array(self.mesh, models, batch=True, finite=False)  # the values: in the tasks
        if threads is None:
            threads = os.cpu_count() or 1
        else:
            threads = chk.whole_number("threads", threads)
            if threads < 1:
                raise InvalidInputError(f"threads must be at least 1, got {threads}")
        return self._forward_chunks(stack, method, threads, progress, _batch_edges(self.mesh, len(stack), threads))

    def _forward_chunks(self, stack: np.ndarray, method: str, threads: int, progress: Optional[bool],
                        edges: list) -> np.ndarray:
        """forward_batch's run: task t computes models edges[t] to edges[t + 1] in one library call."""
        count = stack.shape[0]
        accurate = method != "float32"
        out = np.empty((count, self.mesh.n_observations), dtype=np.float64 if accurate else np.float32)
        product = self._batch_accurate(stack, out, method) if accurate else self._batch_product(stack, out)

        def task(t):
            # Each task checks its own models, so that the check of a batch is shared out
            # too (on one thread it would bound small meshes' batches); max and min
            # are finite only when every value is (NaN propagates through both).
            begin, end = edges[t], edges[t + 1]
            part = stack[begin:end]
            if not (np.isfinite(part.max()) and np.isfinite(part.min())):
                raise _NonFiniteModels()
            product(begin, end)

        try:
            run_tasks(task, len(edges) - 1, threads=threads, label="forward",
                      progress=_progress_wanted(progress, count), unit="model",
                      sizes=[edges[t + 1] - edges[t] for t in range(len(edges) - 1)])
        except _NonFiniteModels:
            chk.float32_array("models", stack)  # raises the error that names the values of the whole batch
            raise
        return out.reshape((count,) + self.mesh.data_shape)

    def _batch_accurate(self, stack: np.ndarray, out: np.ndarray, method: str):
        """A function of (begin, end) that computes ``out[n] = A stack[n]`` for n in that range.

        By ``method`` ("accurate", or "fft" where the second library is
        missing), float64; one library call per range (gf_forward_batch_accurate).
        """
        from . import operators
        if not (stack.flags.c_contiguous and out.flags.c_contiguous and out.flags.writeable):
            raise InvalidInputError("a batch needs C-contiguous model and writable data arrays")
        if method == "fft":  # the stand-in where the second library is missing
            def product(begin, end):
                for n in range(begin, end):
                    out[n] = operators.forward_fft(self, stack[n].astype(np.float64), 1)
            return product
        nx, ny, nz = self._library_counts(stack[0]) if len(stack) else self._library_counts()
        ext = operators._ext_library()
        length = operators._accurate_work(ext, nx, ny)
        call = ext.gf_forward_batch_accurate
        table = self._flat.ctypes.data
        models, model_stride = stack.ctypes.data, stack.strides[0]
        data, data_stride = out.ctypes.data, out.strides[0]
        arrays = (self._flat, stack, out)
        scratch = threading.local()

        def product(begin, end, _arrays=arrays):
            # The function holds the arrays whose addresses it passes: a call still
            # running after an interrupt has unwound the batch writes into live memory.
            work = getattr(scratch, "work", None)
            if work is None:
                work = scratch.work = np.empty(length, dtype=np.float32)  # one per thread
            call(table, models + begin * model_stride, data + begin * data_stride, end - begin, nx, ny, nz,
                 work.ctypes.data)

        return product

    def _batch_product(self, stack: np.ndarray, out: np.ndarray):
        """A function of (begin, end) that computes ``out[n] = A stack[n]`` for n in that range, float32.

        One call of the second library's gf_forward_batch per range (AplusS's
        bits for every model); where that library is missing, AplusS itself
        for each model, through a prototype that takes plain addresses (about
        2 us of Python a model instead of about 9 us for three ndarray
        pointers). ``stack`` and ``out`` are C-contiguous (m, cells) and
        (m, points) float32 arrays; the function keeps them alive.
        """
        from . import operators
        nx, ny, nz = self._library_counts(stack[0], out[0]) if len(stack) else self._library_counts()
        if not (stack.flags.c_contiguous and out.flags.c_contiguous and out.flags.writeable):
            raise InvalidInputError("a batch needs C-contiguous model and writable data arrays")
        table = self._flat.ctypes.data
        models, model_stride = stack.ctypes.data, stack.strides[0]
        data, data_stride = out.ctypes.data, out.strides[0]
        arrays = (self._flat, stack, out)
        ext = operators._ext_library()
        if ext is not None:
            call = ext.gf_forward_batch

            def product(begin, end, _arrays=arrays):
                call(table, models + begin * model_stride, data + begin * data_stride, end - begin, nx, ny, nz)
        else:
            call = _address_product(lib())

            def product(begin, end, _arrays=arrays):
                for n in range(begin, end):
                    call(table, models + n * model_stride, data + n * data_stride, nx, ny, nz)

        return product
