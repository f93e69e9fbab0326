"""File formats: UBC-GIF mesh, model and observation files, netCDF through xarray, VTK grids."""

import sys

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward import formats as fm
from conftest import bits, needs_netcdf, needs_vtk


@pytest.fixture
def mesh():
    # Unequal counts and sizes along every axis, a real place, in metres.
    return gf.Mesh(5, 4, 3, 25.0, 40.0, 10.0, 5.0, origin=(512000.0, 7010000.5), top=1250.0, unit="m",
                   density_unit="g/cm^3")


@pytest.fixture
def model(mesh):
    return np.random.default_rng(3).normal(0.0, 0.3, mesh.model_shape).astype(np.float32)


@pytest.mark.parametrize("suffix", [pytest.param(".nc", marks=needs_netcdf), ".den", ".mod",
                                    pytest.param(".vtr", marks=needs_vtk), pytest.param(".vti", marks=needs_vtk),
                                    ".npy", ".txt"])
def test_models_read_back_bit_for_bit_with_their_mesh(tmp_path, mesh, model, suffix):
    path = fm.save_model(tmp_path / f"model{suffix}", mesh, model)
    back, found = fm.load_model(path, mesh)
    assert back.shape == mesh.model_shape and (bits(back) == bits(model)).all()
    assert found == mesh
    if suffix in (".nc", ".vtr", ".vti"):  # these carry the whole mesh
        assert fm.load_model(path)[1] == mesh
    assert not list(tmp_path.glob(".*tmp*")), "a temporary file was left behind"


@pytest.mark.parametrize("suffix", [pytest.param(".nc", marks=needs_netcdf), ".obs", ".csv", ".npy"])
def test_data_read_back_bit_for_bit(tmp_path, mesh, model, suffix):
    data = gf.forward(mesh, model)
    path = fm.save_data(tmp_path / f"data{suffix}", mesh, data)
    back, found = fm.load_data(path, mesh)
    assert (bits(back) == bits(data)).all() and found == mesh
    if suffix == ".nc":
        assert fm.load_data(path)[1] == mesh


@needs_netcdf
def test_a_batch_of_data_round_trips_through_netcdf(tmp_path, mesh, model):
    data = gf.forward_batch(mesh, np.stack([model, -model]), progress=False)
    path = fm.save_data(tmp_path / "batch.nc", mesh, data)
    assert (bits(fm.load_data(path)[0]) == bits(data)).all()
    assert (bits(fm.load_data(path, index=1)[0]) == bits(data[1])).all()
    with pytest.raises(gf.InvalidInputError, match="one data set"):
        fm.save_data(tmp_path / "batch.obs", mesh, data)


@pytest.mark.parametrize("unit", ["m", "km"])
def test_the_mesh_file_round_trips_and_is_written_in_metres(tmp_path, mesh, unit):
    given = fm.mesh_in_unit(mesh, unit)
    path = fm.save_mesh(tmp_path / "mesh.msh", given)
    assert path.read_text().splitlines() == ["5 4 3", "512000 7010000.5 1250", "5*25", "4*40", "3*10"]
    assert fm.load_mesh(path, height=5.0) == mesh


def test_a_mesh_written_by_hand_with_comments_and_the_repeat_shorthand(tmp_path):
    (tmp_path / "hand.msh").write_text(
        "! UBC-GIF mesh\n 3  2  4   ! counts\n-100.5 250 1200.25\n25 2*25\n 50 50\n"
        "4*12.5 ! vertical, from the top\n")
    mesh = fm.load_mesh(tmp_path / "hand.msh", height=2.0)
    assert mesh == gf.Mesh(3, 2, 4, 25.0, 50.0, 12.5, 2.0, origin=(-100.5, 250.0), top=1200.25, unit="m",
                           density_unit="g/cm^3")


