// The module as the host finds it: one exported record, its tables, init
// and the release of session data.
#include <cstdio>
#include <cstring>
#include <thread>

#include "fixture.h"

namespace qvtest {
namespace {

// Checks the built module from outside and inside: nm lists its dynamic symbols, a bare host tries
// loads that must be refused, and the RecordTest cases read the tables of the record through the
// fixture's mod and host. The symbol helper returns an empty list when nm cannot be started, which
// makes the export test fail, not pass unnoticed.
std::vector<std::string>
definedDynamicSymbols(const std::string &path)
{
    std::vector<std::string> out;
    std::string cmd = "nm -D --defined-only " + path;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char line[1024];
    while (fgets(line, sizeof(line), p) != nullptr) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
        // The name is what follows the last space, so "0000000000001000 D quorvane" gives
        // "quorvane"; a line without spaces is kept whole.
        size_t sp = l.rfind(' ');
        out.push_back(sp == std::string::npos ? l : l.substr(sp + 1));
    }
    // pclose waits for nm and returns its exit status, so a failed run is reported along with the
    // command.
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

TEST(Export, OnlyTheRecordIsExported)
{
    EXPECT_EQ(definedDynamicSymbols(QV_MODULE_PATH), std::vector<std::string>{ "quorvane" });
}

TEST(Export, HostRefusesWrongSignatureAndMissingRecord)
{
    hostcore::Host h;
    std::string err;
    EXPECT_FALSE(h.load(QV_BADSIG_PATH, "quorvane", &err));
    EXPECT_NE(err.find("signature word 0x584f494d00010001"), std::string::npos) << err;
    // The same file as in the export test, asked for under a name it does not export.
    EXPECT_FALSE(h.load(QV_MODULE_PATH, "ngx_module", &err));
    EXPECT_NE(err.find("no record named 'ngx_module'"), std::string::npos) << err;
    // Neither refused load may leave a module registered in the host.
    EXPECT_TRUE(h.modules().empty());
}

using RecordTest = ModuleTest;

TEST_F(RecordTest, RecordFields)
{
    EXPECT_EQ(mod->signature, static_cast<int64_t>(0x584F494D00010002LL));
    EXPECT_EQ(mod->reqhandler, nullptr);
    EXPECT_STREQ(mod->about, "quorvane 1.4");
    for (int32_t w : mod->reserved) {
        EXPECT_EQ(w, 0);
    }
    ASSERT_NE(mod->config_parser, nullptr);
    const xoi_config_key_t *k = mod->config_parser->config_keys;
    const char *names[] = { "modsecurity", "modsecurity_rules", "modsecurity_rules_file",
                            "modsecurity_rules_remote" };
    // Each id equals the key's position, so reordering the table changes the ids:
    // "modsecurity_rules_file" is 2. The null key after the fourth entry ends the list.
    for (uint16_t i = 0; i < 4; i++) {
        EXPECT_STREQ(k[i].config_key, names[i]);
        EXPECT_EQ(k[i].id, i);
        EXPECT_EQ(k[i].level, 0);
    }
    EXPECT_EQ(k[4].config_key, nullptr);
}

TEST_F(RecordTest, HookTable)
{
    struct Row { int index; short priority; short flag; };
    // Rows are compared by position, so order counts. Only the URI map and HTTP end hooks carry
    // the enabled flag from the start.
    const Row want[] = {
        { XOI_HKPT_URI_MAP, XOI_HOOK_NORMAL, XOI_FLAG_ENABLED },
        { XOI_HKPT_RCVD_REQ_BODY, XOI_HOOK_FIRST, 0 },
        { XOI_HKPT_RCVD_RESP_HEADER, XOI_HOOK_FIRST, 0 },
        { XOI_HKPT_HANDLER_RESTART, XOI_HOOK_NORMAL, 0 },
        { XOI_HKPT_HTTP_END, XOI_HOOK_NORMAL, XOI_FLAG_ENABLED },
        { XOI_HKPT_RCVD_RESP_BODY, XOI_HOOK_LAST + 1, 0 },
    };
    const xoi_serverhook_t *h = mod->serverhook;
    for (size_t i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(h[i].index, want[i].index);
        EXPECT_EQ(h[i].priority, want[i].priority);
        EXPECT_EQ(h[i].flag, want[i].flag);
        EXPECT_NE(h[i].cb, nullptr);
    }
    // EndSession serves both the handler restart and the end of HTTP.
    EXPECT_EQ(h[3].cb, h[4].cb);
    // The seventh entry is all zero and closes the table.
    EXPECT_EQ(h[6].index, 0);
    EXPECT_EQ(h[6].cb, nullptr);
    EXPECT_EQ(h[6].priority, 0);
    EXPECT_EQ(h[6].flag, 0);
}

TEST_F(RecordTest, InitRegistersReleaseAtHttpLevel)
{
    const auto &m = *host.modules().front();
    // Exactly one release function, registered at the HTTP level and at no other.
    ASSERT_EQ(m.release.size(), 1u);
    ASSERT_EQ(m.release.count(XOI_DATA_HTTP), 1u);
    // The release function takes null and a record without transaction.
    xoi_release_pf release = m.release.at(XOI_DATA_HTTP);
    EXPECT_EQ(release(nullptr), 0);
}

TEST_F(RecordTest, InitIgnoresFailureOfTheHost)
{
    // On a thread that belongs to no host, init_module_data fails.
    int result = -2;
    // The starting value -2 shows that init really ran and returned 0. The thread sets g_api
    // itself before calling init, and join makes its write to result visible before the check.
    std::thread t([&] {
        g_api = hostcore::Host::api();
        result = mod->init_pf(const_cast<xoi_module_t *>(mod));
    });
    t.join();
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace qvtest
