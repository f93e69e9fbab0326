"""The progress bar: shown only for work over the delay, drawn by tqdm or as one quiet line."""

import time

import pytest

from gravity_forward import _progress
from gravity_forward import operators as op

pytest.importorskip("tqdm")  # Debian's python3-tqdm draws the bar where it is installed


@pytest.fixture(params=["tqdm", "plain"])
def backend(request, monkeypatch):
    if request.param == "plain":
        monkeypatch.setattr(_progress, "_tqdm", lambda: None)
    return request.param


def test_long_work_gets_a_bar_that_ends_complete_on_its_own_line(backend, monkeypatch, capsys):
    monkeypatch.setattr(_progress, "DELAY", 0.0)
    op.run_tasks([lambda: time.sleep(0.12)] * 4, threads=2, label="adjoint", progress=True)
    err = capsys.readouterr().err
    assert err.startswith("\radjoint") and err.endswith("\n") and err.count("\n") == 1
    final = err.rstrip("\n").split("\r")[-1]
    assert "4/4" in final and "100%" in final
    if backend == "plain":
        assert "[##############################] 4/4 100%" in final
    else:
        assert "adjoint: 100%|" in final


@pytest.mark.parametrize("delay, wanted", [(10.0, True), (0.0, False)],
                         ids=["done-before-the-delay", "not-wanted"])
def test_short_or_unwanted_work_prints_nothing(backend, monkeypatch, capsys, delay, wanted):
    monkeypatch.setattr(_progress, "DELAY", delay)
    op.run_tasks([lambda: None] * 4, threads=2, progress=wanted)
    bar = _progress.Progress("forward", 3, wanted)
    bar.step()
    bar.close()
    assert capsys.readouterr().err == ""


def test_a_bar_appears_once_the_delay_has_passed_and_counts_steps_from_threads(backend, monkeypatch, capsys):
    monkeypatch.setattr(_progress, "DELAY", 0.05)
    bar = _progress.Progress("chunks written", 200, True)
    bar.step()
    assert capsys.readouterr().err == ""  # before the delay
    time.sleep(0.06)
    import threading
    workers = [threading.Thread(target=lambda: [bar.step() for _ in range(33)]) for _ in range(6)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    bar.close()
    err = capsys.readouterr().err
    assert "199/200" in err.split("\r")[-1]


def test_ctrl_c_while_the_bar_is_made_arrives_once_it_is_whole(monkeypatch, ctrl_c):
    import os
    import signal

    made = []

    class SlowBar:  # a bar whose constructor is where Ctrl-C lands
        def __init__(self, **_):
            self.n, self.start_t = 0, time.time()
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.05)
            made.append(self)  # reached only if the signal waited

        def update(self, n):
            self.n += n

    monkeypatch.setattr(_progress, "_tqdm", lambda: SlowBar)
    monkeypatch.setattr(_progress, "DELAY", 0.0)
    bar = _progress.Progress("forward", 3, True)
    with pytest.raises(KeyboardInterrupt):
        bar.step()
    assert len(made) == 1 and bar._tqdm is made[0]
