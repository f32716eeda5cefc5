"""The remote-rules key never leaves the process in writing: on every path
that does not reach a rules server (an http:// URL refused, a download that
fails, a value of the wrong word count, a value too long for the host), at
every configuration level, nothing the host or the module wrote (the log
file at debug, standard output, standard error) holds the key or a piece of
it.  The path that reaches a server is covered by the unit tests: no rules
server is reachable here."""
import os
import secrets
import socket
import subprocess
import unittest

from hostrun import XoiHost, XOI_HOST, module_entry


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def place(level, param):
    """A configuration with `param` at one level; the others inherit."""
    server = {"threads": 1, "modules": [module_entry()], "params": ["modsecurity on"]}
    vhost = {"name": "secret.test", "contexts": [{"path": "/echo", "handler": "echo"}]}
    if level == "server":
        server["params"].append(param)
    elif level == "vhost":
        vhost["params"] = [param]
    else:
        vhost["contexts"][0]["params"] = [param]
    return {"server": server, "listeners": [{"listen": "127.0.0.1:0", "vhosts": [vhost]}]}


class RemoteRulesKey(unittest.TestCase):
    def written(self, config):
        """Runs the host with `config` (serving one request if it starts) and
        returns (exit status, everything it wrote)."""
        h = XoiHost(config, log_level="debug")
        try:
            try:
                h.start()
                h.get("/echo?x=1", headers={"Host": "secret.test"})
                rc = h.stop()
            except AssertionError as e:        # it did not start: what it said is in e
                rc, said = h.proc.returncode, str(e)
            else:
                said = ""
            out = h.proc.stdout.read().decode(errors="replace")
            err = h.stderr_text()
            return rc, "\n".join((said, out, err, h.log()))
        finally:
            h.close()

    def assertNoKey(self, key, text, name):
        for piece in (key, key[:12], key[-12:]):
            self.assertNotIn(piece, text, "%s: key fragment %r written:\n%s" % (name, piece, text))

    def test_the_key_is_written_nowhere(self):
        port = closed_port()
        cases = [
            # (name, value with {k} for the key, a line showing the path was taken)
            ("refused: http://", "{k} http://127.0.0.1:%d/rules" % port,
             "refused: remote rules need an https:// URL"),
            ("refused: no scheme", "{k} 127.0.0.1:%d/rules" % port, "refused"),
            ("download failed", "{k} https://127.0.0.1:%d/rules" % port,
             "setSecRule(type 3) https://127.0.0.1:%d/rules failed" % port),
            ("one word", "{k}", "parameter count: 1"),
            ("three words", "{k} https://127.0.0.1:%d/rules extra" % port, "parameter count: 3"),
            ("key and URL on lines of their own", "\n  {k}\n\thttps://127.0.0.1:%d/r\n" % port,
             "setSecRule(type 3) https://127.0.0.1:%d/r failed" % port),
            ("key after blanks, bad URL", "   {k}   http://x.test/r", "refused"),
        ]
        for level in ("server", "vhost", "context"):
            for name, value, trace in cases:
                with self.subTest(level=level, case=name):
                    key = "qvk" + secrets.token_hex(16)
                    param = {"modsecurity_rules_remote": value.format(k=key)}
                    rc, text = self.written(place(level, param))
                    self.assertIn(trace, text, name)      # the path was taken
                    self.assertNoKey(key, text, "%s at %s level (exit %s)" % (name, level, rc))

    def test_a_value_too_long_for_the_host(self):
        key = "qvk" + secrets.token_hex(16)
        value = key + " https://127.0.0.1:1/" + "a" * 70000
        rc, text = self.written(place("server", {"modsecurity_rules_remote": value}))
        self.assertEqual(rc, 2, text[-2000:])
        self.assertIn("modsecurity_rules_remote", text)
        self.assertNoKey(key, text, "too long")

    def test_the_line_form_of_the_parameter(self):
        key = "qvk" + secrets.token_hex(16)
        rc, text = self.written(place(
            "server", "modsecurity_rules_remote %s https://127.0.0.1:%d/r" % (key, closed_port())))
        self.assertIn("failed", text)
        self.assertNoKey(key, text, "line form")


if __name__ == "__main__":
    unittest.main()
