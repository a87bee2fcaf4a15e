"""A throwaway line record for tests: a PostgreSQL cluster in a temp folder
(Unix socket only), the schema by `veloxa-line migrate`, login roles for the
server and for a supervisor, stations with their tokens, and `veloxa-line
serve` over loopback HTTP or TLS with certificates made by openssl.

    from linefixture import LineRecord

    with LineRecord("/path/to/veloxa-line") as line:   # cluster + migrate + roles
        token = line.add_station("line-3")              # the token, as printed once
        server = line.serve()                           # plain HTTP on 127.0.0.1
        # or: server = line.serve(tls=True)             # HTTPS, certificate for 127.0.0.1/localhost
        server.url                                      # "http://127.0.0.1:PORT"
        status, answer = server.post(token, {"instance": ..., "sent": ..., "waiting": 0, "rows": [...]})
        line.query("SELECT serial FROM rows")           # [["261219-..."], ...] as the owner, via psql
        line.certs.ca                                   # the test CA (PEM) for curl/libcurl --cacert
        line.certs.pin(line.certs.server)               # hex SHA-256 of a certificate (DER), for pinning
        server2 = line.serve(tls=True, cert=line.certs.wrong_host)   # certificates a station must refuse
        line.postgres.restart()                         # pg_ctl restart: connections drop

    The supervisor's page (serve it with args=["--web", FOLDER]):
        line.add_user("boss", "a long password")        # `user add NAME`, the password on stdin
        web = server.login("boss", "a long password")   # POST /login; a WebSession holding the cookie
        status, answer = web.api("/api/summary", station="line-3")   # JSON parsed (or bytes)
        status, headers, body = web.get("/app.js")      # raw; headers a dict with lower-case names
        web.cookie                                      # the session id as the server set it
        web.set_cookie_header                           # the whole Set-Cookie line of the login
        web.logout()                                    # POST /logout
        server.raw("GET", "/", headers={...})           # (status, headers, body) with no session

Everything stops at the end of the `with` block, on failure too (or call
close()). As root, PostgreSQL runs as `nobody` through setpriv; the server
runs as the caller.

Names: database `line`; owner (superuser) `postgres`; `line_server` has only
veloxa_line_writer, `line_viewer` only veloxa_line_reader. conninfo(user)
gives the libpq connection string for any of them.
Helpers: make_row(id, **fields) and make_batch(instance, rows, ...) build
protocol bodies; now_iso(offset_minutes) is an ISO 8601 time with offset.
"""
import datetime
import glob
import hashlib
import http.client
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import uuid

__all__ = ["LineRecord", "Postgres", "Server", "WebSession", "Certificates", "make_row", "make_batch", "now_iso", "pg_bin",
           "run_tests"]

OWNER = "postgres"
DATABASE = "line"
SERVER_ROLE = "line_server"
READER_ROLE = "line_viewer"


def pg_bin(name):
    """A PostgreSQL program (initdb, pg_ctl, psql), newest installed version."""
    found = shutil.which(name)
    if found and name != "initdb" and name != "pg_ctl":
        return found
    candidates = sorted(glob.glob("/usr/lib/postgresql/*/bin/" + name),
                        key=lambda p: int(p.split("/")[4]) if p.split("/")[4].isdigit() else 0)
    if not candidates:
        raise RuntimeError("%s not found (Debian: apt-get install postgresql)" % name)
    return candidates[-1]


def now_iso(offset_minutes=None, shift_seconds=0.0):
    """The time now (+ shift_seconds) in ISO 8601 with a UTC offset; default
    offset: this machine's."""
    now = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=shift_seconds)
    if offset_minutes is None:
        now = now.astimezone()
    else:
        now = now.astimezone(datetime.timezone(datetime.timedelta(minutes=offset_minutes)))
    return now.isoformat(timespec="seconds")


def make_row(row_id, **fields):
    """One protocol row with plausible values; `fields` override any key."""
    row = {"id": row_id, "time": "2026-12-19T22:39:58+01:00", "host": "PC-LINE3", "port": "COM7",
           "operation": "upload", "hwKey": 4112, "processor": "ATMega128",
           "serial": "261219-101530-%05d" % row_id, "markBefore": "none", "markAfter": "261219a_",
           "sha256": "ab" * 32, "file": "C:\\fw\\261219a_demo.hex", "result": "ok", "error": "",
           "seconds": 12.5}
    row.update(fields)
    return row


def make_batch(instance, rows, sent=None, waiting=None, **extra):
    """A protocol batch body (a dict); `extra` adds keys such as station."""
    body = {"instance": instance, "sent": sent or now_iso(), "waiting": len(rows) if waiting is None else waiting,
            "rows": rows}
    body.update(extra)
    return body


def _as_root():
    return os.geteuid() == 0


