"""Where the UBC-GIF and GRAV3D readers of tensor meshes, models with air, topography and
observations were first: they live in :mod:`gravity_forward.formats.ubc` now, reached through the
format table (``formats.read(path, kind)``)."""

from ..formats._common import Observations
from ..formats.ubc import (INACTIVE, read_observations, read_tensor_mesh, read_tensor_model,  # noqa: F401
                           read_topography, write_observations, write_tensor_mesh, write_tensor_model)

__all__ = ["INACTIVE", "read_tensor_mesh", "write_tensor_mesh", "read_tensor_model", "write_tensor_model",
           "read_topography", "read_observations", "write_observations", "Observations", "convert_density"]


def convert_density(values, from_unit: str, to_unit: str):
    """Model values from one density unit to another, in float64 (NaN stays NaN)."""
    from ..formats._common import convert_density as convert
    import numpy as np
    return convert(values, from_unit, to_unit, dtype=np.float64)
