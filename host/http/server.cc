#include "server.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>

#include "handlers.h"
#include "text.h"

namespace hosthttp {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How long a listener stops accepting when the process is out of
// descriptors, and after any other failed accept.
constexpr int kAcceptPauseMs = 500;
constexpr int kAcceptRetryMs = 50;
// How long a connection that is closed after its answer goes on reading
// what the client still sends, so that our close does not turn into a
// reset that destroys the answer before the client read it.
constexpr int kLingerSeconds = 2;
// How many bytes past body_limit are read and dropped so that the client
// sees its 413; past that the connection is closed.
constexpr int64_t kDrainMax = 64 << 20;
// How long stop() waits for the answers being written.
constexpr int kStopSeconds = 5;
// A block of a request body: reads append to the last one while it has room.
constexpr size_t kBodyBlock = 16 << 10;

// A request as Beast's parser reads it: the request line and the header
// fields in the order sent, and the body as the blocks it was read in,
// handed to the modules without a copy into one buffer.  Past `limit` bytes
// of body the rest is read and dropped, so that the client, still sending,
// sees its 413.  Beast's own message type is not used: its fields refuse a
// value of more than 64 KiB by throwing, and header_limit may allow more.
class RequestParser : public http::basic_parser<true> {
public:
    std::string                    method;
    std::string                    target;
    int                            version = 0;     // 0: no request line yet
    Fields                         fields;
    std::vector<std::vector<char>> blocks;
    int64_t                        kept = 0;
    int64_t                        received = 0;
    int64_t                        limit = 0;
    bool                           over = false;

private:
    void on_request_impl(http::verb, beast::string_view m, beast::string_view t, int v,
                         beast::error_code &) override {
        method.assign(m.data(), m.size());
        target.assign(t.data(), t.size());
        version = v;
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code &) override {}
    void on_field_impl(http::field, beast::string_view n, beast::string_view v,
                       beast::error_code &) override {
        // the fields of a chunked body's trailer come after the header: the
        // modules saw the header, and the trailer is dropped
        if (!headerDone_) {
            fields.emplace_back(std::string(n.data(), n.size()), std::string(v.data(), v.size()));
        }
    }
    void on_header_impl(beast::error_code &) override { headerDone_ = true; }
    void on_body_init_impl(const boost::optional<std::uint64_t> &, beast::error_code &) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code &ec) override {
        put(body, ec);
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code &) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   beast::error_code &ec) override {
        put(body, ec);
        return body.size();
    }
    void on_finish_impl(beast::error_code &) override {}

    void put(beast::string_view b, beast::error_code &ec) {
        received += static_cast<int64_t>(b.size());
        if (!over && kept + static_cast<int64_t>(b.size()) > limit) {
            over = true;
            blocks.clear();
            kept = 0;
        }
        if (over) {
            if (received - limit > kDrainMax) {
                ec = http::error::body_limit;
            }
            return;
        }
        if (b.empty()) {
            return;
        }
        if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < b.size()) {
            blocks.emplace_back();
            blocks.back().reserve(std::max(b.size(), kBodyBlock));
        }
        blocks.back().insert(blocks.back().end(), b.begin(), b.end());
        kept += static_cast<int64_t>(b.size());
    }

    bool headerDone_ = false;
};

using Parser = RequestParser;

class Connection;

}  // namespace

// ---- the server's state ----------------------------------------------------

struct Listener {
    Listener(net::io_context &ioc)
        : strand(net::make_strand(ioc)), acceptor(strand), pause(strand) {}

    const ListenerConf                         *conf = nullptr;
    uint16_t                                    port = 0;
    std::string                                 shown;   // HOST:PORT with the real port
    net::strand<net::io_context::executor_type> strand;
    tcp::acceptor                               acceptor;
    net::steady_timer                           pause;   // ends a pause in accepting
};

struct Server::Impl {
    Impl(hostcore::Host &h, const ServerConf &c) : host(h), conf(c) {}

    void accept(Listener &l);
    void accepted(Listener &l, const beast::error_code &ec, tcp::socket sock);
    void enter(const std::shared_ptr<Connection> &c);
    void leave(Connection *c);

