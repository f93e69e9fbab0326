#!/usr/bin/python3
"""Models per second of a batch: one thread, all threads of one process, a local Dask cluster.

Usage: PYTHONPATH=python GRAVITY_FORWARD_LIBRARY=build/libgravity_forward.so \\
           bench/batch_throughput.py [--repeat R] [--quick] [--scaling]

For each mesh (50 x 50 x 10 with 1024 models, 200 x 200 x 20 with 64) it
prints models per second of

* one thread (the threaded batch with threads=1; on the large mesh a part of
  the batch, since one thread takes about a second per model),
* all threads of this process (the threaded batch, threads = CPUs),
* a local cluster of 4 worker processes x 4 threads (gravity_forward.distributed,
  cluster started beforehand, kernel tables already filled on the workers),
  with the models in memory (sent once to the workers, a share to each and
  a copy to the next) and memory-mapped from a .npy file (each task reads its own),

and each as a multiple of one thread. Every figure is the median of R runs
(default 3), taken in turn, so that a slow spell of a shared machine falls on
all of them alike. ``--scaling`` adds the threaded batch at 1, 2, 4, 8, ...
threads on the small mesh, beside as many worker processes of one thread
each, with the share of linear speed-up of both.
``--quick`` runs smaller batches (for a check that the script works).
"""

import argparse
import logging
import os
import shutil
import sys
import tempfile
import time

import numpy as np

import gravity_forward as gf
from gravity_forward import distributed as gd


def median_rate(fn, count, repeat):
    rates = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        rates.append(count / (time.perf_counter() - t0))
    return float(np.median(rates))


def models_for(mesh, count, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(0.0, 300.0, (count,) + mesh.model_shape).astype(np.float32)


def scaling(args, cpus, scratch):
    """Threads of one process against as many single-thread worker processes, 50 x 50 x 10.

    Processes share no interpreter and no lock: if threads fall behind them,
    Python is in the way; if both fall behind linear alike, the machine is
    (memory bandwidth, shared caches, other programs).
    """
    from distributed import Client

    mesh = gf.Mesh(50, 50, 10, 0.1, 0.1, 0.1, 0.05)
    table = gf.KernelTable(mesh)
    count = 128 if args.quick else 1024
    models = models_for(mesh, count)
    path = os.path.join(scratch, "scaling.npy")
    np.save(path, models)
    mapped = np.load(path, mmap_mode="r")
    counts = sorted({1, 2, 4, 8, cpus // 2, cpus} - {0})
    threads = {t: [] for t in counts}
    procs = {t: [] for t in counts}
    for t in counts:
        with gd.local_cluster(t, threads_per_worker=1, silence_logs=logging.CRITICAL) as cluster, \
                Client(cluster) as client:
            n = min(count, 64 * t)
            gd.forward_batch(client, mesh, mapped[:4 * t], chunk=1).compute()  # tables filled
            for _ in range(args.repeat):
                threads[t].append(median_rate(
                    lambda: table.forward_batch(models[:n], threads=t, progress=False), n, 1))
                procs[t].append(median_rate(
                    lambda: gd.forward_batch(client, mesh, mapped[:n], chunk=max(1, n // (4 * t))).compute(),
                    n, 1))
    # A mesh whose kernel table (38 KB) and model (10 KB) sit in any core's own cache: if it scales
    # better than 50 x 50 x 10 (0.4 MB table, 0.1 MB model), the shared caches and memory bound the larger.
    small = gf.Mesh(16, 16, 10, 0.1, 0.1, 0.1, 0.05)
    small_table = gf.KernelTable(small)
    small_models = models_for(small, 128 if args.quick else 8192)
    small_threads = {t: [] for t in counts}
    for _ in range(args.repeat):
        for t in counts:
            n = min(len(small_models), 512 * t)
            small_threads[t].append(median_rate(
                lambda: small_table.forward_batch(small_models[:n], threads=t, progress=False), n, 1))
    small_base = float(np.median(small_threads[1]))

    base = float(np.median(threads[1]))
    print("\n50 x 50 x 10: threads of one process, and as many worker processes of one thread "
          "(models from a file)")
    print("(share: of linear speed-up over one thread; last column: threads on a 16 x 16 x 10 mesh)")
    print(f"  {'':5s} {'threads':>10s} {'speed-up':>9s} {'share':>6s}   {'processes':>10s} {'speed-up':>9s} "
          f"{'share':>6s}   {'16x16x10':>9s}")
    for t in counts:
        r, q = float(np.median(threads[t])), float(np.median(procs[t]))
        u = float(np.median(small_threads[t])) / small_base / t
        print(f"  {t:5d} {r:10.1f} {r / base:8.2f}x {r / base / t:6.2f}   {q:10.1f} {q / base:8.2f}x "
              f"{q / base / t:6.2f}   {u:9.2f}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--quick", action="store_true")
    p.add_argument("--scaling", action="store_true")
    args = p.parse_args()
    cpus = os.cpu_count() or 1
    cases = [((50, 50, 10), 1024, 64), ((200, 200, 20), 64, 4)]
    if args.quick:
        cases = [((50, 50, 10), 128, 16), ((100, 100, 10), 16, 2)]

    from distributed import Client
    os.environ.setdefault(gf.ENV_VAR, str(gf.library_path()))
    cluster = gd.local_cluster(4, threads_per_worker=4, silence_logs=logging.CRITICAL)
    client = Client(cluster)
    print(f"machine: {cpus} CPUs; cluster: 4 processes x 4 threads on the loopback; "
          f"median of {args.repeat} runs each, taken in turn")
    scratch = tempfile.mkdtemp(prefix="batch-throughput-")
    try:
        for (nx, ny, nz), count, single in cases:
            mesh = gf.Mesh(nx, ny, nz, 0.1, 0.1, 0.1, 0.05)
            table = gf.KernelTable(mesh)
            models = models_for(mesh, count)
            # Fill the workers' tables and warm everything up before timing.
            gd.forward_batch(client, mesh, models[:16], chunk=1).compute()
            table.forward_batch(models[:2], threads=1, progress=False)
            expected = table.forward_batch(models, progress=False)
            got = gd.forward_batch(client, mesh, models).compute()
            assert np.array_equal(got.view(np.uint32), expected.view(np.uint32)), "cluster result differs"
            path = os.path.join(scratch, "models.npy")
            np.save(path, models)
            mapped = np.load(path, mmap_mode="r")
            runs = {"one thread": [], f"{cpus} threads, one process": [], "cluster 4 x 4": [],
                    "cluster 4 x 4, from a file": []}
            for _ in range(args.repeat):
                for name, fn, n in (
                        ("one thread", lambda: table.forward_batch(models[:single], threads=1, progress=False),
                         single),
                        (f"{cpus} threads, one process",
                         lambda: table.forward_batch(models, threads=cpus, progress=False), count),
                        ("cluster 4 x 4", lambda: gd.forward_batch(client, mesh, models).compute(), count),
                        ("cluster 4 x 4, from a file",
                         lambda: gd.forward_batch(client, mesh, mapped).compute(), count)):
                    runs[name].append(median_rate(fn, n, 1))
            base = float(np.median(runs["one thread"]))
            print(f"\n{nx} x {ny} x {nz} mesh, {count} models (one thread: {single} of them)")
            print(f"  {'':28s} {'models/s':>10s} {'speed-up':>9s}")
            for name, rates in runs.items():
                r = float(np.median(rates))
                print(f"  {name:28s} {r:10.1f} {r / base:8.2f}x")
        if args.scaling:
            scaling(args, cpus, scratch)
    finally:
        client.close()
        cluster.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
