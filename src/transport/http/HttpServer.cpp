#include "transport/http/HttpServer.h"

#include "platform/FileIo.h"
#include "platform/SystemCalls.h"
#include "transport/http/HttpConnection.h"

#include <algorithm>
#include <stdexcept>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace nookbox::http {

namespace {
using namespace std::chrono;
// Connections that arrive in a burst (a client that opens hundreds at once, or hundreds of slow
// ones cut at their deadline together and opened anew) wait here for accept: beyond the backlog
// the kernel drops a newcomer's first packet, and the newcomer tries again only a second later.
// The system's own bound (somaxconn) may be lower.
constexpr int kListenBacklog = 1024;
constexpr int kAcceptBatch = 64;
// After this many connections at once (each with its buffers) have all closed, the allocator
// is asked to hand their memory back, a moment later, when they have been deleted.
constexpr int kTrimAfterConnections = 16;
constexpr std::chrono::milliseconds kTrimDelay{200};
}  // namespace

HttpServer::HttpServer(ServerOptions options, HeadPolicy policy, Handler handler, QObject *parent)
    : QObject(parent)
    , _options(std::move(options))
    , _spool{_options.executor, std::make_shared<spool::PiecePool>()}
    , _policy(std::move(policy))
    , _handler(std::move(handler))
{
    if (!_spool.executor)
        throw std::invalid_argument("the HTTP server needs an executor for its request bodies");
    // Out of descriptors or memory: the waiting connection stays in the backlog; try again later.
    _acceptRetry.setSingleShot(true);
    _acceptRetry.setInterval(1000);
    connect(&_acceptRetry, &QTimer::timeout, this, [this] {
        if (_acceptNotifier)
            _acceptNotifier->setEnabled(true);
    });
    // One timer checks every connection's deadline: nothing is re-armed per request.
    const auto shortest = std::min({_options.headerTimeout, _options.idleTimeout, _options.drainTimeout, _options.slowBodyWindow});
    _sweepTimer.setInterval(std::clamp<milliseconds>(shortest / 4, milliseconds(5), milliseconds(1000)));
    connect(&_sweepTimer, &QTimer::timeout, this, &HttpServer::_sweep);
}

HttpServer::~HttpServer()
{
    close();
}

bool HttpServer::listen(const QHostAddress &address, quint16 port)
{
    if (_listenFd >= 0) {
        _error = QStringLiteral("already listening");
        return false;
    }
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    bool dualStack = false;
    switch (address.protocol()) {
    case QAbstractSocket::IPv4Protocol: {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
        break;
    }
    case QAbstractSocket::IPv6Protocol:
    case QAbstractSocket::AnyIPProtocol: {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR a = address.protocol() == QAbstractSocket::AnyIPProtocol ? Q_IPV6ADDR{} : address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &a, sizeof a);
        in6->sin6_scope_id = address.scopeId().toUInt();
        length = sizeof(sockaddr_in6);
        family = AF_INET6;
        dualStack = address.protocol() == QAbstractSocket::AnyIPProtocol;
        break;
    }
    default:
        _error = QStringLiteral("unsupported address");
        return false;
    }
    const int fd = sys::openStreamSocket(family);
    if (fd < 0) {
        _errno = errno;
        _error = QString::fromStdString(fileio::errnoText(_errno));
        return false;
    }
    const int one = 1;
    const int zero = 0;
    // As QTcpServer does on Unix: a restart may bind while old connections linger in TIME_WAIT.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (dualStack)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 || ::listen(fd, kListenBacklog) != 0) {
        _errno = errno;
        _error = QString::fromStdString(fileio::errnoText(_errno));
        ::close(fd);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLength);
    _port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&bound)->sin_port
                                    : reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);
    _listenFd = fd;
    _acceptNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    connect(_acceptNotifier, &QSocketNotifier::activated, this, &HttpServer::_acceptPending);
    _error.clear();
    _errno = 0;
    return true;
}

QString HttpServer::errorString() const
{
    return _error;
}

bool HttpServer::isListening() const
{
    return _listenFd >= 0;
}

quint16 HttpServer::serverPort() const
{
    return _listenFd >= 0 ? _port : 0;
}

void HttpServer::close()
{
    _acceptRetry.stop();
    delete _acceptNotifier;
    _acceptNotifier = nullptr;
    if (_listenFd >= 0) {
        ::close(_listenFd);
        _listenFd = -1;
    }
    const std::vector<HttpConnection *> open(_connections.begin(), _connections.end());
    for (HttpConnection *c : open)
        c->drop();
    _sweepTimer.stop();
}

