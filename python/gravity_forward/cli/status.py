"""How the command line ends and speaks: its own errors, exit statuses and one-line messages.

Free of numpy, as the parser and the top of the command line are.
"""

from __future__ import annotations

import sys

from ..errors import GravityForwardError
from .names import EXIT_NON_FINITE, PROG  # noqa: F401 - the statuses are named here

INTERRUPTED, TERMINATED = 130, 143


class UsageError(GravityForwardError):
    """A mistake on the command line that argparse cannot see."""


class NonFiniteResultError(GravityForwardError):
    """A result holds infinities or NaN and --allow-non-finite was not given."""


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised like Ctrl-C so that the same clean-up runs."""


def note(text: str) -> None:
    """One line on stderr, under the program's name."""
    print(f"{PROG}: {text}", file=sys.stderr)
