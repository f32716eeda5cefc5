#include "core.h"

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <functional>

extern "C" {
// Null on a thread until bindThread or a Configuring scope sets it, so module code that calls
// through it on an unbound thread would dereference null.
__thread const xoi_api_t *g_api = nullptr;
}

namespace hostcore {

// The host that serves or configures on this thread: where lines without a
// session and init_module_data go.
static thread_local Host *t_host = nullptr;

// ---- log -------------------------------------------------------------------

const char *
levelName(int level)
{
    // Higher numbers are more verbose: the thresholds are tested in rising order, so a value
    // between two levels takes the name of the next one up and anything above info reads as debug.
    if (level <= XOI_LOG_ERROR) return "error";
    if (level <= XOI_LOG_WARN) return "warn";
    if (level <= XOI_LOG_INFO) return "info";
    return "debug";
}

// Case is ignored, but the word must match in full: "WARN" is accepted, "warning" gives -1.
// Callers must test for -1 before using the result as a level.
int
levelFromName(const std::string &name)
{
    if (strcasecmp(name.c_str(), "error") == 0) return XOI_LOG_ERROR;
    if (strcasecmp(name.c_str(), "warn") == 0) return XOI_LOG_WARN;
    if (strcasecmp(name.c_str(), "info") == 0) return XOI_LOG_INFO;
    if (strcasecmp(name.c_str(), "debug") == 0) return XOI_LOG_DEBUG;
    return -1;
}

// One line of the log file: control bytes are escaped so that data in a
// line can never start a line of its own.
static std::string
printable(const std::string &text)
{
    std::string out;
    size_t n = text.size();

    // Messages usually bring their own newline and the writer adds one, so trailing newlines are
    // dropped here; one inside the text is kept and escaped below.
    while (n > 0 && text[n - 1] == '\n') {
        n--;
    }
    out.reserve(n);
    for (size_t i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            // Four characters and the terminator: a tab, byte 9, becomes \x09.
            char esc[5];
            snprintf(esc, sizeof(esc), "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Decides under the lock and prints after releasing it, so a slow sink does not hold up threads
// that only record. The sink gets escaped text, while the record keeps the caller's bytes
// unchanged.
void
Log::write(const xoi_session_t *s, int level, std::string text)
{
    FILE *f = nullptr;
    std::string line;

    {
        std::lock_guard<std::mutex> g(mu_);
        if (sink_ != nullptr && level <= sinkLevel_) {
            f = sink_;
        }
        if (record_) {
            if (f != nullptr) {
                // Must come before the push below, which moves the text away and would leave
                // nothing to print.
                line = printable(text);
            }
            lines_.push_back({ s, level, std::move(text) });
        } else if (f != nullptr) {
            line = printable(text);
        }
    }
    if (f != nullptr) {
        char     stamp[32];
        time_t   now = time(nullptr);
        struct tm tm;
        gmtime_r(&now, &tm);
        strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &tm);
        // one fprintf per line: stdio locks the stream, so lines never mix
        fprintf(f, "%s [%s] %s\n", stamp, levelName(level), line.c_str());
        fflush(f);
    }
}

// Formats into a stack buffer first and goes to the heap only for long text. A formatting error
// yields an empty string.
static std::string
vformat(const char *fmt, va_list ap)
{
    char    small[512];
    va_list ap2;

    // The first pass consumes its argument list, and the second pass for long text needs an unread
    // one, so the first works on a copy.
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof(small), fmt, ap2);
    va_end(ap2);
    if (n < 0) {
        return std::string();
    }
    // The count excludes the terminator: 511 characters fit in the 512 bytes, 512 do not and take
    // the second pass.
    if (static_cast<size_t>(n) < sizeof(small)) {
        return std::string(small, static_cast<size_t>(n));
    }
    std::string big(static_cast<size_t>(n), '\0');
    // The size passed is one more than the string's length because vsnprintf also writes a
    // terminator, which lands on the string's own final null.
    vsnprintf(&big[0], big.size() + 1, fmt, ap);
    return big;
}

void
Log::writef(const xoi_session_t *s, int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    write(s, level, std::move(text));
}

// Returns a copy taken under the lock, so the caller can walk it while other threads go on
// logging.
std::vector<LogLine>
Log::lines() const
{
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
}

void
Log::clear()
{
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
}

// The match is a case-sensitive substring search over recorded lines; with recording off there is
// nothing new to find.
std::vector<LogLine>
Log::find(const std::string &needle) const
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<LogLine> out;
    for (const auto &l : lines_) {
        if (l.text.find(needle) != std::string::npos) {
            out.push_back(l);
        }
    }
    return out;
}

// ---- body buffers --------------------------------------------------------

void
BodyBuffer::add(std::string bytes)
{
    // Each string has its own heap object because blocks keep raw pointers to its bytes. Held by
    // value in a growing vector, short strings would move and leave those pointers dangling.
    owned_.push_back(std::make_unique<std::string>(std::move(bytes)));
    addRef(owned_.back()->data(), owned_.back()->size());
}

// Takes no copy: the caller's bytes must stay in place until the buffer is cleared. The new block
// starts at the old total size, which keeps the starts in rising order, as the binary search in
// acquire requires.
void
BodyBuffer::addRef(const char *p, size_t len)
{
    blocks_.push_back({ p, len, size_ });
    size_ += static_cast<int64_t>(len);
}

void
BodyBuffer::setSplit(const std::string &bytes, const std::vector<size_t> &sizes)
{
    clear();
    size_t at = 0;
    for (size_t n : sizes) {
        // Clamps to what is left, so sizes may add up to more than the text: "abcdef" with sizes 2
        // and 10 gives "ab" and "cdef". With size 2 alone, the remainder after the loop becomes
        // the last block.
        n = std::min(n, bytes.size() - at);
        add(bytes.substr(at, n));
        at += n;
    }
    if (at < bytes.size()) {
        add(bytes.substr(at));
    }
}

void
BodyBuffer::clear()
{
    blocks_.clear();
    owned_.clear();
    size_ = 0;
}

// Returns a pointer to the bytes at offset and, in len, how many follow in the same block. A
// negative offset or one at or past the end gives null and leaves len unwritten, so callers must
// test the pointer first.
const char *
BodyBuffer::acquire(int64_t offset, int *len) const
{
    // Finds the first block starting after offset; the one before it is the candidate. With blocks
    // of 3 and 5 bytes the starts are 0 and 3, so offset 4 finds the end, steps back to start 3
    // and returns 4 bytes from position 1. Among blocks sharing a start, the last is taken, which
    // skips empty ones before it.
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                               [](int64_t o, const Block &b) { return o < b.start; });
    if (offset < 0 || it == blocks_.begin()) {
        return nullptr;
    }
    --it;
    int64_t in = offset - it->start;
    if (in >= static_cast<int64_t>(it->len)) {
        return nullptr;
    }
    *len = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(it->len) - in, INT32_MAX));
    return it->p + in;
}

