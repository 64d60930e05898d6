#pragma once
// One accepted TCP connection of HttpServer: feeds http-parser, decides each body at
// headers-complete time through the server's head policy, hands complete requests to the
// handler one at a time (pipelined requests wait, unparsed, in the buffers), writes responses
// and streams files. Internal to the HTTP layer.

#include "crypto/Crypto.h"
#include "transport/http/HttpExchange.h"
#include "transport/http/HttpServer.h"

#include <QByteArray>
#include <QObject>
#include <QTcpSocket>

#include <http_parser.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace nookbox::http {

class HttpConnection final : public QObject {
    Q_OBJECT
public:
    explicit HttpConnection(HttpServer &server);
    ~HttpConnection() override;

    // Takes over an accepted socket; false (descriptor closed) when Qt refuses it.
    bool open(qintptr descriptor);
    // Server stop: closes at once; a body still arriving is dropped with its spool file.
    void drop();
    // A time-out passed (see deadline()).
    void expire();
    // Steady-clock milliseconds after which the connection is closed; 0 for none.
    std::int64_t deadline() const { return _deadline; }
    // Waiting for a request with none begun (a keep-alive connection between requests, or a
    // new one that has sent nothing yet), and since when (steady-clock milliseconds).
    bool isIdle() const { return _state == State::head && !_requestBegun; }
    std::int64_t idleSince() const { return _idleSince; }
    const std::string &peerAddress() const { return _peerAddress; }

    // Called through Exchange, which has checked that the exchange is this connection's current
    // one and that nothing was sent yet.
    void sendReply(Exchange &exchange, int status, std::string_view contentType, std::string_view body,
                   std::initializer_list<Header> headers);
    void sendFile(Exchange &exchange, int status, std::string_view contentType, std::unique_ptr<QFile> file,
                  std::int64_t offset, std::int64_t length, std::initializer_list<Header> headers);
    void abortExchange(Exchange &exchange);

private:
    enum class State {
        head,       // waiting for or reading a request head
        body,       // reading a body
        handling,   // the handler has the request; nothing more is parsed
        streaming,  // a file is being sent
        closing,    // last response written; half-closed and draining until the peer closes
        dead,
    };
    enum class Pending { none, dispatch, respond, payloadTooLarge, internalError, badRequest, versionNotSupported };
    enum class HeaderPart { none, field, value };

    static int _onMessageBegin(http_parser *p);
    static int _onUrl(http_parser *p, const char *at, std::size_t len);
    static int _onHeaderField(http_parser *p, const char *at, std::size_t len);
    static int _onHeaderValue(http_parser *p, const char *at, std::size_t len);
    static int _onHeadersComplete(http_parser *p);
    static int _onBody(http_parser *p, const char *at, std::size_t len);
    static int _onMessageComplete(http_parser *p);
    static const http_parser_settings _settings;

    int _messageBegin();
    int _headersComplete();
    int _body(const char *at, std::size_t len);
    int _messageComplete();
    void _closeHeaderValue();
    int _stop(Pending pending);

    void _readyRead();
    qint64 _readSocket(char *into, std::size_t capacity);
    void _bytesWritten();
    void _pump();
    void _queuePump();
    void _dispatch();
    void _respondAndClose(const Response &response);
    void _failExchange(Exchange &exchange);
    void _appendHead(int status, std::string_view contentType, std::uint64_t length,
                     std::initializer_list<Header> headers);
    void _responseDone(Exchange &exchange);
    void _fillFromFile();
    void _beginClose();
    void _shutdownWrite();
    void _discardInput();
    void _abortNow();
    void _die();
    void _setDeadline(std::chrono::milliseconds fromNow);
    bool _isHeadRequest() const;

    HttpServer &_server;
    QTcpSocket *_socket = nullptr;
    http_parser _parser;
    State _state = State::head;
    Pending _pending = Pending::none;
    HeaderPart _headerPart = HeaderPart::none;
    std::string _peerAddress;
    bool _requestBegun = false;
    std::int64_t _idleSince = 0;
    // The bytes being parsed start here; the byte before them, for looking back across reads.
    const char *_feedStart = nullptr;
    char _lastFedByte = 0;
    bool _discardBody = false;
    bool _pumping = false;
    bool _pumpQueued = false;
    bool _keepAlive = true;
    bool _writeShut = false;
    std::int64_t _deadline = 0;
    std::int64_t _limit = 0;
    std::int64_t _bodyLength = 0;
    std::int64_t _drained = 0;
    std::unique_ptr<crypto::Sha256> _sha;
    // The current exchange; reused for the next request when no handler holds it any more.
    std::shared_ptr<Exchange> _exchange;
    Response _early;

    std::unique_ptr<char[]> _in;
    std::size_t _inCapacity = 0;
    // What is being parsed: _in, or the free space of the spool file's current piece, which a
    // body of known length is read into directly.
    char *_inData = nullptr;
    std::size_t _inPos = 0;
    std::size_t _inEnd = 0;
    std::string _out;

    std::unique_ptr<QFile> _file;
    int _fileFd = -1;
    std::int64_t _fileOffset = 0;
    std::int64_t _fileRemaining = 0;
    QByteArray _chunk;
};

}  // namespace nookbox::http
