// xoi-host's configuration: read once from a YAML file before any worker
// starts, read-only afterwards.  The module parameters of every level end up
// in a hostcore::ConfigNode tree (server > listener > virtual host > context)
// that the host core hands to the modules.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core.h"

namespace hosthttp {

using Env = std::map<std::string, std::string>;

enum class Handler { Static, Echo };

struct ContextConf {
    std::string      path;      // URI-path prefix, always starts with "/"
    Handler          handler = Handler::Static;
    std::string      root;      // document root; the virtual host's unless set
    Env              env;       // request environment, the virtual host's merged in
    hostcore::ConfigNode *node = nullptr;
};

struct VhostConf {
    std::string              name;
    std::vector<std::string> names;     // Host header names, lower case
    bool                     isDefault = false;
    std::string              root;
    Env                      env;
    std::vector<ContextConf> contexts;  // longest path first
    hostcore::ConfigNode         *node = nullptr;
};

struct ListenerConf {
    std::string            address;     // HOST:PORT as configured
    std::vector<VhostConf> vhosts;
    size_t                 defaultVhost = 0;
    hostcore::ConfigNode       *node = nullptr;
};

struct ModuleConf {
    std::string path, name;
};

// The least rate a request body must keep: body_timeout grows by a second
// for every this many bytes received.
constexpr int64_t kBodyRate = 500;

struct ServerConf {
    int                       threads = 0;              // 0: one per core
    std::string               logFile;                  // empty: stderr
    std::string               logLevel = "info";
    int64_t                   bodyLimit = 1 << 20;      // bytes; larger bodies get 413
    int64_t                   headerLimit = 16 << 10;   // bytes of request line and headers
    int                       timeout = 30;             // seconds of idle connection
    int                       headerTimeout = 20;       // seconds from a request's first byte
                                                        // to the end of its head
    int                       bodyTimeout = 20;         // seconds for a body, one more for every
                                                        // kBodyRate bytes received
    int                       sendTimeout = 60;         // seconds without progress in a write
    std::vector<ModuleConf>   modules;
    std::vector<ListenerConf> listeners;
    // The module parameter tree; the nodes of the records above point into it.
    std::unique_ptr<hostcore::ConfigNode> root;
};

// Reads `file` into `out`; false with a message naming the place on error.
bool loadConfig(const std::string &file, ServerConf &out, std::string *err);
// Reads configuration text (tests and error messages name it `origin`).
bool parseConfig(const std::string &text, const std::string &origin, ServerConf &out,
                 std::string *err);

// ---- start-up: from a configuration to a host ready to serve, in steps
// that xoi-host's main and the HTTP fuzz target take alike.

// What the command line puts over the file; an empty field leaves it.
struct Overrides {
    std::string listen;     // the first listener's HOST:PORT
    std::string logFile, logLevel;
};
// False with a message when an override is not valid.
bool applyOverrides(ServerConf &conf, const Overrides &o, std::string *err);

// The log file, opened for appending; stderr when the configuration names
// none.  Null with a message when it cannot be opened.
FILE *openLog(const ServerConf &conf, std::string *err);

// Loads each module in turn, with a line for each; false with the
// message of the first that is refused.
bool loadModules(const ServerConf &conf, hostcore::Host &host, std::string *err);
// A warning for each module parameter that no loaded module knows: it is
// kept, but almost always a typing error.
void warnUnknownParams(const ServerConf &conf, hostcore::Host &host);
// The modules' records of every level.
bool configureModules(const ServerConf &conf, hostcore::Host &host, std::string *err);
// Every document root as an absolute path without links, so that a file's
// real path can be checked against it.  One that does not resolve is
// logged and cleared: its files answer 404.
void resolveRoots(ServerConf &conf, hostcore::Log &log);
// The steps above from loading the modules on, in their order.  The roots
// are resolved even when a module failed, so `conf` is whole either way.
bool prepareHost(ServerConf &conf, hostcore::Host &host, std::string *err);

// The number of worker threads: `threads`, else one per core.
int workerThreads(const ServerConf &conf);

// Splits "HOST:PORT" ("[::1]:80" for IPv6); false when it is not one.
bool splitAddress(const std::string &addr, std::string *host, uint16_t *port);

// Route lookups, on the normalised path.
const VhostConf   &matchVhost(const ListenerConf &l, const char *hostHeader);
const ContextConf *matchContext(const VhostConf &v, const std::string &path);

}  // namespace hosthttp
