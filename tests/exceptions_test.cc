// No exception leaves the module for the host.  This binary defines engine
// functions itself; the module's references resolve to them first.  Each
// hands on to the engine, or throws when the test has armed it, so every
// entry point of the module meets an engine that throws.
#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <utility>

#include <modsecurity/intervention.h>
#include <modsecurity/rules_set.h>
#include <modsecurity/transaction.h>

#include "engine_lib.h"
#include "fixture.h"

using modsecurity::ModSecurity;
using modsecurity::RulesSet;
using modsecurity::Transaction;

namespace boom {

// The engine function that throws, after letting `skip` calls through,
// and what it throws.
std::string armed;
int         skip = 0;
bool        nonStd = false;   // throw an int instead of a std::exception
bool        noMemory = false; // throw std::bad_alloc, as a failed allocation does
int         created = 0, released = 0;

void
maybeThrow(const char *fn)
{
    if (armed != fn || skip-- > 0) {
        return;
    }
    armed.clear();
    if (nonStd) {
        throw 42;
    }
    if (noMemory) {
        throw std::bad_alloc();
    }
    throw std::runtime_error(std::string(fn) + " failed");
}

}  // namespace boom

// Each one: throw when armed, else the engine's own.
#define QV_PASS(ret, name, params, args) QV_FORWARD(ret, name, params, args, boom::maybeThrow)

namespace modsecurity {
extern "C" {

QV_PASS(ModSecurity *, msc_init, (void), ())
QV_PASS(void, msc_set_log_cb, (ModSecurity *m, ModSecLogCb cb), (m, cb))
QV_PASS(RulesSet *, msc_create_rules_set, (void), ())
QV_PASS(int, msc_rules_add, (RulesSet *r, const char *t, const char **e), (r, t, e))
QV_PASS(int, msc_rules_add_file, (RulesSet *r, const char *p, const char **e), (r, p, e))
QV_PASS(int, msc_rules_add_remote, (RulesSet *r, const char *k, const char *u, const char **e),
        (r, k, u, e))
QV_PASS(int, msc_rules_merge, (RulesSet *d, RulesSet *s, const char **e), (d, s, e))
QV_PASS(int, msc_process_connection, (Transaction *t, const char *c, int cp, const char *s,
                                      int sp), (t, c, cp, s, sp))
QV_PASS(int, msc_process_uri, (Transaction *t, const char *u, const char *m, const char *v),
        (t, u, m, v))
QV_PASS(int, msc_add_n_request_header, (Transaction *t, const unsigned char *k, size_t kl,
                                        const unsigned char *v, size_t vl), (t, k, kl, v, vl))
QV_PASS(int, msc_process_request_headers, (Transaction *t), (t))
QV_PASS(int, msc_append_request_body, (Transaction *t, const unsigned char *b, size_t n),
        (t, b, n))
QV_PASS(int, msc_process_request_body, (Transaction *t), (t))
QV_PASS(int, msc_add_n_response_header, (Transaction *t, const unsigned char *k, size_t kl,
                                         const unsigned char *v, size_t vl), (t, k, kl, v, vl))
QV_PASS(int, msc_process_response_headers, (Transaction *t, int c, const char *p), (t, c, p))
QV_PASS(int, msc_append_response_body, (Transaction *t, const unsigned char *b, size_t n),
        (t, b, n))
QV_PASS(int, msc_process_response_body, (Transaction *t), (t))
QV_PASS(int, msc_intervention, (Transaction *t, ModSecurityIntervention *it), (t, it))
QV_PASS(int, msc_update_status_code, (Transaction *t, int s), (t, s))
QV_PASS(int, msc_process_logging, (Transaction *t), (t))

Transaction *
msc_new_transaction(ModSecurity *ms, RulesSet *rules, void *cb)
{
    static auto f = qvtest::engineFunction<Transaction *(*)(ModSecurity *, RulesSet *, void *)>(
        "msc_new_transaction");
    boom::maybeThrow("msc_new_transaction");
    Transaction *t = f(ms, rules, cb);
    boom::created += t != nullptr ? 1 : 0;
    return t;
}

void
msc_transaction_cleanup(Transaction *t)
{
    static auto f = qvtest::engineFunction<void (*)(Transaction *)>("msc_transaction_cleanup");
    boom::released++;
    f(t);
}

}  // extern "C"
}  // namespace modsecurity

