// Which regexes of the Core Rule Set backtrack worse than linearly.
//
// Every @rx of the rule files (and of the chained rules) is compiled as the
// engine compiles it and run, at two lengths, on long runs of one character
// (each ASCII punctuation character, each white-space character, a letter, a
// digit) and of every two-character mix of those; and on inputs made from the
// regex itself: three-character mixes of the characters it names, runs after
// one of its keywords ("select" + spaces, "<?php" + tabs) and a keyword with
// a separator again and again ("a=a&", "1,1,", "or 1 ").  A run whose time
// grows faster than the length is measured again at more lengths; the line
//   RULE  INPUT  t(L1) t(L2) ... growth N.N  at LIMIT: T
// gives the times, the exponent of the growth over the last doubling and
// the time extrapolated to the length LIMIT (the longest argument the
// shipped configuration lets through).  An input "select|SP*" is "select"
// then spaces; "1,*" is "1,1,1,...".  With --engine, each such rule then
// runs through libmodsecurity itself (its own variables, transformations
// and chain, with the rules before it that set the TX variables it reads),
// the run where the rule reads it: a form argument, the path, the request
// header it names first (Range, Accept; User-Agent for all of them: the
// header limit holds one such run), the Content-Type of multipart parts, the response body; up to
// the longest the shipped limits let through there.  The rule runs as
// shipped and as patched (--patched DIR), and the times per transaction
// (best of three) are printed.  --family 942 takes the rules whose id starts
// so; --runs-only leaves out the regex's own inputs; a regex stops taking
// its own inputs once 64 of them grow too fast and take a millisecond at
// 8 KiB, or after --budget seconds.
// --input UNIT (with \n, \t, \r, \v, \f) [--prefix P] [--suffix S] takes that one input,
// and times it (and through the engine) whether it grows or not.
//
// --mix3 adds three-character mixes of the characters shell, path and
// markup syntax is made of, and runs that a separator and a command word
// start ("; ls", "$(id", "`id" ...), so that one start matches a keyword and
// the search then goes on from every later separator; --ids keeps the rules
// whose id starts with one of the given prefixes (comma-separated).
//
//   qv_bench_crs_rx [--rules DIR] [--patched DIR] [--only ID] [--ids P,P..]
//                   [--family PREFIX] [--mix3] [--runs-only] [--budget SECONDS]
//                   [--input UNIT [--prefix P] [--suffix S]] [--engine] [--limit BYTES] [--threads N]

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
    std::string prefix;      // once, before the run: "select", "<?php", "'"
    std::string suffix = {}; // once, after it: a white space that a run lacks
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

std::vector<Input> inputs(bool mix3)
{
    std::string set;
    for (int c = 0x21; c < 0x7f; c++)
        if (!isalnum(c)) set += char(c);
    set += " \t\n\r\v\f";
    set += "a0";
    std::vector<Input> out;
    for (char c : set) out.push_back({ show(std::string(1, c)), std::string(1, c), "" });
    for (size_t i = 0; i < set.size(); i++)
        for (size_t j = i + 1; j < set.size(); j++) {
            std::string u{ set[i], set[j] };
            out.push_back({ show(u), u, "" });
        }
    if (!mix3) return out;
    const std::string few = ";|&$(){}`'\"/\\=<>.!- \n\ta0";
    for (char a : few)
        for (char b : few)
            for (char c : few) {
                if (a == b && b == c) continue;
                std::string u{ a, b, c };
                out.push_back({ show(u), u, "" });
            }
    for (const char *sep : { ";", "|", "&&", "$(", "`", "\n", "=", "{", "<(" })
        for (const char *word : { "ls", "id", "cat", "sh", "w" })
            for (const char *gap : { "", " ", "  ", "/", "'" }) {
                std::string u = std::string(sep) + gap + word;
                out.push_back({ show(u), u, "" });
                out.push_back({ show(u + " "), u + " ", "" });
            }
    return out;
}

// Strings a regex reads as the start of a match: its sequences and
// alternations spelled out (a class as one of its members, an optional part
// both taken and left out, a repeat once), sampled where they multiply.
// Their words are the keywords that lead the matcher into a regex's costly
// parts: a run of one character rarely gets past "select" or "<?php".
class Spell {
public:
    explicit Spell(const std::string &rx) : rx_(rx) {}
    std::vector<std::string> all()
    {
        i_ = 0;
        return alt();
    }

private:
    static constexpr size_t kCap = 64;
    const std::string &rx_;
    size_t i_ = 0;
    unsigned rng_ = 12345;

