"""Every field component through the one operator interface, against a float64 closed form written here.

The reference is the prism's closed form as a corner sum (frame x east, y
north, z down; (x, y, z) = cell corner minus station, r its distance):
  g_a = G rho sum s F_a, F_z = -(x ln(y + r) + y ln(x + r) - z atan(xy / (z r))) and its cyclic
  forms for gx, gy;  T_aa = -G rho sum s atan(bc / (a r));  T_xy = G rho sum s ln(z + r),
  T_xz = ... ln(y + r), T_yz = ... ln(x + r);
s the product over the axes of +1 at the upper bound and -1 at the lower. It
is the triple integral of the point-mass attraction (r' - r) / |r' - r|^3 and
of its derivative in the station's coordinates, taken one axis at a time; the
logarithms of a negative argument are taken as ln((r^2 - a^2) / (r - a)) to
avoid cancellation. Stations lie off every face plane so that no atan is 0/0.
"""

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward.errors import InvalidInputError
from gravity_forward.meshes import TensorMesh
from gravity_forward.operators import make_operator
from gravity_forward.surveys.survey import Survey

NAMES = ("gx", "gy", "gz", "gxx", "gxy", "gxz", "gyy", "gyz", "gzz")
G = 6.67e-11


def _ln_plus(a, r, rest2):
    pos = a >= 0
    return np.where(pos, np.log(np.where(pos, a + r, 1.0)),
                    np.log(np.where(pos, 1.0, rest2) / np.where(pos, 1.0, r - a)))


def _terms(x, y, z):
    r = np.sqrt(x * x + y * y + z * z)
    lx, ly, lz = _ln_plus(x, r, y * y + z * z), _ln_plus(y, r, x * x + z * z), _ln_plus(z, r, x * x + y * y)
    ax, ay, az = np.arctan(y * z / (x * r)), np.arctan(x * z / (y * r)), np.arctan(x * y / (z * r))
    return {"gx": -(y * lz + z * ly - x * ax), "gy": -(z * lx + x * lz - y * ay), "gz": -(x * ly + y * lx - z * az),
            "gxx": -ax, "gyy": -ay, "gzz": -az, "gxy": lz, "gxz": ly, "gyz": lx}


def reference(mesh, points, components, active=None):
    """(n_components, n_stations, n_cells) float64 for metres and g/cm^3 (mGal, Eotvos)."""
    xe, ye, ee = mesh.x_edges, mesh.y_edges, mesh.elevation_edges
    nz, ny, nx = mesh.shape
    out = np.zeros((len(components), len(points), mesh.n_cells))
    for s, (px, py, pe) in enumerate(points):
        acc = {c: np.zeros(mesh.shape) for c in components}
        for a in (0, 1):
            for b in (0, 1):
                for c in (0, 1):
                    x, y, z = np.broadcast_arrays((xe - px)[a:nx + a][None, None, :],
                                                  (ye - py)[b:ny + b][None, :, None],
                                                  (pe - ee)[c:nz + c][:, None, None])
                    t = _terms(x, y, z)
                    sign = (1 if a else -1) * (1 if b else -1) * (1 if c else -1)
                    for name in components:
                        acc[name] += sign * t[name]
        for q, name in enumerate(components):
            out[q, s] = G * 1e3 * (1e5 if len(name) == 2 else 1e9) * acc[name].reshape(-1)
    if active is not None:
        out[:, :, ~np.asarray(active).reshape(-1)] = 0.0
    return out


@pytest.fixture(scope="module")
def padded():
    """A padded tensor mesh with topography (air cells) and scattered stations above the ground."""
    hx = np.r_[40.0, 20, np.full(5, 10.0), 20, 40]
    hy = np.r_[30.0, np.full(5, 10.0), 30]
    hz = np.r_[np.full(3, 10.0), 20, 40]
    mesh = TensorMesh(hx, hy, hz, origin=(0.0, 0.0), top=100.0, unit="m", density_unit="g/cm^3")
    xc = mesh.x_edges[:-1] + hx / 2
    zc = mesh.elevation_edges[:-1] - hz / 2
    surface = 85.0 + 0.15 * (xc - 90.0)                    # a sloping ground, east up
    active = np.broadcast_to(zc[:, None, None] < surface[None, None, :], mesh.shape).copy()
    rng = np.random.default_rng(7)
    points = np.column_stack([rng.uniform(5, 175, 14), rng.uniform(5, 105, 14), rng.uniform(103.3, 140, 14)])
    model = np.where(active, rng.normal(size=mesh.shape), 0.0)
    return mesh, active, points, model, reference(mesh, points, NAMES, active)


