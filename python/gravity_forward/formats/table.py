"""The one table of file formats, and the dispatch every loader and writer goes through.

Each format is a record: its suffixes, a test of whether it can open a file by its content
(``guess_can_open(path, head)``, the file's first bytes), and its readers and writers by kind:
``mesh``, ``model``, ``data`` (gridded data at a regular mesh's points), ``stations`` (stations
anywhere, with their data and uncertainty where present), ``topography``, ``active_cells`` (and
``table``, a kernel table, written only).

:func:`read` picks the format by the file's content, the suffix deciding only where the content
cannot (a file of one value per line is a UBC model as ``.den`` and a text model otherwise; an
empty or damaged file goes to its suffix's reader, which names the fault). A file of another
kind is refused, naming what it holds. :func:`write` picks the format by the suffix.
"""

from __future__ import annotations

import importlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, FrozenSet, Optional, Tuple

from ..errors import InvalidInputError

__all__ = ["FormatRecord", "FORMATS", "TEXT_MODEL", "KINDS", "suffixes", "record_of", "identify", "read",
           "write", "choose", "HEAD_BYTES"]

KINDS = ("mesh", "model", "data", "stations", "topography", "active_cells")
_KIND_TEXT = {"mesh": "a mesh", "model": "a model", "data": "gridded data", "stations": "stations",
              "topography": "topography", "active_cells": "active cells", "table": "a kernel table"}
_FILE_TEXT = {"mesh": "a mesh file", "model": "a model file", "data": "a data file", "stations": "a stations file",
              "topography": "a topography file", "active_cells": "an active-cells file"}
HEAD_BYTES = 1 << 16


@dataclass(frozen=True)
class FormatRecord:
    """One file format: its suffixes, what it holds, its content test, and its readers and writers by kind."""

    suffixes: Tuple[str, ...]
    description: str
    holds: FrozenSet[str]
    carries_mesh: bool = False
    carries_stations: bool = False
    readers: Dict[str, str] = field(default_factory=dict)   # kind -> "module:function" (package-relative)
    writers: Dict[str, str] = field(default_factory=dict)
    guess: Optional[str] = None                              # "module:function" (path, head) -> bool
    name: str = ""
    short: str = ""                                          # what it holds, in a refusal
    # Its files always begin with a signature (GG3D's datacomp= header): one named so without it is
    # damaged, and goes to this format's reader to say so, never to a format its body resembles.
    signed: bool = False

    def reader(self, what: str):
        """The function that reads ``what`` from this format."""
        return _resolve(self.readers[what])

    def writer(self, what: str):
        """The function that writes ``what`` in this format."""
        return _resolve(self.writers[what])

    def guess_can_open(self, path, head: bytes) -> bool:
        """Whether this format can open ``path`` by its content (its first bytes ``head``)."""
        return self.guess is not None and bool(_resolve(self.guess)(path, head))


def _resolve(name: str):
    module, _, function = name.partition(":")
    return getattr(importlib.import_module(f"gravity_forward.{module}"), function)


_K = "formats._kinds:"
_POINTS = dict(data=_K + "grav3d_data", stations=_K + "grav3d_stations", topography=_K + "grav3d_topography")

