"""Valid numbers that are most likely mistakes: each named with its way out; coordinates printed in full."""

import warnings

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward.survey import TensorMesh
from gravity_forward.surveys import active as ac
from gravity_forward.surveys import messages as msg
from gravity_forward.surveys import sanity as sn


def _mesh(unit="m", density="g/cm^3", origin=(512000.0, 7012800.0), top=1250.0):
    return TensorMesh([50.0, 25.0, 25.0, 50.0], [40.0, 20.0, 40.0], [25.0, 25.0, 50.0], origin=origin, top=top,
                      unit=unit, density_unit=density)


@pytest.mark.parametrize("values, unit, recovered, match", [
    ([0.0, 0.3, -0.2], "g/cm^3", False, None),
    ([0.0, 300.0], "kg/m^3", False, None),
    ([0.0, 0.0], "kg/m^3", False, None),                                    # an empty model is not a mistake
    ([0.0, 300.0], "g/cm^3", False, r"reach 300 g/cm\^3, beyond .* look like kg/m\^3"),
    ([0.0, 0.3], "kg/m^3", False, r"only 0.3 kg/m\^3, below .* look like g/cm\^3"),    # data 1000x too small
    ([0.0, 96.7], "g/cm^3", True, r"recovered model reaches 96.7 g/cm\^3.*µGal rather than mGal"),
    ([0.0, 2e-4], "g/cm^3", True, r"recovered model reaches only 0.0002 g/cm\^3.*Gal or m/s\^2"),
    ([np.nan, 0.2], "g/cm^3", False, None),
], ids=["g-ok", "kg-ok", "zeros", "kg-as-g", "g-as-kg", "ugal-data", "gal-data", "nan"])
def test_density_scale(values, unit, recovered, match):
    got = sn.density_plausibility(values, unit, recovered=recovered)
    assert (got is None) if match is None else re_search(match, got)


@pytest.mark.parametrize("data, match", [
    ([0.08, -0.01], None),
    ([80.0, 12.0], None),                               # µGal of a small anomaly look like a big one: the model tells
    ([979_812.4, 979_811.0], r"reach 979812 mGal, beyond .*total gravity"),
    ([8e-7, 1e-7], r"only 8e-07 mGal, a hundredth .*m/s\^2 or Gal"),    # 0.08 mGal in m/s^2
    ([0.00134, 0.00056], None),                         # a real GRAV3D forward of small bodies
    ([0.0, 0.0], None),
], ids=["ok", "large-ok", "total", "si", "small-real", "zeros"])
def test_data_scale(data, match):
    got = sn.data_plausibility(data)
    assert (got is None) if match is None else re_search(match, got)


def re_search(pattern, text):
    import re
    assert text is not None and re.search(pattern, text), text
    return True


def test_an_older_air_marker_is_named_as_such_not_blamed_on_the_unit():
    mesh = _mesh()
    model = np.full(mesh.shape, 0.1)
    model[0] = -100.0                                   # the top layer, as an older model marks air
    got = sn.model_warnings(model, "g/cm^3")
    assert len(got) == 1 and "12 cells hold -100 g/cm^3, a value that looks like an air marker" in got[0]
    assert "--air -100" in got[0]
    assert sn.model_warnings(model, "g/cm^3", air=-100.0) == []
    with pytest.warns(sn.SanityWarning, match="looks like an air marker"):
        cells = ac.active_cells(mesh, model=model)
    assert not cells.air.any()
    assert not ac.active_cells(mesh, model=model, air=-100, warn=False).active[0].any()
    model[0, 0, 0] = -100.5                             # a single such value is a density (of a wrong unit)
    model[0, 0, 1:] = 0.1
    model[1:] = 0.1
    assert sn.air_marker_suspect(model, "g/cm^3") is None
    assert "look like kg/m^3" in sn.model_warnings(model, "g/cm^3")[0]
    # A marker marks many cells: a few equal values beyond any rock in a large model are no marker.
    large = np.full(1000, 0.2)
    large[:5] = -150.0
    assert sn.air_marker_suspect(large, "g/cm^3") is None
    large[:10] = -150.0
    assert sn.air_marker_suspect(large, "g/cm^3") == -150.0


