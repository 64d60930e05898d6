#pragma once
// The relay's message protocol as the node speaks it, without any transport: reading and
// checking the text messages the relay sends (its "invoke" requests), the response messages
// sent back, the signed texts of the connection's federation headers and handshake, and their
// timestamp and nonce forms.

#include <QByteArray>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nookbox {

// Limits on what the relay may send (bytes, or characters where named so: Unicode code points).
inline constexpr std::int64_t kRelayMaxMessageBytes = 100663296;  // 96 MiB
inline constexpr std::int64_t kRelayMaxBodyB64Chars = 89478488;
inline constexpr std::int64_t kRelayMaxBodyBytes = 67108864;  // 64 MiB, request and response
inline constexpr int kRelayMaxHeaderEntries = 64;
inline constexpr int kRelayMaxHeaderNameChars = 128;
inline constexpr int kRelayMaxHeaderValueChars = 8192;
inline constexpr int kRelayMaxPathChars = 2048;
inline constexpr int kRelayMaxIdChars = 128;
// Where the node's WebSocket connects on the relay; also part of the federation text.
inline constexpr const char *kRelayAgentPath = "/relay/hvn/agent";

using RelayHeaders = std::vector<std::pair<std::string, std::string>>;

// A request body still in the base64 text it arrived in: a range of the message's bytes, kept
// alive by sharing them (no copy). Its length, padding and last group are checked; the characters
// before are checked while they are decoded (relayDecodeBodyText).
struct RelayBodyText {
    QByteArray message;       // the whole message
    qsizetype offset = 0;     // where the text starts in it
    qsizetype length = 0;     // its length: a multiple of 4, at least 4
    std::int64_t decodedSize = 0;
    const char *data() const { return message.constData() + offset; }
};

// An invoke that passed every check: the request to replay against the node's own server.
struct RelayInvoke {
    std::string id;
    std::string method;  // upper case: GET, POST, PUT or DELETE
    std::string path;    // starts with "/hvn/", may carry a query
    RelayHeaders headers;  // as sent, in name order; only the few names the node's API reads
    QByteArray body;
    // Set instead of body by readRelayMessageBytes when the body was sent in plain text form.
    std::optional<RelayBodyText> bodyText;
};

// What the node's server answered, to be sent back to the relay.
struct RelayResponse {
    int status = 0;
    RelayHeaders headers;  // in the order received; the first of equal names is sent
    QByteArray body;
};

// What one text message from the relay comes to.
// Not a JSON object, or larger than kRelayMaxMessageBytes: logged, not answered.
struct RelayBadMessage {
    std::string reason;
};
// Another message type, or no method or path: neither answered nor logged.
struct RelayIgnored {};
// An invoke that fails a check: answered with 400 "invalid_invoke", with the id when it was
// usable (a string of at most kRelayMaxIdChars characters).
struct RelayInvalidInvoke {
    std::optional<std::string> id;
};
using RelayMessage = std::variant<RelayBadMessage, RelayIgnored, RelayInvalidInvoke, RelayInvoke>;

// utf8: the message's text as UTF-8. The body of an invoke is decoded into RelayInvoke::body.
RelayMessage readRelayMessage(std::string_view utf8);
// The same for a message held in a QByteArray, without copying or decoding the body: a body in
// plain form (a string without escapes) comes back as RelayInvoke::bodyText, sharing the
// message's bytes, and is decoded piece by piece as it is sent. Only the members around it are
// parsed as JSON. marks (optional): the offsets of the message's '"' and '\\' bytes, in order,
// as the connection noted them while the message arrived; with them, the body's characters are
// not read here at all.
RelayMessage readRelayMessageBytes(const QByteArray &utf8, const std::vector<qsizetype> *marks = nullptr);

// Decodes the characters [from, from + n) of a body text, n a multiple of 4 (the last group
// included when from + n is the end), appending the bytes to out. False when a character is not
// canonical base64; relayMessageError then tells whether the message was JSON at all.
bool relayDecodeBodyText(const RelayBodyText &text, qsizetype from, qsizetype n, QByteArray &out);
// The parser's error when the message is not a JSON object (as readRelayMessage reports it), or
// nothing when it is one.
std::optional<std::string> relayMessageError(std::string_view utf8);

// The response message for an invoke; dumping it throws when a header is not valid UTF-8.
nlohmann::ordered_json relayResponseMessage(const std::string &id, const RelayResponse &response);
// A response message up to the opening quote of the "body_b64" value: the body's base64 and
// kRelayResponseTail complete it. Throws when a header is not valid UTF-8, as dumping
// relayResponseMessage does.
std::string relayResponseHead(const std::string &id, int status, const RelayHeaders &headers);
inline constexpr std::string_view kRelayResponseTail = "\"}";
// A response message with a JSON error body {"error": code}, without "id" when there is none.
nlohmann::ordered_json relayErrorMessage(const std::optional<std::string> &id, int status, std::string_view code);

// The text signed for the federation headers of the WebSocket upgrade request.
std::string relayFederationText(const std::string &nodeId, const std::string &timestamp, const std::string &nonce);
// The text signed in the handshake, the first message on a new connection.
std::string relayHandshakeText(const std::string &nodeId, std::int64_t unixSeconds);
// The handshake message; signatureB64: the signature of relayHandshakeText in base64.
nlohmann::ordered_json relayHandshakeMessage(const std::string &nodeId, const std::string &storagePubkey,
                                             std::int64_t unixSeconds, const std::string &signatureB64);
// ISO 8601 UTC with milliseconds, plus microseconds when they are not zero.
std::string relayIsoTimestamp(std::chrono::system_clock::time_point when);
// A random version 4 UUID in its lower-case text form (the federation nonce).
std::string relayUuidV4();

}  // namespace nookbox
