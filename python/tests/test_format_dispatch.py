"""The format table as every loader meets it: files recognised by content whatever their names, refused
naming what they hold, air markers, active cells, GG3D tensors in their own frame, tensor meshes in
every writer, and readers that bound what a file declares."""

import dataclasses
import re
import shutil
import warnings
from pathlib import Path

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward import formats as fm
from gravity_forward import survey as sv
from gravity_forward.formats import table

REAL = Path("/work/shared/data/real")
needs_real = pytest.mark.skipif(not (REAL / "Pred0.dat").exists(), reason="the real UBC-GIF files are not here")
try:
    import netCDF4
    import xarray  # noqa: F401
    HAVE_NETCDF = True
except ImportError:  # pragma: no cover
    HAVE_NETCDF = False
needs_netcdf = pytest.mark.skipif(not HAVE_NETCDF, reason="python3-netcdf4 and python3-xarray are not installed")

MESH = "! a padded mesh\n4 3 2\n100 200 50\n2*5 10 20\n3*10\n5 15\n"


def _write(path, text, encoding="utf-8"):
    path.write_text(text, encoding=encoding)
    return path


@pytest.fixture
def mesh(tmp_path):
    return fm.read(_write(tmp_path / "m.msh", MESH), "mesh")


# Files as the field names them.
@needs_real
def test_real_files_are_read_as_named_and_renamed(tmp_path):
    obs = fm.read(REAL / "Pred0.dat", "stations")
    assert obs.points.shape == (616, 3) and obs.components == ("gz",)
    assert obs.points[0].tolist() == [105.0, 155.0, 240.8312] and obs.data[0] == 6.030008e-04
    assert np.all(obs.uncertainty == 2e-3)
    padded = fm.read(REAL / "Mesh_10m.msh", "mesh")
    assert padded.hx.tolist() == [50, 30, 20] + [10] * 41 + [20, 30, 50] and padded.hz.tolist()[-4:] == [10, 20, 30, 50]
    craig = fm.read(REAL / "craig_chile.msh", "mesh")
    assert craig.shape == (40, 69, 69) and craig.origin == (355000.0, 5999000.0) and craig.top == 3000.0
    lp, _ = fm.read(REAL / "Lpout.mod", "model", mesh=craig)
    assert lp.dtype == np.float64 and np.count_nonzero(np.isnan(lp)) == 30735
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        den, _ = fm.read(REAL / "SimPEG_inv_l2l2.den", "model", mesh=padded, air=-100)
    assert np.count_nonzero(np.isnan(den)) == 13469 and np.nanmin(den) > -1
    # The air of this file sits above the ground: every column's air cells are its top ones.
    air = np.isnan(den)
    assert (np.cumsum(~air, axis=0)[air] == 0).all()
    topo = fm.read(REAL / "Gaussian.topo", "topography")
    assert topo.shape == (21609, 3) and topo[0].tolist() == [625.0, 330.0, 179.752075195]
    # Renamed to what other projects call them, they read the same.
    for name in ("obs.grv", "obs.loc", "obs.pre", "obs.txt", "obs"):
        shutil.copy(REAL / "Pred0.dat", tmp_path / name)
        assert np.array_equal(fm.read(tmp_path / name, "stations").data, obs.data), name
    for name in ("mesh.txt", "mesh.mesh", "mesh"):
        shutil.copy(REAL / "Mesh_10m.msh", tmp_path / name)
        assert fm.read(tmp_path / name, "mesh") == padded, name
    # GRAV3D observations without their count line.
    lines = (REAL / "Pred0.dat").read_text().splitlines()
    _write(tmp_path / "nocount.obs", "\n".join(lines[1:]) + "\n")
    assert np.array_equal(fm.read(tmp_path / "nocount.obs", "stations").points, obs.points)


