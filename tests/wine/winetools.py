"""What the Windows tests do in the run's Wine prefix (WINEPREFIX): run a
program, read and write the registry, map paths between the two systems."""
import os
import re
import subprocess
import tempfile

PREFIX = os.environ["WINEPREFIX"]
# File names with umlauts pass through Wine as UTF-8. Links that a test
# makes stay in the prefix: no desktop entries for the Linux user.
ENV = dict(os.environ, LC_ALL="C.UTF-8",
           WINEDLLOVERRIDES=";".join(filter(None, [os.environ.get("WINEDLLOVERRIDES", ""),
                                                   "winemenubuilder.exe=d"])))


def wine(*args, timeout=120, **kwargs):
    """A Windows program run to its end; its output as text. The output goes
    through files: the desktop process that a GUI program starts inherits
    its handles and keeps a pipe open for as long as it runs."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        r = subprocess.run(["wine", *args], stdout=out, stderr=err, timeout=timeout, stdin=subprocess.DEVNULL,
                           env=kwargs.pop("env", ENV), **kwargs)
        # Console output comes in Windows' code page: other than ASCII is not compared.
        for f, name in ((out, "stdout"), (err, "stderr")):
            f.seek(0)
            setattr(r, name, f.read().decode(errors="replace"))
        return r


def unquoted(text):
    """A command-line fragment as separate arguments. Wine quotes an argument
    that holds a space, and some programs read an option only unquoted
    (NSIS: /D= and _?= take the rest of the line as it stands)."""
    return text.split(" ")


def unix_path(windows_path):
    """C:\\dir\\file in the prefix."""
    assert re.match(r"(?i)^c:\\", windows_path), windows_path
    return os.path.join(PREFIX, "drive_c", *[p for p in windows_path[3:].split("\\") if p])


def z_path(path):
    """A Linux file as Windows programs see it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def reg_values(key):
    """The values of a registry key as {name: value}: str for the text
    types, int for REG_DWORD, a list for REG_MULTI_SZ; None when the key
    does not exist."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "key.reg")
        if wine("reg", "export", key, out, "/y").returncode != 0:
            return None
        with open(out, encoding="utf-16") as f:
            text = f.read().replace("\\\n  ", "")
    values = {}
    section = None
    for line in text.splitlines():
        if line.startswith("["):
            section = line[1:-1]
            continue
        if section is None or section.lower() != expand_root(key).lower():
            continue
        m = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
        if not m:
            continue
        name, data = unescape(m.group(1)), m.group(2)
        if data.startswith('"'):
            values[name] = unescape(data[1:-1])
        elif data.startswith("dword:"):
            values[name] = int(data[6:], 16)
        elif data.startswith("hex(2):") or data.startswith("hex(7):"):
            raw = bytes(int(b, 16) for b in data[7:].split(",") if b)
            strings = raw.decode("utf-16-le").split("\0")
            if data.startswith("hex(2):"):
                values[name] = strings[0]
            else:
                values[name] = [s for s in strings if s]
        else:
            values[name] = data
    return values


def expand_root(key):
    roots = {"HKLM": "HKEY_LOCAL_MACHINE", "HKCU": "HKEY_CURRENT_USER"}
    root, _, rest = key.partition("\\")
    return roots.get(root.upper(), root) + "\\" + rest


def unescape(text):
    return re.sub(r"\\(.)", r"\1", text)


def reg_add(key, name, value, kind="REG_SZ"):
    r = wine("reg", "add", key, "/v", name, "/t", kind, "/d", str(value), "/f")
    assert r.returncode == 0, (key, name, r.stdout, r.stderr)


def reg_delete(key, name=None):
    """The key with its subkeys, or one value of it; nothing when absent."""
    wine("reg", "delete", key, *(["/v", name] if name else []), "/f")
