"""The search against pip and uv on sets that a single first-wins walk cannot solve.

This is a benchmark, not a test: it uses the network, by default the real index
(https://pypi.org/simple/).  uv and pip are taken from a venv of their own
(``--tools-venv``, made with ``pip install uv pip`` when missing).

    python bench/bench_solver.py                       # every set below
    python bench/bench_solver.py --only flask-werkzeug boto3-botocore

Each run starts with an empty cache directory of its own (a cold run) under ``--work``.
For each set it records, per tool, whether it solved the set (exit status 0), the
number of packages and the wall time; for the command line also whether its pins are
uv's own choice, and whether uv accepts them unchanged when given them as exact pins.
"""

from __future__ import annotations

import argparse
import datetime
import json
import math
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from peer_tools import clean_environment, tools_venv

ROOT = Path(__file__).resolve().parent.parent

# Sets in which the user holds one dependency back.
HELD_BACK = {
    "boto3-botocore": ["boto3", "botocore<1.30"],
    "flask-werkzeug": ["flask", "werkzeug<3"],
    "requests-urllib3": ["requests", "urllib3<1.25"],
    "sphinx-docutils": ["sphinx", "docutils<0.18"],
    "celery-kombu": ["celery", "kombu<5.3"],
    "httpx-httpcore": ["httpx", "httpcore<1"],
    "fastapi-starlette": ["fastapi", "starlette<0.30"],
    "pandas-numpy": ["pandas", "numpy<2"],
    "aiohttp-yarl": ["aiohttp", "yarl<1.9"],
    "django-drf": ["djangorestframework", "django<4"],
    "jinja2-markupsafe": ["jinja2", "markupsafe<2"],
}
# Sets on which one first-wins walk stops with an incompatible conflict or an error.
STOPPED = {
    "selenium": ["selenium"],
    "opentelemetry": [
        "opentelemetry-instrumentation-flask",
        "opentelemetry-instrumentation-requests",
        "opentelemetry-instrumentation-sqlalchemy",
    ],
    "langchain": ["langchain", "langchain-community", "langchain-openai"],
    "apache-airflow": ["apache-airflow"],
    "requests-urllib3-2": ["requests<2.30", "urllib3>=2"],
    "data-science": ["pandas", "matplotlib", "scikit-learn", "graphene"],
    "dbt": ["dbt-core", "dbt-postgres"],
}
SETS = {**HELD_BACK, **STOPPED}


