"""The native page scanner gives exactly the Python reader's entries, or leaves the page to
it: never another answer, never a page either Python decoder would refuse or read
otherwise."""

from __future__ import annotations

import concurrent.futures
import itertools
import json
import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from tarnwel_master.business_layer.packages import json_pages, simple_pages
from tarnwel_master.business_layer.packages.errors import PackageIndexError
from tarnwel_master.business_layer.packages.target import Target

_page_scan = pytest.importorskip("tarnwel_master.business_layer.packages._page_scan")

URL = "https://h/simple/a/"
# Drawn anew on every run would make a leak hunt's repeats differ.
FIXED = settings(deadline=None, database=None, derandomize=True)


def page(*files: object, meta: object = None, **top: object) -> bytes:
    body = {"meta": {"api-version": "1.0"} if meta is None else meta, "files": list(files)}
    return json.dumps({**body, **top}).encode()


def wheel(name: str = "a-1.0-py3-none-any.whl", **values: object) -> dict[str, object]:
    return {"filename": name, "url": f"https://h/f/{name}", **values}


def native(body: bytes, keep=None, limit=None):
    return simple_pages._scanned_entries(URL, body, keep, limit)


def outcome(read):
    try:
        return read()
    except PackageIndexError as exc:
        return ("refused", str(exc))


def python_reader(body: bytes, keep=None, limit=None, typed: bool = True):
    """The Python reader's answer, typed (msgspec) or standard library alone."""
    saved = simple_pages.NATIVE_SCAN, json_pages.msgspec
    simple_pages.NATIVE_SCAN = False
    if not typed:
        json_pages.msgspec = None
    try:
        return outcome(lambda: simple_pages._json_entries(URL, body, keep, limit))
    finally:
        simple_pages.NATIVE_SCAN, json_pages.msgspec = saved


def agrees(body: bytes, keep=None, limit=None) -> bool:
    """Whether the scanner gives both Python readers' answer; False when it declines."""
    answer = outcome(lambda: native(body, keep, limit))
    if answer is None:
        return False
    for typed in (True, False):
        expected = python_reader(body, keep, limit, typed)
        # repr tells "" from None and 1 from True as == does not
        assert answer == expected and repr(answer) == repr(expected), (body, typed)
    return True


# Every value of a usual type in each of its shapes, with names and texts that need
# the scanner's every way of making a string.
USUAL = page(
    {"filename": "a-1.0.tar.gz", "url": "/f/a-1.0.tar.gz#sha256=00", "hashes": {}},
    wheel(
        url="https://h/f/a.whl?x=1#frag",
        hashes={"sha256": "ab", "md5": "cd"},
        **{
            "requires-python": ">=3",
            "yanked": True,
            "core-metadata": {"sha256": "ef"},
            "dist-info-metadata": False,
            "size": 5,
            "upload-time": "2020-01-01T00:00:00Z",
        },
    ),
    {"filename": "a-2.0.zip", "url": "../a.zip", "yanked": "bad", "size": -1},
    wheel("a-2.0-py3-none-any.whl", url="u#x", **{"dist-info-metadata": True}),
    wheel("a-2.1-py3-none-any.whl", **{"dist-info-metadata": {"sha256": "12"}, "size": None}),
    {
        "filename": "a-3.0.tar.gz",
        "url": "http://h/a#f",
        "core-metadata": False,
        "dist-info-metadata": True,
        "yanked": False,
    },
    wheel("ä-3.0-cp27-cp27m-win32.whl", **{"requires-python": "", "yanked": "ü\u2603😀"}),
    wheel("a-4.0-py3-none-any.whl", **{"requires-python": None, "upload-time": None}),
    wheel(
        "a-5.0-py3-none-any.whl",
        **{"size": 2**63 - 1, "provenance": {"x": [1, 2.5e-3, None, True, "\x7f"]}, "z": []},
    ),
    meta={"api-version": "1.1", "_last-serial": 12, "extra": {"nested": [{}]}},
    name="a",
    versions=["1.0"],
)


def test_a_page_of_usual_values_is_read_as_python_reads_it():
    assert agrees(USUAL)
    assert agrees(USUAL, lambda filename, requires_python: filename.endswith(".whl"))


