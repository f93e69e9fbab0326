"""Batches on a Dask cluster of worker processes on the loopback, started by the tests themselves."""

import logging
import os
import re
import signal
import time

import numpy as np
import pytest

pytest.importorskip("dask.array", reason="the cluster batches need dask (apt-get install python3-dask)")
pytest.importorskip("distributed", reason="the cluster batches need distributed (python3-distributed)")

import dask.array as da  # noqa: E402
from distributed import Client  # noqa: E402

import gravity_forward as gf  # noqa: E402
from gravity_forward import distributed as gd  # noqa: E402
from conftest import PYTHON_DIR, bits, run_cli as _cli  # noqa: E402

# Dask 2022.12 on a newer tornado warns at every loop it starts.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

MESH = gf.Mesh(7, 5, 3, dx=0.1, dy=0.2, dz=0.15, height=0.05)
MESH_ARGS = ["--cells", "7", "5", "3", "--size", "0.1", "0.2", "0.15", "--height", "0.05"]


def _worker_environment():
    # Spawned workers import the package from this tree and load the library in use.
    paths = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    if str(PYTHON_DIR) not in paths:
        os.environ["PYTHONPATH"] = os.pathsep.join([str(PYTHON_DIR)] + [p for p in paths if p])
    os.environ[gf.ENV_VAR] = str(gf.library_path())


def _cluster(workers, threads):
    _worker_environment()
    return gd.local_cluster(workers, threads_per_worker=threads, silence_logs=logging.ERROR,
                            memory_limit=0)


@pytest.fixture(scope="module")
def client():
    with _cluster(2, 2) as cluster, Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def models():
    return np.random.default_rng(16).normal(0, 300, (23,) + MESH.model_shape).astype(np.float32)


@pytest.fixture(scope="module")
def local(models):
    return gf.KernelTable(MESH).forward_batch(models, threads=1, progress=False)


def _memmap(tmp_path, models):
    np.save(tmp_path / "models.npy", models)
    return np.load(tmp_path / "models.npy", mmap_mode="r")


# (id, models from the fixture's stack and a folder, options)
FORMS = [
    ("numpy", lambda m, tmp: m, {}),
    ("numpy-flat-float64", lambda m, tmp: m.reshape(len(m), -1).astype(np.float64), {"chunk": 4}),
    ("memmap", lambda m, tmp: _memmap(tmp, m), {"chunk": 5}),
    ("memmap-slice", lambda m, tmp: _memmap(tmp, m)[3:], {}),
    ("dask-uneven-chunks", lambda m, tmp: da.from_array(m, chunks=(6, 2, 5, 4)), {}),
    ("dask-rechunked", lambda m, tmp: da.from_array(m.reshape(len(m), -1), chunks=(23, 50)), {"chunk": 7}),
    ("threads-per-task", lambda m, tmp: m, {"chunk": 12, "threads": 3}),
]


@pytest.mark.parametrize("make, options", [f[1:] for f in FORMS], ids=[f[0] for f in FORMS])
def test_batches_equal_the_local_batch_bit_for_bit(client, models, local, tmp_path, make, options):
    given = make(models, tmp_path)
    result = gd.forward_batch(client, MESH, given, **options)
    assert isinstance(result, da.Array) and result.dtype == np.float64
    assert result.shape == (len(given),) + MESH.data_shape
    expected = local[len(models) - len(given):]
    assert (bits(np.asarray(result)) == bits(expected)).all()
    if "chunk" in options:
        assert set(result.chunks[0][:-1]) == {options["chunk"]}


@pytest.fixture
def shm(tmp_path, monkeypatch):
    """A shared-memory folder of this test's own, so that runs sharing the machine do not meet."""
    folder = tmp_path / "shm"
    folder.mkdir()
    monkeypatch.setattr(gd, "SHARED_MEMORY", str(folder))
    return folder


def _batch_files(folder):
    return {p.name for p in folder.iterdir() if p.name.startswith("gravity-forward-batch-")}


