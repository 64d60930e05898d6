// The relay agent against a real TLS WebSocket server on 127.0.0.1, trusted through
// HVN_EXTRA_CA_CERTS, forwarding to a real node server (or a tiny raw HTTP server).
#include "RelayTestPki.h"
#include "RelayTestUtil.h"

#include "crypto/Crypto.h"
#include "models/Config.h"
#include "models/Errors.h"
#include "net/HvnRelayAgent.h"
#include "pairing/StorageKeys.h"
#include "support/Await.h"
#include "support/HttpTestClient.h"
#include "support/TestNode.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSslServer>
#include <QTcpServer>
#include <QTimer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace nookbox;
using namespace nookbox::test;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// The relay side: a secure WebSocket server that records upgrade requests and messages.
class FakeRelay {
public:
    // Port 0 lets the system pick a free port, which port() then reports, so no fixed port has to
    // be free. A constructor cannot use the ASSERT macros, so a failed listen is thrown. Another
    // TLS configuration can be passed in to play a relay whose certificate should be refused.
    explicit FakeRelay(const QSslConfiguration &tls = RelayTestPki::get().serverTls())
        : _server(QStringLiteral("relay"), QWebSocketServer::SecureMode)
    {
        _server.setSslConfiguration(tls);
        if (!_server.listen(QHostAddress::LocalHost, 0))
            throw std::runtime_error("relay server cannot listen");
        QObject::connect(&_server, &QWebSocketServer::newConnection, [this] {
            // Takes connections until the queue gives null, so the handler does not depend on
            // getting one signal for each connection.
            while (QWebSocket *ws = _server.nextPendingConnection()) {
                // 200 << 20 is 209,715,200 bytes. The largest answer asked for here is a body of
                // 64 MiB, which base64 turns into 89,478,488 characters, so it fits in one message
                // with its JSON around it. With a smaller limit this side would end the
                // connection, and the test would blame the agent.
                ws->setMaxAllowedIncomingFrameSize(200 << 20);
                ws->setMaxAllowedIncomingMessageSize(200 << 20);
                // Request and socket are stored together, so requests[i] belongs to sockets[i].
                // Messages of all connections go into one list in the order of arrival, without a
                // note of which socket brought them.
                requests.push_back(ws->request());
                sockets.push_back(ws);
                QObject::connect(ws, &QWebSocket::textMessageReceived,
                                 [this](const QString &m) { messages.push_back(m.toStdString()); });
            }
        });
    }
    // The signal handlers hold `this` and the destructor deletes raw pointers, so a copy would
    // delete the same sockets twice.
    FakeRelay(const FakeRelay &) = delete;
    FakeRelay &operator=(const FakeRelay &) = delete;
    // The accepted sockets are the caller's to delete.
    ~FakeRelay()
    {
        // The destructor's body runs before the members go, so the sockets are deleted while the
        // server and the lists that their handlers write to still exist.
        for (QWebSocket *ws : sockets)
            delete ws;
    }
    int port() const { return _server.serverPort(); }
    // The agent checks the certificate against the host name in this address, so it says localhost
    // and not 127.0.0.1. The trailing "/" also makes the agent drop it before it adds its own
    // path.
    std::string url() const { return "https://localhost:" + std::to_string(port()) + "/"; }
    // The newest connection, which after a redial is the one in use. It is null before the first
    // connection, and exchange() uses it unchecked, so a connection must exist by then.
    QWebSocket *current() const { return sockets.empty() ? nullptr : sockets.back(); }

    // The next message after `seen` messages, parsed; nothing when none arrives in time.
    std::optional<json> next(std::size_t seen, std::chrono::milliseconds limit = 20s)
    {
        // `seen` is a count and at the same time the index of the next message: with only the
        // handshake received it is 1, the wait ends at size 2, and messages[1] is returned.
        // Messages stay in the list, so the same one can be read again.
        if (!waitUntil([&] { return messages.size() > seen; }, limit))
            return std::nullopt;
        // Throws when the text is not JSON, which fails the test at this point.
        return json::parse(messages[seen]);
    }
    // Sends an invoke on the newest connection and returns the agent's response.
    std::optional<json> exchange(const json &invoke, std::chrono::milliseconds limit = 20s)
    {
        // The answer is taken to be the first message after this count; its id is not compared. So
        // no other answer may be outstanding, and if the connection were dropped meanwhile, the
        // handshake of the next one would be returned instead.
        const std::size_t seen = messages.size();
        current()->sendTextMessage(QString::fromStdString(invoke.dump()));
        return next(seen, limit);
    }

    std::vector<QNetworkRequest> requests;
    std::vector<QWebSocket *> sockets;
    std::vector<std::string> messages;

private:
    // Declared after the lists, so it is destroyed before them.
    QWebSocketServer _server;
};

