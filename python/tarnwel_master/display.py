"""Text as it may be shown on a terminal or in a log: secrets masked, controls escaped.

Project names, file names, requirements and error texts come from indexes and files
that nobody vouches for; printed raw they could move the cursor, recolour the terminal
or hide a line.  URLs may carry credentials.
"""

from __future__ import annotations

import re
import unicodedata

# Longest piece of outside text a message shows.
MESSAGE_LIMIT = 400

# Control, format (bidirectional overrides), surrogate, private and unassigned
# characters, and the line and paragraph separators.
_HIDDEN = frozenset({"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp"})
# Up to the last "@" of a URL: a password with an unescaped "/", "?" or "#" would
# otherwise leave its tail in what looks like the path.
_USERINFO = re.compile(r"(?<=://)[^\s'\"<>]*@")


def redact(url: str) -> str:
    """The URL with its user information masked: ``user:***@`` or, for a token, ``***@``.

    Everything before the last ``@`` counts as user information, so an ``@`` in a path
    masks more than it needs to, never less.
    """
    scheme, separator, rest = url.partition("://")
    if not separator or "@" not in rest:
        return url
    userinfo, _, after = rest.rpartition("@")
    return f"{scheme}://{_mask(userinfo)}@{after}"


def redact_text(text: str) -> str:
    """Every URL's user information in a free text masked (error texts of libraries)."""
    return _USERINFO.sub(lambda match: _mask(match.group(0)[:-1]) + "@", text)


def _mask(userinfo: str) -> str:
    user, colon, _password = userinfo.partition(":")
    return f"{user}:***" if colon and user else "***"


def escape(text: str) -> str:
    """``text`` with every character that is not plainly visible shown as an escape."""
    if text.isprintable() and text.isascii():
        return text
    out = []
    for ch in text:
        if ch == " " or (ch.isprintable() and unicodedata.category(ch) not in _HIDDEN):
            out.append(ch)
        else:
            code = ord(ch)
            out.append(
                f"\\x{code:02x}"
                if code < 0x100
                else f"\\u{code:04x}"
                if code < 0x10000
                else f"\\U{code:08x}"
            )
    return "".join(out)


def shorten(text: str, limit: int = MESSAGE_LIMIT) -> str:
    """At most ``limit`` characters of ``text``, saying how many more there were."""
    if len(text) <= limit:
        return text
    return f"{text[:limit]}... ({len(text) - limit} more characters)"


def shown(text: object, limit: int = MESSAGE_LIMIT) -> str:
    """Outside text for a message: escaped, credentials masked, shortened."""
    return escape(shorten(redact_text(str(text)), limit))
