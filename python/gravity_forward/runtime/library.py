"""Finding and loading the shared library, and declaring its nine exports.

The library is looked for, in this order:

1. an explicit path given to :func:`load_library`;
2. the environment variable ``GRAVITY_FORWARD_LIBRARY`` (a file, or a
   directory holding the library);
3. a copy installed beside this package (``gravity_forward/libgravity_forward.so*``);
4. the project's build directory (``<project>/build/libgravity_forward.so``), then
   the library-only build of ``./gravity-forward`` (``<project>/build/library/``).

If none is found, :class:`LibraryNotFoundError` lists every place looked at
and says how to build the library.

The second library, ``libgravity_forward_ext.so`` (the accurate kernel table
and what else goes beyond the nine exports), is loaded by :func:`ext_lib`
from ``GRAVITY_FORWARD_EXT_LIBRARY`` (a file, or a directory holding it) if
that is set, else from the folder of the nine-export library in use.

On loading, every export is declared with its exact C prototype (32-bit
ints, single-precision floats, float pointers; never doubles) and the probe
``test_function`` is checked before anything else is used.
"""

from __future__ import annotations

import ctypes
import os
import threading
from pathlib import Path
from typing import List, Optional, Sequence, Tuple, Union

from ..errors import LibraryError, LibraryNotFoundError

ENV_VAR = "GRAVITY_FORWARD_LIBRARY"
LIBRARY_NAMES = ("libgravity_forward.so", "libgravity_forward.so.1")

_PACKAGE_DIR = Path(__file__).resolve().parent.parent  # gravity_forward/
_PROJECT_DIR = _PACKAGE_DIR.parent.parent

BUILD_HINT = (
    "build it from the project directory with "
    "'cmake -S . -B build -G Ninja && cmake --build build', "
    f"or set {ENV_VAR} to the path of libgravity_forward.so"
)

_c_int = ctypes.c_int32
_c_float = ctypes.c_float
_c_float_p = ctypes.POINTER(ctypes.c_float)

# name: (result type, parameter types), exactly as the library declares them.
PROTOTYPES = {
    "gbox1": (_c_float, [_c_float] * 6),
    "gbox2": (_c_float, [_c_float] * 7),
    "gbox3": (_c_float, [_c_float] * 8),
    "gbox4": (_c_float, [_c_float] * 9),
    "gbox5_va": (_c_float, [_c_int] * 6 + [_c_float] * 4),
    "forward_va": (None, [_c_float_p] + [_c_int] * 3 + [_c_float] * 4),
    "getAij": (_c_float, [_c_int, _c_int, _c_float_p, _c_int, _c_int, _c_int]),
    "AplusS": (None, [_c_float_p, _c_float_p, _c_float_p, _c_int, _c_int, _c_int]),
    "test_function": (_c_int, [_c_int]),
}

# Probe values and the results that prove ints pass both ways, wrap-around
# included.
PROBE = ((21, 42), (0, 0), (-5, -10), (1073741824, -2147483648), (2147483647, -2))

_lock = threading.Lock()
_loaded: Optional[Tuple[ctypes.CDLL, Path]] = None


def _candidates_in(directory: Path) -> List[Path]:
    return [directory / name for name in LIBRARY_NAMES]


def _search_places(path: Union[str, os.PathLike, None]) -> List[Tuple[str, List[Path]]]:
    """Every place to look, as (description, candidate files), in order."""
    if path is not None:
        p = Path(path).expanduser()
        return [("explicit path", _candidates_in(p) if p.is_dir() else [p])]
    places = []
    env = os.environ.get(ENV_VAR)
    if env:
        p = Path(env).expanduser()
        # A setting that points nowhere is an error, not a reason to look
        # elsewhere: it is the only place searched.
        return [(f"${ENV_VAR}", _candidates_in(p) if p.is_dir() else [p])]
    places.append(("beside the package", sorted(_PACKAGE_DIR.glob("libgravity_forward.so*"))
                   or _candidates_in(_PACKAGE_DIR)))
    places.append(("project build directory", _candidates_in(_PROJECT_DIR / "build")))
    places.append(("library-only build of ./gravity-forward",
                   _candidates_in(_PROJECT_DIR / "build" / "library")))
    return places


def find_library(path: Union[str, os.PathLike, None] = None) -> Path:
    """Return the path of the shared library that :func:`load_library` would load."""
    looked: List[str] = []
    for where, candidates in _search_places(path):
        for candidate in candidates:
            if candidate.is_file():
                return candidate
            looked.append(f"{candidate} ({where})")
    raise LibraryNotFoundError(
        "libgravity_forward.so not found; looked at: " + "; ".join(looked) + ". " + BUILD_HINT[0].upper() + BUILD_HINT[1:])


