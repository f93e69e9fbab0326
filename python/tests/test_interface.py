"""One operator interface: both operators through make_operator, the adapter, surveys, constants,
stations in the ground, the formed matrix, and refusals at the engine's edge."""

import pickle

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward.meshes import TensorMesh
from gravity_forward.operators import make_operator
from gravity_forward.operators.base import LinearOperatorAdapter, Operator
from gravity_forward.surveys import Survey
from test_survey import corner_sum


@pytest.fixture(scope="module")
def mesh():
    return gf.Mesh(7, 5, 3, dx=0.1, dy=0.12, dz=0.08, height=0.05, origin=(3.0, 4.0), top=0.2)


def _model(shape, seed=2):
    return np.random.default_rng(seed).uniform(-300.0, 500.0, shape)


def _faces(m):
    return m.x_edges, m.y_edges, m.top - np.arange(m.nz + 1) * m.dz


def _off_grid(mesh):
    """The grid's points moved off the column centres (a grid would go to the kernel table)."""
    return Survey.grid(mesh).points + [1e-3, 0.0, 0.0]


def _operators(mesh):
    """The kernel-table operator of the grid and the stations operator of points beside it."""
    return make_operator(mesh), make_operator(mesh, _off_grid(mesh), matrix="never")


def test_both_operators_implement_the_interface_and_agree_with_an_independent_sum(mesh):
    model, data = _model(mesh.model_shape), np.random.default_rng(3).normal(size=mesh.data_shape)
    active = np.ones(mesh.model_shape, bool)
    active[0, 1:3, 2:5] = False
    points = _off_grid(mesh)
    for op in (make_operator(mesh, active=active), make_operator(mesh, points, active=active, matrix="never"),
               make_operator(mesh, points, active=active, matrix="always")):
        want = corner_sum(*_faces(mesh), np.where(active, model, 0.0), op.survey.points)
        assert isinstance(op, Operator) and op.model_shape == mesh.model_shape and op.data_unit == "mGal"
        assert op.components == ("gz",) and op.gravitational_constant == 6.67e-11 and op.method in op.describe()
        got = np.asarray(op.forward(model)).reshape(-1)
        assert got.dtype == np.float64 and np.abs(got - want).max() <= 1e-6 * np.abs(want).max(), op.method
        back = op.adjoint(np.asarray(data).reshape(op.data_shape))
        assert back.shape == mesh.model_shape and not back[~active].any()
        assert np.dot(got, data.reshape(-1)) == pytest.approx(np.dot(model[active], back[active]), rel=1e-5)
        a = op.dense_matrix()
        assert a.shape == (mesh.n_observations, mesh.n_cells) and not a[:, ~active.reshape(-1)].any()
        np.testing.assert_allclose(op.sensitivity_diagonal().reshape(-1), (a.astype(np.float64) ** 2).sum(axis=0),
                                   rtol=1e-6, atol=0)
    assert [type(make_operator(mesh, s)).__name__ for s in (None, Survey.grid(mesh), points)] == \
        ["TableOperator", "TableOperator", "SurveyOperator"]
    assert "kernel table" in make_operator(mesh, Survey.grid(mesh).points).describe()  # over its regular core
    # A tensor mesh of equal widths is a regular mesh: its grid gets the table, with the same bits.
    tensor = TensorMesh.from_mesh(mesh)
    assert tensor.is_regular
    op = make_operator(tensor, Survey.grid(tensor, mesh.height))
    assert type(op).__name__ == "TableOperator"
    np.testing.assert_array_equal(op.forward(model), make_operator(mesh).forward(model))


def test_a_grid_gets_the_kernel_table_only_over_the_regular_mesh_it_was_made_on(mesh):
    """A grid made over another mesh (another top, other columns) or over a mesh of unequal layers is stations
    where they stand: computed by the stations operator, never by a table of another geometry."""
    model = _model(mesh.model_shape)
    tensor = TensorMesh([0.1] * 7, [0.12] * 5, [0.05, 0.08, 0.11], origin=(3.0, 4.0), top=0.2)
    assert not tensor.is_regular and not TensorMesh([0.1, 0.2], [0.1], [0.1]).is_regular
    cases = ((mesh, Survey.grid(mesh.replace(top=0.5), 0.05)),
             (mesh, Survey.grid(mesh.replace(origin=(3.0, 4.06)), 0.05)),
             (mesh, Survey.grid(mesh.replace(origin=(3.05, 4.0)), 0.05)),
             (tensor, Survey.grid(tensor, 0.05)))
    for m, survey in cases:
        op = make_operator(m, survey, matrix="never")
        assert type(op).__name__ == "SurveyOperator", survey
        faces = (m.x_edges, m.y_edges, m.elevation_edges) if isinstance(m, TensorMesh) and not m.is_regular \
            else _faces(m)
        want = corner_sum(*faces, model, survey.points)
        got = np.asarray(op.forward(model)).reshape(-1)
        assert np.abs(got - want).max() <= 1e-6 * np.abs(want).max()


