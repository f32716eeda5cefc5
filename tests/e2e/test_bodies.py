"""Request bodies and argument counts through the example configuration as
it ships (examples/crs.yaml): what the engine could not or did not parse,
what fails strict multipart parsing and what is past the argument limit is
refused with 400, a body past the engine's body limit with 403, wherever the
attack sits; clean bodies of the same kinds, large ones too, reach the echo
handler whole."""
import json
import unittest
from urllib.parse import quote

from test_crs import ExampleHost, SQLI

NOFILES_LIMIT = 65536         # SecRequestBodyNoFilesLimit of the example
BODY_LIMIT = 65536            # SecRequestBodyLimit, files included
# past those limits, and far below the host's body_limit of 1 MiB, which
# would answer 413 before the module saw the body
PAD = "a" * (NOFILES_LIMIT + 8192)
ARG_LIMIT = 255               # SecArgumentsLimit of the example
BOUNDARY = "qvb0undary"

FORM = "application/x-www-form-urlencoded"
JSON = "application/json"
XML = "application/xml"
MULTIPART = "multipart/form-data; boundary=" + BOUNDARY

# why the engine set REQBODY_ERROR, as its message has it
# the engine's own refusal of a body past SecRequestBodyLimit, as it arrives
REJECTED = "Request body limit is marked to reject the request"
BAD_JSON = "JSON parsing error"
NO_CLOSE = "Multipart: Final boundary missing"


def field(name, value, eol="\r\n"):
    return ('--%s%sContent-Disposition: form-data; name="%s"%s%s%s%s'
            % (BOUNDARY, eol, name, eol, eol, value, eol))


def upload(name, data):
    return ('--%s\r\nContent-Disposition: form-data; name="%s"; filename="%s.txt"\r\n'
            'Content-Type: text/plain\r\n\r\n%s\r\n' % (BOUNDARY, name, name, data))


CLOSE = "--%s--\r\n" % BOUNDARY


def args(n, prefix="a"):
    return "&".join("%s%d=%d" % (prefix, i, i) for i in range(n))


class BodyCase(ExampleHost):
    def post(self, ctype, body, path="/echo"):
        return self.host.request("POST", path, body=body.encode(),
                                 headers={"Host": "localhost", "Content-Type": ctype})


