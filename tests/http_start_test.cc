// xoi-host's start-up steps, from a configuration text to a host ready to
// serve, as its main and the HTTP fuzz target take them.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config.h"
#include "core.h"

namespace {

// A scratch directory with a document root, a link to it and a file.
class StartUp : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-start.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(mkdir((dir + "/www").c_str(), 0755), 0);
        ASSERT_EQ(symlink((dir + "/www").c_str(), (dir + "/link").c_str()), 0);
    }
    void TearDown() override {
        unlink((dir + "/link").c_str());
        rmdir((dir + "/www").c_str());
        rmdir(dir.c_str());
    }

    std::string config(const std::string &module, const std::string &record) const {
        return "server:\n"
               "  modules:\n"
               "    - { path: \"" + module + "\", name: " + record + " }\n"
               "  params:\n"
               "    - modsecurity on\n"
               "    - modsecurity_typo on\n"
               "listeners:\n"
               "  - listen: 127.0.0.1:0\n"
               "    vhosts:\n"
               "      - name: a\n"
               "        root: " + dir + "/link\n"
               "        contexts:\n"
               "          - { path: /gone, root: " + dir + "/missing }\n"
               "          - { path: /same }\n";
    }

    std::string dir;
};

// The modules are loaded and configured, a parameter no module knows is
// warned of, and every root is a real path (through the link) or, when it
// does not resolve, cleared with a line.  A module that is refused fails
// the start, and the roots are resolved all the same.
TEST_F(StartUp, PrepareHostLoadsConfiguresAndResolvesRoots)
{
    struct Case {
        const char *name;
        std::string module, record;
        bool        ok;
        const char *err;
    };
    const Case cases[] = {
        { "the module", QV_MODULE_PATH, "quorvane", true, "" },
        { "a refused module", QV_BADSIG_PATH, "quorvane", false, "signature" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hosthttp::ServerConf conf;
        std::string          err;
        ASSERT_TRUE(hosthttp::parseConfig(config(c.module, c.record), "test", conf, &err)) << err;
        hostcore::Host host;
        host.bindThread();
        EXPECT_EQ(hosthttp::prepareHost(conf, host, &err), c.ok) << err;
        EXPECT_NE(err.find(c.err), std::string::npos) << err;

        const hosthttp::VhostConf &v = conf.listeners[0].vhosts[0];
        EXPECT_EQ(v.root, dir + "/www");
        const hosthttp::ContextConf *gone = hosthttp::matchContext(v, "/gone");
        const hosthttp::ContextConf *same = hosthttp::matchContext(v, "/same");
        ASSERT_TRUE(gone != nullptr && same != nullptr);
        EXPECT_EQ(gone->root, "");
        EXPECT_EQ(same->root, dir + "/www");
        EXPECT_EQ(host.log.find("document root " + dir + "/missing: No such file").size(), 1u);

        EXPECT_EQ(host.log.find("parameter 'modsecurity_typo' in server: no module knows it").size(),
                  c.ok ? 1u : 0u);
        EXPECT_EQ(host.log.find("loaded module quorvane from").size(), c.ok ? 1u : 0u);
        host.unconfigure();
    }
}

TEST(StartUpSteps, Overrides)
{
    struct Case {
        hosthttp::Overrides o;
        const char         *err;    // null: taken
    };
    const Case cases[] = {
        { { "127.0.0.1:0", "/tmp/x.log", "debug" }, nullptr },
        { { "", "", "" }, nullptr },
        { { "nothing", "", "" }, "--listen nothing is not HOST:PORT" },
        { { "", "", "loud" }, "--log-level is error, warn, info or debug, not 'loud'" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.o.listen + "|" + c.o.logLevel);
        hosthttp::ServerConf conf;
        std::string          err;
        ASSERT_TRUE(hosthttp::parseConfig("listeners: [{ listen: '127.0.0.1:8080' }]\n"
                                          "server: { log_level: warn }", "test", conf, &err));
        EXPECT_EQ(hosthttp::applyOverrides(conf, c.o, &err), c.err == nullptr);
        if (c.err != nullptr) {
            EXPECT_EQ(err, c.err);
            continue;
        }
        EXPECT_EQ(conf.listeners[0].address, c.o.listen.empty() ? "127.0.0.1:8080" : c.o.listen);
        EXPECT_EQ(conf.listeners[0].node->name, conf.listeners[0].address);
        EXPECT_EQ(conf.logFile, c.o.logFile);
        EXPECT_EQ(conf.logLevel, c.o.logLevel.empty() ? "warn" : c.o.logLevel);
    }
}

}  // namespace
