"""The command line: subcommands on small meshes, and its errors."""

import json
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward import cli
from gravity_forward._atomic import MANIFEST
from conftest import _importable, bits, needs_netcdf, needs_vtk, run_cli as run

MESH = ["--cells", "5", "4", "3", "--size", "0.1", "0.2", "0.15", "--height", "0.05"]
PNG = b"\x89PNG\r\n\x1a\n"





def test_demo_full_size_in_a_child_interpreter(tmp_path, subprocess_env):
    # The one run of the full 50 x 50 x 10 example, through python -m.
    result = subprocess.run([sys.executable, "-m", "gravity_forward", "demo", "--out", str(tmp_path)],
                            env=subprocess_env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "50 x 50 x 10 cells of 0.1 x 0.1 x 0.1 km" in result.stdout
    # The block spans columns 20-29: the four central columns tie in exact
    # arithmetic, and the peak is at one of them.
    assert "kernel table (accurate)" in result.stdout
    assert "peak anomaly: 1.934" in result.stdout
    assert re.search(r"column x 2[45], y 2[45]", result.stdout)
    data = np.load(tmp_path / "anomaly.npy")
    assert data.shape == (50, 50) and data.dtype == np.float32
    assert (tmp_path / "anomaly.png").read_bytes()[:8] == PNG
    assert len((tmp_path / "anomaly.csv").read_text().splitlines()) == 1 + 2500


def test_demo_on_a_small_mesh_matches_the_numpy_layer(tmp_path, capsys):
    code, out, err = run(["demo", "--cells", 10, 10, 5, "--out", tmp_path, "--no-plot"], capsys)
    assert code == 0, err
    assert "block: cells x 4-5, y 4-5, layers 1-2" in out
    assert "whole job: " in out and "(kernel table and forward product)" in out
    mesh = gf.Mesh(10, 10, 5, 0.1, 0.1, 0.1, 0.05)
    model = np.load(tmp_path / "model.npy")
    assert model[1:3, 4:6, 4:6].min() == 300 and np.count_nonzero(model) == 8
    assert (bits(np.load(tmp_path / "anomaly.npy")) == bits(gf.forward(mesh, model))).all()


@pytest.fixture
def mesh():
    return gf.Mesh(5, 4, 3, 0.1, 0.2, 0.15, 0.05)


@pytest.fixture
def model(mesh):
    return np.random.default_rng(1).normal(0, 300, mesh.model_shape).astype(np.float32)


@pytest.mark.parametrize("write", ["npy", "npy-flat", "text-lines", "text-row"])
def test_forward_reads_models_and_writes_npy_and_csv(tmp_path, capsys, mesh, model, write):
    path = tmp_path / ("model.npy" if write.startswith("npy") else "model.txt")
    if write == "npy":
        np.save(path, model)
    elif write == "npy-flat":
        np.save(path, model.ravel().astype(np.float64))
    elif write == "text-lines":
        path.write_text("# density contrast, cell index order\n"
                        + "\n".join(f"{v:.9g}" for v in model.ravel()) + "\n")
    else:
        path.write_text(" ".join(f"{v:.9g}" for v in model.ravel()) + "\n")
    expected = gf.forward(mesh, model)
    code, out, err = run(["forward", *MESH, "--model", path, "--out", tmp_path / "d.npy"], capsys)
    assert code == 0, err
    assert "s: kernel table " in out and " s, forward product " in out  # the time counts both
    assert (bits(np.load(tmp_path / "d.npy")) == bits(expected)).all()
    code, _, err = run(["forward", *MESH, "--model", path, "--out", tmp_path / "d.csv"], capsys)
    assert code == 0, err
    rows = (tmp_path / "d.csv").read_text().splitlines()
    assert rows[0] == "observation,x,y,value" and len(rows) == 1 + mesh.n_observations
    # Row for the point over column (ox, oy) = (3, 2): observation index 2*5 + 3.
    obs, x, y, value = rows[1 + 13].split(",")
    assert (int(obs), float(x), float(y)) == (13, pytest.approx(0.35), pytest.approx(0.5))
    assert np.float32(float(value)) == expected[2, 3]


def test_forward_batch_file_gives_batch_output(tmp_path, capsys, mesh, model):
    models = np.stack([model, -model, 2 * model])
    text = tmp_path / "batch.txt"
    text.write_text("\n".join(" ".join(f"{v:.9g}" for v in m.ravel()) for m in models) + "\n")
    np.save(tmp_path / "batch.npy", models)
    expected = gf.forward_batch(mesh, models, progress=False)
    for source in ("batch.npy", "batch.txt"):
        code, out, err = run(["forward", *MESH, "--model", tmp_path / source, "--out", tmp_path / "d.npy",
                              "--threads", 2], capsys)
        assert code == 0, err
        assert "3 models" in out
        assert (bits(np.load(tmp_path / "d.npy")) == bits(expected)).all()
    code, _, err = run(["forward", *MESH, "--model", tmp_path / "batch.npy", "--out", tmp_path / "d.csv"], capsys)
    assert (tmp_path / "d.csv").read_text().splitlines()[0] == "observation,x,y,value_0,value_1,value_2"


@pytest.mark.parametrize("options, kernel, constant", [
    ([], "accurate", "library"),
    (["--kernel", "formula"], "formula", "library"),
    (["--gravitational-constant", "codata2018"], "accurate", "codata2018"),
    (["--kernel", "formula", "--gravitational-constant", "codata2018"], "formula", "codata2018"),
])
def test_table_writes_the_kernel_table_of_the_kernel_and_constant_asked(tmp_path, capsys, mesh, options,
                                                                        kernel, constant):
    code, out, err = run(["table", *MESH, "--out", tmp_path / "t.npy", *options], capsys)
    assert code == 0, err
    expected = gf.KernelTable(mesh, kernel=kernel, gravitational_constant=constant)
    assert (bits(np.load(tmp_path / "t.npy")) == bits(expected.array)).all()
    code, _, err = run(["table", *MESH, "--out", tmp_path / "t.csv"], capsys)
    rows = (tmp_path / "t.csv").read_text().splitlines()
    assert rows[0] == "index,i,j,k,value" and rows[1].startswith("0,-4,-3,0,")
    assert len(rows) == 1 + 9 * 7 * 3


# Cells thousands of cells from a point, where the formula kernel's entries
# are infinite or NaN (the accurate kernel's stay finite).
FAR = ["--cells", 3100, 1, 1, "--size", 1, "--height", 1, "--kernel", "formula"]


def test_non_finite_results_are_refused_unless_accepted(tmp_path, capsys):
    ones = tmp_path / "ones.npy"
    np.save(ones, np.ones(3100, np.float32))
    for argv, what in ((["table", *FAR], "kernel table"), (["forward", *FAR, "--model", ones], "data")):
        out_file = tmp_path / f"{argv[0]}.npy"
        code, _, err = run([*argv, "--out", out_file], capsys)
        assert code == 3 and not out_file.exists()
        assert f"values of the {what} are not finite (infinity or NaN); nothing written" in err
        assert "Traceback" not in err
        code, _, err = run([*argv, "--out", out_file, "--allow-non-finite"], capsys)
        assert code == 0 and not np.isfinite(np.load(out_file)).all()
        assert "written as asked by --allow-non-finite" in err
        assert "warning: the kernel table has " in err  # the cause, as a warning line


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's shadow memory does not fit an address-space limit")
def test_running_out_of_memory_is_one_line_and_status_1(tmp_path, subprocess_env):
    import resource
    limit = 3 << 30  # the table of a 20000 x 20000 x 1 mesh needs 6.4 GB
    result = subprocess.run([sys.executable, "-m", "gravity_forward", "table", "--cells", "20000", "20000", "1",
                             "--size", "1", "--height", "1", "--out", str(tmp_path / "t.npy")],
                            env=dict(subprocess_env, OPENBLAS_NUM_THREADS="1"), capture_output=True, text=True,
                            timeout=60, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
    assert result.returncode == 1 and result.stderr.count("\n") == 1, result.stderr
    assert result.stderr.startswith("gravity-forward: table: error: out of memory (unable to allocate 5.96 GiB")
    assert not (tmp_path / "t.npy").exists()


def test_a_batch_of_as_many_data_sets_as_layers_is_read_with_index(tmp_path, capsys, mesh, model):
    stack = gf.forward_batch(mesh, np.stack([model, -model, 2 * model]), progress=False)  # nz = 3
    np.save(tmp_path / "three.npy", stack)
    code, _, err = run(["plot", tmp_path / "three.npy", *MESH, "--out", tmp_path / "m.png"], capsys)
    assert code == 2 and "shaped like a model" in err
    code, _, err = run(["plot", tmp_path / "three.npy", *MESH, "--index", 2, "--out", tmp_path / "m.png"],
                       capsys)
    assert code == 0, err


@pytest.mark.parametrize("extra", [[], ["--model", "MODEL", "--layer", "1"], ["--model", "MODEL"],
                                   ["--model", "MODEL", "--section-y", "0", "--unit", "m"]],
                         ids=["map", "slice", "section", "section-metres"])
def test_plot_writes_a_png(tmp_path, capsys, mesh, model, extra):
    np.save(tmp_path / "model.npy", model)
    run(["forward", *MESH, "--model", tmp_path / "model.npy", "--out", tmp_path / "d.csv"], capsys)
    extra = [str(tmp_path / "model.npy") if e == "MODEL" else e for e in extra]
    code, out, err = run(["plot", tmp_path / "d.csv", *MESH, "--out", tmp_path / "map.png", *extra], capsys)
    assert code == 0, err
    png = (tmp_path / "map.png").read_bytes()
    assert png[:8] == PNG and len(png) > 10_000


UBC_MESH = "! 5 x 4 x 3 cells of 25 m\n5 4 3\n1000 2000 300\n5*25\n25 25 25 25\n3*25\n"


def _ubc_files(tmp_path):
    (tmp_path / "mesh.msh").write_text(UBC_MESH)
    lines = ["0"] * 60
    lines[(2 * 5 + 3) * 3 + 1] = "0.5"  # east 3, north 2, second layer: northing, easting, then layers fastest
    (tmp_path / "model.den").write_text("\n".join(lines) + "\n")
    return gf.Mesh(5, 4, 3, 25.0, 25.0, 25.0, 10.0, origin=(1000.0, 2000.0), top=300.0, unit="m",
                   density_unit="g/cm^3")


@needs_netcdf
def test_forward_from_ubc_files_to_every_data_format_and_plot_with_no_mesh_options(tmp_path, capsys):
    mesh = _ubc_files(tmp_path)
    model = mesh.zeros()
    model[1, 2, 3] = 0.5
    expected = gf.forward(mesh, model)
    assert np.unravel_index(np.argmax(expected), expected.shape) == (2, 3)
    from gravity_forward import formats as fm
    for out in ("data.nc", "data.obs", "data.csv"):
        code, out_text, err = run(["forward", "--mesh", tmp_path / "mesh.msh", "--model", tmp_path / "model.den",
                                   "--height", 10, "--out", tmp_path / out], capsys)
        assert code == 0, err
        assert "south-west top corner at (1000, 2000, 300)" in out_text
        data, _ = fm.load_data(tmp_path / out, mesh)
        assert (bits(data) == bits(expected)).all(), out
    # The observation file holds float32 values.
    assert (tmp_path / "data.obs").read_text().splitlines()[1] == f"1012.5 2012.5 310 {np.float32(expected[0, 0])!s}"
    code, _, err = run(["plot", tmp_path / "data.nc", "--out", tmp_path / "map.png", "--model",
                        tmp_path / "model.den", "--mesh", tmp_path / "mesh.msh", "--height", 10], capsys)
    assert code == 0, err
    code, _, err = run(["plot", tmp_path / "data.nc", "--out", tmp_path / "alone.png"], capsys)
    assert code == 0, err
    assert (tmp_path / "alone.png").read_bytes()[:8] == PNG
    # The mesh a data file carries, back as a UBC-GIF mesh file.
    code, _, err = run(["convert", tmp_path / "data.nc", tmp_path / "again.msh"], capsys)
    assert code == 0, err
    assert (tmp_path / "again.msh").read_text().splitlines() == ["5 4 3", "1000 2000 300", "5*25", "4*25", "3*25"]


@needs_netcdf
@pytest.mark.parametrize("chain", [["model.nc", "again.den"], ["model.npy"],
                                   pytest.param(["model.nc", "model.vtr", "model.vti", "again.den"], marks=needs_vtk)])
def test_convert_between_model_formats_keeps_every_value(tmp_path, capsys, chain):
    mesh = _ubc_files(tmp_path)
    source = tmp_path / "model.den"
    for name in chain:
        mesh_args = [] if source.suffix in (".nc", ".vtr", ".vti") else ["--mesh", tmp_path / "mesh.msh",
                                                                        "--height", 10]
        code, out, err = run(["convert", source, tmp_path / name, *mesh_args], capsys)
        assert code == 0, err
        source = tmp_path / name
    from gravity_forward import formats as fm
    model, found = fm.load_model(source, mesh)
    if source.suffix != ".npy":  # a model that carries its mesh, observed at another height
        code, _, err = run(["forward", "--model", tmp_path / "model.nc", "--height", 30, "--out",
                            tmp_path / "high.npy"], capsys)
        assert code == 0, err
        assert (bits(np.load(tmp_path / "high.npy")) == bits(gf.forward(mesh.replace(height=30.0), model))).all()
    assert model[1, 2, 3] == np.float32(0.5) and np.count_nonzero(model) == 1
    if source.suffix == ".den":
        assert source.read_text() == (tmp_path / "model.den").read_text()


def test_forward_states_units_and_gives_mgal(tmp_path, capsys, mesh, model):
    # The same block in kg/m^3 on a mesh in metres: 1000 times the lengths, the same mGal.
    np.save(tmp_path / "model.npy", np.abs(model))
    args = ["--cells", 5, 4, 3, "--size", 100, 200, 150, "--height", 50, "--unit", "m", "--model",
            tmp_path / "model.npy", "--out", tmp_path / "d.npy"]
    for density, factor in (("kg/m^3", 1.0), ("g/cm^3", 1e3)):
        code, _, err = run(["forward", *args, "--density-unit", density], capsys)
        assert code == 0, err
        np.testing.assert_allclose(np.load(tmp_path / "d.npy"), factor * gf.forward(mesh, np.abs(model)), rtol=1e-4)


def test_info_names_the_library(capsys):
    code, out, _ = run(["info"], capsys)
    assert code == 0 and str(gf.library_path()) in out
    assert "accurate kernel library: " in out and "libgravity_forward_ext.so" in out


def _files(tmp_path):
    (tmp_path / "short.txt").write_text("1 2 3\n")
    (tmp_path / "words.txt").write_text("1 2 x\n")
    (tmp_path / "empty.txt").write_text("# nothing\n")
    (tmp_path / "binary.txt").write_bytes(b"\xff\xfe\x00\x81" * 10)
    (tmp_path / "bad.npy").write_text("not an array")
    np.save(tmp_path / "wrong.npy", np.zeros((3, 4, 6)))
    np.save(tmp_path / "complex.npy", np.zeros(60, complex))
    np.save(tmp_path / "ok.npy", np.zeros(60))
    np.save(tmp_path / "data.npy", np.zeros((4, 5)))
    (tmp_path / "data.csv").write_text("a,b\n")
    np.save(tmp_path / "model3d.npy", np.zeros((3, 4, 5)))        # a model of MESH, as data
    np.save(tmp_path / "models.npy", np.zeros((2, 3, 4, 5)))
    np.save(tmp_path / "model1d.npy", np.zeros(60))
    np.save(tmp_path / "transposed.npy", np.zeros((2, 5, 4, 3)))  # as many values, other shape
    other = gf.Mesh(5, 4, 3, 0.2, 0.2, 0.15, 0.05)                # dx 0.2 where MESH has 0.1
    gf.fileio.write_data(tmp_path / "other.csv", other, np.zeros(other.data_shape))
    mine = gf.Mesh(5, 4, 3, 0.1, 0.2, 0.15, 0.05)
    gf.fileio.write_data(tmp_path / "twice.csv", mine, np.zeros(mine.data_shape))
    rows = (tmp_path / "twice.csv").read_text().splitlines()
    (tmp_path / "twice.csv").write_text("\n".join(rows[:-1] + [rows[1]]) + "\n")  # row 0 twice, 19 missing
    (tmp_path / "mesh.msh").write_text("5 4 3\n0 0 0\n5*100\n4*200\n3*150\n")
    (tmp_path / "uneven.msh").write_text("5 4 3\n0 0 0\n5*100\n4*200\n150 150 160\n")
    (tmp_path / "model.den").write_text("0\n" * 60)
    if _importable("xarray", "netCDF4"):
        from gravity_forward import formats as fm
        m = gf.Mesh(5, 4, 3, 0.1, 0.2, 0.15, 0.05)
        fm.save_model(tmp_path / "model.nc", m, m.zeros())
        fm.save_data(tmp_path / "data.nc", m, np.zeros(m.data_shape, np.float32))


@pytest.mark.parametrize("argv, fragment", [
    (["forward", *MESH, "--model", "missing.npy", "--out", "d.npy"], "missing.npy: no such file"),
    (["forward", *MESH, "--model", "short.txt", "--out", "d.npy"], "found 3 values on 1 line(s); expected 60"),
    (["forward", *MESH, "--model", "words.txt", "--out", "d.npy"], "line 1: 'x' is not a number"),
    (["forward", *MESH, "--model", "empty.txt", "--out", "d.npy"], "no numbers found"),
    (["forward", *MESH, "--model", "binary.txt", "--out", "d.npy"], "not a text file"),
    (["forward", *MESH, "--model", "bad.npy", "--out", "d.npy"], "not a readable .npy array file"),
    (["forward", *MESH, "--model", "wrong.npy", "--out", "d.npy"], "model has shape (3, 4, 6)"),
    (["forward", *MESH, "--model", "complex.npy", "--out", "d.npy"], "complex data"),
    (["forward", *MESH, "--model", "transposed.npy", "--out", "d.npy"], "models has shape (2, 5, 4, 3)"),
    (["forward", *MESH, "--model", "ok.npy", "--out", "ok.npy"],
     "--out ok.npy is the file given with --model; write to another file"),
    (["forward", *MESH, "--model", "ok.npy", "--out", "./sub/../ok.npy"], "is the file given with --model"),
    (["forward", *MESH, "--model", "ok.npy", "--out", "d.txt"], "unknown data file type '.txt'"),
    (["forward", *MESH, "--model", "ok.npy", "--out", "d.npy", "--threads", "0"],
     "--threads: expected a whole number of at least 1, got '0'"),
    (["forward", *MESH, "--model", "ok.npy", "--out", "d.npy", "--scheduler", "tcp://127.0.0.1:1", "--workers", "2"],
     "argument --workers: not allowed with argument --scheduler"),
    (["forward", *MESH, "--model", "ok.npy", "--out", "d.npy", "--workers", "0"],
     "--workers: expected a whole number of at least 1, got '0'"),
    (["forward", *MESH, "--model", "ok.npy", "--out", "d.npy", "--scheduler", "tcp://127.0.0.1:1", "--threads", "2"],
     "--threads does not apply with --scheduler"),
    (["forward", *MESH, "--model", "ok.npy", "--out", "d.npy", "--workers", "2", "--method", "fft"],
     "--method fft runs on this machine only"),
    (["forward", *MESH, "--model", "ok.npy", "--out", "d.npy", "--workers", "2", "--gravitational-constant",
      "codata2018"], "--gravitational-constant other than 'library' runs on this machine only"),
    (["forward", "--cells", "5", "4", "0", "--size", "1", "--height", "1", "--model", "ok.npy", "--out", "d.npy"],
     "nz must be a positive number of cells, got 0"),
    (["forward", "--cells", "5", "4", "3", "--size", "1", "2", "--height", "1", "--model", "ok.npy",
      "--out", "d.npy"], "--size takes one value (cubic cells) or three"),
    (["forward", "--cells", "5", "4", "3", "--size", "-1", "--height", "1", "--model", "ok.npy",
      "--out", "d.npy"], "dx must be a positive cell size"),
    (["table", "--cells", "5", "4", "3", "--size", "1", "--height", "nan", "--out", "t.npy"],
     "height must be a finite number"),
    (["table", "--cells", "5", "4", "3.5", "--size", "1", "--height", "1", "--out", "t.npy"],
     "expected a whole number, got '3.5'"),
    (["table", "--cells", "5", "4", "--size", "1", "--height", "1", "--out", "t.npy"], "--cells"),
    (["table", "--size", "1", "--height", "1", "--out", "t.npy"], "the following arguments are required: --cells"),
    (["plot", "data.npy", *MESH, "--out", "map.jpg"], "unknown map file type '.jpg'"),
    (["plot", "data.csv", *MESH, "--out", "map.png"], "header is 'a,b'"),
    (["plot", "model3d.npy", *MESH, "--out", "map.png"],
     "holds an array shaped like a model of this mesh, (nz, ny, nx) = (3, 4, 5), not data"),
    (["plot", "models.npy", *MESH, "--out", "map.png"], "holds a batch of models of this mesh"),
    (["plot", "model1d.npy", *MESH, "--out", "map.png"], "holds a model of this mesh, shape (60,)"),
    (["plot", "other.csv", *MESH, "--out", "map.png"],
     "line 2: observation 0 is at x = 0.1, y = 0.1, but on the mesh given"),
    (["plot", "twice.csv", *MESH, "--out", "map.png"], "observation index 0 appears a second time"),
    (["plot", "data.npy", *MESH, "--model", "map.png", "--out", "map.png"], "is the file given with --model"),
    (["plot", "data.npy", *MESH, "--out", "map.png", "--layer", "1"], "--layer and --section-y need --model"),
    (["plot", "data.npy", *MESH, "--out", "map.png", "--model", "ok.npy", "--layer", "3"],
     "layer must lie in 0..2"),
    (["plot", "data.npy", *MESH, "--out", "map.png", "--index", "2"], "holds one data set; --index must be 0"),
    (["plot", "data.npy", "--cells", "6", "4", "3", "--size", "1", "--height", "1", "--out", "map.png"],
     "data array has shape (4, 5); expected (4, 6)"),
    (["demo", "--cells", "0", "10", "5"], "nx must be a positive number of cells"),
    (["table", *MESH, "--out", "t.npy", "--kernel", "exact"], "--kernel: invalid choice: 'exact'"),
    (["forward", *MESH, "--model", "ok.npy", "--out", "d.npy", "--gravitational-constant", "6.6743"],
     "--gravitational-constant: 6.6743 is not the gravitational constant in m^3 kg^-1 s^-2"),
    (["forward", *MESH, "--model", "ok.npy", "--out", "d.npy", "--gravitational-constant", "codata"],
     "--gravitational-constant: expected library, codata2018, codata2010 or a number"),
    (["forward", *MESH, "--model", "ok.npy", "--out", "d.npy", "--threads", "100000"],
     "--threads: expected a thread count from 1 to"),
    (["forward", "--mesh", "mesh.msh", "--model", "model.den", "--out", "d.nc"],
     "--height is needed with mesh.msh: a UBC-GIF mesh file has no observation height"),
    (["forward", "--mesh", "mesh.msh", *MESH, "--model", "model.den", "--out", "d.nc"],
     "give the mesh either as --mesh FILE or with --cells and --size, not both"),
    (["forward", "--mesh", "uneven.msh", "--height", "1", "--model", "model.den", "--out", "d.nc"],
     "uneven.msh, line 5: cell widths vertical are not all equal (150 and 160)"),
    (["forward", "--model", "ok.npy", "--out", "d.npy"],
     "the following arguments are required: --cells, --size, --height (or give the mesh as --mesh FILE)"),
    (["forward", *MESH, "--model", "ok.npy", "--out", "d.vtr"], "unknown data file type '.vtr'"),
    (["convert", "model.den", "m.den", "--mesh", "mesh.msh", "--height", "1", "--cells", "1", "1", "1"],
     "not both (got --mesh and --cells)"),
    (["convert", "model.den", "m.vtk", "--mesh", "mesh.msh", "--height", "1"], "unknown output file type '.vtk'"),
    (["convert", "model.den", "m.obs", "--mesh", "mesh.msh", "--height", "1"], "model.den holds a model; a model is written as .npy, .nc, .den, .mod, .vtr, .vti, .txt, not '.obs'"),
    pytest.param(["plot", "model.nc", "--out", "map.png"],
                 "model.nc holds a density model (nz, ny, nx), not data: give it with --model", marks=needs_netcdf),
    (["plot", "model.den", *MESH, "--out", "map.png"],
     "model.den holds a density model (nz, ny, nx), not data: give it with --model beside a data file"),
    (["forward", *MESH[:-1], "-0.5", "--model", "ok.npy", "--out", "d.npy"],
     "--height -0.5 km puts the observation points inside the top layer of cells; give a height above"),
    (["forward", "--mesh", "mesh.msh", "--height", "-1", "--model", "model.den", "--out", "d.nc"],
     "--height -1 m puts the observation points inside the top layer of cells"),
    (["forward", *MESH, "--model", "ok.npy", "--out", "d.npy", "--density-unit", "kg"],
     "--density-unit: expected kg/m^3 or g/cm^3 (or kg/m3, g/cm3, g/cc), got 'kg'"),
    pytest.param(["plot", "data.nc", "--out", "map.png", "--cells", "5", "4", "3", "--size", "0.1", "--height",
                  "0.05"], "data.nc: made on another mesh than the one given (dy 0.2 against 0.1; dz 0.15 "
                  "against 0.1)", marks=needs_netcdf),
    pytest.param(["plot", "data.nc", "--out", "map.png", "--height", "0.06"],
                 "data.nc: made on another mesh than the one given (height 0.05 against 0.06)", marks=needs_netcdf),
    pytest.param(["forward", "--model", "model.nc", "--mesh", "mesh.msh", "--height", "1", "--out", "d.nc"],
                 "model.nc: made on another mesh than the one given (length unit km against m)", marks=needs_netcdf),
    pytest.param(["convert", "data.nc", "data.nc"], "the output is the input", marks=needs_netcdf),
    pytest.param(["forward", "--mesh", "model.nc", "--model", "model.den", "--out", "model.nc"],
                 "--out model.nc is the file given with --mesh", marks=needs_netcdf),
    (["frobnicate"], "invalid choice: 'frobnicate'"),
    ([], "the following arguments are required: COMMAND"),
])
def test_errors_exit_2_with_one_line_and_no_traceback(tmp_path, capsys, monkeypatch, argv, fragment):
    _files(tmp_path)
    monkeypatch.chdir(tmp_path)
    code, out, err = run(argv, capsys)
    assert code == 2
    assert err.count("\n") == 1 and err.startswith("gravity-forward") and "Traceback" not in err
    assert fragment in err


@pytest.mark.parametrize("how", ["reader-gone", "closed"])
def test_a_closed_stdout_ends_quietly_and_the_job_is_done(tmp_path, subprocess_env, how):
    # demo | head -1, with the reader gone before the first line is written; and demo >&-.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = subprocess.run([sys.executable, "-m", "gravity_forward", "demo", "--cells", "10", "10", "5",
                                 "--no-plot", "--out", str(tmp_path)], env=subprocess_env, stdout=write_end,
                                stderr=subprocess.PIPE, text=True, timeout=60,
                                preexec_fn=(lambda: os.close(1)) if how == "closed" else None)
    finally:
        os.close(write_end)
    assert (result.returncode, result.stderr) == (0, "")
    assert np.load(tmp_path / "anomaly.npy").shape == (10, 10)


