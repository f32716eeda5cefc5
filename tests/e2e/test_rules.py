"""How the host answers the engine's decisions, phase by phase, with rules of
our own: stops before and after the handler, redirects, the request body in
many blocks or none, the held-back response, and what the engine is told
about the request."""
import os
import re
import unittest

from hostrun import HostCase, module_entry, rules

LEAK = b"<html><body>Warning: You have an error in your SQL syntax; check the manual</body></html>\n"

RULES = r"""
SecRuleEngine On
SecRequestBodyAccess On
SecResponseBodyAccess On
SecResponseBodyMimeType text/plain text/html
SecRule ARGS "@contains attack" "id:1,phase:1,deny,status:403"
SecRule ARGS:go "@streq away" "id:2,phase:1,redirect:http://example.test/moved"
SecRule REQUEST_URI "@beginsWith /phase2" "id:3,phase:2,deny,status:406"
SecRule ARGS_POST:x "@contains evil" "id:4,phase:2,deny,status:409"
SecRule RESPONSE_STATUS "@streq 404" "id:5,phase:3,deny,status:410"
SecRule RESPONSE_HEADERS:ETag "@rx ." "id:6,phase:3,deny,status:451,chain"
    SecRule REQUEST_FILENAME "@streq /held.html" "t:none"
SecRule RESPONSE_BODY "@contains error in your SQL syntax" "id:7,phase:4,deny,status:502"
SecRule RESPONSE_BODY "@contains MOVE-ME" "id:8,phase:4,redirect:http://example.test/elsewhere"
SecRule ARGS:to "@rx ." "id:9,phase:1,redirect:http://example.test/%{ARGS.to}"
SecRule &REQUEST_HEADERS:X-Dup "@eq 2" "id:10,phase:1,deny,status:412"
SecRule REQUEST_FILENAME "@beginsWith /vars" "id:11,phase:1,pass,log,msg:'vars %{REMOTE_ADDR}|%{REMOTE_PORT}|%{SERVER_ADDR}|%{SERVER_PORT}|%{REQUEST_PROTOCOL}|%{REQUEST_METHOD}|%{REQUEST_URI_RAW}|%{QUERY_STRING}|%{REQUEST_FILENAME}'"
"""

# the page headers that a stopped answer must not carry over
PAGE_HEADERS = ("etag", "last-modified")


