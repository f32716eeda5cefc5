// xoi-host's HTTP side: listening sockets shared by N worker threads, each
// with its own libevent loop, and the road of one request through the
// module's hook points.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "core.h"

namespace hosthttp {

class Server {
public:
    // `conf` and `host` must outlive the server; both are only read once
    // the workers run.
    Server(hostcore::Host &host, const ServerConf &conf);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds every listener; the address shown for each (real port) is in
    // boundAddress().
    bool listen(std::string *err);
    const std::string &boundAddress(size_t listener) const;

    bool start(int threads, std::string *err);
    // Stops accepting, lets the responses being written finish (bounded),
    // closes every connection and joins the workers.
    void stop();

    struct Listener;
    struct Worker;

private:
    hostcore::Host                              &host_;
    const ServerConf                       &conf_;
    std::vector<std::unique_ptr<Listener>>  listeners_;
    std::vector<std::unique_ptr<Worker>>    workers_;
};

}  // namespace hosthttp