    hostcore::Host   &host;
    const ServerConf &conf;
    std::atomic<bool> stopping{ false };

    // Every live connection, for stop().  Declared before the io_context,
    // whose end destroys the connections its handlers still hold.
    std::mutex                                          mu;
    std::map<Connection *, std::weak_ptr<Connection>>   conns;

    net::io_context                                     ioc;
    std::vector<std::unique_ptr<Listener>>              listeners;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::vector<std::thread>                            threads;
};

namespace {

// ---- one connection -------------------------------------------------------

// What the hook points and the answer of one request share.
struct Request {
    std::string        method;
    std::string        target;     // as the client sent it
    std::string        proto;      // "HTTP/1.1"
    int                minor = 1;
    Target             parts;      // path as sent, "*" for the asterisk form
    std::string        path;       // normalised
    Fields             fields;
    const std::string *host = nullptr;
    bool               head = false;
    const VhostConf   *v = nullptr;
    const ContextConf *c = nullptr;
};

// The first line of what a client sent, as far as it was read, for the
// access line of a request that never got a parsed head.
std::string
firstLine(const beast::flat_buffer &b)
{
    const char *p = static_cast<const char *>(b.data().data());
    size_t      n = b.data().size();
    size_t      e = 0;
    while (e < n && e < 1024 && p[e] != '\r' && p[e] != '\n') {
        e++;
    }
    return std::string(p, e);
}

bool
parseError(const beast::error_code &ec)
{
    return ec.category() == beast::error_code(http::error::end_of_stream).category();
}

// A connection: its socket, buffer and parser, read one request at a time.
// The next request is read only once the answer to the one before is
// written, so what a client sends ahead waits in its socket.  Every handler
// runs on the connection's strand.
//
// One timer carries every deadline.  The stream's own expiry closes the
// socket, which would leave no way to answer 408; this one shuts the
// reading side instead, so the read ends and the answer can still go out.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server::Impl &srv, const Listener &l, tcp::socket sock)
        : srv_(srv), l_(l), sock_(std::move(sock)), timer_(sock_.get_executor()),
          buf_(static_cast<size_t>(srv.conf.headerLimit) + 65536) {}

    ~Connection() { srv_.leave(this); }

    void start();
    void stopNow();
    net::any_io_executor get_executor() { return sock_.get_executor(); }

private:
    enum class Phase { Idle, Head, Body, Busy, Send, Linger, Closed };

    void readRequest();
    void readHead();
    void onHead(beast::error_code ec);
    void readBody();
    void onBody(beast::error_code ec);
    void process();

    void refuse(int status);
    void send(bool close);
    void writeMemory();
    void writeFile();
    void written();
    void lingerClose();
    void drain();
    void closeNow();

    void arm(Clock::time_point at);
    void arm(int seconds) { arm(Clock::now() + std::chrono::seconds(seconds)); }
    void disarm();
    void onDeadline();

    Server::Impl                &srv_;
    const Listener              &l_;
    tcp::socket                  sock_;
    net::steady_timer            timer_;
    unsigned                     gen_ = 0;       // the arming that counts
    beast::flat_buffer           buf_;
    std::optional<Parser>        parser_;
    Phase                        phase_ = Phase::Idle;
    bool                         timedOut_ = false;
    bool                         stop_ = false;
    bool                         close_ = false;   // after the answer being written
    Clock::time_point            bodyStart_;
    std::string                  peer_ = "-";
    uint16_t                     peerPort_ = 0;
    Request                      req_;

    // the answer being written
    std::string                  head_;
    std::string                  page_;            // the body of a refusal
    std::unique_ptr<Response>    resp_;
    const char                  *body_ = nullptr;
    size_t                       bodyLen_ = 0;
    size_t                       sent_ = 0;
    off_t                        fileOff_ = 0;
    off_t                        fileLeft_ = 0;
};

void
Connection::start()
{
    beast::error_code ec;
    // A response whose last segment is small would wait for the client's
    // delayed ACK (some 40 ms) before it leaves.
    sock_.set_option(tcp::no_delay(true), ec);
    // sendfile must return EAGAIN rather than block the worker
    sock_.native_non_blocking(true, ec);
    tcp::endpoint ep = sock_.remote_endpoint(ec);
    if (!ec) {
        peer_ = ep.address().to_string();
        peerPort_ = ep.port();
    }
    readRequest();
}

