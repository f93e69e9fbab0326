"""``info``: where the libraries are and whether they pass the probe."""

from __future__ import annotations

from ..errors import LibraryError
from .requests import InfoRequest


def cmd_info(req: InfoRequest) -> int:
    from ..runtime.library import find_ext_library, library_path
    print(f"library: {library_path()} (probe passed)")
    try:
        print(f"accurate kernel library: {find_ext_library()}")
    except LibraryError as exc:
        print(f"accurate kernel library: not found ({exc})")
    return 0
