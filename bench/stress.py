#!/usr/bin/env python3
"""Fresh connections under load: per trial a new virtual unit on a paced line,
an upload with veloxa-cli after a random delay, and a download to verify it,
while busy processes load the machine. Prints failures by kind and the
connect and upload times.

  bench/stress.py [--trials N] [--build DIR] [--seed S] [--keep DIR] [--load N]

STRESS_TRIALS overrides the default of 300 trials. Exits 2 when the programs
are missing, otherwise 0 (failed trials are figures, not errors)."""
import argparse
import json
import math
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIRMWARE = os.path.join(ROOT, "examples", "261201a_demo_ign.hex")
COM = 9
HANG = 120  # seconds after which a CLI run counts as hung
# Lines the CLI prints while it has no unit yet.
WAITING = re.compile(r"Waiting for connection|stopped answering")
PROGRESS = re.compile(r"\(\d+\.\d%\)$")


def options():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--trials", type=int, default=int(os.environ.get("STRESS_TRIALS", 300)))
    p.add_argument("--build", default="build", help="build folder (relative to the repository)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--keep", help="folder for the files of failed trials (default: a temp folder)")
    p.add_argument("--load", type=int, default=3, help="busy processes")
    return p.parse_args()


def kill_group(proc, sig=signal.SIGKILL):
    try:
        os.killpg(proc.pid, sig)
    except ProcessLookupError:
        pass


def image(hex_path, bin_path):
    """The application area as bytes, or None when srec_cat cannot read the file."""
    r = subprocess.run(["srec_cat", hex_path, "-intel", "-fill", "0xFF", "0", "0x2100", "-crop", "0", "0x2100",
                        "-o", bin_path, "-binary"], capture_output=True)
    if r.returncode != 0:
        return None
    with open(bin_path, "rb") as f:
        return f.read()


class Run:
    """One CLI run: exit code, stdout, stderr lines with their times since the start."""

    def __init__(self, cmd, env):
        self.lines, self.stdout, self.code, self.hung = [], "", None, False
        start = time.monotonic()
        try:
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=env, start_new_session=True)
        except OSError as e:  # the CLI may be in the middle of a rebuild
            self.error = "cli not startable (%s)" % (e.strerror or e)
            self.seconds = 0.0
            return
        self.error = None

        def pump_stderr():
            pending = b""
            for chunk in iter(lambda: os.read(proc.stderr.fileno(), 4096), b""):
                now = time.monotonic() - start
                *done, pending = re.split(rb"[\r\n]", pending + chunk)
                self.lines += [(now, l.decode(errors="replace")) for l in done if l.strip()]
            if pending.strip():
                self.lines.append((time.monotonic() - start, pending.decode(errors="replace")))

        def pump_stdout():
            self.stdout = proc.stdout.read().decode(errors="replace")

        pumps = [threading.Thread(target=pump_stderr), threading.Thread(target=pump_stdout)]
        for t in pumps:
            t.start()
        try:
            self.code = proc.wait(HANG)
        except subprocess.TimeoutExpired:
            self.hung = True
        finally:
            if proc.poll() is None:
                kill_group(proc)
                proc.wait()
            for t in pumps:
                t.join()
            proc.stdout.close()
            proc.stderr.close()
        self.seconds = time.monotonic() - start

    def json(self):
        try:
            return json.loads(self.stdout)
        except ValueError:
            return {}

    def last_words(self):
        """The failure lines the CLI ends with: its JSON leaves them out when identifying fails."""
        words = []
        for _, line in reversed(self.lines):
            if PROGRESS.search(line) or WAITING.search(line) or len(words) == 2:
                break
            words.insert(0, re.sub(r"^COM\d+: ", "", line))
        return words

    def save(self, folder, name):
        with open(os.path.join(folder, name + ".stdout"), "w") as f:
            f.write(self.stdout)
        with open(os.path.join(folder, name + ".stderr"), "w") as f:
            f.writelines("%8.3f  %s\n" % line for line in self.lines)


def normalised(text):
    return re.sub(r"0x[0-9a-fA-F]+|\d+", "N", text or "").strip()[:160]


def failure(step, run, obj):
    """The kind of a failed CLI run, or None when it succeeded."""
    if run.error:
        return "%s: %s" % (step, run.error)
    if run.hung:
        return "%s: cli timeout" % step
    code = obj.get("exitCode", run.code)
    if code == 0 and run.code == 0:
        return None
    if code == 4:
        return "%s: no unit (exit 4)" % step
    words = [obj[k] for k in ("error", "detail") if obj.get(k)] or run.last_words()
    text = " / ".join(normalised(w) for w in words)
    return "%s exit %s: %s" % (step, code, text or "no error text")


def connect_seconds(run, unit):
    if "connectSeconds" in unit:
        return float(unit["connectSeconds"])
    if run.error or run.hung or run.code == 4:
        return None
    return next((t for t, line in run.lines if not WAITING.search(line)), None)


