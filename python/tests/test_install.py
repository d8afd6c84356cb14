"""The package as a user installs it: pip builds it with its compiled helper
into a fresh virtual environment, and the installed package finds the
module where `cmake --install` put it, with no variable set."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import BUILD, EXAMPLES, REPOSITORY

# Run in a fresh folder by the environment's interpreter: the installed
# package, not the checkout's.
SCRIPT = textwrap.dedent('''
    import json, sys, warnings
    import pandas as pd
    import orvane
    warnings.simplefilter("error")
    reference, requests = sys.argv[1:]
    grouper = orvane.Grouper(reference)
    with open(requests, encoding="utf-8") as lines:
        answers = [grouper.group(line) for line in lines]
    frame = pd.DataFrame([{"SpellId": "S-A1", "Id": "E1", "PROCODET": "RQ7",
                           "Age": "67", "SEX": "2", "CLASSPAT": "1",
                           "ADMIMETH": "11", "MAINSPEF": "105",
                           "TRETSPEF": "105", "Diagnosis_1": "M4A2",
                           "Diagnosis_2": "Q7A1", "Procedure_1": "C41.2",
                           "Procedure_2": "X20.2"}])
    grouped = orvane.group_frame(frame, grouper=grouper, spell_key="SpellId")
    print(json.dumps({"helper": orvane.helper_loaded(),
                      "helper_file": orvane._helper.load().__file__,
                      "module": grouper.module_path,
                      "answers": answers,
                      "service_line": list(grouped.loc[0, "ServiceLine"])}))
''')


def run(command, **arguments):
    result = subprocess.run(command, capture_output=True, text=True,
                            timeout=600, **arguments)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_pip_installs_the_package_with_its_helper_and_finds_the_module(tmp_path):
    if not (BUILD / "cmake_install.cmake").exists():
        pytest.skip(f"{BUILD} is not a CMake build tree")
    source = tmp_path / "source"
    shutil.copytree(REPOSITORY / "python", source,
                    ignore=shutil.ignore_patterns("__pycache__", "tests", "bench"))
    environment = tmp_path / "env"
    interpreter = str(environment / "bin" / "python")
    # The system interpreter, whose Debian packages (pandas, pybind11) the
    # environment sees.
    run(["/usr/bin/python3", "-m", "venv", "--system-site-packages",
         str(environment)])
    run([interpreter, "-m", "pip", "install", "-q", "--no-build-isolation",
         "--no-index", str(source)])
    # The module into the environment's prefix, as `cmake --install` puts it
    # under any prefix.
    run(["cmake", "--install", str(BUILD), "--prefix", str(environment)])
    fresh = tmp_path / "elsewhere"
    fresh.mkdir()
    clean = {k: v for k, v in os.environ.items()
             if not k.startswith("ORVANE_") and k not in ("PYTHONPATH", "PYTHONHOME")}
    out = json.loads(run([interpreter, "-c", SCRIPT,
                          str(environment / "share" / "orvane" / "sampledata"),
                          str(EXAMPLES / "apc.jsonl")], cwd=fresh, env=clean))
    assert out["helper"] is True
    assert out["helper_file"].startswith(str(environment))
    assert out["module"] == str(environment / "lib" / "orvane" /
                                "ProcessorOrvane_1819_x64.so")
    expected = (EXAMPLES / "apc.expected.jsonl").read_text("utf-8").splitlines()
    assert out["answers"] == [json.loads(line) for line in expected]
    assert out["service_line"] == ["CAN23"]
