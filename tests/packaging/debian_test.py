#!/usr/bin/env python3
"""Checks the Debian packages that scripts/package.sh builds, as a Debian
maintainer, a C integrator and a Python user would: lintian, what the
packages hold, the hardening of every binary, the man page and the
completion, and (as root, when neither package is installed already) an
install with dpkg -i, the program, a C host and the Python package working
from it, and a removal that leaves nothing behind.

  debian_test.py --debs build-deb --examples examples [unittest options]
"""

import argparse
import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import unittest

ARGS = None
HERE = os.path.dirname(os.path.abspath(__file__))
C_HOST = os.path.join(HERE, os.pardir, "cli", "host", "c_host.c")
MULTIARCH = sysconfig.get_config_var("MULTIARCH") or "x86_64-linux-gnu"
MODULE_DIR = f"/usr/lib/{MULTIARCH}/orvane"
MODULE = f"{MODULE_DIR}/ProcessorOrvane_1819_x64.so"
PACKAGES = ("orvane", "python3-orvane")


def run(command, **arguments):
    arguments.setdefault("timeout", 600)
    return subprocess.run(command, capture_output=True, text=True, **arguments)


def deb(name):
    found = [f for f in os.listdir(ARGS.debs)
             if f.startswith(name + "_") and f.endswith(".deb")]
    if len(found) != 1:
        raise AssertionError(f"not one {name} package in {ARGS.debs}: {found}")
    return os.path.join(ARGS.debs, found[0])