def _gone(folder, names, seconds=10):
    deadline = time.monotonic() + seconds
    while _batch_files(folder) & names and time.monotonic() < deadline:
        time.sleep(0.05)
    return not _batch_files(folder) & names


def test_an_in_memory_batch_on_one_machine_goes_through_shared_memory_once(client, models, local, shm,
                                                                         tmp_path, monkeypatch):
    import gc

    result = gd.forward_batch(client, MESH, models, chunk=5)
    made = _batch_files(shm)
    assert len(made) == 1 and os.path.getsize(shm / next(iter(made))) == models.nbytes
    assert re.fullmatch(rf"gravity-forward-batch-{os.getpid()}-{gd._start_time(os.getpid())}-\w+\.f32",
                        next(iter(made)))
    assert (bits(np.asarray(result)) == bits(local)).all()
    assert (bits(np.asarray(result[7:9])) == bits(local[7:9])).all()  # a derived graph still reads it
    del result
    gc.collect()
    assert _gone(shm, made)                     # gone with the last graph that reads it
    # Workers elsewhere, workers that cannot read the file, or no shared memory: the batch is
    # sent to them, with the same bits.
    for name, value in (("_on_this_machine", lambda address: False), ("_readable_signature", lambda path: None),
                        ("SHARED_MEMORY", str(tmp_path / "none"))):
        with monkeypatch.context() as m:
            m.setattr(gd, name, value)
            assert (bits(np.asarray(gd.forward_batch(client, MESH, models, chunk=5))) == bits(local)).all()
            assert not _batch_files(shm)


def test_shared_memory_needs_every_worker_and_twice_the_batch_free(client, models, local, shm, monkeypatch):
    import collections
    # One worker of two cannot read the file: the batch is sent, not shared.
    bad = sorted(client.scheduler_info()["workers"])[0]
    with monkeypatch.context() as m:
        m.setattr(gd, "_readable_signature",
                  lambda path, dask_worker=None: None if dask_worker.address == bad else gd._file_signature(path))
        assert (bits(np.asarray(gd.forward_batch(client, MESH, models, chunk=5))) == bits(local)).all()
        assert not _batch_files(shm)
    # Free space: just under twice the batch is too little, just over is enough.
    statvfs = os.statvfs
    Free = collections.namedtuple("Free", "f_bavail f_frsize")
    for free, shared in ((1.9, False), (2.1, True)):
        with monkeypatch.context() as m:
            m.setattr(os, "statvfs", lambda path: Free(int(free * models.nbytes), 1) if str(path) == str(shm)
                      else statvfs(path))
            result = gd.forward_batch(client, MESH, models, chunk=5)
            assert bool(_batch_files(shm)) == shared, free
            assert (bits(np.asarray(result)) == bits(local)).all()
            del result
            import gc
            gc.collect()
            assert _gone(shm, _batch_files(shm))


def test_a_batch_file_is_removed_at_exit_and_by_the_next_run_after_a_kill(client, models, shm):
    import subprocess
    result = gd.forward_batch(client, MESH, models, chunk=5)
    made = _batch_files(shm)
    assert len(made) == 1
    gd._remove_shared_files()                   # what the exit handler runs
    assert not _batch_files(shm)
    del result
    # Files of processes gone: one whose pid is free, one whose pid another process took since.
    child = subprocess.Popen(["sleep", "30"])
    started = gd._start_time(child.pid)
    child.kill()
    child.wait()
    me, mine = os.getpid(), gd._start_time(os.getpid())
    names = {"dead": f"gravity-forward-batch-{child.pid}-{started}-a1.f32",
             "reused": f"gravity-forward-batch-{me}-{mine + 1}-b2.f32",
             "live": f"gravity-forward-batch-{me}-{mine}-c3.f32", "other": "gravity-forward-batch-x.f32"}
    for name in names.values():
        (shm / name).write_bytes(b"0000")
    result = gd.forward_batch(client, MESH, models, chunk=5)
    left = _batch_files(shm)
    assert names["dead"] not in left and names["reused"] not in left
    assert {names["live"], names["other"]} <= left and len(left) == 3   # and this batch's own
    del result


