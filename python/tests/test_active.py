"""The ground and the active cells: the topography surface, the two rules, one air rule, stations below ground."""

import os
import tracemalloc
from pathlib import Path

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward.survey import TensorMesh, read_tensor_mesh, read_topography
from gravity_forward.surveys import active as ac
from gravity_forward.surveys import topography as tp

REAL = Path(os.environ.get("GRAVITY_FORWARD_REAL_DATA", "/work/shared/data/real"))


@pytest.fixture(scope="module")
def small():
    """4 x 3 columns of unequal widths, 4 layers of 1 m under a top at 10 m."""
    return TensorMesh([2.0, 1.0, 1.0, 2.0], [1.0, 2.0, 1.0], [1.0] * 4, origin=(100.0, 200.0), top=10.0, unit="m",
                      density_unit="g/cm^3")


def plane(x, y):
    return 8.0 + 0.5 * (x - 100.0) - 0.25 * (y - 200.0)


@pytest.mark.skipif(not (REAL / "Gaussian.topo").exists(), reason="the real UBC-GIF files are not here")
def test_the_top_rule_gives_the_active_set_of_a_real_model_written_under_its_topography():
    mesh = read_tensor_mesh(REAL / "Mesh_10m.msh")
    topo = read_topography(REAL / "Gaussian.topo")
    values = np.loadtxt(REAL / "SimPEG_inv_l2l2.den")        # air marked -100, UBC order (down, east, north)
    authors = (values != -100).reshape(mesh.ny, mesh.nx, mesh.nz).transpose(2, 0, 1)
    top = ac.active_cells(mesh, topography=topo)
    assert np.array_equal(top.active, authors)
    centre = ac.active_cells(mesh, topography=topo, rule="centre")
    assert int(centre.active.sum()) - int(authors.sum()) == 1661 and not (authors & ~centre.active).any()


def test_three_points_give_their_plane_inside_and_the_nearest_point_outside():
    pts = np.array([[100.0, 200.0, 0.0], [104.0, 200.0, 0.0], [100.0, 204.0, 0.0]])
    pts[:, 2] = plane(pts[:, 0], pts[:, 1])
    x, y = np.array([101.0, 102.5, 100.5, 103.9]), np.array([201.0, 200.5, 203.0, 200.05])
    assert np.allclose(tp.surface_at(pts, x, y), plane(x, y), rtol=0, atol=1e-12)
    # Outside the triangle: the nearest point's elevation, ties to the first point.
    out = tp.surface_at(pts, [110.0, 99.0, 102.0, 90.0], [200.0, 210.0, 198.0, 190.0])
    assert out.tolist() == [pts[1, 2], pts[2, 2], pts[0, 2], pts[0, 2]]
    assert tp.surface_at(pts, [[102.0]], [[202.0]]).shape == (1, 1)


def test_off_the_hull_the_tree_finds_the_points_a_brute_force_search_finds():
    rng = np.random.default_rng(4)
    grid = np.stack(np.meshgrid(np.arange(0.0, 30.0, 2.0), np.arange(0.0, 20.0, 2.0)), -1).reshape(-1, 2)
    pts = np.c_[grid, rng.normal(size=len(grid))]
    # Positions off the hull, many equally far from two points of the grid.
    x = np.r_[np.arange(-5.0, 35.0, 1.0), rng.uniform(-10, 40, 200)]
    y = np.r_[np.full(40, -3.0), rng.choice([-7.0, 25.0], 200)]
    d2 = (pts[None, :, 0] - x[:, None]) ** 2 + (pts[None, :, 1] - y[:, None]) ** 2
    assert np.array_equal(tp.surface_at(pts, x, y), pts[np.argmin(d2, axis=1), 2])


def test_memory_off_the_hull_does_not_grow_with_the_points_times_the_columns():
    rng = np.random.default_rng(1)
    n = 40_000                                             # a (4096 x n) block would be 1.3 GB
    pts = np.c_[rng.uniform(0, 1000, n), rng.uniform(0, 1000, n), rng.normal(size=n)]
    x, y = rng.uniform(-3000, -1000, 20_000), rng.uniform(-3000, 4000, 20_000)
    tracemalloc.start()
    try:
        z = tp.surface_at(pts, x, y)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert np.isfinite(z).all() and peak < 60e6


