/*
 * Checks how a device is paired with a one-time code, what the pairing payload looks like as JSON,
 * and how the relay settings are read from environment variables. The pairing tests share a
 * fixture with a real database in a temporary folder and a clock that the test moves by hand: a
 * code is issued, time or failed attempts pass, pair() is called, and the stored peers show the
 * effect. Payload and settings need no database. The settings test changes the process environment
 * and clears its variables at the end.
 */
#include "net/HvnRelayEnvConfig.h"
#include "pairing/PairingManager.h"
#include "pairing/PairingPayload.h"
#include "storage/MetaDb.h"

#include <QTemporaryDir>

#include <QCoroTask>

#include "support/TestExecutor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <regex>

using namespace nookbox;

namespace {
// 32 key bytes take 43 base64 characters and one "=".
const std::string kKeyA = "ed25519:" + std::string(43, 'A') + "=";
// 43 characters carry 258 bits, two more than the key has. Those two sit in the last character and
// must be zero in strict base64, hence the final "A" where another "B" would set one of them.
const std::string kKeyB = "ed25519:" + std::string(42, 'B') + "A=";

class PairingManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The manager is given the open database, so this has to finish first; waitFor runs the
        // coroutine to its end.
        db = QCoro::waitFor(MetaDb::open(dir.path(), std::nullopt, nookbox::test::executor()));
        mgr = std::make_unique<PairingManager>(*db, "ed25519:NODE");
        // The lambda reads the member at each call, so a test moves time by changing `now`.
        mgr->setClock([this] { return now; });
    }
    // Waits for the close to finish while the folder still exists.
    void TearDown() override { QCoro::waitFor(db->close()); }

    // Declared first and so destroyed last: the folder is removed after the manager and the
    // database are gone.
    QTemporaryDir dir;
    std::unique_ptr<MetaDb> db;
    std::unique_ptr<PairingManager> mgr;
    std::int64_t now = 1'800'000'000;
};

bool isOk(const PairResult &r)
{
    return std::holds_alternative<PairOk>(r);
}
}  // namespace

TEST_F(PairingManagerTest, CodesAreSixDigitsWithoutLeadingZero)
{
    // Allows 100000 to 999999; regex_match must cover the whole code, so a seventh digit fails
    // too.
    const std::regex sixDigits("[1-9][0-9]{5}");
    // Many draws, because a single one would seldom show a leading zero.
    for (int i = 0; i < 500; ++i) {
        const PairCode c = mgr->issueCode();
        ASSERT_TRUE(std::regex_match(c.code, sixDigits)) << c.code;
        EXPECT_EQ(c.expiresAt, now + 300);
    }
}

TEST_F(PairingManagerTest, CodeIsOneTimeAndValidThroughItsExpirySecond)
{
    const PairCode a = mgr->issueCode();
    const PairCode b = mgr->issueCode();
    // The last valid second is the expiry time itself, 300 s after issue.
    now += 300;
    ASSERT_EQ(now, 1'800'000'300);
    const PairResult r = mgr->pair(a.code, "Phone", "dev-1", kKeyA);
    ASSERT_TRUE(isOk(r));
    EXPECT_EQ(std::get<PairOk>(r).storagePubkey, "ed25519:NODE");
    EXPECT_FALSE(isOk(mgr->pair(a.code, "Phone", "dev-1", kKeyA)));  // used
    // Two random codes may be equal by chance; then the first pairing has already used up both and
    // there is nothing left to expire.
    if (b.code != a.code) {
        now += 1;  // 301 s after issue
        EXPECT_FALSE(isOk(mgr->pair(b.code, "Tab", "dev-2", kKeyB)));
        now += 60;  // and later still
        EXPECT_FALSE(isOk(mgr->pair(b.code, "Tab", "dev-2", kKeyB)));
    }
    // The refused attempts stored no peer, and addedAt is the time of pairing, not the time the
    // code was issued.
    const auto peers = db->listPeers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].userUuid, "dev-1");
    EXPECT_EQ(peers[0].addedAt, 1'800'000'300);
    EXPECT_EQ(peers.back().quotaBytes, 0);
}

