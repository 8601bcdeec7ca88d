"""Who a request says it is and which way it goes: URL user information, the rule that
an index's credentials go only to that index's own host, ``.netrc`` and proxies."""

from __future__ import annotations

import base64
import os
import re
import urllib.parse

from tarnwel_master.business_layer.packages.errors import PackageIndexError
from tarnwel_master.display import shown
from tarnwel_master.logging_config import get_logger

logger = get_logger(__name__)

Origin = tuple[str, str, int | None]
Login = tuple[str, str]


def origin(parts: urllib.parse.SplitResult) -> Origin:
    try:
        port = parts.port
    except ValueError:
        port = None
    default = {"http": 80, "https": 443}.get(parts.scheme)
    return (parts.scheme, (parts.hostname or "").lower(), port or default)


# A scheme and authority as urlsplit reads them when nothing in the URL is dropped or
# stripped (it drops tabs and line breaks anywhere, and controls and spaces in front).
_AUTHORITY_PART = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://[^/?#]*")


def authority_part(url: str) -> str | None:
    """The URL up to its path, when its origin, login and proxy depend on that alone
    (a key to remember them by, without splitting every URL); else None."""
    if not url.isprintable() or " " in url:
        return None
    match = _AUTHORITY_PART.match(url)
    return None if match is None else match[0]


# What a URL must do for its user information to be told apart from the rest.
USERINFO_RULE = "must percent-encode '/', '?' and '#' in its user information, and '@' elsewhere"


def ambiguous_userinfo(url: str) -> bool:
    """Whether an ``@`` lies beyond the URL's authority: a password with an unescaped
    ``/``, ``?`` or ``#`` (the rest of the URL would be sent, to the wrong host) and an
    ``@`` in the path look alike."""
    rest = url.partition("://")[2]
    return rest.count("@") > urllib.parse.urlsplit(url).netloc.count("@")


def carries_userinfo(url: str) -> bool:
    # Asked of every file a page lists: most URLs have no "@" at all, so no login.
    return "@" in url and "@" in urllib.parse.urlsplit(url).netloc


def split_credentials(url: str) -> tuple[str, Login | None]:
    """The URL without user information, and that information as (user, password)."""
    if not carries_userinfo(url):
        return url, None
    parts = urllib.parse.urlsplit(url)
    userinfo, _, host = parts.netloc.rpartition("@")
    user, _, password = userinfo.partition(":")
    clean = urllib.parse.urlunsplit(parts._replace(netloc=host))
    return clean, (urllib.parse.unquote(user), urllib.parse.unquote(password))


def basic_authorization(login: Login) -> str:
    token = base64.b64encode(":".join(login).encode()).decode("ascii")
    return f"Basic {token}"


class Credentials:
    """The logins known for each origin; with ``trust_env``, ``.netrc`` and proxies too."""

    def __init__(self, trust_env: bool) -> None:
        self.trust_env = trust_env
        self._by_origin: dict[Origin, Login] = {}
        self._netrc: dict[str, tuple[str, str | None, str | None]] | None = None
        # (scheme, host) -> its proxy: the environment is read once per host, not per
        # request (it scans every variable, several times the rest of a request's set-up).
        self._proxies: dict[tuple[str, str], str | None] = {}

    def add(self, url: str) -> str:
        """Remember the user information of an index URL for its own host; the URL without it.

        Files and metadata of the index are often on absolute URLs, or reached by a
        redirect, without user information: they get it again when, and only when,
        they are on the same scheme, host and port.
        """
        if ambiguous_userinfo(url):
            raise PackageIndexError(url, f"an index URL {USERINFO_RULE}")
        clean, login = split_credentials(url)
        if login is not None:
            self._by_origin[origin(urllib.parse.urlsplit(clean))] = login
        return clean

    def for_url(self, url: str) -> tuple[str, Login | None]:
        """The URL to ask without user information, and the login that goes with it.

        The login comes from the URL itself, else from its host's index, else (with
        ``trust_env``) from ``.netrc``.
        """
        clean, login = split_credentials(url)
        parts = urllib.parse.urlsplit(clean)
        if login is None:
            login = self._by_origin.get(origin(parts))
        if login is None and self.trust_env and parts.hostname:
            login = self._netrc_login(parts.hostname)
        return clean, login

    def proxy_for(self, url: str) -> str | None:
        """The proxy from ``HTTP(S)_PROXY`` unless ``NO_PROXY`` names the host."""
        parts = urllib.parse.urlsplit(url)
        if not (self.trust_env and parts.hostname):
            return None
        key = (parts.scheme, parts.hostname)
        if key in self._proxies:
            return self._proxies[key]
        from urllib import request  # with http.client and email: only once a request is made

        # Undocumented but public since Python 3.0; typeshed leaves it out.
        bypass = request.proxy_bypass_environment  # type: ignore[attr-defined]
        proxy = None if bypass(parts.hostname) else request.getproxies_environment().get(key[0])
        if proxy is not None and ambiguous_userinfo(proxy):
            raise PackageIndexError(proxy, f"the {parts.scheme} proxy's URL {USERINFO_RULE}")
        self._proxies[key] = proxy
        return proxy

    def _netrc_login(self, host: str) -> Login | None:
        if self._netrc is None:
            import netrc

            path = os.environ.get("NETRC") or os.path.join(os.path.expanduser("~"), ".netrc")
            try:
                self._netrc = netrc.netrc(path).hosts
            except (OSError, netrc.NetrcParseError) as exc:
                if not isinstance(exc, FileNotFoundError):
                    logger.debug(f"ignoring {shown(path)}: {shown(exc)}")
                self._netrc = {}
        entry = self._netrc.get(host) or self._netrc.get("default")
        if entry is None:
            return None
        login, _account, password = entry
        return (login or "", password or "")
