"""A pinned npm package's tarball, fetched by npm itself (from the registry
npm is set up for) without running any of its scripts."""
import os
import subprocess
import sys


def npm_pack(package, scratch, who):
    """The package's tarball, as bytes; None when npm could not get it."""
    r = subprocess.run(["npm", "pack", package, "--ignore-scripts", "--silent", "--pack-destination", scratch],
                       cwd=scratch, capture_output=True, text=True, timeout=600)
    names = [n for n in os.listdir(scratch) if n.endswith(".tgz")]
    if r.returncode != 0 or len(names) != 1:
        print("%s: npm pack %s failed (exit %d): %s" % (who, package, r.returncode, r.stderr.strip()),
              file=sys.stderr)
        return None
    with open(os.path.join(scratch, names[0]), "rb") as f:
        return f.read()
