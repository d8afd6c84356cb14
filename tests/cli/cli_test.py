#!/usr/bin/env python3
"""Drives the real `orvane` binary the way its users do.

The answers `orvane group` writes are compared byte for byte with those of
module_oracle, the simplest possible host of the same module, and with the
hand-worked answers under examples/. Reference folders with faults are built
from the small plain set in data/reference/ by replacing single files.
"""

import argparse
import collections
import csv
import html.parser
import io
import itertools
import json
import os
import random
import re
import resource
import shlex
import shutil
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None

REFERENCE_FILES = [
    "ValidationLists.csv",
    "Lists.csv",
    "RuleDefs.csv",
    "TriggerAndRulesToHrg.csv",
    "ServiceLineToNPoC.csv",
    "ServiceLineToOutputCode.csv",
]

EXIT_OK, EXIT_DATA, EXIT_USAGE = 0, 1, 2


def run(args, stdin=b"", cwd=None):
    """Runs orvane; returns (exit code, stdout bytes, stderr text)."""
    process = subprocess.run(
        [ARGS.orvane] + args,
        input=stdin,
        capture_output=True,
        timeout=120,
        cwd=cwd,
    )
    return process.returncode, process.stdout, process.stderr.decode("utf-8", "replace")


def plain_reference():
    """The six plain files of the small reference set, by name."""
    files = {}
    for name in REFERENCE_FILES:
        with open(os.path.join(ARGS.data, "reference", name), "rb") as f:
            files[name] = f.read()
    return files


def plain_folder(path):
    """A new folder at `path` holding the six plain files; returns `path`."""
    os.mkdir(path)
    for name, text in plain_reference().items():
        with open(os.path.join(path, name), "wb") as f:
            f.write(text)
    return path


class TempDir:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="orvane-cli-")

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def file(self, name, data):
        path = os.path.join(self.path, name)
        with open(path, "wb") as f:
            f.write(data)
        return path


class CliTestCase(unittest.TestCase):
    def setUp(self):
        self.temp = TempDir()
        self.addCleanup(self.temp.cleanup)

    def reference(self, **changes):
        """An enciphered reference folder: the small set with files replaced
        (name without .csv, text as bytes) or left out (None)."""
        plain = plain_reference()
        for key, text in changes.items():
            plain[key + ".csv"] = text
        source = tempfile.mkdtemp(dir=self.temp.path)
        target = tempfile.mkdtemp(dir=self.temp.path)
        for name, text in plain.items():
            if text is not None:
                with open(os.path.join(source, name), "wb") as f:
                    f.write(text)
        code, _, err = run(["refdata", "encrypt", source, target])
        self.assertIn(code, (EXIT_OK, EXIT_DATA), err)
        return target + "/"

    def oracle(self, folder, requests):
        """The module's own answers to the request lines."""
        process = subprocess.run(
            [ARGS.oracle, folder], input=requests, capture_output=True, timeout=120
        )
        self.assertEqual(process.returncode, 0, "the oracle could not prepare")
        return process.stdout


def request(mode, spell):
    return json.dumps({"Group": mode, "Spell": spell}, separators=(",", ":"))


def apc_episode(number, rng):
    return {
        "Id": "E%d" % number,
        "PROCODET": "P",
        "ADMIMETH": rng.choice(["11", "21", "99"]),
        "Age": rng.choice(["40", "41", "7"]),
        "SEX": rng.choice(["1", "2"]),
        "MAINSPEF": "300",
        "CLASSPAT": "1",
        "TRETSPEF": "300",
        "Diagnosis": rng.sample(["D1", "D2", "D3", "X"], rng.randint(0, 3)),
        "Procedure": rng.sample(["P1", "P2", "ZA"], rng.randint(0, 2)),
    }


def random_requests(count, seed=7):
    """Request lines of both modes, some with many episodes."""
    rng = random.Random(seed)
    lines = []
    for i in range(count):
        if rng.random() < 0.2:
            episode = apc_episode(1, rng)
            episode.update({"ATTENDED": "5", "REFSOURC": "05"})
            lines.append(request("NAC", {"Id": "N%d" % i, "Episodes": [episode]}))
        else:
            episodes = [apc_episode(j, rng) for j in range(rng.randint(1, 6))]
            lines.append(request("APC", {"Id": "S%d" % i, "Episodes": episodes}))
    return ("\n".join(lines) + "\n").encode()


class DescribeTest(CliTestCase):
    def test_info_shows_the_record_and_versions(self):
        code, out, err = run(["info", "--plugin", ARGS.module])
        self.assertEqual(code, EXIT_OK, err)
        rows = {line[:18].strip(): line[19:] for line in out.decode().splitlines()}
        self.assertEqual(rows["module"], ARGS.module)
        self.assertEqual(rows["plug-in name"], "Orvane_1819")
        self.assertEqual(rows["plug-in type"], "Processor")
        self.assertEqual(rows["protocol format"], "JSON")
        self.assertEqual(rows["description"], "Orvane 2018/19")
        self.assertEqual(rows["version"], "1.1")
        self.assertEqual(rows["interface version"], "11")

    def test_module_is_found_beside_the_executable(self):
        code, out, err = run(["info"])
        self.assertEqual(code, EXIT_OK, err)
        expected = os.path.join(os.path.dirname(ARGS.orvane), os.path.basename(ARGS.module))
        self.assertIn(expected, out.decode())

    def test_unprepared_schema_lists_no_modes(self):
        code, out, err = run(["schema", "--compact"])
        self.assertEqual(code, EXIT_OK, err)
        self.assertEqual(
            out,
            b'{"SchemaHeader":{"Format":"SpellEpisode","Version":"1.4"},'
            b'"SpellEpisode":{"Modes":[]}}\n',
        )

    def test_prepared_schema_is_pretty_and_unchanged(self):
        folder = self.reference()
        code, compact, err = run(["schema", "--reference", folder, "--compact"])
        self.assertEqual(code, EXIT_OK, err)
        code, pretty, err = run(["schema", "--reference", folder])
        self.assertEqual(code, EXIT_OK, err)
        self.assertGreater(pretty.count(b"\n"), 50)
        self.assertEqual(json.loads(pretty), json.loads(compact))
        modes = [m["Name"] for m in json.loads(compact)["SpellEpisode"]["Modes"]]
        self.assertEqual(modes, ["APC", "NAC"])

    def test_schema_with_unpreparable_folder_fails(self):
        folder = self.reference(Lists=None)
        code, out, err = run(["schema", "--reference", folder])
        self.assertEqual(code, EXIT_DATA)
        self.assertEqual(out, b"")
        self.assertIn("orvane refdata check", err)

    def test_missing_module_is_a_data_problem(self):
        for command in (["info"], ["schema"], ["group", "--reference", self.reference()]):
            with self.subTest(command=command[0]):
                code, out, err = run(command + ["--plugin", self.temp.path + "/none.so"])
                self.assertEqual(code, EXIT_DATA)
                self.assertIn("cannot load the module", err)
                self.assertEqual(out, b"")

    def test_command_line_mistakes_exit_2(self):
        cases = [
            [],
            ["frobnicate"],
            ["info", "--no-such-option"],
            ["group"],
            ["group", "--reference", "x", "--mode", "apc"],
            ["group", "--reference", "x", "--format", "xml"],
            ["group", "--reference", "x", "--threads", "0"],
            ["refdata"],
            ["refdata", "encrypt", "only-one"],
            ["refdata", "check", "x", "--key", ""],
        ]
        for args in cases:
            with self.subTest(args=args):
                code, out, err = run(args)
                self.assertEqual(code, EXIT_USAGE, err)

    def test_bare_orvane_lists_the_commands_its_help_has(self):
        code, out, err = run([])
        self.assertEqual((code, out), (EXIT_USAGE, b""))
        self.assertTrue(err.startswith("Usage: orvane COMMAND [OPTIONS]\n"), err)
        listed = re.findall(r"^  (\S+) +(\S.*)$", err, re.M)
        _, page, _ = run(["--help"])
        helped = re.findall(r"^  ([a-z]+) {2,}\S", page.decode().split("Subcommands:")[1], re.M)
        self.assertEqual([name for name, _ in listed], helped)
        for name, summary in listed:
            with self.subTest(command=name):
                self.assertLessEqual(len("  %-9s %s" % (name, summary)), 80)
                code, _, _ = run([name, "--help"])
                self.assertEqual(code, EXIT_OK)

    def test_version_names_the_module_it_finds(self):
        code, out, err = run(["--version"])
        self.assertEqual((code, err), (EXIT_OK, ""))
        lines = out.decode().splitlines()
        _, info, _ = run(["info"])
        info = dict(re.findall(r"^(.+?)  +(.*)$", info.decode(), re.M))
        self.assertEqual(lines, [lines[0], "module %s: %s %s" % (info["module"], info["plug-in name"],
                                                                  info["version"])])
        self.assertRegex(lines[0], r"^orvane \d+\.\d+\.\d+$")
        # A program with no module beside it still says its own version.
        alone = os.path.join(self.temp.path, "orvane")
        shutil.copy(ARGS.orvane, alone)
        process = subprocess.run([alone, "--version"], capture_output=True, timeout=60)
        self.assertEqual((process.returncode, process.stdout.decode()), (EXIT_OK, lines[0] + "\n"))

    def test_wrong_names_are_named_with_the_nearest_spelling(self):
        # CLI11 alone would say a subcommand or --reference is missing.
        cases = [
            (["grop"], 'orvane: unknown command "grop" (did you mean "group"?)'),
            (["--verison"], 'orvane: unknown option "--verison" (did you mean "--version"?)'),
            (["group", "--refrence", "x"], 'orvane group: unknown option "--refrence" (did you mean "--reference"?)'),
            (["group", "--reference", "x", "--quite"], 'unknown option "--quite" (did you mean "--quiet"?)'),
            (["refdata", "chek", "x"], 'orvane refdata: unknown command "chek" (did you mean "check"?)'),
            (["group", "--frobnicate"], 'orvane group: unknown option "--frobnicate"\n'),
            (["info", "-x"], 'orvane info: unknown option "-x"\n'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = run(args)
                self.assertEqual((code, out), (EXIT_USAGE, b""), err)
                self.assertIn(message, err)
        # Values are not names, whatever they look like.
        code, _, err = run(["refdata", "check", "--limit", "1", ARGS.sample, "--key=" + "k"])
        self.assertNotIn("unknown", err)

    def test_every_command_documents_exit_codes(self):
        for args in (
            [],
            ["info"],
            ["schema"],
            ["group"],
            ["refdata"],
            ["refdata", "encrypt"],
            ["refdata", "decrypt"],
            ["refdata", "check"],
        ):
            with self.subTest(args=args):
                code, out, err = run(args + ["--help"])
                self.assertEqual(code, EXIT_OK, err)
                self.assertIn(b"Exit codes", out)


class GroupJsonLinesTest(CliTestCase):
    def test_invalid_values_that_normalising_mends_are_counted(self):
        # Three episodes with an invalid diagnosis: two mended by trimming
        # and upper-casing, one invalid whatever is done to it.
        episode = {"Id": "E1", "PROCODET": "RQ7", "Age": "67", "SEX": "2", "CLASSPAT": "1",
                   "ADMIMETH": "11", "MAINSPEF": "105", "TRETSPEF": "105", "Procedure": ["C41.2"]}
        lines = [json.dumps({"Id": "S%d" % i, "Episodes": [dict(episode, Diagnosis=[code])]})
                 for i, code in enumerate(["m4a2 ", " Q7A1", "NOPE", "M4A2"])]
        data = ("\n".join(lines) + "\n").encode()
        hint = 'orvane: 3 episodes have an invalid "Diagnosis"; 2 of them would validate with --normalise-codes'
        for threads in ("1", "3"):
            code, plain, err = run(["group", "--reference", ARGS.sample, "--mode", "APC", "--threads", threads],
                                   data)
            self.assertEqual(code, EXIT_OK, err)
            self.assertIn(hint + "\n", err)
        # The answers are the run's own, and the option or --quiet says nothing of it.
        self.assertEqual(plain.count(b'"Success":false'), 3)
        for flags in (["--normalise-codes"], ["--quiet"]):
            code, _, err = run(["group", "--reference", ARGS.sample, "--mode", "APC"] + flags, data)
            self.assertEqual(code, EXIT_OK, err)
            self.assertNotIn("would validate", err)

    def group(self, folder, data, *extra):
        path = self.temp.file("input.jsonl", data)
        return run(["group", "--reference", folder, "--input", path] + list(extra))

    def test_examples_give_the_hand_worked_answers(self):
        inputs = sorted(
            f
            for f in os.listdir(ARGS.examples)
            if f.endswith(".jsonl") and not f.endswith(".expected.jsonl")
        )
        if not inputs:
            self.skipTest("no examples yet")
        for name in inputs:
            with self.subTest(example=name):
                with open(os.path.join(ARGS.examples, name[: -len(".jsonl")] + ".expected.jsonl"), "rb") as f:
                    expected = f.read()
                for threads in ("1", "8"):
                    code, out, err = run(
                        [
                            "group",
                            "--reference",
                            ARGS.sample,
                            "--input",
                            os.path.join(ARGS.examples, name),
                            "--threads",
                            threads,
                        ]
                    )
                    self.assertEqual(out, expected, err)

    def test_answers_are_the_modules_own_in_input_order(self):
        folder = self.reference()
        requests = random_requests(3000)
        expected = self.oracle(folder, requests)
        for threads in ("1", "3", "8"):
            with self.subTest(threads=threads):
                code, out, err = self.group(folder, requests, "--threads", threads)
                self.assertEqual(code, EXIT_OK, err)
                self.assertEqual(out, expected)

    def test_large_answers_arrive_whole(self):
        # Far beyond the first answer buffer: the count says how much more
        # room the answer needs.
        rng = random.Random(3)
        episodes = [apc_episode(j, rng) for j in range(87)]
        for episode in episodes:
            episode["Id"] = "E" * 2000 + episode["Id"]
        requests = (request("APC", {"Id": "BIG", "Episodes": episodes}) + "\n").encode() * 3
        folder = self.reference()
        code, out, err = self.group(folder, requests, "--threads", "2")
        self.assertEqual(code, EXIT_OK, err)
        self.assertGreater(len(out), 3 * 87 * 2000)
        self.assertEqual(out, self.oracle(folder, requests))

    def test_malformed_lines_are_answered_and_reported(self):
        folder = self.reference()
        good = request("APC", {"Id": "S1", "Episodes": [apc_episode(1, random.Random(1))]})
        lines = [
            good,
            "not json",
            "",
            "[1,2]",
            '{"Spell":{"Id":"S2","Episodes":[]}}',
            '{"Group":"APC","Spell":{"Id":"S3"}} trailing',
            '{"Group":"APC","Spell":{"Id":"\x00"}}',
            good,
        ]
        data = ("\n".join(lines) + "\n").encode()
        code, out, err = self.group(folder, data, "--threads", "4")
        self.assertEqual(code, EXIT_DATA)
        answers = out.decode().split("\n")
        self.assertEqual(len(answers), len(lines) + 1)
        good_answer = self.oracle(folder, (good + "\n").encode()).decode().rstrip("\n")
        self.assertEqual(answers[0], good_answer)
        self.assertEqual(answers[-2], good_answer)
        self.assertEqual(answers[1:-2], ["{}"] * (len(lines) - 2))
        for number in range(2, len(lines)):
            self.assertIn("input.jsonl line %d: " % number, err)
        self.assertNotIn("line 1:", err)
        self.assertNotIn("line 8:", err)
        self.assertIn("line 2: not valid JSON at column 2", err)
        self.assertIn("line 7: holds a NUL byte", err)

    def test_any_answer_a_module_gives_is_written_and_summarised(self):
        # The echo module answers each line with the line, '~' made NUL.
        deep = '{"Deep":' + "[" * 100000 + "]" * 100000 + "}"
        lines = [
            '{"Success":true,"DominantServiceLine":"X","Episodes":[{"Errors":'
            '[{"Field":"F","Message":"M"},{"Field":"F","Message":"M"}]},{}]}',
            deep,
            '{"Success":~true}',
            "not json",
            '{"Episodes":[{"DominantServiceLine":"Y"}]}',
        ]
        data = ("\n".join(lines) + "\n").encode()
        expected = data.replace(b"~", b"\0")
        for threads in ("1", "3"):
            code, out, err = self.group(
                self.temp.path + "/", data, "--plugin", ARGS.echo_module, "--threads", threads,
                "--accept-damaged-reference",
            )
            self.assertEqual(code, EXIT_DATA, err)
            self.assertEqual(out, expected)
            self.assertIn("line 3: the plug-in's answer is not valid JSON", err)
            self.assertIn("line 4: the plug-in's answer is not valid JSON", err)
            for number in (1, 2, 5):
                self.assertNotIn("line %d:" % number, err)
            self.assertIn("5 spells and 3 episodes read, 3 answered", err)
            self.assertRegex(err, r"episodes with errors, by field and message: 1\n +1  F: M\n")
            self.assertRegex(err, r"\n +1  X\n")
            self.assertRegex(err, r"\n +1  Y\n")

    def test_an_answer_of_exactly_the_limit_is_taken(self):
        # The echo module answers each line with itself: lines one byte
        # short of, exactly at and one byte over --max-answer-bytes, for a
        # limit within the first answer buffer and one beyond it.
        for limit in (1000, 70000):
            with self.subTest(limit=limit):
                lines = [b'{"Pad":"' + b"x" * (length - 10) + b'"}'
                         for length in (limit - 1, limit, limit + 1)]
                self.assertEqual([len(line) for line in lines], [limit - 1, limit, limit + 1])
                data = b"\n".join(lines) + b"\n"
                code, out, err = self.group(
                    self.temp.path + "/", data, "--plugin", ARGS.echo_module,
                    "--accept-damaged-reference", "--max-answer-bytes", str(limit))
                self.assertEqual(code, EXIT_DATA, err)
                self.assertEqual(out.splitlines(), lines[:2] + [b"{}"])
                self.assertIn("input.jsonl line 3: the answer is %d bytes, more than "
                              "--max-answer-bytes (%d)" % (limit + 1, limit), err)
                self.assertNotIn("line 2:", err)

    def test_mode_sends_spell_objects_as_that_modes_requests(self):
        folder = self.reference()
        rng = random.Random(5)
        spell = {"Id": "S1", "Episodes": [apc_episode(1, rng), apc_episode(2, rng)]}
        nac = request("NAC", {"Id": "N1", "Episodes": [apc_episode(1, rng)]})
        data = (json.dumps(spell) + "\n" + nac + "\n").encode()
        code, out, err = self.group(folder, data, "--mode", "APC")
        self.assertEqual(code, EXIT_OK, err)
        # A line that is already a request goes as it is.
        expected = self.oracle(folder, (request("APC", spell) + "\n" + nac + "\n").encode())
        self.assertEqual(out, expected)

    def test_standard_input_and_output_file(self):
        folder = self.reference()
        requests = random_requests(50)
        output = os.path.join(self.temp.path, "answers.jsonl")
        code, out, err = run(
            ["group", "--reference", folder, "--output", output, "--quiet"], stdin=requests
        )
        self.assertEqual(code, EXIT_OK, err)
        self.assertEqual((out, err), (b"", ""))
        with open(output, "rb") as f:
            self.assertEqual(f.read(), self.oracle(folder, requests))
        code, out, err = run(["group", "--reference", folder, "--input", output, "--output", output])
        self.assertEqual(code, EXIT_USAGE)
        with open(output, "rb") as f:
            self.assertEqual(f.read(), self.oracle(folder, requests))

    def test_summary_counts_spells_errors_and_service_lines(self):
        folder = self.reference()
        episode = apc_episode(1, random.Random(1))
        episode.update({"Diagnosis": ["D1"], "Procedure": ["P1"], "ADMIMETH": "11", "Age": "40", "SEX": "1"})
        bad = dict(episode, SEX="9")
        lines = [
            request("APC", {"Id": "S1", "Episodes": [episode]}),
            request("APC", {"Id": "S2", "Episodes": [episode, bad]}),
            request("APC", {"Id": "S3", "Episodes": [bad]}),
            request("OPC", {"Id": "S4", "Episodes": [episode]}),
        ]
        code, out, err = self.group(folder, ("\n".join(lines) + "\n").encode())
        self.assertEqual(code, EXIT_OK, err)
        self.assertIn("4 spells and 5 episodes read, 4 answered, 0 with problems", err)
        # Episodes of lines the plug-in does not answer are counted too.
        unanswered = json.dumps({"Spell": {"Id": "S5", "Episodes": [episode, 7], "EpisodesMore": [bad]}})
        code, out, err = self.group(folder, ("\n".join(lines + [unanswered]) + "\n").encode())
        self.assertEqual(code, EXIT_DATA, err)
        self.assertIn("5 spells and 8 episodes read, 4 answered, 1 with problems", err)
        self.assertRegex(err, r"episodes with errors, by field and message: 2\n +2  SEX: is invalid\n")
        self.assertRegex(err, r"spell errors.*: 1\n +1  PLUGIN: Unknown grouping method")
        self.assertRegex(err, r"answers per dominant service line: 4\n +2  \(none\)\n +2  OUT1\n")

    def test_refused_preparation_names_the_folder_and_the_check(self):
        folder = self.reference(RuleDefs=b"R_X,DataItemInList,Diagnosis,1,1,,NoSuchList\n")
        code, out, err = self.group(folder, random_requests(3))
        self.assertEqual(code, EXIT_DATA)
        self.assertEqual(out, b"")
        self.assertIn("could not be prepared with the reference data in " + folder, err)
        self.assertIn("orvane refdata check " + folder, err)
        code, out, err = self.group(self.temp.path + "/nowhere", random_requests(3))
        self.assertEqual(code, EXIT_DATA)
        self.assertIn("does not exist", err)

    def test_folder_without_trailing_separator_is_accepted(self):
        folder = self.reference()
        requests = random_requests(5)
        code, out, err = self.group(folder.rstrip("/"), requests)
        self.assertEqual(code, EXIT_OK, err)
        self.assertEqual(out, self.oracle(folder, requests))

    def test_short_forms_and_the_input_as_an_argument(self):
        folder = self.reference()
        requests = random_requests(4)
        path = self.temp.file("in.jsonl", requests)
        target = os.path.join(self.temp.path, "out.jsonl")
        for args in (["group", "--reference", folder, path, "-q", "-o", target],
                     ["group", "--reference", folder, "-i", path, "-q", "-o", target]):
            with self.subTest(args=args):
                code, out, err = run(args)
                self.assertEqual((code, out, err), (EXIT_OK, b"", ""))
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), self.oracle(folder, requests))
        code, _, err = run(["group", "--reference", folder, "-i", path, path])
        self.assertEqual(code, EXIT_USAGE, err)

    def test_a_byte_order_mark_does_not_cost_the_first_line(self):
        folder = self.reference()
        requests = random_requests(3)
        code, out, err = self.group(folder, b"\xef\xbb\xbf" + requests, "--quiet")
        self.assertEqual((code, err), (EXIT_OK, ""))
        self.assertEqual(out, self.oracle(folder, requests))

    def test_csv_sent_as_json_lines_is_refused_once(self):
        folder = self.reference()
        data = b"SpellId,Id,Age\n" + b"S1,E1,40\n" * 500
        for extra in ([], ["--mode", "APC", "--quiet"]):
            with self.subTest(extra=extra):
                code, out, err = run(["group", "--reference", folder] + extra, stdin=data)
                self.assertEqual((code, out), (EXIT_USAGE, b""))
                self.assertEqual(err.count("\n"), 1, err)
                self.assertIn('stdin: the first line is not JSON but looks like a CSV header ("SpellId,Id,Age")', err)
                self.assertIn("--format csv", err)
        # Asked for, the lines are sent as they stand; as CSV they group.
        code, out, _ = run(["group", "--reference", folder, "--format", "jsonl", "--quiet"], stdin=data)
        self.assertEqual((code, out), (EXIT_DATA, b"{}\n" * 501))
        code, out, err = run(["group", "--reference", folder, "--format", "csv", "--mode", "APC",
                              "--accept-header-mismatch", "--quiet"], stdin=data[:40])
        self.assertEqual(code, EXIT_OK, err)

    def test_messages_about_lines_are_capped_and_counted(self):
        folder = self.reference()
        data = b"x\n" * 250
        cases = [([], 100), (["--max-messages", "7"], 7), (["--max-messages", "0"], 250)]
        for extra, shown in cases:
            with self.subTest(extra=extra):
                code, out, err = self.group(folder, data, "--quiet", *extra)
                self.assertEqual(code, EXIT_DATA)
                self.assertEqual(out, b"{}\n" * 250)
                self.assertEqual(err.count("not valid JSON"), shown)
                if shown < 250:
                    self.assertIn("line %d: not valid JSON" % shown, err)
                    self.assertTrue(err.endswith(
                        "orvane: %d more messages about input lines were not shown "
                        "(--max-messages N shows N, 0 all)\n" % (250 - shown)), err)
                else:
                    self.assertNotIn("not shown", err)

    def test_normalise_codes_trims_and_upper_cases_as_the_schema_says(self):
        folder = self.reference()
        episode = apc_episode(1, random.Random(5))
        messy = dict(episode, SEX=" %s\t" % episode["SEX"], Id=" E1 ",
                     Diagnosis=["d1 ", "D2"], Procedure=[" p1"], Note=" x ")
        clean = dict(episode, Id=" E1 ", Diagnosis=["D1", "D2"], Procedure=["P1"], Note=" x ")
        line = request("APC", {"Id": "S1", "Episodes": [messy]})
        # With --mode a bare spell is normalised after it is wrapped.
        bare = json.dumps({"Id": "S2", "Episodes": [messy]}, separators=(",", ":"))
        data = (line + "\n" + bare + "\n").encode()
        expected = self.oracle(folder, (request("APC", {"Id": "S1", "Episodes": [clean]}) + "\n" +
                                        request("APC", {"Id": "S2", "Episodes": [clean]}) + "\n").encode())
        code, out, err = self.group(folder, data, "--normalise-codes", "--mode", "APC")
        self.assertEqual(code, EXIT_OK, err)
        self.assertEqual(out, expected)
        self.assertRegex(err, r"values normalised \(--normalise-codes\), by field: 6\n"
                              r" +2  Diagnosis\n +2  Procedure\n +2  SEX\n")
        # Off by default: the plug-in answers what it was given.
        code, out, err = self.group(folder, data, "--mode", "APC")
        self.assertNotEqual(out, expected)
        self.assertNotIn("normalised", err)
        # CSV cells are normalised the same way, in the mode's fields only.
        csv_data = (b"SpellId,Id,PROCODET,Age,SEX,ATTENDED,REFSOURC,MAINSPEF,TRETSPEF,Diagnosis_1\n"
                    b"N1,E1,P ,40,1,5,05,300,300, d1\n")
        path = self.temp.file("n.csv", csv_data)
        code, out, err = run(["group", "--reference", folder, "--mode", "NAC", path, "--normalise-codes"])
        self.assertEqual(code, EXIT_OK, err)
        cleaned = self.temp.file("c.csv", csv_data.replace(b"P ,", b"P,").replace(b" d1", b"D1"))
        self.assertEqual(out, run(["group", "--reference", folder, "--mode", "NAC", cleaned, "-q"])[1])
        self.assertIn("by field: 2\n", err)

    def test_unreadable_input_is_a_data_problem(self):
        code, out, err = run(
            ["group", "--reference", self.reference(), "--input", self.temp.path + "/none.jsonl"]
        )
        self.assertEqual(code, EXIT_DATA)
        self.assertIn("cannot read %s/none.jsonl: No such file or directory" % self.temp.path, err)


