"""Atomic output files: the old file or the complete new one, never a part, no temporary left."""

import os
import re
import stat

import numpy as np
import pytest

from gravity_forward._atomic import atomic_output, atomic_path, output_set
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


def _write_set(folder, files, fail_after=None):
    with output_set(folder, ("a.npy", "b.npy", "c.png")) as stage:
        for n, (name, data) in enumerate(files.items()):
            if n == fail_after:
                raise OSError(28, "No space left on device")
            (stage / name).write_bytes(data)


def test_a_set_of_results_is_replaced_whole_and_other_files_are_kept(tmp_path):
    out = tmp_path / "out"
    _write_set(out, {"a.npy": b"a1", "b.npy": b"b1", "c.png": b"c1"})
    (out / "notes.txt").write_text("mine")
    # A run that fails part way leaves the first run's set as it was.
    with pytest.raises(OSError):
        _write_set(out, {"a.npy": b"a2", "b.npy": b"b2"}, fail_after=1)
    assert {p.name: p.read_bytes() for p in out.iterdir()} == {"a.npy": b"a1", "b.npy": b"b1", "c.png": b"c1",
                                                               "notes.txt": b"mine"}
    # A run that writes fewer members removes the rest of the earlier set, and nothing else.
    _write_set(out, {"a.npy": b"a3", "b.npy": b"b3"})
    assert {p.name: p.read_bytes() for p in out.iterdir()} == {"a.npy": b"a3", "b.npy": b"b3",
                                                               "notes.txt": b"mine"}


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
    _write_set(out, {"a.npy": b"new", "b.npy": b"b"})
    assert (out / "a.npy").is_symlink() and (tmp_path / "kept.npy").read_bytes() == b"new"
    _write_set(out, {"b.npy": b"b2"})  # a stale link goes; what it pointed to stays
    assert sorted(p.name for p in out.iterdir()) == ["b.npy"] and (tmp_path / "kept.npy").read_bytes() == b"new"
