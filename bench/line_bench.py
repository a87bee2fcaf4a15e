#!/usr/bin/env python3
"""The line record's figures: rows per second stored centrally from one
station and from eight at once, the time from a row written at a station to
the row stored centrally, the server's memory, and the supervisor views'
query times at 1,000,000 rows, and the supervisor's page's API at 10,000 and
at 1,000,000 rows (through HTTPS, logged in) with the page's first load in
Debian's chromium. A throwaway PostgreSQL and the real
veloxa-line over HTTPS (tests/line/linefixture.py); stations are veloxa-cli.

Usage: line_bench.py --cli CLI --sim SIM --line VELOXA_LINE --source DIR"""
import argparse
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--cli", required=True)
ap.add_argument("--sim", required=True)
ap.add_argument("--line", required=True)
ap.add_argument("--source", required=True)
ap.add_argument("--rows", type=int, default=int(os.environ.get("LINE_BENCH_ROWS", "20000")),
                help="rows each station sends in the throughput runs")
ap.add_argument("--latency-rows", type=int, default=60)
ap.add_argument("--big", type=int, default=1_000_000, help="rows for the query times")
ap.add_argument("--part", choices=("all", "stations", "page"), default="all",
                help="only the stations' figures, or only the page's")
ARGS = ap.parse_args()
sys.path.insert(0, os.path.join(ARGS.source, "tests", "line"))
from linefixture import LineRecord, pg_bin  # noqa: E402

EXAMPLE = os.path.join(ARGS.source, "examples", "261201a_demo_ign.hex")


class Station:
    def __init__(self, line, server, name):
        self.home = tempfile.mkdtemp(prefix="veloxa-bench-")
        self.token_file = os.path.join(self.home, "token")
        with open(self.token_file, "w") as f:
            f.write(line.add_station(name) + "\n")
        os.chmod(self.token_file, 0o600)
        self.records = os.path.join(self.home, "records.sqlite")
        self.args = ["--line", server.url, "--line-token-file", self.token_file, "--line-ca", line.certs.ca]
        self.env = dict(os.environ, VELOXA_HOME=self.home)

    def cli(self, *args, check=True):
        r = subprocess.run([ARGS.cli, *self.args, *args], capture_output=True, text=True, env=self.env, timeout=600)
        if check and r.returncode != 0:
            raise RuntimeError("veloxa-cli %s: exit %d: %s" % (" ".join(args), r.returncode, r.stdout + r.stderr))
        return r

    def fill(self, count):
        """`count` rows as an upload writes them, added beside the tool:
        the station's next opening queues them (rows from before the line)."""
        self.cli("line", "status")  # the tool makes its record and the line's tables
        db = sqlite3.connect(self.records)
        with db:
            db.executemany(
                "INSERT INTO records (time, station, port, operation, hwKey, processor, serial, markBefore,"
                " markAfter, sha256, file, result, error, seconds) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                [("2026-12-19T10:%02d:%02d" % (n // 60 % 60, n % 60), "bench-pc", "COM7", "upload", 4112,
                  "ATMega328", "261219-1000%02d-%05d" % (n // 100000, n % 100000), "261201a_", "261219a_",
                  "ab" * 32, "/fw/261219a_demo_ign.hex", "ok" if n % 10 else "failed",
                  "" if n % 10 else "comunication failed, UNFINISHED...", 12.5) for n in range(count)])
        db.close()

    def close(self):
        shutil.rmtree(self.home, True)


def throughput(line, server, stations):
    for s in stations:
        s.fill(ARGS.rows)
    before = int(line.query("SELECT count(*) FROM rows")[0][0])
    t0 = time.perf_counter()
    procs = [subprocess.Popen([ARGS.cli, *s.args, "line", "sync"], env=s.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True) for s in stations]
    for p in procs:
        _, err = p.communicate(timeout=600)
        if p.returncode != 0:
            raise RuntimeError("line sync: exit %d: %s" % (p.returncode, err))
    seconds = time.perf_counter() - t0
    stored = int(line.query("SELECT count(*) FROM rows")[0][0]) - before
    assert stored == ARGS.rows * len(stations), (stored, ARGS.rows * len(stations))
    return stored / seconds, seconds