def _declare(lib: ctypes.CDLL, where: Path) -> None:
    missing = [name for name in PROTOTYPES if not hasattr(lib, name)]
    if missing:
        raise LibraryError(f"{where} is not the gravity forward library: it lacks "
                           + ", ".join(missing))
    for name, (restype, argtypes) in PROTOTYPES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


def _probe(lib: ctypes.CDLL, where: Path) -> None:
    for value, expected in PROBE:
        got = lib.test_function(value)
        if got != expected:
            raise LibraryError(f"{where} failed the probe: test_function({value}) returned "
                               f"{got}, expected {expected}; the library does not match "
                               "this package")


def load_library(path: Union[str, os.PathLike, None] = None, *, reload: bool = False) -> ctypes.CDLL:
    """Load the library (once), declare its prototypes and probe it.

    With ``path`` the library at that file (or in that directory) is loaded
    and becomes the one the package uses. Without it, the library already
    loaded is returned, or the search of this module's description is run.
    """
    global _loaded
    with _lock:
        if _loaded is not None and path is None and not reload:
            return _loaded[0]
        where = find_library(path).resolve()
        try:
            lib = ctypes.CDLL(str(where))
        except OSError as exc:
            raise LibraryError(f"cannot load {where}: {exc}; {BUILD_HINT}") from None
        _declare(lib, where)
        _probe(lib, where)
        _loaded = (lib, where)
        return lib


def library_path() -> Path:
    """Path of the library in use, loading it if needed."""
    load_library()
    assert _loaded is not None
    return _loaded[1]


def lib() -> ctypes.CDLL:
    """The loaded library with its prototypes declared."""
    if _loaded is not None:
        return _loaded[0]
    return load_library()


EXT_ENV_VAR = "GRAVITY_FORWARD_EXT_LIBRARY"
EXT_LIBRARY_NAMES = ("libgravity_forward_ext.so", "libgravity_forward_ext.so.1")

