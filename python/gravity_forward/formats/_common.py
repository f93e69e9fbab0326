"""What every file format shares: errors that name the file and line, unit
conversions, and writers that leave either the whole file or nothing."""

from __future__ import annotations

import contextlib
import os
import stat
from pathlib import Path
from typing import Iterator, List, NamedTuple, Optional, Tuple

import numpy as np

from ..meshes import Mesh, density_unit, length_unit
from .._atomic import atomic_output
from ..errors import InvalidInputError

LENGTH_IN_M = {"km": 1000.0, "m": 1.0}
DENSITY_IN_KG_M3 = {"kg/m^3": 1.0, "g/cm^3": 1000.0}

# Units as files from other tools write them, by their normal form (see
# unit_factor). Gravity: 1 Gal = 1 cm/s^2 = 1000 mGal; 1 m/s^2 = 1e5 mGal;
# the gravity unit (g.u., um/s^2) is 0.1 mGal.
ACCELERATION_IN_MGAL = {
    **dict.fromkeys(("mgal", "milligal", "milligals"), 1.0),
    **dict.fromkeys(("ugal", "µgal", "μgal", "microgal", "microgals"), 1e-3),
    **dict.fromkeys(("gal", "gals", "cm/s2", "cm s-2", "cm.s-2"), 1e3),
    **dict.fromkeys(("m/s2", "m s-2", "m.s-2"), 1e5),
    **dict.fromkeys(("mm/s2", "mm s-2", "mm.s-2"), 1e2),
    **dict.fromkeys(("um/s2", "µm/s2", "μm/s2", "um s-2", "µm s-2", "μm s-2", "gu", "g.u."), 0.1),
    **dict.fromkeys(("nm/s2", "nm s-2", "nm.s-2"), 1e-4),
}
# The gradient of gravity: 1 Eötvös (E) = 1e-9 s^-2.
GRADIENT_IN_EOTVOS = {
    **dict.fromkeys(("e", "eotvos", "eötvös", "eu"), 1.0),
    **dict.fromkeys(("s-2", "1/s2", "/s2", "s^-2"), 1e9),
    **dict.fromkeys(("mgal/m", "mgal m-1"), 1e4),
}
DENSITY_UNITS_IN_KG_M3 = {
    **dict.fromkeys(("kg/m3", "kg m-3", "kg.m-3"), 1.0),
    **dict.fromkeys(("g/cm3", "g cm-3", "g.cm-3", "g/cc", "t/m3", "t m-3"), 1000.0),
}
LENGTH_UNITS_IN_M = {
    **dict.fromkeys(("m", "metre", "metres", "meter", "meters"), 1.0),
    **dict.fromkeys(("km", "kilometre", "kilometres", "kilometer", "kilometers"), 1000.0),
}


# zlib, the compression of netCDF-4 and VTK XML files, packs at most about
# 1030:1: a file that declares more bytes of values than that would need is
# damaged or holds fill values, not data. Below the floor nothing is refused.
MOST_PACKED = 1100
ALWAYS_ALLOWED = 256 << 20


def check_declared_size(path, what: str, shape, itemsize: int, file_size: int) -> None:
    """Refuse values a file declares (their shape) but cannot hold, or that would not fit in memory,
    before anything is allocated for them."""
    nbytes = int(np.prod([int(n) for n in shape], dtype=np.float64)) * max(int(itemsize), 1)
    if nbytes > max(ALWAYS_ALLOWED, MOST_PACKED * file_size):
        raise FileFormatError(path, f"{what} declares {' x '.join(str(int(n)) for n in shape)} values "
                              f"({nbytes} bytes), more than a file of {file_size} bytes can hold")
    from ..operators import available_memory
    free = available_memory()
    if free is not None and nbytes > free:
        from ..errors import InsufficientMemoryError
        raise InsufficientMemoryError(f"{path}: {what} holds {nbytes} bytes of values; only {free} bytes "
                                      "of memory are available")


def unit_factor(text, table) -> float:
    """The factor of a unit as written (``m s-2``, ``m/s^2``, ``µGal``) in ``table``; KeyError if unknown."""
    normal = " ".join(str(text).strip().lower().replace("**", "^").replace("^", "").split())
    return table[normal]


class FileFormatError(InvalidInputError):
    """A file that cannot be read: its path and, where one is to blame, the line."""

    def __init__(self, path, message: str, line: int = None):
        where = f"{path}, line {line}" if line is not None else f"{path}"
        super().__init__(f"{where}: {message}")
        self.path, self.line = Path(path), line


_NOT_REGULAR = ((stat.S_ISFIFO, "a named pipe"), (stat.S_ISCHR, "a character device"),
                (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))
