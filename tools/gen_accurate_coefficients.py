#!/usr/bin/env python3
"""Generates src/ext/accurate_coefficients.inc: the far-field expansion of the
vertical attraction of a rectangular cell, and the switch points between its
orders.

Far field. With the cell's centre at c = (x, y, z) from the point (z its depth
below the point, r = |c|), half sizes a, b, c_ and volume V, the attraction at
unit density is the integral over the cell of w_z/|w|^3. Taylor's theorem
about the centre, integrated over the symmetric cell, keeps only even orders:

    g / V = sum_n sum_{p+q+s=n} a^2p b^2q c_^2s / ((2p+1)!(2q+1)!(2s+1)!)
                                 * d^2p/dx^2p d^2q/dy^2q d^2s/dz^2s (z/r^3).

Each derivative is z P_pqs(x^2, y^2, z^2) / r^(4n+3) with P_pqs a homogeneous
integer polynomial of degree n, so with u = x^2/r^2, v = y^2/r^2, w = z^2/r^2

    g / V = (z/r^3) sum_n r^(-2n) Q_n(u, v, w),
    Q_n = sum_{p+q+s=n} a^2p b^2q c_^2s P_pqs(u, v, w) / ((2p+1)!(2q+1)!(2s+1)!).

The table below lists P_pqs / ((2p+1)!(2q+1)!(2s+1)!) by monomial, each the
double nearest the exact rational (computed here in exact arithmetic).

Switch points. Grouped by total degree m in the cell coordinates, the series
is the harmonic (Legendre) expansion of the field; odd degrees vanish on the
symmetric cell. With h the half diagonal, every source point u lies within h
of the centre. The degree-m part of 1/|c - u| is (u.grad)^m (1/r) / m! up to
sign, and its k-th derivative along z is bounded by (m+k)!/m! |u|^m / r^(m+k+1):
the n-th derivative of 1/r is a symmetric n-linear form, whose norm in
Euclidean space equals its largest value along one direction (Banach),
n! max|P_n| / r^(n+1) = n! / r^(n+1). So the degree-m part of the field is at
most (m+1) h^m / r^(m+2) per unit volume, and its vertical slope at most
(m+1)(m+2) h^m / r_h^(m+3) along the segment from the centre plane, on which
the field of the symmetric cell vanishes (r_h = sqrt(x^2 + y^2)). The exact
value is at least V z / (r + h)^3, the whole cell lying below the point. Truncating after order n = N
therefore leaves a relative error of at most

  below (r_h < r/2):  B(rho)   = (2/sqrt3)(1+rho)^3 sum_{m>=2N+2} (m+1) rho^m,      rho = h/r
  beside (r_h >= r/2): A(sigma) = (2+sigma)^3 sum_{m>=2N+2} (m+1)(m+2) sigma^m,     sigma = h/r_h

and the orders are switched where these reach 2^-30 (the rounding to float
then stays below 0.52 ulp). The thresholds are given on rho^2 and sigma^2,
rounded down.

    /usr/bin/python3 tools/gen_accurate_coefficients.py > src/ext/accurate_coefficients.inc
"""

import sys
from fractions import Fraction
from math import factorial

import mpmath as mp

MAX_ORDER = 6          # highest n kept
GAUSS_POINTS = 8       # Gauss-Legendre rule across the thickness of flat cells
TARGET = mp.mpf(2) ** -30


def derivative(poly, e, axis):
    """d/d(axis) of poly / r^e, as (poly', e + 2)."""
    out = {}
    def add(key, val):
        if val:
            out[key] = out.get(key, 0) + val
    for (i, j, k), c in poly.items():
        exps = [i, j, k]
        if exps[axis]:
            d = list(exps)
            d[axis] -= 1
            # (dP) * r^2
            for sq in range(3):
                t = list(d)
                t[sq] += 2
                add(tuple(t), c * exps[axis])
        t = list(exps)
        t[axis] += 1
        add(tuple(t), -e * c)
    return {k: v for k, v in out.items() if v}, e + 2


def derivatives(max_order):
    cache = {(0, 0, 0): ({(0, 0, 1): Fraction(1)}, 3)}
    for total in range(1, 2 * max_order + 1):
        for a in range(total + 1):
            for b in range(total - a + 1):
                g = total - a - b
                key = (a, b, g)
                if a:
                    src, axis = (a - 1, b, g), 0
                elif b:
                    src, axis = (a, b - 1, g), 1
                else:
                    src, axis = (a, b, g - 1), 2
                cache[key] = derivative(*cache[src], axis)
    return cache


