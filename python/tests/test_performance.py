"""Start-up, the threaded table fill, the FFT products and the streamed forward."""

import os
import subprocess
import sys

import numpy as np
import pytest

import gravity_forward as gf
from conftest import thread_counts

HEAVY = ("matplotlib", "xarray", "pandas", "scipy", "dask", "distributed")


def _heavy_modules_after(code, env, heavy=HEAVY):
    probe = code + ("\nimport sys\nprint('', ' '.join(sorted({m.split('.')[0] for m in sys.modules} & set(%r))))"
                    % (heavy,))
    res = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True, check=True)
    return res.stdout.splitlines()[-1].split()


def test_plain_import_and_a_forward_to_npy_load_no_optional_package(subprocess_env, tmp_path):
    # A plain import loads not even numpy: it comes with the first mesh or table.
    assert _heavy_modules_after("import gravity_forward", subprocess_env, HEAVY + ("numpy",)) == []
    assert _heavy_modules_after("import gravity_forward as gf\ngf.Mesh", subprocess_env, ("numpy",)) == ["numpy"]
    model = tmp_path / "model.npy"
    np.save(model, np.ones((2, 4, 5), np.float32))
    forward = ("import sys\nfrom gravity_forward.cli import main\n"
               f"assert main(['forward', '--cells', '5', '4', '2', '--size', '0.1', '--height', '0.05', "
               f"'--model', {str(model)!r}, '--out', {str(tmp_path / 'data.npy')!r}], "
               "restore_signals=False) == 0")
    assert _heavy_modules_after(forward, subprocess_env) == []
    assert np.load(tmp_path / "data.npy").shape == (4, 5)


def test_lazy_names_resolve_and_unknown_names_still_fail():
    assert gf.formats.load_model is not None and callable(gf.invert)
    assert issubclass(gf.InversionInterrupted, BaseException)
    assert "formats" in dir(gf)
    with pytest.raises(AttributeError):
        gf.no_such_name


# ---------------------------------------------------------------------------
# The table fill in parts, on threads.

FILL_MESHES = [
    gf.Mesh(7, 5, 3, dx=0.1, dy=0.2, dz=0.15, height=0.05),
    gf.Mesh(60, 50, 12, dx=0.05, dy=0.05, dz=0.02, height=0.0),  # flat cells; large enough for threads
    gf.Mesh(1, 60, 5, dx=0.3, dy=0.1, dz=0.1, height=0.01),
]


@pytest.mark.parametrize("kernel,constant", [("accurate", "library"), ("accurate", "codata2018"),
                                             ("formula", "library")])
@pytest.mark.parametrize("mesh", FILL_MESHES, ids=lambda m: f"{m.nx}x{m.ny}x{m.nz}")
def test_every_thread_count_and_split_gives_the_one_call_table(mesh, kernel, constant):
    from gravity_forward import _fill
    from gravity_forward._lib import ext_lib, float_pointer, lib
    length = (2 * mesh.nx - 1) * (2 * mesh.ny - 1) * mesh.nz
    one = np.empty(length, np.float32)
    args = (float_pointer(one), mesh.nx, mesh.ny, mesh.nz, *(float(v) for v in mesh.single))
    scale = {"library": 0.00667, "codata2018": 0.0066743}[constant]
    if kernel == "formula":
        lib().forward_va(*args)
    else:
        ext_lib().gf_accurate_table_scaled(*args, scale)
    for threads in thread_counts(1, 2, 3, 15):
        table = gf.KernelTable(mesh, kernel=kernel, gravitational_constant=constant, threads=threads)
        np.testing.assert_array_equal(table.flat.view(np.uint32), one.view(np.uint32))
    # Any cut of the x offsets, run in any order, and layers filled apart.
    for pieces in (2, 5, 64):
        part = np.full(length, np.nan, np.float32)
        ranges = _fill.x_ranges(mesh.nx, pieces)
        assert ranges[0][0] == 0 and ranges[-1][1] == mesh.nx
        assert all(a < b == c for (a, b), (c, _) in zip(ranges, ranges[1:]))
        _fill.fill_layers(part, mesh, kernel, scale, 0, mesh.nz, 4,
                          run=lambda tasks, _: [t() for t in reversed(tasks)])
        np.testing.assert_array_equal(part.view(np.uint32), one.view(np.uint32))
    layers = one.reshape(2 * mesh.nx - 1, 2 * mesh.ny - 1, mesh.nz)
    for k0, k1 in ((0, 1), (mesh.nz - 1, mesh.nz), (1, mesh.nz)):
        part = np.empty((2 * mesh.nx - 1) * (2 * mesh.ny - 1) * (k1 - k0), np.float32)
        _fill.fill_layers(part, mesh, kernel, scale, k0, k1, 3)
        np.testing.assert_array_equal(part.reshape(2 * mesh.nx - 1, 2 * mesh.ny - 1, k1 - k0).view(np.uint32),
                                      layers[:, :, k0:k1].view(np.uint32))