    char at(size_t k) const { return k < rx_.size() ? rx_[k] : '\0'; }
    unsigned rnd() { return (rng_ = rng_ * 1103515245u + 12345u) >> 8; }
    void cap(std::vector<std::string> &v)
    {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        if (v.size() <= kCap) return;
        for (size_t k = 0; k < kCap; k++) std::swap(v[k], v[k + rnd() % (v.size() - k)]);
        v.resize(kCap);
    }
    std::vector<std::string> alt()
    {
        std::vector<std::string> out;
        for (;;) {
            auto b = seq();
            out.insert(out.end(), b.begin(), b.end());
            if (at(i_) != '|') break;
            i_++;
        }
        cap(out);
        return out;
    }
    std::vector<std::string> seq()
    {
        std::vector<std::string> cur{ "" };
        while (i_ < rx_.size() && at(i_) != '|' && at(i_) != ')') {
            std::vector<std::string> a = atom();
            size_t times = 1;
            bool opt = false;
            char q = at(i_);
            if (q == '?' || q == '*') { opt = true; i_++; }
            else if (q == '+') i_++;
            else if (q == '{' && isdigit(static_cast<unsigned char>(at(i_ + 1)))) {
                size_t e = rx_.find('}', i_);
                times = std::strtoul(rx_.c_str() + i_ + 1, nullptr, 10);
                i_ = e == std::string::npos ? rx_.size() : e + 1;
                if (times == 0) { opt = true; times = 1; }
                times = std::min<size_t>(times, 16);
                q = '{';
            } else {
                q = 0;
            }
            if (q && (at(i_) == '?' || at(i_) == '+')) i_++;   // lazy, possessive
            if (times > 1)
                for (auto &s : a) { std::string r; for (size_t k = 0; k < times; k++) r += s; s = r; }
            if (opt) a.push_back("");
            std::vector<std::string> next;
            for (const auto &x : cur)
                for (const auto &y : a) next.push_back(x + y);
            cap(next);
            cur.swap(next);
        }
        return cur;
    }
    // one character an escape stands for ("" for an assertion)
    std::string escape()
    {
        char e = at(i_++);
        switch (e) {
        case 'd': return "1";
        case 'w': case 'S': case 'D': return "a";
        case 's': case 'W': case 'h': return " ";
        case 'n': return "\n";
        case 'r': return "\r";
        case 't': return "\t";
        case 'f': return "\f";
        case 'v': return "\v";
        case 'x': {
            std::string h;
            if (at(i_) == '{') {
                size_t e2 = rx_.find('}', i_);
                h = rx_.substr(i_ + 1, e2 - i_ - 1);
                i_ = e2 + 1;
            } else {
                h = rx_.substr(i_, 2);
                i_ += 2;
            }
            return std::string(1, char(std::strtoul(h.c_str(), nullptr, 16)));
        }
        case 'b': case 'B': case 'A': case 'z': case 'Z': case 'G': return "";
        default:
            if (isdigit(static_cast<unsigned char>(e))) return "";   // a back reference
            return std::string(1, e);
        }
    }
    std::vector<std::string> atom()
    {
        char c = at(i_++);
        if (c == '(') {
            bool keep = true;
            if (at(i_) == '*') {   // a verb
                size_t e = rx_.find(')', i_);
                i_ = e == std::string::npos ? rx_.size() : e + 1;
                return { "" };
            }
            if (at(i_) == '?') {
                i_++;
                char k = at(i_);
                if (k == '=' || k == '!') { keep = false; i_++; }
                else if (k == '<' && (at(i_ + 1) == '=' || at(i_ + 1) == '!')) { keep = false; i_ += 2; }
                else if (k == ':' || k == '>' || k == '|') i_++;
                else if (k == '<' || k == 'P') i_ = rx_.find('>', i_) + 1;
                else {   // flags, (?i) or (?i:
                    while (i_ < rx_.size() && at(i_) != ':' && at(i_) != ')') i_++;
                    if (at(i_++) == ')') return { "" };
                }
            }
            auto v = alt();
            if (at(i_) == ')') i_++;
            if (!keep) return { "" };
            return v;
        }
        if (c == '[') {
            bool neg = at(i_) == '^';
            if (neg) i_++;
            std::string members;
            for (bool first = true; i_ < rx_.size() && (at(i_) != ']' || first); first = false) {
                if (at(i_) == '\\') { i_++; members += escape(); }
                else members += at(i_++);
            }
            i_++;
            if (neg) {
                for (char k : std::string("a1 '\"x~"))
                    if (members.find(k) == std::string::npos) return { std::string(1, k) };
                return { "" };
            }
            return { members.substr(0, 1) };
        }
        if (c == '\\') return { escape() };
        if (c == '.') return { "a" };
        if (c == '^' || c == '$') return { "" };
        return { std::string(1, c) };
    }
};

