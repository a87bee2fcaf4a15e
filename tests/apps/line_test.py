#!/usr/bin/env python3
"""veloxa-cli forwarding its production record to a real line server
(veloxa-line on a throwaway PostgreSQL, tests/line/linefixture.py), with the
virtual unit writing the rows.

Usage: line_test.py CLI SIM LINE SOURCE [TEST...]"""
import argparse
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import unittest

_args = argparse.ArgumentParser()
_args.add_argument("cli")
_args.add_argument("sim")
_args.add_argument("line")
_args.add_argument("source")
_args.add_argument("tests", nargs="*")
ARGS = _args.parse_intermixed_args()
CLI, SIM, LINE, SOURCE = ARGS.cli, ARGS.sim, ARGS.line, ARGS.source
sys.path.insert(0, os.path.join(SOURCE, "tests", "line"))
from linefixture import LineRecord, Certificates  # noqa: E402

EXAMPLE = os.path.join(SOURCE, "examples", "261201a_demo_ign.hex")
ROWS = "SELECT count(*), count(DISTINCT (instance, local_id)) FROM rows"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CutAnswerProxy:
    """Passes each request on to the server and, while `cut` is set, drops
    the server's answer: the batch is stored, the station never hears so."""

    def __init__(self, port):
        self.port = port
        self.cut = True
        self.cuts = 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(client,), daemon=True).start()

    def _one(self, client):
        with client, socket.create_connection(("127.0.0.1", self.port)) as server:
            data = b""
            while b"\r\n\r\n" not in data:
                data += client.recv(65536)
            head, _, body = data.partition(b"\r\n\r\n")
            length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length"))
            while len(body) < length:
                body += client.recv(65536)
            server.sendall(head + b"\r\n\r\n" + body)
            answer = b""
            while True:
                chunk = server.recv(65536)
                if not chunk:
                    break
                answer += chunk
                h, _, b = answer.partition(b"\r\n\r\n")
                n = [int(l.split(b":")[1]) for l in h.split(b"\r\n") if l.lower().startswith(b"content-length")]
                if n and len(b) >= n[0]:
                    break
            if self.cut:
                self.cuts += 1
                return  # closed after the server committed, before the answer
            client.sendall(answer)

    def close(self):
        self.listener.close()


