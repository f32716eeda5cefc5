/*
 * Text rules for HTTP messages: which requests are refused, how a target becomes a path, and which
 * phrases, dates and media types an answer carries. The functions keep no state between calls;
 * they work on their arguments and constant tables. The two request checks return a fixed reason
 * string, or null when the request passes. A target is first cut into path and query, still
 * percent-encoded, and the path is decoded afterwards; decoding first would let an encoded
 * question mark start a query.
 */
#include "text.h"

#include <strings.h>

#include <cstring>

#include <algorithm>
#include <cctype>

namespace hosthttp {

const char *
reasonPhrase(int code)
{
    switch (code) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 100: return "Continue";
    // Codes without an entry fall back to their class, so the result is never null: 504 gives
    // "Server Error", 418 "Client Error" and 204 "Status".
    default:  return code >= 500 ? "Server Error" : code >= 400 ? "Client Error" : "Status";
    }
}

bool
iequals(const std::string &a, const char *b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// A header line never carries a line break or a NUL onto the wire, and
// its name is a token.
bool
headerSafe(const std::string &name, const std::string &value)
{
    if (name.empty()) {
        return false;
    }
    for (unsigned char c : name) {
        if (c <= 0x20 || c >= 0x7f || c == ':') {
            return false;
        }
    }
    for (unsigned char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') {
            return false;
        }
    }
    return true;
}

// Announced Content-Length, -1 when the request announces none or one that
// is not a plain decimal number.
int64_t
announcedLength(const char *v)
{
    if (v == nullptr || *v == '\0') {
        return -1;
    }
    int64_t n = 0;
    for (const char *p = v; *p != '\0'; p++) {
        // The bound is tested before multiplying, so n * 10 + 9 still fits and the signed
        // arithmetic cannot overflow. Signs, blanks and list commas fail the digit test, so "+5"
        // and "5, 5" both give -1.
        if (*p < '0' || *p > '9' || n > (INT64_MAX - 9) / 10) {
            return -1;
        }
        n = n * 10 + (*p - '0');
    }
    return n;
}

namespace {

bool
isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// "scheme://" of an absolute form: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
size_t
schemeEnd(const std::string &t)
{
    if (t.empty() || !isalpha(static_cast<unsigned char>(t[0]))) {
        return std::string::npos;
    }
    size_t i = 1;
    while (i < t.size() && (isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+'
                            || t[i] == '-' || t[i] == '.')) {
        i++;
    }
    return t.compare(i, 3, "://") == 0 ? i + 3 : std::string::npos;
}

}  // namespace

// Content-Length headers that disagree, one beside Transfer-Encoding, or a
// Transfer-Encoding that does not end in chunked let a proxy in front of us
// and this server split the stream at different places: the body of one
// would be the next request of the other.
const char *
unplainFraming(int minor, const Fields &in, int *status)
{
    const std::string *length = nullptr;
    std::vector<std::string> codings;
    // Kept apart from the list because a value such as "," names no coding, yet the header was
    // present and must still be judged.
    bool coded = false;

    *status = 400;
    for (const auto &h : in) {
        if (iequals(h.first, "Content-Length")) {
            // Repeats are tolerated only when their text is identical; "5" beside "05" counts as a
            // disagreement.
            if (length != nullptr && *length != h.second) {
                return "ambiguous body length";
            }
            length = &h.second;
        } else if (iequals(h.first, "Transfer-Encoding")) {
            coded = true;
            const std::string &v = h.second;
            size_t i = 0;
            // Codings of all Transfer-Encoding headers are gathered in order, as if they were one
            // comma-separated list. The last element sets i to size + 1, which ends the loop.
            while (i <= v.size()) {
                size_t e = v.find(',', i);
                if (e == std::string::npos) {
                    e = v.size();
                }
                // Cuts parameters and surrounding blanks: from " gzip;q=1 , chunked" the elements
                // are "gzip" and "chunked". The semicolon found may belong to a later element,
                // hence the min with the comma's position.
                size_t b = i, f = std::min(e, v.find(';', i));
                while (b < f && isBlank(v[b])) b++;
                while (f > b && isBlank(v[f - 1])) f--;
                if (f > b) {
                    codings.emplace_back(v, b, f - b);
                }
                i = e + 1;
            }
        }
    }
    if (!coded) {
        return nullptr;
    }
    if (length != nullptr) {
        return "ambiguous body length";
    }
    if (minor == 0) {
        // HTTP/1.0 has no chunked coding, so no peer can agree on its end
        return "Transfer-Encoding in HTTP/1.0";
    }
    if (codings.empty() || !iequals(codings.back(), "chunked")) {
        return "Transfer-Encoding not ending in chunked";
    }
    // The last coding is known to be chunked here, so only the earlier ones are searched for a
    // second one.
    for (size_t i = 0; i + 1 < codings.size(); i++) {
        if (iequals(codings[i], "chunked")) {
            return "chunked applied twice";
        }
    }
    // Framing is sound at this point, but a coding before chunked, as in "gzip, chunked", is not
    // supported, so the status changes from 400 to 501.
    if (codings.size() > 1) {
        *status = 501;
        return "unknown transfer coding";
    }
    return nullptr;
}

