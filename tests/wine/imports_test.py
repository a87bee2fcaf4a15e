#!/usr/bin/env python3
"""The Windows programs import only DLLs of Windows itself, from a short
list, so that they run on a bare Windows with nothing installed beside them
and no new dependency comes in unnoticed: the operator window,
the command line, and a special updater that the command line makes of the
window (under Wine). Prints each program's size and what it imports.

Usage: imports_test.py OBJDUMP CLI WINDOW FIRMWARE.hex"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from winetools import ENV, wine, z_path  # noqa: E402

# Windows' own DLLs and the universal C runtime that every Windows 10 has.
# Networking is WinHTTP's alone (the line record), its certificate checks
# crypt32's; sockets (ws2_32) and COM (ole32) are left out: nothing here needs them.
SYSTEM = {"kernel32.dll", "user32.dll", "gdi32.dll", "comctl32.dll", "comdlg32.dll", "shell32.dll",
          "advapi32.dll", "setupapi.dll", "msvcrt.dll", "winhttp.dll", "crypt32.dll"}


def is_system(dll):
    dll = dll.lower()
    return dll in SYSTEM or re.fullmatch(r"api-ms-win-crt-[a-z0-9-]+\.dll", dll) is not None


def imports(objdump, program):
    r = subprocess.run([objdump, "-p", program], capture_output=True, text=True, check=True)
    return sorted(set(re.findall(r"DLL Name: (\S+)", r.stdout)), key=str.lower)


def main():
    objdump, cli, window, firmware = sys.argv[1:5]
    for program in (cli, window):
        if not os.path.isfile(program):
            sys.exit("%s is missing: ./run windows builds it" % program)
    with tempfile.TemporaryDirectory() as work:
        hexfile = os.path.join(work, os.path.basename(firmware))
        shutil.copy(firmware, hexfile)
        r = wine(cli, "build-updater", z_path(hexfile), "--exe", z_path(window),
                 env=dict(ENV, VELOXA_HOME=work))
        updater = os.path.splitext(hexfile)[0] + "_uploader.exe"
        if r.returncode != 0 or not os.path.isfile(updater):
            sys.exit("build-updater failed (%d):\n%s%s" % (r.returncode, r.stdout, r.stderr))
        failed = []
        for program in (window, cli, updater):
            dlls = imports(objdump, program)
            foreign = [d for d in dlls if not is_system(d)]
            print("%-32s %9d bytes  %s" % (os.path.basename(program), os.path.getsize(program), " ".join(dlls)))
            if not dlls:
                failed.append("%s: no import table found" % program)
            if foreign:
                failed.append("%s imports %s: not among the Windows DLLs the programs may use" %
                              (os.path.basename(program), ", ".join(foreign)))
    for f in failed:
        print("FAIL: " + f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
