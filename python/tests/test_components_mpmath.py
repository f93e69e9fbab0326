"""Every field component of the second library against mpmath at chosen points.

The attraction's reference is the prism's closed form at 40 digits; the
tensor's is mpmath's numerical derivative of that attraction along each
axis, so it shares none of the tensor's formulas. Units: metres and g/cm^3
with scale 0.00667 (mGal) and tensor scale 66.7 (Eotvos).
"""
import ctypes

import numpy as np
import pytest

mp = pytest.importorskip("mpmath")

from gravity_forward.runtime.library import find_ext_library

NAMES = ("gx", "gy", "gz", "gxx", "gxy", "gxz", "gyy", "gyz", "gzz")
SCALE, TENSOR_SCALE = 0.00667, 66.7


@pytest.fixture(scope="module")
def ext():
    try:
        lib = ctypes.CDLL(str(find_ext_library()))
    except Exception as exc:  # the library is built by the C++ side
        pytest.skip(f"second library not available: {exc}")
    d, u, i = ctypes.c_void_p, ctypes.c_uint, ctypes.c_int
    lib.gf_components_work_length.restype = ctypes.c_longlong
    lib.gf_components_work_length.argtypes = [i, i, i, u]
    lib.gf_components_forward.restype = ctypes.c_int
    lib.gf_components_forward.argtypes = [d, d, d, i, i, i, d, d, d, i, i, u, ctypes.c_double, ctypes.c_double, d, d]
    lib.gf_components_singular.restype = ctypes.c_int
    lib.gf_components_singular.argtypes = [d, d, d, i, i, i, d, d, d, i, i, u, d]
    return lib


def attraction(b, p):
    """(gx, gy, gz) of the prism b = ((x1, x2), (y1, y2), (e_bottom, e_top)) at p, unit density, G = 1."""
    out = [mp.mpf(0)] * 3
    for i in range(2):
        for j in range(2):
            for k in range(2):
                x = mp.mpf(b[0][i]) - p[0]
                y = mp.mpf(b[1][j]) - p[1]
                z = p[2] - mp.mpf(b[2][1 - k])  # depth below the point; k = 1 the lower face
                r = mp.sqrt(x * x + y * y + z * z)
                sign = 1 if (i + j + k) % 2 == 1 else -1
                fz = z * mp.atan(x * y / (z * r)) - x * mp.log(y + r) - y * mp.log(x + r)
                fx = x * mp.atan(y * z / (x * r)) - y * mp.log(z + r) - z * mp.log(y + r)
                fy = y * mp.atan(x * z / (y * r)) - z * mp.log(x + r) - x * mp.log(z + r)
                out = [out[0] + sign * fx, out[1] + sign * fy, out[2] + sign * fz]
    return out


def reference(cells, p):
    g = [mp.mpf(0)] * 3
    t = [[mp.mpf(0)] * 3 for _ in range(3)]
    for b, rho in cells:
        a = attraction(b, p)
        g = [g[c] + rho * a[c] for c in range(3)]
        for axis in range(3):  # d g / d (east, north, down)
            def shifted(h, axis=axis):
                q = list(p)
                q[axis] = q[axis] + (h if axis < 2 else -h)
                return attraction(b, q)
            for c in range(3):
                t[c][axis] += rho * mp.diff(lambda h: shifted(h)[c], 0)
    return [g[0], g[1], g[2], t[0][0], t[0][1], t[0][2], t[1][1], t[1][2], t[2][2]], t


def test_every_component_agrees_with_mpmath(ext):
    mp.mp.dps = 40
    xn = np.array([0.0, 30.0, 45.0, 100.0])
    yn = np.array([-20.0, 10.0, 50.0])
    zn = np.array([0.0, -12.0, -40.0])  # elevations, top down
    rho = np.array([0.3, -0.2, 1.1, 0.7, 2.0, 0.4, 0.0, -0.5, 0.25, 0.9, 0.6, -1.3])
    nx, ny, nz = 3, 2, 2
    cells = []
    for k in range(nz):
        for j in range(ny):
            for i in range(nx):
                cells.append((((xn[i], xn[i + 1]), (yn[j], yn[j + 1]), (zn[k + 1], zn[k])), rho[(k * ny + j) * nx + i]))
    stations = np.array([[20.5, 3.3, 15.0], [-60.0, 80.0, 5.0], [51.0, -2.0, 1.5], [300.0, 250.0, 120.0],
                         [44.0, 12.0, -6.0]])  # the last inside a cell
    mask = 0x1FF
    work = np.zeros(ext.gf_components_work_length(nx, ny, nz, mask))
    data = np.full((len(stations), 9), -1.0)
    assert ext.gf_components_forward(xn.ctypes.data, yn.ctypes.data, zn.ctypes.data, nx, ny, nz, None,
                                     rho.ctypes.data, stations.ctypes.data, 0, len(stations), mask, SCALE,
                                     TENSOR_SCALE, data.ctypes.data, work.ctypes.data) == 0
    want = np.zeros_like(data)
    tensors = []
    for s, p in enumerate(stations):
        values, t = reference(cells, [mp.mpf(v) for v in p])
        tensors.append(t)
        want[s] = [float(v) * (SCALE if c < 3 else TENSOR_SCALE) for c, v in enumerate(values)]
    peak = np.abs(want).max(axis=0)
    err = np.abs(data - want).max(axis=0) / peak
    assert (err < 1e-9).all(), dict(zip(NAMES, err))
    for t in tensors[:-1]:  # symmetric, and traceless outside the mass
        for a in range(3):
            for b in range(a):
                assert abs(t[a][b] - t[b][a]) < mp.mpf(10) ** -20
        assert abs(t[0][0] + t[1][1] + t[2][2]) < mp.mpf(10) ** -20
    inside = 2.0  # the density of the cell holding the last station: Poisson
    assert want[-1, 3] + want[-1, 6] + want[-1, 8] == pytest.approx(-4 * np.pi * TENSOR_SCALE * inside, rel=1e-12)


def test_stations_on_edges_are_named(ext):
    xn = np.array([0.0, 10.0, 20.0])
    yn = np.array([0.0, 10.0])
    zn = np.array([0.0, -10.0])
    rho = np.array([1.0, 0.0])  # one dense cell beside an empty one
    stations = np.array([[10.0, 0.0, -5.0], [10.0, 5.0, 0.0], [5.0, 5.0, 0.0], [10.0, 10.0, 0.0]])
    flags = np.zeros(4, dtype=np.uint32)
    assert ext.gf_components_singular(xn.ctypes.data, yn.ctypes.data, zn.ctypes.data, 2, 1, 1, None,
                                      rho.ctypes.data, stations.ctypes.data, 0, 4, 0x1FF, flags.ctypes.data) == 0
    assert list(flags) == [0x010, 0x020, 0, 0x010 | 0x020 | 0x080]
