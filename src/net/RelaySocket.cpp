#include "net/RelaySocket.h"

#include "crypto/Crypto.h"
#include "net/TcpConnect.h"
#include "net/WebSocketFrames.h"
#include "platform/SystemCalls.h"

#include <QHostInfo>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace nookbox {

using namespace websocket;
using Status = crypto::TlsStream::Status;

namespace {

// Outgoing messages are cut into fragments of this size (what Qt's own client does), each handed
// to TLS in pieces of kWriteChunkBytes (a piece waits while as much is still to be sent).
constexpr qsizetype kFragmentBytes = 512 * 1024;
constexpr qsizetype kWriteChunkBytes = 256 * 1024;
// Bytes read ahead of the frame parser; a frame's payload beyond them is read straight into the
// message. Also the most read while paused, to see whether a control frame is next.
constexpr qsizetype kReadAheadBytes = 64 * 1024;
// The most read into a message with one call, so that other events get their turn.
constexpr qint64 kReadStepBytes = 1024 * 1024;
// The longest the reading of frames holds the event loop at a time.
constexpr std::chrono::milliseconds kReadSlice{4};
// Message buffers from this size on are kept after use, for this long.
constexpr qsizetype kSpareMessageMinBytes = 4 * 1024 * 1024;
constexpr std::chrono::seconds kSpareMessageKeep{30};
constexpr qsizetype kMaxReplyHeadBytes = 16 * 1024;

// A client context that verifies the peer against the system's roots and every authority of the
// default TLS configuration (where HVN_EXTRA_CA_CERTS puts its certificates).
SSL_CTX *clientContext()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    for (const QSslCertificate &certificate : QSslConfiguration::defaultConfiguration().caCertificates()) {
        const QByteArray der = certificate.toDer();
        const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
        if (X509 *x = d2i_X509(nullptr, &p, long(der.size()))) {
            X509_STORE_add_cert(store, x);  // a root already there is not an error worth a word
            X509_free(x);
        }
    }
    ERR_clear_error();
    return ctx;
}

// A client session that verifies the relay: the context's authorities, and the host its
// certificate must name (and SNI for a name). Null when OpenSSL cannot make one.
SSL *relaySession(const QString &hostName)
{
    SSL_CTX *ctx = clientContext();
    SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
    if (ctx)
        SSL_CTX_free(ctx);  // the session holds its own reference
    if (!ssl)
        return nullptr;
    const QByteArray host = hostName.toUtf8();
    if (QHostAddress(hostName).isNull()) {
        SSL_set_tlsext_host_name(ssl, host.constData());
        SSL_set1_host(ssl, host.constData());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.constData());
    }
    SSL_set_connect_state(ssl);
    return ssl;
}

QByteArray headerValue(const QByteArray &head, const QByteArray &lowerName)
{
    for (const QByteArray &line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == lowerName)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

}  // namespace

RelaySocket::RelaySocket(QObject *parent) : QObject(parent)
{
    _closeTimer.setSingleShot(true);
    connect(&_closeTimer, &QTimer::timeout, this, [this] { abort(); });
    _spareTimer.setSingleShot(true);
    _spareTimer.setInterval(kSpareMessageKeep);
    connect(&_spareTimer, &QTimer::timeout, this, [this] { _spareMessage = QByteArray(); });
    _aliveTimer.setSingleShot(true);
    connect(&_aliveTimer, &QTimer::timeout, this, &RelaySocket::_checkAlive);
}

void RelaySocket::setKeepAlive(std::chrono::milliseconds quiet, std::chrono::milliseconds answer)
{
    _quiet = quiet;
    _pingAnswer = answer;
    if (_state == State::Open)
        _noteAlive();
}

void RelaySocket::_noteAlive()
{
    _aliveAt = std::chrono::steady_clock::now();
    _pinged = false;
    if (_quiet.count() > 0 && _state == State::Open && !_aliveTimer.isActive())
        _aliveTimer.start(_quiet);
}

