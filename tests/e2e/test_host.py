"""The host as a web server: unsafe input refused, static files, the command
line, refusals at start, a rules file that does not load, clean stops."""
import os
import re
import resource
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import hostrun
from hostrun import (HostCase, XoiHost, XOI_HOST, QV_BADSIG, QV_MODULE, cpu_seconds, module_entry,
                     rss_kib, rules)

# how much slower than usual the host runs (e.g. 10 under valgrind)
SLOW = float(os.environ.get("QV_TIME_SCALE", "1"))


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
            again = os.path.join(tmp, "again.so")
            os.symlink(QV_MODULE, again)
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
                ("module listed twice", [], {"server": {"modules": [module_entry(), module_entry()]},
                                             "listeners": listen}, 1,
                 b"module quorvane is already loaded"),
                ("module under a second path", [],
                 {"server": {"modules": [module_entry(), {"path": again, "name": "again"}]},
                  "listeners": listen}, 1,
                 ("module again: %s is already loaded, as module quorvane" % again).encode()),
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
                    if b"already loaded" in msg:
                        self.assertEqual(p.stderr.count(b"already loaded"), 1, p.stderr)
                        self.assertEqual(p.returncode, 1)   # and no crash on the way out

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

    def test_sighup_is_logged_and_ignored(self):
        # there is no reload: a hangup must neither end the server (the
        # default of the signal) nor pass without a word
        line = "signal %d (Hangup) ignored: xoi-host does not reload its configuration" % signal.SIGHUP
        with XoiHost(self.CFG) as h:
            kept = socket.create_connection(("127.0.0.1", h.port))
            kept.sendall(b"GET /a HTTP/1.1\r\nHost: s\r\n\r\n")
            self.assertIn(b" 200 ", kept.recv(4096))
            for _ in range(2):
                h.proc.send_signal(signal.SIGHUP)
                deadline = time.monotonic() + 10 * SLOW
                while h.log().count(line) < _ + 1 and time.monotonic() < deadline:
                    time.sleep(0.05)
            self.assertEqual(h.log().count(line), 2, h.log()[-2000:])
            self.assertIn("[warn] " + line, h.log())
            self.assertIsNone(h.proc.poll())
            # the connection it had and a new one are both served
            kept.sendall(b"GET /b HTTP/1.1\r\nHost: s\r\n\r\n")
            self.assertIn(b" 200 ", kept.recv(4096))
            kept.close()
            self.assertEqual(h.get("/c").status, 200)
            self.assertEqual(h.stop(), 0)
            log = h.log()
            self.assertIn("stopping on signal %d" % signal.SIGTERM, log)
            self.assertTrue(log.rstrip().endswith("stopped"), log[-500:])


class Launcher(unittest.TestCase):
    """The launcher every test, the soak and the benchmarks start the host
    with: what the host writes to its standard error lands in a file, so
    that more than a pipe holds neither stalls the host nor is lost."""

    def test_a_flood_on_stderr_does_not_stall_the_host(self):
        size = 1 << 20          # sixteen times a pipe's buffer
        flood = ["sh", "-c", 'head -c %d /dev/zero | tr "\\0" e >&2; exec "$@"' % size, "sh"]
        h = XoiHost(Stopping.CFG, wrapper=flood + hostrun.HOST_WRAPPER)
        with h:
            self.assertEqual(h.get("/a").status, 200)
            self.assertEqual(h.stop(), 0)
            self.assertEqual(len(h.stderr_text()), size)


class DescriptorExhaustion(unittest.TestCase):
    """More connections than the host's open-file limit: each worker stops
    accepting a while and says so once, instead of trying again at once and
    logging every try; it serves again once connections close."""

    LIMIT = 64
    CFG = {"server": {"threads": 2, "modules": [module_entry()],
                      "params": ["modsecurity on", rules("SecRuleEngine On")]},
           "listeners": [{"listen": "127.0.0.1:0", "vhosts": [
               {"name": "fd.test", "contexts": [{"path": "/", "handler": "echo"}]}]}]}

    def test_more_connections_than_descriptors(self):
        limit = self.LIMIT

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        # stderr to a file: a flood there must be measured, not block on a pipe
        with tempfile.TemporaryFile() as err, \
                XoiHost(self.CFG, log_level="info",
                        popen={"stderr": err, "preexec_fn": low_limit}) as h:
            self.assertEqual(h.get("/").status, 200)
            clients = [socket.create_connection(("127.0.0.1", h.port)) for _ in range(2 * limit)]
            try:
                deadline = time.monotonic() + 5 * SLOW
                while "new connections wait" not in h.log() and time.monotonic() < deadline:
                    time.sleep(0.05)
                log0, err0 = len(h.log()), os.fstat(err.fileno()).st_size
                cpu0 = cpu_seconds(h.proc.pid)
                time.sleep(2)
                cpu = cpu_seconds(h.proc.pid) - cpu0
                new = h.log()[log0:]
                err_growth = os.fstat(err.fileno()).st_size - err0
            finally:
                for c in clients:
                    c.close()
            self.assertLess(err_growth, 1000)
            self.assertLess(cpu, 0.5 * SLOW)
            # a line per pause of 500 ms and per worker, and nothing else
            self.assertRegex(new, r"\[warn\] accept on 127\.0\.0\.1:%d: Too many open files; "
                                  r"new connections wait 500 ms\n" % h.port)
            self.assertLessEqual(new.count("\n"), 2 * (2 / 0.5 + 1), new)
            self.assertEqual(new.count("\n"), new.count("Too many open files"), new)
            # served again once those connections are gone
            r = h.get("/again")
            self.assertEqual(r.status, 200)
            self.assertEqual(h.stop(), 0)