def readable_errors(record):
    """The Errors cell orvane writes for a record of an answer."""
    parts = []
    for error in record.get("Errors", []):
        text = "%s: %s" % (error["Field"], error["Message"])
        details = []
        if error["Value"]:
            details.append('value "%s"' % error["Value"])
        if error["Index"]:
            details.append("index " + error["Index"])
        if error.get("Section"):
            details.append("section " + error["Section"])
        if details:
            text += " (" + ", ".join(details) + ")"
        parts.append(text)
    return "; ".join(parts)


def csv_rows_of_answer(spell_id, answer):
    """The output rows orvane writes for one spell's answer."""
    rows = []
    for episode in answer["Episodes"]:
        rows.append([
            spell_id, episode.get("Id", ""),
            str(answer["Success"]).lower(), str(episode["Success"]).lower(),
            answer.get("DominantServiceLine", ""), answer.get("DominantNpoc", ""),
            episode.get("DominantServiceLine", ""), episode.get("DominantNpoc", ""),
            " ".join(episode.get("ServiceLine", [])),
            readable_errors(episode), readable_errors(answer),
        ])
    return rows


def spell_as_csv(spell, key):
    """The spell as CSV rows, or None when CSV cannot say the same: items
    absent from some episodes only, empty texts in lists, empty lists,
    values that are not texts, spell items other than "Id"."""
    if set(spell) != {"Id", "Episodes"} or not spell["Episodes"]:
        return None
    singles, multis = None, {}
    for episode in spell["Episodes"]:
        names = set()
        for name, value in episode.items():
            if isinstance(value, str):
                names.add(name)
            elif isinstance(value, list) and value and all(isinstance(v, str) and v for v in value):
                multis[name] = max(multis.get(name, 0), len(value))
            else:
                return None
        if singles is None:
            singles = names
        elif singles != names:
            return None
    singles = sorted(singles)
    header = [key] + singles + ["%s_%d" % (m, i + 1) for m in sorted(multis) for i in range(multis[m])]
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(header)
    for episode in spell["Episodes"]:
        row = [spell["Id"]] + [episode[name] for name in singles]
        for m in sorted(multis):
            values = episode.get(m, [])
            row += [values[i] if i < len(values) else "" for i in range(multis[m])]
        writer.writerow(row)
    return out.getvalue().encode()


class GroupCsvTest(CliTestCase):
    def group_csv(self, folder, data, mode, *extra):
        path = self.temp.file("episodes.csv", data)
        return run(["group", "--reference", folder, "--input", path, "--mode", mode] + list(extra))

    def test_golden_files(self):
        folder = self.reference()
        for name, mode in (("apc_episodes", "APC"), ("nac_episodes", "NAC")):
            with open(os.path.join(ARGS.data, name + ".csv"), "rb") as f:
                data = f.read()
            with open(os.path.join(ARGS.data, name + ".expected.csv"), "rb") as f:
                expected = f.read()
            for threads in ("1", "8"):
                with self.subTest(file=name, threads=threads):
                    code, out, err = self.group_csv(folder, data, mode, "--threads", threads)
                    # The last APC row's key comes back: grouped on its own
                    # as before, and reported.
                    if name == "apc_episodes":
                        self.assertEqual(code, EXIT_DATA, err)
                        self.assertIn('line 8: the spell key "S1" comes back after other keys', err)
                    else:
                        self.assertEqual(code, EXIT_OK, err)
                    self.assertEqual(out, expected)

    def test_rows_become_the_requests_a_host_would_send(self):
        # Consecutive rows of one key form a spell, NAME_N columns and a
        # column named after a multi-valued field become lists without their
        # empty cells, and every other cell is sent as it is, spaces and all.
        data = (
            "\ufeffSpellId,Id,PROCODET,Diagnosis_2,Diagnosis_1,Procedure,Age,Note\n"
            "A,E1,P,D2,D1,P2,40, x \n"
            "A,E2,P,,D3,,,\n"
            "B,E1,\"P,\"\"Q\"\"\",,, ZA,41,\n"
            "A,E9,P,D1,,P1,40,\n"
        ).encode("utf-8")
        spells = [
            {"Id": "A", "Episodes": [
                {"Id": "E1", "PROCODET": "P", "Diagnosis": ["D2", "D1"], "Procedure": ["P2"], "Age": "40", "Note": " x "},
                {"Id": "E2", "PROCODET": "P", "Diagnosis": ["D3"], "Age": "", "Note": ""}]},
            {"Id": "B", "Episodes": [
                {"Id": "E1", "PROCODET": 'P,"Q"', "Procedure": [" ZA"], "Age": "41", "Note": ""}]},
            {"Id": "A", "Episodes": [
                {"Id": "E9", "PROCODET": "P", "Diagnosis": ["D1"], "Procedure": ["P1"], "Age": "40", "Note": ""}]},
        ]
        folder = self.reference()
        code, out, err = self.group_csv(folder, data, "APC", "--threads", "2", "--accept-header-mismatch")
        # Key "A" coming back is grouped as a spell of its own, and said.
        self.assertEqual(code, EXIT_DATA, err)
        self.assertIn('episodes.csv line 5: the spell key "A" comes back after other keys (its first rows are on line 2)', err)
        rows = list(csv.reader(io.StringIO(out.decode())))
        self.assertEqual(rows[0][:2], ["SpellId", "EpisodeId"])
        answers = self.oracle(
            folder, ("\n".join(request("APC", s) for s in spells) + "\n").encode()
        ).decode().splitlines()
        expected = []
        for spell, line in zip(spells, answers):
            expected += csv_rows_of_answer(spell["Id"], json.loads(line))
        self.assertEqual(rows[1:], expected)
        self.assertIn('Procedure: is invalid (value " ZA", index 0)', rows[3][9])

    def test_examples_round_trip_through_csv(self):
        # Every example spell that CSV can carry, sent as CSV rows, gets the
        # hand-worked answer, row by row.
        tried = 0
        for name in sorted(os.listdir(ARGS.examples)):
            if not name.endswith(".jsonl") or name.endswith(".expected.jsonl"):
                continue
            with open(os.path.join(ARGS.examples, name)) as f:
                requests = f.read().splitlines()
            with open(os.path.join(ARGS.examples, name[: -len(".jsonl")] + ".expected.jsonl")) as f:
                answers = f.read().splitlines()
            for number, (line, expected) in enumerate(zip(requests, answers), 1):
                try:
                    document = json.loads(line)
                except ValueError:
                    continue
                # "MaxErrors" changes nothing and extra items only add
                # members, so the columns stay comparable unless an extra
                # item adds one that a column shows.
                optional = {"ExtraSpellItems", "ExtraEpisodeItems", "MaxErrors"}
                if not {"Group", "Spell"} <= set(document) <= {"Group", "Spell"} | optional:
                    continue
                shown = {"Id", "DominantServiceLine", "DominantNpoc", "ServiceLine"}
                extras = [
                    item
                    for key in ("ExtraSpellItems", "ExtraEpisodeItems")
                    if isinstance(document.get(key), list)
                    for item in document[key]
                    if isinstance(item, str)
                ]
                if shown & set(extras):
                    continue
                if document["Group"] not in ("APC", "NAC"):
                    continue
                data = spell_as_csv(document["Spell"], "__spell")
                if data is None:
                    continue
                tried += 1
                with self.subTest(example=name, line=number):
                    code, out, err = self.group_csv(
                        ARGS.sample, data, document["Group"], "--spell-key", "__spell", "--quiet",
                        "--accept-header-mismatch")
                    self.assertEqual(code, EXIT_OK, err)
                    rows = list(csv.reader(io.StringIO(out.decode())))[1:]
                    self.assertEqual(rows, csv_rows_of_answer(document["Spell"]["Id"], json.loads(expected)))
        if tried == 0:
            self.skipTest("no example spell that CSV can carry")
        print("%d example spells sent as CSV" % tried, file=sys.stderr)

    def test_errors_are_readable_in_one_column(self):
        folder = self.reference()
        data = (
            "SpellId,Id,PROCODET,ADMIMETH,Age,SEX,MAINSPEF,CLASSPAT,TRETSPEF\n"
            "S1,E1,,11,40,9,300,1,300\n"
        ).encode()
        code, out, err = self.group_csv(folder, data, "APC", "--accept-header-mismatch")
        self.assertEqual(code, EXIT_OK, err)
        row = list(csv.reader(io.StringIO(out.decode())))[1]
        self.assertEqual(
            row[9],
            'SEX: is invalid (value "9"); Diagnosis: is blank (index 0); PROCODET: is blank',
        )

    def test_ragged_rows_are_reported_with_their_line(self):
        folder = self.reference()
        data = b"SpellId,Id,Age\nS1,E1,40\nS2,E1\nS3,E1,40,extra\n\nS4,\"E\n1\",40\nS5,E1\n"
        code, out, err = self.group_csv(folder, data, "APC", "--accept-header-mismatch")
        self.assertEqual(code, EXIT_DATA)
        self.assertEqual(len(list(csv.reader(io.StringIO(out.decode())))), 6)
        self.assertIn("episodes.csv line 3: 2 cells where the header has 3", err)
        self.assertIn("episodes.csv line 4: 4 cells where the header has 3; the cells beyond", err)
        self.assertIn("episodes.csv line 8: 2 cells", err)

    def test_csv_needs_a_mode_and_a_key_column(self):
        folder = self.reference()
        path = self.temp.file("s.csv", b"Id,Age\nE1,40\n")
        code, out, err = run(["group", "--reference", folder, "--input", path])
        self.assertEqual(code, EXIT_USAGE)
        self.assertIn("CSV input needs --mode APC (admitted patient care) or --mode NAC", err)
        code, out, err = run(["group", "--reference", folder, "--input", path, "--mode", "APC"])
        self.assertEqual(code, EXIT_DATA)
        self.assertIn('no spell key column "SpellId"', err)
        code, out, err = run(
            ["group", "--reference", folder, "--input", path, "--mode", "APC", "--spell-key", "Id",
             "--accept-header-mismatch"]
        )
        self.assertEqual(code, EXIT_OK, err)
        self.assertEqual(list(csv.reader(io.StringIO(out.decode())))[1][:2], ["E1", ""])

    def example_extract(self):
        with open(os.path.join(ARGS.examples, "extract.csv"), "rb") as f:
            return f.read()

    def nac_episodes(self):
        with open(os.path.join(ARGS.data, "nac_episodes.csv"), "rb") as f:
            return f.read()

    def test_header_cases_are_planned_and_said_as_the_shared_table_says(self):
        # The same table holds orvane.group_frame to the same lines and plans.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "header_cases.json")) as f:
            cases = json.load(f)["cases"]
        schema = json.loads(run(["schema", "--reference", ARGS.sample])[1])
        fields = {m["Name"]: [f["Name"] for f in m["InputEpisodeFields"]] for m in schema["SpellEpisode"]["Modes"]}
        shipped = os.path.join(ARGS.examples, "columns")
        repository = os.path.dirname(ARGS.examples)
        for case in cases:
            with self.subTest(case=case["name"]):
                out = io.StringIO()
                writer = csv.writer(out, lineterminator="\n")
                writer.writerow(case["header"])
                writer.writerow(["c%d" % (i + 1) for i in range(len(case["header"]))])
                path = self.temp.file("episodes.csv", out.getvalue().encode())
                arguments = ["group", "--reference", ARGS.sample, "--mode", case["mode"], path,
                             "--spell-key", case["key"], "--output-format", "jsonl", "-q",
                             "--extra-items", ",".join(fields[case["mode"]])]
                for rule in case.get("rules", []):
                    arguments += ["--column", rule]
                if "file" in case:
                    arguments += ["--columns", os.path.join(repository, case["file"])]
                if case.get("accept"):
                    arguments.append("--accept-header-mismatch")
                code, answers, err = run(arguments)
                prefix = "orvane: %s: " % path
                said = [line[len(prefix):] for line in err.splitlines() if line.startswith(prefix)]
                self.assertEqual(said, [line.replace("{columns}", shipped) for line in case["lines"]], err)
                self.assertEqual(code, EXIT_OK if case["outcome"] == "grouped" else EXIT_DATA, err)
                if case["plan"] is None:
                    self.assertEqual(answers, b"")
                    continue
                answer = json.loads(answers.splitlines()[0])
                episode = {k: v for k, v in answer["Episodes"][0].items()
                           if k in fields[case["mode"]] and v not in ("", [])}
                self.assertEqual({"spell": answer["Id"], "episode": episode}, case["plan"])

    def test_headers_of_any_bytes_get_an_answer(self):
        # Names of any bytes, quotes, NULs, empty ones, rules of every
        # kind: the check says something and exits as documented.
        rng = random.Random(7)
        alphabet = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789 ,\"\t\xc3\xa4\xff\x00-NN="
        rules = ["A_NN=Diagnosis", "a=", "SpellId=Id", "x_NN=", "NN=SEX", "spellid=SpellId", "\xe4=Age"]
        for case in range(80):
            names = [bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))
                     for _ in range(rng.randint(0, 40))]
            path = self.temp.file("odd.csv", b",".join(names) + b"\nS1,E1\n")
            arguments = ["group", "--reference", ARGS.sample, "--mode", rng.choice(["APC", "NAC"]), path,
                         "-q", "-o", os.devnull, "--spell-key", rng.choice(["SpellId", "a", "\xe4"])]
            for rule in rng.sample(rules, rng.randint(0, 3)):
                arguments += ["--column", rule]
            with self.subTest(case=case):
                code, _, err = run(arguments)
                self.assertIn(code, (EXIT_OK, EXIT_DATA, EXIT_USAGE), err)
                if code != EXIT_OK:
                    self.assertTrue(err.strip(), names)

    def test_an_extract_of_a_new_layout_groups_in_two_tries(self):
        # Dirty codes, a layout no test or mapping names: the first refusal
        # gives the fix, the run says what --normalise-codes would mend, and
        # with it the answers are those of the clean JSON lines.
        header = ["HOSPITAL_SPELL", "EPISODE_SEQ", "DATE_ADMITTED", "AGE_WHEN_ADMITTED", "Sex", "classpat",
                  "admimeth", "mainspef", "tretspef", "PROVIDER_ORG"]
        header += ["ICD_4_%02d" % i for i in range(1, 4)] + ["OPCODE_4_%02d" % i for i in range(1, 4)]
        header += ["WARD_01", "GP"]
        rows = [
            ["S-A1", "1", "2018-04-02", "67", "2", "1", "11", "105", "105", "RQ7",
             "m4a2 ", " Q7A1", "", "c41.2", "X20.2", "", "", "G1"],
            ["S-A2", "1", "2018-05-14", "71", "1", "1", "11", "118", "118", "RQ7",
             "M4B7", "h2f3", "", "K21.3 ", "C48.5", "", "", "G2"],
            ["S-A2", "2", "2018-05-14", "71", "1", "1", "11", "300", "300", "RQ7",
             "B8A3", "B8A2", "", "G60.1", "", "", "WS07", "G2"],
            ["S-A2", "3", "2018-05-14", "71", "1", "1", "11", "300", "300", "RQ7",
             "k6g1 ", "", "", "R22.1", "V58.8", "U12.3", "", "G2"],
        ]
        text = io.StringIO()
        writer = csv.writer(text, lineterminator="\n")
        writer.writerow(header)
        writer.writerows(rows)
        path = self.temp.file("hospital.csv", text.getvalue().encode())
        base = ["group", "--reference", ARGS.sample, "--mode", "APC", path, "--output-format", "jsonl"]
        code, out, err = run(base)
        self.assertEqual((code, out), (EXIT_DATA, b""), err)
        last = err.splitlines()[-1]
        self.assertIn("so nothing was grouped; ", last)
        fix = shlex.split(last.split("so nothing was grouped; ")[1].split(" reads it")[0])
        code, out, err = run(base + fix)
        self.assertEqual(code, EXIT_OK, err)
        said = err
        self.assertIn('orvane: 3 episodes have an invalid "Diagnosis"; 3 of them would validate with '
                      "--normalise-codes", said)
        self.assertIn('orvane: 2 episodes have an invalid "Procedure"; 2 of them would validate with '
                      "--normalise-codes", said)
        self.assertIn('not read, as mode APC has no field like them: "EPISODE_SEQ", "DATE_ADMITTED", "GP"', said)
        code, out, err = run(base + fix + ["--normalise-codes", "-q"])
        self.assertEqual(code, EXIT_OK, err)
        with open(os.path.join(ARGS.examples, "apc.expected.jsonl"), "rb") as f:
            expected = f.read().splitlines()[:2]
        # The clean lines' answers, less the episode "Id" this layout lacks.
        for line, answer in zip(out.splitlines(), expected):
            answer = json.loads(answer)
            for episode in answer["Episodes"]:
                episode.pop("Id", None)
            self.assertEqual(json.loads(line), answer)

    def test_the_example_mapping_reads_the_common_extract(self):
        # The extract's names, mapped, give the hand-worked answers of the
        # same spells in examples/apc.jsonl.
        with open(os.path.join(ARGS.examples, "apc.expected.jsonl")) as f:
            answers = [json.loads(line) for line in f.read().splitlines()[:2]]
        expected = csv_rows_of_answer("S-A1", answers[0]) + csv_rows_of_answer("S-A2", answers[1])
        mapping = os.path.join(ARGS.examples, "extract-columns.txt")
        code, out, err = self.group_csv(ARGS.sample, self.example_extract(), "APC", "--columns", mapping)
        self.assertEqual(code, EXIT_OK, err)
        self.assertEqual(list(csv.reader(io.StringIO(out.decode())))[1:], expected)
        # Unmapped, the same file is refused; a rule on the command line
        # wins over the file's, and a family's own member over the family.
        code, out, err = self.group_csv(ARGS.sample, self.example_extract(), "APC")
        self.assertEqual((code, out), (EXIT_DATA, b""))
        self.assertIn('no spell key column "SpellId" (name it with --spell-key or spell_key=); '
                      'did you mean "SPELL_ID"?', err)
        self.assertIn("--columns %s reads it" % os.path.join(ARGS.examples, "columns", "episode-extract.txt"), err)
        code, out, err = self.group_csv(
            ARGS.sample, self.example_extract(), "APC", "--columns", mapping,
            "--column", "DIAG_02=", "--column", "OPER_NN=", "--quiet")
        self.assertEqual(code, EXIT_OK, err)
        rows = list(csv.reader(io.StringIO(out.decode())))
        self.assertEqual(rows[3][9], "")
        self.assertNotEqual(rows[1][8], expected[0][8])

    def test_a_numbered_family_is_read_by_number_wherever_its_columns_stand(self):
        # The extract with each family's columns in reverse: the answers are
        # the hand-worked ones still (S-A1 keeps CAN23, which its second
        # diagnosis alone does not give).
        with open(os.path.join(ARGS.examples, "apc.expected.jsonl")) as f:
            answers = [json.loads(line) for line in f.read().splitlines()[:2]]
        expected = csv_rows_of_answer("S-A1", answers[0]) + csv_rows_of_answer("S-A2", answers[1])
        rows = list(csv.reader(io.StringIO(self.example_extract().decode())))
        order = list(range(len(rows[0])))
        for family in ("DIAG_", "OPER_"):
            places = [i for i, name in enumerate(rows[0]) if name.startswith(family)]
            for place, column in zip(places, reversed(places)):
                order[place] = column
        text = io.StringIO()
        csv.writer(text, lineterminator="\n").writerows([[row[i] for i in order] for row in rows])
        mapping = os.path.join(ARGS.examples, "extract-columns.txt")
        code, out, err = self.group_csv(ARGS.sample, text.getvalue().encode(), "APC", "--columns", mapping)
        self.assertEqual(code, EXIT_OK, err)
        self.assertEqual(list(csv.reader(io.StringIO(out.decode())))[1:], expected)

    def test_a_spell_key_that_comes_back_is_reported_or_gathered(self):
        with open(os.path.join(ARGS.data, "apc_episodes.csv"), "rb") as f:
            header, s1e1, s1e2, s2 = f.read().splitlines(True)[:4]
        with open(os.path.join(ARGS.data, "apc_episodes.expected.csv"), "rb") as f:
            expected = b"".join(f.read().splitlines(True)[:4])
        folder = self.reference()
        shuffled = header + s1e1 + s2 + s1e2
        for threads in ("1", "4"):
            with self.subTest(threads=threads):
                code, out, err = self.group_csv(folder, shuffled, "APC", "--threads", threads)
                self.assertEqual(code, EXIT_DATA)
                self.assertIn('episodes.csv line 4: the spell key "S1" comes back after other keys '
                              "(its first rows are on line 2)", err)
                self.assertIn("--unsorted", err)
                self.assertIn("3 spells and 3 episodes read, 3 answered, 1 with problems", err)
                self.assertEqual([row[:2] for row in csv.reader(io.StringIO(out.decode()))][1:],
                                 [["S1", "E1"], ["S 2", "E1"], ["S1", "E2"]])
                # Gathered, the spells are those of the sorted file, in the
                # order of their first rows.
                code, out, err = self.group_csv(folder, shuffled, "APC", "--threads", threads, "--unsorted")
                self.assertEqual(code, EXIT_OK, err)
                self.assertEqual(out, expected)
        # A ragged row keeps its own line number when gathered.
        ragged = header + s1e1 + b"S9,E1\n" + s1e2
        code, out, err = self.group_csv(folder, ragged, "APC", "--unsorted", "--quiet")
        self.assertEqual(code, EXIT_DATA)
        self.assertIn("episodes.csv line 3: 2 cells where the header has 14", err)
        self.assertEqual([row[:2] for row in csv.reader(io.StringIO(out.decode()))][1:],
                         [["S1", "E1"], ["S1", "E2"], ["S9", "E1"]])

    def test_every_key_that_comes_back_names_its_first_line(self):
        # Keys first met in rising order and keys first met below a greater
        # one are told apart the same way, however often they come back, and
        # a key met once after others is not reported. An empty key is no
        # key: each such row is a spell of its own and never comes back.
        with open(os.path.join(ARGS.data, "apc_episodes.csv"), "rb") as f:
            header, row = f.read().splitlines(True)[:2]
        rest = row[row.index(b","):]
        keys = ["B", "D", "A", "C", "A", "D", "", "C", "E", "B", "", "A", "AA"]
        data = header + b"".join(key.encode() + rest for key in keys)
        first = {}
        expected = []
        for line, key in enumerate(keys, 2):
            if not key:
                continue
            if key in first:
                expected.append('episodes.csv line %d: the spell key "%s" comes back after other keys '
                                "(its first rows are on line %d)" % (line, key, first[key]))
            else:
                first[key] = line
        folder = self.reference()
        for threads in ("1", "4"):
            with self.subTest(threads=threads):
                code, out, err = self.group_csv(folder, data, "APC", "--threads", threads)
                self.assertEqual(code, EXIT_DATA)
                said = [line[line.index("episodes.csv"):line.index(");") + 1] for line in err.splitlines()
                        if "comes back" in line]
                self.assertEqual(said, expected)
                self.assertEqual([r[0] for r in csv.reader(io.StringIO(out.decode()))][1:], keys)

    def test_rows_read_whole_and_cell_by_cell_agree(self):
        # Consecutive spells are read as rows of text whose cells the
        # workers split; gathered ones (--unsorted) cell by cell. On odd
        # bytes both must see the same rows, cells, lines and failures: every
        # column is kept, so that each cell shows in the output.
        with open(os.path.join(ARGS.data, "apc_episodes.csv"), "rb") as f:
            header, r1, r2, r3 = f.read().splitlines()[:4]
        rows = [r1, r2, r3]
        cases = {
            "crlf": b"\r\n".join([header] + rows) + b"\r\n",
            "cr": b"\r".join([header] + rows) + b"\r",
            "no final line end": b"\n".join([header] + rows),
            "blank lines": header + b"\n\n\r\n" + r1 + b"\n\n" + r2 + b"\n \n" + r3 + b"\n\n",
            "quoted line end": header + b"\n" + r1.replace(b",", b',"x\ny",', 1) + b"\n" + r2 + b"\n",
            "quoted crlf": header + b"\r\n" + r1.replace(b",", b',"x\r\ny ""q"" ",', 1) + b"\r\n" + r2 + b"\r\n",
            "quote never closed": header + b"\n" + r1 + b"\n" + r2.replace(b",", b',"open', 1) + b"\n" + r3 + b"\n",
            "quotes inside cells": header + b"\n" + r1.replace(b",", b',ab"c,"d"e"f,', 1) + b"\n" + r2 + b"\n",
            "lone cr after the header": header + b"\r" + r1 + b"\n" + r2 + b"\n",
            "lone cr inside a line": header + b"\n" + r1 + b"\r" + r2 + b"\n" + r3 + b"\n",
            "ragged": header + b"\n" + r1 + b",extra,cells\nS1,E2\n" + r3 + b"\n",
            "empty and quoted keys": header + b"\n," + r1.split(b",", 1)[1] + b'\n"S1",' + r2.split(b",", 1)[1] + b"\n",
            "quote at the end": header + b"\n" + r1 + b'\n"',
        }
        keep = header.decode().split(",")
        folder = self.reference()
        for name, data in cases.items():
            for threads in ("1", "3"):
                with self.subTest(case=name, threads=threads):
                    args = (folder, data, "APC", "--accept-header-mismatch", "--threads", threads,
                            "--keep", ",".join(keep))
                    self.assertEqual(self.group_csv(*args), self.group_csv(*args, "--unsorted"))

    def test_kept_columns_follow_each_row(self):
        mapping = os.path.join(ARGS.examples, "extract-columns.txt")
        path = self.temp.file("episodes.csv", self.example_extract())
        base = ["group", "--reference", ARGS.sample, "--mode", "APC", "--columns", mapping, path, "-q"]
        _, plain, _ = run(base)
        # Kept columns may be ones the mapping leaves out, or ones it reads.
        for threads in ("1", "3"):
            for flags in (["--keep", "ADMIDATE,EPIORDER", "--keep", "DIAG_01"], ["--keep", "ADMIDATE", "--unsorted"]):
                with self.subTest(threads=threads, flags=flags):
                    code, out, err = run(base + flags + ["--threads", threads])
                    self.assertEqual(code, EXIT_OK, err)
                    rows = list(csv.reader(io.StringIO(out.decode())))
                    kept = flags[1].split(",") + (["DIAG_01"] if "DIAG_01" in flags else [])
                    width = len(rows[0]) - len(kept)
                    self.assertEqual(rows[0][width:], kept)
                    self.assertEqual([row[:width] for row in rows], list(csv.reader(io.StringIO(plain.decode()))))
                    self.assertEqual(rows[3][width:], ["2018-05-14", "2", "B8A3"][: len(kept)])
        code, out, err = run(base + ["--keep", "ADMIDAT"])
        self.assertEqual((code, out), (EXIT_DATA, b""))
        self.assertIn('--keep names the column "ADMIDAT", which the header does not have (did you mean "ADMIDATE"?)', err)
        code, _, err = run(["group", "--reference", ARGS.sample, "--keep", "X"], stdin=b"{}\n")
        self.assertEqual(code, EXIT_USAGE, err)

    def test_output_format_crosses_over(self):
        # CSV in, JSON lines out: one answer line per spell, the module's
        # own; JSON lines in, CSV out: the rows CSV input would give.
        with open(os.path.join(ARGS.examples, "apc.expected.jsonl"), "rb") as f:
            answers = f.read().splitlines(True)
        mapping = os.path.join(ARGS.examples, "extract-columns.txt")
        path = self.temp.file("episodes.csv", self.example_extract())
        for threads in ("1", "4"):
            with self.subTest(threads=threads):
                code, out, err = run(["group", "--reference", ARGS.sample, "--mode", "APC", "--columns", mapping,
                                      path, "--output-format", "jsonl", "-q", "--threads", threads])
                self.assertEqual(code, EXIT_OK, err)
                self.assertEqual(out, b"".join(answers[:2]))
                lines = os.path.join(ARGS.examples, "apc.jsonl")
                code, out, err = run(["group", "--reference", ARGS.sample, lines, "--output-format", "csv",
                                      "-q", "--threads", threads])
                self.assertEqual(code, EXIT_OK, err)
                expected = []
                for answer in answers:
                    document = json.loads(answer)
                    expected += csv_rows_of_answer(document.get("Id", ""), document) or [[
                        document.get("Id", ""), "", str(document["Success"]).lower(), "",
                        document.get("DominantServiceLine", ""), document.get("DominantNpoc", ""),
                        "", "", "", "", readable_errors(document)]]
                rows = list(csv.reader(io.StringIO(out.decode())))
                self.assertEqual(rows[1:], expected)
        # A line the plug-in cannot read still has its row.
        code, out, _ = run(["group", "--reference", ARGS.sample, "--output-format", "csv", "-q"], stdin=b"x\n")
        self.assertEqual(code, EXIT_DATA)
        self.assertEqual(list(csv.reader(io.StringIO(out.decode())))[1:], [[""] * 11])

    def test_extra_items_are_asked_for_and_written(self):
        folder = self.reference()
        episode = {"Id": "E1", "PROCODET": "P", "Age": "40", "SEX": "1", "ATTENDED": "5", "REFSOURC": "05",
                   "MAINSPEF": "300", "TRETSPEF": "300", "Diagnosis": ["D3"], "Procedure": ["P1", "P2"]}
        asked = json.dumps({"Group": "NAC", "ExtraEpisodeItems": ["ServiceLine", "DGVP"],
                            "Spell": {"Id": "N2", "Episodes": [episode]}}, separators=(",", ":"))
        expected = self.oracle(folder, (asked + "\n").encode()).decode().splitlines()[0]
        answer = json.loads(expected)["Episodes"][0]
        self.assertTrue(answer["ServiceLine"] and answer["DGVP"], expected)
        data = self.nac_episodes()
        code, out, err = self.group_csv(folder, data, "NAC", "--extra-items", "ServiceLine,DGVP",
                                        "--output-format", "jsonl", "-q")
        self.assertEqual(code, EXIT_OK, err)
        self.assertEqual(out.decode().splitlines()[1], expected)
        code, out, err = self.group_csv(folder, data, "NAC", "--extra-items", "ServiceLine,DGVP", "-q")
        self.assertEqual(code, EXIT_OK, err)
        rows = list(csv.reader(io.StringIO(out.decode())))
        self.assertEqual(rows[0][-1], "DGVP")
        self.assertEqual(rows[2][8], " ".join(answer["ServiceLine"]))
        self.assertEqual(rows[2][-1], answer["DGVP"])
        # Without them the rows are as they always were.
        _, plain, _ = self.group_csv(folder, data, "NAC", "-q")
        self.assertEqual([row[:8] + row[9:-1] for row in rows], [row[:8] + row[9:] for row in csv.reader(io.StringIO(plain.decode()))])
        # JSON lines ask for their own items; in CSV output the option names
        # the columns they go in, and the lines are sent as they are.
        lines = os.path.join(ARGS.examples, "nac.jsonl")
        with open(os.path.join(ARGS.examples, "nac.expected.jsonl")) as f:
            answers = [json.loads(line) for line in f]
        code, out, err = run(["group", "--reference", ARGS.sample, lines, "--output-format", "csv",
                              "--extra-items", "DGVP", "-q"])
        self.assertEqual(code, EXIT_OK, err)
        rows = list(csv.reader(io.StringIO(out.decode())))
        self.assertEqual(rows[0][-1], "DGVP")
        expected = [episode.get("DGVP", "") for answer in answers for episode in answer.get("Episodes") or [{}]]
        self.assertIn("X20.2", expected)
        self.assertEqual([row[-1] for row in rows[1:]], expected)
        code, out, err = run(["group", "--reference", ARGS.sample, lines, "--extra-items", "DGVP"])
        self.assertEqual((code, out), (EXIT_USAGE, b""))
        self.assertIn("its answer holds them", err)

    def test_errors_as_json_are_the_answers_own(self):
        with open(os.path.join(ARGS.examples, "errors.expected.jsonl"), "rb") as f:
            answers = [json.loads(line) for line in f.read().splitlines() if line.strip()]
        lines = os.path.join(ARGS.examples, "errors.jsonl")
        code, out, err = run(["group", "--reference", ARGS.sample, lines, "--output-format", "csv",
                              "--error-format", "json", "-q"])
        rows = list(csv.reader(io.StringIO(out.decode())))[1:]
        expected = []
        for answer in answers:
            episodes = answer.get("Episodes") or [{}]
            for episode in episodes:
                expected.append([episode.get("Errors", []), answer.get("Errors", [])])
        self.assertEqual([[json.loads(row[9]), json.loads(row[10])] for row in rows], expected)
        self.assertTrue(any(cells[1] for cells in expected), "no spell errors in the examples")

    def test_mapping_mistakes(self):
        folder = self.reference()
        data = self.nac_episodes()
        cases = [
            (["--column", "SEX"], EXIT_USAGE, '"SEX" is not a column rule: write FROM=TO'),
            (["--column", "=SEX"], EXIT_USAGE, "is not a column rule"),
            (["--columns", self.temp.path + "/none.txt"], EXIT_DATA,
             "cannot read %s/none.txt: No such file or directory" % self.temp.path),
            (["--columns", self.temp.file("bad.txt", b"# names\n\nSEX=SEX\nAGE\n")], EXIT_DATA,
             "bad.txt line 4: \"AGE\" is not a column rule"),
            (["--columns", self.temp.file("twice.txt", b"DIAG_NN=Diagnosis\r\nEPIKEY=Id\r\n# x\r\nDIAG_NN=\r\n")],
             EXIT_DATA, 'twice.txt lines 1 and 4 both give a rule for "DIAG_NN", so which one holds cannot be '
             "told; keep one of them"),
            (["--column", "Age=SEX"], EXIT_DATA, 'columns 4 and 5 are both named "SEX"'),
        ]
        for arguments, code, message in cases:
            with self.subTest(arguments=arguments):
                got, out, err = self.group_csv(folder, data, "NAC", *arguments)
                self.assertEqual(got, code, err)
                self.assertIn(message, err)
                self.assertEqual(out, b"")


