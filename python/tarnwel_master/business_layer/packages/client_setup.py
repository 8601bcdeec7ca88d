"""What the index client takes from its settings, read once when it is made.

Nothing here needs ``packaging`` or ``aiohttp``: the module imports the client at start-up.
"""

from __future__ import annotations

import os
import urllib.parse
from collections.abc import Callable, Iterable
from pathlib import Path
from typing import TYPE_CHECKING, NamedTuple

from tarnwel_master.business_layer.packages.file_urls import path_of
from tarnwel_master.business_layer.packages.http_cache import HttpCache
from tarnwel_master.business_layer.packages.http_policy import HttpOptions
from tarnwel_master.business_layer.packages.http_session import HttpClient
from tarnwel_master.business_layer.packages.interpreter import Interpreter
from tarnwel_master.logging_config import get_logger
from tarnwel_master.settings_schema import value

if TYPE_CHECKING:
    from tarnwel_master.business_layer.packages.memory_index import Releases
    from tarnwel_master.settings_schema import SettingsSource

logger = get_logger(__name__)


def default_cache_dir() -> Path:
    """Where downloaded wheels are kept unless the setting ``cache_dir`` says otherwise."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "tarnwel_master" / "wheels"


def local_dirs(entries: Iterable[str | os.PathLike[str]]) -> list[str]:
    """find-links entries as directory paths; ``file:`` URLs become paths."""
    dirs = []
    for entry in entries:
        text = os.fspath(entry)
        scheme = urllib.parse.urlsplit(text).scheme
        if scheme == "file":
            text = str(path_of(text))
        elif scheme in ("http", "https"):
            logger.warning(f"find-links page {text} is not supported; only directories are")
            continue
        dirs.append(os.path.expanduser(text))
    return dirs


class ClientSetup(NamedTuple):
    memory_index: Releases
    environment_paths: list[str] | None
    find_links: list[str]
    index_urls: list[str]
    download_dir: Path
    progress: Callable[[str, str], None] | None
    prefetch: bool
    constraints: list[str]
    interpreter: Interpreter  # the one resolved for: this one unless another is named

    @classmethod
    def from_settings(cls, settings: SettingsSource) -> ClientSetup:
        get = settings.get
        urls = [get("index_url", None), *(get("extra_index_urls", None) or ())]
        return cls(
            memory_index=get("memory_index", None) or {},
            environment_paths=get("environment_paths", None),
            find_links=local_dirs(get("find_links", None) or ()),
            index_urls=list(dict.fromkeys(u for u in urls if u)),
            download_dir=Path(get("cache_dir", None) or default_cache_dir()).expanduser(),
            progress=get("progress", None),
            prefetch=value(settings, "prefetch"),
            constraints=list(get("constraints", None) or ()),
            interpreter=get("interpreter", None) or Interpreter(),
        )


def http_cache(settings: SettingsSource, download_dir: Path) -> HttpCache | None:
    """The persistent HTTP cache in the download directory's ``http``, unless turned off."""
    if not value(settings, "http_cache"):
        return None
    return HttpCache(
        download_dir / "http",
        value(settings, "http_cache_max_bytes"),
        refresh=value(settings, "refresh"),
        default_max_age=value(settings, "http_cache_default_max_age"),
    )


def http_client(settings: SettingsSource, download_dir: Path) -> HttpClient:
    return HttpClient(HttpOptions.from_settings(settings), http_cache(settings, download_dir))
