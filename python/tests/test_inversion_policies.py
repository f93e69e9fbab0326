"""The inversion's policies from tables of histories (beta control, the IRLS eps schedule), the terms
of the model objective on masked and padded meshes, depth weighting over topography, the noise, the
components of a stacked misfit, and what an unregularised fit reports."""

import math
from types import SimpleNamespace

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward import inversion as inv
from gravity_forward.inversion.weights import _widths
from gravity_forward.operators.base import OperatorBase
from gravity_forward.survey import SurveyOperator, TensorMesh

from test_inversion import DenseTable, block_case


# --- beta control ---------------------------------------------------------------------------------

def replay(history, beta=1.0, target=100.0, cooling=4.0):
    """Feed chi2 of settled models to a controller: the betas it gives and whether it stalled after each."""
    c = inv.BetaController(beta, target, cooling)
    out = []
    for chi2 in history:
        out.append((c.update(chi2), c.stalled_above()))
    return c, out


@pytest.mark.parametrize("history, betas", [
    # above the band: divided by the cooling each time
    ([500.0, 300.0, 200.0], [0.25, 0.0625, 0.015625]),
    # below the band from the start: multiplied by it
    ([50.0, 60.0], [4.0, 16.0]),
    # a bracket (1, 200) and (0.25, 50): the secant in log-log meets 100 at beta 0.5
    ([200.0, 50.0], [0.25, 0.5]),
    # the secant lands at the bracket's end: kept 10 % of its width (in log beta) inside it
    ([106.0, 10.0], [0.25, math.exp(-0.1 * math.log(4.0))]),
    ([1000.0, 90.0], [0.25, math.exp(math.log(0.25) + 0.1 * math.log(4.0))]),
    # a flat reading across the bracket: its middle
    ([200.0, 200.0 * (1 - 1e-17)], [0.25, 0.0625]),
])
def test_beta_cools_until_the_target_is_bracketed_then_finds_it_inside(history, betas):
    _, got = replay(history)
    assert [b for b, _ in got] == pytest.approx(betas, rel=1e-12)


def test_secant_steps_shrink_the_bracket_towards_the_target():
    # chi2(beta) = 100 (beta / 0.3)^0.7 near the target: the secant finds 0.3 in a few steps, each inside.
    c = inv.BetaController(1.0, 100.0, 4.0)
    beta, seen = 1.0, []
    for _ in range(6):
        chi2 = 100.0 * (beta / 0.3) ** 0.7
        if c.in_band(chi2):
            break
        lo, hi = (c.below, c.above) if c.below and c.above else (None, None)
        beta = c.update(chi2)
        if lo is not None:
            assert min(lo[0], hi[0]) < math.log(beta) < max(lo[0], hi[0])
        seen.append(beta)
    assert c.in_band(100.0 * (beta / 0.3) ** 0.7) and len(seen) <= 4


@pytest.mark.parametrize("history, stalled", [
    ([1000.0, 999.0], [False, False]),                           # two coolings are not yet a stall
    ([1000.0, 999.0, 998.5], [False, False, False]),
    ([1000.0, 999.0, 998.5, 998.0], [False, False, False, True]),  # four coolings, less than 1 % in all
    ([1000.0, 900.0, 800.0, 700.0, 690.0], [False] * 5),            # falling: never
    ([1000.0, 995.0, 994.0, 993.0, 992.0], [False, False, False, True, True]),
    ([1000.0, 999.0, 998.5, 50.0], [False, False, False, False]),  # bracketed: never a stall
    ([1000.0, 995.0, 990.0, 989.5], [False] * 4),                   # 1 % over four coolings, the last slow
    ([1000.0, 999.0, 998.5, 998.2, 50.0], [False, False, False, True, False]),  # a bracket ends a stall
])
def test_stall_is_four_coolings_without_one_percent_of_progress(history, stalled):
    _, got = replay(history)
    assert [s for _, s in got] == stalled


@pytest.mark.parametrize("history, readings", [
    # after lowering beta, only a reading below the band may enter the bracket early
    ([500.0], {90.0: True, 100.0: False, 120.0: False}),
    # after raising it (the first reading overfit), only one above the band
    ([50.0], {120.0: True, 100.0: False, 90.0: False}),
])
def test_crossed_follows_the_direction_of_the_last_change(history, readings):
    c, _ = replay(history)
    assert {chi2: c.crossed(chi2) for chi2 in readings} == readings


def test_forget_drops_the_bracket_and_the_cooling_history():
    c, _ = replay([1000.0, 999.0, 998.5, 50.0])
    c.forget()
    assert c.above is None and c.below is None and c.chi2_at_cooling == []
    before = c.beta
    assert c.update(500.0) == pytest.approx(before / 4.0)


