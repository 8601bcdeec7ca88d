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
untimed run; "refresh" runs are warm runs told to revalidate every cached page
(``--refresh`` for the command line and uv; pip has no such switch).  Wall and CPU (user
+ system of the process and its children) times are medians over ``--repeat`` runs.

Requests and bytes come from one further, untimed run of each kind, made through a
counting CONNECT proxy on the loopback (``HTTPS_PROXY``): bytes are what crossed the
tunnels in both directions, TLS included.  The proxy cannot see inside TLS, so requests
are counted by each tool itself: the command line's through a ``sitecustomize`` that
counts its transport's requests, pip's from its ``--log`` file, uv's from its debug log.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from peer_tools import clean_environment, tools_venv

ROOT = Path(__file__).resolve().parent.parent


def parse_set(text: str) -> tuple[str, list[str]]:
    if "=" in text.split(",", 1)[0] and not os.path.exists(text):
        name, _, reqs = text.partition("=")
        return name, [r.strip() for r in reqs.split(",") if r.strip()]
    path = Path(text)
    lines = [line.split("#", 1)[0].strip() for line in path.read_text().splitlines()]
    return path.stem, [line for line in lines if line]


def ensure_uv(work: Path, given: str | None) -> str:
    if given:
        return given
    return str(tools_venv(work / "uv-venv") / "bin" / "uv")


def commands(
    tool: str, reqs: list[str], index: str, cache: Path, uv: str, refresh: bool = False
) -> tuple[list, str] | None:
    """(argv, standard input) for one run; None for a refresh run the tool cannot make."""
    python = sys.executable
    if tool == "cli":
        argv = [python, "-m", "tarnwel_master", "resolve", *reqs, "--index-url", index]
        argv += ["--ignore-installed", "--cache-dir", str(cache), "-q", "--json"]
        return argv + ["--refresh"] * refresh, ""
    if tool == "pip":
        if refresh:
            return None
        argv = [python, "-m", "pip", "install", "--dry-run", "--ignore-installed", "--quiet"]
        argv += ["--report", "-", "--index-url", index, "--cache-dir", str(cache), *reqs]
        return argv, ""
    argv = [uv, "pip", "compile", "-", "--index-url", index, "--cache-dir", str(cache)]
    argv += ["--python", python, "--quiet", "--no-header", "--no-config"]
    return argv + ["--refresh"] * refresh, "\n".join(reqs) + "\n"