def test_a_python_without_numpy_is_told_which_to_use(tmp_path, subprocess_env):
    (tmp_path / "numpy").mkdir()  # a numpy that cannot be imported, as in a bare pyenv build
    (tmp_path / "numpy" / "__init__.py").write_text("raise ImportError('No module named numpy')\n")
    env = dict(subprocess_env, PYTHONPATH=str(tmp_path) + os.pathsep + subprocess_env["PYTHONPATH"])
    result = subprocess.run([sys.executable, "-m", "gravity_forward", "demo"], env=env, capture_output=True,
                            text=True, timeout=60, cwd=tmp_path)
    assert result.returncode == 1 and result.stdout == "" and result.stderr.count("\n") == 1
    assert result.stderr.startswith(f"gravity-forward: error: {sys.executable} has no numpy")


WRAPPER = Path(__file__).resolve().parents[2] / "gravity-forward"


def test_the_wrapper_uses_the_library_the_user_names(tmp_path, subprocess_env):
    mine = tmp_path / "mine" / "libgravity_forward.so"
    mine.parent.mkdir()
    shutil.copy(gf.library_path(), mine)
    build = tmp_path / "build"  # would be made if the wrapper built anything
    env = dict(subprocess_env, GRAVITY_FORWARD_LIBRARY=str(mine), GRAVITY_FORWARD_PYTHON=sys.executable,
               GRAVITY_FORWARD_BUILD_DIR=str(build))
    result = subprocess.run([str(WRAPPER), "info"], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"library: {mine} (probe passed)\n") and not build.exists()


