"""Stations anywhere over tensor meshes: accuracy against independent sums, active cells, files, errors."""

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward import survey as sv
from conftest import thread_counts

G = 0.00667  # the library's scale: mGal for km and kg/m^3


def corner_sum(xn, yn, zn, model, stations):
    """Independent float64 sum: each cell's eight corner terms, in numpy (atan2 form, log1p-free)."""
    out = []
    for xs, ys, es in stations:
        x, y, z = np.meshgrid(xn - xs, yn - ys, es - zn, indexing="ij")
        r = np.sqrt(x * x + y * y + z * z)
        with np.errstate(all="ignore"):
            ly = np.where(y >= 0, np.log(y + r), np.log((x * x + z * z) / (r - y)))
            lx = np.where(x >= 0, np.log(x + r), np.log((y * y + z * z) / (r - x)))
            f = (np.where(z != 0, z * np.arctan(x * y / (z * r)), 0.0) - np.where(x != 0, x * ly, 0.0)
                 - np.where(y != 0, y * lx, 0.0))
        g = np.diff(np.diff(np.diff(f, axis=0), axis=1), axis=2)       # (nx, ny, nz), depth increasing
        out.append(G * np.sum(g.transpose(2, 1, 0) * model))
    return np.array(out)


def mp_cell_sum(xn, yn, zn, model, station, dps=40):
    """The same sum in mpmath at ``dps`` digits, for stations where float64 corner sums cancel."""
    mp = pytest.importorskip("mpmath")
    mp.mp.dps = dps
    xs, ys, es = (mp.mpf(float(v)) for v in station)

    def corner(x, y, z):
        r = mp.sqrt(x * x + y * y + z * z)
        t = z * mp.atan(x * y / (z * r)) if z != 0 else 0
        return t - (x * mp.log(y + r) if x != 0 else 0) - (y * mp.log(x + r) if y != 0 else 0)
    total = mp.mpf(0)
    for k in range(len(zn) - 1):
        for j in range(len(yn) - 1):
            for i in range(len(xn) - 1):
                if model[k, j, i] == 0:
                    continue
                s = 0
                for a, xa in ((1, xn[i + 1]), (-1, xn[i])):
                    for b, yb in ((1, yn[j + 1]), (-1, yn[j])):
                        for c, zc in ((1, zn[k + 1]), (-1, zn[k])):
                            s += a * b * c * corner(mp.mpf(xa) - xs, mp.mpf(yb) - ys, es - mp.mpf(zc))
                total += s * mp.mpf(float(model[k, j, i]))
    return float(total * G)


@pytest.fixture(scope="module")
def padded():
    """A padded mesh: widths growing outwards, layers thickening with depth, top above 0."""
    hx = [4.0, 2.0, 1.5] + [1.0] * 8 + [1.5, 2.0, 4.0]
    hy = [3.0, 1.5] + [1.0] * 6 + [1.5, 3.0]
    hz = 0.5 * 1.3 ** np.arange(6)
    return sv.TensorMesh(hx, hy, hz, origin=(100.0, 200.0), top=0.4)


def _faces(mesh):
    return mesh.x_edges, mesh.y_edges, mesh.elevation_edges


def _model(mesh, seed=3):
    return np.random.default_rng(seed).uniform(-300.0, 500.0, mesh.model_shape)


