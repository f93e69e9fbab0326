"""What each subcommand was asked to do: one frozen dataclass per subcommand.

The parser's namespace is read once, here (:func:`request_from`), into a
request; the subcommands and everything below them take the request's typed
fields, never the namespace. Option groups that several subcommands share
(the mesh, the products, air and active cells, the cluster) are dataclasses
of their own, filled from the same namespace.
"""

from __future__ import annotations

import dataclasses
import typing
from dataclasses import dataclass
from pathlib import Path
from typing import Optional, Tuple, Union

from .names import DEFAULT_AIR


@dataclass(frozen=True)
class MeshSpec:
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
        return self.mesh is not None and self.mesh.suffix.lower() == ".msh"


@dataclass(frozen=True)
class Products:
    """How the products are computed: kernel, constant, method, matrix, components, threads, progress."""
    kernel: str = "accurate"
    gravitational_constant: Union[str, float] = "library"
    method: Optional[str] = None
    threads: Optional[int] = None
    progress: Optional[bool] = None
    matrix: str = "auto"
    components: Optional[Tuple[str, ...]] = None   # None: gz, or what a station file's header names

    def __post_init__(self):
        if self.components is not None and len(set(self.components)) != len(self.components):
            from .common import UsageError
            twice = next(c for c in self.components if self.components.count(c) > 1)
            raise UsageError(f"--components names {twice} twice; give each component once")

    @property
    def wanted(self) -> Tuple[str, ...]:
        """The components asked for: those given, else gz."""
        return self.components or ("gz",)


@dataclass(frozen=True)
class Air:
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
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            if value != f.default and not (isinstance(value, float) and value != value):
                names.append("--" + f.name.replace("_", "-"))
        return tuple(names)


@dataclass(frozen=True)
class Cluster:
    scheduler: Optional[str] = None
    workers: Optional[int] = None
    chunk: Optional[int] = None

    @property
    def wanted(self) -> bool:
        return self.scheduler is not None or self.workers is not None


@dataclass(frozen=True)
class DemoRequest:
    out: Path
    cells: Tuple[int, int, int]
    no_plot: bool
    products: Products
    allow_non_finite: bool = False
    replace: bool = False


@dataclass(frozen=True)
class ForwardRequest:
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


@dataclass(frozen=True)
class AdjointRequest:
    mesh: MeshSpec
    out: Path
    products: Products
    air: Air
    data: Optional[Path] = None
    index: int = 0
    stations: Optional[Path] = None
    plot: Optional[Path] = None
    allow_non_finite: bool = False


@dataclass(frozen=True)
class TableRequest:
    mesh: MeshSpec
    out: Path
    products: Products
    allow_non_finite: bool = False


@dataclass(frozen=True)
class PlotRequest:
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


@dataclass(frozen=True)
class ConvertRequest:
    input: Path
    output: Path
    mesh: MeshSpec
    air: Air
    model_order: Optional[str] = None


@dataclass(frozen=True)
class InfoRequest:
    pass


@dataclass(frozen=True)
class Inversion:
    """The inversion's own options, shared by ``invert`` and ``invert-demo``."""
    weighting: str = "sensitivity"
    alpha: Tuple[float, float, float, float] = (1.0, 1.0, 1.0, 1.0)
    norms: Optional[Tuple[float, float, float, float]] = None
    target: Optional[float] = None
    beta: Optional[float] = None
    max_iterations: Optional[int] = None
    depth_z0: Optional[float] = None
    no_plot: bool = False


@dataclass(frozen=True)
class InvertRequest:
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


@dataclass(frozen=True)
class InvertDemoRequest:
    cells: Tuple[int, int, int]
    out: Path
    products: Products
    inversion: Inversion
    replace: bool = False


def _frozen(value):
    """Lists from argparse as tuples, so that a request is immutable all the way down."""
    return tuple(_frozen(v) for v in value) if isinstance(value, list) else value


def request_from(cls, namespace):
    """The request of class ``cls`` filled from a parsed namespace: each field by its name,
    a field typed as one of the option groups filled from the same namespace, a missing
    option at its default."""
    hints = typing.get_type_hints(cls)
    values = {}
    for f in dataclasses.fields(cls):
        kind = hints[f.name]
        if dataclasses.is_dataclass(kind):
            values[f.name] = request_from(kind, namespace)
        elif hasattr(namespace, f.name):
            value = _frozen(getattr(namespace, f.name))
            if value is None and f.default is not dataclasses.MISSING and f.default is not None:
                value = f.default  # an option left out: the request's default
            values[f.name] = value
        elif f.default is dataclasses.MISSING:
            raise TypeError(f"{cls.__name__}: the parser gives no '{f.name}'")
    return cls(**values)