class Decisions(HostCase):
    @classmethod
    def config(cls):
        cls.www = cls.make_root()
        return {
            "server": {"threads": 2, "body_limit": 300000, "modules": [module_entry()],
                       "params": ["modsecurity on", rules(RULES)]},
            "listeners": [{"listen": "127.0.0.1:0", "vhosts": [{
                "name": "rules.test", "root": cls.www,
                "contexts": [
                    {"path": "/echo", "handler": "echo"},
                    {"path": "/phase2", "handler": "echo"},
                    {"path": "/vars", "handler": "echo"},
                    # a body limit of the engine above 3000 bytes: a body
                    # announced larger is still fed, and the engine's own
                    # limit action decides (inspect up to the limit here,
                    # reject at /reject)
                    {"path": "/small", "handler": "echo",
                     "params": [rules("SecRequestBodyLimit 5000\n"
                                      "SecRequestBodyLimitAction ProcessPartial")]},
                    {"path": "/reject", "handler": "echo",
                     "params": [rules("SecRequestBodyLimit 5000\n"
                                      "SecRequestBodyLimitAction Reject")]},
                ]}]}],
        }

    @classmethod
    def make_root(cls):
        import tempfile
        cls._www = tempfile.TemporaryDirectory(prefix="xoi-www-")
        d = cls._www.name
        files = {"index.html": b"<p>hello</p>\n", "leak.html": LEAK,
                 "held.html": b"<p>fine page, blocked by its headers</p>\n",
                 "move.html": b"<p>MOVE-ME</p>\n"}
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        return d

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls._www.cleanup()

    def assertOwnAnswer(self, r, status):
        """A stop: the module's status, our short body, none of the page's
        entity headers, a Content-Length that is the body's."""
        self.assertStatus(r, status)
        for h in PAGE_HEADERS:
            self.assertNotIn(h, r.names(), r)
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(r.names().count("content-length"), 1, r)
        self.assertEqual(int(r.header("Content-Length")), len(r.body))
        self.assertTrue(r.body.startswith(str(status).encode()), r)

    def test_stops_in_every_phase(self):
        cases = [
            ("request line", "GET", "/?q=attack", None, 403),
            ("request body point without a body", "GET", "/phase2", None, 406),
            ("request body", "POST", "/echo", "x=evil", 409),
            ("response status", "GET", "/missing.html", None, 410),
            ("response headers", "GET", "/held.html", None, 451),
            ("response body", "GET", "/leak.html", None, 502),
        ]
        for name, method, path, body, status in cases:
            with self.subTest(name):
                headers = {"Content-Type": "application/x-www-form-urlencoded"} if body else None
                r = self.host.request(method, path, body=body, headers=headers)
                self.assertOwnAnswer(r, status)
                self.assertNotIn(b"error in your SQL", r.body)

    def test_pages_pass_when_no_rule_matches(self):
        r = self.host.get("/")
        self.assertStatus(r, 200)
        self.assertEqual(r.body, b"<p>hello</p>\n")
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        self.assertIsNotNone(r.header("ETag"))

    def test_redirects(self):
        r = self.host.get("/?go=away")
        self.assertOwnAnswer(r, 302)
        self.assertEqual(r.header("Location"), "http://example.test/moved")
        # decided after the page was made: the page goes, the Location stays
        r = self.host.get("/move.html")
        self.assertOwnAnswer(r, 302)
        self.assertEqual(r.header("Location"), "http://example.test/elsewhere")

    def test_redirect_built_from_request_data_cannot_split_the_answer(self):
        r = self.host.get("/?to=a%0d%0aSet-Cookie:%20owned=1")
        self.assertStatus(r, 302)
        self.assertIsNone(r.header("Set-Cookie"))
        self.assertIsNone(r.header("Location"))
        raw = self.host.raw(b"GET /?to=b%0d%0aX-Evil:%201 HTTP/1.1\r\nHost: x\r\n"
                            b"Connection: close\r\n\r\n")
        self.assertNotIn(b"\r\nX-Evil", raw)
        self.assertIn(b"holds CR or LF, no Location set", self.host.log().encode())

    def test_request_body_in_many_blocks(self):
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        pad = "p=" + "a" * 250000
        r = self.host.request("POST", "/echo", body=pad + "&x=evil", headers=form)
        self.assertOwnAnswer(r, 409)
        r = self.host.request("POST", "/echo", body=pad + "&x=good", headers=form)
        self.assertStatus(r, 200)
        self.assertTrue(r.body.endswith(b"&x=good"))

    def test_chunked_request_body(self):
        def chunked(*parts):
            out = b""
            for p in parts:
                out += b"%x\r\n%s\r\n" % (len(p), p)
            return out + b"0\r\n\r\n"
        head = (b"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
        self.assertIn(b" 409 ", self.host.raw(head + chunked(b"a=1&x=e", b"vil")).split(b"\r\n")[0])
        ok = self.host.raw(head + chunked(b"a=1&x=g", b"ood"))
        self.assertIn(b" 200 ", ok.split(b"\r\n")[0])
        self.assertTrue(ok.endswith(b"a=1&x=good"))

    def test_body_over_host_limit_is_refused(self):
        r = self.host.request("POST", "/echo", body="x=" + "a" * 310000,
                              headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertStatus(r, 413)

    def test_body_announced_over_engine_limit_is_still_inspected(self):
        # padding a body past the engine's limit must not take it out of
        # inspection
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        r = self.host.request("POST", "/small", body="x=evil&p=" + "a" * 6000, headers=form)
        self.assertOwnAnswer(r, 409)
        self.assertIn("RequestBodyAccess limited due to size 6009 > 5000, "
                      "not waiting for the full body.", self.host.log())
        r = self.host.request("POST", "/small", body="x=good&p=" + "a" * 6000, headers=form)
        self.assertStatus(r, 200)
        r = self.host.request("POST", "/reject", body="x=good&p=" + "a" * 6000, headers=form)
        self.assertOwnAnswer(r, 403)
        self.assertIn("Request body limit is marked to reject the request", self.host.log())
        self.assertOwnAnswer(self.host.request("POST", "/small", body="x=evil", headers=form), 409)

    def test_duplicate_headers_reach_the_engine_separately(self):
        r = self.host.get("/echo", headers=[("X-Dup", "1"), ("X-Dup", "2")])
        self.assertOwnAnswer(r, 412)
        r = self.host.get("/echo", headers=[("X-Dup", "1"), ("X-Other", "z"), ("X-Three", "3")])
        self.assertStatus(r, 200)
        lines = r.body.decode().split("\n")
        names = [l.split(":")[0] for l in lines[1:] if ":" in l]
        self.assertEqual(names[:3], ["Host", "X-Dup", "X-Other"])

    def test_request_variables(self):
        # the engine keeps the host's server name as SERVER_ADDR (its own
        # SERVER_NAME comes from the Host header)
        c = self.host.connection()
        c.connect()
        local_port = c.sock.getsockname()[1]
        r = self.host.request("GET", "/vars/a%20b?x=1&y=%41", headers={"Host": "Vars.Test:81"},
                              conn=c)
        c.close()
        self.assertStatus(r, 200)
        want = "vars 127.0.0.1|%d|Vars.Test|%d|HTTP/1.1|GET|/vars/a%%20b?x=1&y=%%41|x=1&y=%%41|/vars/a b" \
            % (local_port, self.host.port)
        self.assertIn(want, self.host.log())
        self.host.raw(b"POST /vars/old?z HTTP/1.0\r\nContent-Length: 0\r\n\r\n")
        self.assertRegex(self.host.log(),
                         r"vars 127\.0\.0\.1\|\d+\|rules\.test\|%d\|HTTP/1\.0\|POST\|/vars/old\?z\|z\|/vars/old"
                         % self.host.port)


if __name__ == "__main__":
    unittest.main()
