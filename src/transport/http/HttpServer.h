#pragma once
// The node's own HTTP/1.1 server on Qt sockets with http-parser: streamed, limited request
// bodies (spooled to disk above a small size, hashed as they arrive), a decision on every request
// at headers-complete time (read, discard, or answer at once), file downloads with back-pressure,
// keep-alive with pipelining, time-outs and a cap on open connections. With ServerOptions::tls,
// TLS 1.3 on the same port: each connection from the network picks plain HTTP or TLS by its first
// byte, and is the same server behind it.

#include "transport/http/ConnectionOwner.h"
#include "transport/http/HttpExchange.h"
#include "transport/http/HttpRequest.h"
#include "transport/http/ServerOptions.h"
#include "transport/http/SpoolPipeline.h"

#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace nookbox::http {

class HttpConnection;

class HttpServer : public QObject, private ConnectionOwner {
    Q_OBJECT
public:
    // Runs at headers-complete time on every request; may set request.decision for the handler.
    using HeadPolicy = std::function<BodyDecision(HttpRequest &head)>;
    // Runs once the body is in (or skipped). The handler must eventually answer through the
    // exchange; it may keep the shared_ptr and answer later.
    using Handler = std::function<void(const std::shared_ptr<Exchange> &exchange)>;
    enum class Event {
        acceptError,    // the listening socket failed to accept a connection (retried after a second)
        internalError,  // a handler threw, or the body could not be spooled
        storageFull,    // a body could not be spooled: its file system is full
    };
    using EventLog = std::function<void(Event event, const std::string &text)>;

    HttpServer(ServerOptions options, HeadPolicy policy, Handler handler, QObject *parent = nullptr);
    ~HttpServer() override;

    void setEventLog(EventLog log) { _log = std::move(log); }
    const ServerOptions &options() const override { return _options; }
    const spool::Resources &spoolResources() const override { return _spool; }

    // False on failure; errorString() tells why.
    bool listen(const QHostAddress &address, quint16 port);
    QString errorString() const;
    // The errno of the last failed listen (0 when it did not fail in a system call).
    int errorCode() const { return _errno; }
    bool isListening() const;
    quint16 serverPort() const;
    // Stops listening and drops every open connection (removing their partial spool files).
    void close();
    // Open connections, those made inside the process included.
    int connectionCount() const { return int(_connections.size()); }
    // A connection made inside the process: one end of a connected pair of local sockets is
    // served as a client whose address is source (not empty) would be, with the same limits
    // and time-outs, but its slot comes from ServerOptions::maxLocalConnections; the other end
    // is returned, non-blocking, for the caller to speak HTTP on and close. -1 (errno) when the
    // server is not listening or no pair can be made. A connection over that budget is closed
    // at once, as an accepted one over its budget would be.
    int openLocalConnection(const std::string &source);

private:
    // ---- ConnectionOwner: what the connections ask of the server ----
    BodyDecision decideBody(HttpRequest &head) override;
    void handle(const std::shared_ptr<Exchange> &exchange) override;
    void internalError(const std::string &text) override;
    void storageFull(const std::string &text) override;
    void connectionClosed(HttpConnection &connection) override;
    void unsentChanged(std::int64_t delta) override { _unsentTotal += delta; }
    std::int64_t unsentTotal() const override { return _unsentTotal; }

    void _acceptPending();
    void _accept(int descriptor, const std::string &source = {});
    // At the cap: makes room for a newcomer, false when no connection may leave for it.
    bool _makeRoom();
    void _sweep();
    void _logEvent(Event event, const std::string &text);

    ServerOptions _options;
    spool::Resources _spool;
    HeadPolicy _policy;
    Handler _handler;
    EventLog _log;
    // The listening socket is our own, not a QTcpServer: after one accept error, QTcpServer's
    // engine (Qt 6.4) reports that error again at the end of every later accept batch and pauses.
    int _listenFd = -1;
    quint16 _port = 0;
    QString _error;
    int _errno = 0;
    QSocketNotifier *_acceptNotifier = nullptr;
    QTimer _acceptRetry;
    QTimer _sweepTimer;
    std::unordered_set<HttpConnection *> _connections;
    std::unordered_map<std::string, int> _perAddress;  // of the connections from the network
    int _localConnections = 0;
    std::int64_t _unsentTotal = 0;
    // The most connections open at once since their memory was last handed back.
    int _connectionsPeak = 0;
};

}  // namespace nookbox::http
