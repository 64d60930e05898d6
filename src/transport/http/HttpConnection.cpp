#include "transport/http/HttpConnection.h"

#include "platform/SystemCalls.h"

#include <QHostAddress>
#include <QPointer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nookbox::http {

namespace {

using namespace std::chrono;

// A closing connection whose peer keeps sending is cut off after this much.
constexpr std::int64_t kMaxDrainBytes = 8 * 1024 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Pipelined requests handled in one go before the connection lets the event loop turn.
constexpr int kRequestsPerTurn = 32;
// What Qt may read ahead of a spooled body: the block size of its buffers, which it keeps and
// reuses (a larger buffer it lets go once read).
constexpr qint64 kSpoolReadAhead = 16 * 1024;
// The first byte of every TLS connection: a handshake record.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

// The address of the socket's peer as text; an IPv4 client on a dual-stack socket is the IPv4
// address it is.
std::string peerAddressOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return {};
    const QHostAddress peer(reinterpret_cast<const sockaddr *>(&address));
    bool mapped = false;
    const quint32 v4 = peer.toIPv4Address(&mapped);
    return (mapped ? QHostAddress(v4) : peer).toString().toStdString();
}

}  // namespace

HttpConnection::HttpConnection(ConnectionOwner &owner, QObject *parent)
    : QObject(parent)
    , _owner(owner)
    , _options(owner.options())
    , _socket(new QTcpSocket(this))
    , _io(_socket)
    , _reader(*this, _options, owner.spoolResources())
    , _writer(*_socket)
    , _streamer(*_socket, [this] { _bytesWritten(); })
{
    _inCapacity = std::size_t(std::max<qint64>(_options.readBufferSize, 16 * 1024));
    _in.reset(new char[_inCapacity]);
    _inData = _in.get();
}

HttpConnection::~HttpConnection()
{
    // Destroyed with the server without having died first: still release the handler's exchange.
    if (_exchange && isAttachedTo(*_exchange, this))
        finish(*_exchange, false);
    if (_undecidedFd >= 0)
        ::close(_undecidedFd);
}

bool HttpConnection::open(qintptr descriptor, const std::string &source)
{
    const bool choose = source.empty() && _options.tls;
    if (!choose && !_usePlain(descriptor))
        return false;
    if (!source.empty()) {
        _peerAddress = source;
        _local = true;
    } else {
        _peerAddress = peerAddressOf(int(descriptor));
    }
    _reader.setPeerAddress(_peerAddress);
    _idleSince = steadyMs();
    _setDeadline(_options.headerTimeout);
    if (choose) {
        // Nothing is read before the first byte is there; it is only looked at, and stays for
        // whichever transport it picks.
        _undecidedFd = int(descriptor);
        _firstByte = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
        connect(_firstByte, &QSocketNotifier::activated, this, &HttpConnection::_pickTransport);
    }
    return true;
}

bool HttpConnection::_usePlain(qintptr descriptor)
{
    if (!_socket->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        return false;
    }
    _socket->setReadBufferSize(_options.readBufferSize);
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(_socket, &QTcpSocket::readyRead, this, &HttpConnection::_readyRead);
    connect(_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::_bytesWritten);
    connect(_socket, &QTcpSocket::disconnected, this, &HttpConnection::_die);
    connect(_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) { _abortNow(); });
    return true;
}

