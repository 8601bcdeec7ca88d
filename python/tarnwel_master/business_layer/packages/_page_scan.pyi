from collections.abc import Callable

from tarnwel_master.business_layer.packages.page_files import Entry

def scan(
    body: bytes,
    keep: Callable[[str, str | None], object] | None,
    plain: bool,
    join: Callable[[str], str],
    check: Callable[[str, int], None],
    /,
) -> list[Entry] | None: ...