# Reading a text file of values holds about this many times its size at once (its text, its lines
# and their tokens as Python strings: 17.5 measured on a model of one value a line).
TEXT_MEMORY_FACTOR = 20


def _not_regular(path, mode: int, what: str) -> InvalidInputError:
    kind = next((name for test, name in _NOT_REGULAR if test(mode)), "not a regular file")
    return InvalidInputError(f"{path}: is {kind}, not a regular file; expected {what}")


def open_input(path, what: str):
    """A regular file opened for reading in binary, refused with one line when it is missing, a folder,
    or a named pipe, a device or a socket (whose reading could wait for ever or never end).

    The file is opened without waiting (a named pipe with no writer would block the open) and its kind
    checked on the open file, so that a name swapped between the check and the open is caught too.
    """
    path = Path(path)
    try:
        info = os.stat(path)
    except FileNotFoundError:
        raise InvalidInputError(f"{path}: no such file") from None
    except OSError as exc:
        raise InvalidInputError(f"{path}: cannot be read ({exc.strerror or exc})") from None
    if stat.S_ISDIR(info.st_mode):
        raise InvalidInputError(f"{path}: is a directory, expected {what}")
    if not stat.S_ISREG(info.st_mode):
        raise _not_regular(path, info.st_mode, what)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except FileNotFoundError:
        raise InvalidInputError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise InvalidInputError(f"{path}: is a directory, expected {what}") from None
    except OSError as exc:
        raise InvalidInputError(f"{path}: cannot be read ({exc.strerror or exc})") from None
    mode = os.fstat(fd).st_mode
    if not stat.S_ISREG(mode):
        os.close(fd)
        if stat.S_ISDIR(mode):
            raise InvalidInputError(f"{path}: is a directory, expected {what}")
        raise _not_regular(path, mode, what)
    os.set_blocking(fd, True)
    return os.fdopen(fd, "rb")


def check_input(path, what: str) -> None:
    """Refuse ``path`` as :func:`open_input` does, for readers (netCDF, VTK) that open it by name."""
    open_input(path, what).close()


def read_text(path, what: str) -> str:
    """A text file's contents (a UTF-8 byte-order mark dropped), with errors that say what the file
    should have been: a file that is not a regular file, holds NUL bytes (binary) or is too large to
    read into the memory available is refused before it is read."""
    path = Path(path)
    with open_input(path, what) as f:
        size = os.fstat(f.fileno()).st_size
        try:
            head = f.read(1 << 16)
            if b"\x00" in head:
                raise InvalidInputError(f"{path}: not a text file (it holds NUL bytes), expected {what}")
            from ..operators import available_memory
            free = available_memory()
            if free is not None and size * TEXT_MEMORY_FACTOR > free:
                from ..errors import InsufficientMemoryError
                raise InsufficientMemoryError(
                    f"{path}: a text file of {size} bytes needs about {size * TEXT_MEMORY_FACTOR} bytes of "
                    f"memory to read; only {free} bytes are available")
            raw = head + f.read()
        except OSError as exc:
            raise InvalidInputError(f"{path}: cannot be read ({exc.strerror or exc})") from None
    try:
        text = raw.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise InvalidInputError(f"{path}: not a text file, expected {what}") from None
    return text.replace("\r\n", "\n").replace("\r", "\n")  # as text mode reads it


def read_lines(path, what: str) -> List[str]:
    """The lines of a text file (see :func:`read_text`)."""
    return read_text(path, what).splitlines()


def suffix_of(path, allowed, what: str) -> str:
    """The suffix of ``path`` (lower case), refused naming the kinds expected when not in ``allowed``."""
    path = Path(path)
    s = path.suffix.lower()
    if s not in allowed:
        raise InvalidInputError(f"{path}: unknown {what} file type '{path.suffix or '(none)'}'; "
                                f"expected {', '.join(allowed)}")
    return s


def content_lines(lines: List[str], comment: str = "!") -> Iterator[Tuple[int, List[str]]]:
    """(line number, tokens) of every line that has something besides a comment."""
    for number, line in enumerate(lines, start=1):
        body = line.split(comment, 1)[0].split()
        if body:
            yield number, body


def number(path, line: int, token: str, what: str = "a number", *, nan: bool = False) -> float:
    """A finite number (``nan`` also NaN, as model files write air), refused naming the line."""
    try:
        v = float(token)
    except ValueError:
        raise FileFormatError(path, f"'{token}' is not {what}", line) from None
    if nan and v != v:
        return v
    if not np.isfinite(v):
        raise FileFormatError(path, f"'{token}' is not a finite number", line)
    return v


def whole(path, line: int, token: str, what: str) -> int:
    try:
        return int(token)
    except ValueError:
        raise FileFormatError(path, f"'{token}' is not a whole number ({what})", line) from None


