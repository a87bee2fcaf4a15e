#!/usr/bin/env python3
"""The same full upload through the Windows veloxa-cli.exe under Wine and
through the Linux veloxa-cli, each against a freshly started paced virtual
ATMega328: wall times and their ratio. Runs in a Wine prefix of its own
(WINEPREFIX when set, else a temporary one that is thrown away)."""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from hexfile import write_hex  # noqa: E402


def one_upload(command, sim, home, com, wine):
    proc = subprocess.Popen([sim, "--profile", "avr-m328", "--pace", "--com", str(com)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            env=dict(os.environ, VELOXA_HOME=home))
    try:
        device = proc.stdout.readline().strip()
        if wine:
            link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "com%d" % com)
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(device, link)
        t0 = time.monotonic()
        r = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                           env=dict(os.environ, VELOXA_HOME=home), timeout=600)
        wall = time.monotonic() - t0
        if r.returncode != 0:
            sys.exit("upload failed (%d):\n%s%s" % (r.returncode, r.stdout, r.stderr))
        return wall, json.loads(r.stdout)["units"][0]["seconds"]
    finally:
        if wine:
            subprocess.run(["wineserver", "-k"], check=False)
        proc.terminate()
        proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", default="dist/veloxa-cli.exe")
    ap.add_argument("--cli", default="build/apps/veloxa-cli")
    ap.add_argument("--sim", default="build/sim/veloxa-sim")
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    for p in (a.exe, a.cli, a.sim):
        if not os.path.exists(p):
            sys.exit("missing %s: build it first (./run windows)" % p)

    work = tempfile.mkdtemp(prefix="veloxa-wine-bench-")
    own_prefix = "WINEPREFIX" not in os.environ
    try:
        os.environ.setdefault("WINEPREFIX", os.path.join(work, "prefix"))
        os.environ.setdefault("WINEDEBUG", "-all")
        os.environ.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
        if own_prefix:
            subprocess.run(["wineboot", "-i"], check=True, capture_output=True)
        # The whole application area of the ATMega328: 32 KiB less the 2 KiB boot
        # section and the 48-byte info block below it.
        image = os.path.join(work, "261215a_demo_ign.hex")
        write_hex(image, bytes(random.Random(7).randrange(256) for _ in range(32768 - 2048 - 48)))
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, "ports"))
        args = ["--port", "9", "--yes", "--json", "upload"]
        linux, windows = [], []
        for _ in range(a.runs):
            linux.append(one_upload([a.cli, *args, image], a.sim, home, 9, False))
            windows.append(one_upload(["wine", a.exe, *args, "Z:" + image.replace("/", "\\")], a.sim, home, 9, True))
        print("wine upload: ATMega328, 30 KiB full image, paced 57600 baud, %d runs each" % a.runs)
        medians = []
        for name, runs in (("Linux veloxa-cli", linux), ("veloxa-cli.exe  ", windows)):
            wall, own = statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)
            medians.append((wall, own))
            print("wine upload: %s wall median %.2f s (%s), in the program %.2f s" %
                  (name, wall, ", ".join("%.2f" % r[0] for r in runs), own))
        (lw, lo), (ww, wo) = medians
        print("wine upload: ratio .exe under Wine / Linux: wall %.3f (Wine's start included), in the program %.3f" %
              (ww / lw, wo / lo))
    finally:
        if own_prefix:
            subprocess.run(["wineserver", "-k"], check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