// The inputs that depend on the regex: three-character mixes of the
// characters it names (with white space, a letter and a digit), runs after
// one of its keywords ("select" + spaces, "'" + LF), and runs of a keyword
// with a separator ("a=a&", "1,1,", "or 1 ").  A regex whose cost comes from
// being tried again after each keyword, or only past a keyword, is found by
// none of the runs of one or two characters.
std::vector<Input> ownInputs(const std::string &rx)
{
    std::vector<std::string> spelled = Spell(rx).all();
    // the characters that matter: the punctuation the regex names
    std::string named;
    for (size_t i = 0; i < rx.size(); i++) {
        char c = rx[i];
        if (c == '\\' && i + 1 < rx.size()) c = rx[++i];
        if (ispunct(static_cast<unsigned char>(c)) && named.find(c) == std::string::npos) named += c;
    }
    for (const auto &s : spelled)
        for (char c : s)
            if (ispunct(static_cast<unsigned char>(c)) && named.find(c) == std::string::npos) named += c;
    std::string chars = " \t\n\r\v\fa0";
    // the ones that are the regex's own syntax are there for what they mean, less often literally
    std::string syntax = "()|?*+[]{}^$.\\:";
    std::string own, meta;
    for (char c : named) (syntax.find(c) == std::string::npos ? own : meta) += c;
    chars += own + meta;
    if (chars.size() > 26) chars.resize(26);

    std::set<std::string> words;
    for (const auto &s : spelled) {
        std::string w;
        for (size_t i = 0; i <= s.size(); i++) {
            unsigned char c = i < s.size() ? s[i] : ' ';
            if (isalnum(c) || c == '_') { w += char(c); continue; }
            if (w.size() >= 2 && w.size() <= 16) words.insert(w);
            w.clear();
        }
        // and what stands before the first white space: "<?php", "'or", "1,"
        size_t e = s.find_first_of(" \t\n\r\v\f");
        std::string head = s.substr(0, e);
        if (!head.empty() && head.size() <= 12) words.insert(head);
    }
    std::vector<std::string> kw(words.begin(), words.end());
    unsigned r = 777;
    const size_t kWords = 60;
    for (size_t k = 0; k < kw.size() && k < kWords; k++) {
        r = r * 1103515245u + 12345u;
        std::swap(kw[k], kw[k + (r >> 8) % (kw.size() - k)]);
    }
    if (kw.size() > kWords) kw.resize(kWords);
    for (char c : own) kw.push_back(std::string(1, c));

    std::vector<Input> out;
    std::set<std::string> seen;
    auto add = [&](const std::string &prefix, const std::string &unit) {
        if (unit.empty() || !seen.insert(prefix + '\x01' + unit).second) return;
        out.push_back({ (prefix.empty() ? "" : show(prefix) + "|") + show(unit) + "*", unit, prefix });
    };
    const size_t n3 = std::min<size_t>(chars.size(), 18);
    for (size_t i = 0; i < n3; i++)
        for (size_t j = 0; j < n3; j++) {
            if (j == i) continue;
            add("", std::string{ chars[i], chars[i], chars[j] });
            for (size_t k = j + 1; k < n3; k++)
                if (k != i && j > i) {
                    add("", std::string{ chars[i], chars[j], chars[k] });
                    add("", std::string{ chars[i], chars[k], chars[j] });
                }
        }
    const std::string seps = " \t\n\r\v\f";
    for (const auto &w : kw) {
        for (char c : chars) {
            add(w, std::string(1, c));                   // keyword, then a run
            add("", w + c);                              // keyword and separator, again and again
        }
        for (char c : seps) add(w, std::string{ c, 'a' });
        add("", w + " 1 ");
        add("", w + "=" + w + "&");
        add("", w + "=1&");
        add("", "1" + w + " ");
        add("", w + "()");
        add("", w + "(1,");
    }
    return out;
}

