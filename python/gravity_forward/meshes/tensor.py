"""Tensor meshes: a list of cell widths along each axis, an origin and a top.

A model on a tensor mesh is shaped ``(nz, ny, nx)`` as on a regular
:class:`~gravity_forward.core.Mesh`: x easting (west to east), y northing
(south to north), layer 0 on top. ``hx``, ``hy``, ``hz`` are the widths in
the mesh's length unit; ``origin`` is the (easting, northing) of the
south-west corner and ``top`` the elevation of the top face, so layer k spans
elevations ``top - sum(hz[:k+1])`` to ``top - sum(hz[:k])``. A tensor mesh
whose widths are all equal along each axis is a regular mesh
(:meth:`TensorMesh.regular`, :meth:`TensorMesh.from_mesh`).
"""

from __future__ import annotations

from typing import Tuple

import numpy as np

from ..runtime import checks as chk
from .units import _DENSITY_FACTOR, _LENGTH_FACTOR, density_unit as _density_unit, length_unit
from ..errors import InvalidInputError

__all__ = ["TensorMesh", "as_tensor_mesh"]


def _widths(name: str, value) -> np.ndarray:
    """A 1-D list of positive finite widths as a read-only float64 array."""
    if isinstance(value, (str, bytes)):
        raise InvalidInputError(f"{name} must be a list of cell widths, got {value!r}")
    try:
        arr = np.array(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise InvalidInputError(f"{name} must be a list of cell widths (numbers), got {chk._describe(value)}") \
            from None
    if arr.ndim != 1 or arr.size == 0:
        raise InvalidInputError(f"{name} must be a non-empty 1-D list of cell widths, got shape "
                                f"{chk.shape_text(arr.shape)}")
    bad = ~np.isfinite(arr) | (arr <= 0)
    if bad.any():
        k = int(np.argmax(bad))
        raise InvalidInputError(f"{name}[{k}] = {arr[k]!r}: every cell width must be a positive finite number")
    arr.setflags(write=False)
    return arr


def _faces_ok(name: str, faces: np.ndarray, sign: int) -> None:
    """Refuse faces that are not finite or stop increasing (decreasing, for elevations) once rounded."""
    steps = sign * np.diff(faces)
    bad = ~np.isfinite(faces[1:]) | ~(steps > 0)
    if bad.any():
        k = int(np.argmax(bad))
        axis = {"hx": "eastings", "hy": "northings", "hz": "elevations"}[name]
        raise InvalidInputError(
            f"{name}: the cell faces' {axis} are not finite or do not change from face {k} to face {k + 1} "
            f"({faces[k]!r} to {faces[k + 1]!r}) once rounded to float64; expected widths that the mesh's "
            "coordinates can hold")


class TensorMesh:
    """A mesh of ``len(hx)`` by ``len(hy)`` by ``len(hz)`` cells of the given widths.

    ``TensorMesh(hx, hy, hz, origin=(x0, y0), top=z0, unit="m",
    density_unit="g/cm^3")``. Lengths are in ``unit`` (km or m), model values
    in ``density_unit``; every product is in mGal. Instances are immutable.
    """

    __slots__ = ("_hx", "_hy", "_hz", "_origin", "_top", "_unit", "_density_unit")

    def __init__(self, hx, hy, hz, *, origin=(0.0, 0.0), top: float = 0.0, unit: str = "km",
                 density_unit: str = "kg/m^3"):
        hx, hy, hz = _widths("hx", hx), _widths("hy", hy), _widths("hz", hz)
        cells = hx.size * hy.size * hz.size
        if cells > chk.INT32_MAX:
            raise InvalidInputError(f"{hx.size} x {hy.size} x {hz.size} cells are more than a 32-bit index "
                                    f"can address ({chk.INT32_MAX})")
        if isinstance(origin, (str, bytes)) or np.ndim(origin) != 1 or len(origin) != 2:
            raise InvalidInputError(f"origin must be a pair (easting, northing), got {origin!r}")
        set_ = object.__setattr__
        set_(self, "_hx", hx)
        set_(self, "_hy", hy)
        set_(self, "_hz", hz)
        set_(self, "_origin", (chk.finite_float("origin easting", origin[0]),
                               chk.finite_float("origin northing", origin[1])))
        set_(self, "_top", chk.finite_float("top", top))
        set_(self, "_unit", length_unit(unit))
        set_(self, "_density_unit", _density_unit(density_unit))
        with np.errstate(over="ignore", invalid="ignore"):
            for name, faces, sign in (("hx", self.x_edges, 1), ("hy", self.y_edges, 1),
                                      ("hz", self.elevation_edges, -1)):
                _faces_ok(name, faces, sign)

    def __setattr__(self, name, value):
        raise AttributeError("a TensorMesh cannot be changed; make a new one (mesh.replace(...))")

    def __reduce__(self):
        return (_rebuild, (self._hx, self._hy, self._hz, self._origin, self._top, self._unit,
                           self._density_unit))

    # The fields.
    hx = property(lambda self: self._hx, doc="Cell widths west to east, (nx,) float64, read-only.")
    hy = property(lambda self: self._hy, doc="Cell widths south to north, (ny,) float64, read-only.")
    hz = property(lambda self: self._hz, doc="Layer thicknesses from the top down, (nz,) float64, read-only.")
    origin = property(lambda self: self._origin, doc="(easting, northing) of the south-west corner.")
    top = property(lambda self: self._top, doc="Elevation of the top face.")
    unit = property(lambda self: self._unit, doc="Length unit: 'km' or 'm'.")
    density_unit = property(lambda self: self._density_unit, doc="Unit of model values.")

    @property
    def nx(self) -> int:
        return int(self._hx.size)

    @property
    def ny(self) -> int:
        return int(self._hy.size)

    @property
    def nz(self) -> int:
        return int(self._hz.size)

    @property
    def shape(self) -> Tuple[int, int, int]:
        """(nz, ny, nx), the shape of a model."""
        return (self.nz, self.ny, self.nx)

    model_shape = shape

    @property
    def n_cells(self) -> int:
        return self.nx * self.ny * self.nz

    @property
    def data_factor(self) -> float:
        """What turns the library's values for this mesh's units into mGal (as :attr:`Mesh.data_factor`)."""
        return _LENGTH_FACTOR[self.unit] * _DENSITY_FACTOR[self.density_unit]

    # Faces and centres in real coordinates.
    @property
    def x_edges(self) -> np.ndarray:
        """Easting of the cell faces, (nx+1,)."""
        return self.origin[0] + np.concatenate(([0.0], np.cumsum(self._hx)))

    @property
    def y_edges(self) -> np.ndarray:
        """Northing of the cell faces, (ny+1,)."""
        return self.origin[1] + np.concatenate(([0.0], np.cumsum(self._hy)))

    @property
    def elevation_edges(self) -> np.ndarray:
        """Elevation of the layer faces from the top down, (nz+1,), decreasing."""
        return self.top - np.concatenate(([0.0], np.cumsum(self._hz)))

    @property
    def z_edges(self) -> np.ndarray:
        """Depth of the layer faces below elevation 0, top face first (as :attr:`Mesh.z_edges`)."""
        return -self.elevation_edges

    @property
    def x(self) -> np.ndarray:
        """Easting of the column centres, (nx,)."""
        e = self.x_edges
        return 0.5 * (e[:-1] + e[1:])

    @property
    def y(self) -> np.ndarray:
        """Northing of the column centres, (ny,)."""
        e = self.y_edges
        return 0.5 * (e[:-1] + e[1:])

    @property
    def elevations(self) -> np.ndarray:
        """Elevation of the layer centres, (nz,)."""
        e = self.elevation_edges
        return 0.5 * (e[:-1] + e[1:])

    @property
    def z(self) -> np.ndarray:
        """Depth of the layer centres below elevation 0 (as :attr:`Mesh.z`)."""
        return -self.elevations

    @property
    def bottom(self) -> float:
        """Elevation of the bottom face."""
        return float(self.elevation_edges[-1])

    @property
    def extent(self) -> Tuple[float, float, float]:
        """Size of the whole mesh along x, y and z."""
        return (float(self._hx.sum()), float(self._hy.sum()), float(self._hz.sum()))

    def cell_volumes(self) -> np.ndarray:
        """Volume of every cell, (nz, ny, nx)."""
        return self._hz[:, None, None] * self._hy[None, :, None] * self._hx[None, None, :]

    def cell_centres(self) -> np.ndarray:
        """(x, y, z) of every cell centre, (nz, ny, nx, 3), z the depth below elevation 0."""
        zz, yy, xx = np.meshgrid(self.z, self.y, self.x, indexing="ij")
        return np.stack([xx, yy, zz], axis=-1)

    def zeros(self) -> np.ndarray:
        """An empty model, (nz, ny, nx) float64."""
        return np.zeros(self.shape)

    def cell_index(self, cx, cy, cz):
        """Cell index of cell (cx, cy) in layer cz: ``cz*nx*ny + cy*nx + cx``."""
        return cz * self.nx * self.ny + cy * self.nx + cx

    # Regular meshes.
    @property
    def is_regular(self) -> bool:
        """Whether the widths are equal along each axis."""
        return all(bool(np.all(h == h[0])) for h in (self._hx, self._hy, self._hz))

    def regular(self, height: float = 0.0):
        """This mesh as a regular :class:`Mesh` observed ``height`` above the top (equal widths only)."""
        from .regular import Mesh
        if not self.is_regular:
            raise InvalidInputError("the mesh's cell widths are not all equal along each axis; only such a "
                                    "mesh is a regular Mesh")
        return Mesh(self.nx, self.ny, self.nz, float(self._hx[0]), float(self._hy[0]), float(self._hz[0]),
                    height, origin=self.origin, top=self.top, unit=self.unit, density_unit=self.density_unit)

    @classmethod
    def from_mesh(cls, mesh) -> "TensorMesh":
        """The tensor mesh of a regular :class:`Mesh` (the observation height is the mesh's, not this)."""
        return cls(np.full(mesh.nx, mesh.dx), np.full(mesh.ny, mesh.dy), np.full(mesh.nz, mesh.dz),
                   origin=mesh.origin, top=mesh.top, unit=mesh.unit, density_unit=mesh.density_unit)

    def replace(self, **changes) -> "TensorMesh":
        """This mesh with some of its fields changed."""
        fields = dict(hx=self._hx, hy=self._hy, hz=self._hz, origin=self._origin, top=self._top,
                      unit=self._unit, density_unit=self._density_unit)
        unknown = set(changes) - set(fields)
        if unknown:
            raise InvalidInputError(f"a TensorMesh has no field {sorted(unknown)[0]!r}")
        fields.update(changes)
        hx, hy, hz = fields.pop("hx"), fields.pop("hy"), fields.pop("hz")
        return TensorMesh(hx, hy, hz, **fields)

    # Comparison and description.
    def differences(self, other) -> list:
        """What differs between two meshes, as short texts; empty when they are the same geometry.

        Widths, origin and top are compared to a millionth of the smallest
        cell width; the density unit is not compared.
        """
        other = as_tensor_mesh(other)
        out = []
        if self.shape != other.shape:
            out.append(f"cells {self.nx} x {self.ny} x {self.nz} against {other.nx} x {other.ny} x {other.nz}")
            return out
        if self.unit != other.unit:
            out.append(f"length unit {self.unit} against {other.unit}")
            return out
        tol = 1e-6 * min(self._hx.min(), self._hy.min(), self._hz.min())
        for name in ("hx", "hy", "hz"):
            a, b = getattr(self, name), getattr(other, name)
            k = np.flatnonzero(np.abs(a - b) > tol)
            if k.size:
                out.append(f"{name}[{k[0]}] {a[k[0]]:g} against {b[k[0]]:g}")
        for name, u, v in (("origin easting", self.origin[0], other.origin[0]),
                           ("origin northing", self.origin[1], other.origin[1]), ("top", self.top, other.top)):
            if abs(u - v) > tol:
                out.append(f"{name} {u:g} against {v:g}")
        return out

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return (np.array_equal(self._hx, other._hx) and np.array_equal(self._hy, other._hy)
                and np.array_equal(self._hz, other._hz) and self._origin == other._origin
                and self._top == other._top and self._unit == other._unit
                and self._density_unit == other._density_unit)

    def __hash__(self):
        return hash((self._hx.tobytes(), self._hy.tobytes(), self._hz.tobytes(), self._origin, self._top,
                     self._unit, self._density_unit))

    def describe(self) -> str:
        """One line: counts, the range of widths per axis and where the mesh lies."""
        g = "{:.6g}".format

        def span(h):
            return g(h[0]) if np.all(h == h[0]) else f"{g(h.min())}-{g(h.max())}"
        return (f"{self.nx} x {self.ny} x {self.nz} cells of {span(self._hx)} x {span(self._hy)} x "
                f"{span(self._hz)} {self.unit}; south-west top corner at ({self.origin[0]:.10g}, "
                f"{self.origin[1]:.10g}, {self.top:.10g})")

    def __repr__(self):
        return f"<TensorMesh {self.describe()}>"


def _rebuild(hx, hy, hz, origin, top, unit, density):
    return TensorMesh(hx, hy, hz, origin=origin, top=top, unit=unit, density_unit=density)


def as_tensor_mesh(mesh) -> TensorMesh:
    """``mesh`` as a plain :class:`TensorMesh` (a regular :class:`Mesh` converted: its faces as sums of
    its widths, as every tensor mesh's)."""
    if type(mesh) is TensorMesh:
        return mesh
    if isinstance(mesh, TensorMesh):
        return TensorMesh.from_mesh(mesh)
    raise chk.InvalidTypeError(f"mesh must be a TensorMesh or a Mesh, got {chk._describe(mesh)}")


