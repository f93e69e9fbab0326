"""The pictures of docs/inversion.md.

Runs the command line's invert-demo and copies its pictures, then inverts
the same block's data with each cell weighting, and a deeper block's data,
and draws a section through each result beside the true outline.

    GRAVITY_FORWARD_LIBRARY=build/libgravity_forward.so.1 PYTHONPATH=python \\
        /usr/bin/python3 tools/inversion_pictures.py [docs]
"""

import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np

import gravity_forward as gf
from gravity_forward import cli
from gravity_forward._cli_invert import DEMO_BOUNDS, DEMO_NOISE, DEMO_SEED
from gravity_forward.plot import _matplotlib, _outline


def noisy_data(table, model):
    clean = np.asarray(table.forward(model, method="exact", progress=False), dtype=np.float64)
    sigma = DEMO_NOISE * float(np.abs(clean).max())
    return clean + np.random.default_rng(DEMO_SEED).normal(0.0, sigma, clean.shape), sigma


def main():
    docs = Path(sys.argv[1] if len(sys.argv) > 1 else "docs")
    with tempfile.TemporaryDirectory() as tmp:
        if cli.main(["invert-demo", "--out", tmp]) != 0:
            raise SystemExit("invert-demo failed")
        for name in ("data", "model", "convergence"):
            shutil.copy(Path(tmp) / f"{name}.png", docs / f"inversion_{name}.png")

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
        print(f"{label}: chi2/target {r.chi2 / r.target:.3f}, {r.iterations} iterations")

    _, Figure, Canvas = _matplotlib()
    fig = Figure(figsize=(13, 7.6), layout="constrained")
    Canvas(fig)
    axes = fig.subplots(2, 2).ravel()
    row = mesh.ny // 2
    xe = np.arange(mesh.nx + 1) * mesh.dx
    ze = np.arange(mesh.nz + 1) * mesh.dz
    from matplotlib.collections import LineCollection
    for ax, (label, truth, r) in zip(axes, runs):
        img = ax.pcolormesh(xe, ze, r.model[:, row, :], cmap="magma_r", vmin=0, vmax=DEMO_BOUNDS[1],
                            shading="flat")
        ax.add_collection(LineCollection(_outline(truth[:, row, :] != 0, mesh.dx, mesh.dz), colors="tab:blue",
                                         linestyles="--", linewidths=1.2))
        depth = (r.model.sum(axis=(1, 2)) * mesh.z).sum() / r.model.sum()
        true_depth = (truth.sum(axis=(1, 2)) * mesh.z).sum() / truth.sum()
        ax.set_ylim(ze[-1], 0)
        ax.set_title(f"{label}: centre of mass {depth:.2f} km deep (true {true_depth:.2f} km), "
                     f"max {r.model.max():.0f}", fontsize=9)
        ax.set_xlabel("x [km]")
        ax.set_ylabel("depth [km]")
    fig.colorbar(img, ax=list(axes), shrink=0.8).set_label("density contrast [kg/m³]")
    fig.suptitle(f"Sections at y = {mesh.y[row]:g} km through models recovered from the same kind of data "
                 f"(dashed: the true block)", fontsize=11)
    fig.savefig(docs / "inversion_depth.png", dpi=100)


if __name__ == "__main__":
    main()