def test_a_batch_file_goes_with_its_graph_while_other_tasks_run(client, models, local, shm):
    import gc
    sleeper = client.submit(time.sleep, 8, pure=False)  # an unrelated task of the same client
    try:
        for _ in range(3):
            result = gd.forward_batch(client, MESH, models, chunk=5)
            made = _batch_files(shm)
            assert (bits(np.asarray(result)) == bits(local)).all()
            del result
            gc.collect()
            assert _gone(shm, made, seconds=5)
        assert not sleeper.done()
    finally:
        client.cancel(sleeper)


def test_a_batch_graph_reads_its_file_while_any_of_its_tasks_may_run():
    from types import SimpleNamespace as Task
    name = "gravity-forward-0123"
    for state, reads in (("waiting", True), ("queued", True), ("processing", True), ("no-worker", True),
                         ("memory", True), ("released", True), ("erred", False), ("forgotten", False)):
        scheduler = Task(tasks={(name, 0, 0, 0): Task(state=state), ("other", 0): Task(state="processing")})
        assert gd._graph_reads(scheduler, name) == reads, state
    # Tasks of other graphs, running or not, keep no file.
    busy = Task(tasks={("gravity-forward-4567", 0, 0, 0): Task(state="processing"), "x": Task(state="processing")})
    assert not gd._graph_reads(busy, name)


def test_a_memory_map_is_read_from_its_file_only_when_the_file_holds_its_values(client, models, tmp_path,
                                                                                monkeypatch):
    np.save(tmp_path / "models.npy", models)
    table = gf.KernelTable(MESH)
    flushed = []
    flush = np.memmap.flush
    # Workers on this machine see a shared map's pages unflushed; one elsewhere reads the disk.
    monkeypatch.setattr(np.memmap, "flush", lambda self: (flushed.append(self.mode), flush(self)))
    for mode in ("c", "r+"):
        edited = np.load(tmp_path / "models.npy", mmap_mode=mode)
        edited[2] *= 3.0                            # unflushed: only this process sees it
        want = table.forward_batch(np.asarray(edited), threads=1, progress=False)
        got = np.asarray(gd.forward_batch(client, MESH, edited, chunk=5))
        assert (bits(got) == bits(want)).all(), mode
        assert flushed == (["r+"] if mode == "r+" else [])  # flushed before the workers read the file
        del edited
    on_disk = np.load(tmp_path / "models.npy")
    assert (on_disk[2] == models[2] * 3.0).all()   # the r+ edit, flushed; the copy-on-write one never was


@pytest.mark.parametrize("form", ["numpy", "flat-float64", "dask"])
def test_adjoint_batches_equal_the_local_adjoint_bit_for_bit(client, local, form):
    data = {"numpy": local, "flat-float64": local.reshape(len(local), -1).astype(np.float64),
            "dask": da.from_array(local, chunks=(4, 5, 7))}[form]
    table = gf.KernelTable(MESH)
    expected = np.stack([table.adjoint(d, threads=1) for d in local])
    result = gd.adjoint_batch(client, MESH, data, chunk=None if form == "dask" else 6)
    assert result.shape == (len(local),) + MESH.model_shape and result.dtype == np.float64
    assert (bits(np.asarray(result)) == bits(expected)).all()
    with pytest.raises(gf.InvalidInputError, match=r"data has shape \(23, 3, 5, 7\); expected \(m, 5, 7\)"):
        gd.adjoint_batch(client, MESH, np.zeros((23,) + MESH.model_shape))


def test_each_worker_fills_a_table_once_for_many_tasks(client, models):
    mesh = gf.Mesh(6, 6, 2, 0.1, 0.1, 0.1, 0.07)  # a mesh no other test uses
    result = gd.forward_batch(client, mesh, np.ones((40,) + mesh.model_shape, np.float32), chunk=2)
    assert result.numblocks[0] == 20
    result.compute()
    counts = [c.get((mesh, None), 0) for c in client.run(gd._fill_counts).values()]
    assert sum(counts) >= 1 and max(counts) == 1, counts


