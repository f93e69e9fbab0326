"""Gravity forward modelling on regular prism meshes: accurate kernel tables,
bit-defined single-precision products.

Three lines from a density model to its gravity anomaly::

    import gravity_forward as gf
    table = gf.KernelTable(gf.Mesh(50, 50, 10, dx=0.1, dy=0.1, dz=0.1, height=0.05))
    data = table.forward(model)          # model (nz, ny, nx) -> data (ny, nx)

A mesh has real coordinates (``origin``, ``top``) and units (``unit`` "km"
or "m", ``density_unit`` "kg/m^3" or "g/cm^3"); data come out in mGal.
Files (UBC-GIF, netCDF, VTK, ...) are in :mod:`gravity_forward.formats`.
Kernel tables are accurate by default (every entry within 1 ulp of the exact
cell attraction); ``kernel="formula"`` gives the library's bit-defined
single-precision formula instead. The nine exports of the library, with
their exact C behaviour, are in :mod:`gravity_forward.exports`.
"""

import importlib.util as _util

if _util.find_spec("numpy") is None:  # the one hard dependency, found without importing it
    from ._no_numpy import no_numpy
    no_numpy(None)

from . import _moved
from .errors import (GravityForwardError, InsufficientMemoryError, InvalidInputError, InvalidTypeError,
                     GravityForwardWarning, LibraryError, LibraryNotFoundError, MissingDependencyError,
                     NonFiniteTableWarning)

# Names whose modules load on first use, so that importing the package (and
# every command-line call) pays only for what it runs.
# numpy too loads with the first mesh or table: a script or command that
# imports the package pays for numpy (a tenth of a second or more) only when
# it computes.
_LAZY = {"Mesh": (".meshes.regular", "Mesh"), "KernelTable": (".operators.regular.table", "KernelTable"),
         "KERNELS": (".operators.regular.table", "KERNELS"),
         "GRAVITATIONAL_CONSTANTS": (".operators.constants", "GRAVITATIONAL_CONSTANTS"),
         "ENV_VAR": (".runtime.library", "ENV_VAR"), "find_library": (".runtime.library", "find_library"),
         "library_path": (".runtime.library", "library_path"), "load_library": (".runtime.library", "load_library"),
         "formats": (".formats", None), "invert": (".inversion", "invert"),
         "InversionResult": (".inversion", "InversionResult"),
         "InversionInterrupted": (".inversion", "InversionInterrupted"),
         # One mesh, one survey, one operator interface.
         "meshes": (".meshes", None), "surveys": (".surveys", None), "operators": (".operators", None),
         "Survey": (".surveys.survey", "Survey"), "make_operator": (".operators", "make_operator"),
         "Operator": (".operators.base", "Operator"),
         # Surveys as measured: tensor meshes, air cells, stations anywhere.
         "survey": (".survey", None), "TensorMesh": (".meshes.tensor", "TensorMesh"),
         "SurveyOperator": (".survey", "SurveyOperator"), "forward_files": (".survey", "forward_files")}


def _numpy_or_advice(command: bool = False) -> None:
    """Import numpy, or say which Python to use (an ImportError; for a command, one line and exit 1)."""
    try:
        import numpy  # noqa: F401
    except ImportError:
        from ._no_numpy import no_numpy
        no_numpy(command)


def __getattr__(name):
    where = _LAZY.get(name)
    if where is None and f"{__name__}.{name}" in _moved.MOVED:  # a module under its old name
        where = ("." + name, None)
    if where is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib
    _numpy_or_advice()
    module = importlib.import_module(where[0], __name__)
    value = module if where[1] is None else getattr(module, where[1])
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY))

__version__ = "1.0.0"

__all__ = [
    "Mesh", "KernelTable", "KERNELS", "GRAVITATIONAL_CONSTANTS", "forward", "forward_batch", "forward_streamed",
    "formats",
    "load_library", "find_library", "library_path", "ENV_VAR",
    "GravityForwardError", "GravityForwardWarning", "InvalidInputError", "InvalidTypeError", "LibraryError",
    "LibraryNotFoundError", "MissingDependencyError", "NonFiniteTableWarning", "InsufficientMemoryError",
    "invert", "InversionResult", "InversionInterrupted",
    "survey", "TensorMesh", "SurveyOperator", "forward_files",
    "meshes", "surveys", "operators", "Survey", "make_operator", "Operator",
]


def forward(mesh, model, **table_options):
    """Data (ny, nx) of ``model`` on ``mesh``; fills a kernel table for the call
    (``kernel``, ``gravitational_constant``: as :class:`KernelTable`)."""
    from .operators.regular.table import KernelTable
    return KernelTable(mesh, **table_options).forward(model)


def forward_streamed(mesh, model, *, kernel="accurate", gravitational_constant="library", threads=None,
                     progress=None):
    """Data (ny, nx) of ``model`` on ``mesh`` by FFT, the kernel table a layer at a time (float64).

    For meshes too large for their kernel table (10^9 cells: 3000 x 3000 x
    110 in about 4 GiB besides the model): each layer of the table is
    filled, transformed, multiplied into the running sum and dropped, so
    neither the table nor its spectrum ever exists whole. Within 1e-9 of
    the data's peak of the exact sum; ``kernel`` and
    ``gravitational_constant`` as :class:`KernelTable`, ``threads`` (default
    every core) and ``progress`` (a bar by layer; default when stderr is a
    terminal) as its products.
    """
    import numpy as np
    from .meshes.regular import Mesh
    from .operators.constants import constant_key
    from .operators.regular import fft as _fft, sums as operators
    from .operators.regular.table import KERNELS
    if not isinstance(mesh, Mesh):
        raise InvalidTypeError(f"mesh must be a Mesh, got {type(mesh).__name__}")
    if not isinstance(kernel, str) or kernel not in KERNELS:
        raise InvalidInputError(f"kernel must be 'accurate' or 'formula', got {kernel!r}")
    gravitational_constant = constant_key(gravitational_constant)
    flat = operators.model_array(mesh, model, dtype=np.float64)
    data = _fft.forward_streamed(mesh, flat, kernel=kernel, gravitational_constant=gravitational_constant,
                                 threads=operators.thread_count(threads), progress=progress)
    return data.reshape(mesh.data_shape)


def forward_batch(mesh, models, *, threads=None, progress=None, **table_options):
    """Data (m, ny, nx) of a stack of models on ``mesh``; see :meth:`KernelTable.forward_batch`."""
    from .operators.regular.table import KernelTable
    return KernelTable(mesh, **table_options).forward_batch(models, threads=threads, progress=progress)
