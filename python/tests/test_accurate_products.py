"""The default products: accurate for every model class, the same bits at every thread count,
and the float32 sum still there under its own name with its bits."""

import warnings

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward import operators as op
from conftest import bits, thread_counts
from test_operators import fake_table, literal_adjoint


def model_of(kind, mesh, rng):
    """The model classes of docs/accuracy.md, (nz, ny, nx) in kg/m^3."""
    nz, ny, nx = mesh.model_shape
    z, y, x = np.meshgrid(np.arange(nz), np.arange(ny), np.arange(nx), indexing="ij")
    body = (z >= nz // 5) & (z < nz // 5 + 4) & (y >= 2 * ny // 5) & (y < 3 * ny // 5) \
        & (x >= 2 * nx // 5) & (x < 3 * nx // 5)
    if kind == "uniform":
        return np.full(mesh.model_shape, 300.0)
    if kind == "background + body":
        return 2670.0 + 300.0 * body
    if kind == "thin layer":
        return np.where(z == 0, 300.0, 0.0)
    if kind == "sparse":
        return np.where((x * 7 + y * 3 + z) % 23 == 0, 300.0, 0.0)
    return rng.uniform(-300.0, 300.0, mesh.model_shape)


def same(a, b):
    """The same shape, dtype and bits."""
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and np.array_equal(bits(a), bits(b))


KINDS = ["uniform", "background + body", "thin layer", "sparse", "dense signed"]


@pytest.fixture(scope="module")
def table():
    return gf.KernelTable(gf.Mesh(30, 28, 5, 0.1, 0.1, 0.1, 0.05))  # below the FFT crossover


@pytest.mark.parametrize("kind", KINDS)
def test_default_products_are_within_1e_6_of_the_float64_sum(table, kind):
    mesh = table.mesh
    a = op.dense_matrix(table)  # float64 of the same float32 table
    model = model_of(kind, mesh, np.random.default_rng(1)).astype(np.float32)
    data = table.forward(model)
    assert data.dtype == np.float64 and data.shape == mesh.data_shape
    reference = a @ model.reshape(-1).astype(np.float64)
    assert np.abs(data.reshape(-1) - reference).max() <= 1e-6 * np.abs(reference).max()
    # The operator and a batch give the same numbers.
    assert np.array_equal(table.operator().matvec(model.reshape(-1)), data.reshape(-1))
    assert same(table.forward_batch(model[None], threads=2)[0], data)
    # The adjoint of these data, against A^T of the float64 data rounded as the product rounds them.
    d32 = data.astype(np.float32)
    back = table.adjoint(d32)
    assert back.dtype == np.float64
    reference_back = a.T @ d32.reshape(-1).astype(np.float64)
    assert np.abs(back.reshape(-1) - reference_back).max() <= 1e-6 * np.abs(reference_back).max()


def test_accurate_products_have_the_same_bits_at_every_thread_count(monkeypatch):
    table = gf.KernelTable(gf.Mesh(23, 31, 3, 0.1, 0.1, 0.1, 0.05))
    model = model_of("dense signed", table.mesh, np.random.default_rng(2)).astype(np.float32)
    data = np.random.default_rng(3).normal(size=table.mesh.data_shape).astype(np.float32)
    one_forward, one_adjoint = table.forward(model, threads=1), table.adjoint(data, threads=1)
    # Split even this small product into as many tasks as it allows.
    monkeypatch.setattr(op, "_SMALL_WORK", 0.0)
    monkeypatch.setattr(op, "_TASK_WORK", 1.0)
    monkeypatch.setattr(op, "_SHORTEST_RANGE", 1)
    monkeypatch.setattr(op, "_THREAD_WORK", 1e-9)
    monkeypatch.setattr(op, "_TASK_FLOOR", 1e-9)
    # Ranges of single rows, and of whole tiles of 4 rows with a short last one.
    for tile in (1, 4):
        monkeypatch.setattr(op, "_tile", tile)
        for threads in thread_counts(2, 5, 16):
            assert same(table.forward(model, threads=threads), one_forward), (tile, threads)
            assert same(table.adjoint(data, threads=threads), one_adjoint), (tile, threads)


def test_float32_keeps_the_library_bits_and_exact_is_its_older_name(table):
    model = model_of("background + body", table.mesh, None).astype(np.float32)
    expected = np.empty(table.mesh.data_shape, np.float32)
    table._product(model.reshape(-1), expected.reshape(-1))  # AplusS itself
    got = table.forward(model, method="float32")
    assert same(got, expected)
    assert same(table.forward_batch(model[None], method="float32")[0], expected)
    with pytest.warns(DeprecationWarning, match="float32"):
        old = table.forward(model, method="exact")
    assert same(old, expected)
    # The float32 sum loses the body's anomaly under the background where the default does not.
    reference = op.dense_matrix(table) @ model.reshape(-1).astype(np.float64)
    assert np.abs(got.reshape(-1) - reference).max() > 1e-6 * np.abs(reference).max()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        table.forward(model)  # the default warns of nothing


def test_auto_takes_the_accurate_sums_below_the_crossover(table):
    assert op.resolve_method(table.mesh, "auto", table) == "accurate"
    assert table.operator().dtype == np.float64
    assert table.operator("float32").dtype == np.float32


def test_float32_adjoint_without_the_second_library_mirrors_in_x_and_y(monkeypatch):
    # A table with no symmetry: a mirror in x alone (or y alone) gives other sums.
    nx, ny, nz = 4, 3, 2
    rng = np.random.default_rng(7)
    array = rng.normal(size=(2 * nx - 1, 2 * ny - 1, nz)).astype(np.float32)
    t = fake_table(nx, ny, nz, array)
    data = rng.normal(size=(ny, nx)).astype(np.float32)
    monkeypatch.setattr(op, "_ext", False)  # as where the second library is missing
    got = op.adjoint(t, data, method="float32", threads=1)
    assert same(got, literal_adjoint(array, data))
    # What a mirror in x alone would give (entry (-i, j) for (-i, -j)) differs.
    assert not same(literal_adjoint(array[:, ::-1, :], data), got)


def test_without_the_second_library_the_default_falls_back_to_the_fft(monkeypatch, table):
    model = model_of("uniform", table.mesh, None).astype(np.float32)
    accurate = table.forward(model)
    monkeypatch.setattr(op, "_ext", False)
    assert op.resolve_method(table.mesh, "accurate", table) == "fft"
    stand_in = table.forward(model)
    assert stand_in.dtype == np.float64
    assert np.abs(stand_in - accurate).max() <= 1e-6 * np.abs(accurate).max()


def unaligned(values, dtype):
    """A copy of ``values`` one byte past an aligned address, as an array
    unpickled from a byte buffer can be."""
    values = np.asarray(values, dtype=dtype)
    raw = np.zeros(values.nbytes + 1, dtype=np.uint8)
    out = np.frombuffer(raw.data, dtype=dtype, count=values.size, offset=1).reshape(values.shape)
    out[...] = values
    assert not out.flags.aligned
    return out


@pytest.mark.parametrize("method", ["accurate", "float32", "fft"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_unaligned_inputs_are_read_as_their_values(method, dtype):
    """The library reads aligned floats: an unaligned model or data array is
    copied first (under the sanitizers an unaligned read is a fault)."""
    table = gf.KernelTable(gf.Mesh(9, 7, 3, dx=0.1, dy=0.1, dz=0.1, height=0.05))
    model = model_of("dense signed", table.mesh, np.random.default_rng(3))
    data = table.forward(model)
    from gravity_forward import _checks as chk
    assert chk.float32_array("model", unaligned(model, dtype)).flags.aligned
    assert op._float64_array("model", unaligned(model, dtype)).flags.aligned
    assert same(table.forward(unaligned(model, dtype), method=method), table.forward(model.astype(dtype), method=method))
    assert same(table.adjoint(unaligned(data, dtype), method=method), table.adjoint(data.astype(dtype), method=method))
