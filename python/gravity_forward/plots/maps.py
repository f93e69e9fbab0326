"""Maps of data, with an optional depth slice or section of the model beside them.

Rendering is headless (the Agg canvas); nothing here opens a window.
"""

from __future__ import annotations

import textwrap
from pathlib import Path
from typing import Optional

import numpy as np

from .._atomic import atomic_output
from ..meshes.regular import Mesh
from ..operators.regular.table import peak_index
from ..errors import InvalidInputError, MissingDependencyError  # noqa: F401 - callers import it from here
from ..surveys.messages import coordinate_format
from ._common import _matplotlib

# The density unit shown for a length unit given on its own (the pairs whose
# library values are mGal as they stand); a mesh states its own.
DENSITY_UNITS = {"km": "kg/m³", "m": "g/cm³"}
from ._common import PRETTY as _PRETTY  # noqa: E402
# Observation points are marked one by one only up to this many; beyond it
# the dots hide the anomaly they sample.
STATIONS_SHOWN_UP_TO = 900


def data_label(unit: str, density: Optional[str] = None) -> str:
    density = _PRETTY.get(density, density) if density else DENSITY_UNITS[unit]
    return f"gravity anomaly g_z [mGal]\n(lengths in {unit}, density in {density}; g_z positive down)"


def plot_map(mesh: Mesh, data, path=None, *, model=None, layer: Optional[int] = None,
             section_y: Optional[int] = None, unit: Optional[str] = None, title: Optional[str] = None,
             stations: Optional[bool] = None):
    """Map of ``data`` (ny, nx) on ``mesh``; returns the matplotlib ``Figure``.

    With ``path`` (a ``.png`` file) the map is also written there, its folder
    created if needed; without it nothing is written, and the figure can be
    changed, shown or saved by the caller (``fig.savefig(...)``).

    With ``model`` (nz, ny, nx), a depth slice at ``layer`` or a vertical
    section along x at the cells' row ``section_y`` is drawn beside the map
    (by default the section through the marked peak of the data), and the
    outline of the model's non-zero cells is drawn on the map. Contours are
    labelled with their values, their interval given in the map's title.
    ``stations`` marks every observation point (None: only when there are
    at most ``STATIONS_SHOWN_UP_TO``). Axes are in
    the mesh's real coordinates and units; ``unit`` (km or m) only relabels
    them, and with it the density unit. The figure is drawn on a headless
    canvas: no window opens.
    """
    if unit is None:
        unit, density = mesh.unit, mesh.density_unit
    elif unit not in DENSITY_UNITS:
        raise InvalidInputError(f"unit must be one of {', '.join(DENSITY_UNITS)}, got '{unit}'")
    else:
        density = mesh.density_unit if unit == mesh.unit else None
    data = np.asarray(data, dtype=np.float64)
    if data.shape != mesh.data_shape:
        raise InvalidInputError(f"data has shape {data.shape}; expected {mesh.data_shape} (ny, nx)")
    if model is not None:
        model = np.asarray(model, dtype=np.float64)
        if model.shape != mesh.model_shape:
            raise InvalidInputError(f"model has shape {model.shape}; expected {mesh.model_shape} (nz, ny, nx)")
        if layer is not None and section_y is not None:
            raise InvalidInputError("give either a layer (depth slice) or a row (section), not both")
        if layer is not None and not 0 <= layer < mesh.nz:
            raise InvalidInputError(f"layer must lie in 0..{mesh.nz - 1}, got {layer}")
        if section_y is not None and not 0 <= section_y < mesh.ny:
            raise InvalidInputError(f"section row must lie in 0..{mesh.ny - 1}, got {section_y}")
    elif layer is not None or section_y is not None:
        raise InvalidInputError("a depth slice or section needs a model")

    if path is not None:
        path = Path(path)
        if path.suffix.lower() != ".png":
            raise InvalidInputError(f"{path}: maps are written as .png, got '{path.suffix or '(none)'}'")
    _, Figure, FigureCanvasAgg = _matplotlib()

    wide = model is not None
    fig = Figure(figsize=(13.0, 5.4) if wide else (7.2, 6.0), layout="constrained")
    FigureCanvasAgg(fig)
    axes = fig.subplots(1, 2, gridspec_kw={"width_ratios": [1, 1.15]}) if wide else [fig.subplots()]
    ax = axes[0]

    xe, ye = mesh.x_edges, mesh.y_edges
    finite = data[np.isfinite(data)]
    peak = (np.unravel_index(peak_index(np.where(np.isfinite(data), data, np.nan)), data.shape)
            if finite.size else None)
    if model is not None and layer is None and section_y is None:
        # Through the marked peak; with no finite data, through the model's largest value.
        section_y = int(peak[0]) if peak is not None else int(
            np.unravel_index(peak_index(np.abs(model)), model.shape)[1])
    lo, hi = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
    if lo < 0 < hi:
        cmap, vmax = "RdBu_r", max(-lo, hi)
        norm_kw = dict(vmin=-vmax, vmax=vmax)
    else:
        cmap, norm_kw = "viridis", dict(vmin=lo, vmax=hi if hi > lo else lo + 1e-12)
    mesh_img = ax.pcolormesh(xe, ye, data, cmap=cmap, shading="flat", **norm_kw)
    interval = None
    if finite.size and hi > lo and min(mesh.nx, mesh.ny) >= 3:
        from matplotlib.ticker import MaxNLocator
        levels = MaxNLocator(nbins=8).tick_values(lo, hi)
        levels = levels[(levels > lo) & (levels < hi)]
        if levels.size:
            interval = float(levels[1] - levels[0]) if levels.size > 1 else None
            lines = ax.contour(mesh.x, mesh.y, data, levels=levels, colors="white", linewidths=0.6,
                               alpha=0.8)
            ax.clabel(lines, fontsize=7, fmt=lambda v: f"{v:.4g}")
    points = mesh.n_observations
    if stations or (stations is None and points <= STATIONS_SHOWN_UP_TO):
        obs = mesh.observation_points()
        ax.plot(obs[..., 0].ravel(), obs[..., 1].ravel(), ".", color="black", markersize=0.8, alpha=0.35,
                label="observation points")
    if peak is not None:
        oy, ox = peak
        ax.plot(mesh.x[ox], mesh.y[oy], "+", color="red", markersize=10, mew=1.5,
                label=f"peak {data[oy, ox]:.4g} mGal")
    if model is not None:
        footprint = (model != 0).any(axis=0)
        if footprint.any() and not footprint.all():
            from matplotlib.collections import LineCollection
            ax.add_collection(LineCollection(_outline(footprint, mesh.dx, mesh.dy, mesh.origin), colors="black",
                                             linestyles="--", linewidths=1,
                                             label="model outline (non-zero cells)"))
    ax.set_aspect("equal")
    ax.set_xlim(xe[0], xe[-1])
    ax.set_ylim(ye[0], ye[-1])
    ax.set_xlabel(f"easting x [{unit}]")
    ax.set_ylabel(f"northing y [{unit}]")
    ax.legend(loc="upper right", fontsize=7, framealpha=0.8)
    contours = f"\ncontours every {interval:.4g} mGal" if interval else ""
    ax.set_title(f"Gravity anomaly at {points} points, height {mesh.height:g} {unit}{contours}",
                 fontsize=9)
    fig.colorbar(mesh_img, ax=ax, shrink=0.85).set_label(data_label(unit, density), fontsize=8)

    if model is not None:
        _model_panel(axes[1], fig, mesh, model, layer, section_y, unit, density)
        if section_y is not None:
            ax.axhline(mesh.y[section_y], color="black", linewidth=0.6, alpha=0.6)

    for a in axes:  # real coordinates in full, not as an offset from a round number
        a.ticklabel_format(useOffset=False, style="plain")
    # Long titles (a mesh in real coordinates) are wrapped to the figure's width.
    fig.suptitle(textwrap.fill(title or f"Mesh {mesh.describe(unit)}", width=130 if wide else 70),
                 fontsize=11)
    if path is not None:
        try:
            path.parent.mkdir(parents=True, exist_ok=True)
            with atomic_output(path) as f:
                fig.savefig(f, dpi=120, format="png")
        except OSError as exc:
            raise InvalidInputError(f"{path}: cannot be written ({exc.strerror or exc})") from None
    return fig