def test_a_model_file_written_by_hand_in_the_published_order(tmp_path):
    # 3 east x 2 north x 4 layers; one non-zero cell: east 2, north 1, third layer from the top.
    mesh = gf.Mesh(3, 2, 4, 25.0, 50.0, 12.5, 2.0, unit="m", density_unit="g/cm^3")
    lines = ["0"] * 24
    lines[(1 * 3 + 2) * 4 + 2] = "0.25"  # northing slowest, then easting, the vertical index fastest
    (tmp_path / "hand.den").write_text("\n".join(lines) + "\n")
    model = fm.read_ubc_model(tmp_path / "hand.den", mesh)
    assert model.shape == (4, 2, 3) and model[2, 1, 2] == np.float32(0.25) and np.count_nonzero(model) == 1
    fm.write_ubc_model(tmp_path / "back.den", mesh, model)
    assert (tmp_path / "back.den").read_text().splitlines() == lines
    # The anomaly peaks over that column; in kg/m^3 on a mesh in km it is the same mGal
    # (to the single-precision kernel's digits: distant cells keep about four).
    data = gf.forward(mesh, model)
    assert np.unravel_index(np.argmax(data), data.shape) == (1, 2)
    in_km = fm.mesh_in_unit(mesh, "km").replace(density_unit="kg/m^3")
    np.testing.assert_allclose(gf.forward(in_km, fm.convert_density(model, "g/cm^3", "kg/m^3")), data, rtol=1e-3)


def test_observations_in_any_order_with_uncertainties_land_on_their_points(tmp_path, mesh):
    rng = np.random.default_rng(4)
    values, sigma = rng.normal(size=mesh.data_shape), rng.uniform(0.01, 0.1, mesh.data_shape)
    lines = []
    for row in rng.permutation(mesh.n_observations):
        oy, ox = divmod(int(row), mesh.nx)
        # Coordinates with two decimals only, as such files often have them.
        lines.append(f"{mesh.x[ox]:.2f} {mesh.y[oy]:.2f} {mesh.observation_elevation:.2f} "
                     f"{values[oy, ox]!r} {sigma[oy, ox]!r}")
    (tmp_path / "observed.obs").write_text(f"{len(lines)}\n" + "\n".join(lines) + "\n")
    data, s = fm.read_obs(tmp_path / "observed.obs", mesh)
    assert (data == values).all() and (s == sigma).all()


# Malformed files: each error names the file and the line to blame.
MSH = "2 2 1\n0 0 0\n2*10\n2*10\n5\n"
BAD_FILES = [
    ("mesh.msh", "2 2\n", "line 1: expected the three cell counts"),
    ("mesh.msh", "2 2 x\n", "line 1: 'x' is not a whole number"),
    ("mesh.msh", "2 2 1\n0 0\n", "line 2: expected the south-west top corner"),
    ("mesh.msh", "2 2 1\n0 0 0\n10 12\n2*10\n5\n", "line 3: cell widths east are not all equal (10 and 12)"),
    ("mesh.msh", "2 2 1\n0 0 0\n2*10\n3*10\n5\n", "line 4: 3 cell widths north"),
    ("mesh.msh", "2 2 1\n0 0 0\n2*10\n2*-10\n5\n", "line 4: cell width 2*-10 north is not positive"),
    ("mesh.msh", "2 2 1\n0 0 0\n2*10\n2*10\n", "line 4: the file ends after 0 of the 1 cell widths vertical"),
    ("mesh.msh", MSH + "7\n", "line 6: unexpected '7'"),
    ("model.den", "0\n0\n1.5e\n0\n", "line 3: '1.5e' is not a model value"),
    ("model.den", "0\n-99999\n0\n0\n", "line 2: -99999 marks an inactive (air) cell"),
    ("model.den", "0\n0\n0\n", "holds 3 values; expected 4"),
    ("data.obs", "4\n5 5 1 0.1\n15 5 1 0.2\n5 15 1 0.3\n15 15 1\n", "line 5: expected 'x y z value'"),
    ("data.obs", "4\n5 5 1 0.1\n15 5 1 0.2\n5 15 1 0.3\n16 15 1 0.4\n", "line 5: point (16, 15, 1) is not an "
     "observation point"),
    ("data.obs", "4\n5 5 1 0.1\n15 5 2 0.2\n5 15 1 0.3\n15 15 1 0.4\n", "line 3: point (15, 5, 2)"),
    ("data.obs", "4\n5 5 1 0.1\n5 5 1 0.2\n5 15 1 0.3\n15 15 1 0.4\n", "line 3: a second value for the point "
     "over column (0, 0)"),
    ("data.obs", "5\n5 5 1 0.1\n", "line 1: gives 5 points but 1 point lines follow"),
    ("data.obs", "", "empty file"),
]