def test_files_by_content_whatever_their_suffix(tmp_path, mesh):
    model = np.arange(mesh.n_cells, dtype=float).reshape(mesh.shape) / 100
    fm.write_tensor_model(tmp_path / "model.den", mesh, model)
    for name in ("model.mod", "model.dat", "model.txt"):
        shutil.copy(tmp_path / "model.den", tmp_path / name)
    got, _ = fm.read(tmp_path / "model.mod", "model", mesh=mesh)
    assert np.array_equal(got, model)
    # A text model whose order the suffix does not say is in cell index order unless told it is UBC's.
    for name in ("model.dat", "model.txt"):
        assert np.array_equal(fm.read(tmp_path / name, "model", mesh=mesh, order="ubc")[0], model)
        assert np.array_equal(fm.read(tmp_path / name, "model", mesh=mesh)[0].ravel(),
                              model.transpose(1, 2, 0).ravel())
    _write(tmp_path / "counted.txt", "2\n105 205 60 0.5\n110 210 61 0.7\n")
    assert fm.read(tmp_path / "counted.txt", "stations").data.tolist() == [0.5, 0.7]
    # Four numbers a line without a count: GRAV3D points, or a text model of one model a line; the
    # suffix, else the kind asked for, decides.
    rows = "105 205 60 0.5\n110 210 61 0.7\n"
    one = gf.Mesh(2, 1, 2, 1, 1, 1, 1, unit="m")
    assert fm.read(_write(tmp_path / "rows.txt", rows), "model", mesh=one, batch=True)[0].shape == (2, 2, 1, 2)
    assert fm.read(tmp_path / "rows.txt", "stations").data.tolist() == [0.5, 0.7]
    assert fm.read(_write(tmp_path / "rows.dat", rows), "stations").data.tolist() == [0.5, 0.7]
    _write(tmp_path / "stations.dat", "easting,northing,elevation,gz\n1,2,3,0.5\n")
    assert fm.read(tmp_path / "stations.dat", "stations").data.tolist() == [0.5]
    # A count line, then x y z: topography or stations, under a name of no format.
    _write(tmp_path / "ground.xyz", "3\n100 200 50\n120 200 51\n100 230 52\n")
    assert fm.read(tmp_path / "ground.xyz", "topography")[:, 2].tolist() == [50, 51, 52]
    assert fm.read(tmp_path / "ground.xyz", "stations").data is None


@needs_netcdf
def test_a_netcdf_file_under_another_name_is_read_by_its_content(tmp_path):
    obs = fm.Observations(np.array([[1.0, 2, 3], [4, 5, 6]]), np.array([0.5, 0.7]), None, ("gz",))
    fm.write(tmp_path / "s.nc", "stations", obs)
    for name in ("s.dat", "s.grd", "s"):
        shutil.copy(tmp_path / "s.nc", tmp_path / name)
        assert fm.read(tmp_path / name, "stations").data.tolist() == [0.5, 0.7], name


GMSH = "$MeshFormat\n4.1 0 8\n$EndMeshFormat\n$Nodes\n1 1 1 1\n$EndNodes\n"
GG3D = "datacomp=xx,xy,xz,yy,yz,zz\n1\n0 0 10 1 2 3 4 5 6\n"


@pytest.mark.parametrize("name, text, kind, message", [
    ("gmsh.msh", GMSH, "mesh", "holds a gmsh mesh"),
    ("survey.gg", GG3D, "data", "holds gravity gradiometry data"),
    ("survey.dat", GG3D, "model", "holds gravity gradiometry data"),
    ("model.den", "0\n1\n2\n", "data", "holds one value per cell"),
    ("model.den", "0\n1\n2\n", "stations", "holds one value per cell"),
    ("mesh.msh", MESH, "model", "holds a UBC-GIF mesh: give it as the mesh"),
    ("mesh.txt", MESH, "stations", "holds a UBC-GIF mesh"),
    ("data.obs", "1\n1 2 3 0.5\n", "model", "holds GRAV3D points"),
    ("topo.topo", "1\n1 2 3\n", "mesh", "holds GRAV3D points"),
])
def test_a_file_of_another_kind_is_refused_naming_what_it_holds(tmp_path, mesh, name, text, kind, message):
    path = _write(tmp_path / name, text)
    with pytest.raises(gf.InvalidInputError, match=message):
        fm.read(path, kind, mesh=mesh)


