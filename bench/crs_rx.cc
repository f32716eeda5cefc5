// Which regexes of the Core Rule Set backtrack worse than linearly.
//
// Every @rx of the rule files (and of the chained rules) is compiled as the
// engine compiles it and run on long runs of one character (each ASCII
// punctuation character, each white-space character, a letter, a digit) and
// of every two-character mix of those, at two lengths.  A run whose time
// grows faster than the length is measured again at more lengths; the line
//   RULE  INPUT  t(L1) t(L2) ... growth N.N  at LIMIT: T
// gives the times, the exponent of the growth over the last doubling and
// the time extrapolated to the length LIMIT (the body limit of the shipped
// configuration).  With --engine, each such rule then runs through
// libmodsecurity itself (its own variables, transformations and chain, the
// run in a form argument or in the headers it reads), with the rule as
// shipped and as patched (--patched DIR), and the times per transaction are
// printed.
//
// --mixes3 adds runs of three-character mixes of the same characters;
// --words adds runs behind a word that opens what a rule looks for (an
// attribute, a tag, a scheme: "<a" + spaces, "javascript:" + a mix) and runs
// of such a word followed by a character or mix ("on=on=on=..."); --word W
// adds a word of one's own.  --only takes an id, or a prefix ending in '*'
// ("941*").
//
//   qv_bench_crs_rx [--rules DIR] [--patched DIR] [--only ID|PREFIX*] [--engine]
//                   [--limit BYTES] [--threads N] [--mixes3] [--words] [--word W]...

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <modsecurity/intervention.h>
#include <modsecurity/modsecurity.h>
#include <modsecurity/rules_set.h>
#include <modsecurity/transaction.h>

#include "engine_regex.h"
#include "rulefile.h"

using namespace crsrx;
using Clock = std::chrono::steady_clock;

