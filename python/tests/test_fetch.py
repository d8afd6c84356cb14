"""How the package fetches answers, on both of its paths: at most two calls
of CS_Process, the second with exactly the room the first count says the
answer may need. The counting module (built under tests/ of the build tree)
forwards to the built module and keeps the capacity of every call."""

import ctypes

import numpy as np
import pytest

import orvane
from orvane import _module

from conftest import BUILD
from test_helper import helper  # noqa: F401 - the fixture

COUNTING_MODULE = BUILD / "tests" / "orvane_counting_module.so"
FIRST = _module.FIRST_CAPACITY

# (answer length, the capacities of the calls that fetch it)
CASES = [
    (1000, [FIRST]),
    (FIRST - 2, [FIRST]),
    # The count equals the capacity both for an answer that fits exactly
    # and for one cut by a byte: one byte more tells them apart.
    (FIRST - 1, [FIRST, FIRST + 1]),
    (FIRST, [FIRST, FIRST + 1]),
    (FIRST + 1, [FIRST, FIRST + 2]),
    (1222953, [FIRST, 1222954]),
]


@pytest.fixture(scope="module")
def counting(sample_reference):
    """(a Grouper over the counting module, calls()), where calls() gives
    the capacities of the calls since it was last called."""
    if not COUNTING_MODULE.exists():
        pytest.fail(f"no counting module at {COUNTING_MODULE}: build with cmake")
    counted = ctypes.CDLL(str(COUNTING_MODULE)).CountedCalls
    counted.restype = ctypes.c_int
    counted.argtypes = [ctypes.POINTER(ctypes.c_uint64), ctypes.c_int]

    def calls():
        capacities = (ctypes.c_uint64 * 8)()
        return list(capacities[:counted(capacities, 8)])

    # The counting module has no `orvane` program beside it to check the
    # folder with; the sample folder is checked by every other test.
    grouper = orvane.Grouper(sample_reference, module=str(COUNTING_MODULE),
                             accept_damaged_reference=True)
    grouper.answer_text("{}")
    calls()
    return grouper, calls


def spell_id(length):
    return '"' + "x" * length + '"'


def request_with_id(length):
    # The spell's "Id" is echoed: each byte of it is one byte of the answer.
    return '{"Group":"APC","Spell":{"Id":' + spell_id(length) + \
        ',"Episodes":[{}]}}'


@pytest.mark.parametrize("length, capacities", CASES)
def test_the_grouper_fetches_in_at_most_two_calls(counting, length, capacities):
    grouper, calls = counting
    base = len(grouper.answer_text(request_with_id(1))) - 1
    fresh = orvane.Grouper(grouper.folder, module=grouper.module_path,
                           accept_damaged_reference=True)
    calls()
    answer = fresh.answer_text(request_with_id(length - base))
    assert calls() == capacities
    assert len(answer) == length
    assert answer == grouper.answer_text(request_with_id(length - base))


@pytest.mark.parametrize("length, capacities", CASES)
def test_the_helper_fetches_in_at_most_two_calls(helper, counting,  # noqa: F811
                                                 length, capacities):
    grouper, calls = counting
    base = len(grouper.answer_text(request_with_id(1))) - 1
    process = ctypes.cast(grouper._module.process, ctypes.c_void_p).value
    calls()
    outcome, answers = helper.group_round(
        process, '{"Group":"APC","Spell":{', [spell_id(length - base)],
        np.array([0, 1], dtype=np.int64), np.array([0], dtype=np.int64), 1, [],
        threads=1)
    assert calls() == capacities
    assert outcome == helper.DONE
    assert answers == [grouper.answer_text(request_with_id(length - base))
                       .encode("utf-8")]


def test_the_schema_is_fetched_in_one_call(counting):
    grouper, calls = counting
    calls()
    modes = orvane.Grouper(grouper.folder, module=grouper.module_path,
                           accept_damaged_reference=True).modes
    assert modes == ["APC", "NAC"]
    assert calls() == [FIRST]
