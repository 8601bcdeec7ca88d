"""A persistent cache of HTTP answers (index pages, metadata files), shared by processes.

Each entry is one file named by a hash of the URL and what was asked for: a JSON head
(the final URL, content type, validators, ``Cache-Control``, when it was stored) and the
body.  Entries are written to a temporary file and renamed into place, so a reader in
another process sees the old entry or the new one, never half of one.  Freshness follows
``Cache-Control``: within ``max-age`` an entry is used without asking; ``no-cache`` (or
no ``max-age``) means asking again with ``If-None-Match`` / ``If-Modified-Since``;
``no-store`` is never written.  The directory is kept under a size bound by removing the
least recently written entries.
"""

from __future__ import annotations

import hashlib
import json
import os
import struct
import time
from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path

from tarnwel_master.business_layer.packages.atomic_files import PART_PREFIX, AtomicFile
from tarnwel_master.business_layer.packages.credentials import carries_userinfo
from tarnwel_master.logging_config import get_logger

logger = get_logger(__name__)

FORMAT = 1
_HEAD_SIZE = struct.Struct(">I")


@dataclass
class CachedAnswer:
    url: str  # after redirects
    content_type: str
    body: bytes
    headers: dict[str, str] = field(default_factory=dict)  # ETag, Last-Modified, Cache-Control, Age
    stored_at: float = 0.0


def cache_directives(value: str | None) -> dict[str, str]:
    directives = {}
    for part in (value or "").split(","):
        name, _, argument = part.strip().partition("=")
        if name:
            directives[name.strip().lower()] = argument.strip().strip('"')
    return directives


def _max_age(directives: dict[str, str]) -> float | None:
    try:
        return float(directives["max-age"])
    except (KeyError, ValueError):
        return None


def _age(headers: Mapping[str, str]) -> float:
    try:
        return max(0.0, float(headers.get("Age") or 0))
    except ValueError:
        return 0.0


KEPT_HEADERS = ("ETag", "Last-Modified", "Cache-Control", "Age", "Expires")


def kept_headers(headers: Mapping[str, str]) -> dict[str, str]:
    """The headers an entry keeps, from any case-insensitive mapping."""
    return {name: headers[name] for name in KEPT_HEADERS if headers.get(name)}


# Immutable entries (metadata named by its file's hash) carry this in place of headers.
IMMUTABLE = {"Cache-Control": "max-age=31536000, immutable"}


class HttpCache:
    """Entries under ``directory``; ``refresh`` makes every entry stale (asked again).

    ``default_max_age`` is the lifetime of an answer that states none (no ``max-age``,
    ``no-cache`` or ``Expires``): indexes and mirrors often send no caching headers at all.
    """

    def __init__(
        self,
        directory: str | os.PathLike[str],
        max_bytes: int,
        refresh: bool = False,
        default_max_age: float = 600.0,
    ) -> None:
        self.directory = Path(directory)
        self.max_bytes = max_bytes
        self.refresh = refresh
        self.default_max_age = default_max_age
        self.written = 0  # bytes written by this process since the last pruning

    def _path(self, key: str) -> Path:
        digest = hashlib.sha256(key.encode("utf-8", "surrogatepass")).hexdigest()
        return self.directory / digest[:2] / digest

    @staticmethod
    def key(url: str, accept: str) -> str | None:
        """The entry's key; None (not cached) for a URL that carries credentials, which
        must not be written to disk."""
        if carries_userinfo(url):
            return None
        return f"{FORMAT}\n{url}\n{accept}"

    # -- reading and writing (blocking: run them in a worker thread) ---------------------

    def load(self, key: str | None) -> CachedAnswer | None:
        if key is None:
            return None
        try:
            data = self._path(key).read_bytes()
            (size,) = _HEAD_SIZE.unpack_from(data)
            head = json.loads(data[_HEAD_SIZE.size : _HEAD_SIZE.size + size])
            if head.get("key") != key:
                return None  # a hash collision, or another format
            return CachedAnswer(
                head["url"],
                head["content_type"],
                data[_HEAD_SIZE.size + size :],
                dict(head["headers"]),
                float(head["stored_at"]),
            )
        except FileNotFoundError:
            return None
        except (OSError, ValueError, KeyError, TypeError, struct.error) as exc:
            logger.debug(f"ignoring an unreadable HTTP cache entry: {exc}")
            return None

    def store(self, key: str | None, answer: CachedAnswer) -> None:
        """Write the entry atomically; a failure to write only costs the cache."""
        if key is None or "no-store" in cache_directives(answer.headers.get("Cache-Control")):
            return
        head = json.dumps(
            {
                "key": key,
                "url": answer.url,
                "content_type": answer.content_type,
                "headers": {k: v for k, v in answer.headers.items() if k in KEPT_HEADERS},
                "stored_at": answer.stored_at,
            }
        ).encode()
        path = self._path(key)
        try:
            path.parent.mkdir(parents=True, exist_ok=True)
            with AtomicFile(path) as part:
                part.stream.write(_HEAD_SIZE.pack(len(head)))
                part.stream.write(head)
                part.stream.write(answer.body)
                part.commit()
        except OSError as exc:
            logger.debug(f"cannot write the HTTP cache entry {path}: {exc}")
            return
        self.written += len(head) + len(answer.body)

    def prune(self) -> None:
        """Remove the least recently written entries until the directory fits the bound."""
        entries = []
        total = 0
        for path in self.directory.glob("??/*"):
            try:
                stat = path.stat()
            except OSError:
                continue
            if path.name.startswith(PART_PREFIX) and time.time() - stat.st_mtime < 3600:
                continue  # another process is writing it
            entries.append((stat.st_mtime, stat.st_size, path))
            total += stat.st_size
        entries.sort()
        for _mtime, size, path in entries:
            if total <= self.max_bytes:
                break
            path.unlink(missing_ok=True)
            total -= size
        self.written = 0

    # -- policy ------------------------------------------------------------------------

    def _lifetime(self, headers: Mapping[str, str]) -> float | None:
        directives = cache_directives(headers.get("Cache-Control"))
        if "no-cache" in directives:
            return None
        lifetime = _max_age(directives)
        if lifetime is None and "Expires" not in headers:
            lifetime = self.default_max_age
        return lifetime

    def storable(self, headers: Mapping[str, str]) -> bool:
        if "no-store" in cache_directives(headers.get("Cache-Control")):
            return False
        # Without a lifetime or a validator an entry could never be used.
        return bool(self._lifetime(headers) or headers.get("ETag") or headers.get("Last-Modified"))

    def fresh(self, answer: CachedAnswer, now: float | None = None) -> bool:
        if self.refresh:
            return False
        lifetime = self._lifetime(answer.headers)
        if lifetime is None:
            return False
        age = (time.time() if now is None else now) - answer.stored_at + _age(answer.headers)
        return age < lifetime

    @staticmethod
    def validators(answer: CachedAnswer) -> dict[str, str]:
        headers = {}
        if answer.headers.get("ETag"):
            headers["If-None-Match"] = answer.headers["ETag"]
        if answer.headers.get("Last-Modified"):
            headers["If-Modified-Since"] = answer.headers["Last-Modified"]
        return headers
