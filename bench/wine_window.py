#!/usr/bin/env python3
"""The Windows window, veloxa.exe under Wine, against the Linux Qt window:
the time from start to a drawn window, the 50 ms tick's mean interval over
200 ticks, and the same paced full upload through both windows against the
same virtual unit profile, with the ratio of their upload times (the goal is
at most 1.05). Runs on its own X server, Wine prefix and virtual desktop,
as the window tests do."""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "wine"))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import gui_test  # noqa: E402
from hexfile import write_hex  # noqa: E402

COM = 11


def timed_lines(command, env):
    """Runs a window to its end; each line of its output with the time it came."""
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    lines = [(time.monotonic() - start, line.rstrip("\n")) for line in proc.stdout]
    if proc.wait(120) != 0:
        raise RuntimeError("%s: exit %d\n%s" % (command[0], proc.returncode, "\n".join(l for _, l in lines)))
    return lines


def first(lines, prefix):
    for at, line in lines:
        if line.startswith(prefix):
            return at, line
    raise RuntimeError("no %r in:\n%s" % (prefix, "\n".join(l for _, l in lines)))


def upload_seconds(lines):
    """From the upload's first step to its success, as the status line shows them."""
    begun, _ = first(lines, "status: Uploading firmware")
    done, _ = first(lines, "status: HEX succesfully uploaded")
    return done - begun


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--window", required=True)
    a.add_argument("--qt", required=True)
    a.add_argument("--sim", required=True)
    a.add_argument("--source", required=True)
    a.add_argument("--runs", type=int, default=3)
    args = a.parse_args()
    work = tempfile.mkdtemp(prefix="veloxa-window-bench-")
    gui_test.ARGS = argparse.Namespace(sim=args.sim, source=args.source, prefix=os.path.join(work, "prefix"))
    gui_test.Suite.start()
    try:
        # The command-line bench's image: 30 KiB, the flash but the boot section and info block.
        firmware = os.path.join(work, "261215a_demo_ign.hex")
        write_hex(firmware, bytes(random.Random(7).randrange(256) for _ in range(32768 - 2048 - 48)))
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, "ports"))
        profile = gui_test.UNIT_PROFILE
        wine_env = dict(gui_test.ENV, VELOXA_HOME=gui_test.z_path(home))
        qt_env = dict(gui_test.ENV, VELOXA_HOME=home, QT_QPA_PLATFORM="xcb")
        script = ["--log-status", "--connect", "--upload", "--answer", "yes", "--exit-when-idle"]

        def settings(file):
            with open(os.path.join(home, "Veloxa_v2.0.ini"), "w") as f:
                f.write("[BOOTLOADER]\nComPort=%d\nDir=%s\n" % (COM, file))

        def with_unit(run):
            unit = gui_test.Sim(work, COM, profile, "--pace")
            link = os.path.join(home, "ports", "com%d" % COM)
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(os.readlink(os.path.join(gui_test.ARGS.prefix, "dosdevices", "com%d" % COM)), link)
            try:
                return run()
            finally:
                unit.pull()

        drawn, ticks, wine_uploads, qt_uploads = [], [], [], []
        for _ in range(args.runs):
            settings(gui_test.z_path(firmware).replace("\\", "/"))
            lines = with_unit(lambda: timed_lines(["wine", gui_test.z_path(args.window), *script], wine_env))
            drawn.append(first(lines, "window: ")[0])
            wine_uploads.append(upload_seconds(lines))
            settings(firmware)
            lines = with_unit(lambda: timed_lines([args.qt, *script], qt_env))
            qt_uploads.append(upload_seconds(lines))
        lines = timed_lines(["wine", gui_test.z_path(args.window), "--log-status", "--measure-ticks", "200",
                             "--screenshot", gui_test.z_path(os.path.join(work, "ticks.png")), "--ticks", "202"],
                            wine_env)
        ticks.append(float(first(lines, "ticks: ")[1].split()[3]))

        print("wine window: start to a drawn window under Wine, median %.2f s (%s)" %
              (statistics.median(drawn), ", ".join("%.2f" % d for d in drawn)))
        print("wine window: the tick's mean interval over 200 ticks %.2f ms (goal 50)" % ticks[0])
        w, q = statistics.median(wine_uploads), statistics.median(qt_uploads)
        print("wine window: paced full upload (ATMega328, 30 KiB image), median of %d:" % args.runs)
        print("wine window:   Win32 window under Wine %.2f s (%s)" % (w, ", ".join("%.2f" % u for u in wine_uploads)))
        print("wine window:   Qt window on Linux      %.2f s (%s)" % (q, ", ".join("%.2f" % u for u in qt_uploads)))
        print("wine window:   ratio Win32/Wine to Qt/Linux %.3f (goal <= 1.05)" % (w / q))
    finally:
        gui_test.Suite.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
