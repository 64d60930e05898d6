/*
 * Sorts each text message from the relay into one of the RelayMessage alternatives and builds the
 * texts the node sends back. Reading runs in stages: scanBody finds the body string without
 * parsing, readMessage parses the rest as JSON and settles whether it is an invoke, and readInvoke
 * checks the members. A failed check inside readInvoke travels as an InvalidInvoke exception and
 * comes out as a RelayInvalidInvoke value. A body in plain form stays in the message's bytes until
 * relayDecodeBodyText decodes it. The functions keep no state between calls; the builders at the
 * end depend on member order and exact text, since their output is signed or cut.
 */
#include "net/RelayProtocol.h"

#include "models/Errors.h"
#include "models/Text.h"

#include "crypto/Base64Stream.h"
#include "crypto/Crypto.h"

#include <QString>
#include <QUrl>

#include <cstdio>
#include <cstring>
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

// The method has to be in upper case already, because the set lookup is case-sensitive; readInvoke
// converts it before calling.
bool validInvokePath(const std::string &method, const std::string &path)
{
    static const std::set<std::string> methods{"GET", "POST", "PUT", "DELETE"};
    if (!methods.count(method))
        return false;
    const std::size_t chars = utf8Length(path);
    if (chars < 1 || chars > std::size_t(kRelayMaxPathChars) || path.rfind("/hvn/", 0) != 0)
        return false;
    // Control characters are refused because the path ends up in an HTTP request line, which a CR
    // or LF would end early.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F)
            return false;
    // The path must stay relative to the node's own server, so anything that parses with a scheme
    // or an authority is refused.
    const QUrl url(QString::fromStdString(path), QUrl::TolerantMode);
    return url.isValid() && url.scheme().isEmpty() && !url.hasFragment() && url.authority().isEmpty()
        && path.find('#') == std::string::npos;
}

// One bad header fails the whole invoke instead of being dropped, and so does a missing "headers"
// member; an empty object is fine. The JSON object iterates by key, which gives the result its
// name order.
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
        // Only visible ASCII passes, so the byte count checked above equals the number of
        // characters.
        for (unsigned char c : name)
            if (c < 0x21 || c > 0x7E)
                throw InvalidInvoke{};
        if (utf8Length(value) > std::size_t(kRelayMaxHeaderValueChars))
            throw InvalidInvoke{};
        // A CR or LF in a value would begin a new header line in the replayed request; tab is the
        // one character below 0x20 that is let through.
        for (unsigned char c : value)
            if (c < 0x20 && c != '\t')
                throw InvalidInvoke{};
        // Names are compared in lower case but kept as sent, so "Range" and "range" in one message
        // would both be kept.
        if (!allowed.count(asciiLower(name)))
            throw InvalidInvoke{};
        kept.emplace_back(name, value);
    }
    return kept;
}

// Where the last "body_b64" member of the top-level object has its string value, found without
// parsing the message: the message can be tens of MiB, nearly all of it that string.
struct BodyScan {
    bool understood = false;  // a JSON object of the form the scan follows (else: the full parser decides)
    bool found = false;       // its last "body_b64" is a non-empty string without escapes
    std::size_t begin = 0;    // the string's characters, between the quotes
    std::size_t end = 0;
};