def test_forward_matches_an_independent_sum_on_padded_meshes_with_topography(padded):
    m = padded
    xe, ye, ze = _faces(m)
    rng = np.random.default_rng(1)
    topo = np.c_[rng.uniform(xe[0], xe[-1], 200), rng.uniform(ye[0], ye[-1], 200), np.zeros(200)]
    topo[:, 2] = 0.4 - 0.8 * np.exp(-((topo[:, 0] - 110) ** 2 + (topo[:, 1] - 207) ** 2) / 8.0)
    active = sv.active_from_topography(m, topo)
    assert 0 < active.sum() < m.n_cells and active[-1].all()
    # The discretised surface: the top face of each column's highest active cell.
    surface = ze[np.argmax(active, axis=0)]
    xx, yy = np.meshgrid(m.x, m.y)
    cases = {
        # name: stations (n, 3)
        "scattered above": np.c_[rng.uniform(xe[0], xe[-1], 25), rng.uniform(ye[0], ye[-1], 25),
                                 rng.uniform(0.45, 3.0, 25)],
        "on the ground, below the top face": np.c_[xx.ravel()[::5], yy.ravel()[::5], surface.ravel()[::5] + np.array([0.0, 1e-3])
                                                  [np.arange(surface.size)[::5] % 2]],
        "above nodes, edges and faces": np.array([[xe[3], ye[2], 0.4], [xe[5], ye[4], 0.9], [m.x[4], ye[3], 0.4],
                                                  [xe[6], m.y[5], 0.4], [m.x[2], m.y[2], 0.4], [xe[0], ye[0], 0.4],
                                                  [xe[-1], m.y[3], 1.0]]),
        "outside the footprint": np.array([[xe[0] - 5.0, ye[0] - 3.0, 0.6], [xe[-1] + 12.0, m.y[4], 2.0]]),
    }
    model = np.where(active, _model(m), np.nan)     # NaN on air: ignored
    for name, stations in cases.items():
        op = sv.SurveyOperator(m, stations, active=active)
        got = op.forward(model)
        want = corner_sum(xe, ye, ze, np.where(active, model, 0.0), stations)
        assert np.abs(got - want).max() <= 1e-9 * np.abs(want).max(), name


def test_far_stations_keep_their_digits_where_a_float64_corner_sum_cancels():
    m = sv.TensorMesh([1.0] * 3, [1.0, 2.0], [0.5, 1.0], top=0.0)
    model = _model(m, seed=8)
    xe, ye, ze = _faces(m)
    for station in ([400.0, 300.0, 50.0], [40.0, -10.0, 2.0], [1.5, 1.5, 0.0]):
        got = sv.SurveyOperator(m, [station]).forward(model)[0]
        want = mp_cell_sum(xe, ye, ze, model, station)
        assert abs(got - want) <= 1e-9 * abs(want), station


def test_adjoint_diagonal_and_matrix_agree_with_the_forward(padded):
    m = padded
    rng = np.random.default_rng(4)
    xe, ye = m.x_edges, m.y_edges
    stations = np.c_[rng.uniform(xe[0], xe[-1], 40), rng.uniform(ye[0], ye[-1], 40), rng.uniform(0.4, 2.0, 40)]
    active = np.ones(m.shape, bool)
    active[0, :3, :4] = False
    op = sv.SurveyOperator(m, stations, active=active, matrix="never")  # the engine's own products
    model, data = _model(m), rng.normal(size=40)
    A = op.dense_matrix().astype(np.float64)
    assert A.dtype == np.float64 and not A[:, ~active.ravel()].any()
    peak = np.abs(A @ model.ravel()).max()
    assert np.abs(A @ model.ravel() - op.forward(model)).max() <= 1e-6 * peak      # float32 matrix
    back = op.adjoint(data)
    assert not back[~active].any()
    assert np.dot(op.forward(model), data) == pytest.approx(np.dot(model.ravel(), back.ravel()), rel=1e-12)
    assert np.allclose(op.sensitivity_diagonal().ravel(), (A ** 2).sum(axis=0), rtol=1e-6, atol=0)
    lin = op.operator()
    assert lin.shape == (40, m.n_cells)
    assert np.array_equal(lin.matvec(model.ravel()), op.forward(model))
    assert np.array_equal(lin.rmatvec(data), back.ravel())
    import pickle
    again = pickle.loads(pickle.dumps(lin))
    assert np.array_equal(again.matvec(model.ravel()), op.forward(model))
    assert np.array_equal(lin.T.matvec(data), back.ravel())


def test_the_same_bits_at_every_thread_count():
    m = sv.TensorMesh([2.0] + [1.0] * 20 + [2.0], [1.0] * 18, [0.5] * 12)
    rng = np.random.default_rng(6)
    stations = np.c_[rng.uniform(0, 24, 90), rng.uniform(0, 18, 90), rng.uniform(0.1, 2, 90)]
    op = sv.SurveyOperator(m, stations, matrix="never")  # the engine's own products
    model, data = _model(m), rng.normal(size=90)
    runs = [(op.forward(model, threads=t), op.adjoint(data, threads=t), op.sensitivity_diagonal(threads=t))
            for t in thread_counts(1, 2, 7, 15)]
    for later in runs[1:]:
        for a, b in zip(runs[0], later):
            assert np.array_equal(a.view(np.uint64), b.view(np.uint64))


