"""The search around the first-wins walk: runs again with what each run teaches."""

from __future__ import annotations

import asyncio
import json
import subprocess
import sys
from pathlib import Path

import pytest
from tarnwel_master.business_layer.solver.release_search import newest_fitting

JSON = "application/vnd.pypi.simple.v1+json"


def _toml_index(index: dict) -> str:
    """A settings file holding an in-memory index: {name: {version: [requirement, ...]}}."""
    lines = []
    for name, releases in index.items():
        lines.append(f'[memory-index."{name}"]')
        lines += [f'"{version}" = {json.dumps(deps)}' for version, deps in releases.items()]
    return "\n".join(lines) + "\n"


def resolve(index: dict, *args: str, tmp_path: Path) -> subprocess.CompletedProcess:
    settings = tmp_path / "settings.toml"
    settings.write_text(_toml_index(index))
    return subprocess.run(
        [sys.executable, "-m", "tarnwel_master", "resolve", *args, "--ignore-installed"]
        + ["--settings", str(settings), "--cache-dir", str(tmp_path / "cache")],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=120,
    )


def pins(proc: subprocess.CompletedProcess) -> dict[str, str]:
    data = json.loads(proc.stdout)
    return {p["spec"]["name"]: p["spec"]["version"] for p in data["packages"]}


FLASK = {
    "flask": {
        "3.1.0": ["werkzeug>=3.1"],
        "3.0.0": ["werkzeug>=3.0"],
        "2.3.3": ["werkzeug>=2.3.7"],
        "2.2.0": ["werkzeug>=2.2"],
    },
    "werkzeug": {"3.1.3": [], "3.0.0": [], "2.3.8": [], "2.2.0": []},
}

# Each instrumentation pins one release of the core; the newest ones disagree.
PINNED_CORE = {
    "inst-a": {"2.0": ["core==2.0"], "1.0": ["core==1.0"]},
    "inst-b": {"1.1": ["core==1.0"], "1.0": ["core==0.9"]},
    "core": {"2.0": [], "1.0": [], "0.9": []},
}

# app 2.0 needs a lib that was never released.
NO_SUCH_LIB = {"app": {"2.0": ["lib>=5"], "1.0": ["lib>=1"]}, "lib": {"1.2": [], "1.0": []}}


