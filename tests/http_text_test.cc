// xoi-host's HTTP text functions, called directly: the refusals that keep
// a request away from the hook points, and the path that names a file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "text.h"

namespace {

using hosthttp::announcedLength;
using hosthttp::Fields;
using hosthttp::headerSafe;
using hosthttp::invalidRequest;
using hosthttp::normalisePath;
using hosthttp::splitTarget;
using hosthttp::unplainFraming;

// A missing `want` means the path is refused. Refusals cover a ".." segment even where it would
// stay under the root, an escape that is cut short or not hex, a decoded NUL, and a path without a
// leading slash. A final "." segment goes but its slash stays, so "/a/." gives "/a/".
TEST(HttpText, NormalisePath)
{
    struct Case { const char *raw; std::optional<std::string> want; };
    const Case cases[] = {
        { "/", "/" },
        { "/a/./b", "/a/b" },
        { "//a//b", "/a/b" },
        { "/a/", "/a/" },
        { "/a/.", "/a/" },
        { "/.", "/" },
        { "/a%20b", "/a b" },
        { "/a/../b", std::nullopt },            // leaves no root behind, but names ".."
        { "/%2e%2e/etc/passwd", std::nullopt },  // ".." spelt in escapes
        { "/a%00b", std::nullopt },
        { "/a%2", std::nullopt },
        { "/a%zz", std::nullopt },
        { "a", std::nullopt },
        { "", std::nullopt },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw);
        // The sentinel checks that a refusal leaves the output alone: with no wanted path,
        // `value_or` expects the same "untouched" back.
        std::string out = "untouched";
        bool ok = normalisePath(c.raw, &out);
        EXPECT_EQ(ok, c.want.has_value());
        EXPECT_EQ(out, c.want.value_or("untouched"));
    }
}