def test_gridded_stations_over_a_regular_mesh_get_the_kernel_tables_bits():
    mesh = gf.Mesh(12, 10, 4, dx=0.1, dy=0.12, dz=0.08, height=0.05, origin=(3.0, 4.0), top=0.2)
    rng = np.random.default_rng(2)
    model = _model(mesh)
    points = mesh.observation_points().reshape(-1, 3) * [1, 1, -1]
    order = rng.permutation(len(points))                  # the stations in any order
    op = sv.SurveyOperator(mesh, points[order])
    assert op.path == "kernel table"
    table = gf.KernelTable(mesh)
    data = rng.normal(size=len(points))
    grid = np.zeros(len(points))
    grid[order] = data
    assert np.array_equal(op.forward(model), table.forward(model, method="fft").reshape(-1)[order])
    assert np.array_equal(op.adjoint(data), table.adjoint(grid, method="fft"))
    assert np.array_equal(op.sensitivity_diagonal(), table.sensitivity_diagonal())
    direct = sv.SurveyOperator(mesh, points[order], regular_core=False).forward(model)
    assert np.abs(op.forward(model) - direct).max() <= 1e-6 * np.abs(direct).max()


def test_a_padded_meshs_regular_core_gives_the_same_results():
    mesh = gf.Mesh(12, 10, 4, dx=0.1, dy=0.12, dz=0.08, height=0.05, origin=(3.0, 4.0), top=0.2)
    points = mesh.observation_points().reshape(-1, 3) * [1, 1, -1]
    padded = sv.TensorMesh([0.4, 0.2] + [0.1] * 12 + [0.2, 0.4], [0.3] + [0.12] * 10 + [0.3],
                           [0.08] * 4 + [0.16, 0.32], origin=(2.4, 3.7), top=0.2)
    active = np.ones(padded.shape, bool)
    active[0, 0, :] = False
    core = sv.SurveyOperator(padded, points, active=active)
    assert core.path == "kernel table + stations"
    direct = sv.SurveyOperator(padded, points, active=active, regular_core=False)
    model, data = _model(padded), np.random.default_rng(7).normal(size=len(points))
    for a, b in ((core.forward(model), direct.forward(model)), (core.adjoint(data), direct.adjoint(data)),
                 (core.sensitivity_diagonal(), direct.sensitivity_diagonal())):
        assert np.abs(a - b).max() <= 1e-6 * np.abs(b).max()
    assert not core.adjoint(data)[~active].any()
    # Stations that are not the core's grid take the stations products alone.
    assert sv.SurveyOperator(padded, points[:-1]).path == "stations"
    assert sv.SurveyOperator(padded, points + [0.01, 0, 0]).path == "stations"


def test_stations_that_are_nearly_the_cores_grid_are_computed_where_they_stand():
    """Off the column centres by a ten-thousandth of a cell, one raised, one given twice (another left out):
    each station's datum, and the adjoint's sum over them, are the stations products' within the bound."""
    mesh = gf.Mesh(12, 10, 4, dx=0.1, dy=0.12, dz=0.08, height=0.05, origin=(3.0, 4.0), top=0.2)
    points = mesh.observation_points().reshape(-1, 3) * [1, 1, -1]
    padded = sv.TensorMesh([0.4, 0.2] + [0.1] * 12 + [0.2, 0.4], [0.3] + [0.12] * 10 + [0.3],
                           [0.08] * 4 + [0.16, 0.32], origin=(2.4, 3.7), top=0.2)
    model, data = _model(padded), np.random.default_rng(7).normal(size=len(points))
    off, raised, twice = points + [1e-5, 0.0, 0.0], points.copy(), points.copy()
    raised[5, 2] += 0.01
    twice[-1] = twice[0]
    for stations in (off, raised, twice):
        near = sv.SurveyOperator(padded, stations)
        direct = sv.SurveyOperator(padded, stations, regular_core=False)
        for a, b in ((near.forward(model), direct.forward(model)), (near.adjoint(data), direct.adjoint(data))):
            assert np.abs(a - b).max() <= 1e-6 * np.abs(b).max()


