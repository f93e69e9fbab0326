"""Forward and adjoint products by every method, the operator and the sensitivity diagonal."""

import pickle
from types import SimpleNamespace

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward import operators as op
from conftest import bits, thread_counts


def nan_bits(a):
    """Bits with every NaN made one NaN: the products may carry either operand's payload."""
    a = np.array(a, dtype=np.float32)
    a[np.isnan(a)] = np.float32("nan")
    return bits(a)


def literal_adjoint(array, data):
    """A^T d as its definition reads: per cell, over rows ascending, p = entry * d[row] and
    sum = p + sum, each rounded to single precision, from +0.0. ``array`` is (2nx-1, 2ny-1, nz)."""
    nxo, nyo, nz = array.shape
    nx, ny = (nxo + 1) // 2, (nyo + 1) // 2
    d = np.asarray(data, dtype=np.float32).reshape(ny, nx)
    cz, cy, cx = np.meshgrid(np.arange(nz), np.arange(ny), np.arange(nx), indexing="ij")
    sums = np.zeros((nz, ny, nx), dtype=np.float32)
    with np.errstate(all="ignore"):
        for oy in range(ny):
            for ox in range(nx):
                entries = array[ox - cx + nx - 1, oy - cy + ny - 1, cz]
                sums = entries * d[oy, ox] + sums
    return sums


def fake_table(nx, ny, nz, array):
    """A stand-in kernel table holding any values, NaN and infinities included."""
    array = np.ascontiguousarray(array, dtype=np.float32).reshape(2 * nx - 1, 2 * ny - 1, nz)
    mesh = SimpleNamespace(nx=nx, ny=ny, nz=nz, n_observations=nx * ny, n_cells=nx * ny * nz,
                           data_shape=(ny, nx), model_shape=(nz, ny, nx), table_shape=array.shape)
    return SimpleNamespace(mesh=mesh, array=array, flat=array.reshape(-1))


def table_of(nx, ny, nz, dx=0.1, dy=0.2, dz=0.15, height=0.05):
    return gf.KernelTable(gf.Mesh(nx, ny, nz, dx, dy, dz, height))


@pytest.fixture(params=["row ranges", "without the second library"])
def many_tasks(monkeypatch, request):
    """Split even the smallest product into as many tasks as it allows, so that thread counts matter."""
    monkeypatch.setattr(op, "_SMALL_WORK", 0.0)
    monkeypatch.setattr(op, "_TASK_WORK", 1.0)
    monkeypatch.setattr(op, "_SHORTEST_RANGE", 1)
    monkeypatch.setattr(op, "_THREAD_WORK", 1e-9)
    monkeypatch.setattr(op, "_TASK_FLOOR", 1e-9)
    monkeypatch.setattr(op, "_tile", 1)  # ranges down to single rows, not whole tiles
    if request.param == "row ranges":
        assert op._ext_library() is not None, "the second library's row ranges are not found"
    else:
        monkeypatch.setattr(op, "_ext", False)


# Small meshes, odd along every axis where they are more than one cell.
SHAPES = [(5, 3, 2), (1, 7, 3), (7, 1, 2), (3, 5, 1), (1, 1, 4), (4, 6, 3)]


@pytest.mark.parametrize("nx, ny, nz", SHAPES)
def test_exact_adjoint_is_the_ascending_single_precision_sum(nx, ny, nz):
    t = table_of(nx, ny, nz)
    rng = np.random.default_rng(nx * 100 + ny * 10 + nz)
    # Values of mixed size and sign, so that the order of the sum shows in the bits.
    data = (rng.normal(0, 1, (ny, nx)) * 10.0 ** rng.integers(-3, 4, (ny, nx))).astype(np.float32)
    got = t.adjoint(data, method="float32")
    assert got.shape == (nz, ny, nx) and got.dtype == np.float32
    assert (bits(got) == bits(literal_adjoint(t.array, data))).all()
    assert (bits(t.adjoint(data.ravel(), method="float32")) == bits(got)).all()


