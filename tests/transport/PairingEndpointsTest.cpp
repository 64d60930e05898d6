// The pairing and revocation endpoints over real HTTP on 127.0.0.1.
#include "crypto/Crypto.h"
#include "pairing/PairingManager.h"
#include "support/TestNode.h"

#include <QDir>

#include <QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>

using namespace nookbox;
using namespace nookbox::test;
using nlohmann::ordered_json;

namespace {

// The cases below split the two 400 answers: a body that is not UTF-8, not a JSON object or
// carries an unknown member gets this one, while a known field that is missing, of the wrong type
// or out of range gets the next. Bodies are compared as whole strings, so a change of wording in
// the server has to be repeated here.
constexpr const char *kInvalidJson = R"({"error":"bad_request","detail":"invalid json"})";
constexpr const char *kInvalidRequest = R"({"error":"bad_request","detail":"invalid pairing request"})";
// A wrong, a used-up and a withdrawn code share this one answer with status 403, so the client
// cannot tell the cases apart.
constexpr const char *kBadCode = R"({"error":"bad_code","detail":"invalid or expired code"})";

// From 127.0.0.1, or another loopback source address.
HttpResult postPair(int port, const std::string &body, const char *source = nullptr)
{
    // Content-Length comes from the byte count of the string, so bodies with multi-byte or invalid
    // UTF-8 are announced at their real length.
    const std::string request = "POST /hvn/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nContent-Length: "
                                + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto r = runOffThread([&] {
        RawConnection c(port, source);
        c.send(request);
        return c.readResponse();
    });
    // No answer at all becomes an exception, which GoogleTest reports as a failure of the running
    // test, so callers may read the status and body without checking an optional first.
    if (!r)
        throw std::runtime_error("no response to POST /hvn/pair");
    return *r;
}

// A well-formed request for a fresh key.
ordered_json pairRequest(const std::string &code, const std::string &nodeId = "phone-1")
{
    // Every call makes a new key pair and keeps only the public half, so two calls never describe
    // the same device key. A test that compares the stored key must hold on to the returned
    // object. No name is set; callers add one where it matters.
    return ordered_json{{"code", code},
                        {"peer_pubkey", publicKeyText(crypto::Ed25519KeyPair::generate())},
                        {"node_id", nodeId}};
}

// Turns each history row into "op/result/user/detail", with "-" where a row has no user. An empty
// detail leaves a trailing slash, as in "PAIR/ok/phone-1/".
std::vector<std::string> auditRows(MetaDb &db)
{
    std::vector<std::string> out;
    const auto rows = db.listAudit();
    // The database lists the newest row first; walking backwards gives the order in which things
    // happened, so back() on the result is the latest event.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        out.push_back(it->op + "/" + it->result + "/" + it->userUuid.value_or("-") + "/" + it->detail);
    return out;
}

}  // namespace

TEST(PairingEndpoints, PairsWithCodeOnOfferAndUsesItUp)
{
    TestNode node(TestNode::Options{.pairingEndpoints = true});
    const std::string code = node.pairing().issueCode().code;
    // The request is kept in a variable because its key is random and has to be compared with the
    // stored peer further down.
    ordered_json req = pairRequest(code);
    HttpResult r = postPair(node.port(), req.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(R"({"storage_pubkey":")") + TestNode::kStoragePubkey + "\"}");
    const auto peers = node.db().listPeers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].userUuid, "phone-1");
    EXPECT_EQ(peers[0].pubkey, req["peer_pubkey"]);
    // A request without a name is accepted and stored with an empty one.
    EXPECT_EQ(peers[0].name, "");
    EXPECT_EQ(peers[0].quotaBytes, 0);

    // The code is used up.
    r = postPair(node.port(), pairRequest(code, "phone-2").dump());
    // The second request has its own key and node id, so only the spent code can be the reason for
    // the refusal.
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, kBadCode);
    // The refused attempt is logged too, under the node id the request claimed. A single wrong
    // code leaves the detail empty, while three in one window read "3 refused attempts from 1
    // source", as the last test shows.
    EXPECT_EQ(auditRows(node.db()), (std::vector<std::string>{"PAIR/ok/phone-1/", "PAIR/bad_code/phone-2/"}));
}