@pytest.mark.parametrize(
    "body",
    [
        # Escapes in keys and values, surrogate pairs, NUL, and a text json.dumps keeps raw.
        b'{"meta": {"api-versio\\u006e": "1.0"}, "fil\\u0065s": [{"filename": "a\\"\\\\\\/'
        b'\\b\\f\\n\\r\\t\\u0000\\u00e9\\ud83d\\ude00.whl", "url": "https://h/\\u0061?q",'
        b' "hashes": {"sha\\u0032": "\\u00ff"}}]}',
        json.dumps(
            {"meta": {"api-version": "1.0"}, "files": [wheel("é-1.whl")]}, ensure_ascii=False
        ).encode(),
        # Whitespace of every kind JSON allows, everywhere it allows it.
        b' \t\r\n{ "meta" :{"api-version":"1.0"} ,\n"files":[ { "filename" : "a" , "url":"u" }'
        b" ] }\r\n",
        page(),
        page(meta={"api-version": "2.0"}),  # refused by the version check, in its words
        page(meta={"api-version": "x"}),
        page(meta={"api-version": "1.9"}),  # newer: a warning, read all the same
        # Duplicate keys inside digests: a dict built in order, as both decoders build it.
        b'{"meta": {"api-version": "1.0"}, "files": [{"filename": "a", "url": "u", "hashes":'
        b' {"sha256": "1", "md5": "2", "sha256": "3"}, "core-metadata": {"a": "1", "a": "2"}}]}',
        # Numbers of every shape JSON allows, where nobody reads them.
        page(wheel(x=1)).replace(
            b": 1", b": [0, -0, 1.5, -1e5, 1E+2, 2e-0, -0.0e-0, 1e400, 100000000000000000000000]"
        ),
    ],
    ids=[
        "escapes",
        "raw utf-8",
        "whitespace",
        "empty",
        "major",
        "malformed",
        "minor",
        "dup digests",
        "numbers",
    ],
)
def test_edge_pages_are_read_as_python_reads_them(body):
    assert agrees(body)


def test_a_large_page_is_read_rightly_beside_other_threads():
    # Large enough that the scanner lets other threads run while it reads.
    body = page(*(wheel(f"a-{n}-py3-none-any.whl", url=f"f{n}#x", size=n) for n in range(2000)))
    assert len(body) > 64 << 10
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        answers = list(pool.map(native, [body] * 8))
    assert answers == [python_reader(body)] * 8


def test_duplicate_digest_keys_keep_their_first_place_and_last_value():
    body = page(wheel(hashes={"x": "1"}))
    body = body.replace(b'{"x": "1"}', b'{"b": "1", "a": "2", "b": "3"}')
    entry = native(body)[0]
    assert list(entry[2].items()) == [("b", "3"), ("a", "2")]
    assert entry[2] == json.loads(body)["files"][0]["hashes"]


