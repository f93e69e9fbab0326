"""``python -m gravity_forward``: the command line."""

import os
import sys

from .runtime.threads import blas_threads_for

# OpenBLAS reads its thread count once, when numpy loads: one thread for the
# commands that never call BLAS, its default (every core) for invert.
_threads = blas_threads_for(sys.argv[1:])
if _threads:
    os.environ.setdefault("OPENBLAS_NUM_THREADS", _threads)  # a user's setting is kept

from .cli import run  # noqa: E402  (numpy loads once a subcommand runs, not for --help)

run()
