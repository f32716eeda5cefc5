// What the real engine cannot be made to do: an intervention in the URI
// phase, intervention records of every shape, no transaction, a refused
// merge; and what no engine call can make happen: the module's own
// allocations failing.  This binary defines those engine functions and the
// allocation operators itself; the module's references resolve to them
// first, and they hand on to the real ones.
#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <climits>
#include <map>
#include <new>

#include <modsecurity/intervention.h>
#include <modsecurity/transaction.h>

#include "engine_lib.h"
#include "fixture.h"

using modsecurity::ModSecurity;
using modsecurity::RulesSet;
using modsecurity::Transaction;

namespace fake {

struct Decision {
    int         status;
    const char *url;      // null: none
    const char *log;      // null: none
};

// The decision the engine reports after the named call, once.
std::map<std::string, Decision> after;
std::optional<Decision>         pending;
bool                            noTransaction = false;
const char                     *mergeError = nullptr;
std::vector<std::string>        calls;

void
record(const char *fn)
{
    calls.push_back(fn);
}

// Records the call; the decision given for it is what the engine reports next.
void
arm(const char *fn)
{
    record(fn);
    auto it = after.find(fn);
    if (it != after.end()) {
        pending = it->second;
        after.erase(it);
    }
}

}  // namespace fake

namespace modsecurity {
extern "C" {

int
msc_intervention(Transaction *t, ModSecurityIntervention *it)
{
    if (fake::pending) {
        fake::Decision d = *fake::pending;
        fake::pending.reset();
        it->status = d.status;
        it->url = d.url != nullptr ? strdup(d.url) : nullptr;
        it->log = d.log != nullptr ? strdup(d.log) : nullptr;
        it->disruptive = 1;
        return 1;
    }
    static auto f = qvtest::engineFunction<int (*)(Transaction *, ModSecurityIntervention *)>("msc_intervention");
    return f(t, it);
}

// Each arms the decision the test gave for it, then runs the engine's own.
QV_FORWARD(int, msc_process_connection, (Transaction *t, const char *c, int cp, const char *s,
                                         int sp), (t, c, cp, s, sp), fake::arm)
QV_FORWARD(int, msc_process_uri, (Transaction *t, const char *u, const char *m, const char *v),
           (t, u, m, v), fake::arm)
QV_FORWARD(int, msc_process_request_body, (Transaction *t), (t), fake::arm)
QV_FORWARD(int, msc_append_request_body, (Transaction *t, const unsigned char *b, size_t n),
           (t, b, n), fake::arm)
QV_FORWARD(int, msc_process_response_body, (Transaction *t), (t), fake::arm)

Transaction *
msc_new_transaction(ModSecurity *ms, RulesSet *rules, void *cb)
{
    if (fake::noTransaction) {
        return nullptr;
    }
    static auto f = qvtest::engineFunction<Transaction *(*)(ModSecurity *, RulesSet *, void *)>(
        "msc_new_transaction");
    return f(ms, rules, cb);
}

QV_FORWARD(void, msc_transaction_cleanup, (Transaction *t), (t), fake::record)

int
msc_rules_merge(RulesSet *dst, RulesSet *from, const char **error)
{
    if (fake::mergeError != nullptr) {
        *error = strdup(fake::mergeError);
        return -1;
    }
    static auto f = qvtest::engineFunction<int (*)(RulesSet *, RulesSet *, const char **)>("msc_rules_merge");
    return f(dst, from, error);
}

QV_FORWARD(void, msc_cleanup, (ModSecurity *m), (m), fake::record)
QV_FORWARD(int, msc_rules_cleanup, (RulesSet *r), (r), fake::record)

}  // extern "C"
}  // namespace modsecurity

