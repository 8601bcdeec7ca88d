"""Two builds of the module side by side: runs bench_callframe.py alternately under
two interpreters (say, two venvs with different builds installed) and prints each
row's best native time for both, so that drift on a loaded machine affects both.

    python bench/compare_builds.py BEFORE_PYTHON AFTER_PYTHON [--rounds N]
"""

from __future__ import annotations

import argparse
import subprocess
import sys
from pathlib import Path

BENCH = Path(__file__).with_name("bench_callframe.py")


def rows(python):
    out = subprocess.run([python, str(BENCH)], check=True, capture_output=True, text=True).stdout
    table = out.split("\n\n", 1)[0]
    for line in table.splitlines()[1:]:
        label, native_ns, python_ns, _ratio = line.rsplit(None, 3)
        yield label, float(native_ns), float(python_ns)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    best = {}
    for _ in range(args.rounds):
        for side in ("before", "after"):
            for label, native_ns, python_ns in rows(getattr(args, side)):
                entry = best.setdefault(label, {})
                old = entry.get(side, (float("inf"), float("inf")))
                entry[side] = (min(old[0], native_ns), min(old[1], python_ns))
    print(f"{'row':48} {'before ns':>10} {'after ns':>10} {'after/before':>13} {'ratio after':>12}")
    for label, entry in best.items():
        before, after = entry["before"][0], entry["after"][0]
        ratio = entry["after"][1] / after
        print(f"{label:48} {before:10.1f} {after:10.1f} {after / before:13.2f} {ratio:12.2f}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
