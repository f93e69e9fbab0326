"""Inputs as a careless or hostile user gives them: pipes, devices, folders and sparse files where a file
goes, files whose lines or names mislead the format table. Each is refused with one line, or read as
what it is; none hangs, allocates without bound or is read as something else."""

import os
import warnings
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward import formats as fm
from gravity_forward.formats import _common

MESH = "2 2 2\n0 0 0\n2*1\n2*1\n2*1\n"


@pytest.fixture
def tensor(tmp_path):
    path = tmp_path / "m.msh"
    path.write_text(MESH)
    return fm.read(path, "mesh")


def _read_in_child(path, kind, env):
    """Read ``path`` in a child interpreter that is stopped if it waits (a pipe with no writer would)."""
    code = ("import sys, gravity_forward.formats as fm, gravity_forward.formats.arrays\n"
            "from gravity_forward.meshes import TensorMesh\n"
            "mesh = TensorMesh([1, 1], [1, 1], [1, 1])\n"
            "calls = {'read': lambda: fm.read(sys.argv[1], sys.argv[2], mesh=mesh),\n"
            "         'order': lambda: fm.declared_model_order(sys.argv[1]),\n"
            "         'npy': lambda: fm.arrays.load_npy(sys.argv[1])}\n"
            "try:\n"
            "    calls[sys.argv[3]]()\n"
            "except Exception as exc:\n"
            "    print(type(exc).__name__, exc)\n")
    how = "read" if kind in fm.KINDS else kind
    return subprocess.run([sys.executable, "-c", code, str(path), kind, how], env=env, capture_output=True,
                          text=True, timeout=60)


@pytest.mark.parametrize("kind", ["mesh", "model", "stations", "order", "npy"])
def test_a_named_pipe_is_refused_without_waiting_for_a_writer(tmp_path, subprocess_env, kind):
    fifo = tmp_path / "model.den"
    os.mkfifo(fifo)
    result = _read_in_child(fifo, kind, subprocess_env)
    if kind == "order":  # a question, not a read: no answer, and no wait
        assert result.returncode == 0 and result.stdout == "", result
    else:
        assert "is a named pipe, not a regular file" in result.stdout, result


@pytest.mark.parametrize("device", ["/dev/zero", "/dev/urandom", "/dev/null"])
@pytest.mark.parametrize("kind", ["mesh", "model", "stations", "active_cells", "topography"])
def test_a_device_is_refused_before_anything_is_read(tensor, device, kind):
    if not os.path.exists(device):
        pytest.skip(f"{device} is not on this machine")
    with pytest.raises(gf.InvalidInputError, match="is a character device, not a regular file"):
        fm.read(device, kind, mesh=tensor)


def test_a_sparse_file_of_nul_bytes_is_refused_from_its_first_bytes(tmp_path, tensor):
    path = tmp_path / "model.den"
    with open(path, "wb") as f:
        f.truncate(256 << 20)  # no disk, but a quarter GiB (and its copies) for a reader that takes it all
    with pytest.raises(gf.InvalidInputError, match="not a text file .it holds NUL bytes."):
        fm.read(path, "model", mesh=tensor)


def test_a_text_file_larger_than_the_memory_can_read_is_refused_before_reading(tmp_path, tensor, monkeypatch):
    path = tmp_path / "model.den"
    path.write_text("1\n" * 8)
    import gravity_forward.operators as ops
    monkeypatch.setattr(ops, "available_memory", lambda: 100)
    with pytest.raises(gf.InsufficientMemoryError, match="a text file of 16 bytes needs about"):
        fm.read(path, "model", mesh=tensor)


@pytest.mark.parametrize("text", ["\ufeff1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n", "1\r2\r3\r4\r5\r6\r7\r8\r"])
def test_crlf_and_cr_lines_and_a_byte_order_mark_read_as_plain_lines(tmp_path, tensor, text):
    path = tmp_path / "model.den"
    path.write_bytes(text.encode("utf-8"))
    values, _ = fm.read(path, "model", mesh=tensor)
    assert sorted(values.ravel().tolist()) == [float(k) for k in range(1, 9)]