class Refused(BodyCase):
    def assertRefused(self, send, rule, why):
        """send() gets 400 from the module, and the engine's log lines for
        that request name the rule and hold `why`; with no rule, 403 from
        the engine's body limit."""
        mark = len(self.host.log())
        r = send()
        self.assertStatus(r, 400 if rule is not None else 403)
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        log = self.host.log()[mark:]
        self.assertIn(why, log)
        if rule is not None:
            self.assertIn('[id "%d"]' % rule, log)
            self.assertIn("Access denied with code 400", log)

    def test_unparsed_bodies_are_refused(self):
        attack = "id=" + quote(SQLI, safe="")
        pad_file = upload("pad", PAD[:BODY_LIMIT // 2])
        cases = [
            ("form, attack before the padding", FORM, attack + "&pad=" + PAD, REJECTED),
            ("form, attack after the padding", FORM, "pad=" + PAD + "&" + attack, REJECTED),
            ("form past the limit, no attack", FORM, "pad=" + PAD + "&name=alice", REJECTED),
            ("json, attack before the padding", JSON,
             json.dumps({"id": SQLI, "pad": PAD}), REJECTED),
            ("json, attack after the padding", JSON,
             json.dumps({"pad": PAD, "id": SQLI}), REJECTED),
            ("xml, attack before the padding", XML,
             "<r><id>%s</id><pad>%s</pad></r>" % (SQLI, PAD), REJECTED),
            ("xml, attack after the padding", XML,
             "<r><pad>%s</pad><id>%s</id></r>" % (PAD, SQLI), REJECTED),
            ("multipart upload past the limit", MULTIPART,
             field("id", SQLI) + upload("pad", PAD) + CLOSE, REJECTED),
            ("json after a byte-order mark", JSON, "\ufeff" + json.dumps({"id": SQLI}), BAD_JSON),
            # the padding is a file, which the argument size limit leaves out
            ("multipart without its closing delimiter, attack before the padding", MULTIPART,
             field("id", SQLI) + pad_file, NO_CLOSE),
            ("multipart without its closing delimiter, attack after the padding", MULTIPART,
             pad_file + field("id", SQLI), NO_CLOSE),
        ]
        for name, ctype, body, why in cases:
            with self.subTest(name):
                self.assertRefused(lambda: self.post(ctype, body),
                                   None if why == REJECTED else 200002, why)

    def test_strict_multipart_errors_are_refused(self):
        # each parses into the one clean field, which the rules would pass
        ok = field("name", "alice") + CLOSE
        cases = [
            ("data before the first delimiter", "preamble\r\n" + ok, "DB 1,"),
            ("data after the closing delimiter", ok + "epilogue", "DA 1,"),
            ("bare LF line ends", field("name", "alice", "\n") + CLOSE.replace("\r\n", "\n"),
             "LF 1,"),
            ("folded part header", ok.replace("form-data; name", "form-data;\r\n name"), "HF 1,"),
            ("single-quoted field name", ok.replace('"name"', "'name'"), "IQ 1,"),
        ]
        for name, body, flag in cases:
            with self.subTest(name):
                self.assertRefused(lambda: self.post(MULTIPART, body), 200003, flag)

    def test_requests_past_the_argument_limit_are_refused(self):
        over = ARG_LIMIT + 1
        half = ARG_LIMIT // 2
        cases = [
            ("query of 15,000 '&'", lambda: self.host.get("/echo?" + "&" * 15000,
                                                           headers={"Host": "localhost"}),
             200007, "large argument count"),
            ("query past the limit", lambda: self.host.get("/echo?" + args(over),
                                                           headers={"Host": "localhost"}),
             200007, "large argument count"),
            ("form past the limit", lambda: self.post(FORM, args(over)),
             200007, "large argument count"),
            # just under the size limit, so the engine parses it
            ("form of 65,000 '&'", lambda: self.post(FORM, "&" * 65000),
             200007, "large argument count"),
            ("query and form past the limit together",
             lambda: self.post(FORM, args(over - half, "b"), path="/echo?" + args(half)),
             200007, "large argument count"),
            ("multipart past the limit",
             lambda: self.post(MULTIPART, "".join(field("f%d" % i, "v") for i in range(over))
                               + CLOSE),
             200007, "large argument count"),
            # the engine's JSON parser stops at the limit with an error of its own
            ("json past the limit",
             lambda: self.post(JSON, json.dumps({"k%d" % i: i for i in range(over)})),
             200002, BAD_JSON),
        ]
        for name, send, rule, why in cases:
            with self.subTest(name):
                self.assertRefused(send, rule, why)


# apart from the refusals, for the memcheck run to leave out (see
# tests/valgrind/run-memcheck)
class Passed(BodyCase):
    def test_clean_bodies_pass(self):
        words = "the quick brown fox jumps over the lazy dog "
        large_form = "name=alice&comment=" + words.replace(" ", "+") * 1400
        json_body = json.dumps({"name": "alice",
                                 "items": [{"id": i, "note": words} for i in range(20)]})
        upload_body = field("name", "alice") + upload("report", words * 1400) + CLOSE
        below_limit = args(ARG_LIMIT // 2, "b")
        cases = [
            ("large form, just under the size limit", FORM, "/echo", large_form),
            ("json", JSON, "/echo", json_body),
            ("multipart upload just under the body limit", MULTIPART, "/echo", upload_body),
            ("query and form one under the argument limit", FORM,
             "/echo?" + args(ARG_LIMIT // 2 - 1), below_limit),
        ]
        self.assertLess(len(large_form), NOFILES_LIMIT)
        self.assertGreater(len(large_form), NOFILES_LIMIT - 8192)
        self.assertLess(len(upload_body), BODY_LIMIT)
        self.assertGreater(len(upload_body), BODY_LIMIT - 8192)
        for name, ctype, path, body in cases:
            with self.subTest(name):
                r = self.post(ctype, body, path=path)
                self.assertStatus(r, 200, name)
                # the echo handler got the whole body
                self.assertTrue(r.body.endswith(body.encode()), name)


if __name__ == "__main__":
    unittest.main()
