"""Mistakes at the package's boundary, each with the exception and message it gets.

Shared by the tests and by a child interpreter that runs them all to show
that none of them crashes the process.
"""

import ctypes

import numpy as np

import gravity_forward as gf
from gravity_forward import exports

M = dict(dx=0.1, dy=0.1, dz=0.1, height=0.05)


def small():
    return gf.KernelTable(gf.Mesh(3, 2, 2, **M))


def mesh(**changes):
    args = dict(nx=3, ny=2, nz=2, **M)
    args.update(changes)
    return lambda: gf.Mesh(**args)


def forward(model):
    return lambda: small().forward(model)


def batch(models, **kw):
    return lambda: small().forward_batch(models, **kw)


def _readonly(n):
    a = np.zeros(n, np.float32)
    a.flags.writeable = False
    return a


f32 = np.float32
# (id, call, exception, fragment of the message)
CASES = [
    ("nx-zero", mesh(nx=0), gf.InvalidInputError, "nx must be a positive number of cells, got 0"),
    ("nz-negative", mesh(nz=-3), gf.InvalidInputError, "nz must be a positive"),
    ("nx-float", mesh(nx=2.5), gf.InvalidTypeError, "nx must be a whole number, got 2.5"),
    ("ny-string", mesh(ny="4"), gf.InvalidTypeError, "ny must be a whole number"),
    ("nz-bool", mesh(nz=True), gf.InvalidTypeError, "nz must be a whole number"),
    ("nx-beyond-int32", mesh(nx=2 ** 31), gf.InvalidInputError, "32-bit signed integer"),
    ("table-too-long", lambda: gf.KernelTable(gf.Mesh(30000, 30000, 1, 0.1, 0.1, 0.1, 0.05)),
     gf.InvalidInputError, "kernel table of 3599880001 entries, more than a 32-bit index can address "
     "(2147483647): use gravity_forward.forward_streamed"),
    ("cells-too-many", mesh(nx=2 ** 16, ny=2 ** 16, nz=1), gf.InvalidInputError,
     "give 4294967296 cells, more than a 32-bit index"),
    ("dx-zero", mesh(dx=0.0), gf.InvalidInputError, "dx must be a positive cell size, got 0.0"),
    ("dy-negative", mesh(dy=-1.0), gf.InvalidInputError, "dy must be a positive cell size"),
    ("dz-nan", mesh(dz=float("nan")), gf.InvalidInputError, "dz must be a finite number"),
    ("dx-inf", mesh(dx=float("inf")), gf.InvalidInputError, "dx must be a finite number"),
    ("dx-underflow", mesh(dx=1e-50), gf.InvalidInputError, "rounds to zero in single precision"),
    ("dy-overflow", mesh(dy=1e39), gf.InvalidInputError, "beyond the single-precision range"),
    ("dz-complex", mesh(dz=1 + 2j), gf.InvalidTypeError, "dz must be a real number, got complex"),
    ("height-nan", mesh(height=float("nan")), gf.InvalidInputError, "height must be a finite number"),
    ("height-inf", mesh(height=float("-inf")), gf.InvalidInputError, "height must be a finite number"),
    ("height-none", mesh(height=None), gf.InvalidTypeError, "height must be a real number"),
    ("table-of-no-mesh", lambda: gf.KernelTable((3, 2, 2)), gf.InvalidTypeError, "mesh must be a Mesh"),
    ("kernel-unknown", lambda: gf.KernelTable(mesh()(), kernel="exact"), gf.InvalidInputError,
     "kernel must be 'accurate' or 'formula', got 'exact'"),
    ("constant-unknown", lambda: gf.KernelTable(mesh()(), gravitational_constant="codata2014"),
     gf.InvalidInputError, "gravitational_constant must be 'library' (6.67e-11), 'codata2018'"),
    ("constant-not-si", lambda: gf.KernelTable(mesh()(), gravitational_constant=6.674),
     gf.InvalidInputError, "is not a gravitational constant in m^3 kg^-1 s^-2"),
    ("model-short", forward(np.zeros(11)), gf.InvalidInputError,
     "model has shape (11,); expected (2, 2, 3) as (nz, ny, nx) or (12,)"),
    ("model-transposed", forward(np.zeros((3, 2, 2))), gf.InvalidInputError, "model has shape (3, 2, 2)"),
    ("model-2d", forward(np.zeros((4, 3))), gf.InvalidInputError, "model has shape (4, 3)"),
    ("model-scalar", forward(1.0), gf.InvalidInputError, "model has shape ()"),
    ("model-complex", forward(np.zeros(12, complex)), gf.InvalidTypeError, "complex data"),
    ("model-strings", forward(["a"] * 12), gf.InvalidTypeError, "got strings"),
    ("model-objects", forward(np.array([None] * 12)), gf.InvalidTypeError, "Python objects"),
    ("model-bool", forward(np.ones(12, bool)), gf.InvalidTypeError, "got booleans"),
    ("model-ragged", forward([[1.0, 2.0], [3.0]]), gf.InvalidInputError, "cannot be read as an array"),
    ("model-nan", forward(np.full(12, np.nan)), gf.InvalidInputError, "12 value(s) that are not finite"),
    ("model-overflow", forward(np.full(12, 1e300)), gf.InvalidInputError, "beyond the single-precision"),
    ("model-text", forward("1 2 3"), gf.InvalidTypeError, "must be an array of numbers"),
    ("batch-single", batch(np.zeros((2, 2, 3))), gf.InvalidInputError,
     "models has shape (2, 2, 3); expected (m, 2, 2, 3) or (m, 12)"),
    ("batch-transposed", batch(np.zeros((2, 3, 2, 2))), gf.InvalidInputError,
     "models has shape (2, 3, 2, 2); expected (m, 2, 2, 3)"),
    ("batch-threads-zero", batch(np.zeros((2, 12)), threads=0), gf.InvalidInputError,
     "threads must be at least 1"),
    ("model-masked", forward(np.ma.masked_array(np.ones(12), mask=[True] + [False] * 11)),
     gf.InvalidTypeError, "model is a masked array, and the library has no use for a mask"),
    ("batch-masked", batch(np.ma.zeros((2, 12))), gf.InvalidTypeError, "pass models.filled(value)"),
    ("model-masked-fft", lambda: small().forward(np.ma.zeros(12), method="fft"), gf.InvalidTypeError,
     "model is a masked array"),
    ("data-masked-fft", lambda: small().adjoint(np.ma.zeros((2, 3)), method="fft"), gf.InvalidTypeError,
     "data is a masked array"),
    # A table belongs to its mesh, and its memory cannot be written.
    ("mesh-reassigned", lambda: setattr(small(), "mesh", gf.Mesh(30, 20, 2, **M)), AttributeError,
     "its mesh cannot be changed"),
    ("table-made-writable", lambda: setattr(small().flat.flags, "writeable", True), ValueError,
     "cannot set WRITEABLE flag"),
    ("entry-out-of-range", lambda: small().entry(3, 0, 0), gf.InvalidInputError, "i must lie in -2..2"),
    ("element-row", lambda: small().element(6, 0), gf.InvalidInputError, "row must be an observation index in 0..5"),
    ("element-col", lambda: small().element(0, -1), gf.InvalidInputError, "col must be a cell index in 0..11"),
    ("column-layer", lambda: small().column(0, 0, 2), gf.InvalidInputError, "cz must lie in 0..1"),
    # The thin layer: C behaviour, but nothing that could touch memory it does not own.
    ("c-int-wraps", lambda: exports.test_function(2 ** 31), gf.InvalidInputError, "value must fit a 32-bit"),
    ("c-float-string", lambda: exports.gbox1("0", 0, 0, 1, 1, 1), gf.InvalidTypeError, "x0 must be a real number"),
    ("c-table-short", lambda: exports.forward_va(np.zeros(29, f32), 3, 2, 2, 1, 1, 1, 1),
     gf.InvalidInputError, "table has 29 floats, the counts need at least 30"),
    ("c-table-float64", lambda: exports.forward_va(np.zeros(30), 3, 2, 2, 1, 1, 1, 1),
     gf.InvalidTypeError, "table must have dtype float32, got float64"),
    ("c-table-list", lambda: exports.getAij(0, 0, [0.0] * 30, 3, 2, 2), gf.InvalidTypeError,
     "table must be a float32 numpy array"),
    ("c-table-strided", lambda: exports.getAij(0, 0, np.zeros(60, f32)[::2], 3, 2, 2), gf.InvalidInputError,
     "table must be C-contiguous"),
    ("c-data-readonly", lambda: exports.AplusS(np.zeros(30, f32), np.zeros(12, f32),
                                               _readonly(6), 3, 2, 2),
     gf.InvalidInputError, "data is written by the library but the array is read-only"),
    ("c-model-short", lambda: exports.AplusS(np.zeros(30, f32), np.zeros(11, f32), np.zeros(6, f32), 3, 2, 2),
     gf.InvalidInputError, "model has 11 floats, the counts need at least 12"),
    ("c-model-masked", lambda: exports.AplusS(np.zeros(30, f32), np.ma.zeros(12, dtype=f32), np.zeros(6, f32),
                                              3, 2, 2), gf.InvalidTypeError, "model is a masked array"),
    ("c-ctypes-ints", lambda: exports.AplusS((ctypes.c_int * 30)(), np.zeros(12, f32), np.zeros(6, f32), 3, 2, 2),
     gf.InvalidTypeError, "table must be an array of C floats"),
]


def run_all():
    """Run every case; return the ids of those that did not raise as expected."""
    wrong = []
    for case_id, call, exc, _ in CASES:
        try:
            call()
        except exc:
            continue
        except Exception:  # noqa: BLE001 - reported below
            pass
        wrong.append(case_id)
    return wrong


if __name__ == "__main__":
    failed = run_all()
    print("survived", len(CASES), "cases;", "unexpected:", failed)
