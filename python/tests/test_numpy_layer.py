"""The numpy layer reproduces the library's bits and its orderings."""

import ctypes
import pickle
import re
from copy import deepcopy

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward import _lib, exports
from conftest import bits


def c_floats(values):
    values = np.ascontiguousarray(values, dtype=np.float32).ravel()
    return (ctypes.c_float * values.size)(*values.tolist())


def test_forward_product_equals_the_library_called_through_ctypes_bit_for_bit(mesh, table, model):
    lib = _lib.lib()
    m = mesh
    c_table = (ctypes.c_float * table.flat.size)()
    lib.forward_va(c_table, m.nx, m.ny, m.nz, ctypes.c_float(0.1), ctypes.c_float(0.2),
                   ctypes.c_float(0.15), ctypes.c_float(0.05))
    c_data = (ctypes.c_float * m.n_observations)()
    lib.AplusS(c_table, c_floats(model), c_data, m.nx, m.ny, m.nz)
    assert (bits(np.ctypeslib.as_array(c_table)) == bits(table.flat)).all()
    assert (bits(np.ctypeslib.as_array(c_data)).reshape(m.data_shape)
            == bits(table.forward(model, method="float32"))).all()


def test_table_entries_are_the_cell_responses_at_their_offsets(mesh, table):
    m = mesh
    assert table.array.shape == (2 * m.nx - 1, 2 * m.ny - 1, m.nz) and table.array.dtype == np.float32
    for i, j, k in [(1 - m.nx, 1 - m.ny, 0), (0, 0, 0), (0, 0, m.nz - 1), (2, -1, 1), (-3, 2, 2)]:
        expected = exports.gbox5_va(i, j, k, m.nx, m.ny, m.nz, m.dx, m.dy, m.dz, m.height)
        assert bits(table.entry(i, j, k)) == bits(expected)
        assert bits(table.flat[((i + m.nx - 1) * (2 * m.ny - 1) + (j + m.ny - 1)) * m.nz + k]) == bits(expected)


@pytest.mark.parametrize("cx, cy, cz", [(0, 0, 0), (4, 3, 2), (1, 2, 0), (3, 0, 1), (2, 1, 2)])
def test_one_cell_gives_the_mirrored_table_column(mesh, table, cx, cy, cz):
    single = mesh.zeros()
    single[cz, cy, cx] = 1.0
    data = table.forward(single)
    m = mesh
    for oy in range(m.ny):
        for ox in range(m.nx):
            # A(row, col) is entry (ox - cx, oy - cy, cz), not (cx - ox, cy - oy, cz).
            entry = table.array[ox - cx + m.nx - 1, oy - cy + m.ny - 1, cz]
            assert bits(data[oy, ox]) == bits(entry), (ox, oy)
            assert bits(table.element(m.observation_index(ox, oy), m.cell_index(cx, cy, cz))) == bits(entry)
    assert (bits(table.column(cx, cy, cz)) == bits(data)).all()


# Observation index, cell index and the table index that A(row, col) reads, for
# a 3 x 2 x 2 mesh whose table index is ((i + 2)*3 + (j + 1))*2 + k.
@pytest.mark.parametrize("row, col, index", [
    (0, 0, 14), (0, 6, 15), (0, 2, 2), (2, 0, 26), (3, 4, 8), (1, 5, 6), (0, 11, 1), (4, 10, 15),
    (5, 0, 28), (5, 6, 29),
])
def test_element_reads_the_table_entry_the_orderings_name(row, col, index):
    for kernel in gf.KERNELS:
        t = gf.KernelTable(gf.Mesh(3, 2, 2, 1.0, 1.0, 1.0, 1.0), kernel=kernel)
        assert bits(t.element(row, col)) == bits(t.flat[index])


def test_model_orderings_flat_and_shaped_agree(mesh, table, model):
    flat = model.ravel()
    # Cell index order is the C order of (nz, ny, nx).
    cz, cy, cx = 2, 1, 3
    assert flat[mesh.cell_index(cx, cy, cz)] == model[cz, cy, cx]
    assert (bits(table.forward(flat)) == bits(table.forward(model))).all()