// A raw HTTP server answering every request with a fixed response of N body bytes; with
// sendBytes, its first answer breaks off (closes) after that many.
class FixedHttpServer {
public:
    // delay: how long each answer waits once its request is in.
    explicit FixedHttpServer(std::int64_t bodySize, std::int64_t sendBytes = -1,
                             std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : _bodySize(bodySize)
        , _sendBytes(sendBytes < 0 ? bodySize : sendBytes)
    {
        // The answer is built from signals on the event loop, so a test only has to keep the loop
        // turning while the agent forwards.
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, [this, delay] {
            while (QTcpSocket *s = _server.nextPendingConnection()) {
                // The request head may arrive in several pieces, so each connection collects it in
                // a buffer of its own, which the handler keeps alive for as long as the socket has
                // it.
                auto head = std::make_shared<QByteArray>();
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, head, delay] {
                    // Once the head is complete the answer is already scheduled. Later bytes, such
                    // as a request body, must not schedule a second one.
                    if (head->contains("\r\n\r\n"))
                        return;
                    *head += s->readAll();
                    if (!head->contains("\r\n\r\n"))
                        return;
                    // Set only when the blank line has arrived, so a test never sees half a head.
                    // Each further request replaces it.
                    lastRequest = *head;
                    // The socket is the timer's context: if the client goes away during the delay
                    // and the socket is deleted, the answer is dropped with it instead of being
                    // written to a dead pointer.
                    QTimer::singleShot(delay, s, [this, s] {
                        // Content-Length names the full size even when fewer bytes follow, which
                        // is how the client can tell a broken answer from a whole one. The mixed
                        // case of X-Twice lets a test see that the agent passes names on in lower
                        // case.
                        s->write("HTTP/1.1 200 OK\r\nX-Twice: first\r\nContent-Length: " + QByteArray::number(_bodySize)
                                 + "\r\nConnection: close\r\n\r\n");
                        // The exchange uses up the short size: with a size of 8 MiB and sendBytes
                        // of 4 MiB, the first answer carries 4 MiB and leaves 8 MiB behind, so
                        // every later answer is whole. The count belongs to the server and not to
                        // one connection.
                        s->write(QByteArray(std::exchange(_sendBytes, _bodySize), 'z'));
                        s->disconnectFromHost();
                    });
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    int port() const { return _server.serverPort(); }
    QByteArray lastRequest;

private:
    QTcpServer _server;
    std::int64_t _bodySize;
    // Body bytes of the next answer. A negative constructor argument means the whole body, while 0
    // would send the head alone.
    std::int64_t _sendBytes;
};

// Holds what an agent needs in each test: a fresh node key, the lines it logged, and helpers to
// build and start it. The log callback points into the fixture, so an agent must not outlive it;
// agents held in a test's local variables are gone before the fixture is.
class RelayAgentTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to report a
    // puzzling connection failure when the certificates are not in place.
    void SetUp() override { ASSERT_EQ(RelayTestPki::get().installed, 1); }

    using Tweak = std::function<void(HvnRelayAgent::Options &)>;
    // Only builds the agent; nothing is dialled until start(). With an empty `local` the agent
    // forwards over TCP to localPort, otherwise through the connections that `local` opens.
    std::unique_ptr<HvnRelayAgent> makeAgent(const std::string &url, int localPort, std::string nodeId = "node-1",
                                             LocalConnector local = {}, const Tweak &tweak = {})
    {
        HvnRelayAgent::Options options;
        options.openTimeout = 3s;
        // Short, so that tests which wait for a redial finish quickly. Waits meant to prove that
        // no redial comes must be clearly longer than this.
        options.reconnectDelay = 300ms;
        options.log = [this](const std::string &line) { logs.push_back(line); };
        options.localConnection = std::move(local);
        // Runs after the defaults are set, so a test can override any of them.
        if (tweak)
            tweak(options);
        return std::make_unique<HvnRelayAgent>(url, std::move(nodeId), keys.publicKeyString(), localPort, keys,
                                               options);
    }
    // Returns once the relay holds a message, which for a new FakeRelay is this agent's handshake.
    // With a relay that already has messages from an earlier agent, the wait ends at once and only
    // the await of start() counts.
    std::unique_ptr<HvnRelayAgent> startConnected(FakeRelay &relay, int localPort, LocalConnector local = {},
                                                  const Tweak &tweak = {})
    {
        auto agent = makeAgent(relay.url(), localPort, "node-1", std::move(local), tweak);
        await(agent->start());
        // An EXPECT, because ASSERT returns without a value and cannot be used in a function that
        // returns the agent.
        EXPECT_TRUE(waitUntil([&] { return !relay.messages.empty(); }, 20s)) << "no handshake";
        return agent;
    }
    bool anyLog(const std::string &prefix) const
    {
        // rfind with position 0 only tries the start of the line, so this is a test for a prefix
        // and not a search.
        for (const auto &l : logs)
            if (l.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    // New random keys for each test, as the fixture is built anew each time. Signatures are
    // checked against the public half of this pair.
    StorageKeys keys{crypto::randomBytes(32)};
    std::vector<std::string> logs;
};

std::string decodeBody(const json &response)
{
    // A body that is not strict base64 becomes a marker text, so the comparison in the test fails
    // with something readable. A response without body_b64 throws.
    auto body = crypto::base64DecodeStrict(response.at("body_b64").get<std::string>());
    return body ? body->toStdString() : std::string("<not base64>");
}

// The signature headers of a device's request, as the relay passes them on.
json signedHeaders(const SigningClient &dev, const std::string &method, const std::string &target,
                   const std::string &body = {})
{
    // The signature covers the hash of the body, so `body` must be exactly the bytes that go into
    // the invoke, and empty for a GET.
    const std::string lines =
        dev.signatureHeaders(method, target, crypto::Sha256::hex(QByteArray::fromStdString(body)), nowSeconds());
    json headers = json::object();
    for (const QString &line : QString::fromStdString(lines).split("\r\n", Qt::SkipEmptyParts)) {
        // Only the first colon separates, so a value may contain more of them. For "X-A: 5" the
        // colon is at 3: the name is the first 3 characters and the value starts at 5, after the
        // colon and the blank.
        const int colon = line.indexOf(':');
        headers[line.left(colon).toStdString()] = line.mid(colon + 2).toStdString();
    }
    return headers;
}

// The relay's end as raw bytes over TLS, for what a WebSocket server would never send by itself:
// it answers each upgrade request, then writes what the test gives it and reads the agent's
// frames.
class RawRelay {
public:
    // One accepted connection. `in` holds the bytes not used up yet: first the upgrade request,
    // then the agent's frames.
    struct Peer {
        QTcpSocket *socket = nullptr;
        QByteArray in;
        bool upgraded = false;
        bool closed = false;
    };

    RawRelay()
    {
        _server.setSslConfiguration(RelayTestPki::get().serverTls());
        if (!_server.listen(QHostAddress::LocalHost, 0))
            throw std::runtime_error("relay server cannot listen");
        // This signal comes once a connection is in the pending queue, and QSslServer puts it
        // there after the TLS handshake, so the sockets taken here can be read and written as
        // plain text.
        QObject::connect(&_server, &QTcpServer::pendingConnectionAvailable, [this] {
            while (QTcpSocket *s = _server.nextPendingConnection()) {
                // Each Peer has its own allocation, because the handlers below and the tests keep
                // pointers and references to it while the vector grows with the next connection.
                peers.push_back(std::make_unique<Peer>());
                Peer *peer = peers.back().get();
                peer->socket = s;
                QObject::connect(s, &QTcpSocket::readyRead, s, [peer] {
                    // After the upgrade the bytes just pile up here until frame() takes them.
                    // Pings are therefore not answered by this relay.
                    peer->in += peer->socket->readAll();
                    if (!peer->upgraded)
                        upgrade(*peer);
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, [peer] { peer->closed = true; });
            }
        });
    }
    std::string url() const { return "https://localhost:" + std::to_string(_server.serverPort()); }

    // The next whole frame from the agent (opcode, unmasked payload), waiting for it.
    std::optional<std::pair<int, QByteArray>> frame(Peer &peer, std::chrono::milliseconds limit = 10s)
    {
        std::optional<std::pair<int, QByteArray>> out;
        waitUntil(
            [&] {
                // The condition may be tried again after it came true. Without this check a second
                // call would take the following frame and lose the first.
                if (!out)
                    out = takeFrame(peer);
                // The buffer is looked at before `closed`, so a frame that arrived before the
                // connection ended is still returned. The result is empty when the peer closed or
                // the time ran out without a whole frame.
                return out || peer.closed;
            },
            limit);
        return out;
    }
    // An unmasked, unfragmented text frame.
    static void sendText(Peer &peer, const QByteArray &text)
    {
        // 0x81 is the final-fragment bit together with opcode 1, text.
        QByteArray h(1, char(0x81));
        if (text.size() < 126) {
            // The top bit of the length byte would announce a mask. It stays 0 here, as frames
            // from a server are not masked.
            h.append(char(text.size()));
        } else {
            h.append(char(127));
            // Eight length bytes, highest first: a text of 200 bytes gives seven bytes of 0 and
            // then 200.
            for (int i = 7; i >= 0; --i)
                h.append(char((quint64(text.size()) >> (8 * i)) & 0xFF));
        }
        peer.socket->write(h + text);
    }

    // In order of connection, and never removed, so peers[0] can still be examined after the agent
    // has dialled again.
    std::vector<std::unique_ptr<Peer>> peers;

private:
    static void upgrade(Peer &peer)
    {
        // Called on each arrival until the blank line that ends the request is there; until then
        // the bytes stay in the buffer.
        const qsizetype end = peer.in.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        QByteArray key;
        // Splitting at the line feed leaves a carriage return at the end, which trimmed() removes
        // together with the blank after the colon. Header names ignore case, hence the lower-case
        // comparison; the name with its colon has 18 characters.
        for (const QByteArray &line : peer.in.left(end).split('\n'))
            if (line.toLower().startsWith("sec-websocket-key:"))
                key = line.mid(18).trimmed();
        // Removes the request only. Bytes behind it may already be the start of the agent's first
        // frame.
        peer.in.remove(0, end + 4);
        // The client checks this value against the key it sent and gives up the connection when it
        // differs, so it has to be computed and cannot be a fixed text.
        const QByteArray accept =
            QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
        peer.socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
        // From here on takeFrame() reads the buffer; before that the bytes are an HTTP request and
        // not frames.
        peer.upgraded = true;
    }
    // Takes one whole frame off the front of the buffer, or leaves the buffer untouched when it is
    // still incomplete, so it can be tried again after each arrival.
    static std::optional<std::pair<int, QByteArray>> takeFrame(Peer &peer)
    {
        const auto *b = reinterpret_cast<const unsigned char *>(peer.in.constData());
        if (!peer.upgraded || peer.in.size() < 2)
            return std::nullopt;
        const int len7 = b[1] & 0x7F;
        // Two fixed bytes, the extended length if there is one, and four bytes of mask: 6 for a
        // short frame, 8 when len7 is 126, 14 when it is 127.
        const qsizetype head = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;  // the agent masks
        if (peer.in.size() < head)
            return std::nullopt;
        // For the 8-byte form the loop below shifts this start value out completely, as eight
        // shifts by 8 bits replace all 64. In the 2-byte form, bytes 1 and 44 give 1 * 256 + 44 =
        // 300.
        quint64 length = quint64(len7);
        if (len7 == 126)
            length = (quint64(b[2]) << 8) | b[3];
        else if (len7 == 127)
            for (int i = 0; i < 8; ++i)
                length = (length << 8) | b[2 + i];
        // Compared without adding head and length, so that a huge announced length cannot
        // overflow. Once this has passed, the length fits into the buffer and the casts to
        // qsizetype below lose nothing.
        if (quint64(peer.in.size() - head) < length)
            return std::nullopt;
        QByteArray payload = peer.in.mid(head, qsizetype(length));
        // The mask is the last four bytes of the head and repeats over the payload, so payload
        // byte 5 is combined with mask byte 1.
        for (qsizetype i = 0; i < payload.size(); ++i)
            payload[i] = char(payload[i] ^ b[head - 4 + i % 4]);
        // Read before the remove below, which changes the buffer that `b` points into. The mask
        // drops the final-fragment bit, so the pieces of a fragmented message come back as
        // separate frames.
        const int opcode = b[0] & 0x0F;
        peer.in.remove(0, head + qsizetype(length));
        return std::make_pair(opcode, payload);
    }

    QSslServer _server;
};

TEST_F(RelayAgentTest, ConnectsWithSignedFederationHeadersAndHandshake)
{
    FakeRelay relay;
    auto agent = startConnected(relay, 8080);
    ASSERT_EQ(relay.requests.size(), 1u);
    const QNetworkRequest &req = relay.requests[0];
    EXPECT_EQ(req.url().path().toStdString(), "/relay/hvn/agent");
    // The relay's address ends in "/", yet the path follows with a single slash.
    EXPECT_EQ(agent->wsUri().toString().toStdString(), "wss://localhost:" + std::to_string(relay.port()) + "/relay/hvn/agent");

    const std::string nodeId = req.rawHeader("X-Federation-Node-Id").toStdString();
    const std::string ts = req.rawHeader("X-Federation-Timestamp").toStdString();
    const std::string nonce = req.rawHeader("X-Federation-Nonce").toStdString();
    const auto signature = crypto::base64DecodeStrict(req.rawHeader("X-Federation-Signature").toStdString());
    EXPECT_EQ(nodeId, "node-1");
    // Three or six digits for the fraction of a second, because the agent leaves out the
    // microseconds when they are 0.
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})?Z$")
                    .match(QString::fromStdString(ts)).hasMatch()) << ts;
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                    .match(QString::fromStdString(nonce)).hasMatch()) << nonce;
    ASSERT_TRUE(signature);
    // The signed text is rebuilt from the headers as received, so this also shows that the agent
    // signed exactly what it sent. The method and path are written out here, which binds the
    // signature to this one upgrade request.
    const std::string text = nodeId + "|" + ts + "|" + nonce
        + "|GET|/relay/hvn/agent|e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_TRUE(crypto::ed25519Verify(keys.publicKeyBytes(), QByteArray::fromStdString(text), *signature));

    // The handshake: first message, keys in order, signature over the digest-bound text.
    const std::string &raw = relay.messages[0];
    // Compared as raw text, since json sorts the keys of an object when it parses and the order on
    // the wire would be lost.
    EXPECT_EQ(raw.rfind("{\"node_id\":\"node-1\",\"storage_pubkey\":\"" + keys.publicKeyString() + "\",\"timestamp\":", 0), 0u)
        << raw;
    const json h = json::parse(raw);
    ASSERT_TRUE(h.at("timestamp").is_number_integer());
    const std::int64_t t = h.at("timestamp").get<std::int64_t>();
    EXPECT_LE(std::abs(t - nowSeconds()), 5);
    // The signed text has four lines: three of content, then the hex SHA-256 of those three joined
    // by line feeds. The last line is computed over the first three without a trailing line feed.
    const std::string head = "RELAY_HANDSHAKE\nnode-1\n" + std::to_string(t);
    const std::string hsText = head + "\n" + crypto::Sha256::hex(QByteArray::fromStdString(head));
    const auto hsSig = crypto::base64DecodeStrict(h.at("signature").get<std::string>());
    ASSERT_TRUE(hsSig);
    EXPECT_TRUE(crypto::ed25519Verify(keys.publicKeyBytes(), QByteArray::fromStdString(hsText), *hsSig));
    // A wrong key does not verify: the check above really depends on the node's key.
    EXPECT_FALSE(crypto::ed25519Verify(StorageKeys(crypto::randomBytes(32)).publicKeyBytes(),
                                       QByteArray::fromStdString(hsText), *hsSig));
    await(agent->stop());
}

// The relay must prove its name with a certificate from a trusted authority: a self-signed one
// and one issued for another name are refused before the upgrade request is sent.
TEST_F(RelayAgentTest, RefusesARelayWhoseCertificateIsNotTrustedForItsName)
{
    const struct {
        const char *name;
        QSslConfiguration tls;
        const char *reason;
    } cases[] = {
        {"self-signed", RelayTestPki::get().selfSignedTls(), "self-signed certificate"},
        {"issued for another name", RelayTestPki::get().otherNameTls(), "hostname mismatch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The log belongs to the fixture, so a failure line from the first case would satisfy the
        // wait of the second.
        logs.clear();
        FakeRelay relay(c.tls);
        auto agent = makeAgent(relay.url(), 1);
        // start() completes although the connection is refused, so the outcome has to be read from
        // the log and the agent's state.
        await(agent->start());
        ASSERT_TRUE(waitUntil([&] { return anyLog("relay agent connect failed"); }, 10s));
        EXPECT_FALSE(agent->isConnected());
        // FakeRelay records a request only after a finished upgrade, so an empty list means that
        // the agent never got that far with this certificate.
        EXPECT_TRUE(relay.requests.empty());
        EXPECT_NE(agent->lastFailure().find(c.reason), std::string::npos) << agent->lastFailure();
        await(agent->stop());
    }
}

TEST(RelayAgentTimestamp, MillisecondsAndMicrosecondsOnlyWhenNotZero)
{
    using namespace std::chrono;
    const system_clock::time_point base{seconds(1700000000)};
    EXPECT_EQ(relayIsoTimestamp(base), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(relayIsoTimestamp(base + microseconds(5000)), "2023-11-14T22:13:20.005Z");
    // 5007 microseconds are 5 ms and 7 microseconds, written as 005 and 007. Just above, 5000 is 5
    // ms exactly and the last three digits are left out.
    EXPECT_EQ(relayIsoTimestamp(base + microseconds(5007)), "2023-11-14T22:13:20.005007Z");
}

TEST_F(RelayAgentTest, StartRefusesBadConfiguration)
{
    const std::string badUrl = "HVN relay URL must be an HTTPS/WSS origin";
    const std::string badConfig = "invalid HVN relay agent configuration";
    struct Case {
        std::string url, nodeId;
        int port;
        std::string message;
    };
    // Each row has a single fault. Ports 0 and 65536 lie just outside the valid range, and a node
    // id of 257 characters or one with a blank in it is refused.
    const std::vector<Case> cases{
        {"https://relay.example/x", "n", 1, badUrl},      {"https://relay.example/?q=1", "n", 1, badUrl},
        {"https://relay.example/#f", "n", 1, badUrl},     {"https://u:p@relay.example", "n", 1, badUrl},
        {"http://relay.example", "n", 1, badUrl},         {"ws://relay.example", "n", 1, badUrl},
        {"https://", "n", 1, badUrl},                     {"https://relay.example", "", 1, badConfig},
        {"https://relay.example", std::string(257, 'a'), 1, badConfig},
        {"https://relay.example", "a b", 1, badConfig},   {"https://relay.example", "n", 0, badConfig},
        {"https://relay.example", "n", 65536, badConfig},
    };
    for (const Case &c : cases) {
        // Built outside the try: the constructor accepts bad values, and only awaiting start()
        // reports them.
        auto agent = makeAgent(c.url, c.port, c.nodeId);
        try {
            await(agent->start());
            // Reached only when start() did not throw. ADD_FAILURE records the failure and goes
            // on, so the remaining rows still run.
            ADD_FAILURE() << c.url << " / " << c.nodeId << " started";
        } catch (const HvnError &e) {
            EXPECT_EQ(e.what(), c.message) << c.url << " / " << c.nodeId;
        }
        EXPECT_FALSE(agent->isRunning());
    }
    // The public key must be the node's own.
    HvnRelayAgent wrongKey("https://relay.example", "n", "ed25519:AAAA", 1, keys);
    EXPECT_THROW(await(wrongKey.start()), HvnError);
    // A trailing "/" and "wss" are fine and give the same address.
    EXPECT_EQ(makeAgent("wss://relay.example//", 1)->wsUri(), makeAgent("https://relay.example", 1)->wsUri());
}

// Over TCP to the node's port, and over the connection the node's server opens inside the process.
TEST_F(RelayAgentTest, ForwardsSignedBlobPutAndGetToTheNode)
{
    for (const bool inProcess : {false, true}) {
        SCOPED_TRACE(inProcess ? "in process" : "over TCP");
        TestNode node;
        const SigningClient dev = node.pair("dev-1");
        FakeRelay relay;
        LocalConnector local;
        // The connector holds a reference to the node, which therefore has to exist for as long as
        // the agent may forward.
        if (inProcess)
            local = [&node] { return node.server().openLocalConnection(); };
        // For the in-process case the port is one that nobody listens on, so an agent that used
        // TCP by mistake would get a 502 and fail the test.
        auto agent = startConnected(relay, inProcess ? unusedLocalPort() : node.port(), local);

        auto signedHeaders = [&](const std::string &method, const std::string &target, const std::string &body) {
            const std::string lines = dev.signatureHeaders(method, target, crypto::Sha256::hex(QByteArray::fromStdString(body)),
                                                           nowSeconds());
            json headers = json::object();
            for (const QString &line : QString::fromStdString(lines).split("\r\n", Qt::SkipEmptyParts)) {
                const int colon = line.indexOf(':');
                headers[line.left(colon).toStdString()] = line.mid(colon + 2).toStdString();
            }
            return headers;
        };
        const std::string content = "hello through the relay";
        // The blob's name is the hash of its content, and the user in the path is the device that
        // signs.
        const std::string target = "/hvn/blob/dev-1/" + crypto::Sha256::hex(QByteArray::fromStdString(content));

        // The method is sent as "put" while the signature was made for "PUT". The node's 200
        // therefore shows that the agent forwards the method in upper case.
        json put{{"type", "invoke"}, {"id", "put-1"}, {"method", "put"}, {"path", target},
                 {"headers", signedHeaders("PUT", target, content)},
                 {"body_b64", crypto::base64Encode(QByteArray::fromStdString(content))}};
        // Added after signing, so it is not part of what the device signed.
        put["headers"]["Content-Type"] = "application/octet-stream";
        auto r = relay.exchange(put);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->at("type"), "response");
        EXPECT_EQ(r->at("id"), "put-1");
        EXPECT_EQ(r->at("status"), 200) << decodeBody(*r);
        EXPECT_EQ(json::parse(decodeBody(*r)).at("size"), content.size());

        // Has no "type" at all, and is still taken as an invoke.
        json get{{"id", "get-1"}, {"method", "GET"}, {"path", target}, {"headers", signedHeaders("GET", target, "")}};
        r = relay.exchange(get);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->at("id"), "get-1");
        EXPECT_EQ(r->at("status"), 200);
        EXPECT_EQ(decodeBody(*r), content);
        for (const auto &[name, value] : r->at("headers").items())
            EXPECT_EQ(name, QString::fromStdString(name).toLower().toStdString());

        // Unsigned, the node itself refuses: the agent authorises nothing.
        get["headers"] = json::object();
        r = relay.exchange(get);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->at("status"), 401);
        await(agent->stop());
    }
}

TEST_F(RelayAgentTest, InvalidInvokesGetThe400Response)
{
    // Answers 200 to every request, so a 400 below can only come from the agent itself.
    FixedHttpServer local(2);
    FakeRelay relay;
    auto agent = startConnected(relay, local.port());
    const json base{{"type", "invoke"}, {"id", "x"}, {"method", "GET"}, {"path", "/hvn/usage"}, {"headers", json::object()}};
    // Changes one field in a copy of a valid invoke, so a refusal can only be due to that field.
    auto with = [&](const char *key, json value) {
        json m = base;
        m[key] = std::move(value);
        return m;
    };
    auto without = [&](const char *key) {
        json m = base;
        m.erase(key);
        return m;
    };
    // Several rows sit one step past a limit: the long path has 5 + 2044 = 2049 characters, the
    // long value 8193, and 65 header entries face the 64 that are accepted further down.
    const std::vector<std::pair<std::string, json>> invalid{
        {"HEAD", with("method", "HEAD")},
        {"PATCH", with("method", "PATCH")},
        {"method number", with("method", 1)},
        {"/hvn", with("path", "/hvn")},
        {"other space", with("path", "/api/usage")},
        {"fragment", with("path", "/hvn/usage#frag")},
        {"control char", with("path", "/hvn/us\tage")},
        {"long path", with("path", "/hvn/" + std::string(2044, 'a'))},
        {"no headers", without("headers")},
        {"headers array", with("headers", json::array())},
        {"authorization", with("headers", json{{"authorization", "x"}, {"range", "bytes=0-1"}})},
        {"value CR", with("headers", json{{"range", "a\rb"}})},
        {"value LF", with("headers", json{{"range", "a\nb"}})},
        {"value number", with("headers", json{{"range", 1}})},
        {"name blank", with("headers", json{{"con tent-type", "x"}})},
        {"value too long", with("headers", json{{"range", std::string(8193, 'a')}})},
        {"65 entries", with("headers", caseVariants(65))},
        {"no padding", with("body_b64", "YWI")},
        {"line break", with("body_b64", "YWJj\nZGVm")},
        {"url-safe -", with("body_b64", "-_-_")},
        {"body number", with("body_b64", 5)},
        {"id number", with("id", 7)},
    };
    for (const auto &[name, invoke] : invalid) {
        auto r = relay.exchange(invoke);
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(decodeBody(*r), R"({"error":"invalid_invoke"})") << name;
        EXPECT_EQ(r->at("status"), 400) << name;
        // The id is echoed even for a refused invoke, so that the relay can match the answer. Only
        // an id that is itself invalid is left out.
        EXPECT_EQ(r->contains("id"), name != "id number") << name;
    }
    // An id of 129 characters: no "id" in the answer; 128 is kept. Key order as written.
    const std::size_t seen = relay.messages.size();
    // The replacement turns the method into HEAD. The text holds "GET" nowhere else, as the id
    // consists of the letter i alone.
    relay.current()->sendTextMessage(QString::fromStdString(with("id", std::string(129, 'i')).dump()).replace("GET", "HEAD"));
    ASSERT_TRUE(relay.next(seen));
    EXPECT_EQ(relay.messages[seen],
              R"({"type":"response","status":400,"headers":{"content-type":"application/json"},"body_b64":"eyJlcnJvciI6ImludmFsaWRfaW52b2tlIn0="})");
    json longId = with("id", std::string(128, 'i'));
    // Invalid on purpose: the 400 answer has to carry the id of 128 characters, which shows that
    // the id was not the reason for the refusal.
    longId["method"] = "HEAD";
    auto r = relay.exchange(longId);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("id"), std::string(128, 'i'));

