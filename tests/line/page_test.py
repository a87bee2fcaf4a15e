#!/usr/bin/env python3
"""The supervisor's page in a real browser: Debian's chromium, driven by
playwright-core (page_test.mjs), against the real veloxa-line on a throwaway
PostgreSQL (linefixture.py), with rows made by a real station (veloxa-cli
forwarding what the virtual unit did) and batches posted as stations post
them. This side owns the record and the stations; the browser side asks it
for what must happen while the page is open (a line of JSON on its stdout,
answered on its stdin).

Usage: page_test.py LINE CLI SIM SOURCE SCREENS
Exit 77 (a skip) when chromium is not installed."""
import datetime
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

LINE, CLI, SIM, SOURCE, SCREENS = sys.argv[1:6]
sys.path.insert(0, os.path.join(SOURCE, "tests", "line"))
from linefixture import LineRecord, make_batch, make_row, now_iso  # noqa: E402

EXAMPLE = os.path.join(SOURCE, "examples", "261201a_demo_ign.hex")
PLAYWRIGHT = os.path.join(SOURCE, ".deps", "playwright", "node_modules", "playwright-core")
WEB = os.path.join(SOURCE, "line", "web")
SILENT_AFTER = 15
USER, PASSWORD = "supervisor", "correct horse battery"
XSS = "<script>window.pwned=1</script><img src=x onerror=window.pwned=2>"
XSS_SERIAL = "<b>261219</b>-X<i>SS</i>"
COM = 240

# Uploads in the last 24 hours (of the stations' own times), passed and
# failed, per station: what the page's counts must equal.
IN_RANGE = "r.operation = 'upload' AND r.station_time > now() - interval '24 hours' AND r.station_time <= now()"
COUNTS = """SELECT s.name, count(*) FILTER (WHERE r.result = 'ok'), count(*) FILTER (WHERE r.result <> 'ok')
            FROM rows r JOIN stations s ON s.id = r.station_id
            WHERE %s GROUP BY s.name ORDER BY s.name""" % IN_RANGE
# Each firmware mark and HW key: units, uploads, passed.
FIRMWARE = """SELECT r.mark_after, r.hw_key, count(DISTINCT r.serial), count(*), count(*) FILTER (WHERE r.result = 'ok')
              FROM rows r WHERE %s GROUP BY 1, 2 ORDER BY 1, 2""" % IN_RANGE


class Station:
    """A production PC: veloxa-cli with its own record and token, forwarding
    to the line, and a virtual unit whose flash (and so its serial) lives in a
    state file across its runs."""

    def __init__(self, home, url, token, ca):
        self.home, self.url, self.ca = home, url, ca
        self.token_file = os.path.join(home, "token")
        with open(self.token_file, "w") as f:
            f.write(token + "\n")
        os.chmod(self.token_file, 0o600)
        self.state = os.path.join(home, "unit.state")
        self.sim = None

    def env(self):
        return dict(os.environ, VELOXA_HOME=self.home)

    def start_unit(self, *options):
        self.stop_unit()
        self.sim = subprocess.Popen([SIM, "--com", str(COM), "--profile", "avr-m328", "--state", self.state, *options],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=self.env())
        line = self.sim.stdout.readline()
        if not line.startswith("/dev/"):
            raise RuntimeError("veloxa-sim did not start: %r" % line)

    def stop_unit(self):
        if self.sim:
            self.sim.terminate()
            self.sim.wait(10)
            self.sim.stdout.close()
            self.sim = None

    def args(self, *args):
        return [CLI, "--records", os.path.join(self.home, "records.sqlite"), "--line", self.url,
                "--line-token-file", self.token_file, "--line-ca", self.ca, *args]

    def upload(self):
        r = subprocess.run(self.args("--port", str(COM), "--yes", "--json", "upload", EXAMPLE), capture_output=True,
                           text=True, timeout=120, stdin=subprocess.DEVNULL, env=self.env())
        if r.returncode != 0:
            raise RuntimeError("upload failed (%d): %s%s" % (r.returncode, r.stdout, r.stderr))
        return json.loads(r.stdout)

    def interrupted_upload(self):
        """An upload stopped by Ctrl-C while it writes the flash."""
        proc = subprocess.Popen(self.args("--port", str(COM), "--yes", "--json", "upload", EXAMPLE),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                                env=self.env())
        seen = ""
        for line in proc.stderr:
            seen += line
            if "Uploading firmware" in line:
                proc.send_signal(signal.SIGINT)
                break
        out, err = proc.communicate(timeout=60)
        answer = json.loads(out)
        if answer["units"][0]["result"] != "interrupted":
            raise RuntimeError("the upload was not interrupted: %s %s%s" % (out, seen, err))
        return answer

    def sync(self):
        r = subprocess.run(self.args("--json", "line", "sync"), capture_output=True, text=True, timeout=120,
                           stdin=subprocess.DEVNULL, env=self.env())
        if r.returncode != 0:
            raise RuntimeError("line sync failed (%d): %s%s" % (r.returncode, r.stdout, r.stderr))
        return json.loads(r.stdout)


