"""The version engine built by itself as a test-only extension module."""

from __future__ import annotations

import hashlib
import importlib.util
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
ENGINE = ["ascii_text.cpp", "version.cpp", "specifier.cpp", "rules.cpp"]


def build_probe() -> Path:
    sources = [Path(__file__).with_name("versions_probe.cpp")] + [
        ROOT / "native" / "versions" / name for name in ENGINE
    ]
    headers = list((ROOT / "native" / "versions").glob("*.hpp"))
    tag = sysconfig.get_config_var("EXT_SUFFIX")
    # TARNWEL_PROBE_FLAGS: extra compiler flags, e.g. the sanitizers'.
    flags = os.environ.get("TARNWEL_PROBE_FLAGS", "-O1").split()
    key = hashlib.sha256(" ".join([sys.executable, *flags]).encode()).hexdigest()[:12]
    out_dir = ROOT / "build" / f"versions-probe-{key}"
    target = out_dir / f"_versions_probe{tag}"
    newest = max(p.stat().st_mtime for p in sources + headers)
    if not target.exists() or target.stat().st_mtime < newest:
        out_dir.mkdir(parents=True, exist_ok=True)
        compiler = os.environ.get("CXX", "c++")
        command = [
            compiler,
            "-std=c++20",
            *flags,
            "-Wall",
            "-Wextra",
            "-Werror",
            "-shared",
            "-fPIC",
            f"-I{sysconfig.get_paths()['include']}",
            f"-I{ROOT / 'native'}",
            *map(str, sources),
            "-o",
            str(target) + ".tmp",
        ]
        subprocess.run(command, check=True)
        os.replace(str(target) + ".tmp", target)
    return target


@pytest.fixture(scope="session")
def probe():
    path = build_probe()
    spec = importlib.util.spec_from_file_location("_versions_probe", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
