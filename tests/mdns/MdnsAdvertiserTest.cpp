// The LAN advertisement against a real avahi-daemon (run inside tests/support/with-avahi),
// observed from outside with avahi-browse.
#include "net/HvnMdnsAdvertiser.h"
#include "platform/backends/AvahiAdvertiser.h"

#include "support/Avahi.h"
#include "support/Await.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>

using namespace nookbox;
using nookbox::test::await;

namespace {

const QString kFingerprint = QStringLiteral("3f9a0c1d2e4b5a6978877665544332211aabbccddeeff0011223344556677889");
// "ed25519:" and 44 Base64 characters, as a node's key text.
const QString kKeyText = QStringLiteral("ed25519:AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/AbCdE=");

// The browser filter for the tests below; the same type string is spelled out for avahi-publish
// and in the expected description, so those places must change together.
const QString kType = QStringLiteral("_qor-hvn._tcp");
using test::SeenService;

std::vector<SeenService> named(const std::vector<SeenService> &all, const QString &name)
{
    return test::servicesNamed(all, name);
}

// Fixes the service type for the polling helper. The callers read *ok to learn whether the
// predicate was met, and look into the returned list only for what that predicate established.
std::vector<SeenService> browseUntil(const std::function<bool(const std::vector<SeenService> &)> &done,
                                     bool *ok = nullptr)
{
    return test::browseServicesUntil(kType, done, ok);
}

class MdnsAdvertiserTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT as well, so a test that breaks off halfway still withdraws its
    // service and leaves "nookbox" free for the next one. A test that has already stopped merely
    // stops twice, which is harmless.
    void TearDown() override { await(advertiser.stop()); }
    HvnMdnsAdvertiser advertiser{std::make_unique<AvahiAdvertiser>(std::chrono::seconds(20))};
};

TEST_F(MdnsAdvertiserTest, PublishesNameTypePortAndIdentityThenWithdrawsOnStop)
{
    await(advertiser.start(kFingerprint, 47001, kKeyText));
    EXPECT_TRUE(advertiser.isAdvertising());
    EXPECT_EQ(advertiser.registeredName(), QStringLiteral("nookbox"));

    bool ok = false;
    // The advertiser's own state was checked above; this waits until a separate process sees the
    // service too. The ASSERT that follows guards front(), which must not be called on an empty
    // list.
    auto seen = browseUntil([](const auto &all) { return !named(all, QStringLiteral("nookbox")).empty(); }, &ok);
    ASSERT_TRUE(ok) << "the service never showed up";
    const SeenService s = named(seen, QStringLiteral("nookbox")).front();
    EXPECT_EQ(s.port, 47001);
    // "fp", then "pk" cut to 48 characters, then "tls". avahi-browse prints TXT attributes last
    // first: on the wire "fp" comes first.
    ASSERT_EQ(kKeyText.size(), 52);
    // With 52 characters of key text, left(48) drops the final "CdE=". The quotes belong to
    // avahi-browse's output and are therefore part of the expected strings.
    EXPECT_EQ(s.txt, (QStringList{QStringLiteral("\"tls=1\""), QStringLiteral("\"pk=%1\"").arg(kKeyText.left(48)),
                                  QStringLiteral("\"fp=%1\"").arg(kFingerprint)}));

    await(advertiser.stop());
    EXPECT_FALSE(advertiser.isAdvertising());
    EXPECT_TRUE(advertiser.registeredName().isEmpty());
    // The local state is cleared as soon as stop() has finished, so the withdrawal is checked
    // separately from outside, by waiting for the name to disappear.
    browseUntil([](const auto &all) { return named(all, QStringLiteral("nookbox")).empty(); }, &ok);
    EXPECT_TRUE(ok) << "the service was not withdrawn";
}

TEST_F(MdnsAdvertiserTest, StartingAgainReplacesTheAdvertisement)
{
    await(advertiser.start(kFingerprint, 47002, kKeyText));
    bool ok = false;
    browseUntil([](const auto &all) { return !named(all, QStringLiteral("nookbox")).empty(); }, &ok);
    // The first advertisement has to be visible before the second start, otherwise the test could
    // pass without anything having been replaced.
    ASSERT_TRUE(ok);

    await(advertiser.start(kFingerprint, 47003, kKeyText));
    // Withdrawn before publishing again: the name is free, so no "nookbox #2" appears.
    EXPECT_EQ(advertiser.registeredName(), QStringLiteral("nookbox"));
    // The name alone does not tell old from new, so the predicate also wants port 47003 and
    // exactly one entry; a list still showing 47002 keeps it waiting.
    const auto seen = browseUntil(
        [](const auto &all) {
            const auto mine = named(all, QStringLiteral("nookbox"));
            return mine.size() == 1 && mine.front().port == 47003;
        },
        &ok);
    EXPECT_TRUE(ok) << "the second start did not replace the first advertisement";
    // Counts services of this type under any name, so a leftover such as "nookbox #2", which the
    // predicate ignores, would fail here.
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(MdnsAdvertiserTest, TakenNameLeadsToAnAlternativeName)
{
    QProcess other;
    other.start(QStringLiteral("avahi-publish"),
                {QStringLiteral("-s"), QStringLiteral("nookbox"), QStringLiteral("_qor-hvn._tcp"), QStringLiteral("1234")});
    ASSERT_TRUE(other.waitForStarted(10000));
    const qint64 pid = other.processId();
    // avahi-publish holds the name for as long as it runs, so it has to end even when an ASSERT
    // returns early. SIGTERM comes first, and kill() follows if five seconds pass. Declared after
    // the process object, the guard runs before that object is destroyed.
    auto killOther = qScopeGuard([&] {
        if (other.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(pid), SIGTERM);
            if (!other.waitForFinished(5000))
                other.kill();
            other.waitForFinished(5000);
        }
    });
    bool ok = false;
    // A started process has not necessarily registered its service yet. Without this wait the
    // advertiser could take the plain name first and no conflict would arise.
    browseUntil([](const auto &all) { return !named(all, QStringLiteral("nookbox")).empty(); }, &ok);
    ASSERT_TRUE(ok) << "avahi-publish did not register its service";

    await(advertiser.start(kFingerprint, 47004, kKeyText));
    // The name is read right after start() completes, so the conflict must be settled and the new
    // name recorded by then.
    EXPECT_EQ(advertiser.registeredName(), QStringLiteral("nookbox #2"));
    const auto seen = browseUntil([](const auto &all) { return !named(all, QStringLiteral("nookbox #2")).empty(); }, &ok);
    ASSERT_TRUE(ok) << "the renamed service never showed up";
    EXPECT_EQ(named(seen, QStringLiteral("nookbox #2")).front().port, 47004);
    EXPECT_EQ(named(seen, QStringLiteral("nookbox")).front().port, 1234);
}

