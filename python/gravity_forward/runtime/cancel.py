"""Cancellation: Ctrl-C stops long or threaded work within about a second.

A library call cannot be stopped once it runs, and Python delivers Ctrl-C
(KeyboardInterrupt) only to the main thread, between two steps of Python
code. So the calling thread never sits inside a long library call itself:
the calls run on worker threads while the caller waits in short slices, and
a KeyboardInterrupt reaches the caller at once.

* :func:`call_interruptibly` makes one call that way.
* :func:`run_tasks`, the package's one task runner (products, batches,
  table fills, FFT steps; :func:`gravity_forward.operators.run_tasks` hands
  it a list of tasks), runs ``task(n)`` for ``n`` in ``range(count)`` on
  helper threads kept between runs, with a progress bar when asked: on
  KeyboardInterrupt (or any exception in the caller) no further task starts
  and the exception propagates at once; an exception in a task stops the
  remaining tasks and is raised again in the caller.

After an interrupt, calls that were already running finish in the background
(each is one library call; its arrays stay alive with it) and their results
are dropped. A task that runs tasks of its own (a product split into row
ranges, made for one model of a batch) passes the stop on: its inner run
starts no further range once the outer run has stopped, and raises
:class:`Abandoned`. So an abandoned product ends with the ranges that were
running, not with its last one. The worker threads are daemon threads, so
they never hold up the end of the process. Work that is split into calls
of well under a second therefore stops within about a second; one call that
takes longer delays only the background thread, not the KeyboardInterrupt.

The command line turns SIGINT and SIGTERM into this KeyboardInterrupt, so
that files being written are removed (see :mod:`gravity_forward._atomic`),
prints one line, exits with status 130 (143 for SIGTERM) and ignores any
further Ctrl-C while it does so; a SIGINT it was started ignoring stays
ignored.
"""

from __future__ import annotations

import os
import queue
import threading
import time
from typing import Callable, List, Optional, Sequence

__all__ = ["Abandoned", "StopFlag", "call_interruptibly", "current_stop", "run_tasks", "working_for"]

# How often a waiting caller wakes up: an upper bound on the delay of a
# KeyboardInterrupt on platforms where a blocked wait cannot be interrupted.
_SLICE = 0.1


def _in_main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


class Abandoned(KeyboardInterrupt):
    """A run of tasks stopped because the run it works for was stopped: no one waits for its result."""


class StopFlag:
    """The stop of one run of tasks, joined to the stop of the run whose task started it.

    Set by the run's caller on an interrupt or by a failing task; read under
    the run's own lock before each task starts. ``is_set`` is also true once
    any enclosing run has stopped.
    """

    __slots__ = ("_set", "parent")

    def __init__(self, parent: Optional["StopFlag"] = None):
        self._set = False
        self.parent = parent

    def set(self) -> None:
        self._set = True

    def is_set(self) -> bool:
        flag = self
        while flag is not None:
            if flag._set:
                return True
            flag = flag.parent
        return False


_working = threading.local()


def current_stop() -> Optional[StopFlag]:
    """The stop of the run whose task this thread is running (None outside any run)."""
    return getattr(_working, "stop", None)


def working_for(stop: StopFlag, function: Callable) -> Callable:
    """``function`` made to run with the calling thread marked as working for the run of ``stop``.

    A run of tasks started inside it (from one of the run's tasks) stops with that run.
    """
    def run(*args):
        previous = current_stop()
        _working.stop = stop
        try:
            return function(*args)
        finally:
            _working.stop = previous
    return run


class _CallWorker:
    """A daemon thread that makes calls handed to it, one after another.

    Idle workers wait in ``_idle`` and are reused, so that a call costs a
    hand-over between threads, not a new thread. A worker whose caller was
    interrupted finishes its call before it is idle again; meanwhile new calls
    get another worker.
    """

    _idle: List["_CallWorker"] = []
    _lock = threading.Lock()

    def __init__(self):
        self._jobs: "queue.SimpleQueue" = queue.SimpleQueue()
        threading.Thread(target=self._serve, name="gravity-forward-call", daemon=True).start()

    @classmethod
    def take(cls) -> "_CallWorker":
        with cls._lock:
            if cls._idle:
                return cls._idle.pop()
        return cls()

    def submit(self, function, args, outcome, finished):
        self._jobs.put((function, args, outcome, finished))

    def _serve(self):
        while True:
            function, args, outcome, finished = self._jobs.get()
            try:
                outcome.append((True, function(*args)))
            except BaseException as exc:  # noqa: BLE001 - handed to the caller
                outcome.append((False, exc))
            del function, args  # the arrays of the call are released now
            with self._lock:
                self._idle.append(self)
            finished.set()


def _after_fork_in_child() -> None:
    # A forked child has none of its parent's threads: no idle worker, and a
    # lock that no thread of the child holds.
    _CallWorker._idle = []
    _CallWorker._lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def call_interruptibly(function: Callable, *args):
    """``function(*args)`` on a worker thread, so that Ctrl-C reaches the caller at once.

    Returns the function's result or raises its exception. Outside the main
    thread (where no KeyboardInterrupt is delivered) the call is made directly.
    The arguments stay referenced until the call has ended, also after an
    interrupt, so arrays passed to the library by pointer stay valid.
    """
    if not _in_main_thread():
        return function(*args)
    outcome: list = []
    finished = threading.Event()
    _CallWorker.take().submit(function, args, outcome, finished)
    while not finished.wait(_SLICE):
        pass
    ok, value = outcome[0]
    if not ok:
        raise value
    return value


