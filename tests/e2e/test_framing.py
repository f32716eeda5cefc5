"""Request framing and methods through real HTTP: each byte of the stream is
read one way only.  A request whose end two parsers could place apart is
answered 400 and its connection closed, so a request hidden in its body is
never answered; any method that is a token reaches the module's rules, and
the handler answers what it does not serve.  Every refusal leaves an access
line, and no byte of a client starts a line of the log."""
import re
import socket
import time
import unittest

from hostrun import HostCase, module_entry, rules

RULES = r"""
SecRuleEngine On
SecRequestBodyAccess On
SecRule REQUEST_METHOD "@streq BREW" "id:10,phase:1,deny,status:403"
SecRule ARGS|REQUEST_BODY "@contains attack" "id:11,phase:2,deny,status:403"
"""

# what a request hides behind itself: answered, it would be a second status
SMUGGLED = b"GET /echo?smuggled=1 HTTP/1.1\r\nHost: f.test\r\n\r\n"
H = b"Host: f.test\r\n"


def statuses(raw):
    return [int(m) for m in re.findall(rb"HTTP/1\.[01] (\d{3}) ", raw)]


def post(headers, body):
    return b"POST /echo HTTP/1.1\r\n" + H + headers + b"\r\n" + body


def exchange(port, data, quiet=1.0, limit=10.0):
    """Sends `data`, reads until the server closes or stays quiet for
    `quiet` seconds; (bytes read, whether the server closed)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=quiet)
    out = b""
    closed = False
    try:
        s.sendall(data)
        end = time.monotonic() + limit
        while time.monotonic() < end:
            try:
                d = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                closed = True
                break
            if not d:
                closed = True
                break
            out += d
    finally:
        s.close()
    return out, closed


class Framing(HostCase):
    CONFIG = {
        "server": {"threads": 2, "log_level": "info", "modules": [module_entry()],
                   "params": ["modsecurity on", rules(RULES)]},
        "listeners": [{"listen": "127.0.0.1:0", "vhosts": [{
            "name": "f.test", "contexts": [{"path": "/echo", "handler": "echo"}]}]}],
    }

    def run_table(self, cases):
        """(name, bytes, status, closed, regex of the new log lines, regex of
        the answer or None).  A refused request carries SMUGGLED behind it."""
        for name, data, want, closed, logged, answer in cases:
            with self.subTest(name):
                mark = len(self.host.log())
                raw, was_closed = exchange(self.host.port, data)
                self.assertEqual(statuses(raw), [want], "%s: %r" % (name, raw[:300]))
                self.assertEqual(was_closed, closed, "%s: closed" % name)
                if answer is not None:
                    self.assertRegex(raw, answer, name)
                # the access line is written before the answer goes out
                log = self.host.log()[mark:]
                self.assertRegex(log, logged, name)
                self.assertNotIn("smuggled", log, name)

    def test_framing_faults_close_the_connection(self):
        te = b"Transfer-Encoding: "
        chunk7 = b"7\r\nsmuggle\r\n0\r\n\r\n"
        self.run_table([
            # the cases that were answered twice: TE without chunked, and a
            # space before the colon
            ("TE gzip, a Content-Length and a request behind", post(
                te + b"gzip\r\nContent-Length: " + str(len(SMUGGLED)).encode() + b"\r\n",
                SMUGGLED), 400, True, r'"POST /echo" 400 ambiguous body length', None),
            ("TE gzip, a request behind", post(te + b"gzip\r\n", SMUGGLED), 400, True,
             r'"POST /echo" 400 Transfer-Encoding not ending in chunked', None),
            ("TE chunked, gzip", post(te + b"chunked, gzip\r\n", chunk7 + SMUGGLED), 400, True,
             r'"POST /echo" 400 Transfer-Encoding not ending in chunked', None),
            ("TE chunked, then TE gzip", post(te + b"chunked\r\n" + te + b"gzip\r\n",
                                              chunk7 + SMUGGLED), 400, True,
             r'"POST /echo HTTP/1\.1" 400 bad request: bad Transfer-Encoding', None),
            ("TE chunked twice", post(te + b"chunked, chunked\r\n", chunk7 + SMUGGLED), 400, True,
             r'"POST /echo" 400 chunked applied twice', None),
            ("TE gzip, chunked: framed, not undone", post(te + b"gzip, chunked\r\n",
                                                          chunk7 + SMUGGLED), 501, True,
             r'"POST /echo" 501 unknown transfer coding', None),
            ("TE chunked in HTTP/1.0",
             b"POST /echo HTTP/1.0\r\n" + te + b"chunked\r\n\r\n" + chunk7 + SMUGGLED, 400, True,
             r'"POST /echo" 400 Transfer-Encoding in HTTP/1\.0', None),
            ("white space before the colon", post(
                b"Content-Length : " + str(len(SMUGGLED)).encode() + b"\r\n", SMUGGLED),
             400, True, r'"POST /echo HTTP/1\.1" 400 bad request: bad field', None),
            ("Content-Length and chunked", post(te + b"chunked\r\nContent-Length: 3\r\n",
                                                chunk7 + SMUGGLED), 400, True,
             r'"POST /echo HTTP/1\.1" 400 bad request', None),
            ("two different Content-Lengths", post(
                b"Content-Length: 3\r\nContent-Length: 5\r\n", b"abcde" + SMUGGLED), 400, True,
             r'"POST /echo HTTP/1\.1" 400 bad request: multiple Content-Length', None),
            ("Content-Length not digits", post(b"Content-Length: +3\r\n", b"abc" + SMUGGLED),
             400, True, r'"POST /echo HTTP/1\.1" 400 bad request: bad Content-Length', None),
            ("Content-Length in hex", post(b"Content-Length: 0x3\r\n", b"abc" + SMUGGLED),
             400, True, r'"POST /echo HTTP/1\.1" 400 bad request: bad Content-Length', None),
            # the chunk faults are found in the body: the head was read
            ("chunk size 0x7", post(te + b"chunked\r\n", b"0x7\r\nsmuggle\r\n0\r\n\r\n" + SMUGGLED),
             400, True, r'"POST /echo HTTP/1\.1" 400 bad request: bad chunk', None),
            ("chunk size +7", post(te + b"chunked\r\n", b"+7\r\nsmuggle\r\n0\r\n\r\n" + SMUGGLED),
             400, True, r'"POST /echo HTTP/1\.1" 400 bad request: bad chunk', None),
            ("chunk data without its CRLF", post(te + b"chunked\r\n",
                                                 b"3\r\nabcX\r\n0\r\n\r\n" + SMUGGLED),
             400, True, r'"POST /echo HTTP/1\.1" 400 bad request: bad chunk', None),
            ("bare LF ends the head", b"GET /echo HTTP/1.1\nHost: f.test\n\n" + SMUGGLED, 400, True,
             r'"GET /echo HTTP/1\.1" 400 bad request', None),
            ("bare CR in a header value", b"GET /echo HTTP/1.1\r\n" + H + b"X-A: a\rb\r\n\r\n"
             + SMUGGLED, 400, True, r'"GET /echo HTTP/1\.1" 400 bad request', None),
            ("white space before the request line", b" GET /echo HTTP/1.1\r\n" + H + b"\r\n"
             + SMUGGLED, 400, True, r'" GET /echo HTTP/1\.1" 400 bad request', None),
            ("fragment", b"GET /echo#x HTTP/1.1\r\n" + H + b"\r\n" + SMUGGLED, 400, True,
             r'"GET /echo#x HTTP/1\.1" 400 refused fragment', None),
        ])

    def test_what_stays_served(self):
        # no refusal: the connection stays open for the next request
        self.run_table([
            ("the same Content-Length twice", post(b"Content-Length: 3\r\nContent-Length: 3\r\n",
                                                   b"abc"), 200, False,
             r'"POST /echo HTTP/1\.1" 200', rb"\n\nabc$"),
            ("chunked with an extension", post(b"Transfer-Encoding: chunked\r\n",
                                               b"3;x=y\r\nabc\r\n0\r\n\r\n"), 200, False,
             r'"POST /echo HTTP/1\.1" 200', rb"\n\nabc$"),
            # Beast replaces an obs-fold by white space, which RFC 9112 allows:
            # the module and the handler see one value
            ("obs-fold", b"GET /echo HTTP/1.1\r\n" + H + b"X-A: a\r\n b\r\n\r\n", 200, False,
             r'"GET /echo HTTP/1\.1" 200', rb"\nX-A: a b\n"),
            ("absolute form", b"GET http://f.test/echo?a=1 HTTP/1.1\r\n" + H + b"\r\n", 200, False,
             r'"GET http://f\.test/echo\?a=1 HTTP/1\.1" 200 vhost=f\.test context=/echo', None),
        ])

    def test_methods_reach_the_rules(self):
        close = H + b"Connection: close\r\n\r\n"
        self.run_table([
            ("unknown method, echo", b"FOO /echo HTTP/1.1\r\n" + close, 200, True,
             r'"FOO /echo HTTP/1\.1" 200 vhost', rb"\nFOO /echo HTTP/1\.1\n"),
            ("a method the rules refuse", b"BREW /echo HTTP/1.1\r\n" + close, 403, True,
             r'"BREW /echo HTTP/1\.1" 403 \(stopped by a module\)', None),
            ("WebDAV method, static", b"PROPFIND / HTTP/1.1\r\n" + close, 405, True,
             r'"PROPFIND / HTTP/1\.1" 405 vhost', rb"\r\nAllow: GET, HEAD\r\n"),
            ("POST, static", b"POST / HTTP/1.1\r\nContent-Length: 0\r\n" + close, 405, True,
             r'"POST / HTTP/1\.1" 405 vhost', rb"\r\nAllow: GET, HEAD\r\n"),
            ("OPTIONS *", b"OPTIONS * HTTP/1.1\r\n" + close, 405, True,
             r'"OPTIONS \* HTTP/1\.1" 405 vhost', None),
            ("CONNECT, authority form", b"CONNECT f.test:443 HTTP/1.1\r\n" + close, 400, True,
             r'"CONNECT f\.test:443 HTTP/1\.1" 400 refused target form', None),
            ("GET, authority form", b"GET f.test:80 HTTP/1.1\r\n" + close, 400, True,
             r'"GET f\.test:80 HTTP/1\.1" 400 refused target form', None),
            ("GET *", b"GET * HTTP/1.1\r\n" + close, 400, True,
             r'"GET \* HTTP/1\.1" 400 refused target form', None),
        ])

    def test_expect_100_continue(self):
        # the client holds its body back until the host asks for it, as curl
        # does for large uploads
        s = socket.create_connection(("127.0.0.1", self.host.port), timeout=10)
        try:
            s.sendall(b"POST /echo HTTP/1.1\r\n" + H + b"Content-Length: 9\r\n"
                      b"Expect: 100-continue\r\nConnection: close\r\n\r\n")
            self.assertEqual(s.recv(4096), b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(b"a=attack1")
            raw = b""
            while True:
                d = s.recv(65536)
                if not d:
                    break
                raw += d
        finally:
            s.close()
        self.assertEqual(statuses(raw), [403], raw)

    def test_no_client_byte_starts_a_log_line(self):
        lines = [
            b"GET /echo\x1b[2J\r\nforged line HTTP/1.1\r\n" + H + b"\r\n",
            b"GET /echo\rforged HTTP/1.1\r\n" + H + b"\r\n",
            b"GET /echo%0d%0aforged HTTP/1.1\r\n" + H + b"\r\n",
            b"\r\nforged\r\n\r\n",
            b"GET /echo HTTP/1.1\r\n" + H + b"X-A: a\nforged: b\r\n\r\n",
        ]
        for data in lines:
            exchange(self.host.port, data, quiet=0.3)
        for line in self.host.log().splitlines():
            self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[", line)


if __name__ == "__main__":
    unittest.main()
