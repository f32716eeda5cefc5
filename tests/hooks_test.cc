// The URI-map hook, interventions in the first phases, and session end,
// with the real engine and real rules.
#include <algorithm>

#include "fixture.h"

namespace qvtest {
namespace {

// Holds the URI-map and session-end tests. The pattern is the same throughout: load rules, open a
// session on a configuration node, attach a probe where calls matter, run a hook point, then
// compare return value, status, log lines and recorded calls.
class UriMapTest : public ModuleTest {
protected:
    // The exact text the probe builds for one enable_hook call: the on argument 1, then the hook
    // point numbers in the order the module passes them. Another set of points, or the same set in
    // another order, gives a different string.
    const std::string kEnable = "enable_hook 1 10 13 9 12";
};

// The session gets a null configuration node here, where the other tests pass &root. The hook
// reports the error but returns XOI_OK, so the request goes on uninspected, and it stops before it
// reads the environment or looks for module data.
TEST_F(UriMapTest, NoConfigurationRecord)
{
    on("");
    hostcore::Session s(host, nullptr);
    auto w = probe.watch(s);
    w.tracing = true;
    fillRequest(s);
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_OK);
    EXPECT_TRUE(hasLine(XOI_LOG_ERROR, "[quorvane]UriMapHook internal error.\n"));
    EXPECT_FALSE(called(w, "get_req_env"));
    EXPECT_FALSE(called(w, "get_module_data"));
}

// Rules alone do not switch the module on: SecRuleEngine On is loaded, yet the hook still logs
// Disabled. It leaves before the environment lookup and creates no module data.
TEST_F(UriMapTest, SwitchedOff)
{
    serve({ { "modsecurity_rules", "SecRuleEngine On" } });
    hostcore::Session s(host, &root);
    auto w = probe.watch(s);
    w.tracing = true;
    fillRequest(s);
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_OK);
    EXPECT_TRUE(hasLine(XOI_LOG_DEBUG, "[Module:quorvane] Disabled.\n"));
    EXPECT_FALSE(called(w, "get_req_env"));
    EXPECT_EQ(data(s), nullptr);
}

// Only a value of exactly three characters that spells off, in either case, bypasses inspection.
// The reported length counts as well as the text: off reported as 4 is inspected like any other
// value.
TEST_F(UriMapTest, Bypass)
{
    on("SecRule ARGS \"@contains attack\" \"id:1,phase:1,deny,status:403\"");
    struct Case { const char *value; std::optional<int> len; bool bypass; };
    const Case cases[] = {
        { "off", {}, true }, { "OFF", {}, true }, { "oFf", {}, true },
        { "on", {}, false }, { "of", {}, false }, { nullptr, {}, false },
        { "offline", {}, false },    // the host reports the full length, 7
        { "off", 4, false },         // a host that reports a length other than 3
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        // Cleared for each case, so that a bypass line left by an earlier case cannot satisfy or
        // spoil this one.
        host.log.clear();
        hostcore::Session s(host, &root);
        auto w = probe.watch(s);
        w.tracing = true;
        fillRequest(s, "/?q=attack");
        if (c.value != nullptr) s.env["modsecurity"] = c.value;
        // An empty optional leaves the host's own length in place; with 4 the probe still lets the
        // value be copied and changes only the returned number.
        w.envLen = c.len;
        int r = host.runPoint(s, XOI_HKPT_URI_MAP);
        EXPECT_EQ(hasLine(XOI_LOG_DEBUG, "[Module:quorvane] bypassed for serving from cache.\n"),
                  c.bypass);
        // The query matches rule 1, so the return value shows whether the engine saw the request:
        // XOI_ERROR when it was inspected, XOI_OK when it was bypassed.
        EXPECT_EQ(r, c.bypass ? XOI_OK : XOI_ERROR);
        EXPECT_EQ(data(s) != nullptr, !c.bypass);
        // Holds on both paths: a bypass leaves the hook early, and an inspected request is denied
        // before the later hook points are enabled.
        EXPECT_FALSE(called(w, kEnable));
    }
}