TEST(PairingEndpoints, RefusesMalformedRequestsWithoutUsingTheCode)
{
    TestNode node(TestNode::Options{.pairingEndpoints = true});
    const std::string code = node.pairing().issueCode().code;
    const std::string key = publicKeyText(crypto::Ed25519KeyPair::generate());
    // Drops the eight characters of "ed25519:", leaving the bare base64 text for the cases that
    // damage the prefix, the padding or the alphabet.
    const std::string keyBase64 = key.substr(8);

    // Starts from a complete valid request and replaces or adds one member, so each case built
    // with it is wrong in one place only. The code and key stay the same throughout. Text that is
    // not UTF-8 cannot go through here, because dump() throws on it; that case is written by hand.
    const auto with = [&](const char *field, ordered_json value) {
        ordered_json req{{"code", code}, {"peer_pubkey", key}, {"node_id", "phone-1"}};
        req[field] = std::move(value);
        return req.dump();
    };
    // The key's bytes written in the URL-safe alphabet (a key that has '+' or '/' in it).
    std::string urlSafeKey;
    // About one random key in four has neither '+' nor '/' in its base64 form, and such a key
    // reads the same in both alphabets, which would make the case a valid request. Drawing up to
    // 200 keys makes running out practically impossible. The padding stays, so the alphabet is the
    // only difference.
    for (int i = 0; i < 200 && urlSafeKey.empty(); ++i) {
        const std::string k = publicKeyText(crypto::Ed25519KeyPair::generate()).substr(8);
        if (k.find_first_of("+/") != std::string::npos) {
            urlSafeKey = k;
            for (char &c : urlSafeKey)
                c = c == '+' ? '-' : c == '/' ? '_' : c;
        }
    }
    // With an empty string the case would send just the prefix and be refused for having no key,
    // proving nothing about the alphabet.
    ASSERT_FALSE(urlSafeKey.empty());

    const struct {
        const char *what;
        std::string body;
        const char *expected;
    } cases[] = {
        {"extra key", with("extra", 1), kInvalidJson},
        {"array", "[" + with("name", "x") + "]", kInvalidJson},
        {"string", R"("{\"code\":\"123456\"}")", kInvalidJson},
        {"not json", "code=123456", kInvalidJson},
        {"not utf-8", "{\"code\":\"" + code + "\",\"name\":\"\xff\xfe\"}", kInvalidJson},
        {"five digits", with("code", code.substr(0, 5)), kInvalidRequest},
        {"seven digits", with("code", code + "1"), kInvalidRequest},
        {"letter in code", with("code", code.substr(0, 5) + "a"), kInvalidRequest},
        {"code as number", with("code", std::stoi(code)), kInvalidRequest},
        {"code missing", ordered_json{{"peer_pubkey", key}, {"node_id", "phone-1"}}.dump(), kInvalidRequest},
        {"line feed in name", with("name", "my\nphone"), kInvalidRequest},
        {"tab in name", with("name", "my\tphone"), kInvalidRequest},
        {"DEL in name", with("name", "my\x7fphone"), kInvalidRequest},
        {"129-character name", with("name", std::string(129, 'n')), kInvalidRequest},
        // 65 UTF-16 units: 64 astral characters are 128 units, one more makes 130.
        {"astral name over limit", with("name", [] { std::string s; for (int i = 0; i < 65; ++i) s += "\xf0\x9f\x93\xb1"; return s; }()), kInvalidRequest},
        {"name as number", with("name", 5), kInvalidRequest},
        {"key without padding", with("peer_pubkey", "ed25519:" + keyBase64.substr(0, keyBase64.size() - 1)), kInvalidRequest},
        {"key url-safe", with("peer_pubkey", "ed25519:" + urlSafeKey), kInvalidRequest},
        {"key without prefix", with("peer_pubkey", keyBase64), kInvalidRequest},
        {"key of 31 bytes", with("peer_pubkey", "ed25519:" + crypto::base64Encode(QByteArray(31, 'k'))), kInvalidRequest},
        {"node id empty", with("node_id", ""), kInvalidRequest},
        {"node id with slash", with("node_id", "a/b"), kInvalidRequest},
        {"node id of 257", with("node_id", std::string(257, 'd')), kInvalidRequest},
    };
    // All cases run against one node and one code. A case accepted by mistake would use up the
    // code and also break the successful pairing after the loop.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const HttpResult r = postPair(node.port(), c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, c.expected);
    }
    // Malformed requests leave no history row, unlike a well-formed request with a wrong code,
    // which does.
    EXPECT_TRUE(node.db().listPeers().empty());
    EXPECT_TRUE(node.db().listAudit().empty());

    // Limits that are accepted, and the code still on offer after all those refusals.
    const std::string name128(128, 'n');
    // This pairs with the code issued at the start, so none of the refusals above can have spent
    // it. 128 characters is the longest name allowed; the table refuses 129.
    EXPECT_EQ(postPair(node.port(), with("name", name128)).status, 200);
    const std::string code2 = node.pairing().issueCode().code;
    // A node id of 256 characters is the upper limit, with 257 refused above. A null name counts
    // as no name, hence the empty detail in the last history row.
    ordered_json req{{"code", code2}, {"peer_pubkey", key}, {"node_id", std::string(256, 'd')}, {"name", nullptr}};
    EXPECT_EQ(postPair(node.port(), req.dump()).status, 200);
    EXPECT_EQ(auditRows(node.db()),
              (std::vector<std::string>{"PAIR/ok/phone-1/" + name128, "PAIR/ok/" + std::string(256, 'd') + "/"}));
}

