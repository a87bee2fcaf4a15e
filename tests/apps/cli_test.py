#!/usr/bin/env python3
"""veloxa-cli against veloxa-sim, both as separate processes, as a production
line would run them. With VELOXA_WINE=1 (and WINEPREFIX set) the program is
the Windows veloxa-cli.exe, run under Wine: COM numbers are mapped to the
units' pseudo-terminals in the Wine prefix and file names become Z:\ paths.

Usage: cli_test.py CLI SIM SOURCE [--window PROGRAM] [TEST...]
Each test uses COM numbers of its own, so that tests can run side by side in
one Wine prefix."""
import argparse
import csv
import hashlib
import json
import os
import pty
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

_args = argparse.ArgumentParser()
_args.add_argument("cli")
_args.add_argument("sim")
_args.add_argument("source")
_args.add_argument("--window", default="")
_args.add_argument("tests", nargs="*")
ARGS = _args.parse_intermixed_args()
CLI, SIM, SOURCE, WINDOW = ARGS.cli, ARGS.sim, ARGS.source, ARGS.window
WINE = os.environ.get("VELOXA_WINE") == "1"
sys.path.insert(0, os.path.join(SOURCE, "tools"))
from hexfile import write_hex  # noqa: E402


TRACES = os.environ.get("VELOXA_TRACE_DIR", "")
traced = [0]
trace_prefix = ["trace"]  # the running test's name


def trace_path(n):
    return os.path.join(TRACES, "%s-%03d.txt" % (trace_prefix[0], n))


def program_args(args):
    """The command line that runs veloxa-cli with these arguments; with
    VELOXA_TRACE_DIR set, each run writes its byte trace there."""
    if TRACES and args and args[0] != "--help":
        traced[0] += 1
        args = ["--trace", trace_path(traced[0]), *args]
    if not WINE:
        return [CLI, *args]
    # Linux file names as the Windows program sees them.
    return ["wine", CLI, *[("Z:" + a.replace("/", "\\")) if a.startswith("/") else a for a in args]]


def wine_com(com, device):
    """Maps COM `com` of the Wine prefix to a device, at once."""
    link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "com%d" % com)
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(device, link)


def wait_until(done, timeout=60):
    """Polls `done` until it holds, for an event no stream announces; False
    when `timeout` passed first. The limit only ends a test that hangs."""
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)
    return True


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()
EXAMPLE = os.path.join(SOURCE, "examples", "261201a_demo_ign.hex")


