// The probe itself: what a watch records and fakes, and that nothing else
// is touched.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core.h"
#include "probe.h"

namespace {

// Each test sets faults on the object that probe.watch() returns, makes calls through the table
// that api() hands out, then compares the answers with what the watch recorded. The table is
// reached without a probe instance, so a call is tied to a watch only by the session handle or
// body buffer passed to it. Session calls land in the watch's trace, buffer calls in the lists of
// its reqBody or respBody. The order is host, probe, session, watch, so that scope exit ends the
// watch before the session it refers to.
const xoi_api_t &
api()
{
    return *qvprobe::Probe::api();
}

// Faults and the trace stay with the watched session; a session beside it
// gets the core's answers and leaves no record.
TEST(Probe, OnlyTheWatchedSessionIsTouched)
{
    hostcore::Host      h;
    qvprobe::Probe probe(h);
    hostcore::Session   a(h), b(h);
    // Only a is watched; b gets the same data and serves as the control for each fault set below.
    auto           w = probe.watch(a);
    for (hostcore::Session *s : { &a, &b }) {
        s->reqHeaders = { { "Host", "x.test" } };
        s->env["k"] = "value";
        s->reqBody.add("body");
    }
    // Two separate switches: this one fills w.trace with session calls, while reqBody.tracing
    // fills the ops of that one buffer.
    w.tracing = true;
    w.envLen = 99;
    w.dropModuleData = true;
    w.reqHeadersCount = 7;
    w.reqBody.reportedSize = 1;
    w.reqBody.nullAt.insert(0);
    w.reqBody.tracing = true;

    int  x = 0, len = 0;
    char buf[8] = { 0 };
    EXPECT_EQ(api().get_req_headers_count(b.handle()), 1);
    EXPECT_EQ(api().get_req_headers_count(a.handle()), 7);
    EXPECT_EQ(api().get_req_env(b.handle(), "k", 1, buf, sizeof(buf)), 5);
    // The call on b has already left "value" in buf. Without clearing it, the string check below
    // would pass even if the call on a copied nothing.
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(api().get_req_env(a.handle(), "k", 1, buf, sizeof(buf)), 99);
    EXPECT_STREQ(buf, "value") << "the value is copied all the same";
    EXPECT_EQ(api().set_module_data(b.handle(), nullptr, XOI_DATA_HTTP, &x), 0);
    EXPECT_EQ(api().set_module_data(a.handle(), nullptr, XOI_DATA_HTTP, &x), -1);
    EXPECT_TRUE(a.moduleData.empty());
    // The entry stored for b has a null module and points at the local x, so it is taken out
    // before b is destroyed.
    b.moduleData.clear();
    EXPECT_EQ(api().get_body_buf_size(&b.reqBody), 4);
    EXPECT_EQ(api().get_body_buf_size(&a.reqBody), 1);
    EXPECT_NE(api().acquire_body_buf_block(&b.reqBody, 0, &len), nullptr);
    EXPECT_EQ(api().acquire_body_buf_block(&a.reqBody, 0, &len), nullptr);
    const int points[] = { 9, 12 };
    api().enable_hook(a.handle(), nullptr, 1, points, 2);
    api().set_status_code(a.handle(), 302);

    // The trace keeps call order and includes set_module_data although that call was dropped. For
    // enable_hook it holds the level 1 and then the points 9 and 12, not their count. The buffer
    // calls on a are absent here.
    EXPECT_EQ(w.trace, (std::vector<std::string>{ "get_req_headers_count", "get_req_env",
                                                  "set_module_data", "enable_hook 1 9 12",
                                                  "set_status_code 302" }));
    // The size query on a is not among the ops even with tracing on; only the acquire is, with its
    // offset.
    EXPECT_EQ(w.reqBody.ops, std::vector<std::string>{ "acquire 0" });
    EXPECT_TRUE(w.respBody.acquired.empty());
    EXPECT_EQ(a.status, 302);
}

// acquire: null first, then the core's block, then the length written or
// not; a block counts as outstanding only when one was handed out.
TEST(Probe, AcquireFaultsAndOutstandingBlocks)
{
    struct Case {
        const char                                *name;
        std::function<void(qvprobe::BufferProbe &)> fault;
        int64_t                                    offset;
        const char                                *block;   // null: none
        int                                        len;     // -7: left unwritten
    };
    // The body is split into "abcd" at 0, "efgh" at 4 and "ij" at 8. Offset 5 therefore yields the
    // rest of its block, "fgh" with length 3, and offset 10 is the end, where there is no block.
    // Faults are keyed by the requested offset, so a length set for 0 leaves an acquire at 4
    // alone.
    const Case cases[] = {
        { "plain", [](qvprobe::BufferProbe &) {}, 4, "efgh", 4 },
        { "inside a block", [](qvprobe::BufferProbe &) {}, 5, "fgh", 3 },
        { "past the end", [](qvprobe::BufferProbe &) {}, 10, nullptr, -7 },
        { "null", [](qvprobe::BufferProbe &p) { p.nullAt.insert(4); }, 4, nullptr, -7 },
        { "null wins over a length",
          [](qvprobe::BufferProbe &p) { p.nullAt.insert(4); p.lengthAt[4] = 2; }, 4, nullptr,
          -7 },
        { "length", [](qvprobe::BufferProbe &p) { p.lengthAt[4] = 2; }, 4, "efgh", 2 },
        { "negative length", [](qvprobe::BufferProbe &p) { p.lengthAt[4] = -1; }, 4, "efgh",
          -1 },
        { "no length", [](qvprobe::BufferProbe &p) { p.noLengthAt.insert(4); }, 4, "efgh", -7 },
        { "length elsewhere", [](qvprobe::BufferProbe &p) { p.lengthAt[0] = 1; }, 4, "efgh",
          4 },
    };
    hostcore::Host      h;
    qvprobe::Probe probe(h);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new session and watch for each case keep one case's faults and records out of the
        // next.
        hostcore::Session s(h);
        auto         w = probe.watch(s);
        s.respBody.setSplit("abcdefghij", { 4, 4 });
        c.fault(w.respBody);
        // -7 is a marker that no case expects to be written, so it tells an untouched length from
        // a faked one such as -1.
        int         len = -7;
        const char *p = api().acquire_body_buf_block(&s.respBody, c.offset, &len);
        if (c.block == nullptr) {
            EXPECT_EQ(p, nullptr);
        } else {
            ASSERT_NE(p, nullptr);
            // The expected text sets how much is compared, because len may be faked: in the
            // "length" case len is 2, yet all of "efgh" must be there.
            EXPECT_EQ(std::string(p, strlen(c.block)), c.block);
        }
        EXPECT_EQ(len, c.len);
        // A refused acquire is still recorded as acquired; only outstanding depends on a block
        // being returned.
        EXPECT_EQ(w.respBody.acquired, std::vector<int64_t>{ c.offset });
        EXPECT_EQ(w.respBody.outstanding.size(), c.block != nullptr ? 1u : 0u);
    }
}

