// xoi-host's request handlers: a static file below a root, and an echo of
// the request as the handler saw it after the request points ran.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "config.h"
#include "core.h"

namespace hosthttp {

// What a handler or a stop produces: held back until the response points ran.
// A static file stays an open descriptor until the response header point
// has decided whether a module will read its body; one that no module reads
// stays open until it is written.
struct Response {
    std::string body;
    int         file = -1;
    off_t       fileSize = 0;
    bool        fromFile = false;   // the body is the file's, written from it
    Response() = default;
    Response(const Response &) = delete;
    Response &operator=(const Response &) = delete;
    ~Response() { closeFile(); }
    void closeFile() {
        if (file >= 0) {
            close(file);
            file = -1;
        }
    }
};

// A page of text for `code` that replaces whatever the response held.
void errorPage(hostcore::Session &s, std::string &body, int code);

// Opens the file for `path` below `root` and sets the response's status and
// headers, its real Content-Length among them; the body is left to
// fileBody, after the response header point.
void staticFile(hostcore::Session &s, Response &resp, const std::string &root,
                const std::string &path, bool getOrHead);

// The static file's body: read into memory when a module will read it
// (`inspected`), left in the file otherwise.
void fileBody(hostcore::Session &s, Response &resp, bool inspected);

// The request line, the headers and the body as the handler saw them.
void echo(hostcore::Session &s, const std::string &target, std::string &body,
          const VhostConf &v, const ContextConf *c);

}  // namespace hosthttp
