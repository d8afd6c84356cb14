"""The column rules and the header check of group_frame, held to the
command line's by the table both read (tests/header_cases.json), and an
extract of a layout no mapping names, grouped from the refusal's fix."""

import json
import os
import shlex
import warnings

import pandas as pd
import pytest

import orvane
from orvane import columns as orvane_columns

from conftest import REPOSITORY, example_pairs

CASES = json.loads((REPOSITORY / "tests" / "header_cases.json").read_text("utf-8"))["cases"]


class Recorder:
    """The real module's answers, with every request kept."""

    def __init__(self, real):
        self.real = real
        self.modes = real.modes
        self.schema = real.schema
        self.requests = []

    def _answer(self, request):
        self.requests.append(request)
        return self.real.answer_text(request).encode("utf-8")


def mode_fields(grouper, mode):
    return orvane_columns.ModeFields(grouper.schema, mode).names


def columns_of(case):
    assert not ("rules" in case and "file" in case), "a case gives one or the other"
    if "file" in case:
        return str(REPOSITORY / case["file"])
    rules = {}
    for rule in case.get("rules", []):
        source, target = rule.split("=", 1)
        rules[source] = target or None
    return rules or None


def expected_lines(case):
    shipped = str(orvane_columns.shipped_folder())
    return [line.replace("{columns}", shipped) for line in case["lines"]]


@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_a_header_is_planned_and_said_as_the_command_line_does(grouper, case):
    frame = pd.DataFrame([[f"c{i + 1}" for i in range(len(case["header"]))]],
                         columns=case["header"], dtype=object)
    recorder = Recorder(grouper)
    arguments = dict(grouper=recorder, mode=case["mode"], spell_key=case["key"],
                     columns=columns_of(case),
                     accept_header_mismatch=case.get("accept", False))
    if case["outcome"] == "refused":
        with pytest.raises(orvane.HeaderMismatchError) as refused:
            orvane.group_frame(frame, **arguments)
        assert refused.value.lines == expected_lines(case)
        assert str(refused.value) == "\n".join(expected_lines(case))
        assert isinstance(refused.value, ValueError) and recorder.requests == []
        return
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        orvane.group_frame(frame, **arguments)
    header = [str(w.message) for w in said
              if issubclass(w.category, orvane.frame.HeaderWarning)]
    assert header == (["\n".join(expected_lines(case))] if case["lines"] else [])
    sent = json.loads(recorder.requests[0])["Spell"]
    fields = mode_fields(grouper, case["mode"])
    episode = {k: v for k, v in sent["Episodes"][0].items()
               if k in fields and v not in ("", [])}
    assert {"spell": sent.get("Id"), "episode": episode} == case["plan"]


def test_rules_of_a_dict_and_of_a_file_read_alike(grouper, tmp_path):
    frame = pd.DataFrame([["S1", "E1", "RQ7", "40", "1", "1", "11", "300", "300",
                           "M4A2", "Q7A1", "2018-01-01"]],
                         columns=["SPELL_ID", "EPIKEY", "PROCODET", "STARTAGE", "SEX",
                                  "CLASSPAT", "ADMIMETH", "MAINSPEF", "TRETSPEF",
                                  "DIAG_01", "DIAG_02", "ADMIDATE"])
    as_file = orvane.group_frame(frame, grouper=grouper,
                                 columns=REPOSITORY / "examples/extract-columns.txt")
    as_dict = orvane.group_frame(frame, grouper=grouper, columns={
        "SPELL_ID": "SpellId", "EPIKEY": "Id", "STARTAGE": "Age",
        "DIAG_NN": "Diagnosis", "ADMIDATE": None})
    pd.testing.assert_frame_equal(as_file, as_dict)
    assert as_file.loc[0, "Success"]
    broken = tmp_path / "broken.txt"
    broken.write_text("# rules\nSPELL_ID\n")
    with pytest.raises(ValueError, match=r"broken.txt line 2: \"SPELL_ID\" is not a column rule"):
        orvane.group_frame(frame, grouper=grouper, columns=broken)
    twice = tmp_path / "twice.txt"
    twice.write_bytes(b"\xef\xbb\xbfSPELL_ID=SpellId\r\nDIAG_NN=Diagnosis\r\n\r\nSPELL_ID=Id\r\n")
    with pytest.raises(ValueError, match=r"twice.txt lines 1 and 4 both give a rule for \"SPELL_ID\", "
                                         r"so which one holds cannot be told; keep one of them"):
        orvane.group_frame(frame, grouper=grouper, columns=twice)


# A layout that neither the tests' table nor the shipped mappings name,
# codes in lower case and with blanks, as an extract arrives.
NEW_LAYOUT = ["HOSPITAL_SPELL", "EPIKEY", "DATE_ADMITTED", "AGE_WHEN_ADMITTED", "Sex",
              "classpat", "admimeth", "mainspef", "tretspef", "PROVIDER_ORG",
              "ICD_4_01", "ICD_4_02", "ICD_4_03", "OPCODE_4_01", "OPCODE_4_02", "OPCODE_4_03",
              "WARD_01", "GP"]
