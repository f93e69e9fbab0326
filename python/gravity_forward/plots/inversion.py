"""Pictures of an inversion: the data fit, the recovered model, and chi2 and beta per iteration.

Every picture is in the mesh's real coordinates (easting, northing, and
depth below the mesh's top face) and units. Rendering is headless (the Agg
canvas). Every function takes an open binary file (or a path), writes one PNG and
returns the matplotlib Figure.
"""

from __future__ import annotations

from typing import Optional, Sequence

import numpy as np

from ..operators.regular.table import peak_index
from ..surveys.messages import coordinate_format
from ._common import PRETTY as _PRETTY_DENSITY
from ._common import faces, plain_ticks, save
from ._common import figure as _figure
from ._common import outline as _outline


def _save(fig, out):
    return save(fig, out, dpi=110)


def _edges(mesh):
    """Easting, northing and depth (below the top face) of the cell faces of a regular or tensor mesh."""
    xe, ye, elevation = faces(mesh)
    return xe, ye, elevation[0] - elevation


def _length_label(unit: Optional[str], mesh) -> str:
    return unit or mesh.unit


def plot_data_fit(mesh, observed, predicted, noise, out, *, chi2: float, target: float,
                  unit: Optional[str] = None, stations=None):
    """Observed, predicted and residual (observed - predicted) maps side by side.

    Data on the mesh's grid are drawn as cells; data at ``stations`` ((n, 3)
    easting, northing, elevation) as points at the stations.
    """
    unit = _length_label(unit, mesh)
    observed = np.asarray(observed, dtype=np.float64)
    predicted = np.asarray(predicted, dtype=np.float64)
    residual = observed - predicted
    sigma = np.broadcast_to(np.asarray(noise, dtype=np.float64), observed.shape)
    fig = _figure((15.0, 4.8))
    axes = fig.subplots(1, 3)
    xe, ye, _ = _edges(mesh)
    lo = float(min(observed.min(), predicted.min()))
    hi = float(max(observed.max(), predicted.max()))
    r = float(np.abs(residual).max()) or 1.0

    def draw(ax, values, **kw):
        if observed.ndim == 1:
            pts = np.asarray(stations, dtype=np.float64)
            return ax.scatter(pts[:, 0], pts[:, 1], c=values, s=14, **kw)
        return ax.pcolormesh(xe, ye, values, shading="flat", **kw)

    for ax, values, name in ((axes[0], observed, "Observed"), (axes[1], predicted, "Predicted")):
        img = draw(ax, values, cmap="viridis", vmin=lo, vmax=hi if hi > lo else lo + 1e-12)
        ax.set_title(f"{name} data [mGal]", fontsize=10)
        fig.colorbar(img, ax=ax, shrink=0.85).set_label("g_z [mGal]", fontsize=8)
    img = draw(axes[2], residual, cmap="RdBu_r", vmin=-r, vmax=r)
    rms = float(np.sqrt(np.mean((residual / sigma) ** 2)))
    axes[2].set_title(f"Residual, observed - predicted [mGal]\nRMS {rms:.3g} noise standard deviations",
                      fontsize=10)
    fig.colorbar(img, ax=axes[2], shrink=0.85).set_label("residual [mGal]", fontsize=8)
    for ax in axes:
        ax.set_aspect("equal")
        ax.set_xlim(xe[0], xe[-1])
        ax.set_ylim(ye[0], ye[-1])
        ax.set_xlabel(f"easting [{unit}]")
        ax.set_ylabel(f"northing [{unit}]")
    describe = mesh.describe(unit) if hasattr(mesh, "describe") else ""
    fig.suptitle(f"Data fit: chi2 {chi2:.6g} against the target {target:.6g} "
                 f"(ratio {chi2 / target:.3f}); mesh {describe}", fontsize=11)
    return _save(fig, out)