void HttpServer::_acceptPending()
{
    // A bounded batch per wake-up, so that a flood of connections cannot starve the event loop;
    // the notifier fires again while more are waiting.
    for (int i = 0; i < kAcceptBatch && _listenFd >= 0; ++i) {
        const int fd = sys::acceptConnection(_listenFd);
        if (fd >= 0) {
            _accept(fd);
            continue;
        }
        switch (errno) {
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
            return;
        // The client gave up before it was accepted, or a network error it will see itself.
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
#ifdef ENONET
        case ENONET:
#endif
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EOPNOTSUPP:
            continue;
        default:
            _logEvent(Event::acceptError, "cannot accept a connection: " + fileio::errnoText(errno));
            _acceptNotifier->setEnabled(false);
            _acceptRetry.start();
            return;
        }
    }
}

int HttpServer::openLocalConnection(const std::string &source)
{
    if (_listenFd < 0) {
        errno = ENOTCONN;
        return -1;
    }
    if (source.empty()) {
        errno = EINVAL;
        return -1;
    }
    int fds[2];
    if (sys::openSocketPair(fds) != 0)
        return -1;
    _accept(fds[0], source);
    return fds[1];
}

void HttpServer::_accept(int descriptor, const std::string &source)
{
    auto *connection = new HttpConnection(*this, this);
    if (!connection->open(descriptor, source)) {
        delete connection;
        return;
    }
    if (connection->isLocal()) {
        if (_localConnections >= _options.maxLocalConnections) {
            delete connection;  // closes the socket
            return;
        }
        ++_localConnections;
    } else {
        const std::string &address = connection->peerAddress();
        if (_perAddress[address] >= _options.maxConnectionsPerAddress
            || (int(_connections.size()) - _localConnections >= _options.maxConnections && !_makeRoom())) {
            if (const auto it = _perAddress.find(address); it != _perAddress.end() && it->second <= 0)
                _perAddress.erase(it);
            delete connection;
            return;
        }
        ++_perAddress[address];
    }
    _connections.insert(connection);
    _connectionsPeak = std::max(_connectionsPeak, int(_connections.size()));
    if (!_sweepTimer.isActive())
        _sweepTimer.start();
}

bool HttpServer::_makeRoom()
{
    // A request that has taken too long for a full server goes first (a client that trickles
    // its head, or a body nobody vouches for yet, holds a slot for its whole time-out
    // otherwise), the one begun longest ago; then the connection idle longest; when every one
    // is busy, the newcomer goes. A body behind its floor is judged soon: whoever opens slow
    // bodies anew as fast as they are taken (or cut at their deadline) would otherwise keep
    // every one too young to go. Connections made inside the process are never taken: they do
    // not count against the cap.
    const std::int64_t now = steadyMs();
    const std::int64_t headGrace = _options.headerTimeoutAtCap.count();
    const std::int64_t bodyGrace = _options.bodyBehindAtCap.count();
    HttpConnection *slowest = nullptr;
    HttpConnection *idlest = nullptr;
    for (HttpConnection *c : _connections) {
        if (c->isLocal())
            continue;
        if (c->isSlow(now, headGrace, bodyGrace) && (!slowest || c->headSince() < slowest->headSince()))
            slowest = c;
        if (c->isIdle() && (!idlest || c->idleSince() < idlest->idleSince()))
            idlest = c;
    }
    HttpConnection *leaving = slowest ? slowest : idlest;
    if (!leaving)
        return false;
    leaving->drop();
    return true;
}

BodyDecision HttpServer::decideBody(HttpRequest &head)
{
    return _policy(head);
}

void HttpServer::handle(const std::shared_ptr<Exchange> &exchange)
{
    _handler(exchange);
}

void HttpServer::internalError(const std::string &text)
{
    _logEvent(Event::internalError, text);
}

void HttpServer::storageFull(const std::string &text)
{
    _logEvent(Event::storageFull, text);
}

void HttpServer::connectionClosed(HttpConnection &connection)
{
    if (_connections.erase(&connection) > 0) {
        if (connection.isLocal()) {
            --_localConnections;
        } else if (const auto it = _perAddress.find(connection.peerAddress()); it != _perAddress.end() && --it->second <= 0) {
            _perAddress.erase(it);
        }
    }
    if (_connections.empty()) {
        _sweepTimer.stop();
        if (_connectionsPeak >= kTrimAfterConnections) {
            _connectionsPeak = 0;
            QTimer::singleShot(kTrimDelay, this, [] { sys::releaseFreeMemory(); });
        }
    }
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
