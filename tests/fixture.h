// A host core with quorvane.so loaded and the probe bound over it, a
// configuration tree to fill, and helpers to drive one session through the
// hook points.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <modsecurity/modsecurity.h>
#include <modsecurity/rules_set.h>

#include "core.h"
#include "probe.h"
#include "records.h"     // the module's own records, to read them as it lays them out

namespace qvtest {

inline size_t
ruleCount(modsecurity::RulesSet *rs)
{
    size_t n = 0;
    for (int i = 0; i < modsecurity::Phases::NUMBER_OF_PHASES; i++) {
        n += rs->m_rulesSetPhases[i]->size();
    }
    return n;
}

using Params = std::vector<std::pair<std::string, std::string>>;

inline std::string
dataPath(const std::string &name)
{
    return std::string(QV_TEST_DATA) + "/" + name;
}

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(host.load(QV_MODULE_PATH, "quorvane", &err)) << err;
        mod = host.modules().front()->rec;
        probe.bindThread();
    }
    void TearDown() override { host.unconfigure(); }

    // Server level with `params`, configured at once.
    hostcore::ConfigNode *serve(const Params &params) {
        root.params = params;
        configure();
        return &root;
    }
    void configure() {
        std::string err;
        ASSERT_TRUE(host.configure(&root, &err)) << err;
    }

    // Server level switched on with `rules` after "SecRuleEngine On"; the
    // configuration's lines are cleared from the log.
    void on(const std::string &rules = "") {
        serve({ { "modsecurity", "on" }, { "modsecurity_rules", "SecRuleEngine On\n" + rules } });
        host.log.clear();
    }

    // The record that ParseConfig built for a node.
    const msc_conf_t *conf(hostcore::ConfigNode *n) {
        return static_cast<const msc_conf_t *>(n->records.at(mod));
    }
    const ModData_t *data(hostcore::Session &s) {
        auto it = s.moduleData.find({ mod, XOI_DATA_HTTP });
        return it == s.moduleData.end() ? nullptr : static_cast<const ModData_t *>(it->second);
    }

    // Whether the module made a host call whose trace entry starts with `prefix`.
    static bool called(const qvprobe::SessionProbe &s, const std::string &prefix) {
        return std::any_of(s.trace.begin(), s.trace.end(),
                           [&](const std::string &c) { return c.rfind(prefix, 0) == 0; });
    }

    // Lines whose text contains `needle`.
    size_t count(const std::string &needle) const { return host.log.find(needle).size(); }
    bool logged(const std::string &needle) const { return count(needle) > 0; }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto &l : host.log.lines()) out.push_back(l.text);
        return out;
    }
    // The exact line, with its level, is in the log.
    bool hasLine(int level, const std::string &text) const {
        for (const auto &l : host.log.lines())
            if (l.level == level && l.text == text) return true;
        return false;
    }

    // A plain GET from 10.0.0.1:5555 to example.test:8080.
    void fillRequest(hostcore::Session &s, const std::string &target = "/index.html",
                     const std::string &method = "GET") {
        s.setRequest(method, target);
        s.vars[XOI_VAR_SERVER_NAME] = "example.test";
        s.vars[XOI_VAR_SERVER_PORT] = "8080";
        s.vars[XOI_VAR_REMOTE_ADDR] = "10.0.0.1";
        s.vars[XOI_VAR_REMOTE_PORT] = "5555";
        s.reqHeaders = { { "Host", "example.test" }, { "User-Agent", "qvtest" },
                         { "Accept", "*/*" } };
    }

    // The whole road a host takes, with the response already in the
    // session.  Returns the point that stopped, or 0.
    int runAll(hostcore::Session &s) { return hostcore::RequestRun(host, s).runAll(); }

    hostcore::Host           host;
    qvprobe::Probe      probe{ host };
    hostcore::ConfigNode     root;
    const xoi_module_t *mod = nullptr;
};

}  // namespace qvtest