def test_make_operator_keeps_the_surveys_uncertainty_and_the_method_asked_for(mesh, monkeypatch):
    grid = Survey.grid(mesh, uncertainty=0.02)
    assert np.array_equal(make_operator(mesh, grid).survey.uncertainty, np.full(mesh.n_observations, 0.02))
    assert np.array_equal(grid.replace(components=("gz",)).uncertainty, grid.uncertainty)
    # method="matrix" forms the matrix whenever it fits, at the first product; "stations" never does.
    from gravity_forward.operators.regular import fft
    points = _off_grid(mesh)
    monkeypatch.setattr(fft, "available_memory", lambda: 2 * mesh.n_observations * mesh.n_cells * 8)
    assert make_operator(mesh, points).method == "stations"          # more than a quarter: matrix-free
    op = make_operator(mesh, points, method="matrix")
    assert op.method == "matrix" and "matrix='always'" in op.describe()
    op.forward(_model(mesh.model_shape))
    assert op._matrix is not None
    assert make_operator(mesh, points, method="stations", matrix="always").method == "stations"


@pytest.mark.parametrize("which", ["table", "stations"])
def test_the_adapter_pickles_and_applies_both_operators(mesh, which):
    op = _operators(mesh)[which == "stations"]
    lin = op.as_linear_operator(threads=2)
    assert isinstance(lin, LinearOperatorAdapter) and lin.shape == (mesh.n_observations, mesh.n_cells)
    again = pickle.loads(pickle.dumps(lin))
    rng = np.random.default_rng(5)
    models, data = rng.normal(size=(mesh.n_cells, 4)), rng.normal(size=(mesh.n_observations, 3))
    forward = np.stack([np.asarray(op.forward(m.reshape(mesh.model_shape))).reshape(-1) for m in models.T], 1)
    np.testing.assert_array_equal(again.matmat(models), forward)
    np.testing.assert_array_equal(lin.matvec(models[:, 0]), forward[:, 0])
    adjoint = np.stack([op.adjoint(d.reshape(op.data_shape)).reshape(-1) for d in data.T], 1)
    np.testing.assert_array_equal(lin.rmatmat(data), adjoint)
    np.testing.assert_array_equal(lin.T.matvec(data[:, 0]), adjoint[:, 0])
    if which == "table":  # the library's single-precision bits stay float32
        lin32 = gf.KernelTable(mesh).operator("float32")
        assert lin32.dtype == np.float32 and lin32.matvec(models[:, 0]).dtype == np.float32


def test_any_gravitational_constant_scales_both_operators_and_is_named(mesh):
    model = _model(mesh.model_shape)
    points = _off_grid(mesh)
    for kind in ("table", "stations"):
        def run(g):
            op = make_operator(mesh, None if kind == "table" else points, gravitational_constant=g,
                               matrix="never")
            return np.asarray(op.forward(model)), op

        base, _ = run("library")
        np.testing.assert_array_equal(run(6.67e-11)[0], base)  # the number is the name's constant
        np.testing.assert_array_equal(run(" Library ")[0], base)  # names as people type them
        assert run("CODATA2018")[1].gravitational_constant == 6.67430e-11
        for g, value in (("codata2010", 6.67384e-11), ("codata2018", 6.67430e-11), (6.672e-11, 6.672e-11)):
            got, op = run(g)
            assert op.gravitational_constant == value and repr(value) in op.describe()
            tol = 1e-6 if kind == "table" else 1e-13  # the table's entries are rounded to float32
            assert np.abs(got - base * (value / 6.67e-11)).max() <= tol * np.abs(base).max(), (kind, g)
    for bad in ("codata2014", 6.674, 6.674e-8, float("nan"), True, None):
        with pytest.raises(gf.InvalidInputError, match="gravitational_constant|gravitational constant") as info:
            make_operator(mesh, gravitational_constant=bad)
        assert "\n" not in str(info.value)


