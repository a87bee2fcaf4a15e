#!/usr/bin/env python3
"""The Windows operator window, veloxa.exe, under Wine on a virtual X server,
driven as an operator drives it: xdotool moves the mouse, clicks and presses
keys, against Linux virtual units mapped to COM ports of the prefix. The
window tells what it shows with --log-status; --shots keeps pictures.

One Wine prefix, one server and one virtual desktop for the suite: the tests
share the screen and the keyboard, so they run one after another.

Usage: gui_test.py --window EXE --cli EXE --sim SIM --pack PACK
                   --linux-cli CLI --linux-window WINDOW --source DIR
                   --prefix DIR [--screens DIR] [TEST...]"""
import argparse
import glob
import hashlib
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib

# The command line's values; set by main(), or by a bench that uses the suite.
ARGS = None
DESKTOP = "veloxa"
FIRST_COM = 11
COMS = range(FIRST_COM, FIRST_COM + 12)

# A unit with a correct info block: serial number, time and version mark.
UNIT_PROFILE = "base=avr-m328\n" + "".join(
    "info.%d=%s\n" % (30 + i, v) for i, v in enumerate(
        ["0x61", 11, 12, 17, "0x40", "0x8F", "0x2E", "0x5A", "0x12", 5, 30, 15, 10, 11, 12, 17]))

