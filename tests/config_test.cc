// Configuration levels, the four keys and rule loading, with the real engine.
#include <cstring>

#include "fixture.h"

namespace qvtest {
namespace {

// Checks how configuration parameters become msc_conf_t records, and what those records then do to
// requests. Records come about in two ways: through the host, with serve() or configure() walking
// the nodes, or straight from parse(), in which case the test must drop() them itself. Results are
// read from three places: the record's fields, the recorded log lines and the final status of a
// request. A lower record borrows the engine of the server record above it, so the tests drop
// lower records first. Tests that parse several times clear the log in between, because their
// checks search all lines held.
const std::string kEntry1 = std::string("[Module:quorvane] ParseConfig entry, level 1, Quorvane v")
                            + MODSECURITY_MAJOR "." MODSECURITY_MINOR "." MODSECURITY_PATCHLEVEL
                            + "\n";

// The first directive matters as much as the rule: the engine does not block until it is switched
// on. With both, "/?q=attack" ends in 403 and other arguments pass.
const char *kDenyAttack =
    "SecRuleEngine On\n"
    "SecRule ARGS \"@contains attack\" \"id:1,phase:1,deny,status:403\"";

class ConfigTest : public ModuleTest {
protected:
    // parse_config called the way a host calls it.
    void *parse(const Params &ps, void *parent, int level) {
        std::vector<module_param_info_t> infos;
        for (const auto &p : ps) {
            // The search has no end test, so p.first must be one of the module's own keys; an
            // index outside the table has to be built by hand, as UnknownKeyIndexIsIgnored does.
            uint16_t k = 0;
            while (strcmp(mod->config_parser->config_keys[k].config_key, p.first.c_str()) != 0) k++;
            // The length leaves out the terminating zero, and the pointer refers to the caller's
            // string, so ps has to stay alive until parse_config returns.
            infos.push_back({ k, static_cast<uint16_t>(p.second.size()),
                              const_cast<char *>(p.second.c_str()) });
        }
        // An empty list goes in as a null pointer with count 0, which the module must accept at
        // any level.
        return mod->config_parser->parse_config(infos.empty() ? nullptr : infos.data(),
                                                static_cast<int>(infos.size()), parent, level,
                                                nullptr);
    }
    void drop(void *rec) { mod->config_parser->free_config(rec); }

    // One request through a node; the status the host ends with.
    int request(hostcore::ConfigNode *n, const std::string &target) {
        // The session is local, so it is gone before the caller drops the record that the node
        // points to.
        hostcore::Session s(host, n);
        fillRequest(s, target);
        runAll(s);
        return s.status;
    }
};

TEST_F(ConfigTest, ServerLevelWithoutParameters)
{
    serve({});
    // Comparing the whole list, not searching it, also proves that nothing else was logged.
    EXPECT_EQ(texts(), std::vector<std::string>{ kEntry1 });
    EXPECT_TRUE(hasLine(XOI_LOG_INFO, kEntry1));
    const msc_conf_t *c = conf(&root);
    // Even with no parameters and the module off, the server level builds an engine and an empty
    // rule set, which lower levels can rely on. The assertion stops the test before the next line
    // dereferences the engine.
    ASSERT_NE(c->modsec, nullptr);
    EXPECT_EQ(c->modsec->getConnectorInformation(), "quorvane 1.4");
    EXPECT_EQ(ruleCount(c->rules_set), 0u);
    EXPECT_EQ(c->enable, 0);
    EXPECT_EQ(c->level, XOI_CFG_SERVER);
}

TEST_F(ConfigTest, ServerLevelSwitchedOn)
{
    serve({ { "modsecurity", "on" } });
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           kEntry1, "[Module:quorvane] ParseConfig parameter[0] modsecurity on\n",
                           "[Module:quorvane] Enable flag interpreted as 1\n" }));
    EXPECT_TRUE(hasLine(XOI_LOG_DEBUG, "[Module:quorvane] ParseConfig parameter[0] modsecurity on\n"));
    EXPECT_TRUE(hasLine(XOI_LOG_INFO, "[Module:quorvane] Enable flag interpreted as 1\n"));
    EXPECT_EQ(conf(&root)->enable, 1);
}

