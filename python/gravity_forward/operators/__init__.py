"""Sensitivity operators: the products of a mesh's model with a survey's data.

* :mod:`.base`: the one interface every operator implements (:class:`~.base.Operator`)
  and the scipy adapter of any of them (:class:`~.base.LinearOperatorAdapter`);
* :mod:`.regular`: regular meshes observed over their column centres: the
  kernel table (:mod:`.regular.table`), its fill, the summed products, the FFT
  products and the streamed forward;
* :mod:`.stations`: stations anywhere over any tensor mesh with active cells;
* :mod:`.components`: the operators of components other than gz alone (both kinds).

This package is also the old ``gravity_forward.operators`` module of the
regular products: its names (``forward``, ``adjoint``, ``thread_count``, ...)
are read from, and set on, :mod:`.regular.sums`, so that code written
against that module keeps working.
"""

import importlib as _importlib
import sys as _sys
import types as _types

from .regular.sums import *  # noqa: F401,F403 - the old module's public names
from .regular.sums import __all__ as _sums_all

__all__ = list(_sums_all) + ["make_operator"]


def make_operator(mesh, survey=None, *, active=None, method="auto", matrix="auto", components=("gz",),
                  gravitational_constant="library", threads=None, stations_in_ground="compute",
                  kernel="accurate", warn=True):
    """The operator (:class:`~.base.Operator`) of ``mesh`` and ``survey``, its products chosen now.

    ``survey``: a :class:`~gravity_forward.surveys.Survey`, stations in any
    form :meth:`Survey.stations` takes, or None for the grid at a regular
    :class:`~gravity_forward.Mesh`'s ``height``. A regular mesh with a grid
    survey over its column centres gets the kernel-table operator
    (:class:`~.regular.operator.TableOperator`; ``method`` "auto", "accurate",
    "float32", "fft" or None as :meth:`KernelTable.forward`, ``kernel``);
    anything else the stations operator
    (:class:`~.stations.operator.SurveyOperator`; ``matrix`` "auto", "always"
    or "never", ``method`` "auto", "matrix" (matrix="always") or "stations"
    (matrix="never"), ``stations_in_ground``). ``active``: None or bool
    (nz, ny, nx); ``gravitational_constant``: a name or a number in SI.
    ``warn``: issue the checks of probable mistakes as
    :class:`~gravity_forward.surveys.sanity.SanityWarning` (lengths in another
    unit now, the first model's contrasts and air markers at the first forward
    product); False for a caller that prints its own (the command line).
    """
    from ..errors import InvalidInputError
    from ..meshes.regular import Mesh
    from ..meshes.tensor import TensorMesh
    from ..surveys.survey import Survey
    if not isinstance(mesh, (Mesh, TensorMesh)):
        from ..errors import InvalidTypeError
        raise InvalidTypeError(f"mesh must be a TensorMesh or a Mesh, got {type(mesh).__name__}")
    if survey is None:
        if not isinstance(mesh, Mesh):
            raise InvalidInputError("a tensor mesh needs a survey: Survey.grid(mesh, height) or Survey.stations(points)")
        survey = Survey.grid(mesh, mesh.height, components=components)
    elif not isinstance(survey, Survey):
        survey = Survey.stations(survey, components=components)
    elif tuple(components) != ("gz",) and tuple(components) != survey.components:
        # components= beside a Survey that names its own: never drop one of the two silently
        if survey.components != ("gz",):
            raise InvalidInputError(f"components={tuple(components)} disagrees with the survey's "
                                    f"{survey.components}; give them in one place")
        survey = survey.replace(components=components)
    if mesh.is_regular and survey.is_grid_of(mesh):
        from .regular.operator import TableOperator
        if method in ("stations", "matrix"):
            raise InvalidInputError(f"method {method!r} is a stations operator's; a grid over a regular mesh's "
                                    "columns is computed by its kernel table ('auto', 'accurate', 'float32', 'fft')")
        h = survey.grid_height
        regular = mesh.replace(height=h) if isinstance(mesh, Mesh) else mesh.regular(h)
        grid = Survey.grid(regular, h, uncertainty=survey.uncertainty, components=survey.components)
        if grid.components != ("gz",):
            from .components import ComponentsTableOperator
            return ComponentsTableOperator(regular, grid, active=active, gravitational_constant=gravitational_constant,
                                           threads=threads, warn=warn)
        return TableOperator(regular, grid, active=active, method=method, kernel=kernel,
                             gravitational_constant=gravitational_constant, threads=threads, warn=warn)
    from .stations.operator import SurveyOperator
    if survey.components != ("gz",) and method in ("auto", None, "stations", "matrix"):
        from .components import ComponentsStationsOperator
        return ComponentsStationsOperator(mesh, survey, active=active, gravitational_constant=gravitational_constant,
                                          stations_in_ground=stations_in_ground, threads=threads,
                                          matrix={"matrix": "always", "stations": "never"}.get(method, matrix),
                                          warn=warn)
    if method not in ("auto", None, "stations", "matrix"):
        raise InvalidInputError(f"method must be 'auto', 'matrix' or 'stations' for stations anywhere, got {method!r}")
    if method == "matrix":
        matrix = "always"
    elif method == "stations":
        matrix = "never"
    return SurveyOperator(mesh, survey, active=active, gravitational_constant=gravitational_constant,
                          stations_in_ground=stations_in_ground, matrix=matrix, threads=threads, warn=warn)


def _sums():
    return _importlib.import_module(".regular.sums", __name__)


class _Package(_types.ModuleType):
    """Names missing here are the products module's; setting one of its names sets it there."""

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        try:
            return getattr(_sums(), name)
        except AttributeError:
            raise AttributeError(f"module {self.__name__!r} has no attribute {name!r}") from None

    def __setattr__(self, name, value):
        sums = _sys.modules.get(__name__ + ".regular.sums")
        if sums is not None and name in vars(sums) and not name.startswith("__"):
            setattr(sums, name, value)
            if name not in vars(self):
                return
        super().__setattr__(name, value)

    def __delattr__(self, name):
        sums = _sys.modules.get(__name__ + ".regular.sums")
        if sums is not None and name in vars(sums) and name not in vars(self):
            delattr(sums, name)
            return
        super().__delattr__(name)


_sys.modules[__name__].__class__ = _Package