def test_a_part_fill_writes_only_its_part_and_refuses_bad_ranges():
    from gravity_forward._lib import ext_lib, float_pointer
    ext = ext_lib()
    nx, ny, nz = 4, 3, 2
    length = (2 * nx - 1) * (2 * ny - 1) * nz
    sizes = (0.1, 0.1, 0.1, 0.05)
    for fill, extra in ((ext.gf_formula_table_part, ()), (ext.gf_accurate_table_part, (0.00667,))):
        out = np.full(length, -7.0, np.float32)
        fill(float_pointer(out), nx, ny, nz, *sizes, *extra, 2, 3, 0, nz)
        slabs = out.reshape(2 * nx - 1, -1)
        written = [s for s in range(2 * nx - 1) if (slabs[s] != -7.0).all()]
        assert written == [1, 5]                                      # offsets -2 and +2 only
        assert (np.delete(slabs, [1, 5], axis=0) == -7.0).all()
        for x0, x1, k0, k1 in ((0, nx + 1, 0, nz), (-1, 2, 0, nz), (2, 1, 0, nz), (0, nx, 0, nz + 1),
                               (0, nx, -1, 1), (0, nx, 2, 1)):
            out[:] = -7.0
            fill(float_pointer(out), nx, ny, nz, *sizes, *extra, x0, x1, k0, k1)
            assert (out == -7.0).all(), (x0, x1, k0, k1)
        fill(None, nx, ny, nz, *sizes, *extra, 0, nx, 0, nz)   # NULL: nothing, no crash
        # A mesh whose whole table passes 2^31 - 1 entries is filled a few layers at a time,
        # with the bits of the same layers of a shallower mesh's table; a part that large
        # itself is refused.
        deep = 2 ** 27
        layers = np.full((2 * nx - 1) * (2 * ny - 1) * 2, -7.0, np.float32)
        fill(float_pointer(layers), nx, ny, deep, *sizes, *extra, 0, nx, 5, 7)
        shallow = np.full((2 * nx - 1) * (2 * ny - 1) * 7, -7.0, np.float32)
        fill(float_pointer(shallow), nx, ny, 7, *sizes, *extra, 0, nx, 0, 7)
        np.testing.assert_array_equal(layers.reshape(-1, 2).view(np.uint32),
                                      shallow.reshape(-1, 7)[:, 5:].view(np.uint32))
        out[:] = -7.0
        fill(float_pointer(out), nx, ny, deep, *sizes, *extra, 0, nx, 0, deep)
        assert (out == -7.0).all()


# ---------------------------------------------------------------------------
# The FFT products: the kept spectrum in either precision, and the streamed forward.

def _dense_float64(table):
    from gravity_forward import operators as op
    return op.dense_matrix(table)  # float64 from the float32 table


FFT_MESHES = [(5, 3, 2), (1, 7, 3), (9, 1, 2), (12, 10, 4), (33, 17, 5)]