# --- the IRLS eps schedule ------------------------------------------------------------------------

@pytest.mark.parametrize("cooling, floor, at_floor_from", [
    (1.5, 0.01, 13),   # 1.5^11 = 86.5 < 100 <= 1.5^12: the 13th reweighting is the first at the floor
    (2.0, 0.25, 3),
    (10.0, 0.01, 3),
    (1.0, 1.0, 1),     # no cooling and a floor of 1: at the floor from the start
])
def test_eps_falls_by_its_cooling_to_its_floor_and_stays(cooling, floor, at_floor_from):
    s = inv.EpsilonSchedule({"s": 2.0, "x": 0.5}, cooling, floor, 0.01)
    flags = []
    for _ in range(at_floor_from + 2):
        flags.append(s.at_floor())
        s.cool()
    assert flags == [False] * (at_floor_from - 1) + [True] * 3
    assert s.eps == pytest.approx({"s": 2.0 * floor, "x": 0.5 * floor}, rel=0)


def test_a_term_of_no_entries_waits_for_the_others_to_reach_their_floor():
    # A profile mesh (ny = 1) has no y differences: that term's eps is 0, at its floor from the start.
    s = inv.EpsilonSchedule({"s": 2.0, "y": 0.0}, 2.0, 0.25, 0.01)
    flags = []
    for _ in range(4):
        flags.append(s.at_floor())
        s.cool()
    assert flags == [False, False, True, True]


def test_pcg_without_a_diagonal_on_every_free_cell_is_plain_cg():
    from gravity_forward.inversion.solver import _pcg
    h = np.array([[4.0, 1.0], [1.0, 3.0]])
    problem = SimpleNamespace(hessian_apply=lambda p, beta: h @ p)
    rhs = np.array([1.0, 2.0])
    for diag in (np.array([4.0, 3.0]), np.array([4.0, 0.0])):
        x, steps = _pcg(problem, 1.0, rhs, np.ones(2, bool), diag, 10, 1e-14)
        assert np.allclose(x, np.linalg.solve(h, rhs), rtol=1e-12, atol=0) and steps <= 2


@pytest.mark.parametrize("at_floor, reached, change, done", [
    (True, True, 0.005, True),
    (False, True, 0.0, False),    # eps not at its floor: never done, however still the model
    (True, False, 0.0, False),    # the solve missed its goal
    (True, True, 0.02, False),    # the model still moves
])
def test_irls_is_done_only_at_the_floor_on_target_and_settled(at_floor, reached, change, done):
    s = inv.EpsilonSchedule({"s": 1.0}, 1.5, 0.01, 0.01)
    assert s.done(at_floor, reached, change) is done


def test_irls_runs_until_eps_reaches_its_floor_even_when_the_model_stops_changing(case):
    table, model, clean, noisy, sigma = case
    # irls_tolerance 10: any model change passes, so only eps's floor keeps IRLS going
    result = inv.invert(table, noisy, sigma, bounds=(-50, 400), norms=(0, 2, 2, 2), epsilon_cooling=2.0,
                        epsilon_floor=0.1, irls_tolerance=10.0, progress=False)
    assert result.converged, result.message
    # 2^3 = 8 < 10 <= 2^4: eps is at its floor from the fifth reweighting on
    assert result.irls_iterations == 5
    eps = [h.epsilon[0] for h in result.history if h.irls]
    assert all(h.epsilon[1:] == (None, None, None) for h in result.history if h.irls)  # L2 terms have none
    first = eps[0]
    assert eps[-1] == pytest.approx(0.1 * first, rel=1e-12) and min(eps) == eps[-1]


@pytest.fixture(scope="module")
def case():
    return block_case()


# --- the terms of the model objective ---------------------------------------------------------------

def test_faces_of_inactive_cells_and_of_weight_zero_are_out_of_the_compact_terms():
    shape = (3, 4, 5)
    active = np.ones(shape, dtype=bool)
    active[0, :, :2] = False
    weights = np.ones(shape)
    weights[2, 3, 4] = 0.0
    reg = inv.ModelObjective(weights, (1, 1, 1, 1), np.zeros(shape), active=active)
    m = np.where(active, 1.0, 0.0)
    m[2, 3, 4] = 7.0            # a cell of weight 0 holding another value: its faces' weights are not 0
    terms = reg.terms(m)
    assert set(terms) == {"s", "x", "y", "z"}
    # a constant model on the active cells has no differences between two active cells
    assert np.all(reg.terms(np.where(active, 1.0, 0.0))["x"] == 0)
    assert np.all(reg.terms(np.where(active, 1.0, 0.0))["z"] == 0)
    assert terms["s"][~active].tolist() == [0.0] * int((~active).sum())
    assert np.abs(terms["x"]).max() == 6.0   # a cell of weight 0 beside one of weight 1: its faces count