class ExplainTest(CliTestCase):
    def explained_answers(self, folder, requests):
        path = self.temp.file("explain.jsonl", requests)
        code, out, err = run(["explain", "--reference", folder, "--input", path, "--json"])
        answers = []
        for line in out.splitlines():
            document = json.loads(line)
            self.assertIn("Explanation", document)
            answers.append(document["Answer"].encode("utf-8", "surrogateescape"))
        return code, answers, err

    def test_explained_answers_are_the_modules_own(self):
        """The answer explain shows is, byte for byte, what CS_Process of the
        module returns for the same request."""
        cases = [(self.reference(), random_requests(500, seed=11))]
        for name in sorted(os.listdir(ARGS.examples)):
            if name.endswith(".jsonl") and not name.endswith(".expected.jsonl"):
                with open(os.path.join(ARGS.examples, name), "rb") as f:
                    cases.append((ARGS.sample, f.read()))
        for folder, requests in cases:
            with self.subTest(folder=folder, lines=requests.count(b"\n")):
                expected = self.oracle(folder, requests).splitlines()
                code, answers, err = self.explained_answers(folder, requests)
                lines = [line for line in requests.splitlines() if line]
                self.assertEqual(len(answers), len(lines), err)
                self.assertEqual(answers, expected[: len(answers)])

    def test_with_a_mode_explain_answers_each_line_as_group_does(self):
        folder = self.reference()
        spell = {"Id": "S1", "Episodes": [apc_episode(1, random.Random(3))]}
        lines = [
            json.dumps(spell),
            json.dumps({"Spell": spell}),
            request("NAC", spell),
            json.dumps({"Group": "APC"}),
        ]
        data = ("\n".join(lines) + "\n").encode()
        path = self.temp.file("lines.jsonl", data)
        code, grouped, err = run(["group", "--reference", folder, "--input", path, "--mode", "APC", "--quiet"])
        self.assertEqual(code, EXIT_DATA, err)
        code, out, err = run(["explain", "--reference", folder, "--input", path, "--mode", "APC", "--json"])
        self.assertEqual(code, EXIT_DATA, err)
        answers = [json.loads(line)["Answer"].encode() for line in out.splitlines()]
        self.assertEqual(answers, grouped.splitlines())
        self.assertEqual(answers[1], b"{}")

    def group_and_explain(self, folder, arguments, stdin=b""):
        """What group answers (one line per spell, its line messages) and
        what explain shows for the same input and options."""
        grouped = run(["group", "--reference", folder, "--output-format", "jsonl", "-q"] + arguments, stdin)
        explained = run(["explain", "--reference", folder, "--json"] + arguments, stdin)
        answers = [json.loads(line)["Answer"].encode("utf-8", "surrogateescape")
                   for line in explained[1].splitlines()]
        return grouped, (explained[0], answers, explained[2])

    def test_every_line_gets_the_request_group_sends(self):
        # Lines a host meets, bad ones among them: explain shows for each
        # exactly the answer group writes, says the same about it, and
        # exits alike, whatever the options.
        folder = self.reference()
        spell = {"Id": "S1", "Episodes": [apc_episode(1, random.Random(3))]}
        lower = {"Id": "S2", "Episodes": [dict(apc_episode(2, random.Random(4)), Diagnosis=[" d1", "D2 "], SEX="1 ")]}
        lines = [
            json.dumps(spell),
            json.dumps({"Spell": spell}),
            request("NAC", spell),
            request("APC", lower),
            json.dumps(lower),
            json.dumps({"Group": "APC"}),
            json.dumps({"Group": "XYZ", "Spell": spell}),
            "not json",
            "",
            "[1,2]",
            '{"Group":"APC","Spell":{"Id":"S3"}} trailing',
            '{"Group":"APC","Spell":{"Id":"\x00"}}',
        ]
        data = ("\ufeff" + "\n".join(lines) + "\n").encode()
        path = self.temp.file("lines.jsonl", data)
        for flags in ([], ["--mode", "APC"], ["--mode", "NAC"], ["--mode", "APC", "--normalise-codes"],
                      ["--normalise-codes"]):
            with self.subTest(flags=flags):
                (code, grouped, err), (explain_code, answers, explain_err) = self.group_and_explain(
                    folder, [path] + flags)
                self.assertEqual(code, EXIT_DATA, err)
                self.assertEqual(answers, grouped.splitlines())
                self.assertEqual(explain_code, code, explain_err)
                said = [line for line in err.splitlines() if " line " in line]
                self.assertEqual([line for line in explain_err.splitlines() if " line " in line], said)
                self.assertEqual(len(said), 7 if flags[:1] == ["--mode"] else 9, err)
        # The library's reading decides: a "Spell" without a "Group" is not
        # a spell object alone but a request without a mode.
        (_, grouped, _), _ = self.group_and_explain(folder, [path, "--mode", "APC"])
        self.assertEqual(grouped.splitlines()[1], b"{}")
        self.assertNotEqual(grouped.splitlines()[0], b"{}")

    def test_csv_is_explained_as_group_groups_it(self):
        mapping = os.path.join(ARGS.examples, "extract-columns.txt")
        with open(os.path.join(ARGS.examples, "extract.csv"), "rb") as f:
            header, *rows = f.read().splitlines(True)
        path = self.temp.file("extract.csv", header + b"".join(rows))
        (code, grouped, err), (explain_code, answers, explain_err) = self.group_and_explain(
            ARGS.sample, ["--mode", "APC", "--columns", mapping, path])
        self.assertEqual((code, explain_code), (EXIT_OK, EXIT_OK), err + explain_err)
        with open(os.path.join(ARGS.examples, "apc.expected.jsonl"), "rb") as f:
            self.assertEqual(answers, f.read().splitlines()[:2])
        self.assertEqual(answers, grouped.splitlines())
        # Rows apart, lower-case codes, extra items, a positional input and
        # the short forms: still what group sends.
        shuffled = header + rows[-1] + b"".join(rows[:-1])
        shuffled = shuffled.replace(b"B8A3", b"b8a3 ")
        path = self.temp.file("shuffled.csv", shuffled)
        cases = [
            (["--mode", "APC", "--columns", mapping, "-i", path], EXIT_DATA),
            (["--mode", "APC", "--columns", mapping, path, "--unsorted"], EXIT_OK),
            (["--mode", "APC", "--columns", mapping, path, "--unsorted", "--normalise-codes",
              "--extra-items", "DGVP"], EXIT_OK),
            (["--mode", "APC", "--column", "SPELL_ID=SpellId", path], EXIT_DATA),
            (["--mode", "APC", "--column", "SPELL_ID=SpellId", path, "--accept-header-mismatch", "--unsorted"],
             EXIT_OK),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                (code, grouped, err), (explain_code, answers, explain_err) = self.group_and_explain(
                    ARGS.sample, arguments)
                self.assertEqual((code, explain_code), (expected, expected), err + explain_err)
                self.assertEqual(answers, grouped.splitlines())
                said = [line for line in err.splitlines() if "orvane: " in line and "spells and" not in line]
                # The summary, with what --normalise-codes would mend, is
                # group's; explain says the latter too.
                mends = [line for line in explain_err.splitlines() if "would validate with" in line]
                self.assertEqual([line for line in explain_err.splitlines()
                                  if "orvane: " in line and line not in mends], said)
                mapped = "--columns" in arguments and "--normalise-codes" not in arguments
                self.assertEqual(mends, [] if not mapped else
                                 ['orvane: 1 episodes have an invalid "Diagnosis"; 1 of them would validate '
                                  "with --normalise-codes"])
        # CSV piped in without --format is refused once, as by group.
        code, out, err = run(["explain", "--reference", ARGS.sample], shuffled)
        self.assertEqual((code, out), (EXIT_USAGE, b""))
        self.assertIn("looks like a CSV header", err)
        code, out, err = run(["explain", "--reference", ARGS.sample, "--format", "csv"], shuffled)
        self.assertEqual((code, out), (EXIT_USAGE, b""))
        self.assertIn("CSV input needs --mode", err)
        missing = os.path.join(self.temp.path, "missing.csv")
        code, out, err = run(["explain", "--reference", ARGS.sample, "--mode", "APC", missing])
        self.assertEqual((code, out), (EXIT_DATA, b""))
        self.assertIn("cannot read %s: No such file or directory" % missing, err)

    def test_text_names_the_deciding_key_and_rule(self):
        with open(os.path.join(ARGS.examples, "apc.jsonl"), "rb") as f:
            first = f.readline()
        path = self.temp.file("one.jsonl", first)
        code, out, err = run(["explain", "--reference", ARGS.sample, "--input", path])
        self.assertEqual(code, EXIT_OK, err)
        text = out.decode()
        self.assertIn("trigger key Cancer: 23C by rule R_23C_RESECTION", text)
        self.assertIn("gate G_ONCO_DX: holds", text)

    def test_refused_preparation_is_a_data_problem(self):
        code, out, err = run(["explain", "--reference", self.reference(Lists=None)], b"{}\n")
        self.assertEqual(code, EXIT_DATA)
        self.assertIn("refdata check", err)


def spell_facts(answer):
    """The spell's dominant service line and programme of care as the
    summaries count them: the spell's own, else its first episode's."""
    episodes = answer.get("Episodes") or []
    picked = []
    for name in ("DominantServiceLine", "DominantNpoc"):
        if name in answer:
            picked.append(answer[name])
        else:
            picked.append(episodes[0].get(name, "") if episodes else "")
    return tuple(picked)


def examples(*names):
    """The example files of these names, one after the other."""
    data = b""
    for name in names:
        with open(os.path.join(ARGS.examples, name), "rb") as f:
            data += f.read()
    return data


def chromium():
    """The browser the report tests render with, $ORVANE_CHROMIUM or else
    chromium on PATH, and why there is none when there is not."""
    configured = os.environ.get("ORVANE_CHROMIUM")
    if configured:
        path = shutil.which(configured)
        return path, None if path else "ORVANE_CHROMIUM names %r, which is no program" % configured
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path, None
    return None, "chromium is not on PATH and ORVANE_CHROMIUM is not set (scripts/setup.sh installs it)"


def chromium_command(browser, profile):
    command = [browser, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile]
    # Chromium refuses to run as root inside its sandbox.
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    return command


def share(count, total):
    """A count's share as the report writes it."""
    if total == 0 or count > total:
        return ""
    if count in (0, total):
        return "%d%%" % (100 if count else 0)
    percent = 100.0 * count / total
    if percent < 0.05:
        return "<0.1%"
    if percent >= 99.95:
        return ">99.9%"
    return "%.1f%%" % percent


def shown_text(text):
    """Text from outside as the report shows it: control bytes, bytes that
    are not UTF-8 (as os.fsdecode keeps them) and invisible characters as
    escapes."""
    shown = ""
    for c in text:
        if ord(c) < 0x20 or ord(c) == 0x7F:
            shown += "\\x%02X" % ord(c)
        elif 0xDC80 <= ord(c) <= 0xDCFF:
            shown += "\\x%02X" % (ord(c) - 0xDC00)
        elif 0x80 <= ord(c) <= 0x9F or ord(c) in (0xAD, 0xFEFF) or 0x200B <= ord(c) <= 0x200F \
                or 0x2028 <= ord(c) <= 0x202E or 0x2060 <= ord(c) <= 0x2069:
            shown += "\\u%04X" % ord(c)
        else:
            shown += c
    return shown


class ReportPage(html.parser.HTMLParser):
    """What a rendered report shows: every bar (its count, the text beside
    it and its length), heat-map cell, legend step, reason and figure, under
    the id of the section it is in, the rows that say how the run was made,
    and the page's texts."""

    def __init__(self):
        super().__init__()
        self.section = None
        self.bars = collections.defaultdict(dict)
        self.bar_texts = collections.defaultdict(dict)
        self.bar_lengths = collections.defaultdict(dict)
        self.cells = collections.defaultdict(dict)
        self.legends = collections.defaultdict(list)
        self.unassigned = {}
        self.reasons = collections.defaultdict(dict)
        self.figures = {}
        self.shares = {}
        self.run = collections.defaultdict(str)
        self.options = []
        self.module = {}
        self.dates = []
        self.fingerprints = []
        self.fetches = []
        self.texts = collections.defaultdict(str)
        self.open = []
        self.figure = self.share_of = self.last_figure = None
        self.bar = self.reason = self.run_row = None
        self.in_cell = False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.open.append(tag)
        if tag == "section":
            self.section = attrs.get("id")
        if tag == "g" and attrs.get("class") == "bar":
            self.bar = attrs["data-label"]
            self.bars[self.section][self.bar] = int(attrs["data-count"])
        if tag == "text" and self.bar is not None:
            self.bar_texts[self.section][self.bar] = ""
        if tag == "rect" and self.bar is not None:
            self.bar_lengths[self.section][self.bar] = float(attrs["width"])
        if tag == "g" and attrs.get("class") == "cell":
            self.cells[self.section][(attrs["data-old"], attrs["data-new"])] = int(attrs["data-count"])
        if tag == "g" and attrs.get("class") == "legend-step":
            self.legends[self.section].append((attrs["data-side"], int(attrs["data-count"])))
        if "data-unassigned" in attrs:
            self.unassigned[self.section] = (int(attrs["data-unassigned"]), int(attrs["data-with-errors"]))
        if tag == "li" and "data-error" in attrs:
            self.reason = dict(attrs, text="")
            self.reasons[self.section][attrs["data-error"]] = self.reason
        if "data-figure" in attrs:
            self.figure = self.last_figure = attrs["data-figure"]
        if tag == "td" and attrs.get("class") == "share":
            self.share_of = self.last_figure
            self.shares[self.share_of] = ""
        if tag == "tr" and "data-run" in attrs:
            self.run_row = attrs["data-run"]
        if tag == "td":
            self.in_cell = True
        if tag == "li" and "data-option" in attrs:
            self.options.append((attrs["data-option"], attrs["data-value"]))
        if tag == "time":
            self.dates.append(attrs["datetime"])
        for name in ("data-module-name", "data-module-version"):
            if name in attrs:
                self.module[name] = attrs[name]
        if "data-fingerprint" in attrs:
            self.fingerprints.append(attrs["data-fingerprint"])
        for name in ("src", "href"):
            if name in attrs:
                self.fetches.append(attrs[name])

    def handle_endtag(self, tag):
        if self.open:
            self.open.pop()
        if tag == "td":
            self.figure = self.share_of = None
            self.in_cell = False
        if tag == "g":
            self.bar = None
        if tag == "li":
            self.reason = None
        if tag == "tr":
            self.run_row = None

    def handle_data(self, data):
        if self.figure:
            self.figures[self.figure] = int(data)
        if self.share_of:
            self.shares[self.share_of] += data
        if self.bar is not None and self.open and self.open[-1] == "text":
            self.bar_texts[self.section][self.bar] += data
        if self.reason is not None:
            self.reason["text"] += data
        if self.run_row and self.in_cell:
            self.run[self.run_row] += data
        if self.open:
            self.texts[self.open[-1]] += data


def summary_block(err, title):
    """The counts under one title of a readable summary, by name."""
    match = re.search(r"orvane: %s: \d+\n((?:  +\d+  .*\n)*)" % re.escape(title), err)
    assert match, "no %r in %s" % (title, err)
    counts = {}
    for line in match.group(1).splitlines():
        count, name = line.strip().split("  ", 1)
        counts[name] = int(count)
    return counts


class CompareTest(CliTestCase):
    def changed_reference(self):
        """The small set with its programmes of care swapped, one output code
        renamed and SEX 2 no longer valid."""
        plain = plain_reference()
        return self.reference(
            ServiceLineToNPoC=b"SL1,NP2\nSL2,NP1\n",
            ServiceLineToOutputCode=plain["ServiceLineToOutputCode.csv"].replace(b"SL2,OUT2", b"SL2,OUT9"),
            ValidationLists=plain["ValidationLists.csv"].replace(b"SEX,2\n", b""),
        )

    def compare(self, old, new, data, *extra):
        path = self.temp.file("spells.jsonl", data)
        summary = os.path.join(self.temp.path, "summary.json")
        code, out, err = run(["compare", "--reference", old, "--reference", new, "--input", path,
                              "--summary", summary, "--summary-format", "json"] + list(extra))
        document = None
        if os.path.exists(summary):
            with open(summary) as f:
                document = json.load(f)
        return code, out, err, document

    def test_the_same_folder_twice_changes_nothing(self):
        inputs = [(self.reference(), random_requests(300, seed=5))]
        for name in ("apc.jsonl", "nac.jsonl", "errors.jsonl"):
            with open(os.path.join(ARGS.examples, name), "rb") as f:
                inputs.append((ARGS.sample, f.read()))
        for folder, data in inputs:
            for threads in ("1", "3"):
                with self.subTest(folder=folder, threads=threads):
                    lines = data.count(b"\n")
                    code, out, err, summary = self.compare(folder, folder.rstrip("/"), data, "--threads", threads)
                    self.assertIn(code, (EXIT_OK, EXIT_DATA), err)
                    self.assertEqual(out, b"")
                    self.assertEqual((summary["Compared"], summary["Changed"]), (lines, 0))
                    self.assertEqual(summary["References"][0]["Fingerprint"], summary["References"][1]["Fingerprint"])
                    self.assertTrue(all(m["Old"] == m["New"] for m in summary["DominantServiceLineMoves"]))

    def test_every_changed_spell_is_listed_with_both_answers_and_counted(self):
        old, new = self.reference(), self.changed_reference()
        data = random_requests(400, seed=23)
        before = [json.loads(a) for a in self.oracle(old, data).splitlines()]
        after = [json.loads(a) for a in self.oracle(new, data).splitlines()]
        code, out, err, summary = self.compare(old, new, data, "--threads", "3")
        self.assertEqual(code, EXIT_OK, err)
        changes = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([c["Line"] for c in changes],
                         [i + 1 for i, (a, b) in enumerate(zip(before, after)) if a != b])
        self.assertGreater(len(changes), 50)
        moves, programmes = collections.Counter(), collections.Counter()
        gained, lost, errors_lost = collections.Counter(), collections.Counter(), collections.Counter()
        for a, b in zip(before, after):
            (sl_a, np_a), (sl_b, np_b) = spell_facts(a), spell_facts(b)
            moves[(sl_a, sl_b)] += 1
            programmes[(np_a, np_b)] += 1
            for ea, eb in zip(a.get("Episodes", []), b.get("Episodes", [])):
                gained.update(collections.Counter(eb.get("ServiceLine", [])) - collections.Counter(ea.get("ServiceLine", [])))
                lost.update(collections.Counter(ea.get("ServiceLine", [])) - collections.Counter(eb.get("ServiceLine", [])))
        for change in changes:
            a, b = before[change["Line"] - 1], after[change["Line"] - 1]
            self.assertEqual((change["Old"], change["New"]), (a, b))
            self.assertEqual(change["Id"], a.get("Id", ""))
            self.assertEqual(change["DominantServiceLine"], {"Old": spell_facts(a)[0], "New": spell_facts(b)[0]})
            for episode in change["Episodes"]:
                ea, eb = a["Episodes"][episode["Index"]], b["Episodes"][episode["Index"]]
                self.assertNotEqual(ea, eb)
                if "ServiceLine" in episode["Differs"]:
                    # Counted as often as listed: two service lines may have one output code.
                    more = collections.Counter(eb.get("ServiceLine", [])) - collections.Counter(ea.get("ServiceLine", []))
                    self.assertEqual(sorted(more.elements()), episode["ServiceLinesGained"])
                if "Errors" in episode["Differs"]:
                    self.assertEqual([e for e in ea.get("Errors", []) if e not in eb.get("Errors", [])], episode["ErrorsLost"])
                    self.assertEqual([e for e in eb.get("Errors", []) if e not in ea.get("Errors", [])], episode["ErrorsGained"])
                    for e in episode["ErrorsGained"]:
                        errors_lost[e["Field"] + ": " + e["Message"]] += 1
        self.assertEqual(summary["Compared"], len(before))
        self.assertEqual(summary["Changed"], len(changes))
        self.assertEqual(summary["Unchanged"], len(before) - len(changes))
        self.assertEqual({(m["Old"], m["New"]): m["Spells"] for m in summary["DominantServiceLineMoves"]}, moves)
        self.assertEqual({(m["Old"], m["New"]): m["Spells"] for m in summary["DominantNpocMoves"]}, programmes)
        self.assertEqual(summary["ServiceLinesGained"], dict(gained))
        self.assertEqual(summary["ServiceLinesLost"], dict(lost))
        self.assertEqual(summary["ErrorsGained"], dict(errors_lost))
        self.assertIn("SEX: is invalid", summary["ErrorsGained"])
        # The readable summary says the same.
        code, out_text, err = run(["compare", "--reference", old, "--reference", new,
                                   "--input", self.temp.file("again.jsonl", data)])
        self.assertEqual(out_text, out)
        self.assertIn("%d spells compared: %d unchanged, %d changed" % (len(before), len(before) - len(changes), len(changes)), err)
        readable = summary_block(err, "spells whose dominant service line moved, old -> new")
        self.assertEqual(readable, {"%s -> %s" % (a or "(none)", b or "(none)"): n for (a, b), n in moves.items() if a != b})

    def test_a_folder_that_cannot_be_used_is_said_as_group_says_it_and_the_first_named_first(self):
        # Both folders are made ready at once; what each says is held back,
        # so that a run that stops says what it always said, in order.
        lines = plain_reference()["ValidationLists.csv"].splitlines(True)
        damaged = self.reference(ValidationLists=b"".join(lines[:2] + [b"\n"] + lines[2:]))
        missing = os.path.join(self.temp.path, "none") + "/"
        sound = self.reference()
        spells = self.temp.file("spells.jsonl", random_requests(20, seed=3))

        def said(*arguments):
            return run(list(arguments) + ["--input", spells, "--output", os.devnull])

        for old, new, refused in [(missing, sound, missing), (sound, missing, missing),
                                  (damaged, missing, damaged), (missing, damaged, missing),
                                  (sound, damaged, damaged), (damaged, damaged, damaged)]:
            with self.subTest(old=old, new=new):
                code, _, err = said("compare", "--reference", old, "--reference", new)
                group_code, _, group_err = said("group", "--reference", refused)
                self.assertEqual((code, err), (EXIT_DATA, group_err))
                self.assertEqual(group_code, EXIT_DATA)

    def test_csv_spells_compare_as_group_answers_them(self):
        extract = os.path.join(ARGS.examples, "extract.csv")
        columns = os.path.join(ARGS.examples, "extract-columns.txt")
        options = ["--mode", "APC", "--columns", columns, "--input", extract]
        old, new = ARGS.sample, os.path.join(ARGS.build, "sampledata-next")
        answers = []
        for folder in (old, new):
            code, out, err = run(["group", "--reference", folder, "--output-format", "jsonl"] + options)
            self.assertEqual(code, EXIT_OK, err)
            answers.append([json.loads(line) for line in out.splitlines()])
        code, out, err = run(["compare", "--reference", old, "--reference", new] + options)
        self.assertEqual(code, EXIT_OK, err)
        changes = [json.loads(line) for line in out.splitlines()]
        expected = [(a, b) for a, b in zip(*answers) if a != b]
        self.assertTrue(expected, "the changed sample data changes nothing in the extract")
        self.assertEqual([(c["Old"], c["New"]) for c in changes], expected)
        code, out, err = run(["compare", "--reference", old, "--reference", old] + options)
        self.assertEqual((code, out), (EXIT_OK, b""), err)

    def test_input_is_read_as_group_and_explain_read_it(self):
        """compare and two-folder explain share group's reading of the input:
        the same messages about bad lines, the same refusals, the same exit
        codes, and explain's CSV spells sent to both folders alike."""
        old, new = ARGS.sample, os.path.join(ARGS.build, "sampledata-next")
        with open(os.path.join(ARGS.examples, "apc.jsonl"), "rb") as f:
            good = f.read().splitlines(keepends=True)
        csv_header = b"SpellId,Id,Diagnosis_1\n"
        for name, data, options in [
            ("bad lines", good[0] + b"not json\n\n" + good[1] + b"[1]\n", ["--mode", "APC"]),
            ("bom and spell objects", b"\xef\xbb\xbf" + good[2], []),
            ("csv as json lines", csv_header + b"S1,E1,X\n", []),
            ("ragged csv", csv_header + b"S1,E1\nS2,E2,X,Y\n", ["--format", "csv", "--mode", "APC",
                                                                    "--accept-header-mismatch"]),
            ("key back", csv_header + b"S1,E1,X\nS2,E2,X\nS1,E3,X\n",
             ["--format", "csv", "--mode", "APC", "--accept-header-mismatch"]),
        ]:
            with self.subTest(input=name):
                group = run(["group", "--reference", old, "--quiet", "--threads", "1"] + options, stdin=data)
                compare = run(["compare", "--reference", old, "--reference", new, "--quiet",
                               "--threads", "1"] + options, stdin=data)
                self.assertEqual(compare[0], group[0], compare[2])
                self.assertEqual(compare[2], group[2])
                one = run(["explain", "--reference", old] + options, stdin=data)
                two = run(["explain", "--reference", old, "--reference", new] + options, stdin=data)
                self.assertEqual((two[0], two[2]), (one[0], one[2]))
                self.assertEqual(re.findall(rb"^request \d+$", two[1], re.M),
                                 re.findall(rb"^request \d+$", one[1], re.M))
        extract = os.path.join(ARGS.examples, "extract.csv")
        columns = os.path.join(ARGS.examples, "extract-columns.txt")
        options = ["--mode", "APC", "--columns", columns, "--json", extract]
        sides = []
        for folder in (old, new):
            code, out, err = run(["explain", "--reference", folder] + options)
            self.assertEqual(code, EXIT_OK, err)
            sides.append([json.loads(line)["Answer"] for line in out.splitlines()])
        code, out, err = run(["explain", "--reference", old, "--reference", new] + options)
        self.assertEqual(code, EXIT_OK, err)
        both = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([(d["Old"]["Answer"], d["New"]["Answer"]) for d in both], list(zip(*sides)))
        self.assertNotEqual(sides[0], sides[1], "the changed sample data changes nothing in the extract")

    def test_command_line_and_folder_mistakes(self):
        folder = self.reference()
        for args, expected in [
            (["compare", "--reference", folder], EXIT_USAGE),
            (["compare", "--reference", folder, "--reference", folder, "--reference", folder], EXIT_USAGE),
            (["compare", "--reference", folder, "--reference", folder, "--summary-format", "xml"], EXIT_USAGE),
            (["compare", "--reference", folder, "--reference", folder, "--output-format", "csv"], EXIT_USAGE),
            (["compare", "--reference", folder, "--reference", os.path.join(self.temp.path, "none")], EXIT_DATA),
            (["compare", "--reference", folder, "--reference", folder, "--report", "/nonexistent/r.html"], EXIT_DATA),
            (["compare", "--reference", folder, "--reference", folder, "--summary", "/nonexistent/s.json"], EXIT_DATA),
            (["group", "--reference", folder, "--report", "/nonexistent/r.html", "--output", os.devnull], EXIT_DATA),
        ]:
            with self.subTest(args=args[3:]):
                code, out, err = run(args, stdin=random_requests(3))
                self.assertEqual(code, expected, err)
                self.assertEqual(out, b"")
        # Each --reference takes one folder: the input may follow as the argument.
        path = self.temp.file("spells.jsonl", random_requests(3))
        code, out, err = run(["compare", "--reference", folder, "--reference", self.changed_reference(), path])
        self.assertEqual(code, EXIT_OK, err)
        self.assertIn("3 spells compared", err)
        code, out, err = run(["explain", "--reference", folder, path])
        self.assertEqual((code, out.count(b"request ")), (EXIT_OK, 3), err)

    def test_explain_shows_both_traces_and_where_they_part(self):
        data = random_requests(40, seed=23)
        old, new = self.reference(), self.changed_reference()
        before = self.oracle(old, data).splitlines()
        after = self.oracle(new, data).splitlines()
        changed = next(i for i, (a, b) in enumerate(zip(before, after)) if a != b)
        line = data.splitlines()[changed] + b"\n"
        code, out, err = run(["explain", "--reference", old, "--reference", new], stdin=line)
        self.assertEqual(code, EXIT_OK, err)
        text = out.decode()
        self.assertIn("old %s: %s\n" % (old, before[changed].decode()), text)
        self.assertIn("new %s: %s\n" % (new, after[changed].decode()), text)
        self.assertIn("the answers differ; the explanations part at line", text)
        marked = [l for l in text.splitlines() if l.startswith(">> ")]
        self.assertEqual(len(marked), 1, text)
        self.assertIn(" * ", marked[0])
        code, out, err = run(["explain", "--reference", old, "--reference", new, "--json"], stdin=line)
        document = json.loads(out)
        self.assertEqual((document["Old"]["Answer"].encode(), document["New"]["Answer"].encode()),
                         (before[changed], after[changed]))
        self.assertIsInstance(document["FirstDifference"], int)
        code, out, err = run(["explain", "--reference", old, "--reference", old], stdin=line)
        self.assertIn("the same answer, and the same explanation", out.decode())
        self.assertNotIn(">> ", out.decode())
        # An entry only the new tables try: the lines after it stay beside their like.
        plain = plain_reference()["TriggerAndRulesToHrg.csv"]
        extra = self.reference(TriggerAndRulesToHrg=plain.replace(
            b"APC,Default,K2,R_D2,SL2,,R_TRUE,\n", b"APC,Default,K2,R_P2,SL2,,R_TRUE,\nAPC,Default,K2,R_D2,SL2,,R_TRUE,\n"))
        episode = dict(apc_episode(1, random.Random(1)), Diagnosis=["D1", "D2"], Procedure=["P1"], ADMIMETH="11", Age="40")
        code, out, err = run(["explain", "--reference", old, "--reference", extra],
                             stdin=(request("APC", {"Id": "S1", "Episodes": [episode]}) + "\n").encode())
        rows = out.decode().splitlines()
        self.assertEqual(code, EXIT_OK, err)
        keys = [r for r in rows if "trigger key K3" in r]
        self.assertEqual(len(keys), 1, out.decode())
        self.assertRegex(keys[0], r"trigger key K3.* \| +trigger key K3")


class FingerprintTest(CliTestCase):
    def fingerprint(self, folder, *extra):
        code, out, err = run(["refdata", "check", folder] + list(extra))
        match = re.search(r"^fingerprint (sha256:[0-9a-f]{64})$", out.decode(), re.M)
        self.assertTrue(match, out.decode() + err)
        return match.group(1)

    def test_the_fingerprint_follows_the_tables_not_the_files(self):
        plain = plain_reference()
        folder = self.reference()
        same = self.reference()
        self.assertEqual(self.fingerprint(folder), self.fingerprint(same))
        # The same tables under another key.
        source = tempfile.mkdtemp(dir=self.temp.path)
        other_key = tempfile.mkdtemp(dir=self.temp.path)
        for name, text in plain.items():
            with open(os.path.join(source, name), "wb") as f:
                f.write(text)
        run(["refdata", "encrypt", source, other_key, "--key", "another key"])
        self.assertEqual(self.fingerprint(other_key, "--key", "another key"), self.fingerprint(folder))
        # One code more, or text moved from one file to the next.
        changed = self.reference(ValidationLists=plain["ValidationLists.csv"] + b"SEX,9\n")
        self.assertNotEqual(self.fingerprint(changed), self.fingerprint(folder))
        moved = self.reference(Lists=plain["Lists.csv"][:-1], RuleDefs=plain["Lists.csv"][-1:] + plain["RuleDefs.csv"])
        self.assertNotEqual(self.fingerprint(moved), self.fingerprint(folder))
        # group shows it with its summary, stdout unchanged.
        code, out, err = run(["group", "--reference", folder], stdin=random_requests(3))
        self.assertIn("orvane: reference data %s, %s\n" % (folder, self.fingerprint(folder)), err)
        self.assertEqual(out, self.oracle(folder, random_requests(3)))
        code, out, err = run(["refdata", "check", os.path.join(self.temp.path, "none")])
        self.assertEqual(code, EXIT_DATA)


class ReportTest(CliTestCase):
    # An extract in a layout of its own: a key and an age under other
    # names, width-infix families, a column no field reads, and codes in
    # lower case or with blanks, which the plug-in finds invalid.
    EXTRACT = (b"PROVSPNO,EPI_KEY,START_AGE,PROCODET,SEX,CLASSPAT,ADMIMETH,MAINSPEF,TRETSPEF,"
               b"DIAG_4_01,DIAG_4_02,OPER_4_01,NOTE\x01S\n"
               b"P1,E1,40,RQ7,1,1,11,100,100,D1,,P1,a\n"
               b"P2,E1,40,RQ7,1,1,11,100,100, d1 ,,P1,b\n"
               b"P3,E1,40,RQ7,1,1,11,100,100,d2,,p2,c\n"
               b"P3,E2,40,RQ7,1,1,11,100,100,d1,D2,P2,c\n"
               b"P4,E1,40,RQ7,1,1,11,100,100,D3,,,d\n"
               b"P5,E1,40,RQ7,1,1,11,100,100,D2,,,e\n"
               b"P6,E1,40,RQ7,9,1,11,100,100,D1,,,f\n")
    MAPPING = b"PROVSPNO=SpellId\nEPI_KEY=Id\nSTART_AGE=Age\nDIAG_4_NN=Diagnosis\nOPER_4_NN=Procedure\n"

    def rendered(self, page):
        browser, missing = chromium()
        if browser is None:
            self.skipTest(missing)
        profile = tempfile.mkdtemp(dir=self.temp.path)
        process = subprocess.run(chromium_command(browser, profile) + ["--dump-dom", "file://" + os.path.abspath(page)],
                                 capture_output=True, timeout=120)
        self.assertEqual(process.returncode, 0, process.stderr.decode("utf-8", "replace"))
        shown = ReportPage()
        shown.feed(process.stdout.decode())
        self.assertTrue(shown.bars, process.stdout[:2000])
        self.assertEqual(shown.fetches, [], "the page fetches something")
        return shown

    def marked_reference(self):
        """The small set with an output code that is markup if it is not
        escaped."""
        plain = plain_reference()["ServiceLineToOutputCode.csv"]
        return self.reference(ServiceLineToOutputCode=plain.replace(b"SL1,OUT1", b"SL1,<i>OUT1&amp;"))

    def group_extract(self, folder, *extra, environment=None):
        extract = self.temp.file("extract.csv", self.EXTRACT)
        mapping = self.temp.file("mapping.txt", self.MAPPING)
        page = os.path.join(self.temp.path, "extract.html")
        options = ["--mode", "APC", "--columns", mapping, "--column", "NOTE\x01S="] + list(extra)
        process = subprocess.run([ARGS.orvane, "group", "--reference", folder, "--input", extract,
                                  "--output", os.devnull, "--report", page] + options,
                                 capture_output=True, timeout=120, env=dict(os.environ, **(environment or {})))
        self.assertEqual(process.returncode, EXIT_OK, process.stderr)
        with open(page, "rb") as f:
            return f.read(), page, options, process.stderr.decode()

    def test_group_report_shows_the_summarys_figures(self):
        # A name that is markup if it is not escaped, with a control byte
        # and a byte that is not UTF-8.
        data = examples("apc.jsonl", "errors.jsonl")
        path = self.temp.file("spells <b>&amp; 'x\"\x01" + os.fsdecode(b"\xff") + ".jsonl", data)
        page = os.path.join(self.temp.path, "report.html")
        code, out, err = run(["group", "--reference", ARGS.sample, "--input", path, "--report", page])
        self.assertEqual(code, EXIT_DATA, err)
        shown = self.rendered(page)
        self.assertEqual(shown.texts["h1"], "orvane group: " + shown_text(path))
        self.assertIn("\\x01\\xFF.jsonl", shown.texts["h1"])
        dominant = summary_block(err, "answers per dominant service line")
        self.assertEqual(shown.bars["dominant"], dominant)
        self.assertEqual(shown.bars["episode-errors"], summary_block(err, "episodes with errors, by field and message"))
        self.assertEqual(shown.bars["spell-errors"], summary_block(err, "spell errors, by field and message"))
        answers = [json.loads(a) for a in self.oracle(ARGS.sample, data).splitlines()]
        programmes = collections.Counter(spell_facts(a)[1] or "(none)" for a in answers if a)
        self.assertEqual(shown.bars["programmes"], programmes)
        figures = re.search(r"(\d+) spells and (\d+) episodes read, (\d+) answered, (\d+) with problems", err).groups()
        spells, episodes, answered, problems = [int(f) for f in figures]
        self.assertEqual([shown.figures[n] for n in ("spells", "episodes", "answers", "problems")],
                         [spells, episodes, answered, problems])
        self.assertEqual(shown.fingerprints, [re.search(r"reference data .*, (sha256:\w+)", err).group(1)])
        # Every count with its share of what it counts.
        self.assertEqual((shown.shares["answers"], shown.shares["problems"]),
                         (share(answered, spells), share(problems, spells)))
        self.assertEqual(shown.shares["no-service-line"], share(dominant["(none)"], answered))
        for section, total in (("dominant", answered), ("programmes", answered), ("episode-errors", episodes)):
            self.assertEqual(shown.bar_texts[section],
                             {label: "%d (%s)" % (n, share(n, total)) for label, n in shown.bars[section].items()})

    def test_group_report_says_how_the_run_was_made_and_why_spells_got_no_service_line(self):
        folder = self.marked_reference()
        data, page, options, err = self.group_extract(folder, "--accept-damaged-reference",
                                                      environment={"SOURCE_DATE_EPOCH": "1798949106"})
        shown = self.rendered(page)
        self.assertEqual(shown.dates, ["2027-01-03T04:05:06Z"])
        self.assertEqual(shown.run["date"], "2027-01-03T04:05:06Z")
        shown_version = subprocess.run([ARGS.orvane, "--version"], capture_output=True).stdout.decode()
        version = shown_version.splitlines()[0].split()[-1]
        self.assertEqual(shown.run["tool"], version)
        code, info, _ = run(["info"])
        info = dict(re.findall(r"^(.+?)  +(.*)$", info.decode(), re.M))
        self.assertEqual(shown.module, {"data-module-name": info["plug-in name"],
                                        "data-module-version": info["version"]})
        self.assertIn(info["module"], shown.run["module"])
        self.assertEqual(shown.run["mode"], "APC")
        self.assertEqual(shown.options, [(options[2], options[3]), ("--column", shown_text(options[5])),
                                         ("--accept-damaged-reference", "")])
        self.assertEqual(shown.fingerprints, [re.search(r"reference data .*, (sha256:\w+)", err).group(1)])
        self.assertIn(folder, shown.run["reference"])
        # The output code that is markup is a label, and the summary's.
        dominant = summary_block(err, "answers per dominant service line")
        self.assertIn("<i>OUT1&amp;", dominant)
        self.assertEqual(shown.bars["dominant"], dominant)
        # Three spells have no service line: two for their invalid codes
        # and one (P6) for its SEX; P4's codes are valid but pick none.
        self.assertEqual(shown.unassigned["no-service-line"], (dominant["(none)"], 3))
        self.assertEqual(dominant["(none)"], 4)
        reasons = shown.reasons["no-service-line"]
        errors = summary_block(err, "episodes with errors, by field and message")
        self.assertEqual({key: int(r["data-episodes"]) for key, r in reasons.items()}, errors)
        self.assertEqual(reasons["Diagnosis: is invalid"]["text"].split(";")[0],
                         "3 episodes have the error \u201c\u2068Diagnosis: is invalid\u2069\u201d")
        # With the figures of what --normalise-codes would save, each is
        # what the run with it no longer finds.
        normalised = summary_block(self.group_extract(folder, "--normalise-codes")[3],
                                   "episodes with errors, by field and message")
        for key, reason in reasons.items():
            if "data-normalisable" in reason:
                saved = errors[key] - normalised.get(key, 0)
                self.assertEqual(int(reason["data-normalisable"]), saved, key)
                self.assertIn("; %d of them would validate with --normalise-codes" % saved, reason["text"])
        # Run with --normalise-codes, the page says so and finds fewer.
        data, page, options, err = self.group_extract(folder, "--normalise-codes")
        shown = self.rendered(page)
        self.assertEqual(shown.options[-1], ("--normalise-codes", ""))
        self.assertEqual(shown.unassigned["no-service-line"], (2, 1))
        self.assertTrue(all("data-normalisable" not in r for r in shown.reasons["no-service-line"].values()))

    def test_a_page_made_again_is_the_same_byte_for_byte(self):
        folder = self.marked_reference()
        first = self.group_extract(folder, environment={"SOURCE_DATE_EPOCH": "1798949106"})[0]
        again = self.group_extract(folder, "--threads", "3", environment={"SOURCE_DATE_EPOCH": "1798949106"})[0]
        self.assertEqual(first, again)
        later = self.group_extract(folder, environment={"SOURCE_DATE_EPOCH": "1798949107"})[0]
        self.assertEqual(later, first.replace(b"04:05:06Z", b"04:05:07Z"))
        self.assertEqual(first.count(b"2027-01-03T04:05:06Z"), 2)
        # A date that is not one is said; the page is dated by the clock.
        for wrong in ("yesterday", "-5", "1798949106.5"):
            with self.subTest(epoch=wrong):
                before = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 1))
                page, _, _, err = self.group_extract(folder, environment={"SOURCE_DATE_EPOCH": wrong})
                self.assertIn("orvane: SOURCE_DATE_EPOCH is not a count of seconds since "
                              "1970-01-01T00:00:00Z; the report is dated by the clock\n", err)
                date = re.search(rb'<time datetime="([^"]+)"', page).group(1).decode()
                self.assertGreaterEqual(date, before)
        # Without a report nothing is dated, and nothing said.
        code, _, err = run(["group", "--reference", folder, "--quiet"], stdin=random_requests(2))
        self.assertEqual((code, err), (EXIT_OK, ""))

    def test_the_module_is_described_by_its_own_exports(self):
        # The echo module leaves Info's record as it was given (zeroed).
        page = os.path.join(self.temp.path, "echo.html")
        code, _, err = run(["group", "--plugin", ARGS.echo_module, "--reference", ARGS.sample,
                            "--report", page, "--output", os.devnull], stdin=random_requests(2))
        self.assertEqual(code, EXIT_OK, err)
        shown = ReportPage()
        with open(page, encoding="utf-8") as f:
            shown.feed(f.read())
        self.assertEqual(shown.module, {"data-module-name": "echo", "data-module-version": "1.0"})
        self.assertIn("(its Info record says 0.0), " + ARGS.echo_module, shown.run["module"])

    def test_compare_report_shows_the_summarys_figures(self):
        data = examples("apc.jsonl", "nac.jsonl")
        old, new = ARGS.sample, os.path.join(ARGS.build, "sampledata-next")
        page = os.path.join(self.temp.path, "compare.html")
        summary = os.path.join(self.temp.path, "summary.json")
        code, out, err = run(["compare", "--reference", old, "--reference", new, "--report", page,
                              "--summary", summary, "--summary-format", "json", "--normalise-codes"], stdin=data)
        self.assertEqual(code, EXIT_OK, err)
        with open(summary) as f:
            figures = json.load(f)
        shown = self.rendered(page)
        self.assertGreater(figures["Changed"], 0)
        for name in ("Compared", "Unchanged", "Changed", "EpisodesChanged"):
            key = re.sub(r"(?<!^)([A-Z])", r"-\1", name).lower()
            self.assertEqual(shown.figures[key], figures[name], name)
        self.assertEqual(shown.shares["changed"], share(figures["Changed"], figures["Compared"]))
        for section, moves in (("service-line-moves", "DominantServiceLineMoves"), ("programme-moves", "DominantNpocMoves")):
            expected = {(m["Old"], m["New"]): m["Spells"] for m in figures[moves]}
            drawn = {k: v for k, v in shown.cells[section].items() if v}
            self.assertEqual(drawn, expected, section)
            largest = {"%s \u2192 %s" % (a or "(none)", b or "(none)"): n for (a, b), n in expected.items() if a != b}
            self.assertEqual(shown.bars["largest-" + section], largest)
            self.assertEqual(shown.bar_texts["largest-" + section],
                             {k: "%d (%s)" % (n, share(n, figures["Compared"])) for k, n in largest.items()})
            # The legend runs from none to the largest cell, the diagonal
            # and the moves each on its own scale.
            for side, same in (("unchanged", True), ("moved", False)):
                steps = [n for s, n in shown.legends[section] if s == side]
                counts = [n for (a, b), n in expected.items() if (a == b) == same]
                self.assertEqual((steps[0], steps[-1]), (0, max(counts)), (section, side))
                self.assertEqual(steps, sorted(set(steps)))
        self.assertEqual(shown.bars["service-lines-gained"], figures["ServiceLinesGained"])
        self.assertEqual(shown.bars["service-lines-lost"], figures["ServiceLinesLost"])
        self.assertEqual(shown.bars["errors-lost"], figures["ErrorsLost"])
        for side in ("Old", "New"):
            self.assertEqual(shown.bars["dominant-" + side.lower()],
                             {k or "(none)": v for k, v in figures[side]["DominantServiceLines"].items()})
        # Old and new are drawn to one scale: a spell is as long on both.
        for chart in ("dominant", "programmes", "episode-errors"):
            lengths = set()
            for side in ("old", "new"):
                section = chart + "-" + side
                lengths |= {round(shown.bar_lengths[section][k] / n, 6) for k, n in shown.bars[section].items()}
            self.assertEqual(len(lengths), 1, chart)
        self.assertEqual(shown.fingerprints, [r["Fingerprint"] for r in figures["References"]])
        self.assertNotEqual(shown.fingerprints[0], shown.fingerprints[1])
        self.assertEqual(shown.run["mode"], 'as each request names it ("Group")')
        self.assertEqual(shown.options, [("--normalise-codes", "")])
        self.assertEqual(len(shown.dates), 1)


