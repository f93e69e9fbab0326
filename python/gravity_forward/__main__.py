"""``python -m gravity_forward``: the command line."""

import os

# The commands' work is the package's own code, never BLAS: numpy's OpenBLAS
# would otherwise start a thread per core at import, a tenth of a second of
# every command's start on many cores. A user's setting is kept.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from .cli import run  # noqa: E402  (numpy loads once a subcommand runs, not for --help)

run()
