import csv
import io
import json
import random
import subprocess

import numpy as np
import pandas as pd
import pytest

import orvane
from orvane import frame as frame_unit

from conftest import BUILD, example_pairs
from frames import (KEY, answer_rows, as_frame_spells, frame_of, records,
                    request_rows)

MODES = {"apc": "APC", "nac": "NAC"}


def as_a_frame_sends_it(request):
    """The request without what a frame cannot send: extra items, which
    only add members to the answer, and "MaxErrors", which changes nothing."""
    return {key: value for key, value in request.items()
            if key not in ("ExtraSpellItems", "ExtraEpisodeItems", "MaxErrors")}


def example_frame(grouper, name, seed):
    """Every episode of examples/NAME.jsonl in one frame, spells interleaved
    (each keeping the order of its episodes), under a shuffled index of
    labels; with the columns each row's answer gives."""
    rows, expected, spells = [], [], []
    number = 0
    for request, _ in example_pairs(name):
        for request in as_frame_spells(as_a_frame_sends_it(json.loads(request))):
            rows += request_rows(request)
            expected += answer_rows(grouper.group(request))
            spells += [number] * (len(rows) - len(spells))
            number += 1
    places = list(range(len(rows)))
    random.Random(seed).shuffle(places)
    for spell in set(spells):
        mine = [i for i in range(len(rows)) if spells[i] == spell]
        for i, place in zip(mine, sorted(places[i] for i in mine)):
            places[i] = place
    order = sorted(range(len(rows)), key=places.__getitem__)
    index = [f"row-{i}" for i in order]
    return (frame_of([rows[i] for i in order], index=index),
            [expected[i] for i in order], index)


@pytest.mark.parametrize("name", ["apc", "nac"])
@pytest.mark.parametrize("threads", [1, 3])
def test_every_example_groups_as_its_request(grouper, name, threads):
    frame, expected, index = example_frame(grouper, name, seed=threads)
    out = orvane.group_frame(frame, grouper=grouper, mode=MODES[name],
                             spell_key=KEY, threads=threads)
    assert list(out.columns) == orvane.OUTPUT_COLUMNS
    assert list(out.index) == index
    assert records(out) == expected
    assert out["Success"].dtype == bool and out["SpellSuccess"].dtype == bool


def test_rounds_of_spells_keep_every_row_in_place(grouper, monkeypatch):
    monkeypatch.setattr(frame_unit, "_ROUND", 3)
    frame, expected, _ = example_frame(grouper, "apc", seed=5)
    out = orvane.group_frame(frame, grouper=grouper, spell_key=KEY, threads=2)
    assert records(out) == expected


@pytest.mark.parametrize("name", ["apc", "nac"])
def test_frames_read_their_columns_as_the_csv_host_does(grouper, tmp_path, name):
    """The same text cells as a frame and through `orvane group` as CSV."""
    header = [KEY, "Id", "PROCODET", "Age", "SEX", "CLASSPAT", "ADMIMETH",
              "MAINSPEF", "TRETSPEF", "ATTENDED", "REFSOURC", "Diagnosis",
              "Diagnosis_2", "Diagnosis_1", "Procedure_1", "Procedure_10",
              "WardSec", "DiagnosisOld_1", "Age_1", "", "PURCODE"]
    rows = []
    for request, _ in example_pairs(name):
        request = json.loads(request)
        if not request["Spell"].get("Id"):
            # Rows without a key are each a spell of their own here
            # (test_rows_without_a_key_are_spells_of_their_own); how the
            # command line answers them is its own tests' matter.
            continue
        for row in request_rows(request):
            cells = {h: "" for h in header}
            for label, value in row.items():
                if isinstance(value, list):
                    base = label[:-2]
                    values = value + [""] * 4
                    for position, column in enumerate(
                            [f"{base}_1", f"{base}_2", base, f"{base}_10"]):
                        if column in cells:
                            cells[column] = values[position]
                elif label in cells:
                    cells[label] = value
            rows.append([cells[h] for h in header])
    path = tmp_path / "spells.csv"
    with open(path, "w", newline="", encoding="utf-8") as file:
        csv.writer(file).writerows([header] + rows)
    result = subprocess.run(
        [str(BUILD / "orvane"), "group", "--reference", grouper.folder,
         "--mode", MODES[name], "--spell-key", KEY, "--threads", "1", "--quiet",
         # The frame carries the columns of both modes, as group_frame
         # accepts them; the host groups them only when told to.
         "--accept-header-mismatch",
         "--input", str(path)], capture_output=True, check=True)
    host = list(csv.DictReader(io.StringIO(result.stdout.decode("utf-8"))))

    frame = pd.DataFrame(rows, columns=header)
    out = orvane.group_frame(frame, grouper=grouper, mode=MODES[name],
                             spell_key=KEY)
    assert len(host) == len(out)
    for answer, (_, row) in zip(host, out.iterrows()):
        assert answer["ServiceLine"] == " ".join(row["ServiceLine"] or [])
        for column in ("DominantServiceLine", "DominantNpoc",
                       "SpellDominantServiceLine", "SpellDominantNpoc"):
            assert answer[column] == ("" if row[column] is pd.NA else row[column])
        assert answer["EpisodeSuccess"] == str(row["Success"]).lower()
        assert answer["SpellSuccess"] == str(row["SpellSuccess"]).lower()
        assert (answer["Errors"] == "") == (row["Errors"] == [])