def canonical(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def run(argv: list[str], stdin: str, timeout: float) -> tuple[int | None, float, str, str]:
    start = time.perf_counter()
    try:
        proc = subprocess.run(
            argv,
            input=stdin,
            capture_output=True,
            text=True,
            env=clean_environment(),
            timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        return None, time.perf_counter() - start, "", "timed out"
    return proc.returncode, time.perf_counter() - start, proc.stdout, proc.stderr


def uv_pins(output: str) -> dict[str, str]:
    pins = {}
    for line in output.splitlines():
        line = line.split("#", 1)[0].split(";", 1)[0].strip()
        if "==" in line:
            name, _, version = line.partition("==")
            pins[canonical(name.split("[", 1)[0])] = version.strip()
    return pins


class Tools:
    def __init__(self, venv: Path, index: str, work: Path, timeout: float) -> None:
        self.uv = str(venv / "bin" / "uv")
        self.python = sys.executable  # the interpreter every tool resolves for
        self.index = index
        self.work = work
        self.timeout = timeout

    def cache(self, tool: str) -> str:
        return tempfile.mkdtemp(dir=self.work, prefix=f"{tool}-")

    def cli(self, reqs: list[str]) -> tuple[int | None, float, dict, str]:
        argv = [self.python, "-m", "tarnwel_master", "resolve", *reqs, "--index-url"]
        argv += [self.index, "--ignore-installed", "--cache-dir", self.cache("cli"), "--json"]
        status, wall, out, err = run(argv + ["-q"], "", self.timeout)
        pins = {}
        if out:
            for package in json.loads(out)["packages"]:
                pins[canonical(package["spec"]["name"])] = package["spec"]["version"]
        return status, wall, pins, err

    def uv_compile(self, reqs: list[str]) -> tuple[int | None, float, dict, str]:
        argv = [self.uv, "pip", "compile", "-", "--index-url", self.index, "--cache-dir"]
        argv += [self.cache("uv"), "--python", self.python, "--no-header", "--no-annotate"]
        status, wall, out, err = run(argv + ["--quiet"], "\n".join(reqs) + "\n", self.timeout)
        return status, wall, uv_pins(out) if status == 0 else {}, err

    def pip(self, reqs: list[str]) -> tuple[int | None, float, dict, str]:
        argv = [self.python, "-m", "pip", "install", "--dry-run", "--ignore-installed"]
        argv += ["--quiet", "--report", "-", "--index-url", self.index, "--cache-dir"]
        status, wall, out, err = run(argv + [self.cache("pip"), *reqs], "", self.timeout)
        pins = {}
        if status == 0:
            for item in json.loads(out)["install"]:
                meta = item["metadata"]
                pins[canonical(meta["name"])] = meta["version"]
        return status, wall, pins, err


def geomean(values: list[float]) -> float:
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else float("nan")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="*", metavar="SET", help=f"of: {', '.join(SETS)}")
    parser.add_argument("--index-url", default="https://pypi.org/simple/")
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds per tool run")
    parser.add_argument("--work", default=str(ROOT / "build" / "bench-solver"))
    parser.add_argument("--tools-venv", default=None, help="venv with uv and pip")
    parser.add_argument("--json", help="also write the measurements to this file")
    parser.add_argument(
        "--without-pip", action="store_true", help="leave pip out (it takes minutes on some sets)"
    )
    args = parser.parse_args()
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    venv = tools_venv(Path(args.tools_venv) if args.tools_venv else work / "tools-venv")
    tools = Tools(venv, args.index_url, work, args.timeout)
    names = args.only or list(SETS)
    today = datetime.date.today().isoformat()
    print(f"{today}, index {args.index_url}, cold runs, wall seconds", flush=True)
    print("| set | kind | command line | s | same as uv | uv accepts | pip | s | uv | s |")
    print("|---|---|---|---:|---|---|---|---:|---|---:|", flush=True)
    results = {}
    for name in names:
        reqs = SETS[name]
        cli_status, cli_s, cli_pins, cli_err = tools.cli(reqs)
        uv_status, uv_s, uv_found, _ = tools.uv_compile(reqs)
        pip_status, pip_s, pip_found = None, math.nan, {}
        pip_ran = not args.without_pip
        if pip_ran:
            pip_status, pip_s, pip_found, _ = tools.pip(reqs)
        accepted = "-"
        if cli_status == 0:
            exact = [f"{n}=={v}" for n, v in sorted(cli_pins.items())]
            status, _, again, _ = tools.uv_compile(exact)
            accepted = "yes" if status == 0 and again == cli_pins else "no"
        same = (
            "-" if cli_status != 0 or uv_status != 0 else ("yes" if cli_pins == uv_found else "no")
        )

        def shown(status: int | None, count: int, ran: bool = True) -> str:
            if not ran:
                return "-"
            if status is None:
                return "timed out"
            return f"solved ({count})" if status == 0 else f"exit {status}"

        kind = "held back" if name in HELD_BACK else "stopped"
        print(
            f"| {name} | {kind} | {shown(cli_status, len(cli_pins))} | {cli_s:.1f} | {same} | "
            f"{accepted} | {shown(pip_status, len(pip_found), pip_ran)} | {pip_s:.1f} | "
            f"{shown(uv_status, len(uv_found))} | {uv_s:.1f} |",
            flush=True,
        )
        differs = {
            n: (cli_pins.get(n), uv_found.get(n))
            for n in sorted({*cli_pins, *uv_found})
            if cli_pins.get(n) != uv_found.get(n)
        }
        results[name] = {
            "requirements": reqs,
            "cli": {"status": cli_status, "seconds": cli_s, "pins": cli_pins},
            "cli_stderr_tail": cli_err[-2000:],
            "uv": {"status": uv_status, "seconds": uv_s, "pins": uv_found},
            "pip": {"status": pip_status, "seconds": pip_s, "pins": pip_found},
            "same_as_uv": same,
            "uv_accepts": accepted,
            "differs_from_uv": differs,
        }
        for tool in ("cli", "uv", "pip"):
            for cache in work.glob(f"{tool}-*"):
                shutil.rmtree(cache, ignore_errors=True)
    both = [r for r in results.values() if r["cli"]["status"] == 0 and r["uv"]["status"] == 0]
    if both:
        ratio = geomean([r["cli"]["seconds"] / r["uv"]["seconds"] for r in both])
        same = sum(1 for r in both if r["same_as_uv"] == "yes")
        print(
            f"\nsolved by both: {len(both)}; uv's own choice: {same}; "
            f"geomean of command line / uv time: {ratio:.2f}"
        )
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