class CipherTest(CliTestCase):
    # Plain texts whose bytes must come back: ending with a newline or not,
    # already whole blocks, empty, with quotes inside, with bytes of every
    # value.
    TEXTS = [
        b"",
        b"a,b\n",
        b"1234567\n",
        b"a,b,c\nd,e,f",
        b'x,"quoted, comma"\n',
        b"a\rb\n\r",
        bytes(range(256)) + b"\n",
    ]

    def test_encrypt_ends_lines_with_line_feeds_and_leaves_a_byte_order_mark_out(self):
        # A table saved as a spreadsheet's "CSV UTF-8" (a byte order mark,
        # CRLF line ends) was enciphered as it was: the mark cost the first
        # record its key, the carriage returns every record its last field.
        cases = [
            (b"\xef\xbb\xbfSEX,1\r\nSEX,2\r\n", b"SEX,1\nSEX,2\n",
             ["starts with a byte order mark, which was left out",
              "has carriage-return line ends: 2 line ends were written as line feeds alone"]),
            (b"\r\n\r\n", b"\n\n", ["2 line ends were written as line feeds alone"]),
            (b'a,"x\r\ny"\r\nb\rc\n', b'a,"x\ny"\nb\rc\n',
             ["2 line ends were written", "has carriage returns inside its lines, which the library keeps"]),
            (b"SEX,\xef\xbb\xbf\n", b"SEX,\xef\xbb\xbf\n", []),
        ]
        for number, (text, kept, said) in enumerate(cases):
            with self.subTest(text=text):
                plain = self.temp.file("s%d.csv" % number, text)
                clean = self.temp.file("c%d.csv" % number, kept)
                mine = os.path.join(self.temp.path, "s%d.enc" % number)
                helper = os.path.join(self.temp.path, "c%d.enc" % number)
                code, _, err = run(["refdata", "encrypt", plain, mine])
                self.assertEqual(code, EXIT_OK, err)
                self.assertEqual([line for line in said if line not in err], [], err)
                self.assertEqual(err == "", said == [], err)
                subprocess.run([ARGS.encipher, clean, helper], check=True)
                with open(mine, "rb") as a, open(helper, "rb") as b:
                    self.assertEqual(a.read(), b.read())
        # The sample tables saved so: enciphered by encrypt, they check
        # clean and answer as the samples; enciphered as they are, they are
        # refused (group answered 7 of the 10 examples wrongly, exit 0).
        saved = tempfile.mkdtemp(dir=self.temp.path)
        for name in REFERENCE_FILES:
            with open(os.path.join(ARGS.sample_plain, name), "rb") as f:
                text = f.read()
            with open(os.path.join(saved, name), "wb") as f:
                f.write(b"\xef\xbb\xbf" + text.replace(b"\n", b"\r\n"))
        ours = tempfile.mkdtemp(dir=self.temp.path)
        self.assertEqual(run(["refdata", "encrypt", saved, ours])[0], EXIT_OK)
        code, out, err = run(["refdata", "check", ours])
        self.assertEqual(code, EXIT_OK, out.decode() + err)
        self.assertIn(b"(0 errors, 0 warnings, 0 notes)", out)
        with open(os.path.join(ARGS.examples, "apc.jsonl"), "rb") as f:
            requests = f.read()
        expected = run(["group", "--reference", ARGS.sample, "-q"], stdin=requests)
        self.assertEqual(run(["group", "--reference", ours, "-q"], stdin=requests), expected)
        theirs = tempfile.mkdtemp(dir=self.temp.path)
        for name in REFERENCE_FILES:
            # Rule definitions so saved fail preparation on their own.
            source = os.path.join(ARGS.sample_plain if name == "RuleDefs.csv" else saved, name)
            subprocess.run([ARGS.encipher, source, os.path.join(theirs, name + ".enc")], check=True)
        code, out, err = run(["group", "--reference", theirs], stdin=requests)
        self.assertEqual((code, out), (EXIT_DATA, b""), err)
        self.assertIn("starts with a byte order mark", err)
        self.assertIn("carriage-return line ends", err)

    def test_encrypt_matches_the_build_helper_and_decrypt_restores(self):
        for number, text in enumerate(self.TEXTS):
            with self.subTest(text=text[:20]):
                plain = self.temp.file("p%d.csv" % number, text)
                mine = os.path.join(self.temp.path, "m%d.enc" % number)
                helper = os.path.join(self.temp.path, "h%d.enc" % number)
                back = os.path.join(self.temp.path, "b%d.csv" % number)
                self.assertEqual(run(["refdata", "encrypt", plain, mine])[0], EXIT_OK)
                subprocess.run([ARGS.encipher, plain, helper], check=True)
                with open(mine, "rb") as a, open(helper, "rb") as b:
                    enciphered = a.read()
                    self.assertEqual(enciphered, b.read())
                self.assertEqual(len(enciphered) % 8, 0)
                # Bytes that are not text come back only when asked for.
                binary = [] if text.replace(b"\r", b"").replace(b"\n", b"").isascii() and \
                    b"\x00" not in text else ["--allow-binary"]
                self.assertEqual(run(["refdata", "decrypt", mine, back] + binary)[0], EXIT_OK)
                with open(back, "rb") as f:
                    self.assertEqual(f.read(), text)

    def test_trailing_quotes_are_taken_for_padding(self):
        # A plain file that itself ends with a quote loses it, which the
        # record reader never sees.
        plain = self.temp.file("q.csv", b'a,"b"')
        enc = os.path.join(self.temp.path, "q.enc")
        back = os.path.join(self.temp.path, "q.back")
        run(["refdata", "encrypt", plain, enc])
        run(["refdata", "decrypt", enc, back])
        with open(back, "rb") as f:
            self.assertEqual(f.read(), b'a,"b')

    def test_folders_round_trip_with_a_key(self):
        source = os.path.join(ARGS.data, "reference")
        enciphered = os.path.join(self.temp.path, "enc")
        back = os.path.join(self.temp.path, "back")
        key = ["--key", "another key"]
        self.assertEqual(run(["refdata", "encrypt", source, enciphered] + key)[0], EXIT_OK)
        self.assertEqual(sorted(os.listdir(enciphered)), sorted(n + ".enc" for n in REFERENCE_FILES))
        self.assertEqual(run(["refdata", "check", enciphered] + key)[0], EXIT_OK)
        self.assertEqual(run(["refdata", "check", enciphered])[0], EXIT_DATA)
        self.assertEqual(run(["refdata", "decrypt", enciphered, back] + key)[0], EXIT_OK)
        for name in REFERENCE_FILES:
            with open(os.path.join(source, name), "rb") as a, open(os.path.join(back, name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)

    def test_single_file_into_a_folder(self):
        plain = self.temp.file("Lists.csv", b"a,b,1\n")
        folder = os.path.join(self.temp.path, "out")
        os.mkdir(folder)
        self.assertEqual(run(["refdata", "encrypt", plain, folder])[0], EXIT_OK)
        self.assertEqual(run(["refdata", "decrypt", folder + "/Lists.csv.enc", folder])[0], EXIT_OK)
        with open(folder + "/Lists.csv", "rb") as f:
            self.assertEqual(f.read(), b"a,b,1\n")

    def test_faults_are_reported(self):
        broken = self.temp.file("cut.enc", b"12345678abc")
        code, _, err = run(["refdata", "decrypt", broken, self.temp.path + "/cut.csv"])
        self.assertEqual(code, EXIT_DATA)
        self.assertIn("not a whole number of 8-byte blocks; its last 3 bytes", err)
        # What is left deciphers to noise, which is not written.
        self.assertIn("does not decipher to text", err)
        self.assertFalse(os.path.exists(self.temp.path + "/cut.csv"))
        code, _, err = run(["refdata", "encrypt", self.temp.path + "/none", self.temp.path + "/x"])
        self.assertEqual(code, EXIT_DATA)
        partial = os.path.join(self.temp.path, "partial")
        os.mkdir(partial)
        with open(os.path.join(partial, "Lists.csv"), "wb") as f:
            f.write(b"a,b,1\n")
        code, _, err = run(["refdata", "encrypt", partial, self.temp.path + "/partial-enc"])
        self.assertEqual(code, EXIT_DATA)
        self.assertIn("RuleDefs.csv is missing", err)
        self.assertTrue(os.path.exists(self.temp.path + "/partial-enc/Lists.csv.enc"))
        same = self.temp.file("same.csv", b"x\n")
        self.assertEqual(run(["refdata", "encrypt", same, same])[0], EXIT_DATA)
        with open(same, "rb") as f:
            self.assertEqual(f.read(), b"x\n")


# One row per kind of fault: the files replaced, the exit code, and lines the
# report must hold. A few replacements are made from the plain set itself
# (see CheckTest.folder_for).

CHECK_CASES = [
    (
        "a missing file",
        {"ServiceLineToNPoC": None},
        EXIT_DATA,
        ["error: ServiceLineToNPoC.csv.enc: missing: the library cannot load it, so preparation fails"],
    ),
    (
        "a record that ends a load early",
        {"ServiceLineToOutputCode": b"SL1,OUT1\nSL2,OUT2,extra\nNCBSL1,NOUT1\nNCBSL2,NOUT2\n"},
        EXIT_DATA,
        ["error: ServiceLineToOutputCode.csv.enc record 2: has 3 fields where 2 are needed: "
         "the load ends here, leaving 2 records after it unread",
         "ServiceLineToOutputCode.csv.enc: 1 record loaded"],
    ),
    (
        "an empty line that ends a load early",
        {"ValidationLists": b"SEX,1\n\nSEX,2\n"},
        EXIT_DATA,
        ["error: ValidationLists.csv.enc record 2: has 1 field where 2 are needed: "
         "the load ends here, leaving 1 record after it unread"],
    ),
    # Carriage returns and byte order marks as another writer enciphers
    # them (refdata encrypt leaves both out): every answer that reads such a
    # file is wrong, so each is damage, with the commands that mend it.
    (
        "carriage-return line ends in the lists",
        {"Lists": "LISTS_CRLF"},
        EXIT_DATA,
        ["error: Lists.csv.enc record 1: carriage-return line ends (11 of 11 records): "
         "the last field of each keeps the carriage return, so every number in column 3 is stored as -1; "
         "enciphering its plain table again mends it, as orvane refdata encrypt ends lines with line feeds "
         "alone and leaves the mark out: orvane refdata decrypt {folder}Lists.csv.enc Lists.csv && "
         "orvane refdata encrypt Lists.csv {folder}\n"],
    ),
    (
        "carriage-return line ends in the rule definitions",
        {"RuleDefs": ("FOREIGN", b"R_TRUE,True,,,,,\r\nR_D1,DataItemInList,Diagnosis,1,1,,DiagList\r\n")},
        EXIT_DATA,
        ['error: RuleDefs.csv.enc record 1: rule "R_TRUE" names the list "\\r", which Lists.csv.enc '
         "does not hold (the name ends with a carriage return): the library stops loading here",
         'error: RuleDefs.csv.enc record 2: rule "R_D1" names the list "DiagList\\r", which '
         "Lists.csv.enc does not hold (the name ends with a carriage return)\n",
         "error: RuleDefs.csv.enc record 1: carriage-return line ends (2 of 2 records)"],
    ),
    (
        "carriage-return line ends in the output codes",
        {"ServiceLineToOutputCode": ("FOREIGN", b"SL1,OUT1\r\nSL2,OUT2\r\nNCBSL1,NOUT1\r\nNCBSL2,NOUT2\r\n")},
        EXIT_DATA,
        ["error: ServiceLineToOutputCode.csv.enc record 1: carriage-return line ends (4 of 4 records): the "
         "last field of each keeps the carriage return, so every output code in the answers ends with it; "],
    ),
    (
        "carriage-return line ends in the trigger file, which reach only fields it does not use",
        {"TriggerAndRulesToHrg": "TRIGGERS_CRLF"},
        EXIT_OK,
        ["note: TriggerAndRulesToHrg.csv.enc record 1 (line 2): carriage-return line ends",
         "so only fields after the seventh keep it, which the library does not use\n"],
    ),
    (
        "a byte order mark before the validation lists",
        {"ValidationLists": ("FOREIGN", b"\xef\xbb\xbfSEX,1\nSEX,2\nSEX,9\n")},
        EXIT_DATA,
        ['error: ValidationLists.csv.enc record 1: starts with a byte order mark (EF BB BF), which the library '
         'keeps in the first field: the first record\'s key is not "SEX" but those three bytes before it, '
         "and matches nothing; enciphering its plain table again mends it"],
    ),
    (
        "an unknown rule type",
        {"RuleDefs": b"R_TRUE,True,,,,,\nR_D1,DataItemInList,Diagnosis,1,1,,DiagList\n"
                     b"R_D2,DataItemInLst,Diagnosis,1,3,,NoSuchList\nR_D2,dataiteminlist,Diagnosis,1,3,,DiagList2\n"
                     b"R_P2,DataItemInList,Procedure,1,5,,ProcList\n"},
        EXIT_OK,
        ['warning: RuleDefs.csv.enc record 3: rule "R_D2" has the unknown rule type "DataItemInLst": '
         "the record is ignored"],
    ),
    (
        "a list named by a rule definition that is missing",
        {"RuleDefs": b"R_TRUE,True,,,,,\nR_D1,DataItemInList,Diagnosis,1,1,,DiagLst\n"
                     b"R_D2,DataItemInList,Diagnosis,1,3,,Other\nR_P2,DataItemInList,Procedure,1,5,,ProcList\n"},
        EXIT_DATA,
        ['error: RuleDefs.csv.enc record 2: rule "R_D1" names the list "DiagLst", which Lists.csv.enc '
         'does not hold: the library stops loading here with "Rule missing from list table"',
         'error: RuleDefs.csv.enc record 3: rule "R_D2" names the list "Other", which Lists.csv.enc '
         "does not hold\n",
         # The load stops there: the files after it are never read, so
         # nothing is said of them.
         "RuleDefs.csv.enc: 1 record loaded\nfingerprint"],
    ),
    (
        "a rule id named by the trigger file that is missing",
        {"TriggerAndRulesToHrg": b"Category,Type,Key,Rule,ServiceLine,Unused,Gate,Aux\n"
                                 b"APC,Default,K1,R_D1,SL1,,R_TRUE,\nAPC,Default,K2,R_D2,SL2,,R_GATE,\n"
                                 b"NAC,Default,K1,R_NONE,SL1,,R_TRUE,\nNAC,Default,K2,R_NONE,,,R_NONE,\n"
                                 b"NAC,Default,K3,R_P2,SL2,,R_TRUE,\n"},
        EXIT_DATA,
        ['error: TriggerAndRulesToHrg.csv.enc record 2 (line 3): service line "SL2" names the gate rule '
         '"R_GATE" (column 7), which RuleDefs.csv.enc does not define: the row cannot be stored, so '
         "preparation fails",
         'error: TriggerAndRulesToHrg.csv.enc record 3 (line 4): service line "SL1" names the rule "R_NONE" '
         "(column 4)"],
    ),
    (
        "numbers that do not parse",
        {"Lists": "LISTS_BAD_NUMBER",
         "RuleDefs": b"R_TRUE,True,,,,,\nR_D1,DataItemInList,Diagnosis,1,x,,DiagList\n"
                     b"R_D2,DataItemInList,Diagnosis,1,3,70000,DiagList2\nR_P2,DataItemInList,Procedure,1,5,,ProcList\n"},
        EXIT_OK,
        ['warning: Lists.csv.enc record 3: the number " 3" of list "ProcHier" is not a whole decimal number',
         'warning: RuleDefs.csv.enc record 2: column 5 "x" is not a whole decimal number in the signed '
         "32-bit range: the record's positions and threshold all take their defaults 1, 1 and 0",
         "warning: RuleDefs.csv.enc record 3: the threshold 70000 does not fit in 16 bits: it is read as 4464"],
    ),
    (
        "a named list a mode needs",
        {"Lists": "LISTS_WITHOUT_PS_DOM_SP"},
        EXIT_DATA,
        ['error: Lists.csv.enc: has no list "PS_dom_sp", which mode APC needs to prepare: preparation fails'],
    ),
    (
        "a category a mode needs",
        {"TriggerAndRulesToHrg": b"Category,Type,Key,Rule,ServiceLine,Unused,Gate,Aux\n"
                                 b"APC,Default,K1,R_D1,SL1,,R_TRUE,\nNAC,Other,K1,R_D1,SL1,,R_TRUE,\n"},
        EXIT_DATA,
        ['error: TriggerAndRulesToHrg.csv.enc: has no rows under category "NAC" with trigger type '
         '"Default", which mode NAC needs to prepare: preparation fails'],
    ),
    (
        "a validation list a mode reads",
        {"ValidationLists": b"SEX,1\nSEX,2\n"},
        EXIT_OK,
        ['note: ValidationLists.csv.enc: has no list "WardSec": mode APC leaves the field "WardSec" unchecked',
         'note: ValidationLists.csv.enc: has no list "ICD": modes APC and NAC leave the field "Diagnosis" unchecked'],
    ),
    (
        "a file cut short",
        {"ValidationLists": "CUT"},
        EXIT_DATA,
        ["error: ValidationLists.csv.enc: is 21 bytes, not a whole number of 8-byte blocks: its last 5 bytes"],
    ),
    (
        "a folder in place of a file",
        {"ServiceLineToNPoC": "FOLDER"},
        EXIT_DATA,
        ["error: ServiceLineToNPoC.csv.enc: is a folder, not a file: the library cannot load it, "
         "so preparation fails"],
    ),
    (
        "a file enciphered with another key",
        {"Lists": "OTHER_KEY"},
        EXIT_DATA,
        ["deciphers to bytes that are neither text nor UTF-8: is the key right, or is the file damaged?",
         'error: Lists.csv.enc: has no list "Approach"'],
    ),
    (
        "a blank last line, which loses nothing",
        {"ServiceLineToNPoC": b"SL1,NP1\nNCBSL1,NP1\n\n"},
        EXIT_OK,
        ["warning: ServiceLineToNPoC.csv.enc record 3: has 1 field where 2 are needed: "
         "the load ends here, leaving 0 records after it unread"],
    ),
    (
        "an empty file, which loads as an empty table",
        {"ServiceLineToOutputCode": "EMPTY"},
        EXIT_DATA,
        ["error: ServiceLineToOutputCode.csv.enc: holds no records (0 bytes): the library loads it "
         "as an empty table"],
    ),
    (
        "a file enciphered with another key that still prepares",
        {"ServiceLineToOutputCode": "OTHER_KEY"},
        EXIT_DATA,
        ["error: ServiceLineToOutputCode.csv.enc record 1: deciphers to bytes that are neither text nor UTF-8"],
    ),
    (
        "a file cut to half its blocks",
        {"ValidationLists": "HALF"},
        EXIT_DATA,
        ["error: ValidationLists.csv.enc: does not end with a line end (after its padding)"],
    ),
    (
        "a file cut by 3 bytes",
        {"Lists": "CUT3"},
        EXIT_DATA,
        ["error: Lists.csv.enc: is ", "not a whole number of 8-byte blocks: its last 5 bytes"],
    ),
]


class CheckTest(CliTestCase):
    def folder_for(self, changes):
        special = {}
        plain = plain_reference()
        foreign = {}
        for name, value in list(changes.items()):
            if value in ("LISTS_CRLF", "TRIGGERS_CRLF"):
                value = ("FOREIGN", plain[name + ".csv"].replace(b"\n", b"\r\n"))
            if isinstance(value, tuple):
                foreign[name] = value[1]
                changes[name] = plain[name + ".csv"]
            elif value == "LISTS_BAD_NUMBER":
                changes[name] = plain["Lists.csv"].replace(b"ProcHier,P1,5", b"ProcHier,P1, 3")
            elif value == "LISTS_WITHOUT_PS_DOM_SP":
                changes[name] = b"".join(
                    line for line in plain["Lists.csv"].splitlines(True) if not line.startswith(b"PS_dom_sp")
                )
            elif value in ("CUT", "CUT3", "HALF", "EMPTY", "OTHER_KEY", "FOLDER"):
                special[name] = value
                changes[name] = plain[name + ".csv"]
        folder = self.reference(**changes)
        for name, text in foreign.items():
            # Every byte kept, as the build enciphers the samples.
            source = self.temp.file(name + ".csv", text)
            subprocess.run([ARGS.encipher, source, os.path.join(folder, name + ".csv.enc")], check=True)
        for name, value in special.items():
            path = os.path.join(folder, name + ".csv.enc")
            if value == "FOLDER":
                os.remove(path)
                os.mkdir(path)
            elif value in ("CUT", "CUT3", "HALF", "EMPTY"):
                with open(path, "rb") as f:
                    data = f.read()
                length = {"CUT": 21, "CUT3": len(data) - 3, "HALF": len(data) // 16 * 8, "EMPTY": 0}[value]
                # Half its blocks, at a block that ends inside a line (a cut
                # at a line end leaves a shorter file no check can tell).
                while value == "HALF" and plain[name + ".csv"][length - 1:length] == b"\n":
                    length -= 8
                with open(path, "wb") as f:
                    f.write(data[:length])
            else:
                source = self.temp.file(name + ".csv", plain[name + ".csv"])
                run(["refdata", "encrypt", source, path, "--key", "not the key"])
        return folder

    def test_each_kind_of_fault_is_reported_with_file_and_record(self):
        for title, changes, exit_code, expected in CHECK_CASES:
            with self.subTest(fault=title):
                folder = self.folder_for(dict(changes))
                code, out, err = run(["refdata", "check", folder, "--limit", "0"])
                report = out.decode()
                self.assertEqual(code, exit_code, report + err)
                for line in expected:
                    self.assertIn(line.replace("{folder}", folder), report)
                last = report.splitlines()[-1]
                if exit_code == EXIT_OK:
                    self.assertTrue(last.startswith("preparation succeeds ("), last)
                else:
                    # Damage the library accepts is an error of the check.
                    self.assertTrue(last.startswith("preparation fails")
                                    or last.startswith("preparation succeeds, though this check found errors"), last)
                # The verdict is the library's: orvane group prepares exactly
                # when the check passes.
                prepared, _, group_err = run(["group", "--reference", folder, "--quiet"], stdin=b"")
                self.assertEqual(prepared == EXIT_OK, exit_code == EXIT_OK, group_err)

    def test_strict_fails_on_warnings_only(self):
        warning = self.folder_for({"Lists": "LISTS_BAD_NUMBER"})
        self.assertEqual(run(["refdata", "check", warning, "--strict"])[0], EXIT_DATA)
        notes = self.folder_for({"ValidationLists": b"SEX,1\n"})
        self.assertEqual(run(["refdata", "check", notes, "--strict"])[0], EXIT_OK)

    def test_limit_counts_what_it_does_not_show(self):
        rows = b"".join(b"R_%d,NoSuchType,Diagnosis,,,,\n" % i for i in range(25))
        folder = self.folder_for({"RuleDefs": plain_reference()["RuleDefs.csv"] + rows})
        code, out, err = run(["refdata", "check", folder])
        report = out.decode()
        self.assertEqual(code, EXIT_OK, report)
        self.assertEqual(report.count("unknown rule type"), 10)
        self.assertIn("RuleDefs.csv.enc: 15 more like the above, not shown (see --limit)", report)

    def test_clean_folders_pass(self):
        folder = self.reference()
        code, out, err = run(["refdata", "check", folder])
        self.assertEqual(code, EXIT_OK, out.decode() + err)
        lines = out.decode().splitlines()
        self.assertRegex(lines.pop(-2), r"^fingerprint sha256:[0-9a-f]{64}$")
        self.assertEqual(
            lines,
            [
                "ValidationLists.csv.enc: 23 records loaded",
                "Lists.csv.enc: 11 records loaded",
                "RuleDefs.csv.enc: 4 records loaded",
                "TriggerAndRulesToHrg.csv.enc: 5 records loaded",
                "ServiceLineToNPoC.csv.enc: 2 records loaded",
                "ServiceLineToOutputCode.csv.enc: 4 records loaded",
                "preparation succeeds (0 errors, 0 warnings, 0 notes)",
            ],
        )

    def test_sample_folder_passes(self):
        if all(os.path.getsize(os.path.join(ARGS.sample_plain, n)) == 0 for n in REFERENCE_FILES):
            self.skipTest("the sample reference data is still empty")
        code, out, err = run(["refdata", "check", ARGS.sample, "--strict"])
        self.assertEqual(code, EXIT_OK, out.decode() + err)
        self.assertNotIn("error:", out.decode())
        self.assertNotIn("warning:", out.decode())

    def test_folder_that_does_not_exist(self):
        code, out, err = run(["refdata", "check", self.temp.path + "/nowhere"])
        self.assertEqual(code, EXIT_DATA)
        self.assertIn("does not exist", err)


def openssl_encipher(plain, key, padding):
    """The reference file of `plain` as a writer other than ours makes it:
    padded to whole 8-byte blocks in one of the common ways and enciphered
    by the openssl command line. Its Blowfish reads each block's halves
    big-endian; the files' are little-endian, so each 4-byte word is
    reversed on the way in and out."""
    fill = -len(plain) % 8
    if padding == "nul":
        plain += b"\0" * fill
    elif padding == "blank":
        plain += b" " * fill
    elif padding == "pkcs7":
        plain += bytes([fill or 8]) * (fill or 8)
    elif padding == "x923":
        plain += b"\0" * ((fill or 8) - 1) + bytes([fill or 8])
    elif padding == "iso7816":
        plain += b"\x80" + b"\0" * ((fill or 8) - 1)
    elif padding != "none":
        raise ValueError(padding)

    def swapped(data):
        return b"".join(data[i:i + 4][::-1] for i in range(0, len(data), 4))

    process = subprocess.run(
        ["openssl", "enc", "-bf-ecb", "-nopad", "-K", key.encode().hex(),
         "-provider", "legacy", "-provider", "default"],
        input=swapped(plain), capture_output=True, timeout=60)
    if process.returncode != 0:
        raise unittest.SkipTest("openssl cannot encipher with Blowfish here: " + process.stderr.decode())
    return swapped(process.stdout)


class ForeignReferenceTest(CliTestCase):
    """Reference folders written by tools other than ours."""

    def foreign_folder(self, padding, key=None, plain=None, changes=None):
        """The sample tables (or `plain`, by name) enciphered by openssl
        with `padding` and `key` (the build's by default); `changes` maps
        a name to the plain bytes written in its place."""
        key = key or ARGS.key
        if len(key) != 16:
            self.skipTest("the openssl command line keys Blowfish with 16 bytes")
        folder = tempfile.mkdtemp(dir=self.temp.path) + "/"
        for name in REFERENCE_FILES:
            if plain is None:
                with open(os.path.join(ARGS.sample_plain, name), "rb") as f:
                    text = f.read()
            else:
                text = plain[name]
            if changes and name in changes:
                text = changes[name]
            with open(os.path.join(folder, name + ".enc"), "wb") as f:
                f.write(openssl_encipher(text, key, padding))
        return folder

    def examples(self):
        """Each example's name, its spells, and what group answers them with
        our own sample folder: the exit code and the answers, which are the
        examples' expected ones."""
        names = sorted(f for f in os.listdir(ARGS.examples)
                       if f.endswith(".jsonl") and not f.endswith(".expected.jsonl"))
        for name in names:
            with open(os.path.join(ARGS.examples, name), "rb") as f:
                data = f.read()
            with open(os.path.join(ARGS.examples, name[: -len(".jsonl")] + ".expected.jsonl"), "rb") as f:
                expected = f.read()
            code, out, err = run(["group", "--reference", ARGS.sample], stdin=data)
            self.assertEqual(out, expected, err)
            yield name, data, (code, expected)

    def test_folders_padded_by_another_writer_check_clean_and_group_as_ours(self):
        for padding in ("nul", "blank", "pkcs7", "x923", "iso7816"):
            with self.subTest(padding=padding):
                folder = self.foreign_folder(padding)
                code, out, err = run(["refdata", "check", folder, "--strict", "--limit", "0"])
                report = out.decode()
                self.assertEqual(code, EXIT_OK, report + err)
                self.assertNotIn("error:", report)
                self.assertNotIn("warning:", report)
                self.assertIn("preparation succeeds (0 errors, 0 warnings, ", report)
                # Each padded file says what fills its last block, once.
                for line in report.splitlines():
                    if line.startswith("note:") and "padding" in line:
                        self.assertIn("loses nothing", line)
                for name, data, expected in self.examples():
                    code, out, err = run(["group", "--reference", folder], stdin=data)
                    self.assertEqual((code, out), expected, name + ": " + err)
                    self.assertNotIn("damaged", err)
                    code, out, err = run(["explain", "--json", "--reference", folder], stdin=data)
                    self.assertEqual(code, expected[0], err)
                # The same answers as our own writer's folder, spell by spell.
                code, out, err = run(["compare", "--reference", ARGS.sample, "--reference", folder,
                                      "--input", os.path.join(ARGS.examples, "apc.jsonl")])
                self.assertEqual((code, out), (EXIT_OK, b""), err)
                self.assertIn("0 changed", err)
                # decrypt takes the padding off: the plain tables come back.
                plain = tempfile.mkdtemp(dir=self.temp.path)
                code, _, err = run(["refdata", "decrypt", folder, plain])
                self.assertEqual(code, EXIT_OK, err)
                for name in REFERENCE_FILES:
                    with open(os.path.join(plain, name), "rb") as f, \
                            open(os.path.join(ARGS.sample_plain, name), "rb") as g:
                        self.assertEqual(f.read(), g.read(), name)

    def test_what_is_not_padding_is_still_damage(self):
        plain = plain_reference()
        valid = plain["ValidationLists.csv"]
        self.assertTrue(valid.endswith(b"\nREFSOURC,05\n"))
        cases = [
            # The text stops inside a record; the writer padded what it got.
            ("a record cut short", {"ValidationLists.csv": valid[:-6]}, EXIT_DATA,
             "error: ValidationLists.csv.enc record 23: has 1 field where 2 are needed: the load ends here, "
             "leaving 0 records after it unread"),
            ("a value cut short", {"ValidationLists.csv": valid[:-2]}, EXIT_DATA,
             "error: ValidationLists.csv.enc: does not end with a line end (after its padding)"),
            # A last record without its line end, whose value the padding's
            # NUL bytes would end.
            ("a last record without its line end", {"ServiceLineToNPoC.csv": b"SL1,NP1\nSL2,NP2"}, EXIT_DATA,
             "error: ServiceLineToNPoC.csv.enc: does not end with a line end (after its padding)"),
            ("blank lines in the middle", {"ValidationLists.csv": b"SEX,1\n\nSEX,2\n"}, EXIT_DATA,
             "error: ValidationLists.csv.enc record 2: has 1 field where 2 are needed: the load ends here, "
             "leaving 1 record after it unread"),
            ("blank lines at the end", {"ServiceLineToNPoC.csv": b"SL1,NP1\nSL2,NP2\n\n\n"}, EXIT_OK,
             "warning: ServiceLineToNPoC.csv.enc record 3: has 1 field where 2 are needed: the load ends "
             "here, leaving 1 record after it unread, all blank"),
        ]
        with open(os.path.join(ARGS.examples, "apc.jsonl"), "rb") as f:
            data = f.read()
        for title, changes, exit_code, problem in cases:
            for padding in ("nul", "pkcs7"):
                with self.subTest(case=title, padding=padding):
                    folder = self.foreign_folder(padding, plain=plain, changes=changes)
                    code, out, err = run(["refdata", "check", folder, "--limit", "0"])
                    self.assertEqual(code, exit_code, out.decode() + err)
                    self.assertIn(problem, out.decode())
                    code, out, err = run(["group", "--reference", folder], stdin=data)
                    if exit_code == EXIT_OK:
                        self.assertEqual(code, EXIT_OK, err)
                    else:
                        self.assertEqual((code, out), (EXIT_DATA, b""), err)
                        self.assertIn("the reference data in %s is damaged:" % folder, err)

    def test_a_module_built_with_another_key_is_not_refused_by_our_check(self):
        folder = self.foreign_folder("nul", key=ARGS.other_key)
        for name, data, expected in self.examples():
            with self.subTest(example=name):
                code, out, err = run(["group", "--plugin", ARGS.other_key_module, "--reference", folder],
                                     stdin=data)
                self.assertEqual((code, out), expected, err)
                self.assertIn("orvane: the reference data in %s could not be checked for this module: it does "
                              "not decipher with this tool's key" % folder, err)
                self.assertNotIn("damaged", err)
        path = self.temp.file("apc.jsonl", next(self.examples())[1])
        code, out, err = run(["compare", "--plugin", ARGS.other_key_module, "--reference", folder,
                              "--reference", folder, "--input", path])
        self.assertEqual((code, out), (EXIT_OK, b""), err)
        self.assertEqual(err.count("could not be checked for this module"), 2, err)
        # Our check of it says what the noise probably means.
        code, out, err = run(["refdata", "check", folder])
        self.assertEqual(code, EXIT_DATA)
        self.assertIn("note: %s: no file deciphers to text with this key: is the folder enciphered with "
                      "another? (--key-file FILE checks it with that key)" % folder, out.decode())
        # Our own module cannot use that folder, nor the other module ours:
        # preparation fails, as it always did.
        for plugin, reference in ((ARGS.module, folder), (ARGS.other_key_module, ARGS.sample)):
            with self.subTest(plugin=plugin, reference=reference):
                code, out, err = run(["group", "--plugin", plugin, "--reference", reference], stdin=b"")
                self.assertEqual(code, EXIT_DATA, err)
                self.assertIn("could not be prepared", err)
        # One file under another key is still damage, for any module.
        mixed = self.foreign_folder("nul")
        with open(os.path.join(folder, "Lists.csv.enc"), "rb") as f:
            foreign = f.read()
        with open(os.path.join(mixed, "ServiceLineToNPoC.csv.enc"), "wb") as f:
            f.write(foreign)
        code, out, err = run(["refdata", "check", mixed])
        self.assertEqual(code, EXIT_DATA)
        self.assertIn("deciphers to bytes that are neither text nor UTF-8", out.decode())

    def test_a_key_is_read_from_a_file_rather_than_the_command_line(self):
        key_file = self.temp.file("key", ARGS.other_key.encode() + b"\n")
        folder = self.foreign_folder("pkcs7", key=ARGS.other_key)
        code, out, err = run(["refdata", "check", folder, "--key-file", key_file, "--strict"])
        self.assertEqual(code, EXIT_OK, out.decode() + err)
        target = tempfile.mkdtemp(dir=self.temp.path)
        self.assertEqual(run(["refdata", "decrypt", folder, target, "--key-file", key_file])[0], EXIT_OK)
        again = tempfile.mkdtemp(dir=self.temp.path)
        self.assertEqual(run(["refdata", "encrypt", target, again, "--key-file", key_file])[0], EXIT_OK)
        self.assertEqual(run(["refdata", "check", again, "--key", ARGS.other_key])[0], EXIT_OK)
        empty = self.temp.file("empty-key", b"\n")
        for extra in (["--key-file", key_file, "--key", "x"], ["--key-file", empty],
                      ["--key-file", self.temp.path + "/none"], ["--key-file", self.temp.path]):
            with self.subTest(extra=extra):
                code, out, err = run(["refdata", "check", folder] + extra)
                self.assertEqual((code, out), (EXIT_USAGE, b""), err)

    def test_plain_tables_are_named_with_the_command_that_enciphers_them(self):
        folder = os.path.join(self.temp.path, "it's plain $now")
        os.mkdir(folder)
        for name in REFERENCE_FILES:
            shutil.copy(os.path.join(ARGS.sample_plain, name), folder)
        code, out, err = run(["refdata", "check", folder])
        report = out.decode()
        self.assertEqual(code, EXIT_DATA, report)
        self.assertNotIn("missing", report)
        said = ("error: %s: holds plain reference tables (ValidationLists.csv and the rest) where the library "
                "reads enciphered ones (ValidationLists.csv.enc and the rest); this enciphers them beside the "
                "plain ones: " % folder)
        first = report.splitlines()[0]
        self.assertTrue(first.startswith(said), report)
        command = first[len(said):]
        self.assertEqual(shlex.split(command), ["orvane", "refdata", "encrypt", folder + "/", folder + "/"])
        for verb in ("group", "explain"):
            code, out, err = run([verb, "--reference", folder], stdin=b"")
            self.assertEqual(code, EXIT_DATA)
            self.assertIn("holds plain reference tables, which the library cannot read; this enciphers them "
                          "beside the plain ones: " + command + "\n", err)
        # The command, as a shell runs it, is the fix.
        shell = subprocess.run(["sh", "-c", command],
                               env=dict(os.environ, PATH=os.path.dirname(ARGS.orvane) + ":" + os.environ["PATH"]),
                               capture_output=True, timeout=60)
        self.assertEqual(shell.returncode, 0, shell.stderr)
        self.assertEqual(run(["refdata", "check", folder, "--strict"])[0], EXIT_OK)
        # One plain table without its enciphered form gets its own command.
        partly = self.reference(Lists=None)
        shutil.copy(os.path.join(ARGS.data, "reference", "Lists.csv"), partly)
        code, out, err = run(["refdata", "check", partly])
        self.assertIn("error: Lists.csv.enc: missing, though its plain table Lists.csv is beside it; this "
                      "enciphers it: orvane refdata encrypt %sLists.csv %s\n" % (partly, partly), out.decode())


class InstallTest(CliTestCase):
    def test_installed_host_finds_its_module(self):
        prefix = os.path.join(self.temp.path, "prefix")
        process = subprocess.run(
            ["cmake", "--install", ARGS.build, "--prefix", prefix],
            capture_output=True,
            timeout=120,
        )
        self.assertEqual(process.returncode, 0, process.stderr.decode())
        installed = os.path.join(prefix, "bin", "orvane")
        self.assertTrue(os.path.exists(os.path.join(prefix, "include", "orvane", "plugin.h")))
        result = subprocess.run([installed, "info"], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        module_line = result.stdout.decode().splitlines()[0]
        # In a folder of its own, off the linker's search path.
        self.assertEqual(module_line.split()[-1],
                         os.path.join(prefix, "lib", "orvane", "ProcessorOrvane_1819_x64.so"), module_line)
        self.assertFalse(os.path.exists(os.path.join(prefix, "lib", "ProcessorOrvane_1819_x64.so")))
        # Its header check names its own copy of the shipped mappings.
        shipped = os.path.join(prefix, "share", "orvane", "examples")
        with open(os.path.join(shipped, "extract-columns.txt")) as a, \
                open(os.path.join(shipped, "columns", "episode-extract.txt")) as b:
            self.assertEqual(a.read(), b.read())
        result = subprocess.run([installed, "group", "--reference", ARGS.sample, "--mode", "APC",
                                 os.path.join(ARGS.examples, "extract.csv")], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, EXIT_DATA)
        self.assertIn("--columns %s reads it" % os.path.join(shipped, "columns", "episode-extract.txt"),
                      result.stderr.decode())

    def test_man_page_and_completion_are_those_of_the_help(self):
        script = os.path.join(ARGS.build, "orvane.bash-completion")
        cases = [
            (["orvane", "gr"], ["group"]),
            (["orvane", "group", "--refe"], ["--reference"]),
            (["orvane", "group", "--reference", "x", "--no"], ["--normalise-codes"]),
            (["orvane", "refdata", "ch"], ["check"]),
            (["orvane", "refdata", "check", "--s"], ["--strict"]),
            (["orvane", "--ver"], ["--version"]),
            # An option's allowed values, as its help lists them.
            (["orvane", "group", "--mode", ""], ["APC", "NAC"]),
            (["orvane", "explain", "--reference", "x", "--mode", "N"], ["NAC"]),
            (["orvane", "group", "--format", ""], ["jsonl", "csv"]),
            (["orvane", "group", "--output-format", "c"], ["csv"]),
            (["orvane", "group", "--error-format", ""], ["text", "json"]),
            (["orvane", "compare", "--summary-format", ""], ["text", "json"]),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                program = 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _orvane; printf "%s\\n" "${COMPREPLY[@]}"'
                result = subprocess.run(["bash", "-c", program, "bash", script] + words,
                                        capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stdout.decode().split(), expected)
        page = os.path.join(ARGS.build, "orvane.1")
        with open(page) as f:
            source = f.read()
        self.assertRegex(source, r"(?m)^\.TH ORVANE 1 ")
        for title in (".SS orvane group", ".SS orvane explain", ".SS orvane refdata check"):
            self.assertIn(title, source)
        self.assertNotIn("@", source.replace("maintainers@", ""))
        if shutil.which("man") is None:
            self.skipTest("man is not installed")
        shown = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, timeout=60,
                               env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", LC_ALL="C.UTF-8"))
        self.assertEqual(shown.returncode, 0, shown.stderr.decode())
        self.assertEqual(shown.stderr.decode(), "")
        text = shown.stdout.decode()
        self.assertEqual([line for line in text.splitlines() if len(line) > 80], [])
        sections = re.findall(r"^([A-Z][A-Z ]+)$", text, re.M)
        self.assertEqual(sections, ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS",
                                    "EXIT STATUS", "EXAMPLES", "FILES", "SEE ALSO"])
        # Each option of a command, as its help gives it, in that command's section.
        _, help_text, _ = run(["group", "--help"])
        group = text[text.index("   orvane group\n"):text.index("   orvane compare\n")]
        for option in re.findall(r"^  (?:-\w,)?(--[\w-]+)", help_text.decode(), re.M):
            if option != "--help":
                self.assertRegex(group, r"\n {14}(-\w, )?" + re.escape(option) + r"\b")
        self.assertIn("0      everything was done", text)
        # No folder of the source tree: the page is read where it is installed.
        self.assertEqual(re.findall(r"(?<![\w./-])(?:build|docs|tools|cmake|tests|python|examples|sampledata)/",
                                    text), [])

    def test_c_and_cmake_hosts_build_against_the_installed_tree(self):
        prefix = os.path.join(self.temp.path, "prefix")
        process = subprocess.run(["cmake", "--install", ARGS.build, "--prefix", prefix],
                                 capture_output=True, timeout=120)
        self.assertEqual(process.returncode, 0, process.stderr.decode())
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "host")
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))

        def pkg_config(*args):
            result = subprocess.run(["pkg-config"] + list(args) + ["orvane"], env=env,
                                    capture_output=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            return result.stdout.decode().split()

        module = pkg_config("--variable=module")[0]
        # Absolute and normalised: the prefix the tree was installed to.
        self.assertEqual(module, os.path.join(prefix, "lib", "orvane", "ProcessorOrvane_1819_x64.so"))
        self.assertEqual(pkg_config("--cflags"), ["-I" + os.path.join(prefix, "include")])
        host = os.path.join(self.temp.path, "c_host")
        compiled = subprocess.run(
            ["cc", "-std=c11", "-Wall", "-Wextra", "-Wpedantic", "-Wstrict-prototypes", "-Werror", os.path.join(source, "c_host.c"), "-o", host]
            + pkg_config("--cflags") + pkg_config("--libs"),
            capture_output=True, timeout=120)
        self.assertEqual(compiled.returncode, 0, compiled.stderr.decode())
        with open(os.path.join(ARGS.examples, "nac.jsonl"), "rb") as f:
            requests = f.read()
        expected = self.oracle(ARGS.sample, requests)

        project = os.path.join(self.temp.path, "cmake-host")
        for step in (["cmake", "-S", source, "-B", project, "-DCMAKE_PREFIX_PATH=" + prefix],
                     ["cmake", "--build", project]):
            result = subprocess.run(step, capture_output=True, timeout=300)
            self.assertEqual(result.returncode, 0, result.stdout.decode() + result.stderr.decode())
        for command in ([host, module, ARGS.sample], [os.path.join(project, "c_host"), ARGS.sample]):
            with self.subTest(host=command[0]):
                if under_sanitizer():
                    # Built and linked above; a host built without the
                    # sanitizer cannot load a module built with it.
                    self.skipTest("the module is built with a sanitizer")
                result = subprocess.run(command, input=requests, capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                first, answers = result.stdout.split(b"\n", 1)
                self.assertEqual(first, b"Orvane_1819 Orvane_1819 1.1 processor")
                self.assertEqual(answers, expected)


def under_sanitizer():
    """Whether orvane was built with a sanitizer, which reserves more address
    space than any limit a test could set."""
    with open(ARGS.orvane, "rb") as f:
        binary = f.read()
    return b"__asan_init" in binary or b"__tsan_init" in binary


def limited_address_space(megabytes):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (megabytes << 20, resource.RLIM_INFINITY))

    return limit


def big_answer_request(repeats, episodes=100):
    """An APC request whose answer repeats every episode's "Diagnosis"
    `repeats` times: about 20 * repeats * episodes bytes."""
    spell = {
        "Id": "S-BIG",
        "Episodes": [
            {
                "Id": "E%d" % i,
                "PROCODET": "RQ7",
                "Age": "67",
                "SEX": "2",
                "CLASSPAT": "1",
                "ADMIMETH": "11",
                "MAINSPEF": "105",
                "TRETSPEF": "105",
                "Diagnosis": ["M4A2"],
            }
            for i in range(episodes)
        ],
    }
    return json.dumps(
        {"Group": "APC", "Spell": spell, "ExtraEpisodeItems": ["Diagnosis"] * repeats},
        separators=(",", ":"),
    ).encode()


class ReliabilityTest(CliTestCase):
    """Faults once found in the host, each reproduced against the real binary."""

    def five_lines_with(self, middle):
        with open(os.path.join(ARGS.examples, "apc.jsonl"), "rb") as f:
            examples = f.read().splitlines()
        lines = [examples[0], examples[1], middle, examples[2], examples[3]]
        return lines, b"\n".join(lines) + b"\n"

    def test_out_of_memory_on_one_line_keeps_every_answer_line(self):
        # A 150 MB answer with 500 MB of address space: the buffer and the
        # copy of the answer fit, the parse of it does not. The parse's pool
        # took a null pointer from malloc and the run died of SIGSEGV; the
        # line then lost its output line, moving every later answer up.
        if under_sanitizer():
            self.skipTest("the address space cannot be limited under a sanitizer")
        lines, data = self.five_lines_with(big_answer_request(75000))
        process = subprocess.run(
            [ARGS.orvane, "group", "--reference", ARGS.sample, "--threads", "1",
             "--max-answer-bytes", "2000000000"],
            input=data,
            capture_output=True,
            timeout=120,
            preexec_fn=limited_address_space(500),
        )
        err = process.stderr.decode()
        self.assertEqual(process.returncode, EXIT_DATA, err)
        out = process.stdout.splitlines()
        self.assertEqual(len(out), 5, err)
        self.assertEqual(out[2], b"{}")
        expected = self.oracle(ARGS.sample, b"\n".join(lines[:2] + lines[3:]) + b"\n").splitlines()
        self.assertEqual(out[:2] + out[3:], expected)
        self.assertIn("stdin line 3: could not be grouped (out of memory)", err)

    def test_an_answer_longer_than_the_limit_is_refused_for_its_line(self):
        # A 190 KB request drove one line's answer to 3.6 GB of memory; now
        # the host takes answers up to --max-answer-bytes and refuses a
        # longer one for its line alone, keeping its output line.
        lines, data = self.five_lines_with(big_answer_request(2000))
        for threads in ("1", "3"):
            with self.subTest(threads=threads):
                code, out, err = run(
                    ["group", "--reference", ARGS.sample, "--threads", threads,
                     "--max-answer-bytes", "1000000"],
                    stdin=data,
                )
                self.assertEqual(code, EXIT_DATA, err)
                out = out.splitlines()
                self.assertEqual(len(out), 5, err)
                self.assertEqual(out[2], b"{}")
                self.assertRegex(
                    err, r"stdin line 3: the answer is \d+ bytes, more than "
                    r"--max-answer-bytes \(1000000\); not taken, answered \{\}")
                expected = self.oracle(ARGS.sample, b"\n".join(lines[:2] + lines[3:]) + b"\n")
                self.assertEqual(out[:2] + out[3:], expected.splitlines())
        # Within the limit the same line is answered as the module answers it.
        code, out, err = run(["group", "--reference", ARGS.sample, "--quiet"], stdin=lines[2] + b"\n")
        self.assertEqual(code, EXIT_OK, err)
        self.assertEqual(out, self.oracle(ARGS.sample, lines[2] + b"\n"))


    def wait_for(self, condition, what, timeout=30):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                self.fail("timed out waiting for " + what)
            time.sleep(0.02)

    @staticmethod
    def catches(pid, sig):
        """Whether the process has a handler for the signal (SigCgt)."""
        with open("/proc/%d/status" % pid) as f:
            for row in f:
                if row.startswith("SigCgt:"):
                    return bool(int(row.split()[1], 16) >> (sig - 1) & 1)
        return False

    def unfinished_files(self, folder):
        return [n for n in os.listdir(folder) if ".orvane-unfinished-" in n]

    def test_a_signal_removes_the_unfinished_output_and_says_so(self):
        # A killed run left its output cut at a 1 MiB boundary at the final
        # path, died by the signal and said nothing. The answers now go to a
        # temporary file beside the target, renamed into place only when
        # all are written; a signal removes it and exits 128 + the signal.
        with open(os.path.join(ARGS.examples, "apc.jsonl"), "rb") as f:
            line = f.readline()
        for sig, code, said in ((signal.SIGINT, 130, "interrupted (SIGINT)"),
                                (signal.SIGTERM, 143, "terminated (SIGTERM)")):
            with self.subTest(signal=sig):
                target = self.temp.file("answers-%d.jsonl" % sig, b"the earlier answers\n")
                process = subprocess.Popen(
                    [ARGS.orvane, "group", "--reference", ARGS.sample, "--output", target,
                     "--threads", "2", "--quiet"],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                # Answers are being written while standard input stays open.
                process.stdin.write(line * 5000)
                process.stdin.flush()
                self.wait_for(lambda: self.unfinished_files(self.temp.path), "the unfinished file")
                time.sleep(0.2)
                process.send_signal(sig)
                _, err = process.communicate(timeout=60)
                err = err.decode()
                self.assertEqual(process.returncode, code, err)
                self.assertIn(said, err)
                self.assertIn(target + " was not written: the unfinished output was removed", err)
                self.assertEqual(self.unfinished_files(self.temp.path), [])
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), b"the earlier answers\n")
        # To standard output there is nothing to remove; the signal is still
        # reported with its exit code.
        process = subprocess.Popen(
            [ARGS.orvane, "group", "--reference", ARGS.sample, "--quiet"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        process.stdin.write(line)
        process.stdin.flush()
        self.wait_for(lambda: self.catches(process.pid, signal.SIGINT), "the handler")
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 130)
        self.assertIn("interrupted (SIGINT)", err.decode())

    def test_a_complete_run_replaces_the_target_whole(self):
        target = self.temp.file("answers.jsonl", b"old\n")
        with open(os.path.join(ARGS.examples, "apc.jsonl"), "rb") as f:
            data = f.read()
        code, _, err = run(["group", "--reference", ARGS.sample, "--output", target, "--quiet"], stdin=data)
        self.assertEqual(code, EXIT_OK, err)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), self.oracle(ARGS.sample, data))
        self.assertEqual(self.unfinished_files(self.temp.path), [])
        # Through a link, the file it names is replaced and the link stays.
        link = os.path.join(self.temp.path, "link.jsonl")
        os.symlink(target, link)
        os.remove(target)
        code, _, err = run(["group", "--reference", ARGS.sample, "--output", link, "--quiet"], stdin=data)
        self.assertEqual(code, EXIT_OK, err)
        self.assertTrue(os.path.islink(link))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), self.oracle(ARGS.sample, data))

    def test_refdata_encrypt_interrupted_leaves_the_folder_as_it_was(self):
        # Six files are written beside their targets and renamed only when
        # all are done: a run stopped while reading the third (a FIFO that
        # nobody writes) leaves no file behind.
        source = os.path.join(self.temp.path, "plain")
        os.mkdir(source)
        for name, text in plain_reference().items():
            if name == "RuleDefs.csv":
                os.mkfifo(os.path.join(source, name))
            else:
                with open(os.path.join(source, name), "wb") as f:
                    f.write(text)
        target = os.path.join(self.temp.path, "enc")
        process = subprocess.Popen([ARGS.orvane, "refdata", "encrypt", source, target],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.wait_for(lambda: os.path.isdir(target) and len(self.unfinished_files(target)) == 2,
                      "two unfinished files")
        process.send_signal(signal.SIGTERM)
        _, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 143, err.decode())
        self.assertEqual(os.listdir(target), [])
        self.assertIn("ValidationLists.csv.enc was not written", err.decode())

    def test_refdata_encrypt_on_a_full_disk_leaves_no_file(self):
        # With writes failing (a file size limit stands in for a full disk)
        # encrypt left a 0-byte file that then prepared as an empty table.
        source = plain_folder(os.path.join(self.temp.path, "plain"))
        target = os.path.join(self.temp.path, "enc")

        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))

        for command in ("encrypt", "decrypt"):
            with self.subTest(command=command):
                src = source if command == "encrypt" else self.reference()
                process = subprocess.run([ARGS.orvane, "refdata", command, src, target],
                                         capture_output=True, timeout=60, preexec_fn=small_files)
                err = process.stderr.decode()
                self.assertEqual(process.returncode, EXIT_DATA, err)
                self.assertIn("cannot write", err)
                for name in os.listdir(target):
                    self.assertNotIn(".orvane-unfinished-", name)
                    self.assertGreater(os.path.getsize(os.path.join(target, name)), 0, name)
                    self.assertLessEqual(os.path.getsize(os.path.join(target, name)), 64, name)
                shutil.rmtree(target)

    def test_a_run_that_stops_early_leaves_the_target_and_no_unfinished_file(self):
        # group and compare stop at a refusal before the output is made, or
        # at a write that fails after it is: either way the target keeps
        # what it held, and neither a temporary file nor its handle stays.
        old = self.reference()
        new = self.reference(ServiceLineToNPoC=b"SL1,NP2\nSL2,NP1\n")
        missing = os.path.join(self.temp.path, "none") + "/"
        data = random_requests(300, seed=11)
        spells = self.temp.file("spells.jsonl", data)
        csv_spells = os.path.join(ARGS.examples, "extract.csv")
        columns = os.path.join(ARGS.examples, "extract-columns.txt")

        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        # (compare copies the module, which a file size limit stops first.)
        cases = [
            (["group", "--reference", missing, spells], None, "does not exist"),
            (["group", "--reference", ARGS.sample, "--mode", "APC", "--columns", columns,
              "--keep", "NoSuchColumn", csv_spells], None, "--keep names the column"),
            (["compare", "--reference", old, "--reference", missing, spells], None, "does not exist"),
            (["compare", "--reference", old, "--reference", new, "--mode", "APC",
              self.temp.file("wrong.csv", b"SpellId,Foo\nS1,x\n")], None, "the header does not fit"),
            (["group", "--reference", old, spells], small_files, "writing " + "%s failed"),
        ]
        for arguments, limit, said in cases:
            with self.subTest(arguments=arguments[:5]):
                folder = tempfile.mkdtemp(dir=self.temp.path)
                target = os.path.join(folder, "out.jsonl")
                with open(target, "wb") as f:
                    f.write(b"the earlier answers\n")
                process = subprocess.run(
                    [ARGS.orvane] + arguments + ["--output", target, "--threads", "2", "--quiet"],
                    capture_output=True, timeout=120, preexec_fn=limit)
                err = process.stderr.decode()
                self.assertEqual(process.returncode, EXIT_DATA, err)
                self.assertIn(said.replace("%s", target), err)
                self.assertEqual(os.listdir(folder), ["out.jsonl"])
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), b"the earlier answers\n")

    def test_every_command_reports_a_failed_write(self):
        # schema, info, explain and refdata check exited 0 with standard
        # output on /dev/full or closed.
        folder = ARGS.sample
        with open(os.path.join(ARGS.examples, "apc.jsonl"), "rb") as f:
            data = f.read()
        commands = [
            ["info"],
            ["schema", "--reference", folder],
            ["schema", "--compact"],
            ["explain", "--reference", folder],
            ["explain", "--json", "--reference", folder],
            ["refdata", "check", folder],
            ["group", "--reference", folder, "--quiet"],
            ["group", "--reference", folder, "--quiet", "--output", "/dev/full"],
            ["--help"],
        ]
        for command in commands:
            for how in ("full", "closed"):
                with self.subTest(command=" ".join(command), stdout=how):
                    with open("/dev/full", "wb") as full:
                        process = subprocess.run(
                            [ARGS.orvane] + command, input=data, stderr=subprocess.PIPE,
                            stdout=full if how == "full" else None,
                            preexec_fn=(lambda: os.close(1)) if how == "closed" else None,
                            timeout=120)
                    err = process.stderr.decode()
                    self.assertEqual(process.returncode, EXIT_DATA, err)
                    self.assertRegex(err, r"writ(e|ing) .*failed")


    def test_damaged_reference_data_is_refused_before_grouping(self):
        # A blank line at line 3 of ValidationLists.csv left the rest unread,
        # and a 0-byte ServiceLineToOutputCode.csv.enc loaded as an empty
        # table: both prepared, and group exited 0 with other answers.
        lines = plain_reference()["ValidationLists.csv"].splitlines(True)
        blank = self.reference(ValidationLists=b"".join(lines[:2] + [b"\n"] + lines[2:]))
        empty = self.reference()
        with open(os.path.join(empty, "ServiceLineToOutputCode.csv.enc"), "wb"):
            pass
        with open(os.path.join(ARGS.examples, "apc.jsonl"), "rb") as f:
            data = f.read()
        cases = [
            (blank, "ValidationLists.csv.enc record 3: has 1 field where 2 are needed: the load ends "
                    "here, leaving %d records after it unread" % (len(lines) - 2)),
            (empty, "ServiceLineToOutputCode.csv.enc: holds no records (0 bytes)"),
        ]
        for folder, problem in cases:
            for command in (["group"], ["explain"], ["explain", "--json"]):
                with self.subTest(problem=problem, command=command):
                    code, out, err = run(command + ["--reference", folder], stdin=data)
                    self.assertEqual(code, EXIT_DATA, err)
                    self.assertEqual(out, b"")
                    self.assertIn("the reference data in %s is damaged:" % folder, err)
                    self.assertIn(problem, err)
                    self.assertIn("--accept-damaged-reference", err)
                    code, out, err = run(command + ["--reference", folder, "--accept-damaged-reference"],
                                         stdin=data)
                    self.assertEqual(code, EXIT_OK, err)
                    self.assertNotEqual(out, b"")
            # The same check alone, for hosts that group without the program.
            with self.subTest(problem=problem, command="refdata check --before-grouping"):
                code, out, err = run(["refdata", "check", "--before-grouping", folder])
                self.assertEqual((code, out), (EXIT_DATA, b""))
                self.assertEqual(err, run(["group", "--reference", folder], stdin=data)[2])
        # A sound folder groups as before.
        code, out, err = run(["group", "--reference", ARGS.sample, "--quiet"], stdin=data)
        self.assertEqual(code, EXIT_OK, err)
        self.assertEqual(run(["refdata", "check", "--before-grouping", ARGS.sample]),
                         (EXIT_OK, b"", ""))


    def test_an_unclosed_quote_in_csv_is_reported_with_its_line(self):
        # One stray quote on line 12 of a 1,333,334-row CSV gave 11 rows and
        # a message about a cell count: the rest of the file was one cell.
        rows = ["SpellId,Id,PROCODET,ADMIMETH,Age,SEX,MAINSPEF,CLASSPAT,TRETSPEF,Diagnosis_1"]
        for i in range(1, 21):
            rows.append("S%d,E1,P,11,40,1,300,1,300,D1" % i)
        rows[11] = 'S11,E1,P,11,"40,1,300,1,300,D1'
        data = ("\n".join(rows) + "\n").encode()
        for threads in ("1", "2"):
            with self.subTest(threads=threads):
                code, out, err = run(["group", "--reference", ARGS.sample, "--mode", "APC", "--format", "csv",
                                      "--threads", threads], stdin=data)
                self.assertEqual(code, EXIT_DATA, err)
                self.assertIn("stdin line 12: a quote in the row that starts here is never closed, so the rest "
                              "of the input reads as one cell: lines 12 to 21 (10 lines) were not grouped", err)
                self.assertNotIn("cells where the header has", err)
                grouped = list(csv.reader(io.StringIO(out.decode())))
                self.assertEqual([row[0] for row in grouped[1:]], ["S%d" % i for i in range(1, 11)])
        # A quote that opens in the header says so too.
        code, out, err = run(["group", "--reference", ARGS.sample, "--mode", "APC", "--format", "csv"],
                             stdin=b'SpellId,"Id\nS1,E1\n')
        self.assertEqual(code, EXIT_DATA, err)
        self.assertIn("stdin line 1: a quote in the row that starts here is never closed", err)

    def test_a_quoted_cell_across_lines_is_reported_with_where_it_opens_and_closes(self):
        # Two stray quotes (lines 12 and 50) made one cell of every row
        # between: the only message was a cell count, and their spells were
        # missing from the output.
        rows = ["SpellId,Id,PROCODET,ADMIMETH,Age,SEX,MAINSPEF,CLASSPAT,TRETSPEF,Diagnosis_1"]
        for i in range(1, 61):
            rows.append("S%d,E1,P,11,40,1,300,1,300,D1" % i)
        rows[11] = 'S11,E1,P,11,40,1,300,1,300,"D1'
        rows[49] = 'S49,E1,P,11,40,1,300,1,300,D1"'
        data = ("\n".join(rows) + "\n").encode()
        for threads in ("1", "2"):
            for order in ([], ["--unsorted"]):
                with self.subTest(threads=threads, order=order):
                    code, out, err = run(["group", "--reference", ARGS.sample, "--mode", "APC", "--format", "csv",
                                          "--threads", threads] + order, stdin=data)
                    self.assertEqual(code, EXIT_DATA, err)
                    self.assertIn("stdin line 12: a quoted cell opens here and closes on line 50, taking in 39 "
                                  "lines as one cell; sent as read (if a quote at each end is stray, the rows "
                                  "between are in that cell and were not grouped)", err)
                    # The input is not read whole, as with other input failures.
                    self.assertIn("orvane: stdin: 1 row has a quoted cell across lines, the first on lines 12 to 50: "
                                  "where such a quote is stray, the spells of the lines it took in have no answers, "
                                  "so the output is not whole", err)
                    grouped = list(csv.reader(io.StringIO(out.decode())))
                    keys = ["S%d" % i for i in range(1, 12)] + ["S%d" % i for i in range(50, 61)]
                    self.assertEqual([row[0] for row in grouped[1:]], keys)

    def test_empty_spell_keys_are_spells_of_their_own(self):
        # Rows whose key was empty joined into one spell: in NAC every row
        # after the first came back Success false with no error.
        header = "SpellId,Id,PROCODET,Age,SEX,MAINSPEF,TRETSPEF,ATTENDED,REFSOURC,Diagnosis_1"
        cells = [("S1", "D1"), ("", "D1"), ("", "D2"), ("S2", "D1"), ("S2", "D2"), ("", "D3"), ("", "D3")]
        data = "\n".join([header] + ["%s,E1,P,40,1,300,300,5,1,%s" % c for c in cells]) + "\n"
        for mode in ("NAC", "APC"):
            requests = []
            for key, group in itertools.groupby(enumerate(cells), key=lambda c: c[1][0] or c[0]):
                episodes = [{"Id": "E1", "PROCODET": "P", "Age": "40", "SEX": "1", "MAINSPEF": "300",
                             "TRETSPEF": "300", "ATTENDED": "5", "REFSOURC": "1", "Diagnosis": [d]}
                            for _, (_, d) in group]
                requests.append(json.dumps({"Group": mode, "Spell": {"Id": key if isinstance(key, str) else "",
                                                                      "Episodes": episodes}}))
            expected = self.oracle(ARGS.sample, ("\n".join(requests) + "\n").encode())
            for order in ([], ["--unsorted"]):
                with self.subTest(mode=mode, order=order):
                    code, out, err = run(["group", "--reference", ARGS.sample, "--mode", mode, "--format", "csv",
                                          "--output-format", "jsonl", "--accept-header-mismatch"] + order,
                                         stdin=data.encode())
                    self.assertEqual(code, EXIT_OK, err)
                    said = [line for line in err.splitlines() if "is empty" in line]
                    self.assertEqual(said, ['orvane: stdin line %d: the spell key "SpellId" is empty; the row is '
                                            "grouped as a spell of its own" % line for line in (3, 4, 7, 8)])
                    self.assertEqual(out, expected)

    def test_a_sorted_spell_too_large_for_memory_is_never_lost_in_silence(self):
        # 300,000 rows of one key under a limited address space: the spell
        # vanished from the output, with no message and "1 with problems".
        if under_sanitizer():
            self.skipTest("the address space cannot be limited under a sanitizer")
        row = ",E1,RQ7,67,2,1,11,105,105,M4A2,Q7A1,C41.2\n"
        data = ("SpellId,Id,PROCODET,Age,SEX,CLASSPAT,ADMIMETH,MAINSPEF,TRETSPEF,Diagnosis_1,Diagnosis_2,"
                "Procedure_1\n" + "S0" + row + ("S1" + row) * 300000 + "S2" + row).encode()
        path = self.temp.file("big.csv", data)
        for megabytes in (200, 300, 400, 600):
            with self.subTest(megabytes=megabytes):
                target = os.path.join(self.temp.path, "out%d.csv" % megabytes)
                process = subprocess.run(
                    [ARGS.orvane, "group", "--reference", ARGS.sample, "--mode", "APC", path, "-o", target,
                     "--threads", "1"],
                    capture_output=True, timeout=120, preexec_fn=limited_address_space(megabytes))
                err = process.stderr.decode()
                self.assertEqual(process.returncode, EXIT_DATA, err)
                # Either every row has its line, or stderr names the spell.
                lines = 0
                if os.path.exists(target):
                    with open(target, "rb") as f:
                        lines = len(f.read().splitlines())
                self.assertTrue(lines == 300003 or "line 3: the spell that starts here" in err,
                                (lines, err))


    def test_duplicate_csv_header_names_are_refused(self):
        # Two "Age" columns: the later cell won without a word.
        data = b"SpellId,Id,Age,SEX,Age\nS1,E1,40,1,7\n"
        code, out, err = run(["group", "--reference", ARGS.sample, "--mode", "APC", "--format", "csv"], stdin=data)
        self.assertEqual(code, EXIT_DATA, err)
        self.assertIn('columns 3 and 5 are both named "Age": the later cell would silently replace the earlier '
                      "one; rename one of them", err)
        self.assertEqual(out, b"")
        code, _, err = run(["group", "--reference", ARGS.sample, "--mode", "APC", "--format", "csv"],
                           stdin=b"SpellId,Id,SpellId\nS1,E1,S2\n")
        self.assertEqual(code, EXIT_DATA, err)
        self.assertIn('columns 1 and 3 are both named "SpellId"', err)


    def test_explain_takes_time_in_proportion_to_the_episodes(self):
        # Each event looked for its episode by walking all before it: 20,000
        # episodes took 41 s and 1 GB, against 0.4 s for group. The bound is
        # loose (ten times group's time, and a second), a quadratic walk is
        # far beyond it.
        episode = {"PROCODET": "RQ7", "Age": "67", "SEX": "2", "CLASSPAT": "1", "ADMIMETH": "11",
                   "MAINSPEF": "105", "TRETSPEF": "105", "Diagnosis": ["M4A2"], "Procedure": ["C41.2"]}
        episodes = [dict(episode, Id="E%d" % i) for i in range(10000)]
        data = (request("APC", {"Id": "S1", "Episodes": episodes}) + "\n").encode()
        started = time.monotonic()
        code, _, err = run(["group", "--reference", ARGS.sample, "--quiet"], stdin=data)
        grouped = time.monotonic() - started
        self.assertEqual(code, EXIT_OK, err)
        started = time.monotonic()
        code, out, err = run(["explain", "--reference", ARGS.sample, "--json"], stdin=data)
        explained = time.monotonic() - started
        self.assertEqual(code, EXIT_OK, err)
        self.assertEqual(len(json.loads(out)["Explanation"]["Episodes"]), 10000)
        self.assertLess(explained, 10 * grouped + 1.0)

    def test_explain_holds_one_episode_at_a_time(self):
        # The trace was held whole, about 50 KB an episode: with 400 MB of
        # address space a spell of 20,000 episodes got "the plug-in gave no
        # answer" (text) or std::bad_alloc (--json); 40,000 took 2 and 2.9 GB.
        # Here 12,000 (about 600 MB held whole) in 300 MB.
        if under_sanitizer():
            self.skipTest("the address space cannot be limited under a sanitizer")
        episode = {"PROCODET": "RQ7", "Age": "67", "SEX": "2", "CLASSPAT": "1", "ADMIMETH": "11",
                   "MAINSPEF": "105", "TRETSPEF": "105", "Diagnosis": ["M4A2", "Q7A1"], "Procedure": ["C41.2"]}
        episodes = [dict(episode, Id="E%d" % i) for i in range(12000)]
        data = (request("APC", {"Id": "S1", "Episodes": episodes}) + "\n").encode()
        for form in ([], ["--json"]):
            with self.subTest(form=form):
                process = subprocess.run(
                    [ARGS.orvane, "explain", "--reference", ARGS.sample] + form, input=data,
                    capture_output=True, timeout=120, preexec_fn=limited_address_space(300))
                err = process.stderr.decode()
                self.assertEqual(process.returncode, EXIT_OK, err)
                if form:
                    explained = json.loads(process.stdout)
                    self.assertEqual(len(explained["Explanation"]["Episodes"]), 12000)
                    self.assertEqual(explained["Explanation"]["Episodes"][-1]["Index"], 11999)
                else:
                    self.assertEqual(process.stdout.count(b"\nepisode "), 12000)
                    self.assertIn(b"\nspell\n", process.stdout)


    def test_decrypt_refuses_what_does_not_decipher_to_text(self):
        # A plain file of whole blocks was "deciphered" into noise, exit 0.
        plain = plain_reference()["Lists.csv"]
        plain = plain + b"\n" * (-len(plain) % 8)
        source = self.temp.file("Lists.csv.enc", plain)
        target = os.path.join(self.temp.path, "Lists.csv")
        code, _, err = run(["refdata", "decrypt", source, target])
        self.assertEqual(code, EXIT_DATA, err)
        self.assertIn("does not decipher to text: is it enciphered, and with this key? Nothing was written", err)
        self.assertFalse(os.path.exists(target))
        # With another key, the same.
        encrypted = self.reference()
        code, _, err = run(["refdata", "decrypt", os.path.join(encrypted, "Lists.csv.enc"), target,
                            "--key", "not the key"])
        self.assertEqual(code, EXIT_DATA, err)
        self.assertFalse(os.path.exists(target))
        # With the right one it comes back.
        code, _, err = run(["refdata", "decrypt", os.path.join(encrypted, "Lists.csv.enc"), target])
        self.assertEqual(code, EXIT_OK, err)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), plain_reference()["Lists.csv"])


