"""Cell weights of the model objective: sensitivity weighting and depth weighting."""

from __future__ import annotations

from typing import Optional, Tuple

import numpy as np

from ..errors import InvalidInputError


def _widths(mesh) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(hz, hy, hx) of a mesh, float64."""
    return tuple(np.asarray(h, dtype=np.float64) for h in (mesh.hz, mesh.hy, mesh.hx))


def _layer_centres(hz: np.ndarray) -> np.ndarray:
    """Depth of each layer's centre below the top face, from the layer thicknesses."""
    hz = np.asarray(hz, dtype=np.float64)
    return np.cumsum(hz) - 0.5 * hz


def observation_height(mesh, stations=None) -> float:
    """Height of the observations above the mesh's top face: the mean over the stations, if any."""
    if stations is None:
        return float(mesh.height)
    elevation = np.asarray(stations, dtype=np.float64)[:, 2]
    return float(elevation.mean()) - float(mesh.top)


def _ground_depth(hz: np.ndarray, active: Optional[np.ndarray], shape) -> np.ndarray:
    """(ny, nx): depth below the top face of the top of each column's first active cell (0 without ``active``)."""
    if active is None:
        return np.zeros(shape[1:])
    faces = np.concatenate([[0.0], np.cumsum(hz)])
    first = np.argmax(active, axis=0)            # a column with no active cell gets 0: its weights are 0
    return np.where(active.any(axis=0), faces[first], 0.0)


def _column_of(edges: np.ndarray, x: np.ndarray) -> np.ndarray:
    """The column index of each coordinate (the nearest column for one outside the mesh)."""
    return np.clip(np.searchsorted(edges, x, side="right") - 1, 0, edges.size - 2)


def depth_weights(mesh, exponent: float = 2.0, offset: Optional[float] = None, *, stations=None,
                  active: Optional[np.ndarray] = None, grid_height: Optional[float] = None) -> np.ndarray:
    """Depth weighting w = (z + z0)^(-exponent/2), largest weight 1, shaped (nz, ny, nx).

    The weighting of Li and Oldenburg (1996, 1998): the model objective holds
    w^2 = (z + z0)^(-beta), and for gravity beta = 2 (``exponent``), the fall
    of a cell's attraction with its depth below the observations. z is the
    depth of a cell's centre below the ground of its column: the top of the
    column's first active cell (the mesh's top face without ``active``), so
    that a mesh whose top face stands above a hilly ground weighs each
    column from its own surface. z0 (``offset``) defaults to the mean height
    of the observations above the ground under them (``stations``, (n, 3)
    easting, northing, elevation, each over the column that holds it;
    ``grid_height`` or the mesh's ``height`` for a grid over a flat top),
    and is then never below 0: stations on the ground, or a little in it,
    give z0 = 0, and z >= half the top active cell keeps every weight
    finite. z + z0 is then the distance from the observation level down to
    the cell's centre. w^2 then follows the attraction of a cell on the
    axis below a point: at a height of half a cell, to within 6 % over ten
    layers of cubic cells (and better at greater heights).
    """
    hz, hy, hx = _widths(mesh)
    shape = tuple(mesh.shape)
    active = None if active is None else np.asarray(active, dtype=bool).reshape(shape)
    ground = _ground_depth(hz, active, shape)
    if offset is not None:
        z0 = float(offset)
    else:
        if stations is None or grid_height is not None:
            height = float(mesh.height) if grid_height is None else float(grid_height)
            under = 0.0 if active is None else float(ground.mean())
        else:
            points = np.asarray(stations, dtype=np.float64).reshape(-1, 3)
            height = float(points[:, 2].mean()) - float(mesh.top)
            x0, y0 = mesh.origin
            col = _column_of(x0 + np.concatenate([[0.0], np.cumsum(hx)]), points[:, 0])
            row = _column_of(y0 + np.concatenate([[0.0], np.cumsum(hy)]), points[:, 1])
            under = float(ground[row, col].mean())
        z0 = max(height + under, 0.0)
    depth = _layer_centres(hz)[:, None, None] - ground
    depth = depth + z0
    on = np.ones(shape, dtype=bool) if active is None else active
    if not np.all(depth[on] > 0):
        k = int(np.unravel_index(np.argmin(np.where(on, depth, np.inf)), shape)[0])
        raise InvalidInputError(f"depth weighting needs z + z0 > 0 in every active cell (z the depth of a "
                                f"cell's centre below the ground of its column); z0 = {z0!r} gives "
                                f"{float(depth[on].min())!r} in layer {k}: depth_z0 must be above "
                                f"{float(-(depth[on] - z0).min()):.6g} (minus the depth of the shallowest "
                                "active cell's centre)")
    w = np.where(on, np.where(on, depth, 1.0) ** (-0.5 * exponent), 0.0)
    top = float(w.max())
    return w / top if top > 0 else w


def sensitivity_weights(table, diagonal=None, *, active: Optional[np.ndarray] = None) -> np.ndarray:
    """Sensitivity weighting w = diag(A^T A)^(1/4), largest weight 1, shaped (nz, ny, nx).

    The model objective then holds w^2 = sqrt(diag(A^T A)), each cell's
    root-mean-square sensitivity: the usual sensitivity weighting of the field
    (cells weighed by how strongly all the data see them). ``diagonal`` is
    diag(A^T A) if already at hand, else the operator's
    ``sensitivity_diagonal()`` is called. Inactive cells get 0.
    """
    if diagonal is None:
        diagonal = table.sensitivity_diagonal()
    shape = tuple(table.mesh.shape)
    diag = np.asarray(diagonal, dtype=np.float64).reshape(shape)
    if active is not None:
        diag = np.where(active, diag, 0.0)
    if not np.all(np.isfinite(diag)):
        raise InvalidInputError("the sensitivity diagonal has values that are not finite; the operator's "
                                "products hold infinities or NaN")
    if np.any(diag < 0):
        raise InvalidInputError("the sensitivity diagonal has negative values; diag(A^T A) cannot")
    w = np.sqrt(np.sqrt(diag))
    top = float(w.max())
    if top == 0:
        return np.ones(shape) if active is None else active.astype(np.float64)
    return w / top
