"""forward and adjoint with --stations and --topography: files in, files out, one-line errors."""

import numpy as np
import pytest

from gravity_forward._atomic import MANIFEST

from gravity_forward import survey as sv
from conftest import run_cli as run

MESH = """12 10 6
1000 2000 500
200 100 50 6*25 50 100 200
150 75 5*25 75 150 300
4*25 50 100
"""



@pytest.fixture
def survey_files(tmp_path):
    (tmp_path / "m.msh").write_text(MESH)
    mesh = sv.read_tensor_mesh(tmp_path / "m.msh")
    model = np.zeros(mesh.shape)
    model[2:4, 4:6, 5:8] = 0.3
    model[0, 0, 0] = np.nan                                   # air in the model file
    sv.write_tensor_model(tmp_path / "m.den", mesh, model)
    rng = np.random.default_rng(0)
    xe, ye = mesh.x_edges, mesh.y_edges
    stations = np.c_[rng.uniform(xe[0], xe[-1], 30), rng.uniform(ye[0], ye[-1], 30), rng.uniform(505, 530, 30)]
    stations[0] = [mesh.x[6], mesh.y[5], 482.0]              # below the top face, over the valley
    sv.write_observations(tmp_path / "s.obs", stations)
    tx, ty = np.meshgrid(np.linspace(xe[0], xe[-1], 20), np.linspace(ye[0], ye[-1], 20))
    tz = 510.0 - 40.0 * np.exp(-((tx - mesh.x[6]) ** 2 + (ty - mesh.y[5]) ** 2) / 60.0 ** 2)
    lines = [f"{tz.size}"] + [f"{a} {b} {c}" for a, b, c in zip(tx.ravel(), ty.ravel(), tz.ravel())]
    (tmp_path / "topo.txt").write_text("\n".join(lines) + "\n")
    return tmp_path, mesh, model, stations


