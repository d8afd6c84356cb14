"""The compiled helper against the Python path it stands in for: the same
requests, the same answers, the same errors, and no crash on bad input."""

import ctypes
import json
import os
import warnings

import numpy as np
import pandas as pd
import pytest

import orvane
from orvane import _helper as helper_loading
from orvane import frame as frame_unit
from orvane.grouper import NO_ANSWER, TOO_LONG

from frames import KEY, frame_of, records
from test_frame import MODES, example_frame, first_spell

FLAGS = ("Success", "SpellSuccess")


@pytest.fixture(scope="module")
def helper():
    if frame_unit._helper is None:
        if os.environ.get("ORVANE_REQUIRE_HELPER"):
            pytest.fail("the compiled helper is not built or not found (build "
                        "with cmake and pybind11-dev, or set ORVANE_BUILD)")
        pytest.skip("the compiled helper is not built")
    return frame_unit._helper


def both_ways(monkeypatch, frame, **arguments):
    """group_frame's outcome with the helper and without it: the frame, or
    the exception's type and text."""
    outcomes = []
    for use in (frame_unit._helper, None):
        monkeypatch.setattr(frame_unit, "_helper", use)
        try:
            outcomes.append(orvane.group_frame(frame, **arguments))
        except Exception as error:  # noqa: BLE001 - compared, not hidden
            outcomes.append((type(error), str(error)))
    monkeypatch.undo()
    return outcomes


def assert_identical(with_helper, without):
    if isinstance(without, tuple):
        assert with_helper == without
        return
    assert list(with_helper.dtypes) == list(without.dtypes)
    assert list(with_helper.index) == list(without.index)
    # repr tells an int from a float and a text from a number.
    assert repr(records(with_helper)) == repr(records(without))


@pytest.mark.parametrize("name", ["apc", "nac"])
@pytest.mark.parametrize("threads, round_size", [(1, 16384), (1, 3), (3, 2)])
def test_examples_group_alike_with_and_without_the_helper(
        helper, grouper, monkeypatch, name, threads, round_size):
    frame, expected, _ = example_frame(grouper, name, seed=threads + round_size)
    monkeypatch.setattr(frame_unit, "_ROUND", round_size)
    with_helper, without = both_ways(monkeypatch, frame, grouper=grouper,
                                     mode=MODES[name], spell_key=KEY,
                                     threads=threads)
    assert_identical(with_helper, without)
    assert records(with_helper) == expected


def odd_frame(change):
    rows = [first_spell(), dict(first_spell(), **{KEY: "S-B", "Id": "E2"}),
            dict(first_spell(), **{KEY: None, "Id": "E3"}),
            dict(first_spell(), **{KEY: "S-A1", "Id": "E4"})]
    frame = frame_of(rows)
    change(frame)
    return frame


def set_cells(column, values, dtype=None, before=None):
    def change(frame):
        cells = pd.Series(values, dtype=dtype, index=frame.index)
        if before is None:
            frame[column] = cells
        else:
            frame.insert(frame.columns.get_loc(before), column, cells)
    return change


ODD_FRAMES = {
    "texts that need escaping": set_cells(
        "SEX", ['a"b', "a\\b\x01\x1f", "\0\n\r\t\b\f", "30\u00e9\U0001f600"]),
    "empty and missing texts": set_cells("SEX", ["", None, np.nan, pd.NA]),
    "an integer column": set_cells("Age", [67, 0, -3, 2**40]),
    "a float column with gaps": set_cells("Age", [67.0, np.nan, 1.5, 1e20]),
    "a nullable integer column": set_cells("Age", [67, None, 5, None], "Int64"),
    "a text column": set_cells("MAINSPEF", ["105", None, "", "300"], "string"),
    "a category column": set_cells("MAINSPEF", ["105", None, "300", "105"],
                                   "category"),
    "a boolean column": set_cells("CLASSPAT", [True, False, True, False]),
    "bytes and numbers among texts": set_cells(
        "ADMIMETH", [b"11", np.int32(21), 2.0, "x"], object),
    "dates": set_cells("ADMIMETH", pd.to_datetime(["2020-01-02", None,
                                                   "2021-03-04", None])),
    "lists in a multi-valued column": set_cells(
        "Diagnosis_2", [["Q7A1", None, ""], [], "", ["a\"b"]], object),
    # The column named as the item stands before its numbered ones, where
    # its values come first.
    "one item from two kinds of column": set_cells(
        "Diagnosis", ["X1", ["Y1", "Y2"], None, ""], object, before="Diagnosis_1"),
    "a numbered single-valued name": set_cells("Age_1", ["67", None, "", "x"]),
    "nothing but missing cells": lambda frame: frame.drop(
        columns=[c for c in frame.columns if c != KEY]).assign(SEX=None),
}


