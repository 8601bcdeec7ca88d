"""Runs best-version selection cases in a fresh interpreter, `packaging` hidden on request.

Reads {"hide_packaging": bool, "cases": [{"version_spec", "listing", "dist", "extras"}]}
from stdin; writes the module's flags and, per case, the result, the log records and
the client calls as JSON to stdout.  The module binds its `packaging` names when it
first starts, so the finder must be in place before that import.
"""

import asyncio
import importlib.abc
import json
import sys


class HidePackaging(importlib.abc.MetaPathFinder):
    def find_spec(self, fullname, path, target=None):
        if fullname == "packaging" or fullname.startswith("packaging."):
            raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)
        return None


class Client:
    def __init__(self, case, calls):
        self.case, self.calls = case, calls

    async def get_versions(self, package_name):
        self.calls.append(["get_versions", package_name])
        await asyncio.sleep(0)
        return self.case["listing"]

    def check_specifier_in_dist(self, package_name, version_spec, extras):
        self.calls.append(["check_specifier_in_dist", package_name, version_spec, extras])
        return self.case["dist"]


class Recorder:
    def __init__(self):
        self.records = []

    def __getattr__(self, level):
        return lambda message: self.records.append([level, message])


def main():
    request = json.load(sys.stdin)
    if request["hide_packaging"]:
        sys.meta_path.insert(0, HidePackaging())
    from tarnwel_master.business_layer import dependency_resolver as dr
    from tarnwel_master.settings_manager import SettingsManager

    names = ("SpecifierSet", "InvalidSpecifier", "Version", "InvalidVersion")
    out = {
        "PACKAGING_AVAILABLE": dr.PACKAGING_AVAILABLE,
        "names_bound": [getattr(dr, n) is not None for n in names],
        "outcomes": [],
    }
    recorder = Recorder()
    dr.logger = recorder
    for case in request["cases"]:
        calls = []
        resolver = dr.DependencyResolver(SettingsManager())
        resolver.client = Client(case, calls)
        recorder.records = []
        result = asyncio.run(
            resolver._resolve_best_version("pkg", case["version_spec"], case["extras"])
        )
        out["outcomes"].append(
            {
                "type": type(result).__name__,
                "result": list(result),
                "logs": recorder.records,
                "calls": calls,
            }
        )
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
