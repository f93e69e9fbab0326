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
    # Checked against the count before anything is expanded (this would be 200 million widths).
    ("mesh.msh", "2 2 1\n0 0 0\n200000000*10\n2*10\n5\n", "line 3: 200000000 cell widths east up to here; "
     "the first line gives 2"),
    ("model.den", "0\n0\n1.5e\n0\n", "line 3: '1.5e' is not a model value"),
    ("model.den", "0\n-99999\n0\n0\n", "line 2: -99999 marks an inactive (air) cell"),
    ("model.den", "0\n0\n0\n", "holds 3 values; expected 4"),
    ("model.den", "0\n0\n1e39\n0\n", "a value is beyond the single-precision range"),
    ("mesh.msh", "2 2 1\n0 0 0\n0*10 2*10\n2*10\n5\n", "line 3: '0*10': the repeat count must be at least 1"),
    ("data.obs", "4\n5 5 1 0.1\n15 5 1 0.2\n5 15 1 0.3\n15 15 1\n", "line 5: expected 'x y z value'"),
    ("data.obs", "4\n5 5 1 0.1\n15 5 1 0.2\n5 15 1 0.3\n16 15 1 0.4\n", "line 5: point (16, 15, 1) is not an "
     "observation point"),
    ("data.obs", "4\n5 5 1 0.1\n15 5 2 0.2\n5 15 1 0.3\n15 15 1 0.4\n", "line 3: point (15, 5, 2)"),
    # One column beyond the last, or one row beyond the last.
    ("data.obs", "4\n5 5 1 0.1\n15 5 1 0.2\n5 15 1 0.3\n25 15 1 0.4\n", "line 5: point (25, 15, 1) is not an "
     "observation point"),
    ("data.obs", "4\n5 5 1 0.1\n15 5 1 0.2\n5 15 1 0.3\n15 25 1 0.4\n", "line 5: point (15, 25, 1) is not an "
     "observation point"),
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
    with pytest.raises(gf.InvalidInputError, match=r"holds a 3-D density model, not data: .*\(--model\)"):
        fm.load_data(tmp_path / "model.nc")
    with pytest.raises(gf.InvalidInputError, match=r"holds data .*not a model: .*\(plot DATA, --data\)"):
        fm.load_model(tmp_path / "data.nc")
    (tmp_path / "data.csv").write_text("x,y,gravity_anomaly\n")
    with pytest.raises(gf.InvalidInputError, match=r"holds data, not a model; a model is read from .*\.den"):
        fm.load_model(tmp_path / "data.csv", mesh)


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



@needs_netcdf
@pytest.mark.parametrize("units, factor", [("mGal", 1.0), ("uGal", 1e-3), ("µGal", 1e-3), ("Gal", 1e3),
                                           ("m s-2", 1e5), ("m/s^2", 1e5), ("um/s^2", 0.1)])
def test_gridded_data_in_other_units_are_converted_to_mgal(tmp_path, mesh, units, factor):
    import xarray
    values = np.random.default_rng(6).normal(size=mesh.data_shape)
    grid = xarray.DataArray(values / factor, dims=("northing", "easting"), name="g",
                            coords={"northing": mesh.y, "easting": mesh.x}, attrs={"units": units})
    grid.to_netcdf(tmp_path / "grid.nc")
    data, _ = fm.load_data(tmp_path / "grid.nc", mesh)
    assert np.allclose(data, values, rtol=1e-14, atol=0)


@needs_netcdf
def test_gridded_data_stored_easting_first_are_read_transposed_back(tmp_path, mesh):
    # A square mesh, so that the shape alone cannot tell the two orders apart.
    square = mesh.replace(ny=mesh.nx, dy=mesh.dx)
    import xarray
    values = np.arange(square.n_observations, dtype=np.float64).reshape(square.data_shape)
    grid = xarray.DataArray(values.T, dims=("x", "y"), name="g", coords={"x": square.x, "y": square.y},
                            attrs={"units": "mGal"})
    grid.to_netcdf(tmp_path / "grid.nc")
    data, _ = fm.load_data(tmp_path / "grid.nc", square)
    assert (data == values).all()  # data[oy, ox] is the value at (x[ox], y[oy])