def latency(line, server):
    """From the moment the row is in the station's record (Python's sqlite3
    sees it) to the moment the server says it stored the batch holding it."""
    s = Station(line, server, "latency")
    sim = subprocess.Popen([ARGS.sim, "--com", "41", "--profile", "avr-m328"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True, env=s.env)
    assert sim.stdout.readline().startswith("/dev/")
    s.cli("line", "status")
    seen = {}
    stop = threading.Event()

    def watch():
        db = sqlite3.connect("file:%s?mode=ro" % s.records, uri=True)
        last = 0
        while not stop.is_set():
            n = db.execute("SELECT coalesce(max(id), 0) FROM records").fetchone()[0]
            now = time.perf_counter()
            for i in range(last + 1, n + 1):
                seen[i] = now
            last = n
            time.sleep(0.0005)
        db.close()

    stored_at = {}
    log_seen = [len(server.log)]

    def watch_log():
        while not stop.is_set():
            n = len(server.log)
            if n > log_seen[0]:
                now = time.perf_counter()
                for l in server.log[log_seen[0]:n]:
                    if "latency" in l:
                        stored_at[len(stored_at) + 1] = now
                log_seen[0] = n
            time.sleep(0.0005)

    threads = [threading.Thread(target=watch), threading.Thread(target=watch_log)]
    for t in threads:
        t.start()
    try:
        for n in range(ARGS.latency_rows):
            s.cli("--port", "41", "verify" if n else "upload", EXAMPLE)
    finally:
        deadline = time.monotonic() + 30
        while len(stored_at) < ARGS.latency_rows and time.monotonic() < deadline:
            time.sleep(0.01)
        stop.set()
        for t in threads:
            t.join()
        sim.terminate()
        sim.wait(10)
        sim.stdout.close()
        s.close()
    # One row per run and one batch per row: the n-th batch stored the n-th row.
    waits = sorted(stored_at[i] - seen[i] for i in sorted(stored_at) if i in seen)
    assert len(waits) == ARGS.latency_rows, (len(waits), ARGS.latency_rows)
    return statistics.median(waits), waits[int(round(0.99 * (len(waits) - 1)))]


def memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for l in f:
            if l.startswith("VmHWM:"):
                return int(l.split()[1])
    return 0


QUERIES = [
    ("yield by station, firmware, hour (last 24 h)",
     "SELECT * FROM line_yield WHERE hour >= (SELECT max(station_time) FROM rows) - interval '24 hours'"),
    ("first-pass yield", "SELECT * FROM line_first_pass_yield"),
    ("failures by kind", "SELECT * FROM line_failures ORDER BY attempts DESC LIMIT 20"),
    ("every attempt of one serial", "SELECT * FROM line_serial_attempts WHERE serial = '261219-100000-00042'"),
    ("station health", "SELECT * FROM line_station_health"),
    ("history of one serial", "SELECT * FROM line_history WHERE serial = '261219-100000-00042'"),
]


def big_rows(line, first, last):
    """Rows first..last of a record made in the database itself: 50 stations
    (made with row 1), every serial tried five times, one attempt in ten
    failed, one a second back from now. The page's summaries are then made
    anew from the rows, with the function the migration fills them with; its
    time is the answer."""
    if first == 1:
        line.psql("""
            INSERT INTO stations (name, token_hash, created)
            SELECT 'big-' || g, sha256(('big' || g)::bytea), now() FROM generate_series(1, 50) g;
            INSERT INTO batches (station_id, instance, received_at, sent_text, sent_at, clock_offset_s, row_count,
                                 waiting)
            SELECT id, '00000000-0000-4000-8000-000000000000', now(), '', now(), 0, 0, 0
            FROM stations WHERE name LIKE 'big-%';""")
    line.psql("""
        INSERT INTO rows (station_id, instance, local_id, batch_id, time_text, utc_offset_min, station_time, host,
                          port, operation, hw_key, processor, serial, mark_before, mark_after, sha256, file, result,
                          error, seconds, received_at, clock_offset_s, clock_flagged, content_hash)
        SELECT b.station_id, b.instance, g, b.id, '', 60, now() - (g % 2592000) * interval '1 second', 'pc', 'COM7',
               'upload', 4112 + g % 4, 'ATMega328', '261219-1000' || lpad((g % 200000 / 100000)::text, 2, '0') || '-'
               || lpad((g % 100000)::text, 5, '0'), 'none', '2612' || (g % 9) || 'a_', '', 'fw.hex',
               CASE WHEN g % 10 = 0 THEN 'failed' ELSE 'ok' END,
               CASE WHEN g % 10 = 0 THEN 'comunication failed, UNFINISHED...' ELSE '' END, 12.5, now(), 0, false,
               '\\x00'
        FROM generate_series({FIRST}, {LAST}) g
        JOIN batches b ON b.station_id = (SELECT min(id) FROM stations WHERE name LIKE 'big-%') + g % 50
                      AND b.instance = '00000000-0000-4000-8000-000000000000';
    """.replace("{FIRST}", str(first)).replace("{LAST}", str(last)))
    t0 = time.perf_counter()
    line.psql("SELECT line_refresh_summaries()")
    took = time.perf_counter() - t0
    # What autovacuum does soon after a bulk fill: the visibility map that
    # lets the summaries' covering indexes answer alone.
    for table in ("rows", "hour_counts", "station_hour_counts", "firmware_hour_counts", "first_uploads",
                  "firmware_units"):
        line.psql("VACUUM ANALYZE " + table)
    return took


API = [("summary, last 24 h", "/api/summary", {}),
       ("summary, last 30 days", "/api/summary", {"from": "30d"}),
       ("summary, one station and firmware, 24 h", "/api/summary", {"station": "big-7", "firmware": "26123a_"}),
       ("summary as CSV", "/api/summary", {"format": "csv"}),
       ("stations", "/api/stations", {}),
       ("units, one serial", "/api/units", {"serial": "261219-100000-00042"}),
       ("units, prefix of 100+ units", "/api/units", {"serial": "261219-1000"}),
       ("firmware, last 24 h", "/api/firmware", {}),
       ("firmware, last 30 days", "/api/firmware", {"from": "30d"})]


def api_times(server, web):
    """Each endpoint through HTTPS, logged in: a new connection a request,
    the best and the median of 7."""
    import datetime
    month = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=30)).strftime("%Y-%m-%dT%H:%M:%SZ")
    times = []
    for name, path, params in API:
        params = {k: (month if v == "30d" else v) for k, v in params.items()}
        took = []
        for _ in range(7):
            t0 = time.perf_counter()
            status, _, body = web.get(path, params)
            took.append((time.perf_counter() - t0) * 1000)
            assert status == 200, (path, status, body[:200])
        times.append((name, min(took), statistics.median(took)))
    return times


