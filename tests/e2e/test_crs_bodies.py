"""Body types and shapes that the Core Rule Set cannot inspect, or that cost
its rules seconds, through the example configuration as it ships
(examples/crs.yaml): each is refused or denied, quickly and with the rule
that did it in the log; clean bodies of the same kinds reach the echo
handler.  The time bound only catches a worker held for seconds; the figures
are bench/crsworst's."""
import glob
import itertools
import json
import os
import re
import string
import time
import unittest

from hostrun import SOURCE_DIR
from test_crs import ExampleHost, SQLI

BOUNDARY = "qvb0undary"
JSON_DEPTH_LIMIT = 32           # SecRequestBodyJsonDepthLimit of the example
ARG_LIMIT = 255                 # SecArgumentsLimit of the example
# seconds: far above any answer here, far below a hang (more under valgrind)
HELD = 20.0 * float(os.environ.get("QV_TIME_SCALE", "1"))

FORM = "application/x-www-form-urlencoded"
JSON = "application/json"
XML = "application/xml"
MULTIPART = "multipart/form-data; boundary=" + BOUNDARY
RELATED = "multipart/related; boundary=" + BOUNDARY


def field(name, value):
    return ('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
            % (BOUNDARY, name, value))


CLOSE = "--%s--\r\n" % BOUNDARY


def nested(depth, leaves):
    return "[" * depth + ",".join(["1"] * leaves) + "]" * depth


def entities(size, uses):
    return ('<?xml version="1.0"?><!DOCTYPE r [<!ENTITY e "%s">]><r>%s</r>'
            % ("x" * size, "&e;" * uses))


def alike(n, length):
    """n distinct names of one length whose letters add up alike, differing
    only in their last four: the engine hashes an argument's name by that
    sum, so each one it files is compared whole with all before it."""
    out = []
    for tail in itertools.product(string.ascii_lowercase, repeat=3):
        last = 4 * ord("m") - sum(map(ord, tail))
        if ord("a") <= last <= ord("z"):
            out.append("x" * (length - 4) + "".join(tail) + chr(last))
    return out[:n]


DOCTYPE = '<!DOCTYPE r [<!ENTITY e "%s">]><r>&e;&e;&e;</r>' % ("x" * 5000)


