/*
 * Turns a YAML text into a ServerConf and readies a Host from it. The readers descend from server
 * to listener, virtual host and context, and at each level add a ConfigNode to the tree under
 * `out.root` while filling the plain structs that request routing uses. Errors below parseConfig()
 * travel as exceptions and end there as one message. Start-up then applies overrides, loads the
 * modules, warns about unknown parameters, configures the modules on the tree and resolves
 * document roots. At request time the two match functions only read the result, relying on the
 * context order and the fallback host set up while parsing.
 */
#include "config.h"

#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <thread>

#include <yaml-cpp/yaml.h>

namespace hosthttp {

namespace {

// A configuration error at a place of the file; thrown only inside this
// unit and turned into the caller's message.
struct ConfError {
    // The line prefix and the message; parseConfig() puts the origin in front.
    std::string what;
};

std::string
where(const YAML::Node &n)
{
    const YAML::Mark m = n.Mark();
    if (m.line < 0) {
        return "";
    }
    return "line " + std::to_string(m.line + 1) + ": ";
}

// Never returns, which lets boolean() end in a call to it without a return value.
[[noreturn]] void
fail(const YAML::Node &n, const std::string &msg)
{
    throw ConfError{ where(n) + msg };
}

// Refuses misspelt keys instead of ignoring them. It also proves that the node is a mapping, so
// the readers call it before they look up a key.
void
onlyKeys(const YAML::Node &map, const char *what, std::initializer_list<const char *> keys)
{
    if (!map.IsMap()) {
        fail(map, std::string(what) + " must be a mapping");
    }
    for (const auto &kv : map) {
        std::string k = kv.first.as<std::string>();
        if (std::find_if(keys.begin(), keys.end(),
                         [&](const char *a) { return k == a; }) == keys.end()) {
            fail(kv.first, "unknown key '" + k + "' in " + what);
        }
    }
}

// Null is not a scalar in YAML: a key with nothing behind it is refused here, so callers that
// accept an empty value test IsNull() first.
std::string
scalar(const YAML::Node &n, const std::string &what)
{
    if (!n.IsScalar()) {
        fail(n, what + " must be a single value");
    }
    return n.as<std::string>();
}

// Reads a decimal number within lo and hi, both included.
int64_t
number(const YAML::Node &n, const std::string &what, int64_t lo, int64_t hi)
{
    std::string s = scalar(n, what);
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 10);
    // Each test catches another case: the empty string leaves `end` on the terminator and would
    // pass as 0, "30s" stops at the "s", and a number too big for long long sets errno, which is
    // why errno is cleared before the call.
    if (s.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
        fail(n, what + " must be a whole number from " + std::to_string(lo) + " to "
                    + std::to_string(hi) + ", not '" + s + "'");
    }
    return v;
}

// Compares the text itself, in any case, so a quoted "Yes" counts as true as well.
bool
boolean(const YAML::Node &n, const std::string &what)
{
    std::string s = scalar(n, what);
    if (strcasecmp(s.c_str(), "true") == 0 || strcasecmp(s.c_str(), "yes") == 0
        || strcasecmp(s.c_str(), "on") == 0) {
        return true;
    }
    if (strcasecmp(s.c_str(), "false") == 0 || strcasecmp(s.c_str(), "no") == 0
        || strcasecmp(s.c_str(), "off") == 0) {
        return false;
    }
    fail(n, what + " must be true or false, not '" + s + "'");
}

std::string
lower(std::string s)
{
    for (char &c : s) {
        // The cast matters: tolower() is undefined for a negative char, as bytes above 127 are
        // where char is signed.
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// One module parameter: "key value" (the value is everything behind the
// first run of white space) or a mapping of one key to its value.
std::pair<std::string, std::string>
param(const YAML::Node &n)
{
    std::string key, value;
    if (n.IsScalar()) {
        const std::string line = n.as<std::string>();
        // For "engine  on fast" k is 6 and v is 8, giving the key "engine" and the value "on
        // fast". Without white space k is npos, so the whole line is the key and the value stays
        // empty. A quoted line that begins with a blank yields an empty key and fails below.
        size_t k = line.find_first_of(" \t\r\n");
        key = line.substr(0, k);
        if (k != std::string::npos) {
            size_t v = line.find_first_not_of(" \t\r\n", k);
            value = v == std::string::npos ? std::string() : line.substr(v);
        }
    } else if (n.IsMap() && n.size() == 1) {
        auto kv = n.begin();
        key = kv->first.as<std::string>();
        if (!kv->second.IsNull()) {
            value = scalar(kv->second, "the value of module parameter '" + key + "'");
        }
    } else {
        fail(n, "a module parameter is a line \"key value\" or a mapping of one key");
    }
    if (key.empty()) {
        fail(n, "module parameter without a key");
    }
    // A value may have 65535 bytes, the most a 16-bit length can express; one of 65536 is an error
    // rather than being cut.
    if (value.size() > UINT16_MAX) {
        fail(n, "the value of module parameter '" + key + "' is " + std::to_string(value.size())
                    + " bytes long; at most " + std::to_string(UINT16_MAX) + " are allowed");
    }
    return { key, value };
}

// Keeps the order of the file, and keeps a key given twice as two entries.
std::vector<std::pair<std::string, std::string>>
params(const YAML::Node &n)
{
    std::vector<std::pair<std::string, std::string>> out;
    // The test for a missing key has to come first: yaml-cpp throws when such a node is asked for
    // its type.
    if (!n || n.IsNull()) {
        return out;
    }
    if (!n.IsSequence()) {
        fail(n, "params must be a list of \"key value\" lines");
    }
    for (const auto &p : n) {
        out.push_back(param(p));
    }
    return out;
}

Env
env(const YAML::Node &n)
{
    Env out;
    if (!n || n.IsNull()) {
        return out;
    }
    if (!n.IsMap()) {
        fail(n, "env must be a mapping of names to values");
    }
    for (const auto &kv : n) {
        std::string k = kv.first.as<std::string>();
        // A name without a value is set to the empty string, not left out.
        out[k] = kv.second.IsNull() ? std::string() : scalar(kv.second, "env value of " + k);
    }
    return out;
}

std::string
contextPath(const YAML::Node &n)
{
    std::string p = scalar(n, "context path");
    if (p.empty() || p[0] != '/') {
        fail(n, "a context path starts with '/', not '" + p + "'");
    }
    // "/app//" becomes "/app", while "/" alone stays. matchContext() expects the slash right
    // behind the stored path: with "/app/" stored, a request for "/app/x" would not match.
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    return p;
}

// Needs the root, environment, name and node of `v` already in place, since the context copies or
// extends them.
void
readContext(const YAML::Node &c, VhostConf &v)
{
    onlyKeys(c, "context", { "path", "handler", "root", "env", "params" });
    ContextConf cc;
    if (!c["path"]) {
        fail(c, "context without path");
    }
    cc.path = contextPath(c["path"]);
    if (c["handler"]) {
        std::string h = scalar(c["handler"], "handler");
        if (h == "static") {
            cc.handler = Handler::Static;
        } else if (h == "echo") {
            cc.handler = Handler::Echo;
        } else {
            fail(c["handler"], "handler is static or echo, not '" + h + "'");
        }
    }
    // The inherited root and environment are copies. The context's own variables are laid over the
    // host's, so on the same name the context wins.
    cc.root = c["root"] ? scalar(c["root"], "root") : v.root;
    cc.env = v.env;
    for (auto &kv : env(c["env"])) {
        cc.env[kv.first] = kv.second;
    }
    // Compares paths after trailing slashes are gone, so "/app" and "/app/" in one host count as
    // the same context.
    for (const auto &o : v.contexts) {
        if (o.path == cc.path) {
            fail(c, "context " + cc.path + " is given twice in virtual host " + v.name);
        }
    }
    // The node name joins host and path, as in "example.org/app"; log lines about parameters show
    // it.
    cc.node = v.node->add(XOI_CFG_CONTEXT, v.name + cc.path, params(c["params"]));
    v.contexts.push_back(std::move(cc));
}

// `index` is the number of hosts read before this one and serves only to name a host without a
// name: index 0 gives "vhost1".
void
readVhost(const YAML::Node &y, ListenerConf &l, size_t index)
{
    onlyKeys(y, "virtual host", { "name", "aliases", "default", "root", "env", "params",
                                  "contexts" });
    VhostConf v;
    v.name = y["name"] ? scalar(y["name"], "virtual host name")
                       : "vhost" + std::to_string(index + 1);
    // Names for matching are stored in lower case because matchVhost() lowers the Host header
    // before it compares; v.name keeps its spelling for messages and the node.
    v.names.push_back(lower(v.name));
    if (y["aliases"]) {
        if (!y["aliases"].IsSequence()) {
            fail(y["aliases"], "aliases must be a list of host names");
        }
        for (const auto &a : y["aliases"]) {
            v.names.push_back(lower(scalar(a, "alias")));
        }
    }
    v.isDefault = y["default"] && boolean(y["default"], "default");
    if (y["root"]) {
        v.root = scalar(y["root"], "root");
    }
    v.env = env(y["env"]);
    // The parent node owns its children through unique_ptr, so this pointer stays good when `v` is
    // moved into the listener or the vector grows. The node must exist before the contexts are
    // read, as they attach to it.
    v.node = l.node->add(XOI_CFG_VHOST, v.name, params(y["params"]));
    if (y["contexts"]) {
        if (!y["contexts"].IsSequence()) {
            fail(y["contexts"], "contexts must be a list");
        }
        for (const auto &c : y["contexts"]) {
            readContext(c, v);
        }
    }
    // longest prefix first, so that the first match is the one that holds
    std::stable_sort(v.contexts.begin(), v.contexts.end(),
                     [](const ContextConf &a, const ContextConf &b) {
                         return a.path.size() > b.path.size();
                     });
    l.vhosts.push_back(std::move(v));
}

// Adds the listener to `out` as the last step, after its hosts are complete and the default is
// settled.
void
readListener(const YAML::Node &y, ServerConf &out)
{
    onlyKeys(y, "listener", { "listen", "params", "vhosts" });
    ListenerConf l;
    if (!y["listen"]) {
        fail(y, "listener without listen: HOST:PORT");
    }
    l.address = scalar(y["listen"], "listen");
    // Only the check counts here; the address is kept as text and the split parts are dropped.
    std::string h;
    uint16_t p;
    if (!splitAddress(l.address, &h, &p)) {
        fail(y["listen"], "listen is HOST:PORT, not '" + l.address + "'");
    }
    l.node = out.root->add(XOI_CFG_LISTENER, l.address, params(y["params"]));
    // A bare "vhosts:" is a key with a null value and fails as not being a list, whereas a bare
    // "params:" means no parameters.
    if (y["vhosts"]) {
        if (!y["vhosts"].IsSequence()) {
            fail(y["vhosts"], "vhosts must be a list");
        }
        for (const auto &v : y["vhosts"]) {
            readVhost(v, l, l.vhosts.size());
        }
    }
    // Guarantees at least one virtual host per listener, which matchVhost() needs for its
    // fallback.
    if (l.vhosts.empty()) {
        VhostConf v;
        v.name = "default";
        v.names.push_back(v.name);
        v.node = l.node->add(XOI_CFG_VHOST, v.name);
        l.vhosts.push_back(std::move(v));
    }
    // The default is stored as an index into `vhosts` in file order: with the flag on the second
    // host alone it is 1. Sorting the hosts later would break it. With no flag set, defaultVhost
    // keeps its initial value.
    bool seen = false;
    for (size_t i = 0; i < l.vhosts.size(); i++) {
        if (l.vhosts[i].isDefault) {
            if (seen) {
                fail(y, "listener " + l.address + " has more than one default virtual host");
            }
            seen = true;
            l.defaultVhost = i;
        }
    }
    out.listeners.push_back(std::move(l));
}

// A setting that is left out keeps the value ServerConf starts with.
void
readServer(const YAML::Node &s, ServerConf &out)
{
    onlyKeys(s, "server", { "threads", "log_file", "log_level", "body_limit", "header_limit",
                            "timeout", "header_timeout", "body_timeout", "send_timeout",
                            "modules", "params" });
    if (s["threads"]) {
        // 0 is allowed and leaves the count to the hardware, see workerThreads().
        out.threads = static_cast<int>(number(s["threads"], "threads", 0, 1024));
    }
    // A bare "log_file:" is treated as not given; scalar() would refuse the null.
    if (s["log_file"] && !s["log_file"].IsNull()) {
        out.logFile = scalar(s["log_file"], "log_file");
    }
    if (s["log_level"]) {
        out.logLevel = scalar(s["log_level"], "log_level");
        if (hostcore::levelFromName(out.logLevel) < 0) {
            fail(s["log_level"], "log_level is error, warn, info or debug, not '"
                                     + out.logLevel + "'");
        }
    }
    if (s["body_limit"]) {
        out.bodyLimit = number(s["body_limit"], "body_limit", 0, INT64_MAX / 2);
    }
    if (s["header_limit"]) {
        out.headerLimit = number(s["header_limit"], "header_limit", 256, INT32_MAX);
    }
    if (s["timeout"]) {
        out.timeout = static_cast<int>(number(s["timeout"], "timeout", 1, 86400));
    }
    if (s["header_timeout"]) {
        out.headerTimeout =
            static_cast<int>(number(s["header_timeout"], "header_timeout", 1, 86400));
    }
    if (s["body_timeout"]) {
        out.bodyTimeout = static_cast<int>(number(s["body_timeout"], "body_timeout", 1, 86400));
    }
    if (s["send_timeout"]) {
        out.sendTimeout = static_cast<int>(number(s["send_timeout"], "send_timeout", 1, 86400));
    }
    if (s["modules"]) {
        if (!s["modules"].IsSequence()) {
            fail(s["modules"], "modules must be a list of {path, name}");
        }
        // The list order is kept, and loadModules() loads in that order.
        for (const auto &m : s["modules"]) {
            onlyKeys(m, "module", { "path", "name" });
            if (!m["path"] || !m["name"]) {
                fail(m, "a module needs path and name");
            }
            out.modules.push_back({ scalar(m["path"], "module path"),
                                    scalar(m["name"], "module name") });
        }
    }
    // Server parameters belong to the root node, which parseConfig() has created before this call.
    out.root->params = params(s["params"]);
}

}  // namespace

// Splits at the last colon: "[::1]:8080" gives "::1" and 8080. An IPv6 address without brackets is
// refused, as its last group could not be told from a port. Port 0 passes. `host` and `port` are
// written only on success.
bool
splitAddress(const std::string &addr, std::string *host, uint16_t *port)
{
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == addr.size()) {
        return false;
    }
    std::string h = addr.substr(0, colon), p = addr.substr(colon + 1);
    if (h.front() == '[') {
        // Shorter than three characters means empty brackets.
        if (h.size() < 3 || h.back() != ']') {
            return false;
        }
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        return false;
    }
    // Five digits at most keep strtoul() far from overflow; 99999 still gets through here and
    // falls to the range check.
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    unsigned long v = strtoul(p.c_str(), nullptr, 10);
    if (v > 65535) {
        return false;
    }
    *host = h;
    *port = static_cast<uint16_t>(v);
    return true;
}

// Starts from a fresh ServerConf, so nothing of an earlier one survives. On failure `out` holds
// whatever was read before the error, and `err` must not be null.
bool
parseConfig(const std::string &text, const std::string &origin, ServerConf &out,
            std::string *err)
{
    out = ServerConf();
    out.root = std::make_unique<hostcore::ConfigNode>();
    out.root->level = XOI_CFG_SERVER;
    out.root->name = "server";
    try {
        YAML::Node doc = YAML::Load(text);
        // An empty text loads as null; as an empty mapping it passes the key check and yields the
        // default configuration.
        if (doc.IsNull()) {
            doc = YAML::Node(YAML::NodeType::Map);
        }
        onlyKeys(doc, "the file", { "server", "listeners" });
        if (doc["server"] && !doc["server"].IsNull()) {
            readServer(doc["server"], out);
        }
        if (doc["listeners"]) {
            if (!doc["listeners"].IsSequence()) {
                fail(doc["listeners"], "listeners must be a list");
            }
            for (const auto &l : doc["listeners"]) {
                readListener(l, out);
            }
        }
        // Covers a missing and an empty list. Going through readListener() gives the default
        // listener its node and virtual host too, and applyOverrides() can count on listeners[0].
        if (out.listeners.empty()) {
            readListener(YAML::Load("{listen: '127.0.0.1:8080'}"), out);
        }
    } catch (const ConfError &e) {
        *err = origin + ": " + e.what;
        return false;
    } catch (const YAML::Exception &e) {
        *err = origin + ": " + e.what();
        return false;
    }
    return true;
}

bool
loadConfig(const std::string &file, ServerConf &out, std::string *err)
{
    // a directory opens as a stream that reads nothing, and would pass for
    // an empty configuration
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
        *err = "cannot read configuration file " + file + ": " + strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *err = "cannot read configuration file " + file + ": " + strerror(EISDIR);
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // Saved before the message is built, which might change errno. A stream need not set errno
        // on failure, hence EIO in place of 0.
        int e = errno;
        *err = "cannot read configuration file " + file + ": " + strerror(e != 0 ? e : EIO);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseConfig(text.str(), file, out, err);
}

// ---- start-up ------------------------------------------------------------

bool
applyOverrides(ServerConf &conf, const Overrides &o, std::string *err)
{
    // Only the first listener is moved. Its node is renamed along with it, so that messages show
    // the address in use. The change stays even if the log level below is then refused.
    if (!o.listen.empty()) {
        std::string h;
        uint16_t    p;
        if (!splitAddress(o.listen, &h, &p)) {
            *err = "--listen " + o.listen + " is not HOST:PORT";
            return false;
        }
        conf.listeners[0].address = o.listen;
        conf.listeners[0].node->name = o.listen;
    }
    if (!o.logFile.empty()) {
        conf.logFile = o.logFile;
    }
    if (!o.logLevel.empty()) {
        if (hostcore::levelFromName(o.logLevel) < 0) {
            *err = "--log-level is error, warn, info or debug, not '" + o.logLevel + "'";
            return false;
        }
        conf.logLevel = o.logLevel;
    }
    return true;
}

// Returns null with `err` set on failure. The result may be stderr, so a caller must not close it
// blindly.
FILE *
openLog(const ServerConf &conf, std::string *err)
{
    if (conf.logFile.empty()) {
        return stderr;
    }
    // "a" keeps the existing log and writes at its end; "e" closes the descriptor on exec.
    FILE *f = fopen(conf.logFile.c_str(), "ae");
    if (f == nullptr) {
        *err = "cannot open log file " + conf.logFile + ": " + strerror(errno);
    }
    return f;
}

// Stops at the first module that fails; those loaded before it stay in the host.
bool
loadModules(const ServerConf &conf, hostcore::Host &host, std::string *err)
{
    for (const auto &m : conf.modules) {
        if (!host.load(m.path, m.name, err)) {
            return false;
        }
        // The description may be null, which printf's %s does not accept.
        const char *about = host.modules().back()->rec->about;
        host.log.writef(nullptr, XOI_LOG_INFO, "loaded module %s from %s (%s)", m.name.c_str(),
                        m.path.c_str(), about != nullptr ? about : "");
    }
    return true;
}

namespace {

// Walks the tree from `n` down and looks up each parameter in the key tables of the loaded
// modules. A table ends at a null config_key, and a module without a parser has none. The
// comparison is case-sensitive. An unknown key is only logged, so start-up goes on.
void
warnUnknownParams(const hostcore::ConfigNode &n, hostcore::Host &host)
{
    for (const auto &p : n.params) {
        bool known = false;
        for (const auto &m : host.modules()) {
            const xoi_confparser_t *cp = m->rec->config_parser;
            for (const xoi_config_key_t *k = cp != nullptr ? cp->config_keys : nullptr;
                 k != nullptr && k->config_key != nullptr && !known; k++) {
                known = p.first == k->config_key;
            }
        }
        if (!known) {
            host.log.writef(nullptr, XOI_LOG_WARN, "parameter '%s' in %s: no module knows it",
                            p.first.c_str(), n.name.c_str());
        }
    }
    for (const auto &c : n.children) {
        warnUnknownParams(*c, host);
    }
}

// Replaces the root by its absolute path with symbolic links resolved; a relative one is taken
// from the current directory. Failure is not fatal: the root becomes empty, the same state as none
// configured.
void
resolveRoot(std::string &root, hostcore::Log &log)
{
    if (root.empty()) {
        return;
    }
    char real[PATH_MAX];
    if (realpath(root.c_str(), real) == nullptr) {
        log.writef(nullptr, XOI_LOG_ERROR, "document root %s: %s; its files answer 404",
                   root.c_str(), strerror(errno));
        root.clear();
        return;
    }
    root = real;
}

}  // namespace

// Meaningful only after loadModules(): with no module loaded, every parameter would be reported.
void
warnUnknownParams(const ServerConf &conf, hostcore::Host &host)
{
    warnUnknownParams(*conf.root, host);
}

// The host works on the nodes of conf.root itself, so `conf` must outlive the host's
// configuration.
bool
configureModules(const ServerConf &conf, hostcore::Host &host, std::string *err)
{
    if (!host.configure(conf.root.get(), err)) {
        *err = "configuration: " + *err;
        return false;
    }
    return true;
}

// Contexts hold copies of inherited roots, so each is resolved for itself, and a missing host root
// is logged again for a context that inherited it.
void
resolveRoots(ServerConf &conf, hostcore::Log &log)
{
    for (auto &l : conf.listeners) {
        for (auto &v : l.vhosts) {
            resolveRoot(v.root, log);
            for (auto &c : v.contexts) {
                resolveRoot(c.root, log);
            }
        }
    }
}

// Modules come first because both the warnings and the configuration need them. The warnings
// precede configuration, so they appear even when that fails. Roots are resolved after a failure
// too, which lets one run report those problems as well.
bool
prepareHost(ServerConf &conf, hostcore::Host &host, std::string *err)
{
    bool ok = loadModules(conf, host, err);
    if (ok) {
        warnUnknownParams(conf, host);
        ok = configureModules(conf, host, err);
    }
    resolveRoots(conf, host.log);
    return ok;
}

int
workerThreads(const ServerConf &conf)
{
    // hardware_concurrency() may return 0 when the count is unknown; one worker is the least.
    int n = conf.threads > 0 ? conf.threads : static_cast<int>(std::thread::hardware_concurrency());
    return n > 0 ? n : 1;
}

// Returns a reference into `l`, valid as long as its hosts are not changed. When two hosts share a
// name, the first in the file wins.
const VhostConf &
matchVhost(const ListenerConf &l, const char *hostHeader)
{
    // With a single host the header cannot change the answer and is not parsed.
    if (hostHeader != nullptr && l.vhosts.size() > 1) {
        // the host part: no port, no brackets of an IPv6 literal, any case
        std::string h(hostHeader);
        if (!h.empty() && h[0] == '[') {
            size_t e = h.find(']');
            // "[::1]:8080" has its bracket at 4, so three characters from 1 give "::1". Without a
            // closing bracket the name becomes empty.
            h = e == std::string::npos ? std::string() : h.substr(1, e - 1);
        } else {
            // "Example.org:8080" is cut to "Example.org"; without a colon find() returns npos and
            // the whole text stays.
            h = h.substr(0, h.find(':'));
        }
        h = lower(h);
        for (const auto &v : l.vhosts) {
            for (const auto &n : v.names) {
                if (n == h) {
                    return v;
                }
            }
        }
    }
    return l.vhosts[l.defaultVhost];
}

// Null when no context covers the path. The result points into `v`. The first match is the right
// one only because readVhost() sorted the contexts by falling length.
const ContextConf *
matchContext(const VhostConf &v, const std::string &path)
{
    for (const auto &c : v.contexts) {
        const std::string &p = c.path;
        // The root context needs its own case: for "/x" the segment test below would look at "x"
        // and find no slash. As the shortest path it comes last, so it takes what the others left.
        if (p == "/") {
            return &c;
        }
        // a whole-segment prefix: /app matches /app and /app/x, not /apple
        if (path.compare(0, p.size(), p) == 0
            && (path.size() == p.size() || path[p.size()] == '/')) {
            return &c;
        }
    }
    return nullptr;
}

}  // namespace hosthttp
