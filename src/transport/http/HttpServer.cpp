#include "transport/http/HttpServer.h"

#include "transport/http/HttpConnection.h"

#include <QTcpServer>

#include <algorithm>
#include <unistd.h>
#include <vector>

namespace nookbox::http {

namespace {
using namespace std::chrono;
std::int64_t steadyMs()
{
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

// Hands accepted sockets straight to the server, bypassing QTcpServer's pending queue.
class HttpServer::Listener : public QTcpServer {
public:
    explicit Listener(HttpServer &owner)
        : QTcpServer(&owner)
        , _owner(owner)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override { _owner._accept(descriptor); }

private:
    HttpServer &_owner;
};

HttpServer::HttpServer(ServerOptions options, HeadPolicy policy, Handler handler, QObject *parent)
    : QObject(parent)
    , _options(std::move(options))
    , _policy(std::move(policy))
    , _handler(std::move(handler))
{
    _listener = new Listener(*this);
    connect(_listener, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        _logEvent(Event::acceptError, _listener->errorString().toStdString());
        // QTcpServer stops accepting after such an error (for instance out of descriptors);
        // try again shortly so that the server keeps serving.
        QTimer::singleShot(1000, _listener, [l = _listener] { l->resumeAccepting(); });
    });
    // One timer checks every connection's deadline: nothing is re-armed per request.
    const auto shortest = std::min({_options.headerTimeout, _options.idleTimeout, _options.drainTimeout});
    _sweepTimer.setInterval(std::clamp<milliseconds>(shortest / 4, milliseconds(5), milliseconds(1000)));
    connect(&_sweepTimer, &QTimer::timeout, this, &HttpServer::_sweep);
}

HttpServer::~HttpServer()
{
    close();
}

bool HttpServer::listen(const QHostAddress &address, quint16 port)
{
    return _listener->listen(address, port);
}

QString HttpServer::errorString() const
{
    return _listener->errorString();
}

bool HttpServer::isListening() const
{
    return _listener->isListening();
}

quint16 HttpServer::serverPort() const
{
    return _listener->serverPort();
}

void HttpServer::close()
{
    _listener->close();
    const std::vector<HttpConnection *> open(_connections.begin(), _connections.end());
    for (HttpConnection *c : open)
        c->drop();
    _sweepTimer.stop();
}

void HttpServer::_accept(qintptr descriptor)
{
    if (int(_connections.size()) >= _options.maxConnections) {
        ::close(int(descriptor));
        return;
    }
    auto *connection = new HttpConnection(*this);
    if (!connection->open(descriptor)) {
        delete connection;
        return;
    }
    _connections.insert(connection);
    if (!_sweepTimer.isActive())
        _sweepTimer.start();
}

void HttpServer::_remove(HttpConnection *connection)
{
    _connections.erase(connection);
    if (_connections.empty())
        _sweepTimer.stop();
}

void HttpServer::_sweep()
{
    const std::int64_t now = steadyMs();
    std::vector<HttpConnection *> expired;
    for (HttpConnection *c : _connections) {
        if (c->deadline() != 0 && now >= c->deadline())
            expired.push_back(c);
    }
    for (HttpConnection *c : expired)
        c->expire();
}

void HttpServer::_logEvent(Event event, const std::string &text)
{
    if (_log)
        _log(event, text);
}

}  // namespace nookbox::http