// A name is shown in the window, the history and at terminals: a control (C0, DEL, C1 such as
// CSI) or a bidirectional control (which shows the rest of a name reversed or moved) is refused
// like a bad field, wherever it stands; scripts that run right to left and joiners are names.
TEST(PairingEndpoints, NamesWithControlsOrBidiControlsAreRefused)
{
    TestNode node(TestNode::Options{.pairingEndpoints = true});
    const std::string code = node.pairing().issueCode().code;
    // Some literals are split in two because a hex escape takes in every hex digit that follows:
    // "\x9b31" would be read as one escape. The NUL case passes its length, since the string would
    // otherwise end after "pho".
    const struct {
        const char *what;
        std::string name;
    } refused[] = {
        {"ESC", "\x1b[31mphone"},
        {"NUL", std::string("pho\0ne", 6)},
        {"C1 CSI U+009B", "\xc2\x9b" "31mphone"},
        {"C1 NEL U+0085", "phone\xc2\x85"},
        {"C1 U+0080", "\xc2\x80phone"},
        {"C1 U+009F", "phone\xc2\x9f"},
        {"LRE U+202A", "\xe2\x80\xaaphone"},
        {"RLO U+202E", "phone \xe2\x80\xae" "gpj.exe"},
        {"PDF U+202C", "phone\xe2\x80\xac"},
        {"LRI U+2066", "\xe2\x81\xa6phone"},
        {"PDI U+2069", "phone\xe2\x81\xa9"},
        {"LRM U+200E", "\xe2\x80\x8ephone"},
        {"RLM U+200F", "phone\xe2\x80\x8f"},
        {"ALM U+061C", "\xd8\x9cphone"},
    };
    // The names are valid UTF-8 and dump() escapes characters such as ESC and NUL, so the JSON
    // itself parses. The refusal therefore concerns the decoded name and uses the invalid-request
    // answer, not the invalid-json one.
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        ordered_json req = pairRequest(code);
        req["name"] = c.name;
        const HttpResult r = postPair(node.port(), req.dump());
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, kInvalidRequest);
    }
    EXPECT_TRUE(node.db().listPeers().empty());
    EXPECT_TRUE(node.db().listAudit().empty());

    // U+200D is accepted although its direct neighbour U+200E is refused above, so a check that
    // took in one code point too many would fail here.
    const std::string accepted[] = {
        "T\xc3\xa9l\xc3\xa9phone de Zo\xc3\xa9",
        "\xd7\x98\xd7\x9c\xd7\xa4\xd7\x95\xd7\x9f",  // Hebrew, right to left by itself
        "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 family",  // joined by U+200D
        "no\xc2\xa0" "break",  // U+00A0, just past the C1 block
    };
    // The first code is still on offer after the refusals. Each success spends a code, so every
    // round ends by issuing the one for the next, and the last one issued stays unused.
    std::string nextCode = code;
    int n = 0;
    for (const std::string &name : accepted) {
        ordered_json req = pairRequest(nextCode, "device-" + std::to_string(++n));
        req["name"] = name;
        EXPECT_EQ(postPair(node.port(), req.dump()).status, 200) << name;
        nextCode = node.pairing().issueCode().code;
    }
    std::vector<std::string> names;
    for (const Peer &p : node.db().listPeers())
        names.push_back(p.name);
    // Both lists are sorted so that the test does not depend on the order in which peers are
    // listed. Equal strings also show that names are stored byte for byte, without normalising.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected(std::begin(accepted), std::end(accepted));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST(PairingEndpoints, OversizedBodyIs413)
{
    TestNode node(TestNode::Options{.pairingEndpoints = true});
    // The body comes to 70,011 bytes. It also lacks the code and the key, yet the answer is about
    // its size, so the size limit takes precedence over the field checks.
    const HttpResult r = postPair(node.port(), "{\"name\":\"" + std::string(70000, 'n') + "\"}");
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, R"({"error":"payload_too_large","detail":"request body exceeds limit"})");
}