def test_every_loader_goes_through_the_table(tmp_path, monkeypatch, mesh):
    """Rewire one record's readers: the loaders of every name follow the table, not a copy of it."""
    obs = _write(tmp_path / "s.obs", "2\n105 205 60 0.5\n110 210 61 0.7\n")
    grid = gf.Mesh(2, 1, 1, 10, 10, 10, 5, unit="m", density_unit="g/cm^3")
    fm.write_obs(tmp_path / "grid.obs", grid, np.array([[1.0, 2.0]]))
    assert fm.read_observations(obs).data.tolist() == [0.5, 0.7]
    records = list(table.FORMATS)
    k = next(i for i, r in enumerate(records) if r.name == "grav3d")
    records[k] = dataclasses.replace(records[k], readers={"stations": "formats._kinds:csv_stations",
                                                          "data": "formats._kinds:netcdf_data"})
    monkeypatch.setattr(table, "FORMATS", tuple(records))
    for call in (lambda: fm.read_observations(obs), lambda: sv.read_stations(obs), lambda: fm.read(obs, "stations")):
        with pytest.raises(gf.InvalidInputError, match="column '2' is not one of easting"):
            call()
    with pytest.raises(gf.InvalidInputError, match="not a readable netCDF file"):
        fm.load_data(tmp_path / "grid.obs", grid)
    # A record with no reader of a kind refuses it, however the file is named.
    records[k] = dataclasses.replace(records[k], readers={})
    monkeypatch.setattr(table, "FORMATS", tuple(records))
    with pytest.raises(gf.InvalidInputError, match=r"holds GRAV3D points \(.*\), which this package does not read"):
        fm.read_observations(obs)


# Stations, data and uncertainty columns.
def test_csv_columns_are_taken_by_their_names(tmp_path):
    path = _write(tmp_path / "s.csv", "Northing, elevation ,Easting,sigma,GZ\n200,50,100,0.01,0.5\n201,51,101,0.02,0.7\n")
    obs = fm.read(path, "stations")
    assert obs.points.tolist() == [[100, 200, 50], [101, 201, 51]]
    assert obs.data.tolist() == [0.5, 0.7] and obs.uncertainty.tolist() == [0.01, 0.02]
    # A column per component, each with its sigma, in any order; written back named by component.
    path = _write(tmp_path / "t.csv", "gzz,x,sigma_gzz,y,gz,z,sigma_gz\n5,1,0.5,2,0.1,3,0.01\n")
    obs = fm.read(path, "stations")
    assert obs.components == ("gzz", "gz") and obs.data.tolist() == [[5, 0.1]]
    assert obs.uncertainty.tolist() == [[0.5, 0.01]] and obs.points.tolist() == [[1, 2, 3]]
    fm.write(tmp_path / "back.csv", "stations", obs)
    assert (tmp_path / "back.csv").read_text().splitlines()[0] == \
        "easting,northing,elevation,gzz,gz,sigma_gzz,sigma_gz"
    back = fm.read(tmp_path / "back.csv", "stations")
    assert back.components == obs.components and np.array_equal(back.data, obs.data)
    assert np.array_equal(back.uncertainty, obs.uncertainty) and np.array_equal(back.points, obs.points)


def test_several_components_are_written_a_row_per_station_from_either_layout(tmp_path):
    # The operators give (k, n), a row per component; files hold a row per station. Both layouts
    # write the same file, and a flat array of several components, which cannot say its order, is refused.
    points, comps = [[0.0, 0, 1], [1, 0, 1], [2, 0, 1]], ("gz", "gzz")
    by_component = np.array([[0.1, 0.2, 0.3], [5.0, 6.0, 7.0]])
    for name, data in (("k_n.csv", by_component), ("n_k.csv", by_component.T)):
        fm.write(tmp_path / name, "stations", points, data=data, components=comps)
        assert fm.read(tmp_path / name, "stations").data.tolist() == by_component.T.tolist()
    with pytest.raises(gf.InvalidInputError, match=r"expected \(2, 3\)"):
        fm.write(tmp_path / "flat.csv", "stations", points, data=by_component.ravel(), components=comps)


