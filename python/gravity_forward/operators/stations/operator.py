"""The sensitivity operator of stations anywhere over a tensor mesh with active cells.

:class:`SurveyOperator` gives the forward product ``A m``, the adjoint
``A^T d``, ``diag(A^T A)`` and a scipy ``LinearOperator``, in float64, by the
second library's stations products: the closed-form attraction of each near
cell from corner terms shared at the mesh nodes, the far-field expansion of
the cells far enough away for it to stay within 2^-30 of each cell's value.
Results are within 1e-9 of the peak of an independent float64 sum in the
tests (the promise: 1e-6). The work is split over threads by station ranges
(forward, matrix rows) and by blocks of cells (adjoint, diagonal); each
station's sum and each cell's sum is made whole by one thread in a fixed
order, so every thread count gives the same bits. Memory is O(cells +
stations) plus one node array per thread; the dense matrix is formed only by
:meth:`SurveyOperator.dense_matrix`.

Orderings: a model is (nz, ny, nx) (or flat in cell index order), data are
(n_stations,) in the stations' order.
"""

from __future__ import annotations

import math
import threading
from typing import Optional

import numpy as np

from ...errors import InsufficientMemoryError, InvalidInputError
from ...meshes.tensor import TensorMesh, as_tensor_mesh
from ...runtime import checks as chk
from ...runtime.cancel import run_task_list as run_tasks
from ...runtime.checks import thread_count
from ...surveys.active import (cells_holding_stations, check_active, stations_below_surface,
                               stations_in_ground as _in_ground)
from ...surveys import sanity
from ...surveys.messages import coordinate_format, station_label
from ..base import OperatorBase
from ..constants import _TABLE_SCALE, constant_key, describe_constant, gravitational_constant as _constant

__all__ = ["SurveyOperator", "regular_core"]

# Corner-term evaluations below which a product runs on the calling thread.
_SMALL_WORK = 2.0e5
# The largest far-field table made (one per operator; a padded mesh with
# thickening layers needs a few MiB).
_FAR_TABLE_BYTES = 32 << 20
# Station ranges per thread of a forward product (for balance), at least.
_RANGES_PER_THREAD = 4


def _longest_run(h: np.ndarray):
    """(start, stop) of the longest run of equal widths (the first of equal length)."""
    best, start = (0, 1), 0
    for k in range(1, h.size + 1):
        if k == h.size or h[k] != h[start]:
            if k - start > best[1] - best[0]:
                best = (start, k)
            start = k
    return best


class RegularCore(tuple):
    """Where a kernel table serves: cells [z0:z1, y0:y1, x0:x1], the table's mesh, and the order
    ``grid_of`` that puts station s at observation index grid_of[s] of the table's data."""

    __slots__ = ()
    cells = property(lambda self: self[0])
    mesh = property(lambda self: self[1])
    grid_of = property(lambda self: self[2])


def regular_core(mesh: TensorMesh, stations: np.ndarray) -> Optional[RegularCore]:
    """The regular core of ``mesh`` that a kernel table can sum for these stations, or None.

    The core is the longest run of equal widths along each axis; the
    stations must be exactly its column centres (to a billionth of a cell),
    each once, all at one elevation on or above the core's top face.
    """
    from ...meshes.regular import Mesh
    (x0, x1), (y0, y1), (z0, z1) = (_longest_run(h) for h in (mesh.hx, mesh.hy, mesh.hz))
    cx, cy = x1 - x0, y1 - y0
    if len(stations) != cx * cy or not np.all(stations[:, 2] == stations[0, 2]):
        return None
    dx, dy, dz = float(mesh.hx[x0]), float(mesh.hy[y0]), float(mesh.hz[z0])
    left, south, top = mesh.x_edges[x0], mesh.y_edges[y0], mesh.elevation_edges[z0]
    height = float(stations[0, 2] - top)
    if height < 0:
        return None
    fx = (stations[:, 0] - left) / dx - 0.5
    fy = (stations[:, 1] - south) / dy - 0.5
    ox, oy = np.rint(fx).astype(np.int64), np.rint(fy).astype(np.int64)
    if (np.abs(fx - ox).max() > 1e-9 or np.abs(fy - oy).max() > 1e-9 or ox.min() < 0 or oy.min() < 0
            or ox.max() >= cx or oy.max() >= cy):
        return None
    grid_of = oy * cx + ox
    if np.unique(grid_of).size != grid_of.size:
        return None
    core = Mesh(cx, cy, z1 - z0, dx, dy, dz, height, origin=(float(left), float(south)), top=float(top),
                unit=mesh.unit, density_unit=mesh.density_unit)
    return RegularCore(((slice(z0, z1), slice(y0, y1), slice(x0, x1)), core, grid_of))


