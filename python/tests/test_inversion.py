"""The inversion: its operators and gradient, its solves, its bounds, its bits and its errors."""

import json
import math
from types import SimpleNamespace

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward import inversion as inv
from gravity_forward.operators.base import OperatorBase
from conftest import needs_netcdf, needs_vtk, run_cli


def grid_survey(mesh):
    """The survey of a regular mesh's grid: points over the column centres at its height."""
    points = mesh.observation_points().reshape(-1, 3)
    points = np.column_stack([points[:, 0], points[:, 1], np.full(len(points), mesh.top + mesh.height)])
    return SimpleNamespace(points=points, grid_height=mesh.height, uncertainty=None, components=("gz",))


class DenseTable(OperatorBase):
    """Test stand-in: the same products from the formed float64 matrix of a kernel table.

    It has the operator interface's names (mesh, active, survey, data_shape,
    model_shape, method, components, the products, dense_matrix, describe).
    """

    active = None
    method = "matrix"
    components = ("gz",)
    gravitational_constant = 6.67e-11

    def __init__(self, table):
        self.mesh = m = table.mesh
        self.survey = grid_survey(m)
        self.data_shape, self.model_shape = m.data_shape, m.model_shape
        t = table.array.astype(np.float64)
        oy, ox = np.divmod(np.arange(m.n_observations), m.nx)
        cz, rest = np.divmod(np.arange(m.n_cells), m.nx * m.ny)
        cy, cx = np.divmod(rest, m.nx)
        self.matrix = t[ox[:, None] - cx + m.nx - 1, oy[:, None] - cy + m.ny - 1, cz[None, :]]

    # einsum, not BLAS: one thread, so that these small products stay quick on a busy machine.
    def forward(self, model, method="float32", progress=None, threads=None):
        m = np.asarray(model, np.float64).ravel()
        return np.einsum("ij,j->i", self.matrix, m).reshape(self.mesh.data_shape)

    def adjoint(self, data, method="float32", progress=None, threads=None):
        d = np.asarray(data, np.float64).ravel()
        return np.einsum("ij,i->j", self.matrix, d).reshape(self.mesh.model_shape)

    def sensitivity_diagonal(self, *, threads=None, progress=None):
        return (self.matrix ** 2).sum(axis=0).reshape(self.mesh.model_shape)

    def dense_matrix(self, *, limit_bytes=None, threads=None):
        return self.matrix

    def describe(self):
        return "dense float64 matrix (test stand-in)"