def test_stations_in_the_ground_are_computed_made_air_or_refused():
    m = TensorMesh([1.0] * 4, [1.0] * 3, [0.5, 0.5, 1.0], top=1.0)
    active = np.ones(m.shape, bool)
    active[0, :, 2:] = False  # a step in the ground: the discretised surface is at 1.0 and at 0.5
    model = np.where(active, _model(m.shape, seed=4), 0.0)
    inside = [[0.5, 1.5, 0.7], [1.6, 0.4, 0.95], [2.5, 2.5, 0.6]]  # two in active cells, one in an air cell
    above = [[3.5, 0.5, 1.2]]
    stations = np.array(inside + above)
    faces = (m.x_edges, m.y_edges, m.elevation_edges)
    op = make_operator(m, stations, active=active)
    assert op.stations_in_ground == 2 and op.stations_below_surface == 2
    assert op.largest_depth_below_surface == pytest.approx(0.3)
    assert "2 stations lie below the discretised ground, by at most 0.3" in op.describe()
    want = corner_sum(*faces, model, stations)  # the closed form, finite inside a cell
    assert np.abs(op.forward(model) - want).max() <= 1e-9 * np.abs(want).max()
    # "air": the cells holding the two stations carry no mass.
    air = active.copy()
    air[0, 1, 0] = air[0, 0, 1] = False
    made = make_operator(m, stations, active=active, stations_in_ground="air")
    assert made.cells_made_air == 2 and made.stations_in_ground == 0 and not made.active[0, 1, 0]
    want_air = corner_sum(*faces, np.where(air, model, 0.0), stations)
    assert np.abs(made.forward(model) - want_air).max() <= 1e-9 * np.abs(want_air).max()
    with pytest.raises(gf.InvalidInputError, match=r"station 1 at \(0.5\d*, 1.5\d*, 0.7\d*\) lies inside the "
                                                   r"ground.*and 1 more") as info:
        make_operator(m, stations, active=active, stations_in_ground="refuse")
    assert "\n" not in str(info.value)
    with pytest.raises(gf.InvalidInputError, match="stations_in_ground must be"):
        make_operator(m, stations, stations_in_ground="lift")


def _padded_stations_case(count, seed):
    """(mesh, rng, stations, active): a padded mesh of thickening layers, ``count`` stations over it and
    a corner of its top layer air."""
    m = TensorMesh([2.0] + [1.0] * 10 + [2.0], [1.0] * 9, 0.5 * 1.2 ** np.arange(5))
    rng = np.random.default_rng(seed)
    stations = np.c_[rng.uniform(0, 14, count), rng.uniform(0, 9, count), rng.uniform(0.1, 1.0, count)]
    active = np.ones(m.shape, bool)
    active[0, :2, :3] = False
    return m, rng, stations, active


def test_the_matrix_is_formed_when_it_fits_and_gives_the_engines_products(monkeypatch):
    from gravity_forward.operators.regular import fft
    m, rng, stations, active = _padded_stations_case(60, 7)
    free = make_operator(m, stations, active=active, matrix="never")
    op = make_operator(m, stations, active=active)  # matrix="auto": a few MiB fit
    assert op.method == "matrix" and free.method == "stations"
    assert "formed at the second product" in op.describe() and "matrix='never'" in free.describe()
    model, data = _model(m.shape), rng.normal(size=60)
    first = op.forward(model)
    np.testing.assert_array_equal(first, free.forward(model))  # one product: still matrix-free
    assert op._matrix is None
    for _ in range(2):
        fwd, adj, diag = op.forward(model), op.adjoint(data), op.sensitivity_diagonal()
        assert op._matrix is not None and op._matrix.shape == (60, int(active.sum()))
        for got, want in ((fwd, free.forward(model)), (adj, free.adjoint(data)), (diag, free.sensitivity_diagonal())):
            assert np.abs(got - want).max() <= 1e-13 * np.abs(want).max()
        assert not adj[~active].any() and not diag[~active].any()
    # Too large for a quarter of the memory: matrix-free, saying why; "always" refuses.
    monkeypatch.setattr(fft, "available_memory", lambda: 4 * 60 * int(active.sum()) * 8 - 8)
    small = make_operator(m, stations, active=active)
    assert small.method == "stations" and "more than a quarter of the" in small.describe()
    assert make_operator(m, stations, active=active, matrix="always").method == "matrix"
    monkeypatch.setattr(fft, "available_memory", lambda: 1000)
    with pytest.raises(gf.InsufficientMemoryError, match="needs .* more than the"):
        make_operator(m, stations, matrix="always")
    with pytest.raises(gf.InvalidInputError, match="matrix must be 'auto', 'always' or 'never'"):
        make_operator(m, stations, matrix="sometimes")


