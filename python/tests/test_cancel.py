"""Cancellation of threaded work: Ctrl-C reaches the caller at once, no further task starts."""

import _thread
import os
import threading
import time

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward import operators
from gravity_forward._cancel import call_interruptibly, run_tasks

# Every test that interrupts takes the fixture ``ctrl_c`` (conftest): with SIGINT
# ignored, as in a suite started in the background, no interrupt would arrive.


def _interrupt_after(seconds):
    timer = threading.Timer(seconds, _thread.interrupt_main)
    timer.start()
    return timer


# The one task runner, on a list of argument-less tasks (as the products hand it theirs).
def _runner(tasks, threads):
    operators.run_tasks(tasks, threads, progress=False)


class Calls:
    """Tasks that stand for library calls: each blocks until released, as a call cannot be stopped.

    ``late`` is set when a task starts after ``caller_gone`` is set, that is
    after the interrupted run has returned to its caller.
    """

    def __init__(self):
        self.started = []
        self.release, self.caller_gone, self.late = threading.Event(), threading.Event(), threading.Event()

    def task(self, n, when_busy, busy):
        def run():
            if self.caller_gone.is_set():
                self.late.set()
            self.started.append(n)
            if len(self.started) == busy:
                when_busy()
            self.release.wait(30)
        return run

    def no_task_starts_once_released(self):
        self.caller_gone.set()
        self.release.set()
        # A runner that goes on takes its next task as soon as one ends: watching
        # for a moment is enough to see it; a correct runner passes whatever the load.
        return not self.late.wait(0.5)


@pytest.mark.parametrize("threads", [1, 3])
def test_no_task_starts_after_ctrl_c(ctrl_c, threads):
    calls = Calls()
    # Ctrl-C arrives while every thread is inside a call.
    tasks = [calls.task(n, _thread.interrupt_main, threads) for n in range(40)]
    with pytest.raises(KeyboardInterrupt):
        _runner(tasks, threads)
    assert len(calls.started) == threads
    assert calls.no_task_starts_once_released()
    assert len(calls.started) == threads


@pytest.mark.parametrize("inner_threads", [1, 2])
def test_ctrl_c_stops_the_row_ranges_of_products_run_as_tasks(ctrl_c, inner_threads):
    # Two products at once (a batch), each split into ranges run by a runner of its own.
    calls = Calls()
    busy = 2 * inner_threads

    def product(p):
        ranges = [calls.task((p, r), _thread.interrupt_main, busy) for r in range(20)]
        return lambda: _runner(ranges, inner_threads)

    with pytest.raises(KeyboardInterrupt):
        _runner([product(0), product(1)], 2)
    assert len(calls.started) == busy
    # The ranges that were running end; the products they belong to start no other.
    assert calls.no_task_starts_once_released()
    assert len(calls.started) == busy


@pytest.mark.parametrize("signal_too", [False, True], ids=["interrupt", "sigint"])
@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_stops_a_run_of_tasks_at_once(ctrl_c, threads, signal_too):
    import signal
    started = []

    def task(n):
        started.append(n)
        time.sleep(0.2)  # a library call that cannot be stopped

    if signal_too:  # a real SIGINT, as from the terminal
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    else:
        _interrupt_after(0.3)
    t0 = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        run_tasks(task, 100, threads=threads)
    assert time.monotonic() - t0 < 1.0
    time.sleep(0.5)  # the calls that were running have ended; none started since
    assert len(started) <= 3 * threads


def test_ctrl_c_reaches_the_caller_of_one_long_call(ctrl_c):
    _interrupt_after(0.2)
    t0 = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        call_interruptibly(time.sleep, 3.0)
    assert time.monotonic() - t0 < 1.0