// ---- configuration -------------------------------------------------------

ConfigNode *
ConfigNode::add(int lvl, std::string nm,
                std::vector<std::pair<std::string, std::string>> ps)
{
    auto n = std::make_unique<ConfigNode>();
    n->level = lvl;
    n->name = std::move(nm);
    n->params = std::move(ps);
    // A null parent is how configure recognises the root, and children point back here, so a node
    // must not move once it has children.
    n->parent = this;
    children.push_back(std::move(n));
    // The child lives in its own heap object, so this pointer stays valid as siblings are added.
    return children.back().get();
}

// ---- sessions ------------------------------------------------------------

Session::Session(Host &h, ConfigNode *n) : host(h), node(n) {}

// Runs while the session's members still exist, so the stored module data can be handed to its
// release functions. The host and its modules must still be alive.
Session::~Session()
{
    host.releaseSession(*this);
}

void
Session::setRequest(const std::string &method, const std::string &target,
                    const std::string &proto)
{
    vars[XOI_VAR_REQ_METHOD] = method;
    vars[XOI_VAR_SERVER_PROTO] = proto;
    // Splits at the first question mark only: "/a?b=1?c" gives "/a" and "b=1?c". Without one, npos
    // makes substr take the whole target, and the query is emptied so that a previous request's
    // value does not remain.
    size_t q = target.find('?');
    orgUri = target.substr(0, q);
    query = q == std::string::npos ? std::string() : target.substr(q + 1);
}

bool
Session::hookOn(const xoi_module_t *m, const xoi_serverhook_t &h) const
{
    // A switch set for this session wins over the hook's own flag. The key is module and point, so
    // one switch covers all of the module's hooks on that point.
    auto it = hookSwitch.find({ m, h.index });
    if (it != hookSwitch.end()) {
        return it->second;
    }
    return (h.flag & XOI_FLAG_ENABLED) != 0;
}