@pytest.mark.parametrize("name, text, fragment", BAD_FILES)
def test_malformed_files_give_the_file_and_line(tmp_path, name, text, fragment):
    (tmp_path / "mesh.msh").write_text(MSH) if name != "mesh.msh" else None
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(gf.InvalidInputError) as err:
        mesh = fm.load_mesh(tmp_path / "mesh.msh", height=1.0)
        if name == "model.den":
            fm.load_model(path, mesh)
        elif name == "data.obs":
            fm.load_data(path, mesh)
    assert str(err.value).startswith(str(path)) and fragment in str(err.value)


@needs_netcdf
def test_netcdf_files_show_their_coordinates_and_units_to_plain_xarray(tmp_path, mesh, model):
    fm.save_data(tmp_path / "data.nc", mesh, gf.forward(mesh, model), kernel="formula")
    fm.save_model(tmp_path / "model.nc", mesh, model)
    import xarray
    with xarray.open_dataset(tmp_path / "data.nc") as ds:
        g = ds["gravity_anomaly"]
        assert g.dims == ("northing", "easting") and g.attrs["units"] == "mGal"
        assert "gravity anomaly" in g.attrs["long_name"] and g.attrs["kernel"] == "formula"
        np.testing.assert_array_equal(g["easting"], 512000.0 + 12.5 + 25.0 * np.arange(5))
        np.testing.assert_array_equal(g["northing"], 7010000.5 + 20.0 + 40.0 * np.arange(4))
        assert g["easting"].attrs["units"] == "m" and float(g["elevation"]) == 1255.0
        assert g.attrs["mesh_height"] == 5.0 and g.attrs["mesh_length_unit"] == "m"
    import xarray
    with xarray.open_dataset(tmp_path / "model.nc") as ds:
        d = ds["density"]
        assert d.dims == ("depth", "northing", "easting") and d.attrs["units"] == "g/cm^3"
        np.testing.assert_array_equal(d["depth"], [-1245.0, -1235.0, -1225.0])
        np.testing.assert_array_equal(d["elevation"], [1245.0, 1235.0, 1225.0])
        assert (bits(d.values) == bits(model)).all()


@needs_netcdf
def test_the_xarray_arrays_carry_their_mesh(mesh, model):
    da = fm.to_xarray_model(mesh, model)
    assert fm.mesh_of(da) == mesh and float(da.sel(depth=-1235.0).isel(northing=0, easting=0)) == model[1, 0, 0]
    import xarray
    with pytest.raises(gf.InvalidInputError, match="carries no mesh"):
        fm.mesh_of(xarray.DataArray(np.zeros((4, 5))))


@needs_netcdf
@pytest.mark.parametrize("change", [dict(nx=6), dict(dx=26.0), dict(height=6.0), dict(origin=(512001.0, 7010000.5)),
                                    dict(top=1200.0), dict(unit="km")])
def test_a_file_made_on_another_mesh_is_refused(tmp_path, mesh, model, change):
    fm.save_data(tmp_path / "data.nc", mesh, gf.forward(mesh, model))
    fm.save_model(tmp_path / "model.nc", mesh, model)
    other = mesh.replace(**change)
    with pytest.raises(gf.InvalidInputError, match="made on another mesh"):
        fm.load_data(tmp_path / "data.nc", other)
    if "height" in change:  # a model is the same model seen from any height
        assert fm.load_model(tmp_path / "model.nc", other)[1] == other
    else:
        with pytest.raises(gf.InvalidInputError, match="made on another mesh"):
            fm.load_model(tmp_path / "model.nc", other)


@needs_netcdf
def test_a_model_file_is_not_taken_for_data_nor_data_for_a_model(tmp_path, mesh, model):
    fm.save_model(tmp_path / "model.nc", mesh, model)
    fm.save_data(tmp_path / "data.nc", mesh, gf.forward(mesh, model))
    with pytest.raises(gf.InvalidInputError, match="holds a 3-D density model, not data"):
        fm.load_data(tmp_path / "model.nc")
    with pytest.raises(gf.InvalidInputError, match="holds data"):
        fm.load_model(tmp_path / "data.nc")


