"""On a debug interpreter the module is built with its ABI: every reference it takes
or gives back is counted, so the refleak runner's totals mean something."""

from __future__ import annotations

import gc
import sys
import sysconfig

import pytest
from tarnwel_master.business_layer import dependency_resolver as dr
from tarnwel_master.settings_manager import SettingsManager

pytestmark = pytest.mark.skipif(
    not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter"
)


def test_built_for_the_debug_interpreter():
    assert dr.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX"))


def test_reference_changes_are_counted():
    # Built without Py_DEBUG (the release pyconfig.h), each call below drifted the
    # total by the references the module took and released: thousands here.
    spec = dr.PackageSpec("A_b", "1.0", ["x"])
    resolver = dr.DependencyResolver(SettingsManager())

    def calls():
        for _ in range(200):
            hash(spec)
            spec.to_dict()
            resolver._normalize_name("A_b")

    calls()
    gc.collect()
    before = sys.gettotalrefcount()
    calls()
    gc.collect()
    assert sys.gettotalrefcount() - before < 50
