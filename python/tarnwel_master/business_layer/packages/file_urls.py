"""``file:`` URLs and the paths they name."""

from __future__ import annotations

import urllib.parse
from pathlib import Path


def is_file_url(url: str) -> bool:
    # Asked of every file a page lists: the common answer without splitting the URL.
    if url.startswith(("https://", "http://")):
        return False
    return urllib.parse.urlsplit(url).scheme == "file"


def path_of(url: str) -> Path:
    """The local path a ``file:`` URL names."""
    from urllib.request import url2pathname  # with http.client and email

    return Path(url2pathname(urllib.parse.urlsplit(url).path))


def url_of(path: Path) -> str:
    return path.as_uri()