def test_smoothness_differences_are_gradients_in_units_of_the_smallest_cell_on_a_padded_mesh():
    hx = np.array([40.0, 20.0, 10.0, 10.0, 10.0, 20.0, 40.0])
    hy = np.array([30.0, 15.0, 15.0, 30.0])
    hz = np.array([5.0, 5.0, 10.0, 25.0])
    mesh = TensorMesh(hx, hy, hz, unit="m", density_unit="g/cm^3")
    widths = _widths(mesh)
    assert [w.tolist() for w in widths] == [hz.tolist(), hy.tolist(), hx.tolist()]
    reg = inv.ModelObjective(np.ones(mesh.shape), (1, 1, 1, 1), np.zeros(mesh.shape), widths=widths)
    for name, axis, h in (("x", 2, hx), ("y", 1, hy), ("z", 0, hz)):
        centres = np.cumsum(h) - 0.5 * h
        shape = [1, 1, 1]
        shape[axis] = h.size
        m = np.broadcast_to(3.0 * centres.reshape(shape), mesh.shape)   # a slope of 3 per unit length
        f = reg.terms(np.ascontiguousarray(m))[name]
        assert np.allclose(f, 3.0 * h.min(), rtol=1e-13, atol=0), name
    # phi_m of that slope along x alone: (3 * smallest width)^2 per face between neighbours
    only_x = inv.ModelObjective(np.ones(mesh.shape), (0, 1, 0, 0), np.zeros(mesh.shape), widths=widths)
    m = np.broadcast_to(3.0 * (np.cumsum(hx) - 0.5 * hx), mesh.shape)
    assert only_x.value(np.ascontiguousarray(m)) == pytest.approx(
        (3.0 * 10.0) ** 2 * (hx.size - 1) * hy.size * hz.size, rel=1e-13)
    # on a regular mesh the factor is 1: plain differences
    reg1 = inv.ModelObjective(np.ones((2, 3, 4)), (1, 1, 1, 1), np.zeros((2, 3, 4)),
                              widths=(np.full(2, 7.0), np.full(3, 7.0), np.full(4, 7.0)))
    m = np.arange(24.0).reshape(2, 3, 4)
    assert np.array_equal(reg1.terms(m)["x"], np.diff(m, axis=2))


# --- depth weighting over topography -------------------------------------------------------------

def hill_mesh():
    """Six layers of 10 m under a top face at 100 m; the ground 20 m lower in the east half."""
    mesh = TensorMesh(np.full(6, 10.0), np.full(4, 10.0), np.full(6, 10.0), top=100.0, unit="m",
                      density_unit="g/cm^3")
    active = np.ones(mesh.shape, dtype=bool)
    active[0] = False              # the top layer is air everywhere
    active[:3, :, 3:] = False      # and two more in the east
    return mesh, active


def test_depth_weights_are_measured_from_the_ground_of_each_column():
    mesh, active = hill_mesh()
    # stations 5 m into the top layer's air, below the mesh's top face, in the west
    stations = np.array([[5.0, 5.0, 95.0], [15.0, 25.0, 95.0]])
    w = inv.depth_weights(mesh, stations=stations, active=active)
    # z0 = 5 m above the ground under them (90 m); the top active cell of every column 5 m below its ground
    assert w[1, 0, 0] == w[3, 0, 5] == 1.0
    ratio = (10.0 / 20.0)          # (z + z0)^-1 with z0 = 5: top 10 m, next 20 m
    assert w[2, 0, 0] == pytest.approx(ratio, rel=1e-14) and w[4, 0, 5] == pytest.approx(ratio, rel=1e-14)
    assert np.all(w[~active] == 0)
    given = inv.depth_weights(mesh, offset=15.0, stations=stations, active=active)
    assert given[2, 0, 0] == pytest.approx(20.0 / 30.0, rel=1e-14)


