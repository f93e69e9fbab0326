"""How messages print coordinates and number stations.

Coordinates are printed in fixed notation to the mesh's precision (the
decimals that its faces need, at least one), never in exponent form: a
UTM northing printed as ``6.7128e+06`` leaves 100 m of doubt. Stations are
numbered from 1, as the data lines of their file.
"""

from __future__ import annotations

from typing import Callable, Optional, Sequence

import numpy as np

__all__ = ["coordinate_decimals", "coordinate_format", "format_coordinate", "format_point", "station_label"]

# Decimals tried for a mesh's faces; beyond these the faces are not round numbers and six are shown.
_MOST_DECIMALS = 6


def coordinate_decimals(mesh=None) -> int:
    """Decimals that show every face of ``mesh`` exactly (1 to 6); 2 without a mesh."""
    if mesh is None:
        return 2
    faces = np.concatenate([np.asarray(mesh.x_edges), np.asarray(mesh.y_edges), np.asarray(mesh.elevation_edges)
                            if hasattr(mesh, "elevation_edges") else -np.asarray(mesh.z_edges)])
    scale = max(float(np.max(np.abs(faces))), 1.0)
    for d in range(1, _MOST_DECIMALS + 1):
        # A face is shown exactly when rounding to d decimals moves it by less than its float64 spacing.
        if np.all(np.abs(np.round(faces, d) - faces) <= 4 * np.finfo(float).eps * scale):
            return d
    return _MOST_DECIMALS


def coordinate_format(mesh=None, decimals: Optional[int] = None) -> Callable[[float], str]:
    """A function printing one coordinate of ``mesh`` in fixed notation (``decimals`` overrides the mesh's)."""
    d = coordinate_decimals(mesh) if decimals is None else int(decimals)
    return lambda value: f"{float(value):.{d}f}"


def format_coordinate(value: float, mesh=None) -> str:
    """``value`` in fixed notation to ``mesh``'s precision: 7012800.0, not 7.0128e+06."""
    return coordinate_format(mesh)(value)


def format_point(point: Sequence[float], mesh=None) -> str:
    """``(x, y, z)`` in fixed notation to ``mesh``'s precision."""
    c = coordinate_format(mesh)
    return "(" + ", ".join(c(v) for v in point) + ")"


def station_label(index: int) -> str:
    """'station k' for the station at 0-based ``index``, numbered from 1 as the file's data lines."""
    return f"station {int(index) + 1}"