@pytest.mark.parametrize("name", ["apc", "nac"])
def test_a_numbered_family_is_read_by_its_numbers_wherever_its_columns_stand(
        grouper, name):
    # Eleven columns a list, standing from the highest number down: neither
    # their order nor the order of their names as text is the numbers'.
    width = 11
    rows, expected = [], []
    for number, (request, _) in enumerate(example_pairs(name)):
        request = as_a_frame_sends_it(json.loads(request))
        # A spell without a key would be a spell a row in a frame.
        request["Spell"]["Id"] = request["Spell"].get("Id") or f"keyless-{number}"
        for episode in request["Spell"].get("Episodes", []):
            for label, value in list(episode.items()):
                if isinstance(value, list):
                    # An empty cell is left out, as an empty text in a list is not.
                    kept = [v for v in value if isinstance(v, str) and v][:width]
                    if kept:
                        episode[label] = kept
                    else:
                        del episode[label]
        expected += answer_rows(grouper.group(request))
        for row in request_rows(request):
            for label in [label for label in row if isinstance(row[label], list)]:
                values = row.pop(label) + [""] * width
                for number in range(width, 0, -1):
                    row[f"{label[:-2]}_{number}"] = values[number - 1]
            rows.append(row)
    out = orvane.group_frame(frame_of(rows), grouper=grouper, mode=MODES[name],
                             spell_key=KEY)
    assert records(out) == expected


def first_spell():
    return {KEY: "S-A1", "Id": "E1", "PROCODET": "RQ7", "Age": "67", "SEX": "2",
            "CLASSPAT": "1", "ADMIMETH": "11", "MAINSPEF": "105",
            "TRETSPEF": "105", "Diagnosis_1": "M4A2", "Diagnosis_2": "Q7A1",
            "Procedure_1": "C41.2", "Procedure_2": "X20.2"}


@pytest.mark.parametrize("column, values", [
    ("Age", pd.Series([67], dtype="int64")),
    ("Age", pd.Series([67.0, np.nan], dtype="float64")[:1]),
    ("Age", pd.Series([67, None], dtype="Int64")[:1]),
    ("Age", pd.Series([np.int32(67)], dtype=object)),
    ("SEX", pd.Series([2], dtype="uint8")),
    ("MAINSPEF", pd.Series(["105"], dtype="category")),
    ("MAINSPEF", pd.Series(["105"], dtype="string")),
    ("ADMIMETH", pd.Series([11.0])),
    ("Diagnosis_2", pd.Series(["Q7A1"], dtype="string")),
])
def test_numbers_and_other_dtypes_are_sent_as_text(grouper, column, values):
    plain = orvane.group_frame(frame_of([first_spell()]), grouper=grouper,
                               spell_key=KEY)
    assert plain.loc[0, "ServiceLine"] == ["CAN23"] and plain.loc[0, "Errors"] == []
    frame = frame_of([first_spell()])
    frame[column] = values.to_numpy() if values.dtype == object else values.array
    assert records(orvane.group_frame(frame, grouper=grouper, spell_key=KEY)) == \
        records(plain)


