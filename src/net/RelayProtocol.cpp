#include "net/RelayProtocol.h"

#include "models/Models.h"
#include "models/Text.h"

#include "crypto/Crypto.h"

#include <QString>
#include <QUrl>

#include <cstdio>
#include <ctime>
#include <set>

namespace nookbox {

namespace {

// An invoke that breaks a rule: answered with an error reply, never logged.
class InvalidInvoke : public HvnError {
public:
    InvalidInvoke()
        : HvnError("invalid relay invoke")
    {
    }
};

bool validInvokePath(const std::string &method, const std::string &path)
{
    static const std::set<std::string> methods{"GET", "POST", "PUT", "DELETE"};
    if (!methods.count(method))
        return false;
    const std::size_t chars = utf8Length(path);
    if (chars < 1 || chars > std::size_t(kRelayMaxPathChars) || path.rfind("/hvn/", 0) != 0)
        return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F)
            return false;
    const QUrl url(QString::fromStdString(path), QUrl::TolerantMode);
    return url.isValid() && url.scheme().isEmpty() && !url.hasFragment() && url.authority().isEmpty()
        && path.find('#') == std::string::npos;
}

RelayHeaders stringMap(const nlohmann::json &message)
{
    static const std::set<std::string> allowed{"content-type",  "range",           "x-hvn-node-id",
                                               "x-hvn-pubkey",  "x-hvn-timestamp", "x-hvn-signature"};
    auto it = message.find("headers");
    if (it == message.end() || !it->is_object() || it->size() > std::size_t(kRelayMaxHeaderEntries))
        throw InvalidInvoke{};
    RelayHeaders kept;
    for (auto entry = it->begin(); entry != it->end(); ++entry) {
        const std::string &name = entry.key();
        if (!entry.value().is_string())
            throw InvalidInvoke{};
        const std::string value = entry.value().get<std::string>();
        if (name.empty() || name.size() > std::size_t(kRelayMaxHeaderNameChars))
            throw InvalidInvoke{};
        for (unsigned char c : name)
            if (c < 0x21 || c > 0x7E)
                throw InvalidInvoke{};
        if (utf8Length(value) > std::size_t(kRelayMaxHeaderValueChars))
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
    if (text.size() > std::size_t(kRelayMaxBodyB64Chars))
        throw InvalidInvoke{};
    // The strict decoder accepts only text that re-encodes to itself: standard alphabet, padded.
    auto body = crypto::base64DecodeStrict(text);
    if (!body || body->size() > kRelayMaxBodyBytes || crypto::base64Encode(*body) != text)
        throw InvalidInvoke{};
    return *body;
}

// The checks of an invoke, in the order the id is needed for the answer: the id first.
RelayMessage readInvoke(nlohmann::json &message)
{
    std::optional<std::string> id;
    RelayInvoke invoke;
    try {
        auto idIt = message.find("id");
        if (idIt != message.end() && idIt->is_string() && utf8Length(idIt->get<std::string>()) <= std::size_t(kRelayMaxIdChars))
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
        return RelayInvalidInvoke{std::move(id)};
    }
    invoke.id = std::move(*id);
    return invoke;
}

}  // namespace

RelayMessage readRelayMessage(std::string_view utf8)
{
    nlohmann::json message;
    try {
        if (utf8.size() > std::size_t(kRelayMaxMessageBytes))
            return RelayBadMessage{"invalid relay message"};
        message = nlohmann::json::parse(utf8.data(), utf8.data() + utf8.size());
        if (!message.is_object())
            return RelayBadMessage{"invalid relay message"};
    } catch (const std::exception &e) {
        return RelayBadMessage{e.what()};
    }
    auto type = message.find("type");
    if (type != message.end() && !type->is_null() && !(type->is_string() && type->get<std::string>() == "invoke"))
        return RelayIgnored{};
    if (!message.contains("method") || !message.contains("path"))
        return RelayIgnored{};
    return readInvoke(message);
}

nlohmann::ordered_json relayResponseMessage(const std::string &id, const RelayResponse &response)
{
    nlohmann::ordered_json out;
    out["type"] = "response";
    out["id"] = id;
    out["status"] = response.status;
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto &[name, value] : response.headers)
        if (!headers.contains(name))
            headers[name] = value;
    out["headers"] = std::move(headers);
    out["body_b64"] = crypto::base64Encode(response.body);
    return out;
}

nlohmann::ordered_json relayErrorMessage(const std::optional<std::string> &id, int status, std::string_view code)
{
    nlohmann::ordered_json out;
    out["type"] = "response";
    if (id)
        out["id"] = *id;
    out["status"] = status;
    out["headers"] = nlohmann::ordered_json{{"content-type", "application/json"}};
    const std::string body = nlohmann::ordered_json{{"error", std::string(code)}}.dump();
    out["body_b64"] = crypto::base64Encode(QByteArrayView(body.data(), qsizetype(body.size())));
    return out;
}

std::string relayFederationText(const std::string &nodeId, const std::string &timestamp, const std::string &nonce)
{
    return nodeId + "|" + timestamp + "|" + nonce + "|GET|" + kRelayAgentPath + "|"
        + crypto::Sha256::hex(QByteArrayView());
}

std::string relayHandshakeText(const std::string &nodeId, std::int64_t unixSeconds)
{
    const std::string head = "RELAY_HANDSHAKE\n" + nodeId + "\n" + std::to_string(unixSeconds);
    return head + "\n" + crypto::Sha256::hex(QByteArrayView(head.data(), qsizetype(head.size())));
}

nlohmann::ordered_json relayHandshakeMessage(const std::string &nodeId, const std::string &storagePubkey,
                                             std::int64_t unixSeconds, const std::string &signatureB64)
{
    nlohmann::ordered_json h;
    h["node_id"] = nodeId;
    h["storage_pubkey"] = storagePubkey;
    h["timestamp"] = unixSeconds;
    h["signature"] = signatureB64;
    return h;
}

std::string relayIsoTimestamp(std::chrono::system_clock::time_point when)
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

std::string relayUuidV4()
{
    QByteArray b = crypto::randomBytes(16);
    b[6] = char((quint8(b[6]) & 0x0F) | 0x40);
    b[8] = char((quint8(b[8]) & 0x3F) | 0x80);
    const std::string hex = crypto::toHex(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-"
        + hex.substr(20);
}

}  // namespace nookbox