// The engine fetches remote rules with libcurl.  No rules server can be
// reached from here, so the download itself is faked: the request the
// engine builds is recorded, and the reply is a rule text of ours.
namespace fakecurl {

const char              *reply = nullptr;      // null: hand every call on
std::string              url;
std::vector<std::string> headers;
size_t (*writeFn)(char *, size_t, size_t, void *) = nullptr;
void                    *writeData = nullptr;

struct slist { char *data; slist *next; };     // libcurl's curl_slist

enum { URL = 10002, WRITEDATA = 10001, HTTPHEADER = 10023, WRITEFUNCTION = 20011 };

void *
lib()
{
    static void *l = dlopen("libcurl-gnutls.so.4", RTLD_NOW | RTLD_GLOBAL);
    return l;
}

}  // namespace fakecurl

extern "C" int
curl_easy_setopt(void *h, int opt, ...)
{
    va_list ap;
    va_start(ap, opt);
    // every option the engine sets is a long or a pointer: one register
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (fakecurl::reply != nullptr) {
        switch (opt) {
        case fakecurl::URL:
            fakecurl::url = static_cast<const char *>(arg);
            break;
        case fakecurl::WRITEDATA:
            fakecurl::writeData = arg;
            break;
        case fakecurl::WRITEFUNCTION:
            fakecurl::writeFn = reinterpret_cast<size_t (*)(char *, size_t, size_t, void *)>(arg);
            break;
        case fakecurl::HTTPHEADER:
            for (auto *l = static_cast<fakecurl::slist *>(arg); l != nullptr; l = l->next) {
                fakecurl::headers.emplace_back(l->data);
            }
            break;
        }
    }
    static auto f = reinterpret_cast<int (*)(void *, int, ...)>(dlsym(fakecurl::lib(), "curl_easy_setopt"));
    return f(h, opt, arg);
}

extern "C" int
curl_easy_perform(void *h)
{
    if (fakecurl::reply != nullptr && fakecurl::writeFn != nullptr) {
        std::string body = fakecurl::reply;
        fakecurl::writeFn(&body[0], 1, body.size(), fakecurl::writeData);
        return 0;
    }
    static auto f = reinterpret_cast<int (*)(void *)>(dlsym(fakecurl::lib(), "curl_easy_perform"));
    return f(h);
}

// The module's allocations.  Its own records come from nothrow new; the
// URI buffer from new[], where a request far past anything a test should
// allocate is recorded and refused as a real allocator would refuse it.
namespace fakealloc {

int                  failNothrow = 0;     // the n-th nothrow new from now fails
constexpr std::size_t kHuge = std::size_t(1) << 30;
std::size_t          refused = 0;         // the last new[] size refused

}  // namespace fakealloc

void *
operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    if (fakealloc::failNothrow > 0 && --fakealloc::failNothrow == 0) {
        return nullptr;
    }
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}

void *
operator new[](std::size_t n)
{
    if (n > fakealloc::kHuge) {
        fakealloc::refused = n;
        throw std::bad_alloc();
    }
    // the next definition (libstdc++'s, or a sanitizer's) keeps new[] and
    // delete[] of one allocator
    static auto next = reinterpret_cast<void *(*)(std::size_t)>(dlsym(RTLD_NEXT, "_Znam"));
    return next(n);
}