// Gives the first header of that name, ignoring case. The pointer leads into the list and is good
// only until the list changes.
static const std::string *
findHeader(const Headers &hs, const std::string &name)
{
    for (const auto &h : hs) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
            return &h.second;
        }
    }
    return nullptr;
}

const std::string *
Session::respHeader(const std::string &name) const
{
    return findHeader(respHeaders, name);
}

// ---- the service table ---------------------------------------------------

namespace {

// Does no null check, so table functions that use it need a real session; api_log tests for null
// before calling it.
Session &S(const xoi_session_t *s) { return *Session::from(s); }

const char *
headerName(unsigned int id)
{
    switch (id) {
    case XOI_RSPHDR_CONTENT_LENGTH: return "Content-Length";
    case XOI_RSPHDR_LOCATION:       return "Location";
    default:                        return nullptr;
    }
}

// Copies `v` into buf as text; returns its length.
int
copyOut(const std::string &v, char *buf, int buf_len)
{
    if (buf != nullptr && buf_len > 0) {
        // One byte is kept for the terminator, yet the full length is returned: "hello" into 4
        // bytes stores "hel" and returns 5. A result of buf_len or more therefore tells the caller
        // that the text was cut.
        size_t n = std::min(v.size(), static_cast<size_t>(buf_len - 1));
        memcpy(buf, v.data(), n);
        buf[n] = '\0';
    }
    return static_cast<int>(std::min<size_t>(v.size(), INT32_MAX));
}

// Hands out pointers into the session's strings, not copies, so they hold only until the header
// list changes. Both arrays need room for max entries.
int
fillHeaders(const Headers &hs, struct iovec *names, struct iovec *values, int max)
{
    int n = 0;
    for (const auto &h : hs) {
        if (n >= max) {
            break;
        }
        names[n].iov_base = const_cast<char *>(h.first.data());
        names[n].iov_len = h.first.size();
        values[n].iov_base = const_cast<char *>(h.second.data());
        values[n].iov_len = h.second.size();
        n++;
    }
    return n;
}

void
api_log(const xoi_session_t *session, int level, const char *fmt, ...)
{
    // lines written while the configuration is read carry no session
    Host *h = session != nullptr ? &S(session).host : t_host;
    // The level is tested before formatting, so an unwanted line costs no formatting. With neither
    // a session nor a bound host the line is dropped.
    if (h == nullptr || !h->log.wants(level)) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    h->log.write(session, level, std::move(text));
}

// Looks up what configure stored for this module on the session's node. Null can mean no node, no
// entry or a null record, so callers must cope with it.
void *
api_get_config(const xoi_session_t *session, const xoi_module_t *module)
{
    Session &s = S(session);
    if (s.node == nullptr) {
        return nullptr;
    }
    auto it = s.node->records.find(module);
    return it == s.node->records.end() ? nullptr : it->second;
}

int
api_enable_hook(const xoi_session_t *session, const xoi_module_t *module, int on,
                const int *hkpts, int count)
{
    Session &s = S(session);
    for (int i = 0; i < count; i++) {
        // Stored in the session, not the module, so other requests are unaffected. runPoint asks
        // before each hook, so a switch already counts for hooks still to come on the running
        // point.
        s.hookSwitch[{ module, hkpts[i] }] = on != 0;
    }
    return 0;
}

// Works only for a module in the list of the host bound to this thread; otherwise it returns -1.
// Registering a level again replaces its function, and releaseSession later calls it for data
// stored at that level.
int
api_init_module_data(const xoi_module_t *module, xoi_release_pf release, int level)
{
    if (t_host == nullptr) {
        return -1;
    }
    LoadedModule *m = t_host->module(module);
    if (m == nullptr) {
        return -1;
    }
    m->release[level] = release;
    return 0;
}

int
api_set_module_data(const xoi_session_t *session, const xoi_module_t *module, int level,
                    void *data)
{
    Session &s = S(session);
    // Storing over an existing entry replaces the pointer without calling a release function, so
    // the owner of the old data must deal with it first.
    s.moduleData[{ module, level }] = data;
    return 0;
}

void *
api_get_module_data(const xoi_session_t *session, const xoi_module_t *module, int level)
{
    Session &s = S(session);
    auto it = s.moduleData.find({ module, level });
    return it == s.moduleData.end() ? nullptr : it->second;
}

void
api_free_module_data(const xoi_session_t *session, const xoi_module_t *module, int level,
                     xoi_release_pf release)
{
    Session &s = S(session);
    auto it = s.moduleData.find({ module, level });
    if (it == s.moduleData.end()) {
        return;
    }
    void *data = it->second;
    // The entry goes before the release function runs, so that function cannot find the dying
    // pointer through the table and session end will not release it again. The function used is
    // the caller's, not the registered one; null just forgets the pointer.
    s.moduleData.erase(it);
    if (release != nullptr) {
        release(data);
    }
}

int
api_get_req_env(const xoi_session_t *session, const char *name, unsigned int name_len,
                char *buf, int buf_len)
{
    Session &s = S(session);
    auto it = s.env.find(std::string(name, name_len));
    int n = 0;
    if (it != s.env.end()) {
        const std::string &v = it->second;
        n = static_cast<int>(std::min<size_t>(v.size(), INT32_MAX));
        if (buf != nullptr && buf_len > 0) {
            // Copies up to buf_len bytes and adds no terminator, unlike copyOut: "hello" into 4
            // bytes stores "hell" and returns 5. A missing name and an empty value both return 0.
            memcpy(buf, v.data(), std::min(v.size(), static_cast<size_t>(buf_len)));
        }
    }
    return n;
}

int
api_get_req_var_by_id(const xoi_session_t *session, int id, char *buf, int buf_len)
{
    Session &s = S(session);
    auto it = s.vars.find(id);
    if (it == s.vars.end()) {
        return 0;
    }
    return copyOut(it->second, buf, buf_len);
}

// The text is not copied, so the pointer holds only until the session's query changes.
const char *
api_get_req_query_string(const xoi_session_t *session, int *len)
{
    Session &s = S(session);
    *len = static_cast<int>(std::min<size_t>(s.query.size(), INT32_MAX));
    return s.query.c_str();
}

int
api_get_req_org_uri(const xoi_session_t *session, char *buf, int buf_len)
{
    Session &s = S(session);
    if (buf != nullptr && buf_len > 0) {
        // Raw bytes without a terminator; the returned length is that of the whole URI, even when
        // the buffer is shorter or null.
        memcpy(buf, s.orgUri.data(), std::min(s.orgUri.size(), static_cast<size_t>(buf_len)));
    }
    return static_cast<int>(std::min<size_t>(s.orgUri.size(), INT32_MAX));
}

int
api_get_req_headers_count(const xoi_session_t *session)
{
    Session &s = S(session);
    return static_cast<int>(s.reqHeaders.size());
}

int
api_get_req_headers(const xoi_session_t *session, struct iovec *names,
                    struct iovec *values, int max)
{
    Session &s = S(session);
    return fillHeaders(s.reqHeaders, names, values, max);
}

int64_t
api_get_req_content_length(const xoi_session_t *session)
{
    Session &s = S(session);
    return s.contentLength;
}

int
api_set_req_wait_full_body(const xoi_session_t *session)
{
    Session &s = S(session);
    // Only sets a flag on the session; nothing waits or blocks in this call.
    s.waitFullBody = true;
    return 0;
}

// The result is an opaque handle to a BodyBuffer inside the session. The body functions below cast
// it straight back, so they accept only handles from here or from the response counterpart, and
// only while the session lives.
void *
api_get_req_body_buf(const xoi_session_t *session)
{
    Session &s = S(session);
    return &s.reqBody;
}

void *
api_get_resp_body_buf(const xoi_session_t *session)
{
    Session &s = S(session);
    return &s.respBody;
}

int64_t
api_get_body_buf_size(void *buf)
{
    return static_cast<BodyBuffer *>(buf)->size();
}

int
api_is_body_buf_eof(void *buf, int64_t offset)
{
    return static_cast<BodyBuffer *>(buf)->eof(offset) ? 1 : 0;
}

const char *
api_acquire_body_buf_block(void *buf, int64_t offset, int *len)
{
    return static_cast<BodyBuffer *>(buf)->acquire(offset, len);
}

// A block stays in the buffer's memory until the buffer is cleared, so
// there is nothing to take back.
void
api_release_body_buf_block(void *, int64_t)
{
}

int
api_get_resp_headers_count(const xoi_session_t *session)
{
    Session &s = S(session);
    return static_cast<int>(s.respHeaders.size());
}

int
api_get_resp_headers(const xoi_session_t *session, struct iovec *names,
                     struct iovec *values, int max)
{
    Session &s = S(session);
    return fillHeaders(s.respHeaders, names, values, max);
}

// A given name takes precedence over the id. Repeated headers each fill one entry in list order,
// up to max, and the entries point into the session's strings.
int
api_get_resp_header(const xoi_session_t *session, unsigned int id, const char *name,
                    int name_len, struct iovec *values, int max)
{
    Session &s = S(session);
    std::string want = name != nullptr && name_len > 0 ? std::string(name, name_len)
                       : headerName(id) != nullptr      ? std::string(headerName(id))
                                                        : std::string();
    if (want.empty()) {
        return 0;
    }
    int n = 0;
    for (const auto &h : s.respHeaders) {
        if (n >= max) {
            break;
        }
        if (strcasecmp(h.first.c_str(), want.c_str()) == 0) {
            values[n].iov_base = const_cast<char *>(h.second.data());
            values[n].iov_len = h.second.size();
            n++;
        }
    }
    return n;
}

int
api_get_status_code(const xoi_session_t *session)
{
    Session &s = S(session);
    return s.status;
}

void
api_set_status_code(const xoi_session_t *session, int code)
{
    Session &s = S(session);
    s.status = code;
    // Kept apart from status, which can also be assigned directly, so the code a module chose
    // stays distinguishable.
    s.moduleStatus = code;
}

// Flag 0 replaces every header of that name; any other flag appends another one. All refusals come
// before the erase, so a call that returns -1 leaves the existing headers as they were.
int
api_set_resp_header(const xoi_session_t *session, unsigned int id, const char *name,
                    int name_len, const char *value, int value_len, int flag)
{
    Session &s = S(session);
    std::string n = name != nullptr && name_len > 0 ? std::string(name, name_len)
                    : headerName(id) != nullptr      ? std::string(headerName(id))
                                                     : std::string();
    if (n.empty() || value == nullptr || value_len < 0) {
        return -1;
    }
    // Built with an explicit length so that an embedded null byte is kept and the check below can
    // find it.
    std::string v(value, static_cast<size_t>(value_len));
    // a header value never carries a line break onto the wire
    if (v.find_first_of("\r\n", 0) != std::string::npos || v.find('\0') != std::string::npos) {
        return -1;
    }
    if (flag == 0) {
        auto &hs = s.respHeaders;
        hs.erase(std::remove_if(hs.begin(), hs.end(),
                                [&](const std::pair<std::string, std::string> &h) {
                                    return strcasecmp(h.first.c_str(), n.c_str()) == 0;
                                }),
                 hs.end());
    }
    if (strcasecmp(n.c_str(), "Location") == 0) {
        // Copied here because the next statement moves the value into the list.
        s.moduleLocation = v;
    }
    s.respHeaders.emplace_back(std::move(n), std::move(v));
    return 0;
}

// Initialised by position, so the order must follow the fields of xoi_api_t exactly; two swapped
// functions of the same type would still compile.
const xoi_api_t kApi = {
    api_log,
    api_get_config,
    api_enable_hook,
    api_init_module_data,
    api_set_module_data,
    api_get_module_data,
    api_free_module_data,
    api_get_req_env,
    api_get_req_var_by_id,
    api_get_req_query_string,
    api_get_req_org_uri,
    api_get_req_headers_count,
    api_get_req_headers,
    api_get_req_content_length,
    api_set_req_wait_full_body,
    api_get_req_body_buf,
    api_get_resp_body_buf,
    api_get_body_buf_size,
    api_is_body_buf_eof,
    api_acquire_body_buf_block,
    api_release_body_buf_block,
    api_get_resp_headers_count,
    api_get_resp_headers,
    api_get_resp_header,
    api_get_status_code,
    api_set_status_code,
    api_set_resp_header,
};

}  // namespace

