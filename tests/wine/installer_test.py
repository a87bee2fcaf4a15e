#!/usr/bin/env python3
"""The Windows installer under Wine, run silently as a roll-out script
would: the programs where the user chose, what Windows is told (the
uninstall key, the Start-menu entry), the PATH changed only on request and
given back exactly, an earlier installation replaced, and a removal refused
while one of the programs runs, with an exit code that whoever started it
waits for.

Usage: installer_test.py SETUP CLI WINDOW VERSION [TEST...]
CLI and WINDOW are the programs the installer must carry; WINEPREFIX names
the run's prefix (tests/wine/prefix.sh)."""
import argparse
import contextlib
import filecmp
import glob
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from winetools import ENV, PREFIX, reg_add, reg_delete, reg_values, unix_path, unquoted, wine, z_path  # noqa: E402

_args = argparse.ArgumentParser()
_args.add_argument("setup")
_args.add_argument("cli")
_args.add_argument("window")
_args.add_argument("version")
_args.add_argument("tests", nargs="*")
ARGS = _args.parse_args()
PROGRAMS = {"veloxa-cli.exe": ARGS.cli, "veloxa.exe": ARGS.window}

UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Veloxa"
ENVIRONMENT_KEY = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
DEFAULT_DIR = r"C:\Program Files\Veloxa"
SHORTCUT = unix_path(r"C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Veloxa.lnk")


def machine_path():
    return reg_values(ENVIRONMENT_KEY)["PATH"]


def set_machine_path(value):
    reg_add(ENVIRONMENT_KEY, "PATH", value, "REG_EXPAND_SZ")


def install(*options, folder=None):
    """The installer run silently; /D= comes last, as NSIS wants it."""
    return wine(ARGS.setup, "/S", *options, *(unquoted("/D=" + folder) if folder else []))


def registered(name):
    """A command line of the uninstall key: its quoted program and the rest."""
    m = re.fullmatch(r'"([^"]+)"(?: (.*))?', reg_values(UNINSTALL_KEY)[name])
    assert m, name
    return m.group(1), m.group(2) or ""


def quiet_uninstall():
    """The registered quiet removal, run as written (_?= unquoted, as it stands)."""
    program, rest = registered("QuietUninstallString")
    return wine(program, *(unquoted(rest) if rest else []))


def uninstall():
    """The registered uninstaller, run silently to its end from a copy outside
    the folder, as the installer runs an earlier installation's: so it removes
    the folder, itself included (_?=)."""
    key = reg_values(UNINSTALL_KEY)
    program = registered("UninstallString")[0]
    with tempfile.TemporaryDirectory() as d:
        copy = os.path.join(d, "uninstall.exe")
        shutil.copy(unix_path(program), copy)
        return wine(z_path(copy), "/S", *unquoted("_?=" + key["InstallLocation"]))


def copies_in_temp(program):
    """The files in the prefix's temporary folders that hold the same bytes as
    PROGRAM (read before it went)."""
    folders = [os.path.join(PREFIX, "drive_c", "windows", "temp"),
               *glob.glob(os.path.join(PREFIX, "drive_c", "users", "*", "Temp")),
               *glob.glob(os.path.join(PREFIX, "drive_c", "users", "*", "AppData", "Local", "Temp"))]
    found = []
    for folder in folders:
        for where, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(where, name)
                with contextlib.suppress(OSError), open(path, "rb") as f:
                    if os.path.getsize(path) == len(program) and f.read() == program:
                        found.append(path)
    return found


