/*
 * Implements blocking loopback HTTP clients for driving a node from a test, plain or over TLS,
 * with optional Ed25519 request signing. A signing client turns a request into bytes, and a worker
 * thread opens a connection, sends them and parses the answer, while the test thread spins its Qt
 * event loop until the worker sets a flag. Reads and writes go through one receive and one send
 * helper that hide TLS and report failures through errno as the socket calls do. Bytes received
 * beyond one response stay in the connection's buffer for the next read.
 */
#include "HttpTestClient.h"

#include "models/Config.h"
#include "transport/SignatureVerifier.h"

#include <QEventLoop>
#include <QTimer>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace nookbox::test {

namespace {

bool iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values other than EOF, so bytes above 127 must be
        // cast to unsigned char first.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // A trailing carriage return is stripped as well as blanks; a value made up of blanks alone
    // becomes an empty string.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

// A client context that takes any certificate: the tests check the identity binding themselves.
SSL_CTX *clientContext(int maxVersion)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        throw std::runtime_error("cannot make a TLS client context");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A maxVersion of 0 means TLS 1.3; passing TLS1_2_VERSION makes the minimum and maximum equal
    // and so pins the session to TLS 1.2. The caller owns the returned context.
    SSL_CTX_set_max_proto_version(ctx, maxVersion != 0 ? maxVersion : TLS1_3_VERSION);
    return ctx;
}

}  // namespace

std::optional<std::string> HttpResult::header(std::string_view name) const
{
    // Headers are kept in the order they arrived, so a repeated name yields its first value.
    for (const auto &[n, v] : headers) {
        if (iequal(n, name))
            return v;
    }
    return std::nullopt;
}

// ---- RawConnection ----

RawConnection::RawConnection(int port, std::chrono::milliseconds timeout) : RawConnection(port, nullptr, timeout) {}

RawConnection::RawConnection(int port, const char *sourceAddress, std::chrono::milliseconds timeout)
{
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // The limit applies to each socket call, not to a whole exchange, so a peer that keeps
    // trickling bytes can stretch a read beyond it. 1500 ms becomes 1 s and 500000 µs.
    timeval tv{};
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (sourceAddress) {
        // The source port stays 0, so the kernel picks a free one and only the address is fixed.
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, sourceAddress, &source.sin_addr);
        if (::bind(_fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) {
            // errno is saved because close may overwrite it. The descriptor is closed by hand
            // because the destructor does not run for an object whose constructor throws here.
            const int err = errno;
            ::close(_fd);
            _fd = -1;
            throw std::runtime_error(std::string("bind: ") + std::strerror(err));
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(_fd);
        _fd = -1;
        throw std::runtime_error(std::string("connect: ") + std::strerror(err));
    }
}

RawConnection::RawConnection(int port, Transport transport, std::chrono::milliseconds timeout)
    : RawConnection(port, nullptr, timeout)
{
    if (!transport.tls)
        return;
    SSL_CTX *ctx = clientContext(transport.maxTlsVersion);
    _ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);  // the session holds its own reference
    // SSL_set_fd leaves ownership of the descriptor with this object, so close() has to release
    // both the session and the socket.
    if (!_ssl || SSL_set_fd(_ssl, _fd) != 1 || SSL_connect(_ssl) != 1) {
        char text[256] = "TLS handshake failed";
        if (const unsigned long code = ERR_get_error())
            ERR_error_string_n(code, text, sizeof text);
        // SSL_get_error also looks at this thread's OpenSSL error queue, so leftovers from a
        // failed handshake could distort the result of a later call.
        ERR_clear_error();
        // The delegated constructor has already finished, so the destructor still runs after this
        // throw; close() resets both members, which makes that second close do nothing.
        close();
        throw std::runtime_error(std::string("TLS: ") + text);
    }
}