def page_load(server, user, password):
    """The page's first load in Debian's chromium (bench/page_load.mjs): the
    best and the median of 5, or None without chromium or playwright-core."""
    import json
    chromium = shutil.which("chromium")
    playwright = os.path.join(ARGS.source, ".deps", "playwright", "node_modules", "playwright-core", "index.mjs")
    if not chromium or not os.path.isfile(playwright) or not shutil.which("node"):
        return None
    env = dict(os.environ, VELOXA_PAGE_BENCH=json.dumps({"playwright": playwright, "chromium": chromium,
                                                         "url": server.url, "user": user, "password": password,
                                                         "runs": 5}))
    out = subprocess.run(["node", os.path.join(ARGS.source, "bench", "page_load.mjs")], env=env, check=True,
                         capture_output=True, text=True, timeout=300).stdout
    ms = json.loads(out.splitlines()[-1])["ms"]
    return min(ms), statistics.median(ms)


def print_page_load(rows, times):
    if times is None:
        print("at %7d rows: the page's first load: not measured (chromium, node or playwright-core missing; "
              "./run deps)" % rows)
    else:
        print("at %7d rows: the page's first load in chromium, logged in, to the counts drawn: best %.0f ms, "
              "median %.0f ms" % (rows, times[0], times[1]))


