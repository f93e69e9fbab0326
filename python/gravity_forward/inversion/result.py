"""What an inversion hands back: its iterations, its result, and what a recovered model holds."""

from __future__ import annotations

import math
from dataclasses import asdict, dataclass, field
from typing import Dict, List, Optional, Tuple

import numpy as np

from ..operators.regular.table import peak_index
from .weights import _widths


class InversionInterrupted(KeyboardInterrupt):
    """Ctrl-C stopped :func:`invert`; :attr:`result` holds the last complete iterate.

    A subclass of KeyboardInterrupt, so a script that does not look for it
    still stops as it would on any Ctrl-C.
    """

    def __init__(self, result: "InversionResult"):
        super().__init__(f"inversion interrupted after {result.iterations} complete iteration(s)")
        self.result = result


@dataclass
class Iteration:
    """One projected Gauss-Newton step: its chi2, model objective and beta, and what it cost.

    ``objective_before`` and ``objective`` are phi = chi2 + beta phi_m at the
    start and at the end of the step, both with this step's beta and
    regularisation (an accepted step has ``step`` > 0 and a lower
    ``objective``). ``irls`` is the IRLS iteration the step belongs to (0:
    the L2 solve) and ``epsilon`` the thresholds (s, x, y, z) of that
    iteration, None in the L2 solve.
    """

    iteration: int
    chi2: float
    phi_m: float
    beta: float
    cg_iterations: int
    step: float
    forward_products: int
    adjoint_products: int
    seconds: float
    objective_before: float = math.nan
    objective: float = math.nan
    irls: int = 0
    epsilon: Optional[Tuple[Optional[float], ...]] = None


@dataclass
class InversionResult:
    """What :func:`invert` found.

    ``model`` (nz, ny, nx) float64 lies within the bounds (0 on inactive
    cells); ``predicted`` (the operator's data shape) is the forward product
    of exactly that model; ``chi2`` is the sum of ((predicted - data) /
    noise)^2, and ``chi2_components`` the same sum over each component's
    data (one entry, equal to ``chi2``, for an operator of one component).
    ``history`` has one :class:`Iteration` per step. ``converged`` says
    whether the stopping rule was met (chi2 within 5 % of ``target`` for an
    automatic beta, or a settled model for a fixed beta, and for compact
    norms the IRLS stopping rule as well); ``message`` says why it stopped.
    ``products`` counts forward and adjoint products. With compact norms,
    ``l2_model`` is the L2 model at the target misfit that IRLS started
    from, and ``irls_iterations`` counts the reweightings. ``operator`` is
    the operator's own one-line description.
    """

    model: np.ndarray = field(repr=False)
    predicted: np.ndarray = field(repr=False)
    chi2: float
    target: float
    beta: float
    phi_m: float
    history: List[Iteration] = field(repr=False)
    iterations: int
    converged: bool
    message: str
    interrupted: bool
    products: dict
    seconds: float
    weights: np.ndarray = field(repr=False)
    method: str = "auto"
    kernel: Optional[str] = None
    norms: Tuple[float, float, float, float] = (2.0, 2.0, 2.0, 2.0)
    irls_iterations: int = 0
    l2_model: Optional[np.ndarray] = field(default=None, repr=False)
    noise: Optional[np.ndarray] = field(default=None, repr=False)
    chi2_components: Dict[str, float] = field(default_factory=dict)
    operator: str = ""

    def summary(self) -> dict:
        """The figures of the result as plain Python values (for JSON)."""
        return {
            "chi2": self.chi2, "target": self.target, "chi2_over_target": self.chi2 / self.target,
            "chi2_components": dict(self.chi2_components),
            "beta": self.beta, "phi_m": self.phi_m, "iterations": self.iterations,
            "converged": self.converged, "interrupted": self.interrupted, "message": self.message,
            "products": dict(self.products), "seconds": self.seconds, "method": self.method,
            "kernel": self.kernel, "operator": self.operator, "norms": list(self.norms),
            "irls_iterations": self.irls_iterations,
            "model_min": float(self.model.min()), "model_max": float(self.model.max()),
            "history": [asdict(h) for h in self.history],
        }