def test_bad_geometry_and_stations_are_refused_with_one_line():
    m = sv.TensorMesh([1.0, 1.0], [1.0], [1.0, 1.0], top=0.0)
    cases = [
        (lambda: sv.TensorMesh([1.0, -1.0], [1.0], [1.0]), "hx[1] = -1.0"),
        (lambda: sv.TensorMesh([], [1.0], [1.0]), "non-empty"),
        (lambda: sv.SurveyOperator(m, [[0.5, 0.5, -0.5], [1.5, 0.5, 1.0]], stations_in_ground="refuse"),
         "station 1 at (0.5, 0.5, -0.5)"),
        (lambda: sv.SurveyOperator(m, [[0.5, 0.5, np.nan]]), "not finite"),
        (lambda: sv.SurveyOperator(m, [[0.5, 0.5]]), "expected (n, 3)"),
        (lambda: sv.SurveyOperator(m, [[0.5, 0.5, 1]], active=np.zeros(m.shape, bool)), "marks no cell"),
        (lambda: sv.SurveyOperator(m, [[0.5, 0.5, 1]]).forward(np.zeros((2, 2, 2))), "expected (2, 1, 2)"),
        (lambda: sv.SurveyOperator(m, [[0.5, 0.5, 1]]).forward(np.full(m.shape, np.nan)), "not finite"),
        (lambda: sv.SurveyOperator(m, [[0.5, 0.5, 1]]).adjoint([1.0, 2.0]), "one value per station"),
        (lambda: sv.SurveyOperator(m, [[0.5, 0.5, 1]]).dense_matrix(limit_bytes=4), "needs"),
    ]
    for call, text in cases:
        with pytest.raises(gf.GravityForwardError) as info:
            call()
        assert text in str(info.value) and "\n" not in str(info.value)
    # In an air cell below the top face, on a face of an active cell: allowed.
    active = np.ones(m.shape, bool)
    active[0, 0, 0] = False
    sv.SurveyOperator(m, [[0.5, 0.5, -0.5], [1.5, 0.5, 0.0], [1.0, 0.5, -0.5]], active=active)


UBC_MESH = """! a padded mesh
4 3 3
100 200 50
2*10 5 10
10 3*5 ! widths across lines
5
2*5 10
"""


def _write(path, text):
    path.write_text(text)
    return path


def test_ubc_files_round_trip_with_air_and_refuse_what_does_not_fit(tmp_path):
    mesh = sv.read_tensor_mesh(_write(tmp_path / "m.msh", UBC_MESH.replace("10 3*5 ! widths across lines\n5",
                                                                         "10 5\n5")))
    assert (mesh.nx, mesh.ny, mesh.nz) == (4, 3, 3) and mesh.hx.tolist() == [10, 10, 5, 10]
    assert mesh.elevation_edges.tolist() == [50, 45, 40, 30] and mesh.unit == "m"
    model = np.arange(mesh.n_cells, dtype=float).reshape(mesh.shape)
    model[0, 1, 2] = np.nan
    sv.write_tensor_model(tmp_path / "m.den", mesh, model)
    assert "-99999" in (tmp_path / "m.den").read_text()
    back = sv.read_tensor_model(tmp_path / "m.den", mesh)
    assert np.array_equal(np.isnan(back), np.isnan(model)) and np.allclose(back[~np.isnan(back)],
                                                                           model[~np.isnan(model)])
    sv.write_tensor_mesh(tmp_path / "w.msh", mesh)
    assert sv.read_tensor_mesh(tmp_path / "w.msh") == mesh
    obs = sv.read_observations(_write(tmp_path / "s.obs", "! stations\n2\n105 205 60 0.5 0.01 ! one\n110 210 61 0.7 0.02\n"))
    assert obs.stations.shape == (2, 3) and obs.data.tolist() == [0.5, 0.7] and obs.sigma.tolist() == [0.01, 0.02]
    bad = [
        ("bad.msh", "4 3 3\n0 0 0\n10 -5 10 10\n3*5\n3*5\n", "not positive"),
        ("short.msh", "4 3 3\n0 0 0\n4*10\n3*5\n", "ends after"),
        ("count.obs", "3\n1 2 3 0.5\n1 2 4 0.6\n", "gives 3 points but 2"),
        ("mixed.obs", "2\n1 2 3 0.5\n1 2 4\n", "numbers where the first"),
        ("sigma.obs", "1\n1 2 3 0.5 -1\n", "positive"),
        ("other.den", "1\n2\n3\n", "expected 36"),
    ]
    for name, text, message in bad:
        path = _write(tmp_path / name, text)
        with pytest.raises(gf.GravityForwardError, match=message):
            if name.endswith(".msh"):
                sv.read_tensor_mesh(path)
            elif name.endswith(".obs"):
                sv.read_observations(path)
            else:
                sv.read_tensor_model(path, mesh)


