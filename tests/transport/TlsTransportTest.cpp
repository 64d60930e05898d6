// TLS beside plain HTTP on the node's one port, against the real server over loopback: the same
// answers and audit rows over both, the certificate bound to the node's identity (checked by the
// reference script and pinned by curl), and handshakes that stall, are garbage or offer only
// TLS 1.2 refused without harm to anyone else.
#include "support/HttpTestClient.h"
#include "support/TestNode.h"

#include "crypto/Crypto.h"
#include "crypto/TlsIdentity.h"
#include "transport/PathToken.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace nookbox;
using namespace nookbox::test;
using namespace std::chrono_literals;

namespace {

std::string sha(const std::string &bytes)
{
    return crypto::Sha256::hex(QByteArray::fromStdString(bytes));
}

// A body of n bytes that no compression or short cycle could pass off.
std::string content(std::size_t n)
{
    std::string s(n, '\0');
    std::uint32_t x = 2463534242u;
    for (char &c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return s;
}

HttpResult postPair(int port, const std::string &body, Transport transport)
{
    const std::string request = "POST /hvn/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nContent-Length: "
                                + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto r = runOffThread([&] { return exchangeOnce(port, request, false, transport); });
    if (!r)
        throw std::runtime_error("no response to POST /hvn/pair");
    return *r;
}

// Health over the transport on a new connection: the status, 0 when the node did not answer.
int health(int port, Transport transport)
{
    const auto r = runOffThread([&] {
        return exchangeOnce(port, "GET /hvn/health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false, transport);
    });
    return r ? r->status : 0;
}

struct Outcome {
    std::vector<std::string> answers;  // "what: status body" (a large body by its SHA-256)
    std::vector<std::string> audit;    // oldest first
};

// A device's life on a fresh node, every request over the one transport: pairing, a blob of
// several MiB up and down (spooled and streamed), stat, a shared file, delete, revoke.
Outcome deviceLife(Transport transport)
{
    TestNode node(TestNode::Options{.pairingEndpoints = true, .tls = true});
    Outcome out;
    const auto note = [&](const std::string &what, const HttpResult &r) {
        std::string body = r.body.size() > 1024 ? "sha256:" + sha(r.body) : r.body;
        // A listing's times are the files' own, a moment apart between the two nodes.
        for (std::size_t at = body.find(R"("modified_at":")"); at != std::string::npos; at = body.find(R"("modified_at":")", at + 1))
            body.erase(at + 15, body.find('"', at + 15) - (at + 15));
        out.answers.push_back(what + ": " + std::to_string(r.status) + " " + body);
    };
    const auto key = crypto::Ed25519KeyPair::fromSeed(QByteArray(32, '\x07'));
    const std::string pairing = R"({"code":")" + node.pairing().issueCode().code + R"(","peer_pubkey":")"
                                + publicKeyText(key) + R"(","node_id":"phone-1","name":"Phone"})";
    note("pair", postPair(node.port(), pairing, transport));
    const SigningClient dev(node.port(), key, "phone-1", transport);

    const std::string blob = content(6 * 1024 * 1024 + 12345);
    const std::string target = "/hvn/blob/phone-1/" + sha(blob);
    note("put blob", dev.send({.method = "PUT", .target = target, .body = blob}));
    note("stat blob", dev.send({.target = "/hvn/stat/phone-1/" + sha(blob)}));
    const HttpResult got = dev.send({.target = target});
    EXPECT_EQ(got.body.size(), blob.size());
    EXPECT_TRUE(got.body == blob);
    note("get blob", got);
    note("get range", dev.send({.target = target, .headers = {{"Range", "bytes=4000000-4000015"}}}));

    const std::string file = "/hvn/file/phone-1/" + pathtoken::encode("notes/today.txt");
    note("put file", dev.send({.method = "PUT", .target = file, .body = content(300000)}));
    note("get file", dev.send({.target = file}));
    note("list files", dev.send({.target = "/hvn/files/phone-1/" + pathtoken::encode("notes")}));
    note("delete blob", dev.send({.method = "DELETE", .target = target}));
    note("get deleted", dev.send({.target = target}));
    note("unsigned", dev.send({.target = target, .signature = std::string(88, 'A')}));
    note("revoke", dev.send({.method = "POST", .target = "/hvn/revoke", .body = "{}"}));
    note("after revoke", dev.send({.target = "/hvn/stat/phone-1/" + sha(blob)}));

