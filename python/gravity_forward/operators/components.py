"""Every field component behind the one operator interface.

The attraction ``gx, gy, gz`` (mGal) and its gradient tensor ``gxx, gxy,
gxz, gyy, gyz, gzz`` (Eötvös), frame x east, y north, z down (frames, signs
and the peers' names: docs/components.md). An operator made with
``components=`` other than ``("gz",)`` is one of these two:

* :class:`ComponentsStationsOperator`: stations anywhere over a tensor mesh
  (the second library's ``gf_components_*``: each cell's float64 closed form
  from corner terms shared at the mesh nodes, within 1e-9 of each
  component's peak in the engine's tests);
* :class:`ComponentsTableOperator`: a regular mesh observed over its column
  centres: a kernel table per component (``gf_components_table_part``, each
  entry the float64 closed form rounded once to float) and the package's
  FFT products of the tables (below).

Data layout: one component gives data shaped ``data_shape`` exactly as the
gz operators do; several give ``(n_components, *data_shape)``, the
components in the order asked (the stacked vector is its flat view, the
component axis first). ``data_shape`` is one component's shape. Every
product's element is summed whole by one thread in a fixed order (stations
ranges for the forward, cell blocks for the transposed products; the FFT
products' blocks are fixed by the mesh), so the bits do not depend on the
thread count.
"""

from __future__ import annotations

from typing import Optional, Sequence, Tuple

import numpy as np

from ..errors import InsufficientMemoryError, InvalidInputError
from ..runtime import checks as chk
from ..runtime.cancel import run_task_list as run_tasks
from ..runtime.checks import thread_count
from .base import OperatorBase
from .constants import _TABLE_SCALE, constant_key, describe_constant, gravitational_constant as _constant

__all__ = ["COMPONENT_BITS", "COMPONENT_UNITS", "component_mask", "ComponentsStationsOperator",
           "ComponentsTableOperator", "components_operator"]

#: The engine's bit of each component (include/gravity_forward_ext.h, GF_GX ... GF_GZZ).
COMPONENT_BITS = {"gx": 0x001, "gy": 0x002, "gz": 0x004, "gxx": 0x008, "gxy": 0x010, "gxz": 0x020,
                  "gyy": 0x040, "gyz": 0x080, "gzz": 0x100}
COMPONENT_UNITS = {c: ("mGal" if len(c) == 2 else "Eotvos") for c in COMPONENT_BITS}
_ORDER = tuple(COMPONENT_BITS)
_RANGES_PER_THREAD = 4
_SMALL_WORK = 2.0e5


def component_mask(components: Sequence[str]) -> int:
    """The engine's bit mask of ``components``."""
    mask = 0
    for c in components:
        mask |= COMPONENT_BITS[c]
    return mask


def _engine_order(components) -> Tuple[int, ...]:
    """For each component asked, its row among the engine's outputs (which come in bit order)."""
    ordered = [c for c in _ORDER if c in components]
    return tuple(ordered.index(c) for c in components)


def _tensor_factor(mesh) -> float:
    """The tensor's scale over the attraction's: 1 mGal per length unit in Eotvos (1e4 for m, 10 for km)."""
    return 1e4 if mesh.unit == "m" else 10.0


def _ext():
    from ..runtime.library import ext_lib
    return ext_lib()


def _pointer(array) -> Optional[int]:
    return None if array is None else array.ctypes.data


class _Stacked:
    """Shapes and checks of stacked data shared by both operators."""

    def _stacked_shape(self):
        nc = len(self.components)
        return tuple(self.data_shape) if nc == 1 else (nc, *self.data_shape)

    def _stack_in(self, data) -> np.ndarray:
        """Data as (nc, n) float64 in the order asked."""
        arr = chk.real_array("data", data)
        nc, n = len(self.components), int(np.prod(self.data_shape))
        if arr.shape not in (self._stacked_shape(), (nc * n,), (nc, n)):
            raise InvalidInputError(f"data has shape {chk.shape_text(arr.shape)}; expected "
                                    f"{chk.shape_text(self._stacked_shape())} (components "
                                    f"{', '.join(self.components)}) or ({nc * n},), stacked component first")
        out = np.array(arr, dtype=np.float64).reshape(nc, n)
        if not np.isfinite(out).all():
            raise InvalidInputError("data hold a value that is not finite")
        return out

    def _stack_out(self, values: np.ndarray) -> np.ndarray:
        return values.reshape(self._stacked_shape())


