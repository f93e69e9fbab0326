"""What the gradient tensor adds over gz alone in a joint inversion: the figures of docs/components.md.

Two compact bodies under a padded mesh with topography, scattered stations
at a drape height, each component with Gaussian noise of 2 % of its peak;
the one ``gf.invert`` with compact norms (0, 1, 1, 1) and with L2 norms,
for gz, gz+gzz, the tensor, and the tensor with gz. For each body: the
depth of the recovered excess mass's centroid within the body's column, the
recovered peak, and the share of the recovered mass above half its peak
that lies inside the true body.

Run: PYTHONPATH=python /usr/bin/python3 tools/components_joint.py
"""
import time

import numpy as np

import gravity_forward as gf
from gravity_forward.meshes import TensorMesh
from gravity_forward.operators import make_operator
from gravity_forward.surveys.survey import Survey

core = 10.0
hx = np.r_[60.0, 30, np.full(16, core), 30, 60]
hz = np.r_[np.full(9, core), 20, 40]
mesh = TensorMesh(hx, hx, hz, origin=(0.0, 0.0), top=0.0, unit="m", density_unit="g/cm^3")
xc = mesh.x_edges[:-1] + hx / 2
zc = mesh.elevation_edges[:-1] - hz / 2
X, Y = np.meshgrid(xc, xc)
surface = -3.0 - 12.0 * np.exp(-((X - 150) ** 2 + (Y - 170) ** 2) / 60.0 ** 2)   # a hill's hollow, ground (ny, nx)
active = zc[:, None, None] < surface[None]
true = np.zeros(mesh.shape)
bodies = {"shallow": ((-40, -20), (120, 150), (110, 140)), "deep": ((-80, -50), (170, 200), (170, 200))}
masks = {}
for name, ((z0, z1), (x0, x1), (y0, y1)) in bodies.items():
    box = ((zc[:, None, None] > z0) & (zc[:, None, None] < z1) & (xc[None, None, :] > x0) & (xc[None, None, :] < x1)
           & (xc[None, :, None] > y0) & (xc[None, :, None] < y1))
    masks[name] = box & active
    true[masks[name]] = 0.5
rng = np.random.default_rng(2027)
n = 250
points = np.column_stack([rng.uniform(100, 240, n), rng.uniform(100, 240, n), np.zeros(n)])
points[:, 2] = 8.0 + np.interp(points[:, 0], xc, surface.mean(axis=0))   # a drape over the ground
SETS = {"gz": ("gz",), "gz+gzz": ("gz", "gzz"), "tensor": ("gxx", "gxy", "gxz", "gyy", "gyz", "gzz"),
        "tensor+gz": ("gz", "gxx", "gxy", "gxz", "gyy", "gyz", "gzz")}
print(f"mesh {mesh.nx} x {mesh.ny} x {mesh.nz} ({int(active.sum())} active), {n} stations; bodies 0.5 g/cm^3: "
      + ", ".join(f"{k} {int(masks[k].sum())} cells, centre z {zc[masks[k].any(axis=(1, 2))].mean():.0f} m"
                  for k in masks))
print("| data | norms | chi2 (target) | shallow: centroid z, peak, inside | deep: centroid z, peak, inside | s |")
print("|---|---|---|---|---|---|")
for label, comps in SETS.items():
    op = make_operator(mesh, Survey.stations(points, components=comps), active=active)
    clean = np.asarray(op.forward(true)).reshape(len(comps), -1)
    sig = np.array([0.02 * np.abs(clean[q]).max() for q in range(len(comps))])
    noisy = clean + np.random.default_rng(1).normal(size=clean.shape) * sig[:, None]
    noise = {c: float(sig[q]) for q, c in enumerate(comps)}
    data, noise = (noisy[0], noise[comps[0]]) if len(comps) == 1 else (noisy, noise)
    for norms in ((0, 1, 1, 1), None):
        t0 = time.perf_counter()
        r = gf.invert(op, data, noise, norms=norms, progress=False)
        m = np.where(active, r.model, 0.0)
        cells = []
        for name, ((z0, z1), (x0, x1), (y0, y1)) in bodies.items():
            column = (xc[None, None, :] > x0) & (xc[None, None, :] < x1) & (xc[None, :, None] > y0) & \
                (xc[None, :, None] < y1) & active
            w = np.clip(m, 0, None) * column
            z = float((w.sum(axis=(1, 2)) * zc).sum() / w.sum()) if w.sum() > 0 else float("nan")
            near = column & (m >= 0.5 * (m * column).max())
            share = (m * (near & masks[name])).sum() / (m * near).sum()
            cells.append(f"{z:.0f} m, {float((m * column).max()):.2f}, {100 * share:.0f} %")
        print(f"| {label} | {'0,1,1,1' if norms else 'L2'} | {r.chi2:.0f} ({clean.size}) | {cells[0]} | {cells[1]} | "
              f"{time.perf_counter() - t0:.1f} |")