TEST_F(ConfigTest, FlagValues)
{
    struct Case { const char *value; int server; int belowOn; bool understood; };
    // Each value is tried at server level, where the flag starts at 0, and below a level that is
    // on, where it starts at 1. Values that are not understood leave the starting value alone:
    // "yes" gives 0 and then 1. The empty string does the same but without an error, and "on "
    // fails because of its trailing space. Letter case does not matter.
    const Case cases[] = {
        { "on", 1, 1, true },   { "ON", 1, 1, true },   { "Off", 0, 0, true },
        { "oN", 1, 1, true },   { "off", 0, 0, true },  { "yes", 0, 1, false },
        { "1", 0, 1, false },   { "on ", 0, 1, false }, { "", 0, 1, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("value '") + c.value + "'");
        host.log.clear();
        void *srv = parse({ { "modsecurity", c.value } }, nullptr, XOI_CFG_SERVER);
        EXPECT_EQ(static_cast<msc_conf_t *>(srv)->enable, c.server);
        // This has to be checked before the second round of parsing below, which would log the
        // same error again.
        EXPECT_EQ(logged("not understood"), !c.understood);
        if (!c.understood) {
            EXPECT_TRUE(hasLine(XOI_LOG_ERROR, std::string("[Module:quorvane] ParseConfig error, "
                                                           "'modsecurity ") + c.value
                                                   + "' not understood.\n"));
        }
        void *on = parse({ { "modsecurity", "on" } }, nullptr, XOI_CFG_SERVER);
        void *below = parse({ { "modsecurity", c.value } }, on, XOI_CFG_VHOST);
        EXPECT_EQ(static_cast<msc_conf_t *>(below)->enable, c.belowOn);
        drop(below);
        drop(on);
        drop(srv);
    }
}

TEST_F(ConfigTest, LastFlagWins)
{
    serve({ { "modsecurity", "on" }, { "modsecurity", "off" } });
    // Both parameters are applied in order, each with its own line; the second simply overwrites
    // the first.
    EXPECT_EQ(count("Enable flag interpreted as"), 2u);
    EXPECT_TRUE(logged("[Module:quorvane] Enable flag interpreted as 0\n"));
    EXPECT_EQ(conf(&root)->enable, 0);
}

TEST_F(ConfigTest, LowerLevelWithoutParametersInheritsNoRules)
{
    root.params = { { "modsecurity", "on" }, { "modsecurity_rules", kDenyAttack } };
    hostcore::ConfigNode *vhost = root.add(XOI_CFG_VHOST, "v");
    hostcore::ConfigNode *inherited = root.add(XOI_CFG_VHOST, "w");
    configure();
    // parse_config for the level all the same: the host would pass the
    // record above down instead
    void *own = parse({}, root.records.at(mod), XOI_CFG_VHOST);
    // Replaces the record the node got from configure(), so that request() below runs against the
    // one parsed here.
    vhost->records[mod] = own;

    const msc_conf_t *r = conf(&root), *v = conf(vhost);
    EXPECT_EQ(v->modsec, r->modsec);
    EXPECT_EQ(v->enable, 1);
    EXPECT_EQ(v->level, XOI_CFG_VHOST);
    // The switch and the engine come down from the parent, but the rule set is a new, empty one:
    // merging happens only when the level has parameters.
    EXPECT_NE(v->rules_set, r->rules_set);
    EXPECT_EQ(ruleCount(v->rules_set), 0u);
    // Only the direct call above logs this; configure() made no parse call for the two
    // parameterless nodes, which share the root's record.
    EXPECT_EQ(count("ParseConfig entry, level 4,"), 1u);
    EXPECT_FALSE(logged("msc_rules_merge"));

    // The module is on at both nodes, so the difference between 200 and 403 comes from the rules
    // alone.
    EXPECT_EQ(request(vhost, "/?q=attack"), 200);
    EXPECT_EQ(conf(inherited), r);
    EXPECT_EQ(request(inherited, "/?q=attack"), 403);
    drop(own);
}

