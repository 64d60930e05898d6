#pragma once
// What an HttpServer is given and decides with: its options (limits, time-outs, the spool
// folder, its own answers), and the decision on a request's body that the head policy makes.

#include "models/Config.h"

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace nookbox {
class Executor;
namespace crypto {
class TlsServerContext;
}
}  // namespace nookbox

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
    // Bytes per second the body must bring (read, hashOnly, discard), for a body that nobody has
    // vouched for yet (its signature is checked at its end, or it has none): averaged over
    // ServerOptions::slowBodyWindow, a slower one is dropped with its connection; it must be in
    // within ServerOptions::bodyDeadlineGrace plus what its length takes at this rate; and at the
    // cap on connections one that has fallen behind it makes room like a slow head. 0: no floor.
    std::int64_t minRate = 0;

    static BodyDecision read(std::int64_t limit, std::int64_t minRate = 0) { return {Kind::read, limit, {}, minRate}; }
    static BodyDecision discard(std::int64_t minRate = 0) { return {Kind::discard, 0, {}, minRate}; }
    static BodyDecision hashOnly(std::int64_t limit, std::int64_t minRate = 0)
    {
        return {Kind::hashOnly, limit, {}, minRate};
    }
    static BodyDecision respond(Response r) { return {Kind::respond, 0, std::move(r), 0}; }
};

struct ServerOptions {
    // TLS beside plain HTTP on the same port (a connection's first byte tells which); null: plain
    // HTTP only. Connections made inside the process are always plain.
    std::shared_ptr<const crypto::TlsServerContext> tls;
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
    // A body with a floor must be in within this much more than its length takes at the floor
    // (its declared length; the limit for a chunked one), counted from the end of its head.
    std::chrono::milliseconds bodyDeadlineGrace{5000};
    // How long a closing connection is drained once its last response is out (see HttpConnection).
    std::chrono::milliseconds drainTimeout{2000};
    // Open connections at most. When all are taken, a new one takes the place of the slow one
    // whose request began longest ago: a head still arriving after headerTimeoutAtCap, or a body
    // behind its floor (BodyDecision::minRate) after bodyBehindAtCap; else of the one idle
    // longest (a keep-alive connection between requests); with neither, the new one is closed.
    // A body's pace tells at once how it stands, a head's does not: a head has neither length
    // nor floor, and a client may type it.
    int maxConnections = 1024;
    std::chrono::milliseconds headerTimeoutAtCap{5000};
    std::chrono::milliseconds bodyBehindAtCap{200};
    // Open connections from one address at most, so that one client cannot take every slot.
    int maxConnectionsPerAddress = 128;
    // Connections made inside the process (HttpServer::openLocalConnection) at most, all
    // together: a budget apart from the network's, neither counted against maxConnections nor
    // ever made to leave for a newcomer, so that clients on the network and those served inside
    // the process never take each other's slots.
    int maxLocalConnections = 32;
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