def test_an_error_in_a_child_interpreter_has_no_traceback(tmp_path, subprocess_env):
    result = subprocess.run([sys.executable, "-m", "gravity_forward", "forward", *MESH, "--model",
                             str(tmp_path / "none.npy"), "--out", str(tmp_path / "d.npy")],
                            env=subprocess_env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert result.stderr.strip().endswith("none.npy: no such file") and result.stderr.count("\n") == 1


def test_a_missing_library_exits_1_saying_how_to_build(tmp_path, capsys, monkeypatch):
    code, _, err = run(["--library", tmp_path / "nowhere.so", "info"], capsys)
    assert code == 1 and "cmake --build build" in err and err.count("\n") == 1


def test_missing_matplotlib_says_what_to_install(tmp_path, capsys, monkeypatch):
    np.save(tmp_path / "data.npy", np.zeros((4, 5)))
    for name in [m for m in sys.modules if m == "matplotlib" or m.startswith("matplotlib.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    code, _, err = run(["plot", tmp_path / "data.npy", *MESH, "--out", tmp_path / "m.png"], capsys)
    assert code == 1 and "apt-get install python3-matplotlib" in err


@pytest.mark.parametrize("method", ["exact", "fft", "auto"])
def test_forward_and_adjoint_by_every_method(tmp_path, capsys, mesh, model, method):
    np.save(tmp_path / "model.npy", model)
    table = gf.KernelTable(mesh)
    code, _, err = run(["forward", *MESH, "--model", tmp_path / "model.npy", "--out", tmp_path / "d.npy",
                        "--method", method, "--threads", 3], capsys)
    assert code == 0, err
    data = np.load(tmp_path / "d.npy")
    expected = table.forward(model, method=method)
    np.testing.assert_array_equal(data, expected.astype(np.float32))
    for out in ("m.npy", "m.txt"):
        code, stdout, err = run(["adjoint", *MESH, "--data", tmp_path / "d.npy", "--out", tmp_path / out,
                                 "--method", method], capsys)
        assert code == 0, err
        assert f"adjoint of {tmp_path / 'd.npy'}" in stdout
        got = np.load(tmp_path / out) if out.endswith(".npy") else np.loadtxt(tmp_path / out).reshape(3, 4, 5)
        want = table.adjoint(data, method=method)
        if out.endswith(".npy"):
            assert got.dtype == want.dtype and (got == want).all()
        else:
            assert (got.astype(want.dtype) == want).all()  # text keeps every digit of its type
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d.npy", "m.npy", "m.txt", "model.npy"]


def test_forward_batch_by_fft_is_each_model_by_fft(tmp_path, capsys, mesh, model):
    models = np.stack([model, -2 * model])
    np.save(tmp_path / "batch.npy", models)
    code, out, err = run(["forward", *MESH, "--model", tmp_path / "batch.npy", "--out", tmp_path / "d.npy",
                          "--method", "fft"], capsys)
    assert code == 0 and "2 models" in out, err
    table = gf.KernelTable(mesh)
    expected = np.stack([table.forward(m, method="fft") for m in models]).astype(np.float32)
    np.testing.assert_array_equal(np.load(tmp_path / "d.npy"), expected)


@pytest.mark.parametrize("argv, fragment", [
    (["adjoint", *MESH, "--data", "data.npy", "--out", "m.csv"], "unknown model file type '.csv'; expected .npy or .txt"),
    (["adjoint", *MESH, "--data", "missing.npy", "--out", "m.npy"], "missing.npy: no such file"),
    (["adjoint", *MESH, "--data", "ok.npy", "--out", "m.npy"], "ok.npy: holds a model of this mesh"),
    (["adjoint", *MESH, "--data", "data.npy", "--out", "data.npy"], "--out data.npy is the data file"),
    (["adjoint", *MESH, "--data", "data.npy", "--out", "m.npy", "--method", "slow"], "invalid choice: 'slow'"),
    (["adjoint", *MESH, "--data", "data.npy", "--out", "m.npy", "--threads", "-2"],
     "--threads: expected a whole number of at least 1, got '-2'"),
    (["adjoint", *MESH, "--out", "m.npy"], "the following arguments are required: --data"),
    (["forward", *MESH, "--model", "ok.npy", "--out", "d.npy", "--method", "FFT"], "invalid choice: 'FFT'"),
])
def test_product_errors_exit_2_with_one_line(tmp_path, capsys, monkeypatch, argv, fragment):
    _files(tmp_path)
    monkeypatch.chdir(tmp_path)
    code, _, err = run(argv, capsys)
    assert code == 2 and err.count("\n") == 1 and "Traceback" not in err
    assert fragment in err
    assert not list(tmp_path.glob("m.*")) and not list(tmp_path.glob(".*.tmp"))


def test_ctrl_c_stops_a_long_product_within_a_second_leaving_no_file(tmp_path, subprocess_env, ctrl_c):
    import os
    import signal
    import time
    # Some seconds of product on one thread, so that the interrupt lands while it runs on any machine.
    cells = ["--cells", "400", "400", "20", "--size", "0.1", "--height", "0.05"]
    np.save(tmp_path / "model.npy", np.ones((20, 400, 400), dtype=np.float32))
    child = subprocess.Popen([sys.executable, "-m", "gravity_forward", "forward", *cells, "--model",
                              str(tmp_path / "model.npy"), "--out", str(tmp_path / "d.npy"), "--threads", "1",
                              "--progress"], env=subprocess_env, stderr=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        seen = b""
        deadline = time.monotonic() + 60
        while b"\rforward" not in seen and time.monotonic() < deadline and child.poll() is None:
            seen += os.read(child.stderr.fileno(), 256)  # the bar shows once the product has run a second
        assert b"\rforward" in seen, seen
        child.send_signal(signal.SIGINT)
        start = time.monotonic()
        code = child.wait(timeout=30)
        took = time.monotonic() - start
    finally:
        child.kill()
    rest = child.stderr.read().decode()
    print(f"stopped {took:.2f} s after SIGINT")
    assert code == 130 and took < 1.5, (code, took)  # about 0.2 s here, under sanitizers too; slack for CI
    assert rest.strip().splitlines()[-1] == "gravity-forward: interrupted" and "Traceback" not in rest
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.npy"]


# --- invert and invert-demo ----------------------------------------------------------------------

INVERT_MESH = ["--cells", "8", "6", "3", "--size", "0.1", "--height", "0.05"]


@pytest.fixture
def invert_files(tmp_path):
    mesh = gf.Mesh(8, 6, 3, 0.1, 0.1, 0.1, 0.05)
    truth = mesh.zeros()
    truth[1, 2:4, 3:5] = 200.0
    table = gf.KernelTable(mesh)
    clean = table.forward(truth).astype(np.float64)
    sigma = 0.02 * float(clean.max())
    noisy = clean + np.random.default_rng(2).normal(0, sigma, clean.shape)
    np.save(tmp_path / "data.npy", noisy)
    np.save(tmp_path / "noise.npy", np.full(mesh.data_shape, sigma))
    np.save(tmp_path / "reference.npy", np.full(mesh.model_shape, 10.0))
    return mesh, table, noisy, sigma


@pytest.mark.parametrize("extra", [
    ["--noise", "SIGMA", "--bounds", "0", "400"],
    ["--noise", "noise.npy", "--reference", "reference.npy", "--bounds", "0", "400", "--no-plot"],
    ["--noise", "SIGMA", "--method", "exact", "--weighting", "depth", "--alpha", "1", "2", "2", "1",
     "--reference", "5", "--threads", "2", "--kernel", "formula", "--no-plot"],
], ids=["bounds", "files", "exact-depth"])
def test_invert_writes_the_model_the_fit_and_a_summary(tmp_path, capsys, invert_files, extra):
    mesh, table, noisy, sigma = invert_files
    extra = [f"{sigma!r}" if e == "SIGMA" else str(tmp_path / e) if e.endswith(".npy") else e for e in extra]
    out = tmp_path / "out"
    code, text, err = run(["invert", *INVERT_MESH, "--data", tmp_path / "data.npy", *extra, "--out", out],
                          capsys)
    assert code == 0, err
    assert "converged: chi2" in text and "wrote:" in text
    model = np.load(out / "model.npy")
    predicted = np.load(out / "predicted.npy")
    assert model.shape == mesh.model_shape and predicted.shape == mesh.data_shape
    if "--bounds" in extra:
        assert model.min() >= 0 and model.max() <= 400
    method = "exact" if "exact" in extra else "auto"
    kernel = "formula" if "formula" in extra else "accurate"
    table = gf.KernelTable(mesh, kernel=kernel)
    assert np.array_equal(predicted, table.forward(model, method=method))
    assert np.array_equal(np.load(out / "residual.npy"), noisy - predicted)
    summary = json.loads((out / "summary.json").read_text())
    assert summary["chi2"] == pytest.approx(float(np.sum(((predicted - noisy) / sigma) ** 2)), rel=1e-12)
    assert summary["target"] == mesh.n_observations and abs(summary["chi2"] / summary["target"] - 1) <= 0.05
    assert summary["converged"] and not summary["interrupted"] and summary["kernel"] == kernel
    assert len(summary["history"]) == summary["iterations"] and summary["time"] > 0
    pictures = ["data.png", "model.png", "convergence.png"]
    if "--no-plot" in extra:
        assert not any((out / p).exists() for p in pictures)
    else:
        assert all((out / p).read_bytes()[:8] == PNG for p in pictures)
    assert sorted(p.name for p in out.iterdir() if p.name.startswith(".")) == [MANIFEST]  # the set's record only


@pytest.mark.parametrize("stop, code, said", [
    (KeyboardInterrupt, 130, "interrupted"),
    (cli._Terminated, 143, "terminated"),  # SIGTERM: kept the same way, with its own status
])
def test_invert_ctrl_c_keeps_the_last_complete_iterate(tmp_path, capsys, monkeypatch, invert_files,
                                                       stop, code, said):
    from gravity_forward import inversion
    from gravity_forward.inversion import solver
    mesh, table, noisy, sigma = invert_files
    solve, calls = solver._pcg, []

    def interrupted_third_solve(*args, **kwargs):
        calls.append(1)
        if len(calls) == 3:
            raise stop
        return solve(*args, **kwargs)

    monkeypatch.setattr(solver, "_pcg", interrupted_third_solve)
    out = tmp_path / "out"
    status, text, err = run(["invert", *INVERT_MESH, "--data", tmp_path / "data.npy", "--noise", sigma,
                             "--bounds", 0, 400, "--out", out, "--no-plot"], capsys)
    assert status == code
    assert err.count("\n") == 1 and f"{said}: kept the last complete iterate (2 iteration(s))" in err
    summary = json.loads((out / "summary.json").read_text())
    assert summary["interrupted"] and not summary["converged"] and summary["iterations"] == 2
    assert "last complete iterate" in summary["note"]
    assert summary["note"].startswith("stopped by " + ("SIGTERM" if code == 143 else "Ctrl-C"))
    monkeypatch.setattr(solver, "_pcg", solve)
    two = inversion.invert(table, noisy, sigma, bounds=(0, 400), max_iterations=2, progress=False)
    assert np.array_equal(np.load(out / "model.npy"), two.model)
    assert sorted(p.name for p in out.iterdir()) == [MANIFEST, "model.nc", "model.npy", "model.vtr",
                                                      "predicted.npy", "residual.npy", "summary.json"]


def test_invert_demo_finds_the_block(tmp_path, capsys):
    code, out, err = run(["invert-demo", "--cells", 20, 20, 5, "--out", tmp_path], capsys)
    assert code == 0, err
    assert "true block: cells x 8-11, y 8-11, layers 1-2" in out
    assert "converged: chi2" in out and "recovered body: maximum" in out
    model = np.load(tmp_path / "model.npy")
    cz, cy, cx = np.unravel_index(np.argmax(model), model.shape)
    assert 8 <= cx <= 11 and 8 <= cy <= 11 and model.min() >= 0 and model.max() <= 400
    assert (tmp_path / "model.png").read_bytes()[:8] == PNG


@pytest.mark.parametrize("argv, fragment", [
    (["--noise", "0.1", "--bounds", "400", "0"], "--bounds 400 0 are reversed; expected LO <= HI"),
    (["--noise", "0"], "noise must be positive"),
    (["--noise", "wrong.npy"], "wrong.npy: data array has shape (4, 6); expected (4, 5)"),
    (["--noise", "none.npy"], "none.npy: no such file"),
    (["--noise", "0.1", "--reference", "wrong.npy"], "model has shape (3, 4, 6)"),
    (["--noise", "0.1", "--alpha", "1", "1", "-1", "1"], "alpha_y must be zero or positive"),
    (["--noise", "0.1", "--target", "-5"], "target must be positive"),
    (["--noise", "0.1", "--method", "dense"], "invalid choice: 'dense'"),
    (["--noise", "0.1", "--out", "data.npy"], "data.npy: exists and is not a folder"),
    (["--noise", "0.1", "--out", "/proc/no-such-folder/out"], "cannot be written (No such file or directory)"),
    (["--noise", "0.1", "--reference", "out/model.npy"], "--out out/model.npy is the file given with --reference"),
])
def test_invert_errors_exit_2_with_one_line(tmp_path, capsys, monkeypatch, argv, fragment):
    _files(tmp_path)
    if "out/model.npy" in argv:  # an input where an output would go
        (tmp_path / "out").mkdir()
        np.save(tmp_path / "out" / "model.npy", np.zeros(60))
    monkeypatch.chdir(tmp_path)
    if "--out" not in argv:
        argv = argv + ["--out", "out"]
    code, out, err = run(["invert", "--cells", "5", "4", "3", "--size", "0.1", "--height", "0.05",
                          "--data", "data.npy", *argv], capsys)
    assert code == 2 and err.count("\n") == 1 and "Traceback" not in err
    assert fragment in err
    # No folder is left behind by a failed run, and nothing in it is replaced.
    kept = ["model.npy"] if "out/model.npy" in argv else None
    assert (sorted(p.name for p in (tmp_path / "out").iterdir()) if (tmp_path / "out").exists() else None) == kept


def test_invert_on_a_terminal_prints_a_line_per_iteration_and_stops_on_sigint(tmp_path, subprocess_env, ctrl_c):
    import os
    import pty
    import select
    import signal
    mesh = gf.Mesh(30, 30, 10, 0.1, 0.1, 0.1, 0.05)
    truth = mesh.zeros()
    truth[2:5, 10:20, 10:20] = 300.0
    np.save(tmp_path / "data.npy", gf.KernelTable(mesh).forward(truth))
    # Unregularised and bounded: hundreds of steps to settle, so the signal lands mid-run.
    argv = [sys.executable, "-m", "gravity_forward", "invert", "--cells", "30", "30", "10", "--size", "0.1",
            "--height", "0.05", "--data", str(tmp_path / "data.npy"), "--noise", "0.01", "--alpha", "0", "0",
            "0", "0", "--bounds", "0", "400", "--max-iterations", "5000", "--out", str(tmp_path / "out"),
            "--no-plot"]
    master, slave = pty.openpty()
    child = subprocess.Popen(argv, env=subprocess_env, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    seen = b""
    try:
        while seen.count(b"\n") < 2:
            assert select.select([master], [], [], 60)[0], f"no progress lines from the child: {seen!r}"
            seen += os.read(master, 4096)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
        try:
            while True:
                chunk = os.read(master, 4096)
                if not chunk:
                    break
                seen += chunk
        except OSError:  # the terminal closes with the child
            pass
    finally:
        if child.poll() is None:
            child.kill()
        os.close(master)
    lines = seen.decode().splitlines()
    assert lines[0].startswith("iteration   1: chi2 ") and lines[1].startswith("iteration   2: chi2 ")
    assert child.returncode == 130 and "Traceback" not in seen.decode()
    assert lines[-1].startswith("gravity-forward: interrupted: kept the last complete iterate")
    summary = json.loads((tmp_path / "out" / "summary.json").read_text())
    assert summary["interrupted"] and summary["iterations"] >= 2
    assert sum(line.startswith("iteration") for line in lines) >= summary["iterations"]
    assert np.load(tmp_path / "out" / "model.npy").max() <= 400
    assert "interrupted by Ctrl-C" in out.decode()


def test_invert_without_matplotlib_writes_everything_but_the_pictures(tmp_path, capsys, monkeypatch,
                                                                       invert_files):
    for name in [m for m in sys.modules if m == "matplotlib" or m.startswith("matplotlib.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    out = tmp_path / "out"
    code, _, err = run(["invert", *INVERT_MESH, "--data", tmp_path / "data.npy", "--noise", invert_files[3],
                        "--out", out], capsys)
    assert code == 0 and "warning: no pictures written" in err and "python3-matplotlib" in err
    assert sorted(p.name for p in out.iterdir()) == [MANIFEST, "model.nc", "model.npy", "model.vtr",
                                                      "predicted.npy", "residual.npy", "summary.json"]


def test_invert_demo_gives_the_same_bits_in_two_interpreters(tmp_path, subprocess_env):
    models = []
    for n, threads in enumerate(["1", "4"]):
        out = tmp_path / str(n)
        result = subprocess.run([sys.executable, "-m", "gravity_forward", "invert-demo", "--cells", "24", "24",
                                 "6", "--threads", threads, "--no-plot", "--out", str(out)],
                                env=subprocess_env, capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        models.append((out / "model.npy").read_bytes())
    assert models[0] == models[1]


@pytest.mark.parametrize("command, out", [("forward", "R.NPY"), ("forward", "D.Csv"), ("table", "T.NpY")])
def test_the_file_written_is_the_file_named(tmp_path, capsys, mesh, model, command, out):
    np.save(tmp_path / "m.npy", model)
    extra = ["--model", tmp_path / "m.npy"] if command == "forward" else []
    code, stdout, err = run([command, *MESH, *extra, "--out", tmp_path / out], capsys)
    assert code == 0, err
    assert f"written to {tmp_path / out}" in stdout
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["m.npy", out])
    if command == "forward":
        code, _, err = run(["plot", tmp_path / out, *MESH, "--out", tmp_path / "map.png"], capsys)
        assert code == 0, err


# Output files under failures, interrupts and races: the file named holds the
# old content or the complete new one, never a fragment, and no temporary
# file is left behind.

def _child(argv, env, cwd, **kw):
    return subprocess.Popen([sys.executable, "-m", "gravity_forward", *map(str, argv)], env=env, cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def _catches_sigterm(pid):
    """True once the command line has set its handlers (SIGTERM among the caught signals)."""
    with open(f"/proc/{pid}/status") as f:
        caught = next(line for line in f if line.startswith("SigCgt:")).split()[1]
    return int(caught, 16) >> (signal.SIGTERM - 1) & 1 == 1


@pytest.fixture(scope="module")
def long_batch(tmp_path_factory):
    """40 models of a 300 x 300 x 1 mesh: a batch of several seconds on two threads."""
    path = tmp_path_factory.mktemp("long") / "batch.npy"
    np.save(path, np.random.default_rng(2).normal(0, 1, (40, 1, 300, 300)).astype(np.float32))
    return path


LONG = ["--cells", "300", "300", "1", "--size", "1", "--height", "1"]


def _ignore_sigint():
    signal.signal(signal.SIGINT, signal.SIG_IGN)


@pytest.mark.parametrize("command, out, started, signals, status, line", [
    ("forward", "d.npy", None, [signal.SIGINT], 130, "interrupted"),
    ("forward", "d.csv", None, [signal.SIGINT] * 3, 130, "interrupted"),
    ("forward", "d.npy", None, [signal.SIGTERM], 143, "terminated"),
    # Interrupted while the CSV of a 1199 x 1199 table is being written.
    ("table", "t.csv", None, [signal.SIGINT] * 2, 130, "interrupted"),
    ("table", "t.csv", None, [signal.SIGTERM], 143, "terminated"),
    # Started with SIGINT ignored, as a script starts a background job: a Ctrl-C
    # for the foreground job leaves it running, SIGTERM still stops it.
    ("forward", "d.npy", _ignore_sigint, [signal.SIGINT] * 2 + [signal.SIGTERM], 143, "terminated"),
], ids=["forward-ctrl-c", "forward-ctrl-c-three-times", "forward-sigterm", "table-ctrl-c-twice",
        "table-sigterm", "background-job-keeps-ctrl-c-ignored"])
def test_an_interrupt_stops_at_once_and_leaves_the_old_file(tmp_path, subprocess_env, long_batch, ctrl_c,
                                                            command, out, started, signals, status, line):
    old = tmp_path / out
    old.write_bytes(b"the previous, complete result\n")
    if command == "forward":
        argv = ["forward", *LONG, "--model", long_batch, "--out", out, "--threads", "2"]
    else:
        argv = ["table", "--cells", "600", "600", "1", "--size", "1", "--height", "100", "--out", out]
    child = _child(argv, subprocess_env, tmp_path, preexec_fn=started)
    deadline = time.monotonic() + 60
    while child.poll() is None and not _catches_sigterm(child.pid) and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.4)  # into the work: the product, or the writing of the table
    assert child.poll() is None, child.communicate()
    start = time.monotonic()
    for s in signals:
        child.send_signal(s)
        time.sleep(0.05)
    _, err = child.communicate(timeout=60)
    # The remaining work would take several seconds more.
    assert time.monotonic() - start < 2.0
    assert child.returncode == status
    assert err == f"gravity-forward: {line}\n"
    assert old.read_bytes() == b"the previous, complete result\n"
    assert [p.name for p in tmp_path.iterdir()] == [out]


@pytest.mark.parametrize("out", ["t.csv", "t.npy"])
def test_a_write_that_fails_part_way_leaves_the_old_file(tmp_path, subprocess_env, out):
    old = tmp_path / out
    old.write_bytes(b"the previous, complete result\n")
    limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))  # noqa: E731
    child = _child(["table", "--cells", "40", "40", "2", "--size", "1", "--height", "1", "--out", out],
                   subprocess_env, tmp_path, preexec_fn=limit)
    _, err = child.communicate(timeout=60)
    assert child.returncode == 2
    assert err.count("\n") == 1 and f"{out}: cannot be written (" in err
    assert old.read_bytes() == b"the previous, complete result\n"
    assert [p.name for p in tmp_path.iterdir()] == [out]


def test_writers_of_one_file_never_interleave(tmp_path, subprocess_env, capsys):
    mesh_args = ["--cells", "100", "100", "1", "--size", "1", "--height", "1"]
    rng = np.random.default_rng(3)
    expected = []
    for name in ("a", "b"):
        np.save(tmp_path / f"{name}.npy", rng.normal(0, 1, (20, 1, 100, 100)).astype(np.float32))
        code, _, err = run(["forward", *mesh_args, "--model", tmp_path / f"{name}.npy", "--out",
                            tmp_path / f"{name}.csv"], capsys)
        assert code == 0, err
        expected.append((tmp_path / f"{name}.csv").read_bytes())
    for _ in range(2):
        children = [_child(["forward", *mesh_args, "--model", f"{name}.npy", "--out", "both.csv"],
                           subprocess_env, tmp_path) for name in ("a", "b")]
        assert [c.wait(timeout=60) for c in children] == [0, 0]
        assert (tmp_path / "both.csv").read_bytes() in expected
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.csv", "a.npy", "b.csv", "b.npy", "both.csv"]


# --- files read in their own order; outputs that are one run's, in regular files only -------------

def _ubc_block(tmp_path):
    """A UBC mesh and an asymmetric block, as .den and as the same lines named .txt and .dat."""
    from gravity_forward import formats as fm
    mesh = gf.Mesh(4, 3, 5, 25.0, 25.0, 25.0, 5.0, origin=(512000.0, 7010000.0), top=1250.0, unit="m",
                   density_unit="g/cm^3")
    block = mesh.zeros()
    block[1:3, 0, 2] = 0.3   # layers 1-2 of column (x 2, y 0)
    block[3, 1:3, 0] = 0.1   # layer 3 of columns (x 0, y 1-2)
    fm.save_mesh(tmp_path / "mesh.msh", mesh)
    fm.save_model(tmp_path / "block.den", mesh, block)
    for name in ("block.txt", "block.dat"):
        (tmp_path / name).write_text((tmp_path / "block.den").read_text())
    return mesh, block


BLOCK_MESH = ["--mesh", "mesh.msh", "--height", "5"]


@pytest.mark.parametrize("argv", [
    ["forward", *BLOCK_MESH, "--model", "block.txt", "--out", "d.npy"],
    ["forward", *BLOCK_MESH, "--model", "block.dat", "--out", "d.npy"],
    ["plot", "d0.npy", *BLOCK_MESH, "--model", "block.txt", "--out", "m.png"],
    ["convert", "block.txt", "block.nc", *BLOCK_MESH],
    ["invert", *BLOCK_MESH, "--data", "d0.npy", "--noise", "1", "--reference", "block.txt", "--out", "out"],
], ids=["forward-txt", "forward-dat", "plot", "convert", "invert"])
def test_a_text_model_beside_a_ubc_mesh_is_refused_unless_its_order_is_stated(tmp_path, capsys, monkeypatch,
                                                                               argv):
    mesh, block = _ubc_block(tmp_path)
    np.save(tmp_path / "d0.npy", np.zeros(mesh.data_shape))
    monkeypatch.chdir(tmp_path)
    code, _, err = run(argv, capsys)
    assert code == 2 and "may be in UBC order" in err and "--model-order ubc or --model-order package" in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["block.dat", "block.den", "block.txt", "d0.npy",
                                                          "mesh.msh"]


def test_a_text_model_in_ubc_order_gives_the_data_of_the_ubc_file(tmp_path, capsys, monkeypatch):
    mesh, block = _ubc_block(tmp_path)
    monkeypatch.chdir(tmp_path)
    expected = gf.forward(mesh, block)
    for model, order in (("block.den", []), ("block.txt", ["--model-order", "ubc"])):
        code, _, err = run(["forward", *BLOCK_MESH, "--model", model, *order, "--out", "d.npy"], capsys)
        assert code == 0, err
        assert (bits(np.load("d.npy")) == bits(expected)).all(), model
    # Read in the other order the same numbers are another model, with a peak elsewhere: what the refusal guards.
    code, _, err = run(["forward", *BLOCK_MESH, "--model", "block.txt", "--model-order", "package", "--out",
                        "wrong.npy"], capsys)
    assert code == 0 and not np.allclose(np.load("wrong.npy"), expected, rtol=0.1)
    # A text model this package wrote says its order in its header: read so without being told.
    code, _, err = run(["convert", "block.den", "ours.txt", *BLOCK_MESH], capsys)
    assert code == 0, err
    code, _, err = run(["forward", *BLOCK_MESH, "--model", "ours.txt", "--out", "d.npy"], capsys)
    assert code == 0 and (bits(np.load("d.npy")) == bits(expected)).all(), err


@needs_netcdf
def test_invert_reads_its_reference_and_data_in_their_own_formats(tmp_path, capsys, monkeypatch):
    # A UBC reference (g/cm^3, UBC order) for an inversion in km and kg/m^3, data in netCDF. With zero data,
    # a strong smallness term and no other, the model is the reference: read in its file's order and unit.
    from gravity_forward import formats as fm
    _, block = _ubc_block(tmp_path)
    monkeypatch.chdir(tmp_path)
    mesh = gf.Mesh(4, 3, 5, 0.025, 0.025, 0.025, 0.005)
    fm.save_data("zero.nc", mesh, np.zeros(mesh.data_shape))
    code, _, err = run(["invert", "--cells", 4, 3, 5, "--size", 0.025, "--height", 0.005, "--data", "zero.nc",
                        "--noise", "1", "--reference", "block.den", "--beta", "1e6", "--alpha", "1", "0", "0",
                        "0", "--weighting", "none", "--max-iterations", "2", "--no-plot", "--out", "out"], capsys)
    assert code == 0, err
    assert np.allclose(np.load("out/model.npy"), 1000.0 * block, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("argv", [
    ["forward", *MESH, "--model", "m.npy", "--out", "PIPE"],
    ["adjoint", *MESH, "--data", "d.npy", "--out", "PIPE"],
    ["table", *MESH, "--out", "PIPE"],
    ["plot", "d.npy", *MESH, "--out", "PIPE"],
    ["convert", "m.npy", "PIPE", *MESH],
    ["invert", *MESH, "--data", "d.npy", "--noise", "1", "--out", "out"],
    ["demo", "--cells", "5", "5", "5", "--out", "out"],
], ids=["forward", "adjoint", "table", "plot", "convert", "invert", "demo"])
def test_an_output_that_is_a_named_pipe_is_refused_before_any_work(tmp_path, capsys, monkeypatch, mesh, argv):
    monkeypatch.chdir(tmp_path)
    np.save("m.npy", mesh.zeros())
    np.save("d.npy", np.zeros(mesh.data_shape))
    suffix = {"plot": ".png", "convert": ".npy", "table": ".npy"}.get(argv[0], ".npy")
    pipe = tmp_path / ("out/model.npy" if argv[0] == "invert" else "out/anomaly.csv" if argv[0] == "demo"
                       else f"pipe{suffix}")
    pipe.parent.mkdir(exist_ok=True)
    os.mkfifo(pipe)

    def no_work(*args, **kwargs):
        raise AssertionError("work started before the output was checked")
    monkeypatch.setattr(gf.KernelTable, "__init__", no_work)
    code, _, err = run([str(pipe) if a == "PIPE" else a for a in argv], capsys)
    assert code == 2 and err.count("\n") == 1 and "is a named pipe, not a regular file" in err, err
    assert stat.S_ISFIFO(os.lstat(pipe).st_mode)


def test_invert_replaces_its_whole_set_and_keeps_other_files(tmp_path, capsys, monkeypatch, invert_files):
    mesh, table, noisy, sigma = invert_files
    out = tmp_path / "out"
    argv = ["invert", *INVERT_MESH, "--data", tmp_path / "data.npy", "--noise", f"{sigma!r}", "--out", out]
    code, _, err = run(argv, capsys)
    assert code == 0, err
    (out / "notes.txt").write_text("the user's own")
    first = {p.name: p.read_bytes() for p in out.iterdir()}
    # A later run that fails while writing its pictures leaves the first run's set whole.
    from gravity_forward import inversion_plots

    def full_disk(*args, **kwargs):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(inversion_plots, "plot_model", full_disk)
    code, _, err = run(argv[:-2] + ["--beta", "0.5", "--out", out], capsys)
    assert code == 2 and "No space left on device" in err
    assert {p.name: p.read_bytes() for p in out.iterdir()} == first
    monkeypatch.undo()
    # A later run without pictures takes away those of the first: they showed another model.
    code, _, err = run(argv + ["--beta", "0.5", "--no-plot"], capsys)
    assert code == 0, err
    assert sorted(p.name for p in out.iterdir()) == [MANIFEST, "model.nc", "model.npy", "model.vtr", "notes.txt",
                                                     "predicted.npy", "residual.npy", "summary.json"]
    assert json.loads((out / "summary.json").read_text())["beta"] == 0.5


def test_demo_without_the_map_takes_away_the_map_of_an_earlier_run(tmp_path, capsys):
    code, _, err = run(["demo", "--cells", 10, 10, 5, "--out", tmp_path], capsys)
    assert code == 0 and (tmp_path / "anomaly.png").exists(), err
    code, out, err = run(["demo", "--cells", 10, 10, 5, "--out", tmp_path, "--no-plot"], capsys)
    assert code == 0, err
    assert sorted(p.name for p in tmp_path.iterdir()) == [MANIFEST, "anomaly.csv", "anomaly.npy", "model.npy"]
    assert f"wrote: {tmp_path / 'anomaly.npy'}" in out


def _huge_declarations(tmp_path):
    """Small files that each declare gigabytes: a mesh repeat, a .npy header, a netCDF variable, a VTK extent."""
    (tmp_path / "huge.msh").write_text("5 4 3\n0 0 0\n400000000*10\n4*10\n3*10\n")
    (tmp_path / "s.obs").write_text("1\n20 20 50\n")  # one station over that mesh
    with open(tmp_path / "huge.npy", "wb") as f:
        np.lib.format.write_array_header_1_0(f, {"descr": "<f4", "fortran_order": False, "shape": (40000, 40000)})
    if _importable("netCDF4"):
        import netCDF4
        with netCDF4.Dataset(tmp_path / "huge.nc", "w") as ds:
            ds.createDimension("northing", 40000)
            ds.createDimension("easting", 40000)
            ds.createVariable("g", "f4", ("northing", "easting")).units = "mGal"
    if _importable("vtkmodules"):
        from gravity_forward import formats as fm
        mesh = gf.Mesh(5, 4, 3, 1.0, 1.0, 1.0, 1.0)
        path = fm.save_model(tmp_path / "huge.vti", mesh, mesh.zeros())
        path.write_text(path.read_text().replace('Extent="0 5 0 4 0 3"', 'Extent="0 40000 0 40000 0 3"'))


ONE_MESH = ["--cells", "5", "4", "3", "--size", "1", "--height", "1"]


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's shadow memory does not fit an address-space limit")
@pytest.mark.parametrize("argv, fragment", [
    (["table", "--mesh", "huge.msh", "--height", "1", "--out", "t.npy"],
     "line 3: 400000000 cell widths east up to here; the first line gives 5"),
    (["forward", "--mesh", "huge.msh", "--model", "m.den", "--stations", "s.obs", "--out", "d.obs"],
     "line 3: 400000000 cell widths east up to here; the first line gives 5"),
    (["forward", *ONE_MESH, "--model", "huge.npy", "--out", "d.npy"],
     "declares an array of shape (40000, 40000) (6400000000 bytes) but the file holds 0 bytes"),
    pytest.param(["adjoint", *ONE_MESH, "--data", "huge.nc", "--out", "m.npy"],
                 "'g' holds 40000 x 40000 points (northing x easting); the 5 x 4 mesh has", marks=needs_netcdf),
    pytest.param(["convert", "huge.vti", "m.npy"], "its extent of 40000 x 40000 x 3 cells declares",
                 marks=needs_vtk),
], ids=["mesh-repeat", "tensor-mesh-repeat", "npy-header", "netcdf-variable", "vtk-extent"])
def test_a_small_file_declaring_gigabytes_is_refused_before_they_are_allocated(tmp_path, subprocess_env, argv,
                                                                                fragment):
    # Under an address-space limit far below what each declares: allocating first would be "out of memory".
    import resource
    _huge_declarations(tmp_path)
    limit = 3 << 30
    result = subprocess.run([sys.executable, "-m", "gravity_forward", *argv], cwd=tmp_path,
                            env=dict(subprocess_env, OPENBLAS_NUM_THREADS="1"), capture_output=True, text=True,
                            timeout=60, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
    assert result.returncode == 2 and result.stderr.count("\n") == 1, result.stderr
    assert fragment in result.stderr


@pytest.mark.parametrize("values, options, warned", [
    (400.0, [], True),                                    # kg/m^3 values read as the UBC file's g/cm^3
    (400.0, ["--no-density-check"], False),
    (400.0, ["--density-unit", "kg/m3"], False),          # the unit said, in another spelling
    (-5.5, [], True),
    (2.67, [], False),
    (6000.0, ["--density-unit", "kg/m^3"], True),        # kg/m^3 said, still beyond any rock's
])
def test_density_contrasts_beyond_any_rocks_warn_of_the_unit_mix_up(tmp_path, capsys, values, options, warned):
    (tmp_path / "mesh.msh").write_text("5 4 3\n0 0 0\n5*100\n4*200\n3*150\n")
    (tmp_path / "model.den").write_text(f"{values}\n" * 60)
    code, out, err = run(["forward", "--mesh", tmp_path / "mesh.msh", "--height", "10", "--model",
                          tmp_path / "model.den", "--out", tmp_path / "d.npy", *options], capsys)
    assert code == 0 and (tmp_path / "d.npy").exists()
    unit = "kg/m^3" if "kg/m^3" in options else "g/cm^3"
    if warned:
        assert err.count("\n") == 1 and err.startswith("gravity-forward: warning: ")
        assert f"model.den: density contrasts up to {abs(values):g} {unit}, beyond any rock's" in err
        assert ("the values look like kg/m^3" in err and "--density-unit kg/m^3" in err) == (unit == "g/cm^3")
        assert "--no-density-check silences this" in err
    else:
        assert err == ""
    expected = gf.forward(gf.Mesh(5, 4, 3, 100, 200, 150, 10, unit="m", density_unit="g/cm^3"),
                          np.full((3, 4, 5), values / (1000 if {"kg/m3", "kg/m^3"} & set(options) else 1),
                                  np.float32))
    assert np.allclose(np.load(tmp_path / "d.npy"), expected, rtol=1e-6)


@pytest.mark.parametrize("spelling, canonical", [("kg/m3", "kg/m^3"), ("kg/m³", "kg/m^3"), ("g/cc", "g/cm^3"),
                                                 ("G/CM3", "g/cm^3")])
def test_the_command_line_takes_every_density_unit_spelling_of_mesh(tmp_path, capsys, spelling, canonical):
    model = np.full((3, 4, 5), 0.3, np.float32)
    np.save(tmp_path / "m.npy", model)
    code, _, err = run(["forward", *MESH, "--model", tmp_path / "m.npy", "--out", tmp_path / "d.npy",
                        "--density-unit", spelling], capsys)
    assert code == 0 and err == ""
    mesh = gf.Mesh(5, 4, 3, 0.1, 0.2, 0.15, 0.05, density_unit=spelling)
    assert mesh.density_unit == canonical
    assert (bits(np.load(tmp_path / "d.npy")) == bits(gf.forward(mesh, model))).all()


def test_forward_prints_the_data_range_with_where_each_end_is(tmp_path, capsys):
    model = np.zeros((3, 4, 5), np.float32)
    model[0, 1, 3], model[2, 3, 0] = 200.0, -400.0
    np.save(tmp_path / "m.npy", np.stack([model, -model]))
    code, out, _ = run(["forward", *MESH, "--origin", "10", "20", "--model", tmp_path / "m.npy",
                        "--out", tmp_path / "d.npy"], capsys)
    assert code == 0
    data = np.load(tmp_path / "d.npy")
    line = out.splitlines()[-1]
    mesh = gf.Mesh(5, 4, 3, 0.1, 0.2, 0.15, 0.05, origin=(10, 20))
    for word, index in (("min", np.argmin(data)), ("max", np.argmax(data))):
        n, oy, ox = np.unravel_index(int(index), data.shape)
        assert (f"{word} {data[n, oy, ox]:.6g} mGal (model {n}, column x {ox}, y {oy}; "
                f"x = {mesh.x[ox]:.10g} km, y = {mesh.y[oy]:.10g} km)") in line, line


@pytest.mark.parametrize("values, index", [
    ([1.0, 3.0, 3.0 * (1 + 1e-12), 2.0], 1),      # tied to within rounding: the first in index order
    ([1.0, 3.0, 3.0 * (1 + 1e-6), 2.0], 2),       # a real difference
    ([np.nan, -2.0, -2.0 * (1 - 1e-12)], 1),      # NaN left out; the tie taken from the size
    ([1.0, np.inf, np.inf], 1), ([0.0, 0.0], 0), ([np.nan, np.nan], -1),
])
def test_the_named_peak_does_not_move_with_the_last_bits(values, index):
    # Printed summaries and pictures name this cell on every machine and vector width.
    from gravity_forward.core import peak_index
    assert peak_index(np.array(values)) == index


def test_own_warnings_print_as_the_commands_and_others_as_python_prints_them(capsys, monkeypatch):
    import warnings

    def noisy(request):
        warnings.warn("the kernel table has 3 infinite entries", gf.NonFiniteTableWarning)
        warnings.warn("a dependency's remark", UserWarning)
        warnings.warn("path is deprecated", DeprecationWarning)
        return 0
    monkeypatch.setattr(cli, "handler_of", lambda command: noisy)
    code, out, err = run(["info"], capsys)
    lines = err.splitlines()
    assert code == 0 and len(lines) == 2, err
    assert lines[0] == "gravity-forward: warning: the kernel table has 3 infinite entries"
    assert lines[1].endswith("UserWarning: a dependency's remark") and "gravity-forward" not in lines[1]
    assert "deprecated" not in err


def test_each_subcommand_is_read_once_into_a_frozen_typed_request():
    from gravity_forward.cli import build_parser, request_of
    from gravity_forward.cli import requests as rq
    parse = build_parser().parse_args
    grid = ["--cells", "5", "4", "3", "--size", "0.1", "--height", "0.05"]
    req = request_of(parse(["forward", *grid, "--model", "m.npy", "--out", "d.npy", "--components", "gzz", "gz",
                            "--gravitational-constant", "6.67384e-11", "--threads", "2", "--matrix", "never"]))
    assert isinstance(req, rq.ForwardRequest) and req.mesh == rq.MeshSpec(cells=(5, 4, 3), size=(0.1,), height=0.05)
    assert req.products == rq.Products(gravitational_constant=6.67384e-11, threads=2, matrix="never",
                                       components=("gzz", "gz"))
    assert req.air == rq.Air() and req.cluster == rq.Cluster() and req.model == Path("m.npy")
    with pytest.raises(AttributeError):
        req.out = Path("other.npy")
    inv = request_of(parse(["invert", *grid, "--data", "d.npy", "--noise", "2%", "0.01", "--out", "o",
                            "--air", "-100", "--active-rule", "centre", "--depth-z0", "12.5", "--replace",
                            "--gravitational-constant", "CODATA2010"]))
    assert isinstance(inv, rq.InvertRequest) and inv.noise == (0.02, 0.01) and inv.replace
    assert inv.air == rq.Air(air=-100.0, active_rule="centre") and inv.inversion.depth_z0 == 12.5
    assert inv.products.gravitational_constant == "codata2010" and inv.inversion.alpha == (1, 1, 1, 1)
    minimal = {"demo": [], "adjoint": [*grid, "--data", "d.npy", "--out", "m.npy"], "table": [*grid, "--out", "t.npy"],
               "plot": ["d.nc", "--out", "m.png"], "convert": ["a.den", "b.vtr"], "info": [], "invert-demo": []}
    for command, argv in minimal.items():
        request = request_of(parse([command, *argv]))
        assert rq.is_request(type(request)) and type(request).__name__.endswith("Request"), command


def test_the_parser_offers_the_librarys_names_and_loads_no_numpy(subprocess_env):
    from gravity_forward import formats, operators
    from gravity_forward._inversion_names import METHODS
    from gravity_forward.cli import names
    from gravity_forward.operators.regular.table import KERNELS
    assert names.KERNELS == KERNELS and names.PRODUCT_METHODS == operators.METHODS
    assert names.FFT_CROSSOVER == operators.FFT_CROSSOVER and names.MODEL_ORDERS == formats.MODEL_ORDERS
    assert names.INVERSION_METHODS == METHODS
    from gravity_forward.cli.options import G_PLAUSIBLE
    from gravity_forward.operators import constants
    assert names.GRAVITATIONAL_CONSTANT_NAMES == tuple(constants.GRAVITATIONAL_CONSTANTS)
    assert G_PLAUSIBLE == constants._PLAUSIBLE
    code = ("import sys\nfrom gravity_forward.cli import build_parser\nbuild_parser()\n"
            "print(sorted(m for m in sys.modules if m.split('.')[0] in ('numpy', 'scipy')))")
    loaded = subprocess.run([sys.executable, "-c", code], env=subprocess_env, capture_output=True, text=True)
    assert loaded.stdout.strip() == "[]", loaded.stderr


def test_an_output_set_replaces_a_file_it_did_not_write_only_with_replace(tmp_path, capsys):
    (tmp_path / "anomaly.png").write_bytes(b"the user's own picture")
    argv = ["demo", "--cells", 10, 10, 5, "--out", tmp_path, "--no-plot"]
    code, _, err = run(argv, capsys)
    assert code == 2 and "anomaly.png" in err and "--replace" in err
    assert (tmp_path / "anomaly.png").read_bytes() == b"the user's own picture"
    assert not (tmp_path / "anomaly.npy").exists()
    code, _, err = run(argv + ["--replace"], capsys)
    assert code == 0 and not (tmp_path / "anomaly.png").exists(), err   # a member this run did not write


@pytest.mark.parametrize("given, value", [("codata2010", 6.67384e-11), ("CODATA2018", 6.67430e-11),
                                          ("6.672e-11", 6.672e-11)])
def test_any_gravitational_constant_scales_the_data_and_is_named(tmp_path, capsys, given, value):
    model = np.zeros((3, 4, 5))
    model[1, 1:3, 1:4] = 300.0
    np.save(tmp_path / "m.npy", model)
    base = ["forward", *MESH, "--model", tmp_path / "m.npy"]
    assert run(base + ["--out", tmp_path / "lib.npy"], capsys)[0] == 0
    code, out, err = run(base + ["--out", tmp_path / "g.npy", "--gravitational-constant", given], capsys)
    assert code == 0, err
    assert f"G = {value!r} m^3 kg^-1 s^-2" in out.splitlines()[0]
    ratio = np.load(tmp_path / "g.npy").astype(float) / np.load(tmp_path / "lib.npy")   # .npy data: float32
    assert np.allclose(ratio, value / 6.67e-11, rtol=3e-7, atol=0)


@pytest.mark.parametrize("argv, threads", [
    (["forward", "--threads", "4"], "1"),           # never calls BLAS: no OpenBLAS thread per core
    (["demo"], "1"), ([], "1"),
    (["invert", "--mesh", "m.msh"], ""),            # the matrix's products by BLAS: every core,
    (["invert", "--threads", "6"], ""),             # whatever --threads, whose count BLAS's bits follow
])
def test_blas_gets_every_core_for_invert_and_one_thread_elsewhere(argv, threads):
    from gravity_forward.runtime.threads import blas_threads_for
    assert blas_threads_for(argv) == threads