    // Valid neighbours of the cases above are forwarded.
    for (const json &ok : {with("method", "get"), with("path", "/hvn/usage?user_id=a"), with("body_b64", ""),
                           with("body_b64", nullptr), with("headers", json{{"Content-Type", "a\tb"}}),
                           with("id", ""), with("headers", caseVariants(64))}) {
        auto answer = relay.exchange(ok);
        ASSERT_TRUE(answer) << ok.dump();
        EXPECT_EQ(answer->at("status"), 200) << ok.dump();
        EXPECT_EQ(answer->at("id"), ok.at("id")) << ok.dump();
    }
    // Sent once more, because the last invoke of the loop above has replaced lastRequest.
    relay.exchange(with("headers", json{{"Content-Type", "a\tb"}}));
    EXPECT_TRUE(local.lastRequest.contains("Content-Type: a\tb\r\n")) << local.lastRequest.constData();
    relay.exchange(with("path", "/hvn/usage?user_id=a"));
    EXPECT_TRUE(local.lastRequest.startsWith("GET /hvn/usage?user_id=a HTTP/1.1\r\n")) << local.lastRequest.constData();

    // Other types and messages without method or path get no answer and no log line; a binary
    // frame or a non-object is logged as a bad message.
    const std::size_t before = relay.messages.size();
    relay.current()->sendTextMessage(R"({"type":"ping","id":"p","method":"GET","path":"/hvn/usage","headers":{}})");
    relay.current()->sendTextMessage(R"({"id":"p","path":"/hvn/usage","headers":{}})");
    relay.current()->sendTextMessage(R"({"type":"invoke","id":"p","method":"GET","headers":{}})");
    // Nothing may arrive within 1.5 seconds. An answer to any of the three messages would end this
    // wait with a value.
    EXPECT_FALSE(relay.next(before, 1500ms));
    // The log has been empty since the start of the test, so the refused invokes above were not
    // logged either.
    EXPECT_TRUE(logs.empty());
    relay.current()->sendBinaryMessage("{}");
    relay.current()->sendTextMessage("[1]");
    relay.current()->sendTextMessage("{nope");
    ASSERT_TRUE(waitUntil([&] { return logs.size() >= 3; }, 10s));
    EXPECT_EQ(logs[0], "relay agent bad message: invalid relay message");
    EXPECT_EQ(logs[1], "relay agent bad message: invalid relay message");
    EXPECT_EQ(logs[2].rfind("relay agent bad message: ", 0), 0u);
    // The third text is not JSON at all, so its line gives a reason different from that for valid
    // JSON of the wrong shape.
    EXPECT_NE(logs[2], "relay agent bad message: invalid relay message");
    await(agent->stop());
}

