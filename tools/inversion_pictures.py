"""The pictures and the figures of docs/inversion.md.

Runs the command line's invert-demo and copies its pictures; inverts the
demo block's data with each cell weighting, and a deeper block's data, and
draws a section through each result beside the true outline; then inverts
the two documented cases of compact bodies (metres, g/cm^3) with the default
L2 norms and with compact norms, on their mesh and on one twice as deep,
prints the table of centroid depths, peaks, excess masses and chi2, and
draws their sections.

    GRAVITY_FORWARD_LIBRARY=build/libgravity_forward.so.1 PYTHONPATH=python \\
        /usr/bin/python3 tools/inversion_pictures.py [docs]
"""

import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import gravity_forward as gf
from gravity_forward import cli
from gravity_forward.cli.invert import DEMO_BOUNDS, DEMO_NOISE, DEMO_SEED
from gravity_forward.inversion import model_summary
from gravity_forward.inversion_plots import _edges, _outline
from gravity_forward.plot import _matplotlib


def noisy_data(table, model):
    clean = np.asarray(table.forward(model, progress=False), dtype=np.float64)
    sigma = DEMO_NOISE * float(np.abs(clean).max())
    return clean + np.random.default_rng(DEMO_SEED).normal(0.0, sigma, clean.shape), sigma


def _figure(size):
    _, Figure, Canvas = _matplotlib()
    fig = Figure(figsize=size, layout="constrained")
    Canvas(fig)
    return fig


def weighting_sections(docs: Path) -> None:
    mesh = gf.Mesh(*cli.DEMO_MESH, cli.DEMO_CELL, cli.DEMO_CELL, cli.DEMO_CELL, cli.DEMO_HEIGHT)
    table = gf.KernelTable(mesh)
    block, _ = cli.demo_model(mesh)
    deep = np.zeros_like(block)
    deep[6:9] = block[2:5]   # the same footprint, three layers, 0.6 to 0.9 km down
    runs = []
    for label, truth, weighting in (("no weighting", block, "none"), ("depth weighting", block, "depth"),
                                    ("sensitivity weighting", block, "sensitivity"),
                                    ("deeper block, sensitivity weighting", deep, "sensitivity")):
        data, sigma = noisy_data(table, truth)
        r = gf.invert(table, data, sigma, bounds=DEMO_BOUNDS, weighting=weighting, progress=False)
        runs.append((label, truth, r))
        print(f"{label}: chi2/target {r.chi2 / r.target:.3f}, {r.iterations} iterations, centroid "
              f"{model_summary(mesh, r.model)['positive']['centroid'][2]:.3f} km")
    fig = _figure((13, 7.6))
    axes = fig.subplots(2, 2).ravel()
    row = mesh.ny // 2
    xe, _, ze = _edges(mesh)
    from matplotlib.collections import LineCollection
    for ax, (label, truth, r) in zip(axes, runs):
        img = ax.pcolormesh(xe, ze, r.model[:, row, :], cmap="magma_r", vmin=0, vmax=DEMO_BOUNDS[1],
                            shading="flat")
        ax.add_collection(LineCollection(_outline(truth[:, row, :] != 0, xe, ze), colors="tab:blue",
                                         linestyles="--", linewidths=1.2))
        depth = model_summary(mesh, r.model)["positive"]["centroid"][2]
        true_depth = model_summary(mesh, truth)["positive"]["centroid"][2]
        ax.set_ylim(ze[-1], 0)
        ax.set_title(f"{label}: centroid {depth:.2f} km deep (true {true_depth:.2f} km), "
                     f"max {r.model.max():.0f}", fontsize=9)
        ax.set_xlabel("easting [km]")
        ax.set_ylabel("depth below the top [km]")
    fig.colorbar(img, ax=list(axes), shrink=0.8).set_label("density contrast [kg/m³]")
    fig.suptitle(f"Sections at northing {mesh.y[row]:g} km through models recovered from the same kind of "
                 f"data (dashed: the true block; vertical exaggeration about 2.5)", fontsize=11)
    fig.savefig(docs / "inversion_depth.png", dpi=100)


# The documented cases of compact bodies: 50 m cells, 40 x 40 columns, observed 25 m above the top,
# noise 1 % of |d| + 0.01 mGal (seed 22).
def case_a(nz):
    """+0.3 g/cm^3 at 150-350 m and -0.2 g/cm^3 at 300-600 m, each 400 x 600 m across."""
    mesh = gf.Mesh(40, 40, nz, 50.0, 50.0, 50.0, 25.0, unit="m", density_unit="g/cm^3")
    truth = np.zeros(mesh.model_shape)
    truth[3:7, 14:26, 6:14] = 0.3
    truth[6:12, 14:26, 24:32] = -0.2
    return mesh, truth


def case_b(nz):
    """Two bodies of +0.25 g/cm^3 at 100-250 m, 400 x 400 m across, 500 m apart."""
    mesh = gf.Mesh(40, 40, nz, 50.0, 50.0, 50.0, 25.0, unit="m", density_unit="g/cm^3")
    truth = np.zeros(mesh.model_shape)
    truth[2:5, 16:24, 6:14] = 0.25
    truth[2:5, 16:24, 24:32] = 0.25
    return mesh, truth


