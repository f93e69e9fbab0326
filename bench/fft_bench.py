#!/usr/bin/python3
"""The FFT path at scale: the one-off job, repeated products, memory, thread scaling, streaming.

Usage:
    GRAVITY_FORWARD_LIBRARY=build/libgravity_forward.so \\
    GRAVITY_FORWARD_EXT_LIBRARY=build/libgravity_forward_ext.so \\
        /usr/bin/python3 bench/fft_bench.py big [--mesh 1000x1000x100] [--spectrum complex128]
        /usr/bin/python3 bench/fft_bench.py scaling [--mesh 400x400x30] [--repeat 3] [--peak BINARY]
        /usr/bin/python3 bench/fft_bench.py stream [--mesh 3000x3000x11]
        /usr/bin/python3 bench/fft_bench.py memory [--mesh 1000x1000x100]

``big`` (one process per run, as a user's job): kernel table fill, first
forward (with the table's transform), then a repeated forward and adjoint;
peak resident memory against the table plus the transforms kept. ``auto``
must have chosen the FFT. Needs about 6 GiB at 10^8 cells.

``scaling``: the FFT forward (transforms kept) and the table fill on 1 thread
and on every core, called alternately in one process, best of --repeat;
speed-up, its share of linear and of the machine's own bound (the speed-up
of the register-only loop, build/bench/peak_rate, measured in the same run;
--bound where that binary is not built). A
fill's time is its table's making, without the release of the table before.

``memory``: the package's FFT products kept without their table (as an
operator made for the FFT keeps them) against the plain scipy FFT a user
writes (bench/plain_fft.py), each in a process of its own: memory held
beyond the interpreter and the model, the peak, and the repeated forward.

``stream``: the streamed forward of a mesh, time per layer and peak memory;
the time for 110 layers (3000 x 3000 x 110, 10^9 cells) is that per layer
times 110, as every layer costs the same.
"""
import argparse
import os
import resource
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import gravity_forward as gf  # noqa: E402
from gravity_forward import _fft, operators as op  # noqa: E402


def mesh_of(text):
    nx, ny, nz = (int(v) for v in text.split("x"))
    return gf.Mesh(nx, ny, nz, dx=0.05, dy=0.05, dz=0.05, height=0.01)


def peak_gib():
    """Peak resident memory since the last reset_peak (VmHWM), GiB."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 2 ** 20
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2 ** 20


def resident_gib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 2 ** 20
    return 0.0


def reset_peak():
    """Start the peak over from the memory resident now (Linux: clear_refs 5)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def machine():
    return f"load average {os.getloadavg()[0]:.1f}, {op.cpu_count()} cores"


def big(args):
    mesh = mesh_of(args.mesh or "1000x1000x100")
    rng = np.random.default_rng(0)
    model = rng.normal(0, 300, mesh.model_shape).astype(np.float32)
    print(f"{mesh.nx} x {mesh.ny} x {mesh.nz} ({mesh.n_cells:.2e} cells), {machine()}")
    # The interpreter, its modules and the caller's model: resident before the job.
    import scipy.fft  # noqa: F401  (loaded by the first transform anyway)
    before = resident_gib()
    reset_peak()
    t0 = time.perf_counter()
    table = gf.KernelTable(mesh)
    t1 = time.perf_counter()
    method = op.resolve_method(mesh, None, table)
    data = table.forward(model, spectrum=args.spectrum)  # the default method
    t2 = time.perf_counter()
    first_peak = peak_gib()
    again = table.forward(model, spectrum=args.spectrum)
    t3 = time.perf_counter()
    table.adjoint(data, spectrum=args.spectrum)
    t4 = time.perf_counter()
    kept = (table.flat.nbytes + _fft.cached_fft_bytes(table)) / 2 ** 30
    peak = peak_gib()
    out = (data.nbytes + mesh.n_cells * 8) / 2 ** 30  # the results: data and the adjoint's model
    print(f"the default method chose {method}; spectrum {args.spectrum}")
    print(f"table fill {t1 - t0:.2f} s; first forward (with the table's transform) {t2 - t1:.2f} s; "
          f"table + first forward {t2 - t0:.2f} s")
    print(f"repeated forward {t3 - t2:.2f} s; adjoint {t4 - t3:.2f} s")
    print(f"resident before the job (interpreter, modules, the caller's model): {before:.2f} GiB")
    print(f"table + kept transforms {kept:.2f} GiB; peak beyond what was resident before: through the "
          f"first forward {first_peak - before:.2f} GiB ({(first_peak - before) / kept:.2f} x), through the "
          f"adjoint {peak - before:.2f} GiB, {(peak - before - out) / kept:.2f} x without its "
          f"{out:.2f} GiB of results")
    assert np.array_equal(data, again)