@pytest.mark.parametrize("missing", [None, np.nan, pd.NA, pd.NaT])
def test_missing_values_are_left_out(grouper, missing):
    row = first_spell()
    row["SEX"] = missing
    row["Diagnosis_2"] = missing
    row["Diagnosis_3"] = ""
    out = orvane.group_frame(frame_of([row]), grouper=grouper, spell_key=KEY)
    # SEX absent is "is blank"; an empty text would be sent and be invalid.
    assert out.loc[0, "Errors"] == [
        {"Field": "SEX", "Message": "is blank", "Value": "", "Index": ""}]
    row["SEX"] = ""
    out = orvane.group_frame(frame_of([row]), grouper=grouper, spell_key=KEY)
    assert out.loc[0, "Errors"][0]["Field"] == "SEX"


def test_list_cells_and_column_mappings(grouper):
    row = first_spell()
    del row["Diagnosis_1"], row["Diagnosis_2"], row["Age"]
    row["dx"] = ["M4A2", None, "Q7A1"]
    row["years"] = 67
    row["note"] = "not sent"
    frame = frame_of([row])
    out = orvane.group_frame(frame, grouper=grouper, spell_key=KEY,
                             columns={"dx": "Diagnosis", "years": "Age",
                                      "note": None})
    assert out.loc[0, "ServiceLine"] == ["CAN23"] and out.loc[0, "Errors"] == []
    # An empty text in a list is sent, as a request would send it.
    frame.at[0, "dx"] = ["", "M4A2"]
    out = orvane.group_frame(frame, grouper=grouper, spell_key=KEY,
                             columns={"dx": "Diagnosis", "years": "Age"})
    assert out.loc[0, "Errors"] == [
        {"Field": "Diagnosis", "Message": "is blank", "Value": "", "Index": "0"}]


@pytest.mark.parametrize("missing", [None, "", np.nan, pd.NA])
def test_rows_without_a_key_are_spells_of_their_own(grouper, missing):
    rows = [dict(first_spell(), **{KEY: missing, "Id": f"E{i}"}) for i in range(3)]
    with pytest.warns(orvane.frame.SpellKeyWarning, match="^3 rows have no spell key"):
        out = orvane.group_frame(frame_of(rows, index=[7, 3, 7]), grouper=grouper,
                                 spell_key=KEY)
    blank_id = {"Field": "Id", "Message": "is blank", "Value": "", "Index": "",
                "Section": "spell"}
    assert list(out["Errors"]) == [[blank_id]] * 3
    assert list(out.index) == [7, 3, 7]
    assert list(out["ServiceLine"]) == [["CAN23"]] * 3


class RecordingGrouper(orvane.Grouper):
    """A Grouper that keeps every request it is asked to answer."""

    def _answer(self, request):
        self.sent.append(json.loads(request)["Spell"])
        return super()._answer(request)


def sent_spells(grouper, frame, **arguments):
    recording = RecordingGrouper(grouper.folder, module=grouper.module_path)
    recording.sent = []
    out = orvane.group_frame(frame, grouper=recording, spell_key=KEY, **arguments)
    return out, [(spell.get("Id"), [e["Id"] for e in spell["Episodes"]])
                 for spell in recording.sent]


def test_empty_keys_read_from_csv_never_join_unrelated_rows(grouper):
    # The documented read_csv(dtype=str, keep_default_na=False) keeps an
    # empty cell as "": those rows once became one spell, whatever lay
    # between them.
    episode = ",".join(first_spell()[c] for c in list(first_spell())[2:])
    header = ",".join([KEY, "Id"] + list(first_spell())[2:])
    text = "\n".join([header] + [f"{key},{id_},{episode}" for key, id_ in [
        ("", "E1"), ("S1", "E2"), ("", "E3"), ("", "E4"), ("S1", "E5")]])
    frame = pd.read_csv(io.StringIO(text), dtype=str, keep_default_na=False)
    with pytest.warns(orvane.frame.SpellKeyWarning, match="^3 rows"):
        out, sent = sent_spells(grouper, frame)
    assert sorted(sent, key=str) == sorted(
        [(None, ["E1"]), ("S1", ["E2", "E5"]), (None, ["E3"]), (None, ["E4"])],
        key=str)
    assert list(out["SpellSuccess"]) == [True] * 5