@pytest.mark.parametrize("convert", [
    lambda a: a.astype(np.float64),
    lambda a: np.asfortranarray(a),
    lambda a: a[:, :, ::-1].copy()[:, :, ::-1],   # a non-contiguous view of the same values
    lambda a: a.tolist(),
], ids=["float64", "fortran", "strided", "list"])
def test_other_dtypes_and_layouts_are_converted_once_to_the_same_bits(table, model, convert):
    assert (bits(table.forward(convert(model))) == bits(table.forward(model))).all()


def test_integer_models_are_accepted(table, mesh):
    ints = np.arange(mesh.n_cells, dtype=np.int64).reshape(mesh.model_shape)
    assert (bits(table.forward(ints)) == bits(table.forward(ints.astype(np.float32)))).all()


@pytest.mark.parametrize("threads", [1, 3, 8])
def test_batches_equal_one_call_per_model(table, mesh, threads):
    rng = np.random.default_rng(threads)
    models = rng.normal(0, 100, (7,) + mesh.model_shape).astype(np.float32)
    out = table.forward_batch(models, threads=threads, progress=False)
    assert out.shape == (7,) + mesh.data_shape
    for n in range(7):
        assert (bits(out[n]) == bits(table.forward(models[n]))).all()
    flat = table.forward_batch(models.reshape(7, -1), threads=threads, progress=False)
    assert (bits(flat) == bits(out)).all()


def test_batch_progress_bar_goes_to_stderr_when_asked(table, mesh, capsys, monkeypatch):
    monkeypatch.setattr(gf._progress, "DELAY", 0.0)  # the bar of work that runs over the delay
    table.forward_batch(np.ones((3,) + mesh.model_shape), progress=True)
    err = capsys.readouterr().err
    assert "3/3" in err
    table.forward_batch(np.ones((3,) + mesh.model_shape))  # stderr is not a terminal here
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("seal_below", [None, 0], ids=["copy", "memory-file"])
def test_the_table_remembers_its_mesh_and_cannot_be_changed(mesh, model, monkeypatch, seal_below):
    if seal_below is not None:  # the way of large tables, on this small one
        monkeypatch.setattr(gf.core, "_SEAL_BY_COPY_BELOW", seal_below)
    table = gf.KernelTable(mesh)
    assert table.mesh is mesh
    before = table.forward(model)
    with pytest.raises(AttributeError, match="cannot be changed"):
        table.mesh = gf.Mesh(40, 40, 3, 0.1, 0.2, 0.15, 0.05)  # would read far past the table
    assert table.mesh is mesh
    # No view of the table, however it is reached, can be made writable.
    for view in (table.array, table.flat, table.flat.view(np.uint32), table.array[1:, ::2]):
        with pytest.raises(ValueError):
            view[(0,) * view.ndim] = 1
        with pytest.raises(ValueError):
            view.flags.writeable = True
    with pytest.raises(TypeError):
        table.flat.base[0] = 1  # the memory under the views is read-only too
    assert table.non_finite == 0 and (bits(table.forward(model)) == bits(before)).all()
    for copy in (pickle.loads(pickle.dumps(table)), deepcopy(table)):
        assert copy.mesh == mesh and (bits(copy.flat) == bits(table.flat)).all()
        with pytest.raises(ValueError):
            copy.flat.flags.writeable = True
    other = gf.Mesh(4, 5, 3, 0.1, 0.2, 0.15, 0.05)  # same cell count, other counts
    with pytest.raises(gf.InvalidInputError, match=r"\(3, 4, 5\)"):
        table.forward(other.zeros())


@pytest.mark.parametrize("where", [{}, dict(origin=(500.0, -20.0), top=1.5)], ids=["corner-at-origin", "real"])
def test_mesh_coordinates_are_real_coordinates(where):
    mesh = gf.Mesh(5, 4, 3, 0.1, 0.2, 0.15, 0.05, **where)
    (x0, y0), top = where.get("origin", (0, 0)), where.get("top", 0)
    obs = mesh.observation_points()
    cells = mesh.cell_centres()
    assert obs.shape == mesh.data_shape + (3,) and cells.shape == mesh.model_shape + (3,)
    # z is depth below elevation 0: the points at elevation top + height.
    np.testing.assert_allclose(obs[2, 3], [x0 + 0.35, y0 + 0.5, -(top + 0.05)])
    np.testing.assert_allclose(cells[1, 2, 4], [x0 + 0.45, y0 + 0.5, 0.225 - top])
    np.testing.assert_allclose(mesh.x_edges[[0, -1]], [x0, x0 + 0.5])
    np.testing.assert_allclose(mesh.z_edges[[0, -1]], [-top, 0.45 - top])
    assert mesh.observation_index(3, 2) == 2 * mesh.nx + 3


