"""The ground surface through topography points, and where it leaves the mesh's cells.

The surface is interpolated linearly between the points over their Delaunay
triangles (scipy's ``LinearNDInterpolator``); where a position lies outside
the points' convex hull (padding columns beyond the survey, or points all on
one line) it takes the elevation of the nearest point, found by a k-d tree
(``scipy.spatial.cKDTree``). Memory is that of the triangulation and the
tree, a few times the points themselves, whatever the number of positions
asked for. Without scipy every position takes the nearest point's
elevation, found by blocks of brute-force distances.

Which cells are active under a surface is decided by one of two rules
(:data:`RULES`):

* ``"top"`` (the default, the rule of the field's active-cell files): a cell
  is active when its top face lies at or below the surface at all four
  corners of its column;
* ``"centre"``: a cell is active when its centre lies strictly below the
  surface at the centre of its column.

Both compare within 1e-9 of the largest elevation, the rounding of the
interpolation: a surface through points at a face's elevation is on it.
"""

from __future__ import annotations

from typing import Optional

import numpy as np

from ..errors import InvalidInputError

__all__ = ["RULES", "surface_at", "column_surface", "active_from_topography", "topography_points"]

RULES = ("top", "centre")
# Distances held at once by the fallback without scipy (positions x points per block).
_BLOCK_ENTRIES = 1 << 22
# Relative rounding of an interpolated elevation, far below any cell (1e-9 of the largest elevation).
_SLACK = 1e-9


def topography_points(points) -> np.ndarray:
    """``points`` as an (n, 3) float64 array of easting, northing, elevation; refused when not finite."""
    try:
        arr = np.asarray(points, dtype=np.float64)
    except (TypeError, ValueError):
        raise InvalidInputError("topography must be an (n, 3) array of x y z points") from None
    if arr.ndim != 2 or arr.shape[1] != 3 or len(arr) == 0:
        raise InvalidInputError(f"topography has shape {arr.shape}; expected (n, 3) points x y z")
    bad = ~np.isfinite(arr).all(axis=1)
    if bad.any():
        k = int(np.argmax(bad))
        raise InvalidInputError(f"topography point {k + 1} ({', '.join(repr(float(v)) for v in arr[k])}) is not "
                                "finite")
    return arr