// A relay that stops halfway through a frame (or sends nothing and reads nothing) would otherwise
// hold the connection, and with it every relayed request, for good: TCP alone may never tell.
// Its answer to a ping is a complete frame, which can only come once the frame under way is
// through.
void RelaySocket::_checkAlive()
{
    using namespace std::chrono;
    if (_state != State::Open || _quiet.count() <= 0)
        return;
    const auto now = steady_clock::now();
    if (_paused && _nextFrame() == Next::Data) {
        // Our own pause holds the next message, and an answer would wait behind it.
        _aliveAt = now;
        _pinged = false;
    }
    const auto waited = duration_cast<milliseconds>(now - _aliveAt);
    if (!_pinged) {
        if (waited < _quiet) {
            _aliveTimer.start(_quiet - waited);
            return;
        }
        _pinged = true;
        _aliveAt = now;
        _aliveTimer.start(_pingAnswer);
        _queueControl(kOpPing, QByteArray());
        return;
    }
    if (waited < _pingAnswer) {
        _aliveTimer.start(_pingAnswer - waited);
        return;
    }
    _fail(QStringLiteral("the relay did not answer a ping within %1 ms after %2 ms without a message")
              .arg(_pingAnswer.count())
              .arg(_quiet.count()));
}

RelaySocket::~RelaySocket()
{
    _state = State::Unconnected;
    for (Outgoing &o : _outgoing)
        if (o.done)
            std::exchange(o.done, nullptr)();
    if (_lookupId != -1)
        QHostInfo::abortHostLookup(_lookupId);
    _closeTransport();
}

void RelaySocket::open(const QUrl &url, const std::vector<std::pair<QByteArray, QByteArray>> &headers)
{
    if (_state != State::Unconnected || _fd >= 0)
        return;
    _state = State::Connecting;
    _errorString.clear();
    if (url.scheme() != QLatin1String("wss")) {
        QTimer::singleShot(0, this, [this] { _fail(QStringLiteral("the relay's address must be a wss address")); });
        return;
    }
    _port = quint16(url.port(443));
    _host = url.host();
    QByteArray keyBytes(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(keyBytes.data()), 4);
    const QByteArray secKey = keyBytes.toBase64();
    _expectedAccept = acceptKeyFor(secKey);

    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(_port);
    _requestHead = "GET " + target + " HTTP/1.1\r\nHost: " + host
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + secKey
        + "\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto &[name, value] : headers)
        _requestHead += name + ": " + value + "\r\n";
    _requestHead += "\r\n";
    _lookupId = QHostInfo::lookupHost(_host, this, [this](const QHostInfo &info) { _onResolved(info); });
}

void RelaySocket::_onResolved(const QHostInfo &info)
{
    _lookupId = -1;
    if (_state != State::Connecting)
        return;
    _addresses = info.addresses();
    if (info.error() != QHostInfo::NoError || _addresses.isEmpty()) {
        _fail(QStringLiteral("Host %1 not found").arg(_host));
        return;
    }
    _connectNext();
}

// Tries the next address; the error of the last one is what is reported when none answers.
void RelaySocket::_connectNext()
{
    QString lastError = QStringLiteral("Connection refused");
    while (!_addresses.isEmpty()) {
        const int fd = startTcpConnect(_addresses.takeFirst(), _port, lastError);
        if (fd < 0)
            continue;
        _fd = fd;
        _readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        _writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        connect(_readNotifier.get(), &QSocketNotifier::activated, this, [this] { _onReady(true); });
        connect(_writeNotifier.get(), &QSocketNotifier::activated, this, [this] { _onReady(false); });
        _watch();
        return;
    }
    _fail(lastError);
}

void RelaySocket::_onConnectWritable()
{
    const int error = tcpConnectResult(_fd);
    if (error != 0) {
        _closeTransport();
        if (_addresses.isEmpty()) {
            _fail(QString::fromLocal8Bit(std::strerror(error)));
            return;
        }
        _connectNext();
        return;
    }
    _addresses.clear();
    _startTls();
}