@pytest.mark.parametrize("suffix", [".obs", ".csv", ".npy", ".nc"])
def test_station_files_round_trip(tmp_path, suffix):
    if suffix == ".nc":
        pytest.importorskip("xarray")
        pytest.importorskip("netCDF4")
    stations = np.array([[1.0, 2.0, 3.5], [4.25, 5.0, 6.0]])
    sv.write_station_data(tmp_path / f"d{suffix}", stations, [0.1, -0.2], sigma=[0.01, 0.02])
    back = sv.read_stations(tmp_path / f"d{suffix}")
    assert np.array_equal(back.stations, stations)
    assert back.data.tolist() == [0.1, -0.2] and back.sigma.tolist() == [0.01, 0.02]


def test_topography_that_misses_the_mesh_is_refused(padded):
    with pytest.raises(gf.GravityForwardError, match="misses the mesh"):
        sv.active_from_topography(padded, [[0.0, 0.0, 1.0], [1.0, 1.0, 1.0], [0.0, 1.0, 1.0]])
    with pytest.raises(gf.GravityForwardError, match="no active cell"):
        sv.active_from_topography(padded, [[101.0, 201.0, -100.0], [110, 205, -100.0], [102, 209, -100.0]])


def test_forward_files_in_one_call(tmp_path):
    mesh_path = _write(tmp_path / "m.msh", UBC_MESH.replace("10 3*5 ! widths across lines\n5", "10 5\n5"))
    mesh = sv.read_tensor_mesh(mesh_path)
    model = np.full(mesh.shape, 0.2)
    model[0, 0, 0] = np.nan
    sv.write_tensor_model(tmp_path / "m.den", mesh, model)
    sv.write_observations(tmp_path / "s.obs", [[110.0, 210.0, 55.0], [120.0, 215.0, 51.0]])
    data = sv.forward_files(mesh_path, tmp_path / "m.den", tmp_path / "s.obs")
    xe, ye, ze = _faces(mesh)
    want = corner_sum(xe, ye, ze, np.nan_to_num(model), [[110.0, 210.0, 55.0], [120.0, 215.0, 51.0]])
    assert np.abs(data - want).max() <= 1e-9 * np.abs(want).max()
    in_memory = sv.forward_files(mesh_path, tmp_path / "m.den", ([110.0, 120.0], [210.0, 215.0], [55.0, 51.0]))
    assert np.array_equal(in_memory, data)


def test_pictures_use_real_coordinates_and_true_widths(padded, tmp_path):
    from gravity_forward.survey import plots
    rng = np.random.default_rng(9)
    xe, ye = padded.x_edges, padded.y_edges
    stations = np.c_[rng.uniform(xe[0], xe[-1], 30), rng.uniform(ye[0], ye[-1], 30), np.full(30, 0.5)]
    fig = plots.plot_stations(padded, stations, rng.normal(size=30), tmp_path / "map.png")
    ax = fig.axes[0]
    assert ax.get_xlabel() == "easting [km]" and ax.get_xlim()[0] <= xe[0] and ax.get_xlim()[1] >= xe[-1]
    model = np.where(np.arange(padded.nz)[:, None, None] < 1, np.nan, _model(padded))
    fig = plots.plot_section(padded, model, tmp_path / "section.png", stations=stations)
    mesh_image = fig.axes[0].collections[0]
    assert np.allclose(np.unique(mesh_image.get_coordinates()[0, :, 0]), xe)   # the true cell faces
    assert "vertical exaggeration 1" in fig.axes[0].get_title()
    assert (tmp_path / "map.png").exists() and (tmp_path / "section.png").exists()


