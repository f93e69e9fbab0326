#!/usr/bin/python3
"""Stations anywhere against what a capable user writes: a node-shared numba float64 sum.

    /usr/bin/python3 bench/stations_reference.py [--case big|small|both] [--quick] [--repeat N]
        [--threads N] [--no-cli]

The cases are padded UBC meshes with thickening layers and a hill, air above
it, a dense random model on the ground's cells and stations scattered over
the core, each on the hill (0.5 m above it): ``big`` is 10,000 stations over
128 x 128 x 48 cells, ``small`` 2000 stations over 53 x 53 x 22 cells (about
46,000 of them active). ``--quick`` shrinks both to a smoke run of seconds.

The reference is the sum a user who writes it more than once writes: for each
station (numba ``prange`` over stations, all cores) the corner terms of the
closed form of gz, F = z atan(xy/(zr)) - x ln(y+r) - y ln(x+r), evaluated
once per mesh node of a node layer (two layers held), differenced into the
active cells and summed against the model, in float64, the logarithm in the
form that does not cancel for negative arguments. The adjoint and the
diagonal are the same pass with one accumulator per thread, summed at the
end. It is checked against the package's three products at 300 of the
stations (to 1e-9 of the peak; about 1e-12 is usual) before anything is timed.

Timed in one run, each the median of ``--repeat`` rounds (default 2; the
package and the reference alternately): the package's forward, adjoint and diagonal through
``SurveyOperator``, the whole command-line process ``./gravity-forward forward
--mesh --model --stations --out`` (start-up, reading, active cells, writing:
all of it; each round also splits it into the forward product's time the
command prints and the rest), and the reference's three products. Printed:
seconds and the ratios reference / package.

Then the arithmetic the package's engine does on the case, counted (not
estimated from a naive evaluation): the corner-term lanes it evaluates (only
the nodes its near cells use, by the runs of src/ext/stations.cpp, with the
lanes a short run wastes) and its far cells by expansion order, times the
double operations of each as src/ext/stations_lines.h and stations.cpp write
them (the logarithm's and arctangent's series steps counted one by one, a
divide or a square root as one). That count over the forward's time is set
against the float64 multiply-add peak of this machine: build/bench/peak_rate
(a register-only loop of separate multiplies and adds at the widest width,
on the same threads, measured in this run) runs float32 lanes; float64 lanes
are half as many at the same instruction rate, so its float64 flop rate
(a multiply and an add each a flop) is its printed multiply-add rate. The
share is given against one thread's rate times the threads (the machine's
peak with its cores free) and against the rate on all threads at the load of
the moment.
"""
from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

from gravity_forward import survey as sv  # noqa: E402
from gravity_forward.runtime.checks import thread_count  # noqa: E402
from gravity_forward.surveys.active import active_cells  # noqa: E402

# The library's constant (6.67e-11 m^3 kg^-1 s^-2), mGal per m/s^2, kg/m^3 per g/cm^3:
# mGal per (g/cm^3 * metre of F).
SCALE = 6.67e-11 * 1e5 * 1e3
PLAIN, TOP, CELL = 1150.0, 1300.0, 25.0


# --- the case --------------------------------------------------------------------------------

def hill(x, y, cx, cy, width):
    return PLAIN + 120.0 * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / width ** 2)


