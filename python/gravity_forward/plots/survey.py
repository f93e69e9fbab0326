"""Pictures of surveys as measured: maps of scattered stations in real coordinates, framed on the
stations with the mesh's padding outlined; sections of tensor meshes at their true cell widths with the
air cells, the discretised ground and the topography drawn, one through each recovered body; the fit of
observed and predicted data; a map per component. Rendering is headless (Agg)."""

from __future__ import annotations

from typing import Optional, Sequence

import numpy as np

from ..errors import InvalidInputError
from ..meshes.tensor import as_tensor_mesh
from ..surveys.messages import coordinate_format
from ._common import COMPONENT_UNITS, PRETTY as _PRETTY, TENSOR, core_span, plain_ticks
from ._common import figure as _figure
from ._common import save as _save

__all__ = ["plot_stations", "plot_section", "plot_body_sections", "plot_station_fit", "plot_components",
           "find_bodies", "station_frame"]

_SKY = "#dcecf7"
# The share of the frame left around the stations.
_MARGIN = 0.06


def _mesh_outlines(ax, mesh):
    """The mesh's footprint (dashed) and its core inside the padding (dotted)."""
    from matplotlib.patches import Rectangle
    xe, ye = mesh.x_edges, mesh.y_edges
    ax.add_patch(Rectangle((xe[0], ye[0]), xe[-1] - xe[0], ye[-1] - ye[0], fill=False, edgecolor="black",
                           linestyle="--", linewidth=1.0, label="mesh footprint"))
    (i0, i1), (j0, j1) = core_span(mesh.hx), core_span(mesh.hy)
    if (i0, i1, j0, j1) != (0, mesh.nx, 0, mesh.ny):
        ax.add_patch(Rectangle((xe[i0], ye[j0]), xe[i1] - xe[i0], ye[j1] - ye[j0], fill=False, edgecolor="0.2",
                               linestyle=":", linewidth=1.0, label="core (padding outside)"))


def station_frame(stations, mesh=None):
    """(x0, x1, y0, y1): the stations' extent with a margin (the mesh's footprint without stations)."""
    st = np.asarray(stations, dtype=np.float64)
    if st.size == 0:
        return (mesh.x_edges[0], mesh.x_edges[-1], mesh.y_edges[0], mesh.y_edges[-1])
    x0, x1, y0, y1 = st[:, 0].min(), st[:, 0].max(), st[:, 1].min(), st[:, 1].max()
    span = max(x1 - x0, y1 - y0)
    if span == 0:
        span = max(float(mesh.hx.min()) * 4, 1.0) if mesh is not None else 1.0
    pad = _MARGIN * span
    return (x0 - pad, x1 + pad, y0 - pad, y1 + pad)


def _frame(ax, stations, mesh):
    x0, x1, y0, y1 = station_frame(stations, mesh)
    ax.set_xlim(x0, x1)
    ax.set_ylim(y0, y1)
    ax.set_aspect("equal")


