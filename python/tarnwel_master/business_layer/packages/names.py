"""Names as the packaging standards compare them."""

from __future__ import annotations

import re

_EXTRA_SEPARATORS = re.compile(r"[-_.]+")


def normalize_extra(name: str) -> str:
    """An extra's name as PEP 685 compares it."""
    return _EXTRA_SEPARATORS.sub("-", name).lower()