def padded_case(core_xy: int, pad: int, core_z: int, pad_z: int, n_stations: int, seed: int = 7):
    """(mesh, active, model, stations, topography points): a UBC-style padded mesh, a hill,
    a dense random model (g/cm^3) on the ground's cells, stations on the hill over the core."""
    widths = [round(CELL * 1.3 ** k, 1) for k in range(pad, 0, -1)]
    h = widths + [CELL] * core_xy + widths[::-1]
    hz = [CELL] * core_z + [round(CELL * 1.2 ** k, 1) for k in range(1, pad_z + 1)]
    x0, y0 = 500000.0 - sum(widths), 6000000.0 - sum(widths)
    mesh = sv.TensorMesh(h, h, hz, origin=(x0, y0), top=TOP, unit="m", density_unit="g/cm^3")
    rng = np.random.default_rng(seed)
    xe, ye = mesh.x_edges, mesh.y_edges
    span = core_xy * CELL
    cx, cy = 500000.0 + 0.4 * span, 6000000.0 + 0.6 * span
    n_topo = max(2000, 4 * len(h) ** 2)
    tx, ty = rng.uniform(xe[0], xe[-1], n_topo), rng.uniform(ye[0], ye[-1], n_topo)
    topo = np.c_[tx, ty, hill(tx, ty, cx, cy, 0.25 * span)]
    active = active_cells(mesh, topography=topo).active
    model = np.where(active, rng.normal(0.0, 0.1, mesh.shape), 0.0)
    sx = rng.uniform(500000.0, 500000.0 + span, n_stations)
    sy = rng.uniform(6000000.0, 6000000.0 + span, n_stations)
    stations = np.c_[sx, sy, hill(sx, sy, cx, cy, 0.25 * span) + 0.5]
    return mesh, active, model, stations, topo


CASES = {  # core cells across, padding cells a side, core layers, thickening layers, stations
    "big": (100, 14, 32, 16, 10000),
    "small": (41, 6, 16, 6, 2000),
}
QUICK = {"big": (24, 4, 8, 4, 300), "small": (12, 3, 6, 3, 200)}


# --- the reference -----------------------------------------------------------------------------

_COMPILED = {}


