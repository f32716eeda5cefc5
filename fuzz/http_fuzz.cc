// Fuzz target: raw bytes on a connection to xoi-host's HTTP server, in
// process, with the module and a small real rule set behind it.  Every
// input is one connection, one end of a socket pair that the server takes
// over (no network, no ports): the bytes are written, the write side is
// shut, and the answer is read to the server's close.  The server must go
// on serving: every 200 inputs, and after any input the server took long
// over, a plain request must get its 200.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "core.h"
#include "server.h"

namespace {

hostcore::Host   *g_host = nullptr;
hosthttp::Server *g_server = nullptr;

const char kConfig[] = R"(
server:
  threads: 1
  log_level: error
  timeout: 2
  body_limit: 65536
  header_limit: 16384
  modules:
    - { path: "@MODULE@", name: quorvane }
  params:
    - modsecurity on
    - modsecurity_rules_file @DATA@/transaction.conf
listeners:
  - listen: 127.0.0.1:0
    vhosts:
      - name: localhost
        default: true
        root: @DATA@/www
        contexts:
          - path: /echo
            handler: echo
          - path: /bypass
            handler: echo
            env: { modsecurity: "off" }
          - path: /ctx
            handler: echo
            params:
              - modsecurity_rules SecRule ARGS "@contains ctx" "id:900,phase:2,deny,status:409"
          - path: /off
            handler: echo
            params:
              - modsecurity off
)";

std::string
replaced(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// One connection: send, shut the write side, read to the close.  The
// answer's bytes, or false when the server did not close in time.
bool
exchange(const uint8_t *data, size_t size, std::string *answer, int timeoutMs)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        perror("socketpair");
        abort();
    }
    std::string err;
    if (!g_server->adopt(sv[1], 0, &err)) {
        fprintf(stderr, "%s\n", err.c_str());
        abort();
    }
    int fd = sv[0];
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    // Sending and reading at once: the server reads the next request only
    // once its answer to the one before is written.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t off = 0;
    bool   shut = false;
    bool   closed = false;
    char   buf[16384];
    for (;;) {
        if (!shut && off >= size) {
            shutdown(fd, SHUT_WR);
            shut = true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            break;
        }
        struct pollfd p = { fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0 };
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        if (!shut && (p.revents & POLLOUT) != 0) {
            ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<size_t>(n);
            } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                off = size;     // the server closed before it read everything
            }
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            closed = true;
            break;
        }
        if (answer != nullptr && answer->size() < (1 << 20)) {
            answer->append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return closed;
}

void
checkServing()
{
    static const char probe[] = "GET /echo?a=1 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    std::string answer;
    bool closed = exchange(reinterpret_cast<const uint8_t *>(probe), sizeof(probe) - 1, &answer,
                           5000);
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0) {
        fprintf(stderr, "the server no longer serves (%s): '%s'\n",
                closed ? "closed" : "no answer in 5 s", answer.substr(0, 200).c_str());
        if (getenv("QV_FUZZ_GDB") != nullptr) {
            // where the server's threads are
            std::string cmd = "gdb -p " + std::to_string(getpid())
                              + " -batch -ex 'thread apply all bt' 1>&2";
            if (system(cmd.c_str()) != 0) {
                fprintf(stderr, "gdb failed\n");
            }
        }
        abort();
    }
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    static hosthttp::ServerConf conf;
    std::string err;
    std::string text = replaced(replaced(kConfig, "@MODULE@", QV_MODULE_PATH), "@DATA@",
                                QV_FUZZ_DATA);
    if (!hosthttp::parseConfig(text, "fuzz", conf, &err)) {
        fprintf(stderr, "%s\n", err.c_str());
        abort();
    }
    static hostcore::Host host;
    host.log.record(false);
    if (getenv("QV_FUZZ_TRACE") != nullptr) {
        host.log.sink(stderr, XOI_LOG_DEBUG);
    }
    host.bindThread();
    // the start-up of xoi-host, from the modules to the document roots
    if (!hosthttp::prepareHost(conf, host, &err)) {
        fprintf(stderr, "%s\n", err.c_str());
        abort();
    }
    // never stopped: the process ends with the fuzzer
    static auto *server = new hosthttp::Server(host, conf);
    if (!server->listen(&err) || !server->start(hosthttp::workerThreads(conf), &err)) {
        fprintf(stderr, "%s\n", err.c_str());
        abort();
    }
    g_server = server;
    g_host = &host;
    checkServing();
    return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static unsigned runs = 0;
    std::string answer;
    bool closed = exchange(data, size, &answer, 3000);
    if (getenv("QV_FUZZ_TRACE") != nullptr) {
        fprintf(stderr, "answer%s: %s\n", closed ? "" : " (not closed)",
                answer.substr(0, answer.find("\r\n")).c_str());
    }
    static const bool each = getenv("QV_FUZZ_PROBE_EACH") != nullptr;
    if (!closed || ++runs % 200 == 0 || each) {
        checkServing();
    }
    return 0;
}
