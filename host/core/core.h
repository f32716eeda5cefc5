// The host core: loads modules, holds the configuration tree, models one
// HTTP session at a time per thread and implements the service table over
// that model.  The test suite drives it directly; xoi-host drives it from
// real HTTP connections.  Test instruments (faults, call traces, counts of
// blocks) are no part of it: tests bind a table that wraps this one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/xoi_module.h"

namespace hostcore {

// ---- log -------------------------------------------------------------------

struct LogLine {
    const xoi_session_t *session;
    int                  level;
    std::string          text;      // as the module formatted it
};

const char *levelName(int level);
int levelFromName(const std::string &name);   // -1 when unknown

class Log {
public:
    // Keep every line in memory (tests); off in a server.
    void record(bool on) { record_ = on; }
    // Also write lines at or below `level` to `f` (not owned).
    void sink(FILE *f, int level) { sink_ = f; sinkLevel_ = level; }

    // Whether a line at `level` goes anywhere: a server skips formatting
    // the lines it would drop.
    bool wants(int level) const {
        return record_ || (sink_ != nullptr && level <= sinkLevel_);
    }
    void write(const xoi_session_t *s, int level, std::string text);
    void writef(const xoi_session_t *s, int level, const char *fmt, ...)
        __attribute__((format(printf, 4, 5)));

    std::vector<LogLine> lines() const;
    void clear();
    // Lines whose text contains `needle`.
    std::vector<LogLine> find(const std::string &needle) const;

private:
    mutable std::mutex   mu_;
    bool                 record_ = true;
    FILE                *sink_ = nullptr;
    int                  sinkLevel_ = XOI_LOG_INFO;
    std::vector<LogLine> lines_;
};

// ---- body buffers --------------------------------------------------------

// A body held as blocks that point into memory of the HTTP layer or of the
// buffer itself.  Offsets are byte offsets from the start of the body.
class BodyBuffer {
public:
    // A block that the buffer owns.
    void add(std::string bytes);
    // A block in memory owned by someone else; it must outlive its use.
    void addRef(const char *p, size_t len);
    // Blocks of the given sizes, filled from `bytes` in order.
    void setSplit(const std::string &bytes, const std::vector<size_t> &sizes);
    void clear();

    int64_t size() const { return size_; }

    // The block that holds `offset`, from there to its end; null when no
    // block does.  The memory stays where the block was added.
    const char *acquire(int64_t offset, int *len) const;
    bool        eof(int64_t offset) const { return offset >= size_; }

private:
    struct Block { const char *p; size_t len; int64_t start; };
    std::vector<Block>                     blocks_;
    std::vector<std::unique_ptr<std::string>> owned_;
    int64_t                                size_ = 0;
};

// ---- configuration -------------------------------------------------------

struct ConfigNode {
    int                                              level = XOI_CFG_SERVER;
    std::string                                      name;
    std::vector<std::pair<std::string, std::string>> params;   // in order
    std::vector<std::unique_ptr<ConfigNode>>         children;
    ConfigNode                                      *parent = nullptr;

    ConfigNode *add(int level, std::string name,
                    std::vector<std::pair<std::string, std::string>> params = {});

    // Per module: the record in force here, and whether this node built it.
    std::map<const xoi_module_t *, void *> records;
    std::set<const xoi_module_t *>         owns;
};

// ---- sessions ------------------------------------------------------------

class Host;

using Headers = std::vector<std::pair<std::string, std::string>>;

class Session {
public:
    explicit Session(Host &host, ConfigNode *node = nullptr);
    ~Session();                      // releases module data still held
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    const xoi_session_t *handle() const {
        return reinterpret_cast<const xoi_session_t *>(this);
    }
    static Session *from(const xoi_session_t *s) {
        return reinterpret_cast<Session *>(const_cast<xoi_session_t *>(s));
    }

    Host       &host;
    ConfigNode *node;                // the level that applies

    // request
    std::map<int, std::string>         vars;         // XOI_VAR_*
    std::string                        orgUri;       // unrewritten, no query
    std::string                        query;        // without "?"
    Headers                            reqHeaders;
    std::map<std::string, std::string> env;
    int64_t                            contentLength = 0;
    BodyBuffer                         reqBody;
    bool                               waitFullBody = false;

    // response
    int                                status = 200;
    Headers                            respHeaders;
    BodyBuffer                         respBody;

    // What the modules set through the services, for a front end that
    // answers a request a module stopped: the last status (0: none) and
    // the Location header.
    int                                moduleStatus = 0;
    std::optional<std::string>         moduleLocation;

    // Convenience for tests: fills vars, URI and query from a request line.
    void setRequest(const std::string &method, const std::string &target,
                    const std::string &proto = "HTTP/1.1");

    // module state held for the modules
    std::map<std::pair<const xoi_module_t *, int>, void *> moduleData;
    std::map<std::pair<const xoi_module_t *, int>, bool>   hookSwitch;

    bool hookOn(const xoi_module_t *m, const xoi_serverhook_t &h) const;
    const std::string *respHeader(const std::string &name) const;
};

// ---- the host ------------------------------------------------------------

struct LoadedModule {
    void          *dl = nullptr;
    xoi_module_t  *rec = nullptr;
    std::string    name;
    std::map<int, xoi_release_pf> release;   // by data level
};

class Host {
public:
    Host();
    ~Host();                          // unconfigures and unloads
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // The service table; every thread that calls into a module needs it.
    static const xoi_api_t *api();
    // Sets g_api, and makes this the host of lines that carry no session.
    void bindThread();

