#include "crypto/TlsStream.h"

#include "crypto/Crypto.h"
#include "crypto/TlsIdentity.h"
#include "platform/SystemCalls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>

namespace nookbox::crypto {

namespace {

// Records are gathered until this much waits, then sent in one call.
constexpr std::size_t kBatchBytes = 256 * 1024;
// A send batch that grew beyond this (a slow reader) is handed back once it is empty.
constexpr std::size_t kKeptBatchCapacity = 4 * kBatchBytes;
// Between requests a batch keeps no more than this.
constexpr std::size_t kIdleBatchCapacity = 64 * 1024;
constexpr const char *kCipherSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// The last error OpenSSL queued; empty when there is none.
std::string queuedError()
{
    const unsigned long code = ERR_peek_last_error();
    if (code == 0)
        return {};
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string openSslText(const char *what)
{
    const std::string error = queuedError();
    return error.empty() ? std::string(what) : std::string(what) + ": " + error;
}

// Why a session failed, in OpenSSL's words: a peer certificate that did not verify says what was
// wrong with it ("hostname mismatch"), where the queued error only says that verification failed.
std::string failureOf(const SSL *ssl)
{
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
        return X509_verify_cert_error_string(verify);
    return queuedError();
}

// A session of the context on the given side; null when OpenSSL cannot make one.
SSL *newSession(SSL_CTX *context, TlsStream::Role role)
{
    SSL *ssl = SSL_new(context);
    if (ssl && role == TlsStream::Role::server)
        SSL_set_accept_state(ssl);
    else if (ssl)
        SSL_set_connect_state(ssl);
    return ssl;
}

}  // namespace

// The BIO under the TLS session: its writes go to the stream's send batch, its reads are recv.
struct TlsStreamBio {
    static TlsStream &of(BIO *bio) { return *static_cast<TlsStream *>(BIO_get_data(bio)); }

    static int write(BIO *bio, const char *data, int length)
    {
        BIO_clear_retry_flags(bio);
        TlsStream &s = of(bio);
        if (s._sendError != 0) {
            errno = s._sendError;
            return -1;
        }
        // Never refused for a full socket: a record that TLS could not hand over would have to
        // be offered again with the same bytes, and the caller bounds what it writes anyway.
        s._pending.insert(s._pending.end(), data, data + length);
        if (s.unsent() >= kBatchBytes)
            s._sendPending();  // a failure is the next write's or flush's answer
        return length;
    }

