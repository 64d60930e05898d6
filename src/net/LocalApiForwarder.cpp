#include "net/LocalApiForwarder.h"

#include "platform/SystemCalls.h"

#include "crypto/Base64Stream.h"
#include "models/Errors.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <QCoroSignal>

#include <http_parser.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace nookbox {

namespace {

// The request body goes out in pieces of this many base64 characters while the connection holds
// less than kWriteQueueBytes; a body found invalid after the server answered early is checked in
// pieces of kCheckChars per turn of the event loop.
constexpr qsizetype kDecodeChars = 256 * 1024;
constexpr qint64 kWriteQueueBytes = 512 * 1024;
constexpr qsizetype kCheckChars = 4 * 1024 * 1024;
constexpr qint64 kReadBufferBytes = 256 * 1024;
constexpr qint64 kQtReadAheadBytes = 16 * 1024;
// A streamed answer goes to the relay in pieces of about this many bytes; reading from the local
// server pauses while the relay connection has kStreamQueueBytes of them waiting.
constexpr qsizetype kStreamPieceBytes = 512 * 1024;
constexpr qint64 kStreamQueueBytes = 2 * 1024 * 1024;

// One request on one loopback connection, from the first byte out to the response message.
class LoopbackExchange : public QObject {
    Q_OBJECT
public:
    enum class Outcome { Pending, Done, Failed, BadBody, BadMessage };

    LoopbackExchange(int port, LocalConnector connect, RelayInvoke invoke, QPointer<RelaySocket> streamTo,
                     std::function<void()> streamDone)
        : _port(port)
        , _connect(std::move(connect))
        , _invoke(std::move(invoke))
        , _streamTo(std::move(streamTo))
        , _streamDone(std::move(streamDone))
    {
        http_parser_init(&_parser, HTTP_RESPONSE);
        _parser.data = this;
        http_parser_settings_init(&_settings);
        _settings.on_header_field = &LoopbackExchange::_onHeaderField;
        _settings.on_header_value = &LoopbackExchange::_onHeaderValue;
        _settings.on_headers_complete = &LoopbackExchange::_onHeadersComplete;
        _settings.on_body = &LoopbackExchange::_onBody;
        _settings.on_message_complete = &LoopbackExchange::_onMessageComplete;
        if (_invoke.bodyText)
            _bodyLeft = _invoke.bodyText->length;
        else
            _bodyLeft = _invoke.body.size();
    }

    void start()
    {
        // Qt reads ahead one block of its own, which it keeps and reuses; the rest is read
        // straight into _readBuffer (_readSome).
        _socket.setReadBufferSize(kQtReadAheadBytes);
        connect(&_socket, &QTcpSocket::connected, this, &LoopbackExchange::_onConnected);
        connect(&_socket, &QTcpSocket::bytesWritten, this, &LoopbackExchange::_sendBody);
        connect(&_socket, &QTcpSocket::readyRead, this, &LoopbackExchange::_onReadyRead);
        connect(&_socket, &QTcpSocket::disconnected, this, &LoopbackExchange::_onClosed);
        connect(&_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (error == QAbstractSocket::RemoteHostClosedError)
                _onClosed();
            else if (!_responseDone)
                _finish(Outcome::Failed, _socket.errorString().toStdString());
        });
        if (!_connect) {
            _socket.connectToHost(QHostAddress::LocalHost, quint16(_port));
            return;
        }
        const int fd = _connect();
        if (fd < 0) {
            _finish(Outcome::Failed, "the local HVN server is not listening");
            return;
        }
        if (!_socket.setSocketDescriptor(fd)) {
            ::close(fd);
            _finish(Outcome::Failed, _socket.errorString().toStdString());
            return;
        }
        _onConnected();
    }

    Outcome outcome = Outcome::Pending;
    bool finishedEmitted = false;
    bool streamed() const { return _stream != nullptr; }
    std::string error;
    QByteArray message;

signals:
    void finished();

private:
    void _finish(Outcome o, std::string why = {})
    {
        if (outcome != Outcome::Pending)
            return;
        outcome = o;
        error = std::move(why);
        if (o != Outcome::Done)
            message = QByteArray();
        if (o != Outcome::Done && _stream) {
            // Part of the answer is out: the relay connection is dropped, as the message cannot
            // be completed or taken back; the agent connects anew.
            _stream->wanted = nullptr;
            if (_streamTo)
                _streamTo->abort();
        }
        if (o == Outcome::BadBody && _invoke.bodyText) {
            const RelayBodyText &text = *_invoke.bodyText;
            error = relayMessageError(std::string_view(text.message.constData(), std::size_t(text.message.size())))
                        .value_or(std::string());
        }
        _invoke = RelayInvoke{};
        QObject::disconnect(&_socket, nullptr, this, nullptr);
        _socket.abort();
        // Not from inside the socket's or the parser's callbacks: the waiting task may end and
        // delete this object.
        QTimer::singleShot(0, this, [this] {
            finishedEmitted = true;
            emit finished();
        });
    }