    // The most hooks one point runs, of all modules together.
    static constexpr size_t kMaxHooksPerPoint = 16;

    // dlopen the object, find the record by `name`, check it, run init.
    // Refuses a module already loaded (the same name, or the same shared
    // object under any path), a record of another signature, one whose
    // hooks would put more than kMaxHooksPerPoint on a point, and one whose
    // init fails.
    bool load(const std::string &path, const std::string &name, std::string *err);

    // Build the records of every node below `root` (which stays the
    // caller's and must outlive the configuration).  The records of an
    // earlier configuration are freed first.
    bool configure(ConfigNode *root, std::string *err = nullptr);
    // free_config for every record, lower levels first.
    void unconfigure();

    // Run the hooks of a point for a session; XOI_ERROR when one stops it.
    // A request runs its points through a RequestRun, which keeps their
    // order; this is for a point on its own.
    int runPoint(Session &s, int hkpt);
    // Whether runPoint would call some module's hook at the point.
    bool pointHasHook(const Session &s, int hkpt) const;

    // Release what the modules still hold for the session.
    void releaseSession(Session &s);

    const std::vector<std::unique_ptr<LoadedModule>> &modules() const { return modules_; }
    LoadedModule *module(const xoi_module_t *m) const;

    Log log;

private:
    void freeNode(ConfigNode *n);

    std::vector<std::unique_ptr<LoadedModule>> modules_;
    ConfigNode                                *root_ = nullptr;
};

// ---- the road of one request -------------------------------------------

// The hook points of one request in their one order, as steps that a front
// end calls as each part of the request is there, and a synchronous caller
// calls in turn.  Each step runs its points and says whether the request
// goes on.  The first hook that returns XOI_ERROR stops the request: the
// step says false, stoppedAt() names the point, and every later step but
// end() runs nothing and says false.  What a stop means for the answer:
//
//   afterHead()            URI map.  Stop: no request-body point, no
//                          handler, no response points.  The front end
//                          answers with stopStatus() and the Location the
//                          module set (Session::moduleLocation).
//   restart()              the handler starts the request over: handler
//                          restart, then the URI map again.  A stop at
//                          either means what a stop at the head means.
//   afterBody()            request body.  Stop: as at the head.
//   (the handler answers: status, headers, body)
//   afterResponseHeader()  response header.  Stop: the handler's answer is
//                          replaced, headers and all, with a page for
//                          stopStatus(); no response-body point, so a
//                          front end reads no file body.
//   afterResponseBody()    response body.  Stop: the answer is replaced as
//                          at the response header.
//   end()                  HTTP end, once the answer is made (a front end
//                          may still be sending it): after a stop too.  It
//                          stops nothing, as the answer is settled.
//
// A RequestRun lives for one request and refers to its session; it is cheap
// enough to make for every request.
class RequestRun {
public:
    RequestRun(Host &host, Session &s) : host_(host), s_(s) {}
    RequestRun(const RequestRun &) = delete;
    RequestRun &operator=(const RequestRun &) = delete;

    // The head is in the session: request variables, URI, query, headers,
    // environment, announced length.
    bool afterHead();
    // Between the head and the response header, as often as the handler
    // starts over.  The request goes on from afterBody(), which hands the
    // body to the hooks again: the URI map may have begun a new transaction.
    bool restart();
    // The whole body is in s.reqBody, in blocks: the module feeds them in
    // order and may stop after any one.  A module asks at the head to have
    // it whole (Session::waitFullBody); a front end gives it that by
    // holding the whole body before this step.
    bool afterBody();
    // The handler's status and headers are in the session.
    bool afterResponseHeader();
    // Whether afterResponseBody() would call a hook: asked between the
    // response header and the response body.  A front end that serves a
    // file reads it into s.respBody only then, and otherwise sends it as
    // it is.  False after a stop.
    bool responseBodyHooked() const;
    // The response body is in s.respBody.
    bool afterResponseBody();
    // HTTP end, once; later calls run nothing.  What its hooks returned,
    // which stops nothing.
    int end();

    // The steps not run yet, up to the answer, with `handler` (may be
    // empty: the response is in the session already) between the request
    // body and the response header.  Whether the request goes on.
    bool runToAnswer(const std::function<void()> &handler = nullptr);
    // runToAnswer(), then end(); what stoppedAt() then says.
    int runAll(const std::function<void()> &handler = nullptr);

    // The point whose hook stopped the request; 0 while none has.
    int  stoppedAt() const { return stoppedAt_; }
    bool stopped() const { return stoppedAt_ != 0; }
    // The status of the answer to a stopped request: the last one a module
    // set, when it is from 300 to 599; else 500, as a stop without a status
    // of its own (a module's failure) is the server's error.
    int stopStatus() const;

private:
    enum class Next { Head, Body, ResponseHeader, ResponseBody, Answer };

    bool point(int hkpt);

    Host    &host_;
    Session &s_;
    Next     next_ = Next::Head;
    int      stoppedAt_ = 0;
    bool     ended_ = false;
    int      endResult_ = XOI_OK;
};

}  // namespace hostcore
