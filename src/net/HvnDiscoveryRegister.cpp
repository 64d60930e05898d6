/*
 * Announces a node to a registry over HTTPS and then repeats a heartbeat for as long as it runs.
 * start() checks the configuration, posts the registration and arms a single-shot timer; each
 * timeout posts one heartbeat, whose result decides the next delay. Both kinds of request go
 * through _post(), which reports a failure as nullopt and a log line. The object may be destroyed
 * while a request is waiting, so the coroutines check a QPointer before they touch members again.
 */
#include "net/HvnDiscoveryRegister.h"

#include "models/Identifiers.h"
#include "models/Log.h"

#include "crypto/Crypto.h"
#include "models/Config.h"
#include "models/Errors.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QUrl>

#include <QCoroSignal>

#include <algorithm>
#include <memory>

using nlohmann::ordered_json;
using namespace std::chrono;

namespace nookbox {

namespace {
// Bounds the shift in _heartbeatOnce(), so a long outage cannot overflow it; the delay itself is
// limited by kMaxBackoff well before that.
constexpr int kMaxBackoffExponent = 10;
constexpr seconds kBaseBackoff{10};
constexpr seconds kMaxBackoff{600};

// Shared between the request's signal handlers and the coroutine waiting for it; the handlers
// may run while the coroutine frame is already gone.
struct PostState {
    QByteArray body;
    // Both flags are set before abort(), so whatever runs on the resulting finished signal already
    // sees why the request ended.
    bool tooLarge = false;
    bool timedOut = false;
};
}  // namespace

HvnDiscoveryRegister::HvnDiscoveryRegister(std::string discoveryUrl_, std::string nodeId_, std::string nodeUrl_,
                                           std::string storagePubkey_, std::string token,
                                           HvnDiscoveryOptions options, QObject *parent)
    : QObject(parent)
    , discoveryUrl(std::move(discoveryUrl_))
    , nodeId(std::move(nodeId_))
    , nodeUrl(std::move(nodeUrl_))
    , storagePubkey(std::move(storagePubkey_))
    , softwareVersion(kSoftwareVersion)
    , _token(std::move(token))
    , _options(std::move(options))
    , _heartbeatTimer(new QTimer(this))
{
    // The next heartbeat is armed after the answer to the last one, so a slow registry delays
    // heartbeats instead of piling them up.
    _heartbeatTimer->setSingleShot(true);
    connect(_heartbeatTimer, &QTimer::timeout, this, [this] { _onHeartbeatTimer(); });
}

HvnDiscoveryRegister::~HvnDiscoveryRegister() = default;

void HvnDiscoveryRegister::_log(const std::string &line) const
{
    if (_options.log)
        _options.log(line);
    else
        qCInfo(logDiscovery, "%s", line.c_str());
}

// Accepts scheme, host and optional port, with at most a lone "/" as path. User info, a longer
// path, a query or a fragment is refused, because _post() appends its own path to this text.
bool HvnDiscoveryRegister::_isSecureOrigin(const std::string &url)
{
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid())
        return false;
    const QString path = parsed.path();
    return parsed.scheme() == QLatin1String("https") && !parsed.host().isEmpty() && parsed.userInfo().isEmpty()
        && (path.isEmpty() || path == QLatin1String("/")) && !parsed.hasQuery() && !parsed.hasFragment();
}