def read_answer(sock, timeout):
    """The body of one answer with a Content-Length, read from a raw socket."""
    sock.settimeout(timeout)
    buf = bytearray()
    while b"\r\n\r\n" not in buf:
        d = sock.recv(65536)
        if not d:
            raise AssertionError("closed in the header: %r" % bytes(buf[:300]))
        buf += d
    head, _, rest = bytes(buf).partition(b"\r\n\r\n")
    length = int(re.search(rb"(?im)^content-length: *(\d+)", head).group(1))
    body = bytearray(rest)
    while len(body) < length:
        d = sock.recv(1 << 20)
        if not d:
            break
        body += d
    return bytes(body)


class HeldResponses(HostCase):
    """A static file whose body no module will read (the module switched its
    response-body hook off, or has none on) is sent from the file, so that
    clients that do not read cost no memory; one the module reads still
    goes through the engine."""

    BIG = 8 << 20           # above SecResponseBodyLimit, and the socket buffers
    CLIENTS = 12
    MARK = b"leaked-secret"

    @classmethod
    def config(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="xoi-held-")
        www = cls._tmp.name
        os.makedirs(os.path.join(www, "plain"))
        cls.files = {
            "small.txt": b"small " + cls.MARK + b"\n",
            "big.txt": b"0123456789abcdef" * (cls.BIG // 16 - 1) + cls.MARK.ljust(16, b"."),
            "empty.txt": b"",
            "plain/small.txt": b"small " + cls.MARK + b"\n",
        }
        for name, data in cls.files.items():
            with open(os.path.join(www, name), "wb") as f:
                f.write(data)
        return {
            "server": {"threads": 2, "modules": [module_entry()],
                       "params": ["modsecurity on", rules(
                           "SecRuleEngine On\n"
                           "SecResponseBodyAccess On\n"
                           "SecResponseBodyMimeType text/plain\n"
                           "SecResponseBodyLimit 1048576\n"
                           "SecResponseBodyLimitAction ProcessPartial\n"
                           'SecRule RESPONSE_BODY "@contains leaked-secret" '
                           '"id:10,phase:4,deny,status:403"')]},
            "listeners": [{"listen": "127.0.0.1:0", "vhosts": [
                {"name": "held.test", "root": www,
                 "contexts": [{"path": "/plain", "env": {"modsecurity": "off"}}]}]}],
        }

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls._tmp.cleanup()

    def test_bodies_read_or_sent_from_the_file(self):
        # (request, status, body, log line)
        cases = [
            (("GET", "/small.txt"), 403, None, None),
            # the header hook saw the file's real length before it decided
            (("GET", "/big.txt"), 200, self.files["big.txt"],
             r"ResponseBodyAccess disabled due to size %d > 1048576" % self.BIG),
            (("HEAD", "/big.txt"), 200, b"", None),
            (("GET", "/empty.txt"), 200, b"", None),
            (("GET", "/plain/small.txt"), 200, self.files["plain/small.txt"], None),
        ]
        for (method, path), status, body, logged in cases:
            with self.subTest(method + " " + path):
                mark = len(self.host.log())
                r = self.host.request(method, path)
                self.assertStatus(r, status)
                if body is not None:
                    self.assertEqual(r.body, body)
                if status == 200:
                    name = path.lstrip("/")
                    self.assertEqual(r.header("Content-Length"), str(len(self.files[name])))
                if logged is not None:
                    self.assertRegex(self.host.log()[mark:], logged)

    def test_clients_that_do_not_read(self):
        pid = self.host.proc.pid
        self.assertStatus(self.host.get("/big.txt"), 200)     # warm
        before = rss_kib(pid)
        mark = len(self.host.log())
        clients = []
        try:
            for _ in range(self.CLIENTS):
                c = socket.socket()
                # a small window: most of the body stays on the server's side
                c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
                c.connect(("127.0.0.1", self.host.port))
                c.sendall(b"GET /big.txt HTTP/1.1\r\nHost: held.test\r\n\r\n")
                clients.append(c)
            deadline = time.monotonic() + 10 * SLOW
            while (self.host.log()[mark:].count('"GET /big.txt HTTP/1.1" 200') < self.CLIENTS
                   and time.monotonic() < deadline):
                time.sleep(0.05)
            time.sleep(0.3)
            grown = rss_kib(pid) - before
            # then each reads its answer, late, in full
            bodies = [read_answer(c, 10 * SLOW) for c in clients]
        finally:
            for c in clients:
                c.close()
        # read into memory, the bodies would hold some 90 MiB here
        self.assertLess(grown, 16 << 10, "resident memory grew by %d KiB" % grown)
        for body in bodies:
            self.assertTrue(body == self.files["big.txt"], "body of %d bytes differs" % len(body))
        self.assertStatus(self.host.get("/small.txt"), 403)


if __name__ == "__main__":
    unittest.main()