# Helper threads of run_tasks, started when first needed and kept: each
# waits on its own queue for a job (one run's loop over its tasks), so that a
# run costs a hand-over per thread, not a new thread. Daemon threads: an
# interrupted process exits without waiting for them.
_pool_lock = threading.Lock()
_pool_idle: List["queue.SimpleQueue"] = []


def _helper_loop(jobs) -> None:
    while True:
        job = jobs.get()
        try:
            job()
        except BaseException:  # noqa: BLE001  # pragma: no cover - a job hands its errors to its run
            pass
        del job
        with _pool_lock:
            _pool_idle.append(jobs)


def _start_helper(job) -> None:
    with _pool_lock:
        jobs = _pool_idle.pop() if _pool_idle else None
    if jobs is None:
        jobs = queue.SimpleQueue()
        threading.Thread(target=_helper_loop, args=(jobs,), daemon=True, name="gravity-forward-helper").start()
    jobs.put(job)


def _forget_helpers() -> None:
    # A child made by fork has none of its parent's threads, and a fresh lock.
    global _pool_lock
    _pool_lock = threading.Lock()
    _pool_idle.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_helpers)

# After an interrupt, how long the caller lets the running tasks end before
# the interrupt goes on (most library calls of a run are that short).
_GRACE = 0.1


def run_tasks(task: Callable[[int], None], count: int, *, threads: int = 1,
              on_done: Optional[Callable[[int], None]] = None, label: Optional[str] = None,
              progress: Optional[bool] = False, unit: str = "task", inline: bool = False,
              sizes: Optional[Sequence[int]] = None) -> None:
    """Run ``task(n)`` for every ``n`` in ``range(count)`` on up to ``threads`` threads.

    The package's one task runner: products split into row ranges, batches
    of models, table fills and FFT steps all run on it. Tasks start in
    ascending order of ``n``, each taken by whichever thread is free (helper
    threads kept between runs); ``on_done(n)`` is called on the worker after
    each task that succeeded. The caller waits, interruptibly, until every
    task has run; see the module's description for what an interrupt or an
    exception does. ``threads`` is capped at ``count``.

    ``label`` names a progress bar (:mod:`gravity_forward._progress`) of
    ``count`` steps of ``unit`` (with ``sizes``, task n counts ``sizes[n]``
    steps: a task that computes several models), drawn once the run has
    lasted a second when ``progress`` is True (None: when stderr is a
    terminal). With ``inline``
    (short work), or one thread off the main thread (where no Ctrl-C
    arrives), the tasks run one after another on the calling thread.
    """
    bar = None
    if label is not None:
        from .progress import Progress
        bar = Progress(label, count if sizes is None else sum(sizes), progress, unit=unit)
    outer = current_stop()
    if count <= 0:
        return
    if inline or (threads <= 1 and not _in_main_thread()):
        done = 0
        try:
            for n in range(count):
                if outer is not None and outer.is_set():
                    raise Abandoned()
                task(n)
                if on_done is not None:
                    on_done(n)
                done += 1 if sizes is None else sizes[n]
                if bar is not None:
                    bar.update(done)
        finally:
            if bar is not None:
                bar.close(done)
        return
    lock = threading.Lock()
    stop = StopFlag(outer)
    idle = threading.Event()
    state = {"next": 0, "live": min(max(1, threads), count), "done": 0, "running": 0}
    errors: List[BaseException] = []

    def worker():
        try:
            while True:
                with lock:  # the caller sets the stop under this lock: no task starts after it
                    n = state["next"]
                    if n >= count or stop.is_set():
                        return
                    state["next"] = n + 1
                    state["running"] += 1
                try:
                    task(n)
                    if on_done is not None:
                        on_done(n)
                except BaseException as exc:  # noqa: BLE001 - handed to the caller
                    with lock:
                        state["running"] -= 1
                        errors.append(exc)
                        stop.set()
                    return
                with lock:
                    state["running"] -= 1
                    state["done"] += 1 if sizes is None else sizes[n]
                    done = state["done"]
                if bar is not None:
                    bar.update(done)  # thread-safe; drawn at most ten times a second
        finally:
            with lock:
                state["live"] -= 1
                if state["live"] == 0:
                    idle.set()

    try:
        # Inside the try: an interrupt while the helpers start stops those already started.
        job = working_for(stop, worker)
        for _ in range(state["live"]):
            _start_helper(job)
            # Let the helper just woken take the interpreter lock now, on its
            # way into its first task; held by this loop instead, the helpers
            # would wait for the interpreter's switch interval (5 ms) in turn.
            time.sleep(0)
        while not idle.wait(_SLICE):
            pass
    except BaseException:
        with lock:
            stop.set()  # no further task starts; running ones end in the background
        # A short wait lets the tasks about to end do so before the interrupt goes on.
        deadline = time.monotonic() + _GRACE
        while time.monotonic() < deadline:
            with lock:
                if state["running"] == 0:
                    break
            time.sleep(0.01)
        raise
    finally:
        if bar is not None:
            bar.close(state["done"])
    if errors:
        raise errors[0]
    if stop.is_set():  # the run this one works for stopped first
        raise Abandoned()


def run_task_list(tasks: Sequence[Callable[[], None]], threads: int, *, label: Optional[str] = "product",
                  progress: Optional[bool] = None, inline: bool = False) -> None:
    """:func:`run_tasks` over a list of callables: each called once, on up to ``threads`` threads."""
    run_tasks(lambda n: tasks[n](), len(tasks), threads=threads, label=label, progress=progress, inline=inline)
