// xoi-host's HTTP text functions, called directly: the refusals that keep
// a request away from the hook points, and the path that names a file.
#include <sys/queue.h>

#include <gtest/gtest.h>

#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "text.h"

namespace {

using hosthttp::announcedLength;
using hosthttp::framingIsPlain;
using hosthttp::headerSafe;
using hosthttp::invalidRequest;
using hosthttp::normalisePath;

// A header list as libevent's parser hands it over.
class Headers {
public:
    // The queue head must be initialised before the first add, since evhttp_add_header links onto
    // its tail. libevent copies both strings, and repeated names stay separate entries in the
    // given order.
    explicit Headers(const std::vector<std::pair<const char *, const char *>> &hs) {
        TAILQ_INIT(&q_);
        for (const auto &h : hs) evhttp_add_header(&q_, h.first, h.second);
    }
    // Frees the copied entries; the head itself is a member and goes with the object.
    ~Headers() { evhttp_clear_headers(&q_); }
    // The pointer is into this object, so it is valid only while the object lives.
    const struct evkeyvalq *get() const { return &q_; }

private:
    struct evkeyvalq q_;
};

// Escapes are decoded before the segments are judged, which is why %2e%2e is refused like a plain
// double dot. Empty and single-dot segments vanish, but a final one leaves a slash: /a/. becomes
// /a/. A bad or cut escape, a decoded zero byte and a missing leading slash are refused.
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
        // A marker that shows whether a refusal wrote to the output: it must still be there after
        // each false result.
        std::string out = "untouched";
        bool ok = normalisePath(c.raw, &out);
        EXPECT_EQ(ok, c.want.has_value());
        EXPECT_EQ(out, c.want.value_or("untouched"));
    }
}

// Accepts digits and nothing else, without signs, blanks or a hex prefix. The large accepted value
// is 8 below the 64-bit maximum; twenty nines do not fit and give -1 rather than a clamped number.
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
    // A null pointer gives the same -1 as malformed text, so the result alone cannot tell the two
    // apart.
    EXPECT_EQ(announcedLength(nullptr), -1);
}

// An empty value is allowed, an empty name is not. CR, LF or a zero byte in the value, and a
// blank, colon or DEL in the name, make the pair unfit to write.
TEST(HttpText, HeaderSafe)
{
    // The fields are std::string, built with an explicit length for the zero-byte case; a plain
    // literal would end after the first letter.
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

// The body must have one clear end. Repeated Content-Length headers pass when they agree, whatever
// the case of the name; 5 beside 6 does not, nor does a length together with Transfer-Encoding,
// since two readers could then end the body at different places.
TEST(HttpText, FramingIsPlain)
{
    struct Case { std::vector<std::pair<const char *, const char *>> hs; bool plain; };
    const Case cases[] = {
        { {}, true },
        { { { "Content-Length", "5" } }, true },
        { { { "Content-Length", "5" }, { "content-length", "5" } }, true },
        { { { "Content-Length", "5" }, { "Content-Length", "6" } }, false },
        { { { "Transfer-Encoding", "chunked" } }, true },
        { { { "Content-Length", "5" }, { "Transfer-Encoding", "chunked" } }, false },
    };
    for (const Case &c : cases) {
        Headers h(c.hs);
        EXPECT_EQ(framingIsPlain(h.get()), c.plain) << c.hs.size() << " headers";
    }
}

TEST(HttpText, InvalidRequest)
{
    // Each refused row has a single fault, so the table does not depend on the order of the
    // checks.
    struct Case {
        int major, minor;
        const char *target;
        std::vector<std::pair<const char *, const char *>> hs;
        const char *why;      // null: valid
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
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.target) + " HTTP/" + std::to_string(c.major) + "."
                     + std::to_string(c.minor));
        Headers h(c.hs);
        // The target is passed undecoded, so only a literal '#' counts as a fragment and %23
        // passes.
        const char *why = invalidRequest(c.major, c.minor, h.get(), c.target);
        // Null is turned into the word valid first, because a std::string cannot be built from a
        // null pointer; this also compares the reasons by text and not by address.
        EXPECT_EQ(why == nullptr ? std::string("valid") : std::string(why),
                  c.why == nullptr ? std::string("valid") : std::string(c.why));
    }
}

TEST(HttpText, ContentType)
{
    // The extension is matched without regard to case.
    EXPECT_STREQ(hosthttp::contentType("/www/index.HTML"), "text/html; charset=utf-8");
    EXPECT_STREQ(hosthttp::contentType("/www/a.json"), "application/json");
    EXPECT_STREQ(hosthttp::contentType("/www/README"), "application/octet-stream");
    EXPECT_STREQ(hosthttp::contentType("/www.d/README"), "application/octet-stream");
}

}  // namespace