// The URI-map point may run twice in one session. The second run must find the first run's data,
// otherwise the first transaction would be replaced; the later hook points are enabled again on
// both runs.
TEST_F(UriMapTest, ModuleDataIsCreatedOnceAndReused)
{
    on("");
    hostcore::Session s(host, &root);
    auto w = probe.watch(s);
    w.tracing = true;
    fillRequest(s);
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_OK);
    const ModData_t *d = data(s);
    ASSERT_NE(d, nullptr);
    // The session's data points at the configuration's rule set rather than at a copy of it.
    EXPECT_EQ(d->rules_set, conf(&root)->rules_set);
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_OK);
    EXPECT_EQ(data(s), d);
    EXPECT_EQ(std::count(w.trace.begin(), w.trace.end(), "set_module_data"), 1);
    EXPECT_EQ(std::count(w.trace.begin(), w.trace.end(), kEnable), 2);
}

// The probe makes set_module_data return -1 without handing the pointer to the host. Later hooks
// would then find no transaction, so the hook lets the request pass, enables none of them and
// reads no request variables.
TEST_F(UriMapTest, HostKeepsNoModuleData)
{
    on("");
    hostcore::Session s(host, &root);
    auto w = probe.watch(s);
    w.tracing = true;
    w.dropModuleData = true;
    fillRequest(s);
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_OK);
    EXPECT_TRUE(logged("module data was not kept by the host, request not inspected"));
    EXPECT_FALSE(called(w, kEnable));
    EXPECT_FALSE(called(w, "get_req_var_by_id"));
}

TEST_F(UriMapTest, ConnectionValues)
{
    // Each value reaches the engine in its own place.
    on("SecRule REMOTE_ADDR \"@streq 10.0.0.1\" \"id:1,phase:1,chain,deny,status:403\"\n"
       "SecRule REMOTE_PORT \"@eq 5555\" \"chain\"\n"
       "SecRule SERVER_ADDR \"@streq example.test\" \"chain\"\n"
       "SecRule SERVER_PORT \"@eq 8080\" \"\"");
    hostcore::Session s(host, &root);
    fillRequest(s);
    // A chain denies only when all four links match. If an address and a port were swapped, or one
    // value were missing, a link would fail and the result would be XOI_OK.
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_ERROR);
    EXPECT_EQ(s.status, 403);
}

// Port text becomes a number by skipping leading blanks and stopping at the first character that
// is no digit: \" 443x\" gives 443 and an empty text gives 0. Each rule has its own status, so the
// status tells which port value matched.
TEST_F(UriMapTest, PortTexts)
{
    on("SecRule SERVER_PORT \"@eq 0\" \"id:1,phase:1,deny,status:410\"\n"
       "SecRule SERVER_PORT \"@eq 443\" \"id:2,phase:1,deny,status:411\"\n"
       "SecRule SERVER_PORT \"@eq 8080\" \"id:3,phase:1,deny,status:412\"\n"
       "SecRule REMOTE_PORT \"@eq 443\" \"id:4,phase:1,deny,status:413\"");
    struct Case { const char *sport, *cport; int status; };
    // In the first three cases the client port 1 matches nothing, so the server port decides. In
    // the last, server port 7 matches none of rules 1 to 3, which leaves rule 4 to see client port
    // 443 and answer 413.
    const Case cases[] = {
        { "8080", "1", 412 }, { "", "1", 410 }, { " 443x", "1", 411 }, { "7", " 443x", 413 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sport);
        hostcore::Session s(host, &root);
        fillRequest(s);
        // Written after fillRequest, so that the hook reads the texts of the case.
        s.vars[XOI_VAR_SERVER_PORT] = c.sport;
        s.vars[XOI_VAR_REMOTE_PORT] = c.cport;
        host.runPoint(s, XOI_HKPT_URI_MAP);
        EXPECT_EQ(s.status, c.status);
    }
}

