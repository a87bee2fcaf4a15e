#!/usr/bin/env python3
"""The supervisor's side of veloxa-line end to end: users and sessions, the
page's files, the JSON and CSV API checked against SQL over the rows (psql as
an independent peer), and the summaries the ingest keeps.

Usage: api_test.py VELOXA_LINE SOURCE [TEST...]   (TEST: a method name)"""
import csv
import datetime
import hashlib
import io
import os
import shutil
import sys
import unittest
import uuid

PROGRAM = sys.argv[1]
SOURCE = sys.argv[2]
WEB = os.path.join(SOURCE, "line", "web")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linefixture import LineRecord, make_batch, make_row, run_tests  # noqa: E402

USER, PASSWORD = "boss", "a long password"
UTC = datetime.timezone.utc
NOW = datetime.datetime.now(UTC).replace(microsecond=0)


def at(minutes_ago, offset_minutes=60):
    """A station's local time `minutes_ago` before now, with its UTC offset."""
    t = (NOW - datetime.timedelta(minutes=minutes_ago)).astimezone(
        datetime.timezone(datetime.timedelta(minutes=offset_minutes)))
    return t.isoformat()


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


class ApiTest(unittest.TestCase):
    def setUp(self):
        self.line = LineRecord(PROGRAM)
        self.addCleanup(self.line.close)
        self.line.add_user(USER, PASSWORD)

    def serve(self, web=WEB, **kw):
        return self.line.serve(tls=True, args=["--web", web, *kw.get("args", [])])

    def post(self, server, token, rows, instance=None):
        status, answer = server.post(token, make_batch(instance or str(uuid.uuid4()), rows))
        self.assertEqual(status, 200, answer)
        return answer

    def fill(self, server):
        """Two stations, uploads over 30 hours in three time zones, failures
        of two kinds, units tried more than once, a verify, an HW key of
        none, and a unit whose older attempt arrives last."""
        tokens = {n: self.line.add_station(n) for n in ("st-a", "st-b")}
        a, b = [], []
        for i in range(60):
            failed = i % 4 == 0
            row = make_row(i + 1, time=at(i * 30, (60, -300, 0)[i % 3]), serial="2612-%03d" % (i % 25),
                           markAfter=("261201a_", "261219b_")[i % 2], hwKey=(4112, 4113, None)[i % 3],
                           result="failed" if failed else "ok",
                           error=("verify failed at 0x0100" if i % 8 == 0 else "comunication failed") if failed else "")
            (a if i % 2 else b).append(row)
        a.append(make_row(100, time=at(5), operation="verify", serial="2612-001"))
        self.post(server, tokens["st-a"], a)
        self.post(server, tokens["st-b"], b)
        # Offline for a day: its attempt is the unit's first.
        self.post(server, tokens["st-b"], [make_row(1, time=at(40 * 60), serial="2612-003", result="failed",
                                                    error="comunication failed")])
        return tokens

    # SQL over the rows, with the same filters.
    def where(self, f):
        c = ["r.station_time >= '%s' AND r.station_time < '%s'" % (f["from"], f["to"])]
        if "station" in f:
            c.append("s.name = '%s'" % f["station"])
        if "hwKey" in f:
            c.append("r.hw_key = %d" % int(f["hwKey"], 0))
        if "firmware" in f:
            c.append("r.mark_after = '%s'" % f["firmware"])
        return " AND ".join(c)

    def sql(self, q):
        return self.line.query(q)


