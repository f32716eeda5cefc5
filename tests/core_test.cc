// The host core's own pieces that the module relies on.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

#include "core.h"
#include "host/xo_confparser.h"
#include "probe.h"

namespace {

std::vector<std::string>
split(const std::string &line)
{
    xo_confparser_t cp;
    xo_confparser(&cp);
    xo_objarray_t *a = xo_confparser_line(&cp, line.data(), line.data() + line.size());
    std::vector<std::string> out;
    for (int i = 0; i < xo_objarray_getsize(a); i++) {
        auto *w = static_cast<xo_str_t *>(xo_objarray_getobj(a, i));
        EXPECT_EQ(strlen(xo_str_cstr(w)), w->len);
        out.emplace_back(xo_str_cstr(w));
    }
    EXPECT_EQ(xo_objarray_getobj(a, xo_objarray_getsize(a)), nullptr);
    xo_confparser_d(&cp);
    return out;
}

TEST(Splitter, WordsAtWhiteSpace)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(split("key https://r.test/x"), (V{ "key", "https://r.test/x" }));
    EXPECT_EQ(split("  \tkey \r\n url  "), (V{ "key", "url" }));
    EXPECT_EQ(split("one"), (V{ "one" }));
    EXPECT_EQ(split("a b c"), (V{ "a", "b", "c" }));
    EXPECT_EQ(split(""), V{});
    EXPECT_EQ(split("   "), V{});
    // the end bound is honoured: bytes past it are not read
    std::string s = "k u tail";
    xo_confparser_t cp;
    xo_confparser(&cp);
    EXPECT_EQ(xo_objarray_getsize(xo_confparser_line(&cp, s.data(), s.data() + 3)), 2);
    xo_confparser_d(&cp);
}

TEST(BodyBuffer, BlocksAndOffsets)
{
    hostcore::BodyBuffer b;
    b.setSplit("abcdefghij", { 4, 4 });
    EXPECT_EQ(b.size(), 10);
    int len = 0;
    const char *p = b.acquire(4, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, len), "efgh");
    p = b.acquire(8, &len);
    EXPECT_EQ(std::string(p, len), "ij");
    EXPECT_EQ(b.acquire(10, &len), nullptr);
    EXPECT_EQ(b.acquire(-1, &len), nullptr);
    EXPECT_TRUE(b.eof(10));
    EXPECT_FALSE(b.eof(9));
}

// What a module sets through the services is kept apart from what the
// handler sets, for a front end that answers a stopped request.
TEST(Session, RecordsWhatTheModulesSet)
{
    hostcore::Host    host;
    hostcore::Session s(host);
    const xoi_api_t *api = hostcore::Host::api();

    s.status = 404;   // the handler's
    s.respHeaders = { { "location", "/handler" } };
    EXPECT_EQ(s.moduleStatus, 0);
    EXPECT_FALSE(s.moduleLocation);

    api->set_status_code(s.handle(), 302);
    EXPECT_EQ(api->set_resp_header(s.handle(), XOI_RSPHDR_LOCATION, nullptr, 0, "/a", 2, 0), 0);
    EXPECT_EQ(s.status, 302);
    EXPECT_EQ(s.moduleStatus, 302);
    ASSERT_TRUE(s.moduleLocation);
    EXPECT_EQ(*s.moduleLocation, "/a");
    EXPECT_EQ(s.respHeaders, (hostcore::Headers{ { "Location", "/a" } }));

    // by name too; a refused value is not recorded
    EXPECT_EQ(api->set_resp_header(s.handle(), 0, "LOCATION", 8, "/b", 2, 0), 0);
    EXPECT_EQ(*s.moduleLocation, "/b");
    EXPECT_EQ(api->set_resp_header(s.handle(), 0, "Location", 8, "/c\r\nX: y", 9, 0), -1);
    EXPECT_EQ(*s.moduleLocation, "/b");
    EXPECT_EQ(api->set_resp_header(s.handle(), 0, "X-Other", 7, "v", 1, 1), 0);
    EXPECT_EQ(*s.moduleLocation, "/b");
}