@pytest.mark.parametrize("change", ODD_FRAMES.values(), ids=ODD_FRAMES.keys())
def test_odd_cells_make_the_same_requests_and_answers(helper, grouper,
                                                       monkeypatch, change):
    frame = odd_frame(change)
    with_helper, without = both_ways(monkeypatch, frame, grouper=grouper,
                                     spell_key=KEY)
    assert_identical(with_helper, without)

    multi, single = frame_unit.field_shapes(grouper.schema)
    _, planned = frame_unit.plan_columns(list(frame.columns), KEY, None,
                                         multi, single)
    rows = np.arange(len(frame), dtype=np.int64)
    offsets = np.array([0, 2, 4], dtype=np.int64)
    head = '{"Group":"APC","Spell":{'
    built = helper.requests(head, ['"S"', None], offsets, rows, len(frame),
                            frame_unit._helper_parts(frame, planned))
    assert built == frame_unit._round_requests(frame, planned, rows, head,
                                               ['"S"', None], offsets.tolist())


REFUSED_FRAMES = {
    "a text that is not Unicode": set_cells("Age", ["67", "6\ud8007", "1", "2"]),
    "a list in a single-valued column": set_cells(
        "SEX", ["1", ["2"], "1", "2"], object),
    "bytes that are not UTF-8": set_cells("SEX", ["1", b"\xff", "1", "2"], object),
    "a lone surrogate in a list": set_cells(
        "Diagnosis_2", [["Q7A1"], ["\udc80"], [], []], object),
}


@pytest.mark.parametrize("round_size", [16384, 1])
@pytest.mark.parametrize("change", REFUSED_FRAMES.values(),
                         ids=REFUSED_FRAMES.keys())
def test_refused_cells_raise_as_without_the_helper(helper, grouper, monkeypatch,
                                                   change, round_size):
    monkeypatch.setattr(frame_unit, "_ROUND", round_size)
    with_helper, without = both_ways(monkeypatch, odd_frame(change),
                                     grouper=grouper, spell_key=KEY)
    assert isinstance(without, tuple) and without[0] is ValueError
    assert with_helper == without


def episode(**items):
    return dict({"Id": "E", "Success": True, "ServiceLine": ["A"]}, **items)


ERROR = {"Field": "F", "Message": "m", "Value": "\u00e9", "Index": "1"}
ANSWERS = {
    "plain": [{"Success": True, "DominantServiceLine": "A",
               "Episodes": [episode(), episode(DominantNpoc="N")]}],
    "errors of both": [{"Success": False, "Errors": [ERROR],
                        "Episodes": [episode(Errors=[ERROR]), episode()]}],
    "empty and null errors": [{"Success": True, "Errors": None,
                               "Episodes": [episode(Errors=[]),
                                            episode(Errors=None)]}],
    "numbers": [{"Success": True, "DominantNpoc": 1.0,
                 "Episodes": [episode(ServiceLine=[1, -0, 2.5e3, 10**30]),
                              episode(ServiceLine={"a": [None, False]})]}],
}
ODD_TEXTS = {
    "errors not a list": b'{"Success":true,"Errors":"x","Episodes":[{"Success":true},'
                         b'{"Success":true}]}',
    "success not a bool": b'{"Success":1,"Episodes":[{"Success":0},{"Success":true}]}',
    "an episode not an object": b'{"Success":true,"Episodes":[1,{"Success":true}]}',
    "a lone surrogate": b'{"Success":true,"DominantNpoc":"\\ud800","Episodes":'
                        b'[{"Success":true},{"Success":true}]}',
    "a repeated key": b'{"Success":false,"Success":true,"Episodes":[{"Success":true,'
                      b'"Id":"1","Id":"2"},{"Success":true}]}',
    "escapes": b'{"Success":true,"DominantNpoc":"\\u00e9\\n\\"\\/","Episodes":'
               b'[{"Success":true},{"Success":true}]}',
    "not JSON": b'{"Success":true,',
    "text after the value": b'{"Success":true,"Episodes":[{},{}]} x',
    "too few episodes": b'{"Success":true,"Episodes":[{"Success":true}]}',
    "no episodes": b'{"Success":true}',
    "not UTF-8": b'{"Success":true,"DominantNpoc":"\xff","Episodes":'
                 b'[{"Success":true},{"Success":true}]}',
}
ANSWER_TEXTS = dict({name: [json.dumps(a, ensure_ascii=False).encode()
                            for a in answer] for name, answer in ANSWERS.items()},
                    **{name: [text] for name, text in ODD_TEXTS.items()})


