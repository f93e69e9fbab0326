"""The inversion: its operators and gradient, its solves, its bounds, its bits and its errors."""

import math

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward import inversion as inv


class DenseTable:
    """Test stand-in: the same products from the formed float64 matrix of a kernel table."""

    def __init__(self, table):
        self.mesh = m = table.mesh
        t = table.array.astype(np.float64)
        oy, ox = np.divmod(np.arange(m.n_observations), m.nx)
        cz, rest = np.divmod(np.arange(m.n_cells), m.nx * m.ny)
        cy, cx = np.divmod(rest, m.nx)
        self.matrix = t[ox[:, None] - cx + m.nx - 1, oy[:, None] - cy + m.ny - 1, cz[None, :]]

    # einsum, not BLAS: one thread, so that these small products stay quick on a busy machine.
    def forward(self, model, method="exact", progress=None, threads=None):
        m = np.asarray(model, np.float64).ravel()
        return np.einsum("ij,j->i", self.matrix, m).reshape(self.mesh.data_shape)

    def adjoint(self, data, method="exact", progress=None, threads=None):
        d = np.asarray(data, np.float64).ravel()
        return np.einsum("ij,i->j", self.matrix, d).reshape(self.mesh.model_shape)

    def sensitivity_diagonal(self):
        return (self.matrix ** 2).sum(axis=0).reshape(self.mesh.model_shape)


def block_case(products="dense", nx=12, ny=10, nz=4, seed=3, noise_fraction=0.02):
    """A block of 300 in a small mesh, its data, and data with Gaussian noise of a fixed seed.

    ``products``: "dense" (the float64 stand-in) or "table" (the kernel table's own products).
    """
    mesh = gf.Mesh(nx, ny, nz, 0.1, 0.1, 0.1, 0.05)
    model = mesh.zeros().astype(np.float64)
    model[1:3, ny // 2 - 2:ny // 2 + 1, nx // 2 - 2:nx // 2 + 2] = 300.0
    kernel_table = gf.KernelTable(mesh)
    table = DenseTable(kernel_table) if products == "dense" else kernel_table
    clean = np.asarray(table.forward(model, method="exact"), dtype=np.float64)
    sigma = noise_fraction * float(np.abs(clean).max())
    noisy = clean + np.random.default_rng(seed).normal(0.0, sigma, clean.shape)
    return table, model, clean, noisy, sigma


@pytest.fixture(scope="module")
def case():
    return block_case()


@pytest.fixture(scope="module")
def table_case():
    return block_case("table")

# The products an inversion can run on: the stand-in, and the table's exact and FFT products.
PRODUCTS = [("dense", "exact"), ("table", "exact"), ("table", "fft")]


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
    expected = np.sqrt((table.matrix ** 2).sum(axis=0)).reshape(mesh.model_shape)
    assert np.allclose(inv.sensitivity_weights(table), expected / expected.max(), rtol=1e-12)
    z = mesh.z + mesh.height
    assert np.allclose(inv.depth_weights(mesh)[:, 0, 0], (z / z[0]) ** -1.0, rtol=1e-12)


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
    # float64 products recover it to rounding; the exact float32 products to their precision.
    atol = (1e-6 if method == "fft" or products == "dense" else 1e-4) * np.abs(truth).max()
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


@pytest.mark.parametrize("method, tolerance", [("fft", 1e-6), ("exact", 1e-3)])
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


@pytest.mark.parametrize("method", ["exact", "fft"])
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


def test_progress_prints_one_line_per_iteration(case, capsys):
    table, model, clean, noisy, sigma = case
    result = inv.invert(table, noisy, sigma, bounds=(0, 400), progress=True)
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == result.iterations and lines[0].startswith("iteration   1: chi2 ")


# --- bad input ---------------------------------------------------------------------------------

def test_a_table_with_non_finite_entries_is_refused():
    with pytest.warns(gf.NonFiniteTableWarning):
        table = gf.KernelTable(gf.Mesh(3100, 1, 1, 1.0, 1.0, 1.0, 1.0), kernel="formula")
    with pytest.raises(gf.InvalidInputError, match="kernel table has .* entries that are not finite"):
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
])
def test_bad_input_is_refused_with_a_clear_error(case, change, error, fragment):
    table, model, clean, noisy, sigma = case
    args = dict(table=table, data=noisy, noise=sigma)
    args.update(change)
    with pytest.raises(error) as caught:
        inv.invert(args.pop("table"), args.pop("data"), args.pop("noise"), progress=False, **args)
    assert fragment in str(caught.value)