// marks: where the text's '"' and '\\' bytes are, in order, or nullptr (then they are searched).
BodyScan scanBody(std::string_view text, const std::vector<qsizetype> *marks)
{
    // Each early return leaves understood false, which sends the message to the full parser. The
    // scan may therefore give up on anything unusual, but must not claim to understand a text
    // whose last body it could have misplaced.
    BodyScan r;
    const char *p = text.data();
    const char *const e = p + text.size();
    auto isWs = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    auto ws = [&] {
        while (p < e && isWs(*p))
            ++p;
    };
    // The first '"' from p on, and whether a backslash comes before it (from p on).
    std::size_t mark = 0;
    // mark only moves forward, which works because p never moves back and the offsets are in
    // order. The whole scan thus passes over the marks once.
    auto nextQuote = [&](bool &backslash) -> const char * {
        if (!marks) {
            const auto *q = static_cast<const char *>(std::memchr(p, '"', std::size_t(e - p)));
            backslash = q && std::memchr(p, '\\', std::size_t(q - p));
            return q;
        }
        backslash = false;
        const qsizetype from = p - text.data();
        while (mark < marks->size() && (*marks)[mark] < from)
            ++mark;
        for (; mark < marks->size(); ++mark) {
            const char *q = text.data() + (*marks)[mark];
            if (*q == '"')
                return q;
            // A mark that is not a quote can only be a backslash, and it lies between p and the
            // quote still being looked for.
            backslash = true;
        }
        return nullptr;
    };
    // p at an opening quote: moves past the closing one; escaped tells whether a backslash came.
    auto skipString = [&](bool &escaped) -> bool {
        ++p;
        escaped = false;
        for (;;) {
            bool backslash = false;
            const char *q = nextQuote(backslash);
            if (!q)
                return false;
            if (backslash)
                escaped = true;
            // Counts the backslashes directly before the quote. An even run is made of escaped
            // backslashes, so the quote closes the string; after an odd run the quote itself is
            // escaped. With a\" the run is 1 and the search goes on, with a\\" it is 2 and the
            // string ends. The run stops at p, which stands after the opening quote or the last
            // escaped one.
            const char *b = q;
            while (b > p && b[-1] == '\\')
                --b;
            p = q + 1;
            if (((q - b) & 1) == 0)
                return true;
        }
    };
    // Starts at the opening bracket and ends after the one that brings depth back to 0. Strings
    // are skipped whole, so brackets inside them do not count. Whether the bracket kinds match is
    // left to the JSON parser.
    auto skipNested = [&]() -> bool {
        int depth = 0;
        while (p < e) {
            const char c = *p;
            if (c == '"') {
                bool escaped;
                if (!skipString(escaped))
                    return false;
                continue;
            }
            ++p;
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return true;
        }
        return false;
    };

    ws();
    if (p == e || *p != '{')
        return r;
    ++p;
    ws();
    if (p < e && *p == '}') {
        ++p;
        ws();
        r.understood = p == e;
        return r;
    }
    for (;;) {
        if (p == e || *p != '"')
            return r;
        const char *keyBegin = p;
        bool escaped;
        if (!skipString(escaped) || escaped)
            return r;
        const bool isBody = std::string_view(keyBegin, std::size_t(p - keyBegin)) == "\"body_b64\"";
        ws();
        if (p == e || *p != ':')
            return r;
        ++p;
        ws();
        if (p == e)
            return r;
        if (*p == '"') {
            const char *valueBegin = p + 1;
            if (!skipString(escaped))
                return r;
            if (isBody) {
                // With escapes the raw characters are not the base64 text itself; the parser has
                // to resolve them first.
                if (escaped)
                    return r;
                // A later duplicate overwrites the earlier result, matching the parser, which
                // keeps the last of equal keys. An empty string counts as not found, and
                // decodeBody then returns an empty body.
                r.found = p - 1 > valueBegin;
                r.begin = std::size_t(valueBegin - text.data());
                r.end = std::size_t(p - 1 - text.data());
            }
        } else if (*p == '{' || *p == '[') {
            if (!skipNested())
                return r;
            if (isBody)
                r.found = false;
        } else {
            // Numbers, true, false and null are passed over without checking them; the parse in
            // readMessage rejects malformed ones.
            while (p < e && *p != ',' && *p != '}' && !isWs(*p))
                ++p;
            if (isBody)
                r.found = false;
        }
        ws();
        if (p == e)
            return r;
        // After a comma the loop insists on another key, so a trailing comma as in {"a":1,} ends
        // the scan as not understood.
        if (*p == ',') {
            ++p;
            ws();
            continue;
        }
        if (*p != '}')
            return r;
        ++p;
        ws();
        r.understood = p == e;
        return r;
    }
}