@pytest.mark.parametrize("name, make, message", [
    ("nan.npy", lambda p: np.save(p, np.array([[1.0, 2, 3, 0.5], [1, 2, 4, np.nan]])), "station 2 has a datum"),
    ("inf.npy", lambda p: np.save(p, np.array([[1.0, 2, 3, np.inf]])), "station 1 has a datum"),
    ("nan.csv", lambda p: _write(p, "x,y,z,gz\n1,2,3,0.5\n1,2,4,nan\n"), "line 3: station 2 has a datum"),
    ("nans.csv", lambda p: _write(p, "x,y,z,gz,sigma\n1,2,3,0.5,nan\n"), "station 1 has a uncertainty"),
    ("neg.obs", lambda p: _write(p, "2\n1 2 3 0.5 0.1\n1 2 4 0.5 -1\n"), "line 3: station 2 has uncertainty"),
    ("less.obs", lambda p: _write(p, "1\n1 2 3 0.5\n1 2 4 0.5\n"), "gives 1 points but 2 point lines"),
    ("more.obs", lambda p: _write(p, "3\n1 2 3 0.5\n1 2 4 0.5\n"), "gives 3 points but 2 point lines"),
    ("nan.obs", lambda p: _write(p, "2\n1 2 3 0.5\n1 2 4 nan\n"), "line 3: 'nan' is not a finite number"),
    ("nanxy.obs", lambda p: _write(p, "1\nnan 2 3 0.5\n"), "line 2: 'nan' is not a finite number"),
    ("neg.csv", lambda p: _write(p, "x,y,z,gz,sigma\n1,2,3,0.5,0.1\n1,2,4,0.5,-0.1\n"),
     "line 3: station 2 has uncertainty"),
    ("neg.npy", lambda p: np.save(p, np.array([[1.0, 2, 3, 0.5, -0.1]])), "station 1 has uncertainty"),
    ("twice.csv", lambda p: _write(p, "x,easting,y,z,gz\n1,2,3,4,0.5\n"), "names a column twice"),
])
def test_station_files_with_values_that_cannot_be_used_are_refused(tmp_path, name, make, message):
    make(tmp_path / name)
    with pytest.raises(gf.InvalidInputError, match=message):
        fm.read(tmp_path / name, "stations")


def test_zero_uncertainties_are_read_and_refused_only_where_they_divide(tmp_path):
    obs = fm.read(_write(tmp_path / "s.obs", "2\n1 2 3 0.5 0.01\n1 2 4 0.6 0\n"), "stations")
    assert obs.uncertainty.tolist() == [0.01, 0.0]
    with pytest.raises(gf.InvalidInputError, match="station 2 has uncertainty"):
        fm.check_uncertainty(obs, "s.obs")
    assert fm.check_uncertainty(obs._replace(uncertainty=np.array([0.01, 1e-300])), "s.obs")[1] == 1e-300


# Models: the density unit, air markers.
def test_a_ubc_model_is_converted_to_the_mesh_density_unit(tmp_path, mesh):
    kg = mesh.replace(density_unit="kg/m^3")
    values = np.full(mesh.shape, 0.25)
    values[0, 0, 0] = np.nan
    fm.write_tensor_model(tmp_path / "m.den", mesh, values)
    got = fm.read(tmp_path / "m.den", "model", mesh=kg)[0]
    assert got[1, 0, 0] == 250.0 and np.isnan(got[0, 0, 0])
    assert sv.read_tensor_model(tmp_path / "m.den", kg)[1, 2, 3] == 250.0
    assert fm.read(tmp_path / "m.den", "model", mesh=kg, density_unit="kg/m^3")[0][1, 2, 3] == 0.25
    fm.save_model(tmp_path / "back.den", kg, got)
    assert (tmp_path / "back.den").read_text().splitlines()[:2] == ["-99999", "0.25"]
    # A text model and a .npy model hold the mesh's unit unless told otherwise; a unit stated is converted
    # from, in float64 both ways.
    _write(tmp_path / "m.txt", "0.25\n" * mesh.n_cells)
    assert fm.read(tmp_path / "m.txt", "model", mesh=kg)[0][1, 2, 3] == 0.25
    assert fm.read(tmp_path / "m.txt", "model", mesh=kg, density_unit="g/cm^3")[0][1, 2, 3] == 250.0
    fine = np.full(mesh.shape, 0.1234567890123)
    fm.write(tmp_path / "fine.npy", "model", fine, mesh=mesh, density_unit="kg/m^3")
    assert np.array_equal(np.load(tmp_path / "fine.npy"), fine * 1000.0)
    assert np.array_equal(fm.read(tmp_path / "fine.npy", "model", mesh=kg)[0], fine * 1000.0)


