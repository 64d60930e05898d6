// The discovery registration against a real HTTPS registry on loopback.
#include "HttpsRegistry.h"

#include "crypto/Crypto.h"
#include "models/Errors.h"
#include "net/HvnDiscoveryRegister.h"
#include "support/Await.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace std::chrono;
using namespace std::chrono_literals;
using nookbox::HvnDiscoveryOptions;
using nookbox::HvnDiscoveryRegister;
using nookbox::HvnError;
using nookbox::test::HttpsRegistry;
using nookbox::test::RecordedRequest;
using nookbox::test::ScriptedAnswer;
using nookbox::test::spin;
using nookbox::test::waitUntil;

namespace {

// Exactly 32 characters, the shortest token accepted.
const std::string kToken = "tok-0123456789abcdefghijklmnopqr";
// Carries a dash, a dot, a colon and an underscore: the heartbeat path is expected to hold them as
// they are, without percent-encoding.
const std::string kNodeId = "node-1.a:b_c";
const std::string kRelayUrl = "https://relay.example.net";

// A key in the form the register accepts: the prefix, then padded base64 of the given number of
// 0x07 bytes. 32 is the valid length; the configuration test asks for 31 and 33 to be refused.
std::string pubkeyText(int bytes = 32)
{
    return "ed25519:" + nookbox::crypto::base64Encode(QByteArray(bytes, '\x07'));
}

ScriptedAnswer json(int status, QByteArray body)
{
    return ScriptedAnswer{status, std::move(body), {}};
}

// Holds a loopback registry, the register under test and what it reports. A test sets
// server.handler, calls make() and starts the register; each request then lands in
// server.requests, each log line in logs and each chosen delay in delays. The callbacks given to
// the register point back into this fixture.
class DiscoveryTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // No register is left when a test has reset it. Stopping it first keeps heartbeats from
        // adding lines during the check below.
        if (reg)
            reg->stop();
        for (const auto &line : logs) {
            // Neither the token nor its header may reach the log. This covers the lines gathered
            // since a test last cleared logs.
            EXPECT_EQ(line.find(kToken), std::string::npos) << line;
            EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
        }
    }

    // Heartbeat delays shrink a thousandfold so the whole backoff sequence takes about a second.
    std::function<milliseconds(milliseconds)> scale = [](milliseconds d) { return d / 1000; };

    // Builds a register from valid defaults, so a test names just the value it changes. An empty
    // discoveryUrl stands for the loopback server. The new register replaces the one in reg, so a
    // reference from an earlier call is dead afterwards. The log and scaleDelay options are
    // overwritten here, whatever the caller passed.
    HvnDiscoveryRegister &make(std::string discoveryUrl = {}, std::string nodeUrl = kRelayUrl,
                               std::string nodeId = kNodeId, std::string pubkey = pubkeyText(),
                               std::string token = kToken, HvnDiscoveryOptions options = {})
    {
        if (discoveryUrl.empty())
            discoveryUrl = server.origin().toStdString();
        options.log = [this](const std::string &line) { logs.push_back(line); };
        options.scaleDelay = [this](milliseconds d) {
            // Records the delay as the register chose it, before scaling, so tests can compare
            // real values such as 60 s while the timer waits 60 ms.
            delays.push_back(d);
            // Reads the member at the time of the call, so a test may replace scale to get other
            // waits.
            return scale(d);
        };
        reg = std::make_unique<HvnDiscoveryRegister>(discoveryUrl, nodeId, nodeUrl, pubkey, token, options);
        return *reg;
    }

    // Picks the heartbeat failures out of the log by their prefix; rfind with position 0 matches
    // at the start of the line alone. Other messages, such as a rejected request, are left out.
    std::vector<std::string> heartbeatLogs() const
    {
        std::vector<std::string> out;
        for (const auto &line : logs)
            if (line.rfind("discovery heartbeat failed", 0) == 0)
                out.push_back(line);
        return out;
    }

    HttpsRegistry server;
    std::unique_ptr<HvnDiscoveryRegister> reg;
    std::vector<std::string> logs;
    std::vector<milliseconds> delays;
};

// Runs start() to its end and returns the text of its HvnError, or an empty string on success.
// Another type of exception passes through and fails the test.
std::string startError(HvnDiscoveryRegister &reg)
{
    try {
        nookbox::test::await(reg.start());
    } catch (const HvnError &e) {
        return e.what();
    }
    return "";
}