// The body when the message held it as a JSON value (the parsed message has it).
QByteArray decodeBody(const nlohmann::json &message)
{
    // A missing member, null and "" all mean a request without a body; any other non-string value
    // fails the invoke.
    auto it = message.find("body_b64");
    if (it == message.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw InvalidInvoke{};
    const std::string &text = it->get_ref<const std::string &>();
    if (text.empty())
        return {};
    // The length is checked before decoding, so an oversized text costs no decoding buffer.
    if (text.size() > std::size_t(kRelayMaxBodyB64Chars))
        throw InvalidInvoke{};
    // The strict decoder accepts only text that re-encodes to itself: standard alphabet, padded.
    auto body = crypto::base64DecodeStrict(text);
    if (!body || body->size() > kRelayMaxBodyBytes || crypto::base64Encode(*body) != text)
        throw InvalidInvoke{};
    return *body;
}

// The checks of a body left in the message's bytes that need no pass over its characters.
RelayBodyText checkBodyText(const QByteArray &owner, const BodyScan &scan)
{
    const std::size_t length = scan.end - scan.begin;
    if (length > std::size_t(kRelayMaxBodyB64Chars))
        throw InvalidInvoke{};
    const std::int64_t size = crypto::base64CanonicalSize(owner.constData() + scan.begin, length);
    // The character limit alone is not enough: 89478488 characters are 22369622 groups, which
    // decode to 67108866 bytes without padding and 67108865 with one '='. Only with two '=' do
    // they come to the permitted 67108864.
    if (size < 0 || size > kRelayMaxBodyBytes)
        throw InvalidInvoke{};
    return RelayBodyText{owner, qsizetype(scan.begin), qsizetype(length), size};
}

// The checks of an invoke, in the order the id is needed for the answer: the id first.
RelayMessage readInvoke(nlohmann::json &message, const QByteArray &owner, const BodyScan &scan)
{
    // Declared outside the try block so that the catch can still return the id when a later check
    // fails. It stays empty when the id is missing, not a string or too long.
    std::optional<std::string> id;
    RelayInvoke invoke;
    try {
        auto idIt = message.find("id");
        if (idIt != message.end() && idIt->is_string() && utf8Length(idIt->get<std::string>()) <= std::size_t(kRelayMaxIdChars))
            id = idIt->get<std::string>();
        // The caller has made sure both members exist; on a non-const object, operator[] would
        // otherwise insert a null.
        const auto &method = message["method"];
        const auto &path = message["path"];
        if (!id || !method.is_string() || !path.is_string())
            throw InvalidInvoke{};
        invoke.method = asciiUpper(method.get<std::string>());
        invoke.path = path.get<std::string>();
        if (!validInvokePath(invoke.method, invoke.path))
            throw InvalidInvoke{};
        invoke.headers = stringMap(message);
        // When the scan found the body, the parsed message holds "" in its place, so decodeBody
        // would wrongly give an empty body here.
        if (scan.found)
            invoke.bodyText = checkBodyText(owner, scan);
        else
            invoke.body = decodeBody(message);
    } catch (const InvalidInvoke &) {
        return RelayInvalidInvoke{std::move(id)};
    }
    invoke.id = std::move(*id);
    return invoke;
}

// owner: the same bytes as utf8, shared by a body left undecoded; marks as for scanBody.
RelayMessage readMessage(std::string_view utf8, const QByteArray &owner, const std::vector<qsizetype> *marks)
{
    if (utf8.size() > std::size_t(kRelayMaxMessageBytes))
        return RelayBadMessage{"invalid relay message"};
    const BodyScan scan = scanBody(utf8, marks);
    nlohmann::json message;
    try {
        if (scan.understood && scan.found) {
            // Everything but the body's characters: the body stands there as "".
            std::string rest;
            rest.reserve(utf8.size() - (scan.end - scan.begin));
            // scan.end is the offset of the closing quote, so both quotes survive the cut. For
            // {"body_b64":"QUJD"} begin is 13 and end is 17, which leaves {"body_b64":""}. A bad
            // character inside the body goes unnoticed by this parse and shows up when the body is
            // decoded.
            rest.append(utf8.substr(0, scan.begin)).append(utf8.substr(scan.end));
            try {
                message = nlohmann::json::parse(rest);
            } catch (const std::exception &) {
                // The parser's own words and positions are those of the message as sent.
                message = nlohmann::json::parse(utf8.data(), utf8.data() + utf8.size());
            }
        } else {
            message = nlohmann::json::parse(utf8.data(), utf8.data() + utf8.size());
        }
        if (!message.is_object())
            return RelayBadMessage{"invalid relay message"};
    } catch (const std::exception &e) {
        return RelayBadMessage{e.what()};
    }
    auto type = message.find("type");
    // A missing or null type is treated like "invoke".
    if (type != message.end() && !type->is_null() && !(type->is_string() && type->get<std::string>() == "invoke"))
        return RelayIgnored{};
    // Only presence counts here: a method or path of the wrong type goes on to readInvoke and is
    // answered as an invalid invoke.
    if (!message.contains("method") || !message.contains("path"))
        return RelayIgnored{};
    // found can be set although the scan gave up later, for instance at an escaped key after the
    // body. The message was then parsed whole, and the blank scan makes readInvoke take the body
    // from it.
    return readInvoke(message, owner, (scan.understood && scan.found) ? scan : BodyScan{});
}

}  // namespace