# The second library's exports: name: (result type, parameter types).
EXT_PROTOTYPES = {
    "gf_accurate_table": (None, [_c_float_p] + [_c_int] * 3 + [_c_float] * 4),
    "gf_accurate_table_scaled": (None, [_c_float_p] + [_c_int] * 3 + [_c_float] * 4
                                 + [ctypes.c_double]),
    "gf_accurate_table_part": (None, [_c_float_p] + [_c_int] * 3 + [_c_float] * 4 + [ctypes.c_double]
                               + [_c_int] * 4),
    "gf_formula_table_part": (None, [_c_float_p] + [_c_int] * 3 + [_c_float] * 4 + [_c_int] * 4),
    "gf_forward_rows": (None, [_c_float_p] * 3 + [_c_int] * 5),
    "gf_adjoint_rows": (None, [_c_float_p] * 3 + [_c_int] * 6 + [_c_float_p]),
    "gf_adjoint_layers": (None, [_c_float_p] * 3 + [_c_int] * 5 + [_c_float_p]),
    "gf_mirrored_layer": (None, [_c_float_p] + [_c_int] * 4 + [_c_float_p]),
    # Stations anywhere: arrays by address (double, unsigned char, float).
    "gf_stations_work_length": (ctypes.c_longlong, [_c_int] * 3),
    # The numbers of a text (formats/ubc.py): text, length, out, capacity.
    "gf_text_numbers": (ctypes.c_longlong, [ctypes.c_void_p, ctypes.c_longlong, ctypes.c_void_p,
                                            ctypes.c_longlong]),
    "gf_stations_far_table_length": (ctypes.c_longlong, [ctypes.c_void_p] * 3 + [_c_int] * 3),
    "gf_stations_far_table": (_c_int, [ctypes.c_void_p] * 3 + [_c_int] * 3 + [ctypes.c_void_p]),
    "gf_stations_forward": (_c_int, [ctypes.c_void_p] * 3 + [_c_int] * 3 + [ctypes.c_void_p] * 4
                            + [_c_int] * 2 + [ctypes.c_double] + [ctypes.c_void_p] * 2),
    "gf_stations_adjoint": (_c_int, [ctypes.c_void_p] * 3 + [_c_int] * 3 + [ctypes.c_void_p] * 3 + [_c_int]
                            + [ctypes.c_void_p] + [_c_int] * 4 + [ctypes.c_double] + [ctypes.c_void_p] * 2),
    "gf_stations_diagonal": (_c_int, [ctypes.c_void_p] * 3 + [_c_int] * 3 + [ctypes.c_void_p] * 3 + [_c_int] * 5
                             + [ctypes.c_double] + [ctypes.c_void_p] * 2),
    "gf_stations_matrix_rows": (_c_int, [ctypes.c_void_p] * 3 + [_c_int] * 3 + [ctypes.c_void_p] * 3
                                + [_c_int] * 2 + [ctypes.c_double] + [ctypes.c_void_p] * 2),
    "gf_accurate_sum_work": (ctypes.c_longlong, [_c_int] * 2),
    "gf_sum_tile_rows": (_c_int, []),
    "gf_forward_rows_accurate": (None, [_c_float_p] * 2 + [ctypes.POINTER(ctypes.c_double)]
                                 + [_c_int] * 5 + [_c_float_p]),
    "gf_adjoint_rows_accurate": (None, [_c_float_p] * 2 + [ctypes.POINTER(ctypes.c_double)]
                                 + [_c_int] * 7 + [_c_float_p]),
    # Every field component (stations anywhere; kernel tables of regular meshes), by address.
    "gf_components_work_length": (ctypes.c_longlong, [_c_int] * 3 + [ctypes.c_uint]),
    "gf_components_forward": (_c_int, [ctypes.c_void_p] * 3 + [_c_int] * 3 + [ctypes.c_void_p] * 3
                              + [_c_int] * 2 + [ctypes.c_uint] + [ctypes.c_double] * 2 + [ctypes.c_void_p] * 2),
    "gf_components_adjoint": (_c_int, [ctypes.c_void_p] * 3 + [_c_int] * 3 + [ctypes.c_void_p] * 2 + [_c_int]
                              + [ctypes.c_uint] + [ctypes.c_void_p] + [_c_int] * 4 + [ctypes.c_double] * 2
                              + [ctypes.c_void_p] * 2),
    "gf_components_diagonal": (_c_int, [ctypes.c_void_p] * 3 + [_c_int] * 3 + [ctypes.c_void_p] * 2 + [_c_int]
                               + [ctypes.c_uint] + [ctypes.c_void_p] + [_c_int] * 4 + [ctypes.c_double] * 2
                               + [ctypes.c_void_p] * 2),
    "gf_components_singular": (_c_int, [ctypes.c_void_p] * 3 + [_c_int] * 3 + [ctypes.c_void_p] * 3
                               + [_c_int] * 2 + [ctypes.c_uint] + [ctypes.c_void_p]),
    "gf_stations_matrix": (_c_int, [ctypes.c_void_p] * 3 + [_c_int] * 3 + [ctypes.c_void_p] * 2 + [_c_int] * 2
                           + [ctypes.c_uint] + [ctypes.c_double] * 2 + [_c_int] + [ctypes.c_void_p]
                           + [ctypes.c_longlong] + [ctypes.c_void_p]),
    "gf_matrix_column_runs": (_c_int, [ctypes.c_void_p] + [ctypes.c_longlong] * 3 + [ctypes.c_void_p]
                              + [ctypes.c_longlong] * 2 + [ctypes.c_void_p]),
    "gf_components_table_work_length": (ctypes.c_longlong, [_c_int] * 2),
    "gf_components_table_part": (_c_int, [ctypes.c_void_p] + [_c_int] * 3 + [ctypes.c_double] * 4 + [ctypes.c_uint]
                                 + [ctypes.c_double] + [_c_int] * 2 + [ctypes.c_void_p]),
    # Batches, by address: a call costs little Python.
    "gf_forward_batch": (None, [ctypes.c_void_p] * 3 + [_c_int] * 4),
    "gf_forward_batch_accurate": (None, [ctypes.c_void_p] * 3 + [_c_int] * 4 + [ctypes.c_void_p]),
    # The FFT products' row steps, by address, strides in elements.
    "gf_fft_multiply_sum": (None, [ctypes.c_void_p] + [ctypes.c_longlong] * 2 + [ctypes.c_void_p, _c_int]
                            + [ctypes.c_longlong] * 2 + [ctypes.c_void_p, ctypes.c_longlong] + [_c_int] * 3),
    "gf_fft_conj_multiply": (None, [ctypes.c_void_p, ctypes.c_longlong, ctypes.c_void_p, _c_int]
                             + [ctypes.c_longlong] * 2 + [ctypes.c_void_p] + [ctypes.c_longlong] * 2
                             + [_c_int] * 3),
    "gf_fft_columns_forward": (None, [ctypes.c_void_p] + [ctypes.c_longlong] * 2 + [_c_int] + [ctypes.c_void_p] * 2
                               + [_c_int, ctypes.c_void_p, ctypes.c_longlong] + [_c_int] * 3
                               + [ctypes.c_void_p, _c_int] + [ctypes.c_void_p] * 2),
    "gf_fft_columns_adjoint": (None, [ctypes.c_void_p, ctypes.c_longlong, ctypes.c_void_p, _c_int, ctypes.c_void_p]
                               + [ctypes.c_longlong] * 2 + [_c_int] * 4 + [ctypes.c_void_p, _c_int, ctypes.c_void_p,
                                                                           ctypes.c_double, ctypes.c_void_p]),
    "gf_fft_columns_finish": (None, [ctypes.c_void_p, ctypes.c_longlong, ctypes.c_void_p, ctypes.c_longlong]
                              + [_c_int] * 4 + [ctypes.c_void_p, _c_int, ctypes.c_void_p, ctypes.c_double,
                                                ctypes.c_void_p]),
    "gf_fft_split_block": (None, [ctypes.c_void_p, _c_int] + [ctypes.c_longlong] * 2 + [ctypes.c_void_p]
                           + [_c_int] * 3),
    "gf_fft_copy_rows": (ctypes.c_longlong, [ctypes.c_void_p, _c_int] + [ctypes.c_longlong] * 2 + [ctypes.c_void_p]
                         + [ctypes.c_longlong] * 2 + [_c_int] * 3),
    # The whole FFT products (a gf_fft_plan by address; one call per thread taking part).
    "gf_fft_run_state_length": (ctypes.c_longlong, [ctypes.c_void_p]),
    "gf_fft_run_work_length": (ctypes.c_longlong, [ctypes.c_void_p]),
    "gf_fft_forward_run": (_c_int, [ctypes.c_void_p] * 2 + [_c_int] + [ctypes.c_void_p] * 3),
    "gf_fft_adjoint_run": (_c_int, [ctypes.c_void_p] * 5),
}

