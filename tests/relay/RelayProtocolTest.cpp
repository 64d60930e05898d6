// The relay's message protocol on its own, without sockets or TLS: what each text message from
// the relay comes to (every check of an invoke at its limit), and the response messages sent back.
#include "RelayTestUtil.h"

#include "crypto/Crypto.h"
#include "net/RelayProtocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <variant>
#include <vector>

using namespace nookbox;
using namespace nookbox::test;
using json = nlohmann::json;

namespace {

// One line per outcome: "invoke <id>", "invalid <id>" or "invalid (no id)", "ignored", and
// "bad: <reason>" with only the tag of a parser message ("[json.exception.parse_error.101]").
std::string outcome(const RelayMessage &message)
{
    if (const auto *invoke = std::get_if<RelayInvoke>(&message))
        return "invoke " + invoke->id;
    if (const auto *invalid = std::get_if<RelayInvalidInvoke>(&message))
        return "invalid " + invalid->id.value_or("(no id)");
    if (std::holds_alternative<RelayIgnored>(message))
        return "ignored";
    const std::string &reason = std::get<RelayBadMessage>(message).reason;
    return "bad: " + (reason.rfind("[json.exception.", 0) == 0 ? reason.substr(0, reason.find(']') + 1) : reason);
}

const json kInvoke{{"type", "invoke"}, {"id", "x"}, {"method", "GET"}, {"path", "/hvn/usage"}, {"headers", json::object()}};

json with(const char *key, json value)
{
    json m = kInvoke;
    m[key] = std::move(value);
    return m;
}

json without(const char *key)
{
    json m = kInvoke;
    m.erase(key);
    return m;
}

std::string repeat(const std::string &piece, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += piece;
    return out;
}

const std::string eAcute = "\xC3\xA9";  // two bytes, one character

TEST(RelayProtocol, EachMessageComesToItsOutcome)
{
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases{
        // Valid invokes, several at the edge of a limit; character limits count characters.
        {"as sent", kInvoke.dump(), "invoke x"},
        {"no type", without("type").dump(), "invoke x"},
        {"type null", with("type", nullptr).dump(), "invoke x"},
        {"lower-case method", with("method", "delete").dump(), "invoke x"},
        {"query", with("path", "/hvn/usage?user_id=a").dump(), "invoke x"},
        {"path of 2048 characters", with("path", "/hvn/" + std::string(2043, 'a')).dump(), "invoke x"},
        {"path of 2048 two-byte characters", with("path", "/hvn/" + repeat(eAcute, 2043)).dump(), "invoke x"},
        {"empty id", with("id", "").dump(), "invoke "},
        {"id of 128 two-byte characters", with("id", repeat(eAcute, 128)).dump(), "invoke " + repeat(eAcute, 128)},
        {"64 header entries", with("headers", caseVariants(64)).dump(), "invoke x"},
        {"value of 8192 two-byte characters", with("headers", json{{"range", repeat(eAcute, 8192)}}).dump(), "invoke x"},
        {"tab in a value", with("headers", json{{"range", "a\tb"}}).dump(), "invoke x"},
        {"every allowed name",
         with("headers", json{{"Content-Type", "a"}, {"RANGE", "b"}, {"X-Hvn-Node-Id", "c"}, {"x-hvn-pubkey", "d"},
                              {"X-HVN-TIMESTAMP", "e"}, {"X-Hvn-Signature", "f"}})
             .dump(),
         "invoke x"},
        {"empty body", with("body_b64", "").dump(), "invoke x"},
        {"null body", with("body_b64", nullptr).dump(), "invoke x"},

        // Invalid invokes: answered, with the id when it is usable.
        {"HEAD", with("method", "HEAD").dump(), "invalid x"},
        {"PATCH", with("method", "PATCH").dump(), "invalid x"},
        {"method number", with("method", 1).dump(), "invalid x"},
        {"method null", with("method", nullptr).dump(), "invalid x"},
        {"path number", with("path", 1).dump(), "invalid x"},
        {"/hvn without slash", with("path", "/hvn").dump(), "invalid x"},
        {"outside /hvn/", with("path", "/api/usage").dump(), "invalid x"},
        {"fragment", with("path", "/hvn/usage#frag").dump(), "invalid x"},
        {"tab in the path", with("path", "/hvn/us\tage").dump(), "invalid x"},
        {"DEL in the path", with("path", "/hvn/us\x7F" "age").dump(), "invalid x"},
        {"path of 2049 characters", with("path", "/hvn/" + std::string(2044, 'a')).dump(), "invalid x"},
        {"no headers", without("headers").dump(), "invalid x"},
        {"headers array", with("headers", json::array()).dump(), "invalid x"},
        {"65 header entries", with("headers", caseVariants(65)).dump(), "invalid x"},
        {"name not allowed", with("headers", json{{"authorization", "x"}, {"range", "bytes=0-1"}}).dump(), "invalid x"},
        {"value number", with("headers", json{{"range", 1}}).dump(), "invalid x"},
        {"CR in a value", with("headers", json{{"range", "a\rb"}}).dump(), "invalid x"},
        {"LF in a value", with("headers", json{{"range", "a\nb"}}).dump(), "invalid x"},
        {"value of 8193 characters", with("headers", json{{"range", std::string(8193, 'a')}}).dump(), "invalid x"},
        {"body without padding", with("body_b64", "YWI").dump(), "invalid x"},
        {"body with a line break", with("body_b64", "YWJj\nZGVm").dump(), "invalid x"},
        {"body in the URL alphabet", with("body_b64", "-_-_").dump(), "invalid x"},
        {"body with stray low bits", with("body_b64", "YWJ=").dump(), "invalid x"},
        {"body number", with("body_b64", 5).dump(), "invalid x"},
        {"no id", without("id").dump(), "invalid (no id)"},
        {"id number", with("id", 7).dump(), "invalid (no id)"},
        {"id of 129 characters", with("id", std::string(129, 'i')).dump(), "invalid (no id)"},

        // Other messages: neither answered nor logged.
        {"another type", with("type", "ping").dump(), "ignored"},
        {"type in capitals", with("type", "INVOKE").dump(), "ignored"},
        {"type number", with("type", 1).dump(), "ignored"},
        {"no method", without("method").dump(), "ignored"},
        {"no path", without("path").dump(), "ignored"},

        // Not a JSON object: logged.
        {"array", "[1]", "bad: invalid relay message"},
        {"not JSON", "{nope", "bad: [json.exception.parse_error.101]"},
        {"empty", "", "bad: [json.exception.parse_error.101]"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(outcome(readRelayMessage(c.text)), c.expected) << c.name;
}

// Where the message's quotes and backslashes are (what the connection notes while it arrives).
std::vector<qsizetype> marksOf(const std::string &text)
{
    std::vector<qsizetype> marks;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '"' || text[i] == '\\')
            marks.push_back(qsizetype(i));
    return marks;
}

// The same message read from its bytes with the marks noted on arrival and without them: the
// same outcome and the same body text, whatever the quotes, escapes and members around the body.
TEST(RelayProtocol, MarksNotedOnArrivalReadAsTheBytesThemselves)
{
    const std::string body = crypto::base64Encode(QByteArray(3000, 'b'));
    json bodyFirst = json::object();
    bodyFirst["body_b64"] = body;
    for (const auto &[key, value] : kInvoke.items())
        bodyFirst[key] = value;
    const std::vector<std::string> texts{
        with("body_b64", body).dump(),
        nlohmann::ordered_json{{"body_b64", body}, {"type", "invoke"}, {"id", "x"}, {"method", "GET"},
                               {"path", "/hvn/usage"}, {"headers", json::object()}}
            .dump(),
        with("id", "a\"b\\\"c").dump().insert(1, "\"body_b64\":\"" + body + "\","),
        with("headers", json{{"range", "\\\"\\"}}).dump().insert(1, "\"body_b64\":\"" + body + "\",\"body_b64\":\"QQ==\","),
        with("body_b64", body + "\\n").dump(),
        with("body_b64", body).dump() + " ",
        "{\"body_b64\":\"" + body + "\"",
        "{\"id\":\"x\\\"}",
        // An escaped "/" is still base64 once the JSON is read: the body must not be taken as it stands.
        R"({"id":"x","method":"PUT","path":"/hvn/usage","headers":{},"body_b64":"QUJD\/w=="})",
    };
    for (const std::string &text : texts) {
        const QByteArray bytes = QByteArray::fromStdString(text);
        const std::vector<qsizetype> marks = marksOf(text);
        const RelayMessage plain = readRelayMessageBytes(bytes);
        const RelayMessage marked = readRelayMessageBytes(bytes, &marks);
        EXPECT_EQ(outcome(marked), outcome(plain)) << text.substr(0, 80);
        const auto *a = std::get_if<RelayInvoke>(&plain);
        const auto *b = std::get_if<RelayInvoke>(&marked);
        if (a && b) {
            EXPECT_EQ(a->bodyText.has_value(), b->bodyText.has_value());
            if (a->bodyText && b->bodyText) {
                EXPECT_EQ(a->bodyText->offset, b->bodyText->offset);
                EXPECT_EQ(a->bodyText->length, b->bodyText->length);
            }
            EXPECT_EQ(a->body, b->body);
        }
    }
    const std::string escaped = texts.back();
    const std::vector<qsizetype> marks = marksOf(escaped);
    EXPECT_EQ(outcome(readRelayMessageBytes(QByteArray::fromStdString(escaped), &marks)), "invoke x");
}

TEST(RelayProtocol, ValidInvokeCarriesWhatTheNodeServerIsAsked)
{
    json message = with("method", "put");
    message["path"] = "/hvn/blob/dev-1/ab?x=" + eAcute;
    message["headers"] = json{{"X-Hvn-Node-Id", "dev-1"}, {"Content-Type", "text/plain; a=\"b\"\t"}, {"range", eAcute}};
    message["body_b64"] = "aGVsbG8A/w==";
    const RelayMessage result = readRelayMessage(message.dump());
    ASSERT_TRUE(std::holds_alternative<RelayInvoke>(result)) << outcome(result);
    const RelayInvoke &invoke = std::get<RelayInvoke>(result);
    EXPECT_EQ(invoke.id, "x");
    EXPECT_EQ(invoke.method, "PUT");
    EXPECT_EQ(invoke.path, "/hvn/blob/dev-1/ab?x=" + eAcute);
    // Names as sent, values untouched.
    EXPECT_EQ(invoke.headers, (RelayHeaders{{"Content-Type", "text/plain; a=\"b\"\t"}, {"X-Hvn-Node-Id", "dev-1"},
                                            {"range", eAcute}}));
    EXPECT_EQ(invoke.body, QByteArray("hello\0\xFF", 7));
}

// The size limits, in bytes of the message and of the decoded body: the largest allowed and one
// byte more.
TEST(RelayProtocol, SizeLimitsAtTheirEdges)
{
    // The message: blanks after the JSON text count as well.
    std::string text = kInvoke.dump();
    text.append(std::size_t(kRelayMaxMessageBytes) - text.size(), ' ');
    EXPECT_EQ(outcome(readRelayMessage(text)), "invoke x");
    text += ' ';
    EXPECT_EQ(outcome(readRelayMessage(text)), "bad: invalid relay message");
    text = std::string();

    // The body: 64 MiB, then one byte more (still short enough in base64 for the message).
    for (const std::int64_t size : {kRelayMaxBodyBytes, kRelayMaxBodyBytes + 1}) {
        const std::string message =
            R"({"body_b64":")" + crypto::base64Encode(QByteArray(size, 'b')) + "\"," + kInvoke.dump().substr(1);
        ASSERT_LE(message.size(), std::size_t(kRelayMaxMessageBytes));
        const RelayMessage result = readRelayMessage(message);
        if (size == kRelayMaxBodyBytes) {
            ASSERT_TRUE(std::holds_alternative<RelayInvoke>(result)) << outcome(result);
            EXPECT_EQ(std::get<RelayInvoke>(result).body.size(), size);
        } else {
            EXPECT_EQ(outcome(result), "invalid x");
        }
    }
}

TEST(RelayProtocol, ResponsesAreWhatTheRelayReads)
{
    // A response for the id of the invoke it answers; equal header names: the first is sent.
    const RelayMessage invoke = readRelayMessage(with("id", "r-" + eAcute).dump());
    ASSERT_TRUE(std::holds_alternative<RelayInvoke>(invoke)) << outcome(invoke);
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes.append(char(i));
    const RelayResponse response{
        206, {{"content-type", "application/octet-stream"}, {"x-twice", "first"}, {"x-twice", "second"}}, bytes};
    const json sent = json::parse(relayResponseMessage(std::get<RelayInvoke>(invoke).id, response).dump());
    EXPECT_EQ(sent.at("type"), "response");
    EXPECT_EQ(sent.at("id"), "r-" + eAcute);
    EXPECT_EQ(sent.at("status"), 206);
    EXPECT_EQ(sent.at("headers"), (json{{"content-type", "application/octet-stream"}, {"x-twice", "first"}}));
    EXPECT_EQ(crypto::base64DecodeStrict(sent.at("body_b64").get<std::string>()), bytes);

    // Members in this order; no headers and no body are still an object and a string.
    EXPECT_EQ(relayResponseMessage("e", RelayResponse{204, {}, {}}).dump(),
              R"({"type":"response","id":"e","status":204,"headers":{},"body_b64":""})");

    // Error answers: a JSON body; without "id" when the invoke had no usable one.
    const json invalid = json::parse(relayErrorMessage(std::nullopt, 400, "invalid_invoke").dump());
    EXPECT_FALSE(invalid.contains("id"));
    EXPECT_EQ(invalid.at("status"), 400);
    EXPECT_EQ(invalid.at("headers"), (json{{"content-type", "application/json"}}));
    EXPECT_EQ(crypto::base64DecodeStrict(invalid.at("body_b64").get<std::string>()), QByteArray(R"({"error":"invalid_invoke"})"));
    EXPECT_EQ(json::parse(relayErrorMessage(std::string("a"), 502, "agent_forward_failed").dump()).at("id"), "a");
}

}  // namespace
