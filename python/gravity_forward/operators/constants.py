"""The gravitational constants the operators may be scaled by.

A constant is given as a name or as a number in m^3 kg^-1 s^-2 (SI):

* ``"library"``: 6.67e-11, the value both kernels of the library are built on (the default);
* ``"codata2018"``: 6.67430e-11 (CODATA 2018 recommended value; Tiesinga et al.,
  Rev. Mod. Phys. 93, 025010, 2021);
* ``"codata2010"``: 6.67384e-11 (CODATA 2010; Mohr, Taylor and Newell, Rev. Mod.
  Phys. 84, 1527, 2012), the value of many older files;
* any number between 6e-11 and 7e-11 (older files use 6.672e-11, say).

The products scale the library's values by the table scale G x 1e8 (a sum
over lengths in km and densities in kg/m^3 is then in mGal), formed from the
constant's shortest decimal form, so that 6.67e-11 gives exactly the
library's 0.00667 and a number equal to a named constant its exact scale.
"""

from __future__ import annotations

from decimal import Decimal
import math
import numbers

from ..errors import InvalidInputError

__all__ = ["GRAVITATIONAL_CONSTANTS", "gravitational_constant", "constant_key", "table_scale", "describe_constant"]

#: Gravitational constants by name, in m^3 kg^-1 s^-2.
GRAVITATIONAL_CONSTANTS = {"library": 6.67e-11, "codata2018": 6.67430e-11, "codata2010": 6.67384e-11}

# A number outside this range is not G in SI units (6.674 or 6.674e-8, say: another unit, a missing exponent).
_PLAUSIBLE = (6.0e-11, 7.0e-11)


def constant_key(value):
    """``value`` checked: a name of :data:`GRAVITATIONAL_CONSTANTS` (returned as it is) or a float."""
    if isinstance(value, str):
        key = value.strip().lower()
        if key in GRAVITATIONAL_CONSTANTS:
            return key
    elif isinstance(value, numbers.Real) and not isinstance(value, bool):
        g = float(value)
        if math.isfinite(g) and _PLAUSIBLE[0] <= g <= _PLAUSIBLE[1]:
            return g
        raise InvalidInputError(
            f"gravitational_constant {value!r} is not a gravitational constant in m^3 kg^-1 s^-2; expected a "
            "number between 6e-11 and 7e-11 (such as 6.674e-11) or a name: 'library' (6.67e-11), "
            "'codata2018' (6.67430e-11), 'codata2010' (6.67384e-11)")
    raise InvalidInputError(
        "gravitational_constant must be 'library' (6.67e-11), 'codata2018' (6.67430e-11), 'codata2010' "
        f"(6.67384e-11) or a number in m^3 kg^-1 s^-2, got {value!r}")


def gravitational_constant(value) -> float:
    """The constant ``value`` stands for, in m^3 kg^-1 s^-2."""
    key = constant_key(value)
    return GRAVITATIONAL_CONSTANTS[key] if isinstance(key, str) else key


def table_scale(value) -> float:
    """G x 1e8 for the constant ``value``, from its shortest decimal form (exact decimal shift, one rounding)."""
    g = gravitational_constant(value)
    return float(Decimal(repr(g)).scaleb(8))


def describe_constant(value) -> str:
    """The constant for a summary: ``"G = 6.67e-11 m^3 kg^-1 s^-2 (library)"``."""
    key = constant_key(value)
    g = gravitational_constant(key)
    name = f" ({key})" if isinstance(key, str) else ""
    return f"G = {g!r} m^3 kg^-1 s^-2{name}"


class _Scales(dict):
    """Table scales by constant: the named ones listed, any other constant (a number) computed."""

    def __missing__(self, key):
        return table_scale(key)


_TABLE_SCALE = _Scales({name: table_scale(name) for name in GRAVITATIONAL_CONSTANTS})
assert _TABLE_SCALE["library"] == 0.00667 and _TABLE_SCALE["codata2018"] == 0.0066743