def block_case(products="dense", nx=12, ny=10, nz=4, seed=3, noise_fraction=0.02):
    """A block of 300 in a small mesh, its data, and data with Gaussian noise of a fixed seed.

    ``products``: "dense" (the float64 stand-in) or "table" (the kernel table's own products).
    """
    mesh = gf.Mesh(nx, ny, nz, 0.1, 0.1, 0.1, 0.05)
    model = mesh.zeros().astype(np.float64)
    model[1:3, ny // 2 - 2:ny // 2 + 1, nx // 2 - 2:nx // 2 + 2] = 300.0
    kernel_table = gf.KernelTable(mesh)
    table = DenseTable(kernel_table) if products == "dense" else kernel_table
    clean = np.asarray(table.forward(model, method="float32"), dtype=np.float64)
    sigma = noise_fraction * float(np.abs(clean).max())
    noisy = clean + np.random.default_rng(seed).normal(0.0, sigma, clean.shape)
    return table, model, clean, noisy, sigma


@pytest.fixture(scope="module")
def case():
    return block_case()


@pytest.fixture(scope="module")
def table_case():
    return block_case("table")

# The products an inversion can run on: the stand-in, and the table's accurate, float32 and FFT products.
PRODUCTS = [("dense", "auto"), ("table", "accurate"), ("table", "float32"), ("table", "fft")]


def random_model(shape, seed):
    return np.random.default_rng(seed).normal(0.0, 1.0, shape)


# --- operators ---------------------------------------------------------------------------------

@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("shape", [(3, 4, 5), (1, 4, 5), (3, 1, 2), (2, 3, 1)])
def test_differences_and_their_adjoints_pass_the_dot_product_test(axis, shape):
    m = random_model(shape, 1)
    dm = inv.difference(m, axis)
    g = random_model(dm.shape, 2)
    assert np.dot(dm.ravel(), g.ravel()) == pytest.approx(np.dot(m.ravel(), inv.difference_adjoint(g, axis).ravel()),
                                                          rel=1e-12, abs=1e-12)
    # The difference of neighbours along axis, nothing else.
    index = [slice(None)] * 3
    index[axis] = 0
    first = [slice(None)] * 3
    first[axis] = 1
    if shape[axis] > 1:
        assert np.array_equal(dm[tuple(index)], m[tuple(first)] - m[tuple(index)])


@pytest.mark.parametrize("alpha", [(1, 1, 1, 1), (0, 1, 0, 0), (0, 0, 0, 1), (2, 0.5, 3, 0.1)])
def test_model_objective_is_a_symmetric_quadratic_with_its_diagonal(alpha):
    shape = (3, 4, 5)
    w = 0.5 + np.abs(random_model(shape, 3))
    ref = random_model(shape, 4)
    reg = inv.ModelObjective(w, alpha, ref)
    u, v = random_model(shape, 5), random_model(shape, 6)
    assert np.vdot(reg.apply(u), v) == pytest.approx(np.vdot(u, reg.apply(v)), rel=1e-12)
    # Formed column by column, R is symmetric and has the stated diagonal.
    n = u.size
    R = np.column_stack([reg.apply(e.reshape(shape)).ravel() for e in np.eye(n)])
    assert np.allclose(R, R.T, rtol=0, atol=1e-12)
    assert np.allclose(np.diag(R), reg.diagonal().ravel(), rtol=1e-12)
    # phi_m is the sum of its weighted terms, computed here from their definition.
    expected = alpha[0] * np.sum((w * (u - ref)) ** 2)
    for (name, axis), a in zip(reg.AXES, alpha[1:]):
        lo = [slice(None)] * 3
        hi = [slice(None)] * 3
        lo[axis], hi[axis] = slice(0, -1), slice(1, None)
        face = 0.5 * (w[tuple(lo)] + w[tuple(hi)])
        expected += a * np.sum((face * np.diff(u, axis=axis)) ** 2)
    assert reg.value(u) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("weighting", ["sensitivity", "depth", "none"])
def test_gradient_and_hessian_match_finite_differences(case, weighting):
    table, model, clean, noisy, sigma = case
    mesh = table.mesh
    w = {"sensitivity": inv.sensitivity_weights(table), "depth": inv.depth_weights(mesh),
         "none": np.ones(mesh.model_shape)}[weighting]
    reg = inv.ModelObjective(w, (1.0, 0.7, 1.3, 2.0), 10.0 * random_model(mesh.model_shape, 7))
    noise = sigma * (1 + 0.5 * np.abs(random_model(mesh.data_shape, 8)))
    problem = inv.Objective(table, noisy, noise, reg)
    beta = 3e-3
    m = 100.0 * random_model(mesh.model_shape, 9)
    g = problem.gradient(m, beta)
    for seed in (10, 11):
        v = random_model(mesh.model_shape, seed)
        h = 1e-3
        fd = (problem.value(m + h * v, beta) - problem.value(m - h * v, beta)) / (2 * h)
        assert np.vdot(g, v) == pytest.approx(fd, rel=1e-7)
        # A quadratic: the gradient changes by exactly H v along v.
        hv = problem.hessian_apply(v, beta)
        assert np.allclose(problem.gradient(m + v, beta) - g, hv, rtol=1e-8, atol=1e-8 * np.abs(hv).max())


def test_weights_are_normalised_and_fall_with_depth(case):
    table = case[0]
    mesh = table.mesh
    for w in (inv.sensitivity_weights(table), inv.depth_weights(mesh)):
        assert w.shape == mesh.model_shape and w.max() == 1.0
        assert np.all(np.diff(w[:, mesh.ny // 2, mesh.nx // 2]) < 0)
    # Sensitivity weighting: w^2 in the objective is each cell's root-mean-square sensitivity.
    expected = ((table.matrix ** 2).sum(axis=0) ** 0.25).reshape(mesh.model_shape)
    assert np.allclose(inv.sensitivity_weights(table), expected / expected.max(), rtol=1e-12)
    # Depth weighting: w^2 = (z + z0)^-2, z below the top face, z0 the observation height.
    z = (np.arange(mesh.nz) + 0.5) * mesh.dz + mesh.height
    assert np.allclose(inv.depth_weights(mesh)[:, 0, 0], (z / z[0]) ** -1.0, rtol=1e-12)


@pytest.mark.parametrize("top", [0.0, 2.5, -0.3365, -40.0])
def test_depth_weights_are_measured_from_the_top_face_wherever_it_lies(case, top):
    mesh = case[0].mesh
    assert np.array_equal(inv.depth_weights(mesh.replace(top=top)), inv.depth_weights(mesh))
    with pytest.raises(gf.InvalidInputError, match="z0 = -1.0 gives"):
        inv.depth_weights(mesh.replace(top=top), offset=-1.0)


def test_lp_weights_make_the_reweighted_slope_at_most_that_of_least_squares():
    half = np.geomspace(1e-6, 3.0, 4001)  # fine enough near 0 to find the knee of every eps
    f = np.concatenate([-half[::-1], [0.0], half])
    for p in (0.0, 0.5, 1.0, 1.5):
        for eps in (1e-3, 0.1, 1.0):
            r = inv.lp_weights(f, p, eps)
            expected = 1 / (f ** 2 + eps ** 2) ** (1 - p / 2)
            scale = r / expected
            assert np.allclose(scale, scale[0], rtol=1e-12)  # r follows the Lp reweighting up to one scale
            slope = np.abs(r * f)
            assert slope.max() == pytest.approx(3.0, rel=2e-3)  # as large as the L2 slope |f| at most
    assert np.array_equal(inv.lp_weights(f, 2.0, 0.1), np.ones_like(f))
    assert np.array_equal(inv.lp_weights(np.zeros(4), 0.0, 0.1), np.ones(4))


# --- solves ------------------------------------------------------------------------------------

@pytest.mark.parametrize("products, method", PRODUCTS)
def test_square_operator_unregularised_recovers_the_model_from_clean_data(products, method):
    mesh = gf.Mesh(9, 7, 1, 0.1, 0.1, 0.1, 0.05)
    table = gf.KernelTable(mesh)
    if products == "dense":
        table = DenseTable(table)
    truth = 100.0 * random_model(mesh.model_shape, 12)
    data = np.asarray(table.forward(truth, method=method), dtype=np.float64)
    result = inv.invert(table, data, 0.01, alpha=(0, 0, 0, 0), method=method, max_iterations=5,
                        cg_iterations=200, cg_tolerance=1e-12, tolerance=1e-10, progress=False)
    assert result.beta == 0.0 and result.history[0].beta == 0.0
    # float64 products recover it to rounding; the float32 products to their precision.
    atol = (1e-4 if method == "float32" and products == "table" else 1e-6) * np.abs(truth).max()
    assert np.allclose(result.model, truth, rtol=0, atol=atol)


def test_automatic_beta_ends_within_five_percent_of_the_target(case):
    table, model, clean, noisy, sigma = case
    for target in (None, 0.5 * noisy.size):
        result = inv.invert(table, noisy, sigma, bounds=(0, 400), target=target, progress=False)
        expected = noisy.size if target is None else target
        assert result.converged and result.target == expected
        assert abs(result.chi2 / expected - 1) <= 0.05
        assert len(result.history) == result.iterations > 1
        assert [h.beta for h in result.history][0] >= result.beta
        assert result.history[-1].chi2 == result.chi2


@pytest.mark.parametrize("bounds", [(0, 400), (0, 100), (-50, 50), (None, 120),
                                    "cells", "fixed"])
def test_bounds_hold_exactly(case, bounds):
    table, model, clean, noisy, sigma = case
    shape = table.mesh.model_shape
    kind = bounds if isinstance(bounds, str) else "numbers"
    if bounds == "cells":   # a bound per cell, some of them tight
        lo = np.where(random_model(shape, 13) > 0, 0.0, -20.0)
        bounds = (lo, lo + 150.0)
    elif bounds == "fixed":  # lower == upper pins cells to a value
        lo, hi = np.full(shape, -np.inf), np.full(shape, np.inf)
        lo[0], hi[0] = 25.0, 25.0
        bounds = (lo, hi)
    seen = []
    result = inv.invert(table, noisy, sigma, bounds=bounds, max_iterations=12, progress=seen.append)
    lo = -np.inf if bounds[0] is None else np.broadcast_to(bounds[0], shape)
    hi = np.broadcast_to(bounds[1], shape)
    assert np.all(result.model >= lo) and np.all(result.model <= hi)
    assert len(seen) == result.iterations
    if kind == "fixed":
        assert np.all(result.model[0] == 25.0)
    else:
        # The bounds bind somewhere: the unbounded data need more than they allow.
        assert np.any(result.model == hi) or np.any(result.model == lo)


def test_every_iterate_lies_within_the_bounds(table_case):
    # The solve is deterministic: stopping after k steps gives the k-th iterate.
    table, model, clean, noisy, sigma = table_case
    shape = table.mesh.model_shape
    lo = np.where(random_model(shape, 14) > 0, 0.0, -20.0)
    hi = lo + 120.0
    full = inv.invert(table, noisy, sigma, bounds=(lo, hi), progress=False)
    assert full.iterations > 3
    binding = 0
    for k in range(1, full.iterations + 1):
        step = inv.invert(table, noisy, sigma, bounds=(lo, hi), max_iterations=k, progress=False)
        assert step.iterations == k and step.chi2 == full.history[k - 1].chi2
        assert np.all(step.model >= lo) and np.all(step.model <= hi)
        binding += bool(np.any(step.model == hi))
    assert binding  # the upper bounds are reached, so they are tested


@pytest.mark.parametrize("products, method", PRODUCTS)
def test_result_chi2_and_predicted_data_are_those_of_the_model(case, table_case, products, method):
    table, model, clean, noisy, sigma = case if products == "dense" else table_case
    noise = sigma * (1 + np.arange(noisy.size).reshape(noisy.shape) % 3)
    result = inv.invert(table, noisy, noise, bounds=(0, 400), method=method, progress=False)
    assert result.converged
    assert np.array_equal(result.predicted, table.forward(result.model, method=method))
    chi2 = math.fsum((((result.predicted - noisy) / noise) ** 2).ravel())
    assert result.chi2 == pytest.approx(chi2, rel=1e-12)


@pytest.mark.parametrize("method, tolerance", [("fft", 1e-6), ("accurate", 1e-3), ("float32", 1e-3)])
def test_matrix_free_inversion_matches_the_same_solve_on_the_dense_float64_matrix(table_case, method,
                                                                                   tolerance):
    table, model, clean, noisy, sigma = table_case
    dense = inv.invert(DenseTable(table), noisy, sigma, bounds=(0, 400), progress=False)
    free = inv.invert(table, noisy, sigma, bounds=(0, 400), method=method, progress=False)
    assert free.iterations == dense.iterations
    assert np.abs(free.model - dense.model).max() <= tolerance * np.abs(dense.model).max()
    assert free.chi2 == pytest.approx(dense.chi2, rel=tolerance)


def test_recovers_the_block_where_it_is(case):
    table, model, clean, noisy, sigma = case
    result = inv.invert(table, noisy, sigma, bounds=(0, 400), progress=False)
    cz, cy, cx = np.unravel_index(np.argmax(result.model), model.shape)
    assert model[:, cy, cx].max() == 300  # the largest value lies over the block's footprint
    inside = model > 0
    assert result.model[inside].mean() > 3 * result.model[~inside].mean()


@pytest.mark.parametrize("products, method", PRODUCTS)
def test_same_inputs_give_the_same_bits(case, table_case, products, method):
    table, model, clean, noisy, sigma = case if products == "dense" else table_case
    runs = [inv.invert(table, noisy, sigma, bounds=(0, 400), method=method, progress=False)
            for _ in range(2)]
    assert np.array_equal(runs[0].model.view(np.uint64), runs[1].model.view(np.uint64))
    assert [h.chi2 for h in runs[0].history] == [h.chi2 for h in runs[1].history]


@pytest.mark.parametrize("method", ["accurate", "float32", "fft"])
def test_every_thread_count_gives_the_same_bits(method):
    # Large enough that the exact products split over threads.
    table, model, clean, noisy, sigma = block_case("table", 40, 40, 10)
    runs = [inv.invert(table, noisy, sigma, bounds=(0, 400), method=method, threads=threads, max_iterations=3,
                       progress=False) for threads in (1, 3, None)]
    for run in runs[1:]:
        assert np.array_equal(runs[0].model.view(np.uint64), run.model.view(np.uint64))
        assert [h.chi2 for h in runs[0].history] == [h.chi2 for h in run.history]


def test_target_out_of_reach_stops_unconverged_saying_why(case):
    table, model, clean, noisy, sigma = case
    # An upper bound of 5 cannot explain a block of 300.
    result = inv.invert(table, noisy, sigma, bounds=(0, 5), max_iterations=40, progress=False)
    assert not result.converged and result.chi2 > 1.05 * result.target
    assert "chi2 stopped falling" in result.message or "stopped after" in result.message
    assert result.model.max() <= 5


@pytest.mark.parametrize("scale, converged", [(1.0, True), (3.0, False)])
def test_data_that_are_only_noise_give_the_first_model_back(case, scale, converged):
    table, model, clean, noisy, sigma = case
    noise_only = noisy - clean
    result = inv.invert(table, noise_only, scale * float(np.std(noise_only)), bounds=(0, 400), progress=False)
    assert result.iterations == 0 and result.converged == converged and not result.model.any()
    assert ("fits the data better than the target" in result.message) != converged


@pytest.mark.parametrize("options", [{"bounds": (0, 400)}, {"bounds": (0, 100), "beta": 1e-3},
                                     {"reference": 50.0, "initial": 0.0}],
                         ids=["automatic-beta", "fixed-beta-bounds-binding", "away-from-the-reference"])
def test_every_accepted_step_lowers_the_objective_at_its_beta(case, options):
    table, model, clean, noisy, sigma = case
    result = inv.invert(table, noisy, sigma, max_iterations=15, progress=False, **options)
    # Each iterate against the one before it, both weighed with the beta of the step between them.
    accepted = 0
    for before, h in zip(result.history, result.history[1:]):
        if h.step > 0:
            accepted += 1
            assert h.chi2 + h.beta * h.phi_m < before.chi2 + h.beta * before.phi_m, (before, h)
        else:  # no step was accepted: the model stays where it was
            assert (h.chi2, h.phi_m) == (before.chi2, before.phi_m), (before, h)
    # The search took steps and got somewhere (one that accepts none passes the check above).
    first_chi2 = float(np.sum(((table.forward(np.zeros(table.mesh.model_shape)) - noisy) / sigma) ** 2))
    assert accepted >= 3 and result.chi2 < 0.1 * first_chi2


def test_ctrl_c_keeps_the_last_complete_iterate(case):
    table, model, clean, noisy, sigma = case

    def stop_at_three(it):
        if it.iteration == 3:
            raise KeyboardInterrupt

    with pytest.raises(inv.InversionInterrupted) as caught:
        inv.invert(table, noisy, sigma, bounds=(0, 400), progress=stop_at_three)
    got = caught.value.result
    assert isinstance(caught.value, KeyboardInterrupt)
    assert got.interrupted and not got.converged and got.iterations == 3
    assert "Ctrl-C" in got.message
    three = inv.invert(table, noisy, sigma, bounds=(0, 400), max_iterations=3, progress=False)
    assert np.array_equal(got.model, three.model) and np.array_equal(got.predicted, three.predicted)


def test_ctrl_c_in_irls_keeps_the_last_complete_iterate(case):
    table, model, clean, noisy, sigma = case
    options = dict(bounds=(0, 400), norms=(0, 1, 1, 1))
    seen = []

    def stop_in_the_second_reweighting(it):
        seen.append(it)
        if it.irls == 2:
            raise KeyboardInterrupt

    with pytest.raises(inv.InversionInterrupted) as caught:
        inv.invert(table, noisy, sigma, progress=stop_in_the_second_reweighting, **options)
    got = caught.value.result
    assert got.interrupted and got.irls_iterations == 2 and got.iterations == len(seen)
    same = inv.invert(table, noisy, sigma, max_iterations=got.iterations, progress=False, **options)
    assert np.array_equal(got.model, same.model) and np.array_equal(got.l2_model, same.l2_model)


def test_progress_prints_one_line_per_iteration(case, capsys):
    table, model, clean, noisy, sigma = case
    result = inv.invert(table, noisy, sigma, bounds=(0, 400), progress=True)
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == result.iterations and lines[0].startswith("iteration   1: chi2 ")


# --- other operators: stations anywhere, inactive cells ------------------------------------------

class StationOperator(OperatorBase):
    """Stand-in for an operator of stations anywhere: a dense matrix, a flat data vector, an active mask.

    Its products take the model or the data alone (no method, no threads), as
    such an operator's do; they ignore inactive cells and give 0 there.
    """

    def __init__(self, dense, rows, active):
        self.mesh = dense.mesh
        self.matrix = dense.matrix[rows]
        self.active = active
        self.active.flags.writeable = False
        self.data_shape = (len(rows),)
        self.model_shape = dense.mesh.model_shape
        self.survey = SimpleNamespace(points=dense.survey.points[rows], grid_height=None, uncertainty=None,
                                      components=("gz",))

    method = "matrix"
    components = ("gz",)
    gravitational_constant = 6.67e-11

    def describe(self):
        return "stations stand-in"

    def dense_matrix(self, *, limit_bytes=None, threads=None):
        return None

    def forward(self, model, *, threads=None, progress=None):
        m = np.where(self.active, np.asarray(model, np.float64).reshape(self.active.shape), 0.0)
        return np.einsum("ij,j->i", self.matrix, m.ravel())

    def adjoint(self, data, *, threads=None, progress=None):
        out = np.einsum("ij,i->j", self.matrix, np.asarray(data, np.float64)).reshape(self.active.shape)
        return np.where(self.active, out, 0.0)

    def sensitivity_diagonal(self, *, threads=None, progress=None):
        return np.where(self.active, (self.matrix ** 2).sum(axis=0).reshape(self.active.shape), 0.0)


@pytest.fixture(scope="module")
def station_case(case):
    table, model, clean, noisy, sigma = case
    mesh = table.mesh
    rows = np.arange(0, mesh.n_observations, 2)[::-1]           # every second point, in another order
    active = np.ones(mesh.model_shape, dtype=bool)
    active[0, :, : mesh.nx // 3] = False                         # air over a third of the top layer
    op = StationOperator(table, rows, active)
    return op, noisy.ravel()[rows], sigma


@pytest.mark.parametrize("weighting", ["sensitivity", "depth", "none"])
def test_an_operator_of_stations_anywhere_with_inactive_cells_inverts(station_case, weighting):
    op, data, sigma = station_case
    result = inv.invert(op, data, sigma * np.ones(data.shape), bounds=(-50, 400), weighting=weighting,
                        progress=False)
    assert result.converged and abs(result.chi2 / result.target - 1) <= 0.05
    assert result.target == data.size and result.predicted.shape == op.data_shape
    assert np.array_equal(result.predicted, op.forward(result.model))
    assert np.all(result.model[~op.active] == 0) and result.model[op.active].any()
    assert np.all(result.weights[~op.active] == 0)


def test_inactive_cells_are_left_out_of_the_regularisation():
    shape = (3, 4, 5)
    active = np.ones(shape, dtype=bool)
    active[0, :, :2] = False
    reg = inv.ModelObjective(0.5 + np.abs(random_model(shape, 20)), (1, 1, 1, 1), random_model(shape, 21),
                             active=active)
    m = random_model(shape, 22)
    other = m.copy()
    other[~active] = 1e6   # whatever an inactive cell holds, phi_m does not see it
    assert reg.value(other) == pytest.approx(reg.value(m), rel=1e-12)
    assert np.all(reg.apply(m)[~active] == 0) and np.all(reg.diagonal()[~active] == 0)
    u, v = random_model(shape, 23), random_model(shape, 24)
    assert np.vdot(reg.apply(u), v) == pytest.approx(np.vdot(u, reg.apply(v)), rel=1e-12)


@pytest.mark.parametrize("noise, expected", [
    ((0.02, 0.01), lambda d: 0.02 * np.abs(d) + 0.01),
    ((0.0, 0.05), lambda d: np.full(d.shape, 0.05)),
    (0.05, lambda d: np.full(d.shape, 0.05)),
])
def test_relative_noise_and_a_floor_give_the_standard_deviation_per_datum(case, noise, expected):
    table, model, clean, noisy, sigma = case
    result = inv.invert(table, noisy, noise, bounds=(0, 400), progress=False)
    assert np.array_equal(result.noise, expected(noisy))
    chi2 = math.fsum((((result.predicted - noisy) / expected(noisy)) ** 2).ravel())
    assert result.chi2 == pytest.approx(chi2, rel=1e-12)


def _depths(mesh, model, fraction=0.0):
    """Centroid depths of the positive and the negative part, counting only values beyond ``fraction`` of each peak."""
    z = (np.arange(mesh.nz) + 0.5) * mesh.dz
    out = []
    for part in (np.maximum(model, 0.0), np.maximum(-model, 0.0)):
        part = np.where(part > fraction * part.max(), part, 0.0)
        out.append(float((part.sum(axis=(1, 2)) * z).sum() / part.sum()))
    return np.array(out)


def two_body_case(nz, nx=20, seed=5):
    """A dense body of +0.3 and a deeper one of -0.2 g/cm^3 under a 20 x 20 survey of 50 m cells."""
    mesh = gf.Mesh(nx, nx, nz, 50.0, 50.0, 50.0, 25.0, unit="m", density_unit="g/cm^3")
    truth = np.zeros(mesh.model_shape)
    truth[2:5, 6:12, 4:9] = 0.3
    truth[4:8, 7:13, 12:17] = -0.2
    table = gf.KernelTable(mesh)
    clean = np.asarray(table.forward(truth, method="fft"), np.float64)
    noisy = clean + np.random.default_rng(seed).normal(0, 1, clean.shape) * (0.01 * np.abs(clean) + 0.01)
    return table, truth, noisy


@pytest.mark.parametrize("norms, fraction", [(None, 0.5), ((0, 1.5, 1.5, 2), 0.0)], ids=["L2", "compact"])
def test_recovered_depths_do_not_follow_the_depth_of_the_mesh(norms, fraction):
    # The same data on a mesh twice as deep: the deeper cells must not draw the mass down.
    depths = []
    for nz in (8, 16):
        table, truth, noisy = two_body_case(nz)
        result = inv.invert(table, noisy, (0.01, 0.01), norms=norms, progress=False)
        assert result.converged
        depths.append(_depths(table.mesh, result.model, fraction))
    assert np.allclose(depths[1], depths[0], rtol=0.12)
    assert depths[0][0] < 250  # the dense body's centre lies at 175 m, its base at 250 m


def test_compact_norms_recover_the_bodies_and_keep_the_misfit_at_the_target():
    # The documented case: 40 x 40 x 15 cells of 50 m; +0.3 g/cm^3 at 150-350 m, -0.2 at 300-600 m.
    mesh = gf.Mesh(40, 40, 15, 50.0, 50.0, 50.0, 25.0, unit="m", density_unit="g/cm^3")
    truth = np.zeros(mesh.model_shape)
    truth[3:7, 14:26, 6:14] = 0.3
    truth[6:12, 14:26, 24:32] = -0.2
    table = gf.KernelTable(mesh)
    clean = np.asarray(table.forward(truth, method="fft"), np.float64)
    noisy = clean + np.random.default_rng(22).normal(0, 1, clean.shape) * (0.01 * np.abs(clean) + 0.01)
    result = inv.invert(table, noisy, (0.01, 0.01), norms=(0, 1.5, 1.5, 2), bounds=(-0.5, 0.5), progress=False)
    assert result.converged and result.irls_iterations > 1 and result.l2_model is not None
    assert abs(result.chi2 / result.target - 1) <= 0.05
    got, true = inv.model_summary(mesh, result.model), inv.model_summary(mesh, truth)
    for part in ("positive", "negative"):
        assert got[part]["centroid"][2] == pytest.approx(true[part]["centroid"][2], rel=0.20)
        assert got[part]["peak"] == pytest.approx(true[part]["peak"], rel=0.35)
        assert got[part]["excess_mass"] == pytest.approx(true[part]["excess_mass"], rel=0.30)
    # More compact than the L2 model it started from: fewer cells hold a tenth of the peak.
    def support(m):
        return int(np.count_nonzero(np.abs(m) > 0.1 * np.abs(m).max()))
    assert support(result.model) < 0.5 * support(result.l2_model)
    # Every accepted step lowered the objective it was taken on, IRLS steps included.
    for h in result.history:
        assert (h.objective < h.objective_before) if h.step > 0 else h.objective == h.objective_before
    assert {h.irls for h in result.history} == set(range(result.irls_iterations + 1))


def test_model_summary_gives_each_part_its_peak_depths_centroid_and_mass():
    mesh = gf.Mesh(6, 5, 4, 50.0, 50.0, 25.0, 10.0, origin=(1000.0, 2000.0), top=300.0, unit="m",
                   density_unit="g/cm^3")
    model = np.zeros(mesh.model_shape)
    model[1:3, 2, 1] = 0.2          # 25-75 m below the top
    model[1, 2, 1] = 0.4
    model[3, 0, 5] = -0.1
    s = inv.model_summary(mesh, model)
    pos, neg = s["positive"], s["negative"]
    assert pos["peak"] == 0.4 and pos["peak_cell"] == (1, 2, 1) and pos["depth_range"] == (25.0, 75.0)
    assert pos["centroid"] == pytest.approx((1075.0, 2125.0, (0.4 * 37.5 + 0.2 * 62.5) / 0.6))
    assert pos["excess_mass"] == pytest.approx(0.6 * 1000 * 50 * 50 * 25)
    assert neg["peak"] == -0.1 and neg["depth_range"] == (75.0, 100.0)
    assert neg["excess_mass"] == pytest.approx(-0.1 * 1000 * 50 * 50 * 25)
    assert inv.model_summary(mesh, np.abs(model))["negative"] is None


# --- bad input ---------------------------------------------------------------------------------

def test_a_table_with_non_finite_entries_is_refused():
    with pytest.warns(gf.NonFiniteTableWarning):
        table = gf.KernelTable(gf.Mesh(3100, 1, 1, 1.0, 1.0, 1.0, 1.0), kernel="formula")
    with pytest.raises(gf.InvalidInputError, match="sensitivity diagonal has .* entries that are not finite.*kernel=.accurate"):
        inv.invert(table, np.zeros((1, 3100)), 1.0, weighting="depth", progress=False)


@pytest.mark.parametrize("change, error, fragment", [
    (dict(data=np.zeros((3, 3))), gf.InvalidInputError, "data has shape (3, 3); expected (10, 12)"),
    (dict(data="data.npy"), gf.InvalidTypeError, "data must be a number or an array"),
    (dict(data=np.full((10, 12), np.nan)), gf.InvalidInputError, "data has 120 value(s) that are not finite"),
    (dict(noise=0.0), gf.InvalidInputError, "noise must be positive"),
    (dict(noise=-1.0), gf.InvalidInputError, "noise must be positive"),
    (dict(noise=np.ones((10, 11))), gf.InvalidInputError, "noise has shape (10, 11)"),
    (dict(noise=np.inf), gf.InvalidInputError, "noise has 120 value(s) that are not finite"),
    (dict(bounds=(400, 0)), gf.InvalidInputError, "bounds are reversed: lower 400.0 > upper 0.0"),
    (dict(bounds=5), gf.InvalidInputError, "bounds must be a pair (lower, upper)"),
    (dict(bounds=(0, np.nan)), gf.InvalidInputError, "bounds must not be NaN"),
    (dict(bounds=(np.zeros(3), 1)), gf.InvalidInputError, "lower bound has shape (3,)"),
    (dict(reference=np.zeros((2, 2, 2))), gf.InvalidInputError, "reference has shape (2, 2, 2)"),
    (dict(alpha=(1, 1)), gf.InvalidInputError, "alpha must be four numbers"),
    (dict(alpha=(1, -1, 1, 1)), gf.InvalidInputError, "alpha_x must be zero or positive"),
    (dict(target=0), gf.InvalidInputError, "target must be positive"),
    (dict(method="dense"), gf.InvalidInputError, "method must be one of accurate, float32, fft, auto, exact"),
    (dict(weighting="li"), gf.InvalidInputError, "weighting must be one of sensitivity, depth, none"),
    (dict(weighting=-np.ones((4, 10, 12))), gf.InvalidInputError, "weighting must hold weights of zero or more"),
    (dict(max_iterations=0), gf.InvalidInputError, "max_iterations must be a whole number of at least 1"),
    (dict(cooling=1.0), gf.InvalidInputError, "cooling must be more than 1"),
    (dict(beta=-1.0), gf.InvalidInputError, "beta must be zero or positive"),
    (dict(threads=0), gf.InvalidInputError, "threads must be None or a whole number of at least 1"),
    (dict(table=np.zeros((3, 3))), gf.InvalidTypeError, "table must be a KernelTable"),
    (dict(norms=(0, 1, 1)), gf.InvalidInputError, "norms must be four numbers"),
    (dict(norms=(0, 1, 2.5, 1)), gf.InvalidInputError, "p_y must be between 0 and 2"),
    (dict(norms="l1"), gf.InvalidInputError, "norms must be four numbers"),
    (dict(noise=(-0.1, 0.01)), gf.InvalidInputError, "relative noise must be zero or positive"),
    (dict(noise=(0.02, 0.0), data=np.zeros((10, 12))), gf.InvalidInputError, "give a floor above 0"),
    (dict(epsilon_floor=2.0, norms=0), gf.InvalidInputError, "epsilon_floor must be at most 1"),
])
def test_bad_input_is_refused_with_a_clear_error(case, change, error, fragment):
    table, model, clean, noisy, sigma = case
    args = dict(table=table, data=noisy, noise=sigma)
    args.update(change)
    with pytest.raises(error) as caught:
        inv.invert(args.pop("table"), args.pop("data"), args.pop("noise"), progress=False, **args)
    assert fragment in str(caught.value)


# --- the command line ----------------------------------------------------------------------------


@pytest.fixture
def metre_files(tmp_path):
    """A UBC mesh in metres, its data as .npy, as .obs with a sigma column, and as .obs without one."""
    from gravity_forward import formats
    mesh = gf.Mesh(8, 6, 4, 50.0, 50.0, 50.0, 25.0, origin=(1000.0, 2000.0), top=120.0, unit="m",
                   density_unit="g/cm^3")
    truth = np.zeros(mesh.model_shape)
    truth[1:3, 2:4, 3:5] = 0.3
    table = gf.KernelTable(mesh)
    clean = np.asarray(table.forward(truth), np.float64)
    sigma = 0.01 * np.abs(clean) + 0.02
    noisy = clean + np.random.default_rng(4).normal(0, 1, clean.shape) * sigma
    formats.save_mesh(tmp_path / "mesh.msh", mesh)
    np.save(tmp_path / "data.npy", noisy)
    formats.write_obs(tmp_path / "with_sigma.obs", mesh, noisy, sigma=sigma)
    formats.write_obs(tmp_path / "without.obs", mesh, noisy)
    return mesh, table, noisy, sigma


MSH = ["--mesh", "mesh.msh", "--height", "25"]


@pytest.mark.parametrize("data, noise, expected", [
    ("data.npy", ["2%", "0.01"], lambda d, s: 0.02 * np.abs(d) + 0.01),
    ("data.npy", ["0.5%", "0.02"], lambda d, s: 0.005 * np.abs(d) + 0.02),
    ("data.npy", ["2%"], lambda d, s: 0.02 * np.abs(d)),
    ("with_sigma.obs", [], lambda d, s: s),
    ("with_sigma.obs", ["0.05"], lambda d, s: np.full(d.shape, 0.05)),
], ids=["percent-floor", "fraction-floor", "percent", "obs-sigma", "number-over-obs-sigma"])
def test_invert_takes_relative_noise_or_the_sigma_the_data_file_carries(tmp_path, capsys, monkeypatch,
                                                                       metre_files, data, noise, expected):
    mesh, table, noisy, sigma = metre_files
    monkeypatch.chdir(tmp_path)
    noise_args = ["--noise", *noise] if noise else []
    code, out, err = run_cli(["invert", *MSH, "--data", data, *noise_args, "--out", "out", "--no-plot"], capsys)
    assert code == 0, err
    from gravity_forward import formats
    if data.endswith(".obs"):  # the values as the file holds them
        noisy, sigma = formats.read_obs(tmp_path / data, mesh)
    std = expected(noisy, sigma)
    model = np.load(tmp_path / "out" / "model.npy")
    reference = inv.invert(table, noisy, std, progress=False)
    assert np.array_equal(model, reference.model)
    assert f"chi2 {reference.chi2:.6g} against" in out


@needs_netcdf
@needs_vtk
def test_invert_writes_the_model_in_the_mesh_formats_and_prints_its_summary(tmp_path, capsys, monkeypatch,
                                                                           metre_files):
    from gravity_forward import formats
    mesh = metre_files[0]
    monkeypatch.chdir(tmp_path)
    code, out, err = run_cli(["invert", *MSH, "--data", "with_sigma.obs", "--norms", 0, 1, 1, 1,
                              "--bounds", 0, 0.5, "--out", "out"], capsys)
    assert code == 0, err
    model = np.load(tmp_path / "out" / "model.npy")
    for name in ("model.den", "model.nc", "model.vtr"):
        back, _ = formats.load_model(tmp_path / "out" / name, mesh)
        assert np.array_equal(back, model.astype(np.float32)), name
    summary = json.loads((tmp_path / "out" / "summary.json").read_text())
    assert summary["norms"] == [0, 1, 1, 1] and summary["irls_iterations"] > 0
    assert summary["model_summary"]["negative"] is None
    lines = [line for line in out.splitlines() if line.startswith(("positive part", "negative part"))]
    assert lines[1] == "negative part: none"
    assert lines[0].startswith("positive part: peak ") and " m below the top; centroid (" in lines[0]
    assert "excess mass" in lines[0] and "IRLS iterations from the L2 model" in out
    for picture in ("data.png", "model.png", "convergence.png"):
        assert (tmp_path / "out" / picture).stat().st_size > 0


@pytest.mark.parametrize("argv, fragment", [
    (["--data", "without.obs"], "without.obs: carries no sigma"),
    (["--data", "data.npy"], "data.npy: carries no sigma"),
    (["--data", "data.npy", "--noise", "2%", "0.01", "3"], "--noise takes SIGMA, FILE, REL% or REL% FLOOR"),
    (["--data", "data.npy", "--noise", "two%", "0.01"], "'two%' is not a relative noise"),
    (["--data", "data.npy", "--noise", "2%", "-1"], "the floor must be zero or more mGal"),
    (["--data", "data.npy", "--noise", "0.1", "--norms", 0, 3, 1, 1], "p_x must be between 0 and 2"),
])
def test_invert_noise_and_norms_errors_exit_2_with_one_line(tmp_path, capsys, monkeypatch, metre_files,
                                                           argv, fragment):
    monkeypatch.chdir(tmp_path)
    code, out, err = run_cli(["invert", *MSH, *argv, "--out", "out"], capsys)
    assert code == 2 and err.count("\n") == 1 and "Traceback" not in err
    assert fragment in err
    assert not (tmp_path / "out").exists()


@needs_netcdf
def test_invert_reads_sigma_from_a_netcdf_variable(tmp_path, capsys, monkeypatch, metre_files):
    import xarray as xr
    from gravity_forward import formats
    mesh, table, noisy, sigma = metre_files
    formats.save_data(tmp_path / "plain.nc", mesh, noisy)
    with xr.open_dataset(tmp_path / "plain.nc") as ds:
        ds = ds.load()
    name = next(iter(ds.data_vars))
    ds["sigma"] = ds[name].dims, sigma
    ds.to_netcdf(tmp_path / "data.nc")
    monkeypatch.chdir(tmp_path)
    code, out, err = run_cli(["invert", *MSH, "--data", "data.nc", "--out", "out", "--no-plot"], capsys)
    assert code == 0, err
    values = formats.load_data(tmp_path / "data.nc", mesh)[0].astype(np.float64)
    assert np.array_equal(np.load(tmp_path / "out" / "model.npy"),
                          inv.invert(table, values, sigma, progress=False).model)


@pytest.mark.parametrize("target, kept", [("copy.obs", True), ("copy.npy", False)])
def test_convert_keeps_an_obs_sigma_column_or_says_it_cannot(tmp_path, capsys, monkeypatch, metre_files,
                                                            target, kept):
    from gravity_forward import formats
    mesh = metre_files[0]
    monkeypatch.chdir(tmp_path)
    code, out, err = run_cli(["convert", "with_sigma.obs", target, *MSH], capsys)
    assert code == 0, err
    if kept:
        assert np.array_equal(formats.read_obs(tmp_path / target, mesh)[1],
                              formats.read_obs(tmp_path / "with_sigma.obs", mesh)[1])
        assert err == ""
    else:
        assert "warning: the sigma column of with_sigma.obs is not carried into copy.npy" in err


def test_pictures_use_real_coordinates_the_mesh_units_and_say_what_they_show(tmp_path, metre_files):
    from gravity_forward import inversion_plots as pictures
    mesh, table, noisy, sigma = metre_files
    result = inv.invert(table, noisy, sigma, bounds=(0, 0.5), progress=False)
    fig = pictures.plot_model(mesh, result.model, tmp_path / "model.png", bounds=(0, 0.5))
    plans, sections = fig.axes[:4], fig.axes[4:6]
    for ax in plans:   # easting and northing of the mesh's faces, in metres
        assert ax.get_xlim() == (1000.0, 1400.0) and ax.get_ylim() == (2000.0, 2300.0)
        assert ax.get_xlabel() == "easting [m]"
    for ax in sections:
        assert ax.get_ylim() == (200.0, 0.0) and ax.get_ylabel() == "depth below the top [m]"
        factor = float(ax.get_title().rsplit(" ", 1)[1])
        assert ax.get_aspect() == factor and factor in (1.0, 2.0, 2.5, 5.0)
    bar = fig.axes[-1]
    assert "g/cm³" in bar.get_ylabel() and bar.get_ylim() == (0.0, 0.5) and "[0, 0.5]" in bar.get_title()
    fig = pictures.plot_data_fit(mesh, noisy, result.predicted, sigma, tmp_path / "data.png", chi2=result.chi2,
                                 target=result.target)
    assert fig.axes[0].get_xlim() == (1000.0, 1400.0) and fig.axes[0].get_xlabel() == "easting [m]"
    # Data at stations anywhere: one point per station, where the station is.
    stations = np.column_stack([1000.0 + 400.0 * np.linspace(0, 1, 7), np.full(7, 2150.0), np.full(7, 145.0)])
    fig = pictures.plot_data_fit(mesh, np.arange(7.0), np.arange(7.0), 1.0, tmp_path / "stations.png", chi2=7.0,
                                 target=7.0, stations=stations)
    assert np.array_equal(fig.axes[0].collections[0].get_offsets(), stations[:, :2])
    fig = pictures.plot_convergence(result.history, result.target, tmp_path / "convergence.png")
    ticks = [t for t in fig.axes[0].get_xticks() if 1 <= t <= result.iterations]
    assert ticks and all(float(t).is_integer() for t in ticks)
    assert f"target {result.target:.6g}" in [t.get_text() for t in fig.axes[0].get_legend().get_texts()]


def test_bounded_stations_inversion_on_the_free_cells_columns_matches_the_matrix_free_one(monkeypatch):
    """The inner solves over the formed matrix's free columns alone give the matrix-free solve's steps."""
    from gravity_forward.meshes import TensorMesh
    from gravity_forward.operators import make_operator, restricted
    mesh = TensorMesh([40.0] * 12, [40.0] * 10, [20.0] * 6, density_unit="g/cm^3")
    rng = np.random.default_rng(5)
    stations = np.c_[rng.uniform(20, 460, 120), rng.uniform(20, 380, 120), rng.uniform(2, 30, 120)]
    true = np.zeros(mesh.shape)
    true[2:4, 4:6, 5:8] = 0.4
    gathered = []
    real_gather = restricted._gather
    monkeypatch.setattr(restricted, "_gather", lambda *a: gathered.append(a[1].size) or real_gather(*a))
    results = {}
    for matrix in ("never", "always"):
        op = make_operator(mesh, stations, matrix=matrix)
        clean = op.forward(true)
        sigma = 0.02 * np.abs(clean) + 1e-3
        noisy = clean + np.random.default_rng(1).normal(0.0, sigma)
        results[matrix] = inv.invert(op, noisy, sigma, bounds=(0.0, 1.0), norms=(0, 2, 2, 2), progress=False)
    free, columns = results["never"], results["always"]
    assert gathered and max(gathered) < 0.8 * mesh.n_cells  # the solves ran on gathered columns
    # Sixty-odd reweighted steps carry the products' last-bit differences (BLAS's sums against the
    # engine's, present without the restriction too) into a few 1e-5 of chi2, which can move the
    # stopping test by a step.
    assert abs(columns.iterations - free.iterations) <= 1
    assert columns.chi2 == pytest.approx(free.chi2, rel=1e-3)
    assert np.abs(columns.model - free.model).max() <= 1e-2 * np.abs(free.model).max()
