"""Loading the library: where it is found, its prototypes and the probe."""

import ctypes
import os

import numpy as np
import pytest

import gravity_forward as gf
from gravity_forward import _lib, exports


@pytest.mark.parametrize("value, doubled", [
    (21, 42), (0, 0), (-5, -10), (1073741823, 2147483646), (1073741824, -2147483648),
    (2147483647, -2), (-1073741824, -2147483648), (-1073741825, 2147483646), (-2147483648, 0),
])
def test_probe_passes_ints_both_ways_and_wraps(value, doubled):
    assert exports.test_function(value) == doubled


def test_every_export_has_its_exact_prototype():
    lib = _lib.lib()
    for name, (restype, argtypes) in _lib.PROTOTYPES.items():
        fn = getattr(lib, name)
        assert fn.restype is restype and list(fn.argtypes) == list(argtypes), name
        assert ctypes.c_double not in fn.argtypes and fn.restype is not ctypes.c_double
    assert lib.gbox5_va.argtypes[:6] == [ctypes.c_int32] * 6
    assert lib.gbox5_va.argtypes[6:] == [ctypes.c_float] * 4


def test_floats_cross_as_single_precision():
    # Response of a unit cell straight below a point at height 1.
    assert exports.gbox5_va(0, 0, 0, 1, 1, 1, 1.0, 1.0, 1.0, 1.0) == pytest.approx(0.00292535, rel=1e-5)
    # 0.1 is rounded to single precision on the way in.
    a = exports.gbox1(0.1, 0.0, 0.0, 1.0, 1.0, 1.0)
    b = exports.gbox1(float(np.float32(0.1)), 0.0, 0.0, 1.0, 1.0, 1.0)
    assert np.float32(a).view(np.uint32) == np.float32(b).view(np.uint32)


def test_found_through_the_package_setting_as_file_or_folder(monkeypatch):
    real = _lib.library_path()
    for setting in (real, real.parent):
        monkeypatch.setenv(gf.ENV_VAR, str(setting))
        assert _lib.find_library().resolve() == real


def test_a_setting_that_points_nowhere_is_an_error_listing_where_it_looked(monkeypatch, tmp_path):
    missing = tmp_path / "nothing-here.so"
    monkeypatch.setenv(gf.ENV_VAR, str(missing))
    with pytest.raises(gf.LibraryNotFoundError) as err:
        _lib.find_library()
    text = str(err.value)
    assert str(missing) in text
    assert "'cmake -S . -B build -G Ninja && cmake --build build'" in text
    assert f"set {gf.ENV_VAR} to the path" in text


def test_without_a_setting_the_search_lists_beside_package_and_build(monkeypatch, tmp_path):
    monkeypatch.delenv(gf.ENV_VAR, raising=False)
    monkeypatch.setattr(_lib, "_PACKAGE_DIR", tmp_path / "pkg")
    monkeypatch.setattr(_lib, "_PROJECT_DIR", tmp_path / "project")
    with pytest.raises(gf.LibraryNotFoundError) as err:
        _lib.find_library()
    text = str(err.value)
    assert "beside the package" in text and str(tmp_path / "project" / "build") in text


def test_a_file_that_is_not_the_library_is_refused_and_the_loaded_one_kept(tmp_path):
    before = _lib.library_path()
    fake = tmp_path / "libgravity_forward.so"
    fake.write_text("not a shared object\n")
    with pytest.raises(gf.LibraryError, match="cannot load"):
        gf.load_library(fake)
    # A real shared library without the exports: the C mathematical library.
    libm_path = next((p for p in ("/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6")
                      if os.path.exists(p)), None)
    if libm_path:
        with pytest.raises(gf.LibraryError, match="lacks gbox1"):
            gf.load_library(libm_path)
    assert _lib.library_path() == before
    assert exports.test_function(21) == 42


def test_second_library_found_by_its_setting_or_beside_the_first(monkeypatch, tmp_path):
    ext = _lib.ext_lib()
    fn = ext.gf_accurate_table
    assert fn.restype is None and list(fn.argtypes) == list(_lib.EXT_PROTOTYPES["gf_accurate_table"][1])
    real = _lib.find_ext_library().resolve()
    assert real.parent == _lib.library_path().parent
    for setting in (real, real.parent):
        monkeypatch.setenv(_lib.EXT_ENV_VAR, str(setting))
        assert _lib.find_ext_library().resolve() == real
    monkeypatch.delenv(_lib.EXT_ENV_VAR)
    assert _lib.find_ext_library().resolve() == real
    monkeypatch.setenv(_lib.EXT_ENV_VAR, str(tmp_path / "nothing.so"))
    with pytest.raises(gf.LibraryNotFoundError, match=_lib.EXT_ENV_VAR):
        _lib.find_ext_library()