def test_model_files_that_do_not_fit_their_mesh_are_refused(tmp_path, mesh):
    np.save(tmp_path / "short.npy", np.zeros(mesh.n_cells - 1))
    with pytest.raises(gf.InvalidInputError, match=r"holds an array of shape \(23,\)"):
        fm.read(tmp_path / "short.npy", "model", mesh=mesh)
    values = ["0.5"] * mesh.n_cells
    values[3] = "inf"
    with pytest.raises(gf.InvalidInputError, match="line 4: 'inf' is not a finite number"):
        fm.read(_write(tmp_path / "inf.den", "\n".join(values) + "\n"), "model", mesh=mesh)
    # A file that carries its density unit is refused when told another.
    pytest.importorskip("vtkmodules")
    fm.save_model(tmp_path / "m.vtr", mesh, np.ones(mesh.shape))
    assert fm.read(tmp_path / "m.vtr", "model", density_unit="g/cm^3")[1].density_unit == "g/cm^3"
    with pytest.raises(gf.InvalidInputError, match="its values are in g/cm\\^3, not kg/m\\^3"):
        fm.read(tmp_path / "m.vtr", "model", density_unit="kg/m^3")
    # ... and when given a mesh it was not made on: other widths, another corner or another top.
    for other in (mesh.replace(hz=[5.0, 16.0]), mesh.replace(origin=(1100.0, 200.0)), mesh.replace(top=49.0)):
        with pytest.raises(gf.InvalidInputError, match="made on another mesh than the one given"):
            fm.read(tmp_path / "m.vtr", "model", mesh=other)


def test_a_tensor_mesh_in_km_is_written_in_metres(tmp_path):
    km = gf.TensorMesh([0.5, 0.25], [1.0], [0.1, 0.2], origin=(300.5, 6000.25), top=1.5, unit="km")
    fm.write(tmp_path / "km.msh", "mesh", km)
    back = fm.read(tmp_path / "km.msh", "mesh")
    assert back.unit == "m" and back.hx.tolist() == [500.0, 250.0] and back.hz.tolist() == [100.0, 200.0]
    assert back.origin == (300500.0, 6000250.0) and back.top == 1500.0
    assert fm.write_tensor_mesh(tmp_path / "own.msh", km).read_text().splitlines()[1] == "300.5 6000.25 1.5"


@needs_netcdf
def test_a_gridded_batch_is_indexed_within_its_count(tmp_path):
    grid = gf.Mesh(2, 1, 1, 10, 10, 10, 5, unit="m", density_unit="g/cm^3")
    fm.save_data(tmp_path / "batch.nc", grid, np.arange(4.0).reshape(2, 1, 2))
    assert fm.load_data(tmp_path / "batch.nc", grid, index=1)[0].tolist() == [[2.0, 3.0]]
    for index in (2, -1):
        with pytest.raises(gf.InvalidInputError, match=f"the index must lie in 0..1, got {index}"):
            fm.load_data(tmp_path / "batch.nc", grid, index=index)


@pytest.mark.parametrize("marker, air, warned", [
    ("-99999", {}, None),
    ("nan", {}, None),
    ("NaN", {"air": -100}, None),
    ("-100", {"air": -100}, None),
    ("-100", {}, "2 cells hold -100, a value model files use to mark air"),
    ("-1e+30", {}, "hold -1e\\+30, a value"),
])
def test_air_markers(tmp_path, mesh, marker, air, warned):
    values = ["0.5"] * mesh.n_cells
    values[0] = values[5] = marker
    path = _write(tmp_path / "m.den", "\n".join(values) + "\n")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got, _ = fm.read(path, "model", mesh=mesh, **air)
    messages = [str(w.message) for w in caught]
    if warned is None:
        assert messages == [] and np.count_nonzero(np.isnan(got)) == 2
    else:
        assert len(messages) == 1 and re.search(warned, messages[0]) and "air=" in messages[0]
        assert not np.isnan(got).any()
    # A regular mesh's model has no air: the marker is refused there, naming its line, and warned of alike.
    regular = gf.Mesh(4, 3, 2, 10, 10, 10, 5, unit="m", density_unit="g/cm^3")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if warned is None:
            with pytest.raises(gf.InvalidInputError, match=f"line 1: {marker} marks an inactive"):
                fm.load_model(path, regular, **air)
        else:
            assert fm.load_model(path, regular, **air)[0].dtype == np.float32
    assert [str(w.message) for w in caught] == messages