namespace {
// Loading and configuring call into modules on the caller's thread: with
// this host and its own table for that time, and then whatever the thread
// had bound before, which may be a table that wraps this one.
struct Configuring {
    Host            *prevHost;
    const xoi_api_t *prevApi;
    // Saves both pointers before bindThread overwrites them. The destructor puts them back on
    // every way out, so early returns in load need no cleanup of their own.
    explicit Configuring(Host *h) : prevHost(t_host), prevApi(g_api) { h->bindThread(); }
    ~Configuring() {
        t_host = prevHost;
        g_api = prevApi;
    }
};
}  // namespace

// ---- the host ------------------------------------------------------------

Host::Host() = default;

Host::~Host()
{
    // Must precede the dlclose calls: freeing records runs code inside the modules' libraries.
    unconfigure();
    for (auto &m : modules_) {
        if (m->dl != nullptr) {
            dlclose(m->dl);
        }
    }
}

const xoi_api_t *
Host::api()
{
    return &kApi;
}

// Sets both pointers for the calling thread only, so each thread that runs hooks has to call it
// itself.
void
Host::bindThread()
{
    g_api = &kApi;
    t_host = this;
}

LoadedModule *
Host::module(const xoi_module_t *rec) const
{
    for (const auto &m : modules_) {
        if (m->rec == rec) {
            return m.get();
        }
    }
    return nullptr;
}