// load refuses what runPoint could not run whole: more hooks on one point
// than it holds, counted over every module loaded; a failed init; and a
// module already loaded, by name or as the same shared object.
TEST(HostLoad, RefusesWhatItCannotRun)
{
    // held open here, so that hooks_ran outlives every refusal
    void *dl = dlopen(QV_TESTMODS_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(dl, nullptr) << dlerror();
    int *ran = static_cast<int *>(dlsym(dl, "hooks_ran"));
    ASSERT_NE(ran, nullptr);

    const std::string mods = QV_TESTMODS_PATH, other = QV_TESTMODS_OTHER_PATH;
    struct Case {
        std::vector<std::pair<std::string, const char *>> loads;   // path, name; in order
        size_t                    loaded;
        std::string               err;     // of the last load; empty: none
        int                       ran;     // hooks a run of the point runs
    };
    const Case cases[] = {
        { { { mods, "hooks16" } }, 1, "", 16 },
        { { { mods, "hooks17" } }, 0, "module hooks17 would put 17 hooks on point 6, more than "
                                      "the 16 a point runs", 0 },
        { { { mods, "hooks8" }, { other, "hooks9" } }, 1, "module hooks9 would put 17 hooks on "
                                                          "point 6, more than the 16 a point "
                                                          "runs", 8 },
        { { { mods, "initfails" } }, 0, "module initfails: init returned -1", 0 },
        { { { mods, "hooks8" }, { mods, "hooks8" } }, 1, "module hooks8 is already loaded", 8 },
        { { { mods, "hooks8" }, { other, "hooks8" } }, 1, "module hooks8 is already loaded", 8 },
        { { { mods, "hooks8" }, { mods, "hooks9" } }, 1,
          "module hooks9: " + mods + " is already loaded, as module hooks8", 8 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.loads.back().second);
        hostcore::Host h;
        std::string err;
        bool ok = true;
        for (const auto &l : c.loads) {
            ok = h.load(l.first, l.second, &err);
        }
        EXPECT_EQ(ok, c.err.empty());
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(h.modules().size(), c.loaded);
        *ran = 0;
        hostcore::Session s(h);
        EXPECT_EQ(h.runPoint(s, XOI_HKPT_URI_MAP), XOI_OK);
        EXPECT_EQ(*ran, c.ran);
    }
    dlclose(dl);
}

// quorvane listed twice, under its own path and under others that reach
// the same file: refused each time, and the module loaded first works and
// is freed once.
TEST(HostLoad, SameModuleUnderAnyPathIsRefused)
{
    const std::string real = QV_MODULE_PATH;
    // next to the module, so that a hard link to it can be made
    std::string tmpl = real.substr(0, real.rfind('/')) + "/qvcore-XXXXXX";
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    const std::string dir = tmpl;
    const std::string link = dir + "/link.so", hard = dir + "/hard.so";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    ASSERT_EQ(::link(real.c_str(), hard.c_str()), 0) << strerror(errno);

    struct Case { std::string path, name, err; };
    std::vector<Case> cases = {
        { real, "quorvane", "module quorvane is already loaded" },
        { link, "quorvane", "module quorvane is already loaded" },
    };
    const std::string base = real.substr(real.rfind('/') + 1);
    const std::string dotted = real.substr(0, real.rfind('/')) + "/./" + base;
    for (const std::string &p : { link, dotted }) {
        // under another module name: the same object all the same
        cases.push_back({ p, "second", "module second: " + p + " is already loaded, as module "
                                           "quorvane" });
    }
    cases.push_back({ hard, "second", "module second: " + hard + " is already loaded, as "
                                          "module quorvane" });

    hostcore::Host h;
    std::string    err;
    ASSERT_TRUE(h.load(real, "quorvane", &err)) << err;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + " " + c.name);
        err.clear();
        EXPECT_FALSE(h.load(c.path, c.name, &err));
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(h.modules().size(), 1u);
    }

    hostcore::ConfigNode root;
    root.params = { { "modsecurity", "on" },
                    { "modsecurity_rules", "SecRuleEngine On\nSecRule ARGS \"@contains attack\" "
                                           "\"id:1,phase:1,deny,status:403\"" } };
    ASSERT_TRUE(h.configure(&root, &err)) << err;
    h.bindThread();
    hostcore::Session s(h, &root);
    s.setRequest("GET", "/?a=attack");
    EXPECT_EQ(h.runPoint(s, XOI_HKPT_URI_MAP), XOI_ERROR);
    EXPECT_EQ(s.status, 403);
    EXPECT_EQ(h.runPoint(s, XOI_HKPT_HTTP_END), XOI_OK);
    h.unconfigure();

    unlink(link.c_str());
    unlink(hard.c_str());
    rmdir(dir.c_str());
}

