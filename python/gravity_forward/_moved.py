"""Modules that moved in the package's layout, importable under their old names.

``gravity_forward._fft`` is :mod:`gravity_forward.operators.regular.fft`
itself (the same module object, so that names set on one are seen through
the other). The old paths have no files of their own, so the moves are plain
renames for version control.
"""

import importlib
import importlib.abc
import importlib.util
import sys

#: Old module name -> the module it now is.
MOVED = {
    "gravity_forward._fft": "gravity_forward.operators.regular.fft",
}


class _OldPaths(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Finds the old names (after every other finder) and loads them as the module they moved to."""

    def find_spec(self, name, path=None, target=None):
        if name not in MOVED:
            return None
        return importlib.util.spec_from_loader(name, self)

    def create_module(self, spec):
        return importlib.import_module(MOVED[spec.name])

    def exec_module(self, module):
        pass  # the moved module ran when it was imported


if not any(isinstance(f, _OldPaths) for f in sys.meta_path):
    sys.meta_path.append(_OldPaths())