@needs_netcdf
@pytest.mark.parametrize("kind, units, fragment", [
    ("gridded", "furlongs/fortnight", "'g' is in 'furlongs/fortnight' (its units attribute)"),
    ("data", "kg/m^3", "'gravity_anomaly' is in 'kg/m^3' (its units attribute)"),
    ("model", "mGal", "'density' is in 'mGal' (its units attribute)"),
    ("coordinate", "degrees_east", "its easting coordinates are in 'degrees_east' (their units attribute)"),
])
def test_a_unit_not_known_is_refused_naming_the_attribute(tmp_path, mesh, model, kind, units, fragment):
    import xarray
    path = tmp_path / "file.nc"
    if kind == "gridded":
        xarray.DataArray(np.zeros(mesh.data_shape), dims=("northing", "easting"), name="g",
                         coords={"northing": mesh.y, "easting": mesh.x}, attrs={"units": units}).to_netcdf(path)
    elif kind == "coordinate":
        xarray.DataArray(np.zeros(mesh.data_shape), dims=("northing", "easting"), name="g",
                         coords={"northing": mesh.y, "easting": ("easting", mesh.x, {"units": units})},
                         attrs={"units": "mGal"}).to_netcdf(path)
    elif kind == "data":
        fm.write_netcdf(path, fm.to_xarray_data(mesh, np.zeros(mesh.data_shape)).assign_attrs(units=units))
    else:
        fm.write_netcdf(path, fm.to_xarray_model(mesh, model).assign_attrs(units=units))
    with pytest.raises(gf.InvalidInputError) as err:
        (fm.load_model if kind == "model" else fm.load_data)(path, mesh)
    assert fragment in str(err.value)


@needs_netcdf
def test_this_packages_files_in_other_units_or_dim_order_read_right(tmp_path, mesh, model):
    # Data in uGal, a model in kg/m^3 on a mesh that states g/cm^3, a square data set stored easting first.
    data = np.random.default_rng(8).normal(size=mesh.data_shape).astype(np.float32)
    fm.write_netcdf(tmp_path / "micro.nc", fm.to_xarray_data(mesh, data * 1000).assign_attrs(units="uGal"))
    back, _ = fm.load_data(tmp_path / "micro.nc")
    assert np.allclose(back, data, rtol=1e-6, atol=0)
    fm.write_netcdf(tmp_path / "kg.nc", fm.to_xarray_model(mesh, model * 1000).assign_attrs(units="kg/m^3"))
    back, found = fm.load_model(tmp_path / "kg.nc")
    assert found.density_unit == "g/cm^3" and np.allclose(back, model, rtol=1e-6, atol=0)
    square = mesh.replace(ny=mesh.nx, dy=mesh.dx)
    values = np.arange(square.n_observations, dtype=np.float32).reshape(square.data_shape)
    fm.write_netcdf(tmp_path / "swapped.nc", fm.to_xarray_data(square, values).transpose("easting", "northing"))
    assert (fm.load_data(tmp_path / "swapped.nc")[0] == values).all()


@needs_netcdf
@pytest.mark.parametrize("carries_mesh", [False, True], ids=["gridded", "own-mesh"])
def test_a_small_netcdf_file_declaring_a_huge_variable_is_refused_before_loading(tmp_path, mesh, monkeypatch,
                                                                                   carries_mesh):
    import netCDF4
    import xarray
    path = tmp_path / "huge.nc"
    n = 20000  # declared, never written: a few KB holding 1.6 GB of fill values
    with netCDF4.Dataset(path, "w") as ds:
        ds.createDimension("northing", n)
        ds.createDimension("easting", n)
        var = ds.createVariable("gravity_anomaly" if carries_mesh else "g", "f4", ("northing", "easting"))
        var.units = "mGal"
        if carries_mesh:
            var.setncatts(fm.netcdf.mesh_attributes(mesh.replace(nx=n, ny=n, nz=1)))
    assert path.stat().st_size < 100_000

    def no_loading(*args, **kwargs):
        raise AssertionError("the values were loaded")
    monkeypatch.setattr(xarray.Dataset, "load", no_loading)
    with pytest.raises(gf.InvalidInputError) as err:
        fm.load_data(path, None if carries_mesh else mesh)
    assert ("more than a file of" in str(err.value) if carries_mesh else
            "'g' holds 20000 x 20000 points (northing x easting); the 5 x 4 mesh has 4 x 5" in str(err.value))
    if carries_mesh:  # checked against the mesh given before anything is loaded
        with pytest.raises(gf.InvalidInputError, match="made on another mesh than the one given"):
            fm.load_data(path, mesh)