def test_a_flat_ubc_array_with_its_air_is_refused_and_a_model_shaped_one_is_not():
    mesh = _mesh()
    flat = np.full(mesh.n_cells, 0.1)
    flat[::3] = -99999.0
    with pytest.raises(gf.GravityForwardError, match="flat array of 36 values holding -99999 .*formats.load_model"):
        sn.refuse_flat_ubc_model(flat, mesh)
    sn.refuse_flat_ubc_model(flat.reshape(mesh.shape), mesh)
    sn.refuse_flat_ubc_model(np.full(mesh.n_cells, 0.1), mesh)


@pytest.mark.parametrize("unit, origin, points, match", [
    ("km", (512000.0, 7012800.0), None, r"its origin's northing is 7012800.00 km, beyond .*unit='m'"),
    ("km", (512.0, 7012.8), None, None),
    ("m", (512000.0, 7012800.0), None, None),
    ("km", (512.0, 7012.8), [[512.1, 7012.9, 1.2], [512050.0, 7012850.0, 1250.0]],
     r"station 2's coordinates is 7012850.00 km"),
], ids=["utm-in-km", "km-ok", "m-ok", "stations-in-m"])
def test_metre_sized_numbers_on_a_km_mesh(unit, origin, points, match):
    mesh = _mesh(unit=unit, origin=origin, top=1.25 if unit == "km" else 1250.0)
    got = sn.length_unit_plausibility(mesh, points)
    assert (got is None) if match is None else re_search(match, got)


def test_stations_below_the_bottom_are_named_as_depths():
    mesh = _mesh()                                       # bottom at 1150
    assert sn.stations_below_mesh(mesh, [[512010.0, 7012810.0, 1260.0], [512010.0, 7012810.0, 1150.0]]) is None
    got = sn.stations_below_mesh(mesh, [[512010.0, 7012810.0, 1260.0], [512010.0, 7012810.0, -35.0],
                                        [512020.0, 7012810.0, -40.5]])
    assert got == ("2 of 3 stations lie below the mesh's bottom face (elevation 1150.0), the lowest station 3 at "
                   "elevation -40.5: elevations given as depths (positive down)?")


def test_a_surface_in_another_datum_is_named():
    mesh = _mesh()
    x0, y0 = mesh.origin
    around = np.array([[x0 - 10, y0 - 10, 0.0], [x0 + 200, y0 - 10, 0.0], [x0 - 10, y0 + 200, 0.0],
                       [x0 + 200, y0 + 200, 0.0]])
    model = np.zeros(mesh.shape)
    model[0, 1, 1] = 0.3                                 # a body in the top layer only
    high = around + [0, 0, 1250.0 + 2000.0]              # 2 km above the top: every cell ground
    with pytest.warns(sn.SanityWarning, match=r"above the mesh's top face \(1250.0\) over every column .*datum"):
        cells = ac.active_cells(mesh, model=model, topography=high)
    assert cells.active.all()
    mid = around + [0, 0, 1220.0]                        # the top layer in the air, the body with it
    cells = ac.active_cells(mesh, model=model, topography=mid, warn=False)
    assert len(cells.warnings) == 1 and "every non-zero cell of the model (1 cells) lies above the topography" \
        in cells.warnings[0]
    assert ac.active_cells(mesh, topography=mid + [0, 0, 30.0], model=model, warn=False).warnings == ()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ac.active_cells(mesh, model=model, topography=around + [0, 0, 1250.0])     # at the top: no warning
        # Within the top layer's thickness (25) above the top face: a mesh cut just below the ground.
        ac.active_cells(mesh, model=model, topography=around + [0, 0, 1270.0])
    with pytest.warns(sn.SanityWarning, match="above the mesh's top face"):
        ac.active_cells(mesh, model=model, topography=around + [0, 0, 1280.0])


