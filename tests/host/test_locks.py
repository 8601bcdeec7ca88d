"""Locks an installer reads, and resolution for another interpreter and platform."""

from __future__ import annotations

import datetime
import json
import os
import stat
import subprocess
import sys
import types
from pathlib import Path

import pytest
from packaging.markers import Marker
from packaging.pylock import Pylock
from tarnwel_master.business_layer.locks import lock_files
from tarnwel_master.business_layer.locks.pylock import pylock_text
from tarnwel_master.business_layer.locks.requirements_lock import LockError, requirements_text
from tarnwel_master.business_layer.locks.solved_set import LockedFile, LockedPackage, SolvedSet
from tarnwel_master.business_layer.packages.interpreter import Interpreter, InterpreterError

try:
    import tomllib
except ImportError:  # Python 3.10
    import tomli as tomllib

JSON = "application/vnd.pypi.simple.v1+json"
UPLOADED = "2024-05-01T12:30:00.123456Z"
RUNNING = f"{sys.version_info[0]}.{sys.version_info[1]}"


def pip(*args: str, cwd: Path, env: dict) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "pip", *args, "--no-cache-dir", "--disable-pip-version-check"],
        capture_output=True,
        text=True,
        cwd=cwd,
        env=env,
        timeout=300,
    )


# name -> [(version, requires, tag or "sdist", Requires-Python)]
WORLD = {
    "app": [
        ("1.1", ["lib>=1"], "py3-none-any", ">=3.11"),
        ("1.0", ["lib>=1", 'backport-x>=1; python_version < "3.11"'], "py3-none-any", None),
    ],
    "lib": [
        ("2.0", [], "cp312-cp312-manylinux_2_17_x86_64", None),
        ("2.0", [], "cp312-cp312-win_amd64", None),
        ("2.0", [], "cp310-cp310-manylinux_2_17_x86_64", None),
        ("2.0", [], "sdist", ">=3.11"),
        ("1.0", [], "py3-none-any", None),
    ],
    "backport-x": [("1.0", [], "py3-none-any", None)],
    "needs-new": [("1.0", ["lib>=2"], "py3-none-any", None)],
}


@pytest.fixture
def index(fault_server, dist_builders, json_page_of):
    """WORLD on the fault server as a JSON Simple API index (no core-metadata files, so
    an installer downloads each wheel and checks its hash): (URL, {filename: sha256})."""
    b = dist_builders
    digests = {}
    for name, releases in WORLD.items():
        entries = []
        for version, requires, tag, requires_python in releases:
            if tag == "sdist":
                lines = [f"Requires-Dist: {r}" for r in requires]
                info = "Metadata-Version: 2.2\nName: {}\nVersion: {}\n{}".format(
                    name, version, "\n".join(lines)
                )
                filename, data = b.sdist(name, version, info + "\n")
            else:
                filename, data = b.wheel(name, version, requires, tag)
            digests[filename] = b.digest(data)
            entry = {
                "filename": filename,
                "url": f"/files/{filename}",
                "hashes": {"sha256": digests[filename]},
                "size": len(data),
                "upload-time": UPLOADED,
            }
            if requires_python:
                entry["requires-python"] = requires_python
            entries.append(entry)
            fault_server.route(f"/files/{filename}", b.Reply(data, content_type="application/zip"))
        fault_server.route(f"/simple/{name}/", b.Reply(json_page_of(entries), content_type=JSON))
    return f"{fault_server.url}/simple/", digests


def lock_args(index_url: str, tmp_path: Path) -> list[str]:
    return ["--index-url", index_url, "--cache-dir", str(tmp_path / "cache"), "-q"]


def requirement_pins(text: str) -> dict[str, set[str]]:
    """name==version -> the hashes listed for it."""
    pins: dict[str, set[str]] = {}
    current = None
    for line in text.replace("\\\n", " ").splitlines():
        if line.startswith(("#", "-", " ")) or not line.strip():
            continue
        pin, *options = line.split()
        current = pins.setdefault(pin, set())
        current.update(o.removeprefix("--hash=sha256:") for o in options)
    return pins


LINUX_312 = ["--python-version", "3.12", "--platform", "manylinux_2_28_x86_64"]
WINDOWS_312 = ["--python-version", "3.12.1", "--platform", "win_amd64"]


