"""Where and what is observed: the survey of an operator.

A :class:`Survey` is a set of stations (easting, northing, elevation in the
mesh's length unit), with the uncertainty of each datum and the components
observed. Gridded data are stations that happen to lie over the column
centres of a regular mesh at one height above its top face
(:meth:`Survey.grid`); the kernel table's fast products apply to them.
"""

from __future__ import annotations

from typing import Optional, Tuple

import numpy as np

from ..errors import InvalidInputError

__all__ = ["Survey", "COMPONENTS"]

#: Component names: the gravity vector (mGal) and its gradient tensor (Eotvos);
#: frame x east, y north, z down.
COMPONENTS = ("gx", "gy", "gz", "gxx", "gxy", "gxz", "gyy", "gyz", "gzz")


def _components(value) -> Tuple[str, ...]:
    names = (value,) if isinstance(value, str) else tuple(value)
    if not names or any(not isinstance(c, str) or c not in COMPONENTS for c in names):
        raise InvalidInputError(f"components must be names among {', '.join(COMPONENTS)}, got {value!r}")
    if len(set(names)) != len(names):
        raise InvalidInputError(f"components name one component twice: {value!r}")
    return names


def _uncertainty(value, n: int, k: int = 1, names=()) -> Optional[np.ndarray]:
    """``value`` as a read-only float64 (n,) array (a number: the same for every datum), or None; with
    k > 1 components also (k, n), one per datum of each component (given (k, n), or (n, k) as a
    station file's columns when n != k).

    Refused here: a value that is NaN, infinite or negative (named, the data
    numbered from 1); zeros stay allowed until the uncertainties are used (an
    inversion refuses them).
    """
    if value is None:
        return None
    try:
        arr = np.array(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise InvalidInputError("uncertainty must be a number or one number per datum") from None
    if arr.ndim == 0:
        arr = np.full(n, float(arr))
    if k > 1 and arr.size == n * k and arr.size != n:
        arr = arr.T if arr.shape == (n, k) and n != k else arr.reshape(k, n)
        arr = np.array(arr)
    else:
        arr = arr.reshape(-1) if arr.size == n else arr
        if arr.shape != (n,):
            raise InvalidInputError(f"uncertainty has {arr.size} values; expected one per datum ({n})"
                                    + (f" or one per datum of each of the {k} components ({n * k})" if k > 1 else ""))
    _refuse_bad_uncertainty(arr, names)
    arr.setflags(write=False)
    return arr


def _refuse_bad_uncertainty(arr: np.ndarray, names=()) -> None:
    """The first uncertainty that is NaN, infinite or negative, named by its datum (from 1)."""
    bad = ~(np.isfinite(arr) & (arr >= 0))
    if not bad.any():
        return
    where = np.argwhere(bad)[0]
    datum = f"datum {int(where[-1]) + 1}" + (f" of {names[int(where[0])]}" if arr.ndim == 2 and len(names) > where[0] else "")
    more = int(bad.sum()) - 1
    raise InvalidInputError(f"the uncertainty of {datum} is {float(arr[tuple(where)])!r}"
                            + (f" (and {more} more)" if more else "")
                            + "; uncertainties must be finite and zero or more (one standard deviation per datum)")


class Survey:
    """Stations, their uncertainties and the components observed.

    Make one with :meth:`Survey.stations` (stations anywhere) or
    :meth:`Survey.grid` (over the column centres of a mesh at a height).
    Fields: ``points`` ((n, 3) float64, read-only: easting, northing,
    elevation), ``grid_height`` (the height above the mesh's top face of a
    grid survey, else None), ``uncertainty`` (None or (n,) float64),
    ``components`` (default ``("gz",)``); :attr:`is_grid`.
    """

    __slots__ = ("_points", "_given", "_grid", "_uncertainty", "_components")

    def __init__(self, points, *, uncertainty=None, components=("gz",), _given=None, _grid=None):
        if _given is None:
            from ..survey.stations import station_input  # the forms stations are given in
            _given = station_input(points)
        pts = np.array(_given.points, dtype=np.float64)
        pts.setflags(write=False)
        self._points = pts
        self._given = _given
        self._grid = _grid  # (height, nx, ny, x edges, y edges, top) of a grid survey
        self._components = _components(components)
        self._uncertainty = _uncertainty(uncertainty, len(pts), len(self._components), self._components)

    @classmethod
    def stations(cls, points, *, uncertainty=None, components=("gz",)) -> "Survey":
        """Stations anywhere: an (n, 3) array of easting, northing, elevation, a tuple of three coordinate
        arrays of one shape (data come back in that shape), or an xarray Dataset/DataArray with
        easting, northing and elevation coordinates (data come back as a DataArray on them)."""
        if isinstance(points, Survey):
            return points
        return cls(points, uncertainty=uncertainty, components=components)

    @classmethod
    def grid(cls, mesh, height: Optional[float] = None, *, uncertainty=None, components=("gz",)) -> "Survey":
        """The points over the column centres of ``mesh`` at ``height`` above its top face.

        Data are shaped (ny, nx), in observation index order ``oy*nx + ox``.
        ``height`` defaults to a regular :class:`~gravity_forward.Mesh`'s ``height``.
        """
        from ..runtime import checks as chk
        from ..survey.stations import StationInput
        if height is None:
            height = getattr(mesh, "height", None)
            if height is None:
                raise InvalidInputError("a grid survey needs its height above the mesh's top face")
        height = chk.finite_float("height", height)
        yy, xx = np.meshgrid(mesh.y, mesh.x, indexing="ij")
        pts = np.stack([xx.reshape(-1), yy.reshape(-1), np.full(xx.size, mesh.top + height)], axis=1)
        given = StationInput((np.ascontiguousarray(pts), (mesh.ny, mesh.nx), None))
        grid = (height, mesh.nx, mesh.ny, tuple(mesh.x_edges), tuple(mesh.y_edges), float(mesh.top))
        return cls(None, uncertainty=uncertainty, components=components, _given=given, _grid=grid)

    points = property(lambda self: self._points, doc="(n, 3) float64 easting, northing, elevation; read-only.")
    uncertainty = property(lambda self: self._uncertainty, doc="None, or the uncertainty of each datum, (n,).")
    components = property(lambda self: self._components, doc="The components observed, ('gz',) by default.")

    @property
    def grid_height(self) -> Optional[float]:
        """The height above the mesh's top face of a grid survey; None for stations anywhere."""
        return None if self._grid is None else self._grid[0]

    @property
    def is_grid(self) -> bool:
        """Whether the survey is a grid over the column centres of a mesh (:meth:`grid`)."""
        return self._grid is not None

    def is_grid_of(self, mesh) -> bool:
        """Whether this is a grid survey over the column centres of ``mesh`` (same columns and top)."""
        if self._grid is None:
            return False
        _, nx, ny, xe, ye, top = self._grid
        return (nx, ny) == (mesh.nx, mesh.ny) and float(mesh.top) == top \
            and tuple(mesh.x_edges) == xe and tuple(mesh.y_edges) == ye

    @property
    def n_stations(self) -> int:
        return len(self._points)

    @property
    def data_shape(self) -> tuple:
        """Shape of one component's data: (n,), (ny, nx) for a grid, or the coordinate arrays' shape."""
        return tuple(self._given.shape)

    def shaped(self, values: np.ndarray):
        """Data (n,) in the survey's shape (a DataArray on the stations' coordinates for xarray stations)."""
        return self._given.shaped(np.asarray(values))

    def replace(self, *, uncertainty=None, components=None) -> "Survey":
        """This survey with another uncertainty or other components."""
        return Survey(None, uncertainty=self._uncertainty if uncertainty is None else uncertainty,
                      components=self._components if components is None else components,
                      _given=self._given, _grid=self._grid)

    def describe(self) -> str:
        if self._grid is not None:
            return (f"grid of {self._grid[1]} x {self._grid[2]} points {self._grid[0]:.10g} above the top "
                    f"face, {'/'.join(self._components)}")
        return f"{self.n_stations} stations, {'/'.join(self._components)}"

    def __reduce__(self):
        return (_rebuild, (self._given, self._grid, self._uncertainty, self._components))

    def __repr__(self):
        return f"<Survey: {self.describe()}>"


def _rebuild(given, grid, uncertainty, components):
    return Survey(None, uncertainty=uncertainty, components=components, _given=given, _grid=grid)
