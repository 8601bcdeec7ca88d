"""Module start-up, each case in a fresh interpreter: the namespace it builds, the
optional `packaging` support, failures, re-import and reload, the exported symbols."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from module_support import MODULE, dr, run_python

MODULE_DOC = (
    "\n"
    "Dependency Resolver - Resolves package dependencies from configured indexes.\n"
    "\n"
    "This module provides:\n"
    "- Dependency tree building from package metadata\n"
    "- Version compatibility resolution\n"
    "- Conflict detection with first-wins strategy\n"
    "- Ordered installation list generation\n"
)

CLASS_DOC = "\n".join(
    [
        "",
        "    Resolves package dependencies using configured package indexes.",
        "    ",
        "    Uses a first-wins strategy for conflict resolution:",
        "    - The first version encountered for a package is kept",
        "    - Later conflicting versions generate warnings but are skipped",
        "    ",
        "    **Limitations:**",
        "    - Only handles exact version specifications (==) for dependencies",
        "    - Dependencies with version ranges (>=, <=, ~=, etc.) are currently skipped",
        "    - This is acceptable for Phase 2 usage with --no-deps installation",
        "    - Future versions should implement proper version range resolution",
        "    ",
        "    **Requirements:**",
        "    - Requires aiohttp for API access",
        "    - Will return errors if aiohttp is not available",
        "    ",
    ]
)

IMPORT_ATTRIBUTES = ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"]
STATEMENT_NAMES = [
    "__builtins__",
    "asyncio",
    "logging",
    "re",
    "dataclass",
    "field",
    "List",
    "Dict",
    "Set",
    "Optional",
    "Tuple",
    "PackageIndexClient",
    "SpecifierSet",
    "InvalidSpecifier",
    "Version",
    "InvalidVersion",
    "PACKAGING_AVAILABLE",
    "setup_logging_subprocess",
    "get_logger",
    "logger",
    "PackageSpec",
    "ResolvedPackage",
    "ResolutionResult",
    "DependencyResolver",
    "__test__",
]
METHODS = [
    "__init__",
    "resolve",
    "get_package_dependencies",
    "_resolve_best_version",
    "_get_latest_version",
    "_get_all_versions",
    "_normalize_name",
]

# Meta-path finder that fails chosen imports; installed before the module's first
# import, with any earlier copies of those modules dropped from sys.modules.
PRELUDE = """
import importlib, json, sys, traceback, types

class Block:
    def __init__(self, error, *names):
        self.error, self.names = error, names
    def find_spec(self, fullname, path=None, target=None):
        if any(fullname == n or fullname.startswith(n + ".") for n in self.names):
            raise self.error(f"blocked {fullname}")
        return None

def block(error, *names):
    for key in list(sys.modules):
        if any(key == n or key.startswith(n + ".") for n in names):
            del sys.modules[key]
    sys.meta_path.insert(0, Block(error, *names))

def stub(name, **attrs):
    module = types.ModuleType(name)
    vars(module).update(attrs)
    sys.modules[name] = module
    return module

def report(**values):
    print(json.dumps(values))

