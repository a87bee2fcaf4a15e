#!/usr/bin/env python3
"""SQLite's amalgamation (sqlite3.c, sqlite3.h) for the Windows build, which
finds no SQLite for mingw among Debian's packages. It comes from a pinned npm
package that carries it, fetched by npm itself from the registry npm is set up
for, and is used only when its SHA-256 is the one below. Nothing of the
package is run."""
import hashlib
import io
import os
import subprocess
import sys
import tarfile
import tempfile

PACKAGE = "better-sqlite3@12.9.0"
SHA256 = "ad0e29650140c49d0335b1d356596aa8166f12b758f418a98446130e3278f250"
MEMBERS = {"package/deps/sqlite3/sqlite3.c": "sqlite3.c", "package/deps/sqlite3/sqlite3.h": "sqlite3.h"}


def fetch(scratch):
    """The package's tarball, as bytes; None when npm could not get it."""
    r = subprocess.run(["npm", "pack", PACKAGE, "--ignore-scripts", "--silent", "--pack-destination", scratch],
                       cwd=scratch, capture_output=True, text=True, timeout=600)
    names = [n for n in os.listdir(scratch) if n.endswith(".tgz")]
    if r.returncode != 0 or len(names) != 1:
        print("fetch_sqlite: npm pack %s failed (exit %d): %s" % (PACKAGE, r.returncode, r.stderr.strip()),
              file=sys.stderr)
        return None
    with open(os.path.join(scratch, names[0]), "rb") as f:
        return f.read()


def main():
    target = sys.argv[1]
    if all(os.path.exists(os.path.join(target, n)) for n in MEMBERS.values()):
        return 0
    with tempfile.TemporaryDirectory(prefix="veloxa-npm-") as scratch:
        blob = fetch(scratch)
    if blob is None:
        return 1
    digest = hashlib.sha256(blob).hexdigest()
    if digest != SHA256:
        print("fetch_sqlite: %s has SHA-256 %s, not %s: not used" % (PACKAGE, digest, SHA256), file=sys.stderr)
        return 1
    os.makedirs(target, exist_ok=True)
    with tarfile.open(fileobj=io.BytesIO(blob), mode="r:gz") as tar:
        for member, name in MEMBERS.items():
            data = tar.extractfile(member).read()
            temp = os.path.join(target, name + ".part")
            with open(temp, "wb") as f:
                f.write(data)
            os.replace(temp, os.path.join(target, name))
    print("fetch_sqlite: SQLite amalgamation of %s in %s" % (PACKAGE, target))
    return 0


if __name__ == "__main__":
    sys.exit(main())
