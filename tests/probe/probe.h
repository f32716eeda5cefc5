// The test bench's view into a host core: a service table that wraps the
// core's own.  For a session or body buffer that a test watches, each
// service records the call and applies the faults the test asked for, then
// hands on to the core; for anything else it only hands on.  The core
// knows nothing of it, and xoi-host never binds it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core.h"

namespace qvprobe {

// One body buffer of a watched session.
struct BufferProbe {
    // What get_body_buf_size reports instead of the buffer's size.
    std::optional<int64_t> reportedSize;

    // Faults, each at the block that starts at the offset.
    std::set<int64_t>      nullAt;       // acquire returns null
    std::map<int64_t, int> lengthAt;     // acquire writes this length
    std::set<int64_t>      noLengthAt;   // acquire leaves the length unwritten

    // What the module did with the blocks.
    std::vector<int64_t> acquired, released;
    // Every call in order: "eof N", "acquire N", "release N" (when tracing).
    bool                     tracing = false;
    std::vector<std::string> ops;
    // Offsets acquired with a block and not yet handed back.
    std::multiset<int64_t> outstanding;
};

// One watched session.
struct SessionProbe {
    // Every service call the module made for the session, as "name arg...",
    // when tracing.  Calls on its body buffers are in their own probes.
    bool                     tracing = false;
    std::vector<std::string> trace;

    // Faults.
    std::optional<int> envLen;               // what get_req_env returns
    bool               dropModuleData = false;   // set_module_data keeps nothing
    std::optional<int> reqHeadersCount;      // what get_req_headers_count returns

    BufferProbe reqBody, respBody;
};

// Watches a session and its two bodies from construction to destruction.
// Declare it after the session, so that it ends first: a later session at
// the same address starts unwatched.
class Watch : public SessionProbe {
public:
    explicit Watch(const hostcore::Session &s);
    ~Watch();
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;

private:
    const hostcore::Session &session_;
};

// The wrapping table bound over one host.
class Probe {
public:
    explicit Probe(hostcore::Host &host) : host_(host) {}

    // Binds the host to this thread (as Host::bindThread does), then the
    // wrapping table over the host's: each thread that calls into a module
    // binds it itself.
    void bindThread();

    Watch watch(const hostcore::Session &s) { return Watch(s); }

    // The wrapping table; it hands on to hostcore::Host::api().
    static const xoi_api_t *api();

private:
    hostcore::Host &host_;
};

}  // namespace qvprobe