TEST_F(ConfigTest, LowerLevelMergesBeforeItsOwnParameters)
{
    root.params = { { "modsecurity", "on" }, { "modsecurity_rules", kDenyAttack } };
    hostcore::ConfigNode *off = root.add(XOI_CFG_VHOST, "off", { { "modsecurity", "off" } });
    // An empty rule text adds nothing, but being a parameter it still makes the level take over
    // its parent's rules.
    hostcore::ConfigNode *empty = root.add(XOI_CFG_VHOST, "empty", { { "modsecurity_rules", "" } });
    hostcore::ConfigNode *more = root.add(
        XOI_CFG_VHOST, "more",
        { { "modsecurity_rules",
            "SecRule ARGS \"@contains evil\" \"id:2,phase:1,deny,status:406\"" } });
    hostcore::ConfigNode *ctx = more->add(XOI_CFG_CONTEXT, "/ctx", { { "modsecurity", "off" } });
    configure();

    EXPECT_EQ(conf(off)->enable, 0);
    EXPECT_EQ(ruleCount(conf(off)->rules_set), 1u);
    EXPECT_EQ(ruleCount(conf(empty)->rules_set), 1u);
    EXPECT_TRUE(logged("[Module:quorvane] ParseConfig parameter[0] modsecurity_rules \n"));
    // One rule merged from the root plus one of its own; the context below merges from this level,
    // not from the root, and so has two as well.
    EXPECT_EQ(ruleCount(conf(more)->rules_set), 2u);
    EXPECT_EQ(ruleCount(conf(ctx)->rules_set), 2u);

    // The merged deny rule is present here, yet the switch decides first and the request passes.
    EXPECT_EQ(request(off, "/?q=attack"), 200);
    EXPECT_EQ(request(more, "/?q=attack"), 403);
    // This level's own text never switches the rule engine on; that setting arrives with the
    // merge.
    EXPECT_EQ(request(more, "/?q=evil"), 406);
    EXPECT_EQ(request(ctx, "/?q=evil"), 200);
}

TEST_F(ConfigTest, ServerLevelWithEnclosingRecord)
{
    void *outer = parse({ { "modsecurity", "on" }, { "modsecurity_rules", kDenyAttack } },
                        nullptr, XOI_CFG_SERVER);
    // Drops the outer record's lines, so that lines[0] and lines[1] belong to the inner parse.
    host.log.clear();
    void *inner = parse({ { "modsecurity_rules", "SecRuleEngine On" } }, outer, XOI_CFG_SERVER);
    auto lines = texts();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], kEntry1);
    EXPECT_EQ(lines[1], "[Module:quorvane] ParseConfig found error.\n");
    EXPECT_TRUE(hasLine(XOI_LOG_ERROR, "[Module:quorvane] ParseConfig found error.\n"));
    auto *i = static_cast<msc_conf_t *>(inner), *o = static_cast<msc_conf_t *>(outer);
    // The misplaced record is reported but still usable: it builds its own engine, while the
    // switch and the one deny rule come from the outer record. "SecRuleEngine On" is a setting and
    // does not raise the rule count.
    EXPECT_NE(i->modsec, o->modsec);
    EXPECT_EQ(i->enable, 1);
    EXPECT_EQ(ruleCount(i->rules_set), 1u);
    drop(inner);     // frees its own engine, not the outer one
    drop(outer);
}

TEST_F(ConfigTest, LowerLevelWithoutEnclosingRecordNeverInspects)
{
    void *orphan = parse({ { "modsecurity", "on" }, { "modsecurity_rules", kDenyAttack } },
                         nullptr, XOI_CFG_VHOST);
    auto *o = static_cast<msc_conf_t *>(orphan);
    EXPECT_TRUE(logged("has no enclosing configuration"));
    // Without an engine the flag must stay 0 whatever the parameters say, or a request would reach
    // a null modsec. The child below inherits the same limit, although its own parameter says on.
    EXPECT_EQ(o->enable, 0);
    EXPECT_EQ(o->modsec, nullptr);
    void *child = parse({ { "modsecurity", "on" } }, orphan, XOI_CFG_CONTEXT);
    EXPECT_EQ(static_cast<msc_conf_t *>(child)->enable, 0);
    // the child has an enclosing record, one without an engine
    EXPECT_TRUE(hasLine(XOI_LOG_ERROR, "[Module:quorvane] ParseConfig level 8: the enclosing "
                                       "configuration has no engine, module off at this "
                                       "level.\n"));
    // Still one after two parses: the orphan logged this text, and the child the other message
    // checked above.
    EXPECT_EQ(count("has no enclosing configuration"), 1u);

    // Requests at either level go on untouched.
    hostcore::ConfigNode n;
    n.records[mod] = child;
    EXPECT_EQ(request(&n, "/?q=attack"), 200);
    drop(child);
    drop(orphan);
}

