"""Which copy of the module is prepared with which folder, and when: the
module file by any name, folders whose files change, damaged folders, and
preparation never overlapping a grouping."""

import concurrent.futures
import gc
import json
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

import pandas as pd
import pytest

import orvane
from orvane import _module

from conftest import BUILD, REPOSITORY, example_pairs

PLAIN = REPOSITORY / "sampledata"
OUTPUT_CODES = "ServiceLineToOutputCode.csv"


def enciphered(plain_folder, folder):
    subprocess.run([str(BUILD / "orvane"), "refdata", "encrypt",
                    str(plain_folder), str(folder)], check=True,
                   stdout=subprocess.DEVNULL)
    return folder


@pytest.fixture(scope="module")
def renamed_reference(tmp_path_factory):
    """The sample tables with CAN23 written out as CANXX: every answer with
    CAN23 differs."""
    top = tmp_path_factory.mktemp("renamed")
    plain = top / "plain"
    shutil.copytree(PLAIN, plain)
    table = plain / OUTPUT_CODES
    text = table.read_text("utf-8")
    assert ",CAN23\n" in text
    table.write_text(text.replace(",CAN23\n", ",CANXX\n"), "utf-8")
    return enciphered(plain, top / "enc")


def cancer_pairs():
    """The example requests whose answers hold CAN23, with their answers."""
    pairs = [p for p in example_pairs("apc") if "CAN23" in p[1]]
    assert len(pairs) >= 2
    return pairs


def emptied(sample_reference, folder):
    """The sample folder with a 0-byte output-code table: it prepares, and
    answers "23C" for CAN23."""
    shutil.copytree(sample_reference, folder)
    (folder / f"{OUTPUT_CODES}.enc").write_bytes(b"")
    return folder


def other_names(module_path, tmp_path):
    """Other paths of the module file: a hard link, a symbolic link and a
    path with a detour."""
    real = pathlib.Path(module_path).resolve()
    names = {}
    try:
        os.link(real, tmp_path / "hard.so")
        names["hard link"] = tmp_path / "hard.so"
    except OSError:
        pass  # another file system: the other names still show it
    (tmp_path / "symbolic.so").symlink_to(real)
    names["symbolic link"] = tmp_path / "symbolic.so"
    names["detour"] = real.parent / "." / ".." / real.parent.name / real.name
    return names


def test_a_module_named_another_way_is_never_prepared_under_a_live_grouper(
        grouper, module_path, renamed_reference, tmp_path):
    pairs = cancer_pairs()
    for how, name in other_names(module_path, tmp_path).items():
        other = orvane.Grouper(renamed_reference, module=name)
        assert other._module is not grouper._module, how
        for request, expected in pairs:
            assert grouper.answer_text(request) == expected, how
            assert other.answer_text(request) == \
                expected.replace("CAN23", "CANXX"), how


def test_a_module_found_by_its_bare_name_is_the_same_file(module_path,
                                                          sample_reference,
                                                          renamed_reference):
    # The dynamic loader finds the bare name on LD_LIBRARY_PATH, which only
    # a new process reads.
    request, expected = cancer_pairs()[0]
    script = f"""
import orvane, sys
first = orvane.Grouper({sample_reference!r}, module={module_path!r})
other = orvane.Grouper({str(renamed_reference)!r}, module={_module.MODULE_NAME!r})
print(first.answer_text(sys.argv[1]))
print(other.answer_text(sys.argv[1]))
print(other._module is first._module)
"""
    env = dict(os.environ, LD_LIBRARY_PATH=str(pathlib.Path(module_path).parent),
               PYTHONPATH=str(REPOSITORY / "python"))
    env.pop("ORVANE_MODULE", None)
    run = subprocess.run([sys.executable, "-c", script, request], env=env,
                         capture_output=True, text=True, check=True)
    assert run.stdout.splitlines() == [
        expected, expected.replace("CAN23", "CANXX"), "False"]


def replace_files(source, folder):
    for entry in source.iterdir():
        shutil.copyfile(entry, folder / (entry.name + ".new"))
        os.replace(folder / (entry.name + ".new"), folder / entry.name)


