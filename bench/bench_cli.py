"""The command line against pip and uv on the same requirement sets, cold and warm.

This is a benchmark, not a test: it uses the network, by default the real index
(https://pypi.org/simple/), and installs uv from PyPI into a venv of its own.

    python bench/bench_cli.py "small=requests" "web=flask,sqlalchemy,celery[redis]" reqs.txt
    python bench/bench_cli.py --repeat 5 --index-url https://mirror.example/simple/ big.txt

A set is ``NAME=REQ,REQ,...`` or the path of a requirements file (its name is the set's
name).  Each tool resolves for the interpreter running this script (CPython 3.10 in the
project's .venv): the command line with ``--ignore-installed``, pip with
``install --dry-run --ignore-installed --report``, uv with ``pip compile``.  "Cold" runs
each start with an empty cache directory; "warm" runs share one cache filled by a first,
untimed run.  Wall and CPU (user + system of the process and its children) times are
medians over ``--repeat`` runs.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def parse_set(text: str) -> tuple[str, list[str]]:
    if "=" in text.split(",", 1)[0] and not os.path.exists(text):
        name, _, reqs = text.partition("=")
        return name, [r.strip() for r in reqs.split(",") if r.strip()]
    path = Path(text)
    lines = [line.split("#", 1)[0].strip() for line in path.read_text().splitlines()]
    return path.stem, [line for line in lines if line]


def clean_environment() -> dict:
    """No pip or uv configuration of this machine: every tool sees only --index-url."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "UV_"))}
    env["PIP_CONFIG_FILE"] = os.devnull
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env["UV_NO_CONFIG"] = "1"
    return env


def ensure_uv(work: Path, given: str | None) -> str:
    if given:
        return given
    venv = work / "uv-venv"
    uv = venv / "bin" / "uv"
    if not uv.exists():
        subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
        subprocess.run(
            [str(venv / "bin" / "python"), "-m", "pip", "install", "--quiet", "uv"],
            check=True,
            env=clean_environment(),
        )
    return str(uv)


def commands(tool: str, reqs: list[str], index: str, cache: Path, uv: str) -> tuple[list, str]:
    """(argv, standard input) for one run."""
    python = sys.executable
    if tool == "cli":
        argv = [python, "-m", "tarnwel_master", "resolve", *reqs, "--index-url", index]
        return argv + ["--ignore-installed", "--cache-dir", str(cache), "-q", "--json"], ""
    if tool == "pip":
        argv = [python, "-m", "pip", "install", "--dry-run", "--ignore-installed", "--quiet"]
        argv += ["--report", "-", "--index-url", index, "--cache-dir", str(cache), *reqs]
        return argv, ""
    argv = [uv, "pip", "compile", "-", "--index-url", index, "--cache-dir", str(cache)]
    argv += ["--python", python, "--quiet", "--no-header", "--no-config"]
    return argv, "\n".join(reqs) + "\n"


def run_once(argv: list, stdin: str) -> tuple[float, float, str]:
    """(wall seconds, CPU seconds of the process tree, standard output)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        proc = subprocess.Popen(
            argv, stdin=subprocess.PIPE, stdout=out, stderr=err, env=clean_environment()
        )
        proc.stdin.write(stdin.encode())
        proc.stdin.close()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        text = out.read().decode(errors="replace")
        if proc.returncode not in (0, 1):
            raise RuntimeError(f"{argv[:4]} failed: {err.read().decode(errors='replace')[-2000:]}")
    return wall, usage.ru_utime + usage.ru_stime, text


def count_packages(tool: str, output: str) -> int | None:
    try:
        if tool == "cli":
            return len(json.loads(output)["packages"])
        if tool == "pip":
            return len(json.loads(output)["install"])
    except (ValueError, KeyError):
        return None
    return sum(1 for line in output.splitlines() if line and not line.startswith((" ", "#")))


def measure(tool, reqs, index, work, uv, repeat) -> dict:
    cold, warm = [], []
    count = None
    for _ in range(repeat):
        cache = Path(tempfile.mkdtemp(dir=work, prefix=f"{tool}-cold-"))
        argv, stdin = commands(tool, reqs, index, cache, uv)
        wall, cpu, output = run_once(argv, stdin)
        cold.append((wall, cpu))
        count = count_packages(tool, output)
        shutil.rmtree(cache, ignore_errors=True)
    cache = Path(tempfile.mkdtemp(dir=work, prefix=f"{tool}-warm-"))
    argv, stdin = commands(tool, reqs, index, cache, uv)
    run_once(argv, stdin)  # fills the cache
    for _ in range(repeat):
        wall, cpu, _ = run_once(argv, stdin)
        warm.append((wall, cpu))
    shutil.rmtree(cache, ignore_errors=True)

    def median(pairs, i):
        return statistics.median(p[i] for p in pairs)

    return {
        "packages": count,
        "cold_wall": median(cold, 0),
        "cold_cpu": median(cold, 1),
        "warm_wall": median(warm, 0),
        "warm_cpu": median(warm, 1),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sets", nargs="+", metavar="SET", help="NAME=REQ,REQ... or a file")
    parser.add_argument("--index-url", default="https://pypi.org/simple/")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--tools", default="cli,pip,uv")
    parser.add_argument("--uv", help="a uv executable (default: installed from PyPI)")
    parser.add_argument("--work", default=str(ROOT / "build" / "bench-cli"))
    parser.add_argument("--json", help="also write the measurements to this file")
    args = parser.parse_args()
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    tools = args.tools.split(",")
    uv = ensure_uv(work, args.uv) if "uv" in tools else ""
    results = {}
    print(f"index {args.index_url}, {args.repeat} runs each, medians, seconds", flush=True)
    header = "| set | tool | packages | cold wall | warm wall | cold CPU | warm CPU |"
    print(header + "\n|---|---|---:|---:|---:|---:|---:|", flush=True)
    for text in args.sets:
        name, reqs = parse_set(text)
        results[name] = {}
        for tool in tools:
            r = results[name][tool] = measure(tool, reqs, args.index_url, work, uv, args.repeat)
            print(
                f"| {name} | {tool} | {r['packages']} | {r['cold_wall']:.2f} | "
                f"{r['warm_wall']:.2f} | {r['cold_cpu']:.2f} | {r['warm_cpu']:.2f} |",
                flush=True,
            )
    if "cli" in tools:
        print("\nratios of the command line's times (lower is better)")
        print("| set | cold wall / uv | warm wall / uv | cold wall / pip | warm wall / pip |")
        print("|---|---:|---:|---:|---:|")
        for name, by_tool in results.items():
            cli = by_tool["cli"]

            def ratio(tool, key, cli=cli, by_tool=by_tool):
                other = by_tool.get(tool)
                return f"{cli[key] / other[key]:.2f}" if other and other[key] else "-"

            print(
                f"| {name} | {ratio('uv', 'cold_wall')} | {ratio('uv', 'warm_wall')} | "
                f"{ratio('pip', 'cold_wall')} | {ratio('pip', 'warm_wall')} |"
            )
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
