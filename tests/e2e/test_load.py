"""Many clients at once over keep-alive, on several worker threads, with the
Core Rule Set: every answer is the right one for its own request."""
import threading
import unittest
from urllib.parse import quote

from hostrun import HostCase, module_entry, EXAMPLE_RULES

CLIENTS = 16
REQUESTS = 50
SQLI = quote("1' OR '1'='1", safe="")
XSS = quote("<script>alert(1)</script>", safe="")


class ManyClients(HostCase):
    EXAMPLE = True
    CONFIG = {
        "server": {"threads": 4, "modules": [module_entry()],
                   "params": ["modsecurity on", "modsecurity_rules_file " + EXAMPLE_RULES]},
        "listeners": [{"listen": "127.0.0.1:0", "vhosts": [
            {"name": "localhost", "contexts": [{"path": "/echo", "handler": "echo"}]}]}],
    }

    def client(self, n, failures):
        form = {"Host": "localhost", "Content-Type": "application/x-www-form-urlencoded"}
        c = self.host.connection()
        try:
            for i in range(REQUESTS):
                tag = "c%dr%d" % (n, i)
                kind = (n + i) % 4
                if kind == 0:
                    r = self.host.get("/echo?tag=" + tag, headers={"Host": "localhost"}, conn=c)
                    ok = r.status == 200 and (b"GET /echo?tag=" + tag.encode()) in r.body
                elif kind == 1:
                    r = self.host.get("/echo?tag=%s&id=%s" % (tag, SQLI),
                                      headers={"Host": "localhost"}, conn=c)
                    ok = r.status == 403
                elif kind == 2:
                    r = self.host.request("POST", "/echo", body="tag=%s&note=hello" % tag,
                                          headers=form, conn=c)
                    ok = r.status == 200 and r.body.endswith(("tag=%s&note=hello" % tag).encode())
                else:
                    r = self.host.request("POST", "/echo", body="tag=%s&note=%s" % (tag, XSS),
                                          headers=form, conn=c)
                    ok = r.status == 403
                if not ok:
                    failures.append((tag, kind, r))
        except Exception as e:      # a broken connection is a failure too
            failures.append(("c%d" % n, "exception", repr(e)))
        finally:
            c.close()

    def test_concurrent_keep_alive_clients(self):
        failures = []
        threads = [threading.Thread(target=self.client, args=(n, failures)) for n in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertFalse(any(t.is_alive() for t in threads), "clients still running")
        self.assertEqual(failures, [], "%d of %d wrong, first: %r"
                         % (len(failures), CLIENTS * REQUESTS, failures[:3]))
        log = self.host.log()
        self.assertEqual(log.count("Intervention status code triggered: 403"),
                         CLIENTS * REQUESTS // 2)


if __name__ == "__main__":
    unittest.main()