def test_keys_are_compared_by_the_text_sent_as_the_spell_id(grouper):
    keys = ["1", 1, True, 1.0, np.int64(1), "True", np.bool_(True), " 1", "1.5", 1.5]
    rows = [dict(first_spell(), **{KEY: key, "Id": f"E{i}"})
            for i, key in enumerate(keys)]
    _, sent = sent_spells(grouper, frame_of(rows, index=[0] * len(rows)))
    # One spell per text, never two spells with one "Id": True and 1 were
    # one spell ("True"), "1" and 1 two spells of "Id" "1".
    assert sorted(sent) == [(" 1", ["E7"]), ("1", ["E0", "E1", "E3", "E4"]),
                            ("1.5", ["E8", "E9"]),
                            ("True", ["E2", "E5", "E6"])]


def test_a_key_column_of_lists_is_refused(grouper):
    rows = [dict(first_spell(), **{KEY: ["S1"]})]
    with pytest.raises(ValueError, match="spell key column holds list"):
        orvane.group_frame(frame_of(rows), grouper=grouper, spell_key=KEY)


def test_numeric_spell_keys_join_their_rows(grouper):
    rows = [dict(first_spell(), **{KEY: key}) for key in (10, 20.0, 10.0, 20)]
    out = orvane.group_frame(frame_of(rows), grouper=grouper, spell_key=KEY)
    assert list(out["Success"]) == [True] * 4
    assert list(out["SpellDominantServiceLine"]) == ["CAN23"] * 4


def test_an_empty_frame_gives_an_empty_answer(grouper):
    out = orvane.group_frame(pd.DataFrame({KEY: [], "Age": []}), grouper=grouper,
                             spell_key=KEY, accept_header_mismatch=True)
    assert list(out.columns) == orvane.OUTPUT_COLUMNS and len(out) == 0


class SpellErrorsGrouper:
    """Stands in for a module whose answers carry spell errors, which a
    frame cannot provoke from the real one."""

    def __init__(self, real):
        self.real = real
        self.modes = real.modes
        self.schema = real.schema

    def _answer(self, request):
        answer = json.loads(self.real._answer(request))
        answer["Errors"] = [{"Field": "PLUGIN", "Message": "m", "Value": "",
                             "Index": "", "Section": "episode"}]
        return json.dumps(answer).encode()


def test_spell_errors_follow_each_episodes_own(grouper):
    frame, expected, _ = example_frame(grouper, "apc", seed=9)
    out = orvane.group_frame(frame, grouper=SpellErrorsGrouper(grouper),
                             spell_key=KEY, threads=1)
    spell_error = {"Field": "PLUGIN", "Message": "m", "Value": "", "Index": "",
                   "Section": "episode"}
    assert list(out["Errors"]) == [e["Errors"] + [spell_error] for e in expected]