TEST_F(RelayAgentTest, ForwardingFailuresGetThe502Response)
{
    const int deadPort = unusedLocalPort();
    FakeRelay relay;
    auto agent = startConnected(relay, deadPort);
    const json invoke{{"id", "a"}, {"method", "GET"}, {"path", "/hvn/usage"}, {"headers", json::object()}};
    auto r = relay.exchange(invoke);
    ASSERT_TRUE(r);
    // Compared as raw text, which also fixes the order of the keys.
    EXPECT_EQ(relay.messages.back(), R"({"type":"response","id":"a","status":502,"headers":{"content-type":"application/json"},"body_b64":")"
                             + crypto::base64Encode(QByteArray(R"({"error":"agent_forward_failed"})")) + "\"}");
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().rfind("relay invoke GET /hvn/usage failed: ", 0), 0u) << logs.back();
    await(agent->stop());

    // A node server that no longer listens opens no connection inside the process either.
    TestNode node;
    // The node itself lives on, so the connector can still be called; it is the stopped server
    // that has no connection to give.
    node.server().stop();
    FakeRelay second;
    agent = startConnected(second, deadPort, [&node] { return node.server().openLocalConnection(); });
    r = second.exchange(invoke);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("status"), 502);
    EXPECT_EQ(decodeBody(*r), R"({"error":"agent_forward_failed"})");
    EXPECT_EQ(logs.back(), "relay invoke GET /hvn/usage failed: the local HVN server is not listening");
    // The agent variable was declared before the node and the second relay, so it is destroyed
    // after them. Stopping it here ends its use of both while they still exist.
    await(agent->stop());
}

