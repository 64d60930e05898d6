#pragma once
// A connection's TLS side as the device its HTTP code reads and writes: a TlsStream on the
// accepted socket with the notifiers that drive it. It runs the handshake by itself, then says
// readyRead when records may have arrived and bytesWritten when what it held has gone (or, after
// a write the socket took at once, from the event loop, as a socket's own signal comes).
// Reading is unbuffered: read() decrypts straight into the caller's buffer (a spooled body's
// piece). Written bytes are encrypted at once; bytesToWrite() is the ciphertext still waiting
// for the socket, which the caller bounds as it bounds a socket's buffer. Internal to the HTTP
// layer.

#include "crypto/TlsStream.h"

#include <QIODevice>
#include <QSocketNotifier>

#include <memory>
#include <string>

namespace nookbox::http {

class TlsChannel final : public QIODevice {
    Q_OBJECT
public:
    // Takes over the descriptor (closed with the channel).
    TlsChannel(const crypto::TlsServerContext &context, int fd, QObject *parent);
    ~TlsChannel() override;
    // Begins the handshake, once the caller listens to the signals.
    void start();

    bool isSequential() const override { return true; }
    qint64 bytesToWrite() const override;
    bool isEstablished() const { return _stream.isEstablished(); }
    // Closes the socket at once, without TLS's closing alert.
    void abort();
    // Sends close_notify, then shuts the socket's sending side once that is out.
    void shutdownWrite();
    // Lets go of the record buffers while the connection waits between requests.
    void releaseBuffers() { _stream.releaseBuffers(); }
    const std::string &errorText() const { return _stream.errorText(); }

signals:
    void established();
    // The peer ended the stream: an orderly end.
    void peerClosed();
    // The handshake or a record failed, or the socket did: the connection is over.
    void failed();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    void _readable();
    void _writable();
    void _handshake();
    // Arms the notifiers a status asks for; false (and the end reported) for an end.
    bool _await(crypto::TlsStream::Status status);
    void _report(void (TlsChannel::*signal)());
    void _announceWritten();

    int _fd;
    crypto::TlsStream _stream;
    QSocketNotifier _readNotifier;
    QSocketNotifier _writeNotifier;
    bool _shutdownPending = false;
    bool _writtenQueued = false;
    bool _over = false;
};

}  // namespace nookbox::http
