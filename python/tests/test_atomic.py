"""Atomic output files: the old file or the complete new one, never a part, no temporary left."""

import os

import numpy as np
import pytest

from gravity_forward._atomic import atomic_output, atomic_path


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