TEST_F(DiscoveryTest, RegistersThenSendsHeartbeatsWithTheAgreedHeadersAndBodies)
{
    server.handler = [](const RecordedRequest &r) {
        // A 201 must count like a 200, and the unknown field must not disturb the reading of
        // trust_status.
        return r.path == "/registry/nodes" ? json(201, R"({"trust_status":"trusted","extra":[1]})") : json(200, "{}");
    };
    // A trailing slash on the registry origin reaches the same paths.
    auto &reg = make(server.origin().toStdString() + "/");
    nookbox::test::await(reg.start());
    EXPECT_TRUE(reg.running());
    // The registration and two heartbeats; each heartbeat was preceded by one delay, so two delays
    // are recorded by then.
    ASSERT_TRUE(waitUntil([&] { return server.requests.size() >= 3; }, 10s));

    const std::string key = nookbox::crypto::base64Encode(QByteArray(32, '\x07'));
    const RecordedRequest &first = server.requests[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.path, "/registry/nodes");
    EXPECT_EQ(first.headers.value("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(first.headers.value("authorization").toStdString(), "Bearer " + kToken);
    // An exact text comparison: field order, spacing and the fixed values are all part of what is
    // checked.
    EXPECT_EQ(first.body.toStdString(),
              R"({"node_id":"node-1.a:b_c","node_url":"https://relay.example.net","capabilities":["storage"],)"
              R"("software_version":"0.0.1","cluster_id":"default","signing_public_key":")"
                  + key + "\"}");

    for (size_t i = 1; i < 3; ++i) {
        const RecordedRequest &hb = server.requests[i];
        EXPECT_EQ(hb.method, "POST");
        EXPECT_EQ(hb.path, "/registry/nodes/node-1.a:b_c/heartbeat");
        EXPECT_EQ(hb.headers.value("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(hb.headers.value("authorization").toStdString(), "Bearer " + kToken);
        EXPECT_EQ(hb.body.toStdString(), R"({"software_version":"0.0.1","signing_public_key":")" + key + "\"}");
    }
    ASSERT_GE(delays.size(), 2u);
    EXPECT_EQ(delays[0], 60s);
    EXPECT_EQ(delays[1], 60s);
    EXPECT_TRUE(logs.empty());

    // A second start on a running instance registers nothing.
    nookbox::test::await(reg.start());
    // Gives a wrongly sent second registration time to arrive before the requests are counted.
    spin(100ms);
    reg.stop();
    int registrations = 0;
    for (const auto &r : server.requests)
        registrations += r.path == "/registry/nodes";
    EXPECT_EQ(registrations, 1);
    EXPECT_FALSE(reg.running());
}

TEST_F(DiscoveryTest, RegistrationWithoutTrustedAnswerFailsStartAndSendsNoHeartbeat)
{
    struct Case {
        const char *name;
        ScriptedAnswer answer;
        // Tells three kinds of refusal apart. A readable answer without trust logs nothing, an
        // error status is logged with its number, and a body that is not a JSON object gives the
        // general message. The 401 case shows that the status wins over a body that says trusted.
        std::vector<std::string> expectedLogs;
    };
    const std::vector<Case> cases = {
        {"pending", json(200, R"({"trust_status":"pending"})"), {}},
        {"trust status not a string", json(200, R"({"trust_status":true})"), {}},
        {"unauthorised", json(401, R"({"trust_status":"trusted"})"), {"discovery request rejected: HTTP 401"}},
        {"server error", json(503, ""), {"discovery request rejected: HTTP 503"}},
        {"array", json(200, R"([{"trust_status":"trusted"}])"), {"discovery request failed"}},
        {"not JSON", json(200, "trusted"), {"discovery request failed"}},
        {"not UTF-8", json(200, "{\"trust_status\":\"trusted\",\"x\":\"\xff\"}"), {"discovery request failed"}},
        {"redirect without object", ScriptedAnswer{302, "", {{"Location", "/registry/other"}}},
         {"discovery request failed"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.requests.clear();
        delays.clear();
        logs.clear();
        server.handler = [&](const RecordedRequest &) { return c.answer; };
        auto &reg = make();
        // The caller sees the same error in all cases; the cause shows in the log alone.
        EXPECT_EQ(startError(reg), "storage node is not trusted by Discovery");
        EXPECT_FALSE(reg.running());
        // No heartbeat was ever scheduled, so none can follow.
        EXPECT_TRUE(delays.empty());
        // One request exactly: start() does not retry a refused registration.
        ASSERT_EQ(server.requests.size(), 1u);
        EXPECT_EQ(logs, c.expectedLogs);
    }
}

// A redirect is judged by its own body: here the 307 carries a trusted object and start()
// succeeds, while the 302 with an empty body in the test above fails.
TEST_F(DiscoveryTest, RedirectIsNotFollowedAndItsObjectBodyCounts)
{
    server.handler = [&](const RecordedRequest &r) {
        if (r.path == "/registry/nodes")
            return ScriptedAnswer{307, R"({"trust_status":"trusted"})",
                                  {{"Location", server.origin().toUtf8() + "/elsewhere"}}};
        return json(200, "{}");
    };
    auto &reg = make();
    nookbox::test::await(reg.start());
    ASSERT_TRUE(waitUntil([&] { return server.requests.size() >= 2; }, 10s));
    for (const auto &r : server.requests)
        EXPECT_NE(r.path, "/elsewhere");
    // The heartbeat still goes to the configured origin, not to a place taken from the Location
    // header.
    EXPECT_EQ(server.requests[1].path, "/registry/nodes/node-1.a:b_c/heartbeat");
}

TEST_F(DiscoveryTest, AnswerBodyIsLimitedToOneMebibyte)
{
    const auto bodyOfSize = [](qsizetype size) {
        QByteArray body = R"({"trust_status":"trusted","pad":")";
        // Pads to the exact size, keeping two bytes for the closing quote and brace. The opening
        // text is 33 bytes, so 1048576 needs 1048541 letters.
        body += QByteArray(size - body.size() - 2, 'x');
        body += "\"}";
        return body;
    };
    for (const qsizetype size : {qsizetype(1048576), qsizetype(1048577)}) {
        SCOPED_TRACE(size);
        logs.clear();
        const QByteArray body = bodyOfSize(size);
        ASSERT_EQ(body.size(), size);
        server.handler = [&](const RecordedRequest &) { return json(200, body); };
        auto &reg = make();
        // The limit itself is allowed. One byte more is refused, though that body is complete JSON
        // and says trusted.
        if (size == 1048576) {
            EXPECT_EQ(startError(reg), "");
            EXPECT_TRUE(logs.empty());
        } else {
            EXPECT_EQ(startError(reg), "storage node is not trusted by Discovery");
            EXPECT_EQ(logs, std::vector<std::string>{"discovery request failed"});
        }
        // The handler refers to this round's body, so the heartbeats have to end before the body
        // goes out of scope.
        reg.stop();
    }
}

TEST_F(DiscoveryTest, SilentOrStalledRegistryTimesOut)
{
    HvnDiscoveryOptions options;
    // Short limits for both phases, so the test need not wait out the defaults: one for an answer
    // that does not begin, one for a body that stops after five bytes.
    options.headerTimeout = 400ms;
    options.chunkPauseTimeout = 400ms;
    const std::vector<ScriptedAnswer> answers = {
        ScriptedAnswer{200, "{}", {}, /*silent=*/true},
        ScriptedAnswer{200, R"({"trust_status":"trusted"})", {}, false, /*stallAfterBodyBytes=*/5},
    };
    for (const auto &answer : answers) {
        logs.clear();
        server.handler = [&](const RecordedRequest &) { return answer; };
        auto &reg = make({}, kRelayUrl, kNodeId, pubkeyText(), kToken, options);
        // A timeout ends like any other failed registration, with the same error and the general
        // log message.
        EXPECT_EQ(startError(reg), "storage node is not trusted by Discovery");
        EXPECT_EQ(logs, std::vector<std::string>{"discovery request failed"});
    }
}

TEST_F(DiscoveryTest, ARequestThatOutlivesItsRegisterLogsNothingToTheOwner)
{
    // The register goes while its registration is on the way; the answer arrives afterwards.
    server.handler = [](const RecordedRequest &) { return json(503, ""); };
    // Not awaited on purpose: the task has to be still pending when the register is destroyed on
    // the next line.
    auto starting = make().start();
    reg.reset();
    // The task must finish by itself, without the register; a coroutine left hanging would fail
    // here.
    ASSERT_TRUE(waitUntil([&] { return starting.isReady(); }, 10s));
    EXPECT_EQ(server.requests.size(), 1u);
    // A 503 is logged while the register lives, as the refusal cases above show. Here the
    // callback's owner may be gone too, so nothing may be reported.
    EXPECT_TRUE(logs.empty());
}

TEST_F(DiscoveryTest, HeartbeatFailuresBackOffAndASuccessResetsTheCount)
{
    int heartbeats = 0;
    server.handler = [&](const RecordedRequest &r) {
        if (r.path == "/registry/nodes")
            return json(200, R"({"trust_status":"trusted"})");
        // The two kinds of failure differ: the first seven are status 500, while the ninth is a
        // 200 whose body, null, is not an object and so counts as failed too.
        ++heartbeats;
        // Seven failures, one success, one failure, then successes.
        if (heartbeats <= 7 || heartbeats == 9)
            return json(heartbeats == 9 ? 200 : 500, heartbeats == 9 ? "null" : "{}");
        return json(200, "{}");
    };
    auto &reg = make();
    nookbox::test::await(reg.start());
    // The tenth answer is processed (and the next delay chosen) after the server counted it.
    const std::vector<milliseconds> expectedDelays = {60s, 10s, 20s, 40s, 80s, 160s, 320s, 600s, 60s, 10s, 60s};
    // Eleven delays: one after the registration and one after each of ten heartbeats. A failure
    // waits 10 s, doubled for each further one in a row and capped at 600 s, so the seventh gives
    // 600 and not 640. The success at heartbeat eight gives 60 s and clears the count, so the
    // ninth starts again at 10 s.
    ASSERT_TRUE(waitUntil([&] { return heartbeats >= 10 && delays.size() >= expectedDelays.size(); }, 20s));
    reg.stop();

    const std::vector<std::string> expected = {
        "discovery heartbeat failed (1), retry in 10s",  "discovery heartbeat failed (2), retry in 20s",
        "discovery heartbeat failed (3), retry in 40s",  "discovery heartbeat failed (4), retry in 80s",
        "discovery heartbeat failed (5), retry in 160s", "discovery heartbeat failed (6), retry in 320s",
        "discovery heartbeat failed (7), retry in 600s", "discovery heartbeat failed (1), retry in 10s",
    };
    EXPECT_EQ(heartbeatLogs(), expected);
    // The timer really waited those delays, with 60 s after the registration and each success.
    ASSERT_GE(delays.size(), expectedDelays.size());
    // Compares the first eleven alone, since further heartbeats may have run before the stop.
    EXPECT_EQ(std::vector<milliseconds>(delays.begin(), delays.begin() + expectedDelays.size()), expectedDelays);
}

TEST_F(DiscoveryTest, BackoffStaysAtTenMinutesAfterSeventhFailure)
{
    server.handler = [&](const RecordedRequest &r) {
        return r.path == "/registry/nodes" ? json(200, R"({"trust_status":"trusted"})") : json(500, "{}");
    };
    auto &reg = make();
    nookbox::test::await(reg.start());
    // Scaled down, the ninth failure comes after 60 + 630 + 600 + 600 ms, about 1.9 s, well inside
    // the limit.
    ASSERT_TRUE(waitUntil([&] { return heartbeatLogs().size() >= 9; }, 20s));
    reg.stop();
    // The count in the message keeps rising while the delay stays at its cap.
    EXPECT_EQ(heartbeatLogs()[7], "discovery heartbeat failed (8), retry in 600s");
    EXPECT_EQ(heartbeatLogs()[8], "discovery heartbeat failed (9), retry in 600s");
}

TEST_F(DiscoveryTest, NoHeartbeatAfterStop)
{
    // 60 s after success become 100 ms, backoff delays 400 ms: room to stop in between.
    scale = [](milliseconds d) { return d == 60s ? milliseconds(100) : milliseconds(400); };
    server.handler = [&](const RecordedRequest &r) {
        return r.path == "/registry/nodes" ? json(200, R"({"trust_status":"trusted"})") : json(500, "{}");
    };

    // Stopped while waiting for the regular interval.
    auto &first = make();
    nookbox::test::await(first.start());
    first.stop();
    // Six times the scaled interval of 100 ms, so a timer that survived stop() would show as a
    // second request.
    spin(600ms);
    EXPECT_EQ(server.requests.size(), 1u);

    // Stopped while waiting for a backoff delay.
    server.requests.clear();
    auto &second = make();
    nookbox::test::await(second.start());
    // The first failure is logged once its heartbeat was answered, so the stop below falls into
    // the 400 ms wait for the retry.
    ASSERT_TRUE(waitUntil([&] { return heartbeatLogs().size() >= 1; }, 10s));
    second.stop();
    spin(1000ms);
    // The registration and the one failed heartbeat; a retry would have made it three within the
    // 1000 ms.
    EXPECT_EQ(server.requests.size(), 2u);
    EXPECT_EQ(heartbeatLogs().size(), 1u);
}

TEST_F(DiscoveryTest, MalformedConfigurationFailsBeforeSendingAnything)
{
    const std::string origin = server.origin().toStdString();
    struct Case {
        const char *name;
        // The last field is the expected error. Each row spoils one value and leaves the others
        // valid, so the text shows which check refused it.
        std::string discoveryUrl, nodeUrl, nodeId, pubkey, token, error;
    };
    const std::string badUrl = "HVN Discovery URL must be an HTTPS origin";
    const std::string badNode = "HVN advertised node URL must be an HTTPS origin";
    const std::string badId = "invalid HVN Discovery identity configuration";
    const std::string key = pubkeyText();
    // Some rows are cut from valid values. Dropping 8 characters removes the prefix ed25519: from
    // the key. The valid key ends in c=, and x in place of c leaves non-zero spare bits, which
    // strict base64 refuses. The token with a blank loses one character and gains one, so its
    // length stays at 32 and the blank alone is wrong.
    const std::vector<Case> cases = {
        {"http registry", "http://127.0.0.1:1", kRelayUrl, kNodeId, key, kToken, badUrl},
        {"registry with path", origin + "/api", kRelayUrl, kNodeId, key, kToken, badUrl},
        {"registry with query", origin + "/?a=b", kRelayUrl, kNodeId, key, kToken, badUrl},
        {"registry with fragment", origin + "#x", kRelayUrl, kNodeId, key, kToken, badUrl},
        {"registry with user info", "https://u:p@127.0.0.1:1", kRelayUrl, kNodeId, key, kToken, badUrl},
        {"registry not a URL", "not a url", kRelayUrl, kNodeId, key, kToken, badUrl},
        {"wss relay", origin, "wss://relay.example.net", kNodeId, key, kToken, badNode},
        {"relay with path", origin, "https://relay.example.net/x", kNodeId, key, kToken, badNode},
        {"empty node id", origin, kRelayUrl, "", key, kToken, badId},
        {"node id with slash", origin, kRelayUrl, "a/b", key, kToken, badId},
        {"node id too long", origin, kRelayUrl, std::string(257, 'a'), key, kToken, badId},
        {"key without prefix", origin, kRelayUrl, kNodeId, key.substr(8), kToken, badId},
        {"key of 31 bytes", origin, kRelayUrl, kNodeId, pubkeyText(31), kToken, badId},
        {"key of 33 bytes", origin, kRelayUrl, kNodeId, pubkeyText(33), kToken, badId},
        {"key without padding", origin, kRelayUrl, kNodeId, key.substr(0, key.size() - 1), kToken, badId},
        {"key not canonical", origin, kRelayUrl, kNodeId, key.substr(0, key.size() - 2) + "x=", kToken, badId},
        {"token of 31", origin, kRelayUrl, kNodeId, key, kToken.substr(1), badId},
        {"token with blank", origin, kRelayUrl, kNodeId, key, kToken.substr(1) + " ", badId},
        {"token with DEL", origin, kRelayUrl, kNodeId, key, kToken + "\x7f", badId},
        {"token too long", origin, kRelayUrl, kNodeId, key, std::string(4097, 'a'), badId},
    };
    // The registry would accept any node, so a configuration that slipped past the checks would
    // start and be noticed.
    server.handler = [](const RecordedRequest &) { return json(200, R"({"trust_status":"trusted"})"); };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto &reg = make(c.discoveryUrl, c.nodeUrl, c.nodeId, c.pubkey, c.token);
        EXPECT_EQ(startError(reg), c.error);
        EXPECT_FALSE(reg.running());
    }
    // Leaves time for a stray request to arrive before the list is checked for being empty.
    spin(100ms);
    EXPECT_TRUE(server.requests.empty());
    // A bad configuration is reported through the exception alone, not through the log.
    EXPECT_TRUE(logs.empty());

    // The longest valid token and node id are accepted.
    auto &reg = make(origin, kRelayUrl, std::string(256, 'n'), key, std::string(4096, 't'));
    // 256 and 4096 characters are the upper bounds; 257 and 4097 were refused above.
    EXPECT_EQ(startError(reg), "");
    EXPECT_EQ(server.requests.size(), 1u);
}

}  // namespace