def test_mesh_keeps_the_values_given_and_hands_the_library_single_precision(mesh):
    assert (mesh.dx, mesh.dz, mesh.height) == (0.1, 0.15, 0.05)
    assert "dx=0.1," in repr(mesh) and "0.1 x 0.2 x 0.15 km" in mesh.describe()
    assert mesh.single == (np.float32(0.1), np.float32(0.2), np.float32(0.15), np.float32(0.05))
    assert all(type(v) is np.float32 for v in mesh.single)
    # A float32 given for a size is the same mesh to the library.
    same = gf.Mesh(5, 4, 3, np.float32(0.1), 0.2, 0.15, 0.05)
    assert same.differences(mesh) == [] and (bits(gf.KernelTable(same).flat) == bits(gf.KernelTable(mesh).flat)).all()


# The mGal factor for every pair of units: a model in kg/m^3 on a mesh in km
# gives the same mGal as that model in g/cm^3 (values / 1000) on the mesh in m.
@pytest.mark.parametrize("unit, density, factor", [
    ("km", "kg/m^3", 1.0), ("m", "g/cm^3", 1.0), ("km", "g/cm^3", 1e3), ("m", "kg/m^3", 1e-3)])
def test_data_come_out_in_mgal_for_every_pair_of_units(mesh, model, unit, density, factor):
    scale = 1e3 if unit == "m" else 1.0
    other = mesh.replace(dx=mesh.dx * scale, dy=mesh.dy * scale, dz=mesh.dz * scale, height=mesh.height * scale,
                         unit=unit, density_unit=density)
    assert other.data_factor == factor
    dense = np.abs(model)  # one sign, so that single-precision sums do not cancel
    values = dense / np.float32(1e3) if density == "g/cm^3" else dense
    np.testing.assert_allclose(gf.forward(other, values), gf.forward(mesh, dense), rtol=1e-5)
    # The formula kernel: the library's table, each entry scaled once in double precision
    # (untouched for a factor of 1). The accurate kernel takes the factor into its scale
    # before its one rounding: within an ulp of its unscaled entries times the factor.
    plain = other.replace(unit="km", density_unit="kg/m^3")
    formula = gf.KernelTable(other, kernel="formula")
    assert (bits(formula.flat) == bits(gf.KernelTable(plain, kernel="formula").flat.astype(np.float64)
                                       * factor)).all()
    table = gf.KernelTable(other)
    np.testing.assert_allclose(table.flat, gf.KernelTable(plain).flat.astype(np.float64) * factor,
                               rtol=2.0 ** -23, atol=0)
    if factor == 1.0:
        assert (bits(table.flat) == bits(gf.KernelTable(plain).flat)).all()
    data = np.empty(other.data_shape, np.float32)
    exports.AplusS(table.flat, values, data, other.nx, other.ny, other.nz)
    assert (bits(table.forward(values, method="float32")) == bits(data)).all()
    assert (bits(table.forward_batch(np.stack([values, values]), method="float32", progress=False)[1])
            == bits(data)).all()


@pytest.mark.parametrize("kwargs, fragment", [
    (dict(unit="ft"), "length unit must be 'km' or 'm'"),
    (dict(density_unit="lb/ft^3"), "density unit must be 'kg/m^3' or 'g/cm^3'"),
    (dict(origin=(1.0,)), "origin must be a pair"),
    (dict(origin=(1.0, float("nan"))), "origin northing must be a finite number"),
    (dict(top="high"), "top must be a real number"),
])
def test_mesh_place_and_units_are_checked(kwargs, fragment):
    with pytest.raises(gf.GravityForwardError, match=re.escape(fragment)):
        gf.Mesh(2, 2, 2, 1.0, 1.0, 1.0, 1.0, **kwargs)


