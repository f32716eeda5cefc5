// xoi-host's request handlers: a static file below a root, and an echo of
// the request as the handler saw it after the request points ran.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include <event2/buffer.h>

#include "config.h"
#include "core.h"

struct evhttp_request;

namespace hosthttp {

// What a handler or a stop produces: held back until the response points ran.
// A static file stays an open descriptor until the response header point
// has decided whether a module will read its body.
struct Response {
    struct evbuffer *body;
    int              file = -1;
    off_t            fileSize = 0;
    bool             fromFile = false;   // body holds a file segment: never peeked at
    explicit Response() : body(evbuffer_new()) {}
    ~Response() {
        closeFile();
        evbuffer_free(body);
    }
    void closeFile() {
        if (file >= 0) {
            close(file);
            file = -1;
        }
    }
};

// A page of text for `code` that replaces whatever the response held.
void errorPage(hostcore::Session &s, struct evbuffer *body, int code);

// Opens the file for `path` below `root` and sets the response's status and
// headers, its real Content-Length among them; the body is left to
// fileBody, after the response header point.
void staticFile(hostcore::Session &s, Response &resp, const std::string &root,
                const std::string &path, bool getOrHead);

// The static file's body: read into memory when a module will read it
// (`inspected`), sent from the file otherwise.
void fileBody(hostcore::Session &s, Response &resp, bool inspected);

// The request line, the headers and the body as the handler saw them.
void echo(hostcore::Session &s, struct evhttp_request *req, struct evbuffer *body,
          const VhostConf &v, const ContextConf *c);

}  // namespace hosthttp