namespace {

struct Rx {
    std::string label;       // id, or id/N for the N-th rule of a chain
    std::string pattern;
    const Directive *dir;
    size_t chainIndex;
};

struct Input {
    std::string name;
    std::string unit;        // repeated to the length
    std::string prefix;      // before the run, counted in the length
};

std::string show(const std::string &u)
{
    std::string s;
    for (unsigned char c : u) {
        char b[8];
        if (c == ' ') s += "SP";
        else if (c == '\t') s += "\\t";
        else if (c == '\n') s += "\\n";
        else if (c == '\r') s += "\\r";
        else if (c == '\v') s += "\\v";
        else if (c == '\f') s += "\\f";
        else if (c < 0x21 || c > 0x7e) { snprintf(b, sizeof b, "\\x%02x", c); s += b; }
        else s += char(c);
    }
    return s;
}

// Words that open what the rules look for: behind them a run reaches the
// part of a regex that a bare run never gets to.
const char *const kWords[] = {
    "<a", "<a ", "<", "on", " on", "onload", "onload=", "javascript:", "vbscript:", "style=",
    "=", "'", "\"", "url(", "<script", "<style", "<img src=", "<x:", "<svg", "<iframe", "src=",
    "href=", "&#", "\\u", "expression(", "-moz-binding", "data:", "<!--", "<?", "${", "#{",
    "<form", "<meta", "<embed", "<object", "<base", "<link", "formaction", "background",
};

std::vector<Input> inputs(bool mixes3, bool words, const std::vector<std::string> &extra)
{
    std::string set;
    for (int c = 0x21; c < 0x7f; c++)
        if (!isalnum(c)) set += char(c);
    set += " \t\n\r\v\f";
    set += "a0";
    std::vector<std::string> units;
    for (char c : set) units.push_back(std::string(1, c));
    for (size_t i = 0; i < set.size(); i++)
        for (size_t j = i + 1; j < set.size(); j++) units.push_back({ set[i], set[j] });
    std::vector<Input> out;
    for (const auto &u : units) out.push_back({ show(u), u, "" });
    if (mixes3) {
        // one of each rotation: "abc" and "acb", "aab"
        for (size_t i = 0; i < set.size(); i++)
            for (size_t j = 0; j < set.size(); j++) {
                if (j == i) continue;
                std::string u{ set[i], set[i], set[j] };
                out.push_back({ show(u), u, "" });
                if (j < i) continue;
                for (size_t k = i + 1; k < set.size(); k++) {
                    if (k == j) continue;
                    std::string v{ set[i], set[j], set[k] };
                    out.push_back({ show(v), v, "" });
                }
            }
    }
    std::vector<std::string> ws(extra);
    if (words) ws.insert(ws.end(), std::begin(kWords), std::end(kWords));
    for (const auto &w : ws)
        for (const auto &u : units) {
            out.push_back({ show(w) + "+" + show(u), u, w });   // the word, then the run
            out.push_back({ "(" + show(w + u) + ")", w + u, "" });
        }
    return out;
}

std::string run(const Input &in, size_t len)
{
    std::string s = in.prefix;
    s.reserve(len);
    while (s.size() < len) s += in.unit;
    s.resize(std::max(len, in.prefix.size()));
    return s;
}

// seconds per match, repeated until about `budget` seconds have gone
double timeMatch(const EngineRegex &re, const std::string &s, double budget)
{
    int reps = 0;
    auto t0 = Clock::now();
    double el;
    do {
        re.rawMatch(s);
        reps++;
        el = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (el < budget);
    return el / reps;
}

std::vector<std::string> ruleFiles(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".conf") == 0) out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Finding {
    const Rx *rx;
    const Input *in;
    double ratio = 0, slow = 0;   // first pass: t(8192)/t(2048), t(8192)
    std::vector<std::pair<size_t, double>> times;
    double growth = 0, atLimit = 0;
};

std::string fmtTime(double s)
{
    char b[32];
    if (s < 1e-3) snprintf(b, sizeof b, "%.0fus", s * 1e6);
    else if (s < 1) snprintf(b, sizeof b, "%.1fms", s * 1e3);
    else if (s < 3600) snprintf(b, sizeof b, "%.1fs", s);
    else snprintf(b, sizeof b, "%.1fh", s / 3600);
    return b;
}

// ---- through the engine ----------------------------------------------------

std::string urlencode(const std::string &s)
{
    std::string o;
    for (unsigned char c : s) {
        if (isalnum(c)) o += char(c);
        else { char b[4]; snprintf(b, sizeof b, "%%%02X", c); o += b; }
    }
    return o;
}

// One transaction carrying `value` where the rule reads it; seconds.
double engineTime(modsecurity::ModSecurity &ms, modsecurity::RulesSet &rules,
                  const std::string &variables, const std::string &value)
{
    modsecurity::Transaction t(&ms, &rules, nullptr);
    bool inArgs = variables.find("ARGS") != std::string::npos;
    bool inFile = !inArgs && variables.find("REQUEST_FILENAME") != std::string::npos;
    std::string uri = inFile ? "/" + urlencode(value) : "/";
    std::string body = "x=" + urlencode(value);
    auto t0 = Clock::now();
    t.processConnection("127.0.0.1", 40000, "127.0.0.1", 80);
    t.processURI(uri.c_str(), "POST", "1.1");
    t.addRequestHeader("Host", "localhost");
    t.addRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    t.addRequestHeader("Content-Length", std::to_string(body.size()));
    if (!inArgs && !inFile) {
        t.addRequestHeader("User-Agent", value);
        t.addRequestHeader("Referer", value);
        t.addRequestHeader("Cookie", "c=" + value);
    }
    t.processRequestHeaders();
    t.appendRequestBody(reinterpret_cast<const unsigned char *>(body.data()), body.size());
    t.processRequestBody();
    t.addResponseHeader("Content-Type", "text/html");
    t.processResponseHeaders(200, "HTTP/1.1");
    t.processResponseBody();
    t.processLogging();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The rule alone, in a phase the body is read for, with nothing blocking.
std::unique_ptr<modsecurity::RulesSet> engineRules(const Directive &d, std::string *err)
{
    auto rules = std::make_unique<modsecurity::RulesSet>();
    std::string text =
        "SecRuleEngine DetectionOnly\n"
        "SecRequestBodyAccess On\n"
        "SecRequestBodyNoFilesLimit 13107200\n"
        "SecRequestBodyLimit 13107200\n"
        "SecArgumentsLimit 100000\n" + d.text;
    if (rules->load(text.c_str()) < 0) {
        *err = rules->getParserError();
        return nullptr;
    }
    return rules;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string dir = "/usr/share/modsecurity-crs/rules", patched, only;
    bool engine = false, mixes3 = false, words = false;
    std::vector<std::string> extraWords;
    size_t limit = 131072;
    int threads = 4;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--rules" && i + 1 < argc) dir = argv[++i];
        else if (a == "--patched" && i + 1 < argc) patched = argv[++i];
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--engine") engine = true;
        else if (a == "--limit" && i + 1 < argc) limit = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (a == "--mixes3") mixes3 = true;
        else if (a == "--words") words = true;
        else if (a == "--word" && i + 1 < argc) extraWords.push_back(argv[++i]);
        else {
            fprintf(stderr, "usage: %s [--rules DIR] [--patched DIR] [--only ID|PREFIX*] [--engine] "
                            "[--limit BYTES] [--threads N] [--mixes3] [--words] [--word W]...\n",
                    argv[0]);
            return 2;
        }
    }

    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> files = ruleFiles(dir);
    files.push_back("/etc/modsecurity/crs/crs-setup.conf");
    std::vector<Directive> dirs;
    for (const auto &f : files) {
        auto d = readRuleFile(f);
        dirs.insert(dirs.end(), d.begin(), d.end());
    }
    std::vector<Rx> rxs;
    for (const auto &d : dirs)
        for (size_t i = 0; i < d.chain.size(); i++) {
            const Rule &r = d.chain[i];
            if (!r.isRx || r.rx.find("%{") != std::string::npos) continue;  // macros: per call
            std::string label = i ? d.id + "/" + std::to_string(i) : d.id;
            if (!only.empty() && only.back() == '*' ? d.id.compare(0, only.size() - 1, only, 0, only.size() - 1) != 0
                                                    : !only.empty() && d.id != only)
                continue;
            rxs.push_back({ label, r.rx, &d, i });
        }
    printf("%zu rule files, %zu rules, %zu regexes (@rx without macros)\n", files.size(), dirs.size(),
           rxs.size());

    std::vector<std::unique_ptr<EngineRegex>> compiled;
    for (const auto &r : rxs) {
        compiled.push_back(std::make_unique<EngineRegex>(r.pattern));
        if (!compiled.back()->ok())
            printf("  %s: does not compile: %s\n", r.label.c_str(), compiled.back()->error().c_str());
    }

    // first pass: two lengths, a cheap look at every regex and input
    const std::vector<Input> ins = inputs(mixes3, words, extraWords);
    const size_t kShort = 2048, kLong = 8192;
    std::vector<Finding> found;
    std::mutex mu;
    std::atomic<size_t> next{ 0 };
    auto worker = [&] {
        // each thread its own copies: match data is per regex object
        for (size_t r; (r = next++) < rxs.size();) {
            EngineRegex re(rxs[r].pattern);
            if (!re.ok()) continue;
            for (size_t i = 0; i < ins.size(); i++) {
                double a = timeMatch(re, run(ins[i], kShort), 20e-6), b = 0;
                // already slow at the short length: no need to wait for the long one
                if (a < 2e-3) {
                    b = timeMatch(re, run(ins[i], kLong), 50e-6);
                    if (b / a < 5.5 || b < 20e-6) continue;
                } else {
                    b = a * 16;
                }
                std::lock_guard<std::mutex> g(mu);
                found.push_back({ &rxs[r], &ins[i], b / a, b, {}, 0, 0 });
            }
        }
    };
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++) pool.emplace_back(worker);
    for (auto &t : pool) t.join();
    printf("first pass: %.1fs, %zu (regex, input) pairs grow faster than the length\n",
           std::chrono::duration<double>(Clock::now() - t0).count(), found.size());

