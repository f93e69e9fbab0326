"""Batches of models: the second library's batch calls and forward_batch's chunks of them
keep each model's own bits, write nothing outside their contract, and count models on the bar."""

import ctypes

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward import _lib, core
from gravity_forward import operators as op
from conftest import bits

MESH = gf.Mesh(9, 7, 3, 0.1, 0.12, 0.08, 0.03)


@pytest.fixture(scope="module")
def table():
    return gf.KernelTable(MESH)


def stack_of(count, seed=0):
    rng = np.random.default_rng(seed)
    models = rng.normal(0, 300, (count,) + MESH.model_shape).astype(np.float32)
    if count > 2:
        models[1] = 0.0
    return models


def test_the_batch_calls_give_each_model_its_own_calls_bits_and_refuse_what_the_header_refuses(table):
    ext, nx, ny, nz = _lib.ext_lib(), MESH.nx, MESH.ny, MESH.nz
    cells, points = MESH.n_cells, MESH.n_observations
    work = np.empty(int(ext.gf_accurate_sum_work(nx, ny)), np.float32)
    t = table.flat.ctypes.data
    count = 4
    # One arena: the models first, then room for the data (float64), then the work.
    arena = np.zeros(count * cells + 2 * count * points + work.size, np.float32)
    models = stack_of(count)
    start, data_at, work_at = arena.ctypes.data, 4 * count * cells, 4 * (count * cells + 2 * count * points)

    def run(count, data_at, work_at, nz=nz, accurate=True):
        arena[:] = -7.0
        arena[:models.size] = models.ravel()
        if accurate:
            ext.gf_forward_batch_accurate(t, start, start + data_at, count, nx, ny, nz, start + work_at)
            return arena[data_at // 4:data_at // 4 + 2 * points * max(count, 0)].view(np.float64)
        ext.gf_forward_batch(t, start, start + data_at, count, nx, ny, nz)
        return arena[data_at // 4:data_at // 4 + points * max(count, 0)].copy()

    per_model = [table.forward(m, method="accurate").ravel() for m in models]
    assert np.array_equal(bits(run(count, data_at, work_at)), bits(np.concatenate(per_model)))
    per_model = [table.forward(m, method="float32").ravel() for m in models]
    assert np.array_equal(bits(run(count, data_at, work_at, accurate=False)), bits(np.concatenate(per_model)))
    refused = {"count 0": (0, data_at, work_at, nz), "negative count": (-3, data_at, work_at, nz),
               "zero layers": (count, data_at, work_at, 0),
               "data over another model": (count, data_at - 4, work_at, nz),  # model 0's on model 3's end
               "work over the data": (count, data_at, work_at - 4, nz)}
    for what, (n, d, w, k) in refused.items():
        for accurate in (True, False):
            if accurate or "work" not in what:
                run(n, d, w, k, accurate)
                assert (arena[count * cells:] == -7.0).all(), what
                assert np.array_equal(bits(arena[:count * cells]), bits(models.ravel())), what
    fn = ext.gf_forward_batch_accurate
    assert list(fn.argtypes) == [ctypes.c_void_p] * 3 + [ctypes.c_int32] * 4 + [ctypes.c_void_p]


def chunks(count, size):
    """Edges of tasks of ``size`` models, the last one shorter."""
    return list(range(0, count, size)) + [count]


@pytest.mark.parametrize("method", ["accurate", "float32"])
@pytest.mark.parametrize("threads, edges", [(1, chunks(11, 1)), (1, [0, 11]), (3, chunks(11, 1)), (3, chunks(11, 2)),
                                            (4, [0, 1, 7, 8, 11]), (8, chunks(11, 5))])
def test_every_chunking_and_thread_count_gives_each_models_own_bits(table, method, threads, edges):
    models = stack_of(11, seed=threads)
    expected = np.stack([table.forward(m, method=method) for m in models])
    got = table._forward_chunks(table._model(models, batch=True), method, threads, False, edges)
    assert got.dtype == expected.dtype and np.array_equal(bits(got), bits(expected))


def test_without_the_second_library_the_float32_chunks_call_the_first_for_each_model(table, monkeypatch):
    models = stack_of(5)
    expected = table.forward_batch(models, method="float32", progress=False)
    monkeypatch.setattr(op, "_ext", False)
    got = table._forward_chunks(table._model(models, batch=True), "float32", 2, False, chunks(5, 2))
    assert np.array_equal(bits(got), bits(expected))


def test_the_bar_counts_models_not_chunks(table, capsys, monkeypatch):
    monkeypatch.setattr(gf._progress, "DELAY", 0.0)
    table._forward_chunks(table._model(stack_of(7), batch=True), "accurate", 2, True, chunks(7, 3))
    err = capsys.readouterr().err
    assert "7/7" in err and "3/3" not in err


@pytest.mark.parametrize("mesh, count, threads, tasks", [
    ((16, 16, 4), 8192, 15, 45),   # small models: many to a task, three tasks a thread
    ((16, 16, 4), 8192, 4, 36),    # 35 tasks' worth, rounded up to a multiple of the threads
    ((16, 16, 4), 40, 15, 15),     # a task a thread
    ((60, 60, 10), 256, 15, 256),  # large models: one each
    ((16, 16, 4), 3, 15, 3),
    ((16, 16, 4), 0, 1, 0),
])
def test_tasks_carry_enough_work_and_fill_every_thread(mesh, count, threads, tasks):
    edges = core._batch_edges(gf.Mesh(*mesh, 1.0, 1.0, 1.0, 1.0), count, threads)
    sizes = np.diff(edges)
    assert edges[0] == 0 and edges[-1] == count and len(sizes) == tasks
    assert tasks == 0 or (sizes.min() >= 1 and sizes.max() - sizes.min() <= 1)


def test_values_that_are_not_finite_are_refused_with_the_count_of_the_whole_batch(table):
    models = stack_of(40).astype(np.float64)
    models[3, 0, 0, 0] = np.nan
    models[37, 2, 6, 8] = -np.inf  # in another task
    for threads in (1, 4):
        with pytest.raises(gf.InvalidInputError, match=r"^models has 2 value\(s\) that are not finite"):
            table.forward_batch(models, threads=threads, progress=False)
