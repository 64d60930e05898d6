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

// An invoke that passed every check: the request to replay against the node's own server.
struct RelayInvoke {
    std::string id;
    std::string method;  // upper case: GET, POST, PUT or DELETE
    std::string path;    // starts with "/hvn/", may carry a query
    RelayHeaders headers;  // as sent, in name order; only the few names the node's API reads
    QByteArray body;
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

// utf8: the message's text as UTF-8.
RelayMessage readRelayMessage(std::string_view utf8);

// The response message for an invoke; dumping it throws when a header is not valid UTF-8.
nlohmann::ordered_json relayResponseMessage(const std::string &id, const RelayResponse &response);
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