SPECIAL = [
    # (what, entries to set, data values to set)
    ("nan entry", {(0, 0, 0): np.nan}, {}),
    ("infinite entries", {(1, 2, 0): np.inf, (3, 0, 1): -np.inf}, {}),
    ("infinity times zero data", {(2, 2, 1): np.inf}, {(1, 1): 0.0, (0, 2): -0.0}),
    ("signed zero data", {}, {(0, 0): -0.0, (1, 2): 0.0, (2, 4): -0.0}),
    ("negative zero entries", {(2, 2, 0): -0.0, (0, 4, 1): -0.0}, {(1, 1): -0.0}),
    ("cancelling data", {}, {(0, 0): 1e8, (0, 1): 1.0, (0, 2): -1e8}),
    ("zero data", "all zero data", {}),
]


@pytest.mark.parametrize("what, entries, values", SPECIAL, ids=[s[0] for s in SPECIAL])
def test_exact_adjoint_handles_non_finite_and_signed_zeros_as_the_forward_product(what, entries, values):
    nx, ny, nz = 5, 3, 2
    rng = np.random.default_rng(3)
    array = rng.normal(0, 1, (2 * nx - 1, 2 * ny - 1, nz)).astype(np.float32)
    data = rng.normal(0, 1, (ny, nx)).astype(np.float32)
    if entries == "all zero data":
        data[:] = -0.0
    else:
        for (i, j, k), v in entries.items():
            array[i, j, k] = v
    for (oy, ox), v in values.items():
        data[oy, ox] = v
    t = fake_table(nx, ny, nz, array)
    got = op.adjoint_exact(t, data.ravel(), threads=1).reshape(nz, ny, nx)
    assert (nan_bits(got) == nan_bits(literal_adjoint(array, data))).all()
    # One layer of A^T is the library's forward product over the mirrored layer.
    for cz in range(nz):
        layer = fake_table(nx, ny, 1, array[::-1, ::-1, cz])
        assert (nan_bits(op.forward_exact(layer, data.ravel(), 1)) == nan_bits(got[cz].ravel())).all()


@pytest.mark.parametrize("nx, ny, nz", [(9, 7, 3), (16, 5, 2), (3, 11, 4)])
def test_every_thread_count_gives_the_same_bits(many_tasks, nx, ny, nz):
    t = table_of(nx, ny, nz)
    rng = np.random.default_rng(7)
    model = rng.normal(0, 300, t.mesh.model_shape).astype(np.float32)
    model[1, :2] = 0.0  # empty model lines, which the product leaves out
    data = rng.normal(0, 1, t.mesh.data_shape).astype(np.float32)
    single = t.forward_batch(model[None], method="float32", threads=1)[0]  # one library call per model
    reference_adjoint = literal_adjoint(t.array, data)
    for threads in thread_counts(1, 2, 3, 5, 16):
        assert (bits(t.forward(model, method="float32", threads=threads)) == bits(single)).all(), threads
        assert (bits(t.adjoint(data, method="float32", threads=threads)) == bits(reference_adjoint)).all(), threads


FFT_SHAPES = [(5, 3, 2), (6, 4, 3), (1, 9, 2), (8, 1, 3), (1, 1, 1), (7, 8, 1), (12, 10, 2), (1, 16, 1)]


