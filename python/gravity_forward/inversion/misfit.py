"""The operator as the inversion calls it, the noise of the data, and the objective phi = chi2 + beta phi_m.

The data are one vector stacked over the operator's components (its
``components``): with one, shaped ``data_shape``; with several,
``(len(components), *data_shape)``, the component axis first. chi2 is the sum
over all of them, and each component's own chi2 is reported beside it.
"""

from __future__ import annotations

import math
from types import SimpleNamespace
from typing import Dict, Optional, Tuple

import numpy as np

from ..errors import InvalidInputError, InvalidTypeError
from .arguments import _array, _real
from .regularisation import ModelObjective, _dot

#: Names of the agreed operator interface the inversion reads.
OPERATOR_NAMES = ("mesh", "active", "survey", "data_shape", "model_shape", "components", "forward", "adjoint",
                  "sensitivity_diagonal", "describe")
#: Names it reads where the operator has them: ``restricted(keep, threads=)``, the products over some
#: cells only (operators.base.OperatorBase.restricted); without it every product runs over all cells.
OPTIONAL_NAMES = ("restricted",)


def _agreed_operator(op, method: str):
    """(operator, kernel name or None): ``op`` if it is an operator, a KernelTable as its kernel-table operator.

    A KernelTable is the one thing taken besides an operator (``gf.invert(table, ...)``):
    ``method`` then chooses its products; an operator's were chosen when it was made.
    """
    from ..operators.base import Operator
    if isinstance(op, Operator):
        if method not in ("auto", op.method):
            raise InvalidInputError(f"method={method!r} chooses a KernelTable's products; this operator's were "
                                    f"chosen when it was made ({op.method!r})")
        return op, None
    from ..operators.regular.operator import TableOperator
    try:
        made = TableOperator(op, method=method)
    except InvalidTypeError:
        raise InvalidTypeError(f"table must be a KernelTable or an operator (operators.base.Operator: "
                               f"{', '.join(OPERATOR_NAMES)}), got {type(op).__name__}") from None
    return made, made.table.kernel


def operator_view(op, method: str = "auto"):
    """``op`` as the inversion reads it: the interface's names, and the data stacked over its components."""
    agreed, kernel = _agreed_operator(op, method)
    view = SimpleNamespace(mesh=agreed.mesh, active=agreed.active, survey=agreed.survey,
                           data_shape=agreed.data_shape, model_shape=agreed.model_shape,
                           components=agreed.components, forward=agreed.forward, adjoint=agreed.adjoint,
                           sensitivity_diagonal=agreed.sensitivity_diagonal, describe=agreed.describe)
    for name in OPTIONAL_NAMES:
        setattr(view, name, getattr(agreed, name, None))
    view.kernel = kernel
    view.model_shape = tuple(int(n) for n in view.model_shape)
    view.data_shape = tuple(int(n) for n in view.data_shape)
    view.components = tuple(view.components)
    if not view.components:
        raise InvalidInputError("the operator names no components")
    # the data of every component, stacked: the component axis first when there are several
    view.stacked_shape = view.data_shape if len(view.components) == 1 else \
        (len(view.components), *view.data_shape)
    return view


class CountedOperator:
    """Forward and adjoint products of an operator in float64, shaped and counted.

    The adjoint is 0 on inactive cells. ``threads`` goes to every product.
    """

    def __init__(self, view, threads: Optional[int] = None):
        self.table = view
        self.mesh = view.mesh
        self.shape = view.model_shape
        self.data_shape = view.stacked_shape
        self.components = view.components
        active = view.active
        self.active = None if active is None else np.asarray(active, dtype=bool).reshape(self.shape)
        self.kw = dict(threads=threads, progress=False)
        self.forward_count = self.adjoint_count = 0

    def forward(self, m: np.ndarray) -> np.ndarray:
        self.forward_count += 1
        return np.asarray(self.table.forward(m, **self.kw), dtype=np.float64).reshape(self.data_shape)

    def adjoint(self, r: np.ndarray) -> np.ndarray:
        self.adjoint_count += 1
        out = np.asarray(self.table.adjoint(r, **self.kw), dtype=np.float64).reshape(self.shape)
        if self.active is not None:
            out = np.where(self.active, out, 0.0)
        return out

    def restricted(self, keep: np.ndarray) -> Optional["_Restricted"]:
        """These products over the cells ``keep`` only (forward: the model taken as 0 off them; adjoint: 0
        off them), counted here, where the operator restricts them itself (a formed matrix's columns);
        None where it does not (its products run over every cell)."""
        make = getattr(self.table, "restricted", None)
        if make is None:
            return None
        inner = make(keep, threads=self.kw["threads"])
        return None if inner is None or inner is getattr(make, "__self__", None) else _Restricted(self, inner)


