"""Records travel as hosts move them: pickle, deepcopy and JSON of their dictionaries."""

import copy
import json
import pickle
import subprocess
import sys

import pytest
from tarnwel_master.business_layer import dependency_resolver as dr

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def sample_result():
    a = dr.PackageSpec("A", "1.0", ["x", "y"])
    b = dr.PackageSpec("b", "2.0", from_dist=True)
    pa = dr.ResolvedPackage(a, "/cache/a.whl", True, {"A"})
    pb = dr.ResolvedPackage(b, None, False, {"A"})
    pb.is_error = True
    conflicts = [
        {"package": "b", "existing_version": "2.0", "requested_version": "3", "requested_by": "A"}
    ]
    return dr.ResolutionResult(False, [pa, pb], conflicts, ["Failed to fetch ..."])


ROUND_TRIPS = [
    *(
        pytest.param(lambda obj, p=p: pickle.loads(pickle.dumps(obj, p)), id=f"pickle{p}")
        for p in PROTOCOLS
    ),
    pytest.param(copy.deepcopy, id="deepcopy"),
]


@pytest.mark.parametrize("trip", ROUND_TRIPS)
def test_package_spec_round_trip(trip):
    s = dr.PackageSpec("Foo", "1.0", ["b", "a"], True)
    back = trip(s)
    assert type(back) is dr.PackageSpec and back is not s
    assert back == s and hash(back) == hash(s)
    assert back.to_dict() == s.to_dict() and back.extras is not s.extras


@pytest.mark.parametrize("trip", ROUND_TRIPS)
def test_resolved_package_round_trip(trip):
    pkg = dr.ResolvedPackage(dr.PackageSpec("a", "1"), "/p", True, {"a", "root"})
    back = trip(pkg)
    assert type(back) is dr.ResolvedPackage
    assert vars(back) == vars(pkg)
    assert type(back.source) is set and back.source is not pkg.source


@pytest.mark.parametrize("trip", ROUND_TRIPS)
def test_resolution_result_round_trip(trip):
    result = sample_result()
    result.packages[1].spec.extras = result.packages[0].spec.extras
    back = trip(result)
    assert type(back) is dr.ResolutionResult
    assert back.to_dict() == result.to_dict()
    assert [p.source for p in back.packages] == [p.source for p in result.packages]
    assert back.packages[1].is_error is True
    assert back.packages[0].spec.extras is back.packages[1].spec.extras, "sharing is kept"


def test_to_dict_results_are_json():
    result = sample_result()
    for record in (result, result.packages[0], result.packages[0].spec):
        assert json.loads(json.dumps(record.to_dict())) == record.to_dict()


def test_unpickled_in_a_fresh_interpreter():
    payload = pickle.dumps(sample_result())
    script = (
        "import pickle, sys, json\n"
        "r = pickle.loads(sys.stdin.buffer.read())\n"
        "print(type(r).__module__, json.dumps(r.to_dict()))\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", script], input=payload, capture_output=True, check=True, timeout=120
    ).stdout.decode()
    module, text = out.split(" ", 1)
    assert module == "tarnwel_master.business_layer.dependency_resolver"
    assert json.loads(text) == sample_result().to_dict()
