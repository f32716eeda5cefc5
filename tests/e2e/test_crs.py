"""The Core Rule Set in blocking mode, through the example configuration as
it ships (examples/crs.yaml): classic attacks are refused wherever they are
in the request, clean requests pass, the bypass context is not inspected."""
import json
import unittest

from hostrun import HostCase, XoiHost, example_root

SQLI = "1' OR '1'='1"
XSS = "<script>alert(document.cookie)</script>"
FORM = {"Content-Type": "application/x-www-form-urlencoded", "Host": "localhost"}
JSON = {"Content-Type": "application/json", "Host": "localhost"}
PLAIN = {"Host": "localhost"}


def q(s):
    from urllib.parse import quote
    return quote(s, safe="")


class ExampleHost(HostCase):
    """xoi-host serving examples/crs.yaml as it ships."""

    @classmethod
    def setUpClass(cls):
        # the example's paths are relative to the repository root
        cls.host = XoiHost(None, config_path="examples/crs.yaml", log_level="info",
                           cwd=example_root())
        cls.host.start()


class ExampleCrs(ExampleHost):
    def test_attacks_are_refused(self):
        cases = [
            ("sqli in query", "GET", "/?id=" + q(SQLI), None, PLAIN),
            ("xss in query", "GET", "/echo?q=" + q(XSS), None, PLAIN),
            ("sqli in form body", "POST", "/echo", "user=" + q("admin' OR 1=1--") + "&x=1", FORM),
            ("xss in form body", "POST", "/echo", "comment=" + q(XSS), FORM),
            ("shellshock header", "GET", "/",
             None, {"Host": "localhost", "User-Agent": "() { :; }; /bin/cat /etc/passwd"}),
            ("scanner user agent", "GET", "/", None, {"Host": "localhost", "User-Agent": "Nikto"}),
            ("sqli in json body", "POST", "/echo", json.dumps({"user": {"name": SQLI}}), JSON),
            ("xss in json body", "POST", "/echo", json.dumps({"c": [XSS]}), JSON),
            ("path traversal in query", "GET", "/?file=" + q("../../../../etc/passwd"), None, PLAIN),
        ]
        for name, method, path, body, headers in cases:
            with self.subTest(name):
                r = self.host.request(method, path, body=body, headers=headers)
                self.assertStatus(r, 403, name)
                # the refusal is ours, not the page's
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                self.assertIsNone(r.header("ETag"))

    def test_clean_requests_pass(self):
        cases = [
            ("index", "GET", "/", None, PLAIN, b"<h1>xoi-host</h1>"),
            ("query", "GET", "/echo?name=alice&page=2", None, PLAIN, b"GET /echo?name=alice&page=2"),
            ("form", "POST", "/echo", "name=alice&comment=hello+world", FORM,
             b"\n\nname=alice&comment=hello+world"),
            ("json", "POST", "/echo", json.dumps({"name": "alice", "tags": ["a", "b"]}), JSON,
             b'"tags": ["a", "b"]'),
            ("head", "HEAD", "/", None, PLAIN, b""),
        ]
        for name, method, path, body, headers, want in cases:
            with self.subTest(name):
                r = self.host.request(method, path, body=body, headers=headers)
                self.assertStatus(r, 200, name)
                self.assertIn(want, r.body)

    def test_bypass_context_is_not_inspected(self):
        r = self.host.get("/bypass?id=" + q(SQLI), headers=PLAIN)
        self.assertStatus(r, 200)
        self.assertIn(("GET /bypass?id=" + q(SQLI)).encode(), r.body)
        r = self.host.request("POST", "/bypass", body="comment=" + q(XSS), headers=FORM)
        self.assertStatus(r, 200)
        self.assertIn(q(XSS).encode(), r.body)

    def test_log_tells_why(self):
        self.host.get("/?why=" + q(SQLI), headers=PLAIN)
        log = self.host.log()
        self.assertIn('[id "942100"]', log)
        self.assertIn("Access denied with code 403", log)
        self.assertIn("[Module:quorvane]Intervention status code triggered: 403", log)
        self.assertRegex(log, r'"GET /\?why=[^"]* HTTP/1.1" 403 \(stopped by a module\)')


if __name__ == "__main__":
    unittest.main()
