"""A persistent cache of HTTP answers (index pages, metadata files), shared by processes.

Each entry is one file named by a hash of the URL and what was asked for: a JSON head
(the final URL, content type, validators, ``Cache-Control``, when it was stored, the
body's length and digest) and the body.  Entries are written to a temporary file and
renamed into place, so a reader in another process sees the old entry or the new one,
never half of one; an entry whose body does not match its head is not used.  Freshness
follows ``Cache-Control`` and ``Expires``: within its lifetime an entry is used without
asking; ``no-cache`` (or a lifetime run out) means asking again with ``If-None-Match`` /
``If-Modified-Since``.  The directory is kept under a size bound by removing the least
recently written entries, and no symbolic link in it is followed.

What is kept is decided here, once (``HttpCache.keeps``): nothing fetched with
credentials, nothing marked ``no-store``, nothing reached through a temporary redirect,
nothing that varies on a request header the key does not fix.  Entries made from an
answer (parsed rows, ranged reads) are kept only when the answer could be.
"""

from __future__ import annotations

import hashlib
import io
import json
import os
import re
import stat
import struct
import threading
import time
from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from tarnwel_master.business_layer.packages.atomic_files import PART_PREFIX, write_in
from tarnwel_master.business_layer.packages.credentials import carries_userinfo
from tarnwel_master.logging_config import get_logger
from tarnwel_master.settings_schema import default

try:
    import msgspec
except ImportError:
    msgspec = None  # type: ignore[assignment]  # None stands for "not installed"

logger = get_logger(__name__)

FORMAT = 2
_HEAD_SIZE = struct.Struct(">I")


@dataclass
class CachedAnswer:
    url: str  # after redirects
    content_type: str
    body: bytes
    headers: dict[str, str] = field(default_factory=dict)  # ETag, Last-Modified, Cache-Control, Age
    stored_at: float = 0.0
    credentialed: bool = False  # a hop of its request carried a login
    moved: bool = False  # reached through a temporary redirect: another URL's answer
    # The body's SHA-256 once computed, with the body it is of: an answer copied with
    # another body does not carry it over.
    hashed: tuple[bytes, str] | None = field(default=None, repr=False, compare=False)

    @property
    def sha256(self) -> str:
        """The hex SHA-256 of the body, computed once."""
        hashed = self.hashed
        if hashed is None or hashed[0] is not self.body:
            hashed = self.hashed = self.body, hashlib.sha256(self.body).hexdigest()
        return hashed[1]

    @property
    def known_sha256(self) -> str:
        """The body's hex SHA-256 if it was computed already, else ""."""
        hashed = self.hashed
        return hashed[1] if hashed is not None and hashed[0] is self.body else ""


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


def _http_date(value: str | None) -> float | None:
    import email.utils  # with its own imports: only for answers that send Expires

    try:
        return email.utils.parsedate_to_datetime(value or "").timestamp()
    except (TypeError, ValueError, OverflowError, IndexError):
        return None


KEPT_HEADERS = ("ETag", "Last-Modified", "Cache-Control", "Age", "Expires", "Date", "Vary")
# What the HTTP client refuses to send again: a stored validator must never be one.
_CONTROL = re.compile(r"[\x00-\x08\x0a-\x1f\x7f]")
# Request headers an entry may vary on: the key holds what was accepted, and bodies are
# kept decoded, whatever content coding carried them.
_VARY_FIXED = frozenset({"accept", "accept-encoding"})


def kept_headers(headers: Mapping[str, str]) -> dict[str, str]:
    """The headers an entry keeps, from any case-insensitive mapping."""
    kept = {}
    for name in KEPT_HEADERS:
        value = headers.get(name)
        if isinstance(value, str) and value and not _CONTROL.search(value):
            kept[name] = value
    return kept


def _varies_beyond_the_key(headers: Mapping[str, str]) -> bool:
    names = {name.strip().lower() for name in (headers.get("Vary") or "").split(",")}
    return bool(names - _VARY_FIXED - {""})


# Entries that only a body's digest names (its parsed rows) carry this in place of headers.
IMMUTABLE = {"Cache-Control": "max-age=31536000, immutable"}


def _encode_head(head: dict[str, Any]) -> bytes:
    if msgspec is not None:
        try:
            return msgspec.json.encode(head)
        except (TypeError, ValueError):
            pass  # a lone surrogate, which the standard library escapes
    return json.dumps(head).encode()


def _decode_head(data: bytes) -> Any:
    if msgspec is not None:
        try:
            return msgspec.json.decode(data)
        except msgspec.DecodeError:
            pass  # what only the standard library reads (an escaped lone surrogate)
    return json.loads(data)