# In the order that error messages list the suffixes of each kind.
FORMATS: Tuple[FormatRecord, ...] = (
    FormatRecord((".msh", ".mesh"), "a UBC-GIF tensor mesh (metres by convention)", frozenset({"mesh"}),
                 readers={"mesh": _K + "ubc_mesh"}, writers={"mesh": "formats.ubc:write_ubc_mesh"},
                 guess=_K + "is_ubc_mesh", name="ubc-mesh",
                 short="a UBC-GIF mesh: give it as the mesh"),
    FormatRecord((".npy",), "a numpy array in the package's orderings (stations: n x 3..5)",
                 frozenset({"model", "data", "stations", "table"}),
                 readers={"model": _K + "npy_model", "data": _K + "array_data", "stations": _K + "npy_stations"},
                 writers={"model": _K + "write_npy_model", "data": _K + "write_array_data",
                          "table": "formats.arrays:write_table", "stations": _K + "write_station_table"},
                 guess=_K + "is_npy", name="npy",
                 short="a numpy array"),
    FormatRecord((".csv",), "comma-separated values: observation, x, y, value; stations with a named header",
                 frozenset({"data", "stations", "table"}),
                 readers={"data": _K + "array_data", "stations": _K + "csv_stations"},
                 writers={"data": _K + "write_array_data", "table": "formats.arrays:write_table",
                          "stations": _K + "write_station_table"},
                 guess=_K + "is_csv", name="csv",
                 short="data"),
    FormatRecord((".nc",), "a netCDF file; carries its mesh (or its stations)",
                 frozenset({"mesh", "model", "data", "stations"}), carries_mesh=True, carries_stations=True,
                 readers={"mesh": _K + "netcdf_mesh", "model": _K + "netcdf_model", "data": _K + "netcdf_data",
                          "stations": _K + "netcdf_stations"},
                 writers={"model": _K + "write_netcdf_model", "data": _K + "write_netcdf_data",
                          "stations": _K + "write_station_table"},
                 guess=_K + "is_netcdf", name="netcdf",
                 short="a netCDF file"),
    FormatRecord((".den", ".mod"), "a UBC-GIF model (g/cm^3 by convention; -99999 or nan marks air)",
                 frozenset({"model", "active_cells"}),
                 readers={"model": _K + "ubc_model", "active_cells": _K + "active_cells"},
                 writers={"model": _K + "write_ubc_model", "active_cells": _K + "write_active_cells"},
                 guess=_K + "is_values", name="ubc-model",
                 short="one value per cell (a UBC-GIF model or active cells)"),
    FormatRecord((".obs", ".dat", ".grv", ".loc", ".pre", ".topo"),
                 "GRAV3D points: a count, then x y z [datum [sigma]] (observations, stations or topography)",
                 frozenset({"data", "stations", "topography"}), carries_stations=True, readers=dict(_POINTS),
                 writers={"data": _K + "write_grav3d_data", "stations": _K + "write_grav3d_stations",
                          "topography": "formats.ubc:write_topography"},
                 guess=_K + "is_points", name="grav3d",
                 short="GRAV3D points (observations, stations or topography)"),
    FormatRecord((".gg",), "gravity gradiometry data (GG3D: a datacomp= header, a count, then x y z and the "
                 "tensor components)", frozenset({"stations"}), carries_stations=True,
                 readers={"stations": "formats.gg3d:read_gg3d"}, writers={"stations": _K + "write_gg3d"},
                 guess=_K + "is_gg3d", name="gg3d", signed=True,
                 short="gravity gradiometry data (a GG3D file of tensor components), which this package reads as stations with their components"),
    FormatRecord((".vtr", ".vti"), "a VTK grid for ParaView; carries its mesh", frozenset({"mesh", "model"}),
                 carries_mesh=True, readers={"mesh": _K + "vtk_mesh", "model": _K + "vtk_model"},
                 writers={"model": _K + "write_vtk_model"}, guess=_K + "is_vtk", name="vtk",
                 short="a VTK grid"),
    FormatRecord((), "a gmsh mesh (another program's unstructured mesh, not a UBC-GIF tensor mesh)",
                 frozenset({"mesh"}),
                 guess=_K + "is_gmsh", name="gmsh",
                 short="a gmsh mesh (another program's unstructured mesh)"),
)

#: A model file of any other suffix (``.txt``, ...): numbers as text, in cell index order or UBC order.
TEXT_MODEL = FormatRecord((".txt",), "numbers as text, in cell index order or UBC order",
                          frozenset({"model", "active_cells"}),
                          readers={"model": _K + "text_model", "active_cells": _K + "active_cells"},
                          writers={"model": _K + "write_text_model", "active_cells": _K + "write_active_cells"},
                          guess=_K + "is_text", name="text",
                 short="numbers as text (a model or active cells)")


def suffixes(what: str, *, text: bool = False, carries_mesh: Optional[bool] = None) -> Tuple[str, ...]:
    """The suffixes of the formats that hold ``what``, in the table's order (``text``: with ``.txt``).

    ``carries_mesh`` keeps only the formats that do (True) or do not (False) carry their mesh.
    """
    out = tuple(s for r in FORMATS if what in r.holds and (carries_mesh is None or r.carries_mesh == carries_mesh)
                for s in r.suffixes)
    return out + TEXT_MODEL.suffixes if text and what in TEXT_MODEL.holds else out


def record_of(path) -> Optional[FormatRecord]:
    """The record of a file's suffix, or None for a suffix of no format (a text model)."""
    s = Path(path).suffix.lower()
    return next((r for r in FORMATS if s in r.suffixes), None)


def _head(path: Path) -> Optional[bytes]:
    """The first bytes of a file, or None when it cannot be read (its reader then says why)."""
    from ._common import open_input
    try:
        with open_input(path, "a file") as f:
            return f.read(HEAD_BYTES)
    except (OSError, InvalidInputError):
        return None


