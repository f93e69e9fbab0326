#!/usr/bin/python3
"""The summed products against numpy's BLAS over the formed dense matrix, in one run.

Usage:
    GRAVITY_FORWARD_LIBRARY=build/libgravity_forward.so.1 \\
    GRAVITY_FORWARD_EXT_LIBRARY=build/libgravity_forward_ext.so.1 \\
        /usr/bin/python3 bench/blas_reference.py [--mesh 60x60x10] [--repeat 20]

The reference is what a user with the matrix in memory runs: A @ m and
A.T @ d by numpy's BLAS (OpenBLAS here) on every core, with its best kernel
for this CPU: the script runs itself again with OPENBLAS_CORETYPE unset (the
machine's environment sets it to an older core) and OPENBLAS_NUM_THREADS
unset. A is the float32 matrix (the products' own precision of the table's
entries) and, apart, float64. The package's accurate and float32 products
run on every core in the same process, alternately with BLAS; best of
--repeat; the BLAS core type OpenBLAS reports is printed.
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mesh", default="60x60x10")
    ap.add_argument("--repeat", type=int, default=20)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if not args.child:
        env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_NUM_THREADS")}
        sys.exit(subprocess.run([sys.executable, __file__, "--child", "--mesh", args.mesh,
                                 "--repeat", str(args.repeat)], env=env).returncode)
    sys.path.insert(0, os.path.join(HERE, "..", "python"))
    import ctypes

    import numpy as np

    import gravity_forward as gf
    from gravity_forward import operators as op
    core = "?"
    try:
        blas = ctypes.CDLL("libopenblas.so.0")
        blas.openblas_get_corename.restype = ctypes.c_char_p
        core = blas.openblas_get_corename().decode()
    except (OSError, AttributeError):
        pass
    nx, ny, nz = (int(v) for v in args.mesh.split("x"))
    table = gf.KernelTable(gf.Mesh(nx, ny, nz, 0.05, 0.05, 0.05, 0.01))
    a64 = op.dense_matrix(table)
    a32 = a64.astype(np.float32)
    rng = np.random.default_rng(0)
    model = rng.normal(0, 300, table.mesh.model_shape).astype(np.float32)
    data = rng.normal(0, 1, table.mesh.data_shape).astype(np.float32)
    m32, d32 = model.reshape(-1), data.reshape(-1)
    m64, d64 = m32.astype(np.float64), d32.astype(np.float64)
    every = op.cpu_count()
    jobs = {
        "accurate forward": lambda: table.forward(model, threads=every),
        "BLAS sgemv A m": lambda: a32 @ m32,
        "BLAS dgemv A m": lambda: a64 @ m64,
        "float32 forward": lambda: table.forward(model, method="float32", threads=every),
        "accurate adjoint": lambda: table.adjoint(data, threads=every),
        "BLAS sgemv A^T d": lambda: a32.T @ d32,
        "BLAS dgemv A^T d": lambda: a64.T @ d64,
    }
    best = {k: float("inf") for k in jobs}
    for _ in range(args.repeat):
        for name, job in jobs.items():
            t0 = time.perf_counter()
            job()
            best[name] = min(best[name], time.perf_counter() - t0)
    print(f"{nx} x {ny} x {nz}: matrix {a32.nbytes / 2 ** 20:.0f} MiB float32; OpenBLAS core {core}; "
          f"{every} threads; load average {os.getloadavg()[0]:.1f}; best of {args.repeat}, alternately")
    for name, t in best.items():
        print(f"{name:18s} {t * 1e3:9.3f} ms")
    print(f"accurate forward vs BLAS sgemv: {best['BLAS sgemv A m'] / best['accurate forward']:.2f} x "
          f"(dgemv {best['BLAS dgemv A m'] / best['accurate forward']:.2f} x); adjoint vs sgemv "
          f"{best['BLAS sgemv A^T d'] / best['accurate adjoint']:.2f} x (dgemv "
          f"{best['BLAS dgemv A^T d'] / best['accurate adjoint']:.2f} x); times > 1: the package is faster")


if __name__ == "__main__":
    main()