namespace {

using qvtest::Params;

const char *const kRules =
    "SecRuleEngine On\n"
    "SecRequestBodyAccess On\n"
    "SecResponseBodyAccess On\n"
    "SecResponseBodyMimeType text/plain\n"
    "SecRule ARGS \"@contains attack\" \"id:1,phase:2,deny,status:403\"\n";

class ExceptionTest : public qvtest::ModuleTest {
protected:
    void SetUp() override {
        qvtest::ModuleTest::SetUp();
        boom::armed.clear();
        boom::skip = 0;
        boom::nonStd = false;
        boom::noMemory = false;
        boom::created = boom::released = 0;
    }

    // A POST with a body that gets an answer with a body.
    void fill(hostcore::Session &s, const std::string &query = "a=1") {
        fillRequest(s, "/form?" + query, "POST");
        s.reqHeaders.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        s.contentLength = 7;
        s.reqBody.add("b=hello");
        s.respHeaders = { { "Content-Type", "text/plain" }, { "Content-Length", "5" } };
        s.respBody.add("hello");
    }

    // The whole road: the point that stopped it (0: none), and what HTTP
    // end returned.
    using Road = std::pair<int, int>;
    Road runEvery(hostcore::Session &s) {
        hostcore::RequestRun run(host, s);
        run.runToAnswer();
        int end = run.end();
        return { run.stoppedAt(), end };
    }

