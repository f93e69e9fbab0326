"""The mutants of the second round (see tools/mutants.py): formats, surveys, meshes, operators, the
runtime, the issue's first table again on the rebuilt code, and the inversion's policies."""

F = ["tests/test_format_dispatch.py", "tests/test_format_table.py", "tests/test_formats.py", "tests/test_errors.py",
     "tests/test_numpy_layer.py", "tests/test_survey.py", "tests/test_active.py", "tests/test_layout.py"]
S = ["tests/test_active.py", "tests/test_sanity.py", "tests/test_survey.py", "tests/test_operators.py",
     "tests/test_interface.py", "tests/test_format_dispatch.py", "tests/test_errors.py"]
O = ["tests/test_operators.py", "tests/test_interface.py", "tests/test_survey.py", "tests/test_accurate_products.py",
     "tests/test_numpy_layer.py", "tests/test_errors.py", "tests/test_active.py"]
R = ["tests/test_atomic.py", "tests/test_formats.py", "tests/test_errors.py", "tests/test_thread_limit.py",
     "tests/test_cancel.py"]
M = ["tests/test_survey.py", "tests/test_numpy_layer.py", "tests/test_errors.py", "tests/test_interface.py",
     "tests/test_operators.py", "tests/test_format_dispatch.py"]

RG = ["tests/test_operators.py", "tests/test_accurate_products.py", "tests/test_interface.py", "tests/test_numpy_layer.py",
      "tests/test_errors.py", "tests/test_performance.py", "tests/test_survey.py", "tests/test_batches.py"]
C = ["tests/test_cancel.py", "tests/test_progress.py", "tests/test_operators.py", "tests/test_batches.py",
     "tests/test_errors.py", "tests/test_interface.py"]
I = ["tests/test_inversion_policies.py", "tests/test_inversion.py"]


def mu(id, file, old, new, tests):
    return dict(id=id, file=file, old=old, new=new, tests=tests)