TEST_F(PairingManagerTest, UnknownCodeChangesNothing)
{
    const PairCode c = mgr->issueCode();
    // Picks a well-formed code that is certain to differ from the issued one.
    const std::string other = c.code == "123456" ? "654321" : "123456";
    EXPECT_FALSE(isOk(mgr->pair(other, "x", "dev-1", kKeyA)));
    EXPECT_TRUE(db->listPeers().empty());
    // The wrong guess neither used up the real code nor stored a peer.
    EXPECT_TRUE(isOk(mgr->pair(c.code, "x", "dev-1", kKeyA)));
}

TEST_F(PairingManagerTest, RepairingARevokedDeviceReactivatesIt)
{
    // 1000 is the time added and 500 the quota; after the new pairing the first is kept and the
    // second is back to 0.
    db->upsertPeer(Peer{"dev-1", kKeyA, "Old", 1000, 500, false});
    db->revokePeer("dev-1");
    const PairCode c = mgr->issueCode();
    ASSERT_TRUE(isOk(mgr->pair(c.code, "New", "dev-1", kKeyB)));
    const auto peers = db->listPeers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].pubkey, kKeyB);
    EXPECT_EQ(peers[0].name, "New");
    EXPECT_EQ(peers[0].quotaBytes, 0);
    EXPECT_EQ(peers[0].addedAt, 1000);  // first pairing time kept
    EXPECT_FALSE(peers[0].revoked);
}

TEST_F(PairingManagerTest, TooManyFailedAttemptsWithdrawPendingCodes)
{
    // Many sources, each below its own limit.
    const auto source = [](int i) { return "10.0.0." + std::to_string(i / 5); };
    PairCode c = mgr->issueCode();
    for (int i = 0; i < PairingManager::kMaxFailedAttempts - 1; ++i)
        mgr->noteFailedAttempt(source(i));
    EXPECT_TRUE(isOk(mgr->pair(c.code, "x", "dev-1", kKeyA)));  // one short of the limit: still usable

    c = mgr->issueCode();
    for (int i = 0; i < PairingManager::kMaxFailedAttempts; ++i)
        mgr->noteFailedAttempt(source(i));
    EXPECT_FALSE(isOk(mgr->pair(c.code, "x", "dev-2", kKeyB)));  // withdrawn, even though correct

    c = mgr->issueCode();  // a new code starts a fresh count
    EXPECT_TRUE(isOk(mgr->pair(c.code, "x", "dev-2", kKeyB)));
}

// One source cannot veto pairing: its failures refuse it alone, until the next code.
TEST_F(PairingManagerTest, FailuresOfOneSourceRefuseThatSourceOnly)
{
    PairCode c = mgr->issueCode();
    for (int i = 0; i < PairingManager::kMaxFailedPerSource - 1; ++i)
        mgr->noteFailedAttempt("192.0.2.66");
    // The refusal begins with the failure that reaches the limit, not one before it.
    EXPECT_FALSE(mgr->isSourceRefused("192.0.2.66"));
    mgr->noteFailedAttempt("192.0.2.66");
    EXPECT_TRUE(mgr->isSourceRefused("192.0.2.66"));
    EXPECT_FALSE(mgr->isSourceRefused("192.0.2.7"));
    // pair() is not told the source, so the caller has to ask isSourceRefused() itself.
    EXPECT_TRUE(isOk(mgr->pair(c.code, "x", "dev-1", kKeyA)));  // the code is still there for others

    mgr->issueCode();
    EXPECT_FALSE(mgr->isSourceRefused("192.0.2.66"));
}

