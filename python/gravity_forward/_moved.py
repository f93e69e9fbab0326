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
    "gravity_forward._fill": "gravity_forward.operators.regular.fill",
    "gravity_forward.core": "gravity_forward.operators.regular.table",
    "gravity_forward._lib": "gravity_forward.runtime.library",
    "gravity_forward._cancel": "gravity_forward.runtime.cancel",
    "gravity_forward._progress": "gravity_forward.runtime.progress",
    "gravity_forward._checks": "gravity_forward.runtime.checks",
    "gravity_forward._atomic": "gravity_forward.runtime.atomic",
    "gravity_forward.survey.mesh": "gravity_forward.meshes.tensor",
    "gravity_forward.survey.operator": "gravity_forward.operators.stations.operator",
    "gravity_forward.survey._linear": "gravity_forward.operators.linear",
    "gravity_forward.plot": "gravity_forward.plots.maps",
    "gravity_forward.inversion_plots": "gravity_forward.plots.inversion",
    "gravity_forward.survey.plots": "gravity_forward.plots.survey",
}


class _OldPaths(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Finds the old names (after every other finder) and loads them as the module they moved to."""

    def find_spec(self, name, path=None, target=None):
        if name not in MOVED:
            return None
        return importlib.util.spec_from_loader(name, self)

    def create_module(self, module_spec):
        module = importlib.import_module(MOVED[module_spec.name])
        module_spec.loader_state = module.__spec__  # the import system sets __spec__ to the old name's: put back
        return module

    def exec_module(self, module):
        # The moved module ran when it was imported; it keeps its own __spec__, so that its relative
        # imports resolve from where it is.
        module.__spec__ = module.__spec__.loader_state if module.__spec__.loader is self else module.__spec__


if not any(isinstance(f, _OldPaths) for f in sys.meta_path):
    sys.meta_path.append(_OldPaths())
