"""Any operator as a scipy ``LinearOperator`` (scipy is imported only here)."""

from __future__ import annotations

import numpy as np

from ..errors import MissingDependencyError

try:
    from scipy.sparse.linalg import LinearOperator
except ImportError:  # pragma: no cover - scipy is a dependency of the inversion only
    raise MissingDependencyError("a LinearOperator needs scipy (apt-get install python3-scipy); the operators' "
                                 "forward() and adjoint() do not") from None

__all__ = ["LinearOperatorAdapter", "SurveyLinearOperator"]


class LinearOperatorAdapter(LinearOperator):
    """``A`` of an operator (:class:`~gravity_forward.operators.base.Operator`) over flat vectors.

    Shape (n_data, n_cells); ``matvec`` is the forward product (data flat
    in the survey's order), ``rmatvec`` the adjoint (flat, cell index
    order), ``matmat``/``rmatmat`` apply them column by column (one column
    per thread when there are columns enough for every thread, each column
    computed as alone). dtype float64, float32 for an operator whose method
    is "float32" (the library's bits). Defined at module level, so that it
    pickles and composes (``A.T``, ``A @ B``) as scipy's operators do.
    """

    def __init__(self, op, *, threads=None):
        from ..runtime.checks import thread_count
        try:
            import scipy.sparse.linalg  # noqa: F401 - present still (this module may have loaded before)
        except ImportError:
            raise MissingDependencyError("a LinearOperator needs scipy (apt-get install python3-scipy); the "
                                         "operators' forward() and adjoint() do not") from None
        dtype = np.float32 if getattr(op, "method", None) == "float32" else np.float64
        nz, ny, nx = op.model_shape
        n_data = int(np.prod(op.data_shape)) * len(op.components)
        super().__init__(dtype=dtype, shape=(n_data, nz * ny * nx))
        self.op = op
        self.threads = None if threads is None else thread_count(threads)

    def _apply(self, forward: bool, x, threads):
        f = self.op.forward if forward else self.op.adjoint
        out = f(np.asarray(x).reshape(-1), threads=threads, progress=False)
        return np.asarray(out, dtype=self.dtype).reshape(-1)

    def _matvec(self, x):
        return self._apply(True, x, self.threads)

    def _rmatvec(self, y):
        return self._apply(False, y, self.threads)

    def _columns(self, forward: bool, X, length: int):
        from ..runtime.cancel import run_task_list
        from ..runtime.checks import thread_count
        X = np.asarray(X)
        count = X.shape[1]
        out = np.empty((length, count), dtype=self.dtype)
        threads = thread_count(self.threads)
        if count >= threads > 1:
            def one(n):
                return lambda: out.__setitem__((slice(None), n), self._apply(forward, X[:, n], 1))
            run_task_list([one(n) for n in range(count)], threads, label=None, progress=False)
        else:
            for n in range(count):
                out[:, n] = self._apply(forward, X[:, n], self.threads)
        return out

    def _matmat(self, X):
        return self._columns(True, X, self.shape[0])

    def _rmatmat(self, Y):
        return self._columns(False, Y, self.shape[1])

    def __repr__(self):
        return (f"<{self.shape[0]}x{self.shape[1]} operator, {self.op.describe()}, "
                f"dtype {np.dtype(self.dtype).name}>")


class SurveyLinearOperator(LinearOperatorAdapter):
    """The adapter under its older name, made as ``SurveyLinearOperator(survey_operator, threads)``."""

    def __init__(self, survey, threads=None):
        super().__init__(survey, threads=threads)
        self.survey = survey
