// Desktop notifications as a desktop shows them: a private session bus of the test's own with a
// real notification daemon on it (dunst, on an X display of the test's own (Xvfb), printing
// every notification it gets), the notifier with the real D-Bus client and a real
// storage service whose node listens on loopback, on the small disk of tests/support/with-tmpfs.
// The test pairs devices, floods wrong codes, fills the disk and stops the node with an error,
// then reads what the daemon was told, and clicks notifications through the daemon.
#include "desktop/DesktopNotifier.h"
#include "platform/backends/FileKeyStore.h"
#include "platform/qt/DBusNotifications.h"
#include "services/StorageService.h"
#include "storage/SecureKeyStore.h"

#include "crypto/Crypto.h"
#include "support/Await.h"
#include "support/HttpTestClient.h"
#include "support/MemoryPreferences.h"
#include "support/SmallDisk.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>


// Readable texts in failure messages.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace nookbox;
using nookbox::test::await;
using nookbox::test::fillDisk;
using nookbox::test::kMiB;

namespace {

// The room uploads leave free on the 64 MiB test disk, in place of the default 256 MiB.
constexpr std::int64_t kReserve = 4 * kMiB;

struct Shown {
    QString summary;
    QString body;
};

class Notifications : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        disk = qEnvironmentVariable("NOOKBOX_TMPFS");
        ASSERT_FALSE(disk.isEmpty()) << "runs inside tests/support/with-tmpfs";
        // Xvfb takes the first free display itself and names it on the descriptor given.
        display.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
        ASSERT_TRUE(display.waitForStarted(10000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return display.canReadLine(); }, 10000)) << "Xvfb named no display";
        const QString displayName = QStringLiteral(":") + QString::fromUtf8(display.readLine()).trimmed();

        bus.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--nopidfile", "--print-address"});
        ASSERT_TRUE(bus.waitForStarted(10000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return bus.canReadLine(); }, 10000)) << "dbus-daemon printed no address";
        address = QString::fromUtf8(bus.readLine()).trimmed();

        // Stacked duplicates would hide the second "disk full" the test expects.
        QFile config(tmp.filePath(QStringLiteral("dunstrc")));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write("[global]\nstack_duplicates = false\n");
        config.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        env.insert(QStringLiteral("HOME"), tmp.path());
        env.insert(QStringLiteral("DISPLAY"), displayName);
        daemon.setProcessEnvironment(env);
        daemon.start(QStringLiteral("dunst"), {"-print", "-config", config.fileName()});
        ASSERT_TRUE(daemon.waitForStarted(10000));
        connection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("notify-test")));
        ASSERT_TRUE(connection->isConnected());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return connection->interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")).value(); },
            10000))
            << "the notification daemon did not come up: " << daemon.readAllStandardError().constData();

        keyStore = std::make_unique<SecureKeyStore>(
            std::make_shared<FileKeyStore>(tmp.filePath(QStringLiteral("keys")), QByteArray("notify test passphrase")),
            SecureKeyStore::Mode::secure);
        StorageService::Options options{.bindHost = "127.0.0.1", .onboardingPort = 0};
        options.environment.diskReserveBytes = kReserve;
        service = std::make_unique<StorageService>(prefs, *keyStore, options);
        client = std::make_unique<DBusNotifications>(*connection);
        notifier = std::make_unique<DesktopNotifier>(
            *service, *client, [this] { return hidden; }, [this](DesktopNotifier::Page page) { pages.push_back(page); });
    }

    void TearDown() override
    {
        if (service)
            await(service->shutdownGracefully());
        notifier.reset();
        client.reset();
        connection.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("notify-test"));
        for (QProcess *p : {&daemon, &bus, &display}) {
            p->terminate();
            if (!p->waitForFinished(5000))
                p->kill();
        }
    }

    // What the daemon printed so far, in order.
    std::vector<Shown> shown()
    {
        printed += QString::fromUtf8(daemon.readAllStandardOutput());
        static const QRegularExpression entry(QStringLiteral(R"(summary: '([^\n]*)'\n\tbody: '([^\n]*)')"));
        std::vector<Shown> out;
        for (auto it = entry.globalMatch(printed); it.hasNext();) {
            const auto m = it.next();
            out.push_back({m.captured(1), m.captured(2)});
        }
        return out;
    }
    // Waits until the daemon has been told this many notifications in all; the newest one.
    Shown waitForShown(std::size_t count)
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return shown().size() >= count; }, 20000))
            << "the daemon got " << shown().size() << " of " << count << " notifications";
        const auto all = shown();
        return all.size() >= count ? all[count - 1] : Shown{};
    }

    void dunstctl(const QStringList &args)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("dunstctl"), args);
        ASSERT_TRUE(p.waitForFinished(10000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    }
    // The user clicks the notification on screen (the only one: the rest are closed first).
    void clickOnly()
    {
        dunstctl({"action", "0"});
    }

    // A pairing request over HTTP with this code; the answer's status.
    int pair(const std::string &code, const std::string &nodeId, const std::string &name)
    {
        const auto key = crypto::Ed25519KeyPair::generate();
        const std::string body = nlohmann::ordered_json{
            {"code", code}, {"peer_pubkey", test::publicKeyText(key)}, {"node_id", nodeId}, {"name", name}}.dump();
        const int port = service->listenPort();
        const auto answer = test::runOffThread([&] {
            return test::exchangeOnce(port, "POST /hvn/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        });
        return answer ? answer->status : 0;
    }
    int wrongCode() { return pair("000000", "guesser", ""); }

    QTemporaryDir tmp;
    QString disk;
    QProcess display;
    QProcess bus;
    QProcess daemon;
    QString address;
    QString printed;
    std::unique_ptr<QDBusConnection> connection;
    test::MemoryPreferences prefs;
    std::unique_ptr<SecureKeyStore> keyStore;
    std::unique_ptr<StorageService> service;
    std::unique_ptr<DBusNotifications> client;
    std::unique_ptr<DesktopNotifier> notifier;
    bool hidden = true;
    std::vector<DesktopNotifier::Page> pages;
};

}  // namespace

TEST_F(Notifications, EachCauseOnceWhileTheWindowIsHiddenAndAClickOpensItsPage)
{
    const QString folder = QDir(disk).filePath(QStringLiteral("store"));
    const QString filler = QDir(disk).filePath(QStringLiteral("filler"));
    await(service->startUnsaved(folder, 0));
    ASSERT_EQ(service->phase(), StorageUiPhase::ready) << service->errorMessage().toStdString();

    // A 64 MiB disk is below the low-space mark from the start.
    Shown s = waitForShown(1);
    EXPECT_EQ(s.summary, DesktopNotifier::kDiskLowTitle);
    EXPECT_TRUE(s.body.startsWith(QStringLiteral("Свободно "))) << s.body.toStdString();

    // Every device that pairs is news of its own, named; a click opens the devices page.
    dunstctl({"close-all"});
    ASSERT_EQ(pair(service->issuePairingCode().code, "phone-1", "Телефон Анны"), 200);
    s = waitForShown(2);
    EXPECT_EQ(s.summary, DesktopNotifier::kPairedTitle);
    EXPECT_EQ(s.body, QStringLiteral("Телефон Анны"));
    clickOnly();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pages.empty(); }, 10000)) << "the click did not arrive";
    EXPECT_EQ(pages.back(), DesktopNotifier::Page::devices);
    ASSERT_EQ(pair(service->issuePairingCode().code, "laptop-2", ""), 200);
    EXPECT_EQ(waitForShown(3).body, QStringLiteral("laptop-2"));

    // Wrong codes: one notification when the first source is shut out, none for what follows.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(wrongCode(), 403);
    EXPECT_EQ(waitForShown(4).summary, DesktopNotifier::kShutOutTitle);
    ASSERT_EQ(wrongCode(), 403);

    // The disk fills: told once, however many requests meet the full disk; a click opens the
    // overview. Each refused attempt is a change of the node's data, after which the service
    // reads the free space again.
    dunstctl({"close-all"});
    fillDisk(filler, kReserve / 2);
    ASSERT_EQ(wrongCode(), 403);
    s = waitForShown(5);
    EXPECT_EQ(s.summary, DesktopNotifier::kDiskFullTitle);
    EXPECT_TRUE(service->diskFull());
    ASSERT_EQ(wrongCode(), 403);
    QTest::qWait(2 * StorageService::kChangeDelayMs);
    clickOnly();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pages.size() == 2; }, 10000)) << "the click did not arrive";
    EXPECT_EQ(pages.back(), DesktopNotifier::Page::overview);

    // Room again, then full again: a new cause.
    ASSERT_TRUE(QFile::remove(filler));
    ASSERT_EQ(wrongCode(), 403);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service->diskFull(); }, 10000));
    fillDisk(filler, kReserve / 2);
    ASSERT_EQ(wrongCode(), 403);
    EXPECT_EQ(waitForShown(6).summary, DesktopNotifier::kDiskFullTitle);
    ASSERT_TRUE(QFile::remove(filler));

    // In front of the user, the window shows it: no notification.
    hidden = false;
    ASSERT_EQ(pair(service->issuePairingCode().code, "tablet-3", "Планшет"), 200);
    QTest::qWait(2 * StorageService::kChangeDelayMs);
    hidden = true;

    // The node stopped by an error (another program holds the port it is to start on again).
    await(service->shutdownGracefully());
    QTcpServer blocker;
    ASSERT_TRUE(blocker.listen(QHostAddress::LocalHost, 0));
    await(service->startUnsaved(folder, blocker.serverPort()));
    ASSERT_EQ(service->phase(), StorageUiPhase::error);
    s = waitForShown(7);
    EXPECT_EQ(s.summary, DesktopNotifier::kStoppedTitle);
    EXPECT_EQ(s.body, service->errorText());

    // Everything the daemon got, in order: nothing told twice, nothing while the window showed.
    std::vector<QString> summaries;
    for (const Shown &n : shown())
        summaries.push_back(n.summary);
    EXPECT_EQ(summaries, (std::vector<QString>{DesktopNotifier::kDiskLowTitle, DesktopNotifier::kPairedTitle,
                                               DesktopNotifier::kPairedTitle, DesktopNotifier::kShutOutTitle,
                                               DesktopNotifier::kDiskFullTitle, DesktopNotifier::kDiskFullTitle,
                                               DesktopNotifier::kStoppedTitle}));
}