// Guessing from many sources is bounded too: enough wrong codes from all of them together
// withdraw every pending code.
TEST(PairingEndpoints, EnoughBadCodesFromAllSourcesWithdrawEveryPendingCode)
{
    TestNode node(TestNode::Options{.pairingEndpoints = true});
    const std::string code = node.pairing().issueCode().code;
    const std::string older = node.pairing().issueCode().code;
    const std::string wrong = code == "999999" || older == "999999" ? "999998" : "999999";
    static_assert(PairingManager::kMaxFailedAttempts % PairingManager::kMaxFailedPerSource == 0);
    for (int i = 0; i < PairingManager::kMaxFailedAttempts; ++i) {
        // Each source up to its own limit, from 127.0.0.2 on.
        const std::string source = "127.0.0." + std::to_string(2 + i / PairingManager::kMaxFailedPerSource);
        const HttpResult r = postPair(node.port(), pairRequest(wrong, "guesser").dump(), source.c_str());
        ASSERT_EQ(r.status, 403);
        EXPECT_EQ(r.body, kBadCode);
    }
    EXPECT_EQ(postPair(node.port(), pairRequest(code).dump()).status, 403);
    EXPECT_EQ(postPair(node.port(), pairRequest(older).dump()).status, 403);
    EXPECT_TRUE(node.db().listPeers().empty());

    // A code issued afterwards works.
    const HttpResult r = postPair(node.port(), pairRequest(node.pairing().issueCode().code).dump());
    // The same address has just been refused twice, and the total was reached before that, yet a
    // fresh code pairs: the withdrawal hits the codes pending at that moment and does not close
    // pairing for good.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(node.db().listPeers().size(), 1u);
}

TEST(PairingEndpoints, RevokeRefusesTheDeviceAndKeepsItsData)
{
    TestNode node(TestNode::Options{.pairingEndpoints = true});
    const SigningClient dev = node.pair("dev-1");
    const std::string content = "some ciphertext";
    const std::string hash = crypto::Sha256::hex(QByteArray::fromStdString(content));
    ASSERT_EQ(dev.send({.method = "PUT", .target = "/hvn/blob/dev-1/" + hash, .body = content}).status, 200);

    // The body names no device. The one to revoke is taken from the signed request itself, which
    // the reply confirms with "dev-1" and the history with the detail "self".
    HttpResult r = dev.send({.method = "POST", .target = "/hvn/revoke", .body = "{}"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"revoked":"dev-1"})");
    EXPECT_EQ(auditRows(node.db()).back(), "REVOKE/ok/dev-1/self");

    // The client still signs with the same key; the answer is notPaired because the node no longer
    // accepts that key for the device.
    r = dev.send({.target = "/hvn/stat/dev-1/" + hash});
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.body.find("notPaired"), std::string::npos) << r.body;
    // Read straight from the database and the disk, since the device itself can no longer ask:
    // both the blob's record and the user's folder outlive the revocation.
    EXPECT_TRUE(node.db().statBlob("dev-1", hash).has_value());
    EXPECT_TRUE(QDir(node.storagePath() + "/users/dev-1").exists());

    // An unsigned revoke is refused.
    const std::string unsignedRevoke =
        "POST /hvn/revoke HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const auto refused = runOffThread([&] { return exchangeOnce(node.port(), unsignedRevoke); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 401);
}