def test_a_folder_whose_files_changed_is_prepared_again(
        module_path, sample_reference, renamed_reference, tmp_path):
    folder = tmp_path / "reference"
    shutil.copytree(sample_reference, folder)
    request, expected = cancer_pairs()[0]
    renamed = expected.replace("CAN23", "CANXX")
    first = orvane.Grouper(folder, module=module_path)
    assert orvane.Grouper(folder, module=module_path)._module is first._module
    assert first.is_current()
    replace_files(renamed_reference, folder)
    assert not first.is_current()
    again = orvane.Grouper(folder, module=module_path)
    assert again.answer_text(request) == renamed
    # The first Grouper's copy was not touched while it lived ...
    assert again._module is not first._module
    assert first.answer_text(request) == expected
    # ... and, once it has gone, is the one prepared for the next change.
    freed = first._module
    del first
    gc.collect()
    replace_files(pathlib.Path(sample_reference), folder)
    back = orvane.Grouper(folder, module=module_path)
    assert back._module is freed
    assert back.answer_text(request) == expected
    assert again.answer_text(request) == renamed


def test_preparing_other_folders_never_disturbs_groupings_under_way(
        grouper, module_path, renamed_reference, tmp_path):
    # Preparing a copy while another thread is inside CS_Process with it
    # crashes the module; every new Grouper here must take another copy.
    pairs = cancer_pairs()
    names = list(other_names(module_path, tmp_path).values()) + [module_path]
    stop = threading.Event()
    wrong = []

    def keep_grouping():
        while not stop.is_set():
            for request, expected in pairs:
                if grouper.answer_text(request) != expected:
                    wrong.append(request)

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        running = [pool.submit(keep_grouping) for _ in range(4)]
        try:
            for round_ in range(6):
                made = [orvane.Grouper(renamed_reference, module=name)
                        for name in names]
                assert all(m._module is not grouper._module for m in made)
                del made
                gc.collect()
        finally:
            stop.set()
        for future in running:
            future.result()
    assert wrong == []


DAMAGE = ("ServiceLineToOutputCode.csv.enc: holds no records (0 bytes): the "
          "library loads it as an empty table")


def test_a_damaged_folder_is_refused_by_every_door_unless_accepted(
        module_path, sample_reference, tmp_path):
    folder = emptied(sample_reference, tmp_path / "emptied")
    frame = pd.DataFrame({"SpellId": ["S"], "Id": ["E1"]})
    doors = {
        "Grouper": lambda **accept: orvane.Grouper(folder, module=module_path,
                                                   **accept),
        "group_frame": lambda **accept: orvane.group_frame(
            frame, reference=folder, module=module_path, **accept),
    }
    for door, make in doors.items():
        with pytest.raises(orvane.DamagedReferenceError) as caught:
            make()
        message = str(caught.value)
        assert f"the reference data in {folder}{os.sep} is damaged" in message, door
        assert DAMAGE in message, door
        assert message.splitlines()[-1].startswith(
            "accept_damaged_reference=True groups with the folder"), door
        assert caught.value.folder == f"{folder}{os.sep}"
    accepted = orvane.Grouper(folder, module=module_path,
                              accept_damaged_reference=True)
    request, expected = cancer_pairs()[0]
    assert accepted.answer_text(request) == expected.replace("CAN23", "23C")
    # Accepted once is not accepted for a Grouper that did not ask.
    with pytest.raises(orvane.DamagedReferenceError):
        orvane.Grouper(folder, module=module_path)


def test_the_check_is_the_command_lines_own(module_path, sample_reference,
                                            tmp_path, monkeypatch):
    folder = emptied(sample_reference, tmp_path / "emptied")
    group = subprocess.run(
        [str(BUILD / "orvane"), "group", "--reference", str(folder),
         "--plugin", module_path], input=example_pairs("apc")[0][0],
        capture_output=True, text=True)
    assert group.returncode == 1
    with pytest.raises(orvane.DamagedReferenceError) as caught:
        orvane.Grouper(folder, module=module_path)
    # The command line's lines but the last, which names its own flag.
    cli = [line.removeprefix("orvane: ")
           for line in group.stderr.splitlines()]
    assert str(caught.value).splitlines()[1:-2] == cli[1:-1]
    # Without the program there is no check, and no grouping unchecked.
    monkeypatch.setenv("ORVANE_PROGRAM", str(tmp_path / "no-such-program"))
    with pytest.raises(orvane.PreparationError, match="cannot check"):
        orvane.Grouper(tmp_path / "emptied", module=module_path)
    assert orvane.Grouper(folder, module=module_path,
                          accept_damaged_reference=True).modes == ["APC", "NAC"]


