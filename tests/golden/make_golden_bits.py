"""Writes golden_bits.txt: the result bits of a fixed workload over all nine
exports, evaluated independently of the library.

Independent evaluation: every single-precision operation is a numpy float32
operation (IEEE 754, rounded to nearest after each operation, no fused
multiply-add), in the order and grouping of the library's definitions; the
two double-precision steps (the scaling by 0.00667 and the half-cell bounds
and observation depth) are numpy float64 operations rounded once to float32;
the logarithm and the arctangent are evaluated by mpmath at 120 bits and
rounded to nearest float32 (24 bits), which is the correctly rounded result,
since log and atan of a float other than 1 and 0 are never exactly halfway
between two floats. The library's own logarithm and arctangent are correctly
rounded too, so the bits must agree exactly; none of this code shares
anything with the library's.

Run with Debian's /usr/bin/python3 (numpy, mpmath):
    python3 tests/golden/make_golden_bits.py            # rewrite the file
    python3 tests/golden/make_golden_bits.py --check    # compare with it

File format, one case per line, all numbers decimal integers, floats as the
hexadecimal bits of their float32 value, '#' starts a comment:
    test_function <value> : <result>
    gbox1 <6 floats> : <result>          (and gbox2, gbox3, gbox4 likewise)
    gbox5_va <i> <j> <k> <nx> <ny> <nz> <dx> <dy> <dz> <height> : <result>
    forward_va <nx> <ny> <nz> <dx> <dy> <dz> <height> : <every table entry>
    getAij <row> <col> <nx> <ny> <nz> : <result>   (table: the forward_va line above)
    AplusS <nx> <ny> <nz> <model floats...> : <every data element>   (same table)
"""
import os
import random
import sys

import mpmath
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "golden_bits.txt")
F = np.float32
D = np.float64
SCALE = D(0.00667)  # the double nearest 0.00667
HALF = D(0.5)
TINY = 2.0 ** -126

mpmath.mp.prec = 120


def to_float32(v):
    """The float32 nearest to the mpmath value v (ties cannot occur here)."""
    if v == 0:
        return F(0.0)
    assert abs(v) >= TINY, "a subnormal result would need its own rounding"
    with mpmath.workprec(24):
        r = +v  # rounds to 24 bits, to nearest
    return F(float(r))


_cache = {}


def cr(name, x):
    """Correctly rounded float32 log or atan of the float32 x."""
    key = (name, x.tobytes())
    if key in _cache:
        return _cache[key]
    xf = float(x)
    if np.isnan(x):
        r = F(np.nan)
    elif name == "log":
        if xf < 0:
            r = F(np.nan)
        elif xf == 0:
            r = F(-np.inf)
        elif np.isinf(x):
            r = F(np.inf)
        elif xf == 1:
            r = F(0.0)
        else:
            r = to_float32(mpmath.log(mpmath.mpf(xf)))
    else:
        if np.isinf(x):
            r = to_float32(mpmath.pi / 2) * F(1 if xf > 0 else -1)
        elif xf == 0:
            r = x
        elif abs(xf) < TINY:
            r = x  # atan(x) = x - x^3/3: rounds to x itself
        else:
            r = to_float32(mpmath.atan(mpmath.mpf(xf)))
    _cache[key] = r
    return r


def vec(name, a):
    a = np.asarray(a, dtype=F)
    return np.array([cr(name, x) for x in a.ravel()], dtype=F).reshape(a.shape)


# The prism arithmetic, on float32 arrays, in the library's order.
def corner_term(x0, y0, z0, xc, yc, zc):
    x = F(x0) - F(xc)
    y = F(y0) - F(yc)
    z = F(z0) - F(zc)
    r = np.sqrt((x * x + y * y) + z * z)
    a = (-x) * vec("log", np.abs(r + y))
    b = a - y * vec("log", np.abs(r + x))
    q = (x * y) / (z * r)
    t = z * vec("atan", q)
    s = t + b
    return (np.asarray(s, dtype=D) * SCALE).astype(F)


def edge_difference(x0, y0, z0, x1, x2, yc, zc):
    return corner_term(x0, y0, z0, x2, yc, zc) - corner_term(x0, y0, z0, x1, yc, zc)