def test_npy_written_chunk_by_chunk_equals_the_result(client, models, local, tmp_path):
    result = gd.forward_batch(client, MESH, da.from_array(models, chunks=(5, 3, 5, 7)))
    path = gd.write_npy(result, tmp_path / "data.npy", client=client, in_flight=2, progress=False)
    assert (bits(np.load(path)) == bits(local)).all()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.npy"]


def test_a_file_changed_after_the_batch_was_built_is_refused(client, models, tmp_path):
    result = gd.forward_batch(client, MESH, _memmap(tmp_path, models), chunk=10)
    np.save(tmp_path / "models.npy", models[::-1])  # same size, new time
    os.utime(tmp_path / "models.npy", ns=(1, 1))
    with pytest.raises(gf.InvalidInputError, match=r"models \d+ to \d+ of the batch: .*models.npy has changed"):
        result.compute()


def test_bad_values_in_a_chunk_name_its_models_and_leave_no_file(client, models, tmp_path):
    bad = models.copy()
    bad[17, 2, 1, 3] = np.inf
    result = gd.forward_batch(client, MESH, da.from_array(bad, chunks=(5, 3, 5, 7)))
    message = re.escape("models 15 to 19 of the batch: models has 1 value(s) that are not finite")
    with pytest.raises(gf.InvalidInputError, match=message):
        result.compute()
    with pytest.raises(gf.InvalidInputError, match=message):
        gd.write_npy(result, tmp_path / "data.npy", client=client, in_flight=1, progress=False)
    assert list(tmp_path.iterdir()) == []


# Batches that the local batch refuses, and whether the mistake shows in a
# dask array's shape and dtype (values are only seen where they are read).
BAD_BATCHES = [
    ("one-model", np.zeros(MESH.model_shape), True),
    ("wrong-cells", np.zeros((4, 104)), True),
    ("transposed", np.zeros((2, 7, 5, 3)), True),
    ("complex", np.zeros((2, 105), complex), True),
    ("booleans", np.ones((2, 105), bool), True),
    ("strings", np.full((2, 105), "a"), True),
    ("nan", np.full((2, 105), np.nan), False),
    ("overflow", np.full((2, 105), 1e300), False),
    ("ragged", [[1.0] * 105, [2.0]], False),
]


@pytest.mark.parametrize("bad, lazy_too", [b[1:] for b in BAD_BATCHES], ids=[b[0] for b in BAD_BATCHES])
def test_a_bad_batch_gets_the_local_error_before_anything_is_shipped(client, bad, lazy_too):
    with pytest.raises(gf.GravityForwardError) as here:
        gf.KernelTable(MESH).forward_batch(bad, progress=False)
    for given in [bad, da.from_array(bad, chunks=1)] if lazy_too else [bad]:
        with pytest.raises(type(here.value)) as there:
            gd.forward_batch(client, MESH, given)  # raises on the call: no graph exists yet
        assert str(there.value) == str(here.value)


def test_bad_options_are_refused_on_the_client(client, tmp_path):
    ok = np.zeros((2,) + MESH.model_shape)
    np.save(tmp_path / "short.npy", np.zeros((3, 104), np.float32))
    cases = [
        (dict(client="tcp://127.0.0.1:8786"), gf.InvalidTypeError, "client must be a dask.distributed.Client"),
        (dict(mesh=(7, 5, 3)), gf.InvalidTypeError, "mesh must be a Mesh"),
        (dict(chunk=0), gf.InvalidInputError, "chunk must be at least 1, got 0"),
        (dict(chunk=2.5), gf.InvalidTypeError, "chunk must be a whole number"),
        (dict(threads=0), gf.InvalidInputError, "threads must be at least 1, got 0"),
        (dict(kernel="fast"), gf.InvalidInputError, "kernel must be"),
        (dict(models=np.load(tmp_path / "short.npy", mmap_mode="r")), gf.InvalidInputError,
         r"models has shape \(3, 104\); expected \(m, 3, 5, 7\) or \(m, 105\)"),
    ]
    for change, exc, message in cases:
        args = dict(client=client, mesh=MESH, models=ok)
        args.update(change)
        with pytest.raises(exc, match=message):
            gd.forward_batch(args.pop("client"), args.pop("mesh"), args.pop("models"), **args)
    result = gd.forward_batch(client, MESH, ok)
    for kwargs, message in ((dict(path=tmp_path / "d.csv"), "writes .npy files"),
                            (dict(path=tmp_path / "no" / "d.npy"), "does not exist"),
                            (dict(path=tmp_path / "d.npy", in_flight=0), "in_flight must be at least 1")):
        with pytest.raises(gf.InvalidInputError, match=message):
            gd.write_npy(result, client=client, **kwargs)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["short.npy"]