_GZ = 4  # the components pass's bit of gz (ext/components.h)


def _ext():
    from ...runtime.library import ext_lib
    return ext_lib()


def _pointer(array) -> Optional[int]:
    return None if array is None else array.ctypes.data


def _find_core(mesh, stations):
    return regular_core(mesh, stations)


def _written(out: np.ndarray, what: str, codes=()) -> None:
    """Raise where the engine refused a call (it returned -1 and left its NaN values unwritten), or where
    its sums are not finite (lengths beyond float64's range once squared: stations some 1e150 away,
    cells some 1e-150 wide)."""
    if any(code != 0 for code in codes) or (not codes and np.isnan(out).any()):
        from ...errors import LibraryError
        raise LibraryError(f"the stations engine refused the {what} (it wrote no values): the mesh's faces "
                           "must be finite and strictly monotone, the counts within 2^31 - 1 cells")
    if np.isnan(out).any():
        raise InvalidInputError(f"the {what} is not finite in float64: the stations and the cells' sizes and "
                                "distances, squared and cubed, must stay within float64's range (stations "
                                "within about 1e100 of the mesh, cells wider than about 1e-100 of its unit)")


# A station in the ground: computed (the closed form is finite inside a cell), its cell made air, or refused.
STATIONS_IN_GROUND = ("compute", "air", "refuse")
MATRIX_CHOICES = ("auto", "always", "never")
#: The share of the memory available (MemAvailable) that matrix="auto" lets the sensitivity matrix take.
MATRIX_SHARE = 0.25
# Held while an operator's matrix is formed (one formation at a time in the process).
_FORMING = threading.Lock()


