"""Pictures of surveys as measured: maps of scattered stations in real
coordinates, and sections of tensor meshes at their true cell widths with the
air cells and the topography drawn. Rendering is headless (Agg)."""

from __future__ import annotations

from pathlib import Path
from typing import Optional

import numpy as np

from ..errors import InvalidInputError
from ..survey.mesh import as_tensor_mesh
from ._common import PRETTY as _PRETTY
from ._common import figure as _figure
from ._common import save as _save

__all__ = ["plot_stations", "plot_section"]



def _footprint(ax, mesh, **style):
    from matplotlib.patches import Rectangle
    xe, ye = mesh.x_edges, mesh.y_edges
    ax.add_patch(Rectangle((xe[0], ye[0]), xe[-1] - xe[0], ye[-1] - ye[0], fill=False, **style))


def plot_stations(mesh, stations, data=None, path=None, *, title: Optional[str] = None,
                  triangulate: bool = True, topography=None, unit: Optional[str] = None):
    """Map of the stations in real coordinates; returns the matplotlib Figure.

    With ``data`` (n,) in mGal: a colour map of the data triangulated between
    the stations (or the stations coloured by their datum, with
    ``triangulate=False``, or where the stations are too few or all on one
    line to triangulate), the stations drawn as points. Without data: the
    stations coloured by their elevation. ``mesh`` (or None) outlines its
    footprint; ``topography`` (m, 3) points are drawn as contours of the
    surface's elevation. ``unit`` names the length unit when there is no mesh
    (default m).
    """
    if mesh is not None:
        mesh = as_tensor_mesh(mesh)
    stations = np.asarray(stations, dtype=np.float64)
    x, y, z = stations[:, 0], stations[:, 1], stations[:, 2]
    u = mesh.unit if mesh is not None else (unit or "m")
    fig = _figure((7.0, 6.0))
    ax = fig.add_subplot(1, 1, 1)
    n = len(stations)
    if data is not None:
        data = np.asarray(data, dtype=np.float64).reshape(-1)
        if data.size != n:
            raise InvalidInputError(f"{data.size} data for {n} stations")
        bound = float(np.abs(data).max()) or 1.0
        image = _triangulated(ax, x, y, data, bound) if triangulate else None
        if image is not None:
            ax.plot(x, y, ".", color="black", markersize=2.5, label=f"{n} stations")
        else:
            image = ax.scatter(x, y, c=data, s=18, cmap="RdBu_r", edgecolors="black", linewidths=0.3,
                               vmin=-bound, vmax=bound, label=f"{n} stations")
        label = "gravity anomaly g_z [mGal] (positive down)"
    else:
        image = ax.scatter(x, y, c=z, s=18, cmap="terrain", edgecolors="black", linewidths=0.3,
                           label=f"{n} stations")
        label = f"station elevation [{u}]"
    if topography is not None:
        _surface_contours(ax, np.asarray(topography, dtype=np.float64), u)
    if mesh is not None:
        _footprint(ax, mesh, edgecolor="black", linestyle="--", linewidth=1.0, label="mesh footprint")
    ax.set_aspect("equal")
    ax.set_xlabel(f"easting [{u}]")
    ax.set_ylabel(f"northing [{u}]")
    ax.ticklabel_format(useOffset=False, style="plain")
    ax.legend(loc="upper right", fontsize=7, framealpha=0.8)
    fig.colorbar(image, ax=ax, shrink=0.85).set_label(label, fontsize=8)
    if title is None:
        title = f"{n} stations" + ("" if mesh is None else f" over {mesh.nx} x {mesh.ny} x {mesh.nz} cells")
    ax.set_title(title, fontsize=10)
    _save(fig, path)
    return fig


def _triangulated(ax, x, y, data, bound):
    """A Gouraud-shaded map of the data over the stations' Delaunay triangles; None where there are none."""
    from matplotlib.tri import Triangulation
    if len(x) < 3:
        return None
    try:
        tri = Triangulation(x, y)
    except (RuntimeError, ValueError):   # all stations on one line (or repeated): no triangles
        return None
    if len(tri.triangles) == 0:
        return None
    return ax.tripcolor(tri, data, shading="gouraud", cmap="RdBu_r", vmin=-bound, vmax=bound)


