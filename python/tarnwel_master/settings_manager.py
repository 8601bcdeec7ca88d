"""Settings of the installer, as the business layer reads them."""

from __future__ import annotations

import os
import sys
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from tarnwel_master.settings_checks import Problem
from tarnwel_master.settings_schema import SETTINGS, unknown

PYPI_SIMPLE = "https://pypi.org/simple/"
# The settings that name where packages come from; when none is set, pip's own
# configuration supplies them.
SOURCE_KEYS = ("memory_index", "index_url", "extra_index_urls", "find_links")
_PIP_KEYS = ("index_url", "extra_index_urls", "find_links")


# A settings file is read whole before it is parsed: a device or a runaway file must
# not be read without end.
MAX_SETTINGS_FILE_BYTES = 16 * 1024 * 1024


class SettingsError(Exception):
    """A settings file cannot be read, or a setting is unknown or of the wrong kind."""


def check_setting(key: str, value: object) -> None:
    """Raise SettingsError naming the setting when it is unknown, or its value is of the
    wrong kind or out of range."""
    from tarnwel_master.display import shown

    entry = SETTINGS.get(key)
    if entry is None:
        raise SettingsError(shown(unknown(key)))
    problem = None if value is None else entry.check(value)
    if isinstance(problem, Problem):
        problem, value = problem
    if problem is not None:
        shown_value = shown(repr(value), 60)
        raise SettingsError(f"setting {entry.spelled} {problem}, not {shown_value}")


class SettingsManager:
    """Holds the application's settings; components read them by key.

    ``SettingsManager(settings_file=None, /, **settings)``: values come from the keyword
    arguments, then from the TOML ``settings_file`` (top-level keys; ``-`` and ``_``
    alike).  When neither names a source of packages, ``index_url``,
    ``extra_index_urls`` and ``find_links`` are taken from pip's configuration (its
    files and ``PIP_*`` environment variables, with pip's default index).

    Every key, with its default, range and meaning, is in
    ``tarnwel_master.settings_schema.SETTINGS``; an unknown key or a value of the wrong
    kind raises ``SettingsError`` naming it.  ``memory_index`` is an in-memory package
    index, ``{name: {version: [dependency, ...]}}``, where each dependency is a PEP 508
    requirement string or a record with the keys ``name``, ``version_spec``,
    ``markers`` and ``extras``.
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
            raw = stream.read(MAX_SETTINGS_FILE_BYTES + 1)
        if len(raw) > MAX_SETTINGS_FILE_BYTES:
            raise SettingsError(
                f"settings file {where} is larger than {MAX_SETTINGS_FILE_BYTES} bytes"
            )
        data = tomllib.loads(raw.decode("utf-8"))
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
    for path in _pip_config_files(environ):
        if not path.is_file():
            continue
        import configparser  # only where pip has a configuration file

        parser = configparser.RawConfigParser()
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
