#!/usr/bin/env python3
"""A line of eight stations programming units at once, all forwarding to one
veloxa-line over HTTPS: six Linux veloxa-cli, the Windows veloxa-cli.exe
under Wine and the Qt window, each on its own virtual unit. The central
record then holds every local row exactly once, field for field, as
Python's sqlite3 reads the stations' records and psql the central one.

Usage: line_stations_test.py CLI EXE WINDOW SIM VELOXA_LINE SOURCE [TEST...]"""
import argparse
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from winetools import ENV, PREFIX, wine, z_path  # noqa: E402

_args = argparse.ArgumentParser()
for name in ("cli", "exe", "window", "sim", "line", "source"):
    _args.add_argument(name)
_args.add_argument("tests", nargs="*")
ARGS = _args.parse_args()
sys.path.insert(0, os.path.join(ARGS.source, "tests", "line"))
from linefixture import LineRecord, Certificates  # noqa: E402

EXAMPLE = os.path.join(ARGS.source, "examples", "261201a_demo_ign.hex")
# COM numbers of this test alone: the prefix is shared with tests beside it.
FIRST_COM = 200
LINUX_STATIONS = 6
OPERATIONS = 4  # per command-line station: uploads, and verifies between them

# The local record's columns and the central record's names for them.
FIELDS = [("time", "time_text"), ("station", "host"), ("port", "port"), ("operation", "operation"),
          ("hwKey", "hw_key"), ("processor", "processor"), ("serial", "serial"),
          ("markBefore", "mark_before"), ("markAfter", "mark_after"), ("sha256", "sha256"), ("file", "file"),
          ("result", "result"), ("error", "error"), ("seconds", "seconds")]


def wait_until(done, timeout=120):
    """Polls for an event no stream announces; the limit only ends a hang."""
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


class Station:
    def __init__(self, test, name, com, kind):
        self.name, self.com, self.kind = name, com, kind
        self.home = tempfile.mkdtemp(prefix="veloxa-%s-" % name)
        test.addCleanup(shutil.rmtree, self.home, True)
        self.token = test.line.add_station(name)
        self.token_file = os.path.join(self.home, "token")
        with open(self.token_file, "w") as f:
            f.write(self.token + "\n")
        os.chmod(self.token_file, 0o600)
        self.sim = subprocess.Popen([ARGS.sim, "--com", str(com), "--profile", "avr-m328"], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True, env=dict(os.environ, VELOXA_HOME=self.home))
        test.addCleanup(self.stop_sim)
        device = self.sim.stdout.readline().strip()
        assert device.startswith("/dev/"), device
        if kind == "wine":
            link = os.path.join(PREFIX, "dosdevices", "com%d" % com)
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(device, link)
        self.results = []

    def stop_sim(self):
        self.sim.terminate()
        self.sim.wait(10)
        self.sim.stdout.close()

    def local_rows(self):
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.home, "records.sqlite"), uri=True)
        try:
            db.row_factory = sqlite3.Row
            return [dict(r) for r in db.execute("SELECT * FROM records ORDER BY id")]
        finally:
            db.close()


