#!/usr/bin/env python3
"""Forward-level accuracy of both kernels against an exact reference.

For meshes of 50, 100 and 200 cells across (10 layers of 0.1 km cells,
observed 0.05 km above the top) and three models (the demo's compact block,
a thin layer over the whole mesh, a dense model of both signs), prints the
largest error of the data over the peak of the exact data, for

* the formula kernel's table summed by the library (the nine exports' bits),
* the accurate kernel's table summed by the library (single-precision sums),
* the accurate kernel's table summed in double (the table's share alone),

and plots the first two against mesh size. The exact data are the exact
kernel table (tools/exact_table.cpp, 256-bit MPFR) times the model, summed in
double by FFT convolution (rounding well under 1e-12 of the peak).

    /usr/bin/python3 tools/forward_accuracy.py <build dir> [docs/forward_accuracy.png]

With ``--sums`` it measures instead the products' own sums over the same
accurate table, for meshes of 50, 200 and 400 cells across and five model
classes (uniform, crustal background with a body, thin layer, sparse block,
dense signed), and the adjoint of uniform data: the float32 sum (method
"float32", the nine exports' AplusS) and the default accurate sums, each as
max |error| over the peak of the float64 sum of the same float32 table (by
FFT convolution in double, within about 1e-12 of the peak).

    /usr/bin/python3 tools/forward_accuracy.py --sums <build dir>
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))

SIZES = (50, 100, 200)
NZ, CELL, HEIGHT = 10, 0.1, 0.05


def models(mesh):
    from gravity_forward.cli import demo_model
    block, _ = demo_model(mesh)
    layer = mesh.zeros()
    layer[1] = 300.0
    dense = np.random.default_rng(12).normal(0.0, 300.0, mesh.model_shape).astype(np.float32)
    return {"compact block": block, "thin layer": layer, "dense signed": dense}


def exact_product(table, model, n):
    """data (ny, nx) = sum over cells of table[ox-cx+n-1, oy-cy+n-1, cz] model[cz, cy, cx], in double."""
    size = 4 * n
    out = np.zeros((size, size))
    acc = np.zeros((size // 1, size // 2 + 1), dtype=complex)
    for k in range(NZ):
        acc += np.fft.rfft2(table[:, :, k], (size, size)) * np.fft.rfft2(model[k].T.astype(np.float64), (size, size))
    out = np.fft.irfft2(acc, (size, size))
    return out[n - 1:2 * n - 1, n - 1:2 * n - 1].T


SUM_SIZES = (50, 200, 400)


def sum_models(mesh):
    from gravity_forward.cli import demo_model
    block, _ = demo_model(mesh)
    thin = mesh.zeros()
    thin[1] = 300.0
    return {"uniform 300 kg/m³": np.full(mesh.model_shape, 300.0, np.float32),
            "background 2670 + 300 block": (2670.0 + block).astype(np.float32),
            "thin layer": thin,
            "sparse block": block,
            "dense signed": np.random.default_rng(12).normal(0.0, 300.0, mesh.model_shape).astype(np.float32)}


def adjoint_reference(table, data, n):
    """A^T d (nz, ny, nx) in double by FFT: cell (cx, cy, cz) sums table[ox-cx+n-1, oy-cy+n-1, cz] d[oy, ox]."""
    size = 4 * n
    out = np.empty((NZ, n, n))
    d = np.fft.rfft2(data.T.astype(np.float64)[::-1, ::-1], (size, size))
    for k in range(NZ):
        full = np.fft.irfft2(np.fft.rfft2(table[:, :, k], (size, size)) * d, (size, size))
        out[k] = full[n - 1:2 * n - 1, n - 1:2 * n - 1][::-1, ::-1].T
    return out


def sums_main(build):
    os.environ.setdefault("GRAVITY_FORWARD_LIBRARY", str(build / "libgravity_forward.so"))
    os.environ.setdefault("GRAVITY_FORWARD_EXT_LIBRARY", str(build / "libgravity_forward_ext.so"))
    import gravity_forward as gf
    print("| model | " + " | ".join(f"{n} across: float32 sum / accurate" for n in SUM_SIZES) + " |")
    print("|---|" + "---|" * len(SUM_SIZES))
    results = {}
    for n in SUM_SIZES:
        mesh = gf.Mesh(n, n, NZ, CELL, CELL, CELL, HEIGHT)
        table = gf.KernelTable(mesh)
        a = table.array.astype(np.float64)
        for name, model in sum_models(mesh).items():
            ref = exact_product(a, model, n)
            peak = np.abs(ref).max()
            results.setdefault(name, []).append(
                tuple(np.abs(table.forward(model, method=m) - ref).max() / peak
                      for m in ("float32", "accurate")))
        data = np.ones(mesh.data_shape, np.float32)
        ref = adjoint_reference(a, data, n)
        peak = np.abs(ref).max()
        results.setdefault("adjoint of uniform data", []).append(
            tuple(np.abs(table.adjoint(data, method=m) - ref).max() / peak for m in ("float32", "accurate")))
    for name, errs in results.items():
        print(f"| {name} | " + " | ".join(f"{f:.2g} / {g:.2g}" for f, g in errs) + " |")


def main():
    if sys.argv[1] == "--sums":
        sums_main(Path(sys.argv[2]))
        return
    build = Path(sys.argv[1])
    png = Path(sys.argv[2]) if len(sys.argv) > 2 else None
    os.environ.setdefault("GRAVITY_FORWARD_LIBRARY", str(build / "libgravity_forward.so"))
    import gravity_forward as gf
    big = max(SIZES)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "exact.f64"
        subprocess.run([str(build / "tests" / "exact_table"), str(path), str(big), str(big), str(NZ),
                        str(CELL), str(CELL), str(CELL), str(HEIGHT), str(os.cpu_count() or 4)], check=True)
        exact_big = np.fromfile(path, dtype=np.float64).reshape(2 * big - 1, 2 * big - 1, NZ)
    rows, curves = [], {}
    for n in SIZES:
        mesh = gf.Mesh(n, n, NZ, CELL, CELL, CELL, HEIGHT)
        lo = big - n
        exact = exact_big[lo:lo + 2 * n - 1, lo:lo + 2 * n - 1, :]
        tables = {k: gf.KernelTable(mesh, kernel=k) for k in gf.KERNELS}
        for name, model in models(mesh).items():
            ref = exact_product(exact, model, n)
            peak = np.abs(ref).max()
            err = {k: np.abs(t.forward(model) - ref).max() / peak for k, t in tables.items()}
            err["accurate, double sum"] = np.abs(
                exact_product(tables["accurate"].array.astype(np.float64), model, n) - ref).max() / peak
            rows.append((n, name, err))
            for k in gf.KERNELS:
                curves.setdefault((name, k), []).append(err[k])
    print("| mesh | model | formula kernel | accurate kernel | accurate table, double sum |")
    print("|---|---|---|---|---|")
    for n, name, err in rows:
        print(f"| {n} x {n} x {NZ} | {name} | {err['formula']:.2g} | {err['accurate']:.2g} | "
              f"{err['accurate, double sum']:.2g} |")
    if png:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import matplotlib.ticker
        fig, ax = plt.subplots(figsize=(6.4, 4.2))
        colours = {}
        for (name, k), ys in curves.items():
            colour = colours.setdefault(name, f"C{len(colours)}")
            ax.loglog(SIZES, ys, marker="o", color=colour, linestyle="-" if k == "accurate" else "--",
                      label=f"{name}, {k} kernel")
        ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        ax.set_xticks(SIZES)
        ax.set_xticklabels([str(s) for s in SIZES])
        ax.set_xlabel("cells across (10 layers of 0.1 km cells, height 0.05 km)")
        ax.set_ylabel("max |error| / peak of the exact data")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
        fig.tight_layout()
        fig.savefig(png, dpi=120)
        print(f"plot written to {png}")


if __name__ == "__main__":
    main()