# ---------------------------------------------------------------------------------------------------
# Stations anywhere.

def _engine_wrote(out: np.ndarray, what: str, codes) -> None:
    """A call the engine refused (it returned -1 and wrote nothing) is an error, never NaN data."""
    from .stations.operator import _written
    _written(out, what, codes)


def _stations_base():
    from .stations.operator import SurveyOperator
    return SurveyOperator


class ComponentsStationsOperator(_Stacked, OperatorBase):
    """The stacked sensitivity operator of any components at stations anywhere over a tensor mesh.

    ``ComponentsStationsOperator(mesh, survey, *, active=None, gravitational_constant="library",
    matrix="auto", stations_in_ground="compute", threads=None)``; ``survey`` a
    :class:`~gravity_forward.surveys.Survey` whose ``components`` name what
    is computed. The stations' checks (stations in the ground, active cells)
    are the gz stations operator's. A station on an edge or corner of an
    active cell, where the tensor diverges, is refused naming it and the
    components that diverge there (the attraction and the components that
    stay finite can be asked alone). ``matrix``: "auto" forms the stacked
    float64 matrix of the active columns at the second product when it fits
    a quarter of the memory available, "always" at the first, "never" keeps
    the matrix-free products; each element is the engine's float64 element
    either way.
    """

    def __init__(self, mesh, survey, *, active=None, gravitational_constant="library", matrix: str = "auto",
                 stations_in_ground: str = "compute", threads: Optional[int] = None, warn: bool = True):
        from ..surveys import sanity
        from ..surveys.survey import Survey
        survey = Survey.stations(survey)
        # The gz operator's checks of the mesh, stations and active cells (no regular core, no matrix).
        base = _stations_base()(mesh, Survey.stations(np.array(survey.points)), active=active,
                                gravitational_constant=gravitational_constant, regular_core=False,
                                stations_in_ground=stations_in_ground, matrix="never", warn=False)
        if matrix not in ("auto", "always", "never"):
            raise InvalidInputError(f"matrix must be 'auto', 'always' or 'never', got {matrix!r}")
        self._base = base
        self._survey = survey
        self._mask = component_mask(survey.components)
        self._rows = _engine_order(survey.components)
        self._g_key = constant_key(gravitational_constant)
        self._scale = base._scale
        self._tensor_scale = base._scale * _tensor_factor(base.mesh)
        self._refuse_singular()
        self._matrix = None
        self._products = 0
        self._matrix_choice = matrix
        self._matrix_why = self._choose_matrix(matrix)
        sanity.check_operator(self, warn)

    # The interface.
    mesh = property(lambda self: self._base.mesh)
    active = property(lambda self: self._base.active)
    survey = property(lambda self: self._survey)
    components = property(lambda self: self._survey.components)
    data_shape = property(lambda self: tuple(self._survey.data_shape))
    model_shape = property(lambda self: self._base.mesh.shape)
    stations = property(lambda self: self._base.stations)
    n_stations = property(lambda self: self._base.n_stations)

    # Where the stations are: the gz stations operator's answers (a command line's summary reads them).
    outside_distances = property(lambda self: self._base.outside_distances)
    describe_stations = property(lambda self: self._base.describe_stations)
    stations_in_ground = property(lambda self: self._base.stations_in_ground)
    stations_below_surface = property(lambda self: self._base.stations_below_surface)
    largest_depth_below_surface = property(lambda self: self._base.largest_depth_below_surface)
    cells_made_air = property(lambda self: self._base.cells_made_air)

    @property
    def method(self) -> str:
        return "matrix" if self._matrix_wanted else "stations"

    @property
    def gravitational_constant(self) -> float:
        return _constant(self._g_key)

    def _geometry(self):
        b, m = self._base, self._base.mesh
        xn, yn, zn = b._faces
        return (xn.ctypes.data, yn.ctypes.data, zn.ctypes.data, m.nx, m.ny, m.nz, _pointer(b._active_bytes))

    def _work(self) -> np.ndarray:
        m = self.mesh
        length = int(_ext().gf_components_work_length(m.nx, m.ny, m.nz, self._mask))
        if length < 0:
            raise InvalidInputError(f"a {m.nx} x {m.ny} x {m.nz} mesh is beyond the stations products' range")
        return np.empty(length)

    def _refuse_singular(self) -> None:
        """Refuse a station where an asked component of an active cell's element diverges."""
        n = self.n_stations
        flags = np.zeros(n, dtype=np.uintc)
        code = _ext().gf_components_singular(*self._geometry(), None, self.stations.ctypes.data, 0, n, self._mask,
                                             flags.ctypes.data)
        _engine_wrote(flags, "check of the stations", [code])
        bad = np.flatnonzero(flags & self._mask)
        if bad.size:
            from ..surveys.messages import station_label
            s = int(bad[0])
            names = [c for c in self.components if flags[s] & COMPONENT_BITS[c]]
            finite = [c for c in self.components if c not in names]
            x, y, z = self.stations[s]
            more = f" (and {bad.size - 1} more stations)" if bad.size > 1 else ""
            rest = f"; {', '.join(finite)} stay finite there" if finite else ""
            raise InvalidInputError(
                f"{station_label(s)} at ({x:.10g}, {y:.10g}, {z:.10g}) lies on an edge or corner of an active "
                f"cell, where {', '.join(names)} diverge{more}{rest}; move the station or ask for the "
                "components that stay finite")

    # The stacked matrix.
    def _choose_matrix(self, choice: str) -> str:
        from .regular.fft import available_memory, mib as _mib
        from .stations.operator import MATRIX_SHARE
        n_active = self.mesh.n_cells if self.active is None else int(np.count_nonzero(self.active))
        need = self.n_stations * len(self.components) * n_active * 8
        self._matrix_wanted = False
        if choice == "never":
            return "matrix-free (matrix='never')"
        available = available_memory()
        budget = None if available is None else (available if choice == "always" else MATRIX_SHARE * available)
        if budget is None or need > budget:
            if choice == "always":
                raise InsufficientMemoryError(
                    f"the stacked sensitivity matrix of {self.n_stations} stations x {len(self.components)} "
                    f"components over {n_active} active cells needs {_mib(need)}, more than the memory available")
            return f"matrix-free (the stacked matrix would need {_mib(need)})"
        self._matrix_wanted = True
        when = "at the first product (matrix='always')" if choice == "always" else "at the second product"
        return f"the stacked sensitivity matrix, {self.n_stations * len(self.components)} x {n_active} float64 " \
               f"({_mib(need)}), formed {when} and applied by BLAS"

    def _stacked_matrix(self, threads: int, float32: bool = False) -> np.ndarray:
        """(n_stations * nc, n_active) in the engine's order: row s*nc + q, q the q-th bit of the mask."""
        m, n, nc = self.mesh, self.n_stations, len(self.components)
        n_active = m.n_cells if self.active is None else int(np.count_nonzero(self.active))
        a = np.full((n * nc, n_active), np.nan, dtype=np.float32 if float32 else np.float64)
        pieces = max(1, min(n, threads * _RANGES_PER_THREAD))
        edges = [n * p // pieces for p in range(pieces + 1)]
        geometry, fn = self._geometry(), _ext().gf_stations_matrix
        keep = (a, self.stations, self._base._faces, self._base._active_bytes)
        codes = []

        def task(s0, s1):
            def run(_keep=keep):
                work = self._work()
                codes.append(fn(*geometry, self.stations.ctypes.data, s0, s1, self._mask, self._scale,
                                self._tensor_scale, int(float32), a[s0 * nc].ctypes.data, n_active,
                                work.ctypes.data))
            return run
        run_tasks([task(edges[p], edges[p + 1]) for p in range(pieces) if edges[p + 1] > edges[p]], threads,
                  label="matrix", progress=False)
        _engine_wrote(a, "matrix", codes)
        return a

    def _matrix_ready(self, threads) -> bool:
        self._products += 1
        if self._matrix is None and self._matrix_wanted and (self._products > 1 or self._matrix_choice == "always"):
            a = self._stacked_matrix(thread_count(threads))
            a.setflags(write=False)
            self._matrix = a
            self._cells = np.arange(self.mesh.n_cells) if self.active is None else \
                np.flatnonzero(self.active.reshape(-1))
        return self._matrix is not None

    # Products.
    def forward(self, model, *, threads: Optional[int] = None, progress: Optional[bool] = None) -> np.ndarray:
        """Data of a model (nz, ny, nx): ``data_shape`` for one component, (n_components, *data_shape) else."""
        from ..surveys import sanity
        sanity.check_model(self, model)
        flat = self._base._model(model)
        threads = thread_count(threads)
        n, nc = self.n_stations, len(self.components)
        if self._matrix_ready(threads):
            out = np.ascontiguousarray(self._matrix @ flat[self._cells]).reshape(n, nc)
        else:
            out = np.full((n, nc), np.nan)
            small = n * self._base._nodes() <= _SMALL_WORK
            pieces = 1 if small or threads == 1 else min(n, threads * _RANGES_PER_THREAD)
            edges = [n * p // pieces for p in range(pieces + 1)]
            geometry, fn = self._geometry(), _ext().gf_components_forward
            keep = (flat, out, self.stations, self._base._faces, self._base._active_bytes)
            codes = []

            def task(s0, s1):
                def run(_keep=keep):
                    work = self._work()
                    codes.append(fn(*geometry, flat.ctypes.data, self.stations.ctypes.data, s0, s1, self._mask,
                                    self._scale, self._tensor_scale, out.ctypes.data, work.ctypes.data))
                return run
            run_tasks([task(edges[p], edges[p + 1]) for p in range(pieces) if edges[p + 1] > edges[p]], threads,
                      label="forward", progress=progress, inline=small)
            _engine_wrote(out, "forward product", codes)
        return self._data_of(out)

    def _data_of(self, engine: np.ndarray) -> np.ndarray:
        """The data of values in the engine's layout ((n, nc) station-major, or flat): ``data_shape`` for
        one component, (n_components, *data_shape) else."""
        out = np.asarray(engine).reshape(self.n_stations, len(self.components))[:, list(self._rows)].T
        if len(self.components) == 1:
            return self._survey.shaped(np.ascontiguousarray(out[0]))
        return self._stack_out(np.ascontiguousarray(out))

    def restricted(self, keep, *, threads: Optional[int] = None):
        """The products over the cells ``keep`` only (:meth:`OperatorBase.restricted`): over the formed
        stacked matrix's columns of those cells where it is formed and they are few enough to pay."""
        if self._matrix is None:
            return self
        from .restricted import restrict
        return restrict(self, self._matrix, self._cells, keep, self.mesh.shape, self._data_of,
                        lambda data: self._engine_layout(self._stack_in(data)), thread_count(threads))

    def _engine_layout(self, values: Optional[np.ndarray]) -> Optional[np.ndarray]:
        """(nc, n) in the order asked -> (n, nc) station-major in the engine's bit order."""
        if values is None:
            return None
        engine = np.empty((self.n_stations, len(self.components)))
        engine[:, list(self._rows)] = values.T
        return np.ascontiguousarray(engine)

    def _transposed(self, data: Optional[np.ndarray], threads, progress, label, weights=None) -> np.ndarray:
        threads = thread_count(threads)
        m, n = self.mesh, self.n_stations
        engine, engine_w = self._engine_layout(data), self._engine_layout(weights)
        if self._matrix_ready(threads):
            out = np.zeros(m.n_cells)
            if engine is None:
                a = self._matrix if engine_w is None else self._matrix * engine_w.reshape(-1, 1)
                out[self._cells] = np.einsum("ij,ij->j", a, a)
            else:
                out[self._cells] = self._matrix.T @ engine.reshape(-1)
            return out.reshape(m.shape)
        out = np.full(m.n_cells, np.nan)
        small = n * self._base._nodes() <= _SMALL_WORK
        blocks = self._base._blocks(1 if small else threads)
        geometry, ext = self._geometry(), _ext()
        keep = (engine, engine_w, out, self.stations, self._base._faces, self._base._active_bytes)
        codes = []

        def task(block):
            def run(_keep=keep):
                work = self._work()
                if engine is None:
                    codes.append(ext.gf_components_diagonal(*geometry, self.stations.ctypes.data, n, self._mask,
                                                            _pointer(engine_w), *block, self._scale,
                                                            self._tensor_scale, out.ctypes.data, work.ctypes.data))
                else:
                    codes.append(ext.gf_components_adjoint(*geometry, self.stations.ctypes.data, n, self._mask,
                                                           engine.ctypes.data, *block, self._scale,
                                                           self._tensor_scale, out.ctypes.data, work.ctypes.data))
            return run
        run_tasks([task(b) for b in blocks], threads, label=label, progress=progress, inline=small)
        _engine_wrote(out, f"{label} product", codes)
        if not np.isfinite(out).all():
            raise InvalidInputError(f"the {label} product was refused by the engine (a value is not finite)")
        return out.reshape(m.shape)

    def adjoint(self, data, *, threads: Optional[int] = None, progress: Optional[bool] = None) -> np.ndarray:
        """A^T data, (nz, ny, nx) float64, 0 on inactive cells; data stacked as :meth:`forward` gives them."""
        return self._transposed(self._stack_in(data), threads, progress, "adjoint")

    def sensitivity_diagonal(self, *, threads: Optional[int] = None, progress: Optional[bool] = None,
                             weights=None) -> np.ndarray:
        """diag(A^T W^2 A) over the stacked components, (nz, ny, nx), 0 on inactive cells; ``weights`` (W's
        diagonal, stacked as the data; None: all 1) lets components in other units count by their noise."""
        w = None if weights is None else self._stack_in(weights)
        return self._transposed(None, threads, progress, "sensitivity", weights=w)

    def dense_matrix(self, *, limit_bytes: Optional[int] = None, threads: Optional[int] = None) -> np.ndarray:
        """The stacked A, (n_components * n_stations, n_cells) float64, rows component-major as the stacked
        data, 0 in the columns of inactive cells."""
        from .regular.fft import available_memory, mib as _mib
        m, n, nc = self.mesh, self.n_stations, len(self.components)
        need = n * nc * m.n_cells * 8 * 2
        limit = available_memory() if limit_bytes is None else limit_bytes
        if limit is not None and need > limit:
            raise InsufficientMemoryError(f"the stacked matrix of {n} stations x {nc} components over "
                                          f"{m.n_cells} cells needs {_mib(need)}, more than {_mib(limit)}")
        a = self._stacked_matrix(thread_count(threads)).reshape(n, nc, -1)[:, list(self._rows)]
        full = np.zeros((nc, n, m.n_cells))
        cells = np.arange(m.n_cells) if self.active is None else np.flatnonzero(self.active.reshape(-1))
        full[:, :, cells] = a.transpose(1, 0, 2)
        return full.reshape(nc * n, m.n_cells)

    def describe(self) -> str:
        return (f"{', '.join(self.components)} at {self.n_stations} stations over {self.mesh.nx} x {self.mesh.ny} x "
                f"{self.mesh.nz} cells: {self._matrix_why}; {describe_constant(self._g_key)}")

    def __repr__(self):
        return f"<ComponentsStationsOperator: {self.describe()}>"


# ---------------------------------------------------------------------------------------------------
# Regular meshes over their column centres.

class _FlippedTable:
    """A component's table in the FFT products' layout: ``array[i + nx - 1, j + ny - 1, k]`` the entry of
    observation minus cell (i, j), float32, layer fastest; weak-referenceable, as those products need."""

    __slots__ = ("mesh", "array", "__weakref__")

    def __init__(self, mesh, table: np.ndarray):
        self.mesh = mesh
        self.array = np.ascontiguousarray(table[::-1, ::-1, :])


class ComponentsTableOperator(_Stacked, OperatorBase):
    """The stacked operator of any components over the column centres of a regular mesh.

    One kernel table per component (``gf_components_table_part``: entry
    (i, j, k) the component of the cell at column offset (i, j) from the
    observation point, layer k, the float64 closed form rounded once to
    float). Products: each table in gz's FFT products
    (:func:`regular.fft.products_of`: float64 transforms, the compiled row
    and column steps, the same bits at every thread count), which take the
    tables odd in x (gx, gxy, gxz) or y (gy, gxy, gyz) as they are; the
    components' data stacked, their transposed products summed in order.
    Error: the table's rounding (2^-24 of each entry, so of the sum of
    |entry * model|) plus the FFT products' own, within 1e-9 of the largest
    value of the float64 dense product over the same float32 table (tested
    in test_fft_products.py for every symmetry class).
    """

    def __init__(self, mesh, survey=None, *, active=None, gravitational_constant="library", threads=None,
                 warn: bool = True):
        from ..surveys import sanity
        from ..surveys.survey import Survey
        from .regular.operator import _active
        if survey is None:
            survey = Survey.grid(mesh, mesh.height)
        if not survey.is_grid_of(mesh):
            raise InvalidInputError("a kernel table computes the grid over its mesh's column centres only")
        self._mesh = mesh
        self._survey = survey
        self._height = float(survey.grid_height)
        self._active = _active(mesh, active)
        self._g_key = constant_key(gravitational_constant)
        self._scale = _TABLE_SCALE[self._g_key] * mesh.data_factor
        self._spectra = None
        self._threads = threads
        sanity.check_operator(self, warn)

    mesh = property(lambda self: self._mesh)
    active = property(lambda self: self._active)
    survey = property(lambda self: self._survey)
    components = property(lambda self: self._survey.components)
    data_shape = property(lambda self: (self._mesh.ny, self._mesh.nx))
    model_shape = property(lambda self: self._mesh.model_shape)
    method = "fft"

    @property
    def gravitational_constant(self) -> float:
        return _constant(self._g_key)

    def table(self, component: str, threads: Optional[int] = None) -> np.ndarray:
        """The kernel table of one component, (2 nx - 1, 2 ny - 1, nz) float32: [i + nx - 1, j + ny - 1, k] the
        component of unit density in the cell at column offset (i, j) (cell minus observation), layer k."""
        m = self._mesh
        nx, ny, nz = m.nx, m.ny, m.nz
        ext = _ext()
        scale = self._scale * (1.0 if len(component) == 2 else _tensor_factor(m))
        part = np.full((2 * nx - 1, 2 * ny - 1, nz), np.nan, dtype=np.float32)
        length = int(ext.gf_components_table_work_length(nx, ny))
        if length < 0:
            raise InvalidInputError(f"a {nx} x {ny} mesh is beyond the kernel tables' range")
        threads = max(1, min(nz, thread_count(self._threads if threads is None else threads)))
        edges = [nz * p // threads for p in range(threads + 1)]
        parts = [None] * threads

        def task(p):
            def run():
                k0, k1 = edges[p], edges[p + 1]
                piece = np.full((2 * nx - 1, 2 * ny - 1, k1 - k0), np.nan, dtype=np.float32)
                work = np.empty(length)            # held by a name: an address alone does not keep it alive
                ext.gf_components_table_part(piece.ctypes.data, nx, ny, nz, float(m.dx), float(m.dy), float(m.dz),
                                             self._height, COMPONENT_BITS[component], scale, k0, k1,
                                             work.ctypes.data)
                parts[p] = piece
            return run
        run_tasks([task(p) for p in range(threads) if edges[p + 1] > edges[p]], threads, label="table",
                  progress=False)
        for p in range(threads):
            if parts[p] is not None:
                part[:, :, edges[p]:edges[p + 1]] = parts[p]
        if not np.isfinite(part).all():
            raise InvalidInputError(f"the {component} kernel table of this mesh was refused by the engine")
        return part

    def __getstate__(self):
        # the FFT products (spectra, work arrays and a lock) are not sent: remade on first use
        state = self.__dict__.copy()
        state["_spectra"] = None
        return state

    def _products(self):
        """Per component, the package's FFT products of its table (:func:`regular.fft.products_of`), the
        tables themselves not kept. Those products read ``array[i + nx - 1, j + ny - 1, k]`` as the
        entry of observation minus cell, the reverse of :meth:`table`'s offsets: each table is handed
        over flipped in x and y."""
        if self._spectra is None:
            from .regular import fft as _fft
            m, n = self._mesh, len(self.components)
            need = n * (_fft.fft_memory(m, "complex128") + _fft.work_memory(m))
            available = _fft.available_memory()
            if available is not None and need > available:
                raise InsufficientMemoryError(
                    f"the FFT products of {n} component tables of {m.nx} x {m.ny} x {m.nz} cells need "
                    f"{_fft.mib(need)}, more than the {_fft.mib(available)} available; ask for fewer components "
                    "at once")
            threads = self._count(None)
            self._spectra = [_fft.products_of(_FlippedTable(self._mesh, self.table(c, threads)), threads)
                             for c in self.components]
        return self._spectra

    def _count(self, threads) -> int:
        return thread_count(self._threads if threads is None else threads)

    def _model(self, model) -> np.ndarray:
        return self._checked_model(model)

    def forward(self, model, *, threads: Optional[int] = None, progress: Optional[bool] = None) -> np.ndarray:
        """Data (ny, nx) of one component, (n_components, ny, nx) of several; float64."""
        from ..surveys import sanity
        sanity.check_model(self, model)
        m = self._mesh
        x = self._model(model).reshape(-1)
        threads = self._count(threads)
        out = np.empty((len(self.components), m.ny, m.nx))
        for q, products in enumerate(self._products()):
            out[q] = products.forward(x, threads).reshape(m.ny, m.nx)
        return out[0] if len(self.components) == 1 else out

    def adjoint(self, data, *, threads: Optional[int] = None, progress: Optional[bool] = None) -> np.ndarray:
        """A^T data, (nz, ny, nx) float64, 0 on inactive cells; data stacked as :meth:`forward` gives them."""
        m = self._mesh
        d = self._stack_in(data).reshape(-1, m.ny * m.nx)
        if not np.isfinite(d).all():
            raise InvalidInputError("data hold a value that is not finite")
        threads = self._count(threads)
        out = np.zeros(m.n_cells)
        for q, products in enumerate(self._products()):
            out += products.adjoint(np.ascontiguousarray(d[q]), threads).reshape(-1)
        out = out.reshape(m.model_shape)
        if self._active is not None:
            out[~self._active] = 0.0
        return out

    def sensitivity_diagonal(self, *, threads: Optional[int] = None, progress: Optional[bool] = None,
                             weights=None) -> np.ndarray:
        """diag(A^T W^2 A) over the stacked components (``weights`` W's diagonal stacked as the data, None:
        all 1): without weights, for each cell the sum of the squared entries of the offsets that reach an
        observation point, by float64 2-D prefix sums; with weights, the squared tables (float32) in the
        package's FFT transposed products of the squared weights (negative roundings clipped to 0)."""
        m = self._mesh
        if weights is not None:
            from .regular import fft as _fft
            w2 = np.square(self._stack_in(weights)).reshape(-1, m.ny * m.nx)
            count = self._count(threads)
            out = np.zeros(m.n_cells)
            for q, c in enumerate(self.components):
                # the squared table (rounded once more to float) in the transposed product of the squared
                # weights; its products made for this call and dropped
                squared = _FlippedTable(m, np.square(self.table(c, count)))
                out += _fft.FFTCache(squared, count).adjoint(np.ascontiguousarray(w2[q]), count).reshape(-1)
            out = np.maximum(out.reshape(m.model_shape), 0.0)
            out = np.ascontiguousarray(out)
            if self._active is not None:
                out[~self._active] = 0.0
            return out
        out = np.zeros(m.model_shape)
        for c in self.components:
            t2 = np.square(self.table(c).astype(np.float64))   # [i + nx - 1, j + ny - 1, k]
            for k in range(m.nz):
                s = np.zeros((2 * m.nx, 2 * m.ny))
                s[1:, 1:] = t2[:, :, k].cumsum(0).cumsum(1)
                # cell (cx, cy) sees offsets i = cx - ox for ox in 0..nx-1: i + nx - 1 from cx to cx + nx - 1
                cx = np.arange(m.nx)[:, None]
                cy = np.arange(m.ny)[None, :]
                box = s[cx + m.nx, cy + m.ny] - s[cx, cy + m.ny] - s[cx + m.nx, cy] + s[cx, cy]
                out[k] += box.T
        if self._active is not None:
            out[~self._active] = 0.0
        return out

    def dense_matrix(self, *, limit_bytes: Optional[int] = None, threads: Optional[int] = None):
        """The stacked A, (n_components * nx * ny, n_cells) float64 from the tables."""
        from .regular.fft import available_memory, mib as _mib
        m = self._mesh
        nc, no = len(self.components), m.nx * m.ny
        need = nc * no * m.n_cells * 8
        limit = available_memory() if limit_bytes is None else limit_bytes
        if limit is not None and need > limit:
            raise InsufficientMemoryError(f"the stacked matrix needs {_mib(need)}, more than {_mib(limit)}")
        a = np.empty((nc, m.ny, m.nx, m.nz, m.ny, m.nx))
        oy, ox = np.arange(m.ny)[:, None, None, None], np.arange(m.nx)[None, :, None, None]
        cy, cx = np.arange(m.ny)[None, None, :, None], np.arange(m.nx)[None, None, None, :]
        for q, c in enumerate(self.components):
            t = self.table(c).astype(np.float64)
            block = t[cx - ox + m.nx - 1, cy - oy + m.ny - 1, :]   # (ny, nx, ny, nx, nz)
            a[q] = np.moveaxis(block, -1, 2)
        a = a.reshape(nc * no, m.n_cells)
        if self._active is not None:
            a[:, ~self._active.reshape(-1)] = 0.0
        return a

    def describe(self) -> str:
        return (f"{', '.join(self.components)} kernel tables of {self._mesh.nx} x {self._mesh.ny} x {self._mesh.nz} "
                f"cells, float64 FFT products; {describe_constant(self._g_key)}")

    def __repr__(self):
        return f"<ComponentsTableOperator: {self.describe()}>"


def components_operator(mesh, survey, *, active=None, gravitational_constant="library", matrix="auto",
                        stations_in_ground="compute", threads=None, table=False):
    """The operator of ``survey.components`` (other than gz alone): the tables' for a grid over a regular
    mesh's columns (``table`` True), else the stations'."""
    if table:
        return ComponentsTableOperator(mesh, survey, active=active, gravitational_constant=gravitational_constant,
                                       threads=threads)
    return ComponentsStationsOperator(mesh, survey, active=active, gravitational_constant=gravitational_constant,
                                      matrix=matrix, stations_in_ground=stations_in_ground, threads=threads)