@pytest.fixture(scope="module")
def grid():
    mesh = gf.Mesh(7, 6, 4, 10.0, 12.0, 8.0, 5.0, unit="m", density_unit="g/cm^3")
    rng = np.random.default_rng(8)
    return mesh, rng.normal(size=mesh.model_shape), reference(mesh, Survey.grid(mesh, 5.0).points, NAMES)


def _worst(got, ref):
    """Largest error of each component over its peak."""
    got, ref = got.reshape(len(ref), -1), ref.reshape(len(ref), -1)
    return np.abs(got - ref).max(axis=1) / np.abs(ref).max(axis=1)


@pytest.mark.parametrize("matrix", ["never", "always"])
def test_stations_every_component(padded, matrix):
    mesh, active, points, model, a = padded
    op = make_operator(mesh, Survey.stations(points, components=NAMES), active=active, matrix=matrix)
    assert op.components == NAMES and op.data_shape == (len(points),)
    d = op.forward(model)
    assert d.shape == (9, len(points))
    assert _worst(d, a @ model.reshape(-1)).max() < 1e-6
    data = np.random.default_rng(9).normal(size=(9, len(points)))
    adj = np.einsum("qsc,qs->c", a, data)
    assert np.abs(op.adjoint(data).reshape(-1) - adj).max() < 1e-6 * np.abs(adj).max()
    assert np.abs(op.adjoint(data.reshape(-1)) - op.adjoint(data)).max() == 0   # the stacked vector
    w = np.random.default_rng(10).uniform(0.5, 2.0, size=data.shape)
    for weights, diag in ((None, (a ** 2).sum(axis=(0, 1))), (w, np.einsum("qsc,qs->c", a ** 2, w ** 2))):
        got = op.sensitivity_diagonal(weights=weights).reshape(-1)
        assert np.abs(got - diag).max() < 1e-9 * diag.max()
    dense = op.dense_matrix()
    assert dense.shape == (9 * len(points), mesh.n_cells)
    assert np.abs(dense - a.reshape(9 * len(points), -1)).max() < 1e-9 * np.abs(a).max()


def test_table_every_component(grid):
    mesh, model, a = grid
    op = make_operator(mesh, None, components=NAMES)
    assert op.data_shape == (mesh.ny, mesh.nx) and op.model_shape == mesh.model_shape
    d = op.forward(model)
    assert d.shape == (9, mesh.ny, mesh.nx)
    assert _worst(d, a @ model.reshape(-1)).max() < 1e-6
    data = np.random.default_rng(11).normal(size=(9, mesh.ny, mesh.nx))
    adj = np.einsum("qsc,qs->c", a, data.reshape(9, -1))
    assert np.abs(op.adjoint(data).reshape(-1) - adj).max() < 1e-6 * np.abs(adj).max()
    w = np.random.default_rng(12).uniform(0.5, 2.0, size=data.shape)
    weighed = np.einsum("qsc,qs->c", a ** 2, w.reshape(9, -1) ** 2)
    for weights, diag in ((None, (a ** 2).sum(axis=(0, 1))), (w, weighed)):
        got = op.sensitivity_diagonal(weights=weights).reshape(-1)
        assert np.abs(got - diag).max() < 1e-6 * diag.max()
    dense = op.dense_matrix()
    assert np.abs(dense - a.reshape(-1, mesh.n_cells)).max() < 1e-6 * np.abs(a).max()
    # the FFT products add no more than float64 rounding to the float32 tables' sums
    assert _worst(d, dense @ model.reshape(-1)).max() < 1e-12


def test_order_asked_and_one_component(padded, grid):
    """Any subset in the order given; one component keeps the gz operators' data shape."""
    mesh, active, points, model, a = padded
    order = ("gzz", "gx", "gyz")
    d = make_operator(mesh, Survey.stations(points, components=order), active=active).forward(model)
    ref = a @ model.reshape(-1)
    for q, name in enumerate(order):
        assert _worst(d[q][None], ref[NAMES.index(name)][None])[0] < 1e-6
    one = make_operator(mesh, Survey.stations(points, components=("gxy",)), active=active)
    assert one.forward(model).shape == (len(points),)
    gmesh, gmodel, ga = grid
    single = make_operator(gmesh, None, components=("gy",))
    assert single.forward(gmodel).shape == (gmesh.ny, gmesh.nx)
    # gz alone stays the gz operators, shapes and all
    gz = make_operator(gmesh, None)
    assert type(gz).__name__ == "TableOperator" and gz.forward(gmodel).shape == (gmesh.ny, gmesh.nx)