void HttpConnection::_pickTransport()
{
    unsigned char first = 0;
    const ssize_t n = ::recv(_undecidedFd, &first, 1, MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // One notifier per descriptor and kind: this one goes before the transport's own comes.
    _firstByte->setEnabled(false);
    _firstByte->deleteLater();
    _firstByte = nullptr;
    const int fd = std::exchange(_undecidedFd, -1);
    if (n == 1 && first == kTlsHandshakeRecord) {
        _useTls(fd);
        return;
    }
    // Anything else, the end of the stream or an error included, is the plain socket's to find.
    if (!_usePlain(fd))
        _die();
}

void HttpConnection::_useTls(int descriptor)
{
    try {
        _tls = new TlsChannel(*_options.tls, descriptor, this);
    } catch (const std::exception &e) {
        ::close(descriptor);
        _owner.internalError(e.what());
        _die();
        return;
    }
    // As for the plain socket: a small answer (or TLS's closing alert) goes out at once, not
    // after the client's delayed acknowledgement of the one before.
    const int one = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    _io = _tls;
    _writer.setDevice(*_tls);
    _streamer.setDevice(*_tls);
    _reader.setOverTls(true);
    // The handshake is the first request's head as far as time-outs and the cap go.
    _handshaking = true;
    _handshakeSince = _headSince = steadyMs();
    connect(_tls, &TlsChannel::established, this, [this] { _handshaking = false; });
    connect(_tls, &QIODevice::readyRead, this, &HttpConnection::_readyRead);
    connect(_tls, &QIODevice::bytesWritten, this, &HttpConnection::_bytesWritten);
    connect(_tls, &TlsChannel::peerClosed, this, &HttpConnection::_die);
    connect(_tls, &TlsChannel::failed, this, &HttpConnection::_abortNow);
    _tls->start();
}

void HttpConnection::drop()
{
    _abortNow();
}

std::int64_t HttpConnection::deadline() const
{
    std::int64_t due = _deadline;
    if (_state == State::body) {
        for (const std::int64_t at : {_rateCheckAt, _bodyDeadline})
            if (at != 0 && (due == 0 || at < due))
                due = at;
    }
    return due;
}

bool HttpConnection::isSlow(std::int64_t now, std::int64_t headGrace, std::int64_t bodyGrace) const
{
    if (isReadingHead())
        return now - _headSince >= headGrace;
    if (_state != State::body || _minRate == 0)
        return false;
    // Judged on the current rate window, once it is long enough to tell: a body that kept up
    // with its floor until the window began has been judged on that already.
    const std::int64_t elapsed = now - (_rateCheckAt - _options.slowBodyWindow.count());
    return elapsed >= bodyGrace && (_reader.bodyBytesSeen() - _windowStart) * 1000 < _minRate * elapsed;
}

void HttpConnection::expire()
{
    const std::int64_t now = steadyMs();
    if (_state == State::body && _bodyDeadline != 0 && now >= _bodyDeadline) {
        // A body nobody vouches for yet holds a slot, a buffer and perhaps a spool file: it gets
        // the time its length takes at its floor, and a little more, not as long as it likes.
        _abortNow();
        return;
    }
    if (_state == State::body && _rateCheckAt != 0 && now >= _rateCheckAt && (_deadline == 0 || now < _deadline)) {
        // A body that trickles in holds its spool slot and file for as long as it likes unless
        // it has to keep up a rate.
        const std::int64_t window = _options.slowBodyWindow.count();
        if ((_reader.bodyBytesSeen() - _windowStart) * 1000 < _minRate * window) {
            _abortNow();
            return;
        }
        _windowStart = _reader.bodyBytesSeen();
        _rateCheckAt = now + window;
        return;
    }
    _abortNow();
}

void HttpConnection::_setDeadline(std::chrono::milliseconds fromNow)
{
    _deadline = steadyMs() + fromNow.count();
}

bool HttpConnection::_isHeadRequest() const
{
    // Only the request being answered counts, not one that is already over.
    return _exchange && isAttachedTo(*_exchange, this) && _exchange->request().isHead();
}

// ---- what the reader asks for ----

HttpRequest &HttpConnection::requestBegins()
{
    // Reuse the previous exchange (and its buffers) unless a handler still holds it.
    if (_exchange && _exchange.use_count() == 1) {
        clear(*_exchange);
    } else {
        if (_exchange && isAttachedTo(*_exchange, this))
            attach(*_exchange, nullptr);
        _exchange = std::make_shared<Exchange>();
    }
    attach(*_exchange, this);
    _requestBegun = true;
    // The first request on a TLS connection has had its handshake's time already.
    _headSince = _handshakeSince != 0 ? std::exchange(_handshakeSince, 0) : steadyMs();
    _minRate = _rateCheckAt = _bodyTime = _bodyDeadline = 0;
    _state = State::head;
    _deadline = _headSince + _options.headerTimeout.count();
    return _exchange->request();
}

BodyDecision HttpConnection::decideBody(HttpRequest &head)
{
    BodyDecision decision = _owner.decideBody(head);
    _minRate = decision.kind == BodyDecision::Kind::respond ? 0 : std::max<std::int64_t>(decision.minRate, 0);
    if (_minRate > 0) {
        // What the body may be: its declared length, else its limit (a discarded one has none).
        constexpr std::uint64_t kLongest = std::uint64_t(1) << 50;
        const std::optional<std::uint64_t> declared = head.contentLength();
        const std::int64_t limit = decision.limit > 0 ? decision.limit : _options.memoryBodyLimit;
        const auto length = std::int64_t(std::min<std::uint64_t>(declared ? *declared : std::uint64_t(limit), kLongest));
        _bodyTime = _options.bodyDeadlineGrace.count() + length / _minRate * 1000 + length % _minRate * 1000 / _minRate;
    }
    return decision;
}

void HttpConnection::bodyWanted(bool sendContinue)
{
    if (sendContinue)
        _io->write(kContinue.data(), qint64(kContinue.size()));
    _state = State::body;
    _setDeadline(_options.idleTimeout);
    if (_minRate > 0) {
        const std::int64_t now = steadyMs();
        _windowStart = 0;  // the reader counts this body's bytes from here
        _rateCheckAt = now + _options.slowBodyWindow.count();
        _bodyDeadline = now + _bodyTime;
    }
}

void HttpConnection::internalError(const std::string &text)
{
    _lackedSpace = false;
    _owner.internalError(text);
}

void HttpConnection::storageFull(const std::string &text)
{
    _lackedSpace = true;
    _owner.storageFull(text);
}

// ---- socket events and the parse loop ----

void HttpConnection::_readyRead()
{
    switch (_state) {
    case State::head:
    case State::body:
        _pump();
        break;
    case State::closing:
        _discardInput();
        break;
    case State::hashing:
    case State::handling:
    case State::streaming:
    case State::dead:
        // Pipelined bytes stay in the socket (bounded by its read buffer) until the response is over.
        break;
    }
}

qint64 HttpConnection::_readSocket(char *into, std::size_t capacity)
{
    // Over TLS the records are decrypted straight into the buffer (a spooled body's piece); the
    // end of the stream or an error is the channel's to report.
    if (_tls)
        return std::max<qint64>(_tls->read(into, qint64(capacity)), 0);
    // A large body is read straight from the socket once Qt's buffer is empty: one copy less
    // per byte. The end of the stream or an error is left for Qt to find (the socket stays
    // readable then), so that it reports them as usual. Meanwhile Qt reads ahead no more than
    // one block of its own: a larger read-ahead is a fresh buffer for every readiness, let go
    // once read (a 512 MiB upload made and dropped 300 of 256 KiB).
    const bool spooling = _state == State::body && _exchange && _exchange->request().bodyFile();
    const qint64 readAhead = spooling ? std::min<qint64>(_options.readBufferSize, kSpoolReadAhead) : _options.readBufferSize;
    if (_socket->readBufferSize() != readAhead)
        _socket->setReadBufferSize(readAhead);
    if (!spooling || _socket->bytesAvailable() > 0)
        return _socket->read(into, qint64(capacity));
    const std::int64_t n = sys::receiveSome(int(_socket->socketDescriptor()), into, capacity);
    return n > 0 ? qint64(n) : 0;
}

void HttpConnection::_queuePump()
{
    if (_pumpQueued)
        return;
    _pumpQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _pumpQueued = false;
            if (_state == State::head || _state == State::body)
                _pump();
        },
        Qt::QueuedConnection);
}

