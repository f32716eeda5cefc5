// Fuzz target: one HTTP transaction through every hook of the module, in
// the host's order, against a small real rule set loaded once.
//
// Input, one directive a line (see input.h); every directive may be left out:
//   method M | uri U | query Q | proto P   the request line's parts
//   var ID VALUE                           any request variable (XOI_VAR_*)
//   h NAME:VALUE | hn N                    a request header | N filler headers
//   hcount N                               what get_req_headers_count reports
//   env NAME=VALUE                         a request environment value
//   cl N                                   the announced Content-Length
//   ctx N                                  0 server, 1 a context that adds a
//                                          rule, 2 a context that switches off
//   restart                                a handler restart after the URI map
//   status N | rh NAME:VALUE               the response status | a header
//   req BYTES | resp BYTES                 one more block of that body
//   reqnull | respnull                     the next block is acquired as null
//   reqlen N | resplen N                   the next block reports length N
//                                          (at most its own length)
//   reqnolen | respnolen                   the next block's length is not written
//   reqsize N | respsize N                 what get_body_buf_size reports
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core.h"
#include "input.h"
#include "probe.h"

namespace {

hostcore::Host       *g_host = nullptr;
qvprobe::Probe  *g_probe = nullptr;   // the faults below are the probe's
hostcore::ConfigNode *g_nodes[3];

struct Body {
    std::vector<std::string>      blocks;
    std::map<size_t, int64_t>     lengthAt;   // block index -> reported length
    std::set<size_t>              nullAt, noLengthAt;
    std::optional<int64_t>        size;

