"""Start-up, the threaded table fill, the FFT products and the streamed forward."""

import subprocess
import sys

import numpy as np
import pytest

import gravity_forward as gf

HEAVY = ("matplotlib", "xarray", "pandas", "scipy", "dask", "distributed")


def _heavy_modules_after(code, env):
    probe = code + ("\nimport sys\nprint('', ' '.join(sorted({m.split('.')[0] for m in sys.modules} & set(%r))))"
                    % (HEAVY,))
    res = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True, check=True)
    return res.stdout.splitlines()[-1].split()


def test_plain_import_and_a_forward_to_npy_load_no_optional_package(subprocess_env, tmp_path):
    assert _heavy_modules_after("import gravity_forward", subprocess_env) == []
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
    for threads in (1, 2, 3, 15):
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