def print_api(rows, times):
    for name, best, median in times:
        print("at %7d rows: API %-42s best %7.1f ms, median %7.1f ms (goal < 200 ms: %s)"
              % (rows, name, best, median, "met" if median < 200 else "NOT met"))


def query_times(line):
    """The views at ARGS.big rows (big_rows)."""
    times = []
    for name, sql in QUERIES:
        best = None
        for _ in range(3):
            out = subprocess.run([pg_bin("psql"), "-X", "-q", "-d", line.postgres.conninfo(), "-c", "\\timing on",
                                  "-c", sql], capture_output=True, text=True, check=True).stdout
            ms = float(re.findall(r"Time: ([0-9.]+) ms", out)[-1])
            best = ms if best is None else min(best, ms)
        times.append((name, best))
    return times


def main():
    if ARGS.part != "page":
        stations()
    if ARGS.part != "stations":
        page()


def stations():
    with LineRecord(ARGS.line) as line:
        server = line.serve(tls=True)
        one = Station(line, server, "one")
        rate1, secs1 = throughput(line, server, [one])
        one.close()
        eight = [Station(line, server, "eight-%d" % i) for i in range(8)]
        rate8, secs8 = throughput(line, server, eight)
        for s in eight:
            s.close()
        print("rows stored per second, one station:   %8.0f  (%d rows in %.2f s; goal >= 5000: %s)"
              % (rate1, ARGS.rows, secs1, "met" if rate1 >= 5000 else "NOT met"))
        print("rows stored per second, eight at once: %8.0f  (%d rows in %.2f s; goal >= 5000: %s)"
              % (rate8, 8 * ARGS.rows, secs8, "met" if rate8 >= 5000 else "NOT met"))
        median, p99 = latency(line, server)
        print("row written at a station to stored centrally: median %.3f s, 99th percentile %.3f s"
              " (%d rows; goal median < 1 s: %s)" % (median, p99, ARGS.latency_rows,
                                                      "met" if median < 1 else "NOT met"))
        print("server memory (peak resident) after %d rows: %.1f MiB"
              % (9 * ARGS.rows + ARGS.latency_rows, memory_kib(server.proc.pid) / 1024))
        print("server memory (peak resident) at the end: %.1f MiB" % (memory_kib(server.proc.pid) / 1024))


def page():
    """The page's answers and the views on a record of only the made rows."""
    with LineRecord(ARGS.line) as line:
        server = line.serve(tls=True, args=["--web", os.path.join(ARGS.source, "line", "web")])
        line.add_user("bench", "bench password")
        web = server.login("bench", "bench password")
        small = min(10000, ARGS.big)
        took = big_rows(line, 1, small)
        print("summaries made anew from %d rows in %.2f s" % (small, took))
        print_api(small, api_times(server, web))
        print_page_load(small, page_load(server, "bench", "bench password"))
        took = big_rows(line, small + 1, ARGS.big)
        print("summaries made anew from %d rows in %.2f s" % (ARGS.big, took))
        print_api(ARGS.big, api_times(server, web))
        print_page_load(ARGS.big, page_load(server, "bench", "bench password"))
        for name, ms in query_times(line):
            print("at %d rows: %-48s %8.1f ms" % (ARGS.big, name, ms))


if __name__ == "__main__":
    main()
