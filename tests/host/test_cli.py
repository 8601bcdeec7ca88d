"""The command line, run as a user runs it: a subprocess."""

from __future__ import annotations

import codecs
import json
import os
import pty
import subprocess
import sys
from pathlib import Path

import pytest


@pytest.fixture
def local(wheelhouse, tmp_path):
    """Arguments for resolving against the wheelhouse alone, with a private cache."""
    return ["--find-links", str(wheelhouse), "--cache-dir", str(tmp_path / "cache")]


def table_rows(stdout: str) -> dict[str, list[str]]:
    """The table's rows by the package column (the header is checked by the tests)."""
    return {line.split()[0]: line.split() for line in stdout.splitlines()[1:]}


def test_table(local, wheelhouse, tmp_path, cli):
    proc = cli("resolve", "REQUESTS[SOCKS]", "urllib3<2", *local, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].split() == ["Package", "Version", "Kind", "Installed", "Cached", "path"] + [
        "Brought",
        "in",
        "by",
    ]
    rows = table_rows(proc.stdout)
    # The project's own name, and the extra as PEP 685 spells it (it matched the marker).
    requests = rows["requests[socks]"]
    assert requests[1] == "2.32.3" and requests[2] == "direct" and requests[3] == "no"
    assert requests[4] == str(wheelhouse / "requests-2.32.3-py3-none-any.whl")
    assert rows["urllib3"][1] == "1.26.20" and rows["urllib3"][5:] == ["request"]
    assert rows["PySocks"][2] == "dependency" and rows["PySocks"][5] == "requests"
    # The conflict goes to standard error, with its verdict and a summary; no progress
    # off a terminal, no stray log lines.
    [header, conflict, summary] = proc.stderr.splitlines()
    assert header == "Conflicts (1):"
    assert conflict.startswith("  urllib3 2.")
    assert conflict.endswith(
        "required by requests 2.32.3 as urllib3<3,>=1.21.1; kept 1.26.20, "
        "compatible: it satisfies that requirement"
    )
    assert summary == "tarnwel_master: resolved 6 packages with 1 compatible conflict"


def on_terminal(*args: str, cwd: Path, columns: int) -> str:
    """Standard output of the command line run on a terminal ``columns`` wide."""
    master, slave = pty.openpty()
    try:
        proc = subprocess.run(
            [sys.executable, "-m", "tarnwel_master", *args],
            stdout=slave,
            stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL,
            cwd=cwd,
            env={**os.environ, "COLUMNS": str(columns)},
            timeout=300,
        )
    finally:
        os.close(slave)
    assert proc.returncode == 0, proc.stderr
    chunks = []
    while True:
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:  # the terminal's other side is closed: all is read
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    return b"".join(chunks).decode().replace("\r\n", "\n")


def test_table_fits_the_terminal_and_json_keeps_the_path(local, tmp_path, cli):
    args = ["resolve", "REQUESTS[SOCKS]", "urllib3<2", *local]

    def table(columns: int) -> tuple[int, list[str], list[str]]:
        """The widest line, the header and the fifth cell of each row."""
        lines = on_terminal(*args, cwd=tmp_path, columns=columns).splitlines()
        return max(map(len, lines)), lines[0].split(), [line.split()[4] for line in lines[1:]]

    full, header, whole = table(1000)
    assert "Cached" in header and all(p.endswith(".whl") and p[0] != "." for p in whole)
    widest, header, shortened = table(full - 10)
    assert widest <= full - 10 and "Cached" in header
    assert all(s.endswith(w[-10:]) for s, w in zip(shortened, whole, strict=True))
    assert any(s.startswith("...") for s in shortened)
    _widest, header, cells = table(60)
    assert "Cached" not in header and set(cells) <= {"request", "requests", "-"}
    # Piped, the table is whole whatever the terminal, and so is the JSON.
    env = {**os.environ, "COLUMNS": "60"}
    piped = cli(*args, cwd=tmp_path, env=env).stdout.splitlines()
    assert [line.split()[4] for line in piped[1:]] == whole
    packages = json.loads(cli(*args, "--json", cwd=tmp_path, env=env).stdout)["packages"]
    assert sorted(p["path"] for p in packages) == sorted(whole)