_ext_loaded: Optional[Tuple[ctypes.CDLL, Path]] = None


def find_ext_library() -> Path:
    """Path of the second library that :func:`ext_lib` would load."""
    env = os.environ.get(EXT_ENV_VAR)
    if env:
        p = Path(env).expanduser()
        where = f"${EXT_ENV_VAR}"
        candidates = [p / name for name in EXT_LIBRARY_NAMES] if p.is_dir() else [p]
    else:
        folder = library_path().parent
        where = f"beside {library_path().name}"
        candidates = [folder / name for name in EXT_LIBRARY_NAMES]
    for candidate in candidates:
        if candidate.is_file():
            return candidate
    raise LibraryNotFoundError(
        "libgravity_forward_ext.so not found; looked at: "
        + "; ".join(f"{c} ({where})" for c in candidates)
        + ". Build it with 'cmake --build build --target gravity_forward_ext', "
        f"or set {EXT_ENV_VAR} to its path (the accurate kernel needs it; "
        "kernel='formula' needs only libgravity_forward.so)")


def ext_lib() -> ctypes.CDLL:
    """The second library, loaded once, with its prototypes declared."""
    global _ext_loaded
    if _ext_loaded is not None:
        return _ext_loaded[0]
    where = find_ext_library().resolve()
    with _lock:
        if _ext_loaded is not None:
            return _ext_loaded[0]
        try:
            ext = ctypes.CDLL(str(where))
        except OSError as exc:
            raise LibraryError(f"cannot load {where}: {exc}; {BUILD_HINT}") from None
        missing = [name for name in EXT_PROTOTYPES if not hasattr(ext, name)]
        if missing:
            raise LibraryError(f"{where} is not the gravity forward extension library: "
                               "it lacks " + ", ".join(missing))
        for name, (restype, argtypes) in EXT_PROTOTYPES.items():
            fn = getattr(ext, name)
            fn.restype = restype
            fn.argtypes = argtypes
        _ext_loaded = (ext, where)
        return ext


def double_pointer(array) -> "ctypes._Pointer":
    """A ``double *`` to a float64 array's first element."""
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def float_pointer(array) -> "ctypes._Pointer":
    """Pointer to the first float of a contiguous float32 numpy array."""
    return array.ctypes.data_as(_c_float_p)


__all__: Sequence[str] = ("ENV_VAR", "PROTOTYPES", "find_library", "load_library", "library_path", "lib",
                          "EXT_ENV_VAR", "EXT_PROTOTYPES", "find_ext_library", "ext_lib")
