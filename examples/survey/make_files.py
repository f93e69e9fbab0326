#!/usr/bin/python3
"""Writes the files of the survey example (docs/survey.md): a UBC mesh with
padding cells and thickening layers, a GRAV3D topography file of a hill,
a density model with air above the ground (-99999), and 300 scattered
stations on the ground, each at its own elevation.

    /usr/bin/python3 examples/survey/make_files.py [FOLDER]   (default: out/survey)
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))
from gravity_forward import survey as sv  # noqa: E402
from gravity_forward.surveys.active import active_cells  # noqa: E402

out = Path(sys.argv[1] if len(sys.argv) > 1 else "out/survey")
out.mkdir(parents=True, exist_ok=True)
pad = [round(25.0 * 1.4 ** k, 1) for k in range(6, 0, -1)]
mesh = sv.TensorMesh(pad + [25.0] * 40 + pad[::-1], pad + [25.0] * 40 + pad[::-1],
                     [25.0] * 16 + [round(25.0 * 1.3 ** k, 1) for k in range(1, 7)],
                     origin=(500000.0 - sum(pad), 6000000.0 - sum(pad)), top=1300.0, unit="m",
                     density_unit="g/cm^3")
sv.write_tensor_mesh(out / "mesh.msh", mesh)

# A hill of 120 m over a plain at 1150 m, given at 2,000 scattered points.
rng = np.random.default_rng(21)
xe, ye = mesh.x_edges, mesh.y_edges
tx, ty = rng.uniform(xe[0], xe[-1], 2000), rng.uniform(ye[0], ye[-1], 2000)
hill = lambda x, y: 1150.0 + 120.0 * np.exp(-((x - 500350.0) ** 2 + (y - 6000650.0) ** 2) / 250.0 ** 2)  # noqa: E731
with open(out / "topo.txt", "w") as f:
    f.write(f"{tx.size}\n")
    for x, y in zip(tx, ty):
        f.write(f"{x:.2f} {y:.2f} {hill(x, y):.2f}\n")
# Ground: each cell whose top face lies below the surface at its column's four corners.
active = active_cells(mesh, topography=sv.read_topography(out / "topo.txt")).active

# A dense block (+0.3 g/cm^3) 100-250 m below the plain, beside the hill.
model = np.zeros(mesh.shape)
z = mesh.elevations[:, None, None]
x, y = mesh.x[None, None, :], mesh.y[None, :, None]
model[(z < 1050) & (z > 900) & (np.abs(x - 500650) < 100) & (np.abs(y - 6000450) < 125)] = 0.3
sv.write_tensor_model(out / "model.den", mesh, np.where(active, model, np.nan))

# 300 stations over the core, on the ground as a field crew sets them up: at the hill's elevation.
n = 300
core = (xe[6], xe[-7], ye[6], ye[-7])
sx, sy = rng.uniform(core[0], core[1], n), rng.uniform(core[2], core[3], n)
sv.write_observations(out / "stations.obs", np.c_[sx, sy, np.round(hill(sx, sy), 2)])
print(f"wrote {out}/mesh.msh, topo.txt, model.den and stations.obs: {mesh.describe()}, "
      f"{int(active.sum())} of {mesh.n_cells} cells below the ground, {n} stations")