// Loading and configuring call into the module on the caller's thread; the
// table the thread had bound before is bound again afterwards.
TEST(HostLoad, TableBoundBeforeStaysBound)
{
    hostcore::ConfigNode root;
    root.params = { { "modsecurity", "on" } };
    hostcore::Host       h;
    qvprobe::Probe  probe(h);
    std::string     err;

    probe.bindThread();
    ASSERT_TRUE(h.load(QV_MODULE_PATH, "quorvane", &err)) << err;
    EXPECT_EQ(g_api, qvprobe::Probe::api());
    ASSERT_TRUE(h.configure(&root, &err)) << err;
    EXPECT_EQ(g_api, qvprobe::Probe::api());

    hostcore::Session s(h, &root);
    auto w = probe.watch(s);
    w.tracing = true;
    s.setRequest("GET", "/");
    EXPECT_EQ(h.runPoint(s, XOI_HKPT_URI_MAP), XOI_OK);
    EXPECT_FALSE(w.trace.empty()) << "the module's calls did not pass the probe";
    h.unconfigure();
}

// ---- the road of one request ---------------------------------------------

// `tracer` (testmods.c) has a hook on every point, listed last point first,
// writes each point it is called at, and stops at the one it is told to.
class RequestRunTest : public ::testing::Test {
protected:
    static constexpr int U = XOI_HKPT_URI_MAP, B = XOI_HKPT_RCVD_REQ_BODY,
                         RH = XOI_HKPT_RCVD_RESP_HEADER, RB = XOI_HKPT_RCVD_RESP_BODY,
                         R = XOI_HKPT_HANDLER_RESTART, E = XOI_HKPT_HTTP_END;
    static constexpr int H = 0;   // the handler, in the trace