@pytest.mark.parametrize("surface, rule, active_layers", [
    (8.5, "centre", [0, 0, 1, 1]),     # centres at 9.5 8.5 7.5 6.5: the one on the surface is air
    (8.5000001, "centre", [0, 1, 1, 1]),
    (8.0, "top", [0, 0, 1, 1]),        # tops at 10 9 8 7: a top on the surface is ground
    (7.9999999, "top", [0, 0, 0, 1]),
    (8.5, "top", [0, 0, 1, 1]),
], ids=["centre-on", "centre-above", "top-on", "top-below", "top-mid"])
def test_each_rule_on_a_flat_surface(small, surface, rule, active_layers):
    xe, ye = small.x_edges, small.y_edges
    pts = np.array([[xe[0] - 1, ye[0] - 1, surface], [xe[-1] + 1, ye[0] - 1, surface],
                    [xe[0] - 1, ye[-1] + 1, surface], [xe[-1] + 1, ye[-1] + 1, surface]])
    active = tp.active_from_topography(small, pts, rule)
    assert active[:, :, :].all(axis=(1, 2)).tolist() == [bool(v) for v in active_layers]
    assert (active.any(axis=(1, 2)) == active.all(axis=(1, 2))).all()


def test_the_top_rule_takes_the_lowest_corner_of_each_column(small):
    pts = np.array([[x, y, plane(x, y)] for x in (90.0, 110.0) for y in (190.0, 210.0)])
    active = tp.active_from_topography(small, pts)
    xe, ye, top = small.x_edges, small.y_edges, small.elevation_edges[:-1]
    for j in range(small.ny):
        for i in range(small.nx):
            lowest = min(plane(x, y) for x in xe[i:i + 2] for y in ye[j:j + 2])
            assert active[:, j, i].tolist() == (top <= lowest + 1e-12).tolist()
    centre = tp.active_from_topography(small, pts, "centre")
    assert (active <= centre).all() and (centre & ~active).any()
    # The centre rule compares each layer's centre with the surface at its column's centre.
    for j in range(small.ny):
        for i in range(small.nx):
            assert centre[:, j, i].tolist() == (small.elevations < plane(small.x[i], small.y[j])).tolist(), (j, i)


def test_a_surface_below_the_mesh_or_off_it_is_refused_naming_the_numbers(small):
    with pytest.raises(gf.GravityForwardError, match=r"lies below every cell's top face .*top 10\.0, bottom 6\.0"):
        tp.active_from_topography(small, [[100.0, 200.0, 5.0], [106.0, 200.0, 5.0], [100.0, 204.0, 5.0]])
    with pytest.raises(gf.GravityForwardError, match=r"misses the mesh.*easting 512000\.0 to 512006\.0"):
        tp.active_from_topography(small, [[512000.0, 0.0, 5.0], [512006.0, 0.0, 5.0], [512000.0, 4.0, 5.0]])
    with pytest.raises(gf.GravityForwardError, match="rule must be one of"):
        tp.active_from_topography(small, [[100.0, 200.0, 9.0]], "center")
    with pytest.raises(gf.GravityForwardError, match="point 2 .* not finite"):
        tp.surface_at([[100.0, 200.0, 9.0], [101.0, 200.0, np.nan]], 100.0, 200.0)


def test_one_air_rule_combines_markers_topography_and_an_active_cells_file(small):
    model = np.full(small.shape, 0.2)
    model[0, 0, 0], model[0, 0, 1], model[0, 0, 2] = np.nan, -99999.0, -100.0
    flat = [[90.0, 190.0, 9.0], [120.0, 190.0, 9.0], [90.0, 220.0, 9.0], [120.0, 220.0, 9.0]]   # layer 0 air
    file = np.ones(small.shape, dtype=int)
    file[1, 0, 0], file[1, 1, 1], file[2, 1, 1], file[0, 2, 2] = 0, -1, -1, -1      # (0, 2, 2) is air already
    cells = ac.active_cells(small, model=model, air=-100, topography=flat, active_file=file, warn=False)
    assert (cells.active.astype(int) + cells.kept + cells.air == 1).all()
    assert cells.air[0].all() and cells.air[1, 0, 0] and cells.air.sum() == small.nx * small.ny + 1
    assert np.argwhere(cells.kept).tolist() == [[1, 1, 1], [2, 1, 1]]
    assert cells.operator_active is cells.active and cells.mass_or_none is not None
    fixed = cells.fixed_model(np.arange(small.n_cells, dtype=float).reshape(small.shape))
    assert np.flatnonzero(fixed).tolist() == [small.cell_index(1, 1, 1), small.cell_index(1, 1, 2)]
    assert np.isfinite(cells.forward_model(model)).all() and cells.forward_model(model)[0].sum() == 0
    # The markers alone; -100 is a density unless named as the air value, and then gets a warning.
    alone = ac.active_cells(small, model=model, warn=False)
    assert np.flatnonzero(alone.air).tolist() == [0, 1] and not alone.warnings
    every = ac.active_cells(small)
    assert every.operator_active is None and every.mass_or_none is None and not every.warnings
    bools = ac.active_cells(small, active_file=np.arange(small.n_cells).reshape(small.shape) % 2 == 0)
    assert bools.air.sum() == small.n_cells // 2 and not bools.kept.any()