class _Restricted:
    """An operator's products over some cells, counted in its :class:`CountedOperator`."""

    def __init__(self, parent: CountedOperator, inner):
        self._parent, self._inner = parent, inner

    def forward(self, m: np.ndarray) -> np.ndarray:
        self._parent.forward_count += 1
        return np.asarray(self._inner.forward(m, **self._parent.kw), dtype=np.float64).reshape(
            self._parent.data_shape)

    def adjoint(self, r: np.ndarray) -> np.ndarray:
        self._parent.adjoint_count += 1
        return np.asarray(self._inner.adjoint(r, **self._parent.kw), dtype=np.float64).reshape(self._parent.shape)


def relative_noise(data: np.ndarray, relative: float, floor: float) -> np.ndarray:
    """sigma = relative |d| + floor per datum: the usual way to state the noise of gravity data."""
    return relative * np.abs(np.asarray(data, dtype=np.float64)) + floor


def _one_noise(noise, d: np.ndarray, dshape, what: str, name: str = "noise") -> np.ndarray:
    """sigma per datum from a number, an array, or a pair (relative, floor) given as a tuple."""
    if isinstance(noise, tuple) and len(noise) == 2 and all(np.ndim(v) == 0 for v in noise):
        relative = _real("relative noise", noise[0], non_negative=True)
        floor = _real("noise floor", noise[1], non_negative=True)
        sigma = relative_noise(d, relative, floor)
        if not np.all(sigma > 0):
            raise InvalidInputError(f"{name} (relative {relative!r}, floor {floor!r}) gives a standard "
                                    "deviation of 0 where a datum is 0; give a floor above 0")
    else:
        sigma = _array(name, noise, dshape, what=f"{what} of standard deviations")
        if not np.all(sigma > 0):
            bad = np.flatnonzero(~(sigma.ravel() > 0))
            raise InvalidInputError(f"{name} must be positive standard deviations: {bad.size} of "
                                    f"{sigma.size} are 0 or below (the first at datum {int(bad[0]) + 1}, "
                                    f"{float(sigma.flat[bad[0]])!r}); chi2 divides by each")
    with np.errstate(over="ignore", divide="ignore"):
        weight = 1.0 / sigma ** 2
    if not np.all(np.isfinite(weight)):
        raise InvalidInputError(f"{name} has standard deviations too small for float64 (the smallest "
                                f"{float(sigma.min())!r}; 1/sigma^2 overflows below about 1e-154): "
                                "give the noise in the data's unit")
    return sigma


def noise_of(noise, d: np.ndarray, view, what: str) -> np.ndarray:
    """The standard deviation of every datum, shaped like the data.

    ``noise``: a number, an array of the data's shape, ``(relative, floor)``,
    a mapping of component name to any of these (several components), or
    None for the uncertainties the operator's survey carries.
    """
    dshape, components = view.stacked_shape, view.components
    if noise is None:
        carried = view.survey.uncertainty
        if carried is None:
            raise InvalidInputError("noise is not given and the survey carries no uncertainties; give noise= "
                                    "(a number, an array of standard deviations or (relative, floor))")
        return _one_noise(carried, d, dshape, what, "the survey's uncertainty")
    if isinstance(noise, dict):
        unknown = sorted(set(noise) - set(components))
        missing = [c for c in components if c not in noise]
        if unknown or missing:
            raise InvalidInputError(f"noise by component needs exactly the components {', '.join(components)}"
                                    + (f"; unknown: {', '.join(map(str, unknown))}" if unknown else "")
                                    + (f"; missing: {', '.join(missing)}" if missing else ""))
        if len(components) == 1:
            return _one_noise(noise[components[0]], d, dshape, what, f"noise of {components[0]}")
        return np.stack([_one_noise(noise[c], d[i], dshape[1:], what, f"noise of {c}")
                         for i, c in enumerate(components)])
    return _one_noise(noise, d, dshape, what)


