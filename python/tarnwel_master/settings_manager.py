"""Settings of the installer, as the business layer reads them."""

from __future__ import annotations

from typing import Any


class SettingsManager:
    """Holds the application's settings; components read them by key.

    Keys understood by the package index client:

    ``memory_index``
        An in-memory package index: ``{name: {version: [dependency, ...]}}``, where each
        dependency is a PEP 508 requirement string or a record dict with the keys
        ``name``, ``version_spec``, ``markers`` and ``extras``.
    ``environment_paths``
        The ``sys.path``-like list of directories holding the target environment's
        installed distributions; ``None`` (the default) means the running interpreter's.
    """

    def __init__(self, **settings: Any) -> None:
        self._settings = dict(settings)

    def get(self, key: str, default: Any = None) -> Any:
        return self._settings.get(key, default)

    def set(self, key: str, value: Any) -> None:
        self._settings[key] = value

    def __repr__(self) -> str:
        return f"SettingsManager({', '.join(sorted(self._settings))})"
