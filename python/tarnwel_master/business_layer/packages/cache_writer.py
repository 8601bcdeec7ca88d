"""Cache entries written behind the event loop's back.

Writing an entry is file system work (a new file, a rename) that the loop would wait for,
and wait again for the interpreter lock after each call while worker threads run.  Entries
handed here are written by one thread of their own, in the order given; until one is on
disk it is read from memory, so that a reader in this process sees it at once.
"""

from __future__ import annotations

import asyncio
import threading
from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor

from tarnwel_master.business_layer.packages.http_cache import CachedAnswer, HttpCache, kept_headers


class CacheWriter:
    """The entries of ``cache`` still to be written, and the thread that writes them."""

    def __init__(self, cache: HttpCache) -> None:
        self.cache = cache
        self._pending: dict[str, CachedAnswer] = {}
        self._lock = threading.Lock()
        self._executor: ThreadPoolExecutor | None = None

    def pending(self, key: str | None) -> CachedAnswer | None:
        """The entry under ``key`` as the cache would read it back, while it is not written."""
        if key is None:
            return None
        with self._lock:
            found = self._pending.get(key)
        if found is None:
            return None
        return CachedAnswer(
            found.url,
            found.content_type,
            found.body,
            dict(found.headers),
            found.stored_at,
            hashed=found.hashed,
        )

    def store(self, key: str | None, answer: CachedAnswer) -> None:
        """Write the entry soon if the cache keeps such an answer."""
        if key is None or not self.cache.keeps(answer):
            return
        # As it is now: what the caller changes later is not written.
        kept = CachedAnswer(
            answer.url,
            answer.content_type,
            answer.body,
            kept_headers(answer.headers),
            answer.stored_at,
            hashed=answer.hashed,
        )
        with self._lock:
            self._pending[key] = kept
        self._submit(self._write, key, kept)

    def _write(self, key: str, kept: CachedAnswer) -> None:
        try:
            self.cache.store(key, kept)
        finally:
            with self._lock:
                if self._pending.get(key) is kept:
                    del self._pending[key]

    def remove(self, key: str | None) -> None:
        """Drop the entry: now, and once more after a write of it still queued."""
        if key is None:
            return
        with self._lock:
            queued = self._pending.pop(key, None) is not None
        self.cache.remove(key)
        if queued:
            self._submit(self.cache.remove, key)

    def _submit(self, work: Callable[..., None], *args: object) -> Future[None]:
        if self._executor is None:
            self._executor = ThreadPoolExecutor(1, thread_name_prefix="cache-writer")
        return self._executor.submit(work, *args)

    async def flush(self) -> None:
        """Wait until every entry handed over so far is written; the thread ends."""
        executor, self._executor = self._executor, None
        if executor is not None:
            await asyncio.to_thread(executor.shutdown)