class Objective:
    """phi(m) = chi2(m) + beta phi_m(m) of one inversion, its gradient and its Hessian products.

    chi2(m) = ||(A m - d) / sigma||^2 through the operator's products
    (counted in ``forward_count`` and ``adjoint_count``); phi_m a
    :class:`ModelObjective`. ``table`` is the operator (or its counted
    wrapper, which is then shared).
    """

    def __init__(self, table, data: np.ndarray, noise: np.ndarray, model_objective: ModelObjective,
                 method: str = "auto", threads: Optional[int] = None):
        self.op = table if isinstance(table, CountedOperator) else CountedOperator(operator_view(table, method),
                                                                                  threads)
        self.data = np.asarray(data, dtype=np.float64)
        self.inv_var = 1.0 / np.asarray(noise, dtype=np.float64) ** 2
        self.reg = model_objective

    @property
    def forward_count(self) -> int:
        return self.op.forward_count

    @property
    def adjoint_count(self) -> int:
        return self.op.adjoint_count

    def predict(self, m: np.ndarray) -> Tuple[np.ndarray, float]:
        """(A m, chi2 of m): one forward product."""
        pred = self.op.forward(m)
        r = pred - self.data
        return pred, _dot(r * self.inv_var, r)

    def chi2_by_component(self, pred: np.ndarray) -> Dict[str, float]:
        """chi2 of each component's data where A m = pred (one entry, the total, for one component)."""
        r = pred - self.data
        w = r * self.inv_var
        if len(self.op.components) == 1:
            return {self.op.components[0]: _dot(w, r)}
        return {c: _dot(w[i], r[i]) for i, c in enumerate(self.op.components)}

    def data_gradient(self, pred: np.ndarray) -> np.ndarray:
        """Gradient of chi2 where A m = pred: 2 A^T ((pred - d) / sigma^2); one adjoint product."""
        return 2.0 * self.op.adjoint((pred - self.data) * self.inv_var)

    def value(self, m: np.ndarray, beta: float) -> float:
        return self.predict(m)[1] + beta * self.reg.value(m)

    def gradient(self, m: np.ndarray, beta: float) -> np.ndarray:
        return self.data_gradient(self.predict(m)[0]) + beta * self.reg.gradient(m)

    def hessian_apply(self, v: np.ndarray, beta: float) -> np.ndarray:
        """H v = 2 A^T (A v / sigma^2) + 2 beta R v: one forward and one adjoint product."""
        hv = self.op.adjoint(self.op.forward(v) * self.inv_var) + beta * self.reg.apply(v)
        hv *= 2.0
        return hv

    def hessian_on(self, keep: np.ndarray):
        """v -> H v for v that is 0 off the cells ``keep``, right on those cells (the caller drops the
        others): the products over those cells alone where the operator can restrict them (a formed
        matrix's columns), else :meth:`hessian_apply`."""
        op = self.op.restricted(keep)
        if op is None:
            return self.hessian_apply

        def apply(v: np.ndarray, beta: float) -> np.ndarray:
            hv = op.adjoint(op.forward(v) * self.inv_var) + beta * self.reg.apply(v)
            hv *= 2.0
            return hv
        return apply


def finite_first_misfit(chi2: float, sigma: np.ndarray) -> None:
    """Refuse a first model whose chi2 overflows: noise far too small for the data."""
    if not math.isfinite(chi2):
        raise InvalidInputError(f"chi2 of the first model overflows float64 ({chi2!r}): the noise (smallest "
                                f"{float(np.min(sigma))!r}) is far too small for these data; give the noise "
                                "in the data's unit")