    // second pass, on the inputs slowest at 8192 of each regex: more
    // lengths, until a match takes a tenth of a second
    std::map<std::string, std::vector<Finding>> byRule;
    {
        std::map<std::string, std::vector<Finding>> all;
        for (auto &f : found) all[f.rx->label].push_back(f);
        found.clear();
        for (auto &[label, fs] : all) {
            std::sort(fs.begin(), fs.end(), [](const Finding &a, const Finding &b) { return a.slow > b.slow; });
            if (fs.size() > 8) fs.resize(8);
            found.insert(found.end(), fs.begin(), fs.end());
        }
    }
    next = 0;
    auto measure = [&] {
      for (size_t i; (i = next++) < found.size();) {
        Finding &f = found[i];
        EngineRegex re(f.rx->pattern);
        for (size_t len = 250; len <= limit; len *= 2) {
            double t = timeMatch(re, run(*f.in, len), 0.02);
            f.times.push_back({ len, t });
            if (t > 0.1 && f.times.size() >= 3) break;
        }
        size_t n = f.times.size();
        f.growth = std::log2(f.times[n - 1].second / f.times[n - 2].second) /
                   std::log2(double(f.times[n - 1].first) / f.times[n - 2].first);
        f.atLimit = f.times[n - 1].second * std::pow(double(limit) / f.times[n - 1].first, f.growth);
      }
    };
    pool.clear();
    for (int i = 0; i < threads; i++) pool.emplace_back(measure);
    for (auto &t : pool) t.join();
    for (auto &f : found)
        if (f.growth > 1.4 && f.atLimit > 0.05) byRule[f.rx->label].push_back(f);
    std::vector<std::pair<double, std::string>> order;
    for (auto &[label, fs] : byRule) {
        std::sort(fs.begin(), fs.end(), [](const Finding &a, const Finding &b) { return a.atLimit > b.atLimit; });
        order.push_back({ fs[0].atLimit, label });
    }
    std::sort(order.rbegin(), order.rend());
    printf("\n%zu regexes grow faster than linearly (worst inputs first; time per match, "
           "extrapolated to %zu bytes):\n", order.size(), limit);
    for (auto &[worst, label] : order) {
        auto &fs = byRule[label];
        printf("%-10s %s:%d, %zu inputs\n", label.c_str(), fs[0].rx->dir->file.c_str() + dir.size() + 1,
               fs[0].rx->dir->line, fs.size());
        for (size_t k = 0; k < fs.size() && k < 6; k++) {
            const Finding &f = fs[k];
            printf("    %-6s", f.in->name.c_str());
            for (auto &[len, t] : f.times) printf(" %zu:%s", len, fmtTime(t).c_str());
            printf("  growth %.1f  at %zu: %s\n", f.growth, limit, fmtTime(f.atLimit).c_str());
        }
    }

