"""Thread counts a caller asks for, checked against what the machine can use.

More threads than cores only add switching: a count far beyond them (100000
made a product 8 times slower, each thread's stack and start-up paid) is a
mistake, refused with the limit said. The limit is
:data:`THREADS_PER_CORE` times the cores this process may run on (its CPU
affinity), so a deliberate oversubscription for a test stays possible.
"""

from __future__ import annotations

import argparse
import os

from ..errors import InvalidInputError, InvalidTypeError

__all__ = ["THREADS_PER_CORE", "usable_cores", "max_threads", "check_threads", "threads_argument",
           "blas_threads_for"]

THREADS_PER_CORE = 4


def usable_cores() -> int:
    """Cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # pragma: no cover - not Linux
        return os.cpu_count() or 1


def max_threads() -> int:
    """The most threads a call takes: THREADS_PER_CORE times the usable cores."""
    return THREADS_PER_CORE * usable_cores()


def _limit_message(name: str, value) -> str:
    cores = usable_cores()
    return (f"{name} must be at most {THREADS_PER_CORE * cores} ({THREADS_PER_CORE} x the {cores} core(s) this "
            f"process may use), got {value}")


def check_threads(threads, name: str = "threads"):
    """``threads`` checked: None stays None (every core), else a whole number from 1 to :func:`max_threads`."""
    if threads is None:
        return None
    if isinstance(threads, bool) or not isinstance(threads, (int,)) and not hasattr(threads, "__index__"):
        raise InvalidTypeError(f"{name} must be a whole number, got {type(threads).__name__} {threads!r}")
    threads = int(threads.__index__())
    if threads < 1:
        raise InvalidInputError(f"{name} must be at least 1, got {threads}")
    if threads > max_threads():
        raise InvalidInputError(_limit_message(name, threads))
    return threads


def threads_argument(text: str) -> int:
    """argparse ``type=`` for ``--threads``: a whole number from 1 to :func:`max_threads`."""
    try:
        value = int(text.strip(), 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number of threads, got '{text}'") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 1, got '{text}'")
    if value > max_threads():
        cores = usable_cores()
        raise argparse.ArgumentTypeError(f"expected a thread count from 1 to {THREADS_PER_CORE * cores} "
                                         f"({THREADS_PER_CORE} x the {cores} core(s) this process may use), "
                                         f"got '{text}'")
    return value


def blas_threads_for(argv) -> str:
    """OpenBLAS's thread count for a command line ``argv`` (its words after the program), chosen
    before numpy loads, which reads it once; "" for OpenBLAS's own default (every core).

    ``invert`` runs its products by BLAS once the sensitivity matrix is
    formed (stations surveys): OpenBLAS's default, every core, whatever
    ``--threads`` says, because BLAS's sums differ in their last bits with
    its thread count and the results must not change with ``--threads``.
    Every other command's work is the package's own code, never BLAS, and
    OpenBLAS would start a thread per core at import (a tenth of a second of
    the command's start on many cores): one thread.
    """
    return "" if list(argv)[:1] == ["invert"] else "1"