TEST(Probe, ReleaseHandsBackOneBlock)
{
    hostcore::Host      h;
    qvprobe::Probe probe(h);
    hostcore::Session   s(h);
    auto           w = probe.watch(s);
    s.reqBody.setSplit("abcdefghij", { 4, 4 });
    int len = 0;
    // Offset 4 is taken twice without a release, so outstanding holds 0, 4, 4.
    for (int64_t o : { 0, 4, 4 }) {
        ASSERT_NE(api().acquire_body_buf_block(&s.reqBody, o, &len), nullptr);
    }
    api().release_body_buf_block(&s.reqBody, 4);
    api().release_body_buf_block(&s.reqBody, 8);   // never acquired
    // One release of 4 removes one of the two entries, not both. The release of 8 matches nothing
    // and changes nothing here, but is still listed in released.
    EXPECT_EQ(w.reqBody.outstanding, (std::multiset<int64_t>{ 0, 4 }));
    EXPECT_EQ(w.reqBody.released, (std::vector<int64_t>{ 4, 8 }));
    EXPECT_TRUE(w.reqBody.ops.empty()) << "ops are kept only when tracing";
}

// A watch ends with its scope: the session, and a later one at the same
// address, go on unwatched and start clean.
TEST(Probe, WatchEndsWithItsScope)
{
    hostcore::Host h;
    qvprobe::Probe probe(h);
    // The second round repeats everything with a new session, so faults or records left from the
    // first would show in the empty checks or the final acquire.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        hostcore::Session s(h);
        s.reqBody.add("abcd");
        int len = 0;
        {
            auto w = probe.watch(s);
            EXPECT_TRUE(w.trace.empty());
            EXPECT_TRUE(w.reqBody.acquired.empty());
            w.tracing = true;
            w.reqBody.nullAt.insert(0);
            EXPECT_EQ(api().acquire_body_buf_block(&s.reqBody, 0, &len), nullptr);
            api().get_status_code(s.handle());
            EXPECT_EQ(w.trace, std::vector<std::string>{ "get_status_code" });
        }
        // The null fault at offset 0 went away with w, so the same call now gets the real block.
        EXPECT_NE(api().acquire_body_buf_block(&s.reqBody, 0, &len), nullptr);
    }
}

}  // namespace
