"""The header fields read directly are the ones packaging's email parsing gives, or the
reader steps aside: over generated header sections and every installed METADATA."""

from __future__ import annotations

import site
import sys
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from packaging.metadata import parse_email
from tarnwel_master.business_layer.packages.header_fields import FIELDS, plain_header_fields
from tarnwel_master.business_layer.packages.metadata import header_section

NAMES = [
    b"Name",
    b"name",
    b"NAME",
    b"Version",
    b"Metadata-Version",
    b"Requires-Python",
    b"Requires-Dist",
    b"requires-dist",
    b"Provides-Extra",
    b"Dynamic",
    b"Summary",
    b"Classifier",
    b"Requires-Dist-X",
    b"Name ",  # a space before the colon: not a header name to email
    b"Na\xc3\xafme",
    b"From",
    b"",
]
VALUE_PARTS = [
    b"demo",
    b"1.0",
    b"util>=1.5",
    b"; extra == 'x'",
    b" ",
    b"\t",
    b":",
    b"=?utf-8?q?=C3=A9?=",
    b"caf\xc3\xa9",  # UTF-8
    b"\xff",  # no UTF-8
    b"\x0b",
    b"\x0c",
    b"\x00",
    b"\x85",
    b"\r",
]
ENDINGS = [b"\n", b"\r\n", b"\r"]


def _line(name: bytes, value: bytes, ending: bytes, kind: str) -> bytes:
    if kind == "header":
        return name + b":" + value + ending
    if kind == "continuation":
        return b" " + value + ending
    if kind == "envelope":
        return b"From " + value + ending
    return value + ending  # anything, a blank line among them


_values = st.lists(st.sampled_from(VALUE_PARTS), max_size=4).map(b"".join)
_lines = st.builds(
    _line,
    st.sampled_from(NAMES),
    _values,
    st.sampled_from(ENDINGS),
    st.sampled_from(["header"] * 6 + ["continuation"] * 2 + ["envelope", "other"]),
)
# Written the plain way: the reader must not step aside for these.
_plain_lines = st.builds(
    lambda name, value, ending, folded: name + b": " + value + ending + folded,
    st.sampled_from(NAMES[:12]),
    st.lists(st.sampled_from(VALUE_PARTS[:8]), min_size=1, max_size=3).map(b"".join),
    st.sampled_from(ENDINGS[:2]),
    st.sampled_from([b"", b"  more\n", b"\tmore\n"]),
)


def email_fields(section: bytes) -> dict:
    raw, _unparsed = parse_email(section)
    return {key: value for key, value in raw.items() if key in FIELDS}


@settings(max_examples=400, deadline=None, database=None)
@given(st.lists(_lines, max_size=8).map(b"".join))
def test_generated_sections_read_as_email_reads_them_or_not_at_all(section):
    fields = plain_header_fields(section)
    if fields is not None:
        assert fields == email_fields(section)


@settings(max_examples=200, deadline=None, database=None)
@given(st.lists(_plain_lines, min_size=1, max_size=8).map(b"".join))
def test_plainly_written_sections_are_read_directly(section):
    assert plain_header_fields(section) == email_fields(section)


@pytest.mark.parametrize(
    "section",
    [
        b"Name: a\nName: b\nVersion: 1\n",  # given twice: left out, as email leaves it
        b"Requires-Dist: a\n ; extra == 'x'\nRequires-Dist:\n\tb\nVersion:  1  \n",
        b"Metadata-Version: 2.2\r\nDynamic: Requires-Dist\r\nDynamic: x\r",  # cut at CRLF CRLF
        b"Name: a\rVersion: 1\r",
    ],
)
def test_repeated_folded_and_crlf_fields(section):
    fields = plain_header_fields(section)
    assert fields is not None and fields == email_fields(section)


@pytest.mark.parametrize(
    "section",
    [
        b" Name: a\n",  # a continuation of nothing
        b"From someone\nName: a\n",  # an envelope line
        b"Name: a\nnot a header\nVersion: 1\n",  # email's headers end there
        b"Name: a\n\nVersion: 1\n",
        b"Name: caf\xc3\xa9\n",
        b"Requires-Dist: a\n b\xff\n",
    ],
)
def test_what_is_not_plain_goes_to_email(section):
    assert plain_header_fields(section) is None


def _installed_metadata() -> list[Path]:
    roots = {Path(path) for path in site.getsitepackages()}
    # The interpreters beside the one this runs on (pyenv keeps them side by side).
    roots.update(Path(sys.base_prefix).parent.glob("*/lib/python*/site-packages"))
    found: set[Path] = set()
    for root in roots:
        found.update(root.glob("*.dist-info/METADATA"))
        found.update(root.glob("*.egg-info/PKG-INFO"))
    return sorted(found)


def test_every_installed_metadata_reads_as_email_reads_it():
    corpus = _installed_metadata()
    assert corpus  # pytest and packaging, at least
    direct = 0
    for path in corpus:
        section = header_section(path.read_bytes())
        fields = plain_header_fields(section)
        if fields is not None:
            direct += 1
            assert fields == email_fields(section), path
    assert direct >= len(corpus) // 2  # the reader does not step aside for most
