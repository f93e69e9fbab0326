"""Batches of models on a Dask cluster.

``forward_batch(client, mesh, models)`` maps a batch of models over the
workers of a ``dask.distributed.Client`` and returns a lazy dask array of
their data, shaped (m, ny, nx), bit-identical to
:meth:`KernelTable.forward_batch` on one machine: every model still gets
its own accurate forward product of the library (each worker runs its chunk
through that method), whichever worker computes it.

* ``models`` may be a numpy array, a memory-mapped ``.npy`` file (each
  worker reads its own slices of the file, which must be at the same path
  on every worker), or a dask array chunked along the model axis (larger
  than one machine's memory, say).
* Each worker process fills the kernel table of a mesh and kernel once and
  keeps it for every later task (a few of the most recent tables are
  kept), so a task ships only its models.
* A task is a chunk of ``chunk`` models; when a worker process dies, the
  scheduler runs its tasks again on the others, and the result is the same.
* :func:`write_npy` stores a result larger than memory in a ``.npy`` file,
  chunk by chunk, as the chunks arrive.

Dask and distributed are optional: they are imported when these functions
are called, with a clear message if they are missing.
"""

from __future__ import annotations

import atexit
import math
import os
import re
import stat
import threading
import time
import uuid
import warnings
from collections import OrderedDict
from pathlib import Path
from typing import Optional

import numpy as np

from .errors import InvalidInputError, InvalidTypeError, MissingDependencyError
from .meshes.regular import Mesh
from .operators.regular.table import KernelTable, model_shape_check
from .runtime import checks as chk
from .runtime.progress import Progress

__all__ = ["forward_batch", "adjoint_batch", "write_npy", "default_chunk", "local_cluster"]

INSTALL_HINT = ("install them with 'apt-get install python3-dask python3-distributed' for "
                "/usr/bin/python3, or 'pip install dask distributed' for another Python")

# Bytes of models per task aimed at by the default chunk, and the fewest
# tasks per worker thread: enough tasks that a lost worker costs little and
# the threads stay busy to the end, few enough that the scheduler's cost per
# task (about a millisecond) stays small beside the products.
TASK_BYTES = 64 * 2 ** 20
TASKS_PER_THREAD = 4


# A file's models are read by each task itself; an in-memory batch is sent
# to the workers once (_scattered). Dask's notice about large task
# arguments concerns neither.
warnings.filterwarnings("ignore", message="Large object of size", category=UserWarning,
                        module="distributed")


def _dask():
    """dask.array and distributed, or a clear error saying how to install them."""
    try:
        import dask.array as da
        import distributed
    except ImportError as exc:
        raise MissingDependencyError(
            f"batches on a cluster need dask and distributed ({exc}); {INSTALL_HINT}") from None
    return da, distributed


# ---------------------------------------------------------------------------
# Worker side: one kernel table per mesh and kernel in each process.

# Tables kept per worker process: the most recently used, at most four and
# at most 1 GiB together (the newest is always kept).
_MAX_TABLES = 4
_MAX_TABLE_BYTES = 2 ** 30
_tables: "OrderedDict[tuple, KernelTable]" = OrderedDict()
_tables_lock = threading.Lock()
_fills: dict = {}


def _worker_table(mesh: Mesh, kernel) -> KernelTable:
    """The kernel table of ``mesh`` in this process, filled on first use.

    The lock is held during a fill, so the threads of a worker that start
    tasks of a new mesh together fill its table once.
    """
    key = (mesh, kernel)
    with _tables_lock:
        table = _tables.get(key)
        if table is None:
            table = KernelTable(mesh, warn=False) if kernel is None else \
                KernelTable(mesh, kernel=kernel, warn=False)
            _fills[key] = _fills.get(key, 0) + 1
            _tables[key] = table
            while len(_tables) > 1 and (len(_tables) > _MAX_TABLES or sum(
                    t.flat.nbytes for t in _tables.values()) > _MAX_TABLE_BYTES):
                _tables.popitem(last=False)
        else:
            _tables.move_to_end(key)
        return table