def plot_stations(mesh, stations, data=None, path=None, *, title: Optional[str] = None,
                  triangulate: bool = True, topography=None, unit: Optional[str] = None):
    """Map of the stations in real coordinates; returns the matplotlib Figure.

    With ``data`` (n,) in mGal: a colour map of the data triangulated between
    the stations (or the stations coloured by their datum, with
    ``triangulate=False``, or where the stations are too few or all on one
    line to triangulate), the stations drawn as points. Without data: the
    stations coloured by their elevation. The map is framed on the stations;
    ``mesh`` (or None) outlines its footprint and the core inside its padding;
    ``topography`` (m, 3) points are drawn as contours of the surface's
    elevation. ``unit`` names the length unit when there is no mesh (default m).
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
        _mesh_outlines(ax, mesh)
    _frame(ax, stations, mesh)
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


def _section_air(mesh, values, active):
    air = ~np.isfinite(values)
    if active is not None:
        air |= ~np.asarray(active, dtype=bool).reshape(mesh.shape)
    return air


def _draw_section(ax, mesh, values, air, j, colours, *, topography=None, stations=None, xlim=None,
                  exaggeration: float = 1.0, legend: bool = True):
    """One section along easting through row ``j``: cells at their true widths, air as sky, the
    discretised ground, the topography along the section and the stations within half a row of it."""
    xe, ze = mesh.x_edges, mesh.elevation_edges
    section = np.ma.masked_array(values[:, j, :], mask=air[:, j, :])
    ax.set_facecolor(_SKY)  # air cells are not drawn: the sky shows through
    image = ax.pcolormesh(xe, ze, section, shading="flat", edgecolors="0.75", linewidth=0.15, **colours)
    col_active = ~air[:, j, :]
    ground = np.where(col_active.any(axis=0), ze[np.argmax(col_active, axis=0)], np.nan)
    ax.stairs(ground, xe, color="saddlebrown", linewidth=1.5, baseline=None, label="top of the active cells")
    x0, x1 = (xe[0], xe[-1]) if xlim is None else xlim
    if topography is not None:
        from ..surveys.topography import surface_at
        xs = np.linspace(x0, x1, 400)
        ax.plot(xs, surface_at(topography, xs, np.full_like(xs, mesh.y[j])), color="green", linewidth=1.0,
                label="topography")
    high = ze[0]
    if stations is not None:
        st = np.asarray(stations, dtype=np.float64)
        near = np.abs(st[:, 1] - mesh.y[j]) <= 0.5 * mesh.hy[j]
        if near.any():
            ax.plot(st[near, 0], st[near, 2], "v", color="black", markersize=4, label="stations near the section")
        if st.size:
            high = max(high, float(st[:, 2].max()))
    ax.set_aspect(exaggeration)
    ax.set_xlim(x0, x1)
    ax.set_ylim(ze[-1], high + 0.05 * (high - ze[-1]))
    u = mesh.unit
    ax.set_xlabel(f"easting [{u}]")
    ax.set_ylabel(f"elevation [{u}]")
    plain_ticks(ax)
    if legend:
        from matplotlib.patches import Patch
        handles, _ = ax.get_legend_handles_labels()
        ax.legend(handles=handles + [Patch(facecolor=_SKY, label="air (inactive cells)")], loc="lower right",
                  fontsize=7, framealpha=0.8)
    return image


def _colours(values, bounds=None):
    """Colour map and limits: on the bounds when given (a bound of None or per cell: the values'), else
    symmetric about 0."""
    finite = values[np.isfinite(values)]
    peak = float(np.abs(finite).max()) if finite.size else 0.0
    peak = peak or 1.0
    if bounds is None:
        return dict(cmap="RdBu_r", vmin=-peak, vmax=peak)
    lo, hi = (b if b is not None and np.ndim(b) == 0 and np.isfinite(b) else None for b in bounds)
    lo = float(lo) if lo is not None else (float(finite.min()) if finite.size else -peak)
    hi = float(hi) if hi is not None else (float(finite.max()) if finite.size else peak)
    if hi <= lo:
        hi = lo + peak
    if lo < 0 < hi:
        return dict(cmap="RdBu_r", vmin=lo, vmax=hi)
    return dict(cmap="magma_r" if lo >= 0 else "viridis", vmin=lo, vmax=hi)


def _bar(fig, image, axes, density, bounds=None):
    bar = fig.colorbar(image, ax=axes, shrink=0.9)
    bar.set_label(f"density contrast [{density}]", fontsize=8)
    if bounds is not None:
        shown = ", ".join("none" if b is None else (f"{float(b):g}" if np.ndim(b) == 0 else "per cell")
                          for b in bounds)
        bar.ax.set_title(f"bounds\n[{shown}]", fontsize=7)
    return bar


def plot_section(mesh, model, path=None, *, northing: Optional[float] = None, active=None, topography=None,
                 stations=None, title: Optional[str] = None, exaggeration: float = 1.0, bounds=None):
    """Vertical section along easting of a model at its true cell widths; returns the Figure.

    ``northing`` picks the row of cells (default: through the largest |value|).
    Air cells (``active`` False, or NaN in the model) are drawn blank; the top
    of the active cells is drawn as the discretised ground, and with
    ``topography`` (n, 3) points the surface they give along the section.
    ``stations`` within half a cell of the section are drawn. The northing
    and vertical exaggeration are stated in the title (``exaggeration`` sets
    it); with ``bounds`` (lower, upper) the colour bar spans them.
    """
    mesh = as_tensor_mesh(mesh)
    values = np.array(model, dtype=np.float64).reshape(mesh.shape)
    air = _section_air(mesh, values, active)
    if northing is None:
        peak = np.where(air, -np.inf, np.abs(np.nan_to_num(values)))
        j = int(np.unravel_index(int(np.argmax(peak)), mesh.shape)[1])
    else:
        j = int(np.clip(np.searchsorted(mesh.y_edges, northing) - 1, 0, mesh.ny - 1))
    density = _PRETTY.get(mesh.density_unit, mesh.density_unit)
    fig = _figure((9.0, 4.8))
    ax = fig.add_subplot(1, 1, 1)
    image = _draw_section(ax, mesh, values, air, j, _colours(np.where(air, np.nan, values)[:, j, :], bounds),
                          topography=topography, stations=stations, exaggeration=exaggeration)
    _bar(fig, image, ax, density, bounds)
    c = coordinate_format(mesh)
    ax.set_title(title or f"Section at northing {c(mesh.y[j])} {mesh.unit} (row {j}), cells at their true "
                 f"widths; vertical exaggeration {exaggeration:g}", fontsize=9)
    _save(fig, path)
    return fig


def find_bodies(model, active=None, *, fraction: float = 0.5, most: int = 4, floor: float = 0.05):
    """The recovered bodies: connected groups of cells beyond ``fraction`` of the model's positive peak
    (positive bodies) or of its negative peak (negative bodies), largest |peak| first, at most ``most``;
    a body whose peak is below ``floor`` of the model's largest |value| (the ripples of a smooth
    inversion's other sign) is left out.

    Returns a list of (sign, (layer, row, column) of the body's peak, peak value, cell count). Cells touch
    by faces (scipy.ndimage.label); without scipy each sign's peak is one body.
    """
    values = np.array(model, dtype=np.float64)
    if active is not None:
        values = np.where(np.asarray(active, dtype=bool).reshape(values.shape), values, np.nan)
    values = np.where(np.isfinite(values), values, 0.0)
    bodies = []
    for sign in (1.0, -1.0):
        v = sign * values
        peak = float(v.max())
        if not peak > 0:
            continue
        inside = v >= fraction * peak
        try:
            from scipy.ndimage import label
            labels, count = label(inside)
        except ImportError:  # pragma: no cover - scipy is there wherever the tests run
            labels, count = inside.astype(int), 1
        for n in range(1, count + 1):
            where = labels == n
            k = np.unravel_index(int(np.argmax(np.where(where, v, -np.inf))), v.shape)
            bodies.append((int(sign), tuple(int(i) for i in k), float(values[k]), int(where.sum())))
    bodies.sort(key=lambda b: -abs(b[2]))
    largest = abs(bodies[0][2]) if bodies else 0.0
    return [b for b in bodies if abs(b[2]) >= floor * largest][:most]


def plot_body_sections(mesh, model, path=None, *, active=None, topography=None, stations=None, bounds=None,
                       title: Optional[str] = None, most: int = 4):
    """A section along easting through each recovered body (positive and negative, :func:`find_bodies`),
    one panel per body over the stations' easting, each titled with its northing and vertical
    exaggeration; the discretised ground, the topography and the stations near each section drawn; one
    colour bar on the bounds. Returns the Figure."""
    from .inversion import vertical_exaggeration
    mesh = as_tensor_mesh(mesh)
    values = np.array(model, dtype=np.float64).reshape(mesh.shape)
    air = _section_air(mesh, values, active)
    shown = np.where(air, np.nan, values)
    bodies = find_bodies(shown, most=most) or [(1, np.unravel_index(0, mesh.shape), 0.0, 0)]
    xe, ze = mesh.x_edges, mesh.elevation_edges
    if stations is not None and len(stations):
        x0, x1, _, _ = station_frame(stations, mesh)
        xlim = (max(x0, xe[0]), min(x1, xe[-1]))
    else:
        xlim = (xe[0], xe[-1])
    high = ze[0] if stations is None or not len(stations) else max(ze[0], float(np.max(np.asarray(stations)[:, 2])))
    exaggeration = vertical_exaggeration(xlim[1] - xlim[0], 1.05 * (high - ze[-1]), shape=0.4)
    colours = _colours(shown, bounds)
    density = _PRETTY.get(mesh.density_unit, mesh.density_unit)
    c = coordinate_format(mesh)
    # Panels as tall as the exaggerated section is, for a panel 8 inches wide.
    tall = float(np.clip(8.0 * 1.05 * (high - ze[-1]) * exaggeration / (xlim[1] - xlim[0]), 2.2, 6.0))
    fig = _figure((10.0, 0.5 + (tall + 0.9) * len(bodies)))
    axes = fig.subplots(len(bodies), 1, squeeze=False)[:, 0]
    image = None
    for n, (ax, (sign, (k, j, i), peak, cells)) in enumerate(zip(axes, bodies)):
        image = _draw_section(ax, mesh, values, air, j, colours, topography=topography, stations=stations,
                              xlim=xlim, exaggeration=exaggeration, legend=n == 0)
        ax.plot(mesh.x[i], mesh.elevations[k], "+", color="black", markersize=9, mew=1.2)
        kind = "positive" if sign > 0 else "negative"
        ax.set_title(f"{kind} body {n + 1}: section at northing {c(mesh.y[j])} {mesh.unit} (row {j}), vertical "
                     f"exaggeration {exaggeration:g}\npeak {peak:.4g} {density} (+) at elevation "
                     f"{c(mesh.elevations[k])} {mesh.unit}; {cells} cells above half the peak", fontsize=9)
    _bar(fig, image, list(axes), density, bounds)
    fig.suptitle(title or f"Recovered model, a section through each body ({len(bodies)})", fontsize=10)
    _save(fig, path)
    return fig


def _map_panel(fig, ax, x, y, values, colours, label, *, triangulate=True):
    image = _triangulated_colours(ax, x, y, values, colours) if triangulate else None
    if image is None:
        image = ax.scatter(x, y, c=values, s=14, edgecolors="black", linewidths=0.2, **colours)
    else:
        ax.plot(x, y, ".", color="black", markersize=1.5, alpha=0.6)
    fig.colorbar(image, ax=ax, shrink=0.8).set_label(label, fontsize=8)
    return image


def _triangulated_colours(ax, x, y, values, colours):
    from matplotlib.tri import Triangulation
    if len(x) < 3:
        return None
    try:
        tri = Triangulation(x, y)
    except (RuntimeError, ValueError):
        return None
    if len(tri.triangles) == 0:
        return None
    return ax.tripcolor(tri, values, shading="gouraud", **colours)


def plot_station_fit(mesh, stations, observed, predicted, noise, path=None, *, chi2: Optional[float] = None,
                     target: Optional[float] = None, component: str = "gz"):
    """Observed, predicted and residual (observed - predicted) maps at the stations, triangulated between
    them, framed on the stations with the mesh's footprint and core outlined. Observed and predicted share
    one colour scale; the residual's is symmetric, its RMS in noise standard deviations in the title."""
    mesh = None if mesh is None else as_tensor_mesh(mesh)
    st = np.asarray(stations, dtype=np.float64)
    observed = np.asarray(observed, dtype=np.float64).reshape(-1)
    predicted = np.asarray(predicted, dtype=np.float64).reshape(-1)
    if not observed.size == predicted.size == len(st):
        raise InvalidInputError(f"{observed.size} observed and {predicted.size} predicted data for {len(st)} "
                                "stations")
    residual = observed - predicted
    sigma = np.broadcast_to(np.asarray(noise, dtype=np.float64).reshape(-1) if np.ndim(noise) else noise,
                            observed.shape)
    unit = COMPONENT_UNITS.get(component, "mGal")
    u = mesh.unit if mesh is not None else "m"
    lo, hi = float(min(observed.min(), predicted.min())), float(max(observed.max(), predicted.max()))
    both = dict(cmap="viridis", vmin=lo, vmax=hi if hi > lo else lo + 1e-12)
    r = float(np.abs(residual).max()) or 1.0
    fig = _figure((16.0, 5.2))
    axes = fig.subplots(1, 3)
    rms = float(np.sqrt(np.mean((residual / sigma) ** 2)))
    x, y = st[:, 0], st[:, 1]
    for ax, values, colours, name in ((axes[0], observed, both, f"Observed {component} [{unit}]"),
                                      (axes[1], predicted, both, f"Predicted {component} [{unit}]"),
                                      (axes[2], residual, dict(cmap="RdBu_r", vmin=-r, vmax=r),
                                       f"Residual, observed - predicted [{unit}]\nRMS {rms:.3g} noise standard "
                                       "deviations")):
        _map_panel(fig, ax, x, y, values, colours, f"{component} [{unit}]")
        if mesh is not None:
            _mesh_outlines(ax, mesh)
        _frame(ax, st, mesh)
        ax.set_title(name, fontsize=10)
        ax.set_xlabel(f"easting [{u}]")
        ax.set_ylabel(f"northing [{u}]")
        plain_ticks(ax, few=True)
    axes[0].legend(loc="upper right", fontsize=7, framealpha=0.8)
    fit = "" if chi2 is None else f": chi2 {chi2:.6g}"
    if chi2 is not None and target is not None:
        fit += f" against the target {target:.6g} (ratio {chi2 / target:.3f})"
    fig.suptitle(f"Data fit at {len(st)} stations{fit}", fontsize=11)
    _save(fig, path)
    return fig


def plot_components(stations, data, components: Sequence[str], path=None, *, mesh=None,
                    title: Optional[str] = None):
    """A map per component at the stations (``data`` (n, len(components)), or (n,) for one), framed on the
    stations, in real coordinates and units (gx, gy, gz in mGal, the gradients in Eötvös). The attraction's
    components take one row; the tensor a 3 x 3 panel of its six independent maps (xx xy xz / yy yz / zz,
    the lower triangle being their mirror). Returns the Figure."""
    components = tuple(components)
    unknown = [c for c in components if c not in COMPONENT_UNITS]
    if unknown:
        raise InvalidInputError(f"unknown component {unknown[0]!r}; the components are "
                                f"{', '.join(COMPONENT_UNITS)}")
    st = np.asarray(stations, dtype=np.float64)
    values = np.asarray(data, dtype=np.float64).reshape(len(st), -1)
    if values.shape[1] != len(components):
        raise InvalidInputError(f"data have {values.shape[1]} columns for {len(components)} components")
    mesh = None if mesh is None else as_tensor_mesh(mesh)
    u = mesh.unit if mesh is not None else "m"
    vector = [c for c in components if c in ("gx", "gy", "gz")]
    tensor = [c for c in components if c in TENSOR]
    rows = (1 if vector else 0) + (3 if tensor else 0)
    fig = _figure((15.0, 0.8 + 4.3 * rows))
    grid = fig.add_gridspec(rows, 3)
    slots = {name: (0, n) for n, name in enumerate(vector)}
    first = 1 if vector else 0
    for name in tensor:
        a, b = "xyz".index(name[1]), "xyz".index(name[2])
        slots[name] = (first + a, b)
    x, y = st[:, 0], st[:, 1]
    for name in components:
        r, col = slots[name]
        ax = fig.add_subplot(grid[r, col])
        v = values[:, components.index(name)]
        peak = float(np.abs(v[np.isfinite(v)]).max()) if np.isfinite(v).any() else 1.0
        unit = COMPONENT_UNITS[name]
        _map_panel(fig, ax, x, y, v, dict(cmap="RdBu_r", vmin=-(peak or 1.0), vmax=peak or 1.0),
                   f"{name} [{unit}]")
        if mesh is not None:
            _mesh_outlines(ax, mesh)
        _frame(ax, st, mesh)
        ax.set_title(f"{name} [{unit}]", fontsize=10)
        ax.set_xlabel(f"easting [{u}]", fontsize=8)
        ax.set_ylabel(f"northing [{u}]", fontsize=8)
        plain_ticks(ax, few=True)
    fig.suptitle(title or (f"{', '.join(components)} at {len(st)} stations (x east, y north, z down; "
                           "tensor: its six independent components)"), fontsize=11)
    _save(fig, path)
    return fig