def test_forward_and_adjoint_through_files(survey_files, capsys):
    d, mesh, model, stations = survey_files
    code, out, err = run(["forward", "--mesh", d / "m.msh", "--model", d / "m.den", "--stations", d / "s.obs",
                          "--topography", d / "topo.txt", "--out", d / "p.obs", "--plot", d / "map.png"], capsys)
    assert code == 0, err
    assert (d / "map.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "30 stations, 1 below the mesh's top face" in out and "cells active" in out
    predicted = sv.read_stations(d / "p.obs")
    active = sv.active_from_topography(mesh, sv.read_topography(d / "topo.txt")) & ~np.isnan(model)
    want = sv.SurveyOperator(mesh, stations, active=active).forward(np.where(active, model, 0.0))
    assert np.array_equal(predicted.stations, stations) and np.allclose(predicted.data, want, rtol=1e-15, atol=0)
    for suffix in (".nc", ".csv", ".npy"):
        code, _, err = run(["forward", "--mesh", d / "m.msh", "--model", d / "m.den", "--stations", d / "s.obs",
                            "--topography", d / "topo.txt", "--out", d / f"p{suffix}"], capsys)
        assert code == 0, err
        assert np.allclose(sv.read_stations(d / f"p{suffix}").data, want, rtol=1e-15, atol=0)
    code, out, err = run(["adjoint", "--mesh", d / "m.msh", "--stations", d / "p.obs", "--topography",
                          d / "topo.txt", "--out", d / "back.den", "--plot", d / "section.png"], capsys)
    assert code == 0, err
    assert (d / "section.png").stat().st_size > 1000
    back = sv.read_tensor_model(d / "back.den", mesh)
    topo_active = sv.active_from_topography(mesh, sv.read_topography(d / "topo.txt"))
    assert np.array_equal(np.isnan(back), ~topo_active)
    op = sv.SurveyOperator(mesh, stations, active=topo_active)
    assert np.allclose(back[topo_active], op.adjoint(predicted.data)[topo_active], rtol=1e-6)


@pytest.mark.parametrize("name", ["m.mesh", "m.txt"])
def test_a_ubc_mesh_under_another_name_takes_the_stations_path(survey_files, capsys, name):
    # A UBC-GIF tensor mesh is known by its content: named .mesh or .txt it gives the .msh file's data.
    d = survey_files[0]
    (d / name).write_bytes((d / "m.msh").read_bytes())
    for mesh, out in ((d / "m.msh", d / "want.obs"), (d / name, d / "got.obs")):
        code, _, err = run(["forward", "--mesh", mesh, "--model", d / "m.den", "--stations", d / "s.obs",
                            "--topography", d / "topo.txt", "--out", out], capsys)
        assert code == 0, err
    assert (d / "got.obs").read_bytes() == (d / "want.obs").read_bytes()


def test_bad_input_gives_one_line_and_writes_nothing(survey_files, capsys):
    d, mesh, model, stations = survey_files
    (d / "short.obs").write_text("3\n1000 2000 600\n1001 2000 600\n")
    (d / "other.den").write_text("0.1\n" * 10)
    (d / "far.txt").write_text("3\n0 0 500\n10 0 500\n0 10 500\n")
    (d / "elsewhere.obs").write_text("1\n500000 6000000 500\n")    # another place
    base = ["forward", "--mesh", d / "m.msh", "--model", d / "m.den", "--stations", d / "s.obs"]
    cases = [
        (["--stations", d / "short.obs"], "gives 3 points but 2 point lines follow"),
        (["--model", d / "other.den"], "expected 720"),
        (["--topography", d / "far.txt"], "misses the mesh"),
        (["--stations", d / "elsewhere.obs"], "stations for another mesh"),
        (["--height", "5"], "--height does not go with --stations"),
    ]
    for change, message in cases:
        argv = list(base)
        for k in range(0, len(change), 2):
            if change[k] in argv:
                argv[argv.index(change[k]) + 1] = change[k + 1]
            else:
                argv += change[k:k + 2]
        code, _, err = run(argv + ["--out", d / "o.obs"], capsys)
        assert code == 2 and message in err and err.count("\n") == 1, (change, err)
        assert not (d / "o.obs").exists()
    code, _, err = run(["adjoint", "--mesh", d / "m.msh", "--stations", d / "s.obs", "--out", d / "b.npy"], capsys)
    assert code == 2 and "no data column" in err and not (d / "b.npy").exists()


def test_stations_far_outside_are_computed_and_reported(survey_files, capsys):
    d, mesh, model, stations = survey_files
    (d / "far.obs").write_text("2\n1500 2500 520\n9000 2500 520\n")
    code, out, err = run(["forward", "--mesh", d / "m.msh", "--model", d / "m.den", "--stations", d / "far.obs",
                          "--out", d / "far.npy"], capsys)
    assert code == 0, err
    assert "1 outside the mesh's footprint, the farthest 7150 m away" in out


@pytest.mark.parametrize("suffix", [".vtr", ".nc"])
def test_adjoint_written_for_viewers_at_the_true_faces(survey_files, capsys, suffix):
    pytest.importorskip("vtkmodules" if suffix == ".vtr" else "netCDF4")
    d, mesh, model, stations = survey_files
    sv.write_observations(d / "d.obs", stations, np.ones(len(stations)))
    code, _, err = run(["adjoint", "--mesh", d / "m.msh", "--stations", d / "d.obs", "--topography",
                        d / "topo.txt", "--out", d / f"a{suffix}"], capsys)
    assert code == 0, err
    if suffix == ".nc":
        import xarray as xr
        with xr.open_dataset(d / "a.nc") as ds:
            assert np.allclose(ds["easting_edges"].values, mesh.x_edges)
            assert np.allclose(ds["elevation_edges"].values, mesh.elevation_edges)
            assert np.isnan(ds["density"].values).any() and ds["density"].shape == mesh.shape
    else:
        from vtkmodules.util.numpy_support import vtk_to_numpy
        from vtkmodules.vtkIOXML import vtkXMLRectilinearGridReader
        reader = vtkXMLRectilinearGridReader()
        reader.SetFileName(str(d / "a.vtr"))
        reader.Update()
        grid = reader.GetOutput()
        assert np.allclose(vtk_to_numpy(grid.GetXCoordinates()), mesh.x_edges)
        assert np.allclose(vtk_to_numpy(grid.GetZCoordinates()), mesh.elevation_edges[::-1])


def test_the_survey_worked_example_prints_what_the_docs_show(tmp_path, subprocess_env):
    """docs/survey.md's worked example: every command as written, every printed line but timings."""
    import re
    import subprocess
    import sys
    from pathlib import Path
    root = Path(__file__).resolve().parents[2]
    text = (root / "docs" / "survey.md").read_text(encoding="utf-8")
    section = text[text.index("## Worked example"):]
    console = re.search(r"```text\n(.*?)```", section, re.S).group(1)
    runs = []
    for line in console.splitlines():
        if line.startswith("$ "):
            runs.append((line[2:].split(), []))
        else:
            runs[-1][1].append(line)

    def untimed(s):
        return re.sub(r"\d+\.\d+ s\b", "T s", s)
    for argv, expected in runs:
        if argv[0] == "head":
            got = (tmp_path / argv[2]).read_text().splitlines()[:int(argv[1][1:])]
        else:
            program = ([sys.executable, str(root / argv[1])] if argv[0] == "/usr/bin/python3"
                       else [sys.executable, "-m", "gravity_forward"])
            result = subprocess.run(program + argv[2:] if argv[0] == "/usr/bin/python3" else program + argv[1:],
                                    cwd=tmp_path, env=dict(subprocess_env, OPENBLAS_NUM_THREADS="1"),
                                    capture_output=True, text=True, timeout=120)  # as tools/survey_example.py
            assert result.returncode == 0 and result.stderr == "", (argv, result.stderr)
            got = result.stdout.splitlines()
        assert [untimed(g) for g in got] == [untimed(e) for e in expected], argv
    assert (tmp_path / "out" / "survey" / "predicted.png").exists()


@pytest.fixture
def observed(survey_files):
    """Noise-free data of the fixture's block at its stations, with a sigma column, beside the mesh and topography."""
    d, mesh, model, stations = survey_files
    active = sv.active_from_topography(mesh, sv.read_topography(d / "topo.txt"))
    data = sv.SurveyOperator(mesh, stations, active=active).forward(np.where(active, np.nan_to_num(model), 0.0))
    sv.write_observations(d / "observed.obs", stations, data, np.full(len(data), 1e-4))
    base = ["invert", "--mesh", d / "m.msh", "--data", d / "observed.obs", "--topography", d / "topo.txt"]
    return d, mesh, active, stations, base


def test_invert_on_stations_anywhere_writes_the_model_on_the_mesh(observed, capsys):
    d, mesh, active, stations, base = observed
    code, out, err = run(base + ["--bounds", "0", "1", "--out", d / "inv"], capsys)
    assert code == 0, err
    recovered = sv.read_tensor_model(d / "inv" / "model.den", mesh)
    assert np.array_equal(np.isnan(recovered), ~active)                 # air written as -99999
    assert np.isnan(np.load(d / "inv" / "model.npy")[~active]).all()
    predicted = sv.read_stations(d / "inv" / "predicted.obs")
    assert np.array_equal(predicted.stations, stations) and predicted.sigma.tolist() == [1e-4] * len(stations)
    lines = out.splitlines()
    assert lines[0].startswith("invert: 30 stations") and "chi2" in lines[2]
    assert lines[1].startswith("products: the sensitivity matrix, 30 x 678 float64") and "--matrix auto" in lines[1]
    # The recovered model's summary, as the gridded path prints it.
    positive = next(line for line in lines if line.startswith("positive part: peak "))
    assert "below the top; centroid (" in positive and "excess mass" in positive
    assert any(line.startswith("negative part: ") for line in lines)
    import json
    summary = json.loads((d / "inv" / "summary.json").read_text())
    assert summary["mesh"]["hz"] == mesh.hz.tolist() and summary["mesh"]["active_cells"] == int(active.sum())
    assert summary["model_summary"]["positive"]["peak"] > 0
    # the product counts and the operator's own words, both kept
    assert summary["products"]["forward"] > 0 and "the sensitivity matrix, 30 x 678" in summary["operator"]
    # residual.csv: each station numbered from 1 as in its file, observed - predicted = residual.
    rows = np.loadtxt(d / "inv" / "residual.csv", delimiter=",", skiprows=1)
    header = (d / "inv" / "residual.csv").read_text().splitlines()[0]
    assert header == "station,easting,northing,elevation,observed,predicted,residual,sigma"
    observed = sv.read_stations(d / "observed.obs").data
    assert rows[:, 0].tolist() == list(range(1, len(stations) + 1))
    assert np.array_equal(rows[:, 1:4], stations) and np.array_equal(rows[:, 4], observed)
    assert np.allclose(rows[:, 5], predicted.data, rtol=1e-6) and np.array_equal(rows[:, 6], rows[:, 4] - rows[:, 5])
    assert rows[:, 7].tolist() == [1e-4] * len(stations)


def test_invert_on_stations_replaces_the_output_set_on_a_rerun(observed, capsys):
    d, mesh, active, stations, base = observed
    assert run(base + ["--out", d / "inv"], capsys)[0] == 0
    assert {"section.png", "predicted.png", "model.den"} <= {p.name for p in (d / "inv").iterdir()}
    (d / "inv" / "mine.txt").write_text("kept")
    (d / "inv" / "predicted.npy").write_bytes(b"from another run")
    rerun = base + ["--no-plot", "--beta", "1e-3", "--max-iterations", "2", "--out", d / "inv"]
    code, out, err = run(rerun, capsys)  # a member name the package did not write: refused, kept
    assert code == 2 and "inv/predicted.npy: exists and was not written by gravity-forward" in err
    assert (d / "inv" / "predicted.npy").read_bytes() == b"from another run"
    (d / "inv" / "predicted.npy").unlink()
    code, out, err = run(rerun, capsys)
    assert code == 0, err
    names = {p.name for p in (d / "inv").iterdir()}
    assert not names & {"section.png", "predicted.png", "convergence.png", "predicted.npy"}   # stale members gone
    assert {"model.den", "model.npy", "predicted.obs", "summary.json", "mine.txt"} <= names
    assert not [n for n in names if n.startswith(".") and n != MANIFEST]  # no staging folder left behind


# Each option of invert, on the stations path: it changes the result, or it is refused in one line.
STATION_OPTIONS = [
    (["--norms", "0", "1", "1", "1"], None),
    (["--weighting", "depth"], None),
    (["--weighting", "none"], None),
    (["--alpha", "1", "10", "10", "10"], None),
    (["--reference", "0.05"], None),
    (["--reference", "REF"], None),
    (["--bounds", "0", "0.05"], None),
    (["--target", "5"], None),
    (["--beta", "10"], None),
    (["--max-iterations", "1"], None),
    (["--noise", "50%", "0.001"], None),
    (["--noise", "0.01"], None),
    (["--method", "fft"], "--method fft chooses the products of gridded data"),
    (["--kernel", "formula"], "--kernel formula is the kernel table's"),
    (["--model-order", "ubc"], "--model-order is for text models"),
    (["--noise", "NOISEFILE"], "with stations anywhere give SIGMA (mGal) or REL% [FLOOR]"),
    (["--height", "1"], "--height does not go with --stations"),
    (["--bounds", "1", "0"], "are reversed"),
]


@pytest.fixture
def baseline(observed, capsys, tmp_path_factory):
    d, mesh, active, stations, base = observed
    ref = np.zeros(mesh.shape)
    ref[:, :, : mesh.nx // 2] = 0.1
    sv.write_tensor_model(d / "ref.den", mesh, ref)
    (d / "sigma.npy").write_bytes(b"")
    args = []
    assert run(base + args + ["--out", d / "plain", "--no-plot"], capsys)[0] == 0
    return d, base, args, np.load(d / "plain" / "model.npy")


@pytest.mark.parametrize("extra, refused", STATION_OPTIONS, ids=[" ".join(o) for o, _ in STATION_OPTIONS])
def test_every_invert_option_counts_on_the_stations_path(baseline, capsys, extra, refused):
    d, base, args, plain = baseline
    extra = [{"REF": str(d / "ref.den"), "NOISEFILE": str(d / "sigma.npy")}.get(e, e) for e in extra]
    if "--max-iterations" in extra:
        args = []
    out = d / "with"
    code, _, err = run(base + args + extra + ["--out", out, "--no-plot"], capsys)
    if refused:
        assert code == 2 and refused in err and len(err.strip().splitlines()) == 1, err
        assert not out.exists()
        return
    assert code == 0, err
    model = np.load(out / "model.npy")
    assert np.array_equal(np.isnan(model), np.isnan(plain))
    assert not np.allclose(np.nan_to_num(model), np.nan_to_num(plain), rtol=1e-6, atol=1e-9), extra


def test_threads_do_not_change_the_stations_inversion(baseline, capsys):
    d, base, args, plain = baseline
    assert run(base + args + ["--threads", "1", "--out", d / "one", "--no-plot"], capsys)[0] == 0
    assert np.array_equal(np.load(d / "one" / "model.npy"), plain, equal_nan=True)


@pytest.mark.parametrize("signal_name, status", [("KeyboardInterrupt", 130), ("Terminated", 143)])
def test_ctrl_c_on_the_stations_path_keeps_the_last_iterate(observed, capsys, monkeypatch, signal_name, status):
    from gravity_forward.cli.common import Terminated
    from gravity_forward.survey import SurveyOperator
    stop = {"KeyboardInterrupt": KeyboardInterrupt, "Terminated": Terminated}[signal_name]
    d, mesh, active, stations, base = observed
    calls = {"n": 0}
    forward = SurveyOperator.forward

    def interrupted(self, model, **kw):
        calls["n"] += 1
        if calls["n"] == 12:
            raise stop
        return forward(self, model, **kw)
    monkeypatch.setattr(SurveyOperator, "forward", interrupted)
    code, out, err = run(base + ["--no-plot", "--out", d / "inv"], capsys)
    assert code == status and "kept the last complete iterate" in err, err
    assert sv.read_tensor_model(d / "inv" / "model.den", mesh).shape == mesh.shape
    said = "SIGTERM" if status == 143 else "Ctrl-C"
    assert f"stopped by {said}" in (d / "inv" / "summary.json").read_text()


def test_plot_maps_station_files_where_they_stand(survey_files, capsys):
    d, mesh, model, stations = survey_files
    for suffix in (".obs", ".nc", ".csv", ".npy"):
        code, _, err = run(["forward", "--mesh", d / "m.msh", "--model", d / "m.den", "--stations", d / "s.obs",
                            "--topography", d / "topo.txt", "--out", d / f"p{suffix}"], capsys)
        assert code == 0, err
    cases = [  # extra arguments, what the summary says
        ([d / "s.obs"], "30 stations and their elevations"),                    # no mesh, no data column
        ([d / "p.obs", "--mesh", d / "m.msh", "--topography", d / "topo.txt"], "30 stations and their data"),
        ([d / "p.nc"], "their data"),                                           # a station .nc: no mesh in it
        ([d / "p.csv", "--points"], "their data"),
        ([d / "p.npy", "--mesh", d / "m.msh"], "their data"),
    ]
    for k, (argv, summary) in enumerate(cases):
        out_png = d / f"map{k}.png"
        code, out, err = run(["plot", *argv, "--out", out_png], capsys)
        assert code == 0 and summary in out, (argv, err)
        assert out_png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_of_a_station_file_refuses_bad_input_and_writes_nothing(survey_files, capsys):
    d, mesh, model, stations = survey_files
    (d / "far.txt").write_text("3\n0 0 500\n10 0 500\n0 10 500\n")
    (d / "short.obs").write_text("3\n1000 2000 600\n")
    np.save(d / "grid.npy", np.zeros((4, 3)))
    cases = [
        (["short.obs"], "gives 3 points but 1 point lines follow"),
        (["s.obs", "--mesh", "m.msh", "--topography", "far.txt"], "misses the mesh"),
        (["s.obs", "--topography", "topo.txt", "--model", "m.den"], "--topography goes with a station file's map"),
        (["s.obs", "--index", "2"], "the index must be 0"),
        (["s.obs", "--topography", "bad.png"], "is the file given with --topography"),
        # a (4, 3) grid with a regular mesh of another size stays gridded data, with its error
        (["grid.npy", "--cells", "2", "2", "2", "--size", "1", "--height", "1"], "expected (2, 2) or (4,)"),
    ]
    for argv, message in cases:
        argv = [a if a.startswith("-") or a[0].isdigit() else d / a for a in argv]
        code, _, err = run(["plot", *argv, "--out", d / "bad.png"], capsys)
        assert code == 2 and message in err and err.count("\n") == 1, (argv, err)
        assert not (d / "bad.png").exists()


def test_air_marked_by_another_value_is_air_with_air_and_a_warning_without(survey_files, capsys):
    d, mesh, model, stations = survey_files
    air = model.copy()
    air[0] = np.nan                                           # the top layer is air
    sv.write_tensor_model(d / "air.den", mesh, air)
    sv.write_tensor_model(d / "older.den", mesh, np.where(np.isnan(air), -100.0, air))   # as older files mark it
    base = ["forward", "--mesh", d / "m.msh", "--stations", d / "s.obs", "--topography", d / "topo.txt"]
    assert run(base + ["--model", d / "air.den", "--out", d / "want.csv"], capsys)[0] == 0
    code, _, err = run(base + ["--model", d / "older.den", "--air", "-100", "--out", d / "got.csv"], capsys)
    assert code == 0 and err == "", err
    assert np.array_equal(sv.read_stations(d / "got.csv").data, sv.read_stations(d / "want.csv").data)
    code, _, err = run(base + ["--model", d / "older.den", "--out", d / "mass.csv"], capsys)
    assert code == 0 and "120 cells hold -100 g/cm^3, a value that looks like an air marker" in err
    assert "--air -100" in err
    assert not np.array_equal(sv.read_stations(d / "mass.csv").data, sv.read_stations(d / "want.csv").data)


@pytest.mark.parametrize("suffix", [".den", ".npy", ".txt", ".nc", ".vtr"])
def test_convert_a_model_on_a_padded_mesh_keeps_its_values_and_air(survey_files, capsys, suffix):
    d, mesh, model, stations = survey_files
    if suffix == ".nc":
        pytest.importorskip("netCDF4")
    if suffix == ".vtr":
        pytest.importorskip("vtkmodules.vtkIOXML")
    older = np.where(np.isnan(model), -100.0, model)
    sv.write_tensor_model(d / "older.den", mesh, older)
    code, out, err = run(["convert", d / "older.den", d / f"out{suffix}", "--mesh", d / "m.msh", "--air", "-100"],
                         capsys)
    assert code == 0 and err == "", err
    assert out.startswith(f"model on {mesh.describe()}: written to ") and "1 of 720 cells air" in out
    from gravity_forward import formats
    if suffix == ".den":                                      # -100 written back as UBC's -99999
        assert (d / "out.den").read_text().count("-99999") == 1
    back = formats.read(d / f"out{suffix}", "model", mesh=mesh).values
    assert np.array_equal(back, model, equal_nan=True)
    if suffix in (".nc", ".vtr"):                            # they carry the padded mesh: no --mesh needed
        code, out, err = run(["convert", d / f"out{suffix}", d / "again.den"], capsys)
        assert code == 0 and err == "" and out.startswith(f"model on {mesh.describe()}"), err
        assert np.array_equal(sv.read_tensor_model(d / "again.den", mesh), model, equal_nan=True)
        code, _, err = run(["forward", "--model", d / f"out{suffix}", "--out", d / "grid.nc"], capsys)
        assert code == 2 and "carries a mesh of cells of unequal widths (padding)" in err


def test_plot_of_a_model_on_a_padded_mesh_draws_its_section(survey_files, capsys):
    d, mesh, model, stations = survey_files
    pytest.importorskip("matplotlib")
    code, out, err = run(["plot", d / "s.obs", "--mesh", d / "m.msh", "--model", d / "m.den", "--topography",
                          d / "topo.txt", "--section-y", "5", "--out", d / "section.png"], capsys)
    assert code == 0 and out.startswith("section of ") and "30 stations" in out, err
    assert (d / "section.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    for extra, message in ((["--layer", "1"], "--layer: a depth slice is drawn for a regular mesh"),
                           (["--section-y", "10"], "--section-y 10: the mesh has rows 0 to 9")):
        code, _, err = run(["plot", d / "s.obs", "--mesh", d / "m.msh", "--model", d / "m.den", *extra,
                            "--out", d / "bad.png"], capsys)
        assert code == 2 and message in err and not (d / "bad.png").exists()


def test_air_options_go_with_stations(survey_files, capsys):
    d, mesh, model, stations = survey_files
    np.save(d / "ok.npy", np.zeros((3, 4, 5)))
    for extra in (["--air", "-100"], ["--active-cells", d / "topo.txt"], ["--stations-in-ground", "refuse"]):
        code, _, err = run(["forward", "--cells", "5", "4", "3", "--size", "0.1", "--height", "0.05", "--model",
                            d / "ok.npy", "--out", d / "d.npy", *extra], capsys)
        assert code == 2 and f"{extra[0]} goes with --stations" in err and not (d / "d.npy").exists()


def test_invert_takes_air_by_the_rule_forward_takes_it(observed, capsys):
    """A reference model's air cells are air for invert as a model's are for forward: the same files, the same cells."""
    d, mesh, active, stations, base = observed
    ref = np.zeros(mesh.shape)
    ref[0, :, :3] = -100.0                                    # air as an older file marks it
    sv.write_tensor_model(d / "ref.den", mesh, ref)
    code, _, err = run(base + ["--reference", d / "ref.den", "--air", "-100", "--out", d / "inv", "--no-plot"],
                       capsys)
    assert code == 0, err
    recovered = np.load(d / "inv" / "model.npy")
    assert np.array_equal(np.isnan(recovered), ~active | (ref == -100.0))
    code, _, err = run(["forward", "--mesh", d / "m.msh", "--model", d / "ref.den", "--air", "-100", "--stations",
                        d / "observed.obs", "--topography", d / "topo.txt", "--out", d / "f.csv"], capsys)
    assert code == 0, err


def test_convert_a_station_file_keeps_its_columns(survey_files, capsys):
    d, mesh, model, stations = survey_files
    data, sigma = np.linspace(0.1, 0.2, len(stations)), np.full(len(stations), 0.01)
    sv.write_observations(d / "full.obs", stations, data, sigma)
    for name in ("s.csv", "s.npy", "back.obs"):
        source = d / ("full.obs" if name != "back.obs" else "s.csv")
        code, out, err = run(["convert", source, d / name], capsys)
        assert code == 0 and out == f"30 stations with their data and uncertainties: written to {d / name}\n", err
        got = sv.read_stations(d / name)
        assert np.array_equal(got.stations, stations) and np.allclose(got.data, data, rtol=1e-12)
        assert np.allclose(got.sigma, sigma, rtol=1e-12)


def test_depth_z0_sets_the_depth_weighting(baseline, capsys):
    d, base, args, plain = baseline
    models = []
    for z0 in ("5", "2000"):
        code, _, err = run(base + ["--weighting", "depth", "--depth-z0", z0, "--out", d / f"z{z0}", "--no-plot"],
                           capsys)
        assert code == 0, err
        models.append(np.load(d / f"z{z0}" / "model.npy"))
    assert not np.allclose(np.nan_to_num(models[0]), np.nan_to_num(models[1]), rtol=1e-6, atol=1e-9)


def test_the_stations_path_takes_any_constant_and_names_it(survey_files, capsys):
    d, mesh, model, stations = survey_files
    base = ["forward", "--mesh", d / "m.msh", "--model", d / "m.den", "--stations", d / "s.obs", "--topography",
            d / "topo.txt"]
    assert run(base + ["--out", d / "lib.csv"], capsys)[0] == 0
    code, out, err = run(base + ["--out", d / "g.csv", "--gravitational-constant", "6.67384e-11"], capsys)
    assert code == 0 and "G = 6.67384e-11 m^3 kg^-1 s^-2" in out, err
    ratio = sv.read_stations(d / "g.csv").data / sv.read_stations(d / "lib.csv").data
    assert np.allclose(ratio, 6.67384 / 6.67, rtol=1e-12, atol=0)


def test_matrix_choice_is_said_and_gives_the_same_inversion(observed, capsys):
    d, mesh, active, stations, base = observed
    models = {}
    for choice, said in (("never", "products: matrix-free sums (--matrix never)"),
                         ("always", "products: the sensitivity matrix, 30 x 678 float64 (0.2 MiB), formed once and "
                                    "applied by BLAS (--matrix always)")):
        code, out, err = run(base + ["--matrix", choice, "--out", d / choice, "--no-plot"], capsys)
        assert code == 0 and out.splitlines()[1] == said, err
        models[choice] = np.nan_to_num(np.load(d / choice / "model.npy"))
    peak = np.abs(models["never"]).max()
    # The solver's own tolerances, and BLAS's last bits (they change with its thread count: 7e-4 of the
    # peak measured on two cores, 1e-5 on fifteen) carried through the iterations.
    assert np.abs(models["always"] - models["never"]).max() <= 2e-3 * peak


def test_stations_in_the_ground_are_computed_made_air_or_refused(survey_files, capsys):
    d, mesh, model, stations = survey_files
    inside = np.array([[mesh.x[6], mesh.y[5], 440.0]])       # in the ground, inside the block
    sv.write_observations(d / "ground.obs", np.vstack([stations[1:], inside]))   # the last is station 30
    base = ["forward", "--mesh", d / "m.msh", "--model", d / "m.den", "--stations", d / "ground.obs",
            "--topography", d / "topo.txt"]
    code, out, err = run(base + ["--out", d / "compute.csv"], capsys)
    assert code == 0 and err == "", err
    assert "1 inside active cells, computed where they stand" in out
    assert "1 station lies below the discretised ground, by at most " in out and "(station 30)" in out
    assert np.isfinite(sv.read_stations(d / "compute.csv").data).all()
    code, _, err = run(base + ["--stations-in-ground", "refuse", "--out", d / "refuse.csv"], capsys)
    assert code == 2 and "inside the ground" in err and not (d / "refuse.csv").exists()
    code, out, err = run(base + ["--stations-in-ground", "air", "--out", d / "air.csv"], capsys)
    assert code == 0, err
    assert not np.array_equal(sv.read_stations(d / "air.csv").data, sv.read_stations(d / "compute.csv").data)


def test_an_active_cells_file_makes_air_keeps_fixed_cells_and_frees_the_rest(survey_files, capsys):
    from gravity_forward import formats
    d, mesh, model, stations = survey_files
    act = np.ones(mesh.shape, dtype=np.int8)
    act[0] = 0                                                # air: no mass
    act[3:] = -1                                              # kept: mass, not inverted for
    formats.write(d / "act.txt", "active_cells", act, mesh=mesh)
    base = ["--mesh", d / "m.msh", "--active-cells", d / "act.txt"]
    code, out, err = run(["forward", *base, "--model", d / "m.den", "--stations", d / "s.obs", "--out", d / "p.obs"],
                         capsys)
    assert code == 0 and "(240 of 720 cells active, 360 kept fixed)" in out, err
    mass = np.where(act == 0, 0.0, np.nan_to_num(model))
    want = sv.SurveyOperator(mesh, stations, active=act != 0).forward(mass)
    assert np.allclose(sv.read_stations(d / "p.obs").data, want, rtol=1e-12, atol=0)
    sv.write_observations(d / "obs.obs", stations, want, np.full(len(stations), 1e-4))
    ref = np.full(mesh.shape, 0.05)
    sv.write_tensor_model(d / "ref.den", mesh, ref)
    code, out, err = run(["invert", *base, "--data", d / "obs.obs", "--reference", d / "ref.den", "--max-iterations",
                          "2", "--no-plot", "--out", d / "inv"], capsys)
    assert code == 0, err
    recovered = sv.read_tensor_model(d / "inv" / "model.den", mesh)
    assert np.isnan(recovered[0]).all() and np.array_equal(recovered[3:], ref[3:])   # air; kept at the reference
    assert not np.allclose(recovered[1:3], 0.05)


def test_a_gradiometry_file_is_mapped_and_converted_by_its_components(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    rng = np.random.default_rng(1)
    points, values = rng.uniform(0, 1000, (12, 3)), rng.normal(0, 5, (12, 6))
    lines = ["datacomp=xx,xy,xz,yy,yz,zz", "12"] + [" ".join(map(repr, [*p, *v])) for p, v in zip(points, values)]
    (tmp_path / "t.gg").write_text("\n".join(lines) + "\n")
    code, out, err = run(["plot", tmp_path / "t.gg", "--out", tmp_path / "t.png"], capsys)
    assert code == 0 and out.startswith("maps of 12 stations and their gyy, gxy, gyz, gxx, gxz, gzz"), err
    code, out, err = run(["convert", tmp_path / "t.gg", tmp_path / "t.csv"], capsys)
    assert code == 0 and "with their gyy, gxy, gyz, gxx, gxz, gzz data" in out, err
    back = sv.read_stations(tmp_path / "t.csv")
    assert back.components == ("gyy", "gxy", "gyz", "gxx", "gxz", "gzz")   # the file's frame: x north, y east
    assert np.allclose(back.data, values, rtol=1e-15, atol=0) and np.allclose(back.stations, points, rtol=1e-15)


def test_components_through_forward_and_a_joint_inversion(survey_files, capsys):
    from gravity_forward import formats
    d, mesh, model, stations = survey_files
    base = ["--mesh", d / "m.msh", "--topography", d / "topo.txt"]
    fwd = ["forward", *base, "--model", d / "m.den", "--stations", d / "s.obs"]
    assert run(fwd + ["--out", d / "gz.csv"], capsys)[0] == 0
    code, out, err = run(fwd + ["--components", "gzz", "gz", "gxy", "--out", d / "c.csv"], capsys)
    assert code == 0 and "; components gzz, gz, gxy;" in out, err
    got = formats.read(d / "c.csv", "stations")
    assert got.components == ("gzz", "gz", "gxy")                         # in the order given
    assert np.allclose(got.data[:, 1], sv.read_stations(d / "gz.csv").data, rtol=1e-12, atol=0)
    code, _, err = run(fwd + ["--components", "gz", "gzz", "--out", d / "c.obs"], capsys)
    assert code == 2 and "holds gz" in err and not (d / "c.obs").exists()
    sigma = np.abs(got.data) * 0.02 + np.array([0.5, 0.002, 0.5])
    formats.write(d / "obs.csv", "stations", got.points, data=got.data, uncertainty=sigma, components=got.components)
    code, out, err = run(["invert", *base, "--data", d / "obs.csv", "--components", "gz", "gzz", "--no-plot",
                          "--out", d / "inv"], capsys)
    assert code == 0, err
    lines = out.splitlines()
    assert lines[0].endswith("components gz, gzz") and lines[1].startswith("products: the sensitivity matrix, 2 x 30")
    assert any(line.startswith("chi2 by component: gz ") and ", gzz " in line for line in lines)
    header = (d / "inv" / "residual.csv").read_text().splitlines()[0].split(",")
    assert header[4:] == [f"{n}_{c}" for c in ("gz", "gzz") for n in ("observed", "predicted", "residual", "sigma")]
    assert formats.read(d / "inv" / "predicted.csv", "stations").components == ("gz", "gzz")
    code, _, err = run(["invert", *base, "--data", d / "obs.csv", "--noise", "0.01", "--out", d / "bad"], capsys)
    assert code == 2 and "in mGal and Eotvos" in err


def test_components_on_a_regular_grid_are_written_as_stations(tmp_path, capsys):
    from gravity_forward import formats
    model = np.zeros((3, 4, 5))
    model[1, 1:3, 1:4] = 300.0
    np.save(tmp_path / "m.npy", model)
    grid = ["--cells", "5", "4", "3", "--size", "0.1", "--height", "0.05", "--model", tmp_path / "m.npy"]
    assert run(["forward", *grid, "--out", tmp_path / "gz.npy"], capsys)[0] == 0
    code, out, err = run(["forward", *grid, "--components", "gz", "gzz", "--out", tmp_path / "c.csv"], capsys)
    assert code == 0 and "gz, gzz at 20 points" in out, err
    got = formats.read(tmp_path / "c.csv", "stations")
    gz = np.load(tmp_path / "gz.npy").astype(float).reshape(-1)
    assert np.allclose(got.points[:5, 0], [50, 150, 250, 350, 450]) and np.allclose(got.points[:, 2], 50)  # metres
    assert np.allclose(got.data[:, 0], gz, rtol=0, atol=1e-6 * np.abs(gz).max())