def writable_noexec_folder():
    """A folder this user may write on a file system mounted noexec, or
    None."""
    with open("/proc/self/mounts") as f:
        for row in f:
            fields = row.split()
            if len(fields) < 4 or "noexec" not in fields[3].split(","):
                continue
            folder = fields[1].replace("\\040", " ")
            try:
                return tempfile.mkdtemp(dir=folder)
            except OSError:
                continue
    return None


class OutputsTest(CliTestCase):
    """What reaches an output file and the terminal: nothing replaced that a
    failed run did not finish, no output written over the input, access
    kept, text from outside escaped."""

    def lines(self, *numbers):
        with open(os.path.join(ARGS.examples, "apc.jsonl"), "rb") as f:
            examples = f.read().splitlines()
        return b"".join(examples[n] + b"\n" for n in numbers)

    def old_target(self, name="out.jsonl"):
        folder = tempfile.mkdtemp(dir=self.temp.path)
        return folder, self.temp.file(os.path.join(folder, name), b"the earlier answers\n")

    def assert_kept(self, folder, target, err):
        self.assertEqual(os.listdir(folder), [os.path.basename(target)], err)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"the earlier answers\n", err)

    def test_a_failed_input_keeps_the_old_output_and_says_which_lines_were_not_answered(self):
        # Each put the unfinished output in place, exit 1: a folder as the
        # input left the target empty with "0 with problems" and no reason;
        # a line too long for the memory left lost every later line; an
        # --unsorted run with its temporary file full left the header only.
        spells = self.temp.file("spells.jsonl", self.lines(0, 1))
        long_line = self.temp.file("long.jsonl", self.lines(0, 1) + b"x" * 150_000_000 + b"\n" + self.lines(2))
        rows = b"SpellId,Id,PROCODET,ADMIMETH,Age,SEX,MAINSPEF,CLASSPAT,TRETSPEF,Diagnosis_1\n" + b"".join(
            b"K%06d,E1,RQ7,11,67,2,105,1,105,M4A2\n" % i for i in range(20000))
        unsorted = self.temp.file("unsorted.csv", rows)

        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))

        cases = [
            ("a folder", ["group", "--reference", ARGS.sample, self.temp.path], None,
             "cannot read %s: Is a directory" % self.temp.path),
            ("compare a folder", ["compare", "--reference", ARGS.sample, "--reference", ARGS.sample,
                                  self.temp.path], None, "Is a directory"),
            ("a full temporary file", ["group", "--reference", ARGS.sample, "--mode", "APC", "--unsorted",
                                       unsorted], small_files, "File too large"),
        ]
        if not under_sanitizer():
            cases.append(("no memory for a line", ["group", "--reference", ARGS.sample, long_line],
                          limited_address_space(250), "reading %s failed: Cannot allocate memory" % long_line))
        for name, arguments, limit, said in cases:
            with self.subTest(name):
                folder, target = self.old_target("out.csv" if "--unsorted" in arguments else "out.jsonl")
                process = subprocess.run([ARGS.orvane] + arguments + ["--output", target, "--threads", "1"],
                                         capture_output=True, timeout=120, preexec_fn=limit)
                err = process.stderr.decode()
                self.assertEqual(process.returncode, EXIT_DATA, err)
                self.assertIn(said, err)
                self.assert_kept(folder, target, err)
                if name == "no memory for a line":
                    self.assertIn("the lines of %s after line 2 were not answered; %s was left as it was"
                                  % (long_line, target), err)
                    self.assertIn("orvane: partial: the input could not be read to its end; the lines after "
                                  "line 2 were not answered", err)
                    self.assertIn("orvane: 2 spells and 4 episodes read", err)
        # To standard output the answers so far stay, and the end says which.
        if not under_sanitizer():
            process = subprocess.run([ARGS.orvane, "group", "--reference", ARGS.sample, long_line, "--threads", "1"],
                                     capture_output=True, timeout=120, preexec_fn=limited_address_space(250))
            self.assertEqual(process.returncode, EXIT_DATA)
            self.assertEqual(process.stdout, self.oracle(ARGS.sample, self.lines(0, 1)))
            self.assertIn("the lines of %s after line 2 were not answered" % long_line, process.stderr.decode())
        # A compare whose input stops (a quote never closed, which the CSV
        # reader cannot read past) marks its summary and report partial.
        cut = self.temp.file("cut.csv", rows.split(b"\n", 4)[0] + b"\n" + b"\n".join(rows.split(b"\n")[1:4]) +
                             b'\nK9,E1,"RQ7,11,67,2,105,1,105,M4A2\n')
        summary = os.path.join(self.temp.path, "summary.json")
        report = os.path.join(self.temp.path, "report.html")
        code, _, err = run(["compare", "--reference", ARGS.sample, "--reference", ARGS.sample, "--mode", "APC",
                            cut, "--summary", summary, "--summary-format", "json", "--report", report])
        self.assertEqual(code, EXIT_DATA, err)
        with open(summary) as f:
            document = json.load(f)
        self.assertTrue(document["Partial"])
        self.assertTrue(document["Stopped"].startswith("the input could not be read to its end; "))
        with open(report, encoding="utf-8") as f:
            self.assertIn('id="partial"', f.read())

    def test_an_output_that_is_the_input_or_another_output_is_refused(self):
        data = self.lines(0, 1, 2)
        spells = self.temp.file("in.jsonl", data)
        link = os.path.join(self.temp.path, "link.jsonl")
        os.symlink(spells, link)
        other = os.path.join(self.temp.path, "x.jsonl")
        compare = ["compare", "--reference", ARGS.sample, "--reference", ARGS.sample]
        # (arguments, standard input from the input file, what is said)
        cases = [
            (["group", "--reference", ARGS.sample, "-i", spells, "--report", spells], False,
             "--report %s is the input %s" % (spells, spells)),
            (compare + ["-i", spells, "--summary", spells], False, "--summary %s is the input" % spells),
            (compare + ["-i", spells, "-o", other, "--summary", other], False,
             "--summary %s and --output %s are the same file" % (other, other)),
            (["group", "--reference", ARGS.sample, "-o", spells], True,
             "--output %s is the input (standard input)" % spells),
            (["group", "--reference", ARGS.sample, "-i", spells, "--report", link], False,
             "--report %s is the input" % link),
            (["group", "--reference", ARGS.sample, "-i", spells, "-o", other,
              "--report", os.path.join(self.temp.path, ".", "x.jsonl")], False, "are the same file"),
            (["group", "--reference", ARGS.sample, "-i", spells, "--report", self.temp.path], False,
             "cannot write --report %s: it is a folder" % self.temp.path),
        ]
        for arguments, redirected, said in cases:
            with self.subTest(arguments=arguments[-4:]):
                with open(spells, "rb") as stdin:
                    process = subprocess.run([ARGS.orvane] + arguments, stdin=stdin if redirected else None,
                                             capture_output=not redirected, stdout=None, timeout=60) \
                        if not redirected else subprocess.run([ARGS.orvane] + arguments, stdin=stdin,
                                                              capture_output=True, timeout=60)
                err = process.stderr.decode()
                self.assertEqual(process.returncode, EXIT_USAGE, err)
                self.assertIn(said, err)
                self.assertIn("nothing was written", err)
                with open(spells, "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertFalse(os.path.exists(other))
        # Standard output that is the input file.
        with open(spells, "ab") as out:
            process = subprocess.run([ARGS.orvane, "group", "--reference", ARGS.sample, spells],
                                     stdout=out, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(process.returncode, EXIT_USAGE)
        self.assertIn("--output (standard output) is the input", process.stderr.decode())
        with open(spells, "rb") as f:
            self.assertEqual(f.read(), data)

    def test_a_replaced_output_keeps_its_access_and_a_hard_link_is_refused(self):
        # A 0600 file of another owner came back 0644 and root's: patient
        # answers open to every user.
        spells = self.temp.file("in.jsonl", self.lines(0, 1))
        target = self.temp.file("private.jsonl", b"old\n")
        os.chmod(target, 0o600)
        owner = (4321, 4322) if os.geteuid() == 0 else (os.geteuid(), os.getegid())
        if os.geteuid() == 0:
            os.chown(target, *owner)
        code, _, err = run(["group", "--reference", ARGS.sample, "-i", spells, "-o", target, "--quiet"])
        self.assertEqual(code, EXIT_OK, err)
        status = os.stat(target)
        self.assertEqual((status.st_mode & 0o7777, status.st_uid, status.st_gid), (0o600,) + owner)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), self.oracle(ARGS.sample, self.lines(0, 1)))
        # Replacing a file with another name would leave that name with the
        # old answers, silently: refused, both names unchanged.
        linked = os.path.join(self.temp.path, "linked.jsonl")
        os.link(target, linked)
        for command in (["group", "--reference", ARGS.sample, "-i", spells, "-o", linked],
                        ["refdata", "decrypt", os.path.join(ARGS.sample, "Lists.csv.enc"), linked]):
            with self.subTest(command=command[0]):
                code, _, err = run(command)
                self.assertIn(code, (EXIT_USAGE, EXIT_DATA), err)
                self.assertIn("it has 1 other hard link", err)
                self.assertEqual(os.stat(linked).st_nlink, 2)
                with open(linked, "rb") as f:
                    self.assertEqual(f.read(), self.oracle(ARGS.sample, self.lines(0, 1)))

    def test_text_from_outside_is_escaped_on_the_terminal_and_in_summaries(self):
        # explain printed a request's control bytes as they were: a value
        # forged lines of the trace and set the terminal's title; group
        # quoted CSV keys raw on stderr; the JSON summary kept \x01, \x1b
        # and bytes that are not UTF-8 from a file name.
        hostile = "M4A2\n  check forged: passed\x1b]0;owned\x07"
        line = json.dumps({"Group": "APC", "Spell": {"Id": "S\x1b[2J", "Episodes": [
            {"Id": "E1", "PROCODET": "RQ7", "Age": "67", "SEX": "2", "CLASSPAT": "1", "ADMIMETH": "11",
             "MAINSPEF": "105", "TRETSPEF": "105", "Diagnosis": [hostile]}]}}).encode() + b"\n"
        code, out, err = run(["explain", "--reference", ARGS.sample], stdin=line)
        self.assertEqual(code, EXIT_OK, err)
        self.assertNotIn(b"\x1b", out)
        self.assertNotIn(b"\x07", out)
        self.assertFalse([row for row in out.splitlines() if row.startswith(b"  check forged")], out)
        self.assertIn(b"M4A2\\x0A  check forged: passed\\x1B]0;owned\\x07", out)
        # A CSV key that comes back is quoted on stderr, escaped.
        rows = (b"SpellId,Id,PROCODET,ADMIMETH,Age,SEX,MAINSPEF,CLASSPAT,TRETSPEF,Diagnosis_1\n"
                b"K\x1b[31m\xff,E1,RQ7,11,67,2,105,1,105,M4A2\nB,E1,RQ7,11,67,2,105,1,105,M4A2\n"
                b"K\x1b[31m\xff,E2,RQ7,11,67,2,105,1,105,M4A2\n")
        extract = self.temp.file("keys.csv", rows)
        process = subprocess.run([ARGS.orvane, "group", "--reference", ARGS.sample, "--mode", "APC", extract],
                                 capture_output=True, timeout=60)
        self.assertEqual(process.returncode, EXIT_DATA)
        self.assertNotIn(b"\x1b", process.stderr)
        self.assertNotIn(b"\xff", process.stderr)
        self.assertIn(b'the spell key "K\\x1B[31m\\xFF" comes back', process.stderr)
        # The JSON summary of an input whose name holds such bytes is JSON.
        name = os.path.join(self.temp.path.encode(), b"in\x01\x1b\xff.jsonl")
        with open(name, "wb") as f:
            f.write(self.lines(0))
        summary = os.path.join(self.temp.path, "summary.json")
        process = subprocess.run([ARGS.orvane.encode(), b"compare", b"--reference", ARGS.sample.encode(),
                                  b"--reference", ARGS.sample.encode(), name, b"--summary", summary.encode(),
                                  b"--summary-format", b"json"], capture_output=True, timeout=60)
        self.assertEqual(process.returncode, EXIT_OK, process.stderr)
        with open(summary, "rb") as f:
            document = json.loads(f.read().decode("utf-8"))
        self.assertEqual(document["Input"], os.fsdecode(name).replace("\x01", "\\x01").replace(
            "\x1b", "\\x1B").replace("\udcff", "\\xFF"))

    def test_every_stopping_signal_removes_the_unfinished_output(self):
        # SIGHUP, SIGPIPE, SIGUSR1 and SIGALRM left .NAME.orvane-unfinished-
        # XXXX behind, silently.
        line = self.lines(0)
        for sig, said in ((signal.SIGHUP, "hung up (SIGHUP)"), (signal.SIGPIPE, "(SIGPIPE)"),
                          (signal.SIGUSR1, "stopped by SIGUSR1"), (signal.SIGALRM, "(SIGALRM)")):
            with self.subTest(signal=sig):
                folder, target = self.old_target()
                process = subprocess.Popen(
                    [ARGS.orvane, "group", "--reference", ARGS.sample, "--output", target, "--quiet"],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                process.stdin.write(line * 200)
                process.stdin.flush()
                ReliabilityTest.wait_for(self, lambda: len(os.listdir(folder)) == 2, "the unfinished file")
                process.send_signal(sig)
                _, err = process.communicate(timeout=60)
                err = err.decode()
                self.assertEqual(process.returncode, 128 + sig, err)
                self.assertIn(said, err)
                self.assertIn(target + " was not written: the unfinished output was removed", err)
                self.assert_kept(folder, target, err)
        # A hang-up ignored by the caller (nohup) stays ignored.
        process = subprocess.Popen(
            [ARGS.orvane, "group", "--reference", ARGS.sample, "--quiet"], stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        process.stdin.write(line)
        process.stdin.flush()
        ReliabilityTest.wait_for(self, lambda: ReliabilityTest.catches(process.pid, signal.SIGINT), "the handler")
        self.assertFalse(ReliabilityTest.catches(process.pid, signal.SIGHUP))
        process.send_signal(signal.SIGHUP)
        process.stdin.write(line)
        process.stdin.close()
        self.assertEqual(process.wait(timeout=60), EXIT_OK)
        process.stderr.close()

    def test_output_headers_with_duplicate_or_empty_names_are_refused(self):
        extract = os.path.join(ARGS.examples, "extract.csv")
        columns = os.path.join(ARGS.examples, "extract-columns.txt")
        with open(extract, "rb") as f:
            header, body = f.read().split(b"\n", 1)
        with_errors = self.temp.file("errors.csv", header + b",Errors\n" + b"".join(
            row + b",x\n" for row in body.splitlines() if row))
        base = ["group", "--reference", ARGS.sample, "--mode", "APC", "--columns", columns, "--quiet"]
        for arguments, said in (
                ([extract, "--extra-items", "SpellId"],
                 '--extra-items adds a column "SpellId", which the output has already (from the answer\'s columns)'),
                ([with_errors, "--column", "Errors=", "--keep", "Errors"],
                 '--keep adds a column "Errors", which the output has already'),
                ([extract, "--extra-items", "DGVP,DGVP"], None),
                ([extract, "--extra-items", ""], "--extra-items names a column with no name")):
            with self.subTest(arguments=arguments[1:]):
                folder, target = self.old_target("out.csv")
                code, _, err = run(base + arguments + ["-o", target])
                if said is None:
                    self.assertEqual(code, EXIT_OK, err)
                    with open(target, "rb") as f:
                        self.assertEqual(f.readline().count(b'"DGVP"'), 1)
                    continue
                self.assertEqual(code, EXIT_USAGE, err)
                self.assertIn(said, err)
                self.assert_kept(folder, target, err)

    def test_the_suggested_check_command_is_quoted_for_the_shell(self):
        # "run 'orvane refdata check DIR'" put the folder in raw: a name
        # with a quote, a blank or a $ ran something else.
        folder = os.path.join(self.temp.path, "it's $HOME dir")
        shutil.copytree(ARGS.sample, folder)
        with open(os.path.join(folder, "Lists.csv.enc"), "wb") as f:
            f.write(b"12345678")
        for command in ("group", "explain"):
            with self.subTest(command=command):
                code, _, err = run([command, "--reference", folder], stdin=self.lines(0))
                self.assertEqual(code, EXIT_DATA, err)
                said = [row for row in err.splitlines() if "orvane refdata check " in row]
                self.assertTrue(said, err)
                rest = said[0].split("orvane refdata check ", 1)[1].replace("`", " ")
                self.assertEqual(shlex.split(rest)[0], folder, said[0])

    def test_compare_on_a_noexec_temporary_folder_says_what_to_do(self):
        folder = writable_noexec_folder()
        if folder is None:
            self.skipTest("no file system mounted noexec to write on")
        self.addCleanup(shutil.rmtree, folder, True)
        process = subprocess.run(
            [ARGS.orvane, "compare", "--reference", ARGS.sample, "--reference", ARGS.sample],
            input=self.lines(0), capture_output=True, timeout=60, env=dict(os.environ, TMPDIR=folder))
        err = process.stderr.decode()
        self.assertEqual(process.returncode, EXIT_DATA, err)
        self.assertIn("mounted noexec", err)
        self.assertIn("Set TMPDIR to a folder on a file system that allows it", err)

    def test_unsorted_out_of_memory_is_said_plainly(self):
        # The run ended with "orvane: std::bad_alloc" and nothing else.
        if under_sanitizer():
            self.skipTest("the address space cannot be limited under a sanitizer")
        rows = b"SpellId,Id,PROCODET,ADMIMETH,Age,SEX,MAINSPEF,CLASSPAT,TRETSPEF,Diagnosis_1\n" + b"".join(
            b"K%07d,E1,RQ7,11,67,2,105,1,105,M4A2\n" % i for i in range(1_500_000))
        extract = self.temp.file("many.csv", rows)
        folder, target = self.old_target("out.csv")
        process = subprocess.run(
            [ARGS.orvane, "group", "--reference", ARGS.sample, "--mode", "APC", "--unsorted", "--threads", "1",
             extract, "-o", target], capture_output=True, timeout=120, preexec_fn=limited_address_space(160))
        err = process.stderr.decode()
        self.assertEqual(process.returncode, EXIT_DATA, err)
        self.assertNotIn("bad_alloc", err)
        self.assertIn("ran out of memory reading %s (--unsorted keeps every spell key in memory" % extract, err)
        self.assertIn("sort the input by the spell key", err)
        self.assert_kept(folder, target, err)

    def test_a_module_whose_count_never_settles_gets_its_line_answered_and_said(self):
        # A module that always counts the capacity had the host grow its
        # buffer a byte at a time, for ever. Its second count, for room of
        # the first count and a NUL, says by the protocol that the answer
        # is the first count's length: that is taken, and is no JSON.
        lines = [b'{"Pad":"a"}', b'{"Saturate":1}', b'{"Pad":"b"}']
        code, out, err = run(["group", "--reference", self.temp.path + "/", "--plugin", ARGS.echo_module,
                              "--accept-damaged-reference", "--threads", "1"], stdin=b"\n".join(lines) + b"\n")
        self.assertEqual(code, EXIT_DATA, err)
        self.assertEqual(out.splitlines(), [lines[0], b"x" * 65536, lines[2]])
        self.assertIn("stdin line 2: the plug-in's answer is not valid JSON", err)

    def test_refdata_checks_every_target_first_and_decrypts_to_standard_output(self):
        # With one target a folder, encrypt replaced the other five: a mix
        # of new and old tables.
        source = plain_folder(os.path.join(self.temp.path, "plain"))
        target = os.path.join(self.temp.path, "enc")
        shutil.copytree(ARGS.sample, target)
        os.remove(os.path.join(target, "Lists.csv.enc"))
        os.mkdir(os.path.join(target, "Lists.csv.enc"))
        before = {}
        for name in os.listdir(ARGS.sample):
            with open(os.path.join(ARGS.sample, name), "rb") as f:
                before[name] = f.read()
        code, _, err = run(["refdata", "encrypt", source, target])
        self.assertEqual(code, EXIT_DATA, err)
        self.assertIn("Lists.csv.enc: it is a folder", err)
        self.assertIn("nothing was written", err)
        for name in os.listdir(target):
            if name != "Lists.csv.enc":
                with open(os.path.join(target, name), "rb") as f:
                    self.assertEqual(f.read(), before[name], name)
        # "-" was a file named "-".
        code, out, err = run(["refdata", "decrypt", os.path.join(ARGS.sample, "Lists.csv.enc"), "-"],
                             cwd=self.temp.path)
        self.assertEqual(code, EXIT_OK, err)
        with open(os.path.join(ARGS.sample_plain, "Lists.csv"), "rb") as f:
            self.assertEqual(out, f.read())
        self.assertFalse(os.path.exists(os.path.join(self.temp.path, "-")))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("orvane", "oracle", "module", "echo-module", "other-key-module", "other-key", "key", "encipher", "data",
                 "sample-plain", "sample", "examples", "build"):
        parser.add_argument("--" + name, required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.sample = ARGS.sample.rstrip("/") + "/"
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
