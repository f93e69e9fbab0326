"""Kept for the names it had: the topography and active cells now live in :mod:`gravity_forward.surveys`."""

from ..surveys.active import active_from_model, check_active, stations_in_ground  # noqa: F401
from ..surveys.topography import active_from_topography, surface_at  # noqa: F401

__all__ = ["surface_at", "active_from_topography", "active_from_model", "check_active", "stations_in_ground"]
