"""The model objective: smallness, smoothness along x, y and z, and the IRLS weights of compact norms.

    phi_m(m) = alpha_s ||w r_s (m - m_ref)||^2
             + alpha_x ||w_x r_x G_x m||^2 + alpha_y ||w_y r_y G_y m||^2 + alpha_z ||w_z r_z G_z m||^2

G_x, G_y, G_z are the differences between neighbouring active cells along
each axis, scaled by the smallest width over the distance of the two centres
(plain differences on a regular mesh); w_x, w_y, w_z the cell weights
averaged onto the faces; r_s ... r_z the IRLS reweighting (1 for L2).
"""

from __future__ import annotations

import math
from typing import Optional, Sequence

import numpy as np

from .._inversion_names import TERMS


def _dot(a: np.ndarray, b: np.ndarray) -> float:
    """Inner product by numpy's pairwise sum: the same bits whatever BLAS and its threads do."""
    return float(np.add.reduce((a * b).ravel()))


def _sides(ndim: int, axis: int):
    """Index tuples of the lower and the upper cell of each neighbouring pair along ``axis``."""
    lo = [slice(None)] * ndim
    hi = [slice(None)] * ndim
    lo[axis], hi[axis] = slice(0, -1), slice(1, None)
    return tuple(lo), tuple(hi)


def difference(m: np.ndarray, axis: int) -> np.ndarray:
    """D m along ``axis`` of an (nz, ny, nx) array: m[i+1] - m[i] between neighbouring cells.

    Plain differences, not divided by the cell size, so that the smoothness
    terms weigh like the smallness term whatever the length unit. axis 0 is
    z (down), 1 is y, 2 is x; the result has one fewer entry along ``axis``.
    """
    return np.diff(m, axis=axis)


def difference_adjoint(g: np.ndarray, axis: int) -> np.ndarray:
    """D^T g: the transpose of :func:`difference`, back onto the cells."""
    shape = list(g.shape)
    shape[axis] += 1
    out = np.zeros(shape, dtype=np.float64)
    lo, hi = _sides(len(shape), axis)
    out[hi] += g
    out[lo] -= g
    return out


def _face_average(w: np.ndarray, axis: int) -> np.ndarray:
    lo, hi = _sides(w.ndim, axis)
    return 0.5 * (w[lo] + w[hi])


def _centre_spacing_factor(widths: Optional[np.ndarray], axis: int, ndim: int = 3) -> np.ndarray:
    """(smallest width / distance of the two centres) per face along ``axis``, broadcastable.

    1 on a regular mesh, so the differences there are plain; on a mesh with
    padding the differences become gradients in units of the smallest cell.
    """
    if widths is None or widths.size < 2:
        return np.ones(())
    h = np.asarray(widths, dtype=np.float64)
    spacing = 0.5 * (h[:-1] + h[1:])
    factor = float(h.min()) / spacing
    shape = [1] * ndim
    shape[axis] = factor.size
    return factor.reshape(shape)


