"""adjoint and invert with --components on a regular mesh's grid, fed by what forward --components writes."""
import csv

import numpy as np
import pytest

from gravity_forward.meshes import TensorMesh
from gravity_forward.operators import make_operator
from gravity_forward.surveys import Survey
from conftest import needs_netcdf, run_cli

# km, so that the station files' metres are converted at the boundary
MESH = ["--cells", "6", "5", "3", "--size", "0.1", "0.12", "0.08", "--height", "0.03"]
COMPONENTS = ["gz", "gzz"]


@pytest.fixture
def run(capsys):
    return lambda argv: run_cli(argv, capsys)


@pytest.fixture
def block(tmp_path):
    model = np.zeros((3, 5, 6))
    model[1:3, 1:3, 2:4] = 300.0
    np.save(tmp_path / "model.npy", model)
    return model


def _stations_reference(tmp_path, data_path):
    """The mesh as a tensor mesh and the stations operator at the file's points: the engine's float64
    closed form, a path that shares neither the kernel tables nor the FFT products."""
    from gravity_forward import Mesh, formats
    obs = formats.read(data_path, "stations")
    mesh = TensorMesh.from_mesh(Mesh(6, 5, 3, 0.1, 0.12, 0.08, height=0.03))
    op = make_operator(mesh, Survey.stations(obs.points / 1000.0, components=tuple(COMPONENTS)),
                       components=tuple(COMPONENTS))
    return op, obs


@pytest.mark.parametrize("suffix", [".csv", pytest.param(".nc", marks=needs_netcdf)])
def test_forward_then_adjoint_with_two_components(tmp_path, run, block, suffix):
    data = tmp_path / f"data{suffix}"
    code, _, err = run(["forward", *MESH, "--model", tmp_path / "model.npy", "--out", data,
                        "--components", *COMPONENTS])
    assert code == 0, err
    op, obs = _stations_reference(tmp_path, data)
    stacked = np.asarray(obs.data, dtype=np.float64).reshape(len(obs.points), -1).T
    assert (np.abs(stacked - op.forward(block)) <= 1e-6 * np.abs(stacked).max(axis=1, keepdims=True)).all()
    code, text, err = run(["adjoint", *MESH, "--data", data, "--out", tmp_path / "adj.npy",
                           "--components", *COMPONENTS])
    assert code == 0, err
    assert "gz, gzz" in text
    got = np.load(tmp_path / "adj.npy")
    want = op.adjoint(stacked)
    assert np.abs(got - want).max() <= 1e-6 * np.abs(want).max()


def test_the_grid_points_are_read_in_any_order_and_off_grid_ones_refused(tmp_path, run, block):
    data = tmp_path / "data.csv"
    assert run(["forward", *MESH, "--model", tmp_path / "model.npy", "--out", data, "--components", *COMPONENTS])[0] == 0
    assert run(["adjoint", *MESH, "--data", data, "--out", tmp_path / "a.npy", "--components", *COMPONENTS])[0] == 0
    rows = list(csv.reader(open(data)))
    shuffled = tmp_path / "shuffled.csv"
    order = np.random.default_rng(1).permutation(len(rows) - 1) + 1
    with open(shuffled, "w", newline="") as f:
        csv.writer(f).writerows([rows[0]] + [rows[i] for i in order])
    assert run(["adjoint", *MESH, "--data", shuffled, "--out", tmp_path / "b.npy", "--components", *COMPONENTS])[0] == 0
    assert np.array_equal(np.load(tmp_path / "a.npy"), np.load(tmp_path / "b.npy"))
    rows[3][0] = str(float(rows[3][0]) + 7.0)   # station 3 moved 7 m east
    with open(shuffled, "w", newline="") as f:
        csv.writer(f).writerows(rows)
    code, _, err = run(["adjoint", *MESH, "--data", shuffled, "--out", tmp_path / "c.npy", "--components", *COMPONENTS])
    assert code == 2 and "station 3 " in err and "is off the grid over this mesh's 6 x 5 column centres" in err
    assert not (tmp_path / "c.npy").exists()


def test_forward_then_invert_with_a_sigma_per_component(tmp_path, run, block):
    data = tmp_path / "data.csv"
    assert run(["forward", *MESH, "--model", tmp_path / "model.npy", "--out", data, "--components", *COMPONENTS])[0] == 0
    code, text, err = run(["invert", *MESH, "--data", data, "--components", *COMPONENTS, "--noise", "0.002", "0.5",
                           "--out", tmp_path / "out", "--no-plot", "--threads", "2"])
    assert code == 0, err
    line = next(t for t in text.splitlines() if t.startswith("chi2 by component: "))
    chi2 = dict((c, float(v)) for c, v in (p.split() for p in line[len("chi2 by component: "):].split(", ")))
    assert list(chi2) == COMPONENTS and all(v > 0 for v in chi2.values())
    first = next(t for t in text.splitlines() if t.startswith("chi2 "))
    assert np.isclose(sum(chi2.values()), float(first.split()[1]), rtol=1e-5)
    with open(tmp_path / "out" / "predicted.csv") as f:
        table = list(csv.DictReader(f))
    assert len(table) == 30 and {float(r["sigma_gz"]) for r in table} == {0.002} \
        and {float(r["sigma_gzz"]) for r in table} == {0.5}
    # the predicted data are the stacked operator's product of the model written
    op, obs = _stations_reference(tmp_path, data)
    model = np.load(tmp_path / "out" / "model.npy")
    predicted = np.array([[float(r[c]) for r in table] for c in COMPONENTS])
    want = op.forward(model)
    assert np.abs(predicted - want).max(axis=1).max() <= 1e-6 * np.abs(want).max()


@pytest.mark.parametrize("noise, fragment", [
    (["0.01", "1", "2"], "--noise: 3 values for the 2 components gz gzz; expected one sigma per component"),
    (["0.01"], "one noise for gz, gzz, which are in mGal and Eotvos"),
    (["2%", "1"], "--noise: '2%' for gz is not a sigma in mGal"),
    (["0.01", "0"], "the sigma of gzz must be above 0 Eotvos"),
])
def test_a_wrong_noise_for_the_components_is_refused(tmp_path, run, block, noise, fragment):
    data = tmp_path / "data.csv"
    assert run(["forward", *MESH, "--model", tmp_path / "model.npy", "--out", data, "--components", *COMPONENTS])[0] == 0
    code, _, err = run(["invert", *MESH, "--data", data, "--components", *COMPONENTS, "--noise", *noise,
                        "--out", tmp_path / "out", "--no-plot"])
    assert code == 2 and fragment in err and len(err.strip().splitlines()) == 1, err
    assert not (tmp_path / "out" / "model.npy").exists()
