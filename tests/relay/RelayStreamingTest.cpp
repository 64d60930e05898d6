// Large bodies through the relay agent, against a real TLS WebSocket relay on 127.0.0.1 and a real
// node server: uploads above the server's in-memory limit answer exactly as direct ones (stored,
// integrity, quota, audit rows), the forwarder never holds a decoded body whole, a body found
// invalid in the middle is refused without effect, and more invokes than slots are all answered.
#include "RelayTestPki.h"
#include "RelayTestUtil.h"

#include "crypto/Crypto.h"
#include "models/Config.h"
#include "models/Records.h"
#include "net/HvnRelayAgent.h"
#include "net/LocalApiForwarder.h"
#include "pairing/StorageKeys.h"
#include "support/Await.h"
#include "support/HttpTestClient.h"
#include "support/NodeProcess.h"
#include "support/TestExecutor.h"
#include "support/TestNode.h"

#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace nookbox;
using namespace nookbox::test;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// The relay: a secure WebSocket server; the agent's messages are kept by their "id".
class Relay {
public:
    Relay() : _server(QStringLiteral("relay"), QWebSocketServer::SecureMode)
    {
        _server.setSslConfiguration(RelayTestPki::get().serverTls());
        if (!_server.listen(QHostAddress::LocalHost, 0))
            throw std::runtime_error("relay server cannot listen");
        QObject::connect(&_server, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket *ws = _server.nextPendingConnection()) {
                ws->setMaxAllowedIncomingFrameSize(200 << 20);
                ws->setMaxAllowedIncomingMessageSize(200 << 20);
                _sockets.emplace_back(ws);
                QObject::connect(ws, &QWebSocket::textMessageReceived, [this](const QString &m) {
                    ++messages;
                    const json j = json::parse(m.toStdString());
                    if (j.contains("id"))
                        responses[j.at("id").get<std::string>()] = j;
                });
                QObject::connect(ws, &QWebSocket::pong, [this](quint64, const QByteArray &payload) { pongs.push_back(payload); });
            }
        });
    }
    std::string url() const { return "https://localhost:" + std::to_string(_server.serverPort()); }
    QWebSocket *current() const { return _sockets.empty() ? nullptr : _sockets.back().get(); }
    void send(const std::string &text) { current()->sendTextMessage(QString::fromStdString(text)); }
    // The response with this id, waiting for it.
    std::optional<json> response(const std::string &id, std::chrono::milliseconds limit = 60s)
    {
        if (!waitUntil([&] { return responses.count(id) > 0; }, limit))
            return std::nullopt;
        return responses.at(id);
    }

    int messages = 0;
    std::map<std::string, json> responses;
    std::vector<QByteArray> pongs;

private:
    QWebSocketServer _server;
    std::vector<std::unique_ptr<QWebSocket>> _sockets;
};

QByteArray randomBody(qsizetype size)
{
    QByteArray out;
    out.reserve(size);
    while (out.size() < size)
        out += crypto::randomBytes(int(std::min<qsizetype>(size - out.size(), 1 << 20)));
    return out;
}

std::string hashOf(const QByteArray &bytes)
{
    return crypto::Sha256::hex(bytes);
}

// The signature headers of a device's request, as the relay passes them on.
json signedHeaders(const SigningClient &dev, const std::string &method, const std::string &target, const QByteArray &body)
{
    const std::string lines = dev.signatureHeaders(method, target, hashOf(body), nowSeconds());
    json headers = json::object();
    for (const QString &line : QString::fromStdString(lines).split("\r\n", Qt::SkipEmptyParts)) {
        const int colon = line.indexOf(':');
        headers[line.left(colon).toStdString()] = line.mid(colon + 2).toStdString();
    }
    return headers;
}

json invoke(const std::string &id, const SigningClient &dev, const std::string &method, const std::string &target,
            const QByteArray &body = {})
{
    json m{{"type", "invoke"}, {"id", id}, {"method", method}, {"path", target},
           {"headers", signedHeaders(dev, method, target, body)}};
    if (!body.isEmpty())
        m["body_b64"] = crypto::base64Encode(body);
    return m;
}

std::string bodyOf(const json &response)
{
    const auto body = crypto::base64DecodeStrict(response.at("body_b64").get<std::string>());
    return body ? body->toStdString() : std::string("<not base64>");
}