class CountingProxy:
    """A CONNECT proxy on the loopback that counts the bytes through its tunnels."""

    def __init__(self) -> None:
        self.bytes = 0
        self.tunnels = 0
        self._ready = threading.Event()
        self._loop = asyncio.new_event_loop()
        threading.Thread(target=self._serve, daemon=True).start()
        self._ready.wait()

    def _serve(self) -> None:
        asyncio.set_event_loop(self._loop)
        server = self._loop.run_until_complete(asyncio.start_server(self._client, "127.0.0.1", 0))
        self.port = server.sockets[0].getsockname()[1]
        self._ready.set()
        self._loop.run_forever()

    async def _pipe(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while data := await reader.read(1 << 16):
                self.bytes += len(data)
                writer.write(data)
                await writer.drain()
        except OSError:
            pass
        finally:
            writer.close()

    async def _client(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        head = await reader.readuntil(b"\r\n\r\n")
        method, target = head.split(b" ", 2)[:2]
        host, _, port = target.decode().rpartition(":")
        if method != b"CONNECT" or port != "443":
            writer.write(b"HTTP/1.1 405 Method Not Allowed\r\n\r\n")
            writer.close()
            return
        upstream_reader, upstream_writer = await asyncio.open_connection(host, 443)
        self.tunnels += 1
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await asyncio.gather(
            self._pipe(reader, upstream_writer), self._pipe(upstream_reader, writer)
        )

    def take(self) -> int:
        """The bytes counted since the last call."""
        count, self.bytes = self.bytes, 0
        return count


# Imported first by the command line's counting runs: its transport's requests, counted.
COUNTING_SITE = """
import atexit, os
from tarnwel_master.business_layer.packages.http_transport import HttpTransport
_count = [0]
_get = HttpTransport.get
def _counted(self, *args, **kwargs):
    _count[0] += 1
    return _get(self, *args, **kwargs)
HttpTransport.get = _counted
atexit.register(lambda: open(os.environ["BENCH_REQUESTS_FILE"], "w").write(str(_count[0])))
"""


def count_requests(
    tool: str, argv: list, stdin: str, work: Path, proxy: CountingProxy
) -> tuple[int, int]:
    """(requests, bytes through the proxy) of one run."""
    scratch = Path(tempfile.mkdtemp(dir=work, prefix="count-"))
    env = {"HTTPS_PROXY": f"http://127.0.0.1:{proxy.port}", "NO_PROXY": ""}
    log = scratch / "log"
    if tool == "cli":
        (scratch / "sitecustomize.py").write_text(COUNTING_SITE)
        env["PYTHONPATH"] = str(scratch)
        env["BENCH_REQUESTS_FILE"] = str(log)
    elif tool == "pip":
        argv = [*argv[:3], "--log", str(log), *argv[3:]]
    else:
        env["RUST_LOG"] = "uv_client=debug"
    proxy.take()
    *_, output, errors = run_once(argv, stdin, env)
    sent = proxy.take()
    if tool == "cli":
        requests = int(log.read_text())
    elif tool == "pip":
        requests = len(re.findall(r'"(?:GET|HEAD) \S+ HTTP/1\.1" \d{3}', log.read_text()))
    else:
        requests = len(re.findall(r"Sending (?:fresh |revalidation )?\S+ request", errors))
        requests += len(re.findall(r"range request", errors, re.IGNORECASE))
    shutil.rmtree(scratch, ignore_errors=True)
    return requests, sent


def run_once(argv: list, stdin: str, extra_env: dict | None = None) -> tuple:
    """(wall seconds, CPU seconds of the process tree, standard output, standard error)."""
    env = clean_environment() | (extra_env or {})
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=out, stderr=err, env=env)
        proc.stdin.write(stdin.encode())
        proc.stdin.close()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        text = out.read().decode(errors="replace")
        errors = err.read().decode(errors="replace")
        if proc.returncode not in (0, 1):
            raise RuntimeError(f"{argv[:4]} failed: {errors[-2000:]}")
    return wall, usage.ru_utime + usage.ru_stime, text, errors


def count_packages(tool: str, output: str) -> int | None:
    try:
        if tool == "cli":
            return len(json.loads(output)["packages"])
        if tool == "pip":
            return len(json.loads(output)["install"])
    except (ValueError, KeyError):
        return None
    return sum(1 for line in output.splitlines() if line and not line.startswith((" ", "#")))


KINDS = ("cold", "warm", "refresh")


def measure(tool, reqs, index, work, uv, repeat, proxy) -> dict:
    """Medians of each kind of run, and one counted run of each."""
    runs: dict[str, list] = {kind: [] for kind in KINDS}
    counts: dict[str, tuple] = {}
    count = None
    for _ in range(repeat + 1):  # the last one is counted, not timed
        cache = Path(tempfile.mkdtemp(dir=work, prefix=f"{tool}-cold-"))
        argv, stdin = commands(tool, reqs, index, cache, uv)
        if len(runs["cold"]) < repeat:
            wall, cpu, output, _ = run_once(argv, stdin)
            runs["cold"].append((wall, cpu))
            count = count_packages(tool, output)
        else:
            counts["cold"] = count_requests(tool, argv, stdin, work, proxy)
        shutil.rmtree(cache, ignore_errors=True)
    cache = Path(tempfile.mkdtemp(dir=work, prefix=f"{tool}-warm-"))
    argv, stdin = commands(tool, reqs, index, cache, uv)
    run_once(argv, stdin)  # fills the cache
    for kind in ("warm", "refresh"):
        command = commands(tool, reqs, index, cache, uv, refresh=kind == "refresh")
        if command is None:
            continue
        for _ in range(repeat):
            wall, cpu, _, _ = run_once(*command)
            runs[kind].append((wall, cpu))
        counts[kind] = count_requests(tool, *command, work, proxy)
    shutil.rmtree(cache, ignore_errors=True)

    result: dict = {"packages": count}
    for kind, pairs in runs.items():
        if pairs:
            result[f"{kind}_wall"] = statistics.median(p[0] for p in pairs)
            result[f"{kind}_cpu"] = statistics.median(p[1] for p in pairs)
        if kind in counts:
            result[f"{kind}_requests"], result[f"{kind}_bytes"] = counts[kind]
    return result


def cell(result: dict, key: str, form: str = ".2f") -> str:
    return format(result[key], form) if key in result else "-"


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
    proxy = CountingProxy()
    results = {}
    print(f"index {args.index_url}, {args.repeat} runs each, medians, seconds", flush=True)
    columns = [f"{kind} {what}" for what in ("wall", "CPU") for kind in KINDS]
    columns += [f"{kind} {what}" for kind in KINDS for what in ("requests", "MB")]
    print(f"| set | tool | packages | {' | '.join(columns)} |", flush=True)
    print("|---|---|" + "---:|" * (len(columns) + 1), flush=True)
    for text in args.sets:
        name, reqs = parse_set(text)
        results[name] = {}
        for tool in tools:
            r = results[name][tool] = measure(
                tool, reqs, args.index_url, work, uv, args.repeat, proxy
            )
            cells = [cell(r, f"{kind}_{what}") for what in ("wall", "cpu") for kind in KINDS]
            for kind in KINDS:
                cells.append(cell(r, f"{kind}_requests", "d"))
                megabytes = {"mb": r[f"{kind}_bytes"] / 1e6} if f"{kind}_bytes" in r else {}
                cells.append(cell(megabytes, "mb", ".1f"))
            print(f"| {name} | {tool} | {r['packages']} | {' | '.join(cells)} |", flush=True)
    if "cli" in tools:
        keys = [f"{kind}_{what}" for what in ("wall", "cpu") for kind in KINDS]
        print("\nratios of the command line's medians (lower is better)")
        heads = [f"{key.replace('_', ' ')} / {tool}" for tool in ("uv", "pip") for key in keys]
        print(f"| set | {' | '.join(heads)} |")
        print("|---|" + "---:|" * len(heads))
        for name, by_tool in results.items():
            cli = by_tool["cli"]
            cells = []
            for tool in ("uv", "pip"):
                other = by_tool.get(tool, {})
                for key in keys:
                    known = key in cli and other.get(key)
                    cells.append(f"{cli[key] / other[key]:.2f}" if known else "-")
            print(f"| {name} | {' | '.join(cells)} |")
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
