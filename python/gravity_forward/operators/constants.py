"""The gravitational constants the operators may be scaled by."""

from __future__ import annotations

#: Gravitational constants in m^3 kg^-1 s^-2 that a table may be scaled by.
#: "library" is the 6.67e-11 of both kernels (0.00667 per unit of the table);
#: "codata2018" the CODATA 2018 value, 6.4e-4 larger, as other software uses.
GRAVITATIONAL_CONSTANTS = {"library": 6.67e-11, "codata2018": 6.67430e-11}
_TABLE_SCALE = {"library": 0.00667, "codata2018": 0.0066743}