def test_active_cells_are_read_in_ubc_order(tmp_path, mesh):
    want = np.ones(mesh.shape, dtype=np.int8)
    want[0] = 0           # the top layer is air
    want[1, 2, 3] = -1    # one cell kept but not inverted for
    fm.write(tmp_path / "active.txt", "active_cells", want, mesh=mesh)
    lines = (tmp_path / "active.txt").read_text().split()
    # UBC order: northing slowest, then easting, the vertical fastest from the top down.
    assert lines[(2 * mesh.nx + 3) * mesh.nz + 1] == "-1" and lines[:2] == ["0", "1"]
    got = fm.read(tmp_path / "active.txt", "active_cells", mesh=mesh)
    assert got.dtype == np.int8 and np.array_equal(got, want)
    with pytest.raises(gf.InvalidInputError, match="holds 23 values; expected 24"):
        fm.read(_write(tmp_path / "short.txt", "\n".join(lines[:-1])), "active_cells", mesh=mesh)
    lines[4] = "2"
    with pytest.raises(gf.InvalidInputError, match="line 5: '2' is not an active-cells value"):
        fm.read(_write(tmp_path / "bad.txt", "\n".join(lines)), "active_cells", mesh=mesh)


# GG3D tensors.
def _point_mass_tensor(d):
    """The gradient tensor of a point mass at the origin seen from offset ``d`` (any frame): G m = 1,
    T_ab = (3 d_a d_b - |d|^2 delta_ab) / |d|^5."""
    d = np.asarray(d, dtype=float)
    r = np.linalg.norm(d)
    return (3 * np.outer(d, d) - r * r * np.eye(3)) / r ** 5


def test_gg3d_components_map_to_the_package_frame():
    """Independent of the table: the tensor computed in the file's frame (X north, Y east, Z down)
    from the same offset gives, component by component, what the map says."""
    from gravity_forward.formats.gg3d import FILE_TO_PACKAGE
    east, north, down = 3.0, -1.5, 2.0
    package = _point_mass_tensor([east, north, down])      # x east, y north, z down
    file = _point_mass_tensor([north, east, down])         # X north, Y east, Z down
    axis = {"x": 0, "y": 1, "z": 2}
    for name in ("xx", "xy", "xz", "yy", "yz", "zz"):
        ours = FILE_TO_PACKAGE[name]
        assert file[axis[name[0]], axis[name[1]]] == pytest.approx(package[axis[ours[1]], axis[ours[2]]], rel=1e-15)


def test_gg3d_files_round_trip_in_their_own_frame(tmp_path):
    path = _write(tmp_path / "survey.gg", "datacomp = xx, xy, xz, yy, yz, zz\n2\n"
                  "10 20 5  1 0.1 2 0.2 3 0.3 4 0.4 5 0.5 6 0.6\n11 21 6  7 0.1 8 0.2 9 0.3 10 0.4 11 0.5 12 0.6\n")
    obs = fm.read(path, "stations")
    assert obs.components == ("gyy", "gxy", "gyz", "gxx", "gxz", "gzz")
    assert obs.data[0].tolist() == [1, 2, 3, 4, 5, 6] and obs.uncertainty[1].tolist() == [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]
    ordered = dict(zip(obs.components, obs.data[0]))
    assert (ordered["gxx"], ordered["gyy"], ordered["gxz"], ordered["gyz"]) == (4, 1, 5, 3)
    fm.write(tmp_path / "back.gg", "stations", obs)
    assert (tmp_path / "back.gg").read_text().splitlines()[0] == "datacomp=xx,xy,xz,yy,yz,zz"
    back = fm.read(tmp_path / "back.gg", "stations")
    assert back.components == obs.components and np.array_equal(back.data, obs.data)
    assert np.array_equal(back.uncertainty, obs.uncertainty) and np.array_equal(back.points, obs.points)
    # The package's gxx is the file's yy.
    fm.write_gg3d(tmp_path / "gxx.gg", [[0.0, 0.0, 1.0]], [[7.5]], components=["gxx"])
    assert (tmp_path / "gxx.gg").read_text().splitlines()[:3] == ["datacomp=yy", "1", "0.0 0.0 1.0 7.5"]
    for text, message in [("datacomp=xx,gz\n1\n0 0 0 1 2\n", "datacomp names 'gz'"),
                          ("datacomp=zz\n1\n0 0 0 1 2 3\n", "6 numbers on a station line"),
                          ("datacomp=zz\n2\n0 0 0 1\n", "gives 2 stations but 1"),
                          ("datacomp=zz\n1\n0 0 0 1\n0 0 1 2\n", "gives 1 stations but 2"),
                          ("datacomp=zz,xx\n1\n0 0 0 1 0.1 2 -0.1\n", "station 1 has a negative uncertainty"),
                          ("datacomp=xy,yx\n1\n0 0 0 1 2\n", "names a component twice")]:
        with pytest.raises(gf.InvalidInputError, match=message):
            fm.read(_write(tmp_path / "bad.gg", text), "stations")
    with pytest.raises(gf.InvalidInputError, match="holds gz"):
        fm.write(tmp_path / "x.obs", "stations", obs)
    # One component that is not gz is refused too, not written as if it were gz.
    with pytest.raises(gf.InvalidInputError, match="holds gz; write gx"):
        fm.write(tmp_path / "gx.obs", "stations", fm.Observations(np.zeros((1, 3)), np.ones(1), None, ("gx",)))
    assert not (tmp_path / "gx.obs").exists()


