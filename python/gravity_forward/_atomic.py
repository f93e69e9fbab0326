"""The atomic output helpers, now :mod:`gravity_forward.runtime.atomic` (this name keeps working)."""

from .runtime.atomic import *  # noqa: F401,F403
from .runtime.atomic import __all__  # noqa: F401
from .runtime import atomic as _atomic


def __getattr__(name):
    return getattr(_atomic, name)