class CrsBodies(ExampleHost):
    def get(self, path, headers=None):
        t0 = time.monotonic()
        r = self.host.get(path, headers=dict(headers or {}, Host="localhost"))
        self.assertLess(time.monotonic() - t0, HELD, "the request held a worker")
        return r

    def post(self, ctype, body, path="/echo"):
        headers = {"Host": "localhost"}
        if ctype is not None:
            headers["Content-Type"] = ctype
        if isinstance(body, str):
            body = body.encode()
        t0 = time.monotonic()
        r = self.host.request("POST", path, body=body, headers=headers)
        self.assertLess(time.monotonic() - t0, HELD, "the request held a worker")
        return r

    def test_refused_before_the_rule_set(self):
        """Each gets its status from the rule named, which comes before the
        rule set's own rules."""
        cases = [
            ("json 9,999 arrays deep", JSON, nested(9999, 100), 400, 200002,
             "Parsing depth limit exceeded"),
            ("json one past the depth limit", JSON, nested(JSON_DEPTH_LIMIT + 1, 1), 400, 200002,
             "Parsing depth limit exceeded"),
            ("json objects past the depth limit", JSON,
             '{"a":' * (JSON_DEPTH_LIMIT + 1) + "1" + "}" * (JSON_DEPTH_LIMIT + 1), 400, 200002,
             "Parsing depth limit exceeded"),
            # every leaf's name repeats the key: 1 MB of names from 5 KB
            ("json long key over many leaves", JSON,
             json.dumps({"k" * 4096: list(range(ARG_LIMIT - 5))}), 400, 200008,
             "Arguments too long"),
            # the engine stops filing arguments at the limit, so its cost for
            # names that hash alike stops there too
            ("form of names hashed alike", FORM,
             "&".join(n + "=1" for n in alike(999, 62)), 400, 200007, "large argument count"),
            ("xml entity expansion", XML, entities(5000, 2000), 400, 200005,
             "declares a document type"),
            ("xml external entity", XML,
             '<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
             '<r>&x;</r>', 400, 200005, "declares a document type"),
            ("xml document type in utf-16", XML,
             ('\ufeff<?xml version="1.0" encoding="UTF-16"?>' + DOCTYPE).encode("utf-16-le"),
             415, 200006, "ASCII-compatible"),
            ("xml document type in utf-16 without a byte-order mark", XML,
             ('<?xml version="1.0" encoding="UTF-16"?>' + DOCTYPE).encode("utf-16-be"),
             415, 200006, "ASCII-compatible"),
            ("xml document type in utf-7", XML,
             '<?xml version="1.0" encoding="UTF-7"?>' + DOCTYPE.replace("<!", "+ADwAIQ-"),
             415, 200006, "ASCII-compatible"),
            ("xml in ebcdic", XML,
             ('<?xml version="1.0" encoding="IBM037"?>' + DOCTYPE).encode("cp037"),
             415, 200006, "ASCII-compatible"),
            ("xml of 1,001 attributes", XML,
             "<r>%s</r>" % "".join('<i a="%d"/>' % i for i in range(1001)), 400, 200009,
             "too many attributes"),
            ("multipart/related attack", RELATED, field("id", SQLI) + CLOSE, 415, 200004,
             "not parsed by the engine"),
            ("form attack without a content type", None, "id=" + SQLI, 415, 200010,
             "without a content type"),
            ("json attack without a content type", None, json.dumps({"id": SQLI}), 415, 200010,
             "without a content type"),
            ("attack under an empty content type", "", "id=" + SQLI, 415, 200010,
             "without a content type"),
        ]
        for name, ctype, body, status, rule, why in cases:
            with self.subTest(name):
                mark = len(self.host.log())
                r = self.post(ctype, body)
                self.assertStatus(r, status, name)
                log = self.host.log()[mark:]
                self.assertIn('[id "%d"]' % rule, log)
                self.assertIn(why, log)
                self.assertIn("Access denied with code %d" % status, log)
                # refused before the rule set scored anything
                self.assertNotIn('[id "949110"]', log)

    def test_request_heads_refused_before_the_rule_set(self):
        """Within the host's header limit, refused before the rule set
        reads every name; a head of ordinary counts passes."""
        cases = [
            ("query of names hashed alike", "/echo?" + "&".join(
                n + "=1" for n in alike(999, 12)), {}, 400, 200007, "large argument count"),
            ("2,000 cookies", "/echo",
             {"Cookie": "; ".join(n + "=1" for n in alike(2000, 4))}, 400, 200011,
             "Too many cookies: 2000"),
            ("256 cookies", "/echo",
             {"Cookie": "; ".join("c%d=1" % i for i in range(256))}, 400, 200011,
             "Too many cookies: 256"),
            ("255 cookies and 254 query arguments",
             "/echo?" + "&".join("a%d=1" % i for i in range(ARG_LIMIT - 1)),
             {"Cookie": "; ".join("c%d=1" % i for i in range(255))}, 200, None, None),
        ]
        for name, path, headers, status, rule, why in cases:
            with self.subTest(name):
                mark = len(self.host.log())
                r = self.get(path, headers)
                self.assertStatus(r, status, name)
                log = self.host.log()[mark:]
                if rule is None:
                    self.assertNotIn("Access denied", log)
                    continue
                self.assertIn('[id "%d"]' % rule, log)
                self.assertIn(why, log)
                self.assertNotIn('[id "949110"]', log)

    def test_attacks_in_body_types_the_rule_set_allows(self):
        """Parsed, and the attack rules see what the application would."""
        cases = [
            ("cloudevents+json", "application/cloudevents+json",
             json.dumps({"specversion": "1.0", "data": {"id": SQLI}})),
            ("cloudevents-batch+json", "application/cloudevents-batch+json; charset=utf-8",
             json.dumps([{"specversion": "1.0", "data": {"id": SQLI}}])),
            ("xml attribute", XML, '<r><i id="%s"/></r>' % SQLI),
            ("xml attribute, xss", "text/xml",
             '<r><i note="&lt;script&gt;alert(document.cookie)&lt;/script&gt;"/></r>'),
        ]
        for name, ctype, body in cases:
            with self.subTest(name):
                mark = len(self.host.log())
                r = self.post(ctype, body)
                self.assertStatus(r, 403, name)
                self.assertIn('[id "949110"]', self.host.log()[mark:])

    def test_body_past_the_engine_limit_refused_as_it_arrives(self):
        """File parts count against no argument limit: a multipart body of
        many parts named alike is refused by the body limit before the
        engine files a part."""
        fpart = ('--%s\r\nContent-Disposition: form-data; name="%%s"; filename="f"\r\n'
                 'Content-Type: text/plain\r\n\r\nx\r\n' % BOUNDARY)
        body = "".join(fpart % n for n in alike(1000, 30)) + CLOSE
        self.assertGreater(len(body), 65536)
        mark = len(self.host.log())
        r = self.post(MULTIPART, body)
        self.assertStatus(r, 403, "multipart past the body limit")
        log = self.host.log()[mark:]
        self.assertIn("Request body limit is marked to reject the request", log)
        self.assertNotIn('[id "949110"]', log)

    def test_clean_bodies_pass(self):
        words = "the quick brown fox jumps over the lazy dog "
        cases = [
            ("json of ordinary depth", JSON,
             json.dumps({"order": {"id": 42, "lines": [{"sku": "A-1", "qty": [1, [2, [3]]]}]}})),
            ("json at the depth limit", JSON, nested(JSON_DEPTH_LIMIT, 20)),
            ("cloudevents+json", "application/cloudevents+json",
             json.dumps({"specversion": "1.0", "type": "com.example.order", "source": "/shop",
                         "id": "A-1", "data": {"note": words}})),
            ("xml with attributes", XML,
             '<?xml version="1.0" encoding="UTF-8"?><order id="42" currency="EUR">'
             '<item sku="A-1" qty="2">Tea</item><note lang="en">%s</note></order>' % words),
            ("xml in iso-8859-1", "text/xml",
             '<?xml version="1.0" encoding="ISO-8859-1"?><r a="caf\xe9">caf\xe9</r>'
             .encode("latin-1")),
            ("multipart upload", MULTIPART,
             field("name", "alice") + '--%s\r\nContent-Disposition: form-data; name="f"; '
             'filename="a.txt"\r\nContent-Type: text/plain\r\n\r\n%s\r\n' % (BOUNDARY, words * 1000)
             + CLOSE),
            ("form with a long text field", FORM,
             "name=alice&text=" + words.replace(" ", "+") * 1400),
            ("form of 200 fields", FORM,
             "&".join("field%d=%s" % (i, words.replace(" ", "+")) for i in range(200))),
            # 240 leaves, 17 KB: an API's list of records
            ("json list of records", JSON,
             json.dumps({"items": [{"id": i, "sku": "A-%d" % i, "note": words * 4}
                                   for i in range(80)]})),
        ]
        for name, ctype, body in cases:
            with self.subTest(name):
                r = self.post(ctype, body)
                self.assertStatus(r, 200, name)
                raw = body if isinstance(body, bytes) else body.encode()
                self.assertTrue(r.body.endswith(raw), name)
        # a request without a body needs no content type
        self.assertStatus(self.host.get("/echo?name=alice", headers={"Host": "localhost"}), 200)