TEST_F(ConfigTest, UnknownKeyIndexIsIgnored)
{
    char val[] = "on";
    // Index 9 lies outside the key table and index 0 is "modsecurity"; the second entry proves
    // that parsing goes on after the unknown one.
    module_param_info_t ps[] = { { 9, 2, val }, { 0, 2, val } };
    void *rec = mod->config_parser->parse_config(ps, 2, nullptr, XOI_CFG_SERVER, "x");
    EXPECT_TRUE(logged("ParseConfig parameter[0] has unknown key 9"));
    EXPECT_EQ(static_cast<msc_conf_t *>(rec)->enable, 1);
    drop(rec);
}

// ---- rule loading ----------------------------------------------------------

TEST_F(ConfigTest, RuleTextAccepted)
{
    const std::string rule = "SecRule ARGS \"@contains x\" \"id:5,phase:2,deny\"";
    serve({ { "modsecurity_rules", rule } });
    // The space before the newline belongs to the format: the field after the type is empty here
    // and holds the URL for remote rules.
    EXPECT_TRUE(hasLine(XOI_LOG_INFO, "[Module:quorvane] setSecRule value: " + rule
                                          + ", type: 1 \n"));
    EXPECT_FALSE(logged("failed"));
    EXPECT_EQ(ruleCount(conf(&root)->rules_set), 1u);
}

TEST_F(ConfigTest, RuleSourcesTheEngineRefuses)
{
    const std::string missing = dataPath("no-such-file.conf");
    // Two sources that fail, then a flag: if a failure ended parsing, enable would remain 0 at the
    // end.
    serve({ { "modsecurity_rules_file", missing },
            { "modsecurity_rules", "SecNoSuchDirective On" },
            { "modsecurity", "on" } });

    EXPECT_TRUE(hasLine(XOI_LOG_INFO, "[Module:quorvane] setSecRule value: " + missing
                                          + ", type: 2 \n"));
    // Failure lines have no space after the bracket, unlike the info line above, and "ret -"
    // matches only a negative result.
    auto file = host.log.find("[Module:quorvane]setSecRule(type 2) " + missing + " failed, ret -");
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0].level, XOI_LOG_ERROR);
    EXPECT_NE(file[0].text.find(", reason: '"), std::string::npos);
    EXPECT_EQ(file[0].text.substr(file[0].text.size() - 3), "'.\n");

    EXPECT_EQ(count("[Module:quorvane]setSecRule(type 1) SecNoSuchDirective On "
                    "failed, ret -"), 1u);
    // configuration went on to the next parameter
    EXPECT_EQ(conf(&root)->enable, 1);
}

TEST_F(ConfigTest, RuleFileLoaded)
{
    serve({ { "modsecurity", "on" }, { "modsecurity_rules_file", dataPath("deny-attack.conf") } });
    EXPECT_FALSE(logged("failed"));
    EXPECT_EQ(request(&root, "/?a=attack"), 403);
}

// ---- remote rules: the key stays out of the log ---------------------------

const char *kKey = "S3cr3t-L1cense-K3y";

class RemoteRules : public ConfigTest {
protected:
    // Applies to every test of this class, whatever else it checks. The search must come before
    // the base TearDown, while the log is still there to read.
    void TearDown() override {
        for (const auto &l : host.log.lines()) {
            EXPECT_EQ(l.text.find(kKey), std::string::npos) << "key in: " << l.text;
        }
        ConfigTest::TearDown();
    }
};

