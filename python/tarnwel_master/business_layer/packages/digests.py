"""Checking files and bodies against the hashes an index publishes for them."""

from __future__ import annotations

import hashlib
from collections.abc import Iterable
from pathlib import Path
from typing import Protocol

from tarnwel_master.business_layer.packages.errors import PackageIndexError

# algorithm name (hashlib's) -> hex digest
Hashes = dict[str, str]


class Hasher(Protocol):
    """What is used of a hashlib object (typeshed's own name for it is private)."""

    @property
    def digest_size(self) -> int: ...

    def update(self, data: bytes, /) -> None: ...

    def hexdigest(self) -> str: ...


def hashers_for(url: str, hashes: Hashes) -> dict[str, Hasher]:
    """hashlib objects for every expected hash the standard library knows.

    Extendable-output functions (``shake_*``) have no fixed digest and are passed over.
    """
    hashers: dict[str, Hasher] = {}
    for algorithm in hashes:
        try:
            hasher = hashlib.new(algorithm)
        except (ValueError, TypeError):
            continue
        if hasher.digest_size:
            hashers[algorithm] = hasher
    if hashes and not hashers:
        names = ", ".join(sorted(str(name) for name in hashes))
        raise PackageIndexError(url, f"no supported hash among {names}")
    return hashers


def verify_hashes(url: str, hashes: Hashes, digests: Hashes) -> None:
    """Compare computed digests with the expected ones; raise on any mismatch."""
    for algorithm, expected in hashes.items():
        actual = digests.get(algorithm)
        if actual is not None and actual != str(expected).lower():
            raise PackageIndexError(
                url, f"{algorithm} hash mismatch: expected {expected}, got {actual}"
            )


class Digests:
    """The expected hashes of one body, computed as its pieces arrive."""

    def __init__(self, url: str, hashes: Hashes) -> None:
        self.url = url
        self.hashes = hashes
        self._hashers = hashers_for(url, hashes)

    @property
    def computable(self) -> bool:
        """Whether at least one expected hash is computed."""
        return bool(self._hashers)

    def update(self, data: bytes) -> None:
        for hasher in self._hashers.values():
            hasher.update(data)

    def verify(self) -> None:
        """Raise unless every digest matches."""
        computed = {a: h.hexdigest() for a, h in self._hashers.items()}
        verify_hashes(self.url, self.hashes, computed)


def verify_body(url: str, hashes: Hashes, body: bytes) -> None:
    digests = Digests(url, hashes)
    digests.update(body)
    digests.verify()


def file_digests(path: Path, algorithms: Iterable[str]) -> Hashes:
    """The file's digests by each of ``algorithms`` (hashlib's names)."""
    hashers = hashers_for(str(path), dict.fromkeys(algorithms, ""))
    with path.open("rb") as stream:
        for chunk in iter(lambda: stream.read(1 << 20), b""):
            for hasher in hashers.values():
                hasher.update(chunk)
    return {a: h.hexdigest() for a, h in hashers.items()}


def file_matches(path: Path, hashes: Hashes) -> bool:
    """Whether the file has every expected digest that can be computed (at least one)."""
    try:
        digests = Digests(str(path), hashes)
        with path.open("rb") as stream:
            for chunk in iter(lambda: stream.read(1 << 20), b""):
                digests.update(chunk)
        digests.verify()
    except (PackageIndexError, OSError):
        return False
    return digests.computable


def file_digest(path: Path, algorithm: str = "sha256") -> str:
    """The hex digest of a whole file, read in pieces."""
    hasher = hashlib.new(algorithm)
    with path.open("rb") as stream:
        for chunk in iter(lambda: stream.read(1 << 20), b""):
            hasher.update(chunk)
    return hasher.hexdigest()