def test_a_worker_killed_mid_run_costs_only_its_tasks():
    # 20-50 ms of work per task and 20 tasks per worker: the run is still going when the victim is chosen.
    mesh = gf.Mesh(60, 60, 12, 0.1, 0.1, 0.1, 0.05)
    models = np.random.default_rng(3).normal(0, 300, (360,) + mesh.model_shape).astype(np.float32)
    expected = gf.KernelTable(mesh).forward_batch(models, progress=False)
    with _cluster(3, 1) as cluster, Client(cluster) as client:
        pids = client.run(os.getpid)
        future = client.compute(gd.forward_batch(client, mesh, models, chunk=6))
        victim = None
        deadline = time.monotonic() + 30
        while victim is None and time.monotonic() < deadline:
            busy = [w for w, keys in client.processing().items() if keys and w in pids]
            done = client.run_on_scheduler(
                lambda dask_scheduler: sum(ts.state == "memory" for ts in dask_scheduler.tasks.values()))
            if busy and done:  # some chunks finished, others running
                victim = busy[0]
            else:
                time.sleep(0.01)
        assert victim is not None and not future.done()
        os.kill(pids[victim], signal.SIGKILL)
        got = future.result(timeout=60)
        assert victim not in client.scheduler_info()["workers"]
    assert (bits(got) == bits(expected)).all()



def test_command_line_on_a_cluster(client, models, local, tmp_path, capsys):
    np.save(tmp_path / "models.npy", models)
    scheduler = client.scheduler.address
    for option in (["--scheduler", scheduler, "--chunk", 5], ["--workers", 2, "--progress"]):
        out = tmp_path / "d.npy"
        code, stdout, err = _cli(["forward", *MESH_ARGS, "--model", tmp_path / "models.npy", "--out", out,
                                  *option], capsys)
        assert code == 0, err
        assert (bits(np.load(out)) == bits(local)).all()
        assert "23 models" in stdout and ("100% Completed" in stdout) == ("--progress" in option)
        # Such a small batch is faster on this machine's threads than on a cluster it starts: said.
        assert ("leave out --workers to run it here" in err) == ("--workers" in option), err
        out.unlink()


def test_without_dask_the_functions_say_what_to_install(client, monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "distributed", None)
    with pytest.raises(gf.GravityForwardError, match="apt-get install python3-dask python3-distributed"):
        gd.forward_batch(client, MESH, np.zeros((1, 105)))


def test_command_line_says_when_no_scheduler_answers(tmp_path, capsys, monkeypatch):
    from gravity_forward.cli import distributed as _cli_distributed
    monkeypatch.setattr(_cli_distributed, "CONNECT_TIMEOUT", "0.5s")
    np.save(tmp_path / "models.npy", np.zeros((2, 105), np.float32))
    code, _, err = _cli(["forward", *MESH_ARGS, "--model", tmp_path / "models.npy", "--out", tmp_path / "d.npy",
                         "--scheduler", "tcp://127.0.0.1:1"], capsys)
    assert code == 2 and "cannot reach a Dask scheduler there within 0.5s" in err and err.count("\n") == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["models.npy"]
