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

#include "handlers.h"
#include "text.h"

namespace hosthttp {

namespace {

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

// The body as blocks of the evbuffer's own chains: no copy.
void
fillBody(hostcore::BodyBuffer &b, struct evbuffer *buf)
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

}  // namespace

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

// A request that serve() has let in: what the three steps below share.
struct Request {
    struct evhttp_request *req;
    const char            *method;
    const char            *target;      // as the client sent it
    const char            *rawPath;     // "/" when the target has none
    const char            *query;       // null: none
    std::string            path;        // normalised
    struct evkeyvalq      *in;
    const char            *peer;        // "" when libevent knows none
    ev_uint16_t            peerPort;
    char                   proto[16];
    bool                   head;
    const VhostConf       *v;
    const ContextConf     *c;
};

// The client's address as an access line shows it.
const char *
shownPeer(const Request &r)
{
    return r.peer[0] != '\0' ? r.peer : "-";
}

// Refuses, with an access line, what no hook point must see: what HTTP/1.1
// calls invalid, a path that leaves the root, a body whose end two parsers
// could place apart.  False when the request is answered.
bool
admit(hostcore::Log &log, struct evhttp_request *req, const Server::Listener &l, Request *r)
{
    const struct evhttp_uri *uri = evhttp_request_get_evhttp_uri(req);
    char *peer = nullptr;

    r->req = req;
    r->method = methodName(evhttp_request_get_command(req));
    r->target = evhttp_request_get_uri(req);
    r->rawPath = uri != nullptr ? evhttp_uri_get_path(uri) : nullptr;
    r->query = uri != nullptr ? evhttp_uri_get_query(uri) : nullptr;
    r->in = evhttp_request_get_input_headers(req);
    r->peerPort = 0;
    evhttp_connection_get_peer(evhttp_request_get_connection(req), &peer, &r->peerPort);
    r->peer = peer != nullptr ? peer : "";
    r->head = evhttp_request_get_command(req) == EVHTTP_REQ_HEAD;

    if (const char *why = invalidRequest(req->major, req->minor, r->in, r->target)) {
        log.writef(nullptr, XOI_LOG_INFO, "%s:%u \"%s %s HTTP/%d.%d\" 400 %s", shownPeer(*r),
                   r->peerPort, r->method, r->target, req->major, req->minor, why);
        // answered in the version this server speaks, not in the client's
        req->major = 1;
        req->minor = 1;
        evhttp_send_error(req, HTTP_BADREQUEST, nullptr);
        return false;
    }
    if (r->rawPath == nullptr || *r->rawPath == '\0') {
        r->rawPath = "/";
    }
    if (!normalisePath(r->rawPath, &r->path)) {
        log.writef(nullptr, XOI_LOG_INFO, "%s:%u \"%s %s\" 400 refused path", shownPeer(*r),
                   r->peerPort, r->method, r->target);
        evhttp_send_error(req, HTTP_BADREQUEST, nullptr);
        return false;
    }
    if (!framingIsPlain(r->in)) {
        log.writef(nullptr, XOI_LOG_INFO, "%s:%u \"%s %s\" 400 ambiguous body length",
                   shownPeer(*r), r->peerPort, r->method, r->target);
        // what follows on this connection can no longer be told apart
        evhttp_add_header(evhttp_request_get_output_headers(req), "Connection", "close");
        evhttp_send_error(req, HTTP_BADREQUEST, nullptr);
        return false;
    }
    snprintf(r->proto, sizeof(r->proto), "HTTP/%d.%d", req->major, req->minor);
    r->v = &matchVhost(*l.conf, evhttp_find_header(r->in, "Host"));
    r->c = matchContext(*r->v, r->path);
    return true;
}

// The session as the modules see it: connection, request line, headers,
// the level's environment, the announced body length.
void
fillSession(hostcore::Session &s, const Request &r, const Server::Listener &l)
{
    const char *hostHeader = evhttp_find_header(r.in, "Host");
    std::string serverName = r.v->name;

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
    s.vars[XOI_VAR_REMOTE_ADDR] = r.peer;
    s.vars[XOI_VAR_REMOTE_PORT] = std::to_string(r.peerPort);
    s.vars[XOI_VAR_REQ_METHOD] = r.method;
    s.vars[XOI_VAR_SERVER_NAME] = serverName;
    s.vars[XOI_VAR_SERVER_PORT] = std::to_string(l.port);
    s.vars[XOI_VAR_SERVER_PROTO] = r.proto;
    s.orgUri = r.rawPath;
    s.query = r.query != nullptr ? r.query : "";
    for (struct evkeyval *h = r.in->tqh_first; h != nullptr; h = h->next.tqe_next) {
        s.reqHeaders.emplace_back(h->key, h->value);
    }
    s.env = r.c != nullptr ? r.c->env : r.v->env;
    s.contentLength = announcedLength(evhttp_find_header(r.in, "Content-Length"));
}

// The hook points in their order, with the handler between the request's
// and the response's; XOI_ERROR when a module stopped the request.
int
runPoints(hostcore::Host &host, hostcore::Session &s, const Request &r, Response &resp)
{
    int rc = host.runPoint(s, XOI_HKPT_URI_MAP);
    if (rc == XOI_OK) {
        // evhttp calls us with the whole body read, so a module that asked
        // to wait for it (set_req_wait_full_body) has it
        fillBody(s.reqBody, evhttp_request_get_input_buffer(r.req));
        rc = host.runPoint(s, XOI_HKPT_RCVD_REQ_BODY);
    }
    if (rc == XOI_OK) {
        enum evhttp_cmd_type cmd = evhttp_request_get_command(r.req);
        if (r.c != nullptr && r.c->handler == Handler::Echo) {
            echo(s, r.req, resp.body, *r.v, r.c);
        } else {
            staticFile(s, resp, r.c != nullptr ? r.c->root : r.v->root, r.path,
                       cmd == EVHTTP_REQ_GET || cmd == EVHTTP_REQ_HEAD);
        }
        rc = host.runPoint(s, XOI_HKPT_RCVD_RESP_HEADER);
    }
    if (rc == XOI_OK && resp.file >= 0 && !r.head) {
        fileBody(s, resp, host.pointHasHook(s, XOI_HKPT_RCVD_RESP_BODY));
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
    return rc;
}

void
onComplete(struct evhttp_request *, void *arg)
{
    static_cast<Server::Worker *>(arg)->writing--;
}

// Writes the answer: the handler's, or for a stopped request a page for the
// status (and Location) that the module set.
void
answer(hostcore::Log &log, Server::Worker &w, hostcore::Session &s, const Request &r, Response &resp,
       bool stopped)
{
    if (stopped) {
        // the page the handler made, if any, is replaced with all its headers
        int code = s.moduleStatus >= 300 && s.moduleStatus <= 599 ? s.moduleStatus : 500;
        errorPage(s, resp.body, code);
        if (s.moduleLocation) {
            s.respHeaders.emplace_back("Location", *s.moduleLocation);
        }
    }

    struct evkeyvalq *out = evhttp_request_get_output_headers(r.req);
    for (const auto &h : s.respHeaders) {
        if (!headerSafe(h.first, h.second)) {
            log.writef(nullptr, XOI_LOG_WARN, "response header '%s' not sent: unsafe bytes",
                       h.first.c_str());
            continue;
        }
        // the framing is the server's, from the body it really sends; a HEAD
        // answer keeps the length of the body it leaves out
        if ((iequals(h.first, "Content-Length") && !r.head)
            || iequals(h.first, "Transfer-Encoding") || iequals(h.first, "Connection")) {
            continue;
        }
        evhttp_add_header(out, h.first.c_str(), h.second.c_str());
    }
    if (r.head) {
        evbuffer_drain(resp.body, evbuffer_get_length(resp.body));
    } else {
        evhttp_add_header(out, "Content-Length",
                          std::to_string(evbuffer_get_length(resp.body)).c_str());
    }
    if (log.wants(XOI_LOG_INFO)) {
        log.writef(s.handle(), XOI_LOG_INFO, "%s:%u \"%s %s %s\" %d%s vhost=%s context=%s",
                   shownPeer(r), r.peerPort, r.method, r.target, r.proto, s.status,
                   stopped ? " (stopped by a module)" : "", r.v->name.c_str(),
                   r.c != nullptr ? r.c->path.c_str() : "-");
    }
    w.writing++;
    evhttp_request_set_on_complete_cb(r.req, onComplete, &w);
    evhttp_send_reply(r.req, s.status, reasonPhrase(s.status), resp.body);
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
    hostcore::Host &host = srv->host_;
    Request    r;

    if (!admit(host.log, req, l, &r)) {
        return;
    }
    hostcore::Session s(host, r.c != nullptr ? r.c->node : r.v->node);
    Response    resp;

    fillSession(s, r, l);
    bool stopped = runPoints(host, s, r, resp) != XOI_OK;
    answer(host.log, *this, s, r, resp, stopped);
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
    hostcore::Log &log = srv->host_.log;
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
    event_base_dispatch(base);
}

// ---- the server ----------------------------------------------------------

Server::Server(hostcore::Host &host, const ServerConf &conf) : host_(host), conf_(conf) {}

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
        if (w->stopEv == nullptr || w->drainEv == nullptr) {
            *err = "cannot create the events of a worker";
            workers_.push_back(std::move(w));    // stop() frees what was made
            return false;
        }
        for (const auto &l : listeners_) {
            auto site = std::make_unique<Worker::Site>();
            site->w = w.get();
            site->l = l.get();
            site->http = evhttp_new(w->base);
            if (site->http == nullptr) {
                *err = "cannot create an HTTP server for " + l->shown;
                workers_.push_back(std::move(w));
                return false;
            }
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
        // a worker that start() gave up on may lack its events
        if (w->stopEv != nullptr) {
            event_free(w->stopEv);
        }
        if (w->drainEv != nullptr) {
            event_free(w->drainEv);
        }
        event_base_free(w->base);
    }
    workers_.clear();
}

}  // namespace hosthttp
