"""Maps, rendered headless."""

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward import plot


@pytest.fixture
def mesh():
    return gf.Mesh(6, 4, 3, 0.5, 0.5, 0.25, 0.1)


def test_map_with_section_is_written_without_a_display(tmp_path, mesh, monkeypatch):
    monkeypatch.delenv("DISPLAY", raising=False)
    model = mesh.zeros()
    model[1, 1:3, 2:4] = -200.0
    data = gf.forward(mesh, model)
    out = tmp_path / "sub" / "map.png"
    fig = plot.plot_map(mesh, data, out, model=model)
    assert out.stat().st_size > 10_000 and out.read_bytes()[:4] == b"\x89PNG"
    assert len(fig.axes) == 4  # map and model panel, each with its colour bar


def test_without_a_path_the_figure_is_returned_and_nothing_written(tmp_path, mesh, monkeypatch):
    from matplotlib.figure import Figure
    monkeypatch.chdir(tmp_path)
    fig = plot.plot_map(mesh, np.zeros(mesh.data_shape))
    assert isinstance(fig, Figure) and len(fig.axes) == 2  # the map and its colour bar
    assert list(tmp_path.iterdir()) == []
    fig.savefig(tmp_path / "later.png")
    assert (tmp_path / "later.png").read_bytes()[:4] == b"\x89PNG"


def test_model_outline_follows_cell_edges():
    footprint = np.zeros((4, 5), bool)
    footprint[1:3, 1:4] = True  # 2 rows by 3 columns of cells
    segments = plot._outline(footprint, 0.5, 2.0)
    assert len(segments) == 2 * (2 + 3)
    xs = {x for seg in segments for x, _ in seg}
    ys = {y for seg in segments for _, y in seg}
    assert xs == {0.5, 1.0, 1.5, 2.0} and ys == {2.0, 4.0, 6.0}


def test_labels_name_the_unit_convention():
    assert "mGal" in plot.data_label("km") and "kg/m³" in plot.data_label("km")
    assert "g/cm³" in plot.data_label("m")


@pytest.mark.parametrize("kwargs, fragment", [
    (dict(data=np.zeros((6, 4))), "data has shape (6, 4); expected (4, 6)"),
    (dict(layer=1), "a depth slice or section needs a model"),
    (dict(unit="ft"), "unit must be one of km, m"),
    (dict(path="map.pdf"), "maps are written as .png"),
])
def test_plot_arguments_are_checked(tmp_path, mesh, kwargs, fragment):
    args = dict(data=np.zeros(mesh.data_shape), path=tmp_path / "m.png")
    args.update(kwargs)
    data, path = args.pop("data"), args.pop("path")
    with pytest.raises(gf.InvalidInputError) as err:
        plot.plot_map(mesh, data, path, **args)
    assert fragment in str(err.value)


def _texts(fig):
    return [t.get_text() for a in fig.axes for t in a.texts] + [a.get_title() for a in fig.axes]


def test_contours_are_labelled_and_their_interval_stated_and_the_section_goes_through_the_peak():
    mesh = gf.Mesh(12, 10, 4, 0.5, 0.5, 0.25, 0.1)
    model = mesh.zeros()
    model[1:3, 6:9, 3:6] = 300.0  # off centre: the model's first largest cell is on row 6, the peak on row 7
    data = gf.forward(mesh, model)
    fig = plot.plot_map(mesh, data, model=model)
    texts = _texts(fig)
    interval = [t for t in texts if "contours every" in t]
    assert len(interval) == 1
    step = float(interval[0].split("contours every ")[1].split(" mGal")[0])
    labels = np.array([float(t) for t in texts if t.replace(".", "", 1).isdigit()])  # the contours' values
    assert labels.size >= 2 and ((data.min() < labels) & (labels < data.max())).all()
    assert np.allclose(labels / step, np.round(labels / step), atol=1e-6)  # on the stated interval
    oy = int(np.unravel_index(int(np.argmax(data)), data.shape)[0])
    assert f"(row {oy})" in " ".join(texts) and oy != 6


@pytest.mark.parametrize("cells, stations, drawn", [
    ((6, 4), None, True),        # a small survey: every point marked
    ((40, 30), None, False),     # 1200 points would hide the map
    ((40, 30), True, True),
    ((6, 4), False, False),
])
def test_station_dots_only_where_they_do_not_hide_the_map(cells, stations, drawn):
    mesh = gf.Mesh(*cells, 2, 0.1, 0.1, 0.1, 0.05)
    fig = plot.plot_map(mesh, np.zeros(mesh.data_shape), stations=stations)
    labels = [line.get_label() for line in fig.axes[0].lines]
    assert ("observation points" in labels) == drawn
    assert f"at {mesh.n_observations} points" in fig.axes[0].get_title()


def test_a_long_title_of_real_coordinates_is_wrapped_within_the_figure(tmp_path):
    mesh = gf.Mesh(6, 4, 3, 100.0, 100.0, 50.0, 10.0, unit="m", origin=(512345.5, 7012345.25), top=1234.5,
                   density_unit="g/cm^3")
    for model in (None, mesh.zeros()):
        fig = plot.plot_map(mesh, np.arange(24.0).reshape(4, 6), tmp_path / "m.png", model=model)
        title = fig._suptitle
        renderer = fig.canvas.get_renderer()
        box, width = title.get_window_extent(renderer), fig.bbox.width
        assert box.x0 >= 0 and box.x1 <= width, (box, width)
        assert "512345.5" in title.get_text().replace("\n", " ")
