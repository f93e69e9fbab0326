"""The command line: ``gravity-forward`` / ``python -m gravity_forward``.

Subcommands: demo, forward, adjoint, table, plot, convert, info, invert, invert-demo. Every failure
is one line on stderr, never a traceback. Exit status: 2 for mistakes in the
input; 1 for a missing library or optional package (saying what to install or
build) and for running out of memory; 3 for results that are not finite
(infinity or NaN), which are not written unless --allow-non-finite is given. A
closed standard output (``demo | head -1``) is not an error: the job goes on
and ends quietly. Ctrl-C (SIGINT) or SIGTERM stops a command within about a
second with one line and status 130 (143 for SIGTERM), and leaves no partial
output file; a SIGINT that the command was started ignoring (a background job
of a script) stays ignored.

How it is cut: :mod:`.parser` builds the parser from :mod:`.options` (the
option groups) and :mod:`.names` (their choices), neither of which loads
numpy; the namespace is read once into the subcommand's frozen request
(:mod:`.requests`), which goes to its handler: :mod:`.forward` (demo,
forward, adjoint, table), :mod:`.stations` (the same on stations anywhere,
and invert's survey of them), :mod:`.files` (plot, convert) with
:mod:`.station_plot`, :mod:`.invert` (invert, invert-demo),
:mod:`.distributed` (batches on a cluster), :mod:`.info`. :mod:`.common`
holds what they share: the mesh, the air cells and the operator from a
request, output checks and messages.
"""

from __future__ import annotations

import os
import signal
import sys
import threading
import warnings
from typing import List, Optional

from ..errors import GravityForwardError, LibraryError
from .names import DEMO_CELL, DEMO_DENSITY, DEMO_HEIGHT, DEMO_MESH, PROG  # noqa: F401 - the demo's, for tools
from .parser import COMMANDS, build_parser, request_of  # noqa: F401
from .status import (EXIT_NON_FINITE, INTERRUPTED, TERMINATED, NonFiniteResultError, Terminated as _Terminated,
                     UsageError, note)  # noqa: F401


def __getattr__(name):
    if name == "demo_model":  # loads numpy: only for the callers that ask for it
        from .common import demo_model
        return demo_model
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def handler_of(command: str):
    """The function that runs ``command`` with its request."""
    import importlib
    module, name = COMMANDS[command][:2]
    return getattr(importlib.import_module(f".{module}", __name__), name)


class _QuietStdout:
    """Standard output that, once its reader has gone (``demo | head -1``),
    sends the rest to /dev/null instead of failing: the job goes on, its files
    are written and it ends with its own status, without a broken-pipe trace."""

    def __init__(self, stream):
        self._stream = stream
        self._dropping = False  # the reader is gone and /dev/null could not take its place

    def __getattr__(self, name):
        return getattr(self._stream, name)

    def _reader_gone(self) -> None:
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            try:
                os.dup2(devnull, self._stream.fileno())
            finally:
                os.close(devnull)
            self._stream.flush()  # what was held back goes to /dev/null
        except (OSError, ValueError):
            self._dropping = True

    def write(self, text):
        if self._dropping:
            return len(text)
        try:
            return self._stream.write(text)
        except BrokenPipeError:
            self._reader_gone()
            return len(text)

    def flush(self):
        if self._dropping:
            return
        try:
            self._stream.flush()
        except BrokenPipeError:
            self._reader_gone()


def _out_of_memory(exc: MemoryError) -> str:
    detail = str(exc).strip()
    return ("out of memory" + (f" ({detail[0].lower() + detail[1:]})" if detail else "")
            + "; a smaller mesh or batch needs less")