void HttpConnection::_pump()
{
    if (_pumping)
        return;
    _pumping = true;
    int served = 0;
    while (_state == State::head || _state == State::body) {
        // Between requests: no further request while this client leaves its answers unread.
        if (_state == State::head && _answersPiledUp()) {
            _heldBack = true;
            break;
        }
        // A client that pipelines many requests gets a few per turn of the event loop, so that
        // other connections (and new ones) are served in between.
        if (_state == State::head && served >= kRequestsPerTurn) {
            _queuePump();
            break;
        }
        if (_inPos == _inEnd) {
            _inPos = _inEnd = 0;
            _inData = _in.get();
            std::size_t capacity = _inCapacity;
            SpoolFile *spool = _state == State::body && _exchange ? _exchange->request().bodyFile() : nullptr;
            if (spool) {
                // A spooled body is read no faster than it is written and hashed; meanwhile the
                // socket's buffers hold the client back.
                if (spool->waitForRoom([self = QPointer<HttpConnection>(this)] {
                        if (self)
                            self->_queuePump();
                    }))
                    break;
                // The rest of a body of known length goes straight into the spool file's
                // buffer (never more than the body: the next request's bytes stay out).
                const auto [space, room] = _reader.directBodySpace(_inCapacity);
                if (space) {
                    _inData = space;
                    capacity = room;
                }
            }
            const qint64 n = _readSocket(_inData, capacity);
            if (n <= 0)
                break;
            _inEnd = std::size_t(n);
            if (_state == State::body)
                _setDeadline(_options.idleTimeout);
        }
        _inPos += _reader.feed(_inData + _inPos, _inEnd - _inPos);
        if (_inData != _in.get() && _inPos != _inEnd) {
            // Not all taken as body (the request failed): keep the rest where it is safe.
            std::memmove(_in.get(), _inData + _inPos, _inEnd - _inPos);
            _inEnd -= _inPos;
            _inPos = 0;
            _inData = _in.get();
        }
        if (const RequestReader::Stop stop = _reader.takeStop(); stop != RequestReader::Stop::none) {
            served += stop == RequestReader::Stop::dispatch || stop == RequestReader::Stop::hashBody;
            _readerStopped(stop);
        }
    }
    _pumping = false;
}