def face_difference(x0, y0, z0, x1, x2, y1, y2, zc):
    return (edge_difference(x0, y0, z0, x1, x2, y2, zc)
            - edge_difference(x0, y0, z0, x1, x2, y1, zc))


def prism_attraction(x0, y0, z0, x2, x1, y2, y1, z2, z1):
    return (face_difference(x0, y0, z0, x1, x2, y1, y2, z2)
            - face_difference(x0, y0, z0, x1, x2, y1, y2, z1))


def upper(c, size):
    return (np.asarray(c, dtype=D) + D(size) * HALF).astype(F)


def lower(c, size):
    return (np.asarray(c, dtype=D) - D(size) * HALF).astype(F)


def cell_response(i, j, k, dx, dy, dz, height):
    dx, dy, dz, height = F(dx), F(dy), F(dz), F(height)
    z0 = F(D(-height) - D(dz) * HALF)
    xc = np.asarray(i).astype(F) * dx
    yc = np.asarray(j).astype(F) * dy
    zc = np.asarray(k).astype(F) * dz
    zero = np.zeros_like(xc)
    return prism_attraction(zero, zero, z0, upper(xc, dx), lower(xc, dx), upper(yc, dy),
                            lower(yc, dy), upper(zc, dz), lower(zc, dz))


def kernel_table(nx, ny, nz, dx, dy, dz, height):
    i, j, k = np.meshgrid(np.arange(1 - nx, nx), np.arange(1 - ny, ny), np.arange(nz),
                          indexing="ij")
    return cell_response(i.ravel(), j.ravel(), k.ravel(), dx, dy, dz, height)


def lookup_index(row, col, nx, ny, nz):
    cz, rest = col // (nx * ny), col % (nx * ny)
    cy, cx = rest // nx, rest % nx
    ox, oy = row % nx, row // nx
    return ((ox - cx + nx - 1) * (2 * ny - 1) + (oy - cy + ny - 1)) * nz + cz


def forward_product(table, model, nx, ny, nz):
    rows, cols = nx * ny, nx * ny * nz
    row = np.arange(rows)
    total = np.zeros(rows, dtype=F)  # each row's sum starts at +0.0
    for col in range(cols):
        p = model[col] * table[lookup_index(row, col, nx, ny, nz)]
        total = p + total
    return total


# The workload.
def hexf(v):
    return "%08x" % int(np.asarray(v, dtype=F).view(np.uint32))


def line(name, args, results):
    return " ".join([name] + [str(a) if isinstance(a, int) else hexf(a) for a in args]
                    + [":"] + [hexf(r) for r in np.atleast_1d(results)])