# ---------------------------------------------------------------------------
# What a recovered model holds.

_TO_METRES = {"km": 1e3, "m": 1.0}
_TO_KG_PER_M3 = {"kg/m^3": 1.0, "g/cm^3": 1e3}


def model_summary(mesh, model, *, fraction: float = 0.5) -> dict:
    """The positive and the negative part of a model, as a geophysicist reads a recovered model.

    For each part ("positive", "negative"; None when the model has none):
    ``peak`` (the largest value of that sign, in the mesh's density unit)
    and the cell (x, y, layer) where it lies; ``depth_range``, the depths
    below the top face of the top and the bottom of the layers holding a
    value beyond ``fraction`` of the peak; ``centroid`` (easting,
    northing, depth below the top face) weighted by |density| x volume, in
    the mesh's length unit; and ``excess_mass`` in kg, the sum of density
    times volume over the part.
    """
    hz, hy, hx = _widths(mesh)
    shape = tuple(mesh.shape)
    m = np.asarray(model, dtype=np.float64).reshape(shape)
    volume = hz[:, None, None] * hy[None, :, None] * hx[None, None, :]
    z_top = np.concatenate([[0.0], np.cumsum(hz)])
    zc = 0.5 * (z_top[:-1] + z_top[1:])
    x0, y0 = mesh.origin
    xc = x0 + np.cumsum(hx) - 0.5 * hx
    yc = y0 + np.cumsum(hy) - 0.5 * hy
    kg = _TO_METRES[mesh.unit] ** 3 * _TO_KG_PER_M3[mesh.density_unit]
    out = {"unit": mesh.unit, "density_unit": mesh.density_unit}
    for name, sign in (("positive", 1.0), ("negative", -1.0)):
        part = np.where(sign * m > 0, m, 0.0)
        if not part.any():
            out[name] = None
            continue
        k, j, i = np.unravel_index(peak_index(sign * part), shape)
        peak = float(part[k, j, i])
        layers = np.flatnonzero(np.any(sign * part >= fraction * sign * peak, axis=(1, 2)))
        weight = np.abs(part) * volume
        total = float(weight.sum())
        out[name] = {
            "peak": peak, "peak_cell": (int(i), int(j), int(k)),
            "depth_range": (float(z_top[layers[0]]), float(z_top[layers[-1] + 1])),
            "centroid": (float((weight.sum(axis=(0, 1)) * xc).sum() / total),
                         float((weight.sum(axis=(0, 2)) * yc).sum() / total),
                         float((weight.sum(axis=(1, 2)) * zc).sum() / total)),
            "excess_mass": float((part * volume).sum()) * kg,
        }
    return out


def describe_summary(summary: dict, fraction: float = 0.5) -> List[str]:
    """The lines that :func:`model_summary`'s figures print as, one per part."""
    u, du = summary["unit"], summary["density_unit"]
    lines = []
    for name in ("positive", "negative"):
        part = summary[name]
        if part is None:
            lines.append(f"{name} part: none")
            continue
        (x, y, z), (top, bottom) = part["centroid"], part["depth_range"]
        i, j, k = part["peak_cell"]
        places = 1 if u == "m" else 4   # a tenth of a metre
        lines.append(f"{name} part: peak {part['peak']:.4g} {du} at cell x {i}, y {j}, layer {k}; above "
                     f"{100 * fraction:g} % of the peak from {top:.4g} to {bottom:.4g} {u} below the top; "
                     f"centroid ({x:.{places}f}, {y:.{places}f}) at {z:.4g} {u} deep; excess mass "
                     f"{part['excess_mass'] / 1e9:.4g} Mt")
    return lines
