"""``forward --scheduler ADDRESS`` and ``forward --workers N``: a batch on a Dask cluster."""

from __future__ import annotations

import logging
import sys
import time
import warnings

import numpy as np
from typing import TYPE_CHECKING

from ..errors import GravityForwardError, InvalidInputError
from .common import UsageError

if TYPE_CHECKING:
    from .requests import Cluster, Products

# How long to wait for a scheduler that does not answer.
CONNECT_TIMEOUT = "10s"


class ClusterError(GravityForwardError):
    """The cluster could not be reached or started."""


def forward(cluster: Cluster, products: Products, path, mesh, models: np.ndarray, batch: bool):
    """The data of ``models`` (read from ``path``) computed on the cluster of ``cluster``, gathered here."""
    from .. import distributed as gd
    if products.method not in (None, "accurate"):
        raise UsageError(f"--method {products.method} runs on this machine only; batches on a cluster use "
                         "the accurate sums (leave out --method, or --scheduler and --workers)")
    if products.gravitational_constant != "library":
        raise UsageError("--gravitational-constant other than 'library' runs on this machine only; "
                         "batches on a cluster use the library's constant")
    if cluster.scheduler is not None and products.threads is not None:
        raise UsageError("--threads does not apply with --scheduler: a worker's threads are set where it "
                         "is started ('dask worker ADDRESS --nthreads T')")
    gd._dask()
    with warnings.catch_warnings():
        # Dask's own deprecation notices (its event loop on a newer tornado) are not the user's.
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        return _forward(cluster, products, path, mesh, models, batch)


def _forward(cluster: Cluster, products: Products, path, mesh, models: np.ndarray, batch: bool):
    from .. import distributed as gd
    from distributed import Client, progress

    stack = models if batch else models[np.newaxis]
    local = None
    started = time.perf_counter()
    try:
        if cluster.scheduler is not None:
            try:
                client = Client(cluster.scheduler, timeout=CONNECT_TIMEOUT)
            except (OSError, TimeoutError, ValueError) as exc:
                raise ClusterError(f"--scheduler {cluster.scheduler}: cannot reach a Dask scheduler there "
                                   f"within {CONNECT_TIMEOUT} ({exc})") from None
        else:
            threads = max(1, (products.threads or _cpus()) // cluster.workers)
            local = gd.local_cluster(cluster.workers, threads_per_worker=threads,
                                     silence_logs=logging.CRITICAL)
            client = Client(local)
        with client:
            result = None
            mapped = _mapped_batch(path, len(stack)) if batch else None
            if mapped is not None:
                try:  # the workers read their own models from the file when they see it
                    result = gd.forward_batch(client, mesh, mapped, kernel=products.kernel, chunk=cluster.chunk)
                except InvalidInputError:
                    result = None
            if result is None:
                result = gd.forward_batch(client, mesh, stack, kernel=products.kernel, chunk=cluster.chunk)
            future = client.compute(result)
            show = products.progress
            if show if show is not None else _terminal():
                progress(future)
                print(file=sys.stdout, flush=True)
            data = future.result()
    finally:
        if local is not None:
            local.close()
    if cluster.workers is not None:
        _compare_with_local(products, mesh, stack, time.perf_counter() - started)
    return data if batch else data[0]


# Seconds of local products that the comparison with a local cluster may
# spend, at most (beyond the table's fill).
_PROBE_SECONDS = 0.5


def _compare_with_local(products: Products, mesh, stack, took: float) -> None:
    """Say so when this machine's own threads would have done the batch faster than the cluster.

    The local time is measured on the job at hand: the table's fill, then
    the batch's first models on every thread for up to about half a second,
    extrapolated to the whole batch.
    """
    from ..operators.regular.table import KernelTable
    threads = products.threads or _cpus()
    t0 = time.perf_counter()
    table = KernelTable(mesh, kernel=products.kernel or "accurate", warn=False, threads=threads)
    fill = time.perf_counter() - t0
    done, t1 = 0, time.perf_counter()
    while done < len(stack) and time.perf_counter() - t1 < _PROBE_SECONDS:
        step = max(1, min(len(stack) - done, 2 * done or threads))
        table.forward_batch(stack[done:done + step], threads=threads, progress=False)
        done += step
    local = fill + (time.perf_counter() - t1) * len(stack) / max(1, done)
    if local < took:
        print(f"note: the local cluster took {took:.2f} s (with its start); this machine's {threads} "
              f"threads would take about {local:.2f} s for this batch (measured on {done} of its "
              f"{len(stack)} models): leave out --workers to run it here", file=sys.stderr)


def _mapped_batch(path, count):
    """The model file memory-mapped, if it is a .npy batch of ``count`` models that can be mapped."""
    from pathlib import Path

    from .. import distributed as gd
    if Path(path).suffix.lower() != ".npy":
        return None
    try:
        mapped = np.load(path, mmap_mode="r", allow_pickle=False)
    except (OSError, ValueError):
        return None
    ok = isinstance(mapped, np.memmap) and mapped.ndim in (2, 4) and len(mapped) == count
    return mapped if ok and gd._file_of(mapped) is not None else None


def _cpus() -> int:
    """Cores this process may run on (its CPU affinity: a batch job's cores, not the machine's)."""
    from ..runtime.threads import usable_cores
    return usable_cores()


def _terminal() -> bool:
    try:
        return sys.stdout.isatty()
    except (AttributeError, ValueError):
        return False