    const auto rows = node.db().listAudit();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        out.audit.push_back(it->op + "/" + it->result + "/" + it->userUuid.value_or("-") + "/" + it->hash.value_or("-")
                            + "/" + std::to_string(it->size) + "/" + it->detail);
    return out;
}

std::string outputOf(QProcess &p)
{
    return (p.readAllStandardOutput() + p.readAllStandardError()).toStdString();
}

// Runs a program to its end while the event loop serves the node: its exit code and output.
std::pair<int, std::string> run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return {-1, "cannot start " + program.toStdString()};
    waitUntil([&] { return p.state() == QProcess::NotRunning; }, 30s);
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
        return {-1, "did not end: " + outputOf(p)};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, outputOf(p)};
}

}  // namespace

TEST(TlsTransport, ADevicesRequestsGetTheSameAnswersAndAuditRowsOverBothTransports)
{
    const Outcome plain = deviceLife(Transport::plain());
    const Outcome tls = deviceLife(Transport::overTls());
    EXPECT_EQ(tls.answers, plain.answers);
    EXPECT_EQ(tls.audit, plain.audit);
    // And they are the answers of a working node, not the same failure twice.
    ASSERT_EQ(plain.answers.size(), 13u);
    for (const std::size_t i : {0, 1, 2, 3, 5, 6, 7, 8, 11})
        EXPECT_EQ(plain.answers[i].find(": 200 "), plain.answers[i].find(':')) << plain.answers[i];
    EXPECT_EQ(plain.answers[4].substr(0, 15), "get range: 206 ");
}

TEST(TlsTransport, TheCertificateIsBoundToTheNodesIdentityAndPinnable)
{
    TestNode node(TestNode::Options{.tls = true});
    const QString port = QString::number(node.port());

    // What the test client saw is bound to this node's key, and to no other.
    const std::string certificate = runOffThread([&] {
        RawConnection c(node.port(), Transport::overTls(), 10s);
        return c.peerCertificateDer();
    });
    const auto identity = crypto::decodePublicKeyText(node.identityKey());
    ASSERT_TRUE(identity.has_value());
    EXPECT_TRUE(crypto::tlsBindingHolds(QByteArray::fromStdString(certificate), *identity));

    const QString checker = QStringLiteral(NOOKBOX_SOURCE_DIR "/tests/support/check-tls-binding");
    const QString other = QString::fromStdString(publicKeyText(crypto::Ed25519KeyPair::generate()));
    const struct {
        const char *what;
        QString program;
        QStringList args;
        int exitCode;
    } cases[] = {
        {"the reference check with the node's key", checker,
         {"--connect", "127.0.0.1:" + port, QString::fromStdString(node.identityKey())}, 0},
        {"the reference check with another key", checker, {"--connect", "127.0.0.1:" + port, other}, 1},
        {"curl pinning the node's key", "curl",
         {"-sS", "-k", "--pinnedpubkey", QString::fromStdString("sha256//" + node.tlsPin()),
          "https://127.0.0.1:" + port + "/hvn/health"},
         0},
        // curl: 90, SSL public key does not match pinned public key.
        {"curl pinning another key", "curl",
         {"-sS", "-k", "--pinnedpubkey", "sha256//" + QString(43, 'A') + "=", "https://127.0.0.1:" + port + "/hvn/health"},
         90},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto [code, output] = run(c.program, c.args);
        EXPECT_EQ(code, c.exitCode) << output;
        if (c.program == "curl" && c.exitCode == 0) {
            EXPECT_NE(output.find(R"("status":"ok")"), std::string::npos) << output;
        }
    }
}

