#!/usr/bin/env python3
"""veloxa-line end to end: a throwaway PostgreSQL, the real server over
loopback HTTP and TLS, Python's http.client, curl and psql as independent
peers.

Usage: line_test.py VELOXA_LINE [TEST...]   (TEST: a method name)"""
import json
import os
import subprocess
import sys
import threading
import unittest
import uuid

PROGRAM = sys.argv[1]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linefixture import LineRecord, make_batch, make_row, now_iso, run_tests  # noqa: E402


def statuses(answer):
    return [r["status"] for r in answer["results"]]


class LineTest(unittest.TestCase):
    def setUp(self):
        self.line = LineRecord(PROGRAM)
        self.addCleanup(self.line.close)

    def count(self, table="rows"):
        return int(self.line.query("SELECT count(*) FROM %s" % table)[0][0])


class IngestTest(LineTest):
    def test_stored_duplicate_and_conflict(self):
        token = self.line.add_station("line-3")
        server = self.line.serve()
        instance = str(uuid.uuid4())
        batch = make_batch(instance, [make_row(i) for i in (1, 2, 3)], station="line-3")
        status, answer = server.post(token, batch)
        self.assertEqual(status, 200, answer)
        self.assertEqual(statuses(answer), ["stored"] * 3)
        self.assertEqual([r["id"] for r in answer["results"]], [1, 2, 3])
        self.assertIsInstance(answer["clockOffsetSeconds"], float)
        self.assertRegex(answer["received"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")

        status, answer = server.post(token, batch)
        self.assertEqual((status, statuses(answer)), (200, ["duplicate"] * 3))

        # Same key, other content: kept aside, the stored row untouched; sent
        # twice it is still one conflict.
        batch["rows"][1]["result"] = "failed"
        batch["rows"][1]["error"] = "verify failed at 0x0100"
        for _ in range(2):
            status, answer = server.post(token, batch)
            self.assertEqual((status, statuses(answer)), (200, ["duplicate", "conflict", "duplicate"]))
        self.assertEqual(self.line.query("SELECT local_id, result, error FROM rows ORDER BY local_id"),
                         [["1", "ok", ""], ["2", "ok", ""], ["3", "ok", ""]])
        self.assertEqual(self.count("conflicts"), 1)
        r = self.line.run("conflicts", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        conflicts = json.loads(r.stdout)["conflicts"]
        self.assertEqual(len(conflicts), 1)
        c = conflicts[0]
        self.assertEqual((c["station"], c["instance"], c["id"]), ("line-3", instance, 2))
        self.assertEqual(sorted(c["differing"]), ["error", "result"])
        self.assertEqual((c["stored"]["result"], c["sent"]["result"]), ("ok", "failed"))
        text = self.line.run("conflicts").stdout
        self.assertIn("line-3 instance %s row 2" % instance, text)
        self.assertIn('stored "ok", sent "failed"', text)

        # Another record instance of the same station is a key of its own.
        status, answer = server.post(token, make_batch(str(uuid.uuid4()), [make_row(1)]))
        self.assertEqual((status, statuses(answer)), (200, ["stored"]))
        # Four batches answered 200, and one line of log each; nothing secret in it.
        self.assertTrue(server.wait_log(r"rows=1 stored=1 duplicate=0 conflict=0"))
        batch_lines = [l for l in server.log if "batch station=line-3 rows=" in l]
        self.assertEqual(len(batch_lines), 5, server.log)
        for l in server.log:
            self.assertNotIn(token, l)
            self.assertNotIn("261219-101530", l)

    def test_the_same_batch_twice_at_once_is_stored_once(self):
        # A station whose answer was lost sends its batch again while the
        # first may still be in flight: the second waits for the first's
        # rows and finds them its own, never a conflict.
        token = self.line.add_station("line-3")
        server = self.line.serve()
        for round_ in range(5):
            batch = make_batch(str(uuid.uuid4()), [make_row(i) for i in range(1, 301)])
            answers = [None, None]

            def post(n):
                answers[n] = server.post(token, batch)
            threads = [threading.Thread(target=post, args=(n,)) for n in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for status, answer in answers:
                self.assertEqual(status, 200, answer)
            for n in range(300):
                self.assertEqual(sorted(a["results"][n]["status"] for _, a in answers), ["duplicate", "stored"],
                                 "round %d row %d" % (round_, n + 1))
        self.assertEqual(self.count(), 1500)
        self.assertEqual(self.count("conflicts"), 0)

    def test_every_text_stored_exactly(self):
        token = self.line.add_station("line-3")
        server = self.line.serve()
        texts = ["'; DROP TABLE rows; --", 'say "hi"', "back\\slash \\x00 \\\\", "Ünïcødé ✓ 😀 \u2028 中文",
                 "tab\tnew\nline\r", "$1 $$ %s %n {}", ""]
        keys = ["host", "port", "operation", "processor", "serial", "markBefore", "markAfter", "sha256", "file",
                "result", "error"]
        rows = []
        for i, t in enumerate(texts, 1):
            rows.append(make_row(i, **{k: "%s:%s" % (k, t) if t else "" for k in keys}))
        status, answer = server.post(token, make_batch(str(uuid.uuid4()), rows))
        self.assertEqual((status, statuses(answer)), (200, ["stored"] * len(texts)), answer)
        columns = ["host", "port", "operation", "processor", "serial", "mark_before", "mark_after", "sha256", "file",
                   "result", "error"]
        got = self.line.query("SELECT local_id, %s FROM rows ORDER BY local_id" %
                              ", ".join("encode(convert_to(%s, 'UTF8'), 'hex')" % c for c in columns))
        for row, (i, *hexes) in zip(rows, got):
            self.assertEqual(int(i), row["id"])
            for k, h in zip(keys, hexes):
                self.assertEqual(bytes.fromhex(h).decode(), row[k], k)
        # The same text in every field again is a duplicate, not a conflict.
        status, answer = server.post(token, make_batch(str(uuid.uuid4()), rows[:1]))
        self.assertEqual(status, 200)

    def test_history_matches_rows(self):
        token = self.line.add_station("line-3")
        other = self.line.add_station("line-4")
        server = self.line.serve()
        instance = str(uuid.uuid4())
        rows = [make_row(1, time="2026-12-18T08:00:00+01:00", serial="S-1", hwKey=None, seconds=3),
                make_row(2, time="2026-12-19T09:30:00.250+01:00", serial="S-2", file='a,b "c"', result="failed",
                         error="refused, badly"),
                make_row(3, time="2026-12-20T10:00:00-05:00", serial="S-1", seconds=0.1)]
        self.assertEqual(server.post(token, make_batch(instance, rows))[0], 200)
        self.assertEqual(server.post(other, make_batch(instance, [make_row(1, serial="S-9")]))[0], 200)

        r = self.line.run("history", "--json", "--station", "line-3")
        self.assertEqual(r.returncode, 0, r.stderr)
        records = json.loads(r.stdout)["records"]
        self.assertEqual([x["id"] for x in records], [1, 2, 3])
        for sent, got in zip(rows, records):
            for key, value in sent.items():
                if key == "hwKey" and value is None:
                    self.assertNotIn("hwKey", got)
                elif key != "id":
                    self.assertEqual(got[key], value, key)
            self.assertEqual((got["station"], got["instance"]), ("line-3", instance))
            self.assertRegex(got["received"], r"Z$")
        # The reader role reads it too; the filters; csv as a csv reader sees it.
        r = self.line.run("history", "--json", "--serial", "S-1", "--since", "2026-12-19", user="line_viewer")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([(x["station"], x["id"]) for x in json.loads(r.stdout)["records"]], [("line-3", 3)])
        r = self.line.run("history", "--csv", "--since", "2026-12-19T09:30")
        import csv
        import io
        table = list(csv.DictReader(io.StringIO(r.stdout)))
        self.assertEqual([(t["station"], t["id"]) for t in table], [("line-3", "2"), ("line-4", "1"), ("line-3", "3")])
        self.assertEqual((table[0]["file"], table[0]["error"], table[0]["seconds"]), ('a,b "c"', "refused, badly", "12.500"))
        self.assertEqual(table[0]["hwKey"], "0x1010")
        self.assertEqual(len(self.line.run("history").stdout.strip().splitlines()), 5)
        for bad in (["--since", "19.12.2026"], ["--json", "--csv"]):
            r = self.line.run("history", *bad)
            self.assertEqual(r.returncode, 2, bad)

    def test_clock_offset_kept_and_flagged(self):
        token = self.line.add_station("line-3")
        server = self.line.serve()
        cases = [(3600, True), (-3600, True), (0, False), (100, False)]
        for n, (shift, flagged) in enumerate(cases, 1):
            row = make_row(n, time=now_iso(60, shift))
            status, answer = server.post(token, make_batch(str(uuid.uuid4()), [row], sent=now_iso(60, shift)))
            self.assertEqual(status, 200)
            self.assertAlmostEqual(answer["clockOffsetSeconds"], shift, delta=5)
            got = self.line.query("SELECT r.time_text, r.clock_flagged, round(b.clock_offset_s) FROM rows r "
                                  "JOIN batches b ON b.id = r.batch_id WHERE r.local_id = %d" % n)
            self.assertEqual(got[0][0], row["time"])
            self.assertEqual(got[0][1], "t" if flagged else "f", shift)
            self.assertAlmostEqual(float(got[0][2]), shift, delta=5)

    def test_stations_added_listed_revoked(self):
        token = self.line.add_station("line-3")
        self.assertRegex(token, r"^[0-9a-f]{64}$")
        self.assertNotEqual(token, self.line.add_station("line-4"))
        # Only the token's hash is kept.
        self.assertEqual(self.line.query("SELECT count(*) FROM stations WHERE encode(token_hash, 'hex') = '%s'"
                                         % __import__("hashlib").sha256(token.encode()).hexdigest()), [["1"]])
        self.assertEqual(self.line.query("SELECT count(*) FROM stations WHERE position('%s' in "
                                         "stations::text) > 0" % token), [["0"]])
        cases = [(["station", "add", "line-3"], 1), (["station", "add", ""], 2), (["station", "revoke", "nobody"], 1),
                 (["station", "revoke", "line-4"], 0), (["station"], 2), (["bogus"], 2)]
        for args, code in cases:
            self.assertEqual(self.line.run(*args).returncode, code, args)
        server = self.line.serve()
        self.assertEqual(server.post(token, make_batch(str(uuid.uuid4()), [make_row(1)], waiting=7))[0], 200)
        listed = {s["name"]: s for s in json.loads(self.line.run("station", "list", "--json").stdout)["stations"]}
        self.assertEqual(listed["line-3"]["waiting"], 7)
        self.assertIsNone(listed["line-3"]["revoked"])
        self.assertIsNotNone(listed["line-3"]["lastSeen"])
        self.assertIsNone(listed["line-4"]["lastSeen"])
        self.assertIsNotNone(listed["line-4"]["revoked"])


class RefusalTest(LineTest):
    def test_tokens_refused_store_nothing(self):
        token = self.line.add_station("line-3")
        revoked = self.line.add_station("line-old")
        self.line.revoke_station("line-old")
        server = self.line.serve()
        batch = make_batch(str(uuid.uuid4()), [make_row(1)])
        body = json.dumps(batch).encode()
        cases = [("no token", {}), ("wrong", {"Authorization": "Bearer " + "0" * 64}),
                 ("revoked", {"Authorization": "Bearer " + revoked}), ("not bearer", {"Authorization": "Basic " + token}),
                 ("empty", {"Authorization": "Bearer "}), ("token's hash", {"Authorization": "Bearer " +
                  __import__("hashlib").sha256(token.encode()).hexdigest()})]
        for name, headers in cases:
            status, answer = server.request("POST", "/api/v1/batch", body, headers)
            self.assertEqual(status, 401, name)
            self.assertIn("token", answer["error"], name)
        self.assertEqual(self.count(), 0)
        self.assertEqual(self.count("batches"), 0)
        # Another station's name in the body: 403, nothing stored.
        status, answer = server.post(token, dict(batch, station="line-4"))
        self.assertEqual(status, 403)
        self.assertIn("another station", answer["error"])
        self.assertEqual(self.count(), 0)
        # Revoked while the server runs: refused from the next batch on.
        self.assertEqual(server.post(token, batch)[0], 200)
        self.line.revoke_station("line-3")
        self.assertEqual(server.post(token, make_batch(str(uuid.uuid4()), [make_row(2)]))[0], 401)
        self.assertEqual(self.count(), 1)

    def test_malformed_batches_refused_clearly(self):
        token = self.line.add_station("line-3")
        server = self.line.serve(args=["--max-body", "400000"])
        good = make_batch(str(uuid.uuid4()), [make_row(1)])

        def with_row(**change):
            row = make_row(1)
            for k, v in change.items():
                if v is KeyError:
                    del row[k]
                else:
                    row[k] = v
            return json.dumps(make_batch(good["instance"], [row]))

        def with_batch(**change):
            b = dict(good)
            for k, v in change.items():
                if v is KeyError:
                    del b[k]
                else:
                    b[k] = v
            return json.dumps(b)

        valid = json.dumps(good).encode()
        bad_utf8 = valid.replace(b"PC-LINE3", b"PC-\xffLINE3")
        overlong = valid.replace(b"PC-LINE3", b"PC-\xc0\xafLINE")
        cases = [
            ("{x", 400, "malformed JSON at byte"),
            ("", 400, "malformed JSON"),
            ("[]", 400, "must be a JSON object"),
            (valid.decode() + " []", 400, "malformed JSON"),
            (with_batch(instance=KeyError), 400, 'batch: missing key "instance"'),
            (with_batch(rows=KeyError), 400, 'batch: missing key "rows"'),
            (with_batch(colour="red"), 400, 'batch: unknown key "colour"'),
            (with_batch(instance="F79E3A87-BD33-43EE-B023-E7594C425988"), 400, "lower-case UUID"),
            (with_batch(instance="not-a-uuid"), 400, "lower-case UUID"),
            (with_batch(sent="yesterday"), 400, "batch.sent"),
            (with_batch(waiting=-1), 400, "batch.waiting: out of range"),
            (with_batch(waiting="3"), 400, "batch.waiting: expected an integer"),
            (with_batch(rows={}), 400, "batch.rows: expected an array"),
            (with_batch(station=3), 400, "batch.station: expected a string"),
            (with_batch(rows=[make_row(1), make_row(1)]), 400, "is in the batch twice"),
            (with_batch(rows=[5]), 400, "rows[0]: expected an object"),
            (with_row(colour="red"), 400, 'rows[0]: unknown key "colour"'),
            (with_row(station="line-3"), 400, "rows carry no station: a row's station is its token's"),
            (with_row(error=KeyError), 400, 'rows[0]: missing key "error"'),
            (with_row(id="12"), 400, "rows[0].id: expected an integer"),
            (with_row(id=1.5), 400, "rows[0].id: expected an integer"),
            (with_row(id=0), 400, "rows[0].id: out of range"),
            (with_row(id=2 ** 64), 400, "rows[0].id"),
            (with_row(hwKey="0x1010"), 400, "rows[0].hwKey: expected an integer"),
            (with_row(hwKey=True), 400, "rows[0].hwKey: expected an integer"),
            (with_row(seconds="12"), 400, "rows[0].seconds: expected a number"),
            (with_row(seconds=None), 400, "rows[0].seconds: expected a number"),
            (with_row(serial=123), 400, "rows[0].serial: expected a string"),
            (with_row().replace('"seconds": 12.5', '"seconds": 1e400'), 400, "a number out of range"),
            (with_row().replace('"seconds": 12.5', '"seconds": Infinity'), 400, "malformed JSON"),
            (with_row(serial="a\u0000b"), 400, "rows[0].serial: holds a NUL"),
            (with_row(time="2026-12-19T22:39:58"), 400, "rows[0].time: expected ISO 8601"),
            (with_row(time="2026-02-30T22:39:58+01:00"), 400, "rows[0].time"),
            ('{"instance": "a", "instance": "b"}', 400, "twice"),
            (with_row().replace('"PC-LINE3"', '"\\ud800"'), 400, "malformed JSON"),
            ('{"rows": [[[[[[1]]]]]]}', 400, "nested deeper"),
            (bad_utf8, 400, "not UTF-8: invalid byte at offset %d" % bad_utf8.index(b"\xff")),
            (overlong, 400, "not UTF-8: invalid byte at offset %d" % overlong.index(b"\xc0")),
            (b'{"instance": "\xe2\x82"}', 400, "not UTF-8: invalid byte at offset 14"),
            (with_batch(rows=[make_row(i) for i in range(1, 1002)]), 413, "1001 rows, more than the limit of 1000"),
            ("x" * 400001, 413, "limit"),
        ]
        for body, status, text in cases:
            got, answer = server.post(token, body)
            with self.subTest(expect=text):
                self.assertEqual(got, status, answer)
                self.assertIsInstance(answer, dict, answer)
                self.assertIn(text, answer["error"])
        self.assertEqual(self.count(), 0)
        self.assertEqual(self.count("batches"), 0)
        # Still serving.
        self.assertEqual(server.request("GET", "/api/v1/health"), (200, {"ok": True}))
        status, answer = server.post(token, good)
        self.assertEqual((status, statuses(answer)), (200, ["stored"]))
        self.assertEqual(server.request("GET", "/api/v1/nothing")[0], 404)

    def test_limits_of_a_server(self):
        token = self.line.add_station("line-3")
        server = self.line.serve(args=["--max-rows", "3", "--max-body", "3000"])
        instance = str(uuid.uuid4())
        cases = [([make_row(i) for i in (1, 2, 3)], 200), ([make_row(i) for i in (4, 5, 6, 7)], 413),
                 ([make_row(8, file="x" * 2900)], 413)]
        for rows, status in cases:
            self.assertEqual(server.post(token, make_batch(instance, rows))[0], status, len(rows))
        # The default body limit is 4 MiB.
        server = self.line.serve()
        body = json.dumps(make_batch(instance, [make_row(1)])).encode()
        big = body[:-1] + b" " * (4 * 1024 * 1024 - len(body)) + b"}"
        self.assertEqual(len(big), 4 * 1024 * 1024)
        self.assertEqual(server.post(token, big)[0], 200)
        status, answer = server.post(token, big[:-1] + b" }")
        self.assertEqual(status, 413)
        self.assertIn("limit", answer["error"])
        self.assertEqual(self.count(), 3)


class RightsTest(LineTest):
    def test_roles_have_only_their_rights(self):
        token = self.line.add_station("line-3")
        server = self.line.serve()
        self.assertEqual(server.post(token, make_batch(str(uuid.uuid4()), [make_row(1)]))[0], 200)
        pg = self.line.postgres
        refused = [
            ("line_server", "SELECT * FROM rows"),
            ("line_server", "SELECT * FROM stations"),
            ("line_server", "SELECT * FROM line_history"),
            ("line_server", "INSERT INTO rows (station_id) VALUES (1)"),
            ("line_server", "INSERT INTO rows SELECT * FROM rows ON CONFLICT DO NOTHING"),
            ("line_server", "UPDATE stations SET revoked = NULL"),
            ("line_server", "DELETE FROM rows"),
            ("line_viewer", "SELECT * FROM rows"),
            ("line_viewer", "SELECT * FROM stations"),
            ("line_viewer", "DELETE FROM rows"),
            ("line_viewer", "INSERT INTO stations (name, token_hash) VALUES ('x', 'x')"),
            ("line_viewer", "SELECT line_ingest('x', '{}')"),
            ("line_viewer", "SELECT * FROM line_station_by_token('x')"),
            ("line_viewer", "UPDATE rows SET result = 'ok'"),
        ]
        for user, sql in refused:
            r = pg.psql_run(sql, user)
            self.assertNotEqual(r.returncode, 0, (user, sql))
            self.assertIn("permission denied", r.stderr, (user, sql))
        for view in ("line_history", "line_yield", "line_first_attempts", "line_first_pass_yield", "line_failures",
                     "line_serial_attempts", "line_station_health", "line_conflicts"):
            r = pg.psql_run("SELECT * FROM %s" % view, "line_viewer")
            self.assertEqual(r.returncode, 0, (view, r.stderr))
        # A wrong token hash through the function itself stores nothing.
        r = pg.psql_run("SELECT line_ingest(decode(repeat('00', 32), 'hex'), '{}')", "line_server")
        self.assertIn("unknown or revoked token", r.stderr)
        self.assertEqual(self.count(), 1)

    def test_supervisor_views(self):
        token = self.line.add_station("line-3")
        other = self.line.add_station("line-4")
        server = self.line.serve()
        rows3 = [make_row(1, serial="A", result="failed", error="no answer", time="2026-12-19T10:05:00+01:00"),
                 make_row(2, serial="A", time="2026-12-19T10:15:00+01:00"),
                 make_row(3, serial="B", time="2026-12-19T10:20:00+01:00"),
                 make_row(4, serial="C", result="failed", error="no answer", time="2026-12-19T11:20:00+01:00")]
        rows4 = [make_row(1, serial="C", time="2026-12-19T12:00:00+01:00", markAfter="261220b_")]
        self.assertEqual(server.post(token, make_batch(str(uuid.uuid4()), rows3))[0], 200)
        self.assertEqual(server.post(other, make_batch(str(uuid.uuid4()), rows4))[0], 200)
        q = lambda sql: self.line.query(sql, "line_viewer")  # noqa: E731
        self.assertEqual(q("SELECT station, firmware, to_char(hour AT TIME ZONE 'UTC', 'HH24'), attempts, passed "
                           "FROM line_yield ORDER BY 1, 2, 3"),
                         [["line-3", "261219a_", "09", "3", "2"], ["line-3", "261219a_", "10", "1", "0"],
                          ["line-4", "261220b_", "11", "1", "1"]])
        self.assertEqual(q("SELECT serial, station, result FROM line_first_attempts ORDER BY 1"),
                         [["A", "line-3", "failed"], ["B", "line-3", "ok"], ["C", "line-3", "failed"]])
        self.assertEqual(q("SELECT station, units, first_pass FROM line_first_pass_yield"), [["line-3", "3", "1"]])
        self.assertEqual(q("SELECT result, error, attempts, units FROM line_failures"),
                         [["failed", "no answer", "2", "2"]])
        self.assertEqual(q("SELECT attempt, station, result FROM line_serial_attempts WHERE serial = 'C' ORDER BY attempt"),
                         [["1", "line-3", "failed"], ["2", "line-4", "ok"]])


class ServeTest(LineTest):
    def test_refused_setups(self):
        self.line.add_station("line-3")
        certs = self.line.certs
        db = ["--db", self.line.conninfo("line_server")]
        cases = [
            (["--listen", "0.0.0.0:0", "--insecure-http"], 2, "--insecure-http is refused on 0.0.0.0"),
            (["--listen", "192.168.1.5:0", "--insecure-http"], 2, "plain HTTP only on a loopback address"),
            (["--listen", "[::]:0", "--insecure-http"], 2, "loopback"),
            (["--listen", "127.0.0.1:0"], 2, "serve needs --cert FILE and --key FILE"),
            (["--listen", "127.0.0.1:0", "--cert", certs.server[0]], 2, "serve needs --cert"),
            (["--listen", "127.0.0.1:0", "--insecure-http", "--cert", certs.server[0], "--key", certs.server[1]], 2,
             "excludes"),
            (["--listen", "127.0.0.1", "--insecure-http"], 2, "--listen: expected HOST:PORT"),
            (["--listen", "127.0.0.1:0", "--cert", certs.server[0], "--key", certs.other_ca], 2, "can't use the certificate"),
            (["--listen", "127.0.0.1:0", "--cert", "/nonexistent.pem", "--key", certs.server[1]], 2, "can't read"),
        ] + [(["--listen", "127.0.0.1:0", "--insecure-http", "--shifts", bad], 2, "--shifts wants times of day")
             for bad in ("", "6:00", "06:00,", "24:00", "06:60", "06:00,06:00", "06:00;14:00", "06:00,14:0x")]
        for args, code, text in cases:
            r = subprocess.run([PROGRAM, "serve", *db, *args], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, code, (args, r.stderr))
            self.assertIn(text, r.stderr, args)
        # A password on the command line is refused before anything connects,
        # however the connection is written.
        conninfo = self.line.conninfo("line_server")
        for bad in (conninfo + " password=s3cret", "postgresql://line_server:s3cret@localhost/line"):
            for command in (["serve", "--listen", "127.0.0.1:0", "--insecure-http"], ["migrate"], ["station", "list"]):
                r = subprocess.run([PROGRAM, *command, "--db", bad], capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 2, (command, r.stderr))
                self.assertIn("--db holds a password", r.stderr)
                self.assertNotIn("s3cret", r.stdout + r.stderr)
        # Both loopback forms serve.
        for listen in ("localhost:0", "[::1]:0"):
            if listen.startswith("[") and not os.path.exists("/proc/net/if_inet6"):
                continue
            server = self.line.serve(listen=listen)
            self.assertTrue(server.url.startswith("http://"))
            self.assertEqual(server.stop(), 0)

    def test_newer_schema_refused(self):
        self.line.psql("INSERT INTO schema_version (version) VALUES (99)")
        text = "the database's schema is version 99; this veloxa-line knows up to 2"
        r = subprocess.run([PROGRAM, "serve", "--db", self.line.conninfo("line_server"), "--listen", "127.0.0.1:0",
                            "--insecure-http"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 3)
        self.assertIn(text, r.stderr)
        for args in (["migrate"], ["station", "add", "x"], ["station", "list"], ["history"], ["conflicts"]):
            r = self.line.run(*args)
            self.assertEqual(r.returncode, 3, args)
            self.assertIn(text, r.stderr, args)
        self.assertEqual(self.line.query("SELECT count(*) FROM stations"), [["0"]])
        # An unreachable database: its own exit code.
        r = subprocess.run([PROGRAM, "history", "--db", "host=/nonexistent dbname=x"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 4, r.stderr)

    def test_migrate_again_and_from_nothing(self):
        r = self.line.run("migrate")
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "schema is at version 2; nothing to do"))
        self.line.psql("CREATE DATABASE fresh")
        conninfo = self.line.conninfo().replace("dbname=line", "dbname=fresh")
        r = subprocess.run([PROGRAM, "station", "list", "--db", conninfo], capture_output=True, text=True)
        self.assertEqual(r.returncode, 3)
        self.assertIn("run veloxa-line migrate", r.stderr)
        r = subprocess.run([PROGRAM, "migrate", "--db", conninfo], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "schema migrated from version 0 to 2"), r.stderr)

    def test_tls_with_curl(self):
        token = self.line.add_station("line-3")
        server = self.line.serve(tls=True)
        body = json.dumps(make_batch(str(uuid.uuid4()), [make_row(1)]))
        for host in ("127.0.0.1", "localhost"):
            r = subprocess.run(["curl", "-sS", "--cacert", self.line.certs.ca, "-H", "Authorization: Bearer " + token,
                                "-H", "Content-Type: application/json", "--data-binary", body,
                                "https://%s:%d/api/v1/batch" % (host, server.port)],
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(statuses(json.loads(r.stdout)), (["stored"], ["duplicate"]))
        # Plain HTTP to the TLS port gets no answer.
        r = subprocess.run(["curl", "-sS", "http://127.0.0.1:%d/api/v1/health" % server.port],
                           capture_output=True, text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(server.stop(), 0)
        self.assertEqual(self.count(), 1)


class RestartTest(LineTest):
    def test_postgres_restart_loses_and_doubles_nothing(self):
        senders, batches, size = 4, 30, 20
        tokens = [self.line.add_station("line-%d" % n) for n in range(senders)]
        server = self.line.serve(args=["--workers", "4"])
        answers = {200: 0, 503: 0}
        problems = []
        lock = threading.Condition()
        restarts = [0]  # restarts finished: PostgreSQL is up again after each

        def send(n):
            instance = str(uuid.uuid4())
            for b in range(batches):
                batch = make_batch(instance, [make_row(b * size + i + 1) for i in range(size)])
                while True:
                    with lock:
                        seen = restarts[0]
                    try:
                        status, answer = server.post(tokens[n], batch)
                    except OSError as e:
                        with lock:
                            problems.append("no answer: %r" % e)
                        return
                    with lock:
                        answers[status] = answers.get(status, 0) + 1
                        lock.notify_all()
                    if status == 200:
                        if any(s not in ("stored", "duplicate") for s in statuses(answer)):
                            with lock:
                                problems.append(answer)
                        break
                    if status != 503:
                        with lock:
                            problems.append((status, answer))
                        return
                    # Sent again once the database is back: a 503 while it
                    # was up would wait here for a restart that never comes.
                    with lock:
                        if not lock.wait_for(lambda: restarts[0] > seen, 60):
                            problems.append("503 while the database was up")
                            return

        threads = [threading.Thread(target=send, args=(n,)) for n in range(senders)]
        for t in threads:
            t.start()
        # Each restart once the senders are well under way and far from done:
        # they keep posting through it, and meet the database gone.
        for stored in (15, 40, 65):
            with lock:
                self.assertTrue(lock.wait_for(lambda: answers[200] >= stored or problems, 60), answers)
            self.line.postgres.restart()
            with lock:
                restarts[0] += 1
                lock.notify_all()
        for t in threads:
            t.join(120)
        self.assertEqual(problems, [])
        self.assertGreater(answers[503], 0, "no batch met the restart")
        got = self.line.query("SELECT station_id, count(*), count(DISTINCT local_id), min(local_id), max(local_id) "
                              "FROM rows GROUP BY station_id ORDER BY station_id")
        self.assertEqual([g[1:] for g in got], [[str(batches * size), str(batches * size), "1", str(batches * size)]] * senders)
        self.assertEqual(self.count("conflicts"), 0)


if __name__ == "__main__":
    run_tests([IngestTest, RefusalTest, RightsTest, ServeTest, RestartTest], sys.argv[2:])