// Covers how the hook joins path and query and how it picks the version. The question mark appears
// only with a non-empty query, and a query ends at its first zero byte, so the six bytes of the
// third case give x=1.
TEST_F(UriMapTest, UriTextAndVersion)
{
    on("");
    struct Case { std::string target, query, proto, line; };
    // The version is taken from a protocol such as HTTP/2.0; other texts fall back to 1.1. HTTP/2
    // is too short, and ABCDEFGH shows that eight characters alone are not enough. The percent
    // signs in the last case must come out unchanged, which fails if request text is used as a
    // format.
    const Case cases[] = {
        { "/a/b", "x=1&y=2", "HTTP/1.1", "GET /a/b?x=1&y=2 v1.1" },
        { "/a/b", "", "HTTP/1.1", "GET /a/b v1.1" },
        { "/a/b", std::string("x=1\0zz", 6), "HTTP/1.1", "GET /a/b?x=1 v1.1" },
        { "/", "", "HTTP/1.0", "GET / v1.0" },
        { "/", "", "HTTP/2.0", "GET / v2.0" },
        { "/", "", "HTTP/2", "GET / v1.1" },
        { "/", "", "ABCDEFGH", "GET / v1.1" },
        { "/", "", "", "GET / v1.1" },
        { "/%s%n%x", "a=%s", "HTTP/1.1", "GET /%s%n%x?a=%s v1.1" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        host.log.clear();
        hostcore::Session s(host, &root);
        auto w = probe.watch(s);
        w.tracing = true;
        fillRequest(s);
        s.orgUri = c.target;
        s.query = c.query;
        s.vars[XOI_VAR_SERVER_PROTO] = c.proto;
        EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_OK);
        EXPECT_TRUE(hasLine(XOI_LOG_DEBUG,
                            "[Module:quorvane] Calling msc_process_uri with " + c.line + ".\n"));
        // asked for the length first, then with room for the text and its zero
        auto first = std::find(w.trace.begin(), w.trace.end(), "get_req_org_uri 0");
        // An ASSERT, because the next line reads the element after this one. For /a/b, four
        // characters long, the calls must be 0 and then 5, one directly after the other.
        ASSERT_NE(first, w.trace.end());
        EXPECT_EQ(*(first + 1), "get_req_org_uri " + std::to_string(c.target.size() + 1));
    }
}

// The matching argument sits behind 1048576 bytes of padding, at the very end of the query. A
// fixed buffer or a shortened copy would lose it, and the request would pass with XOI_OK.
TEST_F(UriMapTest, LongQueryString)
{
    on("SecRule ARGS:q \"@contains attack\" \"id:1,phase:1,deny,status:403\"");
    hostcore::Session s(host, &root);
    fillRequest(s);
    s.query = "pad=" + std::string(1 << 20, 'a') + "&q=attack";
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_ERROR);
    EXPECT_EQ(s.status, 403);
}

// A phase 0 rule fires while the connection is processed, before the URI is. The test follows the
// refusal through the log and checks that the hook goes no further: no URI processing and no later
// hook points enabled.
TEST_F(UriMapTest, DenyInConnectionPhase)
{
    on("SecRule REMOTE_ADDR \"@ipMatch 10.0.0.0/8\" \"id:1,phase:0,deny,status:403,msg:'net'\"");
    hostcore::Session s(host, &root);
    auto w = probe.watch(s);
    w.tracing = true;
    fillRequest(s);
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_ERROR);
    EXPECT_EQ(s.status, 403);
    EXPECT_TRUE(hasLine(XOI_LOG_INFO, "[Module:quorvane]Intervention status code triggered: 403\n"));
    auto m = host.log.find("[Module:quorvane]Log Message: ");
    // An ASSERT, since m[0] is read next. The one message must carry the rule's msg text.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_NE(m[0].text.find("net"), std::string::npos);
    EXPECT_TRUE(hasLine(XOI_LOG_DEBUG,
                        "[Module:quorvane] UriMapHook msc_process_connection failed.\n"));
    EXPECT_FALSE(logged("Calling msc_process_uri"));
    EXPECT_FALSE(called(w, kEnable));
    // the transaction stays until the end of the session
    EXPECT_NE(data(s), nullptr);
    // A refused request still needs its session end: this point finds the transaction that the
    // refusal left behind and releases it.
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_HTTP_END), XOI_OK);
    EXPECT_EQ(data(s), nullptr);
}

