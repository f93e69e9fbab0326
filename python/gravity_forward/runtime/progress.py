"""Progress bars on stderr for long work: tqdm's where it is installed, else one quiet line.

A bar appears only once its work has run for ``DELAY`` seconds, so that
short work prints nothing at all, and it is drawn at most ten times a second.
Whether a bar is wanted at all is the caller's ``wanted``: True or False, or
None for "when stderr is a terminal". Every method may be called from any
thread.
"""

import sys
import threading
import time
from typing import Optional

# Work shorter than this shows no bar.
DELAY = 1.0
# Shortest time between two redraws.
_INTERVAL = 0.1


def stderr_is_terminal() -> bool:
    try:
        return sys.stderr is not None and sys.stderr.isatty()
    except (AttributeError, ValueError):  # replaced or closed stderr
        return False


def _tqdm():
    """tqdm's bar class, or None when tqdm is not installed (imported only when a bar is drawn)."""
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm


def _made_whole(make, keep) -> None:
    """``keep(make())`` with SIGINT and SIGTERM held back until it returns, then handled as usual.

    A KeyboardInterrupt raised inside tqdm's constructor leaves a half-made
    bar whose finaliser fails with a traceback on stderr. The signals'
    handlers are set aside while it runs (a signal may reach any thread, so
    masking one is not enough); one that came meanwhile goes to its own
    handler once the bar is whole. Off the main thread no handler runs, and
    none is touched.
    """
    import signal
    if threading.current_thread() is not threading.main_thread():
        keep(make())
        return
    came = []
    signals = (signal.SIGINT, signal.SIGTERM)
    previous = {s: signal.signal(s, lambda signum, _frame: came.append(signum)) for s in signals}
    try:
        keep(make())
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
        if came:
            handler = previous[came[0]]
            if callable(handler):
                handler(came[0], None)
            elif handler == signal.SIG_DFL:
                signal.raise_signal(came[0])


class Progress:
    """A bar for ``total`` steps of work named ``label``, drawn on stderr once it has run ``DELAY`` s."""

    def __init__(self, label: str, total: int, wanted: Optional[bool] = None, *, unit: str = "task"):
        self.label, self.total, self.unit = label, int(total), unit
        self.wanted = (stderr_is_terminal() if wanted is None else bool(wanted)) and self.total > 0
        self.done = 0
        self._start = time.monotonic()
        self._last = 0.0
        self._shown = False
        self._tqdm = None
        self._lock = threading.Lock()

    def step(self, *_):
        """One more step done (usable as a callback that receives the finished task)."""
        with self._lock:
            self._advance(self.done + 1)

    def update(self, done: int) -> None:
        """``done`` steps done so far; may be called as often as liked, with no change too."""
        with self._lock:
            self._advance(done)

    def close(self, done: Optional[int] = None) -> None:
        """End the bar: its last state and a new line, if it was ever shown."""
        with self._lock:
            if done is not None:
                self.done = done
            if not self._shown:
                return
            self._shown = False
            if self._tqdm is not None:
                self._tqdm.update(self.done - self._tqdm.n)
                self._tqdm.close()
            else:
                self._draw_line(time.monotonic())
                sys.stderr.write("\n")
                sys.stderr.flush()

    def _advance(self, done: int) -> None:
        self.done = done
        if not self.wanted:
            return
        now = time.monotonic()
        if not self._shown:
            if now - self._start < DELAY:
                return
            self._shown = True
            bar = _tqdm()
            if bar is not None:
                def keep(made):
                    made.start_t -= now - self._start  # the time before the bar appeared counts too
                    self._tqdm = made
                _made_whole(lambda: bar(total=self.total, desc=self.label, unit=self.unit, file=sys.stderr,
                                        mininterval=_INTERVAL, dynamic_ncols=True, leave=True), keep)
        elif now - self._last < _INTERVAL:
            return
        self._last = now
        if self._tqdm is not None:
            self._tqdm.update(self.done - self._tqdm.n)
        else:
            self._draw_line(now)

    def _draw_line(self, now: float) -> None:
        width = 30
        done = min(max(self.done, 0), self.total)
        filled = width * done // self.total
        elapsed = now - self._start
        eta = f", {elapsed * (self.total - done) / done:.0f} s left" if 0 < done < self.total else ""
        sys.stderr.write(f"\r{self.label} [{'#' * filled}{'.' * (width - filled)}] {done}/{self.total} "
                         f"{100 * done // self.total:3d}% {elapsed:.1f} s{eta}  ")
        sys.stderr.flush()