class Postgres:
    """A PostgreSQL cluster in `folder`, listening only on a Unix socket in
    folder/sock. Superuser `postgres`, trust authentication."""

    PORT = 5432  # the socket's name; the folder is private

    def __init__(self, folder):
        self.folder = folder
        self.data = os.path.join(folder, "data")
        self.sock = os.path.join(folder, "sock")
        self.log = os.path.join(folder, "postgres.log")
        os.makedirs(self.sock)
        open(self.log, "w").close()
        if _as_root():
            # The cluster's user must reach and own its folders.
            os.chmod(folder, 0o755)
            for p in (self.sock, self.log):
                shutil.chown(p, "nobody", "nogroup")
            os.makedirs(self.data)
            shutil.chown(self.data, "nobody", "nogroup")
        self._run([pg_bin("initdb"), "--no-sync", "--no-instructions", "-U", OWNER, "--auth=trust", "-E", "UTF8",
                   "--locale=C", "-D", self.data])
        self.start()
        self.psql("CREATE DATABASE %s" % DATABASE, dbname="postgres")

    def _run(self, args, **kw):
        if _as_root():
            args = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *args]
        r = subprocess.run(args, capture_output=True, text=True, cwd=self.folder, **kw)
        if r.returncode != 0:
            raise RuntimeError("%s failed (%d): %s%s" % (args, r.returncode, r.stdout, r.stderr))
        return r

    def _pg_ctl(self, action):
        self._run([pg_bin("pg_ctl"), "-w", "-D", self.data, "-l", self.log, "-o",
                   "-k %s -c listen_addresses='' -p %d -c fsync=off" % (self.sock, self.PORT), action])

    def start(self):
        self._pg_ctl("start")

    def restart(self):
        """pg_ctl restart: every client connection is dropped."""
        self._pg_ctl("restart")

    def stop(self):
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            self._run([pg_bin("pg_ctl"), "-w", "-D", self.data, "-m", "fast", "stop"])

    def conninfo(self, user=OWNER, dbname=DATABASE):
        return "host=%s port=%d dbname=%s user=%s" % (self.sock, self.PORT, dbname, user)

    def psql_run(self, sql, user=OWNER, dbname=DATABASE, csv=True):
        """psql -c SQL as `user`; the CompletedProcess, whatever its outcome."""
        args = [pg_bin("psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", self.conninfo(user, dbname)]
        if csv:
            args.append("--csv")
        return subprocess.run([*args, "-c", sql], capture_output=True, text=True)

    def psql(self, sql, user=OWNER, dbname=DATABASE):
        r = self.psql_run(sql, user, dbname)
        if r.returncode != 0:
            raise RuntimeError("psql as %s failed: %s" % (user, r.stderr))
        return r.stdout

    def query(self, sql, user=OWNER):
        """Rows of a SELECT as lists of text (psql --csv, header dropped)."""
        import csv
        import io
        rows = list(csv.reader(io.StringIO(self.psql(sql, user))))
        return rows[1:]


class Certificates:
    """Made by openssl in `folder`: a CA; `server` (signed by the CA, for
    127.0.0.1, ::1 and localhost); `self_signed` (same names, no CA);
    `wrong_host` (signed by the CA, for wrong.example only); `other_ca`, a CA
    that signed none of them. Each certificate is a (cert, key) pair of paths."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.ca = self._ca("ca", "Veloxa test CA")
        self.other_ca = self._ca("other-ca", "Some other CA")
        self.server = self._leaf("server", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", self.ca)
        self.wrong_host = self._leaf("wrong-host", "wrong.example", "DNS:wrong.example", self.ca)
        self.self_signed = self._leaf("self-signed", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", None)

    def _path(self, name):
        return os.path.join(self.folder, name)

    def _openssl(self, *args):
        r = subprocess.run(["openssl", *args], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("openssl %s failed: %s" % (" ".join(args), r.stderr))

    def _ca(self, name, subject):
        # An RSA CA, so that what it signs carries an RSA signature: Wine 8's
        # crypt32 refuses an ECDSA signature whose r or s is shorter than 32
        # bytes, which is one certificate in about a hundred. The servers' own
        # keys stay EC, for the handshake.
        cert, key = self._path(name + ".pem"), self._path(name + ".key")
        self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes",
                      "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=" + subject,
                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self._keys = getattr(self, "_keys", {})
        self._keys[cert] = key
        return cert

    def _leaf(self, name, cn, san, ca):
        cert, key = self._path(name + ".pem"), self._path(name + ".key")
        ext = ["-addext", "subjectAltName=" + san, "-addext", "basicConstraints=CA:FALSE",
               "-addext", "extendedKeyUsage=serverAuth"]
        if ca is None:
            self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                          "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=" + cn, *ext)
        else:
            csr = self._path(name + ".csr")
            self._openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                          "-keyout", key, "-out", csr, "-subj", "/CN=" + cn, *ext)
            self._openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", self._keys[ca], "-CAcreateserial",
                          "-out", cert, "-days", "30", "-copy_extensions", "copy")
        return (cert, key)

    @staticmethod
    def pin(pair_or_cert):
        """Lower-case hex SHA-256 of a certificate's DER bytes."""
        cert = pair_or_cert[0] if isinstance(pair_or_cert, tuple) else pair_or_cert
        der = ssl.PEM_cert_to_DER_cert(open(cert).read())
        return hashlib.sha256(der).hexdigest()


class Server:
    """A running `veloxa-line serve`. `log` collects its stderr lines."""

    def __init__(self, program, conninfo, tls_pair=None, ca=None, extra_args=(), listen="127.0.0.1:0"):
        args = [program, "serve", "--db", conninfo, "--listen", listen, *extra_args]
        if tls_pair:
            args += ["--cert", tls_pair[0], "--key", tls_pair[1]]
        else:
            args.append("--insecure-http")
        self.ca = ca
        self.tls = bool(tls_pair)
        self.log = []
        self._log_changed = threading.Condition()
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        first = []
        while True:
            line = self.proc.stderr.readline()
            if not line:
                self.proc.wait(20)
                raise RuntimeError("veloxa-line serve ended (%s): %s" % (self.proc.returncode, "".join(first)))
            first.append(line)
            m = re.search(r"listening on (https?)://(\S+):(\d+)", line)
            if m:
                break
        self.host = m.group(2).strip("[]")
        self.port = int(m.group(3))
        self.url = "%s://%s:%d" % (m.group(1), m.group(2), self.port)
        self.log.extend(l.rstrip("\n") for l in first)
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()
        try:
            self._wait_healthy()
        except BaseException:
            self.stop()
            raise

    def _wait_healthy(self):
        deadline = time.monotonic() + 30
        while True:
            try:
                # The wait checks no certificate: serving a wrong one is what some tests want.
                status, answer = self.request("GET", "/api/v1/health", verify=False)
                if status == 200 and answer == {"ok": True}:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("veloxa-line serve does not answer /api/v1/health")
            time.sleep(0.02)

    def _read_log(self):
        for line in self.proc.stderr:
            with self._log_changed:
                self.log.append(line.rstrip("\n"))
                self._log_changed.notify_all()

    def wait_log(self, pattern, timeout=30):
        """True once a log line matches the regular expression."""
        with self._log_changed:
            return self._log_changed.wait_for(lambda: any(re.search(pattern, l) for l in self.log), timeout)

    def connection(self, timeout=30, verify=True):
        """An http.client connection; HTTPS checks the certificate against
        the test CA unless verify=False."""
        if self.tls:
            ctx = ssl.create_default_context(cafile=self.ca)
            if not verify:
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
            return http.client.HTTPSConnection(self.host, self.port, timeout=timeout, context=ctx)
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=30, verify=True):
        """(status, parsed JSON answer or raw bytes when it is not JSON)."""
        c = self.connection(timeout, verify)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            data = r.read()
        finally:
            c.close()
        try:
            return r.status, json.loads(data)
        except ValueError:
            return r.status, data

    def post(self, token, body, timeout=30):
        """POST /api/v1/batch. `body`: a dict (sent as JSON), str or bytes;
        `token` None sends no Authorization header."""
        if isinstance(body, dict) or isinstance(body, list):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        headers = {"Content-Type": "application/json"}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        return self.request("POST", "/api/v1/batch", body, headers, timeout)

    def raw(self, method, path, body=None, headers=None, timeout=30):
        """(status, headers as a dict with lower-case names, body bytes)."""
        c = self.connection(timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            data = r.read()
            found = {k.lower(): v for k, v in r.getheaders()}
        finally:
            c.close()
        return r.status, found, data

    def login(self, user, password, check=True):
        """POST /login; a WebSession. check=True raises unless the server
        answered 303 to / with a session cookie."""
        form = urllib.parse.urlencode({"user": user, "password": password}).encode()
        status, headers, _ = self.raw("POST", "/login", form,
                                      {"Content-Type": "application/x-www-form-urlencoded"})
        session = WebSession(self, status, headers)
        if check and (status != 303 or headers.get("location") != "/" or not session.cookie):
            raise RuntimeError("login as %s failed: %d %s" % (user, status, headers))
        return session

    def stop(self):
        """SIGTERM; the exit code."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)
        return self.proc.returncode


class WebSession:
    """A supervisor logged in to a Server (see Server.login): every request
    carries the session cookie. `status` and `headers` are the login's answer,
    `cookie` the session id it set (None when it set none)."""

    def __init__(self, server, status, headers):
        self.server = server
        self.status = status
        self.headers = headers
        self.set_cookie_header = headers.get("set-cookie", "")
        m = re.match(r"veloxa_session=([^;]*)", self.set_cookie_header)
        self.cookie = m.group(1) if m and m.group(1) else None

    def get(self, path, params=None, headers=None):
        """GET path?params; (status, headers, body bytes)."""
        if params:
            path += "?" + urllib.parse.urlencode(params)
        h = {"Cookie": "veloxa_session=" + (self.cookie or "")}
        h.update(headers or {})
        return self.server.raw("GET", path, headers=h)

    def api(self, path, **params):
        """GET an API path with query parameters; (status, parsed JSON, or
        the body as text when it is not JSON: format="csv")."""
        status, _, body = self.get(path, params)
        try:
            return status, json.loads(body)
        except ValueError:
            return status, body.decode()

    def logout(self):
        """POST /logout; (status, headers, body)."""
        return self.server.raw("POST", "/logout", b"", {"Cookie": "veloxa_session=" + (self.cookie or ""),
                                                        "Content-Type": "application/x-www-form-urlencoded"})


class LineRecord:
    """A migrated line record with its roles; see the module's docstring."""

    def __init__(self, program, folder=None):
        self.program = program
        self._own_folder = folder is None
        self.folder = folder or tempfile.mkdtemp(prefix="veloxa-line-")
        if _as_root():
            os.chmod(self.folder, 0o755)  # the cluster's user walks through it
        self.servers = []
        self._certs = None
        self.postgres = None
        try:
            self.postgres = Postgres(os.path.join(self.folder, "pg"))
            r = self.run("migrate")
            if r.returncode != 0:
                raise RuntimeError("veloxa-line migrate failed: %s%s" % (r.stdout, r.stderr))
            self.postgres.psql("CREATE ROLE %s LOGIN IN ROLE veloxa_line_writer; "
                               "CREATE ROLE %s LOGIN IN ROLE veloxa_line_reader" % (SERVER_ROLE, READER_ROLE))
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def certs(self):
        """Certificates, made on first use."""
        if self._certs is None:
            self._certs = Certificates(os.path.join(self.folder, "certs"))
        return self._certs

    def conninfo(self, user=OWNER):
        return self.postgres.conninfo(user)

    def run(self, *args, user=OWNER, db=True, **kw):
        """veloxa-line ARGS --db (as `user`); the CompletedProcess."""
        extra = ["--db", self.conninfo(user)] if db else []
        return subprocess.run([self.program, *args, *extra], capture_output=True, text=True, timeout=120, **kw)

    def add_station(self, name):
        """`station add NAME`; the token (its output's last line)."""
        r = self.run("station", "add", name)
        if r.returncode != 0:
            raise RuntimeError("station add %s failed: %s" % (name, r.stderr))
        return r.stdout.strip().splitlines()[-1]

    def add_user(self, name, password):
        """`user add NAME` with the password on stdin."""
        r = self.run("user", "add", name, input=password + "\n")
        if r.returncode != 0:
            raise RuntimeError("user add %s failed: %s" % (name, r.stderr))

    def revoke_station(self, name):
        r = self.run("station", "revoke", name)
        if r.returncode != 0:
            raise RuntimeError("station revoke %s failed: %s" % (name, r.stderr))

    def serve(self, tls=False, cert=None, args=(), user=SERVER_ROLE, listen="127.0.0.1:0"):
        """Starts `veloxa-line serve` as DB role `user` and waits until it
        answers /api/v1/health. tls=True: HTTPS with certs.server unless
        `cert` (a (cert, key) pair) is given."""
        pair = (cert or self.certs.server) if tls or cert else None
        s = Server(self.program, self.conninfo(user), pair, self.certs.ca if pair else None, args, listen)
        self.servers.append(s)
        return s

    def query(self, sql, user=OWNER):
        return self.postgres.query(sql, user)

    def psql(self, sql, user=OWNER):
        return self.postgres.psql(sql, user)

    def close(self):
        for s in self.servers:
            try:
                s.stop()
            except Exception:
                pass
        self.servers = []
        if self.postgres:
            try:
                self.postgres.stop()
            except Exception:
                pass
            self.postgres = None
        if self._own_folder and os.path.isdir(self.folder):
            shutil.rmtree(self.folder, ignore_errors=True)


def new_instance():
    return str(uuid.uuid4())


def run_tests(classes, names):
    """The named tests of these classes (every one when none is named); exits
    with 0 when all passed."""
    loader = unittest.TestLoader()
    suite = unittest.TestSuite()
    for cls in classes:
        for name in loader.getTestCaseNames(cls):
            if not names or name in names:
                suite.addTest(cls(name))
    if names and suite.countTestCases() != len(names):
        sys.exit("unknown test among %s" % names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