// The rule names no status, and the redirect arrives as 302. The hook sets both the status and a
// Location header, and still returns XOI_ERROR to stop the request.
TEST_F(UriMapTest, RedirectInConnectionPhase)
{
    on("SecRule REMOTE_ADDR \"@ipMatch 10.0.0.1\" "
       "\"id:1,phase:0,redirect:https://elsewhere.test/moved\"");
    hostcore::Session s(host, &root);
    fillRequest(s);
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_ERROR);
    EXPECT_EQ(s.status, 302);
    // An ASSERT, because the pointer is dereferenced on the next line.
    ASSERT_NE(s.respHeader("Location"), nullptr);
    EXPECT_EQ(*s.respHeader("Location"), "https://elsewhere.test/moved");
    auto lines = texts();
    std::vector<std::string> want = {
        "[Module:quorvane]Intervention url triggered: 302 https://elsewhere.test/moved\n",
        "[Module:quorvane]Intervention status code triggered: 302\n",
    };
    // Searches for the two lines as one run, so the url line must come directly before the status
    // line; finding both somewhere in the log would not be enough.
    auto at = std::search(lines.begin(), lines.end(), want.begin(), want.end());
    EXPECT_NE(at, lines.end());
    EXPECT_FALSE(logged("Log Message"));
}

// A status given by the rule is kept beside the redirect, and Location is set for each of the
// three. The rule runs in phase 1 on an argument, so the refusal comes from the request header
// step.
TEST_F(UriMapTest, RedirectStatusesSetLocation)
{
    for (int st : { 301, 303, 307 }) {
        SCOPED_TRACE(st);
        // Drops the rules of the previous round first; each round loads rule id 1 again with
        // another status.
        host.unconfigure();
        on("SecRule ARGS \"@contains go\" \"id:1,phase:1,status:" + std::to_string(st)
           + ",redirect:https://r.test/\"");
        hostcore::Session s(host, &root);
        fillRequest(s, "/?a=go");
        EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_ERROR);
        EXPECT_EQ(s.status, st);
        ASSERT_NE(s.respHeader("Location"), nullptr);
        EXPECT_EQ(*s.respHeader("Location"), "https://r.test/");
        EXPECT_TRUE(hasLine(XOI_LOG_DEBUG,
                            "[Module:quorvane] UriMapHook msc_process_request_headers failed.\n"));
    }
}

TEST_F(UriMapTest, RedirectWithLineBreakSetsNoLocation)
{
    // REQUEST_URI reaches the URL decoded, so a client can put CR LF in it.
    on("SecRule ARGS \"@contains bad\" \"id:1,phase:1,redirect:https://r.test/%{REQUEST_URI}\"");
    hostcore::Session s(host, &root);
    // The rule's target expands REQUEST_URI, so %0d%0a turns into a real line break inside the
    // redirect URL.
    fillRequest(s, "/?a=bad%0d%0aSet-Cookie:%20x=1");
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_ERROR);
    EXPECT_EQ(s.status, 302);
    // The request is still refused with 302; only the header is left out. Written as it stands,
    // the part after the line break would become a Set-Cookie header chosen by the client.
    EXPECT_EQ(s.respHeader("Location"), nullptr);
    EXPECT_TRUE(logged("Intervention url holds CR or LF, no Location set"));
}

TEST_F(UriMapTest, AttackInTheLastOfManyHeaders)
{
    on("SecRule REQUEST_HEADERS \"@contains attack\" \"id:1,phase:1,deny,status:403\"");
    hostcore::Session s(host, &root);
    fillRequest(s);
    // Adds X-H0 to X-H249 with the match only in X-H249. If headers were fetched up to some
    // smaller maximum, the last one would be lost and the request allowed.
    for (int i = 0; i < 250; i++) {
        s.reqHeaders.emplace_back("X-H" + std::to_string(i), i == 249 ? "attack" : "v");
    }
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_ERROR);
    EXPECT_EQ(s.status, 403);
}