MODULE = "tarnwel_master.business_layer.dependency_resolver"
"""


def child(code, setup=""):
    """Runs PRELUDE, setup and code in a fresh interpreter; returns what it report()ed."""
    proc = run_python("\n".join([PRELUDE, setup, textwrap.dedent(code)]))
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_module_namespace_and_values():
    got = child(
        """
        import builtins, asyncio, logging, re, dataclasses, typing
        import packaging.specifiers as ps, packaging.version as pv
        from tarnwel_master import logging_config
        from tarnwel_master.business_layer.packages import package_index_client
        m = importlib.import_module(MODULE)
        expected = {
            "__builtins__": builtins, "asyncio": asyncio, "logging": logging, "re": re,
            "dataclass": dataclasses.dataclass, "field": dataclasses.field,
            "List": typing.List, "Dict": typing.Dict, "Set": typing.Set,
            "Optional": typing.Optional, "Tuple": typing.Tuple,
            "PackageIndexClient": package_index_client.PackageIndexClient,
            "SpecifierSet": ps.SpecifierSet, "InvalidSpecifier": ps.InvalidSpecifier,
            "Version": pv.Version, "InvalidVersion": pv.InvalidVersion,
            "PACKAGING_AVAILABLE": True,
            "setup_logging_subprocess": logging_config.setup_logging_subprocess,
            "get_logger": logging_config.get_logger,
            "logger": logging.getLogger(MODULE),
        }
        report(
            names=list(vars(m)),
            doc=m.__doc__,
            same=[k for k, v in expected.items() if vars(m)[k] is v],
            test=repr(m.__test__),
            package=m.__package__,
            file_is_so=m.__file__.endswith(".so"),
            classes=[type(getattr(m, k)).__name__ for k in
                     ("PackageSpec", "ResolvedPackage", "ResolutionResult", "DependencyResolver")],
        )
        """
    )
    assert got["names"] == IMPORT_ATTRIBUTES + STATEMENT_NAMES
    assert got["doc"] == MODULE_DOC
    assert got["same"] == STATEMENT_NAMES[: STATEMENT_NAMES.index("logger") + 1]
    assert got["test"] == "{}"
    assert got["package"] == "tarnwel_master.business_layer"
    assert got["file_is_so"]
    assert got["classes"] == ["type"] * 4


def test_import_is_silent():
    """No warning (all are errors here) and no log record at start-up."""
    proc = run_python(
        f"""
        import logging
        records = []
        handler = logging.Handler()
        handler.emit = records.append
        logging.getLogger().addHandler(handler)
        logging.getLogger().setLevel(logging.DEBUG)
        import {MODULE}
        print(len([r for r in records if r.name == "{MODULE}"]))
        """,
        "-W",
        "error",
    )
    assert proc.stdout.split() == ["0"]
    assert proc.stderr == ""


def test_resolver_class_object():
    cls = dr.DependencyResolver
    assert type(cls) is type and cls.__bases__ == (object,)
    assert cls.__module__ == MODULE and cls.__qualname__ == cls.__name__ == "DependencyResolver"
    assert cls.__doc__ == CLASS_DOC
    # The class statement's namespace, as `type` leaves it.
    reference = type(
        "DependencyResolver",
        (),
        {"__module__": MODULE, "__qualname__": "DependencyResolver", "__doc__": CLASS_DOC}
        | {name: vars(cls)[name] for name in METHODS},
    )
    assert list(vars(cls)) == list(vars(reference))
    assert [k for k in vars(cls) if not k.startswith("__") or k == "__init__"] == METHODS


PACKAGING_CASES = [
    pytest.param(
        'block(ModuleNotFoundError, "packaging")',
        id="packaging-missing",
    ),
    pytest.param(
        'stub("packaging.specifiers", SpecifierSet=1, InvalidSpecifier=2)\n'
        'block(ImportError, "packaging.version")',
        id="version-module-fails",
    ),
    pytest.param(
        'stub("packaging.specifiers", SpecifierSet=1, InvalidSpecifier=2)\n'
        'stub("packaging.version", Version=3)',
        id="no-InvalidVersion",
    ),
]


@pytest.mark.parametrize("setup", PACKAGING_CASES)
def test_packaging_import_error_falls_back(setup):
    got = child(
        """
        m = importlib.import_module(MODULE)
        report(names=list(vars(m)),
               values=[m.SpecifierSet, m.InvalidSpecifier, m.Version, m.InvalidVersion],
               available=m.PACKAGING_AVAILABLE)
        """,
        setup,
    )
    assert got == {
        "names": IMPORT_ATTRIBUTES + STATEMENT_NAMES,
        "values": [None, None, None, None],
        "available": False,
    }


# A failing statement fails the import with its own exception and one entry naming
# the module's initialisation.
FAILURE_CASES = [
    pytest.param(
        'block(ValueError, "packaging.specifiers")',
        "ValueError",
        "blocked packaging.specifiers",
        id="packaging-non-import-error",
    ),
    pytest.param(
        'block(ModuleNotFoundError, "tarnwel_master.business_layer.packages")',
        "ModuleNotFoundError",
        "blocked tarnwel_master.business_layer.packages",
        id="index-client-missing",
    ),
    pytest.param(
        'block(ModuleNotFoundError, "tarnwel_master.logging_config")',
        "ModuleNotFoundError",
        "blocked tarnwel_master.logging_config",
        id="logging-config-missing",
    ),
    pytest.param(
        'stub("tarnwel_master.business_layer.packages.package_index_client")',
        "ImportError",
        "cannot import name PackageIndexClient",
        id="index-client-lacks-name",
    ),
    pytest.param(
        "import tarnwel_master.business_layer.packages.package_index_client\n"
        'stub("tarnwel_master.logging_config", setup_logging_subprocess=None)',
        "ImportError",
        "cannot import name get_logger",
        id="logging-config-lacks-get-logger",
    ),
    pytest.param(
        "import tarnwel_master.logging_config as lc\n"
        "real = lc.get_logger\n"
        "def get_logger(name):\n"
        "    if name == MODULE: raise KeyError(name)\n"
        "    return real(name)\n"
        "lc.get_logger = get_logger",
        "KeyError",
        repr(MODULE),
        id="get-logger-raises",
    ),
]


@pytest.mark.parametrize(("setup", "error", "message"), FAILURE_CASES)
def test_failing_statement_fails_import(setup, error, message):
    got = child(
        """
        try:
            importlib.import_module(MODULE)
        except BaseException as exc:
            names = [entry.name for entry in traceback.extract_tb(exc.__traceback__)]
            report(error=type(exc).__name__, message=str(exc), names=names,
                   recorded=MODULE in sys.modules)
        """,
        setup,
    )
    assert (got["error"], got["message"]) == (error, message)
    assert got["names"].count(f"init {MODULE}") == 1
    assert not got["recorded"]


def test_failed_execution_runs_every_statement_again():
    got = child(
        """
        import tarnwel_master.logging_config as lc
        seen = []
        real = lc.get_logger
        def get_logger(name):
            if name != MODULE:
                return real(name)
            seen.append(sys.modules[MODULE])
            if len(seen) == 1:
                raise RuntimeError("first attempt")
            return real(name)
        lc.get_logger = get_logger
        try:
            importlib.import_module(MODULE)
        except RuntimeError:
            pass
        m = importlib.import_module(MODULE)
        failed = seen[0]
        report(
            calls=len(seen),
            fresh=failed is not m and seen[1] is m,
            abandoned=sorted(k for k in ("PACKAGING_AVAILABLE", "logger", "DependencyResolver")
                             if k in vars(failed)),
            complete="__test__" in vars(m),
            logger_is_real=m.logger is real(MODULE),
            # the new module's methods see the new namespace
            globals_ok=m.DependencyResolver.resolve.__globals__ is vars(m),
        )
        """
    )
    assert got == {
        "calls": 2,
        "fresh": True,
        "abandoned": ["PACKAGING_AVAILABLE"],
        "complete": True,
        "logger_is_real": True,
        "globals_ok": True,
    }


def test_reimport_and_reload_reuse_the_module():
    got = child(
        """
        import tarnwel_master.logging_config as lc
        calls = []
        real = lc.get_logger
        def get_logger(name):
            calls.append(name)
            return real(name)
        lc.get_logger = get_logger
        m = importlib.import_module(MODULE)
        marker, test_dict, cls = object(), m.__test__, m.DependencyResolver
        m.re = marker
        m.extra = 1
        m.__doc__ = "rebound"
        del sys.modules[MODULE]
        again = importlib.import_module(MODULE)
        reloaded = importlib.reload(again)
        report(
            calls=calls,
            same=again is m and reloaded is m and sys.modules[MODULE] is m,
            kept=m.re is marker and m.extra == 1 and m.__test__ is test_dict
                 and m.DependencyResolver is cls and m.__doc__ == "rebound",
        )
        """
    )
    assert got["calls"].count(MODULE) == 1
    assert {k: got[k] for k in ("same", "kept")} == {"same": True, "kept": True}


def test_create_step_copies_the_spec():
    got = child(
        """
        import _imp, importlib.util
        real = importlib.util.find_spec(MODULE)

        class Spec:  # no `parent`: skipped
            name, origin, loader = MODULE, real.origin, real.loader
            submodule_search_locations = ["somewhere"]

        class Broken(Spec):
            @property
            def parent(self):
                raise RuntimeError("parent")

        m = _imp.create_dynamic(Spec())
        try:
            _imp.create_dynamic(Broken())
            broken = "created"
        except RuntimeError as exc:
            broken = str(exc)
        report(path=m.__path__, file=m.__file__ == real.origin, loader=m.__loader__ is real.loader,
               package=m.__package__, executed="DependencyResolver" in vars(m), broken=broken)
        """
    )
    assert got == {
        "path": ["somewhere"],
        "file": True,
        "loader": True,
        "package": None,
        "executed": False,
        "broken": "parent",
    }


def test_second_interpreter_is_refused():
    pytest.importorskip("_testcapi", reason="subinterpreters are started through _testcapi")
    got = child(
        """
        import _testcapi, os, tempfile
        m = importlib.import_module(MODULE)
        out = tempfile.mktemp()
        status = _testcapi.run_in_subinterp("\\n".join([
            "try:",
            f"    import {MODULE}",
            "    answer = 'imported'",
            "except ImportError as exc:",
            "    answer = type(exc).__name__ + ': ' + str(exc)",
            f"open({out!r}, 'w').write(answer)",
        ]))
        report(status=status, answer=open(out).read())
        os.unlink(out)
        """
    )
    assert got == {
        "status": 0,
        "answer": "ImportError: Interpreter change detected - this module can only be "
        "loaded into one interpreter per process.",
    }


COMPILED = f"{sys.version_info.major}.{sys.version_info.minor}"
REPORTED = f"{sys.version_info.major}.{sys.version_info.minor + 1}"


@pytest.fixture(scope="module")
def version_shim(tmp_path_factory):
    """A preloadable library whose Py_GetVersion reports the next minor version."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler for the version shim")
    directory = tmp_path_factory.mktemp("shim")
    source = directory / "shim.c"
    source.write_text(f'const char *Py_GetVersion(void) {{ return "{REPORTED}.4 (shim)"; }}\n')
    library = directory / "shim.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", library, source], check=True)
    # An interpreter linked with libpython statically (Debian's) resolves its own
    # Py_GetVersion before any preloaded one: there the shim cannot take effect.
    preload = [p for p in os.environ.get("LD_PRELOAD", "").split(":") if p]
    probe = subprocess.run(
        [
            sys.executable,
            "-c",
            "import ctypes; f = ctypes.pythonapi.Py_GetVersion; "
            "f.restype = ctypes.c_char_p; print(f().decode())",
        ],
        env={**os.environ, "LD_PRELOAD": ":".join([*preload, str(library)])},
        capture_output=True,
        text=True,
        check=True,
    )
    if not probe.stdout.startswith(f"{REPORTED}.4 (shim)"):
        pytest.skip("this interpreter's Py_GetVersion cannot be interposed")
    return library


