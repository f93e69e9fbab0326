"""Active cells: the cells below a topographic surface, and checks of stations against them.

A cell is active (it carries mass and is an unknown of an inversion) when its
centre lies below the surface at the centre of its column. The surface is
interpolated linearly between the topography points (Delaunay triangles,
scipy); columns outside the points' hull take the nearest point's
elevation. Without scipy every column takes the nearest point's elevation.
"""

from __future__ import annotations

from typing import Optional

import numpy as np

from ..errors import InvalidInputError
from .mesh import TensorMesh, as_tensor_mesh

__all__ = ["surface_at", "active_from_topography", "active_from_model", "check_active", "stations_in_ground"]


def _nearest(points: np.ndarray, x: np.ndarray, y: np.ndarray) -> np.ndarray:
    out = np.empty(x.size)
    for start in range(0, x.size, 4096):  # in blocks: (block x points) distances at a time
        px, py = x[start:start + 4096, None], y[start:start + 4096, None]
        d2 = (points[None, :, 0] - px) ** 2 + (points[None, :, 1] - py) ** 2
        out[start:start + 4096] = points[np.argmin(d2, axis=1), 2]
    return out


def surface_at(points, x, y) -> np.ndarray:
    """Elevation of the surface through ``points`` (n, 3) at the positions (x, y), any matching shapes."""
    points = np.asarray(points, dtype=np.float64)
    x, y = np.broadcast_arrays(np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64))
    flat_x, flat_y = x.ravel(), y.ravel()
    try:
        from scipy.interpolate import LinearNDInterpolator
    except ImportError:  # pragma: no cover - scipy is there wherever the tests run
        return _nearest(points, flat_x, flat_y).reshape(x.shape)
    z = np.full(flat_x.size, np.nan)
    if len(points) >= 3:
        try:
            z = LinearNDInterpolator(points[:, :2], points[:, 2])(flat_x, flat_y)
        except Exception:  # noqa: BLE001 - collinear points: no triangles, the nearest point
            pass
    outside = np.isnan(z)
    if outside.any():
        z[outside] = _nearest(points, flat_x[outside], flat_y[outside])
    return z.reshape(x.shape)


def active_from_topography(mesh, points) -> np.ndarray:
    """Active cells (nz, ny, nx) bool: centre below the surface through ``points`` (n, 3).

    Refused, with a one-line error, when no point lies over the mesh (a
    topography file for another place) or the surface leaves no active cell.
    """
    mesh = as_tensor_mesh(mesh)
    points = np.asarray(points, dtype=np.float64)
    if points.ndim != 2 or points.shape[1] != 3 or len(points) == 0:
        raise InvalidInputError(f"topography has shape {points.shape}; expected (n, 3) points x y z")
    xe, ye = mesh.x_edges, mesh.y_edges
    over = ((points[:, 0] >= xe[0]) & (points[:, 0] <= xe[-1]) & (points[:, 1] >= ye[0])
            & (points[:, 1] <= ye[-1]))
    if not over.any():
        raise InvalidInputError(
            f"the topography misses the mesh: its points span easting {points[:, 0].min():g} to "
            f"{points[:, 0].max():g} and northing {points[:, 1].min():g} to {points[:, 1].max():g}, the mesh "
            f"{xe[0]:g} to {xe[-1]:g} and {ye[0]:g} to {ye[-1]:g}")
    yy, xx = np.meshgrid(mesh.y, mesh.x, indexing="ij")
    surface = surface_at(points, xx, yy)                       # (ny, nx)
    active = mesh.elevations[:, None, None] < surface[None, :, :]
    if not active.any():
        raise InvalidInputError(f"the topography (elevations {points[:, 2].min():g} to {points[:, 2].max():g}) "
                                f"lies below every cell centre of the mesh (bottom at {mesh.bottom:g}): no "
                                "active cell is left")
    active.setflags(write=False)
    return active


def active_from_model(model) -> Optional[np.ndarray]:
    """The active cells that a model read from a file marks (NaN: air); None when every cell is active."""
    air = np.isnan(np.asarray(model, dtype=np.float64))
    if not air.any():
        return None
    active = ~air
    active.setflags(write=False)
    return active


def check_active(mesh: TensorMesh, active) -> Optional[np.ndarray]:
    """``active`` checked against the mesh: None, or a read-only bool (nz, ny, nx) copy."""
    if active is None:
        return None
    arr = np.asarray(active)
    if arr.dtype != bool:
        raise InvalidInputError(f"active must be a bool array, got {arr.dtype}")
    if arr.size == mesh.n_cells and arr.ndim == 1:
        arr = arr.reshape(mesh.shape)
    if arr.shape != mesh.shape:
        raise InvalidInputError(f"active has shape {arr.shape}; expected {mesh.shape} (nz, ny, nx) for this mesh")
    if not arr.any():
        raise InvalidInputError("active marks no cell: every cell would carry no mass")
    out = np.array(arr, dtype=bool)
    out.setflags(write=False)
    return out


def stations_in_ground(mesh: TensorMesh, active: Optional[np.ndarray], stations: np.ndarray) -> np.ndarray:
    """Indices of the stations strictly inside an active cell (inside the ground)."""
    xe, ye, ze = mesh.x_edges, mesh.y_edges, mesh.elevation_edges
    x, y, z = stations[:, 0], stations[:, 1], stations[:, 2]
    i = np.searchsorted(xe, x, side="right") - 1
    j = np.searchsorted(ye, y, side="right") - 1
    k = np.searchsorted(-ze, -z, side="right") - 1          # layers from the top down
    inside = (i >= 0) & (i < mesh.nx) & (j >= 0) & (j < mesh.ny) & (k >= 0) & (k < mesh.nz)
    # Strictly inside: not on a face of the cell.
    ii, jj, kk = (np.clip(v, 0, n - 1) for v, n in ((i, mesh.nx), (j, mesh.ny), (k, mesh.nz)))
    strict = inside & (x > xe[ii]) & (x < xe[ii + 1]) & (y > ye[jj]) & (y < ye[jj + 1]) \
        & (z < ze[kk]) & (z > ze[kk + 1])
    if active is not None:
        strict &= active[kk, jj, ii]
    return np.flatnonzero(strict)
