"""A pinned npm package's tarball, fetched by npm itself (from the registry
npm is set up for) without running any of its scripts, and used only when
its SHA-256 is the pinned one."""
import hashlib
import os
import subprocess
import sys
import tempfile


def npm_pack(package, sha256, who):
    """The package's tarball, as bytes; None when npm could not get it or it
    is not the pinned one (said on standard error)."""
    with tempfile.TemporaryDirectory(prefix="veloxa-npm-") as scratch:
        r = subprocess.run(["npm", "pack", package, "--ignore-scripts", "--silent", "--pack-destination", scratch],
                           cwd=scratch, capture_output=True, text=True, timeout=600)
        names = [n for n in os.listdir(scratch) if n.endswith(".tgz")]
        if r.returncode != 0 or len(names) != 1:
            print("%s: npm pack %s failed (exit %d): %s" % (who, package, r.returncode, r.stderr.strip()),
                  file=sys.stderr)
            return None
        with open(os.path.join(scratch, names[0]), "rb") as f:
            blob = f.read()
    digest = hashlib.sha256(blob).hexdigest()
    if digest != sha256:
        print("%s: %s has SHA-256 %s, not %s: not used" % (who, package, digest, sha256), file=sys.stderr)
        return None
    return blob
