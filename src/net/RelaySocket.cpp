#include "net/RelaySocket.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QSslSocket>

#include <algorithm>
#include <cstring>

namespace nookbox {

namespace {

constexpr int kOpContinuation = 0x0;
constexpr int kOpText = 0x1;
constexpr int kOpBinary = 0x2;
constexpr int kOpClose = 0x8;
constexpr int kOpPing = 0x9;
constexpr int kOpPong = 0xA;

// Outgoing messages are cut into fragments of this size (what Qt's own client does), written in
// pieces while the socket holds less than kWriteQueueBytes.
constexpr qsizetype kFragmentBytes = 512 * 1024;
constexpr qsizetype kWriteChunkBytes = 256 * 1024;
constexpr qint64 kWriteQueueBytes = 1024 * 1024;
// Decrypted bytes the socket keeps before it stops reading from the kernel.
constexpr qint64 kReadBufferBytes = 1024 * 1024;
constexpr qsizetype kMaxReplyHeadBytes = 16 * 1024;
constexpr const char *kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

quint32 randomMask()
{
    return QRandomGenerator::system()->generate();
}

// XORs n bytes with the 4-byte key, the key's phase starting at byte 0.
void maskInPlace(char *data, qsizetype n, quint32 key)
{
    unsigned char k[4];
    std::memcpy(k, &key, 4);
    std::uint64_t wide;
    unsigned char pattern[8] = {k[0], k[1], k[2], k[3], k[0], k[1], k[2], k[3]};
    std::memcpy(&wide, pattern, 8);
    qsizetype i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, data + i, 8);
        v ^= wide;
        std::memcpy(data + i, &v, 8);
    }
    for (; i < n; ++i)
        data[i] = char(data[i] ^ k[i % 4]);
}

// A client frame header: FIN and opcode, the masked length, the key.
QByteArray frameHeader(bool fin, int opcode, qint64 length, quint32 key)
{
    QByteArray h;
    h.reserve(14);
    h.append(char((fin ? 0x80 : 0) | opcode));
    if (length < 126) {
        h.append(char(0x80 | length));
    } else if (length < 65536) {
        h.append(char(0x80 | 126));
        h.append(char(length >> 8));
        h.append(char(length));
    } else {
        h.append(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            h.append(char(length >> shift));
    }
    h.append(reinterpret_cast<const char *>(&key), 4);
    return h;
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
}

RelaySocket::~RelaySocket()
{
    _state = State::Unconnected;
    for (Outgoing &o : _outgoing)
        if (o.done)
            std::exchange(o.done, nullptr)();
    if (_socket) {
        QObject::disconnect(_socket, nullptr, this, nullptr);
        _socket->abort();
    }
}

void RelaySocket::open(const QUrl &url, const std::vector<std::pair<QByteArray, QByteArray>> &headers)
{
    if (_state != State::Unconnected || _socket)
        return;
    const bool tls = url.scheme() == QLatin1String("wss");
    const int port = url.port(tls ? 443 : 80);
    QByteArray keyBytes(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(keyBytes.data()), 4);
    const QByteArray secKey = keyBytes.toBase64();
    _expectedAccept = QCryptographicHash::hash(secKey + kAcceptGuid, QCryptographicHash::Sha1).toBase64();

    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(port);
    _requestHead = "GET " + target + " HTTP/1.1\r\nHost: " + host
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + secKey
        + "\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto &[name, value] : headers)
        _requestHead += name + ": " + value + "\r\n";
    _requestHead += "\r\n";

    _state = State::Connecting;
    _errorString.clear();
    auto *socket = new QSslSocket(this);
    _socket = socket;
    socket->setReadBufferSize(kReadBufferBytes);
    connect(socket, &QSslSocket::readyRead, this, &RelaySocket::_onReadyRead);
    connect(socket, &QSslSocket::bytesWritten, this, &RelaySocket::_pump);
    connect(socket, &QSslSocket::encryptedBytesWritten, this, &RelaySocket::_pump);
    connect(socket, &QSslSocket::disconnected, this, &RelaySocket::_onSocketDisconnected);
    connect(socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // The peer ending the connection after the closing handshake is the normal end.
        if (error == QAbstractSocket::RemoteHostClosedError && (_closeSent || _closeReceived))
            return;
        _fail(_socket ? _socket->errorString() : QStringLiteral("connection error"));
    });
    if (tls) {
        connect(socket, &QSslSocket::encrypted, this, &RelaySocket::_onEncrypted);
        socket->connectToHostEncrypted(url.host(), quint16(port));
    } else {
        connect(socket, &QSslSocket::connected, this, &RelaySocket::_onEncrypted);
        socket->connectToHost(url.host(), quint16(port));
    }
}

