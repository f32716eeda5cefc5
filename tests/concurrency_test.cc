// Many sessions at once on one engine and one configuration, each on its
// own thread, with the Core Rule Set: every answer is checked.  Built
// under ThreadSanitizer in CI.
#include <atomic>
#include <cstdlib>
#include <thread>

#include "fixture.h"

namespace qvtest {
namespace {

// Runs sessions from eight threads against one shared configuration tree and compares each
// answer's status, Location header and leftover module state with what its kind of request must
// give. The tree is built once on the main thread before the first worker starts; each session is
// then made, run and destroyed within a single thread.
class Concurrency : public ModuleTest {};

TEST_F(Concurrency, SessionsOnManyThreads)
{
    root.params = { { "modsecurity", "on" },
                    { "modsecurity_rules_file", QV_CRS_CONF },
                    { "modsecurity_rules",
                      "SecRule ARGS:go \"@streq away\" "
                      "\"id:10,phase:1,redirect:https://elsewhere.test/\"" } };
    hostcore::ConfigNode *bypass = root.add(XOI_CFG_CONTEXT, "/static");
    configure();
    ASSERT_FALSE(logged("failed"));
    host.log.record(false);

    struct Kind { const char *target; bool bypassed; int status; const char *location; };
    const Kind kinds[] = {
        { "/index.html?page=2", false, 200, nullptr },
        { "/search?q=1%27%20OR%20%271%27%3D%271", false, 403, nullptr },
        { "/static/x?q=1%27%20OR%20%271%27%3D%271", true, 200, nullptr },
        { "/jump?go=away", false, 302, "https://elsewhere.test/" },
        { "/p?f=../../../../etc/passwd", false, 403, nullptr },
    };

    const int threads = 8;
    const int perThread = std::getenv("QV_STRESS_N") ? std::atoi(std::getenv("QV_STRESS_N")) : 150;
    std::atomic<int> wrong{ 0 }, done{ 0 };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            probe.bindThread();
            for (int i = 0; i < perThread; i++) {
                // Neighbouring threads start on different kinds: with five kinds, thread 3 goes 3,
                // 4, 0, so denied, redirected and passed requests can overlap.
                const Kind &k = kinds[(t + i) % (sizeof(kinds) / sizeof(kinds[0]))];
                hostcore::Session s(host, k.bypassed ? bypass : &root);
                auto w = probe.watch(s);
                fillRequest(s, k.target);
                // The /static node has no parameters of its own, so this variable is what turns
                // 403, the answer to the same query on /search, into 200.
                if (k.bypassed) s.env["modsecurity"] = "off";
                s.respHeaders = { { "Content-Type", "text/html" }, { "Content-Length", "17" } };
                s.respBody.add("<html>ok</html>\r\n");
                runAll(s);
                const std::string *loc = s.respHeader("Location");
                bool ok = s.status == k.status
                          && (k.location == nullptr ? loc == nullptr
                                                    : loc != nullptr && *loc == k.location)
                          && s.moduleData.empty() && w.respBody.outstanding.empty();
                // Workers only count; the main thread judges the totals after the joins, where
                // done must reach 8 * 150 = 1200 by default.
                if (!ok) wrong++;
                done++;
            }
        });
    }
    for (auto &th : pool) th.join();
    EXPECT_EQ(done.load(), threads * perThread);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qvtest