TEST_F(RelayAgentTest, LocalResponseLimitIs64MiB)
{
    // 67,108,864 bytes. A body of exactly this size has to pass, and one byte more has to be
    // refused.
    const std::int64_t limit = 64ll << 20;
    const json invoke{{"id", "big"}, {"method", "GET"}, {"path", "/hvn/blob"}, {"headers", json::object()}};
    {
        FixedHttpServer local(limit);
        FakeRelay relay;
        auto agent = startConnected(relay, local.port());
        auto r = relay.exchange(invoke, 120s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->at("status"), 200);
        EXPECT_EQ(r->at("headers").at("x-twice"), "first");
        const auto body = crypto::base64DecodeStrict(r->at("body_b64").get<std::string>());
        ASSERT_TRUE(body);
        EXPECT_EQ(body->size(), limit);
        await(agent->stop());
    }
    FixedHttpServer local(limit + 1);
    FakeRelay relay;
    auto agent = startConnected(relay, local.port());
    auto r = relay.exchange(invoke, 120s);
    ASSERT_TRUE(r);
    // The refusal comes as an ordinary 502 on the same connection, so no part of the large answer
    // may have gone out before it.
    EXPECT_EQ(r->at("status"), 502);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), "relay invoke GET /hvn/blob failed: local HVN response is too large");
    await(agent->stop());
}

