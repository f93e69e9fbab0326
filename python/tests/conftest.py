"""Shared fixtures: the package from this tree, small meshes, headless plots."""

import os
import signal
import sys
from pathlib import Path

import numpy as np
import pytest

PYTHON_DIR = Path(__file__).resolve().parents[1]
if str(PYTHON_DIR) not in sys.path:
    sys.path.insert(0, str(PYTHON_DIR))
os.environ.setdefault("MPLBACKEND", "Agg")

import gravity_forward as gf  # noqa: E402


def thread_counts(*counts):
    """``counts`` capped at the most threads a call takes on this machine (4 per usable core), each once:
    the same-bits tests ask for 15 or 16, which a 2-core machine refuses."""
    from gravity_forward.runtime.threads import max_threads
    return tuple(sorted({min(c, max_threads()) for c in counts}))


def bits(a):
    """The bit patterns of float32 values, for exact comparisons (NaN included)."""
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


@pytest.fixture(scope="session")
def mesh():
    """Small and unequal along every axis, so that a mixed-up order shows."""
    return gf.Mesh(5, 4, 3, dx=0.1, dy=0.2, dz=0.15, height=0.05)


@pytest.fixture(scope="session")
def table(mesh):
    """The formula kernel's table: the library's bits, which the tests compare to."""
    return gf.KernelTable(mesh, kernel="formula")


@pytest.fixture(scope="session")
def model(mesh):
    rng = np.random.default_rng(5)
    return rng.normal(0.0, 300.0, mesh.model_shape).astype(np.float32)


@pytest.fixture
def ctrl_c():
    """SIGINT raises KeyboardInterrupt during the test, and child processes start with it at its default.

    A suite started with SIGINT ignored (a background job of a script, ``trap '' INT``)
    would otherwise keep it ignored: ``_thread.interrupt_main`` and a SIGINT
    sent to the process would then do nothing, and children exec'd from here
    would inherit the ignore (a caught signal, unlike an ignored one, is reset
    to its default across exec).
    """
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def subprocess_env():
    """Environment for running the package in a child interpreter."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(PYTHON_DIR) + os.pathsep + env.get("PYTHONPATH", "")
    env["MPLBACKEND"] = "Agg"
    # The child may run in another folder: pass the library in use by its full path.
    env[gf.ENV_VAR] = str(gf.library_path())
    return env


def _importable(*names):
    import importlib
    import warnings
    try:
        with warnings.catch_warnings():  # netCDF4 warns at import about numpy's object sizes
            warnings.simplefilter("ignore")
            for name in names:
                importlib.import_module(name)
    except ImportError:
        return False
    return True


needs_netcdf = pytest.mark.skipif(not _importable("xarray", "netCDF4"), reason="needs python3-xarray and "
                                  "python3-netcdf4")
needs_vtk = pytest.mark.skipif(not _importable("vtkmodules.vtkIOXML"), reason="needs python3-vtk9")


def run_cli(argv, capsys):
    """The command line run in this process on ``argv``: (exit status, stdout, stderr)."""
    from gravity_forward import cli
    try:
        code = cli.main([str(a) for a in argv])
    except SystemExit as exc:  # argparse
        code = exc.code
    out, err = capsys.readouterr()
    return code, out, err
