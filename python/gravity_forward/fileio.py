"""Where the numpy, CSV and text readers and writers were first: they live in
:mod:`gravity_forward.formats.arrays` now, reached through the format table."""

from .formats.arrays import (DATA_SUFFIXES, _load_npy, load_npy, read_data, read_model,  # noqa: F401
                             write_array, write_data, write_table)

__all__ = ["DATA_SUFFIXES", "load_npy", "read_data", "read_model", "write_array", "write_data", "write_table"]
