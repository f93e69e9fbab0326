"""What every picture shares: headless matplotlib, figures, atomic PNG output, units, cell faces, outlines.

One layer for regular and tensor meshes: every picture takes the faces of
its mesh from :func:`faces`, which reads both.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from ..errors import InvalidInputError, MissingDependencyError

PRETTY = {"kg/m^3": "kg/m³", "g/cm^3": "g/cm³"}
# Units of the components: the attraction in mGal, its gradients in Eötvös.
COMPONENT_UNITS = {"gx": "mGal", "gy": "mGal", "gz": "mGal", "gxx": "E", "gxy": "E", "gxz": "E", "gyy": "E",
                   "gyz": "E", "gzz": "E"}
TENSOR = ("gxx", "gxy", "gxz", "gyy", "gyz", "gzz")


def _matplotlib():
    try:
        import matplotlib
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        raise MissingDependencyError(
            "maps need matplotlib: install it with 'apt-get install python3-matplotlib' for "
            "/usr/bin/python3, or 'pip install matplotlib' for another Python") from None
    return matplotlib, Figure, FigureCanvasAgg


def figure(size):
    """A constrained-layout figure on a headless canvas."""
    _, Figure, FigureCanvasAgg = _matplotlib()
    fig = Figure(figsize=size, layout="constrained")
    FigureCanvasAgg(fig)
    return fig


def save(fig, out, dpi: int = 120):
    """Writes ``fig`` as PNG to ``out``: an open binary file, a path (its folder made, written atomically) or
    None (nothing written); returns the figure."""
    if out is None:
        return fig
    if hasattr(out, "write"):
        fig.savefig(out, format="png", dpi=dpi)
        return fig
    from .._atomic import atomic_output
    path = Path(out)
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        with atomic_output(path) as f:
            fig.savefig(f, dpi=dpi, format="png")
    except OSError as exc:
        raise InvalidInputError(f"{path}: cannot be written ({exc.strerror or exc})") from None
    return fig


def tensor_mesh(mesh):
    """Any mesh as the tensor mesh its faces are read from."""
    from ..meshes.tensor import as_tensor_mesh
    return as_tensor_mesh(mesh)


def faces(mesh):
    """Easting, northing and elevation (top first) of the cell faces of a regular or tensor mesh."""
    m = tensor_mesh(mesh)
    return m.x_edges, m.y_edges, m.elevation_edges


def outline(inside: np.ndarray, xe: np.ndarray, ye: np.ndarray):
    """Segments along the cell edges between cells inside and outside ``inside`` (rows along ye, columns
    along xe)."""
    padded = np.pad(np.asarray(inside, dtype=bool), 1).astype(np.int8)
    segments = []
    for iy, ix in zip(*np.nonzero(np.diff(padded[1:-1, :], axis=1))):
        segments.append([(xe[ix], ye[iy]), (xe[ix], ye[iy + 1])])
    for iy, ix in zip(*np.nonzero(np.diff(padded[:, 1:-1], axis=0))):
        segments.append([(xe[ix], ye[iy]), (xe[ix + 1], ye[iy])])
    return segments


def core_span(widths: np.ndarray):
    """(first, last + 1) of the longest run of the smallest width along an axis: the core inside the padding."""
    w = np.asarray(widths, dtype=np.float64)
    small = np.isclose(w, w.min(), rtol=1e-9, atol=0)
    best, start = (0, w.size), None
    length = 0
    for k, s in enumerate(np.r_[small, False]):
        if s and start is None:
            start = k
        elif not s and start is not None:
            if k - start > length:
                best, length = (start, k), k - start
            start = None
    return best


def plain_ticks(*axes, few: bool = False):
    """Real coordinates in full on every axis, not as an offset from a round number (``few``: at most four
    eastings, so that six-digit labels of a small panel do not run together)."""
    for a in axes:
        a.ticklabel_format(useOffset=False, style="plain")
        if few:
            from matplotlib.ticker import MaxNLocator
            a.xaxis.set_major_locator(MaxNLocator(nbins=4))