namespace qvtest {
namespace {

class FaultTest : public ModuleTest {
protected:
    void SetUp() override {
        fake::after.clear();
        fake::pending.reset();
        fake::noTransaction = false;
        fake::mergeError = nullptr;
        fakealloc::failNothrow = 0;
        fakealloc::refused = 0;
        ModuleTest::SetUp();
    }
    void TearDown() override {
        ModuleTest::TearDown();
        fake::after.clear();
        fake::noTransaction = false;
        fake::mergeError = nullptr;
        fake::calls.clear();
        fakealloc::failNothrow = 0;
    }
};

TEST_F(FaultTest, StopInTheUriPhase)
{
    on();
    fake::after["msc_process_uri"] = { 403, nullptr, "uri says no" };
    hostcore::Session s(host, &root);
    auto w = probe.watch(s);
    w.tracing = true;
    fillRequest(s, "/a?b=c");
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_ERROR);
    EXPECT_EQ(s.status, 403);
    EXPECT_TRUE(logged("[Module:quorvane]Log Message: uri says no\n"));
    EXPECT_FALSE(called(w, "get_req_headers"));
    EXPECT_FALSE(called(w, "enable_hook"));
    EXPECT_FALSE(logged("UriMapHook msc_process"));     // this stop writes no line of its own
}

TEST_F(FaultTest, InterventionRecords)
{
    struct Case {
        fake::Decision d;
        const char    *location;              // expected Location, null: none
        std::vector<std::string> lines;
    };
    const std::string U = "[Module:quorvane]Intervention url triggered: ";
    const std::string S = "[Module:quorvane]Intervention status code triggered: ";
    const std::string N = "[Module:quorvane]No log message specified\n";
    const std::string M = "[Module:quorvane]Log Message: ";
    const Case cases[] = {
        { { 302, "https://r.test/a", "msg" }, "https://r.test/a",
          { U + "302 https://r.test/a\n", S + "302\n" } },
        { { 301, "https://r.test/a", "msg" }, "https://r.test/a",
          { U + "301 https://r.test/a\n", S + "301\n" } },
        { { 303, "/rel", "msg" }, "/rel", { U + "303 /rel\n", S + "303\n" } },
        { { 307, "/rel", "msg" }, "/rel", { U + "307 /rel\n", S + "307\n" } },
        { { 300, "/rel", "msg" }, nullptr, { U + "300 /rel\n", S + "300\n" } },
        { { 304, "/rel", "msg" }, nullptr, { U + "304 /rel\n", S + "304\n" } },
        { { 308, "/rel", "msg" }, nullptr, { U + "308 /rel\n", S + "308\n" } },
        { { -1, "/rel", "msg" }, nullptr, { U + "-1 /rel\n", S + "-1\n" } },
        { { 403, nullptr, "engine text" }, nullptr, { S + "403\n", M + "engine text\n" } },
        { { 403, nullptr, nullptr }, nullptr,
          { N, S + "403\n", M + "(no log message was specified)\n" } },
        { { 302, "/rel", nullptr }, "/rel", { U + "302 /rel\n", N, S + "302\n" } },
    };
    on();
    for (const Case &c : cases) {
        SCOPED_TRACE(S + std::to_string(c.d.status));
        host.log.clear();
        fake::after["msc_process_connection"] = c.d;
        hostcore::Session s(host, &root);
        fillRequest(s);
        EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_ERROR);
        EXPECT_EQ(s.status, c.d.status);
        const std::string *loc = s.respHeader("Location");
        if (c.location == nullptr) {
            EXPECT_EQ(loc, nullptr);
        } else {
            ASSERT_NE(loc, nullptr);
            EXPECT_EQ(*loc, c.location);
        }
        std::vector<std::string> got;
        for (const auto &l : host.log.lines()) {
            if (l.text.find("[Module:quorvane]Intervention") == 0 || l.text == N
                || l.text.find(M) == 0) {
                got.push_back(l.text);
            }
        }
        EXPECT_EQ(got, c.lines);
    }
}

TEST_F(FaultTest, InterventionWithStatus200GoesOn)
{
    on("SecRequestBodyAccess On\nSecResponseBodyAccess On\n");   // both bodies fed
    struct Case { const char *after; int point; };
    const Case cases[] = {
        { "msc_process_connection", XOI_HKPT_URI_MAP },
        { "msc_append_request_body", XOI_HKPT_RCVD_REQ_BODY },
        { "msc_process_request_body", XOI_HKPT_RCVD_REQ_BODY },
        { "msc_process_response_body", XOI_HKPT_RCVD_RESP_BODY },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.after);
        host.log.clear();
        hostcore::Session s(host, &root);
        auto w = probe.watch(s);
        w.tracing = true;
        fillRequest(s, "/", "POST");
        s.reqBody.add("a=b");
        s.respBody.add("page");
        s.status = 404;
        if (c.point != XOI_HKPT_URI_MAP) {
            ASSERT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_OK);
        }
        fake::after[c.after] = { 200, nullptr, "harmless" };
        EXPECT_EQ(host.runPoint(s, c.point), XOI_OK);
        EXPECT_TRUE(called(w, "set_status_code 200"));
        EXPECT_EQ(s.status, 200);
        EXPECT_TRUE(logged("[Module:quorvane]Intervention status code triggered: 200\n"));
    }
}

