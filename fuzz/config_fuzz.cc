// Fuzz target: parameter lists through the module's configuration parser
// at every level, each level built on the record of the level around it,
// then free_config for every record, innermost first.
//
// Input, one directive a line (see input.h):
//   server | listener | vhost | context   start a node of that level (server:
//                                         back to the server node); its
//                                         enclosing record is the latest node
//                                         of a level above it
//   orphan                                a context node with no enclosing record
//   force                                 parse the node even without parameters
//   0..4 VALUE                            a parameter with that key index (4 is
//                                         no key of the module's)
// A value "@/name" names the file `name` under fuzz/data.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <modsecurity/rules_set.h>

#include "core.h"
#include "input.h"
#include "records.h"

namespace {

struct Node {
    int                                          level = XOI_CFG_SERVER;
    int                                          parent = -1;   // -1: none
    bool                                         force = false;
    std::vector<std::pair<uint16_t, std::string>> params;
};

hostcore::Host          *g_host = nullptr;
const xoi_module_t *g_mod = nullptr;

// Whether the engine may read this rules file: no devices, nothing large,
// nothing that reaches outside the process.
bool
safeRulesFile(std::string &path)
{
    if (path.compare(0, 2, "@/") == 0) {
        path = std::string(QV_FUZZ_DATA) + path.substr(1);
    }
    if (path.find('\0') != std::string::npos) {
        return true;   // the engine sees the name up to the zero byte
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return true;   // not there: the engine's error path
    }
    if (!S_ISREG(st.st_mode) || st.st_size > 65536) {
        return false;
    }
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return true;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t n = fread(&text[0], 1, text.size(), f);
    fclose(f);
    text.resize(n);
    return !qvfuzz::reachesOutside(text) && !qvfuzz::crashesTheEngine(text);
}

// Gives the remote-rules value a key of ours: the first word, up to a zero
// byte, as the splitter divides it, becomes `token`.  The token is found
// nowhere else, so any log line that holds it shows a key.
bool
plantKey(std::string &v, const std::string &token)
{
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    size_t b = 0;
    while (b < v.size() && blank(v[b])) b++;
    size_t e = b;
    while (e < v.size() && !blank(v[e]) && v[e] != '\0') e++;
    if (e == b) return false;
    v.replace(b, e - b, token);
    return true;
}

int
levelOf(const std::string &w)
{
    if (w == "server") return XOI_CFG_SERVER;
    if (w == "listener") return XOI_CFG_LISTENER;
    if (w == "vhost") return XOI_CFG_VHOST;
    if (w == "context") return XOI_CFG_CONTEXT;
    return 0;
}

}  // namespace

// Remote rules would go out to the network: the engine's answer here is the
// one it gives when the server cannot be reached.
namespace modsecurity {
extern "C" int
msc_rules_add_remote(RulesSet *, const char *key, const char *uri, const char **error)
{
    // the module hands over two terminated words (either may be empty)
    volatile size_t n = strlen(key) + strlen(uri);
    (void) n;
    *error = strdup("Failed to download: Couldn't resolve host name");
    return -1;
}
}  // namespace modsecurity

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    static hostcore::Host host;
    std::string err;
    if (!host.load(QV_MODULE_PATH, "quorvane", &err)) {
        fprintf(stderr, "%s\n", err.c_str());
        abort();
    }
    g_host = &host;
    g_mod = host.modules().front()->rec;
    return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<Node> nodes(1);
    int               last[9] = { 0 };   // latest node of each level
    last[XOI_CFG_SERVER] = 0;
    last[XOI_CFG_LISTENER] = last[XOI_CFG_VHOST] = last[XOI_CFG_CONTEXT] = -1;
    size_t params = 0;
    int    cur = 0;

    for (auto &l : qvfuzz::parse(data, size)) {
        if (int lv = levelOf(l.word)) {
            if (lv == XOI_CFG_SERVER) {
                cur = 0;
                continue;
            }
            if (nodes.size() >= 32) return 0;
            Node n;
            n.level = lv;
            for (int up = lv >> 1; up >= XOI_CFG_SERVER; up >>= 1) {
                if (last[up] >= 0) { n.parent = last[up]; break; }
            }
            nodes.push_back(std::move(n));
            cur = static_cast<int>(nodes.size()) - 1;
            last[lv] = cur;
            for (int down = lv << 1; down <= XOI_CFG_CONTEXT; down <<= 1) last[down] = -1;
        } else if (l.word == "orphan") {
            if (nodes.size() >= 32) return 0;
            Node n;
            n.level = XOI_CFG_CONTEXT;
            nodes.push_back(std::move(n));
            cur = static_cast<int>(nodes.size()) - 1;
        } else if (l.word == "force") {
            nodes[cur].force = true;
        } else if (l.word.size() == 1 && l.word[0] >= '0' && l.word[0] <= '4') {
            auto key = static_cast<uint16_t>(l.word[0] - '0');
            if (++params > 64 || l.value.size() > UINT16_MAX) return 0;
            if (key == 1 && (qvfuzz::reachesOutside(l.value)
                             || qvfuzz::crashesTheEngine(l.value))) {
                return 0;
            }
            if (key == 2 && !safeRulesFile(l.value)) return 0;
            nodes[cur].params.emplace_back(key, std::move(l.value));
        }
    }

    // Remote-rules keys must not reach the log, whatever the value around
    // them.  (An input that holds the token's prefix itself is no test.)
    std::vector<std::string> secrets;
    for (auto &n : nodes) {
        for (auto &p : n.params) {
            if (p.second.find("QvKey") != std::string::npos) return 0;
        }
    }
    for (auto &n : nodes) {
        for (auto &p : n.params) {
            std::string token = "QvKey" + std::to_string(secrets.size()) + "Secret";
            if (p.first == 3 && plantKey(p.second, token)) secrets.push_back(token);
            if (p.second.size() > UINT16_MAX) return 0;
        }
    }

    g_host->bindThread();
    const xoi_confparser_t *cp = g_mod->config_parser;
    std::vector<void *> recs(nodes.size(), nullptr);
    std::vector<bool>   owned(nodes.size(), false);

    for (size_t i = 0; i < nodes.size(); i++) {
        Node &n = nodes[i];
        void *up = n.parent >= 0 ? recs[n.parent] : nullptr;
        if (i != 0 && n.params.empty() && !n.force && n.parent >= 0) {
            recs[i] = up;   // the host hands the enclosing record down
            continue;
        }
        std::vector<module_param_info_t> ps;
        for (auto &p : n.params) {
            ps.push_back({ p.first, static_cast<uint16_t>(p.second.size()), &p.second[0] });
        }
        recs[i] = cp->parse_config(ps.empty() ? nullptr : ps.data(), static_cast<int>(ps.size()),
                                   up, n.level, "fuzz");
        owned[i] = true;
        if (recs[i] == nullptr) {
            abort();   // only out of memory may leave a level without a record
        }
        auto *v = static_cast<const msc_conf_t *>(recs[i]);
        // a record without an engine or a rule set must never inspect
        if ((v->modsec == nullptr || v->rules_set == nullptr) && v->enable != 0) {
            abort();
        }
        if (v->level != n.level) {
            abort();
        }
    }

    for (size_t i = nodes.size(); i-- > 0;) {
        if (owned[i]) cp->free_config(recs[i]);
    }
    for (const auto &l : g_host->log.lines()) {
        for (const auto &k : secrets) {
            if (l.text.find(k) != std::string::npos) {
                fprintf(stderr, "remote-rules key in the log: %s\n", l.text.c_str());
                abort();
            }
        }
    }
    g_host->log.clear();
    return 0;
}