void RelaySocket::_onEncrypted()
{
    if (_socket)
        _socket->write(std::exchange(_requestHead, QByteArray()));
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
    if (_socket)
        _socket->abort();
    _onSocketDisconnected();
}

void RelaySocket::setPaused(bool paused)
{
    if (_paused == paused)
        return;
    _paused = paused;
    if (!paused && _upgraded)
        QTimer::singleShot(0, this, [this] { _readFrames(); });
}

bool RelaySocket::sendText(QByteArray utf8, std::function<void()> done)
{
    if (_state != State::Open || !_socket) {
        if (done)
            done();
        return false;
    }
    utf8.detach();
    _outgoing.push_back(Outgoing{std::move(utf8), 0, std::move(done)});
    _pump();
    return true;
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
    if (_state == State::Unconnected)
        return;
    _state = State::Unconnected;
    _closeTimer.stop();
    _finishOutgoing();
    _outgoing.clear();
    _control.clear();
    _message = QByteArray();
    if (_socket) {
        QObject::disconnect(_socket, nullptr, this, nullptr);
        _socket->deleteLater();
        _socket = nullptr;
    }
    emit disconnected();
}

// Ends every queued message: the one whose fragment is half written keeps only that fragment
// (the stream stays well formed); the others are dropped. Their callbacks run now.
void RelaySocket::_finishOutgoing()
{
    std::deque<Outgoing> dropped;
    if (!_outgoing.empty() && _outgoing.front().sent > 0 && _outgoing.front().sent < _fragmentEnd) {
        Outgoing &front = _outgoing.front();
        dropped.push_back(Outgoing{QByteArray(), 0, std::exchange(front.done, nullptr)});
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
    QByteArray frame = frameHeader(true, opcode, payload.size(), key);
    QByteArray masked = payload;
    maskInPlace(masked.data(), masked.size(), key);
    _control.push_back(frame + masked);
    _pump();
}

void RelaySocket::_pump()
{
    if (!_socket || !_upgraded || (_state != State::Open && _state != State::Closing))
        return;
    while (_socket->bytesToWrite() + _socket->encryptedBytesToWrite() < kWriteQueueBytes) {
        Outgoing *o = _outgoing.empty() ? nullptr : &_outgoing.front();
        const bool atBoundary = !o || o->sent == _fragmentEnd;
        if (atBoundary && !_control.empty()) {
            _socket->write(_control.front());
            _control.pop_front();
            continue;
        }
        if (!o)
            break;
        const qsizetype size = o->payload.size();
        if (o->sent == _fragmentEnd) {
            if (_state != State::Open) {  // a message cut short by the closing handshake
                _outgoing.pop_front();
                _fragmentEnd = 0;
                continue;
            }
            const qsizetype length = std::min(kFragmentBytes, size - o->sent);
            const bool fin = o->sent + length == size;
            const quint32 key = randomMask();
            maskInPlace(o->payload.data() + o->sent, length, key);
            _socket->write(frameHeader(fin, o->sent == 0 ? kOpText : kOpContinuation, length, key));
            _fragmentEnd = o->sent + length;
        }
        const qsizetype chunk = std::min(kWriteChunkBytes, _fragmentEnd - o->sent);
        if (chunk > 0)
            _socket->write(o->payload.constData() + o->sent, chunk);
        o->sent += chunk;
        if (o->sent == size) {
            std::function<void()> done = std::exchange(o->done, nullptr);
            _outgoing.pop_front();
            _fragmentEnd = 0;
            if (done)
                done();
            if (!_socket)
                return;
        }
    }
    if (_state == State::Closing && _closeReceived && _outgoing.empty() && _control.empty() && _socket)
        _socket->disconnectFromHost();
}

void RelaySocket::_onReadyRead()
{
    if (!_socket)
        return;
    if (!_upgraded) {
        if (!_readHandshakeReply())
            return;
    }
    _readFrames();
}

bool RelaySocket::_readHandshakeReply()
{
    const QByteArray seen = _socket->peek(kMaxReplyHeadBytes);
    const int end = seen.indexOf("\r\n\r\n");
    if (end < 0) {
        if (seen.size() >= kMaxReplyHeadBytes)
            _fail(QStringLiteral("the relay's upgrade reply is too long"));
        return false;
    }
    const QByteArray head = _socket->read(end + 4);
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
    emit connected();
    return _socket && _state == State::Open;
}

void RelaySocket::_readFrames()
{
    if (_reading)
        return;
    _reading = true;
    while (_socket && _upgraded && _state != State::Unconnected && (!_paused || _controlFrameNext()) && _readFrame()) {
    }
    _reading = false;
}

// While paused, a ping (or close) that is next in the stream is still answered, so that a relay
// which checks the connection with pings does not drop it during a long transfer. A data frame
// ahead of it stays unread; what stands behind that frame waits with it.
bool RelaySocket::_controlFrameNext() const
{
    if (_haveHeader)
        return _frameOpcode >= 8;
    if (_messageOpcode != 0 || _socket->bytesAvailable() < 1)
        return false;
    char first = 0;
    return _socket->peek(&first, 1) == 1 && (static_cast<unsigned char>(first) & 0x0F) >= 8;
}

bool RelaySocket::_readFrame()
{
    if (!_haveHeader) {
        const qint64 available = _socket->bytesAvailable();
        if (available < 2)
            return false;
        unsigned char h[14];
        const qint64 peeked = _socket->peek(reinterpret_cast<char *>(h), std::min<qint64>(available, 14));
        const int len7 = h[1] & 0x7F;
        const bool masked = (h[1] & 0x80) != 0;
        const int need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
        if (peeked < need)
            return false;
        _socket->skip(need);
        if ((h[0] & 0x70) != 0 || masked) {
            _fail(QStringLiteral("WebSocket protocol error: unexpected frame from the relay"));
            return false;
        }
        quint64 length = quint64(len7);
        if (len7 == 126)
            length = (quint64(h[2]) << 8) | h[3];
        else if (len7 == 127) {
            length = 0;
            for (int i = 0; i < 8; ++i)
                length = (length << 8) | h[2 + i];
        }
        const int opcode = h[0] & 0x0F;
        const bool fin = (h[0] & 0x80) != 0;
        if (opcode >= 8) {
            if (!fin || length > 125 || (opcode != kOpClose && opcode != kOpPing && opcode != kOpPong)) {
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
        } else {
            _fail(QStringLiteral("WebSocket protocol error: unknown opcode"));
            return false;
        }
        if (length > quint64(1) << 62) {
            _fail(QStringLiteral("WebSocket protocol error: frame too long"));
            return false;
        }
        if (opcode < 8) {
            _messageBytes += qint64(length);
            if (!_messageSkipped && _messageBytes > _maxMessageBytes) {
                _messageSkipped = true;
                _message = QByteArray();
            }
            if (!_messageSkipped && _message.capacity() < _messageBytes)
                _message.reserve(std::max<qint64>(_messageBytes, std::min<qint64>(_message.capacity() * 2, _maxMessageBytes)));
        }
        _frameOpcode = opcode;
        _frameFin = fin;
        _frameRemaining = qint64(length);
        _haveHeader = true;
    }

    if (_frameRemaining > 0) {
        const qint64 available = _socket->bytesAvailable();
        if (available <= 0)
            return false;
        const qint64 n = std::min(available, _frameRemaining);
        if (_frameOpcode >= 8) {
            _controlPayload += _socket->read(n);
        } else if (_messageSkipped) {
            _socket->skip(n);
        } else {
            const qsizetype old = _message.size();
            _message.resize(old + n);
            _socket->read(_message.data() + old, n);
        }
        _frameRemaining -= n;
        if (_frameRemaining > 0)
            return true;
    }

    _haveHeader = false;
    if (_frameOpcode >= 8) {
        _onControlFrame(_frameOpcode, std::exchange(_controlPayload, QByteArray()));
        return _socket != nullptr;
    }
    if (_frameFin) {
        const bool skipped = _messageSkipped;
        const QByteArray message = std::exchange(_message, QByteArray());
        _messageOpcode = 0;
        _messageSkipped = false;
        _messageBytes = 0;
        if (skipped)
            emit badMessage();
        else if (_state == State::Open)
            emit textMessageReceived(message);
    }
    return true;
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