@pytest.mark.parametrize("nx, ny, nz", FFT_MESHES)
def test_complex64_spectrum_is_within_its_stated_1e6_of_the_peak(nx, ny, nz):
    t = gf.KernelTable(gf.Mesh(nx, ny, nz, dx=0.1, dy=0.15, dz=0.1, height=0.02))
    a = _dense_float64(t)
    rng = np.random.default_rng(nx * ny * nz)
    model = rng.normal(0, 300, t.mesh.model_shape)
    data = rng.normal(0, 1, t.mesh.data_shape)
    ref_fwd, ref_adj = a @ model.ravel(), a.T @ data.ravel()
    for spectrum, bound in (("complex128", 1e-9), ("complex64", 1e-6)):
        fwd = t.forward(model, method="fft", spectrum=spectrum).ravel()
        adj = t.adjoint(data, method="fft", spectrum=spectrum).ravel()
        assert fwd.dtype == adj.dtype == np.float64
        assert np.abs(fwd - ref_fwd).max() <= bound * np.abs(ref_fwd).max(), spectrum
        assert np.abs(adj - ref_adj).max() <= bound * np.abs(ref_adj).max(), spectrum
    from gravity_forward import _fft
    ly, lx = _fft.fft_grid(t.mesh)
    assert _fft.cached_fft_bytes(t) == nz * ly * (lx // 2 + 1) * (16 + 8)  # both kept, each its size


@pytest.mark.parametrize("split", ["by the work", "into the smallest pieces"])
@pytest.mark.parametrize("nx, ny, nz, spectrum", [(150, 120, 3, "complex128"),
                                                  (33, 17, 5, "complex128"),     # row blocks of odd lengths
                                                  (100, 60, 40, "complex64")])   # a cast in the multiply
def test_fft_products_have_the_same_bits_at_every_thread_count(split, nx, ny, nz, spectrum, monkeypatch):
    # With the work per thread made tiny, every row-split step and every
    # transform runs on as many threads as it can. Bits compared as integers:
    # signed zeros too.
    from gravity_forward import _fft
    if split != "by the work":
        monkeypatch.setattr(_fft, "_VALUES_PER_THREAD", 1)
        monkeypatch.setattr(_fft, "_POINTS_PER_WORKER", 1)
        monkeypatch.setattr(_fft, "_COMPILED_VALUES", 1)  # every thread a call of the whole products
    t = gf.KernelTable(gf.Mesh(nx, ny, nz, dx=0.1, dy=0.1, dz=0.1, height=0.05))
    rng = np.random.default_rng(8)
    model, data = rng.normal(size=t.mesh.model_shape), rng.normal(size=t.mesh.data_shape)
    model[0] = 0.0

    def bits(threads):
        return (t.forward(model, method="fft", threads=threads, spectrum=spectrum).view(np.uint64),
                t.adjoint(data, method="fft", threads=threads, spectrum=spectrum).view(np.uint64))
    one = bits(1)
    for threads in thread_counts(2, 5, 15):
        again = bits(threads)
        np.testing.assert_array_equal(again[0], one[0])
        np.testing.assert_array_equal(again[1], one[1])


@pytest.mark.parametrize("rows, ly, lx", [(3, 8, 16), (5, 10, 8), (4, 9, 15), (1, 1, 2)])
def test_transform_of_the_top_rows_is_the_whole_grids_transform(rows, ly, lx):
    # Zero rows transform to signed zeros at some lengths (16, 8): the kept
    # rows of a zero row's transform must give the whole grid's bits.
    from gravity_forward import _fft
    top = np.random.default_rng(rows).normal(size=(2, rows, lx))
    grids = np.zeros((2, ly, lx))
    grids[:, :rows] = top
    whole = _fft._transform(grids, 1)
    work = _fft._Work((ly, lx), 2, nx=1, ny=rows)
    for threads in (1, 4):
        got = _fft._transform_top(top, work.lines, np.empty_like(whole), threads)
        np.testing.assert_array_equal(got.view(np.uint64), whole.view(np.uint64))


def test_fft_products_through_scipy_fft_functions_have_the_same_bits(monkeypatch):
    # The products call scipy.fft's transforms with kept outputs; its public
    # functions (the fallback) make the same calls and allocate. (The steps
    # in Python: as for a length the library's transform cannot take.)
    from gravity_forward import _fft
    monkeypatch.setattr(_fft, "_radices", lambda n: None)
    t = gf.KernelTable(gf.Mesh(21, 16, 5, dx=0.1, dy=0.1, dz=0.1, height=0.05))
    rng = np.random.default_rng(6)
    model, data = rng.normal(size=t.mesh.model_shape), rng.normal(size=t.mesh.data_shape)
    kept = t.forward(model, method="fft").view(np.uint64), t.adjoint(data, method="fft").view(np.uint64)
    _fft._pocketfft()
    monkeypatch.setattr(_fft, "_pocket", None)
    np.testing.assert_array_equal(t.forward(model, method="fft").view(np.uint64), kept[0])
    np.testing.assert_array_equal(t.adjoint(data, method="fft").view(np.uint64), kept[1])


def test_repeated_and_concurrent_fft_products_give_the_first_result():
    """The padded grids are reused: no model's values may leak into the next product."""
    import threading
    t = gf.KernelTable(gf.Mesh(20, 16, 6, dx=0.1, dy=0.1, dz=0.1, height=0.05))
    rng = np.random.default_rng(3)
    models = [rng.normal(size=t.mesh.model_shape) for _ in range(6)]
    first = [t.forward(m, method="fft") for m in models]
    again = [None] * len(models)

    def run(n):
        again[n] = t.forward(models[n], method="fft", threads=2)
    threads = [threading.Thread(target=run, args=(n,)) for n in range(len(models))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for f, g in zip(first, again):
        np.testing.assert_array_equal(f, g)


def test_a_product_that_fails_keeps_its_arrays_from_the_next_one(monkeypatch):
    """After a failure or an interrupt a task may still write into the product's arrays: they are dropped."""
    from gravity_forward import _fft
    t = gf.KernelTable(gf.Mesh(20, 16, 6, dx=0.1, dy=0.1, dz=0.1, height=0.05))
    model = np.random.default_rng(5).normal(size=t.mesh.model_shape)
    first = t.forward(model, method="fft")
    cache = _fft.cache_of(t, 1)
    kept = list(cache._free)

    def fails(*args):
        raise RuntimeError("a transform failed")
    monkeypatch.setattr(_fft, "_transform_top", fails)
    monkeypatch.setattr(_fft, "_c_call", fails)  # the whole product in the second library
    with pytest.raises(RuntimeError, match="a transform failed"):
        t.forward(model, method="fft", threads=2)
    assert not any(w in cache._free for w in kept)
    monkeypatch.undo()
    np.testing.assert_array_equal(t.forward(model, method="fft", threads=2), first)


def test_bad_spectrum_is_refused():
    t = gf.KernelTable(gf.Mesh(3, 3, 1, dx=0.1, dy=0.1, dz=0.1, height=0.05))
    with pytest.raises(gf.InvalidInputError, match="spectrum must be 'complex128' or 'complex64', got 'float'"):
        t.forward(np.ones(9), method="fft", spectrum="float")


@pytest.mark.parametrize("kernel,constant,unit", [("accurate", "library", "km"), ("accurate", "codata2018", "m"),
                                                  ("formula", "codata2018", "km")])
def test_streamed_forward_is_the_fft_product_of_the_whole_table(kernel, constant, unit):
    from gravity_forward import _fft
    mesh = gf.Mesh(21, 13, 5, dx=0.1, dy=0.2, dz=0.1, height=0.03, unit=unit)
    t = gf.KernelTable(mesh, kernel=kernel, gravitational_constant=constant)
    model = np.random.default_rng(1).normal(0, 300, mesh.model_shape)
    model[2] = 0.0                                    # an empty layer is left out
    ref = _dense_float64(t) @ model.ravel()
    for threads in (1, 4):
        streamed = _fft.forward_streamed(mesh, model.ravel(), kernel=kernel, gravitational_constant=constant,
                                         threads=threads, progress=False)
        public = gf.forward_streamed(mesh, model, kernel=kernel, gravitational_constant=constant,
                                     threads=threads, progress=False)
        np.testing.assert_array_equal(public, streamed.reshape(mesh.data_shape))
        assert np.abs(streamed - ref).max() <= 1e-9 * np.abs(ref).max()
        np.testing.assert_allclose(streamed, t.forward(model, method="fft").ravel(), rtol=0,
                                   atol=1e-12 * np.abs(ref).max())


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_streamed_forward_reads_a_mapped_model_a_layer_at_a_time(tmp_path, dtype):
    from gravity_forward import _fft
    mesh = gf.Mesh(17, 12, 4, dx=0.1, dy=0.2, dz=0.1, height=0.03)
    model = np.random.default_rng(2).normal(0, 300, mesh.model_shape).astype(dtype)
    np.save(tmp_path / "m.npy", model)
    mapped = _fft.mapped_model(tmp_path / "m.npy", mesh)
    assert isinstance(mapped, np.memmap) and mapped.dtype == dtype
    in_memory = _fft.forward_streamed(mesh, model.astype(np.float64).ravel(), threads=2, progress=False)
    np.testing.assert_array_equal(_fft.forward_streamed(mesh, mapped, threads=2, progress=False), in_memory)
    # Files that are not a float model of this mesh are read whole by the formats instead.
    np.save(tmp_path / "wrong.npy", model[:2])
    np.save(tmp_path / "ints.npy", model.astype(np.int32))
    for name in ("wrong.npy", "ints.npy"):
        assert _fft.mapped_model(tmp_path / name, mesh) is None
    (tmp_path / "m.txt").write_text("1\n")
    assert _fft.mapped_model(tmp_path / "m.txt", mesh) is None
    batch = np.stack([model, 2 * model])
    np.save(tmp_path / "b.npy", batch)
    assert _fft.mapped_model(tmp_path / "b.npy", mesh, batch=True).shape == batch.shape
    assert _fft.mapped_model(tmp_path / "b.npy", mesh) is None
    # A value that is not finite is refused, naming its layer.
    model[3, 5, 7] = np.nan
    np.save(tmp_path / "nan.npy", model)
    with pytest.raises(gf.InvalidInputError, match=r"model has 1 value\(s\) that are not finite .* in layer 3"):
        _fft.forward_streamed(mesh, _fft.mapped_model(tmp_path / "nan.npy", mesh), threads=2, progress=False)


def test_streamed_forward_refuses_a_layer_that_is_not_finite_and_a_mesh_that_does_not_fit(monkeypatch):
    from gravity_forward import _fft
    mesh = gf.Mesh(4, 4, 2, dx=1e-30, dy=1e-30, dz=1e-30, height=0.0, unit="km")
    with pytest.raises(gf.InvalidInputError, match="not finite"):
        _fft.forward_streamed(mesh, np.ones(mesh.n_cells), kernel="formula", threads=1, progress=False)
    monkeypatch.setattr(_fft, "available_memory", lambda: 1000)
    mesh = gf.Mesh(4, 4, 2, dx=0.1, dy=0.1, dz=0.1, height=0.05)
    with pytest.raises(gf.InsufficientMemoryError, match="streamed forward of this 4 x 4 x 2 mesh needs"):
        _fft.forward_streamed(mesh, np.ones(mesh.n_cells), threads=1, progress=False)
    assert _fft.stream_wanted(gf.Mesh(1000, 1000, 100, dx=1, dy=1, dz=1, height=1), available=2 ** 30)
    assert not _fft.stream_wanted(mesh, available=2 ** 30)
    for bad, message in ((dict(kernel="exact"), "kernel must be 'accurate' or 'formula'"),
                         (dict(model=np.ones(5)), r"model has shape \(5,\); expected \(2, 4, 4\)")):
        with pytest.raises(gf.InvalidInputError, match=message):
            gf.forward_streamed(mesh, bad.pop("model", np.ones(mesh.n_cells)), progress=False, **bad)


def test_a_mesh_whose_table_passes_one_array_is_streamed(capsys):
    from gravity_forward.cli import products
    huge = gf.Mesh(3000, 3000, 110, dx=10, dy=10, dz=10, height=1, unit="m")  # 10^9 cells
    assert not huge.table_fits and gf.Mesh(3000, 3000, 59, dx=10, dy=10, dz=10, height=1).table_fits
    assert products.stream_wanted(False, "auto", huge)
    assert "more entries than one array holds: streaming it layer by layer" in capsys.readouterr().err


def test_forward_stream_on_the_command_line_writes_the_fft_data(tmp_path, capsys, monkeypatch):
    from gravity_forward import _fft
    from gravity_forward.cli import main
    mesh = gf.Mesh(9, 7, 3, dx=0.1, dy=0.1, dz=0.1, height=0.05)
    model = np.random.default_rng(2).normal(0, 300, (2,) + mesh.model_shape).astype(np.float32)
    np.save(tmp_path / "models.npy", model)
    args = ["forward", "--cells", "9", "7", "3", "--size", "0.1", "--height", "0.05",
            "--model", str(tmp_path / "models.npy"), "--no-progress"]
    assert main(args + ["--out", str(tmp_path / "s.npy"), "--stream"], restore_signals=False) == 0
    assert "streamed layer by layer" in capsys.readouterr().out
    streamed = np.load(tmp_path / "s.npy")
    t = gf.KernelTable(mesh)
    expected = np.stack([t.forward(m.astype(np.float64), method="fft") for m in model])
    assert streamed.shape == (2, 7, 9)  # written as the data files hold them (float32 in .npy)
    np.testing.assert_allclose(streamed, expected, rtol=0, atol=1e-7 * np.abs(expected).max())
    # A table that would not fit: streamed by itself, with a note.
    monkeypatch.setattr(_fft, "available_memory", lambda: 2000)   # below the table's 2652 bytes
    monkeypatch.setattr(_fft, "streamed_memory", lambda mesh: 1000)
    assert main(args + ["--out", str(tmp_path / "auto.npy")], restore_signals=False) == 0
    assert "would not fit" in capsys.readouterr().err
    np.testing.assert_array_equal(np.load(tmp_path / "auto.npy"), streamed)
    assert main(args + ["--out", str(tmp_path / "c.npy"), "--stream", "--workers", "2"],
                restore_signals=False) == 2
    assert "--stream runs on this machine only" in capsys.readouterr().err


def test_forward_checks_the_libraries_before_reading_and_a_streamed_file_as_it_reads(tmp_path, capsys, monkeypatch):
    import subprocess
    import sys
    from gravity_forward.cli import main
    mesh = gf.Mesh(9, 7, 3, dx=0.1, dy=0.1, dz=0.1, height=0.05)
    args = ["forward", "--cells", "9", "7", "3", "--size", "0.1", "--height", "0.05", "--no-progress", "--stream"]
    # A wrong library path is reported at once: the model named is never opened (here it does not exist).
    env = dict(os.environ, GRAVITY_FORWARD_EXT_LIBRARY=str(tmp_path / "nowhere.so"))
    run = subprocess.run([sys.executable, "-m", "gravity_forward"] + args
                         + ["--model", str(tmp_path / "absent.npy"), "--out", str(tmp_path / "d.npy")],
                         env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode != 0 and "libgravity_forward_ext.so not found" in run.stderr
    assert "absent.npy" not in run.stderr
    cells = args[1:9]
    for other in (["adjoint", *cells, "--data", str(tmp_path / "absent.npy"), "--out", str(tmp_path / "a.npy")],
                  ["adjoint", "--mesh", str(tmp_path / "absent.msh"), "--stations", str(tmp_path / "absent.obs"),
                   "--out", str(tmp_path / "a.den")],
                  ["invert", *cells, "--data", str(tmp_path / "absent.npy"), "--noise", "0.01",
                   "--out", str(tmp_path / "inv")]):
        run = subprocess.run([sys.executable, "-m", "gravity_forward"] + other, env=env, capture_output=True,
                             text=True, timeout=60)
        assert run.returncode != 0 and "libgravity_forward_ext.so not found" in run.stderr, (other, run.stderr)
        assert "absent" not in run.stderr, run.stderr
    # A mapped model: its densities checked, and a value that is not finite refused with its layer.
    model = np.full(mesh.model_shape, 9000.0, dtype=np.float32)  # beyond any rock's contrast
    np.save(tmp_path / "dense.npy", model)
    assert main(args + ["--model", str(tmp_path / "dense.npy"), "--out", str(tmp_path / "d.npy")],
                restore_signals=False) == 0
    assert "density contrasts up to 9000 kg/m^3, beyond any rock's" in capsys.readouterr().err
    model[1, 2, 3] = np.inf
    np.save(tmp_path / "inf.npy", model)
    assert main(args + ["--model", str(tmp_path / "inf.npy"), "--out", str(tmp_path / "e.npy")],
                restore_signals=False) != 0
    assert "not finite (NaN or infinity) in layer 1" in capsys.readouterr().err
    assert not (tmp_path / "e.npy").exists()


def test_the_default_method_takes_the_fft_where_the_sum_would_take_minutes():
    from gravity_forward import operators as op
    big = gf.Mesh(1000, 1000, 100, dx=0.01, dy=0.01, dz=0.01, height=0.01)    # 10^8 cells: 10^14 multiply-adds
    small = gf.Mesh(200, 200, 20, dx=0.01, dy=0.01, dz=0.01, height=0.01)
    assert op.resolve_method(big, None) == "fft"
    assert op.resolve_method(small, None) == "accurate"
    assert op.resolve_method(big, "accurate") == "accurate"                   # asked for: kept
    # A table with non-finite entries keeps the sum, which the FFT would spread.
    assert op.resolve_method(big, None, table=type("T", (), {"non_finite": 3})()) == "accurate"
    t = gf.KernelTable(gf.Mesh(6, 5, 2, dx=0.1, dy=0.1, dz=0.1, height=0.05))
    model = np.random.default_rng(4).normal(size=t.mesh.model_shape).astype(np.float32)
    np.testing.assert_array_equal(t.forward(model), t.forward(model, method="accurate"))


def test_ctrl_c_stops_a_large_fill_between_its_parts(ctrl_c):
    import _thread
    import time
    from gravity_forward import _fill
    mesh = gf.Mesh(300, 300, 40, dx=0.05, dy=0.05, dz=0.05, height=0.01)
    out = np.empty((2 * mesh.nx - 1) * (2 * mesh.ny - 1) * mesh.nz, np.float32)
    started = []

    def run(tasks, threads):
        from gravity_forward._cancel import run_tasks

        def task(n):
            started.append(n)
            if n == 0:  # Ctrl-C while the first part runs
                _thread.interrupt_main()
                time.sleep(0.3)
            tasks[n]()
        run_tasks(task, len(tasks), threads=threads)

    with pytest.raises(KeyboardInterrupt):
        _fill.fill_layers(out, mesh, "accurate", 0.00667, 0, mesh.nz, 1, run=run)
    time.sleep(0.5)
    assert started == [0]  # the parts after the interrupt never started
