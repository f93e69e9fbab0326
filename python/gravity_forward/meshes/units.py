"""Length and density units of meshes and models, and how they scale the library's values to mGal."""

from __future__ import annotations

from typing import Optional

import numpy as np

from ..errors import InvalidInputError

__all__ = ["LENGTH_UNITS", "DENSITY_UNITS", "length_unit", "density_unit", "unlikely_density"]

LENGTH_UNITS = ("km", "m")
DENSITY_UNITS = ("kg/m^3", "g/cm^3")
_DENSITY_SPELLINGS = {
    "kg/m^3": "kg/m^3", "kg/m3": "kg/m^3", "kg/m³": "kg/m^3", "kg m-3": "kg/m^3", "kg.m-3": "kg/m^3",
    "g/cm^3": "g/cm^3", "g/cm3": "g/cm^3", "g/cm³": "g/cm^3", "g/cc": "g/cm^3", "g cm-3": "g/cm^3",
}
# The library's constant 0.00667 is G in m^3 kg^-1 s^-2 times 1e8: a sum over
# lengths in km and densities in kg/m^3 is in mGal. Lengths in m make every
# response 1000 times larger; densities in g/cm^3 make the values 1000 times smaller.
_LENGTH_FACTOR = {"km": 1.0, "m": 1e-3}
_DENSITY_FACTOR = {"kg/m^3": 1.0, "g/cm^3": 1e3}


def length_unit(value) -> str:
    """``value`` checked as a length unit: ``"km"`` or ``"m"``."""
    if not isinstance(value, str) or value.strip().lower() not in LENGTH_UNITS:
        raise InvalidInputError(f"length unit must be 'km' or 'm', got {value!r}")
    return value.strip().lower()


def density_unit(value) -> str:
    """``value`` checked as a density unit, spelled ``"kg/m^3"`` or ``"g/cm^3"``."""
    key = value.strip().lower().replace(" ", "") if isinstance(value, str) else None
    key = {k.replace(" ", ""): v for k, v in _DENSITY_SPELLINGS.items()}.get(key)
    if key is None:
        raise InvalidInputError(f"density unit must be 'kg/m^3' or 'g/cm^3', got {value!r}")
    return key


# No rock is denser than about 5 g/cm^3 more or less than its surroundings: a
# larger contrast is nearly always a model written in another unit (kg/m^3
# values read as g/cm^3 give anomalies a thousand times too large).
_LARGEST_LIKELY_CONTRAST = {"g/cm^3": 5.0, "kg/m^3": 5000.0}


def unlikely_density(model, unit: str) -> Optional[str]:
    """What is unlikely about the density contrasts of ``model`` (in ``unit``), or None.

    Contrasts beyond any rock's (|value| > 5 g/cm^3, or > 5000 kg/m^3) are
    described with the unit mix-up they most likely come from.
    """
    values = np.asarray(model)
    if values.size == 0:
        return None
    unit = density_unit(unit)
    limit = _LARGEST_LIKELY_CONTRAST[unit]
    peak = max(float(values.max()), -float(values.min()))
    if not peak > limit:  # NaN compares false: not a density question
        return None
    text = (f"density contrasts up to {peak:g} {unit}, beyond any rock's (|contrast| above "
            f"{limit:g} {unit})")
    if unit == "g/cm^3":
        return text + ": the values look like kg/m^3"
    return text + ": are the values density contrasts in kg/m^3?"