@pytest.mark.parametrize("origin, top, widths, point, text", [
    ((512000.0, 7012800.0), 1250.0, [50.0], (512000.0, 7012812.5, 1250.0), "(512000.0, 7012812.5, 1250.0)"),
    ((512000.0, 7012800.0), 1250.0, [12.5], (512000.25, 7012812.5, 1250.0), "(512000.2, 7012812.5, 1250.0)"),
    ((499428.6812, 5999428.68), 1300.0, [25.0], (1.0, 2.0, 3.0), "(1.0000, 2.0000, 3.0000)"),
    ((512.0, 7012.8), 1.25, [0.025], (512.1, 7012.85, 1.2), "(512.100, 7012.850, 1.200)"),
], ids=["metres", "half-metres", "odd-origin", "km"])
def test_coordinates_in_full_to_the_meshs_precision(origin, top, widths, point, text):
    mesh = TensorMesh(widths * 3, widths * 2, widths * 2, origin=origin, top=top, unit="m")
    assert msg.format_point(point, mesh) == text
    assert "e+" not in msg.format_coordinate(6712800.0, mesh)
    assert msg.station_label(0) == "station 1"


def test_the_inputs_and_results_of_a_run_in_one_call():
    mesh = _mesh()
    model = np.full(mesh.shape, 0.2)
    model[0] = -100.0
    assert sn.input_warnings(mesh, model=model) == []          # the marker is the air rule's to name
    model[1, 0, 0] = 250.0                                     # one kg/m^3 value among g/cm^3 ones
    got = sn.input_warnings(mesh, model=model, stations=[[512010.0, 7012810.0, -30.0]], data=[0.02, 1e-7])
    assert [m.split(" ")[:3] for m in got] == [["the", "model's", "contrasts"], ["1", "of", "1"]]
    got = sn.input_warnings(mesh, data=[979_000.0])
    assert len(got) == 1 and "total gravity" in got[0]
    recovered = np.full(mesh.shape, 96.7)
    active = np.zeros(mesh.shape, dtype=bool)
    assert "µGal" in sn.result_warnings(mesh, recovered)[0] and sn.result_warnings(mesh, recovered, active) == []


# The Python API says what the command line says: operators check their geometry when they are made and their
# first model at the first forward product, the survey its uncertainties, an inversion its recovered model.

def _km_mesh():
    """A 1 km cube of 100 m cells, a body of 0.5 g/cm^3 in its middle."""
    from gravity_forward.meshes import TensorMesh as Mesh
    mesh = Mesh(np.full(10, 0.1), np.full(10, 0.1), np.full(5, 0.1), origin=(0.0, 0.0), top=0.0, unit="km",
                density_unit="g/cm^3")
    model = np.zeros(mesh.shape)
    model[1:3, 4:6, 4:6] = 0.5
    return mesh, model


def _stations(scale):
    xs = np.linspace(0.05, 0.95, 6) * scale
    x, y = np.meshgrid(xs, xs)
    return np.column_stack([x.ravel(), y.ravel(), np.full(x.size, 0.01 * scale)])


def _caught(call):
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        out = call()
    return out, [str(w.message) for w in got if issubclass(w.category, sn.SanityWarning)]


@pytest.mark.parametrize("make", [
    lambda mesh, pts, **kw: gf.operators.make_operator(mesh, gf.surveys.Survey.stations(pts), **kw),
    lambda mesh, pts, **kw: gf.operators.make_operator(mesh, pts, method="stations", **kw),
    lambda mesh, pts, **kw: gf.operators.make_operator(
        mesh, gf.surveys.Survey.stations(pts, components=("gx", "gz")), **kw),
], ids=["make_operator", "stations", "components"])
def test_an_operator_names_stations_in_metres_on_a_km_mesh_once(make):
    mesh, model = _km_mesh()
    op, got = _caught(lambda: make(mesh, _stations(1000.0)))    # the survey laid out in metres
    assert len(got) == 1 and "36 of 36 stations lie farther from the mesh than ten times its size (1.0 km)" in got[0]
    assert "metres on a km mesh" in got[0]
    data, got = _caught(lambda: [op.forward(model) for _ in range(3)])
    assert got == [] and np.abs(data[0]).max() < 1e-3            # computed as asked: the warning said why
    for scale in (1.0, 1000.0):                                 # right units, or the caller's own printing
        _, got = _caught(lambda: make(mesh, _stations(scale), warn=scale == 1.0).forward(model))
        assert got == []