def test_results_and_errors_reach_the_caller():
    assert call_interruptibly(divmod, 7, 3) == (2, 1)
    with pytest.raises(ZeroDivisionError):
        call_interruptibly(divmod, 7, 0)
    done = []

    def task(n):
        if n == 5:
            raise ValueError("task 5")
        done.append(n)

    with pytest.raises(ValueError, match="task 5"):
        run_tasks(task, 1000, threads=3)
    assert len(done) < 1000  # the others stopped


def test_helper_threads_are_kept_between_runs_and_inline_runs_stay_on_the_caller():
    names = set()
    for _ in range(5):
        run_tasks(lambda n: names.add(threading.get_ident()), 8, threads=3)
    assert len(names) <= 8  # a few kept helpers, not 3 new threads per run
    caller = []
    run_tasks(lambda n: caller.append(threading.get_ident()), 4, threads=4, inline=True)
    assert set(caller) == {threading.get_ident()}
    done = []
    run_tasks(done.append, 6, threads=2, on_done=lambda n: done.append(-n - 1))
    assert sorted(done) == [-6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5]


def test_ctrl_c_stops_a_batch_of_forward_products(ctrl_c):
    mesh = gf.Mesh(120, 120, 2, 1.0, 1.0, 1.0, 1.0)
    table = gf.KernelTable(mesh)
    models = np.ones((400,) + mesh.model_shape, np.float32)
    _interrupt_after(0.2)
    t0 = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        table.forward_batch(models, threads=2, progress=False)
    assert time.monotonic() - t0 < 1.0


def test_a_forked_child_makes_its_own_workers():
    call_interruptibly(divmod, 1, 1)  # an idle worker now exists in this process
    pid = os.fork()
    if pid == 0:  # the child: its parent's worker thread is not there
        code = 0
        try:
            code = 0 if call_interruptibly(divmod, 7, 3) == (2, 1) else 1
        finally:
            os._exit(code)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            assert os.waitstatus_to_exitcode(status) == 0
            return
        time.sleep(0.02)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    pytest.fail("the call in the forked child never ran")


# What the runner promises after an error, inside another run, and to its bar.

def test_no_task_starts_after_another_failed():
    started = []

    def task(n):
        started.append(n)
        if n == 3:
            raise ValueError("task 3")
        time.sleep(0.002)

    with pytest.raises(ValueError, match="task 3"):
        run_tasks(task, 2000, threads=3)
    time.sleep(0.05)
    assert len(started) <= 3 + 2 * 3  # those begun before the error was seen, at most one more per thread


def test_a_run_inside_a_task_of_a_stopped_run_is_abandoned_not_complete():
    from gravity_forward._cancel import Abandoned
    inner_done, inner_abandoned = [], []

    def outer(n):
        if n == 0:
            time.sleep(0.05)
            raise ValueError("the other task")
        try:
            run_tasks(lambda k: time.sleep(0.01), 200, threads=2)
            inner_done.append(True)  # a caller would go on with half its results
        except Abandoned:
            inner_abandoned.append(True)
            raise

    with pytest.raises(ValueError, match="the other task"):
        run_tasks(outer, 2, threads=2)
    assert inner_abandoned == [True] and inner_done == []


@pytest.mark.parametrize("inline", [True, False])
def test_the_bar_counts_each_tasks_size(monkeypatch, capsys, inline):
    from gravity_forward import _progress
    monkeypatch.setattr(_progress, "_tqdm", lambda: None)  # the plain bar, whose line is read here
    monkeypatch.setattr(_progress, "DELAY", 0.0)
    run_tasks(lambda n: time.sleep(0.01), 3, threads=2, label="forward", progress=True, unit="model",
              sizes=[5, 2, 4], inline=inline)
    final = capsys.readouterr().err.rstrip().split("\r")[-1]
    assert "11/11 100%" in final, final


def test_one_thread_on_the_main_thread_runs_on_a_helper_so_that_ctrl_c_is_heard():
    assert threading.current_thread() is threading.main_thread()
    where = []
    run_tasks(lambda n: where.append(threading.get_ident()), 3, threads=1)
    assert where and threading.get_ident() not in where
