"""``python -m gravity_forward``: the command line."""

import os

# The commands' work is the package's own code, never BLAS: numpy's OpenBLAS
# would otherwise start a thread per core at import, a tenth of a second of
# every command's start on many cores. A user's setting is kept.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from . import _numpy_or_advice  # noqa: E402

_numpy_or_advice(command=True)  # found but broken: the same one line as when missing

from .cli import run  # noqa: E402

run()