// Only plain decimal digits count; a sign, a space, a hex prefix or trailing text gives -1. The
// largest accepted row is 8 below the int64_t maximum, and the twenty-digit row does not fit the
// type, so it must give -1 and not a wrapped number.
TEST(HttpText, AnnouncedLength)
{
    const std::pair<const char *, int64_t> cases[] = {
        { "0", 0 }, { "12", 12 }, { "9223372036854775799", 9223372036854775799 },
        { "", -1 }, { "-1", -1 }, { "+1", -1 }, { " 1", -1 }, { "1 ", -1 }, { "1a", -1 },
        { "0x10", -1 }, { "99999999999999999999", -1 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(announcedLength(c.first), c.second) << c.first;
    }
    // A null text gives the same -1 as a malformed one, so the result alone cannot tell the two
    // apart.
    EXPECT_EQ(announcedLength(nullptr), -1);
}

TEST(HttpText, HeaderSafe)
{
    // The fields are std::string so that a value can hold a NUL. The row with "a\0b" passes the
    // length 3 explicitly; without it the string would end at "a" and the row would test a
    // harmless value.
    struct Case { std::string name, value; bool safe; };
    const Case cases[] = {
        { "X-A", "v", true },
        { "X-A", "", true },
        { "X-A", "a\r\nSet-Cookie: x", false },
        { "X-A", "a\nb", false },
        { "X-A", std::string("a\0b", 3), false },
        { "", "v", false },
        { "X A", "v", false },
        { "X:A", "v", false },
        { "X\x7f", "v", false },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(headerSafe(c.name, c.value), c.safe) << c.name;
    }
}

// A null `why` means the framing is plain. Field names match in any case, and equal Content-Length
// values may repeat while 5 and 6 together are refused. Several Transfer-Encoding fields read as
// one list in order: "chunked" followed by "gzip" ends in gzip and is refused like "chunked,
// gzip".
TEST(HttpText, UnplainFraming)
{
    struct Case { int minor; Fields hs; const char *why; int status; };
    const Case cases[] = {
        { 1, {}, nullptr, 400 },
        { 1, { { "Content-Length", "5" } }, nullptr, 400 },
        { 1, { { "Content-Length", "5" }, { "content-length", "5" } }, nullptr, 400 },
        { 1, { { "Content-Length", "5" }, { "Content-Length", "6" } }, "ambiguous body length", 400 },
        { 1, { { "Transfer-Encoding", "chunked" } }, nullptr, 400 },
        { 1, { { "Transfer-Encoding", " Chunked " } }, nullptr, 400 },
        { 1, { { "Content-Length", "5" }, { "Transfer-Encoding", "chunked" } },
          "ambiguous body length", 400 },
        // the end of the body would be the client's close, or where a peer
        // that skips the unknown coding thinks it is
        { 1, { { "Transfer-Encoding", "gzip" } }, "Transfer-Encoding not ending in chunked", 400 },
        { 1, { { "Transfer-Encoding", "chunked, gzip" } },
          "Transfer-Encoding not ending in chunked", 400 },
        { 1, { { "Transfer-Encoding", "chunked" }, { "Transfer-Encoding", "gzip" } },
          "Transfer-Encoding not ending in chunked", 400 },
        { 1, { { "Transfer-Encoding", "" } }, "Transfer-Encoding not ending in chunked", 400 },
        { 1, { { "Transfer-Encoding", "chunked, chunked" } }, "chunked applied twice", 400 },
        { 0, { { "Transfer-Encoding", "chunked" } }, "Transfer-Encoding in HTTP/1.0", 400 },
        // framed plainly, but a coding this server cannot undo
        { 1, { { "Transfer-Encoding", "gzip, chunked" } }, "unknown transfer coding", 501 },
    };
    for (const Case &c : cases) {
        // `back()` on an empty vector is undefined, so the row without fields gets a label of its
        // own.
        SCOPED_TRACE(c.hs.empty() ? std::string("none") : c.hs.back().second);
        int status = 0;
        const char *why = unplainFraming(c.minor, c.hs, &status);
        // Comparing the bare pointers would compare addresses, and a std::string cannot be built
        // from null, so null is first turned into the word "plain".
        EXPECT_EQ(why == nullptr ? std::string("plain") : std::string(why),
                  c.why == nullptr ? std::string("plain") : std::string(c.why));
        // The status is checked only for a refusal; the 400 in the plain rows is filler.
        if (c.why != nullptr) {
            EXPECT_EQ(status, c.status);
        }
    }
}

// Each refused row has a single defect, so the table does not settle which check comes first when
// a request has several.
TEST(HttpText, InvalidRequest)
{
    struct Case {
        int major, minor;
        const char *target;
        Fields hs;
        const char *why;      // null: valid
        // The default lets most rows leave the method out. It matters for "*", which is valid with
        // OPTIONS and refused with GET.
        const char *method = "GET";
    };
    const Case cases[] = {
        { 1, 1, "/", { { "Host", "a" } }, nullptr },
        { 1, 0, "/", {}, nullptr },                                  // HTTP/1.0 needs no Host
        { 1, 1, "/a%23b", { { "Host", "a" } }, nullptr },            // an escaped '#' is data
        { 0, 9, "/", { { "Host", "a" } }, "refused version" },
        { 1, 2, "/", { { "Host", "a" } }, "refused version" },
        { 2, 0, "/", { { "Host", "a" } }, "refused version" },
        { 1, 1, "/echo#<script>", { { "Host", "a" } }, "refused fragment" },
        { 1, 0, "/#", {}, "refused fragment" },
        { 1, 1, "/", {}, "refused Host" },
        { 1, 1, "/", { { "Host", "" } }, "refused Host" },
        { 1, 1, "/", { { "Host", "a" }, { "host", "b" } }, "refused Host" },
        { 1, 1, "/", { { "Host", " \t" } }, "refused Host" },
        { 1, 1, "http://a/x", { { "Host", "a" } }, nullptr },         // absolute form
        { 1, 1, "*", { { "Host", "a" } }, nullptr, "OPTIONS" },
        { 1, 1, "*", { { "Host", "a" } }, "refused target form" },
        { 1, 1, "a.test:443", { { "Host", "a" } }, "refused target form", "CONNECT" },
        { 1, 1, "a.test:443", { { "Host", "a" } }, "refused target form" },
        { 1, 1, "echo", { { "Host", "a" } }, "refused target form" },
        { 1, 1, "http:/x", { { "Host", "a" } }, "refused target form" },
    };
    for (const Case &c : cases) {
        // The label leaves out the method, so the OPTIONS and GET rows for "*" print the same
        // trace.
        SCOPED_TRACE(std::string(c.target) + " HTTP/" + std::to_string(c.major) + "."
                     + std::to_string(c.minor));
        const char *why = invalidRequest(c.major, c.minor, c.hs, c.method, c.target);
        EXPECT_EQ(why == nullptr ? std::string("valid") : std::string(why),
                  c.why == nullptr ? std::string("valid") : std::string(c.why));
    }
}

TEST(HttpText, SplitTarget)
{
    struct Case { const char *target; const char *path; const char *query; };   // query null: none
    const Case cases[] = {
        { "/a/b?x=1", "/a/b", "x=1" },
        { "/a?", "/a", "" },
        { "/a", "/a", nullptr },
        { "http://h.test/a?q", "/a", "q" },
        { "http://h.test", "/", nullptr },
        { "http://h.test?q=1", "/", "q=1" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        hosthttp::Target t;
        // A failed split ends the whole test here, because the checks below would read a target
        // that was never filled.
        ASSERT_TRUE(splitTarget(c.target, &t));
        EXPECT_EQ(t.path, c.path);
        // "/a?" and "/a" both leave `query` empty, so only `hasQuery` separates an empty query
        // from none.
        EXPECT_EQ(t.hasQuery, c.query != nullptr);
        EXPECT_EQ(t.query, c.query != nullptr ? c.query : "");
    }
    hosthttp::Target t;
    EXPECT_FALSE(splitTarget("a.test:443", &t));
    EXPECT_FALSE(splitTarget("", &t));
}

// The extension matches in any case, and a name without one falls back to
// application/octet-stream.
TEST(HttpText, ContentType)
{
    EXPECT_STREQ(hosthttp::contentType("/www/index.HTML"), "text/html; charset=utf-8");
    EXPECT_STREQ(hosthttp::contentType("/www/a.json"), "application/json");
    EXPECT_STREQ(hosthttp::contentType("/www/README"), "application/octet-stream");
    // The only dot here belongs to a directory, and the file still gets the fallback type.
    EXPECT_STREQ(hosthttp::contentType("/www.d/README"), "application/octet-stream");
}

}  // namespace
