"""Atomic output files: the old file or the complete new one, never a part, no temporary left."""

import os
import re
import stat

import numpy as np
import pytest

from gravity_forward._atomic import MANIFEST, atomic_output, atomic_path, check_output_folder, output_set
from gravity_forward.errors import InvalidInputError


def _through_file_object(path, data, fail):
    with atomic_output(path) as f:
        f.write(data[:3])
        if fail:
            raise fail
        f.write(data[3:])


def _through_name(path, data, fail):
    with atomic_path(path) as name:
        assert name.parent == path.parent and name.suffix == path.suffix
        name.write_bytes(data[:3])
        if fail:
            raise fail
        name.write_bytes(data)


@pytest.mark.parametrize("write", [_through_file_object, _through_name], ids=["file-object", "name"])
@pytest.mark.parametrize("fail", [None, OSError(28, "No space left on device"), KeyboardInterrupt()],
                         ids=["success", "disk-full", "interrupt"])
def test_the_file_named_is_old_or_complete(tmp_path, write, fail):
    path = tmp_path / "result.nc"
    path.write_bytes(b"old")
    os.chmod(path, 0o640)
    if fail is None:
        write(path, b"the new result", fail)
        assert path.read_bytes() == b"the new result"
        assert oct(os.stat(path).st_mode & 0o777) == oct(0o640)  # the replaced file's permissions
    else:
        with pytest.raises(type(fail)):
            write(path, b"the new result", fail)
        assert path.read_bytes() == b"old"
    assert [p.name for p in tmp_path.iterdir()] == ["result.nc"]


def test_a_link_is_written_through_and_the_name_is_kept_exactly(tmp_path):
    target = tmp_path / "target.NPY"
    link = tmp_path / "link.NPY"
    target.write_bytes(b"old")
    link.symlink_to(target)
    with atomic_output(link) as f:
        np.save(f, np.arange(3))
    assert link.is_symlink() and (np.load(target) == np.arange(3)).all()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.NPY", "target.NPY"]


def _special(tmp_path, kind):
    """A path of ``kind`` that an output must never replace."""
    path = tmp_path / f"{kind}.npy"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        if os.geteuid() != 0:
            pytest.skip("making a device node needs root")
        os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))  # a null device of its own, in tmp_path
    elif kind == "folder":
        path.mkdir()
    else:  # a link to a named pipe
        os.mkfifo(tmp_path / "pipe")
        path.symlink_to(tmp_path / "pipe")
    return path


@pytest.mark.parametrize("kind, what", [("fifo", "a named pipe"), ("device", "a character device"),
                                        ("folder", "a folder"), ("link", "a named pipe (through the link")])
@pytest.mark.parametrize("write", [_through_file_object, _through_name], ids=["file-object", "name"])
def test_a_target_that_is_not_a_regular_file_is_refused_and_kept(tmp_path, kind, what, write):
    path = _special(tmp_path, kind)
    before = sorted(p.name for p in tmp_path.iterdir())
    mode = os.lstat(path).st_mode
    with pytest.raises(InvalidInputError, match=f"is {re.escape(what)}.*not a regular file"):
        write(path, b"the new result", None)
    assert os.lstat(path).st_mode == mode and sorted(p.name for p in tmp_path.iterdir()) == before


def _write_set(folder, files, fail_after=None, **options):
    with output_set(folder, ("a.npy", "b.npy", "c.png"), **options) as stage:
        for n, (name, data) in enumerate(files.items()):
            if n == fail_after:
                raise OSError(28, "No space left on device")
            (stage / name).write_bytes(data)
    return stage.destination


def _contents(folder):
    """The files of ``folder`` by name, without the set's record."""
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file() and p.name != MANIFEST}


def test_a_set_of_results_is_replaced_whole_and_other_files_are_kept(tmp_path):
    out = tmp_path / "out"
    _write_set(out, {"a.npy": b"a1", "b.npy": b"b1", "c.png": b"c1"})
    (out / "notes.txt").write_text("mine")
    # A run that fails part way leaves the first run's set as it was.
    with pytest.raises(OSError):
        _write_set(out, {"a.npy": b"a2", "b.npy": b"b2"}, fail_after=1)
    assert _contents(out) == {"a.npy": b"a1", "b.npy": b"b1", "c.png": b"c1", "notes.txt": b"mine"}
    # A run that writes fewer members removes the rest of the earlier set, and nothing else.
    _write_set(out, {"a.npy": b"a3", "b.npy": b"b3"})
    assert _contents(out) == {"a.npy": b"a3", "b.npy": b"b3", "notes.txt": b"mine"}


