"""The release wheels: the extension installed beside a host package that is not this
project's, in a fresh venv of the interpreter it was built for; the host wheel (built
from the host's sdist) with its page scanner, installed with the extension; and the
sdist itself.  scripts/build-wheels runs these for each pair of wheels it builds."""

from __future__ import annotations

import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import textwrap
import zipfile
from email.parser import Parser
from pathlib import Path

import packaging
import pytest

EXTENSION_WHEEL = os.environ.get("TARNWEL_EXTENSION_WHEEL", "")
HOST_WHEEL = os.environ.get("TARNWEL_HOST_WHEEL", "")
HOST_SDIST = os.environ.get("TARNWEL_HOST_SDIST", "")
PYTHON = os.environ.get("TARNWEL_WHEEL_PYTHON", sys.executable)

pytestmark = pytest.mark.skipif(
    not EXTENSION_WHEEL, reason="set TARNWEL_EXTENSION_WHEEL (scripts/build-wheels does)"
)

MODULE = "tarnwel_master/business_layer/dependency_resolver"
SCANNER = "tarnwel_master/business_layer/packages/_page_scan"
needs_host_wheel = pytest.mark.skipif(
    not HOST_WHEEL, reason="set TARNWEL_HOST_WHEEL (scripts/build-wheels does)"
)

# A host application of its own: its own tarnwel_master package, a client over a
# graph held in the settings object, nothing from this project.
FOREIGN_HOST = {
    "tarnwel_master/__init__.py": 'OWNER = "foreign host"\n',
    "tarnwel_master/py.typed": "",
    "tarnwel_master/logging_config.py": """\
        import logging

        def get_logger(name):
            return logging.getLogger(name)

        def setup_logging_subprocess():
            pass
        """,
    "tarnwel_master/business_layer/__init__.py": "",
    "tarnwel_master/business_layer/packages/__init__.py": "",
    "tarnwel_master/business_layer/packages/package_index_client.py": """\
        class PackageIndexClient:
            def __init__(self, settings_manager):
                self.graph = settings_manager["graph"]

            async def get_versions(self, name):
                return sorted(self.graph.get(name, {}), reverse=True) or None

            async def get_dependencies(self, name, version):
                return [
                    {"name": n, "version_spec": s, "markers": None, "extras": []}
                    for n, s in self.graph[name][version]
                ]

            def check_specifier_in_dist(self, name, version_spec, extras):
                return None
        """,
}

RESOLVE = """\
import asyncio, json
import tarnwel_master
from tarnwel_master.business_layer import dependency_resolver as m

graph = {
    "app": {"1.0": [["lib", "==2.0"], ["tool", "==1.0"]]},
    "lib": {"1.0": [], "2.0": []},
    "tool": {"1.0": [["lib", "==1.0"]]},
}
resolver = m.DependencyResolver({"graph": graph})
result = asyncio.run(resolver.resolve([m.PackageSpec("app", "1.0")]))
print(json.dumps({
    "owner": tarnwel_master.OWNER,
    "module": m.__file__,
    "packaging": m.PACKAGING_AVAILABLE,
    "result": result.to_dict(),
}))
"""

TYPED_USE = """\
from tarnwel_master.business_layer.dependency_resolver import (
    DependencyResolver,
    PackageSpec,
    ResolutionResult,
)


async def plan(resolver: DependencyResolver) -> ResolutionResult:
    return await resolver.resolve([PackageSpec("app", "1.0")])
"""


# This project's own host around the extension, from its in-memory index, and its scanner
# reading a page as the host's Python reader does.
HOST_RESOLVE = """\
import asyncio, json, urllib.parse
from tarnwel_master.business_layer import dependency_resolver as m
from tarnwel_master.business_layer.packages import _page_scan, simple_pages

resolver = m.DependencyResolver(
    {"memory_index": {"app": {"1.0": ["lib==2.0"]}, "lib": {"1.0": [], "2.0": []}}}
)
result = asyncio.run(resolver.resolve([m.PackageSpec("app", "1.0")]))
url = "https://h/simple/lib/"
body = json.dumps({"meta": {"api-version": "1.0"}, "files": [
    {"filename": "lib-2.0-py3-none-any.whl", "url": "../../f/lib-2.0-py3-none-any.whl",
     "hashes": {"sha256": "ab"}, "requires-python": ">=3.8", "yanked": "broken"},
    {"filename": "lib-1.0.tar.gz", "url": "lib-1.0.tar.gz", "hashes": {}, "size": 7},
]}).encode()
scanned = _page_scan.scan(
    body, None, False, lambda u: urllib.parse.urljoin(url, u), lambda version, count: None
)
simple_pages.NATIVE_SCAN = False
print(json.dumps({
    "scanner": _page_scan.__file__,
    "order": [[p.spec.name, p.spec.version] for p in result.packages],
    "scanned": scanned,
    "python": simple_pages._json_entries(url, body, None, None),
}))
"""