def installed(package):
    status = run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", package])
    return status.stdout.strip() if status.returncode == 0 else ""


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.mkdtemp(prefix="orvane-debian-test-")
        cls.tree = os.path.join(cls.temp, "unpacked")
        cls.control = {}
        for package in PACKAGES:
            subprocess.run(["dpkg-deb", "-x", deb(package), cls.tree], check=True)
            control = os.path.join(cls.temp, "control-" + package)
            subprocess.run(["dpkg-deb", "-e", deb(package), control], check=True)
            cls.control[package] = control

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.temp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tree, *[p.lstrip("/") for p in parts])

    def test_lintian_finds_nothing_not_justified(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed")
        changes = [f for f in os.listdir(ARGS.debs) if f.endswith(".changes")]
        self.assertEqual(len(changes), 1, changes)
        result = run(["lintian", "-I", "--pedantic", "--tag-display-limit", "0",
                      os.path.join(ARGS.debs, changes[0])])
        # Every tag down to the informational and pedantic ones, of the
        # source and both packages: what is justified is overridden in
        # debian/*lintian-overrides, with its reason.
        tags = [line for line in result.stdout.splitlines()
                if re.match(r"[EWIP]: ", line)]
        self.assertEqual(tags, [], result.stdout + result.stderr)

    def test_packages_hold_their_parts_where_debian_puts_them(self):
        for path in ("/usr/bin/orvane", MODULE, "/usr/include/orvane/plugin.h",
                     f"/usr/lib/{MULTIARCH}/pkgconfig/orvane.pc",
                     f"/usr/lib/{MULTIARCH}/cmake/Orvane/OrvaneConfig.cmake",
                     "/usr/share/man/man1/orvane.1.gz",
                     "/usr/share/bash-completion/completions/orvane",
                     "/usr/share/doc/orvane/copyright",
                     "/usr/share/doc/orvane/changelog.gz",
                     "/usr/share/orvane/sampledata/RuleDefs.csv.enc",
                     "/usr/share/orvane/examples/apc.jsonl",
                     "/usr/share/orvane/examples/columns/episode-extract.txt",
                     "/usr/lib/python3/dist-packages/orvane/__init__.py",
                     "/usr/share/doc/python3-orvane/copyright"):
            with self.subTest(path=path):
                self.assertTrue(os.path.exists(self.path(path)), path)
        helpers = [f for f in os.listdir(self.path("/usr/lib/python3/dist-packages/orvane"))
                   if f.startswith("_fast.") and f.endswith(".so")]
        self.assertEqual(len(helpers), 1, helpers)
        # debian/changelog and the Python package state the version apart.
        version = os.path.basename(deb("python3-orvane")).split("_")[1]
        self.assertTrue(os.path.isdir(self.path(
            f"/usr/lib/python3/dist-packages/orvane-{version}.dist-info")), version)
        # The module is loaded by path from a folder of its own, so nothing
        # runs ldconfig for it, and nothing is left behind on removal.
        for package, control in self.control.items():
            for script in ("postinst", "postrm", "triggers"):
                name = os.path.join(control, script)
                if os.path.exists(name):
                    with open(name) as f:
                        self.assertNotIn("ldconfig", f.read(), f"{package} {script}")

    def test_pkg_config_file_names_normalised_multiarch_paths(self):
        with open(self.path(f"/usr/lib/{MULTIARCH}/pkgconfig/orvane.pc")) as f:
            text = f.read()
        self.assertNotIn("..", text)
        self.assertIn("\nprefix=/usr\n", text)
        self.assertIn(f"\nmoduledir=${{prefix}}/lib/{MULTIARCH}/orvane\n", text)

    def test_binaries_are_stripped_and_hardened(self):
        helper_dir = self.path("/usr/lib/python3/dist-packages/orvane")
        helper = [os.path.join(helper_dir, f) for f in os.listdir(helper_dir)
                  if f.startswith("_fast.")][0]
        binaries = [(self.path("/usr/bin/orvane"), []), (self.path(MODULE), ["--nofortify"]),
                    (helper, ["--nofortify"])]
        for binary, excused in binaries:
            with self.subTest(binary=os.path.basename(binary)):
                dynamic = run(["readelf", "-d", binary]).stdout
                self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags:.*\bNOW\b")
                sections = run(["readelf", "-S", "-W", binary]).stdout
                self.assertNotIn(".symtab", sections, "not stripped")
                if shutil.which("hardening-check") is None:
                    continue
                # Control flow protection needs C start files built with it,
                # which Debian 12's are not: no binary of it has the note.
                # The shared objects call only memcpy, memmove and memset of
                # the fortifiable functions, from the standard library's
                # containers, where the size of the destination is not known
                # when compiling, so no checked form can be chosen; they are
                # compiled with _FORTIFY_SOURCE all the same.
                check = run(["hardening-check", "--nocfprotection"] + excused + [binary])
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_man_page_reads_in_80_columns_with_every_section(self):
        if shutil.which("man") is None:
            self.skipTest("man is not installed")
        page = self.path("/usr/share/man/man1/orvane.1.gz")
        shown = run(["man", "--warnings", "-l", page],
                    env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", LC_ALL="C.UTF-8"))
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertEqual(shown.stderr, "")
        text = shown.stdout
        self.assertEqual([line for line in text.splitlines() if len(line) > 80], [])
        self.assertEqual(re.findall(r"^([A-Z][A-Z ]+)$", text, re.M),
                         ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS",
                          "EXIT STATUS", "EXAMPLES", "FILES", "SEE ALSO"])
        self.assertIn(MODULE, text)
        self.assertIn("/usr/share/orvane/sampledata", text)
        # No folder of the source tree or of the build.
        self.assertEqual(re.findall(r"(?<![\w./-])(?:build|docs|tools|cmake|tests|python|examples|"
                                    r"sampledata|obj-[\w-]+)/",
                                    text), [])
        # The page carries the build's version, which must be the package's.
        version = os.path.basename(deb("orvane")).split("_")[1]
        with gzip.open(page, "rt") as f:
            self.assertRegex(f.read(), r'(?m)^\.TH ORVANE 1 "" "orvane %s"' % re.escape(version))

    def test_completion_offers_the_modes_after_mode(self):
        script = self.path("/usr/share/bash-completion/completions/orvane")
        program = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
                   '_orvane; printf "%s\\n" "${COMPREPLY[@]}"')
        result = run(["bash", "-c", program, "bash", script, "orvane", "group", "--mode", ""])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), ["APC", "NAC"])

    def test_installed_packages_work_and_remove_cleanly(self):
        if os.geteuid() != 0:
            self.skipTest("installing needs root")
        already = [p for p in PACKAGES if installed(p) not in ("", "un")]
        if already:
            self.skipTest(f"{', '.join(already)} already installed here; not replaced")
        try:
            result = run(["dpkg", "-i", deb("orvane"), deb("python3-orvane")])
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.check_installed()
            result = run(["dpkg", "-r", "python3-orvane", "orvane"])
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            for package in PACKAGES:
                # "rc" would be configuration files left behind.
                self.assertIn(installed(package), ("", "un"), package)
            for path in ("/usr/bin/orvane", MODULE_DIR, "/usr/lib/python3/dist-packages/orvane",
                         "/usr/share/orvane"):
                self.assertFalse(os.path.exists(path), path)
        finally:
            left = [p for p in PACKAGES if installed(p) not in ("", "un")]
            if left:
                run(["dpkg", "--purge"] + left)

    def check_installed(self):
        examples = ARGS.examples
        clean = {k: v for k, v in os.environ.items()
                 if not k.startswith("ORVANE_") and k not in ("PYTHONPATH", "PYTHONHOME")}
        clean["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin"
        elsewhere = os.path.join(self.temp, "elsewhere")
        os.makedirs(elsewhere, exist_ok=True)

        info = run(["orvane", "info"], env=clean, cwd=elsewhere)
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertEqual(info.stdout.splitlines()[0].split()[-1], MODULE)
        with open(os.path.join(examples, "nac.jsonl")) as f:
            requests = f.read()
        with open(os.path.join(examples, "nac.expected.jsonl")) as f:
            expected = f.read()
        grouped = run(["orvane", "group", "--reference", "/usr/share/orvane/sampledata",
                       "/usr/share/orvane/examples/nac.jsonl", "-q"], env=clean, cwd=elsewhere)
        self.assertEqual(grouped.returncode, 0, grouped.stderr)
        self.assertEqual(grouped.stdout, expected)

        # A C host built with the packaged pkg-config file and header.
        flags = run(["pkg-config", "--cflags", "--libs", "orvane"], env=clean)
        self.assertEqual(flags.returncode, 0, flags.stderr)
        module = run(["pkg-config", "--variable=module", "orvane"], env=clean).stdout.strip()
        self.assertEqual(module, MODULE)
        host = os.path.join(self.temp, "c_host")
        built = run(["cc", "-std=c11", "-Wall", "-Wextra", "-Wpedantic", "-Wstrict-prototypes",
                     "-Werror", C_HOST, "-o", host] + flags.stdout.split(), env=clean)
        self.assertEqual(built.returncode, 0, built.stderr)
        answered = run([host, module, "/usr/share/orvane/sampledata/"], input=requests,
                       env=clean)
        self.assertEqual(answered.returncode, 0, answered.stderr)
        self.assertEqual(answered.stdout.split("\n", 1)[1], expected)

        # The Python package of python3-orvane, for the system interpreter,
        # with its helper, finding the packaged module by itself.
        script = textwrap.dedent('''
            import json, sys, warnings
            warnings.simplefilter("error")
            import orvane
            grouper = orvane.Grouper("/usr/share/orvane/sampledata")
            with open(sys.argv[1]) as lines:
                answers = [grouper.group(line) for line in lines]
            print(json.dumps({"helper": orvane.helper_loaded(),
                              "package": orvane.__file__,
                              "module": grouper.module_path, "answers": answers}))
        ''')
        result = run(["/usr/bin/python3", "-c", script, os.path.join(examples, "nac.jsonl")],
                     env=clean, cwd=elsewhere)
        self.assertEqual(result.returncode, 0, result.stderr)
        out = json.loads(result.stdout)
        self.assertTrue(out["helper"])
        self.assertTrue(out["package"].startswith("/usr/lib/python3/dist-packages/orvane/"),
                        out["package"])
        self.assertEqual(out["module"], MODULE)
        self.assertEqual(out["answers"], [json.loads(line) for line in expected.splitlines()])


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--debs", required=True, help="folder of the built .deb files")
    parser.add_argument("--examples", required=True, help="the examples/ folder")
    ARGS, rest = parser.parse_known_args()
    ARGS.debs = os.path.abspath(ARGS.debs)
    ARGS.examples = os.path.abspath(ARGS.examples)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