def _surface_contours(ax, points, unit):
    """Contours of the topography's elevation, labelled, over the points' triangles."""
    from matplotlib.lines import Line2D
    from matplotlib.tri import Triangulation
    try:
        tri = Triangulation(points[:, 0], points[:, 1])
    except (RuntimeError, ValueError):
        return
    if len(tri.triangles) == 0 or np.ptp(points[:, 2]) == 0:
        return
    lines = ax.tricontour(tri, points[:, 2], levels=8, colors="0.35", linewidths=0.6)
    ax.clabel(lines, fontsize=6, fmt="%.6g")
    ax.add_line(Line2D([], [], color="0.35", linewidth=0.6, label=f"topography [{unit}]"))


def plot_section(mesh, model, path=None, *, northing: Optional[float] = None, active=None, topography=None,
                 stations=None, title: Optional[str] = None, exaggeration: float = 1.0):
    """Vertical section along easting of a model at its true cell widths; returns the Figure.

    ``northing`` picks the row of cells (default: through the largest |value|).
    Air cells (``active`` False, or NaN in the model) are drawn blank; the top
    of the active cells is drawn as the discretised ground, and with
    ``topography`` (n, 3) points the surface they give along the section.
    ``stations`` within half a cell of the section are drawn. The vertical
    exaggeration is stated in the title (``exaggeration`` sets it).
    """
    mesh = as_tensor_mesh(mesh)
    values = np.array(model, dtype=np.float64).reshape(mesh.shape)
    air = ~np.isfinite(values)
    if active is not None:
        air |= ~np.asarray(active, dtype=bool).reshape(mesh.shape)
    if northing is None:
        peak = np.where(air, -np.inf, np.abs(np.nan_to_num(values)))
        j = int(np.unravel_index(int(np.argmax(peak)), mesh.shape)[1])
    else:
        j = int(np.clip(np.searchsorted(mesh.y_edges, northing) - 1, 0, mesh.ny - 1))
    xe, ze = mesh.x_edges, mesh.elevation_edges
    section = np.ma.masked_array(values[:, j, :], mask=air[:, j, :])
    u, density = mesh.unit, _PRETTY.get(mesh.density_unit, mesh.density_unit)
    fig = _figure((9.0, 4.8))
    ax = fig.add_subplot(1, 1, 1)
    ax.set_facecolor("#dcecf7")  # air cells are not drawn: the sky shows through
    bound = float(np.abs(section).max()) if section.count() else 1.0
    image = ax.pcolormesh(xe, ze, section, cmap="RdBu_r", vmin=-bound, vmax=bound, shading="flat",
                          edgecolors="0.75", linewidth=0.15)
    # The discretised ground: the top face of each column's highest active cell.
    col_active = ~air[:, j, :]
    ground = np.where(col_active.any(axis=0), ze[np.argmax(col_active, axis=0)], np.nan)
    ax.stairs(ground, xe, color="saddlebrown", linewidth=1.5, baseline=None, label="top of the active cells")
    if topography is not None:
        from ..surveys.topography import surface_at
        xs = np.linspace(xe[0], xe[-1], 400)
        ax.plot(xs, surface_at(topography, xs, np.full_like(xs, mesh.y[j])), color="green", linewidth=1.0,
                label="topography")
    if stations is not None:
        st = np.asarray(stations, dtype=np.float64)
        near = np.abs(st[:, 1] - mesh.y[j]) <= 0.5 * mesh.hy[j]
        if near.any():
            ax.plot(st[near, 0], st[near, 2], "v", color="black", markersize=4, label="stations near the section")
    ax.set_aspect(exaggeration)
    ax.set_xlim(xe[0], xe[-1])
    high = ze[0] if stations is None else max(ze[0], float(np.max(np.asarray(stations)[:, 2])))
    pad = 0.05 * (high - ze[-1])
    ax.set_ylim(ze[-1], high + pad)
    ax.set_xlabel(f"easting [{u}]")
    ax.set_ylabel(f"elevation [{u}]")
    ax.ticklabel_format(useOffset=False, style="plain")
    from matplotlib.patches import Patch
    handles, _ = ax.get_legend_handles_labels()
    ax.legend(handles=handles + [Patch(facecolor="#dcecf7", label="air (inactive cells)")], loc="lower right",
              fontsize=7, framealpha=0.8)
    fig.colorbar(image, ax=ax, shrink=0.9).set_label(f"density contrast [{density}]", fontsize=8)
    ax.set_title(title or f"Section at northing {mesh.y[j]:.10g} {u} (row {j}), cells at their true widths; "
                 f"vertical exaggeration {exaggeration:g}", fontsize=9)
    _save(fig, path)
    return fig
