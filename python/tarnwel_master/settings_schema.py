"""Every setting once: its default, what its value may be, and what it does.

The settings manager checks values against this table, and every component reads its
settings through ``value``, so a default is written nowhere else.
"""

from __future__ import annotations

from typing import Any, NamedTuple, Protocol

from tarnwel_master import settings_checks as checks

_MiB = 1024 * 1024
_DAY = 86_400.0  # seconds: the longest any wait or time-out may be set to
_BIG = 2.0**50  # bytes or bytes per second: past any real file, within a float's integers


class Setting(NamedTuple):
    name: str  # as Python spells it; files may write "-" for "_"
    default: Any  # None: unset, the component decides
    check: checks.Check
    help: str

    @property
    def spelled(self) -> str:
        """The name as files, messages and the command line spell it."""
        return self.name.replace("_", "-")

    def convert(self, value: Any) -> Any:
        return self.check.convert(value) if isinstance(self.check, checks.Number) else value


def _seconds(name: str, default: float, help: str, *, above: bool = True) -> Setting:
    return Setting(name, default, checks.Number(0, _DAY, above=above), help)


def _count(
    name: str, default: int, help: str, *, minimum: int = 1, maximum: float = 10**9
) -> Setting:
    return Setting(name, default, checks.Number(minimum, maximum, integer=True), help)


_TABLE = (
    Setting(
        "memory_index",
        None,
        checks.memory_index,
        "an in-memory index {project: {version: [requirement or record, ...]}}",
    ),
    Setting(
        "index_url",
        None,
        checks.index_url,
        "main Simple API index (http, https or file); default: pip's",
    ),
    Setting("extra_index_urls", None, checks.index_urls, "further indexes, asked in order"),
    Setting("find_links", None, checks.paths, "local directories of wheels and sdists"),
    Setting(
        "environment_paths",
        None,
        checks.paths,
        "the target environment's sys.path; default: this interpreter's",
    ),
    Setting(
        "cache_dir",
        None,
        checks.path,
        "downloads, and the HTTP cache in its http/ "
        "(default: $XDG_CACHE_HOME/tarnwel_master/wheels)",
    ),
    Setting(
        "interpreter",
        None,
        checks.interpreter,
        "the interpreter resolved for (its tags, markers and Requires-Python); default: this one",
    ),
    Setting("progress", None, checks.function, "called as (kind, name) after each answer"),
    Setting(
        "prefetch", True, checks.flag, "fetch pages and likely metadata of new dependencies ahead"
    ),
    Setting(
        "trust_env",
        True,
        checks.flag,
        "proxies from HTTP(S)_PROXY / NO_PROXY, credentials from .netrc",
    ),
    Setting("http_cache", True, checks.flag, "the persistent HTTP cache (--no-cache: false)"),
    Setting("refresh", False, checks.flag, "revalidate every cache entry (--refresh: true)"),
    _count(
        "http_cache_max_bytes", 512 * _MiB, "the HTTP cache's size bound", minimum=0, maximum=_BIG
    ),
    _seconds(
        "http_cache_default_max_age",
        600.0,
        "seconds an answer that states no lifetime stays fresh",
        above=False,
    ),
    _seconds("connect_timeout", 10.0, "seconds to connect"),
    _seconds("read_timeout", 30.0, "seconds without data"),
    _seconds(
        "request_timeout",
        1800.0,
        "seconds for the whole of one request, redirects and waiting included",
    ),
    _seconds("backoff", 0.5, "first retry delay in seconds, doubled each time", above=False),
    _seconds("max_retry_wait", 60.0, "cap on any wait before a retry, seconds", above=False),
    Setting("min_rate", 1024.0, checks.Number(0, _BIG), "bytes/s a body must keep up ..."),
    _seconds("min_rate_after", 10.0, "... once it has taken this many seconds", above=False),
    _count(
        "retries",
        3,
        "on connection errors, time-outs, 429 and 5xx; none on 4xx",
        minimum=0,
        maximum=100,
    ),
    _count("max_redirects", 10, "redirects followed for one request", minimum=0, maximum=100),
    _count("max_per_host", 8, "concurrent connections per host", maximum=1000),
    _count("max_page_bytes", 64 * _MiB, "an index page or range answer", maximum=_BIG),
    _count("max_file_bytes", 512 * _MiB, "a downloaded distribution", maximum=_BIG),
    _count("max_page_files", 100_000, "files one project page may list"),
    _count(
        "max_archive_members",
        100_000,
        "zip entries (read from the end record first), tar members scanned",
    ),
    _count(
        "max_tar_header_bytes",
        1 * _MiB,
        "one long-name or pax header record of an sdist",
        maximum=_BIG,
    ),
    _count("max_metadata_bytes", 16 * _MiB, "a METADATA, PKG-INFO or .metadata file", maximum=_BIG),
    _count("max_requirements", 2_000, "distinct Requires-Dist entries of one release"),
    Setting(
        "constraints", None, checks.requirement_texts, "as -c FILE: versions limited, nothing added"
    ),
    _count("max_resolution_runs", 200, "walks the search may take"),
    _seconds("resolution_timeout", 600.0, "seconds the search may take"),
)

SETTINGS: dict[str, Setting] = {entry.name: entry for entry in _TABLE}


class SettingsSource(Protocol):
    def get(self, key: str, default: Any = None) -> Any: ...


def default(name: str) -> Any:
    """The setting's default (for a component's own fields that mirror settings)."""
    return SETTINGS[name].default


def value(settings: SettingsSource, name: str) -> Any:
    """The setting as ``settings`` holds it, converted; its default when unset."""
    entry = SETTINGS[name]
    held = settings.get(name, None)
    return entry.default if held is None else entry.convert(held)


def unknown(key: str) -> str:
    """The message for a key that is no setting, with the closest one when it is close."""
    import difflib

    spelled = key.replace("_", "-")
    close = difflib.get_close_matches(spelled, [s.spelled for s in SETTINGS.values()], n=1)
    hint = f" (did you mean {close[0]}?)" if close else ""
    return f"unknown setting {spelled}{hint}"