std::string run(const Input &in, size_t len)
{
    std::string s = in.prefix;
    s.reserve(len);
    while (s.size() < len) s += in.unit;
    s.resize(std::max(len, in.prefix.size()));
    return s + in.suffix;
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
    Input in;
    double ratio = 0, slow = 0;   // first pass: t(8192)/t(2048), t(8192)
    std::vector<std::pair<size_t, double>> times;
    double growth = 0, atLimit = 0;
    bool givesUp = false;     // the regex answers with an error (no match) on it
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

// Where a rule reads its input, and how long the shipped limits let it be:
// a run measured anywhere else passes through other transformations, or
// none of the rule's own, and its figures say nothing about the rule.
struct Target {
    enum Kind { Args, Path, Headers, PartHeader, ResponseBody } kind = Args;
    std::vector<std::string> headers;   // Headers: the request headers the rule reads, the first carries the run
    std::string path = "/";             // what a chained link on the basename wants
    size_t maxLen = 0;                  // the longest run the shipped limits let through
    std::string describe() const
    {
        switch (kind) {
        case Args: return "form argument";
        case Path: return "request path";
        case PartHeader: return "Content-Type of multipart parts, as many as the body holds";
        case ResponseBody: return "response body";
        case Headers: break;
        }
        return "header " + headers.front();
    }
};

// xoi-host's header_limit (16 KiB) counts the request line and every
// header; the scanner's own request line and headers take about 200 bytes.
const size_t kHeadMax = 16384 - 256;
// SecRequestBodyLimit and SecRequestBodyNoFilesLimit of examples/modsecurity.conf.
const size_t kBodyMax = 65536;
// The engine's multipart parser refuses (a body error, denied by rule
// 200002) a part header line over about 4 KiB: measured, "Content-Type: "
// and 4,064 bytes pass, 4,066 do not.
const size_t kPartHeaderMax = 4064;
// SecResponseBodyLimit of examples/modsecurity.conf.
const size_t kResponseMax = 524288;

Target targetOf(const Directive &d, size_t link)
{
    Target t;
    for (const Rule &r : d.chain) {
        // a chained link that wants a basename ending so: "@endsWith .pdf"
        if (!r.negated && r.op.rfind("@endsWith ", 0) == 0 &&
            (r.variables.find("REQUEST_BASENAME") != std::string::npos ||
             r.variables.find("REQUEST_FILENAME") != std::string::npos))
            t.path = "/x" + r.op.substr(10);
    }
    const std::string &v = d.chain[link].variables;
    std::vector<std::string> vars;
    for (size_t p = 0; p <= v.size();) {
        size_t e = v.find('|', p);
        if (e == std::string::npos) e = v.size();
        vars.push_back(v.substr(p, e - p));
        p = e + 1;
    }
    bool any = [&] {
        for (const auto &x : vars) if (x.rfind("ARGS", 0) == 0) return true;
        return false;
    }();
    if (any) { t.kind = Target::Args; t.maxLen = kBodyMax - 2; return t; }
    for (const auto &x : vars) {
        std::string up = x;
        for (auto &c : up) c = char(toupper(static_cast<unsigned char>(c)));
        if (up.rfind("TX:/MULTIPART_HEADERS_CONTENT_TYPES", 0) == 0 || up.rfind("MULTIPART_PART_HEADERS", 0) == 0) {
            t.kind = Target::PartHeader;
            t.maxLen = kPartHeaderMax;
            return t;
        }
        if (up.rfind("RESPONSE_BODY", 0) == 0) {
            t.kind = Target::ResponseBody;
            t.maxLen = kResponseMax;
            return t;
        }
    }
    for (const auto &x : vars) {
        if (x.rfind("REQUEST_HEADERS:", 0) == 0 && x.size() > 16 && x[16] != '/') {
            t.kind = Target::Headers;
            t.headers.push_back(x.substr(16));
        }
    }
    if (t.kind == Target::Headers) { t.maxLen = kHeadMax; return t; }
    for (const auto &x : vars)
        if (x.rfind("REQUEST_HEADERS", 0) == 0 || x.rfind("REQUEST_COOKIES", 0) == 0) {
            t.kind = Target::Headers;
            t.headers = { x.rfind("REQUEST_HEADERS", 0) == 0 ? "User-Agent" : "Cookie" };
            t.maxLen = kHeadMax;
            return t;
        }
    if (v.find("REQUEST_FILENAME") != std::string::npos || v.find("REQUEST_URI") != std::string::npos ||
        v.find("REQUEST_LINE") != std::string::npos || v.find("REQUEST_BASENAME") != std::string::npos) {
        // percent-encoded: a run of punctuation takes three bytes a character
        t.kind = Target::Path;
        t.maxLen = kHeadMax / 3;
        return t;
    }
    // anything else: where the scanner always put it
    t.kind = Target::Headers;
    t.headers = { "User-Agent" };
    t.maxLen = kHeadMax;
    return t;
}

// One transaction carrying `value` where the rule reads it; seconds.
double engineTime(modsecurity::ModSecurity &ms, modsecurity::RulesSet &rules, const Target &tg,
                  const std::string &value)
{
    modsecurity::Transaction t(&ms, &rules, nullptr);
    std::string uri = tg.kind == Target::Path ? "/" + urlencode(value) : tg.path;
    std::string body = "x=" + urlencode(value), type = "application/x-www-form-urlencoded";
    if (tg.kind == Target::PartHeader) {
        // as many parts as the body limit holds, each with the run as its type
        const std::string open = "--b\r\nContent-Disposition: form-data; name=\"p\"\r\nContent-Type: ",
                          close = "\r\n\r\nx\r\n";
        type = "multipart/form-data; boundary=b";
        body.clear();
        do body += open + value + close;
        while (body.size() + open.size() + value.size() + close.size() + 6 <= kBodyMax);
        body += "--b--\r\n";
    } else if (tg.kind != Target::Args) {
        body = "x=1";
    }
    auto t0 = Clock::now();
    t.processConnection("127.0.0.1", 40000, "127.0.0.1", 80);
    t.processURI(uri.c_str(), "POST", "1.1");
    t.addRequestHeader("Host", "localhost");
    t.addRequestHeader("Content-Type", type);
    t.addRequestHeader("Content-Length", std::to_string(body.size()));
    // the first header the rule reads: the header limit holds the run once
    if (tg.kind == Target::Headers) {
        const std::string &h = tg.headers.front();
        t.addRequestHeader(h, h == "Cookie" ? "c=" + value : value);
    }
    t.processRequestHeaders();
    t.appendRequestBody(reinterpret_cast<const unsigned char *>(body.data()), body.size());
    t.processRequestBody();
    t.addResponseHeader("Content-Type", "text/html");
    t.processResponseHeaders(200, "HTTP/1.1");
    if (tg.kind == Target::ResponseBody)
        t.appendResponseBody(reinterpret_cast<const unsigned char *>(value.data()), value.size());
    t.processResponseBody();
    t.processLogging();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The TX variables a rule reads ("TX:/MULTIPART_HEADERS_CONTENT_TYPES_*/",
// "TX:foo") and the ones whose names its setvar keys build from macros
// ("tx.x_%{tx.counter}"), lower case, a regex's name by its literal start.
std::vector<std::string> txReads(const Directive &d)
{
    std::vector<std::string> out;
    auto add = [&](std::string n) {
        for (auto &c : n) c = char(tolower(static_cast<unsigned char>(c)));
        size_t cut = n.find_first_of("*^$.[(\\/");
        if (cut != std::string::npos) n.resize(cut);
        if (!n.empty()) out.push_back(n);
    };
    for (const Rule &r : d.chain) {
        for (size_t p = 0; (p = r.variables.find("TX:", p)) != std::string::npos; p += 3) {
            size_t s = p + 3 + (r.variables[p + 3] == '/' ? 1 : 0);
            size_t e = r.variables.find('|', s);
            add(r.variables.substr(s, e == std::string::npos ? e : e - s));
        }
        for (size_t p = 0; (p = r.actions.find("setvar:", p)) != std::string::npos; p += 7) {
            size_t e = r.actions.find('=', p);
            std::string key = r.actions.substr(p, e == std::string::npos ? e : e - p);
            for (size_t m = 0; (m = key.find("%{tx.", m)) != std::string::npos; m += 5) {
                size_t me = key.find('}', m);
                add(key.substr(m + 5, me == std::string::npos ? me : me - m - 5));
            }
        }
    }
    return out;
}

// The rules before `d` that set what it reads in TX (922110 reads the types
// that 922150 collects, counted by 922140), and theirs: without them the
// rule runs over nothing.
std::vector<const Directive *> prerequisites(const std::vector<Directive> &dirs, const Directive &d)
{
    std::set<const Directive *> need;
    std::vector<const Directive *> todo{ &d };
    while (!todo.empty()) {
        const Directive *x = todo.back();
        todo.pop_back();
        for (const auto &name : txReads(*x))
            for (const auto &y : dirs) {
                if (&y == &d || need.count(&y) || y.file != d.file) continue;
                std::string acts;
                for (const Rule &r : y.chain) acts += r.actions;
                for (auto &c : acts) c = char(tolower(static_cast<unsigned char>(c)));
                if (acts.find("setvar:'tx." + name) == std::string::npos &&
                    acts.find("setvar:tx." + name) == std::string::npos)
                    continue;
                need.insert(&y);
                todo.push_back(&y);
            }
    }
    std::vector<const Directive *> out;
    for (const auto &y : dirs)
        if (need.count(&y)) out.push_back(&y);
    return out;
}

// The rule alone (with the rules that set what it reads), in a phase the
// body is read for, with nothing blocking.
std::unique_ptr<modsecurity::RulesSet> engineRules(const std::vector<const Directive *> &before, const Directive &d,
                                                   std::string *err)
{
    auto rules = std::make_unique<modsecurity::RulesSet>();
    std::string text =
        "SecRuleEngine DetectionOnly\n"
        "SecRequestBodyAccess On\n"
        "SecRequestBodyNoFilesLimit 13107200\n"
        "SecRequestBodyLimit 13107200\n"
        "SecResponseBodyAccess On\n"
        "SecResponseBodyMimeType text/plain text/html text/xml\n"
        "SecResponseBodyLimit 13107200\n"
        "SecArgumentsLimit 100000\n";
    for (const Directive *b : before) text += b->text;
    text += d.text;
    if (rules->load(text.c_str()) < 0) {
        *err = rules->getParserError();
        return nullptr;
    }
    return rules;
}

// The lengths a run is timed at through the engine: up to the target's
// longest, and that one exactly.
std::vector<size_t> engineLengths(const Target &t)
{
    std::vector<size_t> out;
    for (size_t len = 1000; len < t.maxLen; len *= 4) out.push_back(len);
    out.push_back(t.maxLen);
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string dir = "/usr/share/modsecurity-crs/rules", patched, only, ids, family;
    bool engine = false, mix3 = false, runsOnly = false;
    size_t limit = 65536;
    double budget = 30;
    std::string forcedUnit, forcedPrefix, forcedSuffix;
    auto unescape = [](const char *t) {
        std::string o;
        for (; *t; t++) {
            if (*t != '\\' || !t[1]) { o += *t; continue; }
            char e = *++t;
            o += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'v' ? '\v' : e == 'f' ? '\f' : e;
        }
        return o;
    };
    int threads = 4;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--rules" && i + 1 < argc) dir = argv[++i];
        else if (a == "--patched" && i + 1 < argc) patched = argv[++i];
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--ids" && i + 1 < argc) ids = argv[++i];
        else if (a == "--mix3") mix3 = true;
        else if (a == "--family" && i + 1 < argc) family = argv[++i];
        else if (a == "--runs-only") runsOnly = true;
        else if (a == "--budget" && i + 1 < argc) budget = std::atof(argv[++i]);
        else if (a == "--input" && i + 1 < argc) forcedUnit = unescape(argv[++i]);
        else if (a == "--prefix" && i + 1 < argc) forcedPrefix = unescape(argv[++i]);
        else if (a == "--suffix" && i + 1 < argc) forcedSuffix = unescape(argv[++i]);
        else if (a == "--engine") engine = true;
        else if (a == "--limit" && i + 1 < argc) limit = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: %s [--rules DIR] [--patched DIR] [--only ID] [--ids P,P..] "
                            "[--family PREFIX] [--mix3] [--runs-only] [--budget SECONDS] "
                            "[--input UNIT [--prefix P] [--suffix S]] [--engine] [--limit BYTES] [--threads N]\n",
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
            if (!only.empty() && d.id != only) continue;
            if (!ids.empty()) {
                bool keep = false;
                for (size_t p = 0; p <= ids.size();) {
                    size_t e = ids.find(',', p);
                    if (e == std::string::npos) e = ids.size();
                    if (e > p && d.id.compare(0, e - p, ids, p, e - p) == 0) keep = true;
                    p = e + 1;
                }
                if (!keep) continue;
            }
            if (!family.empty() && d.id.compare(0, family.size(), family) != 0) continue;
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
    std::vector<Input> ins = inputs(mix3);
    if (!forcedUnit.empty()) {
        ins = { { (forcedPrefix.empty() ? "" : show(forcedPrefix) + "|") + show(forcedUnit) + "*" +
                      (forcedSuffix.empty() ? "" : "|" + show(forcedSuffix)),
                  forcedUnit, forcedPrefix, forcedSuffix } };
        runsOnly = true;
    }
    const bool forced = !forcedUnit.empty();
    const size_t kShort = 2048, kLong = 8192;
    std::vector<std::string> shortRuns, longRuns;
    for (const auto &in : ins) {
        shortRuns.push_back(run(in, kShort));
        longRuns.push_back(run(in, kLong));
    }
    std::vector<Finding> found;
    std::map<std::string, std::vector<std::string>> givesUp;
    std::mutex mu;
    size_t ownCount = 0;
    std::atomic<size_t> next{ 0 };
    auto worker = [&] {
        // each thread its own copies: match data is per regex object
        for (size_t r; (r = next++) < rxs.size();) {
            EngineRegex re(rxs[r].pattern);
            if (!re.ok()) continue;
            std::vector<Input> own;
            if (!runsOnly) own = ownInputs(rxs[r].pattern);
            {
                std::lock_guard<std::mutex> g(mu);
                ownCount += own.size();
            }
            // a regex already slow on many inputs would take hours on all of its own:
            // it is flagged whatever the rest would add
            auto started = Clock::now();
            size_t flagged = 0;
            for (size_t i = 0; i < ins.size() + own.size(); i++) {
                bool base = i < ins.size();
                const Input &in = base ? ins[i] : own[i - ins.size()];
                if (!base && (flagged >= 64 ||
                              std::chrono::duration<double>(Clock::now() - started).count() > budget)) {
                    std::lock_guard<std::mutex> g(mu);
                    printf("  %s: own inputs stopped after %zu of %zu (%zu flagged)\n", rxs[r].label.c_str(),
                           i - ins.size(), own.size(), flagged);
                    break;
                }
                const std::string sr = base ? shortRuns[i] : run(in, kShort);
                const std::string lr = base ? longRuns[i] : run(in, kLong);
                // a run on which the regex gives up (JIT stack, match limit)
                // is no match in the engine: a hole, and a cost too (the match
                // limit is spent first, 10,000,000 steps); said apart, and timed
                if (re.rawMatch(sr) < PCRE2_ERROR_NOMATCH || re.rawMatch(lr) < PCRE2_ERROR_NOMATCH) {
                    double t = timeMatch(re, lr, 50e-6);
                    if (t > 1e-3) flagged++;
                    std::lock_guard<std::mutex> g(mu);
                    givesUp[rxs[r].label].push_back(in.name);
                    // an input asked for (--input) is listed whatever its time
                    Finding f{ &rxs[r], in, 0, t, {}, 0, 0 };
                    f.givesUp = true;
                    found.push_back(f);
                    continue;
                }
                double a = timeMatch(re, sr, 20e-6), b = 0;
                // already slow at the short length: no need to wait for the long one
                if (a < 2e-3) {
                    b = timeMatch(re, lr, 50e-6);
                    if (!forced && (b / a < 5.5 || b < 20e-6)) continue;
                } else {
                    b = a * 16;
                }
                if (b > 1e-3) flagged++;
                std::lock_guard<std::mutex> g(mu);
                found.push_back({ &rxs[r], in, b / a, b, {}, 0, 0 });
            }
        }
    };
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++) pool.emplace_back(worker);
    for (auto &t : pool) t.join();
    printf("first pass: %.1fs, %zu inputs for every regex and %zu of their own, "
           "%zu (regex, input) pairs grow faster than the length\n",
           std::chrono::duration<double>(Clock::now() - t0).count(), ins.size(), ownCount, found.size());
    for (auto &[label, names] : givesUp) {
        printf("  %s gives up (an error: no match in the engine) on %zu runs:", label.c_str(), names.size());
        for (size_t k = 0; k < names.size() && k < 8; k++) printf(" %s", names[k].c_str());
        printf("\n");
    }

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
            double t = timeMatch(re, run(f.in, len), 0.02);
            f.times.push_back({ len, t });
            if (t > 0.1 && f.times.size() >= 3) break;
        }
        size_t n = f.times.size();
        f.growth = std::log2(f.times[n - 1].second / f.times[n - 2].second) /
                   std::log2(double(f.times[n - 1].first) / f.times[n - 2].first);
        f.atLimit = f.times[n - 1].second * std::pow(double(limit) / f.times[n - 1].first, f.growth);
        // where the match limit stops it the time stops growing: what was measured
        if (f.givesUp && f.growth < 1.4) {
            f.atLimit = 0;
            for (auto &lt : f.times) f.atLimit = std::max(f.atLimit, lt.second);
        }
      }
    };
    pool.clear();
    for (int i = 0; i < threads; i++) pool.emplace_back(measure);
    for (auto &t : pool) t.join();
    for (auto &f : found)
        if (forced || ((f.growth > 1.4 || f.givesUp) && f.atLimit > 0.05)) byRule[f.rx->label].push_back(f);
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
            printf("    %-12s", f.in.name.c_str());
            for (auto &[len, t] : f.times) printf(" %zu:%s", len, fmtTime(t).c_str());
            printf("  growth %.1f  at %zu: %s%s\n", f.growth, limit, fmtTime(f.atLimit).c_str(),
                   f.givesUp ? " (gives up: no match)" : "");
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
    // a worst input may match: its log lines would bury the figures
    ms.setServerLogCb([](void *, const void *) {}, modsecurity::TextLogProperty);
    printf("\nthrough the engine (one transaction, the rule alone with the rules that set what it reads;"
           " the run where the rule reads it, up to the longest the shipped limits let through;"
           " worst inputs of the scan):\n");
    for (auto &[worst, label] : order) {
        auto &fs = byRule[label];
        const Directive &d = *fs[0].rx->dir;
        const Target tg = targetOf(d, fs[0].rx->chainIndex);
        std::string err;
        auto orig = engineRules(prerequisites(dirs, d), d, &err);
        if (!orig) { printf("%s: the engine refuses the rule: %s\n", label.c_str(), err.c_str()); continue; }
        std::unique_ptr<modsecurity::RulesSet> fixed;
        if (patchedById.count(d.id)) {
            const Directive &pd = *patchedById[d.id];
            fixed = engineRules(prerequisites(patchedDirs, pd), pd, &err);
            if (!fixed) printf("%s: the engine refuses the patched rule: %s\n", label.c_str(), err.c_str());
        }
        std::string ts;
        for (const auto &t : d.chain[fs[0].rx->chainIndex].transforms) ts += (ts.empty() ? "" : ",") + t;
        printf("%-10s t:%s, in the %s (at most %zu bytes)\n", label.c_str(), ts.c_str(), tg.describe().c_str(),
               tg.maxLen);
        for (size_t k = 0; k < fs.size() && k < 3; k++) {
            const Finding &f = fs[k];
            for (int which = 0; which < (fixed ? 2 : 1); which++) {
                printf("    %-12s %s", which ? "" : f.in.name.c_str(), which ? "patched" : "shipped");
                double last = 0;
                for (size_t len : engineLengths(tg)) {
                    if (last >= 0.5) break;
                    // the best of three: the machine is shared
                    last = 1e9;
                    for (int rep = 0; rep < 3; rep++)
                        last = std::min(last, engineTime(ms, which ? *fixed : *orig, tg, run(f.in, len)));
                    printf(" %zu:%s", len, fmtTime(last).c_str());
                }
                printf("\n");
            }
        }
    }
    return 0;
}