void
Connection::stopNow()
{
    stop_ = true;
    // a request being read is dropped; an answer being written finishes
    if (phase_ != Phase::Busy && phase_ != Phase::Send) {
        closeNow();
    }
}

void
Connection::readRequest()
{
    if (stop_ || srv_.stopping) {
        closeNow();
        return;
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.conf.headerLimit));
    // the body's limit is BlockBody's, which reads an oversized body to its end
    parser_->body_limit(boost::none);
    parser_->limit = srv_.conf.bodyLimit;
    timedOut_ = false;
    if (buf_.size() > 0) {
        // the client sent this request ahead: its head is under way
        readHead();
        return;
    }
    // idle until the first byte: the connection's `timeout`
    phase_ = Phase::Idle;
    arm(srv_.conf.timeout);
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (self->phase_ != Phase::Idle) {
            return;
        }
        if (ec) {
            self->closeNow();
            return;
        }
        self->readHead();
    });
}

void
Connection::readHead()
{
    phase_ = Phase::Head;
    arm(srv_.conf.headerTimeout);
    http::async_read_header(sock_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                                self->onHead(ec);
                            });
}

void
Connection::onHead(beast::error_code ec)
{
    if (phase_ != Phase::Head) {
        return;
    }
    hostcore::Log &log = srv_.host.log;
    if (ec) {
        // the request line as parsed, else as far as it came
        std::string line = parser_->version != 0 ? parser_->method + " " + parser_->target
                                                       + " HTTP/" + std::to_string(parser_->version / 10)
                                                       + "." + std::to_string(parser_->version % 10)
                                                 : firstLine(buf_);
        if (timedOut_) {
            log.writef(nullptr, XOI_LOG_INFO, "%s:%u \"%s\" 408 request head not in time",
                       peer_.c_str(), peerPort_, line.c_str());
            refuse(408);
        } else if (ec == http::error::end_of_stream || ec == http::error::partial_message
                   || !parseError(ec)) {
            // the client left, or the socket failed: nobody to answer
            closeNow();
        } else {
            const char *why = ec == http::error::header_limit || ec == http::error::buffer_overflow
                                  ? "request head past header_limit"
                                  : nullptr;
            log.writef(nullptr, XOI_LOG_INFO, "%s:%u \"%s\" 400 %s%s", peer_.c_str(), peerPort_,
                       line.c_str(), why != nullptr ? why : "bad request: ",
                       why != nullptr ? "" : ec.message().c_str());
            refuse(400);
        }
        return;
    }

    Request &r = req_;
    r = Request();
    r.method = parser_->method;
    r.target = parser_->target;
    int major = parser_->version / 10;
    r.minor = parser_->version % 10;
    r.proto = "HTTP/" + std::to_string(major) + "." + std::to_string(r.minor);
    r.head = r.method == "HEAD";
    r.fields = std::move(parser_->fields);
    for (const auto &f : r.fields) {
        if (iequals(f.first, "Host")) {
            r.host = &f.second;
            break;
        }
    }

    if (const char *why = invalidRequest(major, r.minor, r.fields, r.method, r.target)) {
        log.writef(nullptr, XOI_LOG_INFO, "%s:%u \"%s %s %s\" 400 %s", peer_.c_str(), peerPort_,
                   r.method.c_str(), r.target.c_str(), r.proto.c_str(), why);
        refuse(400);
        return;
    }
    int status = 400;
    if (const char *why = unplainFraming(r.minor, r.fields, &status)) {
        log.writef(nullptr, XOI_LOG_INFO, "%s:%u \"%s %s\" %d %s", peer_.c_str(), peerPort_,
                   r.method.c_str(), r.target.c_str(), status, why);
        refuse(status);
        return;
    }
    if (r.target == "*") {
        r.parts.path = "*";
        r.path = "/";
    } else if (!splitTarget(r.target, &r.parts) || !normalisePath(r.parts.path, &r.path)) {
        log.writef(nullptr, XOI_LOG_INFO, "%s:%u \"%s %s\" 400 refused path", peer_.c_str(),
                   peerPort_, r.method.c_str(), r.target.c_str());
        refuse(400);
        return;
    }
    r.v = &matchVhost(*l_.conf, r.host != nullptr ? r.host->c_str() : nullptr);
    r.c = matchContext(*r.v, r.path);

    if (!parser_->is_done() && r.minor == 1) {
        const std::string *expect = nullptr;
        for (const auto &f : r.fields) {
            if (iequals(f.first, "Expect")) {
                expect = &f.second;
            }
        }
        if (expect != nullptr && iequals(*expect, "100-continue")) {
            // the client waits for this before it sends the body
            phase_ = Phase::Send;
            arm(srv_.conf.sendTimeout);
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            net::async_write(sock_, net::buffer(kContinue, sizeof(kContinue) - 1),
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                                 if (self->phase_ != Phase::Send) {
                                     return;
                                 }
                                 if (ec) {
                                     self->closeNow();
                                     return;
                                 }
                                 self->readBody();
                             });
            return;
        }
    }
    readBody();
}