    void SetUp() override {
        // held open here too, to reach the module's globals
        dl = dlopen(QV_TESTMODS_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(dl, nullptr) << dlerror();
        points = static_cast<int *>(dlsym(dl, "trace_points"));
        len = static_cast<int *>(dlsym(dl, "trace_len"));
        stopPoint = static_cast<int *>(dlsym(dl, "stop_point"));
        stopSkip = static_cast<int *>(dlsym(dl, "stop_skip"));
        ASSERT_TRUE(points != nullptr && len != nullptr && stopPoint != nullptr
                    && stopSkip != nullptr);
        std::string err;
        ASSERT_TRUE(host.load(QV_TESTMODS_PATH, "tracer", &err)) << err;
    }
    void TearDown() override {
        if (dl != nullptr) dlclose(dl);
    }

    // A fresh trace; the tracer stops at `point` after `skip` calls there.
    void stopAt(int point, int skip = 0) {
        *len = 0;
        *stopPoint = point;
        *stopSkip = skip;
    }
    std::vector<int> trace() const { return std::vector<int>(points, points + *len); }
    std::function<void()> handler() {
        return [this] { points[(*len)++] = H; };
    }

    hostcore::Host host;
    void          *dl = nullptr;
    int           *points = nullptr, *len = nullptr, *stopPoint = nullptr, *stopSkip = nullptr;
};

// Every caller gets the same order and the same stops, whether it runs the
// whole road, the road up to the answer and then the end, or each step as
// its part of the request arrives.  After a stop only HTTP end runs; a stop
// there stops nothing, as the answer is out; HTTP end runs once.
TEST_F(RequestRunTest, OrderAndWhatAStopEnds)
{
    struct Case {
        int              stop;         // the point whose hook stops
        std::vector<int> trace;
        int              stoppedAt;
        int              end;          // what end() says
    };
    const Case cases[] = {
        { 0,  { U, B, H, RH, RB, E }, 0,  XOI_OK },
        { U,  { U, E },               U,  XOI_OK },
        { B,  { U, B, E },            B,  XOI_OK },
        { RH, { U, B, H, RH, E },     RH, XOI_OK },
        { RB, { U, B, H, RH, RB, E }, RB, XOI_OK },
        { E,  { U, B, H, RH, RB, E }, 0,  XOI_ERROR },
    };
    enum Way { All, ToAnswer, Steps };
    for (Way way : { All, ToAnswer, Steps }) {
        for (const Case &c : cases) {
            SCOPED_TRACE("way " + std::to_string(way) + ", stop at " + std::to_string(c.stop));
            stopAt(c.stop);
            hostcore::Session    s(host);
            hostcore::RequestRun run(host, s);
            int end = XOI_OK;
            if (way == All) {
                EXPECT_EQ(run.runAll(handler()), c.stoppedAt);
                end = run.end();
            } else if (way == ToAnswer) {
                EXPECT_EQ(run.runToAnswer(handler()), c.stoppedAt == 0);
                end = run.end();
            } else {
                bool head = run.afterHead();
                bool body = run.afterBody();
                if (head && body) handler()();
                bool rh = run.afterResponseHeader();
                bool rb = run.afterResponseBody();
                EXPECT_EQ(head, c.stop != U);
                EXPECT_EQ(body, c.stop != U && c.stop != B);
                EXPECT_EQ(rh, c.stoppedAt == 0 || c.stoppedAt == RB);
                EXPECT_EQ(rb, c.stoppedAt == 0);
                end = run.end();
            }
            EXPECT_EQ(end, c.end);
            EXPECT_EQ(run.stoppedAt(), c.stoppedAt);
            EXPECT_EQ(run.stopped(), c.stoppedAt != 0);
            EXPECT_EQ(run.end(), c.end) << "a second end";
            EXPECT_EQ(trace(), c.trace);
        }
    }
}

// A handler restart runs the handler-restart point and the URI map again;
// the road then goes on from the request body.
TEST_F(RequestRunTest, RestartRunsTheUriMapAgain)
{
    struct Case {
        int              stop, skip;
        std::vector<int> trace;
        int              stoppedAt;
    };
    const Case cases[] = {
        { 0, 0, { U, R, U, B, H, RH, RB, E }, 0 },
        { U, 0, { U, E },                     U },   // stopped before the restart
        { R, 0, { U, R, E },                  R },
        { U, 1, { U, R, U, E },               U },   // the second URI map
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("stop at " + std::to_string(c.stop) + " after " + std::to_string(c.skip));
        stopAt(c.stop, c.skip);
        hostcore::Session    s(host);
        hostcore::RequestRun run(host, s);
        EXPECT_EQ(run.afterHead(), c.stop != U || c.skip > 0);
        EXPECT_EQ(run.restart(), c.stoppedAt == 0);
        EXPECT_EQ(run.runAll(handler()), c.stoppedAt);
        EXPECT_EQ(trace(), c.trace);
    }
}

// The front end asks between the response header and the response body
// whether a response-body hook will run, to read a file body only then.
TEST_F(RequestRunTest, ResponseBodyHookedOnlyWhenAHookWillRun)
{
    const xoi_module_t *rec = host.modules().front()->rec;
    struct Case {
        const char      *name;
        bool             switchedOff;   // the session's response-body hook
        int              stop;
        bool             hooked;
        std::vector<int> trace;
    };
    const Case cases[] = {
        { "on",                  false, 0,  true,  { U, B, RH, RB, E } },
        { "off for the session", true,  0,  false, { U, B, RH, E } },
        { "stopped at header",   false, RH, false, { U, B, RH, E } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stopAt(c.stop);
        hostcore::Session s(host);
        if (c.switchedOff) s.hookSwitch[{ rec, RB }] = false;
        hostcore::RequestRun run(host, s);
        run.afterHead();
        run.afterBody();
        run.afterResponseHeader();
        EXPECT_EQ(run.responseBodyHooked(), c.hooked);
        EXPECT_EQ(run.afterResponseBody(), c.stop == 0);
        run.end();
        EXPECT_EQ(trace(), c.trace);
    }
}

// The answer to a stopped request carries the status a module set while the
// request ran, when it is one that ends a request (300 to 599); a stop with
// none, or with one that does not end a request, is the server's error.
TEST_F(RequestRunTest, StopStatusIsTheModulesWhenItEndsARequest)
{
    const xoi_api_t *api = hostcore::Host::api();
    struct Case {
        int set;      // what the module set before it stopped; 0: nothing
        int answer;
    };
    const Case cases[] = {
        { 0, 500 }, { 200, 500 }, { 299, 500 }, { 300, 300 }, { 302, 302 },
        { 403, 403 }, { 599, 599 }, { 600, 500 }, { -1, 500 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("set " + std::to_string(c.set));
        stopAt(B);
        hostcore::Session    s(host);
        hostcore::RequestRun run(host, s);
        ASSERT_TRUE(run.afterHead());
        if (c.set != 0) api->set_status_code(s.handle(), c.set);
        EXPECT_FALSE(run.afterBody());
        EXPECT_EQ(run.stopStatus(), c.answer);
        run.end();
    }
}

}  // namespace