def _outline(footprint: np.ndarray, dx: float, dy: float, origin=(0.0, 0.0)):
    """Segments along the cell edges between cells inside and outside ``footprint`` (ny, nx)."""
    padded = np.pad(footprint, 1).astype(np.int8)
    x0, y0 = origin
    segments = []
    for iy, ix in zip(*np.nonzero(np.diff(padded[1:-1, :], axis=1))):  # edges at x = x0 + ix*dx
        segments.append([(x0 + ix * dx, y0 + iy * dy), (x0 + ix * dx, y0 + (iy + 1) * dy)])
    for iy, ix in zip(*np.nonzero(np.diff(padded[:, 1:-1], axis=0))):  # edges at y = y0 + iy*dy
        segments.append([(x0 + ix * dx, y0 + iy * dy), (x0 + (ix + 1) * dx, y0 + iy * dy)])
    return segments


def _model_panel(ax, fig, mesh: Mesh, model, layer, section_y, unit, density):
    density = _PRETTY.get(density, density) if density else DENSITY_UNITS[unit]
    xe = mesh.x_edges
    vmax = float(np.max(np.abs(model))) or 1.0
    kw = dict(cmap="RdBu_r", vmin=-vmax, vmax=vmax, shading="flat")
    if layer is not None:
        img = ax.pcolormesh(xe, mesh.y_edges, model[layer], **kw)
        ax.set_aspect("equal")
        ax.set_xlabel(f"easting x [{unit}]")
        ax.set_ylabel(f"northing y [{unit}]")
        top, bottom = mesh.z_edges[layer], mesh.z_edges[layer + 1]
        where = (f"elevation {-top:.10g} to {-bottom:.10g}" if mesh.top != 0.0
                 else f"depth {top:.10g} to {bottom:.10g}")
        ax.set_title(f"Model, layer {layer} ({where} {unit})", fontsize=10)
    else:
        # Depth below the top face for a mesh at elevation 0, elevation (up) for one placed elsewhere.
        up = mesh.top != 0.0
        sign = -1.0 if up else 1.0
        ze = sign * mesh.z_edges
        z_obs = sign * -mesh.observation_elevation
        img = ax.pcolormesh(xe, ze, model[:, section_y, :], **kw)
        ax.axhline(z_obs, color="black", linestyle=":", linewidth=1)
        ax.text(xe[-1], z_obs, " observation level", va="center", ha="left", fontsize=7)
        span = abs(ze[-1] - ze[0])
        z_top = (max(z_obs, ze[0]) + 0.05 * span) if up else (min(z_obs, ze[0]) - 0.05 * span)
        ax.set_ylim(ze[-1], z_top)
        ax.set_box_aspect(0.8)
        exaggeration = 0.8 * (xe[-1] - xe[0]) / abs(ze[-1] - z_top)
        ax.set_xlabel(f"easting x [{unit}]")
        ax.set_ylabel(f"elevation [{unit}]" if up else f"depth below the top face [{unit}]")
        note = f", vertical exaggeration x{exaggeration:.1f}" if abs(exaggeration - 1) > 0.05 else ""
        where = coordinate_format(mesh)(mesh.y[section_y])
        ax.set_title(f"Model, section at y = {where} {unit} (row {section_y}){note}",
                     fontsize=10)
    fig.colorbar(img, ax=ax, shrink=0.85).set_label(f"density contrast [{density}]", fontsize=8)