// Hooks of one record on one point.
static size_t
hooksAt(const xoi_module_t *m, int hkpt)
{
    size_t n = 0;
    // A hook table ends at the first entry with a null callback, and a module without a table
    // counts as zero.
    for (const xoi_serverhook_t *h = m->serverhook; h != nullptr && h->cb != nullptr; h++) {
        n += h->index == hkpt ? 1 : 0;
    }
    return n;
}

bool
Host::load(const std::string &path, const std::string &name, std::string *err)
{
    Configuring scope(this);
    // A module loaded twice is one record in two entries: init runs twice,
    // and of the two configuration records built for it one is kept and
    // freed twice.  A second copy of it under its name would inspect every
    // request twice.
    for (const auto &lm : modules_) {
        if (lm->name == name) {
            *err = "module " + name + " is already loaded";
            return false;
        }
    }
    void *dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        *err = "cannot load module " + path + ": " + dlerror();
        return false;
    }
    // the loader hands out one handle per file (device and inode), under
    // whatever path it is opened
    for (const auto &lm : modules_) {
        if (lm->dl == dl) {
            *err = "module " + name + ": " + path + " is already loaded, as module " + lm->name;
            dlclose(dl);
            return false;
        }
    }
    auto *rec = static_cast<xoi_module_t *>(dlsym(dl, name.c_str()));
    if (rec == nullptr) {
        *err = "module " + path + " has no record named '" + name + "'";
        dlclose(dl);
        return false;
    }
    if (rec->signature != XOI_MODULE_SIGNATURE) {
        char buf[160];
        snprintf(buf, sizeof(buf),
                 "module %s: signature word 0x%016" PRIx64 " is not 0x%016" PRIx64,
                 name.c_str(), static_cast<uint64_t>(rec->signature),
                 static_cast<uint64_t>(XOI_MODULE_SIGNATURE));
        *err = buf;
        dlclose(dl);
        return false;
    }
    // runPoint holds a point's hooks on its stack
    for (const xoi_serverhook_t *h = rec->serverhook; h != nullptr && h->cb != nullptr; h++) {
        size_t n = hooksAt(rec, h->index);
        for (const auto &lm : modules_) {
            n += hooksAt(lm->rec, h->index);
        }
        if (n > kMaxHooksPerPoint) {
            *err = "module " + name + " would put " + std::to_string(n) + " hooks on point "
                   + std::to_string(h->index) + ", more than the "
                   + std::to_string(kMaxHooksPerPoint) + " a point runs";
            dlclose(dl);
            return false;
        }
    }
    auto m = std::make_unique<LoadedModule>();
    m->dl = dl;
    m->rec = rec;
    m->name = name;
    // in the list before init: init registers its release functions
    modules_.push_back(std::move(m));
    int r = rec->init_pf != nullptr ? rec->init_pf(rec) : 0;
    if (r != 0) {
        *err = "module " + name + ": init returned " + std::to_string(r);
        modules_.pop_back();
        dlclose(dl);
        return false;
    }
    return true;
}