@pytest.mark.parametrize(
    "body",
    [
        # Not JSON, or not strictly JSON.
        b"",
        b"{",
        USUAL[:-1],
        USUAL + b" x",
        USUAL + b"{}",
        b"\xef\xbb\xbf" + page(),
        b"\x0c" + page(),  # whitespace JSON does not have
        page().replace(b" ", b"\xc2\xa0", 1),
        page(wheel()).replace(b'"a-1', b'"\x01a-1'),  # raw control characters
        page(wheel()).replace(b'"a-1', b'"a\x1f-1'),
        page(wheel()).replace(b'"a-1', b'"\\x41-1'),  # an escape JSON lacks
        page(wheel()).replace(b'"a-1', b'"\\u00G1-1'),
        page(wheel()).replace(b'"a-1', b'"\\ud800-1'),  # lone surrogates
        page(wheel()).replace(b'"a-1', b'"\\udc00-1'),
        page(wheel()).replace(b'"a-1', b'"\\ud800\\u0041-1'),
        page(wheel()).replace(b'"a-1', b'"\xff-1'),  # invalid UTF-8
        page(wheel()).replace(b'"a-1', b'"\xc0\xaf-1'),  # overlong
        page(wheel()).replace(b'"a-1', b'"\xe0\x9f\xbf-1'),
        page(wheel()).replace(b'"a-1', b'"\xf0\x8f\xbf\xbf-1'),
        page(wheel()).replace(b'"a-1', b'"\xe2\x98\xc3-1'),  # a trail byte that is not one
        page(wheel()).replace(b'"a-1', b'"\xed\xa0\x80-1'),  # an encoded surrogate
        page(wheel()).replace(b'"a-1', b'"\xf4\x90\x80\x80-1'),  # past U+10FFFF
        page(wheel()).replace(b'"a-1', b'"\xe2\x98-1'),  # cut short
        page(wheel(x="\xff")).replace(b"\\u00ff", b"\xff"),  # in a skipped value too
        page(wheel(x=1)).replace(b": 1", b": NaN"),
        page(wheel(x=1)).replace(b": 1", b": -Infinity"),
        page(wheel(x=1)).replace(b": 1", b": 01"),
        page(wheel(x=1)).replace(b": 1", b": 1."),
        page(wheel(x=1)).replace(b": 1", b": .5"),
        page(wheel(x=1)).replace(b": 1", b": 1e"),
        page(wheel(x=1)).replace(b": 1", b": +1"),
        page(wheel(x=1)).replace(b": 1", b": 0x10"),
        page(wheel(x=1)).replace(b": 1", b": " + b"1" * 5000),  # past Python's int digits
        page(wheel(x=1)).replace(b": 1", b": True"),
        page(wheel(x=[1])).replace(b"[1]", b"[1,]"),
        page(wheel(x={"a": 1})).replace(b"1}", b"1,}"),
        page(wheel(x={"a": 1})).replace(b'"a"', b"a"),
        page(wheel(x=1)).replace(b'"x"', b"'x'"),
        page(wheel(x=1)).replace(b": 1", b": " + b"[" * 70 + b"]" * 70),  # past its depth
        # Not a page's shape.
        b"[]",
        json.dumps({"files": []}).encode(),
        json.dumps({"meta": {}, "files": []}).encode(),
        json.dumps({"meta": [], "files": []}).encode(),
        page(meta={"api-version": 1}),
        json.dumps({"meta": {"api-version": "1.0"}}).encode(),
        json.dumps({"meta": {"api-version": "1.0"}, "files": {}}).encode(),
        page([]),
        page({"url": "u"}),
        page({"filename": "a"}),
        # Values of unusual types.
        page({"filename": 1, "url": "u"}),
        page({"filename": "a", "url": None}),
        page(wheel(hashes=[])),
        page(wheel(hashes={"sha256": 1})),
        page(wheel(hashes={"sha256": None})),
        page(wheel(**{"requires-python": 3})),
        page(wheel(yanked=None)),
        page(wheel(yanked=0)),
        page(wheel(**{"core-metadata": None})),
        page(wheel(**{"core-metadata": "true"})),
        page(wheel(**{"dist-info-metadata": {"sha256": 0}})),
        page(wheel(size=1.0)),
        page(wheel(size=1e3)),
        page(wheel(size="1")),
        page(wheel(size=True)),
        page(wheel(size=2**63)),
        page(wheel(size=-(2**63) - 1)),
        page(wheel(**{"upload-time": 0})),
        # A key sent twice where it is read.
        page(wheel()).replace(b'"url"', b'"filename": "b", "url"'),
        page(wheel(yanked=True)).replace(b'"yanked"', b'"yanked": false, "yanked"'),
        page(wheel(x=1)).replace(b'"x"', b'"fil\\u0065name"'),
        page().replace(b'"files"', b'"meta": {"api-version": "1.0"}, "files"'),
        page(meta={"api-version": "1.0", "x": 1}).replace(b'"x"', b'"api-version"'),
    ],
)
def test_pages_not_read_in_full_are_left_to_python(body):
    assert native(body) is None


@pytest.mark.parametrize("size", [b"9223372036854775807", b"-9223372036854775808", b"-0", b"0"])
def test_sizes_to_the_ends_of_64_bits_are_read(size):
    assert agrees(page(wheel(size=1)).replace(b'"size": 1', b'"size": ' + size))


def test_nesting_deeper_than_the_scanner_goes_is_left_to_python():
    deep = page(wheel(x=1)).replace(b": 1", b": " + b"[" * 200 + b"]" * 200)
    assert native(deep) is None
    assert python_reader(deep) == python_reader(deep.replace(b"[" * 200 + b"]" * 200, b"1"))


def test_keep_is_asked_about_every_entry_in_order_before_links_are_joined():
    body = page(*(wheel(f"a-{n}-py3-none-any.whl", url=f"f{n}") for n in range(4)))
    asked = []

    def keep(filename, requires_python):
        asked.append((filename, requires_python))
        return len(asked) % 2

    joined = []
    entries = _page_scan.scan(
        body, keep, False, lambda link: joined.append(link) or URL + link, lambda *a: None
    )
    assert asked == [(f"a-{n}-py3-none-any.whl", None) for n in range(4)]
    assert joined == ["f0", "f2"]
    assert [entry[1] for entry in entries] == [URL + "f0", URL + "f2"]


