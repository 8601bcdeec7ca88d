"""The header fields resolution reads, taken from a metadata header section directly.

``packaging.metadata.parse_email`` goes through the standard library's email parser,
which costs more than the rest of reading a wheel's metadata.  Resolution needs seven
fields; for a header section written the plain way, they are read here with the email
parser's own rules (its ``compat32`` policy: lines end at ``\\r``, ``\\n`` or ``\\r\\n``, a
value is the rest of its first line without leading blanks followed by its continuation
lines as they are, trailing line breaks dropped; a field meant once and given twice is
left out).  Anything else (a line that is neither a header nor a continuation, an
envelope line, a non-ASCII value of one of these fields) gets None, and the caller asks
``parse_email``.
"""

from __future__ import annotations

from typing import Any

# Header name (as compared, lower case) -> its key in packaging's raw metadata.
_SINGLE = {
    b"name": "name",
    b"version": "version",
    b"metadata-version": "metadata_version",
    b"requires-python": "requires_python",
}
_MULTIPLE = {
    b"requires-dist": "requires_dist",
    b"provides-extra": "provides_extra",
    b"dynamic": "dynamic",
}
_KEYS = {**_SINGLE, **_MULTIPLE}
_LISTS = frozenset(_MULTIPLE.values())
FIELDS = frozenset(_KEYS.values())
# What the email parser takes for a header's name: printable ASCII but ':'.
_NAME_BYTES = bytes(range(0x21, 0x3A)) + bytes(range(0x3B, 0x7F))


def plain_header_fields(section: bytes) -> dict[str, Any] | None:
    """The ``FIELDS`` of the section as ``parse_email`` gives them in its raw metadata;
    None when the section is not plainly written (then ask ``parse_email``)."""
    found: dict[str, list[list[bytes]]] = {}
    current: list[bytes] | None = None  # the lines of the wanted field being read
    started = False
    for line in section.splitlines(keepends=True):  # at \r, \n and \r\n, as email splits
        if line[0] in b" \t":
            if not started:
                return None  # a continuation of nothing: email notes a defect
            if current is not None:
                current.append(line)
            continue
        name, colon, rest = line.partition(b":")
        if not (colon and name) or name.translate(None, _NAME_BYTES):
            return None  # where email's headers end (an envelope line "From ..." too)
        started = True
        key = _KEYS.get(name.lower())
        if key is None:
            current = None
            continue
        current = [rest.lstrip(b" \t")]
        found.setdefault(key, []).append(current)
    fields: dict[str, Any] = {}
    for key, occurrences in found.items():
        values = []
        for lines in occurrences:
            value = b"".join(lines).rstrip(b"\r\n")
            if not value.isascii():
                return None  # email decodes it its own way
            values.append(value.decode("ascii"))
        if key in _LISTS:
            fields[key] = values
        elif len(values) == 1:
            fields[key] = values[0]
    return fields


def header_fields(section: bytes) -> dict[str, Any]:
    """Packaging's raw metadata of the section, of which ``FIELDS`` are right; raises
    what ``parse_email`` raises."""
    fields = plain_header_fields(section)
    if fields is None:
        from packaging.metadata import parse_email  # with email's parser: seldom needed

        raw, _unparsed = parse_email(section)
        fields = dict(raw)
    return fields