NEW_ROWS = [
    ["S-A1", "E1", "2018-04-02", "67", "2", "1", "11", "105", "105", "RQ7",
     "m4a2 ", " Q7A1", "", "c41.2", "X20.2", "", "", "G1"],
    ["S-A2", "E1", "2018-05-14", "71", "1", "1", "11", "118", "118", "RQ7",
     "M4B7", "h2f3", "", "K21.3 ", "C48.5", "", "", "G2"],
    ["S-A2", "E2", "2018-05-14", "71", "1", "1", "11", "300", "300", "RQ7",
     "B8A3", "B8A2", "", "G60.1", "", "", "WS07", "G2"],
    ["S-A2", "E3", "2018-05-14", "71", "1", "1", "11", "300", "300", "RQ7",
     "k6g1 ", "", "", "R22.1", "V58.8", "U12.3", "", "G2"],
]


def fix_of(refusal):
    """The rules the refusal's last line names, as columns=."""
    words = shlex.split(refusal.lines[-1].split("so nothing was grouped; ")[1].split(" reads it")[0])
    assert words[::2] == ["--column"] * (len(words) // 2)
    return dict(word.split("=", 1) for word in words[1::2])


def test_a_new_layout_groups_in_two_tries_as_the_clean_lines_do(grouper):
    frame = pd.DataFrame(NEW_ROWS, columns=NEW_LAYOUT)
    with pytest.raises(orvane.HeaderMismatchError) as refused:
        orvane.group_frame(frame, grouper=grouper)
    columns = fix_of(refused.value)
    with pytest.warns(orvane.frame.NormalisableWarning) as said:
        orvane.group_frame(frame, grouper=grouper, columns=columns)
    assert [str(w.message) for w in said if w.category is orvane.frame.NormalisableWarning] == [
        '3 episodes have an invalid "Diagnosis"; 3 of them would validate with '
        "normalise_codes=True (--normalise-codes)\n"
        '2 episodes have an invalid "Procedure"; 2 of them would validate with '
        "normalise_codes=True (--normalise-codes)"]
    recorder = Recorder(grouper)
    with warnings.catch_warnings():
        warnings.simplefilter("error", orvane.frame.NormalisableWarning)
        out = orvane.group_frame(frame, grouper=recorder, columns=columns,
                                 normalise_codes=True)
    # The answers are the module's answers to the clean lines, byte for
    # byte (the columns not read are sent, and the module ignores them).
    clean = [request for request, _ in example_pairs("apc")[:2]]
    assert [grouper.answer_text(r) for r in recorder.requests] == \
        [grouper.answer_text(r) for r in clean]
    answers = [json.loads(grouper.answer_text(r)) for r in clean]
    episodes = [e for a in answers for e in a["Episodes"]]
    assert out["DominantServiceLine"].tolist() == [e["DominantServiceLine"] for e in episodes]
    assert out["Success"].tolist() == [True] * 4


def test_what_normalising_would_mend_is_counted_wherever_the_rows_stand(grouper):
    """The episodes to mend found among many clean spells, their own
    spells' rows scattered between them, count as they do alone."""
    columns = fix_of(pytest.raises(orvane.HeaderMismatchError, orvane.group_frame,
                                   pd.DataFrame(NEW_ROWS, columns=NEW_LAYOUT),
                                   grouper=grouper).value)
    clean = NEW_ROWS[2]
    rows = [[f"S-P{i}"] + clean[1:] for i in range(600)]
    for place, row in zip([5, 170, 171, 599], NEW_ROWS):
        rows.insert(place, row)
    with pytest.warns(orvane.frame.NormalisableWarning) as said:
        orvane.group_frame(pd.DataFrame(rows, columns=NEW_LAYOUT), grouper=grouper,
                           columns=columns, threads=1)
    assert [str(w.message) for w in said
            if w.category is orvane.frame.NormalisableWarning] == [
        '3 episodes have an invalid "Diagnosis"; 3 of them would validate with '
        "normalise_codes=True (--normalise-codes)\n"
        '2 episodes have an invalid "Procedure"; 2 of them would validate with '
        "normalise_codes=True (--normalise-codes)"]


def test_normalising_is_the_command_lines(grouper):
    frame = pd.DataFrame({
        "SpellId": ["S1", "S1", "S2"],
        "Id": [" E1", "E2 ", "e3"],
        "Age": pd.Series([" 40", None, "\t50\t"], dtype=object),
        "SEX": pd.Series(["1 ", "2", "1"], dtype="string"),
        "Diagnosis": pd.Series([["m4a2 ", None], " q7a1", "ä\tb\t "], dtype=object),
        "Procedure_1": [" c41.2", "", float("nan")],
        "ADMIMETH": [11, 11, 12],
    })
    fields = orvane_columns.ModeFields(grouper.schema, "APC")
    _, planned, _ = orvane.frame.plan_frame(list(frame.columns), "SpellId", None,
                                            fields, accept_header_mismatch=True)
    out = orvane.frame.normalised_frame(frame, planned, fields)
    # "Id" is not a code; only "uppercase" fields are upper-cased, and only
    # their ASCII letters.
    assert out["Id"].tolist() == [" E1", "E2 ", "e3"]
    assert out["Age"].tolist() == ["40", None, "50"]
    assert out["SEX"].tolist() == ["1", "2", "1"]
    assert out["Diagnosis"].tolist() == [["M4A2", None], "Q7A1", "ä\tB"]
    assert out["Procedure_1"].tolist()[:2] == ["C41.2", ""]
    assert out["ADMIMETH"].tolist() == [11, 11, 12]
    assert frame["Age"].tolist() == [" 40", None, "\t50\t"]


def random_header(rng):
    """A header of the kind extracts have: fields as the schema spells them,
    in lower case or misspelt, numbered families with and without a code
    width, the shipped layouts' names, descriptive and abbreviated names that
    compete for one field, and columns like nothing."""
    pool = ["SpellId", "spellid", "SPELL_ID", "PROVSPNO", "HOSP_SPELL", "Id", "EPIKEY", "id",
            "PROCODET", "procodet", "PROCODE3", "PROCODE5", "PROVIDER", "Age", "AGE", "STARTAGE",
            "AGE_YRS", "SEX", "sex", "Sex", "SEXX", "CLASSPAT", "classpat", "CLASPAT", "ADMIMETH",
            "ADMIDATE", "MAINSPEF", "MAIN_SPEF", "TRETSPEF", "tretspef", "ATTENDED", "REFSOURC",
            "PURCODE", "CSNum", "EPIORDER", "DISDATE", "GP", "NOTE", "", "Diagnosis", "Procedure",
            "Age at start", "O'Brien", "Spell Key", "séx", "admission_date", "admission_method",
            "ADM_DATE", "ADM_MTH", "main_spec", "treat_spec", "class_of_patient", "gender",
            "patient_class", "referral_source", "attendance_status", "primary_diagnosis",
            "nhs_number", "Treatment Function", "ProviderSpellNumber", "MainSpecialty",
            "Patient Class", "NHSNumber", "Age at Appointment", "Source of Referral",
            "PrimaryDiagnosis", "Primary Diagnosis", "primary_procedure", "EpisodeNumber",
            "Attendance Ref", "Spell-Ref", "NHS.Number", "STARTAGE_CALC", "CALC_STARTAGE",
            "PAGE_NO", "MESSAGE", "STARTAGE CALC", "EPIKEY_OLD", "CALC_AGE_YRS", "PatientSexCode",
            "PATIENT_ID"]
    families = ["Diagnosis_", "diagnosis_", "DIAG_", "DIAG_4_", "DIAG_3_", "DX_4_", "OPER_",
                "OPERTN_4_", "PROC_", "WARDSEC_", "WARD_", "CRIT_", "Diagnosys_", "ICD10_",
                "secondary_diagnosis_", "diag_4_", "opcs_4_", "Diagnosis ", "SecondaryDiagnosis",
                "Proc Code ", "PROCODE", "OPERTN_", "ICD_4_", "WARD_SEC_CODE_"]
    header = rng.sample(pool, rng.randint(3, 14))
    for family in rng.sample(families, rng.randint(0, 3)):
        header += [f"{family}{i:02d}" for i in range(1, rng.randint(2, 5))]
    rng.shuffle(header)
    return header


def test_random_headers_are_said_alike_by_both(grouper, tmp_path):
    # Beyond the table: the two implementations on headers neither was
    # written for, with rules and keys of every kind.
    import random
    import subprocess
    from conftest import BUILD
    rng = random.Random(28)
    rules = ["DIAG_NN=Diagnosis", "diag_4_NN=Diagnosis", "OPER_NN=Procedure", "STARTAGE=Age",
             "sex=SEX", "EPIORDER=", "SPELL_ID=SpellId", "PROCODE5=PROCODET", "X=Y"]
    path = tmp_path / "random.csv"
    prefix = f"orvane: {path}: "
    for case in range(int(os.environ.get("ORVANE_RANDOM_HEADERS", "60"))):
        header = random_header(rng)
        chosen = rng.sample(rules, rng.randint(0, 3))
        key = rng.choice(["SpellId", "SpellId", "SPELL_ID", "spellid", "HOSP_SPELL"])
        mode = rng.choice(["APC", "NAC"])
        path.write_text(",".join(header) + "\n", encoding="utf-8")
        arguments = [str(BUILD / "orvane"), "group", "--reference", grouper.folder, "--mode", mode,
                     str(path), "--spell-key", key]
        for rule in chosen:
            arguments += ["--column", rule]
        said = subprocess.run(arguments, capture_output=True, text=True, timeout=60).stderr
        expected = [line[len(prefix):] for line in said.splitlines() if line.startswith(prefix)]
        mapping = orvane_columns.ColumnMapping()
        for rule in chosen:
            mapping.add(rule)
        plan = orvane_columns.check_header(
            header, mapping, key, orvane_columns.ModeFields(grouper.schema, mode))
        assert plan.lines == expected, (header, chosen, key, mode)