    static int read(BIO *bio, char *data, int length)
    {
        BIO_clear_retry_flags(bio);
        const std::int64_t n = sys::receiveSome(of(bio)._fd, data, std::size_t(length));
        if (n >= 0)
            return int(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_read(bio);
        return -1;
    }

    static long control(BIO *bio, int command, long, void *)
    {
        if (command != BIO_CTRL_FLUSH)
            return 0;
        BIO_clear_retry_flags(bio);
        // A full socket is not an error here: the stream reports wantWrite to its caller.
        return of(bio)._sendPending() < 0 ? 0 : 1;
    }

    static const BIO_METHOD *method()
    {
        static BIO_METHOD *m = [] {
            BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nookbox tls socket");
            BIO_meth_set_write(made, write);
            BIO_meth_set_read(made, read);
            BIO_meth_set_ctrl(made, control);
            return made;
        }();
        return m;
    }
};

// ---- TlsServerContext ----

std::shared_ptr<const TlsServerContext> TlsServerContext::make(const TlsIdentity &identity)
{
    std::shared_ptr<TlsServerContext> made(new TlsServerContext);
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        throw CryptoError(openSslText("cannot make a TLS context"));
    made->_ctx = ctx;
    const auto *der = reinterpret_cast<const unsigned char *>(identity.certificateDer().constData());
    X509 *certificate = d2i_X509(nullptr, &der, identity.certificateDer().size());
    const bool usable = certificate && SSL_CTX_use_certificate(ctx, certificate) == 1
                        && SSL_CTX_use_PrivateKey(ctx, identity.privateKey()) == 1 && SSL_CTX_check_private_key(ctx) == 1
                        && SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1
                        && SSL_CTX_set_ciphersuites(ctx, kCipherSuites) == 1;
    X509_free(certificate);
    if (!usable)
        throw CryptoError(openSslText("cannot set up the TLS context"));
    // No resumption: devices connect rarely and keep their connections; tickets would cost every
    // new connection two more records for nothing.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // A client that closes without TLS's closing alert has ended its stream, as on plain HTTP.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    made->_pin = identity.spkiSha256Base64();
    return made;
}

TlsServerContext::~TlsServerContext()
{
    SSL_CTX_free(_ctx);
}

// ---- TlsStream ----

TlsStream::TlsStream(ssl_ctx_st *context, int fd, Role role) : TlsStream(newSession(context, role), fd) {}

TlsStream::TlsStream(ssl_st *session, int fd) : _ssl(session), _fd(fd)
{
    BIO *bio = _ssl ? BIO_new(TlsStreamBio::method()) : nullptr;
    if (!bio) {
        SSL_free(_ssl);
        _ssl = nullptr;
        throw CryptoError(openSslText("cannot start a TLS session"));
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(_ssl, bio, bio);
    // Fewer, larger reads from the socket: whole records at once (a read still hands over at most
    // one record's bytes). A write retried after wantRead may come from a buffer that has moved.
    SSL_set_read_ahead(_ssl, 1);
    SSL_set_default_read_buffer_len(_ssl, 64 * 1024);
    SSL_set_mode(_ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsStream::~TlsStream()
{
    SSL_free(_ssl);
}

int TlsStream::_sendPending()
{
    while (_sent < _pending.size()) {
        const std::int64_t n = sys::sendSome(_fd, _pending.data() + _sent, _pending.size() - _sent);
        if (n > 0) {
            _sent += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Keep the batch from creeping along its buffer: what waits moves to the front.
            if (_sent >= kBatchBytes) {
                _pending.erase(_pending.begin(), _pending.begin() + std::ptrdiff_t(_sent));
                _sent = 0;
            }
            return 0;
        }
        _sendError = n < 0 ? errno : EPIPE;
        errno = _sendError;
        return -1;
    }
    _pending.clear();
    _sent = 0;
    if (_pending.capacity() > kKeptBatchCapacity)
        std::vector<char>().swap(_pending);
    return 1;
}

TlsStream::Status TlsStream::_result(int code)
{
    const int error = SSL_get_error(_ssl, code);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        return Status::wantRead;
    case SSL_ERROR_WANT_WRITE:
        return Status::wantWrite;
    case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return Status::closed;
    case SSL_ERROR_SYSCALL:
        // The end of the TCP stream without TLS's closing alert comes here (the BIO does not
        // answer BIO_CTRL_EOF): the peer has ended the stream all the same.
        if (ERR_peek_last_error() == 0) {
            if (errno == 0 && _sendError == 0)
                return Status::closed;
            _reason = std::strerror(_sendError != 0 ? _sendError : errno);
            _error = _reason;
            return Status::failed;
        }
        break;
    default:
        break;
    }
    _reason = failureOf(_ssl);
    _error = _reason.empty() ? "TLS error" : "TLS error: " + _reason;
    ERR_clear_error();
    return Status::failed;
}

TlsStream::Status TlsStream::handshake()
{
    if (_established)
        return Status::ok;
    ERR_clear_error();
    errno = 0;
    const int code = SSL_do_handshake(_ssl);
    // Whatever the handshake wrote (an alert on failure included) goes out at once; what the
    // socket does not take waits in unsent() like any other.
    _sendPending();
    if (code == 1) {
        _established = true;
        return Status::ok;
    }
    return _result(code);
}

std::size_t TlsStream::read(char *into, std::size_t capacity, Status &status)
{
    std::size_t got = 0;
    ERR_clear_error();
    errno = 0;
    if (SSL_read_ex(_ssl, into, capacity, &got) == 1) {
        status = Status::ok;
        return got;
    }
    status = _result(0);
    return 0;
}

TlsStream::Status TlsStream::gather(const char *data, std::size_t length)
{
    while (length > 0) {
        std::size_t written = 0;
        ERR_clear_error();
        errno = 0;
        // The BIO takes every record, so only the handshake can ask to wait here.
        if (SSL_write_ex(_ssl, data, length, &written) != 1)
            return _result(0);
        data += written;
        length -= written;
    }
    return Status::ok;
}

TlsStream::Status TlsStream::write(const char *data, std::size_t length)
{
    const Status status = gather(data, length);
    if (status != Status::ok && status != Status::wantRead && status != Status::wantWrite)
        return status;
    const Status flushed = flush();
    return status == Status::ok || flushed == Status::failed ? flushed : status;
}

TlsStream::Status TlsStream::flush()
{
    switch (_sendPending()) {
    case 1:
        return Status::ok;
    case 0:
        return Status::wantWrite;
    default:
        _reason = std::strerror(_sendError);
        _error = _reason;
        return Status::failed;
    }
}

TlsStream::Status TlsStream::shutdown()
{
    ERR_clear_error();
    SSL_shutdown(_ssl);  // close_notify; the peer's is not waited for
    ERR_clear_error();
    return flush();
}

void TlsStream::releaseBuffers()
{
    if (unsent() == 0 && _pending.capacity() > kIdleBatchCapacity) {
        std::vector<char>().swap(_pending);
        _sent = 0;
    }
    SSL_free_buffers(_ssl);  // refuses while a record is half read or unsent
}

std::string TlsStream::peerCertificateDer() const
{
    X509 *certificate = SSL_get1_peer_certificate(_ssl);
    if (!certificate)
        return {};
    unsigned char *der = nullptr;
    const int length = i2d_X509(certificate, &der);
    std::string out;
    if (length > 0)
        out.assign(reinterpret_cast<const char *>(der), std::size_t(length));
    OPENSSL_free(der);
    X509_free(certificate);
    return out;
}

}  // namespace nookbox::crypto