def test_faces_that_stop_increasing_and_calls_the_engine_refuses_are_errors():
    for widths, origin in (([1e-10] * 4, (7e6, 0.0)), ([1e308] * 3, (0.0, 0.0))):
        with pytest.raises(gf.InvalidInputError, match="hx: the cell faces' eastings") as info:
            TensorMesh(widths, [1.0], [1.0], origin=origin)
        assert "\n" not in str(info.value)
    with pytest.raises(gf.InvalidInputError, match="hz: the cell faces' elevations"):
        TensorMesh([1.0], [1.0], [1e-12, 1e-12], top=5e5)
    # Faces the engine refuses (here made so behind the mesh's back): an error, never zeros.
    m = TensorMesh([1.0, 1.0], [1.0], [1.0])
    op = make_operator(m, [[0.5, 0.5, 2.0]], matrix="never")
    xn = op._faces[0].copy()
    xn[1] = xn[0]
    op._faces = (xn,) + op._faces[1:]
    for call in (lambda: op.forward(np.ones(m.shape)), lambda: op.adjoint([1.0]), op.sensitivity_diagonal,
                 op.dense_matrix):
        with pytest.raises(gf.LibraryError, match="the stations engine refused"):
            call()


@pytest.mark.parametrize("widths, station", [
    ([1.0, 1.0], [0.5, 0.5, 1e300]),        # a station beyond float64's range once squared
    ([1.0, 1.0], [1e155, 1e155, 1e155]),
    ([1e-300, 1e-300], [0.0, 0.0, 1e-300]),  # cells whose sizes vanish once squared
])
def test_sums_beyond_float64_are_refused_as_such_not_blamed_on_the_engine(widths, station):
    m = TensorMesh(widths, widths, widths)
    for matrix in ("never", "always"):
        op = make_operator(m, [station], matrix=matrix)
        calls = (lambda: op.forward(np.ones(m.shape)), lambda: op.adjoint([1.0]), op.sensitivity_diagonal)
        for call in calls + ((op.dense_matrix,) if matrix == "never" else ()):
            with pytest.raises(gf.InvalidInputError, match="is not finite in float64"):
                call()


def test_surveys_grids_stations_uncertainties_and_components(mesh):
    grid = Survey.grid(mesh, 0.3, uncertainty=0.01)
    assert grid.is_grid and grid.grid_height == 0.3 and grid.data_shape == mesh.data_shape
    np.testing.assert_array_equal(grid.points[:, 2], mesh.top + 0.3)
    np.testing.assert_array_equal(grid.points[mesh.nx + 2, :2], [mesh.x[2], mesh.y[1]])  # oy*nx + ox
    assert grid.uncertainty.shape == (mesh.n_observations,) and Survey.grid(mesh).grid_height == mesh.height
    shaped = Survey.stations((np.full((2, 3), 3.2), np.full((2, 3), 4.1), 1.0))
    assert not shaped.is_grid and shaped.n_stations == 6 and shaped.data_shape == (2, 3)
    assert make_operator(mesh, shaped).forward(mesh.zeros() + 1).shape == (2, 3)
    assert pickle.loads(pickle.dumps(grid)).is_grid_of(mesh)
    assert make_operator(mesh, Survey.stations([[0, 0, 1]], components=("gx",))).components == ("gx",)
    # A grid at another height than the table's is stations: computed by the stations operator.
    assert type(make_operator(mesh, Survey.grid(mesh, 0.3))).__name__ == "TableOperator"
    # A table computes its own grid only: at another height it refuses, not computing at its own.
    from gravity_forward.operators.regular.operator import TableOperator
    for call in (lambda: TableOperator(mesh, Survey.grid(mesh, 0.3)),
                 lambda: gf.KernelTable(mesh).as_operator(Survey.grid(mesh, 0.3))):
        with pytest.raises(gf.InvalidInputError, match="at the mesh's height only; use make_operator"):
            call()
    for call, text in ((lambda: Survey.stations([[0, 0, 0]], uncertainty=[1, 2]), r"one per datum \(1\)"),
                       (lambda: Survey.stations([[0, 0, 0]], components=("gq",)), "components must be names"),
                       (lambda: Survey.stations([[0, 0, 0]], components=("gz", "gz")), "one component twice"),
                       (lambda: make_operator(mesh, method="stations"), "stations operator's"),
                       (lambda: make_operator(TensorMesh([1.0], [1.0], [1.0])), "needs a survey")):
        with pytest.raises(gf.GravityForwardError, match=text):
            call()


