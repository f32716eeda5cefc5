// Fuzz target: raw bytes on a connection to xoi-host's HTTP server, in
// process, with the module and a small real rule set behind it.  Every
// input is one connection: the bytes are written, the write side is shut,
// and the answer is read to the server's close.  The server must go on
// serving: every 200 inputs, and after any input the server took long
// over, a plain request must get its 200.
#include <arpa/inet.h>
#include <netinet/in.h>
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

hostcore::Host       *g_host = nullptr;
uint16_t         g_port = 0;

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
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        abort();
    }
    // Hundreds of connections a second leave tens of thousands in TIME_WAIT,
    // more than one source address has ports for: each connection comes
    // from the next address of 127.1.0.0/16.
    static unsigned next = 0;
    unsigned n = next++ % (256 * 254);
    struct sockaddr_in src;
    memset(&src, 0, sizeof(src));
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | ((n / 254) << 8) | (n % 254 + 1));
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&src), sizeof(src)) != 0) {
        perror("bind");
        abort();
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(g_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // libFuzzer's timer signal may interrupt any call here: an interrupted
    // connect goes on in the background, the others are simply repeated
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {
        int err = errno;
        if (err == EINTR) {
            struct pollfd p = { fd, POLLOUT, 0 };
            while (poll(&p, 1, 5000) < 0 && errno == EINTR) {
            }
            socklen_t len = sizeof(err);
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
        if (err != 0) {
            fprintf(stderr, "connect: %s\n", strerror(err));
            abort();   // the server no longer accepts
        }
    }
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;   // the server may close before it has read everything
        }
        off += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);

    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool closed = false;
    char buf[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            break;
        }
        struct pollfd p = { fd, POLLIN, 0 };
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) {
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
    if (!host.load(conf.modules[0].path, conf.modules[0].name, &err)
        || !host.configure(conf.root.get(), &err)) {
        fprintf(stderr, "%s\n", err.c_str());
        abort();
    }
    // never stopped: the process ends with the fuzzer
    static auto *server = new hosthttp::Server(host, conf);
    if (!server->listen(&err) || !server->start(1, &err)) {
        fprintf(stderr, "%s\n", err.c_str());
        abort();
    }
    std::string addr = server->boundAddress(0);
    g_port = static_cast<uint16_t>(atoi(addr.substr(addr.rfind(':') + 1).c_str()));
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
