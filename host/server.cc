#include "server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/queue.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/http_struct.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <event2/util.h>

namespace xoh {

// ---- sessions and the service table as the server hands it out ----------

namespace {

// A session of the server: the core's session plus what the host must know
// of the module's decisions to answer a stopped request.
struct HttpSession : xoi::Session {
    using xoi::Session::Session;
    int         moduleStatus = 0;     // last set_status_code, 0 when none
    bool        moduleLocation = false;
    std::string location;

    static HttpSession *of(const xoi_session_t *s) {
        return static_cast<HttpSession *>(xoi::Session::from(s));
    }
};

xoi_api_t g_serverApi;
void (*g_coreSetStatus)(const xoi_session_t *, int);
int (*g_coreSetRespHeader)(const xoi_session_t *, unsigned int, const char *, int,
                           const char *, int, int);

// Only sessions of this server exist on its worker threads, so the
// services below can reach the HttpSession around the core's session.
void
setStatusCode(const xoi_session_t *session, int code)
{
    g_coreSetStatus(session, code);
    HttpSession::of(session)->moduleStatus = code;
}

int
setRespHeader(const xoi_session_t *session, unsigned int id, const char *name, int name_len,
              const char *value, int value_len, int flag)
{
    int r = g_coreSetRespHeader(session, id, name, name_len, value, value_len, flag);
    bool isLocation = name != nullptr && name_len > 0
                          ? name_len == 8 && strncasecmp(name, "Location", 8) == 0
                          : id == XOI_RSPHDR_LOCATION;
    if (r == 0 && isLocation) {
        HttpSession *s = HttpSession::of(session);
        s->moduleLocation = true;
        s->location.assign(value, static_cast<size_t>(value_len));
    }
    return r;
}

const xoi_api_t *
serverApi()
{
    static const bool once = [] {
        g_serverApi = *xoi::Host::api();
        g_coreSetStatus = g_serverApi.set_status_code;
        g_coreSetRespHeader = g_serverApi.set_resp_header;
        g_serverApi.set_status_code = setStatusCode;
        g_serverApi.set_resp_header = setRespHeader;
        return true;
    }();
    (void) once;
    return &g_serverApi;
}

// ---- small helpers -------------------------------------------------------

const char *
methodName(enum evhttp_cmd_type c)
{
    switch (c) {
    case EVHTTP_REQ_GET:     return "GET";
    case EVHTTP_REQ_POST:    return "POST";
    case EVHTTP_REQ_HEAD:    return "HEAD";
    case EVHTTP_REQ_PUT:     return "PUT";
    case EVHTTP_REQ_DELETE:  return "DELETE";
    case EVHTTP_REQ_OPTIONS: return "OPTIONS";
    case EVHTTP_REQ_TRACE:   return "TRACE";
    case EVHTTP_REQ_CONNECT: return "CONNECT";
    case EVHTTP_REQ_PATCH:   return "PATCH";
    }
    return "GET";
}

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
invalidRequest(const struct evhttp_request *req, const struct evkeyvalq *in,
               const char *target)
{
    if (req->major != 1 || (req->minor != 0 && req->minor != 1)) {
        return "refused version";
    }
    if (strchr(target, '#') != nullptr) {
        return "refused fragment";
    }
    if (req->minor == 1) {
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

// The body as blocks of the evbuffer's own chains: no copy.
void
fillBody(xoi::BodyBuffer &b, struct evbuffer *buf)
{
    b.clear();
    int n = evbuffer_peek(buf, -1, nullptr, nullptr, 0);
    if (n <= 0) {
        return;
    }
    evbuffer_iovec  small[16];
    std::unique_ptr<evbuffer_iovec[]> big;
    evbuffer_iovec *v = small;
    if (n > 16) {
        big.reset(new evbuffer_iovec[n]);
        v = big.get();
    }
    n = evbuffer_peek(buf, -1, nullptr, v, n);
    for (int i = 0; i < n; i++) {
        if (v[i].iov_len > 0) {
            b.addRef(static_cast<const char *>(v[i].iov_base), v[i].iov_len);
        }
    }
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

int
hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a whole regular file into memory chains of `out`, for a body that a
// module will read.
bool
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
        evbuffer_commit_space(out, v, 1);
        if (r == 0) {
            return true;
        }
    }
}

constexpr off_t kMaxFile = 256 << 20;

}  // namespace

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

// ---- listeners and workers -----------------------------------------------

struct Server::Listener {
    const ListenerConf     *conf = nullptr;
    int                     fd = -1;
    uint16_t                port = 0;
    std::string             shown;       // HOST:PORT with the real port
    struct sockaddr_storage addr;        // bound address, real port included
    socklen_t               addrlen = 0;
};

namespace {

// A listening socket of the SO_REUSEPORT group of `addr`.  Every worker has
// its own, so the kernel spreads new connections over the workers; on one
// shared socket, one worker's accept loop could take a whole burst.
int
listenSocket(const struct sockaddr *addr, socklen_t len)
{
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0
        || setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0
        || bind(fd, addr, len) != 0 || ::listen(fd, 511) != 0
        || evutil_make_socket_nonblocking(fd) != 0) {
        int e = errno;
        if (fd >= 0) {
            close(fd);
        }
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

struct Server::Worker {
    Server                                      *srv = nullptr;
    struct event_base                           *base = nullptr;
    struct event                                *stopEv = nullptr;
    struct event                                *drainEv = nullptr;
    // one evhttp per listener, so that a request knows where it came in
    struct Site {
        Worker                     *w;
        const Listener             *l;
        struct evhttp              *http;
        struct evhttp_bound_socket *bound;
        struct evconnlistener      *listener = nullptr;   // bound's, for pausing accept
        struct event               *resumeEv = nullptr;   // ends a pause
    };
    std::vector<std::unique_ptr<Site>> sites;
    int                                 writing = 0;    // responses not yet written
    time_t                              deadline = 0;
    std::thread                         thread;

    void serve(struct evhttp_request *req, const Listener &l);
    void acceptFailed(Site &site, int err);
    void run();
};

namespace {

// What a handler or a stop produces: held back until the response points ran.
// A static file stays an open descriptor until the response header point
// has decided whether a module will read its body.
struct Response {
    struct evbuffer *body;
    int              file = -1;
    off_t            fileSize = 0;
    bool             fromFile = false;   // body holds a file segment: never peeked at
    explicit Response() : body(evbuffer_new()) {}
    ~Response() {
        closeFile();
        evbuffer_free(body);
    }
    void closeFile() {
        if (file >= 0) {
            close(file);
            file = -1;
        }
    }
};

void
plain(HttpSession &s, struct evbuffer *body, int code, const std::string &text)
{
    s.status = code;
    s.respHeaders.clear();
    evbuffer_drain(body, evbuffer_get_length(body));
    evbuffer_add(body, text.data(), text.size());
    s.respHeaders.emplace_back("Content-Type", "text/plain; charset=utf-8");
    s.respHeaders.emplace_back("Content-Length", std::to_string(text.size()));
}

void
errorPage(HttpSession &s, struct evbuffer *body, int code)
{
    plain(s, body, code, std::to_string(code) + " " + reasonPhrase(code) + "\n");
}

bool
isDir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void
staticFile(HttpSession &s, Response &resp, const std::string &root, const std::string &path,
           bool getOrHead)
{
    struct evbuffer *body = resp.body;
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
        want += want.back() == '/' ? "index.html" : "/index.html";
    }
    char real[PATH_MAX];
    if (realpath(want.c_str(), real) == nullptr) {
        errorPage(s, body, errno == EACCES ? 403 : 404);
        return;
    }
    // realpath has followed every link: what it names must be inside
    std::string r(real);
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
    snprintf(etag, sizeof(etag), "\"%" PRIx64 "-%" PRIx64 "\"",
             static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtime));
    s.status = 200;
    s.respHeaders.emplace_back("Content-Type", contentType(r));
    s.respHeaders.emplace_back("Content-Length", std::to_string(st.st_size));
    s.respHeaders.emplace_back("Last-Modified", httpDate(st.st_mtime));
    s.respHeaders.emplace_back("ETag", etag);
}

// Whether some module's hook at `hkpt` is on for the session; the core asks
// the same, hook by hook, when it runs the point.
bool
pointHasHook(const xoi::Host &host, const xoi::Session &s, int hkpt)
{
    for (const auto &m : host.modules()) {
        for (const xoi_serverhook_t *h = m->rec->serverhook; h != nullptr && h->cb != nullptr;
             h++) {
            if (h->index == hkpt && s.hookOn(m->rec, *h)) {
                return true;
            }
        }
    }
    return false;
}

// The static file's body, once the response header point has run.  A body
// that no module will read stays in the file and goes out with sendfile:
// read into memory, it would be held whole by every client that does not
// read it.
void
fileBody(HttpSession &s, Response &resp, bool inspected)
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
echo(HttpSession &s, struct evhttp_request *req, struct evbuffer *body,
     const VhostConf &v, const ContextConf *c)
{
    evbuffer_add_printf(body, "%s %s %s\n", s.vars[XOI_VAR_REQ_METHOD].c_str(),
                        evhttp_request_get_uri(req), s.vars[XOI_VAR_SERVER_PROTO].c_str());
    for (const auto &h : s.reqHeaders) {
        evbuffer_add_printf(body, "%s: %s\n", h.first.c_str(), h.second.c_str());
    }
    evbuffer_add(body, "\n", 1);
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

void
onComplete(struct evhttp_request *, void *arg)
{
    static_cast<Server::Worker *>(arg)->writing--;
}

void
onRequest(struct evhttp_request *req, void *arg)
{
    auto *site = static_cast<Server::Worker::Site *>(arg);
    site->w->serve(req, *site->l);
}

}  // namespace

void
Server::Worker::serve(struct evhttp_request *req, const Listener &l)
{
    xoi::Host &host = srv->host_;
    const char *method = methodName(evhttp_request_get_command(req));
    const char *target = evhttp_request_get_uri(req);
    const struct evhttp_uri *uri = evhttp_request_get_evhttp_uri(req);
    const char *rawPath = uri != nullptr ? evhttp_uri_get_path(uri) : nullptr;
    const char *query = uri != nullptr ? evhttp_uri_get_query(uri) : nullptr;
    struct evkeyvalq *in = evhttp_request_get_input_headers(req);
    struct evhttp_connection *conn = evhttp_request_get_connection(req);
    char *peer = nullptr;
    ev_uint16_t peerPort = 0;
    evhttp_connection_get_peer(conn, &peer, &peerPort);

    if (const char *why = invalidRequest(req, in, target)) {
        host.log.writef(nullptr, XOI_LOG_INFO, "%s:%u \"%s %s HTTP/%d.%d\" 400 %s",
                        peer != nullptr ? peer : "-", peerPort, method, target, req->major,
                        req->minor, why);
        // answered in the version this server speaks, not in the client's
        req->major = 1;
        req->minor = 1;
        evhttp_send_error(req, HTTP_BADREQUEST, nullptr);
        return;
    }
    if (rawPath == nullptr || *rawPath == '\0') {
        rawPath = "/";
    }
    std::string path;
    if (!normalisePath(rawPath, &path)) {
        host.log.writef(nullptr, XOI_LOG_INFO, "%s:%u \"%s %s\" 400 refused path",
                        peer != nullptr ? peer : "-", peerPort, method, target);
        evhttp_send_error(req, HTTP_BADREQUEST, nullptr);
        return;
    }
    if (!framingIsPlain(in)) {
        host.log.writef(nullptr, XOI_LOG_INFO, "%s:%u \"%s %s\" 400 ambiguous body length",
                        peer != nullptr ? peer : "-", peerPort, method, target);
        // what follows on this connection can no longer be told apart
        evhttp_add_header(evhttp_request_get_output_headers(req), "Connection", "close");
        evhttp_send_error(req, HTTP_BADREQUEST, nullptr);
        return;
    }
    const char *hostHeader = evhttp_find_header(in, "Host");
    const VhostConf &v = matchVhost(*l.conf, hostHeader);
    const ContextConf *c = matchContext(v, path);

    HttpSession s(host, c != nullptr ? c->node : v.node);

    // request
    char proto[16];
    snprintf(proto, sizeof(proto), "HTTP/%d.%d", req->major, req->minor);
    std::string serverName = v.name;
    if (hostHeader != nullptr && *hostHeader != '\0') {
        serverName = hostHeader;
        size_t e = serverName[0] == '[' ? serverName.find(']') : serverName.find(':');
        if (e != std::string::npos) {
            serverName.resize(serverName[0] == '[' ? e + 1 : e);
        }
        if (serverName.size() > 255) {
            serverName.resize(255);
        }
    }
    s.vars[XOI_VAR_REMOTE_ADDR] = peer != nullptr ? peer : "";
    s.vars[XOI_VAR_REMOTE_PORT] = std::to_string(peerPort);
    s.vars[XOI_VAR_REQ_METHOD] = method;
    s.vars[XOI_VAR_SERVER_NAME] = serverName;
    s.vars[XOI_VAR_SERVER_PORT] = std::to_string(l.port);
    s.vars[XOI_VAR_SERVER_PROTO] = proto;
    s.orgUri = rawPath;
    s.query = query != nullptr ? query : "";
    for (struct evkeyval *h = in->tqh_first; h != nullptr; h = h->next.tqe_next) {
        s.reqHeaders.emplace_back(h->key, h->value);
    }
    if (c != nullptr) {
        s.env = c->env;
    } else {
        s.env = v.env;
    }
    s.contentLength = announcedLength(evhttp_find_header(in, "Content-Length"));

    Response resp;
    bool head = evhttp_request_get_command(req) == EVHTTP_REQ_HEAD;
    int rc = host.runPoint(s, XOI_HKPT_URI_MAP);
    if (rc == XOI_OK) {
        // evhttp calls us with the whole body read, so a module that asked
        // to wait for it (set_req_wait_full_body) has it
        fillBody(s.reqBody, evhttp_request_get_input_buffer(req));
        rc = host.runPoint(s, XOI_HKPT_RCVD_REQ_BODY);
    }
    if (rc == XOI_OK) {
        enum evhttp_cmd_type cmd = evhttp_request_get_command(req);
        if (c != nullptr && c->handler == Handler::Echo) {
            echo(s, req, resp.body, v, c);
        } else {
            staticFile(s, resp, c != nullptr ? c->root : v.root, path,
                       cmd == EVHTTP_REQ_GET || cmd == EVHTTP_REQ_HEAD);
        }
        rc = host.runPoint(s, XOI_HKPT_RCVD_RESP_HEADER);
    }
    if (rc == XOI_OK && resp.file >= 0 && !head) {
        fileBody(s, resp, pointHasHook(host, s, XOI_HKPT_RCVD_RESP_BODY));
    }
    resp.closeFile();
    if (rc == XOI_OK) {
        if (!resp.fromFile) {
            fillBody(s.respBody, resp.body);
        }
        rc = host.runPoint(s, XOI_HKPT_RCVD_RESP_BODY);
    }
    s.reqBody.clear();
    s.respBody.clear();

    bool stopped = rc != XOI_OK;
    if (stopped) {
        // the page the handler made, if any, is replaced with all its headers
        int code = s.moduleStatus >= 300 && s.moduleStatus <= 599 ? s.moduleStatus : 500;
        errorPage(s, resp.body, code);
        if (s.moduleLocation) {
            s.respHeaders.emplace_back("Location", s.location);
        }
    }

    struct evkeyvalq *out = evhttp_request_get_output_headers(req);
    for (const auto &h : s.respHeaders) {
        if (!headerSafe(h.first, h.second)) {
            host.log.writef(nullptr, XOI_LOG_WARN, "response header '%s' not sent: unsafe bytes",
                            h.first.c_str());
            continue;
        }
        // the framing is the server's, from the body it really sends; a HEAD
        // answer keeps the length of the body it leaves out
        if ((iequals(h.first, "Content-Length") && !head)
            || iequals(h.first, "Transfer-Encoding") || iequals(h.first, "Connection")) {
            continue;
        }
        evhttp_add_header(out, h.first.c_str(), h.second.c_str());
    }
    if (head) {
        evbuffer_drain(resp.body, evbuffer_get_length(resp.body));
    } else {
        evhttp_add_header(out, "Content-Length",
                          std::to_string(evbuffer_get_length(resp.body)).c_str());
    }
    if (host.log.wants(XOI_LOG_INFO)) {
        host.log.writef(s.handle(), XOI_LOG_INFO, "%s:%u \"%s %s %s\" %d%s vhost=%s context=%s",
                        peer != nullptr ? peer : "-", peerPort, method, target, proto,
                        s.status, stopped ? " (stopped by a module)" : "", v.name.c_str(),
                        c != nullptr ? c->path.c_str() : "-");
    }
    writing++;
    evhttp_request_set_on_complete_cb(req, onComplete, this);
    evhttp_send_reply(req, s.status, reasonPhrase(s.status), resp.body);
    // req may be gone now; the session holds copies of all it needs

    host.runPoint(s, XOI_HKPT_HTTP_END);
}

namespace {

// How long a listener stops accepting when the process is out of
// descriptors.
constexpr int kAcceptPauseMs = 500;

// The worker whose loop runs on this thread: libevent hands a listener's
// error callback the listener only.
thread_local Server::Worker *t_worker = nullptr;

void
onAcceptError(struct evconnlistener *lev, void *)
{
    int err = EVUTIL_SOCKET_ERROR();
    if (t_worker == nullptr) {
        return;
    }
    for (auto &site : t_worker->sites) {
        if (site->listener == lev) {
            t_worker->acceptFailed(*site, err);
            return;
        }
    }
}

void
onAcceptResume(evutil_socket_t, short, void *arg)
{
    auto *site = static_cast<Server::Worker::Site *>(arg);
    if (site->bound != nullptr) {
        evconnlistener_enable(site->listener);
    }
}

}  // namespace

void
Server::Worker::acceptFailed(Site &site, int err)
{
    xoi::Log &log = srv->host_.log;
    if (err != EMFILE && err != ENFILE) {
        log.writef(nullptr, XOI_LOG_ERROR, "accept on %s: %s", site.l->shown.c_str(),
                   evutil_socket_error_to_string(err));
        return;
    }
    // The connection stays in the backlog, so the socket stays readable and
    // libevent would try again at once, for ever.  Connections that end in
    // the meantime give their descriptors back.
    evconnlistener_disable(site.listener);
    struct timeval pause = { 0, kAcceptPauseMs * 1000 };
    evtimer_add(site.resumeEv, &pause);
    log.writef(nullptr, XOI_LOG_WARN, "accept on %s: %s; new connections wait %d ms",
               site.l->shown.c_str(), evutil_socket_error_to_string(err), kAcceptPauseMs);
}

void
Server::Worker::run()
{
    t_worker = this;
    srv->host_.bindThread();
    g_api = serverApi();
    event_base_dispatch(base);
}

// ---- the server ----------------------------------------------------------

Server::Server(xoi::Host &host, const ServerConf &conf) : host_(host), conf_(conf) {}

Server::~Server()
{
    stop();
    for (auto &l : listeners_) {
        if (l->fd >= 0) {
            close(l->fd);
        }
    }
}

bool
Server::listen(std::string *err)
{
    for (const auto &lc : conf_.listeners) {
        std::string h;
        uint16_t port;
        if (!splitAddress(lc.address, &h, &port)) {
            *err = "listen address '" + lc.address + "' is not HOST:PORT";
            return false;
        }
        struct addrinfo hints, *ai = nullptr;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        int g = getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &ai);
        if (g != 0) {
            *err = "cannot resolve listen address '" + lc.address + "': " + gai_strerror(g);
            return false;
        }
        int fd = listenSocket(ai->ai_addr, ai->ai_addrlen);
        if (fd < 0) {
            *err = "cannot listen on " + lc.address + ": " + strerror(errno);
            freeaddrinfo(ai);
            return false;
        }
        int family = ai->ai_family;
        freeaddrinfo(ai);
        auto l = std::make_unique<Listener>();
        struct sockaddr_storage &ss = l->addr;
        socklen_t sl = sizeof(ss);
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &sl);
        l->addrlen = sl;
        l->conf = &lc;
        l->fd = fd;
        l->port = ntohs(family == AF_INET6
                            ? reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port
                            : reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
        l->shown = (family == AF_INET6 ? "[" + h + "]" : h) + ":" + std::to_string(l->port);
        listeners_.push_back(std::move(l));
    }
    return true;
}

const std::string &
Server::boundAddress(size_t i) const
{
    return listeners_.at(i)->shown;
}

namespace {

void
onStop(evutil_socket_t, short, void *arg)
{
    auto *w = static_cast<Server::Worker *>(arg);
    for (auto &site : w->sites) {
        if (site->resumeEv != nullptr) {
            evtimer_del(site->resumeEv);
        }
        if (site->bound != nullptr) {
            evhttp_del_accept_socket(site->http, site->bound);   // closes our dup
            site->bound = nullptr;
        }
    }
    w->deadline = time(nullptr) + 5;
    struct timeval now = { 0, 0 };
    evtimer_add(w->drainEv, &now);
}

void
onDrain(evutil_socket_t, short, void *arg)
{
    auto *w = static_cast<Server::Worker *>(arg);
    if (w->writing <= 0 || time(nullptr) >= w->deadline) {
        event_base_loopexit(w->base, nullptr);
        return;
    }
    struct timeval tick = { 0, 20 * 1000 };
    evtimer_add(w->drainEv, &tick);
}

}  // namespace

bool
Server::start(int threads, std::string *err)
{
    for (int i = 0; i < threads; i++) {
        auto w = std::make_unique<Worker>();
        w->srv = this;
        w->base = event_base_new();
        if (w->base == nullptr) {
            *err = "cannot create an event loop";
            return false;
        }
        w->stopEv = event_new(w->base, -1, 0, onStop, w.get());
        w->drainEv = evtimer_new(w->base, onDrain, w.get());
        for (const auto &l : listeners_) {
            auto site = std::make_unique<Worker::Site>();
            site->w = w.get();
            site->l = l.get();
            site->http = evhttp_new(w->base);
            evhttp_set_gencb(site->http, onRequest, site.get());
            evhttp_set_max_body_size(site->http, conf_.bodyLimit);
            evhttp_set_max_headers_size(site->http, conf_.headerLimit);
            evhttp_set_timeout(site->http, conf_.timeout);
            evhttp_set_allowed_methods(site->http,
                                       EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD
                                           | EVHTTP_REQ_PUT | EVHTTP_REQ_DELETE
                                           | EVHTTP_REQ_OPTIONS | EVHTTP_REQ_PATCH);
            // read the rest of an oversized body, so that the client sees the 413
            evhttp_set_flags(site->http, EVHTTP_SERVER_LINGERING_CLOSE);
            evhttp_set_default_content_type(site->http, "text/plain; charset=utf-8");
            // the first worker takes the socket that fixed the port, the
            // others join its group on that port
            int fd = i == 0 ? dup(l->fd)
                            : listenSocket(reinterpret_cast<const struct sockaddr *>(&l->addr),
                                           l->addrlen);
            site->bound = fd >= 0 ? evhttp_accept_socket_with_handle(site->http, fd) : nullptr;
            if (site->bound != nullptr) {
                site->listener = evhttp_bound_socket_get_listener(site->bound);
                site->resumeEv = evtimer_new(w->base, onAcceptResume, site.get());
                // without an error callback libevent logs every failed accept
                // to stderr and tries again at once
                evconnlistener_set_error_cb(site->listener, onAcceptError);
            }
            if (site->bound == nullptr || site->resumeEv == nullptr) {
                if (fd >= 0 && site->bound == nullptr) {
                    close(fd);
                }
                *err = "cannot accept on " + l->shown;
                w->sites.push_back(std::move(site));
                workers_.push_back(std::move(w));
                return false;
            }
            w->sites.push_back(std::move(site));
        }
        workers_.push_back(std::move(w));
    }
    for (auto &w : workers_) {
        Worker *p = w.get();
        p->thread = std::thread([p] { p->run(); });
    }
    return true;
}

void
Server::stop()
{
    for (auto &w : workers_) {
        if (w->thread.joinable()) {
            event_active(w->stopEv, EV_READ, 0);
        }
    }
    // With the workers' duplicates gone too, the socket closes: connections
    // still in the backlog are refused instead of left waiting.
    for (auto &l : listeners_) {
        if (l->fd >= 0) {
            close(l->fd);
            l->fd = -1;
        }
    }
    for (auto &w : workers_) {
        if (w->thread.joinable()) {
            w->thread.join();
        }
        for (auto &site : w->sites) {
            if (site->resumeEv != nullptr) {
                event_free(site->resumeEv);
            }
            evhttp_free(site->http);     // closes what is still open
        }
        w->sites.clear();
        event_free(w->stopEv);
        event_free(w->drainEv);
        event_base_free(w->base);
    }
    workers_.clear();
}

}  // namespace xoh
