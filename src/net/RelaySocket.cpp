#include "net/RelaySocket.h"

#include "platform/SystemCalls.h"

#include <QCryptographicHash>
#include <QHostInfo>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace nookbox {

namespace {

constexpr int kOpContinuation = 0x0;
constexpr int kOpText = 0x1;
constexpr int kOpBinary = 0x2;
constexpr int kOpClose = 0x8;
constexpr int kOpPing = 0x9;
constexpr int kOpPong = 0xA;

// Outgoing messages are cut into fragments of this size (what Qt's own client does), each handed
// to TLS in pieces of kWriteChunkBytes (a piece is retried whole when the socket is full).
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
    // 64 bytes a step in 16-byte lanes (the compiler's vector registers): twice the speed of
    // 8-byte words on a fragment that is still in the cache from its encoding.
    typedef std::uint64_t Lanes __attribute__((vector_size(16)));
    const Lanes lanes = {wide, wide};
    qsizetype i = 0;
    for (; i + 64 <= n; i += 64) {
        Lanes v[4];
        std::memcpy(v, data + i, sizeof v);
        for (Lanes &x : v)
            x ^= lanes;
        std::memcpy(data + i, v, sizeof v);
    }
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

}  // namespace

// What TLS writes to the socket, gathered into sends of kWireBatchBytes: TLS writes a record (at
// most 16 KiB) at a time, and a send per record costs the kernel twice the time that sends of
// 256 KiB take for the same bytes (measured on loopback: 30 ms against 13 for 89 MB, a 64 MiB
// download's text). The bytes TLS has handed over wait here until the batch is full or the
// connection flushes it, which it does before it waits for anything (RelaySocket::_flushWire).
struct RelayWire {
    int fd = -1;
    std::vector<char> pending;
    std::size_t sent = 0;  // of pending
    int error = 0;         // the errno of a send that failed after its bytes were taken

    std::size_t waiting() const { return pending.size() - sent; }
    // 1: all sent; 0: the socket is full; -1: it failed (errno).
    int flush()
    {
        while (sent < pending.size()) {
            const std::int64_t n = sys::sendSome(fd, pending.data() + sent, pending.size() - sent);
            if (n > 0) {
                sent += std::size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return 0;
            error = n < 0 ? errno : EPIPE;
            errno = error;
            return -1;
        }
        pending.clear();
        sent = 0;
        return 1;
    }
};

namespace {

constexpr std::size_t kWireBatchBytes = 256 * 1024;

// TLS's writes, gathered (RelayWire), and its reads: recv. Sends never raise SIGPIPE.
int bioWrite(BIO *bio, const char *data, int length)
{
    BIO_clear_retry_flags(bio);
    auto *wire = static_cast<RelayWire *>(BIO_get_data(bio));
    if (wire->error != 0) {
        errno = wire->error;
        return -1;
    }
    if (wire->waiting() >= kWireBatchBytes) {
        if (wire->flush() < 0)
            return -1;
        if (wire->waiting() >= kWireBatchBytes) {
            BIO_set_retry_write(bio);
            return -1;
        }
    }
    if (wire->pending.capacity() < kWireBatchBytes + 32 * 1024)
        wire->pending.reserve(kWireBatchBytes + 32 * 1024);
    wire->pending.insert(wire->pending.end(), data, data + length);
    if (wire->waiting() >= kWireBatchBytes)
        wire->flush();  // a failure is the next write's or flush's answer
    return length;
}

int bioRead(BIO *bio, char *data, int length)
{
    BIO_clear_retry_flags(bio);
    const std::int64_t n = sys::receiveSome(static_cast<RelayWire *>(BIO_get_data(bio))->fd, data, std::size_t(length));
    if (n >= 0)
        return int(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        BIO_set_retry_read(bio);
    return -1;
}

long bioControl(BIO *bio, int command, long, void *)
{
    if (command != BIO_CTRL_FLUSH)
        return 0;
    BIO_clear_retry_flags(bio);
    const int flushed = static_cast<RelayWire *>(BIO_get_data(bio))->flush();
    if (flushed == 0)
        BIO_set_retry_write(bio);
    return flushed;
}

const BIO_METHOD *socketBio()
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nookbox relay socket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioControl);
        return m;
    }();
    return method;
}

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
    // Whole records read at once; each read still hands over at most one record's bytes.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ERR_clear_error();
    return ctx;
}