def test_a_npy_header_declaring_more_than_the_file_holds_is_refused(tmp_path, mesh):
    path = tmp_path / "model.npy"
    with open(path, "wb") as f:
        np.lib.format.write_array_header_1_0(f, {"descr": "<f4", "fortran_order": False,
                                                 "shape": (40000, 40000)})
        f.write(b"\0" * 64)
    for load in (fm.load_model, fm.load_data):
        with pytest.raises(gf.InvalidInputError, match=r"declares an array of shape \(40000, 40000\) "
                           r"\(6400000000 bytes\) but the file holds 64 bytes"):
            load(path, mesh)


# VTK files edited so that they disagree with themselves: each is refused, naming the field.
VTK_EDITS = [
    (".vti", 'Direction="1 0 0 0 1 0 0 0 1"', 'Direction="1 0 0 0 1 0 0 0 -1"', "its Direction '1 0 0 0 1 0 0 0 -1' "
     "mirrors or turns the grid"),
    (".vti", 'Direction="1 0 0 0 1 0 0 0 1"', 'Direction="0 1 0 1 0 0 0 0 1"', "its Direction"),
    (".vti", 'Spacing="25 40 10"', 'Spacing="25 40 x"', "its Spacing '25 40 x' is not 3 finite numbers"),
    (".vti", 'Spacing="25 40 10"', 'Spacing="25 -40 10"', "its Spacing '25 -40 10' is not positive"),
    (".vti", 'Origin="512000 7010000.5 1220"', 'Origin="512000 nan 1220"', "its Origin"),
    (".vti", '<Piece Extent="0 5 0 4 0 3"', '<Piece Extent="0 5 0 4 0 4"', "its Piece Extent '0 5 0 4 0 4' is "
     "not its WholeExtent"),
    (".vtr", 'Extent="0 5 0 4 0 3"', 'Extent="0 5 0 4 0 4"', "its 'density' values do not fill the 5 x 4 x 4 cells"),
    (".vti", 'Extent="0 5 0 4 0 3"', 'Extent="0 4 0 5 0 3"', "its WholeExtent gives 4 x 5 x 3 cells, its "
     "mesh_nx_ny_nz 5 x 4 x 3"),
    (".vti", 'Extent="0 5 0 4 0 3"', 'Extent="0 50000 0 50000 0 3000"', "more than a file of"),
]


@needs_vtk
@pytest.mark.parametrize("suffix, old, new, fragment", VTK_EDITS)
def test_a_vtk_file_that_disagrees_with_itself_is_refused_naming_the_field(tmp_path, mesh, model, suffix, old,
                                                                            new, fragment):
    path = fm.save_model(tmp_path / f"model{suffix}", mesh, model)
    text = path.read_text()
    assert old in text
    path.write_text(text.replace(old, new))
    with pytest.raises(gf.InvalidInputError) as err:
        fm.load_model(path)
    assert fragment in str(err.value)


@needs_vtk
def test_an_image_extent_that_does_not_start_at_zero_is_placed_where_it_lies(tmp_path, mesh, model):
    path = fm.save_model(tmp_path / "model.vti", mesh, model)
    path.write_text(path.read_text().replace('Extent="0 5 0 4 0 3"', 'Extent="2 7 0 4 0 3"'))
    back, found = fm.load_model(path)
    assert (back == model).all() and found.origin == pytest.approx((mesh.origin[0] + 2 * mesh.dx,
                                                                    mesh.origin[1]), abs=1e-6)


@needs_vtk
def test_rectilinear_coordinates_that_run_backwards_are_refused(tmp_path, mesh, model):
    from vtkmodules import vtkCommonDataModel, vtkIOXML
    from vtkmodules.util import numpy_support as ns
    grid = vtkCommonDataModel.vtkRectilinearGrid()
    grid.SetDimensions(mesh.nx + 1, mesh.ny + 1, mesh.nz + 1)
    for setter, coords in ((grid.SetXCoordinates, mesh.x_edges[::-1]), (grid.SetYCoordinates, mesh.y_edges),
                           (grid.SetZCoordinates, -mesh.z_edges[::-1])):
        setter(ns.numpy_to_vtk(np.ascontiguousarray(coords, dtype=np.float64), deep=True))
    cells = ns.numpy_to_vtk(np.ascontiguousarray(model[::-1]).ravel(), deep=True)
    cells.SetName("density")
    grid.GetCellData().SetScalars(cells)
    writer = vtkIOXML.vtkXMLRectilinearGridWriter()
    writer.SetInputData(grid)
    writer.SetFileName(str(tmp_path / "mirrored.vtr"))
    writer.Write()
    with pytest.raises(gf.InvalidInputError, match="its x coordinates are not 6 finite, increasing values"):
        fm.load_model(tmp_path / "mirrored.vtr")