def test_json_and_installed_packages(local, tmp_path, cli):
    # packaging is installed in the running environment: it is taken from there.
    proc = cli("resolve", "packaging", "idna==3.6", "--json", *local, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    data = json.loads(proc.stdout)
    assert list(data) == [
        "success",
        "packages",
        "conflicts",
        "errors",
        "runs",
        "left_out",
        "explanation",
    ]
    assert data["success"] is True
    assert (data["runs"], data["left_out"], data["explanation"]) == (1, [], [])
    first, second = data["packages"]
    assert first["spec"]["name"] == "packaging" and first["from_dist"] is True
    assert second["spec"] == {"name": "idna", "version": "3.6", "extras": [], "from_dist": False}
    assert second["source"] == ["idna"] and second["path"].endswith("idna-3.6-py3-none-any.whl")


def test_failures_exit_1_with_a_message(local, tmp_path, closed_port, cli):
    proc = cli("resolve", "no-such-package-here", *local, cwd=tmp_path)
    assert proc.returncode == 1
    assert proc.stdout == ""  # no empty table
    [header, error, summary] = proc.stderr.splitlines()
    assert header == "Errors (1):"
    assert error.startswith("  No version of no-such-package-here is available from find-links")
    assert summary == "tarnwel_master: resolution failed (1 error); 0 packages resolved"

    settings = tmp_path / "settings.toml"
    settings.write_text("retries = 0\nconnect-timeout = 2\n")
    url = f"http://127.0.0.1:{closed_port}/simple/"
    args = ["idna", "--index-url", url, "--settings", str(settings), "--ignore-installed"]
    proc = cli("resolve", *args, cwd=tmp_path)
    assert proc.returncode == 1
    [line] = proc.stderr.splitlines()
    assert line.startswith(f"tarnwel_master: error: {url}idna/: connection failed: ")
    assert "Traceback" not in proc.stderr and proc.stdout == ""


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ([], "a command is required"),
        (["resolve"], "no requirements given"),
        (["resolve", "foo>>1"], "invalid requirement 'foo>>1'"),
        (["resolve", "foo", "--bogus"], "unrecognized arguments: --bogus"),
        (["resolve", "-r", "missing.txt"], "cannot read requirements file missing.txt"),
        (["resolve", "foo", "--settings", "missing.toml"], "cannot read settings file"),
        (["resolve", "pkg @ https://example.invalid/pkg.whl"], "direct URL requirements"),
        (["resolve", "foo", "--find-links", "nowhere"], "--find-links nowhere: not a directory"),
        (["resolve", 'demo; python_version ~= "abc"'], "invalid marker in requirement"),
        (["resolve", "foo==\x1b[2J"], "invalid requirement 'foo==\\x1b[2J'"),
        # Devices and runaway files are read only up to a bound.
        (["resolve", "-r", "/dev/zero"], "more than 16777216 bytes of requirements files"),
        (["resolve", "foo", "--settings", "/dev/zero"], "is larger than 16777216 bytes"),
    ],
)
def test_bad_usage_exits_2_with_one_line(tmp_path, args, message, cli):
    proc = cli(*args, cwd=tmp_path)
    assert proc.returncode == 2
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tarnwel_master: error: ")
    assert message in lines[0]
    assert proc.stdout == ""


@pytest.mark.parametrize(
    ("data", "message"),
    [
        (b"max-per-host = -1\n", "setting max-per-host must be an integer at least 1, not -1"),
        (b'retries = "many"\n', "setting retries must be an integer, not 'many'"),
        (b"index-url = '\xff'\n", "is not UTF-8"),
        (b"x = " + b"{a = " * 50_000 + b"1" + b"}" * 50_000, "nested too deeply"),
        (b'index-ulr = "x"\n', "unknown setting index-ulr (did you mean index-url?)"),
    ],
)
def test_bad_settings_exit_2_with_one_line(tmp_path, data, message, cli):
    (tmp_path / "settings.toml").write_bytes(data)
    proc = cli("resolve", "foo", "--settings", "settings.toml", cwd=tmp_path)
    assert proc.returncode == 2
    [line] = proc.stderr.splitlines()
    assert line.startswith("tarnwel_master: error: settings file ") and message in line