void
Connection::readBody()
{
    if (parser_->is_done()) {
        process();
        return;
    }
    if (stop_) {
        closeNow();
        return;
    }
    phase_ = Phase::Body;
    bodyStart_ = Clock::now();
    arm(srv_.conf.bodyTimeout);
    http::async_read(sock_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec,
                                                                         size_t) {
        self->onBody(ec);
    });
}

void
Connection::onBody(beast::error_code ec)
{
    if (phase_ != Phase::Body) {
        return;
    }
    hostcore::Log &log = srv_.host.log;
    const Request &r = req_;
    if (timedOut_) {
        log.writef(nullptr, XOI_LOG_INFO, "%s:%u \"%s %s %s\" 408 request body not in time",
                   peer_.c_str(), peerPort_, r.method.c_str(), r.target.c_str(), r.proto.c_str());
        refuse(408);
        return;
    }
    if (ec == http::error::body_limit || (!ec && parser_->over)) {
        log.writef(nullptr, XOI_LOG_INFO, "%s:%u \"%s %s %s\" 413 body past body_limit",
                   peer_.c_str(), peerPort_, r.method.c_str(), r.target.c_str(),
                   r.proto.c_str());
        refuse(413);
        return;
    }
    if (ec == http::error::partial_message || ec == http::error::end_of_stream
        || (ec && !parseError(ec))) {
        closeNow();     // the client left in its body
        return;
    }
    if (ec) {
        log.writef(nullptr, XOI_LOG_INFO, "%s:%u \"%s %s %s\" 400 bad request: %s", peer_.c_str(),
                   peerPort_, r.method.c_str(), r.target.c_str(), r.proto.c_str(),
                   ec.message().c_str());
        refuse(400);
        return;
    }
    process();
}

// The session as the modules see it: connection, request line, headers,
// the level's environment, the announced body length.
void
fillSession(hostcore::Session &s, const Request &r, const Listener &l, const std::string &peer,
            uint16_t peerPort)
{
    std::string serverName = r.v->name;

    if (r.host != nullptr && !r.host->empty()) {
        serverName = *r.host;
        size_t e = serverName[0] == '[' ? serverName.find(']') : serverName.find(':');
        if (e != std::string::npos) {
            serverName.resize(serverName[0] == '[' ? e + 1 : e);
        }
        if (serverName.size() > 255) {
            serverName.resize(255);
        }
    }
    s.vars[XOI_VAR_REMOTE_ADDR] = peer == "-" ? std::string() : peer;
    s.vars[XOI_VAR_REMOTE_PORT] = std::to_string(peerPort);
    s.vars[XOI_VAR_REQ_METHOD] = r.method;
    s.vars[XOI_VAR_SERVER_NAME] = serverName;
    s.vars[XOI_VAR_SERVER_PORT] = std::to_string(l.port);
    s.vars[XOI_VAR_SERVER_PROTO] = r.proto;
    s.orgUri = r.parts.path;
    s.query = r.parts.query;
    s.reqHeaders = r.fields;
    s.env = r.c != nullptr ? r.c->env : r.v->env;
    s.contentLength = -1;
    for (const auto &f : r.fields) {
        if (iequals(f.first, "Content-Length")) {
            s.contentLength = announcedLength(f.second.c_str());
            break;
        }
    }
}

