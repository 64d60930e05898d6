#pragma once
// One accepted TCP connection of HttpServer: reads requests through its RequestReader, one at a
// time (pipelined requests wait, unparsed, in the buffers), hands each complete one to the
// handler, answers through its ResponseWriter and FileStreamer, and keeps the time-outs, the
// back-pressure of spooled bodies and the orderly close. It knows the server only as its
// ConnectionOwner, and its exchanges only as their Responder. Internal to the HTTP layer.
//
// When the server has TLS, a connection from the network picks its transport by its first
// byte: a TLS handshake record (0x16) makes it a TlsChannel, anything else plain HTTP on the
// QTcpSocket exactly as without TLS. Everything above the transport is the same for both.

#include "transport/http/ConnectionOwner.h"
#include "transport/http/FileStreamer.h"
#include "transport/http/HttpExchange.h"
#include "transport/http/RequestReader.h"
#include "transport/http/ResponseWriter.h"
#include "transport/http/TlsChannel.h"

#include <QIODevice>
#include <QObject>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace nookbox::http {

class HttpConnection final : public QObject, private Responder, private RequestReader::Events {
    Q_OBJECT
public:
    HttpConnection(ConnectionOwner &owner, QObject *parent);
    ~HttpConnection() override;

    // Takes over an accepted socket; false (descriptor closed) when Qt refuses it. source: for a
    // connection made inside the process (one end of a local pair, which has no address of its
    // own), whom it serves, its peer address from then on (always plain HTTP); empty: the
    // socket's peer.
    bool open(qintptr descriptor, const std::string &source = {});
    // Server stop: closes at once; a body still arriving is dropped with its spool file.
    void drop();
    // deadline() has passed: a time-out closes the connection; the end of a body's rate window
    // closes it when the body came too slowly.
    void expire();
    // Steady-clock milliseconds after which expire() is due; 0 for none.
    std::int64_t deadline() const;
    // Waiting for a request with none begun (a keep-alive connection between requests, or a
    // new one that has sent nothing yet), and since when (steady-clock milliseconds).
    bool isIdle() const { return _state == State::head && !_requestBegun && !_handshaking; }
    std::int64_t idleSince() const { return _idleSince; }
    // A request has begun and its head is not complete yet, and since when (steady-clock
    // milliseconds). A TLS handshake in progress counts as the first request's head.
    bool isReadingHead() const { return _state == State::head && (_requestBegun || _handshaking); }
    std::int64_t headSince() const { return _headSince; }
    // A head still arriving for headGrace milliseconds at least, or a body with a floor that has
    // brought less than its floor asks for over bodyGrace milliseconds at least (now:
    // steady-clock milliseconds). headSince() tells since when its request began.
    bool isSlow(std::int64_t now, std::int64_t headGrace, std::int64_t bodyGrace) const;
    const std::string &peerAddress() const { return _peerAddress; }
    // The transport is TLS (picked by the first byte; false until then).
    bool isTls() const { return _tls != nullptr; }
    // Made inside the process (open with a source), not accepted from the network.
    bool isLocal() const { return _local; }

private:
    enum class State {
        head,       // waiting for or reading a request head
        body,       // reading a body
        hashing,    // the body is in; its spooled part is still being written and hashed
        handling,   // the handler has the request; nothing more is parsed
        streaming,  // a file is being sent
        closing,    // last response written; half-closed and draining until the peer closes
        dead,
    };

    // ---- Responder: the exchange's response calls ----
    void sendReply(Exchange &exchange, int status, std::string_view contentType, std::string_view body,
                   std::initializer_list<Header> headers) override;
    void sendFile(Exchange &exchange, int status, std::string_view contentType, std::unique_ptr<QFile> file,
                  std::int64_t offset, std::int64_t length, std::initializer_list<Header> headers) override;
    void abortExchange(Exchange &exchange) override;

    // ---- RequestReader::Events ----
    HttpRequest &requestBegins() override;
    BodyDecision decideBody(HttpRequest &head) override;
    void bodyWanted(bool sendContinue) override;
    void internalError(const std::string &text) override;
    void storageFull(const std::string &text) override;

    bool _usePlain(qintptr descriptor);
    void _pickTransport();
    void _useTls(int descriptor);
    void _readyRead();
    qint64 _readSocket(char *into, std::size_t capacity);
    void _bytesWritten();
    void _noteUnsent();
    bool _answersPiledUp() const;
    void _pump();
    void _queuePump();
    void _readerStopped(RequestReader::Stop stop);
    void _finishBody();
    void _bodyFinished(bool complete);
    void _dispatch();
    void _respondAndClose(const Response &response);
    void _failExchange(Exchange &exchange);
    ResponseHead _responseHead(int status, std::string_view contentType, std::uint64_t length,
                               std::initializer_list<Header> headers) const;
    void _responseDone(Exchange &exchange);
    void _fillFromFile();
    void _beginClose();
    void _shutdownWrite();
    void _discardInput();
    void _abortNow();
    void _die();
    void _setDeadline(std::chrono::milliseconds fromNow);
    bool _isHeadRequest() const;

    ConnectionOwner &_owner;
    const ServerOptions &_options;
    QTcpSocket *_socket;  // a child: outlives the members below that use it
    // What requests are read from and answers written to: the socket, or the TLS channel (a
    // child too) that took over its descriptor.
    QIODevice *_io;
    TlsChannel *_tls = nullptr;
    // Before the transport is picked: the accepted descriptor, and the notifier that waits for
    // its first byte.
    int _undecidedFd = -1;
    QSocketNotifier *_firstByte = nullptr;
    bool _handshaking = false;
    // When the TLS handshake began: the first request's head time counts from there.
    std::int64_t _handshakeSince = 0;
    RequestReader _reader;
    ResponseWriter _writer;
    FileStreamer _streamer;
    State _state = State::head;
    std::string _peerAddress;
    bool _local = false;
    bool _requestBegun = false;
    std::int64_t _idleSince = 0;
    std::int64_t _headSince = 0;
    bool _pumping = false;
    bool _pumpQueued = false;
    bool _keepAlive = true;
    bool _writeShut = false;
    std::int64_t _deadline = 0;
    std::int64_t _drained = 0;
    // The body's rate floor (bytes per second, 0: none), the end of its current window, and the
    // body bytes parsed before the window began; the time it is given in all (milliseconds,
    // from bodyWanted), and when that is up (steady-clock milliseconds, 0: no such deadline).
    std::int64_t _minRate = 0;
    std::int64_t _rateCheckAt = 0;
    std::int64_t _windowStart = 0;
    std::int64_t _bodyTime = 0;
    std::int64_t _bodyDeadline = 0;
    // Unsent answer bytes as last reported to the owner; reading requests paused for them.
    std::int64_t _unsentReported = 0;
    bool _heldBack = false;
    // The last failure of the layer on this connection was a full spool file system: answered 507.
    bool _lackedSpace = false;
    // The current exchange; reused for the next request when no handler holds it any more.
    std::shared_ptr<Exchange> _exchange;

    std::unique_ptr<char[]> _in;
    std::size_t _inCapacity = 0;
    // What is being parsed: _in, or the free space of the spool file's current piece, which a
    // body of known length is read into directly.
    char *_inData = nullptr;
    std::size_t _inPos = 0;
    std::size_t _inEnd = 0;
};

}  // namespace nookbox::http
