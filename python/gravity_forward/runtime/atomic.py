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
file object writes where it is told). A ``path`` that is a symbolic link the
caller owns is written through: the link stays and its target is replaced. A
link owned by another user, or one in a folder that anyone may write and
that has the sticky bit (``/tmp``), is refused: whoever planted it would choose
what the write replaces. Links are followed one at a time, each checked, by
the kernel's own lookup (never a resolved ``realpath``), so the kernel's
protection of links in sticky folders applies to every folder on the way.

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
renamed into place, members of an earlier set that this run did not write
removed, and the staging folder deleted. The set records what it wrote in
:data:`MANIFEST` (each member's size and modification time), and touches only
those files: a member name in the folder that no set wrote (or that changed
since) is refused, naming the file, unless the caller asks to replace it.
Files in the folder that are not members of the set are never touched. The
set of an interrupted run never replaces a complete earlier set: it goes into
the sub-folder :data:`INTERRUPTED_FOLDER` beside it. Two runs committing sets
into one folder at once take turns (a lock on the folder), so that the last
set is there whole, with the manifest of that set.
"""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import signal
import stat
import tempfile
import threading
from pathlib import Path
from typing import IO, Iterable, Iterator, Optional, Union

from ..errors import InvalidInputError

__all__ = ["atomic_output", "atomic_path", "check_output_target", "check_output_folder", "output_set",
           "foreign_members", "MANIFEST", "INTERRUPTED_FOLDER"]

#: The record of an output set in its folder: the members it wrote and whether the run was complete.
MANIFEST = ".gravity-forward-set.json"
#: Where a set of an interrupted run goes when its folder holds a complete earlier set.
INTERRUPTED_FOLDER = "interrupted"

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


def check_output_folder(folder: Union[str, os.PathLike], members: Iterable[str], *, replace: bool = False) -> None:
    """Refuse an output folder that is not a folder, holds a member that is not a regular file, or
    (unless ``replace``) holds a member name no output set wrote there (see :func:`foreign_members`)."""
    folder = Path(folder)
    if folder.is_symlink():
        _check_link(folder)
    try:
        mode = os.stat(folder).st_mode
    except FileNotFoundError:
        return
    except OSError:
        return
    if not stat.S_ISDIR(mode):
        raise InvalidInputError(f"{folder}: exists and is not a folder; the output here is a folder of files")
    members = tuple(members)
    for name in members:
        check_output_target(folder / name)
    if not replace:
        foreign = foreign_members(folder, members)
        if foreign:
            raise InvalidInputError(f"{folder / foreign[0]}: exists and was not written by gravity-forward; "
                                    "move it away, choose another output folder, or ask to replace it (--replace)")


def _identity(path: Path) -> Optional[list]:
    """What identifies a file a set wrote: its size and modification time (through a link), or None."""
    try:
        info = os.stat(path)
    except OSError:
        return None
    return [info.st_size, info.st_mtime_ns] if stat.S_ISREG(info.st_mode) else None


def _read_manifest(folder: Path) -> dict:
    """The record of the set in ``folder``: {"members": {name: identity}, "complete": bool}; empty if none."""
    path = folder / MANIFEST
    try:
        if not stat.S_ISREG(os.lstat(path).st_mode) or os.path.getsize(path) > (1 << 20):
            return {}
        record = json.loads(path.read_text(encoding="utf-8"))
        members = record.get("members")
        if not isinstance(members, dict):
            return {}
        return {"members": members, "complete": record.get("complete") is True}
    except (OSError, ValueError, AttributeError):
        return {}


def foreign_members(folder: Union[str, os.PathLike], members: Iterable[str]) -> list:
    """The member names present in ``folder`` that no output set wrote, or that changed since one did.

    A member is recognised by the size and modification time the set's
    manifest recorded for it; a file with the name but not those (the user's
    own, an edited or replaced one, one from before manifests) is foreign.
    """
    folder = Path(folder)
    recorded = _read_manifest(folder).get("members", {})
    foreign = []
    for name in members:
        path = folder / name
        if not os.path.lexists(path):
            continue
        identity = _identity(path)
        if identity is None or recorded.get(name) != identity:
            foreign.append(name)
    return foreign


def output_destination(folder: Union[str, os.PathLike], members: Iterable[str], *, complete: bool = True) -> Path:
    """Where :func:`output_set` puts a set: ``folder``, or for an incomplete run beside a complete
    earlier set (or beside members of unknown origin), ``folder / INTERRUPTED_FOLDER``."""
    folder = Path(folder)
    if complete:
        return folder
    present = [name for name in members if os.path.lexists(folder / name)]
    if present and _read_manifest(folder).get("complete", True):
        return folder / INTERRUPTED_FOLDER
    return folder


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


def _check_link(link: Path) -> None:
    """Refuse to follow a link another user owns, or one in a world-writable sticky folder."""
    info = os.lstat(link)
    if info.st_uid != os.geteuid():
        raise InvalidInputError(f"{link}: is a link owned by another user (uid {info.st_uid}); an output is not "
                                "written through it: remove the link or name another file")
    folder = os.stat(link.parent)
    if folder.st_mode & stat.S_ISVTX and folder.st_mode & stat.S_IWOTH:
        raise InvalidInputError(f"{link}: is a link in {link.parent}, a folder anyone may write; an output "
                                "is not written through it: remove the link or name another file")


def _target(path) -> Path:
    """The file a write replaces: ``path``, or the end of its chain of links, each link checked.

    Each step is the link's own text joined to its folder, so the folder the
    rename happens in is reached by the kernel's lookup of the names the caller
    gave (and the links it wrote), never by a path resolved beforehand.
    """
    target = Path(path)
    for _ in range(40):  # the kernel's own limit on links in a row
        if not target.is_symlink():
            return target
        _check_link(target)
        target = target.parent / os.readlink(target)
    raise InvalidInputError(f"{path}: too many levels of links; an output is written to a regular file")


def _named(exc: OSError, temporary, path) -> OSError:
    """``exc`` naming ``path`` where it named the temporary file, which is gone by the time it is read."""
    if isinstance(exc.filename, (str, os.PathLike)) and os.fspath(exc.filename) == os.fspath(temporary):
        return type(exc)(exc.errno, exc.strerror, os.fspath(path))
    return exc


def _temporary(path, target: Path, suffix: str):
    """A new temporary file beside ``target``; a failure (no such folder, no permission) names ``path``,
    not the temporary name that was never made."""
    try:
        return tempfile.mkstemp(prefix=f".{target.name}.", suffix=suffix, dir=target.parent)
    except OSError as exc:
        raise type(exc)(exc.errno, exc.strerror, os.fspath(path)) from None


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
def _removed_on_failure(temporary: str, path) -> Iterator[None]:
    """Remove ``temporary`` when the block fails or is interrupted; an OSError then names ``path``, the
    file asked for, not the temporary name that is gone."""
    try:
        yield
    except OSError as exc:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        named = _named(exc, temporary, path)
        if named is exc:
            raise
        raise named from exc
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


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
    fd, temporary = _temporary(path, target, ".tmp")
    try:
        if mode == "w":
            f = os.fdopen(fd, "w", encoding=encoding or "utf-8", newline=newline)
        else:
            f = os.fdopen(fd, "wb")
    except BaseException:
        os.close(fd)
        os.unlink(temporary)
        raise
    with _removed_on_failure(temporary, path):
        with f:
            yield f
            f.flush()
            os.fsync(f.fileno())
        _commit(temporary, target)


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
    fd, temporary = _temporary(path, target, ending)
    os.close(fd)
    with _removed_on_failure(temporary, path):
        yield Path(temporary)
        fd = os.open(temporary, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        _commit(temporary, target)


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
def _folder_locked(folder: Path) -> Iterator[None]:
    """Hold an exclusive lock on ``folder`` itself (no file is added to it): two runs committing sets
    into one folder at once take turns, so that the folder holds one whole set and the manifest that
    describes it, never members of both. Where the file system has no such locks the commit goes on
    unlocked."""
    import fcntl
    try:
        fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        yield
        return
    try:
        with contextlib.suppress(OSError):
            fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)  # releases the lock


class _Stage(type(Path())):
    """The staging folder of an output set; ``destination`` is the folder its files go to."""

    destination: Path


@contextlib.contextmanager
def output_set(folder: Union[str, os.PathLike], members: Iterable[str], *, replace: bool = False,
               complete: bool = True) -> Iterator[Path]:
    """Write a set of files that belong to one run into ``folder``: yield a staging folder to write them in.

    ``members`` names every file the set can have. The writer puts the
    files of this run into the staging folder under their final names
    (any writer: they are new files in a private folder). When the block
    ends normally, each is renamed onto ``destination / name`` (the yielded
    folder's ``destination`` attribute), every member an earlier set wrote
    that this run did not is removed, and the manifest records what is
    there now. On any failure or interrupt the staging folder is removed and
    the folder is left as it was; a failure names the final path, never the
    vanished staging one.

    Only files a set wrote are replaced or removed: a member name in the
    folder that no set wrote, or that changed since, is refused (before
    anything is written, and again before the commit) unless ``replace`` is
    true; then such files are replaced and removed as well. Files of the
    folder that are not members are never touched.

    ``complete=False`` says the run stopped early (its last iterate): its set
    goes to ``folder / INTERRUPTED_FOLDER`` when ``folder`` holds a complete
    earlier set, which is kept, and into ``folder`` otherwise.
    """
    folder = Path(folder)
    members = tuple(members)
    check_output_folder(folder, members, replace=replace)
    destination = output_destination(folder, members, complete=complete)
    if destination != folder:
        check_output_folder(destination, members, replace=replace)
    try:
        destination.mkdir(parents=True, exist_ok=True)
        stage = _Stage(tempfile.mkdtemp(prefix=".results.", suffix=".tmp", dir=destination))
    except OSError as exc:
        raise InvalidInputError(f"{destination}: cannot be written ({exc.strerror or exc})") from None
    stage.destination = destination
    try:
        try:
            yield stage
        except OSError as exc:
            where = exc.filename
            if isinstance(where, (str, os.PathLike)) and Path(os.fspath(where)).parent == stage:
                where = destination / Path(os.fspath(where)).name  # the staging folder is about to go
                raise type(exc)(exc.errno, exc.strerror, os.fspath(where)) from exc
            raise
        written = sorted(p.name for p in stage.iterdir())
        strays = [name for name in written if name not in members]
        if strays:
            raise ValueError(f"output_set: {strays[0]} is not a member of the set {members}")
        try:
            with _folder_locked(destination):
                # Again, now: the folder may have changed while the run worked (another run's set
                # committed meanwhile is recognised by its manifest, and replaced whole).
                check_output_folder(destination, members, replace=replace)
                _commit_set(stage, destination, written, members, replace, complete)
        except OSError as exc:
            where = exc.filename if isinstance(exc.filename, (str, os.PathLike)) else destination
            if Path(os.fspath(where)).parent == stage:
                where = destination / Path(os.fspath(where)).name
            raise InvalidInputError(f"{where}: cannot be written ({exc.strerror or exc})") from None
    finally:
        shutil.rmtree(stage, ignore_errors=True)


def _commit_set(stage: Path, folder: Path, written, members, replace: bool, complete: bool) -> None:
    for name in written:
        fd = os.open(stage / name, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        os.chmod(stage / name, _new_file_mode(folder / name))
    recorded = _read_manifest(folder).get("members", {})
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
            if name in written or not (stale.is_symlink() or stale.is_file()):
                continue
            if replace or recorded.get(name) == _identity(stale):
                os.unlink(stale)  # a link itself, never what it points to
        record = {"written_by": "gravity_forward", "complete": bool(complete),
                  "members": {name: _identity(folder / name) for name in written}}
        if (folder / MANIFEST).is_symlink():
            os.unlink(folder / MANIFEST)  # read as no record: replaced, never written through to elsewhere
        with atomic_output(folder / MANIFEST, "w") as f:
            f.write(json.dumps(record, indent=1) + "\n")
    with contextlib.suppress(OSError):
        dir_fd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