// A request through the steps of its run as its parts are there: the head
// and the body together, as xoi-host reads a request whole before any
// module sees it (its own refusals, 400, 408 and 413, come first); then the
// handler's answer, its header and its body.  A file body is read into
// memory only when a response-body hook will look at it.  False when a
// module stopped the request.
bool
runRequest(hostcore::RequestRun &run, hostcore::Session &s, const Request &r,
           const Parser &body, Response &resp)
{
    bool on = run.afterHead();
    if (on) {
        for (const auto &b : body.blocks) {
            s.reqBody.addRef(b.data(), b.size());
        }
        on = run.afterBody();
    }
    if (on) {
        if (r.c != nullptr && r.c->handler == Handler::Echo) {
            echo(s, r.target, resp.body, *r.v, r.c);
        } else {
            staticFile(s, resp, r.c != nullptr ? r.c->root : r.v->root, r.path,
                       r.method == "GET" || r.head);
        }
        on = run.afterResponseHeader();
    }
    if (on && resp.file >= 0 && !r.head) {
        fileBody(s, resp, run.responseBodyHooked());
    }
    if (!resp.fromFile || !on) {
        resp.fromFile = false;
        resp.closeFile();
    }
    if (on) {
        if (!resp.fromFile && !resp.body.empty()) {
            s.respBody.addRef(resp.body.data(), resp.body.size());
        }
        on = run.afterResponseBody();
    }
    s.reqBody.clear();
    s.respBody.clear();
    return on;
}