def slice_layers(nz: int, count: int = 4) -> list:
    """Up to ``count`` layers spread from the top to the bottom of the mesh."""
    return sorted(set(int(round(v)) for v in np.linspace(0, nz - 1, min(count, nz))))


def _colour_scale(model: np.ndarray, bounds):
    """Colour map and limits: symmetric about 0 for a model of both signs; the bounds when given. Air
    (NaN) is left out."""
    finite = model[np.isfinite(model)]
    lo, hi = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
    if bounds is not None:
        b_lo = None if bounds[0] is None else float(np.min(bounds[0]))
        b_hi = None if bounds[1] is None else float(np.max(bounds[1]))
        if b_lo is not None and np.isfinite(b_lo):
            lo = min(lo, b_lo)
        if b_hi is not None and np.isfinite(b_hi):
            hi = max(hi, b_hi)
    if lo < 0 < hi:
        if bounds is None:
            v = max(-lo, hi)
            lo, hi = -v, v
        return dict(cmap="RdBu_r", vmin=lo, vmax=hi)
    return dict(cmap="magma_r" if lo >= 0 else "viridis", vmin=lo, vmax=hi if hi > lo else lo + 1e-12)


def vertical_exaggeration(width: float, depth: float, shape: float = 0.45) -> float:
    """A round factor (1, 2, 2.5 or 5 times a power of ten) that draws a section about ``shape`` times as tall as wide."""
    want = shape * width / depth
    if want <= 1:
        return 1.0
    power = 10.0 ** np.floor(np.log10(want))
    return float(max(f for f in (1.0, 2.0, 2.5, 5.0) if f * power <= want * (1 + 1e-9)) * power)


def plot_model(mesh, model, out, *, true_model=None, unit: Optional[str] = None,
               title: Optional[str] = None, layers: Optional[Sequence[int]] = None, bounds=None):
    """Plan slices at several depths and the two vertical sections through the model's largest |value|.

    With ``true_model``, the outline of its non-zero cells is drawn on each
    panel; with ``bounds`` (lower, upper), the colour scale spans them and
    its bar marks them. Sections state their vertical exaggeration.
    """
    unit = _length_label(unit, mesh)
    model = np.asarray(model, dtype=np.float64)
    density = _PRETTY_DENSITY.get(mesh.density_unit, mesh.density_unit)
    nz = model.shape[0]
    layers = slice_layers(nz) if layers is None else list(layers)
    cz, cy, cx = np.unravel_index(peak_index(np.abs(model)), model.shape)
    kw = _colour_scale(model, bounds)
    fig = _figure((4.0 * max(len(layers), 2), 8.6))
    grid = fig.add_gridspec(2, max(len(layers), 2))
    xe, ye, ze = _edges(mesh)
    xc, yc = 0.5 * (xe[:-1] + xe[1:]), 0.5 * (ye[:-1] + ye[1:])
    truth = None if true_model is None else np.asarray(true_model) != 0
    from matplotlib.collections import LineCollection
    img = None
    for n, k in enumerate(layers):
        ax = fig.add_subplot(grid[0, n])
        img = ax.pcolormesh(xe, ye, model[k], shading="flat", **kw)
        if truth is not None and truth[k].any():
            ax.add_collection(LineCollection(_outline(truth[k], xe, ye), colors="black", linestyles="--",
                                             linewidths=0.9))
        ax.set_aspect("equal")
        ax.set_title(f"layer {k}: {coordinate_format(mesh)(ze[k])} to {coordinate_format(mesh)(ze[k + 1])} {unit} "
                     "below the top", fontsize=9)
        ax.set_xlabel(f"easting [{unit}]", fontsize=8)
        ax.set_ylabel(f"northing [{unit}]", fontsize=8)
    half = max(len(layers), 2) // 2
    c = coordinate_format(mesh)
    sections = ((grid[1, :half], xe, model[:, cy, :], f"along easting at northing {c(yc[cy])} {unit}",
                 None if truth is None else truth[:, cy, :], "easting"),
                (grid[1, half:], ye, model[:, :, cx], f"along northing at easting {c(xc[cx])} {unit}",
                 None if truth is None else truth[:, :, cx], "northing"))
    for slot, edges, values, name, true_section, axis_name in sections:
        ax = fig.add_subplot(slot)
        img = ax.pcolormesh(edges, ze, values, shading="flat", **kw)
        if true_section is not None and true_section.any():
            ax.add_collection(LineCollection(_outline(true_section, edges, ze), colors="black",
                                             linestyles="--", linewidths=0.9))
        ax.set_xlim(edges[0], edges[-1])
        ax.set_ylim(ze[-1], 0)
        # Stretched to a readable height by a round factor, drawn exactly and stated.
        exaggeration = vertical_exaggeration(edges[-1] - edges[0], ze[-1] - ze[0])
        ax.set_aspect(exaggeration, adjustable="box")
        ax.set_title(f"section {name}, through the largest |value|\nvertical exaggeration "
                     f"{exaggeration:g}", fontsize=9)
        ax.set_xlabel(f"{axis_name} [{unit}]", fontsize=8)
        ax.set_ylabel(f"depth below the top [{unit}]", fontsize=8)
    plain_ticks(*fig.axes, few=True)
    bar = fig.colorbar(img, ax=fig.axes, shrink=0.7)
    bar.set_label(f"density contrast [{density}]", fontsize=9)
    if bounds is not None:
        for b in bounds:
            if b is not None and np.ndim(b) == 0 and np.isfinite(b):
                bar.ax.axhline(float(b), color="black", linewidth=1.5)
        shown = ", ".join("none" if b is None else (f"{float(b):g}" if np.ndim(b) == 0 else "per cell")
                          for b in bounds)
        bar.ax.set_title(f"bounds\n[{shown}]", fontsize=8)
    note = "; dashed: the true body" if truth is not None else ""
    fig.suptitle((title or "Recovered model") + f" (largest |value| {model[cz, cy, cx]:.4g} {density} at cell "
                 f"x {cx}, y {cy}, layer {cz}{note})", fontsize=11)
    return _save(fig, out)


