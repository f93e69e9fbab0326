#!/usr/bin/python3
"""Relative error of the library's single-precision corner term and cell
response against a 40-digit evaluation of the same formula at the same float
inputs, as the corner or cell moves away from the observation point.

  /usr/bin/python3 tools/plot_corner_error.py <libgravity_forward.so> [docs/corner_error.png]

Corner term: gbox1 from the point (0, 0, -1.5) at the corner (d, 0.5, 0.5)
and at (d, d, 0.5). Cell response: gbox5_va(i, 0, 0) and gbox5_va(i, i, 0)
for unit cells at height 1, whose reference is the eight-corner sum of the
exact corner terms at the same float bounds. Prints the figures and writes
the plot.
"""
import ctypes
import struct
import sys

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import mpmath as mp

mp.mp.dps = 40


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def exact_corner(x0, y0, z0, xc, yc, zc):
    X, Y, Z = mp.mpf(x0) - mp.mpf(xc), mp.mpf(y0) - mp.mpf(yc), mp.mpf(z0) - mp.mpf(zc)
    R = mp.sqrt(X * X + Y * Y + Z * Z)
    t = Z * mp.atan(X * Y / (Z * R)) if Z != 0 else mp.mpf(0)
    return mp.mpf("0.00667") * (t - X * mp.log(abs(R + Y)) - Y * mp.log(abs(R + X)))


def bound(c, size, sign):
    return f32(c + sign * size * 0.5)  # double sum of float values, rounded once


def exact_cell(i, j, k):
    z0 = f32(-1.0 - 0.5)
    xc, yc, zc = f32(i * 1.0), f32(j * 1.0), f32(k * 1.0)
    x2, x1 = bound(xc, 1.0, 1), bound(xc, 1.0, -1)
    y2, y1 = bound(yc, 1.0, 1), bound(yc, 1.0, -1)
    z2, z1 = bound(zc, 1.0, 1), bound(zc, 1.0, -1)
    total = mp.mpf(0)
    for (xb, sx) in ((x2, 1), (x1, -1)):
        for (yb, sy) in ((y2, 1), (y1, -1)):
            for (zb, sz) in ((z2, 1), (z1, -1)):
                total += sx * sy * sz * exact_corner(0.0, 0.0, z0, xb, yb, zb)
    return total


def rel(approx, exact):
    if exact == 0:
        return float("nan")
    return max(float(abs((mp.mpf(approx) - exact) / exact)), 1e-9)


def main():
    lib = ctypes.CDLL(sys.argv[1])
    out = sys.argv[2] if len(sys.argv) > 2 else "docs/corner_error.png"
    lib.gbox1.restype = ctypes.c_float
    lib.gbox1.argtypes = [ctypes.c_float] * 6
    lib.gbox5_va.restype = ctypes.c_float
    lib.gbox5_va.argtypes = [ctypes.c_int] * 6 + [ctypes.c_float] * 4

    offsets = sorted({int(round(10 ** (e / 8))) for e in range(0, 8 * 4 - 3)})  # 1 .. ~4000
    series = {}
    for name, corner in (("corner (d, 0.5, 0.5)", lambda d: (d, 0.5, 0.5)),
                         ("corner (d, d, 0.5)", lambda d: (d, d, 0.5))):
        pts = []
        for d in offsets:
            xc, yc, zc = (f32(v) for v in corner(float(d)))
            got = lib.gbox1(0.0, 0.0, -1.5, xc, yc, zc)
            pts.append((d, rel(got, exact_corner(0.0, 0.0, f32(-1.5), xc, yc, zc))))
        series[name] = pts
    for name, cell in (("cell response (i, 0, 0)", lambda i: (i, 0, 0)),
                       ("cell response (i, i, 0)", lambda i: (i, i, 0))):
        pts = []
        for i in offsets:
            if i > 2000:
                continue
            a, b, c = cell(i)
            got = lib.gbox5_va(a, b, c, 1, 1, 1, 1.0, 1.0, 1.0, 1.0)
            pts.append((i, rel(got, exact_cell(a, b, c))))
        series[name] = pts

    for name, pts in series.items():
        print(name)
        for d, r in pts:
            print(f"  offset {d:6d}  relative error {r:.3g}")

    plt.figure(figsize=(7.5, 4.8))
    for name, pts in series.items():
        plt.loglog([p[0] for p in pts], [p[1] for p in pts], marker="o", ms=3, label=name)
    plt.axhline(2.0 ** -24, color="grey", ls="--", lw=0.8, label="half an ulp of float (2^-24)")
    plt.axhline(1.0, color="black", ls=":", lw=0.8, label="no correct digit")
    plt.xlabel("offset from the observation point (cell sizes)")
    plt.ylabel("relative error against 40-digit evaluation")
    plt.title("Single-precision corner term and cell response, unit cells, height 1")
    plt.legend(fontsize=8)
    plt.grid(True, which="both", alpha=0.3)
    plt.tight_layout()
    plt.savefig(out, dpi=110)
    print("wrote", out)


if __name__ == "__main__":
    main()