// Heap bytes in use (every arena, mmapped blocks included).
std::size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Samples the heap every few milliseconds while the event loop runs; keeps the highest figure.
class HeapPeak {
public:
    HeapPeak() : _base(heapInUse()), _peak(_base)
    {
        QObject::connect(&_timer, &QTimer::timeout, [this] { _peak = std::max(_peak, heapInUse()); });
        _timer.start(1);
    }
    std::int64_t aboveStart() const { return std::int64_t(_peak) - std::int64_t(_base); }

private:
    QTimer _timer;
    std::size_t _base;
    std::size_t _peak;
};

class RelayStreamingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(RelayTestPki::get().installed, 1); }

    std::unique_ptr<HvnRelayAgent> startAgent(Relay &relay, int localPort, int maxInFlight = 2, LocalConnector local = {})
    {
        HvnRelayAgent::Options options;
        options.localConnection = std::move(local);
        options.executor = &nookbox::test::executor();  // large messages are read off the loop, as in the node
        options.openTimeout = 3s;
        options.reconnectDelay = 300ms;
        options.maxConcurrentInvokes = maxInFlight;
        options.log = [this](const std::string &line) { logs.push_back(line); };
        auto agent = std::make_unique<HvnRelayAgent>(relay.url(), "node-1", keys.publicKeyString(), localPort, keys, options);
        await(agent->start());
        EXPECT_TRUE(waitUntil([&] { return relay.messages > 0; }, 20s)) << "no handshake";
        return agent;
    }

    void relayedUploadAnswersAsADirectOne(bool inProcess);

    StorageKeys keys{crypto::randomBytes(32)};
    std::vector<std::string> logs;
};

// The same upload, once straight to the server and once through the relay (each device its own
// copy), the relay's replayed over TCP and over the server's connection inside the process: the
// same status, body and audit row, and no spool file left behind.
TEST_F(RelayStreamingTest, RelayedUploadAnswersExactlyAsADirectOne)
{
    for (const bool inProcess : {false, true}) {
        SCOPED_TRACE(inProcess ? "in process" : "over TCP");
        relayedUploadAnswersAsADirectOne(inProcess);
    }
}

void RelayStreamingTest::relayedUploadAnswersAsADirectOne(bool inProcess)
{
    TestNode node;
    const SigningClient direct = node.pair("dev-direct");
    const SigningClient relayed = node.pair("dev-relayed");
    Relay relay;
    auto agent = startAgent(relay, inProcess ? unusedLocalPort() : node.port(), 2,
                            inProcess ? LocalConnector([&node] { return node.server().openLocalConnection(); })
                                      : LocalConnector());

    struct Case {
        std::string name;
        QByteArray body;
        bool wrongHash;
        std::int64_t quota;
        std::optional<int> status;  // what the server answers directly; nothing: not pinned here
    };
    const qsizetype size = 3 << 20;  // far above the 64 KiB kept in memory: spooled
    const std::vector<Case> cases{
        {"stored", randomBody(size), false, 0, 200},
        {"quota", randomBody(size), false, size - 1, 413},
        {"integrity", randomBody(100), true, 0, 422},
        // A spooled body that does not match its address: the relayed answer is the direct one.
        {"spooled integrity", randomBody(size), true, 0, std::nullopt},
    };
    for (const Case &c : cases) {
        for (const char *dev : {"dev-direct", "dev-relayed"})
            node.db().setPeerQuota(dev, c.quota);
        const std::string hash = c.wrongHash ? hashOf(c.body + "x") : hashOf(c.body);

        const std::string directTarget = "/hvn/blob/dev-direct/" + hash;
        const HttpResult d = direct.send(SignedRequest{.method = "PUT", .target = directTarget, .body = c.body.toStdString()});

        const std::string relayedTarget = "/hvn/blob/dev-relayed/" + hash;
        relay.send(invoke(c.name, relayed, "PUT", relayedTarget, c.body).dump());
        const auto r = relay.response(c.name);
        ASSERT_TRUE(r) << c.name;

        if (c.status) {
            EXPECT_EQ(d.status, *c.status) << c.name << ": " << d.body;
        }
        EXPECT_EQ(r->at("status"), d.status) << c.name;
        EXPECT_EQ(bodyOf(*r), d.body) << c.name;
        EXPECT_EQ(r->at("headers").value("content-type", ""), d.header("content-type").value_or("")) << c.name;
        EXPECT_EQ(node.blobStore().exists("dev-relayed", hash), node.blobStore().exists("dev-direct", hash)) << c.name;
        EXPECT_TRUE(waitUntil([&] { return node.spoolFiles().isEmpty(); }, 5s)) << c.name << ": spool files left";
    }
    // The same PUT audit rows for both devices (stored, quota, integrity; the refused signature
    // writes none).
    std::map<std::string, std::vector<std::string>> rows;
    for (const AuditEntry &e : node.db().listAudit())
        if (e.op == "PUT" && e.userUuid)
            rows[*e.userUuid].push_back(e.result + " " + std::to_string(e.size) + " " + e.detail);
    EXPECT_EQ(rows["dev-relayed"].size(), 3u);
    EXPECT_EQ(rows["dev-relayed"], rows["dev-direct"]);
    await(agent->stop());
}

