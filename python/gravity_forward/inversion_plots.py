"""Pictures of an inversion: the data fit, the recovered model, and chi2 and beta per iteration.

Rendering is headless (the Agg canvas). Every function takes an open binary
file (or a path) and writes one PNG.
"""

from __future__ import annotations

from typing import Optional, Sequence

import numpy as np

from .core import Mesh
from .plot import DENSITY_UNITS, _matplotlib, _outline


def _figure(size):
    _, Figure, FigureCanvasAgg = _matplotlib()
    fig = Figure(figsize=size, layout="constrained")
    FigureCanvasAgg(fig)
    return fig


def _save(fig, out) -> None:
    fig.savefig(out, format="png", dpi=110)


def plot_data_fit(mesh: Mesh, observed, predicted, noise, out, *, chi2: float, target: float,
                  unit: str = "km") -> None:
    """Observed, predicted and residual (observed - predicted) maps side by side."""
    observed = np.asarray(observed, dtype=np.float64)
    predicted = np.asarray(predicted, dtype=np.float64)
    residual = observed - predicted
    sigma = np.broadcast_to(np.asarray(noise, dtype=np.float64), observed.shape)
    fig = _figure((15.0, 4.8))
    axes = fig.subplots(1, 3)
    xe = np.arange(mesh.nx + 1) * mesh.dx
    ye = np.arange(mesh.ny + 1) * mesh.dy
    lo = float(min(observed.min(), predicted.min()))
    hi = float(max(observed.max(), predicted.max()))
    for ax, values, name in ((axes[0], observed, "Observed"), (axes[1], predicted, "Predicted")):
        img = ax.pcolormesh(xe, ye, values, cmap="viridis", vmin=lo, vmax=hi if hi > lo else lo + 1e-12,
                            shading="flat")
        ax.set_title(f"{name} data [mGal]", fontsize=10)
        fig.colorbar(img, ax=ax, shrink=0.85).set_label("g_z [mGal]", fontsize=8)
    r = float(np.abs(residual).max()) or 1.0
    img = axes[2].pcolormesh(xe, ye, residual, cmap="RdBu_r", vmin=-r, vmax=r, shading="flat")
    rms = float(np.sqrt(np.mean((residual / sigma) ** 2)))
    axes[2].set_title(f"Residual, observed - predicted [mGal]\nRMS {rms:.3g} noise standard deviations",
                      fontsize=10)
    fig.colorbar(img, ax=axes[2], shrink=0.85).set_label("residual [mGal]", fontsize=8)
    for ax in axes:
        ax.set_aspect("equal")
        ax.set_xlabel(f"x [{unit}]")
        ax.set_ylabel(f"y [{unit}]")
    fig.suptitle(f"Data fit: chi2 {chi2:.6g} against the target {target:.6g} "
                 f"(ratio {chi2 / target:.3f}); mesh {mesh.describe(unit)}", fontsize=11)
    _save(fig, out)


def slice_layers(nz: int, count: int = 4) -> list:
    """Up to ``count`` layers spread from the top to the bottom of the mesh."""
    return sorted(set(int(round(v)) for v in np.linspace(0, nz - 1, min(count, nz))))


def plot_model(mesh: Mesh, model, out, *, true_model=None, unit: str = "km",
               title: Optional[str] = None, layers: Optional[Sequence[int]] = None) -> None:
    """Plan slices at several depths and the two vertical sections through the model's maximum.

    With ``true_model``, the outline of its non-zero cells is drawn on each panel.
    """
    model = np.asarray(model, dtype=np.float64)
    density = DENSITY_UNITS.get(unit, "density")
    layers = slice_layers(mesh.nz) if layers is None else list(layers)
    cz, cy, cx = np.unravel_index(int(np.argmax(model)), model.shape)
    lo, hi = float(model.min()), float(model.max())
    if lo < 0 < hi:
        v = max(-lo, hi)
        kw = dict(cmap="RdBu_r", vmin=-v, vmax=v)
    else:
        kw = dict(cmap="magma_r" if lo >= 0 else "viridis", vmin=lo, vmax=hi if hi > lo else lo + 1e-12)
    fig = _figure((4.0 * max(len(layers), 2), 8.2))
    grid = fig.add_gridspec(2, max(len(layers), 2))
    xe = np.arange(mesh.nx + 1) * mesh.dx
    ye = np.arange(mesh.ny + 1) * mesh.dy
    ze = np.arange(mesh.nz + 1) * mesh.dz
    truth = None if true_model is None else np.asarray(true_model) != 0
    from matplotlib.collections import LineCollection
    img = None
    for n, k in enumerate(layers):
        ax = fig.add_subplot(grid[0, n])
        img = ax.pcolormesh(xe, ye, model[k], shading="flat", **kw)
        if truth is not None and truth[k].any():
            ax.add_collection(LineCollection(_outline(truth[k], mesh.dx, mesh.dy), colors="black",
                                             linestyles="--", linewidths=0.9))
        ax.set_aspect("equal")
        ax.set_title(f"layer {k}: depth {k * mesh.dz:g} to {(k + 1) * mesh.dz:g} {unit}", fontsize=9)
        ax.set_xlabel(f"x [{unit}]", fontsize=8)
        ax.set_ylabel(f"y [{unit}]", fontsize=8)
    half = max(len(layers), 2) // 2
    sections = ((grid[1, :half], xe, model[:, cy, :], f"section along x at y = {mesh.y[cy]:g} {unit} "
                 f"(row {cy})", None if truth is None else truth[:, cy, :], mesh.dx, "x"),
                (grid[1, half:], ye, model[:, :, cx], f"section along y at x = {mesh.x[cx]:g} {unit} "
                 f"(column {cx})", None if truth is None else truth[:, :, cx], mesh.dy, "y"))
    for slot, edges, values, name, true_section, step, axis_name in sections:
        ax = fig.add_subplot(slot)
        img = ax.pcolormesh(edges, ze, values, shading="flat", **kw)
        if true_section is not None and true_section.any():
            ax.add_collection(LineCollection(_outline(true_section, step, mesh.dz), colors="black",
                                             linestyles="--", linewidths=0.9))
        ax.set_ylim(ze[-1], 0)
        ax.set_title(f"{name}, through the maximum", fontsize=9)
        ax.set_xlabel(f"{axis_name} [{unit}]", fontsize=8)
        ax.set_ylabel(f"depth [{unit}]", fontsize=8)
    fig.colorbar(img, ax=fig.axes, shrink=0.7).set_label(f"density contrast [{density}]", fontsize=9)
    note = "; dashed: the true body" if truth is not None else ""
    fig.suptitle((title or "Recovered model") + f" (maximum {hi:.4g} at cell x {cx}, y {cy}, layer {cz}"
                 f"{note})", fontsize=11)
    _save(fig, out)


def plot_convergence(history, target: float, out) -> None:
    """chi2 and beta per iteration, with the target's 5 % band."""
    it = [h.iteration for h in history]
    chi2 = [h.chi2 for h in history]
    beta = [h.beta for h in history]
    fig = _figure((7.5, 4.6))
    ax = fig.subplots()
    ax.axhspan(0.95 * target, 1.05 * target, color="tab:green", alpha=0.2, label="target ± 5 %")
    ax.axhline(target, color="tab:green", linewidth=1)
    ax.semilogy(it, chi2, "o-", color="tab:blue", label="chi2")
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
    _save(fig, out)
