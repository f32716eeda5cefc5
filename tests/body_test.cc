// Request body, response header and response body, with the real engine.
#include <algorithm>
#include <functional>

#include "fixture.h"

namespace qvtest {
namespace {

// Drives the request body, response header and response body hooks against the real engine. Most
// tests write rules with on(), take a session from mapped(), load a body or headers into it, run
// one hook point and compare the result, the status, the log and the buffer calls. The rules are
// chosen so that the final status tells what the engine was given.
class BodyTest : public ModuleTest {
protected:
    // A session watched for as long as it lives: the watch, a member,
    // ends before the session does.
    struct Watched : hostcore::Session {
        // The base Session is built before the member w, so the watch is handed a session whose
        // base part already exists.
        Watched(hostcore::Host &h, hostcore::ConfigNode *n) : hostcore::Session(h, n), w(*this) {}
        qvprobe::Watch w;
    };

    // A session that has been through the URI map and had its hooks switched
    // on; traced from then on.
    std::unique_ptr<Watched> mapped(const std::string &target = "/form",
                                    const std::string &method = "POST") {
        // The watch is attached from the start, but the three tracing flags go on only after the
        // URI map has run. The exact op lists in the tests therefore begin with the hook under
        // test.
        auto s = std::make_unique<Watched>(host, &root);
        fillRequest(*s, target, method);
        // This has to be EXPECT and not ASSERT: the ASSERT macros return without a value, which
        // does not compile in a function that returns a pointer.
        EXPECT_EQ(host.runPoint(*s, XOI_HKPT_URI_MAP), XOI_OK);
        // Drops what the URI map pass logged. Tests that compare the log line by line rely on
        // this.
        host.log.clear();
        s->w.tracing = true;
        s->w.reqBody.tracing = true;
        s->w.respBody.tracing = true;
        return s;
    }
    // Lines that mention a hook, in order, with the module prefix cut.
    std::vector<std::string> hookLines(const std::string &hook) const {
        std::vector<std::string> out;
        for (const auto &l : host.log.lines()) {
            if (l.text.find(hook) != std::string::npos) out.push_back(l.text);
        }
        return out;
    }
    // Sets the switch by hand for a session that skips the URI map. Sessions from mapped() do not
    // need it.
    void switchOn(hostcore::Session &s, int point) { s.hookSwitch[{ mod, point }] = true; }
};

std::string
pattern(size_t n)
{
    // Lower-case letters only, so the filler can never contain the upper-case MARKER that a rule
    // looks for.
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>('a' + i % 26);
    return s;
}

// A session whose hook is on but that has no module data: a warning, and
// nothing of the request reaches the engine.
TEST_F(BodyTest, HooksWithoutModuleData)
{
    struct Case { int point; const char *line; const char *notCalled; };
    const Case cases[] = {
        { XOI_HKPT_RCVD_REQ_BODY, "[Module:quorvane] reqBodyHook get module data is NULL.",
          "get_req_body_buf" },
        { XOI_HKPT_RCVD_RESP_HEADER, "[Module:quorvane] respHeaderHook get module data is NULL.",
          "get_req_env" },
        { XOI_HKPT_RCVD_RESP_BODY, "[Module:quorvane] respBodyHook get module data is NULL.",
          "get_resp_body_buf" },
    };
    serve({ { "modsecurity", "on" } });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // The URI map is not run for this session, so no module data has been attached when the
        // hook is entered.
        hostcore::Session s(host, &root);
        auto w = probe.watch(s);
        w.tracing = true;
        switchOn(s, c.point);
        EXPECT_EQ(host.runPoint(s, c.point), XOI_OK);
        EXPECT_TRUE(hasLine(XOI_LOG_WARN, c.line));
        // The trace must hold this one call and nothing else: the hook looks for its data first
        // and leaves before it asks the host for anything more.
        EXPECT_EQ(w.trace, std::vector<std::string>{ "get_module_data" });
        EXPECT_FALSE(called(w, c.notCalled));
    }
}

// ---- request body ----------------------------------------------------------

TEST_F(BodyTest, RequestBodyFedInBlocks)
{
    // the marker spans the two blocks: the engine sees one body
    on("SecRequestBodyAccess On\n"
       "SecRule REQUEST_BODY \"@contains MARKER\" \"id:1,phase:2,deny,status:403\"");
    auto s = mapped();
    EXPECT_TRUE(s->waitFullBody);
    // 4093 + 6 + 901 = 5000 bytes. The first block ends at offset 4096, so it closes with MAR and
    // the second opens with KER. Neither block alone matches the rule.
    std::string body = pattern(4093) + "MARKER" + pattern(901);
    ASSERT_EQ(body.size(), 5000u);
    s->reqBody.setSplit(body, { 4096, 904 });

    EXPECT_EQ(host.runPoint(*s, XOI_HKPT_RCVD_REQ_BODY), XOI_ERROR);
    EXPECT_EQ(s->status, 403);
    // The request loop acquires first and asks for the end afterwards: 4096 bytes from offset 0,
    // not yet the end, 904 more from 4096, end at 5000. The response body loop asks before each
    // acquire instead.
    EXPECT_EQ(s->w.reqBody.ops, (std::vector<std::string>{ "acquire 0", "eof 4096", "acquire 4096",
                                                          "eof 5000" }));
    // Request blocks are not handed back by the hook, unlike response blocks, which are released
    // one by one.
    EXPECT_TRUE(s->w.reqBody.released.empty());
    // The whole list is compared, so order counts: all 5000 bytes are used before the final check,
    // and the denial comes from that check and not from feeding a block.
    EXPECT_EQ(hookLines("reqBodyHook"),
              (std::vector<std::string>{ "[Module:quorvane] reqBodyHook entry, len: 5000.\n",
                                         "[Module:quorvane] reqBodyHook used 5000 bytes of 5000\n",
                                         "[Module:quorvane] reqBodyHook final body check.\n",
                                         "[Module:quorvane] reqBodyHook failed in final intervention.\n" }));
}

// A block that is null, or has no positive length, ends the feeding without an error. What was
// read so far stays with the engine and the final check still runs.
TEST_F(BodyTest, RequestBodyBlocksThatEndEarly)
{
    on("SecRequestBodyAccess On");
    struct Case {
        const char *name;
        std::vector<size_t> split;
        // Sets up the probe's misbehaviour. Faults are keyed by body offset, so they have to name
        // the start of a block, such as 4096 for the split 4096 and 904.
        std::function<void(qvprobe::BufferProbe &)> fault;
        std::string used;
        std::vector<std::string> ops;
    };
    // The first case has no fault and shows the normal end. In the others the ops stop at the
    // faulty acquire, with no end query after it, and the used count equals that offset: blocks of
    // 1000 and 1000 followed by a null give 2000 of 5000.
    const Case cases[] = {
        { "one block", { 5000 }, [](qvprobe::BufferProbe &) {}, "used 5000 bytes of 5000",
          { "acquire 0", "eof 5000" } },
        { "null at 0", { 5000 }, [](qvprobe::BufferProbe &b) { b.nullAt.insert(0); },
          "used 0 bytes of 5000", { "acquire 0" } },
        { "length 0 after 4096", { 4096, 904 },
          [](qvprobe::BufferProbe &b) { b.lengthAt[4096] = 0; }, "used 4096 bytes of 5000",
          { "acquire 0", "eof 4096", "acquire 4096" } },
        { "negative length", { 4096, 904 },
          [](qvprobe::BufferProbe &b) { b.lengthAt[4096] = -5; }, "used 4096 bytes of 5000",
          { "acquire 0", "eof 4096", "acquire 4096" } },
        { "length never written", { 4096, 904 },
          [](qvprobe::BufferProbe &b) { b.noLengthAt.insert(4096); }, "used 4096 bytes of 5000",
          { "acquire 0", "eof 4096", "acquire 4096" } },
        { "null before the end", { 1000, 1000, 3000 },
          [](qvprobe::BufferProbe &b) { b.nullAt.insert(2000); }, "used 2000 bytes of 5000",
          { "acquire 0", "eof 1000", "acquire 1000", "eof 2000", "acquire 2000" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto s = mapped();
        s->reqBody.setSplit(pattern(5000), c.split);
        // The fault goes in after mapped() and before the hook runs, so that only the request body
        // loop meets it.
        c.fault(s->w.reqBody);
        EXPECT_EQ(host.runPoint(*s, XOI_HKPT_RCVD_REQ_BODY), XOI_OK);
        EXPECT_EQ(s->w.reqBody.ops, c.ops);
        EXPECT_TRUE(logged("[Module:quorvane] reqBodyHook " + c.used + "\n"));
        EXPECT_TRUE(logged("reqBodyHook final body check."));
    }
}

TEST_F(BodyTest, RequestBodyNotFed)
{
    // Nothing is fed, and the request-body phase still runs.  (With body
    // access off the engine evaluates no phase-2 rule of its own.)
    struct Case { const char *rules; int64_t size; std::optional<int64_t> reported; int status; };
    // The rule matches every POST, so 405 shows that phase 2 ran without a body. With access off
    // the same rule is not evaluated and the status stays 200. In the last case 10 bytes are
    // there, but the host reports -1.
    const Case cases[] = {
        { "SecRequestBodyAccess Off", 5000, {}, 200 },
        { "SecRequestBodyAccess On", 0, {}, 405 },
        { "SecRequestBodyAccess On", 10, -1, 405 },
    };
    for (const Case &c : cases) {
        // Each case brings its own rules, so the configuration of the case before is dropped
        // first.
        host.unconfigure();
        on(std::string(c.rules) +
           "\nSecRule REQUEST_METHOD \"@streq POST\" \"id:1,phase:2,deny,status:405\"");
        auto s = mapped();
        s->reqBody.setSplit(pattern(static_cast<size_t>(c.size)), { static_cast<size_t>(c.size) });
        s->w.reqBody.reportedSize = c.reported;
        // The hook goes by the size the host reports, not by the bytes present, so the last case
        // expects -1 in the log.
        std::string len = std::to_string(c.reported ? *c.reported : c.size);
        SCOPED_TRACE(c.rules + (" " + len));
        EXPECT_EQ(host.runPoint(*s, XOI_HKPT_RCVD_REQ_BODY), c.status == 200 ? XOI_OK : XOI_ERROR);
        EXPECT_EQ(s->status, c.status);
        // Bypassing means that the buffer is not touched at all, not even by an acquire at 0.
        EXPECT_TRUE(s->w.reqBody.ops.empty());
        std::vector<std::string> want = {
            "[Module:quorvane] reqBodyHook entry, len: " + len + ".\n",
            "[Module:quorvane] reqBodyHook bypass reqBody len " + len + ".\n",
            "[Module:quorvane] reqBodyHook final body check.\n" };
        if (c.status != 200) {
            want.push_back("[Module:quorvane] reqBodyHook failed in final intervention.\n");
        }
        EXPECT_EQ(hookLines("reqBodyHook"), want);
    }
}

// When the engine refuses a block, the hook gives up at once: the rest is not read and the final
// check is not reached.
TEST_F(BodyTest, RequestBodyStopsAtTheBlockThatBreaksTheLimit)
{
    on("SecRequestBodyAccess On\nSecRequestBodyLimit 150\nSecRequestBodyLimitAction Reject");
    auto s = mapped();
    s->reqBody.setSplit(pattern(300), { 100, 100, 100 });
    EXPECT_EQ(host.runPoint(*s, XOI_HKPT_RCVD_REQ_BODY), XOI_ERROR);
    EXPECT_EQ(s->status, 403);
    // The first block brings the total to 100, within the limit of 150. The second brings it to
    // 200 and is refused, so offset 200 is never acquired.
    EXPECT_EQ(s->w.reqBody.acquired, (std::vector<int64_t>{ 0, 100 }));
    // Neither the used line nor the final check line may appear, which tells this failure apart
    // from a denial by a phase 2 rule.
    EXPECT_EQ(hookLines("reqBodyHook"),
              (std::vector<std::string>{ "[Module:quorvane] reqBodyHook entry, len: 300.\n",
                                         "[Module:quorvane] reqBodyHook failed.\n" }));
}

TEST_F(BodyTest, BodyAnnouncedPastTheLimitIsStillInspected)
{
    // Padding a body past the engine's limit must not take it out of
    // inspection: the engine's own limit action decides.
    struct Case { const char *action; const char *value; int status; };
    const Case cases[] = {
        { "Reject", "good", 403 },          // the engine refuses the body
        { "ProcessPartial", "evil", 409 },  // the head of the body is inspected
        { "ProcessPartial", "good", 200 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.value);
        host.unconfigure();
        on(std::string("SecRequestBodyAccess On\nSecRequestBodyLimit 5000\n"
                       "SecRequestBodyLimitAction ") + c.action + "\n"
           "SecRule ARGS_POST:x \"@streq evil\" \"id:1,phase:2,deny,status:409\"");
        // 2 + 4 + 3 + 6000 = 6009 bytes, past the limit of 5000. The x argument stands at the very
        // start, so it lies in the part that ProcessPartial keeps.
        std::string body = std::string("x=") + c.value + "&p=" + std::string(6000, 'a');
        hostcore::Session s(host, &root);
        fillRequest(s, "/form", "POST");
        // The engine fills ARGS_POST only from a body whose type it knows how to parse, so the
        // rule on x depends on this header.
        s.reqHeaders.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        // The length has to be announced before the URI map runs, because the check on
        // waitFullBody follows right after it.
        s.contentLength = static_cast<int64_t>(body.size());
        ASSERT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_OK);
        // With 6009 bytes announced against a limit of 5000 the host is not told to wait for the
        // full body. The body hook must still run and feed the engine.
        EXPECT_FALSE(s.waitFullBody);
        s.reqBody.setSplit(body, { 4096 });
        EXPECT_EQ(host.runPoint(s, XOI_HKPT_RCVD_REQ_BODY), c.status == 200 ? XOI_OK : XOI_ERROR);
        EXPECT_EQ(s.status, c.status);
    }
}

// ---- response header -------------------------------------------------------

TEST_F(BodyTest, ResponseHeadersAndStatusReachTheEngine)
{
    // A chain acts only when all its rules match, so 410 proves three things at once: the status
    // was 404, the protocol was passed as HTTP 1.1, and no response header was counted.
    on("SecRule RESPONSE_STATUS \"@streq 404\" \"id:1,phase:3,chain,deny,status:410\"\n"
       "SecRule RESPONSE_PROTOCOL \"@streq HTTP 1.1\" \"chain\"\n"
       "SecRule &RESPONSE_HEADERS \"@eq 0\" \"\"");
    auto s = mapped("/", "GET");
    // Set after mapped(), so the hook has to read the status the session has now. The denial then
    // overwrites it with 410.
    s->status = 404;
    EXPECT_EQ(host.runPoint(*s, XOI_HKPT_RCVD_RESP_HEADER), XOI_ERROR);
    EXPECT_EQ(s->status, 410);
    EXPECT_TRUE(hasLine(XOI_LOG_ERROR, "[Module:quorvane]respHeaderHook failed.\n"));
    EXPECT_FALSE(called(s->w, "get_resp_header 3"));
}

// Every header reaches the engine, in both directions, also past 200;
// from 200 on the module warns.
TEST_F(BodyTest, HeaderCounts)
{
    struct Case { bool request; int count; bool warn; };
    const Case cases[] = {
        { true, 0, false }, { true, 199, false }, { true, 200, true }, { true, 250, true },
        { false, 199, false }, { false, 200, true }, { false, 250, true },
    };
    for (const Case &c : cases) {
        const char *dir = c.request ? "req" : "resp";
        SCOPED_TRACE(std::string(dir) + " " + std::to_string(c.count));
        host.unconfigure();
        // The rule denies only on an exact count, so a status of 418 means that no header was lost
        // or added on the way, above 200 as well.
        on(std::string("SecRule &") + (c.request ? "REQUEST_HEADERS" : "RESPONSE_HEADERS")
           + " \"@eq " + std::to_string(c.count) + "\" \"id:1,phase:"
           + (c.request ? "1" : "3") + ",deny,status:418\"");
        std::unique_ptr<Watched> s;
        int point;
        // For requests the URI map is itself the step under test. mapped() cannot be used, as it
        // expects that step to succeed and then clears the log.
        if (c.request) {
            s = std::make_unique<Watched>(host, &root);
            fillRequest(*s);
            // Removes any headers fillRequest put in, which would upset the exact count.
            s->reqHeaders.clear();
            for (int i = 0; i < c.count; i++) {
                s->reqHeaders.emplace_back("X-H" + std::to_string(i), "v");
            }
            point = XOI_HKPT_URI_MAP;
        } else {
            s = mapped("/", "GET");
            for (int i = 0; i < c.count; i++) {
                s->respHeaders.emplace_back("X-R" + std::to_string(i), "v");
            }
            point = XOI_HKPT_RCVD_RESP_HEADER;
        }
        EXPECT_EQ(host.runPoint(*s, point), XOI_ERROR);
        EXPECT_EQ(s->status, 418);
        // Compares presence with the expected flag, so the warning must be there at 200 and must
        // be missing at 199.
        EXPECT_EQ(hasLine(XOI_LOG_WARN, "[Module:quorvane] too many " + std::string(dir)
                                            + " headers " + std::to_string(c.count)
                                            + ", [max defined as 200]\n"),
                  c.warn);
    }
}

// The bypass is seen only in the response header hook, after the URI map has already turned
// response body checking on. The hook clears the session flag and leaves the body hook running.
TEST_F(BodyTest, LateBypassStopsResponseBodyFeeding)
{
    // Rule 1 needs the body and rule 2 only the URI. If the body were fed, its text would match
    // rule 1, so 451 instead of 403 shows that only the phase ran.
    on("SecResponseBodyAccess On\n"
       "SecRule RESPONSE_BODY \"@contains secret\" \"id:1,phase:4,deny,status:403\"\n"
       "SecRule REQUEST_URI \"@contains late\" \"id:2,phase:4,deny,status:451\"");
    auto s = mapped("/late", "GET");
    ASSERT_EQ(data(*s)->chkRespBody, 1);
    s->env["modsecurity"] = "OFF";
    s->respHeaders = { { "Content-Type", "text/html" } };
    s->respBody.add("a secret page");

    EXPECT_EQ(host.runPoint(*s, XOI_HKPT_RCVD_RESP_HEADER), XOI_OK);
    EXPECT_EQ(data(*s)->chkRespBody, 0);
    EXPECT_TRUE(hasLine(XOI_LOG_DEBUG,
                        "[Module:quorvane] bypassed for serving from static file cache.\n"));
    EXPECT_FALSE(called(s->w, "get_resp_headers"));
    EXPECT_FALSE(called(s->w, "enable_hook"));

    // the body is not fed, but the response-body phase still decides
    EXPECT_EQ(host.runPoint(*s, XOI_HKPT_RCVD_RESP_BODY), XOI_ERROR);
    // The body hook still fetches its buffer but performs no operation on it, because chkRespBody
    // is 0.
    EXPECT_TRUE(called(s->w, "get_resp_body_buf"));
    EXPECT_TRUE(s->w.respBody.ops.empty());
    EXPECT_EQ(s->status, 451);
    EXPECT_TRUE(hasLine(XOI_LOG_ERROR, "[Module:quorvane]respBodyHook failed.\n"));
}

TEST_F(BodyTest, ContentLengthAboveTheLimitSwitchesTheBodyHookOff)
{
    struct Case { double limit; const char *length; bool off; const char *line; };
    // The switch-off needs a length strictly above the limit, and a limit that is itself above
    // 3000: at 3000 a length of 4000 passes, at 3000.5 it does not, and the log drops the
    // fraction. Leading blanks and trailing text are tolerated, as in 5000abc. Text without a
    // number, an empty value and a negative one leave the hook on. A value too large for 64 bits
    // is clamped to the largest signed one.
    const Case cases[] = {
        { 3000, "4000", false, nullptr },
        { 3000.5, "4000", true, "4000 > 3000" },
        { 4000, "4000", false, nullptr },
        { 4000, "7000", true, "7000 > 4000" },
        { 4000, "  5000", true, "5000 > 4000" },
        { 4000, "5000abc", true, "5000 > 4000" },
        { 4000, "abc", false, nullptr },
        { 4000, "", false, nullptr },
        { 4000, "-7000", false, nullptr },
        { 4000, "99999999999999999999", true, "9223372036854775807 > 4000" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + " '" + c.length + "'");
        host.unconfigure();
        on("SecResponseBodyAccess On");
        // Written straight into the parsed rule set, which allows a fractional limit. It must
        // follow on(), which makes the rule set, and come before the header hook reads it.
        conf(&root)->rules_set->m_responseBodyLimit.m_value = c.limit;
        auto s = mapped("/", "GET");
        s->respHeaders = { { "Content-Type", "text/html" }, { "Content-Length", c.length } };
        s->respBody.add("x");

        EXPECT_EQ(host.runPoint(*s, XOI_HKPT_RCVD_RESP_HEADER), XOI_OK);
        // The switch-off call must appear for the cases marked off and for no others.
        EXPECT_EQ(called(s->w, "enable_hook 0 12"), c.off);
        if (c.line != nullptr) {
            EXPECT_TRUE(hasLine(XOI_LOG_DEBUG,
                                std::string("[Module:quorvane] ResponseBodyAccess disabled due to size ")
                                    + c.line + "."));
        }
        // the session flag is left as it was; the host no longer calls the hook
        EXPECT_EQ(data(*s)->chkRespBody, 1);
        EXPECT_EQ(host.runPoint(*s, XOI_HKPT_RCVD_RESP_BODY), XOI_OK);
        EXPECT_EQ(called(s->w, "get_resp_body_buf"), !c.off);
    }
}

// The length matters only when response bodies are inspected, so otherwise the header is not even
// looked up. Leaving the directive out, the empty rules case, counts the same as Off.
TEST_F(BodyTest, NoContentLengthLookupWithoutResponseBodyAccess)
{
    for (const char *rules : { "SecResponseBodyAccess Off", "" }) {
        host.unconfigure();
        on(rules);
        auto s = mapped("/", "GET");
        s->respHeaders = { { "Content-Length", "999999" } };
        EXPECT_EQ(host.runPoint(*s, XOI_HKPT_RCVD_RESP_HEADER), XOI_OK);
        EXPECT_FALSE(called(s->w, "get_resp_header 3"));
    }
}

// ---- response body ---------------------------------------------------------

TEST_F(BodyTest, ResponseBodyBlocksAreHandedBack)
{
    // The anchored pattern matches only if the three blocks arrive once each and in order. A lost,
    // repeated or swapped block would leave the page undenied.
    on("SecResponseBodyAccess On\n"
       "SecRule RESPONSE_BODY \"@rx ^a{100}b{50}c{25}$\" \"id:1,phase:4,deny,status:403\"");
    auto s = mapped("/", "GET");
    s->respBody.add(std::string(100, 'a'));
    s->respBody.add(std::string(50, 'b'));
    s->respBody.add(std::string(25, 'c'));
    ASSERT_EQ(host.runPoint(*s, XOI_HKPT_RCVD_RESP_HEADER), XOI_OK);

    EXPECT_EQ(host.runPoint(*s, XOI_HKPT_RCVD_RESP_BODY), XOI_ERROR);
    EXPECT_EQ(s->status, 403);
    // The end is asked before every acquire, and each block is released before the next is taken.
    // The offsets add up the block sizes: 0, 100, 150 and 175, where the loop ends.
    EXPECT_EQ(s->w.respBody.ops,
              (std::vector<std::string>{ "eof 0", "acquire 0", "release 0", "eof 100",
                                         "acquire 100", "release 100", "eof 150", "acquire 150",
                                         "release 150", "eof 175" }));
    EXPECT_TRUE(s->w.respBody.outstanding.empty());
}

TEST_F(BodyTest, ResponseBodyBlocksThatEndEarly)
{
    // The pattern accepts exactly the first block. If any of the 50 bytes of the second were fed,
    // the rule would not match and the 403 would be missing.
    on("SecResponseBodyAccess On\n"
       "SecRule RESPONSE_BODY \"@rx ^a{100}$\" \"id:1,phase:4,deny,status:403\"");
    struct Case {
        const char *name;
        std::function<void(qvprobe::BufferProbe &)> fault;
        std::vector<std::string> ops;
    };
    const Case cases[] = {
        { "null at 100", [](qvprobe::BufferProbe &b) { b.nullAt.insert(100); },
          { "eof 0", "acquire 0", "release 0", "eof 100", "acquire 100" } },
        { "length 0", [](qvprobe::BufferProbe &b) { b.lengthAt[100] = 0; },
          { "eof 0", "acquire 0", "release 0", "eof 100", "acquire 100" } },
        { "negative length", [](qvprobe::BufferProbe &b) { b.lengthAt[100] = -1; },
          { "eof 0", "acquire 0", "release 0", "eof 100", "acquire 100" } },
        { "length never written", [](qvprobe::BufferProbe &b) { b.noLengthAt.insert(100); },
          { "eof 0", "acquire 0", "release 0", "eof 100", "acquire 100" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto s = mapped("/", "GET");
        s->respBody.add(std::string(100, 'a'));
        s->respBody.add(std::string(50, 'b'));
        c.fault(s->w.respBody);
        // only the first block reached the engine, and the phase still ran
        EXPECT_EQ(host.runPoint(*s, XOI_HKPT_RCVD_RESP_BODY), XOI_ERROR);
        EXPECT_EQ(s->status, 403);
        EXPECT_EQ(s->w.respBody.ops, c.ops);
        // Only the block that was fed is released. The acquire at 100, which gave no usable block,
        // has no release to match it.
        EXPECT_EQ(s->w.respBody.released, (std::vector<int64_t>{ 0 }));
    }
}

// The rule looks at the URI, since there is no body to match. The end query at 0 stops the loop
// before any acquire, and phase 4 runs all the same.
TEST_F(BodyTest, EmptyResponseBodyStillRunsThePhase)
{
    on("SecResponseBodyAccess On\n"
       "SecRule REQUEST_URI \"@contains empty\" \"id:1,phase:4,deny,status:403\"");
    auto s = mapped("/empty", "GET");
    EXPECT_EQ(host.runPoint(*s, XOI_HKPT_RCVD_RESP_BODY), XOI_ERROR);
    EXPECT_EQ(s->w.respBody.ops, std::vector<std::string>{ "eof 0" });
}

// Differs from the request side, where feeding stops at the block that breaks the limit. Here the
// total passes 150 with the second block, yet the third is also taken and released, and the
// refusal is reported after the loop.
TEST_F(BodyTest, ResponseBodyLimitHitMidwayStillFeedsEveryBlock)
{
    on("SecResponseBodyAccess On\nSecResponseBodyLimit 150\nSecResponseBodyLimitAction Reject");
    auto s = mapped("/", "GET");
    s->respBody.setSplit(pattern(300), { 100, 100, 100 });
    EXPECT_EQ(host.runPoint(*s, XOI_HKPT_RCVD_RESP_BODY), XOI_ERROR);
    EXPECT_EQ(s->w.respBody.released, (std::vector<int64_t>{ 0, 100, 200 }));
    EXPECT_TRUE(s->w.respBody.outstanding.empty());
    EXPECT_EQ(s->status, 403);
    EXPECT_TRUE(hasLine(XOI_LOG_ERROR, "[Module:quorvane]respBodyHook failed.\n"));
}

// ---- a whole transaction ---------------------------------------------------

TEST_F(BodyTest, EveryPhaseCanStopTheTransaction)
{
    // Each phase has its own trigger and its own status, 401 to 404 for phases 1 to 4, so the
    // status alone names the rule that stopped the transaction.
    const std::string rules =
        "SecRequestBodyAccess On\nSecResponseBodyAccess On\n"
        "SecRule ARGS_GET:stop \"@streq 1\" \"id:1,phase:1,deny,status:401\"\n"
        "SecRule ARGS_POST:stop \"@streq 2\" \"id:2,phase:2,deny,status:402\"\n"
        "SecRule RESPONSE_HEADERS:X-Stop \"@streq 3\" \"id:3,phase:3,deny,status:403\"\n"
        "SecRule RESPONSE_BODY \"@contains stop=4\" \"id:4,phase:4,deny,status:404\"";
    on(rules);
    // Here point is the hook point at which runAll is expected to stop, with 0 for a transaction
    // that passes them all.
    struct Case { std::string query, body, header, page; int point, status; };
    const Case cases[] = {
        { "stop=1", "", "", "", XOI_HKPT_URI_MAP, 401 },
        { "", "stop=2", "", "", XOI_HKPT_RCVD_REQ_BODY, 402 },
        { "", "", "3", "", XOI_HKPT_RCVD_RESP_HEADER, 403 },
        { "", "", "", "stop=4", XOI_HKPT_RCVD_RESP_BODY, 404 },
        { "x=1", "y=2", "0", "fine", 0, 200 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        hostcore::Session s(host, &root);
        // Declared after the session, so it is destroyed first and the watch never outlives what
        // it watches.
        auto w = probe.watch(s);
        fillRequest(s, c.query.empty() ? "/t" : "/t?" + c.query, "POST");
        s.reqHeaders.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        s.reqHeaders.emplace_back("Content-Length", std::to_string(c.body.size()));
        s.contentLength = static_cast<int64_t>(c.body.size());
        s.reqBody.add(c.body);
        // X-Stop is present in every case, empty or 0 where it must not trigger, so phase 3 is
        // decided by its value and not by its presence.
        s.respHeaders = { { "Content-Type", "text/html" }, { "X-Stop", c.header } };
        s.respBody.add("<html>" + c.page + "</html>");
        EXPECT_EQ(runAll(s), c.point);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(data(s), nullptr);      // released at the end of HTTP
        EXPECT_TRUE(w.respBody.outstanding.empty());
        EXPECT_TRUE(w.reqBody.released.empty());
    }
}

}  // namespace
}  // namespace qvtest
