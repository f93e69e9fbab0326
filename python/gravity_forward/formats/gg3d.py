"""GG3D gravity gradiometry files: the gradient tensor at stations, in the file's own frame.

Layout::

    datacomp=xx,xy,xz,yy,yz,zz        ! the components the columns hold, in their order
    616                                ! number of stations
    x y z  v1 [s1]  v2 [s2] ...        ! easting, northing, elevation; each component's value,
                                       ! followed by its uncertainty where the file has them

Values are in Eötvös (1 E = 1e-9 s^-2). The stations are easting, northing,
elevation as in every UBC-GIF file, but the tensor's axes in this format are
X north, Y east, Z down, while this package's are x east, y north, z down.

Derivation of the mapping: the file's axes are the package's with the first
two swapped, X = y, Y = x, Z = z (both with z down, so no axis changes
sign). A component is a second derivative of the potential, G_ab =
d^2U / dX_a dX_b, so G_XX = d^2U/dy^2 = gyy, G_XY = d^2U/dy dx = gxy,
G_XZ = d^2U/dy dz = gyz, G_YY = gxx, G_YZ = gxz and G_ZZ = gzz: the tensor
is permuted, with no change of sign (the handedness of the axes does not
enter a second derivative). The conversion is made here, at the file
boundary; inside the package every tensor is in its own frame.
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import Sequence

import numpy as np

from ..errors import InvalidInputError
from ._common import FileFormatError, Observations, content_lines, number, output_text, read_lines, whole

__all__ = ["read_gg3d", "write_gg3d", "FILE_TO_PACKAGE", "PACKAGE_TO_FILE", "TENSOR_COMPONENTS"]

#: A GG3D file's component (X north, Y east, Z down) -> this package's (x east, y north, z down).
FILE_TO_PACKAGE = {"xx": "gyy", "xy": "gxy", "xz": "gyz", "yy": "gxx", "yz": "gxz", "zz": "gzz",
                   "yx": "gxy", "zx": "gyz", "zy": "gxz"}
PACKAGE_TO_FILE = {"gyy": "xx", "gxy": "xy", "gyz": "xz", "gxx": "yy", "gxz": "yz", "gzz": "zz"}
TENSOR_COMPONENTS = ("gxx", "gxy", "gxz", "gyy", "gyz", "gzz")

_HEADER = re.compile(r"^\s*datacomp\s*=\s*(.*)$", re.IGNORECASE)


def _components(path, line: int, text: str):
    names = [t for t in re.split(r"[,\s]+", text.strip()) if t]
    if not names:
        raise FileFormatError(path, "the datacomp= header names no component", line)
    out = []
    for name in names:
        key = name.lower().lstrip("g")
        if key not in FILE_TO_PACKAGE:
            raise FileFormatError(path, f"datacomp names '{name}'; expected components of the gradient "
                                  "tensor: xx, xy, xz, yy, yz, zz", line)
        out.append(FILE_TO_PACKAGE[key])
    if len(set(out)) != len(out):
        raise FileFormatError(path, f"datacomp names a component twice ('{text.strip()}')", line)
    return tuple(out)


def read_gg3d(path) -> Observations:
    """A GG3D file: stations (n, 3), data (n, k) in Eötvös in this package's frame and component
    names (``obs.components``), the uncertainties (n, k) where the file has a column per component."""
    path = Path(path)
    rows = list(content_lines(read_lines(path, "a GG3D gradiometry file")))
    if not rows:
        raise FileFormatError(path, "empty file; expected a 'datacomp=xx,xy,...' header, a count and the stations")
    line, tokens = rows[0]
    match = _HEADER.match(" ".join(tokens))
    if match is None:
        raise FileFormatError(path, f"expected the 'datacomp=' header naming the components, got "
                              f"'{' '.join(tokens)}'", line)
    components = _components(path, line, match.group(1))
    k = len(components)
    if len(rows) < 2 or len(rows[1][1]) != 1:
        raise FileFormatError(path, "expected the number of stations alone after the datacomp= header",
                              rows[1][0] if len(rows) > 1 else line)
    line, tokens = rows[1]
    count = whole(path, line, tokens[0], "the number of stations")
    if count != len(rows) - 2:
        raise FileFormatError(path, f"gives {count} stations but {len(rows) - 2} station lines follow", line)
    if count < 1:
        raise FileFormatError(path, "holds no station", line)
    width = len(rows[2][1])
    if width not in (3 + k, 3 + 2 * k):
        raise FileFormatError(path, f"{width} numbers on a station line; with {k} components expected "
                              f"{3 + k} (x y z and a value each) or {3 + 2 * k} (a value and its uncertainty "
                              "each)", rows[2][0])
    values = np.empty((count, width))
    for n, (line, tokens) in enumerate(rows[2:]):
        if len(tokens) != width:
            raise FileFormatError(path, f"{len(tokens)} numbers where the first station line has {width}", line)
        values[n] = [number(path, line, t) for t in tokens]
    points = np.ascontiguousarray(values[:, :3])
    if width == 3 + k:
        return Observations(points, np.ascontiguousarray(values[:, 3:]), None, components)
    data, sigma = np.ascontiguousarray(values[:, 3::2]), np.ascontiguousarray(values[:, 4::2])
    bad = ~(sigma >= 0)
    if bad.any():
        n = int(np.argmax(bad.any(axis=1)))
        raise FileFormatError(path, f"station {n + 1} has a negative uncertainty", rows[2 + n][0])
    return Observations(points, data, sigma, components)


def write_gg3d(path, stations, data=None, sigma=None, *, components: Sequence[str] = None) -> Path:
    """Write tensor data in Eötvös (this package's frame) as a GG3D file in that format's frame, with its
    ``datacomp=`` header; ``stations`` may be an :class:`Observations`."""
    if isinstance(stations, Observations):
        stations, data, sigma, components = stations.points, stations.data, stations.uncertainty, \
            stations.components
    components = tuple(components or ())
    unknown = [c for c in components if c not in PACKAGE_TO_FILE]
    if not components or unknown:
        raise InvalidInputError(f"a GG3D file holds components of the gradient tensor "
                                f"({', '.join(TENSOR_COMPONENTS)}); got {', '.join(unknown or components) or 'none'}"
                                " (write gx, gy, gz to .csv or .nc, gz also to .obs)")
    stations = np.asarray(stations, dtype=np.float64).reshape(-1, 3)
    n, k = len(stations), len(components)
    data = np.asarray(data, dtype=np.float64).reshape(n, k)
    columns = [stations]
    if sigma is None:
        columns.append(data)
    else:
        sigma = np.asarray(sigma, dtype=np.float64).reshape(n, k)
        columns.append(np.stack([data, sigma], axis=2).reshape(n, 2 * k))
    table = np.hstack(columns)
    with output_text(path) as f:
        f.write("datacomp=" + ",".join(PACKAGE_TO_FILE[c] for c in components) + "\n")
        f.write(f"{n}\n")
        for row in table:
            f.write(" ".join(repr(float(v)) for v in row) + "\n")
    return Path(path)