VERSION_WARNING = (
    f"compile time Python version {COMPILED} of module '{MODULE}' does not match runtime "
    f"version {REPORTED}"
)


@pytest.mark.parametrize("as_error", [False, True], ids=["warns", "warning-as-error"])
def test_runtime_version_mismatch_warns(version_shim, monkeypatch, as_error):
    # after any runtime already preloaded (a sanitizer build needs its own first)
    preload = [p for p in os.environ.get("LD_PRELOAD", "").split(":") if p]
    monkeypatch.setenv("LD_PRELOAD", ":".join([*preload, str(version_shim)]))
    got = child(
        f"""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("error" if {as_error} else "always", RuntimeWarning)
            try:
                m = importlib.import_module(MODULE)
                outcome = "imported" if "__test__" in vars(m) else "incomplete"
            except RuntimeWarning as exc:
                outcome = "RuntimeWarning: " + str(exc)
        report(outcome=outcome,
               caught=[(w.category.__name__, str(w.message)) for w in caught])
        """
    )
    if as_error:
        assert got == {"outcome": f"RuntimeWarning: {VERSION_WARNING}", "caught": []}
    else:
        assert got == {"outcome": "imported", "caught": [["RuntimeWarning", VERSION_WARNING]]}


def test_library_exports_only_the_entry_point():
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    library = Path(dr.__file__)
    out = subprocess.run(
        ["nm", "-D", "--defined-only", library], capture_output=True, text=True, check=True
    ).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit_dependency_resolver"]