@pytest.mark.parametrize("where", ["stations", "table"])
def test_adjoint_is_transpose_and_bits_at_any_thread_count(padded, grid, where):
    rng = np.random.default_rng(13)
    comps = ("gz", "gxx", "gxy", "gxz", "gyy", "gyz", "gzz")
    if where == "stations":
        mesh, active, points, _, _ = padded
        op = make_operator(mesh, Survey.stations(points, components=comps), active=active, matrix="never")
        shape = mesh.shape
    else:
        mesh, _, _ = grid
        op = make_operator(mesh, None, components=comps)
        shape = mesh.model_shape
    m = rng.normal(size=shape)
    d = rng.normal(size=(len(comps), *op.data_shape))
    am, atd = op.forward(m), op.adjoint(d)
    lhs, rhs = float(np.sum(am * d)), float(np.sum(m * atd))
    assert abs(lhs - rhs) <= 1e-12 * (np.abs(am).sum() * np.abs(d).max() + abs(lhs))
    for threads in (1, 3, 8):
        assert np.array_equal(op.forward(m, threads=threads), am)
        assert np.array_equal(op.adjoint(d, threads=threads), atd)
        assert np.array_equal(op.sensitivity_diagonal(threads=threads), op.sensitivity_diagonal(threads=1))
    # the adapter pickles (to another process), its products made again there with the same bits
    import pickle
    again = pickle.loads(pickle.dumps(op.as_linear_operator()))
    assert np.array_equal(again.matvec(m.reshape(-1)), am.reshape(-1))


def test_station_on_an_edge_is_refused_naming_it():
    mesh = TensorMesh(np.full(4, 10.0), np.full(4, 10.0), np.full(3, 10.0), origin=(0.0, 0.0), top=0.0,
                      unit="m", density_unit="g/cm^3")
    active = np.ones(mesh.shape, dtype=bool)
    active[0, :, 2:] = False                               # a step in the ground: its edge along y at x = 20
    points = np.array([[5.0, 5.0, 3.0], [20.0, 15.0, -10.0], [33.0, 7.0, 2.0]])
    with pytest.raises(InvalidInputError, match=r"^station 2 at \(20, 15, -10\).*edge.*gxz diverge") as err:
        make_operator(mesh, Survey.stations(points, components=("gz", "gxz", "gzz")), active=active)
    assert "\n" not in str(err.value) and "gz, gzz stay finite" in str(err.value)
    for finite in (("gz",), ("gx", "gzz")):                 # what stays finite is computed
        d = np.asarray(make_operator(mesh, Survey.stations(points, components=finite), active=active)
                       .forward(np.where(active, 1.0, 0.0)))
        assert np.isfinite(d).all()


def test_bad_data_shape_is_refused(grid):
    mesh, _, _ = grid
    op = make_operator(mesh, None, components=("gz", "gzz"))
    with pytest.raises(InvalidInputError, match=r"expected \(2, 6, 7\)"):
        op.adjoint(np.zeros((3, mesh.ny, mesh.nx)))


@pytest.mark.parametrize("comps", [("gz", "gzz"), ("gz", "gxx", "gxy", "gxz", "gyy", "gyz", "gzz")])
def test_joint_inversion_recovers_a_compact_body(comps):
    """Through the one invert: stacked data, noise per component, chi2 per component, compact norms."""
    hx = np.r_[30.0, np.full(8, 10.0), 30]
    hz = np.r_[np.full(5, 10.0), 30]
    mesh = TensorMesh(hx, hx, hz, origin=(0.0, 0.0), top=0.0, unit="m", density_unit="g/cm^3")
    xc, zc = mesh.x_edges[:-1] + hx / 2, mesh.elevation_edges[:-1] - hz / 2
    true = np.zeros(mesh.shape)
    true[np.ix_((zc > -40) & (zc < -20), (xc > 50) & (xc < 80), (xc > 40) & (xc < 70))] = 1.0
    rng = np.random.default_rng(14)
    n = 100
    points = np.column_stack([rng.uniform(20, 110, n), rng.uniform(20, 110, n), rng.uniform(4, 8, n)])
    op = make_operator(mesh, Survey.stations(points, components=comps), matrix="never")
    clean = op.forward(true)
    sigma = {c: 0.02 * float(np.abs(clean[q]).max()) for q, c in enumerate(comps)}
    data = clean + rng.normal(size=clean.shape) * np.array([sigma[c] for c in comps])[:, None]
    r = gf.invert(op, data, sigma, norms=(0, 1, 1, 1), progress=False, threads=1)
    assert set(r.chi2_components) == set(comps)
    assert abs(sum(r.chi2_components.values()) - r.chi2) < 1e-6 * r.chi2
    assert r.chi2 < 1.2 * data.size
    inside, outside = r.model[true > 0].mean(), r.model[true == 0].mean()
    assert inside > 4 * outside                 # gz alone: 5.0; gz+gzz 5.8; tensor+gz 50 (docs/components.md)
    peak = np.unravel_index(np.argmax(r.model), mesh.shape)
    assert -40 < zc[peak[0]] < -20              # in the body's layers (gz alone puts it at the top, -5)


