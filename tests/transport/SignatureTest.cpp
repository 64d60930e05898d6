// Request signatures end to end: a node with a fixed clock, signed requests from real key pairs,
// and every way a signature can be wrong. Plus the canonical message itself, and the promise
// that the early check (before the body) never disagrees with the full one.

#include "support/HttpTestClient.h"
#include "support/TestExecutor.h"
#include "support/TestNode.h"

#include "transport/SignatureVerifier.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace nookbox;
using namespace nookbox::test;

namespace {

// The body that the route handler in the fixture sends. Seeing it in an answer means the request
// got past authentication.
const std::string kOk = R"({"ok":true})";

// The detail is pasted into the JSON without escaping, so pass only plain words such as
// badSignature.
std::string unauthorized(const char *detail)
{
    return std::string(R"({"error":"unauthorized","detail":")") + detail + R"("})";
}

// A key whose Base64 text uses "+" or "/", so that its URL-safe spelling differs.
crypto::Ed25519KeyPair keyWithBase64Symbols()
{
    // An Ed25519 public key is 32 bytes, and about one random key in four has neither symbol in
    // its Base64 text, so the loop usually ends within a few tries.
    for (int i = 0; i < 1000; ++i) {
        auto key = crypto::Ed25519KeyPair::generate();
        const std::string text = crypto::base64Encode(key.publicKey());
        if (text.find_first_of("+/") != std::string::npos)
            return key;
    }
    // Going on without such a key would leave urlSafe() nothing to change, and the row that
    // expects the URL-safe spelling to be refused would send the normal key.
    throw std::runtime_error("no key with + or / in 1000 tries");
}

// Works on its own copy and leaves the "=" padding in place, so the result differs from the
// accepted text in its alphabet alone.
std::string urlSafe(std::string text)
{
    for (char &c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return text;
}

// A node, its clock and one paired device, dev-1, built anew for each test. Requests go to
// /hvn/revoke, whose handler is replaced so that an answer depends on authentication and not on
// what revoking does.
class SignatureTest : public ::testing::Test {
protected:
    // The clock lambda captures the fixture and reads now on each call. Time stands still for the
    // node during a test, which lets a row sit exactly on the 300 s limit.
    SignatureTest()
        : node(TestNode::Options{.clock = [this] { return now; }})
        , key(keyWithBase64Symbols())
        , me(node.port(), key, "dev-1")
    {
        // Stores the same public key that me signs with. Without this row even a correctly signed
        // request would end in notPaired.
        Peer peer{"dev-1", publicKeyText(key), "phone", now, 0, false};
        node.db().upsertPeer(peer);
        // Authenticated requests are answered 200 by this stand-in for the revoke endpoint.
        node.server().setRouteHandler(HvnRoute::revoke, [](HvnRequest &req) -> QCoro::Task<void> {
            req.exchange->reply(200, HvnServer::kJsonContentType, kOk);
            // Makes the lambda a coroutine, as its Task return type needs; there is nothing to
            // wait for.
            co_return;
        });
    }

    // Members are initialised in the order of declaration, and the constructor relies on it: the
    // node's clock reads now, and me takes the node's port and the key. Keep this order.
    std::int64_t now = nowSeconds();
    TestNode node;
    crypto::Ed25519KeyPair key;
    SigningClient me;
};

TEST_F(SignatureTest, EachWayOfSigningWrongGetsItsResult)
{
    // The key text is an 8-character prefix and 44 characters of Base64, 52 in all. The row that
    // appends 13 more therefore reaches 65, one past the limit of 64.
    const std::string pub = me.pubkeyText();
    const std::string unpadded = pub.substr(0, pub.find('='));
    SignedRequest base{.method = "POST", .target = "/hvn/revoke", .body = "payload"};
    // Changes a copy, so base stays valid and each row differs from it only in what its lambda
    // touches.
    auto with = [&](auto change) {
        SignedRequest r = base;
        change(r);
        return r;
    };
    struct Case {
        const char *name;
        SignedRequest request;
        int status;
        std::string body;
    };
    // Both ends of the time window are inclusive: 300 s away passes, 301 s does not. Rows
    // expecting 200 must each carry a signature of their own, because a repeated signed request to
    // the same node is treated as a retry.
    const Case cases[] = {
        {"now", base, 200, kOk},
        {"300 s old", with([&](SignedRequest &r) { r.timestamp = now - 300; }), 200, kOk},
        {"300 s ahead", with([&](SignedRequest &r) { r.timestamp = now + 300; }), 200, kOk},
        {"301 s old", with([&](SignedRequest &r) { r.timestamp = now - 301; }), 401, unauthorized("badTimestamp")},
        {"301 s ahead", with([&](SignedRequest &r) { r.timestamp = now + 301; }), 401, unauthorized("badTimestamp")},
        {"timestamp with a plus sign",
         with([&](SignedRequest &r) {
             r.timestamp = now;  // signed value and header text must name the same second
             r.timestampText = "+" + std::to_string(now);
             r.body = "plus";  // a request of its own, not a repeat of the first
         }),
         200, kOk},
        {"timestamp with leading zeros",
         with([&](SignedRequest &r) {
             r.timestamp = now;
             // The signed message holds the number, not the header's text, so the zeros do not
             // disturb the signature. They also do not make it a new one, which is why the body
             // changes too.
             r.timestampText = "000" + std::to_string(now);
             r.body = "zeros";
         }),
         200, kOk},
        {"timestamp not a number", with([&](SignedRequest &r) { r.timestampText = "soon"; }), 401,
         unauthorized("missingHeaders")},
        {"timestamp with a fraction",
         with([&](SignedRequest &r) { r.timestampText = std::to_string(now) + ".5"; }), 401,
         unauthorized("missingHeaders")},
        // One optional sign, then at least one digit: anything else is no timestamp at all.
        {"timestamp +-N", with([&](SignedRequest &r) { r.timestampText = "+-" + std::to_string(now); }), 401,
         unauthorized("missingHeaders")},
        {"timestamp -+N", with([&](SignedRequest &r) { r.timestampText = "-+" + std::to_string(now); }), 401,
         unauthorized("missingHeaders")},
        {"timestamp ++N", with([&](SignedRequest &r) { r.timestampText = "++" + std::to_string(now); }), 401,
         unauthorized("missingHeaders")},
        {"timestamp +", with([&](SignedRequest &r) { r.timestampText = "+"; }), 401, unauthorized("missingHeaders")},
        {"timestamp -", with([&](SignedRequest &r) { r.timestampText = "-"; }), 401, unauthorized("missingHeaders")},
        {"timestamp with a minus sign is a number, far in the past",
         with([&](SignedRequest &r) { r.timestampText = "-" + std::to_string(now); }), 401,
         unauthorized("badTimestamp")},
        // Long enough to pass the limit, and then simply not a paired device.
        {"node id of 256 characters", with([&](SignedRequest &r) { r.nodeId = std::string(256, 'n'); }), 401,
         unauthorized("notPaired")},
        {"node id of 257 characters, signed long ago", with([&](SignedRequest &r) {
             r.nodeId = std::string(257, 'n');
             // This age alone would give badTimestamp. The expected badSignature shows that the
             // form of the node id is judged before the time.
             r.timestamp = now - 100000;
         }),
         401, unauthorized("badSignature")},
        {"node id with a slash", with([&](SignedRequest &r) { r.nodeId = "dev/1"; }), 401,
         unauthorized("badSignature")},
        {"key without padding", with([&](SignedRequest &r) { r.pubkey = unpadded; }), 401,
         unauthorized("badSignature")},
        {"key in the URL-safe alphabet", with([&](SignedRequest &r) { r.pubkey = urlSafe(pub); }), 401,
         unauthorized("badSignature")},
        {"key without its prefix", with([&](SignedRequest &r) { r.pubkey = pub.substr(8); }), 401,
         unauthorized("badSignature")},
        {"key text over 64 characters", with([&](SignedRequest &r) { r.pubkey = pub + std::string(13, 'A'); }), 401,
         unauthorized("badSignature")},
        {"signature over 128 characters", with([&](SignedRequest &r) { r.signature = std::string(129, 'A'); }), 401,
         unauthorized("badSignature")},
        {"signature of 63 bytes",
         with([&](SignedRequest &r) { r.signature = crypto::base64Encode(QByteArray(63, 'x')); }), 401,
         unauthorized("badSignature")},
        {"query sent but not signed", with([&](SignedRequest &r) {
             r.target = "/hvn/revoke?x=1";
             // The client signs the bare path while the node builds its message from the target it
             // received, with ?x=1, so the two messages differ.
             r.signedTarget = "/hvn/revoke";
         }),
         401, unauthorized("badSignature")},
        {"query signed and sent", with([&](SignedRequest &r) { r.target = "/hvn/revoke?x=1"; }), 200, kOk},
        {"other body", with([&](SignedRequest &r) { r.signedBody = "payloaD"; }), 401, unauthorized("badSignature")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResult r = me.send(c.request);
        EXPECT_EQ(r.status, c.status);
        // The refusals share status 401; only the body tells which check refused.
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_F(SignatureTest, AMissingHeaderIsMissingHeaders)
{
    // Built once as raw bytes, so a header can be cut out while the others stay correctly signed.
    const std::string full = me.build({.method = "POST", .target = "/hvn/revoke"});
    for (const char *name : {"X-HVN-Node-Id", "X-HVN-Pubkey", "X-HVN-Timestamp", "X-HVN-Signature"}) {
        SCOPED_TRACE(name);
        std::string bytes = full;
        const auto start = bytes.find(name);
        // Removes the whole line with its CRLF: a name at offset 50 and a CRLF at 90 give 92 - 50
        // = 42 characters. A CRLF left behind would form an empty line and end the headers early.
        // If the name were not found, erase() would throw.
        bytes.erase(start, bytes.find("\r\n", start) + 2 - start);
        const auto r = runOffThread([&] { return exchangeOnce(node.port(), bytes); });
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
        EXPECT_EQ(r->body, unauthorized("missingHeaders"));
    }
    // Header names are matched without regard to case.
    std::string lower = full;
    // Lowers the names only, in place. The values must keep their case, since Base64 text means
    // something else once lowered.
    for (const char *name : {"X-HVN-Node-Id", "X-HVN-Pubkey", "X-HVN-Timestamp", "X-HVN-Signature"}) {
        const auto at = lower.find(name);
        for (std::size_t i = 0; name[i]; ++i)
            lower[at + i] = char(std::tolower(static_cast<unsigned char>(name[i])));
    }
    const auto r = runOffThread([&] { return exchangeOnce(node.port(), lower); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(SignatureTest, OnlyAPairedUnrevokedDeviceWithItsOwnKeyIsAccepted)
{
    const SigningClient revoked = node.pair("dev-revoked", true);
    // Built directly instead of through node.pair(), so the node has no entry for it.
    const SigningClient stranger(node.port(), crypto::Ed25519KeyPair::generate(), "dev-stranger");
    // A device that paired with another key: same node id, different key.
    const SigningClient impostor(node.port(), crypto::Ed25519KeyPair::generate(), "dev-1");
    // The three cases share one answer, so a caller cannot learn from it whether a node id exists,
    // was revoked or belongs to another key.
    for (const SigningClient *client : {&revoked, &stranger, &impostor}) {
        SCOPED_TRACE(client->nodeId());
        const HttpResult r = client->send({.method = "POST", .target = "/hvn/revoke"});
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, unauthorized("notPaired"));
    }
    // Revoking takes effect on a running node, with no restart in between.
    node.db().revokePeer("dev-1");
    EXPECT_EQ(me.send({.method = "POST", .target = "/hvn/revoke"}).body, unauthorized("notPaired"));
}

TEST(SignatureVerifierTest, CanonicalMessage)
{
    // Escapes stay as they were sent: %2D is not decoded to "-".
    EXPECT_EQ(SignatureVerifier::canonicalPath("/hvn/usage?user_id=a%2Db"), "/hvn/usage?user_id=a%2Db");
    // A "?" with nothing after it is dropped, so both spellings of the path give the same message.
    EXPECT_EQ(SignatureVerifier::canonicalPath("/hvn/revoke?"), "/hvn/revoke");
    EXPECT_EQ(SignatureVerifier::canonicalPath("/hvn/revoke"), "/hvn/revoke");
    // A target in absolute form loses its scheme, host and port, and keeps its query.
    EXPECT_EQ(SignatureVerifier::canonicalPath("http://node:7345/hvn/x?q=1"), "/hvn/x?q=1");
    EXPECT_EQ(SignatureVerifier::canonicalString(std::string(64, 'f'), "PUT", "/p?q", 1700000000),
              "PUT\n/p?q\n1700000000\n" + std::string(64, 'f'));
    // The newline after the timestamp is a separator and stays even when the hash is empty.
    EXPECT_EQ(SignatureVerifier::canonicalString("", "GET", "/", -5), "GET\n/\n-5\n");
}

// The agreement runs one way. precheck() gets only the headers, without method, path or body hash,
// so it may say ok where verify() refuses; but a refusal it gives must be the one verify() gives.
TEST(SignatureVerifierTest, TheEarlyCheckNeverDisagreesWithTheFullOne)
{
    const std::int64_t now = 1'700'000'000;
    const SignatureVerifier verifier(300, [now] { return now; });
    Executor::Strand strand(nookbox::test::executor());
    const auto key = crypto::Ed25519KeyPair::generate();
    const std::string pub = publicKeyText(key);
    const std::string sha = crypto::Sha256::hex("body");
    auto sign = [&](std::int64_t ts) {
        const std::string m = SignatureVerifier::canonicalString(sha, "POST", "/x", ts);
        // The view does not own its bytes; m has to live until sign() returns.
        return crypto::base64Encode(key.sign(QByteArrayView(m.data(), qsizetype(m.size()))));
    };
    const SignatureHeaders good{"dev", pub, now, sign(now)};
    // Returns an optional so that changed headers can share an array with nullopt, the case of no
    // headers at all.
    auto with = [&](auto change) {
        SignatureHeaders h = good;
        change(h);
        return std::optional<SignatureHeaders>(h);
    };
    // For the smallest 64-bit timestamp, now minus the value does not fit in 64 bits, so that row
    // covers a time whose plain difference would overflow. The signature made for now + 1 is well
    // formed and fails only against the full message.
    const std::optional<SignatureHeaders> cases[] = {
        std::nullopt,
        good,
        with([](SignatureHeaders &h) { h.nodeId = ""; }),
        with([](SignatureHeaders &h) { h.nodeId = std::string(257, 'a'); }),
        with([](SignatureHeaders &h) { h.pubkey += "="; }),
        with([](SignatureHeaders &h) { h.signature = "!!"; }),
        with([&](SignatureHeaders &h) { h.timestamp = now + 301; }),
        with([&](SignatureHeaders &h) { h.timestamp = std::numeric_limits<std::int64_t>::min(); }),
        with([&](SignatureHeaders &h) { h.signature = sign(now + 1); }),
        with([](SignatureHeaders &h) { h.nodeId = "other"; }),
    };
    // Counts calls to isPaired, which holds it by reference.
    int paired = 0;
    const SignatureVerifier::PairedTest isPaired = [&](const std::string &id, const std::string &pk) {
        ++paired;
        return id == "dev" && pk == pub;
    };
    for (const auto &h : cases) {
        const AuthResult early = verifier.precheck(h);
        const AuthResult full = verifier.verify(sha, h, isPaired, "POST", "/x");
        if (early != AuthResult::ok) {
            EXPECT_EQ(early, full) << toString(early);
        }
        // The server's form, with the signature checked on a worker thread, agrees.
        EXPECT_EQ(await(verifier.verifyOffLoop(nookbox::test::executor(), strand, sha, h, isPaired, "POST", "/x")), full) << toString(full);
    }
    // The loop only compares the forms with each other and would pass if they were wrong in the
    // same way. These checks pin actual results.
    EXPECT_EQ(verifier.verify(sha, good, isPaired, "POST", "/x"), AuthResult::ok);
    EXPECT_EQ(verifier.verify(sha, with([](SignatureHeaders &h) { h.nodeId = "other"; }), isPaired, "POST", "/x"),
              AuthResult::notPaired);
    // The paired-identity test runs only for a valid signature.
    paired = 0;
    // The result is ignored here; what matters is that the lookup was not reached.
    verifier.verify(sha, with([&](SignatureHeaders &h) { h.signature = sign(now + 1); }), isPaired, "POST", "/x");
    EXPECT_EQ(paired, 0);
}

}  // namespace