def _fill_counts() -> dict:
    """How often this process filled each table (mesh, kernel): a check for the tests."""
    with _tables_lock:
        return dict(_fills)


_ITEMS = {"forward": "models", "adjoint": "data sets"}


def _located(product, first, last, fn, *args):
    """Run ``fn``; an input error names the models (or data sets) of the chunk it came from."""
    try:
        return fn(*args)
    except (InvalidInputError, InvalidTypeError) as exc:
        raise type(exc)(f"{_ITEMS[product]} {first} to {last - 1} of the batch: {exc}") from None


def _forward_values(block, mesh, kernel, threads):
    stack = chk.float32_array("models", block, finite=False)  # forward_batch's tasks check the values
    table = _worker_table(mesh, kernel)
    return table.forward_batch(stack, threads=threads, progress=False)


def _adjoint_values(block, mesh, kernel, threads):
    stack = chk.float32_array("data", block)
    table = _worker_table(mesh, kernel)
    out = np.empty((stack.shape[0],) + mesh.model_shape, dtype=np.float64)
    for n in range(stack.shape[0]):
        out[n] = table.adjoint(stack[n].reshape(mesh.data_shape), threads=threads, progress=False)
    return out


_PRODUCTS = {"forward": _forward_values, "adjoint": _adjoint_values}


def _chunk_task(product, piece, first, last, mesh, kernel, threads):
    """One task: the product of models ``first`` to ``last - 1``, from an array or a file."""
    def run():
        values = piece[first:last] if isinstance(piece, _NpyFile) else piece
        return _PRODUCTS[product](values, mesh, kernel, threads)
    return _located(product, first, last, run)


def _block_task(block, product, mesh, kernel, threads, block_info=None):
    """One task of a dask-array batch: the product of one of its chunks."""
    first, last = block_info[0]["array-location"][0]
    return _located(product, first, last, _PRODUCTS[product], block, mesh, kernel, threads)


class _NpyFile:
    """Slices of a file of float values read where they are used (on a worker).

    It pickles as its path, offset, dtype and shape, never as its contents,
    and with the file's size and modification time when the batch was built:
    a task refuses a file that has changed since, rather than compute other
    models than the client saw.
    """

    def __init__(self, path: str, offset: int, dtype: np.dtype, shape: tuple, signature):
        self.path, self.offset, self.dtype, self.shape = path, offset, np.dtype(dtype), tuple(shape)
        self.signature = signature
        self.ndim = len(self.shape)

    def __getitem__(self, index):
        if _file_signature(self.path) != self.signature:
            raise InvalidInputError(f"{self.path} has changed (or gone) since the batch was built; "
                                    "build the batch again")
        view = np.memmap(self.path, dtype=self.dtype, mode="r", offset=self.offset, shape=self.shape)
        try:
            return np.array(view[index])
        finally:
            del view


def _file_of(array: np.memmap):
    """(path, byte offset) of a C-contiguous memory-mapped array whose file holds its values, or None.

    Only a read-only map, or a shared writable one (``r+``, ``w+``) once
    flushed here, is the file: a copy-on-write map (``c``) may hold edits the
    file never sees, so its values are sent as data.
    """
    import mmap as _mmap

    if not array.flags.c_contiguous or getattr(array, "filename", None) is None:
        return None
    root = array
    while isinstance(root.base, np.ndarray):
        root = root.base
    if not isinstance(root, np.memmap) or not isinstance(root.base, _mmap.mmap):
        return None
    mode = getattr(root, "mode", None)
    if mode in ("r+", "w+"):
        root.flush()  # the workers read the file: it must hold what this process wrote
    elif mode != "r":
        return None
    start = array.__array_interface__["data"][0] - root.__array_interface__["data"][0]
    return str(root.filename), int(root.offset) + start


def _file_signature(path: str):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_size, st.st_mtime_ns)


# ---------------------------------------------------------------------------
# Client side: checks first, then the graph.

def _check_client(client):
    _, distributed = _dask()
    if not isinstance(client, distributed.Client):
        raise InvalidTypeError(f"client must be a dask.distributed.Client, got {chk._describe(client)}")
    return client