@pytest.mark.parametrize("change, arguments, error, message", [
    (None, {"spell_key": "NoSuchKey"}, ValueError, 'no spell key column "NoSuchKey"'),
    (None, {"mode": "apc"}, ValueError, "mode 'apc' is not one the module offers"),
    (None, {"columns": {"nope": "Age"}}, ValueError, "'nope', which the frame"),
    (None, {"columns": {"Age": 5}}, ValueError, "an item name is a text"),
    (None, {"threads": 0}, ValueError, "threads"),
    (lambda f: f.insert(3, KEY, ["S9"], allow_duplicates=True), {}, ValueError,
     f'columns 1 and 4 are both named "{KEY}"'),
    (lambda f: f.insert(3, "SEX", ["2"], allow_duplicates=True), {}, ValueError,
     'columns 4 and 6 are both named "SEX"'),
    (None, {"columns": {"Procedure_1": "Diagnosis_1"}}, ValueError,
     'columns 10 and 12 are both named "Diagnosis_1"'),
    (lambda f: f.__setitem__("Age", [["67"]]), {}, ValueError,
     "'Age' holds a list, but 'Age' is a single-valued item"),
    (lambda f: f.__setitem__("Age", ["6\ud8007"]), {}, ValueError,
     "not valid Unicode"),
    (lambda f: f.__setitem__("Age", [b"\xff"]), {}, ValueError, "not UTF-8"),
])
def test_frames_that_cannot_be_grouped_are_refused(grouper, change, arguments,
                                                   error, message):
    frame = frame_of([first_spell()])
    if change:
        change(frame)
    arguments = {"spell_key": KEY, **arguments}
    with pytest.raises(error, match=message):
        orvane.group_frame(frame, grouper=grouper, **arguments)


def test_group_frame_needs_a_frame_and_a_reference(grouper):
    with pytest.raises(TypeError, match="DataFrame"):
        orvane.group_frame([first_spell()], grouper=grouper)
    with pytest.raises(ValueError, match="reference="):
        orvane.group_frame(frame_of([first_spell()]))


def test_group_frame_prepares_from_a_reference(module_path, sample_reference):
    out = orvane.group_frame(frame_of([first_spell()]), reference=sample_reference,
                             module=module_path, spell_key=KEY)
    assert out.loc[0, "SpellDominantNpoc"] == "PA"


@pytest.mark.parametrize("age", ["67", "6\ud8007"])
def test_the_garbage_collector_is_left_as_it_was(grouper, age):
    import gc
    row = dict(first_spell(), Age=age)
    for enabled in (True, False):
        (gc.enable if enabled else gc.disable)()
        try:
            orvane.group_frame(frame_of([row]), grouper=grouper, spell_key=KEY)
        except ValueError:
            pass
        finally:
            assert gc.isenabled() == enabled
            gc.enable()


@pytest.mark.parametrize("text", ['a"b', "a\\b", "a\x01b", "a\0b", "a\nb",
                                  "30\u00e9", "a/b", "\u2028", "x" * 300])
def test_texts_reach_the_module_byte_for_byte(grouper, text):
    # Invalid codes come back in the errors as the module read them; a
    # clean row beside the odd one shows both ways of quoting a column.
    rows = [first_spell(), dict(first_spell(), **{KEY: "S2", "SEX": text,
                                                  "Diagnosis_2": text})]
    out = orvane.group_frame(frame_of(rows), grouper=grouper, spell_key=KEY)
    assert out.loc[0, "Errors"] == []
    assert out.loc[1, "Errors"] == [
        {"Field": "SEX", "Message": "is invalid", "Value": text, "Index": ""},
        {"Field": "Diagnosis", "Message": "is invalid", "Value": text, "Index": "1"}]
    alone = orvane.group_frame(frame_of(rows[1:]), grouper=grouper, spell_key=KEY)
    assert alone.loc[0, "Errors"] == out.loc[1, "Errors"]


# Indexes a merge by label gets wrong: repeated labels, an index restarting
# at 0 in each piece (frames read from several files and concatenated),
# labels that are missing, and a MultiIndex with repeats.
AWKWARD_INDEXES = {
    "repeated labels": [0, 0, 1, 1, 0, 2, 2],
    "restarting at 0": [0, 1, 2, 0, 1, 0, 1],
    "missing labels": [np.nan, 1.0, np.nan, 2.0, 3.0, np.nan, 4.0],
    "a MultiIndex with repeats": pd.MultiIndex.from_tuples(
        [("a", 1), ("a", 1), ("b", 2), ("a", 1), ("b", 2), ("c", 3), ("c", 3)]),
}


@pytest.mark.parametrize("index", AWKWARD_INDEXES.values(),
                         ids=AWKWARD_INDEXES.keys())