// Parameters of node `n` that belong to module `m`, in order.
static bool
paramsFor(const ConfigNode *n, const xoi_module_t *m, std::vector<module_param_info_t> &out,
          std::string *err)
{
    if (m->config_parser == nullptr || m->config_parser->config_keys == nullptr) {
        return true;
    }
    // Node parameters this module does not know are skipped, so one node can carry settings for
    // several modules. Names are compared with case, and repeated keys are all passed on.
    for (const auto &p : n->params) {
        const xoi_config_key_t *k = m->config_parser->config_keys;
        for (uint16_t i = 0; k[i].config_key != nullptr; i++) {
            if (p.first == k[i].config_key) {
                if (p.second.size() > UINT16_MAX) {
                    if (err != nullptr) {
                        *err = "value of '" + p.first + "' in '" + n->name + "' is longer than "
                               + std::to_string(UINT16_MAX) + " bytes";
                    }
                    return false;
                }
                // Passes the key's index in the module's own table and a pointer into the node's
                // string, so the node's parameters must not change while they are parsed. The
                // length field is 16 bits wide, hence the limit of 65535 bytes above.
                out.push_back({ i, static_cast<uint16_t>(p.second.size()),
                                const_cast<char *>(p.second.c_str()) });
                break;
            }
        }
    }
    return true;
}