@pytest.mark.parametrize(
    ("args", "proxy", "status"),
    [
        # Sent as it is, the rest of the password would go to a host named "user".
        (["--index-url", "http://user:s/e?c#ret@127.0.0.1:9/simple/"], None, 2),
        (["--index-url", "http://127.0.0.1:9/simple/", "-v"], "http://user:s/ecret@127.0.0.1:9", 1),
        (["--index-url", "http://127.0.0.1:9/simple/", "--json"], "http://user:s#ecret@h:9", 1),
    ],
)
def test_no_part_of_a_password_is_shown(tmp_path, args, proxy, status, cli):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    if proxy is not None:
        env["HTTP_PROXY"] = proxy
    proc = cli("resolve", "idna", "--ignore-installed", "--no-cache", *args, cwd=tmp_path, env=env)
    assert proc.returncode == status, proc.stderr
    assert "user:***@" in proc.stderr and "ecret" not in proc.stdout + proc.stderr
    assert "Traceback" not in proc.stderr


def test_text_from_an_index_is_escaped_on_the_terminal(fault_server, dist_builders, tmp_path, cli):
    b = dist_builders
    json_type = "application/vnd.pypi.simple.v1+json"

    def offer(project: str, metadata: str) -> None:
        wheel_name, wheel = b.wheel(project, "1.0")
        meta = metadata.encode()
        entry = {
            "filename": wheel_name,
            "url": f"/files/{wheel_name}",
            "hashes": {"sha256": b.digest(wheel)},
            "core-metadata": {"sha256": b.digest(meta)},
        }
        page = json.dumps({"meta": {"api-version": "1.1"}, "files": [entry]}).encode()
        fault_server.route(f"/simple/{project}/", b.Reply(page, content_type=json_type))
        fault_server.route(f"/files/{wheel_name}.metadata", b.Reply(meta))

    offer(
        "demo",
        "Metadata-Version: 2.1\nName: demo\nVersion: 1.0\nRequires-Dist: other ===\x1b[2J\u009b\n",
    )
    offer("bad", "Metadata-Version: 2.1\nName: \x1b]0;owned\x07bad\nVersion: 1.0\n")
    # A file name that is not text at all, in a find-links directory.
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    (wheels / os.fsdecode(b"demo-1.0-py3-none-any\xff.whl")).write_bytes(b"")
    args = [
        "resolve",
        "demo",
        "bad",
        "-v",
        "--ignore-installed",
        "--cache-dir",
        str(tmp_path / "c"),
    ]
    args += ["--index-url", fault_server.url + "/simple/", "--find-links", str(wheels)]
    proc = cli(*args, cwd=tmp_path)
    assert proc.returncode == 1, proc.stderr
    output = proc.stdout + proc.stderr
    assert "Traceback" not in output
    assert not any(ch in output for ch in "\x1b\x07\x9b")
    # The report, the -v log and the errors are on standard error.
    assert "metadata Name '\\x1b]0;owned\\x07bad' is not a project name" in proc.stderr
    assert "===\\x1b[2J\\x9b" in proc.stderr