bool HvnDiscoveryRegister::_validToken() const
{
    // The length is counted in bytes, and both limits, 32 and 4096, are themselves allowed.
    if (_token.size() < 32 || _token.size() > 4096)
        return false;
    // The token becomes part of a header line, so blanks, control characters and DEL are refused.
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
    // count as a control character.
    return std::none_of(_token.begin(), _token.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

void HvnDiscoveryRegister::_validateConfiguration() const
{
    if (!_isSecureOrigin(discoveryUrl))
        throw HvnError("HVN Discovery URL must be an HTTPS origin");
    if (!_isSecureOrigin(nodeUrl))
        throw HvnError("HVN advertised node URL must be an HTTPS origin");
    if (!isValidNodeId(nodeId) || !crypto::decodePublicKeyText(storagePubkey) || !_validToken())
        throw HvnError("invalid HVN Discovery identity configuration");
}

std::string HvnDiscoveryRegister::_pubkeyBase64() const
{
    // Cuts by length without comparing the prefix, so it relies on the key check in
    // _validateConfiguration(). A text shorter than the prefix would make substr throw.
    return storagePubkey.substr(kPublicKeyPrefix.size());
}

QCoro::Task<void> HvnDiscoveryRegister::start()
{
    if (_running)
        co_return;
    _validateConfiguration();
    // Set before the wait, so a second start() during the registration returns at once instead of
    // registering again.
    _running = true;
    QPointer<HvnDiscoveryRegister> self(this);
    const auto answer = co_await _register();
    if (!self)
        co_return;
    // The type is checked before get(), which throws on a value that is not a string.
    const bool trusted = answer && answer->contains("trust_status") && (*answer)["trust_status"].is_string()
        && (*answer)["trust_status"].get<std::string>() == "trusted";
    // Also reached when there was no usable answer at all, such as a time-out or an HTTP error.
    // Clearing the flag lets the caller try start() again.
    if (!trusted) {
        _running = false;
        throw HvnError("storage node is not trusted by Discovery");
    }
    // stop() may have been called while the registration was in flight.
    if (_running)
        _scheduleHeartbeat();
}

void HvnDiscoveryRegister::stop()
{
    _running = false;
    _heartbeatTimer->stop();
}

QCoro::Task<std::optional<ordered_json>> HvnDiscoveryRegister::_register()
{
    ordered_json body = ordered_json::object();
    body["node_id"] = nodeId;
    body["node_url"] = nodeUrl;
    body["capabilities"] = ordered_json::array({"storage"});
    body["software_version"] = softwareVersion;
    body["cluster_id"] = "default";
    body["signing_public_key"] = _pubkeyBase64();
    // Hands back the task of _post() itself; the body is moved into that coroutine's own
    // parameter, so nothing here has to outlive the call.
    return _post("/registry/nodes", std::move(body));
}

void HvnDiscoveryRegister::_scheduleHeartbeat(milliseconds delay)
{
    // The log line in _heartbeatOnce() names the nominal delay, not this scaled one.
    const milliseconds real = _options.scaleDelay ? _options.scaleDelay(delay) : delay;
    _heartbeatTimer->start(real);
}

QCoro::Task<void> HvnDiscoveryRegister::_onHeartbeatTimer()
{
    QPointer<HvnDiscoveryRegister> self(this);
    const bool ok = co_await _heartbeatOnce();
    // Only success is scheduled here, with the default delay. After a failure _heartbeatOnce() has
    // already armed the timer with its backoff, and a second start would overwrite it.
    if (self && ok && _running)
        _scheduleHeartbeat();
}

QCoro::Task<bool> HvnDiscoveryRegister::_heartbeatOnce()
{
    if (!_running)
        co_return false;
    ordered_json body = ordered_json::object();
    body["software_version"] = softwareVersion;
    body["signing_public_key"] = _pubkeyBase64();
    QPointer<HvnDiscoveryRegister> self(this);
    const auto answer = co_await _post("/registry/nodes/" + nodeId + "/heartbeat", std::move(body));
    if (!self)
        co_return false;
    if (answer) {
        _failures = 0;
        co_return true;
    }
    // Uses the count before this failure: the first failure waits 10 s, the second 20 s, the sixth
    // 320 s, and the seventh would be 640 s but is held at 600 s.
    const int n = std::clamp(_failures, 0, kMaxBackoffExponent);
    ++_failures;
    const seconds delay = std::min<seconds>(kBaseBackoff * (1 << n), kMaxBackoff);
    _log("discovery heartbeat failed (" + std::to_string(_failures) + "), retry in " + std::to_string(delay.count())
         + "s");
    // stop() may have come during the request; arming the timer then would bring the heartbeats
    // back.
    if (_running)
        _scheduleHeartbeat(delay);
    co_return false;
}

QCoro::Task<std::optional<ordered_json>> HvnDiscoveryRegister::_post(std::string path, ordered_json body)
{
    // Everything needed after the first suspension is copied here: the owner may be gone by then,
    // and with it whatever its log sink writes to. Its lines then go to the category.
    const auto log = [self = QPointer<HvnDiscoveryRegister>(this)](const std::string &line) {
        if (self)
            self->_log(line);
        else
            qCInfo(logDiscovery, "%s", line.c_str());
    };
    std::string base = discoveryUrl;
    // The paths passed in begin with a slash, so a trailing one in the configured URL would be
    // doubled.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    const QUrl url(QString::fromStdString(base + path));

    QNetworkRequest request(url);
    // Redirects are not followed, so the bearer token is not carried on to another address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // This limit counts time without any transfer, not the total duration, so a slow answer that
    // keeps moving is not cut off.
    request.setTransferTimeout(int(_options.chunkPauseTimeout.count()));
    request.setRawHeader("content-type", "application/json; charset=utf-8");
    request.setRawHeader("authorization", QByteArray("Bearer ") + QByteArray::fromStdString(_token));
    const std::string text = body.dump();

    // A client of its own for each request, deleted afterwards with any connection it holds.
    // deleteLater, because the reply may finish from inside one of its own signals (abort).
    auto *nam = new QNetworkAccessManager();
    nam->setAutoDeleteReplies(false);
    const auto state = std::make_shared<PostState>();
    // The reply is a child of the manager, as the timers below are, so deleting the manager frees
    // them all.
    QNetworkReply *reply = nam->post(request, QByteArray::fromStdString(text));

    auto *connectTimer = new QTimer(nam);
    connectTimer->setSingleShot(true);
    auto *headerTimer = new QTimer(nam);
    headerTimer->setSingleShot(true);
    const auto expire = [state, reply] {
        state->timedOut = true;
        reply->abort();
    };
    // The limits follow each other: the connect timer runs until TLS is established, the header
    // timer from the sent request to the first response headers, and the transfer time-out covers
    // pauses in the body.
    QObject::connect(connectTimer, &QTimer::timeout, reply, expire);
    QObject::connect(headerTimer, &QTimer::timeout, reply, expire);
    QObject::connect(reply, &QNetworkReply::encrypted, connectTimer, &QTimer::stop);
    QObject::connect(reply, &QNetworkReply::requestSent, headerTimer,
                     [headerTimer, t = _options.headerTimeout] { headerTimer->start(t); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, headerTimer, &QTimer::stop);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [state, reply] {
        if (state->tooLarge || state->timedOut)
            return;
        // Checked after each chunk, so an oversized answer is cut off early instead of being
        // collected whole. Exactly 1048576 bytes still pass.
        state->body += reply->readAll();
        if (state->body.size() > kMaxAnswerBytes) {
            state->tooLarge = true;
            reply->abort();
        }
    });
    connectTimer->start(_options.connectTimeout);

    co_await qCoro(reply, &QNetworkReply::finished);

    connectTimer->stop();
    headerTimer->stop();
    // Picks up bytes that arrived without a readyRead of their own and applies the same size limit
    // to the final body.
    if (!state->tooLarge && !state->timedOut) {
        state->body += reply->readAll();
        state->tooLarge = state->body.size() > kMaxAnswerBytes;
    }
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Without a status attribute no HTTP response arrived, for example when the host could not be
    // reached.
    const bool failed = state->tooLarge || state->timedOut || !statusAttr.isValid();
    const int status = statusAttr.toInt();
    const QNetworkReply::NetworkError error = reply->error();
    nam->deleteLater();

    if (failed) {
        log("discovery request failed");
        co_return std::nullopt;
    }
    if (status >= 400) {
        log("discovery request rejected: HTTP " + std::to_string(status));
        co_return std::nullopt;
    }
    // A connection lost part-way through the body leaves a status but no complete answer.
    if (error != QNetworkReply::NoError) {
        log("discovery request failed");
        co_return std::nullopt;
    }
    // The decoded text is thrown away; only the decoder's verdict on the UTF-8 is wanted.
    QStringDecoder decoder(QStringDecoder::Utf8);
    (void)QString(decoder(state->body));
    if (decoder.hasError()) {
        log("discovery request failed");
        co_return std::nullopt;
    }
    // With exceptions turned off, malformed JSON comes back as a discarded value. Arrays and bare
    // values are refused too, because callers look up members by name.
    ordered_json parsed = ordered_json::parse(state->body.constBegin(), state->body.constEnd(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        log("discovery request failed");
        co_return std::nullopt;
    }
    co_return parsed;
}

}  // namespace nookbox
