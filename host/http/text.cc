#include "text.h"

#include <strings.h>

#include <cstring>

#include <event2/keyvalq_struct.h>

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
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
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
        if (*p < '0' || *p > '9' || n > (INT64_MAX - 9) / 10) {
            return -1;
        }
        n = n * 10 + (*p - '0');
    }
    return n;
}

// Whether the request says once, plainly, where its body ends.  Content-Length
// headers that disagree, or one beside Transfer-Encoding, let a proxy in front
// of us and this server split the stream at different places.
bool
framingIsPlain(const struct evkeyvalq *in)
{
    const char *length = nullptr;
    bool        chunked = false;

    for (struct evkeyval *h = in->tqh_first; h != nullptr; h = h->next.tqe_next) {
        if (iequals(h->key, "Content-Length")) {
            if (length != nullptr && strcmp(length, h->value) != 0) {
                return false;
            }
            length = h->value;
        } else if (iequals(h->key, "Transfer-Encoding")) {
            chunked = true;
        }
    }
    return !(chunked && length != nullptr);
}

// Why HTTP/1.1 calls the request invalid, or null.  libevent's parser lets
// through any version 0.x or 1.x, a fragment in the target (the client's
// own part of a URI, never meant for a server) and any number of Host
// headers.
const char *
invalidRequest(int major, int minor, const struct evkeyvalq *in, const char *target)
{
    if (major != 1 || (minor != 0 && minor != 1)) {
        return "refused version";
    }
    if (strchr(target, '#') != nullptr) {
        return "refused fragment";
    }
    if (minor == 1) {
        int hosts = 0;
        for (struct evkeyval *h = in->tqh_first; h != nullptr; h = h->next.tqe_next) {
            if (iequals(h->key, "Host")) {
                hosts++;
                if (h->value[0] == '\0') {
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

std::string
httpDate(time_t t)
{
    char buf[64];
    struct tm tm;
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
        if (seg == "..") {
            return false;
        }
        if (!seg.empty() && seg != ".") {
            res += '/';
            res += seg;
        }
        i = j + 1;
    }
    if (res.empty() || dec.back() == '/' || dec.compare(dec.size() - 2, 2, "/.") == 0) {
        res += '/';
    }
    *out = res;
    return true;
}

}  // namespace hosthttp