bool
Host::configure(ConfigNode *root, std::string *err)
{
    Configuring scope(this);
    // Frees the old records while root_ still names the old tree; that tree must therefore still
    // exist when a new one is configured.
    unconfigure();
    root_ = root;
    bool ok = true;

    // Walks the tree from parent to child, once per module, so a node's parent record is ready
    // before its own is built.
    std::function<void(ConfigNode *, const LoadedModule *, void *)> build =
        [&](ConfigNode *n, const LoadedModule *lm, void *parentRec) {
            const xoi_module_t *m = lm->rec;
            std::vector<module_param_info_t> ps;
            if (!paramsFor(n, m, ps, err)) {
                // The walk goes on with this node treated as having no parameters, and configure
                // returns false at the end. Records built so far stay in place and are freed by
                // unconfigure.
                ok = false;
                ps.clear();
            }
            // The root is parsed even without parameters, so a module can supply its defaults. A
            // child is parsed only when it has parameters of this module; otherwise it shares its
            // parent's record.
            bool parse = n->parent == nullptr || !ps.empty();
            void *rec = parentRec;
            if (parse && m->config_parser != nullptr && m->config_parser->parse_config != nullptr) {
                rec = m->config_parser->parse_config(ps.empty() ? nullptr : ps.data(),
                                                     static_cast<int>(ps.size()), parentRec,
                                                     n->level, n->name.c_str());
                if (rec != nullptr) {
                    // Marks a record this node created, as opposed to one inherited, so that
                    // freeNode releases it once.
                    n->owns.insert(m);
                } else {
                    log.writef(nullptr, XOI_LOG_ERROR,
                               "module %s returned no configuration record for level %d "
                               "\"%s\"\n", lm->name.c_str(), n->level, n->name.c_str());
                }
            }
            n->records[m] = rec;
            for (auto &c : n->children) {
                build(c.get(), lm, rec);
            }
        };
    for (const auto &m : modules_) {
        build(root, m.get(), nullptr);
    }
    return ok;
}

void
Host::freeNode(ConfigNode *n)
{
    // Children go first, because their records were built from the parent's and may still refer to
    // it.
    for (auto &c : n->children) {
        freeNode(c.get());
    }
    for (const auto &m : modules_) {
        // Inherited records are skipped, since freeing them here would free the same pointer
        // twice. An entry in owns also implies a non-null config_parser, so no test is needed.
        if (n->owns.count(m->rec) != 0) {
            m->rec->config_parser->free_config(n->records[m->rec]);
        }
    }
    n->owns.clear();
    n->records.clear();
}

void
Host::unconfigure()
{
    // Makes the call harmless when nothing is configured or when it is repeated, as both configure
    // and the destructor rely on.
    if (root_ == nullptr) {
        return;
    }
    Configuring scope(this);
    freeNode(root_);
    root_ = nullptr;
}