class XmlAttributeTargets(unittest.TestCase):
    """examples/crs-xml-attributes.conf names every rule of the installed rule
    set that reads XML:/* and not XML://@*, and no other: a rule set update
    that adds or renames one shows here."""

    def test_list_matches_the_rule_set(self):
        want = set()
        for f in glob.glob("/usr/share/modsecurity-crs/rules/*.conf"):
            with open(f) as fh:
                text = fh.read().replace("\\\n", " ")
            for m in re.finditer(r'^\s*SecRule\s+(\S+)\s+"(?:[^"\\]|\\.)*"\s+"((?:[^"\\]|\\.)*)"',
                                 text, re.M):
                targets = m.group(1).split("|")
                rule_id = re.search(r"\bid:(\d+)", m.group(2))
                if rule_id and "XML:/*" in targets and "XML://@*" not in targets:
                    want.add(rule_id.group(1))
        with open(os.path.join(SOURCE_DIR, "examples", "crs-xml-attributes.conf")) as fh:
            have = re.findall(r'^SecRuleUpdateTargetById (\d+) "XML://@\*"$', fh.read(), re.M)
        self.assertEqual(len(have), len(set(have)), "an id twice")
        self.assertGreater(len(want), 100)
        self.assertEqual(set(have), want)


if __name__ == "__main__":
    unittest.main()