def _ubc_block(tmp_path):
    """A UBC mesh and an asymmetric block in it, written in UBC order as .den and as .txt."""
    mesh = gf.Mesh(4, 3, 5, 25.0, 25.0, 25.0, 5.0, origin=(512000.0, 7010000.0), top=1250.0, unit="m",
                   density_unit="g/cm^3")
    block = mesh.zeros()
    block[1:3, 0, 2] = 0.3   # layers 1-2 of column (x 2, y 0)
    block[3, 1:3, 0] = 0.1   # layer 3 of columns (x 0, y 1-2)
    fm.save_mesh(tmp_path / "mesh.msh", mesh)
    fm.save_model(tmp_path / "block.den", mesh, block)
    (tmp_path / "block.txt").write_text((tmp_path / "block.den").read_text())
    return mesh, block


def test_a_text_model_in_ubc_order_is_read_as_asked(tmp_path):
    mesh, block = _ubc_block(tmp_path)
    back, found = fm.load_model(tmp_path / "block.txt", mesh, order="ubc")
    assert (back == block).all() and found.density_unit == "g/cm^3"
    wrong, _ = fm.load_model(tmp_path / "block.txt", mesh, order="package")
    assert not (wrong == block).all()  # the fault the order guards against
    for path, order, fragment in ((tmp_path / "block.den", "package", "is a UBC-GIF model, in UBC order"),
                                  (fm.save_model(tmp_path / "block.npy", mesh, block), "ubc",
                                   "keeps its values in an order of its own")):
        with pytest.raises(gf.InvalidInputError, match=fragment):
            fm.load_model(path, mesh, order=order)


def test_a_long_model_text_reads_as_python_converts_each_token(tmp_path, monkeypatch):
    """The compiled parse of long model files (in pieces on several threads) gives each token the bits of
    Python's float; a token of another form (one Python reads, or one it refuses) goes the numpy way and
    keeps its value or its error naming the line."""
    from gravity_forward.formats import ubc
    monkeypatch.setattr(ubc, "_COMPILED_FROM", 1000)
    monkeypatch.setattr(ubc, "_PIECE", 997)   # many pieces, cut at odd places
    rng = np.random.default_rng(4)
    forms = ["{!r}", "{:.3e}", "{:+.17g}", "{:.0f}.", "{:E}"]
    tokens = [forms[k % len(forms)].format(v) for k, v in enumerate(rng.normal(0, 10.0 ** rng.integers(-250, 250, 4000)))]
    tokens[5:9] = ["nan", "-NaN", ".5", "-99999"]
    shape = (10, 20, 20)
    seps = ["\n", " ", "\t", "\r\n"]
    text = "".join(t + seps[k % 4] for k, t in enumerate(tokens))
    want = np.array([float(t) for t in tokens])
    want[want == -99999] = np.nan
    path = tmp_path / "long.den"
    path.write_text(text)
    assert ubc._compiled_numbers(text) is not None   # the compiled parse read it
    got = ubc.read_model_values(path, shape, order="package").reshape(-1)
    assert (np.isnan(got) == np.isnan(want)).all()
    assert (got[~np.isnan(got)].view(np.int64) == want[~np.isnan(want)].view(np.int64)).all()
    for token, outcome in (("1_0", 10.0), ("0x10", "'0x10' is not a model value"), ("inf", "is not a finite number")):
        path.write_text("\n".join(tokens[:777] + [token] + tokens[778:]) + "\n")
        if isinstance(outcome, float):
            assert ubc.read_model_values(path, shape, order="package").reshape(-1)[777] == outcome
        else:
            with pytest.raises(fm.FileFormatError, match=f"line 778.*{outcome}|{outcome}.*line 778"):
                ubc.read_model_values(path, shape, order="package")
    # The export's own contract: counted without out; refused (negative, nothing written past capacity).
    from gravity_forward.runtime.library import ext_lib
    parse, raw = ext_lib().gf_text_numbers, b"1 -2.5e3\tnan 4"
    out = np.full(3, 7.0)
    assert parse(raw, len(raw), None, 0) == 4 and parse(None, 3, None, 0) == -1 and parse(raw, -1, None, 0) == -1
    assert parse(raw, len(raw), out.ctypes.data, 3) == -2 and out[0] == 1.0 and out[1] == -2500.0
    assert parse(raw, len(raw) - 2, None, 0) == 3 and parse(b"1 2x", 4, None, 0) == -1
