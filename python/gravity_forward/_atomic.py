"""Atomic output files: a reader sees the old file or the new one, never a part.

Every writer of the package goes through :func:`atomic_output`::

    with atomic_output(path) as f:          # binary; atomic_output(path, "w") for text
        np.save(f, array)

The file object writes to a new temporary file in the folder of ``path``
(named ``.<name>.<random>.tmp``, so that it is on the same file system;
:func:`atomic_path` keeps the suffix of ``path`` instead of ``.tmp``).
When the ``with`` block ends normally, the data are flushed to the disk and
the temporary file is renamed onto ``path`` in one step (``os.replace``),
taking the permissions that the file being replaced had (or those of a new
file under the umask). When the block ends by any exception, KeyboardInterrupt
and SystemExit included, or the flush or the rename fails, the temporary file
is removed and ``path`` is left exactly as it was. So:

* a write that fails part way (disk full, a file-size limit, a missing
  permission) leaves the existing file intact and raises the ``OSError``;
* an interrupted write leaves no fragment under ``path`` (the command line
  turns SIGINT and SIGTERM into exceptions, so that the temporary file is
  removed as well; only SIGKILL or a crash can leave a ``.tmp`` file behind,
  and never a partial ``path``);
* two processes writing the same path never interleave: each writes its own
  temporary file, and the last rename wins with a complete file.

The name written is exactly ``path``: no suffix is added (``np.save`` given a
file object writes where it is told). A ``path`` that is a symbolic link is
written through: the link stays and its target is replaced.

For writers that take a file name rather than a file object (netCDF, VTK and
the like), :func:`atomic_path` gives the same guarantees: it yields the name
of a temporary file in the same folder to be written, and renames that file
onto ``path`` when the block ends normally.
"""

from __future__ import annotations

import contextlib
import os
import stat
import tempfile
from pathlib import Path
from typing import IO, Iterator, Optional, Union

__all__ = ["atomic_output", "atomic_path"]


def _umask() -> int:
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)  # not thread-safe, hence only the fallback
    os.umask(mask)
    return mask


def _new_file_mode(target: Path) -> int:
    try:
        return stat.S_IMODE(os.stat(target).st_mode)
    except OSError:
        return 0o666 & ~_umask()


def _target(path) -> Path:
    target = Path(path)
    if target.is_symlink():
        target = Path(os.path.realpath(target))
    return target


def _commit(temporary: str, target: Path) -> None:
    """Give the temporary file its final permissions and rename it onto ``target``."""
    os.chmod(temporary, _new_file_mode(target))
    os.replace(temporary, target)
    # The rename itself on the disk (best effort: not every file system can).
    with contextlib.suppress(OSError):
        dir_fd = os.open(target.parent, os.O_RDONLY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)


@contextlib.contextmanager
def atomic_output(path: Union[str, os.PathLike], mode: str = "wb", *,
                  encoding: Optional[str] = None, newline: Optional[str] = None) -> Iterator[IO]:
    """Write ``path`` all at once: yield a file object on a temporary file, rename it on success.

    ``mode`` is ``"wb"`` (binary, the default) or ``"w"`` (text, UTF-8 unless
    ``encoding`` is given; ``newline`` as for :func:`open`). The folder of
    ``path`` must exist and be writable (the new file is created there). On success ``path`` holds exactly what was written;
    on any failure or interrupt ``path`` is untouched, the temporary file is
    removed and the exception propagates (see the module's description).
    """
    if mode not in ("wb", "w"):
        raise ValueError(f"atomic_output writes new files only: mode must be 'wb' or 'w', got {mode!r}")
    target = _target(path)
    fd, temporary = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".tmp", dir=target.parent)
    try:
        if mode == "w":
            f = os.fdopen(fd, "w", encoding=encoding or "utf-8", newline=newline)
        else:
            f = os.fdopen(fd, "wb")
    except BaseException:
        os.close(fd)
        os.unlink(temporary)
        raise
    try:
        with f:
            yield f
            f.flush()
            os.fsync(f.fileno())
        _commit(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


@contextlib.contextmanager
def atomic_path(path: Union[str, os.PathLike], suffix: Optional[str] = None) -> Iterator[Path]:
    """Write ``path`` all at once through a file name: yield a temporary name, rename it on success.

    The temporary file (in the folder of ``path``, ending in ``suffix``,
    by default the suffix of ``path``, for libraries that choose a format by
    it) exists and is empty when the block starts; the writer may replace or
    fill it. When the block ends normally it is flushed to the disk and
    renamed onto ``path``; on any failure or interrupt it is removed and
    ``path`` is untouched, as with :func:`atomic_output`.
    """
    target = _target(path)
    ending = target.suffix if suffix is None else suffix
    fd, temporary = tempfile.mkstemp(prefix=f".{target.name}.", suffix=ending, dir=target.parent)
    os.close(fd)
    try:
        yield Path(temporary)
        fd = os.open(temporary, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        _commit(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