@pytest.mark.parametrize(
    ("target", "expected"),
    [
        (
            [],  # this interpreter: Requires-Python and the marker keep the old app
            {
                "app==1.0": ["app-1.0-py3-none-any.whl"],
                "backport-x==1.0": ["backport_x-1.0-py3-none-any.whl"],
                "lib==2.0": ["lib-2.0-cp310-cp310-manylinux_2_17_x86_64.whl"],
            },
        ),
        (
            LINUX_312,  # manylinux_2_28 takes the manylinux_2_17 wheel; the sdist fits 3.12
            {
                "app==1.1": ["app-1.1-py3-none-any.whl"],
                "lib==2.0": ["lib-2.0-cp312-cp312-manylinux_2_17_x86_64.whl", "lib-2.0.tar.gz"],
                "needs-new==1.0": ["needs_new-1.0-py3-none-any.whl"],
            },
        ),
        (
            WINDOWS_312,
            {
                "app==1.1": ["app-1.1-py3-none-any.whl"],
                "lib==2.0": ["lib-2.0-cp312-cp312-win_amd64.whl", "lib-2.0.tar.gz"],
                "needs-new==1.0": ["needs_new-1.0-py3-none-any.whl"],
            },
        ),
    ],
)
def test_requirements_lock_hashes_the_files_the_target_can_install(
    index, tmp_path, target, expected, cli
):
    if not target and (sys.platform != "linux" or RUNNING != "3.10"):
        pytest.skip("the world's wheels are for CPython 3.10 on x86_64 Linux")
    url, digests = index
    out = tmp_path / "requirements.txt"
    # A direct request's marker is judged for the target too.
    args = [*lock_args(url, tmp_path), *target, "--generate-hashes", "-o", str(out), "--json"]
    proc = cli("resolve", "app", 'needs-new; python_version >= "3.12"', *args, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    text = out.read_text()
    assert requirement_pins(text) == {
        pin: {digests[name] for name in names} for pin, names in expected.items()
    }
    assert f"--index-url {url}\n" in text
    # Every dependency says what requires it; lib, with a second requirer, on two lines.
    assert text.count("# via") == len(expected) - 1 - bool(target)
    assert ("    # via\n    #   app\n    #   needs-new\n" in text) == bool(target)
    data = json.loads(proc.stdout)
    if target:
        assert data["target"]["python_version"] == target[1] + ".0" * (target[1].count(".") == 1)
        assert data["target"]["platforms"] == [target[3]]
        assert f"# for CPython {data['target']['python_version']} on {target[3]}\n" in text
    else:
        assert "target" not in data


def test_pylock_is_valid_and_names_each_file(index, tmp_path, cli):
    url, digests = index
    out = tmp_path / "pylock.toml"
    proc = cli(
        "resolve", "app", *lock_args(url, tmp_path), *LINUX_312, "-o", str(out), cwd=tmp_path
    )
    assert proc.returncode == 0, proc.stderr
    data = tomllib.loads(out.read_text())
    lock = Pylock.from_dict(data)
    assert (str(lock.lock_version), lock.created_by, str(lock.requires_python)) == (
        "1.0",
        "tarnwel_master",
        "==3.12.*",
    )
    [environment] = lock.environments
    linux_312 = Interpreter.from_options("3.12", ["manylinux_2_28_x86_64"])
    windows = Interpreter.from_options("3.12", ["win_amd64"])
    assert environment.evaluate(linux_312.marker_environment)
    assert not environment.evaluate(windows.marker_environment)
    by_name = {str(p.name): p for p in lock.packages}
    assert sorted(by_name) == ["app", "lib"]
    lib = by_name["lib"]
    assert str(lib.version) == "2.0" and lib.index == url
    [wheel] = lib.wheels
    assert wheel.name == "lib-2.0-cp312-cp312-manylinux_2_17_x86_64.whl"
    assert wheel.url == f"{url.removesuffix('simple/')}files/{wheel.name}"
    assert wheel.hashes == {"sha256": digests[wheel.name]}
    assert wheel.upload_time == datetime.datetime(
        2024, 5, 1, 12, 30, 0, 123456, tzinfo=datetime.timezone.utc
    )
    assert lib.sdist is not None and lib.sdist.hashes == {"sha256": digests["lib-2.0.tar.gz"]}
    assert data["tool"]["tarnwel-master"]["target"] == "CPython 3.12.0 on manylinux_2_28_x86_64"


@pytest.mark.skipif(
    sys.platform != "linux" or RUNNING != "3.10", reason="the world's wheels are for CPython 3.10"
)
def test_pip_installs_both_locks_offline_and_checks_the_hashes(index, tmp_path, pip_env, cli):
    url, _ = index
    args = lock_args(url, tmp_path)
    for name in ("requirements.txt", "pylock.toml"):
        proc = cli("resolve", "app", *args, "--generate-hashes", "-o", name, cwd=tmp_path)
        assert proc.returncode == 0, proc.stderr
    wanted = {"app": "1.0", "backport-x": "1.0", "lib": "2.0"}
    for lock, extra in (("requirements.txt", ["--require-hashes"]), ("pylock.toml", [])):
        report = tmp_path / f"{lock}.json"
        proc = pip("install", "--dry-run", "--ignore-installed", "--report", str(report),
                   *extra, "-r", lock, cwd=tmp_path, env=pip_env)  # fmt: skip
        assert proc.returncode == 0, proc.stdout + proc.stderr
        chosen = json.loads(report.read_text())["install"]
        assert {i["metadata"]["name"]: i["metadata"]["version"] for i in chosen} == wanted
    # The hashes are checked: one wrong digit and pip refuses.
    text = (tmp_path / "requirements.txt").read_text()
    at = text.index("--hash=sha256:") + len("--hash=sha256:")
    wrong = text[:at] + ("1" if text[at] != "1" else "2") + text[at + 1 :]
    (tmp_path / "wrong.txt").write_text(wrong)
    proc = pip("install", "--dry-run", "--ignore-installed", "--require-hashes", "-r",
               "wrong.txt", cwd=tmp_path, env=pip_env)  # fmt: skip
    assert proc.returncode != 0 and "DO NOT MATCH THE HASHES" in proc.stderr


@pytest.mark.parametrize(
    ("requests", "status", "written"),
    [
        (["lib>=3"], 1, False),  # nothing matches
        (["--first-wins", "lib==1.0", "needs-new"], 1, False),  # an incompatible conflict
        (["--first-wins", "lib==1.0", "needs-new", "--allow-conflicts"], 0, True),
    ],
)
def test_a_lock_is_written_only_for_a_solved_set(index, tmp_path, requests, status, written, cli):
    url, _ = index
    for name in ("requirements.txt", "pylock.toml"):
        out = tmp_path / name
        out.write_text("the lock before\n")
        proc = cli("resolve", *requests, *lock_args(url, tmp_path), "-o", str(out), cwd=tmp_path)
        assert proc.returncode == status, proc.stderr
        if written:
            assert "lib==1.0" in out.read_text() or 'version = "1.0"' in out.read_text()
        else:
            assert out.read_text() == "the lock before\n"
            assert f"no lock written to {out}: the resolution failed" in proc.stderr
        assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".part-")] == []