// Status codes whose answers carry no body.
bool
bodiless(int status)
{
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

void
addLine(std::string &h, const char *name, const std::string &value)
{
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
}

void
Connection::process()
{
    phase_ = Phase::Busy;
    disarm();
    hostcore::Host &host = srv_.host;
    const Request  &r = req_;
    hostcore::Session s(host, r.c != nullptr ? r.c->node : r.v->node);
    resp_ = std::make_unique<Response>();
    Response &resp = *resp_;

    fillSession(s, r, l_, peer_, peerPort_);
    hostcore::RequestRun run(host, s);
    bool stopped = !runRequest(run, s, r, *parser_, resp);
    // the body's blocks are no longer pointed at
    parser_->blocks.clear();
    if (stopped) {
        // the page the handler made, if any, is replaced with all its headers
        resp.fromFile = false;
        resp.closeFile();
        errorPage(s, resp.body, run.stopStatus());
        if (s.moduleLocation) {
            s.respHeaders.emplace_back("Location", *s.moduleLocation);
        }
    }

    bool close = !parser_->keep_alive() || stop_ || srv_.stopping;
    bool noBody = r.head || bodiless(s.status);
    head_ = "HTTP/1.1 " + std::to_string(s.status) + " " + reasonPhrase(s.status) + "\r\n";
    bool typed = false, dated = false;
    for (const auto &h : s.respHeaders) {
        if (!headerSafe(h.first, h.second)) {
            host.log.writef(nullptr, XOI_LOG_WARN, "response header '%s' not sent: unsafe bytes",
                            h.first.c_str());
            continue;
        }
        // the framing is the server's, from the body it really sends; a HEAD
        // answer keeps the length of the body it leaves out
        if ((iequals(h.first, "Content-Length") && !(r.head && !bodiless(s.status)))
            || iequals(h.first, "Transfer-Encoding") || iequals(h.first, "Connection")) {
            continue;
        }
        typed = typed || iequals(h.first, "Content-Type");
        dated = dated || iequals(h.first, "Date");
        addLine(head_, h.first.c_str(), h.second);
    }
    if (!dated) {
        addLine(head_, "Date", httpDate(time(nullptr)));
    }
    if (!typed && !bodiless(s.status)) {
        addLine(head_, "Content-Type", "text/plain; charset=utf-8");
    }
    body_ = nullptr;
    bodyLen_ = 0;
    fileLeft_ = 0;
    fileOff_ = 0;
    if (!noBody) {
        if (resp.fromFile) {
            fileLeft_ = resp.fileSize;
            addLine(head_, "Content-Length", std::to_string(resp.fileSize));
        } else {
            body_ = resp.body.data();
            bodyLen_ = resp.body.size();
            addLine(head_, "Content-Length", std::to_string(bodyLen_));
        }
    }
    if (close) {
        addLine(head_, "Connection", "close");
    } else if (r.minor == 0) {
        addLine(head_, "Connection", "keep-alive");
    }
    head_ += "\r\n";

    if (host.log.wants(XOI_LOG_INFO)) {
        host.log.writef(s.handle(), XOI_LOG_INFO, "%s:%u \"%s %s %s\" %d%s vhost=%s context=%s",
                        peer_.c_str(), peerPort_, r.method.c_str(), r.target.c_str(),
                        r.proto.c_str(), s.status, stopped ? " (stopped by a module)" : "",
                        r.v->name.c_str(), r.c != nullptr ? r.c->path.c_str() : "-");
    }
    // The answer is made and the session holds copies of all it needs: the
    // run ends here, before the answer is sent, and what is left to write is
    // the connection's alone.
    run.end();
    send(close);
}

// An answer that no module saw, then the close: the request could not be
// read or framed, so the rest of the stream has no known start.
void
Connection::refuse(int status)
{
    resp_.reset();
    page_ = std::to_string(status) + " " + reasonPhrase(status) + "\n";
    head_ = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    addLine(head_, "Date", httpDate(time(nullptr)));
    addLine(head_, "Content-Type", "text/plain; charset=utf-8");
    addLine(head_, "Content-Length", std::to_string(page_.size()));
    addLine(head_, "Connection", "close");
    head_ += "\r\n";
    body_ = page_.data();
    bodyLen_ = page_.size();
    fileLeft_ = 0;
    fileOff_ = 0;
    send(true);
}

void
Connection::send(bool close)
{
    close_ = close;
    phase_ = Phase::Send;
    sent_ = 0;
    arm(srv_.conf.sendTimeout);
    writeMemory();
}

void
Connection::writeMemory()
{
    size_t total = head_.size() + bodyLen_;
    if (sent_ >= total) {
        writeFile();
        return;
    }
    // the head and a body in memory go out in one write
    std::array<net::const_buffer, 2> b;
    if (sent_ < head_.size()) {
        b[0] = net::buffer(head_.data() + sent_, head_.size() - sent_);
        b[1] = net::buffer(body_, bodyLen_);
    } else {
        size_t off = sent_ - head_.size();
        b[0] = net::buffer(body_ + off, bodyLen_ - off);
    }
    sock_.async_write_some(b, [self = shared_from_this()](beast::error_code ec, size_t k) {
                               if (self->phase_ != Phase::Send) {
                                   return;
                               }
                               if (ec) {
                                   self->closeNow();
                                   return;
                               }
                               self->sent_ += k;
                               if (self->sent_ < self->head_.size() + self->bodyLen_) {
                                   self->arm(self->srv_.conf.sendTimeout);   // progress
                               }
                               self->writeMemory();
                           });
}

void
Connection::writeFile()
{
    while (fileLeft_ > 0) {
        ssize_t n = ::sendfile(sock_.native_handle(), resp_->file, &fileOff_,
                               static_cast<size_t>(std::min<off_t>(fileLeft_, 1 << 30)));
        if (n > 0) {
            fileLeft_ -= n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            arm(srv_.conf.sendTimeout);
            sock_.async_wait(tcp::socket::wait_write,
                             [self = shared_from_this()](beast::error_code ec) {
                                 if (self->phase_ != Phase::Send) {
                                     return;
                                 }
                                 if (ec) {
                                     self->closeNow();
                                     return;
                                 }
                                 self->writeFile();
                             });
            return;
        }
        // the client is gone, or the file shrank under us: the length
        // already sent can no longer be kept
        closeNow();
        return;
    }
    written();
}

void
Connection::written()
{
    disarm();
    resp_.reset();
    head_.clear();
    page_.clear();
    if (stop_) {
        closeNow();
    } else if (close_) {
        lingerClose();
    } else {
        readRequest();
    }
}

void
Connection::lingerClose()
{
    phase_ = Phase::Linger;
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
        closeNow();
        return;
    }
    arm(std::min(kLingerSeconds, srv_.conf.timeout));
    buf_.clear();
    drain();
}

