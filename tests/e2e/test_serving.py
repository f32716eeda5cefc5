"""How xoi-host holds up against clients that are slow, that send ahead, or
that arrive while a worker is busy: the head, body and send deadlines, reads
bounded by the answers written, one accept queue for all workers, and what
stops the host from starting at all."""
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from hostrun import HostCase, XoiHost, XOI_HOST, module_entry, rss_kib

SLEEPER = os.environ.get("QV_SLEEPER", "")
SLOW = float(os.environ.get("QV_TIME_SCALE", "1"))
H = b"Host: s.test\r\n"


def statuses(raw):
    return [int(m) for m in re.findall(rb"HTTP/1\.[01] (\d{3}) ", raw)]


def read_to_close(s, limit):
    """All that comes until the server closes; (bytes, seconds taken)."""
    t0 = time.monotonic()
    s.settimeout(limit)
    out = b""
    while True:
        try:
            d = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not d:
            break
        out += d
    return out, time.monotonic() - t0


class Deadlines(HostCase):
    """One-second deadlines: a client that trickles its head or its body is
    answered 408 and closed; one that sends a body slowly but steadily is
    served; an idle connection is closed without an answer."""

    BIG = 16 << 20

    @classmethod
    def config(cls):
        cls._www = tempfile.TemporaryDirectory(prefix="xoi-www-")
        with open(os.path.join(cls._www.name, "big.bin"), "wb") as f:
            f.write(b"b" * cls.BIG)
        return {
            "server": {"threads": 2, "log_level": "info", "timeout": 1, "header_timeout": 1,
                       "body_timeout": 1, "send_timeout": 1},
            "listeners": [{"listen": "127.0.0.1:0", "vhosts": [{
                "name": "s.test", "root": cls._www.name,
                "contexts": [{"path": "/echo", "handler": "echo"}]}]}],
        }

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls._www.cleanup()

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.host.port), timeout=10)

    def trickle(self, first, byte, pause, limit):
        """Sends `first`, then `byte` every `pause` seconds until the server
        answers or closes; what it answered, and when, from the first byte."""
        s = self.connect()
        t0 = time.monotonic()
        try:
            s.sendall(first)
            s.settimeout(pause)
            out = b""
            while time.monotonic() - t0 < limit:
                try:
                    d = s.recv(65536)
                    if not d:
                        break
                    out += d
                    continue
                except socket.timeout:
                    pass
                except ConnectionResetError:
                    break
                try:
                    s.sendall(byte)
                except (BrokenPipeError, ConnectionResetError):
                    pass
            return out, time.monotonic() - t0
        finally:
            s.close()

    def test_a_head_sent_a_byte_at_a_time_is_cut(self):
        mark = len(self.host.log())
        raw, took = self.trickle(b"GET /echo HTTP/1.1\r\n" + H + b"X-A: ", b"a", 0.2, 20)
        self.assertEqual(statuses(raw), [408], raw)
        self.assertIn(b"Connection: close", raw)
        self.assertLess(took, 1 + 3 * SLOW)
        self.assertIn('"GET /echo HTTP/1.1" 408 request head not in time',
                      self.host.log()[mark:])

    def test_a_body_sent_a_byte_at_a_time_is_cut(self):
        mark = len(self.host.log())
        raw, took = self.trickle(b"POST /echo HTTP/1.1\r\n" + H + b"Content-Length: 1000\r\n\r\n",
                                 b"x", 0.2, 20)
        self.assertEqual(statuses(raw), [408], raw)
        self.assertLess(took, 1 + 3 * SLOW)
        self.assertIn('"POST /echo HTTP/1.1" 408 request body not in time',
                      self.host.log()[mark:])

    def test_a_slow_steady_body_passes(self):
        # 3000 bytes at some 1000 a second: three times body_timeout, but
        # each 500 bytes buy a second more
        s = self.connect()
        try:
            s.sendall(b"POST /echo HTTP/1.1\r\n" + H + b"Content-Length: 3000\r\n"
                      b"Connection: close\r\n\r\n")
            for _ in range(10):
                time.sleep(0.3)
                s.sendall(b"y" * 300)
            raw, _ = read_to_close(s, 10)
        finally:
            s.close()
        self.assertEqual(statuses(raw), [200], raw[:300])
        self.assertTrue(raw.endswith(b"\n\n" + b"y" * 3000))

    def test_idle_connections_close_without_an_answer(self):
        # before the first request
        s = self.connect()
        raw, took = read_to_close(s, 10)
        s.close()
        self.assertEqual(raw, b"")
        self.assertLess(took, 1 + 3 * SLOW)
        # between two requests
        s = self.connect()
        s.sendall(b"GET /echo?first HTTP/1.1\r\n" + H + b"\r\n")
        raw, took = read_to_close(s, 10)
        s.close()
        self.assertEqual(statuses(raw), [200])
        self.assertLess(took, 1 + 3 * SLOW)

    def test_a_client_that_stops_reading_is_dropped(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", self.host.port))
        try:
            s.sendall(b"GET /big.bin HTTP/1.1\r\n" + H + b"\r\n")
            time.sleep(1 + 3 * SLOW)        # send_timeout without progress
            raw, _ = read_to_close(s, 10)
        finally:
            s.close()
        self.assertEqual(statuses(raw), [200])
        self.assertLess(len(raw), self.BIG)


class BusyWorker(unittest.TestCase):
    """Two workers, one held for seconds in a module's hook: every new
    client is answered by the other, at once; and what a client sends ahead
    without reading waits in its socket, not in the host."""

    def config(self, threads):
        return {
            "server": {"threads": threads, "log_level": "info",
                       "modules": [{"path": SLEEPER, "name": "sleeper"}]},
            "listeners": [{"listen": "127.0.0.1:0", "vhosts": [{
                "name": "s.test", "contexts": [
                    {"path": "/slow", "handler": "echo", "env": {"sleep_ms": "4000"}},
                    {"path": "/echo", "handler": "echo"}]}]}],
        }

    @unittest.skipUnless(SLEEPER, "QV_SLEEPER (the sleeper module) is not set")
    def test_new_clients_do_not_wait_for_a_busy_worker(self):
        with XoiHost(self.config(2)) as h:
            held = {}
            t = threading.Thread(target=lambda: held.setdefault("r", h.get("/slow")))
            t.start()
            time.sleep(0.5 * SLOW)      # the slow request is in the hook now
            times = []
            errors = []

            def client(i):
                t0 = time.monotonic()
                try:
                    r = h.get("/echo?c=%d" % i)
                    if r.status != 200:
                        errors.append(r.status)
                except Exception as e:      # noqa: BLE001
                    errors.append(repr(e))
                times.append(time.monotonic() - t0)

            clients = [threading.Thread(target=client, args=(i,)) for i in range(40)]
            for c in clients:
                c.start()
            for c in clients:
                c.join(30)
            t.join(30)
            self.assertEqual(errors, [])
            self.assertEqual(held["r"].status, 200)
            # none waited for the held worker's 4 s
            self.assertLess(max(times), 2.0 * SLOW, sorted(times)[-5:])
            self.assertEqual(h.stop(), 0)

    @unittest.skipUnless(SLEEPER, "QV_SLEEPER (the sleeper module) is not set")
    def test_pipelined_requests_wait_in_the_socket(self):
        with XoiHost(self.config(1)) as h:
            rss0 = rss_kib(h.proc.pid)
            s = socket.create_connection(("127.0.0.1", h.port))
            s.setblocking(False)
            req = b"GET /echo?" + b"p" * 4000 + b" HTTP/1.1\r\n" + H + b"\r\n"
            chunk = req * 256               # 1 MiB of requests
            sent = 0
            stalled = None
            # send without reading until the host stops taking bytes
            while sent < (256 << 20):
                off = sent % len(chunk)
                try:
                    sent += s.send(chunk[off:])
                    stalled = None
                except BlockingIOError:
                    if stalled is None:
                        stalled = time.monotonic()
                    elif time.monotonic() - stalled > 1.0:
                        break
                    time.sleep(0.01)
            grown = rss_kib(h.proc.pid) - rss0
            s.close()
            self.assertNotIn(" 400 ", h.log())
            # the socket buffers hold a few MiB; the host holds one answer
            self.assertLess(sent, 64 << 20)
            # (AddressSanitizer's quarantine keeps what the host freed resident)
            if "ASAN_OPTIONS" not in os.environ:
                self.assertLess(grown, 32 << 10, "grew by %d KiB" % grown)
            self.assertEqual(h.stop(), 0)


class Starting(unittest.TestCase):
    """What keeps the host from starting: one line naming the fault, and a
    non-zero exit."""

    CFG = {"server": {"threads": 1}, "listeners": [{"listen": "127.0.0.1:0"}]}

    def run_host(self, args):
        p = subprocess.run([XOI_HOST] + args, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=30)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")

    def test_a_used_port(self):
        with XoiHost(self.CFG) as first:
            addr = "127.0.0.1:%d" % first.port
            rc, out, err = self.run_host(["--config", first.config_path, "--listen", addr])
            self.assertNotEqual(rc, 0)
            self.assertNotIn("listening on", out)
            self.assertRegex(err, r"cannot listen on %s: Address already in use" % re.escape(addr))
            # the first one still has every connection
            self.assertEqual(first.get("/").status, 404)
            self.assertEqual(first.stop(), 0)

    def test_a_configuration_that_cannot_be_read(self):
        with tempfile.TemporaryDirectory() as d:
            cases = [(d, "Is a directory"), (os.path.join(d, "missing.yaml"), "No such file")]
            if os.geteuid() != 0:           # root reads any file
                unreadable = os.path.join(d, "secret.yaml")
                with open(unreadable, "w") as f:
                    f.write("server: {}\n")
                os.chmod(unreadable, 0)
                cases.append((unreadable, "Permission denied"))
            for path, why in cases:
                with self.subTest(path):
                    rc, out, err = self.run_host(["--config", path])
                    self.assertNotEqual(rc, 0)
                    self.assertEqual(out, "")
                    self.assertEqual(err.count("\n"), 1, err)
                    self.assertRegex(err, r"^xoi-host: cannot read configuration file %s: %s"
                                     % (re.escape(path), why))


if __name__ == "__main__":
    unittest.main()
