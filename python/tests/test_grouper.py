import concurrent.futures
import json
import os
import random
import shutil

import pytest

import orvane
from orvane import _module as module_unit

from conftest import EXAMPLE_SETS, example_pairs


@pytest.mark.parametrize("name", EXAMPLE_SETS)
def test_answers_every_example_byte_for_byte(grouper, name):
    for request, expected in example_pairs(name):
        assert grouper.answer_text(request) == expected
        assert grouper.group(request) == json.loads(expected)
        assert grouper.group(request.encode("utf-8")) == json.loads(expected)


def test_dict_requests_are_sent_as_json_with_text_kept_unescaped(grouper):
    for request, expected in example_pairs("apc"):
        assert grouper.answer_text(json.loads(request)) == expected


def long_request(episodes=80, id_length=2000):
    return {"Group": "APC", "Spell": {"Id": "S", "Episodes": [
        {"Id": f"{i:04d}" + "x" * id_length} for i in range(episodes)]}}


@pytest.mark.parametrize("offset", [-1, 0, 1, 2])
def test_an_answer_that_does_not_fit_is_asked_for_again(grouper, monkeypatch,
                                                         offset):
    # Around the boundary the count means "fits" (length + 1) or "cut"
    # (the full length); both must end in the whole answer.
    small = {"Group": "APC", "Spell": {"Id": "S-B", "Episodes": [{"Id": "E" * 300}]}}
    full = orvane.Grouper(grouper.folder, module=grouper.module_path).answer_text(small)
    monkeypatch.setattr(module_unit, "FIRST_CAPACITY", len(full) + offset)
    fresh = orvane.Grouper(grouper.folder, module=grouper.module_path)
    assert fresh.answer_text(small) == full
    answer = fresh.group(long_request())
    assert [e["Id"][:4] for e in answer["Episodes"]] == [f"{i:04d}" for i in range(80)]


def test_a_count_of_0_is_an_error_not_an_empty_answer(grouper, monkeypatch):
    monkeypatch.setattr(module_unit, "FIRST_CAPACITY", 255)
    fresh = orvane.Grouper(grouper.folder, module=grouper.module_path)
    with pytest.raises(orvane.OrvaneError, match="no answer"):
        fresh.group(example_pairs("apc")[0][0])


@pytest.mark.parametrize("threads", [1, 2, 7])
def test_group_many_streams_answers_in_input_order(grouper, threads):
    pairs = [pair for name in EXAMPLE_SETS for pair in example_pairs(name)] * 40
    random.Random(threads).shuffle(pairs)
    answers = grouper.group_many((request for request, _ in pairs), threads=threads)
    assert next(answers) == json.loads(pairs[0][1])
    assert list(answers) == [json.loads(expected) for _, expected in pairs[1:]]


def test_one_grouper_is_shared_by_many_threads(grouper):
    pairs = example_pairs("apc") * 50

    def answer(pair):
        return grouper.answer_text(pair[0]) == pair[1]

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert all(pool.map(answer, pairs))


def test_groupers_made_at_once_in_threads_prepare_once(module_path,
                                                       sample_reference):
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        groupers = list(pool.map(
            lambda _: orvane.Grouper(sample_reference, module=module_path),
            range(12)))
    assert len({id(g._module) for g in groupers}) == 1


@pytest.mark.parametrize("threads", [0, -1, 1.5, "2", True])
def test_group_many_refuses_a_thread_count_that_is_not_positive(grouper, threads):
    with pytest.raises(ValueError, match="threads"):
        list(grouper.group_many([], threads=threads))


@pytest.mark.parametrize("request_, error", [
    ('{"Group":"APC","Spell":{}}\0{"x":1}', ValueError),
    (b'{"Group":"APC"}\0', ValueError),
    (42, TypeError),
    (None, TypeError),
])
def test_requests_the_module_cannot_read_whole_are_refused(grouper, request_, error):
    with pytest.raises(error):
        grouper.group(request_)


@pytest.mark.parametrize("request_", ["", "not json", '{"Spell":{}}', "[]",
                                      '{"Group":"APC","Spell":[]}'])
def test_requests_that_are_not_spells_are_answered_empty(grouper, request_):
    assert grouper.group(request_) == {}


def reference_copy(source, tmp_path, damage=None):
    folder = tmp_path / "reference"
    shutil.copytree(source, folder)
    if damage:
        damage(folder)
    return folder


@pytest.mark.parametrize("damage, reason", [
    (None, "does not exist"),
    (lambda f: (f / "Lists.csv.enc").unlink(), "a reference file is missing"),
    (lambda f: (f / "RuleDefs.csv.enc").write_bytes(b"12345678"),
     "a reference file is missing"),
])
def test_a_folder_that_does_not_prepare_is_explained(module_path, sample_reference,
                                                     tmp_path, damage, reason):
    folder = (reference_copy(sample_reference, tmp_path, damage) if damage
              else tmp_path / "nowhere")
    with pytest.raises(orvane.PreparationError) as caught:
        orvane.Grouper(folder, module=module_path)
    message = str(caught.value)
    assert f"folder {folder}{os.sep}:" in message
    assert reason in message
    assert f"orvane refdata check {folder}{os.sep}" in message
    assert caught.value.folder == f"{folder}{os.sep}"


def test_a_file_in_place_of_the_folder_is_explained(module_path, tmp_path):
    path = tmp_path / "Lists.csv.enc"
    path.write_bytes(b"")
    with pytest.raises(orvane.PreparationError, match="it is not a folder"):
        orvane.Grouper(path, module=module_path)


def test_a_second_folder_does_not_disturb_the_first(grouper, module_path,
                                                    sample_reference, tmp_path):
    request, expected = example_pairs("apc")[1]
    broken = reference_copy(sample_reference, tmp_path / "broken",
                            lambda f: (f / "Lists.csv.enc").unlink())
    with pytest.raises(orvane.PreparationError):
        orvane.Grouper(broken, module=module_path)
    assert grouper.answer_text(request) == expected
    other = orvane.Grouper(reference_copy(sample_reference, tmp_path / "good"),
                           module=module_path)
    assert other._module is not grouper._module
    assert other.answer_text(request) == expected
    assert grouper.answer_text(request) == expected
    with_separator = orvane.Grouper(sample_reference + os.sep, module=module_path)
    assert with_separator._module is grouper._module


def test_a_module_that_cannot_be_loaded_is_explained(sample_reference, tmp_path):
    with pytest.raises(orvane.ModuleLoadError, match="cannot load the grouping module"):
        orvane.Grouper(sample_reference, module=tmp_path / "missing.so")
    with pytest.raises(orvane.ModuleLoadError, match="is not a grouping module"):
        orvane.Grouper(sample_reference, module="libm.so.6")


def test_the_schema_names_the_modes(grouper):
    assert grouper.modes == ["APC", "NAC"]


@pytest.mark.parametrize("threads", [1, 3])
def test_group_many_raises_where_the_bad_request_stands(grouper, threads):
    request, expected = example_pairs("apc")[0]
    answers = grouper.group_many([request] * 40 + ["{\0}"] + [request],
                                 threads=threads)
    for _ in range(40):
        assert next(answers) == json.loads(expected)
    with pytest.raises(ValueError, match="NUL"):
        next(answers)