def shortcut(path):
    """Target and working folder of a shell link (the .lnk format)."""
    with open(path, "rb") as f:
        data = f.read()
    flags = struct.unpack_from("<I", data, 0x14)[0]
    at = 0x4C
    if flags & 0x01:  # an item list first
        at += 2 + struct.unpack_from("<H", data, at)[0]
    target = None
    if flags & 0x02:  # where the target is
        size, header, where, _, local, _, suffix = struct.unpack_from("<7I", data, at)
        if where & 1:
            if header >= 0x24:
                local, suffix = struct.unpack_from("<2I", data, at + 0x1C)
                text = lambda o: data[at + o:].decode("utf-16-le").split("\0")[0]  # noqa: E731
            else:
                text = lambda o: data[at + o:data.index(b"\0", at + o)].decode("cp1252")  # noqa: E731
            target = text(local) + text(suffix)
        at += size
    strings = {}
    wide = flags & 0x80
    for bit in (0x04, 0x08, 0x10, 0x20, 0x40):  # name, relative path, working folder, arguments, icon
        if flags & bit:
            count = struct.unpack_from("<H", data, at)[0]
            at += 2
            n = count * (2 if wide else 1)
            # Wine counts the string's terminator too.
            strings[bit] = data[at:at + n].decode("utf-16-le" if wide else "cp1252").rstrip("\0")
            at += n
    return target, strings.get(0x10)