def reference_sums(threads: int):
    """(forward, transposed) numba kernels of the node-shared float64 sum."""
    import numba
    numba.set_num_threads(threads)
    if "sums" in _COMPILED:
        return _COMPILED["sums"]
    from numba import njit, prange


    @njit(inline="always", fastmath=False)
    def corner(x, y, z):
        x2, y2, z2 = x * x, y * y, z * z
        r = np.sqrt(x2 + y2 + z2)
        t = z * np.arctan(x * y / (z * r)) if z != 0.0 else 0.0
        lx = 0.0
        if x != 0.0:
            lx = x * np.log(y + r if y >= 0.0 else (x2 + z2) / (r - y))
        ly = 0.0
        if y != 0.0:
            ly = y * np.log(x + r if x >= 0.0 else (y2 + z2) / (r - x))
        return t - lx - ly

    @njit(inline="always")
    def node_layer(xn, yn, z, xs, ys, out):
        for j in range(yn.size):
            y = yn[j] - ys
            for i in range(xn.size):
                out[j, i] = corner(xn[i] - xs, y, z)

    @njit(parallel=True)
    def forward(xn, yn, zn, k0, active, model, stations, scale):
        n = stations.shape[0]
        nz, ny, nx = model.shape
        out = np.zeros(n)
        for s in prange(n):
            xs, ys, es = stations[s, 0], stations[s, 1], stations[s, 2]
            upper = np.empty((ny + 1, nx + 1))
            lower = np.empty((ny + 1, nx + 1))
            node_layer(xn, yn, es - zn[k0], xs, ys, upper)
            acc = 0.0
            for k in range(k0, nz):
                node_layer(xn, yn, es - zn[k + 1], xs, ys, lower)
                for j in range(ny):
                    for i in range(nx):
                        if active[k, j, i]:
                            g = ((lower[j + 1, i + 1] - lower[j + 1, i]) - (lower[j, i + 1] - lower[j, i])) - (
                                (upper[j + 1, i + 1] - upper[j + 1, i]) - (upper[j, i + 1] - upper[j, i]))
                            acc += g * model[k, j, i]
                upper, lower = lower, upper
            out[s] = scale * acc
        return out

    @njit(parallel=True)
    def transposed(xn, yn, zn, k0, active, weights, square, stations, scale, chunks):
        # One accumulator per chunk of stations (a thread's), summed at the end.
        n = stations.shape[0]
        nz, ny, nx = active.shape
        part = np.zeros((chunks, nz, ny, nx))
        for c in prange(chunks):
            upper = np.empty((ny + 1, nx + 1))
            lower = np.empty((ny + 1, nx + 1))
            for s in range(n * c // chunks, n * (c + 1) // chunks):
                xs, ys, es = stations[s, 0], stations[s, 1], stations[s, 2]
                w = weights[s]
                node_layer(xn, yn, es - zn[k0], xs, ys, upper)
                for k in range(k0, nz):
                    node_layer(xn, yn, es - zn[k + 1], xs, ys, lower)
                    for j in range(ny):
                        for i in range(nx):
                            if active[k, j, i]:
                                g = scale * (((lower[j + 1, i + 1] - lower[j + 1, i]) - (lower[j, i + 1] - lower[j, i]))
                                             - ((upper[j + 1, i + 1] - upper[j + 1, i]) - (upper[j, i + 1] - upper[j, i])))
                                part[c, k, j, i] += g * g if square else g * w
                    upper, lower = lower, upper
        out = np.zeros((nz, ny, nx))
        for c in range(chunks):
            out += part[c]
        return out

    _COMPILED["sums"] = forward, transposed
    return forward, transposed


# --- the engine's arithmetic, counted ------------------------------------------------------------

def _source(path: str) -> str:
    return (ROOT / path).read_text()


def _constant(text: str, name: str) -> float:
    found = re.search(rf"\b{name}\s*=\s*([-0-9.e+]+)", text)
    if found is None:
        raise RuntimeError(f"{name} not found")
    return float(found.group(1))


def engine_constants():
    """What the count needs from the engine's sources, read from them (so a change there shows)."""
    math_h = _source("src/ext/stations_math.h")
    consts = _source("src/ext/stations_constants.inc")
    stations_h = _source("src/ext/stations.h")
    coeffs = _source("src/ext/accurate_coefficients.inc")

    def table(name):
        body = re.search(rf"{name}\[[^]]*\]\s*=\s*\{{([^}}]*)\}}", coeffs).group(1)
        return np.array([float(v) for v in body.replace("\n", " ").split(",") if v.strip()])
    return {
        "log_terms": int(_constant(math_h, "kLogTerms")),
        "atan_terms": int(_constant(math_h, "kAtanTerms")),
        "atan_ranges": int(_constant(consts, "kAtanRanges")),
        "top_order": int(_constant(stations_h, "kStationsTableOrder")),
        "below": table("kBelowLimit"), "beside": table("kBesideLimit"),
    }


def corner_ops(c, y_negative: bool):
    """(flops, divides and square roots among them, other vector operations) of one corner-term
    lane, as stations_lines.h writes it (z and y not 0: the atan and both logarithms)."""
    # corner_lanes: x^2, r (2 adds, sqrt), t (2 products, a divide), ln(y + r)'s argument (an add;
    # for y < 0 (x^2+z^2)/(r-y): add, subtract, divide), ln(x + r)'s (x + r and (y^2+z^2)/(r-x),
    # blended: add, subtract, divide), then z*t, -x, x*ln, y*ln and two subtractions.
    own = 1 + 3 + 3 + (3 if y_negative else 1) + 3 + 6
    own_slow = 2 + (2 if y_negative else 1)          # sqrt, t's divide, arguments' divides
    own_other = 1 + 2 + 1 + 1                        # blend, compare, max, compare, blend
    # lanewise_log: halving and exponent step (3), (m-1)/(m+1) (3), f^2, the series' Horner steps
    # (2 each), 2f + 2f s q (4), e ln2_hi + (e ln2_lo + lm) (4).
    log = 3 + 3 + 1 + 2 * (c["log_terms"] - 1) + 4 + 4
    log_other = 1 + 2 + 2 + 1 + 2                    # max, exponent field, significand, compare, blends
    # lanewise_atan: |a| (1), per range but the last t-c, 1+tc (3), u (divide), u^2, Horner (2 each),
    # hi + ((lo + u s q) + u) (5), the sign's subtraction (1).
    atan = 1 + 3 * (c["atan_ranges"] - 1) + 2 + 2 * (c["atan_terms"] - 1) + 5 + 1
    atan_other = 1 + 5 * c["atan_ranges"] + 2        # max; per range a compare and four blends; sign
    flops = own + 2 * log + atan
    return flops, own_slow + 3, own_other + 2 * log_other + atan_other


def far_ops(order: int) -> int:
    """Double operations of a far cell at ``order`` (scalar): its test and its expansion's Horner sum."""
    test = 1 + 2 + 3 + 2 + 2 + 1 + 1 + order + 2          # offsets, half widths, distances, far_order, volume
    terms = sum((order - a - b + 1) for a in range(order + 1) for b in range(order - a + 1))
    horner = 2 * (terms + (order + 1) * (order + 2) // 2 + order + 1)
    return test + 1 + 1 + 6 + horner + 1 + 4 + 3          # 1/r^2, its square, U V T, sqrt, scale, visit


def count_kernel():
    from numba import njit, prange

    @njit(parallel=True)
    def count(xn, yn, zn, active, stations, below, beside, top, lanes_w):
        # Per station, as station_pass does for a dense model: each active cell tested (the far
        # field's lowest order, or near), near cells mark their 8 nodes, each node layer's marked
        # nodes evaluated in runs along x. Returns per station: lanes (y >= 0, y < 0), near cells,
        # far cells by order.
        n = stations.shape[0]
        nz, ny, nx = active.shape
        res = np.zeros((n, 3 + top + 1))
        limit = max(below[top], beside[top])
        for s in prange(n):
            xs, ys, es = stations[s, 0], stations[s, 1], stations[s, 2]
            marks = np.zeros((nz + 1, ny + 1, nx + 1), np.uint8)
            for k in range(nz):
                z = es - 0.5 * (zn[k] + zn[k + 1])
                hz2 = 0.25 * (zn[k] - zn[k + 1]) ** 2
                for j in range(ny):
                    y = 0.5 * (yn[j] + yn[j + 1]) - ys
                    hy2 = 0.25 * (yn[j + 1] - yn[j]) ** 2
                    for i in range(nx):
                        if not active[k, j, i]:
                            continue
                        x = 0.5 * (xn[i] + xn[i + 1]) - xs
                        h2 = 0.25 * (xn[i + 1] - xn[i]) ** 2 + hy2 + hz2
                        ch2 = x * x + y * y
                        r2 = ch2 + z * z
                        is_beside = 4.0 * ch2 >= r2
                        d2 = ch2 if is_beside else r2
                        lim = beside if is_beside else below
                        if h2 > lim[top] * d2:
                            res[s, 2] += 1
                            for a in range(2):
                                for b in range(2):
                                    for e in range(2):
                                        marks[k + a, j + b, i + e] = 1
                            continue
                        order = top
                        for o in range(top):
                            if h2 <= lim[o] * d2:
                                order = o
                                break
                        res[s, 3 + order] += 1
            for k in range(nz + 1):
                for j in range(ny + 1):
                    side = 0 if yn[j] - ys >= 0.0 else 1
                    i = 0
                    while i <= nx:
                        if marks[k, j, i] == 0:
                            i += 1
                            continue
                        b = i + 1
                        while b <= nx and marks[k, j, b]:
                            b += 1
                        run = b - i
                        pairs = run // (2 * lanes_w)
                        rest = run - pairs * 2 * lanes_w
                        res[s, side] += pairs * 2 * lanes_w + (rest + lanes_w - 1) // lanes_w * lanes_w
                        i = b
        return res
    return count


# --- timing --------------------------------------------------------------------------------------

def median(values):
    return float(np.median(values))


def peak_rate(threads: int):
    """G multiply-adds/s of build/bench/peak_rate on ``threads`` threads (float32 lanes), or None."""
    program = ROOT / "build" / "bench" / "peak_rate"
    if not os.access(program, os.X_OK):
        return None, None
    line = subprocess.run([str(program), "--threads", str(threads), "--seconds", "2"], check=True,
                          capture_output=True, text=True).stdout
    found = re.search(r"width (\w+) tile \S+ .* rate ([0-9.]+) G", line)
    return found.group(1), float(found.group(2))


def cli_forward(folder: Path, mesh, model, stations, threads: int):
    """Seconds of the whole process ``./gravity-forward forward`` and the data it wrote."""
    mesh_path, model_path = folder / "mesh.msh", folder / "model.den"
    stations_path, out = folder / "stations.obs", folder / "predicted.obs"
    if not mesh_path.exists():
        sv.write_tensor_mesh(mesh_path, mesh)
        sv.write_tensor_model(model_path, mesh, model)
        sv.write_observations(stations_path, stations)
    if out.exists():
        out.unlink()
    command = [str(ROOT / "gravity-forward"), "forward", "--mesh", str(mesh_path), "--model", str(model_path),
               "--stations", str(stations_path), "--out", str(out), "--threads", str(threads)]
    t0 = time.perf_counter()
    run = subprocess.run(command, capture_output=True, text=True)
    seconds = time.perf_counter() - t0
    if run.returncode:
        raise RuntimeError(f"{' '.join(command)} failed: {run.stderr.strip()}")
    # The forward product's own time, as the command prints it at the end of its line.
    product = re.search(r"\(([0-9.]+) s\)\s*$", run.stdout.strip())
    return seconds, sv.read_stations(out).data, float(product.group(1)) if product else None


def run_case(name, sizes, args, threads):
    mesh, active, model, stations, _ = padded_case(*sizes)
    n_active = int(active.sum())
    print(f"\n== {name}: {len(stations)} stations over {mesh.nx} x {mesh.ny} x {mesh.nz} = {mesh.n_cells:,} cells "
          f"({n_active:,} active), {threads} threads; {mesh.describe()}", flush=True)
    op = sv.SurveyOperator(mesh, stations, active=active)
    forward, transposed = reference_sums(threads)
    xn, yn, zn = mesh.x_edges, mesh.y_edges, mesh.elevation_edges
    k0 = int(np.argmax(active.reshape(mesh.nz, -1).any(axis=1)))   # the first layer with ground
    act8 = active.astype(np.uint8)
    rng = np.random.default_rng(3)
    data_in = rng.normal(size=len(stations))
    ones = np.zeros(len(stations))
    t0 = time.perf_counter()
    forward(xn, yn, zn, k0, act8, model, stations[:1], SCALE)
    transposed(xn, yn, zn, k0, act8, data_in[:1], False, stations[:1], SCALE, 1)
    print(f"reference compiled in {time.perf_counter() - t0:.1f} s (not timed below)", flush=True)

    # Agreement first, on a subset of the stations: the package's three products against the reference.
    pick = np.sort(np.random.default_rng(5).choice(len(stations), min(len(stations), 300), replace=False))
    sub, w = stations[pick], data_in[pick]
    op_sub = sv.SurveyOperator(mesh, sub, active=active)
    d_ref = forward(xn, yn, zn, k0, act8, model, sub, SCALE)
    peak = np.abs(d_ref).max()
    agree_f = np.abs(op_sub.forward(model, threads=threads) - d_ref).max() / peak
    a_ref = transposed(xn, yn, zn, k0, act8, w, False, sub, SCALE, threads)
    agree_a = np.abs(op_sub.adjoint(w, threads=threads) - a_ref).max() / np.abs(a_ref).max()
    g_ref = transposed(xn, yn, zn, k0, act8, w, True, sub, SCALE, threads)
    agree_g = np.abs(op_sub.sensitivity_diagonal(threads=threads) - g_ref).max() / np.abs(g_ref).max()
    print(f"agreement with the reference at {len(pick)} of the stations, of its peak: forward {agree_f:.1e}, "
          f"adjoint {agree_a:.1e}, diagonal {agree_g:.1e}", flush=True)
    if max(agree_f, agree_a, agree_g) > 1e-9:
        raise SystemExit("the package and the reference disagree: nothing timed")
    if not args.no_cli:   # the wrapper builds its libraries on a first run: not timed
        subprocess.run([str(ROOT / "gravity-forward"), "--help"], check=True, capture_output=True)

    times = {key: [] for key in ("pf", "pa", "pg", "rf", "ra", "rg", "cli", "cli_product")}
    folder = Path(tempfile.mkdtemp(prefix="stations_reference_"))
    try:
        for rep in range(args.repeat):
            t = time.perf_counter(); op.forward(model, threads=threads); times["pf"].append(time.perf_counter() - t)
            t = time.perf_counter(); forward(xn, yn, zn, k0, act8, model, stations, SCALE)
            times["rf"].append(time.perf_counter() - t)
            t = time.perf_counter(); op.adjoint(data_in, threads=threads); times["pa"].append(time.perf_counter() - t)
            t = time.perf_counter(); transposed(xn, yn, zn, k0, act8, data_in, False, stations, SCALE, threads)
            times["ra"].append(time.perf_counter() - t)
            t = time.perf_counter(); op.sensitivity_diagonal(threads=threads)
            times["pg"].append(time.perf_counter() - t)
            t = time.perf_counter(); transposed(xn, yn, zn, k0, act8, ones, True, stations, SCALE, threads)
            times["rg"].append(time.perf_counter() - t)
            if not args.no_cli:
                seconds, d_cli, product = cli_forward(folder, mesh, np.where(active, model, np.nan), stations,
                                                      threads)
                times["cli"].append(seconds)
                if product is not None:
                    times["cli_product"].append(product)
                if rep == 0:
                    d_pkg = op.forward(model, threads=threads)
                    print(f"command line's data against the Python forward: "
                          f"{np.abs(d_cli - d_pkg).max() / np.abs(d_pkg).max():.1e} of the peak (the model "
                          "file's text rounding included)", flush=True)
            print(f"  round {rep + 1}: package forward {times['pf'][-1]:.2f} s, reference {times['rf'][-1]:.2f} s"
                  + (f", command line {times['cli'][-1]:.2f} s" if times["cli"] else "")
                  + (f" (its forward product {times['cli_product'][-1]:.2f} s, start-up, reading and writing "
                     f"{times['cli'][-1] - times['cli_product'][-1]:.2f} s)" if times["cli_product"] else ""),
                  flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    m = {k: median(v) for k, v in times.items() if v}
    print(f"{'':<12}{'package':>10}{'reference':>11}{'reference / package':>21}")
    for label, p, r in (("forward", "pf", "rf"), ("adjoint", "pa", "ra"), ("diagonal", "pg", "rg")):
        print(f"{label:<12}{m[p]:9.2f}s{m[r]:10.2f}s{m[r] / m[p]:20.2f}x")
    if "cli" in m:
        print(f"{'CLI forward':<12}{m['cli']:9.2f}s{m['rf']:10.2f}s{m['rf'] / m['cli']:20.2f}x"
              "   (the whole ./gravity-forward forward process)")
    print(f"package adjoint / forward {m['pa'] / m['pf']:.2f}, diagonal / forward {m['pg'] / m['pf']:.2f}")
    return mesh, active, stations, m


def count_flops(mesh, active, stations, seconds, threads, width_rate, one_core):
    c = engine_constants()
    width, rate = width_rate
    lanes_w = {"avx512": 8, "avx2": 4, "sse2": 2}.get(width or "avx512", 8)
    count = count_kernel()
    t0 = time.perf_counter()
    res = count(mesh.x_edges, mesh.y_edges, mesh.elevation_edges, active.astype(np.uint8), stations,
                c["below"], c["beside"], c["top_order"], lanes_w).sum(axis=0)
    lanes_pos, lanes_neg, near = res[0], res[1], res[2]
    far = res[3:]
    f_pos, slow_pos, other_pos = corner_ops(c, False)
    f_neg, slow_neg, other_neg = corner_ops(c, True)
    corner_flops = lanes_pos * f_pos + lanes_neg * f_neg
    slow = lanes_pos * slow_pos + lanes_neg * slow_neg
    other = lanes_pos * other_pos + lanes_neg * other_neg
    near_flops = 10 * near                              # 7 differences, the scale, model and sum
    far_flops = sum(far[o] * far_ops(o) for o in range(far.size))
    total = corner_flops + near_flops + far_flops
    nodes = (mesh.nx + 1) * (mesh.ny + 1) * (mesh.nz + 1) * len(stations)
    print(f"\nthe engine's arithmetic in this forward (counted in {time.perf_counter() - t0:.1f} s): "
          f"{(lanes_pos + lanes_neg) / 1e9:.2f} G corner-term lanes ({(lanes_pos + lanes_neg) / nodes:.1%} of "
          f"all nodes), {near / 1e9:.2f} G near cells, far cells by order "
          + ", ".join(f"{o}: {far[o] / 1e9:.2f} G" for o in range(far.size)))
    print(f"  per corner lane: {f_pos} flops (y >= 0; {f_neg} for y < 0), {slow_pos}-{slow_neg} of them "
          f"divides and square roots, and {other_pos} other vector operations (blends, compares, max, "
          f"exponent bits); far cell {far_ops(0)}-{far_ops(far.size - 1)} flops, scalar")
    print(f"  total {total / 1e9:.1f} G flops ({corner_flops / total:.0%} in corner terms), of which "
          f"{slow / 1e9:.2f} G divides and square roots; {other / 1e9:.1f} G other vector operations")
    achieved = total / seconds
    if rate is None or one_core is None:
        print(f"  {achieved / 1e9:.1f} GFLOP/s (build/bench/peak_rate not built: no share of the peak)")
        return
    print(f"  {achieved / 1e9:.1f} GFLOP/s over the package forward's {seconds:.2f} s; the float64 multiply-add "
          f"peak of build/bench/peak_rate ({width}, this run): {one_core:.0f} GFLOP/s on one thread, so "
          f"{one_core * threads:.0f} on {threads} free cores: share {achieved / (one_core * threads * 1e9):.1%}; "
          f"{rate:.0f} GFLOP/s measured on {threads} threads at this load: share {achieved / (rate * 1e9):.1%}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--case", choices=("big", "small", "both"), default="both")
    p.add_argument("--quick", action="store_true", help="small meshes, one round: a smoke run of seconds")
    p.add_argument("--repeat", type=int, default=None, help="rounds (default 3, 1 with --quick)")
    p.add_argument("--threads", type=int, default=None)
    p.add_argument("--no-cli", action="store_true", help="leave out the command-line process")
    p.add_argument("--no-count", action="store_true", help="leave out the engine's flop count")
    args = p.parse_args()
    args.repeat = args.repeat or (1 if args.quick else 2)
    threads = thread_count(args.threads)
    try:
        import numba  # noqa: F401
    except ImportError:
        raise SystemExit("numba is needed for the reference (apt-get install python3-numba)")
    load = os.getloadavg()
    print(f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; {os.cpu_count()} cores; threads {threads}")
    names = ("big", "small") if args.case == "both" else (args.case,)
    for name in names:
        mesh, active, stations, m = run_case(name, (QUICK if args.quick else CASES)[name], args, threads)
        if not args.no_count:
            count_flops(mesh, active, stations, m["pf"], threads, peak_rate(threads), peak_rate(1)[1])
    load = os.getloadavg()
    print(f"\nload average at the end {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")


if __name__ == "__main__":
    main()