@pytest.mark.parametrize("ny, constant", [(1, "library"),          # one call
                                           (30, "library"),         # in parts, each counting its own
                                           (30, "codata2018")])     # rescaled after the parts
def test_non_finite_entries_are_counted_in_a_warning(ny, constant):
    # Unit cells at height 1: cells 3072 or more cells along +x give infinity or NaN.
    far = gf.Mesh(3100, ny, 1, 1.0, 1.0, 1.0, 1.0)
    with pytest.warns(gf.NonFiniteTableWarning) as record:
        t = gf.KernelTable(far, kernel="formula", gravitational_constant=constant, threads=4)
    expected = int(np.count_nonzero(~np.isfinite(t.flat)))
    assert expected > 0 and t.non_finite == expected
    assert f"{expected} of {t.flat.size} entries" in str(record[0].message)


def test_three_lines(mesh):
    model = mesh.zeros()
    model[1, 1:3, 1:4] = 300.0
    data = gf.forward(mesh, model)
    assert data.shape == mesh.data_shape and data.dtype == np.float64 and data.max() > 0
    batch = gf.forward_batch(mesh, np.stack([model, 2 * model]), progress=False)
    assert (bits(batch[0]) == bits(data)).all()


def test_accurate_kernel_is_the_default_and_keeps_the_formula_near_and_the_truth_far():
    # 0.1 km cells at 0.05 km: the formula's far entries lose every digit.
    m = gf.Mesh(60, 60, 4, 0.1, 0.1, 0.1, 0.05)
    accurate, formula = gf.KernelTable(m), gf.KernelTable(m, kernel="formula")
    assert (accurate.kernel, formula.kernel) == ("accurate", "formula")
    assert "kernel='accurate'" in repr(accurate)
    a, f = accurate.array.astype(np.float64), formula.array.astype(np.float64)
    i, j = np.meshgrid(np.arange(-59, 60), np.arange(-59, 60), indexing="ij")
    dist = np.hypot(i, j)
    near = dist <= 2
    np.testing.assert_allclose(a[near], f[near], rtol=2e-5)
    # Every exact value is positive; mirrored offsets have equal exact values.
    assert (a > 0).all() and (f[dist > 40] <= 0).any()
    assert (bits(accurate.array) == bits(accurate.array[::-1, :, :])).all()
    assert (bits(accurate.array) == bits(accurate.array[:, ::-1, :])).all()
    # Far away the cell acts as a point mass dx dy dz at its centre.
    k = np.arange(4)
    depth = 0.05 + (k + 0.5) * 0.1
    point = 0.00667 * 1e-3 * depth / (5.9 ** 2 + depth ** 2) ** 1.5
    np.testing.assert_allclose(a[59 + 59, 59, :], point, rtol=1e-4)
    data = accurate.forward(np.ones(m.model_shape))
    assert data.dtype == np.float64 and data.shape == (60, 60)


def test_accurate_kernel_reads_every_size_in_its_place(mesh, table):
    # On a small mesh of unequal sizes every formula entry still holds three
    # digits or more: a size passed in the wrong place would change tens of
    # per cent.
    accurate = gf.KernelTable(mesh)
    np.testing.assert_allclose(accurate.array, table.array, rtol=1e-3)


@pytest.mark.parametrize("kernel", gf.KERNELS)
def test_codata_constant_scales_each_kernel_by_its_ratio(kernel):
    m = gf.Mesh(6, 5, 3, 0.1, 0.2, 0.15, 0.05)
    plain = gf.KernelTable(m, kernel=kernel)
    codata = gf.KernelTable(m, kernel=kernel, gravitational_constant="codata2018")
    assert codata.gravitational_constant == "codata2018" and plain.gravitational_constant == "library"
    ratio = gf.GRAVITATIONAL_CONSTANTS["codata2018"] / gf.GRAVITATIONAL_CONSTANTS["library"]
    assert ratio == pytest.approx(1.00064, abs=1e-5)
    # One rounding of each: within an ulp of the rescaled entry (two for the
    # formula's, rescaled after its own rounding).
    expected = plain.flat.astype(np.float64) * ratio
    ulps = np.abs(codata.flat - expected) / np.spacing(np.abs(expected).astype(np.float32))
    assert ulps.max() <= 1.0
    assert not codata.array.flags.writeable
