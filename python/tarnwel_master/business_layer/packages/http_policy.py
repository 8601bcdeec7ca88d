"""What HTTP access may do and when it gives up: its options, which answers are retried
or followed, where a redirect may lead, and the time one request may take."""

from __future__ import annotations

import asyncio
import contextlib
import re
import time
import urllib.parse
from collections.abc import Iterator
from dataclasses import dataclass, fields
from typing import TYPE_CHECKING

from tarnwel_master.business_layer.packages.errors import Bound, PackageIndexError
from tarnwel_master.settings_schema import default, value

if TYPE_CHECKING:
    from tarnwel_master.business_layer.packages.http_wire import Response
    from tarnwel_master.settings_schema import SettingsSource

RETRY_STATUSES = frozenset({429, 500, 502, 503, 504})
REDIRECT_STATUSES = frozenset({301, 302, 303, 307, 308})
# The answer at the end of one of these is another URL's, for now only.
TEMPORARY_REDIRECTS = frozenset({302, 303, 307})
_DIGITS = re.compile(r"[0-9]{1,12}")


@dataclass
class HttpOptions:
    """The settings of HTTP access, with the settings' own defaults."""

    connect_timeout: float = default("connect_timeout")
    read_timeout: float = default("read_timeout")
    retries: int = default("retries")
    backoff: float = default("backoff")
    max_retry_wait: float = default("max_retry_wait")
    max_per_host: int = default("max_per_host")
    max_page_bytes: int = default("max_page_bytes")
    max_file_bytes: int = default("max_file_bytes")
    request_timeout: float = default("request_timeout")
    min_rate: float = default("min_rate")
    min_rate_after: float = default("min_rate_after")
    max_redirects: int = default("max_redirects")
    trust_env: bool = default("trust_env")

    @property
    def page_bound(self) -> Bound:
        return Bound(self.max_page_bytes, "max-page-bytes")

    @property
    def file_bound(self) -> Bound:
        """On a file's bytes as fetched: all of it, or the ranges read of it."""
        return Bound(self.max_file_bytes, "max-file-bytes")

    @classmethod
    def from_settings(cls, settings: SettingsSource) -> HttpOptions:
        """The options from settings (already checked by the settings manager)."""
        return cls(**{field.name: value(settings, field.name) for field in fields(cls)})


# Timers may fire this much before the measured time reaches them.
CLOCK_SLACK = 1e-3


class Budget:
    """The whole-request time of one attempt, spent by every hop of it."""

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds
        self.spent = 0.0

    def left(self) -> float:
        return self.seconds - self.spent

    @contextlib.contextmanager
    def counting(self) -> Iterator[None]:
        start = time.monotonic()
        try:
            yield
        finally:
            self.spent += time.monotonic() - start


def retry_after(value: str | None) -> float | None:
    """Seconds a Retry-After header asks for; None when it says nothing usable."""
    if not value:
        return None
    value = value.strip()
    if _DIGITS.fullmatch(value):
        return float(value)
    import email.utils

    try:
        when = email.utils.parsedate_to_datetime(value)
        return max(0.0, when.timestamp() - time.time())
    except (TypeError, ValueError, OverflowError, IndexError):
        return None


@dataclass
class Trail:
    """What the hops of one request did that the cache must know of."""

    credentialed: bool = False  # a hop carried a login
    moved: bool = False  # a hop was a temporary redirect


class TooManyRedirects(PackageIndexError):
    """More hops than ``max-redirects``; for a range request, a reason to read the whole
    file instead."""


def redirect_target(current: str, resp: Response) -> str:
    """Where a redirect points, refused unless it is a plain http(s) URL."""
    location = resp.headers.get("Location")
    if not location:
        raise PackageIndexError(current, f"HTTP {resp.status} redirect without a Location header")
    target = urllib.parse.urljoin(current, location)
    scheme = urllib.parse.urlsplit(target).scheme
    if scheme not in ("http", "https"):
        raise PackageIndexError(current, f"redirect to a {scheme or 'relative'} URL refused")
    if scheme == "http" and urllib.parse.urlsplit(current).scheme == "https":
        raise PackageIndexError(current, "redirect from https to http refused")
    return target


def describe_failure(exc: BaseException, options: HttpOptions) -> str:
    if isinstance(exc, asyncio.TimeoutError):
        return (
            f"timed out (settings connect-timeout {options.connect_timeout:g}s, "
            f"read-timeout {options.read_timeout:g}s, request-timeout {options.request_timeout:g}s)"
        )
    return f"connection failed: {exc}"
