#!/usr/bin/python3
"""Computes the constant tables and polynomial cores of the library's
logarithm and arctangent (src/math/coefficients.inc).

Logarithm. A positive float x is written x = 2^e m with the float m in
[kLogLow, 2 kLogLow), kLogLow = 0x1.64p-1 (float bits 0x3F320000), by
integer arithmetic on the bit pattern: t = bits(x) - 0x3F320000, e = t >> 23
(arithmetic), m = float with bits 0x3F320000 + (t mod 2^23). The five bits
of t above the low 18 select one of 32 sub-intervals k of m, each 2^18 float
steps wide; kLogLow is chosen so that m = 1 lies in the middle of one of
them (k = 19, which straddles the binade boundary). With inv_k a double of at
most 28 significant bits close to the reciprocal of the centre of
sub-interval k,

    ln x = e ln2 + L_k + log1p(r),   r = m inv_k - 1,   L_k = -ln(inv_k),

and r is exact in double: m inv_k has at most 24 + 28 bits, and it lies
within 2^-6 of 1, so the subtraction is exact (Sterbenz). The sub-interval
that contains m = 1 gets inv = 1 and L = 0 exactly, so that ln x near x = 1
is log1p(r) alone, with no cancellation. Then |r| <= the bound printed with
kLogLowBits, and

    log1p(r) = r + r^2 Q(r),   Q(r) = (log1p(r) - r) / r^2.

Arctangent. For a = |x| (a float; huge values clamped to 2^100, whose atan
rounds like that of infinity), let g = a if a <= 1 and g = 1/a (float
division, correctly rounded) otherwise, k = nearest integer to 32 min(g,
31/32) and c = k/32. Then, with u = a, v = 1 (a <= 1) or u = 1, v = a
(a > 1),

    t = (u - c v) / (v + c u),   s = atan c + atan t,
    atan a = s (a <= 1),   atan a = pi/2 - s (a > 1).

c v and c u are exact (c has 5 bits), u - c v is exact (Sterbenz: c v lies
within a factor 2 of u, or c = 0), and |t| <= the bound printed with
kAtanPoly (largest at g = 1, c = 31/32: t = 1/63), so

    atan t = t + t w P(w),   w = t^2,   P(w) = (atan(sqrt w)/sqrt w - 1) / w.

Tables (32 entries each, two 512-bit register pairs): kLogInv[k] = inv_k,
kLogMinusLogInv[k] = the double nearest -ln inv_k, kAtanBase[k] = the
double nearest atan(k/32).

Polynomials: Chebyshev interpolation at 60-digit precision (mpmath.chebyfit),
within a small factor of the minimax polynomial for functions this smooth,
then every coefficient rounded to the nearest double. The printed error is
measured after that rounding, in 60-digit arithmetic, on a dense grid,
relative to the function the polynomial core stands for (log1p r, atan t).

Run:  /usr/bin/python3 tools/fit_coefficients.py > src/math/coefficients.inc
"""
import struct

import mpmath as mp

mp.mp.dps = 60

LOG_INDEX_BITS = 5
LOG_INDEX_SHIFT = 23 - LOG_INDEX_BITS
# 1.0 (bits 0x3F800000) in the middle of sub-interval 19, so that the
# mantissa range starts near sqrt(2)/2.
LOG_ONE_INTERVAL = 19
LOG_LOW_BITS = 0x3F800000 - (2 * LOG_ONE_INTERVAL + 1) * (1 << (LOG_INDEX_SHIFT - 1))
LOG_INV_BITS = 28
ATAN_STEPS = 32
LOG_DEGREE = 5
ATAN_DEGREE = 2


def float_of_bits(b):
    return struct.unpack("<f", struct.pack("<I", b))[0]


def round_to_bits(value, bits):
    """value rounded to `bits` significant bits (as an mpf)."""
    e = mp.floor(mp.log(abs(value), 2))
    scale = mp.mpf(2) ** (bits - 1 - e)
    return mp.nint(value * scale) / scale


