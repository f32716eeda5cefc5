"""Configuration levels through real routing: rules added at a context, the
module switched off at a virtual host and on again below it, a listener's
own rules, and the request environment of a context."""
import re
import unittest

from hostrun import HostCase, module_entry, rules


def deny(word, rule_id):
    return rules('SecRule ARGS "@contains %s" "id:%d,phase:1,deny,status:403"' % (word, rule_id))


def echo(path, **kw):
    return dict(path=path, handler="echo", **kw)


class Inheritance(HostCase):
    CONFIG = {
        "server": {"threads": 2, "modules": [module_entry()],
                   # a "key value" line whose value starts on the next line,
                   # as a YAML block scalar gives it
                   "params": ["modsecurity on",
                              "modsecurity_rules\n  SecRuleEngine On\n"
                              '  SecRule ARGS "@contains attack" "id:1,phase:1,deny,status:403"\n']},
        "listeners": [
            {"listen": "127.0.0.1:0", "vhosts": [
                {"name": "a.test", "default": True, "aliases": ["www.a.test"], "contexts": [
                    echo("/plain"),
                    echo("/strict", params=[deny("evil", 2)]),
                    echo("/strict/inner", params=["modsecurity off"]),
                    echo("/off", params=["modsecurity off"]),
                    echo("/open", env={"modsecurity": "off"}),
                ]},
                {"name": "b.test", "params": ["modsecurity off"], "contexts": [
                    echo("/still-off"),
                    echo("/on", params=["modsecurity on", deny("evil", 3)]),
                ]},
            ]},
            # a second listener with rules of its own; its port is in the log
            {"listen": "127.0.0.1:0", "params": [deny("second", 4)], "vhosts": [
                {"name": "c.test", "contexts": [echo("/")]}]},
        ],
    }

    def status(self, host, path, port=None):
        if port is None:
            return self.host.get(path, headers={"Host": host})
        import http.client
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            return self.host.request("GET", path, headers={"Host": host}, conn=c)
        finally:
            c.close()

    def test_levels(self):
        cases = [
            # vhost a inherits the server's record; contexts add or switch off
            ("a.test", "/plain?q=attack", 403),
            ("a.test", "/plain?q=evil", 200),
            ("a.test", "/strict?q=evil", 403),
            ("a.test", "/strict?q=attack", 403),      # the server's rules merged in
            ("a.test", "/strict/sub?q=evil", 403),
            ("a.test", "/strict/inner?q=evil", 200),  # the longest prefix holds
            ("a.test", "/strictly?q=evil", 404),      # /strict is a whole segment
            ("a.test", "/%73trict?q=evil", 403),      # contexts match the decoded path
            ("a.test", "/off?q=attack", 200),
            ("a.test", "/open?q=attack", 200),        # environment bypass
            # vhost b is off, and so is what it does not switch on again
            ("b.test", "/still-off?q=attack", 200),
            ("b.test", "/on?q=evil", 403),
            ("b.test", "/on?q=attack", 403),
            ("B.Test:8080", "/still-off?q=attack", 200),  # Host: any case, port dropped
            # unknown names and aliases
            ("nowhere.test", "/plain?q=attack", 403),
            ("www.a.test", "/off?q=attack", 200),
            ("a.test", "/plain?q=second", 200),
        ]
        for host, path, want in cases:
            with self.subTest(host=host, path=path):
                r = self.status(host, path)
                self.assertStatus(r, want, "%s %s" % (host, path))
                if want == 200:
                    self.assertIn(("GET " + path).encode(), r.body)

    def test_second_listener(self):
        ports = [int(p) for p in re.findall(r"listening on 127\.0\.0\.1:(\d+) ", self.host.log())]
        self.assertEqual(len(ports), 2, self.host.log())
        self.assertEqual(ports[0], self.host.port)
        self.assertStatus(self.status("c.test", "/?q=second", ports[1]), 403)
        self.assertStatus(self.status("c.test", "/?q=attack", ports[1]), 403)
        r = self.status("a.test", "/?q=fine", ports[1])
        self.assertStatus(r, 200)
        self.assertEqual(r.header("X-Echo-Vhost"), "c.test")


if __name__ == "__main__":
    unittest.main()
