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