    if (!engine) return 0;

    // through the engine: the rule as shipped, and as patched
    std::map<std::string, const Directive *> patchedById;
    std::vector<Directive> patchedDirs;
    if (!patched.empty()) {
        for (const auto &f : ruleFiles(patched)) {
            auto d = readRuleFile(f);
            patchedDirs.insert(patchedDirs.end(), d.begin(), d.end());
        }
        for (const auto &d : patchedDirs) patchedById[d.id] = &d;
    }
    modsecurity::ModSecurity ms;
    printf("\nthrough the engine (one transaction, the rule alone; worst inputs of the scan):\n");
    for (auto &[worst, label] : order) {
        auto &fs = byRule[label];
        const Directive &d = *fs[0].rx->dir;
        std::string err;
        auto orig = engineRules(d, &err);
        if (!orig) { printf("%s: the engine refuses the rule: %s\n", label.c_str(), err.c_str()); continue; }
        std::unique_ptr<modsecurity::RulesSet> fixed;
        if (patchedById.count(d.id)) fixed = engineRules(*patchedById[d.id], &err);
        std::string ts;
        for (const auto &t : d.chain[fs[0].rx->chainIndex].transforms) ts += (ts.empty() ? "" : ",") + t;
        printf("%-10s t:%s\n", label.c_str(), ts.c_str());
        for (size_t k = 0; k < fs.size() && k < 3; k++) {
            const Finding &f = fs[k];
            printf("    %-6s shipped", f.in->name.c_str());
            double last = 0;
            size_t len;
            for (len = 1000; len <= limit && last < 0.5; len *= 4) {
                last = engineTime(ms, *orig, d.chain[0].variables, run(*f.in, len));
                printf(" %zu:%s", len, fmtTime(last).c_str());
            }
            printf("\n");
            if (fixed) {
                printf("    %-6s patched", "");
                last = 0;
                for (len = 1000; len <= limit && last < 0.5; len *= 4) {
                    last = engineTime(ms, *fixed, d.chain[0].variables, run(*f.in, len));
                    printf(" %zu:%s", len, fmtTime(last).c_str());
                }
                printf("\n");
            }
        }
    }
    return 0;
}
