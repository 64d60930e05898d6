/*
 * Keeps one outgoing WebSocket to a relay and answers the invokes arriving on it by forwarding
 * them to the node's local port. Each attempt signs fresh connection headers and a handshake, and
 * a failed or lost connection is retried after a delay while the agent runs. Messages may be read
 * on an executor thread, then invokes queue for a limited number of slots; the socket is paused
 * while either stage is busy. Coroutines that return to the agent's state after a wait first test
 * a shared flag that the destructor clears.
 */
#include "net/HvnRelayAgent.h"

#include "models/Identifiers.h"
#include "models/Log.h"

#include "crypto/Crypto.h"
#include "models/Config.h"
#include "models/Errors.h"
#include "pairing/StorageKeys.h"

#include "net/RelaySocket.h"
#include "platform/Executor.h"

#include <QTimer>

#include <QCoroSignal>

#include <string_view>
#include <variant>

namespace nookbox {

namespace {

// Wakes a coroutine that waits for the first of several signals.
class Latch : public QObject {
    Q_OBJECT
signals:
    void fired();
};

// readRelayMessageBytes for a thread of the executor: what it cannot read comes back as a bad
// message, for the loop to answer.
RelayMessage readOffLoop(const QByteArray &utf8, const std::vector<qsizetype> *marks) noexcept
{
    // The function is noexcept, so an exception that got past these handlers would end the
    // process.
    try {
        return readRelayMessageBytes(utf8, marks);
    } catch (const std::exception &e) {
        return RelayBadMessage{e.what()};
    } catch (...) {
        return RelayBadMessage{"invalid relay message"};
    }
}

}  // namespace

// The forwarder is built from _localPort and _options, so both must be declared before it in the
// class: members are initialised in declaration order, whatever order is written here.
HvnRelayAgent::HvnRelayAgent(std::string relayUrl, std::string nodeId, std::string storagePubkey, int localPort,
                             const StorageKeys &keys, Options options)
    : _relayUrl(std::move(relayUrl)), _nodeId(std::move(nodeId)), _storagePubkey(std::move(storagePubkey)),
      _localPort(localPort), _keys(keys), _options(std::move(options)),
      _forwarder(_localPort, _options.localConnection)
{
}

HvnRelayAgent::HvnRelayAgent(std::string relayUrl, std::string nodeId, std::string storagePubkey, int localPort,
                             const StorageKeys &keys)
    : HvnRelayAgent(std::move(relayUrl), std::move(nodeId), std::move(storagePubkey), localPort, keys, Options{})
{
}

// Suspended coroutines hold their own copy of the flag and leave when they find it false, without
// touching members. The listeners go before the abort, so that the end of the socket is not taken
// for a lost connection.
HvnRelayAgent::~HvnRelayAgent()
{
    *_alive = false;
    _running = false;
    _cancelListener();
    if (_channel) {
        _channel->abort();
        _channel->deleteLater();
    }
}

bool HvnRelayAgent::isConnected() const
{
    // _channel is set only once the handshake has been handed over, so a socket that is still
    // opening counts as not connected.
    return _channel && _channel->state() == RelaySocket::State::Open;
}

void HvnRelayAgent::_log(const std::string &line) const
{
    if (_options.log)
        _options.log(line);
    else
        qCInfo(logRelay, "%s", line.c_str());
}

void HvnRelayAgent::_validateConfiguration() const
{
    // The configured public key must be the one of the signing keys, because the handshake
    // announces the former and is signed with the latter.
    const bool nodeIdOk = isValidNodeId(_nodeId);
    if (!nodeIdOk || _storagePubkey != _keys.publicKeyString() || _localPort < 1 || _localPort > 65535)
        throw HvnError("invalid HVN relay agent configuration");
    const QUrl url(QString::fromStdString(_relayUrl), QUrl::StrictMode);
    const QString scheme = url.scheme();
    // Only a bare origin passes: a path of "/" is accepted, "/v1" is not, since _wsUri appends the
    // agent path directly.
    const bool ok = url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        && !url.host().isEmpty() && url.userInfo().isEmpty() && (url.path().isEmpty() || url.path() == QLatin1String("/"))
        && !url.hasQuery() && !url.hasFragment();
    if (!ok)
        throw HvnError("HVN relay URL must be an HTTPS/WSS origin");
}

QUrl HvnRelayAgent::_wsUri() const
{
    std::string base = _relayUrl;
    // Without this an origin ending in "/" would give a path with a doubled slash, if
    // kRelayAgentPath starts with one.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    QUrl url(QString::fromStdString(base + kRelayAgentPath));
    if (url.scheme() == QLatin1String("https"))
        url.setScheme(QStringLiteral("wss"));
    return url;
}

std::vector<std::pair<QByteArray, QByteArray>> HvnRelayAgent::_federationHeaders() const
{
    // The timestamp and nonce are made once, so the headers carry exactly the strings that were
    // signed.
    const std::string timestamp = relayIsoTimestamp(std::chrono::system_clock::now());
    const std::string nonce = relayUuidV4();
    const std::string text = relayFederationText(_nodeId, timestamp, nonce);
    const QByteArray signature = _keys.signSync(QByteArrayView(text.data(), qsizetype(text.size())));
    return {{"X-Federation-Node-Id", QByteArray::fromStdString(_nodeId)},
            {"X-Federation-Timestamp", QByteArray::fromStdString(timestamp)},
            {"X-Federation-Nonce", QByteArray::fromStdString(nonce)},
            {"X-Federation-Signature", QByteArray::fromStdString(crypto::base64Encode(signature))}};
}

nlohmann::ordered_json HvnRelayAgent::_buildHandshake() const
{
    // The clock is read once: the signed text and the message must name the same second.
    const std::int64_t seconds = nowSeconds();
    const std::string text = relayHandshakeText(_nodeId, seconds);
    const QByteArray signature = _keys.signSync(QByteArrayView(text.data(), qsizetype(text.size())));
    return relayHandshakeMessage(_nodeId, _storagePubkey, seconds, crypto::base64Encode(signature));
}

QCoro::Task<void> HvnRelayAgent::start()
{
    if (_running)
        co_return;
    // Validated before _running is set, so a bad configuration throws and leaves the agent
    // stopped. A connection that fails afterwards does not throw from here; _connect logs it and
    // schedules the next attempt.
    _validateConfiguration();
    _running = true;
    co_await _connect();
}

QCoro::Task<void> HvnRelayAgent::stop()
{
    // Cleared first, so that a pending reconnect timer or an attempt still opening finds the agent
    // stopped. Dropping the listeners before the close keeps it from being reported as a loss.
    _running = false;
    _cancelListener();
    co_await _closeChannel();
}

void HvnRelayAgent::_cancelListener()
{
    if (_channel && _subscribed)
        QObject::disconnect(_channel, nullptr, this, nullptr);
    _subscribed = false;
}

QCoro::Task<void> HvnRelayAgent::_closeChannel()
{
    // The pointer turns null if the socket is deleted during the wait. _channel is cleared before
    // it, so answers finishing meanwhile are not sent into a closing socket, and nothing after the
    // wait touches the agent.
    QPointer<RelaySocket> ws = _channel;
    _channel = nullptr;
    if (!ws)
        co_return;
    if (ws->state() != RelaySocket::State::Unconnected) {
        ws->close();
        // A peer that never answers the close frame must not hold the caller forever. Both ends
        // of the wait go through a latch of this frame: a signal awaited with a time-out is
        // delivered queued, and could still arrive at the awaiter after the time-out ended it.
        if (ws && ws->state() != RelaySocket::State::Unconnected) {
            Latch latch;
            QTimer bound;
            bound.setSingleShot(true);
            QObject::connect(ws.data(), &RelaySocket::disconnected, &latch, &Latch::fired);
            QObject::connect(&bound, &QTimer::timeout, &latch, &Latch::fired);
            // After five seconds without a disconnect the socket is aborted below.
            bound.start(std::chrono::seconds(5));
            co_await qCoro(&latch, &Latch::fired);
        }
    }
    if (ws) {
        ws->abort();
        ws->deleteLater();
    }
}

QCoro::Task<void> HvnRelayAgent::_connect()
{
    // One attempt at a time. Calling start() again while an attempt is still opening returns here,
    // and that attempt goes on because _running is true once more.
    if (!_running || _connecting)
        co_return;
    _connecting = true;
    const std::shared_ptr<bool> alive = _alive;
    QString failure;
    try {
        _cancelListener();
        co_await _closeChannel();
        if (!*alive)
            co_return;

        // The socket has no parent, and the destructor knows only _channel: until it is stored
        // there, each way out has to dispose of it.
        auto *ws = new RelaySocket(nullptr);
        ws->setMaxMessageBytes(kRelayMaxMessageBytes);
        ws->setKeepAlive(_options.quietBeforePing, _options.pingTimeout);
        Latch latch;
        QTimer deadline;
        deadline.setSingleShot(true);
        bool done = false;
        QString error;
        // The first event decides. An error followed by the disconnect it causes keeps the error's
        // text.
        auto finish = [&](const QString &e) {
            if (done)
                return;
            done = true;
            error = e;
            emit latch.fired();
        };
        QObject::connect(ws, &RelaySocket::connected, &latch, [&] { finish(QString()); });
        QObject::connect(ws, &RelaySocket::errorOccurred, &latch, [&](const QString &message) {
            finish(message.isEmpty() ? QStringLiteral("connection error") : message);
        });
        QObject::connect(ws, &RelaySocket::disconnected, &latch, [&] { finish(QStringLiteral("connection closed")); });
        QObject::connect(&deadline, &QTimer::timeout, &latch, [&] {
            finish(QStringLiteral("no connection within %1 ms").arg(_options.openTimeout.count()));
        });
        deadline.start(_options.openTimeout);
        ws->open(_wsUri(), _federationHeaders());
        // The outcome may already be known when open() returns; waiting then would miss the
        // latch's only signal.
        if (!done)
            co_await qCoro(&latch, &Latch::fired);
        deadline.stop();
        // The handlers above refer to locals of this frame and must not run once it is gone.
        QObject::disconnect(ws, nullptr, &latch, nullptr);
        if (!*alive) {
            ws->abort();
            ws->deleteLater();
            co_return;
        }
        // After a stop() during the wait the error can be empty: the socket is dropped, with no
        // failure logged and no retry.
        if (!error.isEmpty() || !_running) {
            ws->abort();
            ws->deleteLater();
            if (!error.isEmpty())
                failure = error;
        } else {
            // The handshake goes out before the socket becomes _channel, which _sendText writes
            // to, so no answer can precede it.
            const std::string handshake = _buildHandshake().dump();
            ws->sendText(QByteArray::fromStdString(handshake));
            _channel = ws;
            _listen(ws);
            _lastFailure.clear();
            Q_EMIT connectionChanged();
        }
    } catch (const std::exception &e) {
        if (!*alive)
            co_return;
        failure = QString::fromUtf8(e.what());
        if (failure.isEmpty())
            failure = QStringLiteral("unknown error");
    }
    // Cleared before _lost, whose reconnect would otherwise be turned away at the top of this
    // function.
    _connecting = false;
    if (!failure.isEmpty()) {
        _log("relay agent connect failed: " + failure.toStdString());
        _lost(failure.toStdString());
    }
}

void HvnRelayAgent::_listen(RelaySocket *ws)
{
    _subscribed = true;
    connect(ws, &RelaySocket::textMessageReceived, this, &HvnRelayAgent::_onMessage);
    // A bad message is only logged; the connection and its listeners stay.
    connect(ws, &RelaySocket::badMessage, this, [this] { _log("relay agent bad message: invalid relay message"); });
    connect(ws, &RelaySocket::errorOccurred, this, [this](const QString &message) {
        // The listener ends here: the end of the connection that follows is not reported again.
        _log("relay agent ws error: " + message.toStdString());
        _lost(message.isEmpty() ? "connection error" : message.toStdString());
    });
    connect(ws, &RelaySocket::disconnected, this, [this] { _lost("connection closed"); });
    // Invokes of an earlier connection may still hold slots, so a new socket can start out paused.
    _updatePause();
}

void HvnRelayAgent::_lost(std::string reason)
{
    // By the time the signal is emitted the reason is stored and, while running, _channel is null,
    // so a handler that calls isConnected() gets false.
    _lastFailure = std::move(reason);
    _scheduleReconnect();
    Q_EMIT connectionChanged();
}

void HvnRelayAgent::_scheduleReconnect()
{
    if (!_running)
        return;
    // Removing the listeners here keeps an error and the disconnect after it from scheduling two
    // reconnects.
    _cancelListener();
    if (_channel)
        _channel->deleteLater();  // forgotten, not closed: it is already failing or gone
    _channel = nullptr;
    // With this as its context the timer does nothing once the agent is destroyed; after a stop(),
    // _connect returns at once.
    QTimer::singleShot(_options.reconnectDelay, this, [this] { _connect(); });
}

void HvnRelayAgent::_onMessage(const QByteArray &utf8, const std::vector<qsizetype> *marks)
{
    // A message read off the event loop keeps its place: those after it wait their turn.
    if (_reading || (_options.executor && utf8.size() >= kReadOffLoopBytes)) {
        // The marks are copied because the message may be read only after this call has returned.
        _unread.push_back(Unread{utf8, marks ? std::optional(*marks) : std::nullopt});
        if (!_reading)
            _readUnread();
        _updatePause();
        return;
    }
    _take(readRelayMessageBytes(utf8, marks));
}

QCoro::Task<void> HvnRelayAgent::_readUnread()
{
    _reading = true;
    const std::shared_ptr<bool> alive = _alive;
    while (!_unread.empty()) {
        // The message lives in the coroutine's frame, because the executor's task refers to it
        // until the wait is over.
        Unread next = std::move(_unread.front());
        _unread.pop_front();
        const std::vector<qsizetype> *marks = next.marks ? &*next.marks : nullptr;
        // Short messages that queued behind a long one are read right here, in their turn.
        if (_options.executor && next.bytes.size() >= kReadOffLoopBytes) {
            auto reading = _options.executor->run([&next, marks] { return readOffLoop(next.bytes, marks); });
            RelayMessage message = co_await reading;
            if (!*alive)
                co_return;
            _take(std::move(message));
        } else {
            _take(readRelayMessageBytes(next.bytes, marks));
        }
    }
    _reading = false;
    _updatePause();
}

void HvnRelayAgent::_take(RelayMessage message)
{
    // Other message types (RelayIgnored) are neither answered nor logged.
    if (const auto *bad = std::get_if<RelayBadMessage>(&message))
        _log("relay agent bad message: " + bad->reason);
    else if (const auto *invalid = std::get_if<RelayInvalidInvoke>(&message))
        _send(relayErrorMessage(invalid->id, 400, "invalid_invoke"));
    else if (auto *invoke = std::get_if<RelayInvoke>(&message)) {
        _queued.push_back(std::move(*invoke));
        _startQueued();
    }
}

void HvnRelayAgent::_startQueued()
{
    if (!_running)
        _queued.clear();  // stopped: nobody would take their answers
    // A limit of zero or less counts as one slot; otherwise no invoke would ever start. The slot
    // is taken and the queue shortened before the handler runs, because it may finish at once and
    // enter this function again.
    while (_inFlight < std::max(1, _options.maxConcurrentInvokes) && !_queued.empty()) {
        ++_inFlight;
        RelayInvoke invoke = std::move(_queued.front());
        _queued.pop_front();
        _handleInvoke(std::move(invoke));
    }
    _updatePause();
}

// No further message is read while every slot is taken: the relay's next invokes (and their
// bodies) stay in the stream instead of in the node's memory.
void HvnRelayAgent::_updatePause()
{
    // With a limit of 2, the second running invoke pauses the socket, and the first to release its
    // slot resumes it if nothing is queued or being read.
    if (_channel)
        _channel->setPaused(_reading || !_queued.empty() || _inFlight >= std::max(1, _options.maxConcurrentInvokes));
}

QCoro::Task<void> HvnRelayAgent::_handleInvoke(RelayInvoke invoke)
{
    const std::shared_ptr<bool> alive = _alive;
    // The slot is free again once the answer is on its way (handed to the connection), once.
    auto release = [this, alive, released = std::make_shared<bool>(false)] {
        // The forwarder and the error paths below may both call this; the exchange keeps one
        // invoke from giving back two slots.
        if (!*alive || std::exchange(*released, true))
            return;
        --_inFlight;
        _startQueued();
    };
    // Copied because the invoke is moved into the forwarder, while the error paths still need
    // these.
    const std::string id = invoke.id;
    const std::string method = invoke.method;
    const std::string path = invoke.path;
    std::string failure;
    try {
        RelayForwarded response = co_await _forwarder.forward(std::move(invoke), _channel, release);
        if (!*alive)
            co_return;
        // A streamed answer went through the channel given to the forwarder, which also received
        // release, so nothing remains to be sent.
        if (!response.streamed)
            _sendText(std::move(response.message), release);
        co_return;
    } catch (const RelayStreamError &e) {
        if (!*alive)
            co_return;
        // No error message is sent here, since the relay already has part of an answer for this
        // id.
        _log("relay invoke " + method + " " + path + " failed after part of the answer was sent: " + e.what());
        release();
        co_return;
    } catch (const RelayBodyError &e) {
        if (!*alive)
            co_return;
        // A parse error is treated like any unreadable message and only logged; other body errors
        // are answered with 400.
        if (!e.parseError.empty())
            _log("relay agent bad message: " + e.parseError);
        else
            _send(relayErrorMessage(id, 400, "invalid_invoke"));
        release();
        co_return;
    } catch (const RelayMessageError &e) {
        if (!*alive)
            co_return;
        _log(std::string("relay agent send failed: ") + e.what());
        release();
        co_return;
    } catch (const std::exception &e) {
        failure = e.what();
    }
    if (!*alive)
        co_return;
    _log("relay invoke " + method + " " + path + " failed: " + failure);
    // The relay gets a fixed code; the exception's text stays in the log.
    _send(relayErrorMessage(id, 502, "agent_forward_failed"));
    release();
}

void HvnRelayAgent::_send(const nlohmann::ordered_json &message)
{
    // dump() throws on strings that are not valid UTF-8; caught here, this costs one answer and a
    // log line, not the caller.
    try {
        _sendText(QByteArray::fromStdString(message.dump()), nullptr);
    } catch (const std::exception &e) {
        _log(std::string("relay agent send failed: ") + e.what());
    }
}

void HvnRelayAgent::_sendText(QByteArray utf8, std::function<void()> done)
{
    if (!_channel) {
        // The answer is dropped when there is no connection, but its slot must still be freed, or
        // the queue would in time stand still.
        if (done)
            done();
        return;
    }
    if (!_channel->sendText(std::move(utf8), std::move(done)))
        _log("relay agent send failed: " + _channel->errorString().toStdString());
}

}  // namespace nookbox

#include "HvnRelayAgent.moc"
