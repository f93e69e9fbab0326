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


# Pictures of surveys on tensor meshes.

@pytest.fixture(scope="module")
def padded_survey():
    from gravity_forward.survey import TensorMesh
    pad = [40.0, 20.0]
    mesh = TensorMesh(pad + [10.0] * 12 + pad[::-1], pad + [10.0] * 10 + pad[::-1], [10.0] * 6 + [20.0, 40.0],
                      origin=(512000.0, 7012800.0), top=300.0, unit="m", density_unit="g/cm^3")
    rng = np.random.default_rng(2)
    xe, ye = mesh.x_edges, mesh.y_edges
    stations = np.c_[rng.uniform(xe[2], xe[-3], 80), rng.uniform(ye[2], ye[-3], 80), np.full(80, 301.0)]
    model = np.zeros(mesh.shape)
    model[2:4, 4:6, 4:7] = 0.3                       # a dense body ...
    model[1:3, 9:11, 10:12] = -0.2                   # ... and a light one, in other rows
    return mesh, stations, model


def test_a_section_through_each_body_titled_with_its_northing_and_exaggeration(padded_survey, tmp_path):
    from gravity_forward.plots import survey as ps
    mesh, stations, model = padded_survey
    bodies = ps.find_bodies(model)
    assert [(b[0], b[1][1], b[3]) for b in bodies] == [(1, 4, 12), (-1, 9, 8)]
    ripples = np.where(model < 0, -0.01, model)                  # a negative lobe of 3 % of the peak
    assert [b[0] for b in ps.find_bodies(ripples)] == [1]
    fig = ps.plot_body_sections(mesh, model, tmp_path / "s.png", stations=stations, bounds=(-0.2, 0.3),
                                topography=[[511000.0, 7011000.0, 295.0], [514000.0, 7011000.0, 295.0],
                                            [511000.0, 7015000.0, 295.0]])
    panels = [ax for ax in fig.axes if ax.get_title()]
    assert len(panels) == 3                            # two sections and the colour bar
    first, second = panels[0].get_title(), panels[1].get_title()
    assert first.startswith(f"positive body 1: section at northing {mesh.y[4]:.1f} m (row 4), vertical exaggeration")
    assert second.startswith(f"negative body 2: section at northing {mesh.y[9]:.1f} m (row 9)")
    factor = float(first.split("exaggeration ")[1].split("\n")[0])
    assert panels[0].get_aspect() == factor
    bar = fig.axes[-1]
    assert bar.get_ylim() == (-0.2, 0.3) and "[-0.2, 0.3]" in bar.get_title()
    assert any(line.get_label() == "topography" for line in panels[0].get_lines())
    x0, x1 = panels[0].get_xlim()                      # framed on the stations' easting
    assert mesh.x_edges[0] < x0 <= stations[:, 0].min() and stations[:, 0].max() <= x1 < mesh.x_edges[-1]
    assert (tmp_path / "s.png").stat().st_size > 10000


def test_the_data_fit_at_stations_is_framed_on_them_with_the_padding_outlined(padded_survey, tmp_path):
    from gravity_forward.plots import survey as ps
    mesh, stations, model = padded_survey
    observed = np.sin(stations[:, 0] / 30.0)
    fig = ps.plot_station_fit(mesh, stations, observed, observed * 0.9, 0.05, tmp_path / "fit.png", chi2=80.5,
                              target=80)
    maps = [ax for ax in fig.axes if ax.get_xlabel() == "easting [m]"]
    assert [ax.get_title().split("\n")[0] for ax in maps] == [
        "Observed gz [mGal]", "Predicted gz [mGal]", "Residual, observed - predicted [mGal]"]
    rms = np.sqrt(np.mean((0.1 * observed / 0.05) ** 2))
    assert f"RMS {rms:.3g} noise" in maps[2].get_title()
    for ax in maps:
        x0, x1 = ax.get_xlim()
        y0, y1 = ax.get_ylim()
        assert x0 <= stations[:, 0].min() and x1 >= stations[:, 0].max() and x0 > mesh.x_edges[0]
        assert y0 <= stations[:, 1].min() and y1 >= stations[:, 1].max() and y1 < mesh.y_edges[-1]
        labels = {p.get_label() for p in ax.patches}
        assert {"mesh footprint", "core (padding outside)"} <= labels
    core = [p for p in maps[0].patches if p.get_label() == "core (padding outside)"][0]
    assert (core.get_x(), core.get_width()) == (mesh.x_edges[2], 120.0)
    bars = [ax for ax in fig.axes if ax.get_ylabel() == "gz [mGal]"]
    assert bars[0].get_ylim() == bars[1].get_ylim()     # observed and predicted on one scale
    assert "chi2 80.5 against the target 80 (ratio 1.006)" in fig._suptitle.get_text()


def test_a_map_per_component_with_the_tensor_as_a_three_by_three_panel(padded_survey, tmp_path):
    from gravity_forward.plots import survey as ps
    mesh, stations, _ = padded_survey
    names = ("gz", "gxx", "gxy", "gxz", "gyy", "gyz", "gzz")
    data = np.outer(np.cos(stations[:, 0] / 40.0), np.arange(1.0, 8.0))
    fig = ps.plot_components(stations, data, names, tmp_path / "c.png", mesh=mesh)
    maps = {ax.get_title(): ax for ax in fig.axes if ax.get_xlabel() == "easting [m]"}
    assert set(maps) == {"gz [mGal]", "gxx [E]", "gxy [E]", "gxz [E]", "gyy [E]", "gyz [E]", "gzz [E]"}
    where = {t: (ax.get_subplotspec().rowspan.start, ax.get_subplotspec().colspan.start) for t, ax in maps.items()}
    assert where == {"gz [mGal]": (0, 0), "gxx [E]": (1, 0), "gxy [E]": (1, 1), "gxz [E]": (1, 2),
                     "gyy [E]": (2, 1), "gyz [E]": (2, 2), "gzz [E]": (3, 2)}
    with pytest.raises(gf.GravityForwardError, match="unknown component 'gzx'"):
        ps.plot_components(stations, data[:, :1], ("gzx",))
    with pytest.raises(gf.GravityForwardError, match="data have 7 columns for 2 components"):
        ps.plot_components(stations, data, ("gz", "gzz"))


def test_the_old_module_paths_keep_their_names():
    from gravity_forward import inversion_plots, plot, plots
    from gravity_forward.survey import plots as survey_plots
    assert plot.plot_map is plots.plot_map and survey_plots.plot_section is plots.plot_section
    assert inversion_plots.plot_model is plots.plot_model and plot.MissingDependencyError is gf.MissingDependencyError


def test_the_inversions_model_picture_takes_a_padded_mesh_with_air(padded_survey, tmp_path):
    from gravity_forward.plots import plot_model
    mesh, _, model = padded_survey
    with_air = np.where(np.arange(mesh.nz)[:, None, None] < 1, np.nan, np.abs(model))
    fig = plot_model(mesh, with_air, tmp_path / "m.png", bounds=(0, 0.5))
    plan = fig.axes[0]
    assert plan.get_xlim() == (mesh.x_edges[0], mesh.x_edges[-1])       # the padded faces, in real coordinates
    assert fig.axes[-1].get_ylim() == (0.0, 0.5)                          # the colour bar on the bounds, not NaN
    assert plan.yaxis.get_major_formatter().get_useOffset() is False   # northings in full, not as 1e6 + offsets