std::string RawConnection::peerCertificateDer() const
{
    // SSL_get1_peer_certificate hands over a reference of its own, which is why the certificate is
    // freed below.
    X509 *certificate = _ssl ? SSL_get1_peer_certificate(_ssl) : nullptr;
    if (!certificate)
        return {};
    unsigned char *der = nullptr;
    // Given a null output pointer, i2d_X509 allocates the buffer itself, to be released with
    // OPENSSL_free. It returns a negative length on failure, which is clamped to 0 below and gives
    // an empty string.
    const int length = i2d_X509(certificate, &der);
    std::string out(reinterpret_cast<const char *>(der), std::size_t(std::max(length, 0)));
    OPENSSL_free(der);
    X509_free(certificate);
    return out;
}

long RawConnection::_receive(char *into, std::size_t capacity)
{
    if (!_ssl)
        return long(::recv(_fd, into, capacity, 0));
    std::size_t got = 0;
    if (SSL_read_ex(_ssl, into, capacity, &got) == 1)
        return long(got);
    const int error = SSL_get_error(_ssl, 0);
    ERR_clear_error();
    // The peer's TLS closing alert is mapped to 0, the value recv gives at the end of a plain
    // stream, so callers need no TLS case.
    if (error == SSL_ERROR_ZERO_RETURN)
        return 0;
    if (error == SSL_ERROR_SYSCALL && errno == 0)
        return 0;  // the end of the stream without TLS's closing alert
    // Failures inside TLS set no errno of their own. Reporting them as ECONNRESET keeps callers
    // from acting on a stale value such as EINTR, which would make them retry.
    if (error != SSL_ERROR_SYSCALL)
        errno = ECONNRESET;
    return -1;
}

long RawConnection::_send(const char *from, std::size_t length)
{
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would by
    // default end the test process.
    if (!_ssl)
        return long(::send(_fd, from, length, MSG_NOSIGNAL));
    std::size_t written = 0;
    if (SSL_write_ex(_ssl, from, length, &written) == 1)
        return long(written);
    ERR_clear_error();
    // send() builds its exception text from errno, so a failure must not leave it at 0.
    if (errno == 0)
        errno = EPIPE;
    return -1;
}

RawConnection::RawConnection(Connected socket, std::chrono::milliseconds timeout) : _fd(socket.fd)
{
    if (_fd < 0)
        throw std::runtime_error("no connection to take over");
    ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) & ~O_NONBLOCK);
    // The receive and send time-outs only take effect on a blocking socket, hence the cleared
    // O_NONBLOCK above. From here on the destructor closes the descriptor, so the caller must not.
    timeval tv{};
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

RawConnection::~RawConnection()
{
    close();
}

