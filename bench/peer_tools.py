"""What the benchmarks share to run pip and uv beside the command line."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path


def clean_environment() -> dict[str, str]:
    """No pip or uv configuration of this machine: every tool sees only --index-url."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "UV_"))}
    env["PIP_CONFIG_FILE"] = os.devnull
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env["UV_NO_CONFIG"] = "1"
    return env


def tools_venv(path: Path) -> Path:
    """A venv at ``path`` with current uv and pip from the index, made once."""
    if not (path / "bin" / "uv").exists():
        subprocess.run([sys.executable, "-m", "venv", str(path)], check=True)
        subprocess.run(
            [str(path / "bin" / "python"), "-m", "pip", "install", "--quiet", "uv", "pip"],
            check=True,
            env=clean_environment(),
        )
    return path
