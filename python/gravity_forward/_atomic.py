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

Only a regular file (or a name not yet taken) is ever replaced: a named
pipe, a device node, a socket or a folder under ``path`` is refused before
anything is written (:func:`check_output_target`), so that writing a result
never turns ``/dev/sda`` or a FIFO a reader waits on into a regular file.

A folder of results that belong together (an inversion's model, fit,
summary and pictures) is written by :func:`output_set`: every member goes
into a hidden staging folder first, and only when all are complete are they
renamed into place, members of an earlier run that this run did not write
removed, and the staging folder deleted. Files in the folder that are not
members of the set are never touched.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import stat
import tempfile
import threading
from pathlib import Path
from typing import IO, Iterable, Iterator, Optional, Union

from .errors import InvalidInputError

__all__ = ["atomic_output", "atomic_path", "check_output_target", "check_output_folder", "output_set"]

_KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a named pipe"), (stat.S_ISCHR, "a character device"),
          (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


def _kind(mode: int) -> Optional[str]:
    """What a file of this mode is when it is not a regular file, else None."""
    for test, name in _KINDS:
        if test(mode):
            return name
    return None if stat.S_ISREG(mode) else "not a regular file"


def check_output_target(path: Union[str, os.PathLike]) -> None:
    """Refuse an output path that exists and is not a regular file (followed through links)."""
    path = Path(path)
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return  # a new name (or a link to one): created as a regular file
    except OSError:
        return  # not reachable now: the write itself reports why
    kind = _kind(mode)
    if kind is not None:
        through = f" (through the link to {os.path.realpath(path)})" if path.is_symlink() else ""
        raise InvalidInputError(f"{path}: is {kind}{through}, not a regular file; an output is written "
                                "only to a regular file or a new name")


def check_output_folder(folder: Union[str, os.PathLike], members: Iterable[str]) -> None:
    """Refuse an output folder that exists and is not a folder, or holds a member that is not a regular file."""
    folder = Path(folder)
    try:
        mode = os.stat(folder).st_mode
    except FileNotFoundError:
        return
    except OSError:
        return
    if not stat.S_ISDIR(mode):
        raise InvalidInputError(f"{folder}: exists and is not a folder; the output here is a folder of files")
    for name in members:
        check_output_target(folder / name)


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
    check_output_target(path)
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
    check_output_target(path)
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


@contextlib.contextmanager
def _signals_held() -> Iterator[None]:
    """Hold SIGINT and SIGTERM back for a few renames, so that a set is never left half moved."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    held = {signal.SIGINT, signal.SIGTERM}
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


@contextlib.contextmanager
def output_set(folder: Union[str, os.PathLike], members: Iterable[str]) -> Iterator[Path]:
    """Write a set of files that belong to one run into ``folder``: yield a staging folder to write them in.

    ``members`` names every file the set can have. The writer puts the
    files of this run into the staging folder under their final names
    (any writer: they are new files in a private folder). When the block
    ends normally, each is renamed onto ``folder / name`` and every member
    the run did not write is removed from ``folder``, so that the folder
    never holds results of two runs side by side. On any failure or
    interrupt the staging folder is removed and ``folder`` is left as it
    was. Files of ``folder`` that are not members are never touched.
    """
    folder = Path(folder)
    members = tuple(members)
    check_output_folder(folder, members)
    try:
        folder.mkdir(parents=True, exist_ok=True)
        stage = Path(tempfile.mkdtemp(prefix=".results.", suffix=".tmp", dir=folder))
    except OSError as exc:
        raise InvalidInputError(f"{folder}: cannot be written ({exc.strerror or exc})") from None
    try:
        yield stage
        written = sorted(p.name for p in stage.iterdir())
        strays = [name for name in written if name not in members]
        if strays:
            raise ValueError(f"output_set: {strays[0]} is not a member of the set {members}")
        check_output_folder(folder, members)
        try:
            _commit_set(stage, folder, written, members)
        except OSError as exc:
            raise InvalidInputError(f"{exc.filename or folder}: cannot be written "
                                    f"({exc.strerror or exc})") from None
    finally:
        shutil.rmtree(stage, ignore_errors=True)


def _commit_set(stage: Path, folder: Path, written, members) -> None:
    for name in written:
        fd = os.open(stage / name, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        os.chmod(stage / name, _new_file_mode(folder / name))
    # A member that is a link is written through, as atomic_output does: the link stays, its target
    # is replaced (a copy, since the target may lie on another file system).
    linked = [name for name in written if (folder / name).is_symlink()]
    for name in linked:
        with open(stage / name, "rb") as source, atomic_output(folder / name) as f:
            shutil.copyfileobj(source, f)
    with _signals_held():
        for name in written:
            if name not in linked:
                os.replace(stage / name, folder / name)
        for name in members:
            stale = folder / name
            if name not in written and (stale.is_symlink() or stale.is_file()):
                os.unlink(stale)  # a link itself, never what it points to
    with contextlib.suppress(OSError):
        dir_fd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