def test_units_km_and_kg_per_m3_give_the_same_field_as_metres():
    """The tensor's factor follows the length unit (1 mGal/km = 10 E, 1 mGal/m = 1e4 E)."""
    rng = np.random.default_rng(15)
    km = gf.Mesh(6, 5, 4, 0.01, 0.012, 0.008, 0.005, unit="km", density_unit="kg/m^3")
    m = gf.Mesh(6, 5, 4, 10.0, 12.0, 8.0, 5.0, unit="m", density_unit="kg/m^3")
    model = rng.normal(size=km.model_shape)
    a = make_operator(km, None, components=NAMES).forward(model)
    b = make_operator(m, None, components=NAMES).forward(model)
    assert _worst(a, b).max() < 1e-12
    points = np.array([[3.0, 4.0, 2.0], [17.0, 9.0, 6.0]])
    tk = TensorMesh([0.01] * 3, [0.01] * 3, [0.01] * 2, unit="km", density_unit="kg/m^3")
    tm = TensorMesh([10.0] * 3, [10.0] * 3, [10.0] * 2, unit="m", density_unit="kg/m^3")
    model = rng.normal(size=tk.shape)
    a = make_operator(tk, Survey.stations(points / 1000, components=NAMES)).forward(model)
    b = make_operator(tm, Survey.stations(points, components=NAMES)).forward(model)
    assert _worst(a, b).max() < 1e-12


def test_survey_uncertainty_per_component_is_the_inversion_noise():
    """A station file's sigma column per component, (n, k), becomes the stacked noise of invert."""
    mesh = TensorMesh([10.0] * 6, [10.0] * 6, [10.0] * 4, unit="m", density_unit="g/cm^3")
    rng = np.random.default_rng(16)
    points = np.column_stack([rng.uniform(5, 55, 30), rng.uniform(5, 55, 30), np.full(30, 5.0)])
    sigma = np.column_stack([np.full(30, 0.002), np.full(30, 0.5)])        # (n, k): gz in mGal, gzz in E
    survey = Survey.stations(points, components=("gz", "gzz"), uncertainty=sigma)
    assert survey.uncertainty.shape == (2, 30) and np.all(survey.uncertainty[1] == 0.5)
    op = make_operator(mesh, survey, matrix="never")
    true = np.zeros(mesh.shape)
    true[1:3, 2:4, 2:4] = 1.0
    clean = op.forward(true)
    r = gf.invert(op, clean + rng.normal(size=clean.shape) * sigma.T, progress=False, threads=1)
    assert set(r.chi2_components) == {"gz", "gzz"} and r.chi2 < 1.1 * clean.size
    with pytest.raises(InvalidInputError, match=r"one per datum \(30\) or one per datum of each of the 2"):
        Survey.stations(points, components=("gz", "gzz"), uncertainty=np.ones(45))


@pytest.mark.parametrize("matrix", ["never", "always"])
def test_a_call_the_engine_refuses_is_an_error_never_nan_data(matrix):
    """The components calls return -1 when they refuse (here faces made non-increasing behind the
    mesh's back); their results were returned as NaN data when the return value was not read."""
    m = TensorMesh([1.0, 1.0], [1.0], [1.0])
    for components in (("gz", "gzz"), ("gxx",)):
        op = make_operator(m, Survey.stations(np.array([[0.5, 0.5, 2.0]]), components=components), matrix=matrix)
        base = op._base
        xn = base._faces[0].copy()
        xn[1] = xn[0]
        base._faces = (xn,) + base._faces[1:]
        data = np.ones((len(components), 1)) if len(components) > 1 else np.ones(1)
        calls = [lambda: op.forward(np.ones(m.shape)), lambda: op.adjoint(data), op.sensitivity_diagonal,
                 op.dense_matrix]
        for call in calls:
            with pytest.raises(gf.LibraryError, match="the stations engine refused"):
                call()


def test_make_operator_takes_components_beside_a_survey_or_refuses_a_disagreement():
    import gravity_forward as gf
    from gravity_forward.errors import InvalidInputError
    mesh = gf.TensorMesh([10.0] * 4, [10.0] * 3, [10.0] * 2, origin=(0.0, 0.0), top=0.0, unit="m")
    points = np.array([[15.0, 12.0, 5.0], [22.0, 8.0, 3.0]])
    op = gf.make_operator(mesh, gf.Survey.stations(points), components=("gz", "gzz"))
    assert op.components == ("gz", "gzz")
    with pytest.raises(InvalidInputError, match="disagrees"):
        gf.make_operator(mesh, gf.Survey.stations(points, components=("gx",)), components=("gzz",))