RelayMessage readRelayMessage(std::string_view utf8)
{
    // fromRawData does not copy, so the view is valid only as long as the caller's text.
    const QByteArray view = QByteArray::fromRawData(utf8.data(), qsizetype(utf8.size()));
    RelayMessage message = readMessage(utf8, view, nullptr);
    if (auto *invoke = std::get_if<RelayInvoke>(&message); invoke && invoke->bodyText) {
        QByteArray body;
        const RelayBodyText &text = *invoke->bodyText;
        if (!relayDecodeBodyText(text, 0, text.length, body)) {
            // The characters of the body were cut out before parsing, so a decoding failure may
            // also mean the message was not JSON. Parsing it whole tells the two apart, as only an
            // invalid invoke is answered.
            if (auto error = relayMessageError(utf8))
                return RelayBadMessage{*error};
            return RelayInvalidInvoke{invoke->id};
        }
        invoke->body = std::move(body);
        invoke->bodyText.reset();  // it points into the caller's text
    }
    return message;
}

RelayMessage readRelayMessageBytes(const QByteArray &utf8, const std::vector<qsizetype> *marks)
{
    return readMessage(std::string_view(utf8.constData(), std::size_t(utf8.size())), utf8, marks);
}

bool relayDecodeBodyText(const RelayBodyText &text, qsizetype from, qsizetype n, QByteArray &out)
{
    // Only the text's last group may carry padding, so it is decoded apart from the others. A
    // range that reaches the end must hold at least that group, since n - 4 would be negative
    // otherwise.
    const bool last = from + n == text.length;
    const qsizetype groups = last ? n - 4 : n;
    const qsizetype at = out.size();
    // Makes room for a full last group and trims it afterwards. For 12 characters ending in "==",
    // 8 go through the bulk decoder as 6 bytes, 9 bytes are reserved and the final size is 7.
    out.resize(at + groups / 4 * 3 + (last ? 3 : 0));
    auto *dst = reinterpret_cast<unsigned char *>(out.data() + at);
    // On failure out keeps its enlarged size with partly decoded bytes, so the caller has to
    // discard what was appended.
    if (!crypto::base64DecodeGroups(text.data() + from, std::size_t(groups), dst))
        return false;
    if (last) {
        const int tail = crypto::base64DecodeLastGroup(text.data() + from + groups, dst + groups / 4 * 3);
        if (tail < 0)
            return false;
        out.resize(at + groups / 4 * 3 + tail);
    }
    return true;
}

