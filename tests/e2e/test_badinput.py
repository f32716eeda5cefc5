"""Bad input through real HTTP: broken request lines, NUL and control bytes,
many and huge headers, bodies past the engine's limit, lying lengths, clients
that vanish or trickle, format directives, a huge query string, redirects
built from CR/LF.  Each case gets the right answer (or, where no answer is
possible, a closed connection), leaves the right trace in the log, and the
server still serves a clean request afterwards.

What Beast's HTTP parser refuses on its own (a request line it cannot
parse, a version other than 1.x, a header line without a colon, control
bytes in the target or in a header value, headers past header_limit) is
answered 400 and the connection closed, with an access line that shows the
request line as far as it was read and the parser's reason; a body past
body_limit gets 413 once it was read to its end.  Framing faults that would
let two parsers split the stream apart are in test_framing."""
import os
import re
import socket
import struct
import tempfile
import threading
import time
import unittest

from hostrun import HostCase, XoiHost, module_entry, rules

RULES = r"""
SecRuleEngine On
SecRequestBodyAccess On
SecRequestBodyLimit 5000
SecRequestBodyLimitAction Reject
SecResponseBodyAccess On
SecResponseBodyMimeType text/plain
SecResponseBodyLimit 65536
SecResponseBodyLimitAction ProcessPartial
SecRule ARGS|REQUEST_HEADERS|REQUEST_BODY "@contains attack" "id:1,phase:2,deny,status:403,msg:'attack in %{MATCHED_VAR_NAME}'"
SecRule ARGS:u "@rx ." "id:2,phase:1,redirect:https://x.test/%{ARGS.u}"
SecRule REQUEST_HEADERS:X-Fmt "@rx ." "id:3,phase:1,pass,log,msg:'fmt header %{REQUEST_HEADERS.X-Fmt}'"
"""

CLOSE = b"Host: bad.test\r\nConnection: close\r\n\r\n"
TIMEOUT = 2          # the host's idle timeout in these tests, seconds
# how much slower than usual the host runs (e.g. 10 under valgrind): the
# time bounds below are multiplied by it
SLOW = float(os.environ.get("QV_TIME_SCALE", "1"))
# the head and body timeouts: a slow host must still read a large head in time
READ_TIMEOUT = int(TIMEOUT * SLOW)
BIG_FILE = 4 << 20   # a page larger than the socket buffers


def statuses(raw):
    """The status codes of all answers in a raw byte stream (the echoed
    requests hold "HTTP/1.1" only before a line break)."""
    return [int(m) for m in re.findall(rb"HTTP/1\.[01] (\d{3}) ", raw)]


def head_of(raw):
    return raw.split(b"\r\n\r\n", 1)[0]


def get(path, extra=b""):
    return b"GET " + path + b" HTTP/1.1\r\n" + extra + CLOSE