void HttpConnection::_readerStopped(RequestReader::Stop stop)
{
    using Stop = RequestReader::Stop;
    switch (stop) {
    case Stop::dispatch:
        _keepAlive = _reader.keepAlive();
        _dispatch();
        break;
    case Stop::hashBody:
        _keepAlive = _reader.keepAlive();
        _finishBody();
        break;
    case Stop::respond:
        _respondAndClose(_reader.earlyResponse());
        break;
    case Stop::payloadTooLarge:
        _respondAndClose(_options.payloadTooLarge);
        break;
    case Stop::internalError:
        _respondAndClose(_options.internalError);
        break;
    case Stop::insufficientStorage:
        _respondAndClose(_options.insufficientStorage);
        break;
    case Stop::versionNotSupported:
        _respondAndClose(Response{505, "text/plain; charset=utf-8", "HTTP version not supported"});
        break;
    case Stop::badRequest:
    case Stop::none:
        _respondAndClose(Response{400, "text/plain; charset=utf-8", "bad request"});
        break;
    }
}

void HttpConnection::_finishBody()
{
    // The last pieces of the spooled body are written and hashed on the spool's workers while
    // the event loop serves other connections; nothing more is parsed here meanwhile, and no
    // time-out runs: the wait is the server's, not the client's.
    _state = State::hashing;
    _deadline = 0;
    const bool started = _reader.finishBody([self = QPointer<HttpConnection>(this)](bool complete) {
        if (self)
            self->_bodyFinished(complete);
    });
    if (!started)
        _respondAndClose(_lackedSpace ? _options.insufficientStorage : _options.internalError);
}

void HttpConnection::_bodyFinished(bool complete)
{
    if (_state != State::hashing)
        return;
    if (complete)
        _dispatch();
    else
        _respondAndClose(_lackedSpace ? _options.insufficientStorage : _options.internalError);
}

