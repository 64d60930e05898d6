#pragma once
// What a connection needs from the server that accepted it: the options, the head policy, the
// handler, the event log, and word of its end. HttpServer implements it for its connections.

#include "transport/http/ServerOptions.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace nookbox::http {

namespace spool {
struct Resources;
}

// Milliseconds on the monotonic clock: the time base of connection idle times and deadlines.
inline std::int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

class Exchange;
class HttpConnection;
class HttpRequest;

class ConnectionOwner {
public:
    virtual const ServerOptions &options() const = 0;
    // What the connections' spool files share.
    virtual const spool::Resources &spoolResources() const = 0;
    // The head policy: what to do with this request's body. May throw.
    virtual BodyDecision decideBody(HttpRequest &head) = 0;
    // Hands a complete request to the handler. May throw.
    virtual void handle(const std::shared_ptr<Exchange> &exchange) = 0;
    // The layer or a handler failed on a request; the text is for the event log.
    virtual void internalError(const std::string &text) = 0;
    // A request failed for lack of space on the spool's file system; the text is for the event log.
    virtual void storageFull(const std::string &text) = 0;
    // Answer bytes the connections hold unsent: a connection reports each change of its own.
    virtual void unsentChanged(std::int64_t delta) = 0;
    virtual std::int64_t unsentTotal() const = 0;
    // The connection is closed and about to go away.
    virtual void connectionClosed(HttpConnection &connection) = 0;

protected:
    ~ConnectionOwner() = default;
};

}  // namespace nookbox::http
