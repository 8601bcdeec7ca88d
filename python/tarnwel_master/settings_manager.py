"""Settings of the installer, as the business layer reads them."""

from __future__ import annotations

import configparser
import os
import sys
from pathlib import Path
from typing import Any

PYPI_SIMPLE = "https://pypi.org/simple/"
# The settings that name where packages come from; when none is set, pip's own
# configuration supplies them.
SOURCE_KEYS = ("memory_index", "index_url", "extra_index_urls", "find_links")
_PIP_KEYS = ("index_url", "extra_index_urls", "find_links")


class SettingsError(Exception):
    """A settings file cannot be read or holds a value of the wrong kind."""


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
    ``progress``
        A callable ``(kind, name)`` called after each answered question (the command
        line's live count).
    """

    def __init__(self, settings_file: str | os.PathLike | None = None, /, **settings: Any) -> None:
        self._settings: dict[str, Any] = {}
        if settings_file is not None:
            self._settings.update(load_settings_file(settings_file))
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
        self._settings[key] = value

    def __repr__(self) -> str:
        return f"SettingsManager({', '.join(sorted(self._settings))})"


def load_settings_file(path: str | os.PathLike) -> dict[str, Any]:
    """The top-level keys of a TOML settings file, with ``-`` read as ``_``."""
    if sys.version_info >= (3, 11):
        import tomllib
    else:
        import tomli as tomllib
    try:
        with open(path, "rb") as stream:
            data = tomllib.load(stream)
    except OSError as exc:
        raise SettingsError(f"cannot read settings file {os.fspath(path)}: {exc.strerror}") from exc
    except tomllib.TOMLDecodeError as exc:
        raise SettingsError(f"settings file {os.fspath(path)} is not valid TOML: {exc}") from exc
    settings = {key.replace("-", "_"): value for key, value in data.items()}
    for key in ("extra_index_urls", "find_links", "environment_paths"):
        value = settings.get(key)
        if isinstance(value, str):
            settings[key] = [value]
        elif value is not None and not (
            isinstance(value, list) and all(isinstance(v, str) for v in value)
        ):
            raise SettingsError(f"settings file {os.fspath(path)}: {key} must be a list of strings")
    if "index_url" in settings and not isinstance(settings["index_url"], str):
        raise SettingsError(f"settings file {os.fspath(path)}: index_url must be a string")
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


def _pip_config_files(environ: Any) -> list[Path]:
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


def pip_configuration(environ: Any = None) -> dict[str, Any]:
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
