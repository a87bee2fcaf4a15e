#!/usr/bin/env python3
"""playwright-core for the browser tests of the supervisor's page: a pinned
npm package, fetched by npm itself from the registry npm is set up for, and
unpacked only when its SHA-256 is the one below. None of its install scripts
is run and it downloads no browser: the tests drive Debian's chromium.

Usage: fetch_playwright.py DEPS   (unpacks into DEPS/node_modules/playwright-core)"""
import io
import os
import shutil
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from npm_pack import npm_pack  # noqa: E402

PACKAGE = "playwright-core@1.66.1"
SHA256 = "278b23535e0c0047aba3e773dc6733320afcc029d045664ee56b6e0d272ec743"
STAMP = ".veloxa-pin"


def main():
    target = os.path.join(sys.argv[1], "node_modules", "playwright-core")
    stamp = os.path.join(target, STAMP)
    if os.path.exists(stamp) and open(stamp).read().strip() == "%s %s" % (PACKAGE, SHA256):
        return 0
    blob = npm_pack(PACKAGE, SHA256, "fetch_playwright")
    if blob is None:
        return 1
    parent = os.path.dirname(target)
    os.makedirs(parent, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix=".playwright-", dir=parent) as temp:
        with tarfile.open(fileobj=io.BytesIO(blob), mode="r:gz") as tar:
            # The "data" filter refuses links and paths that leave the folder.
            tar.extractall(temp, filter="data")
        unpacked = os.path.join(temp, "package")
        with open(os.path.join(unpacked, STAMP), "w") as f:
            f.write("%s %s\n" % (PACKAGE, SHA256))
        if os.path.exists(target):
            shutil.rmtree(target)
        os.rename(unpacked, target)
    print("fetch_playwright: %s in %s" % (PACKAGE, target))
    return 0


if __name__ == "__main__":
    sys.exit(main())