def record_hash(data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode()


def write_wheel(path: Path, name: str, files: dict[str, str]) -> Path:
    dist_info = f"{name}-1.0.dist-info"
    contents = {k: textwrap.dedent(v).encode() for k, v in files.items()}
    contents[f"{dist_info}/METADATA"] = (
        f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n".encode()
    )
    contents[f"{dist_info}/WHEEL"] = (
        b"Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    )
    record = [f"{k},{record_hash(v)},{len(v)}" for k, v in contents.items()]
    contents[f"{dist_info}/RECORD"] = (
        "\n".join(record + [f"{dist_info}/RECORD,,"]) + "\n"
    ).encode()
    wheel = path / f"{name}-1.0-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        for member, data in contents.items():
            archive.writestr(member, data)
    return wheel


def run(*command: str | Path) -> str:
    done = subprocess.run(command, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@pytest.fixture
def venv(tmp_path: Path) -> Path:
    """A fresh venv of the wheel's interpreter with the foreign host and the extension."""
    host = write_wheel(tmp_path, "foreign_host", FOREIGN_HOST)
    run(PYTHON, "-m", "venv", "--without-pip", tmp_path / "venv")
    python = tmp_path / "venv" / "bin" / "python"
    run(sys.executable, "-m", "pip", "--python", python, "install", "--quiet", "--no-index",
        "--no-deps", host, EXTENSION_WHEEL)  # fmt: skip
    return python


def site_packages(python: Path) -> Path:
    return Path(run(python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))").strip())


def test_extension_wheel_holds_the_module_and_its_stub_only() -> None:
    version = run(PYTHON, "-c", "import sys; print('%d%d' % sys.version_info[:2])").strip()
    name = Path(EXTENSION_WHEEL).name
    assert re.fullmatch(rf"\S+-cp{version}-cp{version}-\S*manylinux_2_17_x86_64\S*\.whl", name)
    with zipfile.ZipFile(EXTENSION_WHEEL) as archive:
        files = [n for n in archive.namelist() if ".dist-info/" not in n and n[-1] != "/"]
    assert sorted(files) == [
        f"{MODULE}.cpython-{version}-x86_64-linux-gnu.so",
        f"{MODULE}.pyi",
    ]


@pytest.mark.parametrize(
    ("wheel", "entry"),
    [
        (EXTENSION_WHEEL, "PyInit_dependency_resolver"),
        pytest.param(HOST_WHEEL, "PyInit__page_scan", marks=needs_host_wheel),
    ],
    ids=["extension", "host"],
)
def test_native_library_carries_its_cxx_runtime_and_exports_only_its_entry(
    wheel: str, entry: str, tmp_path: Path
) -> None:
    elffile = pytest.importorskip("elftools.elf.elffile")
    with zipfile.ZipFile(wheel) as archive:
        [member] = [n for n in archive.namelist() if n.endswith(".so")]
        library = Path(archive.extract(member, tmp_path))
    with library.open("rb") as stream:
        elf = elffile.ELFFile(stream)
        dynamic = elf.get_section_by_name(".dynamic")
        needed = {tag.needed for tag in dynamic.iter_tags() if tag.entry.d_tag == "DT_NEEDED"}
        exported = {
            symbol.name
            for symbol in elf.get_section_by_name(".dynsym").iter_symbols()
            if symbol["st_shndx"] != "SHN_UNDEF" and symbol["st_info"]["bind"] != "STB_LOCAL"
        }
    assert not [n for n in needed if "c++" in n or "gcc_s" in n], needed
    assert exported == {entry}


def test_extension_installs_beside_a_foreign_host_and_resolves(venv: Path) -> None:
    out = json.loads(run(venv, "-c", RESOLVE))
    assert out["owner"] == "foreign host"
    assert Path(out["module"]).parent == site_packages(venv) / "tarnwel_master" / "business_layer"
    # packaging is optional: the wheel needs nothing but the host.
    assert out["packaging"] is False
    result = out["result"]
    assert result["success"] is True
    order = [(p["spec"]["name"], p["spec"]["version"], p["is_direct"]) for p in result["packages"]]
    assert order == [("app", "1.0", True), ("lib", "2.0", False), ("tool", "1.0", False)]
    [conflict] = result["conflicts"]
    assert (conflict["package"], conflict["existing_version"], conflict["requested_version"]) == (
        "lib",
        "2.0",
        "1.0",
    )


def test_uninstalling_the_extension_leaves_the_host_whole(venv: Path) -> None:
    run(sys.executable, "-m", "pip", "--python", venv, "uninstall", "--quiet", "--yes",
        "tarnwel-master-dependency-resolver")  # fmt: skip
    layer = site_packages(venv) / "tarnwel_master" / "business_layer"
    assert sorted(p.name for p in layer.iterdir() if p.name != "__pycache__") == [
        "__init__.py",
        "packages",
    ]
    run(venv, "-c", "import tarnwel_master.business_layer.packages.package_index_client")


def test_host_with_py_typed_gets_the_stub(venv: Path, tmp_path: Path) -> None:
    program = tmp_path / "typed_use.py"
    program.write_text(TYPED_USE)
    run(sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--python-executable",
        venv, program)  # fmt: skip


@needs_host_wheel
def test_host_wheel_holds_its_scanner_depends_on_the_extension_and_leaves_it_out() -> None:
    version = run(PYTHON, "-c", "import sys; print('%d%d' % sys.version_info[:2])").strip()
    assert re.fullmatch(
        rf"tarnwel_master-\S+-cp{version}-cp{version}-\S*manylinux_2_17_x86_64\S*\.whl",
        Path(HOST_WHEEL).name,
    )
    with zipfile.ZipFile(HOST_WHEEL) as archive:
        names = archive.namelist()
        [metadata] = [n for n in names if n.endswith(".dist-info/METADATA")]
        fields = Parser().parsestr(archive.read(metadata).decode())
        [entry_points] = [n for n in names if n.endswith(".dist-info/entry_points.txt")]
        scripts = archive.read(entry_points).decode()
    assert "tarnwel-master-dependency-resolver==0.1.0" in fields.get_all("Requires-Dist")
    assert fields["License-Expression"] == "MIT"
    assert "tarnwel_master = tarnwel_master.cli.main:console_main" in scripts
    assert "tarnwel_master/py.typed" in names
    assert "tarnwel_master/business_layer/__init__.py" in names
    # Besides the package's Python files: the scanner and its stub, nothing of the extension.
    package = [n for n in names if ".dist-info/" not in n and not n.endswith((".py", "/"))]
    assert sorted(package) == [
        f"{SCANNER}.cpython-{version}-x86_64-linux-gnu.so",
        f"{SCANNER}.pyi",
        "tarnwel_master/py.typed",
    ]
    assert not [n for n in names if "dependency_resolver" in n]


@pytest.mark.skipif(not HOST_SDIST, reason="set TARNWEL_HOST_SDIST (scripts/build-wheels does)")
def test_host_sdist_holds_the_scanner_sources_and_no_build_output() -> None:
    with tarfile.open(HOST_SDIST) as archive:
        names = {n.partition("/")[2] for n in archive.getnames()}
    assert {
        "pyproject.toml",
        "CMakeLists.txt",
        "native/exports.map",
        "native/page_scan.cpp",
        "tarnwel_master/business_layer/packages/_page_scan.pyi",
        "tarnwel_master/py.typed",
    } <= names
    assert not [n for n in names if n.endswith(".so") or "dependency_resolver" in n]


@needs_host_wheel
def test_host_wheel_installs_with_the_extension_resolves_and_scans(tmp_path: Path) -> None:
    run(PYTHON, "-m", "venv", "--without-pip", tmp_path / "venv")
    python = tmp_path / "venv" / "bin" / "python"
    run(sys.executable, "-m", "pip", "--python", python, "install", "--quiet", "--no-index",
        "--no-deps", HOST_WHEEL, EXTENSION_WHEEL)  # fmt: skip
    # The page path needs packaging (pure Python): the runner's own copy, not the network.
    shutil.copytree(Path(packaging.__file__).parent, site_packages(python) / "packaging")
    out = json.loads(run(python, "-c", HOST_RESOLVE))
    packages = site_packages(python) / "tarnwel_master" / "business_layer" / "packages"
    assert Path(out["scanner"]).parent == packages
    assert out["order"] == [["app", "1.0"], ["lib", "2.0"]]
    assert len(out["scanned"]) == 2
    assert out["scanned"] == out["python"]


@pytest.mark.parametrize("wheel", [EXTENSION_WHEEL, HOST_WHEEL], ids=["extension", "host"])
def test_each_wheel_describes_itself(wheel: str) -> None:
    # Each distribution has its own short long description, not the repository's README.
    with zipfile.ZipFile(wheel) as archive:
        [metadata] = [n for n in archive.namelist() if n.endswith(".dist-info/METADATA")]
        fields = Parser().parsestr(archive.read(metadata).decode())
    assert fields["Description-Content-Type"] == "text/markdown"
    assert fields.get_payload().lstrip().splitlines()[0] == f"# {fields['Name']}"
