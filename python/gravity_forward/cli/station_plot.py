"""``plot`` of a station file: the map of stations anywhere, in real coordinates.

A gridded data file (data at a regular mesh's column centres) is drawn by
``plot`` as it always was. A station file is mapped here when it cannot be
gridded data: no mesh is given for it, the mesh is a UBC mesh of unequal
widths, the stations do not fit the mesh's grid, or ``--topography`` is given.
"""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING, Optional

from ..errors import GravityForwardError, InvalidInputError
from .common import UsageError, tensor_mesh_from

if TYPE_CHECKING:
    from .requests import PlotRequest

_MODEL_VIEWS = ("model", "layer", "section_y")


def _station_suffix(path: Path) -> bool:
    from ..formats import suffixes
    return path.suffix.lower() in suffixes("stations")


def _no_mesh_given(req: PlotRequest) -> bool:
    return not req.mesh.given


def wanted(req: PlotRequest) -> bool:
    """Whether the data file is to be mapped as stations before any gridded reading is tried."""
    if req.air.topography is not None:
        views = [f"--{n.replace('_', '-')}" for n in _MODEL_VIEWS if getattr(req, n) is not None]
        if views:
            raise UsageError(f"--topography goes with a station file's map, not with {views[0]}")
        return True
    if any(getattr(req, n) is not None for n in _MODEL_VIEWS) or not _station_suffix(req.data):
        return False
    # Gridded data in these files need their mesh given; .nc files carry theirs.
    return _no_mesh_given(req) and req.data.suffix.lower() != ".nc"


def instead_of(req: PlotRequest) -> Optional[int]:
    """After the gridded reading failed: the station map if the file holds stations (else None).

    A .npy array with a regular mesh given stays gridded data (an (ny, nx)
    grid of 3 to 5 columns would read as stations), and so does any file
    shown beside a model: the gridded error stands for those.
    """
    if any(getattr(req, n) is not None for n in _MODEL_VIEWS) or not _station_suffix(req.data):
        return None
    if req.data.suffix.lower() == ".npy" and not (req.mesh.is_ubc_file or _no_mesh_given(req)):
        return None
    from .. import formats
    try:
        obs = formats.read(req.data, "stations")
    except GravityForwardError:
        return None
    return plot(req, obs)


def plot(req: PlotRequest, obs=None) -> int:
    from .. import formats
    from ..plots.survey import plot_stations
    from ..surveys.topography import active_from_topography
    if req.index not in (None, 0):
        raise InvalidInputError(f"{req.data}: a station file holds one data set; the index must be 0, "
                                f"got {req.index}")
    if obs is None:
        obs = formats.read(req.data, "stations")
    mesh = tensor_mesh_from(req.mesh, required=False, height_refused=False)
    topography = formats.read(req.air.topography, "topography") if req.air.topography is not None else None
    if topography is not None and mesh is not None:
        active_from_topography(mesh, topography)    # refuses a surface that misses the mesh
    if obs.data is not None and len(obs.components) > 1:   # a map per component (the tensor as a 3 x 3 panel)
        from ..plots.survey import plot_components
        plot_components(obs.points, obs.data, obs.components, req.out, mesh=mesh, title=req.title)
        print(f"maps of {len(obs.points)} stations and their {', '.join(obs.components)} written to {req.out}")
        return 0
    plot_stations(mesh, obs.stations, obs.data, req.out, title=req.title, triangulate=not req.points,
                  topography=topography, unit=req.mesh.unit)
    what = "their elevations" if obs.data is None else "their data"
    print(f"map of {len(obs.stations)} stations and {what} written to {req.out}")
    return 0


def plot_model(req: PlotRequest, mesh) -> int:
    """A model on a mesh of any widths: a section along easting at its true cell widths, air blank,
    the topography's surface and the stations of the data file near the section drawn on it."""
    from .. import formats
    from ..plots.survey import plot_section
    from .common import air_cells
    from .stations import read_model
    if req.layer is not None:
        raise UsageError("--layer: a depth slice is drawn for a regular mesh; on this mesh --section-y ROW "
                         "draws a section along a row of cells (default: through the largest value)")
    model = read_model(req.model, mesh, req.air.air, req.model_order)
    northing = None
    if req.section_y is not None:
        if not 0 <= req.section_y < mesh.ny:
            raise UsageError(f"--section-y {req.section_y}: the mesh has rows 0 to {mesh.ny - 1}")
        northing = float(mesh.y[req.section_y])
    active = air_cells(req.air, mesh, model).mass_or_none
    topography = formats.read(req.air.topography, "topography") if req.air.topography is not None else None
    stations = formats.read(req.data, "stations").points
    plot_section(mesh, model, req.out, northing=northing, active=active, topography=topography,
                 stations=stations, title=req.title)
    print(f"section of {req.model} with {len(stations)} stations written to {req.out}")
    return 0