def test_credentials_stay_out_of_the_lock(fault_server, dist_builders, json_page_of, tmp_path, cli):
    b = dist_builders
    filename, data = b.wheel("lib", "1.0")
    page = json_page_of([{"filename": filename, "url": f"/files/{filename}", "hashes": {}}])
    fault_server.route("/simple/lib/", b.Reply(page, content_type=JSON, auth="me:s3cret"))
    fault_server.route(f"/files/{filename}", b.Reply(data, auth="me:s3cret"))
    url = fault_server.url.replace("://", "://me:s3cret@") + "/simple/"
    for name in ("requirements.txt", "pylock.toml"):
        proc = cli(
            "resolve",
            "lib",
            *lock_args(url, tmp_path),
            "--generate-hashes",
            "-o",
            name,
            cwd=tmp_path,
        )
        assert proc.returncode == 0, proc.stderr
        text = (tmp_path / name).read_text()
        assert "s3cret" not in text and "me:***@" in text  # the command, masked
        # No hash was published: the file was downloaded and hashed.
        assert b.digest(data) in text
    assert (
        f"--index-url {fault_server.url}/simple/\n" in (tmp_path / "requirements.txt").read_text()
    )


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["-o", "lock.txt", "--format", "pylock.toml"], "call it pylock.toml or pylock.NAME.toml"),
        (["--generate-hashes"], "--generate-hashes needs -o/--output-file"),
        (["--format", "requirements.txt"], "--format needs -o/--output-file"),
        (["--python-version", "3"], "--python-version '3': expected X.Y or X.Y.Z"),
        (["--platform", "any"], "--platform 'any': the operating system it names is not known"),
        (["--platform", "win_amd64", "--platform", "linux_aarch64"], "are different machines"),
        (["--platform", "linux x86"], "--platform 'linux x86': not a tag"),
    ],
)
def test_lock_and_target_options_that_cannot_hold(tmp_path, args, message, cli):
    proc = cli("resolve", "lib", *args, cwd=tmp_path)
    assert proc.returncode == 2
    assert message in proc.stderr and proc.stdout == ""