def _stop_on_signals():
    """Turn the first SIGINT or SIGTERM into an exception; ignore every later one.

    A SIGINT that the process was started ignoring stays ignored: a shell
    without job control (a script) starts its background jobs so, and a
    Ctrl-C meant for the job in the foreground must not stop them.
    SIGTERM is always handled, so ``kill`` still stops such a job cleanly.

    Returns the previous handlers of the signals it set, or None outside the
    main thread (where Python cannot set handlers).
    """
    if threading.current_thread() is not threading.main_thread():
        return None

    def handler(signum, _frame):
        # From here on the command is stopping: a second Ctrl-C must not cut
        # short the removal of temporary files or print a traceback.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        raise _Terminated() if signum == signal.SIGTERM else KeyboardInterrupt()

    handled = [signal.SIGTERM]
    if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
        handled.append(signal.SIGINT)
    return {s: signal.signal(s, handler) for s in handled}


def main(argv: Optional[List[str]] = None, *, restore_signals: bool = True) -> int:
    """Run the command line; returns the exit status.

    Ctrl-C (SIGINT) and SIGTERM stop the command within about a second, leave
    no partial output file, print one line and return 130 (143 for SIGTERM);
    further signals are ignored while the command stops. An ignored SIGINT
    (a background job of a script) stays ignored. The previous signal
    handlers are put back on return, unless ``restore_signals`` is false and
    the command was stopped by a signal (then the process is about to end,
    see :func:`run`).
    """
    stdout = sys.stdout
    if stdout is not None:  # None when started with stdout closed: print() then writes nothing
        sys.stdout = _QuietStdout(stdout)
    try:
        code = _main(argv, restore_signals)
        if sys.stdout is not None:
            sys.stdout.flush()
        return code
    finally:
        sys.stdout = stdout


def _main(argv: Optional[List[str]], restore_signals: bool) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    from .. import _numpy_or_advice
    _numpy_or_advice(command=True)  # found but broken: the same one line as when missing
    from ..errors import MissingDependencyError
    previous = _stop_on_signals()
    status = None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            if args.library:
                from ..runtime.library import load_library
                load_library(args.library)
            request = request_of(args)  # the namespace is read here, once
            status = handler_of(args.command)(request)
        except (MissingDependencyError, LibraryError) as exc:
            note(f"error: {exc}")
            status = 1
        except MemoryError as exc:
            note(f"{args.command}: error: {_out_of_memory(exc)}")
            status = 1
        except NonFiniteResultError as exc:
            note(f"{args.command}: error: {exc}")
            status = EXIT_NON_FINITE
        except GravityForwardError as exc:
            note(f"{args.command}: error: {exc}")
            status = 2
        except KeyboardInterrupt as exc:
            terminated = isinstance(exc, _Terminated)
            note("terminated" if terminated else "interrupted")
            status = TERMINATED if terminated else INTERRUPTED
        finally:
            for w in caught:
                _show_warning(w)
            if previous is not None and (restore_signals or status not in (INTERRUPTED, TERMINATED)):
                for s, h in previous.items():
                    signal.signal(s, h)
    return status


def _show_warning(w) -> None:
    """The package's own warnings as lines of its own; others as Python shows them.

    A dependency's deprecation notices are for its callers' developers, not
    for the user of this command: they are left out.
    """
    from ..errors import GravityForwardWarning
    if issubclass(w.category, GravityForwardWarning):
        note(f"warning: {w.message}")
    elif not issubclass(w.category, (DeprecationWarning, PendingDeprecationWarning)):
        # One line, as every message: where it comes from, its category and text.
        sys.stderr.write(warnings.formatwarning(w.message, w.category, w.filename, w.lineno, line=""))


def run() -> None:
    """The ``gravity-forward`` program: :func:`main`, then the end of the process.

    After an interrupt, worker threads may still be inside a library call;
    the process ends at once with the status, without waiting for them.
    """
    try:
        status = main(restore_signals=False)
    except KeyboardInterrupt:  # before the handlers were set, or while they were restored
        note("interrupted")
        status = INTERRUPTED
    if status in (INTERRUPTED, TERMINATED):
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError, AttributeError):
                pass
        os._exit(status)
    sys.exit(status)


if __name__ == "__main__":  # pragma: no cover
    run()