    void _onConnected()
    {
        const QUrl url = QUrl::fromEncoded(
            QByteArray("http://127.0.0.1:") + QByteArray::number(_port) + QByteArray::fromStdString(_invoke.path),
            QUrl::TolerantMode);
        QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        if (target.isEmpty())
            target = QByteArray::fromStdString(_invoke.path);
        QByteArray head = QByteArray::fromStdString(_invoke.method) + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:"
            + QByteArray::number(_port) + "\r\n";
        for (const auto &[name, value] : _invoke.headers)
            head += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
        const qint64 bodySize = _invoke.bodyText ? _invoke.bodyText->decodedSize : _invoke.body.size();
        if (bodySize > 0)
            head += "Content-Length: " + QByteArray::number(bodySize) + "\r\n";
        head += "Connection: close\r\n\r\n";
        _socket.write(head);
        _sendBody();
    }

    // Writes the next pieces of the body while the connection's queue is short.
    void _sendBody()
    {
        while (outcome == Outcome::Pending && !_responseDone && _bodyLeft > 0
               && _socket.bytesToWrite() < kWriteQueueBytes) {
            if (_invoke.bodyText) {
                if (!_decodeNext(kDecodeChars)) {
                    _finish(Outcome::BadBody);
                    return;
                }
                _socket.write(_chunk);
            } else {
                const qsizetype from = _invoke.body.size() - _bodyLeft;
                const qsizetype n = std::min<qsizetype>(kDecodeChars, _bodyLeft);
                _socket.write(_invoke.body.constData() + from, n);
                _bodyLeft -= n;
            }
        }
        if (_bodyLeft == 0) {  // all sent: the message's bytes are no longer needed
            _invoke.body = QByteArray();
            _invoke.bodyText.reset();
        }
    }

    // The server answered before it had the whole body: the rest of the text must still be
    // canonical for the answer to count, checked a few MiB per turn of the event loop.
    void _checkRest()
    {
        if (outcome != Outcome::Pending)
            return;
        if (!_invoke.bodyText || _bodyLeft == 0) {
            _finish(Outcome::Done);
            return;
        }
        if (!_decodeNext(kCheckChars)) {
            _finish(Outcome::BadBody);
            return;
        }
        QTimer::singleShot(0, this, &LoopbackExchange::_checkRest);
    }

    // Decodes the next (at most) chars of the body text into _chunk; false when they are not
    // canonical base64.
    bool _decodeNext(qsizetype chars)
    {
        const RelayBodyText &text = *_invoke.bodyText;
        const qsizetype n = std::min(chars, _bodyLeft);
        _chunk.resize(0);
        if (!relayDecodeBodyText(text, text.length - _bodyLeft, n, _chunk))
            return false;
        _bodyLeft -= n;
        return true;
    }

    void _onReadyRead()
    {
        while (outcome == Outcome::Pending && !_responseDone) {
            if (_stream && _stream->queuedBytes() >= kStreamQueueBytes) {
                _readPaused = true;  // until the connection takes a piece
                return;
            }
            // One buffer for every read: a fresh one each time would be mapped and faulted in anew.
            if (_readBuffer.size() != kReadBufferBytes)
                _readBuffer.resize(kReadBufferBytes);
            const qint64 got = _readSome(_readBuffer.data(), kReadBufferBytes);
            if (got <= 0)
                break;
            const std::size_t used = http_parser_execute(&_parser, &_settings, _readBuffer.constData(), std::size_t(got));
            if (outcome != Outcome::Pending)
                return;
            if (_responseDone)
                break;
            if (used != std::size_t(got) || HTTP_PARSER_ERRNO(&_parser) != HPE_OK) {
                _finish(Outcome::Failed, std::string("bad response from the local HVN server: ")
                                             + http_errno_description(HTTP_PARSER_ERRNO(&_parser)));
                return;
            }
        }
        if (_responseDone && outcome == Outcome::Pending) {
            QObject::disconnect(&_socket, nullptr, this, nullptr);
            _socket.abort();
            _checkRest();
        }
    }

