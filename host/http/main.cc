// xoi-host: the HTTP stand-in host.  Reads one YAML configuration, loads
// the modules it names, builds their configuration records, serves HTTP on
// N worker threads through the modules' hook points, and on SIGINT or
// SIGTERM finishes what it is writing, releases everything and exits 0.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "config.h"
#include "core.h"
#include "server.h"

namespace {

const char kUsage[] =
    "usage: xoi-host --config FILE [--listen HOST:PORT] [--log FILE] [--log-level LEVEL]\n"
    "                [--help]\n"
    "\n"
    "Serves HTTP through the modules named in FILE (YAML) until SIGINT or SIGTERM.\n"
    "\n"
    "  --config FILE       the configuration file (required)\n"
    "  --listen HOST:PORT  replaces the address of the first listener; port 0 picks\n"
    "                      a free port\n"
    "  --log FILE          writes the log (the modules' lines included) to FILE\n"
    "                      instead of the configuration's log_file or stderr\n"
    "  --log-level LEVEL   error, warn, info or debug (default: the configuration's\n"
    "                      log_level, else info)\n"
    "  --help              prints this text\n"
    "\n"
    "Once it listens, it prints one line 'listening on HOST:PORT' with the real\n"
    "port of the first listener on standard output.  Relative paths in FILE are\n"
    "taken from the current directory.  Exit status: 0 after a signal, 1 when it\n"
    "cannot start, 2 for a usage or configuration error.\n";

struct Options {
    std::string config, listen, logFile, logLevel;
    bool        help = false;
};

bool
parseOptions(int argc, char **argv, Options *o, std::string *err)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        std::string *slot = a == "--config"    ? &o->config
                            : a == "--listen"    ? &o->listen
                            : a == "--log"       ? &o->logFile
                            : a == "--log-level" ? &o->logLevel
                                                 : nullptr;
        if (a == "--help" || a == "-h") {
            o->help = true;
        } else if (slot != nullptr) {
            if (i + 1 >= argc) {
                *err = a + " needs a value";
                return false;
            }
            *slot = argv[++i];
        } else {
            *err = "unknown argument '" + a + "'";
            return false;
        }
    }
    if (!o->help && o->config.empty()) {
        *err = "--config FILE is required";
        return false;
    }
    return true;
}

// Document roots as absolute paths without links, so that a file's real
// path can be checked against them.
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

// Parameters that no loaded module knows are kept (the core hands each
// module only its own keys), but almost always a typing error.
void
warnUnknownKeys(const hostcore::ConfigNode &n, hostcore::Host &host)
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
        warnUnknownKeys(*c, host);
    }
}

void
onStopSignal(int)
{
}

}  // namespace

int
main(int argc, char **argv)
{
    Options     opt;
    std::string err;

    if (!parseOptions(argc, argv, &opt, &err)) {
        fprintf(stderr, "xoi-host: %s\n%s", err.c_str(), kUsage);
        return 2;
    }
    if (opt.help) {
        fputs(kUsage, stdout);
        return 0;
    }

    hosthttp::ServerConf conf;
    if (!hosthttp::loadConfig(opt.config, conf, &err)) {
        fprintf(stderr, "xoi-host: %s\n", err.c_str());
        return 2;
    }
    if (!opt.listen.empty()) {
        std::string h;
        uint16_t    p;
        if (!hosthttp::splitAddress(opt.listen, &h, &p)) {
            fprintf(stderr, "xoi-host: --listen %s is not HOST:PORT\n", opt.listen.c_str());
            return 2;
        }
        conf.listeners[0].address = opt.listen;
        conf.listeners[0].node->name = opt.listen;
    }
    if (!opt.logFile.empty()) {
        conf.logFile = opt.logFile;
    }
    if (!opt.logLevel.empty()) {
        if (hostcore::levelFromName(opt.logLevel) < 0) {
            fprintf(stderr, "xoi-host: --log-level is error, warn, info or debug, not '%s'\n",
                    opt.logLevel.c_str());
            return 2;
        }
        conf.logLevel = opt.logLevel;
    }

    FILE *logf = stderr;
    if (!conf.logFile.empty()) {
        logf = fopen(conf.logFile.c_str(), "ae");
        if (logf == nullptr) {
            fprintf(stderr, "xoi-host: cannot open log file %s: %s\n", conf.logFile.c_str(),
                    strerror(errno));
            return 1;
        }
    }

    int rc = 0;
    {
        hostcore::Host host;
        host.log.record(false);
        host.log.sink(logf, hostcore::levelFromName(conf.logLevel));
        host.bindThread();

        // a module refused or a listener that cannot bind: nothing serves
        auto die = [&](const std::string &why) {
            host.log.writef(nullptr, XOI_LOG_ERROR, "%s", why.c_str());
            if (logf != stderr) {
                fprintf(stderr, "xoi-host: %s\n", why.c_str());
            }
            return 1;
        };

        for (const auto &m : conf.modules) {
            if (!host.load(m.path, m.name, &err)) {
                rc = die(err);
                break;
            }
            host.log.writef(nullptr, XOI_LOG_INFO, "loaded module %s from %s (%s)",
                            m.name.c_str(), m.path.c_str(),
                            host.modules().back()->rec->about != nullptr
                                ? host.modules().back()->rec->about
                                : "");
        }
        if (rc == 0) {
            warnUnknownKeys(*conf.root, host);
            if (!host.configure(conf.root.get(), &err)) {
                rc = die("configuration: " + err);
            }
        }
        for (auto &l : conf.listeners) {
            for (auto &v : l.vhosts) {
                resolveRoot(v.root, host.log);
                for (auto &c : v.contexts) {
                    resolveRoot(c.root, host.log);
                }
            }
        }

        // Only this thread takes the stop signals; workers inherit the mask.
        // A handler of their own, because a signal ignored (as a shell does
        // for background jobs) never reaches sigwait.
        signal(SIGINT, onStopSignal);
        signal(SIGTERM, onStopSignal);
        sigset_t stopSigs;
        sigemptyset(&stopSigs);
        sigaddset(&stopSigs, SIGINT);
        sigaddset(&stopSigs, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stopSigs, nullptr);
        signal(SIGPIPE, SIG_IGN);

        int threads = conf.threads > 0 ? conf.threads
                                       : static_cast<int>(std::thread::hardware_concurrency());
        if (threads <= 0) {
            threads = 1;
        }

        hosthttp::Server server(host, conf);
        if (rc == 0 && !server.listen(&err)) {
            rc = die(err);
        }
        if (rc == 0 && !server.start(threads, &err)) {
            rc = die(err);
        }
        if (rc == 0) {
            for (size_t i = 0; i < conf.listeners.size(); i++) {
                host.log.writef(nullptr, XOI_LOG_INFO, "listening on %s (%d threads)",
                                server.boundAddress(i).c_str(), threads);
            }
            printf("listening on %s\n", server.boundAddress(0).c_str());
            fflush(stdout);

            int sig = 0;
            while (sigwait(&stopSigs, &sig) != 0) {
            }
            host.log.writef(nullptr, XOI_LOG_INFO, "stopping on signal %d (%s)", sig,
                            strsignal(sig));
        }
        server.stop();
        host.unconfigure();
        if (rc == 0) {
            host.log.writef(nullptr, XOI_LOG_INFO, "stopped");
        }
    }
    if (logf != stderr) {
        fclose(logf);
    }
    return rc;
}
