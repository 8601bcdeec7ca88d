"""Settings of the installer, as the business layer reads them."""

from __future__ import annotations

import configparser
import math
import os
import sys
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

PYPI_SIMPLE = "https://pypi.org/simple/"
# The settings that name where packages come from; when none is set, pip's own
# configuration supplies them.
SOURCE_KEYS = ("memory_index", "index_url", "extra_index_urls", "find_links")
_PIP_KEYS = ("index_url", "extra_index_urls", "find_links")


class SettingsError(Exception):
    """A settings file cannot be read or holds a value of the wrong kind."""


# A setting's check: what is wrong with the value, or None.
Check = Callable[[object], str | None]


def _number(minimum: float, *, above: bool = False, integer: bool = False) -> Check:
    kind = "an integer" if integer else "a number"
    bound = f"above {minimum:g}" if above else f"at least {minimum:g}"

    def check(value: object) -> str | None:
        if (
            isinstance(value, bool)
            or not isinstance(value, (int, float))
            or (integer and not isinstance(value, int))
        ):
            return f"must be {kind}"
        if not math.isfinite(value) or value < minimum or (above and value == minimum):
            return f"must be {kind} {bound}"
        return None

    return check


def _text(value: object) -> str | None:
    return None if isinstance(value, str) else "must be a string"


def _path(value: object) -> str | None:
    return None if isinstance(value, (str, os.PathLike)) else "must be a path"


def _paths(value: object) -> str | None:
    if isinstance(value, (list, tuple)) and all(isinstance(v, (str, os.PathLike)) for v in value):
        return None
    return "must be a list of strings"


def _flag(value: object) -> str | None:
    return None if isinstance(value, bool) else "must be true or false"


# Every setting the client reads, with its check; None is always allowed (the default).
CHECKS: dict[str, Check] = {
    "memory_index": lambda v: None if isinstance(v, Mapping) else "must be a mapping",
    "index_url": _text,
    "extra_index_urls": _paths,
    "find_links": _paths,
    "environment_paths": _paths,
    "cache_dir": _path,
    "progress": lambda v: None if callable(v) else "must be callable",
    "prefetch": _flag,
    "trust_env": _flag,
    "http_cache": _flag,
    "refresh": _flag,
    "http_cache_max_bytes": _number(0, integer=True),
    "http_cache_default_max_age": _number(0),
    "connect_timeout": _number(0, above=True),
    "read_timeout": _number(0, above=True),
    "request_timeout": _number(0, above=True),
    "backoff": _number(0),
    "max_retry_wait": _number(0),
    "min_rate": _number(0),
    "min_rate_after": _number(0),
    "retries": _number(0, integer=True),
    "max_redirects": _number(0, integer=True),
    "max_per_host": _number(1, integer=True),
    "max_page_bytes": _number(1, integer=True),
    "max_file_bytes": _number(1, integer=True),
    "max_archive_members": _number(1, integer=True),
    "max_tar_header_bytes": _number(1, integer=True),
    "max_metadata_bytes": _number(1, integer=True),
    "max_requirements": _number(1, integer=True),
    "constraints": lambda v: (
        None
        if isinstance(v, (list, tuple)) and all(isinstance(t, str) for t in v)
        else "must be a list of requirement strings"
    ),
    "max_resolution_runs": _number(1, integer=True),
    "resolution_timeout": _number(0, above=True),
}


def check_setting(key: str, value: object) -> None:
    """Raise SettingsError naming the setting when the value is of the wrong kind or range."""
    check = CHECKS.get(key)
    problem = None if value is None or check is None else check(value)
    if problem is not None:
        from tarnwel_master.display import shown

        shown_value = shown(repr(value), 60)
        raise SettingsError(f"setting {key.replace('_', '-')} {problem}, not {shown_value}")


class SettingsManager:
    """Holds the application's settings; components read them by key.

    ``SettingsManager(settings_file=None, /, **settings)``: values come from the keyword
    arguments, then from the TOML ``settings_file`` (top-level keys; ``-`` and ``_``
    alike).  When neither names a source of packages, ``index_url``,
    ``extra_index_urls`` and ``find_links`` are taken from pip's configuration (its
    files and ``PIP_*`` environment variables, with pip's default index).

    Keys understood by the package index client:

    ``memory_index``
        An in-memory package index: ``{name: {version: [dependency, ...]}}``, where each
        dependency is a PEP 508 requirement string or a record dict with the keys
        ``name``, ``version_spec``, ``markers`` and ``extras``.
    ``index_url``, ``extra_index_urls``
        Simple API index URLs (``http``, ``https`` or ``file``), asked in that order.
    ``find_links``
        Local directories of wheels and sdists, asked before the indexes.
    ``environment_paths``
        The ``sys.path``-like list of directories holding the target environment's
        installed distributions; ``None`` (the default) means the running interpreter's.
    ``cache_dir``
        Where downloaded distributions are kept.
    ``connect_timeout``, ``read_timeout``, ``retries``, ``backoff``, ``max_retry_wait``,
    ``max_per_host``, ``max_page_bytes``, ``max_file_bytes``
        Network behaviour (seconds, counts and bytes).
    ``prefetch``
        Fetch the project pages of new dependencies ahead of the resolver (default true).
    ``http_cache``, ``http_cache_max_bytes``, ``http_cache_default_max_age``, ``refresh``
        The persistent HTTP cache under ``cache_dir`` (on by default; answers to requests
        that carry credentials are never kept), its size bound, the lifetime of answers
        that state none, and making every entry stale.
    ``progress``
        A callable ``(kind, name)`` called after each answered question (the command
        line's live count).
    """

    def __init__(
        self, settings_file: str | os.PathLike[str] | None = None, /, **settings: Any
    ) -> None:
        self._settings: dict[str, Any] = {}
        if settings_file is not None:
            self._settings.update(load_settings_file(settings_file))
        for key, value in settings.items():
            check_setting(key, value)
        self._settings.update(settings)
        self._pip: dict[str, Any] | None = None

    def get(self, key: str, default: Any = None) -> Any:
        if key in self._settings:
            return self._settings[key]
        if key in _PIP_KEYS and not any(k in self._settings for k in SOURCE_KEYS):
            if self._pip is None:
                self._pip = pip_configuration()
            return self._pip.get(key, default)
        return default

    def set(self, key: str, value: Any) -> None:
        check_setting(key, value)
        self._settings[key] = value

    def __repr__(self) -> str:
        return f"SettingsManager({', '.join(sorted(self._settings))})"


