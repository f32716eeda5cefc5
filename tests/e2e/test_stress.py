"""Stress: xoi-host with 8 worker threads and the Core Rule Set under many
concurrent keep-alive clients that mix clean requests, attacks in every
phase (query, form body, header, a page that leaks an SQL error), bypassed
paths, redirects and static pages.  Every answer is checked against its own
request, and the log must account for every request.

QV_STRESS_REQUESTS (default 2000) and QV_STRESS_CLIENTS (default 32) size
the run; tests/e2e/run-tsan runs it against a ThreadSanitizer build."""
import http.client
import json
import os
import tempfile
import threading
import time
import unittest
from urllib.parse import quote

import hostrun
from hostrun import HostCase, XoiHost, module_entry, rules, example_root, EXAMPLE_RULES

REQUESTS = int(os.environ.get("QV_STRESS_REQUESTS", "2000"))
CLIENTS = int(os.environ.get("QV_STRESS_CLIENTS", "32"))

SQLI = quote("1' OR '1'='1", safe="")
XSS = quote("<script>alert(document.cookie)</script>", safe="")
LEAK = (b"<html><body><p>Warning: You have an error in your SQL syntax; check the manual "
        b"that corresponds to your MySQL server version</p></body></html>\n")
INDEX = b"<html><body><h1>stress</h1></body></html>\n"

OWN_RULES = r"""
SecRule ARGS:go "@streq away" "id:100001,phase:1,redirect:http://example.test/moved"
"""

FORM = "application/x-www-form-urlencoded"


def check_echo(tag):
    return lambda r: r.status == 200 and tag.encode() in r.body


def check_stop(status):
    return lambda r: r.status == status and r.body.startswith(str(status).encode()) \
        and b"SQL syntax" not in r.body


def redirect(r):
    return r.status == 302 and r.getheader("Location") == "http://example.test/moved"


def request_for(kind, tag):
    """(method, path, headers, body, check, stopped) for one request."""
    h = {"Host": "localhost", "Accept": "*/*", "User-Agent": "xoi-stress/1.0"}
    if kind == 0:
        return "GET", "/echo?tag=%s&page=2" % tag, h, None, check_echo("GET /echo?tag=" + tag), False
    if kind == 1:
        return "GET", "/echo?tag=%s&id=%s" % (tag, SQLI), h, None, check_stop(403), True
    if kind == 2:
        body = "tag=%s&comment=hello+world" % tag
        return ("POST", "/echo", dict(h, **{"Content-Type": FORM}), body,
                lambda r: r.status == 200 and r.body.endswith(body.encode()), False)
    if kind == 3:
        return ("POST", "/echo", dict(h, **{"Content-Type": FORM}), "tag=%s&c=%s" % (tag, XSS),
                check_stop(403), True)
    if kind == 4:
        return ("GET", "/echo?tag=" + tag,
                dict(h, **{"User-Agent": "() { :; }; /bin/cat /etc/passwd"}), None,
                check_stop(403), True)
    if kind == 5:
        # the rule set's SQL-error leak rules, on the response body
        return "GET", "/leak.html?tag=" + tag, h, None, check_stop(403), True
    if kind == 6:
        return ("GET", "/bypass?tag=%s&id=%s" % (tag, SQLI), h, None,
                check_echo("GET /bypass?tag=%s&id=%s" % (tag, SQLI)), False)
    if kind == 7:
        return "GET", "/echo?tag=%s&go=away" % tag, h, None, redirect, True
    if kind == 8:
        return "GET", "/?tag=" + tag, h, None, lambda r: r.status == 200 and r.body == INDEX, False
    body = json.dumps({"tag": tag, "items": [1, 2, 3]})
    return ("POST", "/echo", dict(h, **{"Content-Type": "application/json"}), body,
            lambda r: r.status == 200 and r.body.endswith(body.encode()), False)


KINDS = 10


class Stress(HostCase):
    @classmethod
    def config(cls):
        cls._www = tempfile.TemporaryDirectory(prefix="xoi-www-")
        for name, data in (("index.html", INDEX), ("leak.html", LEAK)):
            with open(os.path.join(cls._www.name, name), "wb") as f:
                f.write(data)
        return {
            # every deadline far above what a request takes under valgrind,
            # where the eight workers run one at a time
            "server": {"threads": 8, "log_level": "info", "timeout": 120, "header_timeout": 120,
                       "body_timeout": 120, "send_timeout": 120, "modules": [module_entry()],
                       "params": ["modsecurity on", "modsecurity_rules_file " + EXAMPLE_RULES,
                                  rules(OWN_RULES)]},
            "listeners": [{"listen": "127.0.0.1:0", "vhosts": [{
                "name": "localhost", "default": True, "root": cls._www.name,
                "contexts": [{"path": "/echo", "handler": "echo"},
                             {"path": "/bypass", "handler": "echo",
                              "env": {"modsecurity": "off"}}]}]}],
        }

    @classmethod
    def setUpClass(cls):
        # at debug the Core Rule Set writes hundreds of lines per request
        cls.host = XoiHost(cls.config(), log_level="info", cwd=example_root()).start()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls._www.cleanup()

    def client(self, n, count, failures, stops):
        c = None
        i = 0
        try:
            while i < count:
                if c is None:
                    c = http.client.HTTPConnection("127.0.0.1", self.host.port,
                                                   timeout=max(60, hostrun.HTTP_TIMEOUT))
                tag = "c%dr%d" % (n, i)
                method, path, headers, body, check, stopped = request_for((n * 7 + i) % KINDS, tag)
                c.request(method, path, body=body, headers=headers)
                r = c.getresponse()
                r.body = r.read()
                if not check(r):
                    failures.append((tag, method, path, r.status, r.getheaders(), r.body[:200]))
                if stopped:
                    stops.append(tag)
                # a stop may close the connection: open a new one then
                if r.will_close:
                    c.close()
                    c = None
                i += 1
        except Exception as e:      # a broken connection is a failure too
            failures.append(("c%d at %d" % (n, i), "exception", repr(e)))
        finally:
            if c is not None:
                c.close()

    def test_many_keep_alive_clients_on_eight_threads(self):
        failures, stops = [], []
        per = [REQUESTS // CLIENTS + (1 if n < REQUESTS % CLIENTS else 0) for n in range(CLIENTS)]
        threads = [threading.Thread(target=self.client, args=(n, per[n], failures, stops))
                   for n in range(CLIENTS)]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(600)
        elapsed = time.monotonic() - t0
        self.assertFalse(any(t.is_alive() for t in threads), "clients still running")
        self.assertEqual(failures, [], "%d of %d wrong, first: %r"
                         % (len(failures), REQUESTS, failures[:3]))
        print("\n%d requests from %d clients in %.1f s" % (REQUESTS, CLIENTS, elapsed))
        # the log accounts for every request, and for every stop once
        log = self.host.log()
        self.assertEqual(log.count('" 200 vhost=') + log.count(" (stopped by a module) vhost="),
                         REQUESTS)
        self.assertEqual(log.count(" (stopped by a module) vhost="), len(stops))
        self.assertIn('[id "951', log)      # the response-body stops were the leak rules
        # a stop in the response body is an error line of the module's; no other
        errors = [l for l in log.splitlines()
                  if "[error]" in l and "[Module:quorvane]respBodyHook failed." not in l]
        self.assertEqual(errors, [])


if __name__ == "__main__":
    unittest.main()
