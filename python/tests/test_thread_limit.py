"""Thread counts: a whole number from 1 to a stated multiple of the usable cores, refused in one line beyond."""

import argparse
import re

import numpy as np
import pytest

from gravity_forward.errors import InvalidInputError, InvalidTypeError
from gravity_forward.runtime import threads as th


def test_thread_counts_are_checked_against_the_usable_cores(monkeypatch):
    monkeypatch.setattr(th, "usable_cores", lambda: 15)
    assert th.max_threads() == 60
    for good in (None, 1, 15, 60, np.int64(8)):
        assert th.check_threads(good) == (None if good is None else int(good))
    for bad, error, words in ((61, InvalidInputError, "at most 60 (4 x the 15 core(s)"),
                              (100000, InvalidInputError, "got 100000"), (0, InvalidInputError, "at least 1"),
                              (2.5, InvalidTypeError, "whole number"), (True, InvalidTypeError, "whole number"),
                              ("4", InvalidTypeError, "whole number")):
        with pytest.raises(error, match=re.escape(words)):
            th.check_threads(bad)
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=th.threads_argument)
    assert parser.parse_args(["--threads", "60"]).threads == 60
    for text in ("61", "0", "many"):
        with pytest.raises(SystemExit):
            parser.parse_args(["--threads", text])


def test_every_product_takes_its_thread_count_through_the_one_check(monkeypatch):
    import gravity_forward as gf
    from gravity_forward.operators import make_operator
    monkeypatch.setattr(th, "usable_cores", lambda: 2)
    table = gf.KernelTable(gf.Mesh(4, 4, 2, 1.0, 1.0, 1.0, height=0.5))
    stations = make_operator(table.mesh, np.array([[2.0, 2.0, 1.0]]), matrix="never")
    for call in (lambda: table.forward(table.mesh.zeros(), threads=9),
                 lambda: stations.forward(table.mesh.zeros(), threads=9)):
        with pytest.raises(InvalidInputError, match=re.escape("at most 8 (4 x the 2 core(s)")):
            call()