def test_answers_stand_beside_their_rows_whatever_the_index(grouper, index):
    frame, expected, _ = example_frame(grouper, "apc", seed=11)
    frame = frame.iloc[:7].reset_index(drop=True)
    plain = orvane.group_frame(frame, grouper=grouper, spell_key=KEY)
    frame.index = index

    out = orvane.group_frame(frame, grouper=grouper, spell_key=KEY)
    kept = orvane.group_frame(frame, grouper=grouper, spell_key=KEY, keep=True)
    # The documented idiom for answers already in hand.
    concatenated = pd.concat([frame, out], axis=1)
    for merged in (kept, concatenated):
        assert len(merged) == len(frame)
        assert merged.index.equals(frame.index)
        assert list(merged.columns) == list(frame.columns) + orvane.OUTPUT_COLUMNS
        assert records(merged[list(frame.columns)]) == records(frame)
        assert records(merged[orvane.OUTPUT_COLUMNS]) == records(plain)
    assert list(kept.dtypes) == list(concatenated.dtypes)


def test_keep_names_the_input_columns_to_carry(grouper):
    frame = frame_of([first_spell(), dict(first_spell(), Id="E2")], index=[4, 4])
    out = orvane.group_frame(frame, grouper=grouper, spell_key=KEY,
                             keep=["Id", KEY])
    assert list(out.columns) == ["Id", KEY] + orvane.OUTPUT_COLUMNS
    assert list(out["Id"]) == ["E1", "E2"] and list(out.index) == [4, 4]
    # The result is a frame of its own: changing it leaves the input be.
    out.iloc[0, 0] = "changed"
    assert list(frame["Id"]) == ["E1", "E2"]
    one = orvane.group_frame(frame, grouper=grouper, spell_key=KEY, keep="Id")
    assert list(one.columns) == ["Id"] + orvane.OUTPUT_COLUMNS
    for nothing in (None, False, []):
        assert list(orvane.group_frame(frame, grouper=grouper, spell_key=KEY,
                                       keep=nothing).columns) == \
            orvane.OUTPUT_COLUMNS


@pytest.mark.parametrize("extra, keep, message", [
    (None, ["Id", "Idd"], "keep= names 'Idd', which the frame does not have"),
    (None, ["id"], "did you mean 'Id'"),
    ("Success", True, "input column 'Success' beside the answer's column"),
    ("Errors", ["Errors"], "'Errors'"),
])
def test_keep_refuses_what_would_not_stand_beside_the_answers(
        grouper, extra, keep, message):
    frame = frame_of([first_spell()])
    if extra:
        frame.insert(2, extra, ["not sent"])
    with pytest.raises(ValueError, match=message):
        orvane.group_frame(frame, grouper=grouper, spell_key=KEY,
                           columns={extra: None} if extra else None, keep=keep)


def test_no_answer_text_is_one_kind_of_missing(grouper):
    """An episode with no service line ("DominantServiceLine" empty in the
    answer) looks like one without a programme of care (left out), and a
    failed one like both: pandas' NA in text columns, None for no list."""
    rows = [first_spell(),
            # Grouped, with no service line: S-A6 of the examples.
            dict(first_spell(), **{KEY: "S-A6", "Diagnosis_1": "", "Diagnosis_2":
                                   "Q7A1", "Procedure_1": "", "Procedure_2": "",
                                   "MAINSPEF": "300", "TRETSPEF": "300",
                                   "SEX": "9"}),
            dict(first_spell(), **{KEY: "S-F", "Age": None})]
    out = orvane.group_frame(frame_of(rows), grouper=grouper, spell_key=KEY)
    texts = ["DominantServiceLine", "DominantNpoc", "SpellDominantServiceLine",
             "SpellDominantNpoc"]
    assert all(out[name].dtype == "string" for name in texts)
    assert out["Success"].dtype == bool and out["SpellSuccess"].dtype == bool
    assert out[texts].iloc[0].tolist() == ["CAN23", "PA", "CAN23", "PA"]
    assert list(out["Success"]) == [True, True, False]
    for row in (1, 2):
        assert out[texts].iloc[row].isna().all()
        assert all(value is pd.NA for value in out[texts].iloc[row])
    assert out.loc[1, "ServiceLine"] == []
    # An answer's own text, where there is one, is the module's exactly.
    answer = grouper.group({"Group": "APC", "Spell": {
        "Id": "S-A1", "Episodes": [{k: v for k, v in first_spell().items()
                                    if k != KEY and "_" not in k} | {
            "Diagnosis": ["M4A2", "Q7A1"], "Procedure": ["C41.2", "X20.2"]}]}})
    assert out.loc[0, "DominantServiceLine"] == answer["Episodes"][0]["DominantServiceLine"]

    nac = frame_of([{KEY: "S-N4", "Id": "E1", "PROCODET": "RQ7", "Age": "40",
                     "SEX": "1", "ATTENDED": "5", "REFSOURC": "05",
                     "MAINSPEF": "300", "TRETSPEF": "300", "Diagnosis_1": "Q7A1"}])
    out = orvane.group_frame(nac, grouper=grouper, mode="NAC", spell_key=KEY)
    assert out.loc[0, "ServiceLine"] is None
    assert out.loc[0, "DominantServiceLine"] is pd.NA
    assert out["DominantServiceLine"].dtype == "string"


