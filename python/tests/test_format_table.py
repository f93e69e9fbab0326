"""The one format table: every suffix once, every reader and writer a function, the lists derived from it."""

import pytest

from gravity_forward import fileio, formats
from gravity_forward.formats import table
from gravity_forward.survey import stations


def test_every_suffix_has_one_record_whose_functions_exist():
    seen = [s for r in table.FORMATS for s in r.suffixes] + list(table.TEXT_MODEL.suffixes)
    assert len(seen) == len(set(seen))
    for record in table.FORMATS + (table.TEXT_MODEL,):
        assert set(record.readers) | set(record.writers) <= record.holds
        for what in record.readers:
            assert callable(record.reader(what)), (record.suffixes, what)
        for what in record.writers:
            assert callable(record.writer(what)), (record.suffixes, what)


@pytest.mark.parametrize("name, derived, want", [
    ("mesh", formats.MESH_SUFFIXES, (".msh", ".mesh", ".nc", ".vtr", ".vti")),
    ("model", formats.MODEL_SUFFIXES, (".npy", ".nc", ".den", ".mod", ".vtr", ".vti", ".txt")),
    ("data", formats.DATA_SUFFIXES, (".npy", ".csv", ".nc", ".obs", ".dat", ".grv", ".loc", ".pre", ".topo")),
    ("stations", stations.STATION_SUFFIXES, (".npy", ".csv", ".nc", ".obs", ".dat", ".grv", ".loc", ".pre",
                                             ".topo", ".gg")),
    ("fileio data", fileio.DATA_SUFFIXES, (".npy", ".csv")),
])
def test_the_suffix_lists_come_from_the_table(name, derived, want):
    assert derived == want, name


def test_carriers_and_text_models():
    assert table.record_of("a.NC").carries_mesh and table.record_of("a.obs").carries_stations
    assert not table.record_of("a.msh").carries_stations
    assert formats.is_text_model("model.dat") and not formats.is_text_model("model.den")
    assert table.suffixes("mesh", carries_mesh=True) == (".nc", ".vtr", ".vti")
