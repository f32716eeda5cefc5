/*
 * Builds a service table whose wrappers look up a watch by the address they are given, note the
 * call, apply a requested fault and otherwise pass the call to the core. A Watch enters one
 * session and its two bodies in the global maps and takes them out when it ends. Probe::bindThread
 * puts the table in place after the host's own binding. The mutex guards only the maps, not the
 * probes behind them, so one session's calls and the test reading its trace must not overlap.
 */
#include "probe.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace qvprobe {
namespace {

// Watches by address: sessions by their handle, buffers by themselves.
// Sessions run on several threads at once, each thread with its own.
std::mutex                                               g_mu;
// The maps do not own the probes: the pointers lead into Watch objects, whose destructor removes
// them.
std::unordered_map<const void *, SessionProbe *>         g_sessions;
// The key is the address of the session's body object, so a buffer handle finds its probe only
// because it is that same address.
std::unordered_map<const void *, BufferProbe *>          g_buffers;

// Returns null for an address that is not watched. The lock ends with the lookup, so the pointer
// is good only while its Watch lives.
template <typename P>
P *
find(const std::unordered_map<const void *, P *> &m, const void *key)
{
    std::lock_guard<std::mutex> g(g_mu);
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
}

// The caller must already hold g_mu. Locking here would deadlock, as std::mutex is not recursive
// and the Watch constructor takes it once for all three entries.
template <typename P>
void
enter(std::unordered_map<const void *, P *> &m, const void *key, P *p)
{
    // emplace leaves an existing entry alone and reports false, so a second watch is noticed
    // before it can replace the first.
    if (!m.emplace(key, p).second) {
        // two watches on one session: a test that would read half its calls
        fprintf(stderr, "qvprobe: %p is watched twice\n", key);
        abort();
    }
}

SessionProbe *
watched(const xoi_session_t *s)
{
    return find(g_sessions, s);
}

BufferProbe *
watched(void *buf)
{
    return find(g_buffers, buf);
}

const xoi_api_t &
core()
{
    return *hostcore::Host::api();
}

// Accepts a null probe, which lets the wrappers pass the result of watched() straight in.
void
note(SessionProbe *p, const char *call)
{
    if (p != nullptr && p->tracing) {
        p->trace.emplace_back(call);
    }
}

// Adds one number after the name, as in \"get_req_org_uri 0\"; tests compare these strings
// literally.
void
note(SessionProbe *p, const char *call, int64_t arg)
{
    if (p != nullptr && p->tracing) {
        p->trace.push_back(std::string(call) + " " + std::to_string(arg));
    }
}

// Unlike note, this needs a non-null probe; its callers test for one first.
void
op(BufferProbe *p, const char *call, int64_t offset)
{
    if (p->tracing) {
        p->ops.push_back(std::string(call) + " " + std::to_string(offset));
    }
}

void *
get_config(const xoi_session_t *session, const xoi_module_t *module)
{
    note(watched(session), "get_config");
    return core().get_config(session, module);
}

int
enable_hook(const xoi_session_t *session, const xoi_module_t *module, int on,
            const int *hkpts, int count)
{
    SessionProbe *p = watched(session);
    if (p != nullptr && p->tracing) {
        // Lists the switch and then the points in call order: on = 1 with 10, 13, 9, 12 gives
        // \"enable_hook 1 10 13 9 12\".
        std::string t = "enable_hook " + std::to_string(on);
        for (int i = 0; i < count; i++) {
            t += " " + std::to_string(hkpts[i]);
        }
        p->trace.push_back(t);
    }
    return core().enable_hook(session, module, on, hkpts, count);
}

int
set_module_data(const xoi_session_t *session, const xoi_module_t *module, int level,
                void *data)
{
    SessionProbe *p = watched(session);
    note(p, "set_module_data");
    // The call is noted before it fails, so the attempt shows in the trace. The core does not see
    // the pointer, so the data remains the module's to release.
    if (p != nullptr && p->dropModuleData) {
        return -1;
    }
    return core().set_module_data(session, module, level, data);
}

void *
get_module_data(const xoi_session_t *session, const xoi_module_t *module, int level)
{
    note(watched(session), "get_module_data");
    return core().get_module_data(session, module, level);
}

void
free_module_data(const xoi_session_t *session, const xoi_module_t *module, int level,
                 xoi_release_pf release)
{
    note(watched(session), "free_module_data");
    core().free_module_data(session, module, level, release);
}

int
get_req_env(const xoi_session_t *session, const char *name, unsigned int name_len, char *buf,
            int buf_len)
{
    SessionProbe *p = watched(session);
    note(p, "get_req_env");
    // the value is copied also when the length reported is not its own
    int n = core().get_req_env(session, name, name_len, buf, buf_len);
    // Tests whether a length was set, not its value, so a forced length of 0 is reported too.
    return p != nullptr && p->envLen ? *p->envLen : n;
}

int
get_req_var_by_id(const xoi_session_t *session, int id, char *buf, int buf_len)
{
    note(watched(session), "get_req_var_by_id", id);
    return core().get_req_var_by_id(session, id, buf, buf_len);
}

const char *
get_req_query_string(const xoi_session_t *session, int *len)
{
    note(watched(session), "get_req_query_string");
    return core().get_req_query_string(session, len);
}

int
get_req_org_uri(const xoi_session_t *session, char *buf, int buf_len)
{
    // Records the buffer size, which tells the length query with 0 from the call that fetches the
    // text.
    note(watched(session), "get_req_org_uri", buf_len);
    return core().get_req_org_uri(session, buf, buf_len);
}

int
get_req_headers_count(const xoi_session_t *session)
{
    SessionProbe *p = watched(session);
    note(p, "get_req_headers_count");
    // Changes only the count. get_req_headers still answers from the core, so the two can
    // disagree, as with a host that miscounts.
    if (p != nullptr && p->reqHeadersCount) {
        return *p->reqHeadersCount;
    }
    return core().get_req_headers_count(session);
}

int
get_req_headers(const xoi_session_t *session, struct iovec *names, struct iovec *values,
                int max)
{
    note(watched(session), "get_req_headers", max);
    return core().get_req_headers(session, names, values, max);
}

int64_t
get_req_content_length(const xoi_session_t *session)
{
    note(watched(session), "get_req_content_length");
    return core().get_req_content_length(session);
}

int
set_req_wait_full_body(const xoi_session_t *session)
{
    note(watched(session), "set_req_wait_full_body");
    return core().set_req_wait_full_body(session);
}

void *
get_req_body_buf(const xoi_session_t *session)
{
    note(watched(session), "get_req_body_buf");
    return core().get_req_body_buf(session);
}

void *
get_resp_body_buf(const xoi_session_t *session)
{
    note(watched(session), "get_resp_body_buf");
    return core().get_resp_body_buf(session);
}

// Leaves no entry in ops, so the number of size queries does not affect an expected order of
// calls.
int64_t
get_body_buf_size(void *buf)
{
    BufferProbe *p = watched(buf);
    if (p != nullptr && p->reportedSize) {
        return *p->reportedSize;
    }
    return core().get_body_buf_size(buf);
}

int
is_body_buf_eof(void *buf, int64_t offset)
{
    if (BufferProbe *p = watched(buf)) {
        op(p, "eof", offset);
    }
    return core().is_body_buf_eof(buf, offset);
}

const char *
acquire_body_buf_block(void *buf, int64_t offset, int *len)
{
    BufferProbe *p = watched(buf);
    if (p == nullptr) {
        return core().acquire_body_buf_block(buf, offset, len);
    }
    // Every attempt is recorded, including those that return null below; outstanding is the set
    // that holds only blocks really handed out.
    p->acquired.push_back(offset);
    op(p, "acquire", offset);
    // Fails before the core is asked, so no block is taken there that would need a release.
    if (p->nullAt.count(offset) != 0) {
        return nullptr;
    }
    // The core writes its length here and not into the caller's variable, so that it can be
    // replaced or withheld.
    int         n = 0;
    const char *block = core().acquire_body_buf_block(buf, offset, &n);
    if (block == nullptr) {
        return nullptr;
    }
    // An offset in noLengthAt wins over one in lengthAt: *len then keeps whatever the module had
    // put there.
    if (p->noLengthAt.count(offset) == 0) {
        auto fl = p->lengthAt.find(offset);
        *len = fl != p->lengthAt.end() ? fl->second : n;
    }
    // Reached only with a block in hand; what is left in the set at the end of a test was not
    // given back.
    p->outstanding.insert(offset);
    return block;
}

void
release_body_buf_block(void *buf, int64_t offset)
{
    if (BufferProbe *p = watched(buf)) {
        p->released.push_back(offset);
        op(p, "release", offset);
        // Erases through the iterator to remove one entry. Erasing by value would drop every
        // acquire of that offset and hide a missing release. A release without an acquire still
        // shows in released and is passed on.
        auto it = p->outstanding.find(offset);
        if (it != p->outstanding.end()) {
            p->outstanding.erase(it);
        }
    }
    core().release_body_buf_block(buf, offset);
}

int
get_resp_headers_count(const xoi_session_t *session)
{
    note(watched(session), "get_resp_headers_count");
    return core().get_resp_headers_count(session);
}

int
get_resp_headers(const xoi_session_t *session, struct iovec *names, struct iovec *values,
                 int max)
{
    note(watched(session), "get_resp_headers", max);
    return core().get_resp_headers(session, names, values, max);
}

int
get_resp_header(const xoi_session_t *session, unsigned int id, const char *name, int name_len,
                struct iovec *values, int max)
{
    // Only the id is recorded, so lookups by different names under one id look alike in the trace.
    note(watched(session), "get_resp_header", id);
    return core().get_resp_header(session, id, name, name_len, values, max);
}

int
get_status_code(const xoi_session_t *session)
{
    note(watched(session), "get_status_code");
    return core().get_status_code(session);
}

void
set_status_code(const xoi_session_t *session, int code)
{
    note(watched(session), "set_status_code", code);
    core().set_status_code(session, code);
}

int
set_resp_header(const xoi_session_t *session, unsigned int id, const char *name, int name_len,
                const char *value, int value_len, int flag)
{
    // Name and value are not recorded; a test reads them from the session's response headers.
    note(watched(session), "set_resp_header", id);
    return core().set_resp_header(session, id, name, name_len, value, value_len, flag);
}

// The log and init_module_data carry no session: the core's own serve.
xoi_api_t
wrapping()
{
    // Starts from a full copy of the core's table, so a service without a wrapper keeps working
    // but goes unrecorded. A new wrapper takes effect only once it is assigned below.
    xoi_api_t t = core();
    t.get_config = get_config;
    t.enable_hook = enable_hook;
    t.set_module_data = set_module_data;
    t.get_module_data = get_module_data;
    t.free_module_data = free_module_data;
    t.get_req_env = get_req_env;
    t.get_req_var_by_id = get_req_var_by_id;
    t.get_req_query_string = get_req_query_string;
    t.get_req_org_uri = get_req_org_uri;
    t.get_req_headers_count = get_req_headers_count;
    t.get_req_headers = get_req_headers;
    t.get_req_content_length = get_req_content_length;
    t.set_req_wait_full_body = set_req_wait_full_body;
    t.get_req_body_buf = get_req_body_buf;
    t.get_resp_body_buf = get_resp_body_buf;
    t.get_body_buf_size = get_body_buf_size;
    t.is_body_buf_eof = is_body_buf_eof;
    t.acquire_body_buf_block = acquire_body_buf_block;
    t.release_body_buf_block = release_body_buf_block;
    t.get_resp_headers_count = get_resp_headers_count;
    t.get_resp_headers = get_resp_headers;
    t.get_resp_header = get_resp_header;
    t.get_status_code = get_status_code;
    t.set_status_code = set_status_code;
    t.set_resp_header = set_resp_header;
    return t;
}

}  // namespace

// The session is kept by reference, because the destructor needs its addresses again.
Watch::Watch(const hostcore::Session &s) : session_(s)
{
    std::lock_guard<std::mutex> g(g_mu);
    // The cast lets the template deduce one type: the map holds SessionProbe pointers, while this
    // is a Watch pointer.
    enter(g_sessions, s.handle(), static_cast<SessionProbe *>(this));
    enter(g_buffers, &s.reqBody, &reqBody);
    enter(g_buffers, &s.respBody, &respBody);
}

// Asks the session for its handle and bodies, so the session must still be alive here.
Watch::~Watch()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_sessions.erase(session_.handle());
    g_buffers.erase(&session_.reqBody);
    g_buffers.erase(&session_.respBody);
}

const xoi_api_t *
Probe::api()
{
    // Built on the first call, once even when several threads arrive together, and then shared
    // read-only.
    static const xoi_api_t table = wrapping();
    return &table;
}

void
Probe::bindThread()
{
    // Must come first: the host's binding sets its own table, and done afterwards it would replace
    // the wrapping one, leaving traces empty and faults without effect.
    host_.bindThread();
    g_api = api();
}

}  // namespace qvprobe
