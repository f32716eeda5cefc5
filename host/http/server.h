// xoi-host's HTTP side: Boost.Beast's parser over Boost.Asio, one
// io_context run by N worker threads, one acceptor per listener that all of
// them share, and each request handed to the host core's run of it as its
// parts are read and answered.
#pragma once

#include <memory>
#include <string>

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
    // boundAddress().  A port that another socket holds is an error.
    bool listen(std::string *err);
    const std::string &boundAddress(size_t listener) const;

    bool start(int threads, std::string *err);
    // Serves a connected stream socket, which it takes over, as a connection
    // of listener `listener`: the HTTP fuzz target's way to hand the server
    // bytes over a socket pair, without the network.
    bool adopt(int fd, size_t listener, std::string *err);
    // Stops accepting, lets the responses being written finish (bounded),
    // closes every connection and joins the workers.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace hosthttp