@pytest.mark.parametrize(
    ("options", "fits", "does_not_fit", "environment"),
    [
        (
            ("3.12", ["manylinux_2_28_x86_64"], None, []),
            ["cp312-cp312-manylinux_2_17_x86_64", "cp312-abi3-manylinux1_x86_64", "py3-none-any"],
            ["cp312-cp312-manylinux_2_31_x86_64", "cp311-cp311-manylinux_2_17_x86_64"],
            {"python_full_version": "3.12.0", "sys_platform": "linux", "os_name": "posix"},
        ),
        (
            ("3.11.4", ["macosx_14_0_arm64"], None, []),
            ["cp311-cp311-macosx_11_0_arm64", "cp38-abi3-macosx_10_9_universal2"],
            ["cp311-cp311-macosx_15_0_arm64", "cp311-cp311-macosx_11_0_x86_64"],
            {
                "python_full_version": "3.11.4",
                "sys_platform": "darwin",
                "platform_machine": "arm64",
            },
        ),
        (
            ("3.11", ["win_amd64"], "pp", ["pypy311_pp73"]),
            ["pp311-pypy311_pp73-win_amd64", "py3-none-win_amd64", "py3-none-any"],
            ["cp311-cp311-win_amd64", "pp311-pypy311_pp73-win32"],
            {"implementation_name": "pypy", "sys_platform": "win32", "platform_machine": "AMD64"},
        ),
        (
            ("3.13", ["musllinux_1_2_aarch64"], None, []),
            ["cp313-cp313-musllinux_1_1_aarch64", "cp313-abi3-musllinux_1_2_aarch64"],
            ["cp313-cp313-manylinux_2_17_aarch64", "cp313-cp313-musllinux_1_2_x86_64"],
            {"python_version": "3.13", "platform_machine": "aarch64"},
        ),
    ],
)
def test_another_interpreter_s_tags_and_markers(options, fits, does_not_fit, environment):
    interpreter = Interpreter.from_options(*options)
    tags = {str(tag) for tag in interpreter.tags}
    assert set(fits) <= tags and not set(does_not_fit) & tags
    assert environment.items() <= interpreter.marker_environment.items()
    assert Marker(interpreter.environment_marker()).evaluate(interpreter.marker_environment)
    assert not interpreter.is_running


def test_the_running_interpreter_is_the_default():
    from packaging.markers import default_environment
    from packaging.tags import sys_tags

    interpreter = Interpreter.from_options()
    assert interpreter.is_running and interpreter.tags == list(sys_tags())
    assert interpreter.marker_environment == default_environment()
    with pytest.raises(InterpreterError, match="expected X.Y or X.Y.Z"):
        Interpreter.from_options("3.x")
    # pip's digits-only spelling names the same version.
    assert Interpreter.from_options("312").full_version == "3.12.0"


@pytest.mark.parametrize(
    "level, serial, written",
    [("final", 0, "3.13.1"), ("beta", 2, "3.13.1b2"), ("candidate", 1, "3.13.1c1")],
)
def test_the_implementation_version_names_a_pre_release(monkeypatch, level, serial, written):
    version = types.SimpleNamespace(major=3, minor=13, micro=1, releaselevel=level, serial=serial)
    implementation = types.SimpleNamespace(**{**vars(sys.implementation), "version": version})
    monkeypatch.setattr(sys, "implementation", implementation)
    environment = Interpreter.from_options().marker_environment
    assert environment["implementation_version"] == written