void
Connection::drain()
{
    sock_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](beast::error_code ec,
                                                                           size_t) {
        if (self->phase_ != Phase::Linger) {
            return;
        }
        if (ec) {
            self->closeNow();
            return;
        }
        self->drain();
    });
}

void
Connection::closeNow()
{
    if (phase_ == Phase::Closed) {
        return;
    }
    phase_ = Phase::Closed;
    disarm();
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    resp_.reset();
}

void
Connection::arm(Clock::time_point at)
{
    unsigned g = ++gen_;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), g](beast::error_code ec) {
        if (!ec && g == self->gen_) {
            self->onDeadline();
        }
    });
}

void
Connection::disarm()
{
    ++gen_;
    timer_.cancel();
}

void
Connection::onDeadline()
{
    switch (phase_) {
    case Phase::Body: {
        // a second more for every kBodyRate bytes: a slow but steady upload
        // goes on, a trickle is cut
        int64_t got = parser_->received;
        auto until = bodyStart_ + std::chrono::seconds(srv_.conf.bodyTimeout)
                     + std::chrono::seconds(got / kBodyRate);
        if (Clock::now() < until) {
            arm(until);
            return;
        }
    }
        [[fallthrough]];
    case Phase::Head: {
        // the read in progress ends, with the head or body as far as read
        timedOut_ = true;
        beast::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_receive, ec);
        sock_.cancel(ec);
        return;
    }
    case Phase::Busy:
    case Phase::Closed:
        return;
    case Phase::Idle:
    case Phase::Send:
    case Phase::Linger:
        closeNow();
        return;
    }
}

}  // namespace

// ---- accepting -------------------------------------------------------------

void
Server::Impl::enter(const std::shared_ptr<Connection> &c)
{
    std::lock_guard<std::mutex> g(mu);
    conns.emplace(c.get(), c);
}

void
Server::Impl::leave(Connection *c)
{
    std::lock_guard<std::mutex> g(mu);
    conns.erase(c);
}

void
Server::Impl::accept(Listener &l)
{
    // each connection on a strand of its own: its handlers never run at
    // once, on whichever worker is free
    l.acceptor.async_accept(net::make_strand(ioc), [this, &l](beast::error_code ec,
                                                              tcp::socket sock) {
        accepted(l, ec, std::move(sock));
    });
}

void
Server::Impl::accepted(Listener &l, const beast::error_code &ec, tcp::socket sock)
{
    if (stopping || !l.acceptor.is_open()) {
        return;
    }
    if (ec) {
        int e = ec.value();
        int ms = kAcceptRetryMs;
        if (ec.category() == boost::system::system_category() && (e == EMFILE || e == ENFILE)) {
            // The connection stays in the backlog, so the socket stays
            // readable and we would try again at once, for ever.  Connections
            // that end in the meantime give their descriptors back.
            ms = kAcceptPauseMs;
            host.log.writef(nullptr, XOI_LOG_WARN, "accept on %s: %s; new connections wait %d ms",
                            l.shown.c_str(), strerror(e), ms);
        } else {
            host.log.writef(nullptr, XOI_LOG_ERROR, "accept on %s: %s", l.shown.c_str(),
                            ec.message().c_str());
        }
        l.pause.expires_after(std::chrono::milliseconds(ms));
        l.pause.async_wait([this, &l](beast::error_code e2) {
            if (!e2 && !stopping) {
                accept(l);
            }
        });
        return;
    }
    auto c = std::make_shared<Connection>(*this, l, std::move(sock));
    enter(c);
    net::post(c->get_executor(), [c] { c->start(); });
    accept(l);
}

// ---- the server ----------------------------------------------------------

Server::Server(hostcore::Host &host, const ServerConf &conf)
    : impl_(std::make_unique<Impl>(host, conf))
{
}

Server::~Server()
{
    stop();
}