std::optional<std::string> relayMessageError(std::string_view utf8)
{
    try {
        if (utf8.size() > std::size_t(kRelayMaxMessageBytes))
            return std::string("invalid relay message");
        // This parses everything, the body's characters included, which is the cost the normal
        // path avoids; readRelayMessage calls it only after decoding has failed.
        const nlohmann::json message = nlohmann::json::parse(utf8.data(), utf8.data() + utf8.size());
        if (!message.is_object())
            return std::string("invalid relay message");
    } catch (const std::exception &e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

nlohmann::ordered_json relayResponseMessage(const std::string &id, const RelayResponse &response)
{
    nlohmann::ordered_json out;
    out["type"] = "response";
    out["id"] = id;
    out["status"] = response.status;
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    // The first of equal names wins. The comparison is case-sensitive, so names should arrive in
    // one spelling.
    for (const auto &[name, value] : response.headers)
        if (!headers.contains(name))
            headers[name] = value;
    out["headers"] = std::move(headers);
    // The body must stay the last member, because relayResponseHead cuts the dumped text right
    // before its closing quote.
    out["body_b64"] = crypto::base64Encode(response.body);
    return out;
}

std::string relayResponseHead(const std::string &id, int status, const RelayHeaders &headers)
{
    // Dumping with an empty body ends in "body_b64":""} and removing the two characters of the
    // tail leaves "body_b64":" ready for the base64 text.
    const std::string whole = relayResponseMessage(id, RelayResponse{status, headers, {}}).dump();
    // It ends in the empty body and the object's end: "" and }.
    return whole.substr(0, whole.size() - kRelayResponseTail.size());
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
    // The last field is the hash of empty input, standing for the body a GET request does not
    // have. The path has to be the one the WebSocket connects to.
    return nodeId + "|" + timestamp + "|" + nonce + "|GET|" + kRelayAgentPath + "|"
        + crypto::Sha256::hex(QByteArrayView());
}

std::string relayHandshakeText(const std::string &nodeId, std::int64_t unixSeconds)
{
    // The hash covers the three lines above it and is appended as the fourth, so changing a
    // separator changes both the text and its hash.
    const std::string head = "RELAY_HANDSHAKE\n" + nodeId + "\n" + std::to_string(unixSeconds);
    return head + "\n" + crypto::Sha256::hex(QByteArrayView(head.data(), qsizetype(head.size())));
}

nlohmann::ordered_json relayHandshakeMessage(const std::string &nodeId, const std::string &storagePubkey,
                                             std::int64_t unixSeconds, const std::string &signatureB64)
{
    // nodeId and unixSeconds have to be the values given to relayHandshakeText, or the signature
    // will not match the message.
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
    // Division truncates toward zero, so times before 1970 give a negative remainder. For -1
    // microsecond, secs 0 and frac -1 become -1 and 999999, which prints as
    // 1969-12-31T23:59:59.999999Z.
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
    // The microseconds are appended to the milliseconds as three more digits: frac 250000 gives
    // .250 and frac 250007 gives .250007.
    if (frac % 1000 != 0) {
        std::snprintf(buf, sizeof buf, "%03d", int(frac % 1000));
        out += buf;
    }
    return out + "Z";
}

std::string relayUuidV4()
{
    QByteArray b = crypto::randomBytes(16);
    // Sets the version and variant bits and leaves the other 122 random. A byte 6 of 0xFF becomes
    // 0x4F, so the third group starts with 4; a byte 8 of 0xFF becomes 0xBF, so the fourth starts
    // with 8, 9, a or b.
    b[6] = char((quint8(b[6]) & 0x0F) | 0x40);
    b[8] = char((quint8(b[8]) & 0x3F) | 0x80);
    const std::string hex = crypto::toHex(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-"
        + hex.substr(20);
}

}  // namespace nookbox
