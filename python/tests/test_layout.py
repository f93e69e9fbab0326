"""The package's layout: no import circles, and the old module paths are the moved modules themselves."""

import ast
import importlib
import pickle
from pathlib import Path

import numpy as np

import gravity_forward as gf

PACKAGE = Path(gf.__file__).resolve().parent


def _top_level_imports():
    """{module: the package's modules it imports at its top level (with their parent packages)}."""
    modules = {}
    for path in PACKAGE.rglob("*.py"):
        parts = ("gravity_forward",) + path.relative_to(PACKAGE).with_suffix("").parts
        is_package = parts[-1] == "__init__"
        modules[".".join(parts[:-1] if is_package else parts)] = (path, is_package)
    graph = {}
    for name, (path, is_package) in modules.items():
        base = name if is_package else name.rsplit(".", 1)[0]
        found = set()
        for node in ast.parse(path.read_text(encoding="utf-8")).body:
            for n in ast.walk(node) if isinstance(node, (ast.If, ast.Try)) else [node]:
                if isinstance(n, ast.ImportFrom):
                    stem = base.split(".")[:len(base.split(".")) - (n.level - 1)] if n.level else []
                    target = ".".join(stem + ([n.module] if n.module else []))
                    found.update(t for t in [target] + [f"{target}.{a.name}" for a in n.names] if t in modules)
                elif isinstance(n, ast.Import):
                    found.update(a.name for a in n.names if a.name in modules)
        deps = set()
        for d in found:  # importing a submodule runs its parent packages too
            p = d.split(".")
            deps.update(".".join(p[:i]) for i in range(2, len(p) + 1)
                        if not name.startswith(".".join(p[:i]) + ".") and ".".join(p[:i]) != name)
        graph[name] = deps & set(modules)
    return graph


def test_no_module_imports_at_its_top_one_that_imports_it_back():
    graph = _top_level_imports()
    assert "gravity_forward.operators.regular.table" in graph and len(graph) > 40
    state, circles = {}, []

    def visit(u, path):
        state[u] = 1
        for v in sorted(graph[u]):
            if state.get(v) == 1:
                circles.append(" -> ".join(path[path.index(v):] + [v]))
            elif v not in state:
                visit(v, path + [v])
        state[u] = 2
    for u in sorted(graph):
        if u not in state:
            visit(u, [u])
    assert circles == []


def test_old_module_paths_are_the_moved_modules():
    from gravity_forward import _moved
    for old, new in _moved.MOVED.items():
        assert importlib.import_module(old) is importlib.import_module(new), old
    # Names set through the old products module reach the module that uses them.
    from gravity_forward import operators
    from gravity_forward.operators.regular import sums
    crossover = sums.FFT_CROSSOVER
    try:
        operators.FFT_CROSSOVER = 7
        assert sums.FFT_CROSSOVER == 7 and operators.FFT_CROSSOVER == 7
    finally:
        operators.FFT_CROSSOVER = crossover
    assert sums.FFT_CROSSOVER == crossover


def test_the_regular_mesh_is_a_tensor_mesh_that_keeps_its_fields():
    mesh = gf.Mesh(4, 3, 2, dx=0.1, dy=0.2, dz=0.3, height=0.05, origin=(10.0, 20.0), top=1.5)
    assert isinstance(mesh, gf.TensorMesh) and mesh.is_regular and mesh.shape == (2, 3, 4)
    np.testing.assert_array_equal(mesh.hy, [0.2] * 3)
    np.testing.assert_array_equal(mesh.elevation_edges, -mesh.z_edges)
    assert mesh.replace(height=0.1) == gf.Mesh(4, 3, 2, 0.1, 0.2, 0.3, 0.1, origin=(10.0, 20.0), top=1.5)
    again = pickle.loads(pickle.dumps(mesh))
    assert again == mesh and hash(again) == hash(mesh) and type(again) is gf.Mesh
    assert mesh != gf.TensorMesh.from_mesh(mesh) and gf.survey.as_tensor_mesh(mesh) == gf.TensorMesh.from_mesh(mesh)
    assert mesh.regular() is mesh and gf.TensorMesh.from_mesh(mesh).regular(0.05) == mesh