    // What Qt has read ahead, else straight from the socket into the caller's buffer (a copy less
    // per byte of a download). The end of the stream or an error is left for Qt to find (the
    // socket stays readable then), so that it reports them as usual.
    qint64 _readSome(char *into, qint64 max)
    {
        if (_socket.bytesAvailable() > 0)
            return _socket.read(into, max);
        const std::int64_t n = sys::receiveSome(int(_socket.socketDescriptor()), into, std::size_t(max));
        return n > 0 ? qint64(n) : 0;
    }

    // The relay connection took a piece of a streamed answer (reading goes on, and a close that
    // came meanwhile is handled after the bytes before it), or it ended (the answer fails).
    void _resumeReading()
    {
        if (_stream && _stream->isClosed() && outcome == Outcome::Pending && !_responseDone) {
            _finish(Outcome::Failed, "the relay connection ended during the answer");
            return;
        }
        if (!_readPaused)
            return;
        _readPaused = false;
        _onReadyRead();
        if (!_readPaused && std::exchange(_closedWhilePaused, false))
            _onClosed();
    }

    void _onClosed()
    {
        if (outcome != Outcome::Pending || _responseDone)
            return;
        if (_readPaused) {
            _closedWhilePaused = true;
            return;
        }
        _onReadyRead();
        if (outcome != Outcome::Pending || _responseDone)
            return;
        if (_headersDone)
            http_parser_execute(&_parser, &_settings, nullptr, 0);  // the end of a body read to the close
        if (_responseDone)
            _onReadyRead();
        else if (outcome == Outcome::Pending)
            _finish(Outcome::Failed, _headersDone ? "the local HVN server ended its response early"
                                                  : "no response from the local HVN server");
    }

    void _appendEncoded(const char *data, std::size_t n, bool last)
    {
        // Whole groups of 3 bytes go straight into the message (a streamed one's current piece);
        // up to 2 wait for the next piece.
        QByteArray &message = _stream ? _piece : this->message;
        const auto *in = reinterpret_cast<const unsigned char *>(data);
        if (_carryLen > 0) {
            while (_carryLen < 3 && n > 0) {
                _carry[_carryLen++] = *in++;
                --n;
            }
            if (_carryLen == 3 || last) {
                const qsizetype at = message.size();
                message.resize(at + 4);
                crypto::base64EncodeInto(_carry, std::size_t(_carryLen), message.data() + at);
                _carryLen = 0;
            }
        }
        const std::size_t whole = last ? n : n / 3 * 3;
        if (whole > 0) {
            const qsizetype at = message.size();
            message.resize(at + qsizetype((whole + 2) / 3 * 4));
            crypto::base64EncodeInto(in, whole, message.data() + at);
        }
        for (std::size_t i = whole; i < n; ++i)
            _carry[_carryLen++] = in[i];
    }

    static LoopbackExchange *self(http_parser *p) { return static_cast<LoopbackExchange *>(p->data); }

