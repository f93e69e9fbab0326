"""A foreign-function host of the library, using nothing but the standard
library: it loads the built library by path, declares the nine prototypes,
confirms integer passing with the probe, reaches every export once with a
known value, and shows that results survive unloading and reloading.

    python3 tests/host_test.py <path to libgravity_forward.so>
"""
import ctypes
import math
import struct
import subprocess
import sys
import unittest

LIBRARY = None

F = ctypes.c_float
I = ctypes.c_int32
P = ctypes.POINTER(ctypes.c_float)

PROTOTYPES = {
    "gbox1": (F, [F] * 6),
    "gbox2": (F, [F] * 7),
    "gbox3": (F, [F] * 8),
    "gbox4": (F, [F] * 9),
    "gbox5_va": (F, [I] * 6 + [F] * 4),
    "forward_va": (None, [P] + [I] * 3 + [F] * 4),
    "getAij": (F, [I, I, P, I, I, I]),
    "AplusS": (None, [P, P, P, I, I, I]),
    "test_function": (I, [I]),
}


def load(path):
    lib = ctypes.CDLL(path)
    for name, (result, arguments) in PROTOTYPES.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


def floats(values):
    return (ctypes.c_float * len(values))(*values)


def bits(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def workload(lib):
    """Every export once; the results as raw float bits."""
    out = [
        lib.gbox1(0, 0, -1.5, 0.5, 0.5, 0.5),
        lib.gbox2(0, 0, -1.5, -0.5, 0.5, 0.5, 0.5),
        lib.gbox3(0, 0, -1.5, -0.5, 0.5, -0.5, 0.5, 0.5),
        lib.gbox4(0, 0, -1.5, 0.5, -0.5, 0.5, -0.5, 0.5, -0.5),
        lib.gbox5_va(1, 1, 0, 2, 2, 2, 1.0, 1.0, 1.0, 1.0),
    ]
    table = floats([0.0] * 18)
    lib.forward_va(table, 2, 2, 2, 10.0, 10.0, 10.0, 1.0)
    data = floats([float("nan")] * 4)
    lib.AplusS(table, floats([1.0] * 8), data, 2, 2, 2)
    out.append(lib.getAij(1, 2, table, 2, 2, 2))
    out += list(table) + list(data)
    return [bits(v) for v in out]


class Host(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = load(LIBRARY)

    def test_probe_passes_integers_both_ways(self):
        cases = [(21, 42), (0, 0), (-5, -10), (1073741823, 2147483646),
                 (1073741824, -2147483648), (2147483647, -2), (-1073741824, -2147483648),
                 (-1073741825, 2147483646), (-2147483648, 0)]
        for value, twice in cases:
            self.assertEqual(twice, self.lib.test_function(value), value)

    def test_every_export_with_a_known_value(self):
        lib = self.lib
        # Each of these would come out as garbage if a float were passed or
        # read as a double.
        self.assertAlmostEqual(0.00400838, lib.gbox1(0, 0, -1.5, 0.5, 0.5, 0.5), delta=1e-8)
        self.assertAlmostEqual(0.00319128, lib.gbox2(0, 0, -1.5, -0.5, 0.5, 0.5, 0.5), delta=1e-8)
        self.assertAlmostEqual(-0.00326840, lib.gbox3(0, 0, -1.5, -0.5, 0.5, -0.5, 0.5, 0.5),
                               delta=1e-8)
        self.assertAlmostEqual(
            0.00292535, lib.gbox4(0, 0, -1.5, 0.5, -0.5, 0.5, -0.5, 0.5, -0.5), delta=1e-8)
        self.assertAlmostEqual(0.000197, lib.gbox5_va(2, -3, 1, 9, 9, 9, 1, 1, 1, 1), delta=1e-6)
        table = floats([-1.0] * 3)
        lib.forward_va(table, 2, 1, 1, 1.0, 1.0, 1.0, 1.0)
        self.assertAlmostEqual(0.0017104, table[0], delta=1e-7)
        self.assertAlmostEqual(0.00292535, table[1], delta=1e-8)
        self.assertEqual(bits(table[0]), bits(lib.getAij(0, 1, table, 2, 1, 1)))
        data = floats([0.0, 0.0])
        lib.AplusS(floats([1.0, 2.0, 3.0]), floats([10.0, 100.0]), data, 2, 1, 1)
        self.assertEqual([120.0, 230.0], list(data))

    def test_out_of_contract_lookup_gives_nan_without_a_crash(self):
        self.assertTrue(math.isnan(self.lib.getAij(0, 0, floats([1.0]), 0, 0, 1)))
        self.assertTrue(math.isnan(self.lib.getAij(0, 0, None, 1, 1, 1)))

    def test_bits_survive_unloading_and_reloading(self):
        import _ctypes
        first = workload(self.lib)
        lib = load(LIBRARY)
        handle = lib._handle
        again = workload(lib)
        del lib
        _ctypes.dlclose(handle)
        self.assertEqual(first, again)
        self.assertEqual(first, workload(load(LIBRARY)))
        # A second process, which loads the library afresh.
        script = ("import sys; sys.path.insert(0, %r); import host_test as h; "
                  "print(h.workload(h.load(%r)))" % (sys.path[0], LIBRARY))
        output = subprocess.run([sys.executable, "-c", script], check=True,
                                capture_output=True, text=True).stdout
        self.assertEqual(str(first), output.strip())


if __name__ == "__main__":
    LIBRARY = sys.argv.pop(1)
    unittest.main()