TEST_F(FaultTest, NoTransaction)
{
    on();
    fake::noTransaction = true;
    hostcore::Session s(host, &root);
    auto w = probe.watch(s);
    w.tracing = true;
    fillRequest(s);
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_OK);
    auto lines = texts();
    std::vector<std::string> want = { "[Module:quorvane]Error in msc_new_transaction\n",
                                      "[Module:quorvane] Internal error! createModData failed.\n" };
    EXPECT_EQ(lines, want);
    EXPECT_TRUE(hasLine(XOI_LOG_ERROR, want[0]));
    EXPECT_TRUE(hasLine(XOI_LOG_DEBUG, want[1]));
    EXPECT_FALSE(called(w, "set_module_data"));
    EXPECT_FALSE(called(w, "get_req_var_by_id"));
    EXPECT_FALSE(called(w, "enable_hook"));
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_HTTP_END), XOI_OK);
}

TEST_F(FaultTest, RefusedMergeIsLoggedAndConfigurationGoesOn)
{
    root.params = { { "modsecurity", "on" } };
    fake::mergeError = "rules clash";
    root.add(XOI_CFG_VHOST, "v", { { "modsecurity", "off" } });
    configure();
    EXPECT_TRUE(hasLine(XOI_LOG_ERROR,
                        "[Module:quorvane]ParseConfig msc_rules_merge failed - reason: "
                        "'rules clash'.\n"));
    EXPECT_EQ(conf(root.children[0].get())->enable, 0);
}

TEST_F(FaultTest, RemoteRulesKeyGoesToTheServerOnly)
{
    const std::string key = "S3cr3t-L1cense-K3y";
    const std::string url = "https://rules.test/quorvane.conf";
    fakecurl::reply = "SecRuleEngine On\n"
                      "SecRule ARGS \"@contains remote\" \"id:77,phase:1,deny,status:403\"\n";
    fakecurl::headers.clear();
    root.params = { { "modsecurity", "on" }, { "modsecurity_rules_remote", key + " " + url } };
    configure();
    fakecurl::reply = nullptr;

    EXPECT_EQ(fakecurl::url, url);
    bool sent = std::any_of(fakecurl::headers.begin(), fakecurl::headers.end(),
                            [&](const std::string &h) { return h.find(key) != std::string::npos; });
    EXPECT_TRUE(sent) << ::testing::PrintToString(fakecurl::headers);
    EXPECT_TRUE(hasLine(XOI_LOG_INFO, "[Module:quorvane] setSecRule value: " + url + ", type: 3 "
                                          + url + "\n"));
    EXPECT_FALSE(logged("failed"));

    hostcore::Session s(host, &root);
    fillRequest(s, "/?x=remote");
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_ERROR);
    EXPECT_EQ(s.status, 403);
    for (const auto &l : host.log.lines()) {
        EXPECT_EQ(l.text.find(key), std::string::npos) << l.text;
    }
}

TEST_F(FaultTest, RecordsAndTransactionsReleasedOnce)
{
    root.params = { { "modsecurity", "on" } };
    root.add(XOI_CFG_VHOST, "v", { { "modsecurity_rules", "SecRuleEngine On" } });
    configure();
    fake::calls.clear();
    {
        hostcore::Session s(host, root.children[0].get());
        fillRequest(s);
        runAll(s);
        hostcore::Session t(host, &root);
        fillRequest(t);
        host.runPoint(t, XOI_HKPT_URI_MAP);
        // t ends without HTTP end: the host releases its data
    }
    host.unconfigure();
    auto is = [](const std::string &c) { return c.rfind("msc_process", 0) != 0; };
    std::vector<std::string> got;
    std::copy_if(fake::calls.begin(), fake::calls.end(), std::back_inserter(got), is);
    EXPECT_EQ(got, (std::vector<std::string>{ "msc_transaction_cleanup", "msc_transaction_cleanup",
                                              "msc_rules_cleanup", "msc_cleanup",
                                              "msc_rules_cleanup" }));
}