def test_restricted_products_use_the_free_columns_alone_and_equal_the_masked_full_products(monkeypatch):
    from gravity_forward.operators import restricted
    from gravity_forward.operators.regular import fft
    m, rng, stations, active = _padded_stations_case(40, 3)
    model = _model(m.shape)
    for components in (("gz",), ("gz", "gxz", "gzz")):
        free = make_operator(m, stations, active=active, matrix="never", components=components)
        op = make_operator(m, stations, active=active, matrix="always", components=components)
        keep = rng.random(m.shape) < 0.5
        assert free.restricted(keep) is free  # no matrix: the operator's own products
        assert op.restricted(keep) is op      # before the first product the matrix is not formed
        op.forward(model)
        data = rng.normal(size=free.forward(model).shape)
        view = op.restricted(keep)
        assert view is not op and view.n_columns == np.count_nonzero(keep & active)
        fwd, adj = free.forward(np.where(keep, model, 0.0)), np.where(keep, free.adjoint(data), 0.0)
        for got, want in ((view.forward(model), fwd), (view.adjoint(data), adj)):
            assert got.shape == want.shape
            assert np.abs(got - want).max() <= 1e-13 * np.abs(want).max()
        assert not view.adjoint(data)[~keep].any()
        # A smaller free set inside the gathered columns reuses them, zero off its own cells.
        fewer = keep & (rng.random(m.shape) < 0.9)
        columns = view._matrix
        again = op.restricted(fewer)
        assert again._matrix is columns
        with pytest.raises(gf.InvalidInputError, match="replaced by a later restriction"):
            view.forward(model)  # a view is valid until the next restriction takes its columns over
        want = np.where(fewer, free.adjoint(data), 0.0)
        assert np.abs(again.adjoint(data) - want).max() <= 1e-13 * np.abs(want).max()
        want = free.forward(np.where(fewer, model, 0.0))
        assert np.abs(again.forward(model) - want).max() <= 1e-13 * np.abs(want).max()
        # Too many free cells to pay, or too little memory for the copy: the full products.
        assert op.restricted(np.ones(m.shape, bool)) is op
        monkeypatch.setattr(fft, "available_memory", lambda: 1000)
        assert op.restricted(keep & ~fewer) is op
        monkeypatch.undo()
    with pytest.raises(gf.InvalidInputError, match="cells to restrict to have 3 entries"):
        restricted.restriction_of(np.zeros((2, 2)), np.arange(2), np.ones(3, bool), (1, 1, 2), None, None, 1)


def test_restrictions_made_on_other_threads_leave_each_other_valid():
    import threading
    m = TensorMesh([1.0] * 6, [1.0] * 5, [0.5] * 3)
    stations = np.c_[np.linspace(0.2, 5.8, 20), np.linspace(0.3, 4.7, 20), np.full(20, 0.4)]
    op = make_operator(m, stations, matrix="always")
    model = _model(m.shape)
    op.forward(model)
    keep = np.zeros(m.shape, bool)
    keep[1] = True
    mine = op.restricted(keep)
    other = []
    worker = threading.Thread(target=lambda: other.append(op.restricted(~keep)))
    worker.start()
    worker.join()
    # the other thread's restriction neither took over nor retired this one
    np.testing.assert_allclose(mine.forward(model), op.forward(np.where(keep, model, 0.0)), rtol=1e-13, atol=0)
    assert other[0].n_columns == np.count_nonzero(~keep)