TEST_F(UriMapTest, DuplicateHeadersReachTheEngineApart)
{
    // The ampersand makes the rule count the headers of that name. Headers merged into one value,
    // or the second replacing the first, would count 1 and miss the rule.
    on("SecRule &REQUEST_HEADERS:X-Dup \"@eq 2\" \"id:1,phase:1,deny,status:409\"");
    hostcore::Session s(host, &root);
    fillRequest(s);
    s.reqHeaders.emplace_back("X-Dup", "a");
    s.reqHeaders.emplace_back("X-Dup", "b");
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_ERROR);
    EXPECT_EQ(s.status, 409);
}

// ---- body decisions --------------------------------------------------------

class BodyDecision : public UriMapTest {
protected:
    // Values copied out of the module data and the session, because both end when decide returns.
    struct Result { int8_t req, resp; bool waited, askedLength; };
    // Runs one POST through the hook under fresh settings and returns what was decided about the
    // bodies. It also requires that the request passes and that the later hook points are enabled,
    // so callers check only the decision.
    Result decide(const std::string &settings, int64_t contentLength,
                  std::optional<double> reqLimit = {}) {
        host.unconfigure();
        on(settings);
        // Overwrites the limit in the loaded rule set, which brings values such as 3000.5 and 1e30
        // to the hook without going through the directive's parser.
        if (reqLimit) {
            conf(&root)->rules_set->m_requestBodyLimit.m_value = *reqLimit;
        }
        hostcore::Session s(host, &root);
        auto w = probe.watch(s);
        w.tracing = true;
        fillRequest(s, "/", "POST");
        s.contentLength = contentLength;
        EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_OK);
        EXPECT_TRUE(called(w, kEnable));
        const ModData_t *d = data(s);
        return { d->chkReqBody, d->chkRespBody, s.waitFullBody,
                 called(w, "get_req_content_length") };
    }
};

