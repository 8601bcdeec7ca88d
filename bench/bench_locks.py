"""Locks of real sets, checked by the installers that read them.

This is a benchmark, not a test: it uses the network, by default the real index
(https://pypi.org/simple/).  uv comes from a venv of its own (``--tools-venv``,
made with ``pip install uv`` when missing); pip is this interpreter's own (it must
read ``-r pylock.toml``, as pip 26 does).

    python bench/bench_locks.py
    python bench/bench_locks.py --only flask fastapi

For each set:

- the command line writes a requirements file with ``--generate-hashes`` and a
  ``pylock.toml`` for this interpreter; ``pip install --dry-run --require-hashes -r
  requirements.txt`` and ``pip install --dry-run -r pylock.toml`` must accept them and
  pick exactly the versions the command line chose;
- for CPython 3.12 on ``manylinux_2_28_x86_64`` its pins are compared with
  ``uv pip compile --python-version 3.12 --python-platform x86_64-manylinux_2_28``.
"""

from __future__ import annotations

import argparse
import datetime
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from peer_tools import clean_environment, tools_venv

SETS = {
    "requests": ["requests[socks]"],
    "flask": ["flask"],
    "fastapi": ["fastapi", "uvicorn[standard]"],
    "django": ["django", "djangorestframework"],
    "httpx": ["httpx[http2]"],
    "sqlalchemy": ["sqlalchemy", "alembic"],
    "pandas": ["pandas"],
    "scikit-learn": ["scikit-learn"],
    "boto3": ["boto3"],
    "black": ["black", "mypy"],
    "celery": ["celery[redis]"],
    "held-back": ["flask", "werkzeug<3"],
}
TARGET = ["--python-version", "3.12", "--platform", "manylinux_2_28_x86_64"]
UV_TARGET = ["--python-version", "3.12", "--python-platform", "x86_64-manylinux_2_28"]


def canonical(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def run(argv: list[str], cwd: Path, stdin: str = "") -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        argv,
        input=stdin,
        capture_output=True,
        text=True,
        cwd=cwd,
        env=clean_environment(),
        timeout=1800,
    )


def cli_pins(proc: subprocess.CompletedProcess[str]) -> dict[str, str]:
    data = json.loads(proc.stdout)
    return {canonical(p["spec"]["name"]): p["spec"]["version"] for p in data["packages"]}


def report_pins(path: Path) -> dict[str, str]:
    chosen = json.loads(path.read_text())["install"]
    return {canonical(i["metadata"]["name"]): i["metadata"]["version"] for i in chosen}


def uv_pins(output: str) -> dict[str, str]:
    pins = {}
    for line in output.splitlines():
        line = line.split("#", 1)[0].strip()
        if "==" in line and not line.startswith("-"):
            name, _, version = line.partition("==")
            pins[canonical(name.split("[")[0])] = version.split(";")[0].strip()
    return pins


def differences(ours: dict[str, str], theirs: dict[str, str]) -> str:
    names = sorted(set(ours) | set(theirs))
    return ", ".join(
        f"{n} {ours.get(n, '-')} vs {theirs.get(n, '-')}"
        for n in names
        if ours.get(n) != theirs.get(n)
    )


def check_set(name: str, reqs: list[str], tools: Path, index: str, work: Path) -> dict:
    here = work / name
    here.mkdir()
    cli = [sys.executable, "-m", "tarnwel_master", "resolve", *reqs, "--index-url", index]
    cli += ["--cache-dir", str(work / "cache"), "--ignore-installed", "--json", "-q"]
    # This interpreter's own pip, which must read -r pylock.toml (pip 26 does).
    pip = [sys.executable, "-m", "pip", "install", "--dry-run", "--ignore-installed"]
    pip += ["--no-cache-dir", "--index-url", index]
    found: dict = {"set": " ".join(reqs)}

    locked = run([*cli, "--generate-hashes", "-o", "requirements.txt"], here)
    run([*cli, "-o", "pylock.toml"], here)
    if locked.returncode != 0:
        found["lock"] = f"exit {locked.returncode}: {locked.stderr.strip()[-300:]}"
        return found
    ours = cli_pins(locked)
    found["packages"] = len(ours)
    for lock, extra in (("requirements.txt", ["--require-hashes"]), ("pylock.toml", [])):
        report = here / f"{lock}.report.json"
        proc = run([*pip, *extra, "--report", str(report), "-r", lock], here)
        if proc.returncode != 0:
            found[lock] = f"refused: {proc.stderr.strip()[-300:]}"
        else:
            diff = differences(ours, report_pins(report))
            found[lock] = "same versions" if not diff else f"differs: {diff}"

    target = run([*cli, *TARGET], here)
    uv = run(
        [str(tools / "bin" / "uv"), "pip", "compile", "-", *UV_TARGET, "--index-url", index]
        + ["--no-header", "--no-annotate", "--cache-dir", str(work / "uv-cache")],
        here,
        "\n".join(reqs) + "\n",
    )
    if target.returncode != 0 or uv.returncode != 0:
        found["target"] = f"exit {target.returncode} (ours), {uv.returncode} (uv)"
    else:
        diff = differences(cli_pins(target), uv_pins(uv.stdout))
        found["target"] = "equal to uv" if not diff else f"differs: {diff}"
    return found


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--index-url", default="https://pypi.org/simple/")
    parser.add_argument("--only", nargs="*", choices=sorted(SETS), help="these sets alone")
    parser.add_argument("--tools-venv", help="venv holding uv and pip (made when missing)")
    parser.add_argument("--work", help="directory for the locks and caches (kept)")
    args = parser.parse_args()
    work = Path(args.work or tempfile.mkdtemp(prefix="bench-locks-"))
    work.mkdir(parents=True, exist_ok=True)
    tools = tools_venv(Path(args.tools_venv) if args.tools_venv else work / "tools-venv")
    for name in args.only or SETS:
        shutil.rmtree(work / name, ignore_errors=True)
        found = check_set(name, SETS[name], tools, args.index_url, work)
        print(json.dumps({"name": name, **found}), flush=True)
    print(f"# {datetime.date.today().isoformat()}, work directory {work}", file=sys.stderr)


if __name__ == "__main__":
    main()