def test_a_model_reaching_forward_is_checked_at_the_first_product_only():
    mesh, model = _km_mesh()
    op = gf.operators.make_operator(mesh, _stations(1.0))
    _, got = _caught(lambda: [op.forward(model * 1000.0) for _ in range(3)])   # kg/m^3 on a g/cm^3 mesh
    assert len(got) == 1 and "reach 500 g/cm^3, beyond any rock's contrast" in got[0] and "kg/m^3" in got[0]
    flat = np.where(model == 0, 0.0, 0.5).reshape(-1)
    flat[:10] = sn.UBC_AIR                                  # a UBC file's values as they stand
    for _ in range(2):                                      # refused at every product, not only the first
        with pytest.raises(gf.GravityForwardError, match="flat array of 500 values holding -99999"):
            op.forward(flat)
    held = model.copy()
    held[0] = sn.UBC_AIR                                    # air left in a (nz, ny, nx) model on cells with mass
    cases = [(dict(), held, ["100 cells with mass hold -99999 (UBC air), computed as a density"]),
             (dict(active=held != sn.UBC_AIR), held, []),          # the marked cells made air: nothing to say
             (dict(), np.where(model > 0, 0.5, -100.0), ["looks like an air marker"])]
    for options, values, expected in cases:
        op = gf.operators.make_operator(mesh, _stations(1.0), **options)
        _, got = _caught(lambda: op.forward(values))
        assert len(got) == len(expected) and all(e in g for e, g in zip(expected, got)), got
    grid = gf.Mesh(8, 8, 4, 10.0, 10.0, 10.0, height=5.0, unit="m", density_unit="g/cm^3")  # the table operator alike
    _, got = _caught(lambda: gf.operators.make_operator(grid).forward(np.full(grid.model_shape, 2670.0)))
    assert len(got) == 1 and "look like kg/m^3" in got[0]


@pytest.mark.parametrize("uncertainty, components, match", [
    ([0.01, np.nan, 0.02], ("gz",), r"uncertainty of datum 2 is nan; .*finite and zero or more"),
    ([0.01, 0.02, -0.01], ("gz",), r"uncertainty of datum 3 is -0.01;"),
    ([np.inf, -1.0, 0.01], ("gz",), r"datum 1 is inf \(and 1 more\)"),
    ([[0.01, 0.01, 0.01], [0.1, 0.1, -0.1]], ("gx", "gz"), r"datum 3 of gz is -0.1"),
    ([0.0, 0.01, 0.0], ("gz",), None),                    # zeros: refused where used (an inversion)
    (0.05, ("gz",), None),
], ids=["nan", "negative", "inf-first", "components", "zeros", "one-number"])
def test_survey_uncertainties_refused_when_given(uncertainty, components, match):
    pts = [[0.0, 0.0, 1.0], [10.0, 0.0, 1.0], [20.0, 0.0, 1.0]]
    if match is None:
        assert gf.surveys.Survey.stations(pts, uncertainty=uncertainty).uncertainty.shape == (3,)
        return
    with pytest.raises(gf.InvalidInputError, match=match):
        gf.surveys.Survey.stations(pts, uncertainty=uncertainty, components=components)


def test_an_inversion_names_a_recovered_model_no_rock_has_once():
    mesh = gf.Mesh(8, 8, 4, 10.0, 10.0, 10.0, height=5.0, unit="m", density_unit="g/cm^3")
    model = np.zeros(mesh.model_shape)
    model[1:3, 3:5, 3:5] = 0.5
    op = gf.operators.make_operator(mesh)
    micro = op.forward(model) * 1000.0                  # data in µGal taken as mGal
    result, got = _caught(lambda: gf.invert(op, micro, noise=0.01 * np.abs(micro).max(), max_iterations=10))
    assert np.abs(result.model).max() > 5.0
    assert len(got) == 1 and "recovered model reaches" in got[0] and "µGal rather than mGal" in got[0]
    _, got = _caught(lambda: gf.invert(op, micro, noise=0.01 * np.abs(micro).max(), max_iterations=10, warn=False))
    assert got == []
    _, got = _caught(lambda: gf.invert(op, micro / 1000.0, noise=1e-5 * np.abs(micro).max(), max_iterations=10))
    assert got == []