class LineTest(unittest.TestCase):
    com = 230

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="veloxa-line-")
        self.outputs = []
        self.line = LineRecord(LINE)
        self.line.__enter__()
        self.addCleanup(self.line.close)
        self.token = self.line.add_station("line-3")
        self.token_file = os.path.join(self.home, "token")
        with open(self.token_file, "w") as f:
            f.write(self.token + "\n")
        os.chmod(self.token_file, 0o600)
        self.sim_proc = subprocess.Popen([SIM, "--com", str(self.com), "--profile", "avr-m328"],
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                         env=dict(os.environ, VELOXA_HOME=self.home))
        assert self.sim_proc.stdout.readline().startswith("/dev/")
        self.records = os.path.join(self.home, "records.sqlite")

    def tearDown(self):
        self.sim_proc.terminate()
        self.sim_proc.wait(10)
        self.sim_proc.stdout.close()
        # Whatever ran, the token went nowhere but to the server.
        for text in self.outputs:
            self.assertNotIn(self.token, text)
        for name in os.listdir(self.home):
            path = os.path.join(self.home, name)
            if os.path.isfile(path) and name != "token":
                with open(path, "rb") as f:
                    self.assertNotIn(self.token.encode(), f.read(), name)
        shutil.rmtree(self.home, ignore_errors=True)

    def cli(self, *args, url=None, env=None, prefix=()):
        line = ["--line", url, "--line-token-file", self.token_file] if url else []
        r = subprocess.run([*prefix, CLI, "--records", self.records, *line, *args], capture_output=True, text=True,
                           timeout=120, stdin=subprocess.DEVNULL,
                           env=dict(os.environ, VELOXA_HOME=self.home, **(env or {})))
        self.outputs += [r.stdout, r.stderr]
        return r

    def info(self, url=None, **kw):
        r = self.cli("--port", str(self.com), "info", url=url, **kw)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def upload(self, url=None, **kw):
        r = self.cli("--port", str(self.com), "--yes", "--json", "upload", EXAMPLE, url=url, **kw)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(json.loads(r.stdout)["result"], "ok")
        return r

    def status(self, url):
        r = self.cli("--json", "line", "status", url=url)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return json.loads(r.stdout)

    def sync(self, url, code=0, **kw):
        r = self.cli("--json", "line", "sync", url=url, **kw)
        self.assertEqual(r.returncode, code, r.stdout + r.stderr)
        return json.loads(r.stdout)

    def central(self):
        return [int(x) for x in self.line.query(ROWS)[0]]

    def local(self, sql):
        with sqlite3.connect(self.records) as db:
            return db.execute(sql).fetchall()

    def every_row_queued(self):
        self.assertEqual(self.local("SELECT count(*) FROM records WHERE id NOT IN (SELECT record FROM line_outbox)"),
                         [(0,)], "a row without its queue entry")

    def test_rows_from_before_and_after_the_line_arrive_once(self):
        server = self.line.serve()
        self.info()
        self.info()
        self.assertEqual(self.local("SELECT count(*) FROM sqlite_master WHERE name LIKE 'line_%'"), [(0,)],
                         "without a line the record is left as it was")
        self.upload(url=server.url)  # forwarded right after the unit, and the rows from before
        self.every_row_queued()
        self.assertEqual(self.central(), [3, 3])
        self.assertEqual(self.status(server.url)["waiting"], 0)
        s = self.sync(server.url)
        self.assertEqual((s["delivered"], s["waiting"]), (0, 0), "nothing is sent twice")
        self.info()  # a run without the line still queues its row
        self.every_row_queued()
        self.assertEqual(self.sync(server.url)["delivered"], 1)
        self.assertEqual(self.central(), [4, 4])
        ops = self.line.query("SELECT operation, host FROM rows ORDER BY local_id")
        self.assertEqual([o for o, _ in ops], ["info", "info", "upload", "info"])
        st = self.status(server.url)
        self.assertEqual((st["waiting"], st["delivered"], st["conflicts"]), (0, 4, 0))
        # The supervisors' page is the root of the same server, whatever path the line was given.
        self.assertEqual(st["page"], server.url + "/")
        self.assertEqual(self.status(server.url + "/api/v1?x=1#y")["page"], server.url + "/")
        self.assertIn("Page:          %s/" % server.url, self.cli("line", "status", url=server.url).stdout)
        self.assertNotEqual(st["lastSuccess"], "")

    def test_a_server_down_neither_fails_an_upload_nor_loses_a_row(self):
        down = "http://127.0.0.1:%d" % free_port()
        r = self.upload(url=down)
        self.assertIn("waiting for the line server", r.stderr)
        self.info(url=down)
        st = self.status(down)
        self.assertEqual(st["waiting"], 2)
        self.assertIn("refused", st["lastError"])
        s = self.sync(down, code=4)
        self.assertEqual(s["waiting"], 2)
        server = self.line.serve()
        self.assertEqual(self.sync(server.url)["delivered"], 2)
        self.assertEqual(self.central(), [2, 2])
        self.assertEqual(self.sync(server.url)["delivered"], 0)
        self.assertEqual(self.central(), [2, 2], "a row stored twice")

    def test_a_server_that_never_answers_neither_holds_an_upload_nor_hides_a_row(self):
        # It takes the connection and says nothing: the batch is still in
        # flight when the command line ends, and what it says waits is all.
        silent = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(silent.close)
        taken = []
        threading.Thread(target=lambda: taken.extend(iter(lambda: silent.accept()[0], None)), daemon=True).start()
        url = "http://127.0.0.1:%d" % silent.getsockname()[1]
        for n in (1, 2, 3):
            r = self.upload(url=url)
            self.assertEqual(json.loads(r.stdout).get("lineWaiting"), n, r.stdout)
            self.assertIn("%d row(s) waiting for the line server" % n, r.stderr)
        self.every_row_queued()
        self.assertEqual(self.sync(self.line.serve().url)["delivered"], 3)
        self.assertEqual(self.central(), [3, 3])

    def test_an_answer_lost_after_the_commit_is_sent_again_and_stored_once(self):
        server = self.line.serve()
        proxy = CutAnswerProxy(server.port)
        self.addCleanup(proxy.close)
        self.info()
        self.info()
        s = self.sync(proxy.url, code=4)
        self.assertGreaterEqual(proxy.cuts, 1)
        self.assertEqual(s["waiting"], 2, "rows counted delivered without an answer")
        self.assertEqual(self.central(), [2, 2], "the server had stored them")
        proxy.cut = False
        self.assertEqual(self.sync(proxy.url)["delivered"], 2)
        self.assertEqual(self.central(), [2, 2])

    def test_a_record_made_anew_or_restored_from_an_old_copy(self):
        server = self.line.serve()
        for _ in range(2):
            self.info(url=server.url)
        old = os.path.join(self.home, "old-copy.sqlite")
        shutil.copy(self.records, old)
        for _ in range(2):
            self.info(url=server.url)
        self.assertEqual(self.central(), [4, 4])
        before = self.line.query("SELECT local_id, time_text FROM rows ORDER BY local_id")

        # Restored: rows 3 and 4 are written anew with other content.
        for suffix in ("-wal", "-shm"):
            if os.path.exists(self.records + suffix):
                os.remove(self.records + suffix)
        shutil.copy(old, self.records)
        for _ in range(3):
            self.info(url=server.url)
        self.sync(server.url)
        st = self.status(server.url)
        self.assertEqual((st["conflicts"], st["delivered"], st["waiting"]), (2, 3, 0))
        self.assertEqual(self.line.query("SELECT local_id, time_text FROM rows ORDER BY local_id")[:4], before,
                         "a stored row was overwritten")
        self.assertEqual(self.central(), [5, 5])
        self.assertEqual(int(self.line.query("SELECT count(*) FROM conflicts")[0][0]), 2)

        # Made anew: another instance, every row of it stored.
        instance = st["instance"]
        for name in os.listdir(self.home):
            if name.startswith("records.sqlite"):
                os.remove(os.path.join(self.home, name))
        for _ in range(2):
            self.info(url=server.url)
        st = self.status(server.url)
        self.assertNotEqual(st["instance"], instance)
        self.assertEqual((st["delivered"], st["waiting"], st["conflicts"]), (2, 0, 0))
        self.assertEqual(self.central(), [7, 7])

    def test_a_station_clock_an_hour_ahead_is_kept_and_flagged(self):
        if not shutil.which("faketime"):
            self.skipTest("faketime is not installed")
        server = self.line.serve()
        self.info(url=server.url, prefix=("faketime", "-f", "+1h"), env={"FAKETIME_DONT_FAKE_MONOTONIC": "1"})
        self.info(url=server.url)
        rows = self.line.query("SELECT local_id, clock_flagged, time_text FROM rows ORDER BY local_id")
        self.assertEqual([(r[0], r[1]) for r in rows], [("1", "t"), ("2", "f")])
        local = self.local("SELECT time FROM records ORDER BY id")
        self.assertEqual([r[2][:19] for r in rows], [t for (t,) in local], "the station's time kept as sent")

    def test_certificates_are_checked_before_anything_is_sent(self):
        certs = self.line.certs
        good = self.line.serve(tls=True)
        self_signed = self.line.serve(cert=certs.self_signed)
        wrong_host = self.line.serve(cert=certs.wrong_host)
        self.info()
        pin = Certificates.pin(certs.server)
        cases = [
            # (server, options, refused)
            (wrong_host, ["--line-ca", certs.ca], True),
            (self_signed, ["--line-ca", certs.ca], True),
            (good, ["--line-ca", certs.other_ca], True),
            (good, [], True),  # the system's store does not know the test CA
            (self_signed, ["--line-pin", pin], True),
            (good, ["--line-pin", "0" * 64], True),
            (good, ["--line-pin", pin.upper()], False),
            (good, ["--line-ca", certs.ca], False),
        ]
        for server, options, refused in cases:
            with self.subTest(server=server.url, options=options):
                r = self.cli("--json", *options, "line", "sync", url=server.url)
                if refused:
                    self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
                    self.assertIn("certificate refused", json.loads(r.stdout)["error"])
                    self.assertEqual(self.central(), [0, 0])
                    self.assertFalse(any("batch" in l for l in server.log), "the server saw a batch")
                else:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(self.central(), [1, 1])
                    self.local("UPDATE line_outbox SET state = 0")  # the next is sent again: a duplicate

    def test_the_token_stays_secret(self):
        server = self.line.serve()
        os.chmod(self.token_file, 0o644)
        r = self.cli("--port", str(self.com), "--json", "info", url=server.url)
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("chmod 600", json.loads(r.stdout)["error"])
        self.assertFalse(os.path.exists(self.records), "refused before anything was done")
        os.chmod(self.token_file, 0o600)
        log, trace = os.path.join(self.home, "units.log"), os.path.join(self.home, "trace.txt")
        self.info(url=server.url)
        r = self.cli("--port", str(self.com), "--log", log, "--trace", trace, "--yes", "upload", EXAMPLE,
                     "--line", server.url, env={"VELOXA_LINE_TOKEN": self.token})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.central(), [2, 2])
        r = self.cli("--line", server.url, "line", "status", env={"VELOXA_LINE_TOKEN": self.token})
        self.assertEqual(r.returncode, 0)
        self.line.revoke_station("line-3")
        self.info()
        s = self.sync(server.url, code=3)
        self.assertIn("401", s["error"])
        self.assertEqual(self.central(), [2, 2])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *["LineTest." + t for t in ARGS.tests]], verbosity=2)