def test_depth_weighting_works_with_stations_below_the_top_face_and_takes_depth_z0():
    mesh, active = hill_mesh()
    rng = np.random.default_rng(8)
    stations = np.column_stack([rng.uniform(1, 29, 12), rng.uniform(1, 39, 12), np.full(12, 92.0)])
    op = SurveyOperator(mesh, stations, active=active)
    truth = np.zeros(mesh.shape)
    truth[3:5, 1:3, 1:3] = 0.5
    data = op.forward(truth)
    result = inv.invert(op, data, 1e-4, weighting="depth", bounds=(0, 1), progress=False)
    assert result.converged, result.message
    with pytest.raises(gf.InvalidInputError, match="depth weighting needs z \\+ z0 > 0 .* depth_z0 must be "
                                                   "above -5 "):
        inv.invert(op, data, 1e-4, weighting="depth", depth_z0=-6.0, progress=False)
    a = inv.invert(op, data, 1e-4, weighting="depth", depth_z0=30.0, max_iterations=2, progress=False)
    with pytest.warns(DeprecationWarning, match="depth_z0"):
        inv.driver._warned.discard("depth_offset")
        b = inv.invert(op, data, 1e-4, weighting="depth", depth_offset=30.0, max_iterations=2, progress=False)
    assert np.array_equal(a.weights, b.weights) and not np.array_equal(a.weights, result.weights)


# --- noise and the data misfit -------------------------------------------------------------------

@pytest.mark.parametrize("noise, fragment", [
    (np.r_[np.ones(119), 0.0].reshape(10, 12), "1 of 120 are 0 or below (the first at datum 120, 0.0)"),
    (1e-300, "too small for float64"),
    (1e-160, "too small for float64"),
    ({"gx": 1.0}, "noise by component needs exactly the components gz; unknown: gx; missing: gz"),
    (None, "noise is not given and the survey carries no uncertainties"),
])
def test_noise_that_cannot_weigh_the_data_is_refused_saying_why(case, noise, fragment):
    table, model, clean, noisy, sigma = case
    with pytest.raises(gf.InvalidInputError) as caught:
        inv.invert(table, noisy, noise, progress=False)
    assert fragment in str(caught.value)


def test_tiny_noise_that_overflows_chi2_says_so():
    table, model, clean, noisy, sigma = block_case("table")
    with pytest.raises(gf.InvalidInputError, match="chi2 of the first model overflows float64"):
        inv.invert(table, noisy * 1e150, 1e-150, progress=False)


def test_the_surveys_uncertainties_are_used_when_noise_is_not_given(case):
    table, model, clean, noisy, sigma = case

    class Carried(DenseTable):
        def __init__(self, dense):
            self.__dict__.update(dense.__dict__)
            self.survey = SimpleNamespace(**{**vars(dense.survey), "uncertainty": np.full(noisy.shape, sigma)})

    a = inv.invert(Carried(table), noisy, progress=False)
    b = inv.invert(table, noisy, sigma, progress=False)
    assert a.chi2 == b.chi2 and np.array_equal(a.model, b.model)
    c = inv.invert(table, noisy, {"gz": sigma}, progress=False)
    assert np.array_equal(c.model, b.model) and b.chi2_components == {"gz": b.chi2}


class Stacked(OperatorBase):
    """Two components of one survey, A twice, the second scaled: data (2, n_stations), the component axis first."""

    active = None
    method = "matrix"
    components = ("gz", "gzz")
    gravitational_constant = 6.67e-11

    def __init__(self, dense, scale=3.0):
        self.mesh, self.survey, self.model_shape = dense.mesh, dense.survey, dense.model_shape
        self.matrix = np.vstack([dense.matrix, scale * dense.matrix])
        self.data_shape = (dense.matrix.shape[0],)

    def forward(self, model, *, threads=None, progress=None):
        return (self.matrix @ np.asarray(model, np.float64).ravel()).reshape(2, -1)

    def adjoint(self, data, *, threads=None, progress=None):
        return (self.matrix.T @ np.asarray(data, np.float64).ravel()).reshape(self.model_shape)

    def sensitivity_diagonal(self, *, threads=None, progress=None, weights=None):
        a = self.matrix if weights is None else self.matrix * np.asarray(weights, np.float64).reshape(-1, 1)
        return (a ** 2).sum(axis=0).reshape(self.model_shape)

    def dense_matrix(self, *, limit_bytes=None, threads=None):
        return self.matrix

    def describe(self):
        return "two stacked components (test stand-in)"