TEST(TlsTransport, HandshakesThatStallFailOrOfferOnlyTls12AreRefusedWhileOthersAreServed)
{
    TestNode node(TestNode::Options{.http = [](http::ServerOptions &o) { o.headerTimeout = 600ms; }, .tls = true});
    const int port = node.port();

    // A handshake begun and never finished is a head that never completes.
    std::optional<RawConnection> stalled;
    runOffThread([&] {
        stalled.emplace(port, 10s);
        stalled->send("\x16\x03\x01");
    });
    EXPECT_EQ(health(port, Transport::overTls()), 200);
    EXPECT_EQ(health(port, Transport::plain()), 200);
    EXPECT_TRUE(runOffThread([&] { return stalled->waitClosed(10s); }));

    const struct {
        const char *what;
        std::string bytes;
    } garbage[] = {
        {"a record of garbage", std::string("\x16\x03\x01\x00\x10", 5) + std::string(16, 'x')},
        {"an oversized record", std::string("\x16\x03\x01\xff\xff", 5) + std::string(1000, '\0')},
        {"plain HTTP after a handshake byte", "\x16GET /hvn/health HTTP/1.1\r\nHost: t\r\n\r\n"},
    };
    for (const auto &g : garbage) {
        SCOPED_TRACE(g.what);
        EXPECT_TRUE(runOffThread([&] {
            RawConnection c(port, 10s);
            c.trySend(g.bytes);
            return c.waitClosed(10s);
        }));
    }

    EXPECT_THROW(runOffThread([&] { RawConnection c(port, Transport{.tls = true, .maxTlsVersion = TLS1_2_VERSION}, 10s); }),
                 std::runtime_error);
    EXPECT_EQ(health(port, Transport::overTls()), 200);
    EXPECT_EQ(health(port, Transport::plain()), 200);
    EXPECT_TRUE(waitUntil([&] { return node.server().connectionCount() == 0; }));
}

// A device that has made a signed request over TLS is refused in plain HTTP from then on, so
// that nobody between it and the node can push it back to plain text; a device that never spoke
// TLS goes on in plain HTTP. Pairing again starts a device afresh.
TEST(TlsTransport, ADeviceThatSpokeTlsIsRefusedInPlainHttpAndOthersAreNot)
{
    TestNode node(TestNode::Options{.pairingEndpoints = true, .tls = true});
    const auto pair = [&](const crypto::Ed25519KeyPair &key, const std::string &id) {
        const std::string body = R"({"code":")" + node.pairing().issueCode().code + R"(","peer_pubkey":")"
                                 + publicKeyText(key) + R"(","node_id":")" + id + R"(","name":"Phone"})";
        EXPECT_EQ(postPair(node.port(), body, Transport::plain()).status, 200);
    };
    const auto keyA = crypto::Ed25519KeyPair::fromSeed(QByteArray(32, '\x0a'));
    const auto keyB = crypto::Ed25519KeyPair::fromSeed(QByteArray(32, '\x0b'));
    pair(keyA, "phone-a");
    pair(keyB, "phone-b");
    const auto usage = [](const SigningClient &c, const std::string &id) {
        return c.send({.target = "/hvn/usage?user_id=" + id});
    };
    const SigningClient aPlain(node.port(), keyA, "phone-a", Transport::plain());
    const SigningClient aTls(node.port(), keyA, "phone-a", Transport::overTls());
    const SigningClient bPlain(node.port(), keyB, "phone-b", Transport::plain());

    EXPECT_EQ(usage(aPlain, "phone-a").status, 200) << "plain HTTP until the device shows it speaks TLS";
    EXPECT_EQ(usage(aTls, "phone-a").status, 200);
    const HttpResult refused = usage(aPlain, "phone-a");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":"unauthorized","detail":"tlsRequired"})");
    EXPECT_EQ(usage(aTls, "phone-a").status, 200);
    EXPECT_EQ(usage(bPlain, "phone-b").status, 200) << "another device is not affected";
    // Through the relay (a connection made inside the process, inside the relay's TLS) the
    // device is served: it is away from home, not pushed back to plain text.
    {
        const std::string request = aPlain.build({.target = "/hvn/usage?user_id=phone-a"});
        const auto relayed = runOffThread([&, fd = node.server().openLocalConnection()] {
            RawConnection c(RawConnection::Connected{fd});
            c.send(request);
            return c.readResponse();
        });
        ASSERT_TRUE(relayed.has_value());
        EXPECT_EQ(relayed->status, 200) << relayed->body;
    }
    std::vector<std::pair<std::string, bool>> listed;
    for (const Peer &p : node.db().listPeers())
        listed.emplace_back(p.userUuid, p.usesTls);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, bool>>{{"phone-a", true}, {"phone-b", false}}));

    // Paired again (a new install of the app, say): plain HTTP until it shows TLS again.
    pair(keyA, "phone-a");
    EXPECT_EQ(usage(aPlain, "phone-a").status, 200);
}
