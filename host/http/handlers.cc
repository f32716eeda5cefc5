/*
 * Builds responses in the session and a body buffer, and leaves the sending to the caller.
 * staticFile turns a path below a root into an open descriptor plus status and headers; fileBody
 * later turns that descriptor into body bytes, once it is known whether a module will read them.
 * echo writes the request back as text in a single step. The functions share the session's status
 * and headers, and a refusal goes through errorPage, which wipes what was there before.
 */
#include "handlers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <vector>

#include <event2/http.h>

#include "text.h"

namespace hosthttp {

// 256 << 20 is 268435456 bytes; a file of exactly that size is still served, one byte more is
// answered with 500.
static constexpr off_t kMaxFile = 256 << 20;

// Reads a whole regular file into memory chains of `out`, for a body that a
// module will read.
static bool
readFile(int fd, struct evbuffer *out)
{
    for (;;) {
        evbuffer_iovec v[2];
        int n = evbuffer_reserve_space(out, 64 * 1024, v, 2);
        if (n <= 0) {
            return false;
        }
        ssize_t r = read(fd, v[0].iov_base, v[0].iov_len);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return false;
        }
        v[0].iov_len = static_cast<size_t>(r);
        // Only the first extent was filled, so only it is committed; at end of file this commits
        // zero bytes.
        evbuffer_commit_space(out, v, 1);
        if (r == 0) {
            return true;
        }
    }
}


static void
plain(hostcore::Session &s, struct evbuffer *body, int code, const std::string &text)
{
    s.status = code;
    // Headers added before this call are lost, so a caller's own, such as Allow, must be added
    // after it.
    s.respHeaders.clear();
    evbuffer_drain(body, evbuffer_get_length(body));
    evbuffer_add(body, text.data(), text.size());
    s.respHeaders.emplace_back("Content-Type", "text/plain; charset=utf-8");
    s.respHeaders.emplace_back("Content-Length", std::to_string(text.size()));
}

void
errorPage(hostcore::Session &s, struct evbuffer *body, int code)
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
    struct evbuffer *body = resp.body;
    if (!getOrHead) {
        errorPage(s, body, 405);
        s.respHeaders.emplace_back("Allow", "GET, HEAD");
        return;
    }
    // An empty root would make want the bare path, looked up from the filesystem's own root.
    if (root.empty()) {
        errorPage(s, body, 404);
        return;
    }
    std::string want = root + path;
    if (isDir(want)) {
        want += want.back() == '/' ? "index.html" : "/index.html";
    }
    char real[PATH_MAX];
    if (realpath(want.c_str(), real) == nullptr) {
        errorPage(s, body, errno == EACCES ? 403 : 404);
        return;
    }
    // realpath has followed every link: what it names must be inside
    std::string r(real);
    // The prefix alone is not enough: with root /srv/www, the path /srv/www2/a matches it, but its
    // character at index 8 is 2, not a slash. Root / has no such slash after it and is let
    // through.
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
    // Checked on the descriptor, not the name, so type and size belong to the file that was
    // opened.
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
    resp.file = fd;
    resp.fileSize = st.st_size;
    char etag[64];
    // A size of 1000 and an mtime of 1700000000 give "3e8-6553f100", quotes included.
    snprintf(etag, sizeof(etag), "\"%" PRIx64 "-%" PRIx64 "\"",
             static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtime));
    s.status = 200;
    s.respHeaders.emplace_back("Content-Type", contentType(r));
    // A HEAD request never reaches fileBody, so its answer takes the length from here.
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
        struct evbuffer_file_segment *seg =
            evbuffer_file_segment_new(resp.file, 0, resp.fileSize, EVBUF_FS_CLOSE_ON_FREE);
        if (seg != nullptr) {
            resp.file = -1;     // the segment's now, closed with its last reference
            // without this flag libevent maps the file into memory instead;
            // evhttp only moves the chains on to the socket's buffer
            evbuffer_set_flags(resp.body, EVBUFFER_FLAG_DRAINS_TO_FD);
            int r = evbuffer_add_file_segment(resp.body, seg, 0, resp.fileSize);
            // Drops this function's reference: the body keeps its own until the bytes are sent,
            // and if adding failed this closes the file.
            evbuffer_file_segment_free(seg);
            if (r != 0) {
                errorPage(s, resp.body, 500);
            } else {
                resp.fromFile = true;
            }
            return;
        }
    }
    if (!readFile(resp.file, resp.body)) {
        errorPage(s, resp.body, 500);
    }
    resp.closeFile();
}

void
echo(hostcore::Session &s, struct evhttp_request *req, struct evbuffer *body,
     const VhostConf &v, const ContextConf *c)
{
    evbuffer_add_printf(body, "%s %s %s\n", s.vars[XOI_VAR_REQ_METHOD].c_str(),
                        evhttp_request_get_uri(req), s.vars[XOI_VAR_SERVER_PROTO].c_str());
    for (const auto &h : s.reqHeaders) {
        evbuffer_add_printf(body, "%s: %s\n", h.first.c_str(), h.second.c_str());
    }
    evbuffer_add(body, "\n", 1);
    // Peeked at, not drained: the session's request body blocks point into these same chains and
    // stay in use after the handler. The first peek only counts the extents.
    struct evbuffer *in = evhttp_request_get_input_buffer(req);
    int n = evbuffer_peek(in, -1, nullptr, nullptr, 0);
    if (n > 0) {
        std::vector<evbuffer_iovec> iov(static_cast<size_t>(n));
        n = evbuffer_peek(in, -1, nullptr, iov.data(), n);
        for (int i = 0; i < n; i++) {
            evbuffer_add(body, iov[i].iov_base, iov[i].iov_len);
        }
    }
    s.status = 200;
    s.respHeaders.emplace_back("Content-Type", "text/plain; charset=utf-8");
    s.respHeaders.emplace_back("Content-Length", std::to_string(evbuffer_get_length(body)));
    s.respHeaders.emplace_back("X-Echo-Vhost", v.name);
    s.respHeaders.emplace_back("X-Echo-Context", c != nullptr ? c->path : "");
}

}  // namespace hosthttp