def test_requirements_file(local, tmp_path, cli):
    # Saved with a byte order mark, as some editors do; pip reads it as UTF-8.
    (tmp_path / "more.txt").write_bytes(codecs.BOM_UTF8 + b"idna==3.6  # pinned\n")
    (tmp_path / "reqs.txt").write_text(
        '# comment\n\nurllib3<2\n-r more.txt\nsix; sys_platform == "nowhere"\n'
    )
    proc = cli("resolve", "-r", "reqs.txt", "--json", *local, "--ignore-installed", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    picked = {p["spec"]["name"]: p["spec"]["version"] for p in json.loads(proc.stdout)["packages"]}
    assert picked == {"urllib3": "1.26.20", "idna": "3.6"}
    assert proc.stderr == (
        "tarnwel_master: warning: "
        'ignoring six; sys_platform == "nowhere": its marker does not hold here\n'
    )


def _sha256(path: Path) -> str:
    import hashlib

    return "sha256:" + hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.fixture
def hashed(find_links, tmp_path):
    """A directory with demo 1.0 (which needs dep) and dep 1.0, and their files' hashes."""
    directory = find_links({("demo", "1.0"): ["dep"], ("dep", "1.0"): []})
    return directory, {p.name.split("-")[0]: _sha256(p) for p in directory.iterdir()}


WRONG = "sha256:" + "0" * 64


@pytest.mark.parametrize(
    ("lines", "status", "message"),
    [
        # Several --hash options are alternatives; a continuation line counts as one.
        (["demo==1.0 \\", "    --hash={demo}", "dep==1.0 --hash {wrong} --hash={dep}"], 0, ""),
        (
            ["demo==1.0 --hash={wrong}", "dep==1.0 --hash={dep}"],
            1,
            "demo-1.0-py3-none-any.whl does not match the hashes of its requirement at "
            "reqs.txt:1: expected sha256:000",
        ),
        # As in pip's hash-checking mode, a dependency needs a hash of its own.
        (["demo==1.0 --hash={demo}"], 1, "dep 1.0 has no --hash"),
    ],
)
def test_hashes_in_a_requirements_file(hashed, tmp_path, lines, status, message, cli):
    directory, digests = hashed
    text = "\n".join(lines).format(wrong=WRONG, **digests) + "\n"
    (tmp_path / "reqs.txt").write_text(text)
    args = ["--find-links", str(directory), "--cache-dir", str(tmp_path / "cache")]
    proc = cli("resolve", "-r", "reqs.txt", *args, "--ignore-installed", cwd=tmp_path)
    assert proc.returncode == status, proc.stderr
    assert message in proc.stderr


@pytest.mark.parametrize("matches", [True, False])
def test_hashes_against_what_the_index_publishes(
    fault_server, dist_builders, json_page_of, tmp_path, matches, cli
):
    b = dist_builders
    name, data = b.wheel("demo", "1.0")
    entry = {"filename": name, "url": name, "hashes": {"sha256": b.digest(data)}}
    page = b.Reply(json_page_of([entry]), content_type="application/vnd.pypi.simple.v1+json")
    fault_server.route("/simple/demo/", page)
    fault_server.route(f"/simple/demo/{name}", b.Reply(data))
    digest = f"sha256:{b.digest(data)}" if matches else WRONG
    (tmp_path / "reqs.txt").write_text(f"demo==1.0 --hash={digest}\n")
    args = ["--index-url", fault_server.url + "/simple/", "--cache-dir", str(tmp_path / "c")]
    proc = cli("resolve", "-r", "reqs.txt", *args, "--ignore-installed", cwd=tmp_path)
    assert proc.returncode == (0 if matches else 1), proc.stderr
    assert ("does not match the hashes" in proc.stderr) != matches
    if not matches:  # the published hash tells: the file is not fetched to learn it
        assert fault_server.count(f"/simple/demo/{name}") == 0


@pytest.mark.parametrize(
    ("lines", "message"),
    [
        (["demo==1.0 --global-option=x"], "reqs.txt:1: unsupported option '--global-option'"),
        (["", "demo==1.0 --hash=md5:abc"], "reqs.txt:2: --hash 'md5:abc': the algorithm must"),
        (["demo==1.0 --hash=sha256:abc"], "reqs.txt:1: --hash 'sha256:abc': not a sha256"),
        (["# x", "dep==1.0 \\", "  --hash={wrong}", "demo>=1 --hash={wrong}"], "reqs.txt:4:"),
        (["dep==1.0 --hash={wrong}", "demo==1.0"], "reqs.txt:2: 'demo==1.0' has no --hash"),
        (["dep==1.0", "demo>>1"], "reqs.txt:2: invalid requirement 'demo>>1'"),
    ],
)
def test_refused_requirement_lines_name_file_and_line(tmp_path, lines, message, cli):
    (tmp_path / "reqs.txt").write_text("\n".join(lines).format(wrong=WRONG) + "\n")
    proc = cli("resolve", "-r", "reqs.txt", cwd=tmp_path)
    assert proc.returncode == 2
    [line] = proc.stderr.splitlines()
    assert line.startswith(f"tarnwel_master: error: {message}")


@pytest.mark.parametrize(
    ("includes", "message"),
    [
        ({"r0.txt": "-r r0.txt\n"}, "r0.txt includes itself"),
        ({"r0.txt": "-r r1.txt\n", "r1.txt": "-r r0.txt\n"}, "r0.txt includes itself"),
        # A chain 1,100 deep, and 2**30 inclusions: each would run away.
        ({f"r{n}.txt": f"-r r{n + 1}.txt\n" for n in range(1100)}, "more than 1000"),
        ({f"r{n}.txt": f"-r r{n + 1}.txt\n" * 2 for n in range(30)}, "more than 1000"),
    ],
)
def test_requirements_file_inclusions_are_bounded(tmp_path, includes, message, cli):
    for name, text in includes.items():
        (tmp_path / name).write_text(text)
    (tmp_path / f"r{len(includes)}.txt").write_text("idna\n")
    proc = cli("resolve", "-r", "r0.txt", cwd=tmp_path)
    assert proc.returncode == 2
    [line] = proc.stderr.splitlines()
    assert line.startswith("tarnwel_master: error: requirements file ") and message in line


def test_verbose_shows_the_resolver_log(local, tmp_path, cli):
    proc = cli("resolve", "idna", "-v", "--ignore-installed", *local, cwd=tmp_path)
    assert proc.returncode == 0
    assert "Resolved 1 packages (1 direct, 0 dependencies)" in proc.stderr


@pytest.mark.parametrize("quiet", [False, True])
def test_live_count_on_a_terminal_only(local, tmp_path, quiet):
    import pty
    import threading

    master, terminal = pty.openpty()
    args = ["resolve", "requests", "--ignore-installed", *local] + (["-q"] if quiet else [])
    proc = subprocess.Popen(
        [sys.executable, "-m", "tarnwel_master", *args],
        stdout=subprocess.PIPE,
        stderr=terminal,
        cwd=tmp_path,
    )
    os.close(terminal)
    seen = bytearray()

    def drain():
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's other end closed
                return
            if not chunk:
                return
            seen.extend(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        out, _ = proc.communicate(timeout=300)
    finally:
        reader.join(timeout=10)
        os.close(master)
    assert proc.returncode == 0
    assert b"charset-normalizer" in out
    if quiet:
        assert bytes(seen) == b""
    else:
        assert b"\rfetched 1: versions of requests" in seen
        assert seen.endswith(b"\r\x1b[K")  # the count is wiped before the table prints


def picked(proc: subprocess.CompletedProcess) -> dict[str, str]:
    data = json.loads(proc.stdout)
    return {p["spec"]["name"]: p["spec"]["version"] for p in data["packages"]}


@pytest.fixture
def lib_world(find_links, tmp_path):
    """Arguments for a directory where app needs lib>=2 and tool takes any lib."""
    directory = find_links(
        {
            ("lib", "1.0"): [],
            ("lib", "2.0"): [],
            ("app", "1.0"): ["lib>=2"],
            ("tool", "1.0"): ["lib"],
        }
    )
    return ["--find-links", str(directory), "--ignore-installed", "--cache-dir", str(tmp_path)]


COMPATIBLE = "compatible: it satisfies that requirement"
INCOMPATIBLE = "incompatible: it does not satisfy that requirement"


@pytest.mark.parametrize(
    ("requested", "status", "conflicts", "summary"),
    [
        (
            ["lib==1.0", "tool"],
            0,
            [f"lib 2.0 required by tool 1.0 as lib; kept 1.0, {COMPATIBLE}"],
            "resolved 2 packages with 1 compatible conflict",
        ),
        (
            ["lib==1.0", "app"],
            1,
            [f"lib 2.0 required by app 1.0 as lib>=2; kept 1.0, {INCOMPATIBLE}"],
            "resolution failed (1 incompatible conflict); 2 packages resolved",
        ),
        (
            ["lib==1.0", "app", "--allow-conflicts"],
            0,
            [f"lib 2.0 required by app 1.0 as lib>=2; kept 1.0, {INCOMPATIBLE}"],
            "resolved 2 packages with 1 incompatible conflict (allowed)",
        ),
        # tool asked for 2.0 first, app later for the same version: app's need decides.
        (
            ["lib==1.0", "tool", "app"],
            1,
            [f"lib 2.0 required by app 1.0 as lib>=2; kept 1.0, {INCOMPATIBLE}"],
            "resolution failed (1 incompatible conflict); 3 packages resolved",
        ),
        (
            ["lib==1.0", "lib>=2"],
            1,
            [f"lib 2.0 requested as lib>=2; kept 1.0, {INCOMPATIBLE}"],
            "resolution failed (1 incompatible conflict); 1 package resolved",
        ),
    ],
)
def test_conflicts_say_whether_the_kept_version_fits(
    lib_world, tmp_path, requested, status, conflicts, summary, cli
):
    # One first-wins walk: what the command line printed before it searched.
    proc = cli("resolve", *requested, *lib_world, "--first-wins", cwd=tmp_path)
    assert proc.returncode == status
    assert proc.stderr.splitlines() == [
        f"Conflicts ({len(conflicts)}):",
        *(f"  {line}" for line in conflicts),
        f"tarnwel_master: {summary}",
    ]
    # The JSON on standard output is the result as it was; the exit status is the same.
    proc = cli("resolve", *requested, *lib_world, "--json", "--first-wins", cwd=tmp_path)
    assert proc.returncode == status
    data = json.loads(proc.stdout)
    assert list(data) == ["success", "packages", "conflicts", "errors"]
    assert [c["requested_version"] for c in data["conflicts"]] == ["2.0"]
    assert proc.stderr == f"tarnwel_master: {summary}\n"


def test_extras_decide_through_markers(find_links, tmp_path, cli):
    directory = find_links(
        {
            ("app", "1.0"): (
                ["base", "opt; extra=='x'", 'old; python_version < "3" and extra == "x"'],
                "Provides-Extra: X\n",
            ),
            ("base", "1.0"): [],
            ("opt", "1.0"): [],
            ("old", "1.0"): [],
        }
    )
    args = ["--find-links", str(directory), "--ignore-installed", "--json"]
    assert picked(cli("resolve", "app", *args, cwd=tmp_path)) == {"app": "1.0", "base": "1.0"}
    with_extra = picked(cli("resolve", "app[X]", *args, cwd=tmp_path))
    assert with_extra == {"app": "1.0", "base": "1.0", "opt": "1.0"}


def test_brought_in_by_the_first_requirer_under_its_own_name(find_links, tmp_path, cli):
    directory = find_links(
        {
            ("My.App", "1.0"): ["mid"],
            ("Mid", "1.0"): ["LEAF[Fast_Mode]"],
            ("leaf", "1.0"): (['turbo; extra == "fast-mode"'], "Provides-Extra: Fast_Mode\n"),
            ("turbo", "1.0"): ["mid"],
        }
    )
    proc = cli(
        "resolve", "my_app", "--find-links", str(directory), "--ignore-installed", cwd=tmp_path
    )
    assert proc.returncode == 0 and proc.stderr == ""
    rows = table_rows(proc.stdout)
    assert {name: row[-1] for name, row in rows.items()} == {
        "My.App": "request",
        "Mid": "My.App",
        "leaf[fast-mode]": "Mid",
        "turbo": "leaf",
    }


def test_packages_met_again_with_other_extras_are_expanded_again(find_links, local, tmp_path, cli):
    directory = find_links(
        {
            ("celery", "1.0"): (
                ["kombu", 'kombu[redis]; extra == "redis"'],
                "Provides-Extra: redis\n",
            ),
            ("kombu", "1.0"): (['redis; extra == "redis"'], "Provides-Extra: redis\n"),
            ("redis", "1.0"): [],
        }
    )
    args = ["resolve", "celery[redis]", "--find-links", str(directory), "--ignore-installed"]
    proc = cli(*args, cwd=tmp_path)
    assert proc.returncode == 0 and proc.stderr == ""
    assert {name: row[-1] for name, row in table_rows(proc.stdout).items()} == {
        "celery[redis]": "request",
        "kombu[redis]": "celery",
        "redis": "kombu",
    }
    proc = cli("resolve", "requests", "requests[socks]", *local, "--ignore-installed", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    rows = table_rows(proc.stdout)
    assert rows["requests[socks]"][-1] == "request" and rows["PySocks"][-1] == "requests"


@pytest.mark.parametrize("quiet", [False, True])
def test_resolution_warnings_on_standard_error_unless_quiet(find_links, tmp_path, quiet, cli):
    directory = find_links(
        {
            ("lib", "1.0"): [],
            ("app", "1.0"): ["beta>=1.5"],
            ("beta", "1.0"): [],
            ("beta", "2.0b1"): [],
        }
    )
    args = ["resolve", "lib>5", "app", "--find-links", str(directory), "--ignore-installed"]
    proc = cli(*args, *(["-q"] if quiet else []), cwd=tmp_path)
    assert proc.returncode == 1
    assert table_rows(proc.stdout)["beta"][1] == "2.0b1"
    warnings = [
        "tarnwel_master: warning: No stable versions of lib match specifier >5",
        "tarnwel_master: warning: chose pre-release beta 2.0b1 for beta>=1.5 "
        "(required by app 1.0): no stable release matches",
    ]
    lines = proc.stderr.splitlines()
    shown = [line for line in lines if line.startswith("tarnwel_master: warning:")]
    assert shown == ([] if quiet else warnings)
    assert lines[-1] == "tarnwel_master: resolution failed (1 error); 2 packages resolved"


def test_version_and_console_script(tmp_path):
    import importlib.metadata

    version = importlib.metadata.version("tarnwel-master")
    script = Path(sys.executable).parent / "tarnwel_master"
    for command in ([sys.executable, "-m", "tarnwel_master"], [str(script)]):
        proc = subprocess.run(
            [*command, "--version"], capture_output=True, text=True, cwd=tmp_path, timeout=60
        )
        assert proc.returncode == 0 and proc.stdout == f"tarnwel_master {version}\n"
    proc = subprocess.run([str(script), "resolve"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2
    assert proc.stderr == "tarnwel_master: error: no requirements given\n"


@pytest.mark.parametrize("json_output", [False, True])
def test_a_closed_pipe_ends_quietly(local, tmp_path, json_output):
    read, write = os.pipe()
    os.close(read)  # the reader is gone before anything is written, as after `| head -0`
    try:
        proc = subprocess.run(
            [sys.executable, "-m", "tarnwel_master", "resolve", "requests", "--ignore-installed"]
            + local
            + (["--json"] if json_output else []),
            stdout=write,
            stderr=subprocess.PIPE,
            cwd=tmp_path,
            timeout=300,
        )
    finally:
        os.close(write)
    assert proc.stderr == b"" and proc.returncode == 141


# What a warm run with plain requirements has no use for: requirement and marker parsing
# (a fast reader covers plain texts), the proxy settings (read once a request is sent),
# and what comes with them.
NOT_ON_THE_WARM_PATH = [
    "packaging.requirements",
    "packaging.markers",
    "urllib.request",
    "email",
    "importlib.metadata",
]


def test_a_warm_run_imports_none_of_what_it_does_not_need(fault_server, dist_builders, tmp_path):
    b = dist_builders
    name, wheel = b.wheel("demo", "1.0", ["other>=1"])
    other_name, other = b.wheel("other", "2.0", [])
    for project, filename, data in (("demo", name, wheel), ("other", other_name, other)):
        fault_server.route(f"/files/{filename}", b.Reply(data, ranges=True))
        entry = {"filename": filename, "url": f"/files/{filename}", "hashes": {}}
        page = {"meta": {"api-version": "1.1"}, "name": project, "files": [entry]}
        fault_server.route(
            f"/simple/{project}/",
            b.Reply(
                json.dumps(page).encode(),
                content_type="application/vnd.pypi.simple.v1+json",
                headers={"Cache-Control": "max-age=600"},
            ),
        )
    argv = ["resolve", "demo", "--index-url", fault_server.url + "/simple/", "--json", "-q"]
    argv += ["--ignore-installed", "--cache-dir", str(tmp_path / "cache")]
    code = (
        "import json, sys\n"
        "from tarnwel_master.cli.main import main\n"
        f"status = main({argv!r})\n"
        f"print(json.dumps([status, [m for m in {NOT_ON_THE_WARM_PATH!r} if m in sys.modules]]))\n"
    )
    runs = []
    for _ in range(2):  # cold, then warm
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
        *answer, imported = proc.stdout.splitlines()
        runs.append((json.loads("\n".join(answer)), json.loads(imported)))
    (cold, _), (warm, [status, imported]) = runs
    assert status == 0 and warm == cold
    assert [p["spec"]["version"] for p in warm["packages"]] == ["1.0", "2.0"]
    assert imported == []
