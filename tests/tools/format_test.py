#!/usr/bin/env python3
"""tools/format in a scratch git work tree holding the project's .clang-format:
what it checks, what it leaves alone, and that --apply leaves nothing to report."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv[1]
LAID_OUT = "int Twice(int x) { return 2 * x; }\n"
NOT_LAID_OUT = "int  Twice(int x)\n{\n  return 2*x;\n}\n"


def run(*args, cwd):
    return subprocess.run(list(args), cwd=cwd, capture_output=True, text=True, timeout=120)


class FormatTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="veloxa-format-")
        self.addCleanup(shutil.rmtree, self.root)
        os.makedirs(os.path.join(self.root, "tools"))
        shutil.copy(os.path.join(SOURCE, "tools", "format"), os.path.join(self.root, "tools", "format"))
        for name in (".clang-format", ".gitignore"):
            shutil.copy(os.path.join(SOURCE, name), os.path.join(self.root, name))
        self.assertEqual(run("git", "init", "-q", cwd=self.root).returncode, 0)

    def put(self, path, text, add=True):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
        if add:
            self.assertEqual(run("git", "add", path, cwd=self.root).returncode, 0)

    def format(self, *args):
        return run(os.path.join(self.root, "tools", "format"), *args, cwd=self.root)

    def test_check_names_every_file_to_lay_out_and_only_those(self):
        # (path, text, tracked, to be named)
        cases = [
            ("platform/Good.cpp", LAID_OUT, True, False),
            ("platform/Bad.cpp", NOT_LAID_OUT, True, True),
            ("tests/with space/Bad.h", NOT_LAID_OUT, True, True),
            ("station/New.cpp", NOT_LAID_OUT, False, True),  # not yet added: still checked
            ("sim/Other.hpp", NOT_LAID_OUT, True, True),
            (".deps/sqlite/sqlite3.c", NOT_LAID_OUT, False, False),  # fetched, ignored by git
            ("build-asan/gen/Made.cpp", NOT_LAID_OUT, False, False),
            ("tools/notes.txt", NOT_LAID_OUT, True, False),
        ]
        for path, text, tracked, _ in cases:
            self.put(path, text, add=tracked)
        r = self.format("--check")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        named = {line.split(None, 1)[1] for line in r.stdout.splitlines()}
        self.assertEqual(named, {path for path, _, _, bad in cases if bad})
        self.assertIn("4 of 5 files are not laid out", r.stderr)

        r = self.format("--apply")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.format("--check")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("5 files laid out", r.stdout)
        with open(os.path.join(self.root, "platform", "Bad.cpp")) as f:
            self.assertEqual(f.read(), LAID_OUT)
        with open(os.path.join(self.root, ".deps", "sqlite", "sqlite3.c")) as f:
            self.assertEqual(f.read(), NOT_LAID_OUT)

    def test_a_tree_that_cannot_be_checked_fails(self):
        self.put("platform/Good.cpp", LAID_OUT)
        self.assertEqual(self.format("--check").returncode, 0)
        cases = [
            ("an option this clang-format does not know", "NoSuchOption: true\n", "does not take .clang-format"),
            ("a value it does not know", "IndentWidth: wide\n", "does not take .clang-format"),
        ]
        with open(os.path.join(self.root, ".clang-format")) as f:
            good = f.read()
        for why, line, message in cases:
            with self.subTest(why):
                with open(os.path.join(self.root, ".clang-format"), "w") as f:
                    f.write(good + line)
                r = self.format("--check")
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(message, r.stderr)
        with open(os.path.join(self.root, ".clang-format"), "w") as f:
            f.write(good)
        os.remove(os.path.join(self.root, "platform", "Good.cpp"))
        run("git", "rm", "-q", "--cached", "platform/Good.cpp", cwd=self.root)
        r = self.format("--check")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("git lists no C++ file", r.stderr)

    def test_another_clang_format_version_is_refused(self):
        self.put("platform/Good.cpp", LAID_OUT)
        fake = os.path.join(self.root, "clang-format-other")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\necho 'Debian clang-format version 19.1.7 (3)'\n")
        os.chmod(fake, 0o755)
        r = subprocess.run([os.path.join(self.root, "tools", "format"), "--check"], cwd=self.root,
                           capture_output=True, text=True, timeout=120, env=dict(os.environ, CLANG_FORMAT=fake))
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("is version 19", r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
