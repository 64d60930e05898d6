#include "net/HvnRelayAgent.h"

#include "models/Identifiers.h"
#include "models/Text.h"

#include "crypto/Crypto.h"
#include "models/Models.h"
#include "pairing/StorageKeys.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QWebSocket>

#include <QCoroSignal>

#include <cstdio>
#include <ctime>
#include <memory>
#include <set>

namespace nookbox {

namespace {

// Wakes a coroutine that waits for the first of several signals.
class Latch : public QObject {
    Q_OBJECT
signals:
    void fired();
};

// Unicode code points of a UTF-8 text (the JSON parser has already checked the encoding).
std::size_t charCount(const std::string &utf8)
{
    std::size_t n = 0;
    for (unsigned char c : utf8)
        n += (c & 0xC0) != 0x80;
    return n;
}

class InvalidInvoke {};

bool validInvokePath(const std::string &method, const std::string &path)
{
    static const std::set<std::string> methods{"GET", "POST", "PUT", "DELETE"};
    if (!methods.count(method))
        return false;
    const std::size_t chars = charCount(path);
    if (chars < 1 || chars > std::size_t(HvnRelayAgent::kMaxPathChars) || path.rfind("/hvn/", 0) != 0)
        return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F)
            return false;
    const QUrl url(QString::fromStdString(path), QUrl::TolerantMode);
    return url.isValid() && url.scheme().isEmpty() && !url.hasFragment() && url.authority().isEmpty()
        && path.find('#') == std::string::npos;
}

std::vector<std::pair<std::string, std::string>> stringMap(const nlohmann::json &message)
{
    static const std::set<std::string> allowed{"content-type",  "range",           "x-hvn-node-id",
                                               "x-hvn-pubkey",  "x-hvn-timestamp", "x-hvn-signature"};
    auto it = message.find("headers");
    if (it == message.end() || !it->is_object() || it->size() > std::size_t(HvnRelayAgent::kMaxHeaderEntries))
        throw InvalidInvoke{};
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto entry = it->begin(); entry != it->end(); ++entry) {
        const std::string &name = entry.key();
        if (!entry.value().is_string())
            throw InvalidInvoke{};
        const std::string value = entry.value().get<std::string>();
        if (name.empty() || name.size() > std::size_t(HvnRelayAgent::kMaxHeaderNameChars))
            throw InvalidInvoke{};
        for (unsigned char c : name)
            if (c < 0x21 || c > 0x7E)
                throw InvalidInvoke{};
        if (charCount(value) > std::size_t(HvnRelayAgent::kMaxHeaderValueChars))
            throw InvalidInvoke{};
        for (unsigned char c : value)
            if (c < 0x20 && c != '\t')
                throw InvalidInvoke{};
        if (!allowed.count(asciiLower(name)))
            throw InvalidInvoke{};
        kept.emplace_back(name, value);
    }
    return kept;
}

QByteArray decodeBody(const nlohmann::json &message)
{
    auto it = message.find("body_b64");
    if (it == message.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw InvalidInvoke{};
    const std::string &text = it->get_ref<const std::string &>();
    if (text.empty())
        return {};
    if (text.size() > std::size_t(HvnRelayAgent::kMaxBodyB64Chars))
        throw InvalidInvoke{};
    // The strict decoder accepts only text that re-encodes to itself: standard alphabet, padded.
    auto body = crypto::base64DecodeStrict(text);
    if (!body || body->size() > HvnRelayAgent::kMaxBodyBytes || crypto::base64Encode(*body) != text)
        throw InvalidInvoke{};
    return *body;
}

std::string compactError(const char *code)
{
    return nlohmann::ordered_json{{"error", code}}.dump();
}

}  // namespace

HvnRelayAgent::HvnRelayAgent(std::string relayUrl, std::string nodeId, std::string storagePubkey, int localPort,
                             const StorageKeys &keys, Options options)
    : _relayUrl(std::move(relayUrl)), _nodeId(std::move(nodeId)), _storagePubkey(std::move(storagePubkey)),
      _localPort(localPort), _keys(keys), _options(std::move(options))
{
}

HvnRelayAgent::HvnRelayAgent(std::string relayUrl, std::string nodeId, std::string storagePubkey, int localPort,
                             const StorageKeys &keys)
    : HvnRelayAgent(std::move(relayUrl), std::move(nodeId), std::move(storagePubkey), localPort, keys, Options{})
{
}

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
    return _channel && _channel->state() == QAbstractSocket::ConnectedState;
}

void HvnRelayAgent::_log(const std::string &line) const
{
    if (_options.log) {
        _options.log(line);
        return;
    }
    const std::string withEnd = line + "\n";
    std::fwrite(withEnd.data(), 1, withEnd.size(), stderr);
}