class Sim:
    """A virtual unit registered as a COM number."""

    def __init__(self, home, com, *args):
        self.proc = subprocess.Popen([SIM, "--com", str(com), *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True,
                                     env=dict(os.environ, VELOXA_HOME=home))
        self.device = self.proc.stdout.readline().strip()
        assert self.device.startswith("/dev/"), self.device
        if WINE:
            wine_com(com, self.device)

    def signal(self, sig):
        """Power-cycles (SIGUSR1) or swaps (SIGUSR2) the unit, and returns
        once the unit on the line is the new one."""
        self.proc.send_signal(sig)
        done = {signal.SIGUSR1: "power-cycled", signal.SIGUSR2: "next unit"}[sig]
        line = self.proc.stdout.readline().strip()
        assert line == done, line

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class Output:
    """The merged output of a running veloxa-cli, collected as it comes (a
    question without its line end too), so that a test can wait for a text
    the program prints."""

    def __init__(self, proc):
        self.proc = proc
        self.chunks = []
        self.ended = False
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            data = os.read(fd, 4096)
            with self.changed:
                if not data:
                    self.ended = True
                else:
                    self.chunks.append(data)
                self.changed.notify_all()
            if not data:
                return

    def _text(self):
        return b"".join(self.chunks).decode(errors="replace")

    def wait_for(self, text, count=1, timeout=60):
        """True once `count` lines hold `text`; False when the output ended
        or `timeout` (which only ends a hanging test) passed first."""
        def seen():
            return sum(1 for l in self._text().split("\n") if text in l)
        with self.changed:
            self.changed.wait_for(lambda: seen() >= count or self.ended, timeout)
            return seen() >= count

    def text(self):
        with self.changed:
            return self._text()

    def finish(self, timeout=30):
        self.proc.wait(timeout)
        self.reader.join(timeout)
        self.proc.stdout.close()
        return self.text()

    def close(self):
        """Ends a program that a failed test left running."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.reader.join(10)
        self.proc.stdout.close()


class CliTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="veloxa-cli-")
        self.sims = []
        trace_prefix[0] = self._testMethodName
        self.first_trace = traced[0] + 1

    def failed(self):
        result = getattr(self._outcome, "result", None)
        problems = (result.failures + result.errors) if result else []
        return any(getattr(t, "test_case", t) is self for t, _ in problems)

    def tearDown(self):
        if TRACES and self.failed():
            # The line as the program saw it, for the runs of the failed test.
            for n in range(self.first_trace, traced[0] + 1):
                path = trace_path(n)
                if os.path.exists(path):
                    lines = read(path).splitlines()
                    print("\n==== %s (%d lines, last 120)" % (path, len(lines)))
                    print("\n".join(lines[-120:]))
                else:
                    # The trace is opened right after the arguments are read.
                    print("\n==== %s: not written: refused arguments, or the program never ran" % path)
        for s in self.sims:
            s.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def sim(self, com, *args):
        s = Sim(self.home, com, *args)
        self.sims.append(s)
        return s

    def cli(self, *args, timeout=120, cwd=None):
        return subprocess.run(program_args(args), capture_output=True, text=True, timeout=timeout, cwd=cwd,
                              stdin=subprocess.DEVNULL, env=dict(os.environ, VELOXA_HOME=self.home))

    def start(self, *args):
        """veloxa-cli running on, its output merged."""
        proc = subprocess.Popen(program_args(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                stdin=subprocess.DEVNULL, env=dict(os.environ, VELOXA_HOME=self.home))
        out = Output(proc)
        self.addCleanup(out.close)
        return proc, out

    def json_of(self, r):
        return json.loads(r.stdout)

    def firmware(self, name):
        path = os.path.join(self.home, name)
        shutil.copy(EXAMPLE, path)
        return path

    def profile(self, name, text):
        path = os.path.join(self.home, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_ports_info_upload_download_and_single_bytes(self):
        s = self.sim(5, "--profile", "avr-m328")
        if WINE:
            # The port as a driver announces it; Wine fills SERIALCOMM only when its services start.
            subprocess.run(["wine", "reg", "add", r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM", "/v", r"\Device\VeloxaSim5",
                            "/d", "COM5", "/f"], check=True, capture_output=True)
        r = self.cli("ports")
        self.assertEqual(r.returncode, 0)
        self.assertIn("COM5\t", r.stdout)

        r = self.cli("--port", "5", "--json", "info")
        self.assertEqual(r.returncode, 0, r.stderr)
        info = self.json_of(r)
        self.assertEqual(info["result"], "ok")
        self.assertEqual(info["fields"]["hwKey"], 0x1010)
        self.assertEqual(info["fields"]["infoState"], "---EMPTY---")
        self.assertIn("(Atmel) ATMega328", info["fields"]["processor"])
        # Nothing to read back yet: refused in the window's words, no file made.
        r = self.cli("--port", "5", "--json", "download", os.path.join(self.home, "empty"))
        self.assertEqual((r.returncode, self.json_of(r)["error"]), (3, "There is no valid HEX in unit"), r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.home, "empty.hex")))

        r = self.cli("--port", "5", "--json", "upload", EXAMPLE)
        self.assertEqual(r.returncode, 0, r.stderr)
        up = self.json_of(r)
        fields = up["units"][0]["fields"]
        self.assertEqual(fields["runMark"], 0xA5)
        self.assertEqual(fields["versionMark"], "261201a_")
        self.assertEqual(fields["boot"], "Go to run (stable HEX loaded)")
        self.assertNotEqual(fields["serial"], "none")

        out = os.path.join(self.home, "back")
        r = self.cli("--port", "5", "download", out)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("HEX succesfully stored", r.stdout)
        images = []
        for f in (EXAMPLE, out + ".hex"):
            b = os.path.join(self.home, "img.bin")
            subprocess.run(["srec_cat", f, "-intel", "-fill", "0xFF", "0", "0x2100", "-crop", "0", "0x2100",
                            "-o", b, "-binary"], check=True)
            images.append(read(b, "rb"))
        self.assertEqual(images[0], images[1])

        self.assertEqual(self.cli("--port", "5", "st", "0x60", "0x5a").returncode, 0)
        r = self.cli("--port", "5", "ld", "0x60")
        self.assertEqual(r.returncode, 0)
        self.assertIn("0x5a", r.stdout)

    def test_a_unit_that_answers_the_probe_late_is_connected_at_the_first_hello(self):
        # Each answer comes 6 ms late, after the connect probe's 4 ms read: as on
        # a loaded machine. After the first run the bootloader sends no beacons,
        # so the later runs find it with the probe.
        self.sim(29, "--profile", "avr-m328", "--latency", "6")
        for n in range(3):
            r = self.cli("--port", "29", "info")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("(Atmel) ATMega328", r.stdout)
            self.assertNotIn("stopped answering", r.stdout + r.stderr, "run %d" % n)

    def test_eeprom_round_trip(self):
        self.sim(6, "--profile", "avr-m128")
        data = bytes(range(0x40, 0x50))
        src = os.path.join(self.home, "in.bin")
        with open(src, "wb") as f:
            f.write(data)
        r = self.cli("--port", "6", "ee-write", "0x10", "0x1f", src)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        dst = os.path.join(self.home, "out")
        r = self.cli("--port", "6", "ee-read", "0x10", "0x1f", dst)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(read(dst + ".bin", "rb"), data)

    def test_exit_codes(self):
        self.assertEqual(self.cli().returncode, 2, "no command")
        self.assertEqual(self.cli("--port", "7", "upload").returncode, 2, "missing FILE")
        self.sim(7, "--profile", "avr-m328")
        r = self.cli("--port", "7", "upload", os.path.join(self.home, "missing.hex"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("Can't open file !", r.stdout)
        # A line where nobody answers.
        master, slave = pty.openpty()
        try:
            if WINE:
                wine_com(3, os.ttyname(slave))
                r = self.cli("--port", "3", "--timeout", "0.5", "--json", "info")
            else:
                r = self.cli("--device", os.ttyname(slave), "--timeout", "0.5", "--json", "info")
            self.assertEqual(r.returncode, 4)
            self.assertEqual(self.json_of(r)["result"], "no unit")
            self.assertIn("no unit answered within 0.5 s", r.stderr)
        finally:
            os.close(master)
            os.close(slave)
        r = self.cli("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("130", r.stdout)

    def test_refusals(self):
        self.sim(8, "--profile", "avr-m328")
        other = self.firmware("261201a_other_fw.hex")
        r = self.cli("--port", "8", "--json", "upload", other)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn("Name of HEX doesn't correspond HW Key !!!", r.stderr)
        self.assertIn("-> No", r.stderr)
        r = self.cli("--port", "8", "--yes", "upload", other)
        self.assertEqual(r.returncode, 0, r.stdout)

        unlocked = self.profile("unlocked.txt", "base=avr-m328\nfuse.1=0xFF\n")
        self.sim(9, "--profile-file", unlocked)
        r = self.cli("--port", "9", "--yes", "--json", "upload", EXAMPLE)
        self.assertEqual(r.returncode, 3)
        self.assertEqual(self.json_of(r)["units"][0]["error"], "Ignition NOT Locked, programming disabled !")

    def test_overlapping_records_with_other_data_need_yes(self):
        def record(kind, address, data):
            if kind == "S3":
                body = [len(data) + 5, *address.to_bytes(4, "big"), *data]
                return "S3" + "".join("%02X" % b for b in body) + "%02X" % (~sum(body) & 0xFF)
            body = [len(data), address >> 8, address & 0xFF, 0, *data]
            return ":" + "".join("%02X" % b for b in body) + "%02X" % (-sum(body) & 0xFF)

        example = read(EXAMPLE).splitlines()
        image = os.path.join(self.home, "example.bin")
        subprocess.run(["srec_cat", EXAMPLE, "-intel", "-o", image, "-binary"], check=True)
        data = read(image, "rb")
        first, third = data[0:16], bytearray(data[0x20:0x30])
        third[5] ^= 0xFF  # 0x000025
        srec = ["S1%02X%04X%s%02X" % (len(data[a:a + 16]) + 3, a, data[a:a + 16].hex().upper(),
                                      ~(len(data[a:a + 16]) + 3 + (a >> 8) + (a & 0xFF) + sum(data[a:a + 16])) & 0xFF)
                for a in range(0, len(data), 16)]
        rows = [  # name, lines, --yes, exit code, what is said, byte 0x25 of the unit after
            ("intel_other_data", example[:-1] + [record(":", 0, first), record(":", 0x20, third), example[-1]],
             False, 3, "at 0x000025 (lines 3 and 338) !!! Program anyway ??? -> No", None),
            ("s1_and_s3_other_data", srec + [record("S3", 0x20, third), "S9030000FC"],
             False, 3, "at 0x000025 (lines 3 and %d) !!! Program anyway ??? -> No" % (len(srec) + 1), None),
            ("the_same_bytes_twice", example[:-1] + [record(":", 0, first), example[-1]], False, 0, None, data[0x25]),
            ("other_data_with_yes", example[:-1] + [record(":", 0x20, third), example[-1]],
             True, 0, "at 0x000025 (lines 3 and 337) !!! Program anyway ??? -> Yes (--yes)", third[5]),
        ]
        self.sim(60, "--profile", "avr-m328")
        for name, lines, yes, code, said, byte in rows:
            with self.subTest(name):
                fw = os.path.join(self.home, name, "261201a_demo_ign.hex")
                os.makedirs(os.path.dirname(fw))
                with open(fw, "w") as f:
                    f.write("\r\n".join(lines) + "\r\n")
                r = self.cli("--port", "60", "--json", *(["--yes"] if yes else []), "upload", fw)
                self.assertEqual(r.returncode, code, r.stderr)
                if said:
                    self.assertIn("Warning: HEX has overlapping records with different data " + said, r.stderr)
                else:
                    self.assertNotIn("overlapping", r.stderr)
                if code != 0:
                    self.assertEqual(self.json_of(r)["units"][0]["result"], "refused")
                    info = self.json_of(self.cli("--port", "60", "--json", "info"))["fields"]
                    self.assertEqual(info["infoState"], "---EMPTY---", "nothing was written")
                    continue
                back = os.path.join(self.home, name, "back")
                self.assertEqual(self.cli("--port", "60", "download", back).returncode, 0)
                subprocess.run(["srec_cat", back + ".hex", "-intel", "-o", back + ".bin", "-binary"], check=True)
                self.assertEqual(read(back + ".bin", "rb")[0x25], byte)

    def test_single_bytes_follow_the_windows_access_rules(self):
        # A corrupted info block offers neither single bytes nor EEPROM transfers.
        corrupted = self.profile("corrupted.txt", "base=avr-m328\ninfo.47=0x12\n")
        self.sim(13, "--profile-file", corrupted)
        for args, text in ((("ld", "0x60"), "no single-byte access"), (("st", "0x60", "1"), "no single-byte access"),
                           (("ee-read", "0", "3", os.path.join(self.home, "ee")), "no EEPROM transfers")):
            r = self.cli("--port", "13", "--json", *args)
            self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
            self.assertIn(text, self.json_of(r)["error"])
        self.assertFalse(os.path.exists(os.path.join(self.home, "ee.bin")))

    @unittest.skipIf(WINE, "device paths are Linux names")
    def test_a_port_by_its_device_name_or_its_adapter(self):
        s = self.sim(18, "--profile", "avr-m328")
        r = self.cli("--port", s.device, "--json", "info")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.json_of(r)["fields"]["hwKey"], 0x1010)
        r = self.cli("--adapter", "NO-SUCH-SERIAL", "info")
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn("no USB adapter with serial number NO-SUCH-SERIAL", r.stdout)
        r = self.cli("--port", "abc", "info")
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn("a COM number from 1 to 255 or a device path", r.stdout)

    def test_default_extensions_look_at_the_file_name_alone(self):
        self.sim(14, "--profile", "avr-m328")
        self.assertEqual(self.cli("--port", "14", "--yes", "upload", EXAMPLE).returncode, 0)
        os.mkdir(os.path.join(self.home, "fw.old"))
        for typed, written in (("dump", "dump.hex"), ("./dump2", "dump2.hex"), ("fw.old/dump", "fw.old/dump.hex"),
                               ("keep.img", "keep.img")):
            r = self.cli("--port", "14", "download", typed, cwd=self.home)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertTrue(os.path.isfile(os.path.join(self.home, written)), typed)
        r = self.cli("--port", "14", "ee-read", "0", "3", "./ee", cwd=self.home)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.home, "ee.bin")))

    def test_four_units_at_once(self):
        # Three alike finish their uploads within the same second, where only
        # the random byte of the serial number can tell them apart.
        ports = {11: "avr-m328", 12: "avr-m128", 15: "avr-m328", 16: "avr-m328"}
        for com, profile in ports.items():
            self.sim(com, "--profile", profile)
        log = os.path.join(self.home, "line.log")
        args = [a for com in ports for a in ("--port", str(com))]
        r = self.cli(*args, "--json", "--log", log, "upload", EXAMPLE)
        self.assertEqual(r.returncode, 0, r.stderr)
        units = self.json_of(r)["units"]
        self.assertEqual([u["unit"] for u in units], ["COM%d" % com for com in ports])
        self.assertTrue(all(u["result"] == "ok" for u in units), r.stdout)
        self.assertIn("serial number", r.stderr)
        serials = [u["fields"]["serial"] for u in units]
        self.assertNotIn("none", serials)
        self.assertEqual(len(set(serials)), 4, serials)
        for u in units:
            self.assertGreaterEqual(u["connectSeconds"], 0)
            self.assertLessEqual(u["connectSeconds"], u["seconds"])
        self.assertEqual(len(re.findall(r'"seconds":\d+\.\d{3}[,}]', r.stdout)), 4, r.stdout)
        lines = read(log).splitlines()
        self.assertEqual(len(lines), 4)
        self.assertTrue(all(l.endswith("\tok") and "0x1010" in l for l in lines))
        self.assertEqual(sorted(l.split("\t")[3] for l in lines), sorted(serials))

    def test_loop_serves_one_unit_after_another(self):
        s = self.sim(25, "--profile", "avr-m328")
        log = os.path.join(self.home, "loop.log")
        proc, out = self.start("--port", "25", "--loop", "--log", log, "upload", EXAMPLE)

        def lines():
            return read(log).splitlines() if os.path.exists(log) else []

        # The next unit is put on the line when the program asks for it.
        waiting = "waiting for the next unit"
        self.assertTrue(out.wait_for(waiting, 1), out.text())
        self.assertEqual(len(lines()), 1)
        s.signal(signal.SIGUSR2)  # the next unit
        self.assertTrue(out.wait_for(waiting, 2), out.text())
        self.assertEqual(len(lines()), 2)
        proc.send_signal(signal.SIGINT)
        out = out.finish()
        self.assertEqual(proc.returncode, 130, out)
        self.assertIn("passed 2, failed 0, total 2", out)
        serials = [l.split("\t")[3] for l in lines()]
        self.assertTrue(all(l.endswith("\tok") for l in lines()))
        self.assertEqual(len(serials), 2)

    def test_interrupted_upload_leaves_the_unit_in_boot(self):
        self.sim(26, "--profile", "avr-m328", "--pace")
        proc, output = self.start("--port", "26", "upload", EXAMPLE)
        self.assertTrue(output.wait_for("Uploading firmware"), output.text())
        proc.send_signal(signal.SIGINT)
        out = output.finish()
        self.assertEqual(proc.returncode, 130, out)
        self.assertIn("stays in its bootloader (run mark cleared)", out)
        r = self.cli("--port", "26", "--json", "info")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotEqual(self.json_of(r)["fields"].get("runMark"), 0xA5)
        r = self.cli("--port", "26", "--json", "upload", EXAMPLE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.json_of(r)["units"][0]["fields"]["runMark"], 0xA5)

    def running_until(self, args, text, ignore_hangup=False):
        """veloxa-cli running on with stdout and stderr apart, once a line of
        its human text (stderr under --json, else stdout) holds `text`.
        Returns the process and that stream."""
        def as_nohup_starts_it():
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
        proc = subprocess.Popen(program_args(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                stdin=subprocess.DEVNULL, env=dict(os.environ, VELOXA_HOME=self.home),
                                preexec_fn=as_nohup_starts_it if ignore_hangup else None)

        def end():
            if proc.poll() is None:
                proc.kill()
            proc.wait(10)
            proc.stdout.close()
            proc.stderr.close()
        self.addCleanup(end)
        human = proc.stderr if "--json" in args else proc.stdout
        seen = ""
        for line in human:
            seen += line
            if text in line:
                return proc, human
        self.fail("%r never came (exit %s): %s" % (text, proc.wait(10), seen))

    def rows_of(self, com):
        return [x for x in self.history() if x["port"] == "COM%d" % com]

    def test_int_term_and_hup_mid_upload_stop_it_as_ctrl_c_does(self):
        # Ctrl-C, a kill, a closed terminal or SSH session; and a hang-up of a
        # run that nohup started, which asked for hang-ups to be ignored.
        rows = [  # signal, COM, hang-up ignored from the start, exit code, result, version mark after
            (signal.SIGINT, 160, False, 130, "interrupted", "unfinished"),
            (signal.SIGTERM, 161, False, 130, "interrupted", "unfinished"),
            (signal.SIGHUP, 162, False, 130, "interrupted", "unfinished"),
            (signal.SIGHUP, 163, True, 0, "ok", "261201a_"),
        ]
        for sig, com, ignored, code, result, mark in rows:
            with self.subTest(signal=sig.name, nohup=ignored):
                if WINE and sig != signal.SIGINT:
                    continue  # Windows knows Ctrl-C and a closed console (CTRL_CLOSE_EVENT) instead
                self.sim(com, "--profile", "avr-m328", "--pace")
                proc, human = self.running_until(["--port", str(com), "--json", "upload", EXAMPLE],
                                                 "Uploading firmware", ignore_hangup=ignored)
                proc.send_signal(sig)
                said = human.read()
                out = proc.stdout.read()
                self.assertEqual(proc.wait(60), code, said)
                j = json.loads(out)
                self.assertEqual((j["exitCode"], j["units"][0]["result"]), (code, result), out)
                row = self.rows_of(com)[-1]
                self.assertEqual((row["operation"], row["result"], row["markAfter"]), ("upload", result, mark))
                info = self.json_of(self.cli("--port", str(com), "--json", "info"))["fields"]
                if code == 0:
                    self.assertEqual(info["runMark"], 0xA5)
                    continue
                self.assertIn("stays in its bootloader (run mark cleared)", said)
                self.assertNotEqual(info.get("runMark"), 0xA5)
                r = self.cli("--port", str(com), "--json", "upload", EXAMPLE)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.json_of(r)["units"][0]["fields"]["runMark"], 0xA5)

    def test_an_output_closed_by_its_reader_mid_upload_neither_kills_nor_stops_it(self):
        # `veloxa-cli upload FILE | grep -m1 Uploading`, a progress on stderr
        # that nobody reads any more, the JSON's reader gone: the unit is
        # programmed to its end all the same and its row written.
        rows = [  # COM, options, the output whose reader goes away
            (164, [], "stdout"),
            (165, ["--json"], "stderr"),
            (166, ["--json"], "stdout"),
        ]
        for com, options, closed in rows:
            with self.subTest(options=options, closed=closed):
                self.sim(com, "--profile", "avr-m328", "--pace")
                proc, human = self.running_until(["--port", str(com), *options, "upload", EXAMPLE],
                                                 "Uploading firmware")
                getattr(proc, closed).close()
                rest = (proc.stderr if closed == "stdout" else proc.stdout).read()
                self.assertEqual(proc.wait(60), 0, rest)
                if closed == "stderr":
                    self.assertEqual(json.loads(rest)["units"][0]["fields"]["runMark"], 0xA5, rest)
                row = self.rows_of(com)[-1]
                self.assertEqual((row["operation"], row["result"], row["markAfter"]), ("upload", "ok", "261201a_"))
                info = self.json_of(self.cli("--port", str(com), "--json", "info"))["fields"]
                self.assertEqual((info["runMark"], info["versionMark"]), (0xA5, "261201a_"))

    def test_a_loop_whose_output_is_closed_serves_on_until_it_is_hung_up(self):
        s = self.sim(167, "--profile", "avr-m328")
        log = os.path.join(self.home, "loop.log")
        proc, human = self.running_until(["--port", "167", "--loop", "--log", log, "upload", EXAMPLE],
                                         "waiting for the next unit")
        human.close()
        s.signal(signal.SIGUSR2)  # the next unit, served with nobody reading

        def lines():
            return read(log).splitlines() if os.path.exists(log) else []
        # Its log is the one witness left: nothing reads its output.
        wait_until(lambda: len(lines()) >= 2 or proc.poll() is not None)
        ended = proc.poll()
        self.assertEqual(len(lines()), 2, "exit %s: %s" % (ended, "" if ended is None else proc.stderr.read()))
        # Windows has no hang-up: a closed console arrives as Ctrl-C does.
        proc.send_signal(signal.SIGINT if WINE else signal.SIGHUP)
        self.assertEqual(proc.wait(60), 130, proc.stderr.read())
        self.assertEqual([(x["result"], x["markAfter"]) for x in self.rows_of(167)], [("ok", "261201a_")] * 2)

    @unittest.skipUnless(WINDOW and not WINE, "the Qt window is not built here")
    def test_the_window_lives_on_when_the_reader_of_its_status_lines_goes_away(self):
        # A unit that starts its firmware at once keeps the window waiting
        # until a fresh one comes on the line, after the reader has gone.
        s = self.sim(168, "--profile-file", self.profile("hasty.txt", "base=avr-m328\nbootWaitMs=0\n"))
        self.assertEqual(self.cli("--port", "168", "upload", EXAMPLE).returncode, 0)
        s.signal(signal.SIGUSR1)  # power-cycled: it starts its firmware and stays silent
        with open(os.path.join(self.home, "Veloxa_v2.0.ini"), "w") as f:
            f.write("[BOOTLOADER]\nComPort=168\n")
        proc = subprocess.Popen([WINDOW, "--connect", "--exit-when-idle", "--log-status"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True,
                                env=dict(os.environ, VELOXA_HOME=self.home, QT_QPA_PLATFORM="offscreen"))

        def end():
            if proc.poll() is None:
                proc.kill()
            proc.wait(10)
            proc.stdout.close()
        self.addCleanup(end)
        seen = ""
        for line in proc.stdout:
            seen += line
            if "status: Waiting for connection" in line:
                break
        else:
            self.fail("the window never waited for the unit (exit %s): %s" % (proc.wait(10), seen))
        proc.stdout.close()
        s.signal(signal.SIGUSR2)  # a fresh unit: connected and identified, said to nobody
        self.assertEqual(proc.wait(60), 0)

    @unittest.skipUnless(WINDOW, "the window program is not built")
    def test_build_updater(self):
        fw = self.firmware("261201a_demo_ign.hex")
        r = self.cli("--json", "build-updater", fw, "--exe", WINDOW)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        made = self.json_of(r)["updater"]
        out = os.path.join(self.home, "261201a_demo_ign_uploader.exe")
        self.assertEqual(made["output"], out)
        self.assertTrue(os.access(out, os.X_OK))
        self.assertIn("0x1010(", made["acceptedKeys"])
        mode = subprocess.run([out, "--print-mode"], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, VELOXA_HOME=self.home, QT_QPA_PLATFORM="offscreen"))
        self.assertIn("mode=1", mode.stdout)
        self.assertIn("(included: 261201a_demo_ign.hex)", mode.stdout)
        r = self.cli("build-updater", self.firmware("demo_ign.hex"), "--exe", WINDOW)
        self.assertEqual(r.returncode, 2)
        self.assertIn("Hex name missing version mark", r.stdout)

    def test_build_updater_copies_only_the_window_program(self):
        """Another program with a package appended would start as itself:
        the command line, the virtual unit or any other program is refused
        before anything is written."""
        fw = self.firmware("261201a_demo_ign.hex")
        folder = sorted(os.listdir(self.home))
        for program in (CLI, SIM, "/bin/ls"):
            with self.subTest(program=program):
                r = self.cli("--json", "build-updater", fw, "--exe", program)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertEqual(self.json_of(r)["updater"]["error"].split("\n")[0],
                                 "Exe file is not the operator window ! ")
                self.assertEqual(sorted(os.listdir(self.home)), folder, "nothing written")


    def test_bad_arguments_are_usage_errors_before_any_port_is_opened(self):
        # No unit on COM 27: every case must be refused before the port matters.
        fifo = os.path.join(self.home, "fifo.hex")
        cases = [
            ("upload", ""), ("upload", self.home), ("build-updater", ""), ("download", ""),
            ("download", self.home + "/"), ("ld", "abc"), ("ld", "12abc"), ("ld", ""), ("st", "abc", "def"),
            ("st", "0x100", "999"), ("st", "0x100", "-1"), ("ee-read", "0x20", "0x10", "x.bin"),
            ("ee-read", "0x7FFFFFFF", "0x80000000", "x.bin"), ("ee-write", "0", "1", "missing.bin"), ("ee-read", "0", "1", ""),
            ("--timeout", "inf", "info"), ("--timeout", "1e300", "info"), ("--timeout", "-1", "info"),
            ("--timeout", "nan", "info"), ("--timeout", "0", "info"),
            # The line record: set but unusable, or asked for without one.
            ("--line", "ftp://line.example", "info"), ("--line", "http://192.0.2.7:8443", "info"),
            ("--line", "https://line.example", "--line-pin", "abc", "info"),
            ("--line", "https://line.example", "--line-ca", "missing.pem", "info"),
            ("--line", "https://line.example", "--line-token-file", "missing-token", "info"),
            ("line", "status"), ("--line", "http://127.0.0.1:9", "line", "fly"),
        ]
        if not WINE:  # devices and FIFOs as Linux has them
            os.mkfifo(fifo)
            cases += [("upload", "/dev/zero"), ("upload", fifo), ("download", "/dev/null"), ("build-updater", fifo)]
        for args in cases:
            with self.subTest(args=args):
                r = self.cli("--port", "27", *args, timeout=30)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertTrue((r.stdout + r.stderr).strip())
                self.assertNotIn("COM27", r.stdout + r.stderr, "refused before the port was opened")
                self.assertNotIn("terminate called", r.stderr)
        self.assertEqual(os.listdir(self.home), ["fifo.hex"] if not WINE else [], "nothing written")
        # Asked for JSON, a script gets it for its own mistakes too.
        for args in (("--json", "--port", "27", "ld", "abc"), ("--json", "--port", "27", "ld")):
            with self.subTest(args=args):
                r = self.cli(*args)
                self.assertEqual(r.returncode, 2)
                j = self.json_of(r)
                self.assertEqual((j["exitCode"], j["result"]), (2, "error"))
                self.assertTrue(j["error"])

    @unittest.skipIf(WINE, "Linux files")
    def test_a_device_path_must_be_a_serial_device(self):
        plain = os.path.join(self.home, "plain.txt")
        open(plain, "w").close()
        r = self.cli("--device", plain, "info")
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("is not a serial device", r.stdout)
        self.assertEqual(os.path.getsize(plain), 0, "no protocol byte went into the file")

    def test_a_ranges_end_beyond_the_eeprom_is_refused(self):
        self.sim(10, "--profile", "avr-m128")
        out = os.path.join(self.home, "ee.bin")
        r = self.cli("--port", "10", "ee-read", "0xFFFFF0", "0xFFFFF5", out)
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn("the range lies outside the EEPROM", r.stdout)
        self.assertFalse(os.path.exists(out))

    @unittest.skipIf(WINE, "mounts a small disk")
    def test_a_download_on_a_full_disk_keeps_the_file_it_would_replace(self):
        disk = os.path.join(self.home, "disk")
        os.mkdir(disk)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a small tmpfs here (needs root)")
        self.addCleanup(subprocess.run, ["umount", disk])
        old = os.path.join(disk, "old_backup.hex")
        with open(old, "wb") as f:
            f.write(b"x" * 8000)
        self.sim(17, "--profile", "avr-m328")
        full = os.path.join(self.home, "261215a_demo_ign.hex")
        write_hex(full, bytes(random.Random(3).randrange(256) for _ in range(32768 - 2048 - 48)))
        self.assertEqual(self.cli("--port", "17", "--yes", "upload", full).returncode, 0)
        # The whole ATMega328 application area as HEX is about 85 KB: it cannot fit.
        r = self.cli("--port", "17", "download", old)
        self.assertEqual(r.returncode, 2, "a file error, as in every command: " + r.stdout)
        self.assertIn("StoreHex: error writing to hex file !", r.stdout)
        self.assertEqual(read(old, "rb"), b"x" * 8000)
        self.assertEqual(os.listdir(disk), ["old_backup.hex"], "no temporary file left")

    def test_a_log_file_that_cannot_be_written_is_reported(self):
        self.sim(19, "--profile", "avr-m328")
        # Known before the unit is touched: refused.
        log = os.path.join(self.home, "no-such-folder", "units.log")
        r = self.cli("--port", "19", "--yes", "--log", log, "upload", EXAMPLE)
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn("--log: no folder", r.stdout)
        self.assertNotIn("HEX succesfully uploaded", r.stdout)
        if WINE:
            return
        # Known only once the line is written (the disk filled up): the unit is done, the line is said lost.
        disk = os.path.join(self.home, "disk")
        os.mkdir(disk)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", disk], capture_output=True).returncode:
            self.skipTest("cannot mount a small tmpfs here (needs root)")
        self.addCleanup(subprocess.run, ["umount", disk])
        fd = os.open(os.path.join(disk, "filler"), os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, b"x" * 4096):
                pass
        except OSError:  # full
            pass
        os.close(fd)
        r = self.cli("--port", "19", "--yes", "--log", os.path.join(disk, "units.log"), "upload", EXAMPLE)
        self.assertIn("HEX succesfully uploaded", r.stdout)
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn("could not be written to the log file", r.stdout)

    @unittest.skipIf(WINE, "a terminal closed under Wine's server floods its output")
    def test_a_unit_that_leaves_right_after_its_success_is_still_reported_whole(self):
        s = self.sim(22, "--profile", "avr-m328")
        proc, out = self.start("--port", "22", "upload", EXAMPLE)
        self.assertTrue(out.wait_for("HEX succesfully uploaded"), out.text())
        s.stop()  # unplugged the moment it succeeded
        self.sims.remove(s)
        text = out.finish()
        self.assertEqual(proc.returncode, 0, text)
        self.assertIn("Version:     261201a_", text)
        self.assertNotIn("---unknown---", text)

    def asked(self, com, newer):
        """veloxa-cli uploading the older example on a terminal, stopped at
        its question whether to program an older version."""
        self.assertEqual(self.cli("--port", str(com), "--yes", "upload", newer).returncode, 0)
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        proc = subprocess.Popen(program_args(["--port", str(com), "--timeout", "3", "upload", EXAMPLE]),
                                stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=dict(os.environ, VELOXA_HOME=self.home))
        os.close(slave)
        out = Output(proc)
        self.addCleanup(out.close)
        self.assertTrue(out.wait_for("[y/N]"), out.text())
        return proc, out, master

    @unittest.skipIf(WINE, "answers on a Linux terminal")
    def test_an_answer_holds_only_for_the_unit_it_was_given_for(self):
        s = self.sim(20, "--profile", "avr-m328")
        proc, out, master = self.asked(20, self.firmware("261210a_demo_ign.hex"))
        s.signal(signal.SIGUSR2)  # another unit on the line
        os.write(master, b"y\n")
        text = out.finish()
        self.assertIn("is not the one the answer was given for", text)
        self.assertEqual(proc.returncode, 0, text)
        # The new unit went through its own checks: it holds no firmware, so
        # it was not asked about an older version again.
        self.assertEqual(text.count("[y/N]"), 1, text)
        self.assertIn("Version:     261201a_", text)

    @unittest.skipIf(WINE, "answers on a Linux terminal")
    def test_ctrl_c_at_a_question_ends_the_program_and_writes_nothing(self):
        s = self.sim(24, "--profile", "avr-m328")
        proc, out, master = self.asked(24, self.firmware("261210a_demo_ign.hex"))
        proc.send_signal(signal.SIGINT)
        text = out.finish()
        self.assertEqual(proc.returncode, 130, text)
        r = self.cli("--port", "24", "info")
        self.assertIn("Version:     261210a_", r.stdout, "the unit keeps its firmware")

    @unittest.skipIf(WINE, "answers on a Linux terminal")
    def test_a_unit_gone_during_a_question_ends_within_the_time_out(self):
        # A unit that starts its firmware at once, with no wait for a PC.
        s = self.sim(21, "--profile-file", self.profile("hasty.txt", "base=avr-m328\nbootWaitMs=0\n"))
        proc, out, master = self.asked(21, self.firmware("261210a_demo_ign.hex"))
        s.signal(signal.SIGUSR1)  # power-cycled: it starts its firmware and stays silent
        os.write(master, b"y\n")
        text = out.finish()
        self.assertEqual(proc.returncode, 4, text)
        self.assertIn("no unit answered within 3 s", text)

    @unittest.skipUnless(WINE, "the Windows program only")
    def test_build_updater_needs_the_window_program(self):
        # A command line on its own, without veloxa.exe beside it.
        alone = os.path.join(self.home, "alone", "veloxa-cli.exe")
        os.makedirs(os.path.dirname(alone))
        shutil.copy(CLI, alone)
        fw = self.firmware("261201a_demo_ign.hex")
        r = subprocess.run(["wine", alone, "build-updater", "Z:" + fw.replace("/", "\\")],
                           capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
                           env=dict(os.environ, VELOXA_HOME=self.home))
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("name the program to copy with --exe", r.stdout)


    # ---- verify, backup and the production record ----

    def flash_of(self, path, size):
        """The bytes a HEX file puts into `size` bytes of erased flash, by srec_cat."""
        b = os.path.join(self.home, "flash.bin")
        subprocess.run(["srec_cat", path, "-intel", "-fill", "0xFF", "0", hex(size), "-crop", "0", hex(size),
                        "-o", b, "-binary"], check=True)
        return read(b, "rb")

    def history(self, *args):
        r = self.cli("--json", "history", *args)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return self.json_of(r)["records"]

    # Checksums where the command set has them, page reads on a BASIC unit;
    # a test per family, so that they run side by side.
    def test_verify_compares_the_flash_without_writing_avr(self):
        self.verify_compares(30, "avr-m328", "261201a_demo_ign.hex", 128)

    def test_verify_compares_the_flash_without_writing_avr_basic(self):
        self.verify_compares(31, "avr-basic", "261201a_demo_ign.hex", 256)

    def test_verify_compares_the_flash_without_writing_dspic(self):
        self.verify_compares(32, "dspic-4011", "261201a_dspic_d40.hex", 128)

    def test_verify_compares_the_flash_without_writing_sh2(self):
        self.verify_compares(33, "sh2-7047", "261201a_sh2_r50.hex", 128)

    def verify_compares(self, com, profile, name, page):
        self.sim(com, "--profile", profile)
        seed = com - 30
        data = bytearray(random.Random(seed).randrange(256) for _ in range(16 * page))
        dspic = profile.startswith("dspic")
        if dspic:
            data[3::4] = bytes(len(data[3::4]))  # a program word has no fourth byte
        a = os.path.join(self.home, name)
        write_hex(a, data)
        self.assertEqual(self.cli("--port", str(com), "--yes", "upload", a).returncode, 0)
        r = self.cli("--port", str(com), "--json", "verify", a)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.json_of(r)["differingPages"], 0)

        changed = bytearray(data)
        changed[3 * page + 5] ^= 0x55
        changed[7 * page + page - 2] ^= 0x01
        b = os.path.join(self.home, "changed_" + name)
        write_hex(b, changed)
        r = self.cli("--port", str(com), "--json", "verify", b)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        v = self.json_of(r)
        self.assertEqual((v["exitCode"], v["result"]), (1, "different"), "not a failure of the unit")
        self.assertEqual((v["differingPages"], v["firstDifference"]), (2, "0x%06x" % (3 * page)))
        self.assertIn("2 of %d pages, the first at 0x%06x" % (v["pages"], 3 * page), r.stderr)
        # The window's words, as its station writes them for the same verify.
        said = "Flash differs from the HEX file: 2 of %d pages, the first at 0x%06x" % (v["pages"], 3 * page)
        self.assertEqual((v["error"], self.history()[-1]["error"]), (said, said))
        if dspic:
            phantom = bytearray(data)
            phantom[9 * page + 3] = 0x77
            write_hex(b, phantom)
            self.assertEqual(self.cli("--port", str(com), "verify", b).returncode, 0,
                             "the fourth byte is not compared, as in the upload's verify")
        self.assertEqual(self.cli("--port", str(com), "verify", a).returncode, 0, "nothing was written")

    def test_a_backup_taken_before_an_upload_gives_back_the_old_firmware(self):
        self.sim(34, "--profile", "avr-m328")
        size = 32768 - 2048 - 48
        self.assertEqual(self.cli("--port", "34", "upload", EXAMPLE).returncode, 0)
        newer = os.path.join(self.home, "261205b_demo_ign.hex")
        write_hex(newer, bytes(random.Random(5).randrange(256) for _ in range(9000)))
        folder = os.path.join(self.home, "backups")
        os.mkdir(folder)
        r = self.cli("--port", "34", "--json", "upload", "--backup", folder, newer)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        unit = self.json_of(r)["units"][0]
        serial = unit["fields"]["serial"]
        backup = os.path.join(folder, os.listdir(folder)[0])
        self.assertEqual(os.listdir(folder), [os.path.basename(backup)])
        self.assertEqual(unit["backup"].replace("Z:", "").replace("\\", "/"), backup)
        self.assertRegex(os.path.basename(backup), r"^261201a_%s_\d{8}-\d{6}_demo_ign\.hex$" % re.escape(serial))
        self.assertEqual(self.flash_of(backup, size), self.flash_of(EXAMPLE, size))

        # Older than the unit's: only the operator's Yes lets it back in.
        r = self.cli("--port", "34", "--yes", "--json", "upload", backup)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.json_of(r)["units"][0]["fields"]["versionMark"], "261201a_")
        back = os.path.join(self.home, "back.hex")
        self.assertEqual(self.cli("--port", "34", "download", back).returncode, 0)
        self.assertEqual(self.flash_of(back, size), self.flash_of(EXAMPLE, size))

        rows = [(x["operation"], x["markBefore"], x["markAfter"], x["result"]) for x in self.history()]
        self.assertEqual(rows, [("upload", "none", "261201a_", "ok"), ("upload", "261201a_", "261205b_", "ok"),
                                ("upload", "261205b_", "261201a_", "ok"), ("download", "261201a_", "261201a_", "ok")])

    def test_the_backup_of_an_erased_unit_holds_no_data_and_the_upload_goes_on(self):
        self.sim(37, "--profile", "avr-m328")
        folder = os.path.join(self.home, "backups")
        os.mkdir(folder)
        r = self.cli("--port", "37", "upload", "--backup", folder, EXAMPLE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        [name] = os.listdir(folder)
        with open(os.path.join(folder, name)) as f:
            self.assertEqual(f.read().split(), [":00000001FF"])

    def test_no_backup_no_programming(self):
        self.sim(35, "--profile", "avr-m328")
        full = os.path.join(self.home, "261201a_demo_ign.hex")
        write_hex(full, bytes(random.Random(4).randrange(256) for _ in range(32768 - 2048 - 48)))
        self.assertEqual(self.cli("--port", "35", "upload", full).returncode, 0)
        newer = os.path.join(self.home, "261205b_demo_ign.hex")
        write_hex(newer, bytes(random.Random(6).randrange(256) for _ in range(9000)))
        a_file = os.path.join(self.home, "plain")
        with open(a_file, "w") as f:
            f.write("x")
        for folder, text in [(os.path.join(self.home, "missing"), "no backup folder"),
                             (a_file, "no backup folder"), ("", "--backup wants a folder")]:
            r = self.cli("--port", "35", "upload", "--backup", folder, newer)
            self.assertEqual(r.returncode, 2, r.stdout)
            self.assertIn(text, r.stdout)
        if not WINE:
            disk = os.path.join(self.home, "disk")
            os.mkdir(disk)
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", disk],
                              capture_output=True).returncode == 0:
                self.addCleanup(subprocess.run, ["umount", disk])
                # The application area as HEX is about 85 KB: it cannot be written here.
                r = self.cli("--port", "35", "upload", "--backup", disk, newer)
                self.assertEqual(r.returncode, 2, "a file error: " + r.stdout)
                self.assertIn("Backup - failed, nothing written...", r.stdout)
                self.assertIn("StoreHex: error writing to hex file !", r.stdout)
                self.assertEqual(os.listdir(disk), [], "no part of a backup is left")
                subprocess.run(["mount", "-o", "remount,ro", disk], check=True)
                r = self.cli("--port", "35", "upload", "--backup", disk, newer)
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn("is not writable", r.stdout)
        r = self.cli("--port", "35", "--json", "info")
        self.assertEqual(self.json_of(r)["fields"]["versionMark"], "261201a_", "the unit was not touched")
        self.assertEqual(self.json_of(r)["fields"]["runMark"], 0xA5)

    def test_every_operation_leaves_one_row_in_the_production_record(self):
        self.sim(36, "--profile", "avr-m128")
        fw = os.path.join(self.home, "261201a_demo_ign.hex")
        write_hex(fw, bytes(random.Random(7).randrange(256) for _ in range(3000)))
        other = os.path.join(self.home, "261202a_demo_ign.hex")
        write_hex(other, bytes(random.Random(8).randrange(256) for _ in range(3000)))
        ee = os.path.join(self.home, "ee.bin")
        with open(ee, "wb") as f:
            f.write(bytes(range(16)))
        runs = [("info",), ("upload", fw), ("verify", fw), ("verify", other), ("download", "d.hex"),
                ("ee-write", "0", "15", ee), ("ee-read", "0", "15", "e.bin"), ("st", "0x60", "0x5a"),
                ("ld", "0x60")]
        for run in runs:
            r = self.cli("--port", "36", *run, cwd=self.home)
            self.assertIn(r.returncode, (0, 1), r.stdout + r.stderr)
        rows = self.history()
        self.assertEqual([x["operation"] for x in rows], [r[0] for r in runs])
        serial = self.json_of(self.cli("--port", "36", "--json", "info"))["fields"]["serial"]
        files = {"upload": fw, "verify": fw, "download": os.path.join(self.home, "d.hex"), "ee-write": ee,
                 "ee-read": os.path.join(self.home, "e.bin")}
        for x in rows:
            self.assertEqual(x["port"], "COM36")
            self.assertEqual(x["hwKey"], 0x1010)
            self.assertIn("ATMega128", x["processor"])
            self.assertGreater(x["seconds"], 0)
            self.assertEqual(x["station"].lower(), socket.gethostname().lower())  # Windows names it in capitals
            if x["operation"] != "info":
                self.assertEqual(x["serial"], serial)
        self.assertEqual(rows[0]["serial"], "none", "identified before anything was stamped")
        self.assertEqual([x["result"] for x in rows], ["ok"] * 3 + ["different"] + ["ok"] * 5)
        self.assertRegex(rows[3]["error"],
                         r"^Flash differs from the HEX file: \d+ of \d+ pages, the first at 0x[0-9a-f]{6}$")
        self.assertEqual((rows[1]["markBefore"], rows[1]["markAfter"]), ("none", "261201a_"))
        for x in rows[1:3] + rows[4:7]:
            path = files[x["operation"]]
            self.assertEqual(x["sha256"], hashlib.sha256(read(path, "rb")).hexdigest(), x["operation"])
        self.assertEqual(rows[3]["sha256"], hashlib.sha256(read(other, "rb")).hexdigest())

        self.assertEqual(len(self.history("--serial", serial)), 9, "all but the first info, and the last info")
        self.assertEqual(self.history("--serial", "nobody"), [])
        self.assertEqual(len(self.history("--since", rows[0]["time"][:10])), len(rows) + 1)
        self.assertEqual(self.history("--since", "2999-01-01"), [])
        r = self.cli("history", "--csv")
        table = list(csv.DictReader(r.stdout.splitlines()))
        self.assertEqual(len(table), len(rows) + 1)
        self.assertEqual(table[1]["sha256"], rows[1]["sha256"])
        r = self.cli("history", "--since", "14.12.2026")
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn("--since wants a date", r.stdout)

    def test_parallel_units_and_processes_lose_no_row(self):
        for com in (37, 38, 39, 40):
            self.sim(com, "--profile", "avr-m328")
        procs = [self.start("--port", "37", "--port", "38", "upload", EXAMPLE)]
        procs += [self.start("--port", str(com), "info") for com in (39, 40)]
        procs += [self.start("--port", str(com), "verify", EXAMPLE) for com in (39, 40)]
        for proc, out in procs:
            out.finish(120)
        self.assertEqual(sorted((x["port"], x["operation"]) for x in self.history()),
                         [("COM37", "upload"), ("COM38", "upload"), ("COM39", "info"), ("COM39", "verify"),
                          ("COM40", "info"), ("COM40", "verify")])

    def test_a_record_that_cannot_be_used_stops_before_the_unit_is_touched(self):
        self.sim(41, "--profile", "avr-m328")
        junk = os.path.join(self.home, "junk.sqlite")
        with open(junk, "wb") as f:
            f.write(b"j" * 4096)
        r = self.cli("--port", "41", "--records", junk, "upload", EXAMPLE)
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn("the production record can't be used: not a production record of this tool (file is not a "
                      "database)", r.stdout)
        self.assertEqual(read(junk, "rb"), b"j" * 4096)
        r = self.cli("--port", "41", "--records", os.path.join(self.home, "no", "such", "r.sqlite"), "info")
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn("can't open the record database", r.stdout)
        # The settings file names another database.
        named = os.path.join(self.home, "line3.sqlite")
        with open(os.path.join(self.home, "Veloxa_v2.0.ini"), "w") as f:
            f.write("[BOOTLOADER]\nRecords=%s\n" % (("Z:" + named.replace("/", "\\")) if WINE else named))
        r = self.cli("--port", "41", "--json", "info")
        self.assertEqual(self.json_of(r)["fields"]["infoState"], "---EMPTY---", "nothing was programmed")
        self.assertTrue(os.path.exists(named))
        self.assertEqual(len(self.history()), 1)

    # ---- changed pages only ----

    def test_changed_only_writes_the_pages_that_differ(self):
        self.sim(42, "--profile", "avr-m328")
        data = bytearray(random.Random(42).randrange(256) for _ in range(40 * 128))
        first = os.path.join(self.home, "261201a_demo_ign.hex")
        write_hex(first, data)
        self.assertEqual(self.cli("--port", "42", "upload", first).returncode, 0)
        data[17 * 128 + 3] ^= 0x08
        nxt = os.path.join(self.home, "261202a_demo_ign.hex")
        write_hex(nxt, data)
        r = self.cli("--port", "42", "--json", "upload", "--changed-only", nxt)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        unit = self.json_of(r)["units"][0]
        self.assertEqual((unit["pagesWritten"], unit["pagesSkipped"]), (1, 239))
        self.assertEqual(unit["fields"]["versionMark"], "261202a_")
        self.assertIn("COM42: 1 pages written, 239 unchanged pages skipped", r.stderr)
        self.assertEqual(self.cli("--port", "42", "verify", nxt).returncode, 0)

        self.sim(43, "--profile", "avr-basic")
        r = self.cli("--port", "43", "--json", "upload", "--changed-only", first)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("COM43: the unit's BASIC command set has no page checksums: every page is written", r.stderr)
        self.assertNotIn("pagesWritten", self.json_of(r)["units"][0])

    # ---- what the tool writes ----

    @unittest.skipIf(WINE, "FIFOs, devices and /proc as Linux has them")
    def test_every_output_that_is_no_regular_file_is_refused_before_a_port_opens(self):
        # A unit is on COM 44: whatever is wrongly accepted goes on to it and shows.
        self.sim(44, "--profile", "avr-m128")
        fw = self.firmware("261201a_demo_ign.hex")
        n = [0]

        def place(kind, name):
            """A target of this kind, named `name` where it can be."""
            n[0] += 1
            path = os.path.join(self.home, "%d-%s" % (n[0], name))
            if kind == "fifo":
                os.mkfifo(path)
            elif kind == "folder":
                os.mkdir(path)
            elif kind == "device":
                os.symlink("/dev/null", path)
            else:  # a place where nothing can be created, not even by root
                path = os.path.join("/proc", name)
            return path

        def updater_target(kind):
            """build-updater writes beside its firmware: the updater's name is taken."""
            n[0] += 1
            copy = os.path.join(self.home, "%d-261201a_demo_ign.hex" % n[0])
            shutil.copy(fw, copy)
            target = copy[:-len(".hex")] + "_uploader.exe"
            {"fifo": os.mkfifo, "folder": os.mkdir, "device": lambda p: os.symlink("/dev/null", p)}[kind](target)
            return ("build-updater", copy)

        options = {
            "--trace": lambda t: ("--trace", t, "info"),
            "--log": lambda t: ("--log", t, "--yes", "upload", fw),
            "--records": lambda t: ("--records", t, "info"),
            "--backup": lambda t: ("upload", "--backup", t, fw),
            "download": lambda t: ("download", t),
            "ee-read": lambda t: ("ee-read", "0", "15", t),
        }
        cases = [(o, k, make(place(k, "out.bin"))) for o, make in options.items()
                 for k in ("fifo", "folder", "device", "read-only")
                 if not (o == "--backup" and k == "folder")]
        cases.append(("--backup", "regular file", options["--backup"](self.firmware("a-file"))))
        cases += [("build-updater", k, updater_target(k)) for k in ("fifo", "folder", "device")]
        for option, kind, args in cases:
            with self.subTest(option=option, kind=kind):
                r = self.cli("--json", "--port", "44", *args, timeout=20)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertNotIn("Waiting for connection", r.stderr, "refused before the port opened")
                j = self.json_of(r)  # one object, and nothing else on stdout
                self.assertEqual((j["exitCode"], j["result"]), (2, "error"))
                self.assertTrue(j["error"])
        r = self.cli("--json", "--port", "44", "info")
        self.assertEqual(self.json_of(r)["fields"]["infoState"], "---EMPTY---", "nothing was programmed")

    def targets_that_cannot_be_files(self):
        """(system, arguments, what the refusal says): write targets that can't
        be the file written on that system, the arguments made when asked for."""
        home = self.home
        n = [0]

        def made(make, name):
            n[0] += 1
            path = os.path.join(home, "%d-%s" % (n[0], name))
            make(path)
            return path

        def fifo():
            return made(os.mkfifo, "fifo.bin")

        def device():
            return made(lambda p: os.symlink("/dev/null", p), "device.bin")

        def updater_over(make):
            """build-updater writes beside its firmware: the updater's name is taken."""
            fw = made(lambda p: shutil.copy(EXAMPLE, p), "261201a_demo_ign.hex")
            make(fw[:-len(".hex")] + "_uploader.exe")
            return ("build-updater", fw)

        def firmware_of(size):
            """A firmware whose name has `size` bytes."""
            path = os.path.join(home, "261201a_" + "n" * (size - len("261201a__demo_ign.hex")) + "_demo_ign.hex")
            shutil.copy(EXAMPLE, path)
            return path

        def in_deep_folder(name):
            """A folder whose path fits in PATH_MAX (4096 bytes), a file in it does not."""
            folder = home
            while len(folder) < 3900:
                folder = os.path.join(folder, "d" * 150)
            os.makedirs(folder, exist_ok=True)
            return os.path.join(folder, name)

        device_name, special, too_long = "names the Windows device", "is not a regular file", "file name too long"
        longest = "n" * 256  # a byte more than NAME_MAX
        return [
            # Reserved names, wherever they stand, whatever follows them.
            *[("windows", lambda name=name: ("download", name), device_name) for name in (
                "NUL", "CON", "aux.hex", "COM5.hex", "lpt1", os.path.join(home, "Prn.txt"), "nul.", "Con .hex",
                "AUX  ", "com0", "LPT9.bin", "com\u00b9.hex", "LPT\u00b3", "CONIN$", "conout$.txt", "NuL.tar.gz")],
            ("windows", lambda: ("ee-read", "0", "15", "COM2.bin"), device_name),
            ("windows", lambda: ("ee-read", "0", "15", "aux"), device_name),
            ("windows", lambda: ("--trace", "CON", "info"), device_name),
            ("windows", lambda: ("--log", "nul.log", "info"), device_name),
            ("windows", lambda: ("--records", "aux.sqlite", "info"), device_name),
            ("windows", lambda: ("download", "\\\\.\\COM40"), device_name),
            ("windows", lambda: ("--log", "\\\\.\\PhysicalDrive0", "info"), device_name),
            # A FIFO or a device of Linux, reached through Z:.
            ("windows", lambda: ("download", fifo()), special),
            ("windows", lambda: ("download", device()), special),
            ("windows", lambda: ("ee-read", "0", "15", fifo()), special),
            ("windows", lambda: ("--trace", fifo(), "info"), special),
            ("windows", lambda: ("--log", fifo(), "info"), special),
            ("windows", lambda: ("--log", device(), "info"), special),
            ("windows", lambda: ("--records", fifo(), "info"), special),
            ("windows", lambda: ("--records", device(), "info"), special),
            ("windows", lambda: updater_over(os.mkfifo), special),
            ("windows", lambda: updater_over(lambda p: os.symlink("/dev/null", p)), special),
            # Names and paths longer than Linux takes.
            ("linux", lambda: ("download", os.path.join(home, longest)), too_long),
            # It fits, but not the name it is written under until it is whole.
            ("linux", lambda: ("download", os.path.join(home, "n" * 248 + ".hex")), too_long),
            ("linux", lambda: ("download", in_deep_folder("n" * 200 + ".hex")), too_long),
            ("linux", lambda: ("ee-read", "0", "15", os.path.join(home, longest)), too_long),
            ("linux", lambda: ("--trace", os.path.join(home, longest), "info"), too_long),
            ("linux", lambda: ("--log", os.path.join(home, longest), "info"), too_long),
            ("linux", lambda: ("--records", os.path.join(home, longest), "info"), too_long),
            ("linux", lambda: ("upload", "--backup", os.path.join(home, longest), EXAMPLE), too_long),
            ("linux", lambda: ("build-updater", firmware_of(254)), too_long),  # its updater's name has 263
        ]

    def refuses_targets_that_cannot_be_files(self, system):
        # No unit is on COM 27: a target wrongly taken goes on to the port,
        # which says so under its name.
        for _, make, words in [t for t in self.targets_that_cannot_be_files() if t[0] == system]:
            args = make()
            with self.subTest(args=args):
                before = sorted(os.listdir(self.home))
                # Names reach the Windows program as written; a run's own
                # byte trace would be a second --trace.
                with mock.patch.dict(os.environ, LC_ALL="C.UTF-8"), \
                        mock.patch("%s.TRACES" % __name__, "" if "--trace" in args else TRACES):
                    r = self.cli("--port", "27", *args, timeout=30, cwd=self.home)
                out = r.stdout + r.stderr
                self.assertEqual(r.returncode, 2, out)
                self.assertNotIn("COM27", out, "refused before the port opened")
                self.assertIn(words, out)
                self.assertEqual(sorted(os.listdir(self.home)), before, "nothing written")

    @unittest.skipUnless(WINE, "Windows names")
    def test_write_targets_that_are_no_files_on_windows_are_refused_before_the_port_opens(self):
        self.refuses_targets_that_cannot_be_files("windows")

    @unittest.skipIf(WINE, "Linux limits")
    def test_write_targets_too_long_for_linux_are_refused_before_the_port_opens(self):
        self.refuses_targets_that_cannot_be_files("linux")

    def test_ee_write_says_what_it_wrote_and_refuses_an_empty_file(self):
        self.sim(45, "--profile", "avr-m128")
        sixteen = os.path.join(self.home, "sixteen.bin")
        with open(sixteen, "wb") as f:
            f.write(bytes(range(0x40, 0x50)))
        empty = os.path.join(self.home, "empty.bin")
        open(empty, "wb").close()
        r = self.cli("--json", "--port", "45", "ee-write", "0", "3", empty)
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("is empty: nothing to write", self.json_of(r)["error"])
        self.assertNotIn("Waiting for connection", r.stderr)
        # (range, bytes written, first, last, file bytes left out, range bytes unwritten)
        cases = [(("0x00", "0x0f"), 16, 0x00, 0x0f, 0, 0),
                 (("0x20", "0x30"), 16, 0x20, 0x2f, 0, 1),
                 (("0x40", "0x4d"), 14, 0x40, 0x4d, 2, 0)]
        for (first, last), written, lo, hi, left_out, unwritten in cases:
            with self.subTest(range=(first, last)):
                r = self.cli("--json", "--port", "45", "ee-write", first, last, sixteen)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                j = self.json_of(r)
                self.assertEqual((j["bytesWritten"], j["firstAddress"], j["lastAddress"], j["fileBytes"],
                                  j["fileBytesLeftOut"], j["rangeBytesUnwritten"]),
                                 (written, lo, hi, 16, left_out, unwritten))
                self.assertIn("%d byte(s) written to 0x%04x..0x%04x; %d of the file's 16 byte(s) left out"
                              % (written, lo, hi, left_out), r.stderr)
                self.assertEqual("the file is shorter than the range" in r.stderr, unwritten > 0)
        back = os.path.join(self.home, "back.bin")
        self.assertEqual(self.cli("--port", "45", "ee-read", "0", "0x4f", back).returncode, 0)
        data = bytes(range(0x40, 0x50))
        erased = b"\xff" * 16
        self.assertEqual(read(back, "rb"), data + erased + data + erased + data[:14] + b"\xff\xff")
        self.assertEqual([(x["operation"], x["result"]) for x in self.history()],
                         [("ee-write", "ok")] * 3 + [("ee-read", "ok")], "no row for the refused empty file")

    def test_a_backup_never_replaces_a_file(self):
        self.sim(46, "--profile", "avr-m328")
        self.assertEqual(self.cli("--port", "46", "upload", EXAMPLE).returncode, 0)
        serial = self.json_of(self.cli("--port", "46", "--json", "info"))["fields"]["serial"]
        folder = os.path.join(self.home, "backups")
        os.mkdir(folder)
        # Files of this unit's backup name for every second the next backup may take.
        now = time.time()
        planted = {}
        for t in range(int(now) - 1, int(now) + 60):
            name = "261201a_%s_%s_demo_ign.hex" % (serial, time.strftime("%Y%m%d-%H%M%S", time.localtime(t)))
            planted[name] = b"someone else's file %d" % t
            with open(os.path.join(folder, name), "wb") as f:
                f.write(planted[name])
        names = []
        for _ in range(2):
            r = self.cli("--port", "46", "--json", "upload", "--backup", folder, EXAMPLE)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            names.append(os.path.basename(self.json_of(r)["units"][0]["backup"].replace("\\", "/")))
        for name, content in planted.items():
            self.assertEqual(read(os.path.join(folder, name), "rb"), content, name)
        self.assertEqual(len(set(names)), 2)
        for name in names:
            self.assertRegex(name, r"^261201a_%s_\d{8}-\d{6}-\d+_demo_ign\.hex$" % re.escape(serial))
            self.assertEqual(self.flash_of(os.path.join(folder, name), 0x2100), self.flash_of(EXAMPLE, 0x2100))
        self.assertEqual(sorted(os.listdir(folder)), sorted(list(planted) + names))

    def test_the_same_port_twice_is_a_usage_error(self):
        s = self.sim(47, "--profile", "avr-m328")
        runs = [("--port", "47", "--port", "47")]
        if not WINE:
            runs.append(("--port", "47", "--device", s.device))
        for ports in runs:
            with self.subTest(ports=ports):
                r = self.cli("--json", *ports, "--yes", "upload", EXAMPLE)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn("is named twice", self.json_of(r)["error"])
                self.assertNotIn("Waiting for connection", r.stderr)
        r = self.cli("--port", "47", "--json", "info")
        self.assertEqual(self.json_of(r)["fields"]["infoState"], "---EMPTY---", "nothing was programmed")
        self.assertEqual([x["operation"] for x in self.history()], ["info"], "no row for the refused runs")

    @unittest.skipIf(WINE, "Linux files")
    def test_json_always_one_object_with_the_error_and_valid_utf8(self):
        plain = os.path.join(self.home, "plain.txt")
        open(plain, "w").close()
        r = self.cli("--json", "--device", plain, "info")
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("is not a serial device", self.json_of(r)["error"])
        # A file name that is not UTF-8, in the record and out again.
        self.sim(48, "--profile", "avr-m328")
        odd = os.path.join(self.home.encode(), b"261201a_demo_ign_\xff\xfe.hex")
        shutil.copy(EXAMPLE, odd)
        r = subprocess.run([CLI, "--port", "48", "verify", odd], capture_output=True,
                           env=dict(os.environ, VELOXA_HOME=self.home))
        self.assertEqual(r.returncode, 1, r.stdout)  # the flash is still erased: it differs
        r = subprocess.run([CLI, "--json", "history"], capture_output=True, env=dict(os.environ, VELOXA_HOME=self.home))
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = json.loads(r.stdout.decode("utf-8", errors="strict"))["records"]
        self.assertTrue(rows[-1]["file"].endswith("261201a_demo_ign_\ufffd\ufffd.hex"), rows[-1]["file"])

    def test_a_record_locked_foreign_or_damaged_stops_before_the_unit_is_touched(self):
        import sqlite3
        self.sim(49, "--profile", "avr-m328")
        path = os.path.join(self.home, "records.sqlite")
        self.assertEqual(self.cli("--port", "49", "info").returncode, 0)  # makes the record
        foreign = os.path.join(self.home, "foreign.sqlite")
        with sqlite3.connect(foreign) as con:
            con.execute("CREATE TABLE records (a, b)")
        con.close()
        damaged = os.path.join(self.home, "damaged.sqlite")
        shutil.copy(path, damaged)
        con = sqlite3.connect(damaged)
        con.executemany("INSERT INTO records (time, station, port, operation, processor, serial, markBefore,"
                        " markAfter, sha256, file, result, error, seconds) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
                        [("2026-12-01T10:00:00", "bench", "COM1", "upload", "cpu", "S%d" % i, "none", "none",
                          "0" * 64, "/fw/%d.hex" % i, "ok", "", 1.0) for i in range(300)])
        con.commit()
        con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        con.execute("PRAGMA journal_mode=DELETE")
        con.close()
        page = 4096
        self.assertGreater(os.path.getsize(damaged), 8 * page)
        with open(damaged, "r+b") as f:
            f.seek(5 * page)
            f.write(bytes(random.Random(9).randrange(256) for _ in range(page)))

        locker = sqlite3.connect(path, isolation_level=None)
        locker.execute("BEGIN IMMEDIATE")
        try:
            cases = [(foreign, "not a production record of this tool (the table records has another layout)"),
                     (damaged, "the record database is damaged (")]
            if not WINE:  # Wine's file locks are its own, not those of a Linux process
                cases.append((path, "the record database is locked by another program (waited 10 s)"))
            for records, text in cases:
                with self.subTest(records=os.path.basename(records)):
                    r = self.cli("--json", "--port", "49", "--records", records, "--yes", "upload", EXAMPLE)
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertIn(text, self.json_of(r)["error"])
                    self.assertNotIn("Waiting for connection", r.stderr, "refused before the port opened")
        finally:
            locker.execute("ROLLBACK")
            locker.close()
        r = self.cli("--port", "49", "--json", "info")
        self.assertEqual(self.json_of(r)["fields"]["infoState"], "---EMPTY---", "nothing was programmed")

    def test_another_programs_database_is_neither_used_nor_changed(self):
        import sqlite3
        self.sim(181, "--profile", "avr-m328")
        foreign = os.path.join(self.home, "customers.sqlite")
        con = sqlite3.connect(foreign)
        con.execute("CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT)")
        con.executemany("INSERT INTO customers (name) VALUES (?)", [("Hartl",), ("Moser",)])
        con.commit()
        con.close()

        def state():
            beside = sorted(n for n in os.listdir(self.home) if n.startswith("customers.sqlite"))
            digest = hashlib.sha256(read(foreign, "rb")).hexdigest()
            con = sqlite3.connect(foreign)
            try:
                return (beside, digest, con.execute("SELECT type, name FROM sqlite_master").fetchall(),
                        con.execute("PRAGMA journal_mode").fetchone()[0])
            finally:
                con.close()
        before = state()
        self.assertEqual((before[0], before[2:]), (["customers.sqlite"], ([("table", "customers")], "delete")))
        for args in (["--json", "--port", "181", "--yes", "upload", EXAMPLE], ["--json", "history"],
                     ["--port", "181", "info"], ["history"]):
            with self.subTest(args=" ".join(args[:-1] if args[-1] == EXAMPLE else args)):
                r = self.cli("--records", foreign, *args)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                said = self.json_of(r)["error"] if "--json" in args else r.stdout
                self.assertIn("not a production record of this tool", said)
                self.assertNotIn("Waiting for connection", r.stdout + r.stderr, "refused before the port opened")
                self.assertEqual(state(), before, "the database was changed")
        r = self.cli("--port", "181", "--json", "info")
        self.assertEqual(self.json_of(r)["fields"]["infoState"], "---EMPTY---", "nothing was programmed")

    @unittest.skipIf(WINE, "mounts a small disk")
    def test_history_reads_a_record_on_a_read_only_disk(self):
        self.sim(50, "--profile", "avr-m328")
        disk = os.path.join(self.home, "disk")
        os.mkdir(disk)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk], capture_output=True).returncode:
            self.skipTest("cannot mount a small tmpfs here (needs root)")
        self.addCleanup(subprocess.run, ["umount", disk])
        records = os.path.join(disk, "records.sqlite")
        for _ in range(2):
            self.assertEqual(self.cli("--port", "50", "--records", records, "info").returncode, 0)
        subprocess.run(["mount", "-o", "remount,ro", disk], check=True)
        r = self.cli("--json", "--records", records, "history")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([x["port"] for x in self.json_of(r)["records"]], ["COM50", "COM50"])
        r = self.cli("--json", "--port", "50", "--records", records, "info")
        self.assertEqual(r.returncode, 2, "a unit is not worked on without its row")
        self.assertIn("can't be written here", self.json_of(r)["error"])

    def test_options_of_the_program_are_taken_after_the_command_too(self):
        self.sim(51, "--profile", "avr-m328")
        r = self.cli("upload", EXAMPLE, "--port", "51", "--yes", "--json")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.json_of(r)["units"][0]["fields"]["versionMark"], "261201a_")
        r = self.cli("history", "--json")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([x["operation"] for x in self.json_of(r)["records"]], ["upload"])
        line = os.path.join(self.home, "line2.sqlite")
        r = self.cli("info", "--json", "--port", "51", "--records", line)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.json_of(r)["fields"]["hwKey"], 0x1010)
        r = self.cli("history", "--records", line, "--json")
        self.assertEqual([x["operation"] for x in self.json_of(r)["records"]], ["info"], "the row went where it was told")
        r = self.cli("--help")
        self.assertIn("Usage: veloxa-cli [OPTIONS]", r.stdout)

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *["CliTest." + t for t in ARGS.tests]], verbosity=2)