def test_station_files_that_do_not_fit_are_refused_naming_the_line(tmp_path):
    cases = [
        ("a.csv", "x,y,z,gz\n1,2,3,0.5\n4,5,6,abc\n", "line 3: 'abc' is not a number"),
        ("b.csv", "x,y,depth\n1,2,3\n", "column 'depth'"),
        ("c.csv", "x,y,z\n1,2\n", "2 values where the header has 3"),
        ("d.npy", None, "shape (4,)"),
        ("e.obs", "2\n1 2 3 0.5 0.1\n", "gives 2 points but 1"),
        ("f.txt", "stations: none\n", "is no stations file this package knows by its content or its suffix '.txt'"),
    ]
    for name, text, message in cases:
        path = tmp_path / name
        if text is None:
            np.save(path, np.zeros(4))
        else:
            path.write_text(text)
        with pytest.raises(gf.GravityForwardError, match=message.replace("(", r"\(").replace(")", r"\)")):
            sv.read_stations(path)
    (tmp_path / "ok.csv").write_text("Easting, Northing, Elevation\n1,2,3\n")
    assert sv.read_stations(tmp_path / "ok.csv").data is None


def test_stations_in_memory_give_the_same_bits_in_their_own_shape(padded):
    """(n, 3), a tuple of coordinate arrays (one elevation broadcast over a grid), xarray Dataset and DataArray."""
    xr = pytest.importorskip("xarray")
    e, n = np.meshgrid(np.linspace(95.0, 120.0, 6), np.linspace(195.0, 220.0, 4))   # some outside the mesh
    z = np.full(e.shape, 0.7)
    points = np.c_[e.ravel(), n.ravel(), z.ravel()]
    model = _model(padded)
    flat = sv.SurveyOperator(padded, points)
    want = flat.forward(model)
    grid = xr.DataArray(np.zeros(e.shape), dims=("northing", "easting"),
                        coords={"easting": e[0], "northing": n[:, 0], "elevation": 0.7})
    table = xr.Dataset({"easting": ("station", e.ravel()), "northing": ("station", n.ravel()),
                        "elevation": ("station", z.ravel())})
    cases = [(points, (24,)), ((e, n, z), (4, 6)), ((e, n, 0.7), (4, 6)), (grid, (4, 6)), (table, (24,))]
    for stations, shape in cases:
        op = sv.SurveyOperator(padded, stations)
        data = op.forward(model)
        assert op.data_shape == shape and data.shape == shape and op.stations.shape == (24, 3)
        assert np.array_equal(np.asarray(data).reshape(-1), want)
        assert np.array_equal(op.adjoint(np.asarray(data)), flat.adjoint(want))
        assert np.array_equal(op.adjoint(want), flat.adjoint(want))      # flat data are taken too
        assert np.array_equal(op.operator() @ model.reshape(-1), want)
    on_grid = sv.SurveyOperator(padded, grid).forward(model)
    assert isinstance(on_grid, xr.DataArray) and on_grid.dims == ("northing", "easting")
    assert np.array_equal(on_grid["easting"], e[0]) and float(on_grid["elevation"]) == 0.7
    assert on_grid.attrs["units"] == "mGal"
    on_table = sv.SurveyOperator(padded, table).forward(model)
    assert on_table.dims == ("station",) and np.array_equal(on_table["northing"], n.ravel())


def test_stations_in_memory_that_do_not_fit_are_refused(padded):
    xr = pytest.importorskip("xarray")
    cases = [
        ((np.zeros(3), np.zeros(4), 1.0), "do not match"),
        (xr.Dataset({"easting": ("s", [100.0]), "northing": ("s", [200.0])}), "has no 'elevation'"),
        (xr.DataArray([0.0], dims="s", coords={"easting": ("s", [100.0])}), "has no 'northing'"),
        (([100.0, np.nan], [200.0, 200.0], [1.0, 1.0]), "station 2 has a coordinate that is not finite"),
        (np.zeros((4, 2)), "expected (n, 3)"),
    ]
    for stations, message in cases:
        with pytest.raises(gf.InvalidInputError, match=message.replace("(", r"\(").replace(")", r"\)")):
            sv.SurveyOperator(padded, stations)
    op = sv.SurveyOperator(padded, (np.full((2, 3), 105.0), np.full((2, 3), 203.0), 1.0))
    with pytest.raises(gf.InvalidInputError, match=r"expected \(6,\) or \(2, 3\)"):
        op.adjoint(np.zeros((3, 2)))