class Refusal(Exception):
    pass


def test_an_error_from_keep_comes_through_unchanged():
    raised = Refusal("no")

    def keep(filename, requires_python):
        raise raised

    with pytest.raises(Refusal) as caught:
        native(USUAL, keep)
    assert caught.value is raised


@pytest.mark.parametrize("keep", [None, lambda filename, requires_python: 1 / 0])
def test_the_limit_counts_every_entry_before_any_is_asked_about(keep):
    body = page(wheel(), wheel(), wheel())
    too_many = python_reader(body, None, 2)
    assert too_many[0] == "refused"
    assert outcome(lambda: native(body, keep, 2)) == too_many
    assert agrees(body, None, 3)


@pytest.mark.parametrize("answer", [[], None, "", object()])
def test_any_answer_of_keep_counts_by_its_truth(answer):
    assert agrees(USUAL, lambda filename, requires_python: answer)


def test_a_page_that_is_not_bytes_is_left_to_python():
    assert _page_scan.scan(bytearray(page()), None, False, str, lambda *a: None) is None


def test_without_the_scanner_pages_are_read_in_python(monkeypatch):
    expected = native(USUAL)
    monkeypatch.setattr(simple_pages, "_page_scan", None)
    monkeypatch.setattr(simple_pages, "_scanned_entries", None)  # never reached
    assert simple_pages._json_entries(URL, USUAL, None, None) == expected


# File names that share and miss a plain target's tags, with fewer dashes, other case,
# other endings and empty parts; Requires-Python texts it allows and refuses.
_TARGET = Target()
_OWN = _TARGET.tags[0]


def _tag_parts(*own: str) -> st.SearchStrategy[str]:
    return st.sampled_from([*own, *own, "", "x.y", own[0].upper(), f"{own[0]}.x"])


# Names that differ from another only in one part, at every place from the end; most end
# ".whl" and share a Requires-Python text, so that keys meet often.
_wheel_name = st.builds(
    lambda parts, end: "-".join(parts) + end,
    st.tuples(
        _tag_parts("a", "a.b"),
        _tag_parts("1.0"),
        _tag_parts("py3", "cp27", _OWN.interpreter),
        _tag_parts("none", "cp27m", _OWN.abi),
        _tag_parts("any", "win32", _OWN.platform),
    ).flatmap(lambda parts: st.sampled_from([0, 0, 0, 1, 2, 3, 4]).map(lambda cut: parts[cut:])),
    st.sampled_from([".whl"] * 6 + [".WHL", ".tar.gz", "", "-.whl"]),
)
_requires = st.sampled_from([None] * 6 + ["", " ", ">=3", "<3", "!!", ">=3\u00e9"])


@FIXED
@given(st.lists(st.tuples(_wheel_name, _requires), min_size=2, max_size=40))
def test_a_plain_targets_answers_are_reused_only_where_they_must_be_equal(files):
    body = page(*({"filename": n, "url": "u", "requires-python": r} for n, r in files))
    plain = native(body, _TARGET.may_use)
    # Asked about every entry: the answers the reused ones must equal.
    one_by_one = native(
        body, lambda filename, requires_python: _TARGET.may_use(filename, requires_python)
    )
    assert plain == one_by_one == python_reader(body, _TARGET.may_use)


# Every name that differs from another in one part, at every place from the end.
_PARTS = (
    ["a", ""],
    ["1.0", ""],
    ["py3", "cp27", _OWN.interpreter, _OWN.interpreter.upper(), f"py2.{_OWN.interpreter}"],
    ["none", _OWN.abi, f"x.{_OWN.abi}"],
    ["any", _OWN.platform, f"win32.{_OWN.platform}"],
)
_EVERY_NAME = [
    "-".join(parts) + end
    for cut in range(len(_PARTS))
    for parts in itertools.product(*_PARTS[cut:])
    for end in (".whl", ".WHL", ".tar.gz", "")
]