def trial(n, paths, rng, reference, keep):
    """Returns (kind or None, connect seconds, upload seconds from the CLI, upload wall seconds)."""
    home = tempfile.mkdtemp(prefix="veloxa-stress-")
    os.mkdir(os.path.join(home, "ports"))
    env = dict(os.environ, VELOXA_HOME=home)
    sim, runs, kind = None, {}, None
    try:
        with open(os.path.join(home, "sim.log"), "w") as log:
            sim = subprocess.Popen([paths["sim"], "--profile", "avr-m328", "--com", str(COM), "--pace"],
                                   stdout=subprocess.PIPE, stderr=log, text=True, env=env, start_new_session=True)
        if not sim.stdout.readline().startswith("/dev/"):
            kind = "sim did not start"
            return kind, None, None, None
        time.sleep(rng.uniform(0, 0.9))

        # A byte trace of each run, kept with a failed trial for its cause.
        cli = [paths["cli"], "--port", str(COM)]
        trace = ["--trace", os.path.join(home, "upload.trace")]
        up = runs["upload"] = Run(cli + trace + ["--timeout", "10", "--yes", "--json", "upload", FIRMWARE], env)
        unit = (up.json().get("units") or [{}])[0]
        kind = failure("upload", up, unit)
        connect = connect_seconds(up, unit)
        if kind:
            return kind, connect, None, None

        out = os.path.join(home, "back.hex")
        trace = ["--trace", os.path.join(home, "download.trace")]
        down = runs["download"] = Run(cli + trace + ["--json", "download", out], env)
        kind = failure("verify: download", down, down.json())
        if not kind:
            back = image(out, os.path.join(home, "back.bin"))
            kind = "verify: unreadable image" if back is None else None if back == reference else "verify: image differs"
        return kind, connect, unit.get("seconds"), up.seconds
    finally:
        if sim:
            sim.terminate()
            try:
                sim.wait(10)
            except subprocess.TimeoutExpired:
                kill_group(sim)
                sim.wait()
            sim.stdout.close()
        if kind:
            for name, r in runs.items():
                r.save(home, name)
            shutil.copytree(home, os.path.join(keep, "trial-%04d" % n), symlinks=True)
        shutil.rmtree(home, ignore_errors=True)


def nearest_rank(values, share):
    values = sorted(values)
    return values[max(0, math.ceil(share * len(values)) - 1)]


def seconds(values, fn):
    return "%.3f s" % fn(values) if values else "n/a"


def main():
    args = options()
    build = os.path.join(ROOT, args.build)
    paths = {"cli": os.path.join(build, "apps", "veloxa-cli"), "sim": os.path.join(build, "sim", "veloxa-sim")}
    missing = [p for p in paths.values() if not os.access(p, os.X_OK)]
    missing += [] if shutil.which("srec_cat") else ["srec_cat"]
    missing += [] if os.path.exists(FIRMWARE) else [FIRMWARE]
    if missing:
        print("stress: missing %s (build first: ./run build)" % ", ".join(missing), file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, signal.default_int_handler)  # stop as on Ctrl-C: clean up, report

    keep = args.keep or tempfile.mkdtemp(prefix="veloxa-stress-keep-")
    os.makedirs(keep, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        reference = image(FIRMWARE, os.path.join(tmp, "firmware.bin"))
    rng = random.Random(args.seed)
    print("%d trials, %d load processes, seed %d, failed trials kept in %s"
          % (args.trials, args.load, args.seed, keep))

    kinds, connects, uploads, walls = {}, [], [], []
    done, interrupted = 0, False
    start = time.monotonic()
    loads = []
    try:
        for _ in range(args.load):
            loads.append(subprocess.Popen([sys.executable, "-c", "while True: pass"], start_new_session=True))
        for n in range(1, args.trials + 1):
            kind, connect, upload, wall = trial(n, paths, rng, reference, keep)
            done = n
            if kind:
                kinds[kind] = kinds.get(kind, 0) + 1
            if connect is not None:
                connects.append(connect)
            if upload is not None:
                uploads.append(upload)
                walls.append(wall)
            if n % 10 == 0:
                print("  trial %d/%d: %d failed, %.0f s" % (n, args.trials, sum(kinds.values()),
                                                          time.monotonic() - start), flush=True)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        for p in loads:
            kill_group(p)
            p.wait()

    failed = sum(kinds.values())
    print("trials:           %d%s" % (done, " (interrupted)" if interrupted else ""))
    print("failures:         %d (%.1f%%)" % (failed, 100.0 * failed / done if done else 0))
    for kind, count in sorted(kinds.items(), key=lambda kv: -kv[1]):
        print("  %5d  %s" % (count, kind))
    print("connect time:     median %s, p90 %s (%d trials)"
          % (seconds(connects, statistics.median), seconds(connects, lambda v: nearest_rank(v, 0.9)), len(connects)))
    print("upload time:      median %s (CLI 'seconds'), %s wall (%d trials)"
          % (seconds(uploads, statistics.median), seconds(walls, statistics.median), len(uploads)))
    print("load processes:   %d" % args.load)
    print("wall time:        %.0f s" % (time.monotonic() - start))
    if failed:
        print("failed trials in: %s" % keep)
    elif not args.keep:
        os.rmdir(keep)
    return 130 if interrupted else 0


if __name__ == "__main__":
    sys.exit(main())