// The forwarder holds the message it was given and the message it builds, nothing the size of
// the decoded body: the upload is decoded piece by piece into the connection, the download
// encoded piece by piece into the answer.
TEST_F(RelayStreamingTest, ForwardingHoldsNoDecodedBodyWhole)
{
    TestNode node;
    const SigningClient dev = node.pair("dev-1");
    LocalApiForwarder forwarder(node.port());
    const qsizetype size = 24 << 20;
    const QByteArray content = randomBody(size);
    const std::string target = "/hvn/blob/dev-1/" + hashOf(content);

    std::int64_t uploadPeak = 0;
    {
        RelayMessage message = readRelayMessageBytes(QByteArray::fromStdString(invoke("u", dev, "PUT", target, content).dump()));
        ASSERT_TRUE(std::holds_alternative<RelayInvoke>(message));
        RelayInvoke put = std::move(std::get<RelayInvoke>(message));
        ASSERT_TRUE(put.bodyText) << "the body should stay in the message's bytes";
        HeapPeak peak;
        const QByteArray answer = await(forwarder.forward(std::move(put))).message;
        uploadPeak = peak.aboveStart();
        const json r = json::parse(answer.toStdString());
        EXPECT_EQ(r.at("status"), 200) << bodyOf(r);
        EXPECT_EQ(json::parse(bodyOf(r)).at("size"), size);
    }
    EXPECT_LT(uploadPeak, size / 2) << "upload: " << uploadPeak << " bytes above the start";

    RelayMessage message = readRelayMessageBytes(QByteArray::fromStdString(invoke("g", dev, "GET", target).dump()));
    ASSERT_TRUE(std::holds_alternative<RelayInvoke>(message));
    HeapPeak peak;
    const QByteArray answer = await(forwarder.forward(std::move(std::get<RelayInvoke>(message)))).message;
    const std::int64_t downloadPeak = peak.aboveStart();
    // The answer itself is the base64 text (4/3 of the body) with a little JSON around it.
    EXPECT_LT(downloadPeak, answer.size() + (8 << 20)) << "download: " << downloadPeak << " bytes above the start";
    const json r = json::parse(answer.toStdString());
    EXPECT_EQ(r.at("status"), 200);
    EXPECT_TRUE(bodyOf(r) == content.toStdString());
}

// A body whose characters go wrong halfway is found out only while it streams: the server gets
// no complete request (nothing stored, no spool file left) and the relay the answer it got
// before; a character that is not even JSON makes the message a bad one, logged and unanswered.
TEST_F(RelayStreamingTest, BodyInvalidHalfwayIsRefusedWithoutEffect)
{
    TestNode node;
    const SigningClient dev = node.pair("dev-1");
    Relay relay;
    auto agent = startAgent(relay, node.port());
    const QByteArray content = randomBody(4 << 20);
    const std::string target = "/hvn/blob/dev-1/" + hashOf(content);
    const std::string text = invoke("bad", dev, "PUT", target, content).dump();
    const std::size_t middle = text.find("\"body_b64\":\"") + 12 + (3 << 20);

    std::string star = text;
    star[middle] = '*';
    relay.send(star);
    const auto r = relay.response("bad");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("status"), 400);
    EXPECT_EQ(bodyOf(*r), R"({"error":"invalid_invoke"})");
    EXPECT_FALSE(node.blobStore().exists("dev-1", hashOf(content)));
    EXPECT_TRUE(waitUntil([&] { return node.spoolFiles().isEmpty(); }, 5s));

    std::string control = text;
    control[middle] = '\x01';
    const int before = relay.messages;
    relay.send(control);
    ASSERT_TRUE(waitUntil([&] { return !logs.empty(); }, 20s));
    EXPECT_EQ(logs.back().rfind("relay agent bad message: [json.exception.parse_error.101]", 0), 0u) << logs.back();
    EXPECT_EQ(relay.messages, before);

    // The same invoke intact is stored.
    relay.send(text);
    ASSERT_TRUE(waitUntil([&] { return relay.responses.at("bad").at("status") == 200; }, 60s))
        << bodyOf(relay.responses.at("bad"));
    EXPECT_TRUE(node.blobStore().exists("dev-1", hashOf(content)));
    await(agent->stop());
}