@needs_netcdf
def test_netcdf_station_files_carry_a_variable_per_component_with_its_units(tmp_path):
    obs = fm.Observations(np.array([[1.0, 2, 3], [4, 5, 6]]), np.array([[0.1, 10.0], [0.2, 20.0]]),
                          np.array([[0.01, 1.0], [0.02, 2.0]]), ("gz", "gzz"))
    fm.write(tmp_path / "s.nc", "stations", obs)
    with netCDF4.Dataset(tmp_path / "s.nc") as ds:
        assert ds["gz"].units == "mGal" and ds["gzz"].units == "Eotvos" and ds["sigma_gzz"].units == "Eotvos"
    back = fm.read(tmp_path / "s.nc", "stations")
    assert back.components == ("gz", "gzz") and np.array_equal(back.data, obs.data)
    assert np.array_equal(back.uncertainty, obs.uncertainty)


def _station_nc(path, n=2, units=None, fill=False, unlimited=False):
    with netCDF4.Dataset(path, "w") as ds:
        ds.createDimension("station", None if unlimited else n)
        for name in ("easting", "northing", "elevation", "data"):
            var = ds.createVariable(name, "f8", ("station",))
            if not fill:
                var[:] = np.arange(n, dtype=float) + 1
            if units and name in units:
                var.units = units[name]
        if fill:
            ds["easting"][n - 1] = 1.0   # the rest never written: netCDF's fill values
    return path


@needs_netcdf
def test_netcdf_station_files_convert_units_and_refuse_what_they_cannot_hold(tmp_path):
    obs = fm.read(_station_nc(tmp_path / "u.nc", units={"easting": "km", "northing": "m", "data": "uGal"}),
                  "stations")
    assert obs.points[:, 0].tolist() == [1000.0, 2000.0] and obs.points[:, 1].tolist() == [1.0, 2.0]
    assert obs.data.tolist() == [0.001, 0.002]
    assert fm.read(tmp_path / "u.nc", "stations", unit="km").points[:, 0].tolist() == [1.0, 2.0]
    with pytest.raises(gf.InvalidInputError, match="'data' is in 'furlongs'"):
        fm.read(_station_nc(tmp_path / "f.nc", units={"data": "furlongs"}), "stations")
    with pytest.raises(gf.InvalidInputError, match="'easting' is in 'ft'"):
        fm.read(_station_nc(tmp_path / "ft.nc", units={"easting": "ft"}), "stations")
    # The gradient in SI (s^-2) is read in Eotvos.
    with netCDF4.Dataset(tmp_path / "si.nc", "w") as ds:
        ds.createDimension("station", 1)
        for name, value, units in (("easting", 1.0, "m"), ("northing", 2.0, "m"), ("elevation", 3.0, "m"),
                                   ("gzz", 2.5e-9, "s^-2"), ("gz", 1e-5, "m/s^2")):
            var = ds.createVariable(name, "f8", ("station",))
            var[:] = [value]
            var.units = units
    si = fm.read(tmp_path / "si.nc", "stations")
    assert si.components == ("gz", "gzz") and si.data[0].tolist() == pytest.approx([1.0, 2.5], rel=1e-15)
    # A few kilobytes that declare a hundred million stations of fill values.
    big = _station_nc(tmp_path / "big.nc", n=100_000_000, fill=True, unlimited=True)
    assert big.stat().st_size < 100_000
    with pytest.raises(gf.InvalidInputError, match="declares 100000000 x 4 values"):
        fm.read(big, "stations")
    with pytest.raises(gf.InvalidInputError, match="'easting' of station 1 is the file's fill value"):
        fm.read(_station_nc(tmp_path / "fill.nc", n=3, fill=True, unlimited=True), "stations")