@pytest.mark.parametrize(
    ("index", "requests", "expected"),
    [
        (FLASK, ["flask", "werkzeug<3"], {"flask": "2.3.3", "werkzeug": "2.3.8"}),
        (PINNED_CORE, ["inst-a", "inst-b"], {"inst-a": "1.0", "inst-b": "1.1", "core": "1.0"}),
        (NO_SUCH_LIB, ["app"], {"app": "1.0", "lib": "1.2"}),
        # A dependency chosen too new for a later requirer is chosen again, lower.
        (
            {"x": {"1.0": ["lib>=1"]}, "y": {"1.0": ["lib<1.2"]}, "lib": NO_SUCH_LIB["lib"]},
            ["x", "y"],
            {"x": "1.0", "y": "1.0", "lib": "1.0"},
        ),
    ],
)
def test_a_further_run_finds_what_the_first_walk_missed(index, requests, expected, tmp_path):
    proc = resolve(index, *requests, "--json", tmp_path=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert pins(proc) == expected
    data = json.loads(proc.stdout)
    assert data["runs"] >= 2 and data["left_out"] and data["explanation"] == []
    assert all(c["verdict"] == "compatible" for c in data["conflicts"])


def test_a_requirer_with_many_releases_is_searched_not_walked(tmp_path):
    # Each app release needs a newer lib, as each boto3 release pins a newer botocore.
    index = {
        "app": {f"{n}.0": [f"lib>={n}"] for n in range(1, 61)},
        "lib": {f"{n}.0": [] for n in range(1, 61)},
    }
    proc = resolve(index, "app", "lib<5", "--json", tmp_path=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert pins(proc) == {"app": "4.0", "lib": "4.0"}
    data = json.loads(proc.stdout)
    assert data["runs"] == 2  # one walk to learn, one to confirm
    reasons = {v: left["reason"] for left in data["left_out"] for v in left["versions"]}
    assert sorted(reasons, key=float) == [f"{n}.0" for n in range(5, 61)]
    # Some were read, each named with its own need; the rest for what they are.
    against = "; lib<5 is required by the command line"
    read = {v for v, why in reasons.items() if not why.startswith("not read: ")}
    assert "5.0" in read and 10 < len(reasons) - len(read)
    assert all(reasons[v] == f"needs lib>={v[:-2]}{against}" for v in read)


def test_json_names_what_was_left_out_and_each_conflict_s_requirer(tmp_path):
    proc = resolve(FLASK, "flask", "werkzeug<3", "--json", tmp_path=tmp_path)
    data = json.loads(proc.stdout)
    assert data["runs"] == 2
    assert data["left_out"] == [
        {
            "name": "flask",
            "versions": ["3.1.0"],
            "reason": "needs werkzeug>=3.1; werkzeug<3 is required by the command line",
            "run": 1,
        },
        {
            "name": "flask",
            "versions": ["3.0.0"],
            "reason": "needs werkzeug>=3.0; werkzeug<3 is required by the command line",
            "run": 1,
        },
    ]
    # flask 2.3.3 still asks for the newest werkzeug it admits; the kept one fits it.
    [conflict] = data["conflicts"]
    assert conflict["verdict"] == "compatible"
    assert conflict["requirer"] == {"name": "flask", "version": "2.3.3", "specifier": ">=2.3.7"}


def test_an_unsolvable_pair_is_explained(tmp_path):
    proc = resolve(FLASK, "flask>=3", "werkzeug<3", tmp_path=tmp_path)
    assert proc.returncode == 1
    lines = proc.stderr.splitlines()
    at = lines.index("Cannot be solved:")
    assert lines[at + 1] == (
        "  flask>=3 needs werkzeug>=3.0 (up to werkzeug>=3.1) in every release "
        "(2 tried: 3.1.0 to 3.0.0); werkzeug<3 is required by the command line"
    )
    assert lines[-1].startswith("tarnwel_master: resolution failed (1 error)")
    proc = resolve(FLASK, "flask>=3", "werkzeug<3", "--json", tmp_path=tmp_path)
    assert proc.returncode == 1
    [line] = json.loads(proc.stdout)["explanation"]
    assert line.startswith("flask>=3 needs werkzeug>=3.0") and "Cannot" not in proc.stderr


def test_first_wins_keeps_the_single_walk(tmp_path):
    proc = resolve(FLASK, "flask", "werkzeug<3", "--first-wins", "--json", tmp_path=tmp_path)
    assert proc.returncode == 1
    assert pins(proc) == {"flask": "3.1.0", "werkzeug": "2.3.8"}
    assert list(json.loads(proc.stdout)) == ["success", "packages", "conflicts", "errors"]


@pytest.mark.parametrize(
    ("constraints", "expected"),
    [
        (["werkzeug<3"], {"flask": "2.3.3", "werkzeug": "2.3.8"}),
        # A constraint adds nothing; one whose marker does not hold limits nothing.
        (["werkzeug<3.1", "click<8"], {"flask": "3.0.0", "werkzeug": "3.0.0"}),
        (['werkzeug<3; python_version < "3"'], {"flask": "3.1.0", "werkzeug": "3.1.3"}),
    ],
)
def test_constraints_limit_versions_and_add_nothing(tmp_path, constraints, expected):
    constraint_file = tmp_path / "constraints.txt"
    constraint_file.write_text("\n".join(constraints) + "\n")
    proc = resolve(FLASK, "flask", "-c", str(constraint_file), "--json", tmp_path=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert pins(proc) == expected


def test_constraints_from_the_settings_file(tmp_path):
    settings = tmp_path / "settings.toml"
    settings.write_text('constraints = ["werkzeug<3"]\n' + _toml_index(FLASK))
    proc = subprocess.run(
        [sys.executable, "-m", "tarnwel_master", "resolve", "flask", "--ignore-installed"]
        + ["--settings", str(settings), "--json"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert pins(proc) == {"flask": "2.3.3", "werkzeug": "2.3.8"}


def test_a_release_whose_requires_python_excludes_this_interpreter(
    fault_server, dist_builders, json_page_of, tmp_path
):
    # The index does not state Requires-Python: only the metadata tells, once fetched.
    b = dist_builders
    entries = []
    for version, python in (("1.0", ">=3"), ("2.0", ">=4")):
        name, data = b.wheel("lib", version, [], extra_headers=f"Requires-Python: {python}\n")
        entries.append({"filename": name, "url": name, "hashes": {"sha256": b.digest(data)}})
        fault_server.route(f"/simple/lib/{name}", b.Reply(data))
    fault_server.route("/simple/lib/", b.Reply(json_page_of(entries), content_type=JSON))
    name, data = b.wheel("app", "1.0", ["lib"])
    app = [{"filename": name, "url": name, "hashes": {"sha256": b.digest(data)}}]
    fault_server.route(f"/simple/app/{name}", b.Reply(data))
    fault_server.route("/simple/app/", b.Reply(json_page_of(app), content_type=JSON))
    proc = subprocess.run(
        [sys.executable, "-m", "tarnwel_master", "resolve", "app", "--ignore-installed"]
        + ["--index-url", fault_server.url + "/simple/", "--cache-dir", str(tmp_path), "--json"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert pins(proc) == {"app": "1.0", "lib": "1.0"}
    [left] = json.loads(proc.stdout)["left_out"]
    assert left["name"] == "lib" and left["versions"] == ["2.0"]
    assert left["reason"].startswith("lib 2.0 requires Python '>=4'")


def _fits_from(first_fitting: int, exceptions: frozenset = frozenset(), unknown: int = 10**9):
    """A predicate over "v{n}" (newest first) that holds from index ``first_fitting`` on,
    except at the indexes in ``exceptions``, and cannot judge from ``unknown`` on (as for
    old releases without static metadata); it records what it was asked."""
    asked: list[str] = []

    async def fits(version: str) -> bool | None:
        asked.append(version)
        n = int(version[1:])
        if n >= unknown:
            return None
        return (n >= first_fitting) != (n in exceptions)

    return fits, asked


@pytest.mark.parametrize(
    ("first_fitting", "unknown"),
    [(0, 10**9), (5, 10**9), (17, 10**9), (400, 10**9)]
    + [(998, 10**9), (999, 10**9), (300, 900), (899, 900)],
)
def test_the_boundary_is_found_reading_few_releases(first_fitting, unknown):
    versions = [f"v{n}" for n in range(1000)]
    fits, asked = _fits_from(first_fitting, unknown=unknown)
    assert asyncio.run(newest_fitting(versions, fits, 8)) == f"v{first_fitting}"
    assert len(asked) <= 8 * 5 and len(set(asked)) == len(asked)


@pytest.mark.parametrize(
    ("first_fitting", "exceptions", "unknown", "expected"),
    [
        (1000, frozenset(), 10**9, None),  # not even the oldest fits
        (1000, frozenset(), 500, None),  # nor the oldest that can be judged
        # A sampled release that fits among ones that do not: the order is broken, so
        # each release is read in turn and the newest fitting one is found.
        (900, frozenset({150}), 10**9, "v150"),
        (500, frozenset({999}), 10**9, "v500"),  # where the oldest does not fit
    ],
)
def test_samples_that_break_the_order_are_read_in_turn(
    first_fitting, exceptions, unknown, expected
):
    versions = [f"v{n}" for n in range(1000)]
    fits, _asked = _fits_from(first_fitting, exceptions, unknown)
    assert asyncio.run(newest_fitting(versions, fits, 8)) == expected


def _serve(fault_server, b, json_page_of, project, releases):
    """Put a project's page on the server: releases are (version, tag, requires_python,
    requirements); the page states each file's Requires-Python."""
    entries = []
    for version, tag, python, requires in releases:
        name, data = b.wheel(project, version, requires, tag=tag)
        entry = {"filename": name, "url": name, "hashes": {"sha256": b.digest(data)}}
        if python:
            entry["requires-python"] = python
        entries.append(entry)
        fault_server.route(f"/simple/{project}/{name}", b.Reply(data))
    fault_server.route(f"/simple/{project}/", b.Reply(json_page_of(entries), content_type=JSON))


def _resolve_from(server, cache, *args):
    cache.mkdir(exist_ok=True)
    return subprocess.run(
        [sys.executable, "-m", "tarnwel_master", "resolve", *args, "--ignore-installed"]
        + ["--index-url", server.url + "/simple/", "--cache-dir", str(cache)],
        capture_output=True,
        text=True,
        cwd=cache,
        timeout=120,
    )


THIS_CPYTHON = f"cp{sys.version_info.major}{sys.version_info.minor}"


@pytest.mark.parametrize(
    ("newest", "why"),
    [
        (
            ("2.0", "py3-none-any", ">=4", []),
            f"lib 2.0 requires Python >=4, not {sys.version_info.major}.{sys.version_info.minor}.",
        ),
        (
            ("2.0", "cp27-cp27m-win32", None, []),
            f"wheels of lib 2.0 exist, none for {THIS_CPYTHON} on this platform",
        ),
    ],
)
def test_a_release_offered_only_to_others_is_named(
    fault_server, dist_builders, json_page_of, tmp_path, newest, why
):
    _serve(fault_server, dist_builders, json_page_of, "lib", [newest])
    proc = _resolve_from(fault_server, tmp_path, "lib==2.0")
    assert proc.returncode == 1
    [error] = [line for line in proc.stderr.splitlines() if line.startswith("  No version")]
    assert f"lib==2.0 is available from index {fault_server.url}/simple/: {why}" in error
    # A dependency that only such a release would satisfy: its requirer is backed off.
    older = ("1.0", "py3-none-any", None, [])
    _serve(fault_server, dist_builders, json_page_of, "lib", [newest, older])
    app = [("1.1", "py3-none-any", None, ["lib>=2"]), ("1.0", "py3-none-any", None, ["lib"])]
    _serve(fault_server, dist_builders, json_page_of, "app", app)
    proc = _resolve_from(fault_server, tmp_path / "again", "app", "--json")
    assert proc.returncode == 0, proc.stderr
    assert pins(proc) == {"app": "1.0", "lib": "1.0"}
    [left] = json.loads(proc.stdout)["left_out"]
    assert left["versions"] == ["1.1"] and left["reason"].startswith(f"needs lib>=2; {why}")
    # A release that no source has: nothing to blame.
    proc = _resolve_from(fault_server, tmp_path / "third", "lib==3.0")
    assert proc.returncode == 1 and "3.0 is available from index" in proc.stderr
    assert why not in proc.stderr