class InstallerTest(unittest.TestCase):
    def setUp(self):
        self.original_path = machine_path()
        self.addCleanup(self.restore)

    def restore(self):
        # A failed test leaves no installation for the next one.
        if reg_values(UNINSTALL_KEY) is not None:
            uninstall()
        reg_delete(UNINSTALL_KEY)
        set_machine_path(self.original_path)

    def assertInstalled(self, folder, path_entry=None):
        for name, built in PROGRAMS.items():
            self.assertTrue(filecmp.cmp(built, unix_path(folder + "\\" + name), shallow=False), name)
        uninstaller = folder + r"\uninstall.exe"
        sizes = sum(os.path.getsize(unix_path(folder + "\\" + n)) for n in [*PROGRAMS, "uninstall.exe"])
        expected = {
            "DisplayName": "Veloxa",
            "DisplayVersion": ARGS.version,
            "DisplayIcon": folder + r"\veloxa.exe",
            "Publisher": "Veloxa",
            "InstallLocation": folder,
            "UninstallString": '"%s" _?=%s' % (uninstaller, folder),
            "QuietUninstallString": '"%s" /S _?=%s' % (uninstaller, folder),
            "NoModify": 1,
            "NoRepair": 1,
            "EstimatedSize": (sizes + 1023) // 1024,
        }
        if path_entry:
            expected["PathEntry"] = path_entry
        self.assertEqual(reg_values(UNINSTALL_KEY), expected)
        target, working = shortcut(SHORTCUT)
        self.assertEqual((target.lower(), working.lower()), ((folder + r"\veloxa.exe").lower(), folder.lower()))
        # The installed program runs.
        r = wine(folder + r"\veloxa-cli.exe", "--version")
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "veloxa-cli " + ARGS.version), r.stderr)

    def assertRemoved(self, folder, left=()):
        """Removed, but for the files LEFT in the folder."""
        if left:
            self.assertEqual(sorted(os.listdir(unix_path(folder))), sorted(left))
        else:
            self.assertFalse(os.path.exists(unix_path(folder)), os.listdir(unix_path(folder))
                             if os.path.exists(unix_path(folder)) else "")
        self.assertFalse(os.path.exists(SHORTCUT))
        self.assertIsNone(reg_values(UNINSTALL_KEY))

    def test_silent_installation_in_program_files_and_its_removal(self):
        r = install()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertInstalled(DEFAULT_DIR)
        self.assertEqual(machine_path(), self.original_path, "the PATH is changed only on request")
        r = uninstall()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRemoved(DEFAULT_DIR)
        self.assertEqual(machine_path(), self.original_path)

    def test_the_path_only_on_request_and_its_entry_alone_removed(self):
        # Longer than NSIS's own strings (1024 characters), with a name that
        # is not ASCII and an empty entry: all of it must come back unchanged.
        long_path = ";".join([self.original_path, r"C:\Messmittel\Prüfstand"] +
                             [r"C:\Tools\Vendor %02d\bin" % i for i in range(60)] + ["", r"C:\Last"])
        self.assertGreater(len(long_path), 1100)
        set_machine_path(long_path)
        folder = r"C:\Werkstätten\Veloxa ü"
        r = install("/PATH=yes", folder=folder)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertInstalled(folder, path_entry=folder)
        self.assertEqual(machine_path(), long_path + ";" + folder)
        self.assertFalse(os.path.exists(unix_path(DEFAULT_DIR)))
        # The same folder again, and an entry the user added after it: only
        # the installer's own entry goes.
        set_machine_path(machine_path() + ";" + folder + r";C:\Added later")
        r = uninstall()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRemoved(folder)
        self.assertEqual(machine_path(), long_path + ";" + folder + r";C:\Added later")

    def test_an_earlier_installation_is_removed_first(self):
        old = r"C:\Veloxa alt"
        self.assertEqual(install("/PATH=yes", folder=old).returncode, 0)
        # A new command prompt finds the program by name. (Wine builds a
        # process's PATH of only the first 1012 characters of the value, and
        # stops at an empty entry: here the value is short.)
        r = wine("cmd", "/c", "veloxa-cli --version", cwd=tempfile.gettempdir())
        self.assertEqual(r.stdout.strip(), "veloxa-cli " + ARGS.version, r.stderr)
        r = install(folder=DEFAULT_DIR)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.exists(unix_path(old)))
        self.assertInstalled(DEFAULT_DIR)
        self.assertEqual(machine_path(), self.original_path, "the earlier installation's entry went with it")
        self.assertEqual(uninstall().returncode, 0)
        self.assertRemoved(DEFAULT_DIR)

    def start_installed_program(self, stack):
        """The installed command line, waiting on a port that never answers
        until STACK ends it."""
        master, slave = pty.openpty()
        stack.callback(os.close, master)
        link = os.path.join(PREFIX, "dosdevices", "com229")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.ttyname(slave), link)
        stack.callback(os.remove, link)
        home = tempfile.mkdtemp(prefix="veloxa-installer-")
        stack.callback(shutil.rmtree, home, True)
        # It must outlive the refused removal: the longest wait it takes; the test ends it.
        proc = subprocess.Popen(["wine", DEFAULT_DIR + r"\veloxa-cli.exe", "--port", "229", "--timeout", "1000000",
                                 "info"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=dict(ENV, VELOXA_HOME=home))
        stack.callback(proc.wait, 30)
        stack.callback(proc.kill)
        stack.callback(os.close, slave)
        # The time-out only ends a test whose program never started.
        self.assertTrue(select.select([master], [], [], 60)[0] and os.read(master, 64),
                        "the program asks the unit: it is running")
        return proc

    def test_a_running_program_stops_the_removal(self):
        # Started from a copy outside the folder, as the installer removes an
        # earlier installation, or as Windows starts it (the registered quiet
        # removal, in place): refused while the program runs, done once it has
        # ended, and the caller waits for either and gets its exit code. In
        # place the uninstaller cannot delete itself; no copy of it is left in
        # the temporary folders.
        for name, remove, left in (("from a copy", uninstall, ()),
                                   ("registered quiet removal", quiet_uninstall, ("uninstall.exe",))):
            with self.subTest(name), contextlib.ExitStack() as stack:
                # Each case leaves nothing for the next, the uninstaller that stays either.
                stack.callback(shutil.rmtree, unix_path(DEFAULT_DIR), True)
                stack.callback(self.restore)
                self.assertEqual(install("/PATH=yes").returncode, 0)
                with open(unix_path(DEFAULT_DIR + r"\uninstall.exe"), "rb") as f:
                    uninstaller = f.read()
                proc = self.start_installed_program(stack)
                r = remove()
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertInstalled(DEFAULT_DIR, path_entry=DEFAULT_DIR)
                proc.kill()
                proc.wait(30)
                r = remove()
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertRemoved(DEFAULT_DIR, left)
                self.assertEqual(machine_path(), self.original_path)
                self.assertEqual(copies_in_temp(uninstaller), [])

    def test_a_wrong_option_installs_nothing(self):
        r = install("/PATH=maybe")
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIsNone(reg_values(UNINSTALL_KEY))
        self.assertFalse(os.path.exists(unix_path(DEFAULT_DIR)))


if __name__ == "__main__":
    for program in (ARGS.setup, *PROGRAMS.values()):
        if not os.path.isfile(program):
            sys.exit("%s is missing: ./run windows builds it" % program)
    unittest.main(argv=[sys.argv[0], "-v", *ARGS.tests])