QString tlsFailure(SSL *ssl, const QString &what)
{
    QString detail;
    if (ssl) {
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK)
            detail = QString::fromLatin1(X509_verify_cert_error_string(verify));
    }
    if (detail.isEmpty()) {
        const unsigned long code = ERR_peek_last_error();
        if (code != 0) {
            char text[256];
            ERR_error_string_n(code, text, sizeof text);
            detail = QString::fromLatin1(text);
        }
    }
    ERR_clear_error();
    return detail.isEmpty() ? what : what + QStringLiteral(": ") + detail;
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
        const QHostAddress address = _addresses.takeFirst();
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            auto *in = reinterpret_cast<sockaddr_in *>(&storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(_port);
            in->sin_addr.s_addr = htonl(address.toIPv4Address());
            length = sizeof(sockaddr_in);
        } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(_port);
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
            in6->sin6_scope_id = address.scopeId().toUInt();
            length = sizeof(sockaddr_in6);
        } else {
            continue;
        }
        const int fd = sys::openStreamSocket(storage.ss_family);
        if (fd < 0) {
            lastError = QString::fromLocal8Bit(std::strerror(errno));
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 && errno != EINPROGRESS) {
            lastError = QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            continue;
        }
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
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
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
    SSL_CTX *ctx = clientContext();
    _ssl = ctx ? SSL_new(ctx) : nullptr;
    if (ctx)
        SSL_CTX_free(ctx);  // the connection holds its own reference
    BIO *bio = _ssl ? BIO_new(socketBio()) : nullptr;
    if (!bio) {
        _fail(tlsFailure(nullptr, QStringLiteral("TLS setup failed")));
        return;
    }
    _wire = std::make_unique<RelayWire>();
    _wire->fd = _fd;
    BIO_set_data(bio, _wire.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(_ssl, bio, bio);
    const QByteArray host = _host.toUtf8();
    if (QHostAddress(_host).isNull()) {
        SSL_set_tlsext_host_name(_ssl, host.constData());
        SSL_set1_host(_ssl, host.constData());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(_ssl), host.constData());
    }
    SSL_set_connect_state(_ssl);
    _continueTls();
}

void RelaySocket::_continueTls()
{
    ERR_clear_error();
    const int result = SSL_do_handshake(_ssl);
    if (result == 1) {
        _onTransportReady();
        return;
    }
    const int error = SSL_get_error(_ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        _sendBlocked = error == SSL_ERROR_WANT_WRITE;
        _watch();
        return;
    }
    _fail(tlsFailure(_ssl, QStringLiteral("TLS handshake with the relay failed")));
}

void RelaySocket::_onTransportReady()
{
    _transportReady = true;
    _sendBlocked = false;
    _small = std::exchange(_requestHead, QByteArray());
    _smallSent = 0;
    _pump();
    _watch();
}

// Watches for what the connection waits for: writable while connecting or while a send is
// blocked; readable unless reading is paused behind a data frame (a control frame next is still
// read and answered), so that a paused connection costs no wake-ups.
void RelaySocket::_watch()
{
    if (_fd < 0 || !_readNotifier || !_flushWire())
        return;
    bool read = true;
    bool write = false;
    if (!_transportReady) {
        write = !_ssl || _sendBlocked;
        read = _ssl != nullptr;
    } else {
        write = _sendBlocked || _receiveWaitsForWritable;
        // Paused behind a data frame: nothing is read until the pause ends.
        if (_upgraded && _paused && _nextFrame() == Next::Data)
            read = _sendWaitsForReadable;
    }
    _readNotifier->setEnabled(read);
    _writeNotifier->setEnabled(write);
}