@needs_vtk
def test_vtk_grids_stand_the_right_way_up(tmp_path, mesh, model):
    from vtkmodules.util.numpy_support import vtk_to_numpy
    from vtkmodules.vtkIOXML import vtkXMLRectilinearGridReader
    fm.write_vtk(tmp_path / "model.vtr", mesh, model)
    reader = vtkXMLRectilinearGridReader()
    reader.SetFileName(str(tmp_path / "model.vtr"))
    reader.Update()
    grid = reader.GetOutput()
    assert grid.GetDimensions() == (6, 5, 4)
    np.testing.assert_array_equal(vtk_to_numpy(grid.GetZCoordinates()), [1220.0, 1230.0, 1240.0, 1250.0])
    np.testing.assert_array_equal(vtk_to_numpy(grid.GetXCoordinates())[[0, -1]], [512000.0, 512125.0])
    cells = vtk_to_numpy(grid.GetCellData().GetArray("density")).reshape(3, 4, 5)
    assert (bits(cells[-1]) == bits(model[0])).all()  # the top layer is the highest


@pytest.mark.parametrize("module, call, package", [
    ("xarray", lambda m, a: fm.to_xarray_data(m, np.zeros(m.data_shape)), "python3-xarray"),
    ("netCDF4", lambda m, a: fm.save_model(a / "m.nc", m, m.zeros()), "python3-netcdf4"),
    ("vtkmodules", lambda m, a: fm.write_vtk(a / "m.vtr", m, m.zeros()), "python3-vtk9"),
])
def test_a_missing_optional_package_says_what_to_install(tmp_path, mesh, monkeypatch, module, call, package):
    for name in [n for n in sys.modules if n == module or n.startswith(module + ".")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(gf.MissingDependencyError, match=f"apt-get install .*{package}"):
        call(mesh, tmp_path)
    assert not list(tmp_path.iterdir())


def test_an_interrupted_write_leaves_the_old_file_and_no_fragment(tmp_path, mesh, model, monkeypatch):
    from gravity_forward.formats import ubc
    path = fm.save_model(tmp_path / "model.den", mesh, model)
    before = path.read_bytes()

    def interrupted(values):
        raise KeyboardInterrupt

    monkeypatch.setattr(ubc, "format_single", interrupted)
    with pytest.raises(KeyboardInterrupt):
        fm.save_model(path, mesh, 2 * model)
    assert path.read_bytes() == before and sorted(p.name for p in tmp_path.iterdir()) == ["model.den"]
    monkeypatch.undo()
    (tmp_path / "file").write_text("")
    with pytest.raises(gf.InvalidInputError, match="cannot create the folder"):
        fm.save_data(tmp_path / "file" / "data.obs", mesh, np.zeros(mesh.data_shape))


@needs_netcdf
def test_gridded_data_from_elsewhere_are_read_on_the_mesh_points(tmp_path, mesh):
    import xarray
    values = np.random.default_rng(6).normal(size=mesh.data_shape)
    # Northing from north to south and easting in km, as other tools write grids.
    grid = xarray.DataArray(values[::-1], dims=("y", "x"), name="bouguer",
                            coords={"y": ("y", mesh.y[::-1], {"units": "m"}),
                                    "x": ("x", mesh.x / 1000, {"units": "km"})}, attrs={"units": "mGal"})
    grid.to_netcdf(tmp_path / "observed.nc")
    data, found = fm.load_data(tmp_path / "observed.nc", mesh)
    assert (data == values).all() and found == mesh
    with pytest.raises(gf.InvalidInputError, match="carries no mesh"):
        fm.load_data(tmp_path / "observed.nc")
    with pytest.raises(gf.InvalidInputError, match=r"its x coordinates \(5 from 512"):
        fm.load_data(tmp_path / "observed.nc", mesh.replace(origin=(512010.0, 7010000.5)))
    grid.assign_attrs(units="uGal").to_netcdf(tmp_path / "micro.nc")
    with pytest.raises(gf.InvalidInputError, match="'bouguer' is in uGal; expected mGal"):
        fm.load_data(tmp_path / "micro.nc", mesh)
