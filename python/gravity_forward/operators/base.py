"""The one interface of the package's operators, and what every operator shares.

An operator is the sensitivity matrix ``A`` of a mesh (its active cells) and
a survey, with the product method chosen when it was made. The kernel-table
operator (:class:`~gravity_forward.operators.regular.operator.TableOperator`)
and the stations operator
(:class:`~gravity_forward.operators.stations.operator.SurveyOperator`) both
implement :class:`Operator`; :func:`gravity_forward.operators.make_operator`
makes the right one for a mesh and a survey. Code that uses an operator (the
inversion, the command line, the cluster) reads only these members.
"""

from __future__ import annotations

from typing import Any, Optional, Protocol, Tuple, runtime_checkable

import numpy as np

__all__ = ["Operator", "OperatorBase", "LinearOperatorAdapter"]


@runtime_checkable
class Operator(Protocol):
    """A sensitivity operator: data of models, models of data, in float64.

    Members: ``mesh``; ``active`` (None, or bool (nz, ny, nx): inactive
    cells carry no mass, their model values are ignored and the adjoint and
    diagonal are 0 there); ``survey`` (a :class:`~gravity_forward.surveys.Survey`);
    ``data_shape`` and ``model_shape``; ``method`` (the products chosen when
    the operator was made: "accurate", "float32", "fft", "stations",
    "matrix"); ``components``; ``gravitational_constant`` (float, SI);
    ``data_unit`` ("mGal"). Optional, read where present:
    ``restricted(keep, threads=)``, the products over some cells only
    (:meth:`OperatorBase.restricted`).
    """

    mesh: Any
    active: Optional[np.ndarray]
    survey: Any
    data_shape: Tuple[int, ...]
    model_shape: Tuple[int, int, int]
    method: str
    components: Tuple[str, ...]
    gravitational_constant: float
    data_unit: str

    def forward(self, model, *, threads: Optional[int] = None, progress: Optional[bool] = None) -> np.ndarray:
        """A model: data shaped ``data_shape``, float64, in ``data_unit``."""

    def adjoint(self, data, *, threads: Optional[int] = None, progress: Optional[bool] = None) -> np.ndarray:
        """A^T data: shaped ``model_shape``, float64."""

    def sensitivity_diagonal(self, *, threads: Optional[int] = None,
                             progress: Optional[bool] = None) -> np.ndarray:
        """diag(A^T A): shaped ``model_shape``, float64. An operator of several components also takes
        ``weights=`` (W's diagonal, stacked as its data) and gives diag(A^T W^2 A): the inversion weighs
        components in other units by their noise so."""

    def dense_matrix(self, *, limit_bytes: Optional[int] = None,
                     threads: Optional[int] = None) -> Optional[np.ndarray]:
        """A itself, (n_data, n_cells), or None when this operator cannot form it."""

    def describe(self) -> str:
        """One line for summaries: what runs and why."""

    def as_linear_operator(self, *, threads: Optional[int] = None):
        """A as a scipy ``LinearOperator`` (:class:`LinearOperatorAdapter`)."""


class OperatorBase:
    """What every operator shares: the scipy adapter and the data unit."""

    data_unit = "mGal"

    def as_linear_operator(self, *, threads: Optional[int] = None):
        """A as a ``scipy.sparse.linalg.LinearOperator`` over flat vectors (:class:`LinearOperatorAdapter`)."""
        from .linear import LinearOperatorAdapter as adapter
        return adapter(self, threads=threads)

    def restricted(self, keep, *, threads: Optional[int] = None):
        """The products over the cells ``keep`` (bool, model_shape) only: ``forward(m)`` is A of m with 0 off
        ``keep``, ``adjoint(d)`` is A^T d with 0 off ``keep``, in this operator's shapes. What a bounded
        inversion's inner solve asks for; operators with a formed matrix answer with one of those columns
        alone (:mod:`.restricted`), the others with themselves (the caller sets the zeros)."""
        return self

    def _checked_model(self, model) -> np.ndarray:
        """``model`` as (nz, ny, nx) float64 with 0 on the inactive cells (air carries no mass, whatever the
        array holds there); refused when it has another shape or a value that is not finite on an active cell."""
        from ..errors import InvalidInputError
        from ..runtime import checks as chk
        m, active = self._mesh, self._active
        arr = chk.real_array("model", model)
        if arr.shape not in (m.shape, (m.n_cells,)):
            raise InvalidInputError(f"model has shape {chk.shape_text(arr.shape)}; expected {m.shape} as "
                                    f"(nz, ny, nx) or ({m.n_cells},) for this {m.nx} x {m.ny} x {m.nz} mesh")
        out = np.array(arr, dtype=np.float64).reshape(m.shape)
        if active is not None:
            out[~active] = 0.0
        bad = ~np.isfinite(out)
        if bad.any():
            k, j, i = (int(v[0]) for v in np.nonzero(bad))
            raise InvalidInputError(f"model value {out[k, j, i]} at cell (x {i}, y {j}, layer {k}) is not finite; "
                                    "NaN marks air only where the cell is inactive")
        return out

    @property
    def n_data(self) -> int:
        n = 1
        for s in self.data_shape:
            n *= s
        return n * len(self.components)

    @property
    def n_cells(self) -> int:
        nz, ny, nx = self.model_shape
        return nz * ny * nx


def __getattr__(name):
    # The adapter needs scipy, imported only when it is asked for.
    if name == "LinearOperatorAdapter":
        from .linear import LinearOperatorAdapter as adapter
        globals()[name] = adapter
        return adapter
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
