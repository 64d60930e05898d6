#include "transport/http/HttpConnection.h"

#include "transport/http/HttpText.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

namespace nookbox::http {

namespace {

using namespace std::chrono;

// File downloads: read this much at a time, and keep at most about kMaxQueued in the socket.
constexpr std::int64_t kFileChunk = 256 * 1024;
constexpr qint64 kMaxQueued = 1024 * 1024;
// Files up to this size are sent together with the response head in a single write.
constexpr std::int64_t kSmallFile = 64 * 1024;
// A closing connection whose peer keeps sending is cut off after this much.
constexpr std::int64_t kMaxDrainBytes = 8 * 1024 * 1024;
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::int64_t steadyMs()
{
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void appendNumber(std::string &out, std::uint64_t value)
{
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

std::string_view reasonPhrase(int status)
{
    const char *text = http_status_str(static_cast<http_status>(status));
    return (text && *text != '<') ? std::string_view(text) : std::string_view("Unknown");
}

// "Date: <IMF-fixdate>\r\n", formatted once per second. Names are fixed English, whatever the locale.
std::string_view dateHeaderLine()
{
    static constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local std::time_t cachedAt = -1;
    thread_local char line[64];
    thread_local int length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        std::tm t{};
        gmtime_r(&now, &t);
        length = std::snprintf(line, sizeof line, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n", kDays[t.tm_wday],
                               t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
        cachedAt = now;
    }
    return std::string_view(line, std::size_t(length));
}

// Response splitting is impossible by construction: handler-supplied texts never reach the
// socket with a line break in them.
void checkResponseHeaders(std::string_view contentType, std::initializer_list<Header> headers)
{
    if (!isValidHeaderValue(contentType))
        throw HttpError("invalid content type in response");
    for (const Header &h : headers) {
        if (!isValidHeaderName(h.name) || !isValidHeaderValue(h.value))
            throw HttpError("invalid response header " + std::string(h.name));
    }
}

HttpConnection *self(http_parser *p)
{
    return static_cast<HttpConnection *>(p->data);
}

}  // namespace

const http_parser_settings HttpConnection::_settings = [] {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_message_begin = &HttpConnection::_onMessageBegin;
    s.on_url = &HttpConnection::_onUrl;
    s.on_header_field = &HttpConnection::_onHeaderField;
    s.on_header_value = &HttpConnection::_onHeaderValue;
    s.on_headers_complete = &HttpConnection::_onHeadersComplete;
    s.on_body = &HttpConnection::_onBody;
    s.on_message_complete = &HttpConnection::_onMessageComplete;
    return s;
}();

HttpConnection::HttpConnection(HttpServer &server)
    : QObject(&server)
    , _server(server)
{
    http_parser_init(&_parser, HTTP_REQUEST);
    _parser.data = this;
    _inCapacity = std::size_t(std::max<qint64>(server._options.readBufferSize, 16 * 1024));
    _in.reset(new char[_inCapacity]);
    _inData = _in.get();
    _out.reserve(512);
}

HttpConnection::~HttpConnection()
{
    // Destroyed with the server without having died first: still release the handler's exchange.
    if (_exchange && _exchange->_connection == this)
        _exchange->_finish(false);
}

bool HttpConnection::open(qintptr descriptor)
{
    _socket = new QTcpSocket(this);
    if (!_socket->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        return false;
    }
    _socket->setReadBufferSize(_server._options.readBufferSize);
    QHostAddress peer = _socket->peerAddress();
    // An IPv4 client on a dual-stack socket is the IPv4 address it is.
    bool mapped = false;
    const quint32 v4 = peer.toIPv4Address(&mapped);
    _peerAddress = (mapped ? QHostAddress(v4) : peer).toString().toStdString();
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(_socket, &QTcpSocket::readyRead, this, &HttpConnection::_readyRead);
    connect(_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::_bytesWritten);
    connect(_socket, &QTcpSocket::disconnected, this, &HttpConnection::_die);
    connect(_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) { _abortNow(); });
    _idleSince = steadyMs();
    _setDeadline(_server._options.headerTimeout);
    return true;
}

void HttpConnection::drop()
{
    _abortNow();
}

void HttpConnection::expire()
{
    _abortNow();
}

void HttpConnection::_setDeadline(std::chrono::milliseconds fromNow)
{
    _deadline = steadyMs() + fromNow.count();
}

bool HttpConnection::_isHeadRequest() const
{
    // Only the request being answered counts, not one that is already over.
    return _exchange && _exchange->_connection == this && _exchange->_request._isHead;
}

// ---- parser callbacks ----

int HttpConnection::_onMessageBegin(http_parser *p)
{
    return self(p)->_messageBegin();
}

int HttpConnection::_onUrl(http_parser *p, const char *at, std::size_t len)
{
    self(p)->_exchange->_request._target.append(at, len);
    return 0;
}

int HttpConnection::_onHeaderField(http_parser *p, const char *at, std::size_t len)
{
    HttpConnection *c = self(p);
    HttpRequest &r = c->_exchange->_request;
    // A field name is a token: no blanks, no separators (a space before the colon is how
    // requests get smuggled past other parsers).
    for (std::size_t i = 0; i < len; ++i)
        if (!isTokenChar(static_cast<unsigned char>(at[i])))
            return 1;
    if (c->_headerPart != HeaderPart::field) {
        if (c->_headerPart == HeaderPart::value)
            c->_closeHeaderValue();
        HttpRequest::HeaderRef ref;
        ref.nameOffset = std::uint32_t(r._headerText.size());
        r._headers.push_back(ref);
        c->_headerPart = HeaderPart::field;
    }
    r._headerText.append(at, len);
    r._headers.back().nameLength += std::uint32_t(len);
    return 0;
}

int HttpConnection::_onHeaderValue(http_parser *p, const char *at, std::size_t len)
{
    HttpConnection *c = self(p);
    HttpRequest &r = c->_exchange->_request;
    // Obsolete line folding: a value that goes on after a line end. The parser hands the
    // continuation over as more of the value, right behind the line feed.
    const char before = at > c->_feedStart ? at[-1] : c->_lastFedByte;
    if (c->_headerPart == HeaderPart::value && before == '\n')
        return 1;
    if (c->_headerPart == HeaderPart::field) {
        r._headers.back().valueOffset = std::uint32_t(r._headerText.size());
        c->_headerPart = HeaderPart::value;
    }
    r._headerText.append(at, len);
    r._headers.back().valueLength += std::uint32_t(len);
    return 0;
}

void HttpConnection::_closeHeaderValue()
{
    HttpRequest &r = _exchange->_request;
    if (r._headers.empty())
        return;
    auto &h = r._headers.back();
    while (h.valueLength > 0 && isHeaderBlank(r._headerText[h.valueOffset + h.valueLength - 1]))
        --h.valueLength;
    while (h.valueLength > 0 && isHeaderBlank(r._headerText[h.valueOffset])) {
        ++h.valueOffset;
        --h.valueLength;
    }
}

int HttpConnection::_onHeadersComplete(http_parser *p)
{
    return self(p)->_headersComplete();
}

int HttpConnection::_onBody(http_parser *p, const char *at, std::size_t len)
{
    return self(p)->_body(at, len);
}

int HttpConnection::_onMessageComplete(http_parser *p)
{
    return self(p)->_messageComplete();
}

int HttpConnection::_stop(Pending pending)
{
    _pending = pending;
    http_parser_pause(&_parser, 1);
    return 0;
}

int HttpConnection::_messageBegin()
{
    // Reuse the previous exchange (and its buffers) unless a handler still holds it.
    if (_exchange && _exchange.use_count() == 1) {
        _exchange->_reset();
    } else {
        if (_exchange && _exchange->_connection == this)
            _exchange->_connection = nullptr;
        _exchange = std::make_shared<Exchange>();
    }
    _exchange->_connection = this;
    _exchange->_request._peerAddress = _peerAddress;
    _requestBegun = true;
    _headerPart = HeaderPart::none;
    _discardBody = false;
    _limit = 0;
    _bodyLength = 0;
    _state = State::head;
    _setDeadline(_server._options.headerTimeout);
    return 0;
}

int HttpConnection::_headersComplete()
{
    // HTTP/1.x only: a request line without a version (HTTP/0.9) is malformed, another
    // version is one this server does not speak.
    if (_parser.http_major == 0)
        return _stop(Pending::badRequest);
    if (_parser.http_major != 1)
        return _stop(Pending::versionNotSupported);
    if (_headerPart == HeaderPart::value)
        _closeHeaderValue();
    _headerPart = HeaderPart::none;

    HttpRequest &r = _exchange->_request;
    r._method = http_method_str(static_cast<http_method>(_parser.method));
    r._isHead = _parser.method == HTTP_HEAD;
    r._major = _parser.http_major;
    r._minor = _parser.http_minor;
    r._chunked = (_parser.flags & F_CHUNKED) != 0;
    r._hasContentLength = (_parser.flags & F_CONTENTLENGTH) != 0;
    r._contentLength = r._hasContentLength ? _parser.content_length : 0;
    const TargetParts parts = splitTarget(r._target);
    r._pathOffset = std::size_t(parts.path.data() - r._target.data());
    r._pathLength = parts.path.size();
    r._queryOffset = parts.query.empty() ? 0 : std::size_t(parts.query.data() - r._target.data());
    r._queryLength = parts.query.size();
    if (parts.path.empty())
        r._pathOffset = 0;
    _keepAlive = http_should_keep_alive(&_parser) != 0;

    BodyDecision decision;
    try {
        decision = _server._policy(r);
    } catch (const std::exception &e) {
        _server._logEvent(HttpServer::Event::internalError, e.what());
        return _stop(Pending::internalError);
    }
    switch (decision.kind) {
    case BodyDecision::Kind::respond:
        _early = std::move(decision.response);
        return _stop(Pending::respond);
    case BodyDecision::Kind::discard:
        _discardBody = true;
        break;
    case BodyDecision::Kind::hashOnly:
        _limit = decision.limit;
        if (r._hasContentLength && r._contentLength > std::uint64_t(std::max<std::int64_t>(_limit, 0)))
            return _stop(Pending::payloadTooLarge);
        // Hashed on the spool's threads like any large body, written nowhere.
        r._bodyFile = SpoolFile::createHashOnly();
        r._bodyFile->startHashing();
        break;
    case BodyDecision::Kind::read:
        _limit = decision.limit;
        if (r._hasContentLength) {
            if (r._contentLength > std::uint64_t(std::max<std::int64_t>(_limit, 0)))
                return _stop(Pending::payloadTooLarge);
            try {
                if (std::int64_t(r._contentLength) > _server._options.memoryBodyLimit) {
                    r._bodyFile = SpoolFile::create(_server._options.spoolFolder);
                    r._bodyFile->startHashing();
                } else
                    r._body.reserve(qsizetype(r._contentLength));
            } catch (const std::exception &e) {
                _server._logEvent(HttpServer::Event::internalError, e.what());
                return _stop(Pending::internalError);
            }
        }
        break;
    }

    // The client waits for this before sending the body; it is sent only once the body is wanted.
    const bool bodyFollows = r._chunked || (r._hasContentLength && r._contentLength > 0);
    if (bodyFollows && (r._major > 1 || (r._major == 1 && r._minor >= 1))) {
        const auto expect = r.header("expect");
        if (expect && iequals(*expect, "100-continue"))
            _socket->write(kContinue.data(), qint64(kContinue.size()));
    }
    _state = State::body;
    _setDeadline(_server._options.idleTimeout);
    return 0;
}

int HttpConnection::_body(const char *at, std::size_t len)
{
    if (_discardBody)
        return 0;
    HttpRequest &r = _exchange->_request;
    if (_bodyLength == 0) {
        if (_sha)
            _sha->reset();
        else
            _sha = std::make_unique<crypto::Sha256>();
    }
    _bodyLength += std::int64_t(len);
    if (_bodyLength > _limit)
        return _stop(Pending::payloadTooLarge);
    // A body in memory is hashed here; a spooled one by its file, from the first byte, on a
    // worker thread.
    try {
        if (!r._bodyFile && r._body.size() + qsizetype(len) > _server._options.memoryBodyLimit) {
            r._bodyFile = SpoolFile::create(_server._options.spoolFolder);
            r._bodyFile->startHashing();
            r._bodyFile->append(r._body.constData(), std::size_t(r._body.size()));
            r._body = QByteArray();
        }
        if (r._bodyFile) {
            r._bodyFile->append(at, len);
        } else {
            _sha->update(at, len);
            r._body.append(at, qsizetype(len));
        }
    } catch (const std::exception &e) {
        _server._logEvent(HttpServer::Event::internalError, e.what());
        return _stop(Pending::internalError);
    }
    return 0;
}

int HttpConnection::_messageComplete()
{
    HttpRequest &r = _exchange->_request;
    if (!_discardBody) {
        r._bodyRead = true;
        r._bodyLength = _bodyLength;
        if (_bodyLength == 0) {
            r._bodySha256.assign(kEmptySha256);
        } else if (r._bodyFile) {
            try {
                // Waits for the last bytes to be hashed and written; their flush goes on while
                // the handler checks the request.
                r._bodySha256 = r._bodyFile->finishHash();
            } catch (const std::exception &e) {
                _server._logEvent(HttpServer::Event::internalError, e.what());
                return _stop(Pending::internalError);
            }
        } else {
            r._bodySha256 = _sha->finishHex();
        }
    }
    if (_parser.upgrade)
        _keepAlive = false;  // no protocol switch here: answer, then close
    return _stop(Pending::dispatch);
}

// ---- socket events and the parse loop ----

void HttpConnection::_readyRead()
{
    switch (_state) {
    case State::head:
    case State::body:
        _pump();
        break;
    case State::closing:
        _discardInput();
        break;
    case State::handling:
    case State::streaming:
    case State::dead:
        // Pipelined bytes stay in the socket (bounded by its read buffer) until the response is over.
        break;
    }
}

qint64 HttpConnection::_readSocket(char *into, std::size_t capacity)
{
    // A large body is read straight from the socket once Qt's buffer is empty: one copy less
    // per byte. The end of the stream or an error is left for Qt to find (the socket stays
    // readable then), so that it reports them as usual.
    const bool spooling = _state == State::body && _exchange && _exchange->_request._bodyFile;
    if (!spooling || _socket->bytesAvailable() > 0)
        return _socket->read(into, qint64(capacity));
    ssize_t n;
    do {
        n = ::recv(int(_socket->socketDescriptor()), into, capacity, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? qint64(n) : 0;
}

void HttpConnection::_queuePump()
{
    if (_pumpQueued)
        return;
    _pumpQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _pumpQueued = false;
            if (_state == State::head || _state == State::body)
                _pump();
        },
        Qt::QueuedConnection);
}

void HttpConnection::_pump()
{
    if (_pumping)
        return;
    _pumping = true;
    while (_state == State::head || _state == State::body) {
        if (_inPos == _inEnd) {
            _inPos = _inEnd = 0;
            _inData = _in.get();
            std::size_t capacity = _inCapacity;
            SpoolFile *spool = _state == State::body && _exchange ? _exchange->_request._bodyFile.get() : nullptr;
            if (spool) {
                // A spooled body is read no faster than it is written and hashed; meanwhile the
                // socket's buffers hold the client back.
                if (spool->waitForRoom([self = QPointer<HttpConnection>(this)] {
                        if (self)
                            self->_queuePump();
                    }))
                    break;
                // The rest of a body of known length goes straight into the spool file's
                // buffer (never more than the body: the next request's bytes stay out).
                const HttpRequest &r = _exchange->_request;
                if (!_discardBody && !r._chunked && r._hasContentLength) {
                    const std::uint64_t left = r._contentLength - std::uint64_t(_bodyLength);
                    if (left > 0) {
                        const auto [space, room] = spool->appendSpace();
                        _inData = space;
                        capacity = std::size_t(std::min<std::uint64_t>({room, left, _inCapacity}));
                    }
                }
            }
            const qint64 n = _readSocket(_inData, capacity);
            if (n <= 0)
                break;
            _inEnd = std::size_t(n);
            if (_state == State::body)
                _setDeadline(_server._options.idleTimeout);
        }
        const std::size_t available = _inEnd - _inPos;
        _feedStart = _inData + _inPos;
        const std::size_t used = http_parser_execute(&_parser, &_settings, _inData + _inPos, available);
        if (used > 0)
            _lastFedByte = _inData[_inPos + used - 1];
        _inPos += used;
        if (_inData != _in.get() && _inPos != _inEnd) {
            // Not all taken as body (the request failed): keep the rest where it is safe.
            std::memmove(_in.get(), _inData + _inPos, _inEnd - _inPos);
            _inEnd -= _inPos;
            _inPos = 0;
            _inData = _in.get();
        }
        const http_errno err = HTTP_PARSER_ERRNO(&_parser);
        if (err == HPE_OK) {
            if (used == available)
                continue;
            _pending = Pending::badRequest;  // parser stopped without telling why
        } else if (err != HPE_PAUSED) {
            _pending = Pending::badRequest;
        }
        switch (std::exchange(_pending, Pending::none)) {
        case Pending::dispatch:
            _dispatch();
            break;
        case Pending::respond:
            _respondAndClose(_early);
            break;
        case Pending::payloadTooLarge:
            _respondAndClose(_server._options.payloadTooLarge);
            break;
        case Pending::internalError:
            _respondAndClose(_server._options.internalError);
            break;
        case Pending::versionNotSupported:
            _respondAndClose(Response{505, "text/plain; charset=utf-8", "HTTP version not supported"});
            break;
        case Pending::badRequest:
        case Pending::none:
            _respondAndClose(Response{400, "text/plain; charset=utf-8", "bad request"});
            break;
        }
    }
    _pumping = false;
}

void HttpConnection::_dispatch()
{
    std::shared_ptr<Exchange> exchange = _exchange;  // the handler may drop the connection meanwhile
    exchange->_dispatched = true;
    _state = State::handling;
    _deadline = 0;
    try {
        _server._handler(exchange);
    } catch (const std::exception &e) {
        _server._logEvent(HttpServer::Event::internalError, e.what());
        _failExchange(*exchange);
    } catch (...) {
        _server._logEvent(HttpServer::Event::internalError, "unknown exception");
        _failExchange(*exchange);
    }
}

void HttpConnection::_failExchange(Exchange &exchange)
{
    if (exchange._connection != this)
        return;
    if (!exchange._headersSent) {
        const Response &r = _server._options.internalError;
        sendReply(exchange, r.status, r.contentType, r.body, {});
    } else {
        _abortNow();
    }
}

void HttpConnection::_bytesWritten()
{
    if (_state == State::streaming) {
        _setDeadline(_server._options.idleTimeout);
        _fillFromFile();
    } else if (_state == State::closing && !_writeShut) {
        // The last response is still draining to a possibly slow reader: progress keeps it alive.
        if (_socket->bytesToWrite() == 0)
            _shutdownWrite();
        else
            _setDeadline(_server._options.idleTimeout);
    }
}

// ---- responses ----

void HttpConnection::_appendHead(int status, std::string_view contentType, std::uint64_t length,
                                 std::initializer_list<Header> headers)
{
    _out.append("HTTP/1.1 ");
    appendNumber(_out, std::uint64_t(status));
    _out += ' ';
    _out.append(reasonPhrase(status));
    _out.append("\r\n");
    _out.append(dateHeaderLine());
    if (!contentType.empty()) {
        _out.append("Content-Type: ");
        _out.append(contentType);
        _out.append("\r\n");
    }
    _out.append("Content-Length: ");
    appendNumber(_out, length);
    _out.append("\r\n");
    for (const Header &h : headers) {
        _out.append(h.name);
        _out.append(": ");
        _out.append(h.value);
        _out.append("\r\n");
    }
    if (!_keepAlive)
        _out.append("Connection: close\r\n");
    else if (_parser.http_major == 1 && _parser.http_minor == 0)
        _out.append("Connection: keep-alive\r\n");
    _out.append("\r\n");
}

void HttpConnection::sendReply(Exchange &exchange, int status, std::string_view contentType,
                               std::string_view body, std::initializer_list<Header> headers)
{
    checkResponseHeaders(contentType, headers);
    exchange._headersSent = true;
    _out.clear();
    _appendHead(status, contentType, body.size(), headers);
    if (!exchange._request._isHead)
        _out.append(body);
    // One write per response; flushing now saves a round through the event loop.
    _socket->write(_out.data(), qint64(_out.size()));
    _socket->flush();
    if (_state == State::dead)
        return;
    _responseDone(exchange);
}

void HttpConnection::sendFile(Exchange &exchange, int status, std::string_view contentType,
                              std::unique_ptr<QFile> file, std::int64_t offset, std::int64_t length,
                              std::initializer_list<Header> headers)
{
    if (!file || !file->isOpen() || !(file->openMode() & QIODevice::ReadOnly))
        throw HttpError("file to send is not open for reading");
    if (offset < 0 || length < 0)
        throw HttpError("invalid file range to send");
    checkResponseHeaders(contentType, headers);
    exchange._headersSent = true;
    _out.clear();
    _appendHead(status, contentType, std::uint64_t(length), headers);
    // A small file goes out with its head in one write: no streaming state, no extra round.
    const bool small = length <= kSmallFile && file->handle() >= 0 && !exchange._request._isHead;
    if (small && length > 0) {
        const std::size_t headSize = _out.size();
        _out.resize(headSize + std::size_t(length));
        std::int64_t done = 0;
        while (done < length) {
            const ssize_t got = ::pread(file->handle(), _out.data() + headSize + done, std::size_t(length - done),
                                        off_t(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                _server._logEvent(HttpServer::Event::internalError,
                                  "file ended early or could not be read: " + file->fileName().toStdString());
                _abortNow();
                return;
            }
            done += got;
        }
    }
    _socket->write(_out.data(), qint64(_out.size()));
    _socket->flush();
    if (_state == State::dead)
        return;
    if (exchange._request._isHead || length == 0 || small) {
        _responseDone(exchange);
        return;
    }
    _file = std::move(file);
    _fileFd = _file->handle();
    _fileOffset = offset;
    _fileRemaining = length;
    _state = State::streaming;
    _setDeadline(_server._options.idleTimeout);
    _fillFromFile();
}

void HttpConnection::_fillFromFile()
{
    while (_state == State::streaming && _fileRemaining > 0 && _socket->bytesToWrite() < kMaxQueued) {
        const std::int64_t want = std::min(kFileChunk, _fileRemaining);
        if (_chunk.size() < want)
            _chunk.resize(qsizetype(kFileChunk));
        qint64 got = -1;
        if (_fileFd >= 0) {
            do {
                got = ::pread(_fileFd, _chunk.data(), std::size_t(want), off_t(_fileOffset));
            } while (got < 0 && errno == EINTR);
        } else if (_file->seek(_fileOffset)) {
            got = _file->read(_chunk.data(), want);
        }
        if (got <= 0) {
            // The file shrank or failed under us: the announced length can no longer be met.
            _server._logEvent(HttpServer::Event::internalError,
                              "file ended early or could not be read while streaming: "
                                  + _file->fileName().toStdString());
            _abortNow();
            return;
        }
        _socket->write(_chunk.constData(), got);
        _fileOffset += got;
        _fileRemaining -= got;
    }
    if (_state == State::streaming && _fileRemaining == 0) {
        _file.reset();
        _fileFd = -1;
        _responseDone(*_exchange);
    }
}

void HttpConnection::_responseDone(Exchange &exchange)
{
    exchange._finish(true);
    if (_state == State::dead)
        return;
    if (!_keepAlive) {
        _beginClose();
        return;
    }
    _state = State::head;
    _requestBegun = false;
    _idleSince = steadyMs();
    _setDeadline(_server._options.idleTimeout);
    http_parser_pause(&_parser, 0);
    // Inside the parse loop the next pipelined request follows at once; otherwise (a handler
    // answered later) continue from the event loop, not from inside the handler.
    if (!_pumping)
        _queuePump();
}

void HttpConnection::abortExchange(Exchange &exchange)
{
    if (exchange._connection == this)
        _abortNow();
}

void HttpConnection::_respondAndClose(const Response &response)
{
    _keepAlive = false;
    const bool head = _isHeadRequest();
    _out.clear();
    _appendHead(response.status, response.contentType, response.body.size(), {});
    if (!head)
        _out.append(response.body);
    _socket->write(_out.data(), qint64(_out.size()));
    _socket->flush();
    if (_state == State::dead)
        return;
    // The request was never handed out: dropping it removes a partly spooled body.
    if (_exchange) {
        if (_exchange->_connection == this)
            _exchange->_finish(true);
        _exchange.reset();
    }
    _beginClose();
}

// Closing after a response, possibly with request bytes still unread: closing outright would
// make the kernel reset the connection and the client could lose the response. So: let the
// response drain, shut down our sending side, and discard input until the client closes or the
// drain time runs out.
void HttpConnection::_beginClose()
{
    _state = State::closing;
    _keepAlive = false;
    _inPos = _inEnd = 0;
    if (_socket->bytesToWrite() == 0)
        _shutdownWrite();
    else
        _setDeadline(_server._options.idleTimeout);
    _discardInput();
}

void HttpConnection::_shutdownWrite()
{
    _writeShut = true;
    ::shutdown(int(_socket->socketDescriptor()), SHUT_WR);
    _setDeadline(_server._options.drainTimeout);
}

void HttpConnection::_discardInput()
{
    while (_state == State::closing) {
        const qint64 n = _socket->read(_in.get(), qint64(_inCapacity));
        if (n <= 0)
            return;
        _drained += n;
        if (_drained > kMaxDrainBytes) {
            _abortNow();
            return;
        }
    }
}

void HttpConnection::_abortNow()
{
    if (_state == State::dead)
        return;
    if (_socket)
        _socket->abort();
    _die();
}

void HttpConnection::_die()
{
    if (_state == State::dead)
        return;
    _state = State::dead;
    _deadline = 0;
    _file.reset();
    _fileFd = -1;
    if (_exchange) {
        std::shared_ptr<Exchange> exchange = std::move(_exchange);
        if (exchange->_connection == this)
            exchange->_finish(false);
        // Unless a handler holds it, the exchange goes here, and with it a partly spooled body.
    }
    _server._remove(this);
    deleteLater();
}

}  // namespace nookbox::http