// Either readiness moves the connection on: the connect and the TLS handshake first; then
// reading when the socket became readable or TLS waited for it to be writable to read on, and
// writing when it became writable or TLS waited for it to be readable to write on.
void RelaySocket::_onReady(bool readable)
{
    if (_fd < 0)
        return;
    if (!_transportReady) {
        if (_ssl)
            _continueTls();
        else if (!readable)
            _onConnectWritable();
        return;
    }
    if (!readable)
        _sendBlocked = false;
    const bool read = readable || std::exchange(_receiveWaitsForWritable, false);
    const bool write = !readable || std::exchange(_sendWaitsForReadable, false);
    if (read) {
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
    if (_fd < 0 || !_ssl)
        return -1;
    std::size_t got = 0;
    ERR_clear_error();
    errno = 0;
    const bool done = SSL_read_ex(_ssl, into, std::size_t(max), &got) == 1;
    return _outcome(done, got, true);
}

qint64 RelaySocket::_send(const char *from, qint64 length)
{
    if (_fd < 0 || !_ssl)
        return -1;
    std::size_t written = 0;
    ERR_clear_error();
    errno = 0;
    const bool done = SSL_write_ex(_ssl, from, std::size_t(length), &written) == 1;
    return _outcome(done, written, false);
}

// What a TLS read or write came to: the count; 0 when the socket has to become readable or
// writable first (noted for _watch); -1 when the connection ended, reported here. The peer's end
// of the stream (with or without TLS's closing alert) is an end, not an error.
qint64 RelaySocket::_outcome(bool done, std::size_t count, bool reading)
{
    if (done)
        return qint64(count);
    const int error = SSL_get_error(_ssl, 0);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (error == SSL_ERROR_WANT_WRITE)
            (reading ? _receiveWaitsForWritable : _sendBlocked) = true;
        else if (!reading)
            _sendWaitsForReadable = true;
        return 0;
    }
    if (reading
        && (error == SSL_ERROR_ZERO_RETURN
            || (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            || (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0 && errno == 0))) {
        ERR_clear_error();
        _peerClosed();
        return -1;
    }
    _fail(error == SSL_ERROR_SYSCALL && errno != 0 ? QString::fromLocal8Bit(std::strerror(errno))
                                                    : tlsFailure(_ssl, QStringLiteral("TLS error")));
    return -1;
}

// Sends what TLS has gathered, as far as the socket takes it; a full socket is waited for like a
// blocked send. False when the send failed (reported: the connection is gone).
bool RelaySocket::_flushWire()
{
    if (!_wire || _wire->waiting() == 0)
        return true;
    const int flushed = _wire->flush();
    if (flushed == 0)
        _sendBlocked = true;
    if (flushed >= 0)
        return true;
    _fail(QString::fromLocal8Bit(std::strerror(_wire->error)));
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
    if (_ssl) {
        SSL_free(_ssl);
        _ssl = nullptr;
    }
    _wire.reset();
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    _transportReady = false;
    _sendBlocked = false;
    _receiveWaitsForWritable = false;
    _sendWaitsForReadable = false;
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
    QByteArray frame = frameHeader(true, opcode, payload.size(), key);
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
    if (_fd < 0 || !_transportReady || _sendBlocked || _sendWaitsForReadable || _state == State::Unconnected)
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
        _small = frameHeader(fin, o->begun ? kOpContinuation : kOpText, length, key);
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
        if (_ssl) {
            ERR_clear_error();
            SSL_shutdown(_ssl);  // close_notify; the answer is not waited for
            if (_wire)
                _wire->flush();
        }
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
        return _frameOpcode >= 8 ? Next::Control : Next::Data;
    if (_messageOpcode != 0)
        return Next::Data;
    if (_buffered() < 1)
        return Next::Unknown;
    return (static_cast<unsigned char>(_in.at(_inPos)) & 0x0F) >= 8 ? Next::Control : Next::Data;
}

bool RelaySocket::_readFrame()
{
    if (!_haveHeader) {
        if (!_buffer(2))
            return false;
        const auto *h0 = reinterpret_cast<const unsigned char *>(_in.constData() + _inPos);
        const int len7 = h0[1] & 0x7F;
        const bool masked = (h0[1] & 0x80) != 0;
        const int need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
        if (!_buffer(need))
            return false;
        unsigned char h[14];
        std::memcpy(h, _in.constData() + _inPos, std::size_t(need));
        _inPos += need;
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
        if (opcode < 8) {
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
        const bool intoMessage = _frameOpcode < 8 && !_messageSkipped;
        if (_buffered() > 0) {
            const qint64 n = std::min<qint64>(_buffered(), _frameRemaining);
            if (_frameOpcode >= 8) {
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
    if (_frameOpcode >= 8) {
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