# The suffix decides where the content cannot: a UBC model of several values a line is still in UBC
# order and g/cm^3 (not a text model in cell index order), a GG3D file without its header is refused
# (not GRAV3D gz with the second component as its uncertainty).
@pytest.mark.parametrize("name, text", [
    ("model.den", "1 2 3 4\n5 6 7 8\n"),        # four a line: also the shape of GRAV3D rows
    ("model.mod", "1 2 3 4 5\n6 7 8\n"),
    ("model.den", "1 2\n3 4\n5 6\n7 8\n"),
    ("model.den", "1 2 3 4 5 6 7 8\n"),
])
def test_a_ubc_model_of_several_values_a_line_is_read_in_ubc_order(tmp_path, tensor, name, text):
    path = tmp_path / name
    path.write_text(text)
    values, _ = fm.read(path, "model", mesh=tensor)
    # UBC order: down each column first, then east, then north; layer 0 is the top.
    assert values[:, 0, 0].tolist() == [1.0, 2.0] and values[:, 0, 1].tolist() == [3.0, 4.0]
    assert values[:, 1, 0].tolist() == [5.0, 6.0]
    assert not fm.is_text_model(path)
    regular = gf.Mesh(2, 2, 2, 1, 1, 1, height=1)
    got, mesh = fm.load_model(path, regular)
    assert mesh.density_unit == "g/cm^3" and got[:, 0, 1].tolist() == [3.0, 4.0]


@pytest.mark.parametrize("text", ["2\n0 0 1 1 2\n1 1 1 3 4\n", "0 0 1 1 2\n1 1 1 3 4\n", "1\n0 0 1 5\n"])
def test_a_gg3d_file_without_its_header_is_refused_not_read_as_gravity(tmp_path, text):
    path = tmp_path / "survey.gg"
    path.write_text(text)
    with pytest.raises(gf.InvalidInputError, match="expected the 'datacomp=' header"):
        fm.read(path, "stations")
    renamed = tmp_path / "survey.obs"  # the same lines named as GRAV3D points are GRAV3D points
    renamed.write_text(text)
    assert fm.read(renamed, "stations").components == ("gz",)


try:
    import netCDF4
    import xarray  # noqa: F401
except ImportError:  # pragma: no cover
    netCDF4 = None
needs_netcdf = pytest.mark.skipif(netCDF4 is None, reason="python3-netcdf4 and python3-xarray are not installed")


def _tensor_netcdf(path, *, units=("m", "m", "m"), values=None):
    """A tensor mesh's model as another program writes it: faces as *_edges, each with its units."""
    faces = {"easting": [10.0, 11.0, 13.0], "northing": [20.0, 21.0, 22.0, 25.0], "elevation": [5.0, 4.0, 3.0]}
    with netCDF4.Dataset(path, "w") as ds:
        for (dim, f), unit in zip(faces.items(), units):
            ds.createDimension(dim, len(f) - 1)
            ds.createDimension(f"{dim}_face", len(f))
            v = ds.createVariable(f"{dim}_edges", "f8", (f"{dim}_face",))
            v[:] = f
            v.units = unit
        v = ds.createVariable("density", "f8", ("elevation", "northing", "easting"))
        v[...] = np.arange(12.0).reshape(2, 3, 2) if values is None else values
        v.units = "g/cm^3"
    return path


@needs_netcdf
def test_a_tensor_netcdf_model_takes_each_axis_in_its_own_units(tmp_path):
    _, mesh = fm.read(_tensor_netcdf(tmp_path / "m.nc", units=("m", "km", "m")), "model")
    np.testing.assert_array_equal(mesh.hy, [1000.0, 1000.0, 3000.0])
    assert mesh.unit == "m" and mesh.origin[1] == 20000.0 and mesh.hx.tolist() == [1.0, 2.0]
    with pytest.raises(gf.InvalidInputError, match="'northing_edges' are in 'ft'"):
        fm.read(_tensor_netcdf(tmp_path / "ft.nc", units=("m", "ft", "m")), "model")


@needs_netcdf
def test_netcdf_cells_holding_the_fill_value_are_refused_not_read_as_densities(tmp_path):
    values = np.arange(12.0).reshape(2, 3, 2)
    values[1, 2, 0] = netCDF4.default_fillvals["f8"]  # a cell never written
    with pytest.raises(gf.InvalidInputError, match=r"'density' at \(1, 2, 0\) is the file's fill value"):
        fm.read(_tensor_netcdf(tmp_path / "t.nc", values=values), "model")
    regular = gf.Mesh(2, 2, 2, 1, 1, 1, height=1)
    fm.save_model(tmp_path / "r.nc", regular, np.ones(regular.model_shape, np.float32))
    with netCDF4.Dataset(tmp_path / "r.nc", "r") as ds:
        image = {name: (var.dimensions, var[...], {k: var.getncattr(k) for k in var.ncattrs()})
                 for name, var in ds.variables.items()}
        dims = {name: len(d) for name, d in ds.dimensions.items()}
        glob = {k: ds.getncattr(k) for k in ds.ncattrs()}
    with netCDF4.Dataset(tmp_path / "cut.nc", "w") as ds:  # the same file with one density unwritten
        for name, n in dims.items():
            ds.createDimension(name, n)
        for name, (d, v, attrs) in image.items():
            var = ds.createVariable(name, v.dtype, d)
            if name != "density":
                var[...] = v
            else:
                var[...] = np.where(np.arange(v.size).reshape(v.shape) == 3, var[...].fill_value, v)
            var.setncatts(attrs)
        ds.setncatts(glob)
    with pytest.raises(gf.InvalidInputError, match="'density' at .* is the file's fill value"):
        fm.load_model(tmp_path / "cut.nc")