@pytest.mark.parametrize("kwargs, match", [
    (dict(active_file=np.full((4, 3, 4), 2)), r"hold 2\.0 at layer 0, row 0, column 0; expected 1 .*0 .*-1"),
    (dict(active_file=np.ones((4, 4, 3))), r"shape \(4, 4, 3\); expected \(4, 3, 4\)"),
    (dict(active_file=np.zeros((4, 3, 4))), "no cell is left active"),
    (dict(active_file=-np.ones((4, 3, 4))), "no cell is left active"),
    (dict(model=np.where(np.arange(48) < 5, -99999.0, 0.1)), "flat array of 48 values holding -99999"),
    (dict(model=np.zeros((3, 4, 4))), r"model has shape \(3, 4, 4\)"),
    (dict(rule="centres"), "rule must be one of 'top', 'centre'"),
    (dict(air="none"), "air value must be a number"),
], ids=["value", "shape", "all-air", "all-kept", "flat-den", "model-shape", "rule", "air"])
def test_what_the_air_rule_refuses(small, kwargs, match):
    with pytest.raises(gf.GravityForwardError, match=match):
        ac.active_cells(small, **kwargs)


def test_an_active_cells_file_path_is_read_through_the_format_layer(small, tmp_path, monkeypatch):
    from gravity_forward import formats
    seen = {}

    def read(path, kind, **options):
        seen[kind] = options
        return np.ones(small.shape, dtype=int)
    monkeypatch.setattr(formats, "read", read, raising=False)
    ac.active_cells(small, active_file=tmp_path / "active.txt")
    assert seen == {"active_cells": {"mesh": small}}


def test_stations_below_the_discretised_ground_are_counted_with_the_deepest(small):
    mass = np.ones(small.shape, dtype=bool)
    mass[0] = False                       # ground at 9 everywhere ...
    mass[1, 1, 1] = False                 # ... and at 8 in column (1, 1)
    mass[:, 2, 3] = False                 # no ground in column (3, 2)
    stations = np.array([
        [101.0, 200.5, 9.5],              # in the air
        [101.0, 200.5, 8.75],             # 0.25 below
        [102.5, 202.0, 8.5],              # column (1, 1): 0.5 above its ground
        [102.5, 202.0, 7.0],              # 1 below
        [105.0, 203.5, 3.0],              # column without ground
        [99.0, 200.5, 1.0],               # off the footprint
        [101.0, 200.5, 9.0],              # on the ground
    ])
    below = ac.stations_below_surface(small, mass, stations)
    assert below.indices.tolist() == [1, 3] and below.depths.tolist() == [0.25, 1.0]
    assert below.count == 2 and below.deepest == 1.0
    assert below.describe(small) == ("2 stations lie below the discretised ground, by at most 1.0 m (station 4); "
                                      "they are computed where they stand")
    assert ac.stations_below_surface(small, None, stations).indices.tolist() == [0, 1, 2, 3, 4, 6]
    assert ac.stations_in_ground(small, mass, stations).tolist() == [1]        # strictly inside a cell with mass
    assert np.argwhere(ac.cells_holding_stations(small, stations)).tolist() == [[0, 0, 0], [1, 0, 0], [1, 1, 1]]
    with pytest.raises(gf.GravityForwardError, match=r"stations have shape \(7,\); expected \(n, 3\)"):
        ac.stations_below_surface(small, mass, stations[:, 0])
