#!/usr/bin/env python3
"""The programs as a user installs them: --version on each, manual pages that
name every option --help lists, and the Debian package unpacked and run."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD, SOURCE, CLI, SIM, WINDOW, LINE = sys.argv[1:7]
PROGRAMS = {"veloxa-cli": CLI, "veloxa-sim": SIM, "veloxa": WINDOW, "veloxa-line": LINE}


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=300, **kw)


def options_of(help_text):
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", help_text))


class InstallTest(unittest.TestCase):
    def test_every_program_tells_its_version(self):
        for name, path in PROGRAMS.items():
            r = run(path, "--version")
            self.assertEqual(r.returncode, 0, name + r.stderr)
            self.assertRegex(r.stdout.strip(), r"^%s \d+\.\d+\.\d+$" % re.escape(name))

    def test_manual_pages_name_every_option_and_command(self):
        for name, path in PROGRAMS.items():
            r = run(path, "--help")
            self.assertEqual(r.returncode, 0, name + r.stderr)
            with open(os.path.join(SOURCE, "install", "man", name + ".1")) as f:
                page = f.read().replace("\\-", "-")
            listed = options_of(r.stdout)
            self.assertIn("--version", listed, name)
            # A command's own options are in its own help.
            if "Subcommands:" in r.stdout:
                for c in re.findall(r"^  ([a-z][a-z-]+) {2,}", r.stdout.split("Subcommands:")[1], re.M):
                    listed |= options_of(run(path, c, "--help").stdout)
            for option in listed:
                self.assertIn(option, page, "%s.1 lacks %s" % (name, option))
            # And the page describes nothing the program has lost.
            for option in options_of(page):
                self.assertIn(option, listed, "%s.1 names %s, which --help does not" % (name, option))
        help_text = run(CLI, "--help").stdout
        commands = re.findall(r"^  ([a-z][a-z-]+) {2,}", help_text.split("Subcommands:")[1], re.M)
        self.assertGreater(len(commands), 5)
        with open(os.path.join(SOURCE, "install", "completion", "veloxa-cli")) as f:
            completion = f.read()
        with open(os.path.join(SOURCE, "install", "man", "veloxa-cli.1")) as f:
            page = f.read().replace("\\-", "-")
        for c in commands:
            self.assertIn(c, page)
            self.assertIn(c, completion)
        self.assertEqual(run("bash", "-n", os.path.join(SOURCE, "install", "completion", "veloxa-cli")).returncode, 0)

    def test_the_debian_package_installs_and_runs(self):
        out = tempfile.mkdtemp(prefix="veloxa-deb-")
        self.addCleanup(shutil.rmtree, out, True)
        r = run("cpack", "-G", "DEB", "-B", out, cwd=BUILD)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        debs = glob.glob(os.path.join(out, "*.deb"))
        self.assertEqual(len(debs), 1, os.listdir(out))
        deb = debs[0]
        fields = run("dpkg-deb", "-f", deb, "Package", "Version", "Depends").stdout
        self.assertIn("Package: veloxa", fields)
        self.assertRegex(fields, r"Version: \d+\.\d+\.\d+")
        self.assertRegex(fields, r"Depends: .*libqt6", "dependencies from dpkg-shlibdeps")
        files = run("dpkg-deb", "-c", deb).stdout
        print("\n%s\n%s%s" % (os.path.basename(deb), fields, files))
        for path in ("./usr/bin/veloxa-cli", "./usr/bin/veloxa-sim", "./usr/bin/veloxa",
                     "./usr/share/applications/veloxa.desktop", "./usr/share/icons/hicolor/scalable/apps/veloxa.svg",
                     "./usr/share/man/man1/veloxa-cli.1", "./usr/share/man/man1/veloxa.1",
                     "./usr/share/man/man1/veloxa-sim.1", "./usr/share/bash-completion/completions/veloxa-cli",
                     "./usr/bin/veloxa-line", "./usr/share/man/man1/veloxa-line.1",
                     "./usr/lib/systemd/system/veloxa-line.service"):
            self.assertIn(path, files)
        root = os.path.join(out, "root")
        self.assertEqual(run("dpkg-deb", "-x", deb, root).returncode, 0)
        r = run(os.path.join(root, "usr/bin/veloxa-cli"), "--version")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("veloxa-cli "), r.stdout)
        r = run(os.path.join(root, "usr/bin/veloxa-sim"), "--list-profiles")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("avr-m328", r.stdout)
        unit = os.path.join(root, "usr/lib/systemd/system/veloxa-line.service")
        if shutil.which("systemd-analyze"):
            # Every line of the unit as systemd reads it; the program it names is not installed here.
            r = run("systemd-analyze", "verify", "--man=no", unit)
            problems = [l for l in r.stderr.splitlines() if "/usr/bin/veloxa-line is not executable" not in l]
            self.assertEqual(problems, [])
        with open(unit) as f:
            self.assertIn("ExecStart=/usr/bin/veloxa-line serve ", f.read())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