@needs_netcdf
def test_values_a_file_declares_are_refused_beyond_the_memory_available(tmp_path, monkeypatch):
    import gravity_forward.operators as ops
    path = _station_nc(tmp_path / "s.nc", n=10)
    assert fm.read(path, "stations").points.shape == (10, 3)
    monkeypatch.setattr(ops, "available_memory", lambda: 100)
    with pytest.raises(gf.InsufficientMemoryError, match="holds 320 bytes of values; only 100 bytes"):
        fm.read(path, "stations")


# Any mesh in every writer, and read back.
@pytest.mark.parametrize("suffix", [".vtr", ".nc", ".den", ".npy", ".txt"])
def test_a_tensor_mesh_model_is_written_and_read_back(tmp_path, mesh, suffix):
    if suffix in (".vtr",):
        pytest.importorskip("vtkmodules")
    if suffix == ".nc" and not HAVE_NETCDF:
        pytest.skip("no netCDF")
    model = np.linspace(-1, 1, mesh.n_cells).reshape(mesh.shape)
    active = np.ones(mesh.shape, dtype=bool)
    active[0, :, :2] = False
    fm.save_model(tmp_path / f"m{suffix}", mesh, model, active=active if suffix in (".vtr", ".nc", ".den") else None)
    got, found = fm.read(tmp_path / f"m{suffix}", "model", mesh=None if suffix in (".vtr", ".nc") else mesh)
    assert found == mesh
    if suffix in (".vtr", ".nc", ".den"):
        assert np.array_equal(np.isnan(got), ~active) and np.array_equal(got[active], model[active])
        assert fm.load_mesh(tmp_path / f"m{suffix}") == mesh if suffix != ".den" else True
    else:
        assert np.array_equal(got, model)


def test_vtk_files_are_the_same_bytes_for_the_same_model(tmp_path, mesh):
    pytest.importorskip("vtkmodules")
    model = np.ones(mesh.shape)
    regular = gf.Mesh(3, 2, 2, 10, 10, 10, 5, unit="m", density_unit="g/cm^3")
    for name, m, values in (("t", mesh, model), ("r", regular, np.ones(regular.model_shape, dtype=np.float32))):
        fm.save_model(tmp_path / f"{name}1.vtr", m, values)
        fm.save_model(tmp_path / f"{name}2.vtr", m, values.copy())
        first = (tmp_path / f"{name}1.vtr").read_bytes()
        assert b"0x" not in first and first == (tmp_path / f"{name}2.vtr").read_bytes()


# Readers bound what a file declares, and take the files editors write.
@pytest.mark.parametrize("text, message", [
    ("3000000000 1 1\n0 0 0\n3000000000*1\n1\n1\n", "more than a 32-bit index can address"),
    ("2000000000 1 1\n0 0 0\n2000000000*1\n1\n1\n", "declares 2000000002 values"),
])
def test_a_mesh_file_that_declares_too_many_cells_is_refused_before_expanding(tmp_path, text, message):
    path = _write(tmp_path / "huge.msh", text)
    assert path.stat().st_size < 60
    with pytest.raises(gf.InvalidInputError, match=message):
        fm.read(path, "mesh")


def test_a_utf8_byte_order_mark_is_accepted(tmp_path):
    bom = "\ufeff"
    mesh = fm.read(_write(tmp_path / "m.msh", bom + MESH), "mesh")
    assert mesh.nx == 4
    assert fm.read(_write(tmp_path / "s.obs", bom + "1\n1 2 3 0.5\n"), "stations").data.tolist() == [0.5]
    assert fm.read(_write(tmp_path / "s.csv", bom + "x,y,z,gz\n1,2,3,0.5\n"), "stations").data.tolist() == [0.5]
    grid = gf.Mesh(2, 1, 1, 10, 10, 10, 5, unit="m", density_unit="g/cm^3")
    fm.save_mesh(tmp_path / "g.msh", grid)
    _write(tmp_path / "g.msh", bom + (tmp_path / "g.msh").read_text())
    assert fm.load_mesh(tmp_path / "g.msh", height=5) == grid