    // After a failure the module still inspects: the next request with an
    // attack is stopped by the rule.
    void stillInspects(hostcore::ConfigNode *node) {
        hostcore::Session s(host, node);
        fill(s, "a=attack");
        EXPECT_EQ(runEvery(s), Road(XOI_HKPT_RCVD_REQ_BODY, XOI_OK));
        EXPECT_EQ(s.status, 403);
    }
};

// A hook whose engine call throws stops the request with an error line,
// and the session's transaction is still released at HTTP end.  An
// allocation that fails says so, not that the engine's work failed.
struct HookCase {
    const char *fn;        // the engine function that throws
    int         point;     // where the request stops
    const char *hook;      // the hook named in the error line
};

const HookCase kHookCases[] = {
    { "msc_new_transaction",          XOI_HKPT_URI_MAP,          "UriMapHook" },
    { "msc_process_connection",       XOI_HKPT_URI_MAP,          "UriMapHook" },
    { "msc_process_uri",              XOI_HKPT_URI_MAP,          "UriMapHook" },
    { "msc_add_n_request_header",     XOI_HKPT_URI_MAP,          "UriMapHook" },
    { "msc_process_request_headers",  XOI_HKPT_URI_MAP,          "UriMapHook" },
    { "msc_intervention",             XOI_HKPT_URI_MAP,          "UriMapHook" },
    { "msc_append_request_body",      XOI_HKPT_RCVD_REQ_BODY,    "reqBodyHook" },
    { "msc_process_request_body",     XOI_HKPT_RCVD_REQ_BODY,    "reqBodyHook" },
    { "msc_add_n_response_header",    XOI_HKPT_RCVD_RESP_HEADER, "respHeaderHook" },
    { "msc_process_response_headers", XOI_HKPT_RCVD_RESP_HEADER, "respHeaderHook" },
    { "msc_append_response_body",     XOI_HKPT_RCVD_RESP_BODY,   "respBodyHook" },
    { "msc_process_response_body",    XOI_HKPT_RCVD_RESP_BODY,   "respBodyHook" },
};

TEST_F(ExceptionTest, HookStopsTheRequestAndTheSessionIsReleased)
{
    serve({ { "modsecurity", "on" }, { "modsecurity_rules", kRules } });

    struct Thrown { bool nonStd, noMemory; const char *what, *line; };
    const Thrown kinds[] = {
        { false, false, "std::exception", " failed inside the engine, request stopped.\n" },
        { true, false, "int", " failed inside the engine, request stopped.\n" },
        { false, true, "std::bad_alloc", " ran out of memory, request stopped.\n" },
    };
    for (const Thrown &k : kinds) {
        for (const HookCase &c : kHookCases) {
            SCOPED_TRACE(std::string(c.fn) + " (" + k.what + ")");
            host.log.clear();
            boom::nonStd = k.nonStd;
            boom::noMemory = k.noMemory;
            boom::created = boom::released = 0;
            {
                hostcore::Session s(host, &root);
                auto w = probe.watch(s);
                fill(s);
                boom::armed = c.fn;

                EXPECT_EQ(runEvery(s), Road(c.point, XOI_OK));
                EXPECT_TRUE(boom::armed.empty()) << "the engine call was not reached";
                // every response block taken went back, the one being appended too
                EXPECT_EQ(w.respBody.acquired, w.respBody.released);
                EXPECT_TRUE(w.respBody.outstanding.empty());
                EXPECT_TRUE(hasLine(XOI_LOG_ERROR,
                                    std::string("[Module:quorvane] ") + c.hook + k.line));
                EXPECT_EQ(count("request stopped."), 1u) << "one line for the failure";
                EXPECT_EQ(data(s), nullptr) << "HTTP end did not free the session's data";
            }
            EXPECT_EQ(boom::created, boom::released);
            boom::noMemory = false;
            stillInspects(&root);
        }
    }
}

// Session end: an engine call that throws there is logged, and the
// session's data is freed all the same.
TEST_F(ExceptionTest, SessionEndStillFrees)
{
    serve({ { "modsecurity", "on" }, { "modsecurity_rules", kRules } });

    for (const char *fn : { "msc_update_status_code", "msc_process_logging",
                            "msc_intervention" }) {
        SCOPED_TRACE(fn);
        host.log.clear();
        boom::created = boom::released = 0;
        {
            hostcore::Session s(host, &root);
            fill(s);
            hostcore::RequestRun run(host, s);
            ASSERT_TRUE(run.runToAnswer()) << "stopped at " << run.stoppedAt();
            boom::armed = fn;
            EXPECT_EQ(run.end(), XOI_OK);
            EXPECT_TRUE(boom::armed.empty()) << "the engine call was not reached";
            EXPECT_TRUE(hasLine(XOI_LOG_ERROR,
                                "[Module:quorvane] EndSession failed inside the engine.\n"));
            EXPECT_EQ(data(s), nullptr);
            EXPECT_EQ(boom::released, 1) << "released by EndSession, not by the host";
        }
        EXPECT_EQ(boom::created, boom::released);
        stillInspects(&root);
    }
}

// Configuration: an engine call that throws while a level is read leaves
// the record built so far, which the host can use and free.
struct ConfigCase {
    const char *fn;
    int         skip;        // calls of it that pass first
    int         level;       // the level whose parsing meets the throw
    int         param;       // the parameter that meets it; -1: the level itself
    size_t      rules;       // rules in that level's record afterwards
    bool        enabled;     // whether that record inspects
};

const ConfigCase kConfigCases[] = {
    // server level: without an engine or a rule set the record never inspects
    { "msc_init",             0, XOI_CFG_SERVER,  -1, 0, false },
    { "msc_set_log_cb",       0, XOI_CFG_SERVER,  -1, 0, false },
    { "msc_create_rules_set", 0, XOI_CFG_SERVER,  -1, 0, false },
    // the second rule text throws: the first one stays
    { "msc_rules_add",        1, XOI_CFG_SERVER,   2, 1, true },
    // the context's own rule text throws after the merge of both server rules
    { "msc_rules_add",        2, XOI_CFG_CONTEXT,  0, 2, true },
};

TEST_F(ExceptionTest, ParseConfigReturnsTheRecordBuiltSoFar)
{
    const std::string attack =
        "SecRuleEngine On\nSecRequestBodyAccess On\n"
        "SecRule ARGS \"@contains attack\" \"id:1,phase:2,deny,status:403\"";
    const std::string other = "SecRule ARGS \"@contains other\" \"id:2,phase:2,deny\"";

    for (bool nonStd : { false, true }) {
        for (const ConfigCase &c : kConfigCases) {
            SCOPED_TRACE(std::string(c.fn) + " after " + std::to_string(c.skip)
                         + (nonStd ? " (int)" : " (std::exception)"));
            host.log.clear();
            boom::created = boom::released = 0;
            hostcore::ConfigNode top;
            top.params = { { "modsecurity", "on" }, { "modsecurity_rules", attack },
                           { "modsecurity_rules", other } };
            hostcore::ConfigNode *ctx = top.add(XOI_CFG_CONTEXT, "/ctx",
                                           { { "modsecurity_rules", other } });
            hostcore::ConfigNode *hit = c.level == XOI_CFG_SERVER ? &top : ctx;

            boom::armed = c.fn;
            boom::skip = c.skip;
            boom::nonStd = nonStd;
            ASSERT_TRUE(host.configure(&top));
            EXPECT_TRUE(boom::armed.empty()) << "the engine call was not reached";
            EXPECT_TRUE(hasLine(XOI_LOG_ERROR,
                                c.param < 0
                                    ? "[Module:quorvane] ParseConfig level "
                                          + std::to_string(c.level)
                                          + " failed inside the engine, keeping what was built.\n"
                                    : "[Module:quorvane] ParseConfig parameter["
                                          + std::to_string(c.param)
                                          + "] modsecurity_rules failed inside the engine, "
                                            "ignored.\n"));

            const msc_conf_t *v = conf(hit);
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->level, c.level);
            EXPECT_EQ(v->enable != 0, c.enabled);
            if (v->rules_set != nullptr) {
                EXPECT_EQ(qvtest::ruleCount(v->rules_set), c.rules);
            }

            // the record serves: inspected when on, passed through when off
            {
                hostcore::Session s(host, hit);
                fill(s, "a=attack");
                Road r = runEvery(s);
                if (c.enabled && c.rules > 0) {
                    EXPECT_EQ(r, Road(XOI_HKPT_RCVD_REQ_BODY, XOI_OK));
                    EXPECT_EQ(s.status, 403);
                } else {
                    EXPECT_EQ(r, Road(0, XOI_OK));
                    EXPECT_EQ(s.status, 200);
                }
                EXPECT_EQ(boom::created, c.enabled ? 1 : 0);
            }
            EXPECT_EQ(boom::created, boom::released);
            host.unconfigure();   // every record, half-built ones included, is freed
        }
    }
}