MUTANTS = [
 # formats/table.py
 mu("T1", "formats/table.py", "return choose(path, kind).reader(kind)(path, **options)",
    "return (record_of(path) if record_of(path) is not None and kind in record_of(path).readers else choose(path, kind)).reader(kind)(path, **options)", F),
 mu("T2", "formats/table.py", "first = [r for r in found if r is own] + [r for r in found if r is TEXT_MODEL and r is not own]",
    "first = [r for r in found if r is TEXT_MODEL and r is not own] + [r for r in found if r is own]", F),
 mu("T3", "formats/table.py", "first = [r for r in found if r is own] + [r for r in found if r is TEXT_MODEL and r is not own]",
    "first = [r for r in found if r is own]", F),
 mu("T4", "formats/table.py", "    if own is not None and kind in own.readers:\n        return own",
    "    if False:\n        return own", F),
 mu("T5", "formats/table.py", "    s = Path(path).suffix.lower()\n    return next(", "    s = Path(path).suffix\n    return next(", F),
 # formats/_kinds.py
 mu("K1", "formats/_kinds.py", ' or head.startswith(b"\\x89HDF\\r\\n\\x1a\\n")', "", F),
 mu("K2", "formats/_kinds.py", 'return "," in first and any(c.isalpha() for c in first)', 'return "," in first and all(c.isalpha() for c in first)', F),
 mu("K3", "formats/_kinds.py", "    unit = _stated(density_unit) or UBC_DENSITY\n", "    unit = _stated(density_unit) or mesh.density_unit\n", F),
 mu("K4", "formats/_kinds.py", "values = read_model_values(path, mesh.shape, air=air, order=\"package\")\n        return ModelRead(convert_density(values, _stated(density_unit) or mesh.density_unit,",
    "values = read_model_values(path, mesh.shape, air=air, order=\"package\")\n        return ModelRead(convert_density(values, _stated(density_unit) or UBC_DENSITY,", F),
 mu("K5", "formats/_kinds.py", "if not 0 <= index < data.shape[0]:", "if not 0 <= index <= data.shape[0]:", F),
 mu("K6", "formats/_kinds.py", 'if arr.dtype.kind not in "iuf" or arr.size != mesh.n_cells:', 'if arr.dtype.kind not in "iuf":', F),
 mu("K7", "formats/_kinds.py", "    if stated is not None and stated != found.density_unit:\n", "    if False:\n", F),
 mu("K8", "formats/_kinds.py", "return write(path, mesh, model, density_unit=density_unit or UBC_DENSITY, active=active)",
    "return write(path, mesh, model, density_unit=density_unit or mesh.density_unit, active=active)", F),
 mu("K9", "formats/_kinds.py", "dtype=np.float32 if isinstance(mesh, Mesh) else np.float64)", "dtype=np.float32)", F),
 mu("K10", "formats/_kinds.py", '    if tuple(obs.components) != ("gz",):\n        raise InvalidInputError(f"{path}: a GRAV3D',
    '    if False:\n        raise InvalidInputError(f"{path}: a GRAV3D', F),
 mu("K11", "formats/_kinds.py", 'return DataRead(read_obs(path, mesh, unit=unit or "m")[0], mesh)', 'return DataRead(read_obs(path, mesh, unit=unit or "km")[0], mesh)', F),
 # formats/ubc.py
 mu("U1", "formats/ubc.py", 'and len(rows) > 1 and 3 <= len(rows[1]) <= 5:', 'and len(rows) > 1 and 4 <= len(rows[1]) <= 5:', F),
 mu("U2", "formats/ubc.py", "                if n < 1:\n", "                if n < 0:\n", F),
 # heavy: the mutant expands a 12-byte run into 16 GB of widths (run with --heavy)
 mu("U3", "formats/ubc.py", '    check_declared_size(path, "its cell widths", (sum(counts),), 8, path.stat().st_size)\n', "", F) | dict(heavy=True),
 mu("U4", "formats/ubc.py", "            if w != first:\n", "            if False:\n", F),
 mu("U5", "formats/ubc.py", 'f = {"km": 1000.0, "m": 1.0}[mesh.unit] / {"km": 1000.0, "m": 1.0}[unit]', 'f = {"km": 1000.0, "m": 1.0}[unit] / {"km": 1000.0, "m": 1.0}[mesh.unit]', F),
 mu("U6", "formats/ubc.py", "x0, y0, top = mesh.origin[0] * f, mesh.origin[1] * f, mesh.top * f", "x0, y0, top = mesh.origin[0] * f, mesh.origin[1] * f, mesh.top", F),
 mu("U7", "formats/ubc.py", "return np.ascontiguousarray(flat.reshape(ny, nx, nz).transpose(2, 0, 1))", "return np.ascontiguousarray(flat.reshape(nx, ny, nz).transpose(2, 1, 0))", F),
 mu("U8", "formats/ubc.py", "if values is not None and not np.isinf(values).any():", "if values is not None:", F),
 mu("U9", "formats/ubc.py", "    if values.size != n:\n        raise FileFormatError(path, f\"holds {values.size} values;", "    if values.size > n:\n        raise FileFormatError(path, f\"holds {values.size} values;", F),
 mu("U10", "formats/ubc.py", "        flat[(flat == float(air)) | (flat == INACTIVE)] = np.nan\n", "        flat[flat == INACTIVE] = np.nan\n", F),
 mu("U11", "formats/ubc.py", "        if not np.isfinite(flat.astype(np.float32)).all():\n", "        if False:\n", F),
 mu("U12", "formats/ubc.py", "    if active is not None:\n        air |= ~np.asarray(active, dtype=bool).reshape(mesh.shape)\n", "", F),
 mu("U13", "formats/ubc.py", "    bad = ~np.isin(flat, (1.0, 0.0, -1.0))\n", "    bad = ~np.isin(flat, (1.0, 0.0))\n", F),
 mu("U14", "formats/ubc.py", "        if count != len(rows) - 1:\n", "        if count > len(rows) - 1:\n", F),
 mu("U15", "formats/ubc.py", "        if len(tokens) != first:\n            raise FileFormatError(path, f\"{len(tokens)} numbers where the first point line", "        if False:\n            raise FileFormatError(path, f\"{len(tokens)} numbers where the first point line", F),
 mu("U16", "formats/ubc.py", "    bad = ~(sigma >= 0)\n    if bad.any():\n        k = int(np.argmax(bad.reshape(", "    bad = ~(sigma > 0)\n    if bad.any():\n        k = int(np.argmax(bad.reshape(", F),
 mu("U17", "formats/ubc.py", "          & (np.abs(fy - oy) * m.dy <= tol) & (np.abs(z - z_obs) <= tol))", "          & (np.abs(fy - oy) * m.dy <= tol))", F),
 mu("U18", "formats/ubc.py", "        if seen[i, j]:\n", "        if False:\n", F),
 mu("U19", "formats/ubc.py", "        i, j = int(oy[k]), int(ox[k])\n", "        i, j = int(ox[k]), int(oy[k])\n", F),
 mu("U20", "formats/ubc.py", "on = ((0 <= ox) & (ox < m.nx) &", "on = ((0 <= ox) & (ox <= m.nx) &", F),
 # formats/gg3d.py
 mu("G1", "formats/gg3d.py", '"xz": "gyz", "yy": "gxx", "yz": "gxz"', '"xz": "gxz", "yy": "gxx", "yz": "gyz"', F),
 mu("G2", "formats/gg3d.py", 'PACKAGE_TO_FILE = {"gyy": "xx", "gxy": "xy", "gyz": "xz", "gxx": "yy"', 'PACKAGE_TO_FILE = {"gyy": "yy", "gxy": "xy", "gyz": "xz", "gxx": "xx"', F),
 mu("G3", "formats/gg3d.py", "data, sigma = np.ascontiguousarray(values[:, 3::2]), np.ascontiguousarray(values[:, 4::2])", "sigma, data = np.ascontiguousarray(values[:, 3::2]), np.ascontiguousarray(values[:, 4::2])", F),
 mu("G4", "formats/gg3d.py", "    if count != len(rows) - 2:\n", "    if count > len(rows) - 2:\n", F),
 mu("G5", "formats/gg3d.py", "    bad = ~(sigma >= 0)\n", "    bad = ~(sigma >= -np.inf)\n", F),
 mu("G6", "formats/gg3d.py", "    if len(set(out)) != len(out):\n", "    if False:\n", F),
 mu("G7", "formats/gg3d.py", "columns.append(np.stack([data, sigma], axis=2).reshape(n, 2 * k))", "columns.append(np.hstack([data, sigma]))", F),
 # formats/_common.py
 mu("C1", "formats/_common.py", "if nbytes > max(ALWAYS_ALLOWED, MOST_PACKED * file_size):", "if nbytes > max(ALWAYS_ALLOWED, MOST_PACKED * MOST_PACKED * file_size):", F),
 mu("C2", "formats/_common.py", '**dict.fromkeys(("gal", "gals", "cm/s2", "cm s-2", "cm.s-2"), 1e3),', '**dict.fromkeys(("gal", "gals", "cm/s2", "cm s-2", "cm.s-2"), 1e-3),', F),
 mu("C3", "formats/_common.py", '**dict.fromkeys(("s-2", "1/s2", "/s2", "s^-2"), 1e9),', '**dict.fromkeys(("s-2", "1/s2", "/s2", "s^-2"), 1e-9),', F),
 mu("C4", "formats/_common.py", '.replace("**", "^").replace("^", "").split())', '.replace("**", "^").split())', F),
 mu("C5", "formats/_common.py", "return mesh.replace(dx=mesh.dx * f, dy=mesh.dy * f, dz=mesh.dz * f, height=mesh.height * f,", "return mesh.replace(dx=mesh.dx * f, dy=mesh.dy * f, dz=mesh.dz * f, height=mesh.height,", F),
 mu("C6", "formats/_common.py", "bad = ~(np.isfinite(sigma) & (sigma > 0))", "bad = ~(np.isfinite(sigma) & (sigma >= 0))", F + ["tests/test_inversion.py"]),
 mu("C7", "formats/_common.py", "    if nan and v != v:\n        return v\n", "    if v != v:\n        return v\n", F),
 mu("C8", "formats/_common.py", "    if free is not None and nbytes > free:\n", "    if False:\n", F),
 # netcdf / stations
 mu("N1", "formats/netcdf.py", "return kg_m3 / DENSITY_IN_KG_M3[mesh.density_unit]", "return DENSITY_IN_KG_M3[mesh.density_unit] / kg_m3", F),
 mu("N2", "formats/netcdf.py", "got = got * unit_factor(units, LENGTH_UNITS_IN_M) / LENGTH_IN_M[mesh.unit]", "got = got / LENGTH_IN_M[mesh.unit]", F),
 mu("N3", "formats/stations.py", "return unit_factor(units, LENGTH_UNITS_IN_M) / LENGTH_UNITS_IN_M[unit]", "return unit_factor(units, LENGTH_UNITS_IN_M)", F),
 # equivalent: netCDF4 masks the default fill value even where a variable has no fill mode
 mu("N4", "formats/stations.py", "        mask = mask | (values == fill)\n", "        mask = mask\n", F),
 mu("S1", "formats/stations.py", "return _finished(path, values[:, axes], data, sigma, tuple(components) or (\"gz\",), lines)", "return _finished(path, values[:, :3], data, sigma, tuple(components) or (\"gz\",), lines)", F),
 mu("S2", "formats/stations.py", "        bad = ~np.isfinite(values).reshape(len(values), -1).all(axis=1)\n", "        bad = np.zeros(len(values), bool)\n", F),
 mu("S3", "formats/stations.py", "    if len(set(kinds)) != len(kinds):\n", "    if False:\n", F),
 mu("S4", "formats/stations.py", 'return "mGal" if len(component) == 2 else "Eotvos"', 'return "mGal" if len(component) <= 3 else "Eotvos"', F),
 mu("S5", "formats/stations.py", "    if sigma is not None and (sigma < 0).any():\n", "    if False:\n", F),

 # surveys/active.py
 mu("A1", "surveys/active.py", "return np.isnan(values) | (values == sanity.UBC_AIR) | (values == float(air))", "return np.isnan(values) | (values == sanity.UBC_AIR)", S),
 mu("A2", "surveys/active.py", "        kept = (values == -1) & ~no_mass\n", "        kept = (values == -1)\n", S),
 mu("A3", "surveys/active.py", "        no_mass |= values == 0\n", "", S),
 mu("A4", "surveys/active.py", "    active = ~no_mass & ~kept\n", "    active = ~no_mass\n", S),
 mu("A5", "surveys/active.py", "    if not active.any():\n        raise InvalidInputError(\"no cell is left active", "    if False:\n        raise InvalidInputError(\"no cell is left active", S),
 mu("A6", "surveys/active.py", "    bad = ~np.isin(v, (1.0, 0.0, -1.0))\n", "    bad = np.isnan(v)\n", S),
 mu("A7", "surveys/active.py", "        & (z < ze[kk]) & (z > ze[kk + 1])", "        & (z <= ze[kk]) & (z > ze[kk + 1])", S),
 mu("A8", "surveys/active.py", "        strict &= active[kk, jj, ii]\n", "        pass\n", S),
 mu("A9", "surveys/active.py", "return np.where(mass.any(axis=0), ze[np.argmax(mass, axis=0)], ze[-1])", "return np.where(mass.any(axis=0), ze[np.argmax(mass, axis=0) + 1], ze[-1])", S),
 mu("A10", "surveys/active.py", "    below = over & has_mass[jj, ii] & (depth > 0)\n", "    below = over & has_mass[jj, ii] & (depth >= 0)\n", S),
 mu("A11", "surveys/active.py", "    if not arr.any():\n        raise InvalidInputError(\"active marks no cell", "    if False:\n        raise InvalidInputError(\"active marks no cell", S),
 # equivalent: a station on a layer face is on no cell's inside by either side of the search
 mu("A12", "surveys/active.py", "    k = np.searchsorted(-ze, -z, side=\"right\") - 1", "    k = np.searchsorted(-ze, -z, side=\"left\") - 1", S),
 # equivalent: below the bottom face the strict face test already fails
 mu("A13", "surveys/active.py", "    inside = (i >= 0) & (i < mesh.nx) & (j >= 0) & (j < mesh.ny) & (k >= 0) & (k < mesh.nz)", "    inside = (i >= 0) & (i < mesh.nx) & (j >= 0) & (j < mesh.ny) & (k >= 0)", S),
 # surveys/topography.py
 mu("P1", "surveys/topography.py", "        active = levels[:, None, None] < surface[None, :, :]\n", "        active = levels[:, None, None] <= surface[None, :, :]\n", S),
 mu("P2", "surveys/topography.py", "    else:\n        active = levels[:, None, None] <= surface[None, :, :]\n", "    else:\n        active = levels[:, None, None] < surface[None, :, :]\n", S),
 mu("P3", "surveys/topography.py", "return np.minimum(np.minimum(s[:-1, :-1], s[:-1, 1:]), np.minimum(s[1:, :-1], s[1:, 1:]))", "return np.minimum(np.minimum(s[:-1, :-1], s[:-1, 1:]), np.maximum(s[1:, :-1], s[1:, 1:]))", S),
 mu("P4", "surveys/topography.py", "        yy, xx = np.meshgrid(mesh.y, mesh.x, indexing=\"ij\")\n        return surface_at(points, xx, yy)", "        yy, xx = np.meshgrid(mesh.y, mesh.x, indexing=\"ij\")\n        return surface_at(points, yy, xx)", S),
 mu("P5", "surveys/topography.py", "    if len(points) >= 3:\n", "    if len(points) > 3:\n", S),
 mu("P6", "surveys/topography.py", "return np.where(np.abs(near - surface) <= slack, near, surface)", "return surface", S),
 mu("P7", "surveys/topography.py", "levels = mesh.elevations if rule == \"centre\" else mesh.elevation_edges[:-1]", "levels = mesh.elevations if rule == \"centre\" else mesh.elevation_edges[1:]", S),
 mu("P8", "surveys/topography.py", "    return points[i.min(axis=1), 2]", "    return points[np.where(i == len(points), -1, i).max(axis=1), 2]", S),
 # surveys/sanity.py
 mu("Y1", "surveys/sanity.py", "    if 0 < peak < lo:\n        if recovered:", "    if peak < lo:\n        if recovered:", S),
 mu("Y2", "surveys/sanity.py", "    if 0 < peak < lo:\n        return (f\"{what} reach only", "    if peak < lo:\n        return (f\"{what} reach only", S),
 mu("Y3", "surveys/sanity.py", "    if low >= -DENSITY_RANGE[density_unit][1]:\n", "    if low >= DENSITY_RANGE[density_unit][1]:\n", S),
 mu("Y4", "surveys/sanity.py", "    below = np.flatnonzero(z < mesh.bottom)\n", "    below = np.flatnonzero(z < mesh.top)\n", S),
 mu("Y5", "surveys/sanity.py", "    if lowest <= mesh.top + float(mesh.hz[0]):\n", "    if lowest <= mesh.top:\n", S),
 mu("Y6", "surveys/sanity.py", "    if (body & under).any():\n", "    if (body & ~under).any():\n", S),
 mu("Y7", "surveys/sanity.py", "    if points is not None and len(points):\n        p = np.asarray(points", "    if False:\n        p = np.asarray(points", S),
 mu("Y8", "surveys/sanity.py", "v.dtype.kind == \"f\" and np.any(v == UBC_AIR):", "v.dtype.kind == \"f\" and np.all(v == UBC_AIR):", S),
 mu("Y9", "surveys/sanity.py", "    if marker is not None and not markers:\n        keep &= v != marker\n", "    if marker is not None and not markers:\n        pass\n", S),
 mu("Y10", "surveys/sanity.py", "    if np.count_nonzero(v == low) < max(2, _MARKER_SHARE * np.asarray(values).size):", "    if np.count_nonzero(v == low) < 2:", S),
 # surveys/survey.py
 mu("V1", "surveys/survey.py", "    if arr.shape != (n,):\n        raise InvalidInputError(f\"uncertainty has", "    if False:\n        raise InvalidInputError(f\"uncertainty has", S),
 mu("V2", "surveys/survey.py", "        return (nx, ny) == (mesh.nx, mesh.ny) and float(mesh.top) == top \\\n", "        return (nx, ny) == (mesh.nx, mesh.ny) \\\n", S),
 mu("V3", "surveys/survey.py", "        return Survey(None, uncertainty=self._uncertainty if uncertainty is None else uncertainty,", "        return Survey(None, uncertainty=uncertainty,", S),
 mu("V4", "surveys/survey.py", "    if len(set(names)) != len(names):\n", "    if False:\n", S),
 mu("V5", "surveys/survey.py", "            and tuple(mesh.x_edges) == xe and tuple(mesh.y_edges) == ye", "            and tuple(mesh.x_edges) == xe", S),
 # meshes
 mu("M1", "meshes/tensor.py", "    bad = ~np.isfinite(faces[1:]) | ~(steps > 0)\n", "    bad = ~np.isfinite(faces[1:]) | (steps < 0)\n", M),
 mu("M2", "meshes/tensor.py", "return all(bool(np.all(h == h[0])) for h in (self._hx, self._hy, self._hz))", "return any(bool(np.all(h == h[0])) for h in (self._hx, self._hy, self._hz))", M),
 mu("M3", "meshes/tensor.py", "return Mesh(self.nx, self.ny, self.nz, float(self._hx[0]), float(self._hy[0]), float(self._hz[0]),", "return Mesh(self.nx, self.ny, self.nz, float(self._hx[0]), float(self._hx[0]), float(self._hz[0]),", M),
 mu("M4", "meshes/tensor.py", "            if abs(u - v) > tol:\n", "            if False:\n", M + F),
 # operators
 mu("O1", "operators/__init__.py", "    if mesh.is_regular and survey.is_grid_of(mesh):\n", "    if survey.is_grid_of(mesh):\n", O),
 mu("O2", "operators/__init__.py", "    if method == \"matrix\":\n        matrix = \"always\"\n", "    if False:\n        matrix = \"always\"\n", O),
 mu("O3", "operators/__init__.py", "grid = Survey.grid(regular, h, uncertainty=survey.uncertainty, components=survey.components)", "grid = Survey.grid(regular, h, components=survey.components)", O),
 mu("O4", "operators/__init__.py", "def make_operator(mesh, survey=None, *, active=None, method=\"auto\", matrix=\"auto\",", "def make_operator(mesh, survey=None, *, active=None, method=\"auto\", matrix=\"never\",", O),
 mu("O5", "operators/stations/operator.py", "budget = None if available is None else (available if choice == \"always\" else MATRIX_SHARE * available)", "budget = None if available is None else available", O),
 mu("O6", "operators/stations/operator.py", "if self._matrix is None and (self._products > 1 or self._matrix_choice == \"always\"):", "if self._matrix is None and (self._products >= 1 or self._matrix_choice == \"always\"):", O),
 mu("O7", "operators/linear.py", "        return self._apply(False, y, self.threads)", "        return self._apply(True, y, self.threads)", O),
 mu("O8", "operators/linear.py", "self._apply(forward, X[:, n], 1))", "self._apply(forward, X[:, 0], 1))", O),
 mu("O9", "operators/linear.py", "                out[:, n] = self._apply(forward, X[:, n], self.threads)", "                out[:, n] = self._apply(forward, X[:, 0], self.threads)", O),
 mu("O10", "operators/constants.py", "\"codata2010\": 6.67384e-11}", "\"codata2010\": 6.67408e-11}", O),
 mu("O11", "operators/constants.py", "if math.isfinite(g) and _PLAUSIBLE[0] <= g <= _PLAUSIBLE[1]:", "if math.isfinite(g) and _PLAUSIBLE[0] <= g:", O),
 mu("O12", "operators/constants.py", "        key = value.strip().lower()\n", "        key = value\n", O),
 mu("O13", "operators/stations/operator.py", "            active = check_active(mesh, mass & ~holding)\n", "            active = check_active(mesh, mass)\n", O),
 mu("O14", "operators/stations/operator.py", "        if self._active is not None:\n            out[~self._active] = 0.0          # air", "        if False:\n            out[~self._active] = 0.0          # air", O),
 mu("O15", "operators/stations/operator.py", "n_active = self._mesh.n_cells if self._active is None else int(np.count_nonzero(self._active))\n        need = self.n_stations * n_active * 8", "n_active = self._mesh.n_cells if self._active is None else int(np.count_nonzero(self._active))\n        need = self.n_stations * n_active * 4", O),
 mu("O16", "operators/stations/operator.py", "        if ground.size and stations_in_ground == \"refuse\":\n", "        if ground.size > 1 and stations_in_ground == \"refuse\":\n", O),
 mu("O17", "operators/linear.py", "dtype = np.float32 if getattr(op, \"method\", None) == \"float32\" else np.float64", "dtype = np.float64", O),
 # runtime/atomic.py
 mu("R1", "runtime/atomic.py", "        if identity is None or recorded.get(name) != identity:\n", "        if identity is None or name not in recorded:\n", R),
 mu("R2", "runtime/atomic.py", "    if not replace:\n        foreign = foreign_members(folder, members)", "    if False:\n        foreign = foreign_members(folder, members)", R),
 mu("R3", "runtime/atomic.py", "    if present and _read_manifest(folder).get(\"complete\", True):", "    if present and _read_manifest(folder).get(\"complete\", False):", R),
 mu("R4", "runtime/atomic.py", "        if strays:\n", "        if False:\n", R),
 mu("R5", "runtime/atomic.py", "                check_output_folder(destination, members, replace=replace)\n                _commit_set(", "                _commit_set(", R),
 mu("R6", "runtime/atomic.py", "            if replace or recorded.get(name) == _identity(stale):\n", "            if recorded.get(name) == _identity(stale):\n", R),
 mu("R7", "runtime/atomic.py", "        record = {\"written_by\": \"gravity_forward\", \"complete\": bool(complete),", "        record = {\"written_by\": \"gravity_forward\", \"complete\": True,", R),
 mu("R8", "runtime/atomic.py", "    linked = [name for name in written if (folder / name).is_symlink()]", "    linked = []", R),
 mu("R9", "runtime/atomic.py", "    os.chmod(temporary, _new_file_mode(target))\n", "", R),
 mu("R10", "runtime/atomic.py", "        os.chmod(stage / name, _new_file_mode(folder / name))\n", "", R),
 mu("R11", "runtime/atomic.py", "    if folder.st_mode & stat.S_ISVTX and folder.st_mode & stat.S_IWOTH:", "    if folder.st_mode & stat.S_ISVTX and folder.st_mode & stat.S_IWOTH and False:", R),
 mu("R12", "runtime/atomic.py", "    except BaseException:\n        with contextlib.suppress(OSError):\n            os.unlink(temporary)\n        raise\n\n\n@contextlib.contextmanager\ndef atomic_path", "    except BaseException:\n        raise\n\n\n@contextlib.contextmanager\ndef atomic_path", R),
 mu("R13", "runtime/atomic.py", "            if name in written or not (stale.is_symlink() or stale.is_file()):\n", "            if True:\n", R),
 mu("R14", "runtime/atomic.py", "    if info.st_uid != os.geteuid():\n", "    if False:\n", R),
 # runtime/threads.py
 mu("H1", "runtime/threads.py", "    if threads < 1:\n", "    if threads < 0:\n", R + O),
 mu("H2", "runtime/threads.py", "    if threads > max_threads():\n", "    if threads >= max_threads():\n", R + O),
 mu("H3", "runtime/threads.py", "    if isinstance(threads, bool) or not", "    if not", R + O),
 mu("H4", "runtime/threads.py", "    if value > max_threads():\n", "    if False:\n", R + O),

 # the table again, on the rebuilt code
 mu("F1", "operators/regular/fft.py", "            if not cells.any():\n", "            if not cells.all():\n", RG),
 mu("F2", "operators/regular/fft.py", "    scale = _TABLE_SCALE[gravitational_constant] * factor\n", "    scale = _TABLE_SCALE[gravitational_constant]\n", RG),
 mu("F3", "operators/regular/fft.py", "            if bad:\n", "            if bad > 1:\n", RG),
 mu("F4", "operators/regular/fft.py", "    return table + fft_memory(mesh, spectrum) + work_memory(mesh) > available", "    return fft_memory(mesh, spectrum) + work_memory(mesh) > available", RG),
 mu("X1", "runtime/cancel.py", "                        errors.append(exc)\n                        stop.set()\n", "                        errors.append(exc)\n", C),
 mu("X2", "runtime/cancel.py", "    if stop.is_set():  # the run this one works for stopped first\n        raise Abandoned()\n", "", C),
 mu("X3", "runtime/cancel.py", "                done += 1 if sizes is None else sizes[n]\n", "                done += 1\n", C),
 mu("X4", "runtime/cancel.py", "    if inline or (threads <= 1 and not _in_main_thread()):", "    if inline or threads <= 1:", C),
 # the table operator
 mu("TB1", "operators/regular/operator.py", "        if self._active is not None:\n            model = np.where(", "        if False:\n            model = np.where(", O),
 mu("TB2", "operators/regular/operator.py", "progress=progress, spectrum=self._spectrum), dtype=np.float64)\n        if self._active is not None:\n", "progress=progress, spectrum=self._spectrum), dtype=np.float64)\n        if False:\n", O),
 mu("TB3", "operators/regular/operator.py", "        out = self._table.sensitivity_diagonal()\n        if self._active is not None:\n", "        out = self._table.sensitivity_diagonal()\n        if False:\n", O),
 mu("TB4", "operators/regular/operator.py", "        if self._active is not None:\n            a[:, ~self._active", "        if False:\n            a[:, ~self._active", O),
 mu("TB5", "operators/regular/operator.py", "not survey.is_grid_of(mesh) or \\\n                np.float32(survey.grid_height) != mesh.single.height:", "not survey.is_grid_of(mesh):", O),
 # the stations operator's regular core
 # equivalent within the bound: the table holds stations below its top face to 1e-8 of the peak
 mu("SO1", "operators/stations/operator.py", "    if height < 0:\n        return None\n", "", O),
 mu("SO2", "operators/stations/operator.py", "np.abs(fx - ox).max() > 1e-9 or np.abs(fy - oy).max() > 1e-9", "np.abs(fx - ox).max() > 1e-3 or np.abs(fy - oy).max() > 1e-3", O),
 mu("SO3", "operators/stations/operator.py", "    if np.unique(grid_of).size != grid_of.size:\n        return None\n", "", O),
 mu("SO4", "operators/stations/operator.py", "            rest[self._core.cells] = False\n", "", O),
 # equivalent: any longest run is a regular core; the results agree within the bound
 mu("SO5", "operators/stations/operator.py", "            if k - start > best[1] - best[0]:\n", "            if k - start >= best[1] - best[0]:\n", O),
 mu("SO6", "operators/stations/operator.py", "        if choice == \"always\" and not fits:\n", "        if False:\n", O),
 mu("SO7", "operators/stations/operator.py", "    if len(stations) != cx * cy or not np.all(stations[:, 2] == stations[0, 2]):", "    if len(stations) != cx * cy:", O),
 # runtime/checks, messages
 mu("CH1", "runtime/checks.py", "    if threads < 1:\n        raise InvalidInputError(f\"threads must be at least 1", "    if threads < 0:\n        raise InvalidInputError(f\"threads must be at least 1", O + C),

 mu("I1", "inversion/beta.py", "return chi2 < self.lower if self.lowering else chi2 > self.upper", "return chi2 < self.upper if self.lowering else chi2 > self.lower", I),
 mu("I2", "inversion/beta.py", "and c[-1] > (1 - STALL_PROGRESS) * c[-STALL_COOLINGS])", "and c[-1] > (1 - STALL_PROGRESS) * c[-2])", I),
 mu("I3", "inversion/beta.py", "        return (self.below is None and len(c) >= STALL_COOLINGS", "        return (len(c) >= STALL_COOLINGS", I),
 mu("I4", "inversion/beta.py", "    margin = BRACKET_MARGIN * (hi - lo)\n", "    margin = 0.0\n", I),
 mu("I5", "inversion/beta.py", "        else:\n            self.beta *= self.cooling\n", "        else:\n            self.beta /= self.cooling\n", I),
 mu("I6", "inversion/beta.py", "        self.above = self.below = None\n        self.chi2_at_cooling = []\n", "        self.above = self.below = None\n", I),
 mu("I7", "inversion/irls.py", "return all(self.eps[t] <= self.floor * self.first[t] * (1 + FLOOR_ROUNDING) for t in self.eps)", "return any(self.eps[t] <= self.floor * self.first[t] * (1 + FLOOR_ROUNDING) for t in self.eps)", I),
 mu("I8", "inversion/irls.py", "            self.eps[t] = max(self.eps[t] / self.cooling, self.floor * self.first[t])", "            self.eps[t] = self.eps[t] / self.cooling", I),
 mu("I9", "inversion/irls.py", "        return at_floor and reached and change < self.tolerance", "        return at_floor and change < self.tolerance", I),
 mu("I10", "inversion/solver.py", "held = ((m <= self.lower) & (g > 0)) | ((m >= self.upper) & (g < 0))", "held = ((m <= self.lower) & (g < 0)) | ((m >= self.upper) & (g < 0))", I),
 # left: a weaker line-search rule changes the path, every accepted step still lowers phi
 mu("I11", "inversion/solver.py", "if phi_t <= phi + ARMIJO * _dot(g, m_t - s.m) and phi_t < phi:", "if phi_t <= phi - ARMIJO * _dot(g, m_t - s.m) and phi_t < phi:", I),
 mu("I12", "inversion/solver.py", "if np.all(diag[free] > 0) else mask", "if np.any(diag[free] > 0) else mask", I),
 mu("I13", "inversion/solver.py", "        m_t = np.clip(s.m + t * p, box.lower, box.upper)\n", "        m_t = s.m + t * p\n", I),
 mu("I14", "inversion/regularisation.py", "self._faces.append((a, axis, f2, f2 > 0))", "self._faces.append((a, axis, f2, np.ones_like(f2, dtype=bool)))", I),
 mu("I15", "inversion/irls.py", "        if p >= 2:\n            continue\n", "        if p > 2:\n            continue\n", I),
 mu("I16", "inversion/weights.py", "    return w / top if top > 0 else w", "    return w", I),
]
