#pragma once
// What an HttpServer is given and decides with: its options (limits, time-outs, the spool
// folder, its own answers), and the decision on a request's body that the head policy makes.

#include "models/Config.h"

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace nookbox {
class Executor;
}

namespace nookbox::http {

struct Response {
    int status = 200;
    std::string contentType;
    std::string body;
};

// What to do with a request's body, decided from its head.
struct BodyDecision {
    enum class Kind {
        read,     // read it up to limit bytes (more answers payloadTooLarge), then hand over the request
        discard,  // skip it unread and unhashed, then hand over the request
        hashOnly, // read it up to limit bytes and hash it, keep nothing, then hand over the request
        respond,  // send response now, without reading the body, and close the connection
    };
    Kind kind = Kind::read;
    std::int64_t limit = kSmallBodyLimit;
    Response response;
    // read: bytes per second the body must bring, averaged over ServerOptions::slowBodyWindow;
    // a slower one is dropped with its connection. 0: no floor.
    std::int64_t minRate = 0;

    static BodyDecision read(std::int64_t limit, std::int64_t minRate = 0) { return {Kind::read, limit, {}, minRate}; }
    static BodyDecision discard() { return {Kind::discard, 0, {}, 0}; }
    static BodyDecision hashOnly(std::int64_t limit) { return {Kind::hashOnly, limit, {}, 0}; }
    static BodyDecision respond(Response r) { return {Kind::respond, 0, std::move(r), 0}; }
};

struct ServerOptions {
    // Where bodies above memoryBodyLimit are spooled; must exist.
    QString spoolFolder;
    // Where spooled bodies are written and hashed, off the event loop; must be set and outlive
    // the server and the requests it hands out.
    Executor *executor = nullptr;
    std::int64_t memoryBodyLimit = kSmallBodyLimit;
    // From a connection's first byte (or its accept) until the request head is complete.
    std::chrono::milliseconds headerTimeout{30000};
    // Between keep-alive requests, and without progress while a body arrives or a file streams.
    std::chrono::milliseconds idleTimeout{60000};
    // The window over which a body's rate is averaged against its floor (BodyDecision::minRate).
    std::chrono::milliseconds slowBodyWindow{30000};
    // How long a closing connection is drained once its last response is out (see HttpConnection).
    std::chrono::milliseconds drainTimeout{2000};
    // Open connections at most. When all are taken, a new one takes the place of the one that
    // has been sending its request head longest, once that is over headerTimeoutAtCap; else of
    // the one idle longest (a keep-alive connection between requests); with neither, the new
    // one is closed.
    int maxConnections = 1024;
    std::chrono::milliseconds headerTimeoutAtCap{5000};
    // Open connections from one address at most, so that one client cannot take every slot.
    // Loopback has a budget of its own: the relay agent forwards every device's requests from
    // there.
    int maxConnectionsPerAddress = 128;
    int maxLoopbackConnections = 512;
    // Bounds what Qt reads ahead per connection: back-pressure for uploads.
    qint64 readBufferSize = 256 * 1024;
    // Back-pressure for answers: a connection whose answers wait unsent beyond this reads no
    // further requests until they drain (a client that pipelines and never reads holds no
    // more than this); and while all connections together hold more than maxUnsentTotal, none
    // with answers still unsent reads further requests.
    qint64 maxUnsentPerConnection = 256 * 1024;
    qint64 maxUnsentTotal = 64 * 1024 * 1024;
    // The layer's own answers: a body over its limit, and a failure of the layer or a handler.
    Response payloadTooLarge{413, "text/plain; charset=utf-8", "payload too large"};
    Response internalError{500, "text/plain; charset=utf-8", "internal server error"};
    // A body that could not be spooled for lack of space.
    Response insufficientStorage{507, "text/plain; charset=utf-8", "insufficient storage"};
};

}  // namespace nookbox::http
