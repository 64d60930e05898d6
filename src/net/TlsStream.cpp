#include "net/TlsStream.h"

#include "platform/SystemCalls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace nookbox {

// What TLS writes to the socket, gathered into sends of kWireBatchBytes: TLS writes a record (at
// most 16 KiB) at a time, and a send per record costs the kernel much more time than sends of
// 256 KiB take for the same bytes (a relayed download; see bench/run-relay-bench). The
// bytes TLS has handed over wait here until the batch is full or the stream flushes them, which
// its owner does before it waits for anything.
struct GatheredWire {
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

// TLS's writes, gathered (GatheredWire), and its reads: recv. Sends never raise SIGPIPE.
int bioWrite(BIO *bio, const char *data, int length)
{
    BIO_clear_retry_flags(bio);
    auto *wire = static_cast<GatheredWire *>(BIO_get_data(bio));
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
    const std::int64_t n = sys::receiveSome(static_cast<GatheredWire *>(BIO_get_data(bio))->fd, data, std::size_t(length));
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
    const int flushed = static_cast<GatheredWire *>(BIO_get_data(bio))->flush();
    if (flushed == 0)
        BIO_set_retry_write(bio);
    return flushed;
}

const BIO_METHOD *socketBio()
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nookbox TLS socket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioControl);
        return m;
    }();
    return method;
}

}  // namespace

TlsStream::TlsStream(int fd, ssl_st *ssl) : _ssl(ssl), _wire(std::make_unique<GatheredWire>())
{
    _wire->fd = fd;
    // Whole records read at once (each read still hands over at most one record's bytes), and a
    // write retried after Wait may come from a buffer that has moved.
    SSL_set_read_ahead(_ssl, 1);
    SSL_set_default_read_buffer_len(_ssl, 64 * 1024);
    SSL_set_mode(_ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (BIO *bio = BIO_new(socketBio())) {
        BIO_set_data(bio, _wire.get());
        BIO_set_init(bio, 1);
        SSL_set_bio(_ssl, bio, bio);
    } else {
        _error = failureText(nullptr, QStringLiteral("TLS setup failed"));
    }
}

TlsStream::~TlsStream()
{
    SSL_free(_ssl);
}

TlsStream::Status TlsStream::handshake()
{
    if (!_error.isEmpty())
        return Status::Failed;
    ERR_clear_error();
    const int result = SSL_do_handshake(_ssl);
    if (result == 1) {
        _writeBlocked = false;
        return Status::Done;
    }
    const int error = SSL_get_error(_ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        _writeBlocked = error == SSL_ERROR_WANT_WRITE;
        return Status::Wait;
    }
    return Status::Failed;
}

TlsStream::Result TlsStream::read(char *into, std::size_t max)
{
    std::size_t got = 0;
    ERR_clear_error();
    errno = 0;
    const bool done = SSL_read_ex(_ssl, into, max, &got) == 1;
    return {_outcome(done, true), got};
}

TlsStream::Result TlsStream::write(const char *from, std::size_t length)
{
    std::size_t written = 0;
    ERR_clear_error();
    errno = 0;
    const bool done = SSL_write_ex(_ssl, from, length, &written) == 1;
    return {_outcome(done, false), written};
}

// What a TLS read or write came to; a wait is noted for wantsWritable and writeWantsReadable.
TlsStream::Status TlsStream::_outcome(bool done, bool reading)
{
    if (done)
        return Status::Done;
    const int error = SSL_get_error(_ssl, 0);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (error == SSL_ERROR_WANT_WRITE)
            (reading ? _readWaitsForWritable : _writeBlocked) = true;
        else if (!reading)
            _writeWaitsForReadable = true;
        return Status::Wait;
    }
    if (reading
        && (error == SSL_ERROR_ZERO_RETURN
            || (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            || (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0 && errno == 0))) {
        ERR_clear_error();
        return Status::PeerClosed;
    }
    _error = error == SSL_ERROR_SYSCALL && errno != 0 ? QString::fromLocal8Bit(std::strerror(errno))
                                                      : failureText(_ssl, QStringLiteral("TLS error"));
    return Status::Failed;
}

bool TlsStream::flush()
{
    if (_wire->waiting() == 0)
        return true;
    const int flushed = _wire->flush();
    if (flushed == 0)
        _writeBlocked = true;
    if (flushed >= 0)
        return true;
    _error = QString::fromLocal8Bit(std::strerror(_wire->error));
    return false;
}

void TlsStream::shutdown()
{
    ERR_clear_error();
    SSL_shutdown(_ssl);
    _wire->flush();
}

TlsStream::Turn TlsStream::ready(bool readable)
{
    if (!readable)
        _writeBlocked = false;
    const bool read = readable || std::exchange(_readWaitsForWritable, false);
    const bool write = !readable || std::exchange(_writeWaitsForReadable, false);
    return {read, write};
}

QString TlsStream::failureText(ssl_st *ssl, const QString &what)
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

}  // namespace nookbox