void HttpConnection::_dispatch()
{
    std::shared_ptr<Exchange> exchange = _exchange;  // the handler may drop the connection meanwhile
    _state = State::handling;
    _deadline = 0;
    try {
        _owner.handle(exchange);
    } catch (const std::exception &e) {
        _owner.internalError(e.what());
        _failExchange(*exchange);
    } catch (...) {
        _owner.internalError("unknown exception");
        _failExchange(*exchange);
    }
}

void HttpConnection::_failExchange(Exchange &exchange)
{
    if (!isAttachedTo(exchange, this))
        return;
    if (!exchange.headersSent()) {
        const Response &r = _options.internalError;
        sendReply(exchange, r.status, r.contentType, r.body, {});
    } else {
        _abortNow();
    }
}

void HttpConnection::_noteUnsent()
{
    const std::int64_t unsent = _state == State::dead ? 0 : std::int64_t(_io->bytesToWrite());
    _owner.unsentChanged(unsent - _unsentReported);
    _unsentReported = unsent;
}

bool HttpConnection::_answersPiledUp() const
{
    const qint64 unsent = _io->bytesToWrite();
    return unsent > _options.maxUnsentPerConnection || (unsent > 0 && _owner.unsentTotal() > _options.maxUnsentTotal);
}

void HttpConnection::_bytesWritten()
{
    _noteUnsent();
    if (_state == State::head && _heldBack) {
        // The client reads its answers again: progress, and maybe room for its next request.
        _setDeadline(_options.idleTimeout);
        if (!_answersPiledUp()) {
            _heldBack = false;
            _queuePump();
        }
        return;
    }
    if (_state == State::streaming) {
        _setDeadline(_options.idleTimeout);
        _fillFromFile();
    } else if (_state == State::closing && !_writeShut) {
        // The last response is still draining to a possibly slow reader: progress keeps it alive.
        if (_io->bytesToWrite() == 0)
            _shutdownWrite();
        else
            _setDeadline(_options.idleTimeout);
    }
}

// ---- responses ----

ResponseHead HttpConnection::_responseHead(int status, std::string_view contentType, std::uint64_t length,
                                           std::initializer_list<Header> headers) const
{
    // Only the current request can be answered: its version is the one just parsed.
    const bool http10 = _exchange && _exchange->request().httpMajor() == 1 && _exchange->request().httpMinor() == 0;
    return ResponseHead{status, contentType, length, headers, _keepAlive, http10};
}

void HttpConnection::sendReply(Exchange &exchange, int status, std::string_view contentType,
                               std::string_view body, std::initializer_list<Header> headers)
{
    ResponseWriter::checkHeaders(contentType, headers);
    markHeadersSent(exchange);
    _writer.write(_responseHead(status, contentType, body.size(), headers), body, exchange.request().isHead());
    if (_state == State::dead)
        return;
    _responseDone(exchange);
}

void HttpConnection::sendFile(Exchange &exchange, int status, std::string_view contentType,
                              std::unique_ptr<QFile> file, std::int64_t offset, std::int64_t length,
                              std::initializer_list<Header> headers)
{
    if (!file || !file->isOpen() || !(file->openMode() & QIODevice::ReadOnly))
        throw HttpError("file to send is not open for reading");
    if (offset < 0 || length < 0)
        throw HttpError("invalid file range to send");
    ResponseWriter::checkHeaders(contentType, headers);
    markHeadersSent(exchange);
    const ResponseHead head = _responseHead(status, contentType, std::uint64_t(length), headers);
    switch (_writer.writeFileHead(head, *file, offset, exchange.request().isHead())) {
    case ResponseWriter::FileStart::unreadable:
        _owner.internalError("file ended early or could not be read: " + file->fileName().toStdString());
        _abortNow();
        return;
    case ResponseWriter::FileStart::complete:
        if (_state != State::dead)
            _responseDone(exchange);
        return;
    case ResponseWriter::FileStart::streamBody:
        if (_state == State::dead)
            return;
        break;
    }
    _streamer.start(std::move(file), offset, length);
    _state = State::streaming;
    _setDeadline(_options.idleTimeout);
    _fillFromFile();
}

