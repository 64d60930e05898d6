#pragma once
// TLS on a non-blocking socket, done by OpenSSL on the file descriptor directly: no socket
// buffers in between, so each byte is copied once on its way in or out. Writes are gathered into
// large sends. The stream only moves bytes: whoever makes the SSL object chooses its context, its
// side (SSL_set_connect_state or SSL_set_accept_state) and what is verified, and watches the
// socket for the readiness the stream asks for (wantsWritable, writeWantsReadable).

#include <QString>

#include <cstddef>
#include <memory>

struct ssl_st;

namespace nookbox {

struct GatheredWire;

class TlsStream {
public:
    enum class Status {
        Done,        // the handshake is complete, or count bytes moved
        Wait,        // the socket has to become readable or writable first
        PeerClosed,  // (reads only) the peer ended the stream, with or without TLS's closing alert
        Failed,      // errorString() says why
    };
    struct Result {
        Status status;
        std::size_t count = 0;
    };

    // Takes over ssl and drives it over fd, which stays the caller's (it outlives the stream).
    // errorString() is set at once when the stream could not be set up.
    TlsStream(int fd, ssl_st *ssl);
    ~TlsStream();
    TlsStream(const TlsStream &) = delete;
    TlsStream &operator=(const TlsStream &) = delete;

    // Moves the handshake on; Failed leaves the reason to failureText (the caller knows who the
    // peer is).
    Status handshake();
    Result read(char *into, std::size_t max);
    // Hands the bytes to TLS, whose records wait in the gathered send until it is full or
    // flushed. After Wait, the same bytes are to be written again.
    Result write(const char *from, std::size_t length);
    // Sends what is gathered, as far as the socket takes it (a full socket is waited for like a
    // blocked write). False when the send failed.
    bool flush();
    // Sends TLS's closing alert without waiting for the answer.
    void shutdown();

    // What the stream waits for: the socket to be writable (a write found it full, or a read
    // needs to write first), or readable for a write to go on.
    bool wantsWritable() const { return _writeBlocked || _readWaitsForWritable; }
    bool writeWantsReadable() const { return _writeWaitsForReadable; }
    bool canWrite() const { return !_writeBlocked && !_writeWaitsForReadable; }
    // The socket became readable or writable: which of reading and writing can go on. Reading
    // when it became readable or a read waited for it to be writable; writing when it became
    // writable or a write waited for it to be readable.
    struct Turn {
        bool read;
        bool write;
    };
    Turn ready(bool readable);

    const QString &errorString() const { return _error; }
    ssl_st *ssl() const { return _ssl; }

    // what, followed by what OpenSSL says about why: the peer certificate's verification result,
    // else the last error it queued (cleared). ssl may be null.
    static QString failureText(ssl_st *ssl, const QString &what);

private:
    Status _outcome(bool done, bool reading);

    ssl_st *_ssl = nullptr;
    std::unique_ptr<GatheredWire> _wire;
    bool _writeBlocked = false;           // the last write or flush found the socket full
    bool _readWaitsForWritable = false;   // TLS asked to write before it can read on
    bool _writeWaitsForReadable = false;  // and to read before it can write on
    QString _error;
};

}  // namespace nookbox
