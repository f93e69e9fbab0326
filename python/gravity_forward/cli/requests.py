"""What each subcommand was asked to do: one immutable, typed request per subcommand.

The parser's namespace is read once, here (:func:`request_from`), into a
request; the subcommands and everything below them take the request's typed
fields, never the namespace. Option groups that several subcommands share
(the mesh, the products, air and active cells, the cluster) are requests
of their own, filled from the same namespace. They are typed named tuples:
as immutable as frozen dataclasses, a tenth of the cost to define at every
command's start.
"""

from __future__ import annotations

import typing
from pathlib import Path
from typing import NamedTuple, Optional, Tuple, Union

from .names import DEFAULT_AIR


class MeshSpec(NamedTuple):
    """The mesh options: ``--mesh FILE``, or ``--cells``, ``--size`` and ``--height`` and the rest."""
    mesh: Optional[Path] = None
    cells: Optional[Tuple[int, int, int]] = None
    size: Optional[Tuple[float, ...]] = None
    height: Optional[float] = None
    origin: Optional[Tuple[float, float]] = None
    top: Optional[float] = None
    unit: Optional[str] = None
    density_unit: Optional[str] = None

    @property
    def explicit(self) -> Tuple[str, ...]:
        """The regular-mesh options given, as they were written (``--cells``, ...)."""
        return tuple(f"--{n}" for n in ("cells", "size", "origin", "top") if getattr(self, n) is not None)

    @property
    def given(self) -> bool:
        return self.mesh is not None or bool(self.explicit)

    @property
    def is_ubc_file(self) -> bool:
        if self.mesh is None:
            return False
        from ..formats import is_ubc_mesh  # by content: a UBC-GIF mesh may be named .mesh or .txt
        return is_ubc_mesh(self.mesh)


class Products(NamedTuple):
    """How the products are computed: kernel, constant, method, matrix, components, threads, progress."""
    kernel: str = "accurate"
    gravitational_constant: Union[str, float] = "library"
    method: Optional[str] = None
    threads: Optional[int] = None
    progress: Optional[bool] = None
    matrix: str = "auto"
    components: Optional[Tuple[str, ...]] = None   # None: gz, or what a station file's header names

    def checked(self) -> "Products":
        if self.components is not None and len(set(self.components)) != len(self.components):
            from .status import UsageError
            twice = next(c for c in self.components if self.components.count(c) > 1)
            raise UsageError(f"--components names {twice} twice; give each component once")
        return self

    @property
    def wanted(self) -> Tuple[str, ...]:
        """The components asked for: those given, else gz."""
        return self.components or ("gz",)


class Air(NamedTuple):
    """Which cells are air: model markers, a topography file, an active-cells file, and stations in the ground."""
    topography: Optional[Path] = None
    air: float = DEFAULT_AIR
    active_cells: Optional[Path] = None
    active_rule: str = "top"
    stations_in_ground: str = "compute"

    @property
    def given(self) -> Tuple[str, ...]:
        """The air options given beside their defaults, as they were written."""
        names = []
        for name, default in self._field_defaults.items():
            value = getattr(self, name)
            if value != default and not (isinstance(value, float) and value != value):
                names.append("--" + name.replace("_", "-"))
        return tuple(names)


class Cluster(NamedTuple):
    scheduler: Optional[str] = None
    workers: Optional[int] = None
    chunk: Optional[int] = None

    @property
    def wanted(self) -> bool:
        return self.scheduler is not None or self.workers is not None


class DemoRequest(NamedTuple):
    out: Path
    cells: Tuple[int, int, int]
    no_plot: bool
    products: Products
    allow_non_finite: bool = False
    replace: bool = False


class ForwardRequest(NamedTuple):
    mesh: MeshSpec
    model: Path
    out: Path
    products: Products
    air: Air
    cluster: Cluster
    model_order: Optional[str] = None
    stations: Optional[Path] = None
    plot: Optional[Path] = None
    stream: bool = False
    no_density_check: bool = False
    allow_non_finite: bool = False


class AdjointRequest(NamedTuple):
    mesh: MeshSpec
    out: Path
    products: Products
    air: Air
    data: Optional[Path] = None
    index: int = 0
    stations: Optional[Path] = None
    plot: Optional[Path] = None
    allow_non_finite: bool = False


class TableRequest(NamedTuple):
    mesh: MeshSpec
    out: Path
    products: Products
    allow_non_finite: bool = False


class PlotRequest(NamedTuple):
    data: Path
    mesh: MeshSpec
    out: Path
    air: Air
    model: Optional[Path] = None
    model_order: Optional[str] = None
    layer: Optional[int] = None
    section_y: Optional[int] = None
    index: Optional[int] = None
    title: Optional[str] = None
    stations: bool = False
    points: bool = False


class ConvertRequest(NamedTuple):
    input: Path
    output: Path
    mesh: MeshSpec
    air: Air
    model_order: Optional[str] = None


class InfoRequest(NamedTuple):
    """``info`` takes no options."""


class Inversion(NamedTuple):
    """The inversion's own options, shared by ``invert`` and ``invert-demo``."""
    weighting: str = "sensitivity"
    alpha: Tuple[float, float, float, float] = (1.0, 1.0, 1.0, 1.0)
    norms: Optional[Tuple[float, float, float, float]] = None
    target: Optional[float] = None
    beta: Optional[float] = None
    max_iterations: Optional[int] = None
    depth_z0: Optional[float] = None
    no_plot: bool = False


class InvertRequest(NamedTuple):
    mesh: MeshSpec
    data: Path
    out: Path
    products: Products
    air: Air
    inversion: Inversion
    noise: Union[None, float, Path, Tuple[float, float]] = None
    bounds: Optional[Tuple[float, float]] = None
    reference: Union[None, float, Path] = None
    model_order: Optional[str] = None
    replace: bool = False


class InvertDemoRequest(NamedTuple):
    cells: Tuple[int, int, int]
    out: Path
    products: Products
    inversion: Inversion
    replace: bool = False


def _frozen(value):
    """Lists from argparse as tuples, so that a request is immutable all the way down."""
    return tuple(_frozen(v) for v in value) if isinstance(value, list) else value


def is_request(cls) -> bool:
    return isinstance(cls, type) and issubclass(cls, tuple) and hasattr(cls, "_fields")


def request_from(cls, namespace):
    """The request of class ``cls`` filled from a parsed namespace: each field by its name,
    a field typed as one of the option groups filled from the same namespace, a missing
    option at its default."""
    hints = typing.get_type_hints(cls)
    defaults = cls._field_defaults
    values = {}
    for name in cls._fields:
        kind = hints[name]
        if is_request(kind):
            values[name] = request_from(kind, namespace)
        elif hasattr(namespace, name):
            value = _frozen(getattr(namespace, name))
            if value is None and defaults.get(name) is not None:
                value = defaults[name]  # an option left out: the request's default
            values[name] = value
        elif name not in defaults:
            raise TypeError(f"{cls.__name__}: the parser gives no '{name}'")
    request = cls(**values)
    return request.checked() if hasattr(request, "checked") else request