void HvnRelayAgent::_validateConfiguration() const
{
    const bool nodeIdOk = isValidNodeId(_nodeId);
    if (!nodeIdOk || _storagePubkey != _keys.publicKeyString() || _localPort < 1 || _localPort > 65535)
        throw HvnError("invalid HVN relay agent configuration");
    const QUrl url(QString::fromStdString(_relayUrl), QUrl::StrictMode);
    const QString scheme = url.scheme();
    const bool ok = url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        && !url.host().isEmpty() && url.userInfo().isEmpty() && (url.path().isEmpty() || url.path() == QLatin1String("/"))
        && !url.hasQuery() && !url.hasFragment();
    if (!ok)
        throw HvnError("HVN relay URL must be an HTTPS/WSS origin");
}

QUrl HvnRelayAgent::_wsUri() const
{
    std::string base = _relayUrl;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    QUrl url(QString::fromStdString(base + kAgentPath));
    if (url.scheme() == QLatin1String("https"))
        url.setScheme(QStringLiteral("wss"));
    return url;
}

std::string HvnRelayAgent::isoTimestamp(std::chrono::system_clock::time_point when)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    std::int64_t secs = micros / 1000000;
    std::int64_t frac = micros % 1000000;
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    const std::time_t t = std::time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, int(frac / 1000));
    std::string out = buf;
    if (frac % 1000 != 0) {
        std::snprintf(buf, sizeof buf, "%03d", int(frac % 1000));
        out += buf;
    }
    return out + "Z";
}

std::string HvnRelayAgent::uuidV4()
{
    QByteArray b = crypto::randomBytes(16);
    b[6] = char((quint8(b[6]) & 0x0F) | 0x40);
    b[8] = char((quint8(b[8]) & 0x3F) | 0x80);
    const std::string hex = crypto::toHex(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-"
        + hex.substr(20);
}

std::string HvnRelayAgent::federationText(const std::string &nodeId, const std::string &timestamp,
                                          const std::string &nonce)
{
    return nodeId + "|" + timestamp + "|" + nonce + "|GET|" + kAgentPath + "|" + crypto::Sha256::hex(QByteArrayView());
}

std::string HvnRelayAgent::handshakeText(const std::string &nodeId, std::int64_t unixSeconds)
{
    const std::string head = "RELAY_HANDSHAKE\n" + nodeId + "\n" + std::to_string(unixSeconds);
    return head + "\n" + crypto::Sha256::hex(QByteArrayView(head.data(), qsizetype(head.size())));
}

std::vector<std::pair<QByteArray, QByteArray>> HvnRelayAgent::_federationHeaders() const
{
    const std::string timestamp = isoTimestamp(std::chrono::system_clock::now());
    const std::string nonce = uuidV4();
    const std::string text = federationText(_nodeId, timestamp, nonce);
    const QByteArray signature = _keys.signSync(QByteArrayView(text.data(), qsizetype(text.size())));
    return {{"X-Federation-Node-Id", QByteArray::fromStdString(_nodeId)},
            {"X-Federation-Timestamp", QByteArray::fromStdString(timestamp)},
            {"X-Federation-Nonce", QByteArray::fromStdString(nonce)},
            {"X-Federation-Signature", QByteArray::fromStdString(crypto::base64Encode(signature))}};
}

nlohmann::ordered_json HvnRelayAgent::_buildHandshake() const
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::int64_t seconds = micros / 1000000;
    if (micros < 0 && micros % 1000000 != 0)
        --seconds;
    const std::string text = handshakeText(_nodeId, seconds);
    const QByteArray signature = _keys.signSync(QByteArrayView(text.data(), qsizetype(text.size())));
    nlohmann::ordered_json h;
    h["node_id"] = _nodeId;
    h["storage_pubkey"] = _storagePubkey;
    h["timestamp"] = seconds;
    h["signature"] = crypto::base64Encode(signature);
    return h;
}

QCoro::Task<void> HvnRelayAgent::start()
{
    if (_running)
        co_return;
    _validateConfiguration();
    _running = true;
    co_await _connect();
}

QCoro::Task<void> HvnRelayAgent::stop()
{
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
    QPointer<QWebSocket> ws = _channel;
    _channel = nullptr;
    if (!ws)
        co_return;
    if (ws->state() != QAbstractSocket::UnconnectedState) {
        ws->close();
        // A peer that never answers the close frame must not hold the caller forever.
        if (ws && ws->state() != QAbstractSocket::UnconnectedState)
            co_await qCoro(ws.data(), &QWebSocket::disconnected, std::chrono::seconds(5));
    }
    if (ws) {
        ws->abort();
        ws->deleteLater();
    }
}