def _check_kernel(kernel):
    """None (the table's default) or a kernel name that :class:`KernelTable` takes."""
    if kernel is None:
        return None
    import inspect

    from .operators.regular import table as core

    if "kernel" not in inspect.signature(KernelTable).parameters:
        known = ("formula",)  # the only table this version fills
    else:
        known = tuple(getattr(core, "KERNELS", ("accurate", "formula")))
    if not isinstance(kernel, str) or kernel not in known:
        names = ", ".join(repr(k) for k in known)
        raise InvalidInputError(f"kernel must be one of {names} (or None for the default), got {kernel!r}")
    return None if known == ("formula",) else kernel


def _whole_or_none(name: str, value, least: int = 1) -> Optional[int]:
    if value is None:
        return None
    v = chk.whole_number(name, value)
    if v < least:
        raise InvalidInputError(f"{name} must be at least {least}, got {v}")
    return v


def _check_kind(name: str, dtype) -> None:
    """The same refusals as for an in-memory array, from the dtype alone."""
    kind = np.dtype(dtype).kind
    if kind == "c":
        raise InvalidTypeError(f"{name} must hold real numbers, got complex data (dtype {dtype})")
    if kind not in "iuf":
        what = {"b": "booleans", "U": "strings", "S": "bytes", "O": "Python objects"}.get(kind, f"dtype {dtype}")
        raise InvalidTypeError(f"{name} must hold real numbers (integers or floats), got {what}")