TEST_F(RemoteRules, WrongWordCounts)
{
    struct Case { const char *value, *shown; };
    // The first word is taken as the key and hidden even when the count is wrong. A lone word
    // therefore shows as nothing, and of three words the last two are shown.
    const Case cases[] = { { "onlyoneword", "" },
                           { "S3cr3t-L1cense-K3y https://r.test/x extra", "https://r.test/x extra" } };
    for (const Case &c : cases) {
        const char *v = c.value;
        SCOPED_TRACE(v);
        host.log.clear();
        void *rec = parse({ { "modsecurity_rules_remote", v } }, nullptr, XOI_CFG_SERVER);
        // Enough for the two cases above only: no space means one word, otherwise three.
        int words = strchr(v, ' ') == nullptr ? 1 : 3;
        EXPECT_TRUE(hasLine(XOI_LOG_DEBUG, "[Module:quorvane] InRemoteRule parameter count: "
                                               + std::to_string(words)
                                               + " (must be 2: license url)\n"));
        // A wrong count ends the handling of this parameter before any rule loading is tried.
        EXPECT_FALSE(logged("setSecRule"));
        EXPECT_TRUE(hasLine(XOI_LOG_DEBUG, std::string("[Module:quorvane] ParseConfig parameter[0] "
                                                       "modsecurity_rules_remote ") + c.shown + "\n"));
        drop(rec);
    }
}

TEST_F(RemoteRules, DownloadFailureNamesTheUrlOnly)
{
    // A local address and a port where no server is expected, so the download fails without
    // outside network access.
    const std::string url = "https://127.0.0.1:1/rules.conf";
    // Two spaces on purpose: the run counts as one separator, giving two words and a URL without a
    // leading blank.
    serve({ { "modsecurity_rules_remote", std::string(kKey) + "  " + url } });
    EXPECT_TRUE(hasLine(XOI_LOG_DEBUG, "[Module:quorvane] ParseConfig parameter[0] "
                                       "modsecurity_rules_remote " + url + "\n"));
    EXPECT_TRUE(logged("InRemoteRule parameter count: 2 "));
    EXPECT_TRUE(hasLine(XOI_LOG_INFO, "[Module:quorvane] setSecRule value: " + url + ", type: 3 "
                                          + url + "\n"));
    EXPECT_EQ(count("[Module:quorvane]setSecRule(type 3) " + url + " failed, ret -"), 1u);
}

TEST_F(RemoteRules, PlainHttpIsRefused)
{
    // The upper-case scheme is there to show that changing the case does not get round the check.
    for (const char *url : { "http://rules.test/r.conf", "ftp://rules.test/r.conf", "HTTP://x" }) {
        SCOPED_TRACE(url);
        host.log.clear();
        void *rec = parse({ { "modsecurity_rules_remote", std::string(kKey) + " " + url } },
                          nullptr, XOI_CFG_SERVER);
        EXPECT_TRUE(hasLine(XOI_LOG_ERROR, std::string("[Module:quorvane]setSecRule(type 3) ")
                                               + url
                                               + " refused: remote rules need an https:// URL.\n"));
        EXPECT_EQ(ruleCount(static_cast<msc_conf_t *>(rec)->rules_set), 0u);
        drop(rec);
    }
}

// ---- the engine's log lines -----------------------------------------------

TEST_F(ConfigTest, EngineLinesReachTheSessionLog)
{
    // The rule passes the request and only logs, so the message has to travel from the engine
    // through the module to the host's log.
    serve({ { "modsecurity", "on" },
            { "modsecurity_rules", "SecRuleEngine On\n"
                                   "SecRule ARGS \"@contains hello\" "
                                   "\"id:7,phase:1,pass,log,msg:'greeting seen'\"" } });
    hostcore::Session s(host, &root);
    fillRequest(s, "/?x=hello");
    runAll(s);
    bool found = false;
    for (const auto &l : host.log.find("greeting seen")) {
        // The message also occurs in the rule text logged by setSecRule, which has no session.
        // Without this skip the handle check below would fail on that line.
        if (l.session == nullptr) continue;    // the rule text, while configuring
        found = true;
        EXPECT_EQ(l.session, s.handle());
        EXPECT_EQ(l.level, XOI_LOG_INFO);
        EXPECT_EQ(l.text.rfind("[Module:quorvane] ", 0), 0u);
        EXPECT_EQ(l.text.back(), '\n');
    }
    // The loop's checks hold trivially if no line has a session; this makes at least one
    // necessary.
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qvtest
