/*
 * Turns a routed request into an answer: status and headers go into the session, the body or an
 * open descriptor into the Response. A static answer takes two calls with the response header
 * point between them: staticFile checks the path and opens the file, then fileBody reads that
 * descriptor or leaves it for the connection to send. Failures on either path end in errorPage,
 * which drops the headers set so far. The echo handler needs one call and builds its body in
 * memory.
 */
#include "handlers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <vector>

#include "text.h"

namespace hosthttp {

// 256 MiB; a file of exactly this size is still served, one byte more gets 500.
static constexpr off_t kMaxFile = 256 << 20;

// Reads a whole regular file into memory, for a body that a module will read.
static bool
readFile(int fd, off_t size, std::string &out)
{
    out.resize(static_cast<size_t>(size));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t r = read(fd, &out[got], out.size() - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            // shorter than fstat said: the file shrank under us
            out.resize(got);
            // End of file counts as success with the shorter body: the server counts
            // Content-Length again from the body it sends. Only a read error returns false.
            return r == 0;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

// Clears the headers first, so a caller adds its own, such as Allow, after this call.
static void
plain(hostcore::Session &s, std::string &body, int code, const std::string &text)
{
    s.status = code;
    s.respHeaders.clear();
    body = text;
    s.respHeaders.emplace_back("Content-Type", "text/plain; charset=utf-8");
    s.respHeaders.emplace_back("Content-Length", std::to_string(text.size()));
}

void
errorPage(hostcore::Session &s, std::string &body, int code)
{
    plain(s, body, code, std::to_string(code) + " " + reasonPhrase(code) + "\n");
}

static bool
isDir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void
staticFile(hostcore::Session &s, Response &resp, const std::string &root, const std::string &path,
           bool getOrHead)
{
    std::string &body = resp.body;
    if (!getOrHead) {
        errorPage(s, body, 405);
        s.respHeaders.emplace_back("Allow", "GET, HEAD");
        return;
    }
    if (root.empty()) {
        errorPage(s, body, 404);
        return;
    }
    std::string want = root + path;
    if (isDir(want)) {
        // With root "/srv" and path "/docs" a directory becomes "/srv/docs/index.html".
        want += want.back() == '/' ? "index.html" : "/index.html";
    }
    char real[PATH_MAX];
    if (realpath(want.c_str(), real) == nullptr) {
        errorPage(s, body, errno == EACCES ? 403 : 404);
        return;
    }
    // realpath has followed every link: what it names must be inside
    std::string r(real);
    // The prefix must end at a path boundary: for root "/srv/www", "/srv/www2/a" matches the
    // prefix but has '2' at index 8 and is refused. Root "/" already ends in its slash, so it is
    // exempt. This relies on resolveRoots having made the root absolute and free of links.
    if (r.compare(0, root.size(), root) != 0
        || (r.size() > root.size() && r[root.size()] != '/' && root != "/")) {
        errorPage(s, body, 404);
        return;
    }
    int fd = open(real, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        errorPage(s, body, errno == EACCES ? 403 : 404);
        return;
    }
    struct stat st;
    // Asks the descriptor, not the path, so type and size belong to the file that was opened.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errorPage(s, body, 404);
        return;
    }
    if (st.st_size > kMaxFile) {
        close(fd);
        errorPage(s, body, 500);
        return;
    }
    // From here the Response owns the descriptor; the earlier exits had to close it themselves.
    resp.file = fd;
    resp.fileSize = st.st_size;
    char etag[64];
    // Size and mtime in hex: 4096 bytes at 1700000000 give "1000-6553f100", quotes included.
    snprintf(etag, sizeof(etag), "\"%" PRIx64 "-%" PRIx64 "\"",
             static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtime));
    s.status = 200;
    s.respHeaders.emplace_back("Content-Type", contentType(r));
    s.respHeaders.emplace_back("Content-Length", std::to_string(st.st_size));
    s.respHeaders.emplace_back("Last-Modified", httpDate(st.st_mtime));
    s.respHeaders.emplace_back("ETag", etag);
}


// The static file's body, once the response header point has run.  A body
// that no module will read stays in the file and goes out with sendfile:
// read into memory, it would be held whole by every client that does not
// read it.
void
fileBody(hostcore::Session &s, Response &resp, bool inspected)
{
    if (resp.fileSize == 0) {
        resp.closeFile();
        return;
    }
    if (!inspected) {
        // The descriptor stays open, as writeFile sends from it later.
        resp.fromFile = true;
        return;
    }
    if (!readFile(resp.file, resp.fileSize, resp.body)) {
        errorPage(s, resp.body, 500);
    }
    resp.closeFile();
}

void
echo(hostcore::Session &s, const std::string &target, std::string &body, const VhostConf &v,
     const ContextConf *c)
{
    body += s.vars[XOI_VAR_REQ_METHOD];
    body += ' ';
    body += target;
    body += ' ';
    body += s.vars[XOI_VAR_SERVER_PROTO];
    body += '\n';
    for (const auto &h : s.reqHeaders) {
        body += h.first;
        body += ": ";
        body += h.second;
        body += '\n';
    }
    body += '\n';
    int len = 0;
    // The body may lie in several blocks: each acquire gives the piece at off and its length, and
    // null ends the loop.
    for (int64_t off = 0; const char *p = s.reqBody.acquire(off, &len); off += len) {
        body.append(p, static_cast<size_t>(len));
    }
    s.status = 200;
    s.respHeaders.emplace_back("Content-Type", "text/plain; charset=utf-8");
    s.respHeaders.emplace_back("Content-Length", std::to_string(body.size()));
    s.respHeaders.emplace_back("X-Echo-Vhost", v.name);
    s.respHeaders.emplace_back("X-Echo-Context", c != nullptr ? c->path : "");
}

}  // namespace hosthttp