// A second configuration frees the records of the first before it builds
// its own, and frees nothing twice when unconfigured.
TEST_F(FaultTest, ConfigureAgainFreesTheEarlierRecords)
{
    hostcore::ConfigNode first;
    first.params = { { "modsecurity", "on" } };
    first.add(XOI_CFG_VHOST, "v", { { "modsecurity_rules", "SecRuleEngine On" } });
    ASSERT_TRUE(host.configure(&first));
    fake::calls.clear();

    serve({ { "modsecurity", "on" } });
    const std::vector<std::string> freed = { "msc_rules_cleanup", "msc_cleanup",
                                             "msc_rules_cleanup" };
    EXPECT_EQ(fake::calls, freed);
    EXPECT_TRUE(first.records.empty());
    EXPECT_TRUE(first.children[0]->owns.empty());
    EXPECT_NE(conf(&root), nullptr);

    fake::calls.clear();
    host.unconfigure();
    EXPECT_EQ(fake::calls, (std::vector<std::string>{ "msc_cleanup", "msc_rules_cleanup" }));
}

// ParseConfig that cannot allocate its record returns none: the host says
// so, the level below finds nothing to inherit and stays off, requests at
// both pass uninspected, and FreeConfig takes the null record in its stride.
TEST_F(FaultTest, NoConfigurationRecord)
{
    root.params = { { "modsecurity", "on" },
                    { "modsecurity_rules", "SecRuleEngine On\n"
                      "SecRule ARGS \"@contains attack\" \"id:1,phase:1,deny,status:403\"" } };
    hostcore::ConfigNode *vhost = root.add(XOI_CFG_VHOST, "v", { { "modsecurity", "on" } });
    fakealloc::failNothrow = 1;
    configure();
    EXPECT_EQ(fakealloc::failNothrow, 0) << "ParseConfig made no nothrow allocation";
    EXPECT_EQ(root.records.at(mod), nullptr);
    EXPECT_EQ(host.log.find("module quorvane returned no configuration record for level 1").size(),
              1u);
    EXPECT_TRUE(logged("ParseConfig level 4 has no enclosing configuration, module off"));

    for (hostcore::ConfigNode *n : { &root, vhost }) {
        hostcore::Session s(host, n);
        fillRequest(s, "/?a=attack");
        EXPECT_EQ(runAll(s), 0);
        EXPECT_EQ(s.status, 200);
    }
    EXPECT_TRUE(hasLine(XOI_LOG_ERROR, "[quorvane]UriMapHook internal error.\n"));

    mod->config_parser->free_config(nullptr);
    host.unconfigure();
    EXPECT_EQ(std::count(fake::calls.begin(), fake::calls.end(), "msc_rules_cleanup"), 1)
        << "the vhost's own record is freed, and nothing else";
}

// The session record that cannot be allocated: its own error line, the
// transaction just created released, the request uninspected.
TEST_F(FaultTest, NoSessionRecord)
{
    on();
    fakealloc::failNothrow = 1;
    hostcore::Session s(host, &root);
    fillRequest(s, "/?a=b");
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_OK);
    EXPECT_EQ(fakealloc::failNothrow, 0);
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "[Module:quorvane]Error allocating the session data\n",
                           "[Module:quorvane] Internal error! createModData failed.\n" }));
    EXPECT_TRUE(hasLine(XOI_LOG_ERROR, "[Module:quorvane]Error allocating the session data\n"));
    EXPECT_EQ(data(s), nullptr);
    EXPECT_EQ(fake::calls.back(), "msc_transaction_cleanup");
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_HTTP_END), XOI_OK);
}