// Needs no daemon, since describe() only builds the record. The lengths 52, 49 and 48 surround the
// cut: 49 loses one character and 48 none, while shorter and null keys pass through unchanged.
TEST(MdnsServiceDescription, KeyTextIsCutTo48Characters)
{
    const struct {
        QString key;
        QString advertised;
    } cases[] = {
        {kKeyText, kKeyText.left(48)},
        {kKeyText.left(49), kKeyText.left(48)},
        {kKeyText.left(48), kKeyText.left(48)},
        {QStringLiteral("ed25519:short"), QStringLiteral("ed25519:short")},
        {QString(), QString()},
    };
    for (const auto &c : cases) {
        const DnsSdService s = HvnMdnsAdvertiser::describe(kFingerprint, 8080, c.key);
        EXPECT_EQ(s.name, QStringLiteral("nookbox"));
        EXPECT_EQ(s.type, QStringLiteral("_qor-hvn._tcp"));
        EXPECT_EQ(s.port, 8080);
        // An ASSERT, because the indexing below needs three entries. The order checked here is the
        // one built for the wire, the reverse of what avahi-browse prints.
        ASSERT_EQ(s.txt.size(), 3u);
        EXPECT_EQ(s.txt[0], std::make_pair(QStringLiteral("fp"), kFingerprint));
        EXPECT_EQ(s.txt[1], std::make_pair(QStringLiteral("pk"), c.advertised)) << c.key.size();
        EXPECT_EQ(s.txt[2], std::make_pair(QStringLiteral("tls"), QStringLiteral("1")));
    }
}

// A platform that fails on demand, to see what the node-facing object keeps after a failure.
class FailingPlatform : public DnsSdAdvertiser {
public:
    // Counts into its owner rather than itself, so the numbers outlive a broadcast that the
    // advertiser has dropped.
    struct Broadcast : DnsSdBroadcast {
        FailingPlatform &owner;
        explicit Broadcast(FailingPlatform &o) : owner(o) {}
        QCoro::Task<void> start() override
        {
            // The unreachable co_return makes this function a coroutine, so the error is stored in
            // the task and surfaces when it is awaited, not at the call.
            throw DnsSdError("registration refused");
            co_return;
        }
        QCoro::Task<void> stop() override
        {
            // Counted before the throw, so that a refused withdrawal still shows up as an attempt.
            ++owner.stops;
            throw DnsSdError("withdrawal refused");
            co_return;
        }
        QString registeredName() const override { return {}; }
    };
    // Succeeds, so that the failure comes from the broadcast's start(), after the broadcast has
    // been created.
    QCoro::Task<void> ready() override { co_return; }
    std::unique_ptr<DnsSdBroadcast> createBroadcast(DnsSdService) override
    {
        ++created;
        return std::make_unique<Broadcast>(*this);
    }
    int created = 0;
    int stops = 0;
};

TEST(MdnsAdvertiserFailure, FailedStartKeepsTheBroadcastForStopWhichNeverFails)
{
    auto platform = std::make_unique<FailingPlatform>();
    // Taken before the move. Moving the unique_ptr leaves the object where it is, so the counters
    // stay readable through this reference while the advertiser owns the platform.
    FailingPlatform &p = *platform;
    HvnMdnsAdvertiser advertiser(std::move(platform));

    EXPECT_NO_THROW(await(advertiser.stop()));  // nothing to stop
    EXPECT_THROW(await(advertiser.start(kFingerprint, 8080, kKeyText)), DnsSdError);
    // True despite the exception: a failed start may have left something registered, so the
    // broadcast is kept for stop() to withdraw.
    EXPECT_TRUE(advertiser.isAdvertising());

    EXPECT_NO_THROW(await(advertiser.stop()));
    EXPECT_EQ(p.stops, 1);
    EXPECT_FALSE(advertiser.isAdvertising());
    // The earlier stop() dropped the broadcast although its withdrawal threw, so nothing is left
    // to withdraw and the count stays at 1.
    EXPECT_NO_THROW(await(advertiser.stop()));
    EXPECT_EQ(p.stops, 1);

    // A start after a failed one withdraws the stale broadcast first.
    EXPECT_THROW(await(advertiser.start(kFingerprint, 8080, kKeyText)), DnsSdError);
    // Creations run 1 for the first start, 2 for the 8080 retry and 3 here. Withdrawals reach 2
    // because this start first stops the 8080 broadcast, whose refusal does not keep the new one
    // from being created.
    EXPECT_THROW(await(advertiser.start(kFingerprint, 8081, kKeyText)), DnsSdError);
    EXPECT_EQ(p.created, 3);
    EXPECT_EQ(p.stops, 2);
}

}  // namespace
