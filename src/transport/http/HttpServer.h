#pragma once
// The node's own HTTP/1.1 server on Qt sockets with http-parser: streamed, limited request
// bodies (spooled to disk above a small size, hashed as they arrive), a decision on every request
// at headers-complete time (read, discard, or answer at once), file downloads with back-pressure,
// keep-alive with pipelining, time-outs and a cap on open connections.

#include "models/Models.h"
#include "transport/http/HttpExchange.h"
#include "transport/http/HttpRequest.h"

#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <memory>
#include <string>
#include <unordered_set>

namespace nookbox::http {

class HttpConnection;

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

    static BodyDecision read(std::int64_t limit) { return {Kind::read, limit, {}}; }
    static BodyDecision discard() { return {Kind::discard, 0, {}}; }
    static BodyDecision hashOnly(std::int64_t limit) { return {Kind::hashOnly, limit, {}}; }
    static BodyDecision respond(Response r) { return {Kind::respond, 0, std::move(r)}; }
};

struct ServerOptions {
    // Where bodies above memoryBodyLimit are spooled; must exist.
    QString spoolFolder;
    std::int64_t memoryBodyLimit = kSmallBodyLimit;
    // From a connection's first byte (or its accept) until the request head is complete.
    std::chrono::milliseconds headerTimeout{30000};
    // Between keep-alive requests, and without progress while a body arrives or a file streams.
    std::chrono::milliseconds idleTimeout{60000};
    // How long a closing connection is drained once its last response is out (see HttpConnection).
    std::chrono::milliseconds drainTimeout{2000};
    // Open connections at most. When all are taken, the one idle longest (a keep-alive
    // connection between requests) is closed for a new one; with none idle, the new one is.
    int maxConnections = 1024;
    // Open connections from one address at most, so that one client cannot take every slot.
    // Loopback has a budget of its own: the relay agent forwards every device's requests from
    // there.
    int maxConnectionsPerAddress = 128;
    int maxLoopbackConnections = 512;
    // Bounds what Qt reads ahead per connection: back-pressure for uploads.
    qint64 readBufferSize = 256 * 1024;
    // The layer's own answers: a body over its limit, and a failure of the layer or a handler.
    Response payloadTooLarge{413, "text/plain; charset=utf-8", "payload too large"};
    Response internalError{500, "text/plain; charset=utf-8", "internal server error"};
};

class HttpServer : public QObject {
    Q_OBJECT
public:
    // Runs at headers-complete time on every request; may set request.tag for the handler.
    using HeadPolicy = std::function<BodyDecision(HttpRequest &head)>;
    // Runs once the body is in (or skipped). The handler must eventually answer through the
    // exchange; it may keep the shared_ptr and answer later.
    using Handler = std::function<void(const std::shared_ptr<Exchange> &exchange)>;
    enum class Event {
        acceptError,    // the listening socket failed to accept a connection (retried after a second)
        internalError,  // a handler threw, or the body could not be spooled
    };
    using EventLog = std::function<void(Event event, const std::string &text)>;

    HttpServer(ServerOptions options, HeadPolicy policy, Handler handler, QObject *parent = nullptr);
    ~HttpServer() override;

    void setEventLog(EventLog log) { _log = std::move(log); }
    const ServerOptions &options() const { return _options; }

    // False on failure; errorString() tells why.
    bool listen(const QHostAddress &address, quint16 port);
    QString errorString() const;
    bool isListening() const;
    quint16 serverPort() const;
    // Stops listening and drops every open connection (removing their partial spool files).
    void close();
    int connectionCount() const { return int(_connections.size()); }

private:
    friend class HttpConnection;

    void _acceptPending();
    void _accept(int descriptor);
    void _remove(HttpConnection *connection);
    void _sweep();
    void _logEvent(Event event, const std::string &text);

    ServerOptions _options;
    HeadPolicy _policy;
    Handler _handler;
    EventLog _log;
    // The listening socket is our own, not a QTcpServer: after one accept error, QTcpServer's
    // engine (Qt 6.4) reports that error again at the end of every later accept batch and pauses.
    int _listenFd = -1;
    quint16 _port = 0;
    QString _error;
    QSocketNotifier *_acceptNotifier = nullptr;
    QTimer _acceptRetry;
    QTimer _sweepTimer;
    std::unordered_set<HttpConnection *> _connections;
    std::unordered_map<std::string, int> _perAddress;
};

}  // namespace nookbox::http