def read_python(answers, rows, offsets, size):
    out = {name: [] for name in orvane.OUTPUT_COLUMNS}
    frame_unit._collect({"answers": answers, "sizes": np.diff(offsets)}, out)
    columns = {name: [None] * size for name in orvane.OUTPUT_COLUMNS}
    for name, values in out.items():
        for row, value in zip(rows.tolist(), values):
            columns[name][row] = bool(value) if name in FLAGS else value
    return columns


@pytest.mark.parametrize("answers", ANSWER_TEXTS.values(), ids=ANSWER_TEXTS.keys())
def test_answers_are_read_as_without_the_helper(helper, answers):
    size = 2 * len(answers)
    rows = np.arange(size, dtype=np.int64)[::-1].copy()
    offsets = np.arange(0, size + 1, 2, dtype=np.int64)
    try:
        expected = read_python(answers, rows, offsets, size)
    except Exception as error:  # noqa: BLE001 - the same must be raised
        expected = (type(error), str(error))
    outputs = tuple(np.zeros(size, dtype=bool) if name in FLAGS
                    else np.full(size, None, dtype=object)
                    for name in orvane.OUTPUT_COLUMNS)
    try:
        frame_unit._read_round(helper, answers, rows, offsets, size, outputs)
        got = {name: column.tolist()
               for name, column in zip(orvane.OUTPUT_COLUMNS, outputs)}
    except Exception as error:  # noqa: BLE001
        got = (type(error), str(error))
    assert repr(got) == repr(expected)


@pytest.fixture
def fake_process():
    """A CS_Process of our own: `answer(request, capacity)` gives the count
    to return and the bytes to write."""
    kept = []

    def make(answer):
        prototype = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_char_p,
                                     ctypes.c_void_p, ctypes.c_uint64)

        def process(_, request, buffer, capacity):
            count, text = answer(request, capacity)
            ctypes.memmove(buffer, text, min(len(text), capacity))
            return count

        function = prototype(process)
        kept.append(function)
        return ctypes.cast(function, ctypes.c_void_p).value
    return make


def whole(text):
    def answer(_, capacity):
        if len(text) >= capacity:
            return len(text), text[:capacity - 1] + b"\0"
        return len(text) + 1, text + b"\0"
    return answer


ONE_SPELL = ('{"Group":"APC","Spell":{', ['"S"'], np.array([0, 1], dtype=np.int64),
             np.array([0], dtype=np.int64), 1, [])


@pytest.mark.parametrize("answer, outcome, expected", [
    (whole(b"{}"), "DONE", [b"{}"]),
    # Longer than the first buffer: asked again with room for all of it.
    (whole(b"[" + b"1," * 100000 + b"1]"), "DONE", [b"[" + b"1," * 100000 + b"1]"]),
    (lambda request, capacity: (0, b""), "NO_ANSWER", []),
    (lambda request, capacity: (-5, b""), "NO_ANSWER", []),
    (lambda request, capacity: (2**31 - 1, b"\0"), "TOO_LONG", []),
])
def test_the_module_is_called_through_its_buffer_protocol(helper, fake_process,
                                                         answer, outcome, expected):
    got = helper.group_round(fake_process(answer), *ONE_SPELL, threads=1)
    assert got == (getattr(helper, outcome), expected)


@pytest.mark.parametrize("answer, message", [
    (lambda request, capacity: (0, b""), NO_ANSWER),
    (lambda request, capacity: (2**31 - 1, b"\0"), TOO_LONG),
])
def test_module_failures_are_the_packages_errors(helper, fake_process, answer,
                                                 message):
    head, ids, offsets, rows, size, parts = ONE_SPELL
    with pytest.raises(orvane.OrvaneError) as raised:
        frame_unit._helper_answers(helper, fake_process(answer), parts, size,
                                   rows, head, ids, offsets, 1)
    assert str(raised.value) == message


def cells(values):
    array = np.empty(len(values), dtype=object)
    array[:] = values
    return array


GOOD = dict(head='{"Group":"APC","Spell":{', ids=['"S"'],
            offsets=np.array([0, 1], dtype=np.int64), rows=np.array([0], dtype=np.int64),
            size=1, parts=[("SEX", False, [(cells(["1"]), str)])])


