"""The FFT products on tables of every symmetry class, against float64 sums written here.

The gz table is even in x and in y; the other components' tables are odd in
x (gx, gxz), in y (gy, gyz) or in both (gxy). The FFT products must take the
table's entries as they are, offset by offset, assuming no symmetry.
"""
import numpy as np
import pytest

from gravity_forward.operators.regular import fft as _fft


class _Mesh:
    def __init__(self, nx, ny, nz):
        self.nx, self.ny, self.nz = nx, ny, nz
        self.n_observations, self.n_cells = nx * ny, nx * ny * nz
        self.data_shape, self.model_shape = (ny, nx), (nz, ny, nx)
        self.table_shape = (2 * nx - 1, 2 * ny - 1, nz)


class _Table:
    """A kernel table holding given float32 entries: ``array[i + nx-1, j + ny-1, k]``."""

    def __init__(self, array):
        xo, yo, nz = array.shape
        self.mesh = _Mesh((xo + 1) // 2, (yo + 1) // 2, nz)
        self.array = np.ascontiguousarray(array, dtype=np.float32)
        self.flat = self.array.reshape(-1)


def table_of_class(nx, ny, nz, sx, sy, seed):
    """Random entries with T(-i, j) = sx T(i, j) and T(i, -j) = sy T(i, j) (sx, sy in +-1, or 0: none)."""
    rng = np.random.default_rng(seed)
    t = rng.normal(size=(2 * nx - 1, 2 * ny - 1, nz))
    if sx:
        t = 0.5 * (t + sx * t[::-1, :, :])
    if sy:
        t = 0.5 * (t + sy * t[:, ::-1, :])
    return t.astype(np.float32)


def direct_forward(t, model):
    """data[oy, ox] = sum over cells of T(ox - cx, oy - cy, cz) model[cz, cy, cx], in float64."""
    nz, ny, nx = model.shape
    t = t.astype(np.float64)
    data = np.zeros((ny, nx))
    for oy in range(ny):
        for ox in range(nx):
            window = t[ox - np.arange(nx) + nx - 1][:, oy - np.arange(ny) + ny - 1]  # (cx, cy, cz)
            data[oy, ox] = np.einsum("xyz,zyx->", window, model)
    return data


def direct_adjoint(t, data):
    """model[cz, cy, cx] = sum over points of T(ox - cx, oy - cy, cz) data[oy, ox], in float64."""
    ny, nx = data.shape
    nz = t.shape[2]
    t = t.astype(np.float64)
    out = np.zeros((nz, ny, nx))
    for cy in range(ny):
        for cx in range(nx):
            window = t[np.arange(nx) - cx + nx - 1][:, np.arange(ny) - cy + ny - 1]  # (ox, oy, cz)
            out[:, cy, cx] = np.einsum("xyz,yx->z", window, data)
    return out


CLASSES = [("even in x and y (gz, gzz)", 1, 1), ("odd in x (gx, gxz)", -1, 1),
           ("odd in y (gy, gyz)", 1, -1), ("odd in x and y (gxy)", -1, -1), ("no symmetry", 0, 0)]


@pytest.mark.parametrize("name, sx, sy", CLASSES, ids=[c[0] for c in CLASSES])
@pytest.mark.parametrize("nx, ny, nz", [(7, 5, 3), (1, 6, 2), (9, 1, 2), (20, 13, 4)])
@pytest.mark.parametrize("spectrum, bound", [("complex128", 1e-9), ("complex64", 1e-6)])
@pytest.mark.parametrize("steps", ["compiled", "numpy"])
def test_fft_products_of_any_symmetry_class_match_the_direct_sums(name, sx, sy, nx, ny, nz, spectrum, bound,
                                                                  steps, monkeypatch):
    if steps == "numpy":  # as where the second library is missing
        monkeypatch.setattr(_fft, "_rows_lib", False)
    else:
        assert _fft._row_steps() is not None, "the second library's FFT row steps are not found"
    array = table_of_class(nx, ny, nz, sx, sy, seed=nx * 100 + ny * 10 + nz)
    table = _Table(array)
    rng = np.random.default_rng(3)
    model = rng.normal(size=(nz, ny, nx))
    data = rng.normal(size=(ny, nx))
    want_fwd, want_adj = direct_forward(array, model), direct_adjoint(array, data)
    got_fwd = _fft.forward_fft(table, model.reshape(-1), 1, spectrum).reshape(ny, nx)
    got_adj = _fft.adjoint_fft(table, data.reshape(-1), 1, spectrum).reshape(nz, ny, nx)
    assert np.abs(got_fwd - want_fwd).max() <= bound * np.abs(want_fwd).max(), name
    assert np.abs(got_adj - want_adj).max() <= bound * np.abs(want_adj).max(), name
    # The same bits on more threads.
    np.testing.assert_array_equal(_fft.forward_fft(table, model.reshape(-1), 4, spectrum).view(np.uint64),
                                  got_fwd.reshape(-1).view(np.uint64))
    np.testing.assert_array_equal(_fft.adjoint_fft(table, data.reshape(-1), 4, spectrum).view(np.uint64),
                                  got_adj.reshape(-1).view(np.uint64))
    if sx == -1 and nx > 1 and not (sy == -1 and ny == 1):  # (odd in y with one row: all zero)
        # A product that took the table as even in x would give the mirrored table's sums.
        mirrored = direct_forward(array[::-1], model)
        assert np.abs(got_fwd - mirrored).max() > 0.1 * np.abs(want_fwd).max()


def test_fft_forward_refuses_a_model_with_values_that_are_not_finite():
    table = _Table(table_of_class(6, 5, 3, 1, 1, seed=1))
    for dtype in (np.float64, np.float32):
        model = np.ones((3, 5, 6), dtype=dtype)
        model[2, 4, 5] = np.nan
        model[0, 0, 0] = -np.inf
        with pytest.raises(Exception, match=r"model has 2 value\(s\) that are not finite"):
            _fft.forward_fft(table, model.reshape(-1), 2)
    model[...] = 1.0  # the kept grids hold no trace of the refused model
    want = direct_forward(table.array, model.astype(np.float64))
    got = _fft.forward_fft(table, model.reshape(-1), 2).reshape(5, 6)
    assert np.abs(got - want).max() <= 1e-9 * np.abs(want).max()


def test_fft_products_outlive_the_table_they_were_made_from():
    # An operator made for the FFT keeps the products and lets the table go.
    import gc
    import weakref
    import gravity_forward as gf
    table = gf.KernelTable(gf.Mesh(30, 20, 6, dx=0.1, dy=0.1, dz=0.1, height=0.05))
    rng = np.random.default_rng(4)
    model, data = rng.normal(size=table.mesh.model_shape), rng.normal(size=table.mesh.data_shape)
    want = table.forward(model, method="fft").reshape(-1), table.adjoint(data, method="fft").reshape(-1)
    products = _fft.products_of(table, 2)
    gone = weakref.ref(table)
    del table
    gc.collect()
    assert gone() is None
    np.testing.assert_array_equal(products.forward(model.reshape(-1), 2).view(np.uint64), want[0].view(np.uint64))
    np.testing.assert_array_equal(products.adjoint(data.reshape(-1), 2).view(np.uint64), want[1].view(np.uint64))


@pytest.mark.parametrize("nx, ny, nz, batch_bytes, single", [
    (38, 20, 7, 1 << 15, False),   # Lx 75 (odd), several batches of layers, float64 model
    (21, 17, 5, 1 << 62, True),    # one batch; 17 rows (a block of 16 and one), float32 model
    (12, 40, 9, 1 << 14, False),   # a batch a layer
])
@pytest.mark.parametrize("spectrum, bound", [("complex128", 1e-9), ("complex64", 1e-6)])
def test_whole_compiled_products_match_the_direct_sums_with_the_same_bits_on_any_threads(
        nx, ny, nz, batch_bytes, single, spectrum, bound, monkeypatch):
    # Every thread asked for takes part (no share too small to wake it), so
    # that the items are claimed in different orders by different threads.
    assert _fft._row_steps() is not None, "the second library's FFT products are not found"
    monkeypatch.setattr(_fft, "_COMPILED_VALUES", 1)
    monkeypatch.setattr(_fft, "_BATCH_BYTES", batch_bytes)
    calls = []
    real_call = _fft._c_call
    monkeypatch.setattr(_fft, "_c_call", lambda *a: calls.append(1) or real_call(*a))
    array = table_of_class(nx, ny, nz, 0, 0, seed=nx + ny + nz)
    table = _Table(array)
    rng = np.random.default_rng(9)
    model = rng.normal(size=(nz, ny, nx)).astype(np.float32 if single else np.float64)
    model[0, 0] = 0.0
    data = rng.normal(size=(ny, nx))
    want_fwd, want_adj = direct_forward(array, model.astype(np.float64)), direct_adjoint(array, data)
    runs = {}
    for threads in (1, 2, 3, 15):
        runs[threads] = (_fft.forward_fft(table, model.reshape(-1), threads, spectrum),
                         _fft.adjoint_fft(table, data.reshape(-1), threads, spectrum))
    assert _fft.cache_of(table, 1, spectrum).compiled and calls, "the whole products did not run compiled"
    got_fwd, got_adj = runs[1]
    assert np.abs(got_fwd.reshape(ny, nx) - want_fwd).max() <= bound * np.abs(want_fwd).max()
    assert np.abs(got_adj.reshape(nz, ny, nx) - want_adj).max() <= bound * np.abs(want_adj).max()
    for threads, (fwd, adj) in runs.items():
        np.testing.assert_array_equal(fwd.view(np.uint64), got_fwd.view(np.uint64), err_msg=f"{threads} threads")
        np.testing.assert_array_equal(adj.view(np.uint64), got_adj.view(np.uint64), err_msg=f"{threads} threads")


@pytest.mark.parametrize("how", ["ctrl-c in the caller", "an abandoned run"])
def test_the_stop_ends_compiled_calls_that_would_wait_forever(ctrl_c, monkeypatch, how):
    # Each product's first items are taken away before its first call, so
    # that its calls wait for them forever: only the state's stop flag ends
    # them, set at once by Ctrl-C in the product's caller, or by the watcher
    # of an abandoned run (the product a task of an outer run).
    import _thread
    import ctypes
    import threading
    import time
    from gravity_forward.runtime.cancel import run_tasks
    assert _fft._row_steps() is not None, "the second library's FFT products are not found"
    monkeypatch.setattr(_fft, "_COMPILED_VALUES", 1)
    nx, ny, nz = 30, 20, 4
    live, seen, lock = [0], set(), threading.Lock()
    real_call = _fft._c_call

    def stuck(function, *args):
        state = args[-2]
        with lock:
            live[0] += 1
            if state not in seen:  # the next item: the first column item, which waits for the rows
                seen.add(state)
                ctypes.c_longlong.from_address(state).value = nz * 2
        try:
            return real_call(function, *args)
        finally:
            with lock:
                live[0] -= 1
    table = _Table(table_of_class(nx, ny, nz, 1, 1, seed=2))
    model = np.ones((nz, ny, nx))
    want = _fft.forward_fft(table, model.reshape(-1), 1)
    monkeypatch.setattr(_fft, "_c_call", stuck)
    threading.Timer(0.3, _thread.interrupt_main).start()
    t0 = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        if how == "ctrl-c in the caller":
            _fft.forward_fft(table, model.reshape(-1), 3)
        else:
            run_tasks(lambda n: _fft.forward_fft(table, model.reshape(-1), 2), 2, threads=2)
    assert time.monotonic() - t0 < 1.5
    deadline = time.monotonic() + 2.0  # slack for a loaded machine: the calls end within milliseconds
    while live[0] and time.monotonic() < deadline:
        time.sleep(0.01)
    assert seen and live[0] == 0, "calls still running after the stop"
    # The arrays of an interrupted product are not reused: the next one has the first one's bits.
    monkeypatch.undo()
    np.testing.assert_array_equal(_fft.forward_fft(table, model.reshape(-1), 3), want)