@pytest.mark.parametrize("nx, ny, nz", FFT_SHAPES)
def test_fft_products_are_within_1e9_of_the_float64_dense_product(nx, ny, nz):
    t = table_of(nx, ny, nz)
    a = op.dense_matrix(t)  # float64 from the same float32 table
    rng = np.random.default_rng(nx + 10 * ny + 100 * nz)
    model = rng.normal(0, 300, t.mesh.model_shape)
    data = rng.normal(0, 1, t.mesh.data_shape)
    fwd, adj = t.forward(model, method="fft"), t.adjoint(data, method="fft")
    assert fwd.dtype == adj.dtype == np.float64 and fwd.shape == t.mesh.data_shape
    ref_fwd, ref_adj = a @ model.ravel(), a.T @ data.ravel()
    assert np.abs(fwd.ravel() - ref_fwd).max() <= 1e-9 * np.abs(ref_fwd).max()
    assert np.abs(adj.ravel() - ref_adj).max() <= 1e-9 * np.abs(ref_adj).max()
    # The exact products against the same matrix: single-precision sums.
    exact = t.forward(model.astype(np.float32)).ravel().astype(np.float64)
    assert np.abs(exact - a @ model.astype(np.float32).ravel()).max() <= 1e-5 * np.abs(ref_fwd).max()


@pytest.mark.parametrize("method", ["exact", "fft", "auto"])
@pytest.mark.parametrize("nx, ny, nz", [(5, 3, 2), (1, 6, 3), (8, 8, 1)])
def test_dot_product_of_forward_and_adjoint(method, nx, ny, nz):
    t = table_of(nx, ny, nz)
    rng = np.random.default_rng(11)
    model = rng.normal(0, 1, t.mesh.model_shape).astype(np.float32)
    data = rng.normal(0, 1, t.mesh.data_shape).astype(np.float32)
    lhs = np.dot(t.forward(model, method=method).ravel().astype(np.float64), data.ravel())
    rhs = np.dot(model.ravel().astype(np.float64), t.adjoint(data, method=method).ravel())
    scale = np.dot(np.abs(op.dense_matrix(t)) @ np.abs(model.ravel()), np.abs(data.ravel()))
    tolerance = 1e-12 if op.resolve_method(t.mesh, method) == "fft" else 1e-6
    assert abs(lhs - rhs) <= tolerance * scale


def test_sensitivity_diagonal_is_the_column_norms_of_the_dense_matrix():
    for nx, ny, nz in [(5, 3, 2), (1, 7, 2), (6, 1, 1), (4, 4, 3)]:
        t = table_of(nx, ny, nz)
        diag = t.sensitivity_diagonal()
        assert diag.shape == (nz, ny, nx) and diag.dtype == np.float64
        expected = (op.dense_matrix(t) ** 2).sum(axis=0).reshape(nz, ny, nx)
        np.testing.assert_allclose(diag, expected, rtol=1e-13, atol=0)
    # Non-finite entries reach exactly the cells whose column holds them.
    nx, ny, nz = 4, 3, 1
    array = np.ones((2 * nx - 1, 2 * ny - 1, nz), dtype=np.float32)
    array[0, 0, 0], array[6, 4, 0] = np.nan, np.inf
    t = fake_table(nx, ny, nz, array)
    expected = (op.dense_matrix(t) ** 2).sum(axis=0).reshape(nz, ny, nx)
    assert (np.isnan(op.sensitivity_diagonal(t)) == np.isnan(expected)).all()
    np.testing.assert_array_equal(op.sensitivity_diagonal(t)[~np.isnan(expected)], expected[~np.isnan(expected)])


@pytest.mark.parametrize("method", ["float32", "accurate", "fft"])
def test_linear_operator_applies_the_matrix_and_its_transpose(method):
    t = table_of(5, 3, 2)
    a = op.dense_matrix(t)
    lin = t.operator(method)
    assert lin.shape == (15, 30) and lin.dtype == (np.float32 if method == "float32" else np.float64)
    rng = np.random.default_rng(2)
    x, y = rng.normal(size=30), rng.normal(size=15)
    xs, ys = rng.normal(size=(30, 3)), rng.normal(size=(15, 2))
    tol = {"float32": 1e-6, "accurate": 1e-6, "fft": 1e-12}[method]
    for got, want in [(lin.matvec(x), a @ x), (lin.rmatvec(y), a.T @ y), (lin @ xs, a @ xs),
                      (lin.rmatmat(ys), a.T @ ys), (lin.T @ y, a.T @ y), (lin.H.matmat(ys), a.T @ ys)]:
        assert got.shape == want.shape
        assert np.abs(got - want).max() <= tol * np.abs(want).max()
    if method != "fft":
        assert (bits(lin.matvec(x.astype(np.float32)))
                == bits(t.forward(x.astype(np.float32), method=method).ravel())).all()
    # With at least as many columns as threads, one column per thread: the same values.
    two = t.operator(method, threads=2)
    assert (two.matmat(xs) == lin.matmat(xs)).all() and (two.rmatmat(ys) == lin.rmatmat(ys)).all()