TEST_F(BodyDecision, RequestBodyLimits)
{
    const std::string kLimited = "[Module:quorvane] RequestBodyAccess limited due to size ";
    // The limit itself is still inside: 10000 against 10000 waits, 10001 does not. A limit of
    // 3000.5 is above the floor, so the length is asked for, and it is printed as 3000. A length
    // of -1 is not past any limit here, so the hook waits.
    struct Case {
        const char           *settings;
        int64_t               contentLength;
        std::optional<double> limit;          // set on the rule set directly
        bool                  waited, askedLength;
        std::string           line;           // a debug line that must be there
    };
    // Announced past the limit: not waited for, but still fed (req stays 1),
    // so that the engine's own limit action decides.  At or below the floor
    // of 3000 the length is not even asked for.
    const Case cases[] = {
        { "SecRequestBodyAccess On\nSecRequestBodyLimit 3000", 99999, {}, true, false,
          "[Module:quorvane] RequestBodyAccess: YES ResponseBodyAccess: NO\n" },
        { "SecRequestBodyAccess On", 4000, 3000.5, false, true,
          kLimited + "4000 > 3000, not waiting for the full body." },
        { "SecRequestBodyAccess On\nSecRequestBodyLimit 10000", 10000, {}, true, true, "" },
        { "SecRequestBodyAccess On\nSecRequestBodyLimit 10000", 10001, {}, false, true,
          kLimited + "10001 > 10000, not waiting for the full body." },
        // a limit past what 64 bits hold prints clamped rather than undefined
        { "SecRequestBodyAccess On", 4000, 1e30, true, true, "" },
        { "SecRequestBodyAccess On", -1, 5000, true, true, "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.settings) + ", length " + std::to_string(c.contentLength));
        auto r = decide(c.settings, c.contentLength, c.limit);
        EXPECT_EQ(r.req, 1);
        EXPECT_EQ(r.waited, c.waited);
        EXPECT_EQ(r.askedLength, c.askedLength);
        // An empty line means that the case makes no claim about the log.
        if (!c.line.empty()) {
            EXPECT_TRUE(hasLine(XOI_LOG_DEBUG, c.line));
        }
    }
}

TEST_F(BodyDecision, AccessSettings)
{
    // An absent directive acts like Off. The body is then neither waited for nor is its length
    // asked for, although the request announces 10 bytes.
    for (const char *s : { "SecRequestBodyAccess Off", "" }) {
        SCOPED_TRACE(s);
        auto r = decide(s, 10);
        EXPECT_EQ(r.req, 0);
        EXPECT_EQ(r.resp, 0);
        EXPECT_FALSE(r.waited);
        EXPECT_FALSE(r.askedLength);
        EXPECT_TRUE(hasLine(XOI_LOG_DEBUG,
                            "[Module:quorvane] RequestBodyAccess: NO ResponseBodyAccess: NO\n"));
    }
    // The two settings are independent: response access alone leaves the request flag at 0.
    auto r = decide("SecResponseBodyAccess On", 10);
    EXPECT_EQ(r.req, 0);
    EXPECT_EQ(r.resp, 1);
    EXPECT_TRUE(hasLine(XOI_LOG_DEBUG,
                        "[Module:quorvane] RequestBodyAccess: NO ResponseBodyAccess: YES\n"));
}

// ---- session end -----------------------------------------------------------

TEST_F(UriMapTest, EndSessionWithoutModuleData)
{
    serve({});
    hostcore::Session s(host, &root);
    auto w = probe.watch(s);
    w.tracing = true;
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_HTTP_END), XOI_OK);
    // Compares the whole trace: with no data found, the hook must stop there, without asking for
    // the status or freeing anything.
    EXPECT_EQ(w.trace, std::vector<std::string>{ "get_module_data" });
    EXPECT_EQ(texts().size(), 1u);     // the configuration's entry line only
}

// The rule is in phase 5, so it passes the URI-map point and fires only when the session ends.
// Both ending points are then run to show that the first does the work and the second finds
// nothing.
TEST_F(UriMapTest, EndSessionOrderAndRelease)
{
    on("SecRule REQUEST_URI \"@contains late\" \"id:9,phase:5,deny,status:403,log\"");
    hostcore::Session s(host, &root);
    fillRequest(s, "/late");
    ASSERT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_OK);
    s.status = 404;
    // Kept only to compare the printed address; the object is gone after the first ending point,
    // so it must not be dereferenced.
    const void *d = data(s);
    // Attached after the URI-map run, so the trace holds only the calls made at session end.
    auto w = probe.watch(s);
    w.tracing = true;
    host.log.clear();

    // handler restart first, then the end of HTTP: released exactly once
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_HANDLER_RESTART), XOI_OK);
    EXPECT_EQ(data(s), nullptr);
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_HTTP_END), XOI_OK);

    // The first three calls belong to the handler restart: the status is read before the data is
    // freed. The last lookup is the whole of the HTTP end.
    std::vector<std::string> want = { "get_module_data", "get_status_code", "free_module_data",
                                      "get_module_data" };
    std::vector<std::string> got;
    for (const auto &c : w.trace) {
        // The probe adds the code to this entry, as in \"set_status_code 403\", so it is matched
        // by its start. It is left out of the comparison because only the order of lookup, status
        // read and release is fixed here.
        if (c.rfind("set_status_code", 0) != 0) got.push_back(c);
    }
    EXPECT_EQ(got, want);
    char line[128];
    snprintf(line, sizeof(line), "[Module:quorvane] EndSession, session=%p myData=%p.\n",
             static_cast<const void *>(s.handle()), d);
    EXPECT_TRUE(hasLine(XOI_LOG_DEBUG, line));
    EXPECT_EQ(count("EndSession, session="), 1u);
    // the engine's last decision is applied but never stops the session
    EXPECT_TRUE(logged("Intervention status code triggered"));
}

}  // namespace
}  // namespace qvtest