class SurveyOperator(OperatorBase):
    """A = the vertical attraction at ``stations`` of each active cell of ``mesh``, in mGal per density unit.

    ``SurveyOperator(mesh, stations, active=None, gravitational_constant="library",
    stations_in_ground="compute", matrix="never")``:
    ``mesh`` a :class:`TensorMesh` (or a regular :class:`Mesh`, taken as its
    tensor mesh), ``stations`` a :class:`~gravity_forward.surveys.Survey` or,
    in the mesh's length unit, an (n, 3) array of
    easting, northing, elevation, a tuple ``(easting, northing, elevation)``
    of arrays of any one shape (data come back in that shape), or an xarray
    Dataset/DataArray with those coordinates (data come back as a DataArray
    on them); ``active`` None (every cell) or bool (nz, ny, nx).

    Stations inside the ground (strictly inside an active cell: on the true
    ground, where a cell's top stands above it): ``stations_in_ground=
    "compute"`` (the default) computes them, the closed form being finite
    inside a cell (the field there of the cell's mass around the point);
    ``"air"`` makes each cell that holds a station air; ``"refuse"`` raises,
    naming the first. Stations above the mesh, in air cells, on faces and
    far outside the mesh are always computed. :attr:`stations_below_surface`
    and :attr:`largest_depth_below_surface` say how many lie below the
    discretised surface and how far.

    ``matrix`` ("never" here by default, which keeps the bits of the
    matrix-free products; :func:`~gravity_forward.operators.make_operator`
    takes "auto" by default): "auto" forms the sensitivity matrix once, in float64, when it
    fits :data:`MATRIX_SHARE` of the memory available, at the second product
    (a single forward stays matrix-free), and from then on runs every product
    as a BLAS matrix product; "always" forms it at the first product
    whenever it fits the memory available (else InsufficientMemoryError);
    "never" keeps the matrix-free products. Float64 storage: each element is
    the engine's element, each product a float64 dot product by numpy's BLAS (within 1e-13
    of the peak of the matrix-free sum: 2.5e-14 measured at 2000 stations over
    48,000 cells; the bits are BLAS's at its own thread count, the same for
    every ``threads``); float32 storage would round each element
    by up to 6e-8 of itself, beyond the 1e-6-of-the-peak bound for adjoints
    of residuals whose terms cancel, so it is not used. :attr:`method` is
    "matrix" or "stations"; :meth:`describe` says which and why.
    """

    def __init__(self, mesh, stations, *, active=None, gravitational_constant="library",
                 regular_core: bool = True, stations_in_ground: str = "compute", matrix: str = "never",
                 components=("gz",), threads: Optional[int] = None, warn: bool = True):
        from ...surveys.survey import Survey
        mesh = as_tensor_mesh(mesh)
        gravitational_constant = constant_key(gravitational_constant)
        if stations_in_ground not in STATIONS_IN_GROUND:
            raise InvalidInputError(f"stations_in_ground must be 'compute', 'air' or 'refuse', got "
                                    f"{stations_in_ground!r}")
        if matrix not in MATRIX_CHOICES:
            raise InvalidInputError(f"matrix must be 'auto', 'always' or 'never', got {matrix!r}")
        survey = Survey.stations(stations, components=components)
        if tuple(survey.components) != ("gz",):
            raise InvalidInputError(f"the stations products compute gz only, not {', '.join(survey.components)}")
        stations = np.array(survey.points)
        active = check_active(mesh, active)
        ground = _in_ground(mesh, active, stations)
        self._made_air = 0
        if ground.size and stations_in_ground == "refuse":
            k = int(ground[0])
            more = f" (and {ground.size - 1} more)" if ground.size > 1 else ""
            raise InvalidInputError(
                f"{station_label(k)} at ({', '.join(map(coordinate_format(mesh), stations[k]))}) lies inside the "
                f"ground, in an active cell of the mesh{more}; stations must be in air cells or above the mesh "
                "(stations_in_ground='compute' computes them, 'air' makes their cells air)")
        if ground.size and stations_in_ground == "air":
            holding = cells_holding_stations(mesh, stations[ground])
            mass = np.ones(mesh.shape, dtype=bool) if active is None else np.array(active)
            self._made_air = int(np.count_nonzero(mass & holding))
            active = check_active(mesh, mass & ~holding)
            ground = _in_ground(mesh, active, stations)
        self._in_ground = int(ground.size)
        self._below_surface = stations_below_surface(mesh, active, stations)
        self._below = self._below_surface.count
        self._deepest = self._below_surface.deepest
        stations.setflags(write=False)
        self._mesh = mesh
        self._stations = stations
        self._survey = survey
        self._active = active
        self._active_bytes = None if active is None else np.ascontiguousarray(active, dtype=np.uint8)
        self._faces = tuple(np.ascontiguousarray(e, dtype=np.float64)
                            for e in (mesh.x_edges, mesh.y_edges, mesh.elevation_edges))
        self._g_key = gravitational_constant
        self._scale = _TABLE_SCALE[gravitational_constant] * mesh.data_factor
        # Gridded stations over the regular core of the mesh: the core's cells by
        # the kernel table's FFT product, the others by the stations products.
        self._core = _find_core(mesh, stations) if regular_core else None
        self._table = None
        self._far = None
        self._closed = None
        self._stations_bytes = self._active_bytes
        if self._core is not None:
            rest = np.ones(mesh.shape, dtype=bool) if active is None else np.array(active)
            rest[self._core.cells] = False
            self._rest = rest
            self._stations_bytes = np.ascontiguousarray(rest, dtype=np.uint8) if rest.any() else None
        self._matrix = None
        self._products = 0
        self._matrix_choice = matrix
        self._matrix_why = self._choose_matrix(matrix, threads)
        sanity.check_operator(self, warn)  # lengths in another unit, stations below the mesh; the first model

    @property
    def path(self) -> str:
        """How the products are summed: "stations", "kernel table", or "kernel table + stations"."""
        if self._core is None:
            return "stations"
        return "kernel table" if self._stations_bytes is None else "kernel table + stations"

    def _kernel_table(self):
        if self._table is None:
            from ..regular.table import KernelTable
            self._table = KernelTable(self._core.mesh, gravitational_constant=self._g_key)
        return self._table

    # The interface.
    mesh = property(lambda self: self._mesh, doc="The tensor mesh.")
    survey = property(lambda self: self._survey, doc="The survey: the stations and what they observe.")
    components = property(lambda self: self._survey.components)
    model_shape = property(lambda self: self._mesh.shape)

    @property
    def method(self) -> str:
        """The products: "matrix" when they run (from the second on) on the formed sensitivity matrix,
        else "stations" (the matrix-free products)."""
        return "matrix" if self._matrix_wanted and self._core is None else "stations"

    @property
    def gravitational_constant(self) -> float:
        """G of the products, m^3 kg^-1 s^-2."""
        return _constant(self._g_key)

    # Where the stations are.
    stations_in_ground = property(lambda self: self._in_ground,
                                  doc="Stations strictly inside an active cell (computed there).")
    stations_below_surface = property(lambda self: self._below,
                                      doc="Stations below the discretised surface (the top of the active cells).")
    largest_depth_below_surface = property(lambda self: self._deepest,
                                           doc="How far the deepest station lies below it, in the mesh's unit.")
    cells_made_air = property(lambda self: self._made_air,
                              doc="Active cells made air because they held a station (stations_in_ground='air').")
    active = property(lambda self: self._active, doc="None (every cell active) or read-only bool (nz, ny, nx).")
    stations = property(lambda self: self._stations, doc="(n, 3) float64 easting, northing, elevation; read-only.")

    @property
    def data_shape(self):
        """The shape of the data: (n_stations,), or the shape of the coordinate arrays the stations came in."""
        return self._survey.data_shape

    @property
    def n_stations(self) -> int:
        return len(self._stations)

    def __repr__(self):
        n_active = self._mesh.n_cells if self._active is None else int(self._active.sum())
        return (f"<SurveyOperator: {self.n_stations} stations over {self._mesh.nx} x {self._mesh.ny} x "
                f"{self._mesh.nz} cells ({n_active} active)>")

    # Arguments.
    def _model(self, model) -> np.ndarray:
        return self._checked_model(model).reshape(-1)

    def _data(self, data) -> np.ndarray:
        arr = chk.real_array("data", data)
        if arr.shape not in (self.data_shape, (self.n_stations,)):
            shapes = f"({self.n_stations},)"
            if self.data_shape != (self.n_stations,):
                shapes += f" or {chk.shape_text(self.data_shape)}"
            raise InvalidInputError(f"data has shape {chk.shape_text(arr.shape)}; expected {shapes}, "
                                    "one value per station")
        out = np.ascontiguousarray(arr, dtype=np.float64).reshape(-1)
        if not np.isfinite(out).all():
            raise InvalidInputError("data hold a value that is not finite")
        return out

    def _work(self) -> np.ndarray:
        m = self._mesh
        length = int(_ext().gf_stations_work_length(m.nx, m.ny, m.nz))
        if length < 0:
            raise InvalidInputError(f"a {m.nx} x {m.ny} x {m.nz} mesh is beyond the stations products' range")
        return np.empty(length)

    def _closed_form(self) -> bool:
        """Whether the products run by the components pass (gz's closed form at every cell, 2-3x the
        far-field engine on every mesh measured, bench/stations_numba_bench.py): when every station lies
        within one diagonal of the mesh's box. Its error per datum grows as (distance / diagonal)^3
        (closed forms cancel): within 1e-12 of the datum there, 1e-9 at 16 diagonals, measured against
        mpmath; beyond, the far-field engine keeps 2^-30 per cell."""
        if self._closed is None:
            lo = np.array([e[0] if e[0] < e[-1] else e[-1] for e in self._faces])
            hi = np.array([e[-1] if e[0] < e[-1] else e[0] for e in self._faces])
            st = np.asarray(self._stations, dtype=np.float64).reshape(-1, 3)
            d = np.maximum(np.maximum(lo - st, st - hi), 0.0)
            near = np.hypot(np.hypot(d[:, 0], d[:, 1]), d[:, 2]) <= np.hypot(np.hypot(*(hi - lo)[:2]), (hi - lo)[2])
            # Cells whose squares stay normal in float64 (else the engine's NaN refuses them).
            sized = min(float(np.abs(np.diff(e)).min()) for e in self._faces) > 1e-100
            self._closed = bool(near.all()) and sized
        return self._closed

    def _gz_work(self) -> np.ndarray:
        m = self._mesh
        length = int(_ext().gf_components_work_length(m.nx, m.ny, m.nz, _GZ))
        if length < 0:
            raise InvalidInputError(f"a {m.nx} x {m.ny} x {m.nz} mesh is beyond the stations products' range")
        return np.empty(length)

    def _geometry(self, active=True):
        """The engine's mesh arguments: faces, counts, the active flags (None with ``active`` False: a
        forward whose model is 0 on the cells that do not count), the far-field table (the closed form
        needs none)."""
        m = self._mesh
        xn, yn, zn = self._faces
        return (xn.ctypes.data, yn.ctypes.data, zn.ctypes.data, m.nx, m.ny, m.nz,
                _pointer(self._stations_bytes) if active else None,
                None if self._closed_form() else _pointer(self._far_table()))

    def _far_table(self) -> Optional[np.ndarray]:
        """The far-field table, made once (None where it would exceed _FAR_TABLE_BYTES)."""
        if self._far is None:
            m = self._mesh
            xn, yn, zn = self._faces
            ext = _ext()
            length = int(ext.gf_stations_far_table_length(xn.ctypes.data, yn.ctypes.data, zn.ctypes.data,
                                                          m.nx, m.ny, m.nz))
            if 0 < length * 8 <= _FAR_TABLE_BYTES:
                table = np.empty(length)
                ext.gf_stations_far_table(xn.ctypes.data, yn.ctypes.data, zn.ctypes.data, m.nx, m.ny, m.nz,
                                          table.ctypes.data)
                self._far = table
            else:
                self._far = False
        return self._far if self._far is not False else None

    def _nodes(self) -> float:
        m = self._mesh
        return float(m.nx + 1) * (m.ny + 1) * (m.nz + 1)

    # Products.
    def forward(self, model, *, threads: Optional[int] = None, progress: Optional[bool] = None):
        """Data (``data_shape``) in mGal of a model (nz, ny, nx); inactive cells are ignored.

        For stations given as xarray, a DataArray on the stations' coordinates.
        """
        sanity.check_model(self, model)
        return self._survey.shaped(self._forward(model, threads, progress))

    def _forward(self, model, threads, progress) -> np.ndarray:
        flat = self._model(model)
        threads = thread_count(threads)
        n = self.n_stations
        if self._core is None and self._matrix_ready(threads):
            return self._matrix_product(self._matrix, flat[self._matrix_cells], threads)
        out = np.zeros(n)
        if self._core is not None:
            core = flat.reshape(self._mesh.shape)[self._core.cells]
            grid = self._kernel_table().forward(core, method="fft", threads=threads, progress=progress)
            out[:] = grid.reshape(-1)[self._core.grid_of]
            if self._stations_bytes is None:
                return out
            flat = np.where(self._rest, flat.reshape(self._mesh.shape), 0.0).reshape(-1)
        rest = np.full(n, np.nan)  # a call the engine refuses writes nothing: caught below
        small = n * self._nodes() <= _SMALL_WORK
        pieces = 1 if small or threads == 1 else min(n, threads * _RANGES_PER_THREAD)
        edges = [n * p // pieces for p in range(pieces + 1)]
        # The model made 0 on the cells that do not count, once, and no active flags: the engines skip a
        # cell whose model is 0 as one that is inactive, so the sums and their bits are the same, without
        # a per-station pass over the flags.
        if self._stations_bytes is not None:
            flat = np.where(self._stations_bytes.reshape(-1) != 0, flat, 0.0)
        geometry, scale, closed = self._geometry(active=False), self._scale, self._closed_form()
        fn = _ext().gf_components_forward if closed else _ext().gf_stations_forward
        mp, sp, dp = flat.ctypes.data, self._stations.ctypes.data, rest.ctypes.data
        arrays = (flat, rest, self._stations, self._faces, self._stations_bytes)

        codes = []

        def task(s0, s1):
            def run(_keep=arrays):
                work = self._gz_work() if closed else self._work()
                if closed:
                    codes.append(fn(*geometry[:7], mp, sp, s0, s1, _GZ, scale, 0.0, dp, work.ctypes.data))
                else:
                    codes.append(fn(*geometry, mp, sp, s0, s1, scale, dp, work.ctypes.data))
            return run
        tasks = [task(edges[p], edges[p + 1]) for p in range(pieces) if edges[p + 1] > edges[p]]
        run_tasks(tasks, threads, label="forward", progress=progress, inline=small)
        _written(rest, "forward product", codes)
        return out + rest if self._core is not None else rest

    def _blocks(self, threads: int):
        """Blocks of cells (layers k0..k1, rows j0..j1) for the transposed products.

        A block of a layers and b rows evaluates (a+1)(b+1) node lines per
        station for its a*b cell lines, so the split is chosen by that
        overhead and by how evenly the blocks fill rounds of ``threads``,
        among splits of at least two blocks per thread.
        """
        m = self._mesh
        if threads <= 1:
            return [(0, m.nz, 0, m.ny)]
        best, best_cost = (1, 1), math.inf
        for kp in range(1, m.nz + 1):
            jp = min(m.ny, max(1, math.ceil(2 * threads / kp)))
            blocks = kp * jp
            rounds = math.ceil(blocks / threads) * threads / blocks
            cost = (1 + kp / m.nz) * (1 + jp / m.ny) * rounds
            if cost < best_cost - 1e-12:
                best, best_cost = (kp, jp), cost
        kp, jp = best
        ks = [m.nz * p // kp for p in range(kp + 1)]
        js = [m.ny * p // jp for p in range(jp + 1)]
        return [(ks[a], ks[a + 1], js[b], js[b + 1]) for a in range(kp) for b in range(jp)
                if ks[a + 1] > ks[a] and js[b + 1] > js[b]]

    def _transposed(self, data: Optional[np.ndarray], threads, progress, label) -> np.ndarray:
        threads = thread_count(threads)
        m = self._mesh
        if self._core is None and self._matrix_ready(threads):
            out = np.zeros(m.n_cells)
            a = self._matrix
            if data is not None:
                out[self._matrix_cells] = self._matrix_product(a.T, data, threads)
            else:
                if self._matrix_diagonal is None:
                    self._matrix_diagonal = np.einsum("ij,ij->j", a, a)  # float64 sums of squares per column
                out[self._matrix_cells] = self._matrix_diagonal
            return out.reshape(m.shape)
        out = np.full(m.n_cells, np.nan)  # a call the engine refuses writes nothing: caught below
        core_part = None
        if self._core is not None:
            table = self._kernel_table()
            if data is None:
                core_part = table.sensitivity_diagonal()
            else:
                grid = np.zeros(self._core.mesh.n_observations)
                grid[self._core.grid_of] = data
                core_part = table.adjoint(grid, method="fft", threads=threads, progress=progress)
            if self._stations_bytes is None:
                full = out.reshape(m.shape)
                full[self._core.cells] = core_part
                if self._active is not None:
                    full[~self._active] = 0.0
                return full
        small = self.n_stations * self._nodes() <= _SMALL_WORK
        blocks = self._blocks(1 if small else threads)
        geometry, scale, n, closed = self._geometry(), self._scale, self.n_stations, self._closed_form()
        sp, op_ = self._stations.ctypes.data, out.ctypes.data
        arrays = (data, out, self._stations, self._faces, self._stations_bytes)
        ext = _ext()
        codes = []

        def task(block):
            def run(_keep=arrays):
                work = self._gz_work() if closed else self._work()
                w, g = work.ctypes.data, geometry[:7]
                if closed and data is None:
                    code = ext.gf_components_diagonal(*g, sp, n, _GZ, None, *block, scale, 0.0, op_, w)
                elif closed:
                    code = ext.gf_components_adjoint(*g, sp, n, _GZ, data.ctypes.data, *block, scale, 0.0, op_, w)
                elif data is None:
                    code = ext.gf_stations_diagonal(*geometry, sp, n, *block, scale, op_, w)
                else:
                    code = ext.gf_stations_adjoint(*geometry, sp, n, data.ctypes.data, *block, scale, op_, w)
                codes.append(code)
            return run
        run_tasks([task(b) for b in blocks], threads, label=label, progress=progress, inline=small)
        _written(out, f"{label} product", codes)
        full = out.reshape(m.shape)
        if core_part is not None:
            full[self._core.cells] = core_part
            if self._active is not None:
                full[~self._active] = 0.0
        return full

    def adjoint(self, data, *, threads: Optional[int] = None, progress: Optional[bool] = None) -> np.ndarray:
        """A^T data, (nz, ny, nx) float64, 0 on inactive cells."""
        return self._transposed(self._data(data), threads, progress, "adjoint")

    def sensitivity_diagonal(self, *, threads: Optional[int] = None,
                             progress: Optional[bool] = None) -> np.ndarray:
        """diag(A^T A), (nz, ny, nx) float64, 0 on inactive cells."""
        return self._transposed(None, threads, progress, "sensitivity")

    def dense_matrix(self, *, limit_bytes: Optional[int] = None, threads: Optional[int] = None) -> np.ndarray:
        """A itself, (n_stations, nz*ny*nz) float32 (0 in the columns of inactive cells).

        Formed only on request; refused with InsufficientMemoryError when it
        would not fit ``limit_bytes`` (default: the memory available).
        """
        from ..regular.fft import available_memory, mib as _mib
        threads = thread_count(threads)
        m = self._mesh
        need = self.n_stations * m.n_cells * 4
        if limit_bytes is None:
            limit_bytes = available_memory()
        if limit_bytes is not None and need > limit_bytes:
            raise InsufficientMemoryError(
                f"the dense matrix of {self.n_stations} stations over {m.n_cells} cells needs {_mib(need)}, more "
                f"than the {_mib(limit_bytes)} available; the products never form it")
        out = np.full((self.n_stations, m.n_cells), np.nan, dtype=np.float32)  # unwritten rows: caught below
        n = self.n_stations
        pieces = min(n, threads * _RANGES_PER_THREAD)
        edges = [n * p // pieces for p in range(pieces + 1)]
        xn, yn, zn = self._faces
        geometry = (xn.ctypes.data, yn.ctypes.data, zn.ctypes.data, m.nx, m.ny, m.nz, _pointer(self._active_bytes),
                    _pointer(self._far_table()))
        scale, fn = self._scale, _ext().gf_stations_matrix_rows
        arrays = (out, self._stations, self._faces, self._active_bytes)
        codes = []

        def task(s0, s1):
            def run(_keep=arrays):
                work = self._work()
                codes.append(fn(*geometry, self._stations.ctypes.data, s0, s1, scale, out[s0].ctypes.data,
                                work.ctypes.data))
            return run
        run_tasks([task(edges[p], edges[p + 1]) for p in range(pieces) if edges[p + 1] > edges[p]], threads,
                  label="matrix", progress=False)
        _written(out, "matrix", codes)
        return out

    # The formed matrix.
    def _choose_matrix(self, choice: str, threads) -> str:
        """Whether the products run on the formed matrix (made at the first product), and why, in words."""
        from ..regular.fft import available_memory, mib as _mib
        n_active = self._mesh.n_cells if self._active is None else int(np.count_nonzero(self._active))
        need = self.n_stations * n_active * 8
        self._matrix_wanted = False
        if choice == "never":
            return "matrix-free (matrix='never')"
        available = available_memory()
        budget = None if available is None else (available if choice == "always" else MATRIX_SHARE * available)
        fits = budget is not None and need <= budget
        if choice == "always" and not fits:
            raise InsufficientMemoryError(
                f"the sensitivity matrix of {self.n_stations} stations over {n_active} active cells needs "
                f"{_mib(need)} (float64), more than the {_mib(available or 0)} available; use matrix='auto' or "
                "'never' for the matrix-free products")
        if not fits:
            share = "the memory available is unknown" if budget is None else \
                f"more than a quarter of the {_mib(available)} available"
            return f"matrix-free (the matrix would need {_mib(need)}, {share})"
        self._matrix_wanted = True
        if choice == "always":
            return (f"the sensitivity matrix, {self.n_stations} x {n_active} float64 ({_mib(need)}, "
                    "matrix='always'), formed once and applied by BLAS")
        return (f"the sensitivity matrix, {self.n_stations} x {n_active} float64 ({_mib(need)}, within a quarter "
                f"of the {_mib(available)} available), formed at the second product and applied by BLAS")

    def _form_matrix(self, threads: int) -> None:
        """The matrix of the active cells' columns, (n_stations, n_active) float64, row by row on every core.

        Row s is the adjoint product of station s alone with datum 1: each
        element the engine's element (s, c) exactly (a sum of one term).
        """
        m = self._mesh
        cells = np.arange(m.n_cells) if self._active is None else np.flatnonzero(self._active.reshape(-1))
        n = self.n_stations
        a = np.empty((n, cells.size))
        xn, yn, zn = self._faces
        geometry = (xn.ctypes.data, yn.ctypes.data, zn.ctypes.data, m.nx, m.ny, m.nz, _pointer(self._active_bytes),
                    _pointer(self._far_table()))
        one = np.ones(1)
        scale, fn = self._scale, _ext().gf_stations_adjoint
        pieces = min(n, threads * _RANGES_PER_THREAD)
        edges = [n * p // pieces for p in range(pieces + 1)]
        arrays = (a, one, self._stations, self._faces, self._active_bytes, cells)

        def task(s0, s1):
            def run(_keep=arrays):
                work = self._work()
                row = np.full(m.n_cells, np.nan)
                codes = []
                for s in range(s0, s1):
                    codes.append(fn(*geometry, self._stations[s:].ctypes.data, 1, one.ctypes.data, 0, m.nz, 0,
                                    m.ny, scale, row.ctypes.data, work.ctypes.data))
                    a[s] = row[cells]
                    _written(row, "matrix row", codes[-1:])
            return run
        run_tasks([task(edges[p], edges[p + 1]) for p in range(pieces) if edges[p + 1] > edges[p]], threads,
                  label="matrix", progress=False)
        a.setflags(write=False)
        self._matrix_cells = cells
        self._matrix = a
        self._matrix_diagonal = None

    def _matrix_ready(self, threads) -> bool:
        """Whether this product runs on the matrix: formed at the first product for matrix='always', at
        the second for 'auto' (an operator used once, a forward of a model, never pays for it)."""
        if self._matrix is None and self._matrix_wanted:
            with _FORMING:  # products on several threads at once (the adapter's columns) form it once
                self._products += 1
                if self._matrix is None and (self._products > 1 or self._matrix_choice == "always"):
                    self._form_matrix(thread_count(threads))
        return self._matrix is not None

    def restricted(self, keep, *, threads: Optional[int] = None):
        """The products over the cells ``keep`` only (:meth:`OperatorBase.restricted`): over the formed
        matrix's columns of those cells where it is formed and they are few enough to pay."""
        if self._core is not None or self._matrix is None:
            return self
        from ..restricted import restrict
        return restrict(self, self._matrix, self._matrix_cells, keep, self._mesh.shape, lambda rows: rows,
                        lambda data: np.asarray(data, dtype=np.float64).reshape(-1), thread_count(threads))

    @staticmethod
    def _matrix_product(a: np.ndarray, x: np.ndarray, threads: int) -> np.ndarray:
        """a @ x by numpy's BLAS (float64 throughout: every element a float64 dot product)."""
        return np.ascontiguousarray(a @ np.ascontiguousarray(x, dtype=np.float64))

    def describe(self) -> str:
        """One line: the products, why, the stations in the ground, and the constant."""
        text = f"{self.n_stations} stations over {self._mesh.nx} x {self._mesh.ny} x {self._mesh.nz} cells: "
        text += self._matrix_why if self._core is None else f"{self.path} (stations over the regular core)"
        if self._below:
            text += "; " + self._below_surface.describe(self._mesh)
        if self._made_air:
            text += f"; {self._made_air} cells holding stations made air"
        return text + f"; {describe_constant(self._g_key)}"

    def operator(self, *, threads: Optional[int] = None):
        """A as a ``scipy.sparse.linalg.LinearOperator`` (n_stations, n_cells) over flat float64 vectors."""
        try:
            from ..linear import SurveyLinearOperator
        except ImportError:
            from ...errors import MissingDependencyError
            raise MissingDependencyError("SurveyOperator.operator needs scipy (apt-get install python3-scipy); "
                                         "forward() and adjoint() do not") from None
        return SurveyLinearOperator(self, threads)

    # What a summary says.
    def outside_distances(self) -> np.ndarray:
        """Horizontal distance of each station outside the mesh's footprint (0 over the mesh), (n,)."""
        xe, ye = self._mesh.x_edges, self._mesh.y_edges
        x, y = self._stations[:, 0], self._stations[:, 1]
        dx = np.maximum(0.0, np.maximum(xe[0] - x, x - xe[-1]))
        dy = np.maximum(0.0, np.maximum(ye[0] - y, y - ye[-1]))
        return np.hypot(dx, dy)

    def describe_stations(self) -> str:
        """One line on where the stations are: over the mesh, below its top face, outside and how far."""
        d = self.outside_distances()
        below = int(np.count_nonzero(self._stations[:, 2] < self._mesh.top))
        text = f"{self.n_stations} stations"
        if below:
            where = "in air cells" if not self._in_ground else \
                f"{self._in_ground} inside active cells, computed where they stand"
            text += f", {below} below the mesh's top face ({where})"
        outside = int(np.count_nonzero(d > 0))
        if outside:
            text += (f", {outside} outside the mesh's footprint, the farthest {d.max():g} {self._mesh.unit} "
                     "away (computed: the physics holds there)")
        return text
