"""The one table of file formats: for each suffix, what a file can hold, whether
it carries its mesh or its stations, and which functions read and write it.
Every reader, writer and subcommand takes its suffixes from here.

What a file can hold: ``mesh``, ``model``, ``data`` (gridded data at a
regular mesh's points), ``stations`` (stations anywhere, with their data
and sigma where present) and ``table`` (a kernel table).
"""

from __future__ import annotations

import importlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, FrozenSet, Optional, Tuple

__all__ = ["FormatRecord", "FORMATS", "suffixes", "record_of", "TEXT_MODEL"]


@dataclass(frozen=True)
class FormatRecord:
    """One file format: its suffixes, what it holds, and its readers and writers by what they handle."""

    suffixes: Tuple[str, ...]
    description: str
    holds: FrozenSet[str]
    carries_mesh: bool = False
    carries_stations: bool = False
    readers: Dict[str, str] = field(default_factory=dict)   # what -> "module:function" (package-relative)
    writers: Dict[str, str] = field(default_factory=dict)

    def reader(self, what: str):
        """The function that reads ``what`` from this format."""
        return _resolve(self.readers[what])

    def writer(self, what: str):
        """The function that writes ``what`` in this format."""
        return _resolve(self.writers[what])


def _resolve(name: str):
    module, _, function = name.partition(":")
    return getattr(importlib.import_module(f"gravity_forward.{module}"), function)


# In the order that error messages list the suffixes of each kind.
FORMATS: Tuple[FormatRecord, ...] = (
    FormatRecord((".msh",), "UBC-GIF tensor mesh (metres by convention)", frozenset({"mesh"}),
                 readers={"mesh": "formats.ubc:read_ubc_mesh"}, writers={"mesh": "formats.ubc:write_ubc_mesh"}),
    FormatRecord((".npy",), "numpy arrays in the package's orderings (stations: n x 3..5)",
                 frozenset({"model", "data", "stations", "table"}),
                 readers={"model": "fileio:read_model", "data": "fileio:read_data",
                          "stations": "survey.stations:read_stations"},
                 writers={"data": "fileio:write_data", "table": "fileio:write_table",
                          "stations": "survey.stations:write_station_data"}),
    FormatRecord((".csv",), "comma-separated: observation, x, y, value; stations with a named header",
                 frozenset({"data", "stations", "table"}),
                 readers={"data": "fileio:read_data", "stations": "survey.stations:read_stations"},
                 writers={"data": "fileio:write_data", "table": "fileio:write_table",
                          "stations": "survey.stations:write_station_data"}),
    FormatRecord((".nc",), "netCDF through xarray; carries its mesh (or its stations)",
                 frozenset({"mesh", "model", "data", "stations"}), carries_mesh=True, carries_stations=True,
                 readers={"mesh": "formats.netcdf:read_netcdf", "model": "formats.netcdf:read_netcdf",
                          "data": "formats.netcdf:read_netcdf", "stations": "survey.stations:read_stations"},
                 writers={"model": "formats.netcdf:write_netcdf", "data": "formats.netcdf:write_netcdf",
                          "stations": "survey.stations:write_station_data"}),
    FormatRecord((".den", ".mod"), "UBC-GIF model (g/cm^3 by convention; -99999 marks air)", frozenset({"model"}),
                 readers={"model": "formats.ubc:read_ubc_model"}, writers={"model": "formats.ubc:write_ubc_model"}),
    FormatRecord((".obs",), "GRAV3D observations: a count, then x y z [datum [sigma]]",
                 frozenset({"data", "stations"}), carries_stations=True,
                 readers={"data": "formats.ubc:read_obs", "stations": "survey.ubc:read_observations"},
                 writers={"data": "formats.ubc:write_obs", "stations": "survey.ubc:write_observations"}),
    FormatRecord((".vtr", ".vti"), "VTK grids for ParaView; carry their mesh", frozenset({"mesh", "model"}),
                 carries_mesh=True, readers={"mesh": "formats.vtk:read_vtk", "model": "formats.vtk:read_vtk"},
                 writers={"model": "formats.vtk:write_vtk"}),
)

#: A model file of any other suffix (``.txt``, ...): numbers as text, in cell index order or UBC order.
TEXT_MODEL = FormatRecord((".txt",), "numbers as text, in cell index order or UBC order", frozenset({"model"}),
                          readers={"model": "fileio:read_model"})

_BY_SUFFIX = {s: r for r in FORMATS for s in r.suffixes}


def suffixes(what: str, *, text: bool = False, carries_mesh: Optional[bool] = None) -> Tuple[str, ...]:
    """The suffixes of the formats that hold ``what``, in the table's order (``text``: with ``.txt``).

    ``carries_mesh`` keeps only the formats that do (True) or do not (False) carry their mesh.
    """
    out = tuple(s for r in FORMATS if what in r.holds and (carries_mesh is None or r.carries_mesh == carries_mesh)
                for s in r.suffixes)
    return out + TEXT_MODEL.suffixes if text and what in TEXT_MODEL.holds else out


def record_of(path) -> Optional[FormatRecord]:
    """The record of a file's suffix, or None for a suffix of no format (a text model)."""
    return _BY_SUFFIX.get(Path(path).suffix.lower())
