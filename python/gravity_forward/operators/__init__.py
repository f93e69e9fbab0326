"""Sensitivity operators: the products of a mesh's model with a survey's data.

* :mod:`.base`: the one interface every operator implements (:class:`~.base.Operator`)
  and the scipy adapter of any of them (:class:`~.base.LinearOperatorAdapter`);
* :mod:`.regular`: regular meshes observed over their column centres: the
  kernel table (:mod:`.regular.table`), its fill, the summed products, the FFT
  products and the streamed forward;
* :mod:`.stations`: stations anywhere over any tensor mesh with active cells.

This package is also the old ``gravity_forward.operators`` module of the
regular products: its names (``forward``, ``adjoint``, ``thread_count``, ...)
are read from, and set on, :mod:`.regular.sums`, so that code written
against that module keeps working.
"""

import importlib as _importlib
import sys as _sys
import types as _types

from .regular.sums import *  # noqa: F401,F403 - the old module's public names
from .regular.sums import __all__ as _sums_all

__all__ = list(_sums_all)


def _sums():
    return _importlib.import_module(".regular.sums", __name__)


class _Package(_types.ModuleType):
    """Names missing here are the products module's; setting one of its names sets it there."""

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        try:
            return getattr(_sums(), name)
        except AttributeError:
            raise AttributeError(f"module {self.__name__!r} has no attribute {name!r}") from None

    def __setattr__(self, name, value):
        sums = _sys.modules.get(__name__ + ".regular.sums")
        if sums is not None and name in vars(sums) and not name.startswith("__"):
            setattr(sums, name, value)
            if name not in vars(self):
                return
        super().__setattr__(name, value)

    def __delattr__(self, name):
        sums = _sys.modules.get(__name__ + ".regular.sums")
        if sums is not None and name in vars(sums) and name not in vars(self):
            delattr(sums, name)
            return
        super().__delattr__(name)


_sys.modules[__name__].__class__ = _Package