def test_a_set_is_refused_before_writing_where_a_member_or_the_folder_is_not_a_file(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(InvalidInputError, match="exists and is not a folder"):
        _write_set(tmp_path / "file", {})
    out = tmp_path / "out"
    out.mkdir()
    os.mkfifo(out / "c.png")
    with pytest.raises(InvalidInputError, match="c.png: is a named pipe"):
        _write_set(out, {"a.npy": b"a"})
    assert sorted(p.name for p in out.iterdir()) == ["c.png"]


def test_a_member_that_is_a_link_is_written_through(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (tmp_path / "kept.npy").write_bytes(b"old")
    (out / "a.npy").symlink_to(tmp_path / "kept.npy")
    with pytest.raises(InvalidInputError, match="a.npy: exists and was not written by gravity-forward"):
        _write_set(out, {"a.npy": b"new", "b.npy": b"b"})  # the user's link, to the user's file
    _write_set(out, {"a.npy": b"new", "b.npy": b"b"}, replace=True)
    assert (out / "a.npy").is_symlink() and (tmp_path / "kept.npy").read_bytes() == b"new"
    _write_set(out, {"b.npy": b"b2"})  # a stale link goes; what it pointed to stays
    assert sorted(_contents(out)) == ["b.npy"] and (tmp_path / "kept.npy").read_bytes() == b"new"


def test_a_set_touches_only_the_files_a_set_wrote(tmp_path):
    """The user's own file under a member name is refused, named, and kept, unless they ask to replace it."""
    out = tmp_path / "survey"
    out.mkdir()
    (out / "b.npy").write_bytes(b"the user's true model")
    (out / "c.png").write_bytes(b"the user's picture")
    for attempt in ({"a.npy": b"a", "b.npy": b"b"}, {"a.npy": b"a"}):  # replaced, or removed as stale
        with pytest.raises(InvalidInputError, match=r"survey/b.npy: exists and was not written by gravity-forward"):
            _write_set(out, attempt)
        with pytest.raises(InvalidInputError, match="b.npy: .*--replace"):
            check_output_folder(out, ("a.npy", "b.npy", "c.png"))
    assert _contents(out) == {"b.npy": b"the user's true model", "c.png": b"the user's picture"}
    _write_set(out, {"a.npy": b"a1", "b.npy": b"b1", "c.png": b"c1"}, replace=True)
    assert _contents(out) == {"a.npy": b"a1", "b.npy": b"b1", "c.png": b"c1"}
    # Now the set is the package's: a second run replaces it without being asked, and removes what it
    # does not write, but a member the user has since replaced with their own is theirs again.
    (out / "c.png").unlink()
    (out / "c.png").write_bytes(b"drawn by hand")
    with pytest.raises(InvalidInputError, match="c.png: exists and was not written"):
        _write_set(out, {"a.npy": b"a2"})
    (out / "c.png").unlink()
    _write_set(out, {"a.npy": b"a2"})
    assert _contents(out) == {"a.npy": b"a2"}


def test_a_file_that_appears_during_the_run_is_found_before_the_commit(tmp_path):
    out = tmp_path / "out"
    _write_set(out, {"a.npy": b"a1", "b.npy": b"b1"})
    for intruder in ("user file", "pipe"):
        with pytest.raises(InvalidInputError, match="c.png: "):
            with output_set(out, ("a.npy", "b.npy", "c.png")) as stage:
                (stage / "a.npy").write_bytes(b"a2")
                if intruder == "pipe":
                    os.mkfifo(out / "c.png")
                else:
                    (out / "c.png").write_bytes(b"saved meanwhile")
        assert _contents(out) == ({"a.npy": b"a1", "b.npy": b"b1", "c.png": b"saved meanwhile"}
                                  if intruder == "user file" else {"a.npy": b"a1", "b.npy": b"b1"})
        os.unlink(out / "c.png")


def _commit_at_once(out, tag, names, barrier):
    with output_set(out, ("a.npy", "b.npy", "c.png")) as stage:
        for name in names:
            (stage / name).write_bytes(tag)
        barrier.wait()  # both runs have staged their sets and passed the first check


def test_two_runs_committing_into_one_folder_at_once_leave_one_whole_set(tmp_path):
    """Without turns, each run's renames and removals interleave: members of both runs, and a manifest
    that calls some of them foreign (184 of 200 trials mixed before the folder was locked)."""
    import multiprocessing
    from gravity_forward._atomic import foreign_members
    ctx = multiprocessing.get_context("fork")
    for trial in range(20):
        out = tmp_path / str(trial)
        _write_set(out, {"a.npy": b"0", "b.npy": b"0", "c.png": b"0"})
        barrier = ctx.Barrier(2)
        runs = [ctx.Process(target=_commit_at_once, args=(out, b"A", ("a.npy", "b.npy"), barrier)),
                ctx.Process(target=_commit_at_once, args=(out, b"B", ("a.npy", "c.png"), barrier))]
        for run in runs:
            run.start()
        for run in runs:
            run.join(60)
        assert [run.exitcode for run in runs] == [0, 0]
        got = _contents(out)
        assert got in ({"a.npy": b"A", "b.npy": b"A"}, {"a.npy": b"B", "c.png": b"B"}), (trial, got)
        assert foreign_members(out, ("a.npy", "b.npy", "c.png")) == []


def test_a_manifest_that_is_forged_or_a_link_touches_nothing_outside_the_set(tmp_path):
    out = tmp_path / "out"
    _write_set(out, {"a.npy": b"a1"})
    (tmp_path / "precious.json").write_text("mine")
    (tmp_path / "precious.npy").write_bytes(b"mine")
    forged = ['{"members": {"../precious.npy": [4, 0], "%s": [4, 0]}, "complete": true}' % (tmp_path / "precious.npy"),
              "[1, 2]", '{"members": [1]}', '{"members": {"a.npy": "x"}}', "not json", ""]
    for text in forged:  # a record of the wrong shape is no record: the members are refused, nothing else read
        (out / MANIFEST).write_text(text)
        with pytest.raises(InvalidInputError, match="a.npy: exists and was not written"):
            _write_set(out, {"a.npy": b"a2"})
    # A link under the manifest's name is no record either, and is replaced, not written through.
    (out / MANIFEST).unlink()
    (out / MANIFEST).symlink_to(tmp_path / "precious.json")
    _write_set(out, {"a.npy": b"a3"}, replace=True)
    assert not (out / MANIFEST).is_symlink() and (tmp_path / "precious.json").read_text() == "mine"
    assert (tmp_path / "precious.npy").read_bytes() == b"mine" and _contents(out) == {"a.npy": b"a3"}


def test_a_stray_file_in_the_stage_is_refused_and_the_member_mode_kept(tmp_path):
    out = tmp_path / "out"
    _write_set(out, {"a.npy": b"a1", "b.npy": b"b1"})
    os.chmod(out / "a.npy", 0o640)
    with pytest.raises(ValueError, match="notes.txt is not a member"):
        with output_set(out, ("a.npy", "b.npy", "c.png")) as stage:
            (stage / "a.npy").write_bytes(b"a2")
            (stage / "notes.txt").write_bytes(b"x")
    assert _contents(out) == {"a.npy": b"a1", "b.npy": b"b1"}
    _write_set(out, {"a.npy": b"a3", "b.npy": b"b3"})
    assert oct(os.stat(out / "a.npy").st_mode & 0o777) == oct(0o640)  # the replaced member's permissions
    assert sorted(p.name for p in out.iterdir()) == [MANIFEST, "a.npy", "b.npy"]  # no staging folder left


def test_an_interrupted_run_goes_beside_a_complete_set(tmp_path):
    out = tmp_path / "out"
    # No earlier set: the interrupted run's files are the folder's, marked incomplete.
    assert _write_set(out, {"a.npy": b"early"}, complete=False) == out
    assert _write_set(out, {"a.npy": b"later"}, complete=False) == out  # an incomplete set is replaced
    assert _contents(out) == {"a.npy": b"later"}
    # A complete run replaces an incomplete set; an interrupted one after it goes beside it.
    assert _write_set(out, {"a.npy": b"converged", "b.npy": b"b"}) == out
    where = _write_set(out, {"a.npy": b"iterate 3"}, complete=False)
    assert where == out / "interrupted"
    assert _contents(out) == {"a.npy": b"converged", "b.npy": b"b"}
    assert _contents(where) == {"a.npy": b"iterate 3"}
    assert _write_set(out, {"a.npy": b"iterate 5"}, complete=False) == where  # replaces the earlier iterate
    assert _contents(where) == {"a.npy": b"iterate 5"} and _contents(out)["a.npy"] == b"converged"


def test_replace_makes_the_member_names_the_sets_and_an_interrupted_run_keeps_files_of_unknown_origin(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "b.npy").write_bytes(b"mine")
    (out / "c.png").write_bytes(b"mine too")
    # Interrupted, even when asked to replace: beside files it cannot tell are a complete set.
    where = _write_set(out, {"a.npy": b"iterate 3"}, complete=False, replace=True)
    assert where == out / "interrupted" and _contents(where) == {"a.npy": b"iterate 3"}
    assert _contents(out) == {"b.npy": b"mine", "c.png": b"mine too"}
    # Complete and asked to replace: the member names are the set's, those it did not write removed.
    _write_set(out, {"a.npy": b"a"}, replace=True)
    assert _contents(out) == {"a.npy": b"a"}


def test_a_failed_write_names_the_final_path(tmp_path):
    out = tmp_path / "out"
    with pytest.raises(OSError) as caught:
        with output_set(out, ("a.npy",)) as stage:
            raise OSError(28, "No space left on device", str(stage / "a.npy"))
    assert caught.value.filename == str(out / "a.npy") and not any(p.name.endswith(".tmp") for p in out.iterdir())
    # A rename that fails names the file asked for, not the temporary that is gone.
    target = tmp_path / "x.npy"
    with pytest.raises(OSError) as caught:
        with atomic_output(target) as f:
            f.write(b"x")
            temporary, = tmp_path.glob(".x.npy.*.tmp")
            raise OSError(5, "Input/output error", str(temporary))
    assert caught.value.filename == str(target) and os.listdir(tmp_path) == ["out"]
    # A name whose folder is missing (a dangling link into one) names that name, not a temporary never made.
    dangling = tmp_path / "dangling.npy"
    dangling.symlink_to(tmp_path / "no-such-folder" / "x.npy")
    for write in (_through_file_object, _through_name):
        with pytest.raises(FileNotFoundError) as caught:
            write(dangling, b"x", None)
        assert caught.value.filename == str(dangling)


@pytest.mark.parametrize("where", ["other user", "sticky folder"])
@pytest.mark.parametrize("write", [_through_file_object, _through_name], ids=["file-object", "name"])
def test_a_link_planted_by_someone_else_is_not_followed(tmp_path, where, write):
    secret = tmp_path / "secret"
    secret.write_bytes(b"root only")
    os.chmod(secret, 0o600)
    folder = tmp_path / "shared"
    folder.mkdir()
    link = folder / "result.npy"
    link.symlink_to(secret)
    if where == "sticky folder":
        os.chmod(folder, 0o1777)
        match = "a folder anyone may write"
    else:
        if os.geteuid() != 0:
            pytest.skip("a link of another user needs root to make")
        os.lchown(link, 65534, 65534)
        match = "owned by another user"
    with pytest.raises(InvalidInputError, match=match):
        write(link, b"planted", None)
    assert secret.read_bytes() == b"root only" and link.is_symlink()
    with pytest.raises(InvalidInputError, match=match):
        with output_set(folder, ("result.npy",), replace=True) as stage:
            (stage / "result.npy").write_bytes(b"planted")
    assert secret.read_bytes() == b"root only"


def test_demo_refuses_a_folder_holding_the_users_file(tmp_path, capsys):
    from gravity_forward.cli import main
    (tmp_path / "model.npy").write_bytes(b"the user's")
    assert main(["demo", "--cells", "6", "6", "3", "--out", str(tmp_path), "--no-plot"]) != 0
    assert "model.npy: exists and was not written by gravity-forward" in capsys.readouterr().err
    assert (tmp_path / "model.npy").read_bytes() == b"the user's"
    (tmp_path / "model.npy").unlink()
    for _ in range(2):  # its own set it replaces
        assert main(["demo", "--cells", "6", "6", "3", "--out", str(tmp_path), "--no-plot"]) == 0


def test_an_interrupted_rerun_keeps_the_converged_inversion(tmp_path, capsys, monkeypatch):
    import gravity_forward as gf
    from gravity_forward.inversion import solver
    from conftest import run_cli
    mesh = gf.Mesh(8, 6, 3, 0.1, 0.1, 0.1, 0.05)
    truth = mesh.zeros()
    truth[1, 2:4, 3:5] = 200.0
    clean = gf.KernelTable(mesh).forward(truth).astype(np.float64)
    sigma = 0.02 * float(clean.max())
    np.save(tmp_path / "data.npy", clean + np.random.default_rng(2).normal(0, sigma, clean.shape))
    out = tmp_path / "out"
    argv = ["invert", "--cells", 8, 6, 3, "--size", 0.1, "--height", 0.05, "--data", tmp_path / "data.npy",
            "--noise", sigma, "--out", out, "--no-plot"]
    code, _, err = run_cli(argv, capsys)
    assert code == 0, err
    converged = {name: (out / name).read_bytes() for name in ("model.npy", "summary.json")}
    solve, calls = solver._pcg, []

    def stopped_on_the_second_solve(*args, **kwargs):
        calls.append(1)
        if len(calls) == 2:
            raise KeyboardInterrupt
        return solve(*args, **kwargs)
    monkeypatch.setattr(solver, "_pcg", stopped_on_the_second_solve)
    code, _, err = run_cli(argv, capsys)
    assert code == 130 and f"in {out / 'interrupted'}" in err
    assert {name: (out / name).read_bytes() for name in converged} == converged
    import json
    assert json.loads((out / "interrupted" / "summary.json").read_text())["interrupted"]
    assert json.loads(converged["summary.json"])["converged"]