def default_chunk(count: int, width: int, threads: int) -> int:
    """Models per task: at least TASKS_PER_THREAD tasks per worker thread, at most TASK_BYTES per task.

    ``width`` is the number of float32 values of one model (or data set).
    """
    by_memory = max(1, TASK_BYTES // (4 * max(1, width)))
    by_threads = max(1, math.ceil(count / (TASKS_PER_THREAD * max(1, threads))))
    return max(1, min(by_memory, by_threads))


def _cluster_threads(client) -> int:
    try:
        return max(1, sum(client.nthreads().values()))
    except Exception:  # pragma: no cover - a client without workers yet
        return 1


def _batch(client, product: str, values, name: str, width: int, shape_check, out_tail: tuple,
           mesh: Mesh, kernel, chunk: Optional[int], threads: Optional[int]):
    """The lazy product of a batch, after every check that can be made on the client.

    An array in memory or a file becomes tasks without dependencies, each
    holding its own models (the slice of the array, or where to read them):
    a task lost with its worker runs again anywhere, and no worker ever
    fetches models from another. A dask array keeps its own graph.
    """
    da, _ = _dask()
    from dask.highlevelgraph import HighLevelGraph

    meta = np.empty((0,) * (1 + len(out_tail)), dtype=np.float64)
    out_name = f"gravity-{product}-"
    watched = None  # a batch file in shared memory that this graph reads
    if isinstance(values, da.Array):
        shape = values.shape
        if any(isinstance(s, float) and math.isnan(s) for s in shape):
            raise InvalidInputError(f"{name} is a dask array of unknown shape {shape}; call "
                                    "compute_chunk_sizes() on it first")
        shape_check(shape)
        _check_kind(name, values.dtype)
        arr = values.rechunk({k: -1 for k in range(1, values.ndim)})
        if arr.ndim != 2:
            arr = arr.reshape((shape[0], width))
        if chunk is not None:
            arr = arr.rechunk({0: chunk})
        axes = list(range(1, 1 + len(out_tail)))
        return arr.map_blocks(_block_task, product, mesh, kernel, threads, dtype=np.float64,
                              chunks=(arr.chunks[0],) + tuple((n,) for n in out_tail),
                              drop_axis=1, new_axis=axes, meta=meta,
                              name=out_name + _token(arr.name, mesh, kernel, threads))
    located = _file_of(values) if isinstance(values, np.memmap) else None
    if located is not None:
        shape_check(values.shape)
        _check_kind(name, values.dtype)
        path, offset = located
        local = _file_signature(path)
        seen = client.run(_file_signature, path)
        away = sorted(w for w, sig in seen.items() if sig != local)
        if away:
            raise InvalidInputError(
                f"{name} is memory-mapped from {path}, which the workers {', '.join(away)} do not see "
                "at that path with the same size and time; put the file on a file system that every "
                "worker shares, or pass the models as an array in memory or a dask array")
        count = values.shape[0]
        source = _NpyFile(path, offset, values.dtype, (count, width), local)
        token = _token(path, offset, local, values.dtype, count, width)
        piece = lambda first, last: source  # noqa: E731 - each task reads its own rows
    else:
        arr = chk.float32_array(name, values)
        shape_check(arr.shape)
        count = arr.shape[0]
        arr = arr.reshape(count, width)
        shared = _shared_file(client, arr)
        if shared is not None:
            source, token = shared
            watched = source
            piece = lambda first, last: source  # noqa: E731 - as a file's batch
        else:
            token = uuid.uuid4().hex  # hashing the models would cost a pass over them
            piece = None
    chunk = chunk or default_chunk(count, width, _cluster_threads(client))
    if piece is None:
        piece = _scattered(client, arr, chunk)
    bounds = list(range(0, count, chunk)) + [count]
    if count == 0:
        bounds = [0, 0]
    out_name += _token(token, mesh, kernel, threads, chunk)
    if watched is not None:
        _watch(client, watched, out_name)
    zeros = (0,) * len(out_tail)
    dsk = {(out_name, i) + zeros: (_chunk_task, product, piece(first, last), first, last, mesh, kernel, threads)
           for i, (first, last) in enumerate(zip(bounds[:-1], bounds[1:]))}
    chunks = (tuple(b - a for a, b in zip(bounds[:-1], bounds[1:])),) + tuple((n,) for n in out_tail)
    graph = HighLevelGraph.from_collections(out_name, dsk, dependencies=())
    return da.Array(graph, out_name, chunks=chunks, dtype=np.float64, meta=meta)


# Where an in-memory batch goes when every worker runs on this machine
# (GRAVITY_FORWARD_SHARED_MEMORY names another folder, e.g. one per test run).
SHARED_MEMORY = os.environ.get("GRAVITY_FORWARD_SHARED_MEMORY") or "/dev/shm"
# A batch file's name says which process made it: pid and start time (clock ticks after boot, from
# /proc), so that a later run removes those of a process that is gone (killed before its exit handlers).
_BATCH_PREFIX = "gravity-forward-batch-"
_BATCH_NAME = re.compile(re.escape(_BATCH_PREFIX) + r"(\d+)-(\d+)-[0-9a-z_]+\.f32")


def _start_time(pid: int) -> Optional[int]:
    """When process ``pid`` started (clock ticks after boot), or None if there is none."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
        return int(fields[19])  # field 22 of proc(5); the name before ")" may hold spaces
    except (OSError, IndexError, ValueError):
        return None


def _sweep_shared_files(folder: str) -> list:
    """Remove this user's batch files in ``folder`` whose process is gone; the names removed."""
    removed = []
    try:
        names = os.listdir(folder)
    except OSError:
        return removed
    uid = os.geteuid()
    for name in names:
        match = _BATCH_NAME.fullmatch(name)
        if match is None:
            continue
        path = os.path.join(folder, name)
        try:
            info = os.lstat(path)
        except OSError:
            continue
        if info.st_uid != uid or not stat.S_ISREG(info.st_mode):
            continue
        pid, started = int(match.group(1)), int(match.group(2))
        if _start_time(pid) != started:  # gone, or its pid taken by another process since
            _remove(path)
            removed.append(name)
    return removed


def _on_this_machine(address: str) -> bool:
    import socket
    from urllib.parse import urlsplit
    if address.startswith("inproc://"):
        return True
    host = urlsplit(address).hostname or ""
    if host in ("localhost", "::1") or host.startswith("127."):
        return True
    try:
        return host in (socket.gethostname(), socket.gethostbyname(socket.gethostname()))
    except OSError:  # pragma: no cover - no resolvable host name
        return False


def _readable_signature(path: str):
    """The file's signature where this process can read it, else None."""
    try:
        with open(path, "rb") as f:
            f.read(1)
    except OSError:
        return None
    return _file_signature(path)


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def _shared_file(client, arr: np.ndarray):
    """An in-memory batch written once into this machine's shared memory: (source, token), or None.

    When every worker runs on this machine (a LocalCluster), sending the
    batch through sockets, a share to each worker and a copy to the next,
    costs more than the products of small meshes (0.3 x of this process's
    threads at 50 x 50 x 10). Instead the batch is written to a file in
    /dev/shm, which every task reads as it reads a file's batch: one copy in
    memory, none through the scheduler, and a lost worker's tasks can run on
    any other. The file goes once the last graph that reads it is dropped
    and the scheduler holds no task of those graphs that may still read it
    (waiting, running, or done and kept, which a lost worker would run
    again); at exit at the latest, and a file of a process killed before its
    exit is removed by the next batch that writes one. None (and the batch is
    scattered) where a worker is elsewhere, cannot read the file, or shared
    memory has less than twice the batch free.
    """
    workers = client.scheduler_info()["workers"]
    if arr.size == 0 or not workers or not all(_on_this_machine(w) for w in workers):
        return None
    folder = SHARED_MEMORY
    _sweep_shared_files(folder)
    try:
        fs = os.statvfs(folder)
    except OSError:
        return None
    if arr.nbytes * 2 > fs.f_bavail * fs.f_frsize:
        return None
    started = _start_time(os.getpid())
    if started is None:
        return None  # no /proc: a file that a later run could not sweep
    import tempfile
    fd, path = tempfile.mkstemp(prefix=f"{_BATCH_PREFIX}{os.getpid()}-{started}-", suffix=".f32", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            arr.tofile(f)  # about 1.7 GB/s into fresh shared-memory pages, threads or not
        local = _file_signature(path)
        seen = client.run(_readable_signature, path)  # a worker of another user may not read it
    except OSError:  # shared memory filled up meanwhile: scatter instead
        _remove(path)
        return None
    except BaseException:
        _remove(path)
        raise
    if any(sig != local for sig in seen.values()):
        _remove(path)
        return None
    source = _NpyFile(path, 0, np.float32, arr.shape, local)
    _SHARED_FILES.add(path)
    return source, _token(path, local)


def _watch(client, source: _NpyFile, name: str) -> None:
    """Remove ``source``'s file once the client's graph is dropped and no task named ``name`` may read it."""
    import weakref
    # The client's copy only (workers get its pickle). A computation may
    # outlive the graph (client.compute or persist of a temporary): the file
    # stays while the scheduler holds a task of the graph.
    weakref.finalize(source, _remove_when_unread, weakref.ref(client), source.path, name).atexit = False


_SHARED_FILES: set = set()  # this process's batches in shared memory, removed at exit at the latest


def _remove_shared_files() -> None:
    for path in list(_SHARED_FILES):
        _remove(path)
        _SHARED_FILES.discard(path)


atexit.register(_remove_shared_files)


# States of a task that may still read its models: to run, running, or done and kept (a lost worker's
# results are computed again from the task).
_READING_STATES = frozenset(("released", "waiting", "queued", "processing", "no-worker", "memory"))


def _key_name(key) -> str:
    return str(key[0] if isinstance(key, tuple) else key)


def _graph_reads(dask_scheduler, name: str) -> bool:
    """Whether the scheduler holds a task of the batch graph ``name`` that may still read its file.

    Tasks of other graphs and other clients do not keep the file. The name
    is looked for within each key's name, since an optimisation may fuse a
    batch task with the next and join their names.
    """
    return any(name in _key_name(key) and ts.state in _READING_STATES for key, ts in dask_scheduler.tasks.items())


def _remove_when_unread(client_ref, path: str, name: str) -> None:
    def wait():
        try:
            # A graph just handed to compute reaches the scheduler by another channel than this
            # question: ask only after a grace, and believe "no task" only twice in a row.
            unread = 0
            while unread < 2:
                time.sleep(0.5)
                client = client_ref()
                if client is None or client.status in ("closing", "closed"):
                    break
                unread = 0 if client.run_on_scheduler(_graph_reads, name=name) else unread + 1
                del client
        except Exception:  # noqa: BLE001 - a cluster gone away: nothing reads the file any more
            pass
        _remove(path)
        _SHARED_FILES.discard(path)
    threading.Thread(target=wait, daemon=True, name="gravity-forward-shared-batch").start()


def _rows(values, first, last):
    return values[first:last]


def _scattered(client, arr: np.ndarray, chunk: int):
    """Where each chunk of an in-memory batch comes from: a share of it sent once to two workers.

    The batch is cut, along chunk bounds, into one share per worker, and
    each share is sent straight to its worker and the next one (not through
    the scheduler, and not once per task); a chunk's task reads its rows of
    the share, on either worker. With the second copy, a lost worker costs
    only its tasks, which the scheduler runs again on the holder of the copy.
    """
    count = len(arr)
    workers = sorted(client.scheduler_info()["workers"])
    if count == 0 or not workers:
        return lambda first, last: arr[first:last]
    chunks = -(-count // chunk)
    shares = min(len(workers), chunks)
    bounds = [min(count, chunk * (chunks * p // shares)) for p in range(shares + 1)]
    held = []
    for p in range(shares):
        a, b = bounds[p], bounds[p + 1]
        targets = [workers[p]] + ([workers[(p + 1) % len(workers)]] if len(workers) > 1 else [])
        try:  # straight to the workers where the client reaches them
            future = client.scatter(arr[a:b], workers=targets, broadcast=True, hash=False, direct=True)
        except (OSError, TimeoutError):  # pragma: no cover - workers behind the scheduler only
            future = client.scatter(arr[a:b], workers=targets, broadcast=True, hash=False)
        held.append((a, b, future))

    def piece(first, last):
        for a, b, future in held:
            if a <= first < b:
                return (_rows, future, first - a, last - a)
        raise AssertionError("a chunk outside the batch")  # pragma: no cover
    return piece


def _token(*parts) -> str:
    from dask.base import tokenize

    return tokenize(*parts)


def forward_batch(client, mesh: Mesh, models, *, kernel=None, chunk: Optional[int] = None,
                  threads: Optional[int] = 1):
    """Data of a batch of models, computed on the workers of ``client``: a lazy dask array.

    ``models`` is (m, nz, ny, nx) or (m, nx*ny*nz): a numpy array, a
    memory-mapped ``.npy`` (``np.load(path, mmap_mode="r")``) seen by the
    workers at the same path, or a dask array (chunked along the model axis;
    chunks across the cells are joined). The result, shaped (m, ny, nx)
    float64 by the accurate sums, is bit-identical to the local
    :meth:`KernelTable.forward_batch`;
    ``np.asarray(result)`` or ``result.compute()`` gives it, and
    :func:`write_npy` stores it chunk by chunk.

    ``kernel`` is passed to :class:`KernelTable` (None: its default).
    ``chunk`` is the number of models per task (default: :func:`default_chunk`;
    a dask array keeps its own chunks unless ``chunk`` is given).
    ``threads`` is the number of threads each task uses: 1 (the default)
    leaves the parallelism to the worker's own threads, which run one task
    each; give more for workers started with fewer threads than cores.

    The shape, dtype, mesh and options are checked here, before anything is
    shipped, with the errors of the local batch. The values of an array in
    memory are checked here too; those of a file or a dask array are checked
    by the task that reads them, and the error names its models.
    """
    _dask()
    _check_client(client)
    if not isinstance(mesh, Mesh):
        raise InvalidTypeError(f"mesh must be a Mesh, got {chk._describe(mesh)}")
    kernel = _check_kernel(kernel)
    chunk = _whole_or_none("chunk", chunk)
    threads = _whole_or_none("threads", threads)
    return _batch(client, "forward", models, "models", mesh.n_cells,
                  lambda shape: model_shape_check(mesh, shape, batch=True), mesh.data_shape,
                  mesh, kernel, chunk, threads)


def _data_shape_check(mesh: Mesh, shape) -> None:
    shape = tuple(shape)
    m = mesh
    ok = (len(shape) == 3 and shape[1:] == m.data_shape) or (len(shape) == 2 and shape[1] == m.n_observations)
    if not ok:
        raise InvalidInputError(
            f"data has shape {chk.shape_text(shape)}; expected (m, {m.ny}, {m.nx}) or "
            f"(m, {m.n_observations}) for a batch of m data sets on this {m.nx} x {m.ny} x {m.nz} mesh")


def adjoint_batch(client, mesh: Mesh, data, *, kernel=None, chunk: Optional[int] = None,
                  threads: Optional[int] = 1):
    """The adjoint of a batch of data sets on the workers of ``client``: a lazy dask array.

    ``data`` is (m, ny, nx) or (m, nx*ny), in the forms :func:`forward_batch`
    takes; the result, (m, nz, ny, nx) float64 by the accurate sums, is bit-identical to
    :meth:`KernelTable.adjoint` of each data set. The options are those of
    :func:`forward_batch`.
    """
    _dask()
    _check_client(client)
    if not isinstance(mesh, Mesh):
        raise InvalidTypeError(f"mesh must be a Mesh, got {chk._describe(mesh)}")
    if not hasattr(KernelTable, "adjoint"):
        raise MissingDependencyError("this version of the package has no adjoint product "
                                     "(KernelTable.adjoint)")
    kernel = _check_kernel(kernel)
    chunk = _whole_or_none("chunk", chunk)
    threads = _whole_or_none("threads", threads)
    return _batch(client, "adjoint", data, "data", mesh.n_observations,
                  lambda shape: _data_shape_check(mesh, shape), mesh.model_shape,
                  mesh, kernel, chunk, threads)


# ---------------------------------------------------------------------------
# Results larger than memory.

def write_npy(result, path, *, client=None, in_flight: Optional[int] = None, progress=None) -> Path:
    """Store a dask array (a result of :func:`forward_batch`) in a ``.npy`` file, chunk by chunk.

    At most ``in_flight`` chunks (default: twice the cluster's threads) are
    computed and held at once, so the result may be larger than memory. The
    file is written under a temporary name in the same folder and renamed
    into place only when every chunk is in; on any error or interrupt it is
    removed and nothing is left at ``path``. ``progress`` (default: on a
    terminal) shows Dask's progress bar.
    """
    da, distributed = _dask()
    if not isinstance(result, da.Array):
        raise InvalidTypeError(f"result must be a dask array, got {chk._describe(result)}")
    if any(isinstance(s, float) and math.isnan(s) for s in result.shape):
        raise InvalidInputError(f"result has unknown shape {result.shape}; call compute_chunk_sizes() first")
    if result.dtype.hasobject:
        raise InvalidTypeError(f"result must hold numbers, got dtype {result.dtype}")
    path = Path(path)
    if path.suffix.lower() != ".npy":
        raise InvalidInputError(f"{path}: write_npy writes .npy files; got suffix '{path.suffix or '(none)'}'")
    if client is None:
        try:
            client = distributed.get_client()
        except ValueError:
            raise InvalidInputError("write_npy needs a cluster: pass client=, or make a "
                                    "dask.distributed.Client first") from None
    else:
        _check_client(client)
    in_flight = _whole_or_none("in_flight", in_flight) or 2 * _cluster_threads(client)
    if not path.parent.is_dir():
        raise InvalidInputError(f"{path}: folder {path.parent} does not exist")

    # One task per chunk along the first axis, the others joined.
    arr = result.rechunk({k: -1 for k in range(1, result.ndim)})
    blocks = [arr.blocks[i] for i in range(arr.numblocks[0])]
    starts = np.concatenate([[0], np.cumsum(arr.chunks[0])]).astype(np.int64)
    row_bytes = int(np.prod(arr.shape[1:], dtype=np.int64)) * arr.dtype.itemsize
    show = _progress_wanted(progress)

    from .runtime.atomic import atomic_output

    bar = None
    try:
        with atomic_output(path) as f:  # renamed into place only when every chunk is in
            np.lib.format.write_array_header_2_0(
                f, {"descr": np.lib.format.dtype_to_descr(arr.dtype), "fortran_order": False,
                    "shape": tuple(int(s) for s in arr.shape)})
            header = f.tell()
            f.truncate(header + row_bytes * int(arr.shape[0]))
            pending = {}
            queue = iter(range(len(blocks)))
            done = distributed.as_completed()
            bar = Progress("chunks written", len(blocks), True, unit="chunk") if show else None

            def submit_next():
                i = next(queue, None)
                if i is not None:
                    fut = client.compute(blocks[i])
                    pending[fut.key] = i
                    done.add(fut)

            for _ in range(min(in_flight, len(blocks))):
                submit_next()
            for fut in done:
                i = pending.pop(fut.key)
                values = np.ascontiguousarray(fut.result(), dtype=arr.dtype)
                fut.release()
                f.seek(header + row_bytes * int(starts[i]))
                f.write(values.tobytes())
                if bar:
                    bar.step()
                submit_next()
    finally:
        if bar:
            bar.close()
    return path


def _progress_wanted(progress) -> bool:
    import sys

    if progress is not None:
        return bool(progress)
    try:
        return sys.stderr is not None and sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


def local_cluster(workers: int, *, threads_per_worker: Optional[int] = None, **options):
    """A LocalCluster of ``workers`` processes on this machine, on the loopback only.

    ``threads_per_worker`` defaults to the CPUs shared out among the workers.
    Its worker processes ignore Ctrl-C, which the process that made the
    cluster handles (and should close the cluster); while the workers start
    (a second or two) Ctrl-C is ignored. Each cluster has its own scratch
    folder, removed with it. The scheduler's dashboard is off unless ``dashboard_address`` is given
    (its HTTP server takes a free port on the loopback, not 8787).
    The worker processes import the main module of the program: a script
    that calls this keeps its work under ``if __name__ == "__main__":``, or
    every worker runs the script again.
    """
    _, distributed = _dask()
    workers = _whole_or_none("workers", workers)
    if threads_per_worker is None:
        from .runtime.threads import usable_cores  # this process's cores (its affinity), not the machine's
        threads_per_worker = max(1, usable_cores() // workers)
    if "dashboard_address" not in options:
        options["dashboard_address"] = "127.0.0.1:0"
        options.setdefault("scheduler_kwargs", {"dashboard": False})
    options.setdefault("host", "127.0.0.1")
    if "local_directory" not in options:  # its own scratch folder, removed with the cluster
        import shutil
        import tempfile
        import weakref

        options["local_directory"] = tempfile.mkdtemp(prefix="gravity-forward-dask-")
        scratch = options["local_directory"]
    else:
        scratch = None
    # Ctrl-C is ignored while the workers start: they inherit that, and a
    # half-started cluster is not left behind.
    import signal

    main = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN) if main else None
    try:
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=threads_per_worker,
                                           processes=True, **options)
        try:
            with distributed.Client(cluster) as client:
                client.register_worker_plugin(_IgnoreInterrupts(), name="gravity-forward-ignore-interrupts")
        except BaseException:
            cluster.close()
            raise
    finally:
        if main:
            signal.signal(signal.SIGINT, previous)
    if scratch is not None:
        weakref.finalize(cluster, shutil.rmtree, scratch, True)
    return cluster


class _IgnoreInterrupts:
    """A worker plugin: the worker process ignores Ctrl-C from its setup on.

    Ctrl-C in a terminal reaches every process of the terminal's group, the
    worker processes of a local cluster included. Only the process that made
    the cluster should see it (stop the batch, close the cluster); a worker
    would print a traceback of its own. The first workers already start with
    Ctrl-C ignored; a worker restarted after a loss gets it from this plugin.
    """

    def setup(self, worker):
        import signal

        if threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, signal.SIG_IGN)