QCoro::Task<void> HvnRelayAgent::_connect()
{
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

        QNetworkRequest request(_wsUri());
        for (const auto &[name, value] : _federationHeaders())
            request.setRawHeader(name, value);

        auto *ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, nullptr);
        Latch latch;
        QTimer deadline;
        deadline.setSingleShot(true);
        bool done = false;
        QString error;
        auto finish = [&](const QString &e) {
            if (done)
                return;
            done = true;
            error = e;
            emit latch.fired();
        };
        QObject::connect(ws, &QWebSocket::connected, &latch, [&] { finish(QString()); });
        QObject::connect(ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &latch, [&](QAbstractSocket::SocketError) {
            finish(ws->errorString().isEmpty() ? QStringLiteral("connection error") : ws->errorString());
        });
        QObject::connect(ws, &QWebSocket::disconnected, &latch, [&] { finish(QStringLiteral("connection closed")); });
        QObject::connect(&deadline, &QTimer::timeout, &latch, [&] {
            finish(QStringLiteral("no connection within %1 ms").arg(_options.openTimeout.count()));
        });
        deadline.start(_options.openTimeout);
        ws->open(request);
        if (!done)
            co_await qCoro(&latch, &Latch::fired);
        deadline.stop();
        QObject::disconnect(ws, nullptr, &latch, nullptr);
        if (!*alive) {
            ws->abort();
            ws->deleteLater();
            co_return;
        }
        if (!error.isEmpty() || !_running) {
            ws->abort();
            ws->deleteLater();
            if (!error.isEmpty())
                failure = error;
        } else {
            const std::string handshake = _buildHandshake().dump();
            ws->sendTextMessage(QString::fromStdString(handshake));
            _channel = ws;
            _listen(ws);
        }
    } catch (const std::exception &e) {
        if (!*alive)
            co_return;
        failure = QString::fromUtf8(e.what());
        if (failure.isEmpty())
            failure = QStringLiteral("unknown error");
    }
    if (!failure.isEmpty()) {
        _log("relay agent connect failed: " + failure.toStdString());
        _scheduleReconnect();
    }
    _connecting = false;
}

void HvnRelayAgent::_listen(QWebSocket *ws)
{
    _subscribed = true;
    connect(ws, &QWebSocket::textMessageReceived, this, &HvnRelayAgent::_onMessage);
    connect(ws, &QWebSocket::binaryMessageReceived, this,
            [this](const QByteArray &) { _log("relay agent bad message: invalid relay message"); });
    connect(ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, ws](QAbstractSocket::SocketError) {
        // The listener ends here: the end of the connection that follows is not reported again.
        _log("relay agent ws error: " + ws->errorString().toStdString());
        _scheduleReconnect();
    });
    connect(ws, &QWebSocket::disconnected, this, [this] { _scheduleReconnect(); });
}

void HvnRelayAgent::_scheduleReconnect()
{
    if (!_running)
        return;
    _cancelListener();
    if (_channel)
        _channel->deleteLater();  // forgotten, not closed: it is already failing or gone
    _channel = nullptr;
    QTimer::singleShot(_options.reconnectDelay, this, [this] { _connect(); });
}

void HvnRelayAgent::_onMessage(const QString &text)
{
    nlohmann::json message;
    try {
        const QByteArray utf8 = text.toUtf8();
        if (utf8.size() > kMaxMessageBytes)
            throw HvnError("invalid relay message");
        message = nlohmann::json::parse(utf8.constData(), utf8.constData() + utf8.size());
        if (!message.is_object())
            throw HvnError("invalid relay message");
    } catch (const std::exception &e) {
        _log(std::string("relay agent bad message: ") + e.what());
        return;
    }
    auto type = message.find("type");
    if (type != message.end() && !type->is_null() && !(type->is_string() && type->get<std::string>() == "invoke"))
        return;
    if (!message.contains("method") || !message.contains("path"))
        return;
    _handleInvoke(std::move(message));
}

