"""Meshes: cell widths per axis, an origin, a top face, length and density units.

:class:`TensorMesh` is the mesh; a regular mesh (:class:`Mesh`) is one whose
widths are equal along each axis, and the kernel table and its fast products
apply to it.
"""

from .regular import Mesh
from .tensor import TensorMesh, as_tensor_mesh
from .units import DENSITY_UNITS, LENGTH_UNITS, density_unit, length_unit

__all__ = ["TensorMesh", "Mesh", "as_tensor_mesh", "LENGTH_UNITS", "DENSITY_UNITS", "length_unit", "density_unit"]
