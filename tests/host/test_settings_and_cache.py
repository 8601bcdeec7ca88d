"""Settings (TOML file, keywords, pip's configuration), the package cache, local files."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys

import pytest
from tarnwel_master.business_layer.packages.errors import DistributionError
from tarnwel_master.business_layer.packages.file_names import check_filename
from tarnwel_master.business_layer.packages.package_cache import PackageCache
from tarnwel_master.business_layer.packages.package_index_client import PackageIndexClient
from tarnwel_master.settings_manager import (
    PYPI_SIMPLE,
    SettingsError,
    SettingsManager,
    pip_configuration,
)


def test_settings_file_and_keywords(tmp_path):
    path = tmp_path / "settings.toml"
    path.write_text(
        'index-url = "https://a.example/simple/"\n'
        'extra_index_urls = "https://b.example/simple/"\n'
        "retries = 5\n"
        'find-links = ["wheels", "/abs/wheels"]\n'
    )
    settings = SettingsManager(path, retries=1)
    assert settings.get("index_url") == "https://a.example/simple/"
    assert settings.get("extra_index_urls") == ["https://b.example/simple/"]
    assert settings.get("retries") == 1  # keywords win over the file
    assert settings.get("find_links") == [str(tmp_path / "wheels"), "/abs/wheels"]
    assert SettingsManager(path, find_links=None).get("find_links") is None  # no pip fallback
    assert settings.get("missing", "fallback") == "fallback"


@pytest.mark.parametrize(
    ("data", "message"),
    [
        (b"index-url = [1]\n", "setting index-url must be a string, not [1]"),
        (b"= broken", "is not valid TOML"),
        (b'index-url = "caf\xe9"\n', "is not UTF-8"),
        (b"a = " + b"[" * 100_000 + b"]" * 100_000, "is nested too deeply"),
        (b"max-per-host = -1\n", "setting max-per-host must be an integer at least 1, not -1"),
        (b"retries = 1.5\n", "setting retries must be an integer, not 1.5"),
        (b"read-timeout = 0\n", "setting read-timeout must be a number above 0, not 0"),
        (b'connect-timeout = "10"\n', "setting connect-timeout must be a number, not '10'"),
        (b"backoff = nan\n", "setting backoff must be a number at least 0, not nan"),
        (b"prefetch = 1\n", "setting prefetch must be true or false, not 1"),
        (b"find-links = [1]\n", "setting find-links must be a list of strings"),
        (b"cache-dir = 3\n", "setting cache-dir must be a path, not 3"),
        # A misspelt key would otherwise leave its default silently in force.
        (b'index-ulr = "x"\n', "unknown setting index-ulr (did you mean index-url?)"),
        (b"colour = true\n", "unknown setting colour"),
        # Past the range, the retry wait would overflow a float.
        (b"retries = 1100\n", "setting retries must be an integer at most 100, not 1100"),
        (b"backoff = 1e300\n", "setting backoff must be a number at most 86400, not 1e+300"),
        (
            b'[memory-index]\ndemo = ["six"]\n',
            "setting memory-index must map 'demo' to {version: [requirement or record, ...]}, "
            "not ['six']",
        ),
        (
            b'[memory-index.demo]\n"1.0" = "six"\n',
            "setting memory-index must give 'demo' 1.0 a list of dependencies, not 'six'",
        ),
        (
            b'[memory-index.demo]\n"1.0" = [{version_spec = ">1"}]\n',
            "must give each dependency of 'demo' 1.0 a name, not {'version_spec': '>1'}",
        ),
        (
            b'[memory-index.demo]\n"1.0" = [{name = "six", extras = "x"}]\n',
            "must give each dependency of 'demo' 1.0 a list of strings as extras",
        ),
        (
            b'[memory-index.demo]\n"1.0" = [{name = "six", version = "1"}]\n',
            "only the record keys {name, version_spec, markers, extras}",
        ),
        (b'[memory-index.demo]\n"1.0" = [5]\n', "as a requirement string or a record"),
        (
            b'[memory-index.demo]\n"1.0" = ["b>>1"]\n',
            "must give each dependency of 'demo' 1.0 as a PEP 508 requirement string, not 'b>>1'",
        ),
    ],
)
def test_bad_settings_file(tmp_path, data, message):
    path = tmp_path / "settings.toml"
    path.write_bytes(data)
    with pytest.raises(SettingsError) as info:
        SettingsManager(path)
    text = str(info.value)
    assert text.startswith(f"settings file {path}") and message in text
    assert len(text) < 300 and "\n" not in text


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"max_per_host": -1}, "setting max-per-host must be an integer at least 1"),
        ({"max_page_bytes": True}, "setting max-page-bytes must be an integer"),
        ({"retries": "3"}, "setting retries must be an integer"),
        ({"memory_index": [1]}, "setting memory-index must be a mapping"),
        ({"extra_index_urls": "https://x/"}, "setting extra-index-urls must be a list of strings"),
        ({"progress": 5}, "setting progress must be callable"),
        ({"request_timeout": float("inf")}, "setting request-timeout must be a number above 0"),
        ({"http_cache": "no"}, "setting http-cache must be true or false"),
        (
            {"extra_index_urls": ["https://u:p/w@host/"]},
            r"setting extra-index-urls must percent-encode '/', '\?' and '#' in its user "
            r"information, and '@' elsewhere, not 'https://u:\*\*\*@host/'",
        ),
        (
            {"http_cache_max_bytes": -5},
            "setting http-cache-max-bytes must be an integer at least 0",
        ),
    ],
)
def test_bad_settings_are_refused_when_given(settings, message):
    with pytest.raises(SettingsError, match=message):
        SettingsManager(**settings)
    key, value = next(iter(settings.items()))
    with pytest.raises(SettingsError, match=message):
        SettingsManager().set(key, value)


def test_pip_configuration_files_and_environment(tmp_path):
    conf = tmp_path / "pip.conf"
    conf.write_text(
        "[global]\nindex-url = https://mirror.example/simple\n"
        "find-links =\n    /wheels/a\n    /wheels/b\n"
        "[install]\nextra-index-url = https://extra.example/simple\n"
    )
    env = {"PIP_CONFIG_FILE": str(conf), "HOME": str(tmp_path), "XDG_CONFIG_DIRS": str(tmp_path)}
    assert pip_configuration(env) == {
        "index_url": "https://mirror.example/simple",
        "extra_index_urls": ["https://extra.example/simple"],
        "find_links": ["/wheels/a", "/wheels/b"],
    }
    env.update(PIP_INDEX_URL="https://env.example/simple", PIP_FIND_LINKS="/env/w")
    assert pip_configuration(env)["index_url"] == "https://env.example/simple"
    assert pip_configuration(env)["find_links"] == ["/env/w"]
    assert pip_configuration({**env, "PIP_NO_INDEX": "1"})["index_url"] is None
    # With nothing configured anywhere, pip's default index.
    quiet = {"PIP_CONFIG_FILE": os.devnull}
    assert pip_configuration(quiet) == {
        "index_url": PYPI_SIMPLE,
        "extra_index_urls": [],
        "find_links": [],
    }


def test_unconfigured_settings_take_pip_configuration(monkeypatch, tmp_path):
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)
    monkeypatch.setenv("PIP_INDEX_URL", "https://env.example/simple")
    monkeypatch.setenv("PIP_FIND_LINKS", str(tmp_path))
    assert SettingsManager().get("index_url") == "https://env.example/simple"
    client = PackageIndexClient(SettingsManager(retries=0))
    assert client.index_urls == ["https://env.example/simple"]
    assert client.find_links == [str(tmp_path)]
    # The in-memory index counts as configured: no other source is added.
    client = PackageIndexClient(SettingsManager(memory_index={"a": {"1.0": []}}))
    assert client.index_urls == [] and client.find_links == []


@pytest.mark.parametrize(
    "name",
    [
        "../demo-1.0-py3-none-any.whl",
        "sub/demo-1.0-py3-none-any.whl",
        "sub\\demo-1.0.tar.gz",
        "demo..-1.0.tar.gz",
        ".demo-1.0.tar.gz",
        "demo-1.0-py3-none-any.whl\n",
        "demo-1.0.exe",
        "demo.whl",
        "",
        "d\u00e9mo-1.0.tar.gz",
        "demo-1.0-py3-none-any\udcff.whl",
        "\x1b[31mdemo-1.0.tar.gz",
        "demo-1.0\x9b.tar.gz",
    ],
)
def test_unsafe_or_invalid_file_names_are_refused(name):
    with pytest.raises(DistributionError):
        check_filename(name)


@pytest.mark.parametrize("name", ["demo-1.0-py3-none-any.whl", "Demo_Pkg-2.0.post1.tar.gz"])
def test_plain_file_names_pass(name):
    assert check_filename(name) == name


def test_package_cache_finds_a_compatible_wheel(tmp_path, dist_builders):
    b = dist_builders
    first, second = tmp_path / "one", tmp_path / "two"
    first.mkdir()
    second.mkdir()
    (first / b.wheel("demo", "1.0", tag="cp27-cp27m-win32")[0]).write_bytes(b"")
    (first / "demo-1.0.tar.gz").write_bytes(b"")
    (second / "Demo_Pkg-2.0-py3-none-any.whl").write_bytes(b.wheel("demo.pkg", "2.0")[1])
    (second / "demo-1.0-py3-none-any.whl").write_bytes(b.wheel("demo", "1.0")[1])
    cache = PackageCache(first, second)
    assert cache.get_cached_package("demo", "1.0", "") == str(second / "demo-1.0-py3-none-any.whl")
    assert cache.get_cached_package("demo", "1.0.0", "a,b") == str(
        second / "demo-1.0-py3-none-any.whl"
    )
    assert cache.get_cached_package("demo.pkg", "2.0", "") == str(
        second / "Demo_Pkg-2.0-py3-none-any.whl"
    )
    assert cache.get_cached_package("demo", "3.0", "") is None
    assert cache.get_cached_package("demo", "not a version", "") is None
    assert PackageCache(first).get_cached_package("demo", "1.0", "") is None


def _local_client(directory, tmp_path):
    return PackageIndexClient(
        SettingsManager(find_links=[str(directory)], cache_dir=str(tmp_path / "c"))
    )


@pytest.mark.parametrize(
    ("pkg_info", "expected"),
    [
        ("Metadata-Version: 2.2\nName: demo\nVersion: 1.0\nRequires-Dist: six>=1\n", ["six"]),
        ("Metadata-Version: 2.4\nName: demo\nVersion: 1.0\n", []),
        ("Metadata-Version: 2.1\nName: demo\nVersion: 1.0\nRequires-Dist: six\n", "predates 2.2"),
        (
            "Metadata-Version: 2.2\nName: demo\nVersion: 1.0\nDynamic: Requires-Dist\n",
            "Requires-Dist is marked dynamic",
        ),
        ("Metadata-Version: 2.2\nName: other\nVersion: 1.0\n", "metadata is for other 1.0"),
    ],
)
def test_sdist_dependencies_only_when_static(tmp_path, dist_builders, pkg_info, expected):
    name, data = dist_builders.sdist("demo", "1.0", pkg_info)
    (tmp_path / name).write_bytes(data)
    client = _local_client(tmp_path, tmp_path)
    call = client.get_dependencies("demo", "1.0")
    if isinstance(expected, list):
        assert [r["name"] for r in asyncio.run(call)] == expected
        return
    with pytest.raises(DistributionError, match=expected) as info:
        asyncio.run(call)
    assert str(tmp_path / name) in str(info.value)
    if "predates" in expected or "dynamic" in expected:
        assert "not declared statically" in str(info.value)


def test_local_directory_prefers_a_wheel_and_lists_all_versions(tmp_path, dist_builders):
    b = dist_builders
    for name, data in (
        b.wheel("demo", "1.0", ["idna"]),
        b.sdist("demo", "1.0", "Metadata-Version: 2.1\nName: demo\nVersion: 1.0\n"),
        b.sdist("demo", "2.0rc1", "Metadata-Version: 2.1\nName: demo\nVersion: 2.0rc1\n"),
        b.wheel("demo", "0.5", [], tag="cp27-cp27m-win32"),
    ):
        (tmp_path / name).write_bytes(data)
    client = _local_client(tmp_path, tmp_path)
    assert asyncio.run(client.get_versions("demo")) == ["2.0rc1", "1.0"]
    assert [r["name"] for r in asyncio.run(client.get_dependencies("demo", "1.0"))] == ["idna"]


def test_memory_and_local_sources_merge(tmp_path, dist_builders):
    name, data = dist_builders.wheel("demo", "1.0", ["idna"])
    (tmp_path / name).write_bytes(data)
    client = PackageIndexClient(
        SettingsManager(
            memory_index={"demo": {"1.0.0": ["six"], "0.1": []}, "odd": {"latest": []}},
            find_links=[str(tmp_path)],
        )
    )
    # 1.0 and 1.0.0 are one version; the first source's spelling and answer win.
    assert asyncio.run(client.get_versions("demo")) == ["1.0.0", "0.1"]
    assert [r["name"] for r in asyncio.run(client.get_dependencies("demo", "1.0.0"))] == ["six"]
    assert [r["name"] for r in asyncio.run(client.get_dependencies("demo", "1.0"))] == ["idna"]
    assert asyncio.run(client.get_versions("odd")) == ["latest"]


@pytest.mark.parametrize(
    "entry",
    [
        {"name": "dep", "version_spec": ">=2", "extras": ["Fast_Mode", "fast.mode", "B"]},
        "dep[Fast_Mode,fast.mode,B]>=2",
    ],
    ids=["mapping", "requirement"],
)
def test_memory_index_records_normalize_extras_as_index_records_do(entry):
    client = PackageIndexClient(SettingsManager(memory_index={"app": {"1.0": [entry]}}))
    [record] = asyncio.run(client.get_dependencies("app", "1.0"))
    assert record == {
        "name": "dep",
        "version_spec": ">=2",
        "markers": "",
        "extras": ["b", "fast-mode"],
    }


def test_check_specifier_in_dist_reads_the_target_environment(tmp_path):
    info = tmp_path / "demo-1.4.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(
        "Metadata-Version: 2.1\nName: Demo\nVersion: 1.4\nProvides-Extra: fast\n"
    )
    client = PackageIndexClient(SettingsManager(environment_paths=[str(tmp_path)]))
    check = client.check_specifier_in_dist
    assert check("demo", ">=1,<2", None) == "1.4"
    assert check("DEMO", "", ["fast"]) == "1.4"
    assert check("demo", ">=2", None) is None
    assert check("demo", "", ["slow"]) is None
    assert check("absent", "", None) is None


def test_environment_is_read_once_and_the_first_path_wins(tmp_path, monkeypatch):
    import importlib.metadata

    for directory, version in (("first", "2.0"), ("second", "3.0")):
        info = tmp_path / directory / f"demo-{version}.dist-info"
        info.mkdir(parents=True)
        (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: demo\nVersion: {version}\n")
    scans = []
    real = importlib.metadata.distributions
    monkeypatch.setattr(
        importlib.metadata, "distributions", lambda **kw: scans.append(kw) or real(**kw)
    )
    paths = [str(tmp_path / "first"), str(tmp_path / "second")]
    client = PackageIndexClient(SettingsManager(environment_paths=paths))
    answers = {
        client.check_specifier_in_dist(n, s, None) for n in ("demo", "Demo") for s in ("", ">=1")
    }
    assert answers == {"2.0"}
    assert client.check_specifier_in_dist("demo", ">=3", None) is None
    assert client.check_specifier_in_dist("demo", "not a specifier", None) is None
    assert len(scans) == 1


def test_client_works_without_packaging_and_aiohttp():
    # The resolver's own tests block packaging; the memory index must then still answer.
    code = (
        "import sys, asyncio\n"
        "sys.modules['packaging'] = sys.modules['aiohttp'] = None\n"
        "from tarnwel_master.business_layer.packages.package_index_client import "
        "PackageIndexClient\n"
        "from tarnwel_master.settings_manager import SettingsManager\n"
        "index = {'a': {'0.9': [], '3.1': [{'name': 'b', 'version_spec': '==1'}]}}\n"
        "client = PackageIndexClient(SettingsManager(memory_index=index))\n"
        "print(asyncio.run(client.get_versions('A')))\n"
        "print(asyncio.run(client.get_dependencies('a', '3.1')))\n"
        "print(client.check_specifier_in_dist('surely-not-installed', '', None))\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "['0.9', '3.1']",
        "[{'name': 'b', 'version_spec': '==1', 'markers': '', 'extras': []}]",
        "None",
    ]
