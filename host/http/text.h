// The HTTP text of xoi-host: functions of bytes and numbers only, with no
// connection, loop or session behind them, so that tests and fuzz targets
// can call them directly.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace hosthttp {

// The reason phrase of a status line.
const char *reasonPhrase(int code);

bool iequals(const std::string &a, const char *b);

// A header line never carries a line break or a NUL onto the wire, and its
// name is a token.
bool headerSafe(const std::string &name, const std::string &value);

// Announced Content-Length, -1 when there is none or it is not a plain
// decimal number.
int64_t announcedLength(const char *v);

// Request header fields in the order the client sent them.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Why the request does not say once, plainly, where its body ends (the
// text for the access line), or null.  `minor` is the HTTP/1.x version.
// `*status` is 400, or 501 for a transfer coding this server cannot undo.
const char *unplainFraming(int minor, const Fields &in, int *status);

// Why HTTP/1.1 calls a request invalid (the text for the access line), or
// null.  `method` matters for the asterisk form, which only OPTIONS takes.
const char *invalidRequest(int major, int minor, const Fields &in, const std::string &method,
                           const std::string &target);

// The parts of a request target in origin form or absolute form: the path
// ("/" when an absolute form has none) and the query after "?".
struct Target {
    std::string path;
    bool        hasQuery = false;
    std::string query;
};
bool splitTarget(const std::string &target, Target *out);

// An HTTP date (RFC 9110's IMF-fixdate).
std::string httpDate(time_t t);

// The media type of a file, from its name's extension.
const char *contentType(const std::string &path);

// The request path with dot segments resolved and percent escapes decoded;
// false for a path that leaves the root ("..") or holds a NUL byte.
bool normalisePath(const std::string &raw, std::string *out);

}  // namespace hosthttp