ENV = dict(os.environ, WINEDEBUG="-all", LC_ALL="C.UTF-8",
           WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")


def example():
    return os.path.join(ARGS.source, "examples", "261201a_demo_ign.hex")


def z_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run(*args, timeout=120):
    """A program run to its end. Its output goes through a file: Wine's
    server and services outlive the programs that start them and would hold
    a pipe open."""
    with tempfile.TemporaryFile("w+") as out:
        r = subprocess.run(list(args), env=ENV, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                           timeout=timeout)
        out.seek(0)
        text = out.read()
    if r.returncode != 0:
        raise RuntimeError("%s: exit %d\n%s" % (" ".join(args), r.returncode, text))
    return text


class Suite:
    """The X server, the prefix with Wine's own fonts, its server and the
    virtual desktop every window of the suite opens on."""

    xvfb = desktop = None

    @classmethod
    def start(cls):
        ENV["WINEPREFIX"] = ARGS.prefix
        read, write = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                                     "-nolisten", "tcp"], pass_fds=[write],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            ENV["DISPLAY"] = ":" + f.readline().strip()
        shutil.rmtree(ARGS.prefix, ignore_errors=True)
        os.makedirs(ARGS.prefix)
        run("wineserver", "-p")
        run("wineboot", "-i", timeout=300)
        # Debian's 64-bit Wine does not load its own fonts into a new prefix.
        fonts = os.path.join(ARGS.prefix, "drive_c", "windows", "Fonts")
        for name in ("tahoma.ttf", "tahomabd.ttf", "marlett.ttf"):
            shutil.copy(os.path.join("/usr/share/wine/fonts", name), fonts)
        # Every program opens on the suite's desktop: without a window
        # manager a closing top-level window would block for seconds. The
        # ports are announced once; each test links its units to them.
        cls.registry([r"[HKEY_CURRENT_USER\Software\Wine\Explorer]", '"Desktop"="%s"' % DESKTOP, "",
                      r"[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]", '"%s"="1100x800"' % DESKTOP])
        # A new prefix's services settle only once its server starts again:
        # before that, every program waits ten seconds for RpcSs.
        run("wineserver", "-k")
        run("wineserver", "-p")
        # HKLM\HARDWARE lives only as long as the server: announced after the
        # restart, and with names of their own, which Wine's mount manager
        # leaves alone when it lists its ports again.
        cls.registry([r"[HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM]",
                      *[r'"\\Device\\VeloxaSim%d"="COM%d"' % (n, n) for n in COMS]])
        cls.desktop = subprocess.Popen(["wine", "explorer", "/desktop=%s,1100x800" % DESKTOP], env=ENV,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        run("xdotool", "search", "--sync", "--name", "^%s - Wine desktop$" % DESKTOP, timeout=60)

    @staticmethod
    def registry(lines):
        path = os.path.join(ARGS.prefix, "suite.reg")
        with open(path, "w", encoding="utf-16") as f:
            f.write("\r\n".join(["Windows Registry Editor Version 5.00", "", *lines]) + "\r\n")
        run("wine", "regedit", "/S", z_path(path))

    @classmethod
    def stop(cls):
        if cls.desktop:
            subprocess.run(["wineserver", "-k"], env=ENV, timeout=60)
            cls.desktop.wait(30)
        if cls.xvfb:
            cls.xvfb.terminate()
            cls.xvfb.wait(30)
        shutil.rmtree(ARGS.prefix, ignore_errors=True)


class Sim:
    """A virtual unit, linked as COM `com` of the prefix."""

    def __init__(self, home, com, profile, *args):
        path = os.path.join(home, "unit%d.profile" % com)
        with open(path, "w") as f:
            f.write(profile)
        self.proc = subprocess.Popen([ARGS.sim, "--profile-file", path, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        device = self.proc.stdout.readline().strip()
        assert device.startswith("/dev/"), device
        link = os.path.join(ARGS.prefix, "dosdevices", "com%d" % com)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(device, link)

    def stop(self):
        """The unit program ends as asked; with --state it leaves its memory there."""
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()

    def pull(self):
        """The adapter leaves the PC: its terminal hangs up."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)
        self.proc.stdout.close()


class Window:
    """A running veloxa.exe and what it logged."""

    def __init__(self, exe, home, *args):
        # No home: the program's own places, %APPDATA%\\Veloxa and the Windows directory.
        env = dict(ENV, VELOXA_HOME=z_path(home)) if home else {k: v for k, v in ENV.items() if k != "VELOXA_HOME"}
        self.proc = subprocess.Popen(["wine", exe, "--log-status", *args], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = []
        self.ended = False
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.changed:
                self.lines.append(raw.decode(errors="replace").rstrip("\r\n"))
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def wait_for(self, pattern, after=0, timeout=120):
        """The first logged line from index `after` on that matches; fails
        the test when the window ends first. The time-out only ends a hang."""
        found = []

        def seen():
            for i in range(after, len(self.lines)):
                if re.search(pattern, self.lines[i]):
                    found.append(i)
                    return True
            return self.ended

        with self.changed:
            self.changed.wait_for(seen, timeout)
            if not found:
                raise AssertionError("no line like %r in:\n%s" % (pattern, "\n".join(self.lines)))
            return found[0], self.lines[found[0]]

    def log(self):
        with self.changed:
            return list(self.lines)

    def placed(self):
        """Where the client area stands on the desktop, and its size."""
        _, line = self.wait_for(r"^window: ")
        m = re.search(r"^window: (-?\d+) (-?\d+) \d+ \d+ client (-?\d+) (-?\d+) (\d+) (\d+)$", line)
        outer = (int(m.group(1)), int(m.group(2)))
        self.origin = (int(m.group(3)), int(m.group(4)))
        # Where the client area starts in a picture of the whole window.
        self.frame = (self.origin[0] - outer[0], self.origin[1] - outer[1])
        return int(m.group(5)), int(m.group(6))

    def click(self, x, y):
        """A click at client coordinates, as the operator's mouse does it."""
        run("xdotool", "mousemove", "--sync", str(self.origin[0] + x), str(self.origin[1] + y), "click", "1")

    def keys(self, *names):
        run("xdotool", "key", "--clearmodifiers", *names)

    def wait_end(self, timeout=60):
        code = self.proc.wait(timeout)
        self.reader.join(timeout)
        return code

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.reader.join(10)


def controls(lines, after=0):
    """--log-controls: name -> (kind, frame rect, shown, actual rect, shown),
    the last of each name from line `after` on."""
    found = {}
    for line in lines[after:]:
        m = re.match(r"^control: (\w+) (\w+) frame (-?\d+) (-?\d+) (\d+) (\d+) ([01]) "
                     r"actual (-?\d+) (-?\d+) (\d+) (\d+) ([01])$", line)
        if m:
            g = m.groups()
            found[g[0]] = (g[1], tuple(map(int, g[2:6])), g[6] == "1", tuple(map(int, g[7:11])), g[11] == "1")
    return found


# Kinds the views size by their own fonts' measure: the rest stand alike in both.
MEASURED = {"label", "caption", "text", "status", "check"}


def centre(left, top, width, height):
    return left + width // 2, top + height // 2


# The designed places of the controls the tests press.
CONNECT = centre(8, 71, 106, 25)
UPLOAD = centre(120, 37, 145, 25)
SPECIAL = centre(616, 72, 159, 17)
UPDATER_UPLOAD = centre(170, 13, 600, 25)
EMPTY = (700, 125)  # the window's own face, right of the result line


def red_pixels(png_path, box):
    """Pure red pixels of a PNG as this window saves it (8-bit RGB, no
    filter) inside box = (left, top, right, bottom)."""
    with open(png_path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, width = 8, b"", 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 2)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = 1 + 3 * width
    count = 0
    left, top, right, bottom = box
    for y in range(top, bottom):
        row = raw[y * stride + 1:(y + 1) * stride]
        for x in range(left, right):
            if row[3 * x:3 * x + 3] == b"\xff\x00\x00":
                count += 1
    return count


def package_of(updater):
    """An updater's package from its marker on, with the moments of its
    making blanked: the times of its folder entry (the first record), of its
    seal and of the mark entry "<mark>_TKZ.exe", and the seal's digest,
    which covers those times. The digest is checked here first, with
    hashlib. The rest is the firmware's."""
    with open(updater, "rb") as f:
        data = f.read()
    package = bytearray(data[data.rindex(b"##KAVEX_HEADER##"):])
    mark = package.index(b"_TKZ.exe\x00")
    while package[mark - 1] != 0:
        mark -= 1
    # After the 32-byte marker, records of 79 bytes: name[53], offset, size,
    # stored size, then the time at 65. The seal is the first entry: a
    # 16-byte tag, then the SHA-256 of the block after the marker taken with
    # the digest's own bytes as zero.
    seal = 32 + 79
    assert package[seal:seal + 15] == b"package.sha256\x00", package[seal:seal + 15]
    digest = 32 + int.from_bytes(package[seal + 53:seal + 57], "little") + 16
    block = bytearray(package[32:])
    block[digest - 32:digest] = bytes(32)
    assert hashlib.sha256(block).digest() == package[digest:digest + 32], "the seal does not match"
    package[digest:digest + 32] = bytes(32)
    for record in (32, seal, mark):
        package[record + 65:record + 73] = bytes(8)
    return bytes(package)


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="veloxa-gui-")
        self.home = os.path.join(self.work, "home")
        self.fw = os.path.join(self.work, "fw")
        os.makedirs(self.home)
        os.makedirs(self.fw)
        self.firmware = os.path.join(self.fw, "261201a_demo_ign.hex")
        shutil.copy(example(), self.firmware)
        self.sims, self.windows = [], []

    def tearDown(self):
        for w in self.windows:
            w.close()
            self.logs.append(w.log())
        for s in self.sims:
            s.pull()
        shutil.rmtree(self.work, ignore_errors=True)

    def run(self, result=None):
        """A failed test prints what its windows logged."""
        result = result or self.defaultTestResult()
        before = len(result.failures) + len(result.errors)
        self.logs = []
        super().run(result)
        if len(result.failures) + len(result.errors) > before:
            for log in self.logs:
                sys.stderr.write("---- window log\n" + "\n".join(log) + "\n")
        return result

    def sim(self, com, profile=UNIT_PROFILE, *args):
        s = Sim(self.work, com, profile, *args)
        self.sims.append(s)
        return s

    def settings(self, com, file="", name="Veloxa_v2.0.ini"):
        # Windows paths with forward slashes: the settings file escapes backslashes.
        with open(os.path.join(self.home, name), "w") as f:
            f.write("[BOOTLOADER]\nComPort=%d\nDir=%s\n" % (com, z_path(file).replace("\\", "/") if file else ""))

    def window(self, exe, *args):
        w = Window(exe, self.home, *args)
        self.windows.append(w)
        return w

    def shots(self, name):
        """The folder for a course's pictures (the screens folder when given)."""
        folder = os.path.join(ARGS.screens or self.work, name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        return folder

    def close_by_operator(self, w, asks):
        """Alt+F4; while connected the window asks, and Enter answers No
        and keeps it open; Y then closes it."""
        w.click(*EMPTY)
        before = len(w.log())
        w.keys("alt+F4")
        if not asks:
            self.assertEqual(w.wait_end(), 0)
            return
        w.wait_for(r"^box: ", after=before)
        w.keys("Return")
        w.wait_for(r"^answer: No$", after=before)
        self.assertIsNone(w.proc.poll(), "the window stays after No")
        before = len(w.log())
        w.keys("alt+F4")
        w.wait_for(r"^box: ", after=before)
        w.keys("y")
        w.wait_for(r"^answer: Yes$", after=before)
        self.assertEqual(w.wait_end(), 0)

    def assert_in_frame(self, found):
        """Every control stands where the form's frame puts it, shown or hidden as it says."""
        self.assertEqual(len(found), 61, "every control was logged")
        for name, (kind, frame, shown, actual, actually_shown) in found.items():
            self.assertEqual(actually_shown, shown, name)
            if shown:
                self.assertEqual(actual, frame, name)

    def qt_controls(self, program):
        """The Qt window's --log-controls on the same settings, drawn off screen."""
        env = dict(os.environ, VELOXA_HOME=self.home, QT_QPA_PLATFORM="offscreen")
        png = os.path.join(self.work, "qt.png")
        out = subprocess.run([program, "--log-controls", "--screenshot", png, "--ticks", "3"], env=env,
                             capture_output=True, text=True, timeout=60, check=True).stdout
        return controls(out.splitlines())

    def updater_from(self, cli, window_program, folder):
        """A special updater of the example firmware, built by a command line."""
        fw = os.path.join(folder, os.path.basename(self.firmware))
        os.makedirs(folder, exist_ok=True)
        if fw != self.firmware:
            shutil.copy(self.firmware, fw)
        if cli.endswith(".exe"):
            run("wine", cli, "build-updater", z_path(fw), "--exe", z_path(window_program))
        else:
            run(cli, "build-updater", fw, "--exe", window_program)
        return fw[:-4] + "_uploader.exe"

    # ---- the tests ----

    def test_each_mode_starts_with_its_layout(self):
        self.settings(FIRST_COM)
        self.settings(FIRST_COM, name="Veloxa_v2.0_included.ini")
        updater = self.updater_from(ARGS.cli, ARGS.window, self.fw)
        tester = os.path.join(self.work, "tester.exe")
        shutil.copy(ARGS.window, tester)
        run(ARGS.pack, tester, "test2.tst")
        # The Qt window with the same packages, to stand beside it.
        qt_updater = self.updater_from(ARGS.linux_cli, ARGS.linux_window, os.path.join(self.work, "qt-upd"))
        qt_tester = os.path.join(self.work, "qt-tester")
        shutil.copy(ARGS.linux_window, qt_tester)
        run(ARGS.pack, qt_tester, "test2.tst")
        screens = self.shots("modes")
        for mode, exe, qt, size, caption in [
                ("normal", ARGS.window, ARGS.linux_window, (862, 141), r"^caption: Veloxa 2\.0 REV"),
                ("updater", updater, qt_updater, (800, 280), r"^caption: .*\(included: 261201a_demo_ign\.hex\)$"),
                ("tester", tester, qt_tester, (800, 260), r"^caption: Veloxa FUSE TESTER ")]:
            with self.subTest(mode=mode):
                png = os.path.join(screens, mode + ".png")
                w = self.window(z_path(exe), "--log-controls", "--screenshot", z_path(png), "--ticks", "10")
                w.wait_for(caption)
                self.assertEqual(w.placed(), size)
                self.assertEqual(w.wait_end(), 0)
                # Both views realise one form: where fonts play no part they stand alike.
                ours, theirs = controls(w.log()), self.qt_controls(qt)
                self.assert_in_frame(ours)
                self.assert_in_frame(theirs)
                for name, (kind, frame, shown, _, _) in ours.items():
                    self.assertEqual(shown, theirs[name][2], name)
                    if kind not in MEASURED and shown:
                        self.assertEqual(frame, theirs[name][1], name)
                with open(png, "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_at_150_percent_the_layout_stays_whole(self):
        """The window declares itself DPI-unaware: Windows stretches it as a
        whole. Wine does not stretch; it must still lay it out as designed,
        with its larger caption and check boxes around it."""
        self.settings(FIRST_COM + 5, self.firmware)
        png = os.path.join(self.shots("dpi-150"), "normal.png")
        Suite.registry([r"[HKEY_CURRENT_USER\Control Panel\Desktop]", '"LogPixels"=dword:00000090'])
        try:
            w = self.window(z_path(ARGS.window), "--screenshot", z_path(png), "--ticks", "10")
            self.assertEqual(w.placed(), (862, 141))
            self.assertGreater(w.frame[1], 22, "the caption grows with the system's scale")
            self.assertEqual(w.wait_end(), 0)
        finally:
            Suite.registry([r"[HKEY_CURRENT_USER\Control Panel\Desktop]", '"LogPixels"=dword:00000060'])

    def test_unfolding_keeps_the_window_on_its_monitor(self):
        com = FIRST_COM + 7
        self.sim(com)
        self.settings(com, self.firmware)
        with open(os.path.join(self.home, "Veloxa_v2.0.ini"), "a") as f:
            f.write("Left=150\nTop=700\n")  # saved low on the 1100x800 desktop
        w = self.window(z_path(ARGS.window), "--log-controls")
        w.placed()
        w.click(*CONNECT)
        # The unit's groups unfold: the taller window moves up to stay whole.
        at, line = w.wait_for(r"^window: .* client \d+ \d+ 862 429$")
        end, _ = w.wait_for(r"^control: EditEEto ", after=at)
        self.assert_in_frame(controls(w.log()[:end + 1], at))
        left, top, width, height = map(int, line.split()[1:5])
        self.assertEqual(left, 150)
        self.assertLessEqual(top + height, 800)
        self.assertGreaterEqual(top, 0)
        self.close_by_operator(w, asks=True)

    def test_a_dropped_firmware_file_is_chosen(self):
        self.settings(FIRST_COM + 6)
        dropped = os.path.join(self.fw, "171002a_demo_ign.hex")
        shutil.copy(example(), dropped)
        w = self.window(z_path(ARGS.window), "--drop", z_path(dropped))
        w.placed()
        w.wait_for(r"^file: .*171002a_demo_ign\.hex$")
        self.close_by_operator(w, asks=False)

    def test_a_dropped_file_that_is_no_firmware_is_refused_visibly(self):
        self.settings(FIRST_COM + 6, self.firmware)
        notes = os.path.join(self.fw, "notes.txt")
        with open(notes, "w") as f:
            f.write("x")
        w = self.window(z_path(ARGS.window), "--drop", z_path(notes))
        w.placed()
        w.wait_for(r"^status: Not a firmware file: drop a \.hex, \.mot, \.s19, \.s28, \.s37 or \.srec file$")
        self.assertFalse([l for l in w.log() if l.startswith("file: ") and "notes.txt" in l])
        self.close_by_operator(w, asks=False)

    def test_connect_paced_upload_and_close(self):
        com = FIRST_COM + 1
        self.sim(com, UNIT_PROFILE, "--pace")
        self.settings(com, self.firmware)
        w = self.window(z_path(ARGS.window), "--shots", z_path(self.shots("normal-course")))
        self.assertEqual(w.placed(), (862, 141))
        w.click(*CONNECT)
        w.wait_for(r"^status: Ignition connected")
        start, _ = w.wait_for(r"^status: Ignition connected")
        w.click(*UPLOAD)
        end, _ = w.wait_for(r"^result: PASS .*This session: 1 passed, 0 failed", after=start)
        moves = [int(l.split()[1]) for l in w.log()[start:end] if l.startswith("progress: ")]
        self.assertGreaterEqual(len(set(moves)), 10, "the bars move as the upload goes")
        self.assertEqual(moves, sorted(moves))
        self.assertGreaterEqual(moves[-1], 90)
        self.assertIn("status: HEX succesfully uploaded", w.log())
        self.close_by_operator(w, asks=True)

    def test_unit_pulled_mid_upload_fails_in_red(self):
        com = FIRST_COM + 2
        unit = self.sim(com, UNIT_PROFILE, "--pace")
        self.settings(com, self.firmware)
        screens = self.shots("normal-pulled")
        w = self.window(z_path(ARGS.window), "--shots", z_path(screens))
        w.placed()
        w.click(*CONNECT)
        start, _ = w.wait_for(r"^status: Ignition connected")
        w.click(*UPLOAD)
        w.wait_for(r"^progress: [3-9]\d$", after=start)
        unit.pull()
        w.wait_for(r"^status: .*unit NOT programmed !", after=start)
        w.wait_for(r"^result: FAIL .*This session: 0 passed, 1 failed", after=start)
        shot = [n for n in sorted(os.listdir(screens)) if "not-programmed" in n]
        self.assertTrue(shot, os.listdir(screens))
        # The status line stands right of Connect, on red.
        fx, fy = w.frame
        self.assertGreater(red_pixels(os.path.join(screens, shot[0]), (fx + 120, fy + 69, fx + 600, fy + 93)), 500)
        self.close_by_operator(w, asks=False)

    def declined_upload(self, com, escape=False):
        """Connected with the mouse (the keyboard is on Connect then), F11 on
        another unit's file asks, and Enter answers the question: the window,
        and where its log stood at the connection and at the answer."""
        self.sim(com)
        # A file of another unit: uploading it overrides the hardware check.
        other = os.path.join(self.fw, "171212a_tci_m64.hex")
        shutil.copy(example(), other)
        self.settings(com, other)
        w = self.window(z_path(ARGS.window))
        w.placed()
        if escape:
            w.click(*EMPTY)
            w.keys("Escape")
        w.click(*CONNECT)
        start, _ = w.wait_for(r"^status: Ignition connected")
        if escape:
            self.assertIsNone(w.proc.poll(), "Escape closed nothing")
        w.keys("F11")  # the upload key
        w.wait_for(r"^box: Warning: .*\?", after=start)
        w.keys("Return")
        answered, _ = w.wait_for(r"^answer: ", after=start)
        self.assertEqual(w.log()[answered], "answer: No")
        return w, start, answered

    def test_escape_closes_nothing_and_enter_answers_no(self):
        w, start, _ = self.declined_upload(FIRST_COM + 3, escape=True)
        self.close_by_operator(w, asks=True)
        self.assertFalse([l for l in w.log()[start:] if "Uploading firmware" in l], "declined: nothing written")

    def test_after_a_question_enter_presses_the_control_that_had_the_keyboard(self):
        w, _, answered = self.declined_upload(FIRST_COM + 9)
        # Back on Connect, which reads Disconnect now: Enter drops the link.
        w.keys("Return")
        w.wait_for(r"^connect: Connect$", after=answered)
        self.close_by_operator(w, asks=False)

    def test_an_updater_uploads_on_enter_at_start(self):
        com = FIRST_COM + 10
        self.sim(com, UNIT_PROFILE)
        self.settings(com, name="Veloxa_v2.0_included.ini")
        updater = self.updater_from(ARGS.linux_cli, ARGS.linux_window, os.path.join(self.work, "upd"))
        # The Windows program carrying the Linux-built package: the package is the same.
        windows = os.path.join(self.work, "upd", "windows_uploader.exe")
        with open(ARGS.window, "rb") as f, open(updater, "rb") as u:
            program, package = f.read(), u.read()
        marker = package.rindex(b"##KAVEX_HEADER##")
        with open(windows, "wb") as f:
            f.write(program + bytes(-len(program) % 256) + package[marker:])
        u = self.window(z_path(windows))
        u.placed()
        u.keys("Return")
        u.wait_for(r"^result: PASS .*This session: 1 passed, 0 failed")
        self.close_by_operator(u, asks=False)

    def test_the_settings_an_older_installation_left_in_the_windows_directory_are_read_once(self):
        com = FIRST_COM + 11
        self.sim(com)
        old = os.path.join(ARGS.prefix, "drive_c", "windows", "Veloxa_v2.0.ini")
        kept = "[BOOTLOADER]\r\nComPort=%d\r\nDir=%s\r\n" % (com, z_path(self.firmware).replace("\\", "/"))
        with open(old, "w", newline="") as f:
            f.write(kept)
        own = glob.glob(os.path.join(ARGS.prefix, "drive_c", "users", "*", "AppData", "Roaming", "Veloxa"))
        for folder in own:
            shutil.rmtree(folder)
        try:
            w = Window(z_path(ARGS.window), None)
            self.windows.append(w)
            w.placed()
            w.wait_for(r"^file: .*261201a_demo_ign\.hex$")
            w.click(*CONNECT)
            w.wait_for(r"^status: Ignition connected")
            w.click(*CONNECT)
            w.wait_for(r"^connect: Connect$")
            self.close_by_operator(w, asks=False)
            saved = glob.glob(os.path.join(ARGS.prefix, "drive_c", "users", "*", "AppData", "Roaming", "Veloxa",
                                           "Veloxa_v2.0.ini"))
            self.assertEqual(len(saved), 1, "saved in the window's own folder")
            with open(saved[0]) as f:
                text = f.read()
            self.assertIn("ComPort=%d" % com, text)
            self.assertIn("261201a_demo_ign.hex", text)
            with open(old, newline="") as f:
                self.assertEqual(f.read(), kept, "the Windows directory is never written")
            # Its own settings from now on: the old file is not read again.
            with open(saved[0], "w") as f:
                f.write("[BOOTLOADER]\nComPort=%d\nDir=\n" % com)
            again = Window(z_path(ARGS.window), None)
            self.windows.append(again)
            again.placed()
            self.close_by_operator(again, asks=False)
            self.assertFalse([l for l in again.log() if l.startswith("file: ") and l != "file: "], again.log())
        finally:
            os.remove(old)
            for folder in glob.glob(os.path.join(ARGS.prefix, "drive_c", "users", "*", "AppData", "Roaming", "Veloxa")):
                shutil.rmtree(folder)

    def test_a_damaged_updater_never_programs_a_unit(self):
        """Cut, miscounted, misplaced or changed in one byte, an updater says
        it is corrupted and leaves the unit alone, even where the full tool's
        settings name another firmware; the intact one then programs it."""
        com = FIRST_COM + 8
        # What a unit's memory is when nothing touched it.
        fresh = os.path.join(self.work, "fresh.state")
        self.sim(com, UNIT_PROFILE, "--state", fresh).stop()
        state = os.path.join(self.work, "unit.state")
        unit = self.sim(com, UNIT_PROFILE, "--state", state)
        other = os.path.join(self.fw, "261130a_demo_ign.hex")
        shutil.copy(example(), other)
        self.settings(com, other)
        self.settings(com, name="Veloxa_v2.0_included.ini")
        updater = self.updater_from(ARGS.cli, ARGS.window, self.fw)
        with open(updater, "rb") as f:
            data = f.read()
        m = data.rindex(b"##KAVEX_HEADER##")
        root, firmware = m + 32, m + 32 + 2 * 79

        def changed(at, value):
            b = bytearray(data)
            b[at:at + len(value)] = value
            return bytes(b)

        damaged = {
            "cut after the root record": data[:m + 111],
            "cut in the firmware": data[:-50],
            "root count one over": changed(root + 73, (0x8004).to_bytes(2, "little")),
            "root count one short": changed(root + 73, (0x8002).to_bytes(2, "little")),
            "firmware offset beyond the file": changed(firmware + 53, (0x7FFFFFF0).to_bytes(4, "little")),
            "version mark letter": changed(firmware + 6, b"b"),
            "marker byte": changed(m + 5, b"x"),
        }
        path = os.path.join(self.work, "261201a_demo_ign_uploader.exe")
        for what, program in damaged.items():
            with self.subTest(what):
                with open(path, "wb") as f:
                    f.write(program)
                w = self.window(z_path(path), "--upload", "--exit-when-idle", "--answer", "no")
                w.wait_for(r"^box: Error: Application is corrupted !!!$")
                self.assertEqual(w.wait_end(), 0)
                self.assertFalse([l for l in w.log() if l.startswith(("caption:", "status:"))], w.log())
        unit.stop()
        with open(state, "rb") as after, open(fresh, "rb") as untouched:
            self.assertEqual(after.read(), untouched.read(), "the unit was written")
        self.sim(com, UNIT_PROFILE, "--state", state)
        w = self.window(z_path(updater), "--upload", "--exit-when-idle")
        w.wait_for(r"^status: HEX succesfully uploaded")
        self.assertEqual(w.wait_end(), 0)

    def test_special_updater_built_in_the_window_programs_a_unit(self):
        com = FIRST_COM + 4
        self.sim(com, UNIT_PROFILE)
        self.settings(com, self.firmware)
        self.settings(com, name="Veloxa_v2.0_included.ini")
        w = self.window(z_path(ARGS.window), "--shots", z_path(self.shots("normal-updater")))
        w.placed()
        w.click(*SPECIAL)
        w.wait_for(r"^status: .*UPLOADER succesfully created")
        self.close_by_operator(w, asks=False)
        # The package is the same whichever system built it: from its
        # marker on (the programs before it differ in length and padding).
        updater = self.firmware[:-4] + "_uploader.exe"
        windows_built = os.path.join(self.work, "windows_uploader.exe")
        shutil.copy(updater, windows_built)
        linux = self.updater_from(ARGS.linux_cli, ARGS.linux_window, self.fw)
        packages = [package_of(path) for path in (windows_built, linux)]
        self.assertGreater(len(packages[0]), os.path.getsize(self.firmware) // 4)
        self.assertEqual(packages[0], packages[1])
        updater = windows_built

        u = self.window(z_path(updater), "--shots", z_path(self.shots("updater-course")))
        self.assertEqual(u.placed(), (800, 280))
        u.click(*UPDATER_UPLOAD)
        u.wait_for(r"^result: PASS .*This session: 1 passed, 0 failed")
        u.wait_for(r"^status: HEX succesfully uploaded")
        # An updater lets the unit go once it is programmed.
        self.close_by_operator(u, asks=False)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("window", "cli", "sim", "pack", "linux_cli", "linux_window", "source", "prefix"):
        parser.add_argument("--" + name.replace("_", "-"), required=True)
    parser.add_argument("--screens", default="")
    parser.add_argument("tests", nargs="*")
    ARGS = parser.parse_intermixed_args()
    Suite.start()
    try:
        argv = [sys.argv[0], *[t if "." in t else "WindowTest." + t for t in ARGS.tests]]
        program = unittest.main(argv=argv, exit=False, verbosity=2)
    finally:
        Suite.stop()
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
