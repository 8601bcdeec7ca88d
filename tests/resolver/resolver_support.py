"""Helpers of the resolver tests: an in-memory index client, a log recorder, a runner."""

import asyncio

from tarnwel_master.business_layer import dependency_resolver as dr
from tarnwel_master.settings_manager import SettingsManager

MODULE_LOGGER = "tarnwel_master.business_layer.dependency_resolver"


def dep(name, version_spec="", markers=None, extras=None):
    """A dependency record as the client hands it out."""
    record = {"name": name, "version_spec": version_spec}
    if markers is not None:
        record["markers"] = markers
    if extras is not None:
        record["extras"] = extras
    return record


class FakeClient:
    """Answers from `index` ({name: {version: [record, ...]}}) and `dist` ({name: version}).

    A dependency list may be an exception instance (raised) or an awaitable factory
    (awaited).  With `suspend`, each coroutine gives the loop a turn before answering.
    """

    def __init__(self, index=None, dist=None, versions=None, suspend=False):
        self.index = index or {}
        self.dist = dist or {}
        self.versions = versions or {}
        self.suspend = suspend
        self.calls = []
        self.in_flight = 0
        self.most_in_flight = 0

    async def _turn(self):
        if self.suspend:
            await asyncio.sleep(0)

    async def get_versions(self, package_name):
        self.calls.append(("get_versions", package_name))
        await self._turn()
        if package_name in self.versions:
            return self.versions[package_name]
        return list(self.index.get(package_name, {}))

    async def get_dependencies(self, package_name, version):
        self.calls.append(("get_dependencies", package_name, version))
        self.in_flight += 1
        self.most_in_flight = max(self.most_in_flight, self.in_flight)
        try:
            await self._turn()
            answer = self.index[package_name][version]
            if isinstance(answer, BaseException):
                raise answer
            if callable(answer):
                answer = await answer()
            await self._turn()
            return answer
        finally:
            self.in_flight -= 1

    def check_specifier_in_dist(self, package_name, version_spec, extras):
        self.calls.append(("check_specifier_in_dist", package_name, version_spec, extras))
        return self.dist.get(package_name)


class LogRecorder:
    """Stands in for the module logger: keeps (level, message) pairs in order."""

    def __init__(self):
        self.records = []

    def _log(self, level):
        def log(message, *args, **kwargs):
            assert not args and not kwargs, "one finished string per message"
            assert type(message) is str
            self.records.append((level, message))

        return log

    def __getattr__(self, level):
        if level not in ("debug", "info", "warning", "error"):
            raise AttributeError(level)
        return self._log(level)


def make_resolver(client=None, package_cache=None, cls=None):
    r = (cls or dr.DependencyResolver)(SettingsManager(), package_cache)
    r.client = client if client is not None else FakeClient()
    return r


def run(awaitable):
    return asyncio.run(_await(awaitable))


async def _await(awaitable):
    return await awaitable