bool
Server::listen(std::string *err)
{
    Impl &m = *impl_;
    for (const auto &lc : m.conf.listeners) {
        std::string h;
        uint16_t    port;
        if (!splitAddress(lc.address, &h, &port)) {
            *err = "listen address '" + lc.address + "' is not HOST:PORT";
            return false;
        }
        beast::error_code ec;
        tcp::resolver     resolver(m.ioc);
        auto res = resolver.resolve(h, std::to_string(port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec || res.empty()) {
            *err = "cannot resolve listen address '" + lc.address + "': "
                   + (ec ? ec.message() : std::string("no address"));
            return false;
        }
        tcp::endpoint ep = res.begin()->endpoint();
        auto          l = std::make_unique<Listener>(m.ioc);
        tcp::acceptor &a = l->acceptor;
        // SO_REUSEADDR only lets the port be bound again past TIME_WAIT; a
        // port that another listener holds stays an error, so a second
        // server on it fails instead of taking a share of its connections
        a.open(ep.protocol(), ec);
        if (!ec) {
            a.set_option(net::socket_base::reuse_address(true), ec);
        }
        if (!ec) {
            a.bind(ep, ec);
        }
        if (!ec) {
            a.listen(511, ec);
        }
        if (ec) {
            *err = "cannot listen on " + lc.address + ": " + ec.message();
            return false;
        }
        l->conf = &lc;
        l->port = a.local_endpoint(ec).port();
        l->shown = (ep.address().is_v6() ? "[" + h + "]" : h) + ":" + std::to_string(l->port);
        m.listeners.push_back(std::move(l));
    }
    return true;
}

const std::string &
Server::boundAddress(size_t i) const
{
    return impl_->listeners.at(i)->shown;
}

bool
Server::start(int threads, std::string *err)
{
    Impl &m = *impl_;
    if (threads <= 0) {
        *err = "no worker thread";
        return false;
    }
    m.work.emplace(m.ioc.get_executor());
    for (auto &l : m.listeners) {
        Listener *p = l.get();
        net::post(p->strand, [&m, p] { m.accept(*p); });
    }
    for (int i = 0; i < threads; i++) {
        m.threads.emplace_back([&m] {
            m.host.bindThread();
            m.ioc.run();
        });
    }
    return true;
}

bool
Server::adopt(int fd, size_t listener, std::string *err)
{
    Impl &m = *impl_;
    if (listener >= m.listeners.size() || m.stopping) {
        *err = "no such listener";
        return false;
    }
    tcp::socket       sock(net::make_strand(m.ioc));
    beast::error_code ec;
    sock.assign(tcp::v4(), fd, ec);
    if (ec) {
        *err = "cannot serve descriptor " + std::to_string(fd) + ": " + ec.message();
        return false;
    }
    auto c = std::make_shared<Connection>(m, *m.listeners[listener], std::move(sock));
    m.enter(c);
    net::post(c->get_executor(), [c] { c->start(); });
    return true;
}

void
Server::stop()
{
    Impl &m = *impl_;
    if (m.threads.empty()) {
        return;
    }
    m.stopping = true;
    // With the acceptors closed, connections still in the backlog are
    // refused instead of left waiting.
    for (auto &l : m.listeners) {
        Listener *p = l.get();
        net::post(p->strand, [p] {
            beast::error_code ec;
            p->pause.cancel();
            p->acceptor.close(ec);
        });
    }
    // Taken out under the lock, posted without it: a connection whose last
    // reference is dropped here leaves the set, under the same lock.
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard<std::mutex> g(m.mu);
        for (auto &c : m.conns) {
            if (auto sp = c.second.lock()) {
                live.push_back(std::move(sp));
            }
        }
    }
    for (auto &c : live) {
        net::post(c->get_executor(), [c] { c->stopNow(); });
    }
    live.clear();
    auto deadline = Clock::now() + std::chrono::seconds(kStopSeconds);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m.mu);
            if (m.conns.empty()) {
                break;
            }
        }
        if (Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m.work.reset();
    m.ioc.stop();
    for (auto &t : m.threads) {
        t.join();
    }
    m.threads.clear();
}

}  // namespace hosthttp