def mesh_in_unit(mesh: Mesh, unit: str) -> Mesh:
    """The same mesh with every length expressed in ``unit`` (``"km"`` or ``"m"``)."""
    unit = length_unit(unit)
    if unit == mesh.unit:
        return mesh
    f = LENGTH_IN_M[mesh.unit] / LENGTH_IN_M[unit]
    return mesh.replace(dx=mesh.dx * f, dy=mesh.dy * f, dz=mesh.dz * f, height=mesh.height * f,
                        origin=(mesh.origin[0] * f, mesh.origin[1] * f), top=mesh.top * f, unit=unit)


def density_factor(from_unit: str, to_unit: str) -> float:
    """The factor that takes a density in ``from_unit`` to ``to_unit`` (1000 from g/cm^3 to kg/m^3)."""
    return DENSITY_IN_KG_M3[density_unit(from_unit)] / DENSITY_IN_KG_M3[density_unit(to_unit)]


def convert_density(values: np.ndarray, from_unit: str, to_unit: str, dtype=np.float32) -> np.ndarray:
    """Model values from one density unit to another in ``dtype`` (float32 by default: multiplied in
    double precision and rounded once when the units differ); NaN (air) stays NaN."""
    values = np.asarray(values, dtype=dtype)
    f = density_factor(from_unit, to_unit)
    if f == 1.0:
        return values
    return (values.astype(np.float64) * f).astype(dtype)


def format_float(v) -> str:
    """The shortest text that reads back as the same double."""
    v = float(v)
    return str(int(v)) if v.is_integer() and abs(v) < 1e15 else repr(v)


def format_single(values: np.ndarray) -> List[str]:
    """Texts that read back as the same float32 values: the fewest of 7, 8 or 9 significant
    digits that do (0.3 stays 0.3; 9 always suffice)."""
    values = np.asarray(values, dtype=np.float32).ravel()
    wide = values.astype(np.float64).tolist()
    texts = ["{:.7g}".format(v) for v in wide]
    todo = np.arange(values.size)
    for digits in (8, 9):
        back = np.array([texts[i] for i in todo], dtype=np.float64).astype(np.float32)
        todo = todo[back != values[todo]]
        for i in todo.tolist():
            texts[i] = "{:.{}g}".format(wide[i], digits)
    return texts


def _make_parent(path: Path) -> None:
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise InvalidInputError(f"{path.parent}: cannot create the folder ({exc.strerror or exc})") from None


@contextlib.contextmanager
def output_file(path, mode: str = "wb") -> Iterator:
    """A file object whose contents replace ``path`` only when the block succeeds.

    The package's atomic output: on any failure or interrupt ``path`` is left
    as it was and no temporary file remains. Errors of the file system become
    one clear error.
    """
    path = Path(path)
    _make_parent(path)
    try:
        with atomic_output(path, mode) as f:
            yield f
    except OSError as exc:
        raise InvalidInputError(f"{path}: cannot be written ({exc.strerror or exc})") from None


def output_text(path):
    """:func:`output_file` for text (UTF-8)."""
    return output_file(path, "w")


class Observations(NamedTuple):
    """What a station file holds: ``points`` (n, 3) float64 of easting, northing, elevation; ``data``
    per station in the components' units ((n,) for one component, (n, k) for k), ``uncertainty``
    likewise (None when the file has none; zeros are kept: they are refused only where
    uncertainties are used), and the ``components`` the data columns hold."""

    points: np.ndarray
    data: Optional[np.ndarray] = None
    uncertainty: Optional[np.ndarray] = None
    components: Tuple[str, ...] = ("gz",)

    @property
    def stations(self) -> np.ndarray:
        """The points (the name this package's survey code used first)."""
        return self.points

    @property
    def sigma(self) -> Optional[np.ndarray]:
        """The uncertainty (the name this package's survey code used first)."""
        return self.uncertainty


def check_uncertainty(obs: Observations, source="the stations") -> np.ndarray:
    """The uncertainties of ``obs`` for a misfit that divides by them: refused, naming the first
    station (from 1) when one is not a positive finite number or when there are none."""
    sigma = obs.uncertainty
    if sigma is None:
        raise InvalidInputError(f"{source}: carries no uncertainty column; give the noise")
    sigma = np.asarray(sigma, dtype=np.float64)
    bad = ~(np.isfinite(sigma) & (sigma > 0))
    if bad.any():
        k = int(np.argmax(bad.reshape(len(sigma), -1).any(axis=1)))
        raise InvalidInputError(f"{source}: station {k + 1} has uncertainty "
                                f"{np.ravel(sigma[k]).tolist()}; the misfit divides by it, so every "
                                "uncertainty must be a positive number")
    return sigma