def log_table():
    """(inv_k, L_k) for the 128 sub-intervals, and the largest |r|."""
    step = 1 << LOG_INDEX_SHIFT
    table = []
    max_r = mp.mpf(0)
    for k in range(1 << LOG_INDEX_BITS):
        lo_bits = LOG_LOW_BITS + k * step
        hi_bits = lo_bits + step - 1  # last float of the sub-interval
        m_lo = mp.mpf(float_of_bits(lo_bits))
        m_hi = mp.mpf(float_of_bits(hi_bits))
        if m_lo <= 1 <= m_hi:
            inv = mp.mpf(1)
        else:
            inv = round_to_bits(2 / (m_lo + m_hi), LOG_INV_BITS)
        assert float(inv) == inv
        table.append((float(inv), float(-mp.log(inv))))
        for m in (m_lo, m_hi):
            r = m * inv - 1
            # The product of a 24-bit m and inv must be exact in double.
            assert mp.mpf(float(m * inv)) == m * inv
            max_r = max(max_r, abs(r))
    return table, max_r


def atan_max_t():
    """Bound on |t| = |g - c| / (1 + g c) over g in [0, 1] (exactly atan's
    reduction for a <= 1; for a > 1 the same with g = 1/a, widened by the
    float rounding of 1/a)."""
    worst = mp.mpf(0)
    for k in range(ATAN_STEPS):
        c = mp.mpf(k) / ATAN_STEPS
        lo = max(mp.mpf(0), c - mp.mpf(1) / (2 * ATAN_STEPS))
        hi = mp.mpf(1) if k == ATAN_STEPS - 1 else c + mp.mpf(1) / (2 * ATAN_STEPS)
        for g in (lo, hi):
            worst = max(worst, abs(g - c) / (1 + g * c))
    return worst * (1 + mp.mpf(2) ** -20)


def q_log(r):
    if r == 0:
        return -mp.mpf(1) / 2
    return (mp.log1p(r) - r) / (r * r)


def p_atan(w):
    if w == 0:
        return -mp.mpf(1) / 3
    s = mp.sqrt(w)
    return (mp.atan(s) / s - 1) / w


def horner(doubles, x):
    acc = mp.mpf(0)
    for c in doubles:
        acc = acc * x + mp.mpf(c)
    return acc


def fit(f, lo, hi, degree):
    coeffs, _ = mp.chebyfit(f, [lo, hi], degree + 1, error=True)
    # chebyfit gives the highest power first; round each to double.
    return [float(c) for c in coeffs]


def log_core_error(doubles, bound):
    worst = mp.mpf(0)
    n = 4000
    for i in range(-n, n + 1):
        r = bound * mp.mpf(i) / n
        if r == 0:
            continue
        approx = r + r * r * horner(doubles, r)
        worst = max(worst, abs((approx - mp.log1p(r)) / mp.log1p(r)))
    return worst


def atan_core_error(doubles, bound):
    worst = mp.mpf(0)
    n = 4000
    for i in range(1, n + 1):
        t = bound * mp.mpf(i) / n
        approx = t + t * t * t * horner(doubles, t * t)
        worst = max(worst, abs((approx - mp.atan(t)) / mp.atan(t)))
    return worst


def emit_poly(name, doubles, worst, what):
    print(f"// {what}")
    print(f"// Horner order, highest power first; {len(doubles)} coefficients;")
    print(f"// relative error of the rounded polynomial core: {mp.nstr(worst, 3)}"
          f" (2^{mp.nstr(mp.log(worst, 2), 4)}).")
    print(f"constexpr double {name}[{len(doubles)}] = {{")
    for c in doubles:
        print(f"    {c.hex()},  // {c!r}")
    print("};")
    print()


def split_constant(name, value, bits, what):
    """value = hi + lo, hi with at most `bits` significant bits (so that an
    integer of up to 53 - bits bits times hi is exact), lo the double nearest
    the rest."""
    hi = float(round_to_bits(value, bits))
    lo = float(value - mp.mpf(hi))
    print(f"// {what}: hi has {bits} significant bits, lo = nearest double to the rest.")
    print(f"constexpr double {name}Hi = {hi.hex()};  // {hi!r}")
    print(f"constexpr double {name}Lo = {lo.hex()};  // {lo!r}")
    print()