MEMORY_JOB = r"""
import gc, sys, time
import numpy as np
sys.path.insert(0, {bench!r}); sys.path.insert(0, {python!r})
import gravity_forward as gf
from gravity_forward.operators.regular import fft as _fft
import plain_fft
import scipy.fft  # loaded by both before the count starts
nx, ny, nz = {shape}
mesh = gf.Mesh(nx, ny, nz, dx=0.05, dy=0.05, dz=0.05, height=0.01)
model = np.random.default_rng(0).normal(0, 300, mesh.model_shape)
def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key)) / 2 ** 20
before = status("VmRSS:")
t0 = time.perf_counter()
table = gf.KernelTable(mesh)
if {plain!r}:
    spectra = plain_fft.kernel_spectra(table.array, nx, ny)
    run = lambda: plain_fft.forward(spectra, model, by_layer=True)
else:
    products = _fft.products_of(table, gf.operators.cpu_count())  # as an operator made for the FFT keeps
    run = lambda: products.forward(model.reshape(-1), gf.operators.cpu_count())
del table
gc.collect()
t1 = time.perf_counter()
first = run()
t2 = time.perf_counter()
again = run()
t3 = time.perf_counter()
print(before, status("VmRSS:"), status("VmHWM:"), t1 - t0, t2 - t1, t3 - t2, float(np.abs(first).max()))
"""


def memory(args):
    """The package's FFT products kept without their table against the plain scipy FFT written by a
    user (bench/plain_fft.py, layer by layer), each in a process of its own: resident memory held
    after the products, the peak, and the repeated forward's time."""
    import subprocess
    nx, ny, nz = (int(v) for v in (args.mesh or "1000x1000x100").split("x"))
    print(f"{nx} x {ny} x {nz} ({nx * ny * nz:.2e} cells), {machine()}; one process each")
    rows = {}
    for name, plain in (("package fft", False), ("plain scipy", True)):
        job = MEMORY_JOB.format(bench=HERE, python=os.path.join(HERE, "..", "python"), shape=(nx, ny, nz),
                                plain=plain)
        out = subprocess.run([sys.executable, "-c", job], check=True, capture_output=True, text=True).stdout
        before, held, peak, setup, first, again, top = (float(v) for v in out.split())
        rows[name] = (held - before, peak - before, setup, first, again, top)
        print(f"{name:12s}: held {held - before:.2f} GiB, peak {peak - before:.2f} GiB beyond the interpreter "
              f"and model; table and spectra {setup:.2f} s, first forward {first:.2f} s, repeated {again:.2f} s",
              flush=True)
    a, b = rows["package fft"], rows["plain scipy"]
    print(f"package / plain: memory held {a[0] / b[0]:.2f}, peak {a[1] / b[1]:.2f}; "
          f"plain / package repeated forward {b[4] / a[4]:.2f}")
    assert abs(a[5] - b[5]) <= 1e-9 * b[5]


