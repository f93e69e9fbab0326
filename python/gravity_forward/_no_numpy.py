"""What to do when the interpreter has no numpy.

Run as ``python3 -m gravity_forward`` (the command line), one line names the
interpreter to use and the process exits with status 1; imported, an
ImportError carries the same advice. Only the standard library is used here.
"""

import os
import sys

PROJECT_PYTHON = "/usr/bin/python3"


def advice() -> str:
    here = sys.executable or "this Python"
    if os.path.realpath(here) != os.path.realpath(PROJECT_PYTHON) and os.access(PROJECT_PYTHON, os.X_OK):
        use = (f"use {PROJECT_PYTHON} -m gravity_forward (Debian's Python; numpy from "
               "'apt-get install python3-numpy'), or ./gravity-forward in the project")
    else:
        use = "install numpy for it ('apt-get install python3-numpy' for Debian's Python)"
    return f"{here} has no numpy, which gravity_forward needs: {use}"


def no_numpy(command=None) -> None:
    """Say that numpy is missing: one line and exit 1 for the command line, else an ImportError.

    ``command`` None: decided by sys.argv, which is ["-m", ...] while
    'python -m gravity_forward' imports the package.
    """
    if command is None:
        command = sys.argv[:1] == ["-m"]
    if command:
        print(f"gravity-forward: error: {advice()}", file=sys.stderr)
        sys.exit(1)
    raise ImportError(advice())
