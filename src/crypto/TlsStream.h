#pragma once
// TLS done by OpenSSL straight on a non-blocking socket: no socket buffers of Qt's in between,
// so a byte is copied by the process once on its way in (decrypted into the caller's buffer)
// and once on its way out (encrypted into the batch of records that goes to the kernel). The
// records TLS writes are gathered into large sends (a send per 16 KiB record costs the kernel
// about twice what 256 KiB sends cost for the same bytes). The caller owns the descriptor and
// waits for readiness itself; every call here returns at once and says what it waits for.
//
// TlsServerContext is what a server shares among its connections: TLS 1.3 only, AES-GCM and
// ChaCha20-Poly1305 suites, the certificate bound to the node's identity (TlsIdentity).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace nookbox::crypto {

class TlsIdentity;

class TlsServerContext {
public:
    // Throws CryptoError when OpenSSL refuses the key or certificate.
    static std::shared_ptr<const TlsServerContext> make(const TlsIdentity &identity);
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext &) = delete;
    TlsServerContext &operator=(const TlsServerContext &) = delete;

    ssl_ctx_st *native() const { return _ctx; }
    // What a client pins (curl's --pinnedpubkey sha256//...): see TlsIdentity.
    const std::string &spkiSha256Base64() const { return _pin; }

private:
    TlsServerContext() = default;
    ssl_ctx_st *_ctx = nullptr;
    std::string _pin;
};

class TlsStream {
public:
    enum class Role { client, server };
    enum class Status {
        ok,         // done (all written, handshake complete, bytes read)
        wantRead,   // wait until the socket is readable, then call again
        wantWrite,  // wait until the socket is writable, then flush() (and call again)
        closed,     // the peer ended the stream (close_notify, or the end of the TCP stream)
        failed,     // a protocol or socket error: errorText() tells
    };

    // fd: a connected non-blocking socket, which stays the caller's to close. Throws
    // CryptoError when OpenSSL cannot start the session.
    TlsStream(ssl_ctx_st *context, int fd, Role role);
    // Takes over a session its maker has set up (its context, side and what it verifies of the
    // peer, such as the host name a client expects); null (SSL_new failed) throws CryptoError.
    TlsStream(ssl_st *session, int fd);
    ~TlsStream();
    TlsStream(const TlsStream &) = delete;
    TlsStream &operator=(const TlsStream &) = delete;

    // One step of the handshake; ok once it is complete. Either way the caller also waits for
    // a writable socket while unsent() is not 0.
    Status handshake();
    bool isEstablished() const { return _established; }
    // Decrypts into the buffer: the byte count (> 0), or 0 with status telling why none.
    std::size_t read(char *into, std::size_t capacity, Status &status);
    // Encrypts all of data and sends what the socket takes; what it does not take waits (unsent)
    // for flush(). The caller bounds how much it hands over by watching unsent(). Only wantRead
    // (TLS has to read first, as in a handshake) leaves the bytes untaken: they are to be written
    // again once the socket is readable.
    Status write(const char *data, std::size_t length);
    // As write(), but the records wait in the send batch until a batch's worth is there or
    // flush() sends them: for a caller that writes in many pieces (a frame's header, then its
    // payload) and flushes before it waits for the socket, so that small pieces cost no send of
    // their own.
    Status gather(const char *data, std::size_t length);
    // Sends what waits: ok when all went, wantWrite when the socket is full.
    Status flush();
    std::size_t unsent() const { return _pending.size() - _sent; }
    // Queues close_notify and flushes; the caller may shut its sending side once unsent() is 0.
    Status shutdown();
    // Hands back OpenSSL's record buffers and the send batch while nothing is in them (an idle
    // connection between requests); they come back with the next record.
    void releaseBuffers();
    // The peer's certificate in DER; empty before the handshake or without one.
    std::string peerCertificateDer() const;
    const std::string &errorText() const { return _error; }
    // The failure's cause without errorText()'s "TLS error: ", for a caller that says what failed
    // in words of its own: the peer certificate's verification result when that is what failed,
    // else OpenSSL's reason or the socket's error; may be empty.
    const std::string &failureReason() const { return _reason; }
    int fd() const { return _fd; }

private:
    friend struct TlsStreamBio;
    Status _result(int code);
    int _sendPending();

    ssl_st *_ssl = nullptr;
    int _fd = -1;
    bool _established = false;
    std::vector<char> _pending;
    std::size_t _sent = 0;     // of _pending
    int _sendError = 0;        // the errno of a send that failed after TLS handed its bytes over
    std::string _error;
    std::string _reason;
};

}  // namespace nookbox::crypto