QCoro::Task<void> HvnRelayAgent::_handleInvoke(nlohmann::json message)
{
    std::optional<std::string> id;
    ValidInvoke invoke;
    try {
        auto idIt = message.find("id");
        if (idIt != message.end() && idIt->is_string() && charCount(idIt->get<std::string>()) <= std::size_t(kMaxIdChars))
            id = idIt->get<std::string>();
        const auto &method = message["method"];
        const auto &path = message["path"];
        if (!id || !method.is_string() || !path.is_string())
            throw InvalidInvoke{};
        invoke.method = asciiUpper(method.get<std::string>());
        invoke.path = path.get<std::string>();
        if (!validInvokePath(invoke.method, invoke.path))
            throw InvalidInvoke{};
        invoke.headers = stringMap(message);
        invoke.body = decodeBody(message);
    } catch (const InvalidInvoke &) {
        _sendInvalidInvoke(id);
        co_return;
    }
    message = nlohmann::json();  // the body may be large; keep only the decoded copy

    const std::shared_ptr<bool> alive = _alive;
    std::string failure;
    try {
        LocalResponse response = co_await _forward(invoke);
        if (!*alive)
            co_return;
        nlohmann::ordered_json out;
        out["type"] = "response";
        out["id"] = *id;
        out["status"] = response.status;
        nlohmann::ordered_json headers = nlohmann::ordered_json::object();
        for (const auto &[name, value] : response.headers)
            if (!headers.contains(name))
                headers[name] = value;
        out["headers"] = std::move(headers);
        out["body_b64"] = crypto::base64Encode(response.body);
        _send(out);
        co_return;
    } catch (const std::exception &e) {
        failure = e.what();
    }
    if (!*alive)
        co_return;
    _log("relay invoke " + invoke.method + " " + invoke.path + " failed: " + failure);
    _sendError(*id, 502, "agent_forward_failed");
}

QCoro::Task<HvnRelayAgent::LocalResponse> HvnRelayAgent::_forward(const ValidInvoke &invoke)
{
    // A client of its own per invoke: no cookies, connections or cache shared between devices.
    auto nam = std::make_unique<QNetworkAccessManager>();
    const QUrl url = QUrl::fromEncoded(
        QByteArray("http://127.0.0.1:") + QByteArray::number(_localPort) + QByteArray::fromStdString(invoke.path),
        QUrl::TolerantMode);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    for (const auto &[name, value] : invoke.headers)
        request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    const QByteArray verb = QByteArray::fromStdString(invoke.method);
    QPointer<QNetworkReply> reply = invoke.body.isEmpty() ? nam->sendCustomRequest(request, verb)
                                                          : nam->sendCustomRequest(request, verb, invoke.body);

    LocalResponse response;
    bool tooLarge = false;
    auto collect = [&] {
        while (reply && reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(1 << 20);
            if (response.body.size() + chunk.size() > kMaxBodyBytes) {
                tooLarge = true;
                reply->abort();
                return;
            }
            response.body += chunk;
        }
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, collect);
    if (!reply->isFinished())
        co_await qCoro(reply.data(), &QNetworkReply::finished);
    if (!tooLarge)
        collect();
    if (tooLarge) {
        reply->deleteLater();
        throw HvnError("local HVN response is too large");
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        const std::string error = reply->errorString().toStdString();
        reply->deleteLater();
        throw HvnError(error.empty() ? "no response from the local HVN server" : error);
    }
    response.status = status.toInt();
    for (const auto &[name, value] : reply->rawHeaderPairs())
        response.headers.emplace_back(name.toLower().toStdString(), value.toStdString());
    reply->deleteLater();
    co_return response;
}

void HvnRelayAgent::_sendInvalidInvoke(const std::optional<std::string> &id)
{
    nlohmann::ordered_json out;
    out["type"] = "response";
    if (id)
        out["id"] = *id;
    out["status"] = 400;
    out["headers"] = nlohmann::ordered_json{{"content-type", "application/json"}};
    const std::string body = compactError("invalid_invoke");
    out["body_b64"] = crypto::base64Encode(QByteArrayView(body.data(), qsizetype(body.size())));
    _send(out);
}

void HvnRelayAgent::_sendError(const std::string &id, int status, const char *error)
{
    nlohmann::ordered_json out;
    out["type"] = "response";
    out["id"] = id;
    out["status"] = status;
    out["headers"] = nlohmann::ordered_json{{"content-type", "application/json"}};
    const std::string body = compactError(error);
    out["body_b64"] = crypto::base64Encode(QByteArrayView(body.data(), qsizetype(body.size())));
    _send(out);
}

void HvnRelayAgent::_send(const nlohmann::ordered_json &message)
{
    if (!_channel)
        return;
    try {
        const std::string text = message.dump();
        const qint64 written = _channel->sendTextMessage(QString::fromStdString(text));
        if (written < qint64(text.size()))
            _log("relay agent send failed: " + _channel->errorString().toStdString());
    } catch (const std::exception &e) {
        _log(std::string("relay agent send failed: ") + e.what());
    }
}

}  // namespace nookbox

#include "HvnRelayAgent.moc"
