#!/usr/bin/env python3
"""SQLite's amalgamation (sqlite3.c, sqlite3.h) for the Windows build, which
finds no SQLite for mingw among Debian's packages. It comes from a pinned npm
package that carries it, and is used only when its SHA-256 is the one below."""
import hashlib
import io
import os
import sys
import tarfile
import urllib.request

URL = "https://registry.npmjs.org/better-sqlite3/-/better-sqlite3-12.9.0.tgz"
SHA256 = "ad0e29650140c49d0335b1d356596aa8166f12b758f418a98446130e3278f250"
MEMBERS = {"package/deps/sqlite3/sqlite3.c": "sqlite3.c", "package/deps/sqlite3/sqlite3.h": "sqlite3.h"}


def main():
    target = sys.argv[1]
    if all(os.path.exists(os.path.join(target, n)) for n in MEMBERS.values()):
        return 0
    with urllib.request.urlopen(URL, timeout=120) as r:
        blob = r.read()
    digest = hashlib.sha256(blob).hexdigest()
    if digest != SHA256:
        print("fetch_sqlite: %s has SHA-256 %s, not %s: not used" % (URL, digest, SHA256), file=sys.stderr)
        return 1
    os.makedirs(target, exist_ok=True)
    with tarfile.open(fileobj=io.BytesIO(blob), mode="r:gz") as tar:
        for member, name in MEMBERS.items():
            data = tar.extractfile(member).read()
            temp = os.path.join(target, name + ".part")
            with open(temp, "wb") as f:
                f.write(data)
            os.replace(temp, os.path.join(target, name))
    print("fetch_sqlite: SQLite amalgamation in %s" % target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
