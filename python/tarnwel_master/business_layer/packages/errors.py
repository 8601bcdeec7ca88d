"""The errors of indexes and of distribution files, and the bounds that refuse."""

from __future__ import annotations

from dataclasses import dataclass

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


class RequiresPythonError(LookupError):
    """A release chosen before its Requires-Python was known excludes the target."""


def beyond_limit(what: str, limit: str, setting: str) -> str:
    """A refusal by a bound: what was refused, the bound, and the setting that gives it,
    so that the user knows what to raise."""
    return f"{what} exceeds the limit of {limit} (setting {setting})"


@dataclass(frozen=True)
class Bound:
    """A bound on the bytes of one body or file, and the setting that gives it."""

    most: int
    setting: str  # as a settings file spells it

    def refusal(self, url: str, what: str = "body") -> PackageIndexError:
        return PackageIndexError(url, beyond_limit(what, f"{self.most} bytes", self.setting))

    def check(self, url: str, size: int) -> None:
        if size > self.most:
            raise self.refusal(url, f"body of {size} bytes")