// Why HTTP/1.1 calls the request invalid, or null.  Beast's parser takes
// any version 0.x to 9.x, a fragment in the target (the client's own part
// of a URI, never meant for a server), any target form and any number of
// Host headers.
const char *
invalidRequest(int major, int minor, const Fields &in, const std::string &method,
               const std::string &target)
{
    if (major != 1 || (minor != 0 && minor != 1)) {
        return "refused version";
    }
    if (target.find('#') != std::string::npos) {
        return "refused fragment";
    }
    // origin form or absolute form; the authority form is CONNECT's, which
    // would make this server a tunnel
    if (target[0] != '/' && !(target == "*" && method == "OPTIONS")
        && schemeEnd(target) == std::string::npos) {
        return "refused target form";
    }
    // HTTP/1.0 requests may omit Host; 1.1 needs exactly one that is not blank, and even two equal
    // ones are refused.
    if (minor == 1) {
        int hosts = 0;
        for (const auto &h : in) {
            if (iequals(h.first, "Host")) {
                hosts++;
                if (h.second.find_first_not_of(" \t") == std::string::npos) {
                    return "refused Host";
                }
            }
        }
        if (hosts != 1) {
            return "refused Host";
        }
    }
    return nullptr;
}

// Leaves *out untouched on failure. "*" has no scheme and fails here, although invalidRequest lets
// it through for OPTIONS.
bool
splitTarget(const std::string &target, Target *out)
{
    size_t from = 0;
    if (target.empty()) {
        return false;
    }
    if (target[0] != '/') {
        size_t s = schemeEnd(target);
        if (s == std::string::npos) {
            return false;
        }
        from = target.find_first_of("/?", s);
        if (from == std::string::npos) {
            from = target.size();
        }
    }
    size_t q = target.find('?', from);
    out->path = target.substr(from, q == std::string::npos ? std::string::npos : q - from);
    if (out->path.empty()) {
        out->path = "/";
    }
    // Tells "/a?" with an empty query from "/a" with none, since the query string is empty in
    // both.
    out->hasQuery = q != std::string::npos;
    out->query = out->hasQuery ? target.substr(q + 1) : std::string();
    return true;
}

std::string
httpDate(time_t t)
{
    char buf[64];
    struct tm tm;
    // The reentrant form fills a local struct, so worker threads do not share gmtime's static
    // buffer.
    gmtime_r(&t, &tm);
    strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

const char *
contentType(const std::string &path)
{
    static const struct { const char *ext, *type; } kTypes[] = {
        { ".html", "text/html; charset=utf-8" },
        { ".htm",  "text/html; charset=utf-8" },
        { ".txt",  "text/plain; charset=utf-8" },
        { ".css",  "text/css" },
        { ".js",   "text/javascript" },
        { ".json", "application/json" },
        { ".xml",  "text/xml" },
        { ".svg",  "image/svg+xml" },
        { ".png",  "image/png" },
        { ".jpg",  "image/jpeg" },
        { ".jpeg", "image/jpeg" },
        { ".gif",  "image/gif" },
        { ".ico",  "image/x-icon" },
        { ".pdf",  "application/pdf" },
    };
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension and gets
    // the default type.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        std::string ext = path.substr(dot);
        for (const auto &t : kTypes) {
            if (strcasecmp(ext.c_str(), t.ext) == 0) {
                return t.type;
            }
        }
    }
    return "application/octet-stream";
}

static int
hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the path once and drops empty and "." segments, so "/a//./b%20c" becomes "/a/b c".
// Returns false for a broken escape, a NUL, a path not starting with a slash, or any ".." segment,
// and then leaves *out unchanged.
bool
normalisePath(const std::string &raw, std::string *out)
{
    std::string dec;
    dec.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); i++) {
        char c = raw[i];
        if (c == '%') {
            if (i + 2 >= raw.size()) {
                return false;
            }
            int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
            if (hi < 0 || lo < 0) {
                return false;
            }
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0') {
            return false;
        }
        // Decoding finishes before the split below, so "%2e%2e" and "%2f" are judged as the dots
        // and slashes they stand for. Output is not decoded again: "%252e" stays as the text
        // "%2e".
        dec += c;
    }
    if (dec.empty() || dec[0] != '/') {
        return false;
    }
    std::string res;
    size_t i = 0;
    while (i < dec.size()) {
        size_t j = dec.find('/', i);
        if (j == std::string::npos) {
            j = dec.size();
        }
        std::string seg = dec.substr(i, j - i);
        // Refused rather than resolved, even where it would stay below the root, as in "/a/../b".
        if (seg == "..") {
            return false;
        }
        if (!seg.empty() && seg != ".") {
            res += '/';
            res += seg;
        }
        i = j + 1;
    }
    // Keeps the mark of a directory: "/a/" and "/a/." both give "/a/". A one-character path can
    // only be "/", which the earlier tests catch, so size() - 2 does not wrap.
    if (res.empty() || dec.back() == '/' || dec.compare(dec.size() - 2, 2, "/.") == 0) {
        res += '/';
    }
    *out = res;
    return true;
}

}  // namespace hosthttp