void RelaySocket::_startTls()
{
    try {
        _tls = std::make_unique<crypto::TlsStream>(relaySession(_host), _fd);
    } catch (const crypto::CryptoError &e) {
        _fail(QString::fromUtf8(e.what()));
        return;
    }
    _continueTls();
}

void RelaySocket::_continueTls()
{
    switch (_tls->handshake()) {
    case Status::ok:
        _onTransportReady();
        return;
    case Status::wantRead:
    case Status::wantWrite:
        _watch();
        return;
    default:
        break;
    }
    const QString reason = QString::fromStdString(_tls->failureReason());
    _fail(QStringLiteral("TLS handshake with the relay failed") + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
}

void RelaySocket::_onTransportReady()
{
    _transportReady = true;
    _small = std::exchange(_requestHead, QByteArray());
    _smallSent = 0;
    _pump();
    _watch();
}

// Watches for what the connection waits for: writable while connecting or while TLS's records
// wait for the socket; readable unless reading is paused behind a data frame (a control frame
// next is still read and answered), so that a paused connection costs no wake-ups.
void RelaySocket::_watch()
{
    if (_fd < 0 || !_readNotifier || !_flushWire())
        return;
    bool read = true;
    bool write = _tls && _tls->unsent() > 0;
    if (!_transportReady) {
        write = write || !_tls;
        read = _tls != nullptr;
    } else if (_upgraded && _paused && _nextFrame() == Next::Data) {
        // Paused behind a data frame: nothing is read until the pause ends.
        read = _writeWaitsForReadable;
    }
    _readNotifier->setEnabled(read);
    _writeNotifier->setEnabled(write);
}

// Either readiness moves the connection on: the connect and the TLS handshake first; then
// reading when the socket became readable, and writing when it became writable or TLS waited
// for it to be readable to write on.
void RelaySocket::_onReady(bool readable)
{
    if (_fd < 0)
        return;
    if (!_transportReady) {
        if (_tls)
            _continueTls();
        else if (!readable)
            _onConnectWritable();
        return;
    }
    const bool write = !readable || std::exchange(_writeWaitsForReadable, false);
    if (readable) {
        _onReadyRead();
        if (_fd < 0)
            return;
    }
    if (write)
        _pump();
    _watch();
}

qint64 RelaySocket::_receive(char *into, qint64 max)
{
    if (_fd < 0 || !_tls)
        return -1;
    Status status = Status::ok;
    const std::size_t got = _tls->read(into, std::size_t(max), status);
    return got > 0 ? qint64(got) : _outcome(status);
}

// TLS takes the bytes whole, encrypted into what waits for the socket (sent in batches, the rest
// by _watch before the connection waits). While a chunk's worth still waits there after a
// flush, nothing more is taken: the same bytes are offered again once the socket has taken
// some, which bounds what a slow relay makes the node hold.
qint64 RelaySocket::_send(const char *from, qint64 length)
{
    if (_fd < 0 || !_tls)
        return -1;
    if (_tls->unsent() >= std::size_t(kWriteChunkBytes)) {
        if (!_flushWire())
            return -1;
        if (_tls->unsent() >= std::size_t(kWriteChunkBytes))
            return 0;
    }
    const Status status = _tls->gather(from, std::size_t(length));
    if (status == Status::ok || status == Status::wantWrite)
        return length;
    if (status == Status::wantRead) {
        _writeWaitsForReadable = true;
        return 0;
    }
    return _outcome(status);
}

// What a TLS read or write that moved no bytes came to: 0 when the socket has to become readable
// or writable first (_watch arms what is waited for); -1 when the connection ended, reported
// here. The peer's end of the stream is an end, not an error.
qint64 RelaySocket::_outcome(Status status)
{
    switch (status) {
    case Status::ok:
    case Status::wantRead:
    case Status::wantWrite:
        return 0;
    case Status::closed:
        _peerClosed();
        return -1;
    case Status::failed:
        break;
    }
    _fail(QString::fromStdString(_tls->errorText()));
    return -1;
}

// Sends what TLS has written, as far as the socket takes it; a full socket is waited for (_watch).
// False when the send failed (reported: the connection is gone).
bool RelaySocket::_flushWire()
{
    if (!_tls || _tls->flush() != Status::failed)
        return true;
    _fail(QString::fromStdString(_tls->errorText()));
    return false;
}

// The relay ended the connection: the normal end after the closing handshake, else a failure.
void RelaySocket::_peerClosed()
{
    if (_closeSent || _closeReceived)
        _onSocketDisconnected();
    else
        _fail(QStringLiteral("The relay closed the connection"));
}

void RelaySocket::_closeTransport()
{
    if (_readNotifier) {
        _readNotifier->setEnabled(false);
        _readNotifier.release()->deleteLater();  // it may be the one whose signal runs now
    }
    if (_writeNotifier) {
        _writeNotifier->setEnabled(false);
        _writeNotifier.release()->deleteLater();
    }
    _tls.reset();
    _writeWaitsForReadable = false;
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    _transportReady = false;
}

bool RelaySocket::_buffer(qsizetype n)
{
    while (_buffered() < n) {
        if (_inPos > 0) {
            _in.remove(0, _inPos);
            _inPos = 0;
        }
        const qsizetype have = _in.size();
        _in.resize(kReadAheadBytes);
        const qint64 got = _receive(_in.data() + have, kReadAheadBytes - have);
        _in.resize(have + std::max<qint64>(got, 0));
        if (got <= 0)
            return false;
    }
    return true;
}

void RelaySocket::close()
{
    if (_state == State::Connecting) {
        abort();
        return;
    }
    if (_state != State::Open)
        return;
    _state = State::Closing;
    _finishOutgoing();
    _closeSent = true;
    QByteArray code;
    code.append(char(1000 >> 8)).append(char(1000 & 0xFF));
    _queueControl(kOpClose, code);
    _closeTimer.start(5000);
}

void RelaySocket::abort()
{
    _onSocketDisconnected();
}

void RelaySocket::setPaused(bool paused)
{
    if (_paused == paused)
        return;
    _paused = paused;
    if (!paused && _upgraded)
        QTimer::singleShot(0, this, [this] {
            _readFrames();
            _watch();
        });
    else
        _watch();
}

bool RelaySocket::sendText(QByteArray utf8, std::function<void()> done)
{
    if (_state != State::Open || _fd < 0) {
        if (done)
            done();
        return false;
    }
    utf8.detach();
    Outgoing message;
    message.payload = std::move(utf8);
    message.done = std::move(done);
    _outgoing.push_back(std::move(message));
    _pump();
    _watch();
    return true;
}

std::shared_ptr<RelaySocket::TextStream> RelaySocket::beginText(std::function<void()> done)
{
    if (_state != State::Open || _fd < 0) {
        if (done)
            done();
        return nullptr;
    }
    Outgoing message;
    message.done = std::move(done);
    message.stream = std::make_shared<TextStream>();
    _outgoing.push_back(message);
    return message.stream;
}

void RelaySocket::appendText(const std::shared_ptr<TextStream> &stream, QByteArray piece)
{
    if (!stream || stream->_closed || stream->_finished || piece.isEmpty())
        return;
    piece.detach();
    stream->_queued += piece.size();
    stream->_pieces.push_back(std::move(piece));
    _pump();
    _watch();
}

void RelaySocket::finishText(const std::shared_ptr<TextStream> &stream)
{
    if (!stream || stream->_closed || stream->_finished)
        return;
    stream->_finished = true;
    _pump();
    _watch();
}

void RelaySocket::_fail(const QString &message)
{
    if (_state == State::Unconnected)
        return;
    _errorString = message;
    emit errorOccurred(message);
    abort();
}

void RelaySocket::_onSocketDisconnected()
{
    if (_lookupId != -1) {
        QHostInfo::abortHostLookup(_lookupId);
        _lookupId = -1;
    }
    _closeTransport();
    if (_state == State::Unconnected)
        return;
    _state = State::Unconnected;
    _closeTimer.stop();
    _aliveTimer.stop();
    _finishOutgoing();
    _outgoing.clear();
    _control.clear();
    _small.clear();
    _message = QByteArray();
    _in = QByteArray();
    _inPos = 0;
    emit disconnected();
}

// Ends every queued message: the one whose fragment is half written keeps only that fragment
// (the stream stays well formed); the others are dropped, streams closed. Their callbacks run now.
void RelaySocket::_finishOutgoing()
{
    for (Outgoing &o : _outgoing)
        if (o.stream) {
            o.stream->_closed = true;
            o.stream->_pieces.clear();
            o.stream->_queued = 0;
            o.stream->_finished = true;
            o.finStarted = true;  // what is left of it is its last fragment
            _callWanted(o.stream);  // the producer learns that it can stop
        }
    std::deque<Outgoing> dropped;
    if (!_outgoing.empty() && _outgoing.front().sent > 0 && _outgoing.front().sent < _fragmentEnd) {
        Outgoing &front = _outgoing.front();
        Outgoing callbackOnly;
        callbackOnly.done = std::exchange(front.done, nullptr);
        dropped.push_back(std::move(callbackOnly));
        front.payload.truncate(_fragmentEnd);
        for (std::size_t i = 1; i < _outgoing.size(); ++i)
            dropped.push_back(std::move(_outgoing[i]));
        _outgoing.resize(1);
    } else {
        dropped.swap(_outgoing);
        _fragmentEnd = 0;
    }
    for (Outgoing &o : dropped)
        if (o.done)
            o.done();
}

void RelaySocket::_queueControl(int opcode, const QByteArray &payload)
{
    const quint32 key = randomMask();
    QByteArray frame = clientFrameHeader(true, opcode, payload.size(), key);
    QByteArray masked = payload;
    maskInPlace(masked.data(), masked.size(), key);
    _control.push_back(frame + masked);
    _pump();
    _watch();
}

// Writes until the socket is full or nothing is left: the frame header or control frame under
// way first, then the current fragment's bytes straight from the message; control frames go
// between fragments. A write the socket could not take is retried with the same bytes.
void RelaySocket::_pump()
{
    if (_fd < 0 || !_transportReady || _writeWaitsForReadable || _state == State::Unconnected)
        return;
    for (;;) {
        if (_smallSent < _small.size()) {
            const qint64 n = _send(_small.constData() + _smallSent, _small.size() - _smallSent);
            if (n <= 0)
                return;
            _smallSent += n;
            if (_smallSent < _small.size())
                continue;
            _small.clear();
            _smallSent = 0;
        }
        if (!_upgraded)
            return;  // the upgrade request is written; nothing else before the reply
        Outgoing *o = _outgoing.empty() ? nullptr : &_outgoing.front();
        if (o && o->sent < _fragmentEnd) {
            const qint64 n = _send(o->payload.constData() + o->sent, std::min(kWriteChunkBytes, _fragmentEnd - o->sent));
            if (n <= 0)
                return;
            o->sent += n;
            if (o->sent == o->payload.size() && o->finStarted) {
                _endFront();
                if (_fd < 0)
                    return;
            }
            continue;
        }
        if (!_control.empty()) {
            _small = _control.front();
            _smallSent = 0;
            _control.pop_front();
            continue;
        }
        if (!o)
            break;
        if (_state != State::Open) {  // a message cut short by the closing handshake
            _outgoing.pop_front();
            _fragmentEnd = 0;
            continue;
        }
        if (o->stream && o->sent == o->payload.size()) {
            // A streamed message's next piece; without one, it and everything behind it wait.
            TextStream &stream = *o->stream;
            if (stream._pieces.empty() && !stream._finished)
                break;
            o->payload = QByteArray();
            o->sent = 0;
            if (!stream._pieces.empty()) {
                o->payload = std::move(stream._pieces.front());
                stream._pieces.pop_front();
                stream._queued -= o->payload.size();
                _callWanted(o->stream);
            }
        }
        const qsizetype size = o->payload.size();
        const qsizetype length = std::min(kFragmentBytes, size - o->sent);
        const bool fin = o->sent + length == size && (!o->stream || (o->stream->_finished && o->stream->_pieces.empty()));
        const quint32 key = randomMask();
        maskInPlace(o->payload.data() + o->sent, length, key);
        _small = clientFrameHeader(fin, o->begun ? kOpContinuation : kOpText, length, key);
        _smallSent = 0;
        o->begun = true;
        o->finStarted = fin;
        _fragmentEnd = o->sent + length;
        if (length == 0 && fin) {  // an empty last fragment: its header is all there is
            _endFront();
            if (_fd < 0)
                return;
        }
    }
    if (_state == State::Closing && _closeReceived && _outgoing.empty() && _control.empty()) {
        if (_tls)
            _tls->shutdown();  // close_notify; the answer is not waited for
        _onSocketDisconnected();
    }
}

// Tells a stream's producer, from the event loop, that its queue moved (or the stream closed).
void RelaySocket::_callWanted(const std::shared_ptr<TextStream> &stream)
{
    if (stream->wanted)
        QTimer::singleShot(0, this, [weak = std::weak_ptr<TextStream>(stream)] {
            if (const auto s = weak.lock(); s && s->wanted)
                s->wanted();
        });
}

// The front message is written whole: it leaves the queue and its callback runs.
void RelaySocket::_endFront()
{
    std::function<void()> done = std::exchange(_outgoing.front().done, nullptr);
    _outgoing.pop_front();
    _fragmentEnd = 0;
    if (done)
        done();
}

void RelaySocket::_onReadyRead()
{
    if (_fd < 0)
        return;
    if (!_upgraded) {
        if (!_readHandshakeReply())
            return;
    }
    _readFrames();
}

bool RelaySocket::_readHandshakeReply()
{
    for (;;) {
        const qsizetype end = _in.indexOf("\r\n\r\n", _inPos);
        if (end >= 0) {
            const QByteArray head = _in.mid(_inPos, end + 4 - _inPos);
            _inPos = end + 4;
            const QByteArray statusLine = head.left(head.indexOf("\r\n"));
            const QList<QByteArray> parts = statusLine.split(' ');
            if (parts.size() < 2 || !parts[0].startsWith("HTTP/1.") || parts[1] != "101") {
                _fail(QStringLiteral("the relay refused the WebSocket upgrade: %1").arg(QString::fromLatin1(statusLine)));
                return false;
            }
            if (headerValue(head, "upgrade").toLower() != "websocket"
                || headerValue(head, "sec-websocket-accept") != _expectedAccept) {
                _fail(QStringLiteral("the relay's upgrade reply is not a valid WebSocket handshake"));
                return false;
            }
            _upgraded = true;
            _state = State::Open;
            _noteAlive();
            emit connected();
            if (_fd >= 0 && _state == State::Open)
                _pump();
            return _fd >= 0 && _state == State::Open;
        }
        if (_buffered() >= kMaxReplyHeadBytes) {
            _fail(QStringLiteral("the relay's upgrade reply is too long"));
            return false;
        }
        if (!_buffer(_buffered() + 1))
            return false;
    }
}

// Reads frames while they arrive, for at most kReadSliceMs at a time: a long message is read in
// slices with other events in between (TLS may hold bytes the socket no longer signals, so the
// next slice is posted rather than left to the socket).
void RelaySocket::_readFrames()
{
    if (_reading)
        return;
    _reading = true;
    const auto start = std::chrono::steady_clock::now();
    while (_fd >= 0 && _upgraded && _state != State::Unconnected && (!_paused || _controlFrameNext()) && _readFrame()) {
        if (std::chrono::steady_clock::now() - start > kReadSlice) {
            if (!_slicePosted) {
                _slicePosted = true;
                QTimer::singleShot(0, this, [this] {
                    _slicePosted = false;
                    _readFrames();
                    _watch();
                });
            }
            break;
        }
    }
    _reading = false;
}

// While paused, a ping (or close) that is next in the stream is still answered, so that a relay
// which checks the connection with pings does not drop it during a long transfer. A data frame
// ahead of it stays unread; what stands behind that frame waits with it. To see what is next, at
// most kReadAheadBytes are read.
bool RelaySocket::_controlFrameNext()
{
    if (_nextFrame() == Next::Unknown)
        _buffer(1);
    return _nextFrame() == Next::Control;
}

// What the stream holds next, from what has been read: the frame under way, a message's next
// frame, or the first byte of the next one.
RelaySocket::Next RelaySocket::_nextFrame() const
{
    if (_haveHeader)
        return isControl(_frameOpcode) ? Next::Control : Next::Data;
    if (_messageOpcode != 0)
        return Next::Data;
    if (_buffered() < 1)
        return Next::Unknown;
    return isControl(static_cast<unsigned char>(_in.at(_inPos)) & 0x0F) ? Next::Control : Next::Data;
}

bool RelaySocket::_readFrame()
{
    if (!_haveHeader) {
        if (!_buffer(2))
            return false;
        const auto *h0 = reinterpret_cast<const unsigned char *>(_in.constData() + _inPos);
        const int need = frameHeaderSize(h0[0], h0[1]);
        if (!_buffer(need))
            return false;
        unsigned char h[kMaxHeaderBytes];
        std::memcpy(h, _in.constData() + _inPos, std::size_t(need));
        _inPos += need;
        const FrameHeader header = readFrameHeader(h);
        if (header.reservedBits || header.masked) {
            _fail(QStringLiteral("WebSocket protocol error: unexpected frame from the relay"));
            return false;
        }
        const quint64 length = header.length;
        const int opcode = header.opcode;
        const bool fin = header.fin;
        if (isControl(opcode)) {
            if (!fin || length > quint64(kMaxControlPayload)
                || (opcode != kOpClose && opcode != kOpPing && opcode != kOpPong)) {
                _fail(QStringLiteral("WebSocket protocol error: bad control frame from the relay"));
                return false;
            }
            _controlPayload.clear();
        } else if (opcode == kOpContinuation) {
            if (_messageOpcode == 0) {
                _fail(QStringLiteral("WebSocket protocol error: continuation without a message"));
                return false;
            }
        } else if (opcode == kOpText || opcode == kOpBinary) {
            if (_messageOpcode != 0) {
                _fail(QStringLiteral("WebSocket protocol error: new message inside a fragmented one"));
                return false;
            }
            _messageOpcode = opcode;
            _messageBytes = 0;
            _messageSkipped = opcode == kOpBinary;
            _message = QByteArray();
            _marks.clear();
            _marksComplete = true;
        } else {
            _fail(QStringLiteral("WebSocket protocol error: unknown opcode"));
            return false;
        }
        if (length > quint64(1) << 62) {
            _fail(QStringLiteral("WebSocket protocol error: frame too long"));
            return false;
        }
        if (!isControl(opcode)) {
            _messageBytes += qint64(length);
            if (!_messageSkipped && _messageBytes > _maxMessageBytes) {
                _messageSkipped = true;
                _message = QByteArray();
            }
            if (!_messageSkipped && _message.capacity() < _messageBytes) {
                if (_message.isEmpty() && !_spareMessage.isNull()) {
                    // Free of other owners and large enough: reused as it is; else let go first.
                    if (_spareMessage.isDetached() && _spareMessage.capacity() >= _messageBytes) {
                        _message = std::exchange(_spareMessage, QByteArray());
                        _message.resize(0);
                    } else {
                        _spareMessage = QByteArray();
                    }
                }
                if (_message.capacity() < _messageBytes) {
                    _message.reserve(
                        std::max<qint64>(_messageBytes, std::min<qint64>(_message.capacity() * 2, _maxMessageBytes)));
                    sys::adviseLargeBuffer(_message.data(), std::size_t(_message.capacity()));
                }
            }
        }
        _frameOpcode = opcode;
        _frameFin = fin;
        _frameRemaining = qint64(length);
        _haveHeader = true;
    }

    while (_frameRemaining > 0) {
        const bool intoMessage = !isControl(_frameOpcode) && !_messageSkipped;
        if (_buffered() > 0) {
            const qint64 n = std::min<qint64>(_buffered(), _frameRemaining);
            if (isControl(_frameOpcode)) {
                _controlPayload.append(_in.constData() + _inPos, n);
            } else if (intoMessage) {
                _message.append(_in.constData() + _inPos, n);
                _noteMarks(_message.size() - n);
                _noteAlive();
            }
            _inPos += n;
            _frameRemaining -= n;
            continue;
        }
        if (intoMessage && _frameRemaining >= kReadAheadBytes) {
            // Large payloads go from TLS straight into the message, a step at a time.
            const qsizetype old = _message.size();
            const qint64 want = std::min(_frameRemaining, kReadStepBytes);
            _message.resize(old + want);
            const qint64 got = _receive(_message.data() + old, want);
            if (got <= 0) {
                if (_fd >= 0)
                    _message.resize(old);
                return false;
            }
            _message.resize(old + got);
            _noteMarks(old);
            _noteAlive();
            _frameRemaining -= got;
            return true;  // other events get their turn between steps
        }
        if (!_buffer(1))
            return false;
    }

    _haveHeader = false;
    _noteAlive();
    if (isControl(_frameOpcode)) {
        _onControlFrame(_frameOpcode, std::exchange(_controlPayload, QByteArray()));
        return _fd >= 0;
    }
    if (_frameFin) {
        const bool skipped = _messageSkipped;
        const QByteArray message = std::exchange(_message, QByteArray());
        _messageOpcode = 0;
        _messageSkipped = false;
        _messageBytes = 0;
        if (message.capacity() >= kSpareMessageMinBytes) {
            _spareMessage = message;
            _spareTimer.start();
        }
        if (skipped)
            emit badMessage();
        else if (_state == State::Open)
            emit textMessageReceived(message, _marksComplete ? &_marks : nullptr);
    }
    return true;
}

// Notes the quotes and backslashes of the message's bytes from `from` on, while they are still in
// the cache from their decryption.
void RelaySocket::_noteMarks(qsizetype from)
{
    if (!_marksComplete)
        return;
    const char *const base = _message.constData();
    const char *const end = base + _message.size();
    const std::size_t first = _marks.size();  // the marks of these bytes go after every earlier one
    std::size_t quotes = first;
    for (const char c : {'"', '\\'}) {
        for (const char *p = base + from;
             (p = static_cast<const char *>(std::memchr(p, c, std::size_t(end - p)))) != nullptr; ++p) {
            if (_marks.size() >= kMaxTextMarks) {
                _marksComplete = false;
                _marks.clear();
                return;
            }
            _marks.push_back(p - base);
        }
        if (c == '"')
            quotes = _marks.size();
    }
    std::inplace_merge(_marks.begin() + std::ptrdiff_t(first), _marks.begin() + std::ptrdiff_t(quotes), _marks.end());
}

void RelaySocket::_onControlFrame(int opcode, const QByteArray &payload)
{
    if (opcode == kOpPing) {
        if (_state == State::Open)
            _queueControl(kOpPong, payload);
    } else if (opcode == kOpClose) {
        _closeReceived = true;
        if (!_closeSent) {
            _closeSent = true;
            _state = State::Closing;
            _finishOutgoing();
            _queueControl(kOpClose, payload.left(2));
            _closeTimer.start(5000);
        }
        _pump();
    }
}

}  // namespace nookbox