// A large answer goes to the relay while it arrives. When the local server breaks off after part
// of it went out, no short answer is ever delivered as whole: the connection is dropped and made
// anew, and the slot is free for the next invoke.
TEST_F(RelayAgentTest, AStreamedAnswerThatBreaksOffDropsTheConnection)
{
    const std::int64_t size = 8ll << 20;
    const json invoke{{"id", "s"}, {"method", "GET"}, {"path", "/hvn/blob"}, {"headers", json::object()}};
    // Announces 8,388,608 bytes and closes after 4,194,304 of them, on the first request only.
    FixedHttpServer broken(size, size / 2);
    FakeRelay relay;
    HvnRelayAgent::Options options;
    options.openTimeout = 3s;
    options.reconnectDelay = 300ms;
    // With a single slot, one that the broken invoke failed to give back would leave the next
    // invoke waiting until its time runs out.
    options.maxConcurrentInvokes = 1;
    options.log = [this](const std::string &line) { logs.push_back(line); };
    auto agent = std::make_unique<HvnRelayAgent>(relay.url(), "node-1", keys.publicKeyString(), broken.port(), keys,
                                                 options);
    await(agent->start());
    ASSERT_TRUE(waitUntil([&] { return !relay.messages.empty(); }, 20s));
    // Kept separately, because current() means the new connection once the agent has dialled
    // again.
    QWebSocket *first = relay.current();
    std::size_t frames = 0;
    // textMessageReceived fires for whole messages only. Counting frames shows that parts of the
    // answer arrived even though no message came of them.
    QObject::connect(first, &QWebSocket::textFrameReceived, [&frames](const QString &, bool) { ++frames; });
    const std::size_t seen = relay.messages.size();
    first->sendTextMessage(QString::fromStdString(invoke.dump()));
    // The second socket alone is not enough: its handshake arrives later, and the check of the
    // last message below needs it.
    ASSERT_TRUE(waitUntil([&] { return relay.sockets.size() == 2 && relay.messages.size() > seen; }, 20s));
    EXPECT_GT(frames, 0u);  // part of the answer had gone out
    EXPECT_EQ(first->state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(json::parse(relay.messages.back()).at("node_id"), "node-1");  // the new connection's handshake
    EXPECT_NE(std::find_if(logs.begin(), logs.end(),
                           [](const std::string &l) { return l.find("after part of the answer was sent") != std::string::npos; }),
              logs.end());
    // The next invoke, on the new connection, is answered whole: the only slot was released.
    auto r = relay.exchange(invoke, 60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("status"), 200);
    const auto body = crypto::base64DecodeStrict(r->at("body_b64").get<std::string>());
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), size);
    await(agent->stop());
}