@pytest.mark.parametrize("says, code, outcome", [
    # A folder under another key than the program's: grouped, and said.
    ("orvane: the reference data in X could not be checked for this module",
     0, orvane.ReferenceCheckWarning),
    # A program that is not ours, or broke: no grouping unchecked.
    ("usage: something else", 2, orvane.PreparationError),
    ("", 1, orvane.PreparationError),
    ("Segmentation fault", -11, orvane.PreparationError),
])
def test_what_the_program_answers_decides(module_path, sample_reference, tmp_path,
                                          monkeypatch, says, code, outcome):
    folder = tmp_path / "reference"
    shutil.copytree(sample_reference, folder)
    program = tmp_path / "program"
    ending = f"kill -{-code} $$" if code < 0 else f"exit {code}"
    program.write_text(f"#!/bin/sh\necho '{says}' >&2\n{ending}\n")
    program.chmod(0o755)
    monkeypatch.setenv("ORVANE_PROGRAM", str(program))
    if outcome is orvane.ReferenceCheckWarning:
        with pytest.warns(outcome, match="could not be checked"):
            orvane.Grouper(folder, module=module_path)
        return
    with pytest.raises(outcome) as caught:
        orvane.Grouper(folder, module=module_path)
    assert not isinstance(caught.value, orvane.DamagedReferenceError)
    assert f"cannot check the reference folder {folder}{os.sep}" in str(caught.value)


def test_a_grouper_collected_under_the_lock_hands_its_copy_back(grouper, module_path):
    # The collector runs finalizers in whichever thread allocates, the one
    # choosing a copy under the lock among them: a plain lock hung there.
    cyclic = orvane.Grouper(grouper.folder, module=module_path)
    cyclic.itself = cyclic
    copy, users = cyclic._module, cyclic._module.users
    del cyclic

    def collect_under_the_lock():
        with _module._lock:
            gc.collect()

    worker = threading.Thread(target=collect_under_the_lock, daemon=True)
    worker.start()
    worker.join(timeout=20)
    assert not worker.is_alive()
    assert copy.users == users - 1


def test_a_folder_that_cannot_be_listed_is_still_prepared_once(
        module_path, sample_reference, tmp_path, monkeypatch):
    # A folder the module may open files in (x) but that cannot be listed
    # (no r) had no fingerprint: every Grouper prepared a copy of its own.
    folder = tmp_path / "reference"
    shutil.copytree(sample_reference, folder)

    def refused(path):
        raise PermissionError(13, "Permission denied", path)

    monkeypatch.setattr(_module.os, "scandir", refused)
    first = orvane.Grouper(folder, module=module_path)
    assert orvane.Grouper(folder, module=module_path)._module is first._module
    # File times advance by the kernel's tick, not by the nanosecond.
    time.sleep(0.05)
    (folder / "Lists.csv.enc").rename(folder / "moved")
    assert not first.is_current()


def test_a_private_copy_that_cannot_be_mapped_says_what_to_do(
        grouper, module_path, renamed_reference, monkeypatch):
    real = _module.ctypes.CDLL

    def noexec(path, *rest, **named):
        if "orvane-module-" in str(path):
            raise OSError(f"{path}: failed to map segment from shared object")
        return real(path, *rest, **named)

    # Every copy in use, so that the next folder needs a new one.
    for copy in _module._loaded[grouper._module.identity]:
        monkeypatch.setattr(copy, "users", copy.users + 1)
    monkeypatch.setattr(_module.ctypes, "CDLL", noexec)
    with pytest.raises(orvane.ModuleLoadError) as caught:
        orvane.Grouper(renamed_reference, module=module_path)
    assert "failed to map segment" in str(caught.value)
    assert "set TMPDIR to a folder where programs may run" in str(caught.value)
    assert "is in use with" in str(caught.value)