@pytest.mark.parametrize("seed", range(3))
def test_a_plain_targets_answers_hold_for_every_name_sharing_its_key(seed):
    files = [(name, r) for name in _EVERY_NAME for r in (None, "", ">=3", "<=2", "<3")]
    random.Random(seed).shuffle(files)  # whichever entry of a key comes first is asked
    body = page(*({"filename": n, "url": "u", "requires-python": r} for n, r in files))
    plain = native(body, _TARGET.may_use)
    assert plain == native(
        body, lambda filename, requires_python: _TARGET.may_use(filename, requires_python)
    )
    assert 0 < len(plain) < len(files)


class OwnTarget(Target):
    def may_use(self, filename, requires_python):
        return filename.startswith("a")


def test_only_a_plain_targets_own_look_is_asked_once_per_key():
    body = page(wheel("a-1-py3-none-any.whl"), wheel("b-1-py3-none-any.whl"))
    assert len(native(body, OwnTarget().may_use)) == 1
    assert simple_pages._plain_filter(_TARGET.may_use)
    assert not simple_pages._plain_filter(OwnTarget().may_use)
    assert not simple_pages._plain_filter(lambda filename, requires_python: True)


# JSON values of every type, in and out of a page's usual shapes.
_json = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**70), max_value=2**70)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=5),
    lambda inner: (
        st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=3), inner, max_size=3)
    ),
    max_leaves=6,
)
_usual = {
    "filename": st.text(max_size=8),
    "url": st.sampled_from(["u", "https://h/f#x", "http://h/?q", "../f", "//h/f", ""]),
    "hashes": st.dictionaries(st.text(max_size=3), st.text(max_size=3), max_size=3),
    "requires-python": st.none() | st.text(max_size=4),
    "yanked": st.booleans() | st.text(max_size=3),
    "core-metadata": st.booleans() | st.dictionaries(st.text(max_size=3), st.text(max_size=3)),
    "dist-info-metadata": st.booleans() | st.dictionaries(st.text(max_size=3), st.text(max_size=3)),
    "size": st.none() | st.integers(min_value=-(2**64), max_value=2**64),
    "upload-time": st.none() | st.text(max_size=4),
}


def _entries(values: dict[str, st.SearchStrategy[object]]) -> st.SearchStrategy[object]:
    required = {key: values.pop(key) for key in ("filename", "url")}
    return st.fixed_dictionaries(required, optional=values).flatmap(
        lambda entry: st.dictionaries(st.text(max_size=4), _json, max_size=2).map(
            lambda other: {**other, **entry}
        )
    )


# Mostly entries the scanner reads, some with a value of any type, some not even objects.
_read = _entries(dict(_usual))
_entry = st.one_of(
    *[_read] * 6, _entries({key: values | _json for key, values in _usual.items()}), _json
)
_page = st.builds(
    lambda files, version, ascii, indent: json.dumps(
        {"meta": {"api-version": version}, "files": files}, ensure_ascii=ascii, indent=indent
    ).encode(),
    st.lists(_entry, max_size=4),
    st.one_of(*[st.sampled_from(["1.0", "1.1", "2.0", "1"])] * 6, _json),
    st.booleans(),
    st.sampled_from([None, 0, 2]),
)


@FIXED
@given(_page, st.booleans())
def test_pages_of_any_values_are_read_as_python_reads_them_or_left_to_it(body, filtered):
    agrees(body, (lambda filename, requires_python: len(filename) % 2) if filtered else None)


# A byte of each kind the scanner tells apart: whitespace and not, JSON's punctuation,
# the letters of its literals and escapes, digits and signs, each UTF-8 lead and trail.
_BYTE_KINDS = {
    *b'\x00\x09\x0a\x0c\x0d\x1f "\\/,:[]{}019-+.eEntfrlsuaA\x7f',
    *(0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF),
}


def test_every_truncation_and_byte_change_of_a_small_page_is_read_rightly_or_left():
    body = page(
        wheel(hashes={"sha256": "ab"}, size=12, x=[1.5, None, {"é": "\\"}]),
        {"filename": "b", "url": "/b", "yanked": "r", "core-metadata": True},
    ).replace(b"\\u00e9", "é".encode())  # raw UTF-8 to break too
    rng = random.Random(5)
    read = 0
    for end in range(len(body)):
        read += agrees(body[:end])
    for at in range(len(body)):
        for byte in {*_BYTE_KINDS, body[at] ^ 1}:
            read += agrees(body[:at] + bytes([byte]) + body[at + 1 :])
    for size in range(200):
        read += agrees(bytes(rng.randrange(256) for _ in range(size % 40)))
    assert read > 100  # many changes leave a page both read