void HttpConnection::_fillFromFile()
{
    const FileStreamer::Progress progress = _streamer.fill();
    _noteUnsent();
    if (_state != State::streaming)
        return;
    switch (progress) {
    case FileStreamer::Progress::waiting:
        break;
    case FileStreamer::Progress::failed:
        // The file shrank or failed under us: the announced length can no longer be met.
        _owner.internalError("file ended early or could not be read while streaming: "
                             + _streamer.fileName().toStdString());
        _abortNow();
        break;
    case FileStreamer::Progress::peerGone:
        _abortNow();
        break;
    case FileStreamer::Progress::done:
        _responseDone(*_exchange);
        break;
    }
}

void HttpConnection::_responseDone(Exchange &exchange)
{
    finish(exchange, true);
    if (_state == State::dead)
        return;
    _noteUnsent();
    if (!_keepAlive) {
        _beginClose();
        return;
    }
    _state = State::head;
    _requestBegun = false;
    if (_tls)
        _tls->releaseBuffers();
    _idleSince = steadyMs();
    _setDeadline(_options.idleTimeout);
    _reader.resume();
    // Inside the parse loop the next pipelined request follows at once; otherwise (a handler
    // answered later) continue from the event loop, not from inside the handler.
    if (!_pumping)
        _queuePump();
}

void HttpConnection::abortExchange(Exchange &exchange)
{
    if (isAttachedTo(exchange, this))
        _abortNow();
}

void HttpConnection::_respondAndClose(const Response &response)
{
    _keepAlive = false;
    _writer.write(_responseHead(response.status, response.contentType, response.body.size(), {}), response.body,
                  _isHeadRequest());
    if (_state == State::dead)
        return;
    _noteUnsent();
    // The request was never handed out: dropping it removes a partly spooled body.
    if (_exchange) {
        if (isAttachedTo(*_exchange, this))
            finish(*_exchange, true);
        _exchange.reset();
    }
    _beginClose();
}

// Closing after a response, possibly with request bytes still unread: closing outright would
// make the kernel reset the connection and the client could lose the response. So: let the
// response drain, shut down our sending side, and discard input until the client closes or the
// drain time runs out.
void HttpConnection::_beginClose()
{
    _state = State::closing;
    _keepAlive = false;
    _inPos = _inEnd = 0;
    if (_io->bytesToWrite() == 0)
        _shutdownWrite();
    else
        _setDeadline(_options.idleTimeout);
    _discardInput();
}

void HttpConnection::_shutdownWrite()
{
    _writeShut = true;
    if (_tls)
        _tls->shutdownWrite();
    else
        ::shutdown(int(_socket->socketDescriptor()), SHUT_WR);
    _setDeadline(_options.drainTimeout);
}

void HttpConnection::_discardInput()
{
    while (_state == State::closing) {
        const qint64 n = _io->read(_in.get(), qint64(_inCapacity));
        if (n <= 0)
            return;
        _drained += n;
        if (_drained > kMaxDrainBytes) {
            _abortNow();
            return;
        }
    }
}

void HttpConnection::_abortNow()
{
    if (_state == State::dead)
        return;
    if (_tls)
        _tls->abort();
    else
        _socket->abort();
    if (_undecidedFd >= 0)
        ::close(std::exchange(_undecidedFd, -1));
    if (_firstByte)
        _firstByte->setEnabled(false);
    _die();
}

void HttpConnection::_die()
{
    if (_state == State::dead)
        return;
    _state = State::dead;
    _deadline = 0;
    _noteUnsent();
    _streamer.stop();
    if (_exchange) {
        std::shared_ptr<Exchange> exchange = std::move(_exchange);
        if (isAttachedTo(*exchange, this))
            finish(*exchange, false);
        // Unless a handler holds it, the exchange goes here, and with it a partly spooled body.
    }
    _owner.connectionClosed(*this);
    deleteLater();
}

}  // namespace nookbox::http