def post(path, body, ctype=b"application/x-www-form-urlencoded"):
    return (b"POST " + path + b" HTTP/1.1\r\nContent-Type: " + ctype
            + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n" + CLOSE + body)


def chunked(path, body):
    return (b"POST " + path + b" HTTP/1.1\r\nContent-Type: text/plain\r\n"
            b"Transfer-Encoding: chunked\r\n" + CLOSE
            + b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")


class Client:
    """A raw loopback connection that survives the server closing early."""

    def __init__(self, port, timeout=10 * SLOW):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)

    def send(self, data):
        try:
            self.s.sendall(data)
            return True
        except (BrokenPipeError, ConnectionResetError):
            return False

    def read_all(self):
        out = b""
        while True:
            try:
                d = self.s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not d:
                break
            out += d
        return out

    def reset(self):
        """Closes with a reset instead of a FIN."""
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.s.close()

    def close(self):
        self.s.close()


class BadInputCase(HostCase):
    def exchange(self, data, timeout=10 * SLOW):
        c = Client(self.host.port, timeout)
        try:
            c.send(data)
            return c.read_all()
        finally:
            c.close()

    def mark(self):
        return len(self.host.log())

    def log_since(self, mark):
        return self.host.log()[mark:]

    def assertStillServes(self, msg=""):
        r = self.host.get("/echo?still=serving", headers={"Host": "bad.test"})
        self.assertStatus(r, 200, "after " + msg)
        self.assertIn(b"GET /echo?still=serving", r.body)

    def run_table(self, cases):
        """(name, request bytes, wanted statuses, regex the new log lines must
        hold or None, regex the raw answer must hold or None)"""
        for name, data, want, logged, answer in cases:
            with self.subTest(name):
                mark = self.mark()
                raw = self.exchange(data)
                self.assertEqual(statuses(raw), want, "%s: %r" % (name, raw[:400]))
                if answer is not None:
                    self.assertRegex(raw, answer, name)
                if logged is not None:
                    # the access line is written before the answer goes out
                    self.assertRegex(self.log_since(mark), logged, name)
                self.assertStillServes(name)


class BadInput(BadInputCase):
    @classmethod
    def config(cls):
        cls._www = tempfile.TemporaryDirectory(prefix="xoi-www-")
        d = cls._www.name
        with open(os.path.join(d, "index.html"), "wb") as f:
            f.write(b"<p>index</p>\n")
        with open(os.path.join(d, "big.txt"), "wb") as f:
            f.write(b"0123456789abcdef" * (BIG_FILE // 16))
        return {
            "server": {"threads": 2, "timeout": TIMEOUT, "header_timeout": READ_TIMEOUT,
                       "body_timeout": READ_TIMEOUT, "header_limit": 4 << 20,
                       "body_limit": 100000, "log_level": "info",
                       "modules": [module_entry()], "params": ["modsecurity on", rules(RULES)]},
            "listeners": [{"listen": "127.0.0.1:0", "vhosts": [{
                "name": "bad.test", "root": d,
                "contexts": [{"path": "/echo", "handler": "echo"}]}]}],
        }

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls._www.cleanup()

    def test_malformed_request_lines(self):
        self.run_table([
            ("no method or version", b"GARBAGE\r\n\r\n", [400], None, rb"Connection: close"),
            ("version 9.9", b"GET / HTTP/9.9\r\n" + CLOSE, [400], None, None),
            ("version 0.9 form", b"GET /echo\r\n\r\n", [400], None, None),
            ("empty lines first", b"\r\n\r\nGET /echo HTTP/1.1\r\n" + CLOSE, [400], None, None),
            ("header without colon", b"GET /echo HTTP/1.1\r\nBad Header\r\n" + CLOSE,
             [400], None, None),
            ("negative length", b"GET /echo HTTP/1.1\r\nContent-Length: -5\r\n" + CLOSE,
             [400], None, None),
            # any token is a method: the module's rules judge it, the echo serves it
            ("unknown method", b"BREW /echo HTTP/1.1\r\n" + CLOSE, [200],
             r'"BREW /echo HTTP/1\.1" 200', rb"\nBREW /echo HTTP/1\.1\n"),
            ("two spaces", b"GET  /echo HTTP/1.1\r\n" + CLOSE, [400],
             r'"GET  /echo HTTP/1\.1" 400 bad request: bad target', None),
            ("dot segments", get(b"/echo/../../etc/passwd"), [400],
             r'"GET /echo/\.\./\.\./etc/passwd" 400 refused path', None),
            ("bad escape", get(b"/echo%zz"), [400], r'"GET /echo%zz" 400 refused path', None),
        ])

    def test_requests_http_1_1_calls_invalid(self):
        # refused before any module, so the attack in the query never gets
        # its 403
        bare = b"Connection: close\r\n\r\n"
        self.run_table([
            ("version 0.9", b"GET /echo?a=attack HTTP/0.9\r\n" + CLOSE, [400],
             r'"GET /echo\?a=attack HTTP/0\.9" 400 bad request: bad version', rb"^HTTP/1\.1 400 "),
            ("version 0.8", b"GET /echo HTTP/0.8\r\n" + CLOSE, [400],
             r'"GET /echo HTTP/0\.8" 400 bad request: bad version', None),
            ("version 1.2", b"GET /echo HTTP/1.2\r\n" + CLOSE, [400],
             r'"GET /echo HTTP/1\.2" 400 bad request: bad version', None),
            ("no Host", b"GET /echo?a=attack HTTP/1.1\r\n" + bare, [400],
             r'"GET /echo\?a=attack HTTP/1\.1" 400 refused Host', None),
            ("empty Host", b"GET /echo HTTP/1.1\r\nHost:\r\n" + bare, [400],
             r'"GET /echo HTTP/1\.1" 400 refused Host', None),
            ("Host of blanks", b"GET /echo HTTP/1.1\r\nHost:  \t \r\n" + bare, [400],
             r'"GET /echo HTTP/1\.1" 400 refused Host', None),
            ("two Host headers", b"GET /echo HTTP/1.1\r\nHost: other.test\r\n" + CLOSE, [400],
             r'"GET /echo HTTP/1\.1" 400 refused Host', None),
            ("empty Host beside a good one", b"GET /echo HTTP/1.1\r\nHost:\r\n" + CLOSE, [400],
             r'"GET /echo HTTP/1\.1" 400 refused Host', None),
            ("fragment", get(b"/echo#<script>alert(1)</script>"), [400],
             r'"GET /echo#<script>alert\(1\)</script> HTTP/1\.1" 400 refused fragment', None),
            ("fragment after the query", get(b"/echo?a=1#x"), [400],
             r'"GET /echo\?a=1#x HTTP/1\.1" 400 refused fragment', None),
            ("fragment, HTTP/1.0", b"GET /echo#x HTTP/1.0\r\n\r\n", [400],
             r'"GET /echo#x HTTP/1\.0" 400 refused fragment', None),
            # what stays served
            ("escaped #", get(b"/echo?a=%23x"), [200], r'"GET /echo\?a=%23x HTTP/1\.1" 200',
             rb"\nGET /echo\?a=%23x HTTP/1\.1\n"),
            ("HTTP/1.0 without Host", b"GET /echo HTTP/1.0\r\n\r\n", [200],
             r'"GET /echo HTTP/1\.0" 200', None),
            ("HTTP/1.0, empty Host", b"GET /echo HTTP/1.0\r\nHost:\r\n\r\n", [200],
             r'"GET /echo HTTP/1\.0" 200', None),
        ])

    def test_nul_and_control_bytes(self):
        self.run_table([
            ("raw NUL in the path", b"GET /ec\x00ho HTTP/1.1\r\n" + CLOSE, [400], None, None),
            ("escaped NUL in the path", get(b"/echo%00.txt"), [400],
             r'"GET /echo%00\.txt" 400 refused path', None),
            # the engine gets the query by its length: the NUL does not hide the rest
            ("escaped NUL in the query", get(b"/echo?a=x%00attack"), [403],
             r"attack in ARGS:a[\s\S]*\"GET /echo\?a=x%00attack HTTP/1.1\" 403 \(stopped by a module\)",
             None),
            # control bytes are no part of a target or a field value: refused
            # by the parser, and shown escaped in the access line
            ("control bytes in the query", get(b"/echo?a=\x01\x1f\x7f"), [400],
             r'"GET /echo\?a=\\x01\\x1f\\x7f HTTP/1.1" 400 bad request: bad target', None),
            ("control bytes in the query, attack", get(b"/echo?a=\x01attack\x02"), [400],
             r'"GET /echo\?a=\\x01attack\\x02 HTTP/1.1" 400 bad request', None),
            ("NUL in a header value", get(b"/echo", b"X-A: ok\x00attack\r\n"), [400],
             r'"GET /echo HTTP/1.1" 400 bad request: bad value', None),
            ("control bytes in a header", get(b"/echo", b"X-A: \x01attack\x7f\r\n"), [400],
             r'"GET /echo HTTP/1.1" 400 bad request: bad value', None),
            ("NUL in the body", post(b"/echo", b"a\x00b\x01c\xff", b"text/plain"), [200],
             r'"POST /echo HTTP/1.1" 200', rb"\n\na\x00b\x01c\xff$"),
            ("NUL before an attack in the body", post(b"/echo", b"a\x00attack", b"text/plain"),
             [403], r"attack in REQUEST_BODY", None),
        ])

    def test_ambiguous_body_length(self):
        # two lengths, or a length beside chunked: a proxy in front could
        # split the stream elsewhere, so neither is served
        head = b"POST /echo HTTP/1.1\r\nContent-Type: text/plain\r\n"
        self.run_table([
            ("two Content-Length values",
             head + b"Content-Length: 3\r\nContent-Length: 9\r\n" + CLOSE + b"abcattack",
             [400], r"400 bad request: multiple Content-Length", rb"(?i)connection: close"),
            ("Content-Length beside chunked",
             head + b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n" + CLOSE
             + b"3\r\nabc\r\n0\r\n\r\n",
             [400], r"400 bad request", rb"(?i)connection: close"),
            ("the same Content-Length twice",
             head + b"Content-Length: 3\r\nContent-Length: 3\r\n" + CLOSE + b"abc",
             [200], None, rb"abc$"),
        ])

    def test_many_and_huge_headers(self):
        many = b"".join(b"X-H%d: value %d\r\n" % (i, i) for i in range(250))
        attack150 = many.replace(b"X-H150: value 150", b"X-H150: attack")
        attack249 = many.replace(b"X-H249: value 249", b"X-H249: attack")
        huge = b"X-Big: " + b"b" * (64 << 10) + b"\r\n"
        self.run_table([
            # past 200 headers the module warns, and still feeds them all
            ("250 headers", get(b"/echo", many), [200],
             r"too many req headers 252, \[max defined as 200\][\s\S]*\" 200 ", rb"X-H249: value 249"),
            ("250 headers, attack in the 151st", get(b"/echo", attack150), [403],
             r"attack in REQUEST_HEADERS:X-H150", None),
            ("250 headers, attack in the last", get(b"/echo", attack249), [403],
             r"attack in REQUEST_HEADERS:X-H249", None),
            ("header of 64 KiB", get(b"/echo", huge), [200], r'"GET /echo HTTP/1.1" 200',
             rb"X-Big: b{65536}\n"),
            ("header of 64 KiB ending in an attack", get(b"/echo", huge[:-2] + b"attack\r\n"),
             [403], r"attack in REQUEST_HEADERS:X-Big", None),
        ])

    def test_bodies_past_the_limits(self):
        over = b"a" * 6000                  # past the engine's 5000
        self.run_table([
            ("announced past the engine's limit", post(b"/echo", over, b"text/plain"), [403],
             r"Request body limit is marked to reject the request[\s\S]*"
             r'"POST /echo HTTP/1.1" 403 \(stopped by a module\)', None),
            ("chunked past the engine's limit", chunked(b"/echo", over), [403],
             r"Request body limit is marked to reject the request[\s\S]*"
             r'"POST /echo HTTP/1.1" 403 \(stopped by a module\)', None),
            ("chunked under the engine's limit", chunked(b"/echo", b"c" * 4000), [200],
             r'"POST /echo HTTP/1.1" 200', rb"\n\nc{4000}$"),
            # refused by the host before any module is asked
            ("announced past the host's limit", post(b"/echo", b"h" * 200000), [413], None, None),
            ("chunked past the host's limit", chunked(b"/echo", b"h" * 200000), [413], None, None),
        ])

    def test_lying_content_length(self):
        # shorter: the bytes after it are the next request on the connection,
        # and that one is inspected like any other
        smuggled = b"GET /echo?next=attack HTTP/1.1\r\n" + CLOSE
        data = (b"POST /echo HTTP/1.1\r\nHost: bad.test\r\nContent-Type: text/plain\r\n"
                b"Content-Length: 3\r\n\r\nabc" + smuggled)
        mark = self.mark()
        raw = self.exchange(data)
        self.assertEqual(statuses(raw), [200, 403], raw)
        self.assertRegex(raw, rb"\n\nabcHTTP/1.1 403")
        log = self.log_since(mark)
        self.assertRegex(log, r'"POST /echo HTTP/1.1" 200[\s\S]*"GET /echo\?next=attack HTTP/1.1" 403')
        self.assertStillServes("a shorter Content-Length")

        # longer, the client then half-closes: no answer, the connection ends
        mark = self.mark()
        c = Client(self.host.port)
        c.send(b"POST /echo HTTP/1.1\r\nHost: bad.test\r\nContent-Length: 100\r\n\r\nabc")
        c.s.shutdown(socket.SHUT_WR)
        t0 = time.monotonic()
        self.assertEqual(c.read_all(), b"")
        c.close()
        self.assertLess(time.monotonic() - t0, TIMEOUT + 3 * SLOW)
        self.assertNotIn('"POST /echo', self.log_since(mark))
        # longer, the client waits: 408 at the body timeout, not served
        c = Client(self.host.port)
        c.send(b"POST /echo HTTP/1.1\r\nHost: bad.test\r\nContent-Length: 100\r\n\r\nabc")
        t0 = time.monotonic()
        self.assertEqual(statuses(c.read_all()), [408])
        c.close()
        self.assertLess(time.monotonic() - t0, READ_TIMEOUT + 3 * SLOW)
        self.assertIn('"POST /echo HTTP/1.1" 408 request body not in time', self.log_since(mark))
        self.assertStillServes("a longer Content-Length")

    def test_client_disconnects(self):
        # in the middle of the request body: never served, nothing left behind
        for how in ("close", "reset"):
            with self.subTest("request body, " + how):
                mark = self.mark()
                c = Client(self.host.port)
                c.send(b"POST /echo HTTP/1.1\r\nHost: bad.test\r\nContent-Length: 50000\r\n\r\n"
                       + b"x" * 1000)
                time.sleep(0.1)
                c.close() if how == "close" else c.reset()
                self.assertStillServes("a client gone in its body")
                self.assertNotIn('"POST /echo', self.log_since(mark))
        # in the middle of a 4 MiB answer (inspected up to the engine's limit)
        for how in ("close", "reset"):
            with self.subTest("response, " + how):
                mark = self.mark()
                c = Client(self.host.port)
                c.send(get(b"/big.txt"))
                got = c.s.recv(1000)
                self.assertTrue(got.startswith(b"HTTP/1.1 200 "), got)
                c.close() if how == "close" else c.reset()
                self.assertStillServes("a client gone in the answer")
                self.assertIn('"GET /big.txt HTTP/1.1" 200', self.log_since(mark))
        # a whole answer still arrives in full
        raw = self.exchange(get(b"/big.txt"))
        self.assertEqual(len(raw.split(b"\r\n\r\n", 1)[1]), BIG_FILE)

    def test_slow_clients(self):
        def trickle(data, delay):
            c = Client(self.host.port)
            try:
                for i in range(len(data)):
                    if not c.send(data[i:i + 1]):
                        break
                    time.sleep(delay)
                return c.read_all()
            finally:
                c.close()

        results = {}
        slow = [
            ("clean", get(b"/echo?slow=1"), [200]),
            ("attack in the body", post(b"/echo", b"x=1&y=attack"), [403]),
        ]
        threads = [threading.Thread(target=lambda n=n, d=d: results.__setitem__(n, trickle(d, 0.01)))
                   for n, d, _ in slow]
        for t in threads:
            t.start()
        # while they trickle, others are served at once
        t0 = time.monotonic()
        for i in range(10):
            self.assertStillServes("a request beside slow clients")
        self.assertLess(time.monotonic() - t0, 2.0 * SLOW)
        for t in threads:
            t.join(30 * SLOW)
        for name, _, want in slow:
            with self.subTest(name):
                self.assertEqual(statuses(results[name]), want, results[name][:300])

        # one that stops in the middle of its headers gets 408 at the head timeout
        c = Client(self.host.port)
        c.send(b"GET /echo HTTP/1.1\r\nHost: bad.te")
        t0 = time.monotonic()
        self.assertEqual(statuses(c.read_all()), [408])
        c.close()
        self.assertLess(time.monotonic() - t0, READ_TIMEOUT + 3 * SLOW)
        self.assertStillServes("a stalled client")

    def test_format_directives_are_data(self):
        self.run_table([
            ("in the query", get(b"/echo?f=%s%n%x%p%25"), [200],
             r'"GET /echo\?f=%s%n%x%p%25 HTTP/1.1" 200', None),
            ("in the path", get(b"/%s%n%d"), [400], r'"GET /%s%n%d" 400 refused path', None),
            ("in a header the engine logs", get(b"/echo", b"X-Fmt: %s%n%p%%n\r\n"), [200],
             r"fmt header %s%n%p%%n", None),
            ("in the engine's message of a stop", get(b"/echo?%s%n=attack%n"), [403],
             r"attack in ARGS:%s%n[\s\S]*\"GET /echo\?%s%n=attack%n HTTP/1.1\" 403", None),
        ])

    def test_query_string_of_1_mib(self):
        q = b"q=" + b"a" * (1 << 20)
        self.run_table([
            ("clean", get(b"/echo?" + q), [200], r'"GET /echo\?q=a{1048576} HTTP/1.1" 200',
             rb"GET /echo\?q=a{1048576} HTTP/1.1\n"),
            ("attack at its end", get(b"/echo?" + q + b"&z=attack"), [403],
             r"attack in ARGS:z", None),
        ])

    def test_redirect_to_a_url_with_cr_lf(self):
        split = r"Intervention url holds CR or LF, no Location set[\s\S]*\" 302 \(stopped"
        cases = [
            ("CR LF", b"%0d%0aSet-Cookie:%20owned=1"),
            ("LF", b"%0aSet-Cookie:%20owned=1"),
            ("CR", b"%0dSet-Cookie:%20owned=1"),
            ("CR LF CR LF and a body", b"%0d%0a%0d%0a<script>x</script>"),
        ]
        for name, u in cases:
            with self.subTest(name):
                mark = self.mark()
                raw = self.exchange(get(b"/echo?u=" + u))
                self.assertEqual(statuses(raw), [302], raw)
                head = head_of(raw)
                self.assertNotIn(b"Location", head)
                self.assertNotIn(b"Set-Cookie", raw)
                self.assertNotIn(b"<script>", raw)
                # every header line is one line
                for line in head.split(b"\r\n"):
                    self.assertNotIn(b"\r", line)
                    self.assertNotIn(b"\n", line)
                self.assertRegex(self.log_since(mark), split)
                self.assertStillServes(name)
        raw = self.exchange(get(b"/echo?u=fine"))
        self.assertIn(b"\r\nLocation: https://x.test/fine\r\n", head_of(raw) + b"\r\n")


class DefaultLimits(BadInputCase):
    """With the host's own limits (16 KiB of request line and headers), the
    1 MiB query string and the 64 KiB header are refused by the host, which
    is what it is meant to do: the engine never sees them."""

    CONFIG = {
        "server": {"threads": 1, "log_level": "info", "modules": [module_entry()],
                   "params": ["modsecurity on", rules(RULES)]},
        "listeners": [{"listen": "127.0.0.1:0", "vhosts": [{
            "name": "bad.test", "contexts": [{"path": "/echo", "handler": "echo"}]}]}],
    }

    def test_over_the_header_limit(self):
        self.run_table([
            ("query string of 1 MiB", get(b"/echo?q=" + b"a" * (1 << 20)), [400], None, None),
            ("header of 64 KiB", get(b"/echo", b"X-Big: " + b"b" * (64 << 10) + b"\r\n"),
             [400], None, None),
            ("just under the limit", get(b"/echo?q=" + b"a" * 15000), [200], r'" 200 ', None),
        ])


if __name__ == "__main__":
    unittest.main()