def test_threads_default_to_the_cores_as_the_command_line_counts_them(
        grouper, monkeypatch):
    import orvane.grouper as grouper_unit
    monkeypatch.setattr(grouper_unit.os, "cpu_count", lambda: 5)
    seen = []
    for name in ("_answers", "_helper_answers"):
        real = getattr(frame_unit, name)

        def spy(*arguments, real=real):
            seen.append(arguments[-1])
            return real(*arguments)
        monkeypatch.setattr(frame_unit, name, spy)
    orvane.group_frame(frame_of([first_spell()]), grouper=grouper, spell_key=KEY)
    assert seen[-1] == 5
    monkeypatch.setattr(grouper_unit.os, "cpu_count", lambda: None)
    assert grouper_unit.thread_count(None) == 1


def test_progress_counts_the_episodes_grouped_so_far(grouper, monkeypatch):
    monkeypatch.setattr(frame_unit, "_ROUND", 3)
    frame, expected, _ = example_frame(grouper, "apc", seed=4)
    counts = []
    out = orvane.group_frame(frame, grouper=grouper, spell_key=KEY,
                             progress=counts.append)
    assert records(out) == expected
    assert len(counts) > 2 and counts == sorted(counts) and counts[-1] == len(frame)

    class Stop(Exception):
        pass

    def stop(count):
        raise Stop(count)
    with pytest.raises(Stop):
        orvane.group_frame(frame, grouper=grouper, spell_key=KEY, progress=stop)
    with pytest.raises(TypeError, match="progress= takes a function"):
        orvane.group_frame(frame, grouper=grouper, spell_key=KEY, progress="bar")


class StandInBar:
    """What group_frame uses of tqdm's bar."""
    made = []

    def __init__(self, total, unit):
        self.total, self.unit, self.n, self.closed = total, unit, 0, False
        StandInBar.made.append(self)

    def update(self, count):
        self.n += count

    def close(self):
        self.closed = True


def test_progress_true_shows_a_tqdm_bar_where_tqdm_is_installed(grouper,
                                                               monkeypatch):
    import sys
    import types
    frame = frame_of([first_spell(), dict(first_spell(), **{KEY: "S2"})])
    monkeypatch.setitem(sys.modules, "tqdm", types.ModuleType("tqdm"))
    monkeypatch.setitem(sys.modules, "tqdm.auto",
                        types.SimpleNamespace(tqdm=StandInBar))
    orvane.group_frame(frame, grouper=grouper, spell_key=KEY, progress=True)
    bar = StandInBar.made[-1]
    assert (bar.total, bar.unit, bar.n, bar.closed) == (2, "episode", 2, True)
    # Closed however the run ends.
    with pytest.raises(ValueError, match="holds a list"):
        orvane.group_frame(frame.assign(Age=[["1"], "2"]), grouper=grouper,
                           spell_key=KEY, progress=True)
    assert StandInBar.made[-1].closed

    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.delitem(sys.modules, "tqdm.auto")
    with pytest.raises(ImportError, match="tqdm is not installed"):
        orvane.group_frame(frame, grouper=grouper, spell_key=KEY, progress=True)
