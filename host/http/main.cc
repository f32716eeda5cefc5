// xoi-host: the HTTP stand-in host.  Reads one YAML configuration, loads
// the modules it names, builds their configuration records, serves HTTP on
// N worker threads through the modules' hook points, and on SIGINT or
// SIGTERM finishes what it is writing, releases everything and exits 0.
// SIGHUP is logged and ignored: there is no reload.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config.h"
#include "core.h"
#include "server.h"

namespace {

const char kUsage[] =
    "usage: xoi-host --config FILE [--listen HOST:PORT] [--log FILE] [--log-level LEVEL]\n"
    "                [--help]\n"
    "\n"
    "Serves HTTP through the modules named in FILE (YAML) until SIGINT or SIGTERM;\n"
    "SIGHUP is logged and ignored (there is no reload).\n"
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
    std::string          config;
    hosthttp::Overrides  overrides;
    bool                 help = false;
};

bool
parseOptions(int argc, char **argv, Options *o, std::string *err)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        std::string *slot = a == "--config"    ? &o->config
                            : a == "--listen"    ? &o->overrides.listen
                            : a == "--log"       ? &o->overrides.logFile
                            : a == "--log-level" ? &o->overrides.logLevel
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

void
onSignal(int)
{
}

// The signals that the main thread takes with sigwait: blocked here, before
// any worker starts, so that the workers inherit the mask and none of them
// takes one.  A handler of their own, because a signal ignored (as a shell
// does for background jobs, nohup for SIGHUP) never reaches sigwait.
sigset_t
takeSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : { SIGINT, SIGTERM, SIGHUP }) {
        signal(sig, onSignal);
        sigaddset(&set, sig);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return set;
}

// Until SIGINT or SIGTERM.  SIGHUP asks a server to read its configuration
// again, which this one cannot do: it says so and goes on serving, rather
// than end (the default) without a line.
int
waitForStop(const sigset_t &set, hostcore::Log &log)
{
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) {
            continue;
        }
        if (sig != SIGHUP) {
            return sig;
        }
        log.writef(nullptr, XOI_LOG_WARN,
                   "signal %d (%s) ignored: xoi-host does not reload its configuration", sig,
                   strsignal(sig));
    }
}

// Serves `conf` until a stop signal; the exit status.
int
serve(hosthttp::ServerConf &conf, FILE *logf)
{
    hostcore::Host host;
    host.log.record(false);
    host.log.sink(logf, hostcore::levelFromName(conf.logLevel));
    host.bindThread();

    // a module refused or a listener that cannot bind: nothing serves
    std::string err;
    int         rc = 0;
    auto die = [&](const std::string &why) {
        host.log.writef(nullptr, XOI_LOG_ERROR, "%s", why.c_str());
        if (logf != stderr) {
            fprintf(stderr, "xoi-host: %s\n", why.c_str());
        }
        return 1;
    };

    if (!hosthttp::prepareHost(conf, host, &err)) {
        rc = die(err);
    }
    sigset_t signals = takeSignals();
    int      threads = hosthttp::workerThreads(conf);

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
        int sig = waitForStop(signals, host.log);
        host.log.writef(nullptr, XOI_LOG_INFO, "stopping on signal %d (%s)", sig,
                        strsignal(sig));
    }
    server.stop();
    host.unconfigure();
    if (rc == 0) {
        host.log.writef(nullptr, XOI_LOG_INFO, "stopped");
    }
    return rc;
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
    if (!hosthttp::loadConfig(opt.config, conf, &err)
        || !hosthttp::applyOverrides(conf, opt.overrides, &err)) {
        fprintf(stderr, "xoi-host: %s\n", err.c_str());
        return 2;
    }
    FILE *logf = hosthttp::openLog(conf, &err);
    if (logf == nullptr) {
        fprintf(stderr, "xoi-host: %s\n", err.c_str());
        return 1;
    }
    int rc = serve(conf, logf);
    if (logf != stderr) {
        fclose(logf);
    }
    return rc;
}
