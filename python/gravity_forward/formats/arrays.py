"""Reading models and data from files, writing data and kernel tables.

Models: ``.npy`` shaped (nz, ny, nx) or flat (nx*ny*nz,) for one model,
(m, nz, ny, nx) or (m, nx*ny*nz) for a batch; or text, with the values in
cell index order, one per line or separated by white space (one model), or
one model per line (a batch). Lines starting with ``#`` are comments.

Data: ``.npy`` shaped (ny, nx), or (m, ny, nx) for a batch; or ``.csv``
with a header and the columns observation, x, y, value (value_0, value_1,
... for a batch), one row per observation point in observation index order.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Tuple

import numpy as np

from ..runtime import checks as chk
from .._atomic import atomic_output
from ..meshes import Mesh
from ..operators.regular.table import KernelTable, model_array
from ..errors import InvalidInputError
from ._common import open_input, read_text, suffix_of as _suffix

# The data (and kernel table) formats this module reads and writes.
DATA_SUFFIXES = (".npy", ".csv")


def _npy_values_fit(path: Path) -> None:
    """Refuse a .npy file whose header declares more values than the file holds, before numpy
    allocates the array it declares (a 200-byte file may declare 40000 x 40000)."""
    fmt = np.lib.format
    try:
        with open_input(path, "a .npy file") as f:
            version = fmt.read_magic(f)
            read_header = fmt.read_array_header_1_0 if version == (1, 0) else fmt.read_array_header_2_0
            shape, _, dtype = read_header(f)
            start = f.tell()
            size = os.fstat(f.fileno()).st_size
    except (OSError, ValueError, EOFError) as exc:
        if isinstance(exc, InvalidInputError):
            raise
        return  # np.load reports the file that cannot be read
    if dtype.hasobject:
        return
    declared = int(np.prod(shape, dtype=np.float64)) * dtype.itemsize if shape else dtype.itemsize
    if declared > size - start:
        raise InvalidInputError(f"{path}: its header declares an array of shape {chk.shape_text(shape)} "
                                f"({declared} bytes) but the file holds {size - start} bytes of values; "
                                "the file is cut short or damaged")


def load_npy(path) -> np.ndarray:
    """A .npy array (no pickles), its declared size checked against the file before numpy allocates it."""
    path = Path(path)
    try:
        _npy_values_fit(path)
        with open_input(path, "a .npy file") as f:
            return np.load(f, allow_pickle=False)
    except FileNotFoundError:
        raise InvalidInputError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise InvalidInputError(f"{path}: is a directory, expected a .npy file") from None
    except (ValueError, OSError, EOFError) as exc:
        if isinstance(exc, InvalidInputError):
            raise
        raise InvalidInputError(f"{path}: not a readable .npy array file ({exc})") from None


_load_npy = load_npy


def _read_text(path: Path) -> str:
    return read_text(path, "numbers as text, or a .npy file")


def _parse_numbers(path: Path, text: str):
    lines = []
    for number, line in enumerate(text.splitlines(), start=1):
        body = line.split("#", 1)[0].replace(",", " ").split()
        if not body:
            continue
        values = []
        for token in body:
            try:
                values.append(float(token))
            except ValueError:
                raise InvalidInputError(f"{path}, line {number}: '{token}' is not a number") from None
        lines.append(values)
    return lines


def read_model(path, mesh: Mesh) -> Tuple[np.ndarray, bool]:
    """Read a model or a batch of models; returns (float32 array, is_batch).

    A single model comes back shaped (nz, ny, nx), a batch (m, nz, ny, nx).
    """
    path = Path(path)
    n = mesh.n_cells
    where = f"{path}"
    if path.suffix.lower() == ".npy":
        arr = _load_npy(path)
        if arr.ndim in (1, 3):
            batch = False
        elif arr.ndim in (2, 4):
            batch = True
        else:
            raise InvalidInputError(
                f"{where}: model array has shape {chk.shape_text(arr.shape)}; expected "
                f"({mesh.nz}, {mesh.ny}, {mesh.nx}) or ({n},), or a batch (m, {mesh.nz}, {mesh.ny}, {mesh.nx}) "
                f"or (m, {n})")
        try:
            arr = model_array(mesh, arr, batch=batch)
        except InvalidInputError as exc:
            raise InvalidInputError(f"{where}: {exc}") from None
    else:
        lines = _parse_numbers(path, _read_text(path))
        total = sum(len(v) for v in lines)
        if total == 0:
            raise InvalidInputError(f"{where}: no numbers found; expected {n} model values "
                                    f"for the {mesh.nx} x {mesh.ny} x {mesh.nz} mesh")
        if total == n:
            batch, values = False, [x for v in lines for x in v]
        elif len(lines) > 1 and all(len(v) == n for v in lines):
            batch, values = True, lines
        else:
            raise InvalidInputError(
                f"{where}: found {total} values on {len(lines)} line(s); expected {n} values "
                f"(nx*ny*nz for the {mesh.nx} x {mesh.ny} x {mesh.nz} mesh) in cell index order, "
                f"or a batch of lines of {n} values each")
        try:
            arr = chk.float32_array("model", np.array(values, dtype=np.float64))
        except InvalidInputError as exc:
            raise InvalidInputError(f"{where}: {exc}") from None
    shape = ((-1,) if batch else ()) + mesh.model_shape
    return arr.reshape(shape), batch


def _csv_rows(mesh: Mesh):
    """x and y of every observation point, in observation index order."""
    return np.tile(mesh.x, mesh.ny), np.repeat(mesh.y, mesh.nx)


def write_data(path, mesh: Mesh, data: np.ndarray) -> Path:
    """Write data (ny, nx) or a batch (m, ny, nx) as .npy or .csv."""
    path = Path(path)
    suffix = _suffix(path, DATA_SUFFIXES, "data")
    data = np.asarray(data, dtype=np.float32)
    batch = data.ndim == 3
    _make_parent(path)
    try:
        if suffix == ".npy":
            write_array(path, data)
        else:
            flat = data.reshape(-1, mesh.n_observations) if batch else data.reshape(1, -1)
            xs, ys = _csv_rows(mesh)
            names = [f"value_{n}" for n in range(flat.shape[0])] if batch else ["value"]
            with atomic_output(path, "w") as f:
                f.write(",".join(["observation", "x", "y"] + names) + "\n")
                for row in range(mesh.n_observations):
                    vals = ",".join(f"{float(v):.9g}" for v in flat[:, row])
                    f.write(f"{row},{xs[row]:.9g},{ys[row]:.9g},{vals}\n")
    except OSError as exc:
        raise InvalidInputError(f"{path}: cannot be written ({exc.strerror or exc})") from None
    return path


# A CSV's x and y may differ from the mesh's column centres by rounding (nine
# digits, single or double precision cell sizes), never by this share of a cell.
_CSV_COORDINATE_TOLERANCE = 0.01


def _refuse_a_model(path: Path, arr: np.ndarray, mesh: Mesh) -> None:
    """A model (or a batch of models) where data were expected: say so."""
    m = mesh
    if arr.ndim == 3 and arr.shape == m.model_shape:
        raise InvalidInputError(
            f"{path}: holds an array shaped like a model of this mesh, (nz, ny, nx) = "
            f"{chk.shape_text(arr.shape)}, not data (ny, nx) = ({m.ny}, {m.nx}); give a model with --model. "
            f"If it is a batch of {m.nz} data sets, choose one with --index")
    if (arr.ndim == 1 and arr.size == m.n_cells and m.nz > 1) or (arr.ndim == 4 and arr.shape[1:] == m.model_shape):
        what = "a model" if arr.ndim == 1 else "a batch of models"
        raise InvalidInputError(f"{path}: holds {what} of this mesh, shape {chk.shape_text(arr.shape)}, "
                                f"not data (ny, nx) = ({m.ny}, {m.nx}); give a model with --model")


def read_data(path, mesh: Mesh, index=None) -> np.ndarray:
    """Read data for ``mesh`` from .npy or .csv. Returns (ny, nx).

    Of a batch, data set ``index`` (default 0) is taken. A .npy array shaped
    like a model of the mesh (nz, ny, nx) is refused as a model unless
    ``index`` is given, which reads it as a batch of nz data sets. The x and y
    columns of a .csv must be the mesh's column centres.
    """
    path = Path(path)
    suffix = _suffix(path, DATA_SUFFIXES, "data")
    n = mesh.n_observations
    given = index is not None
    index = 0 if index is None else index
    if suffix == ".npy":
        arr = _load_npy(path)
        if arr.dtype.kind not in "iuf":
            raise InvalidInputError(f"{path}: data must be real numbers, got dtype {arr.dtype}")
        if not given or arr.ndim != 3:
            _refuse_a_model(path, arr, mesh)
        if arr.ndim == 3 or (arr.ndim == 2 and arr.shape[1] == n and arr.shape != mesh.data_shape):
            if not 0 <= index < arr.shape[0]:
                raise InvalidInputError(f"{path}: holds a batch of {arr.shape[0]} data sets; "
                                        f"--index must lie in 0..{arr.shape[0] - 1}, got {index}")
            arr = arr[index]
        elif index != 0:
            raise InvalidInputError(f"{path}: holds one data set; --index must be 0, got {index}")
        if arr.size != n or arr.ndim not in (1, 2) or (arr.ndim == 2 and arr.shape != mesh.data_shape):
            raise InvalidInputError(f"{path}: data array has shape {chk.shape_text(arr.shape)}; expected "
                                    f"({mesh.ny}, {mesh.nx}) or ({n},) for the {mesh.nx} x {mesh.ny} mesh")
        return np.asarray(arr, dtype=np.float64).reshape(mesh.data_shape)
    text = _read_text(path).splitlines()
    if not text:
        raise InvalidInputError(f"{path}: empty file; expected a header and {n} rows")
    header = [h.strip() for h in text[0].split(",")]
    if header[:3] != ["observation", "x", "y"] or len(header) < 4:
        raise InvalidInputError(f"{path}: header is '{text[0].strip()}'; expected 'observation,x,y,value' "
                                "(or value_0, value_1, ... for a batch)")
    columns = len(header) - 3
    if not 0 <= index < columns:
        raise InvalidInputError(f"{path}: has {columns} value column(s); --index must lie in "
                                f"0..{columns - 1}, got {index}")
    rows = [line for line in text[1:] if line.strip()]
    if len(rows) != n:
        raise InvalidInputError(f"{path}: has {len(rows)} data rows; expected {n} "
                                f"(one per observation point of the {mesh.nx} x {mesh.ny} mesh)")
    out = np.empty(n)
    seen = np.zeros(n, dtype=bool)
    xs, ys = _csv_rows(mesh)
    tol_x, tol_y = _CSV_COORDINATE_TOLERANCE * mesh.dx, _CSV_COORDINATE_TOLERANCE * mesh.dy
    for number, line in enumerate(rows, start=2):
        cells = line.split(",")
        if len(cells) != len(header):
            raise InvalidInputError(f"{path}, line {number}: {len(cells)} columns; expected {len(header)}")
        try:
            row, x, y, value = int(cells[0]), float(cells[1]), float(cells[2]), float(cells[3 + index])
        except ValueError:
            raise InvalidInputError(f"{path}, line {number}: expected an observation index and numbers, "
                                    f"got '{line.strip()}'") from None
        if not 0 <= row < n:
            raise InvalidInputError(f"{path}, line {number}: observation index {row} outside 0..{n - 1}")
        if seen[row]:
            raise InvalidInputError(f"{path}, line {number}: observation index {row} appears a second time")
        if not (abs(x - xs[row]) <= tol_x and abs(y - ys[row]) <= tol_y):
            raise InvalidInputError(
                f"{path}, line {number}: observation {row} is at x = {x:g}, y = {y:g}, but on the mesh given "
                f"({mesh.describe()}) it is the point over column ({row % mesh.nx}, {row // mesh.nx}) at "
                f"x = {xs[row]:g}, y = {ys[row]:g}; the file was written for another mesh")
        seen[row] = True
        out[row] = value
    return out.reshape(mesh.data_shape)


def write_table(path, table: KernelTable) -> Path:
    """Write a kernel table as .npy (shape (2nx-1, 2ny-1, nz)) or .csv (index, i, j, k, value)."""
    path = Path(path)
    suffix = _suffix(path, DATA_SUFFIXES, "table")
    m = table.mesh
    _make_parent(path)
    try:
        if suffix == ".npy":
            write_array(path, table.array)
        else:
            with atomic_output(path, "w") as f:
                f.write("index,i,j,k,value\n")
                index = 0
                for i in range(1 - m.nx, m.nx):
                    for j in range(1 - m.ny, m.ny):
                        for k in range(m.nz):
                            f.write(f"{index},{i},{j},{k},{float(table.flat[index]):.9g}\n")
                            index += 1
    except OSError as exc:
        raise InvalidInputError(f"{path}: cannot be written ({exc.strerror or exc})") from None
    return path


def write_array(path, array: np.ndarray) -> Path:
    """Write one array as a .npy file at exactly ``path`` (whatever its suffix), atomically."""
    path = Path(path)
    _make_parent(path)
    try:
        with atomic_output(path) as f:
            np.save(f, np.asarray(array), allow_pickle=False)
    except OSError as exc:
        raise InvalidInputError(f"{path}: cannot be written ({exc.strerror or exc})") from None
    return path


def _make_parent(path: Path) -> None:
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise InvalidInputError(f"{path.parent}: cannot create the folder ({exc.strerror or exc})") from None