def _solved(**changes) -> SolvedSet:
    digests = {"sha256": "ab" * 32, "md5": "00" * 16}
    wheel = LockedFile("b-2.0-py3-none-any.whl", "wheel", "https://x/b.whl", None, digests, 12,
                       "2024-01-02T03:04:05Z")  # fmt: skip
    a_wheel = LockedFile("a-1.0-py3-none-any.whl", "wheel", "https://x/a.whl", None, digests)
    sdist = LockedFile("b-2.0.tar.gz", "sdist", None, "/wheels/b-2.0.tar.gz", {"sha512": "cd" * 64})
    fields = {
        "packages": (
            LockedPackage("a", "1.0", ("-r requirements.in",), (a_wheel,)),
            LockedPackage("b", "2.0", ("-r requirements.in", "a"), (wheel, sdist), "https://x/"),
        ),
        "created_by": "tarnwel_master",
        "tool_version": "0.1.0",
        "command": "tarnwel_master resolve -r requirements.in",
        "target": "CPython 3.12.0 on win_amd64",
        "environment": 'sys_platform == "win32"',
        "python_version": "3.12.0",
        "index_urls": ("https://pypi.org/simple/", "https://extra.example/simple/"),
        "find_links": ("/wheels",),
    }
    return SolvedSet(**{**fields, **changes})


def test_requirements_text():
    assert requirements_text(_solved(), hashes=True) == (
        "# This file was written by tarnwel_master 0.1.0 with the following command:\n"
        "#    tarnwel_master resolve -r requirements.in\n"
        "# for CPython 3.12.0 on win_amd64\n"
        "\n"
        "--extra-index-url https://extra.example/simple/\n"
        "--find-links /wheels\n"
        "\n"
        "a==1.0 \\\n"
        f"    --hash=sha256:{'ab' * 32}\n"
        "    # via -r requirements.in\n"
        "b==2.0 \\\n"
        f"    --hash=sha256:{'ab' * 32} \\\n"
        f"    --hash=sha512:{'cd' * 64}\n"
        "    # via\n"
        "    #   -r requirements.in\n"
        "    #   a\n"
    )
    plain = requirements_text(_solved(index_urls=(), find_links=("/w",)))
    assert "--no-index\n--find-links /w\n\na==1.0\n    # via" in plain and "hash" not in plain
    no_hash = LockedPackage("c", "1.0", (), (LockedFile("c.whl", "wheel", "u", None, {}),))
    with pytest.raises(LockError, match="c.whl: no sha256, sha384 or sha512 hash is known"):
        requirements_text(_solved(packages=(no_hash,)), hashes=True)


def test_outside_text_stays_in_its_place():
    command = 'tarnwel_master resolve "x\ny" --cache-dir \'a"b\\c\''
    solved = _solved(command=command)
    text = pylock_text(solved)
    data = tomllib.loads(text)
    Pylock.from_dict(data)
    assert data["tool"]["tarnwel-master"]["command"] == command
    # In the comment the newline is escaped: the header stays three lines.
    assert [line for line in text.splitlines() if line.startswith("#")][1].endswith("\\c'")
    assert requirements_text(solved).splitlines()[3] == ""
    b = data["packages"][1]
    assert b["sdist"] == {"name": "b-2.0.tar.gz", "path": "/wheels/b-2.0.tar.gz",
                          "hashes": {"sha512": "cd" * 64}}  # fmt: skip
    assert b["wheels"][0]["upload-time"].isoformat() == "2024-01-02T03:04:05+00:00"


@pytest.mark.parametrize(
    ("name", "named", "expected"),
    [
        ("pylock.toml", None, "pylock.toml"),
        ("out/pylock.dev.toml", None, "pylock.toml"),
        ("pylock.a.b.toml", None, "requirements.txt"),
        ("requirements.txt", None, "requirements.txt"),
        ("pylock.toml", "requirements.txt", "requirements.txt"),
        ("lock.txt", "requirements.txt", "requirements.txt"),
    ],
)
def test_the_format_comes_from_the_name_or_format(name, named, expected):
    assert lock_files.lock_format(name, named) == expected


def test_a_lock_is_written_whole_or_not_at_all(tmp_path, monkeypatch):
    dest = tmp_path / "requirements.txt"
    dest.write_text("before\n")
    dest.chmod(0o640)

    def refuse(src: object, dst: object) -> None:
        raise OSError("disk full")

    with monkeypatch.context() as patch:
        patch.setattr(os, "replace", refuse)
        with pytest.raises(OSError, match="disk full"):
            lock_files.write_lock(dest, "after\n")
    assert dest.read_text() == "before\n" and sorted(tmp_path.iterdir()) == [dest]
    lock_files.write_lock(dest, "after\n")
    assert dest.read_text() == "after\n" and stat.S_IMODE(dest.stat().st_mode) == 0o640