def workload():
    rng = random.Random(20261218)
    out = ["# Result bits of all nine exports on a fixed workload, written by",
           "# make_golden_bits.py (independent float32 evaluation, mpmath logarithm and",
           "# arctangent); checked by test_golden_bits on every test run."]

    for v in [21, 0, -5, 1073741823, 1073741824, 2147483647, -1073741825, -2147483648]:
        out.append("test_function %d : %d" % (v, (2 * v + 2**31) % 2**32 - 2**31))

    corners = [
        (0, 0, 0, 1, 1, 1), (1, 1, 1, 0, 0, 0), (0, 0, 0, 1, 2, 3), (0, 0, 0, 1, 2, -3),
        (0, 0, -1.5, 0.5, 0.5, 0.5), (0, 0, 0, 1, 2, 0), (0, 0, 0, 0, 0, 1),
        (0, 0, 0, 0, 1, 0), (0, 0, 0, 0, 0, 0), (0, 0, 0, 0.001, 4096, 0.001),
        (0, 0, 0, -0.001, 4096, 0.001), (0, 0, 0, 4096, 0.001, 0.001),
    ]
    corners += [tuple(rng.uniform(-20, 20) for _ in range(6)) for _ in range(40)]
    for c in corners:
        c = [F(v) for v in c]
        out.append(line("gbox1", c, corner_term(*c)))

    cube = (0.5, -0.5, 0.5, -0.5, 0.5, -0.5)  # x2, x1, y2, y1, z2, z1
    points = [(0, 0, -1.5), (0, 0, 1.5), (2, 0.3, -1.5), (2, 0.3, 0.2), (0, 0, -0.5)]
    points += [tuple(rng.uniform(-5, 5) for _ in range(3)) for _ in range(10)]
    for p in points:
        p = [F(v) for v in p]
        x2, x1, y2, y1, z2, z1 = [F(v) for v in cube]
        yc, zc = F(rng.uniform(-1, 1)), F(rng.uniform(-1, 1))
        out.append(line("gbox2", p + [x1, x2, yc, zc], edge_difference(*p, x1, x2, yc, zc)))
        out.append(line("gbox3", p + [x1, x2, y1, y2, zc],
                        face_difference(*p, x1, x2, y1, y2, zc)))
        out.append(line("gbox4", p + [x2, x1, y2, y1, z2, z1],
                        prism_attraction(*p, x2, x1, y2, y1, z2, z1)))
    far = [F(v) for v in (0, 0, -1.5, 10.5, 9.5, 0.5, -0.5, 0.5, -0.5)]
    out.append(line("gbox4", far, prism_attraction(*far)))

    cells = [(0, 0, 0, 1, 1, 1, 1), (0, 0, 1, 1, 1, 1, 1), (1, 0, 0, 1, 1, 1, 1),
             (-1, 0, 0, 1, 1, 1, 1), (2, -3, 1, 1, 1, 1, 1), (0, 0, 0, 1, 1, 1, 0),
             (0, 0, 0, 10, 10, 10, 10), (0, 0, 0, 2, 1, 0.5, 1), (0, 0, -1, 1, 1, 1, 1),
             (0, 0, 0, 1, 1, 1, -0.5), (10, 0, 0, 1, 1, 1, 1), (-10, 0, 0, 1, 1, 1, 1),
             (3072, 0, 0, 1, 1, 1, 1), (-3072, 0, 0, 1, 1, 1, 1), (7, -5, 3, 0.1, 0.1, 0.1, 0.25)]
    for i, j, k, dx, dy, dz, h in cells:
        g = [F(dx), F(dy), F(dz), F(h)]
        out.append(line("gbox5_va", [i, j, k, 5, 6, 7] + g, cell_response(i, j, k, *g)))

    meshes = [
        (1, 1, 1, 1, 1, 1, 0),
        (2, 2, 2, 10, 10, 10, 1),
        (3, 2, 2, 1, 1, 1, 1),
        (7, 5, 3, 0.1, 0.1, 0.1, 0.25),
        (6, 4, 3, 2, 1, 0.5, 0.5),
        (20, 3, 2, 1, 1, 1, 1),
        (70, 2, 2, 0.5, 0.5, 0.5, 3),
        (9, 2, 1, 1000, 1, 1, 1),
    ]
    for nx, ny, nz, dx, dy, dz, h in meshes:
        g = [F(dx), F(dy), F(dz), F(h)]
        table = kernel_table(nx, ny, nz, *g)
        out.append(line("forward_va", [nx, ny, nz] + g, table))
        rows, cols = nx * ny, nx * ny * nz
        for _ in range(6):
            row, col = rng.randrange(rows), rng.randrange(cols)
            out.append(line("getAij", [row, col, nx, ny, nz],
                            table[lookup_index(row, col, nx, ny, nz)]))
        # Models: small multiples of 1/8, with runs of zeros of both signs.
        model = np.array([((n * 7919) % 23 - 11) * 0.125 for n in range(cols)], dtype=F)
        zero = False
        for n in range(cols):
            if rng.random() < 0.15:
                zero = not zero
            if zero:
                model[n] = F(-0.0) if rng.random() < 0.5 else F(0.0)
        out.append(line("AplusS", [nx, ny, nz] + list(model),
                        forward_product(table, model, nx, ny, nz)))
    return "\n".join(out) + "\n"


def main():
    with np.errstate(all="ignore"):
        text = workload()
    if "--check" in sys.argv[1:]:
        with open(OUT) as f:
            if f.read() != text:
                print("golden_bits.txt is not what make_golden_bits.py now writes")
                return 1
        print("golden_bits.txt reproduced")
        return 0
    with open(OUT, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