def load_settings_file(path: str | os.PathLike[str]) -> dict[str, Any]:
    """The top-level keys of a TOML settings file, with ``-`` read as ``_``."""
    if sys.version_info >= (3, 11):
        import tomllib
    else:
        import tomli as tomllib
    from tarnwel_master.display import shown

    where = shown(os.fspath(path))
    try:
        with open(path, "rb") as stream:
            data = tomllib.load(stream)
    except OSError as exc:
        raise SettingsError(f"cannot read settings file {where}: {exc.strerror}") from exc
    except tomllib.TOMLDecodeError as exc:
        raise SettingsError(f"settings file {where} is not valid TOML: {shown(exc)}") from exc
    except UnicodeDecodeError as exc:
        raise SettingsError(f"settings file {where} is not UTF-8: {exc.reason}") from exc
    except RecursionError as exc:
        raise SettingsError(f"settings file {where} is nested too deeply") from exc
    settings = {key.replace("-", "_"): value for key, value in data.items()}
    for key in ("extra_index_urls", "find_links", "environment_paths"):
        if isinstance(settings.get(key), str):
            settings[key] = [settings[key]]
    for key, value in settings.items():
        try:
            check_setting(key, value)
        except SettingsError as exc:
            raise SettingsError(f"settings file {where}: {exc}") from None
    # Relative directories in a settings file mean relative to that file.
    base = Path(path).expanduser().resolve().parent
    for key in ("find_links", "environment_paths"):
        if settings.get(key) is not None:
            settings[key] = [_beside(base, entry) for entry in settings[key]]
    if isinstance(settings.get("cache_dir"), str):
        settings["cache_dir"] = _beside(base, settings["cache_dir"])
    return settings


def _beside(base: Path, entry: str) -> str:
    if "://" in entry:
        return entry
    return str(base / Path(entry).expanduser())


def _pip_config_files(environ: Mapping[str, str]) -> list[Path]:
    """pip's configuration files, lowest priority first."""
    config_file = environ.get("PIP_CONFIG_FILE")
    if config_file == os.devnull:
        return []
    dirs = environ.get("XDG_CONFIG_DIRS") or "/etc/xdg"
    files = [Path(d) / "pip" / "pip.conf" for d in reversed(dirs.split(os.pathsep)) if d]
    files.append(Path("/etc/pip.conf"))
    home = Path(os.path.expanduser("~"))
    files.append(home / ".pip" / "pip.conf")
    files.append(Path(environ.get("XDG_CONFIG_HOME") or home / ".config") / "pip" / "pip.conf")
    files.append(Path(sys.prefix) / "pip.conf")
    if config_file:
        files.append(Path(config_file))
    return files


def pip_configuration(environ: Mapping[str, str] | None = None) -> dict[str, Any]:
    """index_url, extra_index_urls and find_links as pip would use them for ``install``."""
    environ = os.environ if environ is None else environ
    values: dict[str, str] = {}
    parser = configparser.RawConfigParser()
    for path in _pip_config_files(environ):
        if not path.is_file():
            continue
        parser.clear()
        try:
            parser.read(path, encoding="utf-8")
        except (configparser.Error, UnicodeError, OSError):
            continue
        for section in ("global", "install"):
            if parser.has_section(section):
                for key, value in parser.items(section):
                    values[key.replace("_", "-")] = value
    for key in ("index-url", "extra-index-url", "find-links", "no-index"):
        env_value = environ.get("PIP_" + key.upper().replace("-", "_"))
        if env_value is not None:
            values[key] = env_value
    no_index = values.get("no-index", "").strip().lower() in ("1", "true", "yes", "on")
    config: dict[str, Any] = {"find_links": values.get("find-links", "").split()}
    if no_index:
        config["index_url"] = None
        config["extra_index_urls"] = []
    else:
        config["index_url"] = values.get("index-url", "").strip() or PYPI_SIMPLE
        config["extra_index_urls"] = values.get("extra-index-url", "").split()
    return config