// A merge that throws is a failed merge: its line, with the exception's
// text as the reason; nothing is inherited, and the level's own parameters
// still apply.
TEST_F(ExceptionTest, MergeThatThrowsStopsNoParameter)
{
    const std::string attack =
        "SecRuleEngine On\nSecRule ARGS \"@contains attack\" \"id:1,phase:1,deny,status:403\"";
    const std::string own =
        "SecRuleEngine On\nSecRule ARGS \"@contains other\" \"id:2,phase:1,deny,status:409\"";
    struct Case {
        bool        nonStd;
        const char *reason;
        Params      params;      // the context's
        bool        enabled;
    };
    const Case cases[] = {
        { false, "msc_rules_merge failed", { { "modsecurity_rules", own } }, true },
        { true, "unknown exception", { { "modsecurity_rules", own } }, true },
        { false, "msc_rules_merge failed",
          { { "modsecurity_rules", own }, { "modsecurity", "off" } }, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.params.size()) + " parameters"
                     + (c.nonStd ? " (int)" : " (std::exception)"));
        host.log.clear();
        hostcore::ConfigNode top;
        top.params = { { "modsecurity", "on" }, { "modsecurity_rules", attack } };
        hostcore::ConfigNode *ctx = top.add(XOI_CFG_CONTEXT, "/ctx", c.params);

        boom::armed = "msc_rules_merge";
        boom::nonStd = c.nonStd;
        ASSERT_TRUE(host.configure(&top));
        EXPECT_TRUE(boom::armed.empty()) << "the engine call was not reached";
        EXPECT_TRUE(hasLine(XOI_LOG_ERROR,
                            std::string("[Module:quorvane]ParseConfig msc_rules_merge failed - "
                                        "reason: '") + c.reason + "'.\n"));
        EXPECT_FALSE(logged("failed inside the engine"));
        EXPECT_EQ(qvtest::ruleCount(conf(ctx)->rules_set), 1u);
        EXPECT_EQ(conf(ctx)->enable != 0, c.enabled);

        const std::pair<const char *, int> requests[] = {
            { "a=other", c.enabled ? 409 : 200 },
            { "a=attack", 200 },     // the server's rule was not inherited
        };
        for (const auto &r : requests) {
            hostcore::Session s(host, ctx);
            fillRequest(s, std::string("/ctx?") + r.first);
            runAll(s);
            EXPECT_EQ(s.status, r.second) << r.first;
        }
        host.unconfigure();
    }
}