@pytest.mark.parametrize("name", ["survey.loc", "survey.dat", "survey.obs"])
def test_station_points_of_whole_numbers_without_a_count_line_are_not_taken_for_a_mesh(tmp_path, name):
    """Three whole numbers, then three numbers a line, is also how a mesh begins; a file that ends before
    its widths add up to its counts is points (UTM stations were refused as "a UBC-GIF mesh")."""
    path = tmp_path / name
    path.write_text("512000 7120000 1500\n512100 7120000 1510\n512200 7120000 1520\n")
    obs = fm.read(path, "stations")
    assert obs.points[:, 0].tolist() == [512000.0, 512100.0, 512200.0] and obs.data is None
    mesh = tmp_path / "m.msh"  # a mesh cut short is still a mesh, whose reader names the fault
    mesh.write_text("2 2 2\n0 0 0\n1 1\n1 1\n")
    with pytest.raises(gf.InvalidInputError, match="ends after 0 of the 2 cell widths vertical"):
        fm.read(mesh, "mesh")


def test_the_ubc_marker_stays_air_beside_another_marker(tmp_path, tensor):
    """A model with -100 air and a few -99999 cells, read with air=-100: both are air, as the air rule
    makes them (the reader took -99999 for a density, the forward's air rule for air)."""
    values = ["0.5"] * 8
    values[1], values[6] = "-100", "-99999"
    path = tmp_path / "old.den"
    path.write_text("\n".join(values) + "\n")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got, _ = fm.read(path, "model", mesh=tensor, air=-100)
    assert np.count_nonzero(np.isnan(got)) == 2
    regular = gf.Mesh(2, 2, 2, 1, 1, 1, height=1)
    with pytest.raises(gf.InvalidInputError, match="line 2: -100 marks an inactive"):
        fm.load_model(path, regular, air=-100)


def test_a_text_model_is_read_in_the_unit_and_for_the_cells_its_header_states(tmp_path):
    """The header this package writes names the unit and the counts; read on a mesh of another density
    unit the values were taken in that unit (1000x off), on a mesh of other counts reshaped."""
    from gravity_forward.meshes import TensorMesh
    grams = TensorMesh([1, 1], [1, 1], [1, 1], density_unit="g/cm^3")
    path = fm.write(tmp_path / "m.txt", "model", np.full(grams.shape, 0.5), mesh=grams)
    kilos = TensorMesh([1, 1], [1, 1], [1, 1], density_unit="kg/m^3")
    np.testing.assert_array_equal(fm.read(path, "model", mesh=kilos)[0], 500.0)
    regular = gf.Mesh(2, 2, 2, 1, 1, 1, height=1, density_unit="kg/m^3")
    fm.save_model(tmp_path / "r.txt", regular.replace(density_unit="g/cm^3"), np.full(regular.model_shape, 0.5))
    values, mesh = fm.load_model(tmp_path / "r.txt", regular)
    assert mesh.density_unit == "g/cm^3" and values.ravel()[0] == np.float32(0.5)
    with pytest.raises(gf.InvalidInputError, match="its header states its values are in g/cm\\^3, not kg/m\\^3"):
        fm.load_model(tmp_path / "r.txt", regular, density_unit="kg/m^3")
    for other in (TensorMesh([1, 1, 1, 1], [1, 1], [1], density_unit="g/cm^3"),
                  gf.Mesh(4, 1, 2, 1, 1, 1, height=1)):
        with pytest.raises(gf.InvalidInputError, match="its header says it holds 2 x 2 x 2 cells"):
            fm.load_model(path, other) if isinstance(other, gf.Mesh) else fm.read(path, "model", mesh=other)