// Twice as many transfers as slots, sent at once, with a ping in between: every one is answered
// with what the node answers, none is lost, and the connection stays usable. The bodies are large
// enough for the agent to keep a message's buffer and read a later message into it.
TEST_F(RelayStreamingTest, MoreInvokesThanSlotsAreAllAnswered)
{
    TestNode node;
    const SigningClient dev = node.pair("dev-1");
    Relay relay;
    // As the node replays them: over its server's connections inside the process.
    auto agent = startAgent(relay, unusedLocalPort(), 2, [&node] { return node.server().openLocalConnection(); });

    std::vector<QByteArray> bodies;
    for (int i = 0; i < 5; ++i)
        bodies.push_back(randomBody((4 << 20) + i));
    for (int i = 0; i < 5; ++i)
        relay.send(invoke("put-" + std::to_string(i), dev, "PUT", "/hvn/blob/dev-1/" + hashOf(bodies[std::size_t(i)]),
                          bodies[std::size_t(i)])
                       .dump());
    relay.current()->ping("still there?");
    for (int i = 0; i < 5; ++i) {
        const auto r = relay.response("put-" + std::to_string(i));
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->at("status"), 200) << i << ": " << bodyOf(*r);
    }
    ASSERT_TRUE(waitUntil([&] { return !relay.pongs.empty(); }, 10s));
    EXPECT_EQ(relay.pongs.front(), QByteArray("still there?"));

    // Downloads of all of them, again all at once.
    for (int i = 0; i < 5; ++i)
        relay.send(invoke("get-" + std::to_string(i), dev, "GET", "/hvn/blob/dev-1/" + hashOf(bodies[std::size_t(i)])).dump());
    for (int i = 0; i < 5; ++i) {
        const auto r = relay.response("get-" + std::to_string(i));
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->at("status"), 200) << i;
        EXPECT_TRUE(bodyOf(*r) == bodies[std::size_t(i)].toStdString()) << i;
    }
    EXPECT_EQ(relay.responses.size(), 10u);
    EXPECT_TRUE(logs.empty()) << logs.front();
    await(agent->stop());
}

// A large message is read off the event loop, and what comes after it waits its turn: with one
// slot, an upload whose body is full of JSON escapes (slow to parse) and, right behind it in the
// stream, the download of the same blob are done in that order. The escaped body is the same
// upload as the plain one.
TEST_F(RelayStreamingTest, ALargeMessageReadOffTheLoopKeepsItsPlace)
{
    TestNode node;
    const SigningClient dev = node.pair("dev-1");
    Relay relay;
    auto agent = startAgent(relay, unusedLocalPort(), 1, [&node] { return node.server().openLocalConnection(); });
    const QByteArray content = randomBody(6 << 20);
    const std::string target = "/hvn/blob/dev-1/" + hashOf(content);
    // Every "/" of the base64 text written as "\/": the same string to a JSON reader.
    std::string put = invoke("put", dev, "PUT", target, content).dump();
    const std::size_t from = put.find("\"body_b64\":\"");
    ASSERT_NE(from, std::string::npos);
    std::string escaped = put.substr(0, from);
    for (std::size_t i = from; i < put.size(); ++i) {
        if (put[i] == '/')
            escaped += '\\';
        escaped += put[i];
    }
    ASSERT_GT(escaped.size(), put.size() + 10000);
    relay.send(escaped);
    relay.send(invoke("get", dev, "GET", target).dump());
    relay.send(R"({"id":"invalid","method":"HEAD","path":"/hvn/usage","headers":{}})");
    const auto stored = relay.response("put");
    const auto fetched = relay.response("get");
    ASSERT_TRUE(stored && fetched);
    EXPECT_EQ(stored->at("status"), 200) << bodyOf(*stored);
    EXPECT_EQ(fetched->at("status"), 200) << bodyOf(*fetched);
    EXPECT_TRUE(bodyOf(*fetched) == content.toStdString());
    const auto invalid = relay.response("invalid");
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->at("status"), 400);
    EXPECT_TRUE(logs.empty()) << logs.front();
    await(agent->stop());
}