@pytest.mark.parametrize("change, error", [
    (dict(offsets=np.array([1, 1], dtype=np.int64)), ValueError),
    (dict(offsets=np.array([0], dtype=np.int64)), ValueError),
    (dict(ids=['"S"', '"T"'], offsets=np.array([0, 1, 0], dtype=np.int64)), ValueError),
    (dict(rows=np.array([5], dtype=np.int64)), IndexError),
    (dict(rows=np.array([-1], dtype=np.int64)), IndexError),
    (dict(rows=np.array([0, 0], dtype=np.int64)), ValueError),
    (dict(parts=[("SEX", False)]), ValueError),
    (dict(parts=[("SEX", False, [(cells(["1"]),)])]), ValueError),
    (dict(parts=[("SEX", False, [(np.array([1]), str)])]), ValueError),
    (dict(parts=[("SEX", False, [(cells(["1", "2"]), str)])]), ValueError),
    (dict(size=2, parts=[("SEX", False, [(cells(["1", "2", "3", "4"])[::2], str)])]),
     ValueError),
    (dict(parts=[(5, False, [(cells(["1"]), str)])]), TypeError),
    (dict(parts=[("SEX", False, [(cells([7]), lambda value: 7)])]), TypeError),
    (dict(parts=[("SEX", True, [(cells([7]), lambda value: [7])])]), TypeError),
    (dict(ids=[5]), TypeError),
    (dict(head=None), TypeError),
])
def test_bad_arguments_raise_and_never_crash(helper, change, error):
    arguments = dict(GOOD, **change)
    with pytest.raises(error):
        helper.requests(**arguments)
    with pytest.raises(error):
        helper.group_round(1, **arguments)


@pytest.mark.parametrize("change, error", [
    (dict(process=0), ValueError),
    (dict(threads=0), ValueError),
])
def test_bad_calls_to_group_round_are_refused(helper, change, error):
    with pytest.raises(error):
        helper.group_round(**{**GOOD, "process": 1, **change})


def outputs(size, flags=bool, cells=object, count=8):
    return tuple(np.zeros(size, dtype=flags) if i in (3, 6)
                 else np.full(size, None, dtype=cells) for i in range(count))


READ_GOOD = dict(answers=[b'{"Success":true,"Episodes":[{"Success":true}]}'],
                 rows=np.array([0], dtype=np.int64),
                 offsets=np.array([0, 1], dtype=np.int64), size=1, outputs=outputs(1))


@pytest.mark.parametrize("change, error", [
    (dict(answers=["{}"]), TypeError),
    (dict(offsets=np.array([0, 2], dtype=np.int64)), ValueError),
    (dict(rows=np.array([3], dtype=np.int64)), IndexError),
    (dict(outputs=outputs(1, count=7)), ValueError),
    (dict(outputs=outputs(2)), ValueError),
    (dict(outputs=outputs(1, flags=np.int64)), ValueError),
    (dict(outputs=outputs(1, cells=np.float64)), ValueError),
])
def test_bad_arguments_to_read_round_raise(helper, change, error):
    with pytest.raises(error):
        helper.read_round(**dict(READ_GOOD, **change))


def test_read_round_fills_the_outputs(helper):
    arguments = dict(READ_GOOD, outputs=outputs(1))
    assert helper.read_round(**arguments)
    assert [column.tolist() for column in arguments["outputs"]] == \
        [[None], [None], [None], [True], [None], [None], [True], [[]]]


@pytest.mark.parametrize("setting, version, found, why", [
    ({}, helper_loading.VERSION, True, None),
    ({"ORVANE_NO_HELPER": "1"}, helper_loading.VERSION, False, None),
    ({}, helper_loading.VERSION + 1, False,
     f"is of version {helper_loading.VERSION}, not {helper_loading.VERSION + 1}"),
])
def test_the_helper_is_found_unless_kept_out(helper, monkeypatch, setting,
                                             version, found, why):
    for name, value in setting.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(helper_loading, "VERSION", version)
    module, missing = helper_loading.find()
    assert (module is not None) == found
    assert (missing is None) == (why is None)
    if why is not None:
        assert why in missing


@pytest.mark.parametrize("why_missing, warnings_said", [
    ("orvane._fast is not installed", 1),
    # Kept out on purpose with ORVANE_NO_HELPER: nothing to say.
    (None, 0),
])
def test_without_its_helper_group_frame_says_so_once(grouper, monkeypatch,
                                                     why_missing, warnings_said):
    monkeypatch.setattr(frame_unit, "_helper", None)
    monkeypatch.setattr(helper_loading, "_loaded", True)
    monkeypatch.setattr(helper_loading, "_helper", None)
    monkeypatch.setattr(helper_loading, "_why_missing", why_missing)
    monkeypatch.setattr(helper_loading, "_warned", False)
    assert orvane.helper_loaded() is False
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        for _ in range(2):
            out = orvane.group_frame(frame_of([first_spell()]), grouper=grouper,
                                     spell_key=KEY)
            assert out.loc[0, "ServiceLine"] == ["CAN23"]
    said = [w for w in said if w.category is orvane.HelperMissingWarning]
    assert len(said) == warnings_said
    if said:
        text = str(said[0].message)
        assert why_missing in text and "ORVANE_NO_HELPER=1" in text
