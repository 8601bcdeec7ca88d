"""The errors of indexes and of distribution files."""

from __future__ import annotations

from tarnwel_master.display import redact, shown

_URL_LIMIT = 300


class PackageIndexError(Exception):
    """An index answered badly or not at all; the message names the URL and the fault."""

    def __init__(self, url: str, problem: str) -> None:
        url = shown(redact(url), _URL_LIMIT)
        problem = shown(problem)
        super().__init__(f"{url}: {problem}")
        self.url = url
        self.problem = problem


class DistributionError(Exception):
    """A distribution file or its metadata cannot be used."""


class BoundExceeded(DistributionError):
    """A file is over one of the bounds: reading it another way would be refused as well."""


class NotStaticError(DistributionError):
    """The dependencies are not declared statically, and building is never done."""