TEST(PairingPayload, MembersInOrderAndTypes)
{
    // Compared as text, since parsing would lose the member order. Without a relay the "relay"
    // member is left out, while an empty key or address list is still written.
    const std::string plain = PairingPayload::encode("123456", 1800000300, "aa:bb:cc:dd:ee:ff:00:11", {}, false, 7345,
                                                     std::nullopt, "");
    EXPECT_EQ(plain,
              R"({"v":1,"kind":"qor_hvn_pair","intent":"node","code":"123456","storage_pubkey":"",)"
              R"("fingerprint":"aa:bb:cc:dd:ee:ff:00:11","expires_at":1800000300,)"
              R"("reach":{"lan":[],"port":7345,"mdns":false}})");

    // The quotes in the node id must come out escaped, and an empty discovery address stays in as
    // "".
    const std::string withRelay =
        PairingPayload::encode("100000", 5, "f", {"192.168.1.2", "10.0.0.7"}, true, 8080,
                               HvnRelayReach{"", "node-\"1\"", "https://relay.example"}, "ed25519:K");
    EXPECT_EQ(withRelay,
              R"({"v":1,"kind":"qor_hvn_pair","intent":"node","code":"100000","storage_pubkey":"ed25519:K",)"
              R"("fingerprint":"f","expires_at":5,"reach":{"lan":["192.168.1.2","10.0.0.7"],"port":8080,"mdns":true,)"
              R"("relay":{"discovery_url":"","storage_node_id":"node-\"1\"","relay_url":"https://relay.example"}}})");
}

TEST(HvnRelayEnvConfig, ReadsTrimmedEnvironment)
{
    struct Case {
        const char *relay, *discovery, *nodeId, *token;
        bool present, relayComplete, discoveryComplete;
    };
    // nullptr stands for an unset variable. Without a relay address, blank counting as none, there
    // is no configuration at all. The relay part also needs the node id; the discovery part needs
    // its own address and a token on top, so the blank token in the sixth row leaves it
    // incomplete.
    const Case cases[] = {
        {nullptr, "https://d", "n", "t", false, false, false},
        {"", "https://d", "n", "t", false, false, false},
        {"  \t ", "https://d", "n", "t", false, false, false},
        {" https://r ", nullptr, nullptr, nullptr, true, false, false},
        {"https://r", nullptr, "node-1", nullptr, true, true, false},
        {"https://r", "https://d", "node-1", "  ", true, true, false},
        {"https://r", "https://d", "node-1", "tok", true, true, true},
    };
    // Has to unset as well as set, or a value from the previous row would leak into the next.
    auto set = [](const char *name, const char *v) {
        if (v)
            ::setenv(name, v, 1);
        else
            ::unsetenv(name);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.relay ? c.relay : "(unset)");
        set("HVN_RELAY_URL", c.relay);
        set("HVN_DISCOVERY_URL", c.discovery);
        set("HVN_STORAGE_NODE_ID", c.nodeId);
        set("HVN_DISCOVERY_NODE_TOKEN", c.token);
        const auto cfg = HvnRelayEnvConfig::fromPlatform();
        ASSERT_EQ(cfg.has_value(), c.present);
        if (!cfg)
            continue;
        // The fourth row has blanks around the address, so this also checks the trimming.
        EXPECT_EQ(cfg->relayUrl, "https://r");
        EXPECT_EQ(cfg->isRelayComplete(), c.relayComplete);
        EXPECT_EQ(cfg->isDiscoveryComplete(), c.discoveryComplete);
        EXPECT_EQ(cfg->relayReach().has_value(), c.relayComplete);
        // Only the fifth row gets here: the relay works without discovery and reports its address
        // as "".
        if (c.relayComplete && !c.discovery) {
            EXPECT_EQ(cfg->relayReach()->toJson(),
                      R"({"discovery_url":"","storage_node_id":"node-1","relay_url":"https://r"})");
        }
    }
    // Later tests in this process must not find the last row's values.
    for (const char *n : {"HVN_RELAY_URL", "HVN_DISCOVERY_URL", "HVN_STORAGE_NODE_ID", "HVN_DISCOVERY_NODE_TOKEN"})
        ::unsetenv(n);
}