def _nearest_blocks(points: np.ndarray, x: np.ndarray, y: np.ndarray) -> np.ndarray:
    out = np.empty(x.size)
    block = max(1, _BLOCK_ENTRIES // len(points))
    for start in range(0, x.size, block):
        px, py = x[start:start + block, None], y[start:start + block, None]
        d2 = (points[None, :, 0] - px) ** 2 + (points[None, :, 1] - py) ** 2
        out[start:start + block] = points[np.argmin(d2, axis=1), 2]
    return out


def _nearest_tree(points: np.ndarray, x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """The nearest point's elevation by a k-d tree; of equally near points the first, as argmin gives it."""
    from scipy.spatial import cKDTree
    k = min(4, len(points))
    d, i = cKDTree(points[:, :2]).query(np.c_[x, y], k=k)
    if k == 1:
        return points[i, 2]
    i = np.where(d == d[:, :1], i, len(points))          # the tied nearest, others out of the running
    return points[i.min(axis=1), 2]


def surface_at(points, x, y) -> np.ndarray:
    """Elevation of the surface through ``points`` (n, 3) at the positions (x, y), any matching shapes.

    Linear over the points' Delaunay triangles inside their convex hull; the
    nearest point's elevation outside it (and everywhere when fewer than three
    points, or all on one line, give no triangle). A position equally near two
    points takes the first in the file.
    """
    points = topography_points(points)
    x, y = np.broadcast_arrays(np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64))
    flat_x, flat_y = x.ravel(), y.ravel()
    try:
        from scipy.interpolate import LinearNDInterpolator
    except ImportError:  # pragma: no cover - scipy is there wherever the tests run
        return _nearest_blocks(points, flat_x, flat_y).reshape(x.shape)
    z = np.full(flat_x.size, np.nan)
    if len(points) >= 3:
        try:
            z = LinearNDInterpolator(points[:, :2], points[:, 2])(flat_x, flat_y)
        except Exception:  # noqa: BLE001 - collinear or repeated points: no triangles, the nearest point
            pass
    outside = np.isnan(z)
    if outside.any():
        z[outside] = _nearest_tree(points, flat_x[outside], flat_y[outside])
    return z.reshape(x.shape)


def column_surface(mesh, points, rule: str = "top") -> np.ndarray:
    """The surface elevation each column's cells are compared with, (ny, nx).

    ``rule="top"``: the lowest of the surface at the column's four corners;
    ``rule="centre"``: the surface at the column's centre.
    """
    rule = _rule(rule)
    if rule == "centre":
        yy, xx = np.meshgrid(mesh.y, mesh.x, indexing="ij")
        return surface_at(points, xx, yy)
    yy, xx = np.meshgrid(mesh.y_edges, mesh.x_edges, indexing="ij")
    s = surface_at(points, xx, yy)                                     # (ny+1, nx+1) at the corners
    return np.minimum(np.minimum(s[:-1, :-1], s[:-1, 1:]), np.minimum(s[1:, :-1], s[1:, 1:]))


def _rule(rule) -> str:
    if rule not in RULES:
        raise InvalidInputError(f"the active-cell rule must be one of {', '.join(map(repr, RULES))}, got {rule!r}")
    return rule


def _snap(surface: np.ndarray, levels: np.ndarray) -> np.ndarray:
    """``surface`` with each value within rounding of one of ``levels`` (decreasing) set to that level."""
    slack = _SLACK * max(float(np.max(np.abs(levels))), float(np.max(np.abs(surface))), 1.0)
    up = levels[::-1]                                          # increasing
    k = np.clip(np.searchsorted(up, surface), 1, up.size - 1) if up.size > 1 else np.zeros(surface.shape, int)
    near = np.where(np.abs(up[k] - surface) < np.abs(up[k - 1] - surface), up[k], up[k - 1]) \
        if up.size > 1 else np.full(surface.shape, up[0])
    return np.where(np.abs(near - surface) <= slack, near, surface)


def active_from_topography(mesh, points, rule: str = "top", *, surface: Optional[np.ndarray] = None) -> np.ndarray:
    """Active cells (nz, ny, nx) bool under the surface through ``points`` (n, 3), by ``rule``.

    Refused, with a one-line error, when no point lies over the mesh (a
    topography file for another place) or the surface leaves no active cell
    (a surface below the whole mesh: another datum, or depths for elevations).
    ``surface`` is :func:`column_surface` when the caller has it already.
    """
    from ..meshes.tensor import as_tensor_mesh
    from .messages import coordinate_format
    mesh = as_tensor_mesh(mesh)
    rule = _rule(rule)
    points = topography_points(points)
    xe, ye = mesh.x_edges, mesh.y_edges
    # The points' extent must overlap the mesh's footprint (points around a mesh, none over it, are fine).
    over = (points[:, 0].min() <= xe[-1] and points[:, 0].max() >= xe[0] and points[:, 1].min() <= ye[-1]
            and points[:, 1].max() >= ye[0])
    c = coordinate_format(mesh)
    if not over:
        raise InvalidInputError(
            f"the topography misses the mesh: its points span easting {c(points[:, 0].min())} to "
            f"{c(points[:, 0].max())} and northing {c(points[:, 1].min())} to {c(points[:, 1].max())}, the mesh "
            f"{c(xe[0])} to {c(xe[-1])} and {c(ye[0])} to {c(ye[-1])} (another place, or another unit?)")
    if surface is None:
        surface = column_surface(mesh, points, rule)
    # A surface interpolated through points at a face's elevation lands within rounding of it (a flat
    # surface at 9 gives 8.999999999999998 inside a triangle): within that slack it counts as on the face.
    levels = mesh.elevations if rule == "centre" else mesh.elevation_edges[:-1]
    surface = _snap(np.asarray(surface, dtype=np.float64), levels)
    if rule == "centre":
        active = levels[:, None, None] < surface[None, :, :]
    else:
        active = levels[:, None, None] <= surface[None, :, :]
    if not active.any():
        what = "cell centre" if rule == "centre" else "cell's top face"
        raise InvalidInputError(
            f"the topography (elevations {c(points[:, 2].min())} to {c(points[:, 2].max())}) lies below every "
            f"{what} of the mesh (top {c(mesh.top)}, bottom {c(mesh.bottom)}): no active cell is left "
            "(a surface in another datum, or depths given for elevations?)")
    active.setflags(write=False)
    return active
