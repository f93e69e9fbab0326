"""The survey operator as a scipy ``LinearOperator`` (scipy is imported only here)."""

from __future__ import annotations

import numpy as np
from scipy.sparse.linalg import LinearOperator


class SurveyLinearOperator(LinearOperator):
    """A of a :class:`~gravity_forward.survey.SurveyOperator` over flat float64 vectors.

    ``matvec`` is the forward product (n_stations,), ``rmatvec`` the adjoint
    (flat, cell index order). Defined at module level, so that it pickles
    and composes (``A.T``, ``A @ B``) as scipy's operators do.
    """

    def __init__(self, survey, threads=None):
        super().__init__(dtype=np.float64, shape=(survey.n_stations, survey.mesh.n_cells))
        self.survey, self.threads = survey, threads

    def _matvec(self, x):
        return np.asarray(self.survey.forward(np.asarray(x).reshape(-1), threads=self.threads,
                                             progress=False)).reshape(-1)

    def _rmatvec(self, y):
        return self.survey.adjoint(np.asarray(y).reshape(-1), threads=self.threads, progress=False).reshape(-1)

    def __repr__(self):
        return f"<{self.shape[0]}x{self.shape[1]} survey operator ({self.survey.path})>"