class SessionTest(ApiTest):
    def test_login_logout_and_cookie(self):
        server = self.serve()
        web = server.login(USER, PASSWORD)
        self.assertRegex(web.set_cookie_header, r"^veloxa_session=[A-Za-z0-9_-]{43}; Path=/; HttpOnly; Secure; "
                                                r"SameSite=Strict; Max-Age=43200$")
        # Only the id's SHA-256 is kept, with a 12 h expiry.
        self.assertEqual(self.sql("SELECT encode(id_hash, 'hex'), round(extract(epoch FROM expires - created)) "
                                  "FROM sessions"), [[hashlib.sha256(web.cookie.encode()).hexdigest(), "43200"]])
        self.assertEqual(web.api("/api/stations")[0], 200)
        for user, password, why in ((USER, PASSWORD + "x", "wrong password"), ("nobody", PASSWORD, "no such user"),
                                    (USER, "", "wrong password")):
            bad = server.login(user, password, check=False)
            self.assertEqual((bad.status, bad.headers.get("location"), bad.cookie), (303, "/login?failed=1", None))
            self.assertTrue(server.wait_log(r'login refused for user "%s" \(%s\)' % (user, why)))
        self.assertTrue(PASSWORD not in "\n".join(server.log))
        # A second login is a session of its own; logging out ends only its own.
        other = server.login(USER, PASSWORD)
        status, headers, _ = web.logout()
        self.assertEqual((status, headers["location"]), (303, "/login"))
        self.assertRegex(headers["set-cookie"], r"^veloxa_session=; .*Max-Age=0")
        self.assertEqual(web.api("/api/stations"), (401, {"error": "log in first"}))
        self.assertEqual(other.api("/api/stations")[0], 200)
        # A user removed: its sessions end.
        r = self.line.run("user", "remove", USER)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(other.api("/api/stations")[0], 401)
        self.assertEqual(self.sql("SELECT count(*) FROM sessions"), [["0"]])

    def test_session_expiry_enforced(self):
        server = self.serve()
        web = server.login(USER, PASSWORD)
        self.assertEqual(web.get("/")[0], 200)
        self.line.psql("UPDATE sessions SET expires = now() - interval '1 second'")
        self.assertEqual(web.api("/api/summary"), (401, {"error": "log in first"}))
        status, headers, _ = web.get("/")
        self.assertEqual((status, headers.get("location")), (303, "/login"))

    def test_refused_without_a_session(self):
        token = self.line.add_station("st-a")
        server = self.serve()
        forged = "A" * 43
        attempts = [("no cookie", {}), ("station token", {"Authorization": "Bearer " + token}),
                    ("forged cookie", {"Cookie": "veloxa_session=" + forged}),
                    ("token and forged cookie", {"Authorization": "Bearer " + token,
                                                 "Cookie": "veloxa_session=" + forged}),
                    ("malformed cookie", {"Cookie": "veloxa_session=../../x"})]
        for why, headers in attempts:
            for path in ("/", "/index.html", "/app.js", "/style.css"):
                with self.subTest(why=why, path=path):
                    status, h, body = server.raw("GET", path, headers=headers)
                    self.assertEqual((status, h.get("location")), (303, "/login"))
                    self.assertEqual(body, b"")
            for path in ("/api/summary", "/api/stations", "/api/units?serial=2", "/api/firmware", "/api/nothing"):
                with self.subTest(why=why, path=path):
                    status, h, body = server.raw("GET", path, headers=headers)
                    self.assertEqual((status, body), (401, b'{"error":"log in first"}'))
        for path, kind in (("/login", "text/html"), ("/login.html", "text/html"), ("/login.css", "text/css"),
                           ("/favicon.svg", "image/svg+xml")):
            with self.subTest(path=path):
                status, h, _ = server.raw("GET", path)
                self.assertEqual((status, h["content-type"].split(";")[0]), (200, kind))

    def test_user_commands(self):
        r = self.line.run("user", "add", "short", input="seven77\n")
        self.assertEqual(r.returncode, 2)
        self.assertIn("at least 8 characters", r.stderr)
        r = self.line.run("user", "add", USER, input="another password\n")
        self.assertEqual(r.returncode, 1)
        self.assertIn("exists already", r.stderr)
        r = self.line.run("user", "add", "second", input="line one is it\nline two\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        stored = self.sql("SELECT password_hash FROM users WHERE name = 'second'")[0][0]
        self.assertTrue(stored.startswith("$argon2id$"), stored)
        self.assertNotIn("line one", stored)
        server = self.serve()
        self.assertEqual(server.login("second", "line one is it", check=False).status, 303)
        self.assertIsNotNone(server.login("second", "line one is it").cookie)
        self.assertIsNone(server.login("second", "line one is it\nline two", check=False).cookie)
        r = self.line.run("user", "list", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        # Two good logins above, each a session.
        self.assertIn('"name":"second","sessions":2', r.stdout.replace(" ", ""))
        r = self.line.run("user", "remove", "nobody")
        self.assertEqual(r.returncode, 1)

    def test_roles_hold_no_table_rights(self):
        for user, sql in (("line_server", "SELECT * FROM users"), ("line_server", "SELECT * FROM sessions"),
                          ("line_server", "SELECT * FROM hour_counts"), ("line_viewer", "SELECT * FROM users"),
                          ("line_viewer", "SELECT * FROM sessions"),
                          ("line_server", "INSERT INTO hour_counts (station_id, hour, firmware) VALUES (1, now(), 'x')"),
                          ("line_server", "DELETE FROM pending_batches"), ("line_viewer", "SELECT line_fold()"),
                          ("line_viewer", "SELECT line_refresh_summaries()"),
                          ("line_server", "SELECT line_refresh_summaries()")):
            with self.subTest(user=user, sql=sql):
                r = self.line.postgres.psql_run(sql, user=user)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("permission denied", r.stderr)
        for sql in ("SELECT * FROM line_hour_counts", "SELECT * FROM line_first_uploads",
                    "SELECT line_api_stations(900)"):
            self.assertEqual(self.line.postgres.psql_run(sql, user="line_viewer").returncode, 0, sql)


class StaticTest(ApiTest):
    def test_files_and_headers(self):
        server = self.serve()
        web = server.login(USER, PASSWORD)
        for path, name, kind in (("/", "index.html", "text/html"), ("/index.html", "index.html", "text/html"),
                                 ("/app.js", "app.js", "text/javascript"), ("/style.css", "style.css", "text/css"),
                                 ("/login", "login.html", "text/html"),
                                 ("/favicon.svg", "favicon.svg", "image/svg+xml")):
            with self.subTest(path=path):
                status, h, body = web.get(path)
                self.assertEqual(status, 200)
                self.assertEqual(body, open(os.path.join(WEB, name), "rb").read())
                self.assertEqual(h["content-type"].split(";")[0], kind)
                self.assertEqual(h["cache-control"], "no-store")
                self.assertEqual(h["x-content-type-options"], "nosniff")
                csp = h["content-security-policy"]
                self.assertIn("default-src 'self'", csp)
                self.assertNotIn("unsafe", csp)
        # The API and a refusal carry them too.
        for path in ("/api/summary", "/api/summary?bogus=1", "/nothing.html"):
            self.assertEqual(web.get(path)[1]["cache-control"], "no-store", path)

    def test_nothing_outside_the_folder(self):
        web_dir = os.path.join(self.line.folder, "web")
        shutil.copytree(WEB, web_dir)
        secret = os.path.join(self.line.folder, "secret.txt")
        with open(secret, "w") as f:
            f.write("SECRET-OUTSIDE\n")
        with open(os.path.join(web_dir, ".hidden.txt"), "w") as f:
            f.write("SECRET-HIDDEN\n")
        with open(os.path.join(web_dir, "notes.bak"), "w") as f:
            f.write("SECRET-KIND\n")
        os.symlink(secret, os.path.join(web_dir, "link.txt"))
        os.makedirs(os.path.join(web_dir, "sub"))
        server = self.serve(web=web_dir)
        web = server.login(USER, PASSWORD)
        for path in ("/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt",
                     "/..%2fsecret.txt", "/%252e%252e/secret.txt", "/sub/..%5c..%5csecret.txt", "//" + secret,
                     "/" + secret, "/link.txt", "/.hidden.txt", "/%2ehidden.txt", "/notes.bak",
                     "/secret.txt%00.html", "/index.html/", "/sub", "/sub/", "/./index.html", "/sub/../index.html"):
            with self.subTest(path=path):
                status, _, body = web.get(path)
                self.assertIn(status, (400, 404), body)
                self.assertNotIn(b"SECRET", body)


class QueryTest(ApiTest):
    def test_api_equals_sql_over_rows(self):
        server = self.serve()
        self.fill(server)
        web = server.login(USER, PASSWORD)
        day_ago = NOW - datetime.timedelta(hours=24)
        cases = [{}, {"station": "st-a"}, {"hwKey": "4112"}, {"hwKey": "0x1011"}, {"firmware": "261219b_"},
                 {"from": iso(NOW - datetime.timedelta(hours=30)), "to": iso(NOW - datetime.timedelta(minutes=95))},
                 {"from": (NOW - datetime.timedelta(hours=5, minutes=17)).isoformat(), "station": "st-b",
                  "firmware": "261201a_"},
                 {"from": iso(NOW - datetime.timedelta(hours=40)), "station": "nobody"}]
        for params in cases:
            with self.subTest(params=params):
                status, s = web.api("/api/summary", **params)
                self.assertEqual(status, 200, s)
                f = dict(params)
                f["from"] = s["from"]
                f["to"] = s["to"]
                if "from" not in params:
                    self.assertAlmostEqual(datetime.datetime.fromisoformat(s["from"].replace("Z", "+00:00")).timestamp(),
                                           day_ago.timestamp(), delta=30)
                w = self.where(f)
                expect = self.sql("SELECT s.name, count(*) FILTER (WHERE r.result = 'ok'), "
                                  "count(*) FILTER (WHERE r.result <> 'ok') FROM rows r JOIN stations s "
                                  "ON s.id = r.station_id WHERE r.operation = 'upload' AND %s "
                                  "GROUP BY s.name ORDER BY s.name" % w)
                # First attempts of every unit, then those in range.
                firsts = dict((n, (int(u), int(p))) for n, u, p in self.sql(
                    "SELECT s.name, count(*), count(*) FILTER (WHERE r.result = 'ok') FROM "
                    "(SELECT DISTINCT ON (r.serial) r.* FROM rows r JOIN stations s ON s.id = r.station_id "
                    " WHERE r.operation = 'upload' ORDER BY r.serial, r.station_time, r.received_at, s.name, "
                    " r.local_id) r JOIN stations s ON s.id = r.station_id WHERE %s GROUP BY s.name" % w))
                got = [[x["station"], str(x["passed"]), str(x["failed"])] for x in s["stations"]]
                self.assertEqual(got, expect)
                for x in s["stations"]:
                    u, p = firsts.get(x["station"], (0, 0))
                    self.assertEqual(x["firstPassYield"], round(100.0 * p / u, 1) if u else None)
                self.assertEqual(s["total"]["passed"], sum(int(e[1]) for e in expect))
                self.assertEqual(s["total"]["failed"], sum(int(e[2]) for e in expect))
                hours = self.sql(
                    "SELECT to_char(h AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:00:00\"Z\"'), "
                    "count(r.*) FILTER (WHERE r.result = 'ok'), count(r.*) FILTER (WHERE r.result <> 'ok') "
                    "FROM generate_series(date_trunc('hour', '%s'::timestamptz, 'UTC') - interval '23 hours', "
                    "date_trunc('hour', '%s'::timestamptz, 'UTC'), interval '1 hour') h "
                    "LEFT JOIN (SELECT r.* FROM rows r JOIN stations s ON s.id = r.station_id "
                    "WHERE r.operation = 'upload' AND %s) r ON date_trunc('hour', r.station_time, 'UTC') = h "
                    "GROUP BY h ORDER BY h" % (f["to"], f["to"], self.where(dict(f, **{"from": "-infinity"}))))
                self.assertEqual([[h["hour"], str(h["passed"]), str(h["failed"])] for h in s["hours"]], hours)
                failures = self.sql("SELECT r.result, r.error, count(*), count(DISTINCT r.serial) FROM rows r "
                                    "JOIN stations s ON s.id = r.station_id WHERE r.result <> 'ok' AND %s "
                                    "GROUP BY 1, 2 ORDER BY 3 DESC, 1, 2 LIMIT 10" % w)
                self.assertEqual([[x["result"], x["error"], str(x["attempts"]), str(x["units"])]
                                  for x in s["failures"]], failures)

                status, fw = web.api("/api/firmware", **params)
                self.assertEqual(status, 200, fw)
                # units: those the firmware first went onto in the range.
                expect = self.sql("SELECT r.mark_after, coalesce(r.hw_key::text, ''), "
                                  "count(*) FILTER (WHERE r.station_time = (SELECT min(x.station_time) FROM rows x "
                                  " WHERE x.operation = 'upload' AND x.serial = r.serial AND x.mark_after = r.mark_after "
                                  " AND x.hw_key IS NOT DISTINCT FROM r.hw_key)), "
                                  "count(*), count(*) FILTER (WHERE r.result = 'ok') FROM rows r JOIN stations s "
                                  "ON s.id = r.station_id WHERE r.operation = 'upload' AND %s "
                                  "GROUP BY 1, 2 ORDER BY 1, 2" % w)
                got = sorted([x["firmware"], "" if x["hwKey"] is None else str(x["hwKey"]), str(x["units"]),
                              str(x["uploads"]), str(x["passed"])] for x in fw["firmware"])
                self.assertEqual(got, expect)
        # A case that holds something, so that the comparisons above compare numbers.
        self.assertGreater(sum(x["passed"] + x["failed"] for x in web.api("/api/summary")[1]["stations"]), 20)

    def test_units_by_prefix(self):
        server = self.serve()
        tokens = self.fill(server)
        self.post(server, tokens["st-a"], [make_row(200, serial="26%_x", time=at(3)),
                                           make_row(201, serial="26ab", time=at(2)),
                                           make_row(202, serial="<b>x</b>", time=at(1), error="<script>1</script>")])
        web = server.login(USER, PASSWORD)
        for prefix, extra in (("2612-00", {}), ("2612-003", {}), ("26%", {}), ("26_", {}), ("2612-01", {"station": "st-b"}),
                              ("<b>", {}), ("zz", {}), ("2612-0", {"from": iso(NOW - datetime.timedelta(hours=3))})):
            with self.subTest(prefix=prefix, extra=extra):
                status, a = web.api("/api/units", serial=prefix, **extra)
                self.assertEqual(status, 200, a)
                cond = "left(r.serial, %d) = '%s'" % (len(prefix), prefix)
                if "station" in extra:
                    cond += " AND s.name = '%s'" % extra["station"]
                if "from" in extra:
                    cond += " AND r.station_time >= '%s'" % extra["from"]
                expect = self.sql("SELECT r.serial, s.name, r.time_text, r.result, r.error FROM rows r JOIN stations s "
                                  "ON s.id = r.station_id WHERE %s ORDER BY r.serial, r.station_time, r.received_at, "
                                  "s.name, r.local_id" % cond)
                got = [[u["serial"], t["station"], t["time"], t["result"], t["error"]]
                       for u in a["units"] for t in u["attempts"]]
                self.assertEqual(got, expect)
        # The unit whose older attempt came a day late: that one first.
        status, a = web.api("/api/units", serial="2612-003")
        self.assertEqual(a["units"][0]["attempts"][0]["station"], "st-b")
        self.assertEqual(a["units"][0]["attempts"][0]["result"], "failed")
        self.assertEqual(set(a["units"][0]["attempts"][0]),
                         {"station", "host", "time", "received", "operation", "firmware", "markBefore", "sha256",
                          "result", "error"})

    def test_units_at_most_100(self):
        server = self.serve()
        token = self.line.add_station("st-a")
        self.post(server, token, [make_row(i, serial="S%04d" % i) for i in range(1, 131)])
        web = server.login(USER, PASSWORD)
        status, a = web.api("/api/units", serial="S")
        self.assertEqual([u["serial"] for u in a["units"]], ["S%04d" % i for i in range(1, 101)])

    def test_csv(self):
        server = self.serve()
        self.fill(server)
        web = server.login(USER, PASSWORD)
        cases = [("summary", {}, "stations", ["station", "passed", "failed", "firstPassYield"]),
                 ("stations", {}, "stations", ["station", "lastSeen", "waiting", "clockOffsetSeconds", "silent",
                                               "revoked"]),
                 ("firmware", {"station": "st-a"}, "firmware", ["firmware", "hwKey", "units", "uploads", "passed"]),
                 ("units", {"serial": "2612-00"}, None, ["serial", "station", "host", "time", "received", "operation",
                                                         "firmware", "markBefore", "sha256", "result", "error"])]
        for endpoint, params, key, columns in cases:
            with self.subTest(endpoint=endpoint):
                status, h, body = web.get("/api/" + endpoint, dict(params, format="csv"))
                self.assertEqual(status, 200, body)
                self.assertEqual(h["content-type"].split(";")[0], "text/csv")
                self.assertEqual(h["content-disposition"], 'attachment; filename="%s.csv"' % endpoint)
                table = list(csv.reader(io.StringIO(body.decode())))
                self.assertEqual(table[0], columns)
                status, j = web.api("/api/" + endpoint, **params)
                if key is None:
                    objects = [dict(t, serial=u["serial"]) for u in j["units"] for t in u["attempts"]]
                else:
                    objects = j[key]
                self.assertGreater(len(objects), 0)

                def text(v):
                    if v is None:
                        return ""
                    if isinstance(v, bool):
                        return "true" if v else "false"
                    return str(v)
                # The generated time moves; the rest is the same rows.
                self.assertEqual(table[1:], [[text(o[c]) for c in columns] for o in objects])
        # Texts a spreadsheet would run as formulas stay texts.
        formulas = {"serial": "@SUM(1+1)*cmd", "host": "+PC", "error": "=HYPERLINK(\"x.hex\",\"y\")",
                    "file": "-x.hex", "result": "failed"}
        self.post(server, self.line.add_station("st-f"), [make_row(1, **formulas)])
        status, _, body = web.get("/api/units", {"serial": formulas["serial"], "format": "csv"})
        row = list(csv.reader(io.StringIO(body.decode())))[1]
        self.assertEqual((row[0], row[2], row[10]), tuple("'" + formulas[k] for k in ("serial", "host", "error")))
        self.assertEqual(web.api("/api/units", serial=formulas["serial"])[1]["units"][0]["serial"], formulas["serial"])

    def test_bad_parameters(self):
        server = self.serve()
        web = server.login(USER, PASSWORD)
        cases = [("/api/summary", {"bogus": "1"}, "bogus"), ("/api/summary", {"from": "yesterday"}, "from"),
                 ("/api/summary", {"to": "2026-13-01"}, "to"), ("/api/summary", {"from": "2026-02-30"}, "from"),
                 ("/api/summary", {"from": "2026-12-19T25:00"}, "from"),
                 ("/api/summary", {"from": "2026-12-19", "to": "2026-12-18"}, "from"),
                 ("/api/summary", {"hwKey": "12x"}, "hwKey"), ("/api/summary", {"hwKey": "-1"}, "hwKey"),
                 ("/api/summary", {"hwKey": "0x"}, "hwKey"), ("/api/summary", {"hwKey": "99999999999"}, "hwKey"),
                 ("/api/summary", {"station": ""}, "station"), ("/api/summary", {"station": "a\x01b"}, "station"),
                 ("/api/summary", {"firmware": ""}, "firmware"), ("/api/summary", {"format": "xml"}, "format"),
                 ("/api/stations", {"station": "st-a"}, "station"), ("/api/stations", {"from": "2026-12-19"}, "from"),
                 ("/api/units", {}, "serial"), ("/api/units", {"serial": ""}, "serial"),
                 ("/api/firmware", {"serial": "x"}, "serial"),
                 ("/api/firmware", {"hwKey": "4112 "}, "hwKey")]
        for path, params, name in cases:
            with self.subTest(path=path, params=params):
                status, answer = web.api(path, **params)
                self.assertEqual(status, 400, answer)
                if name:
                    self.assertIn(name, answer["error"])
        # Given twice; not UTF-8.
        for path, text in (("/api/summary?station=a&station=b", b"station: given more than once"),
                           ("/api/units?serial=%FF", b"serial: expected"), ("/api/summary?station=%C3", b"station: ")):
            status, _, body = web.get(path)
            self.assertEqual(status, 400, path)
            self.assertIn(text, body)
        # Values that do parse.
        for params in ({"from": "2026-12-19"}, {"from": "2026-12-19T22:00"}, {"from": "2026-12-19T22:00:00.5+01:00"},
                       {"to": "2026-12-20T01:00:00Z"}, {"hwKey": "0X1010"}, {"format": "json"}):
            with self.subTest(params=params):
                self.assertEqual(web.api("/api/summary", **params)[0], 200)
        # A date-time without an offset is UTC.
        self.assertEqual(web.api("/api/summary", to="2026-12-19T22:30")[1]["to"], "2026-12-19T22:30:00Z")

    def test_stations_health(self):
        server = self.line.serve(tls=True, args=["--web", WEB, "--silent-after", "60", "--shifts", "22:00,06:00,14:30"])
        tokens = {n: self.line.add_station(n) for n in ("st-a", "st-b", "st-new", "st-gone")}
        self.post(server, tokens["st-a"], [make_row(1)])
        self.post(server, tokens["st-b"], [make_row(1)])
        self.line.revoke_station("st-gone")
        # st-b's last batch two minutes ago, st-new made an hour ago and silent since.
        self.line.psql("UPDATE batches SET received_at = now() - interval '2 minutes' "
                       "WHERE station_id = (SELECT id FROM stations WHERE name = 'st-b')")
        self.line.psql("UPDATE stations SET created = now() - interval '1 hour' WHERE name = 'st-new'")
        web = server.login(USER, PASSWORD)
        status, a = web.api("/api/stations")
        self.assertEqual(a["silentAfterSeconds"], 60)
        self.assertEqual(a["shiftStarts"], ["06:00", "14:30", "22:00"])
        got = {s["station"]: (s["silent"], s["revoked"], s["lastSeen"] is None, s["waiting"]) for s in a["stations"]}
        self.assertEqual(got, {"st-a": (False, False, False, 1), "st-b": (True, False, False, 1),
                               "st-new": (True, False, True, None), "st-gone": (False, True, True, None)})


class SummaryTest(ApiTest):
    def compare(self):
        """The counts, once the stored batches are folded in, against the same
        sums made from the rows; the roll-ups against the detail."""
        self.line.psql("SELECT line_fold()")
        self.assertEqual(self.sql("SELECT count(*) FROM pending_batches"), [["0"]])
        firsts = self.sql("SELECT serial, station_name, station_time, firmware, passed FROM first_uploads ORDER BY 1")
        view = self.sql("SELECT serial, station, station_time, firmware, result = 'ok' FROM line_first_attempts "
                        "ORDER BY 1")
        self.assertEqual(firsts, view)
        units = self.sql("SELECT serial, firmware, coalesce(hw_key::text, '-'), first_time FROM firmware_units "
                         "ORDER BY 1, 2, 3")
        expect = self.sql("SELECT serial, mark_after, coalesce(hw_key::text, '-'), min(station_time) FROM rows "
                          "WHERE operation = 'upload' GROUP BY 1, 2, 3 ORDER BY 1, 2, 3")
        self.assertEqual(units, expect)
        fields = "sum(passed), sum(failed), sum(units), sum(first_pass), sum(firmware_units)"
        nonzero = "HAVING sum(passed) + sum(failed) + sum(units) + sum(firmware_units) > 0"
        hours = self.sql("SELECT station_id, hour, firmware, coalesce(hw_key::text, '-'), %s FROM hour_counts "
                         "GROUP BY 1, 2, 3, 4 %s ORDER BY 1, 2, 3, 4" % (fields, nonzero))
        expect = self.sql(
            "SELECT station_id, date_trunc('hour', t, 'UTC'), firmware, coalesce(hw_key::text, '-'), %s FROM ("
            " SELECT station_id, station_time AS t, mark_after AS firmware, hw_key, (result = 'ok')::int AS passed,"
            "  (result <> 'ok')::int AS failed, 0 AS units, 0 AS first_pass, 0 AS firmware_units"
            "  FROM rows WHERE operation = 'upload'"
            " UNION ALL SELECT * FROM (SELECT DISTINCT ON (r.serial) r.station_id, r.station_time, r.mark_after,"
            "  r.hw_key, 0, 0, 1, (r.result = 'ok')::int, 0 FROM rows r JOIN stations s ON s.id = r.station_id"
            "  WHERE r.operation = 'upload' AND r.serial <> ''"
            "  ORDER BY r.serial, r.station_time, r.received_at, s.name, r.local_id) f"
            " UNION ALL SELECT * FROM (SELECT DISTINCT ON (serial, mark_after, hw_key) station_id, station_time,"
            "  mark_after, hw_key, 0, 0, 0, 0, 1 FROM rows WHERE operation = 'upload' AND serial <> ''"
            "  ORDER BY serial, mark_after, hw_key, station_time, station_id, instance, local_id) w"
            ") c GROUP BY 1, 2, 3, 4 %s ORDER BY 1, 2, 3, 4" % (fields, nonzero))
        self.assertEqual(hours, expect)
        for table, keys in (("station_hour_counts", "station_id, hour"),
                            ("firmware_hour_counts", "hour, firmware, coalesce(hw_key::text, '-')")):
            self.assertEqual(
                self.sql("SELECT %s, %s FROM %s GROUP BY %s %s ORDER BY %s" % (keys, fields, table, keys, nonzero, keys)),
                self.sql("SELECT %s, %s FROM hour_counts GROUP BY %s %s ORDER BY %s" % (keys, fields, keys, nonzero, keys)),
                table)
        return hours, firsts, units

    def test_summaries_after_out_of_order_and_duplicate_batches(self):
        server = self.serve()
        ta, tb = self.line.add_station("st-a"), self.line.add_station("st-b")
        ia, ib = str(uuid.uuid4()), str(uuid.uuid4())
        late = [make_row(i, time=at(600 + i * 7, -300), serial="U%02d" % (i % 6), result="failed" if i % 3 else "ok",
                         hwKey=None if i % 4 == 0 else 4112) for i in range(1, 13)]
        recent = [make_row(i, time=at(i * 5), serial="U%02d" % (i % 6), markAfter="261219b_") for i in range(1, 9)]
        self.post(server, tb, recent, ib)
        first = self.compare()
        # The older attempts arrive after the newer ones: they become the units' first.
        self.post(server, ta, late[6:], ia)
        self.post(server, ta, late[:6], ia)
        second = self.compare()
        self.assertNotEqual(first[1], second[1])
        self.assertGreater(len(second[0]), len(first[0]) + 2)
        # Sent again, whole or in part, and a conflicting resend: nothing counts twice.
        self.post(server, ta, late, ia)
        self.post(server, tb, recent[:3], ib)
        changed = dict(recent[0], result="failed", error="bad")
        answer = self.post(server, tb, [changed], ib)
        self.assertEqual(answer["results"][0]["status"], "conflict")
        self.assertEqual(self.compare(), second)
        # The migration's fill from the rows gives the same tables.
        self.line.psql("SELECT line_refresh_summaries()")
        self.assertEqual(self.compare(), second)


if __name__ == "__main__":
    run_tests([SessionTest, StaticTest, QueryTest, SummaryTest], sys.argv[3:])
