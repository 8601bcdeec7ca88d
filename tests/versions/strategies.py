"""hypothesis strategies for version and specifier text: well-formed in every
spelling packaging accepts, nearly well-formed, and malformed."""

from __future__ import annotations

from hypothesis import strategies as st

SEPARATORS = st.sampled_from(["", ".", "-", "_"])
# ASCII whitespace and some of the non-ASCII characters Python counts as it.
SPACES = st.text(st.sampled_from(" \t\n\r\x0b\x0c\x1c\x85\xa0\u2003\u3000"), max_size=2)
NUMBERS = st.one_of(
    st.sampled_from(["0", "1", "2", "00", "01", "10", "999"]),
    st.integers(0, 10**30).map(str),
    st.integers(0, 10**3).map(lambda n: f"{n:05d}"),
)


def cased(words):
    return st.sampled_from(words).flatmap(lambda w: st.sampled_from([w, w.upper(), w.capitalize()]))


PRE = st.tuples(
    SEPARATORS,
    cased(["a", "b", "c", "rc", "alpha", "beta", "pre", "preview"]),
    SEPARATORS,
    st.one_of(st.just(""), NUMBERS),
).map("".join)
POST = st.one_of(
    NUMBERS.map(lambda n: "-" + n),
    st.tuples(
        SEPARATORS, cased(["post", "rev", "r"]), SEPARATORS, st.one_of(st.just(""), NUMBERS)
    ).map("".join),
)
DEV = st.tuples(SEPARATORS, cased(["dev"]), SEPARATORS, st.one_of(st.just(""), NUMBERS)).map(
    "".join
)
LOCAL_PART = st.one_of(NUMBERS, cased(["abc", "ubuntu", "x", "2a", "deb10u1", "cpu"]))
LOCAL = st.lists(LOCAL_PART, min_size=1, max_size=3).flatmap(
    lambda parts: st.lists(
        st.sampled_from([".", "-", "_"]), min_size=len(parts), max_size=len(parts)
    ).map(lambda seps: "+" + "".join(s + p for s, p in zip(seps, parts, strict=True))[1:])
)
RELEASE = st.lists(NUMBERS, min_size=1, max_size=5).map(".".join)


def optional(strategy):
    return st.one_of(st.just(""), strategy)


WELL_FORMED = st.tuples(
    SPACES,
    optional(cased(["v"])),
    optional(NUMBERS.map(lambda n: n + "!")),
    RELEASE,
    optional(PRE),
    optional(POST),
    optional(DEV),
    optional(LOCAL),
    SPACES,
).map("".join)

NOISE = st.sampled_from(
    list(".-_+!*v0123456789 abcdeioprstvx=<>~,;()")
    + ["post", "dev", "rc", "\u0663", "\u00df", "\u0130", "\u017f"]
)


@st.composite
def mutated(draw, base):
    """`base` with one character inserted, deleted or a tail repeated."""
    text = draw(base)
    i = draw(st.integers(0, len(text)))
    kind = draw(st.sampled_from(["insert", "delete", "repeat"]))
    if kind == "insert":
        return text[:i] + draw(NOISE) + text[i:]
    if kind == "delete":
        return text[:i] + text[i + 1 :]
    return text + text[i:]


VERSIONS = st.one_of(
    WELL_FORMED,
    WELL_FORMED,
    mutated(WELL_FORMED),
    st.lists(NOISE, max_size=8).map("".join),
)

OPERATORS = st.sampled_from(["==", "!=", ">=", "<=", ">", "<", "~=", "==="])
WILDCARD = st.tuples(optional(NUMBERS.map(lambda n: n + "!")), RELEASE).map(
    lambda t: t[0] + t[1] + ".*"
)
ARBITRARY = st.sampled_from(
    ["foo", "1.0", "1.0a1", "", "1.0;", "1.0)", "abc def", "1.0+Local", "V1"]
)


@st.composite
def one_specifier(draw):
    op = draw(OPERATORS)
    if op in ("==", "!=") and draw(st.booleans()):
        version = draw(WILDCARD)
    elif op == "===" and draw(st.booleans()):
        version = draw(ARBITRARY)
    else:
        version = draw(st.one_of(WELL_FORMED.map(str.strip), WELL_FORMED, mutated(WELL_FORMED)))
    return draw(SPACES) + op + draw(SPACES) + version + draw(SPACES)


SPECIFIERS = st.one_of(
    st.lists(one_specifier(), max_size=3).map(",".join),
    st.lists(one_specifier(), min_size=1, max_size=3).map(", ,".join),
    mutated(st.lists(one_specifier(), min_size=1, max_size=2).map(",".join)),
)