// A host that reports a URI of INT_MAX bytes: the buffer is sized in 64
// bits (the URI, its terminator or '?', the query, a terminator), never a
// wrapped int, and the failed allocation stops the request cleanly.
TEST_F(FaultTest, UriLengthAtIntMax)
{
    on();
    static const xoi_api_t *real = g_api;
    xoi_api_t wrapped = *g_api;
    wrapped.get_req_org_uri = [](const xoi_session_t *session, char *buf, int len) {
        int n = real->get_req_org_uri(session, buf, len);
        return buf == nullptr ? INT_MAX : n;
    };
    g_api = &wrapped;
    hostcore::Session s(host, &root);
    fillRequest(s, "/x?a=b");
    int r = host.runPoint(s, XOI_HKPT_URI_MAP);
    g_api = real;

    EXPECT_EQ(fakealloc::refused, std::size_t(INT_MAX) + 1 + 3 + 1);
    EXPECT_EQ(r, XOI_ERROR);
    EXPECT_TRUE(hasLine(XOI_LOG_ERROR,
                        "[Module:quorvane] UriMapHook ran out of memory, request stopped.\n"));
    EXPECT_FALSE(logged("failed inside the engine"));
    EXPECT_EQ(host.runPoint(s, XOI_HKPT_HTTP_END), XOI_OK);
    EXPECT_EQ(data(s), nullptr);
}

// The header arrays grow with what the host fills in, not with the count
// it reports: a count of two thousand million costs nothing, and every
// header the host holds still reaches the engine.
TEST_F(FaultTest, HeaderArraysGrowWithWhatTheHostFills)
{
    struct Case {
        int                   held;       // headers the host holds
        std::optional<int>    reported;   // what get_req_headers_count says; none: the truth
        std::vector<std::string> asked;   // the room of each get_req_headers call
    };
    const Case cases[] = {
        { 3, 2000000000, { "get_req_headers 200" } },
        { 3, INT_MAX, { "get_req_headers 200" } },
        { 199, {}, { "get_req_headers 200" } },
        { 200, {}, { "get_req_headers 200", "get_req_headers 400" } },
        { 450, 0, { "get_req_headers 200", "get_req_headers 400", "get_req_headers 800" } },
        { 1000, 2000000000,
          { "get_req_headers 200", "get_req_headers 400", "get_req_headers 800",
            "get_req_headers 1600" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.held) + " held");
        host.unconfigure();
        // the rule stops the request only when the engine got every header
        on("SecRule &REQUEST_HEADERS \"@eq " + std::to_string(c.held)
           + "\" \"id:1,phase:1,deny,status:418\"");
        hostcore::Session s(host, &root);
        auto w = probe.watch(s);
        w.tracing = true;
        w.reqHeadersCount = c.reported;
        fillRequest(s);
        s.reqHeaders.clear();
        for (int i = 0; i < c.held; i++) {
            s.reqHeaders.emplace_back("X-H" + std::to_string(i), "v");
        }
        EXPECT_EQ(host.runPoint(s, XOI_HKPT_URI_MAP), XOI_ERROR);
        EXPECT_EQ(s.status, 418);
        EXPECT_EQ(fakealloc::refused, 0u);
        std::vector<std::string> asked;
        std::copy_if(w.trace.begin(), w.trace.end(), std::back_inserter(asked),
                     [](const std::string &t) { return t.rfind("get_req_headers ", 0) == 0; });
        EXPECT_EQ(asked, c.asked);
        int count = c.reported.value_or(c.held);
        EXPECT_EQ(logged("too many req headers " + std::to_string(count) + ","), count >= 200);
        EXPECT_EQ(host.runPoint(s, XOI_HKPT_HTTP_END), XOI_OK);
    }
}

}  // namespace
}  // namespace qvtest
