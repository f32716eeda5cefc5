// The input language shared by the fuzz targets: one directive a line,
// "word value", where the value may carry any byte through the escapes
// \n \r \t \0 \\ and \xNN.  Text keeps the seeds readable and lets the
// dictionary's words do their work; the escapes keep every byte reachable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace qvfuzz {

struct Line {
    std::string word;
    std::string value;   // unescaped
};

inline int
hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline std::string
unescape(const char *p, const char *end)
{
    std::string out;
    out.reserve(static_cast<size_t>(end - p));
    while (p < end) {
        char c = *p++;
        if (c != '\\' || p == end) {
            out += c;
            continue;
        }
        char e = *p++;
        switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case 'x': {
            int hi = p < end ? hexDigit(p[0]) : -1;
            int lo = p + 1 < end ? hexDigit(p[1]) : -1;
            if (hi < 0 || lo < 0) {
                out += "\\x";
                break;
            }
            out += static_cast<char>(hi * 16 + lo);
            p += 2;
            break;
        }
        default:  out += e; break;   // "\\" and any other escaped byte
        }
    }
    return out;
}

inline std::vector<Line>
parse(const uint8_t *data, size_t size)
{
    std::vector<Line> out;
    const char *p = reinterpret_cast<const char *>(data);
    const char *end = p + size;

    while (p < end) {
        const char *eol = p;
        while (eol < end && *eol != '\n') eol++;
        const char *sp = p;
        while (sp < eol && *sp != ' ') sp++;
        Line l;
        l.word.assign(p, sp);
        l.value = unescape(sp < eol ? sp + 1 : eol, eol);
        out.push_back(std::move(l));
        p = eol < end ? eol + 1 : end;
    }
    return out;
}

// A decimal number with a sign; anything unreadable is 0.
inline int64_t
number(const std::string &s)
{
    return strtoll(s.c_str(), nullptr, 10);
}

// Words of rule text that reach outside the process: files written or
// read by name, downloads, scripts, lookups over the network.  A fuzzer
// that runs as root must not write files named by its inputs, block on a
// device or wait for a network that is not there; the module's own code
// sees these values as any other text, so nothing of ours is lost.
inline bool
reachesOutside(const std::string &v)
{
    static const char *const words[] = {
        "include", "auditlog", "debuglog", "datadir", "tmpdir", "uploaddir",
        "uploadkeep", "tmpsave", "remoterules", "fromfile", "pmf", "ipmatchf",
        "inspectfile", "rulescript", "exec:", "lua", "rbl", "gsb", "geolookup",
        "unicodemap", "httpbl", "://", "/dev/", "/proc/", "/sys/",
    };
    std::string low;
    low.reserve(v.size());
    for (char c : v) low += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (const char *w : words) {
        if (low.find(w) != std::string::npos) return true;
    }
    return false;
}

// Rule text that crashes libmodsecurity 3.0.9 itself, whoever loads it:
// a phase number of 2^31 or more ("phase:2147483648") makes the rule parser
// write outside its phase table (SIGSEGV), or throw std::bad_alloc when
// quoted.  Found by this fuzzer; nothing a module can guard against short
// of parsing rules itself.
inline bool
crashesTheEngine(const std::string &v)
{
    std::string low;
    low.reserve(v.size());
    for (char c : v) low += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (size_t at = low.find("phase:"); at != std::string::npos;
         at = low.find("phase:", at + 1)) {
        size_t i = at + 6;
        while (i < low.size() && (low[i] == '\'' || low[i] == '"' || low[i] == ' ')) i++;
        while (i < low.size() && low[i] == '0') i++;
        size_t digits = 0;
        while (i + digits < low.size() && low[i + digits] >= '0' && low[i + digits] <= '9') {
            digits++;
        }
        if (digits >= 10) return true;
    }
    return false;
}

}  // namespace qvfuzz