def _real_directory(path: Path) -> bool:
    try:
        return stat.S_ISDIR(os.lstat(path).st_mode)
    except OSError:
        return False


# Opening a directory or an entry with these refuses a link in its place.
_DIRECTORY = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_ENTRY = os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC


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
        default_max_age: float = default("http_cache_default_max_age"),
    ) -> None:
        self.directory = Path(directory)
        self.max_bytes = max_bytes
        self.refresh = refresh
        self.default_max_age = default_max_age
        self.written = 0  # bytes written by this process since the last pruning
        # The cache's directory, opened once: entries are reached from it one level at
        # a time, so a link put in the way is refused, not followed.
        self._fd: int | None = None
        self._opening = threading.Lock()
        # ``stored_size`` and ``load`` are asked about the same key in a row.
        self._last_names: tuple[str, tuple[str, str]] = ("", ("", ""))

    def __del__(self) -> None:
        self.close()

    def close(self) -> None:
        fd, self._fd = self._fd, None
        if fd is not None:
            os.close(fd)

    def _names(self, key: str) -> tuple[str, str]:
        """The entry's subdirectory and file name."""
        last_key, names = self._last_names
        if last_key != key:
            digest = hashlib.sha256(key.encode("utf-8", "surrogatepass")).hexdigest()
            names = digest[:2], digest
            self._last_names = key, names
        return names

    def _path(self, key: str) -> Path:
        subdirectory, name = self._names(key)
        return self.directory / subdirectory / name

    def _top(self, create: bool) -> int:
        fd = self._fd
        if fd is not None:
            return fd
        if create:
            self.directory.mkdir(parents=True, exist_ok=True)
        fd = os.open(self.directory, _DIRECTORY)
        with self._opening:
            if self._fd is None:
                self._fd = fd
                return fd
        os.close(fd)  # another thread opened it first
        return self._fd

    def _subdirectory(self, name: str, create: bool) -> int:
        """The subdirectory open (the caller closes it); OSError when it is not there or
        is not a directory of its own."""
        top = self._top(create)
        try:
            return os.open(name, _DIRECTORY, dir_fd=top)
        except FileNotFoundError:
            if not create:
                raise
        try:
            os.mkdir(name, dir_fd=top)
        except FileExistsError:
            pass  # made by another writer meanwhile
        return os.open(name, _DIRECTORY, dir_fd=top)

    @staticmethod
    def key(url: str, accept: str) -> str | None:
        """The entry's key; None (not cached) for a URL that carries credentials, which
        must not be written to disk."""
        if carries_userinfo(url):
            return None
        return f"{FORMAT}\n{url}\n{accept}"

    # -- reading and writing (blocking: large entries go to a worker thread) -------------

    def stored_size(self, key: str | None) -> int | None:
        """The size of the entry's file, None when there is none; a look before ``load``."""
        if key is None:
            return None
        subdirectory, name = self._names(key)
        try:
            return os.stat(f"{os.fspath(self.directory)}/{subdirectory}/{name}").st_size
        except OSError:
            return None

    def _read(self, subdirectory: str, name: str) -> bytes:
        directory = self._subdirectory(subdirectory, create=False)
        try:
            fd = os.open(name, _ENTRY, dir_fd=directory)
        finally:
            os.close(directory)
        with io.FileIO(fd, closefd=True) as stream:
            return stream.readall()

    def load(self, key: str | None) -> CachedAnswer | None:
        if key is None:
            return None
        subdirectory, name = self._names(key)
        try:
            data = self._read(subdirectory, name)
            (size,) = _HEAD_SIZE.unpack_from(data)
            head = _decode_head(data[_HEAD_SIZE.size : _HEAD_SIZE.size + size])
            if head.get("key") != key:
                return None  # a hash collision, or another format
            answer = CachedAnswer(
                head["url"],
                head["content_type"],
                data[_HEAD_SIZE.size + size :],
                kept_headers(head["headers"]),
                float(head["stored_at"]),
            )
            if len(answer.body) != head["size"] or answer.sha256 != head["sha256"]:
                logger.debug(f"ignoring a damaged HTTP cache entry {subdirectory}/{name}")
                return None
            return answer
        except FileNotFoundError:
            return None
        except (OSError, ValueError, KeyError, TypeError, AttributeError, struct.error) as exc:
            logger.debug(f"ignoring an unreadable HTTP cache entry: {exc}")
            return None

    def store(self, key: str | None, answer: CachedAnswer) -> None:
        """Write the entry atomically if it may be kept; a failure to write only costs the
        cache."""
        if key is None or not self.keeps(answer):
            return
        head = _encode_head(
            {
                "key": key,
                "url": answer.url,
                "content_type": answer.content_type,
                "headers": kept_headers(answer.headers),
                "stored_at": answer.stored_at,
                "size": len(answer.body),
                "sha256": answer.sha256,
            }
        )
        subdirectory, name = self._names(key)
        for attempt in range(2):
            try:
                directory = self._subdirectory(subdirectory, create=True)
                try:
                    write_in(directory, name, (_HEAD_SIZE.pack(len(head)), head, answer.body))
                finally:
                    os.close(directory)
                break
            except FileNotFoundError as exc:
                if attempt == 0:
                    self.close()  # the directory was removed since it was opened: again
                    continue
                logger.debug(f"cannot write the HTTP cache entry {subdirectory}/{name}: {exc}")
                return
            except OSError as exc:
                # A link in the way is refused here too (ELOOP, ENOTDIR).
                logger.debug(f"cannot write the HTTP cache entry {subdirectory}/{name}: {exc}")
                return
        self.written += len(head) + len(answer.body)

    def load_object(self, key: str | None) -> dict[str, Any]:
        """A JSON object kept with ``store_object``; empty when there is none, when it is
        not one, and on refresh (blocking)."""
        answer = None if self.refresh else self.load(key)
        if answer is None:
            return {}
        try:
            found = json.loads(answer.body)
        except ValueError:
            return {}
        return found if isinstance(found, dict) else {}

    def store_object(self, key: str | None, rows: Mapping[str, Any]) -> None:
        """Keep a JSON object of this process's own making, for good (blocking)."""
        body = json.dumps(rows, separators=(",", ":"), sort_keys=True).encode()
        self.store(key, CachedAnswer("", "application/json", body, dict(IMMUTABLE), time.time()))

    def remove(self, key: str | None) -> None:
        if key is None:
            return
        subdirectory, name = self._names(key)
        try:
            directory = self._subdirectory(subdirectory, create=False)
            try:
                os.unlink(name, dir_fd=directory)
            finally:
                os.close(directory)
        except FileNotFoundError:
            pass
        except OSError as exc:
            logger.debug(f"cannot remove the HTTP cache entry {subdirectory}/{name}: {exc}")

    def prune(self) -> None:
        """Remove the least recently written entries until the directory fits the bound.

        Only regular files in the cache's own directories count: a link is not followed.
        """
        entries = []
        total = 0
        now = time.time()
        try:
            if not _real_directory(self.directory):
                return
            with os.scandir(self.directory) as top:
                directories = [d.path for d in top if d.is_dir(follow_symlinks=False)]
        except OSError:
            return
        for directory in directories:
            try:
                with os.scandir(directory) as files:
                    found = [(f, f.stat(follow_symlinks=False)) for f in files]
            except OSError:
                continue
            for entry, info in found:
                if not stat.S_ISREG(info.st_mode):
                    continue
                if entry.name.startswith(PART_PREFIX) and now - info.st_mtime < 3600:
                    continue  # another process is writing it
                entries.append((info.st_mtime, info.st_size, Path(entry.path)))
                total += info.st_size
        entries.sort()
        for _mtime, size, path in entries:
            if total <= self.max_bytes:
                break
            path.unlink(missing_ok=True)
            total -= size
        self.written = 0

    # -- policy ------------------------------------------------------------------------

    def keeps(self, answer: CachedAnswer) -> bool:
        """Whether the answer may be written at all."""
        headers = answer.headers
        if answer.credentialed or answer.moved or _varies_beyond_the_key(headers):
            return False
        if "no-store" in cache_directives(headers.get("Cache-Control")):
            return False
        # Without a lifetime or a validator an entry could never be used.
        lifetime = self._lifetime(headers, answer.stored_at) or 0.0
        return lifetime > 0 or bool(headers.get("ETag") or headers.get("Last-Modified"))

    def _lifetime(self, headers: Mapping[str, str], stored_at: float) -> float | None:
        directives = cache_directives(headers.get("Cache-Control"))
        if "no-cache" in directives:
            return None
        lifetime = _max_age(directives)
        if lifetime is None and "Expires" in headers:
            # An Expires that cannot be read is in the past.
            expires = _http_date(headers["Expires"])
            date = _http_date(headers.get("Date"))
            lifetime = 0.0 if expires is None else expires - (stored_at if date is None else date)
        return self.default_max_age if lifetime is None else lifetime

    def fresh(self, answer: CachedAnswer, now: float | None = None) -> bool:
        if self.refresh:
            return False
        lifetime = self._lifetime(answer.headers, answer.stored_at)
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