def coefficient_rows():
    cache = derivatives(MAX_ORDER)
    rows = []
    for n in range(MAX_ORDER + 1):
        for p in range(n + 1):
            for q in range(n - p + 1):
                s = n - p - q
                poly, e = cache[(2 * p, 2 * q, 2 * s)]
                assert e == 4 * n + 3
                denom = factorial(2 * p + 1) * factorial(2 * q + 1) * factorial(2 * s + 1)
                for (i, j, k), c in sorted(poly.items()):
                    assert i % 2 == 0 and j % 2 == 0 and k % 2 == 1 and i + j + k == 2 * n + 1
                    rows.append((p, q, s, i // 2, j // 2, (k - 1) // 2, Fraction(c) / denom))
    return rows


def tail(weight, x, start):
    total, m = mp.mpf(0), start
    while True:
        t = weight(m) * x ** m
        total += t
        if t < mp.mpf(10) ** -60 * total:
            return total
        m += 1


def bound_below(n, rho):
    return 2 / mp.sqrt(3) * (1 + rho) ** 3 * tail(lambda m: m + 1, rho, 2 * n + 2)


def bound_beside(n, sigma):
    return (2 + sigma) ** 3 * tail(lambda m: (m + 1) * (m + 2), sigma, 2 * n + 2)


def threshold(bound, n):
    lo, hi = mp.mpf(0), mp.mpf("0.9")
    for _ in range(200):
        mid = (lo + hi) / 2
        if bound(n, mid) <= TARGET:
            lo = mid
        else:
            hi = mid
    value = float(lo * lo)
    while mp.mpf(value) > lo * lo:
        value = float(mp.mpf(value) * (1 - mp.mpf(2) ** -52))
    return value


def gauss_legendre(n):
    """Nodes (ascending) and weights of the n-point rule, by Newton's method on
    P_n at 50 digits."""
    nodes, weights = [], []
    for i in range(1, n + 1):
        x = mp.cos(mp.pi * (i - mp.mpf(1) / 4) / (n + mp.mpf(1) / 2))
        for _ in range(100):
            p0, p1 = mp.mpf(1), x
            for m in range(2, n + 1):
                p0, p1 = p1, ((2 * m - 1) * x * p1 - (m - 1) * p0) / m
            dp = n * (x * p1 - p0) / (x * x - 1)
            step = p1 / dp
            x -= step
            if abs(step) < mp.mpf(10) ** -45:
                break
        nodes.append(x)
        weights.append(2 / ((1 - x * x) * dp * dp))
    order = sorted(range(n), key=lambda i: nodes[i])
    return [nodes[i] for i in order], [weights[i] for i in order]


def main(out):
    mp.mp.dps = 50
    rows = coefficient_rows()
    out.write("// Generated by tools/gen_accurate_coefficients.py; do not edit.\n")
    out.write("// Far-field expansion of the cell attraction and its switch points;\n")
    out.write("// the method and the error bound are described in that script.\n\n")
    out.write(f"#define GF_ACCURATE_MAX_ORDER {MAX_ORDER}\n\n")
    out.write("// Largest rho^2 = h^2/r^2 (cell below the point) and sigma^2 = h^2/r_h^2\n")
    out.write("// (cell beside it) at which orders 0..n keep the relative error under 2^-30.\n")
    out.write("static const double kBelowLimit[GF_ACCURATE_MAX_ORDER + 1] = {\n")
    for n in range(MAX_ORDER + 1):
        out.write(f"    {threshold(bound_below, n)!r},\n")
    out.write("};\nstatic const double kBesideLimit[GF_ACCURATE_MAX_ORDER + 1] = {\n")
    for n in range(MAX_ORDER + 1):
        out.write(f"    {threshold(bound_beside, n)!r},\n")
    out.write("};\n\n")
    nodes, weights = gauss_legendre(GAUSS_POINTS)
    out.write(f"// {GAUSS_POINTS}-point Gauss-Legendre rule on [-1, 1] (nodes, weights), for\n")
    out.write("// the near-field integrals across flat cells and across needles.\n")
    out.write(f"#define GF_ACCURATE_GAUSS_POINTS {GAUSS_POINTS}\n")
    out.write("static const double kGaussNode[GF_ACCURATE_GAUSS_POINTS] = {\n")
    for x in nodes:
        out.write(f"    {float(x)!r},\n")
    out.write("};\nstatic const double kGaussWeight[GF_ACCURATE_GAUSS_POINTS] = {\n")
    for w in weights:
        out.write(f"    {float(w)!r},\n")
    out.write("};\n\n")
    out.write("#ifdef GF_ACCURATE_EXPANSION_TERMS\n")
    out.write("// {p, q, s, alpha, beta, gamma, c}: P_pqs has the term c * u^alpha v^beta w^gamma,\n")
    out.write("// already divided by (2p+1)!(2q+1)!(2s+1)!.\n")
    out.write("struct ExpansionTerm { int p, q, s, alpha, beta, gamma; double c; };\n")
    out.write("static const ExpansionTerm kExpansionTerms[] = {\n")
    for p, q, s, a, b, g, c in rows:
        out.write(f"    {{{p}, {q}, {s}, {a}, {b}, {g}, {float(c)!r}}},\n")
    out.write("};\n#endif\n")


if __name__ == "__main__":
    main(sys.stdout)