class ModelObjective:
    """phi_m(m) = alpha_s ||w (m - m_ref)||^2 + sum over x, y, z of alpha ||w_face G m||^2.

    ``weights`` w (nz, ny, nx) are the cell weights; the face weights are
    their averages over the two cells each difference joins. ``alpha`` is
    (alpha_s, alpha_x, alpha_y, alpha_z). ``active`` (bool, (nz, ny, nx))
    leaves inactive cells out of every term, and the faces of an inactive
    cell out of the smoothness terms; ``widths`` (hz, hy, hx) scale each
    difference by the smallest width over the distance of the two centres
    (1 on a regular mesh). :meth:`reweight` multiplies each term's entries by
    IRLS weights.
    """

    AXES = (("x", 2), ("y", 1), ("z", 0))

    def __init__(self, weights: np.ndarray, alpha, reference: np.ndarray, *,
                 active: Optional[np.ndarray] = None, widths: Optional[Sequence[np.ndarray]] = None):
        self.weights = np.asarray(weights, dtype=np.float64)
        self.alpha = tuple(float(a) for a in alpha)
        self.reference = np.asarray(reference, dtype=np.float64)
        shape = self.weights.shape
        self.active = None if active is None else np.asarray(active, dtype=bool)
        on = np.ones(shape) if self.active is None else self.active.astype(np.float64)
        self._on = on
        self._w2 = self.weights ** 2 * on
        self._scale = {axis: _centre_spacing_factor(None if widths is None else widths[axis], axis)
                       for _, axis in self.AXES}
        # (alpha, axis, squared face weights times the spacing factor, faces in use) of the smoothness terms
        self._faces = []
        for (name, axis), a in zip(self.AXES, self.alpha[1:]):
            if a > 0 and shape[axis] > 1:
                lo, hi = _sides(len(shape), axis)
                both = on[lo] * on[hi]
                f2 = _face_average(self.weights, axis) ** 2 * self._scale[axis] ** 2 * both
                self._faces.append((a, axis, f2, f2 > 0))
        self.irls = {t: None for t in TERMS}   # IRLS multipliers of each term, None for 1
        self._combine()

    def _combine(self) -> None:
        """The coefficient of each entry of each term: alpha times squared weight times IRLS weight."""
        r = self.irls["s"]
        self._cs = self.alpha[0] * self._w2 * (1.0 if r is None else r)
        self._cf = []
        for a, axis, f2, _ in self._faces:
            r = self.irls[TERMS[3 - axis]]
            self._cf.append((axis, a * f2 * (1.0 if r is None else r)))
        self._buffers = {}
        self._diagonal = None

    @property
    def empty(self) -> bool:
        return self.alpha[0] == 0 and not self._faces

    def terms(self, m: np.ndarray) -> dict:
        """The unweighted entries f of each term in use: m - m_ref, and the scaled differences G m.

        These are what compact norms measure; cells and faces outside the
        active set (or of weight 0) are zero.
        """
        out = {}
        if self.alpha[0]:
            out["s"] = (m - self.reference) * self._on
        for a, axis, f2, used in self._faces:
            lo, hi = _sides(m.ndim, axis)
            out[TERMS[3 - axis]] = (m[hi] - m[lo]) * self._scale[axis] * used
        return out

    def reweight(self, multipliers: dict) -> None:
        """Set the IRLS multipliers r of the terms named in ``multipliers`` (None: back to 1)."""
        for t, r in multipliers.items():
            self.irls[t] = None if r is None else np.asarray(r, dtype=np.float64)
        self._combine()

    def _difference(self, v: np.ndarray, axis: int) -> np.ndarray:
        buf = self._buffers.get(axis)
        lo, hi = _sides(v.ndim, axis)
        if buf is None or buf.shape != v[hi].shape:
            buf = self._buffers[axis] = np.empty(v[hi].shape)
        return np.subtract(v[hi], v[lo], out=buf)

    def value(self, m: np.ndarray) -> float:
        total = 0.0
        if self.alpha[0]:
            r = m - self.reference
            total += _dot(self._cs * r, r)
        for axis, c in self._cf:
            dm = self._difference(m, axis)
            total += _dot(c * dm, dm)
        return total

    def apply(self, v: np.ndarray) -> np.ndarray:
        """R v, where phi_m(m) = (m - ...)^T R (m - ...): the model term's Hessian over two."""
        out = self._cs * v
        for axis, c in self._cf:
            d = self._difference(v, axis)
            d *= c
            lo, hi = _sides(v.ndim, axis)
            out[hi] += d
            out[lo] -= d
        return out

    def gradient(self, m: np.ndarray) -> np.ndarray:
        """Gradient of phi_m at m: 2 (R m - alpha_s w^2 r_s m_ref)."""
        return 2.0 * (self.apply(m) - self._cs * self.reference)

    def diagonal(self) -> np.ndarray:
        """diag(R): per cell, its smallness coefficient plus the coefficients of its faces.

        Kept until the next reweighting (the caller must not change it).
        """
        if self._diagonal is None:
            out = np.array(self._cs, dtype=np.float64) * np.ones(self.weights.shape)
            for axis, c in self._cf:
                lo, hi = _sides(out.ndim, axis)
                out[lo] += c
                out[hi] += c
            self._diagonal = out
        return self._diagonal


def lp_weights(f: np.ndarray, p: float, epsilon: float) -> np.ndarray:
    """IRLS weights r of an Lp norm at entries f: r = s / (f^2 + eps^2)^(1 - p/2).

    sum r f^2 then stands in for sum |f|^p near f, which makes the weighted
    least-squares problem a step of IRLS for the Lp norm; eps keeps r finite
    where f = 0. The scale s makes the largest slope of the reweighted term
    over |f| <= max|f| (at max|f| for p >= 1, at eps / sqrt(1 - p) for p < 1)
    equal to that of the L2 term, max|f|, so the regularisation keeps its
    weight against the misfit as eps falls.
    """
    f = np.asarray(f, dtype=np.float64)
    fmax = float(np.abs(f).max()) if f.size else 0.0
    if p >= 2 or fmax == 0:
        return np.ones_like(f)
    e2 = epsilon * epsilon
    knee = fmax if p >= 1 else min(fmax, epsilon / math.sqrt(1.0 - p))
    slope = knee / (knee * knee + e2) ** (1.0 - 0.5 * p)
    return (fmax / slope) / (f * f + e2) ** (1.0 - 0.5 * p)
