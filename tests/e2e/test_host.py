"""The host as a web server: unsafe input refused, static files, the command
line, refusals at start, a rules file that does not load, clean stops."""
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from hostrun import HostCase, XoiHost, XOI_HOST, QV_BADSIG, module_entry, rules


def status_of(raw):
    line = raw.split(b"\r\n", 1)[0]
    parts = line.split(b" ")
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


class WebServer(HostCase):
    @classmethod
    def config(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="xoi-www-")
        base = cls._tmp.name
        www = os.path.join(base, "www")
        os.makedirs(os.path.join(www, "docs"))
        files = {"index.html": b"<p>index</p>", "style.css": b"p{}", "data.json": b"{}",
                 "docs/index.html": b"<p>docs</p>", "blob.bin": bytes(range(256))}
        for name, data in files.items():
            with open(os.path.join(www, name), "wb") as f:
                f.write(data)
        with open(os.path.join(base, "secret.txt"), "wb") as f:
            f.write(b"SECRET")
        os.symlink(os.path.join(base, "secret.txt"), os.path.join(www, "link.txt"))
        return {
            "server": {"threads": 2, "header_limit": 4096, "body_limit": 10000,
                       "modules": [module_entry()],
                       "params": ["modsecurity on", rules(
                           'SecRuleEngine On\n'
                           'SecRule ARGS "@contains attack" "id:1,phase:1,deny,status:403"')]},
            "listeners": [{"listen": "127.0.0.1:0", "vhosts": [
                {"name": "web.test", "root": www,
                 "contexts": [{"path": "/echo", "handler": "echo"}]}]}],
        }

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls._tmp.cleanup()

    def test_unsafe_input_is_refused(self):
        close = b"Host: x\r\nConnection: close\r\n\r\n"
        cases = [
            ("bad request line", b"GARBAGE\r\n\r\n", 400),
            ("bad version", b"GET / HTTP/9\r\n" + close, 400),
            ("header overflow", b"GET / HTTP/1.1\r\nX-Big: " + b"a" * 8000 + b"\r\n" + close, 400),
            ("dot segments", b"GET /../secret.txt HTTP/1.1\r\n" + close, 400),
            ("escaped dot segments", b"GET /docs/%2e%2e/%2E%2E/secret.txt HTTP/1.1\r\n" + close, 400),
            ("NUL in path", b"GET /index.html%00.txt HTTP/1.1\r\n" + close, 400),
            ("bad escape", b"GET /index%zz HTTP/1.1\r\n" + close, 400),
            ("link out of the root", b"GET /link.txt HTTP/1.1\r\n" + close, 404),
            ("body over the limit", b"POST /echo HTTP/1.1\r\nContent-Length: 20000\r\n" + close
             + b"a" * 20000, 413),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                out = self.host.raw(data)
                self.assertEqual(status_of(out), want, out[:300])
                self.assertNotIn(b"SECRET", out)

    def test_static_files(self):
        cases = [
            ("/", "text/html; charset=utf-8", b"<p>index</p>"),
            ("/docs/", "text/html; charset=utf-8", b"<p>docs</p>"),
            ("/docs", "text/html; charset=utf-8", b"<p>docs</p>"),
            ("/./docs//index.html", "text/html; charset=utf-8", b"<p>docs</p>"),
            ("/style.css", "text/css", b"p{}"),
            ("/data.json", "application/json", b"{}"),
            ("/blob.bin", "application/octet-stream", bytes(range(256))),
        ]
        for path, ctype, body in cases:
            with self.subTest(path):
                r = self.host.get(path)
                self.assertStatus(r, 200)
                self.assertEqual(r.header("Content-Type"), ctype)
                self.assertEqual(r.header("Content-Length"), str(len(body)))
                self.assertEqual(r.body, body)
        self.assertStatus(self.host.get("/nope.html"), 404)
        r = self.host.request("HEAD", "/style.css")
        self.assertStatus(r, 200)
        self.assertEqual((r.header("Content-Length"), r.body), ("3", b""))
        r = self.host.request("POST", "/index.html", body="a=1")
        self.assertStatus(r, 405)
        self.assertEqual(r.header("Allow"), "GET, HEAD")

    def test_keep_alive_and_echo(self):
        c = self.host.connection()
        try:
            for i in range(5):
                r = self.host.request("POST", "/echo?n=%d" % i, body="b=%d" % i,
                                      headers=[("X-A", "1"), ("x-a", "2"), ("X-B", "é")], conn=c)
                self.assertStatus(r, 200)
                lines = r.body.decode("latin-1").split("\n")
                self.assertEqual(lines[0], "POST /echo?n=%d HTTP/1.1" % i)
                self.assertEqual(lines[2:5], ["X-A: 1", "x-a: 2", "X-B: é"])
                self.assertTrue(r.body.endswith(b"\n\nb=%d" % i))
            self.assertStatus(self.host.get("/?q=attack", conn=c), 403)
            self.assertStatus(self.host.get("/", conn=c), 200)
        finally:
            c.close()


def run_host(args, timeout=20):
    return subprocess.run([XOI_HOST] + args, capture_output=True, timeout=timeout)


def write_config(tmp, cfg):
    import json
    path = os.path.join(tmp, "c.yaml")
    with open(path, "w") as f:
        json.dump(cfg, f)
    return path


class CommandLine(unittest.TestCase):
    def test_help(self):
        p = run_host(["--help"])
        self.assertEqual(p.returncode, 0)
        for word in (b"--config FILE", b"--listen HOST:PORT", b"--log FILE", b"--log-level LEVEL",
                     b"listening on HOST:PORT"):
            self.assertIn(word, p.stdout)

    def test_refusals_at_start(self):
        with tempfile.TemporaryDirectory() as tmp:
            listen = [{"listen": "127.0.0.1:0"}]
            cases = [
                ("no config", [], None, 2, b"--config FILE is required"),
                ("unknown option", ["--bogus"], None, 2, b"unknown argument"),
                ("bad level", ["--log-level", "loud"], {}, 2, b"--log-level"),
                ("unknown key", [], {"server": {"thread": 2}}, 2, b"unknown key 'thread'"),
                ("yaml error", [], "server: [", 2, b"c.yaml"),
                ("value too long", [], {"server": {"params": ["modsecurity_rules " + "#" * 70000]}},
                 2, b"at most 65535"),
                ("bad signature", [], {"server": {"modules": [{"path": QV_BADSIG, "name": "quorvane"}]},
                                       "listeners": listen}, 1, b"signature word"),
                ("no such module", [], {"server": {"modules": [{"path": "/nonexistent.so",
                                                                "name": "quorvane"}]}}, 1,
                 b"cannot load module"),
                ("no such record", [], {"server": {"modules": [{"path": QV_BADSIG, "name": "nothere"}]}},
                 1, b"no record named 'nothere'"),
            ]
            for name, args, cfg, rc, msg in cases:
                with self.subTest(name):
                    if cfg is not None:
                        if isinstance(cfg, str):
                            path = os.path.join(tmp, "c.yaml")
                            with open(path, "w") as f:
                                f.write(cfg)
                        else:
                            path = write_config(tmp, cfg)
                        args = ["--config", path, "--listen", "127.0.0.1:0"] + args
                    p = run_host(args)
                    self.assertEqual(p.returncode, rc, p.stderr)
                    self.assertIn(msg, p.stderr)
                    self.assertNotIn(b"listening on", p.stdout)

    def test_rules_file_that_fails_to_load(self):
        with tempfile.TemporaryDirectory() as tmp:
            bad = os.path.join(tmp, "broken.conf")
            with open(bad, "w") as f:
                f.write('SecRule ARGS "@contains x" "id:1,phase:1,nosuchaction"\n')
            cfg = {"server": {"threads": 1, "modules": [module_entry()],
                              "params": ["modsecurity on", "modsecurity_rules_file " + bad,
                                         "modsecurity_rules_file " + tmp + "/missing.conf",
                                         rules('SecRuleEngine On\nSecRule ARGS "@contains attack" '
                                               '"id:2,phase:1,deny,status:403"')]},
                   "listeners": [{"listen": "127.0.0.1:0"}]}
            h = XoiHost(cfg)
            with h:
                self.assertEqual(h.get("/").status, 404)      # served: no document root
                self.assertEqual(h.get("/?q=attack").status, 403)
                log = h.log()
                self.assertEqual(h.stop(), 0)
            self.assertRegex(log, r"\[error\] \[Module:quorvane\]setSecRule\(type 2\) .*broken\.conf failed")
            self.assertRegex(log, r"\[error\] \[Module:quorvane\]setSecRule\(type 2\) .*missing\.conf failed")


class Stopping(unittest.TestCase):
    CFG = {"server": {"threads": 3, "modules": [module_entry()],
                      "params": ["modsecurity on", rules("SecRuleEngine On")]},
           "listeners": [{"listen": "127.0.0.1:0", "vhosts": [
               {"name": "s", "contexts": [{"path": "/", "handler": "echo"}]}]}]}

    def test_signals_stop_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig), XoiHost(self.CFG) as h:
                self.assertEqual(h.get("/").status, 200)
                # an idle keep-alive connection does not hold the stop up
                idle = socket.create_connection(("127.0.0.1", h.port))
                idle.sendall(b"GET /x HTTP/1.1\r\nHost: s\r\n\r\n")
                self.assertIn(b" 200 ", idle.recv(4096))
                started = time.monotonic()
                self.assertEqual(h.stop(sig), 0)
                self.assertLess(time.monotonic() - started, 4.0)
                self.assertEqual(idle.recv(4096), b"")      # closed by the host
                idle.close()
                log = h.log()
                self.assertIn("stopping on signal %d" % sig, log)
                self.assertTrue(log.rstrip().endswith("stopped"), log[-500:])
                # both requests reached the module's session end
                self.assertEqual(log.count("EndSession, session="), 2)


if __name__ == "__main__":
    unittest.main()