def test_lsqr_on_the_operator_recovers_a_model():
    from scipy.sparse.linalg import lsqr
    t = table_of(6, 5, 1)
    truth = np.random.default_rng(4).normal(size=30)
    result = lsqr(t.operator("fft"), t.forward(truth, method="fft").ravel(), atol=1e-14, btol=1e-14,
                  iter_lim=2000)
    assert np.abs(result[0] - truth).max() < 1e-6


def test_auto_takes_the_accurate_sums_on_small_meshes_and_fft_on_large(monkeypatch):
    t = table_of(5, 3, 2)
    assert op.resolve_method(t.mesh, "auto", t) == "accurate"
    monkeypatch.setattr(op, "FFT_CROSSOVER", 15)
    assert op.resolve_method(t.mesh, "auto", t) == "fft"
    assert t.forward(np.ones(30), method="auto").dtype == np.float64
    assert t.operator().dtype == np.float64


def test_fft_memory_is_checked_before_the_transform_is_cached(monkeypatch):
    t = table_of(8, 6, 3)
    ly, lx = op.fft_grid(t.mesh)
    assert ly >= 11 and lx >= 15 and op.fft_memory(t.mesh) == 3 * ly * (lx // 2 + 1) * 16
    from gravity_forward import _fft
    monkeypatch.setattr(_fft, "available_memory", lambda: 1000)
    with pytest.raises(gf.InsufficientMemoryError, match=r"needs .* MiB .* only 0\.0 MiB .*method='accurate'"):
        t.forward(np.ones(t.mesh.model_shape), method="fft")
    assert op.cached_fft_bytes(t) == 0
    monkeypatch.undo()
    t.forward(np.ones(t.mesh.model_shape), method="fft")
    assert op.cached_fft_bytes(t) == op.fft_memory(t.mesh)
    assert op.cached_fft_bytes(pickle.loads(pickle.dumps(t))) == 0  # a copy carries no transforms


BAD = [
    (dict(method="fast"), gf.InvalidInputError, "method must be one of 'accurate', 'float32', 'fft', 'auto', 'exact', got 'fast'"),
    (dict(method=3), gf.InvalidInputError, "method must be one of"),
    (dict(threads=0), gf.InvalidInputError, "threads must be at least 1, got 0"),
    (dict(threads=2.5), gf.InvalidTypeError, "threads must be a whole number"),
]


@pytest.mark.parametrize("kwargs, error, message", BAD)
def test_bad_arguments_are_named(kwargs, error, message):
    t = table_of(5, 3, 2)
    for call, arg in ((t.forward, np.ones(30)), (t.adjoint, np.ones(15))):
        with pytest.raises(error, match=message.replace("(", r"\(")):
            call(arg, **kwargs)


@pytest.mark.parametrize("method", ["exact", "fft"])
@pytest.mark.parametrize("data, message", [
    (np.ones(14), r"data has shape \(14,\); expected \(3, 5\) as \(ny, nx\) or \(15,\) in observation index order "
                 r"for this 5 x 3 mesh"),
    (np.ones((5, 3)), r"data has shape \(5, 3\); expected \(3, 5\)"),
    (np.full(15, np.nan), r"data has 15 value\(s\) that are not finite"),
    (np.ones(15, dtype=complex), "data must hold real numbers, got complex"),
    ("1 2 3", "data must be an array of numbers"),
])
def test_bad_data_for_the_adjoint(method, data, message):
    with pytest.raises(gf.GravityForwardError, match=message):
        table_of(5, 3, 2).adjoint(data, method=method)


def test_bad_model_for_the_fft_product():
    with pytest.raises(gf.InvalidInputError, match=r"model has shape \(29,\); expected \(2, 3, 5\) as \(nz, ny, nx\) or \(30,\) "
                       r"in cell index order"):
        table_of(5, 3, 2).forward(np.ones(29), method="fft")


def test_dense_matrix_holds_the_library_lookup_and_refuses_what_does_not_fit():
    t = table_of(3, 2, 2)
    a = op.dense_matrix(t, dtype=np.float32)
    assert a.shape == (6, 12)
    assert all(bits(a[r, c]) == bits(t.element(r, c)) for r in range(6) for c in range(12))
    with pytest.raises(gf.InsufficientMemoryError, match="dense matrix of this 3 x 2 x 2 mesh needs"):
        op.dense_matrix(t, limit_bytes=100)


def test_without_scipy_the_fft_runs_on_numpy_and_the_operator_says_what_to_install(monkeypatch):
    import sys
    for name in [n for n in sys.modules if n == "scipy" or n.startswith("scipy.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "scipy", None)
    for nx, ny, nz in [(5, 3, 2), (1, 9, 1)]:
        t = table_of(nx, ny, nz)  # a new table: its transforms are made on numpy's FFT
        a = op.dense_matrix(t)
        model = np.random.default_rng(0).normal(size=t.mesh.model_shape)
        data = np.random.default_rng(1).normal(size=t.mesh.data_shape)
        ref_fwd, ref_adj = a @ model.ravel(), a.T @ data.ravel()
        assert np.abs(t.forward(model, method="fft").ravel() - ref_fwd).max() <= 1e-9 * np.abs(ref_fwd).max()
        assert np.abs(t.adjoint(data, method="fft").ravel() - ref_adj).max() <= 1e-9 * np.abs(ref_adj).max()
    with pytest.raises(gf.GravityForwardError, match=r"needs scipy \(apt-get install python3-scipy\)"):
        t.operator()


def test_fft_refuses_a_table_with_non_finite_entries_and_auto_takes_the_accurate_sums(monkeypatch):
    with pytest.warns(gf.NonFiniteTableWarning):
        t = gf.KernelTable(gf.Mesh(3100, 1, 1, 1.0, 1.0, 1.0, 1.0), kernel="formula")  # far cells, low height
    model = np.ones(3100)
    with pytest.raises(gf.InvalidInputError, match=r"entries that are not finite .* use method='accurate'"):
        t.forward(model, method="fft")
    with pytest.raises(gf.InvalidInputError, match="not finite"):
        t.operator("fft")
    assert op.resolve_method(t.mesh, "auto", t) == "accurate"
    assert t.forward(model, method="auto").dtype == np.float64
    assert t.adjoint(model, method="auto").dtype == np.float64


@pytest.mark.parametrize("rows, products, threads, tile, longest", [
    (200, 1, 15, 5, 15),   # about 13 lines a thread, in whole tiles of 5
    (200, 20, 15, 5, 70),  # 20 layers: three ranges each fill rounds of 15 tasks
    (200, 1, 15, 6, 18),
    (31, 1, 4, 5, 10),
    (7, 1, 15, 5, 5),      # fewer tiles than threads: one range per tile
    (200, 1, 1, 5, 200),
    (3, 1, 8, 5, 3),
    (60, 1, 8, 5, 10),     # 6 ranges: no task below the floor of work
])
def test_row_splits_cover_every_row_once_in_whole_tiles(rows, products, threads, tile, longest):
    work_per_row = 1e6 if rows == 60 else 1e8
    ranges = op._row_ranges(rows, op._pieces(rows, work_per_row, products, threads, tile), tile)
    assert ranges[0].start == 0 and ranges[-1].stop == rows
    assert all(a.stop == b.start for a, b in zip(ranges, ranges[1:]))
    assert all(r.start % tile == 0 and len(r) > 0 for r in ranges)
    assert max(len(r) for r in ranges) == longest


@pytest.mark.parametrize("nx, ny, nz, threads", [(20, 20, 200, 2), (60, 60, 10, 8), (200, 200, 20, 15),
                                                 (20, 20, 200, 1), (7, 5, 3, 4)])
def test_adjoint_tasks_cover_every_layer_and_line_once(nx, ny, nz, threads):
    tasks = op._adjoint_split(nx, ny, nz, threads)
    cells = np.zeros((nz, ny), int)
    for layers, lines in tasks:
        cells[layers.start:layers.stop, lines.start:lines.stop] += 1
    assert (cells == 1).all()
    layer_work = float(nx) * ny * nx * ny
    assert len(tasks) >= min(threads, nz) or layer_work * nz < op._TASK_FLOOR * threads


# The streamed forward (a layer of the table at a time): each case a fault a user would see.

def _float64_sum(table, model):
    """A m in float64 over the float32 table, written out: for each point the sum over the cells."""
    m = table.mesh
    a = table.array.astype(np.float64)
    out = np.zeros(m.data_shape)
    for cz, cy, cx in zip(*np.nonzero(model)):
        i = np.arange(m.nx) - cx + m.nx - 1
        j = np.arange(m.ny) - cy + m.ny - 1
        out += a[np.ix_(i, j)][:, :, cz].T * model[cz, cy, cx]
    return out


@pytest.mark.parametrize("kernel, unit, density", [("accurate", "km", "kg/m^3"), ("formula", "m", "kg/m^3"),
                                                   ("formula", "km", "g/cm^3"), ("accurate", "m", "kg/m^3")])
def test_streamed_forward_of_compact_bodies_in_every_unit(kernel, unit, density):
    # Bodies that leave most of each layer zero (a layer with one zero is not empty), in each pair of
    # units: the data-unit factor reaches both kernels' layers.
    mesh = gf.Mesh(9, 7, 4, dx=0.1, dy=0.15, dz=0.1, height=0.04, unit=unit, density_unit=density)
    model = np.zeros(mesh.model_shape)
    model[0, 2:4, 3:6] = 0.4
    model[1, 5, 1] = -0.2
    model[3, :, :] = 0.1
    model[3, 0, 0] = 0.0  # a full layer but for one cell
    table = gf.KernelTable(mesh, kernel=kernel)
    want = _float64_sum(table, model)
    got = gf.forward_streamed(mesh, model, kernel=kernel, threads=2, progress=False)
    assert np.abs(got - want).max() <= 1e-9 * np.abs(want).max()


def test_streamed_forward_refuses_a_layer_with_one_entry_that_is_not_finite():
    # A one-cell layer of cells 1e-30 km across: the formula's single entry is not finite.
    mesh = gf.Mesh(1, 1, 2, dx=1e-30, dy=1e-30, dz=1e-30, height=0.0)
    assert (~np.isfinite(gf.KernelTable(mesh, kernel="formula", warn=False).array[:, :, 0])).sum() == 1
    with pytest.raises(gf.InvalidInputError, match="layer 0 of the kernel table has 1 entries that are not finite"):
        gf.forward_streamed(mesh, np.ones(mesh.model_shape), kernel="formula", threads=1, progress=False)


def test_streaming_is_chosen_once_the_table_itself_would_not_fit():
    from gravity_forward.operators.regular import fft
    mesh = gf.Mesh(200, 150, 40, dx=1, dy=1, dz=1, height=1)
    table = (2 * mesh.nx - 1) * (2 * mesh.ny - 1) * mesh.nz * 4
    rest = fft.fft_memory(mesh) + fft.work_memory(mesh)
    assert table > 1e6  # the table's bytes are a share that matters
    assert fft.stream_wanted(mesh, available=rest + table - 1)
    assert not fft.stream_wanted(mesh, available=rest + table)