def counts(line, since=None):
    sql = COUNTS if since is None else COUNTS.replace("r.station_time > now() - interval '24 hours'",
                                                      "r.station_time >= '%s'::timestamptz" % since)
    return {name: {"passed": int(p), "failed": int(f)} for name, p, f in line.query(sql)}


def firmware(line):
    return [{"firmware": m, "hwKey": int(k), "units": int(u), "uploads": int(n), "passed": int(p)}
            for m, k, u, n, p in line.query(FIRMWARE)]


def main():
    chromium = shutil.which("chromium")
    if not chromium:
        print("SKIP: chromium is not installed (Debian: apt-get install chromium)")
        return 77
    if not os.path.isfile(os.path.join(PLAYWRIGHT, "index.mjs")):
        print("playwright-core is missing in %s: ./run deps fetches it (tools/fetch_playwright.py)" % PLAYWRIGHT)
        return 1
    os.makedirs(SCREENS, exist_ok=True)
    home = tempfile.mkdtemp(prefix="veloxa-page-")
    station = None
    try:
        with LineRecord(LINE) as line:
            line.add_user(USER, PASSWORD)
            tokens = {name: line.add_station(name) for name in ("line-3", "st-quiet", "st-web")}
            # A shift began ten minutes ago (the page's "this shift"), the next in three hours.
            local = datetime.datetime.now().astimezone().replace(second=0, microsecond=0)
            shift_from = local - datetime.timedelta(minutes=10)
            shifts = "%s,%s" % (shift_from.strftime("%H:%M"), (local + datetime.timedelta(hours=3)).strftime("%H:%M"))
            server = line.serve(tls=True, args=["--web", WEB, "--silent-after", str(SILENT_AFTER), "--shifts", shifts])

            # A station that reports once and then no more; its clock 40 s ahead
            # when it sent the batch.
            quiet = make_row(1, serial="261219-090000-00001", host="PC-QUIET", time=now_iso(shift_seconds=-60))
            status, answer = server.post(tokens["st-quiet"], make_batch("a1b2c3d4-0000-4000-8000-000000000001",
                                                                        [quiet], waiting=3,
                                                                        sent=now_iso(shift_seconds=40)))
            assert status == 200, answer

            # A unit of the real station: passed, then Ctrl-C mid-upload.
            station = Station(home, server.url, tokens["line-3"], line.certs.ca)
            station.start_unit()
            first = station.upload()
            serial = first["units"][0]["fields"]["serial"]
            station.start_unit("--pace")
            station.interrupted_upload()
            station.start_unit()
            station.sync()

            # Texts that hold markup, as a station might send them.
            rows = [make_row(1, serial=XSS_SERIAL, host="PC-WEB", result="comunication failed", error=XSS,
                             time=now_iso()),
                    make_row(2, serial=XSS_SERIAL, host="PC-WEB", result="ok", time=now_iso())]
            status, answer = server.post(tokens["st-web"], make_batch("a1b2c3d4-0000-4000-8000-000000000002", rows,
                                                                      waiting=0))
            assert status == 200, answer

            with open(EXAMPLE, "rb") as f:
                sha = hashlib.sha256(f.read()).hexdigest()
            config = {"url": server.url, "user": USER, "password": PASSWORD, "stationToken": tokens["line-3"],
                      "serial": serial, "xss": XSS, "xssSerial": XSS_SERIAL, "sha256": sha, "screens": SCREENS,
                      "playwright": os.path.join(PLAYWRIGHT, "index.mjs"), "chromium": chromium,
                      "counts": counts(line), "silentAfter": SILENT_AFTER, "shiftFrom": shift_from.isoformat()}

            def answer_of(request):
                what = request["do"]
                if what == "upload":
                    station.upload()
                    return {"counts": counts(line)}
                if what == "counts":
                    since = request.get("from")
                    if since is not None:
                        since = datetime.datetime.fromisoformat(since.replace("Z", "+00:00")).isoformat()
                    return {"counts": counts(line, since)}
                if what == "firmware":
                    return {"firmware": firmware(line)}
                if what == "stop-server":
                    server.stop()
                    return {}
                raise RuntimeError("no such request: %r" % what)

            node = subprocess.Popen(["node", os.path.join(SOURCE, "tests", "line", "page_test.mjs")],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                    env=dict(os.environ, VELOXA_PAGE_TEST=json.dumps(config)))
            for request in node.stdout:
                try:
                    reply = answer_of(json.loads(request))
                except Exception as e:  # the browser side reports it and fails its case
                    reply = {"error": "%s: %s" % (type(e).__name__, e)}
                node.stdin.write(json.dumps(reply) + "\n")
                node.stdin.flush()
            code = node.wait(60)
            if code != 0:
                print("server log:\n  " + "\n  ".join(server.log[-40:]))
            return code
    finally:
        if station:
            station.stop_unit()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
