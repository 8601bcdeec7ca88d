"""Names as the packaging standards compare them."""

from __future__ import annotations

import re

_EXTRA_SEPARATORS = re.compile(r"[-_.]+")
# Core metadata's rule for a project name, spelt out in ASCII: case-insensitive matching
# of Unicode would take a KELVIN SIGN for a "k", and the name for another project's.
_PROJECT_NAME = re.compile(r"[A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?")


def valid_project_name(name: str) -> bool:
    """Whether ``name`` is a project name as core metadata allows it."""
    return _PROJECT_NAME.fullmatch(name) is not None


def normalize_extra(name: str) -> str:
    """An extra's name as PEP 685 compares it."""
    return _EXTRA_SEPARATORS.sub("-", name).lower()