def test_a_stacked_misfit_reports_each_components_chi2_beside_the_total(case):
    table, model, clean, noisy, sigma = case
    op = Stacked(table)
    rng = np.random.default_rng(4)
    clean2 = op.forward(model)
    data = clean2 + np.stack([rng.normal(0, sigma, clean.size), rng.normal(0, 5 * sigma, clean.size)])
    result = inv.invert(op, data, {"gz": sigma, "gzz": 5 * sigma}, bounds=(0, 400), progress=False)
    assert result.converged and set(result.chi2_components) == {"gz", "gzz"}
    r = (result.predicted - data) / result.noise
    assert result.chi2_components["gz"] == pytest.approx(float((r[0] ** 2).sum()), rel=1e-12)
    assert result.chi2_components["gzz"] == pytest.approx(float((r[1] ** 2).sum()), rel=1e-12)
    assert sum(result.chi2_components.values()) == pytest.approx(result.chi2, rel=1e-12)
    assert result.noise[1].tolist() == [5 * sigma] * clean.size and result.target == 2 * clean.size
    assert result.summary()["chi2_components"] == result.chi2_components
    with pytest.raises(gf.InvalidInputError, match="noise of gzz must be positive"):
        inv.invert(op, data, {"gz": sigma, "gzz": 0.0}, progress=False)


# --- an unregularised fit ------------------------------------------------------------------------

def test_alpha_all_zero_is_not_reported_as_converged_when_it_fits_the_noise(case):
    table, model, clean, noisy, sigma = case
    result = inv.invert(table, noisy, sigma, alpha=(0, 0, 0, 0), max_iterations=20, progress=False)
    assert result.chi2 < 0.95 * result.target
    assert not result.converged
    assert "alpha is all 0, an unregularised least-squares fit" in result.message
    assert "fits the noise" in result.message
    # with noise large enough for the fit to end in the band, it says so and may converge
    loose = inv.invert(table, noisy, sigma, alpha=(0, 0, 0, 0), target=result.chi2, max_iterations=20,
                       progress=False)
    assert loose.converged and "within 5 % of the target" in loose.message


# --- the docs' printout ----------------------------------------------------------------------------

def test_the_docs_invert_demo_printout_is_what_invert_demo_prints(tmp_path, capsys):
    import re
    from pathlib import Path
    from conftest import run_cli
    text = (Path(__file__).resolve().parents[2] / "docs" / "inversion.md").read_text(encoding="utf-8")
    shown = re.search(r"<!-- DEMO_OUTPUT -->\n(.*?)<!-- /DEMO_OUTPUT -->", text, re.S).group(1).splitlines()
    code, out, err = run_cli(["invert-demo", "--out", tmp_path, "--no-plot"], capsys)
    assert code == 0, err
    untimed = lambda lines: [re.sub(r"\d+\.\d+ s\b", "T s", line) for line in lines]  # noqa: E731
    got = untimed(out.splitlines())
    assert untimed(shown)[0] in got, out
    start = got.index(untimed(shown)[0])
    assert got[start:start + len(shown)] == untimed(shown)


def test_method_is_refused_for_an_operator_whose_products_were_chosen_when_it_was_made(case):
    table, model, clean, noisy, sigma = case
    with pytest.raises(gf.InvalidInputError, match="method='fft' chooses a KernelTable's products"):
        inv.invert(table, noisy, sigma, method="fft", progress=False)


#: The operator interface's members: all that the inversion may read of an operator.
INTERFACE = {"mesh", "active", "survey", "data_shape", "model_shape", "method", "components",
             "gravitational_constant", "data_unit", "forward", "adjoint", "sensitivity_diagonal", "dense_matrix",
             "describe", "as_linear_operator", "restricted"}  # restricted: optional (OperatorBase's default)


def test_the_inversion_reads_nothing_of_an_operator_but_its_interface(case):
    table, model, clean, noisy, sigma = case
    seen = set()

    class Recorded(DenseTable):
        def __init__(self, dense):
            object.__setattr__(self, "__dict__", dict(dense.__dict__))

        def __getattribute__(self, name):
            if not name.startswith("__"):
                seen.add(name)
            return object.__getattribute__(self, name)

    for weighting in ("sensitivity", "depth"):
        result = inv.invert(Recorded(table), noisy, sigma, weighting=weighting, norms=(0, 2, 2, 2),
                            max_iterations=8, progress=False)
        assert result.iterations > 0
    # the stand-in's own products read its matrix; everything else read is the interface
    assert seen - {"matrix"} <= INTERFACE, seen - INTERFACE


def test_depth_weighting_takes_stations_in_the_ground_with_z0_zero():
    mesh, active = hill_mesh()
    stations = np.array([[5.0, 5.0, 85.0], [15.0, 25.0, 87.0]])     # inside the west's first active layer
    w = inv.depth_weights(mesh, stations=stations, active=active)
    # heights -4 m on average above the ground: z0 = 0, so w = z^-1 from the top active cells' 5 m
    assert w[1, 0, 0] == 1.0 and w[2, 0, 0] == pytest.approx(5.0 / 15.0, rel=1e-14)
    assert np.all(np.isfinite(w)) and np.all(w[~active] == 0)