// A server record whose build threw part-way holds no rule set, or no
// engine either.  A server level inside it builds its own and has nothing
// to merge; any other level says what the record lacks and stays off.
TEST_F(ExceptionTest, HalfBuiltEnclosingRecord)
{
    const std::string attack =
        "SecRuleEngine On\nSecRule ARGS \"@contains attack\" \"id:1,phase:1,deny,status:403\"";
    struct Case { const char *fn; std::string lacks; };
    const Case cases[] = {
        { "msc_init", "engine" },
        { "msc_set_log_cb", "rule set" },
        { "msc_create_rules_set", "rule set" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fn);
        host.log.clear();
        hostcore::ConfigNode top;
        top.params = { { "modsecurity", "on" }, { "modsecurity_rules", attack } };
        hostcore::ConfigNode *inner = top.add(XOI_CFG_SERVER, "inner",
                                              { { "modsecurity", "on" },
                                                { "modsecurity_rules", attack } });
        hostcore::ConfigNode *vhost = top.add(XOI_CFG_VHOST, "v", { { "modsecurity", "on" } });

        boom::armed = c.fn;
        ASSERT_TRUE(host.configure(&top));
        EXPECT_TRUE(boom::armed.empty()) << "the engine call was not reached";
        const msc_conf_t *t = conf(&top);
        EXPECT_EQ(t->rules_set, nullptr);
        EXPECT_EQ(t->modsec == nullptr, c.lacks == "engine");

        const msc_conf_t *in = conf(inner);
        EXPECT_TRUE(hasLine(XOI_LOG_ERROR, "[Module:quorvane] ParseConfig found error.\n"));
        EXPECT_FALSE(logged("msc_rules_merge failed"));
        ASSERT_NE(in->modsec, nullptr);
        EXPECT_NE(in->modsec, t->modsec);
        EXPECT_EQ(qvtest::ruleCount(in->rules_set), 1u);
        EXPECT_EQ(in->enable, 1);

        EXPECT_TRUE(hasLine(XOI_LOG_ERROR, "[Module:quorvane] ParseConfig level 4: the enclosing "
                                           "configuration has no " + c.lacks
                                               + ", module off at this level.\n"));
        EXPECT_FALSE(logged("has no enclosing configuration"));
        EXPECT_EQ(conf(vhost)->enable, 0);

        for (auto [node, status] : { std::pair{ inner, 403 }, std::pair{ vhost, 200 } }) {
            hostcore::Session s(host, node);
            fillRequest(s, "/?a=attack");
            runAll(s);
            EXPECT_EQ(s.status, status) << node->name;
        }
        host.unconfigure();
    }
}

// A parameter whose engine step throws is refused like a rule that fails
// to load: one error line, without the remote-rules key; what it took is
// released; every later parameter still applies.
TEST_F(ExceptionTest, ParameterThatThrowsStopsNoOther)
{
    const std::string key = "K3y-0f-the-T3st";
    const std::string attack =
        "SecRuleEngine On\nSecRequestBodyAccess On\n"
        "SecRule ARGS \"@contains attack\" \"id:1,phase:2,deny,status:403\"";
    struct Case {
        Params   params;
        bool     enabled;      // the record's flag afterwards
    };
    const Case cases[] = {
        { { { "modsecurity", "on" }, { "modsecurity_rules_remote", key + " https://rules.test/r" },
            { "modsecurity_rules", attack } }, true },
        { { { "modsecurity", "on" }, { "modsecurity_rules_remote", key + " https://rules.test/r" },
            { "modsecurity_rules", attack }, { "modsecurity", "off" } }, false },
    };
    for (bool nonStd : { false, true }) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.params.size()) + " parameters"
                         + (nonStd ? " (int)" : " (std::exception)"));
            host.log.clear();
            boom::armed = "msc_rules_add_remote";
            boom::nonStd = nonStd;
            serve(c.params);
            EXPECT_TRUE(boom::armed.empty()) << "the engine call was not reached";
            EXPECT_TRUE(hasLine(XOI_LOG_ERROR,
                                "[Module:quorvane] ParseConfig parameter[1] "
                                "modsecurity_rules_remote failed inside the engine, ignored.\n"));
            for (const auto &l : host.log.lines()) {
                EXPECT_EQ(l.text.find(key), std::string::npos) << l.text;
            }
            EXPECT_EQ(conf(&root)->enable != 0, c.enabled);
            EXPECT_EQ(qvtest::ruleCount(conf(&root)->rules_set), 1u);
            if (c.enabled) {
                stillInspects(&root);
            }
            host.unconfigure();
        }
    }
}

}  // namespace