// Runs the point's enabled hooks in rising priority and stops at the first XOI_ERROR, so later
// hooks on that point do not run. Equal priorities keep load order, then table order.
int
Host::runPoint(Session &s, int hkpt)
{
    struct Entry { const xoi_module_t *m; const xoi_serverhook_t *h; };
    Entry  entries[kMaxHooksPerPoint];   // load refuses a module that would overflow it
    size_t n = 0;

    for (const auto &lm : modules_) {
        for (const xoi_serverhook_t *h = lm->rec->serverhook; h != nullptr && h->cb != nullptr;
             h++) {
            if (h->index == hkpt) {
                entries[n++] = { lm->rec, h };
            }
        }
    }
    // Insertion sort: stable like std::stable_sort, which takes a heap
    // buffer on every call, a cost of each request's every hook point.
    for (size_t i = 1; i < n; i++) {
        // Priorities 20, 10, 10 show the stability: the first 10 moves ahead of 20, then the
        // second passes 20 but stops behind the first, because the comparison is strictly greater.
        Entry  e = entries[i];
        size_t j = i;
        for (; j > 0 && entries[j - 1].h->priority > e.h->priority; j--) {
            entries[j] = entries[j - 1];
        }
        entries[j] = e;
    }

    xoi_param_t param = { s.handle() };
    for (size_t i = 0; i < n; i++) {
        // a hook may switch later ones off, so ask at each one
        if (!s.hookOn(entries[i].m, *entries[i].h)) {
            continue;
        }
        if (entries[i].h->cb(&param) == XOI_ERROR) {
            return XOI_ERROR;
        }
    }
    return XOI_OK;
}

// Applies the same switch test as runPoint without calling anything. The answer holds for the
// present moment only, since a hook may change the switches.
bool
Host::pointHasHook(const Session &s, int hkpt) const
{
    for (const auto &m : modules_) {
        for (const xoi_serverhook_t *h = m->rec->serverhook; h != nullptr && h->cb != nullptr;
             h++) {
            if (h->index == hkpt && s.hookOn(m->rec, *h)) {
                return true;
            }
        }
    }
    return false;
}

void
Host::releaseSession(Session &s)
{
    // Starts from the beginning each time instead of keeping an iterator, because a release
    // function may itself store or free module data and change the map.
    while (!s.moduleData.empty()) {
        auto it = s.moduleData.begin();
        auto key = it->first;
        void *data = it->second;
        // Removed before release, so the function cannot look up the pointer it is freeing. An
        // entry with no registered function is simply dropped.
        s.moduleData.erase(it);
        LoadedModule *m = module(key.first);
        if (m != nullptr) {
            auto r = m->release.find(key.second);
            if (r != m->release.end() && r->second != nullptr) {
                r->second(data);
            }
        }
    }
}

// ---- the road of one request -------------------------------------------

bool
RequestRun::point(int hkpt)
{
    if (stoppedAt_ != 0) {
        return false;
    }
    if (host_.runPoint(s_, hkpt) == XOI_ERROR) {
        stoppedAt_ = hkpt;
        return false;
    }
    return true;
}

bool
RequestRun::afterHead()
{
    next_ = Next::Body;
    return point(XOI_HKPT_URI_MAP);
}

bool
RequestRun::restart()
{
    next_ = Next::Body;
    return point(XOI_HKPT_HANDLER_RESTART) && point(XOI_HKPT_URI_MAP);
}

bool
RequestRun::afterBody()
{
    next_ = Next::ResponseHeader;
    return point(XOI_HKPT_RCVD_REQ_BODY);
}

bool
RequestRun::afterResponseHeader()
{
    next_ = Next::ResponseBody;
    return point(XOI_HKPT_RCVD_RESP_HEADER);
}

bool
RequestRun::responseBodyHooked() const
{
    return stoppedAt_ == 0 && host_.pointHasHook(s_, XOI_HKPT_RCVD_RESP_BODY);
}

bool
RequestRun::afterResponseBody()
{
    next_ = Next::Answer;
    return point(XOI_HKPT_RCVD_RESP_BODY);
}

int
RequestRun::end()
{
    if (!ended_) {
        ended_ = true;
        endResult_ = host_.runPoint(s_, XOI_HKPT_HTTP_END);
    }
    return endResult_;
}

bool
RequestRun::runToAnswer(const std::function<void()> &handler)
{
    if (next_ == Next::Head && !afterHead()) {
        return false;
    }
    if (next_ == Next::Body && !afterBody()) {
        return false;
    }
    if (next_ == Next::ResponseHeader) {
        if (handler) {
            handler();
        }
        if (!afterResponseHeader()) {
            return false;
        }
    }
    if (next_ == Next::ResponseBody && !afterResponseBody()) {
        return false;
    }
    return !stopped();
}

int
RequestRun::stopStatus() const
{
    int code = s_.moduleStatus;
    return code >= 300 && code <= 599 ? code : 500;
}

int
RequestRun::runAll(const std::function<void()> &handler)
{
    runToAnswer(handler);
    end();
    return stoppedAt_;
}

}  // namespace hostcore
