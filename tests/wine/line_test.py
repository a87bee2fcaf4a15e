#!/usr/bin/env python3
"""The Windows station's line record under Wine: veloxa-cli.exe uploads to a
virtual unit and forwards the row through WinHTTP to the real veloxa-line
server (over a throwaway PostgreSQL), over loopback HTTP and over HTTPS with
a pinned certificate or the plant's CA; certificates it must refuse leave
nothing stored and the row waiting. line_post.exe (the transport alone)
shows that no token goes out to a server whose certificate is refused.

Usage: line_test.py CLI LINE_POST SIM VELOXA_LINE SOURCE [TEST...]"""
import argparse
import http.server
import json
import os
import shutil
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from winetools import ENV, PREFIX, wine, z_path  # noqa: E402

_args = argparse.ArgumentParser()
for name in ("cli", "line_post", "sim", "line", "source"):
    _args.add_argument(name)
_args.add_argument("tests", nargs="*")
ARGS = _args.parse_args()
sys.path.insert(0, os.path.join(ARGS.source, "tests", "line"))
from linefixture import LineRecord  # noqa: E402

EXAMPLE = os.path.join(ARGS.source, "examples", "261201a_demo_ign.hex")
# COM numbers of this test alone: the prefix is shared with tests that run beside it.
FIRST_COM = 240


class Recorder(http.server.ThreadingHTTPServer):
    """A TLS server that answers everything and keeps each request's line
    and Authorization header: what a server that should have been refused
    got to see."""

    def __init__(self, pair):
        self.seen = []
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def answer(self):
                length = int(self.headers.get("Content-Length", 0))
                body = self.rfile.read(length)
                recorder.seen.append((self.command, self.path, self.headers.get("Authorization"), body))
                data = b'{"ok": true}'
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = answer

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*pair)
        self.socket = context.wrap_socket(self.socket, server_side=True)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()
        self.url = "https://localhost:%d" % self.server_address[1]

    def stop(self):
        self.shutdown()
        self.server_close()


class LineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="veloxa-wine-line-")
        cls.line = LineRecord(ARGS.line)
        cls.token = cls.line.add_station("wine-1")
        cls.token_file = os.path.join(cls.work, "token")
        with open(cls.token_file, "w") as f:
            f.write(cls.token + "\n")
        os.chmod(cls.token_file, 0o600)
        certs = cls.line.certs
        cls.plain = cls.line.serve()
        cls.tls = cls.line.serve(tls=True)
        cls.self_signed = cls.line.serve(cert=certs.self_signed)
        cls.wrong_host = cls.line.serve(cert=certs.wrong_host)
        cls.coms = iter(range(FIRST_COM, FIRST_COM + 15))
        cls.sims = []

    @classmethod
    def tearDownClass(cls):
        for sim, link in cls.sims:
            sim.terminate()
            sim.wait(10)
            sim.stdout.close()
            if os.path.lexists(link):
                os.remove(link)
        cls.line.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def unit(self):
        """A virtual unit of its own as a COM port of the prefix; its number."""
        com = next(self.coms)
        sim = subprocess.Popen([ARGS.sim, "--com", str(com), "--profile", "avr-m328"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, env=dict(os.environ, VELOXA_HOME=self.work))
        device = sim.stdout.readline().strip()
        self.assertTrue(device.startswith("/dev/"), device)
        link = os.path.join(PREFIX, "dosdevices", "com%d" % com)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(device, link)
        self.sims.append((sim, link))
        return com

    def cli(self, home, *args):
        r = wine(ARGS.cli, *args, env=dict(ENV, VELOXA_HOME=home))
        self.assertNotIn(self.token, r.stdout + r.stderr)
        return r

    def stored(self, serial):
        return int(self.line.query("SELECT count(*) FROM rows WHERE serial = '%s'" % serial)[0][0])

    def upload_with_line(self, *line_args, token_file=None):
        """One upload with the line set, in a record of its own: (home,
        serial, the upload's run, the line options)."""
        home = tempfile.mkdtemp(dir=self.work)
        options = [*line_args, "--line-token-file", z_path(token_file or self.token_file)]
        r = self.cli(home, "--port", str(self.unit()), "--json", *options, "upload", z_path(EXAMPLE))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        serial = json.loads(r.stdout)["units"][0]["fields"]["serial"]
        self.assertNotEqual(serial, "none")
        return home, serial, r, options

    def test_a_row_is_delivered_over_loopback_http_a_pinned_certificate_and_the_plants_ca(self):
        https_localhost = "https://localhost:%d" % self.tls.port
        cases = [
            ("loopback http", [self.plain.url]),
            ("pinned", [self.tls.url, "--line-pin", self.line.certs.pin(self.line.certs.server)]),
            ("pinned, upper-case", [self.tls.url, "--line-pin", self.line.certs.pin(self.line.certs.server).upper()]),
            ("plant's CA", [https_localhost, "--line-ca", z_path(self.line.certs.ca)]),
        ]
        for name, (url, *rest) in cases:
            with self.subTest(name):
                home, serial, r, options = self.upload_with_line("--line", url, *rest)
                self.assertEqual(self.stored(serial), 1, r.stdout + r.stderr)
                status = self.cli(home, "--json", *options, "line", "status")
                self.assertEqual(status.returncode, 0, status.stdout + status.stderr)
                self.assertEqual(json.loads(status.stdout)["waiting"], 0, status.stdout)
                # Sent again, the row stays stored once.
                sync = self.cli(home, *options, "line", "sync")
                self.assertEqual(sync.returncode, 0, sync.stdout + sync.stderr)
                self.assertEqual(self.stored(serial), 1)

    def test_a_certificate_the_station_must_refuse_leaves_the_row_waiting_and_nothing_stored(self):
        certs = self.line.certs
        cases = [
            ("wrong pin", self.tls.url, ["--line-pin", certs.pin(certs.self_signed)]),
            ("unknown CA, no pin: the system's store", self.self_signed.url, []),
            ("signed by another CA", "https://localhost:%d" % self.tls.port, ["--line-ca", z_path(certs.other_ca)]),
            ("for another host", "https://localhost:%d" % self.wrong_host.port, ["--line-ca", z_path(certs.ca)]),
        ]
        for name, url, rest in cases:
            with self.subTest(name):
                home, serial, r, options = self.upload_with_line("--line", url, *rest)
                self.assertEqual(json.loads(r.stdout).get("lineWaiting"), 1, r.stdout)
                sync = self.cli(home, *options, "line", "sync")
                self.assertNotEqual(sync.returncode, 0, sync.stdout + sync.stderr)
                self.assertIn("certificate refused", sync.stdout + sync.stderr)
                status = self.cli(home, "--json", *options, "line", "status")
                self.assertEqual(json.loads(status.stdout)["waiting"], 1, status.stdout)
                self.assertEqual(self.stored(serial), 0)

    def test_a_token_file_others_can_read_is_refused_before_anything_is_sent(self):
        shared = os.path.join(self.work, "shared-token")
        shutil.copy(self.token_file, shared)
        os.chmod(shared, 0o644)  # Wine: the access list lets Everyone read it
        home = tempfile.mkdtemp(dir=self.work)
        r = self.cli(home, "--line", self.plain.url, "--line-token-file", z_path(shared), "line", "sync")
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("can be read by others (Everyone may read it)", r.stdout + r.stderr)
        os.chmod(shared, stat.S_IRUSR | stat.S_IWUSR)
        r = self.cli(home, "--line", self.plain.url, "--line-token-file", z_path(shared), "line", "sync")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def post(self, url, *options, body=b'{"rows": []}'):
        r = subprocess.run(["wine", ARGS.line_post, url, "/api/v1/batch", *options], input=body,
                           capture_output=True, timeout=120, env=dict(ENV, VELOXA_LINE_TOKEN=self.token))
        out = r.stdout.decode(errors="replace").replace("\r\n", "\n")  # the console's line ends
        self.assertNotIn(self.token, out + r.stderr.decode(errors="replace"))
        lines = out.split("\n", 3)
        return int(lines[0].split()[1]), lines[1] == "refused 1", lines[2][len("error "):], lines[3]

    def test_no_token_leaves_for_a_server_whose_certificate_is_refused(self):
        certs = self.line.certs
        cases = [
            ("wrong pin", certs.server, ["--pin", certs.pin(certs.self_signed)]),
            ("pin of the CA, not of the server", certs.server, ["--pin", certs.pin(certs.ca)]),
            ("unknown CA, the system's store", certs.self_signed, []),
            ("self-signed, with the plant's CA", certs.self_signed, ["--ca", z_path(certs.ca)]),
            ("for another host, with the plant's CA", certs.wrong_host, ["--ca", z_path(certs.ca)]),
        ]
        for name, pair, options in cases:
            with self.subTest(name):
                recorder = Recorder(pair)
                try:
                    status, refused, error, _ = self.post(recorder.url, *options)
                finally:
                    recorder.stop()
                self.assertEqual((status, refused), (0, True), error)
                self.assertIn("certificate refused", error)
                leaked = [(method, path) for method, path, token, body in recorder.seen if token is not None or body]
                self.assertEqual(leaked, [], "token or batch sent to the refused server")
        # The same server with its right pin gets the token and the body, as UTF-8.
        recorder = Recorder(certs.server)
        try:
            body = '{"host": "Prüfplatz"}'.encode()
            status, refused, error, _ = self.post(recorder.url, "--pin", certs.pin(certs.server), body=body)
        finally:
            recorder.stop()
        self.assertEqual((status, refused, error), (200, False, ""))
        self.assertIn(("POST", "/api/v1/batch", "Bearer " + self.token, body), recorder.seen)

    def test_plain_http_goes_only_to_this_computer(self):
        for url, allowed in (("http://10.0.0.1:9", False), ("http://line.example:9", False),
                             ("http://127.0.0.256:9", False), ("http://localhost:%d" % self.plain.port, True),
                             (self.plain.url, True)):
            with self.subTest(url):
                status, refused, error, body = self.post(url, body=b"{}")
                if allowed:
                    self.assertEqual(status, 400, error + body)  # reached: the server judged the batch
                else:
                    self.assertEqual(status, 0)
                    self.assertIn("plain http:// only to this computer", error)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *ARGS.tests])