// While every slot is taken the agent reads no further message, but a ping next in the stream is
// still answered; the invoke that held the slot is answered once its local request ends.
TEST_F(RelayStreamingTest, APingIsAnsweredWhileEverySlotIsTaken)
{
    QTcpServer stalled;  // accepts the forwarded request and never answers it
    ASSERT_TRUE(stalled.listen(QHostAddress::LocalHost, 0));
    std::vector<QTcpSocket *> held;
    QObject::connect(&stalled, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *s = stalled.nextPendingConnection())
            held.push_back(s);
    });
    Relay relay;
    auto agent = startAgent(relay, stalled.serverPort(), 1);

    relay.send(R"({"type":"invoke","id":"slow","method":"GET","path":"/hvn/usage","headers":{}})");
    ASSERT_TRUE(waitUntil([&] { return !held.empty(); }, 20s));
    relay.current()->ping("still there?");
    ASSERT_TRUE(waitUntil([&] { return !relay.pongs.empty(); }, 10s)) << "no pong while the slot is taken";
    EXPECT_EQ(relay.pongs.front(), QByteArray("still there?"));
    EXPECT_EQ(relay.responses.count("slow"), 0u);

    held.front()->abort();
    const auto r = relay.response("slow", 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("status"), 502);
    await(agent->stop());
}

// The node as a user runs it, with a relay configured, listening on 127.0.0.2 only: nothing of it
// answers at 127.0.0.1, so the relayed requests can reach its server only over the connections it
// opens inside the process. A device pairs, uploads and downloads through the relay alone.
TEST_F(RelayStreamingTest, ARunningNodeAnswersThroughTheRelayWhateverAddressItListensOn)
{
    Relay relay;
    QTemporaryDir folder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HVN_INSECURE_KEYS", "1");
    env.insert("HVN_ALLOW_INSECURE_KEY_STORAGE", "WE_ALLOW_KEYS_UNWRAPPED_OK");
    env.insert("HVN_RELAY_URL", QString::fromStdString(relay.url()));
    env.insert("HVN_STORAGE_NODE_ID", "node-1");
    env.insert("HVN_EXTRA_CA_CERTS", RelayTestPki::get().dir.path() + "/ca.pem");
    NodeProcess node = startNodeProcess({"--headless", "--storage", folder.path(), "--port", "0", "--bind", "127.0.0.2"}, env);
    ASSERT_NE(node.port, 0) << node.stderrText.constData();
    ASSERT_TRUE(waitUntil([&] { return relay.messages > 0; }, 30s))
        << "the node's agent did not connect: " << node.proc->readAllStandardError().constData();

    const CtlResult code = runCtl(folder.path(), {"pair-code"}, env);
    ASSERT_EQ(code.exitCode, 0) << code.err;
    const auto key = crypto::Ed25519KeyPair::generate();
    const std::string pairing =
        json{{"code", json::parse(code.out).at("code")}, {"peer_pubkey", publicKeyText(key)}, {"node_id", "dev-1"}}.dump();
    relay.send(json{{"type", "invoke"}, {"id", "pair"}, {"method", "POST"}, {"path", "/hvn/pair"},
                    {"headers", {{"content-type", "application/json"}}},
                    {"body_b64", crypto::base64Encode(QByteArray::fromStdString(pairing))}}
                   .dump());
    auto r = relay.response("pair");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->at("status"), 200) << bodyOf(*r);

    const SigningClient dev(node.port, key, "dev-1");
    const QByteArray content = randomBody(3 << 20);  // spooled on the way in, streamed on the way out
    const std::string target = "/hvn/blob/dev-1/" + hashOf(content);
    relay.send(invoke("put", dev, "PUT", target, content).dump());
    r = relay.response("put");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("status"), 200) << bodyOf(*r);
    relay.send(invoke("get", dev, "GET", target).dump());
    r = relay.response("get");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("status"), 200);
    EXPECT_TRUE(bodyOf(*r) == content.toStdString());

    // Stopped as a user stops it; the relay (this process) answers its closing handshake meanwhile.
    node.proc->terminate();
    EXPECT_TRUE(waitUntil([&] { return node.proc->state() == QProcess::NotRunning; }, 30s));
    EXPECT_EQ(node.proc->exitCode(), 0) << node.proc->readAllStandardError().constData();
}

}  // namespace