RECIPES = (("L2 (default)", dict()),
           ("compact 0 1.5 1.5 2", dict(norms=(0, 1.5, 1.5, 2), bounds=(-0.5, 0.5))),
           ("compact 0 1.5 1.5 1.5", dict(norms=(0, 1.5, 1.5, 1.5), bounds=(-0.5, 0.5))),
           ("compact 0 2 2 2", dict(norms=(0, 2, 2, 2), bounds=(-0.5, 0.5))),
           ("compact 0 1 1 1", dict(norms=(0, 1, 1, 1), bounds=(-0.5, 0.5))))


def _bodies(mesh, truth, model):
    """(centroid depth, peak, excess mass in Mt) of each true body, read from ``model`` around it.

    Each body is the part of the model of the body's sign in the half of the
    mesh (west or east) that holds it.
    """
    out = []
    half = mesh.nx // 2
    for side in (slice(0, half), slice(half, None)):
        t = np.zeros_like(truth)
        t[:, :, side] = truth[:, :, side]
        sign = 1.0 if t.sum() > 0 else -1.0
        m = np.zeros_like(model)
        m[:, :, side] = np.where(sign * model[:, :, side] > 0, model[:, :, side], 0.0)
        got = model_summary(mesh, m)["positive" if sign > 0 else "negative"]
        true = model_summary(mesh, t)["positive" if sign > 0 else "negative"]
        out.append((got, true))
    return out


def compact_cases(docs: Path) -> None:
    rows = []
    sections = []
    for name, make in (("A", case_a), ("B", case_b)):
        for nz in (15, 30):
            mesh, truth = make(nz)
            table = gf.KernelTable(mesh)
            clean = np.asarray(table.forward(truth, method="fft"), np.float64)
            noise = 0.01 * np.abs(clean) + 0.01
            noisy = clean + np.random.default_rng(22).normal(0.0, 1.0, clean.shape) * noise
            for label, kw in RECIPES:
                t0 = time.perf_counter()
                r = gf.invert(table, noisy, (0.01, 0.01), progress=False, **kw)
                seconds = time.perf_counter() - t0
                cells = []
                for got, true in _bodies(mesh, truth, r.model):
                    if got is None:
                        cells.append("none")
                        continue
                    dz = got["centroid"][2] / true["centroid"][2] - 1
                    dp = got["peak"] / true["peak"] - 1
                    dm = got["excess_mass"] / true["excess_mass"] - 1
                    cells.append(f"{got['centroid'][2]:.0f} m ({100 * dz:+.0f} %), {got['peak']:.3f} "
                                 f"({100 * dp:+.0f} %), {got['excess_mass'] / 1e9:.1f} Mt ({100 * dm:+.0f} %)")
                rows.append(f"| {name} | {nz} | {label} | {cells[0]} | {cells[1]} | {r.chi2 / r.target:.3f} | "
                            f"{r.iterations} ({r.irls_iterations}) | {seconds:.1f} |")
                print(rows[-1], flush=True)
                if nz == 15 and label in ("L2 (default)", "compact 0 1.5 1.5 2"):
                    if not any(s[0].startswith(f"case {name},") for s in sections):
                        sections.append((f"case {name}, true model", mesh, truth, truth))
                    sections.append((f"case {name}, {label}", mesh, truth, r.model))
    print("\n| case | layers | norms | west body: centroid, peak, excess mass | east body | chi2 / target "
          "| iterations (IRLS) | seconds |")
    print("|---|---|---|---|---|---|---|---|")
    print("\n".join(rows))
    fig = _figure((15, 5.6))
    axes = fig.subplots(2, 3).ravel()
    from matplotlib.collections import LineCollection
    for ax, (label, mesh, truth, model) in zip(axes, sections):
        row = 20
        xe, _, ze = _edges(mesh)
        img = ax.pcolormesh(xe, ze, model[:, row, :], cmap="RdBu_r", vmin=-0.3, vmax=0.3, shading="flat")
        ax.add_collection(LineCollection(_outline(truth[:, row, :] != 0, xe, ze), colors="black",
                                         linestyles="--", linewidths=1.0))
        ax.set_ylim(ze[-1], 0)
        ax.set_aspect("equal")
        ax.set_title(label, fontsize=9)
        ax.set_xlabel("easting [m]")
        ax.set_ylabel("depth below the top [m]")
    fig.colorbar(img, ax=list(axes), shrink=0.8).set_label("density contrast [g/cm³]")
    fig.suptitle("Sections at northing 1025 m (true scale, no vertical exaggeration; dashed: the true bodies)",
                 fontsize=11)
    fig.savefig(docs / "inversion_compact.png", dpi=100)


def main():
    docs = Path(sys.argv[1] if len(sys.argv) > 1 else "docs")
    with tempfile.TemporaryDirectory() as tmp:
        if cli.main(["invert-demo", "--out", tmp]) != 0:
            raise SystemExit("invert-demo failed")
        for name in ("data", "model", "convergence"):
            shutil.copy(Path(tmp) / f"{name}.png", docs / f"inversion_{name}.png")
    weighting_sections(docs)
    compact_cases(docs)


if __name__ == "__main__":
    main()