class LineOfStations(unittest.TestCase):
    def setUp(self):
        self.line = LineRecord(ARGS.line)
        self.line.__enter__()
        self.addCleanup(self.line.close)
        self.server = self.line.serve(tls=True)

    def cli_args(self, st, *args):
        line = ["--line", self.server.url, "--line-token-file", st.token_file, "--line-ca", self.line.certs.ca]
        return [ARGS.cli, *line, *args]

    def run_linux(self, st):
        for n in range(OPERATIONS):
            op = "upload" if n % 2 == 0 else "verify"
            r = subprocess.run(self.cli_args(st, "--port", str(st.com), op, EXAMPLE), capture_output=True, text=True,
                               timeout=120, env=dict(os.environ, VELOXA_HOME=st.home))
            st.results.append((op, r.returncode, r.stdout + r.stderr))

    def run_wine(self, st):
        pin = Certificates.pin(self.line.certs.server)
        for n in range(OPERATIONS):
            op = "upload" if n % 2 == 0 else "verify"
            r = wine(ARGS.exe, "--line", self.server.url, "--line-token-file", z_path(st.token_file),
                     "--line-pin", pin, "--port", str(st.com), op, z_path(EXAMPLE),
                     env=dict(ENV, VELOXA_HOME=st.home))
            st.results.append((op, r.returncode, r.stdout + r.stderr))

    def central_count(self, name):
        return int(self.line.query("SELECT count(*) FROM line_history WHERE station = '%s'" % name)[0][0])

    def run_window(self, st):
        with open(os.path.join(st.home, "Veloxa_v2.0.ini"), "w") as f:
            f.write("[BOOTLOADER]\nComPort=%d\nDir=%s\nLine=%s\nLineTokenFile=%s\nLineCa=%s\n"
                    % (st.com, EXAMPLE, self.server.url, st.token_file, self.line.certs.ca))
        proc = subprocess.Popen([ARGS.window, "--upload", "--log-status", "--answer", "no"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True,
                                env=dict(os.environ, VELOXA_HOME=st.home, QT_QPA_PLATFORM="offscreen"))
        seen = []
        try:
            for text in proc.stdout:
                seen.append(text)
                if "succesfully" in text or "NOT programmed" in text:
                    break
            # The window forwards by itself, with no command line to help it.
            delivered = wait_until(lambda: self.central_count(st.name) == len(st.local_rows()))
            st.results.append(("window upload", 0 if delivered else 1, "".join(seen)))
        finally:
            proc.terminate()
            proc.wait(30)
            proc.stdout.close()

    def test_eight_stations_at_once_store_each_row_once_and_field_for_field(self):
        stations = [Station(self, "station-%d" % (i + 1), FIRST_COM + i, "linux") for i in range(LINUX_STATIONS)]
        stations.append(Station(self, "station-wine", FIRST_COM + LINUX_STATIONS, "wine"))
        stations.append(Station(self, "station-window", FIRST_COM + LINUX_STATIONS + 1, "window"))
        runners = {"linux": self.run_linux, "wine": self.run_wine, "window": self.run_window}
        threads = [threading.Thread(target=runners[st.kind], args=(st,)) for st in stations]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for st in stations:
            for op, rc, output in st.results:
                self.assertEqual(rc, 0, "%s %s: %s" % (st.name, op, output))
            self.assertNotIn(st.token, "".join(o for _, _, o in st.results))
        # What a command line could not send within its exit wait goes now.
        for st in stations[:LINUX_STATIONS]:
            r = subprocess.run(self.cli_args(st, "line", "sync"), capture_output=True, text=True, timeout=120,
                               env=dict(os.environ, VELOXA_HOME=st.home))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = wine(ARGS.exe, "--line", self.server.url, "--line-token-file", z_path(stations[LINUX_STATIONS].token_file),
                 "--line-pin", Certificates.pin(self.line.certs.server), "line", "sync",
                 env=dict(ENV, VELOXA_HOME=stations[LINUX_STATIONS].home))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        columns = ", ".join(c for _, c in FIELDS)
        central = self.line.query("SELECT station, instance, local_id, %s FROM line_history" % columns)
        local_total = 0
        keys = set()
        for st in stations:
            rows = st.local_rows()
            self.assertGreater(len(rows), 0, st.name)
            local_total += len(rows)
            mine = {int(c[2]): c for c in central if c[0] == st.name}
            self.assertEqual(sorted(mine), [r["id"] for r in rows], st.name)
            for r in rows:
                c = mine[r["id"]]
                keys.add((c[0], c[1], c[2]))
                for (local, _), value in zip(FIELDS, c[3:]):
                    want = r[local]
                    if local == "time":
                        self.assertTrue(value.startswith(want), (st.name, r["id"], value, want))
                    elif local == "hwKey":
                        self.assertEqual(value, "" if want is None else str(want), (st.name, r["id"], local))
                    elif local == "seconds":
                        self.assertAlmostEqual(float(value), want, places=6, msg=(st.name, r["id"]))
                    else:
                        self.assertEqual(value, want, (st.name, r["id"], local))
        self.assertEqual(len(central), local_total)
        self.assertEqual(len(keys), local_total)  # each row exactly once
        self.assertEqual(self.line.query("SELECT count(*) FROM conflicts")[0][0], "0")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *ARGS.tests], verbosity=2)