    static int _onHeaderField(http_parser *p, const char *at, std::size_t len)
    {
        LoopbackExchange *x = self(p);
        if (x->_inValue) {
            x->_headers.emplace_back(std::move(x->_field), std::move(x->_value));
            x->_field.clear();
            x->_value.clear();
            x->_inValue = false;
        }
        x->_field.append(at, len);
        return x->_field.size() > 8192 ? 1 : 0;
    }
    static int _onHeaderValue(http_parser *p, const char *at, std::size_t len)
    {
        LoopbackExchange *x = self(p);
        x->_inValue = true;
        x->_value.append(at, len);
        return x->_value.size() > 65536 ? 1 : 0;
    }
    static int _onHeadersComplete(http_parser *p)
    {
        LoopbackExchange *x = self(p);
        if (x->_inValue || !x->_field.empty())
            x->_headers.emplace_back(std::move(x->_field), std::move(x->_value));
        x->_headersDone = true;
        RelayHeaders lower;
        for (auto &[name, value] : x->_headers) {
            std::string n = name;
            std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            lower.emplace_back(std::move(n), std::move(value));
        }
        x->_headers.clear();
        const bool hasLength = p->content_length != ULLONG_MAX;  // http-parser's "no Content-Length"
        if (hasLength && p->content_length > std::uint64_t(kRelayMaxBodyBytes)) {
            x->_finish(Outcome::Failed, "local HVN response is too large");
            return 1;
        }
        std::string head;
        try {
            head = relayResponseHead(x->_invoke.id, int(p->status_code), lower);
        } catch (const std::exception &e) {
            x->_finish(Outcome::BadMessage, e.what());
            return 1;
        }
        const qint64 expected = hasLength ? qint64(p->content_length) : 0;
        // A large answer to a request sent whole streams to the relay (a request whose body the
        // server did not wait for is answered only after the rest of it is checked).
        if (hasLength && expected >= kRelayStreamMinBytes && x->_bodyLeft == 0 && x->_streamTo
            && x->_streamTo->state() == RelaySocket::State::Open) {
            x->_stream = x->_streamTo->beginText(std::move(x->_streamDone));
            if (x->_stream) {
                x->_stream->wanted = [weak = QPointer<LoopbackExchange>(x)] {
                    if (weak)
                        weak->_resumeReading();
                };
                x->_piece.reserve(kStreamPieceBytes + kReadBufferBytes * 2);
                x->_piece.append(head.data(), qsizetype(head.size()));
                return 0;
            }
        }
        x->message.reserve(qsizetype(head.size()) + (expected + 2) / 3 * 4 + qsizetype(kRelayResponseTail.size()));
        sys::adviseLargeBuffer(x->message.data(), std::size_t(x->message.capacity()));
        x->message.append(head.data(), qsizetype(head.size()));
        return 0;
    }
    // Hands the current piece of a streamed answer to the relay connection.
    void _sendPiece()
    {
        _streamTo->appendText(_stream, std::exchange(_piece, QByteArray()));
        _piece.reserve(kStreamPieceBytes + kReadBufferBytes * 2);
    }
    static int _onBody(http_parser *p, const char *at, std::size_t len)
    {
        LoopbackExchange *x = self(p);
        x->_bodyBytes += qint64(len);
        if (x->_bodyBytes > kRelayMaxBodyBytes) {
            x->_finish(Outcome::Failed, "local HVN response is too large");
            return 1;
        }
        x->_appendEncoded(at, len, false);
        if (x->_stream && x->_piece.size() >= kStreamPieceBytes && x->_streamTo)
            x->_sendPiece();
        return 0;
    }
    static int _onMessageComplete(http_parser *p)
    {
        LoopbackExchange *x = self(p);
        x->_appendEncoded(nullptr, 0, true);
        if (x->_stream) {
            x->_piece.append(kRelayResponseTail.data(), qsizetype(kRelayResponseTail.size()));
            if (x->_streamTo) {
                x->_sendPiece();
                x->_streamTo->finishText(x->_stream);
            }
            x->_stream->wanted = nullptr;
        } else {
            x->message.append(kRelayResponseTail.data(), qsizetype(kRelayResponseTail.size()));
        }
        x->_responseDone = true;
        http_parser_pause(p, 1);
        return 0;
    }

    int _port;
    LocalConnector _connect;
    RelayInvoke _invoke;
    QPointer<RelaySocket> _streamTo;
    std::function<void()> _streamDone;
    std::shared_ptr<RelaySocket::TextStream> _stream;  // a streamed answer under way
    QByteArray _piece;
    bool _readPaused = false;
    bool _closedWhilePaused = false;
    QTcpSocket _socket;
    http_parser _parser{};
    http_parser_settings _settings{};
    qsizetype _bodyLeft = 0;  // characters of the body text (or bytes of a decoded body) not yet sent
    QByteArray _chunk;
    QByteArray _readBuffer;  // what the loopback connection gave, one read at a time
    std::vector<std::pair<std::string, std::string>> _headers;
    std::string _field, _value;
    bool _inValue = false;
    bool _headersDone = false;
    bool _responseDone = false;
    qint64 _bodyBytes = 0;
    unsigned char _carry[3]{};
    int _carryLen = 0;
};

}  // namespace

QCoro::Task<RelayForwarded> LocalApiForwarder::forward(RelayInvoke invoke, QPointer<RelaySocket> streamTo,
                                                        std::function<void()> streamDone) const
{
    struct Later {
        void operator()(QObject *o) const { o->deleteLater(); }
    };
    const std::unique_ptr<LoopbackExchange, Later> exchange(
        new LoopbackExchange(_localPort, _connect, std::move(invoke), std::move(streamTo), std::move(streamDone)));
    exchange->start();
    if (!exchange->finishedEmitted)
        co_await qCoro(exchange.get(), &LoopbackExchange::finished);
    if (exchange->streamed() && exchange->outcome != LoopbackExchange::Outcome::Done)
        throw RelayStreamError(exchange->error);
    switch (exchange->outcome) {
    case LoopbackExchange::Outcome::Done:
        co_return RelayForwarded{std::move(exchange->message), exchange->streamed()};
    case LoopbackExchange::Outcome::BadBody:
        throw RelayBodyError(exchange->error);
    case LoopbackExchange::Outcome::BadMessage:
        throw RelayMessageError(exchange->error);
    default:
        throw HvnError(exchange->error.empty() ? "no response from the local HVN server" : exchange->error);
    }
}

}  // namespace nookbox

#include "LocalApiForwarder.moc"