def main():
    print("// Generated by tools/fit_coefficients.py; do not edit by hand.")
    print()
    ln2 = float(mp.log(2))
    print("// ln 2, nearest double.")
    print(f"constexpr double kLn2 = {ln2.hex()};  // {ln2!r}")
    print()

    table, max_r = log_table()
    bound_r = max_r * (1 + mp.mpf(2) ** -20)
    print("// Logarithm reduction: float bits of the lower end of the reduced")
    print("// mantissa range, and the sub-interval index (bits of t = bits(x) -")
    print("// kLogLowBits above kLogIndexShift, kLogIndexMask of them).")
    print(f"constexpr uint32_t kLogLowBits = 0x{LOG_LOW_BITS:08X}u;  "
          f"// {float_of_bits(LOG_LOW_BITS)!r}")
    print(f"constexpr int kLogIndexShift = {LOG_INDEX_SHIFT};")
    print(f"constexpr uint32_t kLogIndexMask = 0x{(1 << LOG_INDEX_BITS) - 1:X}u;")
    print(f"// Largest |r| = |m inv_k - 1| over all sub-intervals: {mp.nstr(max_r, 6)}"
          f" (2^{mp.nstr(mp.log(max_r, 2), 5)}).")
    print()
    print(f"// inv_k: the reciprocal of the centre of sub-interval k rounded to")
    print(f"// {LOG_INV_BITS} significant bits (1 for the sub-interval containing 1).")
    print(f"alignas(64) constexpr double kLogInv[{len(table)}] = {{")
    for k, (inv, _) in enumerate(table):
        print(f"    {inv.hex()},  // {k}")
    print("};")
    print("// L_k: the double nearest -ln(inv_k).")
    print(f"alignas(64) constexpr double kLogMinusLogInv[{len(table)}] = {{")
    for k, (_, l) in enumerate(table):
        print(f"    {l.hex()},  // {k}")
    print("};")
    print()

    print("// Arctangent reduction: breakpoints c = k/kAtanSteps, k <= kAtanSteps - 1")
    print("// (g is clamped to kAtanLastBreakpoint first); kAtanBase[k] = atan(c),")
    print("// nearest double.")
    print(f"constexpr float kAtanSteps = {ATAN_STEPS}.0f;")
    print(f"constexpr float kAtanLastBreakpoint = {(ATAN_STEPS - 1) / ATAN_STEPS!r}f;"
          f"  // {ATAN_STEPS - 1}/{ATAN_STEPS}")
    print(f"alignas(64) constexpr double kAtanBase[{ATAN_STEPS}] = {{")
    for k in range(ATAN_STEPS):
        d = float(mp.atan(mp.mpf(k) / ATAN_STEPS))
        print(f"    {d.hex()},  // atan({k}/{ATAN_STEPS})")
    print("};")
    print()
    split_constant("kPiOver2", mp.pi / 2, 53, "pi/2")

    q = fit(q_log, -bound_r, bound_r, LOG_DEGREE)
    emit_poly("kLogPoly", q, log_core_error(q, bound_r),
              f"Q(r) = (log1p(r) - r)/r^2 on [-{mp.nstr(bound_r, 6)}, {mp.nstr(bound_r, 6)}];"
              " log1p(r) = r + r^2 Q(r)")
    bound_t = atan_max_t()
    p = fit(p_atan, 0, bound_t * bound_t, ATAN_DEGREE)
    emit_poly("kAtanPoly", p, atan_core_error(p, bound_t),
              f"P(w) = (atan(sqrt(w))/sqrt(w) - 1)/w on [0, {mp.nstr(bound_t * bound_t, 6)}]"
              f" (|t| <= {mp.nstr(bound_t, 6)}); atan t = t + t w P(w)")


if __name__ == "__main__":
    main()