    void fill(hostcore::BodyBuffer &b, qvprobe::BufferProbe &p) const {
        int64_t at = 0;
        for (size_t i = 0; i < blocks.size(); i++) {
            b.add(blocks[i]);
            if (nullAt.count(i) != 0) p.nullAt.insert(at);
            if (noLengthAt.count(i) != 0) p.noLengthAt.insert(at);
            auto l = lengthAt.find(i);
            if (l != lengthAt.end()) {
                // a host may report less than the block holds, never more
                int64_t n = std::min<int64_t>(l->second, static_cast<int64_t>(blocks[i].size()));
                p.lengthAt[at] = static_cast<int>(std::max<int64_t>(n, INT32_MIN));
            }
            at += static_cast<int64_t>(blocks[i].size());
        }
        // faults named after the last block apply at the end of the body
        if (nullAt.count(blocks.size()) != 0) p.nullAt.insert(at);
        if (noLengthAt.count(blocks.size()) != 0) p.noLengthAt.insert(at);
        p.reportedSize = size;
    }
};

bool
directive(Body &b, const std::string &w, const std::string &v)
{
    size_t next = b.blocks.size();
    if (w.empty()) {
        b.blocks.push_back(v);
    } else if (w == "null") {
        b.nullAt.insert(next);
    } else if (w == "len") {
        b.lengthAt[next] = qvfuzz::number(v);
    } else if (w == "nolen") {
        b.noLengthAt.insert(next);
    } else if (w == "size") {
        b.size = qvfuzz::number(v);
    } else {
        return false;
    }
    return b.blocks.size() <= 64;
}

std::pair<std::string, std::string>
header(const std::string &v, char sep)
{
    size_t c = v.find(sep);
    if (c == std::string::npos) return { v, std::string() };
    size_t s = c + 1;
    if (s < v.size() && v[s] == ' ') s++;
    return { v.substr(0, c), v.substr(s) };
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    // the host unconfigures on its way out: the tree must outlive it
    static hostcore::ConfigNode root;
    static hostcore::Host       host;
    static qvprobe::Probe  probe(host);
    std::string err;

    if (!host.load(QV_MODULE_PATH, "quorvane", &err)) {
        fprintf(stderr, "%s\n", err.c_str());
        abort();
    }
    // QV_FUZZ_RULES: another rule file, e.g. the shipped configuration
    const char *rules = getenv("QV_FUZZ_RULES");
    root.params = { { "modsecurity", "on" },
                    { "modsecurity_rules_file",
                      rules != nullptr ? rules : QV_FUZZ_DATA "/transaction.conf" } };
    g_nodes[0] = &root;
    g_nodes[1] = root.add(XOI_CFG_CONTEXT, "/ctx",
        { { "modsecurity_rules",
            "SecRule ARGS \"@contains ctx\" \"id:900,phase:2,deny,status:409\"" } });
    g_nodes[2] = root.add(XOI_CFG_CONTEXT, "/off", { { "modsecurity", "off" } });
    if (!host.configure(&root, &err)) {
        fprintf(stderr, "%s\n", err.c_str());
        abort();
    }
    // every rule file must load: a fuzzer against an empty rule set finds nothing
    if (!host.log.find("failed, ret").empty()) {
        for (const auto &l : host.log.find("failed")) fprintf(stderr, "%s\n", l.text.c_str());
        abort();
    }
    host.log.clear();
    g_host = &host;
    g_probe = &probe;
    return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto lines = qvfuzz::parse(data, size);
    int  ctx = 0;
    for (const auto &l : lines) {
        if (l.word == "ctx") ctx = static_cast<int>(std::abs(qvfuzz::number(l.value) % 3));
    }

    g_probe->bindThread();
    bool stopped = false;
    {
        hostcore::Session s(*g_host, g_nodes[ctx]);
        auto         watch = g_probe->watch(s);
        s.setRequest("GET", "/");
        s.vars[XOI_VAR_SERVER_NAME] = "example.test";
        s.vars[XOI_VAR_SERVER_PORT] = "8080";
        s.vars[XOI_VAR_REMOTE_ADDR] = "10.0.0.1";
        s.vars[XOI_VAR_REMOTE_PORT] = "5555";
        Body req, resp;
        bool restart = false;

        for (const auto &l : lines) {
            const std::string &w = l.word, &v = l.value;
            if (w == "method") s.vars[XOI_VAR_REQ_METHOD] = v;
            else if (w == "uri") s.orgUri = v;
            else if (w == "query") s.query = v;
            else if (w == "proto") s.vars[XOI_VAR_SERVER_PROTO] = v;
            else if (w == "var") {
                auto kv = header(v, ' ');
                s.vars[static_cast<int>(qvfuzz::number(kv.first))] = kv.second;
            } else if (w == "h") {
                if (s.reqHeaders.size() >= 300) return 0;
                s.reqHeaders.push_back(header(v, ':'));
            } else if (w == "hn") {
                int64_t n = qvfuzz::number(v);
                if (n < 0 || n + s.reqHeaders.size() > 300) return 0;
                for (int64_t i = 0; i < n; i++) {
                    s.reqHeaders.emplace_back("X-Fill-" + std::to_string(i), "v");
                }
            } else if (w == "hcount") {
                watch.reqHeadersCount = static_cast<int>(qvfuzz::number(v));
            } else if (w == "env") {
                auto kv = header(v, '=');
                s.env[kv.first] = kv.second;
            } else if (w == "cl") s.contentLength = qvfuzz::number(v);
            else if (w == "restart") restart = true;
            else if (w == "status") s.status = static_cast<int>(qvfuzz::number(v));
            else if (w == "rh") {
                if (s.respHeaders.size() >= 300) return 0;
                s.respHeaders.push_back(header(v, ':'));
            } else if (w.compare(0, 3, "req") == 0) {
                if (!directive(req, w.substr(3), v)) return 0;
            } else if (w.compare(0, 4, "resp") == 0) {
                if (!directive(resp, w.substr(4), v)) return 0;
            }
        }
        std::set<std::string> given;   // Location values the input set itself
        for (const auto &h : s.respHeaders) given.insert(h.second);
        req.fill(s.reqBody, watch.reqBody);
        resp.fill(s.respBody, watch.respBody);

        hostcore::RequestRun run(*g_host, s);
        if (restart) {
            // the handler starts over right after the URI map
            run.afterHead();
            run.restart();
        }
        stopped = !run.runToAnswer();
        run.end();

        static const bool trace = getenv("QV_FUZZ_TRACE") != nullptr;
        if (trace) {
            for (const auto &l : g_host->log.lines()) {
                fprintf(stderr, "  [%d] %s", l.level, l.text.c_str());
                if (l.text.empty() || l.text.back() != '\n') fputc('\n', stderr);
            }
            fprintf(stderr, "status %d%s\n", s.status, stopped ? " (stopped)" : "");
        }

        // the session's engine transaction ends with the session
        if (!s.moduleData.empty()) abort();
        // a stopped request carries the engine's status, never a plain 200
        if (stopped && s.status == 200) abort();
        // no Location the module set may carry a line break
        for (const auto &h : s.respHeaders) {
            if (h.first == "Location" && given.count(h.second) == 0
                && h.second.find_first_of("\r\n") != std::string::npos) {
                abort();
            }
        }
    }
    g_host->log.clear();
    return 0;
}