def identify(path) -> Tuple[FormatRecord, ...]:
    """The records that can open ``path`` by its content, the suffix's own first, then a text model."""
    path = Path(path)
    head = _head(path)
    if head is None:
        return ()
    own = record_of(path)
    found = [r for r in FORMATS + (TEXT_MODEL,) if r.guess_can_open(path, head)]
    first = [r for r in found if r is own] + [r for r in found if r is TEXT_MODEL and r is not own]
    return tuple(first + [r for r in found if r not in first])


def choose(path: Path, kind: str) -> FormatRecord:
    """The record whose reader reads ``kind`` from ``path``: by content, else by suffix; refused naming
    what the file holds when it holds another kind."""
    path = Path(path)
    if kind not in KINDS:
        raise InvalidInputError(f"unknown kind of file {kind!r}; expected one of {', '.join(KINDS)}")
    from ._common import check_input
    check_input(path, _FILE_TEXT[kind])  # missing, a folder, a pipe or a device: refused here
    found = identify(path)
    own = record_of(path)
    readers = [r for r in found if kind in r.readers]
    if own is not None and kind in own.readers and own not in found and (
            own.signed or (readers and readers[0] is TEXT_MODEL)):
        # Numbers as text (a .den of four values a line) or a body without its signature (a .gg without
        # its header, which reads as GRAV3D points): the suffix's own format reads, or names the fault.
        return own
    if readers:
        return readers[0]
    if found:
        what = _KIND_TEXT[kind]
        held = found[0].short or found[0].description
        if kind in found[0].holds:  # a format this package recognises but cannot read
            raise InvalidInputError(f"{path}: holds {held}, which this package does not read; {what} is read from "
                                    f"{', '.join(suffixes(kind))} files")
        raise InvalidInputError(f"{path}: holds {held}, not {what}; "
                                f"{what} {'is' if kind in ('mesh', 'model', 'topography') else 'are'} read from "
                                f"{', '.join(suffixes(kind, text=kind == 'model'))} files (recognised by their content)")
    if own is None and kind in TEXT_MODEL.readers:
        own = TEXT_MODEL
    if own is not None and kind in own.readers:
        return own  # the content cannot decide: the suffix's reader names what is wrong
    held = f"holds {own.description}, not {_KIND_TEXT[kind]}" if own is not None else \
        f"is no {_FILE_TEXT[kind].split(' ', 1)[1]} this package knows by its content or its suffix '{path.suffix or '(none)'}'"
    raise InvalidInputError(f"{path}: {held}; expected {', '.join(suffixes(kind)) or 'none'}")


def read(path, kind: str, **options):
    """Read ``kind`` from ``path`` through the format table, the format chosen by content.

    Returns, by kind: ``mesh`` a mesh; ``model`` ``(values, mesh)`` with values (nz, ny, nx)
    float64 in the mesh's density unit, NaN on air; ``data`` ``(values, mesh)`` of gridded data in
    mGal; ``stations`` :class:`Observations`; ``topography`` (n, 3) float64; ``active_cells`` int8
    (nz, ny, nx) of 1, 0, -1. The options are the reader's (``mesh=``, ``air=``, ``order=``,
    ``density_unit=``, ``unit=`` ...).
    """
    path = Path(path)
    return choose(path, kind).reader(kind)(path, **options)


def write(path, kind: str, obj, **options) -> Path:
    """Write ``obj`` as ``kind`` in the format the suffix of ``path`` names (a model of another suffix:
    numbers as text). Options: ``mesh=`` for models, gridded data and active cells, and the writer's own."""
    path = Path(path)
    if kind not in KINDS + ("table",):
        raise InvalidInputError(f"unknown kind of file {kind!r}; expected one of {', '.join(KINDS)}")
    record = record_of(path)
    if record is None and path.suffix.lower() in TEXT_MODEL.suffixes:
        record = TEXT_MODEL
    if record is None or kind not in record.writers:
        held = f" (a {path.suffix} file holds {record.description})" if record is not None else ""
        kinds = tuple(s for r in FORMATS + (TEXT_MODEL,) if kind in r.writers for s in r.suffixes)
        raise InvalidInputError(f"{path}: unknown {kind.replace('_', ' ')} file type '{path.suffix or '(none)'}'"
                                f"{held}; expected {', '.join(kinds)}")
    return record.writer(kind)(path, obj, **options)
