"""Regular meshes: equal cells along each axis, the meshes of the kernel table and its fast products."""

from __future__ import annotations

from typing import NamedTuple, Optional, Tuple

import numpy as np

from ..errors import InvalidInputError
from ..runtime import checks as chk
from .tensor import TensorMesh
from .units import _DENSITY_FACTOR, _LENGTH_FACTOR, density_unit as _density_unit, length_unit

__all__ = ["Mesh", "SingleValues", "table_entries"]


def _read_only(values: np.ndarray) -> np.ndarray:
    values.flags.writeable = False
    return values


class SingleValues(NamedTuple):
    """The cell sizes and height as the library computes with them (float32)."""

    dx: np.float32
    dy: np.float32
    dz: np.float32
    height: np.float32


def table_entries(nx: int, ny: int, nz: int) -> int:
    """Entries of the kernel table of an nx x ny x nz mesh (or of nz of its layers)."""
    return (2 * nx - 1) * (2 * ny - 1) * nz


_FIELDS = ("nx", "ny", "nz", "dx", "dy", "dz", "height", "origin", "top", "unit", "density_unit")


class Mesh(TensorMesh):
    """A regular mesh of ``nx`` by ``ny`` by ``nz`` equal prisms: a :class:`TensorMesh` of equal widths.

    ``Mesh(nx, ny, nz, dx, dy, dz, height, origin=(0, 0), top=0, unit="km",
    density_unit="kg/m^3")``. The mesh keeps the values you gave (``dx=0.1``
    stays 0.1); the single-precision values the library computes with are
    :attr:`single`. ``height`` is where a grid survey over the column
    centres lies by default (:meth:`gravity_forward.surveys.Survey.grid`):
    the observation height belongs to the survey, and is kept here for the
    kernel table, which is filled for one height.

    Real coordinates: ``origin`` is the (easting, northing) of the mesh's
    south-west corner and ``top`` the elevation of its top face; the
    observation points lie ``height`` above the top face, at elevation
    ``top + height``. ``unit`` is the length unit of every length (``"km"``
    or ``"m"``), ``density_unit`` that of the model values (``"kg/m^3"`` or
    ``"g/cm^3"``); :meth:`KernelTable.forward` returns mGal for every pair.
    Instances are immutable, compare and hash by their fields, and pickle.
    """

    __slots__ = ("_dx", "_dy", "_dz", "_height")

    def __init__(self, nx: int, ny: int, nz: int, dx: float, dy: float, dz: float, height: float,
                 origin: Tuple[float, float] = (0.0, 0.0), top: float = 0.0, unit: str = "km",
                 density_unit: str = "kg/m^3"):
        nx, ny, nz = chk.count("nx", nx), chk.count("ny", ny), chk.count("nz", nz)
        # The whole kernel table may be too large for one array (3000 x 3000 x
        # 110 cells, say): such a mesh is computed by the streamed forward,
        # which fills the table a layer at a time. KernelTable refuses it.
        if nx * ny * nz > chk.INT32_MAX:
            raise InvalidInputError(f"counts nx={nx}, ny={ny}, nz={nz} give {nx * ny * nz} cells, "
                                    f"more than a 32-bit index can address ({chk.INT32_MAX})")
        set_ = object.__setattr__
        sizes = {}
        for name, value in (("dx", dx), ("dy", dy), ("dz", dz)):
            chk.cell_size(name, value)
            sizes[name] = float(value)
        chk.finite_real("height", height)
        if isinstance(origin, (str, bytes)) or np.ndim(origin) != 1 or len(origin) != 2:
            raise InvalidInputError(f"origin must be a pair (easting, northing), got {origin!r}")
        for name, n, size in (("_hx", nx, sizes["dx"]), ("_hy", ny, sizes["dy"]), ("_hz", nz, sizes["dz"])):
            set_(self, name, _read_only(np.full(n, size)))
        set_(self, "_dx", sizes["dx"])
        set_(self, "_dy", sizes["dy"])
        set_(self, "_dz", sizes["dz"])
        set_(self, "_height", float(height))
        set_(self, "_origin", (chk.finite_float("origin easting", origin[0]),
                               chk.finite_float("origin northing", origin[1])))
        set_(self, "_top", chk.finite_float("top", top))
        set_(self, "_unit", length_unit(unit))
        set_(self, "_density_unit", _density_unit(density_unit))

    dx = property(lambda self: self._dx, doc="Width of every column along x.")
    dy = property(lambda self: self._dy, doc="Width of every row along y.")
    dz = property(lambda self: self._dz, doc="Thickness of every layer.")
    height = property(lambda self: self._height, doc="Height above the top face of the default grid survey.")

    def _fields(self) -> tuple:
        return tuple(getattr(self, name) for name in _FIELDS)

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return self._fields() == other._fields()

    def __hash__(self):
        return hash(self._fields())

    def __reduce__(self):
        return (type(self), self._fields())

    def __setstate__(self, state):
        # A Mesh pickled when it was a dataclass: its fields in the instance's dict.
        fields = state[0] if isinstance(state, tuple) else state
        Mesh.__init__(self, **{name: fields[name] for name in _FIELDS if name in fields})

    def __repr__(self):
        return "Mesh(" + ", ".join(f"{n}={v!r}" for n, v in zip(_FIELDS, self._fields())) + ")"

    def __setattr__(self, name, value):
        raise AttributeError(f"a Mesh cannot be changed; make a new one (mesh.replace({name}=...))")

    def __delattr__(self, name):
        raise AttributeError("a Mesh cannot be changed")

    @classmethod
    def cubic(cls, nx: int, ny: int, nz: int, size: float, height: float, **where) -> "Mesh":
        """A mesh of cubic cells of edge ``size``; ``where`` takes origin, top and the units."""
        return cls(nx, ny, nz, size, size, size, height, **where)

    @property
    def is_regular(self) -> bool:
        """True: the widths are equal along each axis (the mesh of a kernel table)."""
        return True

    def regular(self, height: Optional[float] = None) -> "Mesh":
        """This mesh, observed at ``height`` (default: its own height)."""
        return self if height is None else self.replace(height=height)

    def replace(self, **changes) -> "Mesh":
        """This mesh with some of its fields changed (``mesh.replace(height=0.1)``)."""
        unknown = set(changes) - set(_FIELDS)
        if unknown:
            raise TypeError(f"a Mesh has no field {sorted(unknown)[0]!r}; its fields are {', '.join(_FIELDS)}")
        fields = dict(zip(_FIELDS, self._fields()))
        fields.update(changes)
        return type(self)(**fields)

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
    def elevation_edges(self) -> np.ndarray:
        """Elevation of the layer faces from the top down, (nz+1,): ``-z_edges`` (bit for bit, 0 as +0)."""
        return self.top - np.arange(self.nz + 1) * self.dz

    @property
    def elevations(self) -> np.ndarray:
        """Elevation of the layer centres, (nz,): ``-z`` (bit for bit, 0 as +0)."""
        return self.top - (np.arange(self.nz) + 0.5) * self.dz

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
        from ..operators.regular.table import KernelTable
        return KernelTable(self, **options)