def best(fn, repeat):
    """Best time of ``fn()``; what it returns is dropped after the clock stops (a table's release
    is not its fill)."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        del result
    return min(times)


def machine_bound(args, every):
    """The machine's own speed-up on ``every`` threads: measured now by the peak loop binary when
    there is one (--peak), else --bound."""
    import peak  # bench/peak.py
    program = peak.find_program(args.peak)
    if program is not None:
        one = peak.rate(program, 1)[1]
        return peak.rate(program, every)[1] / one, f"{os.path.basename(program)} measured now"
    return args.bound, "--bound; no peak loop binary at --peak"


def scaling(args):
    mesh = mesh_of(args.mesh or "400x400x30")
    table = gf.KernelTable(mesh)
    model = np.random.default_rng(0).normal(size=mesh.model_shape)
    data = table.forward(model, method="fft")   # keeps the transforms
    every = op.cpu_count()
    print(f"{mesh.nx} x {mesh.ny} x {mesh.nz}, {machine()}; best of {args.repeat}, alternately")
    import plain_fft  # bench/plain_fft.py: the same product in plain scipy
    spectra = plain_fft.kernel_spectra(table.array, mesh.nx, mesh.ny)
    plain = plain_fft.forward(spectra, model)
    assert np.abs(plain - data).max() <= 1e-9 * np.abs(data).max()
    rows = {"fft forward": lambda th: table.forward(model, method="fft", threads=th),
            "fft adjoint": lambda th: table.adjoint(data, method="fft", threads=th),
            "plain scipy": lambda th: plain_fft.forward(spectra, model, workers=th),
            "plain, layers": lambda th: plain_fft.forward(spectra, model, by_layer=True, workers=th),
            "fill accurate": lambda th: gf.KernelTable(mesh, threads=th),
            "fill formula": lambda th: gf.KernelTable(mesh, kernel="formula", threads=th)}
    if args.only:
        rows = {k: v for k, v in rows.items() if k.split()[0].rstrip(",") in args.only.split(",")}
    print(f"{'':14s} {'1 thread s':>10s} {f'{every} threads s':>12s} {'speed-up':>9s} {'of linear':>9s} "
          f"{'of bound':>9s} {'bound':>6s}")
    times = {}
    bounds = []
    for name, fn in rows.items():
        one, many = [], []
        for _ in range(args.repeat):
            one.append(best(lambda: fn(1), 1))
            many.append(best(lambda: fn(every), 1))
        # The machine's own bound measured beside each row, so that the load falls on both alike.
        bound, how = machine_bound(args, every)
        bounds.append(bound)
        s = min(one) / min(many)
        times[name] = (min(one), min(many))
        print(f"{name:14s} {min(one):10.3f} {min(many):12.3f} {s:9.1f} {s / every:9.2f} {s / bound:9.2f} "
              f"{bound:6.1f}", flush=True)
    print(f"machine bound: {how}, register-only loop's speed-up on {every} threads "
          f"{min(bounds):.1f}-{max(bounds):.1f}x over the rows")
    if "fft forward" in times and "plain scipy" in times:
        for label, i in (("1 thread", 0), (f"{every} threads", 1)):
            layers = times.get("plain, layers")
            print(f"plain scipy / package fft forward, {label}: "
                  f"{times['plain scipy'][i] / times['fft forward'][i]:.2f}"
                  + (f" (layer by layer: {layers[i] / times['fft forward'][i]:.2f})" if layers else ""))


def stream(args):
    mesh = mesh_of(args.mesh or "3000x3000x11")
    model = np.random.default_rng(0).normal(size=mesh.n_cells)
    print(f"{mesh.nx} x {mesh.ny} x {mesh.nz} ({mesh.n_cells:.2e} cells) streamed, {machine()}; "
          f"needs {_fft.mib(_fft.streamed_memory(mesh))}")
    t0 = time.perf_counter()
    _fft.forward_streamed(mesh, model, threads=op.cpu_count(), progress=False)
    took = time.perf_counter() - t0
    print(f"{took:.1f} s, {took / mesh.nz:.2f} s per layer; peak memory {peak_gib():.2f} GiB")
    print(f"3000 x 3000 x 110 at this rate: {took / mesh.nz * 110:.0f} s (linear in the layers)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("what", choices=("big", "scaling", "stream", "memory"))
    ap.add_argument("--mesh")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--spectrum", default="complex128", choices=_fft.SPECTRA)
    ap.add_argument("--only", help="scaling: the rows to run, by first word (fft,plain,fill)")
    ap.add_argument("--peak", default=os.path.join(HERE, "..", "build", "bench", "peak_rate"),
                    help="the register-only multiply-add loop binary whose speed-up is the machine bound")
    ap.add_argument("--bound", type=float, default=11.5,
                    help="the machine's own speed-up on every core (scaling: shares of it); default: "
                         "11.5, the register-only loop on 15 threads of the Zen 5 guest")
    args = ap.parse_args()
    {"big": big, "scaling": scaling, "stream": stream, "memory": memory}[args.what](args)


if __name__ == "__main__":
    main()