TEST_F(RelayAgentTest, ReconnectsAfterTheRelayDropsAndStopsForGood)
{
    FixedHttpServer local(2);
    FakeRelay relay;
    auto agent = startConnected(relay, local.port());
    ASSERT_EQ(relay.sockets.size(), 1u);
    EXPECT_EQ(agent->lastFailure(), "");
    // Each end and each new connection is told, with the reason of the end.
    std::vector<std::pair<bool, std::string>> changes;
    // Records the state as it is at the moment of the signal. Looking at the agent afterwards
    // would show only the last state.
    QObject::connect(agent.get(), &HvnRelayAgent::connectionChanged, agent.get(),
                     [&] { changes.emplace_back(agent->isConnected(), agent->lastFailure()); });
    relay.current()->close();
    ASSERT_TRUE(waitUntil([&] { return relay.sockets.size() == 2 && relay.messages.size() == 2; }, 20s));
    // Only the first and the last change are checked, so further changes in between do no harm.
    ASSERT_GE(changes.size(), 2u);
    EXPECT_FALSE(changes.front().first);
    EXPECT_NE(changes.front().second, "");
    // A successful connection clears the reason of the last failure.
    EXPECT_EQ(changes.back(), std::make_pair(true, std::string()));
    // Fresh nonce and handshake on the new connection; invokes work there.
    EXPECT_NE(relay.requests[0].rawHeader("X-Federation-Nonce"), relay.requests[1].rawHeader("X-Federation-Nonce"));
    EXPECT_EQ(json::parse(relay.messages[1]).at("node_id"), "node-1");
    auto r = relay.exchange({{"id", "n"}, {"method", "GET"}, {"path", "/hvn/usage"}, {"headers", json::object()}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("status"), 200);

    // Dropped again, then stopped while the reconnect is pending: no further connection.
    relay.current()->close();
    ASSERT_TRUE(waitUntil([&] { return !agent->isConnected(); }, 10s));
    await(agent->stop());
    // 1.5 seconds is five times the reconnect delay of 300 ms, so a redial that survived stop()
    // would show up.
    EXPECT_FALSE(waitUntil([&] { return relay.sockets.size() > 2; }, 1500ms));

    // Stop on a live connection closes it.
    auto second = startConnected(relay, local.port());
    // The two connections of the first agent stay in the list after they have closed, so the new
    // one is the third.
    ASSERT_EQ(relay.sockets.size(), 3u);
    QWebSocket *live = relay.current();
    await(second->stop());
    EXPECT_TRUE(waitUntil([&] { return live->state() == QAbstractSocket::UnconnectedState; }, 10s));
    EXPECT_FALSE(waitUntil([&] { return relay.sockets.size() > 3; }, 1500ms));
}

TEST_F(RelayAgentTest, RetriesWhileTheRelayIsUnreachable)
{
    std::unique_ptr<FakeRelay> relay;
    int port = 0;
    {
        // Lets the system choose a free port and gives it up at the end of the block, so that
        // nothing listens there when the agent dials.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    auto agent = makeAgent("https://localhost:" + std::to_string(port), 80);
    await(agent->start());  // completes although nothing listens
    EXPECT_TRUE(agent->isRunning());
    EXPECT_FALSE(agent->isConnected());
    EXPECT_NE(agent->lastFailure(), "");
    // The second line proves a retry, as each failed attempt logs one and start() makes only the
    // first.
    ASSERT_TRUE(waitUntil([&] { return logs.size() >= 2; }, 10s));  // fixed delay, repeated attempts
    EXPECT_EQ(logs[0].rfind("relay agent connect failed: ", 0), 0u) << logs[0];
    await(agent->stop());
}

// Relayed requests name no device's address: they come from a source of their own, with pairing
// attempts and connection slots of its own, apart from the programs on this computer at
// 127.0.0.1. Wrong codes from either side leave the other's pairing alone, and local connections
// holding every slot leave the relay's requests alone.
TEST_F(RelayAgentTest, RelayedClientsHaveBudgetsOfTheirOwn)
{
    // Both limits are 8, so a single address is able to fill the whole server. With a lower limit
    // per address, some slots would stay free and the last part would prove nothing.
    TestNode node(TestNode::Options{.http =
                                        [](http::ServerOptions &o) {
                                            o.maxConnections = 8;
                                            o.maxConnectionsPerAddress = 8;
                                        },
                                    .pairingEndpoints = true});
    const SigningClient dev = node.pair("dev-1");
    FakeRelay relay;
    auto agent = startConnected(relay, unusedLocalPort(), [&node] { return node.server().openLocalConnection(); });

    // Makes a new key pair for each attempt, so attempts differ even when code and node id are the
    // same.
    const auto pairBody = [](const std::string &code, const std::string &nodeId) {
        return json{{"code", code}, {"peer_pubkey", publicKeyText(crypto::Ed25519KeyPair::generate())}, {"node_id", nodeId}}
            .dump();
    };
    using Pair = std::function<int(const std::string &code, const std::string &nodeId)>;
    const Pair relayed = [&](const std::string &code, const std::string &nodeId) {
        const auto r = relay.exchange({{"id", "pair"}, {"method", "POST"}, {"path", "/hvn/pair"},
                                       {"headers", {{"content-type", "application/json"}}},
                                       {"body_b64", crypto::base64Encode(QByteArray::fromStdString(pairBody(code, nodeId)))}});
        // 0 stands for no answer at all, which matches none of the expected statuses and so fails
        // the check.
        return r ? r->at("status").get<int>() : 0;
    };
    const Pair local = [&](const std::string &code, const std::string &nodeId) {
        const std::string body = pairBody(code, nodeId);
        const auto r = runOffThread([&] {
            return exchangeOnce(node.port(), "POST /hvn/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: "
                                                 + std::to_string(body.size()) + "\r\n\r\n" + body);
        });
        return r ? r->status : 0;
    };
    // Each side guesses in one round and pairs in the other. In the second round the relay's
    // source, shut out in the first, has to succeed, so being shut out must not last into the next
    // round.
    const struct {
        const char *name;
        Pair guesser, device;
        const char *source;
    } sides[] = {{"guesses through the relay", relayed, local, "relay"},
                 {"guesses from this computer", local, relayed, "127.0.0.1"}};
    for (const auto &side : sides) {
        SCOPED_TRACE(side.name);
        const std::string code = node.pairing().issueCode().code;
        // The issued code could happen to be the fixed guess, and then the first wrong attempt
        // would pair.
        const std::string wrong = code == "111111" ? "222222" : "111111";
        // Runs one time more than the limit. With the correct code tried below, a limit of n gives
        // n + 2 refusals, and this is the count that the audit entry must show.
        for (int i = 0; i <= PairingManager::kMaxFailedPerSource; ++i)
            ASSERT_EQ(side.guesser(wrong, "guesser"), 403);
        EXPECT_EQ(side.guesser(code, "guesser"), 403) << "the guessing source is shut out";
        EXPECT_EQ(node.db().listAudit(MetaDb::AuditQuery{.limit = 1}).at(0).detail,
                  std::to_string(PairingManager::kMaxFailedPerSource + 2)
                      + " refused attempts from 1 source, 1 shut out after too many wrong codes");
        // The same code still works from the other source, so the wrong guesses have not used it
        // up.
        EXPECT_EQ(side.device(code, std::string("device-") + side.source), 200);
    }

    // Programs on this computer take every slot, each with a request begun.
    std::vector<std::unique_ptr<RawConnection>> held;
    runOffThread([&] {
        for (int i = 0; i < 10; ++i) {
            held.push_back(std::make_unique<RawConnection>(node.port(), 10s));
            // Sends the request line without the blank line that would end the head, so the server
            // keeps waiting and the connection keeps its slot.
            held.back()->trySend("GET /hvn/health HTTP/1.1\r\n");
        }
    });
    // Ten connections were opened, but only 8 may count: all slots are taken and the other two got
    // none.
    ASSERT_TRUE(waitUntil([&] { return node.server().connectionCount() == 8; }));
    const std::string usage = "/hvn/usage?user_id=dev-1";
    for (int i = 0; i < 3; ++i) {
        const auto r = relay.exchange({{"id", "usage"}, {"method", "GET"}, {"path", usage}, {"headers", signedHeaders(dev, "GET", usage)}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->at("status"), 200) << decodeBody(*r);
    }
    runOffThread([&] { held.clear(); });
    await(agent->stop());
}

// A relay that announces a frame of 2^62-1 bytes and then falls silent cannot hold the relayed
// requests for good: the agent pings it, and without an answer drops the connection and dials
// again; the new connection serves.
TEST_F(RelayAgentTest, AStalledRelayConnectionIsDroppedAndDialledAgain)
{
    FixedHttpServer local(2);
    RawRelay relay;
    // A silent relay is pinged after half a second and given up half a second later, well inside
    // the 10 seconds that the waits below allow.
    auto agent = makeAgent(relay.url(), local.port(), "node-1", {}, [](HvnRelayAgent::Options &o) {
        o.quietBeforePing = 500ms;
        o.pingTimeout = 500ms;
    });
    await(agent->start());
    ASSERT_TRUE(waitUntil([&] { return !relay.peers.empty() && relay.peers[0]->upgraded; }, 10s));
    // Stays valid when the second connection is added, since the vector moves only the pointers
    // and not the Peer.
    RawRelay::Peer &stalled = *relay.peers[0];
    const auto handshake = relay.frame(stalled);
    ASSERT_TRUE(handshake);
    EXPECT_EQ(handshake->first, 1);
    // A text frame as sendText() begins it, with length byte 127 and eight bytes of length, but no
    // payload. The agent is left in the middle of a frame whose end never comes.
    stalled.socket->write(QByteArray::fromHex("817f3fffffffffffffff"));

    const auto ping = relay.frame(stalled);
    ASSERT_TRUE(ping);
    // Opcode 9 is a ping. It has to be sent even though the agent is still waiting for the rest of
    // a frame.
    EXPECT_EQ(ping->first, 9);
    ASSERT_TRUE(waitUntil([&] { return stalled.closed && relay.peers.size() == 2 && relay.peers[1]->upgraded; }, 10s));
    EXPECT_TRUE(anyLog("relay agent ws error: the relay did not answer a ping"));

    RawRelay::Peer &fresh = *relay.peers[1];
    ASSERT_TRUE(relay.frame(fresh));  // its handshake
    RawRelay::sendText(fresh, R"({"id":"after","method":"GET","path":"/hvn/usage","headers":{}})");
    // Pings of the quiet connection, answered or not, come before the answer.
    std::optional<std::pair<int, QByteArray>> answer = relay.frame(fresh);
    // Ends at the first text frame, and also when frame() returns nothing because the time ran out
    // or the agent closed. The bound of 100 keeps a stream of pings from holding the test forever.
    for (int i = 0; i < 100 && answer && answer->first != 1; ++i)
        answer = relay.frame(fresh);
    ASSERT_TRUE(answer);
    const json r = json::parse(answer->second.toStdString());
    EXPECT_EQ(r.at("id"), "after");
    EXPECT_EQ(r.at("status"), 200);
    // Stopped while the relay answers nothing, not even the closing handshake: the wait for it
    // is bounded.
    await(agent->stop());
}

// A relay that ends the TCP stream without TLS's closing alert (or a WebSocket close) has closed
// the connection: said as such, not as a TLS error, and dialled again.
TEST_F(RelayAgentTest, ARelayThatDropsTheStreamWithoutClosingIsDialledAgain)
{
    FixedHttpServer local(1);
    RawRelay relay;
    auto agent = makeAgent(relay.url(), local.port());
    await(agent->start());
    ASSERT_TRUE(waitUntil([&] { return !relay.peers.empty() && relay.peers[0]->upgraded; }, 10s));
    ASSERT_TRUE(relay.frame(*relay.peers[0]));  // its handshake
    // abort() drops the socket at once, without the closing alert of TLS and without a close
    // frame.
    relay.peers[0]->socket->abort();
    ASSERT_TRUE(waitUntil([&] { return relay.peers.size() == 2 && relay.peers[1]->upgraded; }, 10s));
    EXPECT_TRUE(anyLog("relay agent ws error: The relay closed the connection"));
    await(agent->stop());
}

// A quiet relay that answers pings keeps its connection, and so does one whose next message
// waits behind the agent's own pause (every slot taken), where an answer to a ping would wait too.
TEST_F(RelayAgentTest, AQuietRelayThatAnswersPingsKeepsItsConnection)
{
    // Each answer takes longer than a ping and its time to answer together.
    FixedHttpServer slow(2, -1, 2s);
    FakeRelay relay;
    auto agent = startConnected(relay, slow.port(), {}, [](HvnRelayAgent::Options &o) {
        // 400 ms of quiet and 400 ms for the answer make 800 ms, less than the 2 seconds that each
        // forwarded request takes.
        o.quietBeforePing = 400ms;
        o.pingTimeout = 400ms;
        o.maxConcurrentInvokes = 1;
    });
    // The wait is expected to run its full 2 seconds, time for several pings. QWebSocket answers
    // them by itself, so nothing may be dropped.
    EXPECT_FALSE(waitUntil([&] { return relay.sockets.size() > 1 || !agent->isConnected(); }, 2s));

    const std::size_t seen = relay.messages.size();
    // Both are sent at once while there is one slot, so the second waits until the first has been
    // answered. All that time the agent must not take the silence for a dead relay.
    for (const char *id : {"first", "second"})
        relay.current()->sendTextMessage(
            QString::fromStdString(json{{"id", id}, {"method", "GET"}, {"path", "/hvn/usage"}, {"headers", json::object()}}.dump()));
    ASSERT_TRUE(waitUntil([&] { return relay.messages.size() >= seen + 2; }, 20s));
    EXPECT_EQ(json::parse(relay.messages[seen]).at("id"), "first");
    EXPECT_EQ(json::parse(relay.messages[seen + 1]).at("id"), "second");
    EXPECT_EQ(json::parse(relay.messages[seen + 1]).at("status"), 200);
    EXPECT_EQ(relay.sockets.size(), 1u);
    // No line means no drop and no failed forward. The streamed text is evaluated only when the
    // check fails, so front() is never called on an empty list.
    EXPECT_TRUE(logs.empty()) << logs.front();
    await(agent->stop());
}

}  // namespace
