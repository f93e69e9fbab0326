"""The kernel-table operator: a regular mesh observed over its column centres at one height.

:class:`TableOperator` is the :class:`~gravity_forward.operators.base.Operator`
of a :class:`~gravity_forward.operators.regular.table.KernelTable`: its
product method is chosen once, when it is made (:func:`.sums.resolve_method`),
and every product runs with it. Active cells: inactive cells carry no mass
(their model values are left out of the forward product) and the adjoint and
the diagonal are 0 there.
"""

from __future__ import annotations

from typing import Optional

import numpy as np

from ...errors import InvalidInputError, InvalidTypeError
from ...meshes.regular import Mesh
from ..base import OperatorBase
from ..constants import describe_constant, gravitational_constant as _constant
from . import sums
from .table import KernelTable

__all__ = ["TableOperator"]


def _active(mesh, active) -> Optional[np.ndarray]:
    if active is None:
        return None
    arr = np.asarray(active)
    if arr.dtype != bool:
        raise InvalidInputError(f"active must be a bool array, got {arr.dtype}")
    if arr.ndim == 1 and arr.size == mesh.n_cells:
        arr = arr.reshape(mesh.model_shape)
    if arr.shape != mesh.model_shape:
        raise InvalidInputError(f"active has shape {arr.shape}; expected {mesh.model_shape} (nz, ny, nx) for this "
                                "mesh")
    if arr.all():
        return None
    out = np.array(arr, dtype=bool)
    out.setflags(write=False)
    return out


class TableOperator(OperatorBase):
    """The sensitivity operator of a kernel table (or of a regular mesh, whose table it fills).

    ``TableOperator(table_or_mesh, survey=None, *, active=None, method="auto",
    spectrum="complex128", kernel="accurate", gravitational_constant="library",
    threads=None)``. ``survey`` None is the grid at the mesh's ``height``;
    a :class:`~gravity_forward.surveys.Survey` must be a grid over this
    mesh's columns at that height. ``method``: as
    :meth:`KernelTable.forward`'s ("auto": "accurate" below
    :data:`~.sums.FFT_CROSSOVER` observation points, "fft" from there; None:
    "accurate", or "fft" on meshes whose sum would take minutes).
    ``kernel`` and ``gravitational_constant`` fill the table of a mesh; a
    table given keeps its own.
    """

    def __init__(self, table, survey=None, *, active=None, method="auto", spectrum: str = "complex128",
                 kernel: str = "accurate", gravitational_constant="library", components=("gz",),
                 threads: Optional[int] = None, warn: bool = True):
        from ...surveys import sanity
        from ...surveys.survey import Survey
        if isinstance(table, Mesh):
            table = KernelTable(table, kernel=kernel, gravitational_constant=gravitational_constant,
                                threads=threads)
        elif not isinstance(table, KernelTable):
            raise InvalidTypeError(f"a table operator needs a KernelTable or a regular Mesh, got "
                                   f"{type(table).__name__}")
        mesh = table.mesh
        if survey is None:
            survey = Survey.grid(mesh, mesh.height, components=components)
        if not isinstance(survey, Survey) or not survey.is_grid_of(mesh) or \
                np.float32(survey.grid_height) != mesh.single.height:
            raise InvalidInputError("a kernel table computes the grid over its mesh's column centres at the mesh's "
                                    "height only; use make_operator for other stations")
        if tuple(survey.components) != ("gz",):
            raise InvalidInputError(f"the kernel table computes gz only, not {', '.join(survey.components)}")
        self._table = table
        self._survey = survey
        self._active = _active(mesh, active)
        asked = method
        self._spectrum = sums._spectrum(spectrum)
        self._method = sums.resolve_method(mesh, method, table)
        self._why = self._reason(asked)
        self._threads = threads
        sanity.check_operator(self, warn)

    def _reason(self, asked) -> str:
        m = self.mesh
        if asked == "auto":
            return (f"auto: {m.n_observations} observation points, "
                    f"{'at least' if self._method == 'fft' else 'fewer than'} {sums.FFT_CROSSOVER}"
                    if not self._table.non_finite else "auto: the table has entries that are not finite")
        if asked is None:
            return "the default"
        return "as asked" if asked == self._method else f"{asked!r} asked, {self._method!r} stands in"

    # The interface.
    table = property(lambda self: self._table, doc="The kernel table.")
    mesh = property(lambda self: self._table.mesh, doc="The regular mesh.")
    active = property(lambda self: self._active, doc="None (every cell active) or read-only bool (nz, ny, nx).")
    survey = property(lambda self: self._survey, doc="The grid survey.")
    method = property(lambda self: self._method, doc="The product method, chosen when the operator was made.")
    components = property(lambda self: self._survey.components)
    data_shape = property(lambda self: self.mesh.data_shape)
    model_shape = property(lambda self: self.mesh.model_shape)

    @property
    def gravitational_constant(self) -> float:
        """G of the table, m^3 kg^-1 s^-2."""
        return _constant(self._table.gravitational_constant)

    def _threads_of(self, threads):
        return self._threads if threads is None else threads

    def forward(self, model, *, threads: Optional[int] = None, progress: Optional[bool] = None) -> np.ndarray:
        """Data (ny, nx) in mGal, float64."""
        from ...surveys import sanity
        sanity.check_model(self, model)
        if self._active is not None:
            model = np.where(self._active, np.asarray(model).reshape(self.model_shape), 0.0)
        out = self._table.forward(model, method=self._method, threads=self._threads_of(threads),
                                  progress=progress, spectrum=self._spectrum)
        return np.asarray(out, dtype=np.float64)

    def adjoint(self, data, *, threads: Optional[int] = None, progress: Optional[bool] = None) -> np.ndarray:
        """A^T data, (nz, ny, nx) float64, 0 on inactive cells."""
        out = np.asarray(self._table.adjoint(data, method=self._method, threads=self._threads_of(threads),
                                             progress=progress, spectrum=self._spectrum), dtype=np.float64)
        if self._active is not None:
            out[~self._active] = 0.0
        return out

    def sensitivity_diagonal(self, *, threads: Optional[int] = None,
                             progress: Optional[bool] = None) -> np.ndarray:
        """diag(A^T A), (nz, ny, nx) float64, 0 on inactive cells."""
        out = self._table.sensitivity_diagonal()
        if self._active is not None:
            out[~self._active] = 0.0
        return out

    def dense_matrix(self, *, limit_bytes: Optional[int] = None, threads: Optional[int] = None) -> np.ndarray:
        """A, (nx*ny, nx*ny*nz) float64, 0 in the columns of inactive cells (InsufficientMemoryError when it
        would not fit ``limit_bytes``, default the memory available)."""
        a = self._table.dense_matrix(limit_bytes=limit_bytes)
        if self._active is not None:
            a[:, ~self._active.reshape(-1)] = 0.0
        return a

    def describe(self) -> str:
        t = self._table
        active = "" if self._active is None else f", {int(self._active.sum())} of {self.mesh.n_cells} cells active"
        return (f"kernel table ({t.kernel} kernel) of {self.mesh.nx} x {self.mesh.ny} x {self.mesh.nz} cells, "
                f"products {self._method!r} ({self._why}){active}; "
                f"{describe_constant(t.gravitational_constant)}")

    def __repr__(self):
        return f"<TableOperator: {self.describe()}>"