def plot_convergence(history, target: float, out):
    """chi2 and beta per iteration, with the target and its 5 % band."""
    from matplotlib.ticker import LogLocator, MaxNLocator, NullFormatter, ScalarFormatter
    it = [h.iteration for h in history]
    chi2 = [h.chi2 for h in history]
    beta = [h.beta for h in history]
    fig = _figure((7.5, 4.6))
    ax = fig.subplots()
    ax.axhspan(0.95 * target, 1.05 * target, color="tab:green", alpha=0.2, label="target ± 5 %")
    ax.axhline(target, color="tab:green", linewidth=1, label=f"target {target:.6g}")
    ax.semilogy(it, chi2, "o-", color="tab:blue", label="chi2")
    ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    ax.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
    plain = ScalarFormatter()
    plain.set_scientific(False)
    ax.yaxis.set_major_formatter(plain)
    ax.yaxis.set_minor_formatter(NullFormatter())
    irls = [h.iteration for h in history if getattr(h, "irls", 0)]
    if irls:
        ax.axvspan(irls[0] - 0.5, irls[-1] + 0.5, color="tab:grey", alpha=0.12, label="IRLS (compact norms)")
    ax.set_xlabel("iteration (projected Gauss-Newton step)")
    ax.set_ylabel("chi2", color="tab:blue")
    handles = ax.get_legend_handles_labels()
    if any(b > 0 for b in beta):
        twin = ax.twinx()
        twin.semilogy(it, beta, "s--", color="tab:red", markersize=4, label="beta")
        twin.set_ylabel("beta", color="tab:red")
        more = twin.get_legend_handles_labels()
        handles = (handles[0] + more[0], handles[1] + more[1])
    ax.legend(*handles, loc="upper right", fontsize=8)
    ax.set_title("chi2 and beta per iteration", fontsize=10)
    return _save(fig, out)
