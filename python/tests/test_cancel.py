"""Cancellation of threaded work: Ctrl-C reaches the caller at once, no further task starts."""

import _thread
import os
import threading
import time

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward._cancel import call_interruptibly, run_tasks


def _interrupt_after(seconds):
    timer = threading.Timer(seconds, _thread.interrupt_main)
    timer.start()
    return timer


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_stops_a_run_of_tasks_at_once(threads):
    started = []

    def task(n):
        started.append(n)
        time.sleep(0.2)  # a library call that cannot be stopped

    _interrupt_after(0.3)
    t0 = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        run_tasks(task, 100, threads=threads)
    assert time.monotonic() - t0 < 1.0
    time.sleep(0.5)  # the calls that were running have ended; none started since
    assert len(started) <= 3 * threads


def test_ctrl_c_reaches_the_caller_of_one_long_call():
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


def test_ctrl_c_stops_a_batch_of_forward_products():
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
