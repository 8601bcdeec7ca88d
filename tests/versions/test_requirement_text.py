"""The plain requirement reader against packaging's own parser: the same parts, or the
same refusal, on generated requirement strings and on every Requires-Dist installed here."""

from __future__ import annotations

import email
import os
import sys
from pathlib import Path

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

pytest.importorskip("packaging")
from packaging.requirements import InvalidRequirement, Requirement  # noqa: E402
from tarnwel_master.business_layer.packages import requirement_text  # noqa: E402
from tarnwel_master.business_layer.packages.dependency_records import (  # noqa: E402
    RequirementParts,
)

sys.path.insert(0, str(Path(__file__).parent))
from strategies import SPECIFIERS, mutated  # noqa: E402

EXAMPLES = settings(
    max_examples=int(os.environ.get("TARNWEL_VERSION_EXAMPLES", "400")) * 5, deadline=None
)


def packaging_reading(text: str) -> object:
    try:
        return RequirementParts.of(Requirement(text))
    except InvalidRequirement as exc:
        lines = str(exc).splitlines()
        return ("refused", lines[0] if lines else "")


def fast_reading(text: str) -> object:
    try:
        return requirement_text.requirement_parts(text)
    except requirement_text.InvalidRequirementText as exc:
        return ("refused", exc.reason)


WS = st.sampled_from(["", "", " ", "  ", "\t"])
NAMES = st.one_of(
    st.sampled_from(["a", "requests", "Foo_Bar", "zope.interface", "x-y", "A1", "b.-_c"]),
    st.from_regex(r"[A-Za-z0-9][A-Za-z0-9._-]{0,6}", fullmatch=True),
    mutated(st.sampled_from(["pkg", "my-pkg"])),
)
EXTRAS = st.lists(NAMES, max_size=3).flatmap(
    lambda names: st.tuples(WS, WS, WS).map(
        lambda ws: f"[{ws[0]}" + f"{ws[1]},{ws[1]}".join(names) + f"{ws[2]}]"
    )
)
PLAIN_VERSIONS = st.sampled_from(["1", "1.0", "2.31.0", "0.9a1", "1.0rc2", "3.post1", "1.dev0"])
PLAIN_CLAUSES = st.tuples(
    st.sampled_from(["==", "!=", ">=", "<=", ">", "<", "~="]), WS, PLAIN_VERSIONS, WS
).map("".join) | st.tuples(st.sampled_from(["==", "!="]), st.sampled_from(["1.*", "1.2.*"])).map(
    "".join
)
PLAIN_SPECIFIERS = st.lists(PLAIN_CLAUSES, min_size=1, max_size=3).flatmap(
    lambda items: WS.map(lambda ws: f"{ws},{ws}".join(items))
)
SPECIFIER = st.one_of(PLAIN_SPECIFIERS, PLAIN_SPECIFIERS, SPECIFIERS).flatmap(
    lambda spec: st.sampled_from([spec, f"({spec})", f"( {spec} )"])
)
VARIABLES = st.sampled_from(
    [
        "python_version",
        "python_full_version",
        "sys_platform",
        "platform_machine",
        "platform_python_implementation",
        "implementation_name",
        "os_name",
        "extra",
        "os.name",
        "platform.python_implementation",
        "python_implementation",
        "dependency_groups",
    ]
)
VALUES = st.sampled_from(["3.8", "3", "win32", "x86_64", "CPython", "Foo_Bar", "a.b", "", "3.*"])
MARKER_OPS = st.sampled_from(["==", "!=", "<", "<=", ">", ">=", "~=", "===", "in", "not in"])


@st.composite
def marker_atom(draw):
    quote = draw(st.sampled_from(['"', "'"]))
    value = f"{quote}{draw(VALUES)}{quote}"
    sides = [draw(VARIABLES), value]
    if draw(st.integers(0, 4)) == 0:
        sides.reverse()
    ws = draw(WS) or " "
    return f"{sides[0]}{ws}{draw(MARKER_OPS)}{ws}{sides[1]}"


MARKERS = st.recursive(
    marker_atom(),
    lambda inner: st.one_of(
        st.tuples(inner, st.sampled_from([" and ", " or ", "and", " or("]), inner).map("".join),
        st.tuples(WS, inner, WS).map(lambda t: f"({t[0]}{t[1]}{t[2]})"),
    ),
    max_leaves=4,
)


@st.composite
def requirements(draw):
    text = draw(WS) + draw(NAMES) + draw(WS)
    if draw(st.booleans()):
        text += draw(EXTRAS) + draw(WS)
    if draw(st.integers(0, 9)) == 0:
        text += "@ https://example.org/a.whl "
    elif draw(st.integers(0, 3)):
        text += draw(SPECIFIER) + draw(WS)
    if draw(st.booleans()):
        text += ";" + draw(WS) + draw(MARKERS) + draw(WS)
    return text


@EXAMPLES
@given(st.one_of(requirements(), requirements(), mutated(requirements())))
@example("requests[socks] >=2.0 , <3 ; python_version < '3.8' and extra == 'Foo_Bar'")
@example("a (>=1.0,!=1.5.*)")
@example("a>=1,>=2")
@example("a!=1.0,!=1.0.0,!=1.0")  # equal clauses spelled apart: merged differently by release
@example("werkzeug!=2.2.0,!=2.2.1,>=0.5")
@example("a~=1")
@example("a>=1.*")
@example("a;")
@example('a;"3.8" == python_version;"3.8" == python_version')
@example("a[b c]")
def test_generated_requirements_read_as_packaging_reads_them(text):
    assert fast_reading(text) == packaging_reading(text)
    if requirement_text._plain_parts(text) is not None:
        plain, reference = requirement_text.parsed_requirement(text), Requirement(text)
        assert isinstance(plain, requirement_text.PlainRequirement)
        assert (str(plain), plain.name, plain.extras, plain.url) == (
            str(reference),
            reference.name,
            reference.extras,
            reference.url,
        )
        assert (plain.specifier, plain.marker) == (reference.specifier, reference.marker)


def installed_requirements() -> list[str]:
    """Every Requires-Dist of the distributions installed for this interpreter and for
    pyenv's interpreters beside its base."""
    roots = {Path(p) for p in sys.path if p.endswith("site-packages")}
    base = Path(sys.base_prefix)
    if base.parent.name == "versions":
        roots.update(base.parent.glob("*/lib/python*/site-packages"))
    found: dict[str, None] = {}
    for root in sorted(roots):
        for path in sorted(root.glob("*.dist-info/METADATA")):
            message = email.message_from_bytes(path.read_bytes())
            found.update(dict.fromkeys(message.get_all("Requires-Dist") or ()))
    return list(found)


def test_installed_requirements_read_as_packaging_reads_them():
    texts = installed_requirements()
    assert texts, "no installed Requires-Dist to compare"
    mismatches = [t for t in texts if fast_reading(t) != packaging_reading(t)]
    assert mismatches == []
    plain = sum(requirement_text._plain_parts(t) is not None for t in texts)
    # Most real requirements take the plain path; if they did not, it would buy nothing
    # (with packaging 22 every marker is packaging's to read).
    if requirement_text._whole_markers_checked():
        assert plain >= 0.8 * len(texts), (plain, len(texts))