void RawConnection::close()
{
    // The session goes before the descriptor it uses. No TLS closing alert is sent, and since both
    // members are reset, calling this again is harmless.
    if (_ssl) {
        SSL_free(_ssl);
        _ssl = nullptr;
    }
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

bool RawConnection::trySend(std::string_view bytes)
{
    // One write may take only part of the bytes, so the loop drops what went and continues. When
    // this returns false, a leading part may already have been sent.
    while (!bytes.empty()) {
        const long n = _send(bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

std::size_t RawConnection::sendSome(std::string_view bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const long n = _send(bytes.data() + sent, bytes.size() - sent);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A time-out ends the loop just as a reset does, so a short count tells the caller how
            // much a peer that stopped reading has accepted.
            break;
        }
        sent += std::size_t(n);
    }
    return sent;
}

void RawConnection::send(std::string_view bytes)
{
    if (!trySend(bytes))
        throw std::runtime_error(std::string("send: ") + std::strerror(errno));
}

bool RawConnection::_fill()
{
    char buf[64 * 1024];
    while (true) {
        const long n = _receive(buf, sizeof buf);
        // True means at least one byte was added, so callers can loop on their own condition and
        // are sure of progress.
        if (n > 0) {
            _buffer.append(buf, std::size_t(n));
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

std::optional<HttpResult> RawConnection::readResponse(bool toHeadRequest)
{
    std::size_t headEnd;
    while ((headEnd = _buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!_fill())
            return std::nullopt;
    }
    HttpResult result;
    const std::string head = _buffer.substr(0, headEnd);
    // Only the head and its blank line are removed; body bytes read along with it stay at the
    // front of the buffer.
    _buffer.erase(0, headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    const auto sp = statusLine.find(' ');
    if (sp == std::string::npos)
        return std::nullopt;
    // For "HTTP/1.1 200 OK" the first space is at index 8, and atoi reads "200" and stops at the
    // next space.
    result.status = std::atoi(statusLine.c_str() + sp + 1);
    // The head was cut before its final line break, so the last header line finds no further one
    // and ends the loop. A head with just a status line skips the loop.
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            result.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
    }
    // Interim responses and answers to HEAD have no body, even if a Content-Length is given;
    // waiting for one would block until the time-out.
    if (result.status < 200 || toHeadRequest)
        return result;
    if (const auto length = result.header("Content-Length")) {
        const std::size_t n = std::stoull(*length);
        while (_buffer.size() < n) {
            if (!_fill())
                return std::nullopt;
        }
        result.body = _buffer.substr(0, n);
        _buffer.erase(0, n);
    } else {
        // Without a Content-Length the body is whatever comes until _fill reports false.
        // Transfer-Encoding is not looked at, so a chunked body keeps its chunk sizes.
        while (_fill()) {
        }
        result.body = std::move(_buffer);
        _buffer.clear();
    }
    return result;
}

std::string RawConnection::readToEnd(std::size_t step, std::chrono::milliseconds pause)
{
    // Bytes left over from an earlier read come first, so nothing already received is lost.
    std::string out = std::move(_buffer);
    _buffer.clear();
    std::string buf(step, '\0');
    while (true) {
        const long n = _receive(buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.append(buf.data(), std::size_t(n));
        std::this_thread::sleep_for(pause);
    }
}

bool RawConnection::readable(std::chrono::milliseconds within)
{
    // Bytes OpenSSL has already decrypted are no longer in the socket, so poll would not report
    // them and they must be checked separately.
    if (!_buffer.empty() || (_ssl && SSL_pending(_ssl) > 0))
        return true;
    pollfd p{_fd, POLLIN, 0};
    return ::poll(&p, 1, int(within.count())) > 0;
}

bool RawConnection::waitClosed(std::chrono::milliseconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    _buffer.clear();
    char buf[64 * 1024];
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{_fd, POLLIN, 0};
        // At least 1 ms is passed: a remainder under a millisecond rounds down to 0, and if the
        // deadline slips by between the two clock reads, a negative value would make poll wait
        // forever.
        const int r = ::poll(&p, 1, int(std::max<std::int64_t>(left.count(), 1)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        const long n = _receive(buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return true;  // reset
    }
    return false;
}

std::optional<HttpResult> exchangeOnce(int port, std::string_view bytes, bool toHeadRequest, Transport transport)
{
    RawConnection c(port, transport);
    if (!c.trySend(bytes))
        return c.readResponse(toHeadRequest);  // the server may have answered and closed early
    auto r = c.readResponse(toHeadRequest);
    // A client that sent its whole request may first get one or more 100 responses; the final one
    // follows on the same connection.
    while (r && r->status == 100)
        r = c.readResponse(toHeadRequest);
    return r;
}

void spinEventLoopUntil(const std::atomic<bool> &done)
{
    if (done)
        return;
    QEventLoop loop;
    // The flag is set by another thread and does not wake this event loop, so a timer looks at it
    // every 2 ms.
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done)
            loop.quit();
    });
    poll.start();
    loop.exec();
}

bool waitUntil(const std::function<bool()> &cond, std::chrono::milliseconds limit)
{
    if (cond())
        return true;
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(5);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (cond() || std::chrono::steady_clock::now() >= deadline)
            loop.quit();
    });
    tick.start();
    loop.exec();
    // The condition is evaluated afresh, so one that becomes true right at the deadline still
    // counts. It runs many times on this thread and must tolerate that.
    return cond();
}

// ---- SigningClient ----

std::string publicKeyText(const crypto::Ed25519KeyPair &key)
{
    return "ed25519:" + crypto::base64Encode(key.publicKey());
}

SigningClient::SigningClient(int port, const crypto::Ed25519KeyPair &key, std::string nodeId, Transport transport)
    : _port(port)
    , _key(crypto::Ed25519KeyPair::fromSeed(key.seed()))
    , _nodeId(std::move(nodeId))
    , _transport(transport)
{
}

std::string SigningClient::pubkeyText() const
{
    return publicKeyText(_key);
}

std::string SigningClient::signatureHeaders(std::string_view method, std::string_view target,
                                            std::string_view bodySha256Hex, std::int64_t timestamp) const
{
    // The signature covers the canonical form of the target, not its raw text, and the body only
    // through the hash the caller passes. Each returned line ends with a line break, so the text
    // can go straight into a request head.
    const std::string message = SignatureVerifier::canonicalString(
        bodySha256Hex, method, SignatureVerifier::canonicalPath(target), timestamp);
    const QByteArray sig = _key.sign(QByteArrayView(message.data(), qsizetype(message.size())));
    return "X-HVN-Node-Id: " + _nodeId + "\r\nX-HVN-Pubkey: " + pubkeyText()
        + "\r\nX-HVN-Timestamp: " + std::to_string(timestamp) + "\r\nX-HVN-Signature: " + crypto::base64Encode(sig)
        + "\r\n";
}

std::string SigningClient::build(const SignedRequest &r) const
{
    const std::int64_t ts = r.timestamp.value_or(nowSeconds());
    // What is signed and what is sent are chosen separately, so a test can send a body, target or
    // timestamp text that the signature does not match. Without overrides the two agree.
    const std::string &signedBody = r.signedBody ? *r.signedBody : r.body;
    const std::string message = SignatureVerifier::canonicalString(
        crypto::Sha256::hex(QByteArrayView(signedBody.data(), qsizetype(signedBody.size()))), r.method,
        SignatureVerifier::canonicalPath(r.signedTarget.value_or(r.target)), ts);
    const std::string sig =
        crypto::base64Encode(_key.sign(QByteArrayView(message.data(), qsizetype(message.size()))));

    std::string out = r.method + " " + r.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    out += "X-HVN-Node-Id: " + r.nodeId.value_or(_nodeId) + "\r\n";
    out += "X-HVN-Pubkey: " + r.pubkey.value_or(pubkeyText()) + "\r\n";
    out += "X-HVN-Timestamp: " + r.timestampText.value_or(std::to_string(ts)) + "\r\n";
    out += "X-HVN-Signature: " + r.signature.value_or(sig) + "\r\n";
    bool connectionSet = false;
    for (const auto &[name, value] : r.headers) {
        out += name + ": " + value + "\r\n";
        // A Connection header from the caller, in any letter case, suppresses the default "close"
        // and so allows several requests on one connection.
        connectionSet = connectionSet || iequal(name, "Connection");
    }
    if (!connectionSet)
        out += "Connection: close\r\n";
    if (r.chunked) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        // Several chunks, to exercise the per-chunk limit.
        constexpr std::size_t kChunk = 10000;
        // A 25000-byte body goes out as chunks of 10000, 10000 and 5000 bytes, with the
        // hexadecimal sizes 2710, 2710 and 1388. An empty body sends only the closing zero chunk.
        for (std::size_t i = 0; i < r.body.size(); i += kChunk) {
            const std::size_t n = std::min(kChunk, r.body.size() - i);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            out += size;
            out.append(r.body, i, n);
            out += "\r\n";
        }
        out += "0\r\n\r\n";
    } else {
        out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
        out += r.body;
    }
    return out;
}

HttpResult SigningClient::send(const SignedRequest &request) const
{
    const std::string bytes = build(request);
    const bool head = request.method == "HEAD";
    const int port = _port;
    const Transport transport = _transport;
    // Capturing by reference is sound because runOffThread joins the worker before it returns, so
    // these locals outlive it.
    auto result = runOffThread([&] { return exchangeOnce(port, bytes, head, transport); });
    if (!result)
        throw std::runtime_error("no response to " + request.method + " " + request.target);
    return *result;
}

}  // namespace nookbox::test