// A LAN client that keeps sending wrong codes cannot veto a real pairing: its failures refuse
// it, not the code; and with its attempts used up even the right code gets it nowhere.
TEST(PairingEndpoints, WrongCodesFromOneClientDoNotBlockAnother)
{
    TestNode node(TestNode::Options{.pairingEndpoints = true});
    const std::string code = node.pairing().issueCode().code;
    const std::string wrong = code == "111111" ? "222222" : "111111";
    // Unlike postPair this sends no Content-Type, which the 200 below shows to be optional, and
    // returns the optional result for the test to check.
    const auto postFrom = [&](const char *source, const std::string &body) {
        const std::string request = "POST /hvn/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: "
                                    + std::to_string(body.size()) + "\r\n\r\n" + body;
        return runOffThread([&] {
            RawConnection c(node.port(), source);
            c.send(request);
            return c.readResponse();
        });
    };
    // Fifteen attempts take this source past its own limit. They must not withdraw the code, or
    // the phone further down would get 403 as well.
    for (int i = 0; i < 15; ++i) {
        const auto r = postFrom("127.0.0.2", pairRequest(wrong, "intruder").dump());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
    }
    // The right code from a source that is shut out must be turned away without being spent,
    // because the phone pairs with this same code next.
    const auto refused = postFrom("127.0.0.2", pairRequest(code, "intruder").dump());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << "a source past its attempts is not checked any more";

    const auto real = postFrom("127.0.0.1", pairRequest(code, "phone-1").dump());
    ASSERT_TRUE(real);
    EXPECT_EQ(real->status, 200) << real->body;
    // Exactly one peer shows that the correct code sent by the blocked source registered nothing.
    ASSERT_EQ(node.db().listPeers().size(), 1u);
    EXPECT_EQ(node.db().listPeers()[0].userUuid, "phone-1");
}

// Wrong codes, from one source or from many, shut out or not, are counted on one history row per
// code window: the history's pages keep showing what the devices did, `--op PAIR` included.
TEST(PairingEndpoints, AFloodOfWrongCodesIsCountedOnOneRowPerCodeWindow)
{
    TestNode node(TestNode::Options{.pairingEndpoints = true});
    // Pairing through the test helper adds no history row, so the upload below is the only entry
    // before the flood.
    const SigningClient dev = node.pair("dev-1");
    const std::string content = "kept in the history";
    const std::string hash = crypto::Sha256::hex(QByteArray::fromStdString(content));
    ASSERT_EQ(dev.send({.method = "PUT", .target = "/hvn/blob/dev-1/" + hash, .body = content}).status, 200);

    const std::string code = node.pairing().issueCode().code;
    const std::string wrong = code == "123456" ? "654321" : "123456";
    constexpr int kSources = 25;
    constexpr int kPerSource = 15;  // beyond the per-source budget: each source is shut out
    for (int s = 0; s < kSources; ++s) {
        const std::string source = "127.0.1." + std::to_string(s + 1);
        for (int i = 0; i < kPerSource; ++i)
            ASSERT_EQ(postPair(node.port(), pairRequest(wrong, "guesser").dump(), source.c_str()).status, 403);
    }
    const auto newest = node.db().listAudit(MetaDb::AuditQuery{.limit = 20});
    ASSERT_EQ(newest.size(), 2u) << "the upload and one row for the whole flood";
    EXPECT_EQ(newest[0].op, "PAIR");
    EXPECT_EQ(newest[0].result, "bad_code");
    // Attempts made after a source was shut out are counted as well: the row says 375, not just
    // those up to each source's limit.
    EXPECT_EQ(newest[0].count, kSources * kPerSource);
    EXPECT_EQ(newest[0].detail, std::to_string(kSources * kPerSource) + " refused attempts from "
                                    + std::to_string(kSources) + " sources, " + std::to_string(kSources)
                                    + " shut out after too many wrong codes");
    EXPECT_EQ(newest[1].op, "PUT") << "the device's upload is on the first page";
    const auto pairings = node.db().listAudit(MetaDb::AuditQuery{.ops = {AuditOp::pair}, .limit = 20});
    EXPECT_EQ(pairings.size(), 1u);

    // A new code window starts a new count.
    node.pairing().issueCode();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(postPair(node.port(), pairRequest(wrong, "guesser").dump(), "127.0.0.2").status, 403);
    const auto again = node.db().listAudit(MetaDb::AuditQuery{.limit = 1});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].detail, "3 refused attempts from 1 source");
    EXPECT_EQ(again[0].count, 3);
    // The upload, the flood's row and the new window's row: issuing a code opens a new row and
    // leaves the earlier count as it was.
    EXPECT_EQ(node.db().listAudit().size(), 3u);
}
